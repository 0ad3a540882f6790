// Intrusive lists: the circular doubly linked list_head and the single-headed hash list hlist.
// Nothing here allocates or locks; callers embed the node in their record and serialise
// writers.  Typed iteration (list_entries, hlist_entries) is given the member, so no call site
// converts a node to its record by hand.  The _rcu forms only order their stores so that a
// lockless reader following next pointers always sees a fully linked entry.
#pragma once

#include <asm/barrier.h>
#include <vorel/compiler.h>
#include <vorel/entry_range.h>
#include <vorel/kernel.h>
#include <vorel/types.h>

namespace vorel {

struct list_head {
    list_head *next, *prev;
};
static_assert(offsetof(list_head, next) == 0 && offsetof(list_head, prev) == sizeof(void *));

struct hlist_node {
    hlist_node *next;
    hlist_node **prev_link; // the previous node's next, or the head's first; NULL when unhashed
};
struct hlist_head {
    hlist_node *first;
};
static_assert(sizeof(hlist_node) == 2 * sizeof(void *) && offsetof(hlist_node, prev_link) == 4);

// Left in a deleted entry so that a use after deletion faults at a recognisable address.
constexpr uintptr LIST_POISON1 = 0x100;
constexpr uintptr LIST_POISON2 = 0x122;

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) ::vorel::list_head name = LIST_HEAD_INIT(name)
#define HLIST_HEAD_INIT {nullptr}
#define HLIST_HEAD(name) ::vorel::hlist_head name = HLIST_HEAD_INIT

// Stores a pointer that a lockless reader may follow: everything written before is visible
// first.
template <typename T, typename V> __always_inline void list_publish(T *&slot, V *v)
{
    smp_wmb();
    WRITE_ONCE(slot, v);
}

// ---- list_head -------------------------------------------------------------------------------

inline void INIT_LIST_HEAD(list_head *list)
{
    WRITE_ONCE(list->next, list);
    WRITE_ONCE(list->prev, list);
}

inline void __list_add(list_head *entry, list_head *prev, list_head *next)
{
    next->prev = entry;
    entry->next = next;
    entry->prev = prev;
    WRITE_ONCE(prev->next, entry);
}

// Inserts entry right after head (stack order).
inline void list_add(list_head *entry, list_head *head) { __list_add(entry, head, head->next); }
// Inserts entry right before head (queue order).
inline void list_add_tail(list_head *entry, list_head *head) { __list_add(entry, head->prev, head); }

inline void __list_del(list_head *prev, list_head *next)
{
    next->prev = prev;
    WRITE_ONCE(prev->next, next);
}
inline void __list_del_entry(list_head *entry) { __list_del(entry->prev, entry->next); }

// Unlinks entry and poisons it.
inline void list_del(list_head *entry)
{
    __list_del_entry(entry);
    entry->next = reinterpret_cast<list_head *>(LIST_POISON1);
    entry->prev = reinterpret_cast<list_head *>(LIST_POISON2);
}
// Unlinks entry and leaves it as an empty list of its own.
inline void list_del_init(list_head *entry)
{
    __list_del_entry(entry);
    INIT_LIST_HEAD(entry);
}

// New takes old's place; old's pointers are left as they were.
inline void list_replace(list_head *old, list_head *entry)
{
    entry->next = old->next;
    entry->next->prev = entry;
    entry->prev = old->prev;
    entry->prev->next = entry;
}
inline void list_replace_init(list_head *old, list_head *entry)
{
    list_replace(old, entry);
    INIT_LIST_HEAD(old);
}
// Exchanges the positions of two entries (of one list or of two).
inline void list_swap(list_head *a, list_head *b)
{
    list_head *pos = b->prev;
    list_del(b);
    list_replace(a, b);
    if (pos == a)
        pos = b;
    list_add(a, pos);
}

inline void list_move(list_head *entry, list_head *head)
{
    __list_del_entry(entry);
    list_add(entry, head);
}
inline void list_move_tail(list_head *entry, list_head *head)
{
    __list_del_entry(entry);
    list_add_tail(entry, head);
}
// Moves the run first..last (in that order, of one list) to the tail of head.
inline void list_bulk_move_tail(list_head *head, list_head *first, list_head *last)
{
    first->prev->next = last->next;
    last->next->prev = first->prev;
    head->prev->next = first;
    first->prev = head->prev;
    last->next = head;
    head->prev = last;
}

