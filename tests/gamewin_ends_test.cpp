// Ends of the program's normal run on lavapipe that come from outside the game: "Restart now" from
// the settings menu, as a player makes it on the game window, twenty times in a row, each bringing
// the window back; and a hang-up of the terminal. The game runs on an X server of the test's own,
// where no other test's window is; every instance writes to the one standard error, a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "run_util.h"
#include "x_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace fs = std::filesystem;

namespace {

bool has(const std::string& err, const std::string& text) { return err.find(text) != std::string::npos; }

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// ---- the game window of another process, on an X server of the test's own ----

// The process that made window w (_NET_WM_PID), 0 when it does not say.
long window_pid(Display* d, Window w) {
    Atom type;
    int format;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &n,
                           &left, &data) == Success &&
        data && n == 1 && format == 32)
        pid = *(long*)data;
    if (data) XFree(data);
    return pid;
}

// A window titled "KEZ Vantor..." of a process not in seen, and that process in *pid; 0 when there
// is none. (A new instance's window may have the id the old one's had: the X server hands a new
// connection the ids of one that ended.)
Window game_window(Display* d, Window w, const std::set<long>& seen, long* pid) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        const bool hit = strncmp(name, "KEZ Vantor", 10) == 0;
        XFree(name);
        if (hit && (*pid = window_pid(d, w)) && !seen.count(*pid)) return w;
    }
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
    Window found = 0;
    for (unsigned i = n; i-- > 0 && !found;) found = game_window(d, kids[i], seen, pid);
    if (kids) XFree(kids);
    return found;
}

// Key presses as the X server delivers them to the window (each press, then its release); the
// menu applies one change of a key a frame, so a burst plays in order. Each event has a time of its
// own: a release with a press of the same key at the same time is a held key's repeat to SDL.
void keys(Display* d, Window w, std::initializer_list<KeySym> list) {
    static Time t = 1000;
    for (KeySym k : list)
        for (int type : {KeyPress, KeyRelease}) {
            XKeyEvent e{};
            e.type = type;
            e.display = d;
            e.window = w;
            e.root = DefaultRootWindow(d);
            e.time = t += 10;
            e.same_screen = True;
            e.keycode = XKeysymToKeycode(d, k);
            XSendEvent(d, w, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, (XEvent*)&e);
        }
    XFlush(d);
}

// Closes the window as a window manager's close button does.
void close_window(Display* d, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
}

}  // namespace

