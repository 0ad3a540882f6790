// The page cache (mm/filemap.cpp): the folios of a file in its address_space, indexed by page
// offset, with the insertion and removal of folios, the lookups every page-cache user makes
// (lock-free, under RCU, re-verifying each folio after taking its reference), and the folio
// lock and bit waits: a hashed table of 256 queues on which tasks sleep until a bit of a
// folio's flags word (locked, writeback, private_2) clears.
//
// Lock order: the host inode's spin lock, then the page-cache lock (the array's, taken with
// interrupts off); the invalidate lock before folio locks; folio locks of one mapping in
// ascending index order; a folio lock before the page-cache lock.
#pragma once

#include <asm/page.h>
#include <vorel/folio_batch.h>
#include <vorel/fs.h>
#include <vorel/gfp.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/page-flags.h>
#include <vorel/rcupdate_inline.h>
#include <vorel/softleaf.h>
#include <vorel/sysctl.h>
#include <vorel/wait.h>
#include <vorel/xarray.h>

namespace vorel {

struct mempolicy;

// ---- The mapping ---------------------------------------------------------------------------------

// The array's marks.
constexpr xa_mark_t PAGECACHE_TAG_DIRTY = XA_MARK_0;
constexpr xa_mark_t PAGECACHE_TAG_WRITEBACK = XA_MARK_1;
constexpr xa_mark_t PAGECACHE_TAG_TOWRITE = XA_MARK_2;

inline bool mapping_test_flag(const address_space *mapping, unsigned bit)
{
    return test_bit(bit, &mapping->as_flags);
}
inline bool mapping_unevictable(const address_space *mapping) { return mapping && mapping_test_flag(mapping, AS_UNEVICTABLE); }
inline bool mapping_exiting(const address_space *mapping) { return mapping_test_flag(mapping, AS_EXITING); }
inline bool mapping_release_always(const address_space *mapping) { return mapping_test_flag(mapping, AS_RELEASE_ALWAYS); }
inline bool mapping_stable_writes(const address_space *mapping) { return mapping_test_flag(mapping, AS_STABLE_WRITES); }
inline bool mapping_use_writeback_tags(const address_space *mapping) { return !mapping_test_flag(mapping, AS_NO_WRITEBACK_TAGS); }
inline gfp_t mapping_gfp_mask(const address_space *mapping) { return mapping->alloc_gfp; }
inline void mapping_set_gfp_mask(address_space *mapping, gfp_t mask) { mapping->alloc_gfp = mask; }

// The folio's address space (null for anonymous, slab and swap-cache folios); its first page
// index; its position and size in bytes.
inline address_space *folio_file_mapping(folio *f) { return static_cast<address_space *>(folio_mapping(f)); }
inline pgoff_t folio_index(const folio *f) { return pgoff_t(f->p.index); }
inline loff_t folio_pos(const folio *f) { return loff_t(f->p.index) << PAGE_SHIFT; }
inline size_t folio_bytes(const folio *f) { return size_t(PAGE_SIZE) << folio_order(f); }
// A folio needs its private data released before it leaves the cache.
inline bool folio_needs_release(folio *f)
{
    address_space *mapping = folio_file_mapping(f);
    return folio_test_private(f) || folio_test_private_2(f) || (mapping && mapping_release_always(mapping));
}

// ---- Insertion and removal (the folio is locked unless stated) ----------------------------------

// A new, unlocked, unshared folio into the cache at index: 0, -EEXIST (a folio lies there; the
// new one is returned unlocked with its count unchanged) or -ENOMEM.  A shadow entry found in
// its place goes to refault detection unless gfp has __GFP_WRITE; the folio is queued for its
// LRU list.
int filemap_add_folio(address_space *mapping, folio *f, pgoff_t index, gfp_t gfp);
// The insertion itself, handing the replaced value entry to *shadowp when given.
int __filemap_add_folio(address_space *mapping, folio *f, pgoff_t index, gfp_t gfp, void **shadowp);
// Under the page-cache lock: unaccounts the folio and stores shadow (or nothing) in its place.
void __filemap_remove_folio(folio *f, void *shadow);
// Takes the host's spin lock and the page-cache lock, removes the folio without a shadow, puts
// the inode on its LRU when the mapping became shrinkable, and frees the folio.
void filemap_remove_folio(folio *f);
// The folio_freed operation (when set), then the cache's references go.
void filemap_free_folio(address_space *mapping, folio *f);
// Locked folios of one mapping, ascending, removed under one acquisition of the locks.
void delete_from_page_cache_batch(address_space *mapping, folio_batch *fbatch);
// fresh (locked, in no mapping) takes old's place (locked) in its mapping.
void replace_page_cache_folio(folio *old, folio *fresh);
// Whether the locked folio's private data is gone (released now if need be).
bool filemap_release_folio(folio *f, gfp_t gfp);
// Detaches the locked, clean folio from its mapping for a caller outside reclaim (mm/vmscan.cpp):
// its page count, with the caller's one reference left; 0 while someone else holds one.
long remove_mapping(address_space *mapping, folio *f);

// ---- Lookups ------------------------------------------------------------------------------------

// Lookup flags of __filemap_get_folio_mpol.
using fgf_t = unsigned int;
constexpr fgf_t PCF_ACCESSED = 0x1;  // mark a found folio accessed, a created one referenced
constexpr fgf_t PCF_LOCK = 0x2;      // return it locked and still in this mapping
constexpr fgf_t PCF_CREATE = 0x4;    // allocate and insert one on a miss
constexpr fgf_t PCF_WRITE = 0x8;     // it will be written: __GFP_WRITE with a writeback device
constexpr fgf_t PCF_NOFS = 0x10;     // no __GFP_FS
constexpr fgf_t PCF_NOWAIT = 0x20;   // never sleep: trylock, no reclaim, -EAGAIN
constexpr fgf_t PCF_FOR_MMAP = 0x40; // a created folio is returned unlocked
constexpr fgf_t PCF_STABLE = 0x80;   // wait for stable writes on a found folio
constexpr fgf_t PCF_UNCACHED = 0x100; // uncached access: dropbehind
constexpr fgf_t PCF_WRITE_BEGIN = PCF_LOCK | PCF_CREATE | PCF_WRITE | PCF_STABLE;
static_assert(PCF_WRITE_BEGIN == 0x8e);

// The entry at index: a folio (with a reference), a value entry, or null.
void *filemap_get_entry(address_space *mapping, pgoff_t index);
// The look-up under RCU: retry and zero entries restart it; a folio whose reference was taken
// is checked to be still in its slot.
__always_inline void *filemap_get_entry_rcu(address_space *mapping, pgoff_t index)
{
    // The read-side section in line, with the task read once.
    task_struct *t = current;
    rcu_read_lock_inline(t);
    void *entry;
    for (;;) {
        radix_tree_node *node;
        entry = xa_load_at(&mapping->page_array, index, &node);
        if (unlikely(xa_is_zero(entry) || xa_is_retry(entry)))
            continue;
        if (!entry || xa_is_value(entry))
            break;
        folio *f = static_cast<folio *>(entry);
        if (unlikely(!folio_try_get(f)))
            continue;
        if (unlikely(f != xa_reload_at(&mapping->page_array, node, index))) {
            folio_put(f);
            continue;
        }
        break;
    }
    rcu_read_unlock_inline(t);
    return entry;
}
// The same in line, for the read and write paths that start with it (every read and write of a
// cached file passes here), with preemption disabled instead of the RCU section: that also
// keeps the array's nodes from being freed, and on this one processor no task can change the
// cache meanwhile.  Folios leave the cache, and have their count frozen to 0 there, only in
// tasks that hold the array's lock or another spinning lock for it; so a folio found is in its
// slot with the cache's reference until preemption is enabled again, and taking a reference
// needs neither the test for 0 nor the second read of the slot.  Retry and zero entries go
// the RCU way, which waits for them to change.
__always_inline void *__filemap_get_entry(address_space *mapping, pgoff_t index)
{
    preempt_disable();
    radix_tree_node *node;
    void *entry = xa_load_at(&mapping->page_array, index, &node);
    if (unlikely(xa_is_zero(entry) || xa_is_retry(entry))) {
        preempt_enable();
        return filemap_get_entry(mapping, index);
    }
    if (entry && !xa_is_value(entry))
        folio_get(static_cast<folio *>(entry));
    preempt_enable();
    return entry;
}
// Whether folio_mark_accessed would change nothing: a folio marked to be dropped, or one
// already referenced that is active or unevictable, keeps its state and lists;
// folio_mark_accessed_if_needed leaves the mark out then.
__always_inline bool folio_flags_accessed_unchanged(unsigned long flags)
{
    return (flags & (1ul << PG_dropbehind)) ||
           ((flags & (1ul << PG_referenced)) && (flags & ((1ul << PG_active) | (1ul << PG_unevictable))));
}
__always_inline bool folio_accessed_unchanged(const folio *f) { return folio_flags_accessed_unchanged(READ_ONCE(f->p.flags)); }
__always_inline void folio_mark_accessed_if_needed(folio *f)
{
    if (!folio_accessed_unchanged(f))
        folio_mark_accessed(f);
}

// The folio at index as the flags ask, or an error pointer (-ENOENT, -EAGAIN, -ENOMEM); the
// policy has no effect in this system.
folio *__filemap_get_folio_mpol(address_space *mapping, pgoff_t index, fgf_t fgp_flags, gfp_t gfp,
                                mempolicy *policy);
inline folio *__filemap_get_folio(address_space *mapping, pgoff_t index, fgf_t fgp_flags, gfp_t gfp)
{
    return __filemap_get_folio_mpol(mapping, index, fgp_flags, gfp, nullptr);
}
inline folio *filemap_get_folio(address_space *mapping, pgoff_t index) { return __filemap_get_folio(mapping, index, 0, 0); }
inline folio *filemap_lock_folio(address_space *mapping, pgoff_t index)
{
    return __filemap_get_folio(mapping, index, PCF_LOCK, 0);
}

// The entry at index, loaded again while the slot reads retry (under RCU or the array's lock).
void *filemap_entry_at(xarray_cursor *xas, pgoff_t index);

// Batch lookups into fbatch (every folio with a reference; value entries as they are).  Each
// advances *start; see the file for the rules of each.
unsigned find_get_entries(address_space *mapping, pgoff_t *start, pgoff_t end, folio_batch *fbatch, pgoff_t *indices);
unsigned find_lock_entries(address_space *mapping, pgoff_t *start, pgoff_t end, folio_batch *fbatch, pgoff_t *indices);
unsigned filemap_get_folios(address_space *mapping, pgoff_t *start, pgoff_t end, folio_batch *fbatch);
unsigned filemap_get_folios_tag(address_space *mapping, pgoff_t *start, pgoff_t end, xa_mark_t tag,
                                folio_batch *fbatch);
unsigned filemap_get_folios_contig(address_space *mapping, pgoff_t *start, pgoff_t end, folio_batch *fbatch);
unsigned filemap_get_folios_dirty(address_space *mapping, pgoff_t *start, pgoff_t end, folio_batch *fbatch);
// Whether a folio lies in the byte range [start_byte, end_byte]; whether one there is dirty,
// locked or under writeback.
bool filemap_range_has_page(address_space *mapping, loff_t start_byte, loff_t end_byte);
bool filemap_range_has_writeback(address_space *mapping, loff_t start_byte, loff_t end_byte);
// The first index from index upwards (downwards) that holds no folio, within max_scan steps.
pgoff_t page_cache_next_miss(address_space *mapping, pgoff_t index, unsigned long max_scan);
pgoff_t page_cache_prev_miss(address_space *mapping, pgoff_t index, unsigned long max_scan);
// The first position of data (whence 3) or of a hole (whence 4) in [start, end), or -ENXIO.
loff_t mapping_seek_hole_data(address_space *mapping, loff_t start, loff_t end, int whence);

// ---- Folio locks and bit waits ------------------------------------------------------------------

// The number of times an exclusive waiter lets other lockers overtake it before it asks the
// waker to take the lock for it ("page_lock_unfairness", at least 0; the table
// "filemap_sysctl_table" holds it).
extern int sysctl_page_lock_unfairness;
extern const ctl_table filemap_sysctl_table[];
extern const unsigned filemap_sysctl_table_size;

// The queue of the folio's waiters: the top 8 bits of its record's address times 0x61C88647.
constexpr unsigned PAGE_WAIT_TABLE_BITS = 8;
wait_queue_head *folio_waitqueue(const folio *f);

// Entry flags of a folio waiter beyond the queue's own: the waker takes the bit for the waiter
// (take-over), and did (done).
constexpr unsigned WQ_FLAG_TAKEOVER = WQ_FLAG_CUSTOM;

// A waiter (on its stack) and a waker's key.
struct folio_waiter {
    folio *f;
    int bit_nr;
    wait_queue_entry wait;
};
struct folio_wait_key {
    folio *f;
    int bit_nr;
    int page_match;
};
int wake_page_function(wait_queue_entry *wait, unsigned mode, int sync, void *arg);
// Wakes the waiters of one bit of the folio (one exclusive waiter at most).
void folio_wake_bit(folio *f, int bit_nr);

inline bool folio_trylock(folio *f) { return !folio_test_set_locked(f); }
void __folio_lock(folio *f);
int __folio_lock_killable(folio *f);
inline void folio_lock(folio *f)
{
    if (!folio_trylock(f))
        __folio_lock(f);
}
// 0, or -EINTR when SIGKILL ended the wait.
inline int folio_lock_killable(folio *f)
{
    if (!folio_trylock(f))
        return __folio_lock_killable(f);
    return 0;
}
void folio_unlock(folio *f);
// The same in line, for the write path of cached files, which unlocks every folio it wrote.
__always_inline void folio_unlock_inline(folio *f)
{
    WARN_ON_ONCE(!folio_test_locked(f));
    if (folio_xor_flags_has_waiters(f, 1ul << PG_locked))
        folio_wake_bit(f, PG_locked);
}
// Unlocks and, on success, marks up to date in the same atomic step.
void folio_end_read(folio *f, bool success);
void folio_wait_bit(folio *f, int bit_nr);
int folio_wait_bit_killable(folio *f, int bit_nr);
inline void folio_wait_locked(folio *f)
{
    if (folio_test_locked(f))
        folio_wait_bit(f, PG_locked);
}
// Waits for the unlock while the caller's reference is dropped (the folio may be gone after):
// 0, or -EINTR when a fatal signal ended a killable wait.
int folio_put_wait_locked(folio *f, u32 state);
// Locks the folio, or queues the caller's waiter w (its wait entry's callback and private set)
// on the folio's lock bit and returns -EIOCBQUEUED: the callback runs at the unlock.
int __folio_lock_async(folio *f, folio_waiter *w);
void folio_wait_private_2(folio *f);
int folio_wait_private_2_killable(folio *f);
// Clears private_2, wakes its waiters, and drops the reference taken when it was set.
void folio_end_private_2(folio *f);
// Writeback completion: ends writeback, wakes its waiters, and drops an uncached folio.
void folio_end_writeback(folio *f);
void folio_end_writeback_no_dropbehind(folio *f);
void folio_end_dropbehind(folio *f);
void filemap_end_dropbehind(folio *f);
// With the page-table lock held over a migration entry naming a locked folio: queues on the
// folio's lock bit, releases the lock and sleeps until the folio is unlocked.
void softleaf_entry_wait_on_locked(softleaf_t entry, spinlock_t *ptl);

// Boot set-up: the 256 wait queues and "page_lock_unfairness".
void pagecache_init();

// ---- Write-back errors and range write-back -----------------------------------------------------

// Records a write-back error in the mapping's error sequence; mapping_set_error also sets the
// legacy bit (AS_ENOSPC for -ENOSPC, else AS_EIO) and ignores 0.
void __filemap_set_wb_err(address_space *mapping, int err);
void mapping_set_error(address_space *mapping, int error);
// The legacy bits: -EIO (winning), -ENOSPC or 0; the check clears what it saw, the keep form
// clears nothing.
int filemap_check_errors(address_space *mapping);
int filemap_check_and_keep_errors(address_space *mapping);
// The error recorded since the file last asked (or since it was opened), once: 0 or the error.
int file_check_and_advance_wb_err(struct file *file);
// Start write-back of the byte range [start, end] (the whole file without a range): data
// integrity (fdatawrite) or best effort (flush); flush_nr with the caller's page budget, whose
// rest is handed back.  Nothing is done without a writeback device and dirty folios.
int filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end);
int filemap_fdatawrite(address_space *mapping);
int filemap_flush_range(address_space *mapping, loff_t start, loff_t end);
int filemap_flush(address_space *mapping);
int filemap_flush_nr(address_space *mapping, long *nr_to_write);
// Wait for the writeback of the range to end, then report errors as the name says.
int filemap_fdatawait_range(address_space *mapping, loff_t start, loff_t end);
int filemap_fdatawait_range_keep_errors(address_space *mapping, loff_t start, loff_t end);
int filemap_fdatawait_keep_errors(address_space *mapping);
int file_fdatawait_range(struct file *file, loff_t start, loff_t end);
// Write back and wait; 0 for an empty range; the write-back error wins over the check's.
int filemap_write_and_wait_range(address_space *mapping, loff_t start, loff_t end);
int file_write_and_wait_range(struct file *file, loff_t start, loff_t end);
inline int filemap_write_and_wait(address_space *mapping)
{
    return filemap_write_and_wait_range(mapping, 0, 0x7fffffffffffffffll);
}
// Unmaps, optionally writes back, and drops the cached range, with invalidate_lock held
// exclusive throughout; the result of filemap_check_errors.
int filemap_invalidate_inode(inode *inode, bool flush, loff_t start, loff_t end);
inline void filemap_invalidate_lock(address_space *mapping) { down_write(&mapping->invalidate_lock); }
inline void filemap_invalidate_unlock(address_space *mapping) { up_write(&mapping->invalidate_lock); }
inline void filemap_invalidate_lock_shared(address_space *mapping) { down_read(&mapping->invalidate_lock); }
inline void filemap_invalidate_unlock_shared(address_space *mapping) { up_read(&mapping->invalidate_lock); }
// Both mappings' invalidate_lock, the lower address first; either may be null, and one
// mapping given twice is locked once.
void filemap_invalidate_lock_two(address_space *mapping1, address_space *mapping2);
void filemap_invalidate_unlock_two(address_space *mapping1, address_space *mapping2);
// ---- Buffered reads (mm/filemap_read.cpp) -------------------------------------------------------

