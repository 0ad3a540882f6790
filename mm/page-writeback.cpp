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
#include <vorel/cpuhotplug.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/math64.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/preempt.h>
#include <vorel/rmap.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/sysctl.h>
#include <vorel/timer.h>
#include <vorel/vmstat.h>
#include <vorel/workqueue.h>
#include <vorel/writeback.h>

namespace vorel {

// Pages dirtied on this processor since it last entered throttling.
static constinit int ratelimit_count;

// The writeback context a mapping's folios are accounted to.
static bdi_writeback *mapping_wb(address_space *mapping) { return &inode_to_bdi(mapping->host)->wb; }

// Clean to dirty on a writeback device, whose context is wb (page-cache lock held, interrupts
// off).
static void folio_account_dirtied(folio *f, bdi_writeback *wb)
{
    // WB_RECLAIMABLE is a level that falls again when the folio is cleaned, while NR_DIRTIED and
    // WB_DIRTIED are running totals from which dirtying rates are taken. The two counts at the end
    // drive throttling: the task's own and the shared one that
    // balance_dirty_pages_ratelimited_flags compares with pages_between_checks.
    long nr = long(folio_nr_pages(f));
    __mod_node_page_state(folio_pgdat(f), NR_FILE_DIRTY, nr);
    __mod_zone_page_state(folio_zone(f), NR_ZONE_WRITE_PENDING, nr);
    __mod_node_page_state(folio_pgdat(f), NR_DIRTIED, nr);
    wb->stat[WB_RECLAIMABLE] += u64(nr);
    wb->stat[WB_DIRTIED] += u64(nr);
    current->ioac.write_bytes += u64(nr) * PAGE_SIZE;
    current->nr_dirtied += int(nr);
    ratelimit_count += int(nr);
}

// Takes back the levels folio_account_dirtied raised, for a dirty folio that is dropped without
// being written. The running totals stay, and the task is credited with cancelled_write_bytes
// instead of having write_bytes lowered. The caller must have cleared the dirty flag itself and
// seen it set, or the levels would be lowered twice.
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

// Second half of dirtying, after the caller has turned the dirty flag on. The mapping is tested
// again under the page-cache lock, so the counters and the dirty mark change together or not at
// all. The mark is set even for devices without writeback accounting; only the counters depend on
// the capability.
void __folio_mark_dirty(folio *f, address_space *mapping, int warn)
{
    unsigned long flags;
    xa_lock_irqsave(&mapping->page_array, flags);
    // Truncation may have taken the folio out of the mapping meanwhile.
    if (folio_file_mapping(f)) {
        WARN_ON_ONCE(warn && !folio_test_uptodate(f));
        backing_dev_info *bdi = inode_to_bdi(mapping->host);
        if (bdi->capabilities & BDI_CAP_WRITEBACK)
            folio_account_dirtied(f, &bdi->wb);
        __xa_set_mark(&mapping->page_array, folio_index(f), PAGECACHE_TAG_DIRTY);
    }
    xa_unlock_irqrestore(&mapping->page_array, flags);
}

// The atomic test-and-set picks one winner among concurrent dirtiers, so a folio is counted once
// per change from clean to dirty. Returns true for that winner alone.
bool filemap_dirty_folio(address_space *mapping, folio *f)
{
    if (folio_test_set_dirty(f))
        return false;
    // A folio with private data may be dirty in part without being up to date as a whole, so the
    // warning is asked for only when there is none.
    __folio_mark_dirty(f, mapping, !folio_test_private(f));
    if (mapping->host)
        __mark_inode_dirty(mapping->host, int(IST_DIRTY_PAGES));
    return true;
}

// For callers that do not hold the folio lock: taking it keeps truncation from detaching the folio
// from its mapping while it is being marked.
bool folio_mark_dirty_lock(folio *f)
{
    folio_lock(f);
    bool ret = folio_mark_dirty(f);
    folio_unlock(f);
    return ret;
}

// Takes a locked folio from dirty to about-to-be-written and returns whether there is anything to
// write. The dirty mark in the page cache is left set on purpose: __folio_start_writeback clears
// it, or a redirty finds it still there. Until then mark and flag disagree, which is why
// writeback_get_folio tests the flag again after its lookup by mark.
bool folio_clear_dirty_for_io(folio *f)
{
    address_space *mapping = folio_file_mapping(f);
    WARN_ON_ONCE(!folio_test_locked(f));
    backing_dev_info *bdi = mapping ? inode_to_bdi(mapping->host) : nullptr;
    if (!bdi || !(bdi->capabilities & BDI_CAP_WRITEBACK))
        return folio_test_clear_dirty(f);
    // The folio lock keeps faults from dirtying it through its page-table entries while their
    // dirty state moves to the folio.
    if (folio_mkclean(f))
        folio_mark_dirty(f);
    // If the folio was clean and only a page-table entry was dirty, folio_mark_dirty above has
    // just counted it, so the subtraction below still matches an earlier addition.
    if (!folio_test_clear_dirty(f))
        return false;
    long nr = long(folio_nr_pages(f));
    unsigned long flags;
    local_irq_save(flags);
    __mod_node_page_state(folio_pgdat(f), NR_FILE_DIRTY, -nr);
    __mod_zone_page_state(folio_zone(f), NR_ZONE_WRITE_PENDING, -nr);
    bdi->wb.stat[WB_RECLAIMABLE] -= u64(nr);
    local_irq_restore(flags);
    return true;
}

// Discards dirtiness without I/O. Counters are touched only when this call cleared the flag and
// the mapping takes part in writeback, as other mappings were not counted when dirtied.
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

// Gives back a folio that writepages took but could not write now. Dirtying it again raises the
// levels that folio_clear_dirty_for_io lowered, which is wanted, but also the running totals,
// which is not; the latter are lowered below. A 4-page folio adds 4 to skipped_pages and leaves
// NR_DIRTIED where it was.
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

// Moves a folio to under writeback, normally after folio_clear_dirty_for_io, so the write-pending
// count that call lowered is raised again here. With keep_write the TOWRITE mark survives, so a
// tagged pass still finds the folio, for instance when only part of it is being written.
void __folio_start_writeback(folio *f, bool keep_write)
{
    long nr = long(folio_nr_pages(f));
    address_space *mapping = folio_file_mapping(f);
    if (mapping && mapping_use_writeback_tags(mapping)) {
        XA_STATE(xas, &mapping->page_array, folio_index(f));
        unsigned long flags;
        xas_lock_irqsave(&xas, flags);
        // Positions the cursor on the folio's entry; the mark operations below act on wherever the
        // cursor stands.
        xas_load(&xas);
        folio_set_writeback(f);
        // Must be read before the mark is set. False means this is the mapping's first folio under
        // writeback, and only then is the inode counted in inodes_under_writeback;
        // __folio_end_writeback undoes that when the last mark goes.
        bool on_wblist = xa_marked(&mapping->page_array, PAGECACHE_TAG_WRITEBACK);
        xas_set_mark(&xas, PAGECACHE_TAG_WRITEBACK);
        bdi_writeback *wb = mapping_wb(mapping);
        wb->stat[WB_WRITEBACK] += u64(nr);
        if (!on_wblist) {
            atomic_long_inc(&wb->inodes_under_writeback);
            if (mapping->host)
                sb_mark_inode_writeback(mapping->host);
        }
        // The folio may have been dirtied again since its flag was cleared for I/O. The mark then
        // has to stay, or later passes would not find the new data.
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

// Delay of the bandwidth estimate after a context's last writeback ended.
constexpr unsigned long BANDWIDTH_INTERVAL = 200;

// Ends writeback and tells the caller whether somebody sleeps on the flag and must be woken. The
// caller has to hold a reference to the folio: once the flag is clear nothing else need keep it,
// yet its index, node and zone are still read below.
bool __folio_end_writeback(folio *f)
{
    long nr = long(folio_nr_pages(f));
    address_space *mapping = folio_file_mapping(f);
    bool waiters;
    unsigned long flags;
    if (mapping && mapping_use_writeback_tags(mapping)) {
        bdi_writeback *wb = mapping_wb(mapping);
        xa_lock_irqsave(&mapping->page_array, flags);
        // The exclusive-or clears the flag only because it is known to be set; calling this for a
        // folio not under writeback would set it. Flag, mark and WB_WRITEBACK change under one
        // lock hold, so a new writeback of the same folio cannot slip between them.
        waiters = folio_xor_flags_has_waiters(f, 1ul << PG_writeback);
        __xa_clear_mark(&mapping->page_array, folio_index(f), PAGECACHE_TAG_WRITEBACK);
        wb->stat[WB_WRITEBACK] -= u64(nr);
        __wb_writeout_add(wb, nr);
        // The last folio of this mapping has completed. The delayed work brings the bandwidth
        // estimate up to date even if no writer or writepages call comes along to do it; it is
        // queued only while the context is registered, so that nothing is left pending on one
        // being torn down.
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

// Returns -EINTR when a fatal signal ends the sleep; the folio may then still be under writeback,
// so the caller must not treat it as written.
int folio_wait_writeback_killable(folio *f)
{
    while (folio_test_writeback(f)) {
        if (folio_wait_bit_killable(f, PG_writeback))
            return -EINTR;
    }
    return 0;
}

// Called before changing a folio's contents. Mappings with stable writes need the data to hold
// still while in flight, for example because it is checksummed; for others the wait is skipped and
// writers may overwrite a folio during its I/O.
void folio_wait_stable(folio *f)
{
    address_space *mapping = folio_file_mapping(f);
    if (mapping && mapping_stable_writes(mapping))
        folio_wait_writeback(f);
}

// ---- the writeback loop -----------------------------------------------------------------------

// Entries tagged between two openings of the lock.
constexpr unsigned WRITEBACK_TAG_BATCH = 4096;

// Copies the dirty mark to TOWRITE over a range before a pass starts. The pass then follows
// TOWRITE, so folios dirtied behind or ahead of it afterwards do not join, and a steady writer
// cannot keep it running for ever.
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
    // A cyclic pass runs from the cursor to the end of the file. Otherwise range_last is an
    // inclusive byte offset: with 4 KiB pages, 8191 gives index 1. The largest signed 64-bit
    // offset shifts to a value whose low 32 bits are all ones, so it too means the last index.
    if (wbc->flags & WBC_CYCLIC)
        return ~0u;
    return u32(u64(wbc->range_last) >> PAGE_SHIFT);
}

static folio *writeback_get_folio(address_space *mapping, writeback_control *wbc)
{
    // Returns the next folio locked, with its dirty flag cleared and not under writeback, or null
    // when the range holds no more. Folios come from the batch, which is refilled by mark from
    // next_index; the batch keeps the references, so a returned folio stays valid until the batch
    // is released.
    for (;;) {
        folio *f = folio_batch_next(&wbc->batch);
        if (!f) {
            // All folios of the old batch have been handed out and dealt with by now, since the
            // caller comes back only after finishing the last one.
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
        // The folio was dirtied again while an earlier write is in flight. That write may carry
        // old data, so a data-integrity pass waits and writes once more; other passes leave it for
        // later.
        if (folio_test_writeback(f)) {
            if (wbc->integrity != 1) {
                folio_unlock(f);
                continue;
            }
            folio_wait_writeback(f);
        }
        // Somebody else may have cleaned the folio while this pass slept in the wait above.
        if (!folio_clear_dirty_for_io(f)) {
            folio_unlock(f);
            continue;
        }
        return f;
    }
}

// Called in a loop: first with a null folio, then with the folio last returned and the result of
// writing it in *error, until it returns null. The caller should not break out of the loop by
// itself, because the batch is released and the cursor stored only on the way to a null return.
// *error then holds the result of the whole pass.
folio *writeback_iter(address_space *mapping, writeback_control *wbc, folio *f, int *error)
{
    // Tagging has to come before the first lookup, since writeback_get_folio searches for TOWRITE
    // in such a pass and would otherwise find nothing new.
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
        // Charged by folio, so the budget can go below zero: with 2 pages left, a 16-page folio is
        // still written whole and leaves -14.
        wbc->pages_to_write -= long(folio_nr_pages(f));
        WARN_ON_ONCE(*error > 0);
        if (wbc->integrity == 1) {
            // A data-integrity pass never stops early: it reports its first error at the end.
            if (*error && !wbc->first_error)
                wbc->first_error = *error;
        } else if (*error || wbc->pages_to_write <= 0) {
            // The next cyclic pass resumes right behind this folio: one at index 40 with 4 pages
            // gives 44. Folios left in the batch were not locked or cleaned, so they keep their
            // dirty flags and marks and a later pass finds them.
            if (wbc->flags & WBC_CYCLIC)
                mapping->writeback_cursor = folio_index(f) + pgoff_t(folio_nr_pages(f));
            if (folio_batch_count(&wbc->batch))
                folio_batch_release(&wbc->batch);
            folio_batch_reinit(&wbc->batch);
            return nullptr;
        }
    }
    folio *next = writeback_get_folio(mapping, wbc);
    // The range is exhausted. A cyclic pass goes back to the start of the file next time, and
    // *error becomes the first error kept by an integrity pass, or 0 for other passes.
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
    // An exhausted budget is not an error. A mapping without a writepages operation also yields 0
    // below.
    if (wbc->pages_to_write <= 0)
        return 0;
    bdi_writeback *wb = mapping_wb(mapping);
    // A long idle time does not count as zero bandwidth.
    if (jiffies - READ_ONCE(wb->bw_time_stamp) > BANDWIDTH_IDLE && !atomic_long_read(&wb->inodes_under_writeback)) {
        // The stamps move together under list_lock, as in __wb_update_bandwidth, so the next
        // estimate covers only the time and pages from here on.
        spin_lock(&wb->list_lock);
        wb->dirtied_stamp = wb->stat[WB_DIRTIED];
        wb->written_stamp = wb->stat[WB_WRITTEN];
        WRITE_ONCE(wb->bw_time_stamp, jiffies);
        spin_unlock(&wb->list_lock);
    }
    int ret;
    for (;;) {
        ret = mapping->aops && mapping->aops->writepages ? mapping->aops->writepages(mapping, wbc) : 0;
        // Running out of memory is usually temporary, and a data-integrity caller cannot be told
        // that its data was simply skipped, so the call is repeated after a throttled wait. Other
        // callers get -ENOMEM at once.
        if (ret != -ENOMEM || wbc->integrity != 1)
            break;
        reclaim_throttle(NODE_DATA(0), VMSCAN_THROTTLE_WRITEBACK);
    }
    // The flusher's own update: without it a context whose writers are never throttled would keep
    // an old estimate for as long as writeback goes on.
    if (jiffies - READ_ONCE(wb->bw_time_stamp) > BANDWIDTH_INTERVAL)
        wb_update_bandwidth(wb);
    return ret;
}

// ---- dirty limits -----------------------------------------------------------------------------

unsigned int dirty_writeback_interval = 500;
// In centiseconds, like dirty_writeback_interval: 3000 is 30 seconds.
unsigned int dirty_expire_interval = 3000;
// Each ratio, in percent of dirtyable memory, has a byte-valued twin below. A nonzero byte value
// wins in domain_dirty_limits, and the settings handlers clear one twin when the other is set.
constinit int vm_dirty_ratio = 20;
constinit int dirty_background_ratio = 10;
constinit unsigned long vm_dirty_bytes;
constinit unsigned long dirty_background_bytes;
constinit int laptop_mode;
// Sum of min_ratio over the devices, in the same millionths, changed under bdi_lock and kept below
// MAX_RATIO.
constinit unsigned int bdi_min_ratio_sum;
// Pages dirtied on a processor before some task there must look at the limits, whatever its own
// count. Starts at a small fixed value and is derived from the threshold by
// writeback_set_ratelimit.
constinit unsigned long pages_between_checks = 32;
// Pages whose dirtiers exited before paying for them; balance_dirty_pages_ratelimited_flags
// charges them to tasks that are still running.
constinit int exit_dirty_leaks;
wb_domain global_wb_domain;

constexpr unsigned long MAX_PAUSE = 200;          // jiffies
constexpr unsigned long COMPLETIONS_PERIOD = 3000; // jiffies
constexpr unsigned RATELIMIT_SHIFT = 10;            // fixed point: 1024 = 1.0
constexpr unsigned long DIRTY_POLL_THRESH = 32;     // pages
constexpr unsigned int BDI_RATIO_SCALE = 10000;     // millionths per percent
constexpr unsigned int MAX_RATIO = 100 * BDI_RATIO_SCALE;

// Free pages above the reserves plus the file LRU pages: what dirty data may fill (never 0).
static unsigned long global_dirtyable_memory()
{
    unsigned long x = global_zone_page_state(NR_FREE_PAGES);
    // The reserves may exceed the free pages, and min stops the unsigned difference at 0. The 1
    // added at the end lets callers divide by the result.
    x -= min(x, totalreserve_pages);
    x += global_node_page_state(NR_INACTIVE_FILE) + global_node_page_state(NR_ACTIVE_FILE);
    return x + 1;
}

// The same measure for one node, summed over its populated zones. Unlike the global one it can be
// 0, so it serves as a factor but not as a divisor.
static unsigned long node_dirtyable_memory(pglist_data *pgdat)
{
    unsigned long nr = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        zone *z = &pgdat->node_zones[i];
        if (populated_zone(z))
            nr += zone_page_state(z, NR_FREE_PAGES);
    }
    nr -= min(nr, pgdat->totalreserve_pages);
    nr += node_page_state(pgdat, NR_INACTIVE_FILE) + node_page_state(pgdat, NR_ACTIVE_FILE);
    return nr;
}

// A real-time or deadline task.
static bool dirty_rt_task() { return current->prio < 100; }

static void domain_dirty_limits(dirty_snapshot *ds)
{
    // Ratios become fractions of PAGE_SIZE to keep precision without dividing the product. With 4
    // KiB pages, 20 percent is 819/4096 and 10 percent is 409/4096, so 100000 available pages give
    // a threshold of 19995 and a background threshold of 9985. Byte settings round up, so even one
    // byte counts as a page.
    unsigned long avail = ds->available;
    unsigned long ratio = (unsigned long)(vm_dirty_ratio * PAGE_SIZE) / 100;
    unsigned long bg_ratio = (unsigned long)(dirty_background_ratio * PAGE_SIZE) / 100;
    unsigned long thresh = vm_dirty_bytes ? DIV_ROUND_UP<unsigned long>(vm_dirty_bytes, PAGE_SIZE)
                                          : static_cast<unsigned long>((u64(ratio) * avail) >> PAGE_SHIFT);
    unsigned long bg_thresh = dirty_background_bytes
                                  ? DIV_ROUND_UP<unsigned long>(dirty_background_bytes, PAGE_SIZE)
                                  : static_cast<unsigned long>((u64(bg_ratio) * avail) >> PAGE_SHIFT);
    // Real-time tasks get a quarter more plus 1/32 of the global limit, so that ordinary writers
    // are held back before they are.
    if (dirty_rt_task()) {
        unsigned long extra = READ_ONCE(global_wb_domain.global_dirty_limit) / 32;
        bg_thresh += bg_thresh / 4 + extra;
        thresh += thresh / 4 + extra;
    }
    // Independent settings can put the background threshold at or above the threshold. Halving
    // keeps a gap, so background writeback starts before writers are throttled.
    if (bg_thresh >= thresh)
        bg_thresh = thresh / 2;
    ds->threshold = thresh;
    ds->bg_threshold = bg_thresh;
}

// The result depends on the calling task: a real-time caller gets the raised limits.
void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
    dirty_snapshot ds{};
    ds.available = global_dirtyable_memory();
    domain_dirty_limits(&ds);
    *pbackground = ds.bg_threshold;
    *pdirty = ds.threshold;
}

// Tells whether the node can take more dirty pages. A byte limit covers all memory, so it is
// scaled by the node's part of the dirtyable pages: a node with a quarter of them gets a quarter
// of the limit. Exactly at the limit still counts as within it.
bool node_dirty_ok(pglist_data *pgdat)
{
    unsigned long dirtyable = node_dirtyable_memory(pgdat);
    unsigned long limit;
    if (vm_dirty_bytes)
        limit = static_cast<unsigned long>(div64_u64(u64(DIV_ROUND_UP<unsigned long>(vm_dirty_bytes, PAGE_SIZE)) * dirtyable,
                                                     global_dirtyable_memory()));
    else
        limit = static_cast<unsigned long>(u64(dirtyable) * unsigned(vm_dirty_ratio) / 100);
    if (dirty_rt_task())
        limit += limit / 4;
    return node_page_state(pgdat, NR_FILE_DIRTY) + node_page_state(pgdat, NR_WRITEBACK) <= limit;
}

// The writers' free run ends half-way between the background threshold and the threshold.
static unsigned long dirty_freerun_ceiling(unsigned long thresh, unsigned long bg_thresh)
{
    return (thresh + bg_thresh) / 2;
}

static unsigned long hard_dirty_limit(unsigned long thresh)
{
    // global_dirty_limit comes down slowly, so after a sudden drop of the threshold writers are
    // slowed step by step instead of all being stopped at once.
    return max(thresh, READ_ONCE(global_wb_domain.global_dirty_limit));
}

// The context's part of thresh follows its recent share of completed writeback. With thresh
// 100000, minimum shares totalling 10 percent, half of the completions and a min_ratio of 5
// percent, it is 90000 / 2 + 5000 = 50000. A max_ratio of 40 percent would then cut it to 40000.
// ds must have wb, wb_completions and dirty_pages filled in.
static unsigned long __wb_calc_thresh(dirty_snapshot *ds, unsigned long thresh)
{
    backing_dev_info *bdi = ds->wb->bdi;
    unsigned long numerator, denominator;
    fprop_fraction_percpu(&global_wb_domain.completions, ds->wb_completions, &numerator, &denominator);
    u64 share = div64_u64(u64(thresh) * (MAX_RATIO - bdi_min_ratio_sum), MAX_RATIO);
    share = div64_u64(share * numerator, denominator);
    share += div64_u64(u64(thresh) * bdi->min_ratio, MAX_RATIO);
    // A device that has completed nothing lately would get a share near 0 and could hardly start.
    // It is given at least an eighth of the unused room, or a hundredth under a strict limit; with
    // 20000 of 100000 pages dirty that is 10000 or 800.
    if (thresh > ds->dirty_pages) {
        u64 room = thresh - ds->dirty_pages;
        share = max(share, (bdi->capabilities & BDI_CAP_STRICTLIMIT) ? room / 100 : room / 8);
    }
    share = min(share, div64_u64(u64(thresh) * bdi->max_ratio, MAX_RATIO));
    return static_cast<unsigned long>(share);
}

unsigned long wb_calc_thresh(bdi_writeback *wb, unsigned long thresh)
{
    dirty_snapshot ds{};
    ds.wb = wb;
    ds.wb_completions = &wb->completions;
    ds.available = global_dirtyable_memory();
    ds.dirty_pages = global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_WRITEBACK);
    return __wb_calc_thresh(&ds, thresh);
}

unsigned long cgwb_calc_thresh(bdi_writeback *wb)
{
    unsigned long bg_thresh, thresh;
    global_dirty_limits(&bg_thresh, &thresh);
    return wb_calc_thresh(wb, thresh);
}

static void wb_dirty_limits(dirty_snapshot *ds)
{
    bdi_writeback *wb = ds->wb;
    // Needs the threshold, background threshold and dirty count already in ds. The context's
    // background threshold keeps the global proportion: 5000 of a threshold of 20000 with 10000 in
    // the background gives 2500. The test for 0 guards the division.
    ds->ctx_threshold = __wb_calc_thresh(ds, ds->threshold);
    ds->ctx_bg_threshold =
        ds->threshold ? static_cast<unsigned long>(div64_u64(u64(ds->ctx_threshold) * ds->bg_threshold, ds->threshold)) : 0;
    ds->ctx_dirty = static_cast<unsigned long>(wb->stat[WB_RECLAIMABLE] + wb->stat[WB_WRITEBACK]);
}

// Computes 1 + ((setpoint - dirty) / (limit - setpoint))^3 in fixed point, where 1024 is 1.0. The
// cubic is flat around the set point and steep near the limit. With setpoint 1500 and limit 2000,
// dirty 1500 gives 1024, dirty 1750 gives 897, and an almost empty cache is clamped to 2048. limit
// must not be below setpoint; the | 1 avoids a zero divisor when they are equal.
long pos_ratio_polynom(unsigned long setpoint, unsigned long dirty, unsigned long limit)
{
    s32 x = s32(div64_s64((s64(setpoint) - s64(dirty)) << RATELIMIT_SHIFT, s64((limit - setpoint) | 1)));
    s64 r = x;
    r = r * x >> RATELIMIT_SHIFT;
    r = r * x >> RATELIMIT_SHIFT;
    r += 1 << RATELIMIT_SHIFT;
    return long(clamp<s64>(r, 0, 2 << RATELIMIT_SHIFT));
}

// How fast the context's writers may dirty relative to its rate limit: by how far the dirty
// count lies from the set point, globally and for the context.
static void wb_position_ratio(dirty_snapshot *ds)
{
    bdi_writeback *wb = ds->wb;
    unsigned long freerun = dirty_freerun_ceiling(ds->threshold, ds->bg_threshold);
    unsigned long limit = ds->hard_limit;
    unsigned long setpoint = (freerun + limit) / 2;
    ds->position_ratio = 0;
    // At or over the hard limit the ratio stays 0, which makes balance_dirty_pages keep the task
    // asleep in its loop until pages have been written.
    if (unlikely(ds->dirty_pages >= limit))
        return;
    u64 p = u64(pos_ratio_polynom(setpoint, ds->dirty_pages, limit));
    // Under a strict limit the context's own count is steered by the same curve, and the tighter
    // of the two answers holds, even while the system as a whole has few dirty pages.
    if (wb->bdi->capabilities & BDI_CAP_STRICTLIMIT) {
        if (ds->ctx_dirty >= ds->ctx_threshold)
            return;
        unsigned long ctx_setpoint = (ds->ctx_threshold + ds->ctx_bg_threshold) / 2;
        if (ctx_setpoint == 0 || ctx_setpoint == ds->ctx_threshold)
            return;
        u64 q = u64(pos_ratio_polynom(ctx_setpoint, ds->ctx_dirty, ds->ctx_threshold));
        ds->position_ratio = static_cast<unsigned long>(min(p, q));
        return;
    }
    // Otherwise the global ratio is scaled by a straight line in the context's dirty count: factor
    // 1 at its set point, falling to 1/4 and staying there. With threshold 10000, setpoint 9000, a
    // context threshold of 5000 and a bandwidth of 1000, the context's set point is 4499 and span
    // 6499, so 7748 dirty pages halve the ratio. x is the context's share in 16-bit fixed point.
    unsigned long t = min(ds->ctx_threshold, ds->threshold);
    u64 x = div64_u64(u64(t) << 16, ds->threshold | 1);
    u64 ctx_setpoint = u64(setpoint) * x >> 16;
    u64 span = (u64(ds->threshold - t) + 8 * u64(wb->avg_write_bw)) * x >> 16;
    u64 intercept = ctx_setpoint + span;
    if (ds->ctx_dirty < intercept - span / 4)
        p = div64_u64(p * (intercept - ds->ctx_dirty), span | 1);
    else
        p /= 4;
    // A context far below its share is let through faster, so that it fills its reserve.
    unsigned long h = t / 2;
    // With a threshold of 5000, h is 2500: 1000 dirty pages raise the ratio 2.5 times, and from
    // 312 down the factor is held at 8, which also keeps a count of 0 out of the division.
    if (ds->ctx_dirty < h) {
        if (ds->ctx_dirty > h / 8)
            p = div64_u64(p * h, ds->ctx_dirty);
        else
            p *= 8;
    }
    ds->position_ratio = static_cast<unsigned long>(p);
}

// ---- bandwidth and rate-limit estimates -----------------------------------------------------

constexpr unsigned long BANDWIDTH_PERIOD = 4096; // jiffies, a power of two

// The global limit follows the threshold up at once and down slowly, never below the dirty
// pages.
static void domain_update_dirty_limit(dirty_snapshot *ds, unsigned long now)
{
    wb_domain *dom = &global_wb_domain;
    // Tested once without the lock so that most callers leave cheaply, then again under it, so
    // that of several arriving together one makes the step.
    if (time_before(now, dom->limit_stamp + BANDWIDTH_INTERVAL))
        return;
    spin_lock(&dom->lock);
    if (time_after_eq(now, dom->limit_stamp + BANDWIDTH_INTERVAL)) {
        unsigned long limit = dom->global_dirty_limit;
        if (limit < ds->threshold) {
            limit = ds->threshold;
        } else {
            unsigned long target = max(ds->threshold, ds->dirty_pages);
            // A 32nd of the gap per interval: from 10000 towards 6800 the limit goes to 9900. A
            // gap below 32 pages shifts to 0, so the limit can rest slightly above its target.
            if (limit > target)
                limit -= (limit - target) >> 5;
        }
        WRITE_ONCE(dom->global_dirty_limit, limit);
        dom->limit_stamp = now;
    }
    spin_unlock(&dom->lock);
}

static void wb_update_dirty_ratelimit(dirty_snapshot *ds, unsigned long dirtied, unsigned long elapsed)
{
    bdi_writeback *wb = ds->wb;
    unsigned long ratelimit = wb->ratelimit;
    // Estimates a fair rate per task without counting tasks. If writers held to task_rate together
    // dirty at dirty_rate, scaling task_rate by write bandwidth over dirty_rate makes their sum
    // match the device. With task_rate 51, bandwidth 1000 and dirty_rate 1000, balanced is 50. It
    // is capped at the bandwidth, and the | 1 covers an interval without dirtying.
    unsigned long dirty_rate = static_cast<unsigned long>(div64_u64(u64(dirtied - wb->dirtied_stamp) * HZ, elapsed));
    u64 task_rate = (u64(ratelimit) * ds->position_ratio >> RATELIMIT_SHIFT) + 1;
    u64 balanced = div64_u64(task_rate * wb->avg_write_bw, dirty_rate | 1);
    balanced = min<u64>(balanced, wb->avg_write_bw);
    unsigned long dirty, setpoint;
    if (wb->bdi->capabilities & BDI_CAP_STRICTLIMIT) {
        dirty = ds->ctx_dirty;
        setpoint = (ds->ctx_threshold + ds->ctx_bg_threshold) / 2;
    } else {
        dirty = ds->dirty_pages;
        setpoint = (dirty_freerun_ceiling(ds->threshold, ds->bg_threshold) + ds->hard_limit) / 2;
    }
    // The rate limit moves only when the previous balanced rate, the new one and the task rate all
    // lie on the same side of it: upwards while dirty is below the set point, downwards otherwise.
    // One noisy sample therefore changes nothing.
    u64 step = 0;
    if (dirty < setpoint) {
        u64 x = min(u64(wb->balanced_ratelimit), min(balanced, task_rate));
        if (ratelimit < x)
            step = x - ratelimit;
    } else {
        u64 x = max(u64(wb->balanced_ratelimit), max(balanced, task_rate));
        if (ratelimit > x)
            step = ratelimit - x;
    }
    // Steps shrink as the rate limit closes in on the balanced rate.
    u64 shift = ratelimit / (2 * step + 1);
    step = shift < 32 ? DIV_ROUND_UP<u64>(step >> shift, 8) : 0;
    if (ratelimit < balanced)
        ratelimit += static_cast<unsigned long>(step);
    else
        ratelimit -= static_cast<unsigned long>(min<u64>(step, ratelimit));
    // Kept at 1 or more because wb_min_pause takes its logarithm and divides by it.
    WRITE_ONCE(wb->ratelimit, max(ratelimit, 1ul));
    wb->balanced_ratelimit = static_cast<unsigned long>(balanced);
}

// Rates are in pages per second. Up to BANDWIDTH_PERIOD the new sample is weighted by elapsed and
// the old estimate by the rest. With HZ 1000, 500 pages in 1024 jiffies and an old estimate of
// 1000, the result is (500000 + 3072000) >> 12 = 872. After a longer gap the history is dropped
// and both estimates take the plain average.
static void wb_update_write_bandwidth(bdi_writeback *wb, unsigned long elapsed, u64 written)
{
    unsigned long old = wb->write_bw;
    unsigned long avg = wb->avg_write_bw;
    // A total below its stamp, as can follow a counter going backwards, counts as nothing written
    // instead of wrapping to a huge rate.
    u64 bw = (written - min(written, wb->written_stamp)) * HZ;
    if (elapsed > BANDWIDTH_PERIOD) {
        bw = div64_u64(bw, elapsed);
        avg = static_cast<unsigned long>(bw);
    } else {
        bw += u64(old) * (BANDWIDTH_PERIOD - elapsed);
        bw >>= 12;
        // One more level of smoothing, towards the old estimate when it lies between.
        if (avg > old && old >= bw)
            avg -= (avg - old) / 8;
        if (avg < old && old <= bw)
            avg += (old - avg) / 8;
    }
    // At least 1, since wb_min_pause takes the logarithm of this value.
    avg = max(avg, 1ul);
    // tot_write_bandwidth sums the averages of contexts with dirty inodes, so it has to move by
    // the same difference as the average. The unsigned subtraction turns negative through the
    // cast.
    if (wb_has_dirty_io(wb)) {
        long delta = long(avg - wb->avg_write_bw);
        WARN_ON_ONCE(atomic_long_add_return(delta, &wb->bdi->tot_write_bandwidth) <= 0);
    }
    wb->write_bw = static_cast<unsigned long>(bw);
    WRITE_ONCE(wb->avg_write_bw, avg);
}

// Closes one measuring interval: everything is computed from the old stamps, and only then are
// they moved to the totals read at the start. With update_ratelimit, ds must carry the limits,
// dirty counts and position ratio. The rate limit is computed first and so uses the average
// bandwidth of the previous interval.
void __wb_update_bandwidth(dirty_snapshot *ds, bool update_ratelimit)
{
    bdi_writeback *wb = ds->wb;
    spin_lock(&wb->list_lock);
    unsigned long now = jiffies;
    // Several updates can fall in one jiffy; at least 1 keeps elapsed usable as a divisor.
    unsigned long elapsed = max(now - wb->bw_time_stamp, 1ul);
    u64 dirtied = wb->stat[WB_DIRTIED];
    u64 written = wb->stat[WB_WRITTEN];
    if (update_ratelimit) {
        domain_update_dirty_limit(ds, now);
        wb_update_dirty_ratelimit(ds, static_cast<unsigned long>(dirtied), elapsed);
    }
    wb_update_write_bandwidth(wb, elapsed, written);
    wb->dirtied_stamp = dirtied;
    wb->written_stamp = written;
    WRITE_ONCE(wb->bw_time_stamp, now);
    spin_unlock(&wb->list_lock);
}

void wb_update_bandwidth(bdi_writeback *wb)
{
    // Without the rate limit update only ds.wb is read, so the zeroed remainder of the snapshot
    // does no harm.
    dirty_snapshot ds{};
    ds.wb = wb;
    ds.wb_completions = &wb->completions;
    __wb_update_bandwidth(&ds, false);
}

// ---- completions ------------------------------------------------------------------------------

static unsigned long completions_next_time(unsigned long t)
{
    // A period_end of 0 means that the timer is stopped, so a sum that wraps to exactly 0 is moved
    // to 1.
    t += COMPLETIONS_PERIOD;
    return t ? t : 1;
}

// Each period halves the proportions; the timer stops when no completion is left to decay.
static void writeout_period(timer_list *t)
{
    wb_domain *dom = container_of(t, wb_domain, period_timer);
    // The timer is deferrable and may run late, so all periods passed are decayed at once. With
    // period_end 3000 and jiffies 9500, missed is 2, three periods are applied, and the next end
    // is 3000 + 6000 + 3000 = 12000, in step with the old schedule.
    int missed = int((jiffies - dom->period_end) / COMPLETIONS_PERIOD);
    if (fprop_new_period(&dom->completions, missed + 1)) {
        dom->period_end = completions_next_time(dom->period_end + static_cast<unsigned long>(missed) * COMPLETIONS_PERIOD);
        mod_timer(&dom->period_timer, dom->period_end);
    } else {
        // Lets the next completion start the timer again in __wb_writeout_add.
        dom->period_end = 0;
    }
}

// Counts n written pages, both in the context's total and in its share of all completions.
// Interrupts must be off, since completions arrive from interrupt handlers too; wb_writeout_inc is
// the variant for callers that have them on.
void __wb_writeout_add(bdi_writeback *wb, long n)
{
    wb_domain *dom = &global_wb_domain;
    wb->stat[WB_WRITTEN] += u64(n);
    // The context of a device that was never set up (the no-op device before the driver core
    // starts) has no share to keep.
    if (unlikely(!wb->bdi))
        return;
    // max_prop_frac comes from the device's max_ratio: once the context holds that fraction its
    // further completions are not added, so a capped device does not shrink the others' shares.
    __fprop_add_percpu_max(&dom->completions, &wb->completions, n, int(wb->bdi->max_prop_frac));
    if (unlikely(!dom->period_end)) {
        dom->period_end = completions_next_time(jiffies);
        mod_timer(&dom->period_timer, dom->period_end);
    }
}

void wb_writeout_inc(bdi_writeback *wb)
{
    unsigned long flags;
    local_irq_save(flags);
    __wb_writeout_add(wb, 1);
    local_irq_restore(flags);
}

// Resets the whole domain, so it must run before anything stores a limit in it. The timer is set
// up but not started; the first completion does that. Returns the error of the proportions' setup,
// or 0.
int wb_domain_init(wb_domain *dom, gfp_t gfp)
{
    *dom = wb_domain{};
    spin_lock_init(&dom->lock);
    timer_setup(&dom->period_timer, writeout_period, TIMER_DEFERRABLE);
    dom->limit_stamp = jiffies;
    return fprop_global_init(&dom->completions, gfp);
}

// ---- the devices' shares ----------------------------------------------------------------------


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
        // The comparison is strict: with a sum of 950000, raising a device by 50000 is refused, as
        // it would leave nothing for __wb_calc_thresh to share out by completions.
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
        // Keeps the cap used when completions are counted in step with the ratio: 250000 gives a
        // quarter of FPROP_FRAC_BASE. The product is formed in 64 bits before the division.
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
    // Translated with the threshold of the moment, so the same ratio reads back as a different
    // number of bytes when dirtyable memory changes.
    unsigned long bg_thresh, thresh;
    global_dirty_limits(&bg_thresh, &thresh);
    return div64_u64(u64(thresh) * ratio * PAGE_SIZE, MAX_RATIO);
}

