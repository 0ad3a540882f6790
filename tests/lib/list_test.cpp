// Lists: splicing, rotation, cutting and moving as a table over small lists; deletion during
// safe iteration; poisoning; the hash list's linking and its re-initialising delete.
#include <functional>

#include <vorel/list.h>

using namespace vorel;

namespace {

// The checks identify entries by id alone. link serves the list tests and hnode the hash list
// tests, so one type covers both.
struct item {
    int id;
    list_head link; // not the first member, so the member offset matters
    hlist_node hnode;
};

// Two lists, a and b, of items 0.. and 10..; the operation gets both heads and the items.
struct lists {
    // The heads and the items' links point at each other by address, so an object must stay where
    // it was built; the operations therefore take it by reference.
    list_head a, b;
    item items[20];
    lists(int na, int nb)
    {
        // Both heads must point at themselves before the first list_add_tail, which links through
        // the head's prev.
        INIT_LIST_HEAD(&a);
        INIT_LIST_HEAD(&b);
        // All 20 items get an id, also those that start on no list, because some operations add
        // items 10 or 11 themselves.
        for (int i = 0; i < 20; i++)
            items[i].id = i;
        // List a takes items from 0 and b from 10, so neither count may exceed 10: a larger na
        // would put one item on both lists, and a larger nb would run past the array.
        for (int i = 0; i < na; i++)
            list_add_tail(&items[i].link, &a);
        for (int i = 0; i < nb; i++)
            list_add_tail(&items[10 + i].link, &b);
    }
    list_head *at(int id) { return &items[id].link; }
};

// The ids of a list, checked for consistent prev links.
std::vector<int> ids(list_head *head)
{
    // Each entry's prev must name the node the walk has just left, and the head's prev must name
    // the last one. The results {-1} and {-2} tell a break inside the list from one at its end;
    // since no id is negative, neither can match an expected list. An empty list passes only if
    // the head's prev is the head itself.
    std::vector<int> v;
    list_head *prev = head;
    for (auto *it : list_entries(head, &item::link)) {
        if (it->link.prev != prev)
            return {-1};
        prev = &it->link;
        v.push_back(it->id);
    }
    if (head->prev != prev)
        return {-2};
    return v;
}

// na and nb are the lengths the lists start with; a and b are the ids expected in each after op
// has run.
struct list_case {
    const char *what;
    int na, nb;
    std::function<void(lists &)> op;
    std::vector<int> a, b;
};

// Before op runs, a holds 0 to na - 1 and b holds 10 to 10 + nb - 1. list_cut_position moves
// everything up to and including the given entry into b, list_cut_before stops just ahead of it:
// entry 1 in the first and entry 2 in the second both give {0, 1}. Cutting overwrites b, so rows
// that start with 10 and 11 there expect them gone, even when nothing is moved.
const list_case list_cases[] = {
    {"splice to the front", 3, 2, [](lists &l) { list_splice_init(&l.b, &l.a); }, {10, 11, 0, 1, 2}, {}},
    {"splice to the back", 3, 2, [](lists &l) { list_splice_tail_init(&l.b, &l.a); }, {0, 1, 2, 10, 11}, {}},
    {"splice after an entry", 3, 2, [](lists &l) { list_splice_init(&l.b, l.at(0)); }, {0, 10, 11, 1, 2}, {}},
    {"splice an empty list", 3, 0, [](lists &l) { list_splice(&l.b, &l.a); }, {0, 1, 2}, {}},
    {"splice into an empty list", 0, 2, [](lists &l) { list_splice_tail_init(&l.b, &l.a); }, {10, 11}, {}},
    {"rotate left", 4, 0, [](lists &l) { list_rotate_left(&l.a); }, {1, 2, 3, 0}, {}},
    {"rotate an empty list", 0, 0, [](lists &l) { list_rotate_left(&l.a); }, {}, {}},
    {"rotate to the front", 4, 0, [](lists &l) { list_rotate_to_front(l.at(2), &l.a); }, {2, 3, 0, 1}, {}},
    {"cut after an entry", 4, 2, [](lists &l) { list_cut_position(&l.b, &l.a, l.at(1)); }, {2, 3}, {0, 1}},
    {"cut at the last", 3, 0, [](lists &l) { list_cut_position(&l.b, &l.a, l.at(2)); }, {}, {0, 1, 2}},
    {"cut at the head", 3, 2, [](lists &l) { list_cut_position(&l.b, &l.a, &l.a); }, {0, 1, 2}, {}},
    {"cut an empty list", 0, 0, [](lists &l) { list_cut_position(&l.b, &l.a, &l.a); }, {}, {}},
    {"cut a single entry", 1, 0, [](lists &l) { list_cut_position(&l.b, &l.a, l.at(0)); }, {}, {0}},
    {"cut before an entry", 4, 2, [](lists &l) { list_cut_before(&l.b, &l.a, l.at(2)); }, {2, 3}, {0, 1}},
    {"cut before the first", 3, 2, [](lists &l) { list_cut_before(&l.b, &l.a, l.at(0)); }, {0, 1, 2}, {}},
    {"cut before the head", 3, 0, [](lists &l) { list_cut_before(&l.b, &l.a, &l.a); }, {}, {0, 1, 2}},
    {"move to the front of another", 3, 2, [](lists &l) { list_move(l.at(1), &l.b); }, {0, 2}, {1, 10, 11}},
    {"move to the back of another", 3, 2, [](lists &l) { list_move_tail(l.at(0), &l.b); }, {1, 2}, {10, 11, 0}},
    {"bulk move a run", 5, 1, [](lists &l) { list_bulk_move_tail(&l.b, l.at(1), l.at(3)); }, {0, 4}, {10, 1, 2, 3}},
    {"swap neighbours", 3, 0, [](lists &l) { list_swap(l.at(0), l.at(1)); }, {1, 0, 2}, {}},
    {"swap across lists", 3, 2, [](lists &l) { list_swap(l.at(2), l.at(10)); }, {0, 1, 10}, {2, 11}},
    {"replace", 3, 1,
     [](lists &l) {
         // Item 10 has to leave b first: the replacement gets new links, and b would otherwise
         // still point at an entry that now belongs to a.
         list_del(l.at(10));
         list_replace_init(l.at(1), l.at(10));
         list_add(l.at(1), &l.b); // the replaced entry was re-initialised
     },
     {0, 10, 2}, {1}},
    {"delete and re-initialise", 3, 0, [](lists &l) { list_del_init(l.at(1)); }, {0, 2}, {}},
    {"add under readers", 2, 0,
     [](lists &l) {
         // Items 10 and 11 are on no list and their links were never initialised; adding writes
         // both links, so that is allowed.
         list_add_rcu(l.at(10), &l.a);
         list_add_tail_rcu(l.at(11), &l.a);
     },
     {10, 0, 1, 11}, {}},
    {"delete under readers", 3, 0, [](lists &l) { list_del_rcu(l.at(1)); }, {0, 2}, {}},
    {"replace under readers", 3, 1,
     [](lists &l) {
         // As in the plain replacement, the new entry must be off its old list before it takes
         // over the links of item 0.
         list_del(l.at(10));
         list_replace_rcu(l.at(0), l.at(10));
     },
     {10, 1, 2}, {}},
};

} // namespace

