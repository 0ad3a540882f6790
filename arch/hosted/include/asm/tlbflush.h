// Kernel TLB flushes in the hosted build (the console's version of this header describes the
// real ones).  There is no hash table and no TLB: a kernel page mapped outside the linear map
// is a host mapping of its RAM page at the kernel address, made when its PTE is written and
// dropped by the flush that follows the PTE's clearing.  So, as on the console, a freed
// vmalloc page stays readable until the purge that flushes it, and faults afterwards; a PTE
// written over a page that is still mapped because its flush is missing stops the test.
#pragma once

#include <vorel/types.h>

namespace vorel {

void flush_tlb_kernel_range(unsigned long start, unsigned long end);
void kernel_pte_written(unsigned long addr, u32 pte);

struct mm_struct;
// The console's hash-table flushes of an address space's range or page: kernel addresses drop
// their host mappings; user ones have nothing cached (the walker reads the tables each time).
void hash__flush_range(mm_struct *mm, unsigned long start, unsigned long end);
void hash__flush_tlb_page(mm_struct *mm, unsigned long addr);

// The console removes the hash-table entries of count PTEs of the PTE page pmd (its physical
// address) from va on, in context ctx, clearing their hash-table bits.  Here no hash table
// exists: the bits are cleared as there, and the calls are counted for the tests (the last
// arguments kept).
void flush_hash_pages(unsigned long ctx, unsigned long va, u32 pmd, unsigned count);
struct hosted_hash_flush_record {
    unsigned calls;
    unsigned long ctx, va;
    u32 pmd;
    unsigned count;
};
extern hosted_hash_flush_record hosted_hash_flushes;

// The console's flush of a gathered unmap (its range, or the whole address space): user
// translations are not cached here; the calls are counted for the tests (whole-space ones
// apart, the last range kept).
struct mmu_gather;
void hash__flush_gather(mmu_gather *tlb);
struct hosted_gather_flush_record {
    unsigned calls, whole;
    unsigned long start, end;
};
extern hosted_gather_flush_record hosted_gather_flushes;

struct vm_area_struct;
// The console preloads the hash-table entry of a user PTE a fault just set; here nothing is
// cached, and the calls are counted for the tests (the last address kept).
void __update_mmu_cache(vm_area_struct *vma, unsigned long address, u32 *ptep);
struct hosted_mmu_cache_record {
    unsigned calls;
    unsigned long address;
};
extern hosted_mmu_cache_record hosted_mmu_cache_updates;

} // namespace vorel
