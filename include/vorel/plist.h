// Priority-sorted lists: nodes in ascending priority, equal priorities in insertion order.
// Every node is on the head's all_list; the first node of each distinct priority is also on
// priority_list, a list of one node per priority, so that an insertion skips whole groups.
// Callers serialise access; nothing here locks.
#pragma once

#include <vorel/list.h>

namespace vorel {

struct plist_head {
    list_head all_list;
};

struct plist_node {
    int priority;
    list_head priority_list; // linked only while this node is the first of its priority
    list_head all_list;
};

#define PLIST_HEAD_INIT(head) {.all_list = LIST_HEAD_INIT((head).all_list)}
#define PLIST_HEAD(head) ::vorel::plist_head head = PLIST_HEAD_INIT(head)
#define PLIST_NODE_INIT(node, prio)                                                                \
    {.priority = (prio), .priority_list = LIST_HEAD_INIT((node).priority_list),                    \
     .all_list = LIST_HEAD_INIT((node).all_list)}

inline void plist_head_init(plist_head *head) { INIT_LIST_HEAD(&head->all_list); }
inline void plist_node_init(plist_node *node, int prio)
{
    node->priority = prio;
    INIT_LIST_HEAD(&node->priority_list);
    INIT_LIST_HEAD(&node->all_list);
}

inline bool plist_head_empty(const plist_head *head) { return list_empty(&head->all_list); }
// True when the node is on no list.
inline bool plist_node_empty(const plist_node *node) { return list_empty(&node->all_list); }

inline plist_node *plist_first(plist_head *head) { return list_first_entry(&head->all_list, &plist_node::all_list); }
inline plist_node *plist_last(plist_head *head) { return list_last_entry(&head->all_list, &plist_node::all_list); }
inline plist_node *plist_next(plist_node *node) { return list_next_entry(node, &plist_node::all_list); }
inline plist_node *plist_prev(plist_node *node) { return list_prev_entry(node, &plist_node::all_list); }

// Inserts the node behind every node of a priority not larger than its own.  A node that is
// still on a list warns and changes nothing.
void plist_add(plist_node *node, plist_head *head);
// Unlinks the node; the next node of its priority, if any, takes its place on priority_list.
void plist_del(plist_node *node, plist_head *head);
// Moves the node behind the other nodes of its priority (round robin).  The head must not be
// empty and the node must be on it.
void plist_requeue(plist_node *node, plist_head *head);

// for (auto *n : plist_nodes(&head))
inline auto plist_nodes(plist_head *head) { return list_entries(&head->all_list, &plist_node::all_list); }

} // namespace vorel
