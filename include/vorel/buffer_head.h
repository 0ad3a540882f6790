// Buffer heads: the block-sized pieces of a page-cache folio that block devices and
// block-mapped file systems read and write one at a time (fs/buffer.cpp).
//
// A folio with buffers has its private flag set, holds the first buffer of the ring (the one at
// offset 0) as its private pointer and one extra folio reference for them.  The ring runs in
// ascending offset order through b_this_page.
#pragma once

#include <vorel/atomic.h>
#include <vorel/blk_types.h>
#include <vorel/bitops.h>
#include <vorel/gfp.h>
#include <vorel/list.h>
#include <vorel/page-flags.h>
#include <vorel/types.h>

namespace vorel {

struct folio;
struct block_device;
struct address_space;
struct inode;
struct file;
struct writeback_control;
struct vm_area_struct;
struct vm_fault;
struct kiocb;
struct mmb_head;

struct buffer_head {
    unsigned long b_state;     // the bh_* bits below, changed atomically
    buffer_head *b_this_page;  // the ring of the folio's buffers
    folio *b_folio;            // the folio holding the data
    u64 b_blocknr;             // block number in units of b_size; -1 while unassigned
    u32 b_size;                // block size in bytes
    char *b_data;              // folio address + the buffer's offset in it
    block_device *b_bdev;
    void (*b_end_io)(buffer_head *bh, int uptodate);
    void *b_private;           // for the code that set b_end_io
    list_head b_assoc_buffers; // link in an associated-buffer list, to itself while on none
    mmb_head *b_assoc_map;     // the associated-buffer list the buffer is on, or null
    atomic_t b_count;          // references
};

// A file's list of associated metadata buffers, written when the file is synced; owner is the
// address space of the file's data (where write errors are recorded).
struct mmb_head {
    address_space *owner;
    list_head list;
};

// Buffer state bits.
constexpr unsigned bh_uptodate = 0;
constexpr unsigned bh_dirty = 1;
constexpr unsigned bh_lock = 2;
constexpr unsigned bh_req = 3;
constexpr unsigned bh_mapped = 4;
constexpr unsigned bh_new = 5;
constexpr unsigned bh_async_read = 6;
constexpr unsigned bh_async_write = 7;
constexpr unsigned bh_delay = 8;
constexpr unsigned bh_boundary = 9;
constexpr unsigned bh_write_eio = 10;
constexpr unsigned bh_unwritten = 11;
constexpr unsigned bh_quiet = 12;
constexpr unsigned bh_meta = 13;
constexpr unsigned bh_prio = 14;
constexpr unsigned bh_defer_completion = 15;
constexpr unsigned bh_migrate = 16;

#define VOREL_BUFFER_FNS(name, bit)                                                                \
    inline bool buffer_##name(const buffer_head *bh) { return test_bit(bit, &bh->b_state); }        \
    inline void set_buffer_##name(buffer_head *bh) { set_bit(bit, &bh->b_state); }                  \
    inline void clear_buffer_##name(buffer_head *bh) { clear_bit(bit, &bh->b_state); }              \
    inline bool test_set_buffer_##name(buffer_head *bh) { return test_and_set_bit(bit, &bh->b_state); } \
    inline bool test_clear_buffer_##name(buffer_head *bh) { return test_and_clear_bit(bit, &bh->b_state); }
VOREL_BUFFER_FNS(uptodate, bh_uptodate)
VOREL_BUFFER_FNS(dirty, bh_dirty)
VOREL_BUFFER_FNS(locked, bh_lock)
VOREL_BUFFER_FNS(req, bh_req)
VOREL_BUFFER_FNS(mapped, bh_mapped)
VOREL_BUFFER_FNS(new, bh_new)
VOREL_BUFFER_FNS(async_read, bh_async_read)
VOREL_BUFFER_FNS(async_write, bh_async_write)
VOREL_BUFFER_FNS(delay, bh_delay)
VOREL_BUFFER_FNS(boundary, bh_boundary)
VOREL_BUFFER_FNS(write_io_error, bh_write_eio)
VOREL_BUFFER_FNS(unwritten, bh_unwritten)
VOREL_BUFFER_FNS(quiet, bh_quiet)
VOREL_BUFFER_FNS(meta, bh_meta)
VOREL_BUFFER_FNS(prio, bh_prio)
VOREL_BUFFER_FNS(defer_completion, bh_defer_completion)
VOREL_BUFFER_FNS(migrate, bh_migrate)
#undef VOREL_BUFFER_FNS

// The folio's buffer ring (its head), or null.
inline buffer_head *folio_buffers(const folio *f)
{
    return folio_test_private(f) ? reinterpret_cast<buffer_head *>(f->p.private_) : nullptr;
}

// The mapping callback of block-mapped files: maps file block iblock (units of the inode's
// block size) into bh, allocating it when create is set; 0 or -errno.
using get_block_t = int (*)(inode *inode, u64 iblock, buffer_head *bh, int create);

// ---- The record and its limit -------------------------------------------------------------------

// The most buffer heads the system keeps before reclaim strips buffers eagerly: a tenth of the
// buffer pages, in heads; bh_over_limit says whether the count is above it (recomputed once per
// 4097 allocations or frees).
extern int max_buffer_heads;
extern bool bh_over_limit;

void buffer_init();
// The teardown of a departing processor's buffer-head state (hotplug state "fs/buffer:dead"):
// its lookup cache released, its count moved to this processor; 0.
int buffer_exit_cpu_dead(unsigned int cpu);

buffer_head *alloc_buffer_head(gfp_t gfp);
void free_buffer_head(buffer_head *bh);
// A null-terminated chain of buffers covering the folio, the first at offset 0; null (nothing
// kept) when an allocation fails.
buffer_head *folio_alloc_buffers(folio *f, unsigned long size, gfp_t gfp);
buffer_head *alloc_page_buffers(page *pg, unsigned long size);
void folio_set_bh(buffer_head *bh, folio *f, unsigned long offset);

// ---- Lookup, creation and block reads on block devices ------------------------------------------

// The referenced buffer of the block, or null; the first never sleeps, the second may wait for
// the folio lock.
buffer_head *__find_get_block(block_device *bdev, u64 block, unsigned size);
buffer_head *__find_get_block_nonatomic(block_device *bdev, u64 block, unsigned size);
// The referenced buffer of the block, created when missing; null for a size that is not a
// multiple of the logical block size, a block at or beyond the device end, a position past the
// page cache's reach, or no memory.
buffer_head *bdev_getblk(block_device *bdev, u64 block, unsigned size, gfp_t gfp);
// The referenced, up-to-date buffer, or null (read error or no buffer).
buffer_head *__bread_gfp(block_device *bdev, u64 block, unsigned size, gfp_t gfp);
inline buffer_head *__bread(block_device *bdev, u64 block, unsigned size)
{
    return __bread_gfp(bdev, block, size, __GFP_MOVABLE);
}
// Starts a read of the block and returns at once.
void __breadahead(block_device *bdev, u64 block, unsigned size);
// Starts the write of block + 1 when it is cached and dirty.
void write_boundary_block(block_device *bdev, u64 block, unsigned size);
void touch_buffer(buffer_head *bh);

// ---- References and locks -----------------------------------------------------------------------

inline void get_bh(buffer_head *bh) { atomic_inc(&bh->b_count); }
inline void put_bh(buffer_head *bh)
{
    atomic_dec(&bh->b_count);
}
// Drops one reference; at 0 already it warns and changes nothing.
void __brelse(buffer_head *bh);
inline void brelse(buffer_head *bh)
{
    if (bh)
        __brelse(bh);
}
// Forgets the buffer's dirty state and its associated list, then drops the reference.
void __bforget(buffer_head *bh);
inline void bforget(buffer_head *bh)
{
    if (bh)
        __bforget(bh);
}

inline bool trylock_buffer(buffer_head *bh) { return !test_and_set_bit_lock(bh_lock, &bh->b_state); }
void __lock_buffer(buffer_head *bh);
inline void lock_buffer(buffer_head *bh)
{
    if (!trylock_buffer(bh))
        __lock_buffer(bh);
}
void unlock_buffer(buffer_head *bh);
void __wait_on_buffer(buffer_head *bh);
inline void wait_on_buffer(buffer_head *bh)
{
    if (buffer_locked(bh))
        __wait_on_buffer(bh);
}
// 1 when up to date (not locked); else 0 with the buffer locked.
int bh_uptodate_or_lock(buffer_head *bh);

// ---- I/O ----------------------------------------------------------------------------------------

// One buffer as one bio; the buffer is locked, mapped and has b_end_io.
void submit_bh(blk_opf_t opf, buffer_head *bh);
void submit_bh_wbc(blk_opf_t opf, buffer_head *bh, u8 write_hint);
// Reads the locked buffer (waiting when asked): 0, or -EIO when it waited and the buffer is not
// up to date.
int __bh_read(buffer_head *bh, blk_opf_t op_flags, bool wait);
// Starts reads of the buffers that are not up to date, locking each (or skipping it when busy
// unless force_lock is set); does not wait.
void __bh_read_batch(int nr, buffer_head *bhs[], blk_opf_t op_flags, bool force_lock);
// The read forms: start unless up to date, start as read-ahead when the lock is free, read and
// wait (1 up to date already, 0 read, -EIO), and batches.
inline void bh_read_nowait(buffer_head *bh, blk_opf_t op_flags)
{
    if (!bh_uptodate_or_lock(bh))
        __bh_read(bh, op_flags, false);
}
inline void bh_readahead(buffer_head *bh, blk_opf_t op_flags)
{
    if (!buffer_uptodate(bh) && trylock_buffer(bh)) {
        if (buffer_uptodate(bh))
            unlock_buffer(bh);
        else
            __bh_read(bh, op_flags, false);
    }
}
inline int bh_read(buffer_head *bh, blk_opf_t op_flags)
{
    if (bh_uptodate_or_lock(bh))
        return 1;
    return __bh_read(bh, op_flags, true);
}
inline void bh_read_batch(int nr, buffer_head *bhs[]) { __bh_read_batch(nr, bhs, 0, true); }
void bh_readahead_batch(int nr, buffer_head *bhs[], blk_opf_t op_flags);
// Starts the write of a dirty buffer (does not wait).
void write_dirty_buffer(buffer_head *bh, blk_opf_t op_flags);
// Writes a dirty buffer and waits: 0 (also when it was clean) or -EIO.
int __sync_dirty_buffer(buffer_head *bh, blk_opf_t op_flags);
int sync_dirty_buffer(buffer_head *bh);

// Completions (b_end_io values).
void end_buffer_read_sync(buffer_head *bh, int uptodate);
void end_buffer_write_sync(buffer_head *bh, int uptodate);
void end_buffer_async_read_io(buffer_head *bh, int uptodate);
void end_buffer_async_write(buffer_head *bh, int uptodate);
void mark_buffer_async_write(buffer_head *bh);

// ---- Dirtying, errors, freeing ------------------------------------------------------------------

// Dirties the buffer, its folio and the folio's inode (pages dirty).
void mark_buffer_dirty(buffer_head *bh);
// Records a failed write: the buffer's write-error bit, -EIO on its folio's mapping and on the
// owner of its associated list.
void mark_buffer_write_io_error(buffer_head *bh);
// Forgets cached copies of the device blocks [block, block + len): not dirty, waited for.
void clean_bdev_aliases(block_device *bdev, u64 block, u64 len);
// Detaches and frees the locked folio's buffers: false while one is referenced, dirty or
// locked, or the folio is under writeback; a folio without buffers warns and gives true.
bool try_to_free_buffers(folio *f);

// ---- The per-processor lookup cache -------------------------------------------------------------

constexpr unsigned BH_LRU_SIZE = 16;
void invalidate_bh_lrus();
void invalidate_bh_lrus_cpu();
bool has_bh_in_lru(int cpu, void *unused);
// Puts a buffer found in the page cache at the front of this processor's cache (a buffer
// already cached only moves there).
void bh_lru_install(buffer_head *bh);
// The slot contents of this processor's cache.
buffer_head *bh_lru_slot(unsigned slot);

// ---- Associated-buffer lists --------------------------------------------------------------------

void mmb_init(mmb_head *mmb, address_space *owner);
bool mmb_has_buffers(mmb_head *mmb);
void mmb_mark_buffer_dirty(buffer_head *bh, mmb_head *mmb);
// Writes every buffer of the list and waits: 0 or -EIO.
int mmb_sync(mmb_head *mmb);
void mmb_invalidate(mmb_head *mmb);
int mmb_fsync_noflush(struct file *file, mmb_head *mmb, loff_t start, loff_t end, int datasync);
int mmb_fsync(struct file *file, mmb_head *mmb, loff_t start, loff_t end, int datasync);
void remove_assoc_queue(buffer_head *bh);

// ---- Buffer-based folio operations --------------------------------------------------------------

buffer_head *create_empty_buffers(folio *f, unsigned long blocksize, unsigned long b_state);
// The buffer of a locked folio holding byte `offset` of the folio (its buffers made first when
// it has none), with that block's number in the file in *iblock.
buffer_head *folio_buffer_at(folio *f, size_t offset, unsigned blocksize, u64 *iblock);
buffer_head *folio_create_buffers(folio *f, inode *inode, unsigned long b_state);
// Reads the locked folio; the result arrives through its up-to-date flag and unlock.
int block_read_full_folio(folio *f, get_block_t get_block);
int __block_write_full_folio(inode *inode, folio *f, get_block_t get_block, writeback_control *wbc);
int block_write_full_folio(folio *f, writeback_control *wbc, get_block_t get_block);
int __block_write_begin(folio *f, loff_t pos, unsigned len, get_block_t get_block);
struct iomap;
// The write-begin core: with get_block NULL the buffers are mapped from the extent m.
int __block_write_begin_int(folio *f, loff_t pos, unsigned len, get_block_t get_block, const iomap *m);
int block_write_begin(address_space *mapping, loff_t pos, unsigned len, folio **foliop, get_block_t get_block);
size_t block_write_end(loff_t pos, size_t len, size_t copied, folio *f);
int generic_write_end(const kiocb *iocb, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                      folio *f, void *fsdata);
void block_commit_write(folio *f, size_t from, size_t to);
void folio_zero_new_buffers(folio *f, size_t from, size_t to);
int cont_write_begin(const kiocb *iocb, address_space *mapping, loff_t pos, unsigned len, folio **foliop,
                     void **fsdata, get_block_t get_block, loff_t *bytes);
int generic_cont_expand_simple(inode *inode, loff_t size);
int block_truncate_page(address_space *mapping, loff_t from, get_block_t get_block);
int block_page_mkwrite(vm_area_struct *vma, vm_fault *vmf, get_block_t get_block);
bool block_dirty_folio(address_space *mapping, folio *f);
void block_invalidate_folio(folio *f, size_t offset, size_t length);
bool block_is_partially_uptodate(folio *f, size_t from, size_t count);
void buffer_check_dirty_writeback(folio *f, bool *dirty, bool *writeback);
u64 generic_block_bmap(address_space *mapping, u64 block, get_block_t get_block);

// The folio's mapped-to-disk hint (every block has a disk location), on the second owner bit
// of page-cache folios.
inline bool folio_test_mappedtodisk(const folio *f) { return test_bit(PG_owner_2, &f->p.flags); }
inline void folio_set_mappedtodisk(folio *f) { set_bit(PG_owner_2, &f->p.flags); }
inline void folio_clear_mappedtodisk(folio *f) { clear_bit(PG_owner_2, &f->p.flags); }

} // namespace vorel
