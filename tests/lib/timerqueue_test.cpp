// Timer queues: earliest tracking, return values, the order of equal expiries, the cleared
// state, misuse warnings, and the linked form's list threading and removal.
#include <algorithm>

#include "rbtree_check.h"

#include <hosted/trap.h>
#include <vorel/timerqueue.h>

using namespace vorel;

namespace {

// Counts once-only warnings while a test runs.
struct warning_catcher {
    // The handler is a static function without an object, so its results live in static members;
    // the constructor resets the count for the next test.
    static inline int warnings;
    static inline u16 flags;
    // A trap may arrive without a bug entry, in which case flags becomes 0 instead of being read
    // through a null pointer.
    static bool handler(unsigned long, const bug_entry *bug)
    {
        warnings++;
        flags = bug ? bug->flags : 0;
        return true;
    }
    warning_catcher()
    {
        warnings = 0;
        hosted_trap_handler = handler;
    }
    ~warning_catcher() { hosted_trap_handler = nullptr; }
};

struct timerqueue : ::testing::Test {
    timerqueue_head head;
    timerqueue_entry t[6];
    void SetUp() override
    {
        timerqueue_init_head(&head);
        // Entries need this before their first add, because timerqueue_add checks whether a node
        // is already queued and would otherwise look at uninitialised links.
        for (auto &e : t)
            timerqueue_init(&e);
    }
    // The expiry is set before queueing because it decides the entry's place in the tree. Calling
    // this for an entry that is still queued would change its key in place, so the misuse test
    // calls timerqueue_add directly.
    timerqueue_entry *add(int i, ktime_t expires)
    {
        t[i].expires = expires;
        last_add = timerqueue_add(&head, &t[i]);
        return &t[i];
    }
    std::vector<timerqueue_entry *> order()
    {
        std::vector<timerqueue_entry *> v;
        for (auto *e = timerqueue_getnext(&head); e; e = timerqueue_iterate_next(e))
            v.push_back(e);
        return v;
    }
    bool last_add = false;
};

} // namespace

TEST_F(timerqueue, add_reports_a_new_earliest_and_equal_expiries_queue_in_insertion_order)
{
    EXPECT_EQ(timerqueue_getnext(&head), nullptr);
    add(0, 100);
    EXPECT_TRUE(last_add);
    EXPECT_EQ(timerqueue_getnext(&head), &t[0]);
    add(1, 200);
    EXPECT_FALSE(last_add);
    add(2, 100); // equal to the earliest: queues after it
    EXPECT_FALSE(last_add);
    add(3, 200);
    add(4, -5); // expiries compare as signed values
    EXPECT_TRUE(last_add);
    add(5, 100);
    // The signed -5 comes first, then the three entries at 100 in the order they were added (0, 2,
    // 5), then the two at 200 (1, 3).
    EXPECT_EQ(order(), (std::vector<timerqueue_entry *>{&t[4], &t[0], &t[2], &t[5], &t[1], &t[3]}));
    EXPECT_TRUE(timerqueue_node_queued(&t[5]));
    EXPECT_EQ(rbcheck::check_tree(&head.root.root).error, "");
}

TEST_F(timerqueue, delete_moves_the_earliest_clears_the_node_and_reports_emptiness)
{
    add(0, 10);
    add(1, 20);
    // The result tells whether entries remain, not whether the removal worked: true here because
    // t[1] is left, false below when the queue becomes empty.
    EXPECT_TRUE(timerqueue_del(&head, &t[0])); // the earliest of two
    EXPECT_EQ(timerqueue_getnext(&head), &t[1]);
    EXPECT_FALSE(timerqueue_node_queued(&t[0]));
    EXPECT_TRUE(RB_EMPTY_NODE(&t[0].node));
    EXPECT_EQ(timerqueue_iterate_next(&t[1]), nullptr);
    EXPECT_EQ(timerqueue_iterate_next(nullptr), nullptr);
    EXPECT_FALSE(timerqueue_del(&head, &t[1])); // the only node
    EXPECT_EQ(timerqueue_getnext(&head), nullptr);
    EXPECT_TRUE(RB_EMPTY_ROOT(&head.root.root));

    // A cleared node can be queued again.
    add(0, 5);
    EXPECT_TRUE(last_add);
    EXPECT_EQ(timerqueue_getnext(&head), &t[0]);
}

