// The updater's window on the display named by DISPLAY (the Xvfb that scripts/test.sh starts): in
// process, its picture read back (kept as updwin-window.png in the test's own folder under
// test-runs/ for a person to look at), the notes as the box shows them, the wrap and the scroll
// bar, and a close while a worker thread runs; in the program (updater-seamed, whose message boxes
// print in place of the dialog), the error box, one run with and without a display, and a close
// during a slow installer, sent as a window manager sends it, as SIGTERM and as SIGINT. Without a
// display these tests skip themselves, saying why (the text decoding's table and the wrap need
// none). The X server must not reset when its last client leaves (Xvfb -noreset): while it resets
// it refuses new clients, and a test connecting then would fail.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL.h>
#include <stb_image_write.h>

#include <sstream>

#include "test_run_dir.h"
#include "upd_files.h"
#include "upd_window_sdl.h"
#include "updater_util.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace {

using namespace upd_test;

// This test is the Linux window's (X11): its own processes with their signals and input.
// A program started with its standard error and output into a pipe, and optionally its standard
// input from one.
struct Proc {
    pid_t pid = -1;
    int out = -1;  // its standard error and output
    int in = -1;   // its standard input, when asked for
};

// Starts program with args and the test's environment without its display (the updater's own
// tests need its standard-error mode; a test of the window names the display in env) plus env
// ("NAME=value").
inline Proc proc_start(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}, bool with_input = false) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) {
        const std::string v = *e;
        if (v.rfind("DISPLAY=", 0) != 0 && v.rfind("WAYLAND_DISPLAY=", 0) != 0 && v.rfind("SDL_VIDEODRIVER=", 0) != 0)
            envs.push_back(v);
    }
    for (const std::string& e : env) envs.push_back(e);
    std::vector<char*> argv{(char*)program.c_str()}, envp;
    for (const std::string& a : args) argv.push_back((char*)a.c_str());
    argv.push_back(nullptr);
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    int p[2], q[2] = {-1, -1};
    Proc c;
    if (pipe2(p, O_CLOEXEC) != 0) return c;
    if (with_input && pipe2(q, O_CLOEXEC) != 0) q[0] = q[1] = -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    if (q[0] >= 0) posix_spawn_file_actions_adddup2(&fa, q[0], 0);
    // Every signal at its default and none blocked, whatever the test runner left ignored (a
    // shell ignores SIGINT in its background jobs): the program decides what it catches.
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&at, &all);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int rc = posix_spawn(&c.pid, program.c_str(), &fa, &at, argv.data(), envp.data());
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    if (q[0] >= 0) close(q[0]);
    c.out = p[0];
    c.in = q[1];
    if (rc != 0) {
        c.pid = -1;
        close(c.out);
        if (c.in >= 0) close(c.in);
        c.out = c.in = -1;
    }
    return c;
}

// Reads the program's output into *got until text appears (true), or until it closed its output
// or two minutes passed (false).
inline bool proc_read_until(Proc& c, std::string* got, const char* text) {
    char buf[4096];
    while (got->find(text) == std::string::npos) {
        pollfd pf{c.out, POLLIN, 0};
        if (poll(&pf, 1, 120000) <= 0) {
            ADD_FAILURE() << "no end of output within two minutes";
            return false;
        }
        const ssize_t n = read(c.out, buf, sizeof buf);
        if (n <= 0) return false;
        got->append(buf, (size_t)n);
    }
    return true;
}

// Reads the rest of its output and waits for it; a program still writing after two minutes is
// killed.
inline Outcome proc_finish(Proc& c, std::string got = {}) {
    Outcome r;
    if (c.pid < 0) return r;
    if (c.in >= 0) close(c.in);
    char buf[4096];
    for (;;) {
        pollfd pf{c.out, POLLIN, 0};
        if (poll(&pf, 1, 120000) <= 0) {
            ADD_FAILURE() << "a program did not end";
            kill(c.pid, SIGKILL);
            break;
        }
        const ssize_t n = read(c.out, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, (size_t)n);
    }
    close(c.out);
    int status;
    waitpid(c.pid, &status, 0);
    r.err = std::move(got);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    c = Proc{};
    return r;
}

