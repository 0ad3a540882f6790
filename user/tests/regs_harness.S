/* long call_checked(fn, const long args[6], long *result, int child_exits)
 * Calls fn(args[0..5]) with r2 and r13-r31 holding distinct patterns and returns a mask of the
 * registers that came back changed: bit n for rn (bit 1 for the stack pointer).  With
 * child_exits set, a call that returns 0 (the child of fork, vfork or clone) exits at once with
 * status 0 when nothing changed and 1 otherwise, storing nothing: a vfork child shares the
 * parent's stack. */
#include <uapi/vorel/unistd.h>

#define PATTERN_HI(n) (((0xa500 | (n)) ^ 0x8000) - 0x8000)
#define PATTERN_LO(n) (0x5a00 | (n))

    .section .bss
    .p2align 2
expected_sp:
    .space 4

    .text
    .globl  call_checked
    .type   call_checked,@function
    .p2align 2
call_checked:
    stwu    1,-128(1)
    mflr    0
    stw     0,132(1)
    stmw    13,16(1)              /* r13-r31 at 16..91 */
    stw     2,92(1)
    stw     5,96(1)
    stw     6,100(1)
    lis     9,expected_sp@ha
    stw     1,expected_sp@l(9)
    mtctr   3
    mr      12,4
    lwz     3,0(12)
    lwz     4,4(12)
    lwz     5,8(12)
    lwz     6,12(12)
    lwz     7,16(12)
    lwz     8,20(12)
    lis     2,PATTERN_HI(2)
    ori     2,2,PATTERN_LO(2)
    .irp reg,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lis     \reg,PATTERN_HI(\reg)
    ori     \reg,\reg,PATTERN_LO(\reg)
    .endr
    bctrl
    mr      12,3                  /* the result */
    li      9,0
    lis     10,expected_sp@ha
    lwz     10,expected_sp@l(10)
    cmpw    1,10
    beq     1f
    ori     9,9,2
    mr      1,10
1:
    .irp reg,2,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lis     10,PATTERN_HI(\reg)
    ori     10,10,PATTERN_LO(\reg)
    cmpw    \reg,10
    beq     2f
    .if \reg < 16
    ori     9,9,(1 << \reg)
    .else
    oris    9,9,(1 << (\reg - 16))
    .endif
2:
    .endr
    lwz     11,100(1)
    cmpwi   11,0
    beq     3f
    cmpwi   12,0
    bne     3f
    li      3,0                   /* a child: report and exit */
    cmpwi   9,0
    beq     4f
    li      3,1
4:  li      0,__NR_exit
    sc
    b       4b
3:  lwz     11,96(1)
    stw     12,0(11)
    mr      3,9
    lwz     2,92(1)
    lmw     13,16(1)
    lwz     0,132(1)
    mtlr    0
    addi    1,1,128
    blr
    .size   call_checked,.-call_checked

    .section .note.GNU-stack,"",@progbits
