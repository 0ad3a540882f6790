// The interval trees of the reverse map: a file mapping's areas (i_mmap, by each area's
// shared_node) and an anon_vma's chain records (by each record's own node), both keyed by the
// closed page range [pgoff, last page index] of the area and augmented with the largest last
// index of each subtree, in a root that caches its leftmost node.  Equal starts keep insertion
// order.  The owners' locks (i_mmap lock, root anon_vma lock) serialise the changes.
#include <vorel/interval_tree.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/rmap.h>

namespace vorel {

namespace {

struct vma_tree_traits {
    using node_type = vm_area_struct;
    using key_type = unsigned long;
    static vm_area_struct *entry(rbtree_node *rb) { return container_of(rb, vm_area_struct, shared_node); }
    static rbtree_node *rb(vm_area_struct *v) { return &v->shared_node; }
    static unsigned long start(const vm_area_struct *v) { return v->pgoff; }
    static unsigned long last(const vm_area_struct *v) { return vma_last_pgoff(v); }
    static unsigned long &subtree_last(vm_area_struct *v) { return v->shared_last; }
};
using vma_tree = interval_tree_gen<vma_tree_traits>;

// A chain record's key is its area's page range.
struct avc_tree_traits {
    using node_type = anon_vma_chain;
    using key_type = unsigned long;
    static anon_vma_chain *entry(rbtree_node *rb) { return container_of(rb, anon_vma_chain, rb); }
    static rbtree_node *rb(anon_vma_chain *c) { return &c->rb; }
    static unsigned long start(const anon_vma_chain *c) { return c->vma->pgoff; }
    static unsigned long last(const anon_vma_chain *c) { return vma_last_pgoff(c->vma); }
    static unsigned long &subtree_last(anon_vma_chain *c) { return c->rb_subtree_last; }
};
using avc_tree = interval_tree_gen<avc_tree_traits>;

} // namespace

// ---- File areas ---------------------------------------------------------------------------

void vma_interval_tree_augment_propagate(rbtree_node *rb, rbtree_node *stop) { vma_tree::augment_propagate(rb, stop); }
void vma_interval_tree_augment_copy(rbtree_node *old, rbtree_node *fresh) { vma_tree::augment_copy(old, fresh); }
void vma_interval_tree_augment_rotate(rbtree_node *old, rbtree_node *fresh) { vma_tree::augment_rotate(old, fresh); }

static constexpr rb_augment_callbacks vma_interval_tree_augment = {
    vma_interval_tree_augment_propagate,
    vma_interval_tree_augment_copy,
    vma_interval_tree_augment_rotate,
};

void vma_interval_tree_insert(vm_area_struct *node, rbtree_root_cached *root) { vma_tree::insert(node, root); }

// node goes right after prev: as prev's right child, or as the left child of the leftmost node
// of prev's right subtree; every node passed on the way down covers node's last index.
void vma_interval_tree_insert_after(vm_area_struct *node, vm_area_struct *prev, rbtree_root_cached *root)
{
    unsigned long last = vma_last_pgoff(node);
    rbtree_node **link;
    vm_area_struct *parent;
    if (!prev->shared_node.right) {
        parent = prev;
        link = &prev->shared_node.right;
    } else {
        parent = vma_tree_traits::entry(prev->shared_node.right);
        if (parent->shared_last < last)
            parent->shared_last = last;
        while (parent->shared_node.left) {
            parent = vma_tree_traits::entry(parent->shared_node.left);
            if (parent->shared_last < last)
                parent->shared_last = last;
        }
        link = &parent->shared_node.left;
    }
    node->shared_last = last;
    rb_link_node(&node->shared_node, &parent->shared_node, link);
    rb_insert_augmented(&node->shared_node, &root->root, &vma_interval_tree_augment);
}

void vma_interval_tree_remove(vm_area_struct *node, rbtree_root_cached *root) { vma_tree::remove(node, root); }

vm_area_struct *vma_interval_tree_iter_first(rbtree_root_cached *root, unsigned long first, unsigned long last)
{
    return vma_tree::iter_first(root, first, last);
}

vm_area_struct *vma_interval_tree_iter_next(vm_area_struct *node, unsigned long first, unsigned long last)
{
    return vma_tree::iter_next(node, first, last);
}

// ---- Chain records ------------------------------------------------------------------------

void __anon_vma_interval_tree_augment_propagate(rbtree_node *rb, rbtree_node *stop) { avc_tree::augment_propagate(rb, stop); }
void __anon_vma_interval_tree_augment_copy(rbtree_node *old, rbtree_node *fresh) { avc_tree::augment_copy(old, fresh); }
void __anon_vma_interval_tree_augment_rotate(rbtree_node *old, rbtree_node *fresh) { avc_tree::augment_rotate(old, fresh); }

void anon_vma_interval_tree_insert(anon_vma_chain *node, rbtree_root_cached *root) { avc_tree::insert(node, root); }

void anon_vma_interval_tree_remove(anon_vma_chain *node, rbtree_root_cached *root) { avc_tree::remove(node, root); }

anon_vma_chain *anon_vma_interval_tree_iter_first(rbtree_root_cached *root, unsigned long first, unsigned long last)
{
    return avc_tree::iter_first(root, first, last);
}

anon_vma_chain *anon_vma_interval_tree_iter_next(anon_vma_chain *node, unsigned long first, unsigned long last)
{
    return avc_tree::iter_next(node, first, last);
}

} // namespace vorel
