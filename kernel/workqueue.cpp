// Workqueues: work items queued on pool workqueues and run by the worker threads of worker
// pools.  CPU 0 has four pools (two bottom-half pools run from the tasklet softirqs, two
// thread pools at nice 0 and -20); unbound workqueues share pools found by their attributes.
// Concurrency management keeps one running worker per pool while items are ready; a worker
// that blocks wakes an idle one.  An item is never run by two workers at once: a worker that
// finds the item running on another worker of the pool hands it over to that one.
//
// The data word of an item holds, while queued, its pool workqueue (256-byte aligned) with the
// flush colour; off queue, the id of the last pool and the disable depth.  Flushing a
// workqueue waits for every item of the colours queued before it; flushing one item queues a
// barrier right behind it.
#include "workqueue_internal.h"

#include <asm/delay.h>
#include <asm/setup.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/dump_stack.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/hardirq.h>
#include <vorel/interrupt.h>
#include <vorel/irqflags.h>
#include <vorel/jhash.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/moduleparam.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/rcupdate_inline.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

// Jiffies that a surplus worker may stay idle, 300 seconds, measured from the last_active stamp of
// worker_enter_idle.
constexpr unsigned long IDLE_WORKER_TIMEOUT = 300 * HZ;
constexpr unsigned long MAYDAY_INITIAL_TIMEOUT = 10;
constexpr unsigned long MAYDAY_INTERVAL = 100;
constexpr long CREATE_COOLDOWN = 1000;
constexpr int RESCUER_NICE_LEVEL = -20;
// Number of items a rescuer may run for one pool workqueue before it considers giving way to
// others that wait for rescue.
constexpr unsigned RESCUER_BATCH = 16;
constexpr int MAX_IDLE_WORKERS_RATIO = 4;
// Together with BH_WORKER_RESTARTS this bounds one softirq run of bh_worker: it stops at whichever
// limit is reached first, and kick_pool raises the softirq again for what is left.
constexpr int BH_WORKER_JIFFIES = 2;
constexpr int BH_WORKER_RESTARTS = 10;
constexpr int WORK_CANCEL_DELAYED = 0x1;
constexpr int WORK_CANCEL_DISABLE = 0x2;
constexpr int NUMA_NO_NODE = -1;

// The CPU running the caller (there is one).
constexpr int this_cpu() { return 0; }

constinit kmem_cache *pwq_cache = nullptr;
constinit kthread_worker pwq_release_worker = {};
// Guards the maydays lists and the rescuer pointer as send_mayday sees it. It nests inside a pool
// lock, so the rescuer drops it before taking a pool lock.
constinit raw_spinlock_t wq_mayday_lock = {};
constinit int wq_rr_cpu_last = 0;

} // namespace

// Outermost lock of this code: it covers the list of workqueues, the pool ids, the hash of unbound
// pools and their reference counts. Where several are held, the order is this mutex, then a
// workqueue's own mutex, then a pool lock.
constinit mutex wq_pool_mutex = {};
// Guards each pool's workers list, the pool pointer of a worker and the PF_WQ_WORKER flag. It is
// taken outside the pool lock, as idle_cull_fn and put_unbound_pool do.
constinit mutex wq_pool_attach_mutex = {};
constinit list_head workqueues = LIST_HEAD_INIT(workqueues);
// Set by workqueue_init once the pools have workers. Before that, items may be queued but flushing
// is refused, because nothing would run the barrier.
constinit bool wq_online = false;
constinit bool wq_topo_initialized = false;
constinit cpumask wq_unbound_cpumask = {};
constinit cpumask wq_requested_unbound_cpumask = {};
constinit cpumask wq_isolated_cpumask = {};
constinit bool wq_power_efficient = false;
constinit bool wq_debug_force_rr_cpu = false;
// The all-ones value means that no parameter was given; workqueue_init then computes a threshold.
// Zero turns the detection in wq_worker_tick off.
constinit unsigned long wq_cpu_intensive_thresh_us = ~0ul;
constinit worker_pool bh_worker_pools[NR_STD_WORKER_POOLS] = {};
constinit worker_pool cpu_worker_pools[NR_STD_WORKER_POOLS] = {};
constinit idr worker_pool_idr = {};
constinit workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS] = {};
constinit workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS] = {};
constinit hlist_head unbound_pool_hash[64] = {};

module_param_named("workqueue.", power_efficient, wq_power_efficient, bool, 0444);
module_param_named("workqueue.", debug_force_rr_cpu, wq_debug_force_rr_cpu, bool, 0644);
module_param_named("workqueue.", cpu_intensive_thresh_us, wq_cpu_intensive_thresh_us, ulong, 0644);

constinit workqueue *system_wq = nullptr;
constinit workqueue *system_percpu_wq = nullptr;
constinit workqueue *system_highpri_wq = nullptr;
constinit workqueue *system_long_wq = nullptr;
constinit workqueue *system_unbound_wq = nullptr;
constinit workqueue *system_dfl_wq = nullptr;
constinit workqueue *system_freezable_wq = nullptr;
constinit workqueue *system_power_efficient_wq = nullptr;
constinit workqueue *system_freezable_power_efficient_wq = nullptr;
constinit workqueue *system_bh_wq = nullptr;
constinit workqueue *system_bh_highpri_wq = nullptr;
constinit workqueue *system_dfl_long_wq = nullptr;

// ---- the data word --------------------------------------------------------------------------

namespace {

// Gives the bit operations a view of the data word. The literal bit numbers used with it must
// match the flag constants: 0 is WORK_PENDING, 1 is WORK_INACTIVE and 3 is WORK_LINKED.
volatile unsigned long *work_data_bits(work_item *work)
{
    return reinterpret_cast<volatile unsigned long *>(&work->data.counter);
}

int get_work_color(u32 data) { return int((data >> WORK_COLOR_SHIFT) & (WORK_NR_COLORS - 1)); }
int work_next_color(int color) { return (color + 1) % WORK_NR_COLORS; }
u32 pool_offq_flags(const worker_pool *pool) { return (pool->flags & POOL_BH) ? WORK_OFFQ_BH : 0; }

// Whoever holds the pending bit owns the word, which is why a plain store is enough and why an
// item that is not pending gives a warning.
void set_work_data(work_item *work, u32 data)
{
    WARN_ON_ONCE(!work_pending(work));
    atomic_long_set(&work->data, long(data));
}

void set_work_pwq(work_item *work, pool_workqueue *pwq, u32 flags)
{
    // The address and the flags share one 32-bit word. This works because init_pwq insists on an
    // address whose low bits, outside WORK_PWQ_MASK, are zero.
    set_work_data(work, u32(reinterpret_cast<uintptr_t>(pwq)) | WORK_PENDING | WORK_PWQ | flags);
}

// Used when a queued item is taken back: the word stops naming a pool workqueue, but the pending
// bit stays set so that no one else can queue the item meanwhile.
void set_work_pool_and_keep_pending(work_item *work, int pool_id, u32 flags)
{
    set_work_data(work, (u32(pool_id) << WORK_OFFQ_POOL_SHIFT) | flags | WORK_PENDING);
}

void set_work_pool_and_clear_pending(work_item *work, int pool_id, u32 flags)
{
    // Once the pending bit is gone another CPU may claim the item, so earlier writes to it must
    // become visible first.
    smp_wmb();
    atomic_long_set(&work->data, long((u32(pool_id) << WORK_OFFQ_POOL_SHIFT) | flags));
    // Orders the clearing before the reads of the item's function. A caller that found the bit
    // still set did not queue the item again, so the run about to start must see the data that
    // caller stored.
    smp_mb();
}

pool_workqueue *get_work_pwq(work_item *work)
{
    u32 data = work_data_of(work);
    if (data & WORK_PWQ)
        return reinterpret_cast<pool_workqueue *>(uintptr_t(data & WORK_PWQ_MASK));
    return nullptr;
}

// Finds the pool that holds the item, or the one that last ran it. A queued item leads there
// through its pool workqueue; otherwise the id in the upper bits is looked up. Null means that no
// pool is recorded. Pools are freed after an RCU grace period, so callers must stay in a read
// section or keep interrupts off while using the result.
worker_pool *get_work_pool(work_item *work)
{
    u32 data = work_data_of(work);
    if (data & WORK_PWQ)
        return reinterpret_cast<pool_workqueue *>(uintptr_t(data & WORK_PWQ_MASK))->pool;
    u32 pool_id = data >> WORK_OFFQ_POOL_SHIFT;
    if (pool_id == WORK_OFFQ_POOL_NONE)
        return nullptr;
    return static_cast<worker_pool *>(idr_find(&worker_pool_idr, pool_id));
}

// The off-queue form of the data word, taken apart so that the disable depth can change without
// losing the pool id or the bottom-half flag.
struct work_offq_data {
    u32 pool_id;
    u32 disable;
    u32 flags;
};

void work_offqd_unpack(work_offq_data *offqd, u32 data)
{
    WARN_ON_ONCE(data & WORK_PWQ);
    offqd->pool_id = data >> WORK_OFFQ_POOL_SHIFT;
    offqd->disable = (data >> WORK_OFFQ_DISABLE_SHIFT) & WORK_OFFQ_DISABLE_MAX;
    offqd->flags = data & WORK_OFFQ_BH;
}

u32 work_offqd_pack_flags(const work_offq_data *offqd)
{
    return (offqd->disable << WORK_OFFQ_DISABLE_SHIFT) | offqd->flags;
}

// Pending is ours: clear it again when the item is disabled.
bool clear_pending_if_disabled(work_item *work)
{
    u32 data = work_data_of(work);
    // A word that names a pool workqueue has no room for a disable depth, so there is nothing to
    // test.
    if (data & WORK_PWQ)
        return false;
    work_offq_data offqd;
    work_offqd_unpack(&offqd, data);
    if (!offqd.disable)
        return false;
    // Writes back the same pool id and depth, leaving the word as it was before the caller claimed
    // it.
    set_work_pool_and_clear_pending(work, int(offqd.pool_id), work_offqd_pack_flags(&offqd));
    return true;
}

// ---- worker flags and pool predicates --------------------------------------------------------

void worker_set_flags(worker *w, unsigned flags)
{
    worker_pool *pool = w->pool;
    // The pool's count drops when the first not-running flag is set, not for further ones: a
    // worker that is still WORKER_PREPARING and becomes CPU intensive is not subtracted twice.
    if ((flags & WORKER_NOT_RUNNING) && !(w->flags & WORKER_NOT_RUNNING))
        pool->nr_running--;
    w->flags |= flags;
}

void worker_clr_flags(worker *w, unsigned flags)
{
    worker_pool *pool = w->pool;
    unsigned oflags = w->flags;
    // Clears first and then looks at what remains, because the worker counts as running again only
    // when its last not-running flag has gone.
    w->flags &= ~flags;
    if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING))
        if (!(w->flags & WORKER_NOT_RUNNING))
            pool->nr_running++;
}

// This test is the heart of the concurrency management: ready items and nobody running. One
// running worker is enough to keep others asleep, since it will reach the items itself or call for
// help when it blocks.
bool need_more_worker(worker_pool *pool) { return !list_empty(&pool->worklist) && !pool->nr_running; }
bool may_start_working(worker_pool *pool) { return pool->nr_idle != 0; }
// The limit is one and not zero because the worker that asks is itself counted in nr_running.
bool keep_working(worker_pool *pool) { return !list_empty(&pool->worklist) && pool->nr_running <= 1; }
bool need_to_create_worker(worker_pool *pool) { return need_more_worker(pool) && !may_start_working(pool); }

// Two idle workers are always tolerated; beyond them, a quarter as many as the busy ones. With 8
// workers and 4 idle, (4 - 2) * 4 = 8 is at least the 4 busy ones, so there are too many. With 10
// workers and 3 idle, 4 is less than 7 and all stay. An active manager counts as idle, as it is
// off the idle list but runs no item.
bool too_many_workers(worker_pool *pool)
{
    bool managing = pool->flags & POOL_MANAGER_ACTIVE;
    int nr_idle = pool->nr_idle + managing;
    int nr_busy = pool->nr_workers - nr_idle;
    return nr_idle > 2 && (nr_idle - 2) * MAX_IDLE_WORKERS_RATIO >= nr_busy;
}

// worker_enter_idle adds at the head, so this is the worker that went idle last. The one idle
// longest sits at the tail, where culling looks.
worker *first_idle_worker(worker_pool *pool)
{
    if (list_empty(&pool->idle_list))
        return nullptr;
    return list_first_entry(&pool->idle_list, &worker::entry);
}

} // namespace

// Wakes the first idle worker (or raises the softirq of a bottom-half pool) when the pool
// needs one; true when it did.
static bool kick_pool(worker_pool *pool)
{
    worker *w = first_idle_worker(pool);
    // The chosen worker stays on the idle list until it runs worker_leave_idle, so a second kick
    // before then wakes the same worker again and does no harm.
    if (!need_more_worker(pool) || !w)
        return false;
    // The worker of a bottom-half pool has no task to wake; raising the softirq leads to bh_worker
    // instead.
    if (pool->flags & POOL_BH) {
        raise_softirq_irqoff(pool->attrs->nice == HIGHPRI_NICE_LEVEL ? HI_SOFTIRQ : TASKLET_SOFTIRQ);
        return true;
    }
    wake_up_process(w->task);
    return true;
}

// ---- the busy hash ------------------------------------------------------------------------

namespace {

// Multiplies the address and keeps the top six bits of the 32-bit product, which gives a bucket
// from 0 to 63.
unsigned busy_hash_of(const work_item *work) { return (u32(uintptr_t(work)) * 0x61c88647u) >> 26; }

worker *find_worker_executing_work(worker_pool *pool, work_item *work)
{
    for (auto *w : hlist_entries(&pool->busy_hash[busy_hash_of(work)], &worker::hentry))
        if (w->current_work == work && w->current_func == work->func)
            return w;
    return nullptr;
}

// Moves work and the barriers linked behind it to the tail of head; *nextp gets the entry
// after the moved ones.
void move_linked_works(work_item *work, list_head *head, list_head **nextp)
{
    list_head *p = &work->entry;
    for (;;) {
        // The successor is read before the move, which rewrites the links. The chain goes on while
        // the entry just moved carries WORK_LINKED: an item with two barriers has the bit on
        // itself and on the first barrier, so three entries move together.
        list_head *n = p->next;
        work_item *w = list_entry(p, &work_item::entry);
        list_move_tail(p, head);
        if (!(work_data_of(w) & WORK_LINKED)) {
            p = n;
            break;
        }
        p = n;
    }
    if (nextp)
        *nextp = p;
}

// The rescuer's cursor sits in a worklist as a place marker and must not be executed; assign_work
// recognises it by this function.
[[noreturn]] void mayday_cursor_func(work_item *) { BUG(); }

// Gives work to worker unless another worker of the pool executes it already (then that one
// gets it); true when worker got it.
bool assign_work(work_item *work, worker *w, list_head **nextp)
{
    worker_pool *pool = w->pool;
    // A normal worker that meets a cursor takes it off the list and reports that it got nothing.
    // The rescuer then finds its cursor unlinked and starts again from the head of the worklist.
    if (unlikely(work->func == mayday_cursor_func)) {
        WARN_ON_ONCE(w->rescue_wq);
        if (nextp)
            *nextp = work->entry.next;
        list_del_init(&work->entry);
        return false;
    }
    worker *collision = find_worker_executing_work(pool, work);
    if (unlikely(collision)) {
        // The other worker picks the item up from its scheduled list when its current run ends, so
        // the two runs follow each other instead of overlapping.
        move_linked_works(work, &collision->scheduled, nextp);
        return false;
    }
    move_linked_works(work, &w->scheduled, nextp);
    return true;
}

} // namespace

// ---- pool workqueue references and active slots -------------------------------------------

static void get_pwq(pool_workqueue *pwq)
{
    // The count is a plain integer guarded by the pool lock. It may be raised only while someone
    // else still holds a reference.
    WARN_ON_ONCE(pwq->refcnt <= 0);
    pwq->refcnt++;
}

// The last reference hands the release to a kernel thread, because callers hold the pool lock with
// interrupts off while pwq_release_workfn has to take mutexes.
static void put_pwq(pool_workqueue *pwq)
{
    if (--pwq->refcnt)
        return;
    kthread_queue_work(&pwq_release_worker, &pwq->release_work);
}