// A FIFO the fake runtime reports through, open for reading before the runtime starts.
struct Fifo {
    fs::path path;
    int fd = -1;
    explicit Fifo(const fs::path& p) : path(p) {
        mkfifo(p.c_str(), 0600);
        fd = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~Fifo() {
        if (fd >= 0) close(fd);
    }
    std::string env() const { return "KEZ_TEST_FIFO=" + path.string(); }
    // The first line written into it; empty when none came within a minute.
    std::string line() {
        std::string got;
        while (got.find('\n') == std::string::npos) {
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, 60000) <= 0) break;
            char b[256];
            const ssize_t n = read(fd, b, sizeof b);
            if (n > 0) got.append(b, (size_t)n);
            if (n <= 0 && !(pf.revents & POLLIN)) break;
        }
        return got.substr(0, got.find('\n'));
    }
};


const char* display() {
    const char* d = getenv("DISPLAY");
    return d && *d ? d : nullptr;
}

const char* const k_no_display = "no display in DISPLAY to open the window on";
const char* const k_default_notes = "Downloading and installing the latest KEZ Vantor update...";

// The notes box's text area: inside its 2-pixel edge, left of its 17-pixel scroll bar.
UpdWinRect notes_text() {
    const UpdWinRect& n = k_upd_notes;
    return {n.x + 2, n.y + 2, n.w - 4 - 17, n.h - 4};
}
UpdWinRect scroll_bar() {
    const UpdWinRect& n = k_upd_notes;
    return {n.x + n.w - 2 - 17, n.y + 2, 17, n.h - 4};
}

// Dark pixels in r; *top and *bottom get the first and last rows holding one.
int ink(const std::vector<uint32_t>& px, const UpdWinRect& r, int* top = nullptr, int* bottom = nullptr) {
    int n = 0;
    if (px.size() != (size_t)UPD_WIN_W * UPD_WIN_H) return -1;  // no picture
    if (top) *top = INT32_MAX;
    if (bottom) *bottom = -1;
    for (int y = r.y; y < r.y + r.h; y++)
        for (int x = r.x; x < r.x + r.w; x++) {
            const uint32_t p = px[(size_t)y * UPD_WIN_W + (size_t)x];
            if (((p >> 16) & 255) + ((p >> 8) & 255) + (p & 255) >= 3 * 160) continue;
            n++;
            if (top && y < *top) *top = y;
            if (bottom && y > *bottom) *bottom = y;
        }
    return n;
}

std::vector<uint32_t> crop(const std::vector<uint32_t>& px, const UpdWinRect& r) {
    std::vector<uint32_t> out;
    if (px.size() != (size_t)UPD_WIN_W * UPD_WIN_H) return out;
    for (int y = r.y; y < r.y + r.h; y++)
        out.insert(out.end(), px.begin() + (long)y * UPD_WIN_W + r.x, px.begin() + (long)y * UPD_WIN_W + r.x + r.w);
    return out;
}

class UpdWin : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        if (!display()) GTEST_SKIP() << k_no_display;
        dir = fs::temp_directory_path() / ("kez-updwin-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        upd_win_shut();
        if (!dir.empty()) fs::remove_all(dir);
    }
    void open(const char* notes) { ASSERT_EQ(upd_win_open(notes), 0) << SDL_GetError(); }
    std::vector<uint32_t> picture() {
        std::vector<uint32_t> px;
        EXPECT_EQ(upd_win_read(&px), 0) << SDL_GetError();
        return px;
    }
    UpdWinView view() {
        UpdWinView v;
        upd_win_view(&v);
        return v;
    }
    // One line of the notes box as drawn while line top is the first shown.
    UpdWinRect line_band(int i) {
        const UpdWinRect t = notes_text();
        return {t.x, t.y + 1 + i * upd_font_line(), t.w, upd_font_line()};
    }
};

