// The xarray (include/vorel/xarray.h): read-side walks, stores with growth and shrinking,
// marks and their summaries, multi-index stores and splits, the allocation-retry protocol and
// allocating arrays.
//
// Invariants kept by every store, per node: count is the number of non-empty slots and
// value_count the number holding value entries (siblings of a value entry included); an
// interior mark bit is set exactly when an entry below that slot has the mark; a node whose
// count reaches 0 is unlinked, and the top node gives way to its only child (or to the entry
// of index 0) while that child sits alone in slot 0.  On an allocating array mark 0 means
// "free": a new node starts with every free bit set.
//
// For lockless readers: a node is complete before the release store that links it; marks are
// cleared before a slot is emptied; a node leaving the tree keeps retry entries where its
// entries were, and its memory is reused only after an RCU grace period.
#include <vorel/bitmap.h>
#include <vorel/kernel.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/xarray.h>

#include "radix-tree.h"

namespace vorel {

// ---- Geometry --------------------------------------------------------------------------------

static __always_inline unsigned get_offset(unsigned long index, const radix_tree_node *node)
{
    return (index >> node->shift) & XA_CHUNK_MASK;
}

// The last index an entry at the head covers: 0 for a plain entry, the whole node's range for
// a node (all 32 bits for a top of shift 30).
static unsigned long max_index(const void *entry)
{
    if (!xa_is_node(entry))
        return 0;
    return (XA_CHUNK_SIZE << xa_to_node(entry)->shift) - 1;
}

void xas_set_offset(xarray_cursor *xas) { xas->offset = u8(get_offset(xas->index, xas->node)); }

void xas_move_index(xarray_cursor *xas, unsigned long offset)
{
    unsigned shift = xas->node->shift;
    xas->index &= ~static_cast<unsigned long>(XA_CHUNK_MASK) << shift; // the node's bits and all below
    xas->index += offset << shift;
}

static void xas_next_offset(xarray_cursor *xas)
{
    xas->offset++;
    xas_move_index(xas, xas->offset);
}

static void *set_bounds(xarray_cursor *xas)
{
    xas->node = XAS_BOUNDS;
    return nullptr;
}

static __always_inline bool xa_is_free_mark(const xarray *xa, xa_mark_t mark)
{
    return xa_track_free(xa) && mark == XA_FREE_MARK;
}

static void xa_mark_set(xarray *xa, xa_mark_t mark)
{
    if (!(xa->flags & XA_FLAGS_MARK(mark)))
        xa->flags |= XA_FLAGS_MARK(mark);
}

static void xa_mark_clear(xarray *xa, xa_mark_t mark)
{
    if (xa->flags & XA_FLAGS_MARK(mark))
        xa->flags &= ~XA_FLAGS_MARK(mark);
}

unsigned int node_get_marks(const radix_tree_node *node, unsigned int offset)
{
    unsigned marks = 0;
    for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++)
        if (node_get_mark(node, offset, mark))
            marks |= 1u << mark;
    return marks;
}

// Sets each mark of the set at offset and, in child, at every (sibs + 1)-th slot.
static void node_set_marks(radix_tree_node *node, unsigned offset, radix_tree_node *child, unsigned sibs,
                           unsigned marks)
{
    for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
        if (!(marks & (1u << mark)))
            continue;
        node_set_mark(node, offset, mark);
        if (child)
            for (unsigned i = 0; i < XA_CHUNK_SIZE; i += sibs + 1)
                node_set_mark(child, i, mark);
    }
}

// ---- Read side -------------------------------------------------------------------------------

// The entry at the current position again, with one sibling followed to its canonical slot.
static __always_inline void *__xas_reload(xarray_cursor *xas)
{
    radix_tree_node *node = xas->node;
    if (!node)
        return xa_head(xas->array);
    void *entry = xa_entry(node, get_offset(xas->index, node));
    if (xa_is_sibling(entry))
        entry = xa_entry(node, xa_to_sibling(entry));
    return entry;
}

void *xas_reload(xarray_cursor *xas) { return __xas_reload(xas); }

// Inlined into the walks that start with it (every load and store of the page cache does).
static __always_inline void *xas_start(xarray_cursor *xas)
{
    if (xas_valid(xas))
        return __xas_reload(xas);
    if (xas_error(xas))
        return nullptr;
    void *entry = xa_head(xas->array);
    if (xa_is_node(entry)) {
        if ((xas->index >> xa_to_node(entry)->shift) > XA_CHUNK_MASK)
            return set_bounds(xas);
    } else if (xas->index) {
        return set_bounds(xas);
    }
    xas->node = nullptr;
    return entry;
}

// One level down: the slot of index in node, through siblings to their canonical slot.  A
// canonical slot that turns out to hold a node (a split is under way) reads as retry.
static __always_inline void *xas_descend(xarray_cursor *xas, radix_tree_node *node)
{
    unsigned offset = get_offset(xas->index, node);
    void *entry = xa_entry(node, offset);
    xas->node = node;
    while (xa_is_sibling(entry)) {
        offset = xa_to_sibling(entry);
        entry = xa_entry(node, offset);
        if (node->shift && xa_is_node(entry))
            entry = XA_RETRY_ENTRY;
    }
    xas->offset = u8(offset);
    return entry;
}

void *xas_load(xarray_cursor *xas)
{
    void *entry = xas_start(xas);
    while (xa_is_node(entry)) {
        radix_tree_node *node = xa_to_node(entry);
        if (xas->shift > node->shift)
            break;
        entry = xas_descend(xas, node);
        if (node->shift == 0)
            break;
    }
    return entry;
}

// A load that restarts on retry entries (zero entries are returned as they are).
static void *xas_load_stable(xarray_cursor *xas)
{
    void *entry;
    do {
        entry = xas_load(xas);
        if (!xa_is_retry(entry))
            return entry;
        xas_reset(xas);
    } while (true);
}

