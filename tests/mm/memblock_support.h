// Boot memory for the boot-memory tests: the record returned to its start state between tests,
// and an independent model of the hand-over to check the real page allocator against.
#pragma once

#include <array>
#include <vector>

#include <vorel/memblock.h>

namespace mbtest {

// Returns the boot-memory record to its start state.
void reset();

// The page frames the hand-over must free, by the model: every whole page of memory below
// limit_pfn that no reservation touches and that is not a no-map range.
std::vector<bool> free_pages_model(unsigned long limit_pfn);
// The same as maximal aligned blocks (at most order 10), counted by order: what the buddy
// allocator's free lists hold when it had nothing else.
std::array<unsigned long, 11> free_blocks_model(const std::vector<bool> &free);
// The buddy allocator's free-list counts by order, over both zones.
std::array<unsigned long, 11> buddy_free_blocks();

} // namespace mbtest