TEST_F(UpdWin, TheReadBackShowsTheNotesTheStatusAndABarFilledTo46Percent) {
    const fs::path notes = dir / "notes.txt";
    spit(notes, "KEZ Vantor 1.2\r\n\r\n- Faster shader translation.\r\n- Saves are kept while updating.\r\n");
    open(notes.c_str());
    upd_win_post_progress(46, "Translating shaders...");
    upd_win_pump();
    const UpdWinView v = view();
    EXPECT_EQ(v.status, "Translating shaders...");
    EXPECT_EQ(v.percent, "46%");
    EXPECT_EQ(v.bar, 460);
    const std::vector<uint32_t> px = picture();
    ASSERT_EQ(px.size(), (size_t)UPD_WIN_W * UPD_WIN_H);

    std::vector<uint8_t> rgba(px.size() * 4);
    for (size_t i = 0; i < px.size(); i++) {
        rgba[i * 4] = (uint8_t)(px[i] >> 16), rgba[i * 4 + 1] = (uint8_t)(px[i] >> 8), rgba[i * 4 + 2] = (uint8_t)px[i];
        rgba[i * 4 + 3] = 255;
    }
    // Kept in the test's own folder, not in the working folder (bin/, which every test shares).
    const std::string png = test_run_dir() + "/updwin-window.png";
    std::remove(png.c_str());
    EXPECT_NE(stbi_write_png(png.c_str(), UPD_WIN_W, UPD_WIN_H, 4, rgba.data(), UPD_WIN_W * 4), 0);
    EXPECT_EQ(access(png.c_str(), F_OK), 0) << png;

    // The bar's inside (within its 1-pixel border): the filled part from its left end.
    const UpdWinRect& b = k_upd_bar;
    const int inside = b.w - 2;
    for (int y : {b.y + 1, b.y + b.h / 2, b.y + b.h - 2}) {
        int filled = 0;
        while (filled < inside && (px[(size_t)y * UPD_WIN_W + (size_t)(b.x + 1 + filled)] & 0xffffff) == 0x06b025)
            filled++;
        EXPECT_NEAR(filled, 0.46 * inside, 1.0) << "row " << y;
        for (int x = b.x + 1 + filled; x < b.x + 1 + inside; x++)
            ASSERT_NE(px[(size_t)y * UPD_WIN_W + (size_t)x] & 0xffffff, 0x06b025u) << x;
    }
    EXPECT_GT(ink(px, k_upd_status), 40);
    EXPECT_GT(ink(px, k_upd_percent), 15);
    EXPECT_GT(ink(px, notes_text()), 200);
}

TEST_F(UpdWin, NotesAreShownAsUtf8WithTheirAccentedLettersDrawn) {
    // One letter a line: E, É, c, ç, then a Latin-1 É (not UTF-8), shown as the replacement mark.
    const fs::path notes = dir / "notes.txt";
    const std::string text = "E\n\xc3\x89\nc\n\xc3\xa7\n\xc9";
    spit(notes, text);
    open(notes.c_str());
    EXPECT_EQ(view().notes, text);
    EXPECT_EQ(view().lines, 5);
    const std::vector<uint32_t> px = picture();
    int top[5], bottom[5], n[5];
    for (int i = 0; i < 5; i++) n[i] = ink(px, line_band(i), &top[i], &bottom[i]);
    for (int i = 0; i < 5; i++) ASSERT_GT(n[i], 5) << "line " << i;
    // The acute accent above the capital's top, the cedilla below the letter's foot.
    EXPECT_GT(n[1], n[0]);
    EXPECT_LT(top[1] - line_band(1).y, top[0] - line_band(0).y);
    EXPECT_GT(n[3], n[2]);
    EXPECT_GT(bottom[3] - line_band(3).y, bottom[2] - line_band(2).y);
    EXPECT_NE(crop(px, line_band(4)), crop(px, line_band(1)));
}

