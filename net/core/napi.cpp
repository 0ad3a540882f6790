// Interrupt-mitigating receive polling: a driver's interrupt only schedules its polling
// context, and the receive softirq (or the context's own thread, or a reader busy-polling it)
// calls the driver's poll with a budget.  The scheduled bit is the ownership token: only its
// holder polls, and it changes only by compare-and-swap.  Contexts get ids from a 256-chain
// hash (ids below MIN_NAPI_ID name no queue) that busy pollers look them up by.
#include "dev_internal.h"

#include <vorel/bitops.h>
#include <vorel/bottom_half.h>
#include <vorel/bug.h>
#include <vorel/busy_poll.h>
#include <vorel/delay.h>
#include <vorel/err.h>
#include <vorel/gro.h>
#include <vorel/errno.h>
#include <vorel/hrtimer.h>
#include <vorel/interrupt.h>
#include <vorel/jiffies.h>
#include <vorel/kthread.h>
#include <vorel/net_namespace.h>
#include <vorel/netdev_queues.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/rcutree.h>
#include <vorel/sched_clock.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/spinlock.h>

namespace vorel {

constexpr unsigned int NAPI_HASH_BITS = 8, NAPI_HASH_SIZE = 1u << NAPI_HASH_BITS;
static constinit hlist_head napi_hash[NAPI_HASH_SIZE] = {};
static constinit DEFINE_SPINLOCK(napi_hash_lock);
constinit unsigned int napi_gen_id = 0;

// Busy-loop flags.
constexpr unsigned int NAPI_F_PREFER_BUSY_POLL = 1, NAPI_F_END_ON_RESCHED = 2;

// ---- receive-offload state ---------------------------------------------------------------------

void gro_normal_list(gro_hold_table *gro)
{
    if (!gro->rx_count)
        return;
    netif_receive_skb_list_internal(&gro->rx_list);
    INIT_LIST_HEAD(&gro->rx_list);
    gro->rx_count = 0;
}

// Completes the held packets (with flush_old, only those held before this jiffy) and hands the
// ready list on.
void gro_flush_normal(gro_hold_table *gro, bool flush_old)
{
    // receive offload: the held packets go first
    __gro_flush(gro, flush_old);
    gro_normal_list(gro);
}

// ---- ids -------------------------------------------------------------------------------------

napi_struct *napi_by_id(unsigned int napi_id)
{
    for (napi_struct *napi : hlist_entries_rcu(&napi_hash[napi_id & (NAPI_HASH_SIZE - 1)], &napi_struct::napi_hash_node))
        if (napi->napi_id == napi_id)
            return napi;
    return nullptr;
}

static void napi_hash_link(napi_struct *napi, unsigned int id)
{
    napi->napi_id = id;
    napi->gro.cached_napi_id = id;
    hlist_add_head_rcu(&napi->napi_hash_node, &napi_hash[id & (NAPI_HASH_SIZE - 1)]);
}

void napi_hash_add(napi_struct *napi)
{
    if (test_bit(NAPI_STATE_NO_BUSY_POLL, &napi->state))
        return;
    unsigned long flags;
    spin_lock_irqsave(&napi_hash_lock, flags);
    do {
        if (!napi_id_valid(++napi_gen_id))
            napi_gen_id = MIN_NAPI_ID;
    } while (napi_by_id(napi_gen_id));
    napi_hash_link(napi, napi_gen_id);
    spin_unlock_irqrestore(&napi_hash_lock, flags);
}

// Hashes under an id kept in the context's configuration.
static void napi_hash_add_with_id(napi_struct *napi, unsigned int id)
{
    unsigned long flags;
    spin_lock_irqsave(&napi_hash_lock, flags);
    WARN_ON_ONCE(napi_by_id(id));
    napi_hash_link(napi, id);
    spin_unlock_irqrestore(&napi_hash_lock, flags);
}

void napi_hash_del(napi_struct *napi)
{
    unsigned long flags;
    spin_lock_irqsave(&napi_hash_lock, flags);
    hlist_del_init_rcu(&napi->napi_hash_node);
    spin_unlock_irqrestore(&napi_hash_lock, flags);
}

net_device *dev_get_by_napi_id(unsigned int napi_id)
{
    if (!napi_id_valid(napi_id))
        return nullptr;
    napi_struct *napi = napi_by_id(napi_id);
    return napi ? napi->dev : nullptr;
}

napi_struct *netdev_napi_by_id(net *net, unsigned int napi_id)
{
    napi_struct *napi = napi_by_id(napi_id);
    if (!napi)
        return nullptr;
    if (WARN_ON_ONCE(!napi->dev))
        return nullptr;
    return dev_net(napi->dev) == net ? napi : nullptr;
}

napi_struct *netdev_napi_by_id_lock(net *net, unsigned int napi_id)
{
    rcu_read_lock();
    napi_struct *napi = netdev_napi_by_id(net, napi_id);
    if (!napi || READ_ONCE(napi->dev->reg_state) != NETREG_REGISTERED) {
        rcu_read_unlock();
        return nullptr;
    }
    net_device *dev = napi->dev;
    dev_hold(dev);
    rcu_read_unlock();
    netdev_lock(dev);
    if (dev->reg_state > NETREG_REGISTERED) {
        netdev_unlock(dev);
        netdev_put(dev);
        return nullptr;
    }
    netdev_put(dev);
    napi = netdev_napi_by_id(net, napi_id);
    if (napi && napi->dev != dev)
        napi = nullptr;
    if (!napi)
        netdev_unlock(dev);
    return napi;
}

// ---- scheduling --------------------------------------------------------------------------------

bool napi_disable_pending(const napi_struct *napi) { return test_bit(NAPI_STATE_DISABLE, &napi->state); }

bool napi_schedule_prep(napi_struct *napi)
{
    unsigned long val = READ_ONCE(napi->state), n;
    do {
        if (val & NAPIF_STATE_DISABLE)
            return false;
        n = val | NAPIF_STATE_SCHED;
        if (val & NAPIF_STATE_SCHED)
            n |= NAPIF_STATE_MISSED;
    } while (!try_cmpxchg(&napi->state, &val, n));
    return !(val & NAPIF_STATE_SCHED);
}

void ____napi_schedule(cpu_net_queues *q, napi_struct *napi)
{
    if (test_bit(NAPI_STATE_THREADED, &napi->state)) {
        if (task_struct *thread = READ_ONCE(napi->thread)) {
            set_bit(NAPI_STATE_SCHED_THREADED, &napi->state);
            wake_up_process(thread);
            return;
        }
    }
    list_add_tail(&napi->poll_list, &q->rx_poll_list);
    WRITE_ONCE(napi->list_owner, 0);
    if (!q->in_rx_action)
        raise_softirq_irqoff(NET_RX_SOFTIRQ);
}

void __napi_schedule(napi_struct *napi)
{
    unsigned long flags;
    local_irq_save(flags);
    ____napi_schedule(&net_queues, napi);
    local_irq_restore(flags);
}

void __napi_schedule_irqoff(napi_struct *napi) { ____napi_schedule(&net_queues, napi); }

bool napi_complete_done(napi_struct *napi, int work_done)
{
    if (READ_ONCE(napi->state) & (NAPIF_STATE_NPSVC | NAPIF_STATE_IN_BUSY_POLL))
        return false;
    unsigned long timeout = 0;
    if (work_done) {
        if (napi->gro.bitmask)
            timeout = READ_ONCE(napi->gro_flush_timeout);
        napi->defer_hard_irqs_count = READ_ONCE(napi->defer_hard_irqs);
    }
    if (napi->defer_hard_irqs_count > 0) {
        napi->defer_hard_irqs_count--;
        timeout = READ_ONCE(napi->gro_flush_timeout);
    }
    // An armed timer polls instead of the interrupt, which stays off.
    bool ret = !timeout;
    gro_flush_normal(&napi->gro, timeout != 0);

    if (!list_empty(&napi->poll_list)) {
        unsigned long flags;
        local_irq_save(flags);
        list_del_init(&napi->poll_list);
        local_irq_restore(flags);
    }
    WRITE_ONCE(napi->list_owner, -1);

    unsigned long val = READ_ONCE(napi->state), n;
    do {
        WARN_ON_ONCE(!(val & NAPIF_STATE_SCHED));
        n = val & ~(NAPIF_STATE_MISSED | NAPIF_STATE_SCHED | NAPIF_STATE_SCHED_THREADED | NAPIF_STATE_PREFER_BUSY_POLL);
        // A missed schedule keeps the bit: the context is polled again.
        if (val & NAPIF_STATE_MISSED)
            n |= NAPIF_STATE_SCHED;
    } while (!try_cmpxchg(&napi->state, &val, n));

    if (val & NAPIF_STATE_MISSED) {
        __napi_schedule(napi);
        return false;
    }
    if (timeout)
        hrtimer_start(&napi->timer, ns_to_ktime(timeout), HRTIMER_MODE_REL_PINNED);
    return ret;
}

hrtimer_restart napi_watchdog(hrtimer *timer)
{
    napi_struct *napi = container_of(timer, napi_struct, timer);
    if (!napi_disable_pending(napi) && !test_and_set_bit(NAPI_STATE_SCHED, &napi->state)) {
        clear_bit(NAPI_STATE_PREFER_BUSY_POLL, &napi->state);
        __napi_schedule_irqoff(napi);
    }
    return HRTIMER_NORESTART;
}

// ---- polling -----------------------------------------------------------------------------------

int __napi_poll(napi_struct *napi, bool *repoll)
{
    int weight = napi->weight, work = 0;
    if (test_bit(NAPI_STATE_SCHED, &napi->state))
        work = napi->poll(napi, weight);
    if (work > weight)
        netdev_err_once(napi->dev, "NAPI poll function %pS returned %d, exceeding its budget of %d.\n",
                        reinterpret_cast<void *>(napi->poll), work, weight);
    if (work < weight)
        return work;
    if (napi_disable_pending(napi)) {
        napi_complete(napi);
        return work;
    }
    if (test_bit(NAPI_STATE_PREFER_BUSY_POLL, &napi->state)) {
        if (napi_complete_done(napi, work))
            napi_schedule(napi);
        return work;
    }
    gro_flush_normal(&napi->gro, true);
    if (!list_empty(&napi->poll_list)) {
        pr_warn_once("%s: Budget exhausted after napi rescheduled\n", napi->dev ? napi->dev->name : "backlog");
        return work;
    }
    *repoll = true;
    return work;
}

static int napi_poll(napi_struct *napi, list_head *repoll)
{
    list_del_init(&napi->poll_list);
    bool do_repoll = false;
    int work = __napi_poll(napi, &do_repoll);
    if (do_repoll)
        list_add_tail(&napi->poll_list, repoll);
    return work;
}

void net_rx_action()
{
    cpu_net_queues *q = &net_queues;
    unsigned long time_limit = jiffies + usecs_to_jiffies(unsigned(READ_ONCE(netdev_budget_usecs)));
    int budget = READ_ONCE(netdev_budget);
    LIST_HEAD(list);
    LIST_HEAD(repoll);

start:
    q->in_rx_action = true;
    local_irq_disable();
    list_splice_init(&q->rx_poll_list, &list);
    local_irq_enable();
    for (;;) {
        if (list_empty(&list)) {
            if (list_empty(&repoll)) {
                q->in_rx_action = false;
                barrier();
                if (!list_empty(&q->rx_poll_list))
                    goto start;
                return;
            }
            break;
        }
        napi_struct *napi = list_first_entry(&list, &napi_struct::poll_list);
        budget -= napi_poll(napi, &repoll);
        if (budget <= 0 || time_after_eq(jiffies, time_limit)) {
            q->budget_squeezes++;
            break;
        }
    }
    // Not polled in this run, then scheduled meanwhile, then those asking for more.
    local_irq_disable();
    list_splice_tail_init(&q->rx_poll_list, &list);
    list_splice_tail(&repoll, &list);
    list_splice(&list, &q->rx_poll_list);
    if (!list_empty(&q->rx_poll_list))
        __raise_softirq_irqoff(NET_RX_SOFTIRQ);
    else
        q->in_rx_action = false;
    local_irq_enable();
}

// ---- threaded polling --------------------------------------------------------------------------

int napi_kthread_create(napi_struct *napi)
{
    task_struct *t = kthread_create(napi_threaded_poll, napi, "napi/%s-%d", napi->dev->name, int(napi->napi_id));
    if (IS_ERR(t)) {
        int err = int(PTR_ERR(t));
        pr_err("kthread_run failed with err %d\n", err);
        napi->thread = nullptr;
        return err;
    }
    napi->thread = t;
    wake_up_process(t);
    return 0;
}

static int napi_thread_wait(napi_struct *napi)
{
    set_current_state(TASK_INTERRUPTIBLE);
    while (!kthread_should_stop()) {
        if (test_bit(NAPI_STATE_SCHED_THREADED, &napi->state)) {
            WARN_ON(!list_empty(&napi->poll_list));
            __set_current_state(TASK_RUNNING);
            return 0;
        }
        schedule();
        set_current_state(TASK_INTERRUPTIBLE);
    }
    __set_current_state(TASK_RUNNING);
    return -1;
}

void napi_threaded_poll_loop(napi_struct *napi, unsigned long *last_qs)
{
    unsigned long own_qs = jiffies;
    bool busy_poll = last_qs != nullptr;
    if (!last_qs)
        last_qs = &own_qs;
    cpu_net_queues *q = &net_queues;
    for (;;) {
        bool repoll = false;
        local_bh_disable();
        q->in_napi_thread = 1;
        __napi_poll(napi, &repoll);
        q->in_napi_thread = 0;
        if (busy_poll)
            gro_flush_normal(&napi->gro, true);
        local_bh_enable();
        if (!repoll && !busy_poll)
            break;
        if (time_after(jiffies, *last_qs + 100)) {
            rcu_softirq_qs();
            cond_resched();
            *last_qs = jiffies;
        }
        if (!repoll)
            break;
    }
}

int napi_threaded_poll(void *data)
{
    auto *napi = static_cast<napi_struct *>(data);
    while (!napi_thread_wait(napi)) {
        unsigned long last_qs = jiffies;
        bool want_busy_poll = test_bit(NAPI_STATE_THREADED_BUSY_POLL, &napi->state) && !napi_disable_pending(napi);
        if (want_busy_poll)
            set_bit(NAPI_STATE_IN_BUSY_POLL, &napi->state);
        else
            clear_bit(NAPI_STATE_IN_BUSY_POLL, &napi->state);
        napi_threaded_poll_loop(napi, want_busy_poll ? &last_qs : nullptr);
    }
    return 0;
}

// Waits until the thread is not polling and takes threaded mode off, then stops the thread.
static void napi_stop_kthread(napi_struct *napi)
{
    for (;;) {
        unsigned long val = READ_ONCE(napi->state);
        if ((val & NAPIF_STATE_SCHED_THREADED) || !(val & NAPIF_STATE_SCHED)) {
            unsigned long n = val & ~(NAPIF_STATE_THREADED | NAPIF_STATE_THREADED_BUSY_POLL);
            if (try_cmpxchg(&napi->state, &val, n))
                break;
            continue;
        }
        msleep(20);
    }
    while (test_bit(NAPI_STATE_SCHED_THREADED, &napi->state))
        msleep(20);
    kthread_stop(napi->thread);
    napi->thread = nullptr;
}

int napi_set_threaded(napi_struct *napi, u8 threaded)
{
    if (threaded && !napi->thread) {
        int err = napi_kthread_create(napi);
        if (err)
            return err;
    }
    if (napi->config)
        napi->config->threaded = threaded;
    if (!threaded && napi->thread) {
        napi_stop_kthread(napi);
        return 0;
    }
    if (threaded)
        set_bit(NAPI_STATE_THREADED, &napi->state);
    else
        clear_bit(NAPI_STATE_THREADED, &napi->state);
    if (threaded == NETDEV_NAPI_THREADED_BUSY_POLL)
        set_bit(NAPI_STATE_THREADED_BUSY_POLL, &napi->state);
    else
        clear_bit(NAPI_STATE_THREADED_BUSY_POLL, &napi->state);
    return 0;
}

int netif_set_threaded(net_device *dev, u8 threaded)
{
    netdev_assert_locked(dev);
    int err = 0;
    if (threaded) {
        for (napi_struct *napi : list_entries(&dev->napi_list, &napi_struct::dev_list)) {
            if (!napi->thread) {
                err = napi_kthread_create(napi);
                if (err) {
                    threaded = NETDEV_NAPI_THREADED_DISABLED;
                    break;
                }
            }
        }
    }
    WRITE_ONCE(dev->threaded, threaded);
    for (napi_struct *napi : list_entries(&dev->napi_list, &napi_struct::dev_list))
        WARN_ON_ONCE(napi_set_threaded(napi, threaded));
    for (unsigned int i = 0; i < dev->num_napi_configs; i++)
        dev->napi_config[i].threaded = threaded;
    return err;
}

void netif_threaded_enable(net_device *dev) { WARN_ON_ONCE(netif_set_threaded(dev, NETDEV_NAPI_THREADED_ENABLED)); }

// ---- adding, removing, enabling, disabling -------------------------------------------------------

// The device list is kept by descending id; a context without one sorts by its configuration's,
// else as the largest.
static unsigned int napi_list_key(const napi_struct *napi)
{
    if (napi_id_valid(napi->napi_id))
        return napi->napi_id;
    if (napi->config)
        return napi->config->napi_id;
    return ~0u;
}

static void netif_napi_dev_list_add(net_device *dev, napi_struct *napi)
{
    unsigned int new_id = napi->config ? napi->config->napi_id : ~0u;
    list_head *higher = &dev->napi_list;
    for (napi_struct *pos : list_entries(&dev->napi_list, &napi_struct::dev_list)) {
        if (napi_list_key(pos) <= new_id)
            break;
        higher = &pos->dev_list;
    }
    list_add_rcu(&napi->dev_list, higher);
}

void netif_napi_add_weight_locked(net_device *dev, napi_struct *napi, int (*poll)(napi_struct *, int), int weight)
{
    netdev_assert_locked(dev);
    if (WARN_ON(test_and_set_bit(NAPI_STATE_LISTED, &napi->state)))
        return;
    INIT_LIST_HEAD(&napi->poll_list);
    INIT_HLIST_NODE(&napi->napi_hash_node);
    hrtimer_setup(&napi->timer, napi_watchdog, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
    gro_init(&napi->gro);
    napi->skb = nullptr;
    napi->poll = poll;
    if (weight > NAPI_POLL_WEIGHT)
        netdev_err_once(dev, "%s() called with weight %d\n", "netif_napi_add_weight_locked", weight);
    napi->weight = weight;
    napi->dev = dev;
    napi->list_owner = -1;
    // A new context is disabled.
    set_bit(NAPI_STATE_SCHED, &napi->state);
    set_bit(NAPI_STATE_NPSVC, &napi->state);
    netif_napi_dev_list_add(dev, napi);
    napi->defer_hard_irqs = READ_ONCE(dev->napi_defer_hard_irqs);
    napi->gro_flush_timeout = READ_ONCE(dev->gro_flush_timeout);
    u8 threaded = napi->config ? napi->config->threaded : READ_ONCE(dev->threaded);
    if (threaded && napi_kthread_create(napi))
        WRITE_ONCE(dev->threaded, NETDEV_NAPI_THREADED_DISABLED);
    napi->irq = -1;
}

void netif_napi_add_weight(net_device *dev, napi_struct *napi, int (*poll)(napi_struct *, int), int weight)
{
    netdev_lock(dev);
    netif_napi_add_weight_locked(dev, napi, poll, weight);
    netdev_unlock(dev);
}

void __netif_napi_del_locked(napi_struct *napi)
{
    if (!test_and_clear_bit(NAPI_STATE_LISTED, &napi->state))
        return;
    // A context still enabled could be polled after it is gone.
    WARN_ON(!test_bit(NAPI_STATE_SCHED, &napi->state));
    clear_bit(NAPI_STATE_HAS_NOTIFIER, &napi->state);
    if (napi->config) {
        napi->index = -1;
        napi->config = nullptr;
    }
    list_del_rcu(&napi->dev_list);
    if (napi->skb) {
        kfree_skb(napi->skb);
        napi->skb = nullptr;
    }
    gro_cleanup(&napi->gro);
    if (napi->thread) {
        kthread_stop(napi->thread);
        napi->thread = nullptr;
    }
}

void __netif_napi_del(napi_struct *napi)
{
    netdev_lock(napi->dev);
    __netif_napi_del_locked(napi);
    netdev_unlock(napi->dev);
}

static void napi_restore_config(napi_struct *napi)
{
    napi_config *c = napi->config;
    napi->defer_hard_irqs = c->defer_hard_irqs;
    napi->gro_flush_timeout = (unsigned long)c->gro_flush_timeout;
    napi->irq_suspend_timeout = (unsigned long)c->irq_suspend_timeout;
    if (c->napi_id) {
        napi_hash_add_with_id(napi, c->napi_id);
    } else {
        napi_hash_add(napi);
        c->napi_id = napi->napi_id;
    }
    WARN_ON_ONCE(napi_set_threaded(napi, c->threaded));
}

static void napi_save_config(napi_struct *napi)
{
    napi_config *c = napi->config;
    c->defer_hard_irqs = napi->defer_hard_irqs;
    c->gro_flush_timeout = napi->gro_flush_timeout;
    c->irq_suspend_timeout = napi->irq_suspend_timeout;
    napi_hash_del(napi);
}

void napi_enable_locked(napi_struct *napi)
{
    if (napi->config)
        napi_restore_config(napi);
    else
        napi_hash_add(napi);
    unsigned long val = READ_ONCE(napi->state), n;
    do {
        if (WARN_ON_ONCE(!(val & NAPIF_STATE_SCHED)))
            return;
        n = val & ~(NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC);
        if (napi->dev->threaded && napi->thread)
            n |= NAPIF_STATE_THREADED;
    } while (!try_cmpxchg(&napi->state, &val, n));
}

void napi_enable(napi_struct *napi)
{
    netdev_lock(napi->dev);
    napi_enable_locked(napi);
    netdev_unlock(napi->dev);
}

void napi_disable_locked(napi_struct *napi)
{
    set_bit(NAPI_STATE_DISABLE, &napi->state);
    unsigned long val = READ_ONCE(napi->state), n;
    do {
        // Whoever holds the scheduled bit (a poll in progress) gives it back first.
        while (val & (NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC)) {
            usleep_range_state(20, 200, TASK_UNINTERRUPTIBLE);
            val = READ_ONCE(napi->state);
        }
        n = val | NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC;
        n &= ~(NAPIF_STATE_THREADED | NAPIF_STATE_THREADED_BUSY_POLL | NAPIF_STATE_PREFER_BUSY_POLL);
    } while (!try_cmpxchg(&napi->state, &val, n));
    hrtimer_cancel(&napi->timer);
    if (napi->config)
        napi_save_config(napi);
    else
        napi_hash_del(napi);
    clear_bit(NAPI_STATE_DISABLE, &napi->state);
}

void napi_disable(napi_struct *napi)
{
    netdev_lock(napi->dev);
    napi_disable_locked(napi);
    netdev_unlock(napi->dev);
}

// ---- interrupts ----------------------------------------------------------------------------------

void netif_napi_irq_notify(napi_irq_notify *notify, const unsigned long *mask)
{
    napi_struct *napi = container_of(notify, napi_struct, notify);
    if (napi->config)
        napi->config->affinity_mask = *mask;
}

void netif_napi_affinity_release(napi_irq_notify *) {}

void netif_napi_set_irq_locked(napi_struct *napi, int irq)
{
    if (napi->irq == irq)
        return;
    clear_bit(NAPI_STATE_HAS_NOTIFIER, &napi->state);
    napi->irq = irq;
    // No device here asks for automatic receive-flow mapping or interrupt affinity, so no
    // notifier is installed.
}

void netif_queue_set_napi(net_device *dev, unsigned int index, int type, napi_struct *napi)
{
    if (WARN_ON_ONCE(napi && !napi->dev))
        return;
    if (type == 0 && index < dev->num_rx_queues)
        dev->rx_queues[index].napi = napi;
    else if (type == 1 && index < dev->num_tx_queues)
        dev->tx_queues[index].napi = napi;
}

void netdev_sw_irq_coalesce_default_on(net_device *dev)
{
    WARN_ON(dev->reg_state == NETREG_REGISTERED);
    constexpr unsigned long timeout = 20000;
    constexpr u32 defer = 1;
    dev->gro_flush_timeout = timeout;
    dev->napi_defer_hard_irqs = defer;
    for (napi_struct *napi : list_entries(&dev->napi_list, &napi_struct::dev_list)) {
        napi->gro_flush_timeout = timeout;
        napi->defer_hard_irqs = defer;
    }
    for (unsigned int i = 0; i < dev->num_napi_configs; i++) {
        dev->napi_config[i].gro_flush_timeout = timeout;
        dev->napi_config[i].defer_hard_irqs = defer;
    }
}

void init_dummy_netdev(net_device *dev)
{
    dev->reg_state = NETREG_DUMMY;
    INIT_LIST_HEAD(&dev->napi_list);
    INIT_LIST_HEAD(&dev->ptype_all);
    INIT_LIST_HEAD(&dev->ptype_specific);
    mutex_init(&dev->lock);
    set_bit(__LINK_STATE_PRESENT, &dev->state);
    set_bit(__LINK_STATE_START, &dev->state);
}

// ---- busy polling --------------------------------------------------------------------------------

unsigned long busy_loop_current_time() { return static_cast<unsigned long>(local_clock() >> 10); }

void skb_mark_napi_id(skbuff *skb, const napi_struct *napi)
{
    if (napi_id_valid(napi->napi_id))
        skb->napi_id = napi->napi_id;
}

void sk_mark_napi_id(sock *sk, const skbuff *skb)
{
    if (napi_id_valid(skb->napi_id) && READ_ONCE(sk->sk_napi_id) != skb->napi_id)
        WRITE_ONCE(sk->sk_napi_id, skb->napi_id);
}

void busy_poll_stop(napi_struct *napi, void *, unsigned int flags, u16 budget)
{
    clear_bit(NAPI_STATE_MISSED, &napi->state);
    clear_bit(NAPI_STATE_IN_BUSY_POLL, &napi->state);
    local_bh_disable();
    unsigned long timeout = 0;
    if (flags & NAPI_F_PREFER_BUSY_POLL) {
        napi->defer_hard_irqs_count = READ_ONCE(napi->defer_hard_irqs);
        if (napi->defer_hard_irqs_count)
            timeout = READ_ONCE(napi->gro_flush_timeout);
    }
    // The driver completes the context itself unless the poll used the whole budget.
    int rc = napi->poll(napi, budget);
    if (rc == budget) {
        if (timeout) {
            gro_flush_normal(&napi->gro, true);
            clear_bit(NAPI_STATE_SCHED, &napi->state);
            hrtimer_start(&napi->timer, ns_to_ktime(timeout), HRTIMER_MODE_REL_PINNED);
        } else {
            gro_normal_list(&napi->gro);
            __napi_schedule(napi);
        }
    }
    local_bh_enable();
}

static void __napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *, unsigned long), void *loop_end_arg,
                             unsigned int flags, u16 budget)
{
    unsigned long start_time = loop_end ? busy_loop_current_time() : 0;
    int (*poll)(napi_struct *, int);
    napi_struct *napi;
restart:
    poll = nullptr;
    napi = napi_by_id(napi_id);
    if (!napi)
        return;
    preempt_disable();
    for (;;) {
        int work = 0;
        local_bh_disable();
        if (!poll) {
            unsigned long val = READ_ONCE(napi->state);
            // Owned by someone else (the softirq, a thread, another poller) or going away.
            if ((val & (NAPIF_STATE_DISABLE | NAPIF_STATE_SCHED | NAPIF_STATE_IN_BUSY_POLL)) ||
                cmpxchg(&napi->state, val, val | NAPIF_STATE_IN_BUSY_POLL | NAPIF_STATE_SCHED) != val) {
                if (flags & NAPI_F_PREFER_BUSY_POLL)
                    set_bit(NAPI_STATE_PREFER_BUSY_POLL, &napi->state);
                goto count;
            }
            poll = napi->poll;
        }
        work = poll(napi, budget);
        gro_normal_list(&napi->gro);
    count:
        local_bh_enable();
        if (!loop_end || loop_end(loop_end_arg, start_time))
            break;
        if (need_resched()) {
            if (flags & NAPI_F_END_ON_RESCHED)
                break;
            if (poll)
                busy_poll_stop(napi, nullptr, flags, budget);
            preempt_enable();
            rcu_read_unlock();
            cond_resched();
            rcu_read_lock();
            if (loop_end(loop_end_arg, start_time))
                return;
            goto restart;
        }
        (void)work;
        cpu_relax();
    }
    if (poll)
        busy_poll_stop(napi, nullptr, flags, budget);
    preempt_enable();
}

