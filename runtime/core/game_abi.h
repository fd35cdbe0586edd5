// The binary interface between the runtime and the game library kez-game: the description record
// the library exports, the tables it points to, and the runtime's entry points and flags that
// translated code calls. Both sides are built separately: field order, widths and offsets are
// fixed (64-bit little-endian, 8-byte pointers). Included by the game library: standard headers
// only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/cpu.h"

// The only ABI version this runtime binds.
inline constexpr int KEZ_GAME_ABI = 1;
// At most this many layout entries and linked modules.
inline constexpr int KEZ_MAX_MODULES = 16;

// One module's place in the guest address space. "nro" reserves the dynamic module's place.
struct RtLayoutEntry {
    const char* name;
    uint64_t base;
    uint64_t size;
};
static_assert(sizeof(RtLayoutEntry) == 24);
static_assert(offsetof(RtLayoutEntry, name) == 0);
static_assert(offsetof(RtLayoutEntry, base) == 8);
static_assert(offsetof(RtLayoutEntry, size) == 16);

// An ExeFS file and its expected SHA-256 as 64 lower-case hex digits.
struct RtFileHash {
    const char* file;
    const char* sha256;
};
static_assert(sizeof(RtFileHash) == 16);
static_assert(offsetof(RtFileHash, file) == 0);
static_assert(offsetof(RtFileHash, sha256) == 8);

// One linked module's translated functions: addrs strictly ascending, 4-aligned, inside
// [base, base + size); fns[i] runs the function at addrs[i]. Owned by the library for the life
// of the process.
struct RtModule {
    const char* name;
    uint64_t base;
    uint64_t size;
    const uint64_t* addrs;
    const GuestFn* fns;
    uint64_t count;
};
static_assert(sizeof(RtModule) == 48);
static_assert(offsetof(RtModule, name) == 0);
static_assert(offsetof(RtModule, base) == 8);
static_assert(offsetof(RtModule, size) == 16);
static_assert(offsetof(RtModule, addrs) == 24);
static_assert(offsetof(RtModule, fns) == 32);
static_assert(offsetof(RtModule, count) == 40);

// Fills up to max records and returns how many.
typedef int (*KezLinkedModulesFn)(RtModule* out, int max);

// What the library's kez_game_desc() returns.
struct KezGameDesc {
    int32_t abi_version;               // must be KEZ_GAME_ABI
    const RtLayoutEntry* layout;       // ascending base order
    int32_t layout_count;              // at most KEZ_MAX_MODULES
    KezLinkedModulesFn linked_modules;
    const RtFileHash* exefs_sha256;
    int32_t exefs_sha256_count;
    const char* default_exefs;         // null or a folder, relative ones resolved beside the executable
    const char* default_romfs;
    const char* default_profile;
    int32_t game_version;
};
static_assert(sizeof(KezGameDesc) == 80);
static_assert(offsetof(KezGameDesc, abi_version) == 0);
static_assert(offsetof(KezGameDesc, layout) == 8);
static_assert(offsetof(KezGameDesc, layout_count) == 16);
static_assert(offsetof(KezGameDesc, linked_modules) == 24);
static_assert(offsetof(KezGameDesc, exefs_sha256) == 32);
static_assert(offsetof(KezGameDesc, exefs_sha256_count) == 40);
static_assert(offsetof(KezGameDesc, default_exefs) == 48);
static_assert(offsetof(KezGameDesc, default_romfs) == 56);
static_assert(offsetof(KezGameDesc, default_profile) == 64);
static_assert(offsetof(KezGameDesc, game_version) == 72);

// The library's one export, looked up by this name.
typedef const KezGameDesc* (*KezGameDescFn)();
#define KEZ_GAME_DESC_SYMBOL "kez_game_desc"

// Entry points and flags the runtime exports for translated code (runtime/exports.list). They
// have C linkage so the library binds them by plain name; a module defining one includes this
// header so the definition keeps that linkage.
extern "C" {
// Branch to the guest address in cpu->pc.
void rt_dispatch(Cpu* cpu);
// Supervisor call with its immediate, from the guest pc.
void rt_svc(Cpu* cpu, uint32_t imm, uint64_t pc);
// Guest BRK: fatal stop.
[[noreturn]] void rt_brk(Cpu* cpu, uint32_t imm, uint64_t pc);
// Undefined guest instruction: fatal stop.
[[noreturn]] void rt_udf(Cpu* cpu, uint64_t pc);
// Console tick counter at 31,250,000 Hz.
uint64_t rt_ticks();
// Profiling hook (empty) and its switch (always 0).
void fnprof_hit(Cpu* cpu, uint64_t address, uint64_t lr, uint64_t x0);
extern int32_t g_fnprof;
// Boot-progress event.
void rt_boot_event(const char* what, Cpu* cpu, const char* detail);
// Switches of the game-specific frame-rate patches.
extern uint8_t rt_patch_on[16];
// Frame-rate hooks placed around guest functions.
void ov_dynamic_fps_sync(Cpu* cpu);
void ov_dynamic_fps_present(Cpu* cpu);
void ov_dynamic_fps_flush(Cpu* cpu);
void ov_dynamic_fps_acquire(Cpu* cpu);
}
