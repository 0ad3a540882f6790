// The external interrupt: the handler of the 0x500 vector, its own stacks (one for hard
// interrupts, one for softirqs), the dispatch through the machine's get_irq hook, the
// architecture's /proc/interrupts lines.
#include <asm/hardirq.h>
#include <asm/machdep.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <vorel/bug.h>
#include <vorel/hardirq.h>
#include <vorel/interrupt.h>
#include <vorel/irqdesc.h>
#include <vorel/sections.h>
#include <vorel/seq_file.h>
#include <vorel/static_call.h>
#include <vorel/thread_info.h>

namespace vorel {

// Takes an external interrupt from the vector to its handler and keeps the counts that are
// reported for the architecture. do_IRQ brackets the work with irq_enter and irq_exit, __do_IRQ
// moves to the hard-interrupt stack if needed, and __do_irq asks the machine for the pending
// number and hands it to the generic layer. Until the stacks are allocated, both kinds of work run
// on the current stack. The counters in irq_stat feed both the printed lines and their sum.
constinit irq_cpustat_t irq_stat = {};
// The hard-interrupt and softirq stacks, allocated by init_IRQ.
constinit void *hardirq_ctx = nullptr;
constinit void *softirq_ctx = nullptr;
constinit pt_regs *irq_regs = nullptr;

// With no machine hook installed nothing is ever pending.
unsigned int ppc_no_irq() { return 0; }
// Starts at ppc_no_irq, so the dispatch can be called before init_IRQ installs the machine's hook.
DEFINE_STATIC_CALL(ppc_get_irq, ppc_no_irq);

void __do_irq(pt_regs *)
{
    unsigned int irq = static_call(ppc_get_irq)();
    // 0 means that no interrupt is pending, so it is counted as spurious and never reaches a
    // handler.
    if (!irq) {
        irq_stat.spurious_irqs++;
        return;
    }
    generic_handle_irq(irq);
}

static void do_irq_on_stack(void *regs) { __do_irq(static_cast<pt_regs *>(regs)); }
static void do_softirq_on_stack(void *) { __do_softirq(); }

// Works only for stacks aligned to at least THREAD_SIZE: with 8 KiB, 0x5f40 gives 0x4000.
static unsigned long stack_base_of(unsigned long sp) { return sp & ~(THREAD_SIZE - 1); }

void __do_IRQ(pt_regs *regs)
{
    // The previous pointer is put back at the end, so a nested interrupt does not lose the outer
    // one's registers.
    pt_regs *old = set_irq_regs(regs);
    auto sp = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
    auto stack = reinterpret_cast<unsigned long>(hardirq_ctx);
    // When already on this stack, starting again from its top would overwrite the live frames of
    // the interrupted handler.
    if (!stack || stack_base_of(sp) == stack)
        __do_irq(regs);
    else
        call_on_stack(regs, do_irq_on_stack, stack + THREAD_KERNEL_TOP_OFFSET);
    set_irq_regs(old);
}

__irq_entry void do_IRQ(pt_regs *regs)
{
    irq_enter();
    __do_IRQ(regs);
    irq_exit();
}

void do_softirq_own_stack()
{
    // There is no test for already being on this stack, so a caller must not be running on it.
    auto stack = reinterpret_cast<unsigned long>(softirq_ctx);
    if (!stack)
        __do_softirq();
    else
        call_on_stack(nullptr, do_softirq_on_stack, stack + THREAD_KERNEL_TOP_OFFSET);
}

unsigned long virq_to_hw(unsigned int virq)
{
    irq_data *data = irq_get_irq_data(virq);
    BUG_ON(!data);
    return data->hwirq;
}

// One processor: it is the first online one.
int irq_choose_cpu() { return 0; }

struct arch_irq_line {
    const char *label;
    unsigned int irq_cpustat_t::*counter;
    const char *text;
};

static constexpr arch_irq_line arch_irq_lines[] = {
    {"LOC", &irq_cpustat_t::timer_irqs_event, "  Local timer interrupts for timer event device\n"},
    {"BCT", &irq_cpustat_t::broadcast_irqs_event, "  Broadcast timer interrupts for timer event device\n"},
    {"LOC", &irq_cpustat_t::timer_irqs_others, "  Local timer interrupts for others\n"},
    {"SPU", &irq_cpustat_t::spurious_irqs, "  Spurious interrupts\n"},
    {"PMI", &irq_cpustat_t::pmu_irqs, "  Performance monitoring interrupts\n"},
    {"MCE", &irq_cpustat_t::mce_exceptions, "  Machine check exceptions\n"},
    {"NMI", &irq_cpustat_t::sreset_irqs, "  System Reset interrupts\n"},
};

int arch_show_interrupts(seq_file *p, int prec)
{
    for (auto &l : arch_irq_lines) {
        seq_printf(p, "%*s:", prec, l.label);
        seq_printf(p, " %10u", irq_stat.*l.counter);
        seq_puts(p, l.text);
    }
    return 0;
}

u64 arch_irq_stat_cpu(unsigned int)
{
    u64 sum = 0;
    // Sums the same table that arch_show_interrupts prints, so a new row enters both; the 64-bit
    // sum has room for all the 32-bit counters.
    for (auto &l : arch_irq_lines)
        sum += irq_stat.*l.counter;
    return sum;
}

} // namespace vorel
