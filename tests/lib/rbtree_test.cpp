// Red-black trees: the rebalancing cases shape by shape, rotation counts through the augment
// callbacks, random operation sequences against an ordered reference, iteration, replacement.
#include <algorithm>
#include <deque>
#include <memory>

#include "rbtree_check.h"

#include <vorel/rbtree.h>
#include <vorel/rbtree_augmented.h>

using namespace vorel;

namespace {

struct knode {
    int key;
    rbtree_node rb; // not the first member, so the member offset matters
    // Kept up to date only on the augmented paths. A plain insert or erase leaves it stale, so it
    // is checked only after augmented operations.
    u32 size;       // augmented: the number of nodes in this subtree
};

// Tells rb_augment how to reach the value and recompute it. The entry() used below comes from
// rb_member.
struct knode_size_traits : rb_member<knode, &knode::rb> {
    using node_type = knode;
    using value_type = u32;
    static u32 &augmented(knode *n) { return n->size; }
    // A missing child counts as 0, so a leaf computes to 1 without a special case.
    static u32 subtree_size(rbtree_node *rb) { return rb ? entry(rb)->size : 0; }
    // Works from the stored sizes of the two direct children, so those must be right before the
    // parent is computed. With exit set, true means the stored size was already correct and
    // nothing was written; otherwise the size is stored and the result is false.
    static bool compute(knode *n, bool exit)
    {
        u32 s = 1 + subtree_size(n->rb.left) + subtree_size(n->rb.right);
        if (exit && n->size == s)
            return true;
        n->size = s;
        return false;
    }
};
using knode_aug = rb_augment<knode_size_traits>;

knode *kn(rbtree_node *rb) { return rb_entry(rb, &knode::rb); }
int key_of(const rbtree_node *rb) { return rb_entry(rb, &knode::rb)->key; }
// A strict comparison: an equal key is not less, so the insert helpers that take it put duplicates
// to the right, in insertion order.
bool key_less(rbtree_node *a, rbtree_node *b) { return kn(a)->key < kn(b)->key; }

// Records what the callbacks were asked to do.
struct callback_log {
    // Both labels are keys, so "1>2" means that node 2 took over the top of the subtree that node
    // 1 headed.
    std::string rotations; // "old>new old>new"
    int rotate_count = 0, copy_count = 0;
} cblog;

// Logs the rotation and then forwards to the real callback. The forwarding is needed because the
// sizes of the two nodes change with their subtrees, and size_check would otherwise fail.
void log_rotate(rbtree_node *old, rbtree_node *fresh)
{
    if (!cblog.rotations.empty())
        cblog.rotations += " ";
    cblog.rotations += std::to_string(key_of(old)) + ">" + std::to_string(key_of(fresh));
    cblog.rotate_count++;
    knode_aug::rotate(old, fresh);
}
void log_copy(rbtree_node *old, rbtree_node *fresh)
{
    cblog.copy_count++;
    knode_aug::copy(old, fresh);
}
// Only copy and rotate are wrapped. Propagation goes straight to the generated callback and leaves
// no trace in the log.
constexpr rb_augment_callbacks logging_callbacks = {knode_aug::propagate, log_copy, log_rotate};

// Subtree sizes recomputed from scratch; returns the first node whose stored size differs.
u32 size_check(rbtree_node *rb, std::string *err)
{
    if (!rb)
        return 0;
    // Uses the recomputed sizes of the children, not the stored ones, so one wrong node does not
    // make its correct ancestors look wrong. Children are visited before their parent, and the
    // empty() test below keeps the first report.
    u32 s = 1 + size_check(rb->left, err) + size_check(rb->right, err);
    if (kn(rb)->size != s && err->empty())
        *err = "node " + std::to_string(key_of(rb)) + " keeps size " + std::to_string(kn(rb)->size) +
               ", its subtree has " + std::to_string(s);
    return s;
}

// Builds trees from shape text ("2b(1r,3r)") with consistent augmented sizes.
struct tree_builder {
    // A deque, because emplace_back at its end leaves existing elements where they are. The tree
    // links nodes by address, and parse holds a reference to a node while its children are being
    // added.
    std::deque<knode> nodes;
    rbtree_root root = RB_ROOT;