void *xa_load(xarray *xa, unsigned long index)
{
    XA_STATE(xas, xa, index);
    rcu_read_guard rcu;
    void *entry = xas_load_stable(&xas);
    return xa_is_zero(entry) ? nullptr : entry;
}

void *xas_find(xarray_cursor *xas, unsigned long max)
{
    if (xas_error(xas) || xas->node == XAS_BOUNDS)
        return nullptr;
    if (xas->index > max)
        return set_bounds(xas);

    if (!xas->node) {
        // The head entry of index 0 has been seen already.
        xas->index = 1;
        return set_bounds(xas);
    }
    if (xas->node == XAS_RESTART) {
        void *entry = xas_load(xas);
        if (xa_is_node(entry)) {
            // The load stopped above a node finer than the cursor's order, whose range starts at
            // the index: the walk goes on from its first slot.
            xas->node = xa_to_node(entry);
            xas->offset = 0;
            goto walk;
        }
        if (entry || xas_not_node(xas->node))
            return entry;
    } else if (!xas->node->shift && xas->offset != (xas->index & XA_CHUNK_MASK)) {
        // The caller moved the index inside this leaf: continue after it.
        xas->offset = u8(xas->index & XA_CHUNK_MASK);
    }

    xas_next_offset(xas);
walk:
    while (xas->node && xas->index <= max) {
        if (xas->offset == XA_CHUNK_SIZE) {
            xas->offset = u8(xas->node->offset + 1);
            xas->node = xa_parent(xas->node);
            continue;
        }
        void *entry = xa_entry(xas->node, xas->offset);
        if (xa_is_node(entry)) {
            xas->node = xa_to_node(entry);
            xas->offset = 0;
            continue;
        }
        if (entry && !xa_is_sibling(entry))
            return entry;
        xas_next_offset(xas);
    }
    if (!xas->node)
        xas->node = XAS_BOUNDS;
    return nullptr;
}

// The first offset at or after the current one (after it when advancing) whose bit of the
// mark is set in the current node; XA_CHUNK_SIZE when none.
static unsigned xas_find_chunk(const xarray_cursor *xas, bool advance, xa_mark_t mark)
{
    unsigned offset = xas->offset + (advance ? 1 : 0);
    if (offset >= XA_CHUNK_SIZE)
        return XA_CHUNK_SIZE;
    return unsigned(find_next_bit(xas->node->marks[mark], XA_CHUNK_SIZE, offset));
}

void *xas_find_marked(xarray_cursor *xas, unsigned long max, xa_mark_t mark)
{
    bool advance = true;
    if (xas_error(xas) || xas->node == XAS_BOUNDS)
        return nullptr;
    if (xas->index > max)
        goto past_max;

    if (xas_top(xas->node)) {
        if (!xas->node) {
            // The head entry of index 0 has been seen already.
            xas->index = 1;
            goto out;
        }
        advance = false;
        void *entry = xa_head(xas->array);
        xas->node = nullptr;
        if (xas->index > max_index(entry))
            goto out;
        if (!xa_is_node(entry)) {
            if (xa_marked(xas->array, mark))
                return entry;
            xas->index = 1;
            goto out;
        }
        xas->node = xa_to_node(entry);
        xas_set_offset(xas);
    }

    while (xas->index <= max) {
        if (xas->offset == XA_CHUNK_SIZE) {
            xas->offset = u8(xas->node->offset + 1);
            xas->node = xa_parent(xas->node);
            if (!xas->node)
                break;
            advance = false;
            continue;
        }
        if (!advance) {
            void *entry = xa_entry(xas->node, xas->offset);
            if (xa_is_sibling(entry)) {
                xas->offset = u8(xa_to_sibling(entry));
                xas_move_index(xas, xas->offset);
            }
        }
        unsigned offset = xas_find_chunk(xas, advance, mark);
        if (offset > xas->offset) {
            xas_move_index(xas, offset);
            // index - 1 >= max also catches an index that wrapped to 0.
            if (xas->index - 1 >= max)
                goto past_max;
            xas->offset = u8(offset);
            if (offset == XA_CHUNK_SIZE) {
                advance = false;
                continue;
            }
        }
        advance = true;
        void *entry = xa_entry(xas->node, xas->offset);
        if (!entry) {
            if (xa_is_free_mark(xas->array, mark))
                return nullptr; // a free index: the cursor stays on it
            continue;
        }
        if (xa_is_sibling(entry))
            continue;
        if (!xa_is_node(entry))
            return entry;
        xas->node = xa_to_node(entry);
        xas_set_offset(xas);
        advance = false;
    }
out:
    if (xas->index > max)
        goto past_max;
    return set_bounds(xas);
past_max:
    xas->node = XAS_RESTART;
    return nullptr;
}

void *__xas_prev(xarray_cursor *xas)
{
    if (!xas_frozen(xas->node))
        xas->index--;
    if (!xas->node)
        return set_bounds(xas);
    if (xas_not_node(xas->node))
        return xas_load(xas);

    // Start from the slot of the index before the step: a load leaves the cursor on the first
    // slot of a multi-index entry, which may lie before it.
    xas->offset = u8(get_offset(xas->index + 1, xas->node));
    if (xas->offset != get_offset(xas->index, xas->node))
        xas->offset--;
    while (xas->offset == 255) {
        xas->offset = u8(xas->node->offset - 1);
        xas->node = xa_parent(xas->node);
        if (!xas->node)
            return set_bounds(xas);
    }
    for (;;) {
        void *entry = xa_entry(xas->node, xas->offset);
        if (!xa_is_node(entry))
            return entry;
        xas->node = xa_to_node(entry);
        xas_set_offset(xas);
    }
}

