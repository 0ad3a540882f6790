/* Entry of the kexec test's freestanding program: entered with translation off, r3 the boot
   processor's id and r4 the entry address; sets a stack and calls hello_main. */
    .section .text.entry,"ax"
    .globl _start
_start:
    lis     1,hello_stack_top@ha
    addi    1,1,hello_stack_top@l
    li      0,0
    stwu    0,-16(1)
    b       hello_main
