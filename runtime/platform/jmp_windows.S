// The jump buffer (PlatJmp in platform.h) in the Windows x64 convention: the buffer arrives in
// %rcx, and rdi, rsi and xmm6 to xmm15 are callee-saved as well. Offsets: gpr[0..9] at 0..72,
// mxcsr 80, fpcw 84, xmm6..xmm15 from 96. Both routines leave the stack pointer alone until the
// final jump, so they need no unwind data; the jump stays on one stack, whose limits in the TEB
// are the same before and after.
// Built on Windows only (the build picks each side's files; this keeps any other build whole).
#ifdef _WIN32

    .text

// int plat_jmp_save(PlatJmp* j): returns 0; returns 1 again when plat_jmp_go(j) resumes it.
    .globl plat_jmp_save
    .def plat_jmp_save; .scl 2; .type 32; .endef
    .p2align 4
plat_jmp_save:
    movq %rbx, 0(%rcx)
    movq %rbp, 8(%rcx)
    movq %rdi, 16(%rcx)
    movq %rsi, 24(%rcx)
    movq %r12, 32(%rcx)
    movq %r13, 40(%rcx)
    movq %r14, 48(%rcx)
    movq %r15, 56(%rcx)
    leaq 8(%rsp), %rdx          // the caller's stack pointer once this call has returned
    movq %rdx, 64(%rcx)
    movq (%rsp), %rdx           // where the call returns to
    movq %rdx, 72(%rcx)
    stmxcsr 80(%rcx)
    movl $0, 84(%rcx)
    fnstcw 84(%rcx)
    movq $0, 88(%rcx)
    movdqu %xmm6, 96(%rcx)
    movdqu %xmm7, 112(%rcx)
    movdqu %xmm8, 128(%rcx)
    movdqu %xmm9, 144(%rcx)
    movdqu %xmm10, 160(%rcx)
    movdqu %xmm11, 176(%rcx)
    movdqu %xmm12, 192(%rcx)
    movdqu %xmm13, 208(%rcx)
    movdqu %xmm14, 224(%rcx)
    movdqu %xmm15, 240(%rcx)
    xorl %eax, %eax
    ret

// void plat_jmp_go(const PlatJmp* j): never returns.
    .globl plat_jmp_go
    .def plat_jmp_go; .scl 2; .type 32; .endef
    .p2align 4
plat_jmp_go:
    movdqu 96(%rcx), %xmm6
    movdqu 112(%rcx), %xmm7
    movdqu 128(%rcx), %xmm8
    movdqu 144(%rcx), %xmm9
    movdqu 160(%rcx), %xmm10
    movdqu 176(%rcx), %xmm11
    movdqu 192(%rcx), %xmm12
    movdqu 208(%rcx), %xmm13
    movdqu 224(%rcx), %xmm14
    movdqu 240(%rcx), %xmm15
    ldmxcsr 80(%rcx)
    fldcw 84(%rcx)
    movq 0(%rcx), %rbx
    movq 8(%rcx), %rbp
    movq 16(%rcx), %rdi
    movq 24(%rcx), %rsi
    movq 32(%rcx), %r12
    movq 40(%rcx), %r13
    movq 48(%rcx), %r14
    movq 56(%rcx), %r15
    movq 64(%rcx), %rsp
    movq 72(%rcx), %rdx
    movl $1, %eax
    jmp *%rdx

#else
    .section .note.GNU-stack, "", @progbits
#endif