TEST(list, splicing_rotation_cutting_and_moving)
{
    for (const auto &c : list_cases) {
        SCOPED_TRACE(c.what);
        // Each row gets freshly built lists, so the links left by one operation cannot influence
        // the next.
        lists l(c.na, c.nb);
        c.op(l);
        EXPECT_EQ(ids(&l.a), c.a);
        // b is compared even when op works on a alone, so an operation that disturbs the other
        // list is noticed as well.
        EXPECT_EQ(ids(&l.b), c.b);
    }
}

TEST(list, predicates_and_typed_access)
{
    lists l(3, 1);
    EXPECT_FALSE(list_empty(&l.a));
    EXPECT_TRUE(list_is_singular(&l.b));
    EXPECT_FALSE(list_is_singular(&l.a));
    EXPECT_TRUE(list_is_first(l.at(0), &l.a));
    EXPECT_TRUE(list_is_last(l.at(2), &l.a));
    EXPECT_EQ(list_count_nodes(&l.a), 3u);
    EXPECT_EQ(list_first_entry(&l.a, &item::link), &l.items[0]);
    EXPECT_EQ(list_last_entry(&l.a, &item::link), &l.items[2]);
    EXPECT_EQ(list_next_entry(&l.items[0], &item::link), &l.items[1]);
    EXPECT_EQ(list_prev_entry(&l.items[1], &item::link), &l.items[0]);
    list_del_init(l.at(10));
    EXPECT_TRUE(list_empty(&l.b));
    EXPECT_TRUE(list_empty_careful(&l.b));
    EXPECT_EQ(list_first_entry_or_null(&l.b, &item::link), nullptr);
    EXPECT_TRUE(list_empty(l.at(10))); // a re-initialised entry is a list of its own

    std::vector<int> seen;
    for (auto *it : list_entries_reverse(&l.a, &item::link))
        seen.push_back(it->id);
    EXPECT_EQ(seen, (std::vector<int>{2, 1, 0}));
    seen.clear();
    // The continuing walk starts behind the given entry, while the "from" walk below includes it.
    // That is why starting at item 0 here and at item 1 there both give {1, 2}.
    for (auto *it : list_entries_continue(&l.a, &l.items[0], &item::link))
        seen.push_back(it->id);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    seen.clear();
    for (auto *it : list_entries_from(&l.a, &l.items[1], &item::link))
        seen.push_back(it->id);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    seen.clear();
    for (auto *it : list_entries_rcu(&l.a, &item::link))
        seen.push_back(it->id);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    // The untyped walk yields bare links; a count of 3 shows that the head is not visited as a
    // node.
    size_t n = 0;
    for (list_head *p : list_nodes(&l.a))
        n += p != nullptr;
    EXPECT_EQ(n, 3u);
}

