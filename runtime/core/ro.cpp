// Dynamic modules (nn::ro) in the host.
//
// State: the registered digests and the loaded dynamic module, both guarded by the module lock.
// The digest search, the registration and the load itself take it; it is never held while guest
// code runs: the module's initialiser runs after the lock is released, on the guest thread that
// called LoadModule. The loader's own tables need no lock of ours (it publishes the new module
// once it is searchable).
//
// Every guest pointer is checked with mem_guest_readable before it is read: the NRR and the NRO
// come from the game's memory and their sizes and offsets from their own headers, so a bad one
// must end in a result code, not in a host fault.
#include "core/ro.h"

#include <cstdio>
#include <cstring>

#include "base/cfg.h"
#include "core/host.h"
#include "core/kernel.h"
#include "core/ldr.h"
#include "base/log.h"
#include "core/mem.h"
#include "platform/platform.h"
#include "base/sha256.h"
#include "base/rt.h"

namespace {

struct Ro {
    PlatMutex lock;  // the module lock
    uint8_t digests[RO_MAX_DIGESTS][32];
    int ndigests;
    const RtLoaded* loaded;  // the dynamic module once loaded
} R;

constexpr uint64_t SETTLE_NS = 50ull * 1000000;
// The longest symbol name looked up; a longer one counts as no name.
constexpr uint64_t NAME_MAX_BYTES = 64 * 1024;

uint32_t rd32(uint64_t addr) {
    uint32_t v;
    memcpy(&v, (const void*)(uintptr_t)addr, 4);
    return v;
}

void wr32(uint64_t addr, uint32_t v) { memcpy((void*)(uintptr_t)addr, &v, 4); }
void wr64(uint64_t addr, uint64_t v) { memcpy((void*)(uintptr_t)addr, &v, 8); }

// A NUL-terminated name in readable guest memory, or null.
const char* guest_name(uint64_t addr) {
    if (!addr) return nullptr;
    for (uint64_t p = addr; p - addr < NAME_MAX_BYTES;) {
        const uint64_t chunk = 0x1000 - (p & 0xfff);
        if (!mem_guest_readable(p, chunk)) return nullptr;
        if (memchr((const void*)(uintptr_t)p, 0, chunk)) return (const char*)(uintptr_t)addr;
        p += chunk;
    }
    return nullptr;
}

// The NRO header of an image the game hands over: readable and with its magic, else 0.
int nro_header_ok(uint64_t image) {
    return image && mem_guest_readable(image, RO_NRO_HEADER) &&
           memcmp((const void*)(uintptr_t)(image + RO_NRO_MAGIC_AT), "NRO0", 4) == 0;
}

int registered(const uint8_t digest[32]) {
    for (int i = 0; i < R.ndigests; ++i)
        if (memcmp(R.digests[i], digest, 32) == 0) return 1;
    return 0;
}

// The capture mode's end: writes the image where the installation expects it and exits with 0.
[[noreturn]] void capture(uint64_t image, uint32_t size, const char* hex) {
    const char* path = cfg_get("KEZ_NRO_CAPTURE");
    if (!path || !*path) {
        // beside_exe hands back its argument when the executable's folder is unknown.
        static const char relative[] = RO_CAPTURE_DEFAULT;
        path = beside_exe(relative);
        if (path == relative) rt_fatal("ro: cannot find the executable's directory for the NRO capture");
    }
    if (const char* sep = plat_last_sep(path)) {
        char dir[4096];
        const size_t n = (size_t)(sep - path);
        if (n && n < sizeof dir) {
            memcpy(dir, path, n);
            dir[n] = 0;
            plat_file_mkdir_p(dir);  // a failure shows in the write
        }
    }
    // Written beside the target and moved over it only when it is a regular file or nothing: a
    // device, a FIFO or a link the user named is not replaced by a file.
    const char* found = nullptr;
    const int r = plat_file_write_over_file(path, (const void*)(uintptr_t)image, size, &found);
    if (r == PLAT_FS_EXISTS)
        rt_fatal("ro: cannot write the NRO capture %s: it is %s, not a regular file, and is left alone", path, found);
    if (r != PLAT_FS_OK) rt_fatal("ro: cannot write the NRO capture %s", path);
    rt_log("ro: captured the decoded NRO (%u bytes, SHA-256 %s) to %s", size, hex, path);
    rt_log("ro: translate it, then rebuild the game library");
    fflush(stdout);
    fflush(stderr);
    plat_exit(0);
}

void ov_ro_initialize(Cpu* c) {
    kern_settle_started(SETTLE_NS);
    rt_log("ro: Initialize (no ldr:ro session; modules load in the host)");
    ret_x(c, 0);
}

// nn::ro::Finalize returns nothing: x0 stays as it was.
void ov_ro_finalize(Cpu*) {}

void ov_ro_unregister(Cpu* c) { ret_x(c, 0); }

void ov_ro_register(Cpu* c) {
    const uint64_t list = arg_x(c, 1);
    if (!list || !mem_guest_readable(list, 8) || memcmp((const void*)(uintptr_t)list, "NRR0", 4) != 0) {
        ret_x(c, RO_NOT_REGISTERED);
        return;
    }
    const uint8_t version = *(const uint8_t*)(uintptr_t)(list + RO_NRR_VERSION_AT);
    const uint64_t desc = list + (version == 1 ? RO_NRR_LIST_V1 : RO_NRR_LIST_V0);
    if (!mem_guest_readable(desc, 8)) {
        ret_x(c, RO_NOT_REGISTERED);
        return;
    }
    const uint64_t at = list + rd32(desc);
    const uint32_t count = rd32(desc + 4);
    plat_mutex_lock(&R.lock);
    const uint32_t room = (uint32_t)(RO_MAX_DIGESTS - R.ndigests);
    const uint32_t kept = count < room ? count : room;
    if (kept && !mem_guest_readable(at, 32ull * kept)) {
        plat_mutex_unlock(&R.lock);
        ret_x(c, RO_NOT_REGISTERED);
        return;
    }
    memcpy(R.digests[R.ndigests], (const void*)(uintptr_t)at, 32ull * kept);
    R.ndigests += (int)kept;
    plat_mutex_unlock(&R.lock);
    rt_log("ro: RegisterModuleInfo: NRR version %u with %u hashes", version, count);
    ret_x(c, 0);
}

void ov_ro_buffer_size(Cpu* c) {
    const uint64_t image = arg_x(c, 1);
    if (!nro_header_ok(image)) {
        ret_x(c, RO_NOT_NRO);
        return;
    }
    if (const uint64_t out = arg_x(c, 0)) wr64(out, rd32(image + RO_NRO_BSS_AT));
    ret_x(c, 0);
}

void ov_ro_load(Cpu* c) {
    const uint64_t record = arg_x(c, 0), image = arg_x(c, 1), buffer = arg_x(c, 2);
    const int bind_now = (int)(arg_x(c, 4) & 1);
    if (!nro_header_ok(image)) {
        ret_x(c, RO_NOT_NRO);
        return;
    }
    const uint32_t size = rd32(image + RO_NRO_SIZE_AT);
    if (!mem_guest_readable(image, size)) {
        ret_x(c, RO_NOT_NRO);
        return;
    }
    uint8_t digest[32];
    char hex[65];
    rt_sha256((const void*)(uintptr_t)image, size, digest);
    sha256_hex(digest, hex);

    plat_mutex_lock(&R.lock);
    if (!registered(digest)) {
        plat_mutex_unlock(&R.lock);
        rt_log("ro: LoadModule: image SHA-256 %s (%u bytes) is not registered by an NRR", hex, size);
        ret_x(c, RO_NOT_REGISTERED);
        return;
    }
    if (!ldr_in_layout("nro")) {
        plat_mutex_unlock(&R.lock);
        if (rt_config()->capture_nro) capture(image, size, hex);
        rt_fatal("ro: LoadModule: the game's NRO (SHA-256 %s) is not translated yet; run kez-vantor --capture-nro, "
                 "then translate the captured module and rebuild the game library",
                 hex);
    }
    if (R.loaded) rt_fatal("ro: LoadModule: the NRO is loaded already");
    if (rt_config()->capture_nro)
        rt_log("ro: --capture-nro: the game library has the NRO's place already; it loads, nothing is captured");
    const RtLoaded* m = ldr_load_image("nro", (const void*)(uintptr_t)image, size);
    R.loaded = m;
    plat_mutex_unlock(&R.lock);

    if (record) {
        wr64(record + RO_MODULE_BASE_AT, m->base);
        wr32(record + RO_MODULE_STATE_AT, 1);
        wr64(record + RO_MODULE_IMAGE_AT, image);
        wr64(record + RO_MODULE_BUFFER_AT, buffer);
    }
    rt_log("ro: LoadModule: nro (SHA-256 %s, %u bytes, bind %s), running its DT_INIT", hex, size,
           bind_now ? "now" : "lazy");
    if (m->init) rt_call(c, m->init, 0);
    rt_boot_event("nro", c, "loaded");
    ret_x(c, 0);
}

// Writes a found address to the output when there is one.
void answer_symbol(Cpu* c, uint64_t out, uint64_t addr) {
    if (!addr) {
        ret_x(c, RO_NOT_REGISTERED);
        return;
    }
    if (out) wr64(out, addr);
    ret_x(c, 0);
}

void ov_ro_lookup(Cpu* c) {
    const char* name = guest_name(arg_x(c, 1));
    answer_symbol(c, arg_x(c, 0), name ? ldr_symbol(name) : 0);
}

void ov_ro_lookup_module(Cpu* c) {
    const char* name = guest_name(arg_x(c, 2));
    uint64_t addr = name ? ldr_symbol(name) : 0;
    plat_mutex_lock(&R.lock);
    const RtLoaded* m = R.loaded;
    plat_mutex_unlock(&R.lock);
    // The first definition counts: a name an older module defines is not the dynamic module's.
    if (!m || addr < m->base || addr - m->base >= m->size) addr = 0;
    answer_symbol(c, arg_x(c, 0), addr);
}

void ov_ro_unload(Cpu* c) {
    rt_fatal("ro: UnloadModule from %s: unloading the game's NRO is not supported", ldr_describe_text(c->x[30]).s);
}

}  // namespace

