// I/O iterators: initialisers, the copy walk over the seven kinds, advance, revert, restore,
// duplication and the queries.  Every copy clamps its length to what the iterator holds, hands
// each piece of the kind's storage to a step (a user copy, a kernel copy or a clear), stops at
// the first short step, and leaves the iterator just after the bytes it moved.
#include <vorel/bug.h>
#include <vorel/checksum.h>
#include <vorel/errno.h>
#include <vorel/iov_iter_page.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/xarray.h>

#include "iov_iter.h"

namespace vorel {

using iov::folio_size;
using iov::kmap_local_page;

// ---- Initialisers ---------------------------------------------------------------------------

namespace {

// Common part of the vector kinds. The array is stored through iov and read back as bv for a bvec
// iterator, so those members share storage. The array itself is not copied and must outlive the
// iterator.
void init_vector(iov_iter *i, iter_type kind, unsigned direction, const void *vec, unsigned long nr_segs,
                 size_t count)
{
    WARN_ON(direction & ~(READ | WRITE));
    *i = iov_iter{};
    i->kind = kind;
    i->is_source = direction != 0;
    i->iov = static_cast<const iovec *>(vec);
    i->count = u32(count);
    i->nr_segments = u32(nr_segs);
}

} // namespace

void iov_iter_init(iov_iter *i, unsigned direction, const iovec *iov, unsigned long nr_segs, size_t count)
{
    init_vector(i, ITER_IOVEC, direction, iov, nr_segs, count);
}

void iov_iter_kvec(iov_iter *i, unsigned direction, const kvec *kvec, unsigned long nr_segs, size_t count)
{
    init_vector(i, ITER_KVEC, direction, kvec, nr_segs, count);
}

void iov_iter_bvec(iov_iter *i, unsigned direction, const biovec *bvec, unsigned long nr_segs, size_t count)
{
    init_vector(i, ITER_BVEC, direction, bvec, nr_segs, count);
}

// The position is the triple of queue segment, slot and offset within that slot's folio; the walks
// below move all three together.
void iov_iter_folio_queue(iov_iter *i, unsigned direction, folio_queue *folioq, unsigned first_slot,
                          unsigned offset, size_t count)
{
    BUG_ON(direction & ~1u);
    *i = iov_iter{};
    i->kind = ITER_FOLIOQ;
    i->is_source = direction;
    i->folioq = folioq;
    i->count = u32(count);
    i->seg_offset = offset;
    i->fq_slot = u8(first_slot);
}

// start is a byte position in the array's contents. It stays fixed, and seg_offset alone records
// how far the iterator has moved.
void iov_iter_xarray(iov_iter *i, unsigned direction, xarray *xa, u64 start, size_t count)
{
    BUG_ON(direction & ~1u);
    *i = iov_iter{};
    i->kind = ITER_XARRAY;
    i->is_source = direction;
    i->xa = xa;
    i->count = u32(count);
    i->xa_start = start;
}

// Only a destination can discard, as there is nothing to read from.
void iov_iter_discard(iov_iter *i, unsigned direction, size_t count)
{
    BUG_ON(direction != READ);
    *i = iov_iter{};
    i->kind = ITER_DISCARD;
    i->count = u32(count);
}

// ---- The copy walk --------------------------------------------------------------------------

namespace {

// A step handles one piece: base is the piece in the iterator's storage, progress the bytes
// already moved by this walk; it returns the bytes of the piece it did not handle.
using iov_step = size_t (*)(void *base, size_t progress, size_t len, void *priv, void *priv2);

// The base pointer never moves, only seg_offset does, which is why iov_iter_revert can undo any
// advance by a subtraction.
size_t iterate_ubuf(iov_iter *i, size_t len, void *priv, void *priv2, iov_step step)
{
    void *base = static_cast<u8 *>(i->ubuf) + i->seg_offset;
    size_t progress = len - step(base, 0, len, priv, priv2);
    i->seg_offset += u32(progress);
    return progress;
}

// iovec and kvec: entries of the same layout.
size_t iterate_iovec(iov_iter *i, size_t len, void *priv, void *priv2, iov_step step)
{
    const iovec *p = i->iov;
    size_t progress = 0, skip = i->seg_offset;
    do {
        // With entries of 100 and 50 bytes, an offset of 90 and a request of 30, the first piece
        // is 10 bytes and the second 20. The iterator ends with one entry fewer and an offset of
        // 20.
        size_t part = min(len, size_t(p->iov_len) - skip);
        if (part) {
            size_t consumed = part - step(static_cast<u8 *>(p->iov_base) + skip, progress, part, priv, priv2);
            progress += consumed;
            skip += consumed;
            len -= consumed;
            if (skip < p->iov_len)
                break; // a short piece, or the end of the request inside the entry
        }
        // Reached for an empty entry or one used to its end, so a request that finishes exactly at
        // an entry's end leaves the iterator at the start of the next.
        p++;
        skip = 0;
    } while (len);
    // The entries passed are counted against the old pointer, so this must come before iov is
    // updated.
    i->nr_segments -= u32(p - i->iov);
    i->iov = p;
    i->seg_offset = u32(skip);
    return progress;
}

size_t iterate_bvec(iov_iter *i, size_t len, void *priv, void *priv2, iov_step step)
{
    const biovec *p = i->bv;
    size_t progress = 0, skip = i->seg_offset;
    do {
        // An entry may span several pages, and its offset may lie beyond the first. With 4096-byte
        // pages, a bv_offset of 4000 and a skip of 200 give 4200: page 1, offset 104.
        size_t pos = p->bv_offset + skip;
        page *pg = p->bv_page + pos / PAGE_SIZE;
        size_t off = pos % PAGE_SIZE;
        // Each piece is also cut at the page end, because one page is mapped at a time.
        size_t part = min3(len, size_t(p->bv_len) - skip, size_t(PAGE_SIZE) - off);
        size_t remain = step(static_cast<u8 *>(kmap_local_page(pg)) + off, progress, part, priv, priv2);
        size_t consumed = part - remain;
        len -= consumed;
        progress += consumed;
        skip += consumed;
        // Done before the test for a short step, so that the saved position is right on either way
        // out.
        if (skip >= p->bv_len) {
            skip = 0;
            p++;
        }
        if (remain)
            break;
    } while (len);
    i->nr_segments -= u32(p - i->bv);
    i->bv = p;
    i->seg_offset = u32(skip);
    return progress;
}

// Walks the folios slot by slot, each in pieces of at most a page. An empty slot or the end of the
// queue ends the walk early, and the result is then less than len.
size_t iterate_folioq(iov_iter *i, size_t len, void *priv, void *priv2, iov_step step)
{
    folio_queue *fq = i->folioq;
    unsigned slot = i->fq_slot;
    size_t progress = 0, skip = i->seg_offset;
    iov::folioq_normalise(fq, slot);
    while (len && slot < FOLIOQ_SLOTS) {
        folio *f = fq->folios[slot];
        if (!f)
            break;
        size_t fsize = folioq_folio_size(fq, slot);
        size_t remain = 0;
        while (len && skip < fsize) {
            size_t off = skip % PAGE_SIZE;
            size_t part = min(len, size_t(PAGE_SIZE) - off);
            void *base = static_cast<u8 *>(kmap_local_page(folio_page(f, skip / PAGE_SIZE))) + off;
            remain = step(base, progress, part, priv, priv2);
            size_t consumed = part - remain;
            progress += consumed;
            len -= consumed;
            skip += consumed;
            if (remain)
                break;
        }
        if (skip >= fsize) {
            skip = 0;
            slot++;
            iov::folioq_normalise(fq, slot);
        }
        // A short step always stops inside its folio, so the slot has not moved and the saved
        // position points at the first byte not handled.
        if (remain)
            break;
    }
    i->folioq = fq;
    i->fq_slot = u8(slot);
    i->seg_offset = u32(skip);
    return progress;
}

size_t iterate_xarray(iov_iter *i, size_t len, void *priv, void *priv2, iov_step step)
{
    u64 start = i->xa_start + i->seg_offset;
    size_t progress = 0;
    XA_STATE(xas, i->xa, static_cast<unsigned long>(start / PAGE_SIZE));
    // Folios are looked up and used under the RCU read lock without a reference being taken here,
    // so the step must not sleep.
    rcu_read_lock();
    for (folio *f; (f = iov::xarray_next_folio(&xas, start + progress));) {
        size_t fsize = folio_size(f);
        // The mask gives the offset within the folio because folio sizes are powers of two and a
        // folio is aligned to its size in the contents.
        size_t offset = size_t(start + progress) & (fsize - 1);
        size_t flen = min(fsize - offset, len);
        while (flen) {
            size_t off = offset % PAGE_SIZE;
            size_t part = min(flen, size_t(PAGE_SIZE) - off);
            void *base = static_cast<u8 *>(kmap_local_page(folio_page(f, offset / PAGE_SIZE))) + off;
            size_t remain = step(base, progress, part, priv, priv2);
            size_t consumed = part - remain;
            progress += consumed;
            len -= consumed;
            // Leaves both loops at once; going on after a short step would skip bytes.
            if (remain || !len)
                goto out;
            flen -= consumed;
            offset += consumed;
        }
    }
out:
    rcu_read_unlock();
    i->seg_offset += u32(progress);
    return progress;
}

// The walk: user pieces go to ustep, kernel pieces to kstep.
size_t iterate_and_advance(iov_iter *i, size_t len, void *priv, void *priv2, iov_step ustep, iov_step kstep)
{
    // The walks rely on a length that is nonzero and within count: the vector loops test len only
    // after a round, and take the array to hold enough bytes.
    len = min(len, size_t(i->count));
    if (!len)
        return 0;
    size_t progress;
    switch (i->kind) {
    case ITER_UBUF:
        progress = iterate_ubuf(i, len, priv, priv2, ustep);
        break;
    case ITER_IOVEC:
        progress = iterate_iovec(i, len, priv, priv2, ustep);
        break;
    case ITER_KVEC:
        progress = iterate_iovec(i, len, priv, priv2, kstep);
        break;
    case ITER_BVEC:
        progress = iterate_bvec(i, len, priv, priv2, kstep);
        break;
    case ITER_FOLIOQ:
        progress = iterate_folioq(i, len, priv, priv2, kstep);
        break;
    case ITER_XARRAY:
        progress = iterate_xarray(i, len, priv, priv2, kstep);
        break;
    default: // discard: nothing is copied
        progress = len;
        break;
    }
    // The walks update the position only; the count is lowered here for all kinds.
    i->count -= u32(progress);
    return progress;
}

// The steps.  To-user and clearing steps check the piece against the user limit (a piece
// outside it moves nothing); the from-user step clamps the pointer and lets the copy fault.
size_t copy_to_user_iter(void *iter_to, size_t progress, size_t len, void *from, void *)
{
    return _copy_to_user(iter_to, static_cast<const u8 *>(from) + progress, len);
}

size_t copy_to_user_iter_nofault(void *iter_to, size_t progress, size_t len, void *from, void *)
{
    // This copy reports only success or failure, so a failed piece counts as not moved at all.
    return copy_to_user_nofault(iter_to, static_cast<const u8 *>(from) + progress, len) ? len : 0;
}

size_t copy_from_user_iter(void *iter_from, size_t progress, size_t len, void *to, void *)
{
    return __copy_tofrom_user(static_cast<u8 *>(to) + progress, mask_user_address(iter_from), len);
}

// The uncached-store forms are the plain copies on this processor.
size_t copy_from_user_iter_flushcache(void *iter_from, size_t progress, size_t len, void *to, void *priv2)
{
    return copy_from_user_iter(iter_from, progress, len, to, priv2);
}

size_t zero_to_user_iter(void *iter_to, size_t, size_t len, void *, void *) { return __arch_clear_user(iter_to, len); }

size_t memcpy_to_iter(void *iter_to, size_t progress, size_t len, void *from, void *)
{
    memcpy(iter_to, static_cast<const u8 *>(from) + progress, len);
    return 0;
}

size_t memcpy_from_iter(void *iter_from, size_t progress, size_t len, void *to, void *)
{
    memcpy(static_cast<u8 *>(to) + progress, iter_from, len);
    return 0;
}

size_t zero_to_iter(void *iter_to, size_t, size_t len, void *, void *)
{
    memset(iter_to, 0, len);
    return 0;
}

// The page-range check of the page and folio copies: offset and bytes must lie within the page,
// or within its compound page from the page on.
bool page_copy_sane(page *p, size_t offset, size_t n)
{
    // The sum is compared with n to catch a wrap. With 4096-byte pages, offset 5000 and 100 bytes
    // give 5100: too much for a single page, but within an order-1 compound page of 8192 when p is
    // its head.
    size_t v = n + offset;
    if (n <= v && v <= PAGE_SIZE)
        return true;
    page *head = compound_head(p);
    // A tail page does not start the compound page, so the distance from the head is added before
    // the limit is tested.
    v += size_t(p - head) * PAGE_SIZE;
    if (n <= v && v <= (size_t(PAGE_SIZE) << compound_order(head)))
        return true;
    WARN_ON(1);
    return false;
}

using page_step_copy = size_t (*)(void *kaddr, size_t bytes, iov_iter *i);

// A copy between a (compound) page and the iterator, page by page: each step stops at the end
// of its page; the loop ends when everything is done or a step moved nothing.
size_t copy_page_pieces(page *p, size_t offset, size_t bytes, iov_iter *i, page_step_copy copy)
{
    p += offset / PAGE_SIZE;
    offset %= PAGE_SIZE;
    size_t res = 0;
    while (bytes) {
        size_t n = min(bytes, size_t(PAGE_SIZE) - offset);
        n = copy(static_cast<u8 *>(kmap_local_page(p)) + offset, n, i);
        res += n;
        bytes -= n;
        // A step that moved only part of its piece does not end the loop. The rest is tried again,
        // and the loop ends when that moves nothing.
        if (!n)
            break;
        offset += n;
        if (offset == PAGE_SIZE) {
            p++;
            offset = 0;
        }
    }
    return res;
}

} // namespace

// A wrong direction gives a warning and 0, with the iterator untouched. The cast only fits the
// steps' common signature; both steps passed here just read from addr.
size_t _copy_to_iter(const void *addr, size_t bytes, iov_iter *i)
{
    if (WARN_ON_ONCE(i->is_source))
        return 0;
    return iterate_and_advance(i, bytes, const_cast<void *>(addr), nullptr, copy_to_user_iter, memcpy_to_iter);
}

size_t _copy_from_iter(void *addr, size_t bytes, iov_iter *i)
{
    if (WARN_ON_ONCE(!i->is_source))
        return 0;
    return iterate_and_advance(i, bytes, addr, nullptr, copy_from_user_iter, memcpy_from_iter);
}

// All or nothing for the iterator: a short copy is reverted and *csum keeps its value, though addr
// may already hold part of the data.
bool csum_and_copy_from_iter_full(void *addr, size_t bytes, u32 *csum, iov_iter *i)
{
    if (WARN_ON_ONCE(!i->is_source))
        return false;
    size_t copied = iterate_and_advance(i, bytes, addr, nullptr, copy_from_user_iter, memcpy_from_iter);
    if (copied != bytes) {
        iov_iter_revert(i, copied);
        return false;
    }
    // The bytes sit contiguously at addr: their sum is the sum of the pieces at their places.
    *csum = csum_partial(addr, int(bytes), *csum);
    return true;
}

size_t _copy_from_iter_nocache(void *addr, size_t bytes, iov_iter *i)
{
    if (WARN_ON_ONCE(!i->is_source))
        return 0;
    return iterate_and_advance(i, bytes, addr, nullptr, copy_from_user_iter, memcpy_from_iter);
}

size_t _copy_from_iter_flushcache(void *addr, size_t bytes, iov_iter *i)
{
    if (WARN_ON_ONCE(!i->is_source))
        return 0;
    return iterate_and_advance(i, bytes, addr, nullptr, copy_from_user_iter_flushcache, memcpy_from_iter);
}

size_t iov_iter_zero(size_t bytes, iov_iter *i)
{
    // The clearing steps ignore their source argument, so none is passed.
    return iterate_and_advance(i, bytes, nullptr, nullptr, zero_to_user_iter, zero_to_iter);
}

// The walk of copy_page_to_iter, out of line: the one-buffer step below then needs no frame
// of the walk's size.
static noinline size_t copy_page_to_iter_walk(page *page, size_t offset, size_t bytes, iov_iter *i)
{
    if (!page_copy_sane(page, offset, bytes))
        return 0;
    if (WARN_ON_ONCE(i->is_source))
        return 0;
    return copy_page_pieces(page, offset, bytes, i, [](void *k, size_t n, iov_iter *it) { return _copy_to_iter(k, n, it); });
}

size_t copy_page_to_iter(page *page, size_t offset, size_t bytes, iov_iter *i)
{
    // One user buffer and a piece within one page, as nearly every read has: the user step of
    // the walk below, without the walk.
    if (likely(page_to_ubuf_fits(offset, bytes, i)))
        return copy_page_to_ubuf(page, offset, bytes, i);
    return copy_page_to_iter_walk(page, offset, bytes, i);
}

// The direction is checked in _copy_from_iter: a wrong one makes the first piece return 0, which
// ends the loop.
size_t copy_page_from_iter(page *page, size_t offset, size_t bytes, iov_iter *i)
{
    if (!page_copy_sane(page, offset, bytes))
        return 0;
    return copy_page_pieces(page, offset, bytes, i, [](void *k, size_t n, iov_iter *it) { return _copy_from_iter(k, n, it); });
}

size_t copy_page_to_iter_nofault(page *page, unsigned offset, size_t bytes, iov_iter *i)
{
    if (!page_copy_sane(page, offset, bytes))
        return 0;
    if (WARN_ON_ONCE(i->is_source))
        return 0;
    // Calls the walk directly, not through _copy_to_iter, to pass the step that does not fault for
    // user pieces.
    return copy_page_pieces(page, offset, bytes, i, [](void *k, size_t n, iov_iter *it) {
        return iterate_and_advance(it, n, k, nullptr, copy_to_user_iter_nofault, memcpy_to_iter);
    });
}

// The walk of copy_folio_from_iter_atomic for iterators other than one user buffer, out of
// line: the one-buffer step then keeps a small frame.
static noinline size_t copy_from_iter_walk(iov_iter *i, size_t bytes, void *to)
{
    return iterate_and_advance(i, bytes, to, nullptr, copy_from_user_iter, memcpy_from_iter);
}

// Returns the bytes copied, which may be fewer than asked when a user page is not present. The
// caller then has to bring the page in and call again for the rest.
size_t copy_folio_from_iter_atomic(folio *folio, size_t offset, size_t bytes, iov_iter *i)
{
    if (!page_copy_sane(&folio->p, offset, bytes))
        return 0;
    if (WARN_ON_ONCE(!i->is_source))
        return 0;
    size_t copied = 0, n;
    do {
        // The range may run past the first page although only that page's address is taken, so the
        // folio's pages must be contiguous in the mapping.
        void *to = static_cast<u8 *>(kmap_local_page(&folio->p)) + offset;
        // With page faults disabled, a missing user page makes the copy come back short instead of
        // sleeping.
        pagefault_disable();
        // A single user buffer, as nearly every write has: its step without the walk.
        if (likely(i->kind == ITER_UBUF)) {
            n = min(bytes - copied, size_t(i->count));
            if (n) {
                // Does the work of iterate_ubuf and of the count update in iterate_and_advance, so
                // a change to either must be made here too. Progress is 0 because to already
                // includes the bytes copied.
                n -= copy_from_user_iter(static_cast<u8 *>(i->ubuf) + i->seg_offset, 0, n, to, nullptr);
                i->seg_offset += u32(n);
                i->count -= u32(n);
            }
        } else {
            n = copy_from_iter_walk(i, bytes - copied, to);
        }
        pagefault_enable();
        copied += n;
        offset += n;
    } while (copied != bytes && n);
    return copied;
}

// ---- Movement ------------------------------------------------------------------------------

namespace {

// iovec, kvec and bvec: size is at most count; entries used up are stepped over.
template <typename Entry, typename Len> void advance_vector(iov_iter *i, const Entry *&p, size_t size, Len len)
{
    if (!i->count)
        return;
    i->count -= u32(size);
    // The distance is now measured from the start of the current entry. With entries of 100 bytes,
    // an offset of 30 and an advance of 90, it is 120: one entry is passed and the new offset is
    // 20.
    size += i->seg_offset;
    const Entry *end = p + i->nr_segments;
    const Entry *q = p;
    // The comparison includes equality, so an advance to an entry's exact end settles on the next
    // one, and empty entries are passed as well.
    for (; q < end && size >= len(q); q++)
        size -= len(q);
    i->nr_segments -= u32(q - p);
    p = q;
    i->seg_offset = u32(size);
}

void advance_folioq(iov_iter *i, size_t size)
{
    if (!i->count)
        return;
    i->count -= u32(size);
    folio_queue *fq = i->folioq;
    unsigned slot = i->fq_slot;
    iov::folioq_normalise(fq, slot);
    // As for vectors, counting from the start of the current folio lets whole folios be taken off
    // one by one.
    size += i->seg_offset;
    while (size && slot < FOLIOQ_SLOTS) {
        size_t fsize = folioq_folio_size(fq, slot);
        if (size < fsize)
            break;
        size -= fsize;
        slot++;
        iov::folioq_normalise(fq, slot);
    }
    i->seg_offset = u32(size);
    i->fq_slot = u8(slot);
    i->folioq = fq;
}

} // namespace

// An advance beyond the end stops at the end. For a discard iterator the count is the whole state.
void iov_iter_advance(iov_iter *i, size_t size)
{
    size = min(size, size_t(i->count));
    switch (i->kind) {
    case ITER_UBUF:
    case ITER_XARRAY:
        i->seg_offset += u32(size);
        i->count -= u32(size);
        break;
    case ITER_IOVEC:
    case ITER_KVEC:
        advance_vector(i, i->iov, size, [](const iovec *e) { return size_t(e->iov_len); });
        break;
    case ITER_BVEC:
        advance_vector(i, i->bv, size, [](const biovec *e) { return size_t(e->bv_len); });
        break;
    case ITER_FOLIOQ:
        advance_folioq(i, size);
        break;
    default:
        i->count -= u32(size);
        break;
    }
}

// Undoes an earlier advance of at least unroll bytes. It walks back through entries before the
// current one without a lower bound, so those must still exist and a larger unroll would leave the
// array.
void iov_iter_revert(iov_iter *i, size_t unroll)
{
    if (!unroll)
        return;
    if (WARN_ON(unroll > MAX_RW_COUNT))
        return;
    i->count += u32(unroll);
    if (iov_iter_is_discard(i))
        return;
    // Still within the current entry or buffer. The ubuf and xarray kinds are always settled here,
    // as their offset counts everything consumed.
    if (unroll <= i->seg_offset) {
        i->seg_offset -= u32(unroll);
        return;
    }
    unroll -= i->seg_offset;
    switch (i->kind) {
    case ITER_BVEC: {
        const biovec *b = i->bv;
        for (;;) {
            i->nr_segments++;
            size_t n = (--b)->bv_len;
            // If 30 bytes are left to undo and the previous entry has 100, the iterator ends at
            // offset 70 of that entry.
            if (unroll <= n) {
                i->bv = b;
                i->seg_offset = u32(n - unroll);
                return;
            }
            unroll -= n;
        }
    }
    case ITER_IOVEC:
    case ITER_KVEC: {
        const iovec *v = i->iov;
        for (;;) {
            i->nr_segments++;
            size_t n = (--v)->iov_len;
            if (unroll <= n) {
                i->iov = v;
                i->seg_offset = u32(n - unroll);
                return;
            }
            unroll -= n;
        }
    }
    case ITER_FOLIOQ: {
        folio_queue *fq = i->folioq;
        unsigned slot = i->fq_slot;
        for (;;) {
            // Slot 0 is the first of its queue segment, so the walk goes on from the last slot of
            // the one before.
            if (!slot) {
                fq = fq->prev;
                slot = FOLIOQ_SLOTS;
            }
            slot--;
            size_t fsize = folioq_folio_size(fq, slot);
            if (unroll <= fsize) {
                i->seg_offset = u32(fsize - unroll);
                break;
            }
            unroll -= fsize;
        }
        i->folioq = fq;
        i->fq_slot = u8(slot);
        return;
    }
    default: // ubuf, xarray: only what was advanced can be reverted
        BUG();
    }
}

// Puts the iterator back to a snapshot taken from it earlier. Only the position is restored, so
// the iterator must still be on the same array, at or after the snapshot.
void iov_iter_restore(iov_iter *i, const iov_iter_state *state)
{
    if (WARN_ON_ONCE(!iov_iter_is_bvec(i) && !iter_is_iovec(i) && !iter_is_ubuf(i)))
        return;
    i->seg_offset = state->seg_offset;
    i->count = state->count;
    // A single buffer has no entries to step back over.
    if (iter_is_ubuf(i))
        return;
    // The entries consumed since the snapshot lie just before the current one.
    long back = long(state->nr_segments) - long(i->nr_segments);
    if (iov_iter_is_bvec(i))
        i->bv -= back;
    else
        i->iov -= back;
    i->nr_segments = state->nr_segments;
}

// Gives the copy an array of its own, starting at the current entry, so its offset stays valid;
// the returned pointer is that array, for the caller to free. Null means a failed allocation for
// the vector kinds, but is the normal result for the others, which share their storage with the
// old iterator.
const void *dup_iter(iov_iter *new_iter, const iov_iter *old, gfp_t gfp)
{
    *new_iter = *old;
    switch (old->kind) {
    case ITER_BVEC:
        return new_iter->bv = static_cast<const biovec *>(kmemdup_noprof(old->bv, old->nr_segments * sizeof(biovec), gfp));
    case ITER_IOVEC:
    case ITER_KVEC:
        return new_iter->iov = static_cast<const iovec *>(kmemdup_noprof(old->iov, old->nr_segments * sizeof(iovec), gfp));
    default:
        return nullptr;
    }
}

// ---- Queries --------------------------------------------------------------------------------

size_t iov_iter_single_seg_count(const iov_iter *i)
{
    switch (i->kind) {
    case ITER_IOVEC:
    case ITER_KVEC:
        // With a single entry left, the count alone is the answer, and the entry is not looked at.
        if (i->nr_segments > 1)
            return min(size_t(i->count), size_t(i->iov->iov_len) - i->seg_offset);
        break;
    case ITER_BVEC:
        if (i->nr_segments > 1)
            return min(size_t(i->count), size_t(i->bv->bv_len) - i->seg_offset);
        break;
    case ITER_FOLIOQ: {
        if (!i->count)
            return 0;
        folio_queue *fq = i->folioq;
        unsigned slot = i->fq_slot;
        iov::folioq_normalise(fq, slot);
        return slot < FOLIOQ_SLOTS ? min(size_t(i->count), folioq_folio_size(fq, slot)) : i->count;
    }
    default:
        break;
    }
    return i->count;
}

namespace {

// The pieces the remaining bytes of a vector kind cover: f(start address, length) for each
// non-empty one, in order.
template <typename F> void for_each_vector_piece(const iov_iter *i, F f)
{
    size_t size = i->count, skip = i->seg_offset;
    for (unsigned k = 0; size && k < i->nr_segments; k++, skip = 0) {
        unsigned long base;
        size_t len;
        if (iov_iter_is_bvec(i)) {
            // For a bvec this is an offset from the entry's first page and no address. That is
            // enough for alignment and page counts, as a page starts on a page boundary.
            base = i->bv[k].bv_offset + skip;
            len = i->bv[k].bv_len - skip;
        } else {
            base = reinterpret_cast<unsigned long>(i->iov[k].iov_base) + skip;
            len = i->iov[k].iov_len - skip;
        }
        len = min(len, size);
        if (!len)
            continue;
        f(base, len);
        size -= len;
    }
}

} // namespace

unsigned long iov_iter_alignment(const iov_iter *i)
{
    switch (i->kind) {
    case ITER_UBUF:
        return i->count ? (reinterpret_cast<unsigned long>(i->ubuf) + i->seg_offset) | i->count : 0;
    case ITER_IOVEC:
    case ITER_KVEC:
    case ITER_BVEC: {
        unsigned long res = 0;
        // Any low bit set in a start or a length survives the OR, so the lowest set bit is the
        // alignment all pieces share. Pieces at 0x1000 and 0x2010 of 0x200 bytes each give 0x3210,
        // which is 16-byte alignment.
        for_each_vector_piece(i, [&](unsigned long base, size_t len) { res |= base | len; });
        return res;
    }
    case ITER_FOLIOQ:
        // Folios start on page boundaries, so within a page only the offset and the length matter.
        return i->seg_offset | i->count;
    case ITER_XARRAY:
        return (u32(i->xa_start) + i->seg_offset) | i->count;
    default:
        return 0;
    }
}

// Collects the alignment of the joints between entries: the end of one and the start of the next.
// The start of the first and the end of the last are left out, so a single entry gives 0. An end
// at 0x1800 followed by a start at 0x3000 gives 0x3800, and the bit 0x800 shows the gap within a
// page.
unsigned long iov_iter_gap_alignment(const iov_iter *i)
{
    if (iter_is_ubuf(i))
        return 0;
    if (WARN_ON(!iter_is_iovec(i)))
        return ~0ul;
    unsigned long res = 0, prev_end = 0;
    bool first = true;
    size_t size = i->count, skip = i->seg_offset;
    for (unsigned k = 0; size && k < i->nr_segments; k++, skip = 0) {
        const iovec *v = i->iov + k;
        if (!v->iov_len)
            continue;
        auto base = reinterpret_cast<unsigned long>(v->iov_base);
        if (!first)
            res |= base | prev_end;
        first = false;
        prev_end = base + v->iov_len;
        size_t held = v->iov_len - skip;
        if (size <= held)
            break;
        size -= held;
    }
    return res;
}

int iov_iter_npages(const iov_iter *i, int maxpages)
{
    if (!i->count || maxpages <= 0)
        return 0;
    // Counts the pages touched, not the pages' worth of bytes: with 4096-byte pages, 200 bytes at
    // offset 4000 give 8295 / 4096 = 2.
    auto pages_of = [](u64 offset, u64 len) { return u64((offset % PAGE_SIZE + len + PAGE_SIZE - 1) / PAGE_SIZE); };
    u64 npages = 0;
    switch (i->kind) {
    case ITER_UBUF:
        npages = pages_of(reinterpret_cast<unsigned long>(i->ubuf) + i->seg_offset, i->count);
        break;
    case ITER_FOLIOQ:
        npages = pages_of(i->seg_offset, i->count);
        break;
    case ITER_XARRAY:
        npages = pages_of(i->xa_start + i->seg_offset, i->count);
        break;
    case ITER_IOVEC:
    case ITER_KVEC:
    case ITER_BVEC: {
        bool full = false;
        for_each_vector_piece(i, [&](unsigned long base, size_t len) {
            // The piece walk cannot be stopped from here, so once the limit is reached the
            // remaining pieces are ignored. Each piece is counted by itself, so two pieces in the
            // same page count twice.
            if (full)
                return;
            npages += pages_of(base, len);
            full = npages >= u64(maxpages);
        });
        break;
    }
    default:
        return 0;
    }
    return int(min(npages, u64(maxpages)));
}

namespace {

// Returns how many of the size bytes could not be made present, including those beyond the
// iterator's end: asking for 100 with 80 left gives at least 20. The iterator is not moved.
size_t fault_in_iov_iter(const iov_iter *i, size_t size, size_t (*fault_in)(const void *, size_t))
{
    if (iter_is_ubuf(i)) {
        size_t n = min(size, size_t(i->count));
        n -= fault_in(static_cast<const u8 *>(i->ubuf) + i->seg_offset, n);
        return size - n;
    }
    // The other kinds hold no user memory, so there is nothing to bring in.
    if (!iter_is_iovec(i))
        return 0;
    size_t count = min(size, size_t(i->count));
    // size keeps just the excess over the iterator and is added back in the result.
    size -= count;
    size_t skip = i->seg_offset;
    for (const iovec *p = i->iov; count; p++, skip = 0) {
        size_t len = min(count, size_t(p->iov_len) - skip);
        if (!len)
            continue;
        size_t left = fault_in(static_cast<const u8 *>(p->iov_base) + skip, len);
        count -= len - left;
        // Stops at the first address that cannot be brought in; the bytes after it stay counted as
        // missing.
        if (left)
            break;
    }
    return count + size;
}

} // namespace

// Can be called between attempts of a copy that runs with page faults disabled, since it brings
// the user pages in without moving the iterator.
size_t fault_in_iov_iter_readable(const iov_iter *i, size_t size)
{
    return fault_in_iov_iter(i, size, [](const void *a, size_t n) { return fault_in_readable(a, n); });
}

size_t fault_in_iov_iter_writeable(const iov_iter *i, size_t size)
{
    return fault_in_iov_iter(i, size, [](const void *a, size_t n) { return fault_in_safe_writeable(a, n); });
}

} // namespace vorel
