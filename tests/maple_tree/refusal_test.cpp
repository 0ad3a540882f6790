// Bad input to the maple tree gets the described error (and a once-only warning where one is
// due) and changes nothing: every tree is compared before and after, and the node check runs
// after every refused call.  Among them the two mended faults: an insert over the whole index
// space of a one-leaf tree, and allocating stores of NULL.
#include <functional>

#include <gtest/gtest.h>
#include <tests/shared/warn_capture.h>

#include "support.h"

using namespace vorel;
using mttest::ptr;

namespace {

// The last index, so [0, TOP] is the whole index space.
constexpr unsigned long TOP = ~0ul;

// One tree for each shape a refused call can meet. The test fills them once and all rows share
// them, so a row may rely on the exact contents but must leave them as they are.
struct trees {
    maple_tree plain; // several levels
    maple_tree leaf;  // one leaf
    maple_tree root;  // one root entry
    maple_tree alloc; // an allocation tree
    maple_tree empty;
};

// One row of the table: call runs against the shared trees, and its result must equal err, a
// negative errno, while exactly warnings traps are captured.
struct refusal {
    const char *what;
    std::function<long(trees &)> call; // returns the errno seen
    long err;
    int warnings;
};

// Builds a fresh state at index 0 for each search, so no position is carried over from an earlier
// row.
long search(maple_tree *mt, bool rev, unsigned long min, unsigned long max, unsigned long size)
{
    MA_STATE(mas, mt, 0, 0);
    return rev ? mas_empty_area_rev(&mas, min, max, size) : mas_empty_area(&mas, min, max, size);
}

long dup_into(maple_tree *from, maple_tree *to) { return mtree_dup(from, to, GFP_KERNEL); }

// Output argument of every allocating row. It is never reset, and the test compares it with 12345
// after each row, so a refused allocation that still wrote an index would show up.
unsigned long start_out = 12345;

// The rows depend on what the test stores. Index 501 lies in plain's range [501, 502]; [15, 20]
// meets leaf's entry [20, 29] only at its first index; alloc has nothing free in [0, 40]. The size
// limits are just exceeded: [10, 19] holds 10 indices and 11 are asked for, [0, 3] holds 4 and 5
// are asked for. The cyclic row without a free index also checks that next is still 5, and returns
// 0 if not, which cannot match -EBUSY.
const refusal refusals[] = {
    {"mtree_store_range with last < index", [](trees &t) { return long(mtree_store_range(&t.plain, 20, 10, ptr(1), GFP_KERNEL)); }, -EINVAL, 0},
    {"mtree_store_range of the retry entry", [](trees &t) { return long(mtree_store_range(&t.plain, 10, 20, XA_RETRY_ENTRY, GFP_KERNEL)); }, -EINVAL, 1},
    {"mtree_store of a sibling entry", [](trees &t) { return long(mtree_store(&t.leaf, 3, xa_mk_internal(1), GFP_KERNEL)); }, -EINVAL, 1},
    {"mtree_insert_range with last < first", [](trees &t) { return long(mtree_insert_range(&t.plain, 9, 8, ptr(1), GFP_KERNEL)); }, -EINVAL, 0},
    {"mtree_insert of the retry entry", [](trees &t) { return long(mtree_insert(&t.empty, 3, XA_RETRY_ENTRY, GFP_KERNEL)); }, -EINVAL, 1},
    {"mtree_insert over an entry", [](trees &t) { return long(mtree_insert(&t.plain, 501, ptr(1), GFP_KERNEL)); }, -EEXIST, 0},
    {"mtree_insert_range over part of an entry", [](trees &t) { return long(mtree_insert_range(&t.leaf, 21, 22, ptr(1), GFP_KERNEL)); }, -EEXIST, 0},
    {"mtree_insert_range reaching an entry", [](trees &t) { return long(mtree_insert_range(&t.leaf, 15, 20, ptr(1), GFP_KERNEL)); }, -EEXIST, 0},
    {"mtree_insert_range across leaves", [](trees &t) { return long(mtree_insert_range(&t.plain, 1, 5000, ptr(1), GFP_KERNEL)); }, -EEXIST, 0},
    {"mtree_insert over the root entry", [](trees &t) { return long(mtree_insert(&t.root, 0, ptr(2), GFP_KERNEL)); }, -EEXIST, 0},
    {"mtree_insert_range over everything in a one-leaf tree", [](trees &t) { return long(mtree_insert_range(&t.leaf, 0, TOP, ptr(2), GFP_KERNEL)); }, -EEXIST, 0},
    {"mtree_insert_range over everything in a deeper tree", [](trees &t) { return long(mtree_insert_range(&t.plain, 0, TOP, ptr(2), GFP_KERNEL)); }, -EEXIST, 0},
    {"mas_empty_area with min > max", [](trees &t) { return search(&t.alloc, false, 9, 8, 1); }, -EINVAL, 0},
    {"mas_empty_area of size 0", [](trees &t) { return search(&t.alloc, false, 0, 100, 0); }, -EINVAL, 0},
    {"mas_empty_area larger than the span", [](trees &t) { return search(&t.alloc, false, 10, 19, 11); }, -EINVAL, 0},
    {"mas_empty_area_rev with min > max", [](trees &t) { return search(&t.alloc, true, 9, 8, 1); }, -EINVAL, 0},
    {"mas_empty_area_rev larger than the span", [](trees &t) { return search(&t.alloc, true, 0, 3, 5); }, -EINVAL, 0},
    {"mas_empty_area with no room", [](trees &t) { return search(&t.alloc, false, 0, 40, 2); }, -EBUSY, 0},
    {"mtree_alloc_range on a tree without the allocation flag", [](trees &t) { return long(mtree_alloc_range(&t.plain, &start_out, ptr(1), 1, 0, TOP, GFP_KERNEL)); }, -EINVAL, 0},
    {"mtree_alloc_range of a reserved entry", [](trees &t) { return long(mtree_alloc_range(&t.alloc, &start_out, xa_mk_internal(5), 1, 0, TOP, GFP_KERNEL)); }, -EINVAL, 1},
    {"mtree_alloc_range of NULL", [](trees &t) { return long(mtree_alloc_range(&t.alloc, &start_out, nullptr, 1, 0, TOP, GFP_KERNEL)); }, -EINVAL, 0},
    {"mtree_alloc_rrange of NULL", [](trees &t) { return long(mtree_alloc_rrange(&t.alloc, &start_out, nullptr, 1, 0, TOP, GFP_KERNEL)); }, -EINVAL, 0},
    {"mtree_alloc_rrange of size 0", [](trees &t) { return long(mtree_alloc_rrange(&t.alloc, &start_out, ptr(1), 0, 0, TOP, GFP_KERNEL)); }, -EINVAL, 0},
    {"mtree_alloc_range with no room", [](trees &t) { return long(mtree_alloc_range(&t.alloc, &start_out, ptr(1), 2, 0, 40, GFP_KERNEL)); }, -EBUSY, 0},
    {"mtree_alloc_cyclic of NULL", [](trees &t) { unsigned long next = 0; return long(mtree_alloc_cyclic(&t.alloc, &start_out, nullptr, 0, TOP, &next, GFP_KERNEL)); }, -EINVAL, 0},
    {"mtree_alloc_cyclic of a reserved entry", [](trees &t) { unsigned long next = 0; return long(mtree_alloc_cyclic(&t.alloc, &start_out, XA_ZERO_ENTRY, 0, TOP, &next, GFP_KERNEL)); }, -EINVAL, 1},
    {"mtree_alloc_cyclic without the allocation flag", [](trees &t) { unsigned long next = 0; return long(mtree_alloc_cyclic(&t.plain, &start_out, ptr(1), 0, TOP, &next, GFP_KERNEL)); }, -EINVAL, 0},
    {"mtree_alloc_cyclic with no free index", [](trees &t) { unsigned long next = 5; long e = mtree_alloc_cyclic(&t.alloc, &start_out, ptr(1), 0, 40, &next, GFP_KERNEL); return next == 5 ? e : 0; }, -EBUSY, 0},
    {"mtree_dup into a tree that is not empty", [](trees &t) { return dup_into(&t.leaf, &t.plain); }, -EINVAL, 0},
    {"mtree_dup between trees of other flags", [](trees &t) { return dup_into(&t.alloc, &t.empty); }, -EINVAL, 0},
};

} // namespace