    explicit tree_builder(const char *text)
    {
        const char *s = text;
        // Empty text leaves the root null, which is how the table writes an empty starting tree.
        if (*s)
            root.node = parse(s, nullptr);
    }
    // The cursor is passed by reference, so each call leaves it just past the subtree it read. For
    // "2b(1r,3r)" the outer call reads 2 and b, skips the bracket, lets one call consume "1r",
    // skips the comma, lets another consume "3r", and skips the closing bracket. The text is not
    // validated: both children must be written out, with "." for a missing one.
    rbtree_node *parse(const char *&s, rbtree_node *parent)
    {
        if (*s == '.') {
            s++;
            return nullptr;
        }
        char *end;
        int key = int(strtol(s, &end, 10));
        s = end;
        knode &n = nodes.emplace_back();
        n.key = key;
        // The parent word holds the parent's address and the colour together, so both are set in
        // one step. The increment moves past the colour letter whichever colour it is.
        rb_set_parent_colour(&n.rb, parent, *s++ == 'b' ? RB_BLACK : RB_RED);
        n.rb.left = n.rb.right = nullptr;
        if (*s == '(') {
            s++;
            n.rb.left = parse(s, &n.rb);
            s++; // ','
            n.rb.right = parse(s, &n.rb);
            s++; // ')'
        }
        // Has to come after both children are parsed, since it adds up their stored sizes. Passing
        // false makes it store the result unconditionally.
        knode_size_traits::compute(&n, false);
        return &n.rb;
    }
    // Searches the pool, not the tree, so it also finds a node that has been erased or not linked
    // yet. With duplicate keys the oldest pool entry wins.
    knode *find(int key)
    {
        for (auto &n : nodes)
            if (n.key == key)
                return &n;
        return nullptr;
    }
    // The descent every user writes: equal keys go right; sizes on the path grow by one.
    void insert(knode *n, bool augmented)
    {
        // link is the address of the slot being followed, either the root pointer or a child
        // pointer. An empty tree therefore needs no special case, and the loop ends on the null
        // slot that the new node will fill.
        rbtree_node **link = &root.node, *parent = nullptr;
        while (*link) {
            parent = *link;
            // Every node on the path gains one descendant. This is done before linking, so the
            // sizes are already consistent when rebalancing starts to rotate.
            if (augmented)
                kn(parent)->size++;
            link = n->key < kn(parent)->key ? &parent->left : &parent->right;
        }
        n->size = 1;
        rb_link_node(&n->rb, parent, link);
        if (augmented)
            rb_insert_augmented(&n->rb, &root, &logging_callbacks);
        else
            rb_insert_color(&n->rb, &root);
    }
    std::string text() const { return rbcheck::shape(root.node, key_of); }
};

// One operation on a starting tree. The shape is checked in both modes, the rotations only in the
// augmented one, where the callbacks run.
struct shape_case {
    const char *before;
    char op; // 'i' insert, 'e' erase
    int key;
    const char *after;
    const char *rotations; // through the rotate callback, in order
};

// For the erase of 1 from "2b(1b,4r(3b,5b))", the left side of 2 becomes one black node short. The
// sibling 4 is red, so 2 rotates down under it (2>4) and turns red. The new sibling 3 has no red
// child, so 3 turns red and 2 turns black, which gives "4b(2b(.,3r),5b)".
constexpr shape_case shape_cases[] = {
    // Insertion.
    {"", 'i', 1, "1b", ""},
    {"1b", 'i', 2, "1b(.,2r)", ""},
    {"1b(.,2r)", 'i', 3, "2b(1r,3r)", "1>2"},                  // case 3 at the root
    {"3b(1r,.)", 'i', 2, "2b(1r,3r)", "1>2 3>2"},              // case 2 then 3
    {"1b(.,3r)", 'i', 2, "2b(1r,3r)", "3>2 1>2"},              // the mirror
    {"2b(1r,3r)", 'i', 4, "2b(1b,3b(.,4r))", ""},              // case 1, root turns black again
    {"4b(2b(1r,3r),6b)", 'i', 0, "4b(2r(1b(0r,.),3b),6b)", ""}, // case 1 stops at a black parent
    {"5b(3r(2b(1r,.),4b),7b)", 'i', 0, "5b(3r(1b(0r,2r),4b),7b)", "2>1"},
    {"2b(1b,3b)", 'i', 2, "2b(1b,3b(2r,.))", ""},              // an equal key goes right
    // Erasure.
    {"1b", 'e', 1, ".", ""},
    {"1b(.,2r)", 'e', 1, "2b", ""},                            // a right child takes the place
    {"2b(1r,.)", 'e', 2, "1b", ""},                            // a lone left child takes the place
    {"2b(1r,3r)", 'e', 2, "3b(1r,.)", ""},                     // the successor is the right child
    {"2b(1b,3b)", 'e', 1, "2b(.,3r)", ""},                     // case 2 reaches the root
    {"4b(2b(1b,3b),6b(5b,7b))", 'e', 4, "5b(2r(1b,3b),6b(.,7r))", ""}, // case 2 twice, upward
    {"4b(2b(1b,3b),7b(5b(.,6r),8b))", 'e', 4, "5b(2b(1b,3b),7b(6b,8b))", ""}, // successor's child turns black
    {"3b(2b(1r,.),4b)", 'e', 4, "2b(1b,3b)", "3>2"},           // the mirror of case 4
    {"2b(1b,4r(3b,5b))", 'e', 1, "4b(2b(.,3r),5b)", "2>4"},    // case 1 then case 2 at a red parent
    {"2b(1b,3b(.,4r))", 'e', 1, "3b(2b,4b)", "2>3"},           // case 4
    {"2b(1b,4b(3r,.))", 'e', 1, "3b(2b,4b)", "4>3 2>3"},       // case 3 then 4
    {"2b(1b,6r(4b(3r,.),7b))", 'e', 1, "6b(3r(2b,4b),7b)", "2>6 4>3 2>3"}, // cases 1, 3, 4
    {"6b(2r(1b,4b(.,5r)),7b)", 'e', 7, "2b(1b,5r(4b,6b))", "6>2 4>5 6>5"}, // the mirror
};

} // namespace

