// The two lists against a plain model: one flag word per 256-byte unit of a 32 KiB space, for
// memory and for reserved.  Random adds, reservations, removals, frees, flag changes and
// allocations (both directions) with a fixed seed; after each step each list must be the
// model's maximal runs of equal flags, and every allocation the highest (or lowest) aligned
// fit inside one free range.
#include <algorithm>
#include <random>
#include <vector>

#include <hosted/trap.h>
#include <vorel/memblock.h>

#include "memblock_support.h"

using namespace vorel;

namespace {

constexpr phys_addr_t UNIT = 0x100;
constexpr unsigned UNITS = 128;
// Differs from 0, which stands for a unit that is present with no flags.
constexpr int ABSENT = -1;

// Both arrays are indexed by address / UNIT, so unit 16 covers 0x1000 to 0x10ff.
struct model {
    int memory[UNITS];
    int reserved[UNITS];

    model()
    {
        for (unsigned i = 0; i < UNITS; i++)
            memory[i] = reserved[i] = ABSENT;
    }

    // Only absent units take the new flags; units already present keep theirs. Adding units 4 to 7
    // with a flag while 4 and 5 are present with 0 marks just 6 and 7.
    static void add(int *m, unsigned b, unsigned n, u32 flags)
    {
        for (unsigned i = b; i < b + n && i < UNITS; i++)
            if (m[i] == ABSENT)
                m[i] = int(flags);
    }
    static void remove(int *m, unsigned b, unsigned n)
    {
        for (unsigned i = b; i < b + n && i < UNITS; i++)
            m[i] = ABSENT;
    }
    // Absent units must be skipped: clearing a bit in -1 would give a value other than ABSENT, and
    // the unit would count as present.
    static void setclr(int *m, unsigned b, unsigned n, bool set, u32 flag)
    {
        for (unsigned i = b; i < b + n && i < UNITS; i++)
            if (m[i] != ABSENT)
                m[i] = set ? (m[i] | int(flag)) : (m[i] & ~int(flag));
    }
    // Neighbouring units with different flags end a run. Units holding 0, 0, ABSENT, 0 at the
    // start give {0, 0x200} and {0x300, 0x100}, both with flags 0.
    static std::vector<memblock_extent> runs(const int *m)
    {
        std::vector<memblock_extent> out;
        for (unsigned i = 0; i < UNITS;) {
            if (m[i] == ABSENT) {
                i++;
                continue;
            }
            unsigned j = i;
            while (j < UNITS && m[j] == m[i])
                j++;
            out.push_back({i * UNIT, (j - i) * UNIT, u32(m[i])});
            i = j;
        }
        return out;
    }

    // Free ranges as the allocator sees them: each memory region (nomap ones skipped) minus
    // the reserved units, as maximal runs inside the region.
    std::vector<std::pair<phys_addr_t, phys_addr_t>> free_ranges() const
    {
        // Going through the runs of memory keeps a free range from crossing a change of flags,
        // even where the addresses are contiguous.
        std::vector<std::pair<phys_addr_t, phys_addr_t>> out;
        for (auto &r : runs(memory)) {
            if (r.flags & MEMBLOCK_NOMAP)
                continue;
            unsigned b = r.base / UNIT, e = (r.base + r.size) / UNIT;
            for (unsigned i = b; i < e;) {
                if (reserved[i] != ABSENT) {
                    i++;
                    continue;
                }
                unsigned j = i;
                while (j < e && reserved[j] == ABSENT)
                    j++;
                out.push_back({i * UNIT, j * UNIT});
                i = j;
            }
        }
        return out;
    }

