// The maple tree's nodes and read side (include/vorel/maple_tree.h): the node cache and the
// cursor's preallocation, parent words and dead nodes, and every walk: the lock-free lookups,
// the cursor's walks and the stepping calls forward and back, range by range or entry by entry.
//
// Readers take only the RCU read lock, so every walk reads a node's words first and then checks
// that the node is not dead: a dead node's contents may be reused for the freeing walk's
// records, and a walk that finds its node dead starts again from the root, where the new tree
// is.  A dead node's memory stays valid until the grace period ends.
#include <vorel/bug.h>
#include <vorel/kernel.h>
#include <vorel/rcupdate_inline.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "maple_tree.h"

namespace vorel {

constinit kmem_cache *maple_node_cache = nullptr;

void maple_tree_init()
{
    cache_create_args args = {};
    args.align = sizeof(maple_node);
    args.sheaf_capacity = 32;
    maple_node_cache = __kmem_cache_create_args("maple_node", sizeof(maple_node), &args, SLABF_PANIC);
}

// ---- Nodes in and out ---------------------------------------------------------------------------

void mt_free_one(maple_node *node) { kmem_cache_free(maple_node_cache, node); }
void mt_free_bulk(size_t count, void **nodes) { kmem_cache_free_bulk(maple_node_cache, count, nodes); }

void ma_free_rcu(maple_node *node)
{
    WARN_ON(!ma_dead_node(node));
    kvfree_call_rcu(&node->dead.rcu, node);
}

maple_node *mas_pop_node(maple_cursor *mas)
{
    maple_node *node = nullptr;
    if (mas->spare_node) {
        node = mas->spare_node;
        mas->spare_node = nullptr;
    } else if (mas->sheaf && kmem_cache_sheaf_size(mas->sheaf)) {
        node = static_cast<maple_node *>(kmem_cache_alloc_from_sheaf_noprof(maple_node_cache, GFP_NOWAIT, mas->sheaf));
    }
    if (unlikely(!node)) {
        // The count promised this node: a store may not fail half-way, so take one now.
        WARN_ON_ONCE(true);
        node = static_cast<maple_node *>(kmem_cache_alloc(maple_node_cache, GFP_NOWAIT | __GFP_NOWARN));
        BUG_ON(!node);
    }
    memset(node, 0, sizeof(*node));
    return node;
}

void mas_alloc_nodes(maple_cursor *mas, gfp_t gfp)
{
    unsigned long wanted = mas->nodes_wanted;
    if (!wanted)
        return;
    if (wanted == 1 && !mas->sheaf) {
        if (!mas->spare_node) {
            mas->spare_node = static_cast<maple_node *>(kmem_cache_alloc(maple_node_cache, gfp));
            if (!mas->spare_node)
                goto nomem;
        }
        mas->nodes_wanted = 0;
        return;
    }
    if (mas->spare_node) {
        mt_free_one(mas->spare_node);
        mas->spare_node = nullptr;
    }
    if (mas->sheaf) {
        if (kmem_cache_sheaf_size(mas->sheaf) < wanted &&
            kmem_cache_refill_sheaf(maple_node_cache, gfp, &mas->sheaf, unsigned(wanted)))
            goto nomem;
    } else {
        mas->sheaf = kmem_cache_prefill_sheaf(maple_node_cache, gfp, unsigned(wanted));
        if (!mas->sheaf)
            goto nomem;
    }
    mas->nodes_wanted = 0;
    return;
nomem:
    mas_set_err(mas, -ENOMEM);
}

// Returns the nodes a store did not use.
static void mas_empty_nodes(maple_cursor *mas)
{
    if (mas->sheaf) {
        kmem_cache_return_sheaf(maple_node_cache, GFP_NOWAIT, mas->sheaf);
        mas->sheaf = nullptr;
    }
    if (mas->spare_node) {
        mt_free_one(mas->spare_node);
        mas->spare_node = nullptr;
    }
    mas->nodes_wanted = 0;
}

void mas_destroy(maple_cursor *mas)
{
    mas->flags &= u8(~MA_STATE_PREALLOC);
    mas_empty_nodes(mas);
}

// ---- Parent words and the tree's height --------------------------------------------------------

maple_type mas_parent_type(const maple_cursor *mas, const maple_enode *node)
{
    unsigned long word = ma_parent_word(mte_to_node(node));
    if (word & MAPLE_PARENT_ROOT)
        return maple_dense;
    BUG_ON((word & MAPLE_PARENT_RANGE) != MAPLE_PARENT_RANGE);
    return mt_interior_type(mas->tree);
}

void mas_set_parent(const maple_cursor *mas, maple_enode *node, const maple_enode *parent, unsigned slot)
{
    BUG_ON(ma_is_leaf(mte_node_type(parent)));
    BUG_ON(slot >= MAPLE_RANGE32_SLOTS);
    (void)mas;
    unsigned long word = mt_word(mte_to_node(parent)) | slot << MAPLE_PARENT_SLOT_SHIFT | MAPLE_PARENT_RANGE;
    WRITE_ONCE(mte_to_node(node)->dense.parent, reinterpret_cast<maple_pnode *>(word));
}

void mt_set_height(maple_tree *mt, unsigned height)
{
    BUG_ON(height > MAPLE_HEIGHT_MAX);
    mt->flags = (mt->flags & ~MT_FLAGS_HEIGHT_MASK) | height << MT_FLAGS_HEIGHT_OFFSET;
}

u8 mas_data_end(maple_cursor *mas)
{
    maple_node *node = mas_mn(mas);
    maple_type type = mte_node_type(mas->node);
    u8 end = ma_data_end(node, type, ma_pivots(node, type), mas->max);
    if (unlikely(ma_dead_node(node)))
        return 0;
    return end;
}

// ---- Walks --------------------------------------------------------------------------------------

void __mas_set_range(maple_cursor *mas, unsigned long start, unsigned long last)
{
    WARN_ON(mas_is_active(mas) && (mas->index > start || mas->last < start));
    mas->index = start;
    mas->last = last;
}

void *mas_start(maple_cursor *mas)
{
    if (likely(mas_is_start(mas))) {
        mas->min = 0;
        mas->max = MAPLE_INDEX_MAX;
        mas->depth = 0;
    retry:
        void *root = mas_root(mas);
        if (likely(xa_is_node(root))) {
            mas->status = ma_active;
            mas->node = mte_safe_root(root);
            mas->offset = 0;
            if (mte_dead_node(mas->node))
                goto retry;
            return nullptr;
        }
        mas->node = nullptr;
        mas->offset = MAPLE_NODE_SLOTS;
        if (!root) {
            mas->status = ma_none;
            return nullptr;
        }
        mas->status = ma_root;
        return mas->index ? nullptr : root;
    }
    return nullptr;
}

void *mtree_range_walk(maple_cursor *mas)
{
    maple_enode *next = mas->node;
    unsigned long min = mas->min, max = mas->max;
    while (true) {
        unsigned long prev_min = min, prev_max = max;
        maple_node *node = mte_to_node(next);
        maple_type type = mte_node_type(next);
        unsigned long *pivots = ma_pivots(node, type);
        u8 end = ma_data_end(node, type, pivots, max);
        u8 offset = 0;
        if (unlikely(ma_is_dense(type))) {
            offset = u8(min_t<unsigned long>(mas->index - min, end));
            min = max = min + offset;
        } else {
            while (offset < end && mt_pivot(pivots, offset) < mas->index)
                offset++;
            if (offset < end)
                max = mt_pivot(pivots, offset);
            if (offset)
                min = mt_pivot(pivots, offset - 1) + 1;
        }
        void *slot = mt_slot(ma_slots(node, type), offset);
        if (unlikely(ma_dead_node(node))) {
            mas_reset(mas);
            return nullptr;
        }
        if (ma_is_leaf(type)) {
            mas->offset = offset;
            mas->index = min;
            mas->last = max;
            mas->min = prev_min;
            mas->max = prev_max;
            mas->node = next;
            mas->end = end;
            return slot;
        }
        mas->depth++;
        next = static_cast<maple_enode *>(slot);
    }
}

void *mas_state_walk(maple_cursor *mas)
{
    void *entry = mas_start(mas);
    if (mas_is_none(mas))
        return nullptr;
    if (mas_is_root(mas))
        return entry;
    return mtree_range_walk(mas);
}

// Walks to index from the root, again while a dead node sends the walk back; in the root and
// none states the bounds say where the single entry is (index 0) and where nothing is.
static void *mas_walk_from_root(maple_cursor *mas)
{
    void *entry;
    mas->status = ma_start;
    do
        entry = mas_state_walk(mas);
    while (mas_is_start(mas));
    if (mas_is_root(mas)) {
        if (!mas->index) {
            mas->last = 0;
            return entry;
        }
        mas->index = 1;
        mas->last = MAPLE_INDEX_MAX;
        mas->status = ma_none;
        return nullptr;
    }
    if (mas_is_none(mas)) {
        mas->index = 0;
        mas->last = MAPLE_INDEX_MAX;
    }
    return entry;
}

void *mas_walk(maple_cursor *mas) { return mas_walk_from_root(mas); }

void *mtree_load(maple_tree *mt, unsigned long index)
{
    MA_STATE(mas, mt, index, index);
    void *entry;
    rcu_read_lock();
retry:
    entry = mas_start(&mas);
    if (mas_is_none(&mas))
        goto unlock;
    if (mas_is_root(&mas)) {
        if (index)
            entry = nullptr;
        goto unlock;
    }
    {
        maple_enode *next = mas.node;
        unsigned long min = 0;
        while (true) {
            maple_node *node = mte_to_node(next);
            maple_type type = mte_node_type(next);
            unsigned long *pivots = ma_pivots(node, type);
            unsigned offset = 0;
            if (unlikely(ma_is_dense(type))) {
                offset = min_t<unsigned long>(index - min, MAPLE_NODE_SLOTS - 1);
            } else {
                while (offset < mt_pivots[type] && mt_pivot(pivots, offset) < index)
                    offset++;
                if (offset)
                    min = mt_pivot(pivots, offset - 1) + 1;
            }
            entry = mt_slot(ma_slots(node, type), offset);
            if (unlikely(ma_dead_node(node))) {
                mas_reset(&mas);
                goto retry;
            }
            if (ma_is_leaf(type))
                break;
            next = static_cast<maple_enode *>(entry);
        }
    }
unlock:
    rcu_read_unlock();
    return xa_is_zero(entry) ? nullptr : entry;
}

void mas_descend(maple_cursor *mas)
{
    maple_node *node = mas_mn(mas);
    maple_type type = mte_node_type(mas->node);
    unsigned long *pivots = ma_pivots(node, type);
    if (mas->offset)
        mas->min = mt_pivot(pivots, mas->offset - 1) + 1;
    if (mas->offset < mt_pivots[type])
        mas->max = mt_pivot(pivots, mas->offset);
    mas->node = static_cast<maple_enode *>(mt_slot(ma_slots(node, type), mas->offset));
}

int mas_ascend(maple_cursor *mas)
{
    maple_node *a_node = mas_mn(mas);
    if (ma_is_root(a_node)) {
        mas->offset = 0;
        return 0;
    }
    maple_node *p_node = mte_parent(mas->node);
    if (unlikely(a_node == p_node))
        return 1;
    maple_type a_type = mas_parent_type(mas, mas->node);
    mas->offset = u8(mte_parent_slot(mas->node));
    maple_enode *a_enode = mt_mk_node(p_node, a_type);
    // The parent word may have changed while it was read.
    if (unlikely(p_node != mte_parent(mas->node)))
        return 1;
    mas->node = a_enode;
    if (ma_is_root(p_node)) {
        mas->min = 0;
        mas->max = MAPLE_INDEX_MAX;
        return ma_dead_node(p_node);
    }

    // The parent's bounds: its minimum is the node's own when the node sits in slot 0, its
    // maximum the top when the node's is; the rest comes from the first ancestor that stores it.
    bool set_min = false, set_max = false;
    unsigned long min = 0, max = MAPLE_INDEX_MAX;
    if (!mas->offset) {
        min = mas->min;
        set_min = true;
    }
    if (mas->max == MAPLE_INDEX_MAX)
        set_max = true;
    maple_enode *cur = a_enode;
    while (!set_min || !set_max) {
        maple_node *cur_node = mte_to_node(cur);
        if (ma_is_root(cur_node))
            break;
        maple_node *parent = mte_parent(cur);
        if (unlikely(parent == cur_node))
            return 1;
        maple_type ptype = mas_parent_type(mas, cur);
        unsigned slot = mte_parent_slot(cur);
        unsigned long *pivots = ma_pivots(parent, ptype);
        if (!set_min && slot) {
            set_min = true;
            min = mt_pivot(pivots, slot - 1) + 1;
        }
        if (!set_max && slot < mt_pivots[ptype]) {
            set_max = true;
            max = mt_pivot(pivots, slot);
        }
        if (unlikely(ma_dead_node(parent)))
            return 1;
        cur = mt_mk_node(parent, ptype);
    }
    mas->min = min;
    mas->max = max;
    return ma_dead_node(p_node);
}

// ---- Stepping -----------------------------------------------------------------------------------

// Walks again from the root to index after a dead node, and lands on the range holding it.
static void mas_rewalk(maple_cursor *mas, unsigned long index)
{
    mas->index = mas->last = index;
    mas_walk_from_root(mas);
}

// Moves to the first leaf after the current one: climbs to the first ancestor whose offset is
// below its data end, takes its next slot and descends along slot 0.  1: no leaf starts at or
// below max; -1: a dead node was met.
static int mas_next_node(maple_cursor *mas, unsigned long max)
{
    if (mas->max >= max)
        return 1;
    maple_node *node = mas_mn(mas);
    unsigned level = 0;
    u8 end;
    do {
        if (ma_is_root(node))
            return 1;
        if (mas_ascend(mas))
            return -1;
        level++;
        node = mas_mn(mas);
        end = mas_data_end(mas);
        if (unlikely(ma_dead_node(node)))
            return -1;
    } while (mas->offset >= end);
    mas->offset++;
    while (level--) {
        node = mas_mn(mas);
        mas_descend(mas);
        if (unlikely(ma_dead_node(node)))
            return -1;
        mas->offset = 0;
    }
    mas->end = mas_data_end(mas);
    if (unlikely(mte_dead_node(mas->node)))
        return -1;
    return 0;
}

// The mirror: the last leaf before the current one, climbing to the first ancestor with an
// offset above 0 and descending along the last used slot of each level.
static int mas_prev_node(maple_cursor *mas, unsigned long min)
{
    if (mas->min <= min)
        return 1;
    maple_node *node = mas_mn(mas);
    unsigned level = 0;
    do {
        if (ma_is_root(node))
            return 1;
        if (mas_ascend(mas))
            return -1;
        level++;
        node = mas_mn(mas);
        if (unlikely(ma_dead_node(node)))
            return -1;
    } while (!mas->offset);
    mas->offset--;
    while (level--) {
        node = mas_mn(mas);
        mas_descend(mas);
        if (unlikely(ma_dead_node(node)))
            return -1;
        mas->offset = mas_data_end(mas);
    }
    mas->end = mas->offset;
    if (unlikely(mte_dead_node(mas->node)))
        return -1;
    return 0;
}

void *mas_next_slot(maple_cursor *mas, unsigned long max, bool empty)
{
    unsigned long save_point = mas->last;
    while (true) {
        if (!mas_is_active(mas))
            return nullptr;
        if (mas->last >= max) {
            mas->status = ma_overflow;
            return nullptr;
        }
        maple_node *node = mas_mn(mas);
        maple_type type = mte_node_type(mas->node);
        unsigned long pivot;
        if (mas->offset < mas->end) {
            mas->offset++;
            pivot = mas_safe_pivot(mas, ma_pivots(node, type), mas->offset, type);
            if (mas->offset == mas->end)
                pivot = mas->max;
        } else {
            int r = mas_next_node(mas, max);
            if (r > 0) {
                mas->status = ma_overflow;
                return nullptr;
            }
            if (r < 0) {
                mas_rewalk(mas, save_point);
                continue;
            }
            node = mas_mn(mas);
            type = mte_node_type(mas->node);
            pivot = mas->end ? mas_safe_pivot(mas, ma_pivots(node, type), 0, type) : mas->max;
        }
        void *entry = mt_slot(ma_slots(node, type), mas->offset);
        if (unlikely(ma_dead_node(node))) {
            mas_rewalk(mas, save_point);
            continue;
        }
        mas->index = mas->last + 1;
        mas->last = pivot;
        save_point = mas->last;
        if (entry || empty)
            return entry;
    }
}

void *mas_prev_slot(maple_cursor *mas, unsigned long min, bool empty)
{
    unsigned long save_point = mas->index;
    while (true) {
        if (!mas_is_active(mas))
            return nullptr;
        if (mas->index <= min) {
            mas->status = ma_underflow;
            return nullptr;
        }
        maple_node *node = mas_mn(mas);
        maple_type type = mte_node_type(mas->node);
        if (mas->offset) {
            mas->offset--;
        } else {
            int r = mas_prev_node(mas, min);
            if (r > 0) {
                mas->status = ma_underflow;
                return nullptr;
            }
            if (r < 0) {
                mas_rewalk(mas, save_point);
                continue;
            }
            node = mas_mn(mas);
            type = mte_node_type(mas->node);
        }
        unsigned long start = mas_safe_min(mas, ma_pivots(node, type), mas->offset, type);
        void *entry = mt_slot(ma_slots(node, type), mas->offset);
        if (unlikely(ma_dead_node(node))) {
            mas_rewalk(mas, save_point);
            continue;
        }
        mas->last = mas->index - 1;
        mas->index = start;
        save_point = mas->index;
        if (entry || empty)
            return entry;
    }
}

// The single entry of a root-state tree lies at index 0: stepping forward from it finds
// nothing, with the cursor on the rest of the index space.
static void mas_past_root(maple_cursor *mas)
{
    mas->index = 1;
    mas->last = MAPLE_INDEX_MAX;
    mas->status = ma_none;
}

// Stepping back to index 0 of a root-state tree from past it: the root entry, when min allows.
static bool mas_back_to_root(maple_cursor *mas, unsigned long min, void **entry)
{
    void *root = mas_root(mas);
    if (!root || xa_is_node(root) || min || !mas->index)
        return false;
    mas->index = mas->last = 0;
    mas->node = nullptr;
    mas->offset = MAPLE_NODE_SLOTS;
    mas->status = ma_root;
    *entry = root;
    return true;
}

// A walk at the cursor's index for the stepping calls' set-up: true when the caller returns
// *entry at once (the walk found an entry, or the tree holds nothing to step through).
static bool mas_setup_walk(maple_cursor *mas, void **entry, bool found_returns)
{
    *entry = mas_walk_from_root(mas);
    if (mas_is_none(mas) || mas_is_root(mas))
        return true;
    return found_returns && *entry;
}

// Set-up of mas_next and mas_next_range: true when the call is done and returns *entry.
static bool mas_next_setup(maple_cursor *mas, unsigned long max, void **entry)
{
    *entry = nullptr;
    switch (mas->status) {
    case ma_active:
        if (mas->last >= max) {
            mas->status = ma_overflow;
            return true;
        }
        return false;
    case ma_start:
    case ma_pause:
    case ma_none:
        if (mas_setup_walk(mas, entry, false)) {
            if (mas_is_root(mas)) {
                *entry = nullptr;
                mas_past_root(mas);
            }
            return true;
        }
        return false;
    case ma_overflow:
        mas->status = ma_active;
        return false;
    case ma_underflow:
        return mas_setup_walk(mas, entry, true);
    case ma_root:
        mas_past_root(mas);
        return true;
    case ma_error:
        return true;
    }
    return true;
}

// A step forward, to the next entry or (empty) the next range.
static void *mas_step_next(maple_cursor *mas, unsigned long max, bool empty)
{
    void *entry;
    if (mas_next_setup(mas, max, &entry))
        return entry;
    return mas_next_slot(mas, max, empty);
}

void *mas_next(maple_cursor *mas, unsigned long max) { return mas_step_next(mas, max, false); }
void *mas_next_range(maple_cursor *mas, unsigned long max) { return mas_step_next(mas, max, true); }

// Set-up of mas_prev and mas_prev_range.
static bool mas_prev_setup(maple_cursor *mas, unsigned long min, void **entry)
{
    *entry = nullptr;
    switch (mas->status) {
    case ma_active:
        if (mas->index <= min) {
            mas->status = ma_underflow;
            return true;
        }
        return false;
    case ma_start:
    case ma_pause:
    case ma_none:
        if (mas_setup_walk(mas, entry, false)) {
            if (mas_is_none(mas) && mas_back_to_root(mas, min, entry))
                return true;
            *entry = nullptr;
            if (mas_is_root(mas))
                mas->status = ma_underflow;
            return true;
        }
        return false;
    case ma_underflow:
        mas->status = ma_active;
        return false;
    case ma_overflow:
        return mas_setup_walk(mas, entry, true);
    case ma_root:
        mas->status = ma_underflow;
        return true;
    case ma_error:
        return true;
    }
    return true;
}

static void *mas_step_prev(maple_cursor *mas, unsigned long min, bool empty)
{
    void *entry;
    if (mas_prev_setup(mas, min, &entry))
        return entry;
    return mas_prev_slot(mas, min, empty);
}

void *mas_prev(maple_cursor *mas, unsigned long min) { return mas_step_prev(mas, min, false); }
void *mas_prev_range(maple_cursor *mas, unsigned long min) { return mas_step_prev(mas, min, true); }

// A find that stepped past its bound leaves the cursor active on the range it reached, so that
// the next find goes on from there.
static void mas_may_activate(maple_cursor *mas)
{
    if (mas->status == ma_overflow || mas->status == ma_underflow)
        mas->status = ma_active;
}

// Set-up of mas_find: true when the call is done and returns *entry.
static bool mas_find_setup(maple_cursor *mas, unsigned long max, void **entry)
{
    *entry = nullptr;
    switch (mas->status) {
    case ma_active:
        return mas->last >= max;
    case ma_start:
        if (mas->index > max)
            return true;
        break;
    case ma_pause:
        if (mas->last >= max)
            return true;
        mas->index = mas->last + 1;
        break;
    case ma_none:
        if (mas->last >= max)
            return true;
        mas->index = mas->last;
        break;
    case ma_overflow:
        if (mas->last >= max)
            return true;
        break;
    case ma_underflow:
        if (mas->index >= max) {
            mas->status = ma_overflow;
            return true;
        }
        break;
    case ma_root:
        mas_past_root(mas);
        return true;
    case ma_error:
        return true;
    }
    if (mas_setup_walk(mas, entry, true)) {
        if (mas_is_none(mas))
            *entry = nullptr;
        return true;
    }
    return false;
}

void *mas_find(maple_cursor *mas, unsigned long max)
{
    void *entry;
    if (mas_find_setup(mas, max, &entry))
        return entry;
    entry = mas_next_slot(mas, max, false);
    mas_may_activate(mas);
    return entry;
}

// Set-up of mas_find_rev and mas_find_range_rev, the mirror of mas_find's.
static bool mas_find_rev_setup(maple_cursor *mas, unsigned long min, void **entry)
{
    *entry = nullptr;
    switch (mas->status) {
    case ma_active:
        return mas->index <= min;
    case ma_start:
        if (mas->index < min)
            return true;
        break;
    case ma_pause:
        if (mas->index <= min)
            return true;
        mas->index = mas->index - 1;
        break;
    case ma_none:
        if (mas->index <= min)
            return true;
        break;
    case ma_underflow:
        if (mas->index <= min)
            return true;
        break;
    case ma_overflow:
        if (mas->last <= min) {
            mas->status = ma_underflow;
            return true;
        }
        break;
    case ma_root:
        mas->status = ma_underflow;
        return true;
    case ma_error:
        return true;
    }
    if (mas_setup_walk(mas, entry, true)) {
        if (mas_is_none(mas)) {
            *entry = nullptr;
            mas_back_to_root(mas, min, entry);
        }
        return true;
    }
    return false;
}

// A reverse find, of the previous entry or (empty) the previous range; the cursor stays active
// when it ran below min.
static void *mas_find_prev(maple_cursor *mas, unsigned long min, bool empty)
{
    void *entry;
    if (mas_find_rev_setup(mas, min, &entry))
        return entry;
    entry = mas_prev_slot(mas, min, empty);
    mas_may_activate(mas);
    return entry;
}

void *mas_find_rev(maple_cursor *mas, unsigned long min) { return mas_find_prev(mas, min, false); }
void *mas_find_range_rev(maple_cursor *mas, unsigned long min) { return mas_find_prev(mas, min, true); }

// ---- Lock-free lookups ----------------------------------------------------------------------------

// mt_find's usual case without a cursor: a tree of range nodes whose walk to index meets no
// dead node and ends on an entry.  The same descent as mtree_range_walk; the entry and the end of
// its range, or false for anything else (an empty tree or a root entry, a dense node, a dead
// node, nothing at index), which the cursor's walk then handles.
static __always_inline bool mt_find_walk(maple_tree *mt, unsigned long index, void **found, unsigned long *last)
{
    void *root = rcu_dereference(mt->root);
    if (!xa_is_node(root))
        return false;
    maple_enode *next = mte_safe_root(root);
    unsigned long max = MAPLE_INDEX_MAX;
    while (true) {
        maple_node *node = mte_to_node(next);
        maple_type type = mte_node_type(next);
        if (unlikely(ma_is_dense(type)))
            return false;
        unsigned long *pivots = ma_pivots(node, type);
        u8 end = ma_data_end(node, type, pivots, max);
        u8 offset = 0;
        while (offset < end && mt_pivot(pivots, offset) < index)
            offset++;
        if (offset < end)
            max = mt_pivot(pivots, offset);
        void *slot = mt_slot(ma_slots(node, type), offset);
        if (unlikely(ma_dead_node(node)))
            return false;
        if (ma_is_leaf(type)) {
            if (!slot || xa_is_zero(slot))
                return false;
            *found = slot;
            *last = max;
            return true;
        }
        next = static_cast<maple_enode *>(slot);
    }
}

// mt_find past its usual case, inside the read side the caller entered: the cursor's walk to
// index, then on to the next entry up to max.
static noinline void *mt_find_cursor(maple_tree *mt, unsigned long *index, unsigned long max, task_struct *t)
{
    void *entry;
    MA_STATE(mas, mt, *index, *index);
    entry = mas_walk_from_root(&mas);
    if (xa_is_zero(entry))
        entry = nullptr;
    while (!entry && mas_is_active(&mas) && mas.last < max) {
        entry = mas_next_slot(&mas, max, false);
        if (xa_is_zero(entry))
            entry = nullptr;
    }
    rcu_read_unlock_inline(t);
    if (entry)
        *index = mas.last + 1;
    return entry;
}

// mt_find's steps with the read side in line (every area look-up, each page fault's, comes
// here); next: *index becomes the index after the entry's range on the direct walk.
template <bool next>
static __always_inline void *mt_find_inline(maple_tree *mt, unsigned long *index, unsigned long max)
{
    void *entry;
    task_struct *t = current;
    rcu_read_lock_inline(t);
    unsigned long last;
    if (unlikely(!mt_find_walk(mt, *index, &entry, &last)))
        return mt_find_cursor(mt, index, max, t);
    if (next)
        *index = last + 1;
    rcu_read_unlock_inline(t);
    return entry;
}

void *mt_find(maple_tree *mt, unsigned long *index, unsigned long max)
{
    if (*index > max)
        return nullptr;
    return mt_find_inline<true>(mt, index, max);
}

void *mt_find_from(maple_tree *mt, unsigned long index) { return mt_find_inline<false>(mt, &index, MAPLE_INDEX_MAX); }

void *mt_find_holding_locked(maple_tree *mt, unsigned long index)
{
    void *entry;
    unsigned long last;
    return mt_find_walk(mt, index, &entry, &last) ? entry : nullptr;
}

void *mt_find_after(maple_tree *mt, unsigned long *index, unsigned long max)
{
    if (!*index)
        return nullptr;
    return mt_find(mt, index, max);
}

void *mt_next(maple_tree *mt, unsigned long index, unsigned long max)
{
    MA_STATE(mas, mt, index, index);
    rcu_read_lock();
    void *entry = mas_next(&mas, max);
    while (xa_is_zero(entry))
        entry = mas_next(&mas, max);
    rcu_read_unlock();
    return entry;
}

void *mt_prev(maple_tree *mt, unsigned long index, unsigned long min)
{
    MA_STATE(mas, mt, index, index);
    rcu_read_lock();
    void *entry = mas_prev(&mas, min);
    while (xa_is_zero(entry))
        entry = mas_prev(&mas, min);
    rcu_read_unlock();
    return entry;
}

} // namespace vorel
