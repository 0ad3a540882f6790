// Reference-counted lists: a list whose nodes carry their own count, so that any number of
// iterators can walk it while nodes are removed.  A node removed while an iterator stands on
// it is only marked dead; it stays linked until the last iterator has moved past it, then it
// is unlinked and the list's put callback runs.  The owning list's address has its lowest bit
// free, which holds a node's dead mark.
#pragma once

#include <vorel/list.h>
#include <vorel/refcount.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {

struct klist_node;

struct klist {
    spinlock_t lock;
    list_head nodes;
    void (*get)(klist_node *);
    void (*put)(klist_node *);
} __aligned(4);

struct klist_node {
    void *owner; // the owning klist, bit 0 the dead mark; null once released
    list_head links;
    refcount_t refs;
};

struct klist_iter {
    klist *list;
    klist_node *cur;
};

void klist_init(klist *k, void (*get)(klist_node *), void (*put)(klist_node *));
void klist_add_head(klist_node *n, klist *k);
void klist_add_tail(klist_node *n, klist *k);
void klist_add_behind(klist_node *n, klist_node *pos);
void klist_add_before(klist_node *n, klist_node *pos);
// Marks the node dead and drops the list's reference.
void klist_del(klist_node *n);
// klist_del, then sleeps until no iterator stands on the node any more.
void klist_remove(klist_node *n);
bool klist_node_attached(const klist_node *n);

void klist_iter_init(klist *k, klist_iter *i);
void klist_iter_init_node(klist *k, klist_iter *i, klist_node *n);
void klist_iter_exit(klist_iter *i);
klist_node *klist_next(klist_iter *i);
klist_node *klist_prev(klist_iter *i);

} // namespace vorel
