// The performance-monitor exception and the reservation of its hardware: a reserved handler
// runs in hard-interrupt context with the exception's registers, once per exception, and each
// exception is counted; while the hardware is free the exception stops further ones by
// clearing MMCR0's interrupt enable (the 750CL's kind of counters), leaving the other bits.
#include "boot_support.h"
#include <asm/cputable.h>
#include <asm/hardirq.h>
#include <asm/pmc.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/traps.h>

#include <cstring>
#include <vorel/errno.h>
#include <vorel/preempt.h>

using namespace vorel;

namespace {

constexpr u32 MMCR0_PMXE = 0x04000000;

struct call {
    pt_regs *regs;
    bool in_hardirq;
};
call calls[4];
int ncalls;

void handler(pt_regs *regs)
{
    if (ncalls < 4)
        calls[ncalls] = {regs, in_hardirq()};
    ncalls++;
}

} // namespace

TEST(performance_monitor_exception, runs_the_reserved_handler_in_interrupt_context)
{
    identify_cpu(0, 0x00087102);
    ncalls = 0;
    ASSERT_EQ(reserve_pmc_hardware(handler), 0);
    unsigned before = irq_stat.pmu_irqs;
    pt_regs regs = {};
    regs.trap = 0xf00;
    performance_monitor_exception(&regs);
    performance_monitor_exception(&regs);
    EXPECT_EQ(ncalls, 2);
    EXPECT_EQ(calls[0].regs, &regs);
    EXPECT_TRUE(calls[0].in_hardirq);
    EXPECT_FALSE(in_hardirq()); // left again
    EXPECT_EQ(irq_stat.pmu_irqs, before + 2);
    EXPECT_TRUE(mfmsr() & MSR_RI);
    // The owner's handler leaves the counters' enable alone.
    mtspr<SPRN_MMCR0>(MMCR0_PMXE | 0x8080);
    performance_monitor_exception(&regs);
    EXPECT_EQ(mfspr<SPRN_MMCR0>(), MMCR0_PMXE | 0x8080);
    release_pmc_hardware();

    // Free again: the exception no longer reaches the handler and stops the interrupts.
    performance_monitor_exception(&regs);
    EXPECT_EQ(ncalls, 3);
    EXPECT_EQ(mfspr<SPRN_MMCR0>(), 0x8080u);
    EXPECT_EQ(irq_stat.pmu_irqs, before + 4);
    mtspr<SPRN_MMCR0>(0);
}

TEST(reserve_pmc_hardware, one_owner_at_a_time)
{
    boot_log::clear();
    ASSERT_EQ(reserve_pmc_hardware(handler), 0);
    void *owner = pmc_owner;
    EXPECT_NE(owner, nullptr);
    EXPECT_EQ(reserve_pmc_hardware(nullptr), -EBUSY);
    EXPECT_EQ(pmc_owner, owner);
    EXPECT_NE(strstr(boot_log::text(), "reserve_pmc_hardware: PMC hardware busy (reserved by caller "), nullptr)
        << boot_log::text();
    release_pmc_hardware();
    EXPECT_EQ(pmc_owner, nullptr);

    // Reserved without a handler: the exception does what it does while free.
    identify_cpu(0, 0x00087102);
    ASSERT_EQ(reserve_pmc_hardware(nullptr), 0);
    mtspr<SPRN_MMCR0>(MMCR0_PMXE | 0x40);
    pt_regs regs = {};
    performance_monitor_exception(&regs);
    EXPECT_EQ(mfspr<SPRN_MMCR0>(), 0x40u);
    release_pmc_hardware();
    mtspr<SPRN_MMCR0>(0);
}
