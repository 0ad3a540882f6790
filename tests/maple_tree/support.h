// Shared pieces of the maple-tree tests: the booted kernel (the node cache comes from its
// start-up), grace periods on demand, an independent check of a tree's nodes read from the node
// format, a reference interval map, and the count of nodes the cache has handed out.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <vorel/maple_tree.h>

namespace mttest {

void boot();

// Ends a grace period: every node queued for freeing so far goes back to the cache.
void grace_period();

// Nodes of "maple_node" that are handed out (cached sheaves flushed back first).
long nodes_in_use();

// Makes every page allocation fail and takes every free node of the node cache but keep_nodes
// (flushed back to their slabs, where sheaves are filled from); release gives everything back.
void exhaust_memory(unsigned keep_nodes = 0);
void release_memory();

struct range {
    unsigned long first, last;
    void *entry;
    bool operator==(const range &o) const { return first == o.first && last == o.last && entry == o.entry; }
};

struct leaf_info {
    vorel::maple_node *node;
    unsigned long min, max;
    unsigned ranges;          // NULL ranges included
    unsigned parent_children; // of its parent node; 0 for a leaf at the root
};

// What the node check found: "" when every invariant holds, else the first violation; the
// tree's non-NULL ranges in order, its nodes, its leaves in order and its height.
struct check_result {
    std::string error;
    std::vector<range> ranges;
    std::vector<vorel::maple_node *> nodes;
    std::vector<leaf_info> leaves;
    unsigned height = 0;
    unsigned root_children = 0; // of an interior root
};
// The invariants, from the node format: root and parent words, the height, each node's type by
// level, pivots increasing inside the node's bounds with the maximum stored at the data end,
// metadata end, unused slots and pivots clear, no two adjacent NULL ranges, only the rightmost
// leaf ending in NULL, an interior root with two children or more, and in allocation trees every
// gap equal to a recount of the largest NULL run below it, with the metadata naming its slot.
check_result check_tree(vorel::maple_tree *mt);

// The tree as text, for failure messages.
std::string dump_tree(vorel::maple_tree *mt);

// The reference: start -> (last, entry) of every non-NULL range, split exactly as stored.
struct model {
    std::map<unsigned long, std::pair<unsigned long, void *>> m;
    void store(unsigned long first, unsigned long last, void *entry);
    void *load(unsigned long index) const;
    // The range holding index: [first, last] and its entry (NULL ranges between entries too).
    range at(unsigned long index) const;
    bool empty_in(unsigned long first, unsigned long last) const;
    std::vector<range> ranges() const;
};

// Distinct, 4-byte-aligned pointers for entries (never dereferenced).
inline void *ptr(unsigned long n) { return reinterpret_cast<void *>(0x10000000ul + (n << 2)); }

} // namespace mttest