// For callers that do not hold the pool lock. Null is accepted, which lets the cleanup of a
// half-built change pass empty slots.
void put_pwq_unlocked(pool_workqueue *pwq)
{
    if (pwq) {
        unsigned long flags;
        raw_spin_lock_irqsave(&pwq->pool->lock, flags);
        put_pwq(pwq);
        raw_spin_unlock_irqrestore(&pwq->pool->lock, flags);
    }
}

namespace {

// Unbound workqueues count active items per node: slot 0 serves node 0 and slot 1 pools without a
// node. For the others null tells the callers to use the pool workqueue's own nr_active against
// max_active.
wq_node_nr_active *wq_node_nr_active_of(workqueue *wq, int node)
{
    if (!(wq->flags & WQ_UNBOUND))
        return nullptr;
    return wq->node_nr_active[node == NUMA_NO_NODE ? 1 : 0];
}

bool tryinc_node_nr_active(wq_node_nr_active *nna)
{
    int max = READ_ONCE(nna->max);
    int old = atomic_read(&nna->nr);
    // A failed exchange reloads old with the current count, so the limit is checked again before
    // each new attempt and the count cannot be pushed past max here.
    while (old < max)
        if (atomic_try_cmpxchg(&nna->nr, &old, old + 1))
            return true;
    return false;
}

// Tries to get an active slot for one item. A pool workqueue that fails on an unbound workqueue
// joins the node's waiting list, and later requests without fill then fail at once, so that
// newcomers do not overtake waiting ones. With fill set the request may take a slot even while
// waiting, which is used when a limit was raised or a plug removed.
bool pwq_tryinc_nr_active(pool_workqueue *pwq, bool fill)
{
    workqueue *wq = pwq->wq;
    wq_node_nr_active *nna = wq_node_nr_active_of(wq, pwq->pool->node);
    bool obtained = false;
    if (!nna) {
        obtained = pwq->nr_active < READ_ONCE(wq->max_active);
        goto out;
    }
    // Plugged means that older pool workqueues of an ordered workqueue still have items. It does
    // not even join the waiting list; pwq_release_workfn restarts it when its turn comes.
    if (unlikely(pwq->plugged))
        return false;
    if (!list_empty(&pwq->pending_node) && likely(!fill))
        goto out;
    obtained = tryinc_node_nr_active(nna);
    if (obtained)
        goto out;
    raw_spin_lock(&nna->lock);
    if (list_empty(&pwq->pending_node))
        list_add_tail(&pwq->pending_node, &nna->pending_pwqs);
    else if (likely(!fill))
        goto out_unlock;
    // Orders joining the waiting list before the second look at the counter. A slot freed in
    // between is then either taken here or passed on by pwq_dec_nr_active, which lowers the
    // counter before it looks at the list.
    smp_mb();
    obtained = tryinc_node_nr_active(nna);
    // With fill the entry stays on the list, as more inactive items may still need slots;
    // node_activate_pending_pwq drops it once none are left.
    if (obtained && likely(!fill))
        list_del_init(&pwq->pending_node);
out_unlock:
    raw_spin_unlock(&nna->lock);
out:
    if (obtained)
        pwq->nr_active++;
    return obtained;
}

void __pwq_activate_work(pool_workqueue *pwq, work_item *work)
{
    worker_pool *pool = pwq->pool;
    // An empty worklist means the pool was not behind, so its progress stamp restarts now rather
    // than counting the time before this item arrived.
    if (list_empty(&pool->worklist))
        pool->watchdog_ts = jiffies;
    move_linked_works(work, &pool->worklist, nullptr);
    __clear_bit(1, work_data_bits(work)); // WORK_INACTIVE
}

// Takes the oldest inactive item, so items of a pool workqueue become active in the order in which
// they were queued.
bool pwq_activate_first_inactive(pool_workqueue *pwq, bool fill)
{
    work_item *work = list_first_entry_or_null(&pwq->inactive_works, &work_item::entry);
    if (work && pwq_tryinc_nr_active(pwq, fill)) {
        __pwq_activate_work(pwq, work);
        return true;
    }
    return false;
}

// A node slot was freed: gives it to the first pool workqueue waiting for one, which then
// goes to the tail of the waiters (rotation).  One CPU: every pool lock is the same
// interrupt-off section, so no lock has to be swapped.
void node_activate_pending_pwq(wq_node_nr_active *nna, worker_pool *caller_pool)
{
    raw_spin_lock(&nna->lock);
    for (;;) {
        pool_workqueue *pwq = list_first_entry_or_null(&nna->pending_pwqs, &pool_workqueue::pending_node);
        if (!pwq)
            break;
        work_item *work = list_first_entry_or_null(&pwq->inactive_works, &work_item::entry);
        // A waiter whose inactive items were taken back meanwhile needs no slot; it is dropped and
        // the next one is tried.
        if (!work) {
            list_del_init(&pwq->pending_node);
            continue;
        }
        // Another CPU path may have taken the slot already. The attempt still ends after this
        // waiter, because the slot taken by someone else will be freed later and bring control
        // back here.
        if (likely(tryinc_node_nr_active(nna))) {
            pwq->nr_active++;
            __pwq_activate_work(pwq, work);
        }
        if (list_empty(&pwq->inactive_works))
            list_del_init(&pwq->pending_node);
        else
            list_move_tail(&pwq->pending_node, &nna->pending_pwqs);
        // The item was added to a pool that the caller is not dealing with, so that pool needs its
        // own wake-up.
        if (pwq->pool != caller_pool)
            kick_pool(pwq->pool);
        break;
    }
    raw_spin_unlock(&nna->lock);
}

void pwq_dec_nr_active(pool_workqueue *pwq)
{
    worker_pool *pool = pwq->pool;
    wq_node_nr_active *nna = wq_node_nr_active_of(pwq->wq, pool->node);
    pwq->nr_active--;
    if (!nna) {
        // Without a node counter the freed slot can serve just this pool workqueue, so its next
        // inactive item gets it directly.
        pwq_activate_first_inactive(pwq, false);
        return;
    }
    // After max was lowered the count can still be at or above it; then the finished item freed no
    // usable slot. With max 4 and a count going from 6 to 5, nothing is activated.
    if (atomic_dec_return(&nna->nr) >= READ_ONCE(nna->max))
        return;
    if (!list_empty(&nna->pending_pwqs))
        node_activate_pending_pwq(nna, pool);
}

// An item of pwq left its list (ran or was taken back), with its data word as it was then.
void pwq_dec_nr_in_flight(pool_workqueue *pwq, u32 work_data)
{
    int color = get_work_color(work_data);
    // An inactive word means that no slot was taken, which is the case for barriers and for items
    // taken back before activation; releasing one here would unbalance the counter.
    if (!(work_data & WORK_INACTIVE))
        pwq_dec_nr_active(pwq);
    pwq->nr_in_flight[color]--;
    // The last item of the colour being flushed ends this pool workqueue's part of the flush. The
    // pool workqueue that brings the shared counter to zero wakes the flusher.
    if (likely(pwq->flush_color == color) && !pwq->nr_in_flight[color]) {
        pwq->flush_color = -1;
        if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush))
            complete(&pwq->wq->first_flusher->done);
    }
    // Comes last, since it may drop the final reference, after which the pool workqueue must not
    // be touched here.
    put_pwq(pwq);
}

// Inserts just before head: with a list's own head that is its tail, and with an entry it is the
// place in front of that entry, which the barriers rely on. Each inserted item holds a reference
// that pwq_dec_nr_in_flight gives back.
void insert_work(pool_workqueue *pwq, work_item *work, list_head *head, u32 extra_flags)
{
    set_work_pwq(work, pwq, extra_flags);
    list_add_tail(&work->entry, head);
    get_pwq(pwq);
}

} // namespace

worker *current_wq_worker()
{
    // An interrupt may hit while a worker is current, and code running there is not the worker's
    // item, hence the test for task context.
    if (in_task() && (current->flags & PF_WQ_WORKER))
        return static_cast<worker *>(kthread_data(current));
    return nullptr;
}

// True when the caller is itself an item of this workqueue. Such items may still queue follow-up
// work while the workqueue drains, or a chain of items could not finish.
static bool is_chained_work(workqueue *wq)
{
    worker *w = current_wq_worker();
    return w && w->current_pwq && w->current_pwq->wq == wq;
}

static int wq_select_unbound_cpu(int cpu)
{
    if (likely(!wq_debug_force_rr_cpu)) {
        if (cpumask_test_cpu(unsigned(cpu), &wq_unbound_cpumask))
            return cpu;
    } else {
        pr_warn_once("workqueue: round-robin CPU selection forced, expect performance impact\n");
    }
    // The next online CPU of the unbound mask after the cursor, wrapping around.
    for (unsigned i = 1; i <= nr_cpu_ids; i++) {
        unsigned c = (unsigned(wq_rr_cpu_last) + i) % nr_cpu_ids;
        if (cpumask_test_cpu(c, &wq_unbound_cpumask) && cpu_online(c)) {
            wq_rr_cpu_last = int(c);
            return int(c);
        }
    }
    return cpu;
}

// Queues work (pending owned by the caller) with interrupts off.
static void __queue_work(int req_cpu, workqueue *wq, work_item *work)
{
    u32 work_flags;
    int cpu;
    // The refused item has already been claimed by the caller, so its pending bit is cleared again
    // with its pool and disable depth kept. Otherwise it could not be queued later on.
    if (unlikely(wq->flags & (WQ_DESTROYING | WQ_DRAINING)) && WARN_ONCE(!is_chained_work(wq), "workqueue: cannot queue %ps on wq %s\n", reinterpret_cast<void *>(work->func), wq->name)) {
        work_offq_data offqd;
        work_offqd_unpack(&offqd, work_data_of(work));
        set_work_pool_and_clear_pending(work, int(offqd.pool_id), work_offqd_pack_flags(&offqd));
        return;
    }
    rcu_read_lock();
retry:
    if (req_cpu == WORK_CPU_ANY) {
        if (wq->flags & WQ_UNBOUND)
            cpu = wq_select_unbound_cpu(int(this_cpu()));
        else
            cpu = int(this_cpu());
    } else {
        cpu = req_cpu;
    }
    pool_workqueue *pwq = wq->cpu_pwq;
    worker_pool *pool = pwq->pool;
    worker_pool *last_pool = get_work_pool(work);
    // The item may still be running in the pool that last had it. Queueing it there again lets
    // assign_work see the overlap, which it could not do across pools. Ordered workqueues are
    // exempt: their items must go to the current pool workqueue, where the plug keeps the order.
    if (last_pool && last_pool != pool && !(wq->flags & WQ_ORDERED)) {
        raw_spin_lock(&last_pool->lock);
        worker *w = find_worker_executing_work(last_pool, work);
        if (w && w->current_pwq->wq == wq) {
            pwq = w->current_pwq;
            pool = pwq->pool;
            WARN_ON_ONCE(pool != last_pool);
        } else {
            raw_spin_unlock(&last_pool->lock);
            raw_spin_lock(&pool->lock);
        }
    } else {
        raw_spin_lock(&pool->lock);
    }
    // A zero count means that the pool workqueue was replaced after its pointer was read. The
    // retry reads wq->cpu_pwq again and finds the new one.
    if (unlikely(!pwq->refcnt)) {
        if (wq->flags & WQ_UNBOUND) {
            raw_spin_unlock(&pool->lock);
            cpu_relax();
            goto retry;
        }
        WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
    }
    if (WARN_ON(!list_empty(&work->entry)))
        goto out;
    // Charged to the current work colour, so a flush that starts later and advances the colour
    // waits for this item, while items queued after that carry the next colour.
    pwq->nr_in_flight[pwq->work_color]++;
    work_flags = u32(pwq->work_color) << WORK_COLOR_SHIFT;
    // Waiting items must go first: a new item may not take a free slot while older ones are still
    // inactive, or the queueing order would be lost.
    if (list_empty(&pwq->inactive_works) && pwq_tryinc_nr_active(pwq, false)) {
        if (list_empty(&pool->worklist))
            pool->watchdog_ts = jiffies;
        insert_work(pwq, work, &pool->worklist, work_flags);
        kick_pool(pool);
    } else {
        work_flags |= WORK_INACTIVE;
        insert_work(pwq, work, &pwq->inactive_works, work_flags);
    }
out:
    raw_spin_unlock(&pool->lock);
    rcu_read_unlock();
}

// Setting the pending bit claims the item; the one caller that finds it clear may queue it.
// Returns false when it was already pending or is disabled. Interrupts stay off from the claim to
// the insertion, because try_to_grab_pending spins while an item is claimed but not yet on a list.
bool queue_work_on(int cpu, workqueue *wq, work_item *work)
{
    bool ret = false;
    unsigned long flags;
    local_irq_save(flags);
    if (!test_and_set_bit(0, work_data_bits(work)) && !clear_pending_if_disabled(work)) {
        __queue_work(cpu, wq, work);
        ret = true;
    }
    local_irq_restore(flags);
    return ret;
}

bool queue_work_node(int node, workqueue *wq, work_item *work)
{
    WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND));
    // Node 0 maps to CPU 0; any other node leaves the choice to the queueing code.
    return queue_work_on(node == 0 ? 0 : WORK_CPU_ANY, wq, work);
}

// ---- workers: idle handling, creation and culling -----------------------------------------

static void worker_enter_idle(worker *w)
{
    // Called with the pool locked and the worker not counted as running. The worker goes to the
    // head of the list with a fresh stamp, which keeps the list sorted by idle time, and the timer
    // is started if there are now too many.
    worker_pool *pool = w->pool;
    if (WARN_ON_ONCE(w->flags & WORKER_IDLE) || WARN_ON_ONCE(!list_empty(&w->entry)))
        return;
    w->flags |= WORKER_IDLE;
    pool->nr_idle++;
    w->last_active = jiffies;
    list_add(&w->entry, &pool->idle_list);
    if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
        mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);
    WARN_ON_ONCE(pool->nr_workers == pool->nr_idle && pool->nr_running);
}

static void worker_leave_idle(worker *w)
{
    worker_pool *pool = w->pool;
    if (WARN_ON_ONCE(!(w->flags & WORKER_IDLE)))
        return;
    // Leaving idle does not yet count the worker as running: WORKER_PREPARING is still set and is
    // cleared once there is an item to run.
    worker_clr_flags(w, WORKER_IDLE);
    pool->nr_idle--;
    list_del_init(&w->entry);
}

static worker *alloc_worker(int)
{
    auto *w = static_cast<worker *>(kzalloc(sizeof(worker), GFP_KERNEL));
    if (w) {
        INIT_LIST_HEAD(&w->entry);
        INIT_LIST_HEAD(&w->scheduled);
        INIT_LIST_HEAD(&w->node);
        INIT_HLIST_NODE(&w->hentry);
        // A new worker starts as preparing and so stays out of nr_running until it takes items. A
        // rescuer keeps this flag for good and does not hold back the pool's own workers.
        w->flags = WORKER_PREPARING;
        // A value outside the range of colours: the worker is running nothing that a barrier could
        // share a colour with.
        w->current_color = 2147483647;
    }
    return w;
}

static const cpumask *pool_allowed_cpus(worker_pool *pool)
{
    if (pool->cpu < 0 && pool->attrs->affn_strict)
        return &pool->attrs->__pod_cpumask;
    return &pool->attrs->cpumask;
}

static void worker_attach_to_pool(worker *w, worker_pool *pool)
{
    mutex_lock(&wq_pool_attach_mutex);
    // Workers of a detached pool are flagged WORKER_UNBOUND. For a pool tied to a CPU the task is
    // marked as a per-CPU thread of that CPU instead.
    if (pool->flags & POOL_CPU_DETACHED) {
        w->flags |= WORKER_UNBOUND;
    } else {
        WARN_ON_ONCE(pool->flags & POOL_BH);
        kthread_set_per_cpu(w->task, pool->cpu);
    }
    // A rescuer serves one pool after another and takes over the allowed CPUs of each; normal
    // workers got theirs in create_worker.
    if (w->rescue_wq)
        set_cpus_allowed_ptr(w->task, pool_allowed_cpus(pool));
    list_add_tail(&w->node, &pool->workers);
    w->pool = pool;
    mutex_unlock(&wq_pool_attach_mutex);
}

