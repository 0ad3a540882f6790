// Storing user PTEs with the instruction-cache care they need, in line: pgtable.cpp's set_ptes
// is these steps, and the anonymous fault, which stores one entry for every new page, takes them
// without the call (its frame is already there for the flush it always makes).
#pragma once

#include <asm/cacheflush.h>
#include <asm/cputable.h>
#include <asm/layout.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <vorel/bitops.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>

namespace vorel {

// The folio of a PTE's frame: none beyond the page array or for a reserved page.
__always_inline folio *pte_folio_or_null(u32 pte)
{
    unsigned long pfn = pte_pfn(pte);
    if (!pfn_valid(pfn))
        return nullptr;
    page *p = pfn_page(pfn);
    if (PageReserved(p))
        return nullptr;
    return page_folio(p);
}

// The instruction cache does not snoop the data cache: a user page must be written back from
// the data cache and dropped from the instruction cache before a user mapping may execute it.
// Its arch_1 flag records that this was done since the page was last written by the kernel.
// known: the folio of the entry's frame when the caller knows it (pte_folio_or_null's answer), else
// null to look it up.
// fresh: the known folio came from the page allocator just now, as a page that
// clear_new_user_page zeroed and marked clean, and is reachable by nothing that could change its
// flags meanwhile (preemption off, no entry maps it yet), so the flag is read without the atomic
// bit test, and set without the atomic update in the flush a page not so cleared would need.
__always_inline u32 filter_pte(u32 pte, unsigned long addr, folio *known = nullptr, bool fresh = false)
{
    pte &= ~_PAGE_HASHPTE;
    if (!pte_present(pte) || (pte & (_PAGE_SPECIAL | _PAGE_NO_CACHE)) || addr >= user_addr_limit)
        return pte;
    if (cpu_has_feature(CPU_FTR_NOEXECUTE))
        return pte;
    folio *f = known ? known : pte_folio_or_null(pte);
    if (fresh) {
        if (likely(f->p.flags & (1ul << PG_arch_1)))
            return pte;
        flush_dcache_icache_folio(f);
        f->p.flags |= 1ul << PG_arch_1;
        return pte;
    }
    if (!f || test_bit(PG_arch_1, &f->p.flags))
        return pte;
    flush_dcache_icache_folio(f);
    set_bit(PG_arch_1, &f->p.flags);
    return pte;
}

// One entry, keeping the old entry's hash-table bit.
__always_inline void store_pte(unsigned long addr, u32 *ptep, u32 pte)
{
    WRITE_ONCE(*ptep, pte | (*ptep & _PAGE_HASHPTE));
    if (addr >= user_addr_limit)
        kernel_pte_written(addr, pte);
}

// set_ptes of one entry mapping a page of folio f: a folio fresh from the page allocator (and
// clear_new_user_page), which is within the page array and never reserved, so it is the folio
// the entry's frame has, and which no entry maps yet (the caller holds the table's lock).
__always_inline void set_pte_one(unsigned long addr, u32 *ptep, u32 pte, folio *f)
{
    store_pte(addr, ptep, filter_pte(pte, addr, f, true));
}

} // namespace vorel
