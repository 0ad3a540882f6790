// Dirty and writeback state of page-cache folios: every transition between clean, dirty and
// under writeback with the mapping's marks, the node and zone counters, the writeback
// context's counters and the dirtying task's counts; the loop every writepages operation
// walks a mapping's dirty folios with, and do_writepages, the one entry through which the rest
// of the system asks a mapping for writeback.  Flag changes are atomic; the marks and the
// counters that agree with them change under the page-cache lock with interrupts off, because
// writeback completes from interrupt handlers.  Also the dirty thresholds from dirtyable
// memory, the write bandwidth estimate of a writeback context, and the backing devices'
// shares of the dirty threshold.
#include <vorel/backing-dev.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/math64.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/rmap.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/vmstat.h>
#include <vorel/workqueue.h>
#include <vorel/writeback.h>

namespace vorel {

// The writeback context a mapping's folios are accounted to.
static bdi_writeback *mapping_wb(address_space *mapping) { return &inode_to_bdi(mapping->host)->wb; }

// Clean to dirty on a writeback device (page-cache lock held, interrupts off).
static void folio_account_dirtied(folio *f, address_space *mapping)
{
    long nr = long(folio_nr_pages(f));
    bdi_writeback *wb = mapping_wb(mapping);
    __mod_node_page_state(folio_pgdat(f), NR_FILE_DIRTY, nr);
    __mod_zone_page_state(folio_zone(f), NR_ZONE_WRITE_PENDING, nr);
    __mod_node_page_state(folio_pgdat(f), NR_DIRTIED, nr);
    wb->stat[WB_RECLAIMABLE] += u64(nr);
    wb->stat[WB_DIRTIED] += u64(nr);
    current->ioac.write_bytes += u64(nr) * PAGE_SIZE;
    current->nr_dirtied += int(nr);
}

void folio_account_cleaned(folio *f)
{
    long nr = long(folio_nr_pages(f));
    address_space *mapping = folio_file_mapping(f);
    unsigned long flags;
    local_irq_save(flags);
    __mod_node_page_state(folio_pgdat(f), NR_FILE_DIRTY, -nr);
    __mod_zone_page_state(folio_zone(f), NR_ZONE_WRITE_PENDING, -nr);
    if (mapping)
        mapping_wb(mapping)->stat[WB_RECLAIMABLE] -= u64(nr);
    local_irq_restore(flags);
    current->ioac.cancelled_write_bytes += u64(nr) * PAGE_SIZE;
}

void __folio_mark_dirty(folio *f, address_space *mapping, int warn)
{
    unsigned long flags;
    xa_lock_irqsave(&mapping->page_array, flags);
    // Truncation may have taken the folio out of the mapping meanwhile.
    if (folio_file_mapping(f)) {
        WARN_ON_ONCE(warn && !folio_test_uptodate(f));
        if (mapping_can_writeback(mapping))
            folio_account_dirtied(f, mapping);
        __xa_set_mark(&mapping->page_array, folio_index(f), PAGECACHE_TAG_DIRTY);
    }
    xa_unlock_irqrestore(&mapping->page_array, flags);
}

bool filemap_dirty_folio(address_space *mapping, folio *f)
{
    if (folio_test_set_dirty(f))
        return false;
    __folio_mark_dirty(f, mapping, !folio_test_private(f));
    if (mapping->host)
        __mark_inode_dirty(mapping->host, int(IST_DIRTY_PAGES));
    return true;
}

bool folio_mark_dirty_lock(folio *f)
{
    folio_lock(f);
    bool ret = folio_mark_dirty(f);
    folio_unlock(f);
    return ret;
}

bool folio_clear_dirty_for_io(folio *f)
{
    address_space *mapping = folio_file_mapping(f);
    WARN_ON_ONCE(!folio_test_locked(f));
    if (!mapping || !mapping_can_writeback(mapping))
        return folio_test_clear_dirty(f);
    // The folio lock keeps faults from dirtying it through its page-table entries while their
    // dirty state moves to the folio.
    if (folio_mkclean(f))
        folio_mark_dirty(f);
    if (!folio_test_clear_dirty(f))
        return false;
    long nr = long(folio_nr_pages(f));
    unsigned long flags;
    local_irq_save(flags);
    __mod_node_page_state(folio_pgdat(f), NR_FILE_DIRTY, -nr);
    __mod_zone_page_state(folio_zone(f), NR_ZONE_WRITE_PENDING, -nr);
    mapping_wb(mapping)->stat[WB_RECLAIMABLE] -= u64(nr);
    local_irq_restore(flags);
    return true;
}

void __folio_cancel_dirty(folio *f)
{
    address_space *mapping = folio_file_mapping(f);
    if (mapping && mapping_can_writeback(mapping)) {
        if (folio_test_clear_dirty(f))
            folio_account_cleaned(f);
    } else {
        folio_clear_dirty(f);
    }
}

bool folio_redirty_for_writepage(writeback_control *wbc, folio *f)
{
    address_space *mapping = folio_file_mapping(f);
    long nr = long(folio_nr_pages(f));
    wbc->skipped_pages += nr;
    bool ret = filemap_dirty_folio(mapping, f);
    if (mapping && mapping_can_writeback(mapping)) {
        // The pages were counted dirtied when they first became dirty.
        unsigned long flags;
        local_irq_save(flags);
        __mod_node_page_state(folio_pgdat(f), NR_DIRTIED, -nr);
        mapping_wb(mapping)->stat[WB_DIRTIED] -= u64(nr);
        local_irq_restore(flags);
        current->nr_dirtied -= int(nr);
    }
    return ret;
}

void __folio_start_writeback(folio *f, bool keep_write)
{
    long nr = long(folio_nr_pages(f));
    address_space *mapping = folio_file_mapping(f);
    if (mapping && mapping_use_writeback_tags(mapping)) {
        XA_STATE(xas, &mapping->page_array, folio_index(f));
        unsigned long flags;
        xas_lock_irqsave(&xas, flags);
        xas_load(&xas);
        folio_set_writeback(f);
        bool on_wblist = xa_marked(&mapping->page_array, PAGECACHE_TAG_WRITEBACK);
        xas_set_mark(&xas, PAGECACHE_TAG_WRITEBACK);
        bdi_writeback *wb = mapping_wb(mapping);
        wb->stat[WB_WRITEBACK] += u64(nr);
        if (!on_wblist) {
            atomic_long_inc(&wb->inodes_under_writeback);
            if (mapping->host)
                sb_mark_inode_writeback(mapping->host);
        }
        if (!folio_test_dirty(f))
            xas_clear_mark(&xas, PAGECACHE_TAG_DIRTY);
        if (!keep_write)
            xas_clear_mark(&xas, PAGECACHE_TAG_TOWRITE);
        xas_unlock_irqrestore(&xas, flags);
    } else {
        folio_set_writeback(f);
    }
    unsigned long flags;
    local_irq_save(flags);
    __mod_node_page_state(folio_pgdat(f), NR_WRITEBACK, nr);
    __mod_zone_page_state(folio_zone(f), NR_ZONE_WRITE_PENDING, nr);
    local_irq_restore(flags);
}

// The completion proportions of the global writeback domain belong to dirty throttling, which
// this kernel does not run: only the context's written count moves.
void __wb_writeout_add(bdi_writeback *wb, long n) { wb->stat[WB_WRITTEN] += u64(n); }

// Delay of the bandwidth estimate after a context's last writeback ended.
constexpr unsigned long BANDWIDTH_INTERVAL = 200;

bool __folio_end_writeback(folio *f)
{
    long nr = long(folio_nr_pages(f));
    address_space *mapping = folio_file_mapping(f);
    bool waiters;
    unsigned long flags;
    if (mapping && mapping_use_writeback_tags(mapping)) {
        bdi_writeback *wb = mapping_wb(mapping);
        xa_lock_irqsave(&mapping->page_array, flags);
        waiters = folio_xor_flags_has_waiters(f, 1ul << PG_writeback);
        __xa_clear_mark(&mapping->page_array, folio_index(f), PAGECACHE_TAG_WRITEBACK);
        wb->stat[WB_WRITEBACK] -= u64(nr);
        __wb_writeout_add(wb, nr);
        if (!xa_marked(&mapping->page_array, PAGECACHE_TAG_WRITEBACK)) {
            atomic_long_dec(&wb->inodes_under_writeback);
            if (test_bit(WB_registered, &wb->state))
                queue_delayed_work(bdi_wq, &wb->bw_dwork, BANDWIDTH_INTERVAL);
            if (mapping->host)
                sb_clear_inode_writeback(mapping->host);
        }
        xa_unlock_irqrestore(&mapping->page_array, flags);
    } else {
        waiters = folio_xor_flags_has_waiters(f, 1ul << PG_writeback);
    }
    local_irq_save(flags);
    __mod_node_page_state(folio_pgdat(f), NR_WRITEBACK, -nr);
    __mod_zone_page_state(folio_zone(f), NR_ZONE_WRITE_PENDING, -nr);
    __mod_node_page_state(folio_pgdat(f), NR_WRITTEN, nr);
    local_irq_restore(flags);
    return waiters;
}

void folio_wait_writeback(folio *f)
{
    // Writeback may start again while the waiter sleeps.
    while (folio_test_writeback(f))
        folio_wait_bit(f, PG_writeback);
}

int folio_wait_writeback_killable(folio *f)
{
    while (folio_test_writeback(f)) {
        if (folio_wait_bit_killable(f, PG_writeback))
            return -EINTR;
    }
    return 0;
}

void folio_wait_stable(folio *f)
{
    address_space *mapping = folio_file_mapping(f);
    if (mapping && mapping_stable_writes(mapping))
        folio_wait_writeback(f);
}

// ---- the writeback loop -----------------------------------------------------------------------

// Entries tagged between two openings of the lock.
constexpr unsigned WRITEBACK_TAG_BATCH = 4096;

void tag_pages_for_writeback(address_space *mapping, u32 start, u32 end)
{
    XA_STATE(xas, &mapping->page_array, start);
    unsigned tagged = 0;
    xas_lock_irq(&xas);
    for (void *entry = xas_find_marked(&xas, end, PAGECACHE_TAG_DIRTY); entry;
         entry = xas_find_marked(&xas, end, PAGECACHE_TAG_DIRTY)) {
        xas_set_mark(&xas, PAGECACHE_TAG_TOWRITE);
        if (++tagged % WRITEBACK_TAG_BATCH)
            continue;
        // Bound the time the lock is held with interrupts off.
        xas_pause(&xas);
        xas_unlock_irq(&xas);
        cond_resched();
        xas_lock_irq(&xas);
    }
    xas_unlock_irq(&xas);
}

static bool wbc_tags_first(const writeback_control *wbc) { return wbc->integrity == 1 || (wbc->flags & WBC_TAG_FIRST); }

static u32 wbc_end(const writeback_control *wbc)
{
    if (wbc->flags & WBC_CYCLIC)
        return ~0u;
    return u32(u64(wbc->range_last) >> PAGE_SHIFT);
}

static folio *writeback_get_folio(address_space *mapping, writeback_control *wbc)
{
    for (;;) {
        folio *f = folio_batch_next(&wbc->batch);
        if (!f) {
            if (folio_batch_count(&wbc->batch))
                folio_batch_release(&wbc->batch);
            folio_batch_reinit(&wbc->batch);
            pgoff_t index = wbc->next_index;
            filemap_get_folios_tag(mapping, &index, wbc_end(wbc),
                                   wbc_tags_first(wbc) ? PAGECACHE_TAG_TOWRITE : PAGECACHE_TAG_DIRTY, &wbc->batch);
            wbc->next_index = index;
            f = folio_batch_next(&wbc->batch);
            if (!f)
                return nullptr;
        }
        folio_lock(f);
        // Truncated, or written by someone else, since the lookup.
        if (unlikely(folio_file_mapping(f) != mapping || !folio_test_dirty(f))) {
            folio_unlock(f);
            continue;
        }
        if (folio_test_writeback(f)) {
            if (wbc->integrity != 1) {
                folio_unlock(f);
                continue;
            }
            folio_wait_writeback(f);
        }
        if (!folio_clear_dirty_for_io(f)) {
            folio_unlock(f);
            continue;
        }
        return f;
    }
}

folio *writeback_iter(address_space *mapping, writeback_control *wbc, folio *f, int *error)
{
    if (!f) {
        folio_batch_init(&wbc->batch);
        *error = 0;
        wbc->first_error = 0;
        if (wbc->flags & WBC_CYCLIC)
            wbc->next_index = mapping->writeback_cursor;
        else
            wbc->next_index = u32(u64(wbc->range_first) >> PAGE_SHIFT);
        if (wbc_tags_first(wbc))
            tag_pages_for_writeback(mapping, wbc->next_index, wbc_end(wbc));
    } else {
        wbc->pages_to_write -= long(folio_nr_pages(f));
        WARN_ON_ONCE(*error > 0);
        if (wbc->integrity == 1) {
            // A data-integrity pass never stops early: it reports its first error at the end.
            if (*error && !wbc->first_error)
                wbc->first_error = *error;
        } else if (*error || wbc->pages_to_write <= 0) {
            if (wbc->flags & WBC_CYCLIC)
                mapping->writeback_cursor = folio_index(f) + pgoff_t(folio_nr_pages(f));
            if (folio_batch_count(&wbc->batch))
                folio_batch_release(&wbc->batch);
            folio_batch_reinit(&wbc->batch);
            return nullptr;
        }
    }
    folio *next = writeback_get_folio(mapping, wbc);
    if (!next) {
        if (wbc->flags & WBC_CYCLIC)
            mapping->writeback_cursor = 0;
        *error = wbc->first_error;
    }
    return next;
}

// Jiffies of idleness after which a context's bandwidth stamps are restarted.
constexpr unsigned long BANDWIDTH_IDLE = 1000;

int do_writepages(address_space *mapping, writeback_control *wbc)
{
    if (wbc->pages_to_write <= 0)
        return 0;
    bdi_writeback *wb = mapping_wb(mapping);
    // A long idle time does not count as zero bandwidth.
    if (jiffies - READ_ONCE(wb->bw_time_stamp) > BANDWIDTH_IDLE && !atomic_long_read(&wb->inodes_under_writeback)) {
        spin_lock(&wb->list_lock);
        wb->dirtied_stamp = wb->stat[WB_DIRTIED];
        wb->written_stamp = wb->stat[WB_WRITTEN];
        WRITE_ONCE(wb->bw_time_stamp, jiffies);
        spin_unlock(&wb->list_lock);
    }
    int ret;
    for (;;) {
        ret = mapping->aops && mapping->aops->writepages ? mapping->aops->writepages(mapping, wbc) : 0;
        if (ret != -ENOMEM || wbc->integrity != 1)
            break;
        reclaim_throttle(NODE_DATA(0), VMSCAN_THROTTLE_WRITEBACK);
    }
    if (jiffies - READ_ONCE(wb->bw_time_stamp) > BANDWIDTH_INTERVAL)
        wb_update_bandwidth(wb);
    return ret;
}

// ---- dirty limits -----------------------------------------------------------------------------

unsigned int dirty_writeback_interval = 500;
static constinit int vm_dirty_ratio = 20;
static constinit int dirty_background_ratio = 10;
static constinit unsigned long vm_dirty_bytes;
static constinit unsigned long dirty_background_bytes;
constinit unsigned int bdi_min_ratio_sum;

// Free pages above the reserves plus the file LRU pages: what dirty data may fill (never 0).
static unsigned long global_dirtyable_memory()
{
    unsigned long x = global_zone_page_state(NR_FREE_PAGES);
    x -= min(x, totalreserve_pages);
    x += global_node_page_state(NR_INACTIVE_FILE) + global_node_page_state(NR_ACTIVE_FILE);
    return x + 1;
}

void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
    unsigned long available = global_dirtyable_memory();
    unsigned long ratio = (unsigned long)(vm_dirty_ratio * PAGE_SIZE) / 100;
    unsigned long bg_ratio = (unsigned long)(dirty_background_ratio * PAGE_SIZE) / 100;
    unsigned long thresh = vm_dirty_bytes ? DIV_ROUND_UP<unsigned long>(vm_dirty_bytes, PAGE_SIZE)
                                          : static_cast<unsigned long>((u64(ratio) * available) >> PAGE_SHIFT);
    unsigned long bg_thresh = static_cast<unsigned long>((u64(bg_ratio) * available) >> PAGE_SHIFT);
    if (dirty_background_bytes)
        bg_thresh = DIV_ROUND_UP<unsigned long>(dirty_background_bytes, PAGE_SIZE);
    if (bg_thresh >= thresh)
        bg_thresh = thresh / 2;
    *pbackground = bg_thresh;
    *pdirty = thresh;
}

