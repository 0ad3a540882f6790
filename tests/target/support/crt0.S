/* Entry of a target test program: qemu-ppc hands over a user stack in r1. */
    .section .text.start,"ax"
    .globl _start
_start:
    clrrwi  1,1,4
    li      0,0
    stwu    0,-16(1)
    bl      tt_start
    li      0,1          /* exit(r3) */
    sc
    b       .

    .text
    .globl tt_sys_write
tt_sys_write:            /* write(1, r3, r4) */
    mr      5,4
    mr      4,3
    li      3,1
    li      0,4
    sc
    blr
