/* vdso_call(fn, a, b, c, d, e, out): calls fn(a, b, c, d, e) and stores what it left in
   r3, r4, r0 and CR at out[0..3] (r0 is the number of the system call an entry point fell back
   to: the user-mode harness leaves it alone). */
    .text
    .globl vdso_call
    .type vdso_call, @function
vdso_call:
    stwu    1, -32(1)
    mflr    0
    stw     0, 36(1)
    stw     31, 28(1)
    mr      31, 9
    mtctr   3
    mr      3, 4
    mr      4, 5
    mr      5, 6
    mr      6, 7
    mr      7, 8
    li      0, 0
    bctrl
    stw     3, 0(31)
    stw     4, 4(31)
    stw     0, 8(31)
    mfcr    0
    stw     0, 12(31)
    lwz     31, 28(1)
    lwz     0, 36(1)
    mtlr    0
    addi    1, 1, 32
    blr
    .size vdso_call, . - vdso_call
    .section .note.GNU-stack, "", @progbits
