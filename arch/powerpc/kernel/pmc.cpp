// The performance-monitor hardware belongs to one caller at a time; while it is free its
// exception only stops further counter interrupts.
#include <asm/cputable.h>
#include <asm/pmc.h>
#include <asm/reg.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>

namespace vorel {

// Reserving installs the caller's handler and releasing puts dummy_perf back; both change the
// owner and the handler together with preemption off. A non-null pmc_owner is what marks the
// hardware as taken.
constinit perf_irq_t perf_irq_handler = dummy_perf;
constinit void *pmc_owner = nullptr;

constexpr u32 MMCR0_PMXE = 0x04000000;

void dummy_perf(pt_regs *)
{
    if (cur_cpu_spec && cur_cpu_spec->pmc_type == 1)
        mtspr<SPRN_MMCR0>(mfspr<SPRN_MMCR0>() & ~MMCR0_PMXE);
}

static int reserve_pmc_hardware_from(perf_irq_t new_perf_irq, void *caller)
{
    int err = 0;
    preempt_disable();
    if (pmc_owner) {
        printk(KERN_WARNING "reserve_pmc_hardware: PMC hardware busy (reserved by caller %p)\n", pmc_owner);
        err = -EBUSY;
    } else {
        pmc_owner = caller;
        // A null handler still takes ownership but leaves dummy_perf in place, so the pointer
        // stays callable.
        perf_irq_handler = new_perf_irq ? new_perf_irq : dummy_perf;
    }
    preempt_enable();
    return err;
}

// Kept out of line so that the return address lies in the caller, where it serves as the owner
// token.
noinline int reserve_pmc_hardware(perf_irq_t new_perf_irq)
{
    return reserve_pmc_hardware_from(new_perf_irq, __builtin_return_address(0));
}

void release_pmc_hardware()
{
    preempt_disable();
    WARN_ON(!pmc_owner);
    pmc_owner = nullptr;
    perf_irq_handler = dummy_perf;
    preempt_enable();
}

} // namespace vorel
