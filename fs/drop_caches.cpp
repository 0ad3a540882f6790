// vm.drop_caches: a write of 1 drops every file's clean, unmapped page-cache pages, 2 shrinks
// the reclaimable slab objects, 3 both; bit 4 silences the log line from then on.
#include <vorel/fs.h>
#include <vorel/drop_caches.h>
#include <vorel/init.h>
#include <vorel/lru.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/shrinker.h>
#include <vorel/sysctl.h>
#include <vorel/thread_info.h>
#include <vorel/vmstat.h>

namespace vorel {

namespace {

int sysctl_drop_caches;
int drop_caches_silenced;

// Walks the instance's inodes with the list lock dropped around each invalidation; the inode
// being worked on stays referenced (and so on the list) until the next one is taken.
void drop_pagecache_sb(super_block *sb, void *)
{
    inode *toput_inode = nullptr;
    spin_lock(&sb->s_inode_list_lock);
    for (inode *inode : list_entries(&sb->s_inodes, &inode::i_sb_list)) {
        spin_lock(&inode->inode_spinlock);
        // An empty mapping is skipped, unless the walk must pause for a reschedule here.
        if ((inode->i_state & (IST_NEW | IST_WILL_FREE | IST_FREEING)) ||
            (mapping_empty(inode->i_mapping) && !need_resched())) {
            spin_unlock(&inode->inode_spinlock);
            continue;
        }
        __iget(inode);
        spin_unlock(&inode->inode_spinlock);
        spin_unlock(&sb->s_inode_list_lock);
        invalidate_mapping_pages(inode->i_mapping, 0, pgoff_t(-1));
        if (toput_inode)
            iput(toput_inode);
        toput_inode = inode;
        cond_resched();
        spin_lock(&sb->s_inode_list_lock);
    }
    spin_unlock(&sb->s_inode_list_lock);
    if (toput_inode)
        iput(toput_inode);
}

int init_vm_drop_caches_sysctls()
{
    register_sysctl_init("vm", vm_drop_caches_sysctls);
    return 0;
}
fs_initcall(init_vm_drop_caches_sysctls);

} // namespace

const ctl_table vm_drop_caches_sysctls[1] = {
    {.procname = "drop_caches", .data = &sysctl_drop_caches, .maxlen = sizeof(int), .mode = 0200,
     .proc_handler = drop_caches_sysctl_handler, .poll = nullptr, .extra1 = SYSCTL_ONE, .extra2 = SYSCTL_FOUR},
};

int drop_caches_sysctl_handler(const ctl_table *table, int write, void *buffer, size_t *length, loff_t *ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, length, ppos);
    if (ret || !write)
        return ret;
    int value = sysctl_drop_caches;
    if (value & 1) {
        lru_add_drain_all();
        iterate_supers(drop_pagecache_sb, nullptr);
        count_vm_event(DROP_PAGECACHE);
    }
    if (value & 2) {
        drop_slab();
        count_vm_event(DROP_SLAB);
    }
    if (!drop_caches_silenced)
        pr_info("%s (%d): drop_caches: %d\n", current->comm, task_pid_nr(current), value);
    drop_caches_silenced |= value & 4;
    return 0;
}

} // namespace vorel