inline bool list_is_first(const list_head *entry, const list_head *head) { return entry->prev == head; }
inline bool list_is_last(const list_head *entry, const list_head *head) { return entry->next == head; }
inline bool list_is_head(const list_head *entry, const list_head *head) { return entry == head; }
inline bool list_empty(const list_head *head) { return READ_ONCE(head->next) == head; }
// Empty, and no other writer is half-way through changing it.
inline bool list_empty_careful(const list_head *head)
{
    list_head *next = READ_ONCE(head->next);
    return next == head && next == READ_ONCE(head->prev);
}
inline bool list_is_singular(const list_head *head) { return !list_empty(head) && head->next == head->prev; }

// The first entry becomes the last.
inline void list_rotate_left(list_head *head)
{
    if (!list_empty(head))
        list_move_tail(head->next, head);
}
// Rotates so that entry is first.
inline void list_rotate_to_front(list_head *entry, list_head *head) { list_move_tail(head, entry); }

inline void __list_cut_position(list_head *list, list_head *head, list_head *entry)
{
    list_head *new_first = entry->next;
    list->next = head->next;
    list->next->prev = list;
    list->prev = entry;
    entry->next = list;
    head->next = new_first;
    new_first->prev = head;
}
// Moves head's entries up to and including entry to list (which is overwritten).  entry == head
// moves nothing and empties list.
inline void list_cut_position(list_head *list, list_head *head, list_head *entry)
{
    if (list_empty(head))
        return;
    if (list_is_singular(head) && !list_is_head(entry, head) && entry != head->next)
        return;
    if (list_is_head(entry, head))
        INIT_LIST_HEAD(list);
    else
        __list_cut_position(list, head, entry);
}
// Moves head's entries before entry (not including it) to list (which is overwritten).
inline void list_cut_before(list_head *list, list_head *head, list_head *entry)
{
    if (head->next == entry) {
        INIT_LIST_HEAD(list);
        return;
    }
    list->next = head->next;
    list->next->prev = list;
    list->prev = entry->prev;
    list->prev->next = list;
    head->next = entry;
    entry->prev = head;
}

inline void __list_splice(const list_head *list, list_head *prev, list_head *next)
{
    list_head *first = list->next, *last = list->prev;
    first->prev = prev;
    prev->next = first;
    last->next = next;
    next->prev = last;
}
// Inserts list's entries at the front (splice) or the back (splice_tail) of head; list itself
// is left stale unless the _init form re-initialises it.
inline void list_splice(const list_head *list, list_head *head)
{
    if (!list_empty(list))
        __list_splice(list, head, head->next);
}
inline void list_splice_tail(const list_head *list, list_head *head)
{
    if (!list_empty(list))
        __list_splice(list, head->prev, head);
}
inline void list_splice_init(list_head *list, list_head *head)
{
    if (!list_empty(list)) {
        __list_splice(list, head, head->next);
        INIT_LIST_HEAD(list);
    }
}
inline void list_splice_tail_init(list_head *list, list_head *head)
{
    if (!list_empty(list)) {
        __list_splice(list, head->prev, head);
        INIT_LIST_HEAD(list);
    }
}

inline size_t list_count_nodes(const list_head *head)
{
    size_t n = 0;
    for (const list_head *p = head->next; p != head; p = p->next)
        n++;
    return n;
}

// ---- list_head under lockless readers ------------------------------------------------------