TEST(rbtree, rebalancing_cases_give_the_expected_shapes_and_rotations)
{
    for (const auto &c : shape_cases) {
        for (bool augmented : {false, true}) {
            SCOPED_TRACE(std::string(c.before) + " " + c.op + std::to_string(c.key) +
                         (augmented ? " augmented" : " plain"));
            // Built afresh for each mode, because the operation changes the tree.
            tree_builder t(c.before);
            // Checks the hand-written starting tree first, so that a typing slip in the table is
            // not taken for a rebalancing error.
            ASSERT_EQ(rbcheck::check_tree(&t.root).error, "") << "bad fixture";
            cblog = {};
            if (c.op == 'i') {
                // The new node goes into the builder's own pool and so lives as long as the tree
                // that links it.
                knode &n = t.nodes.emplace_back();
                n.key = c.key;
                t.insert(&n, augmented);
            } else {
                knode *n = t.find(c.key);
                ASSERT_NE(n, nullptr);
                if (augmented)
                    rb_erase_augmented(&n->rb, &t.root, &logging_callbacks);
                else
                    rb_erase(&n->rb, &t.root);
            }
            EXPECT_EQ(t.text(), c.after);
            EXPECT_EQ(rbcheck::check_tree(&t.root).error, "");
            if (augmented) {
                EXPECT_EQ(cblog.rotations, c.rotations);
                std::string err;
                size_check(t.root.node, &err);
                EXPECT_EQ(err, "");
            }
        }
    }
}

TEST(rbtree, erasing_a_node_with_two_children_copies_its_value_to_the_successor)
{
    // Node 4 has two children and its successor 5 lies deeper than its right child. Of 8 nodes 7
    // remain, all under 5, while 7 keeps only itself, 6 and 8, hence the sizes 7 and 3.
    tree_builder t("4b(2b(1b,3b),7b(5b(.,6r),8b))");
    cblog = {};
    rb_erase_augmented(&t.find(4)->rb, &t.root, &logging_callbacks);
    EXPECT_EQ(cblog.copy_count, 1);
    EXPECT_EQ(t.find(5)->size, 7u);
    EXPECT_EQ(t.find(7)->size, 3u);
}

