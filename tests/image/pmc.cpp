// The performance-monitor exception on the console: PMC1 counts completed instructions from
// just below its top bit, and the exception at 0xf00 reaches the handler that reserved the
// hardware, once; once the hardware is released the same set-up raises one exception, whose
// free handler clears MMCR0's interrupt enable so that no more follow although the counter
// stays negative.
#include "image_test.h"

#include <asm/hardirq.h>
#include <asm/pmc.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <vorel/irqflags.h>
#include <vorel/preempt.h>
#include <vorel/sections.h>

namespace vorel {

namespace {

constexpr u32 MMCR0_FC = 0x80000000;
constexpr u32 MMCR0_PMXE = 0x04000000;
constexpr u32 MMCR0_PMC1CE = 0x00008000;
constexpr u32 MMCR0_PMC1_INSNS = 2u << 6; // PMC1 counts completed instructions
constexpr u32 PMC_START = 0x7ffffc00;     // 1024 instructions below the top bit

constinit int pmc_calls = 0;
constinit unsigned long pmc_trap = 0, pmc_nip = 0;
constinit bool pmc_in_hardirq = false;

// The owner's handler: notes the exception and freezes the counters, ending the condition.
void image_pmc_handler(pt_regs *regs)
{
    pmc_calls++;
    pmc_trap = regs->trap;
    pmc_nip = regs->nip;
    pmc_in_hardirq = in_hardirq();
    mtspr<SPRN_MMCR0>(MMCR0_FC);
    mtspr<SPRN_PMC1>(0);
}

// Starts PMC1 below its top bit with the exception enabled, then runs until cond() holds or a
// bound of loop iterations passes; returns the iterations left.
int pmc_run(bool (*cond)())
{
    mtspr<SPRN_PMC1>(PMC_START);
    mtspr<SPRN_MMCR0>(MMCR0_PMXE | MMCR0_PMC1CE | MMCR0_PMC1_INSNS);
    int left = 100000;
    while (!cond() && --left)
        barrier();
    return left;
}

bool pmc_handler_called() { return READ_ONCE(pmc_calls) != 0; }
bool pmc_interrupts_off() { return !(mfspr<SPRN_MMCR0>() & MMCR0_PMXE); }

} // namespace

IMAGE_TEST(pmc)
{
    local_irq_enable();
    unsigned before = irq_stat.pmu_irqs;
    IMAGE_CHECK(reserve_pmc_hardware(image_pmc_handler) == 0);
    int left = pmc_run(pmc_handler_called);
    release_pmc_hardware();
    IMAGE_CHECK(left > 0);
    IMAGE_CHECK(pmc_calls == 1);
    IMAGE_CHECK(pmc_trap == 0xf00);
    IMAGE_CHECK(pmc_in_hardirq);
    IMAGE_CHECK(irq_stat.pmu_irqs == before + 1);
    IMAGE_CHECK(pmc_nip >= reinterpret_cast<unsigned long>(_stext) && pmc_nip < reinterpret_cast<unsigned long>(_etext));
    printk(KERN_INFO "image-test: pmc: reserved handler called %d time(s), trap %lx, %u exception(s)\n", pmc_calls,
           pmc_trap, irq_stat.pmu_irqs - before);

    // Free: one exception, which turns the interrupt enable off; the counter stays negative.
    before = irq_stat.pmu_irqs;
    left = pmc_run(pmc_interrupts_off);
    // Let the loop run on a while: a condition that was not stopped would be taken again.
    for (int i = 0; i < 10000; i++)
        barrier();
    u32 mmcr0 = mfspr<SPRN_MMCR0>(), pmc1 = mfspr<SPRN_PMC1>();
    mtspr<SPRN_MMCR0>(MMCR0_FC);
    mtspr<SPRN_PMC1>(0);
    local_irq_disable();
    IMAGE_CHECK(left > 0);
    IMAGE_CHECK(pmc_calls == 1);
    IMAGE_CHECK(mmcr0 == (MMCR0_PMC1CE | MMCR0_PMC1_INSNS));
    IMAGE_CHECK(pmc1 & 0x80000000);
    IMAGE_CHECK(irq_stat.pmu_irqs == before + 1);
    printk(KERN_INFO "image-test: pmc: free interrupt stopped: MMCR0 %08x, PMC1 negative, %u exception(s)\n", mmcr0,
           irq_stat.pmu_irqs - before);
    return 0;
}

} // namespace vorel
