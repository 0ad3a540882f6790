// The pages behind an I/O iterator, and the import of user buffers and vectors.  Getting pages
// references them (user pages through get_user_pages_fast); extracting pins user pages and only
// looks the kernel-backed ones up.  Both take at most the transfer limit and advance the
// iterator past what they return.  Imported vectors are checked entry by entry against the
// user limit, and their total is clamped to the transfer limit.
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/vmalloc.h>
#include <vorel/xarray.h>

#include "iov_iter.h"

namespace vorel {

using iov::kmap_local_page;

namespace {

// The page-array size a request of size bytes from in-page offset start needs, at most
// maxpages; the array is allocated when the caller gave none.  0 when that is impossible.
unsigned want_pages_array(page ***res, size_t size, size_t start, unsigned maxpages)
{
    u64 count = (u64(size) + start + PAGE_SIZE - 1) / PAGE_SIZE;
    if (count > maxpages)
        count = maxpages;
    WARN_ON(!count);
    if (!count)
        return 0;
    if (!*res) {
        *res = static_cast<page **>(__kvmalloc_node_noprof(size_t(count) * sizeof(page *), 1, GFP_KERNEL, -1));
        if (!*res)
            return 0;
    }
    return unsigned(count);
}

// A reference for a kernel-backed page: slab and large-kmalloc memory is not reference
// counted by its users, so it gets none (and a warning).
void iov_get_page(page *p)
{
    page *head = compound_head(p);
    if (WARN_ON_ONCE(page_type_is(head, PGTY_slab) || page_type_is(head, PGTY_large_kmalloc)))
        return;
    get_page(p);
}

// The first user range with bytes left: its address; *size is capped to its length.
unsigned long first_iovec_segment(const iov_iter *i, size_t *size)
{
    if (iter_is_ubuf(i))
        return reinterpret_cast<unsigned long>(i->ubuf) + i->seg_offset;
    size_t skip = i->seg_offset;
    for (unsigned k = 0; k < i->nr_segments; k++, skip = 0) {
        const iovec *v = i->iov + k;
        size_t len = v->iov_len - skip;
        if (!len)
            continue;
        *size = min(*size, len);
        return reinterpret_cast<unsigned long>(v->iov_base) + skip;
    }
    BUG(); // the count says bytes are left
}

unsigned user_gup_flags(const iov_iter *i)
{
    unsigned flags = 0;
    if (!i->is_source)
        flags |= GUP_WRITE;
    if (i->no_fault)
        flags |= GUP_NOFAULT;
    return flags;
}

long user_pages(iov_iter *i, page ***pages, size_t maxsize, unsigned maxpages, size_t *start, bool pin,
                unsigned gup_flags)
{
    unsigned long addr = first_iovec_segment(i, &maxsize);
    *start = addr % PAGE_SIZE;
    addr &= PAGE_MASK;
    unsigned n = want_pages_array(pages, maxsize, *start, maxpages);
    if (!n)
        return -ENOMEM;
    int res = pin ? pin_user_pages_fast(addr, int(n), gup_flags, *pages) : get_user_pages_fast(addr, int(n), gup_flags, *pages);
    if (res <= 0)
        return res;
    maxsize = min(size_t(res) * PAGE_SIZE - *start, maxsize);
    iov_iter_advance(i, maxsize);
    return long(maxsize);
}

long bvec_get_pages(iov_iter *i, page ***pages, size_t maxsize, unsigned maxpages, size_t *start)
{
    const biovec *b = i->bv;
    maxsize = min(maxsize, size_t(b->bv_len) - i->seg_offset);
    size_t skip = b->bv_offset + i->seg_offset;
    page *first = b->bv_page + skip / PAGE_SIZE;
    *start = skip % PAGE_SIZE;
    unsigned n = want_pages_array(pages, maxsize, *start, maxpages);
    if (!n)
        return -ENOMEM;
    for (unsigned k = 0; k < n; k++)
        iov_get_page((*pages)[k] = first + k);
    maxsize = min(size_t(n) * PAGE_SIZE - *start, maxsize);
    i->count -= u32(maxsize);
    i->seg_offset += u32(maxsize);
    if (i->seg_offset == b->bv_len) {
        i->seg_offset = 0;
        i->bv++;
        i->nr_segments--;
    }
    return long(maxsize);
}

// Folio by folio from the current slot, a page piece at a time; the iterator moves as it goes.
long folioq_pages(iov_iter *i, page ***pages, size_t maxsize, unsigned maxpages, size_t *start, bool ref)
{
    folio_queue *fq = i->folioq;
    unsigned slot = i->fq_slot;
    size_t seg = i->seg_offset, count = i->count, extracted = 0;
    if (slot == FOLIOQ_SLOTS) {
        fq = fq->next;
        slot = 0;
        if (WARN_ON(seg != 0))
            return -EIO;
    }
    maxpages = want_pages_array(pages, maxsize, seg % PAGE_SIZE, maxpages);
    if (!maxpages)
        return -ENOMEM;
    *start = seg % PAGE_SIZE;
    page **p = *pages;
    while (fq && slot < FOLIOQ_SLOTS && fq->folios[slot]) {
        size_t fsize = folioq_folio_size(fq, slot);
        if (seg < fsize) {
            size_t part = min3(size_t(PAGE_SIZE) - seg % PAGE_SIZE, maxsize - extracted, fsize - seg);
            *p = folio_page(fq->folios[slot], seg / PAGE_SIZE);
            if (ref)
                iov_get_page(*p);
            p++;
            maxpages--;
            count -= part;
            seg += part;
            extracted += part;
        }
        if (!maxpages || extracted >= maxsize)
            break;
        if (seg >= fsize) {
            seg = 0;
            slot++;
            iov::folioq_normalise(fq, slot);
        }
    }
    i->count = u32(count);
    i->seg_offset = u32(seg);
    i->folioq = fq;
    i->fq_slot = u8(slot);
    return long(extracted);
}

// Pages of consecutive indices from index, up to n, each the page of its folio at that index.
unsigned xarray_populate(page **pages, xarray *xa, unsigned long index, unsigned n, bool ref)
{
    unsigned got = 0;
    XA_STATE(xas, xa, index);
    rcu_read_lock();
    while (got < n) {
        void *entry = xas_load(&xas);
        if (!entry || xa_is_zero(entry))
            break; // a hole ends the run
        if (xas_retry(&xas, entry))
            continue;
        if (WARN_ON(xa_is_value(entry)))
            break;
        auto *f = static_cast<folio *>(entry);
        page *p = folio_page(f, xas.index & (folio_nr_pages(f) - 1));
        if (ref)
            get_page(p);
        if (xas_reload(&xas) != entry) { // moved or split meanwhile: look again
            if (ref)
                atomic_dec(&compound_head(p)->_refcount);
            xas_reset(&xas);
            continue;
        }
        pages[got++] = p;
        xas_set(&xas, xas.index + 1);
    }
    rcu_read_unlock();
    return got;
}

long xarray_pages(iov_iter *i, page ***pages, size_t maxsize, unsigned maxpages, size_t *start, bool ref)
{
    u64 pos = i->xa_start + i->seg_offset;
    size_t offset = size_t(pos % PAGE_SIZE);
    *start = offset;
    unsigned n = want_pages_array(pages, maxsize, offset, maxpages);
    if (!n)
        return -ENOMEM;
    unsigned got = xarray_populate(*pages, i->xa, static_cast<unsigned long>(pos / PAGE_SIZE), n, ref);
    if (!got)
        return 0;
    maxsize = min(size_t(got) * PAGE_SIZE - offset, maxsize);
    i->seg_offset += u32(maxsize);
    i->count -= u32(maxsize);
    return long(maxsize);
}

long kvec_extract_pages(iov_iter *i, page ***pages, size_t maxsize, unsigned maxpages, size_t *offset0)
{
    size_t piece;
    for (;;) {
        if (!i->nr_segments)
            return 0;
        piece = min(maxsize, size_t(i->kv->iov_len) - i->seg_offset);
        if (piece)
            break;
        i->seg_offset = 0;
        i->nr_segments--;
        i->kv++;
    }
    unsigned long kaddr = reinterpret_cast<unsigned long>(i->kv->iov_base) + i->seg_offset;
    size_t offset = kaddr % PAGE_SIZE;
    *offset0 = offset;
    unsigned n = want_pages_array(pages, piece, offset, maxpages);
    if (!n)
        return -ENOMEM;
    kaddr -= offset;
    for (unsigned k = 0; k < n; k++, kaddr += PAGE_SIZE) {
        auto *a = reinterpret_cast<const void *>(kaddr);
        (*pages)[k] = is_vmalloc_or_module_addr(a) ? vmalloc_to_page(a) : virt_to_page(a);
    }
    piece = min(piece, size_t(n) * PAGE_SIZE - offset);
    iov_iter_advance(i, piece);
    return long(piece);
}

// Page by page through consecutive entries: only the first page may start inside the page,
// and every page but the last must be filled to its end.
long bvec_extract_pages(iov_iter *i, page ***pages, size_t maxsize, unsigned maxpages, size_t *offset0)
{
    if (!i->nr_segments)
        return 0;
    if (i->seg_offset == i->bv->bv_len) {
        i->seg_offset = 0;
        i->nr_segments--;
        i->bv++;
        if (!i->nr_segments)
            return 0;
    }
    const biovec *b = i->bv;
    unsigned n = want_pages_array(pages, maxsize, (b->bv_offset + i->seg_offset) % PAGE_SIZE, maxpages);
    if (!n)
        return -ENOMEM;
    size_t size = 0, left = maxsize, done = i->seg_offset;
    unsigned k = 0;
    for (unsigned idx = 0; left && idx < i->nr_segments;) {
        if (done == b[idx].bv_len) { // an empty entry
            idx++;
            done = 0;
            continue;
        }
        size_t pos = b[idx].bv_offset + done;
        size_t off = pos % PAGE_SIZE;
        size_t len = min3(left, size_t(b[idx].bv_len) - done, size_t(PAGE_SIZE) - off);
        if (k && off)
            break;
        if (!k)
            *offset0 = off;
        (*pages)[k++] = b[idx].bv_page + pos / PAGE_SIZE;
        size += len;
        left -= len;
        if (k >= n || off + len != PAGE_SIZE)
            break;
        done += len;
        if (done == b[idx].bv_len) {
            idx++;
            done = 0;
        }
    }
    iov_iter_advance(i, size);
    return long(size);
}

size_t clamp_request(const iov_iter *i, size_t maxsize)
{
    return min(min(maxsize, size_t(i->count)), size_t(MAX_RW_COUNT));
}

long __iov_iter_get_pages_alloc(iov_iter *i, page ***pages, size_t maxsize, unsigned maxpages, size_t *start)
{
    maxsize = clamp_request(i, maxsize);
    if (!maxsize)
        return 0;
    switch (i->kind) {
    case ITER_UBUF:
    case ITER_IOVEC:
        return user_pages(i, pages, maxsize, maxpages, start, false, user_gup_flags(i));
    case ITER_BVEC:
        return bvec_get_pages(i, pages, maxsize, maxpages, start);
    case ITER_FOLIOQ:
        return folioq_pages(i, pages, maxsize, maxpages, start, true);
    case ITER_XARRAY:
        return xarray_pages(i, pages, maxsize, maxpages, start, true);
    default: // kvec and discard have no pages to reference
        return -EFAULT;
    }
}

} // namespace

long iov_iter_get_pages2(iov_iter *i, page **pages, size_t maxsize, unsigned maxpages, size_t *start)
{
    if (!maxpages)
        return 0;
    BUG_ON(!pages);
    return __iov_iter_get_pages_alloc(i, &pages, maxsize, maxpages, start);
}

long iov_iter_get_pages_alloc2(iov_iter *i, page ***pages, size_t maxsize, size_t *start)
{
    *pages = nullptr;
    long len = __iov_iter_get_pages_alloc(i, pages, maxsize, ~0u, start);
    if (len <= 0) {
        kvfree(*pages);
        *pages = nullptr;
    }
    return len;
}

long iov_iter_extract_pages(iov_iter *i, page ***pages, size_t maxsize, unsigned maxpages,
                            unsigned extraction_flags, size_t *offset0)
{
    maxsize = clamp_request(i, maxsize);
    if (!maxsize)
        return 0;
    switch (i->kind) {
    case ITER_UBUF:
    case ITER_IOVEC: {
        unsigned flags = user_gup_flags(i) | ((extraction_flags & ITER_ALLOW_P2PDMA) ? GUP_PCI_P2PDMA : 0);
        return user_pages(i, pages, maxsize, maxpages, offset0, true, flags);
    }
    case ITER_KVEC:
        return kvec_extract_pages(i, pages, maxsize, maxpages, offset0);
    case ITER_BVEC:
        return bvec_extract_pages(i, pages, maxsize, maxpages, offset0);
    case ITER_FOLIOQ:
        return folioq_pages(i, pages, maxsize, maxpages, offset0, false);
    case ITER_XARRAY:
        return xarray_pages(i, pages, maxsize, maxpages, offset0, false);
    default:
        return -EFAULT;
    }
}

long iov_iter_extract_bvecs(iov_iter *iter, biovec *bv, size_t max_size, unsigned short *nr_vecs,
                            unsigned short max_vecs, unsigned extraction_flags)
{
    unsigned entries_left = unsigned(max_vecs) - *nr_vecs;
    // The page pointers go into the last third of the free entries, so that the entries can be
    // written from the front without overwriting pages not yet used.
    page **pages = reinterpret_cast<page **>(bv + *nr_vecs) + 2 * entries_left;
    size_t offset;
    long size = iov_iter_extract_pages(iter, &pages, max_size, entries_left, extraction_flags, &offset);
    if (size <= 0)
        return size ? size : -EFAULT;
    unsigned npages = unsigned((offset + size_t(size) + PAGE_SIZE - 1) / PAGE_SIZE);
    size_t left = size_t(size);
    unsigned k = 0;
    while (left) {
        page *first = pages[k++];
        size_t len = min(left, size_t(PAGE_SIZE) - offset);
        // Following pages of the same folio that are the next descriptors join the entry.
        while (len < left && k < npages && pages[k] == pages[k - 1] + 1 && page_folio(pages[k]) == page_folio(first)) {
            len += min(left - len, size_t(PAGE_SIZE));
            k++;
        }
        bv[*nr_vecs] = biovec{first, u32(len), u32(offset)};
        (*nr_vecs)++;
        left -= len;
        offset = 0;
    }
    if (iov_iter_extract_will_pin(iter))
        while (k < npages)
            unpin_user_page(pages[k++]);
    return size;
}

// ---- Import of user buffers and vectors ---------------------------------------------------

int import_ubuf(int direction, void *buf, size_t len, iov_iter *i)
{
    if (len > MAX_RW_COUNT)
        len = MAX_RW_COUNT;
    if (!access_ok(buf, len))
        return -EFAULT;
    WARN_ON(unsigned(direction) & ~1u);
    iov_iter_ubuf(i, unsigned(direction), buf, len);
    return 0;
}

// One range check and one copy of the whole vector; then the lengths are checked in order.
int copy_iovec_from_user(iovec *iov, const iovec *uiov, unsigned long nr_segs)
{
    unsigned long bytes = nr_segs * sizeof(iovec);
    if (!access_ok(uiov, bytes))
        return -EFAULT;
    unsigned long left = __copy_tofrom_user(iov, uiov, bytes);
    unsigned long whole = (bytes - left) / sizeof(iovec);
    for (unsigned long k = 0; k < whole; k++)
        if (s32(iov[k].iov_len) < 0)
            return -EINVAL;
    return left ? -EFAULT : 0;
}

// The 32-bit layout is this build's own.
int copy_compat_iovec_from_user(iovec *iov, const iovec *uiov, unsigned long nr_segs)
{
    return copy_iovec_from_user(iov, uiov, nr_segs);
}

iovec *iovec_from_user(const iovec *uvector, unsigned long nr_segs, unsigned long fast_segs, iovec *fast_iov,
                       bool compat)
{
    if (!nr_segs)
        return fast_iov;
    if (nr_segs > UIO_MAXIOV)
        return ERR_PTR<iovec>(-EINVAL);
    iovec *iov = fast_iov;
    if (nr_segs > fast_segs) {
        iov = static_cast<iovec *>(kmalloc_array(nr_segs, sizeof(iovec), GFP_KERNEL));
        if (!iov)
            return ERR_PTR<iovec>(-ENOMEM);
    }
    int ret = compat ? copy_compat_iovec_from_user(iov, uvector, nr_segs) : copy_iovec_from_user(iov, uvector, nr_segs);
    if (ret) {
        if (iov != fast_iov)
            kfree(iov);
        return ERR_PTR<iovec>(ret);
    }
    return iov;
}

long __import_iovec(int direction, const iovec *uvec, unsigned nr_segs, unsigned fast_segs, iovec **iovp,
                    iov_iter *i, bool compat)
{
    if (nr_segs == 1) {
        *iovp = nullptr;
        iovec single;
        int ret = compat ? copy_compat_iovec_from_user(&single, uvec, 1) : copy_iovec_from_user(&single, uvec, 1);
        if (!ret)
            ret = import_ubuf(direction, single.iov_base, single.iov_len, i);
        return ret ? ret : long(i->count);
    }
    iovec *iov = iovec_from_user(uvec, nr_segs, fast_segs, *iovp, compat);
    if (IS_ERR(iov)) {
        *iovp = nullptr;
        return PTR_ERR(iov);
    }
    size_t total = 0;
    for (unsigned seg = 0; seg < nr_segs; seg++) {
        size_t len = iov[seg].iov_len;
        if (!access_ok(iov[seg].iov_base, len)) {
            if (iov != *iovp)
                kfree(iov);
            *iovp = nullptr;
            return -EFAULT;
        }
        if (len > MAX_RW_COUNT - total) {
            len = MAX_RW_COUNT - total;
            iov[seg].iov_len = u32(len);
        }
        total += len;
    }
    iov_iter_init(i, unsigned(direction), iov, nr_segs, total);
    *iovp = iov == *iovp ? nullptr : iov;
    return long(total);
}

long import_iovec(int direction, const iovec *uvec, unsigned nr_segs, unsigned fast_segs, iovec **iovp, iov_iter *i)
{
    return __import_iovec(direction, uvec, nr_segs, fast_segs, iovp, i, false);
}

} // namespace vorel
