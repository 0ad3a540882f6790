// Inode writeback: dirtying an inode and its place on its writeback context's four lists
// (dirty, queued for I/O, more I/O, dirty times only); the flusher of each context, which runs
// the queued requests, then periodic writeback of expired inodes, then background writeback;
// writing one inode (its pages through writepages, then its metadata through write_inode);
// integrity sync of a super block; the super block's list of inodes under writeback; and the
// work that expires inodes whose only dirty state is their time stamps.
#include <vorel/backing-dev.h>
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/mutex.h>
#include <vorel/pagemap.h>
#include <vorel/rcupdate.h>
#include <vorel/rwsem.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/sysctl.h>
#include <vorel/timer.h>
#include <vorel/vmstat.h>
#include <vorel/wait_bit.h>
#include <vorel/workqueue.h>
#include <vorel/writeback.h>

#include "internal.h"

namespace vorel {

constexpr long WB_ALL_PAGES = __LONG_MAX__;
constexpr s64 WB_RANGE_END = 0x7fffffffffffffffll;

constinit unsigned int dirtytime_expire_interval = 12 * 60 * 60;

static bdi_writeback *inode_to_wb(inode *inode) { return &inode_to_bdi(inode)->wb; }

static bool mapping_tagged(address_space *mapping, xa_mark_t tag) { return xa_marked(&mapping->page_array, tag); }

static bool bdi_has_dirty_io(backing_dev_info *bdi) { return atomic_long_read(&bdi->tot_write_bandwidth) != 0; }

long get_nr_dirty_pages() { return long(global_node_page_state(NR_FILE_DIRTY)) + get_nr_dirty_inodes(); }

// ---- list movement ----------------------------------------------------------------------------

// The context gains dirty I/O: its bandwidth joins the device's sum.  True when that is new.
static bool wb_io_lists_populated(bdi_writeback *wb)
{
    if (wb_has_dirty_io(wb))
        return false;
    set_bit(WB_has_dirty_io, &wb->state);
    WARN_ON_ONCE(!wb->avg_write_bw);
    atomic_long_add(long(wb->avg_write_bw), &wb->bdi->tot_write_bandwidth);
    return true;
}

// The context has no dirty I/O left once dirty, io and more_io are all empty.
static void wb_io_lists_depopulated(bdi_writeback *wb)
{
    if (wb_has_dirty_io(wb) && list_empty(&wb->dirty) && list_empty(&wb->io) && list_empty(&wb->more_io)) {
        clear_bit(WB_has_dirty_io, &wb->state);
        WARN_ON_ONCE(atomic_long_add_return(-long(wb->avg_write_bw), &wb->bdi->tot_write_bandwidth) < 0);
    }
}

// With the list lock and the inode lock held: the inode to the head of head.  True when the
// context gained dirty I/O by it.
static bool inode_io_list_move_locked(inode *inode, bdi_writeback *wb, list_head *head)
{
    WARN_ON_ONCE(inode->i_state & IST_FREEING);
    list_move(&inode->i_io_list, head);
    if (head != &wb->dirty_time)
        return wb_io_lists_populated(wb);
    wb_io_lists_depopulated(wb);
    return false;
}

// Back to the dirty list, keeping it ordered by dirtied_when: an inode older than the newest
// dirty one is restamped now.
static void redirty_tail_locked(inode *inode, bdi_writeback *wb)
{
    inode->i_state &= ~IST_ON_WB_LIST;
    if (inode->i_state & IST_FREEING) {
        list_del_init(&inode->i_io_list);
        wb_io_lists_depopulated(wb);
        return;
    }
    if (!list_empty(&wb->dirty)) {
        struct inode *newest = list_first_entry(&wb->dirty, &inode::i_io_list);
        if (time_before(inode->dirtied_when, newest->dirtied_when))
            inode->dirtied_when = jiffies;
    }
    inode_io_list_move_locked(inode, wb, &wb->dirty);
}

static void redirty_tail(inode *inode, bdi_writeback *wb)
{
    spin_lock(&inode->inode_spinlock);
    redirty_tail_locked(inode, wb);
    spin_unlock(&inode->inode_spinlock);
}

// Its slice is used up: it is retried after the rest of io.
static void requeue_io(inode *inode, bdi_writeback *wb) { inode_io_list_move_locked(inode, wb, &wb->more_io); }

// Clean: off every list.
static void inode_cgwb_move_to_attached(inode *inode, bdi_writeback *wb)
{
    WARN_ON_ONCE(inode->i_state & IST_FREEING);
    inode->i_state &= ~IST_ON_WB_LIST;
    list_del_init(&inode->i_io_list);
    wb_io_lists_depopulated(wb);
}

void inode_io_list_del(inode *inode)
{
    bdi_writeback *wb = inode_to_wb(inode);
    spin_lock(&wb->list_lock);
    spin_lock(&inode->inode_spinlock);
    inode->i_state &= ~IST_ON_WB_LIST;
    list_del_init(&inode->i_io_list);
    wb_io_lists_depopulated(wb);
    spin_unlock(&inode->inode_spinlock);
    spin_unlock(&wb->list_lock);
}

// ---- waiting for an inode's writeback ---------------------------------------------------------

void inode_wait_for_writeback(inode *inode) { inode_wait_for_state_clear(inode, IST_SYNC, IST_SYNC_BIT); }

void inode_sleep_on_writeback(inode *inode)
{
    wait_bit_queue_entry wqe;
    wait_queue_head *wq = inode_bit_waitqueue(&wqe, inode, IST_SYNC_BIT);
    prepare_to_wait_event(wq, &wqe.wq_entry, TASK_UNINTERRUPTIBLE);
    bool sleep = inode->i_state & IST_SYNC;
    spin_unlock(&inode->inode_spinlock);
    if (sleep)
        schedule();
    finish_wait(wq, &wqe.wq_entry);
}

// With the inode lock held: its writeback is over.
static void inode_sync_complete(inode *inode)
{
    inode->i_state &= ~IST_SYNC;
    if (!(inode->i_state & IST_FREEING))
        inode_lru_list_add(inode);
    inode_wake_up_bit(inode, IST_SYNC_BIT);
}

// ---- dirtying ---------------------------------------------------------------------------------

static void wb_wakeup_delayed(bdi_writeback *wb)
{
    unsigned long timeout = msecs_to_jiffies(dirty_writeback_interval * 10);
    spin_lock_irq(&wb->work_lock);
    if (test_bit(WB_registered, &wb->state))
        queue_delayed_work(bdi_wq, &wb->dwork, timeout);
    spin_unlock_irq(&wb->work_lock);
}

void __mark_inode_dirty(inode *inode, int flags)
{
    super_block *sb = inode->i_sb;
    bool dirtytime = false;
    if (flags & int(IST_DIRTY_SYNC | IST_DIRTY_DATASYNC)) {
        // Dirty metadata supersedes dirty times: the file system is told of both at once.
        if (READ_ONCE(inode->i_state) & IST_DIRTY_TIME) {
            spin_lock(&inode->inode_spinlock);
            if (inode->i_state & IST_DIRTY_TIME) {
                inode->i_state &= ~IST_DIRTY_TIME;
                flags |= int(IST_DIRTY_TIME);
            }
            spin_unlock(&inode->inode_spinlock);
        }
        if (sb->s_op->dirty_inode)
            sb->s_op->dirty_inode(inode, flags & int(IST_DIRTY_SYNC | IST_DIRTY_DATASYNC | IST_DIRTY_TIME));
        else if ((flags & int(IST_DIRTY_TIME)) && inode->i_op->flush_lazytime)
            inode->i_op->flush_lazytime(inode);
        flags &= ~int(IST_DIRTY_TIME);
    } else {
        WARN_ON_ONCE((flags & int(IST_DIRTY_TIME)) && flags != int(IST_DIRTY_TIME));
        dirtytime = flags & int(IST_DIRTY_TIME);
    }

    smp_mb();
    if ((READ_ONCE(inode->i_state) & u32(flags)) == u32(flags))
        return;

    bdi_writeback *wb = nullptr;
    spin_lock(&inode->inode_spinlock);
    if ((inode->i_state & u32(flags)) != u32(flags)) {
        bool was_dirty = inode->i_state & IST_DIRTY;
        inode->i_state |= u32(flags);
        if (!was_dirty) {
            // The list lock comes first.
            wb = inode_to_wb(inode);
            spin_unlock(&inode->inode_spinlock);
            spin_lock(&wb->list_lock);
            spin_lock(&inode->inode_spinlock);
        }
        // A queued inode is placed by the flusher when it is done; an unhashed or dying one
        // is on no list; an inode dirty already keeps its place in the time order.
        bool place = !was_dirty && !(inode->i_state & (IST_ON_WB_LIST | IST_FREEING)) &&
                     !(inode_unhashed(inode) && !S_ISBLK(inode->i_mode));
        if (place) {
            inode->dirtied_when = jiffies;
            if (dirtytime)
                inode->dirtied_time_when = jiffies;
            list_head *head = (inode->i_state & IST_DIRTY) ? &wb->dirty : &wb->dirty_time;
            bool wakeup = inode_io_list_move_locked(inode, wb, head);
            spin_unlock(&wb->list_lock);
            spin_unlock(&inode->inode_spinlock);
            if (wakeup && (wb->bdi->capabilities & BDI_CAP_WRITEBACK))
                wb_wakeup_delayed(wb);
            return;
        }
    }
    if (wb)
        spin_unlock(&wb->list_lock);
    spin_unlock(&inode->inode_spinlock);
}

int sync_lazytime(inode *inode)
{
    if (!(READ_ONCE(inode->i_state) & IST_DIRTY_TIME))
        return 0;
    if (inode->i_op->flush_lazytime) {
        spin_lock(&inode->inode_spinlock);
        inode->i_state &= ~IST_DIRTY_TIME;
        spin_unlock(&inode->inode_spinlock);
        inode->i_op->flush_lazytime(inode);
    } else {
        __mark_inode_dirty(inode, IST_DIRTY_SYNC);
    }
    return 1;
}

void sb_mark_inode_writeback(inode *inode)
{
    super_block *sb = inode->i_sb;
    if (!list_empty(&inode->i_wb_list))
        return;
    unsigned long flags;
    spin_lock_irqsave(&sb->s_inode_wblist_lock, flags);
    if (list_empty(&inode->i_wb_list))
        list_add_tail(&inode->i_wb_list, &sb->s_inodes_wb);
    spin_unlock_irqrestore(&sb->s_inode_wblist_lock, flags);
}

void sb_clear_inode_writeback(inode *inode)
{
    super_block *sb = inode->i_sb;
    if (list_empty(&inode->i_wb_list))
        return;
    unsigned long flags;
    spin_lock_irqsave(&sb->s_inode_wblist_lock, flags);
    list_del_init(&inode->i_wb_list);
    spin_unlock_irqrestore(&sb->s_inode_wblist_lock, flags);
}

// ---- expiry and queueing ----------------------------------------------------------------------

// A stamp in the future is a wrapped one: it counts as old.
static bool inode_dirtied_after(inode *inode, unsigned long t)
{
    return time_after(inode->dirtied_when, t) && time_before_eq(inode->dirtied_when, jiffies);
}

// Moves the inodes of from dirtied no later than dirtied_before to the head of to, marked
// queued and grouped by super block; the number moved.
static int move_expired_inodes(list_head *from, list_head *to, unsigned long dirtied_before)
{
    LIST_HEAD(tmp);
    super_block *sb = nullptr;
    bool sort = false;
    int moved = 0;
    while (!list_empty(from)) {
        inode *inode = list_last_entry(from, &inode::i_io_list);
        if (inode_dirtied_after(inode, dirtied_before))
            break;
        spin_lock(&inode->inode_spinlock);
        list_move(&inode->i_io_list, &tmp);
        inode->i_state |= IST_ON_WB_LIST;
        spin_unlock(&inode->inode_spinlock);
        moved++;
        if (sb && sb != inode->i_sb)
            sort = true;
        sb = inode->i_sb;
    }
    if (!sort) {
        list_splice(&tmp, to);
        return moved;
    }
    while (!list_empty(&tmp)) {
        sb = list_last_entry(&tmp, &inode::i_io_list)->i_sb;
        for (inode *inode : list_entries_safe_reverse(&tmp, &inode::i_io_list))
            if (inode->i_sb == sb)
                list_move(&inode->i_io_list, to);
    }
    return moved;
}

// With the list lock held: more_io back onto io, then the expired inodes of dirty and
// dirty_time.
static void queue_io(bdi_writeback *wb, writeback_work *work, unsigned long dirtied_before)
{
    list_splice_init(&wb->more_io, &wb->io);
    int moved = move_expired_inodes(&wb->dirty, &wb->io, dirtied_before);
    unsigned long time_expire = work->for_sync ? dirtied_before : jiffies - dirtytime_expire_interval * HZ;
    moved += move_expired_inodes(&wb->dirty_time, &wb->io, time_expire);
    if (moved)
        wb_io_lists_populated(wb);
}

// ---- writing one inode ------------------------------------------------------------------------

int __writeback_single_inode(inode *inode, writeback_control *wbc)
{
    address_space *mapping = inode->i_mapping;
    WARN_ON(!(inode->i_state & IST_SYNC));
    int ret = do_writepages(mapping, wbc);
    // A sync(2) waits for the data itself, after every inode has been started.
    if (wbc->integrity && !(wbc->flags & WBC_FROM_SYNC)) {
        int err = filemap_fdatawait_range(mapping, 0, WB_RANGE_END);
        if (!ret)
            ret = err;
    }
    if ((READ_ONCE(inode->i_state) & IST_DIRTY_TIME) &&
        (wbc->integrity || time_after(jiffies, inode->dirtied_time_when + dirtytime_expire_interval * HZ)))
        sync_lazytime(inode);

    spin_lock(&inode->inode_spinlock);
    u32 dirty = inode->i_state & IST_DIRTY;
    inode->i_state &= ~dirty;
    // A folio dirtied meanwhile keeps the inode's pages dirty.
    smp_mb();
    if (mapping_tagged(mapping, PAGECACHE_TAG_DIRTY))
        inode->i_state |= IST_DIRTY_PAGES;
    spin_unlock(&inode->inode_spinlock);

    if ((dirty & ~IST_DIRTY_PAGES) && inode->i_sb->s_op->write_inode && !is_bad_inode(inode)) {
        int err = inode->i_sb->s_op->write_inode(inode, wbc);
        if (!ret)
            ret = err;
    }
    return ret;
}

static int writeback_single_inode(inode *inode, writeback_control *wbc)
{
    int ret = 0;
    spin_lock(&inode->inode_spinlock);
    if (!atomic_read(&inode->i_count))
        WARN_ON(!(inode->i_state & (IST_WILL_FREE | IST_FREEING)));
    else
        WARN_ON(inode->i_state & IST_WILL_FREE);
    if (inode->i_state & IST_SYNC) {
        // Someone writes it already: best effort leaves it to them, integrity waits.
        if (!wbc->integrity)
            goto out;
        inode_wait_for_writeback(inode);
    }
    if (!(inode->i_state & IST_DIRTY_ALL) &&
        (!wbc->integrity || !mapping_tagged(inode->i_mapping, PAGECACHE_TAG_WRITEBACK)))
        goto out;
    inode->i_state |= IST_SYNC;
    spin_unlock(&inode->inode_spinlock);

    ret = __writeback_single_inode(inode, wbc);

    {
        bdi_writeback *wb = inode_to_wb(inode);
        spin_lock(&wb->list_lock);
        spin_lock(&inode->inode_spinlock);
        // A queued inode is placed by the flusher.
        if (!(inode->i_state & IST_FREEING)) {
            if (!(inode->i_state & IST_DIRTY_ALL)) {
                inode_cgwb_move_to_attached(inode, wb);
            } else if (!(inode->i_state & IST_ON_WB_LIST)) {
                if (inode->i_state & IST_DIRTY) {
                    redirty_tail_locked(inode, wb);
                } else {
                    inode->dirtied_when = jiffies;
                    inode_io_list_move_locked(inode, wb, &wb->dirty_time);
                }
            }
        }
        spin_unlock(&wb->list_lock);
        inode_sync_complete(inode);
    }
out:
    spin_unlock(&inode->inode_spinlock);
    return ret;
}

int write_inode_now(inode *inode, int sync)
{
    writeback_control wbc = {};
    wbc.pages_to_write = mapping_can_writeback(inode->i_mapping) ? WB_ALL_PAGES : 0;
    wbc.range_first = 0;
    wbc.range_last = WB_RANGE_END;
    wbc.integrity = sync ? 1 : 0;
    return writeback_single_inode(inode, &wbc);
}

int sync_inode_metadata(inode *inode, int wait)
{
    writeback_control wbc = {};
    wbc.pages_to_write = 0;
    wbc.integrity = wait ? 1 : 0;
    return writeback_single_inode(inode, &wbc);
}

// ---- writing the inodes of a context ----------------------------------------------------------

long writeback_chunk_size(bdi_writeback *wb, super_block *sb, const writeback_work *work)
{
    // Integrity and tagged requests write each inode in one go: the tags bound them.
    if (work->sync_mode == WB_SYNC_ALL || work->tagged_writepages)
        return WB_ALL_PAGES;
    unsigned long pages = min(wb->avg_write_bw / 2, READ_ONCE(global_wb_domain.global_dirty_limit) / 8);
    if (work->nr_pages >= 0)
        pages = min(pages, static_cast<unsigned long>(work->nr_pages));
    unsigned long min_pages = max(sb->s_min_writeback_pages, 1u);
    return long((pages + min_pages) / min_pages * min_pages);
}

// With the list and inode locks held, after writing: where the inode goes by its state.
static void requeue_inode(inode *inode, bdi_writeback *wb, writeback_control *wbc, unsigned long dirtied_before)
{
    if (inode->i_state & IST_FREEING)
        return;
    // Still dirty after an integrity or tagged pass: stamped, so that this pass does not
    // pick it up again.
    if ((inode->i_state & IST_DIRTY) && (wbc->integrity || (wbc->flags & WBC_TAG_FIRST)))
        inode->dirtied_when = jiffies;
    if (wbc->skipped_pages) {
        // Some folio could not be written now (locked, for one): retried later, not spun on.
        if (inode->i_state & IST_DIRTY_ALL)
            redirty_tail_locked(inode, wb);
        else
            inode_cgwb_move_to_attached(inode, wb);
        return;
    }
    if (mapping_tagged(inode->i_mapping, PAGECACHE_TAG_DIRTY)) {
        if (wbc->pages_to_write <= 0 && !inode_dirtied_after(inode, dirtied_before))
            requeue_io(inode, wb); // its slice is used up
        else
            redirty_tail_locked(inode, wb); // blocked by something
    } else if (inode->i_state & IST_DIRTY) {
        redirty_tail_locked(inode, wb); // the file system dirtied it during writeback
    } else if (inode->i_state & IST_DIRTY_TIME) {
        inode->dirtied_when = jiffies;
        inode_io_list_move_locked(inode, wb, &wb->dirty_time);
        inode->i_state &= ~IST_ON_WB_LIST;
    } else {
        inode_cgwb_move_to_attached(inode, wb);
    }
}

static unsigned char work_wbc_flags(const writeback_work *work)
{
    return u8((work->tagged_writepages ? WBC_TAG_FIRST : 0) | (work->for_kupdate ? WBC_PERIODIC : 0) |
              (work->for_background ? WBC_BACKGROUND : 0) | (work->for_sync ? WBC_FROM_SYNC : 0) |
              (work->range_cyclic ? WBC_CYCLIC : 0));
}

// With the list lock held (dropped and retaken around each inode): writes the inodes of sb from
// the tail of io; the pages and inodes written.
static long writeback_sb_inodes(super_block *sb, bdi_writeback *wb, writeback_work *work)
{
    writeback_control wbc = {};
    wbc.integrity = u32(work->sync_mode);
    wbc.flags = work_wbc_flags(work);
    wbc.range_first = 0;
    wbc.range_last = WB_RANGE_END;
    unsigned long start_time = jiffies;
    unsigned long dirtied_before = jiffies;
    if (work->for_kupdate)
        dirtied_before = jiffies - msecs_to_jiffies(dirty_expire_interval * 10);
    long total = 0;

    while (!list_empty(&wb->io)) {
        inode *inode = list_last_entry(&wb->io, &inode::i_io_list);
        if (inode->i_sb != sb) {
            if (work->sb) {
                redirty_tail(inode, wb);
                continue;
            }
            break; // the caller goes on with the next super block
        }
        spin_lock(&inode->inode_spinlock);
        if (inode->i_state & (IST_NEW | IST_FREEING | IST_WILL_FREE)) {
            redirty_tail_locked(inode, wb);
            spin_unlock(&inode->inode_spinlock);
            continue;
        }
        if ((inode->i_state & IST_SYNC) && wbc.integrity == 0) {
            // Someone else writes it: looked at again after the rest.
            requeue_io(inode, wb);
            spin_unlock(&inode->inode_spinlock);
            continue;
        }
        spin_unlock(&wb->list_lock);
        if (inode->i_state & IST_SYNC) {
            // Integrity waits for the other writer, then looks again.
            inode_sleep_on_writeback(inode);
            spin_lock(&wb->list_lock);
            continue;
        }
        inode->i_state |= IST_SYNC;
        spin_unlock(&inode->inode_spinlock);

        long chunk = writeback_chunk_size(wb, sb, work);
        wbc.pages_to_write = chunk;
        wbc.skipped_pages = 0;
        __writeback_single_inode(inode, &wbc);
        work->nr_pages -= chunk - wbc.pages_to_write;
        long wrote = chunk - wbc.pages_to_write - wbc.skipped_pages;
        total += wrote > 0 ? wrote : 0;
        if (need_resched()) {
            blk_flush_plug(current->plug, false);
            cond_resched();
        }

        spin_lock(&wb->list_lock);
        spin_lock(&inode->inode_spinlock);
        if (!(inode->i_state & IST_DIRTY_ALL))
            total++;
        requeue_inode(inode, wb, &wbc, dirtied_before);
        inode_sync_complete(inode);
        spin_unlock(&inode->inode_spinlock);

        if (total > 0 && (time_is_before_jiffies(start_time + HZ / 10) || work->nr_pages <= 0))
            break;
    }
    return total;
}

// With the list lock held: io's inodes super block by super block, each locked shared.
static long __writeback_inodes_wb(bdi_writeback *wb, writeback_work *work)
{
    unsigned long start_time = jiffies;
    long total = 0;
    while (!list_empty(&wb->io)) {
        inode *inode = list_last_entry(&wb->io, &inode::i_io_list);
        super_block *sb = inode->i_sb;
        if (!super_trylock_shared(sb)) {
            // Being set up or shut down: looked at again later.
            redirty_tail(inode, wb);
            continue;
        }
        total += writeback_sb_inodes(sb, wb, work);
        super_unlock_shared(sb);
        if (total > 0 && (time_is_before_jiffies(start_time + HZ / 10) || work->nr_pages <= 0))
            break;
    }
    return total;
}

// The flusher's own requests: best effort over all super blocks, each mapping continued where
// its last writeback stopped.
static writeback_work flusher_work(long nr_pages, int reason)
{
    writeback_work work = {};
    work.nr_pages = nr_pages;
    work.sync_mode = WB_SYNC_NONE;
    work.range_cyclic = 1;
    work.reason = reason;
    return work;
}

static long writeback_inodes_wb(bdi_writeback *wb, long nr_pages, int reason)
{
    writeback_work work = flusher_work(nr_pages, reason);
    blk_plug plug;
    blk_start_plug(&plug);
    spin_lock(&wb->list_lock);
    if (list_empty(&wb->io))
        queue_io(wb, &work, jiffies);
    __writeback_inodes_wb(wb, &work);
    spin_unlock(&wb->list_lock);
    blk_finish_plug(&plug);
    return nr_pages - work.nr_pages;
}

// Runs one request; the pages written.
static long wb_writeback(bdi_writeback *wb, writeback_work *work)
{
    long nr_pages = work->nr_pages;
    unsigned long dirtied_before = jiffies;
    blk_plug plug;
    blk_start_plug(&plug);
    for (;;) {
        if (work->nr_pages <= 0)
            break;
        // Queued requests go first; periodic and background writeback restart after them.
        if ((work->for_background || work->for_kupdate) && !list_empty(&wb->work_list))
            break;
        if (work->for_background && !wb_over_bg_thresh(wb))
            break;

        bool queued = false;
        spin_lock(&wb->list_lock);
        if (list_empty(&wb->io)) {
            if (work->for_kupdate)
                dirtied_before = jiffies - msecs_to_jiffies(dirty_expire_interval * 10);
            else if (work->for_background)
                dirtied_before = jiffies;
            queue_io(wb, work, dirtied_before);
            queued = true;
        }
        long progress = work->sb ? writeback_sb_inodes(work->sb, wb, work) : __writeback_inodes_wb(wb, work);
        if (progress || !queued) {
            spin_unlock(&wb->list_lock);
            continue;
        }
        if (list_empty(&wb->more_io)) {
            spin_unlock(&wb->list_lock);
            break;
        }
        // Nothing could be written: wait for the inode that blocks the rest.
        inode *inode = list_last_entry(&wb->more_io, &inode::i_io_list);
        spin_lock(&inode->inode_spinlock);
        spin_unlock(&wb->list_lock);
        inode_sleep_on_writeback(inode);
    }
    blk_finish_plug(&plug);
    return nr_pages - work->nr_pages;
}

// ---- requests ---------------------------------------------------------------------------------

static void finish_writeback_work(writeback_work *work)
{
    writeback_done *done = work->done;
    if (work->auto_free)
        kfree(work);
    if (done) {
        wait_queue_head *waitq = done->waitq;
        if (atomic_dec_and_test(&done->cnt))
            wake_up_all(waitq);
    }
}

void wb_queue_work(bdi_writeback *wb, writeback_work *work)
{
    if (work->done)
        atomic_inc(&work->done->cnt);
    spin_lock_irq(&wb->work_lock);
    if (test_bit(WB_registered, &wb->state)) {
        list_add_tail(&work->list, &wb->work_list);
        mod_delayed_work(bdi_wq, &wb->dwork, 0);
    } else {
        finish_writeback_work(work);
    }
    spin_unlock_irq(&wb->work_lock);
}

void wb_wait_for_completion(writeback_done *done)
{
    done->wait_start = jiffies;
    atomic_dec(&done->cnt);
    wait_event(*done->waitq, (done->progress_stamp = jiffies, !atomic_read(&done->cnt)));
}

static writeback_work *get_next_work_item(bdi_writeback *wb)
{
    writeback_work *work = nullptr;
    spin_lock_irq(&wb->work_lock);
    if (!list_empty(&wb->work_list)) {
        work = list_first_entry(&wb->work_list, &writeback_work::list);
        list_del_init(&work->list);
    }
    spin_unlock_irq(&wb->work_lock);
    return work;
}

// ---- the flusher ------------------------------------------------------------------------------

void wb_wakeup(bdi_writeback *wb)
{
    spin_lock_irq(&wb->work_lock);
    if (test_bit(WB_registered, &wb->state))
        mod_delayed_work(bdi_wq, &wb->dwork, 0);
    spin_unlock_irq(&wb->work_lock);
}

void wb_start_background_writeback(bdi_writeback *wb)
{
    // The flusher's pass checks the background threshold itself.
    wb_wakeup(wb);
}

static long wb_check_start_all(bdi_writeback *wb)
{
    if (!test_bit(WB_start_all, &wb->state))
        return 0;
    long nr_pages = get_nr_dirty_pages();
    if (nr_pages) {
        writeback_work work = flusher_work(nr_pages, wb->start_all_reason);
        nr_pages = wb_writeback(wb, &work);
    }
    clear_bit(WB_start_all, &wb->state);
    return nr_pages;
}

static long wb_check_old_data_flush(bdi_writeback *wb)
{
    if (!dirty_writeback_interval)
        return 0;
    unsigned long expired = wb->last_old_flush + msecs_to_jiffies(dirty_writeback_interval * 10);
    if (time_before(jiffies, expired))
        return 0;
    wb->last_old_flush = jiffies;
    long nr_pages = get_nr_dirty_pages();
    if (!nr_pages)
        return 0;
    writeback_work work = flusher_work(nr_pages, WB_REASON_PERIODIC);
    work.for_kupdate = 1;
    return wb_writeback(wb, &work);
}

static long wb_check_background_flush(bdi_writeback *wb)
{
    if (!wb_over_bg_thresh(wb))
        return 0;
    writeback_work work = flusher_work(WB_ALL_PAGES, WB_REASON_BACKGROUND);
    work.for_background = 1;
    return wb_writeback(wb, &work);
}

static long wb_do_writeback(bdi_writeback *wb)
{
    long wrote = 0;
    set_bit(WB_writeback_running, &wb->state);
    while (writeback_work *work = get_next_work_item(wb)) {
        wrote += wb_writeback(wb, work);
        finish_writeback_work(work);
    }
    wrote += wb_check_start_all(wb);
    wrote += wb_check_old_data_flush(wb);
    wrote += wb_check_background_flush(wb);
    clear_bit(WB_writeback_running, &wb->state);
    return wrote;
}

void wb_workfn(work_item *work)
{
    bdi_writeback *wb = container_of(to_delayed_work(work), bdi_writeback, dwork);
    set_worker_desc("flush-%s", bdi_dev_name(wb->bdi));
    if (likely(!current_is_workqueue_rescuer() || !test_bit(WB_registered, &wb->state))) {
        do {
            wb_do_writeback(wb);
        } while (!list_empty(&wb->work_list));
    } else {
        // The emergency worker writes a little, so that reclaim makes progress.
        writeback_inodes_wb(wb, 1024, WB_REASON_EMERGENCY);
    }
    if (!list_empty(&wb->work_list))
        wb_wakeup(wb);
    else if (wb_has_dirty_io(wb) && dirty_writeback_interval)
        wb_wakeup_delayed(wb);
}

// One start-everything request at a time, however often it is asked for.
static void wb_start_writeback(bdi_writeback *wb, int reason)
{
    if (!wb_has_dirty_io(wb))
        return;
    if (test_bit(WB_start_all, &wb->state) || test_and_set_bit(WB_start_all, &wb->state))
        return;
    wb->start_all_reason = reason;
    wb_wakeup(wb);
}

static void __wakeup_flusher_threads_bdi(backing_dev_info *bdi, int reason)
{
    if (!bdi_has_dirty_io(bdi))
        return;
    wb_start_writeback(&bdi->wb, reason);
}

void wakeup_flusher_threads_bdi(backing_dev_info *bdi, int reason)
{
    rcu_read_lock();
    __wakeup_flusher_threads_bdi(bdi, reason);
    rcu_read_unlock();
}

void wakeup_flusher_threads(int reason)
{
    if (current->plug)
        blk_flush_plug(current->plug, true);
    rcu_read_lock();
    for (list_head *p = READ_ONCE(bdi_list.next); p != &bdi_list; p = READ_ONCE(p->next))
        __wakeup_flusher_threads_bdi(container_of(p, backing_dev_info, bdi_list), reason);
    rcu_read_unlock();
}

// ---- super blocks -----------------------------------------------------------------------------

static backing_dev_info *sb_bdi(super_block *sb) { return sb->s_bdi ? sb->s_bdi : &noop_backing_dev_info; }

// A request for the inodes of sb that signals done, set up here for its one waiter.
static writeback_work sb_work(super_block *sb, writeback_done *done, int sync_mode, long nr_pages, int reason)
{
    *done = {};
    atomic_set(&done->cnt, 1);
    done->waitq = &sb_bdi(sb)->wb_waitq;
    writeback_work work = {};
    work.sb = sb;
    work.sync_mode = sync_mode;
    work.nr_pages = nr_pages;
    work.reason = reason;
    work.done = done;
    return work;
}

static void __writeback_inodes_sb_nr(super_block *sb, unsigned long nr, int reason, bool skip_if_busy)
{
    backing_dev_info *bdi = sb_bdi(sb);
    if (!bdi_has_dirty_io(bdi) || bdi == &noop_backing_dev_info)
        return;
    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    writeback_done done;
    long nr_pages = long(min(nr, static_cast<unsigned long>(WB_ALL_PAGES)));
    writeback_work work = sb_work(sb, &done, WB_SYNC_NONE, nr_pages, reason);
    work.tagged_writepages = 1;
    if (!(skip_if_busy && test_bit(WB_writeback_running, &bdi->wb.state)))
        wb_queue_work(&bdi->wb, &work);
    wb_wait_for_completion(&done);
}

void writeback_inodes_sb_nr(super_block *sb, unsigned long nr, int reason)
{
    __writeback_inodes_sb_nr(sb, nr, reason, false);
}

void writeback_inodes_sb(super_block *sb, int reason)
{
    writeback_inodes_sb_nr(sb, static_cast<unsigned long>(get_nr_dirty_pages()), reason);
}

void try_to_writeback_inodes_sb(super_block *sb, int reason)
{
    if (!down_read_trylock(&sb->s_umount))
        return;
    __writeback_inodes_sb_nr(sb, static_cast<unsigned long>(get_nr_dirty_pages()), reason, true);
    up_read(&sb->s_umount);
}

// Waits for every folio of sb under writeback, keeping the errors for later fsync callers.
static void wait_sb_inodes(super_block *sb)
{
    LIST_HEAD(sync_list);
    mutex_lock(&sb->s_sync_lock);
    spin_lock_irq(&sb->s_inode_wblist_lock);
    list_splice_init(&sb->s_inodes_wb, &sync_list);
    while (!list_empty(&sync_list)) {
        inode *inode = list_first_entry(&sync_list, &inode::i_wb_list);
        address_space *mapping = inode->i_mapping;
        // Back on the super block's list: the end of its writeback takes it off.
        list_move_tail(&inode->i_wb_list, &sb->s_inodes_wb);
        if (!mapping_tagged(mapping, PAGECACHE_TAG_WRITEBACK))
            continue;
        spin_unlock_irq(&sb->s_inode_wblist_lock);
        spin_lock(&inode->inode_spinlock);
        if (inode->i_state & (IST_NEW | IST_FREEING | IST_WILL_FREE)) {
            spin_unlock(&inode->inode_spinlock);
            spin_lock_irq(&sb->s_inode_wblist_lock);
            continue;
        }
        __iget(inode);
        spin_unlock(&inode->inode_spinlock);
        filemap_fdatawait_keep_errors(mapping);
        cond_resched();
        iput(inode);
        spin_lock_irq(&sb->s_inode_wblist_lock);
    }
    spin_unlock_irq(&sb->s_inode_wblist_lock);
    mutex_unlock(&sb->s_sync_lock);
}

void sync_inodes_sb(super_block *sb)
{
    backing_dev_info *bdi = sb_bdi(sb);
    if (bdi == &noop_backing_dev_info)
        return;
    if (sb->s_iflags & SBI_NO_DATA_INTEGRITY) {
        wakeup_flusher_threads_bdi(bdi, WB_REASON_SYNC);
        return;
    }
    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    writeback_done done;
    writeback_work work = sb_work(sb, &done, WB_SYNC_ALL, WB_ALL_PAGES, WB_REASON_SYNC);
    work.for_sync = 1;
    wb_queue_work(&bdi->wb, &work);
    wb_wait_for_completion(&done);
    wait_sb_inodes(sb);
}

// ---- dirty-time expiry ------------------------------------------------------------------------

static void wakeup_dirtytime_writeback(work_item *);
constinit delayed_work dirtytime_work = {};

static void dirtytime_work_init()
{
    if (!dirtytime_work.work.func)
        INIT_DELAYED_WORK(&dirtytime_work, wakeup_dirtytime_writeback);
}

// Wakes the flusher of every context with times-only inodes; its periodic pass moves the
// expired ones.
static void wakeup_dirtytime_writeback(work_item *)
{
    rcu_read_lock();
    for (list_head *p = READ_ONCE(bdi_list.next); p != &bdi_list; p = READ_ONCE(p->next)) {
        backing_dev_info *bdi = container_of(p, backing_dev_info, bdi_list);
        if (!list_empty(&bdi->wb.dirty_time))
            wb_wakeup(&bdi->wb);
    }
    rcu_read_unlock();
    if (dirtytime_expire_interval)
        schedule_delayed_work(&dirtytime_work, round_jiffies_relative(dirtytime_expire_interval * HZ));
}

int dirtytime_interval_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write) {
        dirtytime_work_init();
        if (dirtytime_expire_interval)
            mod_delayed_work(system_wq, &dirtytime_work, 0);
        else
            cancel_delayed_work_sync(&dirtytime_work);
    }
    return ret;
}

constinit const ctl_table vm_fs_writeback_table[1] = {
    {.procname = "dirtytime_expire_seconds", .data = &dirtytime_expire_interval,
     .maxlen = sizeof(dirtytime_expire_interval), .mode = 0644, .proc_handler = dirtytime_interval_handler,
     .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = nullptr},
};

int start_dirtytime_writeback()
{
    dirtytime_work_init();
    register_sysctl_init("vm", vm_fs_writeback_table);
    if (dirtytime_expire_interval)
        schedule_delayed_work(&dirtytime_work, round_jiffies_relative(dirtytime_expire_interval * HZ));
    return 0;
}
device_initcall(start_dirtytime_writeback);

} // namespace vorel
