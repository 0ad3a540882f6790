// Object LRU lists: one list per memory node (one node in this build), each with its own lock,
// the count of the items on it and an atomic count of the node's items.  Caches keep their
// unused objects here; a shrinker walks a list and hands each item to an isolate callback of the
// cache, which decides with one of the lru_status results what the walk does next
// (mm/list_lru.cpp).
#pragma once

#include <vorel/atomic.h>
#include <vorel/list.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {

struct shrinker;
struct shrink_control;

// What an isolate callback did.  With LRU_REMOVED, LRU_ROTATE and LRU_SKIP it returns with the
// list's lock still held; with the others it has released it.
enum lru_status : int {
    LRU_REMOVED = 0,       // taken off the list: counted, node count decremented
    LRU_REMOVED_RETRY = 1, // the same, lock released: the walk restarts from the head
    LRU_ROTATE = 2,        // moved to the tail
    LRU_SKIP = 3,          // left where it is
    LRU_RETRY = 4,         // lock released, nothing taken: the walk restarts from the head
    LRU_STOP = 5,          // lock released: the walk ends at once
};

// One node's list.
struct list_lru_one {
    spinlock_t lock;
    list_head list;
    int nr_items;          // items on the list; changed under lock
    atomic_t nr_node_items; // the node's items; changed after the lock is released
};

struct list_lru {
    list_lru_one *node; // one entry per node; NULL before init and after destroy
};

using list_lru_walk_cb = lru_status (*)(list_head *item, list_lru_one *list, void *cb_arg);

// 0, or -ENOMEM.  The group-awareness and the shrinker are accepted: memory groups are not
// supported, so every list is a plain per-node list.
int __list_lru_init(list_lru *lru, bool memcg_aware, shrinker *shrinker);
inline int list_lru_init(list_lru *lru) { return __list_lru_init(lru, false, nullptr); }
inline int list_lru_init_memcg(list_lru *lru, shrinker *shrinker) { return __list_lru_init(lru, true, shrinker); }
void list_lru_destroy(list_lru *lru);

// Adds an item whose link is empty at the tail: true; false (and no count changes) when it is
// already linked.  The _obj forms use node 0 and no group.
bool list_lru_add(list_lru *lru, list_head *item, int nid, void *memcg);
bool list_lru_add_obj(list_lru *lru, list_head *item);
// Unlinks a linked item and empties its link: true; false when it was not linked.
bool list_lru_del(list_lru *lru, list_head *item, int nid, void *memcg);
bool list_lru_del_obj(list_lru *lru, list_head *item);

// For isolate callbacks, with the lock held: take the item off (emptying its link), or move it
// to the caller's private list.  The callback's LRU_REMOVED(_RETRY) then lowers the node count.
void list_lru_isolate(list_lru_one *list, list_head *item);
void list_lru_isolate_move(list_lru_one *list, list_head *item, list_head *head);

// The list's count (0 when negative), and the node's count.
unsigned long list_lru_count_one(list_lru *lru, int nid, void *memcg);
unsigned long list_lru_count_node(list_lru *lru, int nid);

// Walk at most *nr_to_walk items from the head, decrementing *nr_to_walk once per callback;
// the number isolated (LRU_REMOVED and LRU_REMOVED_RETRY).  The _irq form holds the lock with
// interrupts disabled.
unsigned long list_lru_walk_one(list_lru *lru, int nid, void *memcg, list_lru_walk_cb isolate, void *cb_arg,
                                unsigned long *nr_to_walk);
unsigned long list_lru_walk_one_irq(list_lru *lru, int nid, void *memcg, list_lru_walk_cb isolate, void *cb_arg,
                                    unsigned long *nr_to_walk);
unsigned long list_lru_walk_node(list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
                                 unsigned long *nr_to_walk);
// The walk of a shrinker's request: its node and group, its scan count as the budget.
unsigned long list_lru_shrink_walk(list_lru *lru, shrink_control *sc, list_lru_walk_cb isolate, void *cb_arg);

} // namespace vorel
