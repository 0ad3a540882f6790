// Reference-counted lists.  The list lock guards the links, dead marks and counts; a node's
// final release (count zero) happens under it, and the list's put callback runs after the lock
// is dropped.  Removers that must wait for the release queue a waiter record on one global
// list, which the release walks.
#include <vorel/bug.h>
#include <vorel/irqflags.h>
#include <vorel/klist.h>
#include <vorel/sched.h>

namespace vorel {

namespace {

constexpr uintptr KNODE_DEAD = 1;
constexpr uintptr KNODE_KLIST_MASK = ~KNODE_DEAD;

klist *knode_klist(const klist_node *n)
{
    return reinterpret_cast<klist *>(reinterpret_cast<uintptr>(n->owner) & KNODE_KLIST_MASK);
}

bool knode_dead(const klist_node *n) { return reinterpret_cast<uintptr>(n->owner) & KNODE_DEAD; }

void knode_set_klist(klist_node *n, klist *k)
{
    n->owner = k;
    // No node starts life dead.
    WARN_ON(knode_dead(n));
}

void knode_kill(klist_node *n)
{
    // A node is killed exactly once.
    WARN_ON(knode_dead(n));
    n->owner = reinterpret_cast<void *>(reinterpret_cast<uintptr>(n->owner) | KNODE_DEAD);
}

struct klist_waiter {
    list_head list;
    klist_node *node;
    task_struct *process;
    int woken;
};

constinit DEFINE_SPINLOCK(klist_remove_lock);
constinit LIST_HEAD(klist_remove_waiters);

void klist_node_init(klist *k, klist_node *n)
{
    INIT_LIST_HEAD(&n->links);
    refcount_set(&n->refs, 1);
    knode_set_klist(n, k);
    if (k->get)
        k->get(n);
}

// Count reached zero, list lock held: unlink, wake whoever waits for this node, detach.
void klist_release(klist_node *n)
{
    WARN_ON(!knode_dead(n));
    list_del(&n->links);
    spin_lock(&klist_remove_lock);
    list_head *pos = klist_remove_waiters.next;
    while (pos != &klist_remove_waiters) {
        auto *waiter = container_of(pos, klist_waiter, list);
        pos = pos->next;
        if (waiter->node != n)
            continue;
        list_del(&waiter->list);
        waiter->woken = 1;
        smp_mb();
        wake_up_process(waiter->process);
    }
    spin_unlock(&klist_remove_lock);
    n->owner = nullptr;
}

// Drops one reference under the list lock; true when that released the node.
bool klist_dec_and_del(klist_node *n)
{
    if (!refcount_dec_and_test(&n->refs))
        return false;
    klist_release(n);
    return true;
}

void klist_put(klist_node *n, bool kill)
{
    klist *k = knode_klist(n);
    void (*put)(klist_node *) = k->put;

    spin_lock(&k->lock);
    if (kill)
        knode_kill(n);
    if (!klist_dec_and_del(n))
        put = nullptr;
    spin_unlock(&k->lock);
    if (put)
        put(n);
}

klist_node *to_klist_node(list_head *l) { return container_of(l, klist_node, links); }

// One step of an iterator: first(k) is the node to start from, step(l) the next link.
template <bool Forward> klist_node *klist_step(klist_iter *i)
{
    void (*put)(klist_node *) = i->list->put;
    klist_node *last = i->cur;
    list_head *head = &i->list->nodes;
    list_head *pos;
    unsigned long flags;

    spin_lock_irqsave(&i->list->lock, flags);
    if (last) {
        pos = Forward ? last->links.next : last->links.prev;
        if (!klist_dec_and_del(last))
            put = nullptr;
    } else {
        pos = Forward ? head->next : head->prev;
    }
    i->cur = nullptr;
    for (; pos != head; pos = Forward ? pos->next : pos->prev) {
        klist_node *n = to_klist_node(pos);
        if (!knode_dead(n)) {
            refcount_inc(&n->refs);
            i->cur = n;
            break;
        }
    }
    spin_unlock_irqrestore(&i->list->lock, flags);
    if (put && last)
        put(last);
    return i->cur;
}

} // namespace

void klist_init(klist *k, void (*get)(klist_node *), void (*put)(klist_node *))
{
    INIT_LIST_HEAD(&k->nodes);
    spin_lock_init(&k->lock);
    k->get = get;
    k->put = put;
}

// Initialises n for list k and links it right after (behind) or right before pos.
static void klist_link(klist *k, klist_node *n, list_head *pos, bool behind)
{
    klist_node_init(k, n);
    spin_lock(&k->lock);
    if (behind)
        list_add(&n->links, pos);
    else
        list_add_tail(&n->links, pos);
    spin_unlock(&k->lock);
}

void klist_add_head(klist_node *n, klist *k) { klist_link(k, n, &k->nodes, true); }
void klist_add_tail(klist_node *n, klist *k) { klist_link(k, n, &k->nodes, false); }
void klist_add_behind(klist_node *n, klist_node *pos) { klist_link(knode_klist(pos), n, &pos->links, true); }
void klist_add_before(klist_node *n, klist_node *pos) { klist_link(knode_klist(pos), n, &pos->links, false); }

void klist_del(klist_node *n) { klist_put(n, true); }

void klist_remove(klist_node *n)
{
    // The waiter is queued before the node is killed, so a release that happens at once
    // still finds it.
    klist_waiter waiter;
    waiter.node = n;
    waiter.process = current;
    waiter.woken = 0;
    spin_lock(&klist_remove_lock);
    list_add(&waiter.list, &klist_remove_waiters);
    spin_unlock(&klist_remove_lock);

    klist_del(n);

    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(waiter.woken))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

bool klist_node_attached(const klist_node *n) { return n->owner != nullptr; }

void klist_iter_init_node(klist *k, klist_iter *i, klist_node *n)
{
    i->list = k;
    i->cur = nullptr;
    if (n && refcount_inc_not_zero(&n->refs))
        i->cur = n;
}

void klist_iter_init(klist *k, klist_iter *i) { klist_iter_init_node(k, i, nullptr); }

void klist_iter_exit(klist_iter *i)
{
    if (i->cur) {
        klist_put(i->cur, false);
        i->cur = nullptr;
    }
}

klist_node *klist_next(klist_iter *i) { return klist_step<true>(i); }
klist_node *klist_prev(klist_iter *i) { return klist_step<false>(i); }

} // namespace vorel