void xas_pause(xarray_cursor *xas)
{
    radix_tree_node *node = xas->node;
    if (xas_invalid(xas))
        return;
    xas->node = XAS_RESTART;
    if (!node) {
        xas->index++;
        return;
    }
    // The slot after the entry and its siblings (a load inside a multi-index entry leaves the
    // cursor on the entry's first slot, which may lie before the index).
    unsigned offset = xas->offset;
    while (++offset < XA_CHUNK_SIZE)
        if (!xa_is_sibling(xa_entry(node, offset)))
            break;
    xas->index &= ~static_cast<unsigned long>(XA_CHUNK_MASK) << node->shift;
    xas->index += static_cast<unsigned long>(offset) << node->shift;
    if (xas->index == 0)
        xas->node = XAS_BOUNDS;
}

int xas_get_order(xarray_cursor *xas)
{
    if (xas_not_node(xas->node))
        return 0;
    int order = 0;
    for (;;) {
        unsigned slot = xas->offset + (1u << order);
        if (slot >= XA_CHUNK_SIZE || !xa_is_sibling(xa_entry(xas->node, slot)))
            break;
        order++;
    }
    return order + xas->node->shift;
}

bool xas_get_mark(const xarray_cursor *xas, xa_mark_t mark)
{
    if (xas_invalid(xas))
        return false;
    if (!xas->node)
        return xa_marked(xas->array, mark);
    return node_get_mark(xas->node, xas->offset, mark);
}

void *xas_find_conflict(xarray_cursor *xas)
{
    if (xas_error(xas) || !xas->node)
        return nullptr;
    if (xas_top(xas->node)) {
        void *curr = xas_start(xas);
        if (!curr)
            return nullptr;
        while (xa_is_node(curr))
            curr = xas_descend(xas, xa_to_node(curr));
        if (curr)
            return curr;
    }
    if (xas->node->shift > xas->shift)
        return nullptr;

    for (;;) {
        if (xas->node->shift == xas->shift) {
            if ((xas->offset & xas->extra_slots) == xas->extra_slots)
                break;
        } else if (xas->offset == XA_CHUNK_MASK) {
            xas->offset = xas->node->offset;
            xas->node = xa_parent(xas->node);
            if (!xas->node)
                break;
            continue;
        }
        void *curr = xa_entry(xas->node, ++xas->offset);
        if (xa_is_sibling(curr))
            continue;
        while (xa_is_node(curr)) {
            xas->node = xa_to_node(curr);
            xas->offset = 0;
            curr = xa_entry(xas->node, 0);
        }
        if (curr)
            return curr;
    }
    xas->offset -= xas->extra_slots;
    return nullptr;
}

void *xa_find(xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
    XA_STATE(xas, xa, *indexp);
    void *entry;
    rcu_read_guard rcu;
    do {
        if (filter <= XA_MARK_MAX)
            entry = xas_find_marked(&xas, max, filter);
        else
            entry = xas_find(&xas, max);
    } while (xas_retry(&xas, entry));
    // A marked walk that meets an entry covering the start reports the entry's first index.
    if (entry)
        *indexp = ::vorel::max(xas.index, *indexp);
    return entry;
}

// The first index of the entry at the cursor's position.
static unsigned long xas_entry_start(const xarray_cursor *xas)
{
    radix_tree_node *node = xas->node;
    if (!node)
        return 0;
    unsigned long mask = (static_cast<unsigned long>(XA_CHUNK_SIZE) << node->shift) - 1;
    return (xas->index & ~mask) + (static_cast<unsigned long>(xas->offset) << node->shift);
}

void *xa_find_after(xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
    XA_STATE(xas, xa, *indexp + 1);
    if (xas.index == 0)
        return nullptr;
    void *entry;
    rcu_read_guard rcu;
    for (;;) {
        if (filter <= XA_MARK_MAX)
            entry = xas_find_marked(&xas, max, filter);
        else
            entry = xas_find(&xas, max);
        if (xas_invalid(&xas))
            break;
        if (xas_entry_start(&xas) < *indexp + 1)
            continue; // an entry that starts before the new start
        if (!xas_retry(&xas, entry))
            break;
    }
    if (entry)
        *indexp = xas.index;
    return entry;
}

int xa_get_order(xarray *xa, unsigned long index)
{
    XA_STATE(xas, xa, index);
    rcu_read_guard rcu;
    if (!xas_load_stable(&xas))
        return 0;
    return xas_get_order(&xas);
}

bool xa_get_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    XA_STATE(xas, xa, index);
    rcu_read_guard rcu;
    void *entry = xas_start(&xas);
    while (xas_get_mark(&xas, mark)) {
        if (!xa_is_node(entry))
            return true;
        entry = xas_descend(&xas, xa_to_node(entry));
    }
    return false;
}

// The next present entry: along the current leaf while its slots hold plain entries, else a
// full find.
static void *xas_next_entry(xarray_cursor *xas, unsigned long max)
{
    radix_tree_node *node = xas->node;
    if (xas_not_node(node) || node->shift || xas->offset != (xas->index & XA_CHUNK_MASK))
        return xas_find(xas, max);
    void *entry;
    do {
        if (xas->index >= max || xas->offset == XA_CHUNK_MASK)
            return xas_find(xas, max);
        entry = xa_entry(node, xas->offset + 1u);
        if (xa_is_internal(entry))
            return xas_find(xas, max);
        xas->offset++;
        xas->index++;
    } while (!entry);
    return entry;
}

unsigned int xa_extract(xarray *xa, void **dst, unsigned long start, unsigned long max, unsigned int n,
                        xa_mark_t filter)
{
    XA_STATE(xas, xa, start);
    if (!n)
        return 0;
    unsigned int i = 0;
    rcu_read_guard rcu;
    bool marked = filter <= XA_MARK_MAX;
    void *entry = marked ? xas_find_marked(&xas, max, filter) : xas_find(&xas, max);
    while (entry) {
        if (!xas_retry(&xas, entry)) {
            dst[i++] = entry;
            if (i == n)
                break;
        }
        entry = marked ? xas_find_marked(&xas, max, filter) : xas_next_entry(&xas, max);
    }
    return i;
}

// ---- Nodes -----------------------------------------------------------------------------------