u64 bdi_get_min_bytes(backing_dev_info *bdi) { return bdi_get_bytes(bdi->min_ratio); }
u64 bdi_get_max_bytes(backing_dev_info *bdi) { return bdi_get_bytes(bdi->max_ratio); }

// The ratio of the global threshold that bytes make, or -EINVAL.
static long long bdi_ratio_from_bytes(u64 bytes)
{
    // Partial pages are dropped, so less than one page gives ratio 0. Refusing more pages than can
    // be dirty also bounds the product below. With a threshold of 20000 pages, 20 MiB in 4 KiB
    // pages is 5120 pages and gives 256000, or 25.6 percent.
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

// Stores a ratio and not the bytes, so the limit moves with the global threshold afterwards.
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
    // The capability word holds other bits as well, so the read-modify-write is done under the
    // lock.
    spin_lock_bh(&bdi_lock);
    if (strict_limit)
        bdi->capabilities |= BDI_CAP_STRICTLIMIT;
    else
        bdi->capabilities &= ~BDI_CAP_STRICTLIMIT;
    spin_unlock_bh(&bdi_lock);
    return 0;
}

// ---- throttling -------------------------------------------------------------------------------

// The pages a free-running task may dirty before it looks again: the square root of the
// headroom, roughly.
static unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh)
{
    // Halving the logarithm approximates the root by a power of two: a headroom of 1000 gives 1 <<
    // (9 / 2) = 16, and 1024 gives 32. Without headroom the task looks again after each page.
    if (thresh > dirty)
        return 1ul << (ilog2(thresh - dirty) >> 1);
    return 1;
}