namespace {

// A random walk of inserts and erases over a pool of nodes, against a reference sequence of
// the nodes in the order the tree must hold them (equal keys in insertion order).
void random_walk(bool augmented, unsigned seed, int steps, int *max_insert_rot, int *max_erase_rot)
{
    // Keys are drawn from 0 to 63 for up to 300 nodes, so duplicates are common and their relative
    // order is really exercised.
    constexpr int pool_size = 300;
    std::mt19937 rng(seed);
    std::vector<knode> pool(pool_size);
    std::vector<knode *> spare, order;
    for (auto &n : pool)
        spare.push_back(&n);
    rbtree_root_cached root = RB_ROOT_CACHED;
    *max_insert_rot = *max_erase_rot = 0;

    for (int step = 0; step < steps; step++) {
        // An empty pool forces an erase and an empty tree forces an insert, so neither modulo
        // below can divide by zero. The slight bias towards inserts lets the tree grow.
        bool insert = !spare.empty() && (order.empty() || rng() % 100 < 52);
        cblog = {};
        if (insert) {
            size_t si = rng() % spare.size();
            knode *n = spare[si];
            spare.erase(spare.begin() + long(si));
            n->key = int(rng() % 64);
            // upper_bound gives the place after all equal keys, matching a descent that sends
            // equal keys to the right.
            auto pos = std::upper_bound(order.begin(), order.end(), n,
                                        [](knode *a, knode *b) { return a->key < b->key; });
            // Must be worked out before the insert, which invalidates the iterator.
            bool want_leftmost = pos == order.begin();
            order.insert(pos, n);
            bool leftmost;
            if (augmented) {
                rbtree_node **link = &root.root.node, *parent = nullptr;
                // Stays true only if the descent never turns right, in which case the new node
                // precedes all others and becomes the cached leftmost.
                leftmost = true;
                while (*link) {
                    parent = *link;
                    kn(parent)->size++;
                    if (n->key < kn(parent)->key) {
                        link = &parent->left;
                    } else {
                        link = &parent->right;
                        leftmost = false;
                    }
                }
                n->size = 1;
                rb_link_node(&n->rb, parent, link);
                rb_insert_augmented_cached(&n->rb, &root, leftmost, &logging_callbacks);
            } else {
                leftmost = rb_add_cached(&n->rb, &root, key_less);
            }
            ASSERT_EQ(leftmost, want_leftmost) << "seed " << seed << " step " << step;
            *max_insert_rot = std::max(*max_insert_rot, cblog.rotate_count);
            // In plain mode nothing is logged, so the count is 0 and this bound only has meaning
            // for augmented walks.
            ASSERT_LE(cblog.rotate_count, 2) << "seed " << seed << " step " << step;
        } else {
            size_t oi = rng() % order.size();
            knode *n = order[oi];
            order.erase(order.begin() + long(oi));
            spare.push_back(n);
            if (augmented)
                rb_erase_augmented_cached(&n->rb, &root, &logging_callbacks);
            else
                rb_erase_cached(&n->rb, &root);
            *max_erase_rot = std::max(*max_erase_rot, cblog.rotate_count);
            ASSERT_LE(cblog.rotate_count, 3) << "seed " << seed << " step " << step;
        }

        auto res = rbcheck::check_tree(&root.root);
        ASSERT_EQ(res.error, "") << "seed " << seed << " step " << step;
        ASSERT_EQ(res.count, order.size()) << "seed " << seed << " step " << step;
        std::string err;
        auto seq = rbcheck::inorder(&root.root, &err);
        ASSERT_EQ(err, "") << "seed " << seed << " step " << step;
        std::vector<rbtree_node *> want;
        for (knode *k : order)
            want.push_back(&k->rb);
        // Compares node addresses rather than keys, so two equal keys in swapped order would also
        // fail.
        ASSERT_EQ(seq, want) << "seed " << seed << " step " << step;
        ASSERT_EQ(root.leftmost, order.empty() ? nullptr : &order[0]->rb) << "seed " << seed << " step " << step;
        if (augmented) {
            size_check(root.root.node, &err);
            ASSERT_EQ(err, "") << "seed " << seed << " step " << step;
        }
    }
}

} // namespace

TEST(rbtree, random_operations_keep_order_invariants_and_leftmost)
{
    // The plain walk leaves both maxima at 0, so they are not examined here.
    int ins, era;
    random_walk(false, 0x5eed01, 12000, &ins, &era);
}

TEST(rbtree, random_augmented_operations_keep_values_and_rotation_bounds)
{
    int ins, era;
    random_walk(true, 0x5eed02, 12000, &ins, &era);
    // The walk reaches the worst cases, so the bounds above were really tested.
    EXPECT_EQ(ins, 2);
    EXPECT_EQ(era, 3);
}