// The allocation flags of the array's nodes: charged to the caller on an accounting array.
static gfp_t xas_gfp(const xarray_cursor *xas, gfp_t gfp)
{
    return (xas->array->flags & XA_FLAGS_ACCOUNT) ? gfp | __GFP_ACCOUNT : gfp;
}

static radix_tree_node *xas_cache_alloc(const xarray_cursor *xas, gfp_t gfp)
{
    return static_cast<radix_tree_node *>(kmem_cache_alloc_lru_noprof(radix_tree_node_cachep, xas->lru, gfp));
}

static radix_tree_node *xas_alloc(xarray_cursor *xas, unsigned shift)
{
    if (xas_invalid(xas))
        return nullptr;
    radix_tree_node *parent = xas->node;
    radix_tree_node *node = xas->prealloc;
    if (node) {
        xas->prealloc = node->parent;
    } else {
        node = xas_cache_alloc(xas, xas_gfp(xas, GFP_NOWAIT));
        if (!node) {
            xas_set_err(xas, -ENOMEM);
            return nullptr;
        }
    }
    if (parent) {
        node->offset = xas->offset;
        parent->count++;
        xas_update(xas, parent);
    }
    node->shift = u8(shift);
    node->count = 0;
    node->value_count = 0;
    node->parent = parent;
    node->array = xas->array;
    return node;
}

void xas_destroy(xarray_cursor *xas)
{
    radix_tree_node *node = xas->prealloc;
    while (node) {
        radix_tree_node *next = node->parent;
        radix_tree_node_free_unused(node);
        node = next;
    }
    xas->prealloc = nullptr;
}

// One node for the retry after -ENOMEM; with locked set the array's lock is held and is dropped
// around an allocation that may block, in the form the flags took it.
static bool xas_nomem_retry(xarray_cursor *xas, gfp_t gfp, bool locked)
{
    if (xas->node != reinterpret_cast<radix_tree_node *>(XA_ERROR(-ENOMEM))) {
        xas_destroy(xas);
        return false;
    }
    gfp = xas_gfp(xas, gfp);
    bool drop = locked && gfpflags_allow_blocking(gfp);
    if (drop)
        xas_unlock_type(xas);
    xas->prealloc = xas_cache_alloc(xas, gfp);
    if (drop)
        xas_lock_type(xas);
    if (!xas->prealloc)
        return false;
    xas->prealloc->parent = nullptr;
    xas->node = XAS_RESTART;
    return true;
}

bool xas_nomem(xarray_cursor *xas, gfp_t gfp) { return xas_nomem_retry(xas, gfp, false); }

bool __xas_nomem(xarray_cursor *xas, gfp_t gfp) { return xas_nomem_retry(xas, gfp, true); }

// Frees the subtree under top: every entry a reader may still reach becomes retry, then each
// node is queued for freeing after a grace period, children before parents.
static void xas_free_nodes(xarray_cursor *xas, radix_tree_node *top)
{
    radix_tree_node *node = top;
    unsigned offset = 0;
    for (;;) {
        void *entry = node->slots[offset];
        if (xa_is_node(entry)) {
            node = xa_to_node(entry);
            offset = 0;
            continue;
        }
        if (entry)
            WRITE_ONCE(node->slots[offset], XA_RETRY_ENTRY);
        offset++;
        while (offset == XA_CHUNK_SIZE) {
            radix_tree_node *parent = node->parent;
            offset = node->offset;
            node->count = 0;
            node->value_count = 0;
            xas_update(xas, node);
            radix_tree_node_free_rcu(node);
            if (node == top)
                return;
            node = parent;
            WRITE_ONCE(node->slots[offset], XA_RETRY_ENTRY);
            offset++;
        }
    }
}

// Replaces the top node by its child (or the entry of index 0) while that is the node's only
// entry, in slot 0.  An interior node holding a multi-index entry in slot 0 stays.
static void xas_shrink(xarray_cursor *xas)
{
    xarray *xa = xas->array;
    radix_tree_node *node = xas->node;
    for (;;) {
        if (node->count != 1)
            break;
        void *entry = node->slots[0];
        if (!entry)
            break;
        if (!xa_is_node(entry) && node->shift)
            break;
        if (xa_is_zero(entry) && xa_zero_busy(xa))
            entry = nullptr;
        xas->node = XAS_BOUNDS;
        rcu_assign_pointer(xa->head, entry);
        if (xa_track_free(xa) && !node_get_mark(node, 0, XA_FREE_MARK))
            xa_mark_clear(xa, XA_FREE_MARK);
        node->count = 0;
        node->value_count = 0;
        if (!xa_is_node(entry))
            WRITE_ONCE(node->slots[0], XA_RETRY_ENTRY);
        xas_update(xas, node);
        radix_tree_node_free_rcu(node);
        if (!xa_is_node(entry))
            break;
        node = xa_to_node(entry);
        node->parent = nullptr;
    }
}

// Unlinks the current node and its ancestors while they are empty; shrinks the top after.
static void xas_delete_node(xarray_cursor *xas)
{
    radix_tree_node *node = xas->node;
    for (;;) {
        if (node->count)
            break;
        radix_tree_node *parent = node->parent;
        xas->offset = node->offset;
        xas->node = parent;
        radix_tree_node_free_rcu(node);
        if (!parent) {
            xas->array->head = nullptr;
            xas->node = XAS_BOUNDS;
            return;
        }
        WRITE_ONCE(parent->slots[xas->offset], nullptr);
        parent->count--;
        node = parent;
        xas_update(xas, node);
    }
    if (!node->parent)
        xas_shrink(xas);
}