// Gives up the tie to a CPU and allows the unbound mask, or all possible CPUs if none of that mask
// is active.
static void unbind_worker(worker *w)
{
    kthread_set_per_cpu(w->task, -1);
    if (cpumask_intersects(&wq_unbound_cpumask, cpu_active_mask))
        WARN_ON_ONCE(set_cpus_allowed_ptr(w->task, &wq_unbound_cpumask) < 0);
    else
        WARN_ON_ONCE(set_cpus_allowed_ptr(w->task, cpu_possible_mask) < 0);
}

// Lets the rescuer go after a rescue. Its pool pointer becomes null, which is how
// workqueue_apply_unbound_cpumask recognises a rescuer that is between rescues.
static void worker_detach_from_pool(worker *w)
{
    worker_pool *pool = w->pool;
    WARN_ON_ONCE(pool->flags & POOL_BH);
    mutex_lock(&wq_pool_attach_mutex);
    unbind_worker(w);
    list_del(&w->node);
    w->pool = nullptr;
    mutex_unlock(&wq_pool_attach_mutex);
    w->flags &= ~(WORKER_UNBOUND | WORKER_REBINDING);
}

// Builds the thread name and returns its length. Worker 3 of a CPU 0 pool with negative nice
// becomes kworker/0:3H, worker 2 of unbound pool 5 becomes kworker/u5:2, and a rescuer shows its
// workqueue's name after R-. A worker that has already left its pool is shown as dying.
static int format_worker_id(char *buf, size_t size, worker *w, worker_pool *pool)
{
    if (w->rescue_wq)
        return snprintf(buf, size, "kworker/R-%s", w->rescue_wq->name);
    if (pool) {
        if (pool->cpu >= 0)
            return snprintf(buf, size, "kworker/%d:%d%s", pool->cpu, w->id, pool->attrs->nice < 0 ? "H" : "");
        return snprintf(buf, size, "kworker/u%d:%d", pool->id, w->id);
    }
    return strscpy(buf, "kworker/dying", size);
}

static int worker_thread(void *w);

// Allocates and starts one worker and returns null on failure, with the id and memory given back.
// It may sleep, so the pool lock must not be held. The worker is attached before it is counted,
// and counted before it first runs.
worker *create_worker(worker_pool *pool)
{
    int id = ida_alloc(&pool->worker_ida, GFP_KERNEL);
    if (id < 0) {
        pr_err_once("workqueue: Failed to allocate a worker ID: %pe\n", ERR_PTR(id));
        return nullptr;
    }
    worker *w = alloc_worker(pool->node);
    if (!w) {
        pr_err_once("workqueue: Failed to allocate a worker\n");
        ida_free(&pool->worker_ida, unsigned(id));
        return nullptr;
    }
    w->id = id;
    // A bottom-half worker is a mere record without a thread; it is linked to the pool directly
    // and runs from the softirq.
    if (!(pool->flags & POOL_BH)) {
        char id_buf[WORKER_ID_LEN];
        format_worker_id(id_buf, sizeof(id_buf), w, pool);
        w->task = kthread_create_on_node(worker_thread, w, pool->node, "%s", id_buf);
        if (IS_ERR(w->task)) {
            if (PTR_ERR(w->task) == -EINTR)
                pr_err("workqueue: Interrupted when creating a worker thread \"%s\"\n", id_buf);
            else
                pr_err_once("workqueue: Failed to create a worker thread: %pe", w->task);
            ida_free(&pool->worker_ida, unsigned(id));
            kfree(w);
            return nullptr;
        }
        set_user_nice(w->task, pool->attrs->nice);
        kthread_bind_mask(w->task, pool_allowed_cpus(pool));
        worker_attach_to_pool(w, pool);
    } else {
        mutex_lock(&wq_pool_attach_mutex);
        list_add_tail(&w->node, &pool->workers);
        w->pool = pool;
        mutex_unlock(&wq_pool_attach_mutex);
    }
    raw_spin_lock_irq(&pool->lock);
    w->pool->nr_workers++;
    // The worker has to be idle before it is woken, because worker_thread begins by leaving the
    // idle state.
    worker_enter_idle(w);
    if (w->task)
        wake_up_process(w->task);
    raw_spin_unlock_irq(&pool->lock);
    return w;
}

// Pool locked: the idle worker leaves the pool's counts for the cull list.
static void set_worker_dying(worker *w, list_head *list)
{
    worker_pool *pool = w->pool;
    // Culling may take a worker only while it holds no item and sits on the idle list; otherwise
    // an item would be lost along with it.
    if (WARN_ON(w->current_work) || WARN_ON(!list_empty(&w->scheduled)) || WARN_ON(!(w->flags & WORKER_IDLE)))
        return;
    pool->nr_workers--;
    pool->nr_idle--;
    w->flags |= WORKER_DIE;
    list_move(&w->entry, list);
    // The thread may exit before it is reaped, so a reference keeps its task structure valid until
    // kthread_stop_put.
    get_task_struct(w->task);
}

// Needs the attach mutex. Taking the workers off the pool's list here lets the pool be freed
// before their threads have finished, and restoring a wide CPU mask lets them run to their end.
static void detach_dying_workers(list_head *cull_list)
{
    for (auto *w : list_entries(cull_list, &worker::entry)) {
        unbind_worker(w);
        list_del_init(&w->node);
    }
}

static void reap_dying_workers(list_head *cull_list)
{
    for (auto *w : list_entries_safe(cull_list, &worker::entry)) {
        list_del_init(&w->entry);
        // Waits for the thread to leave worker_thread, so the worker record is no longer in use
        // when it is freed. This sleeps, and so comes after the locks are released.
        kthread_stop_put(w->task);
        kfree(w);
    }
}

// Runs from a timer, where the mutex for culling cannot be taken, so it just decides whether the
// longest-idle worker has expired. If so it queues idle_cull_work; if not it sets the timer for
// the moment that worker will expire.
static void idle_worker_timeout(timer_list *t)
{
    worker_pool *pool = container_of(t, worker_pool, idle_timer);
    bool do_cull = false;
    if (work_pending(&pool->idle_cull_work))
        return;
    raw_spin_lock_irq(&pool->lock);
    if (too_many_workers(pool)) {
        worker *w = list_entry(pool->idle_list.prev, &worker::entry);
        unsigned long expires = w->last_active + IDLE_WORKER_TIMEOUT;
        do_cull = !time_before(jiffies, expires);
        if (!do_cull)
            mod_timer(&pool->idle_timer, expires);
    }
    raw_spin_unlock_irq(&pool->lock);
    if (do_cull)
        queue_work(system_dfl_wq, &pool->idle_cull_work);
}

static void idle_cull_fn(work_item *work)
{
    worker_pool *pool = container_of(work, worker_pool, idle_cull_work);
    LIST_HEAD(cull_list);
    mutex_lock(&wq_pool_attach_mutex);
    raw_spin_lock_irq(&pool->lock);
    // Takes workers from the tail, longest idle first, and stops at the first that is still within
    // its time; those before it went idle later. The limit is checked again here because workers
    // may have become busy since the timer ran.
    while (too_many_workers(pool)) {
        worker *w = list_entry(pool->idle_list.prev, &worker::entry);
        unsigned long expires = w->last_active + IDLE_WORKER_TIMEOUT;
        if (time_before(jiffies, expires)) {
            mod_timer(&pool->idle_timer, expires);
            break;
        }
        set_worker_dying(w, &cull_list);
    }
    raw_spin_unlock_irq(&pool->lock);
    detach_dying_workers(&cull_list);
    mutex_unlock(&wq_pool_attach_mutex);
    reap_dying_workers(&cull_list);
}

// ---- maydays and the rescuer --------------------------------------------------------------

static void send_mayday(pool_workqueue *pwq)
{
    workqueue *wq = pwq->wq;
    if (!wq->rescuer)
        return;
    // An entry already on the list needs no second call. The reference taken here keeps the pool
    // workqueue alive until the rescuer has dealt with it and dropped it.
    if (list_empty(&pwq->mayday_node)) {
        get_pwq(pwq);
        list_add_tail(&pwq->mayday_node, &wq->maydays);
        wake_up_process(wq->rescuer->task);
        pwq->stats[PWQ_STAT_MAYDAY]++;
    }
}

static void pool_mayday_timeout(timer_list *t)
{
    worker_pool *pool = container_of(t, worker_pool, mayday_timer);
    unsigned long flags;
    raw_spin_lock_irqsave(&pool->lock, flags);
    raw_spin_lock(&wq_mayday_lock);
    // The pool still cannot make a worker, so each workqueue with an item waiting here is asked
    // for help; send_mayday skips those without a rescuer.
    if (need_to_create_worker(pool))
        for (auto *work : list_entries(&pool->worklist, &work_item::entry))
            if (pool_workqueue *pwq = get_work_pwq(work))
                send_mayday(pwq);
    raw_spin_unlock(&wq_mayday_lock);
    raw_spin_unlock_irqrestore(&pool->lock, flags);
    // Rearms itself whether or not help was sent, and goes on until maybe_create_worker deletes
    // the timer.
    mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

// Pool locked on entry and exit; drops it while creating.
static void maybe_create_worker(worker_pool *pool)
{
restart:
    raw_spin_unlock_irq(&pool->lock);
    // The creation below may stall for lack of memory. If it takes longer than this, the timer
    // calls the rescuers, whose threads already exist.
    mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);
    for (;;) {
        // Ends early if a worker has become idle or running meanwhile, or if the items are gone.
        // After a failure it sleeps before the next attempt instead of trying in a tight loop.
        if (create_worker(pool) || !need_to_create_worker(pool))
            break;
        schedule_timeout_interruptible(CREATE_COOLDOWN);
        if (!need_to_create_worker(pool))
            break;
    }
    timer_delete_sync(&pool->mayday_timer);
    raw_spin_lock_irq(&pool->lock);
    // The lock was free in between, so a new worker may already have taken an item and blocked;
    // the need is judged again under the lock.
    if (need_to_create_worker(pool))
        goto restart;
}

// Lets one worker at a time act as manager. True means that the pool lock was dropped on the way
// and the caller must check the pool afresh; false means that another worker is managing and the
// caller may go on to the items.
static bool manage_workers(worker *w)
{
    worker_pool *pool = w->pool;
    if (pool->flags & POOL_MANAGER_ACTIVE)
        return false;
    pool->flags |= POOL_MANAGER_ACTIVE;
    pool->manager = w;
    maybe_create_worker(pool);
    pool->manager = nullptr;
    pool->flags &= ~POOL_MANAGER_ACTIVE;
    return true;
}

// ---- executing items ------------------------------------------------------------------------

static void process_one_work(worker *w, work_item *work)
{
    // Called with the pool locked and returns with it locked, but drops it while the function
    // runs. The pool workqueue is read now, because the data word stops naming it before the
    // function starts.
    pool_workqueue *pwq = get_work_pwq(work);
    worker_pool *pool = w->pool;
    u32 work_data;
    int rcu_start_depth = rcu_preempt_depth();
    WARN_ON_ONCE(!(pool->flags & POOL_CPU_DETACHED) && !(pool->flags & POOL_BH) && this_cpu() != unsigned(pool->cpu));
    // From here until the function has returned, find_worker_executing_work can find this run,
    // which is what keeps a second worker from starting the same item.
    hlist_add_head(&w->hentry, &pool->busy_hash[busy_hash_of(work)]);
    w->current_work = work;
    w->current_func = work->func;
    w->current_pwq = pwq;
    if (w->task)
        w->current_at = task_sched_runtime(w->task);
    w->current_start = jiffies;
    // The word is kept in a local for the accounting at the end. By then the item may have been
    // queued again with another colour, or freed by its own function.
    work_data = work_data_of(work);
    w->current_color = get_work_color(work_data);
    strscpy(w->desc, pwq->wq->name, WORKER_DESC_LEN);
    list_del_init(&work->entry);
    // Such an item does not hold back others: its worker leaves nr_running, so the kick below can
    // wake another worker for the items still waiting.
    if (unlikely(pwq->wq->flags & WQ_CPU_INTENSIVE))
        worker_set_flags(w, WORKER_CPU_INTENSIVE);
    kick_pool(pool);
    // After this the item may be queued again, even by its own function. It must already be off
    // the list and in the busy hash, or the new queueing would clash with this run.
    set_work_pool_and_clear_pending(work, pool->id, pool_offq_flags(pool));
    pwq->stats[PWQ_STAT_STARTED]++;
    raw_spin_unlock_irq(&pool->lock);

    w->current_func(work);

    // A function has to return with the same preemption and RCU state it was given. The preemption
    // count is checked just for workers with a task, as a bottom-half worker runs in softirq
    // context.
    if (unlikely((w->task && preempt_count()) || rcu_preempt_depth() != rcu_start_depth)) {
        pr_err("BUG: workqueue leaked atomic, lock or RCU: %s[%d]\n"
               "     preempt=0x%08x lock=%d->%d RCU=%d->%d workfn=%ps\n",
               current->comm, current->pid, preempt_count(), 0, 0, rcu_start_depth, rcu_preempt_depth(),
               reinterpret_cast<void *>(w->current_func));
        dump_stack();
    }
    raw_spin_lock_irq(&pool->lock);
    pwq->stats[PWQ_STAT_COMPLETED]++;
    if (unlikely(w->flags & WORKER_CPU_INTENSIVE))
        worker_clr_flags(w, WORKER_CPU_INTENSIVE);
    w->last_func = w->current_func;
    hlist_del_init(&w->hentry);
    w->current_work = nullptr;
    w->current_func = nullptr;
    w->current_pwq = nullptr;
    w->current_color = 2147483647;
    // Comes last because it may complete a flush and drop the reference that kept the pool
    // workqueue alive through this run.
    pwq_dec_nr_in_flight(pwq, work_data);
}

static void process_scheduled_works(worker *w)
{
    bool first = true;
    // Reads the list head anew each time: while an item runs with the lock released, barriers and
    // handed-over items can be added to this worker.
    while (!list_empty(&w->scheduled)) {
        work_item *work = list_first_entry(&w->scheduled, &work_item::entry);
        if (first) {
            w->pool->watchdog_ts = jiffies;
            first = false;
        }
        process_one_work(w, work);
    }
}

static void set_pf_worker(bool val)
{
    mutex_lock(&wq_pool_attach_mutex);
    if (val)
        current->flags |= PF_WQ_WORKER;
    else
        current->flags &= ~PF_WQ_WORKER;
    mutex_unlock(&wq_pool_attach_mutex);
}

static int worker_thread(void *arg)
{
    auto *w = static_cast<worker *>(arg);
    worker_pool *pool = w->pool;
    set_pf_worker(true);
woke_up:
    raw_spin_lock_irq(&pool->lock);
    // The flag was set by set_worker_dying, which has taken the worker off the idle list and out
    // of the counts already. What is left is to return the id and end, so that kthread_stop_put
    // can finish.
    if (unlikely(w->flags & WORKER_DIE)) {
        raw_spin_unlock_irq(&pool->lock);
        set_pf_worker(false);
        w->pool = nullptr;
        ida_free(&pool->worker_ida, unsigned(w->id));
        return 0;
    }
    worker_leave_idle(w);
recheck:
    if (!need_more_worker(pool))
        goto sleep;
    // The last idle worker has to see to a replacement before it starts on items, so that someone
    // is left to wake if it blocks. Managing drops the lock, hence the new check.
    if (unlikely(!may_start_working(pool)) && manage_workers(w))
        goto recheck;
    WARN_ON_ONCE(!list_empty(&w->scheduled));
    // From here the worker counts in nr_running. This comes after the manager's part, since a
    // counted worker would make the pool look served while it waits for memory.
    worker_clr_flags(w, WORKER_PREPARING | WORKER_REBINDING);
    do {
        work_item *work = list_first_entry(&pool->worklist, &work_item::entry);
        // False means that the item went to a worker already running it, or was a cursor; then
        // this worker has nothing of its own to process.
        if (assign_work(work, w, nullptr))
            process_scheduled_works(w);
    } while (keep_working(pool));
    worker_set_flags(w, WORKER_PREPARING);
sleep:
    worker_enter_idle(w);
    // The state is set while the pool lock is held. A kick after the unlock then makes the thread
    // runnable again, and schedule() returns soon instead of losing the wake-up.
    __set_current_state(TASK_IDLE);
    raw_spin_unlock_irq(&pool->lock);
    schedule();
    goto woke_up;
}