    // Returns the address an allocation must get, or 0 when nothing fits.
    phys_addr_t find(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end, bool up) const
    {
        // No result lies below 0x1000, which leaves 0 free to mean failure.
        start = std::max(start, phys_addr_t(0x1000));
        // An end of 0 or 1 means no upper limit.
        if (end <= 1)
            end = PHYS_ADDR_MAX;
        // An end below start becomes an empty window, and std::clamp needs its bounds in order.
        end = std::max(start, end);
        phys_addr_t best = 0;
        for (auto [s, e] : free_ranges()) {
            s = std::clamp(s, start, end);
            e = std::clamp(e, start, end);
            if (up) {
                // Rounds up: s = 0x1300 with align 0x400 gives 0x1400. Testing a < e first keeps e
                // - a from wrapping.
                phys_addr_t a = (s + align - 1) & ~(align - 1);
                if (a < e && e - a >= size && (!best || a < best))
                    best = a;
            } else if (e >= size) {
                // Rounds down, so the block may end before e: e = 0x2000, size 0x300 and align
                // 0x400 give 0x1c00. The test e >= size keeps the subtraction from wrapping.
                phys_addr_t a = (e - size) & ~(align - 1);
                if (a >= s && a > best)
                    best = a;
            }
        }
        return best;
    }
};

// True only for a trap entry flagged as a warning; a null entry gives false.
bool ignore_warnings(unsigned long, const bug_entry *bug) { return bug && (bug->flags & BUGFLAG_WARNING); }

TEST(memblock_model, random_operations_match_a_per_unit_model)
{
    constexpr unsigned seed = 20261221;
    std::mt19937 rng(seed);
    // Empties both lists, to agree with a new model in which every unit is absent.
    mbtest::reset();
    hosted_trap_handler = ignore_warnings;
    model m;
    auto pick = [&](unsigned n) { return unsigned(rng() % n); };
    unsigned allocs = 0, failed_allocs = 0;
    unsigned long most_regions = 0;

    for (int step = 0; step < 4000; step++) {
        // The range never passes the end of the space and may be empty: b = 120 allows n from 0 to
        // 8. An empty operation must succeed and change nothing.
        unsigned b = pick(UNITS), n = pick(std::min(24u, UNITS - b + 1));
        phys_addr_t base = b * UNIT, size = n * UNIT;
        // Kinds 6 to 9 all reach the default case, so about four steps in ten allocate.
        unsigned kind = pick(10);
        int ret = 0;
        switch (kind) {
        case 0:
        case 1: {
            u32 flags = pick(4) == 0 ? MEMBLOCK_HOTPLUG : 0;
            ret = memblock_add_node(base, size, 0, flags);
            model::add(m.memory, b, n, flags);
            break;
        }
        case 2: {
            u32 flags = pick(3) == 0 ? MEMBLOCK_RSRV_KERN : 0;
            ret = __memblock_reserve(base, size, NUMA_NO_NODE, flags);
            model::add(m.reserved, b, n, flags);
            break;
        }
        case 3:
            ret = memblock_remove(base, size);
            model::remove(m.memory, b, n);
            break;
        case 4:
            ret = memblock_phys_free(base, size);
            model::remove(m.reserved, b, n);
            break;
        case 5: {
            bool set = pick(2);
            u32 flag = pick(2) ? MEMBLOCK_NOMAP : MEMBLOCK_HOTPLUG;
            ret = memblock_setclr_flag(&memblock.memory, base, size, set, flag);
            model::setclr(m.memory, b, n, set, flag);
            break;
        }
        default: {
            bool up = pick(2);
            phys_addr_t align = UNIT << pick(5);
            phys_addr_t start = pick(3) ? 0 : pick(UNITS) * UNIT;
            // May fall below start, which exercises the empty window.
            phys_addr_t end = pick(3) ? 0 : pick(UNITS + 1) * UNIT;
            // Whole units with alignments of 0x100 to 0x1000 keep each result on a unit boundary,
            // so the division by UNIT below is exact.
            size = (1 + pick(8)) * UNIT;
            memblock_set_bottom_up(up);
            // Computed before the call, from the state the allocator is about to see.
            phys_addr_t want = m.find(size, align, start, end, up);
            phys_addr_t got = memblock_phys_alloc_range(size, align, start, end);
            ASSERT_EQ(got, want) << "seed " << seed << " step " << step << (up ? " bottom-up" : " top-down")
                                 << " size " << size << " align " << align << " start " << start << " end " << end;
            (got ? allocs : failed_allocs)++;
            // A failed allocation must leave both lists as they were, so the model is not touched.
            if (got)
                model::add(m.reserved, got / UNIT, size / UNIT, MEMBLOCK_RSRV_KERN);
            break;
        }
        }
        ASSERT_EQ(ret, 0) << "seed " << seed << " step " << step;
        auto check = [&](const memblock_list &l, const int *units, const char *name) {
            auto want = model::runs(units);
            std::vector<memblock_extent> got(l.regions, l.regions + l.count);
            bool same = got.size() == want.size();
            phys_addr_t total = 0;
            // A difference in count already makes same false, which keeps want[i] in range.
            for (size_t i = 0; same && i < got.size(); i++)
                same = got[i].base == want[i].base && got[i].size == want[i].size && got[i].flags == want[i].flags;
            for (auto &r : want)
                total += r.size;
            ASSERT_TRUE(same) << name << ": seed " << seed << " step " << step << " kind " << kind << " base "
                              << base << " size " << size << ": " << got.size() << " regions, model " << want.size();
            // The byte total is kept apart from the regions, so it could be wrong while they
            // match.
            ASSERT_EQ(l.total_bytes, total) << name << ": seed " << seed << " step " << step;
        };
        // Both lists are compared whatever the step changed, which catches an operation on one
        // disturbing the other.
        check(memblock.memory, m.memory, "memory");
        check(memblock.reserved, m.reserved, "reserved");
        most_regions = std::max({most_regions, memblock.memory.count, memblock.reserved.count});
    }
    // The walk reached both outcomes and crowded lists.
    EXPECT_GT(allocs, 100u);
    EXPECT_GT(failed_allocs, 100u);
    EXPECT_GT(most_regions, 20ul);
    // The handler is global, so it is cleared before other tests run.
    hosted_trap_handler = nullptr;
}

} // namespace
