// The landing of an interrupted thread (kern_ap_stub): a guest thread keeps known values in every
// general register, every ymm register, the flags, MXCSR and the 128 bytes below its stack
// pointer, and spins. It is stopped thousands of times and sent to the stub, whose path (with a
// test hook that runs vector code, changes MXCSR and every scratch register) dirties them; at the
// end it is sent to a routine that records what it holds. Nothing may have changed. A backtrace
// taken on the landing path goes through the stub to the interrupted instruction.
//
// The stub keeps the vector state in an XSAVE area on the thread's own stack, below the
// interrupted stack pointer, where a real thread has left whatever its earlier, deeper calls
// wrote. So the keeper first fills that stack with a value that is no valid XSAVE header (bits of
// no component, as a pointer has them), and the whole round runs twice, each on a thread of its
// own with its counters reset.
#include <gtest/gtest.h>
#include <unwind.h>

#include <cstring>

#include "kern_util.h"

extern "C" {
uint64_t keeper_saved_rsp;
uint32_t keeper_saved_mxcsr;
alignas(16) uint8_t keeper_saved_xmm[160];  // xmm6..xmm15: the caller's to keep on Windows
alignas(32) uint8_t keeper_ymm[16][32];  // what the keeper loads
alignas(32) uint8_t keeper_got_ymm[16][32];
uint64_t keeper_got_gpr[15];  // rax rbx rcx rdx rsi rdi rbp r8..r15
uint64_t keeper_got_flags;
uint32_t keeper_got_mxcsr;
uint64_t keeper_got_red[16];  // [i]: the word at rsp - 8 * (i + 1)
void keeper_run();
void keeper_spin();
void keeper_spin_end();
void keeper_check();
}

// Flags kept: CF, ZF, DF and OF set; PF, AF and SF clear.
constexpr uint64_t KEEP_FLAGS = 0xC43, FLAGS_MASK = 0xCD7;
constexpr uint32_t KEEP_MXCSR = 0xBFC0;  // round up, flush to zero, denormals are zero
inline uint64_t gpr_value(int i) { return 0x0101010101010101ull * (uint64_t)(i + 1) ^ 0x8000000000000000ull; }
inline uint64_t red_value(int i) { return (uint64_t)(int64_t)(int32_t)(0x5A000000u + (uint32_t)i); }

