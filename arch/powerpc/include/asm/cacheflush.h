// Cache maintenance the processor's caches need from generic code.  The data cache does not
// snoop instruction fetches: a page's arch_1 flag (PG_arch_1) says its instruction-cache view
// is clean, and a mapping that makes the page executable flushes it when the flag is clear.
#pragma once

#include <vorel/bitops.h>
#include <vorel/mm_types.h>
#include <vorel/page-flags.h>

namespace vorel {

// The page (its folio's head) was written through a kernel mapping: drop its clean mark.
inline void flush_dcache_page(page *pg)
{
    page *head = &page_folio(pg)->p;
    if (test_bit(PG_arch_1, &head->flags))
        clear_bit(PG_arch_1, &head->flags);
}

// Cache maintenance by 32-byte lines (arch/powerpc/mm/cacheflush.cpp): write back the data
// cache's lines of [start, stop); drop the instruction cache's; both, for code just written;
// write back and invalidate the data cache's.
void clean_dcache_range(unsigned long start, unsigned long stop);
void invalidate_icache_range(unsigned long start, unsigned long stop);
void flush_icache_range(unsigned long start, unsigned long stop);
void flush_dcache_range(unsigned long start, unsigned long stop);
// The instruction-cache view of every page of the folio made equal to its data.
void flush_dcache_icache_folio(folio *f);
// Zeroes (copies) a page for a user mapping, dropping its clean-instruction-cache mark.
void clear_user_page(void *addr, unsigned long vaddr, page *pg);
// Zeroes a page fresh from the allocator (addr: its kernel address) for a user mapping, with
// its instruction-cache view made clean as well (each line written back as it is zeroed, then
// the instruction cache's copies dropped), and marks it clean: mapping it needs no flush.
void clear_new_user_page(void *addr, page *pg);
void copy_user_page(void *to, const void *from, unsigned long vaddr, page *pg);
struct vm_area_struct;
// A user page was written through the kernel: make its len bytes at addr fetchable.
void flush_icache_user_page(vm_area_struct *vma, page *pg, unsigned long addr, int len);

} // namespace vorel