static unsigned long wb_max_pause(bdi_writeback *wb, unsigned long ctx_dirty)
{
    // With HZ 1000 the rounded divisor is 128: at 12800 pages per second, 1000 dirty pages give
    // 1000 / 101 + 1 = 10 jiffies. Small contexts thus get short pauses and their device is not
    // left idle; the result lies between 1 and MAX_PAUSE.
    unsigned long bw = READ_ONCE(wb->avg_write_bw);
    // About the time the device needs to write what the context holds dirty.
    unsigned long t = ctx_dirty / (1 + bw / roundup_pow_of_two(1 + HZ / 8));
    return min(t + 1, MAX_PAUSE);
}

static long wb_min_pause(bdi_writeback *wb, long max_pause, unsigned long task_rate, unsigned long ratelimit,
                         int *nr_dirtied_pause)
{
    // Picks the target pause and, through nr_dirtied_pause, how many pages the task may dirty
    // before it comes back. The logarithms' difference stands for the number of dirtiers. With HZ
    // 1000, bandwidth 12800 and rate limit 100, t is 10 + 7 * 10000 / 1024 = 78 jiffies.
    long hi = ilog2(READ_ONCE(wb->avg_write_bw));
    long lo = ilog2(ratelimit);
    long t = max(1l, long(HZ / 100));
    // More dirtiers than the device can serve make each pause longer.
    if (hi > lo)
        t += (hi - lo) * (10 * HZ) / 1024;
    t = min(t, 1 + max_pause / 2);
    long pages = long(u64(ratelimit) * u64(t) / roundup_pow_of_two(HZ));
    // Fewer than 32 pages per pause would mean many tiny writes, so the pause is stretched to the
    // maximum, then shortened again if that allows more than 32. In the example above, 7 pages at
    // 78 jiffies become 19 at 200.
    if (pages < long(DIRTY_POLL_THRESH)) {
        t = max_pause;
        pages = long(u64(ratelimit) * u64(t) / roundup_pow_of_two(HZ));
        if (pages > long(DIRTY_POLL_THRESH)) {
            pages = long(DIRTY_POLL_THRESH);
            t = long(HZ * DIRTY_POLL_THRESH / ratelimit);
        }
    }
    // The rate limit was used so far; the task's real rate may be much lower, and then the page
    // count is cut so that the pause fits in max_pause.
    long pause = long(HZ * u64(pages) / (task_rate + 1));
    if (pause > max_pause) {
        t = max_pause;
        pages = long(u64(task_rate) * u64(t) / roundup_pow_of_two(HZ));
    }
    *nr_dirtied_pause = int(pages);
    // Pauses down to about half the target are accepted when enough pages are dirtied between
    // them; otherwise the full target is the minimum.
    return pages >= long(DIRTY_POLL_THRESH) ? 1 + t / 2 : t;
}

