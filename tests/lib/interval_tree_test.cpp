// Interval trees: overlap queries against brute force, subtree maxima against recomputation,
// for the ready-made 32-bit tree and for a tree generated over a record with computed bounds.
#include <algorithm>

#include "rbtree_check.h"

#include <vorel/interval_tree.h>

using namespace vorel;

namespace {

// A record whose bounds are computed, like a mapping's page range: [pgoff, pgoff + pages - 1].
struct extent {
    // Must be at least 1: with 0 the computed last would fall below the start.
    unsigned long pages;
    // Not the first member, so a node pointer and its record's address differ and the conversion
    // between them has to apply the offset.
    rbtree_node node;
    unsigned long pgoff;
    // The largest last in the subtree under this record, kept up to date by the tree and not by
    // the code that fills in the record.
    unsigned long subtree_last;
};
struct extent_traits : rb_member<extent, &extent::node> {
    using node_type = extent;
    using key_type = unsigned long;
    static unsigned long start(const extent *e) { return e->pgoff; }
    static unsigned long last(const extent *e) { return e->pgoff + e->pages - 1; }
    // Returns a reference, unlike the two bounds, so the generated code can store the maximum
    // through it as well as read it.
    static unsigned long &subtree_last(extent *e) { return e->subtree_last; }
};
using extent_tree = interval_tree_gen<extent_traits>;

// The two trees behind one interface for the random walk.
struct plain_tree {
    using node = interval_tree_node;
    // For a node outside the tree only: start decides its place and last feeds the maxima of its
    // ancestors, so changing either while it is linked would break both.
    static void set(node *n, u32 start, u32 last)
    {
        n->start = start;
        n->last = last;
    }
    static u32 start(const node *n) { return n->start; }
    static u32 last(const node *n) { return n->last; }
    static u32 subtree_last(const node *n) { return n->max_last; }
    static rbtree_node *rb(node *n) { return &n->rb; }
    static node *entry(rbtree_node *rb) { return rb_entry(rb, &node::rb); }
    static void insert(node *n, rbtree_root_cached *r) { interval_tree_insert(n, r); }
    static void remove(node *n, rbtree_root_cached *r) { interval_tree_remove(n, r); }
    static node *first(rbtree_root_cached *r, u32 s, u32 l) { return interval_tree_iter_first(r, s, l); }
    static node *next(node *n, u32 s, u32 l) { return interval_tree_iter_next(n, s, l); }
};
struct extent_ops {
    using node = extent;
    static void set(node *n, u32 start, u32 last)
    {
        n->pgoff = start;
        // The bounds are inclusive, hence the + 1: 7 to 9 becomes 3 pages, and last() gives back 7
        // + 3 - 1 = 9.
        n->pages = last - start + 1;
    }
    static unsigned long start(const node *n) { return extent_traits::start(n); }
    static unsigned long last(const node *n) { return extent_traits::last(n); }
    static unsigned long subtree_last(const node *n) { return n->subtree_last; }
    static rbtree_node *rb(node *n) { return &n->node; }
    static node *entry(rbtree_node *rb) { return rb_entry(rb, &node::node); }
    static void insert(node *n, rbtree_root_cached *r) { extent_tree::insert(n, r); }
    static void remove(node *n, rbtree_root_cached *r) { extent_tree::remove(n, r); }
    static node *first(rbtree_root_cached *r, u32 s, u32 l) { return extent_tree::iter_first(r, s, l); }
    static node *next(node *n, u32 s, u32 l) { return extent_tree::iter_next(n, s, l); }
};

// Each step has to pass the same bounds as the first. The matches come out in tree order, which
// lets the caller compare them with a list and not just a set.
template <typename Ops> std::vector<typename Ops::node *> query(rbtree_root_cached *root, u32 s, u32 l)
{
    std::vector<typename Ops::node *> out;
    for (auto *n = Ops::first(root, s, l); n; n = Ops::next(n, s, l))
        out.push_back(n);
    return out;
}

// The largest last of each subtree, recomputed; reports the first mismatch.
template <typename Ops> unsigned long max_check(rbtree_node *rb, std::string *err)
{
    // 0 is neutral here, as the bounds are unsigned and an empty side can't raise the maximum.
    if (!rb)
        return 0;
    auto *n = Ops::entry(rb);
    // Built from the recomputed maxima of the children, not their stored ones, so a wrong value
    // below can't hide itself by agreeing with its parent. The children are visited before the
    // comparison, so a fault is reported at the lowest node of its path.
    unsigned long m = std::max<unsigned long>(Ops::last(n), std::max(max_check<Ops>(rb->left, err),
                                                                      max_check<Ops>(rb->right, err)));
    if (Ops::subtree_last(n) != m && err->empty())
        *err = "subtree maximum " + std::to_string(Ops::subtree_last(n)) + ", recomputed " + std::to_string(m);
    return m;
}

template <typename Ops> void random_walk(unsigned seed)
{
    using node = typename Ops::node;
    std::mt19937 rng(seed);
    // Never resized after this point: the tree, spare and order all hold pointers to its elements.
    std::vector<node> pool(200);
    std::vector<node *> spare, order; // order: tree order (by start, equal starts by insertion)
    for (auto &n : pool)
        spare.push_back(&n);
    rbtree_root_cached root = RB_ROOT_CACHED;

    for (int step = 0; step < 6000; step++) {
        // Each node is in exactly one of spare and order, so when one is empty the other holds all
        // 200 and neither branch runs dry. The 55% share of insertions lets the tree grow until
        // the pool is nearly used up, then hover there.
        if (!spare.empty() && (order.empty() || rng() % 100 < 55)) {
            node *n = spare.back();
            spare.pop_back();
            // Starts run from 0 to 499, so 200 nodes often share one. A quarter of the intervals
            // may extend by up to 199 and the rest by at most 9, which gives long intervals
            // reaching over many short ones. No last exceeds 698.
            u32 start = rng() % 500, len = rng() % 4 == 0 ? rng() % 200 : rng() % 10;
            Ops::set(n, start, start + len);
            // upper_bound puts the new node behind those with the same start, as the tree does.
            // lower_bound would put it in front, and the order comparison below would fail on the
            // first tie.
            auto pos = std::upper_bound(order.begin(), order.end(), n,
                                        [](node *a, node *b) { return Ops::start(a) < Ops::start(b); });
            order.insert(pos, n);
            Ops::insert(n, &root);
        } else {
            size_t i = rng() % order.size();
            node *n = order[i];
            order.erase(order.begin() + long(i));
            spare.push_back(n);
            Ops::remove(n, &root);
        }

        // The structure is checked first, since the traversals and queries that follow rely on
        // sound links.
        auto res = rbcheck::check_tree(&root.root);
        ASSERT_EQ(res.error, "") << "seed " << seed << " step " << step;
        std::string err;
        auto seq = rbcheck::inorder(&root.root, &err);
        std::vector<rbtree_node *> want;
        for (node *n : order)
            want.push_back(Ops::rb(n));
        // Compares node addresses, not bounds, so two intervals with equal starts in the wrong
        // order are noticed.
        ASSERT_EQ(seq, want) << "seed " << seed << " step " << step;
        ASSERT_EQ(root.leftmost, order.empty() ? nullptr : Ops::rb(order[0])) << "seed " << seed << " step " << step;
        // Only err counts, not the returned maximum. inorder() was given the same string, so the
        // assertion below covers both, and an earlier message is not overwritten.
        max_check<Ops>(root.root.node, &err);
        ASSERT_EQ(err, "") << "seed " << seed << " step " << step;

        for (int q = 0; q < 4; q++) {
            // The first query of each step is a single point. Starts go up to 719, past the
            // highest possible last of 698, so some queries lie beyond every interval.
            u32 s = rng() % 720, l = s + (q == 0 ? 0 : rng() % 60);
            std::vector<node *> brute;
            // Two inclusive ranges overlap when each starts no later than the other ends. Walking
            // order keeps the expected nodes in tree order, ready for a direct comparison.
            for (node *n : order)
                if (Ops::start(n) <= l && s <= Ops::last(n))
                    brute.push_back(n);
            ASSERT_EQ(query<Ops>(&root, s, l), brute)
                << "seed " << seed << " step " << step << " query [" << s << "," << l << "]";
        }
    }
}

} // namespace

