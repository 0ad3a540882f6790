// The maple tree's write side (include/vorel/maple_tree.h): every store classifies itself into
// one of nine kinds, works out how many new nodes it may need and gets them before it touches
// the tree, so that the change itself cannot fail.  Small changes are single-word stores in
// place; anything larger is built in new nodes from a copy plan that gathers the affected data
// (and, where needed, a sibling's) level by level from the leaf up, spreads it over one to three
// new nodes per level, and replaces the old nodes as a whole.
//
// For readers in RCU mode: in-place stores change one slot or pivot word at a time, in an
// order under which every index reads its old or its new entry; appends and three-slot slot
// stores, which would not, are chosen only outside RCU mode.  New nodes are complete before the
// one store that links them; then the children they took over learn their new parent, the
// replaced nodes are marked dead, and they are freed after a grace period.
#include <vorel/bug.h>
#include <vorel/kernel.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "maple_tree.h"

namespace vorel {

// ---- The write state --------------------------------------------------------------------------

struct maple_write_state {
    maple_cursor *mas;
    maple_node *node;
    unsigned long slot_min; // the range of the slot at the cursor's offset
    unsigned long slot_max;
    maple_type type;
    u8 end_offset; // the slot where the written range ends
    unsigned long *pivots;
    unsigned long end_pivot; // the upper bound of the slot at end_offset
    void **slots;
    void *entry;
    void *old_entry; // the entry being overwritten at the start
    u8 vacant_level;     // depth + 1 of the lowest interior node with room for one more slot
    u8 sufficient_level; // depth + 1 of the lowest interior node that stays above its minimum
};

static maple_write_state wr_mas_setup(maple_cursor *mas, void *entry)
{
    maple_write_state wr = {};
    wr.mas = mas;
    wr.entry = entry;
    return wr;
}

// ---- Classification -----------------------------------------------------------------------------

static void mas_wr_prealloc_setup(maple_write_state *wr)
{
    maple_cursor *mas = wr->mas;
    switch (mas->status) {
    case ma_start:
        break;
    case ma_active:
        if (mas->last > mas->max || mas->index < mas->min)
            mas_reset(mas);
        else if (!wr->entry && mte_is_leaf(mas->node) && mas->last == mas->max)
            mas_reset(mas);
        break;
    default:
        mas_reset(mas);
        break;
    }
    wr->old_entry = mas_start(mas);
}

// The slot of index in the cursor's node, and its bounds.
static void mas_wr_walk_descend(maple_write_state *wr)
{
    maple_cursor *mas = wr->mas;
    wr->type = mte_node_type(mas->node);
    wr->node = mas_mn(mas);
    wr->pivots = ma_pivots(wr->node, wr->type);
    wr->slots = ma_slots(wr->node, wr->type);
    mas->end = ma_data_end(wr->node, wr->type, wr->pivots, mas->max);
    u8 offset = 0;
    while (offset < mas->end && wr->pivots[offset] < mas->index)
        offset++;
    mas->offset = offset;
    wr->slot_max = offset < mas->end ? wr->pivots[offset] : mas->max;
    wr->slot_min = mas_safe_min(mas, wr->pivots, offset, wr->type);
}

// Walks down for writing; false when the store spans more than one slot of an interior node or
// ends a leaf other than the rightmost with NULL (a spanning store).
static bool mas_wr_walk(maple_write_state *wr)
{
    maple_cursor *mas = wr->mas;
    while (true) {
        mas_wr_walk_descend(wr);
        bool leaf = ma_is_leaf(wr->type);
        unsigned long bound = leaf ? mas->max : wr->slot_max;
        if (mas->last > bound || (mas->last == bound && !wr->entry && mas->last != MAPLE_INDEX_MAX))
            return false;
        if (leaf) {
            wr->old_entry = wr->slots[mas->offset];
            return true;
        }
        if (mas->end < mt_slots[wr->type] - 1)
            wr->vacant_level = u8(mas->depth + 1);
        if (ma_is_root(wr->node) ? mas->end > 2 : mas->end > mt_min_slots[wr->type] + 1)
            wr->sufficient_level = u8(mas->depth + 1);
        mas->depth++;
        mas->min = wr->slot_min;
        mas->max = wr->slot_max;
        mas->node = static_cast<maple_enode *>(wr->slots[mas->offset]);
        mas->offset = 0;
    }
}

static void mas_wr_end_piv(maple_write_state *wr)
{
    maple_cursor *mas = wr->mas;
    wr->end_offset = mas->offset;
    while (wr->end_offset < mas->end && mas->last > wr->pivots[wr->end_offset])
        wr->end_offset++;
    wr->end_pivot = wr->end_offset < mas->end ? wr->pivots[wr->end_offset] : mas->max;
}

// A NULL store takes in the NULL ranges beside it, so that two NULL ranges never touch.
static void mas_wr_extend_null(maple_write_state *wr)
{
    maple_cursor *mas = wr->mas;
    if (!wr->slots[wr->end_offset]) {
        mas->last = wr->end_pivot;
    } else if (mas->last == wr->end_pivot && wr->end_offset < mas->end && !wr->slots[wr->end_offset + 1]) {
        wr->end_offset++;
        wr->end_pivot = wr->end_offset < mas->end ? wr->pivots[wr->end_offset] : mas->max;
        mas->last = wr->end_pivot;
    }
    if (!wr->old_entry) {
        mas->index = wr->slot_min;
    } else if (mas->index == wr->slot_min && mas->offset && !wr->slots[mas->offset - 1]) {
        mas->offset--;
        wr->slot_max = wr->pivots[mas->offset];
        wr->slot_min = mas->index = mas_safe_min(mas, wr->pivots, mas->offset, wr->type);
    }
}

static u8 mas_wr_new_end(const maple_write_state *wr)
{
    const maple_cursor *mas = wr->mas;
    int new_end = mas->end + 2 - (wr->end_offset - mas->offset);
    if (wr->slot_min == mas->index)
        new_end--;
    if (wr->end_pivot == mas->last)
        new_end--;
    return u8(new_end);
}

static store_type mas_wr_store_type(maple_write_state *wr)
{
    maple_cursor *mas = wr->mas;
    if (!mas_is_active(mas))
        return wr_store_root;
    if (!mas_wr_walk(wr))
        return wr_spanning_store;
    mas_wr_end_piv(wr);
    if (!wr->entry)
        mas_wr_extend_null(wr);
    if (wr->slot_min == mas->index && wr->slot_max == mas->last)
        return wr_exact_fit;
    if (!mas->index && mas->last == MAPLE_INDEX_MAX)
        return wr_new_root;
    u8 new_end = mas_wr_new_end(wr);
    if (new_end < mt_min_slots[wr->type])
        return ma_is_root(wr->node) ? wr_node_store : wr_rebalance;
    if (new_end >= mt_slots[wr->type])
        return wr_split_store;
    bool rcu = mt_in_rcu(mas->tree);
    if (!rcu && mas->offset == mas->end)
        return wr_append;
    if (new_end == mas->end && (!rcu || wr->end_offset == mas->offset + 1))
        return wr_slot_store;
    return wr_node_store;
}

// ---- Preallocation ------------------------------------------------------------------------------

static unsigned long mas_prealloc_calc(maple_write_state *wr, void *entry)
{
    maple_cursor *mas = wr->mas;
    unsigned long h = mas_mt_height(mas);
    unsigned long v = wr->vacant_level, s = min(wr->vacant_level, wr->sufficient_level);
    switch (mas->store_kind) {
    case wr_new_root:
        return 1;
    case wr_store_root:
        if (likely(mas->last || mas->index))
            return 1;
        return xa_is_internal(entry) ? 1 : 0;
    case wr_exact_fit:
    case wr_append:
    case wr_slot_store:
        return 0;
    case wr_node_store:
        return mt_in_rcu(mas->tree) ? 1 : 0;
    case wr_split_store:
        return 2 * (h - v) + 1;
    case wr_rebalance:
        return 2 * (h - s) + 1;
    case wr_spanning_store:
        return 3 * (h - s) + 1;
    case wr_invalid:
        WARN_ON_ONCE(true);
        return 3 * h + 1;
    }
    return 3 * h + 1;
}

// Classifies the store and gets its nodes without blocking (error -ENOMEM in the cursor on
// failure).
static void mas_wr_preallocate(maple_write_state *wr, void *entry)
{
    maple_cursor *mas = wr->mas;
    mas_wr_prealloc_setup(wr);
    mas->store_kind = mas_wr_store_type(wr);
    unsigned long request = mas_prealloc_calc(wr, entry);
    if (!request)
        return;
    mas->nodes_wanted = request;
    mas_alloc_nodes(mas, GFP_NOWAIT);
}

// ---- Linking new nodes --------------------------------------------------------------------------

// Links the cursor's (new) node where old was: in the parent's slot, or in the root word.
static void mas_put_in_tree(maple_cursor *mas, maple_enode *old)
{
    maple_tree *mt = mas->tree;
    if (mte_is_root(mas->node)) {
        rcu_assign_pointer(mt->root, mte_mk_root(mas->node));
    } else {
        void **slots = ma_slots(mte_parent(mas->node), mas_parent_type(mas, mas->node));
        rcu_assign_pointer(slots[mte_parent_slot(mas->node)], static_cast<void *>(mas->node));
    }
    mte_set_node_dead(old);
    ma_free_rcu(mte_to_node(old));
}

// ---- Root stores --------------------------------------------------------------------------------

// One range leaf for a tree that held at most its root entry.
static void mas_root_expand(maple_cursor *mas, void *entry)
{
    maple_tree *mt = mas->tree;
    void *contents = mas_root(mas);
    maple_node *node = mas_pop_node(mas);
    unsigned long *pivots = node->mr32.pivot;
    void **slots = node->mr32.slot;
    node->mr32.parent = mt_root_parent(mt);
    u8 slot = 0;
    if (mas->index) {
        if (contents) {
            slots[slot] = contents;
            pivots[slot++] = 0;
        }
        if (!contents || mas->index > 1) {
            slots[slot] = nullptr;
            pivots[slot++] = mas->index - 1;
        }
    }
    slots[slot] = entry;
    pivots[slot] = mas->last;
    mas->offset = slot;
    if (mas->last != MAPLE_INDEX_MAX) {
        slots[++slot] = nullptr;
        pivots[slot] = MAPLE_INDEX_MAX;
    }
    ma_set_meta(node, maple_leaf_32, 0, slot);
    mas->node = mt_mk_node(node, maple_leaf_32);
    mas->status = ma_active;
    mas->min = 0;
    mas->max = MAPLE_INDEX_MAX;
    mas->end = slot;
    mt_set_height(mt, 1);
    rcu_assign_pointer(mt->root, mte_mk_root(mas->node));
}

static void mas_store_root(maple_cursor *mas, void *entry)
{
    if (!entry) {
        if (!mas->index)
            rcu_assign_pointer(mas->tree->root, nullptr);
    } else if (!mas->index && !mas->last && !xa_is_internal(entry)) {
        rcu_assign_pointer(mas->tree->root, entry);
        mas->status = ma_start;
    } else {
        mas_root_expand(mas, entry);
    }
}

// The store covers the whole index space: the tree becomes one leaf (or empty) and the old
// nodes are destroyed.
static void mas_new_root(maple_cursor *mas, void *entry)
{
    maple_tree *mt = mas->tree;
    void *root = mas_root(mas);
    WARN_ON_ONCE(mas->index || mas->last != MAPLE_INDEX_MAX);
    if (!entry) {
        mt_set_height(mt, 0);
        rcu_assign_pointer(mt->root, nullptr);
        mas->status = ma_start;
        mas->node = nullptr;
    } else {
        maple_node *node = mas_pop_node(mas);
        node->mr32.parent = mt_root_parent(mt);
        node->mr32.slot[0] = entry;
        node->mr32.pivot[0] = MAPLE_INDEX_MAX;
        ma_set_meta(node, maple_leaf_32, 0, 0);
        mas->node = mt_mk_node(node, maple_leaf_32);
        mas->status = ma_active;
        mas->offset = 0;
        mas->end = 0;
        mas->min = 0;
        mas->max = MAPLE_INDEX_MAX;
        mt_set_height(mt, 1);
        rcu_assign_pointer(mt->root, mte_mk_root(mas->node));
    }
    if (xa_is_node(root)) {
        arch_maple_write_point("linked");
        mte_destroy_walk(mte_safe_root(root), mt);
        arch_maple_write_point("replaced nodes dead");
    }
}

// ---- In-place stores ----------------------------------------------------------------------------

// The entry starts in the last used slot (outside RCU mode): one or two new slots at the end.
static void mas_wr_append(maple_write_state *wr, u8 new_end)
{
    maple_cursor *mas = wr->mas;
    void **slots = wr->slots;
    unsigned long *pivots = wr->pivots;
    u8 end = mas->end;
    unsigned long old_pivot = end < mt_pivots[wr->type] ? pivots[end] : mas->max;
    if (new_end < mt_pivots[wr->type]) {
        pivots[new_end] = old_pivot;
        ma_set_meta(wr->node, wr->type, 0, new_end);
    }
    if (new_end == end + 1) {
        if (mas->last == wr->slot_max) {
            // [index, last] ends the node: the old range keeps its head.
            slots[new_end] = wr->entry;
            pivots[end] = mas->index - 1;
            mas->offset = new_end;
        } else {
            // [index, last] starts the old range: the old content keeps the tail.
            slots[new_end] = wr->old_entry;
            slots[end] = wr->entry;
            pivots[end] = mas->last;
        }
    } else {
        slots[new_end] = wr->old_entry;
        slots[end + 1] = wr->entry;
        pivots[end + 1] = mas->last;
        pivots[end] = mas->index - 1;
        mas->offset = u8(end + 1);
    }
    mas->end = new_end;
    if (!wr->old_entry || !wr->entry)
        mas_update_gap(mas);
}

// The number of ranges stays: the entry takes over one slot and moves one pivot (or, outside
// RCU mode, the middle of three).  The slot is written before the pivot, so that a reader sees
// each index in its old or its new range.
static void mas_wr_slot_store(maple_write_state *wr)
{
    maple_cursor *mas = wr->mas;
    u8 offset = mas->offset;
    bool gap = !wr->entry || !wr->old_entry || !wr->slots[wr->end_offset];
    if (wr->end_offset == offset + 1) {
        gap |= !wr->slots[offset + 1];
        if (mas->index == wr->slot_min) {
            rcu_assign_pointer(wr->slots[offset], wr->entry);
            WRITE_ONCE(wr->pivots[offset], mas->last);
        } else {
            rcu_assign_pointer(wr->slots[offset + 1], wr->entry);
            WRITE_ONCE(wr->pivots[offset], mas->index - 1);
            mas->offset++;
        }
    } else {
        WARN_ON_ONCE(mt_in_rcu(mas->tree));
        gap |= !wr->slots[offset + 1];
        wr->slots[offset + 1] = wr->entry;
        wr->pivots[offset] = mas->index - 1;
        wr->pivots[offset + 1] = mas->last;
        mas->offset++;
    }
    if (gap)
        mas_update_gap(mas);
}

// The leaf built anew: in RCU mode in a new node that replaces the old one, otherwise in a
// scratch node copied back over the old one.
static void mas_wr_node_store(maple_write_state *wr, u8 new_end)
{
    maple_cursor *mas = wr->mas;
    bool rcu = mt_in_rcu(mas->tree);
    maple_node scratch;
    maple_node *node;
    if (rcu) {
        node = mas_pop_node(mas);
    } else {
        memset(&scratch, 0, sizeof(scratch));
        node = &scratch;
    }
    maple_type type = wr->type;
    u8 max_piv = mt_pivots[type];
    unsigned long *dst_pivots = ma_pivots(node, type);
    void **dst_slots = ma_slots(node, type);
    node->dense.parent = wr->node->dense.parent;

    u8 offset = mas->offset;
    memcpy(dst_slots, wr->slots, sizeof(void *) * offset);
    memcpy(dst_pivots, wr->pivots, sizeof(unsigned long) * offset);
    u8 dst = offset;
    if (wr->slot_min < mas->index) {
        dst_slots[dst] = wr->old_entry;
        dst_pivots[dst++] = mas->index - 1;
    }
    u8 entry_offset = dst;
    dst_slots[dst] = wr->entry;
    if (dst < max_piv)
        dst_pivots[dst] = mas->last;
    dst++;
    u8 src = wr->end_offset;
    if (wr->end_pivot == mas->last)
        src++;
    for (; src <= mas->end; src++, dst++) {
        dst_slots[dst] = wr->slots[src];
        if (dst < max_piv)
            dst_pivots[dst] = src < mas->end ? wr->pivots[src] : mas->max;
    }
    WARN_ON_ONCE(u8(dst - 1) != new_end);
    ma_set_meta(node, type, 0, new_end);

    if (rcu) {
        maple_enode *old = mas->node;
        mas->node = mt_mk_node(node, type);
        arch_maple_write_point("node built");
        mas_put_in_tree(mas, old);
        arch_maple_write_point("replaced nodes dead");
    } else {
        memcpy(wr->node, node, sizeof(*node));
    }
    mas->end = new_end;
    mas->offset = entry_offset;
    mas_update_gap(mas);
}

// ---- The copy plan ------------------------------------------------------------------------------

// The data of one level, in index order: up to five runs of slots (a left sibling, the left
// node's slots before the change, the simulated node holding the new ranges, the right node's
// slots after it, a right sibling), spread over up to three new nodes.
struct maple_copy_plan {
    struct {
        maple_node *node;
        unsigned long max;
        maple_type type;
    } dst[3];
    struct {
        maple_node *node; // NULL: the simulated node
        unsigned long max;
        maple_type type;
        u8 start, end;
    } src[5];
    // The simulated node (of the copy type): the level's new ranges.
    void *slot[3];
    unsigned long gap[3];
    unsigned long min;
    unsigned long pivot[3];
    u8 end;     // last used slot of the simulated node
    u8 s_count; // sources
    u8 d_count; // destinations
    u8 split;   // every destination but the last takes split + 1 ranges
    u8 data;    // ranges of the level
    u8 height;  // of the new subtree
};

// One end of the run of old slots a level replaces: the node, its bounds, and the first (left)
// or last (right) replaced slot; the right end's is -1 when nothing of that node is replaced.
struct cp_side {
    maple_cursor mas;
    int slot;
};

static void cp_add_src(maple_copy_plan *cp, maple_node *node, maple_type type, unsigned long max, u8 start, u8 end)
{
    auto &s = cp->src[cp->s_count++];
    s.node = node;
    s.type = type;
    s.max = max;
    s.start = start;
    s.end = end;
}

// Range i of the level: its entry (or child), pivot and gap; from_sim says whether it is one
// of the new ranges.
static void cp_item(const maple_copy_plan *cp, unsigned i, void **slot, unsigned long *pivot, unsigned long *gap,
                    bool *from_sim = nullptr)
{
    for (unsigned s = 0; s < cp->s_count; s++) {
        const auto &src = cp->src[s];
        unsigned n = src.end - src.start + 1;
        if (i >= n) {
            i -= n;
            continue;
        }
        unsigned k = src.start + i;
        if (!src.node) {
            *slot = cp->slot[k];
            *pivot = cp->pivot[k];
            *gap = cp->gap[k];
        } else {
            *slot = ma_slots(src.node, src.type)[k];
            *pivot = k < mt_pivots[src.type] ? ma_pivots(src.node, src.type)[k] : src.max;
            unsigned long *gaps = ma_gaps(src.node, src.type);
            *gap = gaps ? gaps[k] : 0;
        }
        if (from_sim)
            *from_sim = !src.node;
        return;
    }
    BUG();
}

static void *cp_item_slot(const maple_copy_plan *cp, unsigned i)
{
    void *slot;
    unsigned long pivot, gap;
    cp_item(cp, i, &slot, &pivot, &gap);
    return slot;
}

// Records the slot of the largest gap of a finished gap range node (its end already set).
static void cp_set_gap_slot(maple_node *node, unsigned long *gaps, maple_type type)
{
    u8 gap_slot;
    ma_max_gap(node, gaps, type, &gap_slot);
    ma_set_meta_gap(node, gap_slot);
}

// How many new nodes the level's data needs and where it splits.
static void dst_setup(maple_copy_plan *cp, maple_type type)
{
    unsigned S = mt_slots[type], D = cp->data;
    if (D <= S) {
        cp->d_count = 1;
        cp->split = u8(D - 1);
    } else if (D < 2 * S) {
        cp->d_count = 2;
        cp->split = u8((D - 1) / 2);
    } else if (D == 2 * S) {
        cp->d_count = 2;
        cp->split = u8((D - 1) / 2);
        if (ma_is_leaf(type) && !cp_item_slot(cp, cp->split)) {
            if (cp->split + 1u < S) {
                cp->split++;
            } else {
                cp->split--;
                if (2 * S - cp->split - 2 >= S) {
                    cp->d_count = 3;
                    cp->split = u8((D + 2) / 3);
                }
            }
        }
    } else {
        cp->d_count = 3;
        cp->split = u8((D + 2) / 3);
    }
}

// Copies count ranges of the level, from range *i on, into a new node.  Children taken from the
// simulated node (new nodes) learn their parent here; old children learn it once the new nodes
// are linked, so that a reader climbing from an old child never reaches an unlinked node.
static unsigned long node_copy(const maple_copy_plan *cp, maple_cursor *mas, maple_node *node, maple_type type,
                               unsigned *i, unsigned count)
{
    void **slots = ma_slots(node, type);
    unsigned long *pivots = ma_pivots(node, type);
    unsigned long *gaps = ma_gaps(node, type);
    maple_enode *enode = mt_mk_node(node, type);
    unsigned long pivot = 0;
    for (unsigned j = 0; j < count; j++, (*i)++) {
        void *slot;
        unsigned long gap;
        bool from_sim;
        cp_item(cp, *i, &slot, &pivot, &gap, &from_sim);
        slots[j] = slot;
        if (j < mt_pivots[type])
            pivots[j] = pivot;
        if (gaps)
            gaps[j] = gap;
        if (!ma_is_leaf(type) && from_sim)
            mas_set_parent(mas, static_cast<maple_enode *>(slot), enode, j);
    }
    return pivot;
}

// A filled node's metadata end and, in a gap range node, the slot of its largest gap.  Its
// unused slots, pivots and gaps are clear already: every node is zeroed when taken.
static void node_finalise(maple_node *node, maple_type type, unsigned count)
{
    ma_set_meta(node, type, 0, u8(count - 1));
    if (unsigned long *gaps = ma_gaps(node, type))
        cp_set_gap_slot(node, gaps, type);
}

// Fills the destinations in index order.  A destination that is not the last and would end with
// a NULL range hands that range to the next one.
static void cp_data_write(maple_copy_plan *cp, maple_cursor *mas, maple_type type)
{
    unsigned i = 0, D = cp->data;
    for (unsigned d = 0; d < cp->d_count; d++) {
        bool last_dst = d == cp->d_count - 1u;
        unsigned count = last_dst ? D - i : cp->split + 1u;
        if (!last_dst && ma_is_leaf(type) && !cp_item_slot(cp, i + count - 1))
            count--;
        if (count > mt_slots[type]) {
            WARN_ON_ONCE(true);
            count = mt_slots[type];
        }
        maple_node *node = mas_pop_node(mas);
        cp->dst[d].node = node;
        cp->dst[d].type = type;
        cp->dst[d].max = node_copy(cp, mas, node, type, &i, count);
        node_finalise(node, type, count);
    }
    WARN_ON_ONCE(i != D);
}

// The destinations become the simulated node of the level above.
static void cp_dst_to_slots(maple_copy_plan *cp, maple_cursor *mas, unsigned long min)
{
    bool alloc = mt_is_alloc(mas->tree);
    cp->min = min;
    for (unsigned d = 0; d < cp->d_count; d++) {
        auto &dst = cp->dst[d];
        cp->slot[d] = mt_mk_node(dst.node, dst.type);
        cp->pivot[d] = dst.max;
        cp->gap[d] = 0;
        if (alloc) {
            if (ma_is_leaf(dst.type)) {
                cp->gap[d] = ma_leaf_max_gap(dst.node, dst.type, min, dst.max, ma_pivots(dst.node, dst.type),
                                             ma_slots(dst.node, dst.type));
            } else {
                cp->gap[d] = ma_gaps(dst.node, dst.type)[ma_meta_gap(dst.node)];
            }
        }
        min = dst.max + 1;
    }
    cp->end = u8(cp->d_count - 1);
}

// A sibling under the same parent (left or right); false when there is none.
static bool mas_sibling(const maple_cursor *mas, bool right, maple_cursor *sib)
{
    if (mte_is_root(mas->node))
        return false;
    *sib = *mas;
    if (mas_ascend(sib))
        BUG();
    u8 pend = mas_data_end(sib);
    if (right) {
        if (sib->offset >= pend)
            return false;
        sib->offset++;
    } else {
        if (!sib->offset)
            return false;
        sib->offset--;
    }
    mas_descend(sib);
    sib->end = mas_data_end(sib);
    return true;
}

// The neighbour at the same level (right or left), climbing as far as needed.
static bool mas_neighbour(const maple_cursor *mas, bool right, maple_cursor *out)
{
    if (right ? mas->max == MAPLE_INDEX_MAX : mas->min == 0)
        return false;
    *out = *mas;
    unsigned level = 0;
    while (true) {
        BUG_ON(mte_is_root(out->node));
        if (mas_ascend(out))
            BUG();
        level++;
        if (right ? out->offset < mas_data_end(out) : out->offset > 0)
            break;
    }
    if (right)
        out->offset++;
    else
        out->offset--;
    while (level--) {
        mas_descend(out);
        if (level)
            out->offset = right ? 0 : mas_data_end(out);
    }
    out->end = mas_data_end(out);
    return true;
}

// After the new top is linked: every old child of a new node is told its new parent.  New
// children already know theirs.
static void mas_adopt_children(maple_cursor *mas, maple_enode *enode)
{
    if (mte_is_leaf(enode))
        return;
    maple_node *node = mte_to_node(enode);
    maple_type type = mte_node_type(enode);
    void **slots = ma_slots(node, type);
    u8 end = ma_interior_end(node, type);
    for (unsigned i = 0; i <= end; i++) {
        auto *child = static_cast<maple_enode *>(slots[i]);
        if (mte_parent(child) == node && mte_parent_slot(child) == i && !mte_is_root(child))
            mas_adopt_children(mas, child);
        else
            mas_set_parent(mas, child, enode, i);
    }
}

// After the new top is linked and has adopted the old children it keeps: the old nodes under
// old that no new node took over are marked dead and freed after a grace period; subtrees that
// lie wholly inside the written range [wmin, wmax] are destroyed.
static void mas_topiary_free(maple_cursor *mas, maple_enode *old, unsigned long min, unsigned long max,
                             unsigned long wmin, unsigned long wmax)
{
    maple_node *node = mte_to_node(old);
    maple_type type = mte_node_type(old);
    if (!ma_is_leaf(type)) {
        unsigned long *pivots = ma_pivots(node, type);
        void **slots = ma_slots(node, type);
        u8 end = ma_data_end(node, type, pivots, max);
        unsigned long cmin = min;
        for (unsigned i = 0; i <= end; i++) {
            auto *child = static_cast<maple_enode *>(slots[i]);
            unsigned long cmax = i < end ? pivots[i] : max;
            if (mte_parent(child) == node) {
                if (wmin <= cmin && cmax <= wmax)
                    mte_destroy_walk(child, mas->tree);
                else
                    mas_topiary_free(mas, child, cmin, cmax, wmin, wmax);
            }
            cmin = cmax + 1;
        }
    }
    mte_set_node_dead(old);
    ma_free_rcu(node);
}

// Links the new subtree top in place of old (of [min, max]) with one store, has the old
// children it keeps adopted, and takes the replaced nodes out.
static void mas_topiary_replace(maple_cursor *mas, maple_enode *old, maple_enode *top, unsigned long min,
                                unsigned long max, unsigned height)
{
    maple_tree *mt = mas->tree;
    maple_node *top_node = mte_to_node(top);
    bool root = mte_is_root(old);
    top_node->dense.parent = root ? mt_root_parent(mt) : mte_to_node(old)->dense.parent;
    smp_wmb();
    if (root) {
        mt_set_height(mt, height);
        rcu_assign_pointer(mt->root, mte_mk_root(top));
    } else {
        void **slots = ma_slots(mte_parent(top), mas_parent_type(mas, top));
        rcu_assign_pointer(slots[mte_parent_slot(top)], static_cast<void *>(top));
    }
    arch_maple_write_point("linked");
    mas_adopt_children(mas, top);
    arch_maple_write_point("adopted");
    mas_topiary_free(mas, old, min, max, mas->index, mas->last);
    arch_maple_write_point("replaced nodes dead");
}

// Installs the new subtree top in place of old (of [min, max]); then the gaps above are
// updated and the cursor walks again to its range.
static void mas_wmb_replace(maple_cursor *mas, maple_enode *old, maple_enode *top, unsigned long min,
                            unsigned long max, unsigned height)
{
    maple_tree *mt = mas->tree;
    bool root = mte_is_root(old);
    mas_topiary_replace(mas, old, top, min, max, height);
    if (!root && mt_is_alloc(mt)) {
        maple_cursor up = *mas;
        up.node = top;
        up.min = min;
        up.max = max;
        mas_update_gap(&up);
    }
    mas_reset(mas);
    do
        mas_state_walk(mas);
    while (mas_is_start(mas));
}

// Whether the level's run is the one node that covers the whole index space, the root: its new
// nodes then make the top of the tree, under a new root when there is more than one.
static bool cp_is_new_root(const cp_side *l, const cp_side *r)
{
    return l->mas.node == r->mas.node && mte_is_root(l->mas.node);
}

// The sibling choice: a sibling to spread a node that overflows, or to fill one that would fall
// below its minimum (a spanning store looks as far as the next node at the level).
static void push_data_sib(const cp_side *l, const cp_side *r, unsigned D, maple_type type, store_type kind,
                          maple_cursor *lsib, bool *has_l, maple_cursor *rsib, bool *has_r)
{
    unsigned S = mt_slots[type];
    if (D > S && kind != wr_spanning_store) {
        if (mas_sibling(&l->mas, false, lsib) && lsib->end + D + 1 < 2 * S)
            *has_l = true;
        else if (mas_sibling(&r->mas, true, rsib) && rsib->end + D + 1 < 2 * S)
            *has_r = true;
    } else if (kind != wr_split_store && D <= mt_min_slots[type]) {
        if (kind == wr_rebalance) {
            if (mas_sibling(&r->mas, true, rsib))
                *has_r = true;
            else if (mas_sibling(&l->mas, false, lsib))
                *has_l = true;
        } else if (mas_neighbour(&r->mas, true, rsib)) {
            *has_r = true;
        } else if (mas_neighbour(&l->mas, false, lsib)) {
            *has_l = true;
        }
    }
}

// The level's sources in index order (a left sibling, the left node's slots before the change,
// the simulated node, the right node's slots after it, a right sibling) and its data count.
static void multi_src_setup(maple_copy_plan *cp, const cp_side *l, const cp_side *r, maple_type type,
                            const maple_cursor *lsib, const maple_cursor *rsib)
{
    cp->s_count = 0;
    if (lsib)
        cp_add_src(cp, mas_mn(lsib), type, lsib->max, 0, lsib->end);
    if (l->slot)
        cp_add_src(cp, mas_mn(&l->mas), type, l->mas.max, 0, u8(l->slot - 1));
    cp_add_src(cp, nullptr, maple_copy, cp->pivot[cp->end], 0, cp->end);
    if (r->slot < r->mas.end)
        cp_add_src(cp, mas_mn(&r->mas), type, r->mas.max, u8(r->slot + 1), r->mas.end);
    if (rsib)
        cp_add_src(cp, mas_mn(rsib), type, rsib->max, 0, rsib->end);
    unsigned D = 0;
    for (unsigned s = 0; s < cp->s_count; s++)
        D += cp->src[s].end - cp->src[s].start + 1u;
    cp->data = u8(D);
}

// One end of the replaced run moves up a level: to its parent, the slot it sits in.
static void wr_mas_ascend(cp_side *side)
{
    if (mas_ascend(&side->mas))
        BUG();
    side->slot = side->mas.offset;
    side->mas.end = mas_data_end(&side->mas);
}

// The copy plan at work: from the leaf up, each level's data (the old slots around the change,
// the new ranges, maybe a sibling's slots) is written into new nodes, which become the new ranges
// of the level above, until one node replaces one old node with no sibling involved, or the root
// is reached.
static void mas_wr_copy(maple_cursor *mas, maple_copy_plan *cp, cp_side *l, cp_side *r, store_type kind)
{
    maple_tree *mt = mas->tree;
    maple_type type = mte_node_type(l->mas.node);
    cp->height = 1;
    while (true) {
        unsigned D = l->slot + (cp->end + 1u) + (r->mas.end - r->slot);
        bool same = l->mas.node == r->mas.node;
        bool at_root = cp_is_new_root(l, r);

        // A root left with one child gives way to it, and so does each new node below that
        // has a single child (a store that kept only one side of the whole index space).
        if (at_root && !ma_is_leaf(type) && D == 1) {
            auto *child = static_cast<maple_enode *>(cp->slot[0]);
            unsigned height = cp->height - 1u;
            while (!mte_is_leaf(child)) {
                maple_node *single = mte_to_node(child);
                maple_type stype = mte_node_type(child);
                if (ma_data_end(single, stype, ma_pivots(single, stype), MAPLE_INDEX_MAX))
                    break;
                child = static_cast<maple_enode *>(ma_slots(single, stype)[0]);
                mt_free_one(single);
                height--;
            }
            mas_wmb_replace(mas, l->mas.node, child, 0, MAPLE_INDEX_MAX, height);
            return;
        }

        maple_cursor lsib, rsib;
        bool has_l = false, has_r = false;
        if (!at_root)
            push_data_sib(l, r, D, type, kind, &lsib, &has_l, &rsib, &has_r);
        multi_src_setup(cp, l, r, type, has_l ? &lsib : nullptr, has_r ? &rsib : nullptr);
        unsigned long min = has_l ? lsib.min : l->mas.min;

        dst_setup(cp, type);
        cp_data_write(cp, mas, type);
        arch_maple_write_point("level built");

        if (at_root) {
            if (cp->d_count == 1) {
                mas_wmb_replace(mas, l->mas.node, mt_mk_node(cp->dst[0].node, type), 0, MAPLE_INDEX_MAX,
                                cp->height);
                return;
            }
            // A new root over the destinations.
            cp_dst_to_slots(cp, mas, min);
            maple_type rtype = mt_interior_type(mt);
            maple_node *root = mas_pop_node(mas);
            maple_enode *eroot = mt_mk_node(root, rtype);
            void **slots = ma_slots(root, rtype);
            unsigned long *pivots = ma_pivots(root, rtype);
            unsigned long *gaps = ma_gaps(root, rtype);
            for (unsigned d = 0; d < cp->d_count; d++) {
                slots[d] = cp->slot[d];
                pivots[d] = cp->pivot[d];
                if (gaps)
                    gaps[d] = cp->gap[d];
                mas_set_parent(mas, static_cast<maple_enode *>(cp->slot[d]), eroot, d);
            }
            node_finalise(root, rtype, cp->d_count);
            mas_wmb_replace(mas, l->mas.node, eroot, 0, MAPLE_INDEX_MAX, cp->height + 1u);
            return;
        }
        if (same && cp->d_count == 1 && !has_l && !has_r) {
            mas_wmb_replace(mas, l->mas.node, mt_mk_node(cp->dst[0].node, type), l->mas.min, l->mas.max,
                            mas_mt_height(mas));
            return;
        }

        // Up a level: the replaced run widens to the siblings taken.
        cp_dst_to_slots(cp, mas, min);
        if (has_l)
            l->mas = lsib;
        if (has_r)
            r->mas = rsib;
        wr_mas_ascend(l);
        wr_mas_ascend(r);
        type = mt_interior_type(mt);
        cp->height++;
    }
}

// The leaf's new ranges: the old content's head, the entry, the old end slot's tail.
static void cp_leaf_init(maple_copy_plan *cp, unsigned long slot_min, void *head, void *entry, void *tail,
                         unsigned long index, unsigned long last, unsigned long end_pivot)
{
    u8 n = 0;
    cp->min = slot_min;
    if (slot_min < index) {
        cp->slot[n] = head;
        cp->gap[n] = 0;
        cp->pivot[n++] = index - 1;
    }
    cp->slot[n] = entry;
    cp->gap[n] = 0;
    cp->pivot[n++] = last;
    if (end_pivot > last) {
        cp->slot[n] = tail;
        cp->gap[n] = 0;
        cp->pivot[n++] = end_pivot;
    }
    cp->end = u8(n - 1);
}

// Split and rebalance: the leaf the cursor is on changes, with a sibling where needed.
static void mas_wr_split_or_rebalance(maple_write_state *wr, store_type kind)
{
    maple_cursor *mas = wr->mas;
    maple_copy_plan cp = {};
    cp_side l = {*mas, mas->offset};
    cp_side r = {*mas, wr->end_offset};
    cp_leaf_init(&cp, wr->slot_min, wr->old_entry, wr->entry, wr->slots[wr->end_offset], mas->index, mas->last,
                 wr->end_pivot);
    mas_wr_copy(mas, &cp, &l, &r, kind);
}

static void mas_wr_split(maple_write_state *wr) { mas_wr_split_or_rebalance(wr, wr_split_store); }
static void mas_wr_rebalance(maple_write_state *wr) { mas_wr_split_or_rebalance(wr, wr_rebalance); }

// Walks a copy of the cursor from the root to the leaf holding index.
static void *mas_wr_walk_index(maple_cursor *mas, unsigned long index, maple_cursor *out)
{
    *out = *mas;
    out->index = out->last = index;
    mas_reset(out);
    mas_start(out);
    return mtree_range_walk(out);
}

// The store spans leaves: the left end is the leaf holding index, the right end the leaf
// holding last + 1 (the first range the store leaves standing), both widened over NULL
// neighbours for a NULL store.
static void mas_wr_spanning_store(maple_write_state *wr)
{
    maple_cursor *mas = wr->mas;
    void *entry = wr->entry;
    unsigned long index = mas->index, last = mas->last;
    maple_cursor lm, rm;
    void *l_content = mas_wr_walk_index(mas, index, &lm);
    void *r_content = mas_wr_walk_index(mas, last == MAPLE_INDEX_MAX ? last : last + 1, &rm);
    maple_type ltype = mte_node_type(lm.node), rtype = mte_node_type(rm.node);
    void **l_slots = ma_slots(mas_mn(&lm), ltype);
    unsigned long *l_pivots = ma_pivots(mas_mn(&lm), ltype);
    void **r_slots = ma_slots(mas_mn(&rm), rtype);

    int l_slot = lm.offset;
    unsigned long slot_min = lm.index;
    int r_slot;
    unsigned long end_pivot = last;
    if (last == MAPLE_INDEX_MAX) {
        r_slot = rm.offset;
    } else if (rm.index <= last) {
        r_slot = rm.offset;
        end_pivot = rm.last;
    } else {
        r_slot = rm.offset - 1;
        r_content = nullptr;
    }
    if (!entry) {
        if (slot_min < index && !l_content) {
            index = slot_min;
        } else if (slot_min == index && l_slot && !l_slots[l_slot - 1]) {
            l_slot--;
            index = slot_min = mas_safe_min(&lm, l_pivots, l_slot, ltype);
        }
        if (end_pivot > last && !r_content) {
            last = end_pivot;
        } else if (end_pivot == last && last != MAPLE_INDEX_MAX && !r_slots[r_slot + 1]) {
            r_slot++;
            last = end_pivot = rm.last;
        }
    }
    mas->index = index;
    mas->last = last;
    if (!index && last == MAPLE_INDEX_MAX) {
        mas_new_root(mas, entry);
        return;
    }
    maple_copy_plan cp = {};
    cp_leaf_init(&cp, slot_min, l_content, entry, r_content, index, last, end_pivot);
    cp_side l = {lm, l_slot};
    cp_side r = {rm, r_slot};
    mas_wr_copy(mas, &cp, &l, &r, wr_spanning_store);
}

// ---- Dispatch -----------------------------------------------------------------------------------

static void mas_wr_store_entry(maple_write_state *wr)
{
    maple_cursor *mas = wr->mas;
    switch (mas->store_kind) {
    case wr_exact_fit:
        rcu_assign_pointer(wr->slots[mas->offset], wr->entry);
        if (!!wr->entry ^ !!wr->old_entry)
            mas_update_gap(mas);
        break;
    case wr_append:
        mas_wr_append(wr, mas_wr_new_end(wr));
        break;
    case wr_slot_store:
        mas_wr_slot_store(wr);
        break;
    case wr_node_store:
        mas_wr_node_store(wr, mas_wr_new_end(wr));
        break;
    case wr_spanning_store:
        mas_wr_spanning_store(wr);
        break;
    case wr_split_store:
        mas_wr_split(wr);
        break;
    case wr_rebalance:
        mas_wr_rebalance(wr);
        break;
    case wr_new_root:
        mas_new_root(mas, wr->entry);
        break;
    case wr_store_root:
        mas_store_root(mas, wr->entry);
        break;
    case wr_invalid:
        BUG();
    }
}

// ---- Cursor calls -------------------------------------------------------------------------------

void *mas_store(maple_cursor *mas, void *entry)
{
    maple_write_state wr = wr_mas_setup(mas, entry);
    if (unlikely(mas->last < mas->index)) {
        mas_set_err(mas, -EINVAL);
        return nullptr;
    }
    if (mas->flags & MA_STATE_PREALLOC) {
        mas_wr_prealloc_setup(&wr);
        mas->store_kind = mas_wr_store_type(&wr);
        mas_wr_store_entry(&wr);
        BUG_ON(mas_is_err(mas));
        return wr.old_entry;
    }
    mas_wr_preallocate(&wr, entry);
    if (mas_is_err(mas))
        return nullptr;
    mas_wr_store_entry(&wr);
    mas_destroy(mas);
    return wr.old_entry;
}

int mas_store_gfp(maple_cursor *mas, void *entry, gfp_t gfp)
{
    unsigned long index = mas->index, last = mas->last;
    if (unlikely(last < index))
        return -EINVAL;
    maple_write_state wr;
    while (true) {
        wr = wr_mas_setup(mas, entry);
        mas_wr_preallocate(&wr, entry);
        if (!mas_nomem(mas, gfp))
            break;
        if (!entry)
            __mas_set_range(mas, index, last);
    }
    if (mas_is_err(mas)) {
        int ret = mas_error(mas);
        mas_destroy(mas);
        return ret;
    }
    mas_wr_store_entry(&wr);
    mas_destroy(mas);
    return 0;
}

void mas_store_prealloc(maple_cursor *mas, void *entry)
{
    maple_write_state wr = wr_mas_setup(mas, entry);
    mas_wr_prealloc_setup(&wr);
    mas->store_kind = mas_wr_store_type(&wr);
    mas_wr_store_entry(&wr);
    BUG_ON(mas_is_err(mas));
    mas_destroy(mas);
}

unsigned long mas_store_request(maple_cursor *mas, void *entry)
{
    maple_write_state wr = wr_mas_setup(mas, entry);
    mas_wr_prealloc_setup(&wr);
    mas->store_kind = mas_wr_store_type(&wr);
    return mas_prealloc_calc(&wr, entry);
}

int mas_preallocate(maple_cursor *mas, void *entry, gfp_t gfp)
{
    unsigned long request = mas_store_request(mas, entry);
    if (request) {
        mas->flags &= u8(~MA_STATE_PREALLOC);
        mas->nodes_wanted = request;
        mas_alloc_nodes(mas, gfp);
        if (mas_is_err(mas)) {
            mas_destroy(mas);
            mas_reset(mas);
            return -ENOMEM;
        }
    }
    mas->flags |= MA_STATE_PREALLOC;
    return 0;
}

// Whether the tree's only leaf holds an entry.
static bool mas_leaf_has_entry(const maple_write_state *wr)
{
    for (unsigned i = 0; i <= wr->mas->end; i++)
        if (wr->slots[i])
            return true;
    return false;
}

void mas_insert(maple_cursor *mas, void *entry)
{
    maple_write_state wr = wr_mas_setup(mas, entry);
    if (unlikely(mas->last < mas->index)) {
        mas_set_err(mas, -EINVAL);
        return;
    }
    mas_wr_prealloc_setup(&wr);
    if (wr.old_entry)
        goto exists;
    mas->store_kind = mas_wr_store_type(&wr);
    switch (mas->store_kind) {
    case wr_store_root:
        break;
    case wr_new_root:
        // [0, top] over a tree of one leaf: only when that leaf holds nothing.
        if (mas_leaf_has_entry(&wr))
            goto exists;
        break;
    case wr_spanning_store:
        goto exists;
    default:
        if (wr.old_entry || wr.slot_max < mas->last)
            goto exists;
        break;
    }
    {
        unsigned long request = mas_prealloc_calc(&wr, entry);
        if (request) {
            mas->nodes_wanted = request;
            mas_alloc_nodes(mas, GFP_NOWAIT);
            if (mas_is_err(mas))
                return;
        }
    }
    mas_wr_store_entry(&wr);
    return;
exists:
    mas_set_err(mas, -EEXIST);
}

void *mas_erase(maple_cursor *mas)
{
    void *entry = mas_walk(mas);
    if (!entry)
        return nullptr;
    unsigned long index = mas->index, last = mas->last;
    while (true) {
        mas_reset(mas);
        mas->index = index;
        mas->last = last;
        maple_write_state wr = wr_mas_setup(mas, nullptr);
        mas_wr_preallocate(&wr, nullptr);
        if (mas_nomem(mas, GFP_KERNEL))
            continue;
        if (!mas_is_err(mas))
            mas_wr_store_entry(&wr);
        break;
    }
    // Without the nodes for it the entry stays, so it is not reported as erased: a caller that
    // freed what it got back would leave the tree pointing at freed memory.  The cursor keeps
    // -ENOMEM.
    if (mas_is_err(mas))
        entry = nullptr;
    mas_destroy(mas);
    return entry;
}

bool mas_nomem(maple_cursor *mas, gfp_t gfp)
{
    if (likely(!mas_is_err(mas) || mas_error(mas) != -ENOMEM))
        return false;
    if (gfpflags_allow_blocking(gfp) && !mt_external_lock(mas->tree)) {
        mtree_unlock(mas->tree);
        mas_alloc_nodes(mas, gfp);
        mtree_lock(mas->tree);
    } else {
        mas_alloc_nodes(mas, gfp);
    }
    if (mas->nodes_wanted)
        return false;
    mas->status = ma_start;
    mas->node = nullptr;
    return true;
}

// ---- Tree-level calls ---------------------------------------------------------------------------

// The argument checks of the tree-level stores: advanced entries (with a once-only warning) and
// ranges that end before they start.
static int mt_store_args(void *entry, unsigned long first, unsigned long last)
{
    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return -EINVAL;
    return first > last ? -EINVAL : 0;
}

int mtree_store_range(maple_tree *mt, unsigned long index, unsigned long last, void *entry, gfp_t gfp)
{
    if (int err = mt_store_args(entry, index, last))
        return err;
    MA_STATE(mas, mt, index, last);
    mtree_lock(mt);
    int ret = mas_store_gfp(&mas, entry, gfp);
    mtree_unlock(mt);
    return ret;
}

int mtree_store(maple_tree *mt, unsigned long index, void *entry, gfp_t gfp)
{
    return mtree_store_range(mt, index, index, entry, gfp);
}

int mtree_insert_range(maple_tree *mt, unsigned long first, unsigned long last, void *entry, gfp_t gfp)
{
    if (int err = mt_store_args(entry, first, last))
        return err;
    MA_STATE(mas, mt, first, last);
    mtree_lock(mt);
    do
        mas_insert(&mas, entry);
    while (mas_nomem(&mas, gfp));
    mtree_unlock(mt);
    int ret = mas_error(&mas);
    mas_destroy(&mas);
    return ret;
}

int mtree_insert(maple_tree *mt, unsigned long index, void *entry, gfp_t gfp)
{
    return mtree_insert_range(mt, index, index, entry, gfp);
}

void *mtree_erase(maple_tree *mt, unsigned long index)
{
    MA_STATE(mas, mt, index, index);
    mtree_lock(mt);
    void *entry = mas_erase(&mas);
    mtree_unlock(mt);
    return entry;
}

} // namespace vorel