// Starts a new account for a task that need not be throttled: time and count begin at now, and it
// returns after interval pages.
static void dirty_free_run_exit(unsigned long now, unsigned long interval)
{
    current->dirty_paused_when = now;
    current->nr_dirtied = 0;
    current->nr_dirtied_pause = int(interval);
}

// Sleeps the dirtying task until its dirtying rate follows the context's rate limit, steered
// by the position ratio; starts background writeback once over the background threshold.
static int balance_dirty_pages(bdi_writeback *wb, unsigned long pages_dirtied, unsigned int flags)
{
    // Each round takes a new snapshot, as memory and dirty counts change while the task sleeps.
    // The order matters: thresholds, then the hard limit, the context's limits, the position
    // ratio, and last the rate limit update that uses it.
    backing_dev_info *bdi = wb->bdi;
    bool strict = bdi->capabilities & BDI_CAP_STRICTLIMIT;
    dirty_snapshot ds{};
    ds.wb = wb;
    ds.wb_completions = &wb->completions;
    for (;;) {
        unsigned long now = jiffies;
        ds.available = global_dirtyable_memory();
        unsigned long nr_dirty = global_node_page_state(NR_FILE_DIRTY);
        ds.dirty_pages = nr_dirty + global_node_page_state(NR_WRITEBACK);
        domain_dirty_limits(&ds);
        ds.hard_limit = hard_dirty_limit(ds.threshold);
        if (strict) {
            wb_dirty_limits(&ds);
            ds.free_run = ds.ctx_dirty <= dirty_freerun_ceiling(ds.ctx_threshold, ds.ctx_bg_threshold);
        } else {
            ds.free_run = ds.dirty_pages <= dirty_freerun_ceiling(ds.threshold, ds.bg_threshold);
        }
        bool running = test_bit(WB_writeback_running, &wb->state);
        if (!running && (nr_dirty > ds.bg_threshold || (strict && ds.ctx_dirty > ds.ctx_bg_threshold)))
            wb_start_background_writeback(wb);
        if (ds.free_run) {
            unsigned long interval = strict ? dirty_poll_interval(ds.ctx_dirty, ds.ctx_threshold)
                                            : dirty_poll_interval(ds.dirty_pages, ds.threshold);
            dirty_free_run_exit(now, interval);
            return 0;
        }
        // Past the free run writers depend on pages being written, so background writeback is
        // started here even if neither background threshold was exceeded above.
        if (unlikely(!test_bit(WB_writeback_running, &wb->state)))
            wb_start_background_writeback(wb);
        if (!strict) {
            wb_dirty_limits(&ds);
            // A task that writes on behalf of others throttles on its context alone.
            if ((current->flags & PF_LOCAL_THROTTLE) &&
                ds.ctx_dirty < (ds.ctx_threshold + ds.ctx_bg_threshold) / 2) {
                dirty_free_run_exit(now, dirty_poll_interval(ds.dirty_pages, ds.threshold));
                return 0;
            }
        }
        // Being over its own threshold alone does not count for a context without a strict limit
        // while the system as a whole is below the global one. The flag makes
        // balance_dirty_pages_ratelimited_flags check far more often.
        ds.over_limit = ds.ctx_dirty > ds.ctx_threshold && (ds.dirty_pages > ds.threshold || strict);
        wb_position_ratio(&ds);
        if (wb->over_limit_flag != int(ds.over_limit))
            wb->over_limit_flag = ds.over_limit;
        if (time_is_before_jiffies(READ_ONCE(wb->bw_time_stamp) + BANDWIDTH_INTERVAL))
            __wb_update_bandwidth(&ds, true);

        unsigned long ratelimit = READ_ONCE(wb->ratelimit);
        unsigned long task_rate = static_cast<unsigned long>(u64(ratelimit) * ds.position_ratio >> RATELIMIT_SHIFT);
        long max_pause = long(wb_max_pause(wb, ds.ctx_dirty));
        int nr_dirtied_pause;
        long min_pause = wb_min_pause(wb, max_pause, task_rate, ratelimit, &nr_dirtied_pause);
        long pause;
        if (unlikely(task_rate == 0)) {
            pause = max_pause;
        } else {
            // The time these pages should have taken: 32 pages at 100 per second are 320 jiffies
            // with HZ 1000. What the task has already spent since its last pause is subtracted, so
            // a slow writer may not sleep at all.
            long period = long(u64(HZ) * pages_dirtied / task_rate);
            pause = period;
            if (current->dirty_paused_when)
                pause -= long(now - current->dirty_paused_when);
            // Too short a pause is made up for by a longer one later: the task's time and
            // count carry on.
            if (pause < min_pause) {
                // More than a second behind, the task was busy with something else; its unused
                // time is dropped so that it cannot save up for a long burst.
                if (pause < -long(HZ)) {
                    current->dirty_paused_when = now;
                    current->nr_dirtied = 0;
                } else if (period) {
                    current->dirty_paused_when += static_cast<unsigned long>(period);
                    current->nr_dirtied = 0;
                } else if (current->nr_dirtied_pause <= int(pages_dirtied)) {
                    current->nr_dirtied_pause += int(pages_dirtied);
                }
                return 0;
            }
            if (unlikely(pause > max_pause)) {
                // The time beyond the longest pause is forgiven, up to one more pause.
                now += static_cast<unsigned long>(min(pause - max_pause, max_pause));
                pause = max_pause;
            }
        }
        // The caller must not sleep. The task's count is left as it is, so its next call ends up
        // here again.
        if (flags & BDP_ASYNC)
            return -EAGAIN;
        __set_current_state(TASK_KILLABLE);
        io_schedule_timeout(pause);
        // Includes any advance of now made above. With pause 220 and a maximum of 200, the stamp
        // lies 20 jiffies after the end of the sleep, so the next round credits the task with 20
        // jiffies less.
        current->dirty_paused_when = now + static_cast<unsigned long>(pause);
        current->nr_dirtied = 0;
        current->nr_dirtied_pause = nr_dirtied_pause;
        // One sleep is enough while the ratio allows some dirtying. At ratio 0 the task goes round
        // again, except when its context has at most one dirty page, so that a stuck device does
        // not hold up writers of another, or when it is being killed.
        if (task_rate || ds.ctx_dirty <= 1 || fatal_signal_pending(current))
            return 0;
    }
}

