// Hash chains that end in a marker instead of NULL: an odd value that carries a number (the
// chain's index, usually).  A lockless reader that reaches the end learns which chain it
// walked, so it can tell that a concurrent move put the entry it stood on into another chain
// and start again.  Writers serialise among themselves; readers walk under RCU.
#pragma once

#include <vorel/compiler.h>
#include <vorel/list.h>

namespace vorel {

struct hlist_nulls_node {
    hlist_nulls_node *next;
    hlist_nulls_node **pprev; // the previous node's next, or the head's first; NULL when unhashed
};
struct hlist_nulls_head {
    hlist_nulls_node *first;
};

inline bool is_a_nulls(const hlist_nulls_node *p) { return (reinterpret_cast<uintptr_t>(p) & 1) != 0; }
inline unsigned long get_nulls_value(const hlist_nulls_node *p) { return reinterpret_cast<uintptr_t>(p) >> 1; }
inline hlist_nulls_node *make_nulls_marker(unsigned long nulls)
{
    return reinterpret_cast<hlist_nulls_node *>((nulls << 1) | 1);
}

inline void INIT_HLIST_NULLS_HEAD(hlist_nulls_head *h, unsigned long nulls) { h->first = make_nulls_marker(nulls); }
inline bool hlist_nulls_unhashed(const hlist_nulls_node *n) { return !n->pprev; }
inline bool hlist_nulls_empty(const hlist_nulls_head *h) { return is_a_nulls(READ_ONCE(h->first)); }

// Links n first in the chain; readers see it complete.
inline void hlist_nulls_add_head_rcu(hlist_nulls_node *n, hlist_nulls_head *h)
{
    hlist_nulls_node *first = h->first;
    n->next = first;
    WRITE_ONCE(n->pprev, &h->first);
    list_publish(h->first, n);
    if (!is_a_nulls(first))
        WRITE_ONCE(first->pprev, &n->next);
}

// Unlinks n but keeps its next pointer for readers standing on it.
inline void hlist_nulls_del_rcu(hlist_nulls_node *n)
{
    hlist_nulls_node *next = n->next;
    hlist_nulls_node **pprev = n->pprev;
    WRITE_ONCE(*pprev, next);
    if (!is_a_nulls(next))
        WRITE_ONCE(next->pprev, pprev);
    WRITE_ONCE(n->pprev, reinterpret_cast<hlist_nulls_node **>(LIST_POISON2));
}

} // namespace vorel