// Undoes what a create that ran out of memory built: the empty nodes of its descent (from node
// upward) are unlinked and freed, and a top that grew over the old head shrinks back.  The
// cursor keeps its error.
static void xas_trim(xarray_cursor *xas, radix_tree_node *node)
{
    radix_tree_node *error = xas->node;
    while (node && !node->count) {
        radix_tree_node *parent = node->parent;
        if (parent) {
            WRITE_ONCE(parent->slots[node->offset], nullptr);
            parent->count--;
            xas_update(xas, parent);
        } else {
            WRITE_ONCE(xas->array->head, nullptr);
        }
        radix_tree_node_free_rcu(node);
        node = parent;
    }
    void *head = xas->array->head;
    if (xa_is_node(head)) {
        xas->node = xa_to_node(head);
        xas_shrink(xas);
    }
    xas->node = error;
}

// The last index the cursor's range covers.  A range starting at 0 gets one more, so that an
// entry of order 6 or more is never taken for the head's single index; the whole 32-bit space
// stays 0xffffffff.
static unsigned long xas_max(const xarray_cursor *xas)
{
    unsigned long max = xas->index;
    if (xas->shift || xas->extra_slots) {
        unsigned long mask = ((xas->extra_slots + 1ul) << xas->shift) - 1;
        max |= mask;
        if (mask == max && max != ~0ul)
            max++;
    }
    return max;
}

// Grows the tree until its top covers the cursor's range, and until it is a node when the
// entry may not sit at the head (need_node).  Returns the top's shift plus 6 (the level above
// the top), 0 when the store goes to the head, or -ENOMEM.
static int xas_expand(xarray_cursor *xas, void *head, bool need_node)
{
    xarray *xa = xas->array;
    radix_tree_node *node = nullptr;
    unsigned shift = 0;
    unsigned long max = xas_max(xas);

    if (!head) {
        if (max == 0 && !need_node)
            return 0;
        while ((max >> shift) >= XA_CHUNK_SIZE)
            shift += XA_CHUNK_SHIFT;
        return int(shift + XA_CHUNK_SHIFT);
    }
    if (xa_is_node(head)) {
        node = xa_to_node(head);
        shift = node->shift + XA_CHUNK_SHIFT;
    }
    xas->node = nullptr;

    while (max > max_index(head) || (need_node && !xa_is_node(head))) {
        node = xas_alloc(xas, shift);
        if (!node)
            return -ENOMEM;
        node->count = 1;
        if (xa_is_value(head))
            node->value_count = 1;
        node->slots[0] = head;
        for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
            if (xa_is_free_mark(xa, mark)) {
                node_mark_all(node, XA_FREE_MARK);
                if (!xa_marked(xa, XA_FREE_MARK)) {
                    node_clear_mark(node, 0, XA_FREE_MARK);
                    xa_mark_set(xa, XA_FREE_MARK);
                }
            } else if (xa_marked(xa, mark)) {
                node_set_mark(node, 0, mark);
            }
        }
        if (xa_is_node(head)) {
            xa_to_node(head)->offset = 0;
            rcu_assign_pointer(xa_to_node(head)->parent, node);
        }
        head = xa_mk_node(node);
        rcu_assign_pointer(xa->head, head);
        xas_update(xas, node);
        shift += XA_CHUNK_SHIFT;
    }
    xas->node = node;
    return int(shift);
}

void *xas_create(xarray_cursor *xas, bool allow_root)
{
    xarray *xa = xas->array;
    radix_tree_node *node = xas->node;
    unsigned order = xas->shift;
    void *entry;
    void **slot;
    int shift;

    if (xas_top(node)) {
        entry = xa->head;
        xas->node = nullptr;
        if (!entry && xa_zero_busy(xa))
            entry = XA_ZERO_ENTRY;
        shift = xas_expand(xas, entry, !allow_root);
        if (shift < 0) {
            xas_trim(xas, nullptr);
            return nullptr;
        }
        entry = xa->head;
        slot = &xa->head;
    } else if (xas_error(xas)) {
        return nullptr;
    } else if (node) {
        shift = node->shift;
        entry = node->slots[xas->offset];
        slot = &node->slots[xas->offset];
    } else {
        shift = 0;
        entry = xa->head;
        slot = &xa->head;
    }

    while (unsigned(shift) > order) {
        shift -= XA_CHUNK_SHIFT;
        if (!entry) {
            radix_tree_node *parent = xas->node;
            node = xas_alloc(xas, unsigned(shift));
            if (!node) {
                xas_trim(xas, parent);
                break;
            }
            if (xa_track_free(xa))
                node_mark_all(node, XA_FREE_MARK);
            rcu_assign_pointer(*slot, xa_mk_node(node));
        } else if (xa_is_node(entry)) {
            node = xa_to_node(entry);
        } else {
            break;
        }
        entry = xas_descend(xas, node);
        slot = &node->slots[xas->offset];
    }
    return entry;
}

void xas_create_range(xarray_cursor *xas)
{
    unsigned long index = xas->index;
    u8 shift = xas->shift;
    u8 sibs = xas->extra_slots;

    xas->index |= ((sibs + 1ul) << shift) - 1;
    if (xas_is_node(xas) && xas->node->shift == xas->shift)
        xas->offset |= sibs;
    xas->shift = 0;
    xas->extra_slots = 0;

    for (;;) {
        xas_create(xas, true);
        if (xas_error(xas)) {
            xas->shift = shift;
            xas->extra_slots = sibs;
            xas->index = index;
            return;
        }
        if (xas->index <= (index | XA_CHUNK_MASK))
            break;
        xas->index -= XA_CHUNK_SIZE;
        // Up to the nearest ancestor with a slot to the left of the one just filled.
        for (;;) {
            radix_tree_node *node = xas->node;
            if (node->shift >= shift)
                break;
            xas->node = node->parent;
            xas->offset = u8(node->offset - 1);
            if (node->offset != 0)
                break;
        }
    }
    xas->index = index;
    if (xas->node)
        xas_set_offset(xas);
}

// ---- Marks -----------------------------------------------------------------------------------

void xas_set_mark(const xarray_cursor *xas, xa_mark_t mark)
{
    if (xas_invalid(xas))
        return;
    radix_tree_node *node = xas->node;
    unsigned offset = xas->offset;
    while (node) {
        if (node_set_mark(node, offset, mark))
            return;
        offset = node->offset;
        node = node->parent;
    }
    xa_mark_set(xas->array, mark);
}

