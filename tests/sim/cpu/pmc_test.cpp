// The performance monitor: PMC1-PMC4 count completed instructions or cycles as MMCR0 and MMCR1
// select them, the freeze bits stop them by state, and a counter's top bit raises the
// performance-monitor exception (0xf00) after exactly the instruction that set it, while
// MMCR0[PMXE] and the condition enable hold and MSR[EE] lets it in.
#include "cpu_test.h"

using namespace cputest;
using sim::stop_reason;

namespace {

constexpr uint32_t MSR_EE = 0x8000, MSR_PR = 0x4000, MSR_KERNEL = 0x1000 | 0x2000;
constexpr unsigned MMCR0 = 952, PMC1 = 953, PMC2 = 954, MMCR1 = 956, PMC3 = 957, PMC4 = 958;
constexpr uint32_t FC = 0x80000000, FCS = 0x40000000, FCP = 0x20000000, PMXE = 0x04000000, FCECE = 0x02000000;
constexpr uint32_t PMC1CE = 0x8000, PMCNCE = 0x4000;
// Event 2 (instructions completed) in PMC1's field (MMCR0 bits 19-25) and event 1 (cycles) in
// PMC2's (bits 26-31); in MMCR1, event 2 for PMC3 (bits 0-4) and 1 for PMC4 (bits 5-9).
constexpr uint32_t PMC1_INSNS = 2u << 6, PMC2_CYCLES = 1u;
constexpr uint32_t PMC3_INSNS = 2u << 27, PMC4_CYCLES = 1u << 22;
constexpr uint32_t VEC_PM = 0xf00;

// Register r = v.
void load(std::vector<uint32_t> &c, unsigned r, uint32_t v)
{
    c.push_back(lis(r, v >> 16));
    c.push_back(ori(r, r, v & 0xffff));
}

} // namespace

TEST_F(cpu_test, counters_count_the_instructions_after_their_setup)
{
    std::vector<uint32_t> c;
    load(c, 3, PMC1_INSNS | PMC2_CYCLES);
    load(c, 4, PMC3_INSNS | PMC4_CYCLES);
    c.push_back(mtspr(MMCR1, 4));
    c.push_back(mtspr(MMCR0, 3)); // counting starts with the next instruction
    for (int i = 0; i < 5; i++)
        c.push_back(NOP);
    c.push_back(mfspr(5, PMC1)); // the sixth counted instruction
    c.push_back(mfspr(6, PMC2));
    c.push_back(mfspr(7, PMC3));
    c.push_back(mfspr(8, PMC4));
    // The user-readable copy (SPR 937) reads the same counter.
    c.push_back(mfspr(9, 937));
    c.push_back(b(0));
    code(0x1000, c);
    EXPECT_EQ(run(1000), stop_reason::halted);
    EXPECT_EQ(s().gpr[5], 6u);
    EXPECT_EQ(s().gpr[6], 7u); // cycles: one per instruction in this model
    // PMC3 and PMC4 count from the MMCR1 write (MMCR0 froze nothing), the MMCR0 write included.
    EXPECT_EQ(s().gpr[7], 9u);
    EXPECT_EQ(s().gpr[8], 10u);
    EXPECT_EQ(s().gpr[9], 10u);
    // After the run: the mfspr and the branch to itself are counted too.
    EXPECT_EQ(s().pmc[0], 11u);
}

TEST_F(cpu_test, freeze_bits_and_held_counters_do_not_count)
{
    // FC freezes everything; event 0 holds its counter.
    s().mmcr0 = FC | PMC1_INSNS;
    s().pmc[1] = 77;
    code(0x1000, {NOP, NOP, NOP, b(0)});
    EXPECT_EQ(run(100), stop_reason::halted);
    EXPECT_EQ(s().pmc[0], 0u);
    EXPECT_EQ(s().pmc[1], 77u);

    // FCS: only user-state instructions count.  The supervisor code enters user code at 0x2000
    // (four instructions up to and including sc); the sc vector spins in supervisor state.
    make();
    trap_vectors();
    s().mmcr0 = FCS | PMC1_INSNS;
    s().srr0 = 0x2000;
    s().srr1 = MSR_KERNEL | MSR_PR;
    code(0x1000, {NOP, NOP, RFI});
    code(0x2000, {NOP, NOP, NOP, SC});
    EXPECT_EQ(run(100), stop_reason::halted);
    EXPECT_EQ(s().pc, 0xc00u);
    EXPECT_EQ(s().pmc[0], 4u);

    // FCP: the other way round, the rfi and the vector's branch are supervisor instructions.
    make();
    trap_vectors();
    s().mmcr0 = FCP | PMC1_INSNS;
    s().srr0 = 0x2000;
    s().srr1 = MSR_KERNEL | MSR_PR;
    code(0x1000, {NOP, NOP, RFI});
    code(0x2000, {NOP, NOP, NOP, SC});
    EXPECT_EQ(run(100), stop_reason::halted);
    EXPECT_EQ(s().pmc[0], 4u); // two nops, rfi, the branch at the vector
}

