// Per-task I/O contexts: the task's I/O priority and its per-queue scheduler records, linked
// into both the context and the queue, found through a hint and a tree, and torn down when the
// task exits, when the context's last reference goes, or when the queue's scheduler leaves.
#include <vorel/iocontext.h>

#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/elevator.h>
#include <vorel/init.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/task.h>

namespace vorel {

// Source of every io_context here. blk_ioc_init creates it and panics on failure, so the
// allocations below do not test it.
static kmem_cache *iocontext_cachep;

static void ioc_release_fn(work_item *work);

io_context *alloc_io_context(gfp_t gfp, int node)
{
    auto *ioc = static_cast<io_context *>(kmem_cache_alloc_node_noprof(iocontext_cachep, gfp | __GFP_ZERO, node));
    if (!ioc)
        return nullptr;
    // Two counts with different jobs: refcount keeps the memory, active_ref counts the tasks using
    // the context. Those tasks together own one refcount, which exit_io_context drops when the
    // last of them leaves.
    atomic_long_set(&ioc->refcount, 1);
    atomic_set(&ioc->active_ref, 1);
    spin_lock_init(&ioc->lock);
    xa_init_flags(&ioc->icq_tree, XA_FLAGS_LOCK_IRQ);
    INIT_LIST_HEAD(&ioc->icq_list);
    INIT_WORK(&ioc->release_work, ioc_release_fn);
    return ioc;
}

// The caller must already know the context to be alive; a count that has reached zero cannot be
// revived.
void get_io_context(io_context *ioc)
{
    BUG_ON(atomic_long_read(&ioc->refcount) <= 0);
    atomic_long_inc(&ioc->refcount);
}

// A destroyed record goes back to its scheduler's cache, kept in the record itself: the queue's
// scheduler may be gone when the grace period ends, its type (and cache) may not.
static void icq_free_rcu(rcu_head *head)
{
    io_cq *icq = container_of(head, io_cq, dead.rcu_head);
    kmem_cache_free(icq->dead.cache, icq);
}

// The flag makes the scheduler's exit_icq run at most once per record, whether the tasks exit
// first or the record is destroyed first.
static void ioc_exit_icq(io_cq *icq)
{
    if (icq->flags & ICQ_EXITED)
        return;
    elevator_queue *e = icq->q->elevator;
    if (e && e->type->ops.exit_icq)
        e->type->ops.exit_icq(icq);
    icq->flags |= ICQ_EXITED;
}

static void ioc_exit_icqs(io_context *ioc)
{
    spin_lock_irq(&ioc->lock);
    for (auto *icq : list_entries(&ioc->icq_list, &io_cq::ioc_node))
        ioc_exit_icq(icq);
    spin_unlock_irq(&ioc->lock);
}

// With the queue's lock and the context's lock held.
static void ioc_destroy_icq(io_cq *icq)
{
    io_context *ioc = icq->ioc;
    request_queue *q = icq->q;
    elevator_queue *e = q->elevator;
    if (icq->flags & ICQ_DESTROYED)
        return;
    xa_erase(&ioc->icq_tree, static_cast<unsigned long>(q->id));
    list_del_init(&icq->ioc_node);
    list_del_init(&icq->q_node);
    // The hint must be cleared before the free is queued, or later lookups would still find the
    // record. A reader already inside its RCU section may hold it even so, which is why the memory
    // goes through call_rcu.
    if (READ_ONCE(ioc->icq_hint) == icq)
        WRITE_ONCE(ioc->icq_hint, nullptr);
    ioc_exit_icq(icq);
    icq->flags |= ICQ_DESTROYED;
    kmem_cache *cache = e ? e->type->icq_cache : nullptr;
    if (WARN_ON_ONCE(!cache))
        return;
    icq->dead.cache = cache;
    call_rcu(&icq->dead.rcu_head, icq_free_rcu);
}

static void ioc_release_fn(work_item *work)
{
    io_context *ioc = container_of(work, io_context, release_work);
    spin_lock_irq(&ioc->lock);
    while (!list_empty(&ioc->icq_list)) {
        io_cq *icq = list_first_entry(&ioc->icq_list, &io_cq::ioc_node);
        request_queue *q = icq->q;
        // The reverse of the usual lock order: with one CPU the queue lock is free here.
        spin_lock(&q->queue_lock);
        ioc_destroy_icq(icq);
        spin_unlock(&q->queue_lock);
    }
    spin_unlock_irq(&ioc->lock);
    kmem_cache_free(iocontext_cachep, ioc);
}

// The last put frees a context without records at once. With records left, their destruction and
// the free move to ioc_release_fn in a worker.
void put_io_context(io_context *ioc)
{
    BUG_ON(atomic_long_read(&ioc->refcount) <= 0);
    if (atomic_long_add_return(-1, &ioc->refcount) != 0)
        return;
    unsigned long flags;
    spin_lock_irqsave(&ioc->lock, flags);
    bool free_ioc = list_empty(&ioc->icq_list);
    if (!free_ioc)
        queue_work(system_power_efficient_wq, &ioc->release_work);
    spin_unlock_irqrestore(&ioc->lock, flags);
    if (free_ioc)
        kmem_cache_free(iocontext_cachep, ioc);
}

// The pointer is cleared under the task lock, which set_task_ioprio also takes, so that function
// cannot store into a context this task has given up. While other tasks share the context only
// active_ref falls; the last one to leave runs the exit hooks and drops the tasks' common
// reference.
void exit_io_context(task_struct *task)
{
    task_lock(task);
    io_context *ioc = task->io_context;
    task->io_context = nullptr;
    task_unlock(task);
    if (!ioc)
        return;
    if (atomic_dec_and_test(&ioc->active_ref)) {
        ioc_exit_icqs(ioc);
        put_io_context(ioc);
    }
}

// Takes the first entry anew on each pass, since ioc_destroy_icq unlinks it. The context's lock
// nests inside the queue's, as in ioc_create_icq, and interrupts are already off by then.
void ioc_clear_queue(request_queue *q)
{
    spin_lock_irq(&q->queue_lock);
    while (!list_empty(&q->icq_list)) {
        io_cq *icq = list_first_entry(&q->icq_list, &io_cq::q_node);
        spin_lock(&icq->ioc->lock);
        ioc_destroy_icq(icq);
        spin_unlock(&icq->ioc->lock);
    }
    spin_unlock_irq(&q->queue_lock);
}

// The current task must have an io_context. The hint spares the tree lookup when the same queue is
// used again; both results are compared with q, so another queue's record is never returned.
io_cq *ioc_lookup_icq(request_queue *q)
{
    io_context *ioc = current->io_context;
    rcu_read_lock();
    io_cq *icq = READ_ONCE(ioc->icq_hint);
    if (icq && icq->q == q)
        goto out;
    icq = static_cast<io_cq *>(xa_load(&ioc->icq_tree, static_cast<unsigned long>(q->id)));
    if (icq && icq->q == q)
        WRITE_ONCE(ioc->icq_hint, icq);
    else
        icq = nullptr;
out:
    rcu_read_unlock();
    return icq;
}

static io_cq *ioc_create_icq(request_queue *q)
{
    io_context *ioc = current->io_context;
    elevator_type *et = q->elevator->type;
    auto *icq = static_cast<io_cq *>(kmem_cache_alloc_node_noprof(et->icq_cache, GFP_ATOMIC | __GFP_ZERO, q->node));
    if (!icq)
        return nullptr;
    icq->ioc = ioc;
    icq->q = q;
    INIT_LIST_HEAD(&icq->q_node);
    INIT_LIST_HEAD(&icq->ioc_node);
    spin_lock_irq(&q->queue_lock);
    spin_lock(&ioc->lock);
    // Tasks sharing this context can arrive here together for the same queue. The insert lets one
    // win; the loser frees its own record and takes the winner's. Null is left only when the
    // insert failed for another reason, such as no memory for the tree.
    if (xa_insert(&ioc->icq_tree, static_cast<unsigned long>(q->id), icq, GFP_ATOMIC) == 0) {
        list_add(&icq->ioc_node, &ioc->icq_list);
        list_add(&icq->q_node, &q->icq_list);
        if (et->ops.init_icq)
            et->ops.init_icq(icq);
    } else {
        kmem_cache_free(et->icq_cache, icq);
        icq = ioc_lookup_icq(q);
        if (!icq)
            pr_err("cfq: icq link failed!\n");
    }
    spin_unlock(&ioc->lock);
    spin_unlock_irq(&q->queue_lock);
    return icq;
}

// On success the caller also holds a reference to the current task's context; on failure no
// reference is kept.
io_cq *ioc_find_get_icq(request_queue *q)
{
    io_context *ioc = current->io_context;
    io_cq *icq = nullptr;
    if (!ioc) {
        io_context *fresh = alloc_io_context(GFP_ATOMIC, q->node);
        if (!fresh)
            return nullptr;
        task_lock(current);
        // set_task_ioprio, called from another task, may have installed a context since the
        // unlocked test above. The fresh one has no records or other users yet, so it goes
        // straight back to the cache.
        if (current->io_context) {
            kmem_cache_free(iocontext_cachep, fresh);
        } else {
            current->io_context = fresh;
        }
        ioc = current->io_context;
        get_io_context(ioc);
        task_unlock(current);
    } else {
        get_io_context(ioc);
        icq = ioc_lookup_icq(q);
    }
    if (!icq) {
        icq = ioc_create_icq(q);
        if (!icq) {
            put_io_context(ioc);
            return nullptr;
        }
    }
    return icq;
}

int set_task_ioprio(task_struct *task, int ioprio)
{
    rcu_read_lock();
    const cred *tcred = task_cred(task);
    // The target's uid must equal the caller's effective or real uid; otherwise CAP_SYS_NICE is
    // needed.
    bool same_user = tcred->uid == current_euid() || tcred->uid == current_uid();
    rcu_read_unlock();
    if (!same_user && !capable(CAP_SYS_NICE))
        return -EPERM;
    int err = cap_task_setioprio(task, ioprio);
    if (err)
        return err;
    task_lock(task);
    if (!task->io_context) {
        // The lock is dropped around the allocation, so everything is tested again afterwards. An
        // exiting task gets no context, because its exit_io_context may already have run, and the
        // call still returns 0. A context installed meanwhile is kept and the new one freed.
        task_unlock(task);
        io_context *ioc = alloc_io_context(GFP_ATOMIC, NUMA_NO_NODE);
        if (!ioc)
            return -ENOMEM;
        task_lock(task);
        if (task->flags & PF_EXITING) {
            kmem_cache_free(iocontext_cachep, ioc);
            goto out;
        }
        if (task->io_context)
            kmem_cache_free(iocontext_cachep, ioc);
        else
            task->io_context = ioc;
    }
    task->io_context->ioprio = u16(ioprio);
out:
    task_unlock(task);
    return 0;
}

// Sharing raises active_ref alone, which is what exit_io_context counts down. Without
// CLONE_SHARE_IO the child gets a context of its own only to carry over a priority value: 8192 is
// copied, 8191 is not. Scheduler records are not copied.
int __copy_io(u64 clone_flags, task_struct *tsk)
{
    io_context *ioc = current->io_context;
    if (!ioc)
        return 0;
    if (clone_flags & CLONE_SHARE_IO) {
        atomic_inc(&ioc->active_ref);
        tsk->io_context = ioc;
    } else if (ioc->ioprio >= 8192) {
        tsk->io_context = alloc_io_context(GFP_KERNEL, NUMA_NO_NODE);
        if (!tsk->io_context)
            return -ENOMEM;
        tsk->io_context->ioprio = ioc->ioprio;
    }
    return 0;
}

int blk_ioc_init()
{
    iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(io_context), 0, 0, nullptr);
    if (!iocontext_cachep)
        panic("cannot create the blkdev_ioc cache\n");
    return 0;
}
subsys_initcall(blk_ioc_init);

} // namespace vorel
