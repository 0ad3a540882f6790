// The I/O iterator: the one cursor through which read and write paths move data, over user
// buffers and vectors, kernel vectors, page vectors, folio queues, folios in an xarray, or
// nothing (discard).  An iterator is a destination (data goes into it: reads) or a source (data
// comes out of it: writes).  Copies move what they can and advance the iterator by exactly
// that; advance, revert and restore move it without copying (lib/iov_iter.cpp).  Page
// extraction and the import of user vectors are in lib/iov_iter_extract.cpp.
#pragma once

#include <vorel/gfp.h>
#include <vorel/mm_types.h>
#include <vorel/types.h>
#include <vorel/uaccess.h>

namespace vorel {

struct xarray;

// Directions: a destination (reads) or a source (writes).
constexpr unsigned ITER_DEST = 0;
constexpr unsigned ITER_SOURCE = 1;
constexpr unsigned READ = ITER_DEST;
constexpr unsigned WRITE = ITER_SOURCE;

// The largest transfer: the largest positive 32-bit value rounded down to a page.
constexpr u32 MAX_RW_COUNT = 0x7ffff000;
// The most entries an imported vector may have.
constexpr unsigned UIO_MAXIOV = 1024;
// The entries of the callers' on-stack vectors in the read and write paths.
constexpr unsigned UIO_FASTIOV = 8;

// The kinds, in an order that is relied upon: the first two are backed by user memory.
enum iter_type : u8 {
    ITER_UBUF = 0,
    ITER_IOVEC = 1,
    ITER_BVEC = 2,
    ITER_KVEC = 3,
    ITER_FOLIOQ = 4,
    ITER_XARRAY = 5,
    ITER_DISCARD = 6,
};

// A user range, as user space passes it.
struct iovec {
    void *iov_base; // user address
    u32 iov_len;
};
static_assert(sizeof(iovec) == 8);

// A kernel range (the same layout as iovec).
struct kvec {
    void *iov_base;
    u32 iov_len;
};
static_assert(sizeof(kvec) == 8);

// A piece of a page vector: the data may run on into the following page descriptors.
struct biovec {
    page *bv_page;
    u32 bv_len;
    u32 bv_offset; // within bv_page
};
static_assert(sizeof(biovec) == 12);

// A block of a folio queue (built by its users; the iterator reads the slots, the orders and
// the links).  A null folio ends the data; slot index FOLIOQ_SLOTS means past this block.
constexpr unsigned FOLIOQ_SLOTS = 31;
struct folio_queue {
    u8 nr;      // slots filled by the producer
    u8 pad[3];
    folio *folios[FOLIOQ_SLOTS];
    u8 orders[FOLIOQ_SLOTS]; // a slot's folio is 4096 << order bytes
    folio_queue *next;
    folio_queue *prev;
};
inline size_t folioq_folio_size(const folio_queue *fq, unsigned slot) { return size_t(PAGE_SIZE) << fq->orders[slot]; }

struct iov_iter {
    iter_type kind;
    bool no_fault;  // page extraction must not take faults
    bool is_source; // the iterator is a data source
    u32 seg_offset; // bytes consumed of the current segment (of the buffer, for ubuf)
    union {         // the segments: by kind
        void *ubuf;
        const iovec *iov;
        const kvec *kv;
        const biovec *bv;
        folio_queue *folioq;
        xarray *xa;
    };
    u32 count; // bytes left in the whole iterator
    union {
        u32 nr_segments; // entries left from the current one on (vector kinds)
        u8 fq_slot;      // the current slot of a folio-queue block
        u64 xa_start;    // the iterator's start in the xarray, in bytes
    };
};
static_assert(sizeof(iov_iter) == 24 && __builtin_offsetof(iov_iter, seg_offset) == 4 &&
              __builtin_offsetof(iov_iter, count) == 12 && __builtin_offsetof(iov_iter, nr_segments) == 16);

// A snapshot for iov_iter_restore.
struct iov_iter_state {
    u32 seg_offset;
    u32 count;
    u32 nr_segments;
};

inline bool iter_is_ubuf(const iov_iter *i) { return i->kind == ITER_UBUF; }
inline bool iter_is_iovec(const iov_iter *i) { return i->kind == ITER_IOVEC; }
inline bool iov_iter_is_bvec(const iov_iter *i) { return i->kind == ITER_BVEC; }
inline bool iov_iter_is_kvec(const iov_iter *i) { return i->kind == ITER_KVEC; }
inline bool iov_iter_is_folioq(const iov_iter *i) { return i->kind == ITER_FOLIOQ; }
inline bool iov_iter_is_xarray(const iov_iter *i) { return i->kind == ITER_XARRAY; }
inline bool iov_iter_is_discard(const iov_iter *i) { return i->kind == ITER_DISCARD; }
inline bool user_backed_iter(const iov_iter *i) { return i->kind <= ITER_IOVEC; }
inline size_t iov_iter_count(const iov_iter *i) { return i->count; }
// Shortens the iterator to at most count bytes.
inline void iov_iter_truncate(iov_iter *i, size_t count)
{
    if (i->count > count)
        i->count = count;
}
// Gives back bytes a truncation took off: count is the new total.
inline void iov_iter_reexpand(iov_iter *i, size_t count) { i->count = count; }
inline void iov_iter_save_state(const iov_iter *i, iov_iter_state *state)
{
    state->seg_offset = i->seg_offset;
    state->count = i->count;
    state->nr_segments = i->nr_segments;
}

// ---- Initialisers: each clears the record first ---------------------------------------------

void iov_iter_init(iov_iter *i, unsigned direction, const iovec *iov, unsigned long nr_segs, size_t count);
void iov_iter_kvec(iov_iter *i, unsigned direction, const kvec *kvec, unsigned long nr_segs, size_t count);
void iov_iter_bvec(iov_iter *i, unsigned direction, const biovec *bvec, unsigned long nr_segs, size_t count);
void iov_iter_folio_queue(iov_iter *i, unsigned direction, folio_queue *folioq, unsigned first_slot,
                          unsigned offset, size_t count);
void iov_iter_xarray(iov_iter *i, unsigned direction, xarray *xa, u64 start, size_t count);
void iov_iter_discard(iov_iter *i, unsigned direction, size_t count);
// A single user buffer (kind ubuf), without a range check; import_ubuf checks it.
inline void iov_iter_ubuf(iov_iter *i, unsigned direction, void *buf, size_t count)
{
    // Member by member, without a call to clear the whole iterator first (each read and write
    // sets one up); the size check above keeps the list whole.
    i->kind = ITER_UBUF;
    i->no_fault = false;
    i->is_source = direction != 0;
    i->seg_offset = 0;
    i->ubuf = buf;
    i->count = u32(count);
    i->xa_start = 0;
    i->nr_segments = 1;
}

// ---- Copies: each returns the bytes moved and advances the iterator by them -----------------

size_t _copy_to_iter(const void *addr, size_t bytes, iov_iter *i);
size_t _copy_from_iter(void *addr, size_t bytes, iov_iter *i);
size_t _copy_from_iter_nocache(void *addr, size_t bytes, iov_iter *i);
size_t _copy_from_iter_flushcache(void *addr, size_t bytes, iov_iter *i);
size_t iov_iter_zero(size_t bytes, iov_iter *i);
size_t copy_page_to_iter(page *page, size_t offset, size_t bytes, iov_iter *i);
size_t copy_page_from_iter(page *page, size_t offset, size_t bytes, iov_iter *i);
size_t copy_page_to_iter_nofault(page *page, unsigned offset, size_t bytes, iov_iter *i);
size_t copy_folio_from_iter_atomic(folio *folio, size_t offset, size_t bytes, iov_iter *i);

__always_inline size_t copy_to_iter(const void *addr, size_t bytes, iov_iter *i)
{
    return check_copy_size(addr, bytes, true) ? _copy_to_iter(addr, bytes, i) : 0;
}
__always_inline size_t copy_from_iter(void *addr, size_t bytes, iov_iter *i)
{
    return check_copy_size(addr, bytes, false) ? _copy_from_iter(addr, bytes, i) : 0;
}
// Copies exactly bytes from a source iterator to addr and adds their Internet checksum to
// *csum: true, or false (the iterator as it was, *csum unchanged) on a short copy.
bool csum_and_copy_from_iter_full(void *addr, size_t bytes, u32 *csum, iov_iter *i);
// ---- Movement and state ---------------------------------------------------------------------

void iov_iter_advance(iov_iter *i, size_t bytes);
void iov_iter_revert(iov_iter *i, size_t unroll);
void iov_iter_restore(iov_iter *i, const iov_iter_state *state);
// A copy of old whose vector (of the vector kinds) is duplicated: the copy, to be freed with
// kfree; NULL for the other kinds (which share their storage) or when the allocation failed.
const void *dup_iter(iov_iter *new_iter, const iov_iter *old, gfp_t gfp);

// ---- Queries --------------------------------------------------------------------------------

size_t iov_iter_single_seg_count(const iov_iter *i);
unsigned long iov_iter_alignment(const iov_iter *i);
unsigned long iov_iter_gap_alignment(const iov_iter *i);
int iov_iter_npages(const iov_iter *i, int maxpages);
size_t fault_in_iov_iter_readable(const iov_iter *i, size_t size);
size_t fault_in_iov_iter_writeable(const iov_iter *i, size_t size);

// ---- Pages and vector import (lib/iov_iter_extract.cpp) -------------------------------------

// Extraction flag: peer-to-peer DMA pages are acceptable.
constexpr unsigned ITER_ALLOW_P2PDMA = 0x1;

long iov_iter_get_pages2(iov_iter *i, page **pages, size_t maxsize, unsigned maxpages, size_t *start);
long iov_iter_get_pages_alloc2(iov_iter *i, page ***pages, size_t maxsize, size_t *start);
long iov_iter_extract_pages(iov_iter *i, page ***pages, size_t maxsize, unsigned maxpages,
                            unsigned extraction_flags, size_t *offset0);
long iov_iter_extract_bvecs(iov_iter *i, biovec *bv, size_t max_size, unsigned short *nr_vecs,
                            unsigned short max_vecs, unsigned extraction_flags);
// Whether extraction pins the pages (the caller unpins them): the user-backed kinds.
inline bool iov_iter_extract_will_pin(const iov_iter *i) { return user_backed_iter(i); }

int import_ubuf(int direction, void *buf, size_t len, iov_iter *i);
long import_iovec(int direction, const iovec *uvec, unsigned nr_segs, unsigned fast_segs, iovec **iovp,
                  iov_iter *i);
long __import_iovec(int direction, const iovec *uvec, unsigned nr_segs, unsigned fast_segs, iovec **iovp,
                    iov_iter *i, bool compat);
iovec *iovec_from_user(const iovec *uvector, unsigned long nr_segs, unsigned long fast_segs, iovec *fast_iov,
                       bool compat);
int copy_iovec_from_user(iovec *iov, const iovec *uiov, unsigned long nr_segs);
int copy_compat_iovec_from_user(iovec *iov, const iovec *uiov, unsigned long nr_segs);

} // namespace vorel
