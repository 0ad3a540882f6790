// Red-black tree beside std::map on one million keys: inserts and erases (of a held node or
// iterator, so neither side searches to erase), and lookups.  Our nodes are preallocated and
// embedded in their records, as kernel users keep them; std::map allocates each node.
#include "bench.h"

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include <vorel/rbtree.h>

namespace {

using vorel::rbtree_node;
using vorel::rbtree_root;

// One million is far below 2^32, so the 32-bit keys made from the indexes stay distinct.
constexpr size_t nkeys = 1000000;

// The tree links sit inside the record, so inserting allocates nothing, but a bnode must keep its
// address while it is in a tree.
struct bnode {
    uint32_t key;
    rbtree_node rb;
};

// Steps back from the embedded links to the record around them; the pointer must be the rb member
// of a bnode.
inline bnode *bn(rbtree_node *rb) { return vorel::rb_entry(rb, &bnode::rb); }

// Holds three independent shuffles of one key set, so every key inserted is later erased or found
// exactly once per pass.
struct keyset {
    std::vector<uint32_t> insert_order, erase_order, lookup_order;
    keyset()
    {
        // The constant seed gives each benchmark the same orders, which keeps runs of one build
        // comparable.
        std::mt19937 rng(0xbe7c4);
        // Multiplying by an odd number modulo 2^32 maps distinct indexes to distinct keys: 0, 1
        // and 2 give 0, 2654435761 and 1013904226.
        for (size_t i = 0; i < nkeys; i++)
            insert_order.push_back(uint32_t(i) * 2654435761u);
        std::shuffle(insert_order.begin(), insert_order.end(), rng);
        erase_order = insert_order;
        std::shuffle(erase_order.begin(), erase_order.end(), rng);
        lookup_order = insert_order;
        std::shuffle(lookup_order.begin(), lookup_order.end(), rng);
    }
};

// Walks down one path by key without recursion; an empty tree or an absent key ends at a null link
// and returns null.
bnode *rb_lookup(rbtree_root *root, uint32_t key)
{
    rbtree_node *n = root->node;
    while (n) {
        uint32_t k = bn(n)->key;
        if (key < k)
            n = n->left;
        else if (key > k)
            n = n->right;
        else
            return bn(n);
    }
    return nullptr;
}

// The key must be set before the call and stay unchanged while linked, because the ordering reads
// it from the record.
void rb_insert(rbtree_root *root, bnode *node)
{
    vorel::rb_add(&node->rb, root, [](rbtree_node *a, rbtree_node *b) { return bn(a)->key < bn(b)->key; });
}

} // namespace

