// The end of a task: it leaves the processor for good through the scheduler (its record and
// stack stay, as nothing frees tasks yet); the idle task cannot be killed.
#include <vorel/crash_services.h>
#include <vorel/irqflags.h>
#include <vorel/panic.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/signal.h>

namespace vorel {

[[noreturn]] void do_exit(long code)
{
    if (!task_pid_nr(current))
        panic("Attempted to kill the idle task!");
    do_task_dead();
}

[[noreturn]] void make_task_dead(int signr)
{
    if (in_interrupt())
        panic("Aiee, killing interrupt handler!");
    if (!task_pid_nr(current))
        panic("Attempted to kill the idle task!");
    if (irqs_disabled()) {
        printk(KERN_INFO "note: %s[%d] exited with irqs disabled\n", task_comm(current), task_pid_nr(current));
        local_irq_enable();
    }
    if (preempt_count()) {
        printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", task_comm(current), task_pid_nr(current),
               preempt_count());
        preempt_count_set(0);
    }
    do_exit(signr);
}

} // namespace vorel
