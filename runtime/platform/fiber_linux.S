// Fiber switch: the System V callee-saved registers, MXCSR and the x87 control word, on the
// stacks themselves. swapcontext would make a system call (the signal mask) on every switch.
//
// A suspended fiber's stack, from its saved stack pointer up: MXCSR (4 bytes), the x87 control
// word (4 bytes), r15, r14, r13, r12, rbx, rbp, the address it goes on at.

    .text

// void plat_fiber_swap(void** save_sp, void* to_sp)
    .globl plat_fiber_swap
    .hidden plat_fiber_swap
    .type plat_fiber_swap, @function
    .p2align 4
plat_fiber_swap:
    .cfi_startproc
    endbr64
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset rbp, 0
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset rbx, 0
    pushq %r12
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset r12, 0
    pushq %r13
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset r13, 0
    pushq %r14
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset r14, 0
    pushq %r15
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset r15, 0
    subq $8, %rsp
    .cfi_adjust_cfa_offset 8
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    .cfi_adjust_cfa_offset -8
    popq %r15
    .cfi_adjust_cfa_offset -8
    popq %r14
    .cfi_adjust_cfa_offset -8
    popq %r13
    .cfi_adjust_cfa_offset -8
    popq %r12
    .cfi_adjust_cfa_offset -8
    popq %rbx
    .cfi_adjust_cfa_offset -8
    popq %rbp
    .cfi_adjust_cfa_offset -8
    ret
    .cfi_endproc
    .size plat_fiber_swap, .-plat_fiber_swap

// The first instruction of a new fiber: r12 holds its PlatFiber. The outermost frame of the
// fiber's stack, so backtraces end here.
    .globl plat_fiber_start
    .hidden plat_fiber_start
    .type plat_fiber_start, @function
    .p2align 4
plat_fiber_start:
    .cfi_startproc
    .cfi_undefined rip
    movq %r12, %rdi
    andq $-16, %rsp
    call plat_fiber_entry
    ud2
    .cfi_endproc
    .size plat_fiber_start, .-plat_fiber_start

    .section .note.GNU-stack, "", @progbits
