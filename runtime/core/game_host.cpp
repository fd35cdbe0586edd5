// Binding of the game library and the runtime's copies of its description.
#include "core/game_host.h"

#include <immintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/crash.h"
#include "core/game_elf.h"
#include "base/log.h"
#include "platform/platform.h"

namespace {

// The runtime's own copies of the description's fields, kept for the life of the process.
struct GameHost {
    int bound;
    void* lib;
    const RtLayoutEntry* layout;
    int layout_count;
    KezLinkedModulesFn linked_modules;
    const RtFileHash* hashes;
    int hash_count;
    const char* default_exefs;
    const char* default_romfs;
    const char* default_profile;
    int game_version;
};

GameHost g_host = {0, nullptr, nullptr, 0, nullptr, nullptr, 0, "", "", "", 0};

constexpr uint32_t MXCSR_DAZ = 1u << 6;
constexpr uint32_t MXCSR_RC = 3u << 13;
constexpr uint32_t MXCSR_FTZ = 1u << 15;

// Checks the library's file before it is mapped; a damaged one is a fatal stop. A path that
// cannot be opened is left to the dynamic loader, whose message says why. The file is mapped, not
// read: the check reads its headers and relocation tables, a small part of a large library. Only
// ELF's loader trusts the file; the Windows loader checks a PE image itself and refuses a damaged
// one with its error code, which the load's message names.
void check_library_file(const char* path) {
#ifndef __ELF__
    (void)path;
    return;
#endif
    uint64_t size = 0;
    int err = 0;
    const uint8_t* file = plat_file_map(path, &size, &err);
    if (!file && err == PLAT_MAP_NOT_FILE) rt_fatal("game_host: %s is not a regular file", path);
    if (!file) return;
    char why[256];
    uint64_t need = 0;
    const int r = game_elf_check(file, size, size, &need, why, sizeof why);
    plat_file_unmap(file, size);
    if (r != GAME_ELF_OK)
        rt_fatal("game_host: %s is not a usable x86-64 shared library: %s; install the game library again", path, why);
}

}  // namespace

void game_host_bind(const char* path) {
    if (g_host.bound) return;
    check_library_file(path);
    void* lib = plat_lib_open(path);
    if (!lib) rt_fatal("game_host: could not load %s (%s)", path, plat_lib_error());
    auto get_desc = (KezGameDescFn)plat_lib_sym(lib, KEZ_GAME_DESC_SYMBOL);
    if (!get_desc) rt_fatal("game_host: kez_game_desc export missing in %s", path);
    const KezGameDesc* d = get_desc();
    if (!d) rt_fatal("game_host: kez_game_desc() returned NULL");
    if (d->abi_version != KEZ_GAME_ABI)
        rt_fatal("game_host: " GAME_HOST_LIBRARY " ABI %d does not match runtime ABI %d (full update required)",
                 d->abi_version, KEZ_GAME_ABI);

    g_host.lib = lib;
    g_host.layout = d->layout;
    g_host.layout_count = d->layout ? d->layout_count : 0;
    g_host.linked_modules = d->linked_modules;
    g_host.hashes = d->exefs_sha256;
    g_host.hash_count = d->exefs_sha256 ? d->exefs_sha256_count : 0;
    g_host.default_exefs = d->default_exefs ? d->default_exefs : "";
    g_host.default_romfs = d->default_romfs ? d->default_romfs : "";
    g_host.default_profile = d->default_profile ? d->default_profile : "";
    g_host.game_version = d->game_version;
    g_host.bound = 1;
}

void game_host_load() {
    if (g_host.bound) return;
    plat_crash_hook(crash_handler);
    const char* dir = plat_exe_dir();
    if (!dir[0]) rt_fatal("game_host: %s failed", PLAT_NAME("GetModuleFileNameA", "readlink /proc/self/exe"));
    char path[PLAT_PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/" GAME_HOST_LIBRARY, dir);
    if (n < 0 || (size_t)n >= sizeof path)
        rt_fatal("game_host: the path of " GAME_HOST_LIBRARY " beside %s is too long", dir);
    game_host_bind(path);
}

int game_host_bound() { return g_host.bound; }

int rt_linked_modules(RtModule* out, int max) {
    if (!g_host.bound || !g_host.linked_modules || !out || max <= 0) return 0;
    int n = g_host.linked_modules(out, max);
    return n < 0 ? 0 : (n > max ? max : n);
}

const RtLayoutEntry* game_host_layout(int* count) {
    if (count) *count = g_host.layout_count;
    return g_host.layout;
}

const RtFileHash* game_host_hashes(int* count) {
    if (count) *count = g_host.hash_count;
    return g_host.hashes;
}

const char* game_host_default_exefs() { return g_host.default_exefs; }
const char* game_host_default_romfs() { return g_host.default_romfs; }
const char* game_host_default_profile() { return g_host.default_profile; }
int game_host_game_version() { return g_host.game_version; }

uint32_t rt_fpcr_mxcsr(uint32_t mxcsr, uint64_t fpcr) {
    uint32_t m = mxcsr & ~(MXCSR_RC | MXCSR_FTZ | MXCSR_DAZ);
    if (fpcr & CPU_FPCR_FZ) m |= MXCSR_FTZ | MXCSR_DAZ;
    return m;
}

void rt_fpcr_sync(const Cpu* cpu) {
    uint32_t cur = _mm_getcsr();
    uint32_t want = rt_fpcr_mxcsr(cur, cpu->fpcr);
    if (want != cur) _mm_setcsr(want);
}

void check_cpu(int* fails) {
    int ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2");
    printf("cpu: x86-64-v3 (AVX2, FMA, BMI2) %s\n", ok ? "present" : "MISSING");
    if (!ok) {
        printf("  FAIL: the lifted code is built for x86-64-v3\n");
        ++*fails;
    }
}

void check_layout_entries(const RtLayoutEntry* l, int n, int* fails) {
    constexpr uint64_t kernel_base = 0x7010000000ull;
    printf("layout: %d modules\n", n);
    for (int i = 0; i < n; i++) {
        const RtLayoutEntry& e = l[i];
        const char* name = e.name ? e.name : "?";
        unsigned long long base = e.base, size = e.size, end = e.base + e.size;
        printf("  %-8s base %#llx  size %#10llx  end %#llx\n", name, base, size, end);
        int bad = 0;
        if (size == 0) {
            printf("  FAIL: %s has size 0\n", name);
            bad++;
        }
        if (base & 0xffff) {
            printf("  FAIL: %s base is not 64 KiB aligned\n", name);
            bad++;
        }
        // An end past the top of the address space wraps: it reaches the kernel region too.
        if (base > kernel_base || size > kernel_base - base) {
            printf("  FAIL: %s reaches into the kernel region\n", name);
            bad++;
        }
        if (i > 0) {
            const RtLayoutEntry& p = l[i - 1];
            const char* pname = p.name ? p.name : "?";
            unsigned long long pend = p.base + p.size;
            if (base <= p.base) {
                printf("  FAIL: %s base is not above %s\n", name, pname);
                bad++;
            }
            if (pend > base || pend < p.base) {
                printf("  FAIL: %s overlaps %s\n", pname, name);
                bad++;
            }
        }
        *fails += bad;
    }
}