void xas_clear_mark(const xarray_cursor *xas, xa_mark_t mark)
{
    if (xas_invalid(xas))
        return;
    radix_tree_node *node = xas->node;
    unsigned offset = xas->offset;
    while (node) {
        if (!node_clear_mark(node, offset, mark))
            return;
        if (node_any_mark(node, mark))
            return;
        offset = node->offset;
        node = node->parent;
    }
    xa_mark_clear(xas->array, mark);
}

void xas_init_marks(const xarray_cursor *xas)
{
    for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
        if (xa_is_free_mark(xas->array, mark))
            xas_set_mark(xas, mark);
        else
            xas_clear_mark(xas, mark);
    }
}

// Before a store over the slots offset..last: each mark set anywhere in the run moves to its
// first slot.
static void xas_squash_marks(const xarray_cursor *xas, unsigned last)
{
    unsigned limit = last + 1;
    for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
        unsigned long *marks = xas->node->marks[mark];
        if (find_next_bit(marks, limit, xas->offset + 1u) == limit)
            continue;
        __set_bit(xas->offset, marks);
        bitmap_clear(marks, xas->offset + 1u, last - xas->offset);
    }
}

// ---- Stores ----------------------------------------------------------------------------------

static void update_node(xarray_cursor *xas, radix_tree_node *node, int count, int values)
{
    if (!node || (!count && !values))
        return;
    node->count = u8(node->count + count);
    node->value_count = u8(node->value_count + values);
    xas_update(xas, node);
    if (count < 0)
        xas_delete_node(xas);
}

void *xas_store(xarray_cursor *xas, void *entry)
{
    void **slot = &xas->array->head;
    bool value = xa_is_value(entry);
    int count = 0, values = 0;
    void *first;

    if (entry)
        first = xas_create(xas, !xa_is_node(entry) && !xa_is_zero(entry));
    else
        first = xas_load(xas);
    if (xas_invalid(xas))
        return first;

    radix_tree_node *node = xas->node;
    if (node && xas->shift < node->shift)
        xas->extra_slots = 0;
    if (first == entry && !xas->extra_slots)
        return first;

    void *next = first;
    unsigned offset = xas->offset;
    unsigned max = xas->offset + xas->extra_slots;
    if (node) {
        slot = &node->slots[offset];
        if (xas->extra_slots) {
            // A run that starts inside an older one (its first slot led the load to that
            // entry's first slot) still ends where the cursor's range ends.
            max = get_offset(xas->index, node) + xas->extra_slots;
            xas_squash_marks(xas, max);
        }
    }
    if (!entry)
        xas_init_marks(xas);

    for (;;) {
        rcu_assign_pointer(*slot, entry);
        if (xa_is_node(next) && (!node || node->shift))
            xas_free_nodes(xas, xa_to_node(next));
        if (!node)
            break;
        count += !next - !entry;
        values += !xa_is_value(first) - !value;
        if (entry) {
            if (offset == max) {
                // Sibling slots after the run belonged to an entry the run overwrote: they
                // become siblings of the new entry, pointing at its first slot directly.
                for (unsigned k = offset + 1; k < XA_CHUNK_SIZE && xa_is_sibling(node->slots[k]); k++) {
                    values += !xa_is_value(first) - !value;
                    if (xa_to_sibling(node->slots[k]) != xas->offset)
                        rcu_assign_pointer(node->slots[k], xa_mk_sibling(xas->offset));
                }
                break;
            }
            if (!xa_is_sibling(entry))
                entry = xa_mk_sibling(xas->offset);
        } else if (offset == XA_CHUNK_MASK) {
            break;
        }
        next = node->slots[++offset];
        if (!xa_is_sibling(next)) {
            if (!entry && offset > max)
                break;
            first = next;
        }
        slot++;
    }
    update_node(xas, node, count, values);
    return first;
}

// The result of a locked operation: its error entry, or the old entry with zero read as NULL.
static void *xas_result(const xarray_cursor *xas, void *curr)
{
    if (xas_error(xas))
        return xas->node;
    return xa_is_zero(curr) ? nullptr : curr;
}

void *__xa_store(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    XA_STATE(xas, xa, index);
    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return XA_ERROR(-EINVAL);
    if (xa_track_free(xa) && !entry)
        entry = XA_ZERO_ENTRY;
    void *curr;
    do {
        curr = xas_store(&xas, entry);
        if (xa_track_free(xa))
            xas_clear_mark(&xas, XA_FREE_MARK);
    } while (__xas_nomem(&xas, gfp));
    return xas_result(&xas, curr);
}

void *xa_store(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    xa_lock_type(xa);
    void *curr = __xa_store(xa, index, entry, gfp);
    xa_unlock_type(xa);
    return curr;
}

void *__xa_erase(xarray *xa, unsigned long index)
{
    XA_STATE(xas, xa, index);
    return xas_result(&xas, xas_store(&xas, nullptr));
}

void *xa_erase(xarray *xa, unsigned long index)
{
    xa_lock_type(xa);
    void *entry = __xa_erase(xa, index);
    xa_unlock_type(xa);
    return entry;
}

void *__xa_cmpxchg_raw(xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
    XA_STATE(xas, xa, index);
    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return XA_ERROR(-EINVAL);
    void *curr;
    do {
        curr = xas_load(&xas);
        if (curr == old) {
            xas_store(&xas, entry);
            if (xa_track_free(xa) && entry && !curr)
                xas_clear_mark(&xas, XA_FREE_MARK);
        }
    } while (__xas_nomem(&xas, gfp));
    if (xas_error(&xas))
        return xas.node;
    return curr;
}

void *__xa_cmpxchg(xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
    void *curr = __xa_cmpxchg_raw(xa, index, old, entry, gfp);
    return xa_is_zero(curr) ? nullptr : curr;
}

