// Boot memory regions: merging and splitting of the two lists, reservations across regions and
// across the console's MEM1/MEM2 hole, top-down and bottom-up allocation with alignment and
// limits, memory limits, array doubling, the free-range iteration and the report text.
#include <algorithm>
#include <set>
#include <vector>

#include <hosted/trap.h>
#include <vorel/memblock.h>
#include <vorel/printk.h>

#include <asm/page.h>

#include "memblock_support.h"
#include <asm/alloc_fault.h>
#include <tests/shared/kernel_boot.h>
#include <vorel/gfp.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/slab.h>
#include <vorel/vmstat.h>
#include "../../mm/slab.h"
#include <tests/shared/printk_capture.h>
#include "../../mm/memblock_deps.h"
#include "../../mm/memblock_pages.h"
#include <vorel/errno.h>
#include <vorel/pfn.h>

using namespace vorel;

namespace vorel {
// Lives in the namespace of memblock_extent because std::vector's comparison and the test macros
// find it by argument-dependent lookup. Base, size and flags are what counts as equal throughout
// these tests.
inline bool operator==(const memblock_extent &a, const memblock_extent &b)
{
    return a.base == b.base && a.size == b.size && a.flags == b.flags;
}
inline void PrintTo(const memblock_extent &r, std::ostream *os)
{
    // Three 32-bit values print as at most 36 characters, so 64 bytes leave room to spare.
    char buf[64];
    snprintf(buf, sizeof(buf), "{0x%x, 0x%x, 0x%x}", r.base, r.size, r.flags);
    *os << buf;
}
} // namespace vorel

