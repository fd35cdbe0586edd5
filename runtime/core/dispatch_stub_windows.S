// rt_dispatch in the Windows x64 convention (the game library's translated functions are
// compiled for it): the Cpu record arrives in %rcx and stays there for the function it continues
// in. Translated code calls it for every branch whose target is known only at run time, often in
// tail position, so it must never keep a frame of its own while the target runs: every path ends
// in a jump, and guest branch chains of any length run in constant host stack.
//
// Fast path: no preemption request and a translated function at pc. It costs a subtraction, a
// rotate-and-compare that rejects misaligned and out-of-span addresses at once, one 32-bit load
// and one addition, and leaves the stack pointer alone, so it needs no unwind data. Everything
// else (the checkpoint, host functions, the fatal stops) goes through rt_dispatch_slow, which
// returns the function to continue in; that call has a frame of its own, with unwind data, in
// rt_dispatch_slow_entry. An address outside the table that is one of the host-function slots
// continues in their entry at once, as the hash would answer (rt_dispatch_init checked that it
// does).
// Built on Windows only (the build picks each side's files; this keeps any other build whole).
#ifdef _WIN32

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
    .def    rt_dispatch; .scl 2; .type 32; .endef
    .p2align 5
rt_dispatch:
    movq    CPU_THREAD(%rcx), %rax
    testq   %rax, %rax
    jnz     .Lthread
.Llookup:
    movq    CPU_PC(%rcx), %rax
    subq    rt_disp_rec+REC_LO(%rip), %rax
    rorq    $2, %rax
    cmpq    rt_disp_rec+REC_COUNT(%rip), %rax
    jae     .Lhost
    movq    rt_disp_rec+REC_TABLE(%rip), %rdx
    movl    (%rdx,%rax,4), %eax
    testl   %eax, %eax
    jz      rt_dispatch_slow_entry
    addq    rt_disp_rec+REC_ANCHOR(%rip), %rax
    jmp     *%rax
.Lhost:
    // The rotate's count must be in %cl: the record waits in %r8 meanwhile.
    movq    %rcx, %r8
    movq    CPU_PC(%rcx), %rax
    subq    rt_disp_rec+REC_HOST_LO(%rip), %rax
    movl    rt_disp_rec+REC_HOST_SHIFT(%rip), %ecx
    rorq    %cl, %rax
    movq    %r8, %rcx
    cmpq    rt_disp_rec+REC_HOST_N(%rip), %rax
    jae     rt_dispatch_slow_entry
    jmp     *rt_disp_rec+REC_HOST_FN(%rip)
.Lthread:
    cmpl    $0, (%rax)
    je      .Llookup
    jmp     rt_dispatch_slow_entry

// The slow path as a function of its own, entered by a jump with rt_dispatch's caller's return
// address on top: shadow space for the call, the record kept above it.
    .def    rt_dispatch_slow_entry; .scl 3; .type 32; .endef
    .p2align 4
rt_dispatch_slow_entry:
    .seh_proc rt_dispatch_slow_entry
    subq    $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    movq    %rcx, 32(%rsp)
    call    rt_dispatch_slow
    movq    32(%rsp), %rcx
    addq    $40, %rsp
    rex.W jmp *%rax                 // the form the system's unwinder knows as an epilogue's end
    .seh_endproc

#else
    .section .note.GNU-stack, "", @progbits
#endif