// The cheap check made after dirtying: it compares counters and enters balance_dirty_pages only
// when a limit is reached. Returns 0, or -EAGAIN if BDP_ASYNC is given and the task should have
// slept.
int balance_dirty_pages_ratelimited_flags(address_space *mapping, unsigned int flags)
{
    inode *host = mapping->host;
    backing_dev_info *bdi = inode_to_bdi(host);
    if (!(bdi->capabilities & BDI_CAP_WRITEBACK))
        return 0;
    bdi_writeback *wb = &bdi->wb;
    int limit = current->nr_dirtied_pause;
    // A context over its limit is checked every 8 pages.
    if (wb->over_limit_flag)
        limit = min(limit, 32 >> (PAGE_SHIFT - 10));
    // Keeps the reads and updates of the shared counters together on one processor; it must end
    // before balance_dirty_pages, which may sleep.
    preempt_disable();
    if (unlikely(current->nr_dirtied >= limit)) {
        ratelimit_count = 0;
    } else if (unlikely(ratelimit_count >= int(pages_between_checks))) {
        // Many tasks each below their own limit still make this processor look.
        ratelimit_count = 0;
        limit = 0;
    }
    // The pages dirtied by tasks that exited before they were throttled.
    if (exit_dirty_leaks > 0 && current->nr_dirtied < limit) {
        // With 50 leaked pages, a limit of 32 and 10 pages of its own, the task takes over 22,
        // reaches its limit and is throttled; 28 are left for the next.
        int nr = min(exit_dirty_leaks, limit - current->nr_dirtied);
        exit_dirty_leaks -= nr;
        current->nr_dirtied += nr;
    }
    preempt_enable();
    if (unlikely(current->nr_dirtied >= limit))
        return balance_dirty_pages(wb, static_cast<unsigned long>(current->nr_dirtied), flags);
    return 0;
}

