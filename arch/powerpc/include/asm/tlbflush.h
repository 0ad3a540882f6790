// Kernel TLB flushes on the console (arch/powerpc/mm/tlb_hash_target.cpp): the hashed page
// table is a cache of the page tables, so a flush removes the hash-table entries of the range's
// PTEs that may have one, and their TLB entries.  The hosted layer's version of this header
// keeps its host mappings of kernel pages in step instead.
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

struct mm_struct;

// Drops the translations of [start, end) (kernel addresses).
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
// Removes the hash-table entries and TLB entries of count consecutive PTEs of the PTE page
// pmd (a directory entry: the page's physical address) from va on, in context ctx.
void flush_hash_pages(unsigned long ctx, unsigned long va, u32 pmd, unsigned count);
// The same for an address space's range, and for one page (kernel addresses: init_mm's).
void hash__flush_range(mm_struct *mm, unsigned long start, unsigned long end);
void hash__flush_tlb_page(mm_struct *mm, unsigned long addr);
// Invalidates the whole TLB: one page of each of its 64 congruence classes.
void _tlbia();

// A kernel PTE was written: nothing to do here (the hash table is filled on demand).
__always_inline void kernel_pte_written(unsigned long, u32) {}

} // namespace vorel
