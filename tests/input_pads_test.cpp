// Gamepads on SDL2's virtual joysticks (headless): slots, families and labels, the button table,
// sticks, rumble as the pad's own callback sees it, the missing sensors, the last-used device,
// capture, the multiplayer sources, and the wake-up on a pad's device file. The input thread
// refreshes the pads every 4 ms (a virtual pad has no device file to sleep on) and looks for new
// ones every 200 ms, so each step waits for what it expects, or for two whole ticks before it
// checks that something did not happen.
#include <gtest/gtest.h>

#include <SDL.h>
#include <fcntl.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/cfg.h"
#include "services/input.h"
#include "ui/menu.h"
#include "services/motion.h"
#include "platform/platform.h"

namespace input_pads_test {

namespace {

// What a virtual pad announces itself as, with the answers the module must give for it. The four
// labels are read by the index added to PAD_SOUTH, so their order has to follow the PAD constants.
struct Family {
    const char* name;
    uint16_t vendor, product;
    int sdl_type;
    int dev;
    int labels[4];  // south, east, west, north
    int layout;
};
const Family XBOX = {"Xbox One", 0x045e, 0x02ea, SDL_CONTROLLER_TYPE_XBOXONE, INPUT_DEV_XBOX,
                     {PAD_LABEL_A, PAD_LABEL_B, PAD_LABEL_X, PAD_LABEL_Y}, PAD_LAYOUT_XBOX};
const Family X360 = {"Xbox 360", 0x045e, 0x028e, SDL_CONTROLLER_TYPE_XBOX360, INPUT_DEV_XBOX,
                     {PAD_LABEL_A, PAD_LABEL_B, PAD_LABEL_X, PAD_LABEL_Y}, PAD_LAYOUT_XBOX};
// The PlayStation pads have their own symbols as labels but share the layout value of the Xbox
// pads, so labels and layout are checked apart.
const Family PS4 = {"PS4", 0x054c, 0x09cc, SDL_CONTROLLER_TYPE_PS4, INPUT_DEV_PLAYSTATION,
                    {PAD_LABEL_CROSS, PAD_LABEL_CIRCLE, PAD_LABEL_SQUARE, PAD_LABEL_TRIANGLE}, PAD_LAYOUT_XBOX};
const Family PS5 = {"PS5", 0x054c, 0x0ce6, SDL_CONTROLLER_TYPE_PS5, INPUT_DEV_PLAYSTATION,
                    {PAD_LABEL_CROSS, PAD_LABEL_CIRCLE, PAD_LABEL_SQUARE, PAD_LABEL_TRIANGLE}, PAD_LAYOUT_XBOX};
// South is B and east is A here, the reverse of the Xbox pads, and this is the one family with the
// other layout value.
const Family PRO = {"Switch Pro", 0x057e, 0x2009, SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO, INPUT_DEV_NINTENDO,
                    {PAD_LABEL_B, PAD_LABEL_A, PAD_LABEL_Y, PAD_LABEL_X}, PAD_LAYOUT_NINTENDO};

// One virtual joystick and what its rumble callback received. SDL keeps the address as user data,
// so the object is made on the heap and has to outlive the device.
struct VPad {
    SDL_Joystick* js = nullptr;
    SDL_JoystickID id = -1;
    std::string name;
    int calls = 0;  // rumble callbacks, on whichever thread SDL makes them
    uint16_t low = 0, high = 0;
};

// The strengths are stored before the counter is raised with release order: a reader that loads
// the counter with acquire order and sees the new count also sees the strengths of that call.
int SDLCALL on_rumble(void* user, Uint16 low, Uint16 high) {
    VPad* v = (VPad*)user;
    __atomic_store_n(&v->low, low, __ATOMIC_RELAXED);
    __atomic_store_n(&v->high, high, __ATOMIC_RELAXED);
    __atomic_add_fetch(&v->calls, 1, __ATOMIC_RELEASE);
    return 0;
}

// Asks again about once a millisecond for up to 20000 rounds, at least 20 seconds, then a last
// time after the final sleep. The condition runs many times, so it must bear being repeated.
template <class F>
bool wait_for(F done) {
    for (int i = 0; i < 20000; ++i) {
        if (done()) return true;
        plat_sleep_ms(1);
    }
    return done();
}

// Two whole ticks of the input thread: whatever was set before has been read.
void settle() {
    // One tick would not be enough: the tick under way may have read the pads before the change,
    // while the one after it began later. A failure here ends only this helper, not the test that
    // called it. It needs a ticking thread, so it is no use while the thread sleeps on a device
    // file.
    const uint64_t t = input_ticks() + 2;
    ASSERT_TRUE(wait_for([&] { return input_ticks() >= t; }));
}

InputPadList pads() {
    InputPadList l;
    input_list_pads(&l);
    return l;
}

// The sticks come as left x, left y, right x, right y, each within -32767..32767 with up positive.
struct Poll {
    uint64_t b;
    int32_t s[4];
};
Poll poll(int player) {
    Poll p{};
    input_poll_player(player, &p.b, &p.s[0], &p.s[1], &p.s[2], &p.s[3]);
    return p;
}

// A key stays held after this call until its release or a focus loss, so a test that presses one
// has to let it go or leave that to TearDown.
void key(int scancode, bool down) {
    input_window_msg(nullptr, down ? INPUT_MSG_KEY_DOWN : INPUT_MSG_KEY_UP, (uint64_t)scancode, 0, nullptr);
}

// Lines come back without their newline, in the order of the text. A last line with no newline
// counts too, and empty text gives an empty list.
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

// The module and its slots last for the whole process, so each test must begin and end with four
// free slots. The fixture owns the pads it attaches, including those a test has detached itself.
class Pads : public testing::Test {
protected:
    std::vector<VPad*> attached;

