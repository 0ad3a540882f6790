// Lock-less lists: a singly linked stack that any number of producers push onto with
// compare-and-exchange and one consumer takes from, so work can be handed over from interrupt
// context or other tasks without a lock.  Pushing puts nodes in front: a drained chain comes
// out newest first.
#pragma once

#include <vorel/atomic.h>
#include <vorel/compiler.h>

namespace vorel {

struct llist_node {
    llist_node *next;
};

struct llist_head {
    llist_node *first;
};

#define LLIST_HEAD_INIT(name) {nullptr}

inline void init_llist_head(llist_head *list) { WRITE_ONCE(list->first, nullptr); }
inline bool llist_empty(const llist_head *head) { return READ_ONCE(head->first) == nullptr; }
inline llist_node *llist_next(llist_node *node) { return node->next; }

// Pushes the chain new_first..new_last; true when the list was empty before.
inline bool llist_add_batch(llist_node *new_first, llist_node *new_last, llist_head *head)
{
    llist_node *first = READ_ONCE(head->first);
    do {
        new_last->next = first;
    } while (!try_cmpxchg(&head->first, &first, new_first));
    return first == nullptr;
}
inline bool llist_add(llist_node *node, llist_head *head) { return llist_add_batch(node, node, head); }

// Takes the whole chain, newest first.
inline llist_node *llist_del_all(llist_head *head) { return xchg(&head->first, static_cast<llist_node *>(nullptr)); }

// Single consumer: removes and returns the first node, or NULL.
llist_node *llist_del_first(llist_head *head);
// Single consumer: removes the first node only when it is node.
bool llist_del_first_this(llist_head *head, llist_node *node);
// Reverses a null-terminated chain and returns its new first node.
llist_node *llist_reverse_order(llist_node *head);

} // namespace vorel