TEST_F(cpu_test, a_counters_top_bit_raises_the_exception_after_its_instruction)
{
    trap_vectors();
    s().msr |= MSR_EE;
    s().pmc[0] = 0x7ffffffd;
    s().gpr[3] = PMXE | PMC1CE | PMC1_INSNS;
    code(0x1000, {mtspr(MMCR0, 3), NOP, NOP, NOP, NOP, NOP, b(0)});
    EXPECT_EQ(run(1000), stop_reason::halted);
    EXPECT_EQ(s().pc, VEC_PM);
    EXPECT_EQ(s().srr0, 0x1010u); // the third counted instruction set the top bit
    EXPECT_EQ(s().srr1 & MSR_EE, MSR_EE);
    EXPECT_EQ(s().pmc[0], 0x80000001u); // and the vector's branch
}

TEST_F(cpu_test, the_exception_waits_for_its_enables)
{
    // No condition enable: the top bit sets and nothing is raised.
    trap_vectors();
    s().msr |= MSR_EE;
    s().pmc[1] = 0x7fffffff;
    s().mmcr0 = PMXE | PMC1CE | PMC2_CYCLES;
    code(0x1000, {NOP, NOP, b(0)});
    EXPECT_EQ(run(10), stop_reason::instruction_limit);
    EXPECT_EQ(s().pc, 0x1008u);
    EXPECT_EQ(s().pmc[1] & 0x80000000, 0x80000000u);

    // PMCnCE covers PMC2; with EE clear the exception stays pending until mtmsr sets it.
    make();
    trap_vectors();
    s().pmc[1] = 0x7fffffff;
    s().mmcr0 = PMXE | PMCNCE | PMC2_CYCLES;
    s().gpr[4] = MSR_KERNEL | MSR_EE;
    code(0x1000, {NOP, NOP, NOP, mtmsr(4), li(5, 1), b(0)});
    EXPECT_EQ(run(100), stop_reason::halted);
    EXPECT_EQ(s().pc, VEC_PM);
    EXPECT_EQ(s().srr0, 0x1010u); // the instruction after the mtmsr
    EXPECT_EQ(s().gpr[5], 0u);
}

TEST_F(cpu_test, the_condition_holds_until_pmxe_or_the_top_bit_is_cleared)
{
    // The handler counts its calls in r12 and returns; the second call clears PMXE (r11), after
    // which the interrupted loop finishes.  The counter stays negative all along.
    s().msr |= MSR_EE;
    s().pmc[0] = 0x80000000;
    s().mmcr0 = PMXE | PMC1CE | PMC1_INSNS;
    s().gpr[11] = PMC1CE | PMC1_INSNS;
    code(0xf00, {addi(12, 12, 1), D(11, 0, 12, 2) /* cmpwi r12, 2 */, 0x40820008 /* bne +8 */,
                 mtspr(MMCR0, 11), RFI});
    // EE is set: the pending condition is taken before the first instruction.
    code(0x1000, {li(5, 1), li(6, 2), b(0)});
    EXPECT_EQ(run(200), stop_reason::instruction_limit);
    EXPECT_EQ(s().gpr[12], 2u);
    EXPECT_EQ(s().gpr[5], 1u);
    EXPECT_EQ(s().gpr[6], 2u);
    EXPECT_EQ(s().mmcr0 & PMXE, 0u);
}

TEST_F(cpu_test, fcece_freezes_the_counters_at_the_condition)
{
    s().pmc[0] = 0x7ffffffe;
    s().pmc[2] = 100;
    s().mmcr0 = FCECE | PMC1CE | PMC1_INSNS;
    s().mmcr1 = PMC3_INSNS;
    code(0x1000, {NOP, NOP, NOP, NOP, NOP, b(0)});
    EXPECT_EQ(run(100), stop_reason::halted);
    EXPECT_EQ(s().pmc[0], 0x80000000u);
    EXPECT_EQ(s().pmc[2], 102u);
    EXPECT_EQ(s().mmcr0 & FC, FC);
}
