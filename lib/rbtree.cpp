// Red-black tree rebalancing, removal, replacement and iteration.
//
// Invariants: every path from a node down to a NULL link crosses the same number of black
// nodes, and a red node has no red child; so no path is more than twice as long as another.
// Insertion rotates at most twice and removal at most three times.  The plain and augmented
// forms share one body each, instantiated with direct (empty) or table callbacks, so the
// plain tree pays nothing for augmentation.
#include <vorel/rbtree.h>
#include <vorel/rbtree_augmented.h>

namespace vorel {

// The parent of a red node (its colour bits are zero).
static inline rbtree_node *rb_red_parent(rbtree_node *red) { return reinterpret_cast<rbtree_node *>(red->parent_colour); }

struct rb_rotate_fn {
    void (*rotate)(rbtree_node *old, rbtree_node *fresh);
    void operator()(rbtree_node *old, rbtree_node *fresh) const { rotate(old, fresh); }
};
struct rb_rotate_none {
    void operator()(rbtree_node *, rbtree_node *) const {}
};

// node is red and linked as a leaf (or was recoloured red by case 1).
template <typename Rotate> static __always_inline void rb_insert_core(rbtree_node *node, rbtree_root *root, Rotate rotate)
{
    rbtree_node *parent = rb_red_parent(node), *gparent, *tmp;

    while (true) {
        if (unlikely(!parent)) {
            // node is the root.
            rb_set_parent_colour(node, nullptr, RB_BLACK);
            break;
        }
        if (rb_is_black(parent))
            break;

        gparent = rb_red_parent(parent);
        tmp = gparent->right;
        if (parent != tmp) {
            // parent is gparent's left child.
            if (tmp && rb_is_red(tmp)) {
                // Case 1: red uncle.  Push gparent's blackness down and go on from gparent.
                rb_set_parent_colour(tmp, gparent, RB_BLACK);
                rb_set_parent_colour(parent, gparent, RB_BLACK);
                node = gparent;
                parent = rb_parent(node);
                rb_set_parent_colour(node, parent, RB_RED);
                continue;
            }
            tmp = parent->right;
            if (node == tmp) {
                // Case 2: node is the inner grandchild; rotate left at parent.
                tmp = node->left;
                WRITE_ONCE(parent->right, tmp);
                WRITE_ONCE(node->left, parent);
                if (tmp)
                    rb_set_parent_colour(tmp, parent, RB_BLACK);
                rb_set_parent_colour(parent, node, RB_RED);
                rotate(parent, node);
                parent = node;
                tmp = node->right;
            }
            // Case 3: rotate right at gparent; parent takes its place, black.
            WRITE_ONCE(gparent->left, tmp);
            WRITE_ONCE(parent->right, gparent);
            if (tmp)
                rb_set_parent_colour(tmp, gparent, RB_BLACK);
            __rb_rotate_set_parents(gparent, parent, root, RB_RED);
            rotate(gparent, parent);
            break;
        } else {
            tmp = gparent->left;
            if (tmp && rb_is_red(tmp)) {
                rb_set_parent_colour(tmp, gparent, RB_BLACK);
                rb_set_parent_colour(parent, gparent, RB_BLACK);
                node = gparent;
                parent = rb_parent(node);
                rb_set_parent_colour(node, parent, RB_RED);
                continue;
            }
            tmp = parent->left;
            if (node == tmp) {
                tmp = node->right;
                WRITE_ONCE(parent->left, tmp);
                WRITE_ONCE(node->right, parent);
                if (tmp)
                    rb_set_parent_colour(tmp, parent, RB_BLACK);
                rb_set_parent_colour(parent, node, RB_RED);
                rotate(parent, node);
                parent = node;
                tmp = node->left;
            }
            WRITE_ONCE(gparent->right, tmp);
            WRITE_ONCE(parent->left, gparent);
            if (tmp)
                rb_set_parent_colour(tmp, gparent, RB_BLACK);
            __rb_rotate_set_parents(gparent, parent, root, RB_RED);
            rotate(gparent, parent);
            break;
        }
    }
}

// The black height under parent's child `node` (NULL at first) is one short.
template <typename Rotate> static __always_inline void rb_erase_color_core(rbtree_node *parent, rbtree_root *root, Rotate rotate)
{
    rbtree_node *node = nullptr, *sibling, *tmp1, *tmp2;

    while (true) {
        // node is black (or NULL), not the root; parent is not NULL.
        sibling = parent->right;
        if (node != sibling) {
            // node is the left child.
            if (rb_is_red(sibling)) {
                // Case 1: rotate left at parent; the red parent gets a black sibling.
                tmp1 = sibling->left;
                WRITE_ONCE(parent->right, tmp1);
                WRITE_ONCE(sibling->left, parent);
                rb_set_parent_colour(tmp1, parent, RB_BLACK);
                __rb_rotate_set_parents(parent, sibling, root, RB_RED);
                rotate(parent, sibling);
                sibling = tmp1;
            }
            tmp1 = sibling->right;
            if (!tmp1 || rb_is_black(tmp1)) {
                tmp2 = sibling->left;
                if (!tmp2 || rb_is_black(tmp2)) {
                    // Case 2: recolour the sibling red; a red parent absorbs the missing black,
                    // a black one passes the shortage up.
                    rb_set_parent_colour(sibling, parent, RB_RED);
                    if (rb_is_red(parent)) {
                        rb_set_black(parent);
                    } else {
                        node = parent;
                        parent = rb_parent(node);
                        if (parent)
                            continue;
                    }
                    break;
                }
                // Case 3: rotate right at the sibling so its red near child becomes the
                // sibling with a red far child.  The moved nodes' parents are set by case 4.
                tmp1 = tmp2->right;
                WRITE_ONCE(sibling->left, tmp1);
                WRITE_ONCE(tmp2->right, sibling);
                WRITE_ONCE(parent->right, tmp2);
                if (tmp1)
                    rb_set_parent_colour(tmp1, sibling, RB_BLACK);
                rotate(sibling, tmp2);
                tmp1 = sibling;
                sibling = tmp2;
            }
            // Case 4: rotate left at parent; the sibling takes parent's colour, parent and the
            // far child turn black.
            tmp2 = sibling->left;
            WRITE_ONCE(parent->right, tmp2);
            WRITE_ONCE(sibling->left, parent);
            rb_set_parent_colour(tmp1, sibling, RB_BLACK);
            if (tmp2)
                rb_set_parent(tmp2, parent);
            __rb_rotate_set_parents(parent, sibling, root, RB_BLACK);
            rotate(parent, sibling);
            break;
        } else {
            sibling = parent->left;
            if (rb_is_red(sibling)) {
                tmp1 = sibling->right;
                WRITE_ONCE(parent->left, tmp1);
                WRITE_ONCE(sibling->right, parent);
                rb_set_parent_colour(tmp1, parent, RB_BLACK);
                __rb_rotate_set_parents(parent, sibling, root, RB_RED);
                rotate(parent, sibling);
                sibling = tmp1;
            }
            tmp1 = sibling->left;
            if (!tmp1 || rb_is_black(tmp1)) {
                tmp2 = sibling->right;
                if (!tmp2 || rb_is_black(tmp2)) {
                    rb_set_parent_colour(sibling, parent, RB_RED);
                    if (rb_is_red(parent)) {
                        rb_set_black(parent);
                    } else {
                        node = parent;
                        parent = rb_parent(node);
                        if (parent)
                            continue;
                    }
                    break;
                }
                tmp1 = tmp2->left;
                WRITE_ONCE(sibling->right, tmp1);
                WRITE_ONCE(tmp2->left, sibling);
                WRITE_ONCE(parent->left, tmp2);
                if (tmp1)
                    rb_set_parent_colour(tmp1, sibling, RB_BLACK);
                rotate(sibling, tmp2);
                tmp1 = sibling;
                sibling = tmp2;
            }
            tmp2 = sibling->right;
            WRITE_ONCE(parent->left, tmp2);
            WRITE_ONCE(sibling->right, parent);
            rb_set_parent_colour(tmp1, sibling, RB_BLACK);
            if (tmp2)
                rb_set_parent(tmp2, parent);
            __rb_rotate_set_parents(parent, sibling, root, RB_BLACK);
            rotate(parent, sibling);
            break;
        }
    }
}

void rb_insert_color(rbtree_node *node, rbtree_root *root) { rb_insert_core(node, root, rb_rotate_none{}); }

void __rb_insert_augmented(rbtree_node *node, rbtree_root *root, void (*rotate)(rbtree_node *, rbtree_node *))
{
    rb_insert_core(node, root, rb_rotate_fn{rotate});
}

void __rb_erase_color(rbtree_node *parent, rbtree_root *root, void (*rotate)(rbtree_node *, rbtree_node *))
{
    rb_erase_color_core(parent, root, rb_rotate_fn{rotate});
}

void rb_erase(rbtree_node *node, rbtree_root *root)
{
    rbtree_node *rebalance = rb_erase_core(node, root, rb_augment_none{});
    if (rebalance)
        rb_erase_color_core(rebalance, root, rb_rotate_none{});
}

bool rb_erase_linked(rbtree_node_linked *node, rbtree_root_linked *root)
{
    if (node->next)
        node->next->prev = node->prev;
    if (node->prev)
        node->prev->next = node->next;
    else
        root->leftmost = node->next;
    rb_erase(&node->node, &root->root);
    RB_CLEAR_NODE(&node->node);
    node->prev = node->next = nullptr;
    return !RB_EMPTY_ROOT(&root->root);
}

// ---- iteration -----------------------------------------------------------------------------------

rbtree_node *rb_first(const rbtree_root *root)
{
    rbtree_node *n = root->node;
    if (!n)
        return nullptr;
    while (n->left)
        n = n->left;
    return n;
}

rbtree_node *rb_last(const rbtree_root *root)
{
    rbtree_node *n = root->node;
    if (!n)
        return nullptr;
    while (n->right)
        n = n->right;
    return n;
}

rbtree_node *rb_next(const rbtree_node *node)
{
    if (RB_EMPTY_NODE(node))
        return nullptr;
    if (node->right) {
        rbtree_node *n = node->right;
        while (n->left)
            n = n->left;
        return n;
    }
    // Climb until we come up from a left child: that parent is next.
    rbtree_node *parent;
    while ((parent = rb_parent(node)) && node == parent->right)
        node = parent;
    return parent;
}

rbtree_node *rb_prev(const rbtree_node *node)
{
    if (RB_EMPTY_NODE(node))
        return nullptr;
    if (node->left) {
        rbtree_node *n = node->left;
        while (n->right)
            n = n->right;
        return n;
    }
    rbtree_node *parent;
    while ((parent = rb_parent(node)) && node == parent->left)
        node = parent;
    return parent;
}

// The first postorder node of the subtree at node: descend left when possible, else right.
static rbtree_node *rb_left_deepest_node(const rbtree_node *node)
{
    while (true) {
        if (node->left)
            node = node->left;
        else if (node->right)
            node = node->right;
        else
            return const_cast<rbtree_node *>(node);
    }
}

rbtree_node *rb_first_postorder(const rbtree_root *root)
{
    if (!root->node)
        return nullptr;
    return rb_left_deepest_node(root->node);
}

rbtree_node *rb_next_postorder(const rbtree_node *node)
{
    if (!node)
        return nullptr;
    rbtree_node *parent = rb_parent(node);
    // From a left child, the right sibling subtree comes before the parent.
    if (parent && node == parent->left && parent->right)
        return rb_left_deepest_node(parent->right);
    return parent;
}

// ---- replacement ---------------------------------------------------------------------------------

void rb_replace_node(rbtree_node *victim, rbtree_node *fresh, rbtree_root *root)
{
    rbtree_node *parent = rb_parent(victim);
    *fresh = *victim;
    if (victim->left)
        rb_set_parent(victim->left, fresh);
    if (victim->right)
        rb_set_parent(victim->right, fresh);
    __rb_change_child(victim, fresh, parent, root);
}

void rb_replace_node_rcu(rbtree_node *victim, rbtree_node *fresh, rbtree_root *root)
{
    rbtree_node *parent = rb_parent(victim);
    // fresh is complete (and its children point back to it) before a reader can reach it.
    *fresh = *victim;
    if (victim->left)
        rb_set_parent(victim->left, fresh);
    if (victim->right)
        rb_set_parent(victim->right, fresh);
    __rb_change_child_rcu(victim, fresh, parent, root);
}

} // namespace vorel
