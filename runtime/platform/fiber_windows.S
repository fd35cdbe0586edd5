// Fiber switch in the Windows x64 convention: the callee-saved registers (rbx, rbp, rdi, rsi,
// r12-r15, xmm6-xmm15), MXCSR and the x87 control word, on the stacks themselves. The thread's
// stack limits in the TEB (StackBase, StackLimit, DeallocationStack) travel with the stack: the
// system's stack growth, its overflow check and exception dispatch read them, and a fiber may go
// on on another thread than the one it left.
//
// A suspended fiber's stack, from its saved stack pointer S up: MXCSR (4 bytes), the x87 control
// word (4 bytes), xmm6..xmm15 (S+8, 16-byte aligned), DeallocationStack, StackLimit, StackBase,
// r15, r14, r13, r12, rdi, rsi, rbx, rbp, the address it goes on at (S+256). windows_fiber.cpp
// builds the first one of a new fiber to this layout.
// Built on Windows only (the build picks each side's files; this keeps any other build whole).
#ifdef _WIN32

#define TEB_STACK_BASE 0x08
#define TEB_STACK_LIMIT 0x10
#define TEB_DEALLOCATION 0x1478

    .text

// void plat_fiber_swap(void** save_sp, void* to_sp)
    .globl plat_fiber_swap
    .def plat_fiber_swap; .scl 2; .type 32; .endef
    .p2align 4
plat_fiber_swap:
    .seh_proc plat_fiber_swap
    pushq %rbp
    .seh_pushreg %rbp
    pushq %rbx
    .seh_pushreg %rbx
    pushq %rsi
    .seh_pushreg %rsi
    pushq %rdi
    .seh_pushreg %rdi
    pushq %r12
    .seh_pushreg %r12
    pushq %r13
    .seh_pushreg %r13
    pushq %r14
    .seh_pushreg %r14
    pushq %r15
    .seh_pushreg %r15
    pushq %gs:TEB_STACK_BASE
    .seh_stackalloc 8
    pushq %gs:TEB_STACK_LIMIT
    .seh_stackalloc 8
    pushq %gs:TEB_DEALLOCATION
    .seh_stackalloc 8
    subq $168, %rsp
    .seh_stackalloc 168
    .seh_endprologue
    movaps %xmm6, 8(%rsp)
    movaps %xmm7, 24(%rsp)
    movaps %xmm8, 40(%rsp)
    movaps %xmm9, 56(%rsp)
    movaps %xmm10, 72(%rsp)
    movaps %xmm11, 88(%rsp)
    movaps %xmm12, 104(%rsp)
    movaps %xmm13, 120(%rsp)
    movaps %xmm14, 136(%rsp)
    movaps %xmm15, 152(%rsp)
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rcx)
    movq %rdx, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    movaps 8(%rsp), %xmm6
    movaps 24(%rsp), %xmm7
    movaps 40(%rsp), %xmm8
    movaps 56(%rsp), %xmm9
    movaps 72(%rsp), %xmm10
    movaps 88(%rsp), %xmm11
    movaps 104(%rsp), %xmm12
    movaps 120(%rsp), %xmm13
    movaps 136(%rsp), %xmm14
    movaps 152(%rsp), %xmm15
    addq $168, %rsp
    popq %gs:TEB_DEALLOCATION
    popq %gs:TEB_STACK_LIMIT
    popq %gs:TEB_STACK_BASE
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rdi
    popq %rsi
    popq %rbx
    popq %rbp
    ret
    .seh_endproc

// The first instruction of a new fiber: r12 holds its PlatFiber. Reached by the swap's return,
// with the stack 16-byte aligned and a zero where a return address would be. The outermost frame
// of the fiber's stack: an exception that no inner frame handles ends in its handler, which hands
// it to the unhandled-exception filter as the system's thread start would.
    .globl plat_fiber_start
    .def plat_fiber_start; .scl 2; .type 32; .endef
    .p2align 4
plat_fiber_start:
    .seh_proc plat_fiber_start
    .seh_handler plat_fiber_seh, @except
    subq $32, %rsp
    .seh_stackalloc 32
    .seh_endprologue
    movq %r12, %rcx
    call plat_fiber_entry
    ud2
    .seh_endproc

#else
    .section .note.GNU-stack, "", @progbits
#endif