TEST(UpdText, Utf8DecodingReplacesWhatIsNotUtf8) {
    const struct {
        std::string in;
        std::u32string out;
    } cases[] = {
        {"a\xc3\xa9\xc3\x87\xc3\xbf", U"a\u00e9\u00c7\u00ff"},
        {"\xe2\x82\xac \xf0\x9f\x98\x80", U"\u20ac \U0001F600"},
        {"\xef\xbb\xbfnotes", U"notes"},           // a byte-order mark
        {"caf\xe9!", U"caf\ufffd!"},              // Latin-1
        {"\xc0\xaf\xe0\x80\xaf", U"\ufffd\ufffd\ufffd"},  // a lead never used, a lone continuation, an overlong form
        {"\xed\xa0\x80x", U"\ufffdx"},             // a surrogate
        {"\xf4\x90\x80\x80", U"\ufffd"},           // past U+10FFFF
        {"ab\xe2\x82", U"ab\ufffd"},               // cut at the end
        {"\xe2(x", U"\ufffd(x"},                   // cut by an ASCII byte
        {"\x80", U"\ufffd"},
    };
    for (const auto& c : cases) EXPECT_EQ(upd_utf8(c.in.data(), c.in.size()), c.out) << c.in;
}

TEST_F(UpdWin, TheNotesFileIsShownAt1To65535BytesAndTheDefaultTextWithoutOne) {
    const fs::path fifo = dir / "fifo", big = dir / "65536", most = dir / "65535";
    spit(dir / "empty", "");
    spit(dir / "one", "x");
    spit(most, std::string(65535, 'n'));
    spit(big, std::string(65536, 'n'));
    fs::create_directories(dir / "folder");
    mkfifo(fifo.c_str(), 0600);
    const struct {
        const char* name;
        std::string path;  // "-" for none
        std::string shown;
    } cases[] = {
        {"no path", "-", k_default_notes},
        {"empty path", "", k_default_notes},
        {"missing", (dir / "missing").string(), k_default_notes},
        {"folder", (dir / "folder").string(), k_default_notes},
        {"0 bytes", (dir / "empty").string(), ""},
        {"1 byte", (dir / "one").string(), "x"},
        {"65,535 bytes", most.string(), std::string(65535, 'n')},
        {"65,536 bytes", big.string(), ""},
        {"a FIFO", fifo.string(), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(upd_notes_read(c.path == "-" ? nullptr : c.path.c_str()), c.shown) << c.name;

    // In the window: the box stays empty, or shows the default text.
    open(big.c_str());
    EXPECT_EQ(view().notes, "");
    EXPECT_EQ(ink(picture(), notes_text()), 0);
    upd_win_shut();
    open(nullptr);
    EXPECT_EQ(view().notes, k_default_notes);
    EXPECT_GT(ink(picture(), notes_text()), 100);
}

TEST(UpdText, TheWrapBreaksAfterSpacesWithinTheWidthAndSplitsLongerWords) {
    ASSERT_EQ(upd_font_init(), 0);
    const int width = 150;
    const std::u32string words = U"Faster shader translation, fewer stalls when a level loads, and saves kept "
                                 U"whole while updating: " + std::u32string(40, U'W') + U" end";
    std::vector<UpdLine> lines;
    upd_wrap(words, width, &lines);
    ASSERT_GT(lines.size(), 4u);
    std::u32string joined;
    for (size_t i = 0; i < lines.size(); i++) {
        const UpdLine& l = lines[i];
        joined += words.substr(l.begin, l.end - l.begin);
        std::u32string shown = words.substr(l.begin, l.end - l.begin);
        while (!shown.empty() && shown.back() == U' ') shown.pop_back();
        EXPECT_LE(upd_text_width(shown.data(), shown.size()), width) << i;
        const bool in_long_word = words[l.end - 1] == U'W' && l.end < words.size() && words[l.end] == U'W';
        // A line ends after a space, and not before a word that would have fitted.
        if (i + 1 < lines.size() && !in_long_word) {
            EXPECT_EQ(words[l.end - 1], U' ') << i;
            size_t next = l.end;
            while (next < words.size() && words[next] != U' ') next++;
            const std::u32string longer = words.substr(l.begin, next - l.begin);
            EXPECT_GT(upd_text_width(longer.data(), longer.size()), width) << i;
        }
    }
    EXPECT_EQ(joined, words);

    const struct {
        std::u32string in;
        std::vector<std::u32string> out;
    } breaks[] = {
        {U"a\r\n\r\nb", {U"a", U"", U"b"}},
        {U"a\rb\nc", {U"a", U"b", U"c"}},
        {U"a\n", {U"a", U""}},
        {U"", {U""}},
    };
    for (const auto& b : breaks) {
        upd_wrap(b.in, width, &lines);
        std::vector<std::u32string> got;
        for (const UpdLine& l : lines) got.push_back(b.in.substr(l.begin, l.end - l.begin));
        EXPECT_EQ(got, b.out);
    }
}

TEST_F(UpdWin, TheNotesScrollByTheWheelTheKeysAndTheBar) {
    const fs::path notes = dir / "notes.txt";
    std::string text;
    for (int i = 1; i <= 40; i++) text += (i > 1 ? "\r\n" : "") + std::string("line ") + std::to_string(i);
    spit(notes, text);
    open(notes.c_str());
    const UpdWinView v0 = view();
    ASSERT_EQ(v0.lines, 40);
    ASSERT_GT(v0.visible, 5);
    const int page = v0.visible, last = 40 - page;
    const std::vector<uint32_t> at_top = picture();

    // The thumb, found in the picture.
    auto thumb = [&](int* y0, int* y1) {
        const std::vector<uint32_t> px = picture();
        const UpdWinRect s = scroll_bar();
        *y0 = -1;
        for (int y = s.y; y < s.y + s.h; y++)
            if ((px[(size_t)y * UPD_WIN_W + (size_t)(s.x + s.w / 2)] & 0xffffff) == 0xcdcdcd) {
                if (*y0 < 0) *y0 = y;
                *y1 = y;
            }
    };
    const UpdWinRect s = scroll_bar();
    const int cx = s.x + s.w / 2;
    auto wheel = [](int y) {
        SDL_Event e{};
        e.type = SDL_MOUSEWHEEL;
        e.wheel.y = y;
        return e;
    };
    auto button = [](Uint32 type, int x, int y) {
        SDL_Event e{};
        e.type = type;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.x = x;
        e.button.y = y;
        return e;
    };
    auto key = [](SDL_Keycode k) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = k;
        return e;
    };
    auto send = [](const SDL_Event& e) {
        SDL_Event c = e;
        SDL_PushEvent(&c);
        upd_win_pump();
    };

    send(wheel(-1));
    EXPECT_EQ(view().top, 3);
    // The lines drawn moved up by three.
    EXPECT_EQ(crop(picture(), line_band(0)), crop(at_top, line_band(3)));
    send(wheel(5));
    EXPECT_EQ(view().top, 0);
    send(button(SDL_MOUSEBUTTONDOWN, cx, s.y + s.h - 5));  // the down arrow
    EXPECT_EQ(view().top, 1);
    int y0 = 0, y1 = 0;
    thumb(&y0, &y1);
    ASSERT_GT(y0, s.y + 17);
    send(button(SDL_MOUSEBUTTONDOWN, cx, y1 + 3));  // the track below the thumb: a page
    EXPECT_EQ(view().top, 1 + page);
    // The thumb dragged to the bottom, then half-way.
    thumb(&y0, &y1);
    send(button(SDL_MOUSEBUTTONDOWN, cx, y0 + 1));
    SDL_Event move{};
    move.type = SDL_MOUSEMOTION;
    move.motion.x = cx;
    move.motion.y = s.y + s.h + 50;
    send(move);
    EXPECT_EQ(view().top, last);
    send(button(SDL_MOUSEBUTTONUP, cx, move.motion.y));
    send(button(SDL_MOUSEBUTTONDOWN, cx, s.y + 5));  // the up arrow
    EXPECT_EQ(view().top, last - 1);
    send(key(SDLK_HOME));
    EXPECT_EQ(view().top, 0);
    send(key(SDLK_END));
    EXPECT_EQ(view().top, last);
    send(key(SDLK_PAGEUP));
    EXPECT_EQ(view().top, last - page);
    send(wheel(-100));
    EXPECT_EQ(view().top, last);
}

TEST_F(UpdWin, ACloseWhileTheWorkerRunsIsHeldSaysSoAndTheWorkersLastReportEndsIt) {
    open(nullptr);
    SDL_sem* reported = SDL_CreateSemaphore(0);
    SDL_sem* release = SDL_CreateSemaphore(0);
    std::atomic<bool> worker_saw_close{false};
    std::thread worker([&] {
        upd_win_post_progress(25, "Preparing update...");
        SDL_SemPost(reported);
        SDL_SemWait(release);
        worker_saw_close = upd_win_closing();
        upd_win_post_progress(60, "Translating shaders...");
        upd_win_post_progress(61, nullptr);
        upd_win_post_done();
    });
    SDL_SemWait(reported);
    EXPECT_FALSE(upd_win_closing());
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    EXPECT_FALSE(upd_win_pump());
    UpdWinView v = view();
    EXPECT_TRUE(v.closing);
    EXPECT_FALSE(v.done);
    EXPECT_EQ(v.status, k_upd_closing);
    EXPECT_EQ(v.percent, "25%");
    SDL_SemPost(release);
    upd_win_run();
    worker.join();
    SDL_DestroySemaphore(reported);
    SDL_DestroySemaphore(release);
    EXPECT_TRUE(worker_saw_close);
    v = view();
    EXPECT_TRUE(v.done);
    EXPECT_EQ(v.status, k_upd_closing);
    EXPECT_EQ(v.percent, "61%");
    EXPECT_EQ(v.bar, 610);
}

// kez-updater (its seamed build) run as a child on the display.
class UpdWinRun : public ::testing::Test {
protected:
    fs::path base;
    void SetUp() override {
        if (!display()) GTEST_SKIP() << k_no_display;
        base = fs::temp_directory_path() / ("kez-updwin-run-" + std::to_string(getpid()));
        fs::remove_all(base);
        fs::create_directories(base);
    }
    void TearDown() override {
        if (!base.empty()) fs::remove_all(base);
    }

    struct Case {
        fs::path dir, dest, zip;
    };
    Case make_case(const std::string& name, const std::vector<Entry>& entries,
                   const std::map<std::string, std::string>& dest_files = {}) {
        Case c{base / name, base / name / "dest", base / name / "dest" / "temp" / "update.zip"};
        fs::create_directories(c.dest / "temp");
        for (const auto& [n, s] : dest_files) spit(c.dest / n, s, n == "kez-vantor" ? 0755 : 0644);
        write_zip(c.zip, entries);
        return c;
    }
    std::vector<std::string> args_of(const Case& c) { return {"--dest", c.dest.string(), "--zip", c.zip.string()}; }
    std::string display_env() { return std::string("DISPLAY=") + display(); }
};

std::string box(const std::string& text) {
    return "seam: box error KEZ Vantor Updater\n" + text + "\nseam: box end\n";
}

TEST_F(UpdWinRun, TheErrorBoxHasTheCaptionAndTheTextAndStandardErrorHasItWhenNoBoxCanBeShown) {
    const Case c = make_case("no-installer", {{"readme", "no installer"}});
    const std::string missing = "Missing --dest or --zip argument, or update.zip not found.";
    const std::string none = "Installer not found inside update archive.\n\nYour saves (profile/), settings "
                             "(kez.ini), and game files were NOT modified.";
    const struct {
        const char* name;
        std::vector<std::string> args, env;
        std::string text;
        bool shown;
    } cases[] = {
        {"the arguments", {"--dest", c.dest.string()}, {}, missing, true},
        {"the worker's failure", args_of(c), {}, none, true},
        {"no box", args_of(c), {"UPD_SEAM_BOX=fail"}, none, false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        std::vector<std::string> env = t.env;
        env.push_back(display_env());
        const Outcome r = run(seamed_path(), t.args, env);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_EQ(r.err.find(box(t.text)) != std::string::npos, t.shown) << r.err;
        EXPECT_EQ(r.err.find("KEZ Vantor Updater: " + t.text + "\n") != std::string::npos, !t.shown) << r.err;
    }
}

// A fake interpreter: two progress lines, then the exit code given.
std::string quick_installer(int code) {
    return "#!/bin/sh\n"
           "printf '{\"type\":\"step\",\"step\":\"lift\",\"state\":\"done\"}\\n'\n"
           "printf '{\"type\":\"progress\",\"done\":1,\"total\":2}\\n'\n"
           "exit " +
           std::to_string(code) + "\n";
}

// The log's progress lines, "[P%] text", as standard error has them: "P% text".
std::vector<std::string> logged_progress(const fs::path& dest) {
    std::vector<std::string> out;
    std::stringstream log(slurp(dest / "logs" / "updater.log"));
    for (std::string l; std::getline(log, l);)
        if (l.rfind("[", 0) == 0 && l.find("] ") != std::string::npos) out.push_back(l.substr(1).erase(l.find("] ") - 1, 1));
    return out;
}

TEST_F(UpdWinRun, WithoutADisplayTheSameRunReportsOnStandardErrorAndEndsWithTheWorkersCode) {
    // Each run against the window's run of its code: what the window showed, standard error
    // says without one, and the log has it in both.
    const struct {
        const char* mode;
        std::string display;  // "DISPLAY=..." or nothing
        int code;
    } runs[] = {
        {"window", display_env(), 0},
        {"none", "", 0},
        {"window", display_env(), 3},
        {"none", "", 3},
        {"unreachable", "DISPLAY=:9999", 3},  // not another driver in its place
    };
    std::vector<Case> made;
    for (const auto& t : runs)
        made.push_back(make_case(std::string(t.mode) + "-" + std::to_string(t.code),
                                 {{"pkg/python/bin/python3", quick_installer(t.code), 0755}},
                                 {{"kez-vantor", "#!/bin/sh\n"}}));  // a game that starts again
    const std::string failed = "Update build failed (code 3). See logs/updater.log for details.";
    std::map<int, std::vector<std::string>> window_log;
    for (size_t i = 0; i < made.size(); i++) {
        const auto& t = runs[i];
        SCOPED_TRACE(std::string(t.mode) + " " + std::to_string(t.code));
        std::vector<std::string> env;
        if (!t.display.empty()) env.push_back(t.display);
        const Outcome r = run(seamed_path(), args_of(made[i]), env);
        EXPECT_EQ(r.code, t.code) << r.err;
        const std::vector<std::string> logged = logged_progress(made[i].dest);
        EXPECT_GE(logged.size(), 5u);
        const bool window = std::string(t.mode) == "window";
        if (window) window_log[t.code] = logged;
        else EXPECT_EQ(logged, window_log[t.code]);
        EXPECT_EQ(progress_of(r.err), window ? std::vector<std::string>{} : logged) << r.err;
        EXPECT_EQ(r.err.find(box(failed)) != std::string::npos, window && t.code != 0) << r.err;
        EXPECT_EQ(r.err.find("KEZ Vantor Updater: " + failed + "\n") != std::string::npos, !window && t.code != 0)
            << r.err;
        EXPECT_EQ(r.err.find("KEZ Vantor Updater: no window (video: ") != std::string::npos,
                  std::string(t.mode) == "unreachable")
            << r.err;
    }
}

// Sends the window manager's close (WM_DELETE_WINDOW) to the top-level windows of process pid;
// returns how many it was sent to.
int send_wm_close(pid_t pid) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 0;
    // Other tests' windows come and go meanwhile: one gone before its property is read is skipped
    // (Xlib's own handler would end the process).
    const XErrorHandler before = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Atom wm_pid = XInternAtom(d, "_NET_WM_PID", False), protocols = XInternAtom(d, "WM_PROTOCOLS", False),
               del = XInternAtom(d, "WM_DELETE_WINDOW", False);
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    int sent = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) {
        for (unsigned i = 0; i < n; i++) {
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d, kids[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                                   &data) == Success &&
                data && format == 32 && count == 1 && (pid_t) * (unsigned long*)data == pid) {
                XEvent ev{};
                ev.xclient.type = ClientMessage;
                ev.xclient.window = kids[i];
                ev.xclient.message_type = protocols;
                ev.xclient.format = 32;
                ev.xclient.data.l[0] = (long)del;
                ev.xclient.data.l[1] = CurrentTime;
                if (XSendEvent(d, kids[i], False, NoEventMask, &ev)) sent++;
            }
            if (data) XFree(data);
        }
        if (kids) XFree(kids);
    }
    XSync(d, False);
    XCloseDisplay(d);
    XSetErrorHandler(before);
    return sent;
}