// Mend: "Restart now" ended the game in most tries on a loaded machine: the instance it started
// reached the profile folder's lock before the old one had let it go and stopped, and no window came
// back. Twenty restarts in a row, each made as a player makes it on the window (F1, a setting that
// applies after a restart, the footer's "Restart now" and the confirmation's Yes), each bring the
// window back; the last instance ends when its window is closed. The test adopts each instance as
// the one before ends (a subreaper).
// The program copied into bin (the menu saves kez.ini beside it) and started there on the sample
// game, with standard error in log and the X server given; its process id, -1 when it did not start.
pid_t start_game(const fs::path& bin, const fs::path& log, const fs::path& profile, const std::string& display,
                 const char* frames) {
    fs::create_directories(bin);
    for (const char* f : {"kez-vantor", "kez-game.so"}) fs::copy_file(bin_dir() / f, bin / f);
    fs::copy(bin_dir() / "shaders", bin / "shaders", fs::copy_options::recursive);
    const std::string exefs = (bin_dir() / "sample-game" / "exefs").string(),
                      romfs = (bin_dir() / "sample-game" / "romfs").string(), prof = profile.string();
    const char* argv[] = {"./kez-vantor", "--exefs", exefs.c_str(), "--romfs", romfs.c_str(), "--profile",
                          prof.c_str(), nullptr};
    const std::string shown = "DISPLAY=" + display, sample_frames = std::string("KEZ_SAMPLE_FRAMES=") + frames;
    const char* env[] = {"VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", "KEZ_VK_VALIDATION=1",
                         "KEZ_GPU=vulkan", "KEZ_WINDOW_SIZE=640x360", sample_frames.c_str(), "KEZ_UPDATE_CHECK=0",
                         "SDL_AUDIODRIVER=dummy", "PATH=/usr/bin:/bin", shown.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, bin.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, "./kez-vantor", &fa, nullptr, (char* const*)argv, (char* const*)env) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Until the n-th occurrence of text in log (kept in err); false on a FATAL line or after a bound that
// only stops a hang.
bool reached_in(const fs::path& log, std::string& err, const std::string& text, size_t n = 1) {
    for (const uint64_t until = plat_now_ns() + 120'000'000'000ull; plat_now_ns() < until; usleep(2000)) {
        err = slurp(log);
        if (err.find("FATAL") != std::string::npos) return false;
        if (count(err, text) >= n) return true;
    }
    return false;
}

// The program's normal run in a folder of its own, until its window is closed.
struct GameRun {
    fs::path dir, log;
    pid_t pid = -1;
    std::string err;

    GameRun(const std::string& name, const std::string& display) {
        dir = own_temp_dir(name);
        fs::remove_all(dir);
        log = dir / "err.txt";
        fs::create_directories(dir);
        pid = start_game(dir / "bin", log, dir / "profile", display, "100000");
    }
    ~GameRun() { fs::remove_all(dir); }

    bool reached(const std::string& text, size_t n = 1) { return reached_in(log, err, text, n); }
};

TEST(GameWindowEnds, TwentyRestartsFromTheMenuEachBringTheWindowBack) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    OwnXServer x = start_x_server("1024x768x24");
    if (x.display.empty()) GTEST_SKIP() << "no X server could be started (Xvfb)";
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    GameRun run("kez-gamewin-restarts", x.display);
    ASSERT_GT(run.pid, 0);

    Display* d = XOpenDisplay(x.display.c_str());
    ASSERT_NE(d, nullptr);
    std::string& err = run.err;
    const auto reached = [&](const std::string& text, int n) { return run.reached(text, (size_t)n); };
    std::set<long> seen;
    const int RESTARTS = 20;
    for (int i = 0; i <= RESTARTS; i++) {
        SCOPED_TRACE("instance " + std::to_string(i + 1));
        ASSERT_TRUE(reached("[host] gfx: window 640x360 at DPI", i + 1)) << err;
        Window w = 0;
        long pid = 0;
        for (int k = 0; k < 10000 && !(w = game_window(d, DefaultRootWindow(d), seen, &pid)); k++) usleep(1000);
        ASSERT_NE(w, 0u);
        seen.insert(pid);
        if (i == RESTARTS) {
            close_window(d, w);
            break;
        }
        keys(d, w, {XK_F1});
        ASSERT_TRUE(reached("[host] menu: font atlas at", i + 1)) << err;
        // Down to "Game resolution", one step along (and back on the next instance, which reads the
        // saved value), then down past every row to the footer's first button, "Restart now". The
        // first frame of an open menu focuses its first row and drops a move asked then: Delete,
        // which moves nothing outside a text field, takes that frame if the keys reach it.
        keys(d, w, {XK_Delete, XK_Down, XK_Down, (KeySym)(i % 2 ? XK_Left : XK_Right)});
        ASSERT_TRUE(reached("[host] cfg: settings saved to", 2 * i + 1)) << err;
        for (int k = 0; k < 26; k++) keys(d, w, {XK_Down});
        // Its confirmation opens with No focused, a frame after the press: Left keeps it there
        // for a few frames before Right moves to Yes.
        keys(d, w, {XK_Return, XK_Left, XK_Left, XK_Left, XK_Left, XK_Right, XK_Return});
        ASSERT_TRUE(reached("[host] gfx: window closed; restarting", i + 1)) << err;
    }
    XCloseDisplay(d);
    // Every instance ends with 0: each that restarted, and the last, closed.
    int ended = 0;
    for (int st = 0; ended < RESTARTS + 1;) {
        const pid_t p = waitpid(-1, &st, 0);
        if (p < 0) break;
        if (p == x.pid) continue;
        ended++;
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << p << " ended with " << st;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    stop_x_server(x);
    err = slurp(run.log);
    EXPECT_EQ(ended, RESTARTS + 1) << err;
    EXPECT_EQ(count(err, "[host] gfx: window 640x360 at DPI"), (size_t)RESTARTS + 1) << err;
    EXPECT_TRUE(has(err, "[host] gfx: window closed; exiting\n")) << err;
    EXPECT_FALSE(has(err, "FATAL")) << err;
    EXPECT_FALSE(has(err, "vk validation error")) << err;
}

// Mend: a hang-up of the terminal (SIGHUP) ended the game at once, without a line and without the
// saves of its end. It now ends the game as closing its window does: a line, the window's close
// with the saves (the whole-run statistics line among them), exit code 0. Mend: a termination
// request (SIGTERM: a logout, a service stop) still ended it at once, losing the last menu change
// and the pictures asked for; it takes the same end.
TEST(GameWindowEnds, AHangUpOrATerminationRequestEndsAsClosingTheWindowDoes) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    OwnXServer x = start_x_server("1024x768x24");
    if (x.display.empty()) GTEST_SKIP() << "no X server could be started (Xvfb)";
    for (const int sig : {SIGHUP, SIGTERM}) {
        SCOPED_TRACE(sig);
        GameRun run("kez-gamewin-hangup", x.display);
        ASSERT_GT(run.pid, 0);
        ASSERT_TRUE(run.reached("[host] gfx: window 640x360 at DPI")) << run.err;
        // Pictures reached the screen once the title shows their rate.
        Display* d = XOpenDisplay(x.display.c_str());
        ASSERT_NE(d, nullptr);
        bool shown = false;
        for (const uint64_t until = plat_now_ns() + 120'000'000'000ull; !shown && plat_now_ns() < until;
             usleep(10000)) {
            long pid = 0;
            char* name = nullptr;
            const Window w = game_window(d, DefaultRootWindow(d), {}, &pid);
            if (w && XFetchName(d, w, &name) && name) {
                shown = strstr(name, " fps") != nullptr;
                XFree(name);
            }
        }
        XCloseDisplay(d);
        ASSERT_TRUE(shown);
        ASSERT_EQ(kill(run.pid, sig), 0);
        int st = 0;
        ASSERT_EQ(waitpid(run.pid, &st, 0), run.pid);
        const std::string err = slurp(run.log);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << err;
        const std::string said = sig == SIGHUP ? "[host] exit: the terminal hung up (SIGHUP)" : "[host] exit: asked to end (SIGTERM)";
        const size_t hung = err.find(said + "; the program ends as when its window is closed, with the saves\n"),
                     closed = err.find("[host] gfx: window closed; exiting\n"), stats = err.find("[host] perf: session (");
        ASSERT_NE(hung, std::string::npos) << err;
        EXPECT_LT(hung, closed) << err;
        EXPECT_NE(stats, std::string::npos) << err;
        EXPECT_LT(closed, stats) << err;
    }
    stop_x_server(x);
}