    void SetUp() override {
        ASSERT_GE(pads().count, 0);  // starts the module, and SDL with it
        // A pad still in a slot would push the first one attached out of slot 1, and the tests
        // count on that slot.
        ASSERT_TRUE(wait_for([] { return pads().count == 0; }));
    }
    void TearDown() override {
        // Detaching comes first, then the wait until the module has let go of the pads, and only
        // then the delete: a rumble callback writes into the VPad, which must still exist while
        // the pad is open.
        for (VPad* v : attached) detach(v);
        EXPECT_TRUE(wait_for([] { return pads().count == 0; }));
        for (VPad* v : attached) delete v;
        // Drops the keys and mouse buttons a test left held, so that they do not reach the next
        // one.
        input_window_msg(nullptr, INPUT_MSG_FOCUS_LOST, 0, 0, nullptr);
        if (menu_is_open()) menu_toggle();
    }

    VPad* attach(const Family& f, const std::string& name) {
        VPad* v = new VPad;
        v->name = name;
        // Listed before SDL is asked, so TearDown frees the object even when the attach fails.
        attached.push_back(v);
        SDL_VirtualJoystickDesc d;
        memset(&d, 0, sizeof d);
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        d.naxes = SDL_CONTROLLER_AXIS_MAX;
        d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        d.vendor_id = f.vendor;
        d.product_id = f.product;
        // Without the masks SDL2 makes no game-controller mapping for a virtual joystick.
        // A mask without gaps keeps the joystick's button numbers those of the controller.
        d.button_mask = (1u << SDL_CONTROLLER_BUTTON_TOUCHPAD) - 1;
        // Six axes give the mask 0x3f: two for each stick and one for each trigger.
        d.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
        d.name = v->name.c_str();
        d.userdata = v;
        d.Rumble = on_rumble;
        const int index = SDL_JoystickAttachVirtualEx(&d);
        // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns nothing.
        EXPECT_GE(index, 0) << SDL_GetError();
        v->js = SDL_JoystickOpen(index);
        EXPECT_NE(v->js, nullptr) << SDL_GetError();
        // The device index shifts as pads come and go; the instance id stays with this pad, so
        // that is what is kept for finding it again.
        v->id = SDL_JoystickInstanceID(v->js);
        // Raw -32768 is 0 to the controller. An axis left at raw 0 would read as half pulled,
        // about 16383, which is above 8000 and so a held ZL.
        set_axis(v, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);  // a released trigger
        set_axis(v, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
        return v;
    }
    void detach(VPad* v) {
        // Makes a second call harmless: TearDown goes over the pads that a test has already
        // detached.
        if (!v->js) return;
        SDL_JoystickClose(v->js);
        v->js = nullptr;
        for (int i = 0; i < SDL_NumJoysticks(); ++i)
            if (SDL_JoystickGetDeviceInstanceID(i) == v->id) SDL_JoystickDetachVirtual(i);
    }
    // SDL takes a virtual value over at its next joystick update, which the input thread makes, so
    // a settle or a wait has to come between this and a check.
    static void set_button(VPad* v, int b, bool down) { SDL_JoystickSetVirtualButton(v->js, b, down); }
    static void set_axis(VPad* v, int a, int value) { SDL_JoystickSetVirtualAxis(v->js, a, (Sint16)value); }

    // Waits until the slots hold exactly these names ("" = free).
    static testing::AssertionResult slots_are(std::vector<std::string> want) {
        // Kept outside the condition so that a failure shows what the last look found. The list
        // wanted must have four names, and a free slot must have both an empty name and no
        // connection.
        InputPadList l;
        const bool same = wait_for([&] {
            l = pads();
            for (int p = 0; p < 4; ++p)
                if (want[p] != l.names[p] || (want[p].empty() ? 0 : 1) != l.connected[p]) return false;
            return true;
        });
        if (same) return testing::AssertionSuccess();
        auto r = testing::AssertionFailure() << "slots hold";
        for (int p = 0; p < 4; ++p) r << " '" << l.names[p] << "'";
        return r;
    }
};

TEST_F(Pads, SlotsFillLowestFirstAndAReplugTakesSlotOne) {
    testing::internal::CaptureStderr();
    VPad* x = attach(XBOX, "pad x");
    attach(PS4, "pad p");
    attach(PRO, "pad n");
    ASSERT_TRUE(slots_are({"pad x", "pad p", "pad n", ""}));
    EXPECT_EQ(pads().count, 3);
    EXPECT_EQ(input_last_device(), INPUT_DEV_XBOX);
    detach(x);
    // The other pads keep their slots when slot 1 falls free; they do not move up.
    ASSERT_TRUE(slots_are({"", "pad p", "pad n", ""}));
    settle();
    // The layout is that of slot 1 alone: it is -1 although two more pads are connected.
    EXPECT_EQ(input_pad_layout(), -1);
    attach(PRO, "pad s");
    ASSERT_TRUE(slots_are({"pad s", "pad p", "pad n", ""}));
    // The last-used device follows the pad that takes slot 1; it was the Xbox pad's family before.
    EXPECT_EQ(input_last_device(), INPUT_DEV_NINTENDO);
    InputPadInfo info;
    ASSERT_EQ(input_pad_info(&info), 1);
    EXPECT_STREQ(info.name, "pad s");
    EXPECT_EQ(info.type, SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO);
    attach(X360, "pad 4");
    attach(PS5, "pad 5");  // no slot left
    ASSERT_TRUE(slots_are({"pad s", "pad p", "pad n", "pad 4"}));
    settle();
    // The log must match line for line, so a fifth pad that got a line of its own would fail here
    // as well as in the count below.
    const std::vector<std::string> log = lines_with(testing::internal::GetCapturedStderr(), "input: gamepad ");
    EXPECT_EQ(log, (std::vector<std::string>{
                       "[host] input: gamepad 1 \"pad x\"", "[host] input: gamepad 2 \"pad p\"",
                       "[host] input: gamepad 3 \"pad n\"", "[host] input: gamepad 1 disconnected",
                       "[host] input: gamepad 1 \"pad s\"", "[host] input: gamepad 4 \"pad 4\""}));
    EXPECT_EQ(pads().count, 4);
}

TEST_F(Pads, FamiliesTypesLabelsAndLayouts) {
    // The families take turns in slot 1, and each must leave nothing behind before the next is
    // attached.
    for (const Family* f : {&XBOX, &X360, &PS4, &PS5, &PRO}) {
        SCOPED_TRACE(f->name);
        VPad* v = attach(*f, f->name);
        ASSERT_TRUE(slots_are({f->name, "", "", ""}));
        InputPadInfo info;
        ASSERT_EQ(input_pad_info(&info), 1);
        EXPECT_EQ(info.type, f->sdl_type);
        EXPECT_EQ(input_last_device(), f->dev);
        for (int b = 0; b < 4; ++b) EXPECT_EQ(input_pad_label(PAD_SOUTH + b), f->labels[b]) << b;
        // Only the four face buttons are expected to have labels: no button and a stick click both
        // give none.
        EXPECT_EQ(input_pad_label(PAD_NONE), PAD_LABEL_NONE);
        EXPECT_EQ(input_pad_label(PAD_LSTICK), PAD_LABEL_NONE);
        EXPECT_TRUE(wait_for([&] { return input_pad_layout() == f->layout; }));
        // This setting overrides the family's own layout, even for the Xbox pads, and removing it
        // brings that layout back. The input thread takes the change up, hence the waits.
        cfg_set("PAD_LAYOUT", "positional");
        EXPECT_TRUE(wait_for([&] { return input_pad_layout() == PAD_LAYOUT_NINTENDO; }));
        cfg_set("PAD_LAYOUT", nullptr);
        EXPECT_TRUE(wait_for([&] { return input_pad_layout() == f->layout; }));
        detach(v);
        ASSERT_TRUE(slots_are({"", "", "", ""}));
        settle();
        EXPECT_EQ(input_pad_layout(), -1);
        EXPECT_EQ(input_pad_label(PAD_SOUTH), PAD_LABEL_NONE);
        EXPECT_EQ(input_pad_info(&info), 0);
    }
}

TEST_F(Pads, ButtonTableByCapture) {
    VPad* v = attach(XBOX, "pad");
    ASSERT_TRUE(slots_are({"pad", "", "", ""}));
    // Paddles 1 and 3 are on the right and 2 and 4 on the left. The last two buttons have no place
    // in the table, so pressing them must be reported as nothing.
    const struct {
        int sdl;
        int pad;
    } rows[] = {
        {SDL_CONTROLLER_BUTTON_A, PAD_SOUTH}, {SDL_CONTROLLER_BUTTON_B, PAD_EAST},
        {SDL_CONTROLLER_BUTTON_X, PAD_WEST}, {SDL_CONTROLLER_BUTTON_Y, PAD_NORTH},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, PAD_LSTICK}, {SDL_CONTROLLER_BUTTON_RIGHTSTICK, PAD_RSTICK},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, PAD_L}, {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, PAD_R},
        {SDL_CONTROLLER_BUTTON_START, PAD_START}, {SDL_CONTROLLER_BUTTON_BACK, PAD_BACK},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, PAD_DPAD_LEFT}, {SDL_CONTROLLER_BUTTON_DPAD_UP, PAD_DPAD_UP},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, PAD_DPAD_RIGHT}, {SDL_CONTROLLER_BUTTON_DPAD_DOWN, PAD_DPAD_DOWN},
        {SDL_CONTROLLER_BUTTON_PADDLE1, PAD_RPADDLE1}, {SDL_CONTROLLER_BUTTON_PADDLE2, PAD_LPADDLE1},
        {SDL_CONTROLLER_BUTTON_PADDLE3, PAD_RPADDLE2}, {SDL_CONTROLLER_BUTTON_PADDLE4, PAD_LPADDLE2},
        {SDL_CONTROLLER_BUTTON_GUIDE, PAD_NONE}, {SDL_CONTROLLER_BUTTON_MISC1, PAD_NONE},
    };
    int id = -1;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.sdl);
        // The capture starts before the press, since it reports only what is new from here on.
        input_capture(1, &id);
        set_button(v, r.sdl, true);
        settle();
        // Cleared so that the id of an earlier row cannot pass for this one.
        id = -1;
        // The test of r.pad relies on PAD_NONE being 0.
        EXPECT_EQ(input_capture(0, &id), r.pad ? INPUT_CAPTURE_PAD : INPUT_CAPTURE_NONE);
        if (r.pad) {
            EXPECT_EQ(id, r.pad);
        }
        // Released and read before the next row, or the button would still be held when that row's
        // capture starts.
        set_button(v, r.sdl, false);
        settle();
    }

    // Triggers: the controller axis reads 0..32767; above 8000 is a held ZL or ZR. The virtual
    // axis is searched until the controller reads the value wanted.
    SDL_GameController* gc = SDL_GameControllerFromInstanceID(v->id);
    // SDL finds a controller by instance id only when it is already open. The test opened just the
    // joystick, so this is the controller the input thread opened.
    ASSERT_NE(gc, nullptr);
    for (int axis : {SDL_CONTROLLER_AXIS_TRIGGERLEFT, SDL_CONTROLLER_AXIS_TRIGGERRIGHT}) {
        const int want_pad = axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT ? PAD_ZL : PAD_ZR;
        // 8000 and 8001 are the two sides of the threshold: the first must not count as held and
        // the second must.
        for (int target : {0, 8000, 8001, 32767}) {
            SCOPED_TRACE(testing::Message() << "axis " << axis << " at " << target);
            set_axis(v, axis, -32768);
            settle();
            input_capture(1, &id);
            // The inverse of SDL's scaling from the raw range to 0..32767. For 8000 it gives 16000
            // - 32768 = -16768, and the search around it makes up for rounding.
            const int guess = (int)((int64_t)target * 65535 / 32767) - 32768;
            bool hit = false;
            // Going upwards matters: the capture remembers a short press, so a value above 8000
            // met on the way to 8000 would be reported although the axis had come back.
            for (int raw = guess - 4; raw <= guess + 4 && !hit; ++raw) {
                // For target 0 the search begins at -32772, which the 16-bit cast in set_axis
                // would turn into 32764, a full pull; the top end would wrap the other way.
                set_axis(v, axis, raw < -32768 ? -32768 : raw > 32767 ? 32767 : raw);
                settle();
                hit = SDL_GameControllerGetAxis(gc, (SDL_GameControllerAxis)axis) == target;
            }
            ASSERT_TRUE(hit);
            id = -1;
            const int r = input_capture(0, &id);
            if (target > 8000) {
                EXPECT_EQ(r, INPUT_CAPTURE_PAD);
                EXPECT_EQ(id, want_pad);
            } else {
                EXPECT_EQ(r, INPUT_CAPTURE_NONE);
            }
        }
        set_axis(v, axis, -32768);
        settle();
    }
}

