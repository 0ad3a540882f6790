// The small page and folio operations the I/O iterator's two files share.  All memory is in
// the direct map, so mapping a page is taking its address.
#pragma once

#include <vorel/bug.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/uio.h>
#include <vorel/xarray.h>

namespace vorel::iov {

inline size_t folio_size(const folio *f) { return size_t(PAGE_SIZE) << folio_order(f); }
inline void *kmap_local_page(page *p) { return page_address(p); }

// The folio-queue position of an iterator: a block standing past its last slot moves to the
// next block's first slot when there is one.
inline void folioq_normalise(folio_queue *&fq, unsigned &slot)
{
    if (slot == FOLIOQ_SLOTS && fq->next) {
        fq = fq->next;
        slot = 0;
    }
}

// The next folio of a walk over an xarray-backed iterator, under the RCU read lock, or nullptr
// where the data ends: past the last entry, at a value entry (which warns), or at a hole
// before the page of byte position pos (the next folio holds data of a later position).
inline folio *xarray_next_folio(xarray_cursor *xas, u64 pos)
{
    for (void *entry = xas_find(xas, ~0ul); entry; entry = xas_find(xas, ~0ul)) {
        if (xas_retry(xas, entry))
            continue;
        if (WARN_ON(xa_is_value(entry)))
            return nullptr;
        auto *f = static_cast<folio *>(entry);
        u64 at = pos / PAGE_SIZE;
        unsigned long first = xas->index & ~(folio_nr_pages(f) - 1);
        if (at < first || at >= first + folio_nr_pages(f))
            return nullptr;
        return f;
    }
    return nullptr;
}

} // namespace vorel::iov
