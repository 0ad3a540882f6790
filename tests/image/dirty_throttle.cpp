// Dirty throttling on the console: the vmstat text's two threshold rows against the limits
// worked out from the dirtyable pages with the default ratios; then, with a 1 MiB dirty
// threshold, 4 MiB written through generic_perform_write to a test inode on a registered
// writeback-capable device that is slow: a test flusher thread starts writeback of 32 pages
// every 10 ms and a hard timer ends each batch 5 ms later.  The writer is paused by
// balance_dirty_pages; the dirty and writeback pages it sees after each chunk never exceed the
// threshold plus the pages a task may dirty between two looks at the limits.
#include "image_test.h"
#include "wq_online.h"

#include <vorel/backing-dev.h>
#include <vorel/delay.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/fs.h>
#include <vorel/hrtimer.h>
#include <vorel/jiffies.h>
#include <vorel/kobject.h>
#include <vorel/kstrtox.h>
#include <vorel/kthread.h>
#include <vorel/lru.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/string.h>
#include <vorel/uio.h>
#include <vorel/vmstat.h>
#include <vorel/writeback.h>

namespace vorel {

namespace {

constexpr unsigned BATCH = 32;
constexpr size_t TOTAL = 4u << 20;
constexpr size_t PIECE = 64u << 10;

constinit super_block dt_sb = {};
constinit inode dt_inode = {};
constinit struct file dt_file = {};
constinit hrtimer dt_timer = {};
constinit folio *dt_pending[BATCH] = {};
constinit unsigned dt_nr_pending = 0;
constinit unsigned long dt_max_seen = 0, dt_max_pause_threshold = 0, dt_chunks = 0, dt_written_pages = 0;
alignas(8) constinit char dt_piece[PIECE] = {};
constinit char dt_vmstat[8192] = {};

hrtimer_restart dt_timer_fn(hrtimer *)
{
    for (unsigned i = 0; i < dt_nr_pending; i++)
        folio_end_writeback(dt_pending[i]);
    dt_written_pages += dt_nr_pending;
    dt_nr_pending = 0;
    return HRTIMER_NORESTART;
}

int dt_writepages(address_space *mapping, writeback_control *wbc)
{
    folio *f = nullptr;
    int error = 0;
    // One batch at a time: the device is busy until the timer ends it.
    if (dt_nr_pending)
        return 0;
    wbc->pages_to_write = min(wbc->pages_to_write, long(BATCH));
    while ((f = writeback_iter(mapping, wbc, f, &error))) {
        folio_start_writeback(f);
        folio_unlock(f);
        dt_pending[dt_nr_pending++] = f;
    }
    if (dt_nr_pending)
        hrtimer_start(&dt_timer, ns_to_ktime(5000000), HRTIMER_MODE_REL_HARD);
    return error;
}

int dt_write_begin(const kiocb *, address_space *mapping, loff_t pos, unsigned, folio **foliop, void **)
{
    folio *f = __filemap_get_folio(mapping, pgoff_t(u64(pos) >> PAGE_SHIFT), PCF_WRITE_BEGIN, GFP_KERNEL);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    *foliop = f;
    return 0;
}

unsigned long dirty_now() { return global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_WRITEBACK); }

int dt_write_end(const kiocb *, address_space *mapping, loff_t pos, unsigned, unsigned copied, folio *f, void *)
{
    if (copied == PAGE_SIZE)
        folio_set_uptodate(f);
    if (copied) {
        folio_mark_dirty(f);
        if (pos + loff_t(copied) > i_size_read(mapping->host))
            i_size_write(mapping->host, pos + loff_t(copied));
    }
    folio_unlock(f);
    folio_put(f);
    dt_chunks++;
    dt_max_seen = max(dt_max_seen, dirty_now());
    dt_max_pause_threshold = max(dt_max_pause_threshold, static_cast<unsigned long>(current->nr_dirtied_pause));
    return int(copied);
}

constexpr address_space_ops dt_aops = {.read_folio = nullptr, .writepages = dt_writepages,
                                       .dirty_folio = filemap_dirty_folio, .write_begin = dt_write_begin,
                                       .write_end = dt_write_end};
constexpr super_ops dt_sops = {};

// The test's flusher: best-effort writeback of the file every 10 ms.
int dt_flusher(void *)
{
    while (!kthread_should_stop()) {
        filemap_flush(dt_inode.i_mapping);
        msleep(10);
    }
    return 0;
}

unsigned long vmstat_row(const char *name)
{
    size_t n = strlen(name);
    for (const char *p = dt_vmstat; *p;) {
        if (!strncmp(p, name, n) && p[n] == ' ')
            return simple_strtoul(p + n + 1, nullptr, 10);
        const char *nl = strchr(p, '\n');
        if (!nl)
            break;
        p = nl + 1;
    }
    return ~0ul;
}

unsigned long dirtyable_pages()
{
    unsigned long x = global_zone_page_state(NR_FREE_PAGES);
    x -= min(x, totalreserve_pages);
    return x + global_node_page_state(NR_INACTIVE_FILE) + global_node_page_state(NR_ACTIVE_FILE) + 1;
}

int dirty_throttle_body()
{
    // The vmstat rows with the default ratios: 819 and 409 bytes of each dirtyable page.
    IMAGE_CHECK(vm_dirty_ratio == 20 && dirty_background_ratio == 10 && !vm_dirty_bytes);
    unsigned long avail = dirtyable_pages();
    vmstat_report(dt_vmstat, sizeof(dt_vmstat));
    unsigned long avail_after = dirtyable_pages();
    unsigned long row = vmstat_row("nr_dirty_threshold"), bg_row = vmstat_row("nr_dirty_background_threshold");
    bool rows_match = (row == avail * 819 / 4096 && bg_row == avail * 409 / 4096) ||
                      (row == avail_after * 819 / 4096 && bg_row == avail_after * 409 / 4096);
    printk(KERN_INFO "dirty-throttle: vmstat rows %s the limits of the dirtyable pages\n",
           rows_match ? "equal" : "differ from");
    IMAGE_CHECK(rows_match);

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
    IMAGE_CHECK(bdi_register(bdi, "dttest") == 0);
    dt_sb.s_op = &dt_sops;
    dt_sb.s_bdi = bdi;
    dt_sb.s_maxbytes = 0x7fffffffffffffffll;
    spin_lock_init(&dt_sb.s_inode_wblist_lock);
    INIT_LIST_HEAD(&dt_sb.s_inodes_wb);
    inode *ino = &dt_inode;
    inode_init_once(ino);
    ino->i_sb = &dt_sb;
    ino->i_mode = S_IFREG | 0644;
    ino->i_mapping = &ino->i_data;
    address_space *mapping = ino->i_mapping;
    mapping->host = ino;
    mapping->aops = &dt_aops;
    mapping->alloc_gfp = GFP_HIGHUSER_MOVABLE;
    dt_file.f_mapping = mapping;
    dt_file.f_inode = ino;
    hrtimer_setup(&dt_timer, dt_timer_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);

    // A 1 MiB threshold: 256 pages, the background threshold half of it.
    unsigned long saved_bytes = vm_dirty_bytes;
    int saved_ratio = vm_dirty_ratio;
    vm_dirty_bytes = 1u << 20;
    vm_dirty_ratio = 0;
    writeback_set_ratelimit();
    unsigned long bg, thresh;
    global_dirty_limits(&bg, &thresh);
    printk(KERN_INFO "dirty-throttle: threshold %lu pages, background %lu, checks every %lu pages\n", thresh, bg,
           pages_between_checks);
    IMAGE_CHECK(thresh == 256 && bg == 128);

    task_struct *flusher = kthread_create(dt_flusher, nullptr, "dt-flusher");
    IMAGE_CHECK(!IS_ERR(flusher));
    wake_up_process(flusher);
    for (size_t i = 0; i < PIECE; i++)
        dt_piece[i] = char(i * 13 + 1);
    unsigned long start = jiffies;
    size_t written = 0;
    for (loff_t pos = 0; pos < loff_t(TOTAL); pos += PIECE) {
        kiocb k = {};
        k.ki_filp = &dt_file;
        k.ki_pos = pos;
        kvec v = {dt_piece, PIECE};
        iov_iter it;
        iov_iter_kvec(&it, ITER_SOURCE, &v, 1, PIECE);
        ssize_t n = generic_perform_write(&k, &it);
        IMAGE_CHECK(n == ssize_t(PIECE) && k.ki_pos == pos + loff_t(PIECE));
        written += size_t(n);
    }
    unsigned long took = jiffies - start;
    // The device writes the rest at its own pace.
    while (xa_marked(&mapping->page_array, PAGECACHE_TAG_DIRTY) || READ_ONCE(dt_nr_pending))
        msleep(10);
    kthread_stop(flusher);
    unsigned long slack = dt_max_pause_threshold;
    printk(KERN_INFO "dirty-throttle: wrote %u KiB in %u chunks; most dirty and writeback pages %s the "
                     "threshold plus the slack\n",
           unsigned(written >> 10), unsigned(dt_chunks), dt_max_seen <= thresh + slack ? "within" : "beyond");
    printk(KERN_INFO "dirty-throttle: most seen %lu, slack %lu, %lu jiffies, device wrote %lu pages\n", dt_max_seen,
           slack, took, dt_written_pages);
    IMAGE_CHECK(written == TOTAL && dt_max_seen <= thresh + slack);
    IMAGE_CHECK(took > 0 && dt_written_pages >= TOTAL / PAGE_SIZE);

    // Everything goes: the cache, the device, the settings.
    truncate_inode_pages_final(mapping);
    IMAGE_CHECK(mapping_empty(mapping));
    vm_dirty_bytes = saved_bytes;
    vm_dirty_ratio = saved_ratio;
    writeback_set_ratelimit();
    cancel_delayed_work_sync(&bdi->wb.bw_dwork);
    bdi_unregister(bdi);
    bdi_put(bdi);
    printk(KERN_INFO "dirty-throttle: done\n");
    return 0;
}

} // namespace

// The writer sleeps in its pauses: the body runs in a kernel thread with the workqueues online.
IMAGE_TEST(dirty_throttle) { return image_run_with_workqueues(dirty_throttle_body); }

} // namespace vorel