TEST_F(Pads, SticksThroughTheSlots) {
    VPad* v = attach(XBOX, "one");
    VPad* w = attach(PS4, "two");
    ASSERT_TRUE(slots_are({"one", "two", "", ""}));
    struct Case {
        int x, y, rx, ry;
        int dz;  // setting
        int32_t want[4];
    };
    // At 8 % the dead zone ends at 2621.36, and the rest is stretched back to the full range: 3000
    // gives (3000 - 2621.36) / (32767 - 2621.36) * 32767 = 411.6, so 412, while 2621 gives 0. At
    // 50 % 20000 gives 7233. A full diagonal is brought back to the circle, 32767 / sqrt(2) =
    // 23170 on each axis. SDL's y grows downwards, so its sign turns.
    const Case cases[] = {
        {3000, 0, 2621, 0, 8, {412, 0, 0, 0}},
        {2622, 0, 0, -3000, 8, {1, 0, 0, 412}},
        {32767, 32767, -32768, -32768, 8, {23170, -23170, -23170, 23170}},
        {20000, 0, 0, 0, 60, {18890, 0, 0, 0}},  // 60 % is refused with its line: the default 8 %
        {20000, 0, 0, 0, 50, {7233, 0, 0, 0}},
        {0, 0, 1, 0, 0, {0, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " dz " << c.dz);
        cfg_set("STICK_DEADZONE", std::to_string(c.dz).c_str());
        // Both pads get the same values, so player 1, who also has the keyboard, and player 2 must
        // come out alike.
        for (VPad* p : {v, w}) {
            set_axis(p, SDL_CONTROLLER_AXIS_LEFTX, c.x);
            set_axis(p, SDL_CONTROLLER_AXIS_LEFTY, c.y);
            set_axis(p, SDL_CONTROLLER_AXIS_RIGHTX, c.rx);
            set_axis(p, SDL_CONTROLLER_AXIS_RIGHTY, c.ry);
        }
        settle();
        for (int player : {0, 1}) {
            const Poll p = poll(player);
            for (int i = 0; i < 4; ++i) EXPECT_EQ(p.s[i], c.want[i]) << "player " << player << " axis " << i;
        }
    }
    cfg_set("STICK_DEADZONE", nullptr);

    // The menu's read: slot 1's sticks, each axis overridden by the keyboard where it is not zero.
    set_axis(v, SDL_CONTROLLER_AXIS_LEFTX, 0);
    // Up by 3000 is the 412 of the first case, now on the y axis.
    set_axis(v, SDL_CONTROLLER_AXIS_LEFTY, -3000);
    set_button(v, SDL_CONTROLLER_BUTTON_B, true);
    settle();
    key(SDL_SCANCODE_D, true);
    key(SDL_SCANCODE_K, true);
    uint64_t b = 0;
    int32_t lx = 0, ly = 0;
    EXPECT_EQ(input_pad_read(&b, &lx, &ly), 1);
    // K gives A and the pad's east button gives B: the buttons of both devices are joined, not
    // chosen between.
    EXPECT_EQ(b, 1ull << B_A | 1ull << B_B);
    // D sets only x, so the pad's y is still there in the next check.
    EXPECT_EQ(lx, 32767);
    EXPECT_EQ(ly, 412);
    key(SDL_SCANCODE_D, false);
    key(SDL_SCANCODE_K, false);
}

TEST_F(Pads, RumbleAsThePadSeesIt) {
    VPad* v = attach(XBOX, "pad");
    ASSERT_TRUE(slots_are({"pad", "", "", ""}));
    struct Case {
        const char* strength;
        const char* curve;
        float low, high;
        int result;
        int calls;
        uint16_t want_low, want_high;
    };
    // Each strength is raised to the curve, multiplied by the percentage, held to 0..1 and scaled
    // to 65535 with the fraction dropped. At 300 % 0.1 becomes 0.3, so 19660; with curve 0.5 0.25
    // becomes 0.5, so 32767; at 50 % 0.5 becomes 0.25, so 16383. Requests of 2 and -1 end at 65535
    // and 0.
    const Case cases[] = {
        {"0", nullptr, 1, 1, 0, 0, 0, 0},  // off: SDL is never asked
        {"300", "1", 1.0f / 3, 0.1f, 1, 1, 65535, 19660},
        {nullptr, nullptr, 0.5f, 2, 1, 1, 32767, 65535},
        {nullptr, "0.5", 0.25f, 0, 1, 1, 32767, 0},
        {nullptr, "2", 0.5f, -1, 1, 1, 32767, 0},  // a curve outside 0.2..1.5 counts as 1
        {"50", nullptr, 1, 0.5f, 1, 1, 32767, 16383},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.strength ? c.strength : "-") << " " << (c.curve ? c.curve : "-"));
        cfg_set("RUMBLE_STRENGTH", c.strength);
        cfg_set("RUMBLE_CURVE", c.curve);
        const int before = __atomic_load_n(&v->calls, __ATOMIC_ACQUIRE);
        // The long duration keeps SDL's own end of the rumble, which is one more callback, out of
        // the count. The callback has run by the time this returns, so the strengths can be read
        // straight after.
        EXPECT_EQ(input_rumble(c.low, c.high, 100000), c.result);
        EXPECT_EQ(__atomic_load_n(&v->calls, __ATOMIC_ACQUIRE) - before, c.calls);
        if (c.calls) {
            EXPECT_EQ(v->low, c.want_low);
            EXPECT_EQ(v->high, c.want_high);
        }
        // The settings go back before the stop request below, because at strength 0 that request
        // would not reach SDL.
        cfg_set("RUMBLE_STRENGTH", nullptr);
        cfg_set("RUMBLE_CURVE", nullptr);
        input_rumble(0, 0, 0);  // the next request differs from this one, so SDL passes it on
    }
    detach(v);
    ASSERT_TRUE(slots_are({"", "", "", ""}));
    EXPECT_EQ(input_rumble(1, 1, 100), 0);
}

