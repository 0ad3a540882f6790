// Reference-counted lists on the booted kernel: adds in all four places, iteration both ways
// over dead and live nodes, starting at a node, double deletion, and removal while another
// task's iterator stands on the node (the remover sleeps until that iterator moves on).
#include "tests/locking/lock_env.h"

#include <vector>

#include <vorel/klist.h>

using namespace vorel;

namespace {

struct item {
    klist_node node;
    int id;
};

struct klist_env : lock_test::lock_env {
    klist list;
    item items[6];
    // Static because the klist callbacks receive just a node and cannot reach the fixture. The
    // contents therefore outlive a test, and SetUp has to clear them before the next one.
    static inline std::vector<int> gets, puts;

    static int id_of(klist_node *n) { return container_of(n, item, node)->id; }
    static void get_cb(klist_node *n) { gets.push_back(id_of(n)); }
    static void put_cb(klist_node *n) { puts.push_back(id_of(n)); }

    void SetUp() override
    {
        lock_env::SetUp();
        gets.clear();
        puts.clear();
        klist_init(&list, get_cb, put_cb);
        for (int i = 0; i < 6; i++)
            items[i].id = i;
    }
    std::vector<int> walk(bool forward = true)
    {
        std::vector<int> ids;
        klist_iter it;
        klist_iter_init(&list, &it);
        while (klist_node *n = forward ? klist_next(&it) : klist_prev(&it))
            ids.push_back(id_of(n));
        klist_iter_exit(&it);
        return ids;
    }
};

} // namespace

