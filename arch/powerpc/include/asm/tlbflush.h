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
// Flushes every area of an address space, and a gathered unmap (its range, or the whole
// address space when the gather says so).
struct mmu_gather;
void hash__flush_tlb_mm(mm_struct *mm);
void hash__flush_gather(mmu_gather *tlb);
struct vm_area_struct;
// Preloads the hash-table entry of a user PTE a data or instruction storage fault just set.
void __update_mmu_cache(vm_area_struct *vma, unsigned long address, u32 *ptep);
// Loads the hash-table entry of the PTE of ea in the PTE page pmd (a directory entry) in
// context ctx, unless the PTE has the hash-table bit already (arch/powerpc/mm/hash_low.S).
extern "C" void add_hash_page(unsigned long ctx, unsigned long ea, u32 pmd);
// Invalidates the whole TLB: one page of each of its 64 congruence classes.
void _tlbia();

// A kernel PTE was written: nothing to do here (the hash table is filled on demand).
__always_inline void kernel_pte_written(unsigned long, u32) {}

} // namespace vorel
