// Generic radix trees: growth (the old top becomes child 0 of the new one), the depth each
// offset needs up to 0xffffffff, lookups and iteration both ways against a std::map of
// elements over the whole 32-bit range, elements that leave part of a leaf unused,
// preallocation, allocation failures and freeing; and the pointer-array concatenation.
#include <functional>
#include <map>
#include <random>
#include <set>

#include <vorel/errno.h>
#include <vorel/generic-radix-tree.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "support.h"

using namespace vorel;

namespace {

uintptr_t root_word(__genradix *r) { return reinterpret_cast<uintptr_t>(r->root); }
unsigned depth(__genradix *r) { return unsigned(root_word(r) & 7); }
genradix_node *top(__genradix *r) { return reinterpret_cast<genradix_node *>(root_word(r) & ~uintptr_t(7)); }

using genradix_tests = dstest::booted;

} // namespace

TEST_F(genradix_tests, growth_makes_the_old_top_child_zero)
{
    __genradix r = {nullptr};
    EXPECT_EQ(__genradix_ptr(&r, 0), nullptr);
    EXPECT_EQ(__genradix_ptr(&r, 512), nullptr);

    // On an empty tree offset 512 first makes a single leaf the root, then grows above it.
    u8 *p = static_cast<u8 *>(__genradix_ptr_alloc(&r, 512, nullptr, GFP_KERNEL));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(depth(&r), 1u);
    genradix_node *t = top(&r);
    ASSERT_NE(t->children[0], nullptr);
    ASSERT_NE(t->children[1], nullptr);
    EXPECT_EQ(p, t->children[1]->data);
    EXPECT_EQ(__genradix_ptr(&r, 0), t->children[0]->data);
    for (unsigned i = 2; i < GENRADIX_ARY; i++)
        EXPECT_EQ(t->children[i], nullptr);
    EXPECT_EQ(live(), 3);
    __genradix_free(&r);
    EXPECT_EQ(r.root, nullptr);
    EXPECT_EQ(live(), 0);

    // A leaf written at depth 0 keeps its data when the tree grows over it.
    u8 *zero = static_cast<u8 *>(__genradix_ptr_alloc(&r, 17, nullptr, GFP_KERNEL));
    *zero = 0x5a;
    genradix_node *leaf = top(&r);
    EXPECT_EQ(depth(&r), 0u);
    ASSERT_NE(__genradix_ptr_alloc(&r, 100000, nullptr, GFP_KERNEL), nullptr);
    EXPECT_EQ(depth(&r), 2u);
    EXPECT_EQ(top(&r)->children[0]->children[0], leaf);
    EXPECT_EQ(*static_cast<u8 *>(__genradix_ptr(&r, 17)), 0x5a);
    __genradix_free(&r);
    EXPECT_EQ(live(), 0);
}

TEST_F(genradix_tests, each_offset_gets_the_depth_whose_bits_cover_it)
{
    // A tree of depth d covers offsets below 2^(9 + 7d); 0xffffffff needs depth 4.
    struct {
        size_t offset;
        unsigned depth;
    } cases[] = {{0, 0},          {511, 0},         {512, 1},          {65535, 1},
                 {65536, 2},      {(1u << 23) - 1, 2}, {1u << 23, 3}, {(1u << 30) - 1, 3},
                 {1u << 30, 4},   {0x80000000u, 4}, {0xffffffffu, 4}};
    for (auto &c : cases) {
        __genradix r = {nullptr};
        u8 *p = static_cast<u8 *>(__genradix_ptr_alloc(&r, c.offset, nullptr, GFP_KERNEL));
        ASSERT_NE(p, nullptr) << c.offset;
        EXPECT_EQ(depth(&r), c.depth) << std::hex << c.offset;
        *p = 0xa5;
        EXPECT_EQ(__genradix_ptr(&r, c.offset), p);
        // Growth left the tree's child-0 spine, one node per level, and the path to offset.
        EXPECT_LE(live(), 2 * long(c.depth) + 1);
        __genradix_free(&r);
    }
    EXPECT_EQ(live(), 0);
}

