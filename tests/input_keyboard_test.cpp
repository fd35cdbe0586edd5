// Player 1 from the keyboard alone (KEZ_INPUT=none: no SDL, no input thread): the window's key
// and mouse-button events become key state, focus loss releases every key, and the Minus+Plus
// combination toggles the menu once per press while the game sees nothing until every button
// is released. The start happens once per process, so the case about it runs in a child.
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/cfg.h"
#include "services/input.h"
#include "ui/menu.h"
#include "platform/platform.h"

namespace {

void key(int scancode, bool down) {
    input_window_msg(nullptr, down ? INPUT_MSG_KEY_DOWN : INPUT_MSG_KEY_UP, (uint64_t)scancode, 0, nullptr);
}

struct Poll {
    uint64_t b;
    int32_t s[4];
};
Poll poll(int player = 0) {
    Poll p{};
    input_poll_player(player, &p.b, &p.s[0], &p.s[1], &p.s[2], &p.s[3]);
    return p;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string l = text.substr(at, end - at);
        if (l.find(part) != std::string::npos) out.push_back(l);
        at = end + 1;
    }
    return out;
}

class Keyboard : public testing::Test {
protected:
    void SetUp() override { cfg_set("INPUT", "none"); }
    void TearDown() override {
        input_window_msg(nullptr, INPUT_MSG_FOCUS_LOST, 0, 0, nullptr);
        if (menu_is_open()) menu_toggle();
        poll();  // the closing is seen with nothing held
    }
};

bool thread_named(const char* name) {
    DIR* d = opendir("/proc/self/task");
    bool found = false;
    while (dirent* e = d ? readdir(d) : nullptr) {
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        if (std::getline(f, comm) && comm == name) found = true;
    }
    if (d) closedir(d);
    return found;
}

#define CHILD_CHECK(c)                                  \
    do {                                                \
        if (!(c)) {                                     \
            fprintf(stderr, "child check failed: %s\n", #c); \
            _exit(1);                                   \
        }                                               \
    } while (0)

// The child's body: the first input call of its process, with KEZ_INPUT=none.
void off_child() {
    cfg_set("INPUT", "none");
    key(SDL_SCANCODE_W, true);
    key(SDL_SCANCODE_D, true);
    const Poll p = poll();
    CHILD_CHECK(p.s[0] == 23170 && p.s[1] == 23170);
    InputPadList list;
    input_list_pads(&list);
    CHILD_CHECK(list.count == 0);
    CHILD_CHECK(SDL_WasInit(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER | SDL_INIT_SENSOR) == 0);
    CHILD_CHECK(!thread_named("input"));
    CHILD_CHECK(input_ticks() == 0);
    CHILD_CHECK(input_rumble(1, 1, 100) == 0);
    CHILD_CHECK(input_player_connected(0) == 1 && input_player_connected(1) == 0);
    CHILD_CHECK(input_connected_count() == 1);
    uint64_t b;
    int32_t lx, ly;
    CHILD_CHECK(input_pad_read(&b, &lx, &ly) == 0 && lx == 23170 && ly == 23170);
    CHILD_CHECK(input_pad_layout() == -1 && input_pad_label(PAD_SOUTH) == PAD_LABEL_NONE);
    fprintf(stderr, "child done\n");
    _exit(0);
}

TEST(KeyboardOff, StartsNoSdlAndNoThreadButReadsTheKeyboard) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(off_child(), testing::ExitedWithCode(0), "input: off \\(KEZ_INPUT=none\\)\n"
                ".*input: multiplayer input auto \\(KEZ_MULTIPLAYER_INPUT\\)\n.*child done");
}

TEST_F(Keyboard, HeldKeysToPlayerOne) {
    struct Case {
        std::vector<int> keys;
        uint64_t b;
        int32_t s[4];
        int shake;
    };
    const Case cases[] = {
        {{SDL_SCANCODE_W, SDL_SCANCODE_D}, 0, {23170, 23170, 0, 0}, 0},
        {{SDL_SCANCODE_W, SDL_SCANCODE_S}, 0, {0, 0, 0, 0}, 0},
        {{SDL_SCANCODE_A}, 0, {-32767, 0, 0, 0}, 0},
        {{SDL_SCANCODE_UP, SDL_SCANCODE_LEFT}, 0, {0, 0, -23170, 23170}, 0},
        {{SDL_SCANCODE_K}, 1ull << B_A, {0, 0, 0, 0}, 0},
        {{SDL_SCANCODE_J, SDL_SCANCODE_I, SDL_SCANCODE_1}, 1ull << B_B | 1ull << B_X | 1ull << B_LEFT, {}, 0},
        {{SDL_SCANCODE_KP_ENTER}, 1ull << B_PLUS, {}, 0},
        {{SDL_SCANCODE_SPACE}, 0, {}, 1},
        {{SDL_SCANCODE_F12, SDL_SCANCODE_UNKNOWN}, 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "first key " << c.keys[0]);
        for (int k : c.keys) key(k, true);
        const Poll p = poll();
        EXPECT_EQ(p.b, c.b);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(p.s[i], c.s[i]) << i;
        EXPECT_EQ(input_shake_held(), c.shake);
        for (int k : c.keys) key(k, false);
        EXPECT_EQ(poll().b, 0u);
    }
}

