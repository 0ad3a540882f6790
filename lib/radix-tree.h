// What the xarray, the radix tree and the IDR share inside lib/: the node cache and the way
// nodes go back to it.
#pragma once

#include <vorel/xarray.h>

namespace vorel {

struct kmem_cache;

// "radix_tree_node": 300-byte nodes, each handed out cleared (slots and marks empty,
// user_list empty) and returned cleared.
extern kmem_cache *radix_tree_node_cachep;

// The RCU callback that clears a node and returns it to the cache.
void radix_tree_node_rcu_free(rcu_head *head);
// Marks the node dead (array word XA_RCU_FREE) and frees it after a grace period.
void radix_tree_node_free_rcu(radix_tree_node *node);
// Returns a node that was never linked into a tree, clearing what its user filled in.
void radix_tree_node_free_unused(radix_tree_node *node);

} // namespace vorel
