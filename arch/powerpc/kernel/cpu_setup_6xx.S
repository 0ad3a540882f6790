/* Processor set-up routines of the 6xx/7xx/74xx family, the L2/L3 cache control, the save and
   restore of the set-up registers and the idle entry.  The set-up routines run once from the
   entry path with translation off, called with r3 = the relocation offset and r4 = the CPU
   record at its run address; they keep r28-r31.  The routines after them follow the C calling
   convention. */
#include <asm/ppc_asm.h>
#include <asm/feature_fixups.h>

#define SPRN_HID0 1008
#define SPRN_HID1 1009
#define SPRN_HID4 1011
#define SPRN_MSSCR0 1014
#define SPRN_MSSCR1 1015
#define SPRN_HID2_7XX 1016
#define SPRN_HID2 920
#define SPRN_L2CR 1017
#define SPRN_L3CR 1018
#define SPRN_ICTC 1019
#define SPRN_SPRG4 276
#define SPRN_PVR 287
#define SPRN_1012 1012
#define HID0_ICE 0x8000
#define HID0_DCE 0x4000
#define HID0_ICFI 0x800
#define HID0_DCFI 0x400
#define HID0_NAP 0x00400000
#define HID0_DPM 0x00100000
#define MSR_FP 0x2000
#define MSR_EE 0x8000
#define MSR_DR 0x10
#define MSR_POW 0x00040000
#define CPU_SPEC_FEATURES 12
#define KERNELBASE 0xc0000000

/* A routine of the set-up path, in the boot-only text. */
#define SETUP_GLOBAL(name)                                                                         \
    .balign 4;                                                                                     \
    .globl name;                                                                                   \
    .type name, @function;                                                                         \
    name:

    .section .init.text, "ax"

SETUP_GLOBAL(__setup_cpu_603)
    mflr    r26
    mr      r21, r3
    mr      r22, r4
    li      r10, 0
    mtspr   SPRN_SPRG4, r10
FTR_SECTION_BEGIN
    bl      __init_fpu_registers
CPU_FTR_SECTION_END(CPU_FTR_NO_FPU_INIT, 0)
    bl      setup_common_caches
    bl      setup_g2_le_hid2
    mtlr    r26
    blr

SETUP_GLOBAL(__setup_cpu_604)
    mflr    r26
    bl      setup_common_caches
    bl      setup_604_hid0
    mtlr    r26
    blr

SETUP_GLOBAL(__setup_cpu_750)
    mflr    r26
    mr      r21, r3
    bl      __init_fpu_registers
    bl      setup_common_caches
    bl      setup_750_7400_hid0
    mtlr    r26
    blr

SETUP_GLOBAL(__setup_cpu_750cx)
    mflr    r26
    mr      r21, r3
    mr      r22, r4
    bl      __init_fpu_registers
    bl      setup_common_caches
    bl      setup_750_7400_hid0
    mr      r4, r22
    bl      setup_750cx
    mtlr    r26
    blr

SETUP_GLOBAL(__setup_cpu_gekko)
    mflr    r26
    mr      r21, r3
    mr      r22, r4
    bl      __init_fpu_registers
    bl      setup_gekko_paired_singles
    bl      setup_common_caches
    bl      setup_750_7400_hid0
    mr      r4, r22
    bl      setup_750cx
    bl      setup_gekko_l2_hid
    bl      setup_gekko_broadway_l2
    mtlr    r26
    blr

/* The Wii's Broadway. */
SETUP_GLOBAL(__setup_cpu_750cl)
    mflr    r26
    mr      r21, r3
    mr      r22, r4
    bl      __init_fpu_registers
    bl      setup_750cl_paired_singles
    bl      setup_common_caches
    bl      setup_750_7400_hid0
    bl      setup_broadway_l2_hid
    bl      setup_gekko_broadway_l2
    mtlr    r26
    blr

SETUP_GLOBAL(__setup_cpu_750fx)
    mflr    r26
    mr      r21, r3
    bl      __init_fpu_registers
    bl      setup_common_caches
    bl      setup_750_7400_hid0
    bl      setup_750fx
    mtlr    r26
    blr

