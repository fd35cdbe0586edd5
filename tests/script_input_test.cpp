// Scripted input: the parsers of the press script and of command-file lines as tables (exact
// times, masks and refusals, the values no conversion can hold among them), then both sources on
// a fake clock. The sources are read once per process, so those cases run in forked children,
// which poll every 10 ms of fake time and log each poll's time and each change of what they got;
// the parent asserts the order of those lines and of the runtime's own (screenshot requests,
// setting changes, lines not understood).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/cfg.h"
#include "services/input_script.h"
#include "base/log.h"
#include "present/vk_swapchain.h"
#include "save_util.h"

RT_ROWS(kez_input_shots, InputShots);

namespace {

constexpr uint64_t MS = 1000000;
constexpr uint64_t MAX = ~0ull;

TEST(ScriptParse, PressScripts) {
    struct Case {
        const char* text;
        std::vector<ScriptEvent> want;
    };
    const Case cases[] = {
        {"2:A,2.5:A+B/500,10:PLUS", {{2000 * MS, 2150 * MS, 0x1}, {2500 * MS, 3000 * MS, 0x3}, {10000 * MS, 10150 * MS, 0x400}}},
        {"1:A,x:B,3:Y", {{1000 * MS, 1150 * MS, 0x1}}},
        {"1:A,3Y", {{1000 * MS, 1150 * MS, 0x1}}},
        {"0.5:NOPE+DOWN/0", {{500 * MS, 500 * MS, 0x8000}}},
        {"1:ZL+ZR+LS+RS/1", {{1000 * MS, 1001 * MS, 0x330}}},
        {"1:a", {{1000 * MS, 1150 * MS, 0}}},
        // Seconds no time can hold end the script there; a hold too long saturates.
        {"1:A,-1:B", {{1000 * MS, 1150 * MS, 0x1}}},
        {"inf:A", {}},
        {"nan:A", {}},
        {"1e30:A", {}},
        {"1.8e10:A/999999999999,1.9e10:B", {{18000000000ull * 1000000000ull, MAX, 0x1}}},
        {"1:A/99999999999999999999999", {{1000 * MS, MAX, 0x1}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        ScriptEvent got[SCRIPT_MAX_EVENTS];
        const int n = input_script_parse(c.text, got, SCRIPT_MAX_EVENTS);
        ASSERT_EQ((int)c.want.size(), n) << c.text;
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(c.want[i].at_ns, got[i].at_ns) << c.text << " #" << i;
            EXPECT_EQ(c.want[i].until_ns, got[i].until_ns) << c.text << " #" << i;
            EXPECT_EQ(c.want[i].mask, got[i].mask) << c.text << " #" << i;
        }
    }
    std::string many;
    for (int i = 0; i < 70; ++i) many += std::to_string(i) + ":A,";
    ScriptEvent got[SCRIPT_MAX_EVENTS];
    EXPECT_EQ(SCRIPT_MAX_EVENTS, input_script_parse(many.c_str(), got, SCRIPT_MAX_EVENTS));
    // Where reading stopped: the end when all was read, else the event that ended it.
    const struct {
        const char* text;
        size_t stop;
    } stops[] = {{"1:A,2:B", 7}, {"1:A,2:B,", 8}, {"1:A,x:B,3:Y", 4}, {"A:1", 0}, {"", 0}};
    for (const auto& k : stops) {
        size_t stop = 99;
        input_script_parse(k.text, got, SCRIPT_MAX_EVENTS, &stop);
        EXPECT_EQ(k.stop, stop) << k.text;
    }
    size_t stop = 0;
    input_script_parse(many.c_str(), got, SCRIPT_MAX_EVENTS, &stop);
    EXPECT_EQ(many.substr(stop), "64:A,65:A,66:A,67:A,68:A,69:A,");
}

TEST(ScriptParse, CommandLines) {
    struct Case {
        std::string line;
        int result;
        int32_t kind;
        uint64_t mask;
        int32_t sx, sy;
        uint32_t ms;
        const char* arg;
    };
    const std::string long_arg(FILE_ARG, 'p'), longest(FILE_ARG - 1, 'p');
    const Case cases[] = {
        {"WAIT 1000", FILE_LINE_CMD, FILECMD_WAIT, 0, 0, 0, 1000, ""},
        {" \tWAIT soon", FILE_LINE_CMD, FILECMD_WAIT, 0, 0, 0, 0, ""},
        {"WAIT 99999999999", FILE_LINE_CMD, FILECMD_WAIT, 0, 0, 0, 0xFFFFFFFFu, ""},
        {"A/200", FILE_LINE_CMD, FILECMD_PRESS, 0x1, 0, 0, 200, ""},
        {"SL+A", FILE_LINE_CMD, FILECMD_PRESS, 0x1, -1, 0, 120, ""},
        {"SU+SR", FILE_LINE_CMD, FILECMD_PRESS, 0, 1, 1, 120, ""},
        {"SD+PLUS+MINUS/50 the rest", FILE_LINE_CMD, FILECMD_PRESS, 0xC00, 0, -1, 50, ""},
        {"B anything", FILE_LINE_CMD, FILECMD_PRESS, 0x2, 0, 0, 120, ""},
        {"SHOT shot.png", FILE_LINE_CMD, FILECMD_SHOT, 0, 0, 0, 0, "shot.png"},
        {"SHOTS 3  run/pic", FILE_LINE_CMD, FILECMD_SHOTS, 0, 0, 0, 3, "run/pic"},
        {"CFG KEZ_FPS_CAP=30", FILE_LINE_CMD, FILECMD_CFG, 0, 0, 0, 0, "KEZ_FPS_CAP=30"},
        {"", FILE_LINE_SKIP, 0, 0, 0, 0, 0, ""},
        {"   ", FILE_LINE_SKIP, 0, 0, 0, 0, 0, ""},
        {"# SHOT x.png", FILE_LINE_SKIP, 0, 0, 0, 0, 0, ""},
        {"CFG KEZ_FPS_CAP", FILE_LINE_SKIP, 0, 0, 0, 0, 0, ""},
        {"SHOTS 0 pic", FILE_LINE_SKIP, 0, 0, 0, 0, 0, ""},
        {"SHOTS 2 ", FILE_LINE_SKIP, 0, 0, 0, 0, 0, ""},
        {"SHOT ", FILE_LINE_SKIP, 0, 0, 0, 0, 0, ""},
        // Mend: a path over 200 characters was dropped without a line. A path the presenter can
        // keep is taken whole; a longer one is never cut, and is named as too long (it was "not
        // understood").
        {"SHOT " + longest, FILE_LINE_CMD, FILECMD_SHOT, 0, 0, 0, 0, longest.c_str()},
        {"SHOT " + long_arg, FILE_LINE_LONG, 0, 0, 0, 0, 0, ""},
        {"SHOTS 2 " + long_arg, FILE_LINE_LONG, 0, 0, 0, 0, 0, ""},
        {"CFG KEZ_X=" + long_arg, FILE_LINE_LONG, 0, 0, 0, 0, 0, ""},
        {std::string("SHOT \0a.png", 10), FILE_LINE_SKIP, 0, 0, 0, 0, 0, ""},
        {"A+Q", FILE_LINE_BAD, 0, 0, 0, 0, 0, ""},
        {"wait 5", FILE_LINE_BAD, 0, 0, 0, 0, 0, ""},
        {"SX", FILE_LINE_BAD, 0, 0, 0, 0, 0, ""},
        {"A++B", FILE_LINE_BAD, 0, 0, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        FileCmd got;
        const int r = input_file_parse_line(c.line.data(), c.line.size(), &got);
        ASSERT_EQ(c.result, r) << c.line;
        if (r != FILE_LINE_CMD) continue;
        EXPECT_EQ(c.kind, got.kind) << c.line;
        EXPECT_EQ(c.mask, got.mask) << c.line;
        EXPECT_EQ(c.sx, got.sx) << c.line;
        EXPECT_EQ(c.sy, got.sy) << c.line;
        EXPECT_EQ(c.ms, got.ms) << c.line;
        EXPECT_STREQ(c.arg, got.arg) << c.line;
    }
}

// ---- both sources on a fake clock, in children ----

uint64_t g_now;
uint64_t fake_clock() { return g_now; }
constexpr uint64_t BASE = 7000 * MS;  // the clock is not at zero when the game first polls

struct Seen {
    uint64_t mask;
    int32_t lx, ly;
};
Seen g_last{~0ull, 0, 0};

// The presenter takes shot requests silently: the test sees them in the log, in their place on the
// timeline, through input_script's seam, and passes them on.
void shot_seen(const char* path) {
    rt_log("gfx: screenshot of the next frame to %s requested", path);
    gfx_shot_request(path);
}
void shots_seen(const char* prefix, int n) {
    rt_log("gfx: %d screenshots to %s-NN.png requested", n, prefix);
    gfx_shots_request(prefix, n);
}

// Polls at fake time t ms (after the first poll at 0), logging the time and any change.
void poll_at(uint64_t t) {
    g_now = BASE + t * MS;
    rt_log("test: t=%llu", (unsigned long long)t);
    Seen s{0, 0, 0};
    input_script_apply(&s.mask, &s.lx, &s.ly);
    if (s.mask != g_last.mask || s.lx != g_last.lx || s.ly != g_last.ly)
        rt_log("test: mask=%llx lx=%d ly=%d", (unsigned long long)s.mask, s.lx, s.ly);
    g_last = s;
}

// Polls every 10 ms over [from, to); before the poll at a time in `at`, calls the action.
void polls(uint64_t from, uint64_t to, const std::vector<std::pair<uint64_t, std::function<void()>>>& at = {}) {
    for (uint64_t t = from; t < to; t += 10) {
        for (const auto& a : at)
            if (a.first == t) a.second();
        poll_at(t);
    }
}

SaveChild in_child(const std::string& name, const std::function<void()>& body) {
    return save_in_child(save_profile(name), [&] {
        input_script_clock = fake_clock;
        input_script_shots = {shot_seen, shots_seen};
        body();
    });
}

void write_file(const fs::path& p, const std::string& text, bool append = false) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, append ? std::ios::binary | std::ios::app : std::ios::binary | std::ios::trunc);
    f << text;
}

// Each expected line is found after the one before it.
void expect_in_order(const std::string& log, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing after " << at << ": " << line << "\n" << log;
        at = found + line.size();
    }
}