TEST_F(timerqueue, misuse_warns_once_per_site_and_leaves_the_queue_intact)
{
    add(0, 10);
    add(1, 20);
    add(2, 30);
    warning_catcher w;

    // A refused add still answers whether the entry is the earliest, hence true for t[0] and false
    // for t[1]. Both calls reach the handler, so the count is 2 even though the entry is flagged
    // BUGFLAG_ONCE.
    EXPECT_TRUE(timerqueue_add(&head, &t[0])); // already queued, and the earliest
    EXPECT_FALSE(timerqueue_add(&head, &t[1]));
    EXPECT_EQ(w.warnings, 2);
    EXPECT_TRUE(w.flags & BUGFLAG_ONCE);

    EXPECT_TRUE(timerqueue_del(&head, &t[2]));
    // The repeated removal returns true because two other entries are still queued. It must not
    // follow the old links of t[2], which could damage the tree.
    EXPECT_TRUE(timerqueue_del(&head, &t[2])); // already cleared; its links are stale
    EXPECT_EQ(w.warnings, 3);
    EXPECT_TRUE(w.flags & BUGFLAG_ONCE);

    EXPECT_EQ(order(), (std::vector<timerqueue_entry *>{&t[0], &t[1]}));
    EXPECT_EQ(rbcheck::check_tree(&head.root.root).error, "");
}

namespace {

// Walks forward and checks at each step that the back link names the entry just visited, or null
// for the first. err is written only on a mismatch, so the caller has to pass an empty string.
std::vector<timerqueue_linked_entry *> linked_order(timerqueue_linked_head *head, std::string *err)
{
    std::vector<timerqueue_linked_entry *> fwd;
    timerqueue_linked_entry *prev = nullptr;
    for (auto *e = timerqueue_linked_first(head); e; e = timerqueue_linked_next(e)) {
        if (timerqueue_linked_prev(e) != prev)
            *err = "a prev link does not point at the entry before";
        prev = e;
        fwd.push_back(e);
    }
    return fwd;
}

} // namespace

TEST(timerqueue_linked, the_list_follows_expiry_order_and_erasure_unthreads)
{
    timerqueue_linked_head head;
    timerqueue_linked_init_head(&head);
    timerqueue_linked_entry e[5];
    ktime_t when[5] = {50, 20, 50, 70, 10};
    // An entry is first when it expires strictly before all those queued: 50 into the empty queue,
    // then 20, then 10. The second 50 and the 70 are not. The final order is 10, 20, 50, 50, 70,
    // with the equal pair in insertion order.
    bool first[5] = {true, true, false, false, true};
    for (int i = 0; i < 5; i++) {
        timerqueue_linked_init(&e[i]);
        e[i].expires = when[i];
        EXPECT_EQ(timerqueue_linked_add(&head, &e[i]), first[i]) << i;
    }
    std::string err;
    EXPECT_EQ(linked_order(&head, &err), (std::vector<timerqueue_linked_entry *>{&e[4], &e[1], &e[0], &e[2], &e[3]}));
    EXPECT_EQ(err, "");
    EXPECT_EQ(e[4].node.prev, nullptr);
    EXPECT_EQ(e[3].node.next, nullptr);

    EXPECT_TRUE(timerqueue_linked_del(&head, &e[4])); // the first: its follower becomes first
    EXPECT_EQ(timerqueue_linked_first(&head), &e[1]);
    EXPECT_EQ(e[1].node.prev, nullptr);
    EXPECT_TRUE(RB_EMPTY_NODE(&e[4].node.node));
    EXPECT_EQ(e[4].node.prev, nullptr);
    EXPECT_EQ(e[4].node.next, nullptr);
    // Both neighbours have to be joined over the gap: e[1] must lead to e[2], and e[2] must point
    // back to e[1], which linked_order checks.
    EXPECT_TRUE(timerqueue_linked_del(&head, &e[0])); // a middle one
    EXPECT_EQ(linked_order(&head, &err), (std::vector<timerqueue_linked_entry *>{&e[1], &e[2], &e[3]}));
    EXPECT_TRUE(timerqueue_linked_del(&head, &e[3])); // the last
    EXPECT_TRUE(timerqueue_linked_del(&head, &e[1]));
    EXPECT_FALSE(timerqueue_linked_del(&head, &e[2]));
    EXPECT_EQ(timerqueue_linked_first(&head), nullptr);
    EXPECT_TRUE(RB_EMPTY_ROOT(&head.root.root));
}

