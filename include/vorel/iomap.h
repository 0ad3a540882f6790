// The extent-mapping engine of block file systems: a file system answers how the file range at
// a position is mapped (an iomap record), and the iterator walks a byte range mapping by mapping
// while the caller does the page-cache or device work of each (fs/iomap/).
#pragma once

#include <vorel/atomic.h>
#include <vorel/bio.h>
#include <vorel/kernel.h>
#include <vorel/list.h>
#include <vorel/fs.h>
#include <vorel/page-flags.h>
#include <vorel/types.h>

namespace vorel {

struct block_device;
struct kiocb;
struct iov_iter;

// Mapping types.
constexpr u16 IOMAP_HOLE = 0;
constexpr u16 IOMAP_DELALLOC = 1;
constexpr u16 IOMAP_MAPPED = 2;
constexpr u16 IOMAP_UNWRITTEN = 3;
constexpr u16 IOMAP_INLINE = 4;

// Mapping flags.
constexpr u16 IOMAP_F_NEW = 0x1;
constexpr u16 IOMAP_F_DIRTY = 0x2;
constexpr u16 IOMAP_F_SHARED = 0x4;
constexpr u16 IOMAP_F_MERGED = 0x8;
constexpr u16 IOMAP_F_BUFFER_HEAD = 0x10;
constexpr u16 IOMAP_F_BOUNDARY = 0x40;
constexpr u16 IOMAP_F_ANON_WRITE = 0x80;
constexpr u16 IOMAP_F_ATOMIC_BIO = 0x100;
constexpr u16 IOMAP_F_FOLIO_BATCH = 0x2000;
constexpr u16 IOMAP_F_SIZE_CHANGED = 0x4000;
constexpr u16 IOMAP_F_STALE = 0x8000;

// No disk address.
constexpr u64 IOMAP_NULL_ADDR = ~0ull;

// Operation flags.
constexpr unsigned IOMAP_WRITE = 0x1;
constexpr unsigned IOMAP_ZERO = 0x2;
constexpr unsigned IOMAP_REPORT = 0x4;
constexpr unsigned IOMAP_FAULT = 0x8;
constexpr unsigned IOMAP_DIRECT = 0x10;
constexpr unsigned IOMAP_NOWAIT = 0x20;
constexpr unsigned IOMAP_OVERWRITE_ONLY = 0x40;
constexpr unsigned IOMAP_UNSHARE = 0x80;
constexpr unsigned IOMAP_ATOMIC = 0x200;
constexpr unsigned IOMAP_DONTCACHE = 0x400;

// One extent mapping.
struct iomap {
    u64 addr;   // disk address of the first byte, or IOMAP_NULL_ADDR
    loff_t offset; // file offset of the first byte
    u64 length;
    u16 type;
    u16 flags;
    block_device *bdev;
    void *dax_dev; // not used in this build
    void *inline_data;
    void *private_data;
    u64 validity_cookie;
};
static_assert(sizeof(iomap) == 56);

// The 512-byte sector for file position pos (all ones for anonymous-write mappings).
inline u64 iomap_sector(const iomap *m, loff_t pos)
{
    if (m->flags & IOMAP_F_ANON_WRITE)
        return ~0ull;
    return (m->addr + u64(pos - m->offset)) >> 9;
}

struct folio_batch;

struct iomap_iter {
    struct inode *inode;
    loff_t pos;
    u64 len;
    loff_t iter_start_pos;
    int status;
    unsigned flags;
    struct iomap iomap;
    struct iomap srcmap;
    folio_batch *fbatch;
    void *private_data;
};

struct iomap_ops {
    int (*iomap_begin)(struct inode *inode, loff_t pos, loff_t length, unsigned flags, struct iomap *iomap,
                       struct iomap *srcmap);
    int (*iomap_end)(struct inode *inode, loff_t pos, loff_t length, ssize_t written, unsigned flags, struct iomap *iomap);
};

// Write-path callbacks a file system may supply; every slot may be empty.
struct iomap_write_ops {
    folio *(*get_folio)(struct iomap_iter *iter, loff_t pos, unsigned len);
    void (*put_folio)(struct inode *inode, loff_t pos, unsigned copied, folio *f);
    bool (*iomap_valid)(struct inode *inode, const struct iomap *iomap);
    int (*read_folio_range)(const struct iomap_iter *iter, folio *f, loff_t pos, size_t len);
};

// The mapping data is read from: the source mapping when it is set, else the current one.
inline const struct iomap *iomap_iter_srcmap(const struct iomap_iter *i)
{
    return i->srcmap.type != IOMAP_HOLE ? &i->srcmap : &i->iomap;
}

// The bytes of the current mapping from the position on, bounded by what is left.
u64 iomap_length(const struct iomap_iter *iter);
// Moves the iterator on by count bytes: 0, or -EIO (with a one-time warning) for a count past
// the current mapping.
int iomap_iter_advance(struct iomap_iter *iter, u64 count);
inline int iomap_iter_advance_full(struct iomap_iter *iter) { return iomap_iter_advance(iter, iomap_length(iter)); }
// One step of the walk: 1 (process the current mapping), 0 (done) or a negative error.
int iomap_iter(struct iomap_iter *iter, const iomap_ops *ops);

// ---- Per-folio block state -----------------------------------------------------------------

// The up-to-date and dirty bit of each block of a folio holding more than one block, attached
// as the folio's private data (with a folio reference and the private flag): bits 0..n-1 up to
// date, bits n..2n-1 dirty.  Its counters and bitmap change with interrupts off, since read
// completions run in interrupt context.
struct folio_block_state {
    u32 read_bytes_pending;
    atomic_t write_bytes_pending;
    u32 state[];
};
static_assert(sizeof(folio_block_state) == 8);

// The folio's block state, or null.
inline folio_block_state *folio_ifs(const folio *f)
{
    return folio_test_private(f) ? reinterpret_cast<folio_block_state *>(f->p.private_) : nullptr;
}
// Attaches zeroed state to a multi-block folio that has none (non-blocking with IOMAP_NOWAIT
// in flags): the state, or null for a single-block folio or a failed allocation.
folio_block_state *ifs_alloc(struct inode *inode, folio *f, unsigned flags);
// Bytes [off, off + len) of the folio are up to date (dirty).
void iomap_set_range_uptodate(folio *f, size_t off, size_t len);
void iomap_set_range_dirty(folio *f, size_t off, size_t len);

// Address-space operations of iomap file systems.
bool iomap_dirty_folio(address_space *mapping, folio *f);
bool iomap_release_folio(folio *f, gfp_t gfp);
void iomap_invalidate_folio(folio *f, size_t offset, size_t len);
bool iomap_is_partially_uptodate(folio *f, size_t from, size_t count);

// ---- Reads ----------------------------------------------------------------------------------

struct readahead_control;
struct bioset;
struct iomap_read_ops;

// The state of one read: the folio being read (null once the I/O layer owns it), the
// readahead window (null for a single folio), the I/O being built and the file position of
// the last range added to it.
struct iomap_read_ctx {
    const iomap_read_ops *ops;
    folio *cur_folio;
    readahead_control *rac;
    void *read_ctx;
    loff_t read_ctx_file_offset;
};

struct iomap_read_ops {
    // Starts reading len bytes of the context's folio at the iterator's position.
    int (*read_folio_range)(const struct iomap_iter *iter, iomap_read_ctx *ctx, size_t len);
    // Submits what was built (called only when ctx->read_ctx is set).
    void (*submit_read)(const struct iomap_iter *iter, iomap_read_ctx *ctx);
    bioset *bio_set; // null: the default set
};
// Reads into bios on the mapping's block device.
extern const iomap_read_ops iomap_bio_read_ops;
int iomap_bio_read_folio_range(const struct iomap_iter *iter, iomap_read_ctx *ctx, size_t len);
void iomap_bio_submit_read(const struct iomap_iter *iter, iomap_read_ctx *ctx);
// Reads [pos, pos + len) of the folio from the source mapping and waits: 0 or an error.
int iomap_bio_read_folio_range_sync(const struct iomap_iter *iter, folio *f, loff_t pos, size_t len);

// Reads the locked folio ctx->cur_folio; it is unlocked when the read ends (up to date on
// success).
void iomap_read_folio(const iomap_ops *ops, iomap_read_ctx *ctx, void *private_data);
// Reads the folios of ctx->rac.
void iomap_readahead(const iomap_ops *ops, iomap_read_ctx *ctx, void *private_data);
// The read of [off, off + len) of the folio completed with error (0 on success).
void iomap_finish_folio_read(folio *f, size_t off, size_t len, int error);

// The address-space reads of a file system that reads through bios.
inline int iomap_bio_read_folio(folio *f, const iomap_ops *ops)
{
    iomap_read_ctx ctx = {&iomap_bio_read_ops, f, nullptr, nullptr, 0};
    iomap_read_folio(ops, &ctx, nullptr);
    return 0;
}
inline void iomap_bio_readahead(readahead_control *rac, const iomap_ops *ops)
{
    iomap_read_ctx ctx = {&iomap_bio_read_ops, nullptr, rac, nullptr, 0};
    iomap_readahead(ops, &ctx, nullptr);
}

// ---- Writes, zeroing, unsharing, faults -----------------------------------------------------

// Buffered write from the kiocb at its position: the bytes written, or a negative error.
ssize_t iomap_file_buffered_write(kiocb *iocb, iov_iter *from, const iomap_ops *ops,
                                  const iomap_write_ops *write_ops, void *private_data);
// The locked page-cache folio for a write at pos, made when missing, or an error pointer.
folio *iomap_get_folio(struct iomap_iter *iter, loff_t pos, size_t len);

// Zeroes [pos, pos + len) of the file through the page cache; *did_zero (when given) is set
// when something was zeroed: 0 or an error.
int iomap_zero_range(struct inode *inode, loff_t pos, loff_t len, bool *did_zero, const iomap_ops *ops,
                     const iomap_write_ops *write_ops, void *private_data);
// Zeroes from pos to the end of its block (nothing at a block boundary).
int iomap_truncate_page(struct inode *inode, loff_t pos, bool *did_zero, const iomap_ops *ops,
                        const iomap_write_ops *write_ops, void *private_data);
// Gives the file its own copy of the shared blocks of [pos, pos + len): 0 or an error.
int iomap_file_unshare(struct inode *inode, loff_t pos, loff_t len, const iomap_ops *ops,
                       const iomap_write_ops *write_ops);
struct vm_fault;
// A write fault on a mapped page of the file: VM_FAULT_PAGE_LOCKED with the folio locked and
// dirty, or the fault result for the error.
unsigned iomap_page_mkwrite(vm_fault *vmf, const iomap_ops *ops, void *private_data);
// Fills the iterator's folio batch with the dirty folios of [*start, end): their number; *start
// moves past the last one examined and the batch flag is added to *iomap_flags.
unsigned iomap_fill_dirty_folios(struct iomap_iter *iter, loff_t *start, loff_t end, u16 *iomap_flags);

// Returns the reservation of [offset, offset + length) to the file system.
using iomap_punch_t = void (*)(struct inode *inode, loff_t offset, loff_t length, struct iomap *iomap);
// After a failed or short buffered write over [start_byte, end_byte): punches every part of
// the range that no dirty page-cache data covers.  The caller holds the invalidate lock.
void iomap_write_delalloc_release(struct inode *inode, loff_t start_byte, loff_t end_byte, unsigned flags,
                                  struct iomap *iomap, iomap_punch_t punch);

// ---- Write-back and I/O end records ---------------------------------------------------------

struct writeback_control;
struct fiemap_extent_info;
struct bio;

// ioend flags.
constexpr u16 IOMAP_IOEND_SHARED = 0x1;
constexpr u16 IOMAP_IOEND_UNWRITTEN = 0x2;
constexpr u16 IOMAP_IOEND_BOUNDARY = 0x4;
constexpr u16 IOMAP_IOEND_DIRECT = 0x8;
constexpr u16 IOMAP_IOEND_DONTCACHE = 0x10;
// The flags two ioends must share to be merged.
constexpr u16 IOMAP_IOEND_NOMERGE_FLAGS =
    IOMAP_IOEND_SHARED | IOMAP_IOEND_UNWRITTEN | IOMAP_IOEND_DIRECT | IOMAP_IOEND_DONTCACHE;
// An ioend stops growing at this many folios, so that its completion stays short.
constexpr u32 IOEND_BATCH_SIZE = 4096;

// One bio of file data with the file range, start sector and flags it covers; allocated as the
// front part of a bio from iomap_ioend_bioset.
struct iomap_ioend {
    list_head io_list; // merged chains and the failure list
    u16 io_flags;
    struct inode *io_inode;
    u32 io_size;        // bytes of file data covered
    atomic_t io_remaining; // 1 + split children outstanding
    int io_error;       // first error
    iomap_ioend *io_parent; // set on a split child
    loff_t io_offset;
    u64 io_sector;      // recorded at creation: the bio's own sector moves during submission
    void *io_private;
    struct bio io_bio;  // last
};

inline iomap_ioend *iomap_ioend_from_bio(struct bio *b) { return container_of(b, iomap_ioend, io_bio); }

extern bioset iomap_ioend_bioset;
// Boot set-up of iomap_ioend_bioset: 0 or -ENOMEM.
int iomap_ioend_init();

struct iomap_wb_ctx;
struct iomap_writeback_ops {
    // Maps and queues [pos, pos + len) of the folio: the bytes handled (1 .. len) or an error.
    ssize_t (*writeback_range)(iomap_wb_ctx *wpc, folio *f, u64 pos, unsigned len, u64 end_pos);
    // Submits the context's pending I/O, or fails it with error: the error.
    int (*writeback_submit)(iomap_wb_ctx *wpc, int error);
};

struct iomap_wb_ctx {
    struct iomap iomap; // the file system's last mapping
    struct inode *inode;
    writeback_control *wbc;
    const iomap_writeback_ops *ops;
    u32 nr_folios; // folios added to the current ioend
    void *wb_ctx;  // the ioend being built, or null
};

int iomap_writepages(iomap_wb_ctx *wpc);
int iomap_writeback_folio(iomap_wb_ctx *wpc, folio *f);
// Adds [pos, pos + dirty_len) of the folio to the context's ioend: bytes added or an error.
ssize_t iomap_add_to_ioend(iomap_wb_ctx *wpc, folio *f, loff_t pos, loff_t end_pos, unsigned dirty_len);
iomap_ioend *iomap_init_ioend(struct inode *inode, struct bio *b, loff_t file_offset, u16 ioend_flags);
int iomap_ioend_writeback_submit(iomap_wb_ctx *wpc, int error);
// Completes the ioend and the ioends chained on its list.
void iomap_finish_ioends(iomap_ioend *ioend, int error);
void iomap_ioend_try_merge(iomap_ioend *ioend, list_head *more_ioends);
void iomap_sort_ioends(list_head *ioend_list);
// The new front ioend of at most max_len bytes, null when no split is needed, or an error pointer.
iomap_ioend *iomap_split_ioend(iomap_ioend *ioend, unsigned max_len, bool is_append);
// Ends write-back of the folio once all its written bytes completed.
void iomap_finish_folio_write(struct inode *inode, folio *f, size_t len);

// ---- Direct I/O -----------------------------------------------------------------------------

// Caller flags of iomap_dio_rw.
constexpr unsigned IOMAP_DIO_FORCE_WAIT = 0x1;
constexpr unsigned IOMAP_DIO_OVERWRITE_ONLY = 0x2;
constexpr unsigned IOMAP_DIO_PARTIAL = 0x4;
constexpr unsigned IOMAP_DIO_FSBLOCK_ALIGNED = 0x8;
constexpr unsigned IOMAP_DIO_BOUNCE = 0x10;
// Request flags the end_io operation sees.
constexpr u32 IOMAP_DIO_UNWRITTEN = 0x1;
constexpr u32 IOMAP_DIO_COW = 0x2;
constexpr u32 IOMAP_DIO_NO_INVALIDATE = 0x4000000;
constexpr u32 IOMAP_DIO_COMP_WORK = 0x8000000;
constexpr u32 IOMAP_DIO_WRITE_THROUGH = 0x10000000;
constexpr u32 IOMAP_DIO_NEED_SYNC = 0x20000000;
constexpr u32 IOMAP_DIO_WRITE = 0x40000000;
constexpr u32 IOMAP_DIO_USER_BACKED = 0x80000000;

struct iomap_dio_ops {
    int (*end_io)(kiocb *iocb, ssize_t size, int error, unsigned flags);
    void (*submit_io)(const struct iomap_iter *iter, struct bio *b, loff_t file_offset);
    bioset *bio_set;
};

struct iomap_dio;
// Direct I/O of the kiocb's range: bytes moved, -EIOCBQUEUED (asynchronous, in flight) or an error.
ssize_t iomap_dio_rw(kiocb *iocb, iov_iter *iter, const iomap_ops *ops, const iomap_dio_ops *dops,
                     unsigned dio_flags, void *private_data, size_t done_before);
// The request to complete, null (nothing to do) or an error pointer (-EIOCBQUEUED included).
iomap_dio *__iomap_dio_rw(kiocb *iocb, iov_iter *iter, const iomap_ops *ops, const iomap_dio_ops *dops,
                          unsigned dio_flags, void *private_data, size_t done_before);
ssize_t iomap_dio_complete(iomap_dio *dio);
void iomap_dio_bio_end_io(struct bio *b);
// Completion of a direct ioend from the file system's completion work: the bio's vector count.
u32 iomap_finish_ioend_direct(iomap_ioend *ioend);

// ---- Extent maps, bmap, seeking -------------------------------------------------------------

int iomap_fiemap(struct inode *inode, fiemap_extent_info *fi, u64 start, u64 len, const iomap_ops *ops);
// The sector-based block number of file block bno; 0 for holes, unwritten extents and failures.
sector_t iomap_bmap(address_space *mapping, sector_t bno, const iomap_ops *ops);
loff_t iomap_seek_hole(struct inode *inode, loff_t pos, const iomap_ops *ops);
loff_t iomap_seek_data(struct inode *inode, loff_t pos, const iomap_ops *ops);

// ---- Swap files -----------------------------------------------------------------------------

struct swap_info_struct;
// Turns the swap file's mappings into the area's extents: their number, or a negative error
// with the reason logged; the disk span in pages through pagespan.
int iomap_swapfile_activate(swap_info_struct *sis, struct file *swap_file, sector_t *pagespan, const iomap_ops *ops);

} // namespace vorel
