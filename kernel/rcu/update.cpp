// RCU on one processor running one task at a time.
//
// The read side: a section is a nesting count of the current task, so a reader may be
// preempted inside it.  Nothing is deferred to the outermost unlock.
//
// The callbacks: they wait in queue order; a quiescent state (a point where the current task
// may sleep, and is outside every read-side section) ends the grace period of every callback
// queued before it, and they run then, in order.  A callback never runs inside call_rcu
// itself, and one queued by a running callback waits for the next quiescent state.
#include <vorel/bug.h>
#include <vorel/irqflags.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>

namespace vorel {

void __rcu_read_lock()
{
    current->rcu_read_lock_nesting++;
    barrier();
}

void __rcu_read_unlock()
{
    barrier();
    s32 depth = --current->rcu_read_lock_nesting;
    WARN_ON_ONCE(depth < 0);
}

int rcu_preempt_depth() { return READ_ONCE(current->rcu_read_lock_nesting); }

static constinit rcu_head *rcu_pending = nullptr;
static constinit rcu_head **rcu_pending_tail = &rcu_pending;

void call_rcu(rcu_head *head, void (*func)(rcu_head *head))
{
    head->func = func;
    head->next = nullptr;
    irq_save_guard irqs;
    *rcu_pending_tail = head;
    rcu_pending_tail = &head->next;
}

void rcu_quiescent_state()
{
    if (rcu_preempt_depth())
        return;
    rcu_head *list;
    {
        irq_save_guard irqs;
        list = rcu_pending;
        rcu_pending = nullptr;
        rcu_pending_tail = &rcu_pending;
    }
    while (list) {
        rcu_head *next = list->next;
        list->func(list);
        list = next;
    }
}

// Inside a read-side section no grace period can end, so the wait could never finish.
void rcu_barrier()
{
    WARN_ON_ONCE(rcu_preempt_depth());
    rcu_quiescent_state();
}

} // namespace vorel
