// Object LRU lists and the release of shrinkers: adds and deletes that keep both counts, the
// walk's budget and what it does for each isolate result, and a shrinker freed while a scan of
// it runs.
#include <gtest/gtest.h>

#include <vector>

#include "fs_env.h"

using namespace vorel;
using namespace fs_test;

namespace {

// The id equals the item's index in the fixture's vector, so a list order can be compared as plain
// numbers after container_of turns a node back into its item.
struct item {
    list_head lru;
    int id;
};

struct lru_fixture : testing::Test {
    list_lru lru = {};
    std::vector<item> items;
    void SetUp() override
    {
        test_kernel::boot();
        ASSERT_EQ(list_lru_init(&lru), 0);
    }
    void TearDown() override
    {
        // Items a test has already removed may be passed again, since deleting an unlinked node
        // changes nothing. The nodes must be off the list before it is destroyed.
        for (item &i : items)
            list_lru_del_obj(&lru, &i.lru);
        list_lru_destroy(&lru);
        EXPECT_EQ(lru.node, nullptr);
    }
    void fill(int n)
    {
        // The vector gets its full size before any node is linked, because growing it later would
        // move the nodes while their neighbours still point to the old addresses. Call this only
        // with no item linked.
        items.resize(size_t(n));
        for (int k = 0; k < n; k++) {
            items[size_t(k)].id = k;
            INIT_LIST_HEAD(&items[size_t(k)].lru);
            ASSERT_TRUE(list_lru_add_obj(&lru, &items[size_t(k)].lru));
        }
    }
    std::vector<int> order()
    {
        std::vector<int> v;
        for (list_head *p = lru.node->list.next; p != &lru.node->list; p = p->next)
            v.push_back(container_of(p, item, lru)->id);
        return v;
    }
};

// The walk's callback answers from a script: the result for the n-th call.
struct script {
    std::vector<lru_status> results;
    std::vector<int> seen;
    // The head points to itself, so a script must stay where it was built; a copy's head would
    // point into the original.
    list_head moved = LIST_HEAD_INIT(moved);
};

// Called with l->lock held. The result tells the walk whether it still is: removed, rotate and
// skip return with the lock held, while removed-retry, retry and stop return with it released.
// Calls past the end of the script answer LRU_SKIP.
lru_status scripted(list_head *it, list_lru_one *l, void *arg)
{
    auto *s = static_cast<script *>(arg);
    size_t n = s->seen.size();
    s->seen.push_back(container_of(it, item, lru)->id);
    lru_status r = n < s->results.size() ? s->results[n] : LRU_SKIP;
    switch (r) {
    case LRU_REMOVED:
        list_lru_isolate(l, it);
        break;
    case LRU_REMOVED_RETRY:
        // The move needs the lock, so the unlock comes after it. The item stays linked, now on
        // s->moved.
        list_lru_isolate_move(l, it, &s->moved);
        spin_unlock(&l->lock);
        break;
    case LRU_RETRY:
    case LRU_STOP:
        spin_unlock(&l->lock);
        break;
    default:
        break;
    }
    return r;
}

} // namespace

TEST_F(lru_fixture, adding_a_linked_item_or_deleting_an_unlinked_one_changes_nothing)
{
    fill(3);
    EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), 3u);
    EXPECT_EQ(list_lru_count_node(&lru, 0), 3u);
    EXPECT_FALSE(list_lru_add_obj(&lru, &items[1].lru));
    EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), 3u);
    EXPECT_EQ(list_lru_count_node(&lru, 0), 3u);
    EXPECT_TRUE(list_lru_del_obj(&lru, &items[1].lru));
    EXPECT_TRUE(list_empty(&items[1].lru));
    EXPECT_FALSE(list_lru_del_obj(&lru, &items[1].lru));
    EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), 2u);
    EXPECT_EQ(list_lru_count_node(&lru, 0), 2u);
    EXPECT_EQ(order(), (std::vector<int>{0, 2}));
    EXPECT_TRUE(list_lru_add(&lru, &items[1].lru, 0, nullptr));
    EXPECT_EQ(order(), (std::vector<int>{0, 2, 1})) << "added at the tail";
}

