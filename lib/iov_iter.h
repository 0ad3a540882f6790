// The small page and folio operations the I/O iterator's two files share.  All memory is in
// the direct map, so mapping a page is taking its address.
#pragma once

#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/uio.h>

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

} // namespace vorel::iov