// ---- write bandwidth ------------------------------------------------------------------------

void wb_update_bandwidth(bdi_writeback *wb)
{
    constexpr unsigned long period = 4096; // jiffies, a power of two
    spin_lock(&wb->list_lock);
    unsigned long now = jiffies;
    unsigned long elapsed = max(now - wb->bw_time_stamp, 1ul);
    u64 dirtied = wb->stat[WB_DIRTIED];
    u64 written = wb->stat[WB_WRITTEN];
    unsigned long old = wb->write_bw;
    unsigned long avg = wb->avg_write_bw;
    u64 bw = (written - min(written, wb->written_stamp)) * HZ;
    if (elapsed > period) {
        bw = div64_u64(bw, elapsed);
        avg = static_cast<unsigned long>(bw);
    } else {
        bw += u64(old) * (period - elapsed);
        bw >>= 12;
        // One more level of smoothing, towards the old estimate when it lies between.
        if (avg > old && old >= bw)
            avg -= (avg - old) / 8;
        if (avg < old && old <= bw)
            avg += (old - avg) / 8;
    }
    avg = max(avg, 1ul);
    if (wb_has_dirty_io(wb)) {
        long delta = long(avg - wb->avg_write_bw);
        WARN_ON_ONCE(atomic_long_add_return(delta, &wb->bdi->tot_write_bandwidth) <= 0);
    }
    wb->write_bw = static_cast<unsigned long>(bw);
    WRITE_ONCE(wb->avg_write_bw, avg);
    wb->dirtied_stamp = dirtied;
    wb->written_stamp = written;
    WRITE_ONCE(wb->bw_time_stamp, now);
    spin_unlock(&wb->list_lock);
}