std::string t(uint64_t ms) { return "test: t=" + std::to_string(ms) + "\n"; }
std::string m(uint64_t mask, int lx = 0, int ly = 0) {
    char buf[96];
    snprintf(buf, sizeof buf, "test: mask=%llx lx=%d ly=%d\n", (unsigned long long)mask, lx, ly);
    return buf;
}

TEST(ScriptRun, PressScriptOnTheFakeClock) {
    struct Case {
        const char* script;
        const char* log;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"2:A,2.5:A+B/500,10:PLUS", "input: 3 scripted presses (KEZ_INPUT_SCRIPT)",
         {m(0), t(2000), m(1), t(2150), m(0), t(2500), m(3), t(3000), m(0), t(10000), m(0x400), t(10150), m(0)}},
        {"1:A,x:B,3:Y", "input: 1 scripted presses (KEZ_INPUT_SCRIPT)\n",
         {"[RED] input: KEZ_INPUT_SCRIPT not understood from \"x:B,3:Y\" on: those presses are dropped\n", m(0),
          t(1000), m(1), t(1150), m(0)}},
        // Nothing to read: a line says so instead of a silent idle script.
        {"A:1", "[RED] input: KEZ_INPUT_SCRIPT not understood at \"A:1\": no scripted presses\n", {m(0)}},
    };
    for (const Case& c : cases) {
        const SaveChild r = in_child("script", [&] {
            cfg_set("KEZ_INPUT_SCRIPT", c.script);
            polls(0, 11000);
        });
        EXPECT_EQ(0, r.code) << r.log;
        std::vector<std::string> order{t(0), c.log};
        order.insert(order.end(), c.order.begin(), c.order.end());
        expect_in_order(r.log, order);
        int changes = 0;
        for (const std::string& line : c.order) changes += line.rfind("test: mask=", 0) == 0;
        EXPECT_EQ(changes, save_count(r.log, "test: mask=")) << c.script << "\n" << r.log;
    }
}

