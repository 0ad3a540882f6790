// What the boot-memory tests put in place of the kernel log, the slab allocator and the
// page allocator's side of the hand-over, and the records the tests read back.
#pragma once

#include <string>
#include <vector>

#include <vorel/memblock.h>

namespace mbtest {

extern bool slab_available;

// The page allocator's side: which blocks were freed and which pages marked reserved.
struct freed_block {
    unsigned long pfn;
    unsigned int order;
    bool operator==(const freed_block &o) const { return pfn == o.pfn && order == o.order; }
};
extern std::vector<freed_block> freed_blocks;
extern std::vector<unsigned long> reserved_pfns;
extern std::vector<unsigned long> freed_reserved_pfns;
extern long totalram_added;
// The slab stand-in: flags of each kmalloc, pointers given to kfree, its area.
extern std::vector<unsigned> kmalloc_flags;
extern std::vector<const void *> kfreed;
extern vorel::phys_addr_t kmalloc_next, kmalloc_end;
extern int managed_resets;

// Returns the boot-memory record and every fake to its start state.
void reset();

} // namespace mbtest
