// rt_dispatch: continue at the guest address in cpu->pc. Translated code calls it for every
// branch whose target is known only at run time, often in tail position, so it must never keep
// a frame of its own while the target runs: every path ends in a jump, and guest branch chains
// of any length run in constant host stack.
//
// Fast path: no preemption request and a translated function at pc. It costs a subtraction, a
// rotate-and-compare that rejects misaligned and out-of-span addresses at once, one 32-bit load
// and one addition. Everything else (the checkpoint, host functions, the fatal stops) goes
// through rt_dispatch_slow, which returns the function to continue in. An address outside the
// table that is one of the host-function slots continues in their entry at once, as the hash
// would answer (rt_dispatch_init checked that it does).

// Offsets in Cpu and in the dispatch record (dispatch.cpp asserts the latter).
#define CPU_PC      264
#define CPU_THREAD  312
#define REC_TABLE   0
#define REC_ANCHOR  8
#define REC_LO      16
#define REC_COUNT   24
#define REC_HOST_LO 32
#define REC_HOST_N  40
#define REC_HOST_FN 48
#define REC_HOST_SHIFT 56

    .text
    .globl  rt_dispatch
    .type   rt_dispatch, @function
    .p2align 5
rt_dispatch:
    .cfi_startproc
    movq    CPU_THREAD(%rdi), %rax
    testq   %rax, %rax
    jnz     .Lthread
.Llookup:
    movq    CPU_PC(%rdi), %rax
    subq    rt_disp_rec+REC_LO(%rip), %rax
    rorq    $2, %rax
    cmpq    rt_disp_rec+REC_COUNT(%rip), %rax
    jae     .Lhost
    movq    rt_disp_rec+REC_TABLE(%rip), %rcx
    movl    (%rcx,%rax,4), %eax
    testl   %eax, %eax
    jz      .Lslow
    addq    rt_disp_rec+REC_ANCHOR(%rip), %rax
    jmp     *%rax
.Lhost:
    movq    CPU_PC(%rdi), %rax
    subq    rt_disp_rec+REC_HOST_LO(%rip), %rax
    movl    rt_disp_rec+REC_HOST_SHIFT(%rip), %ecx
    rorq    %cl, %rax
    cmpq    rt_disp_rec+REC_HOST_N(%rip), %rax
    jae     .Lslow
    jmp     *rt_disp_rec+REC_HOST_FN(%rip)
.Lthread:
    cmpl    $0, (%rax)
    je      .Llookup
.Lslow:
    pushq   %rdi
    .cfi_adjust_cfa_offset 8
    call    rt_dispatch_slow
    popq    %rdi
    .cfi_adjust_cfa_offset -8
    jmp     *%rax
    .cfi_endproc
    .size   rt_dispatch, .-rt_dispatch

    .section .note.GNU-stack,"",@progbits