namespace {

// The two banks leave a hole at [0x1800000, 0x10000000). Many cases below place a range across it,
// because a reservation may cover the hole while memory and free ranges may not.
constexpr phys_addr_t MEM1_BASE = 0x00000000, MEM1_SIZE = 0x01800000;
constexpr phys_addr_t MEM2_BASE = 0x10000000, MEM2_SIZE = 0x04000000;
constexpr phys_addr_t MEM2_END = MEM2_BASE + MEM2_SIZE;
constexpr u32 K = MEMBLOCK_RSRV_KERN;

using regions = std::vector<memblock_extent>;
// Half open, with an end rather than a size, unlike memblock_extent. In the tables {0x101000,
// MEM1_SIZE} as a range ends at 0x1800000, while the same pair in a region would be a base and a
// length.
struct range {
    phys_addr_t start, end;
    bool operator==(const range &o) const { return start == o.start && end == o.end; }
};
using ranges = std::vector<range>;

void PrintTo(const range &r, std::ostream *os)
{
    char buf[48];
    snprintf(buf, sizeof(buf), "[0x%x, 0x%x)", r.start, r.end);
    *os << buf;
}

// Copies the entries in use, not the whole capacity of the array.
regions list_of(const memblock_list &l)
{
    return regions(l.regions, l.regions + l.count);
}

// The list's regions, and its invariants: sorted, disjoint, touching neighbours differ in
// flags, total_bytes the sum of the sizes.
void expect_list(const memblock_list &l, const regions &want, const char *what = "")
{
    // Passing list_of(l) as the wanted value makes this line trivially true and leaves just the
    // invariants below; the doubling tests use that when the list is too long to write out.
    EXPECT_EQ(list_of(l), want) << what;
    phys_addr_t total = 0;
    for (unsigned long i = 0; i < l.count; i++) {
        total += l.regions[i].size;
        if (i) {
            const memblock_extent &p = l.regions[i - 1], &r = l.regions[i];
            EXPECT_LE(p.base + p.size, r.base) << what << " region " << i;
            // Touching is allowed when the flags differ. For example [0x1000, 0x2000) with the
            // hotplug flag next to [0x2000, 0x3000) without it is a correct list, and the same two
            // with equal flags are not.
            EXPECT_FALSE(p.base + p.size == r.base && p.flags == r.flags) << what << " unmerged " << i;
        }
    }
    EXPECT_EQ(l.total_bytes, total) << what;
}

// Collects memory minus reservations in ascending order. A range ends at a region boundary as well
// as at a reservation, so neighbours with different flags come out as separate ranges.
ranges free_ranges(u32 flags = MEMBLOCK_NONE)
{
    ranges out;
    phys_addr_t s, e;
    u64 i;
    for_each_free_mem_range(i, NUMA_NO_NODE, flags, &s, &e, nullptr)
        out.push_back({s, e});
    return out;
}

// The same walk from the top down, which must yield the same ranges in the opposite order. Each
// range still has its lower address first.
ranges free_ranges_reverse(u32 flags = MEMBLOCK_NONE)
{
    ranges out;
    phys_addr_t s, e;
    u64 i;
    for_each_free_mem_range_reverse(i, NUMA_NO_NODE, flags, &s, &e, nullptr)
        out.push_back({s, e});
    return out;
}

// A void function because the ASSERT macros return from the function they are in. A failure here
// ends the helper, not the test that called it.
void console_memory()
{
    ASSERT_EQ(memblock_add(MEM1_BASE, MEM1_SIZE), 0);
    ASSERT_EQ(memblock_add(MEM2_BASE, MEM2_SIZE), 0);
}

// Counts warning reports (a once-only site reports once per test) and lets them continue.
int warnings;
std::set<unsigned long> once_sites;
// Returning false leaves the trap unhandled, which is the answer for anything that is not a
// warning. Returning true lets execution continue after the warning.
bool count_warning(unsigned long addr, const bug_entry *bug)
{
    if (!bug || !(bug->flags & BUGFLAG_WARNING))
        return false;
    // The address identifies the site: insert reports false for one already seen, so a second hit
    // is accepted but not counted. The set is emptied in SetUp and not by mbtest::reset, so two
    // table cases in one test that hit the same once-only site would count 1 and then 0.
    if ((bug->flags & BUGFLAG_ONCE) && !once_sites.insert(addr).second)
        return true;
    warnings++;
    return true;
}

class memblock_test : public testing::Test {
protected:
    void SetUp() override
    {
        mbtest::reset();
        warnings = 0;
        once_sites.clear();
        // The handler is a global hook, so TearDown takes it away again; otherwise warnings in
        // tests of other fixtures would be swallowed by the counter here.
        hosted_trap_handler = count_warning;
    }
    void TearDown() override { hosted_trap_handler = nullptr; }
};

// One step of a sequence: add to memory, reserve, remove, free a reservation.
struct op {
    char kind; // 'a' add, 'r' reserve, 'm' remove, 'f' free reserved
    phys_addr_t base, size;
    // Used by 'a' and 'r'; the other two kinds act on an address range whatever its flags are.
    u32 flags;
};

void run(const std::vector<op> &ops)
{
    for (auto &o : ops) {
        int ret = 0;
        switch (o.kind) {
        case 'a': ret = memblock_add_node(o.base, o.size, 0, o.flags); break;
        case 'r': ret = __memblock_reserve(o.base, o.size, NUMA_NO_NODE, o.flags); break;
        case 'm': ret = memblock_remove(o.base, o.size); break;
        case 'f': ret = memblock_phys_free(o.base, o.size); break;
        }
        // Stops at the first failing step, so the list checked afterwards would be the one left by
        // the steps before it.
        ASSERT_EQ(ret, 0);
    }
}

// ---- Adding: merges of overlapping and adjacent ranges ----

struct add_case {
    const char *name;
    std::vector<op> ops;
    regions want;
    int warnings;
};

// "Overlap extends" joins [0x1000, 0x3000) and [0x2000, 0x5000) into one region of size 0x4000.
// Where the flags conflict, the region already present keeps its own: adding [0x1000, 0x4000) as
// hotplug around [0x2000, 0x3000) fills just the page on each side, which leaves three regions.
// 0xfffff000 + 0x2000 would wrap in 32 bits, so the size is cut to 0xfff and the end stays at
// 0xffffffff, one byte short of the full page.
const add_case add_cases[] = {
    {"adjacent above merges", {{'a', 0x1000, 0x1000, 0}, {'a', 0x2000, 0x1000, 0}}, {{0x1000, 0x2000, 0}}, 0},
    {"adjacent below merges", {{'a', 0x2000, 0x1000, 0}, {'a', 0x1000, 0x1000, 0}}, {{0x1000, 0x2000, 0}}, 0},
    {"overlap extends", {{'a', 0x1000, 0x2000, 0}, {'a', 0x2000, 0x3000, 0}}, {{0x1000, 0x4000, 0}}, 0},
    {"overlap below extends", {{'a', 0x3000, 0x2000, 0}, {'a', 0x1000, 0x2800, 0}}, {{0x1000, 0x4000, 0}}, 0},
    {"contained changes nothing", {{'a', 0x1000, 0x4000, 0}, {'a', 0x2000, 0x1000, 0}}, {{0x1000, 0x4000, 0}}, 0},
    {"spanning several fills the gaps",
     {{'a', 0x2000, 0x1000, 0}, {'a', 0x5000, 0x1000, 0}, {'a', 0x8000, 0x1000, 0}, {'a', 0x1000, 0x9000, 0}},
     {{0x1000, 0x9000, 0}}, 0},
    {"bridging two regions", {{'a', 0x1000, 0x1000, 0}, {'a', 0x3000, 0x1000, 0}, {'a', 0x2000, 0x1000, 0}},
     {{0x1000, 0x3000, 0}}, 0},
    {"disjoint stays sorted", {{'a', 0x5000, 0x1000, 0}, {'a', 0x1000, 0x1000, 0}, {'a', 0x3000, 0x1000, 0}},
     {{0x1000, 0x1000, 0}, {0x3000, 0x1000, 0}, {0x5000, 0x1000, 0}}, 0},
    {"adjacent with other flags stays apart",
     {{'a', 0x1000, 0x1000, MEMBLOCK_HOTPLUG}, {'a', 0x2000, 0x1000, 0}},
     {{0x1000, 0x1000, MEMBLOCK_HOTPLUG}, {0x2000, 0x1000, 0}}, 0},
    {"flagged range over other flags warns and fills only the gaps",
     {{'a', 0x2000, 0x1000, 0}, {'a', 0x1000, 0x3000, MEMBLOCK_HOTPLUG}},
     {{0x1000, 0x1000, MEMBLOCK_HOTPLUG}, {0x2000, 0x1000, 0}, {0x3000, 0x1000, MEMBLOCK_HOTPLUG}}, 1},
    {"zero size adds nothing", {{'a', 0x1000, 0, 0}}, {}, 0},
    {"size past the top is clipped", {{'a', 0xfffff000, 0x2000, 0}}, {{0xfffff000, 0xfff, 0}}, 0},
    {"the console's banks keep their hole",
     {{'a', MEM2_BASE, MEM2_SIZE, 0}, {'a', MEM1_BASE, MEM1_SIZE, 0}},
     {{MEM1_BASE, MEM1_SIZE, 0}, {MEM2_BASE, MEM2_SIZE, 0}}, 0},
};

TEST_F(memblock_test, add_merges_overlapping_and_adjacent_ranges)
{
    for (auto &c : add_cases) {
        // SetUp runs once for the test, not once for each case, so the loop has to restore the
        // record and the counter itself.
        mbtest::reset();
        warnings = 0;
        run(c.ops);
        expect_list(memblock.memory, c.want, c.name);
        EXPECT_EQ(warnings, c.warnings) << c.name;
    }
}

// ---- Reservations inside and across regions, and the free ranges they leave ----

struct reserve_case {
    const char *name;
    std::vector<op> ops;
    regions reserved;
    ranges free;
};

// Reservations are kept whether or not memory lies under them: the one at 0x20000000 is listed but
// changes no free range. In "freeing across the hole" the reservation is [0x1700000, 0x10100000)
// and the freed part [0x1800000, 0x10080000). That leaves a piece of 0x100000 bytes at the end of
// MEM1 and one of 0x80000 bytes in MEM2, and the free ranges gain [0x10000000, 0x10080000) but
// nothing from the hole.
const reserve_case reserve_cases[] = {
    {"inside MEM1", {{'r', 0x100000, 0x1000, 0}}, {{0x100000, 0x1000, 0}},
     {{0, 0x100000}, {0x101000, MEM1_SIZE}, {MEM2_BASE, MEM2_END}}},
    {"across two reservations merges them",
     {{'r', 0x100000, 0x1000, 0}, {'r', 0x103000, 0x1000, 0}, {'r', 0x100800, 0x3000, 0}},
     {{0x100000, 0x4000, 0}}, {{0, 0x100000}, {0x104000, MEM1_SIZE}, {MEM2_BASE, MEM2_END}}},
    {"across the MEM1/MEM2 hole", {{'r', 0x17ff000, 0x10001000 - 0x17ff000, 0}},
     {{0x17ff000, 0x10001000 - 0x17ff000, 0}}, {{0, 0x17ff000}, {0x10001000, MEM2_END}}},
    {"covering all of MEM2", {{'r', MEM2_BASE, MEM2_SIZE, 0}}, {{MEM2_BASE, MEM2_SIZE, 0}}, {{0, MEM1_SIZE}}},
    {"freeing the middle splits it", {{'r', 0x100000, 0x4000, 0}, {'f', 0x101000, 0x1000, 0}},
     {{0x100000, 0x1000, 0}, {0x102000, 0x2000, 0}},
     {{0, 0x100000}, {0x101000, 0x102000}, {0x104000, MEM1_SIZE}, {MEM2_BASE, MEM2_END}}},
    {"freeing across two reservations trims both",
     {{'r', 0x100000, 0x2000, 0}, {'r', 0x104000, 0x2000, 0}, {'f', 0x101000, 0x4000, 0}},
     {{0x100000, 0x1000, 0}, {0x105000, 0x1000, 0}},
     {{0, 0x100000}, {0x101000, 0x105000}, {0x106000, MEM1_SIZE}, {MEM2_BASE, MEM2_END}}},
    {"freeing across the hole", {{'r', 0x1700000, 0x10100000 - 0x1700000, 0}, {'f', 0x1800000, MEM2_BASE - 0x1800000 + 0x80000, 0}},
     {{0x1700000, 0x100000, 0}, {0x10080000, 0x80000, 0}},
     {{0, 0x1700000}, {MEM2_BASE, 0x10080000}, {0x10100000, MEM2_END}}},
    {"kernel and plain reservations stay apart", {{'r', 0x100000, 0x1000, 0}, {'r', 0x101000, 0x1000, K}},
     {{0x100000, 0x1000, 0}, {0x101000, 0x1000, K}}, {{0, 0x100000}, {0x102000, MEM1_SIZE}, {MEM2_BASE, MEM2_END}}},
    {"reservation outside memory", {{'r', 0x20000000, 0x1000, 0}}, {{0x20000000, 0x1000, 0}},
     {{0, MEM1_SIZE}, {MEM2_BASE, MEM2_END}}},
};

TEST_F(memblock_test, reservations_inside_and_across_regions)
{
    for (auto &c : reserve_cases) {
        mbtest::reset();
        console_memory();
        run(c.ops);
        expect_list(memblock.reserved, c.reserved, c.name);
        // Reserving and freeing work on the reserved list alone, so the memory list has to be the
        // same after every case.
        expect_list(memblock.memory, {{MEM1_BASE, MEM1_SIZE, 0}, {MEM2_BASE, MEM2_SIZE, 0}}, c.name);
        EXPECT_EQ(free_ranges(), c.free) << c.name;
        ranges rev = c.free;
        std::reverse(rev.begin(), rev.end());
        EXPECT_EQ(free_ranges_reverse(), rev) << c.name;
    }
}

TEST_F(memblock_test, remove_splits_and_crosses_the_hole)
{
    console_memory();
    ASSERT_EQ(memblock_remove(0x100000, 0x1000), 0);
    expect_list(memblock.memory, {{0, 0x100000, 0}, {0x101000, MEM1_SIZE - 0x101000, 0}, {MEM2_BASE, MEM2_SIZE, 0}});
    // The size is chosen so that the removed range ends at 0x10001000. It trims the end of the
    // second piece of MEM1 and the first page of MEM2, and passes over the hole without an error.
    ASSERT_EQ(memblock_remove(0x1000000, MEM2_BASE + 0x1000 - 0x1000000), 0);
    expect_list(memblock.memory, {{0, 0x100000, 0}, {0x101000, 0x1000000 - 0x101000, 0},
                                  {MEM2_BASE + 0x1000, MEM2_SIZE - 0x1000, 0}});
    // Takes out everything that is left. The list then has a count of 0, and its first entry must
    // be cleared too, not left with the old values.
    ASSERT_EQ(memblock_remove(0, PHYS_ADDR_MAX), 0);
    expect_list(memblock.memory, {});
    EXPECT_EQ(memblock.memory.regions[0], (memblock_extent{0, 0, 0}));
    // An emptied list takes a new first range again.
    ASSERT_EQ(memblock_add(0x5000, 0x1000), 0);
    expect_list(memblock.memory, {{0x5000, 0x1000, 0}});
}

// ---- Flags ----

struct flag_case {
    const char *name;
    // The mark and clear functions share this signature, which lets one table drive them all.
    int (*fn)(phys_addr_t, phys_addr_t);
    phys_addr_t base, size;
    regions want;
};

// A mark splits a region at the edges of the range and touches memory only. Across the hole,
// [0x1700000, 0x10100000) flags the last 0x100000 bytes of MEM1 and the first 0x100000 of MEM2;
// the two pieces have equal flags but do not touch, so they stay two regions. Marking a whole bank
// needs no split, and clearing a flag that is not set must not leave one behind.
const flag_case flag_cases[] = {
    {"nomap inside MEM1 splits it", memblock_mark_nomap, 0x100000, 0x100000,
     {{0, 0x100000, 0}, {0x100000, 0x100000, MEMBLOCK_NOMAP}, {0x200000, MEM1_SIZE - 0x200000, 0}, {MEM2_BASE, MEM2_SIZE, 0}}},
    {"nomap across the hole marks both ends", memblock_mark_nomap, 0x1700000, 0x10100000 - 0x1700000,
     {{0, 0x1700000, 0}, {0x1700000, 0x100000, MEMBLOCK_NOMAP}, {MEM2_BASE, 0x100000, MEMBLOCK_NOMAP},
      {0x10100000, MEM2_SIZE - 0x100000, 0}}},
    {"hotplug over all of MEM2", memblock_mark_hotplug, MEM2_BASE, MEM2_SIZE,
     {{MEM1_BASE, MEM1_SIZE, 0}, {MEM2_BASE, MEM2_SIZE, MEMBLOCK_HOTPLUG}}},
    {"scratch at the start of MEM1", memblock_mark_kho_scratch, 0, 0x1000,
     {{0, 0x1000, MEMBLOCK_KHO_SCRATCH}, {0x1000, MEM1_SIZE - 0x1000, 0}, {MEM2_BASE, MEM2_SIZE, 0}}},
    {"clearing an unset flag changes nothing", memblock_clear_nomap, 0x100000, 0x1000,
     {{MEM1_BASE, MEM1_SIZE, 0}, {MEM2_BASE, MEM2_SIZE, 0}}},
};

TEST_F(memblock_test, flags_split_regions_and_clearing_merges_them_back)
{
    for (auto &c : flag_cases) {
        mbtest::reset();
        console_memory();
        ASSERT_EQ(c.fn(c.base, c.size), 0) << c.name;
        expect_list(memblock.memory, c.want, c.name);
    }

    mbtest::reset();
    console_memory();
    ASSERT_EQ(memblock_mark_nomap(0x100000, 0x100000), 0);
    // A no-map range still counts as memory; it just stops being mappable memory. The two queries
    // differ in that one point.
    EXPECT_TRUE(memblock_is_memory(0x150000));
    EXPECT_FALSE(memblock_is_map_memory(0x150000));
    EXPECT_TRUE(memblock_is_map_memory(0x250000));
    ASSERT_EQ(memblock_clear_nomap(0x100000, 0x100000), 0);
    expect_list(memblock.memory, {{MEM1_BASE, MEM1_SIZE, 0}, {MEM2_BASE, MEM2_SIZE, 0}});

    // Reserved-list flags.
    ASSERT_EQ(memblock_reserve(0x100000, 0x3000), 0);
    ASSERT_EQ(memblock_reserved_mark_noinit(0x101000, 0x1000), 0);
    ASSERT_EQ(memblock_reserved_mark_kern(0x102000, 0x1000), 0);
    // One reservation of three pages has become three, as each page now has different flags and
    // equal flags are the condition for merging.
    expect_list(memblock.reserved, {{0x100000, 0x1000, 0}, {0x101000, 0x1000, MEMBLOCK_RSRV_NOINIT}, {0x102000, 0x1000, K}});

    // Mirror marks only in the kernel-core-in-mirror mode, and then records that mirror exists.
    EXPECT_EQ(memblock_mark_mirror(MEM2_BASE, 0x1000), 0);
    EXPECT_FALSE(memblock_has_mirror());
    EXPECT_EQ(memblock.memory.count, 2u);
    mirrored_kernelcore = true;
    EXPECT_EQ(memblock_mark_mirror(MEM2_BASE, 0x1000), 0);
    EXPECT_TRUE(memblock_has_mirror());
    EXPECT_EQ(memblock.memory.regions[1], (memblock_extent{MEM2_BASE, 0x1000, MEMBLOCK_MIRROR}));
}

// ---- Allocation ----

struct alloc_case {
    const char *name;
    bool bottom_up;
    // The allocator's current limit, applied on top of the window below. PHYS_ADDR_MAX means no
    // limit.
    phys_addr_t limit;
    // The window is [start, end), and an end of 0 stands for the current limit.
    phys_addr_t size, align, start, end;
    // The expected address, or 0 for failure. The two cannot be confused because page zero is not
    // handed out.
    phys_addr_t want;
};

// Console memory with the kernel image reserved at [0, 4 MiB) and 64 KiB reserved at the top
// of MEM2: the highest free byte is below 0x13ff0000.
const alloc_case alloc_cases[] = {
    {"top of MEM2", false, PHYS_ADDR_MAX, 0x1000, 0x1000, 0, 0, 0x13fef000},
    {"top with 1 MiB alignment", false, PHYS_ADDR_MAX, 0x1000, 0x100000, 0, 0, 0x13f00000},
    {"odd size, cache-line alignment", false, PHYS_ADDR_MAX, 100, 32, 0, 0, 0x13feff80},
    {"window ending in MEM1", false, PHYS_ADDR_MAX, 0x2000, 0x1000, 0, 0x1800000, 0x17fe000},
    {"window inside the hole", false, PHYS_ADDR_MAX, 0x1000, 0x1000, 0x1800000, 0x10000000, 0},
    {"window across the hole, MEM2 part too small", false, PHYS_ADDR_MAX, 0x2000, 0x1000, 0x1700000,
     0x10001000, 0x17fe000},
    {"window across the hole, MEM2 part fits", false, PHYS_ADDR_MAX, 0x1000, 0x1000, 0x1700000,
     0x10001000, 0x10000000},
    {"larger than any free range", false, PHYS_ADDR_MAX, 0x4000000, 0x1000, 0, 0, 0},
    {"exactly the largest free range", false, PHYS_ADDR_MAX, 0x3ff0000, 0x1000, 0, 0, 0x10000000},
    {"current limit in MEM1", false, 0x1000000, 0x1000, 0x1000, 0, 0, 0xfff000},
    {"current limit with the no-leak-trace end", false, 0x1000000, 0x1000, 0x1000, 0, 1, 0xfff000},
    {"current limit below the kernel", false, 0x400000, 0x1000, 0x1000, 0, 0, 0},
    {"bottom-up: first free byte above the kernel", true, PHYS_ADDR_MAX, 0x1000, 0x1000, 0, 0, 0x400000},
    {"bottom-up with alignment", true, PHYS_ADDR_MAX, 0x1000, 0x100000, 0x401000, 0, 0x500000},
    {"bottom-up crossing to MEM2", true, PHYS_ADDR_MAX, 0x200000, 0x1000, 0x1700000, 0, MEM2_BASE},
    {"bottom-up, too large", true, PHYS_ADDR_MAX, 0x4000000, 0x1000, 0, 0, 0},
};

TEST_F(memblock_test, allocation_from_the_top_with_alignment_and_limits)
{
    for (auto &c : alloc_cases) {
        mbtest::reset();
        console_memory();
        ASSERT_EQ(memblock_reserve(0, 0x400000), 0);
        ASSERT_EQ(memblock_reserve(0x13ff0000, 0x10000), 0);
        // Limit and direction are set for each case, after the two reservations, so that they
        // affect just the allocation under test.
        memblock_set_current_limit(c.limit);
        memblock_set_bottom_up(c.bottom_up);
        phys_addr_t reserved_before = memblock_reserved_size();

        phys_addr_t got = memblock_phys_alloc_range(c.size, c.align, c.start, c.end);
        EXPECT_EQ(got, c.want) << c.name;
        if (c.want) {
            EXPECT_TRUE(memblock_is_reserved(got)) << c.name;
            // Allocations carry the kernel flag and the two plain reservations above do not, so
            // this sum is the new block alone.
            EXPECT_EQ(memblock_reserved_kern_size(PHYS_ADDR_MAX, NUMA_NO_NODE), c.size) << c.name;
            // The exact size is recorded, without rounding: the 100-byte case adds 100 bytes even
            // though its alignment skips 28 more.
            EXPECT_EQ(memblock_reserved_size(), reserved_before + c.size) << c.name;
        } else {
            EXPECT_EQ(memblock_reserved_size(), reserved_before) << c.name;
        }
    }
}

// A physical address of 0 means failure, so page zero must not be a valid result. In [0, 0x3000) a
// request for all three pages fails, although they are free, and a top-down request ending at
// 0x2000 gets 0x1000. After that, bottom-up yields 0x2000 and then 0, with page zero still unused.
TEST_F(memblock_test, page_zero_is_never_handed_out)
{
    ASSERT_EQ(memblock_add(0, 0x3000), 0);
    EXPECT_EQ(memblock_phys_alloc_range(0x3000, 0x1000, 0, 0), 0u);
    EXPECT_EQ(memblock_phys_alloc_range(0x1000, 0x1000, 0, 0x2000), 0x1000u);
    memblock_set_bottom_up(true);
    EXPECT_EQ(memblock_phys_alloc_range(0x1000, 0x1000, 0, 0), 0x2000u);
    EXPECT_EQ(memblock_phys_alloc_range(0x1000, 0x1000, 0, 0), 0u);
}

TEST_F(memblock_test, successive_allocations_merge_into_one_kernel_reservation)
{
    console_memory();
    ASSERT_EQ(memblock_reserve(0x13ff0000, 0x10000), 0);
    EXPECT_EQ(memblock_phys_alloc(0x1000, 0x1000), 0x13fef000u);
    EXPECT_EQ(memblock_phys_alloc(0x1000, 0x1000), 0x13fee000u);
    EXPECT_EQ(memblock_phys_alloc_try_nid(0x2000, 0x1000, 0), 0x13fec000u);
    // The three blocks grow downwards and join into [0x13fec000, 0x13ff0000). That region touches
    // the plain one at 0x13ff0000, but the kernel flag keeps them apart.
    expect_list(memblock.reserved, {{0x13fec000, 0x4000, K}, {0x13ff0000, 0x10000, 0}});
    // The estimate subtracts the 0x4000 bytes of kernel reservations and leaves the plain 64 KiB
    // in, which gives 0x57fc pages.
    EXPECT_EQ(memblock_estimated_nr_free_pages(), (MEM1_SIZE + MEM2_SIZE - 0x4000) / PAGE_SIZE);
}

TEST_F(memblock_test, virtual_allocations_are_zeroed_unless_raw)
{
    console_memory();
    auto *top = static_cast<u8 *>(__va(MEM2_END - 0x2000));
    // Dirties the two pages that the next two allocations will get, so that the raw form can be
    // seen to leave them and the normal form to clear them.
    memset(top, 0xa5, 0x2000);

    auto *raw = static_cast<u8 *>(memblock_alloc_try_nid_raw(0x1000, 0x1000, 0, 0, NUMA_NO_NODE));
    ASSERT_EQ(raw, top + 0x1000);
    EXPECT_EQ(raw[0], 0xa5);
    EXPECT_EQ(raw[0xfff], 0xa5);

    auto *zeroed = static_cast<u8 *>(memblock_alloc(0x1000, 0x1000));
    ASSERT_EQ(zeroed, top);
    EXPECT_TRUE(std::all_of(zeroed, zeroed + 0x1000, [](u8 b) { return b == 0; }));

    auto *exact = static_cast<u8 *>(memblock_alloc_exact_nid_raw(0x1000, 0x1000, 0, 0, 0));
    EXPECT_EQ(exact, top - 0x1000);
}

TEST_F(memblock_test, virtual_allocation_windows)
{
    console_memory();
    // A lower bound above all memory is dropped on the retry.
    EXPECT_EQ(memblock_alloc_try_nid(0x1000, 0x1000, MEM2_END, 0, NUMA_NO_NODE), __va(MEM2_END - 0x1000));
    // The upper bound is lowered to the current limit.
    memblock_set_current_limit(0x1000000);
    // MEM2_END is above the limit of 0x1000000, so the search ends at the limit and yields its
    // last page, 0xfff000. The limit itself must not be changed by the request.
    EXPECT_EQ(memblock_alloc_try_nid(0x1000, 0x1000, 0, MEM2_END, 0), __va(0xfff000));
    EXPECT_EQ(memblock_get_current_limit(), 0x1000000u);
    // Nothing fits: NULL, and nothing was reserved.
    phys_addr_t before = memblock_reserved_size();
    // 32 MiB cannot fit below the 16 MiB limit, and dropping the lower bound does not help because
    // it is 0 already.
    EXPECT_EQ(memblock_alloc_try_nid(0x2000000, 0x1000, 0, 0, NUMA_NO_NODE), nullptr);
    EXPECT_EQ(memblock_reserved_size(), before);
}

TEST_F(memblock_test, alignment_zero_dumps_the_stack_and_uses_cache_lines)
{
    console_memory();
    test_log::clear();
    // An alignment of 0 is replaced by 32: 100 bytes below the end rounds down to 128 below it.
    EXPECT_EQ(memblock_phys_alloc(100, 0), MEM2_END - 128);
    // The stack dump starts with its header line.
    EXPECT_NE(test_log::text().find("CPU: 0 UID: "), std::string::npos) << test_log::text();
}

TEST_F(memblock_test, mirrored_memory_is_preferred_then_given_up_with_a_warning)
{
    console_memory();
    mirrored_kernelcore = true;
    // Two mirrored pages at [0x100000, 0x102000), which the first two requests use up from the
    // top. The third finds none left and falls back to ordinary memory at the top of MEM2, with
    // the warning.
    ASSERT_EQ(memblock_mark_mirror(0x100000, 0x2000), 0);
    EXPECT_EQ(memblock_phys_alloc(0x1000, 0x1000), 0x101000u);
    EXPECT_EQ(memblock_phys_alloc(0x1000, 0x1000), 0x100000u);
    EXPECT_EQ(test_log::text(), "");
    EXPECT_EQ(memblock_phys_alloc(0x1000, 0x1000), MEM2_END - 0x1000);
    EXPECT_EQ(test_log::text(), "\0014Could not allocate 0x00001000 bytes of mirrored memory\n");
    // The warning is rate limited: at most ten in one interval.
    for (int i = 0; i < 20; i++)
        EXPECT_NE(memblock_phys_alloc(0x1000, 0x1000), 0u);
    EXPECT_EQ(std::count(test_log::lines().begin(), test_log::lines().end(),
                         "\0014Could not allocate 0x00001000 bytes of mirrored memory\n"),
              10);
}

// Once the slab allocator is up (the kernel booted), boot-memory requests are served by
// kmalloc with a warning, and the region arrays grow into kmalloc blocks.
TEST_F(memblock_test, after_the_slab_exists_allocations_come_from_kmalloc)
{
    // Booting comes first, since it uses the boot-memory record itself. The reset then gives the
    // test a fresh record while the slab allocator stays up.
    test_kernel::boot();
    mbtest::reset();
    console_memory();
    phys_addr_t pa = memblock_phys_alloc(64, 32);
    ASSERT_NE(pa, 0u);
    EXPECT_NE(virt_to_slab(__va(pa)), nullptr) << "a kmalloc block";
    void *v = memblock_alloc(64, 32);
    ASSERT_NE(v, nullptr);
    EXPECT_NE(virt_to_slab(v), nullptr);
    EXPECT_TRUE(std::all_of(static_cast<u8 *>(v), static_cast<u8 *>(v) + 64, [](u8 b) { return b == 0; }));
    EXPECT_EQ(warnings, 1); // once only
    // Blocks served by the slab are not boot memory, so neither request may appear in the reserved
    // list.
    expect_list(memblock.reserved, {});
    // A global switch that later tests would inherit, so it is set back below. The check in
    // between is an EXPECT, which carries on after a failure and so reaches that line.
    hosted_alloc_faults.fail_kmalloc = true;
    EXPECT_EQ(memblock_phys_alloc(64, 32), 0u);
    hosted_alloc_faults.fail_kmalloc = false;
}

TEST_F(memblock_test, arrays_double_into_the_slab_once_it_exists)
{
    test_kernel::boot();
    mbtest::reset();
    console_memory();
    memblock_allow_resize();
    // Pages 0x2000 apart leave a gap of one page between them, so none merge and each takes an
    // entry. This fills the initial array exactly; the next reservation has to double it.
    for (unsigned i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
        ASSERT_EQ(memblock_reserve(0x100000 + i * 0x2000, 0x1000), 0);
    // Taken after the boot, whose own blocks are live too, so that just the change is compared.
    long live0 = hosted_alloc_faults.live_kmalloc;
    ASSERT_EQ(memblock_reserve(0x400000, 0x1000), 0);
    memblock_extent *first = memblock.reserved.regions;
    EXPECT_NE(virt_to_slab(first), nullptr) << "a kmalloc block";
    EXPECT_TRUE(memblock_reserved_in_slab);
    EXPECT_EQ(memblock.reserved.count, 129u); // a slab array is not itself reserved
    EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live0 + 1) << "the static array stays";

    unsigned i = 0;
    // Adds separate pages until the capacity changes, which avoids depending on how many entries
    // are in use. The index lives outside the loop because it advances inside the condition's
    // body.
    while (memblock.reserved.capacity == 256)
        ASSERT_EQ(memblock_reserve(0x500000 + i++ * 0x2000, 0x1000), 0);
    EXPECT_NE(memblock.reserved.regions, first);
    EXPECT_NE(virt_to_slab(memblock.reserved.regions), nullptr);
    // The second doubling allocates one block and frees one, so the number of live blocks does not
    // change.
    EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live0 + 1) << "the first kmalloc array was freed";
    expect_list(memblock.reserved, list_of(memblock.reserved));
}

