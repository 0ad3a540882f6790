// Light-weight queue consumers.  ready holds nodes in arrival order; when it runs dry the
// whole new chain is taken at once and reversed into it.  While that happens ready holds a
// marker, so that a lock-free emptiness test never sees the queue empty in between.
#include <vorel/lwq.h>

namespace vorel {

llist_node *__lwq_dequeue(lwq *q)
{
    if (lwq_empty(q))
        return nullptr;
    spin_lock(&q->lock);
    llist_node *this_node = q->ready;
    if (!this_node && !llist_empty(&q->new_)) {
        WRITE_ONCE(q->ready, LWQ_REFILLING);
        this_node = llist_reverse_order(llist_del_all(&q->new_));
        if (!this_node)
            q->ready = nullptr;
    }
    if (this_node)
        q->ready = llist_next(this_node);
    spin_unlock(&q->lock);
    return this_node;
}

llist_node *lwq_dequeue_all(lwq *q)
{
    if (lwq_empty(q))
        return nullptr;
    spin_lock(&q->lock);
    llist_node *r = q->ready;
    q->ready = nullptr;
    llist_node *t = llist_del_all(&q->new_);
    spin_unlock(&q->lock);
    t = llist_reverse_order(t);
    if (!r)
        return t;
    llist_node *last = r;
    while (last->next)
        last = last->next;
    last->next = t;
    return r;
}

} // namespace vorel
