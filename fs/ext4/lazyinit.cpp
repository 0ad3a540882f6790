// The lazy initialisation of ext4 volumes: one kernel thread, "ext4lazyinit", shared by every
// mounted volume, works through a list of per-volume requests in the background.  A request
// first prefetches the volume's block bitmaps (unless "no_prefetch_block_bitmaps"), then zeroes
// the inode tables mke2fs left unwritten, one group at a time, pausing after each for the time
// the zeroing took times the wait multiplier so that it takes only a fraction of the disk's
// time.  The thread starts with the first request and ends by itself once the list is empty.
#include "ext4.h"
#include "mballoc.h"

#include <vorel/err.h>
#include <vorel/jiffies.h>
#include <vorel/kthread.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/timekeeping.h>

namespace vorel {

DEFINE_MUTEX(ext4_li_mtx);
ext4_li_info *ext4_li_info_ptr;
task_struct *ext4_lazyinit_task;

namespace {

unsigned long random_start_delay() { return get_random_u32_below(EXT4_DEF_LI_MAX_START_DELAY * HZ); }

// Whether the inode tables may be zeroed past each group's unused-inode count.  A volume
// without a journal that was not unmounted cleanly may have inodes, written and fsynced, past
// the count its descriptors hold on disk (an fsync writes the inode, not the descriptor); zeroing
// would destroy them, so such a volume's tables are left for e2fsck.
bool ext4_li_may_zero(super_block *sb)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    return test_opt(sb, EXT4_MOUNT_INIT_INODE_TABLE) && (sbi->s_journal || (sbi->s_mount_state & EXT4_VALID_FS));
}

// Prefetches one batch of block bitmaps, or zeroes the next unzeroed inode table.  0: more to
// do; 1: the request is finished; a negative error: the zeroing failed.
int ext4_run_li_request(ext4_li_request *elr)
{
    super_block *sb = elr->lr_super;
    ext4_sb_info *sbi = EXT4_SB(sb);
    u32 ngroups = sbi->s_groups_count;
    if (elr->lr_mode == EXT4_LI_MODE_PREFETCH_BBITMAP) {
        u32 group = elr->lr_next_group;
        unsigned nr = sbi->s_mb->prefetch;
        unsigned ios = 0;
        elr->lr_next_group = ext4_mb_prefetch(sb, group, nr, &ios);
        ext4_mb_prefetch_fini(sb, elr->lr_next_group, nr);
        if (group < elr->lr_next_group)
            return 0;
        // The batch reached the last group: the prefetch is over.
        if (elr->lr_first_not_zeroed != ngroups && !ext4_emergency_state(sb) && !(sb->s_flags & SBF_RDONLY) &&
            ext4_li_may_zero(sb)) {
            elr->lr_next_group = elr->lr_first_not_zeroed;
            elr->lr_mode = EXT4_LI_MODE_ITABLE;
            return 0;
        }
        return 1;
    }
    u32 group = elr->lr_next_group;
    for (; group < ngroups; group++) {
        ext4_group_desc *gdp = ext4_get_group_desc(sb, group, nullptr);
        if (!gdp)
            return 1;
        if (!(gdp->bg_flags & cpu_to_le16(EXT4_BG_INODE_ZEROED)))
            break;
    }
    if (group >= ngroups)
        return 1;
    u64 start = ktime_get_ns();
    int ret = ext4_init_inode_table(sb, group, elr->lr_timeout ? 0 : 1);
    if (elr->lr_timeout == 0)
        elr->lr_timeout = nsecs_to_jiffies((ktime_get_ns() - start) * sbi->s_li_wait_mult);
    elr->lr_next_sched = jiffies + elr->lr_timeout;
    elr->lr_next_group = group + 1;
    return ret;
}

void ext4_remove_li_request(ext4_li_request *elr)
{
    if (!elr)
        return;
    list_del(&elr->lr_request);
    EXT4_SB(elr->lr_super)->s_li_request = nullptr;
    kfree(elr);
}

void ext4_clear_request_list()
{
    ext4_li_info *eli = ext4_li_info_ptr;
    mutex_lock(&eli->li_list_mtx);
    while (!list_empty(&eli->li_request_list))
        ext4_remove_li_request(list_first_entry(&eli->li_request_list, &ext4_li_request::lr_request));
    mutex_unlock(&eli->li_list_mtx);
}

int ext4_lazyinit_thread(void *arg)
{
    ext4_li_info *eli = static_cast<ext4_li_info *>(arg);
    for (;;) {
        bool stop = false;
        for (;;) {
            unsigned long next_wakeup = MAX_JIFFY_OFFSET;
            mutex_lock(&eli->li_list_mtx);
            if (list_empty(&eli->li_request_list)) {
                mutex_unlock(&eli->li_list_mtx);
                break;
            }
            // The list mutex is let go while a request runs: the following node is read again
            // afterwards, as another volume's request may have been removed meanwhile.  The
            // running request itself stays, its volume's unmount lock being held.
            for (list_head *pos = eli->li_request_list.next, *n = pos->next; pos != &eli->li_request_list;
                 pos = n, n = pos->next) {
                ext4_li_request *elr = list_entry(pos, &ext4_li_request::lr_request);
                if (time_before(jiffies, elr->lr_next_sched)) {
                    if (time_before(elr->lr_next_sched, next_wakeup))
                        next_wakeup = elr->lr_next_sched;
                    continue;
                }
                super_block *sb = elr->lr_super;
                int err = 0;
                bool progress = false;
                if (down_read_trylock(&sb->s_umount)) {
                    if (sb_start_write_trylock(sb)) {
                        progress = true;
                        mutex_unlock(&eli->li_list_mtx);
                        err = ext4_run_li_request(elr);
                        sb_end_write(sb);
                        mutex_lock(&eli->li_list_mtx);
                        n = pos->next;
                    }
                    up_read(&sb->s_umount);
                }
                if (err) {
                    ext4_remove_li_request(elr);
                    continue;
                }
                if (!progress)
                    elr->lr_next_sched = jiffies + random_start_delay();
                if (time_before(elr->lr_next_sched, next_wakeup))
                    next_wakeup = elr->lr_next_sched;
            }
            mutex_unlock(&eli->li_list_mtx);
            unsigned long cur = jiffies;
            if (next_wakeup == MAX_JIFFY_OFFSET || time_after_eq(cur, next_wakeup)) {
                cond_resched();
                continue;
            }
            schedule_timeout_interruptible(long(next_wakeup - cur));
            if (kthread_should_stop()) {
                ext4_clear_request_list();
                stop = true;
                break;
            }
        }
        // The list is empty: the thread ends unless a request came in meanwhile.
        mutex_lock(&ext4_li_mtx);
        mutex_lock(&eli->li_list_mtx);
        if (!stop && !list_empty(&eli->li_request_list)) {
            mutex_unlock(&eli->li_list_mtx);
            mutex_unlock(&ext4_li_mtx);
            continue;
        }
        mutex_unlock(&eli->li_list_mtx);
        kfree(ext4_li_info_ptr);
        ext4_li_info_ptr = nullptr;
        ext4_lazyinit_task = nullptr;
        mutex_unlock(&ext4_li_mtx);
        return 0;
    }
}

int ext4_run_lazyinit_thread()
{
    task_struct *t = kthread_create(ext4_lazyinit_thread, ext4_li_info_ptr, "ext4lazyinit");
    if (IS_ERR(t)) {
        int err = int(PTR_ERR(t));
        ext4_clear_request_list();
        kfree(ext4_li_info_ptr);
        ext4_li_info_ptr = nullptr;
        printk(KERN_CRIT "EXT4-fs: error %d creating inode table initialization thread\n", err);
        return err;
    }
    ext4_lazyinit_task = t;
    ext4_li_info_ptr->li_state |= EXT4_LAZYINIT_RUNNING;
    wake_up_process(t);
    return 0;
}

} // namespace

