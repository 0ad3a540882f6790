// Scatterlists from I/O iterators: the pieces of up to maxsize bytes of an iterator appended to
// a table as entries.  User memory is pinned through page extraction; kernel vectors, page
// vectors, folio queues and xarrays are described as they are.  The iterator advances by the
// bytes added; an error leaves the table and the iterator as they were.
#include <vorel/scatterlist.h>

#include <vorel/mm.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/uio.h>
#include <vorel/vmalloc.h>
#include <vorel/xarray.h>

#include "iov_iter.h"

namespace vorel {

namespace {

// Appends one entry at the table's end.
void sg_append_entry(sg_table *sgtable, page *pg, size_t len, size_t off)
{
    sg_set_page(&sgtable->sgl[sgtable->nents++], pg, unsigned(len), unsigned(off));
}

// User buffers and vectors: the pages are pinned and each becomes one entry.  The page-pointer
// array of every extraction sits in the last bytes of the room still free for entries, so the
// entries, written from the front, never overtake a pointer not yet used.
long extract_user_to_sg(iov_iter *iter, size_t maxsize, sg_table *sgtable, unsigned sg_max,
                        unsigned extraction_flags)
{
    long ret = 0;
    while (maxsize && sg_max) {
        scatterlist *room = sgtable->sgl + sgtable->nents;
        page **pages = reinterpret_cast<page **>(room + sg_max) - sg_max;
        size_t off;
        long res = iov_iter_extract_pages(iter, &pages, maxsize, sg_max, extraction_flags, &off);
        if (res <= 0) {
            // Drop the entries this call added (those past built_nents), unpin their pages
            // and give their bytes back to the iterator.
            size_t dropped = 0;
            while (sgtable->nents > sgtable->built_nents) {
                scatterlist *sg = &sgtable->sgl[--sgtable->nents];
                dropped += sg->length;
                unpin_user_page(sg_page(sg));
            }
            iov_iter_revert(iter, dropped);
            return res;
        }
        size_t len = size_t(res);
        maxsize -= len;
        ret += res;
        unsigned npages = unsigned((off + len + PAGE_SIZE - 1) / PAGE_SIZE);
        sg_max -= npages;
        for (unsigned k = 0; k < npages; k++) {
            size_t seg = min(len, size_t(PAGE_SIZE) - off);
            sg_append_entry(sgtable, pages[k], seg, off);
            len -= seg;
            off = 0;
        }
    }
    return ret;
}

// A page vector: one entry per piece.
long extract_bvec_to_sg(iov_iter *iter, size_t maxsize, sg_table *sgtable, unsigned sg_max)
{
    const biovec *bv = iter->bv;
    size_t start = iter->seg_offset;
    long ret = 0;
    for (unsigned i = 0; i < iter->nr_segments && maxsize && sg_max; i++) {
        size_t len = bv[i].bv_len;
        if (start >= len) {
            start -= len;
            continue;
        }
        len = min(maxsize, len - start);
        sg_append_entry(sgtable, bv[i].bv_page, len, bv[i].bv_offset + start);
        sg_max--;
        ret += long(len);
        maxsize -= len;
        start = 0;
    }
    if (ret > 0)
        iov_iter_advance(iter, size_t(ret));
    return ret;
}

// A kernel vector: one entry per page piece; vmalloc and module addresses are looked up in the
// kernel page tables, the rest is the direct map.
long extract_kvec_to_sg(iov_iter *iter, size_t maxsize, sg_table *sgtable, unsigned sg_max)
{
    const kvec *kv = iter->kv;
    size_t start = iter->seg_offset;
    long ret = 0;
    for (unsigned i = 0; i < iter->nr_segments && maxsize && sg_max; i++) {
        size_t len = kv[i].iov_len;
        if (start >= len) {
            start -= len;
            continue;
        }
        unsigned long kaddr = reinterpret_cast<unsigned long>(kv[i].iov_base) + start;
        size_t off = kaddr & (PAGE_SIZE - 1);
        len = min(maxsize, len - start);
        kaddr &= ~(unsigned long)(PAGE_SIZE - 1);
        while (len && sg_max) {
            size_t seg = min(len, size_t(PAGE_SIZE) - off);
            const void *addr = reinterpret_cast<const void *>(kaddr);
            page *pg = is_vmalloc_or_module_addr(addr) ? vmalloc_to_page(addr) : virt_to_page(addr);
            sg_append_entry(sgtable, pg, seg, off);
            sg_max--;
            len -= seg;
            maxsize -= seg;
            ret += long(seg);
            kaddr += PAGE_SIZE;
            off = 0;
        }
        start = 0;
    }
    if (ret > 0)
        iov_iter_advance(iter, size_t(ret));
    return ret;
}

// A folio queue: one entry per folio piece; the iterator's block, slot and offset move here.
long extract_folioq_to_sg(iov_iter *iter, size_t maxsize, sg_table *sgtable, unsigned sg_max)
{
    folio_queue *folioq = iter->folioq;
    unsigned slot = iter->fq_slot;
    size_t offset = iter->seg_offset;
    long ret = 0;
    BUG_ON(!folioq);
    if (slot >= FOLIOQ_SLOTS) {
        folioq = folioq->next;
        if (WARN_ON_ONCE(!folioq))
            return 0;
        slot = 0;
    }
    while (sg_max && maxsize) {
        folio *f = folioq->folios[slot];
        if (!f)
            break; // the end of the data
        size_t fsize = folioq_folio_size(folioq, slot);
        if (offset < fsize) {
            size_t part = min(maxsize, fsize - offset);
            sg_append_entry(sgtable, folio_page(f, 0), part, offset);
            sg_max--;
            maxsize -= part;
            ret += long(part);
            offset += part;
        }
        if (offset >= fsize) {
            offset = 0;
            slot++;
            if (slot >= FOLIOQ_SLOTS) {
                if (!folioq->next) {
                    WARN_ON_ONCE(size_t(ret) < iter->count);
                    break;
                }
                folioq = folioq->next;
                slot = 0;
            }
        }
    }
    iter->folioq = folioq;
    iter->fq_slot = u8(slot);
    iter->seg_offset = u32(offset);
    iter->count -= u32(ret);
    return ret;
}

// Folios in an xarray: one entry per folio piece, up to the first hole.
long extract_xarray_to_sg(iov_iter *iter, size_t maxsize, sg_table *sgtable, unsigned sg_max)
{
    u64 start = iter->xa_start + iter->seg_offset;
    long ret = 0;
    XA_STATE(xas, iter->xa, static_cast<unsigned long>(start / PAGE_SIZE));
    rcu_read_lock();
    for (folio *f; (f = iov::xarray_next_folio(&xas, start));) {
        size_t fsize = iov::folio_size(f);
        size_t offset = size_t(start) & (fsize - 1);
        size_t len = min(maxsize, fsize - offset);
        sg_append_entry(sgtable, folio_page(f, 0), len, offset);
        sg_max--;
        maxsize -= len;
        ret += long(len);
        start += len;
        if (!maxsize || !sg_max)
            break;
    }
    rcu_read_unlock();
    if (ret > 0)
        iov_iter_advance(iter, size_t(ret));
    return ret;
}

} // namespace

long extract_iter_to_sg(iov_iter *iter, size_t maxsize, sg_table *sgtable, unsigned int sg_max,
                        unsigned extraction_flags)
{
    // Never ask for more than the iterator holds: an extraction past its end would fail and
    // take back entries whose bytes the iterator has already passed.
    maxsize = min(maxsize, iov_iter_count(iter));
    if (maxsize == 0 || sg_max == 0)
        return 0;
    switch (iter->kind) {
    case ITER_UBUF:
    case ITER_IOVEC:
        return extract_user_to_sg(iter, maxsize, sgtable, sg_max, extraction_flags);
    case ITER_BVEC:
        return extract_bvec_to_sg(iter, maxsize, sgtable, sg_max);
    case ITER_KVEC:
        return extract_kvec_to_sg(iter, maxsize, sgtable, sg_max);
    case ITER_FOLIOQ:
        return extract_folioq_to_sg(iter, maxsize, sgtable, sg_max);
    case ITER_XARRAY:
        return extract_xarray_to_sg(iter, maxsize, sgtable, sg_max);
    default:
        printk(KERN_ERR "%s(%u) unsupported\n", "extract_iter_to_sg", unsigned(iter->kind));
        WARN_ON_ONCE(1);
        return -EIO;
    }
}

} // namespace vorel