int __xa_insert(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return -EINVAL;
    if (!entry)
        entry = XA_ZERO_ENTRY;
    void *curr = __xa_cmpxchg_raw(xa, index, nullptr, entry, gfp);
    if (!curr)
        return 0;
    if (xa_is_err(curr))
        return xa_err(curr);
    return -EBUSY;
}

void __xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    XA_STATE(xas, xa, index);
    if (xas_load(&xas))
        xas_set_mark(&xas, mark);
}

void __xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    XA_STATE(xas, xa, index);
    if (xas_load(&xas))
        xas_clear_mark(&xas, mark);
}

void xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    xa_lock_type(xa);
    __xa_set_mark(xa, index, mark);
    xa_unlock_type(xa);
}

void xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    xa_lock_type(xa);
    __xa_clear_mark(xa, index, mark);
    xa_unlock_type(xa);
}

int __xa_alloc(xarray *xa, u32 *id, void *entry, xa_limit limit, gfp_t gfp)
{
    XA_STATE(xas, xa, 0);
    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return -EINVAL;
    if (WARN_ON_ONCE(!xa_track_free(xa)))
        return -EINVAL;
    if (!entry)
        entry = XA_ZERO_ENTRY;
    do {
        xas.index = limit.min;
        xas_find_marked(&xas, limit.max, XA_FREE_MARK);
        if (xas.node == XAS_RESTART)
            xas_set_err(&xas, -EBUSY);
        else
            *id = u32(xas.index);
        xas_store(&xas, entry);
        xas_clear_mark(&xas, XA_FREE_MARK);
    } while (__xas_nomem(&xas, gfp));
    return xas_error(&xas);
}

// Wrapping back to min is only for a range that is full above *next: after any other failure
// (no memory) the caller's cursor is kept and the error returned.
int __xa_alloc_cyclic(xarray *xa, u32 *id, void *entry, xa_limit limit, u32 *next, gfp_t gfp)
{
    u32 min = limit.min;
    limit.min = max(min, *next);
    int ret = __xa_alloc(xa, id, entry, limit, gfp);
    if (ret == 0 && (xa->flags & XA_FLAGS_ALLOC_WRAPPED)) {
        xa->flags &= ~XA_FLAGS_ALLOC_WRAPPED;
        ret = 1;
    }
    if (ret == -EBUSY && limit.min > min) {
        limit.min = min;
        ret = __xa_alloc(xa, id, entry, limit, gfp);
        if (ret == 0)
            ret = 1;
    }
    if (ret >= 0) {
        *next = *id + 1;
        if (*next == 0)
            xa->flags |= XA_FLAGS_ALLOC_WRAPPED;
    }
    return ret;
}

// The largest piece starting at first that is one aligned slot run of a single node level and
// ends at or before last.
static void xas_set_range(xarray_cursor *xas, unsigned long first, unsigned long last)
{
    unsigned shift = 0;
    unsigned long sibs = last - first;
    unsigned low = XA_CHUNK_MASK;

    xas_set(xas, first);
    while ((first & XA_CHUNK_MASK) == 0) {
        if (sibs < XA_CHUNK_MASK)
            break;
        if (sibs == XA_CHUNK_MASK && low < XA_CHUNK_MASK)
            break;
        shift += XA_CHUNK_SHIFT;
        if (low == XA_CHUNK_MASK)
            low = sibs & XA_CHUNK_MASK;
        sibs >>= XA_CHUNK_SHIFT;
        first >>= XA_CHUNK_SHIFT;
    }
    unsigned offset = first & XA_CHUNK_MASK;
    if (offset + sibs > XA_CHUNK_MASK)
        sibs = XA_CHUNK_MASK - offset;
    if ((((first + sibs + 1) << shift) - 1) > last)
        sibs -= 1;
    xas->shift = u8(shift);
    xas->extra_slots = u8(sibs);
}

// The pieces are stored until one reaches last; the end is tested before first advances, so a
// range ending at 0xffffffff (where the next first would wrap to 0) ends too.
void *xa_store_range(xarray *xa, unsigned long first, unsigned long last, void *entry, gfp_t gfp)
{
    XA_STATE(xas, xa, 0);
    if (WARN_ON_ONCE(xa_is_internal(entry)))
        return XA_ERROR(-EINVAL);
    if (last < first)
        return XA_ERROR(-EINVAL);
    do {
        xa_lock_type(xa);
        if (entry) {
            unsigned order = last == ~0ul ? 32 : unsigned(__ffs(last + 1));
            xas_set_order(&xas, last, order);
            xas_create(&xas, true);
        }
        for (unsigned long piece = first; !xas_error(&xas);) {
            xas_set_range(&xas, piece, last);
            xas_store(&xas, entry);
            if (xas_error(&xas))
                break;
            unsigned long piece_last = piece + (((xas.extra_slots + 1ul) << xas.shift) - 1);
            if (piece_last >= last)
                break;
            piece = piece_last + 1;
        }
        xa_unlock_type(xa);
    } while (xas_nomem(&xas, gfp));
    return xas_error(&xas) ? xas.node : nullptr;
}

void xa_destroy(xarray *xa)
{
    XA_STATE(xas, xa, 0);
    unsigned long flags;
    xas_lock_irqsave(&xas, flags);
    void *entry = xa->head;
    WRITE_ONCE(xa->head, nullptr);
    xas.node = nullptr; // the marks of the (now empty) head
    xas_init_marks(&xas);
    if (xa_zero_busy(xa))
        xa_mark_clear(xa, XA_FREE_MARK);
    if (xa_is_node(entry))
        xas_free_nodes(&xas, xa_to_node(entry));
    xas_unlock_irqrestore(&xas, flags);
}

