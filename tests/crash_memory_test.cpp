// The crash report's note on guest memory: a lazy commit that failed (the guest's first touch of
// a heap page that the system could not back) is what the report names next to the fault it
// leads to. The commit is made to fail for real: the process runs out of memory mappings, so the
// protection change that commits the page cannot split its reservation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/crash.h"
#include "platform/platform.h"
#include "re_util.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;
uint8_t* const RESERVED = (uint8_t*)(uintptr_t)0x5b00000000ull;

// Maps single pages of alternating protection (so that none merge) until the system refuses.
// Linux and Wine run out of mappings; Windows itself would run out of commit first, for the
// whole machine.
void use_up_mappings() {
    for (int i = 0;; i++) {
        void* p = plat_mem_alloc(4096);
        if (!p) return;
        plat_mem_protect(p, 4096, (i & 1) ? PLAT_PROT_READ : PLAT_PROT_NONE);
    }
}

// The fault and the OS error of the failed commit, as each side reports them.
#ifdef _WIN32
#define FAULT_READ_RESERVED "access violation \\(EXCEPTION_ACCESS_VIOLATION, 0xc0000005\\)"
#define COMMIT_ERROR "[0-9]+"
#else
#define FAULT_READ_RESERVED "segmentation fault \\(SIGSEGV, SEGV_ACCERR\\)"
#define COMMIT_ERROR "12"
#endif

TEST(CrashMemoryDeathTest, FailedLazyCommitIsNoted) {
#ifdef _WIN32
    if (!plat_is_wine()) GTEST_SKIP() << "Windows runs out of commit for the whole machine, not of mappings";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char want[400];
    snprintf(want, sizeof want,
             "FATAL: " FAULT_READ_RESERVED " at host (0x)?[0-9a-f]+ \\(kez-vantor\\+0x[0-9a-f]+\\), reading "
             "address %#llx\n  memory: committing the guest memory at %#llx on first touch failed \\(OS error " COMMIT_ERROR
             "\\)\n",
             (unsigned long long)(uintptr_t)(RESERVED + 3 * MiB), (unsigned long long)(uintptr_t)(RESERVED + 3 * MiB));
    EXPECT_EXIT(
        {
            if (!plat_mem_reserve(RESERVED, 8 * MiB, 0)) std::_Exit(3);
            plat_mem_lazy((uint64_t)(uintptr_t)RESERVED, 8 * MiB);
            plat_crash_hook(crash_handler);
            use_up_mappings();
            volatile uint8_t v = RESERVED[3 * MiB];
            (void)v;
            std::_Exit(4);
        },
        ::testing::ExitedWithCode(71), re_output(want));
}

}  // namespace