SETUP_GLOBAL(__setup_cpu_7400)
    mflr    r26
    mr      r21, r3
    bl      __init_fpu_registers
    bl      setup_7400_workarounds
    bl      setup_common_caches
    bl      setup_750_7400_hid0
    mtlr    r26
    blr

SETUP_GLOBAL(__setup_cpu_7410)
    mflr    r26
    mr      r21, r3
    bl      __init_fpu_registers
    bl      setup_7410_workarounds
    bl      setup_common_caches
    bl      setup_750_7400_hid0
    li      r3, 0
    mtspr   SPRN_HID2_7XX, r3
    mtlr    r26
    blr

SETUP_GLOBAL(__setup_cpu_745x)
    mflr    r26
    mr      r22, r4
    bl      setup_common_caches
    mr      r4, r22
    bl      setup_745x_specifics
    mtlr    r26
    blr

/* All 32 floating-point registers +0.0, from a zeroed page (r21 = relocation offset). */
SETUP_GLOBAL(__init_fpu_registers)
    mfmsr   r10
    ori     r11, r10, MSR_FP
    mtmsr   r11
    isync
    lis     r9, empty_zero_page@ha
    addi    r9, r9, empty_zero_page@l
    add     r9, r9, r21
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lfd     \n, (\n * 8)(r9)
    .endr
    mtmsr   r10
    isync
    blr

/* Enable both L1 caches, flash-invalidating the instruction cache (and the data cache when it
   was off), then write HID0 again without the invalidate bits. */
SETUP_GLOBAL(setup_common_caches)
    mfspr   r11, SPRN_HID0
    andi.   r0, r11, HID0_DCE
    ori     r11, r11, HID0_ICE | HID0_DCE
    ori     r8, r11, HID0_ICFI
    bne     1f
    ori     r8, r8, HID0_DCFI
1:  sync
    mtspr   SPRN_HID0, r8
    sync
    mtspr   SPRN_HID0, r11
    sync
    isync
    blr

SETUP_GLOBAL(setup_604_hid0)
    mfspr   r11, SPRN_HID0
    ori     r11, r11, 0x84
    ori     r8, r11, 0x2
    sync
    mtspr   SPRN_HID0, r8
    mtspr   SPRN_HID0, r11
    sync
    isync
    blr

SETUP_GLOBAL(setup_g2_le_hid2)
    mfspr   r11, SPRN_HID4               /* HID2 of the G2_LE is SPR 1011 */
    oris    r11, r11, 0x0004
    mtspr   SPRN_HID4, r11
    sync
    isync
    blr

/* 7400 up to revision 2.7 and 7410 revision 1.0: the MSSCR1 workaround. */
SETUP_GLOBAL(setup_7400_workarounds)
    mfspr   r3, SPRN_PVR
    andi.   r3, r3, 0xfff
    cmpwi   r3, 0x207
    bgtlr
    b       msscr1_workaround
SETUP_GLOBAL(setup_7410_workarounds)
    mfspr   r3, SPRN_PVR
    andi.   r3, r3, 0xfff
    cmpwi   r3, 0x100
    bnelr
msscr1_workaround:
    mfspr   r11, SPRN_MSSCR1
    lis     r3, 0x0180
    andc    r11, r11, r3
    lis     r3, 0x1800
    andc    r11, r11, r3
    oris    r11, r11, 0x0100
    oris    r11, r11, 0x0002
    oris    r11, r11, 0x0800
    sync
    mtspr   SPRN_MSSCR1, r11
    sync
    isync
    blr

SETUP_GLOBAL(setup_750_7400_hid0)
    mfspr   r11, SPRN_HID0
    ori     r11, r11, 0xac
    oris    r11, r11, HID0_DPM@h
FTR_SECTION_BEGIN
    xori    r11, r11, 0x20                /* the branch target cache stays off */
CPU_FTR_SECTION_END(CPU_FTR_NO_BTIC, CPU_FTR_NO_BTIC)
FTR_SECTION_BEGIN
    xoris   r11, r11, HID0_DPM@h          /* dynamic power management stays off */
