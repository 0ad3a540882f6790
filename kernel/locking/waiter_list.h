// The waiter queues of the sleeping locks: circular lists through the waiters' list nodes with
// no head node, reached through the lock's first-waiter pointer (null when nobody waits); the
// first waiter's prev link leads to the last.  The lock's wait lock guards them.
#pragma once

#include <vorel/kernel.h>
#include <vorel/list.h>

namespace vorel {

template <typename W> W *waiter_entry(list_head *node) { return container_of(node, W, list); }

template <typename W> bool waiter_is_only(W *w) { return w->list.next == &w->list; }

// The waiter after w, or null when w is the last.
template <typename W> W *waiter_next(W *first, W *w)
{
    W *next = waiter_entry<W>(w->list.next);
    return next == first ? nullptr : next;
}

// The waiter before w, or null when w is the first.
template <typename W> W *waiter_prev(W *first, W *w) { return w == first ? nullptr : waiter_entry<W>(w->list.prev); }

template <typename W> W *waiter_last(W *first) { return waiter_entry<W>(first->list.prev); }

// Queues w at the tail; true when it is the only waiter.
template <typename W> bool waiter_add_tail(W **first, W *w)
{
    if (!*first) {
        INIT_LIST_HEAD(&w->list);
        *first = w;
        return true;
    }
    list_add_tail(&w->list, &(*first)->list);
    return false;
}

// Queues w just before pos, which becomes its successor (and w the first if pos was).
template <typename W> void waiter_add_before(W **first, W *pos, W *w)
{
    list_add_tail(&w->list, &pos->list);
    if (pos == *first)
        *first = w;
}

// Unlinks w; true when the queue is now empty.
template <typename W> bool waiter_del(W **first, W *w)
{
    if (waiter_is_only(w)) {
        *first = nullptr;
        return true;
    }
    if (*first == w)
        *first = waiter_entry<W>(w->list.next);
    list_del(&w->list);
    return false;
}

} // namespace vorel
