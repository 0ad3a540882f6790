// Object LRU lists.  A list's count changes under its lock together with the list; the node's
// atomic count changes after the lock is released on add and delete, and by the walker for the
// items an isolate callback removed.  A walk remembers the next item before each callback, so a
// removed or rotated item does not end it, and restarts from the head whenever the callback had
// to release the lock.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/irqflags.h>
#include <vorel/list_lru.h>
#include <vorel/rcupdate.h>
#include <vorel/shrinker.h>
#include <vorel/slab.h>

namespace vorel {

int __list_lru_init(list_lru *lru, bool, shrinker *)
{
    // One node in this build.
    auto *n = static_cast<list_lru_one *>(kzalloc(sizeof(list_lru_one), GFP_KERNEL));
    // On failure lru->node is not written.
    if (!n)
        return -ENOMEM;
    spin_lock_init(&n->lock);
    INIT_LIST_HEAD(&n->list);
    n->nr_items = 0;
    atomic_set(&n->nr_node_items, 0);
    lru->node = n;
    return 0;
}

// Frees the bookkeeping but not the items, which must have been taken off before. Clearing node
// makes a second call do nothing.
void list_lru_destroy(list_lru *lru)
{
    if (!lru->node)
        return;
    kfree(lru->node);
    lru->node = nullptr;
}

static list_lru_one *lru_one(list_lru *lru, int) { return lru->node; }

bool list_lru_add(list_lru *lru, list_head *item, int nid, void *)
{
    list_lru_one *l = lru_one(lru, nid);
    spin_lock(&l->lock);
    // An empty list head in the item means it is on no list, so the item must have been
    // initialised with INIT_LIST_HEAD before its first add. An item already listed keeps its
    // place.
    if (!list_empty(item)) {
        spin_unlock(&l->lock);
        return false;
    }
    // New items go to the tail and walks start at the head, so the longest untouched items are met
    // first.
    list_add_tail(item, &l->list);
    l->nr_items++;
    spin_unlock(&l->lock);
    atomic_inc(&l->nr_node_items);
    return true;
}

bool list_lru_add_obj(list_lru *lru, list_head *item) { return list_lru_add(lru, item, 0, nullptr); }

bool list_lru_del(list_lru *lru, list_head *item, int nid, void *)
{
    list_lru_one *l = lru_one(lru, nid);
    spin_lock(&l->lock);
    if (list_empty(item)) {
        spin_unlock(&l->lock);
        return false;
    }
    // The init form leaves the item pointing at itself, which lets a second delete return false
    // and a later add succeed.
    list_del_init(item);
    l->nr_items--;
    spin_unlock(&l->lock);
    atomic_dec(&l->nr_node_items);
    return true;
}

bool list_lru_del_obj(list_lru *lru, list_head *item) { return list_lru_del(lru, item, 0, nullptr); }

// For isolate callbacks, which run with the list lock held. It leaves nr_node_items alone; the
// walker lowers that when the callback returns LRU_REMOVED or LRU_REMOVED_RETRY.
void list_lru_isolate(list_lru_one *list, list_head *item)
{
    list_del_init(item);
    list->nr_items--;
}

void list_lru_isolate_move(list_lru_one *list, list_head *item, list_head *head)
{
    // On the private list the item still looks listed to list_lru_add and list_lru_del, since they
    // test nothing but list_empty.
    list_move(item, head);
    list->nr_items--;
}

unsigned long list_lru_count_one(list_lru *lru, int nid, void *)
{
    rcu_read_lock();
    int count = READ_ONCE(lru_one(lru, nid)->nr_items);
    rcu_read_unlock();
    return count < 0 ? 0 : static_cast<unsigned long>(count);
}

unsigned long list_lru_count_node(list_lru *lru, int nid)
{
    int count = atomic_read(&lru_one(lru, nid)->nr_node_items);
    // The count can dip below zero: an add releases the lock, another CPU deletes the item and
    // decrements first, and the counter reads -1 until the add's increment arrives.
    return count < 0 ? 0 : static_cast<unsigned long>(count);
}

// The walk proper, entered and left with the lock held.
static unsigned long __list_lru_walk_one(list_lru_one *l, list_lru_walk_cb isolate, void *cb_arg,
                                         unsigned long *nr_to_walk, bool irq)
{
    unsigned long isolated = 0;
restart:
    for (list_head *item = l->list.next, *next; item != &l->list && *nr_to_walk; item = next) {
        next = item->next;
        // Each visit costs one unit, including visits after a restart, so a callback that keeps
        // asking for a retry cannot hold the walk forever. With 3 items and a budget of 5, 2
        // remain if no item is rotated or retried.
        --*nr_to_walk;
        switch (isolate(item, l, cb_arg)) {
        case LRU_REMOVED_RETRY:
            isolated++;
            atomic_dec(&l->nr_node_items);
            // The callback released the lock, so the remembered next item may be gone; the walk
            // takes the lock again and starts over.
            irq ? spin_lock_irq(&l->lock) : spin_lock(&l->lock);
            goto restart;
        case LRU_REMOVED:
            isolated++;
            atomic_dec(&l->nr_node_items);
            break;
        case LRU_ROTATE:
            // A rotated item can be met again in the same walk if the budget lasts that long.
            list_move_tail(item, &l->list);
            break;
        case LRU_SKIP:
            break;
        case LRU_RETRY:
            irq ? spin_lock_irq(&l->lock) : spin_lock(&l->lock);
            goto restart;
        case LRU_STOP:
            // LRU_STOP also means that the callback released the lock. It is taken again because
            // walk_one unlocks it on return.
            irq ? spin_lock_irq(&l->lock) : spin_lock(&l->lock);
            return isolated;
        default:
            BUG();
        }
    }
    return isolated;
}

static unsigned long walk_one(list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
                              unsigned long *nr_to_walk, bool irq)
{
    list_lru_one *l = lru_one(lru, nid);
    // The irq form turns interrupts back on at unlock whatever their state was before, so it must
    // be called with them enabled.
    irq ? spin_lock_irq(&l->lock) : spin_lock(&l->lock);
    unsigned long isolated = __list_lru_walk_one(l, isolate, cb_arg, nr_to_walk, irq);
    irq ? spin_unlock_irq(&l->lock) : spin_unlock(&l->lock);
    return isolated;
}

unsigned long list_lru_walk_one(list_lru *lru, int nid, void *, list_lru_walk_cb isolate, void *cb_arg,
                                unsigned long *nr_to_walk)
{
    return walk_one(lru, nid, isolate, cb_arg, nr_to_walk, false);
}

unsigned long list_lru_walk_one_irq(list_lru *lru, int nid, void *, list_lru_walk_cb isolate, void *cb_arg,
                                    unsigned long *nr_to_walk)
{
    return walk_one(lru, nid, isolate, cb_arg, nr_to_walk, true);
}

unsigned long list_lru_walk_node(list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
                                 unsigned long *nr_to_walk)
{
    return walk_one(lru, nid, isolate, cb_arg, nr_to_walk, false);
}

unsigned long list_lru_shrink_walk(list_lru *lru, shrink_control *sc, list_lru_walk_cb isolate, void *cb_arg)
{
    // The scan budget is passed by address, so nr_to_scan drops by the number of items visited,
    // not by the number removed.
    return list_lru_walk_one(lru, sc->nid, sc->memcg, isolate, cb_arg, &sc->nr_to_scan);
}

} // namespace vorel
