// See support.h.  The node check decodes the words itself, from the node format, rather than
// through the tree's own helpers.
#include "support.h"

#include <algorithm>
#include <cstdio>

#include <asm/alloc_fault.h>
#include <tests/shared/kernel_boot.h>
#include <vorel/mmzone.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>

#include "../../lib/maple_tree.h"
#include "../../mm/slab.h"

using namespace vorel;

namespace mttest {

void boot() { test_kernel::boot("", true); }

void grace_period() { kvfree_rcu_barrier(); } // the nodes are freed through kvfree_call_rcu

// Walks every page frame and adds up the objects in use of each slab that belongs to the node
// cache.
long nodes_in_use()
{
    kmem_cache_shrink(maple_node_cache);
    long n = 0;
    for (unsigned long pfn = memmap_start_pfn; pfn < memmap_start_pfn + max_mapnr; pfn++) {
        page *p = pfn_page(pfn);
        slab *sl = page_slab(p);
        // Every page of a slab may lead to the same slab, so only the page at the slab's own
        // address counts; a slab of four pages would otherwise be added four times.
        if (sl && reinterpret_cast<page *>(sl) == p && sl->cache == maple_node_cache)
            n += slab_inuse(sl->counts);
    }
    return n;
}

namespace {
// Nodes taken by exhaust_memory and not yet given back; release_memory frees exactly these.
std::vector<void *> held_nodes;
} // namespace

void exhaust_memory(unsigned keep_nodes)
{
    // Must come before the loop: with page allocations failing the cache cannot grow, so the loop
    // ends once its free nodes are used up.
    hosted_alloc_faults.fail_pages = true;
    while (void *n = kmem_cache_alloc(maple_node_cache, GFP_ATOMIC | __GFP_NOWARN))
        held_nodes.push_back(n);
    // Give back nodes spread over many slabs, so that none of them empties and goes.
    size_t stride = keep_nodes ? held_nodes.size() / keep_nodes : 1;
    // Limits the stride to 1 to 4. With 100 nodes held, keeping 10 gives 10, cut to 4, so nodes 0,
    // 4, ... 36 go back; keeping 50 gives 2. If more are wanted than are held, the division gives
    // 0, which becomes 1, and all go back.
    stride = stride > 4 ? 4 : stride ? stride : 1;
    std::vector<void *> kept;
    for (size_t i = 0; kept.size() < keep_nodes && i < held_nodes.size(); i += stride)
        kept.push_back(held_nodes[i]);
    // The nodes were picked in a separate pass because erasing shifts the positions the stride
    // counts. Each leaves held_nodes as it is freed, or release_memory would free it a second
    // time.
    for (void *n : kept) {
        kmem_cache_free(maple_node_cache, n);
        held_nodes.erase(std::find(held_nodes.begin(), held_nodes.end(), n));
    }
    kmem_cache_shrink(maple_node_cache);
}

void release_memory()
{
    for (void *n : held_nodes)
        kmem_cache_free(maple_node_cache, n);
    // Emptying the list makes a repeated call free nothing.
    held_nodes.clear();
    hosted_alloc_faults.fail_pages = false;
}

namespace {

constexpr unsigned long TOP = ~0ul;

// Arguments reach snprintf as unsigned long, so every conversion in f needs the l length, as in
// %lu or %#lx. Output longer than 239 characters is cut.
std::string fmt(const char *f, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0, unsigned long d = 0)
{
    char buf[240];
    snprintf(buf, sizeof buf, f, a, b, c, d);
    return buf;
}

unsigned long word(const void *p) { return reinterpret_cast<unsigned long>(p); }

// The number of indices of a NULL run, as gaps count it: the whole index space counts one less.
unsigned long run_size(unsigned long first, unsigned long last)
{
    // For [0, TOP] the formula below would wrap to 0, the size of no run at all. Any other run is
    // exact: [5, 9] gives 5.
    if (!first && last == TOP)
        return TOP;
    return last - first + 1;
}

// Walks the tree depth first in index order and gathers the result in r. That order lets prev_null
// carry from one leaf to the next and keeps ranges and leaves sorted.
struct checker {
    maple_tree *mt;
    check_result r;
    bool prev_null = false; // the range before the next one is NULL
    bool any = false;

