// Writeback of inodes and their pages: the request record that travels with every writeback,
// and the inode calls of the flusher's side (fs/fs-writeback.cpp).
#pragma once

#include <vorel/atomic.h>
#include <vorel/flex_proportions.h>
#include <vorel/folio_batch.h>
#include <vorel/list.h>
#include <vorel/spinlock.h>
#include <vorel/timer.h>
#include <vorel/types.h>

namespace vorel {

struct inode;
struct folio;
struct work_item;
struct bdi_writeback;
struct backing_dev_info;
struct address_space;

// A writeback request, zero-filled by its caller.
struct writeback_control {
    long pages_to_write;  // pages the caller still wants written
    long skipped_pages;   // pages a file system declined to write
    s64 range_first;      // first byte
    s64 range_last;       // last byte, inclusive
    u32 integrity;        // 0 best effort, 1 data integrity
    u8 flags;             // WBC_* below
    // The iteration state of writeback_iter.
    folio_batch batch;
    u32 next_index;  // page index of the next batch lookup
    int first_error; // first error of a data-integrity pass
};
constexpr u8 WBC_PERIODIC = 0x80;
constexpr u8 WBC_BACKGROUND = 0x40;
constexpr u8 WBC_TAG_FIRST = 0x20;
constexpr u8 WBC_CYCLIC = 0x10;
constexpr u8 WBC_FROM_SYNC = 0x08;

// The inode state bit of an inode queued for I/O: its place on the writeback lists belongs to
// the flusher.
constexpr u32 IST_ON_WB_LIST = 0x20000;

// The sync modes of a request: best effort (busy pages and inodes are skipped) or data integrity.
constexpr int WB_SYNC_NONE = 0;
constexpr int WB_SYNC_ALL = 1;

// Why writeback is asked for.
constexpr int WB_REASON_BACKGROUND = 0;
constexpr int WB_REASON_VMSCAN = 1;
constexpr int WB_REASON_SYNC = 2;
constexpr int WB_REASON_PERIODIC = 3;
constexpr int WB_REASON_EMERGENCY = 5;

struct super_block;
struct wait_queue_head;
struct delayed_work;

// What a waiter for writeback requests embeds: the requests in flight plus one for the waiter,
// and the device's wait queue the last one wakes.
struct writeback_done {
    atomic_t cnt;
    wait_queue_head *waitq;
    unsigned long progress_stamp; // jiffies of the waiter's last look
    unsigned long wait_start;     // jiffies when the wait began
};

// One writeback request on a context's work list.
struct writeback_work {
    long nr_pages;   // pages still to write
    super_block *sb; // only this super block's inodes, or all
    int sync_mode;   // WB_SYNC_*
    unsigned tagged_writepages : 1; // tag the dirty pages first and write only those
    unsigned for_kupdate : 1;       // periodic writeback of expired inodes
    unsigned range_cyclic : 1;      // each mapping from where its last writeback stopped
    unsigned for_background : 1;    // while over the background threshold
    unsigned for_sync : 1;          // part of sync(2): the caller waits for the data
    unsigned auto_free : 1;         // kfree'd when done
    int reason;                     // WB_REASON_*
    list_head list;
    writeback_done *done; // signalled when done, or null
};

// Marks the inode dirty (IST_DIRTY_SYNC, IST_DIRTY_DATASYNC, IST_DIRTY_PAGES, or exactly
// IST_DIRTY_TIME), tells the file system through its dirty_inode slot, and puts a newly dirty
// inode at the head of its context's dirty (or dirty_time) list, arming the flusher when the
// context gains dirty I/O.
void __mark_inode_dirty(inode *inode, int flags);
// Writes the inode's pages (none when its device does not write back) and metadata, waiting
// for them with sync; 0 or the first error.
int write_inode_now(inode *inode, int sync);
// Writes only the inode's metadata, waiting with wait; 0 or the error.
int sync_inode_metadata(inode *inode, int wait);
// With IST_SYNC set by the caller: writepages, then (integrity, not sync(2)) the wait, then
// write_inode when more than pages was dirty; 0 or the first error.
int __writeback_single_inode(inode *inode, writeback_control *wbc);
// Takes the inode off its writeback list.
void inode_io_list_del(inode *inode);
// With the inode's spin lock held: sleeps (the lock dropped) while writeback of it runs.
void inode_wait_for_writeback(inode *inode);
// With the inode's spin lock held: drops it and sleeps once if writeback of it runs.
void inode_sleep_on_writeback(inode *inode);
// Flushes lazily dirty time stamps: 1 when there were any, else 0.
int sync_lazytime(inode *inode);
// The flusher of a writeback context (its delayed work, queued on bdi_wq, described as
// "flush-<device>"): runs the queued requests, the start-everything request, periodic writeback
// of expired inodes and background writeback, and re-arms itself while the context has dirty
// I/O.
void wb_workfn(work_item *work);
// Wakes a registered context's flusher at once.
void wb_wakeup(bdi_writeback *wb);
// Queues a request (finished at once when the context is not registered); waits for every
// request queued with done.
void wb_queue_work(bdi_writeback *wb, writeback_work *work);
void wb_wait_for_completion(writeback_done *done);
// The pages one inode may write in a request: bounded by half the context's bandwidth, an
// eighth of the dirty limit and the request, plus the super block's minimum chunk and cut to a
// multiple of it; all of it for integrity and tagged requests.
long writeback_chunk_size(bdi_writeback *wb, super_block *sb, const writeback_work *work);
// Flushes the caller's plugged block I/O, then starts writeback of everything on every device
// with dirty I/O; one start-everything request per context is pending at a time.
void wakeup_flusher_threads(int reason);
// The same for one device.
void wakeup_flusher_threads_bdi(backing_dev_info *bdi, int reason);
// Starts background writeback of the context.
void wb_start_background_writeback(bdi_writeback *wb);
// Dirty file pages of the system plus the dirty inodes.
long get_nr_dirty_pages();

// With sb's umount lock held: queues best-effort, tagged writeback of nr pages of sb (of all
// its dirty pages) and waits until it has been submitted.  Nothing without dirty I/O.
void writeback_inodes_sb_nr(super_block *sb, unsigned long nr, int reason);
void writeback_inodes_sb(super_block *sb, int reason);
// The same when the umount lock can be taken shared at once, and only when the context's
// writeback is not running already.
void try_to_writeback_inodes_sb(super_block *sb, int reason);
// With sb's umount lock held: data-integrity writeback of every inode of sb dirty when it
// started, then waits for every folio under writeback.  A super block without data integrity
// (SBI_NO_DATA_INTEGRITY) only starts writeback of its device.
void sync_inodes_sb(super_block *sb);

// Seconds after which an inode whose only dirty state is its times is written (sysctl
// vm.dirtytime_expire_seconds, the table vm_fs_writeback_table); its handler runs the expiry
// work at once for a non-zero value and stops it for 0.
extern unsigned int dirtytime_expire_interval;
struct ctl_table;
int dirtytime_interval_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
extern const ctl_table vm_fs_writeback_table[1];
// Boot: queues the dirty-time expiry work, which wakes the flusher of every context with
// times-only inodes every dirtytime_expire_interval seconds (on the system workqueue).
int start_dirtytime_writeback();
extern delayed_work dirtytime_work;

// Dirty limits and throttling (mm/page-writeback.cpp).  The settings of the
// "vm_page_writeback_sysctls" table: the periodic flush interval and the age at which dirty
// data is written (centiseconds), the dirty and background ratios (percent) and bytes, and
// laptop_mode (jiffies, unused); the sum of every backing device's minimum ratio (millionths,
// below 1000000); the pages a processor may dirty between two looks at the limits; the pages
// dirtied by tasks that exited before they were throttled.
extern unsigned int dirty_writeback_interval;
extern unsigned int dirty_expire_interval;
extern int vm_dirty_ratio;
extern int dirty_background_ratio;
extern unsigned long vm_dirty_bytes;
extern unsigned long dirty_background_bytes;
extern int laptop_mode;
extern unsigned int bdi_min_ratio_sum;
extern unsigned long pages_between_checks;
extern int exit_dirty_leaks;
struct ctl_table;
extern const ctl_table vm_page_writeback_sysctls[];
extern const unsigned vm_page_writeback_sysctls_size;

// The global writeback domain: the proportions of completed writeback with the deferrable
// timer that ends each period (period_end 0 while it is stopped), and the dirty limit that
// follows the threshold up at once and down slowly.
struct wb_domain {
    spinlock_t lock;
    fprop_global completions;
    timer_list period_timer;
    unsigned long period_end;
    unsigned long limit_stamp;
    unsigned long global_dirty_limit;
};
extern wb_domain global_wb_domain;
int wb_domain_init(wb_domain *dom, gfp_t gfp);

// One throttling computation's view of the limits (page counts).
struct dirty_snapshot {
    bdi_writeback *wb;
    fprop_local *wb_completions;
    unsigned long available;    // dirtyable pages
    unsigned long dirty_pages;  // "nr_dirty", plus "nr_writeback" when throttling
    unsigned long threshold;
    unsigned long bg_threshold;
    unsigned long hard_limit;
    unsigned long ctx_dirty;
    unsigned long ctx_threshold;
    unsigned long ctx_bg_threshold;
    unsigned long position_ratio; // 1024 = 1.0
    bool free_run;
    bool over_limit;
};

// The global thresholds in pages from dirtyable memory.
void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty);
// Whether the node's dirty and writeback pages are within its share of the threshold.
struct pglist_data;
bool node_dirty_ok(pglist_data *pgdat);
// A context's share of a threshold, by its share of recent completions and its device's ratios.
unsigned long wb_calc_thresh(bdi_writeback *wb, unsigned long thresh);
unsigned long cgwb_calc_thresh(bdi_writeback *wb);
// 1024 at the set point, 0 at the limit, 2048 at or below setpoint - (limit - setpoint).
long pos_ratio_polynom(unsigned long setpoint, unsigned long dirty, unsigned long limit);
// Whether background writeback of the context should go on.
bool wb_over_bg_thresh(bdi_writeback *wb);
// The global limit and pages_between_checks from the threshold.
void writeback_set_ratelimit();
// Boot: the global domain, the processor hot-plug callbacks.
void page_writeback_init();
// Refreshes the context's write bandwidth estimate from the pages written since its stamp, and
// with update_ratelimit the global limit and the context's rate limit from the snapshot.
void __wb_update_bandwidth(dirty_snapshot *ds, bool update_ratelimit);
void wb_update_bandwidth(bdi_writeback *wb);
// One completed page of writeback, from any context.
void wb_writeout_inc(bdi_writeback *wb);
// A device's share of the dirty threshold: percent (scaled by 10000), millionths ("no
// scale") or bytes of the global threshold; the strict limit on (1) or off (0).  Each 0 or
// -EINVAL, with nothing changed on an error.
int bdi_set_min_ratio(backing_dev_info *bdi, unsigned int min_ratio);
int bdi_set_max_ratio(backing_dev_info *bdi, unsigned int max_ratio);
int bdi_set_min_ratio_no_scale(backing_dev_info *bdi, unsigned int min_ratio);
int bdi_set_max_ratio_no_scale(backing_dev_info *bdi, unsigned int max_ratio);
u64 bdi_get_min_bytes(backing_dev_info *bdi);
u64 bdi_get_max_bytes(backing_dev_info *bdi);
int bdi_set_min_bytes(backing_dev_info *bdi, u64 min_bytes);
int bdi_set_max_bytes(backing_dev_info *bdi, u64 max_bytes);
int bdi_set_strict_limit(backing_dev_info *bdi, unsigned int strict_limit);

