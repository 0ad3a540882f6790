/* Feature sections: code that the boot patches to fit the processor's feature words.  A
   section's default instructions stay when (features AND mask) equals value; otherwise they are
   replaced by the alternative (in the section __ftr_alt) padded with no-ops, or by no-ops only.
   Each section leaves a 24-byte record (mask, value, then the self-relative start and end of
   the default and of the alternative) in __ftr_fixup (CPU features) or __mmu_ftr_fixup (MMU
   features).  Sections do not nest: they use the local labels 95-99. */
#pragma once

#ifdef __ASSEMBLER__

#define FTR_SECTION_BEGIN 97:

#define FTR_ENTRY(table, mask, value, alt_start, alt_end)                                          \
    .pushsection table, "a";                                                                       \
    .balign 4;                                                                                     \
    99: .long mask, value;                                                                         \
    .long 97b - 99b, 98b - 99b, alt_start - 99b, alt_end - 99b;                                    \
    .popsection

/* End of a section whose alternative is nothing (no-ops). */
#define FTR_SECTION_END(table, mask, value)                                                        \
    98: FTR_ENTRY(table, mask, value, 99b, 99b)

/* The alternative follows FTR_SECTION_ELSE up to FTR_SECTION_END_ELSE. */
#define FTR_SECTION_ELSE                                                                           \
    98: .pushsection __ftr_alt, "ax";                                                              \
    95:
#define FTR_SECTION_END_ELSE(table, mask, value)                                                   \
    96: .popsection;                                                                               \
    FTR_ENTRY(table, mask, value, 95b, 96b)

#define CPU_FTR_SECTION_END(mask, value) FTR_SECTION_END(__ftr_fixup, mask, value)
#define MMU_FTR_SECTION_END(mask, value) FTR_SECTION_END(__mmu_ftr_fixup, mask, value)
#define CPU_FTR_SECTION_END_ELSE(mask, value) FTR_SECTION_END_ELSE(__ftr_fixup, mask, value)
#define MMU_FTR_SECTION_END_ELSE(mask, value) FTR_SECTION_END_ELSE(__mmu_ftr_fixup, mask, value)

#endif

/* Feature bits (both languages). */
#define CPU_FTR_COHERENT_ICACHE 0x00000001
#define CPU_FTR_ALTIVEC 0x00000002
#define CPU_FTR_CAN_NAP 0x00000008
#define CPU_FTR_NO_FPU_INIT 0x00000040
#define CPU_FTR_LWSYNC 0x00000080
#define CPU_FTR_NOEXECUTE 0x00000100 /* per-page no-execute */
#define CPU_FTR_L2CR 0x00002000
#define CPU_FTR_SPEC7450 0x00004000
#define CPU_FTR_CAN_DOZE 0x00010000
#define CPU_FTR_L3CR 0x00040000
#define CPU_FTR_L3_DISABLE_NAP 0x00080000
#define CPU_FTR_NAP_DISABLE_L2_PR 0x00100000
#define CPU_FTR_DUAL_PLL_750FX 0x00200000
#define CPU_FTR_NO_DPM 0x00400000
#define CPU_FTR_NEED_COHERENT 0x01000000 /* memory coherence (M) kept in BATs and hash entries */
#define CPU_FTR_NO_BTIC 0x02000000
#define CPU_FTR_NEED_PAIRED_STWCX 0x20000000 /* a store-conditional must follow a load-reserve */
#define CPU_FTR_PPC_LE 0x04000000 /* runs little-endian tasks itself */
#define CPU_FTR_PPCAS_ARCH_V2 0x80000000 /* GQRs saved with the FP state */

#define MMU_FTR_HPTE_TABLE 0x00000001
#define MMU_FTR_USE_HIGH_BATS 0x00010000
#define MMU_FTR_NEED_DTLB_SW_LRU 0x00200000
