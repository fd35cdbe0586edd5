// The launcher link and the achievements, against a collector: a Unix stream socket that the test
// listens on and reads only after the child has finished (what the child wrote waits in the
// socket). The watched bitfield is the child's own (unlock_util.h). The link is tried once per
// process and the save storage starts once, so every case runs in a forked child with a profile
// folder of its own; SIGPIPE keeps its default action there, so a write to a closed link would
// end the child.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "services/achievements.h"
#include "base/cfg.h"
#include "services/cheats.h"
#include "base/log.h"
#include "save_util.h"
#include "unlock_util.h"

namespace {

uint8_t* g_bits;

// The child's bitfield (zeroed); a failure ends the child.
void use_own_bits() {
    g_bits = unlock_test_bits();
    if (!g_bits) {
        fprintf(stderr, "FAIL no reservation\n");
        _exit(1);
    }
}

void set_bits(uint32_t first, uint32_t last) {
    for (uint32_t n = first; n <= last; ++n) g_bits[n / 8] |= (uint8_t)(0x80u >> (n % 8));
}

void set_all(int category) {
    const UnlockCategory& c = unlocks_game.cats[category];
    for (int r = 0; r < c.nranges; ++r) set_bits(c.ranges[r].first, c.ranges[r].last);
}

// Ticks until the tick counter reaches last.
void tick_to(uint64_t& tick, uint64_t last) {
    while (tick < last) {
        achievements_tick();
        tick++;
    }
}

// The save looks populated at tick 500 and loads at 620.
void load_save(uint64_t& tick) {
    tick_to(tick, 499);
    set_bits(5440, 5440);  // a character
    set_bits(5632, 5632);  // a racket
    set_bits(5584, 5584);  // a court
    tick_to(tick, 620);
}

struct Collector {
    fs::path path;
    int fd = -1;
    explicit Collector(const fs::path& p) : path(p) {
        fs::remove(path);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(0, bind(fd, (sockaddr*)&a, sizeof a));
        EXPECT_EQ(0, listen(fd, 4));
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~Collector() {
        close(fd);
        fs::remove(path);
    }
    // Everything the (finished) child wrote; "<none>" when it never connected.
    std::string read_all() const {
        const int c = accept(fd, nullptr, nullptr);
        if (c < 0) return "<none>";
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
        close(c);
        return out;
    }
};

const char HELLO[] =
    "{\"t\":\"hello\",\"sdk\":1,\"console\":\"switch2\",\"memory\":false,\"game\":\"kez-vantor-game\",\"version\":\"1.0.0\"}\n";

// A line is at most 256 bytes: what the casual reason has room for.
constexpr char CASUAL[] = "{\"t\":\"casual\",\"reason\":\"";
constexpr size_t ROOM = 256 - (sizeof CASUAL - 1) - 3;

void expect_clean(const SaveChild& r) {
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(r.log.find("FAIL"), std::string::npos) << r.log;
}

TEST(LaunchLink, SaveLoadedEventsInIdOrderAndAnEscapedCasualReason) {
    const fs::path prof = save_profile("collect");
    Collector col(prof.string() + ".sock");
    const std::string session = col.path.string();
    const SaveChild r = save_in_child(prof, [&] {
        plat_setenv("VL_SESSION", session.c_str());
        use_own_bits();
        uint64_t tick = 0;
        load_save(tick);
        // Everything but the costumes in one frame: each category's events, then everything.
        set_all(UNLOCK_CHARS);
        set_all(UNLOCK_RACKETS);
        set_all(UNLOCK_COURTS);
        set_all(UNLOCK_MODES);
        tick_to(tick, 621);
        set_bits(5680, 5680);  // a costume
        tick_to(tick, 622);
        tick_to(tick, 630);    // nothing changes
        if (!achievements_connected()) fprintf(stderr, "FAIL not connected\n");
        achievements_notify_casual("say \"hi\"\\ \n\t\x01 \xC3\xBC");
        // One byte short of room for the two-byte character: the line ends before it, whole.
        achievements_notify_casual((std::string(ROOM - 1, 'x') + "\xC3\xBC" + "more").c_str());
        achievements_notify_casual(nullptr);
    });
    expect_clean(r);
    const std::string cut = std::string(CASUAL) + std::string(ROOM - 1, 'x') + "\"}\n";
    const std::string want = std::string(HELLO) +
                             "{\"t\":\"save_loaded\",\"frame\":620}\n"
                             "{\"t\":\"event\",\"name\":\"unlock_first_char\",\"frame\":621}\n"
                             "{\"t\":\"event\",\"name\":\"unlock_all_chars\",\"frame\":621}\n"
                             "{\"t\":\"event\",\"name\":\"unlock_first_racket\",\"frame\":621}\n"
                             "{\"t\":\"event\",\"name\":\"unlock_all_rackets\",\"frame\":621}\n"
                             "{\"t\":\"event\",\"name\":\"unlock_first_court\",\"frame\":621}\n"
                             "{\"t\":\"event\",\"name\":\"unlock_all_courts\",\"frame\":621}\n"
                             "{\"t\":\"event\",\"name\":\"unlock_first_mode\",\"frame\":621}\n"
                             "{\"t\":\"event\",\"name\":\"unlock_all_modes\",\"frame\":621}\n"
                             "{\"t\":\"event\",\"name\":\"unlock_everything\",\"frame\":621}\n"
                             "{\"t\":\"event\",\"name\":\"unlock_first_costume\",\"frame\":622}\n"
                             "{\"t\":\"casual\",\"reason\":\"say \\\"hi\\\"\\\\ \\n\\t\\u0001 \xC3\xBC\"}\n" +
                             cut + "{\"t\":\"casual\",\"reason\":\"Cheats enabled\"}\n";
    EXPECT_EQ(want, col.read_all());
    EXPECT_EQ(255u, cut.size());
    EXPECT_NE(r.log.find("[host] achievements: connected to VL_SESSION\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("achievements: event 'unlock_everything' (frame 621)"), std::string::npos) << r.log;
    EXPECT_EQ(1, save_count(r.log, "achievements: switched to casual"));
}

// The relative name joins the runtime folder; the first character set is an event only once the
// save has loaded, and two characters in one frame are one event.
TEST(LaunchLink, SessionNameInTheRuntimeFolderAndFirstUnlocksOnce) {
    const fs::path prof = save_profile("relative");
    Collector col(prof.parent_path() / "ZedozoDodereva-abc");
    const std::string dir = prof.parent_path().string();
    const SaveChild r = save_in_child(prof, [&] {
        plat_setenv("VL_SESSION", "abc");
        plat_setenv("XDG_RUNTIME_DIR", dir.c_str());
        use_own_bits();
        uint64_t tick = 0;
        load_save(tick);
        set_bits(5441, 5442);
        tick_to(tick, 621);
        set_bits(5443, 5443);
        tick_to(tick, 622);
    });
    expect_clean(r);
    EXPECT_EQ(std::string(HELLO) + "{\"t\":\"save_loaded\",\"frame\":620}\n" +
                  "{\"t\":\"event\",\"name\":\"unlock_first_char\",\"frame\":621}\n",
              col.read_all());
}

// Without a launcher the events are still logged; a path too long for a socket address is no
// launcher (never a shortened path); a save whose courts are all clear never loads.
TEST(LaunchLink, NoLauncher) {
    struct Case {
        const char* what;
        std::string session;
        bool courts;
        const char* log;
        const char* no_log;
    };
    const Case cases[] = {
        {"unset", "", true, "achievements: event 'unlock_all_chars' (frame 621)", "connected"},
        {"too long", "/" + std::string(200, 'p'), true, "achievements: VL_SESSION too long for a socket path: no launcher",
         "connected"},
        {"no courts", "", false, "", "achievements: event"},
    };
    for (const Case& c : cases) {
        const fs::path prof = save_profile("none");
        Collector col(prof.parent_path() / "ZedozoDodereva-");
        const std::string dir = prof.parent_path().string();
        const SaveChild r = save_in_child(prof, [&] {
            if (!c.session.empty()) plat_setenv("VL_SESSION", c.session.c_str());
            plat_setenv("XDG_RUNTIME_DIR", dir.c_str());
            use_own_bits();
            uint64_t tick = 0;
            tick_to(tick, 499);
            set_bits(5440, 5440);
            set_bits(5632, 5632);
            if (c.courts) set_bits(5584, 5584);
            tick_to(tick, 620);
            set_all(UNLOCK_CHARS);
            tick_to(tick, 621);
            achievements_notify_casual("x");
            if (achievements_connected()) fprintf(stderr, "FAIL connected\n");
        });
        expect_clean(r);
        EXPECT_EQ("<none>", col.read_all()) << c.what;
        EXPECT_NE(r.log.find(c.log), std::string::npos) << c.what << "\n" << r.log;
        EXPECT_EQ(r.log.find(c.no_log), std::string::npos) << c.what << "\n" << r.log;
    }
}

// At start-up, VL_SESSION set while nothing presents pictures: one line says the link is not
// started in this run; unset, nothing is said.
TEST(LaunchLink, StartUpSaysTheLinkWaitsForPresentedPictures) {
    for (const bool set : {true, false}) {
        const fs::path prof = save_profile(set ? "note" : "no-note");
        const SaveChild r = save_in_child(prof, [&] {
            if (set) plat_setenv("VL_SESSION", "abc");
            achievements_session_note();
        });
        expect_clean(r);
        const std::string line =
            "achievements: VL_SESSION is set: the launcher link is made with the first presented picture\n";
        EXPECT_EQ(r.log.find(line) != std::string::npos, set) << r.log;
    }
}

// A listener whose queue stays full is busy at every try: after the third the run goes on with no
// link. A path nobody listens on fails at once, for good.
TEST(LaunchLink, BusyOrAbsentListenerMeansNoLink) {
    for (const bool busy : {true, false}) {
        const fs::path prof = save_profile(busy ? "busy" : "absent");
        Collector col(prof.string() + ".sock");
        const std::string session = busy ? col.path.string() : prof.string() + ".nobody";
        int filler = -1;
        if (busy) {
            listen(col.fd, 0);  // one waiting connection fills the queue
            filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            snprintf(a.sun_path, sizeof a.sun_path, "%s", col.path.c_str());
            ASSERT_EQ(0, connect(filler, (sockaddr*)&a, sizeof a));
        }
        const SaveChild r = save_in_child(prof, [&] {
            plat_setenv("VL_SESSION", session.c_str());
            use_own_bits();
            achievements_tick();
            achievements_notify_casual("x");
            if (achievements_connected()) fprintf(stderr, "FAIL connected\n");
            fprintf(stderr, "went on\n");
        });
        expect_clean(r);
        EXPECT_NE(r.log.find("went on"), std::string::npos) << r.log;
        // Said once, naming the socket: the attempt is not repeated.
        const std::string line = busy ? "achievements: VL_SESSION: " + session + " stayed busy for 3 tries: no launcher link\n"
                                      : "achievements: VL_SESSION: cannot connect to " + session + ": no launcher link\n";
        const size_t at = r.log.find(line);
        EXPECT_NE(at, std::string::npos) << r.log;
        EXPECT_EQ(r.log.find(line, at + 1), std::string::npos) << r.log;
        if (busy) {
            close(filler);
            EXPECT_EQ("", col.read_all()) << "only the filler's connection waited";
            EXPECT_EQ("<none>", col.read_all());
        }
    }
}

// A collector that stops reading fills the socket: the send times out, the link closes and the
// process goes on. One that closes its end makes the next write fail without a signal.
TEST(LaunchLink, ACollectorThatStopsReadingOrClosesEndsTheLinkNotTheProcess) {
    for (const bool closes : {false, true}) {
        const fs::path prof = save_profile(closes ? "closes" : "stalls");
        Collector col(prof.string() + ".sock");
        const std::string session = col.path.string();
        const int listener = col.fd;
        const SaveChild r = save_in_child(prof, [&] {
            plat_setenv("VL_SESSION", session.c_str());
            use_own_bits();
            achievements_tick();
            if (!achievements_connected()) fprintf(stderr, "FAIL never connected\n");
            if (closes) close(accept(listener, nullptr, nullptr));
            int writes = 0;
            while (achievements_connected() && writes < 1000000) {
                achievements_notify_casual("a reason long enough to fill the socket's buffer in a few thousand lines");
                writes++;
            }
            if (achievements_connected()) fprintf(stderr, "FAIL still connected\n");
            achievements_notify_casual("after");  // no reconnection, no write
            fprintf(stderr, "alive after %s\n", writes ? "the failed write" : "nothing");
        });
        expect_clean(r);
        EXPECT_NE(r.log.find("alive after the failed write"), std::string::npos) << r.log;
    }
}

// A cheat on for one presented frame makes the run casual for good: later unlocks are logged
// but never sent, also after the cheat is off again.
TEST(LaunchLink, ACheatOnForOneFrameEndsTheEventLines) {
    const fs::path prof = save_profile("cheat");
    Collector col(prof.string() + ".sock");
    const std::string session = col.path.string();
    const SaveChild r = save_in_child(prof, [&] {
        plat_setenv("VL_SESSION", session.c_str());
        use_own_bits();
        uint64_t tick = 0;
        load_save(tick);
        set_bits(5633, 5633);
        tick_to(tick, 621);
        cfg_set("CHEAT_UNLOCK_COSTUMES", "1");
        cheats_tick();
        achievements_tick();
        cfg_set("CHEAT_UNLOCK_COSTUMES", "0");
        for (int i = 0; i < 3; ++i) {
            cheats_tick();
            set_bits(5585 + i, 5585 + i);
            achievements_tick();
        }
        if (!achievements_is_casual()) fprintf(stderr, "FAIL not casual\n");
    });
    expect_clean(r);
    EXPECT_EQ(std::string(HELLO) + "{\"t\":\"save_loaded\",\"frame\":620}\n" +
                  "{\"t\":\"event\",\"name\":\"unlock_first_racket\",\"frame\":621}\n" +
                  "{\"t\":\"casual\",\"reason\":\"Cheats enabled\"}\n",
              col.read_all());
    EXPECT_NE(r.log.find("cheats: KEZ_CHEAT_UNLOCK_COSTUMES -> on\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("cheats: KEZ_CHEAT_UNLOCK_COSTUMES -> off\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("marked as cheats-used"), std::string::npos) << r.log;
}

}  // namespace
