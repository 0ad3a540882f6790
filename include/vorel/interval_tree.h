// Interval trees: augmented red-black trees of closed intervals [start, last], ordered by start
// (equal starts go to the right), each node keeping the largest `last` of its subtree, in a
// cached-leftmost root.  interval_tree_gen<Traits> generates the operations for any record;
// interval_tree_node and the interval_tree_* functions are the ready-made instance.
#pragma once

#include <vorel/rbtree_augmented.h>

namespace vorel {

// Traits gives:
//   using node_type, key_type;
//   static node_type *entry(rbtree_node *);  static rbtree_node *rb(node_type *);
//   static key_type start(const node_type *), last(const node_type *);
//   static key_type &subtree_last(node_type *);
template <typename Traits> struct interval_tree_gen {
    using T = typename Traits::node_type;
    using K = typename Traits::key_type;

    struct augment_traits {
        using node_type = T;
        using value_type = K;
        static T *entry(rbtree_node *rb) { return Traits::entry(rb); }
        static rbtree_node *rb(T *n) { return Traits::rb(n); }
        static K &augmented(T *n) { return Traits::subtree_last(n); }
        static K value(const T *n) { return Traits::last(n); }
    };
    using augment = rb_augment_max<augment_traits>;

    static void augment_propagate(rbtree_node *rb, rbtree_node *stop) { augment::propagate(rb, stop); }
    static void augment_copy(rbtree_node *old, rbtree_node *fresh) { augment::copy(old, fresh); }
    static void augment_rotate(rbtree_node *old, rbtree_node *fresh) { augment::rotate(old, fresh); }

    static void insert(T *node, rbtree_root_cached *root)
    {
        rbtree_node **link = &root->root.node, *parent = nullptr;
        K start = Traits::start(node), last = Traits::last(node);
        bool leftmost = true;

        while (*link) {
            parent = *link;
            T *p = Traits::entry(parent);
            if (Traits::subtree_last(p) < last)
                Traits::subtree_last(p) = last;
            if (start < Traits::start(p)) {
                link = &parent->left;
            } else {
                link = &parent->right;
                leftmost = false;
            }
        }
        Traits::subtree_last(node) = last;
        rb_link_node(Traits::rb(node), parent, link);
        if (leftmost)
            root->leftmost = Traits::rb(node);
        __rb_insert_augmented(Traits::rb(node), &root->root, augment_rotate);
    }

    static void remove(T *node, rbtree_root_cached *root)
    {
        rbtree_node *rb = Traits::rb(node);
        if (root->leftmost == rb)
            root->leftmost = rb_next(rb);
        rbtree_node *rebalance = rb_erase_core(rb, &root->root, augment{});
        if (rebalance)
            __rb_erase_color(rebalance, &root->root, augment_rotate);
    }

    // The leftmost interval of node's subtree that overlaps [start, last]; requires
    // start <= node's subtree_last.
    static T *subtree_search(T *node, K start, K last)
    {
        while (true) {
            rbtree_node *left = Traits::rb(node)->left;
            if (left) {
                T *l = Traits::entry(left);
                if (start <= Traits::subtree_last(l)) {
                    node = l;
                    continue;
                }
            }
            if (Traits::start(node) > last)
                return nullptr;
            if (start <= Traits::last(node))
                return node;
            // Neither the left subtree nor node reaches start, yet the subtree does: the
            // right child exists and keeps the requirement.
            node = Traits::entry(Traits::rb(node)->right);
        }
    }

    static T *iter_first(const rbtree_root_cached *root, K start, K last)
    {
        if (!root->root.node)
            return nullptr;
        T *top = Traits::entry(root->root.node);
        if (Traits::subtree_last(top) < start)
            return nullptr;
        if (Traits::start(Traits::entry(root->leftmost)) > last)
            return nullptr;
        return subtree_search(top, start, last);
    }

    static T *iter_next(T *node, K start, K last)
    {
        rbtree_node *rb = Traits::rb(node)->right, *prev;
        while (true) {
            // Below: the right subtree holds later starts.
            if (rb) {
                T *r = Traits::entry(rb);
                if (start <= Traits::subtree_last(r))
                    return subtree_search(r, start, last);
            }
            // Above: climb to the first ancestor reached from its left child.
            do {
                rb = rb_parent(Traits::rb(node));
                if (!rb)
                    return nullptr;
                prev = Traits::rb(node);
                node = Traits::entry(rb);
                rb = rb->right;
            } while (prev == rb);

            if (Traits::start(node) > last)
                return nullptr;
            if (start <= Traits::last(node))
                return node;
        }
    }
};

// Traits for a record whose node, bounds and subtree maximum are direct members.
template <typename T, typename K, rbtree_node T::*RB, K T::*START, K T::*LAST, K T::*SUBTREE_LAST>
struct interval_tree_member_traits : rb_member<T, RB> {
    using node_type = T;
    using key_type = K;
    static K start(const T *n) { return n->*START; }
    static K last(const T *n) { return n->*LAST; }
    static K &subtree_last(T *n) { return n->*SUBTREE_LAST; }
};

// The ready-made interval tree of 32-bit bounds.
struct interval_tree_node {
    rbtree_node rb;
    u32 start;    // first value covered
    u32 last;     // last value covered (inclusive)
    u32 max_last; // the largest last in this subtree
};
static_assert(offsetof(interval_tree_node, start) == 12 && offsetof(interval_tree_node, max_last) == 20);

void interval_tree_insert(interval_tree_node *node, rbtree_root_cached *root);
void interval_tree_remove(interval_tree_node *node, rbtree_root_cached *root);
interval_tree_node *interval_tree_iter_first(const rbtree_root_cached *root, u32 start, u32 last);
interval_tree_node *interval_tree_iter_next(interval_tree_node *node, u32 start, u32 last);
interval_tree_node *interval_tree_subtree_search(interval_tree_node *node, u32 start, u32 last);
void interval_tree_augment_propagate(rbtree_node *rb, rbtree_node *stop);
void interval_tree_augment_copy(rbtree_node *old, rbtree_node *fresh);
void interval_tree_augment_rotate(rbtree_node *old, rbtree_node *fresh);

} // namespace vorel