CPU_FTR_SECTION_END(CPU_FTR_NO_DPM, CPU_FTR_NO_DPM)
    li      r5, 0x200
    andc    r11, r11, r5
    li      r5, 0
    mtspr   SPRN_ICTC, r5
    sync
    mtspr   SPRN_HID0, r11
    sync
    isync
    blr

/* 750CX: nap is unusable with some PLL settings (r4 = the CPU record). */
SETUP_GLOBAL(setup_750cx)
    mfspr   r10, SPRN_HID1
    rlwinm  r10, r10, 4, 28, 31
    cmpwi   cr0, r10, 7
    cmpwi   cr1, r10, 9
    cmpwi   cr2, r10, 11
    cror    2, 2, 6
    cror    2, 2, 10
    bnelr
    lwz     r6, CPU_SPEC_FEATURES(r4)
    li      r7, CPU_FTR_CAN_NAP
    andc    r6, r6, r7
    stw     r6, CPU_SPEC_FEATURES(r4)
    blr

SETUP_GLOBAL(setup_750fx)
    blr

SETUP_GLOBAL(init_gqrs)
    li      r3, 0
    mtspr   912, r3
    mtspr   913, r3
    mtspr   914, r3
    mtspr   915, r3
    mtspr   916, r3
    mtspr   917, r3
    mtspr   918, r3
    mtspr   919, r3
    blr

SETUP_GLOBAL(setup_750cl_paired_singles)
    mflr    r25
    li      r3, 0
    mtspr   SPRN_HID2, r3
    sync
    isync
    lis     r3, 0xb3b8
    mtspr   SPRN_HID4, r3
    sync
    lis     r3, 0x2000                    /* paired singles enabled */
    mtspr   SPRN_HID2, r3
    sync
    isync
    bl      init_gqrs
    mtlr    r25
    blr

SETUP_GLOBAL(setup_gekko_paired_singles)
    mflr    r25
    li      r3, 0
    mtspr   SPRN_HID2, r3
    sync
    isync
    lis     r3, 0xa000
    mtspr   SPRN_HID2, r3
    sync
    isync
    bl      init_gqrs
    mtlr    r25
    blr

SETUP_GLOBAL(setup_gekko_l2_hid)
    mfspr   r11, SPRN_HID0
    li      r3, 0x264
    andc    r11, r11, r3
    lis     r3, HID0_DPM@h
    andc    r11, r11, r3
    oris    r11, r11, 0x0001
    sync
    mtspr   SPRN_HID0, r11
    sync
    isync
    mfspr   r11, SPRN_HID2
    lis     r3, 0x4000
    andc    r11, r11, r3
    mtspr   SPRN_HID2, r11
    sync
    isync
    blr

SETUP_GLOBAL(setup_broadway_l2_hid)
    mflr    r25
    bl      setup_gekko_l2_hid
    mfspr   r11, SPRN_HID4
    lis     r3, 0x7988
    andc    r11, r11, r3
    oris    r11, r11, 0x2630
    mtspr   SPRN_HID4, r11
    sync
    isync
    mtlr    r25
    blr

/* Flush, disable and invalidate the L2, then invalidate and enable it. */
SETUP_GLOBAL(setup_gekko_broadway_l2)
    mflr    r25
    li      r3, 0
    bl      _set_L2CR
    lis     r3, 0x8000
    bl      _set_L2CR
    mtlr    r25
    blr

SETUP_GLOBAL(setup_745x_specifics)
    mfspr   r11, SPRN_L3CR
    andis.  r11, r11, 0x8000
    beq     1f
    lwz     r6, CPU_SPEC_FEATURES(r4)
    andis.  r0, r6, CPU_FTR_L3_DISABLE_NAP@h
    beq     1f
    li      r7, CPU_FTR_CAN_NAP
    andc    r6, r6, r7
    stw     r6, CPU_SPEC_FEATURES(r4)
1:  mfspr   r11, SPRN_HID0
    ori     r11, r11, 0x8c | 0x30
    oris    r11, r11, (HID0_DPM | 0x00800000)@h
FTR_SECTION_BEGIN
    xori    r11, r11, 0x20
CPU_FTR_SECTION_END(CPU_FTR_NO_BTIC, CPU_FTR_NO_BTIC)
FTR_SECTION_BEGIN
    xoris   r11, r11, HID0_DPM@h
CPU_FTR_SECTION_END(CPU_FTR_NO_DPM, CPU_FTR_NO_DPM)
    li      r5, 0x203
    andc    r11, r11, r5
    li      r5, 0
    mtspr   SPRN_ICTC, r5
    sync
    mtspr   SPRN_HID0, r11
    sync
    isync
    mfspr   r11, SPRN_L2CR
    andis.  r11, r11, 0x8000
    beqlr
    mfspr   r11, SPRN_MSSCR0
    ori     r11, r11, 3
    sync
    mtspr   SPRN_MSSCR0, r11
    sync
    isync
    blr

/* The idle save slots (r3 = relocation offset, r4 = the CPU record at its run address). */
SETUP_GLOBAL(init_idle_6xx)
    lwz     r5, CPU_SPEC_FEATURES(r4)
    andi.   r0, r5, CPU_FTR_CAN_NAP
    beq     1f
    mfspr   r6, SPRN_HID0
    rlwinm  r6, r6, 0, 10, 8              /* clear NAP (0x00400000) */
    mtspr   SPRN_HID0, r6
1:  andis.  r0, r5, CPU_FTR_NAP_DISABLE_L2_PR@h
    beq     2f
    mfspr   r6, SPRN_MSSCR0
    lis     r7, nap_save_msscr0@ha
    addi    r7, r7, nap_save_msscr0@l
    stwx    r6, r7, r3
2:  andis.  r0, r5, CPU_FTR_DUAL_PLL_750FX@h
    beqlr
    mfspr   r6, SPRN_HID1
    lis     r7, nap_save_hid1@ha
    addi    r7, r7, nap_save_hid1@l
    stwx    r6, r7, r3
    blr

    .text

/* L2 cache control: flush (when enabled), disable, invalidate, then enable if asked.  Returns
   the last value written, or -1 without an L2CR.  The invalidation is complete when L2IP
   (0x1) clears; the invalidate bit itself does not clear by itself on the 750. */
_GLOBAL(_set_L2CR)
FTR_SECTION_BEGIN
    li      r3, -1
    blr
CPU_FTR_SECTION_END(CPU_FTR_L2CR, 0)
FTR_SECTION_BEGIN
    .long   0x7e00066c                    /* dssall */
    sync
CPU_FTR_SECTION_END(CPU_FTR_ALTIVEC, CPU_FTR_ALTIVEC)
    mfmsr   r7
    rlwinm  r4, r7, 0, 17, 15             /* EE off */
    rlwinm  r4, r4, 0, 28, 26             /* DR off */
    sync
    mtmsr   r4
    isync
    mfspr   r8, SPRN_HID0
    lis     r4, HID0_DPM@h
    andc    r4, r8, r4
    sync
    mtspr   SPRN_HID0, r4
    sync
    isync
    rlwinm  r5, r3, 0, 0, 0               /* requested enable */
    lis     r4, 0x8020
    andc    r3, r3, r4                    /* working value: enable and invalidate clear */
    mfspr   r4, SPRN_L2CR
    andis.  r4, r4, 0x8000
    beq     2f
FTR_SECTION_BEGIN
    mfspr   r4, SPRN_MSSCR0               /* 745x: stop hardware prefetch, push four lines */
    rlwinm  r4, r4, 0, 0, 29
    sync
    mtspr   SPRN_MSSCR0, r4
    sync
    isync
    lis     r4, KERNELBASE@h
    dcbf    0, r4
    dcbf    0, r4
    dcbf    0, r4
    dcbf    0, r4
CPU_FTR_SECTION_END(CPU_FTR_SPEC7450, CPU_FTR_SPEC7450)
    lis     r4, 0x0002                    /* 0x20000 lines of the first 4 MiB */
    mtctr   r4
    li      r4, 0
1:  lwzx    r0, 0, r4
    addi    r4, r4, 32
    bdnz    1b
    isync
    lis     r4, 0x0002
    mtctr   r4
    li      r4, 0
1:  dcbf    0, r4
    addi    r4, r4, 32
    bdnz    1b
2:  sync
    mtspr   SPRN_L2CR, r3                 /* disabled */
    sync
    oris    r4, r3, 0x0020
    mtspr   SPRN_L2CR, r4                 /* global invalidate */
    sync
3:  mfspr   r4, SPRN_L2CR
    andi.   r4, r4, 0x1                   /* L2IP: invalidation in progress */
    bne     3b
    sync
    mtspr   SPRN_L2CR, r3
    sync
    cmpwi   r5, 0
    beq     4f
    oris    r3, r3, 0x8000
    mtspr   SPRN_L2CR, r3
    sync
FTR_SECTION_BEGIN
    mfspr   r4, SPRN_MSSCR0
    ori     r4, r4, 3
    sync
    mtspr   SPRN_MSSCR0, r4
    sync
    isync
CPU_FTR_SECTION_END(CPU_FTR_SPEC7450, CPU_FTR_SPEC7450)
4:  mtspr   SPRN_HID0, r8
    sync
    isync
    mtmsr   r7
    isync
    blr
_END(_set_L2CR)

_GLOBAL(_get_L2CR)
    li      r3, 0
FTR_SECTION_BEGIN
    mfspr   r3, SPRN_L2CR
CPU_FTR_SECTION_END(CPU_FTR_L2CR, CPU_FTR_L2CR)
    blr
_END(_get_L2CR)

/* L3 cache control, the same pattern with 0x80000 lines. */
_GLOBAL(_set_L3CR)
FTR_SECTION_BEGIN
    li      r3, -1
    blr
CPU_FTR_SECTION_END(CPU_FTR_L3CR, 0)
    mfmsr   r7
    rlwinm  r4, r7, 0, 17, 15
    rlwinm  r4, r4, 0, 28, 26
    sync
    mtmsr   r4
    isync
    rlwinm  r5, r3, 0, 0, 0
    lis     r4, 0x8040                    /* enable and invalidate (0x00400000) */
    andc    r3, r3, r4
    mfspr   r4, SPRN_L3CR
    andis.  r4, r4, 0x8000
    beq     2f
    lis     r4, 0x0008
    mtctr   r4
    li      r4, 0
1:  lwzx    r0, 0, r4
    dcbf    0, r4
    addi    r4, r4, 32
    bdnz    1b
2:  sync
    mtspr   SPRN_L3CR, r3
    sync
    oris    r4, r3, 0x0040
    mtspr   SPRN_L3CR, r4
    sync
3:  mfspr   r4, SPRN_L3CR
    andis.  r4, r4, 0x0040
    bne     3b
    cmpwi   r5, 0
    beq     4f
    oris    r3, r3, 0x8000
    mtspr   SPRN_L3CR, r3
    sync
4:  mtmsr   r7
    isync
    blr
_END(_set_L3CR)

_GLOBAL(_get_L3CR)
    li      r3, 0
FTR_SECTION_BEGIN
    mfspr   r3, SPRN_L3CR
CPU_FTR_SECTION_END(CPU_FTR_L3CR, CPU_FTR_L3CR)
    blr
_END(_get_L3CR)

_GLOBAL(__flush_disable_L1)
FTR_SECTION_BEGIN
    .long   0x7e00066c
    sync
CPU_FTR_SECTION_END(CPU_FTR_ALTIVEC, CPU_FTR_ALTIVEC)
    lis     r4, 0x4000@h
    ori     r4, r4, 0x4000@l
    mtctr   r4
    lis     r4, KERNELBASE@h
1:  lwz     r0, 0(r4)
    addi    r4, r4, 32
    bdnz    1b
    sync
    isync
    lis     r4, 0x4000@h
    ori     r4, r4, 0x4000@l
    mtctr   r4
    lis     r4, KERNELBASE@h
1:  dcbf    0, r4
    addi    r4, r4, 32
    bdnz    1b
    sync
    isync
    mfspr   r3, SPRN_HID0
    rlwinm  r3, r3, 0, 18, 15             /* clear ICE and DCE */
    mtspr   SPRN_HID0, r3
    sync
    isync
    blr
_END(__flush_disable_L1)

_GLOBAL(__inval_enable_L1)
    mfspr   r3, SPRN_HID0
    ori     r3, r3, 0xcc00
    mtspr   SPRN_HID0, r3
    sync
    isync
    rlwinm  r3, r3, 0, 22, 19             /* clear the flash invalidates */
    mtspr   SPRN_HID0, r3
    sync
    isync
    blr
_END(__inval_enable_L1)

/* Save the set-up registers that __restore_cpu_setup writes back (translation on). */
_GLOBAL(__save_cpu_setup)
    lis     r5, cpu_setup_save@ha
    addi    r5, r5, cpu_setup_save@l
    mfspr   r4, SPRN_HID0
    stw     r4, 0(r5)
    mfspr   r3, SPRN_PVR
    srwi    r3, r3, 16
    cmplwi  r3, 0x000c
    beq     1f
    cmplwi  r3, 0x800c
    beq     1f
    cmplwi  r3, 0x8000
    blt     3f
    cmplwi  r3, 0x8004
    bgt     3f
    mfspr   r4, SPRN_HID1                 /* 745x */
    stw     r4, 4(r5)
    mfspr   r4, SPRN_HID4
    stw     r4, 20(r5)
    mfspr   r4, SPRN_HID2_7XX
    stw     r4, 24(r5)
    mfspr   r4, SPRN_1012
    stw     r4, 28(r5)
1:  mfspr   r4, SPRN_MSSCR0               /* 7400, 7410, 745x */
    stw     r4, 12(r5)
    mfspr   r4, SPRN_MSSCR1
    stw     r4, 16(r5)
    blr
3:  cmplwi  r3, 0x7000
    bnelr
    mfspr   r4, SPRN_HID1                 /* 750FX */
    stw     r4, 4(r5)
    mfspr   r3, SPRN_PVR
    andi.   r3, r3, 0xff00
    cmpwi   r3, 0x0200
    bnelr
    mfspr   r4, SPRN_HID2_7XX
    stw     r4, 8(r5)
    blr
_END(__save_cpu_setup)

_GLOBAL(__restore_cpu_setup)
    lis     r5, cpu_setup_save@ha
    addi    r5, r5, cpu_setup_save@l
    lwz     r4, 0(r5)
    sync
    mtspr   SPRN_HID0, r4
    sync
    isync
    mfspr   r3, SPRN_PVR
    srwi    r3, r3, 16
    cmplwi  r3, 0x000c
    beq     1f
    cmplwi  r3, 0x800c
    beq     1f
    cmplwi  r3, 0x8000
    blt     3f
    cmplwi  r3, 0x8004
    bgt     3f
    lwz     r4, 4(r5)
    mtspr   SPRN_HID1, r4
    lwz     r4, 20(r5)
    mtspr   SPRN_HID4, r4
    lwz     r4, 24(r5)
    mtspr   SPRN_HID2_7XX, r4
    lwz     r4, 28(r5)
    mtspr   SPRN_1012, r4
1:  lwz     r4, 12(r5)
    sync
    mtspr   SPRN_MSSCR0, r4
    lwz     r4, 16(r5)
    mtspr   SPRN_MSSCR1, r4
    sync
    isync
    blr
3:  cmplwi  r3, 0x7000
    bnelr
    mfspr   r3, SPRN_PVR
    andi.   r3, r3, 0xff00
    cmpwi   r3, 0x0200
    bne     4f
    lwz     r4, 8(r5)
    li      r6, 0x2000
    andc    r4, r4, r6
    mtspr   SPRN_HID2_7XX, r4
    sync
4:  lwz     r4, 4(r5)
    rlwinm  r6, r4, 0, 16, 14             /* PLL select (0x00010000) clear first */
    mtspr   SPRN_HID1, r6
    sync
    .long   0x7cec42e6                    /* mftb r7 (the 750's encoding) */
5:  .long   0x7d0c42e6                    /* mftb r8 */
    subf    r8, r7, r8
    cmplwi  r8, 10000
    blt     5b
    mtspr   SPRN_HID1, r4
    sync
    isync
    blr
