// Input bindings.
//
// Concurrency: the four maps are read on every poll by the input thread and the game's threads
// while a settings change rebuilds them. A set, once published, is never written or freed:
// builders make a new set under `build` (which serialises only the builders) and publish it with
// one release store of `current`; readers load that pointer and take no lock. To keep memory
// bounded, a rebuild that yields a set equal to one made before publishes that older set again.
#include "services/input_bind.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "base/log.h"
#include "platform/platform.h"

namespace {

// Covers the actions A to DOWN at the head of ACTION_NAMES. The stick directions and SHAKE come
// after them and take keys only, so "action < BUTTON_ACTIONS" decides whether pad entries are
// accepted.
constexpr int BUTTON_ACTIONS = 16;  // actions that gamepad buttons may produce
constexpr int TEXT_MAX = 255;       // a binding text is read up to this many characters
constexpr int BIND_SETTINGS = (int)INPUT_PLAYERS * (int)ACTION_COUNT;

// Indexed by action, so the order must follow the action ids. The names also end the setting names
// that input_map_configure reads, so changing one changes which setting is looked up.
const char* const ACTION_NAMES[ACTION_COUNT] = {
    "A",           "B",        "X",            "Y",           "LCLICK",      "RCLICK",   "L",
    "R",           "ZL",       "ZR",           "PLUS",        "MINUS",       "LEFT",     "UP",
    "RIGHT",       "DOWN",     "LSTICK_LEFT",  "LSTICK_UP",   "LSTICK_RIGHT", "LSTICK_DOWN",
    "RSTICK_LEFT", "RSTICK_UP", "RSTICK_RIGHT", "RSTICK_DOWN", "SHAKE",
};

// Indexed by key id. Entry 0 is null because id 0 means "no key"; find_name skips it, so a search
// can't return 0. The punctuation names, minus to grave, sit at ids 85 to 95.
const char* const KEY_NAMES[KEY_COUNT] = {
    nullptr,    "a",         "b",        "c",          "d",        "e",         "f",
    "g",        "h",         "i",        "j",          "k",        "l",         "m",
    "n",        "o",         "p",        "q",          "r",        "s",         "t",
    "u",        "v",         "w",        "x",          "y",        "z",         "0",
    "1",        "2",         "3",        "4",          "5",        "6",         "7",
    "8",        "9",         "space",    "tab",        "lshift",   "lctrl",     "up",
    "down",     "left",      "right",    "mouse_l",    "mouse_r",  "mouse_m",   "mouse_x1",
    "mouse_x2", "enter",     "backspace", "rshift",    "rctrl",    "lalt",      "capslock",
    "insert",   "delete",    "home",     "end",        "pageup",   "pagedown",  "f2",
    "f3",       "f4",        "f5",       "f6",         "f7",       "f9",        "f12",
    "num0",     "num1",      "num2",     "num3",       "num4",     "num5",      "num6",
    "num7",     "num8",      "num9",     "num_add",    "num_sub",  "num_mul",   "num_div",
    "num_decimal", "minus",  "equals",   "lbracket",   "rbracket", "semicolon", "apostrophe",
    "comma",    "period",    "slash",    "backslash",  "grave",
};

// Indexed by pad id, with 0 again meaning none. The four paddles have names but no default
// binding, so they do nothing until a binding text or the menu assigns them.
const char* const PAD_NAMES[PAD_COUNT] = {
    nullptr,         "south",      "east",     "west",     "north",    "lstick",   "rstick",
    "l",             "r",          "start",    "back",     "dpad_left", "dpad_up", "dpad_right",
    "dpad_down",     "zl",         "zr",       "lpaddle1", "rpaddle1", "lpaddle2", "rpaddle2",
};

// One key per action, and no key twice.
constexpr Binding DEFAULT_KEYS[] = {
    {KEY_W, B_SL_UP},     {KEY_A, B_SL_LEFT},     {KEY_S, B_SL_DOWN},     {KEY_D, B_SL_RIGHT},
    {KEY_UP, B_SR_UP},    {KEY_LEFT, B_SR_LEFT},  {KEY_DOWN, B_SR_DOWN},  {KEY_RIGHT, B_SR_RIGHT},
    {KEY_K, B_A},         {KEY_J, B_B},           {KEY_I, B_X},           {KEY_U, B_Y},
    {KEY_Q, B_L},         {KEY_E, B_R},           {KEY_Z, B_ZL},          {KEY_C, B_ZR},
    {KEY_ENTER, B_PLUS},  {KEY_BACKSPACE, B_MINUS}, {KEY_F, B_STICK_L},   {KEY_H, B_STICK_R},
    {KEY_1, B_LEFT},      {KEY_2, B_UP},          {KEY_3, B_RIGHT},       {KEY_4, B_DOWN},
    {KEY_SPACE, B_SHAKE},
};

// One pad per button action in each layout. The layouts differ only in the four face buttons:
// south is B in the first and A in the second. input_map_set_pad relies on this when it copies A,
// B, X and Y across.
constexpr PadBinding DEFAULT_PADS[PAD_LAYOUT_COUNT][BUTTON_ACTIONS] = {
    {{PAD_SOUTH, B_B}, {PAD_EAST, B_A}, {PAD_WEST, B_Y}, {PAD_NORTH, B_X}, {PAD_LSTICK, B_STICK_L},
     {PAD_RSTICK, B_STICK_R}, {PAD_L, B_L}, {PAD_R, B_R}, {PAD_START, B_PLUS}, {PAD_BACK, B_MINUS},
     {PAD_DPAD_LEFT, B_LEFT}, {PAD_DPAD_UP, B_UP}, {PAD_DPAD_RIGHT, B_RIGHT}, {PAD_DPAD_DOWN, B_DOWN},
     {PAD_ZL, B_ZL}, {PAD_ZR, B_ZR}},
    {{PAD_SOUTH, B_A}, {PAD_EAST, B_B}, {PAD_WEST, B_X}, {PAD_NORTH, B_Y}, {PAD_LSTICK, B_STICK_L},
     {PAD_RSTICK, B_STICK_R}, {PAD_L, B_L}, {PAD_R, B_R}, {PAD_START, B_PLUS}, {PAD_BACK, B_MINUS},
     {PAD_DPAD_LEFT, B_LEFT}, {PAD_DPAD_UP, B_UP}, {PAD_DPAD_RIGHT, B_RIGHT}, {PAD_DPAD_DOWN, B_DOWN},
     {PAD_ZL, B_ZL}, {PAD_ZR, B_ZR}},
};

// Runs at compile time. The counts start at zero and serve as the append index, and unused entries
// stay zero.
constexpr InputMap make_default() {
    InputMap m{};
    for (const Binding& b : DEFAULT_KEYS) m.keys[m.nkeys++] = b;
    for (int l = 0; l < PAD_LAYOUT_COUNT; ++l)
        for (const PadBinding& p : DEFAULT_PADS[l]) m.pads[l][m.npads[l]++] = p;
    return m;
}
constexpr InputMap DEFAULT_MAP = make_default();

// All players' maps travel in one set, so a single pointer store switches them together. The older
// link is used only by builders holding the build lock.
struct InputMapSet {
    InputMap m[INPUT_PLAYERS];
    InputMapSet* older;  // every set made, newest first
};

constexpr InputMapSet make_default_set() {
    InputMapSet s{};
    for (InputMap& m : s.m) m = DEFAULT_MAP;
    return s;
}
// Static and not linked into S.made, which is why publish compares against it separately. It is
// also the first value of S.current, so readers have valid maps before anything is configured.
constexpr InputMapSet DEFAULT_SET = make_default_set();

// Everything here except current is touched only while build is held.
struct BindState {
    PlatMutex build{};                          // serialises builders only
    const InputMapSet* current = &DEFAULT_SET;  // published with a release store
    InputMapSet* made = nullptr;                // never freed: readers may still hold any of them
    const InputMapSet* configured = nullptr;    // what input_map_configure last published
    const char* seen[BIND_SETTINGS] = {};       // the raw values it was built from
};
// constinit rules out a runtime initialiser, so the default maps can be read even by code that
// runs during static initialisation.
constinit BindState S;

// ---- small helpers ----

char lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

// The loop stops at the end of the shorter string, and the last comparison is true only if both
// ended there, so "l" does not match "lshift".
bool ieq(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (lower(*a) != lower(*b)) return false;
    return *a == *b;
}

// If s is shorter than the prefix, its terminator fails the comparison, so nothing past the end of
// s is read.
bool iprefix(const char* s, const char* prefix) {
    for (; *prefix; ++s, ++prefix)
        if (lower(*s) != lower(*prefix)) return false;
    return true;
}

int find_name(const char* const* names, int count, const char* name) {
    for (int i = 0; i < count; ++i)
        if (names[i] && ieq(names[i], name)) return i;
    return -1;
}

// Entry counts as the readers see them: a map handed in is trusted no further than its tables.
int nkeys_of(const InputMap* m) { return std::clamp(m->nkeys, 0, (int32_t)INPUT_BINDING_MAX); }
int npads_of(const InputMap* m, int layout) {
    return std::clamp(m->npads[layout], 0, (int32_t)INPUT_PAD_BINDING_MAX);
}

bool valid_layout(int layout) { return layout >= 0 && layout < PAD_LAYOUT_COUNT; }

// Removes every key entry of the action (the others keep their order), then appends the list.
void put_keys(InputMap* m, int action, const uint8_t* list, int n) {
    // Compacts in place: w never passes r, so no entry is overwritten before it is read. The
    // action's entries move to the end of the table, and whatever does not fit is dropped.
    int w = 0;
    const int count = nkeys_of(m);
    for (int r = 0; r < count; ++r)
        if (m->keys[r].action != action) m->keys[w++] = m->keys[r];
    for (int i = 0; i < n && w < INPUT_BINDING_MAX; ++i) m->keys[w++] = Binding{list[i], (uint8_t)action};
    for (int i = w; i < INPUT_BINDING_MAX; ++i) m->keys[i] = Binding{};
    m->nkeys = w;
}

// The same as put_keys for one layout's table; the other layout is left alone.
void put_pads(InputMap* m, int layout, int action, const uint8_t* list, int n) {
    PadBinding* t = m->pads[layout];
    int w = 0;
    const int count = npads_of(m, layout);
    for (int r = 0; r < count; ++r)
        if (t[r].action != action) t[w++] = t[r];
    for (int i = 0; i < n && w < INPUT_PAD_BINDING_MAX; ++i) t[w++] = PadBinding{list[i], (uint8_t)action};
    for (int i = w; i < INPUT_PAD_BINDING_MAX; ++i) t[i] = PadBinding{};
    m->npads[layout] = w;
}

// Equal as multisets of ids below 256.
bool same_multiset(const uint8_t* a, int na, const uint8_t* b, int nb) {
    if (na != nb) return false;
    // Counts up for a and down for b. As the lengths are equal, no count below zero means
    // equality: for {3,3,5} against {3,5,5}, the second 5 reaches -1.
    int count[256] = {};
    for (int i = 0; i < na; ++i) ++count[a[i]];
    for (int i = 0; i < nb; ++i)
        if (--count[b[i]] < 0) return false;
    return true;
}

// Order matters here, unlike in same_multiset.
bool same_list(const uint8_t* a, int na, const uint8_t* b, int nb) {
    return na == nb && std::equal(a, a + na, b);
}

// Ignores order, so a default list that was merely rearranged still counts as default and
// input_map_line writes nothing for it.
bool keys_at_default(const InputMap* m, int action) {
    uint8_t mine[INPUT_BINDING_MAX], def[INPUT_BINDING_MAX];
    const int n = input_map_keys_of(m, action, mine, INPUT_BINDING_MAX);
    const int nd = input_map_keys_of(&DEFAULT_MAP, action, def, INPUT_BINDING_MAX);
    return same_multiset(mine, n, def, nd);
}

bool pads_at_default(const InputMap* m, int action, int layout) {
    uint8_t mine[INPUT_PAD_BINDING_MAX], def[INPUT_PAD_BINDING_MAX];
    const int n = input_map_pads_of(m, action, layout, mine, INPUT_PAD_BINDING_MAX);
    const int nd = input_map_pads_of(&DEFAULT_MAP, action, layout, def, INPUT_PAD_BINDING_MAX);
    return same_multiset(mine, n, def, nd);
}

// Compares the tables in their stored order. The same bindings reached through different edits can
// therefore differ here, and publish then keeps them as separate sets.
bool maps_equal(const InputMap& a, const InputMap& b) {
    if (a.nkeys != b.nkeys || memcmp(a.keys, b.keys, sizeof(Binding) * nkeys_of(&a)) != 0) return false;
    for (int l = 0; l < PAD_LAYOUT_COUNT; ++l)
        if (a.npads[l] != b.npads[l] || memcmp(a.pads[l], b.pads[l], sizeof(PadBinding) * npads_of(&a, l)) != 0)
            return false;
    return true;
}

bool sets_equal(const InputMapSet& s, const InputMap* maps) {
    for (int p = 0; p < INPUT_PLAYERS; ++p)
        if (!maps_equal(s.m[p], maps[p])) return false;
    return true;
}

// The acquire load pairs with the release store in publish: whoever sees the new pointer also sees
// the finished contents of the set.
const InputMapSet* current_set() { return __atomic_load_n(&S.current, __ATOMIC_ACQUIRE); }

// Under S.build: publishes a set equal to maps, reusing an earlier one when there is one.
const InputMapSet* publish(const InputMap* maps) {
    const InputMapSet* found = nullptr;
    if (sets_equal(DEFAULT_SET, maps)) found = &DEFAULT_SET;
    for (InputMapSet* s = S.made; s && !found; s = s->older)
        if (sets_equal(*s, maps)) found = s;
    if (!found) {
        // A new set is filled in completely before the store below makes it visible. After that it
        // must not be written, because readers use it without a lock.
        InputMapSet* s = (InputMapSet*)malloc(sizeof(InputMapSet));
        if (!s) rt_fatal("input: out of memory");
        memcpy(s->m, maps, sizeof s->m);
        s->older = S.made;
        S.made = s;
        found = s;
    }
    __atomic_store_n(&S.current, found, __ATOMIC_RELEASE);
    return found;
}

// A corrupt id in a hand-made map still writes a parsable (ignored) entry.
const char* name_or(const char* name) { return name ? name : "?"; }

// Null and empty both count as unset, so a change from one to the other does not cause a rebuild.
bool same_value(const char* a, const char* b) {
    const bool ea = !a || !*a, eb = !b || !*b;
    if (ea || eb) return ea == eb;
    return strcmp(a, b) == 0;
}

// Appends formatted text to a fixed buffer, never past its end.
struct Text {
    char* buf;
    size_t cap;
    size_t len;
    // Keeps one byte for the terminator and silently cuts what does not fit. The creator must
    // supply a buffer of at least one byte and start it as an empty string.
    void add(const char* s) {
        while (*s && len + 1 < cap) buf[len++] = *s++;
        buf[len] = 0;
    }
    // Builds the comma-separated form that input_map_bind_map parses, for example "key:a, key:b".
    void entry(const char* kind, const char* name) {
        if (len) add(", ");
        add(kind);
        add(name);
    }
};

// The pad entries of a button action's text, when the two layouts can be told apart only as
// "the defaults plus the same extra pads" (what "pad:default, pad:x" parses to).
bool defaults_plus_extra(const uint8_t (*lists)[INPUT_PAD_BINDING_MAX], const int* n, int action, int* extra_at) {
    // Example for action A: {east, l} in the first layout and {south, l} in the second each start
    // with their own default and share the extra l. The result is true with *extra_at = 1, and the
    // text becomes "pad:default, pad:l".
    int nd[PAD_LAYOUT_COUNT];
    uint8_t def[PAD_LAYOUT_COUNT][INPUT_PAD_BINDING_MAX];
    for (int l = 0; l < PAD_LAYOUT_COUNT; ++l) {
        nd[l] = input_map_pads_of(&DEFAULT_MAP, action, l, def[l], INPUT_PAD_BINDING_MAX);
        // The defaults must come first and in their own order, because the parser always places
        // them ahead of the named pads.
        if (n[l] < nd[l] || !std::equal(def[l], def[l] + nd[l], lists[l])) return false;
    }
    if (nd[0] != nd[1] || !same_list(lists[0] + nd[0], n[0] - nd[0], lists[1] + nd[1], n[1] - nd[1])) return false;
    *extra_at = nd[0];
    return true;
}

}  // namespace