// A named function of its own, because the panic text quotes the caller's name; renaming it means
// changing the expected message. The size, 256 MiB, is larger than either bank.
void *early_table_alloc() { return memblock_alloc_or_panic(0x10000000, 0x1000); }

TEST_F(memblock_test, or_panic_form_panics_naming_the_caller)
{
    console_memory();
    // The death check runs its statement in a child process. The record here is untouched, and the
    // request after it still gets the top page.
    EXPECT_DEATH(early_table_alloc(), "Kernel panic - not syncing: early_table_alloc: Failed to allocate "
                                      "0x10000000 bytes\n");
    void *p = memblock_alloc_or_panic(0x1000, 0x1000);
    EXPECT_EQ(p, __va(MEM2_END - 0x1000));
}

// ---- Memory limits ----

struct limit_case {
    const char *name;
    // An amount of memory, not an address: the hole does not count towards it. 0 means no limit.
    phys_addr_t limit;
    regions memory, reserved;
};

// Console memory; reservations at 1 MiB, across the hole, and high in MEM2.
const regions limit_reserved = {{0x100000, 0x100000, 0}, {0x1700000, 0x10001000 - 0x1700000, 0}, {0x13000000, 0x1000, 0}};

// 32 MiB is all 24 MiB of MEM1 plus 8 MiB of MEM2, so the cut falls at address 0x10800000. The
// reservation across the hole ends below that and survives whole, while the one at 0x13000000
// goes. With exactly MEM1 the cut is at 0x1800000, and the same reservation is trimmed to its
// first 0x100000 bytes. The table copies limit_reserved, which therefore has to be defined before
// it.
const limit_case limit_cases[] = {
    {"no limit", 0, {{MEM1_BASE, MEM1_SIZE, 0}, {MEM2_BASE, MEM2_SIZE, 0}}, limit_reserved},
    {"16 MiB keeps part of MEM1", 0x1000000, {{0, 0x1000000, 0}}, {{0x100000, 0x100000, 0}}},
    {"exactly MEM1", MEM1_SIZE, {{MEM1_BASE, MEM1_SIZE, 0}}, {{0x100000, 0x100000, 0}, {0x1700000, 0x100000, 0}}},
    {"32 MiB reaches into MEM2", 0x2000000, {{MEM1_BASE, MEM1_SIZE, 0}, {MEM2_BASE, 0x800000, 0}},
     {{0x100000, 0x100000, 0}, {0x1700000, 0x10001000 - 0x1700000, 0}}},
    {"all memory", MEM1_SIZE + MEM2_SIZE, {{MEM1_BASE, MEM1_SIZE, 0}, {MEM2_BASE, MEM2_SIZE, 0}}, limit_reserved},
    {"more than memory", 0x8000000, {{MEM1_BASE, MEM1_SIZE, 0}, {MEM2_BASE, MEM2_SIZE, 0}}, limit_reserved},
};

