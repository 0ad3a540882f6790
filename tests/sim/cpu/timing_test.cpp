// Virtual time: the time base follows executed instructions, the decrementer's one-shot
// exception stays pending until MSR[EE], doze jumps to the next event, L2CR's invalidate
// progress bit, clock events and the external interrupt line.
#include "cpu_test.h"

using namespace cputest;
using sim::stop_reason;

namespace {
constexpr uint32_t MSR_EE = 0x8000;
}

TEST_F(cpu_test, time_base_advances_one_tick_per_instructions_per_tick)
{
    make(4);
    code(0x1000, {mftb(3, 268), NOP, NOP, NOP, NOP, NOP, NOP, NOP, NOP, mftb(4, 268), mftb(5, 269), b(0)});
    EXPECT_EQ(run(100), stop_reason::halted);
    EXPECT_EQ(s().gpr[3], 0u); // 1 instruction: no full tick yet
    EXPECT_EQ(s().gpr[4], 2u); // 10 instructions
    EXPECT_EQ(s().gpr[5], 0u);
    EXPECT_EQ(clock.now(), 12u / 4);
    cpu->set_tb(0x123456789ull);
    EXPECT_EQ(cpu->tb(), 0x123456789ull);
}

TEST_F(cpu_test, decrementer_fires_on_the_transition_below_zero)
{
    trap_vectors();
    s().msr |= MSR_EE;
    s().gpr[3] = 100;
    code(0x1000, {mtspr(22, 3), b(0)});
    EXPECT_EQ(run(1000), stop_reason::halted);
    EXPECT_EQ(s().pc, 0x900u);
    EXPECT_EQ(s().srr0, 0x1004u);
    // Written at tick 1 (after mtspr): fires when DEC goes from 0 to 0xffffffff, 101 ticks
    // on; the vector's branch is one more tick.
    EXPECT_EQ(clock.now(), 1u + 101u + 1u);
    EXPECT_EQ(cpu->dec(), 0xffffffffu - 1);
}

TEST_F(cpu_test, decrementer_stays_pending_until_interrupts_are_enabled)
{
    trap_vectors();
    s().gpr[3] = 0;
    s().gpr[4] = 0x1000 | 0x2000 | MSR_EE;
    // DEC = 0 fires after one tick; the loop runs with EE off, then enables it.
    code(0x1000, {mtspr(22, 3), NOP, NOP, NOP, NOP, NOP, mtmsr(4), li(5, 1), b(0)});
    EXPECT_EQ(run(1000), stop_reason::halted);
    EXPECT_EQ(s().pc, 0x900u);
    EXPECT_EQ(s().srr0, 0x101cu); // the instruction after mtmsr
    EXPECT_EQ(s().gpr[5], 0u);
}

TEST_F(cpu_test, doze_waits_for_the_decrementer_with_time_jumping)
{
    trap_vectors();
    s().hid0 |= 0x00800000; // DOZE
    s().gpr[3] = 1000000;
    s().gpr[4] = 0x1000 | 0x2000 | MSR_EE | 0x40000;
    code(0x1000, {mtspr(22, 3), mtmsr(4), li(5, 1), b(0)});
    EXPECT_EQ(run(100), stop_reason::halted);
    EXPECT_EQ(s().pc, 0x900u);
    EXPECT_EQ(s().srr0, 0x1008u);
    EXPECT_EQ(s().srr1 & 0x40000, 0u);
    EXPECT_EQ(s().gpr[5], 0u);
    EXPECT_EQ(cpu->instructions(), 3u); // mtspr, mtmsr, the vector's branch
    EXPECT_EQ(clock.now(), 1u + 1000001u + 1u);
    // POW without DOZE or NAP in HID0 is ignored.
    make();
    s().gpr[4] = 0x1000 | 0x2000 | 0x40000;
    code(0x1000, {mtmsr(4), li(5, 1), b(0)});
    EXPECT_EQ(run(100), stop_reason::halted);
    EXPECT_EQ(s().gpr[5], 1u);
}

TEST_F(cpu_test, external_interrupt_and_clock_events)
{
    trap_vectors();
    s().msr |= MSR_EE;
    code(0x1000, {b(0)});
    clock.schedule_at(50, [&] { cpu->set_external_interrupt(true); });
    EXPECT_EQ(run(1000), stop_reason::halted);
    EXPECT_EQ(s().pc, 0x500u);
    EXPECT_EQ(s().srr0, 0x1000u);
    EXPECT_EQ(clock.now(), 50u + 1u);
    // A stop requested from an event ends the run at that time.
    make();
    s().msr |= MSR_EE;
    code(0x1000, {b(0)});
    uint64_t start = clock.now();
    clock.schedule_in(30, [&] { cpu->request_stop(); });
    EXPECT_EQ(run(100000), stop_reason::stop_requested);
    EXPECT_EQ(clock.now(), start + 30);
}

TEST_F(cpu_test, l2cr_invalidate_progress_reads_one_for_a_while)
{
    s().gpr[3] = 0x00200000;
    code(0x1000, {mtspr(1017, 3), mfspr(4, 1017), b(0)});
    EXPECT_EQ(run(10), stop_reason::halted);
    EXPECT_EQ(s().gpr[4], 0x00200001u);
    // Later the progress bit clears; the invalidate bit stays as written.
    clock.advance(100000);
    s().pc = 0x1004;
    EXPECT_EQ(run(10), stop_reason::halted);
    EXPECT_EQ(s().gpr[4], 0x00200000u);
}