    // Keeps the first violation only, and returns false so that a check can report and stop in one
    // statement.
    bool fail(const std::string &e)
    {
        if (r.error.empty())
            r.error = e;
        return false;
    }

    // Checks the node at [min, max] whose parent word should be expect_parent; max_gap gets the
    // largest NULL run below it.
    bool node(unsigned long enode, unsigned long min, unsigned long max, unsigned depth, unsigned long expect_parent,
              unsigned long *max_gap, unsigned parent_children = 0)
    {
        // A node word holds the address above its low 8 bits, the type in bits 3 to 6 and 4 in the
        // low three bits. A leaf at 0x5500 is thus 0x550c: type 1, low bits 4.
        if ((enode & 7) != 4 || enode <= 4096)
            return fail(fmt("slot word %#lx at depth %lu is no node", enode, depth));
        auto *n = reinterpret_cast<maple_node *>(enode & ~0xfful);
        unsigned type = (enode >> 3) & 0xf;
        r.nodes.push_back(n);
        unsigned long parent = word(n->dense.parent);
        // A node whose parent word points to itself is marked dead. Testing this first gives it
        // its own message instead of a parent mismatch.
        if (parent == word(n))
            return fail(fmt("node %#lx of [%#lx, %#lx] is dead", word(n), min, max));
        if (parent != expect_parent)
            return fail(fmt("node of [%#lx, %#lx]: parent word %#lx, expected %#lx", min, max, parent, expect_parent));
        // The level is decided by the height from the tree's flags, not by the node's type, so a
        // wrong type is caught and the recursion cannot go below that height.
        bool leaf = depth == r.height;
        unsigned expect_type = leaf ? 1 : (mt->flags & 1) ? 3 : 2;
        if (type != expect_type)
            return fail(fmt("node of [%#lx, %#lx] at depth %lu has type %lu", min, max, depth, type));

        unsigned npiv = type == 3 ? 20 : 31, nslots = npiv + 1;
        unsigned long *piv = type == 3 ? n->ma32.pivot : n->mr32.pivot;
        void **slots = type == 3 ? n->ma32.slot : n->mr32.slot;
        auto *bytes = reinterpret_cast<unsigned char *>(n);
        unsigned meta_end = bytes[252], meta_gap = bytes[253];
        // Type 3 keeps its data end in the metadata. In the other types the metadata shares its
        // place with slot 31, so pivot 30 decides: zero means the metadata is valid, the node's
        // maximum means the data ends at slot 30, anything else means slot 31 is in use. With max
        // 99, pivot 30 = 99 gives 30, and 90 gives 31, whose range is [91, 99].
        unsigned end;
        if (type == 3)
            end = meta_end;
        else if (!piv[30])
            end = meta_end;
        else
            end = piv[30] == max ? 30 : 31;
        // The end may come from a raw byte, so it is bounded before it indexes pivots and slots.
        if (end >= nslots)
            return fail(fmt("node of [%#lx, %#lx]: data end %lu", min, max, end));
        if (type != 3 && end < 30 && meta_end != end)
            return fail(fmt("node of [%#lx, %#lx]: metadata end %lu", min, max, meta_end));
        if (depth == 1 && !leaf && end < 1)
            return fail("an interior root with one child");
        // Pivots before the data end must stay below max, since the last slot still needs an
        // index. That also keeps the + 1 for the next lower bound from wrapping.
        for (unsigned i = 0; i < end; i++) {
            unsigned long lo = i ? piv[i - 1] + 1 : min;
            if (piv[i] < lo || piv[i] >= max || (i && piv[i] <= piv[i - 1]))
                return fail(fmt("node of [%#lx, %#lx]: pivot %lu is %#lx", min, max, i, piv[i]));
        }
        // Slot npiv has no pivot of its own; its upper bound is max implicitly.
        if (end < npiv && piv[end] != max)
            return fail(fmt("node of [%#lx, %#lx]: pivot %lu at the data end is %#lx", min, max, end, piv[end]));
        for (unsigned i = end + 1; i < npiv; i++)
            if (piv[i])
                return fail(fmt("node of [%#lx, %#lx]: unused pivot %lu is %#lx", min, max, i, piv[i]));
        unsigned slot_limit = type == 3 ? nslots : 31; // slot 31 of a range node holds the metadata
        for (unsigned i = end + 1; i < slot_limit; i++)
            if (slots[i])
                return fail(fmt("node of [%#lx, %#lx]: unused slot %lu holds %#lx", min, max, i, word(slots[i])));

        unsigned long best = 0;
        if (leaf)
            r.leaves.push_back({n, min, max, end + 1, parent_children});
        else if (depth == 1)
            r.root_children = end + 1;
        for (unsigned i = 0; i <= end; i++) {
            unsigned long lo = i ? piv[i - 1] + 1 : min, hi = i < end ? piv[i] : max;
            if (leaf) {
                void *e = slots[i];
                if (!e) {
                    // prev_null outlives the leaf, so a NULL range ending one leaf and another
                    // starting the next are caught too.
                    if (prev_null)
                        return fail(fmt("two NULL ranges meet at %#lx", lo));
                    unsigned long g = run_size(lo, hi);
                    best = g > best ? g : best;
                } else {
                    r.ranges.push_back({lo, hi, e});
                }
                prev_null = !e;
                continue;
            }
            unsigned long child = word(slots[i]), child_gap = 0;
            // A child's parent word is the node's address with the slot number from bit 3 and 6 in
            // the low bits: slot 2 of a node at 0x5500 gives 0x5516.
            unsigned long expect = word(n) | i << 3 | 6;
            if (!node(child, lo, hi, depth + 1, expect, &child_gap, end + 1))
                return false;
            if (type == 3 && n->ma32.gap[i] != child_gap)
                return fail(fmt("node of [%#lx, %#lx]: gap %lu is %#lx, a recount gives %#lx", min, max, i,
                                n->ma32.gap[i]) + fmt(" (%#lx)", child_gap));
            best = child_gap > best ? child_gap : best;
        }
        // A NULL run at a leaf's end must belong to the next leaf; only the leaf reaching TOP has
        // none after it.
        if (leaf && !slots[end] && max != TOP)
            return fail(fmt("leaf of [%#lx, %#lx] ends with NULL", min, max));
        if (type == 3) {
            for (unsigned i = end + 1; i < nslots; i++)
                if (n->ma32.gap[i])
                    return fail(fmt("node of [%#lx, %#lx]: unused gap %lu", min, max, i));
            // The index is bounded before it is used. Values are compared, so when several slots
            // tie for the largest gap the metadata may name any of them.
            if (meta_gap > end || n->ma32.gap[meta_gap] != best)
                return fail(fmt("node of [%#lx, %#lx]: gap slot %lu does not hold the largest gap %#lx", min, max,
                                meta_gap, best));
        }
        *max_gap = best;
        return true;
    }

