// Lock-less list removals for the single consumer, and chain reversal.
#include <vorel/llist.h>

namespace vorel {

// Only one consumer may remove at a time: were the first node taken and pushed again between the
// read of its next and the exchange, a stale next would become the head.
llist_node *llist_del_first(llist_head *head)
{
    llist_node *entry = READ_ONCE(head->first);
    do {
        // A failed exchange reloads entry, so emptiness is tested afresh.
        if (!entry)
            return nullptr;
    } while (!try_cmpxchg(&head->first, &entry, READ_ONCE(entry->next)));
    return entry;
}

bool llist_del_first_this(llist_head *head, llist_node *node)
{
    llist_node *entry = READ_ONCE(head->first);
    do {
        if (entry != node)
            return false;
    } while (!try_cmpxchg(&head->first, &entry, READ_ONCE(entry->next)));
    return true;
}

llist_node *llist_reverse_order(llist_node *head)
{
    llist_node *new_head = nullptr;
    while (head) {
        llist_node *tmp = head;
        head = head->next;
        tmp->next = new_head;
        new_head = tmp;
    }
    return new_head;
}

} // namespace vorel
