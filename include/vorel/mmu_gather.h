// A gathered unmap: the address space, the range whose translations must go, and whether the
// whole address space is being torn down or must be flushed whole.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct mm_struct;

struct mmu_gather {
    mm_struct *mm;
    unsigned long start, end;
    unsigned int fullmm : 1;         // the whole address space is being torn down
    unsigned int need_flush_all : 1; // flush everything, not just [start, end)
};

} // namespace vorel