asm(R"(
    .text
    .globl keeper_run, keeper_spin, keeper_spin_end, keeper_check
keeper_run:
    pushq %rbp
    pushq %rbx
    pushq %rsi
    pushq %rdi
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, keeper_saved_rsp(%rip)
    stmxcsr keeper_saved_mxcsr(%rip)
    movdqu %xmm6, keeper_saved_xmm+0(%rip)
    movdqu %xmm7, keeper_saved_xmm+16(%rip)
    movdqu %xmm8, keeper_saved_xmm+32(%rip)
    movdqu %xmm9, keeper_saved_xmm+48(%rip)
    movdqu %xmm10, keeper_saved_xmm+64(%rip)
    movdqu %xmm11, keeper_saved_xmm+80(%rip)
    movdqu %xmm12, keeper_saved_xmm+96(%rip)
    movdqu %xmm13, keeper_saved_xmm+112(%rip)
    movdqu %xmm14, keeper_saved_xmm+128(%rip)
    movdqu %xmm15, keeper_saved_xmm+144(%rip)
    pushq $0xC43
    popfq
    movq $0x5A000000, -8(%rsp)
    movq $0x5A000001, -16(%rsp)
    movq $0x5A000002, -24(%rsp)
    movq $0x5A000003, -32(%rsp)
    movq $0x5A000004, -40(%rsp)
    movq $0x5A000005, -48(%rsp)
    movq $0x5A000006, -56(%rsp)
    movq $0x5A000007, -64(%rsp)
    movq $0x5A000008, -72(%rsp)
    movq $0x5A000009, -80(%rsp)
    movq $0x5A00000A, -88(%rsp)
    movq $0x5A00000B, -96(%rsp)
    movq $0x5A00000C, -104(%rsp)
    movq $0x5A00000D, -112(%rsp)
    movq $0x5A00000E, -120(%rsp)
    movq $0x5A00000F, -128(%rsp)
    vmovdqu keeper_ymm+0(%rip), %ymm0
    vmovdqu keeper_ymm+32(%rip), %ymm1
    vmovdqu keeper_ymm+64(%rip), %ymm2
    vmovdqu keeper_ymm+96(%rip), %ymm3
    vmovdqu keeper_ymm+128(%rip), %ymm4
    vmovdqu keeper_ymm+160(%rip), %ymm5
    vmovdqu keeper_ymm+192(%rip), %ymm6
    vmovdqu keeper_ymm+224(%rip), %ymm7
    vmovdqu keeper_ymm+256(%rip), %ymm8
    vmovdqu keeper_ymm+288(%rip), %ymm9
    vmovdqu keeper_ymm+320(%rip), %ymm10
    vmovdqu keeper_ymm+352(%rip), %ymm11
    vmovdqu keeper_ymm+384(%rip), %ymm12
    vmovdqu keeper_ymm+416(%rip), %ymm13
    vmovdqu keeper_ymm+448(%rip), %ymm14
    vmovdqu keeper_ymm+480(%rip), %ymm15
    movl $0xBFC0, -136(%rsp)
    ldmxcsr -136(%rsp)
    movabsq $0x8101010101010101, %rax
    movabsq $0x8202020202020202, %rbx
    movabsq $0x8303030303030303, %rcx
    movabsq $0x8404040404040404, %rdx
    movabsq $0x8505050505050505, %rsi
    movabsq $0x8606060606060606, %rdi
    movabsq $0x8707070707070707, %rbp
    movabsq $0x8808080808080808, %r8
    movabsq $0x8909090909090909, %r9
    movabsq $0x8A0A0A0A0A0A0A0A, %r10
    movabsq $0x8B0B0B0B0B0B0B0B, %r11
    movabsq $0x8C0C0C0C0C0C0C0C, %r12
    movabsq $0x8D0D0D0D0D0D0D0D, %r13
    movabsq $0x8E0E0E0E0E0E0E0E, %r14
    movabsq $0x8F0F0F0F0F0F0F0F, %r15
keeper_spin:
    pause
    jmp keeper_spin
keeper_spin_end:
keeper_check:
    leaq -128(%rsp), %rsp
    pushfq
    popq keeper_got_flags(%rip)
    movq %rax, keeper_got_gpr+0(%rip)
    movq %rbx, keeper_got_gpr+8(%rip)
    movq %rcx, keeper_got_gpr+16(%rip)
    movq %rdx, keeper_got_gpr+24(%rip)
    movq %rsi, keeper_got_gpr+32(%rip)
    movq %rdi, keeper_got_gpr+40(%rip)
    movq %rbp, keeper_got_gpr+48(%rip)
    movq %r8, keeper_got_gpr+56(%rip)
    movq %r9, keeper_got_gpr+64(%rip)
    movq %r10, keeper_got_gpr+72(%rip)
    movq %r11, keeper_got_gpr+80(%rip)
    movq %r12, keeper_got_gpr+88(%rip)
    movq %r13, keeper_got_gpr+96(%rip)
    movq %r14, keeper_got_gpr+104(%rip)
    movq %r15, keeper_got_gpr+112(%rip)
    vmovdqu %ymm0, keeper_got_ymm+0(%rip)
    vmovdqu %ymm1, keeper_got_ymm+32(%rip)
    vmovdqu %ymm2, keeper_got_ymm+64(%rip)
    vmovdqu %ymm3, keeper_got_ymm+96(%rip)
    vmovdqu %ymm4, keeper_got_ymm+128(%rip)
    vmovdqu %ymm5, keeper_got_ymm+160(%rip)
    vmovdqu %ymm6, keeper_got_ymm+192(%rip)
    vmovdqu %ymm7, keeper_got_ymm+224(%rip)
    vmovdqu %ymm8, keeper_got_ymm+256(%rip)
    vmovdqu %ymm9, keeper_got_ymm+288(%rip)
    vmovdqu %ymm10, keeper_got_ymm+320(%rip)
    vmovdqu %ymm11, keeper_got_ymm+352(%rip)
    vmovdqu %ymm12, keeper_got_ymm+384(%rip)
    vmovdqu %ymm13, keeper_got_ymm+416(%rip)
    vmovdqu %ymm14, keeper_got_ymm+448(%rip)
    vmovdqu %ymm15, keeper_got_ymm+480(%rip)
    stmxcsr keeper_got_mxcsr(%rip)
    leaq keeper_got_red(%rip), %rdi
    movl $16, %ecx
    leaq 120(%rsp), %rsi
1:  movq (%rsi), %rax
    movq %rax, (%rdi)
    subq $8, %rsi
    addq $8, %rdi
    decl %ecx
    jnz 1b
    cld
    vzeroupper
    ldmxcsr keeper_saved_mxcsr(%rip)
    movdqu keeper_saved_xmm+0(%rip), %xmm6
    movdqu keeper_saved_xmm+16(%rip), %xmm7
    movdqu keeper_saved_xmm+32(%rip), %xmm8
    movdqu keeper_saved_xmm+48(%rip), %xmm9
    movdqu keeper_saved_xmm+64(%rip), %xmm10
    movdqu keeper_saved_xmm+80(%rip), %xmm11
    movdqu keeper_saved_xmm+96(%rip), %xmm12
    movdqu keeper_saved_xmm+112(%rip), %xmm13
    movdqu keeper_saved_xmm+128(%rip), %xmm14
    movdqu keeper_saved_xmm+144(%rip), %xmm15
    movq keeper_saved_rsp(%rip), %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rdi
    popq %rsi
    popq %rbx
    popq %rbp
    ret
)");