// Picks one item of pwq for the rescuer, together with its linked barriers. Returns false when
// nothing is active, when the pool no longer needs help or when the scan reaches the end of the
// worklist.
static bool assign_rescuer_work(pool_workqueue *pwq, worker *rescuer)
{
    worker_pool *pool = pwq->pool;
    work_item *cursor = &pwq->mayday_cursor;
    if (!pwq->nr_active)
        return false;
    // The rescue goes on while the pool has no worker to turn to. It also goes on while a manager
    // is still trying to create one and no other pool workqueue waits for this rescuer.
    if (!need_to_create_worker(pool) && (!(pool->flags & POOL_MANAGER_ACTIVE) || !list_empty(&pwq->wq->maydays)))
        return false;
    // A linked cursor marks where the last scan stopped, so items of other workqueues already
    // passed are not examined again.
    list_head *p = list_empty(&cursor->entry) ? pool->worklist.next : cursor->entry.next;
    while (p != &pool->worklist) {
        work_item *work = list_entry(p, &work_item::entry);
        list_head *next = p->next;
        if (work != cursor && get_work_pwq(work) == pwq) {
            if (assign_work(work, rescuer, &next)) {
                pwq->stats[PWQ_STAT_RESCUED]++;
                list_del(&cursor->entry);
                // Adding before next places the cursor right behind the items just taken, and the
                // next call resumes there.
                list_add_tail(&cursor->entry, next);
                return true;
            }
        }
        p = next;
    }
    return false;
}

static int rescuer_thread(void *arg)
{
    auto *rescuer = static_cast<worker *>(arg);
    workqueue *wq = rescuer->rescue_wq;
    set_user_nice(current, RESCUER_NICE_LEVEL);
    set_pf_worker(true);
    for (;;) {
        // The state is set before the conditions are read, so a mayday that arrives after the
        // check wakes the thread instead of being missed.
        set_current_state(TASK_IDLE);
        // Read before the maydays are drained: a stop request seen here leads to an exit only
        // after the calls already on the list have been served.
        bool should_stop = kthread_should_stop();
        raw_spin_lock_irq(&wq_mayday_lock);
        while (!list_empty(&wq->maydays)) {
            pool_workqueue *pwq = list_first_entry(&wq->maydays, &pool_workqueue::mayday_node);
            worker_pool *pool = pwq->pool;
            unsigned count = 0;
            __set_current_state(TASK_RUNNING);
            // Unlinked before the work begins, so a new mayday for the same pool workqueue can be
            // listed while this one is being served.
            list_del_init(&pwq->mayday_node);
            raw_spin_unlock_irq(&wq_mayday_lock);
            worker_attach_to_pool(rescuer, pool);
            raw_spin_lock_irq(&pool->lock);
            WARN_ON_ONCE(!list_empty(&rescuer->scheduled));
            while (assign_rescuer_work(pwq, rescuer)) {
                process_scheduled_works(rescuer);
                // After more than RESCUER_BATCH items, and if others wait while the pool is still
                // stuck, the pool workqueue goes to the end of the list again. The others get
                // their turn before this one continues.
                if (++count > RESCUER_BATCH && !list_empty(&pwq->wq->maydays) && pwq->nr_active &&
                    need_to_create_worker(pool)) {
                    raw_spin_lock(&wq_mayday_lock);
                    send_mayday(pwq);
                    raw_spin_unlock(&wq_mayday_lock);
                    break;
                }
            }
            // The cursor stays in the worklist only if the pool workqueue was listed again and the
            // scan is to resume; otherwise it is removed.
            if (!list_empty(&pwq->mayday_cursor.entry) && list_empty(&pwq->mayday_node))
                list_del_init(&pwq->mayday_cursor.entry);
            // The rescuer is not counted as running, so items that remain may need one of the
            // pool's own workers, if one is idle by now.
            kick_pool(pool);
            raw_spin_unlock_irq(&pool->lock);
            worker_detach_from_pool(rescuer);
            // Drops the reference that send_mayday took.
            put_pwq_unlocked(pwq);
            raw_spin_lock_irq(&wq_mayday_lock);
        }
        raw_spin_unlock_irq(&wq_mayday_lock);
        if (should_stop) {
            __set_current_state(TASK_RUNNING);
            set_pf_worker(false);
            return 0;
        }
        WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
        schedule();
    }
}

static int init_rescuer(workqueue *wq)
{
    // Only workqueues used to free memory need a thread made in advance, because they must make
    // progress when no new worker can be allocated.
    if (!(wq->flags & WQ_MEM_RECLAIM))
        return 0;
    worker *rescuer = alloc_worker(NUMA_NO_NODE);
    if (!rescuer) {
        pr_err("workqueue: Failed to allocate a rescuer for wq \"%s\"\n", wq->name);
        return -ENOMEM;
    }
    // Set before the thread exists, since rescuer_thread reads it first and format_worker_id
    // chooses the name by it.
    rescuer->rescue_wq = wq;
    char id_buf[WORKER_ID_LEN];
    format_worker_id(id_buf, sizeof(id_buf), rescuer, nullptr);
    rescuer->task = kthread_create(rescuer_thread, rescuer, "%s", id_buf);
    if (IS_ERR(rescuer->task)) {
        int ret = int(PTR_ERR(rescuer->task));
        pr_err("workqueue: Failed to create a rescuer kthread for wq \"%s\": %pe", wq->name, rescuer->task);
        kfree(rescuer);
        return ret;
    }
    wq->rescuer = rescuer;
    if (cpumask_intersects(&wq_unbound_cpumask, cpu_active_mask))
        kthread_bind_mask(rescuer->task, &wq_unbound_cpumask);
    else
        kthread_bind_mask(rescuer->task, cpu_possible_mask);
    wake_up_process(rescuer->task);
    return 0;
}

// ---- scheduler hooks ------------------------------------------------------------------------

void wq_worker_running(task_struct *task)
{
    auto *w = static_cast<worker *>(kthread_data(task));
    // Does nothing unless wq_worker_sleeping marked this sleep, so the counter goes up only as a
    // counterpart to that call.
    if (!READ_ONCE(w->sleeping))
        return;
    // With preemption off, a tick on this CPU cannot set a not-running flag between the test and
    // the increment and leave the count wrong.
    preempt_disable();
    if (!(w->flags & WORKER_NOT_RUNNING))
        w->pool->nr_running++;
    preempt_enable();
    // Restarts the measure of CPU time used by wq_worker_tick, so that it covers the stretch since
    // the last wake-up.
    w->current_at = task_sched_runtime(task);
    WRITE_ONCE(w->sleeping, 0);
}

// Called as a worker is about to block. It leaves nr_running, and if that was the last running
// worker while items wait, kick_pool wakes an idle one. This hand-over keeps the pool busy without
// a crowd of running threads.
void wq_worker_sleeping(task_struct *task)
{
    auto *w = static_cast<worker *>(kthread_data(task));
    if (w->flags & WORKER_NOT_RUNNING)
        return;
    worker_pool *pool = w->pool;
    if (READ_ONCE(w->sleeping))
        return;
    WRITE_ONCE(w->sleeping, 1);
    unsigned long flags;
    raw_spin_lock_irqsave(&pool->lock, flags);
    // The flags are read again under the lock, as they could have changed since the first look.
    // The sleeping mark may stay set, for wq_worker_running makes the same test before it counts
    // up.
    if (w->flags & WORKER_NOT_RUNNING) {
        raw_spin_unlock_irqrestore(&pool->lock, flags);
        return;
    }
    pool->nr_running--;
    if (kick_pool(pool) && w->current_pwq)
        w->current_pwq->stats[PWQ_STAT_CM_WAKEUP]++;
    raw_spin_unlock_irqrestore(&pool->lock, flags);
}

void wq_worker_tick(task_struct *task)
{
    auto *w = static_cast<worker *>(kthread_data(task));
    pool_workqueue *pwq = w->current_pwq;
    worker_pool *pool = w->pool;
    if (!pwq)
        return;
    pwq->stats[PWQ_STAT_CPU_TIME] += 1000000 / HZ;
    if (!wq_cpu_intensive_thresh_us)
        return;
    // An item that has used the CPU longer than the threshold without blocking is treated as CPU
    // intensive. The runtime is in nanoseconds and the threshold in microseconds: 10000 becomes
    // 10,000,000 ns.
    if ((w->flags & WORKER_NOT_RUNNING) || READ_ONCE(w->sleeping) ||
        task_sched_runtime(task) - w->current_at < u64(wq_cpu_intensive_thresh_us) * 1000)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&pool->lock, flags);
    // Takes the worker out of nr_running for the rest of the item so that others may start;
    // process_one_work clears the flag again when the function returns.
    worker_set_flags(w, WORKER_CPU_INTENSIVE);
    pwq->stats[PWQ_STAT_CPU_INTENSIVE]++;
    if (kick_pool(pool))
        pwq->stats[PWQ_STAT_CM_WAKEUP]++;
    raw_spin_unlock_irqrestore(&pool->lock, flags);
}

work_func_t wq_worker_last_func(task_struct *task)
{
    return static_cast<worker *>(kthread_data(task))->last_func;
}

work_item *current_work()
{
    worker *w = current_wq_worker();
    return w ? w->current_work : nullptr;
}

bool current_is_workqueue_worker() { return (current->flags & PF_WQ_WORKER) != 0; }

bool current_is_workqueue_rescuer()
{
    worker *w = current_wq_worker();
    return w && w->rescue_wq;
}

// Gives a snapshot that can be out of date on return. Both bits can be set at once, for an item
// that was queued again while it is still running.
unsigned work_busy(work_item *work)
{
    unsigned ret = 0;
    if (work_pending(work))
        ret |= WORK_BUSY_PENDING;
    rcu_read_guard g;
    unsigned long flags;
    local_irq_save(flags);
    if (worker_pool *pool = get_work_pool(work))
        if (find_worker_executing_work(pool, work))
            ret |= WORK_BUSY_RUNNING;
    local_irq_restore(flags);
    return ret;
}

bool workqueue_congested(int, workqueue *wq)
{
    preempt_disable();
    bool ret = !list_empty(&wq->cpu_pwq->inactive_works);
    preempt_enable();
    return ret;
}

// ---- bottom-half pools ----------------------------------------------------------------------

static void bh_worker(worker *w)
{
    // Follows the same steps as worker_thread, but with limits on repeats and time, and without a
    // manager, as the pool's worker has no thread and cannot block.
    worker_pool *pool = w->pool;
    int nr_restarts = BH_WORKER_RESTARTS;
    unsigned long end = jiffies + BH_WORKER_JIFFIES;
    raw_spin_lock_irq(&pool->lock);
    worker_leave_idle(w);
    if (need_more_worker(pool)) {
        WARN_ON_ONCE(!list_empty(&w->scheduled));
        worker_clr_flags(w, WORKER_PREPARING | WORKER_REBINDING);
        do {
            work_item *work = list_first_entry(&pool->worklist, &work_item::entry);
            if (assign_work(work, w, nullptr))
                process_scheduled_works(w);
        } while (keep_working(pool) && --nr_restarts && time_before(jiffies, end));
        worker_set_flags(w, WORKER_PREPARING);
    }
    worker_enter_idle(w);
    // Work left when a limit was reached raises the softirq again. This must follow
    // worker_enter_idle, because kick_pool looks for an idle worker.
    kick_pool(pool);
    raw_spin_unlock_irq(&pool->lock);
}

void workqueue_softirq_action(bool highpri)
{
    // The flag is used as an index: false selects the normal pool and true the high-priority one,
    // matching the order in workqueue_init_early.
    worker_pool *pool = &bh_worker_pools[highpri];
    if (need_more_worker(pool) && !list_empty(&pool->workers))
        bh_worker(list_first_entry(&pool->workers, &worker::node));
}

namespace {
// Lives on the stack of workqueue_softirq_dead, which waits on done before the record goes out of
// scope.
struct wq_drain_dead_softirq_work {
    work_item work;
    worker_pool *pool;
    completion done;
};

void drain_dead_softirq_workfn(work_item *work)
{
    auto *dead_work = container_of(work, wq_drain_dead_softirq_work, work);
    worker_pool *pool = dead_work->pool;
    raw_spin_lock_irq(&pool->lock);
    pool->flags |= POOL_BH_DRAINING;
    raw_spin_unlock_irq(&pool->lock);
    bh_worker(list_first_entry(&pool->workers, &worker::node));
    raw_spin_lock_irq(&pool->lock);
    pool->flags &= ~POOL_BH_DRAINING;
    // bh_worker stops at its limits even if items remain, so this item queues itself again until
    // the pool is empty. The waiter is woken only after the last round.
    bool repeat = need_more_worker(pool);
    raw_spin_unlock_irq(&pool->lock);
    if (repeat)
        queue_work(pool->attrs->nice == HIGHPRI_NICE_LEVEL ? system_bh_highpri_wq : system_bh_wq, work);
    else
        complete(&dead_work->done);
}
} // namespace

void workqueue_softirq_dead(unsigned int)
{
    for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
        worker_pool *pool = &bh_worker_pools[i];
        if (!need_more_worker(pool))
            continue;
        wq_drain_dead_softirq_work dead_work;
        INIT_WORK_ONSTACK(&dead_work.work, drain_dead_softirq_workfn);
        dead_work.pool = pool;
        init_completion(&dead_work.done);
        queue_work(pool->attrs->nice == HIGHPRI_NICE_LEVEL ? system_bh_highpri_wq : system_bh_wq, &dead_work.work);
        wait_for_completion(&dead_work.done);
    }
}

// ---- flushing -------------------------------------------------------------------------------

void wq_barrier_func(work_item *work) { complete(&container_of(work, wq_barrier, work)->done); }

namespace {

// Warns about a wait that could defeat a memory guarantee: a task or item that helps to free
// memory must not wait for a workqueue without a rescuer, as that one may need memory to make
// progress. Cancelling is exempt.
void check_flush_dependency(workqueue *target_wq, work_item *target_work, bool from_cancel)
{
    work_func_t target_func = target_work ? target_work->func : nullptr;
    if (from_cancel || (target_wq->flags & WQ_MEM_RECLAIM))
        return;
    worker *w = current_wq_worker();
    WARN_ONCE(current->flags & PF_MEMALLOC, "workqueue: PF_MEMALLOC task %d(%s) is flushing !WQ_MEM_RECLAIM %s:%ps",
              current->pid, current->comm, target_wq->name, reinterpret_cast<void *>(target_func));
    WARN_ONCE(w && w->current_pwq && ((w->current_pwq->wq->flags & (WQ_MEM_RECLAIM | WQ_LEGACY)) == WQ_MEM_RECLAIM),
              "workqueue: WQ_MEM_RECLAIM %s:%ps is flushing !WQ_MEM_RECLAIM %s:%ps",
              w && w->current_pwq ? w->current_pwq->wq->name : "", w ? reinterpret_cast<void *>(w->current_func) : nullptr,
              target_wq->name, reinterpret_cast<void *>(target_func));
}

// Places a small item right behind the target, whose function wakes the waiter. Behind a running
// target it goes to the front of that worker's scheduled list; behind a queued one it follows in
// the same list and is linked to it, so the two move together. Called with the pool locked.
void insert_wq_barrier(pool_workqueue *pwq, wq_barrier *barr, work_item *target, worker *w)
{
    INIT_WORK_ONSTACK(&barr->work, wq_barrier_func);
    atomic_long_set(&barr->work.data, long(WORK_DATA_INIT | WORK_PENDING));
    init_completion(&barr->done);
    barr->task = current;
    // Marked inactive so that the barrier takes no active slot; it must run even if the limit is
    // reached, or the flush could block itself.
    u32 work_flags = WORK_INACTIVE;
    list_head *head;
    int work_color;
    if (w) {
        // If this scheduled list is empty, next is the list head itself, so the barrier becomes
        // its sole entry.
        head = w->scheduled.next;
        work_color = w->current_color;
    } else {
        u32 tdata = work_data_of(target);
        head = target->entry.next;
        // If the target already has a barrier, the new one goes between them and passes the link
        // on: target, new barrier, old barrier.
        work_flags |= tdata & WORK_LINKED;
        work_color = get_work_color(tdata);
        __set_bit(3, work_data_bits(target)); // WORK_LINKED
    }
    // The barrier is charged to the target's colour, so a flush of the workqueue waits for it as
    // well.
    pwq->nr_in_flight[work_color]++;
    work_flags |= u32(work_color) << WORK_COLOR_SHIFT;
    insert_work(pwq, &barr->work, head, work_flags);
}

bool flush_workqueue_prep_pwqs(workqueue *wq, int flush_color, int work_color)
{
    bool wait = false;
    if (flush_color >= 0) {
        WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
        // Starts at one for this function itself. Otherwise an early pool workqueue could finish,
        // bring the count to zero and wake the flusher while later ones are still being examined.
        // With two busy ones the count goes 1, 2, 3 and then back to 2 at the end.
        atomic_set(&wq->nr_pwqs_to_flush, 1);
    }
    for (auto *pwq : list_entries(&wq->pwqs, &pool_workqueue::pwqs_node)) {
        raw_spin_lock_irq(&pwq->pool->lock);
        if (flush_color >= 0) {
            WARN_ON_ONCE(pwq->flush_color != -1);
            if (pwq->nr_in_flight[flush_color]) {
                pwq->flush_color = flush_color;
                atomic_inc(&wq->nr_pwqs_to_flush);
                wait = true;
            }
        }
        if (work_color >= 0) {
            WARN_ON_ONCE(work_color != work_next_color(pwq->work_color));
            // From here new items take the next colour and are not waited for. It changes under
            // the pool lock that __queue_work holds while it charges an item.
            pwq->work_color = work_color;
        }
        raw_spin_unlock_irq(&pwq->pool->lock);
    }
    // Drops the initial one. If nothing was in flight, or all of it has ended already, this
    // completes the flusher itself.
    if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
        complete(&wq->first_flusher->done);
    return wait;
}

} // namespace

