// The extent-mapping engine of block file systems: a file system answers how the file range at
// a position is mapped (an iomap record), and the iterator walks a byte range mapping by mapping
// while the caller does the page-cache or device work of each (fs/iomap/).
#pragma once

#include <vorel/fs.h>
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

// Buffered write from the kiocb at its position: the bytes written, or a negative error.
ssize_t iomap_file_buffered_write(kiocb *iocb, iov_iter *from, const iomap_ops *ops,
                                  const iomap_write_ops *write_ops, void *private_data);
// The locked page-cache folio for a write at pos, made when missing, or an error pointer.
folio *iomap_get_folio(struct iomap_iter *iter, loff_t pos, size_t len);

} // namespace vorel