    void run()
    {
        void *root = mt->root;
        unsigned long w = word(root);
        // The height sits in bits 2 to 6 of the flags and must be set before node() runs, which
        // finds the leaf level by it.
        r.height = (mt->flags >> 2) & 0x1f;
        if (!root) {
            if (r.height)
                fail(fmt("empty tree of height %lu", r.height));
            return;
        }
        // Low bits 10 and a value above 4096 mark a node; any other root word is an entry for
        // index 0 alone, which goes with height 0.
        if ((w & 3) != 2 || w <= 4096) {
            if (r.height)
                fail(fmt("root entry in a tree of height %lu", r.height));
            if ((w & 3) == 2)
                fail(fmt("internal entry %#lx in the root word", w));
            r.ranges.push_back({0, 0, root});
            return;
        }
        // Depth starts at 1, so with height 0 no level would count as the leaf level and entries
        // would be followed as nodes.
        if (!r.height) {
            fail("node root with height 0");
            return;
        }
        unsigned long gap;
        // Bit 1 marks the word as a node in the root only and is cleared to get the form slots
        // use. The root node's parent word is the tree's address with bit 0 set.
        node(w & ~2ul, 0, TOP, 1, word(mt) | 1, &gap);
    }
};

} // namespace

check_result check_tree(maple_tree *mt)
{
    checker c{mt, {}};
    c.run();
    return c.r;
}

// Prints without verifying. Parent words, unused slots and the metadata's gap slot are left out,
// so a change there shows only through check_tree.
static void dump_node(std::string &out, unsigned long enode, unsigned long min, unsigned long max, int depth)
{
    auto *n = reinterpret_cast<maple_node *>(enode & ~0xfful);
    unsigned type = (enode >> 3) & 0xf;
    unsigned npiv = type == 3 ? 20 : 31;
    unsigned long *piv = type == 3 ? n->ma32.pivot : n->mr32.pivot;
    void **slots = type == 3 ? n->ma32.slot : n->mr32.slot;
    unsigned end = type == 3 ? reinterpret_cast<unsigned char *>(n)[252]
                   : !piv[30]  ? reinterpret_cast<unsigned char *>(n)[252]
                   : piv[30] == max ? 30
                                    : 31;
    out += std::string(depth * 2, ' ') + fmt("node %#lx type %lu [%#lx, %#lx]", word(n), type, min, max) +
           fmt(" end %lu\n", end);
    // The npiv bound keeps the loop inside the node even when the metadata byte is too large.
    for (unsigned i = 0; i <= end && i <= npiv; i++) {
        unsigned long lo = i ? piv[i - 1] + 1 : min, hi = i < end ? piv[i] : max;
        if (type == 1)
            out += std::string(depth * 2 + 2, ' ') + fmt("[%#lx, %#lx] %#lx\n", lo, hi, word(slots[i]));
        else if (type == 3)
            out += std::string(depth * 2 + 2, ' ') + fmt("gap %#lx\n", n->ma32.gap[i]),
                dump_node(out, word(slots[i]), lo, hi, depth + 1);
        else
            dump_node(out, word(slots[i]), lo, hi, depth + 1);
    }
}

std::string dump_tree(maple_tree *mt)
{
    std::string out = fmt("flags %#lx root %#lx\n", mt->flags, word(mt->root));
    unsigned long w = word(mt->root);
    if ((w & 3) == 2 && w > 4096)
        dump_node(out, w & ~2ul, 0, TOP, 0);
    return out;
}

// ---- The reference ------------------------------------------------------------------------------

void model::store(unsigned long first, unsigned long last, void *entry)
{
    // Cut every range that overlaps [first, last] back to what lies outside it.
    auto it = m.upper_bound(first);
    // The range starting at or before first may reach into the new one, so the scan begins there;
    // if it ends too early, the loop skips it.
    if (it != m.begin())
        --it;
    while (it != m.end() && it->first <= last) {
        unsigned long s = it->first, e = it->second.first;
        void *v = it->second.second;
        if (e < first) {
            ++it;
            continue;
        }
        // The old range is erased before its remains go in, because the left one reuses its key.
        // Storing B over [23, 25] in A's [20, 29] leaves A at [20, 22] and [26, 29]. Neither bound
        // can wrap: s < first means first is not 0, and e > last means last is not TOP.
        it = m.erase(it);
        if (s < first)
            m[s] = {first - 1, v};
        if (e > last)
            m[last + 1] = {e, v};
    }
    // Storing NULL only cuts, so the map never holds a NULL range.
    if (entry)
        m[first] = {last, entry};
}

void *model::load(unsigned long index) const { return at(index).entry; }

range model::at(unsigned long index) const
{
    // The first range starting after index; only the one before it can contain index. With just
    // [20, 29] stored, index 35 gives the NULL range [30, TOP] and index 5 gives [0, 19].
    auto it = m.upper_bound(index);
    unsigned long lo = 0;
    if (it != m.begin()) {
        auto p = std::prev(it);
        if (p->second.first >= index)
            return {p->first, p->second.first, p->second.second};
        lo = p->second.first + 1;
    }
    unsigned long hi = it == m.end() ? TOP : it->first - 1;
    return {lo, hi, nullptr};
}

// One lookup is enough, because at() returns a NULL range in its full extent. With [20, 29]
// stored, [5, 19] is empty and [5, 20] is not.
bool model::empty_in(unsigned long first, unsigned long last) const
{
    range r = at(first);
    return !r.entry && r.last >= last;
}

// The map's order is index order, so the result can be compared directly with check_result's
// ranges.
std::vector<range> model::ranges() const
{
    std::vector<range> out;
    for (auto &[s, v] : m)
        out.push_back({s, v.first, v.second});
    return out;
}

} // namespace mttest
