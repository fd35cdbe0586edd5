// The GPU-only window is reserved with the guest address space: once the space is laid out, a
// host mapping hinted inside the window lands elsewhere, so no host memory can pass for a
// GPU-only pool address. Before start-up the same hint lands inside, which shows the hint means
// something here. Runs on the sample game's layout (the fixed guest ranges).
#include <gtest/gtest.h>

#include <sys/mman.h>

#include "core/game_host.h"
#include "core/mem.h"

namespace {

bool in_window(const void* p) {
    const uint64_t a = (uint64_t)p;
    return a >= MEM_GPU_ONLY_BASE && a < MEM_GPU_ONLY_BASE + MEM_GPU_ONLY_SIZE;
}

void* hinted(uint64_t at, int extra = 0) {
    return mmap((void*)at, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extra, -1, 0);
}

TEST(NvnRunWindow, HintedMappingLandsOutsideTheWindowAfterStartUp) {
    const uint64_t at = MEM_GPU_ONLY_BASE + 0x40000000;
    void* before = hinted(at);
    ASSERT_NE(before, MAP_FAILED);
    EXPECT_EQ(before, (void*)at);
    munmap(before, 1 << 20);

    game_host_load();
    mem_init();

    for (uint64_t a : {MEM_GPU_ONLY_BASE, at, MEM_GPU_ONLY_BASE + MEM_GPU_ONLY_SIZE - (1 << 20)}) {
        void* p = hinted(a);
        ASSERT_NE(p, MAP_FAILED);
        EXPECT_FALSE(in_window(p)) << p;
        munmap(p, 1 << 20);
        EXPECT_EQ(hinted(a, MAP_FIXED_NOREPLACE), MAP_FAILED) << std::hex << a;
    }
}

}  // namespace
