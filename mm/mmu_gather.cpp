// The TLB gather: batches of pages released only after the flush that covers their cleared
// entries, and batches of page-table pages released only after an RCU grace period.  The
// pending-flush count of the address space lets the last of two concurrent gathers flush the
// whole space, so no translation that another unmapper cleared but has not flushed survives.
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <vorel/atomic.h>
#include <vorel/bug.h>
#include <vorel/gfp.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/mm_types.h>
#include <vorel/mmu_gather.h>
#include <vorel/page-flags.h>
#include <vorel/pgtable.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/mmzone.h>
#include <vorel/swap.h>

namespace vorel {

// Pages freed per call of free_pages_and_swap_cache, so the flush reschedules between chunks.
constexpr unsigned MAX_NR_FOLIOS_PER_FREE = 512;

// ---- The pending-flush count --------------------------------------------------------------

void inc_tlb_flush_pending(mm_struct *mm) { atomic_inc(&mm->tlb_flush_pending); }
void dec_tlb_flush_pending(mm_struct *mm) { atomic_dec(&mm->tlb_flush_pending); }
bool mm_tlb_flush_nested(mm_struct *mm) { return atomic_read(&mm->tlb_flush_pending) > 1; }

// ---- The range and the flags ----------------------------------------------------------------

void __tlb_reset_range(mmu_gather *tlb)
{
    if (tlb->fullmm()) {
        tlb->start = tlb->end = ~0ul;
    } else {
        tlb->start = TLB_RESET_START;
        tlb->end = 0;
    }
    tlb->flags &= u16(~TLB_FLUSH_BITS);
}

void tlb_flush_pte_range(mmu_gather *tlb, unsigned long address, unsigned long size)
{
    if (address < tlb->start)
        tlb->start = address;
    if (address + size > tlb->end)
        tlb->end = address + size;
    tlb->flags |= TLB_CLEARED_PTES;
}

void tlb_update_vma_flags(mmu_gather *tlb, vm_area_struct *vma)
{
    tlb->flags &= u16(~(TLB_VMA_HUGE | TLB_VMA_EXEC));
    if (vma->flags & VM_EXEC)
        tlb->flags |= TLB_VMA_EXEC;
    if (vma->flags & (VM_PFNMAP | VM_MIXEDMAP))
        tlb->flags |= TLB_VMA_PFN;
}

static void __tlb_gather_mmu(mmu_gather *tlb, mm_struct *mm, bool fullmm)
{
    tlb->mm = mm;
    tlb->local.next = nullptr;
    tlb->local.nr = 0;
    tlb->local.max = MMU_GATHER_BUNDLE;
    tlb->active = &tlb->local;
    tlb->batch_count = 0;
    tlb->batch = nullptr;
    tlb->page_size = 0;
    tlb->flags = fullmm ? TLB_FULLMM : 0;
    __tlb_reset_range(tlb);
    inc_tlb_flush_pending(mm);
}

void tlb_gather_mmu(mmu_gather *tlb, mm_struct *mm) { __tlb_gather_mmu(tlb, mm, false); }
void tlb_gather_mmu_fullmm(mmu_gather *tlb, mm_struct *mm) { __tlb_gather_mmu(tlb, mm, true); }

void tlb_gather_mmu_vma(mmu_gather *tlb, vm_area_struct *vma)
{
    tlb_gather_mmu(tlb, vma->mm);
    tlb_update_vma_flags(tlb, vma);
}

void tlb_change_page_size(mmu_gather *tlb, unsigned int page_size)
{
    if (tlb->page_size && tlb->page_size != page_size && !tlb->fullmm() && !tlb->need_flush_all())
        tlb_flush_mmu(tlb);
    tlb->page_size = page_size;
}

// ---- Pages ----------------------------------------------------------------------------------

// The active batch is full: the next one, allocated when needed; false when the caller must
// flush instead.
static bool tlb_next_batch(mmu_gather *tlb)
{
    mmu_gather_batch *batch = tlb->active;
    if ((tlb->flags & TLB_DELAY_RMAP) && batch != &tlb->local)
        return false;
    if (batch->next) {
        tlb->active = batch->next;
        return true;
    }
    if (tlb->batch_count == MAX_GATHER_BATCH_COUNT)
        return false;
    auto *fresh = reinterpret_cast<mmu_gather_batch *>(__get_free_page(GFP_NOWAIT | __GFP_NOWARN));
    if (!fresh)
        return false;
    tlb->batch_count++;
    fresh->next = nullptr;
    fresh->nr = 0;
    fresh->max = MAX_GATHER_BATCH;
    batch->next = fresh;
    tlb->active = fresh;
    return true;
}

static bool __tlb_remove_folio_pages_size(mmu_gather *tlb, page *pg, unsigned int nr_pages, bool delay_rmap,
                                          unsigned int page_size)
{
    unsigned long flags = delay_rmap ? 0x1 : 0;
    mmu_gather_batch *batch = tlb->active;
    encoded_page **slots = batch->encoded_pages();
    if (nr_pages == 1) {
        slots[batch->nr++] = encode_page(pg, flags);
    } else {
        slots[batch->nr++] = encode_page(pg, flags | ENCODED_PAGE_BIT_NR_PAGES_NEXT);
        slots[batch->nr++] = encode_nr_pages(nr_pages);
    }
    (void)page_size;
    // Room is always left for a two-entry item.
    if (batch->nr >= batch->max - 1) {
        if (!tlb_next_batch(tlb))
            return true;
    }
    return false;
}

bool __tlb_remove_folio_pages(mmu_gather *tlb, page *pg, unsigned int nr, bool delay_rmap)
{
    return __tlb_remove_folio_pages_size(tlb, pg, nr, delay_rmap, PAGE_SIZE);
}

bool __tlb_remove_page_size(mmu_gather *tlb, page *pg, unsigned int page_size)
{
    return __tlb_remove_folio_pages_size(tlb, pg, 1, false, page_size);
}

void tlb_remove_tlb_entries(mmu_gather *tlb, u32 *ptep, unsigned int nr, unsigned long address)
{
    tlb_flush_pte_range(tlb, address, PAGE_SIZE * nr);
    for (; nr; nr--, ptep++, address += PAGE_SIZE)
        if (*ptep & _PAGE_HASHPTE)
            flush_hash_entry(tlb->mm, ptep, address);
}

// Frees the pages of one batch in chunks: at most 512 entries (one more when the last announces
// a count), or 512 pages when freed pages are poisoned or zeroed, rescheduling between chunks.
static void __tlb_batch_free_encoded_pages(mmu_gather_batch *batch)
{
    encoded_page **pages = batch->encoded_pages();
    while (batch->nr) {
        unsigned int nr;
        if (!init_on_free) {
            nr = min(MAX_NR_FOLIOS_PER_FREE, batch->nr);
            if (unlikely(encoded_page_flags(pages[nr - 1]) & ENCODED_PAGE_BIT_NR_PAGES_NEXT))
                nr++;
        } else {
            unsigned int nr_pages = 0;
            for (nr = 0; nr < batch->nr && nr_pages < MAX_NR_FOLIOS_PER_FREE; nr++) {
                if (encoded_page_flags(pages[nr]) & ENCODED_PAGE_BIT_NR_PAGES_NEXT)
                    nr_pages += unsigned(encoded_nr_pages(pages[++nr]));
                else
                    nr_pages++;
            }
        }
        free_pages_and_swap_cache(pages, int(nr));
        pages += nr;
        batch->nr -= nr;
        cond_resched();
    }
}

static void tlb_batch_pages_flush(mmu_gather *tlb)
{
    for (mmu_gather_batch *batch = &tlb->local; batch && batch->nr; batch = batch->next)
        __tlb_batch_free_encoded_pages(batch);
    tlb->active = &tlb->local;
}

static void tlb_batch_list_free(mmu_gather *tlb)
{
    mmu_gather_batch *next;
    for (mmu_gather_batch *batch = tlb->local.next; batch; batch = next) {
        next = batch->next;
        free_page(reinterpret_cast<unsigned long>(batch));
    }
    tlb->local.next = nullptr;
}

// ---- Page-table pages -----------------------------------------------------------------------

void pgtable_free(void *table)
{
    unsigned long word = reinterpret_cast<unsigned long>(table);
    unsigned index = unsigned(word & MMU_TABLE_TYPE_MASK);
    void *p = reinterpret_cast<void *>(word & ~MMU_TABLE_TYPE_MASK);
    if (!index)
        pte_fragment_free(static_cast<u32 *>(p), 0);
    else
        kmem_cache_free(pgtable_cache[index], p);
}

static void __tlb_remove_table_free(mmu_table_batch *batch)
{
    for (unsigned i = 0; i < batch->nr; i++)
        pgtable_free(batch->tables()[i]);
    free_page(reinterpret_cast<unsigned long>(batch));
}

void tlb_remove_table_rcu(rcu_head *head) { __tlb_remove_table_free(container_of(head, mmu_table_batch, rcu)); }

void tlb_remove_table_sync_one() {}
void tlb_remove_table_sync_rcu() { synchronize_rcu(); }

static void tlb_table_flush(mmu_gather *tlb)
{
    if (mmu_table_batch *batch = tlb->batch) {
        call_rcu(&batch->rcu, tlb_remove_table_rcu);
        tlb->batch = nullptr;
    }
}

void tlb_remove_table(mmu_gather *tlb, void *table)
{
    if (!tlb->batch) {
        tlb->batch = reinterpret_cast<mmu_table_batch *>(__get_free_page(GFP_NOWAIT | __GFP_NOWARN));
        if (!tlb->batch) {
            // No page for a batch: the readers a grace period waits for are gone afterwards.
            tlb_remove_table_sync_rcu();
            pgtable_free(table);
            return;
        }
        tlb->batch->nr = 0;
    }
    tlb->batch->tables()[tlb->batch->nr++] = table;
    if (tlb->batch->nr == MAX_TABLE_BATCH)
        tlb_table_flush(tlb);
}

// ---- Flushing and finishing ---------------------------------------------------------------

void tlb_flush_mmu_tlbonly(mmu_gather *tlb)
{
    if (!(tlb->flags & TLB_FLUSH_BITS))
        return;
    hash__flush_gather(tlb);
    __tlb_reset_range(tlb);
}

void tlb_flush_mmu(mmu_gather *tlb)
{
    tlb_flush_mmu_tlbonly(tlb);
    tlb_table_flush(tlb);
    tlb_batch_pages_flush(tlb);
}

void tlb_finish_mmu(mmu_gather *tlb)
{
    // Another unmapper of this address space may have cleared entries it has not flushed yet:
    // flush everything, so none of its stale translations outlives this gather.
    if (mm_tlb_flush_nested(tlb->mm)) {
        tlb->flags |= TLB_FULLMM;
        __tlb_reset_range(tlb);
        tlb->flags |= TLB_FREED_TABLES;
    }
    tlb_flush_mmu(tlb);
    tlb_batch_list_free(tlb);
    dec_tlb_flush_pending(tlb->mm);
}

} // namespace vorel
