// Queueing a new folio for its LRU list, in line for the anonymous fault, which adds every
// fresh page (mm/lru_batches.cpp's folio_add_lru and folio_add_lru_vma are these steps).  The
// batch holds a reference on each folio it keeps; a full batch, a large folio or a disabled
// LRU cache moves the batch to the lists at once.
#pragma once

#include <vorel/bug.h>
#include <vorel/folio_batch.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/page-flags.h>
#include <vorel/preempt.h>

namespace vorel {

// This processor's add batch (preemption disabled).
extern folio_batch lru_add_fbatch;
// Moves the add batch to the lists (preemption disabled).
void lru_add_fbatch_move();

__always_inline void queue_for_lru_add(folio *f)
{
    WARN_ON_ONCE(folio_test_lru(f));
    WARN_ON_ONCE(folio_test_active(f) && folio_test_unevictable(f));
    folio_get(f);
    preempt_disable();
    if (!folio_batch_add(&lru_add_fbatch, f) || folio_test_large(f) || lru_cache_disabled())
        lru_add_fbatch_move();
    preempt_enable();
}

__always_inline void folio_add_lru_vma_inline(folio *f, vm_area_struct *vma)
{
    if ((vma->flags & (VM_LOCKED | VM_SPECIAL)) == VM_LOCKED)
        mlock_new_folio(f);
    else
        queue_for_lru_add(f);
}

} // namespace vorel