// The result can be dropped, because -EAGAIN is returned only when BDP_ASYNC is given.
void balance_dirty_pages_ratelimited(address_space *mapping) { balance_dirty_pages_ratelimited_flags(mapping, 0); }

// Tells whether background writeback has work left. Pages already under writeback are left out,
// since starting more writeback cannot reduce them. A context over its own share of the background
// threshold counts even when the global count is low.
bool wb_over_bg_thresh(bdi_writeback *wb)
{
    dirty_snapshot ds{};
    ds.wb = wb;
    ds.wb_completions = &wb->completions;
    ds.available = global_dirtyable_memory();
    ds.dirty_pages = global_node_page_state(NR_FILE_DIRTY);
    domain_dirty_limits(&ds);
    if (ds.dirty_pages > ds.bg_threshold)
        return true;
    return wb->stat[WB_RECLAIMABLE] > __wb_calc_thresh(&ds, ds.bg_threshold);
}

// To be called whenever the thresholds may have changed. It also sets the slowly moving global
// limit directly to the new threshold. A threshold of 20000 pages gives a check every 625 pages;
// small ones stop at 16.
void writeback_set_ratelimit()
{
    unsigned long bg_thresh, thresh;
    global_dirty_limits(&bg_thresh, &thresh);
    WRITE_ONCE(global_wb_domain.global_dirty_limit, thresh);
    pages_between_checks = max(thresh / 32, 16ul);
}

