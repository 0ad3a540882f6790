// Writeback on the console: a test inode on a registered writeback-capable backing device
// caches eight folios, which are dirtied through the generic dirty operation; a data-integrity
// write-and-wait of the whole file runs the test's writepages, which walks them with
// writeback_iter, starts writeback on each and leaves the end to a hard timer, so writeback
// ends from the decrementer interrupt while the task (a kernel thread) sleeps in the wait.  Afterwards the marks,
// the node and device counters and the waiters flags agree with a finished writeback.
// Then inode writeback: inodes of a mounted test file system with its own backing device are
// dirtied; the flusher writes them once they are old enough (5 s here) and not before, and
// sync_inodes_sb writes the ones dirtied afterwards at once.
#include "image_test.h"
#include "wq_online.h"

#include <vorel/dcache.h>
#include <vorel/delay.h>
#include <vorel/device.h>
#include <vorel/fs_context.h>
#include <vorel/jiffies.h>
#include <vorel/kobject.h>
#include <vorel/mount.h>
#include <vorel/rwsem.h>
#include <vorel/workqueue.h>

#include <vorel/backing-dev.h>
#include <vorel/err.h>
#include <vorel/fs.h>
#include <vorel/hardirq.h>
#include <vorel/hrtimer.h>
#include <vorel/lru.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/timekeeping.h>
#include <vorel/vmstat.h>
#include <vorel/writeback.h>

