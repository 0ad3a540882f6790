// Counting executed instructions on the console for the benchmark routines: PMC1 of the
// performance monitor counts completed instructions in both states.  Unlike the time base, it
// stands still while the processor dozes, so a loop that waits for the next tick counts only the
// work done (its own and the interrupts' that fall in it), not the idle time.  User code reads
// the same counter as UPMC1 (SPR 937).
#pragma once

#include <asm/pmc.h>
#include <asm/reg.h>

namespace vorel::image {

constexpr u32 MMCR0_FC = 0x80000000;
constexpr u32 MMCR0_PMC1_INSTRUCTIONS = 2u << 6; // PMC1's event field (bits 19-25): completed instructions

// Takes the performance monitor and starts PMC1 counting from 0: false if another user has it.
inline bool instruction_count_begin()
{
    if (reserve_pmc_hardware(nullptr))
        return false;
    mtspr<SPRN_MMCR0>(MMCR0_FC);
    mtspr<SPRN_PMC1>(0);
    mtspr<SPRN_MMCR0>(MMCR0_PMC1_INSTRUCTIONS);
    return true;
}

inline u32 instruction_count() { return mfspr<SPRN_PMC1>(); }

// Freezes the counters and gives the performance monitor back.
inline void instruction_count_end()
{
    mtspr<SPRN_MMCR0>(MMCR0_FC);
    release_pmc_hardware();
}

} // namespace vorel::image