TEST_F(memblock_test, memory_limit_cuts_both_lists)
{
    for (auto &c : limit_cases) {
        mbtest::reset();
        console_memory();
        for (auto &r : limit_reserved)
            ASSERT_EQ(memblock_reserve(r.base, r.size), 0);
        memblock_enforce_memory_limit(c.limit);
        expect_list(memblock.memory, c.memory, c.name);
        expect_list(memblock.reserved, c.reserved, c.name);
        // A limit of 0 is turned into the largest value so that min picks the full 0x5800000
        // bytes.
        EXPECT_EQ(memblock_phys_mem_size(), std::min(c.limit ? c.limit : ~0u, MEM1_SIZE + MEM2_SIZE)) << c.name;
    }
}

TEST_F(memblock_test, limit_with_remove_map_keeps_nomap_regions)
{
    console_memory();
    for (auto &r : limit_reserved)
        ASSERT_EQ(memblock_reserve(r.base, r.size), 0);
    ASSERT_EQ(memblock_mark_nomap(0x13000000, 0x100000), 0);
    memblock_mem_limit_remove_map(0x1000000);
    // The no-map range lies far above the cut and stays in the memory list, but the reservation
    // inside it is dropped like the others above the limit.
    expect_list(memblock.memory, {{0, 0x1000000, 0}, {0x13000000, 0x100000, MEMBLOCK_NOMAP}});
    expect_list(memblock.reserved, {{0x100000, 0x100000, 0}});

    // Capping to a window in MEM2 drops MEM1 and everything reserved outside it.
    mbtest::reset();
    console_memory();
    for (auto &r : limit_reserved)
        ASSERT_EQ(memblock_reserve(r.base, r.size), 0);
    memblock_cap_memory_range(MEM2_BASE, 0x1000000);
    expect_list(memblock.memory, {{MEM2_BASE, 0x1000000, 0}});
    // Of the reservation across the hole just the page inside the window remains, [0x10000000,
    // 0x10001000). The ones at 1 MiB and at 0x13000000 lie outside the window [0x10000000,
    // 0x11000000).
    expect_list(memblock.reserved, {{MEM2_BASE, 0x1000, 0}});

    mbtest::reset();
    // Without memory there is nothing to cap: the call warns and returns. The counter was not
    // reset within the test, so a count of 1 also means the earlier calls did not warn.
    memblock_cap_memory_range(0, 0x1000);
    EXPECT_EQ(test_log::text(), KERN_WARNING "------------[ cut here ]------------\n"
                                KERN_WARNING "memblock_cap_memory_range: No memory registered yet\n");
    EXPECT_EQ(warnings, 1);
}

