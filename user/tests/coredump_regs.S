/* Register states for the core-dump program (coredump.cpp).
 *
 * void coredump_fault(void)
 *   Sets r14-r31 to 0xc0de0000 + n, f14 to 2.5, CTR to 0x12345678, stores the words
 *   0x57ac0001..0x57ac0004 at 8(r1)..20(r1) of a new frame, and stores to address 0xf00, which
 *   is never mapped: the thread dies of SIGSEGV with these values in its registers.
 *
 * long coredump_spawn_thread(void *stack_top, volatile int *ready)
 *   Starts a thread of the same process on the given stack; the thread sets r14-r31 to
 *   0xbeef0000 + n, stores 1 to *ready and then sleeps in pause() for good.  Returns the new
 *   thread's id, or a negative error.
 */
#include <uapi/vorel/unistd.h>

#define THREAD_FLAGS 0x50f00 /* CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM */

    .section .rodata
    .p2align 3
two_and_a_half:
    .long 0x40040000, 0

    .text
    .globl  coredump_fault
    .type   coredump_fault,@function
    .p2align 2
coredump_fault:
    stwu    1,-32(1)
    lis     9,0x57ac
    ori     10,9,1
    stw     10,8(1)
    ori     10,9,2
    stw     10,12(1)
    ori     10,9,3
    stw     10,16(1)
    ori     10,9,4
    stw     10,20(1)
    lis     9,two_and_a_half@ha
    lfd     14,two_and_a_half@l(9)
    lis     0,0x1234
    ori     0,0,0x5678
    mtctr   0
    .irp reg,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lis     \reg,0xc0de
    ori     \reg,\reg,\reg
    .endr
    li      3,0xf00
    stw     14,0(3)
    b       .
    .size   coredump_fault,.-coredump_fault

    .globl  coredump_spawn_thread
    .type   coredump_spawn_thread,@function
    .p2align 2
coredump_spawn_thread:
    stwu    1,-16(1)
    stw     31,12(1)
    mr      31,4                  /* kept by the system call: the new thread's flag */
    mr      4,3
    lis     3,THREAD_FLAGS@h
    ori     3,3,THREAD_FLAGS@l
    li      5,0
    li      6,0
    li      7,0
    li      0,__NR_clone
    sc
    bns+    1f
    neg     3,3
1:
    cmpwi   3,0
    beq     2f
    lwz     31,12(1)
    addi    1,1,16
    blr
2:
    /* The new thread, on its own stack. */
    li      0,1
    stw     0,0(31)
    .irp reg,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lis     \reg,0xbeef
    ori     \reg,\reg,\reg
    .endr
3:
    li      0,__NR_pause
    sc
    b       3b
    .size   coredump_spawn_thread,.-coredump_spawn_thread