void napi_busy_loop_rcu(unsigned int napi_id, bool (*loop_end)(void *, unsigned long), void *loop_end_arg,
                        bool prefer_busy_poll, u16 budget)
{
    unsigned int flags = NAPI_F_END_ON_RESCHED | (prefer_busy_poll ? NAPI_F_PREFER_BUSY_POLL : 0);
    __napi_busy_loop(napi_id, loop_end, loop_end_arg, flags, budget);
}

void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *, unsigned long), void *loop_end_arg,
                    bool prefer_busy_poll, u16 budget)
{
    rcu_read_lock();
    __napi_busy_loop(napi_id, loop_end, loop_end_arg, prefer_busy_poll ? NAPI_F_PREFER_BUSY_POLL : 0, budget);
    rcu_read_unlock();
}

void napi_suspend_irqs(unsigned int napi_id)
{
    rcu_read_lock();
    if (napi_struct *napi = napi_by_id(napi_id)) {
        unsigned long timeout = READ_ONCE(napi->irq_suspend_timeout);
        if (timeout)
            hrtimer_start(&napi->timer, ns_to_ktime(timeout), HRTIMER_MODE_REL_PINNED);
    }
    rcu_read_unlock();
}

void napi_resume_irqs(unsigned int napi_id)
{
    rcu_read_lock();
    if (napi_struct *napi = napi_by_id(napi_id)) {
        // The suspension's safety timer may still be armed; scheduling now takes over from it.
        if (READ_ONCE(napi->irq_suspend_timeout)) {
            local_bh_disable();
            napi_schedule(napi);
            local_bh_enable();
        }
    }
    rcu_read_unlock();
}

} // namespace vorel
