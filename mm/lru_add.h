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

// one_page: the caller knows the folio is a single page.  preempt_off: the caller already runs
// with preemption disabled (a page-table lock held), so the batch needs no section of its own.
// fresh: the folio came from the allocator (every flag clear) and the caller set none of lru,
// active and unevictable, so the checks of those flags cannot fire.  The flags word is read
// once for both checks: the folio is not on a list yet, so nothing else changes those bits
// meanwhile.
__always_inline void queue_for_lru_add(folio *f, bool one_page = false, bool preempt_off = false, bool fresh = false)
{
    if (!fresh) {
        constexpr unsigned long both = (1ul << PG_active) | (1ul << PG_unevictable);
        unsigned long flags = READ_ONCE(f->p.flags);
        WARN_ON_ONCE(flags & (1ul << PG_lru));
        WARN_ON_ONCE((flags & both) == both);
    }
    folio_get(f);
    if (!preempt_off)
        preempt_disable();
    if (!folio_batch_add(&lru_add_fbatch, f) || (!one_page && folio_test_large(f)) || lru_cache_disabled())
        lru_add_fbatch_move();
    if (!preempt_off)
        preempt_enable();
}

__always_inline void folio_add_lru_vma_inline(folio *f, vm_area_struct *vma, bool one_page = false,
                                              bool preempt_off = false, bool fresh = false)
{
    if ((vma->flags & (VM_LOCKED | VM_SPECIAL)) == VM_LOCKED)
        mlock_new_folio(f);
    else
        queue_for_lru_add(f, one_page, preempt_off, fresh);
}

} // namespace vorel
