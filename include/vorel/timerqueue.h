// Timer queues: timers ordered by expiry in a red-black tree whose earliest node is cached,
// so the next expiry is read in constant time and adds and removals take logarithmic time.
// Equal expiries keep insertion order.  The linked form also threads the timers on a sorted
// list (prev/next), so neighbours are found without walking the tree.  The owner of a head
// serialises all calls; the queue takes no lock.
#pragma once

#include <vorel/ktime.h>
#include <vorel/rbtree.h>

namespace vorel {

struct timerqueue_entry {
    rbtree_node node;
    ktime_t expires;
};
static_assert(offsetof(timerqueue_entry, expires) == 16);

struct timerqueue_linked_entry {
    rbtree_node_linked node; // tree node, then prev and next (NULL at the ends)
    ktime_t expires;
};
static_assert(offsetof(timerqueue_linked_entry, expires) == 24);

struct timerqueue_head {
    rbtree_root_cached root;
};
struct timerqueue_linked_head {
    rbtree_root_linked root;
};

// Returns true when node became the earliest.
bool timerqueue_add(timerqueue_head *head, timerqueue_entry *node);
// Returns true when the queue still has timers.
bool timerqueue_del(timerqueue_head *head, timerqueue_entry *node);
timerqueue_entry *timerqueue_iterate_next(timerqueue_entry *node);
// Returns true when node became the earliest.
bool timerqueue_linked_add(timerqueue_linked_head *head, timerqueue_linked_entry *node);

inline void timerqueue_init_head(timerqueue_head *head) { head->root = RB_ROOT_CACHED; }
// A node starts in the cleared (not queued) state.
inline void timerqueue_init(timerqueue_entry *node) { RB_CLEAR_NODE(&node->node); }
inline bool timerqueue_node_queued(const timerqueue_entry *node) { return !RB_EMPTY_NODE(&node->node); }
inline ktime_t timerqueue_node_expires(const timerqueue_entry *node) { return node->expires; }
// The earliest timer, or NULL.
inline timerqueue_entry *timerqueue_getnext(const timerqueue_head *head)
{
    return rb_entry_safe(head->root.leftmost, &timerqueue_entry::node);
}

inline void timerqueue_linked_init_head(timerqueue_linked_head *head) { head->root = RB_ROOT_LINKED; }
inline void timerqueue_linked_init(timerqueue_linked_entry *node)
{
    RB_CLEAR_NODE(&node->node.node);
    node->node.prev = node->node.next = nullptr;
}
inline bool timerqueue_linked_node_queued(const timerqueue_linked_entry *node)
{
    return !RB_EMPTY_NODE(&node->node.node);
}
inline timerqueue_linked_entry *timerqueue_linked_entry_of(rbtree_node_linked *n)
{
    return n ? container_of_member(n, &timerqueue_linked_entry::node) : nullptr;
}
inline timerqueue_linked_entry *timerqueue_linked_first(const timerqueue_linked_head *head)
{
    return timerqueue_linked_entry_of(head->root.leftmost);
}
inline timerqueue_linked_entry *timerqueue_linked_next(const timerqueue_linked_entry *node)
{
    return timerqueue_linked_entry_of(node->node.next);
}
inline timerqueue_linked_entry *timerqueue_linked_prev(const timerqueue_linked_entry *node)
{
    return timerqueue_linked_entry_of(node->node.prev);
}
// Returns true when the queue still has timers.
inline bool timerqueue_linked_del(timerqueue_linked_head *head, timerqueue_linked_entry *node)
{
    return rb_erase_linked(&node->node, &head->root);
}

} // namespace vorel
