// Writing one inode back: its pages through the mapping's writepages operation and the inode
// itself through the instance's write_inode operation, with IST_SYNC set while it runs so that
// eviction and other writers wait for it; the dirty state that the last reference and the
// lazy time stamps leave behind; the flusher of a writeback context.
#include <vorel/backing-dev.h>
#include <vorel/fs.h>
#include <vorel/jiffies.h>
#include <vorel/workqueue.h>
#include <vorel/sched.h>
#include <vorel/spinlock.h>
#include <vorel/wait_bit.h>
#include <vorel/writeback.h>

#include "internal.h"

namespace vorel {

void __mark_inode_dirty(inode *inode, int flags)
{
    super_block *sb = inode->i_sb;
    if ((flags & (IST_DIRTY_SYNC | IST_DIRTY_DATASYNC | IST_DIRTY_TIME)) && sb->s_op->dirty_inode)
        sb->s_op->dirty_inode(inode, flags & (IST_DIRTY_SYNC | IST_DIRTY_DATASYNC | IST_DIRTY_TIME));
    spin_lock(&inode->inode_spinlock);
    // Dirty time stamps are subsumed by a dirty inode.
    if (flags & (IST_DIRTY_SYNC | IST_DIRTY_DATASYNC))
        inode->i_state &= ~IST_DIRTY_TIME;
    else if ((flags & IST_DIRTY_TIME) && (inode->i_state & (IST_DIRTY_SYNC | IST_DIRTY_DATASYNC)))
        flags &= ~int(IST_DIRTY_TIME);
    inode->i_state |= u32(flags);
    spin_unlock(&inode->inode_spinlock);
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

void inode_wait_for_writeback(inode *inode) { inode_wait_for_state_clear(inode, IST_SYNC, IST_SYNC_BIT); }

static int writeback_single_inode(inode *inode, writeback_control *wbc)
{
    spin_lock(&inode->inode_spinlock);
    if (inode->i_state & IST_SYNC) {
        // Someone writes it already: best effort leaves it to them, integrity waits.
        if (!wbc->integrity) {
            spin_unlock(&inode->inode_spinlock);
            return 0;
        }
        inode_wait_for_writeback(inode);
    }
    if (!(inode->i_state & IST_DIRTY_ALL)) {
        spin_unlock(&inode->inode_spinlock);
        return 0;
    }
    inode->i_state |= IST_SYNC;
    u32 dirty = inode->i_state & IST_DIRTY_ALL;
    inode->i_state &= ~IST_DIRTY_ALL;
    spin_unlock(&inode->inode_spinlock);

    int ret = 0;
    address_space *mapping = inode->i_mapping;
    if (dirty & IST_DIRTY_PAGES)
        ret = do_writepages(mapping, wbc);
    if ((dirty & (IST_DIRTY_SYNC | IST_DIRTY_DATASYNC | IST_DIRTY_TIME)) && inode->i_sb->s_op->write_inode) {
        int err = inode->i_sb->s_op->write_inode(inode, wbc);
        if (!ret)
            ret = err;
    }

    spin_lock(&inode->inode_spinlock);
    inode->i_state &= ~IST_SYNC;
    inode_wake_up_bit(inode, IST_SYNC_BIT);
    spin_unlock(&inode->inode_spinlock);
    return ret;
}

int write_inode_now(inode *inode, int sync)
{
    writeback_control wbc = {};
    wbc.pages_to_write = 0x7fffffff;
    wbc.range_first = 0;
    wbc.range_last = 0x7fffffffffffffffll;
    wbc.integrity = sync ? 1 : 0;
    return writeback_single_inode(inode, &wbc);
}

void inode_io_list_del(inode *inode)
{
    spin_lock(&inode->inode_spinlock);
    list_del_init(&inode->i_io_list);
    inode->i_state &= ~IST_ON_WB_LIST;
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

static void wb_wakeup_delayed(bdi_writeback *wb)
{
    unsigned long timeout = msecs_to_jiffies(dirty_writeback_interval * 10);
    spin_lock_irq(&wb->work_lock);
    if (test_bit(WB_registered, &wb->state))
        queue_delayed_work(bdi_wq, &wb->dwork, timeout);
    spin_unlock_irq(&wb->work_lock);
}

// One pass of the flusher.  No inode reaches a context's lists here, so the passes find
// nothing to write: the start-everything request is answered and the periodic flush stamped.
static void wb_do_writeback(bdi_writeback *wb)
{
    set_bit(WB_writeback_running, &wb->state);
    clear_bit(WB_start_all, &wb->state);
    if (dirty_writeback_interval) {
        unsigned long expired = wb->last_old_flush + msecs_to_jiffies(dirty_writeback_interval * 10);
        if (time_after_eq(jiffies, expired))
            wb->last_old_flush = jiffies;
    }
    clear_bit(WB_writeback_running, &wb->state);
}

void wb_workfn(work_item *work)
{
    bdi_writeback *wb = container_of(to_delayed_work(work), bdi_writeback, dwork);
    set_worker_desc("flush-%s", bdi_dev_name(wb->bdi));
    if (!(current_is_workqueue_rescuer() && test_bit(WB_registered, &wb->state)))
        wb_do_writeback(wb);
    if (!list_empty(&wb->work_list))
        wb_wakeup(wb);
    else if (wb_has_dirty_io(wb) && dirty_writeback_interval)
        wb_wakeup_delayed(wb);
}

} // namespace vorel
