/* The system-call stub: long syscall(nr, a, b, c, d, e, f) with nr in r3 and the arguments in
 * r4-r9 moves them to r0 and r3-r8 and enters the kernel.  The kernel keeps r1, r2 and r13-r31;
 * on a failure it sets CR0.SO and returns the positive error number, given back negated.  The
 * stub is a leaf and touches no memory. */
#include <uapi/vorel/unistd.h>

    .section .text.syscall,"ax",@progbits
    .globl  syscall
    .type   syscall,@function
    .p2align 2
syscall:
    mr      0,3
    mr      3,4
    mr      4,5
    mr      5,6
    mr      6,7
    mr      7,8
    mr      8,9
    sc
    bnslr+
    neg     3,3
    blr
    .size   syscall,.-syscall

/* vfork: the child runs on the parent's stack until it execs or exits, so nothing here may
 * store to it; the leaf stub stores nothing either. */
    .section .text.vfork,"ax",@progbits
    .globl  vfork
    .type   vfork,@function
    .p2align 2
vfork:
    li      3,__NR_vfork
    b       syscall
    .size   vfork,.-vfork

    .section .note.GNU-stack,"",@progbits
