/* Entry, exception vectors and processor helpers of the bare-metal test program.
   The loader enters at the first byte with r3 = device tree, r5 = 0 (or a test value).  The
   program copies itself to physical 0 when it was loaded elsewhere, turns translation off if
   it was entered with it on, and calls bm_main in real mode. */
#define MSR_EE 0x8000

    .section .text.entry,"ax"
    .globl _start
_start:
    mfmsr   20                  /* r20: MSR at entry */
    mr      21,3                /* r21: device tree */
    mr      22,5                /* r22: r5 at entry */
    bl      1f
1:  mflr    23
    addi    23,23,-(1b - _start) /* r23: where the image was loaded */
    andi.   0,20,0x30
    beq     2f
    /* Translation on: continue at the same (identity-mapped) address with it off. */
    addi    4,23,(2f - _start)
    mtsrr0  4
    rlwinm  4,20,0,28,25        /* clear IR and DR (0x30) */
    mtsrr1  4
    rfi
2:  cmpwi   23,0
    beq     4f
    /* Copy the image down to 0, writing each line back to memory and dropping it from the
       instruction cache, then jump into the copy. */
    lis     5,_end@ha
    addi    5,5,_end@l          /* bytes to copy (the image is linked at 0) */
    li      6,0
    mr      24,23
3:  lwz     0,0(24)
    stw     0,0(6)
    dcbst   0,6
    sync
    icbi    0,6
    addi    24,24,4
    addi    6,6,4
    cmplw   6,5
    blt     3b
    sync
    isync
    lis     4,4f@ha
    addi    4,4,4f@l
    mtctr   4
    bctr
4:  lis     1,bm_stack_top@ha
    addi    1,1,bm_stack_top@l
    li      0,0
    stwu    0,-16(1)
    mr      3,21
    mr      4,22
    mr      5,20
    mr      6,23
    bl      bm_main
    /* bm_main returned: halt with a marker in r30 for the register dump. */
    .globl bm_halt
bm_halt:
    mfmsr   4
    rlwinm  4,4,0,17,15         /* clear EE */
    mtmsr   4
    isync
    lis     30,0x600d
    ori     30,30,0xc0de
    b       .

/* Exception entry: save the volatile state on the current stack, call the C++ handler with
   (r3 = first argument, r4 = SRR0), put its result in r3 unless it is the decrementer, and
   return.  Handlers run in real mode and the program never moves r1 out of it, so r1 stays
   valid. */
.macro VECTOR handler, keep_r3
    stwu    1,-96(1)
    stw     0,8(1)
    stw     3,12(1)
    stw     4,16(1)
    stw     5,20(1)
    stw     6,24(1)
    stw     7,28(1)
    stw     8,32(1)
    stw     9,36(1)
    stw     10,40(1)
    stw     11,44(1)
    stw     12,48(1)
    mflr    0
    stw     0,52(1)
    mfcr    0
    stw     0,56(1)
    mfctr   0
    stw     0,60(1)
    mfxer   0
    stw     0,64(1)
    lwz     3,8(1)              /* r3 = r0 of the interrupted code, r4 = its r3 */
    lwz     4,12(1)
    mfsrr0  5
    bl      \handler
    .if \keep_r3
    lwz     3,12(1)
    .endif
    lwz     0,64(1)
    mtxer   0
    lwz     0,60(1)
    mtctr   0
    lwz     0,56(1)
    mtcr    0
    lwz     0,52(1)
    mtlr    0
    lwz     0,8(1)
    lwz     4,16(1)
    lwz     5,20(1)
    lwz     6,24(1)
    lwz     7,28(1)
    lwz     8,32(1)
    lwz     9,36(1)
    lwz     10,40(1)
    lwz     11,44(1)
    lwz     12,48(1)
    addi    1,1,96
    rfi
.endm

    .section .vector.dsi,"ax"
    VECTOR bm_dsi, 1

    .section .vector.external,"ax"
    VECTOR bm_external, 1

    .section .vector.decrementer,"ax"
    VECTOR bm_decrementer, 1

    .section .vector.syscall,"ax"
    VECTOR bm_syscall, 0

    .text
    .globl bm_mftb
bm_mftb:                        /* the 750's own mftb (extended opcode 371), lower word */
    .long   0x7c6c42e6
    blr
    .globl bm_mfmsr
bm_mfmsr:
    mfmsr   3
    blr
    .globl bm_mtmsr
bm_mtmsr:
    mtmsr   3
    isync
    blr
    .globl bm_mtdec
bm_mtdec:
    mtdec   3
    blr
    .globl bm_mfdar
bm_mfdar:
    mfdar   3
    blr
    .globl bm_mfdsisr
bm_mfdsisr:
    mfdsisr 3
    blr
    .globl bm_mtsdr1
bm_mtsdr1:
    mtsdr1  3
    isync
    blr
    .globl bm_mtsrin
bm_mtsrin:
    mtsrin  3,4
    isync
    blr
    .globl bm_translated_loads
bm_translated_loads:            /* two words at EA r3 with MSR[DR] on, to r4 (physical) */
    mfmsr   5
    ori     6,5,0x10
    mtmsr   6
    isync
    lwz     7,0(3)
    lwz     8,4(3)
    mtmsr   5
    isync
    stw     7,0(4)
    stw     8,4(4)
    blr
    .globl bm_sc
bm_sc:                          /* system call r0 = r3 with argument r4; returns r3 */
    mr      0,3
    mr      3,4
    .globl bm_sc_insn
bm_sc_insn:
    sc
    blr

    .bss
    .balign 16
    .space  16384
    .globl bm_stack_top
bm_stack_top:
