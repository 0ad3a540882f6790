/* The image's first code: the entry words, the secondary hold loop, the exception-vector area
   and the path from the boot loader's jump to start_kernel.  The loader enters at the first
   byte, in real mode or with translation of its own, with r3 = the device tree's physical
   address and r5 = 0.  The path turns translation off, loads the boot BATs, segment registers
   and the early hash table, sets the processor up, copies the image to physical 0 when it was
   loaded elsewhere, and turns translation on at start_here, which sizes memory and loads the
   final translation before entering start_kernel. */
#include <asm/ppc_asm.h>
#include <asm/feature_fixups.h>
#include <asm/asm_offsets.h>

#define MSR_DR 0x10
#define MSR_IR 0x20
#define MSR_RI 0x2
#define MSR_ME 0x1000
#define MSR_EE 0x8000
#define SPRN_SRR0 26
#define SPRN_SRR1 27
#define SPRN_SDR1 25
#define SPRN_SPRG3 275
#define THREAD_SIZE THREAD_SIZE_ASM
#define CPU_SPEC_SETUP 48 /* offset of setup_routine in cpu_spec */
#define tophys(rd, rs) addis rd, rs, -KERNELBASE@h

/* A global routine of the entry path, kept in the section being assembled. */
#define HEAD_GLOBAL(name)                                                                          \
    .balign 4;                                                                                     \
    .globl name;                                                                                   \
    .type name, @function;                                                                         \
    name:

    .section .head.text, "ax"
    .globl _start
_start:
    nop
    nop
    nop
    .globl __start
__start:
    li      r0, 0
    mtspr   SPRN_SPRG3, r0          /* no task yet: a vector that finds 0 stops */
    cmpwi   r5, 0
    beq     1f
    .globl __start_bad_r5
__start_bad_r5:
    trap
1:  mr      r31, r3                 /* r31: device tree, physical */
    li      r24, 0                  /* boot CPU number */
    b       early_entry

/* Secondary processors wait here for a release that this uniprocessor build never gives. */
    . = 0xc4
    .globl __secondary_hold
__secondary_hold:
    b       __secondary_hold_loop
    .long   0                       /* 0xc8 */
    .globl __secondary_hold_spinloop
__secondary_hold_spinloop:
    .long   0                       /* 0xcc: spin word */
    .globl __secondary_hold_acknowledge
__secondary_hold_acknowledge:
    .long   0xffffffff              /* 0xd0: acknowledge word */
__secondary_hold_loop:
    stw     r3, 0xd0(0)
2:  lwz     r4, 0xcc(0)
    cmpwi   r4, 0
    beq     2b
    b       2b

#include "vectors_32.inc"

/* The rest of the entry path (position independent until translation is on). */
early_entry:
    bl      reloc_offset            /* r3 = run address - link address */
    lis     r1, (init_thread_union + THREAD_SIZE - 16)@ha
    addi    r1, r1, (init_thread_union + THREAD_SIZE - 16)@l
    add     r1, r1, r3              /* the initial stack at its run address */
    li      r0, 0
    stw     r0, 0(r1)
    mr      r3, r31
    bl      early_init              /* returns the physical run address */
    mr      r30, r3
    bl      reloc_offset
    mr      r29, r3                 /* r29: relocation offset of the current addressing */
    bl      mmu_off
    bl      clear_bats
    bl      flush_tlbs
    bl      initial_bats
    bl      load_segment_registers
    bl      early_hash_table
    bl      setup_usbgecko_bat
    bl      reloc_offset
    mr      r29, r3
    bl      call_setup_cpu
    mr      r3, r29
    lis     r4, cur_cpu_spec@ha
    addi    r4, r4, cur_cpu_spec@l
    lwzx    r4, r4, r29
    add     r4, r4, r29
    bl      init_idle_6xx
    cmpwi   r30, 0
    beq     turn_on_mmu_step
    bl      relocate_kernel
turn_on_mmu_step:
    b       turn_on_mmu

/* The difference between where the code runs and where it is linked. */
HEAD_GLOBAL(reloc_offset)
    mflr    r0
    bl      1f
1:  mflr    r3
    lis     r4, 1b@ha
    addi    r4, r4, 1b@l
    subf    r3, r4, r3
    mtlr    r0
    blr
_END(reloc_offset)

/* Continue at the physical address of the caller with translation off, if it was on. */
mmu_off:
    mflr    r4
    subf    r4, r29, r4              /* link address of the return point */
    tophys(r4, r4)
    add     r4, r4, r30              /* its physical address */
    mfmsr   r3
    andi.   r0, r3, MSR_DR | MSR_IR
    beqlr
    andc    r3, r3, r0
    mtspr   SPRN_SRR0, r4
    mtspr   SPRN_SRR1, r3
    sync
    rfi

HEAD_GLOBAL(clear_bats)
    li      r10, 0
    mtspr   536, r10                 /* DBAT0-3 */
    mtspr   537, r10
    mtspr   538, r10
    mtspr   539, r10
    mtspr   540, r10
    mtspr   541, r10
    mtspr   542, r10
    mtspr   543, r10
    mtspr   528, r10                 /* IBAT0-3 */
    mtspr   529, r10
    mtspr   530, r10
    mtspr   531, r10
    mtspr   532, r10
    mtspr   533, r10
    mtspr   534, r10
    mtspr   535, r10
FTR_SECTION_BEGIN
    mtspr   568, r10                 /* DBAT4-7 */
    mtspr   569, r10
    mtspr   570, r10
    mtspr   571, r10
    mtspr   572, r10
    mtspr   573, r10
    mtspr   574, r10
    mtspr   575, r10
    mtspr   560, r10                 /* IBAT4-7 */
    mtspr   561, r10
    mtspr   562, r10
    mtspr   563, r10
    mtspr   564, r10
    mtspr   565, r10
    mtspr   566, r10
    mtspr   567, r10
MMU_FTR_SECTION_END(MMU_FTR_USE_HIGH_BATS, MMU_FTR_USE_HIGH_BATS)
    blr
_END(clear_bats)

HEAD_GLOBAL(flush_tlbs)
    lis     r10, 0x40
1:  addic.  r10, r10, -0x1000
    tlbie   r10
    bgt     1b
    sync
    blr
_END(flush_tlbs)

/* 256 MiB of low memory at 0xc0000000, supervisor read/write. */
initial_bats:
    lis     r11, KERNELBASE@h
    ori     r11, r11, 0x1ffe         /* BL = 256 MiB, Vs */
    li      r8, 2                    /* physical 0, PP = read/write */
    mtspr   537, r8                  /* DBAT0L */
    mtspr   536, r11                 /* DBAT0U */
    mtspr   529, r8                  /* IBAT0L */
    mtspr   528, r11                 /* IBAT0U */
    isync
    blr

/* Segments 0-10: VSIDs 0, 0x111, ... without keys; 11-15: the same sequence with Kp. */
HEAD_GLOBAL(load_segment_registers)
    li      r0, 11
    mtctr   r0
    li      r3, 0                    /* VSID, key bits */
    li      r4, 0                    /* effective address */
1:  mtsrin  r3, r4
    addi    r3, r3, 0x111
    addis   r4, r4, 0x1000
    bdnz    1b
    li      r0, 5
    mtctr   r0
    oris    r3, r3, 0x2000           /* Kp */
2:  mtsrin  r3, r4
    addi    r3, r3, 0x111
    addis   r4, r4, 0x1000
    bdnz    2b
    blr
_END(load_segment_registers)

early_hash_table:
    lis     r6, KERNELBASE@h
    li      r0, 1024
    mtctr   r0
1:  tlbie   r6
    addi    r6, r6, 0x1000
    bdnz    1b
    sync
    lis     r6, (early_hash - KERNELBASE)@ha
    addi    r6, r6, (early_hash - KERNELBASE)@l
    ori     r6, r6, 3
    mtspr   SPRN_SDR1, r6
    blr

/* The Hollywood register block (with the EXI controller of the USB Gecko): 128 KiB at
   0xfffe0000, cache-inhibited and guarded. */
setup_usbgecko_bat:
    lis     r8, 0x0d00
    ori     r8, r8, 0x002a
    lis     r11, 0xfffe
    ori     r11, r11, 0x0002
    mtspr   539, r8                  /* DBAT1L */
    mtspr   538, r11                 /* DBAT1U */
    blr

/* The current record's set-up routine, called with (offset, record) at its run address. */
HEAD_GLOBAL(call_setup_cpu)
    mflr    r0
    stw     r0, 4(r1)
    mr      r28, r3
    lis     r4, cur_cpu_spec@ha
    addi    r4, r4, cur_cpu_spec@l
    lwzx    r4, r4, r28
    add     r4, r4, r28
    lwz     r5, CPU_SPEC_SETUP(r4)
    cmpwi   r5, 0
    beq     1f
    add     r5, r5, r28
    mtctr   r5
    mr      r3, r28
    bctrl
1:  lwz     r0, 4(r1)
    mtlr    r0
    blr
_END(call_setup_cpu)

/* Copy the image to physical 0 (it runs at r30): first 16 KiB, jump into the copy, the rest. */
relocate_kernel:
    li      r3, 0                    /* destination */
    mr      r4, r30                  /* source */
    lis     r5, 0x4000@h
    ori     r5, r5, 0x4000@l         /* first piece */
    li      r6, 0
    bl      copy_and_flush
    lis     r0, (relocated - KERNELBASE)@h
    ori     r0, r0, (relocated - KERNELBASE)@l /* addi would read r0 as 0 */
    mtctr   r0
    bctr
relocated:
    li      r3, 0
    mr      r4, r30
    lis     r5, (_end_image - KERNELBASE)@ha
    addi    r5, r5, (_end_image - KERNELBASE)@l
    bl      copy_and_flush           /* r6 continues from the first piece */
    li      r30, 0
    b       turn_on_mmu_step

/* Copy from r4 to r3, 32-byte lines from offset r6 up to r5: each line written back from the
   data cache and dropped from the instruction cache. */
HEAD_GLOBAL(copy_and_flush)
    addi    r5, r5, -4
    addi    r6, r6, -4
4:  li      r0, 8
    mtctr   r0
3:  addi    r6, r6, 4
    lwzx    r0, r6, r4
    stwx    r0, r6, r3
    bdnz    3b
    dcbst   r6, r3
    sync
    icbi    r6, r3
    cmplw   0, r6, r5
    blt     4b
    sync
    isync
    addi    r5, r5, 4
    addi    r6, r6, 4
    blr
_END(copy_and_flush)
    .globl __head_first_piece_end
__head_first_piece_end:

turn_on_mmu:
    mfmsr   r0
    ori     r0, r0, MSR_DR | MSR_IR | MSR_RI
    mtspr   SPRN_SRR1, r0
    lis     r0, start_here@h
    ori     r0, r0, start_here@l
    mtspr   SPRN_SRR0, r0
    sync
    rfi

    .text
/* Translation is on: the initial task, its stack, memory sizing and the final translation. */
_GLOBAL(start_here)
    lis     r2, init_task@h
    ori     r2, r2, init_task@l
    addi    r4, r2, TASK_THREAD
    tophys(r4, r4)
    mtspr   SPRN_SPRG3, r4
FTR_SECTION_BEGIN
    /* the 603 software TLB-miss handlers find the page directory through SDR1 */
    lis     r4, (swapper_pg_dir - KERNELBASE)@h
    ori     r4, r4, (swapper_pg_dir - KERNELBASE)@l
    rotlwi  r4, r4, 4
    rlwinm  r4, r4, 0, 23, 15        /* clear bits 16-22 */
    mtspr   SPRN_SDR1, r4
MMU_FTR_SECTION_END(MMU_FTR_HPTE_TABLE, 0)
    lis     r1, init_thread_union@ha
    addi    r1, r1, init_thread_union@l
    li      r0, 0
    stwu    r0, THREAD_SIZE - 16(r1)
    li      r3, 0
    mr      r4, r31
    bl      machine_init
    bl      __save_cpu_setup
    bl      MMU_init
    bl      MMU_init_hw_patch
    /* Translation off, load the final translation, then on into start_kernel. */
    lis     r4, 2f@h
    ori     r4, r4, 2f@l
    tophys(r4, r4)
    li      r3, MSR_ME | MSR_RI
    mtspr   SPRN_SRR0, r4
    mtspr   SPRN_SRR1, r3
    sync
    rfi
2:  bl      load_up_mmu
    lis     r4, start_kernel@h
    ori     r4, r4, start_kernel@l
    li      r3, MSR_ME | MSR_IR | MSR_DR | MSR_RI
    mtspr   SPRN_SRR0, r4
    mtspr   SPRN_SRR1, r3
    sync
    rfi
_END(start_here)

/* Load SDR1 and every BAT from the kernel's tables (translation off). */
_GLOBAL(load_up_mmu)
    sync
    isync
    lis     r6, KERNELBASE@h
    li      r0, 1024
    mtctr   r0
1:  tlbie   r6
    addi    r6, r6, 0x1000
    bdnz    1b
    sync
FTR_SECTION_BEGIN
    lis     r6, sdr1_value@ha
    tophys(r6, r6)
    lwz     r6, sdr1_value@l(r6)
    mtspr   SPRN_SDR1, r6
MMU_FTR_SECTION_END(MMU_FTR_HPTE_TABLE, MMU_FTR_HPTE_TABLE)
    lis     r3, bat_shadow@ha
    addi    r3, r3, bat_shadow@l
    tophys(r3, r3)
    li      r4, 0
#define LOAD_BAT(n, ibat, dbat)                                                                    \
    mtspr   ibat, r4;                                                                              \
    mtspr   dbat, r4;                                                                              \
    lwz     r5, (n * 16)(r3);                                                                      \
    mtspr   ibat, r5;                                                                              \
    lwz     r5, (n * 16 + 4)(r3);                                                                  \
    mtspr   ibat + 1, r5;                                                                          \
    lwz     r5, (n * 16 + 8)(r3);                                                                  \
    mtspr   dbat, r5;                                                                              \
    lwz     r5, (n * 16 + 12)(r3);                                                                 \
    mtspr   dbat + 1, r5
load_all_bats:
    LOAD_BAT(0, 528, 536)
    LOAD_BAT(1, 530, 538)
    LOAD_BAT(2, 532, 540)
    LOAD_BAT(3, 534, 542)
FTR_SECTION_BEGIN
    LOAD_BAT(4, 560, 568)
    LOAD_BAT(5, 562, 570)
    LOAD_BAT(6, 564, 572)
    LOAD_BAT(7, 566, 574)
MMU_FTR_SECTION_END(MMU_FTR_USE_HIGH_BATS, MMU_FTR_USE_HIGH_BATS)
    blr
_END(load_up_mmu)

/* Reload every BAT from bat_shadow, with translation briefly off. */
_GLOBAL(update_bats)
    lis     r4, 1f@h
    ori     r4, r4, 1f@l
    tophys(r4, r4)
    mfmsr   r6                       /* saved MSR */
    mflr    r7                       /* saved return address */
    li      r3, MSR_RI
    ori     r3, r3, MSR_EE
    andc    r9, r6, r3
    mtmsr   r9
    isync
    li      r3, MSR_ME | MSR_RI
    mtspr   SPRN_SRR0, r4
    mtspr   SPRN_SRR1, r3
    sync
    rfi
1:  bl      clear_bats
    lis     r3, bat_shadow@ha
    addi    r3, r3, bat_shadow@l
    tophys(r3, r3)
    li      r4, 0
    LOAD_BAT(0, 528, 536)
    LOAD_BAT(1, 530, 538)
    LOAD_BAT(2, 532, 540)
    LOAD_BAT(3, 534, 542)
FTR_SECTION_BEGIN
    LOAD_BAT(4, 560, 568)
    LOAD_BAT(5, 562, 570)
    LOAD_BAT(6, 564, 572)
    LOAD_BAT(7, 566, 574)
MMU_FTR_SECTION_END(MMU_FTR_USE_HIGH_BATS, MMU_FTR_USE_HIGH_BATS)
    li      r3, MSR_ME
    mtmsr   r3
    mtspr   SPRN_SRR0, r7
    mtspr   SPRN_SRR1, r6
    sync
    rfi
_END(update_bats)

