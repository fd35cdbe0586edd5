// The sample game's description: layout, linked-module tables, ExeFS digests and default
// folders, exported as kez_game_desc with ABI 1.
//
// Tests pick a broken variant with the environment variable KEZ_SAMPLE_VARIANT (unset or empty
// for the good game); each breaks one thing the runtime must catch.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/game_abi.h"
#include "sample_export.h"
#include "sample_game.h"
#include "sample_nro.h"
#include "translated.h"

namespace {

#define SAMPLE_MAIN_ADDR(off, fn, sym) SAMPLE_MAIN_BASE + (off),
#define SAMPLE_SDK_ADDR(off, fn, sym) SAMPLE_SDK_BASE + (off),
#define SAMPLE_NRO_ADDR(off, fn, sym) SAMPLE_NRO_BASE + (off),
#define SAMPLE_FN(off, fn, sym) fn,
constexpr uint64_t MAIN_ADDRS[] = {SAMPLE_MAIN_FUNCTIONS(SAMPLE_MAIN_ADDR)};
constexpr GuestFn MAIN_FNS[] = {SAMPLE_MAIN_FUNCTIONS(SAMPLE_FN)};
constexpr uint64_t SDK_ADDRS[] = {SAMPLE_SDK_FUNCTIONS(SAMPLE_SDK_ADDR)};
constexpr GuestFn SDK_FNS[] = {SAMPLE_SDK_FUNCTIONS(SAMPLE_FN)};
constexpr uint64_t NRO_ADDRS[] = {SAMPLE_NRO_FUNCTIONS(SAMPLE_NRO_ADDR)};
constexpr GuestFn NRO_FNS[] = {SAMPLE_NRO_FUNCTIONS(SAMPLE_FN)};
#undef SAMPLE_MAIN_ADDR
#undef SAMPLE_SDK_ADDR
#undef SAMPLE_NRO_ADDR
#undef SAMPLE_FN
constexpr int MAIN_COUNT = sizeof MAIN_ADDRS / sizeof MAIN_ADDRS[0];
constexpr int SDK_COUNT = sizeof SDK_ADDRS / sizeof SDK_ADDRS[0];
constexpr int NRO_COUNT = sizeof NRO_ADDRS / sizeof NRO_ADDRS[0];

constexpr RtFileHash HASHES[] = {
#ifdef SAMPLE_HAVE_HASHES
#include "sample_hashes.inc"
#endif
    {nullptr, nullptr},  // keeps the array non-empty; not counted
};
constexpr int HASH_COUNT = sizeof HASHES / sizeof HASHES[0] - 1;

// The tables handed out; variants change their copies here, never the constants above.
struct Game {
    RtLayoutEntry layout[KEZ_MAX_MODULES + 1];
    uint64_t main_addrs[MAIN_COUNT];
    GuestFn main_fns[MAIN_COUNT];
    uint64_t sdk_addrs[SDK_COUNT];
    GuestFn sdk_fns[SDK_COUNT];
    uint64_t nro_addrs[NRO_COUNT];
    GuestFn nro_fns[NRO_COUNT];
    RtModule modules[3];
    int module_count;
    KezGameDesc desc;
};
Game g_game;

int linked_modules(RtModule* out, int max) {
    int n = 0;
    for (int i = 0; i < g_game.module_count && n < max; i++) out[n++] = g_game.modules[i];
    return n;
}

// Variants whose tables are sound but whose start breaks the boot.
struct BootVariant {
    const char* name;
    SampleBoot boot;
};
constexpr BootVariant BOOT_VARIANTS[] = {
    {"boot_inits_twice", SAMPLE_BOOT_INITS_TWICE},   {"boot_nnmain_early", SAMPLE_BOOT_NNMAIN_EARLY},
    {"boot_no_end", SAMPLE_BOOT_NO_END},             {"boot_start_returns", SAMPLE_BOOT_START_RETURNS},
    {"boot_ctor_flag", SAMPLE_BOOT_CTOR_FLAG},       {"boot_exit_thread", SAMPLE_BOOT_EXIT_THREAD},
    {"no_boot_events", SAMPLE_BOOT_NO_EVENTS},
};

// Applies a broken variant; 0 for a name that is not known.
int apply_variant(const char* v, KezGameDesc* d) {
    RtLayoutEntry* l = g_game.layout;
    for (const BootVariant& b : BOOT_VARIANTS)
        if (!strcmp(v, b.name)) {
            sample_boot = b.boot;
            return 1;
        }
    if (!strcmp(v, "abi2")) {
        d->abi_version = 2;
    } else if (!strcmp(v, "nro_untranslated")) {
        // No place and no translated code for the dynamic module: what the capture mode is for.
        d->layout_count = 2;
        g_game.module_count = 2;
    } else if (!strcmp(v, "null_dirs")) {
        d->default_exefs = d->default_romfs = d->default_profile = nullptr;
    } else if (!strcmp(v, "layout_overlap")) {
        l[1].base = l[0].base + 0x80000;  // sdk starts inside main
    } else if (!strcmp(v, "layout_unsorted")) {
        RtLayoutEntry t = l[0];
        l[0] = l[1];
        l[1] = t;
    } else if (!strcmp(v, "layout_misaligned")) {
        l[1].base += 0x1000;  // not a multiple of 64 KiB
    } else if (!strcmp(v, "layout_low")) {
        // The module window at 8 GiB: no room below it for the stack, heap and alias regions.
        for (int i = 0; i < 3; i++) l[i].base = l[i].base - SAMPLE_MAIN_BASE + 0x200000000ull;
    } else if (!strcmp(v, "layout_kernel")) {
        // The last module ends 256 bytes past the start of the kernel region.
        l[2].base = 0x7010000000ull - 0x100000;
        l[2].size = 0x100100;
    } else if (!strcmp(v, "layout_zero_size")) {
        l[1].size = 0;
    } else if (!strcmp(v, "layout_too_many")) {
        // 17 entries: the three modules, then 14 more places above them.
        for (int i = 3; i <= KEZ_MAX_MODULES; i++)
            l[i] = RtLayoutEntry{"extra", SAMPLE_NRO_BASE + SAMPLE_NRO_SIZE + (uint64_t)(i - 3) * 0x100000, 0x100000};
        d->layout_count = KEZ_MAX_MODULES + 1;
    } else if (!strcmp(v, "fn_unordered")) {
        uint64_t t = g_game.main_addrs[1];
        g_game.main_addrs[1] = g_game.main_addrs[2];
        g_game.main_addrs[2] = t;
    } else if (!strcmp(v, "fn_null")) {
        g_game.main_fns[1] = nullptr;
    } else if (!strcmp(v, "fn_misaligned")) {
        g_game.main_addrs[1] += 2;
    } else if (!strcmp(v, "fn_outside")) {
        g_game.sdk_addrs[SDK_COUNT - 1] = SAMPLE_SDK_BASE + SAMPLE_SDK_SIZE;
    } else if (!strcmp(v, "linked_mismatch")) {
        g_game.modules[0].size = SAMPLE_MAIN_SIZE / 2;  // differs from the layout's "main"
    } else {
        return 0;
    }
    return 1;
}

// The variant "ctor_crash" faults in a global constructor, which runs inside the runtime's load
// of the library, before kez_game_desc.
__attribute__((constructor)) void crash_in_constructor() {
    const char* v = getenv("KEZ_SAMPLE_VARIANT");
    int* volatile at = (int*)(uintptr_t)8;  // opaque, so the compiler keeps the store
    if (v && !strcmp(v, "ctor_crash")) *at = 1;
}

}  // namespace

