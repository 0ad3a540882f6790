// Range tables: adding with and without merging, subtraction (with and without a free slot),
// compaction and sorting.
#include <tests/shared/printk_capture.h>
#include <vorel/printk.h>
#include <vorel/range.h>

using namespace vorel;

namespace {

// Exercises tables of half-open ranges, where the start is included and the end is not. The add
// functions take the current count and return the new one, which the caller must pass to the next
// add. An entry whose end is 0 is a free slot. used copies the first n slots in table order, so
// the expected lists also pin down which slot each range landed in.
std::vector<std::pair<uint64_t, uint64_t>> used(const range *t, int n)
{
    std::vector<std::pair<uint64_t, uint64_t>> v;
    for (int i = 0; i < n; i++)
        v.push_back({t[i].start, t[i].end});
    return v;
}

TEST(range, add_ignores_empty_ranges_and_full_tables)
{
    range t[2] = {};
    int n = add_range(t, 2, 0, 5, 5);
    EXPECT_EQ(n, 0);
    n = add_range(t, 2, n, 1, 2);
    n = add_range(t, 2, n, 3, 4);
    // Both slots are taken, so this range is dropped and the count stays 2.
    n = add_range(t, 2, n, 5, 6);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(used(t, n), (std::vector<std::pair<uint64_t, uint64_t>>{{1, 2}, {3, 4}}));
}

TEST(range, add_with_merge_joins_touching_and_overlapping_ranges)
{
    range t[8] = {};
    int n = 0;
    n = add_range_with_merge(t, 8, n, 0, 5);
    n = add_range_with_merge(t, 8, n, 5, 10); // touching
    EXPECT_EQ(used(t, n), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 10}}));
    n = add_range_with_merge(t, 8, n, 20, 30);
    n = add_range_with_merge(t, 8, n, 40, 50);
    // [8, 45) overlaps [0, 10), [20, 30) and [40, 50); the lowest start and highest end give [0,
    // 50), and the slots no longer needed are cleared.
    n = add_range_with_merge(t, 8, n, 8, 45); // spans all three
    EXPECT_EQ(used(t, n), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 50}}));
    EXPECT_EQ(t[1].end, 0u);
    n = add_range_with_merge(t, 8, n, 60, 60);
    EXPECT_EQ(n, 1);
    n = add_range_with_merge(t, 8, n, 1ULL << 40, (1ULL << 40) + 1);
    EXPECT_EQ(used(t, n), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 50}, {1ULL << 40, (1ULL << 40) + 1}}));
}

TEST(range, subtract_trims_clears_and_splits)
{
    range t[4] = {{0, 30}, {40, 50}, {60, 70}, {}};
    subtract_range(t, 4, 10, 20); // a hole: the upper part takes the free slot
    subtract_range(t, 4, 35, 45); // the front of [40, 50)
    subtract_range(t, 4, 65, 80); // the back of [60, 70)
    // The split-off [20, 30) comes last because it went into the free fourth slot; subtraction
    // does not sort.
    EXPECT_EQ(used(t, 4), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 10}, {45, 50}, {60, 65}, {20, 30}}));
    subtract_range(t, 4, 44, 51); // covers [45, 50) whole
    EXPECT_EQ(t[1].end, 0u);
    subtract_range(t, 4, 9, 9); // empty: nothing happens
    EXPECT_EQ(t[0].end, 10u);
}

TEST(range, subtract_without_a_free_slot_reports_and_loses_the_upper_part)
{
    range t[2] = {{0, 30}, {40, 50}};
    // Clears earlier messages so that the count below covers this call alone.
    test_log::clear();
    subtract_range(t, 2, 10, 20);
    EXPECT_EQ(used(t, 2), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 10}, {40, 50}}));
    ASSERT_EQ(test_log::lines().size(), 1u);
    EXPECT_EQ(test_log::lines()[0], KERN_ERR "subtract_range: run out of slot in ranges\n");
}

TEST(range, clean_sort_compacts_and_orders_by_start)
{
    range t[6] = {{50, 60}, {}, {1ULL << 33, (1ULL << 33) + 5}, {}, {10, 20}, {0, 1}};
    // The two empty slots are squeezed out, leaving four ranges at the front and cleared slots
    // behind them.
    int n = clean_sort_range(t, 6);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(used(t, n), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {10, 20}, {50, 60}, {1ULL << 33, (1ULL << 33) + 5}}));
    EXPECT_EQ(t[4].end, 0u);
    EXPECT_EQ(t[5].end, 0u);
    range e[3] = {};
    EXPECT_EQ(clean_sort_range(e, 3), 0);
    // Starts that differ only above bit 31 still order correctly.
    range big[2] = {{(1ULL << 32) + 1, (1ULL << 32) + 2}, {1, 2}};
    // The starts differ by exactly 2^32, so a comparison that kept only the low 32 bits of the
    // difference would see them as equal and could leave them in the wrong order.
    sort_range(big, 2);
    EXPECT_EQ(big[0].start, 1u);
}

} // namespace