TEST(rbtree, in_order_neighbours_end_with_null_and_empty_nodes_have_none)
{
    tree_builder t("4b(2r(1b,3b),6r(5b,7b))");
    EXPECT_EQ(rb_next(&t.find(7)->rb), nullptr);
    EXPECT_EQ(rb_prev(&t.find(1)->rb), nullptr);
    // 3 has no right child and is itself the right child of 2, so the walk climbs past 2 and stops
    // at 4, the first ancestor reached from its left.
    EXPECT_EQ(rb_next(&t.find(3)->rb), &t.find(4)->rb); // climb from a right child
    EXPECT_EQ(rb_prev(&t.find(5)->rb), &t.find(4)->rb);
    EXPECT_EQ(rb_next(&t.find(4)->rb), &t.find(5)->rb); // leftmost of the right subtree
    EXPECT_EQ(rb_first(&t.root), &t.find(1)->rb);
    EXPECT_EQ(rb_last(&t.root), &t.find(7)->rb);

    knode lone{};
    // Zeroed memory alone does not mark a node empty; the mark is a parent word that points at the
    // node itself.
    RB_CLEAR_NODE(&lone.rb);
    EXPECT_TRUE(RB_EMPTY_NODE(&lone.rb));
    EXPECT_EQ(rb_next(&lone.rb), nullptr);
    EXPECT_EQ(rb_prev(&lone.rb), nullptr);

    rbtree_root empty = RB_ROOT;
    EXPECT_TRUE(RB_EMPTY_ROOT(&empty));
    EXPECT_EQ(rb_first(&empty), nullptr);
    EXPECT_EQ(rb_last(&empty), nullptr);
}

namespace {
// A plain recursive walk to compare with the iterative one, which must find its way back through
// the parent links.
void postorder_reference(rbtree_node *n, std::vector<int> *out)
{
    if (!n)
        return;
    postorder_reference(n->left, out);
    postorder_reference(n->right, out);
    out->push_back(key_of(n));
}
} // namespace

TEST(rbtree, postorder_visits_children_before_parents_and_the_root_last)
{
    rbtree_root empty = RB_ROOT;
    EXPECT_EQ(rb_first_postorder(&empty), nullptr);
    EXPECT_EQ(rb_next_postorder(nullptr), nullptr);

    // The last tree needs a descent after a climb: from 1 the walk moves to the sibling subtree at
    // 4 but must visit 3 first, giving 1, 3, 4, 2, 6, 5.
    for (const char *text : {"1b", "2b(1r,.)", "2b(.,3r)", "4b(2r(1b,3b),6r(5b,7b(.,8r)))", "5b(2r(1b,4b(3r,.)),6b)"}) {
        SCOPED_TRACE(text);
        tree_builder t(text);
        std::vector<int> got, want;
        for (rbtree_node *n = rb_first_postorder(&t.root); n; n = rb_next_postorder(n))
            got.push_back(key_of(n));
        postorder_reference(t.root.node, &want);
        EXPECT_EQ(got, want);
        EXPECT_EQ(got.back(), key_of(t.root.node));
    }
}

TEST(rbtree, postorder_walk_may_free_every_record)
{
    // Heap records under the address sanitizer: a walk that touched a freed record would fail.
    rbtree_root root = RB_ROOT;
    std::mt19937 rng(0x5eed03);
    for (int i = 0; i < 200; i++) {
        auto *n = new knode{};
        n->key = int(rng() % 1000);
        rb_add(&n->rb, &root, key_less);
    }
    int freed = 0;
    // The body deletes the current record, so the range has to fetch the next node before handing
    // this one out. Postorder makes that possible, as a parent is visited only after its children.
    // The root must not be used after the loop.
    for (knode *n : rb_entries_postorder(&root, &knode::rb)) {
        delete n;
        freed++;
    }
    EXPECT_EQ(freed, 200);
}

