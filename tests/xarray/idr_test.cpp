// The ID allocators: the idr's ranges, base, cyclic search, replacement, walks and their
// refusals; the ida's value-entry and bitmap blocks, limits, freeing and search, and a random
// sequence against a set of allocated IDs.
#include <algorithm>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <tests/shared/warn_capture.h>

#include <vorel/err.h>

#include "support.h"

using namespace vorel;
using xatest::ptr;

namespace {

// Each test gets an empty idr on a freshly booted environment. The teardown runs the structural
// check before idr_destroy, so it judges the tree the test left; afterwards the root must carry
// the IDR_FREE tag again, or a later search would find nothing to hand out.
struct idr_fixture : testing::Test {
    idr ids;
    void SetUp() override
    {
        xatest::boot();
        idr_init(&ids);
    }
    void TearDown() override
    {
        EXPECT_EQ(xatest::check_radix(&ids.tree).error, "");
        idr_destroy(&ids);
        EXPECT_TRUE(idr_is_empty(&ids));
        EXPECT_TRUE(ids.tree.flags & XA_FLAGS_MARK(IDR_FREE)) << "everything free again";
        xatest::grace_period();
    }
};

// The ida counterpart. check_ida likewise has to come before ida_destroy, because a destroyed ida
// has no blocks left to examine.
struct ida_fixture : testing::Test {
    ida ids;
    void SetUp() override
    {
        xatest::boot();
        ida_init(&ids);
    }
    void TearDown() override
    {
        EXPECT_EQ(xatest::check_ida(&ids).error, "");
        ida_destroy(&ids);
        EXPECT_TRUE(ida_is_empty(&ids));
        xatest::grace_period();
    }
    // The raw entry for IDs n * 1024 to n * 1024 + 1023: NULL, a value entry or a pointer to an
    // ida_bitmap. Callers must test xa_is_value before casting it.
    void *block(unsigned long n) { return xa_load(&ids.xa, n); }
};

} // namespace