// ---- the devices' shares ----------------------------------------------------------------------

constexpr unsigned int BDI_RATIO_SCALE = 10000; // millionths per percent
constexpr unsigned int MAX_RATIO = 100 * BDI_RATIO_SCALE;

int bdi_set_min_ratio_no_scale(backing_dev_info *bdi, unsigned int min_ratio)
{
    if (min_ratio > MAX_RATIO)
        return -EINVAL;
    int ret = 0;
    spin_lock_bh(&bdi_lock);
    if (min_ratio > bdi->max_ratio) {
        ret = -EINVAL;
    } else if (min_ratio < bdi->min_ratio) {
        bdi_min_ratio_sum -= bdi->min_ratio - min_ratio;
        bdi->min_ratio = min_ratio;
    } else {
        // The minimum shares never add up to the whole threshold.
        unsigned int delta = min_ratio - bdi->min_ratio;
        if (bdi_min_ratio_sum + delta < MAX_RATIO) {
            bdi_min_ratio_sum += delta;
            bdi->min_ratio = min_ratio;
        } else {
            ret = -EINVAL;
        }
    }
    spin_unlock_bh(&bdi_lock);
    return ret;
}

int bdi_set_max_ratio_no_scale(backing_dev_info *bdi, unsigned int max_ratio)
{
    if (max_ratio > MAX_RATIO)
        return -EINVAL;
    int ret = 0;
    spin_lock_bh(&bdi_lock);
    if (bdi->min_ratio > max_ratio) {
        ret = -EINVAL;
    } else {
        bdi->max_ratio = max_ratio;
        bdi->max_prop_frac = unsigned(u64(FPROP_FRAC_BASE) * max_ratio / MAX_RATIO);
    }
    spin_unlock_bh(&bdi_lock);
    return ret;
}

