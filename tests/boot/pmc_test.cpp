// Performance-monitor reservation.
#include "boot_support.h"
#include <asm/cputable.h>
#include <asm/pmc.h>
#include <hosted/standin.h>

#include <cstring>
#include <vorel/errno.h>

using namespace vorel;

static void handler(pt_regs *) {}

TEST(reserve_pmc_hardware, one_owner_at_a_time)
{
    boot_log::clear();
    EXPECT_EQ(reserve_pmc_hardware(handler), 0);
    EXPECT_EQ(perf_irq_handler, handler);
    void *owner = pmc_owner;
    EXPECT_NE(owner, nullptr);
    EXPECT_EQ(reserve_pmc_hardware(nullptr), -EBUSY);
    EXPECT_EQ(pmc_owner, owner);
    EXPECT_NE(strstr(boot_log::text(), "reserve_pmc_hardware: PMC hardware busy (reserved by caller "), nullptr)
        << boot_log::text();
    release_pmc_hardware();
    EXPECT_EQ(pmc_owner, nullptr);
    EXPECT_EQ(perf_irq_handler, dummy_perf);
    EXPECT_EQ(reserve_pmc_hardware(nullptr), 0);
    EXPECT_EQ(perf_irq_handler, dummy_perf); // no handler: the dummy
    release_pmc_hardware();
}
