// Completions (see completion.h).  The count and the waiter list change only with interrupts
// off and preemption disabled, so complete may be called from interrupt handlers.  A waiter
// sits on its own stack, queued at the back; complete wakes and unlinks the first one, and a
// wait consumes one count once it sees one.
#include "sched.h"

#include <vorel/completion.h>
#include <vorel/errno.h>
#include <vorel/irqflags.h>
#include <vorel/preempt.h>

namespace vorel {

namespace {

struct completion_waiter {
    list_head node;
    task_struct *task;
};

class completion_lock {
public:
    completion_lock() : flags_(arch_local_irq_save()) { preempt_disable(); }
    ~completion_lock() { unlock(); }
    void lock()
    {
        flags_ = arch_local_irq_save();
        preempt_disable();
        held_ = true;
    }
    void unlock()
    {
        if (!held_)
            return;
        held_ = false;
        arch_local_irq_restore(flags_);
        preempt_enable();
    }

private:
    unsigned long flags_;
    bool held_ = true;
};

void wake_first_waiter(completion *x)
{
    if (list_empty(&x->waiters))
        return;
    auto *w = list_first_entry(&x->waiters, &completion_waiter::node);
    list_del_init(&w->node);
    try_to_wake_up(w->task, TASK_NORMAL, 0);
}

// Sleeps in the given state until a completion is there or a signal the state admits is
// pending: 0 with one count consumed, or -ERESTARTSYS.
int wait_for_common(completion *x, u32 state)
{
    completion_lock guard;
    if (!x->done) {
        completion_waiter w;
        w.task = current;
        INIT_LIST_HEAD(&w.node);
        int ret = 0;
        do {
            if (signal_pending_state(state, current)) {
                ret = -ERESTARTSYS;
                break;
            }
            if (list_empty(&w.node))
                list_add_tail(&w.node, &x->waiters);
            WRITE_ONCE(current->state, state);
            guard.unlock();
            schedule();
            guard.lock();
        } while (!x->done);
        WRITE_ONCE(current->state, TASK_RUNNING);
        if (!list_empty(&w.node))
            list_del_init(&w.node);
        if (!x->done)
            return ret;
    }
    if (x->done != COMPLETION_DONE_FOREVER)
        x->done--;
    return 0;
}

} // namespace

void complete(completion *x)
{
    completion_lock guard;
    if (x->done != COMPLETION_DONE_FOREVER)
        x->done++;
    wake_first_waiter(x);
}

void complete_all(completion *x)
{
    completion_lock guard;
    x->done = COMPLETION_DONE_FOREVER;
    while (!list_empty(&x->waiters))
        wake_first_waiter(x);
}

void wait_for_completion(completion *x) { wait_for_common(x, TASK_UNINTERRUPTIBLE); }

int wait_for_completion_killable(completion *x) { return wait_for_common(x, TASK_KILLABLE); }

bool try_wait_for_completion(completion *x)
{
    if (!READ_ONCE(x->done))
        return false;
    completion_lock guard;
    if (!x->done)
        return false;
    if (x->done != COMPLETION_DONE_FOREVER)
        x->done--;
    return true;
}

bool completion_done(completion *x)
{
    if (!READ_ONCE(x->done))
        return false;
    completion_lock guard; // a complete still running on x has finished with it
    return true;
}

} // namespace vorel