namespace {

std::atomic<int> g_hook_calls;
std::atomic<int> g_traced_through;  // backtraces from the landing that reached the spin loop

// The stub's unwind information names the interrupted address as its caller's.
struct Trace {
    uintptr_t frames[32];
    int n;
};

_Unwind_Reason_Code trace_frame(_Unwind_Context* ctx, void* arg) {
    Trace* t = (Trace*)arg;
    t->frames[t->n++] = (uintptr_t)_Unwind_GetIP(ctx);
    return t->n < 32 ? _URC_NO_REASON : _URC_END_OF_STACK;
}

void trace_through() {
    Trace t{{}, 0};
    _Unwind_Backtrace(trace_frame, &t);
    const uintptr_t lo = (uintptr_t)&keeper_spin, hi = (uintptr_t)&keeper_spin_end;
    for (int i = 0; i < t.n; i++)
        if (t.frames[i] >= lo && t.frames[i] < hi) g_traced_through++;
}

// The landing path as vector code makes it: every ymm register and MXCSR changed, scratch
// registers and flags used.
void dirty() {
    if (g_hook_calls.fetch_add(1, std::memory_order_relaxed) < 3) trace_through();
    alignas(32) char buf[2048];
    memset(buf, 0xA5, sizeof buf);
    const uint32_t round_toward_zero = 0x7F80;
    asm volatile("ldmxcsr %0" ::"m"(round_toward_zero));
    asm volatile(
        "vpcmpeqd %%ymm0, %%ymm0, %%ymm0\n vmovdqa %%ymm0, %%ymm1\n vmovdqa %%ymm0, %%ymm2\n"
        "vmovdqa %%ymm0, %%ymm3\n vmovdqa %%ymm0, %%ymm4\n vmovdqa %%ymm0, %%ymm5\n vmovdqa %%ymm0, %%ymm6\n"
        "vmovdqa %%ymm0, %%ymm7\n vmovdqa %%ymm0, %%ymm8\n vmovdqa %%ymm0, %%ymm9\n vmovdqa %%ymm0, %%ymm10\n"
        "vmovdqa %%ymm0, %%ymm11\n vmovdqa %%ymm0, %%ymm12\n vmovdqa %%ymm0, %%ymm13\n vmovdqa %%ymm0, %%ymm14\n"
        "vmovdqa %%ymm0, %%ymm15\n"
        "movq $-1, %%rax\n movq $-1, %%rcx\n movq $-1, %%rdx\n movq $-1, %%rsi\n movq $-1, %%rdi\n"
        "movq $-1, %%r8\n movq $-1, %%r9\n movq $-1, %%r10\n movq $-1, %%r11\n xorl %%eax, %%eax\n"
        :
        : "m"(buf)
        : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4",
          "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "cc",
          "memory");
}

std::atomic<PlatIntr*> g_intr;
std::atomic<RtThread*> g_rt;

// What a pointer left on the stack looks like as an XSAVE header: bits of components that do
// not exist.
constexpr uint64_t STALE = 0x00007f0012345678ull;

// Leaves 16 KiB below the caller's stack pointer holding STALE, where the keeper's landings put
// their XSAVE area.
[[gnu::noinline]] void stale_stack() {
    volatile uint64_t words[2048];
    for (volatile uint64_t& w : words) w = STALE;
    asm volatile("" ::"r"(words) : "memory");
}

// One round: a thread of its own is landed LANDINGS times, then checked.
void landing_round() {
    constexpr int LANDINGS = 2000;
    g_hook_calls = 0;
    g_traced_through = 0;
    memset(keeper_got_gpr, 0, sizeof keeper_got_gpr);
    memset(keeper_got_ymm, 0, sizeof keeper_got_ymm);
    memset(keeper_got_red, 0, sizeof keeper_got_red);
    keeper_got_flags = 0;
    keeper_got_mxcsr = 0;
    KernSeams seams{};
    seams.ap_yield = dirty;
    kern_seams(&seams);
    kt::on_main([&](Cpu* c) {
        kt::Worker w;
        w.body = [](Cpu* wc, kt::Worker*) {
            g_rt = wc->thread;
            g_intr = plat_intr_self();
            stale_stack();
            keeper_run();
            plat_intr_free(g_intr.exchange(nullptr));
        };
        kt::create_started(c, &w, 44, 2);
        ASSERT_TRUE(kt::guest_wait([] { return g_intr.load() != nullptr; }));
        int away = kern_core_away();
        PlatIntr* t = g_intr;
        RtThread* rt = g_rt;
        const uint64_t lo = (uint64_t)(uintptr_t)&keeper_spin, hi = (uint64_t)(uintptr_t)&keeper_spin_end;
        int landings = 0;
        while (landings <= LANDINGS) {
            uint64_t rip = 0, rsp = 0;
            if (!plat_intr_stop(t, &rip, &rsp)) continue;
            if (rip < lo || rip >= hi) {  // on its way through the landing: let it go on
                plat_intr_resume(t, 0);
                continue;
            }
            if (landings++ < LANDINGS) {
                rt->ap_rip = rip;
                plat_intr_resume(t, (uint64_t)(uintptr_t)&kern_ap_stub);
                // Stopped all the time, it would hardly get through the landing.
                while (g_hook_calls.load() < landings) plat_yield();
            } else {
                plat_intr_resume(t, (uint64_t)(uintptr_t)&keeper_check);
            }
        }
        kern_core_back(&away);
        kt::finish(c, {&w});
    });
    kern_seams(nullptr);

    EXPECT_EQ(g_hook_calls.load(), LANDINGS);
    EXPECT_EQ(g_traced_through.load(), 3);
    for (int i = 0; i < 15; i++) EXPECT_EQ(keeper_got_gpr[i], gpr_value(i)) << "general register " << i;
    EXPECT_EQ(keeper_got_flags & FLAGS_MASK, KEEP_FLAGS);
    EXPECT_EQ(keeper_got_mxcsr & 0xFFC0, KEEP_MXCSR);
    for (int i = 0; i < 16; i++) EXPECT_EQ(memcmp(keeper_got_ymm[i], keeper_ymm[i], 32), 0) << "ymm" << i;
    for (int i = 0; i < 16; i++) EXPECT_EQ(keeper_got_red[i], red_value(i)) << "red zone word " << i;
}

TEST(KernLanding, ThousandsOfLandingsChangeNoRegisterFlagOrRedZoneWord) {
    for (int i = 0; i < 16; i++)
        for (int b = 0; b < 32; b++) keeper_ymm[i][b] = (uint8_t)(i * 37 + b * 11 + 1);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        landing_round();
    }
}

}  // namespace
