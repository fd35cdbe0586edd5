// The jump buffer (PlatJmp in platform.h): saves the callee-saved state of a frame and resumes it
// later from any depth of the same stack. Offsets: gpr[0..9] at 0..72, mxcsr 80, fpcw 84,
// xmm6..xmm15 from 96.

    .text

// int plat_jmp_save(PlatJmp* j): returns 0; returns 1 again when plat_jmp_go(j) resumes it.
    .globl plat_jmp_save
    .type plat_jmp_save, @function
    .p2align 4
plat_jmp_save:
    .cfi_startproc
    endbr64
    movq %rbx, 0(%rdi)
    movq %rbp, 8(%rdi)
    movq %rdi, 16(%rdi)
    movq %rsi, 24(%rdi)
    movq %r12, 32(%rdi)
    movq %r13, 40(%rdi)
    movq %r14, 48(%rdi)
    movq %r15, 56(%rdi)
    leaq 8(%rsp), %rdx          // the caller's stack pointer once this call has returned
    movq %rdx, 64(%rdi)
    movq (%rsp), %rdx           // where the call returns to
    movq %rdx, 72(%rdi)
    stmxcsr 80(%rdi)
    movl $0, 84(%rdi)
    fnstcw 84(%rdi)
    movq $0, 88(%rdi)
    movdqu %xmm6, 96(%rdi)
    movdqu %xmm7, 112(%rdi)
    movdqu %xmm8, 128(%rdi)
    movdqu %xmm9, 144(%rdi)
    movdqu %xmm10, 160(%rdi)
    movdqu %xmm11, 176(%rdi)
    movdqu %xmm12, 192(%rdi)
    movdqu %xmm13, 208(%rdi)
    movdqu %xmm14, 224(%rdi)
    movdqu %xmm15, 240(%rdi)
    xorl %eax, %eax
    ret
    .cfi_endproc
    .size plat_jmp_save, .-plat_jmp_save

// void plat_jmp_go(const PlatJmp* j): never returns.
    .globl plat_jmp_go
    .type plat_jmp_go, @function
    .p2align 4
plat_jmp_go:
    .cfi_startproc
    endbr64
    movdqu 96(%rdi), %xmm6
    movdqu 112(%rdi), %xmm7
    movdqu 128(%rdi), %xmm8
    movdqu 144(%rdi), %xmm9
    movdqu 160(%rdi), %xmm10
    movdqu 176(%rdi), %xmm11
    movdqu 192(%rdi), %xmm12
    movdqu 208(%rdi), %xmm13
    movdqu 224(%rdi), %xmm14
    movdqu 240(%rdi), %xmm15
    ldmxcsr 80(%rdi)
    fldcw 84(%rdi)
    movq 0(%rdi), %rbx
    movq 8(%rdi), %rbp
    movq 24(%rdi), %rsi
    movq 32(%rdi), %r12
    movq 40(%rdi), %r13
    movq 48(%rdi), %r14
    movq 56(%rdi), %r15
    movq 64(%rdi), %rsp
    movq 72(%rdi), %rdx
    movq 16(%rdi), %rdi
    movl $1, %eax
    jmp *%rdx
    .cfi_endproc
    .size plat_jmp_go, .-plat_jmp_go

    .section .note.GNU-stack, "", @progbits
