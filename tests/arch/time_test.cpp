// Virtual time: decrementer events on the event clock, idle jumping to the next event, delays
// advancing time exactly, and runs that repeat exactly.
#include "shared/irq_source.h"
#include <asm/delay.h>
#include <asm/reg.h>
#include <hosted/clock.h>
#include <hosted/host_clock.h>
#include <hosted/irq.h>
#include <hosted/process.h>
#include <vorel/irqflags.h>

using namespace vorel;

namespace {

struct event {
    u32 trap;
    u64 tb;
    bool operator==(const event &o) const { return trap == o.trap && tb == o.tb; }
};
std::vector<event> seen;

// A periodic tick: the handler re-arms the decrementer for the next period.
constexpr u32 PERIOD = 500;
void tick(pt_regs *regs)
{
    seen.push_back({u32(regs->trap), get_tb()});
    set_dec(PERIOD - 1);
}
void device(pt_regs *regs)
{
    seen.push_back({u32(regs->trap), get_tb()});
    hosted_set_external_level(false);
}

std::vector<event> run_scenario()
{
    seen.clear();
    test_irq::set_tick(tick);
    test_irq::set_external(device);
    // A device model completes work at 1000 and 1730 and raises its line.
    for (u64 t : {1000, 1730})
        hosted_event_clock().schedule_at(t, [] { hosted_set_external_level(true); });
    set_dec(PERIOD - 1);
    local_irq_disable();
    while (seen.size() < 8) {
        // The idle loop: wait with interrupts enabled, return with them disabled.
        hosted_cpu.spr[SPRN_HID0] |= HID0_DOZE;
        mtmsr(mfmsr() | MSR_EE | MSR_POW);
        local_irq_disable();
    }
    local_irq_enable();
    return seen;
}

} // namespace

TEST(hosted_time, idle_jumps_to_each_event_and_the_same_run_repeats)
{
    std::vector<event> first = run_scenario();
    std::vector<event> want = {{0x900, 500},  {0x500, 1000}, {0x900, 1000}, {0x900, 1500},
                               {0x500, 1730}, {0x900, 2000}, {0x900, 2500}, {0x900, 3000}};
    EXPECT_EQ(first, want) << "external before decrementer when both are due";
    EXPECT_FALSE(mfmsr() & MSR_POW) << "POW does not stay set";
    hosted_test_reset();
    EXPECT_EQ(get_tb(), 0u);
    EXPECT_EQ(run_scenario(), first);
}

TEST(hosted_time, delays_advance_exactly_and_polling_by_quanta)
{
    u64 t0 = get_tb();
    udelay(1000);
    EXPECT_EQ(get_tb() - t0, 100000u) << "before time_init: 100 ticks a microsecond";
    udelay(1);
    EXPECT_EQ(get_tb() - t0, 100100u);
    __delay(12345);
    EXPECT_EQ(get_tb() - t0, 100100u + 12345);
    // A loop polling a condition a model sets after 100 us ends within a quantum of it.
    bool ready = false;
    hosted_event_clock().schedule_in(6075, [&] { ready = true; });
    u64 t1 = get_tb();
    unsigned spins = 0;
    while (!ready) {
        cpu_relax();
        spins++;
    }
    EXPECT_GE(get_tb() - t1, 6075u);
    EXPECT_LT(get_tb() - t1, 6075u + HOSTED_POLL_QUANTUM);
    EXPECT_EQ(spins, (6075u + HOSTED_POLL_QUANTUM - 1) / HOSTED_POLL_QUANTUM);
}

TEST(hosted_time, a_decrementer_written_with_zero_fires_on_the_next_tick)
{
    std::vector<event> got;
    static std::vector<event> *sink;
    sink = &got;
    test_irq::set_tick([](pt_regs *r) { sink->push_back({u32(r->trap), get_tb()}); });
    set_dec(0);
    hosted_irq_point();
    EXPECT_TRUE(got.empty());
    cpu_relax();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].tb, u64(HOSTED_POLL_QUANTUM)) << "latched after one tick, taken at the delivery point";
}