namespace vorel {

namespace {

constexpr unsigned WB_FOLIOS = 8;

constinit super_block wb_sb = {};
constinit inode wb_inode = {};
constinit hrtimer wb_timer = {};
constinit folio *wb_pending[WB_FOLIOS] = {};
constinit unsigned wb_nr_pending = 0, wb_ended_in_irq = 0, wb_ended = 0, wb_writepages_calls = 0;

// Ends the writeback of every folio the last writepages started, in interrupt context.
hrtimer_restart wb_timer_fn(hrtimer *)
{
    for (unsigned i = 0; i < wb_nr_pending; i++) {
        if (in_hardirq())
            wb_ended_in_irq++;
        folio_end_writeback(wb_pending[i]);
        wb_ended++;
    }
    wb_nr_pending = 0;
    return HRTIMER_NORESTART;
}

int wb_writepages(address_space *mapping, writeback_control *wbc)
{
    wb_writepages_calls++;
    folio *f = nullptr;
    int error = 0;
    while ((f = writeback_iter(mapping, wbc, f, &error))) {
        folio_start_writeback(f);
        folio_unlock(f);
        wb_pending[wb_nr_pending++] = f;
    }
    // The "device" completes the whole request 2 ms later.
    hrtimer_start(&wb_timer, ns_to_ktime(2000000), HRTIMER_MODE_REL_HARD);
    return error;
}

constexpr address_space_ops wb_aops = {.read_folio = nullptr, .writepages = wb_writepages,
                                       .dirty_folio = filemap_dirty_folio};
constexpr super_ops wb_sops = {};

long node(node_stat_item item) { return long(node_page_state(NODE_DATA(0), item)); }
long write_pending()
{
    long n = 0;
    for (int i = 0; i < NODE_DATA(0)->nr_zones; i++)
        n += long(zone_page_state(&NODE_DATA(0)->node_zones[i], NR_ZONE_WRITE_PENDING));
    return n;
}

// ---- inode writeback --------------------------------------------------------------------------

constexpr unsigned IW_INODES = 3;
constinit unsigned iw_pages_written = 0, iw_inodes_written = 0, iw_by_flusher = 0, iw_metadata = 0;

int iw_writepages(address_space *mapping, writeback_control *wbc)
{
    unsigned pages = 0;
    folio *f = nullptr;
    int error = 0;
    while ((f = writeback_iter(mapping, wbc, f, &error))) {
        folio_start_writeback(f);
        folio_unlock(f);
        folio_end_writeback(f);
        pages++;
    }
    if (pages) {
        iw_pages_written += pages;
        iw_inodes_written++;
        if (current->flags & PF_WQ_WORKER)
            iw_by_flusher++;
    }
    return error;
}

int iw_write_inode(inode *, writeback_control *)
{
    iw_metadata++;
    return 0;
}

constexpr address_space_ops iw_aops = {.read_folio = nullptr, .writepages = iw_writepages,
                                       .dirty_folio = filemap_dirty_folio};
constexpr super_ops iw_sops = {.alloc_inode = nullptr, .destroy_inode = nullptr, .free_inode = nullptr,
                               .dirty_inode = nullptr, .write_inode = iw_write_inode};

int iw_fill_super(super_block *sb, fs_context *)
{
    sb->s_op = &iw_sops;
    int err = super_setup_bdi(sb);
    if (err)
        return err;
    inode *root = new_inode(sb);
    if (!root)
        return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0755;
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}
int iw_get_tree(fs_context *fc) { return get_tree_nodev(fc, iw_fill_super); }
constexpr fs_context_ops iw_ctx_ops = {nullptr, nullptr, nullptr, nullptr, iw_get_tree, nullptr};
int iw_init_fs_context(fs_context *fc)
{
    fc->ops = &iw_ctx_ops;
    return 0;
}
constinit fs_type iw_fs_type = {"wbtestfs", 0, iw_init_fs_context, nullptr, kill_anon_super, nullptr, nullptr, {}};

void iw_dirty(inode *ino, unsigned pages)
{
    for (pgoff_t i = 0; i < pages; i++) {
        folio *f = __filemap_get_folio(ino->i_mapping, i, PCF_CREATE | PCF_LOCK, GFP_KERNEL);
        if (IS_ERR(f))
            return;
        folio_set_uptodate(f);
        folio_mark_dirty(f);
        folio_unlock(f);
        folio_put(f);
    }
}

unsigned iw_dirty_inodes(inode *const *inodes)
{
    unsigned n = 0;
    for (unsigned i = 0; i < IW_INODES; i++)
        n += (inodes[i]->i_state & IST_DIRTY_ALL) != 0;
    return n;
}

int inode_writeback_body()
{
    IMAGE_CHECK(register_filesystem(&iw_fs_type) == 0);
    vfsmount *mnt = kern_mount(&iw_fs_type);
    IMAGE_CHECK(!IS_ERR(mnt));
    super_block *sb = mnt->mnt_sb;
    bdi_writeback *wb = &sb->s_bdi->wb;
    inode *inodes[IW_INODES];
    for (unsigned i = 0; i < IW_INODES; i++) {
        inode *ino = iget_locked(sb, 10 + i);
        IMAGE_CHECK(ino && (ino->i_state & IST_NEW));
        ino->i_mode = S_IFREG | 0644;
        ino->i_mapping->aops = &iw_aops;
        unlock_new_inode(ino);
        inodes[i] = ino;
    }
    // Inodes count as expired after 5 s here, so that the flusher's first periodic pass writes them.
    unsigned saved_expire = dirty_expire_interval;
    dirty_expire_interval = 500;

    iw_dirty(inodes[0], 2);
    iw_dirty(inodes[1], 2);
    bool armed = delayed_work_pending(&wb->dwork);
    long delay = armed ? long(wb->dwork.timer.expires - jiffies) : -1;
    printk(KERN_INFO "writeback: 2 inodes dirtied, flusher armed: %s, in %ld ms\n", armed ? "yes" : "no",
           long(jiffies_to_msecs(static_cast<unsigned long>(delay))));
    IMAGE_CHECK(armed && delay > 4900 && delay <= 5000);

    msleep(4000);
    printk(KERN_INFO "writeback: after 4 s: %u inodes written\n", iw_inodes_written);
    IMAGE_CHECK(iw_inodes_written == 0);
    msleep(2000);
    printk(KERN_INFO "writeback: after 6 s: %u inodes written by the flusher (%u pages), %u dirty\n", iw_by_flusher,
           iw_pages_written, iw_dirty_inodes(inodes));
    IMAGE_CHECK(iw_by_flusher == 2 && iw_pages_written == 4 && iw_dirty_inodes(inodes) == 0);

    // Dirtied afterwards: the integrity sync writes them at once, without waiting for the flusher.
    iw_inodes_written = iw_pages_written = iw_by_flusher = iw_metadata = 0;
    iw_dirty(inodes[0], 1);
    iw_dirty(inodes[2], 2);
    __mark_inode_dirty(inodes[2], IST_DIRTY_SYNC);
    unsigned long before = jiffies;
    down_read(&sb->s_umount);
    sync_inodes_sb(sb);
    up_read(&sb->s_umount);
    unsigned long took = jiffies - before;
    printk(KERN_INFO "writeback: sync_inodes_sb: %u inodes written %s (%u pages, %u metadata), %u dirty, under "
                     "writeback: %s\n",
           iw_inodes_written, took < HZ / 10 ? "at once" : "late", iw_pages_written, iw_metadata,
           iw_dirty_inodes(inodes), list_empty(&sb->s_inodes_wb) ? "none" : "some");
    IMAGE_CHECK(iw_inodes_written == 2 && iw_pages_written == 3 && iw_metadata == 1 && took < HZ / 10);
    IMAGE_CHECK(iw_dirty_inodes(inodes) == 0 && list_empty(&sb->s_inodes_wb));
    IMAGE_CHECK(!wb_has_dirty_io(wb));

    dirty_expire_interval = saved_expire;
    for (inode *ino : inodes)
        iput(ino);
    kern_unmount(mnt);
    unregister_filesystem(&iw_fs_type);
    printk(KERN_INFO "writeback: done\n");
    return 0;
}

int writeback_body()
{
    // The writeback device needs the class "bdi" and the "writeback" workqueue.
    if (!kernel_kobj)
        ksysfs_init();
    if (!devices_kset)
        driver_init();
    if (!bdi_wq) {
        IMAGE_CHECK(bdi_class_init() == 0);
        IMAGE_CHECK(default_bdi_init() == 0);
    }
    backing_dev_info *bdi = bdi_alloc(-1);
    IMAGE_CHECK(bdi && (bdi->capabilities & BDI_CAP_WRITEBACK));
    IMAGE_CHECK(bdi_register(bdi, "wbtest") == 0);
    bdi_writeback *wb = &bdi->wb;

    wb_sb.s_op = &wb_sops;
    wb_sb.s_bdi = bdi;
    spin_lock_init(&wb_sb.s_inode_wblist_lock);
    INIT_LIST_HEAD(&wb_sb.s_inodes_wb);
    inode *ino = &wb_inode;
    inode_init_once(ino);
    ino->i_sb = &wb_sb;
    ino->i_mapping = &ino->i_data;
    address_space *mapping = ino->i_mapping;
    mapping->host = ino;
    mapping->aops = &wb_aops;
    mapping->alloc_gfp = GFP_HIGHUSER_MOVABLE;
    hrtimer_setup(&wb_timer, wb_timer_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    lru_add_drain();

    long dirty0 = node(NR_FILE_DIRTY), dirtied0 = node(NR_DIRTIED), written0 = node(NR_WRITTEN);
    long writeback0 = node(NR_WRITEBACK), pending0 = write_pending();
    folio *folios[WB_FOLIOS];
    for (pgoff_t i = 0; i < WB_FOLIOS; i++) {
        folio *f = __filemap_get_folio(mapping, i, PCF_CREATE | PCF_LOCK, GFP_KERNEL);
        IMAGE_CHECK(!IS_ERR(f));
        folio_set_uptodate(f);
        IMAGE_CHECK(folio_mark_dirty(f));
        folio_unlock(f);
        folios[i] = f; // the lookup's reference is kept until the end
    }
    IMAGE_CHECK(xa_marked(&mapping->page_array, PAGECACHE_TAG_DIRTY));
    IMAGE_CHECK(ino->i_state & IST_DIRTY_PAGES);
    printk(KERN_INFO "writeback-test: dirtied %u folios: nr_dirty +%ld, nr_dirtied +%ld, pending +%ld, "
                     "reclaimable %llu, dirtied %llu\n",
           WB_FOLIOS, node(NR_FILE_DIRTY) - dirty0, node(NR_DIRTIED) - dirtied0, write_pending() - pending0,
           (unsigned long long)wb->stat[WB_RECLAIMABLE], (unsigned long long)wb->stat[WB_DIRTIED]);
    IMAGE_CHECK(node(NR_FILE_DIRTY) - dirty0 == long(WB_FOLIOS));
    IMAGE_CHECK(wb->stat[WB_RECLAIMABLE] == WB_FOLIOS && wb->stat[WB_DIRTIED] == WB_FOLIOS);

    // The wait sleeps on the first folio still under writeback; the timer ends them all.
    int ret = filemap_write_and_wait_range(mapping, 0, 0x7fffffffffffffffll);
    printk(KERN_INFO "writeback-test: write and wait: %d, writepages calls %u, ended %u (%u in interrupt)\n", ret,
           wb_writepages_calls, wb_ended, wb_ended_in_irq);
    IMAGE_CHECK(ret == 0 && wb_writepages_calls == 1);
    IMAGE_CHECK(wb_ended == WB_FOLIOS && wb_ended_in_irq == WB_FOLIOS);

    unsigned waiters = 0, flagged = 0;
    for (folio *f : folios) {
        if (folio_test_waiters(f))
            waiters++;
        if (folio_test_dirty(f) || folio_test_writeback(f))
            flagged++;
    }
    bool marked = xa_marked(&mapping->page_array, PAGECACHE_TAG_DIRTY) ||
                  xa_marked(&mapping->page_array, PAGECACHE_TAG_WRITEBACK) ||
                  xa_marked(&mapping->page_array, PAGECACHE_TAG_TOWRITE);
    printk(KERN_INFO "writeback-test: marks left: %s, dirty or writeback folios %u, waiters %u\n",
           marked ? "yes" : "no", flagged, waiters);
    IMAGE_CHECK(!marked && flagged == 0 && waiters == 0);
    printk(KERN_INFO "writeback-test: nr_dirty %+ld, nr_writeback %+ld, nr_written %+ld, pending %+ld, "
                     "reclaimable %llu, writeback %llu, written %llu, inodes under writeback %ld\n",
           node(NR_FILE_DIRTY) - dirty0, node(NR_WRITEBACK) - writeback0, node(NR_WRITTEN) - written0,
           write_pending() - pending0, (unsigned long long)wb->stat[WB_RECLAIMABLE],
           (unsigned long long)wb->stat[WB_WRITEBACK], (unsigned long long)wb->stat[WB_WRITTEN],
           atomic_long_read(&wb->inodes_under_writeback));
    IMAGE_CHECK(node(NR_FILE_DIRTY) == dirty0 && node(NR_WRITEBACK) == writeback0);
    IMAGE_CHECK(node(NR_WRITTEN) - written0 == long(WB_FOLIOS) && write_pending() == pending0);
    IMAGE_CHECK(wb->stat[WB_RECLAIMABLE] == 0 && wb->stat[WB_WRITEBACK] == 0 && wb->stat[WB_WRITTEN] == WB_FOLIOS);
    IMAGE_CHECK(atomic_long_read(&wb->inodes_under_writeback) == 0 && list_empty(&ino->i_wb_list));
    IMAGE_CHECK(filemap_check_errors(mapping) == 0);

    for (folio *f : folios) {
        folio_lock(f);
        filemap_remove_folio(f);
        folio_unlock(f);
        folio_put(f);
    }
    IMAGE_CHECK(mapping_empty(mapping));
    cancel_delayed_work_sync(&wb->bw_dwork);
    bdi_unregister(bdi);
    bdi_put(bdi);
    printk(KERN_INFO "writeback-test: done\n");
    return inode_writeback_body();
}

} // namespace

// The waits sleep: the body runs in a kernel thread with the workqueues online.
IMAGE_TEST(writeback) { return image_run_with_workqueues(writeback_body); }

} // namespace vorel