// What a file system's read operation returns when the folio left the cache under it: the
// caller looks it up again.
constexpr int FOLIO_RETRY_LOOKUP = 0x80001;

// The read_iter body of page-cache files: bytes read or a negative error (0 for an empty
// iterator, the access time untouched).
ssize_t generic_file_read_iter(kiocb *iocb, iov_iter *iter);
// Reads through the cache from iocb's position: the total including already_read, or the error
// when nothing was read (0 at the end of the file).
ssize_t filemap_read(kiocb *iocb, iov_iter *iter, ssize_t already_read);
struct pipe_info;
// The splice-read body of page-cache files: page references of up-to-date folios from the
// position on, at most what the pipe has room for; bytes spliced or the error when none were.
ssize_t filemap_splice_read(struct file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags);
// Fills pipe slots from the head with references to the folio's pages from fpos on, each up to
// its page's end, until size bytes or a full pipe: the bytes added.
size_t splice_folio_into_pipe(pipe_info *pipe, folio *f, loff_t fpos, size_t size);

// ---- Buffered and direct writes (mm/filemap_write.cpp) -------------------------------------------

// The write_iter body: under the inode lock the checks and __generic_file_write_iter, then the
// range sync a synchronous write asks for (its error is returned) or, uncached, the start of
// write-back.  Bytes written or -errno.
ssize_t generic_file_write_iter(kiocb *iocb, iov_iter *from);
// The same with the inode lock held and the checks done: drops privileges, updates the times,
// writes directly (the rest through the cache) or through the cache.
ssize_t __generic_file_write_iter(kiocb *iocb, iov_iter *from);
// The buffered copy loop through write_begin and write_end, one page at a time: bytes written
// (the position advanced) or, when nothing was, the status.
ssize_t generic_perform_write(kiocb *iocb, iov_iter *from);
// A direct write through direct_IO between two invalidations of the range: bytes written, 0
// when a cached folio could not be invalidated (the caller writes through the cache),
// -EIOCBQUEUED or -errno.
ssize_t generic_file_direct_write(kiocb *iocb, iov_iter *from);
// Makes [position, position + count - 1] clean on disk before direct I/O: 0 or -errno; with
// no-wait -EAGAIN when something in the range is dirty, locked or under writeback.
int kiocb_write_and_wait(kiocb *iocb, size_t count);
// Writes back and strictly invalidates the range (-EAGAIN with no-wait when anything is
// cached there): 0, -EBUSY when a folio stayed, or the write-back error.
int filemap_invalidate_pages(address_space *mapping, loff_t pos, loff_t end, bool nowait);
int kiocb_invalidate_pages(kiocb *iocb, size_t count);
// After a direct write: invalidates the written range again if anything is cached; a failure
// is reported by dio_warn_stale_pagecache.
void kiocb_invalidate_post_direct_write(kiocb *iocb, size_t count);
// Whether a write must reach stable storage before it returns: a data-synchronous kiocb, or a
// synchronous inode or mount.
bool kiocb_needs_sync(const kiocb *iocb);
// After a write of count bytes ending at the kiocb's position: syncs them when the write must
// be synchronous (the sync's error replaces count), or starts their write-back for an uncached
// write; count otherwise.
ssize_t generic_write_sync(kiocb *iocb, ssize_t count);
// Records -EIO in the mapping's error sequence and prints the stale-cache warning (at most ten
// times a day).
void dio_warn_stale_pagecache(struct file *filp);
// Calls filler on the locked folio (the filler unlocks it when the read ends) and waits for it:
// 0 when it is up to date, the filler's error, or -EIO (the file's ra_pages then quartered).
int filemap_read_folio(struct file *file, int (*filler)(struct file *, folio *), folio *f);
// The folio at index, read when it is not up to date (filler null: the mapping's read_folio):
// referenced, up to date and unlocked, or an error pointer.
folio *read_cache_folio(address_space *mapping, pgoff_t index, int (*filler)(struct file *, folio *),
                        struct file *file);