TEST_F(memblock_test, trim_aligns_regions_inwards_and_drops_empty_ones)
{
    // Starts round up and ends round down: [0x1800, 0x5000) becomes [0x2000, 0x5000). The next
    // one, [0x10000, 0x10800), would end where it starts and is removed, and the last is aligned
    // already.
    ASSERT_EQ(memblock_add(0x1800, 0x3800), 0);
    ASSERT_EQ(memblock_add(0x10000, 0x800), 0);
    ASSERT_EQ(memblock_add(0x20000, 0x2000), 0);
    memblock_trim_memory(0x1000);
    expect_list(memblock.memory, {{0x2000, 0x3000, 0}, {0x20000, 0x2000, 0}});
}

// ---- Queries ----

TEST_F(memblock_test, queries_on_the_console_layout)
{
    console_memory();
    ASSERT_EQ(memblock_reserve(0, 0x400000), 0);
    ASSERT_EQ(memblock_reserve_kern(0x17ff000, 0x10001000 - 0x17ff000), 0);
    EXPECT_EQ(memblock_start_of_DRAM(), MEM1_BASE);
    EXPECT_EQ(memblock_end_of_DRAM(), MEM2_END);
    EXPECT_EQ(memblock_phys_mem_size(), 0x5800000u);
    EXPECT_TRUE(memblock_is_memory(0x17fffff));
    // Ends are exclusive, so the address just past MEM1 is in the hole.
    EXPECT_FALSE(memblock_is_memory(0x1800000));
    EXPECT_FALSE(memblock_is_memory(0xfffffff));
    EXPECT_TRUE(memblock_is_memory(MEM2_BASE));
    EXPECT_TRUE(memblock_is_region_memory(0x1000000, 0x800000));
    EXPECT_FALSE(memblock_is_region_memory(0x1000000, 0x800001));
    // The range runs from MEM1 to 0x11700000, and the hole in between makes the answer false even
    // though both ends are memory.
    EXPECT_FALSE(memblock_is_region_memory(0x1700000, MEM2_BASE));
    EXPECT_TRUE(memblock_is_reserved(0x3fffff));
    EXPECT_FALSE(memblock_is_reserved(0x400000));
    // Overlap is enough here: only the first of the two pages is reserved. The memory query above
    // asks for the whole range to be covered instead.
    EXPECT_TRUE(memblock_is_region_reserved(0x3ff000, 0x2000));
    EXPECT_FALSE(memblock_is_region_reserved(0x400000, 0x1000));
    EXPECT_TRUE(memblock_overlaps_region(&memblock.memory, 0x17ff000, 0x1000));
    EXPECT_FALSE(memblock_overlaps_region(&memblock.memory, 0x1800000, MEM2_BASE - 0x1800000));

    unsigned long s = 0, e = 0;
    EXPECT_EQ(memblock_search_pfn_nid(0x10010, &s, &e), 0);
    EXPECT_EQ(s, 0x10000ul);
    EXPECT_EQ(e, 0x14000ul);
    // Frame 0x2000 is address 0x2000000, inside the hole, so no region is found.
    EXPECT_EQ(memblock_search_pfn_nid(0x2000, &s, &e), -1);

    // The kernel reservation straddling 0x1000000 + 0x800000 counts up to the limit.
    EXPECT_EQ(memblock_reserved_kern_size(0x1800000, 0), 0x1000u);
    // The limit cuts through the middle of a page, and the sum is exact to the byte. The plain
    // reservation of the first 4 MiB is not part of it.
    EXPECT_EQ(memblock_reserved_kern_size(0x10000800, 0), 0x10000800u - 0x17ff000);
    EXPECT_EQ(memblock_reserved_kern_size(0x1000, 0), 0u);
    EXPECT_EQ(memblock_set_node(0, 0x1000, &memblock.memory, 0), 0);
}