TEST_F(Keyboard, FocusLossAndMouseButtons) {
    key(SDL_SCANCODE_K, true);
    input_window_msg(nullptr, INPUT_MSG_BUTTON_DOWN, SDL_BUTTON_RIGHT, 0, nullptr);
    EXPECT_EQ(poll().b, 1ull << B_A);
    // The release happens while another window has the focus: this one never hears of it.
    input_window_msg(nullptr, INPUT_MSG_FOCUS_LOST, 0, 0, nullptr);
    EXPECT_EQ(poll().b, 0u);
    int id = -1;
    input_capture(1, &id);
    input_window_msg(nullptr, INPUT_MSG_BUTTON_DOWN, SDL_BUTTON_X2, 0, nullptr);
    input_window_msg(nullptr, INPUT_MSG_BUTTON_DOWN, SDL_BUTTON_MIDDLE, 0, nullptr);
    // Two keys new at the same read: the lower id is reported and the other counts as seen.
    EXPECT_EQ(input_capture(0, &id), INPUT_CAPTURE_KEY);
    EXPECT_EQ(id, KEY_MOUSE_M);
    EXPECT_EQ(input_capture(0, &id), INPUT_CAPTURE_NONE);
    input_window_msg(nullptr, INPUT_MSG_BUTTON_UP, SDL_BUTTON_X2, 0, nullptr);
    EXPECT_EQ(input_capture(0, &id), INPUT_CAPTURE_NONE);
    input_window_msg(nullptr, INPUT_MSG_BUTTON_DOWN, SDL_BUTTON_X2, 0, nullptr);
    EXPECT_EQ(input_capture(0, &id), INPUT_CAPTURE_KEY);
    EXPECT_EQ(id, KEY_MOUSE_X2);
    cfg_set("BIND_A", "key:mouse_x2");
    EXPECT_EQ(poll().b, 1ull << B_A);
    cfg_set("BIND_A", nullptr);
    EXPECT_EQ(poll().b, 0u);
}

// The menu's key capture looks once a presented frame: a key pressed and released between two
// looks (a quick tap at a low frame rate) is still the key pressed, and only once.
TEST_F(Keyboard, CaptureSeesATapBetweenTwoLooks) {
    int id = -1;
    input_capture(1, &id);
    key(SDL_SCANCODE_J, true);
    key(SDL_SCANCODE_J, false);
    EXPECT_EQ(input_capture(0, &id), INPUT_CAPTURE_KEY);
    EXPECT_EQ(id, KEY_J);
    EXPECT_EQ(input_capture(0, &id), INPUT_CAPTURE_NONE);
    // a tap before the capture began is not one for it
    key(SDL_SCANCODE_K, true);
    key(SDL_SCANCODE_K, false);
    input_capture(1, &id);
    EXPECT_EQ(input_capture(0, &id), INPUT_CAPTURE_NONE);
}

// The window's thread taps a key while the present thread looks again and again: the tap is seen,
// whichever look comes between its press and its release, and only once. The tap waits for a
// first look through a relaxed counter, which orders nothing for ThreadSanitizer, so that it meets
// the latch's press and its take unordered (left to itself the tap may end before the first look).
TEST_F(Keyboard, CaptureSeesATapMadeByTheWindowThreadWhileItLooks) {
    int id = -1;
    input_capture(1, &id);
    for (int round = 0; round < 32; round++) {
        std::atomic<int> looks{0};
        std::atomic<bool> tapped{false};
        std::thread window([&] {
            while (looks.load(std::memory_order_relaxed) < 1) std::this_thread::yield();
            key(SDL_SCANCODE_U, true);
            key(SDL_SCANCODE_U, false);
            tapped = true;
        });
        int seen = 0;
        for (bool last = false; !last;) {
            last = tapped;  // one more look after the tap has ended
            if (input_capture(0, &id) == INPUT_CAPTURE_KEY && id == KEY_U) seen++;
            looks.fetch_add(1, std::memory_order_relaxed);
        }
        window.join();
        EXPECT_EQ(seen, 1) << "round " << round;
    }
}

