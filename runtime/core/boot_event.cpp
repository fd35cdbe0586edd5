// The boot-progress events: a line each; "end" is the game's own end of the process.
#include "core/boot_event.h"

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/rt.h"
#include "core/game_abi.h"
#include "core/ldr.h"
#include "core/ro.h"
#include "core/svc.h"
#include "platform/platform.h"

namespace {

int32_t g_inits_done;  // set once by the boot's module-initialiser callback

}  // namespace

void boot_event_mark_inits_done() { __atomic_store_n(&g_inits_done, 1, __ATOMIC_RELEASE); }

int boot_event_inits_done() { return __atomic_load_n(&g_inits_done, __ATOMIC_ACQUIRE); }

extern "C" void rt_boot_event(const char* what, Cpu* cpu, const char* detail) {
    if (!what) what = "";
    rt_log("boot: %s %s from %s", what, detail ? detail : "", cpu ? ldr_describe_text(cpu->x[30] - 4).s : "an unknown caller");
    if (strcmp(what, "nnMain") == 0 && !boot_event_inits_done()) rt_fatal("boot: nnMain before the module DT_INITs");
    if (strcmp(what, "end") == 0) {
        ro_capture_end();
        const RtStats s = rt_stats();
        rt_logf("boot: %llu SVCs, %llu threads, %llu host calls\n", (unsigned long long)s.svcs,
                (unsigned long long)s.threads, (unsigned long long)s.host_calls);
        // The pictures the game presented are flipped first (their screenshots written, their trace
        // lines all there); a Commit the game was told succeeded must not be cut off by the end; the
        // pipeline files follow, as at any normal exit.
        rt_exit_game_end();
        fflush(stdout);
        fflush(stderr);
        plat_exit(0);
    }
}
