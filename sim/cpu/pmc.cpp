// The performance monitor of the Broadway model: PMC1-PMC4 count processor cycles or completed
// instructions as MMCR0 and MMCR1 select, frozen by MMCR0's freeze bits, and a counter whose top
// bit is set raises the performance-monitor exception (0xf00) while MMCR0[PMXE] and the
// counter's condition enable are set and MSR[EE] lets it in.  The model completes one
// instruction per cycle, so the two events count alike.
//
// The counters advance lazily: they are brought up to the executed-instruction count whenever
// something that decides what they count changes (an MSR change, an exception, a write of MMCR0,
// MMCR1 or a counter) and when they are read, and the run loop ends its batches where a watched
// counter's top bit would set, so the exception is taken after exactly the instruction that set
// it.  With every counter frozen or selecting nothing, none of this costs more than a flag test.
#include <algorithm>

#include "sim/cpu/core.h"

namespace sim {

namespace {

constexpr uint32_t MMCR0_FC = 0x80000000;    // freeze all counters
constexpr uint32_t MMCR0_FCS = 0x40000000;   // freeze in supervisor state
constexpr uint32_t MMCR0_FCP = 0x20000000;   // freeze in user state
constexpr uint32_t MMCR0_FCM1 = 0x10000000;  // freeze while MSR[PM] is set
constexpr uint32_t MMCR0_FCM0 = 0x08000000;  // freeze while MSR[PM] is clear
constexpr uint32_t MMCR0_PMXE = 0x04000000;  // the exception is enabled
constexpr uint32_t MMCR0_FCECE = 0x02000000; // freeze all counters on an enabled condition
constexpr uint32_t MMCR0_PMC1CE = 0x00008000; // PMC1's top bit is a condition
constexpr uint32_t MMCR0_PMCNCE = 0x00004000; // PMC2-PMC4's top bits are conditions

constexpr unsigned EV_CYCLES = 1;
constexpr unsigned EV_INSTRUCTIONS = 2;
constexpr uint32_t TOP = 0x80000000;

// The event each counter selects: PMC1 in MMCR0 bits 19-25, PMC2 in bits 26-31, PMC3 in MMCR1
// bits 0-4, PMC4 in bits 5-9 (bit 0 the most significant).
unsigned pmc_event(const cpu_state &s, unsigned i)
{
    switch (i) {
    case 0: return (s.mmcr0 >> 6) & 0x7f;
    case 1: return s.mmcr0 & 0x3f;
    case 2: return s.mmcr1 >> 27;
    default: return (s.mmcr1 >> 22) & 0x1f;
    }
}

bool pmc_counts_event(const cpu_state &s, unsigned i)
{
    unsigned e = pmc_event(s, i);
    return e == EV_CYCLES || e == EV_INSTRUCTIONS;
}

uint32_t pmc_condition_bit(unsigned i) { return i == 0 ? MMCR0_PMC1CE : MMCR0_PMCNCE; }

// Whether the counters run in the current state.
bool pmc_running(const cpu_state &s)
{
    uint32_t m = s.mmcr0;
    if (m & MMCR0_FC)
        return false;
    if (m & ((s.msr & MSR_PR) ? MMCR0_FCP : MMCR0_FCS))
        return false;
    if (m & ((s.msr & MSR_PM) ? MMCR0_FCM1 : MMCR0_FCM0))
        return false;
    return true;
}

// An enabled condition: a counter with its condition enable and its top bit set.
bool pmc_condition(const cpu_state &s)
{
    for (unsigned i = 0; i < 4; i++)
        if ((s.mmcr0 & pmc_condition_bit(i)) && (s.pmc[i] & TOP))
            return true;
    return false;
}

} // namespace

void cpu::core::pmc_sync()
{
    uint64_t now = icount + uint64_t(batch - budget);
    uint64_t n = now - pmc_mark;
    pmc_mark = now;
    if (!pmc_live || !n || !pmc_running(s))
        return;
    for (unsigned i = 0; i < 4; i++)
        if (pmc_counts_event(s, i))
            s.pmc[i] += uint32_t(n);
    if ((s.mmcr0 & MMCR0_FCECE) && pmc_condition(s)) {
        s.mmcr0 |= MMCR0_FC;
        pmc_live = false;
    }
}

void cpu::core::pmc_changed()
{
    pmc_live = !(s.mmcr0 & MMCR0_FC) && (pmc_counts_event(s, 0) || pmc_counts_event(s, 1) ||
                                         pmc_counts_event(s, 2) || pmc_counts_event(s, 3));
    pmc_mark = icount + uint64_t(batch - budget);
    end_batch(); // the run loop plans the next batch with the new settings
}

bool cpu::core::pmc_pending() const { return (s.mmcr0 & MMCR0_PMXE) && pmc_condition(s); }

uint64_t cpu::core::pmc_room() const
{
    if (!pmc_live || !(s.mmcr0 & (MMCR0_PMXE | MMCR0_FCECE)) || !pmc_running(s))
        return UINT64_MAX;
    uint64_t room = UINT64_MAX;
    for (unsigned i = 0; i < 4; i++)
        if (pmc_counts_event(s, i) && (s.mmcr0 & pmc_condition_bit(i)) && !(s.pmc[i] & TOP))
            room = std::min<uint64_t>(room, TOP - s.pmc[i]);
    return room;
}

} // namespace sim