// WAIT 1000, A/200, SHOT, SHOTS: the press starts a second after the first poll, lasts 200 ms, the
// screenshot is asked for 80 ms after it ends and the series at the next poll.
TEST(ScriptRun, CommandFileTimeline) {
    const fs::path file = own_temp_dir("save") / "timeline.txt";
    write_file(file, "WAIT 1000\nA/200\nSHOT shot.png\nSHOTS 3 run/pic\n");
    const std::string path = file.string();
    const SaveChild r = in_child("timeline", [&] {
        cfg_set("KEZ_INPUT_FILE", path.c_str());
        polls(0, 1500);
    });
    EXPECT_EQ(0, r.code) << r.log;
    expect_in_order(r.log, {t(0), "input: commands from " + path + " (KEZ_INPUT_FILE)\n", m(0), t(990), t(1000), m(1),
                            t(1190), t(1200), m(0), t(1270), t(1280),
                            "gfx: screenshot of the next frame to shot.png requested", t(1290),
                            "gfx: 3 screenshots to run/pic-NN.png requested", t(1300)});
    EXPECT_EQ(1, save_count(r.log, "gfx: screenshot of"));
    EXPECT_EQ(1, save_count(r.log, "gfx: 3 screenshots"));
}

// Without the seam the requests go to the presenter, whose row is linked into every program.
TEST(ScriptRun, PresenterTakesTheShots) {
    int rows = 0;
    for (const InputShots* r = __start_kez_input_shots; r < __stop_kez_input_shots; r++) {
        if (!r->one && !r->series) continue;
        EXPECT_EQ(&gfx_shot_request, r->one);
        EXPECT_EQ(&gfx_shots_request, r->series);
        rows++;
    }
    EXPECT_EQ(1, rows);
}

