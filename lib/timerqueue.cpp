// Timer queue: a red-black tree of timers ordered by expiry with the earliest cached.  A new
// timer goes after every queued timer of the same expiry, so equal expiries fire in insertion
// order.  A node that is not queued is in the cleared state (its parent word points to itself).
#include <vorel/bug.h>
#include <vorel/timerqueue.h>

namespace vorel {

static inline timerqueue_entry *tq_entry(rbtree_node *n) { return rb_entry(n, &timerqueue_entry::node); }

static inline timerqueue_linked_entry *tq_linked_entry(rbtree_node *n)
{
    return container_of_member(container_of_member(n, &rbtree_node_linked::node), &timerqueue_linked_entry::node);
}

bool timerqueue_add(timerqueue_head *head, timerqueue_entry *node)
{
    // Linking a node that is already queued would orphan its subtree and leave two links to
    // it: the queue is left as it is.
    if (WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node)))
        return head->root.leftmost == &node->node;

    return rb_add_cached(&node->node, &head->root,
                         [](rbtree_node *a, rbtree_node *b) { return tq_entry(a)->expires < tq_entry(b)->expires; });
}

bool timerqueue_del(timerqueue_head *head, timerqueue_entry *node)
{
    // The children of a removed node are stale: erasing it again would move nodes of the live
    // tree.  The queue is left as it is.
    if (WARN_ON_ONCE(RB_EMPTY_NODE(&node->node)))
        return !RB_EMPTY_ROOT(&head->root.root);

    rb_erase_cached(&node->node, &head->root);
    RB_CLEAR_NODE(&node->node);
    return !RB_EMPTY_ROOT(&head->root.root);
}

timerqueue_entry *timerqueue_iterate_next(timerqueue_entry *node)
{
    if (!node)
        return nullptr;
    return rb_entry_safe(rb_next(&node->node), &timerqueue_entry::node);
}

bool timerqueue_linked_add(timerqueue_linked_head *head, timerqueue_linked_entry *node)
{
    rbtree_node **link = &head->root.root.node, *parent = nullptr;
    rbtree_node_linked *self = &node->node;
    bool left = false;

    while (*link) {
        parent = *link;
        left = node->expires < tq_linked_entry(parent)->expires;
        link = left ? &parent->left : &parent->right;
    }

    // A new leaf's neighbour in order is its parent: before it as a left child, after it as
    // a right child.
    self->prev = self->next = nullptr;
    if (parent) {
        rbtree_node_linked *p = &tq_linked_entry(parent)->node;
        if (left) {
            self->next = p;
            self->prev = p->prev;
            if (p->prev)
                p->prev->next = self;
            p->prev = self;
        } else {
            self->prev = p;
            self->next = p->next;
            if (p->next)
                p->next->prev = self;
            p->next = self;
        }
    }
    rb_link_node(&self->node, parent, link);
    rb_insert_color(&self->node, &head->root.root);

    if (self->prev)
        return false;
    head->root.leftmost = self;
    return true;
}

} // namespace vorel