folio *mapping_read_folio_gfp(address_space *mapping, pgoff_t index, gfp_t gfp);
page *read_cache_page(address_space *mapping, pgoff_t index, int (*filler)(struct file *, folio *),
                      struct file *file);
page *read_cache_page_gfp(address_space *mapping, pgoff_t index, gfp_t gfp);
inline folio *read_mapping_folio(address_space *mapping, pgoff_t index, struct file *file)
{
    return read_cache_folio(mapping, index, nullptr, file);
}
// Unless the file was opened without access times, its access time is touched.
void file_accessed(struct file *file);

// ---- Readahead (mm/readahead.cpp) ---------------------------------------------------------------

// The readahead marker: the reclaim bit of a folio not under writeback (under writeback the bit
// asks for reclaim when it ends).
inline bool folio_test_readahead(folio *f) { return folio_test_reclaim(f) && !folio_test_writeback(f); }
inline void folio_set_readahead(folio *f) { folio_set_reclaim(f); }
inline void folio_clear_readahead(folio *f) { folio_clear_reclaim(f); }

// One batch of readahead, on the caller's stack and zeroed: the folios [index, index + nr_pages)
// are locked in the cache, not yet read, each holding one reference of the batch.
struct readahead_control {
    struct file *file; // may be null
    address_space *mapping;
    file_ra_state *ra; // may be null
    pgoff_t index;
    unsigned int nr_pages;
    unsigned int batch_count; // pages of the folio last handed out
    bool dropbehind;          // new folios get dropbehind
    bool workingset;          // a folio of the batch was a refault of the working set
};