void ro_capture_end() {
    if (!rt_config()->capture_nro) return;
    plat_mutex_lock(&R.lock);
    const bool loaded = R.loaded != nullptr;
    plat_mutex_unlock(&R.lock);
    if (!loaded) rt_fatal("ro: --capture-nro: the game ended without loading its NRO; nothing was captured");
}

RT_OVERRIDE("_ZN2nn2ro10InitializeEv", ov_ro_initialize);
RT_OVERRIDE("_ZN2nn2ro8FinalizeEv", ov_ro_finalize);
RT_OVERRIDE("_ZN2nn2ro18RegisterModuleInfoEPNS0_16RegistrationInfoEPKv", ov_ro_register);
RT_OVERRIDE("_ZN2nn2ro20UnregisterModuleInfoEPNS0_16RegistrationInfoE", ov_ro_unregister);
RT_OVERRIDE("_ZN2nn2ro13GetBufferSizeEPmPKv", ov_ro_buffer_size);
RT_OVERRIDE("_ZN2nn2ro10LoadModuleEPNS0_6ModuleEPKvPvmi", ov_ro_load);
RT_OVERRIDE("_ZN2nn2ro12LookupSymbolEPmPKc", ov_ro_lookup);
RT_OVERRIDE("_ZN2nn2ro18LookupModuleSymbolEPmPKNS0_6ModuleEPKc", ov_ro_lookup_module);
RT_OVERRIDE("_ZN2nn2ro12UnloadModuleEPNS0_6ModuleE", ov_ro_unload);