int sample_boot = SAMPLE_BOOT_GOOD;

extern "C" SAMPLE_EXPORT const KezGameDesc* kez_game_desc() {
    const char* variant = getenv("KEZ_SAMPLE_VARIANT");
    if (!variant) variant = "";
    if (!strcmp(variant, "null")) return nullptr;

    Game& g = g_game;
    sample_boot = SAMPLE_BOOT_GOOD;
    g.layout[0] = RtLayoutEntry{"main", SAMPLE_MAIN_BASE, SAMPLE_MAIN_SIZE};
    g.layout[1] = RtLayoutEntry{"sdk", SAMPLE_SDK_BASE, SAMPLE_SDK_SIZE};
    g.layout[2] = RtLayoutEntry{"nro", SAMPLE_NRO_BASE, SAMPLE_NRO_SIZE};
    memcpy(g.main_addrs, MAIN_ADDRS, sizeof MAIN_ADDRS);
    memcpy(g.main_fns, MAIN_FNS, sizeof MAIN_FNS);
    memcpy(g.sdk_addrs, SDK_ADDRS, sizeof SDK_ADDRS);
    memcpy(g.sdk_fns, SDK_FNS, sizeof SDK_FNS);
    memcpy(g.nro_addrs, NRO_ADDRS, sizeof NRO_ADDRS);
    memcpy(g.nro_fns, NRO_FNS, sizeof NRO_FNS);
    g.modules[0] = RtModule{"main", SAMPLE_MAIN_BASE, SAMPLE_MAIN_SIZE, g.main_addrs, g.main_fns, MAIN_COUNT};
    g.modules[1] = RtModule{"sdk", SAMPLE_SDK_BASE, SAMPLE_SDK_SIZE, g.sdk_addrs, g.sdk_fns, SDK_COUNT};
    g.modules[2] = RtModule{"nro", SAMPLE_NRO_BASE, SAMPLE_NRO_SIZE, g.nro_addrs, g.nro_fns, NRO_COUNT};
    g.module_count = 3;

    KezGameDesc& d = g.desc;
    d = KezGameDesc{};
    d.abi_version = KEZ_GAME_ABI;
    d.layout = g.layout;
    d.layout_count = 3;
    d.linked_modules = linked_modules;
    d.exefs_sha256 = HASH_COUNT ? HASHES : nullptr;
    d.exefs_sha256_count = HASH_COUNT;
    d.default_exefs = SAMPLE_DEFAULT_EXEFS;
    d.default_romfs = SAMPLE_DEFAULT_ROMFS;
    d.default_profile = SAMPLE_DEFAULT_PROFILE;
    d.game_version = SAMPLE_GAME_VERSION;

    if (*variant && !apply_variant(variant, &d)) {
        fprintf(stderr, "sample game: unknown KEZ_SAMPLE_VARIANT '%s'\n", variant);
        return nullptr;
    }
    return &d;
}
