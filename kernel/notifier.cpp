// Notifier chains.  All kinds share the list primitives: records ordered by descending
// priority, equal priorities in registration order, a record linked by storing its next
// pointer before the slot so that a lock-free reader sees either list.  The calling loop reads
// each record's next before calling it, so a callback of a raw chain may unlink itself.
//
// Atomic chains are walked inside an RCU read-side section; unregistering waits for a grace
// period, so no walker still sees the removed record when the call returns.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/notifier.h>
#include <vorel/rcupdate.h>
#include <vorel/preempt.h>
#include <vorel/system_state.h>

namespace vorel {

int notifier_chain_register(notifier_block **nl, notifier_block *n, bool unique_priority)
{
    while (*nl) {
        if (unlikely(*nl == n)) {
            WARN(1, "notifier callback %ps already registered", reinterpret_cast<void *>(n->callback));
            return -EEXIST;
        }
        if (n->priority > (*nl)->priority)
            break;
        if (n->priority == (*nl)->priority && unique_priority)
            return -EBUSY;
        nl = &(*nl)->next;
    }
    n->next = *nl;
    barrier();
    WRITE_ONCE(*nl, n);
    return 0;
}

int notifier_chain_unregister(notifier_block **nl, notifier_block *n)
{
    while (*nl) {
        if (*nl == n) {
            WRITE_ONCE(*nl, n->next);
            return 0;
        }
        nl = &(*nl)->next;
    }
    return -ENOENT;
}

int notifier_call_chain(notifier_block **nl, unsigned long val, void *v, int nr_to_call, int *nr_calls)
{
    int ret = notifier_done;
    notifier_block *nb = READ_ONCE(*nl);
    while (nb && nr_to_call) {
        notifier_block *next_nb = READ_ONCE(nb->next);
        ret = nb->callback(nb, val, v);
        if (nr_calls)
            (*nr_calls)++;
        if (ret & notifier_stop_bit)
            break;
        nb = next_nb;
        nr_to_call--;
    }
    return ret;
}

int notifier_call_chain_robust(notifier_block **nl, unsigned long val_up, unsigned long val_down, void *v)
{
    int nr = 0;
    int ret = notifier_call_chain(nl, val_up, v, -1, &nr);
    if (ret & notifier_stop_bit)
        notifier_call_chain(nl, val_down, v, nr - 1, nullptr);
    return ret;
}

// Atomic chains.

static int atomic_register(atomic_notifier_head *nh, notifier_block *n, bool unique_priority)
{
    unsigned long flags;
    spin_lock_irqsave(&nh->lock, flags);
    int ret = notifier_chain_register(&nh->head, n, unique_priority);
    spin_unlock_irqrestore(&nh->lock, flags);
    return ret;
}

int atomic_notifier_chain_register(atomic_notifier_head *nh, notifier_block *n)
{
    return atomic_register(nh, n, false);
}

int atomic_notifier_chain_register_unique_prio(atomic_notifier_head *nh, notifier_block *n)
{
    return atomic_register(nh, n, true);
}

int atomic_notifier_chain_unregister(atomic_notifier_head *nh, notifier_block *n)
{
    unsigned long flags;
    spin_lock_irqsave(&nh->lock, flags);
    int ret = notifier_chain_unregister(&nh->head, n);
    spin_unlock_irqrestore(&nh->lock, flags);
    synchronize_rcu();
    return ret;
}

static noinline int atomic_notifier_walk(atomic_notifier_head *nh, unsigned long val, void *v)
{
    rcu_read_lock();
    int ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
    rcu_read_unlock();
    return ret;
}

bool atomic_notifier_call_chain_is_empty(atomic_notifier_head *nh)
{
    return READ_ONCE(nh->head) == nullptr;
}

int atomic_notifier_call_chain(atomic_notifier_head *nh, unsigned long val, void *v)
{
    // An empty chain has nothing to protect: the walk's result without the read-side section
    // and without a frame (the console calls its chain for every character written).
    if (atomic_notifier_call_chain_is_empty(nh))
        return notifier_done;
    return atomic_notifier_walk(nh, val, v);
}

// Blocking chains.

static int blocking_register(blocking_notifier_head *nh, notifier_block *n, bool unique_priority)
{
    // Nothing else runs before the scheduler starts, and the semaphore may not be usable yet.
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_register(&nh->head, n, unique_priority);
    down_write(&nh->rwsem);
    int ret = notifier_chain_register(&nh->head, n, unique_priority);
    up_write(&nh->rwsem);
    return ret;
}

int blocking_notifier_chain_register(blocking_notifier_head *nh, notifier_block *n)
{
    return blocking_register(nh, n, false);
}

int blocking_notifier_chain_register_unique_prio(blocking_notifier_head *nh, notifier_block *n)
{
    return blocking_register(nh, n, true);
}

int blocking_notifier_chain_unregister(blocking_notifier_head *nh, notifier_block *n)
{
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_unregister(&nh->head, n);
    down_write(&nh->rwsem);
    int ret = notifier_chain_unregister(&nh->head, n);
    up_write(&nh->rwsem);
    return ret;
}

int blocking_notifier_call_chain(blocking_notifier_head *nh, unsigned long val, void *v)
{
    // An empty chain costs no semaphore (callers may be on hot paths).
    if (!READ_ONCE(nh->head))
        return notifier_done;
    down_read(&nh->rwsem);
    int ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
    up_read(&nh->rwsem);
    return ret;
}

int blocking_notifier_call_chain_robust(blocking_notifier_head *nh, unsigned long val_up,
                                        unsigned long val_down, void *v)
{
    if (!READ_ONCE(nh->head))
        return notifier_done;
    down_read(&nh->rwsem);
    int ret = notifier_call_chain_robust(&nh->head, val_up, val_down, v);
    up_read(&nh->rwsem);
    return ret;
}

// Raw chains: the caller provides all exclusion.

int raw_notifier_chain_register(raw_notifier_head *nh, notifier_block *n)
{
    return notifier_chain_register(&nh->head, n, false);
}

int raw_notifier_chain_unregister(raw_notifier_head *nh, notifier_block *n)
{
    return notifier_chain_unregister(&nh->head, n);
}

int raw_notifier_call_chain(raw_notifier_head *nh, unsigned long val, void *v)
{
    return notifier_call_chain(&nh->head, val, v, -1, nullptr);
}

int raw_notifier_call_chain_robust(raw_notifier_head *nh, unsigned long val_up, unsigned long val_down, void *v)
{
    return notifier_call_chain_robust(&nh->head, val_up, val_down, v);
}

// Sleepable chains.

void srcu_init_notifier_head(srcu_notifier_head *nh)
{
    mutex_init(&nh->mutex);
    if (init_srcu_struct(&nh->srcu) < 0)
        BUG();
    nh->head = nullptr;
}

int srcu_notifier_chain_register(srcu_notifier_head *nh, notifier_block *n)
{
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_register(&nh->head, n, false);
    mutex_lock(&nh->mutex);
    int ret = notifier_chain_register(&nh->head, n, false);
    mutex_unlock(&nh->mutex);
    return ret;
}

int srcu_notifier_chain_unregister(srcu_notifier_head *nh, notifier_block *n)
{
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_unregister(&nh->head, n);
    mutex_lock(&nh->mutex);
    int ret = notifier_chain_unregister(&nh->head, n);
    mutex_unlock(&nh->mutex);
    synchronize_srcu(&nh->srcu);
    return ret;
}

int srcu_notifier_call_chain(srcu_notifier_head *nh, unsigned long val, void *v)
{
    int idx = srcu_read_lock(&nh->srcu);
    int ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
    srcu_read_unlock(&nh->srcu, idx);
    return ret;
}

// The die chain.

static ATOMIC_NOTIFIER_HEAD(die_chain);

int register_die_notifier(notifier_block *nb) { return atomic_notifier_chain_register(&die_chain, nb); }

int unregister_die_notifier(notifier_block *nb) { return atomic_notifier_chain_unregister(&die_chain, nb); }

int notify_die(unsigned long val, const char *str, pt_regs *regs, long err, int trap, int sig)
{
    die_record args = {regs, str, err, trap, sig};
    return atomic_notifier_call_chain(&die_chain, val, &args);
}

} // namespace vorel