// Each flusher takes the current work colour and moves new items on to the next, then waits until
// its colour has drained. One flusher at a time is first_flusher and drives the flush; the others
// queue behind it. With both colours at 0, A flushes 0 and B, arriving later, gets 1; when A is
// woken it advances flush_color to 1 and makes B the first.
void __flush_workqueue(workqueue *wq)
{
    wq_flusher this_flusher;
    INIT_LIST_HEAD(&this_flusher.list);
    this_flusher.flush_color = -1;
    init_completion(&this_flusher.done);
    if (WARN_ON(!wq_online))
        return;
    mutex_lock(&wq->mutex);
    int next_color = work_next_color(wq->work_color);
    // Colours are used in a ring, and if the next one is still being flushed none is free. The
    // flusher then waits on the overflow list without a colour.
    if (next_color != wq->flush_color) {
        WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
        this_flusher.flush_color = wq->work_color;
        wq->work_color = next_color;
        if (!wq->first_flusher) {
            WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
            wq->first_flusher = &this_flusher;
            // Nothing of this colour is in flight, so the flush is over at once and the flush
            // colour catches up with the work colour.
            if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
                wq->flush_color = next_color;
                wq->first_flusher = nullptr;
                mutex_unlock(&wq->mutex);
                return;
            }
        } else {
            WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
            list_add_tail(&this_flusher.list, &wq->flusher_queue);
            // The -1 leaves the flush in progress alone: this call just moves the pool workqueues
            // on to the next work colour.
            flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
        }
    } else {
        list_add_tail(&this_flusher.list, &wq->flusher_overflow);
    }
    check_flush_dependency(wq, nullptr, false);
    mutex_unlock(&wq->mutex);

    wait_for_completion(&this_flusher.done);

    // A flusher that is not the first was completed by another one, which has done the hand-over,
    // so nothing is left for it to do.
    if (READ_ONCE(wq->first_flusher) != &this_flusher)
        return;
    mutex_lock(&wq->mutex);
    // Checked again under the mutex, since the driving flusher may have put this one in first
    // place for a moment and then found its colour already drained.
    if (wq->first_flusher != &this_flusher) {
        mutex_unlock(&wq->mutex);
        return;
    }
    WRITE_ONCE(wq->first_flusher, nullptr);
    WARN_ON_ONCE(!list_empty(&this_flusher.list));
    WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
    for (;;) {
        // Completes every flusher of the colour just done.
        for (auto *next : list_entries_safe(&wq->flusher_queue, &wq_flusher::list)) {
            if (next->flush_color != wq->flush_color)
                break;
            list_del_init(&next->list);
            complete(&next->done);
        }
        WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) && wq->flush_color != work_next_color(wq->work_color));
        wq->flush_color = work_next_color(wq->flush_color);
        if (!list_empty(&wq->flusher_overflow)) {
            // The colour just retired makes room in the ring, and all overflowed flushers share
            // the single colour assigned here. Advancing work_color afterwards closes that colour
            // to new items.
            for (auto *tmp : list_entries(&wq->flusher_overflow, &wq_flusher::list))
                tmp->flush_color = wq->work_color;
            wq->work_color = work_next_color(wq->work_color);
            list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
            flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
        }
        if (list_empty(&wq->flusher_queue)) {
            WARN_ON_ONCE(wq->flush_color != wq->work_color);
            break;
        }
        wq_flusher *next = list_first_entry(&wq->flusher_queue, &wq_flusher::list);
        WARN_ON_ONCE(wq->flush_color == wq->work_color);
        WARN_ON_ONCE(wq->flush_color != next->flush_color);
        list_del_init(&next->list);
        wq->first_flusher = next;
        // True means that items of the next colour are still running, and the new first flusher
        // carries on when they end. False means that prep has completed that flusher already, and
        // the loop moves on to the following colour.
        if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1))
            break;
        wq->first_flusher = nullptr;
    }
    mutex_unlock(&wq->mutex);
}

static bool pwq_is_empty(pool_workqueue *pwq) { return !pwq->nr_active && list_empty(&pwq->inactive_works); }

void drain_workqueue(workqueue *wq)
{
    unsigned flush_cnt = 0;
    mutex_lock(&wq->mutex);
    // Counts overlapping drains, so the flag is set by the first and cleared by the last of them.
    if (!wq->nr_drainers++)
        wq->flags |= WQ_DRAINING;
    mutex_unlock(&wq->mutex);
reflush:
    __flush_workqueue(wq);
    mutex_lock(&wq->mutex);
    // One flush is not enough, because running items may queue further ones. Flushing is repeated
    // until each pool workqueue has been seen empty; the mutex is dropped before the next flush,
    // which takes it itself.
    for (auto *pwq : list_entries(&wq->pwqs, &pool_workqueue::pwqs_node)) {
        raw_spin_lock_irq(&pwq->pool->lock);
        bool drained = pwq_is_empty(pwq);
        raw_spin_unlock_irq(&pwq->pool->lock);
        if (drained)
            continue;
        // Warns at the 10th unsuccessful check and then at each hundredth up to 1000, so a chain
        // that does not end is reported without filling the log.
        if (++flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
            pr_warn("workqueue %s: %s() isn't complete after %u tries\n", wq->name, "drain_workqueue", flush_cnt);
        mutex_unlock(&wq->mutex);
        goto reflush;
    }
    if (!--wq->nr_drainers)
        wq->flags &= ~WQ_DRAINING;
    mutex_unlock(&wq->mutex);
}

void __warn_flushing_systemwide_wq()
{
    pr_warn("WARNING: Flushing system-wide workqueues will be prohibited in near future.\n");
    dump_stack();
}

// Finds where the item is and puts a barrier behind it. Returns false if it is neither queued nor
// running in its last pool, and then barr was not used. Interrupts and the RCU section keep the
// pool valid until its lock is held.
static bool start_flush_work(work_item *work, wq_barrier *barr, bool from_cancel)
{
    rcu_read_lock();
    local_irq_disable();
    worker_pool *pool = get_work_pool(work);
    if (!pool) {
        local_irq_enable();
        rcu_read_unlock();
        return false;
    }
    raw_spin_lock(&pool->lock);
    worker *w = nullptr;
    pool_workqueue *pwq = get_work_pwq(work);
    if (pwq) {
        // Before the lock was taken the item may have moved on to another pool, in which case the
        // lock held is the wrong one for it.
        if (unlikely(pwq->pool != pool))
            goto already_gone;
    } else {
        // The item is not queued but may be running, and then the barrier goes to the worker that
        // runs it.
        w = find_worker_executing_work(pool, work);
        if (!w)
            goto already_gone;
        pwq = w->current_pwq;
    }
    check_flush_dependency(pwq->wq, work, from_cancel);
    insert_wq_barrier(pwq, barr, work, w);
    raw_spin_unlock_irq(&pool->lock);
    rcu_read_unlock();
    return true;
already_gone:
    raw_spin_unlock_irq(&pool->lock);
    rcu_read_unlock();
    return false;
}

static bool __flush_work(work_item *work, bool from_cancel)
{
    if (WARN_ON(!wq_online))
        return false;
    if (WARN_ON(!work->func))
        return false;
    wq_barrier barr;
    // The barrier lives on this stack frame, so once it is inserted the function must not return
    // before it has completed.
    if (!start_flush_work(work, &barr, from_cancel))
        return false;
    if (from_cancel && (work_data_of(work) & WORK_OFFQ_BH)) {
        // It runs in softirq context and ends quickly: spin rather than sleep.
        WARN_ON_ONCE(work_data_of(work) & WORK_PWQ);
        while (!try_wait_for_completion(&barr.done))
            cpu_relax();
    } else {
        wait_for_completion(&barr.done);
    }
    return true;
}

bool flush_work(work_item *work) { return __flush_work(work, false); }

bool flush_delayed_work(delayed_work *dwork)
{
    unsigned long flags;
    local_irq_save(flags);
    // A pending timer held the item's pending bit; by deleting it this caller takes over that
    // claim and queues the item at once instead of waiting for the delay.
    if (timer_delete_sync(&dwork->timer))
        __queue_work(dwork->cpu, dwork->wq, &dwork->work);
    local_irq_restore(flags);
    return flush_work(&dwork->work);
}

bool flush_rcu_work(rcu_work *rwork)
{
    if (test_bit(0, work_data_bits(&rwork->work))) {
        // While the item is pending its RCU callback may not have run yet. Waiting for outstanding
        // callbacks makes sure the item has been queued before it is flushed.
        rcu_barrier();
        flush_work(&rwork->work);
        return true;
    }
    return flush_work(&rwork->work);
}

// ---- cancelling, disabling and enabling -----------------------------------------------------

// 1: grabbed a pending item (or stopped its timer); 0: it was idle and is now ours;
// -EAGAIN: it is being queued elsewhere, try again.  Interrupts stay off unless -EAGAIN.
static int try_to_grab_pending(work_item *work, u32 cflags, unsigned long *irq_flags)
{
    local_irq_save(*irq_flags);
    if (cflags & WORK_CANCEL_DELAYED) {
        delayed_work *dwork = to_delayed_work(work);
        // Stopping the timer passes its claim on the item to the caller; the item was on no list,
        // so there is no accounting to undo.
        if (likely(timer_delete(&dwork->timer)))
            return 1;
    }
    if (!test_and_set_bit(0, work_data_bits(work)))
        return 0;
    rcu_read_lock();
    worker_pool *pool = get_work_pool(work);
    if (pool) {
        raw_spin_lock(&pool->lock);
        pool_workqueue *pwq = get_work_pwq(work);
        if (pwq && pwq->pool == pool) {
            u32 work_data = work_data_of(work);
            // Barriers linked to an inactive item must still run to wake their waiters. The whole
            // chain moves to the pool's worklist and then the item alone is removed. work_data
            // keeps its inactive bit, so no active slot is given back below.
            if (work_data & WORK_INACTIVE)
                move_linked_works(work, &pwq->pool->worklist, nullptr);
            // A pending item's word names this pool under its lock, so it is on a list and has not
            // started; removing it here means that it will not run from this queueing.
            list_del_init(&work->entry);
            set_work_pool_and_keep_pending(work, pool->id, pool_offq_flags(pool));
            pwq_dec_nr_in_flight(pwq, work_data);
            raw_spin_unlock(&pool->lock);
            rcu_read_unlock();
            return 1;
        }
        raw_spin_unlock(&pool->lock);
    }
    rcu_read_unlock();
    // Interrupts are restored before the retry, because whoever holds the claim may be something
    // they were keeping from running on this CPU.
    local_irq_restore(*irq_flags);
    return -EAGAIN;
}

static bool work_grab_pending(work_item *work, u32 cflags, unsigned long *irq_flags)
{
    for (;;) {
        int ret = try_to_grab_pending(work, cflags, irq_flags);
        if (ret >= 0)
            return ret;
        cpu_relax();
    }
}

static bool __cancel_work(work_item *work, u32 cflags)
{
    unsigned long irq_flags;
    // On return the pending bit belongs to this caller and interrupts are off, so the word can be
    // changed with plain stores until the bit is cleared below. A run already in progress is not
    // waited for.
    bool ret = work_grab_pending(work, cflags, &irq_flags);
    work_offq_data offqd;
    work_offqd_unpack(&offqd, work_data_of(work));
    if (cflags & WORK_CANCEL_DISABLE) {
        // The depth is a bit field of limited width; counting past the maximum would spill into
        // the pool id beside it.
        if (offqd.disable >= WORK_OFFQ_DISABLE_MAX)
            WARN_ONCE(true, "workqueue: work disable count overflowed\n");
        else
            offqd.disable++;
    }
    set_work_pool_and_clear_pending(work, int(offqd.pool_id), work_offqd_pack_flags(&offqd));
    local_irq_restore(irq_flags);
    return ret;
}

static bool __cancel_work_sync(work_item *work, u32 cflags)
{
    // The item is disabled for the length of the wait even for a plain cancel. Otherwise its own
    // function could queue it again and the flush would return with the item pending.
    bool ret = __cancel_work(work, cflags | WORK_CANCEL_DISABLE);
    if (work_data_of(work) & WORK_OFFQ_BH)
        WARN_ON_ONCE(in_hardirq());
    // Before the workers exist nothing can be running, so there is nothing to wait for.
    if (wq_online)
        __flush_work(work, true);
    // Gives back the depth added above, unless the caller asked for the item to stay disabled.
    if (!(cflags & WORK_CANCEL_DISABLE))
        enable_work(work);
    return ret;
}

bool cancel_work(work_item *work) { return __cancel_work(work, 0); }
bool cancel_work_sync(work_item *work) { return __cancel_work_sync(work, 0); }
bool cancel_delayed_work(delayed_work *dwork) { return __cancel_work(&dwork->work, WORK_CANCEL_DELAYED); }
bool cancel_delayed_work_sync(delayed_work *dwork) { return __cancel_work_sync(&dwork->work, WORK_CANCEL_DELAYED); }
bool disable_work(work_item *work) { return __cancel_work(work, WORK_CANCEL_DISABLE); }
bool disable_work_sync(work_item *work) { return __cancel_work_sync(work, WORK_CANCEL_DISABLE); }
bool disable_delayed_work(delayed_work *dwork)
{
    return __cancel_work(&dwork->work, WORK_CANCEL_DELAYED | WORK_CANCEL_DISABLE);
}
bool disable_delayed_work_sync(delayed_work *dwork)
{
    return __cancel_work_sync(&dwork->work, WORK_CANCEL_DELAYED | WORK_CANCEL_DISABLE);
}

bool enable_work(work_item *work)
{
    unsigned long irq_flags;
    // Claims the word just as cancelling does. An item that had no disable depth and was queued is
    // therefore taken off its list here, which is why calls to disable and enable must be paired.
    work_grab_pending(work, 0, &irq_flags);
    work_offq_data offqd;
    work_offqd_unpack(&offqd, work_data_of(work));
    if (offqd.disable)
        offqd.disable--;
    else
        WARN_ONCE(true, "workqueue: work disable count underflowed\n");
    set_work_pool_and_clear_pending(work, int(offqd.pool_id), work_offqd_pack_flags(&offqd));
    local_irq_restore(irq_flags);
    // True once the depth has reached zero and the item can be queued again. After two disables,
    // the first enable returns false and the second true. The item is not queued by this.
    return !offqd.disable;
}

bool enable_delayed_work(delayed_work *dwork) { return enable_work(&dwork->work); }

// ---- delayed and RCU work -------------------------------------------------------------------

void delayed_work_timer_fn(timer_list *t)
{
    delayed_work *dwork = container_of(t, delayed_work, timer);
    __queue_work(dwork->cpu, dwork->wq, &dwork->work); // interrupts are off (interrupt-safe timer)
}

static void __queue_delayed_work(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay)
{
    timer_list *timer = &dwork->timer;
    work_item *work = &dwork->work;
    WARN_ON_ONCE(!wq);
    WARN_ON_ONCE(timer->function != delayed_work_timer_fn);
    WARN_ON_ONCE(timer_pending(timer));
    WARN_ON_ONCE(!list_empty(&work->entry));
    // Without a delay the timer is skipped. Even a timer that expires at once would run the item
    // later than a direct queueing.
    if (!delay) {
        __queue_work(cpu, wq, &dwork->work);
        return;
    }
    WARN_ON_ONCE(cpu != WORK_CPU_ANY && !cpu_online(unsigned(cpu)));
    // Stored for delayed_work_timer_fn and flush_delayed_work, which have nothing but the record
    // to tell them where the item goes.
    dwork->wq = wq;
    dwork->cpu = cpu;
    timer->expires = jiffies + delay;
    if (cpu == WORK_CPU_ANY)
        add_timer_global(timer);
    else
        add_timer_on(timer, cpu);
}

bool queue_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay)
{
    work_item *work = &dwork->work;
    bool ret = false;
    unsigned long flags;
    local_irq_save(flags);
    if (!test_and_set_bit(0, work_data_bits(work)) && !clear_pending_if_disabled(work)) {
        __queue_delayed_work(cpu, wq, dwork, delay);
        ret = true;
    }
    local_irq_restore(flags);
    return ret;
}

