// kern_ap_stub in the Windows x64 convention: where a thread interrupted inside translated code
// goes on (asynchronous preemption). It is not called: the interrupted thread resumes here with
// every register as it was at the interrupted instruction, and must get all of them back, the
// flags and the whole vector state included, when it jumps back there.
//
// Its frame, from the interrupted stack pointer R down: 128 bytes left alone (Windows code keeps
// nothing below its stack pointer, but the stub keeps what the other side's red zone would hold),
// a machine frame (R-168: the interrupted address, CS, EFLAGS, R itself at R-144, SS), the flags
// (R-176), rax, rcx, rdx, r8, r9, r10, r11 (R-184..R-232), rbp (R-240), then the XSAVE area,
// 64-byte aligned, of the size kern_ap_xsave_bytes (CPUID), and the calls' shadow space. The
// callee-saved registers (rbx, rsi, rdi, r12-r15) are kept by the functions it calls. The stack
// is probed page by page on the way down: a thread's stack grows through its guard page only so.
// `ret $160` pops the interrupted address and steps back over the machine frame's rest and the
// 128 bytes, so the stack pointer is R again when the thread goes on.
//
// The unwind data describes the machine frame (UWOP_PUSH_MACHFRAME: the address and stack
// pointer of the interrupted frame), so the system's unwinder goes through the stub to the
// interrupted translated function.
// Built on Windows only (the build picks each side's files; this keeps any other build whole).
#ifdef _WIN32

    .text
    .globl kern_ap_stub
    .def kern_ap_stub; .scl 2; .type 32; .endef
    .p2align 4
kern_ap_stub:
    .seh_proc kern_ap_stub
    leaq -168(%rsp), %rsp          // lea: the flags stay as they were
    .seh_pushframe
    pushfq
    .seh_stackalloc 8
    pushq %rax
    .seh_stackalloc 8
    leaq 184(%rsp), %rax           // R
    movq %rax, 40(%rsp)            // the machine frame's stack pointer
    pushq %rcx
    .seh_stackalloc 8
    pushq %rdx
    .seh_stackalloc 8
    pushq %r8
    .seh_stackalloc 8
    pushq %r9
    .seh_stackalloc 8
    pushq %r10
    .seh_stackalloc 8
    pushq %r11
    .seh_stackalloc 8
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    .seh_endprologue

    // The XSAVE area's place and the stack pointer below it, the pages between probed.
    movl kern_ap_xsave_bytes(%rip), %eax
    movq %rbp, %rcx
    subq %rax, %rcx
    andq $-64, %rcx                // the area
    leaq -32(%rcx), %rdx           // the stack pointer: shadow space below the area
    movq %rbp, %rax
1:  subq $4096, %rax
    cmpq %rdx, %rax
    jb 2f
    orb $0, (%rax)
    jmp 1b
2:  orb $0, (%rdx)
    movq %rdx, %rsp

    // The 64-byte header at 512 must start zeroed: XSAVE writes only the XSTATE_BV bits of the
    // components it saves and leaves the rest of the header as it finds it, and XRSTOR faults on
    // a stale bit there (stack garbage from earlier, deeper calls) or in the rest of the header.
    xorl %eax, %eax
    movq %rax, 512(%rcx)
    movq %rax, 520(%rcx)
    movq %rax, 528(%rcx)
    movq %rax, 536(%rcx)
    movq %rax, 544(%rcx)
    movq %rax, 552(%rcx)
    movq %rax, 560(%rcx)
    movq %rax, 568(%rcx)
    movl $-1, %eax
    movl $-1, %edx
    xsave (%rcx)
    vzeroupper
    movl $0x1F80, (%rsp)           // all exceptions masked, round to nearest
    ldmxcsr (%rsp)
    cld

    call kern_ap_rip
    movq %rax, 72(%rbp)            // the interrupted address, the machine frame's first word
    call kern_ap_yield

    movl kern_ap_xsave_bytes(%rip), %eax
    movq %rbp, %rcx
    subq %rax, %rcx
    andq $-64, %rcx
    movl $-1, %eax
    movl $-1, %edx
    xrstor (%rcx)
    movq %rbp, %rsp
    popq %rbp
    popq %r11
    popq %r10
    popq %r9
    popq %r8
    popq %rdx
    popq %rcx
    popq %rax
    popfq
    ret $160
    .seh_endproc

#else
    .section .note.GNU-stack, "", @progbits
#endif
