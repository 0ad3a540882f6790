// RCU with one task on one processor: callbacks wait in order until a quiescent state.  Any
// point where the caller may sleep is outside every read-side section, so callbacks queued
// before it have had their grace period.  A callback never runs inside call_rcu itself.
#include <vorel/irqflags.h>
#include <vorel/sched.h>

#include "../../mm/slab_deps.h"

namespace vorel {

static constinit rcu_head *rcu_pending = nullptr;
static constinit rcu_head **rcu_pending_tail = &rcu_pending;

void call_rcu(rcu_head *head, void (*func)(rcu_head *head))
{
    head->func = func;
    head->next = nullptr;
    unsigned long flags;
    local_irq_save(flags);
    *rcu_pending_tail = head;
    rcu_pending_tail = &head->next;
    local_irq_restore(flags);
}

void rcu_quiescent_state()
{
    unsigned long flags;
    local_irq_save(flags);
    rcu_head *list = rcu_pending;
    rcu_pending = nullptr;
    rcu_pending_tail = &rcu_pending;
    local_irq_restore(flags);
    while (list) {
        rcu_head *next = list->next;
        list->func(list);
        list = next;
    }
}

void rcu_barrier() { rcu_quiescent_state(); }

} // namespace vorel
