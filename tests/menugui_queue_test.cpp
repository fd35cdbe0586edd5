// The menu's open state, input queue and window hook.
#include <SDL2/SDL.h>

#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "ui/menu.h"

namespace {

std::vector<MenuEv> take() {
    std::vector<MenuEv> v(256);
    v.resize((size_t)menu_take_events(v.data()));
    return v;
}

// Each test starts with the menu closed, nothing queued and no reset due.
struct Queue : ::testing::Test {
    void SetUp() override {
        menu_set_open(0);
        take();
        menu_take_reset();
    }
    void TearDown() override { SetUp(); }
};

// Holds the first change of the open state that reaches the open lock (made on a thread of its
// own) just before the lock, until the test lets it go: what another thread does meanwhile falls
// between that change's look at the state and its lock.
struct OpenGap {
    std::mutex m;
    std::condition_variable cv;
    bool armed = true, held = false, ended = false, go = false;
    std::thread t;
    static OpenGap* now;

    OpenGap() {
        now = this;
        menu_open_seam([] { now->hold(); });
    }
    ~OpenGap() {
        finish();
        menu_open_seam(nullptr);
        now = nullptr;
    }
    void hold() {
        std::unique_lock<std::mutex> l(m);
        if (!armed) return;
        armed = false;
        held = true;
        cv.notify_all();
        cv.wait(l, [this] { return go; });
    }
    // Runs f on the thread; true once f waits before the lock (false: f ended without reaching it).
    bool start(std::function<void()> f) {
        t = std::thread([this, f] {
            f();
            std::lock_guard<std::mutex> l(m);
            ended = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> l(m);
        // the bound only ends a hang
        cv.wait_for(l, std::chrono::seconds(120), [this] { return held || ended; });
        return held;
    }
    // Lets the held change take the lock and waits for f to end.
    void finish() {
        {
            std::lock_guard<std::mutex> l(m);
            go = true;
        }
        cv.notify_all();
        if (t.joinable()) t.join();
    }
};
OpenGap* OpenGap::now = nullptr;

SDL_Event key(uint32_t type, SDL_Keycode sym, int repeat = 0) {
    SDL_Event e{};
    e.type = type;
    e.key.keysym.sym = sym;
    e.key.repeat = (uint8_t)repeat;
    return e;
}

TEST_F(Queue, HoldsAtMost256AndCoalescesMoves) {
    menu_set_open(1);
    for (int i = 0; i < 257; i++) menu_event_key(MK_TAB, i & 1);
    auto v = take();
    ASSERT_EQ(v.size(), 256u);
    EXPECT_EQ(v[255].b, 1);  // the 256th (index 255, odd) kept; the 257th dropped

    menu_event_key(MK_UP, 1);
    for (int i = 0; i < 300; i++) menu_event_mouse_pos((float)i, (float)(2 * i));
    menu_event_mouse_button(0, 1);
    menu_event_mouse_pos(1, 2);
    v = take();
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[1].type, MENU_EV_MOUSE_POS);
    EXPECT_EQ(v[1].x, 299.0f);
    EXPECT_EQ(v[1].y, 598.0f);
    EXPECT_EQ(v[2].type, MENU_EV_MOUSE_BUTTON);
    EXPECT_EQ(v[3].x, 1.0f);

    // a full queue drops a move that cannot replace one
    for (int i = 0; i < 256; i++) menu_event_char('a');
    menu_event_mouse_pos(5, 5);
    v = take();
    ASSERT_EQ(v.size(), 256u);
    EXPECT_EQ(v[255].type, MENU_EV_CHAR);
}

TEST_F(Queue, NothingQueuedWhileClosed) {
    menu_event_key(MK_ENTER, 1);
    menu_event_char('x');
    menu_event_mouse_pos(1, 1);
    menu_event_mouse_button(0, 1);
    menu_event_wheel(0, 1);
    menu_event_focus(1);
    SDL_Event e = key(SDL_KEYDOWN, SDLK_RETURN);
    EXPECT_EQ(menu_window_event(&e), 0);
    EXPECT_TRUE(take().empty());
}

TEST_F(Queue, EventsOfAClosedMenuAreNotKept) {
    menu_set_open(1);
    menu_event_key(MK_ENTER, 1);
    menu_toggle();
    menu_toggle();
    EXPECT_TRUE(take().empty());
    menu_event_key(MK_ENTER, 0);
    menu_set_open(0);
    menu_set_open(1);
    EXPECT_TRUE(take().empty());
}

TEST_F(Queue, F1AndEscToggle) {
    // F1 down with its auto-repeats and up: one toggle, consumed once
    SDL_Event f1 = key(SDL_KEYDOWN, SDLK_F1);
    SDL_Event f1r = key(SDL_KEYDOWN, SDLK_F1, 1);
    SDL_Event f1u = key(SDL_KEYUP, SDLK_F1);
    EXPECT_EQ(menu_window_event(&f1), 1);
    for (int i = 0; i < 5; i++) EXPECT_EQ(menu_window_event(&f1r), 0);
    EXPECT_EQ(menu_window_event(&f1u), 0);
    EXPECT_EQ(menu_is_open(), 1);
    EXPECT_EQ(menu_take_reset(), 1);
    EXPECT_EQ(menu_take_reset(), 0);
    EXPECT_TRUE(take().empty());

    // Esc in the open menu reaches the GUI as Escape and does not close it
    SDL_Event esc = key(SDL_KEYDOWN, SDLK_ESCAPE);
    SDL_Event escu = key(SDL_KEYUP, SDLK_ESCAPE);
    EXPECT_EQ(menu_window_event(&esc), 0);
    EXPECT_EQ(menu_window_event(&escu), 0);
    EXPECT_EQ(menu_is_open(), 1);
    auto v = take();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].type, MENU_EV_KEY);
    EXPECT_EQ(v[0].a, MK_ESCAPE);
    EXPECT_EQ(v[0].b, 1);
    EXPECT_EQ(v[1].b, 0);

