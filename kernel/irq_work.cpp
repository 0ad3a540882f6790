// Interrupt work.  An item is claimed by setting pending and busy in one atomic OR (a second
// queueing of a pending item is a no-op), pushed on a lock-free list, and run from the
// decrementer interrupt, which queueing on an empty ordinary list raises at once; lazy items
// wait for the tick.  An item may be queued again while it runs, and then runs again.
#include <asm/delay.h>
#include <asm/reg.h>
#include <vorel/bug.h>
#include <vorel/irq_work.h>
#include <vorel/irqflags.h>
#include <vorel/kernel.h>
#include <vorel/preempt.h>

namespace vorel {

constinit llist_head irq_work_raised_list = {nullptr};
constinit llist_head irq_work_lazy_list = {nullptr};


namespace {

bool irq_work_claim(irq_work *work)
{
    int oflags = atomic_fetch_or(int(IRQ_WORK_CLAIMED | IRQ_WORK_TYPE), &work->flags);
    // Already pending: the earlier queueing will run it.
    return !(oflags & IRQ_WORK_PENDING);
}

} // namespace

bool irq_work_queue(irq_work *work)
{
    if (!irq_work_claim(work))
        return false;
    preempt_disable();
    bool lazy = atomic_read(&work->flags) & IRQ_WORK_LAZY;
    llist_head *list = lazy ? &irq_work_lazy_list : &irq_work_raised_list;
    if (llist_add(&work->node, list) && !lazy)
        arch_irq_work_raise();
    preempt_enable();
    return true;
}

bool irq_work_queue_on(irq_work *work, int cpu)
{
    (void)cpu; // one processor
    return irq_work_queue(work);
}

void irq_work_single(irq_work *work)
{
    // From here on the item may be queued again.
    int flags = atomic_read(&work->flags) & ~int(IRQ_WORK_PENDING);
    atomic_set(&work->flags, flags);
    work->func(work);
    // Not busy any more, unless it was queued again meanwhile.
    atomic_cmpxchg(&work->flags, flags, flags & ~int(IRQ_WORK_BUSY));
}

// The items of a list that holds some, taken off it at once.
noinline void irq_work_run_items(llist_head *list)
{
    llist_node *node = llist_del_all(list);
    while (node) {
        llist_node *next = llist_next(node); // the item's link is reused once it may be queued again
        irq_work_single(container_of(node, irq_work, node));
        node = next;
    }
}

void irq_work_run()
{
    irq_work_run_list(&irq_work_raised_list);
    irq_work_run_list(&irq_work_lazy_list);
}

bool irq_work_needs_cpu() { return READ_ONCE(irq_work_lazy_list.first) != nullptr; }

void irq_work_sync(irq_work *work)
{
    while (irq_work_is_busy(work))
        cpu_relax();
}

} // namespace vorel
