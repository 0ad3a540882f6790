/* Program entry.  exec leaves r1 at the initial stack: argc, the argument pointers and NULL,
 * the environment pointers and NULL, then the auxiliary vector.  The entry keeps that address
 * for __rt_start, aligns the stack to 16 bytes and ends the back chain with a zero word.
 *
 * A position-independent executable is linked at 0 and loaded anywhere; before any code that
 * reads its global offset tables it applies its own relative relocations: the load bias is the
 * run-time address of the ELF header, and each entry stores bias + addend at bias + offset. */
#include <uapi/vorel/unistd.h>

#define R_PPC_RELATIVE 22

    .section .text._start,"ax",@progbits
    .globl  _start
    .type   _start,@function
    .p2align 2
_start:
    mr      31,1                  /* the initial stack, kept for __rt_start */
#ifdef __PIE__
    bcl     20,31,1f
1:  mflr    12
    lwz     4,(.Lehdr-1b)(12)
    add     4,4,12                /* r4 = load bias */
    lwz     5,(.Lrela_start-1b)(12)
    add     5,5,12
    lwz     6,(.Lrela_end-1b)(12)
    add     6,6,12
2:  cmplw   5,6
    bge     3f
    lwz     7,4(5)                /* r_info: only relative relocations are expected */
    cmplwi  7,R_PPC_RELATIVE
    bne     4f
    lwz     7,0(5)                /* r_offset */
    lwz     8,8(5)                /* r_addend */
    add     8,8,4
    stwx    8,7,4
    addi    5,5,12
    b       2b
4:  li      0,__NR_exit_group     /* a relocation this start-up cannot apply */
    li      3,127
    sc
    b       4b
3:
#endif
    clrrwi  1,31,4
    li      0,0
    stwu    0,-16(1)
    mr      3,31
    bl      __rt_start
    trap
#ifdef __PIE__
    .p2align 2
.Lehdr:       .long __ehdr_start - 1b
.Lrela_start: .long __rela_start - 1b
.Lrela_end:   .long __rela_end - 1b
#endif
    .size   _start,.-_start

    .section .note.GNU-stack,"",@progbits