TEST_F(genradix_tests, lookups_and_walks_both_ways_match_a_map_over_32_bit_offsets)
{
    std::mt19937 rng(4242);
    genradix<u32> r = GENRADIX_INITIALIZER;
    std::map<size_t, u32> model;  // element index -> value
    std::set<size_t> leaves;      // leaf numbers (offset >> 9) that exist
    for (int i = 0; i < 3000; i++) {
        size_t idx;
        switch (rng() % 4) {
        case 0: idx = rng() % 4096; break;                       // the first leaves, densely
        case 1: idx = genradix<u32>::last_pos - rng() % 300; break; // the very top of the range
        default: idx = rng() >> 2; break;                        // anywhere below 2^32
        }
        u32 *p = genradix_ptr_alloc(&r, idx, GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        u32 v = rng() | 1;
        *p = v;
        model[idx] = v;
        leaves.insert(idx * 4 >> 9);
    }
    EXPECT_EQ(depth(&r.tree), 4u);
    // Lookups: a written element has its value; an element of an existing leaf reads 0; any
    // other gives NULL.
    for (int i = 0; i < 20000; i++) {
        size_t idx = i < 10000 ? rng() >> 2 : std::next(model.begin(), long(rng() % model.size()))->first + rng() % 3;
        if (idx > genradix<u32>::last_pos)
            continue;
        u32 *p = genradix_ptr(&r, idx);
        if (!leaves.count(idx * 4 >> 9)) {
            ASSERT_EQ(p, nullptr) << idx;
            continue;
        }
        ASSERT_NE(p, nullptr) << idx;
        auto m = model.find(idx);
        ASSERT_EQ(*p, m == model.end() ? 0u : m->second) << idx;
    }
    // Forward: every element of every existing leaf, in order.
    std::vector<std::pair<size_t, u32>> want, got;
    for (size_t leaf : leaves)
        for (size_t k = 0; k < 128; k++) {
            size_t idx = leaf * 128 + k;
            auto m = model.find(idx);
            want.push_back({idx, m == model.end() ? 0u : m->second});
        }
    for (genradix_iter it = genradix_iter_init(&r, 0); u32 *p = genradix_iter_peek(&it, &r);
         genradix_iter_advance(&it, &r)) {
        got.push_back({it.pos, *p});
        ASSERT_LE(got.size(), want.size());
        ASSERT_EQ(it.offset, it.pos * 4);
    }
    EXPECT_EQ(got, want);
    // Backward from the last addressable element.
    got.clear();
    for (genradix_iter it = genradix_iter_init(&r, genradix<u32>::last_pos); u32 *p = genradix_iter_peek_prev(&it, &r);
         genradix_iter_rewind(&it, &r)) {
        got.push_back({it.pos, *p});
        ASSERT_LE(got.size(), want.size());
    }
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // A walk from the middle starts at the next existing element.
    size_t mid = *std::next(leaves.begin(), long(leaves.size() / 2)) * 128 - 1;
    genradix_iter it = genradix_iter_init(&r, mid);
    ASSERT_NE(genradix_iter_peek(&it, &r), nullptr);
    EXPECT_EQ(it.pos, *leaves.upper_bound(mid / 128) * 128);
    // Freeing gives back exactly the nodes the tree holds.
    long nodes = 0;
    std::function<void(genradix_node *, unsigned)> walk = [&](genradix_node *n, unsigned level) {
        nodes++;
        if (level)
            for (auto *c : n->children)
                if (c)
                    walk(c, level - 1);
    };
    walk(top(&r.tree), depth(&r.tree));
    EXPECT_EQ(nodes, live());
    genradix_free(&r);
    EXPECT_LE(live_after_shrink(), 0);
}

namespace {
struct twelve {
    u32 w[3];
};
} // namespace

TEST_F(genradix_tests, elements_that_leave_part_of_a_leaf_unused_never_cross_it)
{
    using tree = genradix<twelve>;
    static_assert(tree::objs_per_page == 42 && tree::page_remainder == 8);
    EXPECT_EQ(tree::idx_to_offset(41), 41u * 12);
    EXPECT_EQ(tree::idx_to_offset(42), 512u);
    EXPECT_EQ(tree::idx_to_offset(85), 1024u + 12);
    tree r = GENRADIX_INITIALIZER;
    std::vector<size_t> idx = {0, 41, 42, 43, 83, 84, 42 * 130 + 7, 42 * 5000};
    for (size_t i : idx) {
        twelve *p = genradix_ptr_alloc(&r, i, GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        *p = {{u32(i), u32(i) + 1, u32(i) + 2}};
    }
    std::vector<size_t> fwd, back;
    for (genradix_iter it = genradix_iter_init(&r, 0); twelve *p = genradix_iter_peek(&it, &r);
         genradix_iter_advance(&it, &r)) {
        ASSERT_EQ(it.offset, tree::idx_to_offset(it.pos));
        if (p->w[1])
            fwd.push_back(p->w[0]);
    }
    EXPECT_EQ(fwd, idx);
    for (genradix_iter it = genradix_iter_init(&r, tree::last_pos); twelve *p = genradix_iter_peek_prev(&it, &r);
         genradix_iter_rewind(&it, &r)) {
        ASSERT_EQ(it.offset, tree::idx_to_offset(it.pos));
        if (p->w[1])
            back.push_back(p->w[0]);
    }
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, idx);
    genradix_free(&r);
}

TEST_F(genradix_tests, preallocation_spares_and_failures)
{
    genradix<uint64_t> r = GENRADIX_INITIALIZER;
    ASSERT_EQ(genradix_prealloc(&r, 200, GFP_KERNEL), 0);
    EXPECT_NE(genradix_ptr(&r, 199), nullptr);
    EXPECT_EQ(genradix_ptr(&r, 256), nullptr) << "200 elements of 8 bytes need 4 leaves";
    EXPECT_EQ(live(), 5);

    // A preallocated node is used first and taken from the caller.
    auto *spare = static_cast<genradix_node *>(kzalloc(sizeof(genradix_node), GFP_KERNEL));
    genradix_node *given = spare;
    uint64_t *p = genradix_ptr_alloc_preallocated(&r, 300, &spare, GFP_KERNEL);
    EXPECT_EQ(spare, nullptr);
    EXPECT_EQ(reinterpret_cast<u8 *>(p), given->data + (300 * 8) % 512);

    // Without memory nothing changes.
    uintptr_t before = root_word(&r.tree);
    long nodes = live();
    hosted_alloc_faults.fail_kmalloc = true;
    EXPECT_EQ(genradix_ptr_alloc(&r, 1u << 20, GFP_KERNEL), nullptr);
    EXPECT_EQ(genradix_prealloc(&r, 4000, GFP_KERNEL), -ENOMEM);
    hosted_alloc_faults.fail_kmalloc = false;
    EXPECT_EQ(root_word(&r.tree), before);
    EXPECT_EQ(live(), nodes);
    genradix_free(&r);
    EXPECT_EQ(live(), 0);
}

TEST(memcat_p, joins_two_arrays_and_two_empty_ones)
{
    test_kernel::boot("", true);
    int x[4];
    void *a[] = {&x[0], &x[1], nullptr};
    void *b[] = {&x[2], &x[3], nullptr};
    void *none[] = {nullptr};
    void **ab = __memcat_p(a, b);
    ASSERT_NE(ab, nullptr);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(ab[i], &x[i]);
    EXPECT_EQ(ab[4], nullptr);
    EXPECT_EQ(ksize(ab) >= 5 * sizeof(void *), true);
    kfree(ab);
    void **e = __memcat_p(none, none);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e[0], nullptr) << "a one-entry array holding NULL";
    kfree(e);
    int *ia[] = {&x[0], nullptr};
    int **joined = memcat_p(ia, reinterpret_cast<int **>(none));
    EXPECT_EQ(joined[0], &x[0]);
    EXPECT_EQ(joined[1], nullptr);
    kfree(joined);
}
