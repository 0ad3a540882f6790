// The records of the reverse map of anonymous memory: an anon_vma collects the areas whose
// anonymous pages may point at it (a family shares its root's lock), and an anon_vma_chain
// links one area with one anon_vma of its family, sitting both on the area's chain list and in
// the anon_vma's interval tree keyed by the area's page range (mm/interval_tree.cpp).
#pragma once

#include <vorel/atomic.h>
#include <vorel/list.h>
#include <vorel/rbtree.h>
#include <vorel/rwsem.h>
#include <vorel/types.h>

namespace vorel {

struct folio;
struct page;
struct vm_area_struct;

// nr entries mapping consecutive pages of the folio from pg on were removed.
void folio_remove_rmap_ptes(folio *f, page *pg, unsigned nr, vm_area_struct *vma);
// The area leaves the reverse map of its anonymous pages.
void unlink_anon_vmas(vm_area_struct *vma);

struct anon_vma {
    anon_vma *root;         // the family's root (itself for a root)
    struct rwsem rwsem;     // in the root only: guards the trees of every member
    atomic_t refcount;      // 1 at creation; each member holds one more on its root
    unsigned num_children;  // anon_vmas forked from this one (a root counts itself)
    unsigned num_active_vmas; // areas whose own anon_vma this is
    anon_vma *parent;       // the one this was forked from (itself for a root)
    rbtree_root_cached rb_root; // the chain records, by page range; bit 0 of the root word
                                // marks a root locked by mm_take_all_locks
};

struct anon_vma_chain {
    vm_area_struct *vma;
    struct anon_vma *anon_vma;
    list_head same_vma; // on the area's anon_chain, newest first
    rbtree_node rb;
    unsigned long rb_subtree_last;
};

// The chain records' interval tree; the caller holds the root anon_vma's lock (for writing to
// change it).  The key is the chain's area's [pgoff, last page index].
void anon_vma_interval_tree_insert(anon_vma_chain *node, rbtree_root_cached *root);
void anon_vma_interval_tree_remove(anon_vma_chain *node, rbtree_root_cached *root);
// The first record (lowest start) whose interval meets [first, last], then the next after node.
anon_vma_chain *anon_vma_interval_tree_iter_first(rbtree_root_cached *root, unsigned long first,
                                                  unsigned long last);
anon_vma_chain *anon_vma_interval_tree_iter_next(anon_vma_chain *node, unsigned long first, unsigned long last);
// The augmentation callbacks the tree runs with.
void __anon_vma_interval_tree_augment_propagate(rbtree_node *rb, rbtree_node *stop);
void __anon_vma_interval_tree_augment_copy(rbtree_node *old, rbtree_node *fresh);
void __anon_vma_interval_tree_augment_rotate(rbtree_node *old, rbtree_node *fresh);

} // namespace vorel
