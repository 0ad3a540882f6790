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

/* rt_clone_thread(flags, stack_top, parent_tid, tls, child_tid, fn, arg): fn and arg ride in
 * r30 and r31, which the child starts with too; the child makes a first frame with a null back
 * chain on its own stack, calls fn(arg) and exits with its result. */
    .section .text.rt_clone_thread,"ax",@progbits
    .globl  rt_clone_thread
    .type   rt_clone_thread,@function
    .p2align 2
rt_clone_thread:
    stwu    1,-16(1)
    stw     30,8(1)
    stw     31,12(1)
    mr      30,8
    mr      31,9
    li      0,__NR_clone
    sc
    bns+    1f
    neg     3,3
    b       2f
1:  cmpwi   3,0
    bne     2f
    li      0,0
    stwu    0,-16(1)
    mtctr   30
    mr      3,31
    bctrl
3:  li      0,__NR_exit
    sc
    b       3b
2:  lwz     30,8(1)
    lwz     31,12(1)
    addi    1,1,16
    blr
    .size   rt_clone_thread,.-rt_clone_thread

    .section .note.GNU-stack,"",@progbits