// Percentages above 100 are refused before scaling, so that no large value wraps into range.
int bdi_set_min_ratio(backing_dev_info *bdi, unsigned int min_ratio)
{
    return min_ratio > 100 ? -EINVAL : bdi_set_min_ratio_no_scale(bdi, min_ratio * BDI_RATIO_SCALE);
}

int bdi_set_max_ratio(backing_dev_info *bdi, unsigned int max_ratio)
{
    return max_ratio > 100 ? -EINVAL : bdi_set_max_ratio_no_scale(bdi, max_ratio * BDI_RATIO_SCALE);
}

static u64 bdi_get_bytes(unsigned int ratio)
{
    unsigned long bg_thresh, thresh;
    global_dirty_limits(&bg_thresh, &thresh);
    return div64_u64(u64(thresh) * ratio * PAGE_SIZE, MAX_RATIO);
}

u64 bdi_get_min_bytes(backing_dev_info *bdi) { return bdi_get_bytes(bdi->min_ratio); }
u64 bdi_get_max_bytes(backing_dev_info *bdi) { return bdi_get_bytes(bdi->max_ratio); }

// The ratio of the global threshold that bytes make, or -EINVAL.
static long long bdi_ratio_from_bytes(u64 bytes)
{
    u64 pages = bytes >> PAGE_SHIFT;
    if (pages > global_dirtyable_memory())
        return -EINVAL;
    unsigned long bg_thresh, thresh;
    global_dirty_limits(&bg_thresh, &thresh);
    if (!thresh)
        return -EINVAL;
    u64 ratio = div64_u64(pages * MAX_RATIO, thresh);
    return ratio > MAX_RATIO ? -EINVAL : (long long)ratio;
}