    // F1 closes; Esc then opens the closed menu and is consumed; a repeated Esc does nothing
    EXPECT_EQ(menu_window_event(&f1), 1);
    EXPECT_EQ(menu_is_open(), 0);
    SDL_Event escr = key(SDL_KEYDOWN, SDLK_ESCAPE, 1);
    EXPECT_EQ(menu_window_event(&escr), 0);
    EXPECT_EQ(menu_is_open(), 0);
    EXPECT_EQ(menu_window_event(&esc), 1);
    EXPECT_EQ(menu_is_open(), 1);
    EXPECT_TRUE(take().empty());
}

TEST_F(Queue, HookMapsKeysMouseWheelFocusAndText) {
    menu_set_open(1);
    struct {
        SDL_Keycode sym;
        int key;
    } const keys[] = {{SDLK_BACKSPACE, MK_BACKSPACE}, {SDLK_DELETE, MK_DELETE}, {SDLK_TAB, MK_TAB},
                      {SDLK_RETURN, MK_ENTER},         {SDLK_RSHIFT, MK_LEFT_SHIFT}, {SDLK_LCTRL, MK_LEFT_CTRL},
                      {SDLK_SPACE, MK_SPACE},          {SDLK_PAGEUP, MK_PAGE_UP},    {SDLK_PAGEDOWN, MK_PAGE_DOWN},
                      {SDLK_END, MK_END},              {SDLK_HOME, MK_HOME},         {SDLK_LEFT, MK_LEFT},
                      {SDLK_UP, MK_UP},                {SDLK_RIGHT, MK_RIGHT},       {SDLK_DOWN, MK_DOWN},
                      {SDLK_e, MK_E},                  {SDLK_q, MK_Q},               {SDLK_a, MK_NONE},
                      {SDLK_F2, MK_NONE}};
    for (const auto& k : keys) {
        SDL_Event e = key(SDL_KEYUP, k.sym);
        EXPECT_EQ(menu_window_event(&e), 0);
        auto v = take();
        if (k.key == MK_NONE) {
            EXPECT_TRUE(v.empty()) << k.sym;
        } else {
            ASSERT_EQ(v.size(), 1u) << k.sym;
            EXPECT_EQ(v[0].a, k.key) << k.sym;
            EXPECT_EQ(v[0].b, 0);
        }
    }

    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = SDL_BUTTON_RIGHT;
    e.button.x = 10;
    e.button.y = 20;
    menu_window_event(&e);
    e.button.button = SDL_BUTTON_X1;  // not a GUI button
    menu_window_event(&e);
    e = {};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = -2;
    e.wheel.x = 3;  // the horizontal wheel is not taken
    menu_window_event(&e);
    e.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
    menu_window_event(&e);
    e = {};
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
    menu_window_event(&e);
    auto v = take();
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[0].type, MENU_EV_MOUSE_POS);
    EXPECT_EQ(v[0].x, 10.0f);
    EXPECT_EQ(v[0].y, 20.0f);
    EXPECT_EQ(v[1].type, MENU_EV_MOUSE_BUTTON);
    EXPECT_EQ(v[1].a, 1);
    EXPECT_EQ(v[1].b, 1);
    EXPECT_EQ(v[2].type, MENU_EV_WHEEL);
    EXPECT_EQ(v[2].x, 0.0f);
    EXPECT_EQ(v[2].y, -2.0f);
    EXPECT_EQ(v[3].y, 2.0f);
    EXPECT_EQ(v[4].type, MENU_EV_FOCUS);
    EXPECT_EQ(v[4].a, 0);

    // typed UTF-8 to UTF-16 units; a malformed byte is skipped
    e = {};
    e.type = SDL_TEXTINPUT;
    snprintf(e.text.text, sizeof e.text.text, "%s", "a\xC3\xA9\xF0\x9F\x98\x80\xFF" "b");
    menu_window_event(&e);
    v = take();
    std::vector<int> units;
    for (const MenuEv& c : v) {
        EXPECT_EQ(c.type, MENU_EV_CHAR);
        units.push_back(c.a);
    }
    EXPECT_EQ(units, (std::vector<int>{'a', 0xE9, 0xD83D, 0xDE00, 'b'}));
}