// Serves both for a processor coming up and for one that is gone, as either can change the
// dirtyable memory.
static int page_writeback_cpu_online(unsigned int)
{
    writeback_set_ratelimit();
    return 0;
}

// ---- settings -------------------------------------------------------------------------------

static int dirty_background_ratio_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        dirty_background_bytes = 0;
    return ret;
}

static int dirty_background_bytes_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        dirty_background_ratio = 0;
    return ret;
}

static int dirty_ratio_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int old = vm_dirty_ratio;
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // Writing the value already in force changes nothing: while a byte limit is set the ratio
    // reads 0, and writing 0 leaves the byte limit alone. The byte value must be cleared before
    // the recalculation, which would otherwise still use it.
    if (ret == 0 && write && vm_dirty_ratio != old) {
        vm_dirty_bytes = 0;
        writeback_set_ratelimit();
    }
    return ret;
}

static int dirty_bytes_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    unsigned long old = vm_dirty_bytes;
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write && vm_dirty_bytes != old) {
        // The new byte value is nonzero because of dirty_bytes_min and takes precedence over the
        // ratio, so the ratio can be cleared afterwards.
        writeback_set_ratelimit();
        vm_dirty_ratio = 0;
    }
    return ret;
}

static int dirty_writeback_centisecs_handler(const ctl_table *table, int write, void *buffer, size_t *lenp,
                                             loff_t *ppos)
{
    // An interval of 0 wakes nobody, and neither does writing the old value again.
    unsigned int old = dirty_writeback_interval;
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    // A shorter interval takes effect at once rather than after the old one.
    if (ret == 0 && write && dirty_writeback_interval && dirty_writeback_interval != old)
        wakeup_flusher_threads(WB_REASON_PERIODIC);
    return ret;
}

