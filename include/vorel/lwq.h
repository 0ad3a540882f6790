// Light-weight queue: first-in-first-out hand-off between producers and consumers built on a
// lock-less list.  Producers push onto new without a lock; consumers, serialised by the
// queue's lock, take from ready, refilling it from new in arrival order when it runs dry.
#pragma once

#include <vorel/llist.h>
#include <vorel/spinlock.h>

namespace vorel {

struct lwq_node {
    llist_node node;
};

struct lwq {
    spinlock_t lock;
    llist_node *ready; // arrival order; LWQ_REFILLING while being refilled
    llist_head new_;   // producers push here
};

inline llist_node *const LWQ_REFILLING = reinterpret_cast<llist_node *>(1);

inline void lwq_init(lwq *q)
{
    spin_lock_init(&q->lock);
    q->ready = nullptr;
    init_llist_head(&q->new_);
}

// Empty from a lock-free point of view: the refilling marker counts as not empty.
inline bool lwq_empty(lwq *q) { return !READ_ONCE(q->ready) && llist_empty(&q->new_); }

// Enqueues n; true when the queue was empty before.
inline bool lwq_enqueue(lwq_node *n, lwq *q)
{
    return llist_add(&n->node, &q->new_) && !READ_ONCE(q->ready);
}

// The oldest node, or NULL.
llist_node *__lwq_dequeue(lwq *q);
// Every queued node as one chain in arrival order, or NULL.
llist_node *lwq_dequeue_all(lwq *q);

} // namespace vorel
