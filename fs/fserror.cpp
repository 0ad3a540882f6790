// Error reports of file-system instances.  A file system or the I/O paths announce a metadata
// or file I/O error with fserror_report, from any context the allocation flags allow; the
// report takes an element of a pool of 32 and a reference on the inode and goes to the system
// workqueue, whose worker hands it to the file system's report_error hook and to the change
// notification as an error event.  A pending-report counter per super block is 1 plus the
// reports in flight while reports are accepted and 0 once they are refused; unmount drops the
// initial count and waits for the reports in flight, so no report outlives its instance.
#include <vorel/atomic.h>
#include <vorel/bug.h>
#include <vorel/fileattr.h>
#include <vorel/fs.h>
#include <vorel/fsnotify.h>
#include <vorel/init.h>
#include <vorel/mempool.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/sched.h>
#include <vorel/wait_bit.h>
#include <vorel/workqueue.h>

#include "internal.h"

namespace vorel {

namespace {

constexpr int FSERROR_POOL_SIZE = 32;
mempool fserror_events_pool;

// One report fewer in flight; the last one wakes the unmount waiting for them.
void fserror_pending_done(super_block *sb)
{
    if (atomic_dec_and_test(&sb->s_pending_errors))
        wake_up_var(&sb->s_pending_errors);
}

void fserror_worker(work_item *work)
{
    fserror_event *event = container_of(work, fserror_event, work);
    super_block *sb = event->sb;
    if (sb->s_flags & SBF_ACTIVE) {
        if (sb->s_op->report_error)
            sb->s_op->report_error(event);
        fs_error_report report = {-event->error, event->inode, sb};
        fsnotify(FSN_ERROR, &report, FSN_DATA_ERROR, nullptr, nullptr, nullptr, 0);
    }
    if (event->inode)
        iput(event->inode);
    fserror_pending_done(sb);
    mempool_free(event, &fserror_events_pool);
}

void fserror_lost(super_block *sb, inode *inode, unsigned int type, s64 pos, u64 len, int error)
{
    if (inode)
        pr_err_ratelimited("%s: lost file I/O error report for ino %llu type %u pos 0x%llx len 0x%llx error %d",
                           sb->s_id, static_cast<unsigned long long>(inode->i_ino), type,
                           static_cast<unsigned long long>(pos), static_cast<unsigned long long>(len), error);
    else
        pr_err_ratelimited("%s: lost filesystem error report for type %u error %d", sb->s_id, type, error);
}

} // namespace

void fserror_mount(super_block *sb) { atomic_set(&sb->s_pending_errors, 1); }

void fserror_unmount(super_block *sb)
{
    if (atomic_dec_and_test(&sb->s_pending_errors))
        return;
    fs_wait_var(&sb->s_pending_errors, TASK_UNINTERRUPTIBLE, [sb] { return !atomic_read(&sb->s_pending_errors); });
}

void fserror_report(super_block *sb, inode *inode, unsigned int type, s64 pos, u64 len, int error, gfp_t gfp)
{
    WARN_ON_ONCE(inode && inode->i_sb != sb);
    WARN_ON_ONCE(error >= 0);
    if (!atomic_inc_not_zero(&sb->s_pending_errors)) {
        fserror_lost(sb, inode, type, pos, len, error);
        return;
    }
    fserror_event *event = nullptr;
    if ((sb->s_flags & SBF_ACTIVE) && mempool_initialized(&fserror_events_pool))
        event = static_cast<fserror_event *>(mempool_alloc(&fserror_events_pool, gfp));
    if (event && inode && !igrab(inode)) {
        mempool_free(event, &fserror_events_pool);
        event = nullptr;
    }
    if (!event) {
        fserror_pending_done(sb);
        fserror_lost(sb, inode, type, pos, len, error);
        return;
    }
    INIT_WORK(&event->work, fserror_worker);
    event->sb = sb;
    event->inode = inode;
    event->pos = pos;
    event->len = len;
    event->type = type;
    event->error = error;
    schedule_work(&event->work);
}

int fserror_init()
{
    return mempool_init(&fserror_events_pool, FSERROR_POOL_SIZE, mempool_kmalloc, mempool_kfree,
                        reinterpret_cast<void *>(sizeof(fserror_event)));
}
fs_initcall(fserror_init);

} // namespace vorel