u32 ext4_get_first_not_zeroed(super_block *sb)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    u32 ngroups = sbi->s_groups_count;
    if (!ext4_has_group_desc_csum(sb))
        return ngroups;
    u32 group = 0;
    for (; group < ngroups; group++) {
        ext4_group_desc *gdp = ext4_get_group_desc(sb, group, nullptr);
        if (!gdp)
            continue;
        if (!(gdp->bg_flags & cpu_to_le16(EXT4_BG_INODE_ZEROED)))
            break;
    }
    return group;
}

int ext4_register_li_request(super_block *sb, u32 first_not_zeroed)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    int ret = 0;
    mutex_lock(&ext4_li_mtx);
    if (sbi->s_li_request) {
        // A changed multiplier is measured again.
        sbi->s_li_request->lr_timeout = 0;
        goto out;
    }
    if (ext4_emergency_state(sb) || (sb->s_flags & SBF_RDONLY) ||
        (test_opt(sb, EXT4_MOUNT_NO_PREFETCH_BLOCK_BITMAPS) &&
         (first_not_zeroed == sbi->s_groups_count || !ext4_li_may_zero(sb))))
        goto out;
    {
        ext4_li_request *elr = static_cast<ext4_li_request *>(kzalloc(sizeof(ext4_li_request), GFP_KERNEL));
        if (!elr) {
            ret = -ENOMEM;
            goto out;
        }
        elr->lr_super = sb;
        elr->lr_first_not_zeroed = first_not_zeroed;
        if (test_opt(sb, EXT4_MOUNT_NO_PREFETCH_BLOCK_BITMAPS)) {
            elr->lr_mode = EXT4_LI_MODE_ITABLE;
            elr->lr_next_group = first_not_zeroed;
        } else {
            elr->lr_mode = EXT4_LI_MODE_PREFETCH_BBITMAP;
        }
        elr->lr_next_sched = jiffies + random_start_delay();
        if (!ext4_li_info_ptr) {
            ext4_li_info *eli = static_cast<ext4_li_info *>(kzalloc(sizeof(ext4_li_info), GFP_KERNEL));
            if (!eli) {
                kfree(elr);
                ret = -ENOMEM;
                goto out;
            }
            INIT_LIST_HEAD(&eli->li_request_list);
            mutex_init(&eli->li_list_mtx);
            ext4_li_info_ptr = eli;
        }
        mutex_lock(&ext4_li_info_ptr->li_list_mtx);
        list_add(&elr->lr_request, &ext4_li_info_ptr->li_request_list);
        mutex_unlock(&ext4_li_info_ptr->li_list_mtx);
        sbi->s_li_request = elr;
        if (!(ext4_li_info_ptr->li_state & EXT4_LAZYINIT_RUNNING))
            ret = ext4_run_lazyinit_thread();
    }
out:
    mutex_unlock(&ext4_li_mtx);
    return ret;
}

void ext4_unregister_li_request(super_block *sb)
{
    mutex_lock(&ext4_li_mtx);
    if (!ext4_li_info_ptr) {
        mutex_unlock(&ext4_li_mtx);
        return;
    }
    mutex_lock(&ext4_li_info_ptr->li_list_mtx);
    ext4_remove_li_request(EXT4_SB(sb)->s_li_request);
    mutex_unlock(&ext4_li_info_ptr->li_list_mtx);
    mutex_unlock(&ext4_li_mtx);
}

} // namespace vorel