TEST_F(Pads, NoSensorsOnAVirtualPad) {
    // The capture starts before the attach, since the line looked for is written when the pad is
    // taken up.
    testing::internal::CaptureStderr();
    attach(PRO, "pad");
    ASSERT_TRUE(slots_are({"pad", "", "", ""}));
    settle();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(log, "motion"),
              (std::vector<std::string>{"[host] input: the gamepad has no gyro and accelerometer: motion reads a "
                                        "controller at rest (Space shakes it)"}));
    MotionState s;
    // No states are returned at all, rather than one made up of zeros.
    EXPECT_EQ(motion_read(motion_global(), &s, 1, plat_now_ns()), 0);
}

TEST_F(Pads, LastUsedDeviceFollowsActivityWithoutFlapping) {
    VPad* v = attach(PS4, "pad");
    ASSERT_TRUE(slots_are({"pad", "", "", ""}));
    EXPECT_EQ(input_last_device(), INPUT_DEV_PLAYSTATION);
    // A poll before the capture starts, so that a line caused by the attach would not be counted
    // with those of the steps.
    poll(0);
    testing::internal::CaptureStderr();
    // The steps build on each other: keys and buttons stay held and the stick stays where it was
    // put. Each key step therefore needs a key not pressed before, as a held one is no new
    // activity.
    struct Step {
        const char* what;
        int key;         // scancode pressed (0 none)
        int button;      // virtual button pressed (-1 none)
        int stick_x;     // left stick
        bool mouse;      // right mouse button pressed
        int want;
    };
    const Step steps[] = {
        {"key", SDL_SCANCODE_K, -1, 0, false, INPUT_DEV_KEYBOARD},
        {"pad button", 0, SDL_CONTROLLER_BUTTON_A, 0, false, INPUT_DEV_PLAYSTATION},
        {"key again", SDL_SCANCODE_J, -1, 0, false, INPUT_DEV_KEYBOARD},
        {"stick to full tilt", 0, -1, 32767, false, INPUT_DEV_PLAYSTATION},
        {"another key", SDL_SCANCODE_I, -1, 32767, false, INPUT_DEV_KEYBOARD},
        {"stick resting at full tilt", 0, -1, 32767, false, INPUT_DEV_KEYBOARD},
        {"stick moved by 3000", 0, -1, 29767, false, INPUT_DEV_KEYBOARD},
        {"stick moved by 10000", 0, -1, 19767, false, INPUT_DEV_PLAYSTATION},
        {"mouse right button", 0, -1, 19767, true, INPUT_DEV_KEYBOARD},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.key) key(s.key, true);
        if (s.button >= 0) set_button(v, s.button, true);
        if (s.mouse) input_window_msg(nullptr, INPUT_MSG_BUTTON_DOWN, SDL_BUTTON_RIGHT, 0, nullptr);
        set_axis(v, SDL_CONTROLLER_AXIS_LEFTX, s.stick_x);
        settle();
        // Several polls with nothing new in between: the answer must not swing back to the other
        // device while both have something held.
        for (int i = 0; i < 3; ++i) poll(0);
        EXPECT_EQ(input_last_device(), s.want);
    }
    const std::vector<std::string> log = lines_with(testing::internal::GetCapturedStderr(), "input: device");
    // Just the three switches from the keyboard to the pad have a line. The switches back to the
    // keyboard are not in this log, and the repeated polls add nothing to it.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "[host] input: device 0 -> 3 (kb=0 pad=1)", "[host] input: device 0 -> 3 (kb=0 pad=1)",
                       "[host] input: device 0 -> 3 (kb=0 pad=1)"}));
    EXPECT_LT(input_idle_ns(), 60ull * 1000000000);
}