// Adds the inode to (removes it from) its super block's list of inodes with folios under
// writeback; each is idempotent.
void sb_mark_inode_writeback(inode *inode);
void sb_clear_inode_writeback(inode *inode);

// Dirty and writeback state of folios (mm/page-writeback.cpp).
//
// The generic dirty_folio operation: sets `dirty` (false when it was set already), accounts
// the folio dirty, marks it dirty in the mapping and the host inode's pages dirty.
bool filemap_dirty_folio(address_space *mapping, folio *f);
// With `dirty` set by the caller: the dirty mark and, on a writeback device, the clean-to-dirty
// accounting, unless truncation took the folio away meanwhile; warn asks for a warning on a
// folio that is not up to date.
void __folio_mark_dirty(folio *f, address_space *mapping, int warn);
// folio_mark_dirty with the folio locked around it.
bool folio_mark_dirty_lock(folio *f);
// Before the locked folio is written: moves the dirty state of its page-table entries to the
// folio, then clears `dirty`; true when it was dirty.
bool folio_clear_dirty_for_io(folio *f);
// A file system declines to write a folio the iterator gave it: dirty again, without counting
// it dirtied twice.
bool folio_redirty_for_writepage(writeback_control *wbc, folio *f);
// Sets `writeback` with its marks and counters; keep_write keeps the towrite mark.
void __folio_start_writeback(folio *f, bool keep_write);
inline void folio_start_writeback(folio *f) { __folio_start_writeback(f, false); }
inline void folio_start_writeback_keepwrite(folio *f) { __folio_start_writeback(f, true); }
// Completed writeback of n pages of the context.
void __wb_writeout_add(bdi_writeback *wb, long n);
// Sets the towrite mark on every dirty entry of [start, end].
void tag_pages_for_writeback(address_space *mapping, u32 start, u32 end);
// The loop of every writepages operation: the next folio to write (locked, dirty cleared for
// I/O) or null at the end of the pass; *error carries the result of writing the previous one
// in, and the pass's result out.
folio *writeback_iter(address_space *mapping, writeback_control *wbc, folio *f, int *error);
// Asks the mapping to write back what wbc describes: 0 or an error.
int do_writepages(address_space *mapping, writeback_control *wbc);

// The end of writeback clears
// `writeback` in one atomic step that reads the old flags, clears the mapping's writeback mark
// and moves the writeback counters; true when the folio had waiters.
bool __folio_end_writeback(folio *f);
// A dirty folio leaves the cache: its dirty accounting goes, its flag stays.
void folio_account_cleaned(folio *f);
// Truncation cancels the dirty state: the flag, and its accounting on a writeback device.
void __folio_cancel_dirty(folio *f);
// Sleeps while the folio is under writeback; folio_wait_stable only when its mapping asks for
// stable writes.
void folio_wait_writeback(folio *f);
void folio_wait_stable(folio *f);
// 0, or -EINTR when a fatal signal ended the wait.
int folio_wait_writeback_killable(folio *f);

// After a task dirtied pages of the page cache: pauses the task while dirty memory is over
// its limits (may sleep).  With BDP_ASYNC -EAGAIN instead of a pause, else 0.
constexpr unsigned int BDP_ASYNC = 0x1;
int balance_dirty_pages_ratelimited_flags(address_space *mapping, unsigned int flags);
void balance_dirty_pages_ratelimited(address_space *mapping);

} // namespace vorel
