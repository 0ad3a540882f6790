// Red-black trees: intrusive nodes, with plain, cached-leftmost and linked roots.
//
// Users write their own descent (comparing keys), link the new node with rb_link_node and then
// call an insert fix-up; this header and lib/rbtree.cpp supply rebalancing, removal,
// replacement and iteration.  A node's parent pointer carries its colour in bit 0 (0 red,
// 1 black); a node whose parent word is its own address is in no tree.  Nothing allocates or
// locks; writers are serialised by their user.  Typed access takes the node member
// (rb_entry(node, &task::run_node), rb_entries(root, &task::run_node)).
#pragma once

#include <asm/barrier.h>
#include <vorel/compiler.h>
#include <vorel/entry_range.h>
#include <vorel/kernel.h>
#include <vorel/types.h>

namespace vorel {

struct rbtree_node {
    unsigned long parent_colour;
    rbtree_node *right;
    rbtree_node *left;
} __aligned(sizeof(long));
static_assert(offsetof(rbtree_node, parent_colour) == 0);
static_assert(offsetof(rbtree_node, right) == 4);
static_assert(offsetof(rbtree_node, left) == 8);
static_assert(sizeof(rbtree_node) == 12);

struct rbtree_root {
    rbtree_node *node;
};

// A root that also remembers the first node in order.
struct rbtree_root_cached {
    rbtree_root root;
    rbtree_node *leftmost;
};

// A node that is also threaded on a list in key order, and its root.
struct rbtree_node_linked {
    rbtree_node node;
    rbtree_node_linked *prev;
    rbtree_node_linked *next;
};
static_assert(offsetof(rbtree_node_linked, prev) == 12 && offsetof(rbtree_node_linked, next) == 16);

struct rbtree_root_linked {
    rbtree_root root;
    rbtree_node_linked *leftmost;
};

constexpr unsigned long RB_RED = 0;
constexpr unsigned long RB_BLACK = 1;

#define RB_ROOT (::vorel::rbtree_root{nullptr})
#define RB_ROOT_CACHED (::vorel::rbtree_root_cached{{nullptr}, nullptr})
#define RB_ROOT_LINKED (::vorel::rbtree_root_linked{{nullptr}, nullptr})

inline rbtree_node *rb_parent(const rbtree_node *n) { return reinterpret_cast<rbtree_node *>(n->parent_colour & ~3ul); }

inline bool RB_EMPTY_ROOT(const rbtree_root *root) { return READ_ONCE(root->node) == nullptr; }
// A node in no tree points at itself.
inline bool RB_EMPTY_NODE(const rbtree_node *n) { return n->parent_colour == reinterpret_cast<unsigned long>(n); }
inline void RB_CLEAR_NODE(rbtree_node *n) { n->parent_colour = reinterpret_cast<unsigned long>(n); }

// Links node as a red leaf under parent at *link (parent's child slot, or the root).
inline void rb_link_node(rbtree_node *node, rbtree_node *parent, rbtree_node **link)
{
    node->parent_colour = reinterpret_cast<unsigned long>(parent);
    node->left = node->right = nullptr;
    *link = node;
}
// The same for trees with lockless readers: the node is complete before it is reachable.
inline void rb_link_node_rcu(rbtree_node *node, rbtree_node *parent, rbtree_node **link)
{
    node->parent_colour = reinterpret_cast<unsigned long>(parent);
    node->left = node->right = nullptr;
    smp_wmb();
    WRITE_ONCE(*link, node);
}

void rb_insert_color(rbtree_node *node, rbtree_root *root);
void rb_erase(rbtree_node *node, rbtree_root *root);

rbtree_node *rb_next(const rbtree_node *node);
rbtree_node *rb_prev(const rbtree_node *node);
rbtree_node *rb_first(const rbtree_root *root);
rbtree_node *rb_last(const rbtree_root *root);

// Postorder: both children before their parent, the root last; lets a user free as it walks.
rbtree_node *rb_first_postorder(const rbtree_root *root);
rbtree_node *rb_next_postorder(const rbtree_node *node);

// fresh takes victim's place without rebalancing (the keys must order the same).
void rb_replace_node(rbtree_node *victim, rbtree_node *fresh, rbtree_root *root);
// The same, with the parent's link written last, so a lockless reader sees a complete node.
void rb_replace_node_rcu(rbtree_node *victim, rbtree_node *fresh, rbtree_root *root);

// ---- cached roots ----------------------------------------------------------------------------

inline rbtree_node *rb_first_cached(const rbtree_root_cached *root) { return root->leftmost; }

// leftmost: the descent took only left turns.
inline void rb_insert_color_cached(rbtree_node *node, rbtree_root_cached *root, bool leftmost)
{
    if (leftmost)
        root->leftmost = node;
    rb_insert_color(node, &root->root);
}
inline void rb_erase_cached(rbtree_node *node, rbtree_root_cached *root)
{
    if (root->leftmost == node)
        root->leftmost = rb_next(node);
    rb_erase(node, &root->root);
}
inline void rb_replace_node_cached(rbtree_node *victim, rbtree_node *fresh, rbtree_root_cached *root)
{
    if (root->leftmost == victim)
        root->leftmost = fresh;
    rb_replace_node(victim, fresh, &root->root);
}

// ---- linked roots ----------------------------------------------------------------------------

// Unthreads and erases node, leaves it empty with NULL prev and next; returns whether the tree
// still has nodes.
bool rb_erase_linked(rbtree_node_linked *node, rbtree_root_linked *root);

inline rbtree_node_linked *rb_first_linked(const rbtree_root_linked *root) { return root->leftmost; }

// ---- typed access ----------------------------------------------------------------------------

template <typename T> inline T *rb_entry(rbtree_node *node, rbtree_node T::*member)
{
    return container_of_member(node, member);
}
template <typename T> inline const T *rb_entry(const rbtree_node *node, rbtree_node T::*member)
{
    return container_of_member(const_cast<rbtree_node *>(node), member);
}
template <typename T> inline T *rb_entry_safe(rbtree_node *node, rbtree_node T::*member)
{
    return node ? container_of_member(node, member) : nullptr;
}

// Walks over a tree's records.  Order picks in-order or postorder; Safe fetches the following
// node before the body runs, so the body may erase the current record (in order) or free it
// (postorder, when the whole tree is being torn down).
enum class rb_walk { inorder, inorder_safe, reverse, postorder };

template <rb_walk W> struct rb_step {
    static rbtree_node *step(rbtree_node *n)
    {
        if constexpr (W == rb_walk::postorder)
            return rb_next_postorder(n);
        else if constexpr (W == rb_walk::reverse)
            return rb_prev(n);
        else
            return rb_next(n);
    }
};
template <typename T, rb_walk W>
using rb_entry_range =
    null_ended_entry_range<T, rbtree_node, rb_step<W>, W == rb_walk::inorder_safe || W == rb_walk::postorder>;

// for (auto *t : rb_entries(&rq->tasks, &task::run_node))
template <typename T> inline rb_entry_range<T, rb_walk::inorder> rb_entries(const rbtree_root *root, rbtree_node T::*m)
{
    return {rb_first(root), m};
}
template <typename T>
inline rb_entry_range<T, rb_walk::inorder> rb_entries(const rbtree_root_cached *root, rbtree_node T::*m)
{
    return {root->leftmost, m};
}
// The body may erase the current record.
template <typename T>
inline rb_entry_range<T, rb_walk::inorder_safe> rb_entries_safe(const rbtree_root *root, rbtree_node T::*m)
{
    return {rb_first(root), m};
}
template <typename T>
inline rb_entry_range<T, rb_walk::reverse> rb_entries_reverse(const rbtree_root *root, rbtree_node T::*m)
{
    return {rb_last(root), m};
}
// The body may free the current record; the tree is not valid afterwards (re-initialise the root).
template <typename T>
inline rb_entry_range<T, rb_walk::postorder> rb_entries_postorder(const rbtree_root *root, rbtree_node T::*m)
{
    return {rb_first_postorder(root), m};
}

// ---- ordered insertion and search with a comparison ------------------------------------------

// Inserts node in the order given by less(a, b) (equal keys go after existing ones).
template <typename Less> inline void rb_add(rbtree_node *node, rbtree_root *root, Less less)
{
    rbtree_node **link = &root->node, *parent = nullptr;
    while (*link) {
        parent = *link;
        link = less(node, parent) ? &parent->left : &parent->right;
    }
    rb_link_node(node, parent, link);
    rb_insert_color(node, root);
}
// The same for a cached root; returns true when node became the leftmost.
template <typename Less> inline bool rb_add_cached(rbtree_node *node, rbtree_root_cached *root, Less less)
{
    rbtree_node **link = &root->root.node, *parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        if (less(node, parent)) {
            link = &parent->left;
        } else {
            link = &parent->right;
            leftmost = false;
        }
    }
    rb_link_node(node, parent, link);
    rb_insert_color_cached(node, root, leftmost);
    return leftmost;
}
// A node whose key compares equal (cmp(key, node) == 0; negative goes left), or NULL.
template <typename K, typename Cmp> inline rbtree_node *rb_find(const K &key, const rbtree_root *root, Cmp cmp)
{
    rbtree_node *n = root->node;
    while (n) {
        int c = cmp(key, n);
        if (c < 0)
            n = n->left;
        else if (c > 0)
            n = n->right;
        else
            return n;
    }
    return nullptr;
}

} // namespace vorel