inline void __list_add_rcu(list_head *entry, list_head *prev, list_head *next)
{
    entry->next = next;
    entry->prev = prev;
    list_publish(prev->next, entry);
    next->prev = entry;
}
inline void list_add_rcu(list_head *entry, list_head *head) { __list_add_rcu(entry, head, head->next); }
inline void list_add_tail_rcu(list_head *entry, list_head *head)
{
    __list_add_rcu(entry, head->prev, head);
}
// Unlinks entry but keeps its next pointer, which a reader standing on it may still follow;
// the entry may be reused only after a grace period.
inline void list_del_rcu(list_head *entry)
{
    __list_del_entry(entry);
    entry->prev = reinterpret_cast<list_head *>(LIST_POISON2);
}
inline void list_replace_rcu(list_head *old, list_head *entry)
{
    entry->next = old->next;
    entry->prev = old->prev;
    list_publish(entry->prev->next, entry);
    entry->next->prev = entry;
    old->prev = reinterpret_cast<list_head *>(LIST_POISON2);
}

// ---- hlist -----------------------------------------------------------------------------------

inline void INIT_HLIST_HEAD(hlist_head *h) { h->first = nullptr; }
inline void INIT_HLIST_NODE(hlist_node *n)
{
    n->next = nullptr;
    n->prev_link = nullptr;
}
inline bool hlist_unhashed(const hlist_node *n) { return !n->prev_link; }
inline bool hlist_unhashed_lockless(const hlist_node *n) { return !READ_ONCE(n->prev_link); }
inline bool hlist_empty(const hlist_head *h) { return !READ_ONCE(h->first); }

inline void __hlist_del(hlist_node *n)
{
    hlist_node *next = n->next;
    hlist_node **prev_link = n->prev_link;
    WRITE_ONCE(*prev_link, next);
    if (next)
        WRITE_ONCE(next->prev_link, prev_link);
}
// Unlinks n and poisons it (n must be hashed).
inline void hlist_del(hlist_node *n)
{
    __hlist_del(n);
    n->next = reinterpret_cast<hlist_node *>(LIST_POISON1);
    n->prev_link = reinterpret_cast<hlist_node **>(LIST_POISON2);
}
// Unlinks n when it is hashed and leaves it unhashed; an unhashed node is left alone.
inline void hlist_del_init(hlist_node *n)
{
    if (!hlist_unhashed(n)) {
        __hlist_del(n);
        INIT_HLIST_NODE(n);
    }
}

inline void hlist_add_head(hlist_node *n, hlist_head *h)
{
    hlist_node *first = h->first;
    WRITE_ONCE(n->next, first);
    if (first)
        WRITE_ONCE(first->prev_link, &n->next);
    WRITE_ONCE(h->first, n);
    WRITE_ONCE(n->prev_link, &h->first);
}
// Inserts n before next, which must be hashed.
inline void hlist_add_before(hlist_node *n, hlist_node *next)
{
    WRITE_ONCE(n->prev_link, next->prev_link);
    WRITE_ONCE(n->next, next);
    WRITE_ONCE(next->prev_link, &n->next);
    WRITE_ONCE(*n->prev_link, n);
}
// Inserts n after prev, which must be hashed.
inline void hlist_add_behind(hlist_node *n, hlist_node *prev)
{
    WRITE_ONCE(n->next, prev->next);
    WRITE_ONCE(prev->next, n);
    WRITE_ONCE(n->prev_link, &prev->next);
    if (n->next)
        WRITE_ONCE(n->next->prev_link, &n->next);
}
// Makes n look hashed without being on any list, so hlist_del_init leaves it consistent.
inline void hlist_add_fake(hlist_node *n) { n->prev_link = &n->next; }
inline bool hlist_fake(const hlist_node *n) { return n->prev_link == &n->next; }
inline bool hlist_is_singular_node(const hlist_node *n, const hlist_head *h)
{
    return !n->next && n->prev_link == &h->first;
}
// Moves the whole list from old to fresh, leaving old empty.
inline void hlist_move_list(hlist_head *old, hlist_head *fresh)
{
    fresh->first = old->first;
    if (fresh->first)
        fresh->first->prev_link = &fresh->first;
    old->first = nullptr;
}
inline size_t hlist_count_nodes(const hlist_head *h)
{
    size_t n = 0;
    for (const hlist_node *p = h->first; p; p = p->next)
        n++;
    return n;
}

// ---- hlist under lockless readers --------------------------------------------------------------