inline loff_t readahead_pos(const readahead_control *rac) { return loff_t(rac->index) << PAGE_SHIFT; }
inline size_t readahead_length(const readahead_control *rac) { return size_t(rac->nr_pages) << PAGE_SHIFT; }
inline pgoff_t readahead_index(const readahead_control *rac) { return rac->index; }
inline unsigned readahead_count(const readahead_control *rac) { return rac->nr_pages; }

// ra_pages of the mapping's backing device and prev_pos -1.
void file_ra_state_init(file_ra_state *ra, address_space *mapping);
// A read missed the cache at rac->index and wants req_count pages.
void page_cache_sync_ra(readahead_control *rac, unsigned long req_count);
// A read reached the marked folio f.
void page_cache_async_ra(readahead_control *rac, folio *f, unsigned long req_count);
// Reads [index, index + nr_to_read) whatever the file size, marking the page lookahead before
// the end; the caller holds invalidate_lock shared.
void page_cache_ra_unbounded(readahead_control *rac, unsigned long nr_to_read, unsigned long lookahead);
// Starts the window ra describes at rac->index.
void page_cache_ra_order(readahead_control *rac, file_ra_state *ra);
// Reads nr pages from rac->index, cut at the end of the file, under invalidate_lock.
void do_page_cache_ra(readahead_control *rac, unsigned long nr, unsigned long lookahead);
// Reads the range in 2 MiB pieces whatever the stream state.
void force_page_cache_ra(readahead_control *rac, unsigned long nr_to_read);
// The next folio of the batch (locked, the batch's reference dropped), or null.
folio *readahead_folio(readahead_control *rac);
// Grows the batch to cover the bytes [new_start, new_start + new_len) where the cache has room.
void readahead_expand(readahead_control *rac, loff_t new_start, size_t new_len);