// ---- Array doubling ----

TEST_F(memblock_test, full_array_before_resizing_is_allowed_panics)
{
    console_memory();
    for (unsigned i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
        ASSERT_EQ(memblock_reserve(0x100000 + i * 0x2000, 0x1000), 0);
    // Resizing has not been allowed, so the reservation after the array is full has nowhere to go
    // and panics instead of returning an error.
    EXPECT_DEATH(memblock_reserve(0x400000, 0x1000), "Kernel panic - not syncing: memblock: cannot resize reserved array\n");
}

TEST_F(memblock_test, reserved_array_doubles_into_boot_memory_and_reserves_itself)
{
    console_memory();
    memblock_allow_resize();
    memblock_verbose = 1;
    for (unsigned i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
        ASSERT_EQ(memblock_reserve(0x100000 + i * 0x2000, 0x1000), 0);
    // A full array is not yet doubled; the next reservation that needs an entry does that.
    EXPECT_EQ(memblock.reserved.regions, memblock_reserved_init_regions);
    test_log::clear();

    ASSERT_EQ(memblock_reserve(0x400000, 0x1000), 0);
    EXPECT_EQ(memblock.reserved.capacity, 256u);
    // The 128 old entries, the new reservation, and one for the page that holds the new array.
    EXPECT_EQ(memblock.reserved.count, 130u);
    // 256 entries of 12 bytes are 0xc00 bytes, which is the range in the log line. The reservation
    // for it is rounded up to a whole page, the highest one in MEM2.
    EXPECT_EQ(memblock.reserved.regions, __va(0x13fff000));
    EXPECT_FALSE(memblock_reserved_in_slab);
    for (unsigned i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
        EXPECT_EQ(memblock.reserved.regions[i], (memblock_extent{0x100000 + i * 0x2000, 0x1000, 0}));
    EXPECT_EQ(memblock.reserved.regions[128], (memblock_extent{0x400000, 0x1000, 0}));
    EXPECT_EQ(memblock.reserved.regions[129], (memblock_extent{0x13fff000, 0x1000, K}));
    EXPECT_NE(test_log::text().find("\0016memblock: reserved is doubled to 256 at [0x13fff000-0x13fffbff]"),
              std::string::npos)
        << test_log::text();

    // The second doubling releases the first boot-memory array and reserves the new one.
    unsigned i = 0;
    while (memblock.reserved.capacity == 256)
        ASSERT_EQ(memblock_reserve(0x500000 + i++ * 0x2000, 0x1000), 0);
    EXPECT_EQ(memblock.reserved.capacity, 512u);
    // 512 entries take 0x1800 bytes, rounded to two pages. The old array at 0x13fff000 is still
    // reserved while the new one is placed, so the new one goes directly below it, and the old
    // page is released afterwards.
    EXPECT_EQ(memblock.reserved.regions, __va(0x13ffd000));
    EXPECT_TRUE(memblock_is_reserved(0x13ffd000));
    EXPECT_FALSE(memblock_is_reserved(0x13fff000));
    EXPECT_EQ(memblock.reserved.regions[memblock.reserved.count - 1], (memblock_extent{0x13ffd000, 0x2000, K}));
    for (unsigned j = 0; j < INIT_MEMBLOCK_REGIONS; j++)
        EXPECT_EQ(memblock.reserved.regions[j], (memblock_extent{0x100000 + j * 0x2000, 0x1000, 0}));
    expect_list(memblock.reserved, list_of(memblock.reserved));
}

TEST_F(memblock_test, reserved_array_avoids_the_range_being_added)
{
    console_memory();
    memblock_allow_resize();
    for (unsigned i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
        ASSERT_EQ(memblock_reserve(0x100000 + i * 0x2000, 0x1000), 0);
    // Nothing is free above the new range, so the array goes below it.
    ASSERT_EQ(memblock_reserve(0x13fff000, 0x1000), 0);
    // The top page looks free while the array is being placed, because its reservation has not
    // been recorded yet. The doubling must leave it out, or the array would sit in memory the
    // caller is about to own.
    EXPECT_EQ(memblock.reserved.regions, __va(0x13ffe000));
    EXPECT_EQ(memblock.reserved.regions[128], (memblock_extent{0x13ffe000, 0x1000, K}));
    EXPECT_EQ(memblock.reserved.regions[129], (memblock_extent{0x13fff000, 0x1000, 0}));
}

TEST_F(memblock_test, memory_array_doubles_anywhere_free)
{
    memblock_allow_resize();
    // One more region than the array holds. The gaps between the 64 KiB regions keep them from
    // merging.
    for (unsigned i = 0; i <= INIT_MEMBLOCK_REGIONS; i++)
        ASSERT_EQ(memblock_add(i * 0x20000, 0x10000), 0);
    EXPECT_EQ(memblock.memory.capacity, 256u);
    // The array page is boot memory and so goes to the reserved list; the memory list gains just
    // the new region.
    EXPECT_EQ(memblock.memory.count, 129u);
    // The top of the highest region present when the array filled.
    EXPECT_EQ(memblock.memory.regions, __va(0xfef000));
    expect_list(memblock.reserved, {{0xfef000, 0x1000, K}});
    EXPECT_EQ(memblock.memory.regions[128], (memblock_extent{0x1000000, 0x10000, 0}));
    EXPECT_EQ(memblock_phys_mem_size(), 129u * 0x10000);
}

TEST_F(memblock_test, doubling_without_free_memory_fails_with_enomem)
{
    console_memory();
    memblock_allow_resize();
    // Leaves page zero as the only memory below the limit, and that is not handed out, so the new
    // array cannot be placed.
    memblock_set_current_limit(0x1000);
    for (unsigned i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
        ASSERT_EQ(memblock_reserve(0x100000 + i * 0x2000, 0x1000), 0);
    EXPECT_EQ(memblock_reserve(0x400000, 0x1000), -ENOMEM);
    EXPECT_EQ(test_log::text(), "\0013memblock: Failed to double reserved array from 128 to 256 entries !\n");
    // The failed reservation must leave the list as it was, still in the static array.
    EXPECT_EQ(memblock.reserved.count, 128u);
    EXPECT_EQ(memblock.reserved.regions, memblock_reserved_init_regions);
    // Splitting a region needs two free entries: also -ENOMEM.
    EXPECT_EQ(memblock_phys_free(0x100400, 0x100), -ENOMEM);
}

TEST_F(memblock_test, overlapping_neighbours_found_while_merging_are_fatal)
{
    ASSERT_EQ(memblock_add(0x1000, 0x1000), 0);
    ASSERT_EQ(memblock_add(0x3000, 0x1000), 0);
    memblock.memory.regions[0].size = 0x2800; // corrupt: overlaps the next region
    // The first region now ends at 0x3800, past the start of the second at 0x3000. The empty
    // pattern accepts any output, so the check is just that the process dies.
    EXPECT_DEATH(memblock_mark_hotplug(0x1000, 0x2800), "");
}

// ---- Iteration ----

TEST_F(memblock_test, free_range_iteration_skips_by_flags)
{
    console_memory();
    ASSERT_EQ(memblock_add_node(0x20000000, 0x100000, 0, MEMBLOCK_DRIVER_MANAGED), 0);
    ASSERT_EQ(memblock_reserve(0, 0x400000), 0);
    ASSERT_EQ(memblock_reserve(0x1000000, 0x1000), 0);
    ASSERT_EQ(memblock_reserve(MEM2_BASE, 0x1000), 0);
    ASSERT_EQ(memblock_mark_nomap(0x12000000, 0x100000), 0);
    ASSERT_EQ(memblock_mark_kho_scratch(0x13000000, 0x100000), 0);

    // The ranges around 0x13000000 touch and are still listed one by one, because the scratch mark
    // made them separate regions. The driver-managed bank and the no-map range are left out unless
    // asked for.
    const ranges plain = {{0x400000, 0x1000000}, {0x1001000, MEM1_SIZE}, {0x10001000, 0x12000000},
                          {0x12100000, 0x13000000}, {0x13000000, 0x13100000}, {0x13100000, MEM2_END}};
    EXPECT_EQ(free_ranges(), plain);
    ranges rev(plain.rbegin(), plain.rend());
    EXPECT_EQ(free_ranges_reverse(), rev);

    const ranges with_nomap = {{0x400000, 0x1000000}, {0x1001000, MEM1_SIZE}, {0x10001000, 0x12000000},
                               {0x12000000, 0x12100000}, {0x12100000, 0x13000000}, {0x13000000, 0x13100000},
                               {0x13100000, MEM2_END}};
    EXPECT_EQ(free_ranges(MEMBLOCK_NOMAP), with_nomap);
    // The flags work in two ways. No-map and driver-managed add regions that are normally skipped,
    // while scratch and mirror restrict the walk to regions that have the flag, so without
    // mirrored memory the mirror walk is empty.
    EXPECT_EQ(free_ranges(MEMBLOCK_KHO_SCRATCH), (ranges{{0x13000000, 0x13100000}}));
    EXPECT_EQ(free_ranges(MEMBLOCK_DRIVER_MANAGED).back(), (range{0x20000000, 0x20100000}));
    EXPECT_EQ(free_ranges(MEMBLOCK_MIRROR), ranges{});

    // Memory alone; the reserved list is never filtered by flags.
    ranges mem;
    phys_addr_t s, e;
    u64 i;
    for_each_mem_range(i, &s, &e)
        mem.push_back({s, e});
    // Reservations are not subtracted here: MEM1 comes out whole although its first 4 MiB are
    // reserved.
    EXPECT_EQ(mem, (ranges{{0, MEM1_SIZE}, {MEM2_BASE, 0x12000000}, {0x12100000, 0x13000000},
                           {0x13000000, 0x13100000}, {0x13100000, MEM2_END}}));
    ASSERT_EQ(__memblock_reserve(0x30000000, 0x1000, NUMA_NO_NODE, MEMBLOCK_NOMAP), 0);
    ranges res;
    int nid = -1;
    // The first call sets the cursor, and a cursor of all ones marks the end. The walk has no
    // second list to subtract, hence the nullptr.
    for (i = 0, __next_mem_range(&i, 0, MEMBLOCK_NONE, &memblock.reserved, nullptr, &s, &e, &nid); i != ~u64(0);
         __next_mem_range(&i, 0, MEMBLOCK_NONE, &memblock.reserved, nullptr, &s, &e, &nid))
        res.push_back({s, e});
    EXPECT_EQ(res, (ranges{{0, 0x400000}, {0x1000000, 0x1001000}, {MEM2_BASE, 0x10001000}, {0x30000000, 0x30001000}}));
    EXPECT_EQ(nid, 0);
}

TEST_F(memblock_test, free_range_iteration_over_empty_lists)
{
    // With no memory at all both walks must end at once. With memory and an empty reserved list
    // they yield the banks unchanged.
    EXPECT_EQ(free_ranges(), ranges{});
    EXPECT_EQ(free_ranges_reverse(), ranges{});
    console_memory();
    EXPECT_EQ(free_ranges(), (ranges{{0, MEM1_SIZE}, {MEM2_BASE, MEM2_END}}));
    EXPECT_EQ(free_ranges_reverse(), (ranges{{MEM2_BASE, MEM2_END}, {0, MEM1_SIZE}}));
}

TEST_F(memblock_test, pfn_ranges_hold_whole_pages_only)
{
    // [0x800, 0x2800) holds one whole page, frame 1. [0x3100, 0x3800) rounds to a start of 4 and
    // an end of 3 and is skipped rather than reported as negative.
    ASSERT_EQ(memblock_add(0x800, 0x2000), 0);
    ASSERT_EQ(memblock_add(0x3000 + 0x100, 0x700), 0);
    ASSERT_EQ(memblock_add(0x5000, 0x3000), 0);
    std::vector<std::pair<unsigned long, unsigned long>> got;
    unsigned long s, e;
    int i, nid;
    for_each_mem_pfn_range(i, NUMA_NO_NODE, &s, &e, &nid)
        got.push_back({s, e});
    EXPECT_EQ(got, (std::vector<std::pair<unsigned long, unsigned long>>{{1, 2}, {5, 8}}));
}

// ---- Hand-over to the page allocator ----

// The memory map over what the test put in boot memory, built by the kernel's own step (its
// descriptors and bitmaps are boot allocations too, so the model is taken after it).
void build_memory_map() { mm_core_init_early(); }

// Every record of both banks and of the hole between them is the record of an unused page: no
// owner, unmapped (-1), one reference and its list link pointing at itself; the hole's records
// are reserved as well.  The words around each checked record are its neighbours' own.
TEST_F(memblock_test, the_memory_map_initialises_bank_and_hole_records)
{
    console_memory();
    build_memory_map();
    ASSERT_EQ(memmap_start_pfn, 0ul);
    // The frames on both sides of each edge: the end of MEM1 at 0x1800, the start of MEM2 at
    // 0x10000 and the last frame of the map. An initialisation that stops one frame early or late
    // shows up there.
    struct {
        unsigned long pfn;
        bool hole;
    } cases[] = {
        {0, false}, {1, false}, {PFN_DOWN(MEM1_SIZE) - 1, false}, {PFN_DOWN(MEM1_SIZE), true},
        {PFN_DOWN(MEM1_SIZE) + 1, true}, {PFN_DOWN(MEM2_BASE) - 1, true}, {PFN_DOWN(MEM2_BASE), false},
        {PFN_DOWN(MEM2_END) - 1, false},
    };
    for (auto &c : cases) {
        const page *p = pfn_page(c.pfn);
        const u32 *w = reinterpret_cast<const u32 *>(p);
        // An empty list head holds its own address in both links, so this value is expected twice.
        u32 link = u32(reinterpret_cast<uintptr_t>(&p->lru));
        u32 flags = c.hole ? u32(1u << PG_reserved) : 0u; // zone 0, the normal zone, in bit 31
        // Compares the record as eight raw words, which ties the test to the layout of page: a
        // field that moves has to move here too.
        EXPECT_EQ(std::vector<u32>(w, w + 8), (std::vector<u32>{flags, link, link, 0, 0, 0, 0xffffffffu, 1}))
            << std::hex << c.pfn;
    }
}

TEST_F(memblock_test, free_all_hands_over_aligned_blocks)
{
    ASSERT_EQ(memblock_add(MEM1_BASE, MEM1_SIZE), 0);
    ASSERT_EQ(memblock_mark_hotplug(0x1000000, 0x100000), 0);
    // The free part starts at frame 0x103, an odd number, which forces small blocks first: order 0
    // at 0x103, order 2 at 0x104, order 3 at 0x108, order 4 at 0x110, and so on.
    ASSERT_EQ(memblock_reserve(0, 0x103000), 0);
    ASSERT_EQ(memblock_reserve(0xc05000, MEM1_SIZE - 0xc05000), 0);
    build_memory_map();
    // Has to come after the map is built and before the hand-over, so that the model sees the
    // reservations the hand-over will see.
    std::vector<bool> model = mbtest::free_pages_model(PFN_DOWN(MEM1_SIZE));
    EXPECT_FALSE(model[0x102]);
    EXPECT_TRUE(model[0x103]);
    memblock_free_all();

    // Every page of the free ranges went to the buddy allocator in maximal aligned blocks.
    unsigned long pages = std::count(model.begin(), model.end(), true);
    EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), pages);
    EXPECT_EQ(totalram_pages(), pages);
    EXPECT_EQ(mbtest::buddy_free_blocks(), mbtest::free_blocks_model(model));
    // Every other page of memory is marked reserved.
    for (unsigned long pfn = 0; pfn < PFN_DOWN(MEM1_SIZE); pfn++)
        ASSERT_EQ(PageReserved(pfn_page(pfn)), !model[pfn]) << std::hex << pfn;
    // The hotplug range at 0x1000000 had split the region in two. The hand-over clears the mark,
    // and the pieces merge again.
    expect_list(memblock.memory, {{MEM1_BASE, MEM1_SIZE, 0}}, "hotplug cleared");
}

TEST_F(memblock_test, free_all_marks_nomap_and_stops_at_low_memory)
{
    console_memory();
    // Low memory ends at 0x10800000, 8 MiB into MEM2. It is set before the map is built because
    // the map's extent depends on it, and the model uses the same limit.
    max_low_pfn = 0x10800;
    ASSERT_EQ(memblock_reserve(0, 0x1000000), 0);
    ASSERT_EQ(memblock_reserve(0x1000000, 0x800), 0); // partial page: the page stays reserved
    ASSERT_EQ(__memblock_reserve(0x1400000, 0x2000, NUMA_NO_NODE, MEMBLOCK_RSRV_NOINIT), 0);
    ASSERT_EQ(memblock_mark_nomap(0x1600000, 0x200000), 0);
    build_memory_map();
    std::vector<bool> model = mbtest::free_pages_model(max_low_pfn);
    EXPECT_FALSE(model[0x1000]);
    EXPECT_TRUE(model[0x1001]);
    // The no-map range is never free to the model although nothing reserves it.
    EXPECT_FALSE(model[0x1600]);
    memblock_free_all();

    unsigned long pages = std::count(model.begin(), model.end(), true);
    EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), pages);
    EXPECT_EQ(totalram_pages(), pages);
    EXPECT_EQ(mbtest::buddy_free_blocks(), mbtest::free_blocks_model(model));
    // The first 16 MiB, the partial page and the no-map range are reserved; the no-init
    // reservation is neither reserved nor freed; nothing above low memory is freed (the counts
    // above), and the memory map ends there.
    EXPECT_TRUE(PageReserved(pfn_page(0)));
    EXPECT_TRUE(PageReserved(pfn_page(0x1000)));
    EXPECT_TRUE(PageReserved(pfn_page(0x1600)));
    EXPECT_TRUE(PageReserved(pfn_page(0x17ff)));
    EXPECT_FALSE(PageReserved(pfn_page(0x1400)));
    EXPECT_FALSE(PageBuddy(pfn_page(0x1400)));
    EXPECT_TRUE(PageBuddy(pfn_page(0x10400)));
}

TEST_F(memblock_test, free_reserved_area_poisons_releases_and_reports)
{
    console_memory();
    ASSERT_EQ(memblock_reserve(0x200000, 0x4000), 0);
    // Built after the reservation, so that the map's own allocations cannot land in the four
    // pages.
    build_memory_map();
    auto *p = static_cast<u8 *>(__va(0x200000));
    memset(p, 0x11, 0x4000);
    unsigned long free0 = global_zone_page_state(NR_FREE_PAGES);
    EXPECT_EQ(free_reserved_area(p, p + 0x4000, 0xcc, "initrd"), 4ul);
    EXPECT_TRUE(std::all_of(p, p + 0x4000, [](u8 b) { return b == 0xcc; }));
    EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), free0 + 4);
    // Building the map may log lines of its own, so just the text from the last level prefix on is
    // compared.
    EXPECT_EQ(test_log::text().substr(test_log::text().rfind("\001")), "\0016Freeing initrd memory: 16K\n");
}