// One operation per iteration: a million inserts in random order, then the million erases in
// another order, and again; the tree holds half a million keys on average.
BENCH(rbtree_insert_erase_1m)
{
    keyset ks;
    // Sized once up front: the tree and by_key_erase hold pointers into this vector, which a
    // reallocation would break.
    std::vector<bnode> nodes(nkeys);
    std::vector<bnode *> by_key_erase(nkeys);
    for (size_t i = 0; i < nkeys; i++)
        nodes[i].key = ks.insert_order[i];
    {
        // The node holding erase_order[i], found once, outside the timing.
        std::map<uint32_t, bnode *> where;
        for (auto &n : nodes)
            where[n.key] = &n;
        for (size_t i = 0; i < nkeys; i++)
            by_key_erase[i] = where[ks.erase_order[i]];
    }
    rbtree_root root = RB_ROOT;
    // Kept outside the lambda so that a batch ending mid-cycle is continued by the next one;
    // restarting at 0 would insert nodes that are still linked.
    uint64_t ours_pos = 0;

    std::map<uint32_t, uint32_t> map;
    // A std::map iterator stays valid while other elements come and go, so each can be held from
    // its insert to its erase.
    std::vector<std::map<uint32_t, uint32_t>::iterator> held(nkeys);
    std::vector<size_t> erase_slot(nkeys); // erase_order[i] was inserted at insert_order[erase_slot[i]]
    {
        std::map<uint32_t, size_t> slot;
        for (size_t i = 0; i < nkeys; i++)
            slot[ks.insert_order[i]] = i;
        // If erase_order[0] is the key inserted at position 7, erase_slot[0] is 7 and the first
        // erase uses held[7].
        for (size_t i = 0; i < nkeys; i++)
            erase_slot[i] = slot[ks.erase_order[i]];
    }
    uint64_t map_pos = 0;

    bench::compare(
        "rbtree insert/erase (1M keys)",
        [&](uint64_t n) {
            for (uint64_t i = 0; i < n; i++, ours_pos++) {
                // Positions 0 to 999999 insert and 1000000 to 1999999 erase: position 1000000
                // erases by_key_erase[0] from the full tree, and 2000000 starts again with
                // nodes[0] on an empty one.
                size_t p = ours_pos % (2 * nkeys);
                if (p < nkeys)
                    rb_insert(&root, &nodes[p]);
                else
                    vorel::rb_erase(&by_key_erase[p - nkeys]->rb, &root);
            }
        },
        "std::map insert/erase (1M keys)",
        [&](uint64_t n) {
            for (uint64_t i = 0; i < n; i++, map_pos++) {
                size_t p = map_pos % (2 * nkeys);
                if (p < nkeys)
                    held[p] = map.emplace(ks.insert_order[p], uint32_t(p)).first;
                else
                    map.erase(held[erase_slot[p - nkeys]]);
            }
        });
    bench::keep(root.node);
}

BENCH(rbtree_lookup_1m)
{
    keyset ks;
    std::vector<bnode> nodes(nkeys);
    rbtree_root root = RB_ROOT;
    std::map<uint32_t, uint32_t> map;
    for (size_t i = 0; i < nkeys; i++) {
        nodes[i].key = ks.insert_order[i];
        rb_insert(&root, &nodes[i]);
        map.emplace(ks.insert_order[i], uint32_t(i));
    }
    uint64_t ours_pos = 0, map_pos = 0;
    // Counting the hits makes each lookup's result used; every key looked up is present.
    uint32_t found_ours = 0, found_map = 0;
    bench::compare(
        "rbtree lookup (1M keys)",
        [&](uint64_t n) {
            for (uint64_t i = 0; i < n; i++, ours_pos++)
                found_ours += rb_lookup(&root, ks.lookup_order[ours_pos % nkeys]) != nullptr;
        },
        "std::map lookup (1M keys)",
        [&](uint64_t n) {
            for (uint64_t i = 0; i < n; i++, map_pos++)
                found_map += map.find(ks.lookup_order[map_pos % nkeys]) != map.end();
        });
    bench::keep(found_ours + found_map);
}

// In-order walk of the whole tree.
BENCH(rbtree_walk_1m)
{
    keyset ks;
    std::vector<bnode> nodes(nkeys);
    rbtree_root root = RB_ROOT;
    std::map<uint32_t, uint32_t> map;
    for (size_t i = 0; i < nkeys; i++) {
        nodes[i].key = ks.insert_order[i];
        rb_insert(&root, &nodes[i]);
        map.emplace(ks.insert_order[i], uint32_t(i));
    }
    bench::compare(
        "rbtree in-order walk (1M keys)",
        [&](uint64_t n) {
            // The sum may wrap, which is harmless for unsigned arithmetic; it only forces each key
            // to be read.
            uint32_t sum = 0;
            // One iteration is a complete walk, so the time per operation covers a million nodes,
            // not one.
            for (uint64_t i = 0; i < n; i++)
                for (bnode *b : vorel::rb_entries(&root, &bnode::rb))
                    sum += b->key;
            bench::keep(sum);
        },
        "std::map in-order walk (1M keys)",
        [&](uint64_t n) {
            uint32_t sum = 0;
            for (uint64_t i = 0; i < n; i++)
                for (auto &kv : map)
                    sum += kv.first;
            bench::keep(sum);
        });
}
