// The interrupt core over the booted kernel: one delivery of a requested level line through
// handle_level_irq inside the hard-interrupt bracket (mask and ack, the handler, unmask on a
// chip whose operations do nothing), and a softirq raise-and-run pair at the end of a
// bottom-half section.
// Kernel headers before the host's: theirs define the error numbers as macros, and the
// kernel's current-task macro is not needed here.
#include <vorel/bottom_half.h>
#include <vorel/hardirq.h>
#include <vorel/interrupt.h>
#include <vorel/irqdesc.h>
#include <vorel/irqflags.h>
#undef current

#include "bench.h"

#include <cstdio>

void bench_memory_boot();

namespace {

using namespace vorel;

unsigned long handled;
irqreturn_t count_handler(int, void *)
{
    handled++;
    return IRQ_HANDLED;
}

unsigned long softirq_runs;
void count_softirq() { softirq_runs++; }

} // namespace

BENCH(irq_level_delivery)
{
    bench_memory_boot();
    static int dev;
    int irq = irq_alloc_descs(-1, 100, 1, -1);
    irq_set_chip_and_handler(unsigned(irq), &dummy_irq_chip, handle_level_irq);
    irq_clear_status_flags(unsigned(irq), IRQ_NOREQUEST);
    if (request_irq(unsigned(irq), count_handler, 0, "bench", &dev)) {
        std::fprintf(stderr, "bench: request_irq failed\n");
        return;
    }
    double ns = bench::measure([&](uint64_t iters) {
        unsigned long flags = arch_local_irq_save();
        for (uint64_t i = 0; i < iters; i++) {
            irq_enter();
            generic_handle_irq(unsigned(irq));
            irq_exit();
        }
        arch_local_irq_restore(flags);
    });
    bench::report("irq_level_delivery", ns); // deliveries a second: the op/s column
    free_irq(unsigned(irq), &dev);
    irq_free_desc(unsigned(irq));
}

BENCH(softirq_raise_and_run)
{
    bench_memory_boot();
    open_softirq(IRQ_POLL_SOFTIRQ, count_softirq);
    double ns = bench::measure([&](uint64_t iters) {
        for (uint64_t i = 0; i < iters; i++) {
            local_bh_disable();
            {
                irq_save_guard g;
                __raise_softirq_irqoff(IRQ_POLL_SOFTIRQ);
            }
            local_bh_enable();
        }
    });
    bench::report("softirq_raise_and_run", ns); // pairs a second: the op/s column
    open_softirq(IRQ_POLL_SOFTIRQ, nullptr);
}
