// The self-test runner. Each check belongs to the module it checks: it prints its lines to
// standard output and adds one to *fails for every failure (printing "  FAIL: ..." for it).
// Checks never stop the run; every failure is counted and reported.
#include "selftest.h"

#include <cstdio>

#include "core/dispatch.h"
#include "core/game_host.h"
#include "core/hostfn.h"
#include "core/mem.h"
#include "platform/platform.h"

int selftest() {
    int fails = 0;
    check_cpu(&fails);
    check_layout(&fails);
    check_dispatch(&fails);
    check_modules(&fails);
    check_rt_call(&fails);
    bench_lookups(&fails);
    check_kernel_region(&fails);
    check_memory(&fails);

    float process_mib = -1;
    plat_mem_info(nullptr, nullptr, &process_mib);
    if (process_mib >= 0) printf("process: working set %.0f MiB\n", process_mib);
    printf("selftest: %s (%d failures)\n", fails ? "FAILED" : "passed", fails);
    return fails ? 1 : 0;
}
