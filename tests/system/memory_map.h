// The console's RAM as the kernel is expected to see it, derived from wiisim's machine table:
// its banks and its reserved regions (a no-map region stays memory but is neither mapped nor
// System RAM; every region is kept from the boot allocator).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sim/machine/machine_table.h"

namespace systest {

struct span {
    uint64_t start, end; // [start, end)
};

// The no-map regions inside a bank, in address order.
inline std::vector<span> no_map_regions(const sim::mem_bank &b)
{
    std::vector<span> v;
    for (const sim::reserved_region &r : sim::reserved_regions)
        if (r.no_map && r.base >= b.base && uint64_t(r.base) + r.size <= uint64_t(b.base) + b.size)
            v.push_back({r.base, uint64_t(r.base) + r.size});
    std::sort(v.begin(), v.end(), [](const span &x, const span &y) { return x.start < y.start; });
    return v;
}

// Each bank cut at the edges of its no-map regions, the regions themselves kept when
// `with_regions` is set.
inline std::vector<span> cut_banks(bool with_regions)
{
    std::vector<span> v;
    for (const sim::mem_bank &b : sim::mem_banks) {
        uint64_t at = b.base;
        for (const span &r : no_map_regions(b)) {
            if (r.start > at)
                v.push_back({at, r.start});
            if (with_regions)
                v.push_back(r);
            at = r.end;
        }
        if (uint64_t(b.base) + b.size > at)
            v.push_back({at, uint64_t(b.base) + b.size});
    }
    return v;
}

// What the kernel maps and calls System RAM: each bank without its no-map regions.
inline std::vector<span> mapped_ram() { return cut_banks(false); }

// The memory ranges of the boot allocator: each bank, cut at the edges of its no-map regions
// (which are ranges of their own).
inline std::vector<span> memory_ranges() { return cut_banks(true); }

// Where a top-down boot allocation of `size` bytes aligned to `align` lands below `limit` in
// the first bank, clear of every reserved region; 0 when it does not fit.
inline uint64_t top_down_place(uint64_t size, uint64_t align, uint64_t limit)
{
    const sim::mem_bank &first = sim::mem_banks[0];
    uint64_t top = std::min<uint64_t>(uint64_t(first.base) + first.size, limit);
    if (top < size)
        return 0;
    uint64_t at = (top - size) & ~(align - 1);
    for (bool moved = true; moved && at >= first.base;) {
        moved = false;
        for (const sim::reserved_region &r : sim::reserved_regions)
            if (at < uint64_t(r.base) + r.size && r.base < at + size) {
                if (r.base < size)
                    return 0;
                at = (r.base - size) & ~(align - 1);
                moved = true;
            }
    }
    return at >= first.base ? at : 0;
}

} // namespace systest
