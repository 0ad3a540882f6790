// Augmented red-black trees: each node keeps a value computed from itself and its two
// subtrees (a subtree maximum, a size), kept up to date through three callbacks on every
// structural change.  Also the low-level node helpers that the tree code and augmented users
// share, and the erase core, inlined into each user so its callbacks are direct calls.
#pragma once

#include <vorel/rbtree.h>

namespace vorel {

// propagate(node, stop): recompute from node upward until stop, or until a value does not
// change; copy(old, fresh): fresh takes old's value; rotate(old, fresh): fresh (the new top of
// a rotated subtree) takes old's value and old's value is recomputed.
struct rb_augment_callbacks {
    void (*propagate)(rbtree_node *node, rbtree_node *stop);
    void (*copy)(rbtree_node *old, rbtree_node *fresh);
    void (*rotate)(rbtree_node *old, rbtree_node *fresh);
};

// ---- node helpers ----------------------------------------------------------------------------

inline rbtree_node *__rb_parent(unsigned long pc) { return reinterpret_cast<rbtree_node *>(pc & ~3ul); }
inline unsigned long __rb_colour(unsigned long pc) { return pc & 1; }
inline bool __rb_is_black(unsigned long pc) { return __rb_colour(pc) != 0; }
inline bool __rb_is_red(unsigned long pc) { return !__rb_colour(pc); }
inline bool rb_is_black(const rbtree_node *n) { return __rb_is_black(n->parent_colour); }
inline bool rb_is_red(const rbtree_node *n) { return __rb_is_red(n->parent_colour); }
inline unsigned long rb_colour(const rbtree_node *n) { return __rb_colour(n->parent_colour); }

inline void rb_set_parent(rbtree_node *n, rbtree_node *parent)
{
    n->parent_colour = rb_colour(n) | reinterpret_cast<unsigned long>(parent);
}
inline void rb_set_parent_colour(rbtree_node *n, rbtree_node *parent, unsigned long colour)
{
    n->parent_colour = reinterpret_cast<unsigned long>(parent) | colour;
}
inline void rb_set_black(rbtree_node *n) { n->parent_colour |= RB_BLACK; }

// Points parent's link to old (or the root) at fresh instead.
inline void __rb_change_child(rbtree_node *old, rbtree_node *fresh, rbtree_node *parent, rbtree_root *root)
{
    if (parent) {
        if (parent->left == old)
            WRITE_ONCE(parent->left, fresh);
        else
            WRITE_ONCE(parent->right, fresh);
    } else {
        WRITE_ONCE(root->node, fresh);
    }
}
inline void __rb_change_child_rcu(rbtree_node *old, rbtree_node *fresh, rbtree_node *parent, rbtree_root *root)
{
    smp_wmb();
    __rb_change_child(old, fresh, parent, root);
}

// After a rotation: fresh takes old's parent and colour, old hangs under fresh with colour,
// and old's parent link (or the root) now points at fresh.
inline void __rb_rotate_set_parents(rbtree_node *old, rbtree_node *fresh, rbtree_root *root, unsigned long colour)
{
    rbtree_node *parent = rb_parent(old);
    fresh->parent_colour = old->parent_colour;
    rb_set_parent_colour(old, fresh, colour);
    __rb_change_child(old, fresh, parent, root);
}

// Insert fix-up and erase colour repair calling rotate on each rotation (old top, new top).
void __rb_insert_augmented(rbtree_node *node, rbtree_root *root, void (*rotate)(rbtree_node *old, rbtree_node *fresh));
void __rb_erase_color(rbtree_node *parent, rbtree_root *root, void (*rotate)(rbtree_node *old, rbtree_node *fresh));

// ---- the erase core ----------------------------------------------------------------------------

// Callbacks as a policy: either a table (rb_augment_table) or a type with static functions.
struct rb_augment_table {
    const rb_augment_callbacks *cb;
    void propagate(rbtree_node *n, rbtree_node *stop) const { cb->propagate(n, stop); }
    void copy(rbtree_node *old, rbtree_node *fresh) const { cb->copy(old, fresh); }
    void rotate(rbtree_node *old, rbtree_node *fresh) const { cb->rotate(old, fresh); }
};
struct rb_augment_none {
    static void propagate(rbtree_node *, rbtree_node *) {}
    static void copy(rbtree_node *, rbtree_node *) {}
    static void rotate(rbtree_node *, rbtree_node *) {}
};

// Unlinks node and returns the node under which the black height dropped (colour repair must
// start there), or NULL when no repair is needed.  Augmented values are brought up to date.
template <typename Aug> __always_inline rbtree_node *rb_erase_core(rbtree_node *node, rbtree_root *root, const Aug &aug)
{
    rbtree_node *child = node->right, *tmp = node->left;
    rbtree_node *parent, *rebalance;
    unsigned long pc;

    if (!tmp) {
        // No left child: the right child, if any, takes node's place (it must be red and node
        // black, so it turns black by taking node's colour).
        pc = node->parent_colour;
        parent = __rb_parent(pc);
        __rb_change_child(node, child, parent, root);
        if (child) {
            child->parent_colour = pc;
            rebalance = nullptr;
        } else {
            rebalance = __rb_is_black(pc) ? parent : nullptr;
        }
        tmp = parent;
    } else if (!child) {
        // Only a left child: red under a black node; it takes node's place and colour.
        pc = node->parent_colour;
        tmp->parent_colour = pc;
        parent = __rb_parent(pc);
        __rb_change_child(node, tmp, parent, root);
        rebalance = nullptr;
        tmp = parent;
    } else {
        // Two children: the successor (leftmost of the right subtree) takes node's place.
        rbtree_node *successor = child, *child2;
        tmp = child->left;
        if (!tmp) {
            // The successor is node's right child and keeps its own right child.
            parent = successor;
            child2 = successor->right;
            aug.copy(node, successor);
        } else {
            do {
                parent = successor;
                successor = tmp;
                tmp = tmp->left;
            } while (tmp);
            child2 = successor->right;
            WRITE_ONCE(parent->left, child2);
            WRITE_ONCE(successor->right, child);
            rb_set_parent(child, successor);
            aug.copy(node, successor);
            aug.propagate(parent, successor);
        }
        tmp = node->left;
        WRITE_ONCE(successor->left, tmp);
        rb_set_parent(tmp, successor);

        pc = node->parent_colour;
        tmp = __rb_parent(pc);
        __rb_change_child(node, successor, tmp, root);

        if (child2) {
            rb_set_parent_colour(child2, parent, RB_BLACK);
            rebalance = nullptr;
        } else {
            rebalance = rb_is_black(successor) ? parent : nullptr;
        }
        successor->parent_colour = pc;
        tmp = successor;
    }
    aug.propagate(tmp, nullptr);
    return rebalance;
}

// ---- augmented insert and erase ----------------------------------------------------------------

// The user links node, bringing the augmented values on its path up to date during the descent.
inline void rb_insert_augmented(rbtree_node *node, rbtree_root *root, const rb_augment_callbacks *augment)
{
    __rb_insert_augmented(node, root, augment->rotate);
}
inline void rb_insert_augmented_cached(rbtree_node *node, rbtree_root_cached *root, bool leftmost,
                                       const rb_augment_callbacks *augment)
{
    if (leftmost)
        root->leftmost = node;
    rb_insert_augmented(node, &root->root, augment);
}

inline rbtree_node *__rb_erase_augmented(rbtree_node *node, rbtree_root *root, const rb_augment_callbacks *augment)
{
    return rb_erase_core(node, root, rb_augment_table{augment});
}
inline void rb_erase_augmented(rbtree_node *node, rbtree_root *root, const rb_augment_callbacks *augment)
{
    rbtree_node *rebalance = __rb_erase_augmented(node, root, augment);
    if (rebalance)
        __rb_erase_color(rebalance, root, augment->rotate);
}
inline void rb_erase_augmented_cached(rbtree_node *node, rbtree_root_cached *root,
                                      const rb_augment_callbacks *augment)
{
    if (root->leftmost == node)
        root->leftmost = rb_next(node);
    rb_erase_augmented(node, &root->root, augment);
}

// ---- generated callbacks -----------------------------------------------------------------------

// Callbacks for a value kept in each record.  Traits gives:
//   using node_type, value_type;
//   static node_type *entry(rbtree_node *);  static rbtree_node *rb(node_type *);
//   static value_type &augmented(node_type *);
//   static bool compute(node_type *n, bool exit): recomputes n's value from n and its children;
//     with exit set, returns true (and changes nothing) when the value is already right.
template <typename Traits> struct rb_augment {
    using T = typename Traits::node_type;

    static void propagate(rbtree_node *rb, rbtree_node *stop)
    {
        while (rb != stop) {
            T *node = Traits::entry(rb);
            if (Traits::compute(node, true))
                break;
            rb = rb_parent(rb);
        }
    }
    static void copy(rbtree_node *rb_old, rbtree_node *rb_new)
    {
        Traits::augmented(Traits::entry(rb_new)) = Traits::augmented(Traits::entry(rb_old));
    }
    static void rotate(rbtree_node *rb_old, rbtree_node *rb_new)
    {
        T *old = Traits::entry(rb_old);
        Traits::augmented(Traits::entry(rb_new)) = Traits::augmented(old);
        Traits::compute(old, false);
    }
    static constexpr rb_augment_callbacks callbacks = {propagate, copy, rotate};
};

// Traits for the common case: the augmented value is the maximum of value(node) over the subtree.
// Traits gives node_type, value_type, entry, rb, augmented and static value_type value(const node_type *).
template <typename Traits> struct rb_augment_max_traits : Traits {
    using T = typename Traits::node_type;
    using V = typename Traits::value_type;
    static bool compute(T *node, bool exit)
    {
        V max = Traits::value(node);
        rbtree_node *rb = Traits::rb(node);
        if (rb->left) {
            V child = Traits::augmented(Traits::entry(rb->left));
            if (child > max)
                max = child;
        }
        if (rb->right) {
            V child = Traits::augmented(Traits::entry(rb->right));
            if (child > max)
                max = child;
        }
        if (exit && Traits::augmented(node) == max)
            return true;
        Traits::augmented(node) = max;
        return false;
    }
};
template <typename Traits> using rb_augment_max = rb_augment<rb_augment_max_traits<Traits>>;

// entry and rb for a record whose node is the direct member M.
template <typename T, rbtree_node T::*M> struct rb_member {
    static T *entry(rbtree_node *rb) { return container_of_member(rb, M); }
    static rbtree_node *rb(T *n) { return &(n->*M); }
};

} // namespace vorel
