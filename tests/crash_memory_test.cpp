// The crash report's note on guest memory: a lazy commit that failed (the guest's first touch of
// a heap page that the system could not back) is what the report names next to the fault it
// leads to. The commit is made to fail for real: the process runs out of memory mappings, so the
// protection change that commits the page cannot split its reservation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>

#include "core/crash.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;
uint8_t* const RESERVED = (uint8_t*)(uintptr_t)0x5b00000000ull;

// Maps single pages of alternating protection (so that none merge) until the system refuses.
void use_up_mappings() {
    for (int i = 0;; i++) {
        void* p = mmap(nullptr, 4096, (i & 1) ? PROT_READ : PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
    }
}

TEST(CrashMemoryDeathTest, FailedLazyCommitIsNoted) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char want[320];
    snprintf(want, sizeof want,
             "FATAL: segmentation fault \\(SIGSEGV, SEGV_ACCERR\\) at host 0x[0-9a-f]+ \\(kez-vantor\\+0x[0-9a-f]+\\), reading "
             "address %#llx\n  memory: committing the guest memory at %#llx on first touch failed \\(OS error 12\\)\n",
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
        ::testing::ExitedWithCode(71), want);
}

}  // namespace