// Takes the item back from its timer or list and starts it again with the new delay. Returns true
// if it was pending before, false if it was idle; in both cases it is queued afterwards unless it
// is disabled.
bool mod_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay)
{
    unsigned long irq_flags;
    bool ret = work_grab_pending(&dwork->work, WORK_CANCEL_DELAYED, &irq_flags);
    if (!clear_pending_if_disabled(&dwork->work))
        __queue_delayed_work(cpu, wq, dwork, delay);
    local_irq_restore(irq_flags);
    return ret;
}

static void rcu_work_rcufn(rcu_head *rcu)
{
    rcu_work *rwork = container_of(rcu, rcu_work, rcu);
    unsigned long flags;
    local_irq_save(flags);
    // The pending bit was set in queue_rcu_work and held through the grace period, so the item can
    // be queued directly without a new claim.
    __queue_work(WORK_CPU_ANY, rwork->wq, &rwork->work);
    local_irq_restore(flags);
}

bool queue_rcu_work(workqueue *wq, rcu_work *rwork)
{
    work_item *work = &rwork->work;
    unsigned long flags;
    local_irq_save(flags);
    // The claim also protects the embedded RCU head, which must not be passed to call_rcu again
    // before its callback has run.
    bool claimed = !test_and_set_bit(0, work_data_bits(work));
    if (claimed && !WARN_ONCE(clear_pending_if_disabled(work), "workqueue: RCU work cannot be disabled")) {
        rwork->wq = wq;
        call_rcu(&rwork->rcu, rcu_work_rcufn);
        local_irq_restore(flags);
        return true;
    }
    local_irq_restore(flags);
    return false;
}

int execute_in_process_context(work_func_t fn, execute_work *ew)
{
    // Outside interrupts the function runs at once on the caller's stack and 0 is returned.
    // Otherwise it is queued and 1 is returned, and ew must stay valid until the item has run.
    if (!in_interrupt()) {
        fn(&ew->work);
        return 0;
    }
    INIT_WORK(&ew->work, fn);
    schedule_work(&ew->work);
    return 1;
}

int schedule_on_each_cpu(work_func_t func)
{
    auto *works = static_cast<work_item *>(kcalloc(nr_cpu_ids, sizeof(work_item), GFP_KERNEL));
    if (!works)
        return -ENOMEM;
    // All items are queued before the first is waited for, so they can run at the same time. The
    // array is freed after the last flush, when no item in it is in use.
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (cpu_online(cpu)) {
            INIT_WORK(&works[cpu], func);
            schedule_work_on(int(cpu), &works[cpu]);
        }
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (cpu_online(cpu))
            flush_work(&works[cpu]);
    kfree(works);
    return 0;
}

// ---- pool workqueues: creation, linking and release ----------------------------------------

static void rcu_free_pwq(rcu_head *rcu)
{
    kmem_cache_free(pwq_cache, container_of(rcu, pool_workqueue, rcu));
}

static void rcu_free_wq(rcu_head *rcu)
{
    workqueue *wq = container_of(rcu, workqueue, rcu);
    kfree(wq->node_nr_active[0]);
    kfree(wq->node_nr_active[1]);
    free_workqueue_attrs(wq->unbound_attrs);
    kfree(wq);
}

static void put_unbound_pool(worker_pool *pool);

// Runs in the release thread once the last reference has gone. It takes the pool workqueue off its
// workqueue's list, drops its pool, and leaves the freeing to RCU, as __queue_work may still hold
// the old pointer. The last one to go takes the workqueue with it.
static void pwq_release_workfn(kthread_work *work)
{
    pool_workqueue *pwq = container_of(work, pool_workqueue, release_work);
    workqueue *wq = pwq->wq;
    bool is_last = false;
    if (!list_empty(&pwq->pwqs_node)) {
        mutex_lock(&wq->mutex);
        list_del_rcu(&pwq->pwqs_node);
        is_last = list_empty(&wq->pwqs);
        // Ordered: the oldest remaining pool workqueue may run now.
        if (!is_last && (wq->flags & WQ_ORDERED)) {
            pool_workqueue *oldest = list_first_entry(&wq->pwqs, &pool_workqueue::pwqs_node);
            raw_spin_lock_irq(&oldest->pool->lock);
            if (oldest->plugged) {
                // While plugged, new items were stored without asking for a slot. The first call
                // activates the oldest item; the second finds no free slot if more are waiting and
                // so puts the pool workqueue on the node's waiting list, where the next freed slot
                // will find it.
                oldest->plugged = false;
                if (pwq_activate_first_inactive(oldest, true))
                    pwq_activate_first_inactive(oldest, false);
                kick_pool(oldest->pool);
            }
            raw_spin_unlock_irq(&oldest->pool->lock);
        }
        mutex_unlock(&wq->mutex);
    }
    if (wq->flags & WQ_UNBOUND) {
        mutex_lock(&wq_pool_mutex);
        put_unbound_pool(pwq->pool);
        mutex_unlock(&wq_pool_mutex);
    }
    if (!list_empty(&pwq->pending_node)) {
        wq_node_nr_active *nna = wq_node_nr_active_of(wq, pwq->pool->node);
        raw_spin_lock_irq(&nna->lock);
        list_del_init(&pwq->pending_node);
        raw_spin_unlock_irq(&nna->lock);
    }
    call_rcu(&pwq->rcu, rcu_free_pwq);
    if (is_last)
        call_rcu(&wq->rcu, rcu_free_wq);
}

static void init_pwq(pool_workqueue *pwq, workqueue *wq, worker_pool *pool)
{
    // The address shares the data word with the flags, so its low bits must be zero; the cache
    // made in workqueue_init_early aligns objects to 256 bytes for this.
    BUG_ON(uintptr_t(pwq) & ~WORK_PWQ_MASK);
    memset(pwq, 0, sizeof(*pwq));
    pwq->pool = pool;
    pwq->wq = wq;
    // -1 equals no colour, so pwq_dec_nr_in_flight ignores this pool workqueue until a flush sets
    // a real one.
    pwq->flush_color = -1;
    pwq->refcnt = 1;
    INIT_LIST_HEAD(&pwq->inactive_works);
    INIT_LIST_HEAD(&pwq->pending_node);
    INIT_LIST_HEAD(&pwq->pwqs_node);
    INIT_LIST_HEAD(&pwq->mayday_node);
    INIT_WORK(&pwq->mayday_cursor, mayday_cursor_func);
    // The cursor's word names its pool workqueue and has the pending bit set, so it looks like any
    // queued item to code that walks the worklist.
    atomic_long_set(&pwq->mayday_cursor.data,
                    long(u32(uintptr_t(pwq)) | WORK_PENDING | WORK_INACTIVE | WORK_PWQ));
    kthread_init_work(&pwq->release_work, pwq_release_workfn);
}

void link_pwq(pool_workqueue *pwq)
{
    workqueue *wq = pwq->wq;
    // An ordered workqueue uses one pool workqueue both as default and for its CPU, so this is
    // called twice for the same one and the second call must change nothing.
    if (!list_empty(&pwq->pwqs_node))
        return;
    // Joins at the current colour, as flush_workqueue_prep_pwqs expects all of them to be one step
    // behind the colour it sets. The caller holds the workqueue's mutex.
    pwq->work_color = wq->work_color;
    list_add_tail_rcu(&pwq->pwqs_node, &wq->pwqs);
}

// ---- worker pools ---------------------------------------------------------------------------

int init_worker_pool(worker_pool *pool)
{
    raw_spin_lock_init(&pool->lock);
    pool->id = -1;
    pool->cpu = -1;
    pool->node = NUMA_NO_NODE;
    pool->flags |= POOL_CPU_DETACHED;
    pool->watchdog_ts = jiffies;
    INIT_LIST_HEAD(&pool->worklist);
    INIT_LIST_HEAD(&pool->idle_list);
    for (auto &b : pool->busy_hash)
        INIT_HLIST_HEAD(&b);
    timer_setup(&pool->idle_timer, idle_worker_timeout, TIMER_DEFERRABLE);
    INIT_WORK(&pool->idle_cull_work, idle_cull_fn);
    timer_setup(&pool->mayday_timer, pool_mayday_timeout, 0);
    INIT_LIST_HEAD(&pool->workers);
    ida_init(&pool->worker_ida);
    INIT_HLIST_NODE(&pool->hash_node);
    pool->refcnt = 1;
    // The step that can fail comes last. If it does, attrs is null, which tells get_unbound_pool
    // that a plain kfree is enough.
    pool->attrs = alloc_workqueue_attrs();
    if (!pool->attrs)
        return -ENOMEM;
    pool->attrs->affn_scope = wq_affn_scope(WQ_AFFN_NR_TYPES);
    return 0;
}

static int worker_pool_assign_id(worker_pool *pool)
{
    // The upper bound is exclusive, so no pool gets the id WORK_OFFQ_POOL_NONE, which stands for
    // no pool in a data word. The lookup goes with the pool mutex.
    int ret = idr_alloc(&worker_pool_idr, pool, 0, int(WORK_OFFQ_POOL_NONE), GFP_KERNEL);
    if (ret >= 0) {
        pool->id = ret;
        return 0;
    }
    return ret;
}

workqueue_attrs *alloc_workqueue_attrs()
{
    auto *attrs = static_cast<workqueue_attrs *>(kzalloc(sizeof(workqueue_attrs), GFP_KERNEL));
    if (attrs)
        cpumask_copy(&attrs->cpumask, cpu_possible_mask);
    return attrs;
}

void free_workqueue_attrs(workqueue_attrs *attrs) { kfree(attrs); }

void copy_workqueue_attrs(workqueue_attrs *to, const workqueue_attrs *from)
{
    to->nice = from->nice;
    cpumask_copy(&to->cpumask, &from->cpumask);
    cpumask_copy(&to->__pod_cpumask, &from->__pod_cpumask);
    to->affn_strict = from->affn_strict;
    to->affn_scope = from->affn_scope;
    to->ordered = from->ordered;
}

// Resets what does not distinguish one pool from another, so workqueues that differ just in these
// fields can share it. With affn_strict the wider mask is not used either.
static void wqattrs_clear_for_pool(workqueue_attrs *attrs)
{
    attrs->affn_scope = wq_affn_scope(WQ_AFFN_NR_TYPES);
    attrs->ordered = false;
    if (attrs->affn_strict)
        cpumask_copy(&attrs->cpumask, cpu_possible_mask);
}

// Must cover no field that wqattrs_equal ignores, or two equal sets could land in different
// buckets and get separate pools. That is why cpumask is left out for strict attributes in both.
static u32 wqattrs_hash(const workqueue_attrs *attrs)
{
    u32 hash = 0;
    hash = jhash_1word(u32(attrs->nice), hash);
    hash = jhash_1word(attrs->affn_strict, hash);
    hash = jhash(&attrs->__pod_cpumask, sizeof(cpumask), hash);
    if (!attrs->affn_strict)
        hash = jhash(&attrs->cpumask, sizeof(cpumask), hash);
    return hash;
}

static bool wqattrs_equal(const workqueue_attrs *a, const workqueue_attrs *b)
{
    if (a->nice != b->nice || a->affn_strict != b->affn_strict)
        return false;
    if (!cpumask_equal(&a->__pod_cpumask, &b->__pod_cpumask))
        return false;
    if (!a->affn_strict && !cpumask_equal(&a->cpumask, &b->cpumask))
        return false;
    return true;
}

static void rcu_free_pool(rcu_head *rcu)
{
    worker_pool *pool = container_of(rcu, worker_pool, rcu);
    ida_destroy(&pool->worker_ida);
    free_workqueue_attrs(pool->attrs);
    kfree(pool);
}

// Drops one reference, with the pool mutex held. On the last one the pool is made unreachable by
// id and hash, its workers are stopped, its timers and cull item are cancelled, and the memory is
// freed after a grace period for those still looking at it.
static void put_unbound_pool(worker_pool *pool)
{
    if (--pool->refcnt)
        return;
    if (WARN_ON(!(pool->cpu < 0)) || WARN_ON(!list_empty(&pool->worklist)))
        return;
    if (pool->id >= 0)
        idr_remove(&worker_pool_idr, unsigned(pool->id));
    if (!hlist_unhashed(&pool->hash_node))
        hlist_del_init(&pool->hash_node);
    // Become the pool's last manager.
    for (;;) {
        // A worker that manages the pool may be sleeping in the middle of a creation. Taking the
        // manager role waits for that to end and keeps another one from starting.
        while (READ_ONCE(pool->flags) & POOL_MANAGER_ACTIVE)
            schedule_timeout_uninterruptible(1);
        mutex_lock(&wq_pool_attach_mutex);
        raw_spin_lock_irq(&pool->lock);
        if (!(pool->flags & POOL_MANAGER_ACTIVE)) {
            pool->flags |= POOL_MANAGER_ACTIVE;
            break;
        }
        raw_spin_unlock_irq(&pool->lock);
        mutex_unlock(&wq_pool_attach_mutex);
    }
    LIST_HEAD(cull_list);
    while (worker *w = first_idle_worker(pool))
        set_worker_dying(w, &cull_list);
    WARN_ON(pool->nr_workers || pool->nr_idle);
    raw_spin_unlock_irq(&pool->lock);
    detach_dying_workers(&cull_list);
    mutex_unlock(&wq_pool_attach_mutex);
    // Runs after both locks are released, as it sleeps until the threads have exited.
    reap_dying_workers(&cull_list);
    timer_delete_sync(&pool->idle_timer);
    cancel_work_sync(&pool->idle_cull_work);
    timer_delete_sync(&pool->mayday_timer);
    call_rcu(&pool->rcu, rcu_free_pool);
}

// Returns a pool with matching attributes and one more reference, or builds a new one. The caller
// holds the pool mutex, which keeps two callers from creating the same pool twice.
static worker_pool *get_unbound_pool(const workqueue_attrs *attrs)
{
    u32 hash = wqattrs_hash(attrs);
    for (auto *pool : hlist_entries(&unbound_pool_hash[hash & 63], &worker_pool::hash_node))
        if (wqattrs_equal(pool->attrs, attrs)) {
            pool->refcnt++;
            return pool;
        }
    auto *pool = static_cast<worker_pool *>(kzalloc(sizeof(worker_pool), GFP_KERNEL));
    if (!pool || init_worker_pool(pool) < 0)
        goto fail;
    pool->node = 0; // every CPU is on node 0
    copy_workqueue_attrs(pool->attrs, attrs);
    wqattrs_clear_for_pool(pool->attrs);
    if (worker_pool_assign_id(pool) < 0)
        goto fail;
    // Before start-up is complete no threads can be made; workqueue_init gives the pools created
    // until then their first worker.
    if (wq_online && !create_worker(pool))
        goto fail;
    hlist_add_head(&pool->hash_node, &unbound_pool_hash[hash & 63]);
    return pool;
fail:
    if (pool) {
        // With attrs present the pool is complete enough for the normal release, which copes with
        // a missing id or hash entry.
        if (pool->attrs)
            put_unbound_pool(pool);
        else
            kfree(pool);
    }
    return nullptr;
}