// A button pressed and released between two looks of the capture (the input thread saw it, the
// menu at its frame rate did not) is still the button pressed, and only once.
TEST_F(Pads, CaptureSeesATapBetweenTwoLooks) {
    VPad* v = attach(XBOX, "pad");
    ASSERT_TRUE(slots_are({"pad", "", "", ""}));
    int id = -1;
    input_capture(1, &id);
    set_button(v, SDL_CONTROLLER_BUTTON_Y, true);
    // The input thread has to see the button down before it is released; set and cleared within
    // one tick, the press would be lost before the capture could remember it.
    settle();
    set_button(v, SDL_CONTROLLER_BUTTON_Y, false);
    settle();
    EXPECT_EQ(input_capture(0, &id), INPUT_CAPTURE_PAD);
    EXPECT_EQ(id, PAD_NORTH);
    EXPECT_EQ(input_capture(0, &id), INPUT_CAPTURE_NONE);
}

TEST_F(Pads, CaptureReportsTheKeyFirst) {
    VPad* v = attach(XBOX, "pad");
    ASSERT_TRUE(slots_are({"pad", "", "", ""}));
    int id = -1;
    // The call that starts a capture reports nothing itself.
    EXPECT_EQ(input_capture(1, &id), INPUT_CAPTURE_NONE);
    key(SDL_SCANCODE_U, true);
    set_button(v, SDL_CONTROLLER_BUTTON_Y, true);
    settle();
    EXPECT_EQ(input_capture(0, &id), INPUT_CAPTURE_KEY);
    EXPECT_EQ(id, KEY_U);
    // The button was new at the same look as the key but is not dropped: it waits for the next
    // call.
    EXPECT_EQ(input_capture(0, &id), INPUT_CAPTURE_PAD);
    EXPECT_EQ(id, PAD_NORTH);
    EXPECT_EQ(input_capture(0, &id), INPUT_CAPTURE_NONE);
    key(SDL_SCANCODE_U, false);
    set_button(v, SDL_CONTROLLER_BUTTON_Y, false);
}

