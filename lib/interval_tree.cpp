// The ready-made interval tree of 32-bit closed intervals (interval_tree_node), generated from
// interval_tree_gen.
#include <vorel/interval_tree.h>

namespace vorel {

using interval_tree_ops = interval_tree_gen<
    interval_tree_member_traits<interval_tree_node, u32, &interval_tree_node::rb, &interval_tree_node::start,
                                &interval_tree_node::last, &interval_tree_node::max_last>>;

// The node's start and last must be set before the call and stay unchanged while it is in the
// tree, since its place depends on them.
void interval_tree_insert(interval_tree_node *node, rbtree_root_cached *root) { interval_tree_ops::insert(node, root); }

void interval_tree_remove(interval_tree_node *node, rbtree_root_cached *root) { interval_tree_ops::remove(node, root); }

// Both ends belong to an interval, so a query of 9 to 12 matches a node of 5 to 9.
interval_tree_node *interval_tree_iter_first(const rbtree_root_cached *root, u32 start, u32 last)
{
    return interval_tree_ops::iter_first(root, start, last);
}

// Goes on from a node found earlier, with the same start and last as that search.
interval_tree_node *interval_tree_iter_next(interval_tree_node *node, u32 start, u32 last)
{
    return interval_tree_ops::iter_next(node, start, last);
}

interval_tree_node *interval_tree_subtree_search(interval_tree_node *node, u32 start, u32 last)
{
    return interval_tree_ops::subtree_search(node, start, last);
}

// This and the two below work on bare tree nodes, for callers that relink nodes themselves and
// must keep max_last right.
void interval_tree_augment_propagate(rbtree_node *rb, rbtree_node *stop) { interval_tree_ops::augment_propagate(rb, stop); }

void interval_tree_augment_copy(rbtree_node *old, rbtree_node *fresh) { interval_tree_ops::augment_copy(old, fresh); }

void interval_tree_augment_rotate(rbtree_node *old, rbtree_node *fresh) { interval_tree_ops::augment_rotate(old, fresh); }

} // namespace vorel