// Toggles from the input thread and the window thread, events from the window thread, the
// queue taken by the present thread: every toggle counts and nothing is torn.
TEST_F(Queue, ThreadsShareOpenStateAndQueue) {
    std::atomic<int> done{0};
    constexpr int kToggles = 200;
    auto toggler = [&] {
        for (int i = 0; i < kToggles; i++) menu_toggle();
        done++;
    };
    std::thread a(toggler), b(toggler);
    std::thread w([&] {
        while (done.load() < 2) {
            menu_event_key(MK_UP, 1);
            menu_event_mouse_pos(1, 2);
            menu_event_char('z');
        }
    });
    int resets = 0;
    uint64_t seen = 0;
    MenuEv ev[256];
    while (done.load() < 2) {
        resets += menu_take_reset();
        const int n = menu_take_events(ev);
        for (int i = 0; i < n; i++) {
            const MenuEv& e = ev[i];
            const bool whole = (e.type == MENU_EV_KEY && e.a == MK_UP && e.b == 1) ||
                               (e.type == MENU_EV_MOUSE_POS && e.x == 1 && e.y == 2) ||
                               (e.type == MENU_EV_CHAR && e.a == 'z');
            ASSERT_TRUE(whole) << e.type;
        }
        seen += (uint64_t)n;
    }
    a.join();
    b.join();
    w.join();
    resets += menu_take_reset();
    EXPECT_GE(resets, 1);
    (void)seen;
    EXPECT_EQ(menu_is_open(), 0);  // an even number of toggles
}

// Esc only opens: when Minus+Plus opens the menu after Esc saw it closed but before Esc takes the
// lock, Esc leaves it open.
TEST_F(Queue, EscAfterThePadOpenedTheMenuLeavesItOpen) {
    OpenGap gap;
    SDL_Event esc = key(SDL_KEYDOWN, SDLK_ESCAPE);
    int consumed = -1;
    ASSERT_TRUE(gap.start([&] { consumed = menu_window_event(&esc); }));
    menu_toggle();  // the input thread's Minus+Plus
    ASSERT_EQ(menu_is_open(), 1);
    gap.finish();
    EXPECT_EQ(consumed, 1);
    EXPECT_EQ(menu_is_open(), 1);
    EXPECT_TRUE(take().empty());  // consumed: not queued as Escape either
}

TEST_F(Queue, FailedSetupClosesForGoodAndToggleIsInert) {
    // last: the failure is final for the process
    menu_set_open(1);
    menu_take_reset();
    // A toggle on its way to the open lock (the player closing the menu) as the present thread's
    // set-up fails: it must not open again what the failure closed.
    {
        OpenGap gap;
        ASSERT_TRUE(gap.start([] { menu_toggle(); }));
        menu_set_failed();
        EXPECT_EQ(menu_is_open(), 0);
        gap.finish();
    }
    EXPECT_EQ(menu_is_open(), 0);
    EXPECT_EQ(menu_take_reset(), 1);
    menu_toggle();
    SDL_Event f1 = key(SDL_KEYDOWN, SDLK_F1);
    SDL_Event esc = key(SDL_KEYDOWN, SDLK_ESCAPE);
    menu_window_event(&f1);
    menu_window_event(&esc);
    menu_set_open(1);
    EXPECT_EQ(menu_is_open(), 0);
    EXPECT_EQ(menu_take_reset(), 0);
}

}  // namespace
