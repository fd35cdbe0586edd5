// kern_ap_stub: where a thread interrupted inside translated code goes on (asynchronous
// preemption). It is not called: the interrupted thread resumes here with every register as it
// was at the interrupted instruction, and must get all of them back, the flags and the whole
// vector state included, when it jumps back there.
//
// Translated code follows System V, so the 128 bytes below the interrupted stack pointer (the red
// zone) may hold live data: the stub steps over them first. Its own frame, from the interrupted
// stack pointer R down: the red zone (R-128..R), the slot for the interrupted address (R-136),
// the flags (R-144), rax, rcx, rdx, rsi, rdi, r8, r9, r10, r11 (R-152..R-216), rbp (R-224), then
// the XSAVE area, 64-byte aligned, of the size kern_ap_xsave_bytes (CPUID). The callee-saved
// registers are kept by the functions it calls. `ret $128` pops the interrupted address and
// steps back over the red zone, so the stack pointer is R again when the thread goes on.
//
// The unwind information describes the interrupted frame as the caller (a signal frame: the
// address is the interrupted instruction itself), so backtraces go through the stub.

    .text
    .globl kern_ap_stub
    .type kern_ap_stub, @function
    .p2align 4
kern_ap_stub:
    .cfi_startproc
    .cfi_signal_frame
    .cfi_def_cfa rsp, 0
    .cfi_undefined rip
    leaq -136(%rsp), %rsp          // lea: the flags stay as they were
    .cfi_adjust_cfa_offset 136
    pushfq
    .cfi_adjust_cfa_offset 8
    pushq %rax
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset rax, 0
    pushq %rcx
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset rcx, 0
    pushq %rdx
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset rdx, 0
    pushq %rsi
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset rsi, 0
    pushq %rdi
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset rdi, 0
    pushq %r8
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset r8, 0
    pushq %r9
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset r9, 0
    pushq %r10
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset r10, 0
    pushq %r11
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset r11, 0
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset rbp, 0
    movq %rsp, %rbp
    .cfi_def_cfa_register rbp

    movl kern_ap_xsave_bytes(%rip), %eax
    subq %rax, %rsp
    andq $-64, %rsp
    // The 64-byte header at 512 must start zeroed: XSAVE writes only the XSTATE_BV bits of the
    // components it saves and leaves the rest of the header as it finds it, and XRSTOR faults on
    // a stale bit there (stack garbage from earlier, deeper calls) or in the rest of the header.
    xorl %eax, %eax
    movq %rax, 512(%rsp)
    movq %rax, 520(%rsp)
    movq %rax, 528(%rsp)
    movq %rax, 536(%rsp)
    movq %rax, 544(%rsp)
    movq %rax, 552(%rsp)
    movq %rax, 560(%rsp)
    movq %rax, 568(%rsp)
    movl $-1, %eax
    movl $-1, %edx
    xsave (%rsp)
    vzeroupper
    subq $8, %rsp
    movl $0x1F80, (%rsp)           // all exceptions masked, round to nearest
    ldmxcsr (%rsp)
    addq $8, %rsp
    cld

    call kern_ap_rip
    movq %rax, 88(%rbp)            // the interrupted address, where a return address would be
    .cfi_offset rip, -136
    call kern_ap_yield

    movl $-1, %eax
    movl $-1, %edx
    xrstor (%rsp)
    movq %rbp, %rsp
    popq %rbp
    .cfi_def_cfa rsp, 216
    .cfi_same_value rbp
    popq %r11
    .cfi_adjust_cfa_offset -8
    popq %r10
    .cfi_adjust_cfa_offset -8
    popq %r9
    .cfi_adjust_cfa_offset -8
    popq %r8
    .cfi_adjust_cfa_offset -8
    popq %rdi
    .cfi_adjust_cfa_offset -8
    popq %rsi
    .cfi_adjust_cfa_offset -8
    popq %rdx
    .cfi_adjust_cfa_offset -8
    popq %rcx
    .cfi_adjust_cfa_offset -8
    popq %rax
    .cfi_adjust_cfa_offset -8
    popfq
    .cfi_adjust_cfa_offset -8
    ret $128
    .cfi_endproc
    .size kern_ap_stub, .-kern_ap_stub

    .section .note.GNU-stack, "", @progbits
