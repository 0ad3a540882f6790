// The per-CPU interrupt statistics of the processor layer: the pending-softirq word of the
// record's layout (the softirq core keeps the pending bits in its own word), then the seven
// counters /proc/interrupts shows (one CPU: one record).
#pragma once

#include <vorel/static_call.h>
#include <vorel/types.h>

namespace vorel {

struct irq_cpustat_t {
    unsigned int __softirq_pending;
    unsigned int timer_irqs_event;
    unsigned int broadcast_irqs_event;
    unsigned int timer_irqs_others;
    unsigned int pmu_irqs;
    unsigned int mce_exceptions;
    unsigned int spurious_irqs;
    unsigned int sreset_irqs;
};
static_assert(sizeof(irq_cpustat_t) == 32);

extern irq_cpustat_t irq_stat;

// The interrupt stacks (null until init_IRQ allocates them).
extern void *hardirq_ctx;
extern void *softirq_ctx;

// Runs fn(arg) with the stack pointer at sp (a free frame at the top of another stack).
extern "C" void call_on_stack(void *arg, void (*fn)(void *), unsigned long sp);

// The external-interrupt dispatch: the machine's get_irq hook once init_IRQ has run, else
// ppc_no_irq (nothing pending).
unsigned int ppc_no_irq();
DECLARE_STATIC_CALL(ppc_get_irq, ppc_no_irq);

unsigned long virq_to_hw(unsigned int virq);
int irq_choose_cpu();

struct seq_file;
int arch_show_interrupts(seq_file *p, int prec);
u64 arch_irq_stat_cpu(unsigned int cpu);

} // namespace vorel