TEST_F(Pads, MultiplayerSources) {
    VPad* v = attach(XBOX, "pad");
    ASSERT_TRUE(slots_are({"pad", "", "", ""}));
    // The index in a pad source counts from 0, so pad:0 is slot 1. Index 7 is out of range and the
    // last source has no index; both must leave their player without input and not connected.
    const char* settings[][2] = {{"MULTIPLAYER_INPUT", "1"}, {"P1_INPUT", "keyboard"}, {"P2_INPUT", "pad:0"},
                                 {"P3_INPUT", "pad:7"},      {"P4_INPUT", "pad:"},      {"P2_BIND_B", "pad:south"}};
    for (auto& s : settings) cfg_set(s[0], s[1]);
    key(SDL_SCANCODE_J, true);
    set_button(v, SDL_CONTROLLER_BUTTON_A, true);
    set_axis(v, SDL_CONTROLLER_AXIS_LEFTX, 32767);
    settle();
    const Poll p1 = poll(0), p2 = poll(1), p3 = poll(2), p4 = poll(3);
    EXPECT_EQ(p1.b, 1ull << B_B);  // the keyboard only
    EXPECT_EQ(p1.s[0], 0);
    // The south button is still A for player 2, and the extra binding makes it B as well.
    EXPECT_EQ(p2.b, 1ull << B_A | 1ull << B_B);  // slot 1 through player 2's own map
    EXPECT_EQ(p2.s[0], 32767);
    for (const Poll& p : {p3, p4}) {
        EXPECT_EQ(p.b, 0u);
        EXPECT_EQ(p.s[0], 0);
    }
    const int want[4] = {1, 1, 0, 0};
    for (int p = 0; p < 4; ++p) EXPECT_EQ(input_player_connected(p), want[p]) << p;
    // Player numbers outside 0..3 count as not connected.
    EXPECT_EQ(input_player_connected(4), 0);
    EXPECT_EQ(input_player_connected(-1), 0);
    EXPECT_EQ(input_connected_count(), 2);

    cfg_set("MULTIPLAYER_INPUT", nullptr);  // off: players 2..4 read the slot with their index
    // Player 2 now reads slot 2, which is empty, although P2_INPUT still names the pad.
    EXPECT_EQ(poll(1).b, 0u);
    EXPECT_EQ(input_player_connected(1), 0);
    EXPECT_EQ(poll(0).b, 1ull << B_A | 1ull << B_B);  // player 1 merges the pad and the keyboard
    // Settings last for the process, so they are removed for the tests that follow.
    for (auto& s : settings) cfg_set(s[0], nullptr);
    key(SDL_SCANCODE_J, false);
}