_END(__restore_cpu_setup)

/* Enter doze or nap (interrupts are off; the next interrupt wakes the processor and the
   exception entry returns to the caller of this routine). */
_GLOBAL(ppc6xx_idle)
    /* The usual entry: plain doze with HID0 as the last such entry left it (ppc6xx_idle_hid0,
       written below only on that path) and nap not asked for, so that HID0 needs no change. */
    lis     r4, ppc6xx_idle_hid0@ha
    lwz     r5, ppc6xx_idle_hid0@l(r4)
    lis     r6, powersave_nap@ha
    lwz     r6, powersave_nap@l(r6)
    mfspr   r7, SPRN_HID0
    cmpwi   r5, 0
    xor     r7, r7, r5
    or      r7, r7, r6
    beq     9f
    cmpwi   r7, 0
    beq     7f
9:  lis     r4, cur_cpu_spec@ha
    lwz     r4, cur_cpu_spec@l(r4)
    lwz     r9, CPU_SPEC_FEATURES(r4)
    li      r3, 0
    andis.  r0, r9, CPU_FTR_CAN_DOZE@h
    beq     1f
    lis     r3, 0x0080                    /* doze */
1:  andi.   r0, r9, CPU_FTR_CAN_NAP
    beq     2f
    lis     r4, powersave_nap@ha
    lwz     r4, powersave_nap@l(r4)
    cmpwi   r4, 0
    beq     2f
    lis     r3, HID0_NAP@h
2:  cmpwi   r3, 0
    beqlr
    andis.  r0, r3, HID0_NAP@h
    beq     3f
    andis.  r0, r9, CPU_FTR_NAP_DISABLE_L2_PR@h
    beq     3f
    mfspr   r4, SPRN_MSSCR0
    rlwinm  r4, r4, 0, 0, 29
    sync
    mtspr   SPRN_MSSCR0, r4
    sync
    isync
    lis     r4, KERNELBASE@h
    dcbf    0, r4
    dcbf    0, r4
    dcbf    0, r4
    dcbf    0, r4
3:  andis.  r0, r9, CPU_FTR_DUAL_PLL_750FX@h
    beq     4f
    lis     r4, nap_low_speed@ha
    lwz     r4, nap_low_speed@l(r4)
    cmpwi   r4, 0
    beq     4f
    mfspr   r4, SPRN_HID1
    oris    r4, r4, 0x0001
    mtspr   SPRN_HID1, r4
4:  mfspr   r4, SPRN_HID0
    lis     r5, (HID0_NAP | 0x00200000)@h /* nap and sleep */
    andis.  r0, r9, CPU_FTR_CAN_DOZE@h
    beq     5f
    oris    r5, r5, 0x0080                /* doze */
5:  andc    r4, r4, r5
    or      r4, r4, r3
    andis.  r0, r9, CPU_FTR_NO_DPM@h
    bne     6f
    oris    r4, r4, HID0_DPM@h
6:  mtspr   SPRN_HID0, r4
    /* Plain doze (no nap, no PLL switch, no stream stop): the next entry may skip to 7. */
    li      r5, 0
    andis.  r0, r3, HID0_NAP@h
    bne     10f
    andis.  r0, r9, CPU_FTR_DUAL_PLL_750FX@h
    bne     10f
    andi.   r0, r9, CPU_FTR_ALTIVEC
    bne     10f
    mr      r5, r4
10: lis     r6, ppc6xx_idle_hid0@ha
    stw     r5, ppc6xx_idle_hid0@l(r6)
    andi.   r0, r9, CPU_FTR_ALTIVEC
    beq     7f
    .long   0x7e00066c                    /* dssall */
7:  lwz     r8, 4(r2)                     /* thread_info.local_flags: napping */
    ori     r8, r8, 0x1
    stw     r8, 4(r2)
    mfmsr   r7
    ori     r7, r7, MSR_EE
    oris    r7, r7, MSR_POW@h
8:  sync
    mtmsr   r7
    isync
    b       8b
_END(ppc6xx_idle)