inline void hlist_add_head_rcu(hlist_node *n, hlist_head *h)
{
    hlist_node *first = h->first;
    n->next = first;
    WRITE_ONCE(n->prev_link, &h->first);
    list_publish(h->first, n);
    if (first)
        WRITE_ONCE(first->prev_link, &n->next);
}
inline void hlist_add_before_rcu(hlist_node *n, hlist_node *next)
{
    WRITE_ONCE(n->prev_link, next->prev_link);
    n->next = next;
    list_publish(*n->prev_link, n);
    WRITE_ONCE(next->prev_link, &n->next);
}
inline void hlist_add_behind_rcu(hlist_node *n, hlist_node *prev)
{
    n->next = prev->next;
    WRITE_ONCE(n->prev_link, &prev->next);
    list_publish(prev->next, n);
    if (n->next)
        WRITE_ONCE(n->next->prev_link, &n->next);
}
// Unlinks n but keeps its next pointer for readers standing on it.
inline void hlist_del_rcu(hlist_node *n)
{
    __hlist_del(n);
    WRITE_ONCE(n->prev_link, reinterpret_cast<hlist_node **>(LIST_POISON2));
}
inline void hlist_del_init_rcu(hlist_node *n)
{
    if (!hlist_unhashed(n)) {
        __hlist_del(n);
        WRITE_ONCE(n->prev_link, nullptr);
    }
}
inline void hlist_replace_rcu(hlist_node *old, hlist_node *n)
{
    hlist_node *next = old->next;
    n->next = next;
    WRITE_ONCE(n->prev_link, old->prev_link);
    list_publish(*n->prev_link, n);
    if (next)
        WRITE_ONCE(next->prev_link, &n->next);
    WRITE_ONCE(old->prev_link, reinterpret_cast<hlist_node **>(LIST_POISON2));
}

// ---- typed access and iteration ---------------------------------------------------------------

template <typename T, typename N> inline T *list_entry(N *node, N T::*member)
{
    return container_of_member(node, member);
}
template <typename T> inline T *list_first_entry(list_head *head, list_head T::*member)
{
    return list_entry(head->next, member);
}
template <typename T> inline T *list_last_entry(list_head *head, list_head T::*member)
{
    return list_entry(head->prev, member);
}
template <typename T> inline T *list_first_entry_or_null(list_head *head, list_head T::*member)
{
    list_head *p = READ_ONCE(head->next);
    return p != head ? list_entry(p, member) : nullptr;
}
template <typename T> inline T *list_next_entry(T *pos, list_head T::*member)
{
    return list_entry((pos->*member).next, member);
}
template <typename T> inline T *list_prev_entry(T *pos, list_head T::*member)
{
    return list_entry((pos->*member).prev, member);
}
template <typename T> inline T *hlist_entry_safe(hlist_node *node, hlist_node T::*member)
{
    return node ? container_of_member(node, member) : nullptr;
}

// A walk over list nodes.  Dir picks the direction; Safe fetches the following node before
// the body runs, so that the body may unlink (or free) the current one; Rcu reads the links
// with READ_ONCE for lockless readers.
enum class list_walk { forward, reverse, forward_safe, reverse_safe, rcu };

template <list_walk W> struct list_node_step {
    static list_head *step(list_head *p)
    {
        if constexpr (W == list_walk::reverse || W == list_walk::reverse_safe)
            return p->prev;
        else if constexpr (W == list_walk::rcu)
            return READ_ONCE(p->next);
        else
            return p->next;
    }
    static constexpr bool safe = W == list_walk::forward_safe || W == list_walk::reverse_safe;
};

// The nodes from `from` (inclusive) until the head is reached again.
template <list_walk W> class list_node_range {
    using S = list_node_step<W>;

public:
    class iterator {
    public:
        iterator(list_head *pos) : pos_(pos), next_(S::safe ? S::step(pos) : nullptr) {}
        list_head *operator*() const { return pos_; }
        iterator &operator++()
        {
            if constexpr (S::safe) {
                pos_ = next_;
                next_ = S::step(pos_);
            } else {
                pos_ = S::step(pos_);
            }
            return *this;
        }
        bool operator!=(const iterator &o) const { return pos_ != o.pos_; }

    private:
        list_head *pos_, *next_;
    };
    list_node_range(list_head *head, list_head *from) : head_(head), from_(from) {}
    iterator begin() const { return iterator(from_); }
    iterator end() const { return iterator(head_); }

private:
    list_head *head_, *from_;
};