// ---- File-mapped faults (mm/filemap_fault.cpp) --------------------------------------------------

extern const vm_operations_struct filemap_vm_ops;
// Installs filemap_vm_ops: 0, or -ENOEXEC for a mapping without read_folio; the read-only form
// refuses shared writable areas (-EINVAL).
int generic_file_mmap(struct file *file, vm_area_struct *vma);
int generic_file_readonly_mmap(struct file *file, vm_area_struct *vma);
// The same on the description of a mapping about to be made.
int generic_file_mmap_prepare(vm_area_desc *desc);
int generic_file_readonly_mmap_prepare(vm_area_desc *desc);
vm_fault_t filemap_fault(vm_fault *vmf);
vm_fault_t filemap_map_pages(vm_fault *vmf, unsigned long start_pgoff, unsigned long end_pgoff);
vm_fault_t filemap_page_mkwrite(vm_fault *vmf);
// 0 with the folio locked, or VM_FAULT_RETRY_LATER (the mmap lock released unless the request
// forbids waiting).
vm_fault_t __folio_lock_or_retry(folio *f, vm_fault *vmf);
inline vm_fault_t folio_lock_or_retry(folio *f, vm_fault *vmf)
{
    if (folio_trylock(f))
        return 0;
    return __folio_lock_or_retry(f, vmf);
}
// The file pinned for a retry (its mmap lock released), the one already pinned, or null when the
// request may not retry.
struct file *maybe_unlock_mmap_for_io(vm_fault *vmf, struct file *fpin);

} // namespace vorel