// Mend: a disk that filled after the start ended the run with SIGBUS on the Vulkan driver's
// shader-cache thread (exit 71, no pictures): the driver maps its cache's index and a full disk
// cannot back it. With the program's folder on a file system that fills once the device is up,
// the run goes on to the game's end, with its pictures and exit code 0. The file system is a
// 200 MiB tmpfs in a mount namespace of a child of the test's own.
TEST(GameWindowEnds, ADiskThatFillsAfterTheStartDoesNotEndTheRun) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    OwnXServer x = start_x_server("1024x768x24");
    if (x.display.empty()) GTEST_SKIP() << "no X server could be started (Xvfb)";
    const fs::path dir = own_temp_dir("kez-gamewin-full"), disk = dir / "disk", log = dir / "err.txt";
    fs::remove_all(dir);
    fs::create_directories(disk);
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=200m") != 0)
            _exit(77);
        const pid_t game = start_game(disk / "bin", log, dir / "profile", x.display, "130");
        std::string err;
        if (game < 0 || !reached_in(log, err, "[host] vk: using gpu ")) _exit(78);
        // Full: whatever the disk still takes.
        const int fd = open((disk / "fill").c_str(), O_WRONLY | O_CREAT, 0644);
        static char block[1 << 20];
        while (fd >= 0 && write(fd, block, sizeof block) > 0) {
        }
        int st = 0;
        waitpid(game, &st, 0);
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    stop_x_server(x);
    const std::string err = slurp(log);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no mount namespace or tmpfs could be made here";
    EXPECT_EQ(WEXITSTATUS(st), 0) << err;
    EXPECT_TRUE(has(err, "sample: window 130 presents")) << err;
    EXPECT_FALSE(has(err, "FATAL")) << err;
    fs::remove_all(dir);
}