TEST_F(lru_fixture, a_budget_of_five_over_ten_items_makes_five_calls_even_when_every_item_rotates)
{
    fill(10);
    script s;
    s.results.assign(10, LRU_ROTATE);
    // Every call costs one, whatever its result: five calls put 0 to 4 behind 9 and leave 5 at the
    // head. Rotation isolates nothing, so the walk returns 0 and the count stays 10.
    unsigned long budget = 5;
    EXPECT_EQ(list_lru_walk_one(&lru, 0, nullptr, scripted, &s, &budget), 0u);
    EXPECT_EQ(budget, 0u);
    EXPECT_EQ(s.seen, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(order(), (std::vector<int>{5, 6, 7, 8, 9, 0, 1, 2, 3, 4}));
    EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), 10u);
}

TEST_F(lru_fixture, each_isolate_result_has_its_effect_on_the_walk_and_the_counts)
{
    // One walk over the items 0 to 3. In the second row 0 is skipped, 1 is moved away with the
    // lock dropped, and the restart meets 0 again. That spends the budget of 3 with one item
    // isolated and 0, 2, 3 left.
    struct row {
        const char *what;
        std::vector<lru_status> results;
        unsigned long budget;
        unsigned long isolated;
        std::vector<int> seen;
        std::vector<int> left;
        unsigned long node_count;
    } rows[] = {
        {"removed: counted, the walk goes on", {LRU_REMOVED, LRU_SKIP, LRU_REMOVED}, 3, 2, {0, 1, 2}, {1, 3}, 2},
        {"removed with the lock released: restart from the head", {LRU_SKIP, LRU_REMOVED_RETRY, LRU_SKIP}, 3, 1,
         {0, 1, 0}, {0, 2, 3}, 3},
        {"retry: restart from the head", {LRU_RETRY, LRU_SKIP}, 2, 0, {0, 0}, {0, 1, 2, 3}, 4},
        {"stop: the walk ends at once", {LRU_SKIP, LRU_STOP, LRU_SKIP}, 4, 0, {0, 1}, {0, 1, 2, 3}, 4},
        {"the end of the list ends the walk", {}, 10, 0, {0, 1, 2, 3}, {0, 1, 2, 3}, 4},
    };
    for (const row &r : rows) {
        fill(4);
        script s;
        s.results = r.results;
        unsigned long budget = r.budget;
        EXPECT_EQ(list_lru_walk_one(&lru, 0, nullptr, scripted, &s, &budget), r.isolated) << r.what;
        EXPECT_EQ(s.seen, r.seen) << r.what;
        EXPECT_EQ(order(), r.left) << r.what;
        EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), r.left.size()) << r.what;
        EXPECT_EQ(list_lru_count_node(&lru, 0), r.node_count) << r.what;
        // The moved items must leave this list before its head goes out of scope, and before the
        // loop below, which would take a still linked node for one on the lru and lower the counts
        // again.
        while (!list_empty(&s.moved))
            list_del_init(s.moved.next);
        for (item &i : items)
            list_lru_del_obj(&lru, &i.lru);
        items.clear();
    }
}

TEST_F(lru_fixture, a_shrinker_is_freed_only_after_the_scans_running_on_it)
{
    run([] {
        workers w;
        worker &a = w.spawn();
        shrinker *s = shrinker_alloc(0, "test-%d", 1);
        ASSERT_NE(s, nullptr);
        shrinker_register(s);
        EXPECT_TRUE(s->flags & SHRINKER_REGISTERED);
        // Whoever drops the last reference must complete s->done, as the code below does for this
        // one.
        atomic_inc(&s->refcount); // a scan running on it
        bool freed = false;
        // The release needs a task of its own: called from here it would block on the reference
        // that only this task drops.
        workers::start(a, [&] {
            shrinker_free(s);
            freed = true;
        });
        settle();
        EXPECT_TRUE(a.busy) << "the release waits for the scan";
        bool listed = false;
        for (shrinker *i : list_entries(&shrinker_list, &shrinker::list))
            listed |= i == s;
        EXPECT_TRUE(listed);
        // The scan ends: its reference goes, the last one completes.
        if (atomic_dec_and_test(&s->refcount))
            complete(&s->done);
        settle();
        EXPECT_TRUE(freed);
        listed = false;
        // The shrinker may be gone by now, so s is only compared as an address and not read
        // through.
        for (shrinker *i : list_entries(&shrinker_list, &shrinker::list))
            listed |= i == s;
        EXPECT_FALSE(listed);
        // Never registered, or NULL: freed at once.
        shrinker_free(shrinker_alloc(0, "unregistered"));
        shrinker_free(nullptr);
    });
}
