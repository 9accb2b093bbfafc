/* OpenSSL's functions for `tavik`, bound on the first call (x86-64 System V).

   Each function of src/openssl_functions.inc is a stub here that jumps through its slot in
   tavik_openssl_slots. A slot is empty until the first call of any of them: that call saves the
   argument registers, has tavik_openssl_bind (src/openssl_on_demand.cpp) open the shared
   libssl and fill every slot, and then jumps on as if it had been bound all along. So a
   command that never calls OpenSSL never loads it, and the caller's arguments, return address
   and stack reach the real function untouched. */

        .text

/* r11 holds the slot's index. At entry the stack is as the caller left it at its `call`
   (rsp = 8 mod 16). Saved: the six integer argument registers, rax (the count of vector
   registers of a variadic call) and xmm0-xmm7. */
        .p2align 4
        .type   tavik_openssl_slow, @function
tavik_openssl_slow:
        .cfi_startproc
        pushq   %rdi
        .cfi_adjust_cfa_offset 8
        pushq   %rsi
        .cfi_adjust_cfa_offset 8
        pushq   %rdx
        .cfi_adjust_cfa_offset 8
        pushq   %rcx
        .cfi_adjust_cfa_offset 8
        pushq   %r8
        .cfi_adjust_cfa_offset 8
        pushq   %r9
        .cfi_adjust_cfa_offset 8
        pushq   %rax
        .cfi_adjust_cfa_offset 8
        pushq   %r11
        .cfi_adjust_cfa_offset 8
        subq    $136, %rsp              /* xmm0-7 and 8 bytes to align the call */
        .cfi_adjust_cfa_offset 136
        movdqu  %xmm0, 0(%rsp)
        movdqu  %xmm1, 16(%rsp)
        movdqu  %xmm2, 32(%rsp)
        movdqu  %xmm3, 48(%rsp)
        movdqu  %xmm4, 64(%rsp)
        movdqu  %xmm5, 80(%rsp)
        movdqu  %xmm6, 96(%rsp)
        movdqu  %xmm7, 112(%rsp)
        call    tavik_openssl_bind@PLT  /* returns only with every slot filled */
        movdqu  0(%rsp), %xmm0
        movdqu  16(%rsp), %xmm1
        movdqu  32(%rsp), %xmm2
        movdqu  48(%rsp), %xmm3
        movdqu  64(%rsp), %xmm4
        movdqu  80(%rsp), %xmm5
        movdqu  96(%rsp), %xmm6
        movdqu  112(%rsp), %xmm7
        addq    $136, %rsp
        .cfi_adjust_cfa_offset -136
        popq    %r11
        .cfi_adjust_cfa_offset -8
        popq    %rax
        .cfi_adjust_cfa_offset -8
        popq    %r9
        .cfi_adjust_cfa_offset -8
        popq    %r8
        .cfi_adjust_cfa_offset -8
        popq    %rcx
        .cfi_adjust_cfa_offset -8
        popq    %rdx
        .cfi_adjust_cfa_offset -8
        popq    %rsi
        .cfi_adjust_cfa_offset -8
        popq    %rdi
        .cfi_adjust_cfa_offset -8
        leaq    tavik_openssl_slots(%rip), %r10
        jmpq    *(%r10,%r11,8)
        .cfi_endproc
        .size   tavik_openssl_slow, .-tavik_openssl_slow

.macro tavik_openssl_stub name, index
        .globl  \name
        .type   \name, @function
        .p2align 4
\name:
        .cfi_startproc
        endbr64
        movq    tavik_openssl_slots+8*\index(%rip), %r11
        testq   %r11, %r11
        jz      1f
        jmpq    *%r11
1:      movl    $\index, %r11d
        jmp     tavik_openssl_slow
        .cfi_endproc
        .size   \name, .-\name
.endm

#define TAVIK_OPENSSL(name) tavik_openssl_stub name, __COUNTER__
#include "openssl_functions.inc"

        .section .note.GNU-stack, "", @progbits