TEST_F(klist_env, adds_place_nodes_and_iteration_runs_both_ways_skipping_dead_nodes)
{
    klist_add_tail(&items[1].node, &list);
    klist_add_head(&items[0].node, &list);
    klist_add_tail(&items[3].node, &list);
    klist_add_behind(&items[4].node, &items[3].node);
    klist_add_before(&items[2].node, &items[3].node);
    // gets follows the order of the add calls, not the order in the list. The list itself grows as
    // 1, then 0 1, then 0 1 3, then 0 1 3 4, then 0 1 2 3 4.
    EXPECT_EQ(gets, (std::vector<int>{1, 0, 3, 4, 2}));
    EXPECT_EQ(walk(), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(walk(false), (std::vector<int>{4, 3, 2, 1, 0})) << "prev from a fresh iterator starts at the last node";

    // A node no iterator holds is released at once.
    klist_remove(&items[2].node);
    EXPECT_EQ(puts, (std::vector<int>{2}));
    EXPECT_FALSE(klist_node_attached(&items[2].node));
    EXPECT_TRUE(klist_node_attached(&items[1].node));
    EXPECT_EQ(walk(), (std::vector<int>{0, 1, 3, 4}));

    // Starting at a node; at a node whose count fell to zero the walk starts from the head.
    klist_iter it;
    klist_iter_init_node(&list, &it, &items[3].node);
    EXPECT_EQ(it.cur, &items[3].node);
    EXPECT_EQ(id_of(klist_next(&it)), 4);
    klist_iter_exit(&it);
    // The count is forced to zero by hand while the node is still linked. It must be back at 1
    // before the klist_del loop, which drops that reference and expects a release.
    refcount_set(&items[1].node.refs, 0);
    klist_iter_init_node(&list, &it, &items[1].node);
    EXPECT_EQ(it.cur, nullptr);
    EXPECT_EQ(id_of(klist_next(&it)), 0);
    klist_iter_exit(&it);
    refcount_set(&items[1].node.refs, 1);

    for (int id : {0, 1, 3, 4})
        klist_del(&items[id].node);
    EXPECT_EQ(walk(), std::vector<int>{}) << "an empty list";
    EXPECT_EQ(puts, (std::vector<int>{2, 0, 1, 3, 4}));
}

TEST_F(klist_env, a_list_of_dead_nodes_iterates_to_nothing_and_the_last_of_two_iterators_releases)
{
    for (int i = 0; i < 3; i++)
        klist_add_tail(&items[i].node, &list);
    klist_iter a, b;
    klist_iter_init(&list, &a);
    klist_iter_init(&list, &b);
    EXPECT_EQ(id_of(klist_next(&a)), 0);
    EXPECT_EQ(id_of(klist_next(&b)), 0);
    // The list holds one reference on each node, and a and b add two more on node 0. The deletes
    // take nodes 1 and 2 to zero but leave node 0 at 2; the step of a then makes it 1 and the step
    // of b makes it 0.
    for (int i = 0; i < 3; i++)
        klist_del(&items[i].node);
    EXPECT_EQ(puts, (std::vector<int>{1, 2})) << "node 0 is held by two iterators";
    EXPECT_EQ(walk(), std::vector<int>{}) << "dead nodes are never handed out";
    EXPECT_EQ(klist_next(&a), nullptr);
    EXPECT_TRUE(klist_node_attached(&items[0].node)) << "b still stands on it";
    EXPECT_EQ(klist_next(&b), nullptr);
    EXPECT_FALSE(klist_node_attached(&items[0].node));
    EXPECT_EQ(puts, (std::vector<int>{1, 2, 0}));
    klist_iter_exit(&a);
    klist_iter_exit(&b);
}

TEST_F(klist_env, deleting_a_node_twice_warns)
{
    klist_add_tail(&items[0].node, &list);
    klist_iter it;
    klist_iter_init(&list, &it);
    klist_next(&it); // keeps the node linked past the first delete
    klist_del(&items[0].node);
    // Declared after the first delete, so the one expected trap belongs to the second.
    warn_capture w;
    // The count is 2 with the iterator, 1 after the first delete, 2 again here, 1 after the second
    // delete and 0 at klist_iter_exit, which is when the node is detached.
    refcount_inc(&items[0].node.refs); // the second delete drops a reference it does not own
    klist_del(&items[0].node);
    EXPECT_EQ(w.traps, 1);
    klist_iter_exit(&it);
    EXPECT_FALSE(klist_node_attached(&items[0].node));
}

TEST_F(klist_env, removal_under_another_tasks_iterator_waits_for_it_to_move_on)
{
    for (int i = 0; i < 3; i++)
        klist_add_tail(&items[i].node, &list);
    klist_iter it;
    klist_iter_init(&list, &it);
    EXPECT_EQ(id_of(klist_next(&it)), 0);
    EXPECT_EQ(id_of(klist_next(&it)), 1);

    auto &remover = spawn();
    bool removed = false;
    // The lambda writes to a local of this test from another task, so the remover has to finish
    // before the test returns. The last settle gives it the chance to run.
    start(remover, [&] {
        klist_remove(&items[1].node);
        removed = true;
    });
    lock_test::settle();
    EXPECT_FALSE(removed) << "the remover sleeps while the iterator stands on the node";
    EXPECT_EQ(remover.task->state, TASK_UNINTERRUPTIBLE);
    EXPECT_TRUE(klist_node_attached(&items[1].node));
    EXPECT_EQ(puts, std::vector<int>{});
    EXPECT_EQ(walk(), (std::vector<int>{0, 2})) << "linked but dead";

    // Stepping off node 1 drops its last reference, so put runs and the node is detached inside
    // this call. The remover still has to be scheduled, hence the settle before removed is
    // checked.
    EXPECT_EQ(id_of(klist_next(&it)), 2) << "the iterator moves on to the next live node";
    EXPECT_EQ(puts, std::vector<int>{1}) << "put runs once, for the released node";
    EXPECT_FALSE(klist_node_attached(&items[1].node));
    lock_test::settle();
    EXPECT_TRUE(removed) << "the release woke the remover";
    // The iterator now stands on node 2, which is still on the list, so leaving it is not a last
    // drop and puts keeps its single entry.
    klist_iter_exit(&it);
    EXPECT_EQ(puts, std::vector<int>{1});
}