// The start reads the environment once, so each case runs in a child: the preset device, and the
// hints SDL gets before it starts.
void start_child(const char* pad_env, const char* bg_env, int want_dev, const char* want_bg) {
    if (pad_env) plat_setenv("ZEDOZODODEREVA_PAD", pad_env);
    if (bg_env) plat_setenv("ZEDOZODODEREVA", bg_env);
    // Asked before the first call that starts the module: the preset device may show only after
    // the start.
    const int before = input_last_device();
    pads();
    const char* bg = SDL_GetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS);
    const char* labels = SDL_GetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS);
    const char* signals = SDL_GetHint(SDL_HINT_NO_SIGNAL_HANDLERS);
    const bool ok = before == INPUT_DEV_KEYBOARD && input_last_device() == want_dev &&
                    (want_bg ? bg && strcmp(bg, want_bg) == 0 : !bg) && labels && strcmp(labels, "0") == 0 &&
                    signals && strcmp(signals, "1") == 0 && SDL_WasInit(SDL_INIT_GAMECONTROLLER | SDL_INIT_SENSOR);
    fprintf(stderr, "child %s\n", ok ? "ok" : "wrong");
    // Leaves at once, without exit handlers or static destructors, as the input thread is still
    // running.
    _exit(ok ? 0 : 1);
}

