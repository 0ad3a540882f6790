// Kernel TLB flushes on the console (arch/powerpc/mm/tlb_hash_target.cpp): the hashed page
// table is a cache of the page tables, so a flush removes the hash-table entries of the range's
// PTEs that may have one, and their TLB entries.  The hosted layer's version of this header
// keeps its host mappings of kernel pages in step instead.
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

// Drops the translations of [start, end) (kernel addresses).
void flush_tlb_kernel_range(unsigned long start, unsigned long end);

// A kernel PTE was written: nothing to do here (the hash table is filled on demand).
__always_inline void kernel_pte_written(unsigned long, u32) {}

} // namespace vorel