static int laptop_mode_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_jiffies(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        pr_warn("%s: vm.laptop_mode is deprecated. Ignoring setting.\n", current->comm);
    return ret;
}

// Two pages leave room for a background threshold of one page below the threshold. The background
// minimum of 1 keeps the byte value nonzero, since 0 means that the ratio applies.
static const unsigned long dirty_bytes_min = 2 * PAGE_SIZE;
static const unsigned long dirty_background_bytes_min = 1;

// extra1 and extra2 are the lowest and highest values the minmax handlers accept, null meaning no
// bound. The entries with their own handler have side effects on a write; dirty_expire_centisecs
// is simply stored.
const ctl_table vm_page_writeback_sysctls[] = {
    {.procname = "dirty_background_ratio", .data = &dirty_background_ratio, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = dirty_background_ratio_handler, .poll = nullptr, .extra1 = SYSCTL_ZERO,
     .extra2 = SYSCTL_ONE_HUNDRED},
    {.procname = "dirty_background_bytes", .data = &dirty_background_bytes, .maxlen = sizeof(unsigned long),
     .mode = 0644, .proc_handler = dirty_background_bytes_handler, .poll = nullptr,
     .extra1 = const_cast<unsigned long *>(&dirty_background_bytes_min), .extra2 = nullptr},
    {.procname = "dirty_ratio", .data = &vm_dirty_ratio, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = dirty_ratio_handler, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE_HUNDRED},
    {.procname = "dirty_bytes", .data = &vm_dirty_bytes, .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = dirty_bytes_handler, .poll = nullptr, .extra1 = const_cast<unsigned long *>(&dirty_bytes_min),
     .extra2 = nullptr},
    {.procname = "dirty_writeback_centisecs", .data = &dirty_writeback_interval, .maxlen = sizeof(unsigned int),
     .mode = 0644, .proc_handler = dirty_writeback_centisecs_handler, .poll = nullptr, .extra1 = nullptr,
     .extra2 = nullptr},
    {.procname = "dirty_expire_centisecs", .data = &dirty_expire_interval, .maxlen = sizeof(unsigned int),
     .mode = 0644, .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = nullptr},
    {.procname = "laptop_mode", .data = &laptop_mode, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = laptop_mode_handler, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
};
const unsigned vm_page_writeback_sysctls_size = ARRAY_SIZE(vm_page_writeback_sysctls);

void page_writeback_init()
{
    // First, because it clears the domain: registering the online callback runs it on processors
    // already up, and that stores the first real limit in the domain. Without the domain no
    // writeback can be accounted, so a failure stops the boot.
    BUG_ON(wb_domain_init(&global_wb_domain, GFP_KERNEL));
    cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "mm/writeback:online", page_writeback_cpu_online, nullptr);
    cpuhp_setup_state(CPUHP_MM_WRITEBACK_DEAD, "mm/writeback:dead", nullptr, page_writeback_cpu_online);
    register_sysctl_init("vm", vm_page_writeback_sysctls);
}

} // namespace vorel
