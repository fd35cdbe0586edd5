// The jump buffer: plat_jmp_go resumes the frame of plat_jmp_save from any depth of the same
// stack, with the floating-point modes of the save.
#include <gtest/gtest.h>

#include <immintrin.h>

#include "platform/platform.h"

namespace {

uint16_t fpu_cw() {
    uint16_t cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    return cw;
}

void set_fpu_cw(uint16_t cw) { __asm__ volatile("fldcw %0" : : "m"(cw)); }

// Recurses, spoils the modes at the bottom and jumps back out.
[[gnu::noinline]] void dive(PlatJmp* j, int depth, volatile int* reached) {
    if (!j) return;
    if (depth > 0) {
        dive(j, depth - 1, reached);
        *reached = -1;  // never: the jump leaves every frame
        return;
    }
    *reached = 1;
    _mm_setcsr(0x7F80);  // round toward zero, flush to zero, all masked
    set_fpu_cw(0x0C7F);  // round toward zero
    plat_jmp_go(j);
}

struct Outcome {
    int returns, reached;
    uint64_t kept;
};

// One save, a dive of the given depth and the jump back; what the saving frame saw.
[[gnu::noinline]] Outcome save_and_dive(int depth) {
    PlatJmp j;
    volatile int reached = 0, returns = 0;
    volatile uint64_t kept = 0x1234567887654321ull + (uint64_t)depth;
    if (plat_jmp_save(&j) == 0) {
        returns = returns + 1;
        dive(&j, depth, &reached);
        ADD_FAILURE() << "dive returned";
    } else {
        returns = returns + 10;
    }
    return Outcome{returns, reached, kept};
}

TEST(PlatJmp, GoResumesTheSaveFromAnyDepth) {
    for (int depth : {0, 1, 7, 200}) {
        const uint32_t mxcsr = _mm_getcsr();
        const uint16_t cw = fpu_cw();
        Outcome o = save_and_dive(depth);
        EXPECT_EQ(o.returns, 11) << "saved once, resumed once, depth " << depth;
        EXPECT_EQ(o.reached, 1);
        EXPECT_EQ(o.kept, 0x1234567887654321ull + (uint64_t)depth);
        EXPECT_EQ(_mm_getcsr(), mxcsr) << "depth " << depth;
        EXPECT_EQ(fpu_cw(), cw) << "depth " << depth;
        _mm_setcsr(mxcsr);
        set_fpu_cw(cw);
    }
}

}  // namespace