pool_workqueue *alloc_unbound_pwq(workqueue *wq, const workqueue_attrs *attrs)
{
    worker_pool *pool = get_unbound_pool(attrs);
    if (!pool)
        return nullptr;
    auto *pwq = static_cast<pool_workqueue *>(kmem_cache_alloc_node_noprof(pwq_cache, GFP_KERNEL, pool->node));
    if (!pwq) {
        // init_pwq has not taken over the pool reference yet, so it must be returned here.
        put_unbound_pool(pool);
        return nullptr;
    }
    init_pwq(pwq, wq, pool);
    return pwq;
}

static void wq_update_node_max_active(workqueue *wq)
{
    // Called while dfl_pwq is not yet set, or before the topology is known, it leaves the starting
    // limits alone; workqueue_init_topology calls it again.
    if (!wq_topo_initialized || !wq->dfl_pwq)
        return;
    int min_active = READ_ONCE(wq->min_active), max_active = READ_ONCE(wq->max_active);
    const cpumask *effective = &wq->dfl_pwq->pool->attrs->__pod_cpumask;
    cpumask online;
    cpumask_and(&online, effective, cpu_online_mask);
    int total = int(cpumask_weight(&online));
    if (!total) {
        WRITE_ONCE(wq->node_nr_active[0]->max, min_active);
    } else {
        int node_cpus = total; // every CPU is on node 0
        // The node's share of max_active by its number of CPUs, rounded up. With one node the
        // share is the whole: for 256 and one CPU, (256 * 1 + 1 - 1) / 1 = 256, which the clamp
        // leaves as it is.
        int v = (max_active * node_cpus + total - 1) / total;
        WRITE_ONCE(wq->node_nr_active[0]->max, clamp(v, min_active, max_active));
    }
    WRITE_ONCE(wq->node_nr_active[1]->max, max_active);
}

void wq_adjust_max_active(workqueue *wq)
{
    int new_max = wq->saved_max_active, new_min = wq->saved_min_active;
    // Nothing changed, so the passes below are not needed; the caller holds the workqueue's mutex,
    // which keeps the saved values stable.
    if (wq->max_active == new_max && wq->min_active == new_min)
        return;
    WRITE_ONCE(wq->max_active, new_max);
    WRITE_ONCE(wq->min_active, new_min);
    if (wq->flags & WQ_UNBOUND)
        wq_update_node_max_active(wq);
    if (!new_max)
        return;
    bool activated;
    // A higher limit frees slots that no finishing item will pass on, so waiting items are
    // activated here. Each pass takes one item per pool workqueue, which shares the new slots
    // evenly, and the loop ends with a pass that activates none.
    do {
        activated = false;
        for (auto *pwq : list_entries(&wq->pwqs, &pool_workqueue::pwqs_node)) {
            unsigned long flags;
            raw_spin_lock_irqsave(&pwq->pool->lock, flags);
            if (pwq_activate_first_inactive(pwq, true)) {
                activated = true;
                kick_pool(pwq->pool);
            }
            raw_spin_unlock_irqrestore(&pwq->pool->lock, flags);
        }
    } while (activated);
}

// ---- changing an unbound workqueue's attributes ---------------------------------------------
//
// A change is prepared whole first (every pool workqueue it needs allocated), so that a failure
// leaves the workqueue as it was; the commit only swaps pointers, and the cleanup drops what the
// context still holds: the replaced pool workqueues after a commit, the new ones after a failure.

namespace {

// Holds one change between its preparation and its end. The commit exchanges the two pool
// workqueue fields with those in use, so the same cleanup fits success and failure.
struct apply_wqattrs_ctx {
    workqueue *wq;
    workqueue_attrs *attrs; // the user's attributes, cut to the possible CPUs
    list_head list;         // on a change of many workqueues at once
    pool_workqueue *dfl_pwq;
    pool_workqueue *pwq_tbl[1]; // CPU 0's
};

void apply_wqattrs_cleanup(apply_wqattrs_ctx *ctx)
{
    if (!ctx)
        return;
    put_pwq_unlocked(ctx->pwq_tbl[0]);
    put_pwq_unlocked(ctx->dfl_pwq);
    free_workqueue_attrs(ctx->attrs);
    kfree(ctx);
}

// Pool mutex held.  The new attributes' CPU mask is cut to unbound_cpumask (all of it when
// nothing is left).
apply_wqattrs_ctx *apply_wqattrs_prepare(workqueue *wq, const workqueue_attrs *attrs, const cpumask *unbound_cpumask)
{
    if (WARN_ON(attrs->affn_scope < 0 || attrs->affn_scope >= WQ_AFFN_NR_TYPES))
        return static_cast<apply_wqattrs_ctx *>(ERR_PTR(-EINVAL));
    auto *ctx = static_cast<apply_wqattrs_ctx *>(kzalloc(sizeof(apply_wqattrs_ctx), GFP_KERNEL));
    workqueue_attrs *new_attrs = alloc_workqueue_attrs();
    if (!ctx || !new_attrs)
        goto out_free;
    INIT_LIST_HEAD(&ctx->list);

    copy_workqueue_attrs(new_attrs, attrs);
    cpumask_and(&new_attrs->cpumask, &new_attrs->cpumask, unbound_cpumask);
    if (cpumask_empty(&new_attrs->cpumask))
        cpumask_copy(&new_attrs->cpumask, unbound_cpumask);
    cpumask_copy(&new_attrs->__pod_cpumask, &new_attrs->cpumask);
    ctx->dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
    if (!ctx->dfl_pwq)
        goto out_free;
    if (new_attrs->ordered) {
        // One pool workqueue fills both slots, and each slot must own a reference because the
        // cleanup and destroy_workqueue drop them separately.
        get_pwq(ctx->dfl_pwq);
        ctx->pwq_tbl[0] = ctx->dfl_pwq;
    } else {
        wq_calc_pod_cpumask(new_attrs, 0);
        ctx->pwq_tbl[0] = alloc_unbound_pwq(wq, new_attrs);
        if (!ctx->pwq_tbl[0])
            goto out_free;
    }

    // What the workqueue keeps: the user's attributes with the mask cut to the possible CPUs.
    copy_workqueue_attrs(new_attrs, attrs);
    cpumask_and(&new_attrs->cpumask, &new_attrs->cpumask, cpu_possible_mask);
    cpumask_copy(&new_attrs->__pod_cpumask, &new_attrs->cpumask);
    ctx->attrs = new_attrs;

    // Ordered: the new pool workqueue's items wait until the old ones are gone.
    if ((wq->flags & WQ_ORDERED) && !list_empty(&wq->pwqs))
        ctx->dfl_pwq->plugged = true;
    ctx->wq = wq;
    return ctx;

out_free:
    // ctx->attrs has not been set on any path to this label, so new_attrs is freed once here and
    // the cleanup gets a null pointer. The cleanup also drops a default pool workqueue that was
    // already made.
    free_workqueue_attrs(new_attrs);
    apply_wqattrs_cleanup(ctx);
    return static_cast<apply_wqattrs_ctx *>(ERR_PTR(-ENOMEM));
}

// Installs the prepared pool workqueues; the context keeps the replaced ones.
void apply_wqattrs_commit(apply_wqattrs_ctx *ctx)
{
    workqueue *wq = ctx->wq;
    mutex_lock(&wq->mutex);
    copy_workqueue_attrs(wq->unbound_attrs, ctx->attrs);
    // Linked before it is published in cpu_pwq, so that a flush, which walks the list, cannot miss
    // items queued through the new pointer.
    link_pwq(ctx->pwq_tbl[0]);
    pool_workqueue *old = wq->cpu_pwq;
    WRITE_ONCE(wq->cpu_pwq, ctx->pwq_tbl[0]);
    ctx->pwq_tbl[0] = old;
    link_pwq(ctx->dfl_pwq);
    old = wq->dfl_pwq;
    wq->dfl_pwq = ctx->dfl_pwq;
    ctx->dfl_pwq = old;
    wq_update_node_max_active(wq);
    mutex_unlock(&wq->mutex);
}

} // namespace

// Called with the pool mutex held. Items already queued stay with the old pool workqueues, which
// live on until their last item has dropped its reference.
int apply_workqueue_attrs_locked(workqueue *wq, const workqueue_attrs *attrs)
{
    if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
        return -EINVAL;
    apply_wqattrs_ctx *ctx = apply_wqattrs_prepare(wq, attrs, &wq_unbound_cpumask);
    if (IS_ERR(ctx))
        return int(PTR_ERR(ctx));
    apply_wqattrs_commit(ctx);
    apply_wqattrs_cleanup(ctx);
    return 0;
}

// Every unbound workqueue follows the new mask, or none does: all changes are prepared before
// the first is committed.  Then workers that belong to no CPU's pool take the mask as their
// allowed CPUs: rescuers between rescues and the workers of detached per-CPU pools.
int workqueue_apply_unbound_cpumask(const cpumask *unbound_cpumask)
{
    LIST_HEAD(ctxs);
    int ret = 0;
    for (auto *wq : list_entries(&workqueues, &workqueue::list)) {
        if (!(wq->flags & WQ_UNBOUND) || (wq->flags & WQ_DESTROYING))
            continue;
        apply_wqattrs_ctx *ctx = apply_wqattrs_prepare(wq, wq->unbound_attrs, unbound_cpumask);
        if (IS_ERR(ctx)) {
            ret = int(PTR_ERR(ctx));
            break;
        }
        list_add_tail(&ctx->list, &ctxs);
    }
    // Goes through the prepared changes in both cases: after a failure they are just dropped, and
    // otherwise each is committed first and the cleanup releases the replaced ones.
    for (auto *ctx : list_entries_safe(&ctxs, &apply_wqattrs_ctx::list)) {
        if (!ret)
            apply_wqattrs_commit(ctx);
        apply_wqattrs_cleanup(ctx);
    }
    if (ret)
        return ret;
    mutex_lock(&wq_pool_attach_mutex);
    cpumask_copy(&wq_unbound_cpumask, unbound_cpumask);
    for (auto *wq : list_entries(&workqueues, &workqueue::list))
        if (wq->rescuer && !wq->rescuer->pool)
            unbind_worker(wq->rescuer);
    for (worker_pool &pool : cpu_worker_pools) {
        if (!(pool.flags & POOL_CPU_DETACHED))
            continue;
        for (auto *w : list_entries(&pool.workers, &worker::node))
            unbind_worker(w);
    }
    mutex_unlock(&wq_pool_attach_mutex);
    return 0;
}

int apply_workqueue_attrs(workqueue *wq, const workqueue_attrs *attrs)
{
    mutex_lock(&wq_pool_mutex);
    int ret = apply_workqueue_attrs_locked(wq, attrs);
    mutex_unlock(&wq_pool_mutex);
    return ret;
}

// ---- creating and destroying workqueues -----------------------------------------------------

static int alloc_and_link_pwqs(workqueue *wq)
{
    // A per-CPU or bottom-half workqueue uses a fixed pool and needs one pool workqueue linked to
    // it. Index 1 is the high-priority pool.
    if (!(wq->flags & WQ_UNBOUND)) {
        worker_pool *pools = (wq->flags & WQ_BH) ? bh_worker_pools : cpu_worker_pools;
        worker_pool *pool = &pools[(wq->flags & WQ_HIGHPRI) ? 1 : 0];
        auto *pwq = static_cast<pool_workqueue *>(kmem_cache_alloc_node_noprof(pwq_cache, GFP_KERNEL, pool->node));
        if (!pwq)
            return -ENOMEM;
        init_pwq(pwq, wq, pool);
        mutex_lock(&wq->mutex);
        link_pwq(pwq);
        wq->cpu_pwq = pwq;
        mutex_unlock(&wq->mutex);
        return 0;
    }
    int highpri = (wq->flags & WQ_HIGHPRI) ? 1 : 0;
    int ret = apply_workqueue_attrs_locked(wq, (wq->flags & WQ_ORDERED) ? ordered_wq_attrs[highpri] : unbound_std_wq_attrs[highpri]);
    // An ordered workqueue must have its default pool workqueue as the sole list entry; a second
    // one could run items in parallel with the first.
    if (!ret && (wq->flags & WQ_ORDERED) &&
        WARN(!(wq->dfl_pwq && wq->pwqs.next == &wq->dfl_pwq->pwqs_node && wq->pwqs.prev == &wq->dfl_pwq->pwqs_node),
             "ordering guarantee broken for workqueue %s\n", wq->name))
        ret = -EINVAL;
    return ret;
}

static int wq_clamp_max_active(int max_active, unsigned flags, const char *name)
{
    (void)flags;
    if (max_active < 1 || max_active > WQ_MAX_ACTIVE)
        pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
                max_active, name, 1, WQ_MAX_ACTIVE);
    // Out-of-range requests are corrected rather than refused: 0 becomes 1 here, although
    // __alloc_workqueue turns 0 into the default before it calls.
    return clamp(max_active, 1, WQ_MAX_ACTIVE);
}

static void free_wq_parts(workqueue *wq)
{
    kfree(wq->node_nr_active[0]);
    kfree(wq->node_nr_active[1]);
    free_workqueue_attrs(wq->unbound_attrs);
    kfree(wq);
}

static workqueue *__alloc_workqueue(const char *fmt, unsigned flags, int max_active, va_list args)
{
    if (flags & WQ_BH) {
        // Bottom-half workqueues accept few flags and no limit of their own, since one worker per
        // pool runs their items one after the other.
        if (WARN_ON_ONCE(flags & ~(WQ_BH | WQ_HIGHPRI | WQ_PERCPU)))
            return nullptr;
        if (WARN_ON_ONCE(max_active))
            return nullptr;
    }
    // Must come before the attributes are allocated, as it can turn a per-CPU workqueue into an
    // unbound one.
    if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
        flags |= WQ_UNBOUND;
    auto *wq = static_cast<workqueue *>(kzalloc(sizeof(workqueue), GFP_KERNEL));
    if (!wq)
        return nullptr;
    if (flags & WQ_UNBOUND) {
        wq->unbound_attrs = alloc_workqueue_attrs();
        if (!wq->unbound_attrs) {
            kfree(wq);
            return nullptr;
        }
    }
    va_list copy;
    // vsnprintf uses up the list it is given, so it works on a copy and the caller's args stay
    // usable.
    va_copy(copy, args);
    int name_len = vsnprintf(wq->name, sizeof(wq->name), fmt, copy);
    va_end(copy);
    if (name_len >= WQ_NAME_LEN)
        pr_warn_once("workqueue: name exceeds WQ_NAME_LEN. Truncating to: %s\n", wq->name);
    if (flags & WQ_BH) {
        max_active = 2147483647;
    } else {
        max_active = max_active ? max_active : WQ_DFL_ACTIVE;
        max_active = wq_clamp_max_active(max_active, flags, wq->name);
    }
    wq->flags = flags;
    wq->max_active = wq->saved_max_active = max_active;
    // An unbound workqueue gets at least this many slots on a node, but not more than its whole
    // limit: a max_active of 1 gives a minimum of 1.
    wq->min_active = wq->saved_min_active = min(max_active, WQ_DFL_MIN_ACTIVE);
    mutex_init(&wq->mutex);
    atomic_set(&wq->nr_pwqs_to_flush, 0);
    INIT_LIST_HEAD(&wq->pwqs);
    INIT_LIST_HEAD(&wq->flusher_queue);
    INIT_LIST_HEAD(&wq->flusher_overflow);
    INIT_LIST_HEAD(&wq->maydays);
    INIT_LIST_HEAD(&wq->list);
    if (flags & WQ_UNBOUND) {
        for (auto &nna : wq->node_nr_active) {
            nna = static_cast<wq_node_nr_active *>(kzalloc(sizeof(wq_node_nr_active), GFP_KERNEL));
            if (!nna) {
                free_wq_parts(wq);
                return nullptr;
            }
            // A starting limit that lets items run before wq_update_node_max_active has computed
            // the real one.
            nna->max = WQ_DFL_MIN_ACTIVE;
            atomic_set(&nna->nr, 0);
            raw_spin_lock_init(&nna->lock);
            INIT_LIST_HEAD(&nna->pending_pwqs);
        }
    }
    mutex_lock(&wq_pool_mutex);
    if (alloc_and_link_pwqs(wq) < 0) {
        mutex_unlock(&wq_pool_mutex);
        // What was linked goes back through the release path.
        if (wq->cpu_pwq || wq->dfl_pwq) {
            wq->flags |= WQ_DESTROYING;
            put_pwq_unlocked(wq->cpu_pwq);
            put_pwq_unlocked(wq->dfl_pwq);
        } else {
            free_wq_parts(wq);
        }
        return nullptr;
    }
    mutex_lock(&wq->mutex);
    wq_adjust_max_active(wq);
    mutex_unlock(&wq->mutex);
    list_add_tail_rcu(&wq->list, &workqueues);
    // Workqueues made before start-up get their rescuer in workqueue_init. On failure the pool
    // mutex is released first, because destroy_workqueue takes it.
    if (wq_online && init_rescuer(wq) < 0) {
        mutex_unlock(&wq_pool_mutex);
        destroy_workqueue(wq);
        return nullptr;
    }
    mutex_unlock(&wq_pool_mutex);
    if ((wq->flags & WQ_SYSFS) && wq_sysfs && wq_sysfs->register_wq(wq)) {
        destroy_workqueue(wq);
        return nullptr;
    }
    return wq;
}