TEST(timerqueue_linked, random_operations_keep_tree_and_list_in_step)
{
    // A fixed seed makes a failing run repeatable, and the messages print it together with the
    // step.
    const unsigned seed = 0x7173e1;
    std::mt19937 rng(seed);
    // The pool gets its full size at once, because the queue, spare and order all hold pointers
    // into it that a reallocation would leave dangling.
    std::vector<timerqueue_linked_entry> pool(250);
    std::vector<timerqueue_linked_entry *> spare, order;
    for (auto &e : pool) {
        timerqueue_linked_init(&e);
        spare.push_back(&e);
    }
    timerqueue_linked_head head;
    timerqueue_linked_init_head(&head);

    for (int step = 0; step < 8000; step++) {
        // Adding is forced when nothing is queued and removal when no entry is spare. In between,
        // 53 adds to 47 removals gain about 6 entries per 100 steps, so on average the queue grows
        // towards the limit of 250.
        if (!spare.empty() && (order.empty() || rng() % 100 < 53)) {
            auto *e = spare.back();
            spare.pop_back();
            // Expiries run from -40 to 39. Eighty values for up to 250 entries make ties frequent,
            // and negative values test the signed comparison.
            e->expires = ktime_t(rng() % 80) - 40;
            // upper_bound gives the place behind all equal expiries, which is the queue's own rule
            // for ties. want_first has to be worked out before the insert, since that invalidates
            // pos.
            auto pos = std::upper_bound(order.begin(), order.end(), e,
                                        [](auto *a, auto *b) { return a->expires < b->expires; });
            bool want_first = pos == order.begin();
            order.insert(pos, e);
            ASSERT_EQ(timerqueue_linked_add(&head, e), want_first) << "seed " << seed << " step " << step;
        } else {
            size_t i = rng() % order.size();
            auto *e = order[i];
            order.erase(order.begin() + long(i));
            spare.push_back(e);
            // The entry has already left order, so !order.empty() describes the state after the
            // removal, which is what the delete function reports.
            ASSERT_EQ(timerqueue_linked_del(&head, e), !order.empty()) << "seed " << seed << " step " << step;
            ASSERT_TRUE(RB_EMPTY_NODE(&e->node.node) && !e->node.prev && !e->node.next);
        }
        ASSERT_EQ(rbcheck::check_tree(&head.root.root).error, "") << "seed " << seed << " step " << step;
        std::string err;
        ASSERT_EQ(linked_order(&head, &err), order) << "seed " << seed << " step " << step;
        ASSERT_EQ(err, "") << "seed " << seed << " step " << step;
        // The list walk above proves the links; this compares the tree's own sequence with the
        // same model, node by node, so that ties also have to sit in the same order in both.
        auto tree = rbcheck::inorder(&head.root.root, &err);
        ASSERT_EQ(tree.size(), order.size());
        for (size_t i = 0; i < tree.size(); i++)
            ASSERT_EQ(tree[i], &order[i]->node.node) << "seed " << seed << " step " << step;
    }
}
