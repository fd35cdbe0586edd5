// Bindings: the binding text (through the settings and the published maps, with the exact log
// lines), the menu's rebinding operations, the written text and its round trip through the
// parser, and key and pad states turned into masks, sticks and gated combinations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/cfg.h"
#include "services/input_bind.h"

namespace {

using Ids = std::vector<uint8_t>;

// Resets the shared published maps as well as returning a copy, so a map the settings built must
// be copied out before this runs again. Edits to the returned copy stay local to the test.
InputMap defaults() {
    input_map_reset();
    return *input_map_for_player(0);
}

// The buffer has room for the whole key table, so the list is complete even when one action holds
// every entry. Table order is kept, and so are duplicates.
Ids keys_of(const InputMap& m, int action) {
    uint8_t out[INPUT_BINDING_MAX];
    return Ids(out, out + input_map_keys_of(&m, action, out, INPUT_BINDING_MAX));
}

// The two layouts have separate pad tables, so the same action can give different lists: A is east
// in layout 0 and south in layout 1 by default.
Ids pads_of(const InputMap& m, int action, int layout) {
    uint8_t out[INPUT_PAD_BINDING_MAX];
    return Ids(out, out + input_map_pads_of(&m, action, layout, out, INPUT_PAD_BINDING_MAX));
}

// An empty result means the action is at its defaults and needs no text; an action left with
// nothing at all is written as "none" instead. RandomEditsRoundTrip holds the texts to 255
// characters, far below this buffer's size.
std::string line_of(const InputMap& m, int action) {
    char buf[1024];
    input_map_line(&m, action, buf, sizeof buf);
    return buf;
}

// What an action holds; compared as lists, so order within an action counts.
struct Want {
    int action;
    // Keys are shared by both layouts, while pads are listed once for layout 0 and once for layout
    // 1.
    Ids keys, pad0, pad1;
    const char* line;
};

// Uses EXPECT rather than ASSERT, so one bad action shows its keys, both pad lists and its text
// together.
void expect_action(const InputMap& m, const Want& w) {
    SCOPED_TRACE(input_action_name(w.action));
    EXPECT_EQ(keys_of(m, w.action), w.keys);
    EXPECT_EQ(pads_of(m, w.action, 0), w.pad0);
    EXPECT_EQ(pads_of(m, w.action, 1), w.pad1);
    EXPECT_EQ(line_of(m, w.action), w.line);
}

// Writing every action and parsing the texts into the defaults, as the saved settings are
// applied at the next rebuild, gives back every action's bindings.
void expect_round_trip(const InputMap& m) {
    // Starting from the defaults is what makes an empty text correct: the action is skipped below
    // and keeps its default bindings, which must then equal those in m.
    InputMap back = defaults();
    // GoogleTest allows one stderr capture at a time, so callers must have ended theirs before
    // calling this function.
    testing::internal::CaptureStderr();
    for (int a = 0; a < ACTION_COUNT; ++a) {
        const std::string text = line_of(m, a);
        if (!text.empty()) {
            EXPECT_EQ(input_map_bind_map(&back, input_action_name(a), text.c_str()), 1) << text;
        }
    }
    testing::internal::GetCapturedStderr();
    // Comparison waits until every text has been parsed, so a text that disturbed another action's
    // bindings would show up as well.
    for (int a = 0; a < ACTION_COUNT; ++a) {
        SCOPED_TRACE(std::string(input_action_name(a)) + " written as '" + line_of(m, a) + "'");
        EXPECT_EQ(keys_of(back, a), keys_of(m, a));
        EXPECT_EQ(pads_of(back, a, 0), pads_of(m, a, 0));
        EXPECT_EQ(pads_of(back, a, 1), pads_of(m, a, 1));
    }
}

TEST(BindMap, VocabularyNamesAndBounds) {
    struct Case {
        const char* (*fn)(int);
        int id;
        const char* name;
    };
    // Each lookup is tried at its edges: the none id, the last valid ids and the first id past the
    // end. Those without a name must give a null pointer, not an empty string, so callers have to
    // test for null before using the result.
    const Case cases[] = {
        {input_action_name, B_A, "A"},           {input_action_name, B_STICK_L, "LCLICK"},
        {input_action_name, B_SR_DOWN, "RSTICK_DOWN"}, {input_action_name, B_SHAKE, "SHAKE"},
        {input_action_name, -1, nullptr},        {input_action_name, ACTION_COUNT, nullptr},
        {input_key_name, KEY_NONE, nullptr},     {input_key_name, KEY_A, "a"},
        {input_key_name, KEY_9, "9"},            {input_key_name, KEY_MOUSE_X2, "mouse_x2"},
        {input_key_name, KEY_F12, "f12"},        {input_key_name, KEY_NUM_DECIMAL, "num_decimal"},
        {input_key_name, KEY_GRAVE, "grave"},    {input_key_name, KEY_COUNT, nullptr},
        {input_pad_name, PAD_NONE, nullptr},     {input_pad_name, PAD_SOUTH, "south"},
        {input_pad_name, PAD_ZR, "zr"},          {input_pad_name, PAD_RPADDLE2, "rpaddle2"},
        {input_pad_name, PAD_COUNT, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        if (c.name)
            EXPECT_STREQ(c.fn(c.id), c.name);
        else
            EXPECT_EQ(c.fn(c.id), nullptr);
    }
}

// Positions matter here as well as contents, because the order of entries within an action decides
// its slots and its written text.
TEST(BindMap, DefaultMapInTableOrder) {
    const InputMap m = defaults();
    ASSERT_EQ(m.nkeys, 25);
    EXPECT_EQ(m.keys[0].key, KEY_W);
    EXPECT_EQ(m.keys[0].action, B_SL_UP);
    EXPECT_EQ(m.keys[8].key, KEY_K);
    EXPECT_EQ(m.keys[8].action, B_A);
    EXPECT_EQ(m.keys[24].key, KEY_SPACE);
    EXPECT_EQ(m.keys[24].action, B_SHAKE);
    ASSERT_EQ(m.npads[0], 16);
    ASSERT_EQ(m.npads[1], 16);
    // The same physical button gives B in layout 0 and A in layout 1; this swap of the face
    // buttons is what the later rebinding cases have to cope with.
    EXPECT_EQ(m.pads[0][0].pad, PAD_SOUTH);
    EXPECT_EQ(m.pads[0][0].action, B_B);
    EXPECT_EQ(m.pads[1][0].pad, PAD_SOUTH);
    EXPECT_EQ(m.pads[1][0].action, B_A);
    EXPECT_EQ(m.pads[0][15].pad, PAD_ZR);
    for (int a = 0; a < ACTION_COUNT; ++a) EXPECT_EQ(line_of(m, a), "") << a;
}

// Binding texts, as settings applied by the rebuild or handed to the parser directly.
TEST(BindMap, BindingTexts) {
    // The parser reads 255 characters. "key:q," and the spaces take 250, which leaves five for
    // "key:s", so the second entry binds S and not space. The log line still shows the whole
    // value.
    const std::string cut_value = "key:q," + std::string(244, ' ') + "key:space";  // 259 characters
    struct Case {
        const char* setting;  // a BIND setting applied by input_map_configure, or null
        const char* name;     // else the action name given to input_map_bind_map
        std::string value;
        int result;           // of input_map_bind_map
        std::string log;
        int player;
        Want want;
    };
    const char* const IGNORING = "(expected pad:<name> or key:<name>; stick directions take keys only)\n";
    // A text with a valid entry replaces both the keys and the pads of its action, so "key:space"
    // leaves A without a pad; "default" entries bring a side back. "none" counts as valid but adds
    // nothing, so "none, key:x" gives just X. A text with no valid entry returns 0 and leaves the
    // defaults in place, with a log line unless it held only separators. Names ignore case and
    // surrounding blanks, duplicates stay, and the log escapes carriage return and newline but not
    // tab.
    const Case cases[] = {
        {"BIND_A", nullptr, "key:space", 1, "[host] input: BIND_A = key:space\n", 0,
         {B_A, {KEY_SPACE}, {}, {}, "key:space"}},
        {"BIND_LSTICK_UP", nullptr, "pad:dpad_up", 0,
         std::string("[host] input: bind LSTICK_UP: ignoring 'pad:dpad_up' ") + IGNORING +
             "[host] input: bind LSTICK_UP: no valid entry, keeping the defaults\n",
         0, {B_SL_UP, {KEY_W}, {}, {}, ""}},
        {"BIND_B", nullptr, "KEY:DEFAULT , pad: east", 1, "[host] input: BIND_B = KEY:DEFAULT , pad: east\n", 0,
         {B_B, {KEY_J}, {PAD_EAST}, {PAD_EAST}, "key:default, pad:east"}},
        {"BIND_ZL", nullptr, "none", 1, "[host] input: BIND_ZL = none\n", 0, {B_ZL, {}, {}, {}, "none"}},
        {"BIND_ZL", nullptr, "none, key:x", 1, "[host] input: BIND_ZL = none, key:x\n", 0,
         {B_ZL, {KEY_X}, {}, {}, "key:x"}},
        {"BIND_ZL", nullptr, "none,bogus", 1,
         std::string("[host] input: bind ZL: ignoring 'bogus' ") + IGNORING + "[host] input: BIND_ZL = none,bogus\n", 0,
         {B_ZL, {}, {}, {}, "none"}},
        {"BIND_ZR", nullptr, cut_value, 1, "[host] input: BIND_ZR = " + cut_value + "\n", 0,
         {B_ZR, {KEY_Q, KEY_S}, {}, {}, "key:q, key:s"}},
        {"BIND_A", nullptr, "pad:default, pad:north", 1, "[host] input: BIND_A = pad:default, pad:north\n", 0,
         {B_A, {}, {PAD_EAST, PAD_NORTH}, {PAD_SOUTH, PAD_NORTH}, "pad:default, pad:north"}},
        {"BIND_X", nullptr, "\tkey:x ,, key:x,key:nosuch,pad:nosuch,key: \t I \r\n", 1,
         std::string("[host] input: bind X: ignoring 'key:nosuch' ") + IGNORING +
             "[host] input: bind X: ignoring 'pad:nosuch' " + IGNORING +
             "[host] input: BIND_X = \tkey:x ,, key:x,key:nosuch,pad:nosuch,key: \t I \\x0d\\x0a\n",
         0, {B_X, {KEY_X, KEY_X, KEY_I}, {}, {}, "key:x, key:x, key:i"}},
        {"BIND_SHAKE", nullptr, "pad:default", 0,
         std::string("[host] input: bind SHAKE: ignoring 'pad:default' ") + IGNORING +
             "[host] input: bind SHAKE: no valid entry, keeping the defaults\n",
         0, {B_SHAKE, {KEY_SPACE}, {}, {}, ""}},
        {"BIND_L", nullptr, " , ,", 0, "", 0, {B_L, {KEY_Q}, {PAD_L}, {PAD_L}, ""}},
        {"P3_BIND_SHAKE", nullptr, "key:tab", 1, "[host] input: P3_BIND_SHAKE = key:tab\n", 2,
         {B_SHAKE, {KEY_TAB}, {}, {}, "key:tab"}},
        {"P4_BIND_PLUS", nullptr, "key:default, pad:default, key:num_add, pad:lpaddle1", 1,
         "[host] input: P4_BIND_PLUS = key:default, pad:default, key:num_add, pad:lpaddle1\n", 3,
         {B_PLUS, {KEY_ENTER, KEY_NUM_ADD}, {PAD_START, PAD_LPADDLE1}, {PAD_START, PAD_LPADDLE1},
          "key:enter, key:num_add, pad:start, pad:lpaddle1"}},
        {nullptr, "jump", "key:a", 0, "[host] input: bind: unknown button 'jump'\n", 0, {B_A, {KEY_K}, {PAD_EAST}, {PAD_SOUTH}, ""}},
        {nullptr, "lstick_left", "Key:F2", 1, "", 0, {B_SL_LEFT, {KEY_F2}, {}, {}, "key:f2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : c.name);
        SCOPED_TRACE(c.value);
        InputMap m = defaults();
        testing::internal::CaptureStderr();
        // The settings path adds the "BIND_X = value" line to the log; the parser called directly
        // reports only what it rejects, so its successful case expects an empty log.
        if (c.setting) {
            cfg_set(c.setting, c.value.c_str());
            input_map_configure();
            // The player index is one less than the number in the setting's prefix: P3_BIND_SHAKE
            // is read back from player 2, and a setting without a prefix from player 0.
            m = *input_map_for_player(c.player);
            // Settings outlive a test case, so one left behind would be applied by the next
            // input_map_configure and add its line to that log.
            cfg_set(c.setting, nullptr);
        } else {
            EXPECT_EQ(input_map_bind_map(&m, c.name, c.value.c_str()), c.result);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
        expect_action(m, c.want);
        // Must come after the capture above has ended, since the round trip starts its own.
        expect_round_trip(m);

        // The parser alone: the same result, and every other action untouched.
        InputMap direct = defaults();
        const InputMap before = direct;
        testing::internal::CaptureStderr();
        // A setting's name carries "BIND_" and perhaps a player prefix, which the parser does not
        // take, so the plain action name is looked up from the expected action.
        const char* action = c.setting ? input_action_name(c.want.action) : c.name;
        EXPECT_EQ(input_map_bind_map(&direct, action, c.value.c_str()), c.result);
        testing::internal::GetCapturedStderr();
        expect_action(direct, c.want);
        for (int a = 0; a < ACTION_COUNT; ++a) {
            if (a == c.want.action) continue;
            EXPECT_EQ(keys_of(direct, a), keys_of(before, a)) << a;
            EXPECT_EQ(pads_of(direct, a, 0), pads_of(before, a, 0)) << a;
            EXPECT_EQ(pads_of(direct, a, 1), pads_of(before, a, 1)) << a;
        }
    }
}

TEST(BindMap, KeyBoundToAButtonStillDoesItsOtherJob) {
    // BIND_A = key:space: space gives A and still shakes; no gamepad button gives A.
    InputMap m = defaults();
    // Replaces A's default key K and its pads in both layouts, but leaves the existing binding
    // from space to shake alone. One key may therefore serve two actions.
    ASSERT_EQ(input_map_bind_map(&m, "A", "key:space"), 1);
    uint8_t keys[KEY_COUNT] = {};
    keys[KEY_SPACE] = 1;
    // Shake never appears in the button mask; it has its own query, which is why space shows here
    // as A alone.
    EXPECT_EQ(input_map_buttons_for(&m, keys), 1ull << B_A);
    EXPECT_EQ(input_map_shake_for(&m, keys), 1);
    keys[KEY_SPACE] = 0;
    keys[KEY_K] = 1;
    EXPECT_EQ(input_map_buttons_for(&m, keys), 0u);
    uint8_t pads[PAD_COUNT];
    // With every pad held, each of the 16 actions a pad can give should appear, in bits 0 to 15.
    // Only A's bit is missing, as it lost its pads in both layouts.
    memset(pads, 1, sizeof pads);
    for (int layout = 0; layout < PAD_LAYOUT_COUNT; ++layout)
        EXPECT_EQ(input_map_pad_buttons_for(&m, pads, layout), 0xFFFFull & ~(1ull << B_A)) << layout;
}

TEST(BindMap, ConfigureAppliesEachPlayersSettingsFromTheDefaults) {
    cfg_set("BIND_Y", "key:g");
    cfg_set("P2_BIND_Y", "key:t");
    testing::internal::CaptureStderr();
    input_map_configure();
    const std::string log = testing::internal::GetCapturedStderr();
    // Exact equality also proves that players without a setting log nothing, and that player 1's
    // line comes before player 2's.
    EXPECT_EQ(log, "[host] input: BIND_Y = key:g\n[host] input: P2_BIND_Y = key:t\n");
    EXPECT_EQ(keys_of(*input_map_for_player(0), B_Y), Ids{KEY_G});
    EXPECT_EQ(keys_of(*input_map_for_player(1), B_Y), Ids{KEY_T});
    EXPECT_EQ(keys_of(*input_map_for_player(2), B_Y), Ids{KEY_U});
    // An index outside the players falls back to player 1's map, so the caller still gets a usable
    // pointer. The pointers themselves are compared, not just the bindings.
    EXPECT_EQ(input_map_for_player(4), input_map_for_player(0));
    EXPECT_EQ(input_map_for_player(-1), input_map_for_player(0));

    // A value set to "" leaves the default; the rebuild starts from the defaults again.
    cfg_set("BIND_Y", "");
    cfg_set("P2_BIND_Y", nullptr);
    testing::internal::CaptureStderr();
    input_map_configure();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (int p = 0; p < INPUT_PLAYERS; ++p) EXPECT_EQ(keys_of(*input_map_for_player(p), B_Y), Ids{KEY_U});
    cfg_set("BIND_Y", nullptr);

    // input_map_bind changes player 1 only.
    testing::internal::CaptureStderr();
    EXPECT_EQ(input_map_bind("y", "key:v"), 1);
    // A rejected text returns 0 and keeps the binding made just before it, so the key is still V
    // and does not fall back to the default U.
    EXPECT_EQ(input_map_bind("y", "bogus"), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(keys_of(*input_map_for_player(0), B_Y), Ids{KEY_V});
    EXPECT_EQ(keys_of(*input_map_for_player(1), B_Y), Ids{KEY_U});
    // A direct bind lives in the published map and not in the settings, so the next rebuild drops
    // it.
    input_map_configure();
    EXPECT_EQ(keys_of(*input_map_for_player(0), B_Y), Ids{KEY_U});
}

// The menu's rebinding operations, each case a sequence on a copy of the default map.
TEST(BindMap, Rebinding) {
    struct Op {
        bool pad;  // input_map_set_pad, else input_map_set_key
        int action;
        // For a key this counts the action's own keys from 0, and a slot past the last one
        // appends: slot 5 on A, which has one key, gives K then the new key. For a pad it is the
        // layout being edited.
        int slot_or_layout;
        int id;
        // The other action that lost the key or had its pad exchanged, or -1 when no other action
        // was affected or the call was refused.
        int result;
    };
    struct Case {
        const char* what;
        std::vector<std::pair<int, const char*>> setup;  // binding texts applied first
        std::vector<Op> ops;
        std::vector<Want> want;
        // Key edits must leave the pad tables byte for byte as they were, and a pad edit that ends
        // at the defaults must restore both layouts.
        bool pads_default;  // both layouts exactly the default tables
    };
    // Pads are exchanged while keys are taken. Putting A on north in layout 1 hands Y the south
    // that A had, then layout 1's face buttons are copied to layout 0, so B and X are now written
    // out too. Undoing the exchange makes every action default in layout 1, and both layouts
    // return to their own tables. A key is removed from just the last other holder in the table: W
    // sits on LSTICK_UP, B and X, and only X loses it.
    const Case cases[] = {
        {"A to south in layout 1 (its default)", {}, {{true, B_A, 1, PAD_SOUTH, -1}},
         {{B_A, {KEY_K}, {PAD_EAST}, {PAD_SOUTH}, ""}}, true},
        {"A to north in layout 1: Y gets south, both layouts follow", {}, {{true, B_A, 1, PAD_NORTH, B_Y}},
         {{B_A, {KEY_K}, {PAD_NORTH}, {PAD_NORTH}, "key:default, pad:north"},
          {B_Y, {KEY_U}, {PAD_SOUTH}, {PAD_SOUTH}, "key:default, pad:south"},
          {B_B, {KEY_J}, {PAD_EAST}, {PAD_EAST}, "key:default, pad:east"},
          {B_X, {KEY_I}, {PAD_WEST}, {PAD_WEST}, "key:default, pad:west"},
          {B_L, {KEY_Q}, {PAD_L}, {PAD_L}, ""}},
         false},
        {"A to north and back: every action at its default resets both layouts", {},
         {{true, B_A, 1, PAD_NORTH, B_Y}, {true, B_A, 1, PAD_SOUTH, B_Y}},
         {{B_A, {KEY_K}, {PAD_EAST}, {PAD_SOUTH}, ""}, {B_Y, {KEY_U}, {PAD_WEST}, {PAD_NORTH}, ""}}, true},
        {"L to zl in layout 0: ZL gets l; the face buttons copied into layout 1", {},
         {{true, B_L, 0, PAD_ZL, B_ZL}},
         {{B_L, {KEY_Q}, {PAD_ZL}, {PAD_ZL}, "key:default, pad:zl"},
          {B_ZL, {KEY_Z}, {PAD_L}, {PAD_L}, "key:default, pad:l"},
          {B_A, {KEY_K}, {PAD_EAST}, {PAD_EAST}, "key:default, pad:east"},
          {B_B, {KEY_J}, {PAD_SOUTH}, {PAD_SOUTH}, "key:default, pad:south"},
          {B_R, {KEY_E}, {PAD_R}, {PAD_R}, ""}},
         false},
        {"B to no pad", {}, {{true, B_B, 0, PAD_NONE, -1}},
         {{B_B, {KEY_J}, {}, {}, "key:default"}, {B_A, {KEY_K}, {PAD_EAST}, {PAD_EAST}, "key:default, pad:east"}},
         false},
        {"a pad on an action bound by default plus extras", {{B_A, "key:default, pad:default, pad:north"}},
         {{true, B_X, 0, PAD_SOUTH, B_B}},
         {{B_X, {KEY_I}, {PAD_SOUTH}, {PAD_SOUTH}, "key:default, pad:south"},
          {B_B, {KEY_J}, {PAD_NORTH}, {PAD_NORTH}, "key:default, pad:north"},
          {B_A, {KEY_K}, {PAD_EAST, PAD_NORTH}, {PAD_EAST, PAD_NORTH}, "key:default, pad:east, pad:north"}},
         false},
        {"a key taken from another action", {}, {{false, B_Y, 0, KEY_K, B_A}},
         {{B_Y, {KEY_K}, {PAD_WEST}, {PAD_NORTH}, "key:k, pad:default"},
          {B_A, {}, {PAD_EAST}, {PAD_SOUTH}, "pad:default"}},
         true},
        {"space taken from shake leaves it written none", {}, {{false, B_A, 5, KEY_SPACE, B_SHAKE}},
         {{B_A, {KEY_K, KEY_SPACE}, {PAD_EAST}, {PAD_SOUTH}, "key:k, key:space, pad:default"},
          {B_SHAKE, {}, {}, {}, "none"}},
         true},
        {"key 0 at a slot removes that slot's key", {}, {{false, B_A, 9, KEY_X, -1}, {false, B_A, 0, KEY_NONE, -1}},
         {{B_A, {KEY_X}, {PAD_EAST}, {PAD_SOUTH}, "key:x, pad:default"}}, true},
        {"key 0 past the end removes nothing", {}, {{false, B_A, 1, KEY_NONE, -1}, {false, B_A, -1, KEY_NONE, -1}},
         {{B_A, {KEY_K}, {PAD_EAST}, {PAD_SOUTH}, ""}}, true},
        {"a key at a slot replaces the slot's key", {}, {{false, B_A, 5, KEY_X, -1}, {false, B_A, 0, KEY_E, B_R}},
         {{B_A, {KEY_E, KEY_X}, {PAD_EAST}, {PAD_SOUTH}, "key:e, key:x, pad:default"},
          {B_R, {}, {PAD_R}, {PAD_R}, "pad:default"}},
         true},
        {"the action's own copy of the key goes", {}, {{false, B_A, 5, KEY_X, -1}, {false, B_A, 0, KEY_X, -1}},
         {{B_A, {KEY_X}, {PAD_EAST}, {PAD_SOUTH}, "key:x, pad:default"}}, true},
        {"only the last other holder loses the key", {{B_B, "key:j, key:w"}, {B_X, "key:i, key:w"}},
         {{false, B_A, 5, KEY_W, B_X}},
         {{B_A, {KEY_K, KEY_W}, {PAD_EAST}, {PAD_SOUTH}, "key:k, key:w, pad:default"},
          {B_X, {KEY_I}, {}, {}, "key:default"},
          {B_B, {KEY_J, KEY_W}, {}, {}, "key:j, key:w"},
          {B_SL_UP, {KEY_W}, {}, {}, ""}},
         false},
        {"ids out of range change nothing", {},
         {{false, ACTION_COUNT, 0, KEY_A, -1}, {false, B_A, 0, KEY_COUNT, -1}, {true, B_SL_UP, 0, PAD_DPAD_UP, -1},
          {true, B_A, 2, PAD_EAST, -1}, {true, B_A, 0, PAD_COUNT, -1}},
         {{B_A, {KEY_K}, {PAD_EAST}, {PAD_SOUTH}, ""}, {B_SL_UP, {KEY_W}, {}, {}, ""}}, true},
    };
    const InputMap def = defaults();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InputMap m = def;
        for (const auto& [action, text] : c.setup) ASSERT_EQ(input_map_bind_map(&m, input_action_name(action), text), 1);
        // Operations build on each other, and the wanted bindings describe the state after the
        // last one; in between only the return values are checked.
        for (const Op& op : c.ops) {
            const int got = op.pad ? input_map_set_pad(&m, op.action, op.slot_or_layout, op.id)
                                   : input_map_set_key(&m, op.action, op.slot_or_layout, op.id);
            EXPECT_EQ(got, op.result) << "op on " << op.action << " with " << op.id;
        }
        for (const Want& w : c.want) expect_action(m, w);
        if (c.pads_default) {
            for (int l = 0; l < PAD_LAYOUT_COUNT; ++l) {
                // The counts must agree before the bytes are compared, or memcmp could match a
                // prefix and miss extra or lost entries.
                ASSERT_EQ(m.npads[l], def.npads[l]);
                EXPECT_EQ(memcmp(m.pads[l], def.pads[l], sizeof(PadBinding) * def.npads[l]), 0) << l;
            }
        }
        expect_round_trip(m);
    }
}

// Random texts and menu edits, from the defaults: the tables keep their invariants and every
// action's written text parses back to its bindings.
TEST(BindMap, RandomEditsRoundTrip) {
    // The fixed seed repeats the same edits on each run of a build, so a failure can be
    // reproduced.
    std::mt19937 rng(7);
    // Gives 0 to n - 1; n must be above zero because it is the divisor.
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    auto entry = [&]() -> std::string {
        switch (pick(8)) {
        // Ids start at 1 because id 0 has no name, and adding a null pointer to a std::string is
        // undefined.
        case 0: return std::string("key:") + input_key_name(1 + pick(KEY_COUNT - 1));
        // Upper case and the blank after the colon make the parser fold case and trim while it
        // reads random names.
        case 1: return std::string("PAD: ") + input_pad_name(1 + pick(PAD_COUNT - 1));
        case 2: return "key:default";
        case 3: return "pad:default";
        case 4: return "none";
        case 5: return "bogus";
        case 6: return std::string("pad:") + input_pad_name(1 + pick(PAD_COUNT - 1));
        default: return "";
        }
    };
    const InputMap def = defaults();
    for (int run = 0; run < 2000; ++run) {
        InputMap m = def;
        std::string steps;
        testing::internal::CaptureStderr();  // the parser's lines on bad entries
        for (int n = 1 + pick(6); n > 0; --n) {
            const int what = pick(3);
            if (what == 0) {
                std::string text;
                // Joins one to four entries. Empty ones produce doubled or trailing commas, and a
                // text may end up with nothing valid in it; the return value is ignored because
                // the map must stay sound either way.
                for (int e = 1 + pick(4); e > 0; --e) text += (text.empty() ? "" : pick(2) ? "," : " , ") + entry();
                const int action = pick(ACTION_COUNT);
                input_map_bind_map(&m, input_action_name(action), text.c_str());
                steps += std::string(input_action_name(action)) + "='" + text + "' ";
            } else if (what == 1) {
                // The key may be 0, which removes a slot's key, and the slot may lie past the
                // action's last key, so removing, replacing and appending are all reached.
                const int action = pick(ACTION_COUNT), slot = pick(3), key = pick(KEY_COUNT);
                input_map_set_key(&m, action, slot, key);
                steps += "set_key(" + std::to_string(action) + "," + std::to_string(slot) + "," + std::to_string(key) + ") ";
            } else {
                // Stays below 16 because stick directions and shake take no pads; pad 0, which
                // clears the action's pad, is included.
                const int action = pick(16), layout = pick(2), pad = pick(PAD_COUNT);
                input_map_set_pad(&m, action, layout, pad);
                steps += "set_pad(" + std::to_string(action) + "," + std::to_string(layout) + "," + std::to_string(pad) + ") ";
            }
        }
        testing::internal::GetCapturedStderr();
        SCOPED_TRACE(steps);
        // The table limits come first, since the checks after them read the tables up to these
        // counts.
        ASSERT_LE(m.nkeys, INPUT_BINDING_MAX);
        for (int l = 0; l < PAD_LAYOUT_COUNT; ++l) {
            ASSERT_LE(m.npads[l], INPUT_PAD_BINDING_MAX);
            for (int i = 0; i < m.npads[l]; ++i) ASSERT_LT(m.pads[l][i].action, 16);
        }
        // 255 is also as much as the parser reads, so a longer text would lose its end when read
        // back.
        for (int a = 0; a < ACTION_COUNT; ++a) ASSERT_LE(line_of(m, a).size(), 255u);
        expect_round_trip(m);
        // Stops at the first bad run, so the output shows one list of steps instead of many.
        if (HasFailure()) break;
    }
}

TEST(BindMap, TablesNeverPassTheirCapacity) {
    // 42 entries fit a 255-character text; three actions' worth overflow the tables.
    std::string keys, pads;
    // Each entry is six characters, so 42 of them make 252; one more would pass the 255 the parser
    // reads.
    for (int i = 0; i < 42; ++i) keys += "key:a,", pads += "pad:l,";
    InputMap m = defaults();
    // A swaps one default key for 42, which takes the table from 25 entries to 66. Later entries
    // that find no room are dropped, yet the call still returns 1 because some were accepted.
    for (int a : {B_A, B_B, B_X}) ASSERT_EQ(input_map_bind_map(&m, input_action_name(a), keys.c_str()), 1);
    EXPECT_EQ(m.nkeys, INPUT_BINDING_MAX);
    EXPECT_EQ(keys_of(m, B_A).size(), 42u);
    EXPECT_EQ(keys_of(m, B_X).size(), 1u);  // what was left of the table
    // Slot 3 is past Y's only key, so this would append. F9 is held by nobody, so no place is
    // freed, and the full table stays as it is.
    EXPECT_EQ(input_map_set_key(&m, B_Y, 3, KEY_F9), -1);
    EXPECT_EQ(m.nkeys, INPUT_BINDING_MAX);  // the menu's rebinding does not grow a full table
    // One text fills the pad tables of both layouts. ZR then gives up its own default pad and gets
    // back a single place in each.
    for (int a : {B_ZL, B_ZR}) ASSERT_EQ(input_map_bind_map(&m, input_action_name(a), pads.c_str()), 1);
    for (int l = 0; l < PAD_LAYOUT_COUNT; ++l) {
        EXPECT_EQ(m.npads[l], INPUT_PAD_BINDING_MAX) << l;
        EXPECT_EQ(pads_of(m, B_ZR, l).size(), 1u) << l;
    }
    EXPECT_EQ(input_map_set_pad(&m, B_ZR, 0, PAD_RPADDLE2), -1);
    EXPECT_LE(m.npads[0], INPUT_PAD_BINDING_MAX);
    EXPECT_LE(m.npads[1], INPUT_PAD_BINDING_MAX);

    // Eight bytes hold seven characters and the terminator, exactly "key:a, ". With size 0 nothing
    // may be written, not even a terminator, so the second check finds the earlier text intact.
    char small[8] = "xxxxxxx";
    input_map_line(&m, B_A, small, sizeof small);
    EXPECT_STREQ(small, "key:a, ");  // cut as snprintf cuts
    input_map_line(&m, B_A, small, 0);
    EXPECT_STREQ(small, "key:a, ");
}

TEST(BindMap, StatesToMasks) {
    InputMap m = defaults();
    uint8_t pads[PAD_COUNT] = {};
    pads[PAD_SOUTH] = 1;
    pads[PAD_BACK] = 1;
    EXPECT_EQ(input_map_pad_buttons_for(&m, pads, PAD_LAYOUT_NINTENDO), (1ull << B_B) | (1ull << B_MINUS));
    EXPECT_EQ(input_map_pad_buttons_for(&m, pads, PAD_LAYOUT_XBOX), (1ull << B_A) | (1ull << B_MINUS));
    // An unknown layout gives an empty mask instead of falling back to layout 0.
    EXPECT_EQ(input_map_pad_buttons_for(&m, pads, -1), 0u);
    // The versions without a map read the published one, which matches m because defaults() has
    // just reset it.
    EXPECT_EQ(input_map_pad_buttons(pads, PAD_LAYOUT_XBOX), (1ull << B_A) | (1ull << B_MINUS));

    uint8_t keys[KEY_COUNT] = {};
    // One key of each kind: W is a stick direction, J is B, 4 is DOWN and space is shake. Only J
    // and 4 belong in the button mask.
    keys[KEY_W] = keys[KEY_J] = keys[KEY_4] = keys[KEY_SPACE] = 1;
    EXPECT_EQ(input_map_buttons_for(&m, keys), (1ull << B_B) | (1ull << B_DOWN));  // no direction or shake bits
    EXPECT_EQ(input_map_buttons(keys), (1ull << B_B) | (1ull << B_DOWN));
    EXPECT_EQ(input_map_shake_for(&m, keys), 1);
    keys[KEY_SPACE] = 0;
    EXPECT_EQ(input_map_shake(keys), 0);
}

TEST(BindMap, KeysToSticks) {
    struct Case {
        std::vector<int> held;
        int stick;
        int32_t x, y;
    };
    // Opposite keys cancel before the length is set, so W, S and D together push fully right. Two
    // remaining directions share one full push: 32767 / sqrt(2) is 23169.8, rounded to 23170 on
    // each axis. Stick 0 follows WASD, stick 1 the arrow keys, and any other number stays centred.
    const Case cases[] = {
        {{}, 0, 0, 0},
        {{KEY_W}, 0, 0, 32767},
        {{KEY_A}, 0, -32767, 0},
        {{KEY_W, KEY_D}, 0, 23170, 23170},
        {{KEY_S, KEY_A}, 0, -23170, -23170},
        {{KEY_W, KEY_S}, 0, 0, 0},
        {{KEY_W, KEY_S, KEY_D}, 0, 32767, 0},
        {{KEY_A, KEY_D, KEY_W}, 0, 0, 32767},
        {{KEY_UP, KEY_LEFT}, 0, 0, 0},
        {{KEY_UP, KEY_LEFT}, 1, -23170, 23170},
        {{KEY_W}, 1, 0, 0},
        {{KEY_W}, 2, 0, 0},
    };
    const InputMap m = defaults();
    for (const Case& c : cases) {
        uint8_t keys[KEY_COUNT] = {};
        for (int k : c.held) keys[k] = 1;
        // Starting from 9 shows that both outputs are written even when the stick is centred.
        int32_t x = 9, y = 9;
        input_map_stick_for(&m, keys, c.stick, &x, &y);
        EXPECT_EQ(x, c.x) << c.held.size() << " keys, stick " << c.stick;
        EXPECT_EQ(y, c.y) << c.held.size() << " keys, stick " << c.stick;
    }
}

TEST(BindMap, MouseAndPadSticks) {
    struct MouseCase {
        double dx, dy, dt, sensitivity;
        int32_t x, y;
    };
    // For 10 and -20 pixels in 0.01 seconds the speeds are 1000 and -2000, a third and two thirds
    // of 3000: 10922 and 21845 once y is flipped. For 300 and 400 the push is far past full, so it
    // is scaled back along its direction, 0.6 and 0.8 of 32767. Zero or negative time or
    // sensitivity gives a centred stick.
    const MouseCase mouse[] = {
        {30, 0, 0.01, 1, 32767, 0},        // 3000 pixels a second: a full push
        {10, -20, 0.01, 1, 10922, 21845},  // y up, rounded to nearest
        {300, 400, 0.01, 1, 19660, -26214},  // scaled to length 32767
        {30, 0, 0, 1, 0, 0},
        {30, 0, -1, 1, 0, 0},
        {30, 0, 0.01, 0, 0, 0},
        {30, 0, 0.01, -1, 0, 0},
    };
    for (const MouseCase& c : mouse) {
        int32_t x = 9, y = 9;
        input_mouse_stick(c.dx, c.dy, c.dt, c.sensitivity, &x, &y);
        EXPECT_EQ(x, c.x) << c.dx << "," << c.dy << " over " << c.dt;
        EXPECT_EQ(y, c.y) << c.dx << "," << c.dy << " over " << c.dt;
    }

    struct PadCase {
        int32_t x, y;
        double dead;
        int32_t ox, oy;
    };
    // The range outside the dead zone is stretched to cover the full push. With 0.5 dead, 16384 is
    // 0.500015 of full; the excess doubled and multiplied by 32767 gives 1. A dead zone of 1
    // leaves nothing to stretch, so the result is zero.
    const PadCase pad[] = {
        {3000, 0, 0.1, 0, 0},            // inside the dead zone
        {32767, 0, 0.1, 32767, 0},       // a full push stays full
        {-32767, 0, 0.5, -32767, 0},
        {16384, 0, 0.5, 1, 0},           // just past the edge starts near zero
        {32767, 32767, 0.1, 23170, 23170},  // beyond the circle: direction kept, length 1
        {0, 0, 0, 0, 0},
        {32767, 32767, 1, 0, 0},         // no room left outside the dead zone
    };
    for (const PadCase& c : pad) {
        int32_t x = 9, y = 9;
        const double m = input_pad_stick(c.x, c.y, c.dead, &x, &y);
        // The returned length is that of the raw input, before the dead zone and the limit to the
        // circle, so a corner reports about 1.414.
        EXPECT_NEAR(m, std::sqrt((double)c.x * c.x + (double)c.y * c.y) / 32767.0, 1e-12);
        EXPECT_EQ(x, c.ox) << c.x << "," << c.y << " dead " << c.dead;
        EXPECT_EQ(y, c.oy) << c.x << "," << c.y << " dead " << c.dead;
    }
}

TEST(BindMap, CombinationGatesSwallowTheComboOncePerPress) {
    const uint64_t PLUS = 1ull << B_PLUS, MINUS = 1ull << B_MINUS, A = 1ull << B_A;
    struct Step {
        uint64_t in;
        int menu_open;
        int edge;
        uint64_t out;
        // The latch after the step: set when both buttons are down, and cleared only once both are
        // up.
        int held;
    };
    const Step steps[] = {
        {MINUS | A, 0, 0, MINUS | A, 0},    // Minus alone passes
        {MINUS | PLUS | A, 0, 1, A, 1},     // the press: once
        {MINUS | PLUS, 0, 0, 0, 1},         // still held: swallowed, no second edge
        {PLUS | A, 0, 0, A, 1},             // one of them held: still swallowed
        {A, 0, 0, A, 0},                    // released
        {PLUS, 0, 0, PLUS, 0},
        {PLUS | MINUS, 1, 1, 0, 1},         // a second press; the open menu clears everything
        {A, 1, 0, 0, 0},
    };
    // The caller owns the latch and passes it to every call; the steps depend on it and must run
    // in order.
    int held = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        uint64_t mask = s.in;
        // Four different nonzero values, so a stick that is cleared or moved by mistake is
        // noticed. They may become zero only while the menu is open.
        int32_t sticks[4] = {1, 2, 3, 4};
        EXPECT_EQ(input_menu_gate(&held, s.menu_open, &mask, sticks), s.edge) << "step " << i;
        EXPECT_EQ(mask, s.out) << "step " << i;
        EXPECT_EQ(held, s.held) << "step " << i;
        for (int k = 0; k < 4; ++k) EXPECT_EQ(sticks[k], s.menu_open ? 0 : k + 1) << "step " << i;
    }

    const uint64_t LS = 1ull << B_STICK_L, RS = 1ull << B_STICK_R;
    // The overlay gate follows the same latch but has no menu state or sticks, so the menu field
    // is unused here. After the step with nothing held, pressing both again gives a second edge.
    const Step overlay[] = {
        {LS, 0, 0, LS, 0}, {LS | RS | A, 0, 1, A, 1}, {LS | RS, 0, 0, 0, 1}, {RS, 0, 0, 0, 1}, {0, 0, 0, 0, 0},
        {LS | RS, 0, 1, 0, 1},
    };
    held = 0;
    for (size_t i = 0; i < std::size(overlay); ++i) {
        uint64_t mask = overlay[i].in;
        EXPECT_EQ(input_overlay_gate(&held, &mask), overlay[i].edge) << "step " << i;
        EXPECT_EQ(mask, overlay[i].out) << "step " << i;
        EXPECT_EQ(held, overlay[i].held) << "step " << i;
    }
}

TEST(BindMap, PadLayoutPick) {
    struct Case {
        const char* setting;
        int east_is_a;
        int layout;
    };
    // A recognized name decides alone, whatever its case: "xbox" gives layout 1 even where the
    // pad's east button is A. "auto", no setting and unknown text such as "xbox " with its
    // trailing blank go by that button instead: layout 0 if east is A, else layout 1.
    const Case cases[] = {
        {"positional", 0, 0}, {"Nintendo", 0, 0}, {"XBOX_PROMPTS", 0, 0}, {"xbox", 1, 1},
        {"auto", 1, 0},       {"auto", 0, 1},     {nullptr, 1, 0},        {nullptr, 0, 1},
        {"xbox ", 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(input_pad_layout_pick(c.setting, c.east_is_a), c.layout) << (c.setting ? c.setting : "(none)");
}

}  // namespace
