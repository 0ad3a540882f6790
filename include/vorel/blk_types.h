// The block layer's shared types: the bio (one I/O: a device, an operation word, a start sector
// and a table of page ranges), its iterator and list, the block status codes and the operation
// codes with their flags.
#pragma once

#include <vorel/atomic.h>
#include <vorel/types.h>
#include <vorel/uio.h>

namespace vorel {

struct block_device;
struct bioset;
struct bio;

// A block status: what a bio's completion reports, converted to an errno at the edge.
using blk_status_t = u8;
constexpr blk_status_t BLK_STS_OK = 0;
constexpr blk_status_t BLK_STS_NOTSUPP = 1;
constexpr blk_status_t BLK_STS_TIMEOUT = 2;
constexpr blk_status_t BLK_STS_NOSPC = 3;
constexpr blk_status_t BLK_STS_TRANSPORT = 4;
constexpr blk_status_t BLK_STS_TARGET = 5;
constexpr blk_status_t BLK_STS_RESV_CONFLICT = 6;
constexpr blk_status_t BLK_STS_MEDIUM = 7;
constexpr blk_status_t BLK_STS_PROTECTION = 8;
constexpr blk_status_t BLK_STS_RESOURCE = 9;
constexpr blk_status_t BLK_STS_IOERR = 10;
constexpr blk_status_t BLK_STS_DM_REQUEUE = 11;
constexpr blk_status_t BLK_STS_AGAIN = 12;
constexpr blk_status_t BLK_STS_DEV_RESOURCE = 13;
constexpr blk_status_t BLK_STS_ZONE_OPEN_RESOURCE = 14;
constexpr blk_status_t BLK_STS_ZONE_ACTIVE_RESOURCE = 15;
constexpr blk_status_t BLK_STS_OFFLINE = 16;
constexpr blk_status_t BLK_STS_DURATION_LIMIT = 17;
constexpr blk_status_t BLK_STS_INVAL = 19;
constexpr unsigned BLK_STS_LAST = 19;

// The operation word: the code in bits 0-7 (bit 0 set: data flows to the device), flags above.
using blk_opf_t = u32;
constexpr blk_opf_t REQ_OP_BITS = 8;
constexpr blk_opf_t REQ_OP_MASK = (1u << REQ_OP_BITS) - 1;
constexpr blk_opf_t REQ_OP_READ = 0;
constexpr blk_opf_t REQ_OP_WRITE = 1;
constexpr blk_opf_t REQ_OP_FLUSH = 2;
constexpr blk_opf_t REQ_OP_DISCARD = 3;
constexpr blk_opf_t REQ_OP_SECURE_ERASE = 5;
constexpr blk_opf_t REQ_OP_ZONE_APPEND = 7;
constexpr blk_opf_t REQ_OP_WRITE_ZEROES = 9;
constexpr blk_opf_t REQ_OP_ZONE_OPEN = 11;
constexpr blk_opf_t REQ_OP_ZONE_CLOSE = 13;
constexpr blk_opf_t REQ_OP_ZONE_FINISH = 15;
constexpr blk_opf_t REQ_OP_ZONE_RESET = 17;
constexpr blk_opf_t REQ_OP_ZONE_RESET_ALL = 19;
constexpr blk_opf_t REQ_OP_DRV_IN = 34;
constexpr blk_opf_t REQ_OP_DRV_OUT = 35;

constexpr blk_opf_t REQ_FAILFAST_DEV = 1u << 8;
constexpr blk_opf_t REQ_FAILFAST_TRANSPORT = 1u << 9;
constexpr blk_opf_t REQ_FAILFAST_DRIVER = 1u << 10;
constexpr blk_opf_t REQ_SYNC = 1u << 11;
constexpr blk_opf_t REQ_META = 1u << 12;
constexpr blk_opf_t REQ_PRIO = 1u << 13;
constexpr blk_opf_t REQ_NOMERGE = 1u << 14;
constexpr blk_opf_t REQ_IDLE = 1u << 15;
constexpr blk_opf_t REQ_INTEGRITY = 1u << 16;
constexpr blk_opf_t REQ_FUA = 1u << 17;
constexpr blk_opf_t REQ_PREFLUSH = 1u << 18;
constexpr blk_opf_t REQ_RAHEAD = 1u << 19;
constexpr blk_opf_t REQ_BACKGROUND = 1u << 20;
constexpr blk_opf_t REQ_NOWAIT = 1u << 21;
constexpr blk_opf_t REQ_POLLED = 1u << 22;
constexpr blk_opf_t REQ_ALLOC_CACHE = 1u << 23;
constexpr blk_opf_t REQ_SWAP = 1u << 24;
constexpr blk_opf_t REQ_DRV = 1u << 25;
constexpr blk_opf_t REQ_FS_PRIVATE = 1u << 26;
constexpr blk_opf_t REQ_ATOMIC = 1u << 27;
constexpr blk_opf_t REQ_NOUNMAP = 1u << 28;
constexpr blk_opf_t REQ_FAILFAST_MASK = REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER;

inline blk_opf_t bio_op_of(blk_opf_t opf) { return opf & REQ_OP_MASK; }
inline bool op_is_write(blk_opf_t op) { return op & 1; }
inline bool op_is_flush(blk_opf_t opf) { return opf & (REQ_FUA | REQ_PREFLUSH); }
// The operations that carry a size but no data.
inline bool op_has_no_data(blk_opf_t op)
{
    op &= REQ_OP_MASK;
    return op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE || op == REQ_OP_WRITE_ZEROES;
}

// The bio's state bits (bit numbers of bio::flags).
enum : unsigned {
    BIO_PAGES_PINNED = 0,
    BIO_CLONED = 1,
    BIO_QUIET = 2,
    BIO_CHAINED = 3,
    BIO_HAS_REFS = 4,
    BIO_TRACE_COMPLETION = 6,
    BIO_QOS_THROTTLED = 8,
    BIO_QOS_MERGED = 9,
    BIO_REMAPPED = 10,
};

// Where a bio's data stands: the sector (512-byte units), the bytes left, the current vector
// and the bytes of it already consumed.
struct bvec_iter {
    u64 sector;
    u32 size;
    u32 idx;
    u32 bvec_done;
};

using bio_end_io_t = void(bio *);

constexpr u32 BLK_QC_T_NONE = 0xffffffffu;
constexpr unsigned BIO_INLINE_VECS = 4;
constexpr unsigned BIO_MAX_VECS = 256;

struct bio {
    bio *next;
    block_device *bdev;
    blk_opf_t opf;
    u16 flags;
    u16 ioprio;
    u8 write_hint;
    u8 write_stream;
    blk_status_t status;
    u8 gap_bit;
    atomic_t remaining;
    biovec *io_vec;
    bvec_iter iter;
    u32 cookie;
    bio_end_io_t *end_io;
    void *private_data;
    u16 vcnt;
    u16 max_vecs;
    atomic_t refs;
    bioset *pool;
    // Inline vectors follow the record (bio_inline_vecs).
};
static_assert(sizeof(biovec) == 12);

inline biovec *bio_inline_vecs(bio *b) { return reinterpret_cast<biovec *>(b + 1); }
inline bool bio_flagged(const bio *b, unsigned bit) { return b->flags & (1u << bit); }
inline void bio_set_flag(bio *b, unsigned bit) { b->flags = u16(b->flags | (1u << bit)); }
inline void bio_clear_flag(bio *b, unsigned bit) { b->flags = u16(b->flags & ~(1u << bit)); }
inline blk_opf_t bio_op(const bio *b) { return b->opf & REQ_OP_MASK; }
inline u32 bio_sectors(const bio *b) { return b->iter.size >> 9; }
inline u64 bio_end_sector(const bio *b) { return b->iter.sector + bio_sectors(b); }
inline bool bio_has_data(const bio *b) { return b->iter.size && !op_has_no_data(b->opf); }
inline int bio_data_dir(const bio *b) { return op_is_write(bio_op(b)) ? 1 : 0; }

// A singly linked list of bios through bio::next, with head and tail.
struct bio_list {
    bio *head;
    bio *tail;
};
inline void bio_list_init(bio_list *bl) { bl->head = bl->tail = nullptr; }
inline bool bio_list_empty(const bio_list *bl) { return bl->head == nullptr; }
inline void bio_list_add(bio_list *bl, bio *b)
{
    b->next = nullptr;
    if (bl->tail)
        bl->tail->next = b;
    else
        bl->head = b;
    bl->tail = b;
}
inline void bio_list_add_head(bio_list *bl, bio *b)
{
    b->next = bl->head;
    bl->head = b;
    if (!bl->tail)
        bl->tail = b;
}
inline void bio_list_merge(bio_list *bl, bio_list *bl2)
{
    if (!bl2->head)
        return;
    if (bl->tail)
        bl->tail->next = bl2->head;
    else
        bl->head = bl2->head;
    bl->tail = bl2->tail;
}
inline bio *bio_list_pop(bio_list *bl)
{
    bio *b = bl->head;
    if (b) {
        bl->head = b->next;
        if (!bl->head)
            bl->tail = nullptr;
        b->next = nullptr;
    }
    return b;
}
inline bio *bio_list_get(bio_list *bl)
{
    bio *b = bl->head;
    bl->head = bl->tail = nullptr;
    return b;
}

// Status codes and operation names (block/blk-core.cpp).
int blk_status_to_errno(blk_status_t status);
const char *blk_status_to_str(blk_status_t status);
blk_status_t errno_to_blk_status(int errno_val);
const char *blk_op_str(blk_opf_t op);

} // namespace vorel