// ---- vocabulary ----

const char* input_action_name(int action) {
    return action >= 0 && action < ACTION_COUNT ? ACTION_NAMES[action] : nullptr;
}
// Id 0 gives null just as an id out of range does; input_map_line turns that null into "?".
const char* input_key_name(int key) { return key > 0 && key < KEY_COUNT ? KEY_NAMES[key] : nullptr; }
const char* input_pad_name(int pad) { return pad > 0 && pad < PAD_COUNT ? PAD_NAMES[pad] : nullptr; }

// ---- queries ----

int input_map_keys_of(const InputMap* map, int action, uint8_t* out, int max) {
    // Results come in table order, and that position is the slot number input_map_set_key takes.
    // The list stops at max without telling the caller there was more.
    int n = 0;
    const int count = nkeys_of(map);
    for (int i = 0; i < count && n < max; ++i)
        if (map->keys[i].action == action) out[n++] = map->keys[i].key;
    return n;
}

int input_map_pads_of(const InputMap* map, int action, int layout, uint8_t* out, int max) {
    if (!valid_layout(layout)) return 0;
    int n = 0;
    const int count = npads_of(map, layout);
    for (int i = 0; i < count && n < max; ++i)
        if (map->pads[layout][i].action == action) out[n++] = map->pads[layout][i].pad;
    return n;
}

