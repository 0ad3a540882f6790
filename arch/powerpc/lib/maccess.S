/* Loads that may fault: one word or one byte from any address, with an exception-table entry,
   so that a fault resumes at the fix-up, which returns -EFAULT.
     int __get_nofault_u32(u32 *dst, const void *src), int __get_nofault_u8(u8 *dst, const void *src) */
#include <asm/ppc_asm.h>

#define EX_TABLE(insn, fixup)                                                                      \
    .pushsection __ex_table, "a";                                                                  \
    .balign 4;                                                                                     \
    .long insn - ., fixup - .;                                                                     \
    .popsection

_GLOBAL(__get_nofault_u32)
1:  lwz     r5, 0(r4)
    stw     r5, 0(r3)
    li      r3, 0
    blr
2:  li      r3, -14
    blr
    EX_TABLE(1b, 2b)
_END(__get_nofault_u32)

_GLOBAL(__get_nofault_u8)
1:  lbz     r5, 0(r4)
    stb     r5, 0(r3)
    li      r3, 0
    blr
2:  li      r3, -14
    blr
    EX_TABLE(1b, 2b)
_END(__get_nofault_u8)
