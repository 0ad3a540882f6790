// The end of a task.  A task that dies leaves the processor for good: with no other task to
// hand it to, the idle task cannot be killed, and any other task waits forever with
// interrupts enabled.
#include <vorel/crash_services.h>
#include <vorel/irqflags.h>
#include <vorel/panic.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/signal.h>

namespace vorel {

constexpr u32 TASK_DEAD = 0x80;

[[noreturn]] void do_exit(long code)
{
    if (!task_pid_nr(current))
        panic("Attempted to kill the idle task!");
    current->state = TASK_DEAD;
    local_irq_enable();
    for (;;)
        schedule();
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
