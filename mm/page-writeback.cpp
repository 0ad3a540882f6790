// Dirty and writeback state of page-cache folios: the end of writeback (the flag, the
// mapping's writeback mark and the node and zone counters), the dirty accounting a folio loses
// when it leaves the cache still dirty or its dirty state is cancelled, and the waits for
// writeback to end.  Flag changes are
// atomic; the mark and the counters that agree with it change under the page-cache lock with
// interrupts off, because writeback completes from interrupt handlers.  The dirty thresholds
// from dirtyable memory, the write bandwidth estimate of a writeback context, and the backing
// devices' shares of the dirty threshold.
#include <vorel/backing-dev.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/math64.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/vmstat.h>
#include <vorel/writeback.h>

namespace vorel {

bool __folio_end_writeback(folio *f)
{
    long nr = long(folio_nr_pages(f));
    address_space *mapping = folio_file_mapping(f);
    bool waiters;
    if (mapping && mapping_use_writeback_tags(mapping)) {
        unsigned long flags;
        xa_lock_irqsave(&mapping->page_array, flags);
        waiters = folio_xor_flags_has_waiters(f, 1ul << PG_writeback);
        __xa_clear_mark(&mapping->page_array, folio_index(f), PAGECACHE_TAG_WRITEBACK);
        xa_unlock_irqrestore(&mapping->page_array, flags);
    } else {
        waiters = folio_xor_flags_has_waiters(f, 1ul << PG_writeback);
    }
    __mod_node_page_state(folio_pgdat(f), NR_WRITEBACK, -nr);
    __mod_zone_page_state(folio_zone(f), NR_ZONE_WRITE_PENDING, -nr);
    __mod_node_page_state(folio_pgdat(f), NR_WRITTEN, nr);
    return waiters;
}

void folio_account_cleaned(folio *f)
{
    long nr = long(folio_nr_pages(f));
    __mod_node_page_state(folio_pgdat(f), NR_FILE_DIRTY, -nr);
    __mod_zone_page_state(folio_zone(f), NR_ZONE_WRITE_PENDING, -nr);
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

void folio_wait_writeback(folio *f)
{
    // Writeback may start again while the waiter sleeps.
    while (folio_test_writeback(f))
        folio_wait_bit(f, PG_writeback);
}

void folio_wait_stable(folio *f)
{
    address_space *mapping = folio_file_mapping(f);
    if (mapping && mapping_stable_writes(mapping))
        folio_wait_writeback(f);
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
