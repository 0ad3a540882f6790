// Gaps of the maple tree's allocation trees (include/vorel/maple_tree.h), the searches for free
// ranges built on them, and the allocating stores.
//
// In an allocation tree every interior node (of the gap range type) records in gap[i] the
// largest run of consecutive NULL indices anywhere below slot i, and in its metadata the slot
// of the largest of them; leaves keep no gaps and their largest run is counted when needed.
// Every store that makes or fills a NULL range carries the leaf's new largest run up the tree.
#include <vorel/bug.h>
#include <vorel/kernel.h>

#include "maple_tree.h"

namespace vorel {

// ---- Gaps ---------------------------------------------------------------------------------------

unsigned long ma_leaf_max_gap(maple_node *node, maple_type type, unsigned long min, unsigned long max,
                              unsigned long *pivots, void **slots)
{
    if (unlikely(ma_is_dense(type))) {
        unsigned long gap = 0, run = 0;
        for (unsigned i = 0; i < mt_slots[type]; i++) {
            run = slots[i] ? 0 : run + 1;
            gap = run > gap ? run : gap;
        }
        return gap;
    }
    unsigned long gap = 0;
    unsigned i = 1;
    u8 end = ma_data_end(node, type, pivots, max);
    if (!slots[0]) {
        // A leaf that is NULL throughout [0, top] would need 2^32: it counts one less.
        gap = end ? pivots[0] - min + 1 : max - min + (min || max != MAPLE_INDEX_MAX ? 1 : 0);
        i = 2;
    }
    if (!end)
        return gap;
    u8 last = end;
    if (max == MAPLE_INDEX_MAX && !slots[end]) {
        // The NULL run at the top of the index space: [pivot[end - 1] + 1, 0xffffffff].
        unsigned long top = MAPLE_INDEX_MAX - pivots[end - 1];
        if (top > pivots[end - 1] - min)
            return top;
        gap = top > gap ? top : gap;
        last = u8(end - 1);
    }
    for (; i <= last; i++) {
        if (slots[i])
            continue;
        unsigned long hi = i < end ? pivots[i] : max;
        unsigned long run = hi - pivots[i - 1];
        gap = run > gap ? run : gap;
        i++; // two NULL ranges never touch
    }
    return gap;
}

unsigned long ma_max_gap(maple_node *node, unsigned long *gaps, maple_type type, u8 *offset)
{
    u8 end = ma_data_end(node, type, ma_pivots(node, type), 0);
    unsigned long max = 0;
    u8 at = 0;
    for (int i = end; i >= 0; i--) {
        if (gaps[i] > max) {
            max = gaps[i];
            at = u8(i);
        }
    }
    *offset = at;
    return max;
}

unsigned long mas_max_gap(maple_cursor *mas)
{
    maple_node *node = mas_mn(mas);
    maple_type type = mte_node_type(mas->node);
    if (ma_is_leaf(type))
        return ma_leaf_max_gap(node, type, mas->min, mas->max, ma_pivots(node, type), ma_slots(node, type));
    return ma_gaps(node, type)[ma_meta_gap(node)];
}

// Stores new as the gap of the parent's slot offset and carries the parent's largest gap up
// while it changes.
static void mas_parent_gap(maple_cursor *mas, unsigned offset, unsigned long new_gap)
{
    maple_enode *child = mas->node;
    while (true) {
        maple_node *pnode = mte_parent(child);
        maple_type ptype = mas_parent_type(mas, child);
        BUG_ON(ptype != maple_arange_32);
        unsigned long *gaps = ma_gaps(pnode, ptype);
        u8 meta_offset = ma_meta_gap(pnode);
        unsigned long meta_gap = gaps[meta_offset];
        gaps[offset] = new_gap;
        if (meta_gap == new_gap)
            return;
        if (offset != meta_offset) {
            if (meta_gap > new_gap)
                return;
            ma_set_meta_gap(pnode, u8(offset));
        } else if (new_gap < meta_gap) {
            new_gap = ma_max_gap(pnode, gaps, ptype, &meta_offset);
            ma_set_meta_gap(pnode, meta_offset);
        }
        if (ma_is_root(pnode))
            return;
        child = mt_mk_node(pnode, ptype);
        offset = mte_parent_slot(child);
    }
}

void mas_update_gap(maple_cursor *mas)
{
    if (!mt_is_alloc(mas->tree))
        return;
    if (mte_is_root(mas->node))
        return;
    unsigned long max_gap = mas_max_gap(mas);
    unsigned pslot = mte_parent_slot(mas->node);
    unsigned long *pgaps = ma_gaps(mte_parent(mas->node), mas_parent_type(mas, mas->node));
    BUG_ON(!pgaps);
    if (pgaps[pslot] != max_gap)
        mas_parent_gap(mas, pslot, max_gap);
}

// ---- Searches -----------------------------------------------------------------------------------

// Whether [lo, hi] holds size indices (without overflowing on the whole index space).
static bool mt_run_fits(unsigned long lo, unsigned long hi, unsigned long size)
{
    return lo <= hi && hi - lo >= size - 1;
}

// The next node of the same level (or, rev, the previous one): climbs while at the end (the
// start) of a node, then takes the next (previous) slot; -EBUSY at the end (start) of the root.
static bool mas_move_node(maple_cursor *mas, bool rev)
{
    if (mas_is_err(mas))
        return false;
    do {
        if (mte_is_root(mas->node)) {
            mas_set_err(mas, -EBUSY);
            return false;
        }
        if (mas_ascend(mas))
            BUG();
    } while (rev ? !mas->offset : mas->offset >= mas_data_end(mas));
    mas->offset = u8(rev ? mas->offset - 1 : mas->offset + 1);
    return true;
}

static bool mas_skip_node(maple_cursor *mas) { return mas_move_node(mas, false); }
static bool mas_rewind_node(maple_cursor *mas) { return mas_move_node(mas, true); }

// Scans the cursor's node from its offset for a slot whose run can hold size indices inside
// [index, last]: enters a fitting interior slot (false, the walk goes on), or stops at a
// fitting leaf slot (true, index set) or on -EBUSY (true).  False with the node unchanged:
// the node had no fit.
static bool mas_anode_descend(maple_cursor *mas, unsigned long size)
{
    maple_node *node = mas_mn(mas);
    maple_type type = mte_node_type(mas->node);
    unsigned long *pivots = ma_pivots(node, type);
    void **slots = ma_slots(node, type);
    unsigned long *gaps = ma_gaps(node, type);
    u8 end = mas_data_end(mas);
    u8 offset = mas->offset;
    unsigned long lo = mas_safe_min(mas, pivots, offset, type);
    for (; offset <= end; offset++) {
        unsigned long pivot = offset < end ? mas_safe_pivot(mas, pivots, offset, type) : mas->max;
        if (mas->index <= pivot) {
            bool fits = false;
            if (gaps)
                fits = gaps[offset] >= size;
            else if (!slots[offset])
                fits = mt_run_fits(max(mas->index, lo), min(pivot, mas->last), size);
            if (fits) {
                if (ma_is_leaf(type)) {
                    mas->offset = offset;
                    mas->index = max(mas->index, lo);
                    mas->end = end;
                    return true;
                }
                mas->node = static_cast<maple_enode *>(slots[offset]);
                mas->min = lo;
                mas->max = pivot;
                mas->offset = 0;
                return false;
            }
        }
        if (mas->last <= pivot) {
            mas_set_err(mas, -EBUSY);
            return true;
        }
        lo = pivot + 1;
    }
    mas->offset = offset;
    return false;
}

// The searches' common start: the argument checks, then a walk from the root or, for a cursor
// left by an earlier search, two slots back (or the next or the previous node).
static int mas_search_setup(maple_cursor *mas, unsigned long min, unsigned long max, unsigned long size, bool rev)
{
    if (min > max || !size || max - min < size - 1)
        return -EINVAL;
    if (mas_is_active(mas)) {
        if (mas->offset >= 2)
            mas->offset = u8(mas->offset - 2);
        else if (!(rev ? mas_rewind_node(mas) : mas_skip_node(mas)))
            return -EBUSY;
    } else {
        mas_reset(mas);
        mas_start(mas);
        if (rev && mas_is_active(mas))
            mas->offset = mas_data_end(mas);
    }
    return 0;
}

static bool mas_rev_anode_descend(maple_cursor *mas, unsigned long size);

// Scans node after node until a scan stops at a fit or an error.
static int mas_search_walk(maple_cursor *mas, unsigned long size, bool rev)
{
    while (true) {
        maple_enode *at = mas->node;
        if (rev ? mas_rev_anode_descend(mas, size) : mas_anode_descend(mas, size))
            break;
        if (at == mas->node && !(rev ? mas_rewind_node(mas) : mas_skip_node(mas)))
            break;
    }
    return mas_error(mas);
}

int mas_empty_area(maple_cursor *mas, unsigned long min, unsigned long max, unsigned long size)
{
    if (int err = mas_search_setup(mas, min, max, size, false))
        return err;
    if (mas_is_none(mas) || mas_is_root(mas)) {
        if (mas_is_root(mas) && !min) {
            if (!max || max < size)
                return -EBUSY;
            min = 1;
        }
        mas->index = min;
        mas->last = min + size - 1;
        return 0;
    }
    mas->index = min;
    mas->last = max;
    if (int err = mas_search_walk(mas, size, false))
        return err;
    mas->last = mas->index + size - 1;
    return 0;
}

// The reverse scan of one node, from its offset down: the mirror of mas_anode_descend, where a
// fitting leaf slot gives the highest run (its end the lower of the slot's end and last).
static bool mas_rev_anode_descend(maple_cursor *mas, unsigned long size)
{
    maple_node *node = mas_mn(mas);
    maple_type type = mte_node_type(mas->node);
    unsigned long *pivots = ma_pivots(node, type);
    void **slots = ma_slots(node, type);
    unsigned long *gaps = ma_gaps(node, type);
    u8 end = mas_data_end(mas);
    int offset = min<int>(mas->offset, end);
    for (; offset >= 0; offset--) {
        unsigned long pivot = offset < end ? mas_safe_pivot(mas, pivots, unsigned(offset), type) : mas->max;
        unsigned long lo = mas_safe_min(mas, pivots, unsigned(offset), type);
        if (lo > mas->last)
            continue;
        if (pivot < mas->index)
            break;
        bool fits = false;
        if (pivot - mas->index >= size - 1) {
            if (gaps)
                fits = gaps[offset] >= size;
            else if (!slots[offset])
                fits = mt_run_fits(max(mas->index, lo), min(pivot, mas->last), size);
        }
        if (fits) {
            if (ma_is_leaf(type)) {
                mas->offset = u8(offset);
                mas->end = end;
                mas->last = min(pivot, mas->last);
                mas->index = mas->last - size + 1;
                return true;
            }
            mas->node = static_cast<maple_enode *>(slots[offset]);
            mas->min = lo;
            mas->max = pivot;
            mas->offset = mas_data_end(mas);
            return false;
        }
        if (lo <= mas->index)
            break;
    }
    if (offset >= 0) {
        // Nothing lower inside [index, last].
        mas_set_err(mas, -EBUSY);
        return true;
    }
    mas->offset = 0;
    return false;
}

int mas_empty_area_rev(maple_cursor *mas, unsigned long min, unsigned long max, unsigned long size)
{
    if (int err = mas_search_setup(mas, min, max, size, true))
        return err;
    if (mas_is_none(mas) || mas_is_root(mas)) {
        if (mas_is_root(mas) && !min && (!max || max < size))
            return -EBUSY;
        mas->index = max - size + 1;
        mas->last = max;
        return 0;
    }
    mas->index = min;
    mas->last = max;
    return mas_search_walk(mas, size, true);
}

// ---- Allocating stores --------------------------------------------------------------------------

static int mt_alloc_check(maple_tree *mt, void *entry)
{
    if (!mt_is_alloc(mt))
        return -EINVAL;
    if (WARN_ON_ONCE(mt_is_reserved(entry)))
        return -EINVAL;
    // Storing NULL would allocate nothing and hand the same range out again.
    if (!entry)
        return -EINVAL;
    return 0;
}

static int mtree_alloc_any(maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
                           unsigned long min, unsigned long max, gfp_t gfp, bool rev)
{
    int ret = mt_alloc_check(mt, entry);
    if (ret)
        return ret;
    MA_STATE(mas, mt, 0, 0);
    mtree_lock(mt);
    while (true) {
        ret = rev ? mas_empty_area_rev(&mas, min, max, size) : mas_empty_area(&mas, min, max, size);
        if (ret)
            break;
        mas_insert(&mas, entry);
        // The lock may have been dropped for the allocation: search again.
        if (mas_nomem(&mas, gfp))
            continue;
        ret = mas_error(&mas);
        if (!ret)
            *startp = mas.index;
        break;
    }
    mtree_unlock(mt);
    mas_destroy(&mas);
    return ret;
}

int mtree_alloc_range(maple_tree *mt, unsigned long *startp, void *entry, unsigned long size, unsigned long min,
                      unsigned long max, gfp_t gfp)
{
    return mtree_alloc_any(mt, startp, entry, size, min, max, gfp, false);
}

int mtree_alloc_rrange(maple_tree *mt, unsigned long *startp, void *entry, unsigned long size, unsigned long min,
                       unsigned long max, gfp_t gfp)
{
    return mtree_alloc_any(mt, startp, entry, size, min, max, gfp, true);
}

int mas_alloc_cyclic(maple_cursor *mas, unsigned long *startp, void *entry, unsigned long range_lo,
                     unsigned long range_hi, unsigned long *next, gfp_t gfp)
{
    maple_tree *mt = mas->tree;
    unsigned long lo = max(*next, range_lo);
    int ret;
    while (true) {
        bool wrapped = false;
        ret = mas_empty_area(mas, lo, range_hi, 1);
        if (!ret && (mt->flags & MT_FLAGS_ALLOC_WRAPPED))
            wrapped = true;
        if (ret < 0 && lo > range_lo) {
            mas_reset(mas);
            ret = mas_empty_area(mas, range_lo, range_hi, 1);
            wrapped = !ret;
        }
        if (ret < 0)
            break;
        mas_insert(mas, entry);
        // The lock may have been dropped for the allocation: search again.
        if (mas_nomem(mas, gfp)) {
            mas_reset(mas);
            continue;
        }
        ret = mas_error(mas);
        if (ret)
            break;
        *startp = mas->index;
        *next = *startp + 1;
        if (wrapped)
            mt->flags &= ~MT_FLAGS_ALLOC_WRAPPED;
        if (!*next)
            mt->flags |= MT_FLAGS_ALLOC_WRAPPED;
        ret = wrapped;
        break;
    }
    mas_destroy(mas);
    return ret;
}

int mtree_alloc_cyclic(maple_tree *mt, unsigned long *startp, void *entry, unsigned long range_lo,
                       unsigned long range_hi, unsigned long *next, gfp_t gfp)
{
    int ret = mt_alloc_check(mt, entry);
    if (ret)
        return ret;
    MA_STATE(mas, mt, 0, 0);
    mtree_lock(mt);
    ret = mas_alloc_cyclic(&mas, startp, entry, range_lo, range_hi, next, gfp);
    mtree_unlock(mt);
    return ret;
}

} // namespace vorel
