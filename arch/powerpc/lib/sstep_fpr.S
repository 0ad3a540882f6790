/* The floating-point registers by number, for emulated FP loads and stores: each routine enables
   MSR[FP], branches into a table of 32 entries (one per register, two instructions each) and
   restores the MSR.  get_fpr(n, p) stores fN's ps0 as a double at p; put_fpr(n, p) loads it
   (ps1 unchanged); put_fpr_single(n, p) loads it into both paired-single halves, as a
   single-precision load does while paired singles are enabled. */
#include <asm/ppc_asm.h>
#include <asm/asm_offsets.h>

#define ALL_FPRS 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
/* ps_merge00 frD, frA, frB (the assembler does not know paired singles). */
#define PS_MERGE00(d, a, b) .long (4 << 26) | ((d) << 21) | ((a) << 16) | ((b) << 11) | (528 << 1)

/* r3 = n, r4 = p, table = the entry table with entries of 1 << shift bytes; r0 keeps the MSR. */
.macro FPR_CALL table, shift
    mfmsr   r0
    ori     r5, r0, MSR_FP_ASM
    mtmsr   r5
    isync
    lis     r6, \table@ha
    addi    r6, r6, \table@l
    slwi    r7, r3, \shift
    add     r6, r6, r7
    mtctr   r6
    bctr
.endm

_GLOBAL(sstep_get_fpr)
    FPR_CALL get_fpr_table, 3
_GLOBAL(sstep_put_fpr)
    FPR_CALL put_fpr_table, 3
_GLOBAL(sstep_put_fpr_single)
    FPR_CALL put_fpr_single_table, 4

sstep_fpr_done:
    mtmsr   r0
    isync
    blr

    .balign 8
get_fpr_table:
    .irp n, ALL_FPRS
    stfd    \n, 0(r4)
    b       sstep_fpr_done
    .endr
put_fpr_table:
    .irp n, ALL_FPRS
    lfd     \n, 0(r4)
    b       sstep_fpr_done
    .endr
/* Three instructions: entries of 16 bytes, indexed by n * 16. */
put_fpr_single_table:
    .irp n, ALL_FPRS
    lfd     \n, 0(r4)
    PS_MERGE00(\n, \n, \n)
    b       sstep_fpr_done
    nop
    .endr

_ALIAS(_ZN5vorel7get_fprEiPy, sstep_get_fpr)
_ALIAS(_ZN5vorel7put_fprEiPKy, sstep_put_fpr)
_ALIAS(_ZN5vorel14put_fpr_singleEiPKy, sstep_put_fpr_single)
