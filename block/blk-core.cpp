// Request queues and bio submission: the queue's lifetime and its usage counter with entry and
// exit, the checks every bio passes on its way to a driver, the per-task pending lists that turn
// recursive submission by stacked drivers into iteration, polling, per-device I/O statistics,
// the block status codes and operation names, and the "kblockd" workqueue.
#include <vorel/bio.h>
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/idr.h>
#include <vorel/init.h>
#include <vorel/iocontext.h>
#include <vorel/ioprio.h>
#include <vorel/jiffies.h>
#include <vorel/panic.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/vmstat.h>

namespace vorel {

// ---- Status codes and operation names -----------------------------------------------------

struct blk_status_entry {
    int errno_val;
    const char *name;
};
// The row number is the blk_status_t value, so the rows must stay in the order of the status
// codes. Row 0 is success and precedes the other row whose errno is 0, so a search for 0 ends at
// success.
static constexpr blk_status_entry blk_errors[BLK_STS_LAST + 1] = {
    {0, ""},
    {-EOPNOTSUPP, "operation not supported"},
    {-ETIMEDOUT, "timeout"},
    {-ENOSPC, "critical space allocation"},
    {-ENOLINK, "recoverable transport"},
    {-EREMOTEIO, "critical target"},
    {-EBADE, "reservation conflict"},
    {-ENODATA, "critical medium"},
    {-EILSEQ, "protection"},
    {-ENOMEM, "kernel resource"},
    {-EIO, "I/O"},
    {-EREMCHG, "dm internal retry"},
    {-EAGAIN, "nonblocking retry"},
    {-EBUSY, "device resource"},
    {-ETOOMANYREFS, "open zones exceeded"},
    {-EOVERFLOW, "active zones exceeded"},
    {-ENODEV, "device offline"},
    {-ETIME, "duration limit exceeded"},
    {0, nullptr},
    {-EINVAL, "invalid"},
};

// Searches the table from the front and returns the number of the first matching row: -ETIMEDOUT
// stands in row 2 and gives status 2. The argument is a negative errno or 0; a value with no row
// becomes BLK_STS_IOERR, so an unknown error never turns into success.
blk_status_t errno_to_blk_status(int errno_val)
{
    for (unsigned i = 0; i <= BLK_STS_LAST; i++)
        if (blk_errors[i].errno_val == errno_val)
            return blk_status_t(i);
    return BLK_STS_IOERR;
}

// The range check comes before the table access, since a status beyond BLK_STS_LAST would read
// past the array. Such a status warns once and is reported as -EIO.
int blk_status_to_errno(blk_status_t status)
{
    if (WARN_ON_ONCE(status > BLK_STS_LAST))
        return -EIO;
    return blk_errors[status].errno_val;
}

const char *blk_status_to_str(blk_status_t status)
{
    if (WARN_ON_ONCE(status > BLK_STS_LAST))
        return "<null>";
    return blk_errors[status].name;
}

// The whole value is compared, so the caller has to pass the bare operation, as bio_op() gives it.
// A value with extra flag bits such as REQ_SYNC matches no case and prints as UNKNOWN.
const char *blk_op_str(blk_opf_t op)
{
    switch (op) {
    case REQ_OP_READ: return "READ";
    case REQ_OP_WRITE: return "WRITE";
    case REQ_OP_FLUSH: return "FLUSH";
    case REQ_OP_DISCARD: return "DISCARD";
    case REQ_OP_SECURE_ERASE: return "SECURE_ERASE";
    case REQ_OP_ZONE_APPEND: return "ZONE_APPEND";
    case REQ_OP_WRITE_ZEROES: return "WRITE_ZEROES";
    case REQ_OP_ZONE_OPEN: return "ZONE_OPEN";
    case REQ_OP_ZONE_CLOSE: return "ZONE_CLOSE";
    case REQ_OP_ZONE_FINISH: return "ZONE_FINISH";
    case REQ_OP_ZONE_RESET: return "ZONE_RESET";
    case REQ_OP_ZONE_RESET_ALL: return "ZONE_RESET_ALL";
    case REQ_OP_DRV_IN: return "DRV_IN";
    case REQ_OP_DRV_OUT: return "DRV_OUT";
    default: return "UNKNOWN";
    }
}

// ---- Queues -------------------------------------------------------------------------------

static constinit kmem_cache *blk_requestq_cachep = nullptr;
// Null until blk_dev_init has run, so the kblockd helpers and the time-out timer must not be used
// before that.
constinit workqueue *kblockd_workqueue = nullptr;
static DEFINE_IDA(blk_queue_ida);

void blk_queue_flag_set(unsigned flag, request_queue *q) { set_bit(flag, &q->queue_flags); }
void blk_queue_flag_clear(unsigned flag, request_queue *q) { clear_bit(flag, &q->queue_flags); }

// Called when the usage counter falls to zero, which a percpu_ref reports once it has been killed.
// Tasks waiting for the queue to drain and tasks waiting to enter share one wait queue, hence the
// wake-up of all; each rechecks its own condition.
static void blk_queue_usage_counter_release(percpu_ref *ref)
{
    request_queue *q = container_of(ref, request_queue, q_usage_counter);
    wake_up_all(&q->mq_freeze_wq);
}

// The timer only hands the time-out handling to kblockd; the default handling does nothing
// until the request layer installs its own.
static void blk_rq_timed_out_timer(timer_list *t)
{
    request_queue *q = container_of(t, request_queue, timeout);
    kblockd_schedule_work(&q->timeout_work);
}
static void blk_timeout_work(work_item *) {}

// Returns a queue or an ERR_PTR, never null, so callers test it with IS_ERR. The limits are first
// completed in the caller's structure and then copied, so later changes to that structure do not
// reach the queue. The failure labels undo the steps in reverse order, each falling through to the
// next.
request_queue *blk_alloc_queue(queue_limits *lim, int node)
{
    auto *q = static_cast<request_queue *>(kmem_cache_alloc(blk_requestq_cachep, GFP_KERNEL | __GFP_ZERO));
    if (!q)
        return static_cast<request_queue *>(ERR_PTR(-ENOMEM));
    int error;
    q->last_merge = nullptr;
    q->id = ida_alloc(&blk_queue_ida, GFP_KERNEL);
    if (q->id < 0) {
        // The error is saved outside the queue because the memory holding q->id is freed before
        // the return.
        error = q->id;
        goto fail_q;
    }
    q->stats = blk_alloc_queue_stats();
    if (!q->stats) {
        error = -ENOMEM;
        goto fail_id;
    }
    error = blk_set_default_limits(lim);
    if (error)
        goto fail_stats;
    q->limits = *lim;
    q->node = node;
    timer_setup(&q->timeout, blk_rq_timed_out_timer, 0);
    INIT_WORK(&q->timeout_work, blk_timeout_work);
    INIT_LIST_HEAD(&q->icq_list);
    INIT_LIST_HEAD(&q->requeue_list);
    INIT_LIST_HEAD(&q->flush_list);
    INIT_LIST_HEAD(&q->idle_hctx_list);
    INIT_LIST_HEAD(&q->tag_set_list);
    // This first reference belongs to the caller and is dropped with blk_put_queue. It keeps the
    // structure alive, whereas q_usage_counter counts the users inside the queue and decides who
    // may enter; the two are independent.
    refcount_set(&q->refs, 1);
    spin_lock_init(&q->queue_lock);
    spin_lock_init(&q->requeue_lock);
    mutex_init(&q->rq_qos_mutex);
    mutex_init(&q->elevator_lock);
    mutex_init(&q->sysfs_lock);
    mutex_init(&q->limits_lock);
    mutex_init(&q->mq_freeze_lock);
    init_waitqueue_head(&q->mq_freeze_wq);
    error = percpu_ref_init(&q->q_usage_counter, blk_queue_usage_counter_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL);
    if (error)
        goto fail_stats;
    q->nr_requests = 128;
    q->async_depth = 128;
    return q;
fail_stats:
    blk_free_queue_stats(q->stats);
fail_id:
    ida_free(&blk_queue_ida, unsigned(q->id));
fail_q:
    kmem_cache_free(blk_requestq_cachep, q);
    return static_cast<request_queue *>(ERR_PTR(error));
}

// The caller must already be sure that the queue memory is valid, as both the dying test and the
// increment touch it. On true the caller owes one blk_put_queue; on false it owes nothing.
bool blk_get_queue(request_queue *q)
{
    if (blk_queue_dying(q))
        return false;
    refcount_inc(&q->refs);
    return true;
}

static void blk_free_queue_rcu(rcu_head *head)
{
    request_queue *q = container_of(head, request_queue, rcu_head);
    percpu_ref_exit(&q->q_usage_counter);
    kmem_cache_free(blk_requestq_cachep, q);
}

// The last reference tears the queue down. The id becomes reusable at once, but the usage counter
// and the memory go in an RCU callback, because blk_try_enter_queue may still be looking at the
// counter inside a read-side section.
void blk_put_queue(request_queue *q)
{
    if (!refcount_dec_and_test(&q->refs))
        return;
    blk_free_queue_stats(q->stats);
    if (queue_is_mq(q))
        blk_mq_release(q);
    ida_free(&blk_queue_ida, unsigned(q->id));
    call_rcu(&q->rcu_head, blk_free_queue_rcu);
}

// Takes one usage reference on success, which blk_queue_exit must return. It never sleeps: a
// killed counter refuses the reference at once, and a reference gained while pm_only is set is
// given back unless the caller is a power-management entry.
static bool blk_try_enter_queue(request_queue *q, bool pm)
{
    rcu_read_lock();
    if (!percpu_ref_tryget_live(&q->q_usage_counter))
        goto fail;
    // Outside the power-management entries a queue in that mode admits nobody.
    if (atomic_read(&q->pm_only) && !pm)
        goto fail_put;
    rcu_read_unlock();
    return true;
fail_put:
    percpu_ref_put(&q->q_usage_counter);
fail:
    rcu_read_unlock();
    return false;
}

// An entry that failed only because of the power-management mode sleeps until that mode ends
// too (blk_clear_pm_only wakes the same queue), instead of retrying at once.
static bool blk_enter_may_retry(request_queue *q, bool pm)
{
    return !READ_ONCE(q->mq_freeze_depth) && (pm || !atomic_read(&q->pm_only));
}

// Returns 0 with a usage reference held, or an error with none. BLK_MQ_REQ_NOWAIT is tested before
// the dying state, so such a caller gets -EAGAIN even from a dying queue; a caller that may sleep
// gets -ENODEV.
int blk_queue_enter(request_queue *q, unsigned flags)
{
    bool pm = flags & BLK_MQ_REQ_PM;
    while (!blk_try_enter_queue(q, pm)) {
        if (flags & BLK_MQ_REQ_NOWAIT)
            return -EAGAIN;
        // Waking up does not mean being admitted: another freeze can begin between the wake-up and
        // the next attempt, so the loop has to try again. The dying test is part of the condition
        // because a dying queue may never thaw, and the sleeper would stay for good.
        wait_event(q->mq_freeze_wq, blk_enter_may_retry(q, pm) || blk_queue_dying(q));
        if (blk_queue_dying(q))
            return -ENODEV;
    }
    return 0;
}

// Like blk_queue_enter, but a failure also completes the bio, so after a non-zero return the
// caller must not touch it or end it again. The disk's dead state takes the place of the queue's
// dying flag here.
int __bio_queue_enter(request_queue *q, bio *b)
{
    while (!blk_try_enter_queue(q, false)) {
        gendisk *disk = b->bdev->bd_disk;
        if (b->opf & REQ_NOWAIT) {
            // A dead disk is permanent, so even a non-waiting bio gets an I/O error here and not
            // the retry status that a passing freeze earns.
            if (test_bit(DISK_STATE_DEAD, &disk->state))
                goto dead;
            b->status = BLK_STS_AGAIN;
            bio_set_flag(b, BIO_QUIET);
            bio_endio(b);
            return -EAGAIN;
        }
        wait_event(q->mq_freeze_wq, blk_enter_may_retry(q, false) || test_bit(DISK_STATE_DEAD, &disk->state));
        if (test_bit(DISK_STATE_DEAD, &disk->state))
            goto dead;
    }
    return 0;
dead:
    bio_io_error(b);
    return -ENODEV;
}

static int bio_queue_enter(bio *b)
{
    request_queue *q = b->bdev->bd_queue;
    if (blk_try_enter_queue(q, false))
        return 0;
    return __bio_queue_enter(q, b);
}

void blk_queue_exit(request_queue *q) { percpu_ref_put(&q->q_usage_counter); }

// Freezing comes first so that no new entry slips in after the wake-up. Sleepers leave with an
// error if they find the queue dying or the disk dead, so the caller has to set that state before
// calling this.
void blk_queue_start_drain(request_queue *q)
{
    blk_freeze_queue_start(q);
    if (queue_is_mq(q))
        blk_mq_wake_waiters(q);
    wake_up_all(&q->mq_freeze_wq);
}

void blk_set_pm_only(request_queue *q) { atomic_inc(&q->pm_only); }

void blk_clear_pm_only(request_queue *q)
{
    // An unbalanced clear would leave the count negative, i.e. non-zero, and refuse every
    // ordinary entry for good: it is reported and the count stays at 0.
    int old = atomic_read(&q->pm_only);
    for (;;) {
        if (WARN_ON_ONCE(old <= 0)) {
            atomic_set(&q->pm_only, 0);
            return;
        }
        // A failed exchange stores the current count in old, so the next round repeats the test
        // for zero against a fresh value.
        if (atomic_try_cmpxchg(&q->pm_only, &old, old - 1))
            break;
    }
    // Calls nest: after two sets, the first clear goes from 2 to 1 and wakes nobody, and the
    // second goes from 1 to 0 and lets ordinary entries in.
    if (old == 1)
        wake_up_all(&q->mq_freeze_wq);
}

void blk_sync_queue(request_queue *q)
{
    // The timer has to stop before the work, because its handler queues that work. In the other
    // order a timer firing in between would leave the work pending after this function returned.
    timer_delete_sync(&q->timeout);
    cancel_work_sync(&q->timeout_work);
}

int blk_lld_busy(request_queue *q)
{
    return queue_is_mq(q) ? blk_mq_lld_busy(q) : 0;
}

// ---- Submission ---------------------------------------------------------------------------

static void bio_set_ioprio(bio *b)
{
    // A priority already on the bio wins over everything derived from the task.
    if (ioprio_class_of(b->ioprio) != IOPRIO_CLASS_NONE_V)
        return;
    task_struct *t = current;
    // A priority set for the task (its I/O context) goes before the scheduling-derived one.
    if (t->io_context && ioprio_class_of(t->io_context->ioprio) != IOPRIO_CLASS_NONE_V) {
        b->ioprio = t->io_context->ioprio;
        return;
    }
    u16 cls;
    switch (t->policy) {
    case SCHED_IDLE: cls = IOPRIO_CLASS_IDLE_V; break;
    case SCHED_FIFO:
    case SCHED_RR:
    case SCHED_DEADLINE: cls = IOPRIO_CLASS_RT_V; break;
    default: cls = IOPRIO_CLASS_BE_V; break;
    }
    // Maps nice -20 to 19 onto levels 0 to 7, lower being more urgent: nice 0 gives 20 / 5 = 4,
    // and nice 19 gives 39 / 5 = 7.
    int level = (task_nice(t) + 20) / 5;
    if (level > 7) {
        cls = 7;
        level = 0;
    }
    // The level sits in the low 13 bits and the class above them, so class number 2 with level 4
    // is stored as 16388.
    b->ioprio = u16(cls * 8192 + level);
}

// One bio to its driver, with a plug around it so that a clock reading is taken at most once.
static void __submit_bio(bio *b)
{
    blk_plug plug;
    blk_start_plug(&plug);
    gendisk *disk = b->bdev->bd_disk;
    if (!disk->fops || !disk->fops->submit_bio) {
        blk_mq_submit_bio(b);
    } else if (bio_queue_enter(b) == 0) {
        // Read before the driver is called: the bio may be completed and freed inside submit_bio,
        // so the exit below must not go through it. The reference taken by bio_queue_enter is
        // returned on both branches.
        request_queue *q = disk->queue;
        if ((b->opf & REQ_POLLED) && !(q->limits.features & BLK_FEAT_POLL)) {
            b->status = BLK_STS_NOTSUPP;
            bio_endio(b);
        } else {
            disk->fops->submit_bio(b);
        }
        blk_queue_exit(q);
    }
    blk_finish_plug(&plug);
}

// The loop for bio-based drivers: what a driver submits while handling a bio waits on the
// task's list; bios for lower devices then go before the siblings of the same level.
static void __submit_bio_noacct(bio *b)
{
    bio_list on_stack[2];
    // The next field links the bio into a list, so a bio still linked elsewhere would drag its
    // followers into this loop.
    BUG_ON(b->next);
    bio_list_init(&on_stack[0]);
    bio_list_init(&on_stack[1]);
    current->bio_list = on_stack;
    do {
        // Taken before the submission because the bio may be gone afterwards, and the sorting
        // below still needs to know which queue it went to.
        request_queue *q = b->bdev->bd_queue;
        bio_list lower, same;
        // Sets the older waiting bios aside so that on_stack[0] collects just what this one
        // submission produces. If X was waiting and the driver submits S for its own queue and
        // then L for a lower one, the merges below give the order L, S, X. Finishing lower levels
        // first lets resources held by stacked drivers be released before more are taken.
        on_stack[1] = on_stack[0];
        bio_list_init(&on_stack[0]);
        __submit_bio(b);
        bio_list_init(&lower);
        bio_list_init(&same);
        while (bio *n = bio_list_pop(&on_stack[0]))
            bio_list_add(n->bdev->bd_queue == q ? &same : &lower, n);
        bio_list_merge(&on_stack[0], &lower);
        bio_list_merge(&on_stack[0], &same);
        bio_list_merge(&on_stack[0], &on_stack[1]);
    } while ((b = bio_list_pop(&on_stack[0])));
    // Must be cleared before returning, since a non-null pointer makes the next submission queue
    // its bio on this dead stack frame.
    current->bio_list = nullptr;
}

// The simpler loop for disks without their own submit_bio: with no stacking to sort for, bios
// leave in list order, and on_stack[0] still catches what is submitted meanwhile.
static void __submit_bio_noacct_mq(bio *b)
{
    bio_list on_stack[2];
    bio_list_init(&on_stack[0]);
    bio_list_init(&on_stack[1]);
    current->bio_list = on_stack;
    do {
        __submit_bio(b);
    } while ((b = bio_list_pop(&on_stack[0])));
    current->bio_list = nullptr;
}

void submit_bio_noacct_nocheck(bio *b, bool split)
{
    bio_set_flag(b, BIO_TRACE_COMPLETION);
    // A non-null list means that an outer call in this task is already looping, so the bio is just
    // queued and this call returns. The outer loop sends it later, so code running inside a
    // driver's submit_bio must not wait for that bio to complete. The rest of a split goes to the
    // head so that it precedes bios already waiting.
    if (current->bio_list) {
        if (split)
            bio_list_add_head(&current->bio_list[0], b);
        else
            bio_list_add(&current->bio_list[0], b);
    } else if (b->bdev->bd_disk->fops && b->bdev->bd_disk->fops->submit_bio) {
        __submit_bio_noacct(b);
    } else {
        __submit_bio_noacct_mq(b);
    }
}

// Warns but does not refuse: the write goes on to the driver. A flush without data changes nothing
// on the medium and is let through silently, and the flag limits the message to one per device.
static void bio_check_ro(bio *b)
{
    block_device *bdev = b->bdev;
    if (!op_is_write(bio_op(b)) || !bdev_read_only(bdev))
        return;
    if (op_is_flush(b->opf) && !bio_sectors(b))
        return;
    if (bdev_test_flag(bdev, BD_RO_WARNED))
        return;
    bdev_set_flag(bdev, BD_RO_WARNED);
    pr_warn("Trying to write to read-only block-device %pg\n", bdev);
}

static DEFINE_RATELIMIT_STATE(eod_ratelimit, 5 * HZ, 10);

// Refuses a bio that does not lie wholly within the device; the subtraction keeps an
// overflowing start plus length from passing.
static int bio_check_eod(bio *b)
{
    u64 maxsector = bdev_nr_sectors(b->bdev);
    unsigned nr_sectors = bio_sectors(b);
    // With 100 sectors, a bio of 8 passes at sector 92 and fails at 93. The length is compared
    // first, because a length above maxsector would make the subtraction wrap. A bio without data
    // has no extent to check.
    if (nr_sectors && (nr_sectors > maxsector || b->iter.sector > maxsector - nr_sectors)) {
        if (__ratelimit(&eod_ratelimit))
            pr_info("%s: attempt to access beyond end of device\n%pg: rw=%d, sector=%llu, nr_sectors = %u limit=%llu\n",
                    current->comm, b->bdev, int(b->opf), (unsigned long long)b->iter.sector, nr_sectors,
                    (unsigned long long)maxsector);
        return -EIO;
    }
    return 0;
}

// Turns a sector relative to the partition into one relative to the disk: sector 10 of a partition
// starting at 2048 becomes 2058. The device pointer stays, so BIO_REMAPPED is what prevents a
// resubmitted bio from being shifted twice.
static int blk_partition_remap(bio *b)
{
    block_device *p = b->bdev;
    if (bio_sectors(b))
        b->iter.sector += p->bd_start_sect;
    bio_set_flag(b, BIO_REMAPPED);
    return 0;
}

static blk_status_t blk_validate_atomic_write_op_size(request_queue *q, bio *b)
{
    if (b->iter.size > q->limits.atomic_write_unit_max)
        return BLK_STS_INVAL;
    // The zero test comes first because it guards the modulo, and a zero minimum means no atomic
    // writes at all. With a minimum of 4096 and a maximum of 16384 bytes, 8192 passes while 6144
    // and 20480 are refused.
    if (!q->limits.atomic_write_unit_min || b->iter.size % q->limits.atomic_write_unit_min)
        return BLK_STS_INVAL;
    return BLK_STS_OK;
}

// Returns nothing: each refusal is reported through the bio's status and its completion, which may
// run before this function returns. The caller must therefore not use the bio afterwards unless it
// holds its own reference.
void submit_bio_noacct(bio *b)
{
    block_device *bdev = b->bdev;
    request_queue *q = bdev->bd_queue;
    // This is the result for exits that set no status of their own, such as the end-of-device
    // check.
    blk_status_t status = BLK_STS_IOERR;

    if ((b->opf & REQ_NOWAIT) && !(q->limits.features & BLK_FEAT_NOWAIT))
        goto not_supported;
    bio_check_ro(b);
    // The end check has to precede the remap, since it compares a partition-relative sector with
    // the partition's size. An already remapped bio skips both, as its sector now counts from the
    // start of the disk.
    if (!bio_flagged(b, BIO_REMAPPED)) {
        if (bio_check_eod(b))
            goto end_io;
        if (bdev_is_partition(bdev))
            blk_partition_remap(b);
    }
    if (op_is_flush(b->opf)) {
        if (WARN_ON_ONCE(bio_op(b) != REQ_OP_WRITE && bio_op(b) != REQ_OP_ZONE_APPEND))
            goto end_io;
        // Without a volatile write cache, completed data is already stable, so the flags are
        // dropped. A bio that was nothing but a flush then has no work left and succeeds here; one
        // with data goes on as a plain write.
        if (!bdev_write_cache(bdev)) {
            b->opf &= ~(REQ_PREFLUSH | REQ_FUA);
            if (!bio_sectors(b)) {
                status = BLK_STS_OK;
                goto end_io;
            }
        }
    }
    switch (bio_op(b)) {
    case REQ_OP_READ:
        break;
    case REQ_OP_WRITE:
        if (b->opf & REQ_ATOMIC) {
            status = blk_validate_atomic_write_op_size(q, b);
            if (status != BLK_STS_OK)
                goto end_io;
        }
        break;
    case REQ_OP_DISCARD:
        if (!q->limits.max_discard_sectors)
            goto not_supported;
        break;
    case REQ_OP_SECURE_ERASE:
        if (!q->limits.max_secure_erase_sectors)
            goto not_supported;
        break;
    case REQ_OP_WRITE_ZEROES:
        if (!q->limits.max_write_zeroes_sectors)
            goto not_supported;
        break;
    default:
        goto not_supported;
    }
    submit_bio_noacct_nocheck(b, false);
    return;
not_supported:
    status = BLK_STS_NOTSUPP;
end_io:
    b->status = status;
    bio_endio(b);
}

// Counts before submitting, because the bio may have completed and been freed once
// submit_bio_noacct returns.
void submit_bio(bio *b)
{
    if (bio_op(b) == REQ_OP_READ) {
        current->ioac.read_bytes += b->iter.size;
        count_vm_events(PGPGIN, bio_sectors(b));
    } else if (bio_op(b) == REQ_OP_WRITE) {
        count_vm_events(PGPGOUT, bio_sectors(b));
    }
    bio_set_ioprio(b);
    submit_bio_noacct(b);
}

// Returns 0 when there is nothing to poll, otherwise what the poll handler returned. The cookie
// and device are read once because completion can race with the poller, and the bio itself must be
// kept valid by the caller.
int bio_poll(bio *b, io_comp_batch *iob, unsigned flags)
{
    u32 cookie = READ_ONCE(b->cookie);
    block_device *bdev = READ_ONCE(b->bdev);
    if (!bdev || cookie == BLK_QC_T_NONE)
        return 0;
    request_queue *q = bdev->bd_queue;
    // Requests still held in this task's plug have not reached the driver, so polling for them
    // would find nothing.
    blk_flush_plug(current->plug, false);
    // Even a queue whose freeze is starting is polled, while references remain.
    if (!percpu_ref_tryget(&q->q_usage_counter))
        return 0;
    int ret = 0;
    if (queue_is_mq(q)) {
        ret = blk_mq_poll(q, cookie, iob, flags);
    } else if (q->limits.features & BLK_FEAT_POLL) {
        gendisk *disk = q->disk ? q->disk : bdev->bd_disk;
        if (disk->fops && disk->fops->poll_bio)
            ret = disk->fops->poll_bio(b, iob, flags);
    }
    blk_queue_exit(q);
    return ret;
}

int iocb_bio_iopoll(kiocb *kiocb, io_comp_batch *iob, unsigned flags)
{
    int ret = 0;
    // The read-side section covers both the load of the bio pointer and the poll, so a bio freed
    // after a grace period cannot vanish in between.
    rcu_read_lock();
    auto *b = static_cast<bio *>(READ_ONCE(kiocb->private_data));
    if (b)
        ret = bio_poll(b, iob, flags);
    rcu_read_unlock();
    return ret;
}

// ---- Statistics ---------------------------------------------------------------------------

static int op_stat_group(blk_opf_t op)
{
    // Discard is tested first because op_is_write is also true for it, and it would otherwise be
    // counted as a write.
    if ((op & REQ_OP_MASK) == REQ_OP_DISCARD)
        return STAT_DISCARD;
    return op_is_write(op) ? STAT_WRITE : STAT_READ;
}

// One CPU: a device's per-CPU statistics handle is that CPU's record.
static disk_stats *part_stats(block_device *part) { return part->bd_stats; }

static unsigned part_in_flight(block_device *part)
{
    disk_stats *s = part_stats(part);
    int n = s->in_flight[0] + s->in_flight[1];
    return n > 0 ? unsigned(n) : 0;
}

// Adds the time since the last stamp to the busy time, first for the partition and then for its
// whole disk. The exchange lets one caller claim each interval. With stamp 100, a start at 110 on
// an idle device moves the stamp without counting; an end at 115 then adds 5 ticks.
void update_io_ticks(block_device *part, unsigned long now, bool end)
{
    for (;;) {
        unsigned long stamp = READ_ONCE(part->bd_stamp);
        if (time_after(now, stamp) &&
            __atomic_compare_exchange_n(&part->bd_stamp, &stamp, now, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED) &&
            (end || part_in_flight(part)))
            part_stats(part)->io_ticks += u32(now - stamp);
        if (!bdev_is_partition(part))
            return;
        part = bdev_whole(part);
    }
}

// Adds to a statistic of the device and, for a partition, of its whole disk.
template <typename F> static void part_stat_update(block_device *part, F fn)
{
    fn(part_stats(part));
    if (bdev_is_partition(part))
        fn(part_stats(bdev_whole(part)));
}

// Must be paired with bdev_end_io_acct on the same device and with the same direction, or
// in_flight never returns to zero. The returned start time is what the end call needs.
unsigned long bdev_start_io_acct(block_device *bdev, blk_opf_t op, unsigned long start_time)
{
    preempt_disable();
    update_io_ticks(bdev, start_time, false);
    part_stats(bdev)->in_flight[op_is_write(op)]++;
    preempt_enable();
    return start_time;
}

unsigned long bio_start_io_acct(bio *b) { return bdev_start_io_acct(b->bdev, bio_op(b), jiffies); }

void bdev_end_io_acct(block_device *bdev, blk_opf_t op, unsigned sectors, unsigned long start_time)
{
    int sgrp = op_stat_group(op);
    unsigned long now = jiffies;
    // One jiffy is counted as 1000000 nanoseconds, so a request that took 3 jiffies adds 3000000.
    // The unsigned subtraction stays right when jiffies wraps.
    u64 duration = u64(now - start_time) * 1000000ull;
    preempt_disable();
    update_io_ticks(bdev, now, true);
    part_stat_update(bdev, [&](disk_stats *s) {
        s->ios[sgrp]++;
        s->sectors[sgrp] += sectors;
        s->nsecs[sgrp] += duration;
    });
    part_stats(bdev)->in_flight[op_is_write(op)]--;
    preempt_enable();
}

// For drivers that redirected the bio to another device after the start: the in-flight count must
// drop on the device where it was raised, hence orig_bdev in place of b->bdev.
void bio_end_io_acct_remapped(bio *b, unsigned long start_time, block_device *orig_bdev)
{
    bdev_end_io_acct(orig_bdev, bio_op(b), bio_sectors(b), start_time);
}

void part_stat_read_all(block_device *part, disk_stats *stat) { *stat = *part_stats(part); }

// ---- Work ---------------------------------------------------------------------------------

bool kblockd_schedule_work(work_item *work) { return queue_work(kblockd_workqueue, work); }

bool kblockd_mod_delayed_work_on(int cpu, delayed_work *dwork, unsigned long delay)
{
    return mod_delayed_work_on(cpu, kblockd_workqueue, dwork, delay);
}

void blk_io_schedule() { io_schedule(); }

int blk_dev_init()
{
    // WQ_MEM_RECLAIM guarantees a rescuer thread, so this work makes progress even when memory is
    // short and freeing it depends on block I/O.
    kblockd_workqueue = alloc_workqueue("kblockd", WQ_MEM_RECLAIM | WQ_HIGHPRI | WQ_PERCPU, 0);
    if (!kblockd_workqueue)
        panic("Failed to create kblockd\n");
    // SLABF_PANIC makes a failure fatal inside the call, which is why the result is not tested.
    blk_requestq_cachep = kmem_cache_create("request_queue", sizeof(request_queue), 0, SLABF_PANIC, nullptr);
    return 0;
}

} // namespace vorel
