// The folio batch: a small array of folio pointers that the LRU code, the page-cache lookups
// and the release path pass around, so that a lock is taken once per batch instead of once
// per folio.  It holds 31 folios (not 32), a count, the position of the next folio to hand
// out, and whether the local LRU batches were drained for it already.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct folio;

constexpr unsigned FOLIO_BATCH_SIZE = 31;

struct folio_batch {
    u8 nr;            // folios held, 0..31
    u8 pos;           // the next one folio_batch_next hands out
    bool lru_drained; // the local LRU batches were drained for this batch
    folio *folios[FOLIO_BATCH_SIZE];
};
static_assert(sizeof(folio_batch) == 4 + 4 * FOLIO_BATCH_SIZE);

inline void folio_batch_init(folio_batch *fbatch)
{
    fbatch->nr = 0;
    fbatch->pos = 0;
    fbatch->lru_drained = false;
}
// Empties the batch, keeping its drained flag.
inline void folio_batch_reinit(folio_batch *fbatch)
{
    fbatch->nr = 0;
    fbatch->pos = 0;
}
inline unsigned folio_batch_count(const folio_batch *fbatch) { return fbatch->nr; }
inline unsigned folio_batch_space(const folio_batch *fbatch) { return FOLIO_BATCH_SIZE - fbatch->nr; }
// Adds a folio to a batch with room; returns the room left (0: the batch is now full).
inline unsigned folio_batch_add(folio_batch *fbatch, folio *f)
{
    fbatch->folios[fbatch->nr++] = f;
    return folio_batch_space(fbatch);
}
// The next folio in order, or null when all were handed out.
inline folio *folio_batch_next(folio_batch *fbatch)
{
    if (fbatch->pos >= fbatch->nr)
        return nullptr;
    return fbatch->folios[fbatch->pos++];
}

// Drops the batch's references (mm/lru_batches.cpp): the local LRU batches are drained first,
// once per batch, so that folios waiting there can be freed.
void __folio_batch_release(folio_batch *fbatch);
inline void folio_batch_release(folio_batch *fbatch)
{
    if (folio_batch_count(fbatch))
        __folio_batch_release(fbatch);
}
// Drops the value entries (pointer bit 0 set) from the batch, keeping the order of the rest.
void folio_batch_remove_exceptionals(folio_batch *fbatch);

} // namespace vorel