TEST(interval_tree, queries_return_overlaps_in_start_order_with_inclusive_bounds)
{
    interval_tree_node n[3] = {};
    u32 bounds[3][2] = {{1, 5}, {3, 9}, {10, 12}};
    rbtree_root_cached root = RB_ROOT_CACHED;
    for (int i = 0; i < 3; i++) {
        // Both bounds must be in place before the insertion, which uses them to find the position
        // and update the maxima.
        n[i].start = bounds[i][0];
        n[i].last = bounds[i][1];
        interval_tree_insert(&n[i], &root);
    }
    struct {
        u32 s, l;
        std::vector<interval_tree_node *> want;
    } cases[] = {
        {6, 10, {&n[1], &n[2]}},
        {5, 5, {&n[0], &n[1]}},       // [1,5] ends at the query's start: bounds are inclusive
        {12, 20, {&n[2]}},            // [10,12] ends at the query's start
        {0, 1, {&n[0]}},              // [1,5] starts at the query's last
        {13, 100, {}},                // beyond every last
        {0, 0, {}},                   // before every start
        {0, 0xffffffff, {&n[0], &n[1], &n[2]}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.s) + "," + std::to_string(c.l));
        EXPECT_EQ(query<plain_tree>(&root, c.s, c.l), c.want);
    }
    // Starts from a node instead of the cached root. [10,12] overlaps 6 to 10 as well, but the
    // match with the lowest start is wanted, and [1,5] ends too early.
    EXPECT_EQ(interval_tree_subtree_search(rb_entry(root.root.node, &interval_tree_node::rb), 6, 10), &n[1]);

    rbtree_root_cached empty = RB_ROOT_CACHED;
    EXPECT_EQ(interval_tree_iter_first(&empty, 0, 0xffffffff), nullptr);
}

