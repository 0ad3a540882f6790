// Priority lists: order with equal priorities in insertion order, the one-node-per-priority
// list kept right through adds, deletes and requeues (checked against a std::multimap), and
// a node added twice refused with a warning.
#include <map>
#include <random>
#include <string>
#include <vector>

#include <tests/shared/warn_capture.h>
#include <vorel/plist.h>

using namespace vorel;

namespace {

struct item {
    plist_node node;
    int id;
};

// Walks the list in its own order and maps each node back to its id, so a node passed in through h
// must be embedded in an item; container_of on a bare plist_node would read a bogus id.
std::vector<int> ids(plist_head *h)
{
    std::vector<int> r;
    for (auto *n : plist_nodes(h))
        r.push_back(container_of(n, item, node)->id);
    return r;
}

// "" when the lists are consistent: all_list sorted and linked both ways, priority_list
// holding exactly the first node of each priority, in order, and the others self-linked.
std::string check(plist_head *h)
{
    std::vector<plist_node *> all, firsts;
    for (list_head *p = h->all_list.next; p != &h->all_list; p = p->next) {
        if (p->next->prev != p)
            return "all_list links broken";
        all.push_back(container_of(p, plist_node, all_list));
    }
    for (size_t i = 0; i < all.size(); i++) {
        // With priorities 1, 3, 5, 5 the indices 0, 1 and 2 start a group, while index 3 must have
        // a self-linked priority_list.
        bool first = i == 0 || all[i - 1]->priority != all[i]->priority;
        if (i && all[i - 1]->priority > all[i]->priority)
            return "all_list out of order at " + std::to_string(i);
        if (first)
            firsts.push_back(all[i]);
        else if (!list_empty(&all[i]->priority_list))
            return "a later node of its priority is on priority_list at " + std::to_string(i);
    }
    // An empty list has no firsts[0] to start the walk below from.
    if (firsts.empty())
        return "";
    // The priority_list ring runs through the nodes alone, with no entry in the head, so the walk
    // starts at the first node. Three groups take three steps, and the third must lead back to
    // firsts[0]; a ring with an extra node fails that last comparison.
    plist_node *n = firsts[0];
    for (size_t i = 0; i < firsts.size(); i++) {
        if (n != firsts[i])
            return "priority_list differs at group " + std::to_string(i);
        n = container_of(n->priority_list.next, plist_node, priority_list);
    }
    if (n != firsts[0])
        return "priority_list does not close";
    return "";
}

} // namespace

TEST(plist, equal_priorities_keep_insertion_order_and_requeue_rotates_them)
{
    PLIST_HEAD(h);
    item it[4];
    int prios[4] = {5, 1, 5, 3};
    for (int i = 0; i < 4; i++) {
        plist_node_init(&it[i].node, prios[i]);
        it[i].id = i;
        plist_add(&it[i].node, &h);
        ASSERT_EQ(check(&h), "");
    }
    EXPECT_EQ(ids(&h), (std::vector<int>{1, 3, 0, 2})) << "1, 3, 5, 5 with the first 5 first";
    EXPECT_EQ(plist_first(&h), &it[1].node);
    EXPECT_EQ(plist_last(&h), &it[2].node);
    // Item 0 goes behind item 2, its equal, so item 2 must also take over as the priority_list
    // entry for 5, which check() verifies.
    plist_requeue(&it[0].node, &h);
    EXPECT_EQ(ids(&h), (std::vector<int>{1, 3, 2, 0}));
    EXPECT_EQ(check(&h), "");
    // Alone in its priority, or last: nothing moves.
    plist_requeue(&it[3].node, &h);
    plist_requeue(&it[0].node, &h);
    EXPECT_EQ(ids(&h), (std::vector<int>{1, 3, 2, 0}));
    // The first 5 leaves: the other one represents the priority.
    plist_del(&it[2].node, &h);
    EXPECT_EQ(check(&h), "");
    // Item 0 is now linked with items 1 and 3, the other priorities; were 5 the sole priority
    // left, its priority_list would be self-linked and this test would say nothing.
    EXPECT_FALSE(list_empty(&it[0].node.priority_list));
    EXPECT_TRUE(plist_node_empty(&it[2].node));
    for (int i : {0, 1, 3})
        plist_del(&it[i].node, &h);
    EXPECT_TRUE(plist_head_empty(&h));
}

TEST(plist, adding_a_node_still_on_a_list_warns_and_changes_nothing)
{
    warn_capture w;
    PLIST_HEAD(a);
    PLIST_HEAD(b);
    item x[3];
    for (int i = 0; i < 3; i++) {
        plist_node_init(&x[i].node, i);
        x[i].id = i;
    }
    plist_add(&x[0].node, &a);
    plist_add(&x[1].node, &a);
    plist_add(&x[2].node, &b);
    // x[1] is still on a, so adding it to another list and adding it again to its own must each
    // trap once, hence the two traps.
    plist_add(&x[1].node, &b);
    plist_add(&x[1].node, &a);
    EXPECT_EQ(w.traps, 2);
    EXPECT_EQ(ids(&a), (std::vector<int>{0, 1}));
    EXPECT_EQ(ids(&b), (std::vector<int>{2}));
    EXPECT_EQ(check(&a), "");
    EXPECT_EQ(check(&b), "");
}

TEST(plist, random_adds_deletes_and_requeues_match_a_multimap)
{
    // The fixed seed makes a failing step number reproducible.
    std::mt19937 rng(31337);
    PLIST_HEAD(h);
    constexpr int N = 300;
    // Sized once up front, because the list links nodes by address and a reallocation would leave
    // those links dangling.
    std::vector<item> items(N);
    std::vector<bool> on(N);
    std::multimap<int, int> model; // priority -> id, equal keys in insertion order
    for (int step = 0; step < 20000; step++) {
        int i = int(rng() % N);
        unsigned op = rng() % 8;
        if (!on[i]) {
            // Converting to int before subtracting gives -6 to 5; in unsigned arithmetic the small
            // values would wrap around.
            int prio = int(rng() % 12) - 6; // few priorities: long groups
            if (rng() % 50 == 0)
                prio = int(rng()); // and the extremes
            plist_node_init(&items[i].node, prio);
            items[i].id = i;
            plist_add(&items[i].node, &h);
            model.emplace(prio, i);
            on[i] = true;
        } else if (op < 5) {
            plist_del(&items[i].node, &h);
            auto r = model.equal_range(items[i].node.priority);
            // Erasing by key would drop the whole group, so the entry is searched by id; the break
            // matters because erase invalidates the iterator.
            for (auto it = r.first; it != r.second; ++it)
                if (it->second == i) {
                    model.erase(it);
                    break;
                }
            on[i] = false;
        } else {
            plist_requeue(&items[i].node, &h);
            auto r = model.equal_range(items[i].node.priority);
            for (auto it = r.first; it != r.second; ++it)
                if (it->second == i) {
                    model.erase(it);
                    break;
                }
            // Emplacing puts an equal key at the end of its range, so erasing and adding again
            // models a requeue to the back of the group.
            model.emplace(items[i].node.priority, i);
        }
        std::vector<int> want;
        for (auto &m : model)
            want.push_back(m.second);
        // The ids prove the order only; check() also covers the back links and priority_list,
        // which this comparison cannot see.
        ASSERT_EQ(ids(&h), want) << "step " << step;
        ASSERT_EQ(check(&h), "") << "step " << step;
    }
}