// ---- parser ----

int input_map_bind_map(InputMap* map, const char* name, const char* text) {
    if (!name) name = "";
    const int action = find_name(ACTION_NAMES, ACTION_COUNT, name);
    if (action < 0) {
        rt_log("input: bind: unknown button '%s'", name);
        return 0;
    }
    char buf[TEXT_MAX + 1];
    // Works on a copy because the parser cuts the text up in place. Text beyond TEXT_MAX is
    // dropped, which can leave the last entry incomplete.
    snprintf(buf, sizeof buf, "%s", text ? text : "");

    uint8_t keys[INPUT_BINDING_MAX], pads[INPUT_PAD_BINDING_MAX];
    int nkeys = 0, npads = 0;
    bool none = false, key_default = false, pad_default = false, bad = false;
    // s moves on to the next entry, or to null after the last, before the current one is examined,
    // so the continue for an empty entry can't loop forever.
    for (char* s = buf; s;) {
        char* comma = strchr(s, ',');
        if (comma) *comma = 0;
        char* e = s;
        s = comma ? comma + 1 : nullptr;
        while (*e == ' ' || *e == '\t') ++e;
        char* end = e + strlen(e);
        while (end > e && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n')) --end;
        *end = 0;
        if (!*e) continue;

        bool ok = false;
        // "none" adds nothing and removes nothing; it only makes an empty result acceptable.
        // "none, key:a" therefore binds just a.
        if (ieq(e, "none")) {
            none = ok = true;
        } else if (iprefix(e, "pad:") && action < BUTTON_ACTIONS) {
            const char* v = e + 4;
            while (*v == ' ' || *v == '\t') ++v;
            const int pad = find_name(PAD_NAMES, PAD_COUNT, v);
            if (ieq(v, "default")) {
                pad_default = ok = true;
            } else if (pad > 0 && npads < INPUT_PAD_BINDING_MAX) {
                pads[npads++] = (uint8_t)pad;
                ok = true;
            }
        } else if (iprefix(e, "key:")) {
            const char* v = e + 4;
            while (*v == ' ' || *v == '\t') ++v;
            const int key = find_name(KEY_NAMES, KEY_COUNT, v);
            if (ieq(v, "default")) {
                key_default = ok = true;
            } else if (key > 0 && nkeys < INPUT_BINDING_MAX) {
                keys[nkeys++] = (uint8_t)key;
                ok = true;
            }
        }
        // Reached for an unknown name, a pad entry on a stick direction or SHAKE, or an entry
        // beyond the table's size. The other entries of the text still count.
        if (!ok) {
            bad = true;
            rt_log("input: bind %s: ignoring '%s' (expected pad:<name> or key:<name>; stick directions take keys "
                   "only)",
                   name, e);
        }
    }
    // Without one usable entry the map is left untouched, so a text made only of mistakes does not
    // unbind the action.
    if (!nkeys && !npads && !none && !key_default && !pad_default) {
        if (bad) rt_log("input: bind %s: no valid entry, keeping the defaults", name);
        return 0;
    }

    uint8_t list[INPUT_BINDING_MAX];
    // The text replaces both the key and the pad lists. "key:a" alone on a button also clears its
    // pads, and keeping them takes "pad:default". Defaults go in first wherever they stood in the
    // text.
    int n = key_default ? input_map_keys_of(&DEFAULT_MAP, action, list, INPUT_BINDING_MAX) : 0;
    for (int i = 0; i < nkeys && n < INPUT_BINDING_MAX; ++i) list[n++] = keys[i];
    put_keys(map, action, list, n);

    for (int l = 0; l < PAD_LAYOUT_COUNT; ++l) {
        // "pad:default" is resolved for each layout: for B it gives south in the first and east in
        // the second. Pads given by name go into both layouts alike.
        n = pad_default ? input_map_pads_of(&DEFAULT_MAP, action, l, list, INPUT_PAD_BINDING_MAX) : 0;
        for (int i = 0; i < npads && n < INPUT_PAD_BINDING_MAX; ++i) list[n++] = pads[i];
        put_pads(map, l, action, list, n);
    }
    return 1;
}

// ---- writer ----

void input_map_line(const InputMap* map, int action, char* out, int capacity) {
    char buf[4096];
    Text t{buf, sizeof buf, 0};
    buf[0] = 0;
    if (action >= 0 && action < ACTION_COUNT) {
        const bool button = action < BUTTON_ACTIONS;
        const bool keys_def = keys_at_default(map, action);
        const bool pads_def = !button || (pads_at_default(map, action, 0) && pads_at_default(map, action, 1));
        // An action at its defaults gives an empty text, as does an action out of range.
        if (!keys_def || !pads_def) {
            if (keys_def) {
                // Written out even though nothing changed here, because the parser would unbind
                // the keys if the text named only pads.
                t.entry("key:", "default");
            } else {
                uint8_t keys[INPUT_BINDING_MAX];
                const int n = input_map_keys_of(map, action, keys, INPUT_BINDING_MAX);
                for (int i = 0; i < n; ++i) t.entry("key:", name_or(input_key_name(keys[i])));
            }
            if (button) {
                uint8_t pads[PAD_LAYOUT_COUNT][INPUT_PAD_BINDING_MAX];
                int n[PAD_LAYOUT_COUNT];
                for (int l = 0; l < PAD_LAYOUT_COUNT; ++l)
                    n[l] = input_map_pads_of(map, action, l, pads[l], INPUT_PAD_BINDING_MAX);
                int from = 0;
                if (pads_def) {
                    t.entry("pad:", "default");
                    // Starts the loop below at the end of the list, so "pad:default" is not
                    // followed by the same pads by name.
                    from = n[0];
                } else if (!same_list(pads[0], n[0], pads[1], n[1]) && defaults_plus_extra(pads, n, action, &from)) {
                    // The layouts differ only by their defaults: the plain list would lose layout 1's.
                    t.entry("pad:", "default");
                }
                // Only the first layout's list is written, since named pads apply to both layouts
                // when the text is read back.
                for (int i = from; i < n[0]; ++i) t.entry("pad:", name_or(input_pad_name(pads[0][i])));
            }
            // An unbound action needs an explicit word, because the parser treats an empty text as
            // "keep the defaults".
            if (!t.len) t.add("none");
        }
    }
    if (capacity > 0) snprintf(out, (size_t)capacity, "%s", buf);
}

// ---- menu rebinding ----

int input_map_set_key(InputMap* map, int action, int slot, int key) {
    // slot is an index into the action's own key list. The result is the action that lost the key,
    // or -1 when none did or an argument is out of range.
    if (action < 0 || action >= ACTION_COUNT || key < 0 || key >= KEY_COUNT) return -1;
    uint8_t mine[INPUT_BINDING_MAX];
    int n = input_map_keys_of(map, action, mine, INPUT_BINDING_MAX);
    int loser = -1;
    // Key 0 removes the entry at slot and closes the gap; a slot without an entry changes nothing.
    if (key == 0) {
        if (slot >= 0 && slot < n) {
            std::copy(mine + slot + 1, mine + n, mine + slot);
            --n;
        }
    } else {
        const int count = nkeys_of(map);
        for (int i = 0; i < count; ++i)
            if (map->keys[i].key == key && map->keys[i].action != action) loser = map->keys[i].action;
        if (loser >= 0) {
            uint8_t theirs[INPUT_BINDING_MAX];
            const int nt = input_map_keys_of(map, loser, theirs, INPUT_BINDING_MAX);
            const int kept = (int)(std::remove(theirs, theirs + nt, (uint8_t)key) - theirs);
            put_keys(map, loser, theirs, kept);
        }
        // The key is taken out of the action's own list first so that it can't appear twice. With
        // {K, J}, slot 0 and key J, the list shrinks to {K} and then becomes {J}. A slot past the
        // end appends, if there is room.
        n = (int)(std::remove(mine, mine + n, (uint8_t)key) - mine);
        if (slot >= 0 && slot < n)
            mine[slot] = (uint8_t)key;
        else if (n < INPUT_BINDING_MAX)
            mine[n++] = (uint8_t)key;
    }
    put_keys(map, action, mine, n);
    return loser;
}

int input_map_set_pad(InputMap* map, int action, int layout, int pad) {
    // Unlike input_map_set_key, this replaces the action's whole list in the layout with the one
    // pad, or with nothing for pad 0. It returns the action that lost the pad, or -1.
    if (action < 0 || action >= BUTTON_ACTIONS || !valid_layout(layout) || pad < 0 || pad >= PAD_COUNT) return -1;
    uint8_t mine[INPUT_PAD_BINDING_MAX];
    const int n = input_map_pads_of(map, action, layout, mine, INPUT_PAD_BINDING_MAX);
    int loser = -1;
    if (pad != 0) {
        const int count = npads_of(map, layout);
        for (int i = 0; i < count; ++i)
            if (map->pads[layout][i].pad == pad && map->pads[layout][i].action != action)
                loser = map->pads[layout][i].action;
        if (loser >= 0) {
            uint8_t theirs[INPUT_PAD_BINDING_MAX];
            const int nt = input_map_pads_of(map, loser, layout, theirs, INPUT_PAD_BINDING_MAX);
            int kept = (int)(std::remove(theirs, theirs + nt, (uint8_t)pad) - theirs);
            // Swaps rather than leaving the loser empty. From the first layout's defaults, giving
            // A the south pad takes it from B, and B receives A's former east.
            if (n > 0 && mine[0] != pad && kept < INPUT_PAD_BINDING_MAX) theirs[kept++] = mine[0];
            put_pads(map, layout, loser, theirs, kept);
        }
    }
    const uint8_t only = (uint8_t)pad;
    put_pads(map, layout, action, &only, pad != 0 ? 1 : 0);

    // Once every button of this layout is back at its defaults, both layouts are restored.
    // Otherwise the other layout would keep the face buttons copied into it by earlier edits.
    bool all_default = true;
    for (int a = 0; a < BUTTON_ACTIONS && all_default; ++a) all_default = pads_at_default(map, a, layout);
    if (all_default) {
        memcpy(map->pads, DEFAULT_MAP.pads, sizeof map->pads);
        memcpy(map->npads, DEFAULT_MAP.npads, sizeof map->npads);
        return loser;
    }
    // A customised gamepad acts the same in both layouts.
    const int other = 1 - layout;
    // The face buttons are copied because they are what differs between the default layouts; the
    // two edited actions go along. loser may be -1 and is skipped, and a repeated action just
    // writes the same list again.
    const int copied[] = {B_A, B_B, B_X, B_Y, action, loser};
    for (int a : copied) {
        if (a < 0) continue;
        uint8_t list[INPUT_PAD_BINDING_MAX];
        const int nl = input_map_pads_of(map, a, layout, list, INPUT_PAD_BINDING_MAX);
        put_pads(map, other, a, list, nl);
    }
    return loser;
}

// A recognised setting wins over the gamepad's own report. Null or an unknown word falls through
// to east_is_a. "xbox_prompts" picks the same layout as "positional", not the one "xbox" picks.
int input_pad_layout_pick(const char* setting, int east_is_a) {
    if (setting) {
        if (ieq(setting, "positional") || ieq(setting, "nintendo") || ieq(setting, "xbox_prompts"))
            return PAD_LAYOUT_NINTENDO;
        if (ieq(setting, "xbox")) return PAD_LAYOUT_XBOX;
    }
    return east_is_a ? PAD_LAYOUT_NINTENDO : PAD_LAYOUT_XBOX;
}

// ---- the published maps ----

const InputMap* input_map_for_player(int player) {
    // A player out of range gets player 0's map. The returned pointer stays valid because sets are
    // never freed, but it shows later changes only when asked for again.
    if (player < 0 || player >= INPUT_PLAYERS) player = 0;
    return &current_set()->m[player];
}

void input_map_reset() {
    plat_mutex_lock(&S.build);
    InputMap maps[INPUT_PLAYERS];
    for (InputMap& m : maps) m = DEFAULT_MAP;
    publish(maps);
    // Forgetting the configured set makes the next input_map_configure rebuild from the settings
    // even if no value changed.
    S.configured = nullptr;
    plat_mutex_unlock(&S.build);
}

int input_map_bind(const char* name, const char* text) {
    plat_mutex_lock(&S.build);
    InputMap maps[INPUT_PLAYERS];
    // Edits a copy of the published maps, as the published set itself must not change. Only player
    // 0's map is edited, and the next rebuild in input_map_configure starts from the defaults
    // again, dropping this edit.
    memcpy(maps, current_set()->m, sizeof maps);
    const int changed = input_map_bind_map(&maps[0], name, text);
    if (changed) publish(maps);
    plat_mutex_unlock(&S.build);
    return changed;
}

void input_map_configure() {
    plat_mutex_lock(&S.build);
    const char* values[BIND_SETTINGS];
    char names[BIND_SETTINGS][32];
    // i runs through all actions of one player before the next. With the 25 action names, i = 27
    // is player 1 and action 2, so the setting is KEZ_P2_BIND_X; player 0's names carry no number.
    for (int i = 0; i < BIND_SETTINGS; ++i) {
        const int player = i / ACTION_COUNT;
        const char* action = ACTION_NAMES[i % ACTION_COUNT];
        if (player == 0)
            snprintf(names[i], sizeof names[i], "KEZ_BIND_%s", action);
        else
            snprintf(names[i], sizeof names[i], "KEZ_P%d_BIND_%s", player + 1, action);
        values[i] = cfg_get(names[i]);
    }
    // Every entry point rebuilds when any setting changes: an unchanged set of binding values
    // gives the maps already published, so neither they nor their log lines are made again.
    bool unchanged = S.configured && S.configured == current_set();
    // The raw values are compared only if the configured set is still the current one, so a bind
    // or reset that published another set in between forces a rebuild.
    for (int i = 0; i < BIND_SETTINGS && unchanged; ++i) unchanged = same_value(values[i], S.seen[i]);
    if (!unchanged) {
        InputMap maps[INPUT_PLAYERS];
        for (InputMap& m : maps) m = DEFAULT_MAP;
        // Each setting replaces only its own action's lists on top of the defaults. Unlike the
        // menu functions it takes nothing from other actions, so one key can end up driving two of
        // them.
        for (int i = 0; i < BIND_SETTINGS; ++i) {
            if (!values[i] || !*values[i]) continue;
            if (input_map_bind_map(&maps[i / ACTION_COUNT], ACTION_NAMES[i % ACTION_COUNT], values[i]))
                rt_log("input: %s = %s", names[i] + 4, values[i]);
        }
        S.configured = publish(maps);
        memcpy(S.seen, values, sizeof S.seen);  // settings values stay valid for the process's life
    }
    plat_mutex_unlock(&S.build);
}

// ---- states to masks and sticks ----

uint64_t input_map_pad_buttons_for(const InputMap* map, const uint8_t* pad_state, int layout) {
    if (!valid_layout(layout)) return 0;
    // pad_state is indexed by pad id, and nonzero means held. Several pads on one action simply
    // set the same bit.
    uint64_t mask = 0;
    const int count = npads_of(map, layout);
    for (int i = 0; i < count; ++i) {
        const PadBinding b = map->pads[layout][i];
        // The remainder keeps the shift below 64 even if a map holds a corrupt action.
        if (b.pad < PAD_COUNT && pad_state[b.pad]) mask |= 1ull << (b.action % 64);
    }
    return mask;
}
uint64_t input_map_pad_buttons(const uint8_t* pad_state, int layout) {
    return input_map_pad_buttons_for(input_map_for_player(0), pad_state, layout);
}

uint64_t input_map_buttons_for(const InputMap* map, const uint8_t* key_state) {
    uint64_t mask = 0;
    const int count = nkeys_of(map);
    for (int i = 0; i < count; ++i) {
        const Binding b = map->keys[i];
        // Stick directions and SHAKE are left out of the mask; input_map_stick_for and
        // input_map_shake_for report them.
        if (b.action < BUTTON_ACTIONS && b.key < KEY_COUNT && key_state[b.key]) mask |= 1ull << b.action;
    }
    return mask;
}
uint64_t input_map_buttons(const uint8_t* key_state) { return input_map_buttons_for(input_map_for_player(0), key_state); }

int input_map_shake_for(const InputMap* map, const uint8_t* key_state) {
    const int count = nkeys_of(map);
    for (int i = 0; i < count; ++i)
        if (map->keys[i].action == B_SHAKE && map->keys[i].key < KEY_COUNT && key_state[map->keys[i].key]) return 1;
    return 0;
}
int input_map_shake(const uint8_t* key_state) { return input_map_shake_for(input_map_for_player(0), key_state); }

void input_map_stick_for(const InputMap* map, const uint8_t* key_state, int stick, int32_t* x, int32_t* y) {
    *x = *y = 0;
    if (stick != 0 && stick != 1) return;
    // Relies on each stick's four direction actions having consecutive ids in this order.
    const int first = stick == 0 ? B_SL_LEFT : B_SR_LEFT;  // left, up, right, down
    int held[4] = {};
    const int count = nkeys_of(map);
    for (int i = 0; i < count; ++i) {
        const int d = map->keys[i].action - first;
        if (d >= 0 && d < 4 && map->keys[i].key < KEY_COUNT && key_state[map->keys[i].key]) held[d] = 1;
    }
    // Opposite directions cancel: left, right and up held together give a plain full "up".
    const int dx = held[2] - held[0], dy = held[1] - held[3];
    // On a diagonal each axis is shortened so that the stick's length stays that of a single
    // direction.
    const int32_t k = (dx == 0 || dy == 0) ? 32767 : 23170;  // 23170 = 32767 / sqrt(2)
    *x = dx * k;
    *y = dy * k;
}
void input_map_stick(const uint8_t* key_state, int stick, int32_t* x, int32_t* y) {
    input_map_stick_for(input_map_for_player(0), key_state, stick, x, y);
}

void input_mouse_stick(double dx, double dy, double dt, double sensitivity, int32_t* x, int32_t* y) {
    *x = *y = 0;
    // Written this way round so that a dt that is not a number also leaves the stick centred.
    if (!(dt > 0)) return;
    // At sensitivity 1, full deflection is a movement of 3000 per unit of dt: dx = 30 with dt =
    // 0.01 gives 32767. y is negated below because mouse y grows downward.
    const double k = sensitivity * 32767.0 / (dt * 3000.0);
    double fx = dx * k, fy = -dy * k;
    const double len = std::sqrt(fx * fx + fy * fy);
    // Shortens both axes by the same factor, which keeps the direction of a fast movement.
    if (len > 32767.0) {
        fx *= 32767.0 / len;
        fy *= 32767.0 / len;
    }
    // Values that are not finite must not reach the integer conversion. A sensitivity of zero or
    // less leaves the stick centred.
    if (sensitivity > 0 && std::isfinite(fx) && std::isfinite(fy)) {
        *x = (int32_t)std::lround(fx);
        *y = (int32_t)std::lround(fy);
    }
}

double input_pad_stick(int32_t x, int32_t y, double dead, int32_t* ox, int32_t* oy) {
    *ox = *oy = 0;
    const double fx = x / 32767.0, fy = y / 32767.0;
    // This unscaled length is returned in every case, even when the dead zone leaves the output at
    // zero.
    const double m = std::sqrt(fx * fx + fy * fy);
    // A dead zone of 1 or more (or not a number) leaves nothing to scale into.
    if (m <= dead || !(dead < 1) || m == 0) return m;
    // Rescales so that output starts at zero at the dead zone's edge and is full at length 1. With
    // dead = 0.2, a length of 0.6 becomes (0.6 - 0.2) / 0.8 = 0.5. Dividing by m keeps the
    // direction, and lengths above 1 count as 1.
    const double k = (std::min(m, 1.0) - dead) / (1 - dead) / m;
    *ox = (int32_t)std::lround(std::clamp(fx * k, -1.0, 1.0) * 32767.0);
    *oy = (int32_t)std::lround(std::clamp(fy * k, -1.0, 1.0) * 32767.0);
    return m;
}

namespace {

int gate(int* held, uint64_t* mask, uint64_t combo) {
    // After the combination fires, its buttons stay hidden until all of them are up. Letting go of
    // Plus first therefore does not pass a lone Minus to the game, and holding both does not fire
    // again.
    if (*held) {
        if (*mask & combo)
            *mask &= ~combo;
        else
            *held = 0;
        return 0;
    }
    // An incomplete combination passes through unchanged, so each button still works by itself.
    if ((*mask & combo) != combo) return 0;
    *held = 1;
    *mask &= ~combo;
    return 1;
}

}  // namespace

int input_menu_gate(int* held, int menu_open, uint64_t* mask, int32_t* sticks) {
    // Must see the real mask before it is cleared below; with the menu open the combination could
    // otherwise never be noticed. sticks may be null, and otherwise holds four values.
    const int edge = gate(held, mask, (1ull << B_PLUS) | (1ull << B_MINUS));
    if (menu_open) {
        *mask = 0;
        if (sticks) sticks[0] = sticks[1] = sticks[2] = sticks[3] = 0;
    }
    return edge;
}

int input_overlay_gate(int* held, uint64_t* mask) {
    // Uses the same latch as the menu combination, so it needs a held flag of its own that starts
    // at 0 and is kept between calls.
    return gate(held, mask, (1ull << B_STICK_L) | (1ull << B_STICK_R));
}
