// Priority-sorted lists (see plist.h).  Invariants: all_list is sorted by ascending priority
// with equal priorities in insertion order; priority_list links exactly the first node of each
// priority, in the same order; every other node's priority_list is self-linked.
#include <vorel/plist.h>

#include <vorel/bug.h>

namespace vorel {

static plist_node *plist_prio_next(plist_node *n) { return list_next_entry(n, &plist_node::priority_list); }
static plist_node *plist_prio_prev(plist_node *n) { return list_prev_entry(n, &plist_node::priority_list); }

void plist_add(plist_node *node, plist_head *head)
{
    if (WARN_ON(!plist_node_empty(node) || !list_empty(&node->priority_list)))
        return;
    if (plist_head_empty(head)) {
        list_add_tail(&node->all_list, &head->all_list);
        return;
    }

    // Walk the priority groups from both ends at once.  The node goes into all_list before
    // `pos`; when its priority is new it joins priority_list before `group`.
    plist_node *first = plist_first(head);
    plist_node *last = plist_prio_prev(first); // the first node of the highest priority
    plist_node *front = first, *back = last, *before = nullptr;
    plist_node *group;
    list_head *pos;
    for (;;) {
        if (node->priority < front->priority) {
            // Before the first group of a larger priority, behind the group before it.
            group = front;
            pos = &front->all_list;
            break;
        }
        if (node->priority >= back->priority) {
            // Behind back's whole group: before the next group, or at the very end.
            before = back;
            group = plist_prio_next(back);
            pos = back == last ? &head->all_list : &group->all_list;
            break;
        }
        before = front;
        front = plist_prio_next(front);
        back = plist_prio_prev(back);
    }
    if (!before || before->priority != node->priority)
        list_add_tail(&node->priority_list, &group->priority_list);
    list_add_tail(&node->all_list, pos);
}

void plist_del(plist_node *node, plist_head *head)
{
    if (!list_empty(&node->priority_list)) {
        if (node->all_list.next != &head->all_list) {
            plist_node *next = plist_next(node);
            // The next node of the same priority now represents it.
            if (next->priority == node->priority)
                list_add(&next->priority_list, &node->priority_list);
        }
        list_del_init(&node->priority_list);
    }
    list_del_init(&node->all_list);
}

void plist_requeue(plist_node *node, plist_head *head)
{
    BUG_ON(plist_head_empty(head));
    BUG_ON(plist_node_empty(node));
    if (node == plist_last(head))
        return;
    plist_node *iter = plist_next(node);
    if (node->priority != iter->priority)
        return;
    plist_del(node, head);
    // Behind the last node of the priority: before the first node of another, or at the end.
    list_head *pos = &head->all_list;
    for (auto *n : list_entries_from(&head->all_list, iter, &plist_node::all_list)) {
        if (n->priority != node->priority) {
            pos = &n->all_list;
            break;
        }
    }
    list_add_tail(&node->all_list, pos);
}

} // namespace vorel
