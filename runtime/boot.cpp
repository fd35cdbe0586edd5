// The boot sequence.
#include "boot.h"

#include <cstdio>
#include <cstring>

#include "nvn/diag.h"
#include "core/boot_event.h"
#include "core/game_abi.h"
#include "core/hostfn.h"
#include "core/kernel.h"
#include "core/ldr.h"
#include "base/log.h"
#include "gpu/tex/vk_astc.h"
#include "gpu/pipe/vk_pipeline.h"
#include "platform/platform.h"
#include "start.h"

namespace {

struct Boot {
    uint64_t loader_ready;  // host-function addresses of the three callbacks
    uint64_t module_inits;
    uint64_t module_finis;
    int32_t inits_requested;
};
Boot B;

const RtLoaded* loaded(const char* name) {
    for (int i = 0; i < ldr_count(); i++) {
        const RtLoaded* m = ldr_module(i);
        if (m && m->name && strcmp(m->name, name) == 0) return m;
    }
    return nullptr;
}

// The pipelines the game recorded, then the ASTC decoder's (once the device is up).
void prewarm_main(void*) {
    vk_pipeline_prewarm();
    vk_astc_warm();
}

void cb_loader_ready(Cpu*) { rt_log("boot: rtld callback: nnosInitialize finished, modules linked"); }

// One module's DT_INIT, run on the calling guest thread: the SDK expects its constructors to have
// run, and the constructor flag to say so, when the callback returns.
void run_module_init(Cpu* c, const char* name, uint64_t expected) {
    const RtLoaded* m = loaded(name);
    if (!m) rt_fatal("boot: module %s is not loaded", name);
    if (!m->init) rt_fatal("boot: %s has no DT_INIT", name);
    const uint64_t entries = m->init_array_size / 8;
    if (entries != expected)
        rt_fatal("boot: %s has %llu init_array entries, v1.1.1 has %llu", name, (unsigned long long)entries,
                 (unsigned long long)expected);
    rt_log("boot: ENTER %s DT_INIT (%llu init_array entries)", name, (unsigned long long)entries);
    rt_call(c, m->init, 0);
    uint32_t flag = 2;
    if (m->ctor_flag) memcpy(&flag, (const void*)(uintptr_t)m->ctor_flag, sizeof flag);
    rt_log("boot: DT_INIT %s done, constructor flag %u", name, flag);
    if (flag != 2) rt_fatal("boot: %s DT_INIT left its constructor flag at %u, not 2", name, flag);
}

void cb_module_inits(Cpu* c) {
    if (plat_xchg32(&B.inits_requested, 1)) rt_fatal("boot: module constructors requested twice");
    run_module_init(c, "main", BOOT_MAIN_INIT_ENTRIES);
    run_module_init(c, "sdk", BOOT_SDK_INIT_ENTRIES);
    boot_event_mark_inits_done();
}

// The SDK asks for the finalisers only once nnMain has returned: the game is over, and nothing
// here can run its destructors safely.
void cb_module_finis(Cpu* c) {
    rt_fatal("boot: the game asked for module finalizers (from %s): the guest exited", ldr_describe_text(c->x[30] - 4).s);
}

}  // namespace

void rt_boot() {
    const RtConfig* cfg = rt_config();
    // Before anything is loaded: the kernel builds the main thread one way only.
    ldr_check_npdm(cfg->exefs);

    PlatThread* prewarm = nullptr;
    if (!cfg->boot) {
        vk_pipeline_async_enable();
        prewarm = plat_thread_new(prewarm_main, nullptr, "prewarm");
    }

    ldr_load(cfg->exefs);
    B.loader_ready = hostfn_register("<rtld loader_ready>", cb_loader_ready);
    B.module_inits = hostfn_register("<rtld module_inits>", cb_module_inits);
    B.module_finis = hostfn_register("<rtld module_finis>", cb_module_finis);
    hostfn_seal();
    diag_watch_init();

    // The GPU device and the recorded pipelines are ready before the first guest instruction.
    const uint64_t wait_from = plat_now_ns();
    uint64_t waited_ms = 0;
    if (prewarm) {
        plat_thread_join(prewarm);
        waited_ms = (plat_now_ns() - wait_from) / 1000000;
    } else if (!cfg->boot) {
        prewarm_main(nullptr);
        waited_ms = (plat_now_ns() - wait_from) / 1000000;
    }
    rt_log("boot: guest starts %llu ms after process start (%llu ms of it waiting for the prewarm)",
           (unsigned long long)(plat_process_uptime_ns() / 1000000), (unsigned long long)waited_ms);

    kern_run_on_guest_main(guest_main);
    rt_fatal("boot: the guest main thread ended");
}

void guest_main(Cpu* cpu) {
    const uint32_t handle = kern_main_thread(&cpu);
    const uint64_t start = ldr_symbol(BOOT_START_SYMBOL);
    if (!start) rt_fatal("boot: %s is not exported", BOOT_START_SYMBOL);
    const RtLoaded* main = loaded("main");
    if (!main) rt_fatal("boot: module %s is not loaded", "main");
    rt_log("boot: ENTER nn::init::Start at %s, main thread %#x", ldr_describe_text(start).s, handle);
    rt_call(cpu, start, 5, handle, main->base, B.loader_ready, B.module_inits, B.module_finis);
    rt_fatal("boot: nn::init::Start returned");
}