TEST(interval_tree, equal_starts_go_right_and_removal_moves_the_leftmost)
{
    interval_tree_node a{}, b{}, c{};
    a.start = b.start = c.start = 7;
    // The lasts are out of order (8, 20, 9) to show that they play no part in sorting: equal
    // starts stay in insertion order.
    a.last = 8, b.last = 20, c.last = 9;
    rbtree_root_cached root = RB_ROOT_CACHED;
    interval_tree_insert(&a, &root);
    interval_tree_insert(&b, &root);
    interval_tree_insert(&c, &root);
    EXPECT_EQ(root.leftmost, &a.rb);
    EXPECT_EQ(query<plain_tree>(&root, 0, 100), (std::vector<interval_tree_node *>{&a, &b, &c}));
    EXPECT_EQ(rb_entry(root.root.node, &interval_tree_node::rb)->max_last, 20u);
    interval_tree_remove(&a, &root);
    EXPECT_EQ(root.leftmost, &b.rb);
    interval_tree_remove(&b, &root);
    // c is alone now, so its maximum has to be its own last, with nothing left of b's 20. The
    // query from 10 on must then come back empty.
    EXPECT_EQ(c.max_last, 9u);
    EXPECT_EQ(query<plain_tree>(&root, 10, 30), std::vector<interval_tree_node *>{});
}

TEST(interval_tree, callbacks_keep_the_subtree_maximum)
{
    // Linked by hand, without an insertion, so that each callback is tested apart from the
    // rebalancing that normally calls it.
    interval_tree_node p{}, l{}, r{};
    p.last = 5, l.last = 30, r.last = 10;
    p.rb.left = &l.rb, p.rb.right = &r.rb;
    rb_set_parent_colour(&l.rb, &p.rb, RB_RED);
    rb_set_parent_colour(&r.rb, &p.rb, RB_RED);
    rb_set_parent_colour(&p.rb, nullptr, RB_BLACK);
    l.max_last = 30, r.max_last = 10, p.max_last = 0;
    // The 0 stored in p is wrong on purpose and must become max(5, 30, 10) = 30. The null stop
    // node lets the update run up to the root.
    interval_tree_augment_propagate(&p.rb, nullptr);
    EXPECT_EQ(p.max_last, 30u);
    interval_tree_node other{};
    // other has no children and a last of 0, so recomputing would give 0; the 30 can only come
    // from copying p's value.
    interval_tree_augment_copy(&p.rb, &other.rb);
    EXPECT_EQ(other.max_last, 30u);
    // rotate(old, new): new takes old's value, old is recomputed from itself and its children.
    l.max_last = 1;
    // Mimics a rotation that lifts l above p, leaving p with r alone. l has to take over p's 30
    // before p is recomputed as max(5, 10) = 10; in the reverse order l would receive 10.
    p.rb.left = nullptr;
    interval_tree_augment_rotate(&p.rb, &l.rb);
    EXPECT_EQ(l.max_last, 30u);
    EXPECT_EQ(p.max_last, 10u);
}

TEST(interval_tree, random_operations_match_brute_force)
{
    random_walk<plain_tree>(0x17e701);
}

TEST(interval_tree, generated_tree_over_computed_bounds_matches_brute_force)
{
    // The same walk with bounds that are calculated on each access and a node in the middle of its
    // record.
    random_walk<extent_ops>(0x17e702);
}