workqueue *alloc_workqueue_noprof(const char *fmt, unsigned flags, int max_active, ...)
{
    va_list args;
    va_start(args, max_active);
    workqueue *wq = __alloc_workqueue(fmt, flags, max_active, args);
    va_end(args);
    return wq;
}

// After a drain this should be false for each pool workqueue. The default one may have more than
// one reference, as it can also be the one in cpu_pwq; for the others a count above one means that
// something still uses it.
static bool pwq_busy(pool_workqueue *pwq)
{
    for (int i = 0; i < WORK_NR_COLORS; i++)
        if (pwq->nr_in_flight[i])
            return true;
    if (pwq != pwq->wq->dfl_pwq && pwq->refcnt > 1)
        return true;
    if (!pwq_is_empty(pwq))
        return true;
    return false;
}

const wq_sysfs_calls *wq_sysfs;

void destroy_workqueue(workqueue *wq)
{
    if (wq_sysfs)
        wq_sysfs->unregister_wq(wq);
    mutex_lock(&wq->mutex);
    // Set under the mutex before draining: it stops new items from outside and makes
    // workqueue_apply_unbound_cpumask skip this workqueue.
    wq->flags |= WQ_DESTROYING;
    mutex_unlock(&wq->mutex);
    drain_workqueue(wq);
    if (wq->rescuer) {
        worker *rescuer = wq->rescuer;
        raw_spin_lock_irq(&wq_mayday_lock);
        // Cleared under the mayday lock so that send_mayday stops calling. kthread_stop then
        // returns after the rescuer has served the remaining calls, and its record can be freed.
        wq->rescuer = nullptr;
        raw_spin_unlock_irq(&wq_mayday_lock);
        kthread_stop(rescuer->task);
        kfree(rescuer);
    }
    mutex_lock(&wq_pool_mutex);
    mutex_lock(&wq->mutex);
    for (auto *pwq : list_entries(&wq->pwqs, &pool_workqueue::pwqs_node)) {
        raw_spin_lock_irq(&pwq->pool->lock);
        // A busy pool workqueue means that items could still refer to the workqueue, so it is
        // reported and deliberately left allocated instead of being freed under them.
        if (pwq_busy(pwq)) {
            pr_warn("%s: %s has the following busy pwq\n", "destroy_workqueue", wq->name);
            show_pwq(pwq);
            raw_spin_unlock_irq(&pwq->pool->lock);
            mutex_unlock(&wq->mutex);
            mutex_unlock(&wq_pool_mutex);
            show_one_workqueue(wq);
            return;
        }
        raw_spin_unlock_irq(&pwq->pool->lock);
    }
    mutex_unlock(&wq->mutex);
    list_del_rcu(&wq->list);
    mutex_unlock(&wq_pool_mutex);
    // Dropping these references can start the release that frees the workqueue. The read section
    // delays that, as the freeing goes through call_rcu.
    rcu_read_lock();
    pool_workqueue *cpu_pwq = wq->cpu_pwq, *dfl = wq->dfl_pwq;
    wq->cpu_pwq = nullptr;
    wq->dfl_pwq = nullptr;
    put_pwq_unlocked(cpu_pwq);
    put_pwq_unlocked(dfl);
    rcu_read_unlock();
}

void workqueue_set_max_active(workqueue *wq, int max_active)
{
    // An ordered workqueue depends on its limit of one, and bottom-half ones have none, so neither
    // may be changed.
    if (WARN_ON(wq->flags & (WQ_BH | WQ_ORDERED)))
        return;
    max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);
    mutex_lock(&wq->mutex);
    wq->saved_max_active = max_active;
    if (wq->flags & WQ_UNBOUND)
        wq->saved_min_active = min(wq->saved_min_active, max_active);
    wq_adjust_max_active(wq);
    mutex_unlock(&wq->mutex);
}

void workqueue_set_min_active(workqueue *wq, int min_active)
{
    // Accepts unbound workqueues that are neither ordered nor bottom half; a per-node minimum has
    // no meaning for the others.
    if (WARN_ON((wq->flags & (WQ_BH | WQ_UNBOUND | WQ_ORDERED)) != WQ_UNBOUND))
        return;
    mutex_lock(&wq->mutex);
    wq->saved_min_active = clamp(min_active, 0, wq->saved_max_active);
    wq_adjust_max_active(wq);
    mutex_unlock(&wq->mutex);
}

// ---- diagnostics of one worker ----------------------------------------------------------------

void set_worker_desc(const char *fmt, ...)
{
    worker *w = current_wq_worker();
    if (w) {
        va_list args;
        va_start(args, fmt);
        vsnprintf(w->desc, sizeof(w->desc), fmt, args);
        va_end(args);
    }
}

// Used for dumps of a task that may be in any state and without locks. Pointers are therefore read
// with copy_from_kernel_nofault, which fails instead of faulting, and the zeroed locals stand in
// for whatever cannot be read.
void print_worker_info(const char *log_lvl, task_struct *task)
{
    if (!(task->flags & PF_WQ_WORKER))
        return;
    worker *w = nullptr;
    work_func_t fn = nullptr;
    pool_workqueue *pwq = nullptr;
    workqueue *wq = nullptr;
    char name[WQ_NAME_LEN] = {};
    char desc[WORKER_DESC_LEN] = {};
    kthread_record *k = to_kthread(task);
    void *data = nullptr;
    if (k)
        copy_from_kernel_nofault(&data, &k->data, sizeof(data));
    w = static_cast<worker *>(data);
    if (!w)
        return;
    copy_from_kernel_nofault(&fn, &w->current_func, sizeof(fn));
    copy_from_kernel_nofault(&pwq, &w->current_pwq, sizeof(pwq));
    if (pwq)
        copy_from_kernel_nofault(&wq, &pwq->wq, sizeof(wq));
    if (wq)
        copy_from_kernel_nofault(name, wq->name, sizeof(name) - 1);
    // One byte less than the buffer is copied, so its last zero remains and the string is
    // terminated.
    copy_from_kernel_nofault(desc, w->desc, sizeof(desc) - 1);
    if (fn || name[0] || desc[0]) {
        printk("%sWorkqueue: %s %ps", log_lvl, name, reinterpret_cast<void *>(fn));
        if (strcmp(name, desc))
            pr_cont(" (%s)", desc);
        pr_cont("\n");
    }
}

void wq_worker_comm(char *buf, size_t size, task_struct *task)
{
    // Keeps the worker from leaving its pool or ending while its record is read, since
    // set_pf_worker takes the same mutex before the thread exits.
    mutex_lock(&wq_pool_attach_mutex);
    if (task->flags & PF_WQ_WORKER) {
        auto *w = static_cast<worker *>(kthread_data(task));
        worker_pool *pool = w->pool;
        int off = format_worker_id(buf, size, w, pool);
        if (pool) {
            raw_spin_lock_irq(&pool->lock);
            // The returned length can be negative or exceed the buffer when the name was cut, so
            // it is checked before it is used as an offset. A plus sign marks the item being run
            // and a minus sign the last one.
            if (w->desc[0] && off >= 0 && size_t(off) < size) {
                if (w->current_work)
                    scnprintf(buf + off, size - size_t(off), "+%s", w->desc);
                else
                    scnprintf(buf + off, size - size_t(off), "-%s", w->desc);
            }
            raw_spin_unlock_irq(&pool->lock);
        }
    } else {
        strscpy(buf, task->comm, size);
    }
    mutex_unlock(&wq_pool_attach_mutex);
}

// ---- start-up -------------------------------------------------------------------------------

static void bh_pool_kick_normal(irq_work *) { raise_softirq_irqoff(TASKLET_SOFTIRQ); }
static void bh_pool_kick_highpri(irq_work *) { raise_softirq_irqoff(HI_SOFTIRQ); }

// Sets up a fixed pool for one CPU. Failure stops the boot, as the system cannot run without these
// pools.
static void init_cpu_worker_pool(worker_pool *pool, int cpu, int nice)
{
    BUG_ON(init_worker_pool(pool));
    pool->cpu = cpu;
    cpumask_clear(&pool->attrs->cpumask);
    cpumask_set_cpu(unsigned(cpu), &pool->attrs->cpumask);
    cpumask_copy(&pool->attrs->__pod_cpumask, &pool->attrs->cpumask);
    pool->attrs->nice = nice;
    pool->attrs->affn_strict = true;
    pool->node = 0;
    mutex_lock(&wq_pool_mutex);
    BUG_ON(worker_pool_assign_id(pool));
    mutex_unlock(&wq_pool_mutex);
}

// First stage, before threads can be created: pools, attributes and the system workqueues are made
// so that items can already be queued. They wait on the worklists until workqueue_init provides
// workers.
void workqueue_init_early()
{
    int std_nice[NR_STD_WORKER_POOLS] = {0, HIGHPRI_NICE_LEVEL};
    mutex_init(&wq_pool_mutex);
    mutex_init(&wq_pool_attach_mutex);
    idr_init(&worker_pool_idr);
    raw_spin_lock_init(&wq_mayday_lock);
    cpumask_copy(&wq_unbound_cpumask, cpu_possible_mask);
    cpumask_copy(&wq_requested_unbound_cpumask, &wq_unbound_cpumask);
    cpumask_clear(&wq_isolated_cpumask);
    workqueue_restrict_unbound_cpumask_boot();
    for (auto &b : unbound_pool_hash)
        INIT_HLIST_HEAD(&b);
    pwq_cache = kmem_cache_create("pool_workqueue", sizeof(pool_workqueue), 256, 0, nullptr);
    BUG_ON(!pwq_cache);
    kthread_init_worker(&pwq_release_worker);

    for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
        worker_pool *pool = &bh_worker_pools[i];
        init_cpu_worker_pool(pool, 0, std_nice[i]);
        pool->flags |= POOL_BH;
        init_irq_work(&pool->bh_pending_irq_work, i ? bh_pool_kick_highpri : bh_pool_kick_normal);
    }
    for (int i = 0; i < NR_STD_WORKER_POOLS; i++)
        init_cpu_worker_pool(&cpu_worker_pools[i], 0, std_nice[i]);

    for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
        workqueue_attrs *attrs = alloc_workqueue_attrs();
        BUG_ON(!attrs);
        attrs->nice = std_nice[i];
        unbound_std_wq_attrs[i] = attrs;
        attrs = alloc_workqueue_attrs();
        BUG_ON(!attrs);
        attrs->nice = std_nice[i];
        // Makes apply_wqattrs_prepare use a single pool workqueue for both slots, on which the
        // ordering depends.
        attrs->ordered = true;
        ordered_wq_attrs[i] = attrs;
    }

    system_wq = alloc_workqueue("events", WQ_PERCPU, 0);
    system_percpu_wq = alloc_workqueue("events", WQ_PERCPU, 0);
    system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI | WQ_PERCPU, 0);
    system_long_wq = alloc_workqueue("events_long", WQ_PERCPU, 0);
    system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_MAX_ACTIVE);
    system_dfl_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_MAX_ACTIVE);
    system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE | WQ_PERCPU, 0);
    system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT | WQ_PERCPU, 0);
    system_freezable_power_efficient_wq =
        alloc_workqueue("events_freezable_pwr_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT | WQ_PERCPU, 0);
    system_bh_wq = alloc_workqueue("events_bh", WQ_BH | WQ_PERCPU, 0);
    system_bh_highpri_wq = alloc_workqueue("events_bh_highpri", WQ_BH | WQ_HIGHPRI | WQ_PERCPU, 0);
    system_dfl_long_wq = alloc_workqueue("events_dfl_long", WQ_UNBOUND, WQ_MAX_ACTIVE);
    BUG_ON(!system_wq || !system_percpu_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq ||
           !system_dfl_wq || !system_freezable_wq || !system_power_efficient_wq ||
           !system_freezable_power_efficient_wq || !system_bh_wq || !system_bh_highpri_wq || !system_dfl_long_wq);
}

// Picks the threshold from the speed of the CPU, unless a parameter has set it. The base is 10 ms,
// stretched on slow machines in proportion. With loops_per_tick at 1,000,000 the estimate is 2 *
// 1000 = 2000, so the threshold becomes 10000 * 4000 / 2000 = 20000 microseconds. Below 500,000
// the division gives zero, the estimate becomes 1 and the result is capped at one second.
static void wq_cpu_intensive_thresh_init()
{
    if (wq_cpu_intensive_thresh_us != ~0ul)
        return;
    unsigned long thresh = 10000;
    unsigned long bogo = max(1ul, loops_per_tick / 500000 * 1000);
    if (bogo < 4000)
        thresh = min(10000ul * 4000 / bogo, 1000000ul);
    wq_cpu_intensive_thresh_us = thresh;
}

// Second stage, once threads can be created: starts the release thread, then the rescuers of the
// workqueues made so far, then the first worker of each pool. wq_online is set after that, and
// from then on creating and flushing work in the normal way.
void workqueue_init()
{
    task_struct *t = kthread_create(kthread_worker_fn, &pwq_release_worker, "pool_workqueue_release");
    BUG_ON(IS_ERR(t));
    pwq_release_worker.task = t;
    wake_up_process(t);
    wq_cpu_intensive_thresh_init();

    mutex_lock(&wq_pool_mutex);
    for (auto &pool : bh_worker_pools)
        pool.node = 0;
    for (auto &pool : cpu_worker_pools)
        pool.node = 0;
    for (auto *wq : list_entries(&workqueues, &workqueue::list))
        WARN(init_rescuer(wq), "workqueue: failed to create early rescuer for %s", wq->name);
    mutex_unlock(&wq_pool_mutex);

    for (auto &pool : bh_worker_pools)
        BUG_ON(!create_worker(&pool));
    for (auto &pool : cpu_worker_pools) {
        // Cleared before the first worker is made, so that worker_attach_to_pool ties it to the
        // pool's CPU instead of marking it unbound.
        pool.flags &= ~POOL_CPU_DETACHED;
        BUG_ON(!create_worker(&pool));
    }
    for (auto &bucket : unbound_pool_hash)
        for (auto *pool : hlist_entries(&bucket, &worker_pool::hash_node))
            BUG_ON(!create_worker(pool));
    wq_online = true;
    // Items queued before the first workers wait on their pools: kick them now.
    worker_pool *const std_pools[] = {bh_worker_pools, cpu_worker_pools};
    for (worker_pool *pools : std_pools)
        for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
            // Items queued early found no idle worker to wake, and no later event would do it for
            // them.
            raw_spin_lock_irq(&pools[i].lock);
            kick_pool(&pools[i]);
            raw_spin_unlock_irq(&pools[i].lock);
        }
    for (auto &bucket : unbound_pool_hash)
        for (auto *pool : hlist_entries(&bucket, &worker_pool::hash_node)) {
            raw_spin_lock_irq(&pool->lock);
            kick_pool(pool);
            raw_spin_unlock_irq(&pool->lock);
        }
}

// Last stage: from here the node limits of unbound workqueues are computed from their CPU masks,
// and those made earlier are brought up to date.
void workqueue_init_topology()
{
    mutex_lock(&wq_pool_mutex);
    wq_topo_initialized = true;
    unbound_wq_update_all();
    for (auto *wq : list_entries(&workqueues, &workqueue::list))
        if (wq->flags & WQ_UNBOUND) {
            mutex_lock(&wq->mutex);
            wq_update_node_max_active(wq);
            mutex_unlock(&wq->mutex);
        }
    mutex_unlock(&wq_pool_mutex);
}

} // namespace vorel