TEST_F(idr_fixture, ranges_hand_out_the_lowest_free_id)
{
    // An end of 0 means no upper limit; any other end is exclusive, so [0, 1) below can only give
    // ID 0 and [100, 101) only ID 100.
    EXPECT_EQ(idr_alloc(&ids, ptr(0), 0, 0, GFP_KERNEL), 0);
    EXPECT_EQ(idr_alloc(&ids, ptr(1), 0, 0, GFP_KERNEL), 1);
    EXPECT_EQ(idr_alloc(&ids, ptr(2), 0, 0, GFP_KERNEL), 2);
    EXPECT_EQ(idr_alloc(&ids, ptr(3), 0, 1, GFP_KERNEL), -ENOSPC) << "[0, 0] is taken";
    EXPECT_EQ(idr_alloc(&ids, ptr(4), 100, 101, GFP_KERNEL), 100);
    EXPECT_EQ(idr_alloc(&ids, ptr(5), 100, 101, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(idr_alloc(&ids, nullptr, 1, 0, GFP_KERNEL), 3) << "a NULL pointer still takes an ID";
    EXPECT_EQ(idr_find(&ids, 3), nullptr);
    EXPECT_EQ(idr_alloc(&ids, ptr(6), 1, 0, GFP_KERNEL), 4);
    // The return value proves nothing here, since NULL is both the stored pointer and the answer
    // for a free ID. Only the allocation that gets 3 again shows that the removal took effect.
    EXPECT_EQ(idr_remove(&ids, 3), nullptr);
    EXPECT_EQ(idr_alloc(&ids, ptr(7), 1, 0, GFP_KERNEL), 3) << "a removed NULL ID is free again";
    EXPECT_EQ(idr_find(&ids, 100), ptr(4));
    EXPECT_EQ(idr_remove(&ids, 100), ptr(4));
    EXPECT_EQ(idr_remove(&ids, 100), nullptr);
    EXPECT_EQ(idr_find(&ids, 100), nullptr);
    EXPECT_EQ(xatest::check_radix(&ids.tree).error, "");
}

TEST_F(idr_fixture, a_base_shifts_the_ids)
{
    // Initialises the still empty idr a second time, now with base 1. The tree index is the ID
    // minus the base, which keeps ID 1 in slot 0.
    idr_init_base(&ids, 1);
    u32 next = 0;
    // idr_alloc_u32 takes an inclusive maximum and returns 0 or an error; the ID comes back
    // through next. The refusal further down must leave next at 5.
    EXPECT_EQ(idr_alloc_u32(&ids, ptr(1), &next, 100, GFP_KERNEL), 0);
    EXPECT_EQ(next, 1u) << "*next 0 is below the base";
    ASSERT_TRUE(xa_is_node(ids.tree.head));
    EXPECT_EQ(xa_to_node(ids.tree.head)->slots[0], ptr(1)) << "ID 1 at tree index 0";
    EXPECT_EQ(idr_find(&ids, 1), ptr(1));
    EXPECT_EQ(idr_alloc(&ids, ptr(2), 0, 0, GFP_KERNEL), 2);
    next = 5;
    EXPECT_EQ(idr_alloc_u32(&ids, ptr(3), &next, 0, GFP_KERNEL), -ENOSPC) << "the base lies above max";
    EXPECT_EQ(next, 5u);
}

TEST_F(idr_fixture, cyclic_allocation_goes_on_from_the_last_id_then_wraps)
{
    // The exclusive end 11 allows IDs 0 to 10. Ten calls take 0 to 9 and leave the cursor at 10,
    // so the freed 5 is reached only after 10 is taken and the search from 11 finds no room.
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(idr_alloc_cyclic(&ids, ptr(i), 0, 11, GFP_KERNEL), i);
    idr_remove(&ids, 5);
    EXPECT_EQ(idr_alloc_cyclic(&ids, ptr(10), 0, 11, GFP_KERNEL), 10) << "not the freed 5";
    EXPECT_EQ(idr_alloc_cyclic(&ids, ptr(11), 0, 11, GFP_KERNEL), 5) << "the top is full: wrap to start";
    EXPECT_EQ(idr_alloc_cyclic(&ids, ptr(12), 0, 11, GFP_KERNEL), -ENOSPC);
}

TEST_F(idr_fixture, replace_walks_and_their_refusals)
{
    EXPECT_EQ(idr_alloc(&ids, ptr(1), 7, 0, GFP_KERNEL), 7);
    EXPECT_EQ(idr_alloc(&ids, ptr(2), 300, 0, GFP_KERNEL), 300);
    // idr_replace returns the old pointer and changes only IDs in use. A free ID gives an ERR_PTR
    // instead of NULL, since NULL would be a legal old value.
    EXPECT_EQ(idr_replace(&ids, ptr(3), 7), ptr(1));
    EXPECT_EQ(idr_find(&ids, 7), ptr(3));
    EXPECT_EQ(idr_replace(&ids, ptr(4), 8), ERR_PTR<void>(-ENOENT)) << "never allocated";
    idr_remove(&ids, 300);
    EXPECT_EQ(idr_replace(&ids, ptr(4), 300), ERR_PTR<void>(-ENOENT)) << "freed";
    EXPECT_EQ(idr_replace(&ids, ptr(4), 1u << 30), ERR_PTR<void>(-ENOENT)) << "beyond the tree";

    idr_alloc(&ids, ptr(9), 64, 0, GFP_KERNEL);
    std::vector<std::pair<int, void *>> walked;
    // A callback result of 0 keeps idr_for_each going; any other value ends the walk and becomes
    // its result, as the 42 returned at ID 64 shows.
    auto collect = [](int id, void *p, void *data) {
        static_cast<std::vector<std::pair<int, void *>> *>(data)->emplace_back(id, p);
        return 0;
    };
    EXPECT_EQ(idr_for_each(&ids, collect, &walked), 0);
    EXPECT_EQ(walked, (std::vector<std::pair<int, void *>>{{7, ptr(3)}, {64, ptr(9)}}));
    EXPECT_EQ(idr_for_each(&ids, [](int id, void *, void *) { return id == 64 ? 42 : 0; }, nullptr), 42);

    // idr_get_next looks from *next upwards, inclusive, and writes back the ID it found: from 8 it
    // reaches 64, from 65 nothing is left.
    int next = 8;
    EXPECT_EQ(idr_get_next(&ids, &next), ptr(9));
    EXPECT_EQ(next, 64);
    next = 65;
    EXPECT_EQ(idr_get_next(&ids, &next), nullptr);
    unsigned long unext = 0;
    EXPECT_EQ(idr_get_next_ul(&ids, &unext), ptr(3));
    EXPECT_EQ(unext, 7u);

    // One capture spans the rest of the test, so traps is a running total: 1 for the negative
    // start, 2 after the walk, 3 after idr_get_next.
    warn_capture w;
    EXPECT_EQ(idr_alloc(&ids, ptr(1), -1, 0, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(w.traps, 1);
    // An ID above 0x7fffffff can be had only through the u32 interface. The int based walkers must
    // warn and stop at it rather than report a negative ID, while idr_get_next_ul returns it
    // normally.
    u32 big = 0x80000005;
    ASSERT_EQ(idr_alloc_u32(&ids, ptr(5), &big, 0xffffffff, GFP_KERNEL), 0);
    EXPECT_EQ(big, 0x80000005u);
    walked.clear();
    EXPECT_EQ(idr_for_each(&ids, collect, &walked), 0) << "an ID above 0x7fffffff ends the walk";
    EXPECT_EQ(walked.size(), 2u);
    EXPECT_EQ(w.traps, 2);
    // On failure the cursor has to stay at 65, so that a caller does not go on from a truncated
    // ID.
    next = 65;
    EXPECT_EQ(idr_get_next(&ids, &next), nullptr) << "the next ID does not fit an int";
    EXPECT_EQ(next, 65);
    EXPECT_EQ(w.traps, 3);
    unext = 65;
    EXPECT_EQ(idr_get_next_ul(&ids, &unext), ptr(5));
    EXPECT_EQ(unext, 0x80000005u);
    EXPECT_EQ(xatest::check_radix(&ids.tree).error, "");
}

TEST_F(idr_fixture, a_root_without_the_idr_mark_is_repaired_once)
{
    // Wipes the flags idr_init set, the marker and the root's free tag among them. The first
    // allocation warns and restores them; the second must find them in place, which keeps traps at
    // 1.
    xa_init_flags(&ids.tree, 0);
    warn_capture w;
    EXPECT_EQ(idr_alloc(&ids, ptr(1), 0, 0, GFP_KERNEL), 0);
    EXPECT_EQ(w.traps, 1);
    EXPECT_EQ(ids.tree.flags & IDR_RT_MARKER, IDR_RT_MARKER);
    EXPECT_EQ(idr_alloc(&ids, ptr(2), 0, 0, GFP_KERNEL), 1);
    EXPECT_EQ(w.traps, 1);
}

TEST_F(idr_fixture, preloading_covers_an_allocation_without_memory)
{
    // The preload must come before the memory runs out, as it fills the reserve the allocation
    // then draws on. With 6 index bits per node, ID 1 << 20 needs four levels, so one spare node
    // would not do. GFP_NOWAIT is used because code between idr_preload and idr_preload_end must
    // not sleep.
    idr_preload(GFP_KERNEL);
    xatest::exhaust_memory();
    EXPECT_EQ(idr_alloc(&ids, ptr(1), 1u << 20, 0, GFP_NOWAIT), 1 << 20);
    idr_preload_end();
    xatest::release_memory();
    EXPECT_EQ(idr_find(&ids, 1u << 20), ptr(1));
}

TEST_F(ida_fixture, small_blocks_are_value_entries_until_id_31)
{
    // A value entry has 31 usable bits in a 32-bit word, one for each of IDs 0 to 30: all set
    // gives 0x7fffffff. ID 31 is the first that does not fit, and the earlier bits must survive
    // the move to a bitmap.
    for (int i = 0; i <= 30; i++)
        ASSERT_EQ(ida_alloc_range(&ids, 0, ~0u, GFP_KERNEL), i);
    EXPECT_TRUE(xa_is_value(block(0)));
    EXPECT_EQ(xa_to_value(block(0)), 0x7fffffffu);
    EXPECT_EQ(ida_alloc(&ids, GFP_KERNEL), 31);
    ASSERT_FALSE(xa_is_value(block(0))) << "ID 31 needs a bitmap";
    auto *bitmap = static_cast<ida_bitmap *>(block(0));
    EXPECT_EQ(bitmap->bitmap[0], 0xffffffffu);
    EXPECT_EQ(bitmap->bitmap[1], 0u);
    EXPECT_EQ(ida_alloc_range(&ids, 40, 40, GFP_KERNEL), 40);
    EXPECT_EQ(ida_alloc_range(&ids, 40, 40, GFP_KERNEL), -ENOSPC);
    // 1027 is bit 3 of block 1, which fits a value entry. 1024 + 40 is bit 40, which does not, so
    // the block must hold a bitmap although only two of its IDs are used.
    EXPECT_EQ(ida_alloc_range(&ids, 1027, 5000, GFP_KERNEL), 1027);
    EXPECT_TRUE(xa_is_value(block(1)));
    EXPECT_EQ(ida_alloc_range(&ids, 1024 + 40, 5000, GFP_KERNEL), 1024 + 40) << "a bitmap from the start";
    EXPECT_FALSE(xa_is_value(block(1)));
    EXPECT_EQ(xatest::check_ida(&ids).error, "");
}

TEST_F(ida_fixture, freeing_the_last_id_of_a_bitmap_removes_the_entry)
{
    // Forty IDs pass the limit of 31, so the block is a bitmap by the time the frees start.
    // Clearing its last bit must remove the entry too, or ida_is_empty would report IDs in use.
    for (int i = 0; i < 40; i++)
        ida_alloc(&ids, GFP_KERNEL);
    for (int i = 0; i < 40; i++)
        ida_free(&ids, unsigned(i));
    EXPECT_EQ(block(0), nullptr);
    EXPECT_TRUE(ida_is_empty(&ids));
    // ID 3 alone is a value entry of 8. Once freed the value is 0, but a value entry of 0 is still
    // a non-NULL entry, so it has to be erased explicitly.
    ida_alloc_range(&ids, 3, 3, GFP_KERNEL);
    ida_free(&ids, 3);
    EXPECT_TRUE(ida_is_empty(&ids)) << "a value entry that becomes 0 goes too";
}

TEST_F(ida_fixture, a_full_bitmap_loses_its_free_mark_and_the_search_moves_on)
{
    // 1024 IDs fill block 0. Its free mark must then go, since the search follows that mark to
    // find a block with room; freeing 500 must set it again, or 500 could not be handed out.
    for (int i = 0; i < 1024; i++)
        ASSERT_EQ(ida_alloc(&ids, GFP_KERNEL), i);
    EXPECT_FALSE(xa_get_mark(&ids.xa, 0, XA_FREE_MARK));
    EXPECT_EQ(ida_alloc(&ids, GFP_KERNEL), 1024);
    ida_free(&ids, 500);
    EXPECT_TRUE(xa_get_mark(&ids.xa, 0, XA_FREE_MARK));
    EXPECT_EQ(ida_alloc(&ids, GFP_KERNEL), 500);
    EXPECT_EQ(ida_alloc_range(&ids, 1000, 1023, GFP_KERNEL), -ENOSPC);
    // Block 0 is full and 1024 was taken above, so the search has to cross into block 1 and skip
    // one bit there.
    EXPECT_EQ(ida_alloc_range(&ids, 1000, 1025, GFP_KERNEL), 1025);
}

TEST_F(ida_fixture, limits_and_refusals)
{
    // IDs are returned as int, with negative values for errors, so nothing above 0x7fffffff is
    // handed out: a minimum beyond it leaves no range, a maximum beyond it is lowered.
    EXPECT_EQ(ida_alloc_range(&ids, 0x80000000, 0xffffffff, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(ida_alloc_range(&ids, 0x7fffffff, 0x80000000, GFP_KERNEL), 0x7fffffff) << "max lowered to 0x7fffffff";
    EXPECT_EQ(ida_alloc_range(&ids, 0x7fffffff, 0x80000000, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(ida_alloc_range(&ids, 5, 4, GFP_KERNEL), -ENOSPC);
    ida_alloc_range(&ids, 10, 10, GFP_KERNEL);
    ida_alloc_range(&ids, 2000, 2000, GFP_KERNEL);

    // ID 10 makes block 0 a value entry and 2000 makes block 1 a bitmap. 11 is then a clear bit of
    // the value entry, 40 lies past the bits it can hold, 5000 falls in block 4, which has no
    // entry, and 2001 is a clear bit of the bitmap. IDs that are negative as int are ignored
    // without a warning.
    struct bad_free {
        unsigned id;
        bool warns;
    } frees[] = {{11, true}, {40, true}, {5000, true}, {2001, true}, {0x80000000, false}, {0xffffffff, false}};
    for (auto f : frees) {
        // The dumps around the call show that a refused free changes nothing: no bit, no mark and
        // no entry.
        std::string before = xatest::dump_tree(&ids.xa);
        warn_capture w;
        ida_free(&ids, f.id);
        EXPECT_EQ(w.traps, f.warns ? 1 : 0) << f.id;
        std::string msg = w.take();
        if (f.warns)
            EXPECT_NE(msg.find("ida_free called for id=" + std::to_string(f.id) + " which is not allocated.\n"),
                      std::string::npos)
                << msg;
        EXPECT_EQ(xatest::dump_tree(&ids.xa), before) << f.id;
        EXPECT_EQ(xatest::check_ida(&ids).error, "") << f.id;
    }
    ida_alloc_range(&ids, 40, 40, GFP_KERNEL); // a bitmap block now
    warn_capture w;
    ida_free(&ids, 41);
    EXPECT_EQ(w.traps, 1) << "a clear bit of a bitmap";
}

TEST_F(ida_fixture, find_first_range)
{
    EXPECT_EQ(ida_find_first_range(&ids, 0, ~0u), -ENOENT);
    for (unsigned id : {5u, 700u, 3000u, 3001u})
        ASSERT_EQ(ida_alloc_range(&ids, id, id, GFP_KERNEL), int(id));
    // The result is the lowest used ID in [min, max], both inclusive. For 701..2999 the search
    // leaves block 0, passes the absent block 1 and must not report 3000 from block 2, which lies
    // beyond max. A minimum above 0x7fffffff is an error, but such a maximum is merely lowered.
    struct find_case {
        unsigned min, max;
        int expect;
    } cases[] = {
        {0, ~0u, 5},          {6, ~0u, 700},        {701, ~0u, 3000}, {3001, 3001, 3001},
        {3002, ~0u, -ENOENT}, {6, 699, -ENOENT},    {0, 4, -ENOENT},  {0x80000000, ~0u, -EINVAL},
        {701, 2999, -ENOENT}, {1000, 0x80000000, 3000},
    };
    for (auto c : cases)
        EXPECT_EQ(ida_find_first_range(&ids, c.min, c.max), c.expect) << c.min << ".." << c.max;
}

TEST_F(ida_fixture, random_allocations_and_frees_agree_with_a_set)
{
    std::mt19937 rng(0x1da);
    std::set<unsigned> used;
    for (int step = 0; step < 4000; step++) {
        unsigned r = rng() % 10;
        if (r < 6) {
            // Half the minimums lie below 40, around the change from value entry to bitmap at ID
            // 31. The others spread ranges over blocks 0 to 5, as the highest possible ID is 2999
            // + 2499 = 5498.
            unsigned min = rng() % 2 ? rng() % 3000 : rng() % 40, max = min + rng() % 2500;
            int expect = -ENOSPC;
            // The expected ID comes from a plain scan for the lowest unused number, independent of
            // blocks and marks. If the whole range is taken, expect stays -ENOSPC.
            for (unsigned i = min; i <= max; i++)
                if (!used.count(i)) {
                    expect = int(i);
                    break;
                }
            ASSERT_EQ(ida_alloc_range(&ids, min, max, GFP_KERNEL), expect) << "step " << step;
            if (expect >= 0)
                used.insert(unsigned(expect));
        } else if (r < 9 && !used.empty()) {
            auto it = used.begin();
            std::advance(it, rng() % used.size());
            ida_free(&ids, *it);
            used.erase(it);
        } else {
            // Also reached when a free was drawn but nothing is in use; the search must then give
            // -ENOENT.
            unsigned min = rng() % 6000;
            auto it = used.lower_bound(min);
            ASSERT_EQ(ida_find_first_range(&ids, min, ~0u), it == used.end() ? -ENOENT : int(*it)) << "step " << step;
        }
        ASSERT_EQ(xatest::check_ida(&ids).error, "") << "step " << step;
    }
}

namespace {

// The allocation as the general search does it, for the comparison below: idr_get_free from
// the cursor, the replace and the clearing of the free tag.
int reference_alloc_u32(idr *idr, void *p, u32 *nextid, unsigned long max)
{
    // The base must be compared first: max - base is unsigned, so with base 1 and max 0 it would
    // wrap and allow almost any index.
    unsigned int base = idr->base;
    if (base > max)
        return -ENOSPC;
    // From here on indices are relative to the base. With base 1, a cursor of 0 gives index 0, and
    // so does a cursor of 1.
    unsigned long id = *nextid < base ? 0 : *nextid - base;
    radix_tree_iter iter;
    radix_tree_iter_init(&iter, id);
    void **slot = idr_get_free(&idr->tree, &iter, GFP_KERNEL, max - base);
    if (IS_ERR(slot))
        return int(PTR_ERR(slot));
    *nextid = u32(iter.index + base);
    // The entry is stored before the free tag is cleared, through the slot the iterator stands on.
    // Skipping the clearing would let the next search return the same index.
    radix_tree_iter_replace(&idr->tree, &iter, slot, p);
    radix_tree_iter_tag_clear(&idr->tree, &iter, IDR_FREE);
    return 0;
}

int reference_alloc_cyclic(idr *idr, void *p, int start, int end)
{
    // Turns the exclusive int end into an inclusive maximum; an end of 0 or less means 0x7fffffff.
    unsigned long last = end > 0 ? unsigned(end - 1) : 0x7fffffffu;
    // The search starts at the cursor, but not below start. After ID 0x7fffffff the cursor is
    // 0x80000000, which is negative as int, so std::max falls back to start.
    int from = std::max(start, int(idr->next_id));
    u32 id = u32(from);
    int err = reference_alloc_u32(idr, p, &id, last);
    // Wrapping makes sense only if the first search skipped something. If it already began at
    // start, the range is full and -ENOSPC stands.
    if (err == -ENOSPC && from > start) {
        id = u32(start);
        err = reference_alloc_u32(idr, p, &id, last);
    }
    if (err)
        return err;
    idr->next_id = id + 1;
    return int(id);
}

// The tree below the head pointer, and the head's value when it is an entry rather than a node
// (whose address differs between trees).
std::string shape(idr *idr)
{
    // The dump's text before its first line break is dropped, and the flags and a non-node head
    // are put in its place. At least one line break is needed, because substr throws when find
    // returns npos.
    std::string d = xatest::dump_tree(&idr->tree);
    std::string head = xa_is_node(idr->tree.head) ? "" : " " + std::to_string(reinterpret_cast<unsigned long>(idr->tree.head));
    return std::to_string(idr->tree.flags) + head + d.substr(d.find('\n'));
}

} // namespace

// Random cyclic and ranged allocations (NULL and value entries among them), removals and a
// base: every id and the whole tree (counts, free tags, slots) as the general search gives.
TEST_F(idr_fixture, allocations_agree_with_the_general_search_in_ids_and_tree)
{
    for (unsigned base : {0u, 1u}) {
        idr twin;
        // The nodes of the previous round must already be gone here, as initialising overwrites
        // the head. That is why idr_destroy(&ids) ends each round.
        idr_init_base(&ids, base);
        idr_init_base(&twin, base);
        std::mt19937 rng(0x1d5 + base);
        std::set<unsigned> used;
        for (int step = 0; step < 6000; step++) {
            unsigned r = rng() % 10;
            unsigned k = rng();
            // NULL and value entries are mixed in because a slot's content must not decide whether
            // an ID is free; only the free tag may.
            void *p = k % 7 == 0 ? nullptr : k % 7 == 1 ? xa_mk_value(k % 1000) : ptr(k % 100000);
            if (r < 5) {
                int end = rng() % 4 ? 0 : int(base + 1 + rng() % 5000);
                int got = idr_alloc_cyclic(&ids, p, int(base), end, GFP_KERNEL);
                ASSERT_EQ(got, reference_alloc_cyclic(&twin, p, int(base), end)) << "step " << step;
                if (got >= 0)
                    used.insert(unsigned(got));
                // The cursor is not part of shape, so it is compared separately.
                ASSERT_EQ(ids.next_id, twin.next_id);
            } else if (r < 7) {
                int start = int(base + rng() % 3000), end = rng() % 2 ? 0 : start + 1 + int(rng() % 300);
                int got = idr_alloc(&ids, p, start, end, GFP_KERNEL);
                u32 id = u32(start);
                // The same conversion idr_alloc needs: an exclusive end becomes an inclusive
                // maximum, so start 5 and end 6 search [5, 5].
                int err = reference_alloc_u32(&twin, p, &id, end > 0 ? unsigned(end - 1) : 0x7fffffffu);
                ASSERT_EQ(got, err ? err : int(id)) << "step " << step;
                if (got >= 0)
                    used.insert(unsigned(got));
            } else if (!used.empty()) {
                auto it = used.begin();
                std::advance(it, rng() % used.size());
                // Both removals read *it, so the set's element may be erased only afterwards.
                ASSERT_EQ(idr_remove(&ids, *it), idr_remove(&twin, *it)) << "step " << step;
                used.erase(it);
            }
            ASSERT_EQ(shape(&ids), shape(&twin)) << "step " << step;
            ASSERT_EQ(xatest::check_radix(&ids.tree).error, "") << "step " << step;
        }
        idr_destroy(&twin);
        idr_destroy(&ids);
    }
}