TEST_F(memblock_test, free_reserved_area_without_poison_frees_only_whole_pages)
{
    console_memory();
    build_memory_map();
    auto *p = static_cast<u8 *>(__va(0x300000));
    memset(p, 0x11, 0x3000);
    unsigned long free0 = global_zone_page_state(NR_FREE_PAGES);
    test_log::clear();
    // No poison: the bytes stay; a part page is not freed; no name, no line.
    EXPECT_EQ(free_reserved_area(p + 0x800, p + 0x3000, -1, nullptr), 2ul);
    EXPECT_EQ(p[0x1000], 0x11);
    EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), free0 + 2);
    EXPECT_EQ(test_log::text(), "");
}

// A memory map that starts above frame 0 (memory in MEM2 only): the hand-over marks the
// reserved frames and free_reserved_area releases them, both bounded by the map's own frames
// (its first frame plus its count), not by the count alone.
TEST_F(memblock_test, a_memory_map_above_frame_0_reserves_and_releases_its_frames)
{
    ASSERT_EQ(memblock_add(MEM2_BASE, MEM2_SIZE), 0);
    max_low_pfn = PFN_DOWN(MEM2_END);
    constexpr phys_addr_t RESERVED = MEM2_BASE + 0x100000;
    ASSERT_EQ(memblock_reserve(RESERVED, 0x3000), 0);
    build_memory_map();
    ASSERT_EQ(memmap_start_pfn, PFN_DOWN(MEM2_BASE));
    // The map has 0x4000 frames and starts at frame 0x10000. A bound of frame < max_mapnr would
    // reject all of them, and both the marking and the release would do nothing.
    ASSERT_EQ(max_mapnr, PFN_DOWN(MEM2_SIZE)); // fewer than the first frame's number
    memblock_free_all();
    for (unsigned long pfn = PFN_DOWN(RESERVED); pfn < PFN_DOWN(RESERVED) + 3; pfn++)
        EXPECT_TRUE(PageReserved(pfn_page(pfn))) << std::hex << pfn;
    EXPECT_FALSE(PageReserved(pfn_page(PFN_DOWN(RESERVED) + 3)));
    unsigned long free0 = global_zone_page_state(NR_FREE_PAGES);
    auto *p = static_cast<u8 *>(__va(RESERVED));
    EXPECT_EQ(free_reserved_area(p, p + 0x3000, -1, nullptr), 3ul);
    EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), free0 + 3);
    EXPECT_FALSE(PageReserved(pfn_page(PFN_DOWN(RESERVED))));
    // Starts exactly at the end of the map, so the count must be 0 and no record past the last one
    // may be touched.
    EXPECT_EQ(__free_reserved_area(MEM2_END, MEM2_END + 0x2000, -1), 0ul) << "frames past the map have no descriptors";
}