// The slow installer: leaves a child running (holding its output), says "installer child" through
// the FIFO, reports a step and waits for a line on its standard input (the updater's).
const char* const k_slow_installer =
    "#!/bin/sh\n"
    "sleep 600 &\n"
    "echo \"$$ $!\" > \"$KEZ_TEST_FIFO\"\n"
    "printf '{\"type\":\"step\",\"step\":\"shaders\",\"state\":\"started\"}\\n'\n"
    "read -r go\n"
    "echo \"installer ends on $go\"\n";

TEST_F(UpdWinRun, ACloseDuringTheInstallerIsHeldUntilItEndsAndLeavesNothingRunning) {
    // The installer's child, orphaned when the installer ends, comes to this process, which sees
    // how it ended.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    signal(SIGPIPE, SIG_IGN);
    const char* const ways[] = {"window manager", "SIGTERM", "SIGINT"};
    std::vector<Case> made;
    for (const char* way : ways)
        made.push_back(make_case(way, {{"pkg/python/bin/python3", k_slow_installer, 0755}},
                                 {{"kez-vantor", "#!/bin/sh\ntouch relaunched\n"}}));
    for (size_t i = 0; i < made.size(); i++) {
        const std::string way = ways[i];
        const Case& c = made[i];
        SCOPED_TRACE(way);
        Fifo fifo(c.dir / "fifo");
        Proc u = proc_start(seamed_path(), args_of(c), {display_env(), fifo.env()}, true);
        ASSERT_GT(u.pid, 0);
        pid_t installer = 0, child = 0;
        // A failure below leaves neither the updater nor the installer's child running.
        struct Leftovers {
            Proc& u;
            pid_t& child;
            ~Leftovers() {
                if (u.pid > 0) kill(u.pid, SIGKILL), proc_finish(u);
                if (child > 0) kill(child, SIGKILL), waitpid(child, nullptr, 0);
            }
        } leftovers{u, child};
        std::stringstream(fifo.line()) >> installer >> child;
        ASSERT_GT(child, 0);
        if (way != "window manager") {
            ASSERT_EQ(kill(u.pid, way == "SIGTERM" ? SIGTERM : SIGINT), 0);
        } else {
            ASSERT_GE(send_wm_close(u.pid), 1);
        }
        std::string got;
        ASSERT_TRUE(proc_read_until(u, &got, "the window was closed")) << got;
        // The updater cannot have ended: its installer still waits for this line.
        ASSERT_EQ(write(u.in, "go\n", 3), 3);
        const Outcome r = proc_finish(u, got);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_EQ(r.err.find("seam: box"), std::string::npos) << r.err;
        const std::string log = slurp(c.dest / "logs" / "updater.log");
        const size_t ended = log.find("installer ends on go\n"),
                     stopped = log.find("error: The update stopped after applying the update: its window was closed.");
        EXPECT_NE(ended, std::string::npos) << log;
        EXPECT_NE(stopped, std::string::npos) << log;
        EXPECT_LT(ended, stopped) << log;
        // Nothing more was done: no clean-up, no relaunch.
        EXPECT_TRUE(fs::exists(c.zip));
        EXPECT_FALSE(fs::exists(c.dest / "relaunched"));
        // The installer was waited for, and its child killed.
        EXPECT_EQ(kill(installer, 0), -1);
        const int pfd = (int)syscall(SYS_pidfd_open, child, 0);
        ASSERT_GE(pfd, 0);
        pollfd p{pfd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 60000), 1);
        close(pfd);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, WNOHANG), child);
        child = 0;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
}

}  // namespace