void xa_delete_node(radix_tree_node *node, xa_update_node_t update)
{
    xarray_cursor xas = {};
    xas.array = node->array;
    xas.index = static_cast<unsigned long>(node->offset) << (node->shift + XA_CHUNK_SHIFT);
    xas.shift = u8(node->shift + XA_CHUNK_SHIFT);
    xas.offset = node->offset;
    xas.node = node->parent;
    xas.update = update;
    xas_store(&xas, nullptr);
}

// ---- Splitting multi-index entries -----------------------------------------------------------

static void __xas_init_node_for_split(const xarray_cursor *xas, radix_tree_node *node, void *entry)
{
    unsigned mask = xas->extra_slots;
    void *sibling = nullptr;
    node->array = xas->array;
    for (unsigned i = 0; i < XA_CHUNK_SIZE; i++) {
        if ((i & mask) == 0) {
            node->slots[i] = entry;
            sibling = xa_mk_sibling(i);
        } else {
            node->slots[i] = sibling;
        }
    }
}

void xas_split_alloc(xarray_cursor *xas, void *entry, unsigned int order, gfp_t gfp)
{
    unsigned sibs = (1u << (order % XA_CHUNK_SHIFT)) - 1;
    if (WARN_ON(xas->shift + 2 * XA_CHUNK_SHIFT <= order))
        goto nomem;
    if (xas->shift + XA_CHUNK_SHIFT > order)
        return;
    do {
        radix_tree_node *node = xas_cache_alloc(xas, gfp);
        if (!node)
            goto nomem;
        __xas_init_node_for_split(xas, node, entry);
        node->parent = xas->prealloc;
        xas->prealloc = node;
    } while (sibs-- > 0);
    return;
nomem:
    xas_destroy(xas);
    xas_set_err(xas, -ENOMEM);
}

// Publishes child (prepared by __xas_init_node_for_split) in slot offset of node, in place of
// the old entry curr, carrying the slot's marks down.  Returns the change of node's values.
static int xas_install_split_child(xarray_cursor *xas, radix_tree_node *node, radix_tree_node *child,
                                   unsigned offset, void *entry, void *curr, unsigned marks)
{
    child->shift = u8(node->shift - XA_CHUNK_SHIFT);
    child->offset = u8(offset);
    child->count = XA_CHUNK_SIZE;
    child->value_count = xa_is_value(entry) ? XA_CHUNK_SIZE : 0;
    child->parent = node;
    node_set_marks(node, offset, child, xas->extra_slots, marks);
    rcu_assign_pointer(node->slots[offset], xa_mk_node(child));
    xas_update(xas, child);
    return xa_is_value(curr) ? -1 : 0;
}

// Rewrites the slots from the cursor's offset to last (inclusive) of node as entries of the
// cursor's order: each run's first slot holds entry and its marks, the rest siblings.
static int xas_split_in_place(xarray_cursor *xas, radix_tree_node *node, unsigned last, void *entry,
                              void *curr, unsigned marks)
{
    int values = 0;
    unsigned offset = last;
    do {
        unsigned canon = offset - xas->extra_slots;
        node_set_marks(node, canon, nullptr, 0, marks);
        rcu_assign_pointer(node->slots[canon], entry);
        while (offset > canon)
            rcu_assign_pointer(node->slots[offset--], xa_mk_sibling(canon));
        values += (int(xa_is_value(entry)) - int(xa_is_value(curr))) * (xas->extra_slots + 1);
    } while (offset-- > xas->offset);
    return values;
}

// Both splits: the entry of the given order at the cursor becomes entries of the cursor's
// order.  A split one level down takes its new nodes from prealloc (xas_split_alloc prepared
// them); the one-step form makes at most one and prepares it itself.
static void xas_do_split(xarray_cursor *xas, void *entry, unsigned int order, bool one_step)
{
    unsigned sibs = (1u << (order % XA_CHUNK_SHIFT)) - 1;
    void *curr = xas_load(xas);
    radix_tree_node *node = xas->node;
    if (xas_top(node))
        return;
    unsigned marks = node_get_marks(node, xas->offset);
    unsigned offset = xas->offset + sibs;
    int values = 0;
    if (xas->shift < node->shift) {
        if (one_step) {
            // One new node at most: no split of several slots at once, none across two levels.
            unsigned expected_sibs = (1u << ((order - 1) % XA_CHUNK_SHIFT)) - 1;
            if (sibs || xas->extra_slots != expected_sibs) {
                xas_destroy(xas);
                xas_set_err(xas, -EINVAL);
                return;
            }
            if (!xas->prealloc) {
                xas->prealloc = xas_cache_alloc(xas, xas_gfp(xas, GFP_NOWAIT));
                if (!xas->prealloc) {
                    xas_set_err(xas, -ENOMEM);
                    return;
                }
                xas->prealloc->parent = nullptr;
            }
            __xas_init_node_for_split(xas, xas->prealloc, entry);
        } else {
            // Without every prepared node nothing is changed.
            unsigned have = 0;
            for (radix_tree_node *n = xas->prealloc; n && have <= sibs; n = n->parent)
                have++;
            if (WARN_ON_ONCE(have <= sibs)) {
                xas_destroy(xas);
                xas_set_err(xas, -ENOMEM);
                return;
            }
        }
        do {
            radix_tree_node *child = xas->prealloc;
            xas->prealloc = child->parent;
            values += xas_install_split_child(xas, node, child, offset, entry, curr, marks);
        } while (offset-- > xas->offset);
    } else {
        values = xas_split_in_place(xas, node, offset, entry, curr, marks);
    }
    node->value_count = u8(node->value_count + values);
    xas_update(xas, node);
}

void xas_split(xarray_cursor *xas, void *entry, unsigned int order) { xas_do_split(xas, entry, order, false); }

void xas_try_split(xarray_cursor *xas, void *entry, unsigned int order) { xas_do_split(xas, entry, order, true); }

unsigned int xas_try_split_min_order(unsigned int order)
{
    if (order % XA_CHUNK_SHIFT)
        return order - order % XA_CHUNK_SHIFT;
    return order ? order - 1 : 0;
}

} // namespace vorel
