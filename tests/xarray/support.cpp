// See support.h.
#include "support.h"

#include <cstdio>
#include <utility>

#include <asm/alloc_fault.h>
#include <tests/shared/kernel_boot.h>
#include <vorel/bitmap.h>
#include <vorel/gfp.h>
#include <vorel/mmzone.h>
#include <vorel/percpu.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>

#include "../../lib/radix-tree.h"

using namespace vorel;

namespace xatest {

namespace {
// Nodes that exhaust_memory has taken from the cache and not yet given back. release_memory frees
// and forgets them.
std::vector<void *> held_nodes;

// The arguments always travel as unsigned long, so each conversion in f must have the l length
// (%lu, %#lx, %08lx). Arguments that f does not use are ignored, and text beyond 199 characters is
// cut off.
std::string fmt(const char *f, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0)
{
    char buf[200];
    snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

// One walk over one tree. run() starts at the head, node() recurses through the children, and both
// report into r. The flags choose which rules apply, so a walker serves for a single check.
struct walker {
    xarray *xa;
    bool radix;
    bool idr;
    bool expect_shrunk;
    bool (*free_when)(const void *entry); // on an allocating array: the slot's free mark
    check_result r;

    // Keeps the first violation only, since later ones may just follow from it. The constant false
    // lets node() record the error and leave in one statement.
    bool fail(const std::string &e)
    {
        if (r.error.empty())
            r.error = e;
        return false;
    }

    // Checks node (at index base) and returns in any[m] whether any slot has mark m.
    bool node(radix_tree_node *n, radix_tree_node *parent, unsigned offset, unsigned shift, unsigned long base,
              bool any[XA_MAX_MARKS])
    {
        // Recorded before the checks, so a node that fails one is still listed.
        r.nodes.push_back(n);
        if (n->shift != shift)
            return fail(fmt("node at %#lx: shift %lu, expected %lu", base, n->shift, shift));
        if (n->parent != parent)
            return fail(fmt("node at %#lx: wrong parent", base));
        if (parent && n->offset != offset)
            return fail(fmt("node at %#lx: offset %lu, expected %lu", base, n->offset, offset));
        if (n->array != xa)
            return fail(fmt("node at %#lx: array word %#lx", base, reinterpret_cast<unsigned long>(n->array)));
        unsigned count = 0, values = 0;
        for (unsigned m = 0; m < XA_MAX_MARKS; m++)
            any[m] = false;
        bool alloc = xa_track_free(xa);
        for (unsigned i = 0; i < XA_CHUNK_SIZE; i++) {
            void *e = n->slots[i];
            // The first index slot i covers: slot 3 of a shift-6 node at base 4096 gives 4096 + (3
            // << 6) = 4288.
            unsigned long index = base + (static_cast<unsigned long>(i) << shift);
            bool child_any[XA_MAX_MARKS] = {};
            bool is_child = false;
            // The entry the slot stands for. A sibling replaces it with its canonical slot's
            // entry, which lets value_count below include the siblings of a value entry.
            void *canon = e;
            if (xa_is_retry(e))
                return fail(fmt("retry entry at %#lx in a live node", index));
            if (xa_is_sibling(e)) {
                if (radix)
                    return fail(fmt("sibling at %#lx in a radix tree", index));
                unsigned t = xa_to_sibling(e);
                if (t >= i)
                    return fail(fmt("sibling at %#lx points forward (%lu)", index, t));
                if (xa_is_sibling(n->slots[t]))
                    return fail(fmt("sibling at %#lx points at another sibling (%lu)", index, t));
                // A run must have no gaps. Together with the check above this also forces each
                // sibling to name the right slot: if slot 4 holds the entry and slot 5 points to
                // 3, slot 4 would have to be a sibling, and the walk fails at slot 5.
                for (unsigned k = t + 1; k < i; k++)
                    if (!xa_is_sibling(n->slots[k]))
                        return fail(fmt("sibling at %#lx: run broken at slot %lu", index, k));
                canon = n->slots[t];
                if (!canon || xa_is_node(canon))
                    return fail(fmt("sibling at %#lx leads to an empty or node slot", index));
            } else if (xa_is_node(e)) {
                // Must come before the recursion: at shift 0 the subtraction of XA_CHUNK_SHIFT
                // would wrap, as shift is unsigned.
                if (!shift)
                    return fail(fmt("node entry in a leaf at %#lx", index));
                // The child's base is this slot's index and its shift is one level lower. Its mark
                // summary comes back in child_any, and a failure inside it is already recorded.
                if (!node(xa_to_node(e), n, i, shift - XA_CHUNK_SHIFT, index, child_any))
                    return false;
                is_child = true;
            } else if (xa_is_internal(e) && !xa_is_zero(e)) {
                return fail(fmt("internal entry %#lx at %#lx", reinterpret_cast<unsigned long>(e), index));
            }
            // On an IDR root a leaf slot counts while it is allocated (its free tag clear).
            bool counted = idr && !shift ? !node_get_mark(n, i, IDR_FREE) : e != nullptr;
            // Outside IDR leaves siblings count too, so an order-2 entry in a leaf adds 4.
            if (counted)
                count++;
            if (xa_is_value(canon))
                values++;
            // What a mark bit must be depends on the slot: a child's summary for a node, the free
            // state for mark 0 when free slots are tracked, and clear on empty slots and siblings
            // otherwise. A user mark on an entry is accepted as it stands and collected in
            // r.marked for the caller to judge.
            for (unsigned m = 0; m < XA_MAX_MARKS; m++) {
                bool bit = node_get_mark(n, i, m);
                bool free_mark = m == 0 && (alloc || idr);
                bool user = false; // a mark only the model can judge
                bool expect = false;
                if (is_child)
                    expect = child_any[m];
                else if (free_mark && idr && !shift)
                    expect = e ? false : bit; // an allocated slot may hold NULL
                else if (free_mark)
                    expect = free_when(e);
                else if (e && !xa_is_sibling(e))
                    expect = bit, user = true;
                if (bit != expect)
                    return fail(fmt("mark %lu at %#lx is %lu", m, index, bit));
                if (bit && user)
                    r.marked[m].insert(index);
                any[m] |= bit;
            }
        }
        if (n->count != count)
            return fail(fmt("node at %#lx: count %lu, expected %lu", base, n->count, count));
        if (n->value_count != values)
            return fail(fmt("node at %#lx: value_count %lu, expected %lu", base, n->value_count, values));
        if (!count && !radix)
            return fail(fmt("empty node at %#lx left in the tree", base));
        return true;
    }

    // Checks the head, then the tree or the single entry below it, and last compares the array's
    // mark flags with what the slots showed.
    void run()
    {
        void *head = xa->head;
        bool any[XA_MAX_MARKS] = {};
        if (xa_is_node(head)) {
            radix_tree_node *top = xa_to_node(head);
            // Each level adds XA_CHUNK_SHIFT, and a top of shift 30 already reaches every 32-bit
            // index. The top's shift is tested here because node() is then given that same shift
            // to expect.
            if (top->shift % XA_CHUNK_SHIFT || top->shift > 30) {
                fail(fmt("top shift %lu", top->shift));
                return;
            }
            if (!node(top, nullptr, 0, top->shift, 0, any))
                return;
            void *first = top->slots[0];
            // With slot 0 alone in use, a child node could replace the top, or a leaf's entry
            // could move into the head. A zero entry at index 0 is the exception: it keeps its
            // leaf unless xa_zero_busy() holds.
            bool shrinkable = top->count == 1 && first &&
                              (xa_is_node(first) || (!top->shift && !(xa_is_zero(first) && !xa_zero_busy(xa))));
            if (idr && !top->shift)
                shrinkable = false;
            if (!radix && shrinkable && expect_shrunk)
                fail("the top node was not shrunk");
            // A plain radix tree has the weaker rule: only a lone child node must be pulled up,
            // while a leaf holding just index 0 may stay.
            if (radix && !idr && top->count == 1 && first && xa_is_node(first))
                fail("the top node was not shrunk");
        } else {
            if (xa_is_internal(head) && !xa_is_zero(head))
                fail(fmt("internal entry %#lx at the head", reinterpret_cast<unsigned long>(head)));
            for (unsigned m = 0; m < XA_MAX_MARKS; m++) {
                // With no node the flags are the only record of the marks, so they are judged here
                // and the closing comparison holds trivially.
                any[m] = xa->flags & XA_FLAGS_MARK(m);
                if (xa_track_free(xa) && m == 0) {
                    // An empty head means index 0 is free, except on an array where xa_zero_busy()
                    // holds.
                    bool free = head ? free_when(head) : !xa_zero_busy(xa);
                    if (any[m] != free)
                        fail(fmt("free summary %lu with head %#lx", any[m], reinterpret_cast<unsigned long>(head)));
                } else if (any[m] && head) {
                    r.marked[m].insert(0);
                } else if (any[m] && !head && !radix) {
                    fail(fmt("summary of mark %lu set on an empty array", m));
                }
            }
        }
        // The message prints !any[m], which is the flag's own value, since the two differ here.
        for (unsigned m = 0; m < XA_MAX_MARKS; m++)
            if (bool(xa->flags & XA_FLAGS_MARK(m)) != any[m])
                fail(fmt("summary of mark %lu is %lu", m, !any[m]));
    }
};

} // namespace

// The kernel's own start-up creates the node cache.
void boot() { test_kernel::boot("", true); }

void grace_period() { rcu_barrier(); }

// The lock is dropped before xas_nomem, because a GFP_KERNEL allocation may sleep. The loop
// repeats while xas_nomem asks for another try; any other error ends it and is returned.
int store_order(xarray *xa, unsigned long index, unsigned order, void *entry)
{
    XA_STATE_ORDER(xas, xa, index, order);
    do {
        xa_lock(xa);
        xas_store(&xas, entry);
        xa_unlock(xa);
    } while (xas_nomem(&xas, GFP_KERNEL));
    return xas_error(&xas);
}

static void dump_node(std::string &out, radix_tree_node *n, unsigned long base, int depth)
{
    // The upper mark word is printed first, so the two read as one 64-bit mask with slot 0 at the
    // right end.
    out += std::string(depth * 2, ' ') + fmt("node shift %lu base %#lx count %lu", n->shift, base, n->count) +
           fmt(" values %lu marks %08lx", n->value_count, n->marks[0][1]) + fmt("%08lx", n->marks[0][0]) +
           fmt(" %08lx%08lx", n->marks[1][1], n->marks[1][0]) + "\n";
    for (unsigned i = 0; i < XA_CHUNK_SIZE; i++) {
        void *e = n->slots[i];
        if (!e)
            continue;
        unsigned long idx = base + (static_cast<unsigned long>(i) << n->shift);
        if (xa_is_node(e))
            dump_node(out, xa_to_node(e), idx, depth + 1);
        else
            out += std::string(depth * 2 + 2, ' ') + fmt("[%lu] %#lx = %#lx\n", i, idx, reinterpret_cast<unsigned long>(e));
    }
}

// An entry held directly in the head shows up only in the first line. Tests compare this text
// before and after a refused call.
std::string dump_tree(xarray *xa)
{
    std::string out = fmt("flags %#lx head %#lx\n", xa->flags, reinterpret_cast<unsigned long>(xa->head));
    if (xa_is_node(xa->head))
        dump_node(out, xa_to_node(xa->head), 0, 0);
    return out;
}

// A zero entry is not null, so a reserved index counts as taken.
bool free_when_empty(const void *e) { return !e; }

check_result check_xarray(xarray *xa, bool expect_shrunk)
{
    walker w{xa, false, false, expect_shrunk, free_when_empty, {}};
    w.run();
    return w.r;
}

check_result check_ida(ida *ida)
{
    // The order of the tests matters: null and value entries must be ruled out before the cast, as
    // neither points to a bitmap.
    walker w{&ida->xa, false, false, true, [](const void *e) {
                 return !e || xa_is_value(e) || !bitmap_full(static_cast<const ida_bitmap *>(e)->bitmap, IDA_BITMAP_BITS);
             }, {}};
    w.run();
    return w.r;
}

check_result check_radix(radix_tree_root *root)
{
    // On an IDR root free_when_empty judges only slots above the leaves; node() has its own rule
    // for leaf slots.
    walker w{root, true, bool(root->flags & ROOT_IS_IDR), true, free_when_empty, {}};
    w.run();
    return w.r;
}

// Page failure is switched on first, otherwise the cache would keep growing and the loop would go
// on taking new nodes. Each call needs a release_memory() after it, or later allocations fail too.
void exhaust_memory(unsigned keep_nodes)
{
    hosted_alloc_faults.fail_pages = true;
    while (void *n = kmem_cache_alloc(radix_tree_node_cachep, GFP_ATOMIC | __GFP_NOWARN))
        held_nodes.push_back(n);
    // Stops early when fewer than keep_nodes nodes were held.
    for (; keep_nodes && !held_nodes.empty(); keep_nodes--) {
        kmem_cache_free(radix_tree_node_cachep, held_nodes.back());
        held_nodes.pop_back();
    }
}

void release_memory()
{
    for (void *n : held_nodes)
        kmem_cache_free(radix_tree_node_cachep, n);
    // Without this a second release would free the same nodes again.
    held_nodes.clear();
    hosted_alloc_faults.fail_pages = false;
}

} // namespace xatest