// The stick commands, a CR LF line, a last line without its newline (run once it arrives), a
// file truncated and written anew (read from its start), a line not understood.
TEST(ScriptRun, CommandFileSticksLineEndsAndTruncation) {
    const fs::path file = own_temp_dir("save") / "lines.txt";
    write_file(file, "SL+A\nSU+SR\nQ\nB/20\r\nX/20");
    const std::string path = file.string();
    const SaveChild r = in_child("lines", [&] {
        cfg_set("KEZ_INPUT_FILE", path.c_str());
        polls(0, 800, {{600, [&] { write_file(file, "\n", true); }},
                       {700, [&] { write_file(file, "Y/20\n"); }}});
    });
    EXPECT_EQ(0, r.code) << r.log;
    expect_in_order(r.log, {t(0), "input: KEZ_INPUT_FILE line not understood: Q\n", m(1, -32767, 0), t(120), m(0),
                            t(200), m(0, 32767, 32767), t(320), m(0), t(400), m(2), t(420), m(0), t(600), m(4),
                            t(620), m(0), t(700), m(8), t(720), m(0)});
    EXPECT_EQ(10, save_count(r.log, "test: mask=")) << r.log;
}

// Mend: an instance that the menu's restart started ran the command file again from its start.
// The restart hands on how many bytes the earlier instance took (run, running, or passed over) and
// the file's identity: the new one goes on after them. Another file in its place is read from its
// start, said in a line; a fresh start reads what is in the file already (the burst above).
TEST(ScriptRun, ARestartedInstanceGoesOnAfterTheLinesTheEarlierOneTook) {
    const fs::path file = own_temp_dir("save") / "restart.txt";
    const std::string text = "CFG KEZ_STEP=1\n# a note\nCFG KEZ_STEP=2\nWAIT 100000\nCFG KEZ_STEP=3\nA\n";
    write_file(file, text);
    const std::string path = file.string();
    const SaveChild first = in_child("restart-1", [&] {
        cfg_set("KEZ_INPUT_FILE", path.c_str());
        polls(0, 500);
        char out[128];
        const int on = input_file_handoff(out, sizeof out);
        fprintf(stderr, "handoff %d %s\n", on, out);
    });
    ASSERT_EQ(0, first.code) << first.log;
    EXPECT_EQ(1, save_count(first.log, "input: CFG KEZ_STEP = 2\n")) << first.log;
    EXPECT_EQ(0, save_count(first.log, "input: CFG KEZ_STEP = 3\n")) << first.log;
    // Taken: the lines up to the running WAIT, not the two queued after it.
    const std::string taken = std::to_string(text.find("CFG KEZ_STEP=3"));
    const size_t at = first.log.find("handoff 1 KEZ_INPUT_FILE_TAKEN=" + taken + ".");
    ASSERT_NE(at, std::string::npos) << first.log;
    const size_t eq = first.log.find('=', at);
    const std::string handed = first.log.substr(eq + 1, first.log.find('\n', at) - eq - 1);

    const auto restarted = [&](const std::string& name) {
        return in_child(name, [&] {
            cfg_set("KEZ_INPUT_FILE_TAKEN", handed.c_str());
            cfg_set("KEZ_INPUT_FILE", path.c_str());
            polls(0, 500);
        });
    };
    const SaveChild second = restarted("restart-2");
    ASSERT_EQ(0, second.code) << second.log;
    expect_in_order(second.log, {"input: " + path + ": the first " + taken + " bytes were taken by the instance that "
                                 "restarted this one; commands follow from there\n",
                                 "input: CFG KEZ_STEP = 3\n", m(1)});
    EXPECT_EQ(0, save_count(second.log, "input: CFG KEZ_STEP = 1")) << second.log;
    EXPECT_EQ(0, save_count(second.log, "input: CFG KEZ_STEP = 2")) << second.log;

    // A file written anew in its place (another one while both exist): all of it is new.
    write_file(file.string() + ".new", text);
    fs::rename(file.string() + ".new", file);
    const SaveChild third = restarted("restart-3");
    ASSERT_EQ(0, third.code) << third.log;
    expect_in_order(third.log, {"input: " + path + " is not the command file the instance that restarted this one "
                                "read (replaced or cut short since); its commands are read from its start\n",
                                "input: CFG KEZ_STEP = 1\n", "input: CFG KEZ_STEP = 2\n"});

    // What a restart hands on that is not its shape is named and left out.
    const SaveChild bad = in_child("restart-4", [&] {
        cfg_set("KEZ_INPUT_FILE_TAKEN", "12");
        cfg_set("KEZ_INPUT_FILE", path.c_str());
        polls(0, 100);
    });
    ASSERT_EQ(0, bad.code) << bad.log;
    expect_in_order(bad.log, {"input: KEZ_INPUT_FILE_TAKEN \"12\" is not what a restart hands on; the command file is "
                              "read from its start\n",
                              "input: CFG KEZ_STEP = 1\n"});
}