TEST_F(Keyboard, MinusPlusTogglesOnceAndTheGameWaitsForRelease) {
    ASSERT_FALSE(menu_is_open());
    testing::internal::CaptureStderr();
    key(SDL_SCANCODE_RETURN, true);
    EXPECT_EQ(poll().b, 1ull << B_PLUS);
    key(SDL_SCANCODE_BACKSPACE, true);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(poll().b, 0u) << i;  // held: toggles once
    EXPECT_TRUE(menu_is_open());
    key(SDL_SCANCODE_RETURN, false);
    EXPECT_EQ(poll().b, 0u);
    key(SDL_SCANCODE_BACKSPACE, false);
    key(SDL_SCANCODE_K, true);
    EXPECT_EQ(poll().b, 0u);  // the menu is open
    key(SDL_SCANCODE_K, false);
    EXPECT_EQ(poll().b, 0u);

    key(SDL_SCANCODE_K, true);
    key(SDL_SCANCODE_RETURN, true);
    key(SDL_SCANCODE_BACKSPACE, true);
    EXPECT_EQ(poll().b, 0u);
    EXPECT_FALSE(menu_is_open());
    key(SDL_SCANCODE_RETURN, false);
    key(SDL_SCANCODE_BACKSPACE, false);
    Poll p = poll();
    EXPECT_EQ(p.b, 0u);  // K still held since the menu closed
    key(SDL_SCANCODE_W, true);
    p = poll();
    EXPECT_EQ(p.b, 0u);
    EXPECT_EQ(p.s[1], 0);
    key(SDL_SCANCODE_K, false);
    key(SDL_SCANCODE_W, false);
    EXPECT_EQ(poll().b, 0u);
    key(SDL_SCANCODE_K, true);
    EXPECT_EQ(poll().b, 1ull << B_A);  // released once: the game sees keys again
    key(SDL_SCANCODE_K, false);
    const std::vector<std::string> menu = lines_with(testing::internal::GetCapturedStderr(), "menu: ");
    EXPECT_EQ(menu, (std::vector<std::string>{"[host] menu: open", "[host] menu: closed"}));
}

// Several game threads poll player 1 at once: each press of the combination still toggles the
// menu exactly once, because the edge memory is shared under its own lock.
TEST_F(Keyboard, ConcurrentPollersToggleOncePerPress) {
    constexpr int POLLERS = 4, PRESSES = 40;
    struct Shared {
        int stop;
        uint64_t polls[POLLERS];
    } sh{};
    struct Arg {
        Shared* sh;
        int i;
    } args[POLLERS];
    PlatThread* t[POLLERS];
    for (int i = 0; i < POLLERS; ++i) {
        args[i] = {&sh, i};
        t[i] = plat_thread_new(
            [](void* p) {
                Arg* a = (Arg*)p;
                while (!__atomic_load_n(&a->sh->stop, __ATOMIC_ACQUIRE)) {
                    poll();
                    __atomic_add_fetch(&a->sh->polls[a->i], 1, __ATOMIC_RELEASE);
                }
            },
            &args[i], "poller");
        ASSERT_NE(t[i], nullptr);
    }
    // Every poller has finished a poll that began after this call.
    auto all_polled = [&] {
        uint64_t want[POLLERS];
        for (int i = 0; i < POLLERS; ++i) want[i] = __atomic_load_n(&sh.polls[i], __ATOMIC_ACQUIRE) + 2;
        for (int i = 0; i < POLLERS; ++i)
            while (__atomic_load_n(&sh.polls[i], __ATOMIC_ACQUIRE) < want[i]) plat_yield();
    };
    testing::internal::CaptureStderr();
    for (int n = 0; n < PRESSES; ++n) {
        key(SDL_SCANCODE_RETURN, true);
        key(SDL_SCANCODE_BACKSPACE, true);
        all_polled();
        key(SDL_SCANCODE_RETURN, false);
        key(SDL_SCANCODE_BACKSPACE, false);
        all_polled();
        EXPECT_EQ(menu_is_open() != 0, n % 2 == 0) << n;
    }
    __atomic_store_n(&sh.stop, 1, __ATOMIC_RELEASE);
    for (PlatThread* x : t) plat_thread_join(x);
    EXPECT_EQ(lines_with(testing::internal::GetCapturedStderr(), "menu: ").size(), (size_t)PRESSES);
}

TEST_F(Keyboard, MultiplayerKeyboardSourceSkipsTheMenuCombination) {
    cfg_set("MULTIPLAYER_INPUT", "1");
    cfg_set("P1_INPUT", "keyboard");
    cfg_set("P3_INPUT", "keyboard");
    cfg_set("P3_BIND_A", "key:l");
    key(SDL_SCANCODE_RETURN, true);
    key(SDL_SCANCODE_BACKSPACE, true);
    key(SDL_SCANCODE_L, true);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(poll().b, 1ull << B_PLUS | 1ull << B_MINUS);
    EXPECT_FALSE(menu_is_open());
    EXPECT_EQ(poll(2).b, 1ull << B_PLUS | 1ull << B_MINUS | 1ull << B_A);  // player 3's own map
    EXPECT_EQ(input_player_connected(2), 1);
    EXPECT_EQ(input_player_connected(3), 0);
    for (const char* k : {"MULTIPLAYER_INPUT", "P1_INPUT", "P3_INPUT", "P3_BIND_A"}) cfg_set(k, nullptr);
}

}  // namespace