TEST(rbtree, typed_walks_follow_the_member_and_the_safe_walk_allows_erasure)
{
    // Sized once up front, since a reallocation would move nodes that the tree links by address.
    std::vector<knode> nodes(10);
    rbtree_root root = RB_ROOT;
    for (int i = 0; i < 10; i++) {
        // 7 and 10 share no factor, so the keys 0, 7, 4, 1, 8, 5, 2, 9, 6, 3 are all distinct and
        // arrive out of order. Key 4 lands in nodes[2], which the lookup below relies on.
        nodes[size_t(i)].key = (i * 7) % 10;
        rb_add(&nodes[size_t(i)].rb, &root, key_less);
    }
    std::vector<int> keys;
    for (knode *n : rb_entries(&root, &knode::rb))
        keys.push_back(n->key);
    EXPECT_EQ(keys, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    keys.clear();
    for (knode *n : rb_entries_reverse(&root, &knode::rb))
        keys.push_back(n->key);
    EXPECT_EQ(keys, (std::vector<int>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));

    keys.clear();
    for (knode *n : rb_entries_safe(&root, &knode::rb)) {
        keys.push_back(n->key);
        if (n->key % 2)
            rb_erase(&n->rb, &root);
    }
    // All ten were visited although five were erased on the way, so erasing the current node
    // skipped nothing.
    EXPECT_EQ(keys.size(), 10u);
    keys.clear();
    for (knode *n : rb_entries(&root, &knode::rb))
        keys.push_back(n->key);
    EXPECT_EQ(keys, (std::vector<int>{0, 2, 4, 6, 8}));
    EXPECT_EQ(rbcheck::check_tree(&root).error, "");

    // The sign steers the search: negative goes left, positive right, and 0 is a match. The keys
    // are small, so the subtraction cannot overflow.
    auto cmp = [](int key, const rbtree_node *n) { return key - key_of(n); };
    EXPECT_EQ(rb_find(4, &root, cmp), &nodes[2].rb);
    EXPECT_EQ(rb_find(5, &root, cmp), nullptr);
}

TEST(rbtree, replacement_takes_the_victims_place_colour_and_children)
{
    for (auto replace : {rb_replace_node, rb_replace_node_rcu}) {
        // Covers the root, a red inner node, and a black leaf on each side, so the parent's link
        // is tested as root pointer, left child and right child.
        for (int victim_key : {4, 2, 7, 1}) {
            SCOPED_TRACE(victim_key);
            tree_builder t("4b(2r(1b,3b),6r(5b,7b))");
            knode *victim = t.find(victim_key);
            knode fresh{};
            // The replacement does no comparing, so the caller must supply a key that fits the
            // same place in the order.
            fresh.key = victim_key;
            replace(&victim->rb, &fresh.rb, &t.root);
            EXPECT_EQ(t.text(), "4b(2r(1b,3b),6r(5b,7b))");
            EXPECT_EQ(rbcheck::check_tree(&t.root).error, "");
            std::string err;
            auto seq = rbcheck::inorder(&t.root, &err);
            // The shape text shows only keys and colours and would look the same had nothing been
            // replaced, so the swap is confirmed by address.
            EXPECT_NE(std::find(seq.begin(), seq.end(), &fresh.rb), seq.end());
            EXPECT_EQ(std::find(seq.begin(), seq.end(), &victim->rb), seq.end());
        }
    }

    tree_builder t("2b(1r,3r)");
    // Holds its own copy of the root pointer, but the nodes are shared with t.
    rbtree_root_cached cached = {t.root, &t.find(1)->rb};
    knode fresh{};
    fresh.key = 1;
    rb_replace_node_cached(&t.find(1)->rb, &fresh.rb, &cached);
    // A cached root must follow the replacement, or leftmost would keep pointing at a node no
    // longer in the tree.
    EXPECT_EQ(cached.leftmost, &fresh.rb);
}

TEST(rbtree, linking_makes_a_red_leaf_and_clearing_marks_a_node_empty)
{
    knode a{}, b{};
    rbtree_root root = RB_ROOT;
    rb_link_node(&a.rb, nullptr, &root.node);
    // No parent and red are both stored as zero, so the whole word is 0 until the insert step
    // colours the root black.
    EXPECT_EQ(a.rb.parent_colour, 0u);
    rb_insert_color(&a.rb, &root);
    EXPECT_EQ(a.rb.parent_colour, RB_BLACK); // the root: no parent, black
    b.rb.left = b.rb.right = &a.rb;          // stale links are overwritten
    // No rebalancing call follows, and none is needed: a red leaf under a black root breaks no
    // rule.
    rb_link_node_rcu(&b.rb, &a.rb, &a.rb.right);
    // The word equals the bare parent address because the colour bit of a red node is clear.
    EXPECT_EQ(b.rb.parent_colour, reinterpret_cast<unsigned long>(&a.rb));
    EXPECT_EQ(b.rb.left, nullptr);
    EXPECT_EQ(b.rb.right, nullptr);
    EXPECT_EQ(a.rb.right, &b.rb);
    rb_erase(&b.rb, &root);
    rb_erase(&a.rb, &root);
    EXPECT_TRUE(RB_EMPTY_ROOT(&root));
    RB_CLEAR_NODE(&a.rb);
    EXPECT_EQ(a.rb.parent_colour, reinterpret_cast<unsigned long>(&a.rb));
}