int bdi_set_min_bytes(backing_dev_info *bdi, u64 min_bytes)
{
    long long ratio = bdi_ratio_from_bytes(min_bytes);
    return ratio < 0 ? int(ratio) : bdi_set_min_ratio_no_scale(bdi, unsigned(ratio));
}

int bdi_set_max_bytes(backing_dev_info *bdi, u64 max_bytes)
{
    long long ratio = bdi_ratio_from_bytes(max_bytes);
    return ratio < 0 ? int(ratio) : bdi_set_max_ratio_no_scale(bdi, unsigned(ratio));
}

int bdi_set_strict_limit(backing_dev_info *bdi, unsigned int strict_limit)
{
    if (strict_limit > 1)
        return -EINVAL;
    spin_lock_bh(&bdi_lock);
    if (strict_limit)
        bdi->capabilities |= BDI_CAP_STRICTLIMIT;
    else
        bdi->capabilities &= ~BDI_CAP_STRICTLIMIT;
    spin_unlock_bh(&bdi_lock);
    return 0;
}

// Throttling of tasks that dirty page-cache pages.  No pause loop enforces the dirty limits in
// this kernel: a dirtying task is never paused, and the flusher's background writeback alone
// brings dirty memory down.
void balance_dirty_pages_ratelimited(address_space *) {}

} // namespace vorel
