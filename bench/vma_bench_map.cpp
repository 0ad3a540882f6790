// The std::map side of the find_vma benchmark: the areas by their ends, so that upper_bound
// finds the first area ending above an address.
#include <map>

namespace {
std::map<unsigned long, unsigned long> by_end; // end -> start
} // namespace

unsigned long bench_area_end_above(unsigned long addr)
{
    auto it = by_end.upper_bound(addr);
    return it == by_end.end() ? 0 : it->second;
}

void bench_area_add(unsigned long start, unsigned long end) { by_end[end] = start; }
