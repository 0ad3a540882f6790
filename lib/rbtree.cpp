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

// The two mirror-image halves of each fix-up are one body, given the side (Near) of the node
// the step starts from and the other side (Far) as member pointers: constant offsets once
// instantiated.
using rb_side = rbtree_node *rbtree_node::*;

// One step of the insert fix-up: red node under red parent, parent on gparent's Near side.
// Returns true when the violation moved up to gparent (node and parent updated).
template <rb_side Near, rb_side Far, typename Rotate>
static __always_inline bool rb_insert_step(rbtree_node *&node, rbtree_node *&parent, rbtree_node *gparent,
                                           rbtree_root *root, Rotate rotate)
{
    rbtree_node *tmp = gparent->*Far;
    if (tmp && rb_is_red(tmp)) {
        // Case 1: red uncle.  Push gparent's blackness down and go on from gparent.
        rb_set_parent_colour(tmp, gparent, RB_BLACK);
        rb_set_parent_colour(parent, gparent, RB_BLACK);
        node = gparent;
        parent = rb_parent(node);
        rb_set_parent_colour(node, parent, RB_RED);
        return true;
    }
    tmp = parent->*Far;
    if (node == tmp) {
        // Case 2: node is the inner grandchild; rotate it up over parent.
        tmp = node->*Near;
        WRITE_ONCE(parent->*Far, tmp);
        WRITE_ONCE(node->*Near, parent);
        if (tmp)
            rb_set_parent_colour(tmp, parent, RB_BLACK);
        rb_set_parent_colour(parent, node, RB_RED);
        rotate(parent, node);
        parent = node;
        tmp = node->*Far;
    }
    // Case 3: rotate parent up over gparent; parent takes its place, black.
    WRITE_ONCE(gparent->*Near, tmp);
    WRITE_ONCE(parent->*Far, gparent);
    if (tmp)
        rb_set_parent_colour(tmp, gparent, RB_BLACK);
    __rb_rotate_set_parents(gparent, parent, root, RB_RED);
    rotate(gparent, parent);
    return false;
}

// node is red and linked as a leaf (or was recoloured red by case 1).
template <typename Rotate> static __always_inline void rb_insert_core(rbtree_node *node, rbtree_root *root, Rotate rotate)
{
    rbtree_node *parent = rb_red_parent(node);

    while (true) {
        if (unlikely(!parent)) {
            // node is the root.
            rb_set_parent_colour(node, nullptr, RB_BLACK);
            break;
        }
        if (rb_is_black(parent))
            break;

        rbtree_node *gparent = rb_red_parent(parent);
        bool up = parent != gparent->right
                      ? rb_insert_step<&rbtree_node::left, &rbtree_node::right>(node, parent, gparent, root, rotate)
                      : rb_insert_step<&rbtree_node::right, &rbtree_node::left>(node, parent, gparent, root, rotate);
        if (!up)
            break;
    }
}

// One step of the erase fix-up: the black height under parent's Near child `node` is one
// short.  Returns true when the shortage moved up to parent (node and parent updated).
template <rb_side Near, rb_side Far, typename Rotate>
static __always_inline bool rb_erase_color_step(rbtree_node *&node, rbtree_node *&parent, rbtree_root *root,
                                                Rotate rotate)
{
    rbtree_node *sibling = parent->*Far, *tmp1, *tmp2;
    if (rb_is_red(sibling)) {
        // Case 1: rotate the sibling up over parent; the red parent gets a black sibling.
        tmp1 = sibling->*Near;
        WRITE_ONCE(parent->*Far, tmp1);
        WRITE_ONCE(sibling->*Near, parent);
        rb_set_parent_colour(tmp1, parent, RB_BLACK);
        __rb_rotate_set_parents(parent, sibling, root, RB_RED);
        rotate(parent, sibling);
        sibling = tmp1;
    }
    tmp1 = sibling->*Far;
    if (!tmp1 || rb_is_black(tmp1)) {
        tmp2 = sibling->*Near;
        if (!tmp2 || rb_is_black(tmp2)) {
            // Case 2: recolour the sibling red; a red parent absorbs the missing black,
            // a black one passes the shortage up.
            rb_set_parent_colour(sibling, parent, RB_RED);
            if (rb_is_red(parent)) {
                rb_set_black(parent);
                return false;
            }
            node = parent;
            parent = rb_parent(node);
            return parent != nullptr;
        }
        // Case 3: rotate the sibling's red near child up over it, so it becomes the sibling
        // with a red far child.  The moved nodes' parents are set by case 4.
        tmp1 = tmp2->*Far;
        WRITE_ONCE(sibling->*Near, tmp1);
        WRITE_ONCE(tmp2->*Far, sibling);
        WRITE_ONCE(parent->*Far, tmp2);
        if (tmp1)
            rb_set_parent_colour(tmp1, sibling, RB_BLACK);
        rotate(sibling, tmp2);
        tmp1 = sibling;
        sibling = tmp2;
    }
    // Case 4: rotate the sibling up over parent; the sibling takes parent's colour, parent and
    // the far child turn black.
    tmp2 = sibling->*Near;
    WRITE_ONCE(parent->*Far, tmp2);
    WRITE_ONCE(sibling->*Near, parent);
    rb_set_parent_colour(tmp1, sibling, RB_BLACK);
    if (tmp2)
        rb_set_parent(tmp2, parent);
    __rb_rotate_set_parents(parent, sibling, root, RB_BLACK);
    rotate(parent, sibling);
    return false;
}

// The black height under parent's child `node` (NULL at first) is one short.
template <typename Rotate> static __always_inline void rb_erase_color_core(rbtree_node *parent, rbtree_root *root, Rotate rotate)
{
    rbtree_node *node = nullptr;

    // node is black (or NULL), not the root; parent is not NULL.
    while (node != parent->right
               ? rb_erase_color_step<&rbtree_node::left, &rbtree_node::right>(node, parent, root, rotate)
               : rb_erase_color_step<&rbtree_node::right, &rbtree_node::left>(node, parent, root, rotate)) {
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