TEST(list, deletion_leaves_the_poison_values)
{
    lists l(2, 0);
    list_del(l.at(0));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(l.items[0].link.next), 0x100u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(l.items[0].link.prev), 0x122u);
    // Unlike list_del, the delete for readers poisons only prev and keeps next. Item 0 is already
    // gone, so the next of item 1 is the head.
    list_del_rcu(l.at(1));
    EXPECT_EQ(l.items[1].link.next, &l.a); // a reader standing on it can still go on
    EXPECT_EQ(reinterpret_cast<uintptr_t>(l.items[1].link.prev), 0x122u);
    EXPECT_TRUE(list_empty(&l.a));
}

TEST(list, safe_walks_allow_deleting_and_freeing_the_current_entry)
{
    // Heap items under the address sanitizer: reading a freed item's links would fail.
    LIST_HEAD(head);
    for (int i = 0; i < 8; i++) {
        auto *it = new item{};
        it->id = i;
        list_add_tail(&it->link, &head);
    }
    std::vector<int> seen;
    // The walk must fetch the following entry before the body runs, because the body may free the
    // current one. Ids 0, 3 and 6 are freed, which covers the first entry and leaves 1, 2, 4, 5
    // and 7.
    for (auto *it : list_entries_safe(&head, &item::link)) {
        seen.push_back(it->id);
        if (it->id % 3 == 0) {
            list_del(&it->link);
            delete it;
        }
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(ids(&head), (std::vector<int>{1, 2, 4, 5, 7}));
    seen.clear();
    // The backward walk needs the same care with prev, and here every remaining entry is removed,
    // so the heap items are all freed by the end.
    for (auto *it : list_entries_safe_reverse(&head, &item::link)) {
        seen.push_back(it->id);
        list_del(&it->link);
        delete it;
    }
    EXPECT_EQ(seen, (std::vector<int>{7, 5, 4, 2, 1}));
    EXPECT_TRUE(list_empty(&head));
    for (list_head *p : list_nodes_safe(&head))
        ADD_FAILURE() << "an empty list has no nodes " << p;
}

namespace {
// A hash list node does not store its predecessor but the address of the pointer that leads to it:
// the head's first for the first node, the previous node's next for the others. The walk tracks
// that address and returns {-1} on a mismatch.
std::vector<int> hids(hlist_head *h)
{
    std::vector<int> v;
    hlist_node **link = &h->first;
    for (auto *it : hlist_entries(h, &item::hnode)) {
        if (it->hnode.prev_link != link)
            return {-1};
        link = &it->hnode.next;
        v.push_back(it->id);
    }
    return v;
}
} // namespace

TEST(hlist, linking_deleting_and_walking)
{
    HLIST_HEAD(h);
    item it[6];
    for (int i = 0; i < 6; i++) {
        it[i].id = i;
        // The array's links start out indeterminate, so hlist_unhashed has a meaning only after
        // this.
        INIT_HLIST_NODE(&it[i].hnode);
    }
    EXPECT_TRUE(hlist_empty(&h));
    EXPECT_TRUE(hlist_unhashed(&it[0].hnode));
    hlist_add_head(&it[0].hnode, &h);
    EXPECT_TRUE(hlist_is_singular_node(&it[0].hnode, &h));
    hlist_add_head(&it[1].hnode, &h);
    // The order grows step by step: 1 0, then 1 2 0, then 3 1 2 0, then 3 1 2 0 4, and finally 5 3
    // 1 2 0 4.
    hlist_add_behind(&it[2].hnode, &it[1].hnode);
    hlist_add_before(&it[3].hnode, &it[1].hnode);
    hlist_add_behind_rcu(&it[4].hnode, &it[0].hnode);
    hlist_add_before_rcu(&it[5].hnode, &it[3].hnode);
    EXPECT_EQ(hids(&h), (std::vector<int>{5, 3, 1, 2, 0, 4}));
    EXPECT_EQ(hlist_count_nodes(&h), 6u);

    hlist_del_init(&it[5].hnode); // the first
    hlist_del_init(&it[4].hnode); // the last
    hlist_del(&it[1].hnode);      // a middle one
    EXPECT_EQ(hids(&h), (std::vector<int>{3, 2, 0}));
    EXPECT_TRUE(hlist_unhashed(&it[5].hnode));
    EXPECT_EQ(it[5].hnode.next, nullptr);
    // The plain delete poisons both links, while hlist_del_init above left item 5 unhashed and
    // ready for reuse.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(it[1].hnode.next), 0x100u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(it[1].hnode.prev_link), 0x122u);

    // On an unhashed node the re-initialising delete changes nothing, even stale links.
    item lone{};
    lone.hnode.next = &it[3].hnode;
    lone.hnode.prev_link = nullptr;
    hlist_del_init(&lone.hnode);
    EXPECT_EQ(lone.hnode.next, &it[3].hnode);
    EXPECT_EQ(hids(&h), (std::vector<int>{3, 2, 0}));

    // Item 1 takes the place of item 2. It still carries poison from its deletion, which the
    // replacement must overwrite.
    hlist_replace_rcu(&it[2].hnode, &it[1].hnode);
    EXPECT_EQ(hids(&h), (std::vector<int>{3, 1, 0}));
    hlist_del_rcu(&it[3].hnode);
    EXPECT_EQ(it[3].hnode.next, &it[1].hnode); // kept for readers standing on it
    hlist_add_head_rcu(&it[5].hnode, &h);
    hlist_del_init_rcu(&it[0].hnode);
    EXPECT_TRUE(hlist_unhashed(&it[0].hnode));
    std::vector<int> seen;
    for (auto *x : hlist_entries_rcu(&h, &item::hnode))
        seen.push_back(x->id);
    EXPECT_EQ(seen, (std::vector<int>{5, 1}));

    seen.clear();
    // Every node is unlinked during its own visit, which clears its next; the walk can only go on
    // because it saved the successor first.
    for (auto *x : hlist_entries_safe(&h, &item::hnode)) {
        seen.push_back(x->id);
        hlist_del_init(&x->hnode);
    }
    EXPECT_EQ(seen, (std::vector<int>{5, 1}));
    EXPECT_TRUE(hlist_empty(&h));

    HLIST_HEAD(other);
    hlist_add_head(&it[0].hnode, &h);
    hlist_add_head(&it[1].hnode, &h);
    // The first node's prev_link must be redirected from h to other, or hids would report {-1} for
    // the moved list.
    hlist_move_list(&h, &other);
    EXPECT_TRUE(hlist_empty(&h));
    EXPECT_EQ(hids(&other), (std::vector<int>{1, 0}));
    seen.clear();
    for (auto *x : hlist_entries_continue(&it[1], &item::hnode))
        seen.push_back(x->id);
    EXPECT_EQ(seen, (std::vector<int>{0}));

    // Item 4 is on no list here, yet after this call the deletion below has to work on it without
    // any head.
    hlist_add_fake(&it[4].hnode);
    EXPECT_TRUE(hlist_fake(&it[4].hnode));
    hlist_del_init(&it[4].hnode);
    EXPECT_TRUE(hlist_unhashed(&it[4].hnode));
}