TEST(PadsStart, EnvironmentAndHints) {
    // This style runs the test program anew for the child, so the module and SDL, already started
    // here by other tests, start afresh there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* pad;
        const char* bg;
        int dev;
        const char* hint;
    } cases[] = {
        {nullptr, nullptr, INPUT_DEV_KEYBOARD, "1"},
        {"xbox", "0", INPUT_DEV_XBOX, "1"},
        {"playstation", "1", INPUT_DEV_PLAYSTATION, nullptr},
        {"nintendo", "11", INPUT_DEV_KEYBOARD, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.pad ? c.pad : "-") << " " << (c.bg ? c.bg : "-"));
        // Both the exit code and the printed line must match; a child that ends early with code 0
        // would lack the line.
        EXPECT_EXIT(start_child(c.pad, c.bg, c.dev, c.hint), testing::ExitedWithCode(0), "child ok");
    }
}

// The input thread reads the pads when one has input, not on a clock: a pad whose device file is
// watched (here a terminal's slave side, a character device the test writes to) lets the thread
// sleep, with the look for new gamepads put off for an hour, and its button is read once that file
// has input; a rumble wakes it until SDL has ended the rumble at its time.
std::string g_pty;
// Gives the same path whatever the pad index. The pointer leads into g_pty, so that string must
// not change while this function is in place.
const char* pty_path(int) { return g_pty.c_str(); }

TEST_F(Pads, APadIsReadWhenItsDeviceFileHasInput) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname returns a buffer that a later call may overwrite, so the path is copied.
    g_pty = ptsname(master);
    // Set after the path is ready and before the pad is attached, so that the path is there when
    // the input thread asks for this pad's file.
    __atomic_store_n(&input_pad_path_seam, &pty_path, __ATOMIC_RELEASE);
    VPad* v = attach(XBOX, "pad w");
    ASSERT_TRUE(slots_are({"pad w", "", "", ""}));
    __atomic_store_n(&input_scan_every_ns, 3600ull * 1000000000ull, __ATOMIC_RELAXED);
    // A wake-up to take the new period, then the sleep on the pad's file.
    ASSERT_EQ(write(master, "\n", 1), 1);
    ASSERT_TRUE(wait_for([] { return input_event_wait() == 1; }));
    const uint64_t asleep = input_ticks();
    set_button(v, SDL_CONTROLLER_BUTTON_A, true);
    // Setting the virtual button does not wake the thread: a thread still reading on a clock could
    // have moved the count by now.
    EXPECT_EQ(input_ticks(), asleep);
    ASSERT_EQ(write(master, "a\n", 2), 2);
    uint64_t b = 0;
    int32_t lx = 0, ly = 0;
    // The written bytes mean nothing to the pad; they only wake the thread, which then reads the
    // button from SDL.
    EXPECT_TRUE(wait_for([&] { return input_pad_read(&b, &lx, &ly) == 1 && b == 1ull << B_A; })) << b;
    EXPECT_GT(input_ticks(), asleep);
    // A rumble wakes the sleeping thread, which ticks until SDL has ended it, then sleeps again.
    ASSERT_TRUE(wait_for([] { return input_event_wait() == 1; }));
    const int calls = __atomic_load_n(&v->calls, __ATOMIC_ACQUIRE);
    EXPECT_EQ(input_rumble(0.5f, 0.5f, 30), 1);
    // At least two callbacks: one that starts the rumble and one with both strengths 0 when its
    // time is over. SDL sends the second from an update, so the thread has to keep ticking until
    // then.
    EXPECT_TRUE(wait_for([&] {
        return __atomic_load_n(&v->calls, __ATOMIC_ACQUIRE) >= calls + 2 && __atomic_load_n(&v->low, __ATOMIC_RELAXED) == 0 &&
               __atomic_load_n(&v->high, __ATOMIC_RELAXED) == 0;
    }));
    EXPECT_TRUE(wait_for([] { return input_event_wait() == 1; }));
    set_button(v, SDL_CONTROLLER_BUTTON_A, false);
    // Back to SDL's paths and the 200 ms look, taken at the next wake-up.
    __atomic_store_n(&input_pad_path_seam, (const char* (*)(int)) nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&input_scan_every_ns, 200000000ull, __ATOMIC_RELAXED);
    // Without this wake-up the thread would sleep on with the one-hour period, and later tests
    // would wait in vain for ticks and new pads.
    ASSERT_EQ(write(master, "\n", 1), 1);
    // Seeing the button released proves that the thread has woken, so the terminal can be closed
    // after this.
    EXPECT_TRUE(wait_for([&] { return input_pad_read(&b, &lx, &ly) == 1 && b == 0; }));
    close(master);
}

}  // namespace
}  // namespace input_pads_test
