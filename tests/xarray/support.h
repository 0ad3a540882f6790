// Shared pieces of the xarray, radix-tree and ID-allocator tests: the booted kernel (page
// allocator, slab, the node cache), grace periods on demand, an independent check of a tree's
// nodes, and memory exhaustion for the allocation-failure paths.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <vorel/idr.h>
#include <vorel/radix-tree.h>
#include <vorel/xarray.h>

namespace xatest {

// Boots once per test process; the node cache exists afterwards.
void boot();

// Ends a grace period: every node queued for freeing so far goes back to the cache.
void grace_period();

// What the node check found: "" when every invariant holds, else the first violation.  marked
// receives, per mark, the first index of every entry that carries the mark (for comparing
// with a model); nodes receives every node of the tree.
struct check_result {
    std::string error;
    std::set<unsigned long> marked[vorel::XA_MAX_MARKS];
    std::vector<vorel::radix_tree_node *> nodes;
};
// The xarray's invariants: each node's shift, offset, parent and array; count and value_count;
// siblings after their canonical slot; an interior mark bit exactly when an entry below has
// it (on an allocating array mark 0 exactly on free slots); the array's summaries; no empty
// node; the top shrunk (unless a split may have left it: splits never shrink).
check_result check_xarray(vorel::xarray *xa, bool expect_shrunk = true);
// The same for an ida's array, where mark 0 marks a block that still has a free ID (empty, a
// value entry, or a bitmap with a clear bit).
check_result check_ida(vorel::ida *ida);
// The same for a radix-tree root; on an IDR root count is the number of allocated slots
// (free tag clear) and a leaf top may stay in place for index 0.
check_result check_radix(vorel::radix_tree_root *root);

// The tree as text, for failure messages.
std::string dump_tree(vorel::xarray *xa);

// Makes every page allocation fail and takes every free node of the node cache but keep_nodes,
// so that the node allocation after those fails; release gives everything back.
void exhaust_memory(unsigned keep_nodes = 0);
void release_memory();

// Stores entry over the aligned range of 2^order indices holding index (taking the lock and
// retrying after -ENOMEM); returns the cursor's error.
int store_order(vorel::xarray *xa, unsigned long index, unsigned order, void *entry);

// Distinct, 4-byte-aligned pointers for entries (never dereferenced).
inline void *ptr(unsigned long n) { return reinterpret_cast<void *>(0x10000000ul + (n << 2)); }

} // namespace xatest
