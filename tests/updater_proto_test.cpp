// The updater's pure parts, called in process: the installer's output cut into lines, the
// progress protocol with its percentages and status texts, the check of a package's entries, and
// the command line.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "upd_extract.h"
#include "upd_proto.h"
#include "updater.h"

namespace {

std::vector<std::string> lines_of(const std::vector<std::string>& chunks) {
    UpdLines s{};
    std::vector<std::string> out;
    for (const std::string& c : chunks)
        upd_lines_feed(&s, c.data(), c.size(),
                       [](const char* l, size_t n, void* u) {
                           EXPECT_EQ(strlen(l), n);
                           ((std::vector<std::string>*)u)->push_back(std::string(l, n));
                       },
                       &out);
    return out;
}

TEST(UpdaterLines, EndingsEmptyLinesLongLinesAndTheLastLine) {
    const std::string long_line(5000, 'x');
    const struct {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    } cases[] = {
        {{"a\rb\nc\r\nd\n"}, {"a", "b", "c", "d"}},
        {{"\r\n\n\r\r\n"}, {}},
        // CR and LF on both sides of a read's end make one ending.
        {{"a\r", "\nb", "c\n"}, {"a", "bc"}},
        // A line keeps its first 4095 characters; its rest is not a line of its own.
        {{long_line + "{\"type\":\"step\"}\n", "y\n"}, {std::string(4095, 'x'), "y"}},
        {{std::string(4095, 'z') + "\n"}, {std::string(4095, 'z')}},
        // The last line without an ending is never handed out.
        {{"done\n", "unterminated"}, {"done"}},
    };
    for (const auto& c : cases) EXPECT_EQ(lines_of(c.chunks), c.lines) << c.chunks[0].substr(0, 20);
}

TEST(UpdaterLines, MembersAreFoundByNameWhereverTheyStand) {
    char s[32];
    // The type's value "step" comes before the member "step": the member is still found.
    ASSERT_EQ(upd_member_str(R"({"type":"step","step":"lift","state":"done"})", "step", s, sizeof s), 1);
    EXPECT_STREQ(s, "lift");
    ASSERT_EQ(upd_member_str(R"({"state" : :"done"})", "state", s, sizeof s), 1);
    EXPECT_STREQ(s, "done");
    ASSERT_EQ(upd_member_str(R"({"step":"0123456789012345678901234567890123456789"})", "step", s, sizeof s), 1);
    EXPECT_EQ(strlen(s), 31u);
    EXPECT_EQ(upd_member_str(R"({"step":5})", "step", s, sizeof s), 0);
    EXPECT_EQ(upd_member_str(R"({"step":"open)", "step", s, sizeof s), 0);
    EXPECT_EQ(upd_member_str(R"({"steps":"x"})", "step", s, sizeof s), 0);
    int v = -1;
    ASSERT_EQ(upd_member_int(R"({"done":"done","done": 50})", "done", &v), 1);
    EXPECT_EQ(v, 50);
    ASSERT_EQ(upd_member_int(R"({"total":99999999999})", "total", &v), 1);
    EXPECT_EQ(v, 2147483647);
    EXPECT_EQ(upd_member_int(R"({"done":-3})", "done", &v), 0);
}

TEST(UpdaterProgress, PlanStepAndProgressLinesGiveThePercentages) {
    // Each line, then whether it posts, the percentage and the status text shown.
    const struct {
        const char* line;
        int posts, percent;
        const char* text;
    } seq[] = {
        {R"({"type":"plan","run":[]})", 0, 0, nullptr},  // keeps 8 steps
        {R"({"type":"step","step":"lift","state":"started"})", 1, 25, "Translating game code (main/sdk)..."},
        {R"({"type":"step","step":"lift","state":"done"})", 1, 33, "Translating game code (main/sdk)..."},
        {R"({"type":"step","step":"shaders","state":"failed"})", 1, 33, "Translating shaders..."},
        {R"({"type":"step","step":"","state":"skipped"})", 1, 42, "Translating shaders..."},
        {R"({"type":"progress","done":50,"total":100})", 1, 46, "Translating shaders..."},
        {R"({"total":100,"done":250,"type":"progress"})", 1, 51, "Translating shaders..."},
        {R"({"type":"progress","done":5,"total":0})", 0, 0, nullptr},
        {R"({"type":"progress","done":5})", 0, 0, nullptr},
        {R"("type":"step","step":"build","state":"done")", 0, 0, nullptr},  // no object
        {R"({"type":"other","step":"build","state":"done"})", 0, 0, nullptr},
        {R"({"type":"plan","run":["a","b","c"]})", 0, 0, nullptr},
        {R"({"type":"step","step":"finish","state":"done"})", 1, 95, "Finalizing update..."},
        {R"({"type":"step","step":"dlss","state":"done"})", 1, 100, "Checking DLSS library..."},
        {R"({"type":"plan","run":["only"]})", 0, 0, nullptr},
        {R"({"type":"progress","done":1,"total":2})", 1, 100, "Checking DLSS library..."},
    };
    UpdProgress p;
    upd_progress_init(&p);
    EXPECT_STREQ(friendly_step(p.step), "Checking system and game files...");
    for (const auto& s : seq) {
        int percent = -1;
        ASSERT_EQ(upd_progress_line(&p, s.line, &percent), s.posts) << s.line;
        if (!s.posts) continue;
        EXPECT_EQ(percent, s.percent) << s.line;
        EXPECT_STREQ(friendly_step(p.step), s.text) << s.line;
    }
    EXPECT_EQ(p.steps, 1);
}

TEST(UpdaterProgress, EveryStepHasItsText) {
    const char* rows[][2] = {
        {"check", "Checking system and game files..."}, {"extract", "Extracting game files..."},
        {"fonts", "Preparing system fonts..."},         {"lift", "Translating game code (main/sdk)..."},
        {"capture", "Capturing dynamic module (nro)..."}, {"lift-nro", "Translating dynamic module..."},
        {"shaders", "Translating shaders..."},           {"build", "Building updated executable..."},
        {"dlss", "Checking DLSS library..."},            {"finish", "Finalizing update..."},
        {"Lift", "Applying update..."},                  {"", "Applying update..."},
    };
    for (const auto& r : rows) EXPECT_STREQ(friendly_step(r[0]), r[1]) << r[0];
}

TEST(UpdaterEntries, OnlyFilesAndFoldersBelowTheStage) {
    const struct {
        const char* path;
        int kind;
        const char* rel;  // null: refused
    } cases[] = {
        {"a/b", UPD_ENTRY_FILE, "a/b"},
        {"./a//b/", UPD_ENTRY_DIR, "a/b"},
        {"a\\b", UPD_ENTRY_FILE, "a/b"},
        {"a..b/..c", UPD_ENTRY_FILE, "a..b/..c"},
        {"../x", UPD_ENTRY_FILE, nullptr},
        {"a/../../x", UPD_ENTRY_FILE, nullptr},
        {"..\\x", UPD_ENTRY_FILE, nullptr},
        {"/abs", UPD_ENTRY_FILE, nullptr},
        {"\\abs", UPD_ENTRY_FILE, nullptr},
        // A drive, and a file's stream, on Windows.
        {"C:x", UPD_ENTRY_FILE, nullptr},
        {"C:\\x", UPD_ENTRY_FILE, nullptr},
        {"a/b:c", UPD_ENTRY_FILE, nullptr},
        {"", UPD_ENTRY_FILE, nullptr},
        {"./.", UPD_ENTRY_DIR, nullptr},
        {"lnk", UPD_ENTRY_LINK, nullptr},
        {"dev", UPD_ENTRY_OTHER, nullptr},
    };
    for (const auto& c : cases) {
        char rel[4096] = "";
        const char* why = upd_entry_refusal(c.path, c.kind, rel, sizeof rel);
        if (c.rel) {
            EXPECT_EQ(why, nullptr) << c.path << ": " << why;
            EXPECT_STREQ(rel, c.rel) << c.path;
        } else {
            EXPECT_NE(why, nullptr) << c.path;
        }
    }
}

TEST(UpdaterArgs, OptionsInAnyOrderUnknownOnesSkippedLongOnesRefused) {
    char exe[PLAT_PATH_MAX];
    ASSERT_NE(plat_exe_path(exe, sizeof exe), 0u);
    const std::string zip = exe;  // a file that is there
    const std::string folder = plat_exe_dir(), missing = zip + ".missing";
#ifdef _WIN32
    const std::string device = "NUL";
#else
    const std::string device = "/dev/null";
#endif
    const std::string long_path(4096, 'a');
    // This process stands for the runtime: it started before "the updater" (this test) read it.
    const unsigned self = plat_process_id();
    const std::string pid = std::to_string(self), max = std::to_string(UPD_PID_MAX),
                      past = std::to_string(UPD_PID_MAX + 1);
    const struct {
        std::vector<std::string> args;
        int ok;
        unsigned pid;
        const char* dest;
        const char* notes;
    } cases[] = {
        {{"--zip", zip, "--pid", pid, "--dest", "/d", "--notes", "/n"}, 0, self, "/d", "/n"},
        {{"-x", "--dest", "/d", "stray", "--zip", zip, "--notes"}, 0, 0, "/d", ""},
        {{"--dest", "--zip", "--zip", zip}, 0, 0, "--zip", ""},
        // Digits only, up to the largest process id; anything else is refused.
        {{"--pid", "12x", "--dest", "/d", "--zip", zip}, -2, 0, "/d", ""},
        {{"--pid", "99999999999", "--dest", "/d", "--zip", zip}, -2, 0, "/d", ""},
        {{"--pid", "abc", "--dest", "/d", "--zip", zip}, -2, 0, "/d", ""},
        {{"--pid", "-1", "--dest", "/d", "--zip", zip}, -2, 0, "/d", ""},
        {{"--pid", "4294967296", "--dest", "/d", "--zip", zip}, -2, 0, "/d", ""},
        {{"--pid", past, "--dest", "/d", "--zip", zip}, -2, 0, "/d", ""},
        // The largest is taken, and names no process: nothing to wait for (no start).
        {{"--pid", max, "--dest", "/d", "--zip", zip}, 0, (unsigned)UPD_PID_MAX, "/d", ""},
        {{"--pid", "0", "--dest", "/d", "--zip", zip}, 0, 0, "/d", ""},
        // The package is a regular file: not a device.
        {{"--dest", "/d", "--zip", device}, -1, 0, "/d", ""},
        {{"--dest", "/d", "--zip", zip, "--notes", long_path}, 0, 0, "/d", ""},
        {{"--dest", "/d"}, -1, 0, "/d", ""},
        {{"--zip", zip}, -1, 0, "", ""},
        {{"--dest", "/d", "--zip", missing}, -1, 0, "/d", ""},
        {{"--dest", "/d", "--zip", folder}, -1, 0, "/d", ""},
        {{"--dest", long_path, "--zip", zip}, -1, 0, "", ""},
        {{"--dest", "/d", "--zip"}, -1, 0, "/d", ""},
    };
    for (const auto& c : cases) {
        memset(&g_ctx, 0, sizeof g_ctx);
        std::vector<char*> argv{(char*)"kez-updater"};
        for (const std::string& a : c.args) argv.push_back((char*)a.c_str());
        EXPECT_EQ(upd_parse_args((int)argv.size(), argv.data()), c.ok) << c.args[0] << " " << c.args.size();
        EXPECT_EQ(g_ctx.pid, c.pid) << c.args[0];
        // Only this process, older than the reading, is waited for.
        EXPECT_EQ(g_ctx.pid_start != 0, c.pid == self) << c.args[0];
        EXPECT_STREQ(g_ctx.dest, c.dest);
        EXPECT_STREQ(g_ctx.notes, c.notes);
    }
}

// A process of the id given that started after the updater is not the runtime that started it
// (the runtime ended and its id passed on): it is not waited for.
TEST(UpdaterArgs, AProcessYoungerThanTheUpdaterIsNotTheRuntime) {
    char exe[PLAT_PATH_MAX];
    ASSERT_NE(plat_exe_path(exe, sizeof exe), 0u);
    const uint64_t self = plat_process_start(plat_process_id());
    ASSERT_NE(self, 0u);
    // A child whose start the system tells apart from this process's (its clock may count in
    // ticks): children are started until one is.
    PlatChild c{};
    for (int i = 0; i < 1000; i++) {
        const char* argv[] = {exe, "--gtest_filter=UpdaterArgs.Sleeper", nullptr};
        plat_setenv("KEZ_TEST_SLEEPER", "1");
        ASSERT_EQ(plat_child_start(exe, argv, &c), 1);
        plat_setenv("KEZ_TEST_SLEEPER", nullptr);
        if (plat_process_start((uint32_t)c.pid) > self) break;
        plat_child_close(&c);
    }
    ASSERT_GT(plat_process_start((uint32_t)c.pid), self);
    const std::string pid = std::to_string(c.pid);
    memset(&g_ctx, 0, sizeof g_ctx);
    const char* argv[] = {"kez-updater", "--pid", pid.c_str(), "--dest", "/d", "--zip", exe};
    EXPECT_EQ(upd_parse_args(7, (char**)argv), 0);
    EXPECT_EQ(g_ctx.pid, (uint32_t)c.pid);
    EXPECT_EQ(g_ctx.pid_start, 0u);
    plat_child_close(&c);
}

TEST(UpdaterArgs, Sleeper) {
    char v[4];
    if (!plat_getenv("KEZ_TEST_SLEEPER", v, sizeof v)) GTEST_SKIP() << "helper of AProcessYoungerThanTheUpdaterIsNotTheRuntime";
    plat_sleep_ms(120000);
}

TEST(UpdaterArgs, TheBoxSaysTheGameFilesAreUntouchedOnlyWhereTheyAre) {
    memset(&g_ctx, 0, sizeof g_ctx);
    strcpy(g_ctx.error_text, "Failed to copy f3.");
    const struct {
        int changed;
        const char* box;
    } cases[] = {
        {0, "Failed to copy f3.\n\nYour saves (profile/), settings (kez.ini), and game files were NOT modified."},
        {1, "Failed to copy f3."},
        {2, UPD_SEP == '/' ? "Failed to copy f3.\n\nSee logs/updater.log for details."
                           : "Failed to copy f3.\n\nSee logs\\updater.log for details."},
    };
    for (const auto& c : cases) {
        g_ctx.dest_changed = c.changed;
        char box[1024];
        upd_box_text(box, sizeof box);
        EXPECT_STREQ(box, c.box);
    }
}

}  // namespace