// Mend: a SHOT path of 260 characters or more was "not understood", not said to be too long.
TEST(ScriptRun, ATooLongPathIsNamedAsSuch) {
    const fs::path file = own_temp_dir("save") / "long.txt";
    const std::string path = std::string(FILE_ARG, 'p');
    write_file(file, "SHOT " + path + "\nSHOT short.png\n");
    const std::string name = file.string();
    const SaveChild r = in_child("long", [&] {
        cfg_set("KEZ_INPUT_FILE", name.c_str());
        polls(0, 300);
    });
    EXPECT_EQ(0, r.code) << r.log;
    expect_in_order(r.log, {"input: KEZ_INPUT_FILE line not taken: its path or setting is longer than the 259 "
                            "characters it may have: SHOT " + path.substr(0, 75) + "...\n",
                            "gfx: screenshot of the next frame to short.png requested"});
    EXPECT_EQ(0, save_count(r.log, "not understood")) << r.log;
}

// A burst of 100 lines, more than the queue holds: every one runs, in order, once.
TEST(ScriptRun, CommandFileBurstOf100Lines) {
    const fs::path file = own_temp_dir("save") / "burst.txt";
    std::string text;
    for (int i = 0; i < 100; ++i) text += "CFG KEZ_BURST=" + std::to_string(i) + "\n";
    write_file(file, text);
    const std::string path = file.string();
    const SaveChild r = in_child("burst", [&] {
        cfg_set("KEZ_INPUT_FILE", path.c_str());
        polls(0, 1500);
        fprintf(stderr, "last %s\n", cfg_get("KEZ_BURST"));
    });
    EXPECT_EQ(0, r.code) << r.log;
    std::vector<std::string> order;
    for (int i = 0; i < 100; ++i) order.push_back("input: CFG KEZ_BURST = " + std::to_string(i) + "\n");
    order.push_back("last 99\n");
    expect_in_order(r.log, order);
    EXPECT_EQ(100, save_count(r.log, "input: CFG KEZ_BURST = "));
}