// The records of a list, through their list member.
template <typename T, list_walk W> class list_entry_range {
    using nodes = list_node_range<W>;

public:
    class iterator {
    public:
        iterator(typename nodes::iterator it, list_head T::*member) : it_(it), member_(member) {}
        T *operator*() const { return list_entry(*it_, member_); }
        iterator &operator++()
        {
            ++it_;
            return *this;
        }
        bool operator!=(const iterator &o) const { return it_ != o.it_; }

    private:
        typename nodes::iterator it_;
        list_head T::*member_;
    };
    list_entry_range(list_head *head, list_head *from, list_head T::*member)
        : nodes_(head, from), member_(member)
    {
    }
    iterator begin() const { return iterator(nodes_.begin(), member_); }
    iterator end() const { return iterator(nodes_.end(), member_); }

private:
    nodes nodes_;
    list_head T::*member_;
};

inline list_node_range<list_walk::forward> list_nodes(list_head *head) { return {head, head->next}; }
inline list_node_range<list_walk::forward_safe> list_nodes_safe(list_head *head)
{
    return {head, head->next};
}
inline list_node_range<list_walk::reverse> list_nodes_reverse(list_head *head) { return {head, head->prev}; }

// for (auto *t : list_entries(&rq->tasks, &task::run_node))
template <typename T> inline list_entry_range<T, list_walk::forward> list_entries(list_head *head, list_head T::*m)
{
    return {head, head->next, m};
}
// The body may unlink or free the current record.
template <typename T>
inline list_entry_range<T, list_walk::forward_safe> list_entries_safe(list_head *head, list_head T::*m)
{
    return {head, head->next, m};
}
template <typename T>
inline list_entry_range<T, list_walk::reverse> list_entries_reverse(list_head *head, list_head T::*m)
{
    return {head, head->prev, m};
}
template <typename T>
inline list_entry_range<T, list_walk::reverse_safe> list_entries_safe_reverse(list_head *head, list_head T::*m)
{
    return {head, head->prev, m};
}
// The records after pos (pos excluded), to the end.
template <typename T>
inline list_entry_range<T, list_walk::forward> list_entries_continue(list_head *head, T *pos, list_head T::*m)
{
    return {head, (pos->*m).next, m};
}
// The records from pos (pos included), to the end.
template <typename T>
inline list_entry_range<T, list_walk::forward> list_entries_from(list_head *head, T *pos, list_head T::*m)
{
    return {head, &(pos->*m), m};
}
// For readers that do not hold the writers' lock.
template <typename T> inline list_entry_range<T, list_walk::rcu> list_entries_rcu(list_head *head, list_head T::*m)
{
    return {head, READ_ONCE(head->next), m};
}

// hlist walks end at NULL.
template <bool Rcu> struct hlist_step {
    static hlist_node *step(hlist_node *p) { return Rcu ? READ_ONCE(p->next) : p->next; }
};
template <typename T, bool Safe, bool Rcu>
using hlist_entry_range = null_ended_entry_range<T, hlist_node, hlist_step<Rcu>, Safe>;

template <typename T> inline hlist_entry_range<T, false, false> hlist_entries(hlist_head *h, hlist_node T::*m)
{
    return {h->first, m};
}
template <typename T> inline hlist_entry_range<T, true, false> hlist_entries_safe(hlist_head *h, hlist_node T::*m)
{
    return {h->first, m};
}
// The records after pos (pos excluded).
template <typename T>
inline hlist_entry_range<T, false, false> hlist_entries_continue(T *pos, hlist_node T::*m)
{
    return {(pos->*m).next, m};
}
template <typename T> inline hlist_entry_range<T, false, true> hlist_entries_rcu(hlist_head *h, hlist_node T::*m)
{
    return {READ_ONCE(h->first), m};
}

} // namespace vorel