// Once the page allocator runs, freeing a boot reservation hands its pages back.  The pages
// are taken from the running allocator and reserved as boot memory would have left them.
TEST_F(memblock_test, phys_free_after_the_slab_exists_frees_pages)
{
    test_kernel::boot();
    page *pg = alloc_pages(GFP_KERNEL, 1);
    ASSERT_NE(pg, nullptr);
    phys_addr_t base = PFN_PHYS(page_to_pfn(pg));
    // An order 1 block is released as a unit; splitting it makes two independent pages, which can
    // then be freed one at a time.
    split_page(pg, 1);
    for (int i = 0; i < 2; i++) {
        // Reserved with a count of 0 is the state the release expects of a boot reservation; pages
        // fresh from the allocator have neither.
        SetPageReserved(pg + i);
        set_page_count(pg + i, 0);
    }
    ASSERT_EQ(memblock_reserve(base, 0x2000), 0);
    unsigned long free0 = global_zone_page_state(NR_FREE_PAGES);
    ASSERT_EQ(memblock_phys_free(base, 0x2000), 0);
    // Single pages may wait on per-CPU lists, which the free page count leaves out. Draining moves
    // them to the buddy allocator before the comparison.
    drain_all_pages(nullptr);
    EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), free0 + 2);
    EXPECT_FALSE(PageReserved(pg));
    EXPECT_FALSE(memblock_is_region_reserved(base, 0x2000));
}

// ---- Report ----

TEST_F(memblock_test, dump_text)
{
    console_memory();
    ASSERT_EQ(memblock_reserve(0, 0x400000), 0);
    ASSERT_EQ(memblock_reserve_kern(0x13fff000, 0x1000), 0);
    ASSERT_EQ(memblock_mark_hotplug(MEM2_BASE, MEM2_SIZE), 0);
    memblock_dump_all();
    EXPECT_EQ(test_log::text(), ""); // only with memblock_verbose

    memblock_verbose = 1;
    memblock_dump_all();
    // Ranges print with an inclusive last byte, so MEM1 ends at 0x017fffff, while the sizes are
    // exact: 0x400000 + 0x1000 reserved is 0x00401000. The flags are the raw values, 0x1 for
    // hotplug and 0x20 for a kernel reservation.
    EXPECT_EQ(test_log::text(), "\0016MEMBLOCK configuration:\n"
                           "\0016 memory size = 0x05800000 reserved size = 0x00401000\n"
                           "\0016 memory.cnt  = 0x2\n"
                           "\0016 memory[0x0]\t[0x00000000-0x017fffff], 0x01800000 bytes flags: 0x0\n"
                           "\0016 memory[0x1]\t[0x10000000-0x13ffffff], 0x04000000 bytes flags: 0x1\n"
                           "\0016 reserved.cnt  = 0x2\n"
                           "\0016 reserved[0x0]\t[0x00000000-0x003fffff], 0x00400000 bytes flags: 0x0\n"
                           "\0016 reserved[0x1]\t[0x13fff000-0x13ffffff], 0x00001000 bytes flags: 0x20\n");
}

TEST_F(memblock_test, verbose_entry_points_log_their_ranges)
{
    memblock_verbose = 1;
    ASSERT_EQ(memblock_add(MEM1_BASE, MEM1_SIZE), 0);
    ASSERT_EQ(memblock_reserve(0x1000, 0x1000), 0);
    // rfind with position 0 tests for a prefix. The rest of each line is left unchecked, so the
    // patterns stop after the part with the range.
    EXPECT_EQ(test_log::text().rfind("\0016memblock_add: [0x00000000-0x017fffff] ", 0), 0u) << test_log::text();
    EXPECT_NE(test_log::text().find("\0016__memblock_reserve: [0x00001000-0x00001fff] nid=-1 flags=0 "), std::string::npos)
        << test_log::text();
    // An allocation also reserves its block, which logs a line of its own. Clearing first makes
    // the allocation's line the start of the text, where the prefix test looks.
    test_log::clear();
    EXPECT_EQ(memblock_phys_alloc_range(0x1000, 0x1000, 0, 0), MEM1_SIZE - 0x1000);
    EXPECT_EQ(test_log::text().rfind("\0016memblock_phys_alloc_range: 4096 bytes align=0x1000 from=0x00000000 "
                                "max_addr=0x00000000 ", 0),
              0u)
        << test_log::text();
    test_log::clear();
    memblock_alloc_try_nid(64, 32, 0, 0, 0);
    EXPECT_EQ(test_log::text().rfind("\0016memblock_alloc_try_nid: 64 bytes align=0x20 nid=0 from=0x00000000 "
                                "max_addr=0x00000000 ", 0),
              0u)
        << test_log::text();
}

} // namespace