// More than 64 KiB waiting: read in pieces up to their last whole line; a line longer than a
// piece is not understood and skipped to its end; the commands after both still run.
TEST(ScriptRun, CommandFileBacklogAndOverlongLine) {
    const fs::path file = own_temp_dir("save") / "backlog.txt";
    std::string text;
    while (text.size() < 150000) text += "# padding to make the backlog larger than one read\n";
    text += "A\n" + std::string(70000, 'x') + "\nB\n";
    write_file(file, text);
    const std::string path = file.string();
    const SaveChild r = in_child("backlog", [&] {
        cfg_set("KEZ_INPUT_FILE", path.c_str());
        polls(0, 1000);
    });
    EXPECT_EQ(0, r.code) << r.log;
    expect_in_order(r.log, {m(0), m(1), m(0), m(2), m(0)});
    EXPECT_EQ(5, save_count(r.log, "test: mask=")) << r.log;
    EXPECT_EQ(1, save_count(r.log, "input: KEZ_INPUT_FILE line not understood: xxxx")) << r.log;
}

// Mend: a FIFO named as the command file was taken without a word and never read. It is not opened
// (a FIFO could block the poll); it is named once, and a file put in its place is read.
TEST(ScriptRun, ACommandFileThatIsNoRegularFileIsNamed) {
    const fs::path file = own_temp_dir("save") / "fifo.txt";
    fs::create_directories(file.parent_path());
    fs::remove(file);
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    const std::string path = file.string();
    const SaveChild r = in_child("fifo", [&] {
        cfg_set("KEZ_INPUT_FILE", path.c_str());
        polls(0, 400, {{200, [&] {
                            fs::remove(file);
                            write_file(file, "A\n");
                        }}});
    });
    EXPECT_EQ(0, r.code) << r.log;
    EXPECT_EQ(1, save_count(r.log, "input: KEZ_INPUT_FILE=" + path +
                                       " is a FIFO, not a regular file: no commands are read from it\n"))
        << r.log;
    expect_in_order(r.log, {"is a FIFO", t(200), m(1)});
}

}  // namespace
