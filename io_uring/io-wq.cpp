// The worker pool: per-task pools of "iou-wrk-<pid>" I/O threads that run requests which
// could not complete without blocking.  Each pool has a bounded account (work that finishes in
// bounded time) and an unbounded one, each with its own worker limit; work hashed to one of 32
// buckets (writes to one file) runs one item at a time, in order; idle workers leave after 5 s
// (not the account's last one); queued items can be cancelled (run to fail as cancelled) and
// running ones flagged and signalled.
#include "io_uring.h"

#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/cpuhotplug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/task.h>
#include <vorel/sprintf.h>

namespace vorel {

namespace {

// Bit numbers within io_wq::state, for set_bit and test_bit; the IO_WORKER_F_ values below are
// masks to be or-ed into io_worker::flags, so the two sets cannot be used with each other's
// operations.
constexpr unsigned long IO_WQ_BIT_EXIT = 0;
constexpr unsigned long IO_WQ_BIT_EXIT_ON_IDLE = 1;
constexpr unsigned IO_WQ_ACCT_BOUND = 0;
constexpr unsigned IO_WQ_ACCT_UNBOUND = 1;
constexpr long WORKER_IDLE_TIMEOUT = 5 * HZ;
constexpr u32 IO_WORKER_F_UP = 0x1;
constexpr u32 IO_WORKER_F_RUNNING = 0x2;
// Set while the worker's free_link is on its account's free list. The flag and the link change
// together under workers_lock, and the exit path relies on the flag to know whether there is a
// link to remove.
constexpr u32 IO_WORKER_F_FREE = 0x4;

// One of a pool's two independent sets of workers and queued work. workers_lock covers the worker
// counts and both worker lists, while lock covers the queue, so enqueueing does not contend with a
// walk over the workers.
struct io_wq_acct {
    spinlock_t workers_lock;
    unsigned max_workers;
    unsigned nr_workers;
    // Workers that are not blocked, plus creations under way. Zero tells io_wq_enqueue that nobody
    // is about to look at the queue, so each path that raises it for a new worker must give it
    // back if that worker does not come about.
    atomic_t nr_running;
    list_head free_list;
    list_head all_list;
    spinlock_t lock; // the work list, the hash tails and the stall flag
    io_wq_work_item *first;
    io_wq_work_item *last;
    // Set when a scan of the queue found nothing but items whose hash buckets were taken. It makes
    // acct_has_work answer no, so that idle workers sleep instead of rescanning a list they cannot
    // take from.
    bool stalled;
};

} // namespace

// The state of one thread, allocated by create_io_worker and freed by the thread itself at the end
// of io_wq_worker. Others that use it outside the list locks hold ref.
struct io_worker {
    refcount_t ref;
    u32 flags;
    list_head free_link;
    list_head all_link;
    task_struct *task;
    io_wq *wq;
    io_wq_acct *acct;
    io_wq_work_item *cur_work;
    spinlock_t lock;
    // Completed when ref falls to zero; the exiting thread waits on it before it unlinks and frees
    // the structure.
    completion ref_done;
    // Bit 0 is set while create_work is queued on the owning task. The callback head is embedded
    // here, so a worker can have one creation request outstanding at a time.
    unsigned long create_state;
    callback_head create_work;
};

// A pool serving one task. It is allocated zeroed, so state, the queues and the hash tails start
// out empty.
struct io_wq {
    unsigned long state;
    io_wq_hash *hash;
    // One reference for the pool itself, one per worker and one per queued creation request. The
    // last put completes worker_done, which io_wq_put_and_exit waits for before it frees the pool.
    atomic_t worker_refs;
    completion worker_done;
    task_struct *task;
    // The pool's entry on the wait queue of the shared hash. An empty list entry means it is not
    // armed, which is how a second arming is avoided when both accounts stall.
    wait_queue_entry wait;
    io_wq_acct acct[2];
    // The last queued item of a bucket, so that a new item of the same bucket can be placed right
    // behind it without walking the queue.
    io_wq_work_item *hash_tail[IO_WQ_HASH_BUCKETS];
    cpumask cpu_mask; // where the pool's workers may run
    hlist_node cpuhp_node; // in the "io-wq/online" state while the pool exists
};

namespace {

io_wq_acct *io_work_get_acct(io_wq *wq, io_wq_work_item *work)
{
    return &wq->acct[(atomic_read(&work->flags) & IO_WQ_WORK_UNBOUND) ? IO_WQ_ACCT_UNBOUND : IO_WQ_ACCT_BOUND];
}

bool io_wq_is_hashed(io_wq_work_item *work) { return atomic_read(&work->flags) & IO_WQ_WORK_HASHED; }
// The shift binds tighter than the mask, so this takes the five bits that start at
// IO_WQ_HASH_SHIFT and gives 0 to 31. A shifted value of 37 (0x25), for instance, would give
// bucket 5.
unsigned io_get_work_hash(io_wq_work_item *work) { return u32(atomic_read(&work->flags)) >> IO_WQ_HASH_SHIFT & 0x1f; }

void set_notify_signal(task_struct *task)
{
    // The wake-up is sent just for the call that turns the flag on; while it is still set, the
    // task has a notification pending and needs no second one.
    if (!test_and_set_tsk_thread_flag(task, tif_notify_signal))
        wake_up_state(task, TASK_INTERRUPTIBLE);
}

// Fails once the count has reached zero, which is when the worker has dropped its own reference
// and is on its way out. A caller that gets false must leave that worker alone.
__always_inline bool io_worker_get(io_worker *worker) { return refcount_inc_not_zero(&worker->ref); }
__always_inline void io_worker_release(io_worker *worker)
{
    if (refcount_dec_and_test(&worker->ref))
        complete(&worker->ref_done);
}

void io_worker_ref_put(io_wq *wq)
{
    if (atomic_dec_and_test(&wq->worker_refs))
        complete(&wq->worker_done);
}

bool acct_has_work(io_wq_acct *acct) { return acct->first && !acct->stalled; }

// Runs a work item that will never be issued: it completes as cancelled.
void io_run_cancel(io_wq_work_item *work)
{
    // The cancel flag goes on before the submit call so that the item is seen as cancelled when it
    // runs. io_wq_free_work hands back a follow-on item if there is one, and the loop cancels that
    // too, until the chain ends.
    do {
        atomic_or(int(IO_WQ_WORK_CANCEL), &work->flags);
        io_wq_submit_work(work);
        work = io_wq_free_work(work);
    } while (work);
}

// Wakes the first free worker that is not already exiting and tells whether one was found. The
// worker stays on the free list until it takes an item in io_worker_handle_work, so two calls in
// quick succession can pick the same one.
__always_inline bool io_acct_activate_free_worker(io_wq_acct *acct)
{
    for (auto *worker : list_entries(&acct->free_list, &io_worker::free_link)) {
        if (!io_worker_get(worker))
            continue;
        wake_up_process(worker->task);
        io_worker_release(worker);
        return true;
    }
    return false;
}

int io_wq_worker(void *data);

// Expects the caller to have counted the new worker already in nr_workers, nr_running and
// worker_refs. On success the thread inherits those counts and drops them as it exits; on failure
// they are undone here and false is returned.
bool create_io_worker(io_wq *wq, io_wq_acct *acct)
{
    auto *worker = static_cast<io_worker *>(kzalloc(sizeof(io_worker), GFP_KERNEL));
    if (worker) {
        refcount_set(&worker->ref, 1);
        worker->wq = wq;
        worker->acct = acct;
        spin_lock_init(&worker->lock);
        init_completion(&worker->ref_done);
        task_struct *tsk = create_io_thread(io_wq_worker, worker, -1);
        if (!IS_ERR(tsk)) {
            // The task pointer, the CPU mask and the list links are all set before
            // wake_up_new_task, because list walkers use worker->task and the thread itself
            // expects to start linked and marked free.
            worker->task = tsk;
            set_cpus_allowed_ptr(tsk, &wq->cpu_mask);
            spin_lock(&acct->workers_lock);
            list_add(&worker->free_link, &acct->free_list);
            list_add(&worker->all_link, &acct->all_list);
            worker->flags |= IO_WORKER_F_FREE;
            spin_unlock(&acct->workers_lock);
            wake_up_new_task(tsk);
            return true;
        }
        // The thread was not created and the worker is not on any list yet, so nobody else can
        // hold a pointer to it.
        kfree(worker);
    }
    // Undo the counts taken for it.
    atomic_dec(&acct->nr_running);
    spin_lock(&acct->workers_lock);
    acct->nr_workers--;
    bool last = acct->nr_workers == 0;
    spin_unlock(&acct->workers_lock);
    io_worker_ref_put(wq);
    if (last) {
        // Without any worker the queued work would wait forever: it completes cancelled.
        spin_lock(&acct->lock);
        // The whole list is detached under the lock and cancelled after it is released. The next
        // pointer is read first, since the item is finished once io_run_cancel returns.
        io_wq_work_item *work = acct->first;
        acct->first = acct->last = nullptr;
        spin_unlock(&acct->lock);
        while (work) {
            io_wq_work_item *next = work->next;
            io_run_cancel(work);
            work = next;
        }
    }
    return false;
}

// Starts a worker if the account has room. True also covers the case where the limit is reached
// and nothing was started, since the existing workers will get to the queue; false means that a
// creation was tried and failed.
bool io_wq_create_worker(io_wq *wq, io_wq_acct *acct)
{
    static bool warned;
    if (unlikely(!acct->max_workers)) {
        if (!warned) {
            warned = true;
            pr_warn_once("io-wq is not configured for unbound workers");
        }
    }
    spin_lock(&acct->workers_lock);
    if (acct->nr_workers >= acct->max_workers) {
        spin_unlock(&acct->workers_lock);
        return true;
    }
    // The slot is reserved under the lock, before the slow creation, so that concurrent callers
    // cannot pass the limit together. With a limit of 4 and 3 workers, the first caller raises the
    // count to 4 and the second returns at the test above.
    acct->nr_workers++;
    spin_unlock(&acct->workers_lock);
    atomic_inc(&acct->nr_running);
    atomic_inc(&wq->worker_refs);
    return create_io_worker(wq, acct);
}

// A creation request handled in the owning task (asked for by a worker that went to sleep).
void create_worker_cb(callback_head *cb)
{
    io_worker *worker = container_of(cb, io_worker, create_work);
    io_wq *wq = worker->wq;
    io_wq_acct *acct = worker->acct;
    // The request arrived with one nr_running count taken by io_wq_worker_sleeping. It passes to
    // the new worker if one is created, and is dropped if a free worker could be woken instead or
    // the account is full.
    if (!io_acct_activate_free_worker(acct)) {
        spin_lock(&acct->workers_lock);
        bool room = acct->nr_workers < acct->max_workers;
        if (room)
            acct->nr_workers++;
        spin_unlock(&acct->workers_lock);
        if (room) {
            atomic_inc(&wq->worker_refs);
            create_io_worker(wq, acct);
        } else {
            atomic_dec(&acct->nr_running);
        }
    } else {
        atomic_dec(&acct->nr_running);
    }
    // The bit is cleared while the reference is still held: after the release, the worker may
    // finish its exit and be freed. The pool reference goes last because it keeps wq valid up to
    // here.
    clear_bit(0, &worker->create_state);
    io_worker_release(worker);
    io_worker_ref_put(wq);
}

// Asks the owning task to create a worker, as the caller is about to block and cannot do it
// itself. The caller has already raised nr_running; every path that does not queue the request
// lowers it again at the fail label.
void io_queue_worker_create(io_worker *worker, io_wq_acct *acct)
{
    io_wq *wq = worker->wq;
    if (test_bit(IO_WQ_BIT_EXIT, &wq->state))
        goto fail;
    // The queued callback lives inside the worker, so this reference must last until
    // create_worker_cb or io_wq_put_and_exit has dealt with it.
    if (!io_worker_get(worker))
        goto fail;
    if (test_and_set_bit(0, &worker->create_state)) {
        io_worker_release(worker);
        goto fail;
    }
    atomic_inc(&wq->worker_refs);
    init_task_work(&worker->create_work, create_worker_cb);
    if (!task_work_add(wq->task, &worker->create_work, TWA_SIGNAL))
        return;
    // Adding the task work failed, so the bit and both references are given back in the order
    // create_worker_cb uses, before the count is dropped below.
    clear_bit(0, &worker->create_state);
    io_worker_release(worker);
    io_worker_ref_put(wq);
fail:
    atomic_dec(&acct->nr_running);
}

// Appends an unhashed item, but puts a hashed one directly behind the last of its bucket so that a
// bucket forms one contiguous run. If A1 and A2 share a bucket and B1 does not, queueing A1, B1,
// A2 gives A1, A2, B1. The caller holds the account's lock.
void io_wq_insert_work(io_wq *wq, io_wq_acct *acct, io_wq_work_item *work)
{
    work->next = nullptr;
    if (!io_wq_is_hashed(work)) {
    append:
        if (acct->last)
            acct->last->next = work;
        else
            acct->first = work;
        acct->last = work;
        return;
    }
    unsigned hash = io_get_work_hash(work);
    io_wq_work_item *tail = wq->hash_tail[hash];
    wq->hash_tail[hash] = work;
    if (!tail)
        goto append;
    work->next = tail->next;
    tail->next = work;
    // The item went in behind tail, so the end of the list moves only if tail was the end. In the
    // A1, B1, A2 case above, B1 stays last.
    if (acct->last == tail)
        acct->last = work;
}

// Takes the next runnable item (or a whole run of one hash bucket) off the list.
io_wq_work_item *io_get_next_work(io_wq_acct *acct, io_wq *wq, io_wq_work_item **run_end)
{
    io_wq_work_item *prev = nullptr;
    bool stall_hash = false;
    for (io_wq_work_item *work = acct->first; work; prev = work, work = work->next) {
        // An unhashed item needs no bucket, so it is taken alone and is its own run end. prev is
        // null when it was the head, which also makes last null if it was the sole item.
        if (!io_wq_is_hashed(work)) {
            if (prev)
                prev->next = work->next;
            else
                acct->first = work->next;
            if (acct->last == work)
                acct->last = prev;
            work->next = nullptr;
            *run_end = work;
            return work;
        }
        unsigned hash = io_get_work_hash(work);
        // Setting the bit claims the bucket in the map shared through the hash, and
        // io_worker_handle_work clears it after the run. With the claim, everything from here to
        // the bucket's tail leaves the list in one cut, and the tail is reset so that a later item
        // starts a new run.
        if (!test_and_set_bit(hash, &wq->hash->map)) {
            io_wq_work_item *tail = wq->hash_tail[hash];
            wq->hash_tail[hash] = nullptr;
            if (prev)
                prev->next = tail->next;
            else
                acct->first = tail->next;
            if (acct->last == tail)
                acct->last = prev;
            tail->next = nullptr;
            *run_end = tail;
            return work;
        }
        stall_hash = true;
    }
    // Items are queued but each bucket tried was taken. The account is marked stalled and the pool
    // is put on the hash's wait queue, from where io_wq_hash_wake marks it runnable again once a
    // bucket is released.
    if (stall_hash) {
        acct->stalled = true;
        spin_lock_irq(&wq->hash->wait.lock);
        if (list_empty(&wq->wait.entry)) {
            __add_wait_queue(&wq->hash->wait, &wq->wait);
        }
        spin_unlock_irq(&wq->hash->wait.lock);
    }
    return nullptr;
}

// Takes runs off the queue until none can be taken. Each item is executed with no account lock
// held, and cur_work is kept up to date so that io_wq_cancel_cb can find what is executing.
void io_worker_handle_work(io_wq_acct *acct, io_worker *worker)
{
    io_wq *wq = worker->wq;
    bool do_kill = test_bit(IO_WQ_BIT_EXIT, &wq->state);
    do {
        io_wq_work_item *run_end = nullptr;
        spin_lock(&acct->lock);
        io_wq_work_item *work = io_get_next_work(acct, wq, &run_end);
        spin_unlock(&acct->lock);
        if (!work)
            break;
        spin_lock(&acct->workers_lock);
        // The worker leaves the free list only when it really has work, so a wake-up that finds
        // the queue already drained costs no list change.
        if (worker->flags & IO_WORKER_F_FREE) {
            worker->flags &= ~IO_WORKER_F_FREE;
            list_del_init(&worker->free_link);
        }
        spin_unlock(&acct->workers_lock);
        spin_lock(&worker->lock);
        worker->cur_work = work;
        spin_unlock(&worker->lock);
        io_run_task_work();

        // The bucket is noted before anything is run, because the items may be gone by the time it
        // has to be released.
        bool hashed = io_wq_is_hashed(work);
        unsigned hash = hashed ? io_get_work_hash(work) : 0;
        while (work) {
            // The successor is read before the item is run and handed to io_wq_free_work, after
            // which its fields can no longer be relied on. run_end marks where the detached run
            // stops.
            io_wq_work_item *next = work == run_end ? nullptr : work->next;
            // While the pool is exiting, unbound items are told to cancel, as they might not
            // finish in any bounded time; bounded ones still run normally.
            if (do_kill && (atomic_read(&work->flags) & IO_WQ_WORK_UNBOUND))
                atomic_or(int(IO_WQ_WORK_CANCEL), &work->flags);
            io_wq_submit_work(work);
            spin_lock(&worker->lock);
            // cur_work is cleared under the worker's lock before the item is released, so a
            // canceller holding that lock sees either a live item or none.
            worker->cur_work = nullptr;
            spin_unlock(&worker->lock);
            io_wq_work_item *linked = io_wq_free_work(work);
            work = next;
            if (linked) {
                // An unhashed follow-on is run right here once the run is finished, which saves a
                // trip through the queue. A hashed one has to claim its bucket first, and one that
                // turns up in mid-run must not displace the rest, so both are enqueued.
                if (!work && !io_wq_is_hashed(linked))
                    work = linked;
                else
                    io_wq_enqueue(wq, linked);
            }
            if (work) {
                spin_lock(&worker->lock);
                worker->cur_work = work;
                spin_unlock(&worker->lock);
            }
        }
        // The bucket is released after the whole run, not after each item. The worker's own
        // account is unstalled directly, since it scans the queue again at once; pools waiting for
        // the bucket are woken through the hash's wait queue.
        if (hashed) {
            spin_lock_irq(&wq->hash->wait.lock);
            clear_bit(hash, &wq->hash->map);
            spin_lock(&acct->lock);
            acct->stalled = false;
            spin_unlock(&acct->lock);
            spin_unlock_irq(&wq->hash->wait.lock);
            if (wq_has_sleeper(&wq->hash->wait))
                wake_up(&wq->hash->wait);
        }
    } while (true);
}

// The thread's main loop: it handles work while there is some, otherwise marks itself free and
// sleeps with a timeout. It ends when the pool exits, on an idle timeout, on exit-on-idle or on a
// signal that get_signal reports, and then frees its own worker.
int io_wq_worker(void *data)
{
    auto *worker = static_cast<io_worker *>(data);
    io_wq_acct *acct = worker->acct;
    io_wq *wq = worker->wq;
    bool exit_mask = false, last_timeout = false;
    // The prefix takes 8 characters, which leaves room for 7 digits and the terminator; task 1234
    // gives "iou-wrk-1234".
    char name[16];
    snprintf(name, sizeof name, "iou-wrk-%d", task_pid_nr(wq->task));
    set_task_comm(current, name);
    current->worker_private = worker;
    worker->flags |= IO_WORKER_F_UP | IO_WORKER_F_RUNNING;

    while (!test_bit(IO_WQ_BIT_EXIT, &wq->state)) {
        spin_lock(&acct->lock);
        bool has = acct_has_work(acct);
        spin_unlock(&acct->lock);
        if (has) {
            io_worker_handle_work(acct, worker);
            continue;
        }
        spin_lock(&acct->workers_lock);
        // A worker goes after a full idle timeout if another remains in the account, whereas
        // exit-on-idle lets even the last one go. The count is lowered under the same lock as the
        // test, so two timed-out workers cannot both see 2 and leave none; jumping to out skips
        // the second decrement.
        if ((last_timeout && (exit_mask || acct->nr_workers > 1)) || test_bit(IO_WQ_BIT_EXIT_ON_IDLE, &wq->state)) {
            acct->nr_workers--;
            spin_unlock(&acct->workers_lock);
            goto out;
        }
        if (!(worker->flags & IO_WORKER_F_FREE)) {
            worker->flags |= IO_WORKER_F_FREE;
            list_add(&worker->free_link, &acct->free_list);
        }
        // Any pass that gets this far starts a fresh idle period, so just a timeout with no work
        // found directly after it counts towards leaving.
        last_timeout = false;
        spin_unlock(&acct->workers_lock);
        if (io_run_task_work())
            continue;
        // The state is set before the queue and the exit bits are looked at again. Work queued
        // after the check then finds the task in a sleeping state and its wake-up makes
        // schedule_timeout return, instead of being lost in between.
        set_current_state(TASK_INTERRUPTIBLE);
        spin_lock(&acct->lock);
        has = acct_has_work(acct);
        spin_unlock(&acct->lock);
        if (has || test_bit(IO_WQ_BIT_EXIT, &wq->state) || test_bit(IO_WQ_BIT_EXIT_ON_IDLE, &wq->state)) {
            __set_current_state(TASK_RUNNING);
            continue;
        }
        long left = schedule_timeout(WORKER_IDLE_TIMEOUT);
        if (signal_pending(current)) {
            ksignal ksig;
            // False means that the pending signal needed no action beyond what get_signal did,
            // such as running task work, so the worker carries on.
            if (!get_signal(&ksig))
                continue;
            break;
        }
        // schedule_timeout returns 0 when the full time has passed and the remaining jiffies when
        // it was woken early.
        if (!left)
            last_timeout = true;
    }
    // A pool that exits still runs what was queued (as cancelled where unbound).
    if (test_bit(IO_WQ_BIT_EXIT, &wq->state)) {
        spin_lock(&acct->lock);
        // Tests the list itself and not acct_has_work, so that a stalled queue is tried once more
        // as well.
        bool has = acct->first != nullptr;
        spin_unlock(&acct->lock);
        if (has)
            io_worker_handle_work(acct, worker);
    }
    spin_lock(&acct->workers_lock);
    acct->nr_workers--;
    spin_unlock(&acct->workers_lock);
out:
    io_worker_release(worker);
    // The worker's own reference is gone, so io_worker_get now fails for newcomers, and this waits
    // for those who got in earlier. The links are removed after that, under the lock that list
    // walkers hold.
    wait_for_completion(&worker->ref_done);
    spin_lock(&acct->workers_lock);
    if (worker->flags & IO_WORKER_F_FREE)
        list_del(&worker->free_link);
    list_del(&worker->all_link);
    spin_unlock(&acct->workers_lock);
    // A worker that went to sleep has already given up its count in io_wq_worker_sleeping, so the
    // flag decides whether there is one left to drop.
    if (worker->flags & IO_WORKER_F_RUNNING)
        atomic_dec(&acct->nr_running);
    worker->flags = 0;
    current->worker_private = nullptr;
    kfree(worker);
    // This must be the last use of wq: the put can let io_wq_put_and_exit continue and free the
    // pool.
    io_worker_ref_put(wq);
    do_exit(0);
}

// Called by wake_up on the hash's wait queue after a bucket has been released. For each account
// that was stalled it clears the mark and wakes a free worker to scan the queue again.
int io_wq_hash_wake(wait_queue_entry *wait, unsigned, int, void *)
{
    io_wq *wq = container_of(wait, io_wq, wait);
    // Removal leaves the entry as an empty list, which is what io_get_next_work tests before it
    // arms the pool again.
    list_del_init(&wait->entry);
    for (io_wq_acct &acct : wq->acct) {
        if (acct.stalled) {
            acct.stalled = false;
            io_acct_activate_free_worker(&acct);
        }
    }
    return 1;
}

io_worker *current_worker()
{
    // The flag is tested first, so worker_private is interpreted just for I/O worker threads. The
    // result is also null once an exiting worker has cleared the pointer.
    if (!(current->flags & PF_IO_WORKER))
        return nullptr;
    return static_cast<io_worker *>(current->worker_private);
}

} // namespace

// ---- Interface ----

namespace {

// The dynamic hotplug state of "io-wq/online", 0 until io_wq_init has registered it.
int io_wq_online;

// Every worker of the pool follows the pool's CPU mask.
void io_wq_apply_cpu_mask(io_wq *wq)
{
    // The lock keeps the workers linked, and so their task pointers valid, during the walk.
    // Workers created later take the mask in create_io_worker.
    for (io_wq_acct &acct : wq->acct) {
        spin_lock(&acct.workers_lock);
        for (auto *worker : list_entries(&acct.all_list, &io_worker::all_link))
            set_cpus_allowed_ptr(worker->task, &wq->cpu_mask);
        spin_unlock(&acct.workers_lock);
    }
}

// A CPU coming or going: the pool's mask gains or loses it.
void io_wq_cpu_update(io_wq *wq, unsigned cpu, bool online)
{
    if (online)
        cpumask_set_cpu(cpu, &wq->cpu_mask);
    else
        cpumask_clear_cpu(cpu, &wq->cpu_mask);
    io_wq_apply_cpu_mask(wq);
}

int io_wq_cpu_online(unsigned cpu, hlist_node *node)
{
    io_wq_cpu_update(container_of(node, io_wq, cpuhp_node), cpu, true);
    return 0;
}

int io_wq_cpu_offline(unsigned cpu, hlist_node *node)
{
    io_wq_cpu_update(container_of(node, io_wq, cpuhp_node), cpu, false);
    return 0;
}

} // namespace

int io_wq_init()
{
    // For a dynamic state the call returns the state number it was given, and a negative value on
    // failure. The number is kept because pools need it to add and remove their instances.
    int ret = cpuhp_setup_state_multi(CPUHP_AP_ONLINE_DYN, "io-wq/online", io_wq_cpu_online, io_wq_cpu_offline);
    if (ret < 0)
        return ret;
    io_wq_online = ret;
    return 0;
}

int io_wq_cpuhp_state() { return io_wq_online; }
hlist_node *io_wq_cpuhp_node(io_wq *wq) { return &wq->cpuhp_node; }

// Creates a pool for the task and returns an ERR_PTR on failure, not null. It takes its own
// references on the hash and the task; no worker is started until something is enqueued.
io_wq *io_wq_create(unsigned bounded, io_wq_hash *hash, task_struct *task)
{
    if (WARN_ON_ONCE(!bounded))
        return static_cast<io_wq *>(ERR_PTR(-EINVAL));
    auto *wq = static_cast<io_wq *>(kzalloc(sizeof(io_wq), GFP_KERNEL));
    if (!wq)
        return static_cast<io_wq *>(ERR_PTR(-ENOMEM));
    refcount_inc(&hash->refs);
    wq->hash = hash;
    wq->acct[IO_WQ_ACCT_BOUND].max_workers = bounded;
    // The unbound limit starts from the task's process limit, as the caller supplies just the
    // bounded one.
    wq->acct[IO_WQ_ACCT_UNBOUND].max_workers = unsigned(task_rlimit(task, RLIMIT_NPROC));
    for (io_wq_acct &acct : wq->acct) {
        spin_lock_init(&acct.workers_lock);
        spin_lock_init(&acct.lock);
        INIT_LIST_HEAD(&acct.free_list);
        INIT_LIST_HEAD(&acct.all_list);
        atomic_set(&acct.nr_running, 0);
    }
    init_waitqueue_func_entry(&wq->wait, io_wq_hash_wake);
    INIT_LIST_HEAD(&wq->wait.entry);
    cpumask_copy(&wq->cpu_mask, cpu_online_mask);
    wq->task = get_task_struct(task);
    // The pool's own reference. It keeps worker_done from completing while workers come and go,
    // and is dropped in io_wq_put_and_exit.
    atomic_set(&wq->worker_refs, 1);
    init_completion(&wq->worker_done);
    // The instance is added without the online callback being run for it, which is why the mask
    // was filled from cpu_online_mask above.
    if (io_wq_online)
        cpuhp_state_add_instance_nocalls(io_wq_online, &wq->cpuhp_node);
    return wq;
}

// Queues an item and sees that some worker will look at it: a free one is woken, or one is created
// if nobody is running. On an exiting pool, or for an item already flagged cancelled, it is
// completed as cancelled right here in the caller's context.
void io_wq_enqueue(io_wq *wq, io_wq_work_item *work)
{
    io_wq_acct *acct = io_work_get_acct(wq, work);
    // The flags are copied now because a worker may take and finish the item as soon as the queue
    // lock is dropped. Below that point the item is compared by address until it is found on the
    // list again.
    u32 work_flags = u32(atomic_read(&work->flags));
    if (test_bit(IO_WQ_BIT_EXIT, &wq->state) || (work_flags & IO_WQ_WORK_CANCEL)) {
        io_run_cancel(work);
        return;
    }
    spin_lock(&acct->lock);
    io_wq_insert_work(wq, acct, work);
    // The new item may be runnable even if the earlier ones are not, so the queue deserves a fresh
    // scan.
    acct->stalled = false;
    spin_unlock(&acct->lock);

    spin_lock(&acct->workers_lock);
    bool woken = io_acct_activate_free_worker(acct);
    spin_unlock(&acct->workers_lock);
    // With a worker running, a new one is not needed, because the running one returns to the queue
    // after its item or asks for help when it blocks. Items flagged concurrent do not wait for
    // that and get a worker if the limit allows.
    if (!woken && ((work_flags & IO_WQ_WORK_CONCURRENT) || !atomic_read(&acct->nr_running))) {
        bool did_create = io_wq_create_worker(wq, acct);
        if (likely(did_create))
            return;
        spin_lock(&acct->workers_lock);
        bool none = acct->nr_workers == 0;
        spin_unlock(&acct->workers_lock);
        if (none) {
            // Nobody will run it: take it back off the list and complete it cancelled.  The
            // failed creation of the account's last worker may have cancelled every queued item
            // already, this one with them: it is then not on the list, and cancelling it again
            // would complete it twice.
            spin_lock(&acct->lock);
            io_wq_work_item *prev = nullptr;
            bool queued = false;
            for (io_wq_work_item *w = acct->first; w; prev = w, w = w->next) {
                if (w != work)
                    continue;
                if (prev)
                    prev->next = w->next;
                else
                    acct->first = w->next;
                if (acct->last == w)
                    acct->last = prev;
                queued = true;
                break;
            }
            spin_unlock(&acct->lock);
            if (queued)
                io_run_cancel(work);
        }
    }
}

bool io_wq_work_match_all(io_wq_work_item *, void *) { return true; }
bool io_wq_work_match_item(io_wq_work_item *work, void *data) { return work == data; }

// Cancels queued items the callback matches, then flags and signals matching running ones. Returns
// 1 if a running item was hit, 0 if just queued ones were, and 2 if nothing matched. Without
// cancel_all it stops at the first match. The callback runs under spinlocks, so it must not sleep.
int io_wq_cancel_cb(io_wq *wq, work_cancel_fn cancel, void *data, bool cancel_all)
{
    int nr_pending = 0, nr_running = 0;
    for (io_wq_acct &acct : wq->acct) {
    retry:
        spin_lock(&acct.lock);
        io_wq_work_item *prev = nullptr;
        for (io_wq_work_item *work = acct.first; work; prev = work, work = work->next) {
            if (!cancel(work, data))
                continue;
            if (io_wq_is_hashed(work)) {
                unsigned hash = io_get_work_hash(work);
                // If the bucket's last item goes, the one before it becomes the tail, provided it
                // is of the same bucket. For A1, A2 removing A2 makes A1 the tail; removing A1
                // after that leaves the bucket without one.
                if (wq->hash_tail[hash] == work)
                    wq->hash_tail[hash] = (prev && io_wq_is_hashed(prev) && io_get_work_hash(prev) == hash) ? prev : nullptr;
            }
            if (prev)
                prev->next = work->next;
            else
                acct.first = work->next;
            if (acct.last == work)
                acct.last = prev;
            spin_unlock(&acct.lock);
            io_run_cancel(work);
            nr_pending++;
            // The lock was dropped to run the cancellation and the list may have changed, so the
            // walk starts over. The matched item is already off the list.
            if (cancel_all)
                goto retry;
            return 0;
        }
        spin_unlock(&acct.lock);
    }
    for (io_wq_acct &acct : wq->acct) {
        spin_lock(&acct.workers_lock);
        for (auto *worker : list_entries(&acct.all_list, &io_worker::all_link)) {
            // Holding the worker's lock keeps cur_work in place while it is matched and flagged,
            // since io_worker_handle_work clears it under this lock before releasing the item.
            spin_lock(&worker->lock);
            io_wq_work_item *cur = worker->cur_work;
            if (cur && cancel(cur, data)) {
                atomic_or(int(IO_WQ_WORK_CANCEL), &cur->flags);
                set_notify_signal(worker->task);
                nr_running++;
            }
            spin_unlock(&worker->lock);
            if (nr_running && !cancel_all)
                break;
        }
        spin_unlock(&acct.workers_lock);
        if (nr_running && !cancel_all)
            break;
    }
    if (nr_running)
        return 1;
    if (nr_pending)
        return 0;
    return 2;
}

// From here on new work is cancelled in io_wq_enqueue and no creation requests are queued.
// Sleeping workers are not woken; io_wq_put_and_exit does that, and expects this call to have come
// first.
void io_wq_exit_start(io_wq *wq) { set_bit(IO_WQ_BIT_EXIT, &wq->state); }

void io_wq_put_hash(io_wq_hash *hash)
{
    if (refcount_dec_and_test(&hash->refs))
        kfree(hash);
}

// Tears the pool down in order: pending creations, workers, hash wait entry, hotplug instance,
// leftover items, then the memory. It sleeps until the last worker has gone, so it cannot be
// called from one of the pool's own workers.
void io_wq_put_and_exit(io_wq *wq)
{
    WARN_ON_ONCE(!test_bit(IO_WQ_BIT_EXIT, &wq->state));
    if (wq->task) {
        // Creation requests still queued on the task count as failed creations.
        while (callback_head *cb = task_work_cancel_func(wq->task, create_worker_cb)) {
            io_worker *worker = container_of(cb, io_worker, create_work);
            // These are the counts and references that create_worker_cb would have dropped; any
            // left over would keep worker_done from completing.
            atomic_dec(&worker->acct->nr_running);
            clear_bit(0, &worker->create_state);
            io_worker_release(worker);
            io_worker_ref_put(wq);
        }
        for (io_wq_acct &acct : wq->acct) {
            spin_lock(&acct.workers_lock);
            for (auto *worker : list_entries(&acct.all_list, &io_worker::all_link))
                if (io_worker_get(worker)) {
                    wake_up_process(worker->task);
                    io_worker_release(worker);
                }
            spin_unlock(&acct.workers_lock);
        }
        io_worker_ref_put(wq);
        wait_for_completion(&wq->worker_done);
        // This waits until the workers are gone, because a worker scanning the queue could arm the
        // entry again.
        spin_lock_irq(&wq->hash->wait.lock);
        list_del_init(&wq->wait.entry);
        spin_unlock_irq(&wq->hash->wait.lock);
        put_task_struct(wq->task);
        wq->task = nullptr;
    }
    if (io_wq_online)
        cpuhp_state_remove_instance_nocalls(io_wq_online, &wq->cpuhp_node);
    // With no workers left, anything still queued is completed as cancelled here.
    io_wq_cancel_cb(wq, io_wq_work_match_all, nullptr, true);
    io_wq_put_hash(wq->hash);
    kfree(wq);
}

// new_count is read and written: it brings the bounded and unbound limits, with 0 meaning
// unchanged, and returns the previous ones. With limits 4 and 100, passing {8, 0} sets 8 and 100
// and hands back {4, 100}. Lowering a limit stops no existing worker; it just holds back new ones.
int io_wq_max_workers(io_wq *wq, int *new_count)
{
    unsigned long limit = task_rlimit(current, RLIMIT_NPROC);
    for (int i = 0; i < 2; i++)
        if (new_count[i] && static_cast<unsigned long>(new_count[i]) > limit)
            new_count[i] = int(limit);
    int prev[2];
    for (int i = 0; i < 2; i++) {
        io_wq_acct *acct = &wq->acct[i];
        spin_lock(&acct->workers_lock);
        prev[i] = int(acct->max_workers);
        if (new_count[i])
            acct->max_workers = unsigned(new_count[i]);
        spin_unlock(&acct->workers_lock);
    }
    new_count[0] = prev[0];
    new_count[1] = prev[1];
    return 0;
}

int io_wq_cpu_affinity(io_task_ctx *tctx, const cpumask *mask)
{
    if (!tctx || !tctx->tctx_workers)
        return -EINVAL;
    io_wq *wq = tctx->tctx_workers;
    cpumask allowed;
    if (mask) {
        // The mask is checked completely before the pool is touched, so a refused call leaves the
        // old affinity in place. A null mask resets the pool to all online CPUs.
        if (cpumask_empty(mask) || !cpumask_subset(mask, cpu_online_mask))
            return -EINVAL;
        cpumask_copy(&allowed, mask);
    } else {
        cpumask_copy(&allowed, cpu_online_mask);
    }
    cpumask_copy(&wq->cpu_mask, &allowed);
    io_wq_apply_cpu_mask(wq);
    return 0;
}

void io_wq_cpu_mask_of(io_wq *wq, cpumask *out) { cpumask_copy(out, &wq->cpu_mask); }

void io_wq_set_exit_on_idle(io_wq *wq, bool enable)
{
    if (!wq)
        return;
    if (!enable) {
        clear_bit(IO_WQ_BIT_EXIT_ON_IDLE, &wq->state);
        return;
    }
    // Just the call that turns the bit on wakes the idle workers, which then see it in their loop
    // and leave without waiting for the timeout. Busy ones notice it when they run out of work.
    if (test_and_set_bit(IO_WQ_BIT_EXIT_ON_IDLE, &wq->state))
        return;
    for (io_wq_acct &acct : wq->acct) {
        spin_lock(&acct.workers_lock);
        for (auto *worker : list_entries(&acct.free_list, &io_worker::free_link))
            wake_up_process(worker->task);
        spin_unlock(&acct.workers_lock);
    }
}

bool io_wq_worker_stopped()
{
    io_worker *worker = current_worker();
    if (WARN_ON_ONCE(!worker))
        return true;
    return test_bit(IO_WQ_BIT_EXIT, &worker->wq->state);
}

bool io_wq_current_is_worker() { return current_worker() != nullptr; }

// To be called when a worker is about to block. If it was the account's last running one and there
// is work that another worker could take, a new worker is requested; with two running, the first
// to block changes just the count.
void io_wq_worker_sleeping(task_struct *tsk)
{
    auto *worker = static_cast<io_worker *>(tsk->worker_private);
    if (!worker || !(worker->flags & IO_WORKER_F_UP) || !(worker->flags & IO_WORKER_F_RUNNING))
        return;
    worker->flags &= ~IO_WORKER_F_RUNNING;
    io_wq_acct *acct = worker->acct;
    if (!atomic_dec_and_test(&acct->nr_running))
        return;
    if (!worker->cur_work || !acct_has_work(acct))
        return;
    // The blocked worker still holds its bucket, so when the head of the queue is of that same
    // bucket a new worker could not take it.
    if (io_wq_is_hashed(worker->cur_work) &&
        (!acct->first || (io_wq_is_hashed(acct->first) && io_get_work_hash(acct->first) == io_get_work_hash(worker->cur_work))))
        return;
    // Counted before the request is made, so that io_wq_enqueue sees a worker on its way and does
    // not start another one.
    atomic_inc(&acct->nr_running);
    io_queue_worker_create(worker, acct);
}

// The counterpart for a worker that resumes. The RUNNING flag pairs each increment with an earlier
// decrement, so a call for a worker already counted changes nothing.
void io_wq_worker_running(task_struct *tsk)
{
    auto *worker = static_cast<io_worker *>(tsk->worker_private);
    if (!worker || !(worker->flags & IO_WORKER_F_UP) || (worker->flags & IO_WORKER_F_RUNNING))
        return;
    worker->flags |= IO_WORKER_F_RUNNING;
    atomic_inc(&worker->acct->nr_running);
}

unsigned io_wq_nr_workers(io_wq *wq, int acct)
{
    spin_lock(&wq->acct[acct].workers_lock);
    unsigned n = wq->acct[acct].nr_workers;
    spin_unlock(&wq->acct[acct].workers_lock);
    return n;
}

unsigned io_wq_max_of(io_wq *wq, int acct) { return wq->acct[acct].max_workers; }

} // namespace vorel