TEST(maple_refusals, bad_input_is_refused_and_changes_nothing)
{
    mttest::boot();
    trees t;
    mt_init(&t.plain);
    mt_init(&t.leaf);
    mt_init(&t.root);
    // The only tree with the allocation flag, so the gap searches use it, while the rows about a
    // lacking flag use plain.
    mt_init_flags(&t.alloc, MT_FLAGS_ALLOC_RANGE);
    mt_init(&t.empty);
    // Each entry covers two indices and leaves the third NULL: i = 167 gives [501, 502] with 503
    // empty. With the NULL ranges that makes 6000 ranges; at 32 slots a leaf this needs at least
    // 188 leaves, hence three levels or more.
    for (unsigned long i = 0; i < 3000; i++)
        ASSERT_EQ(mtree_store_range(&t.plain, 3 * i, 3 * i + 1, ptr(i), GFP_KERNEL), 0);
    ASSERT_EQ(mtree_store_range(&t.leaf, 20, 29, ptr(1), GFP_KERNEL), 0);
    // An entry at index 0 alone sits in the root word itself, with no node.
    ASSERT_EQ(mtree_store(&t.root, 0, ptr(1), GFP_KERNEL), 0);
    // Fills 0 to 40 without a hole, so any search confined to [0, 40] finds no room. Value entries
    // and pointers alternate. The 41 entries and the NULL tail exceed one leaf, so this tree has
    // interior gaps to check.
    for (unsigned long i = 0; i <= 40; i++)
        ASSERT_EQ(mtree_store(&t.alloc, i, i % 2 ? ptr(i) : xa_mk_value(i), GFP_KERNEL), 0);
    maple_tree *all[] = {&t.plain, &t.leaf, &t.root, &t.alloc, &t.empty};
    // The text contains node addresses as well as ranges, so a call that replaced a node by an
    // equal copy would also count as a change.
    auto dump = [&] {
        std::string s;
        for (maple_tree *mt : all)
            s += mttest::dump_tree(mt);
        return s;
    };
    // The expectations in the loop do not abort, so one bad row leaves the others running; what
    // names the row in each message.
    for (auto &r : refusals) {
        // Taken anew for every row, so a change is blamed on the row that made it and not on those
        // after it.
        std::string before = dump();
        warn_capture w;
        EXPECT_EQ(r.call(t), r.err) << r.what;
        EXPECT_EQ(w.traps, r.warnings) << r.what << ": " << w.take();
        // Comparing inside EXPECT_TRUE keeps two dumps of thousands of ranges out of the failure
        // message.
        EXPECT_TRUE(dump() == before) << r.what << ": a tree changed";
        for (maple_tree *mt : all)
            EXPECT_EQ(mttest::check_tree(mt).error, "") << r.what;
        EXPECT_EQ(start_out, 12345u) << r.what;
    }
    // An insert into an empty tree over everything is no refusal.
    ASSERT_EQ(mtree_insert_range(&t.empty, 0, TOP, ptr(7), GFP_KERNEL), 0);
    EXPECT_EQ(mtree_load(&t.empty, 12345), ptr(7));
    for (maple_tree *mt : all)
        mtree_destroy(mt);
}
