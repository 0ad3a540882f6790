// What the maple tree's files share inside lib/: node geometry, the encodings of node, parent
// and root words, the walking steps, the write state and the node cache.
#pragma once

#include <asm/test_points.h>
#include <vorel/maple_tree.h>

namespace vorel {

struct kmem_cache;

// "maple_node": 256-byte nodes aligned to 256.
extern kmem_cache *maple_node_cache;

// ---- Geometry, by type ----------------------------------------------------------------------

inline constexpr u8 mt_slots[] = {MAPLE_NODE_SLOTS, MAPLE_RANGE32_SLOTS, MAPLE_RANGE32_SLOTS, MAPLE_ARANGE32_SLOTS, 3};
inline constexpr u8 mt_pivots[] = {0, MAPLE_RANGE32_SLOTS - 1, MAPLE_RANGE32_SLOTS - 1, MAPLE_ARANGE32_SLOTS - 1, 3};
// A node that holds fewer than this many slots is rebalanced with a sibling.
inline constexpr u8 mt_min_slots[] = {31, 14, 14, 9, 1};

constexpr unsigned long MAPLE_NODE_MASK = 0xff;
constexpr unsigned long MAPLE_ENODE_MARK = 4;     // bit 2 of every node word
constexpr unsigned long MAPLE_ROOT_NODE = 2;      // bit 1 of a root word that holds a node
constexpr unsigned long MAPLE_PARENT_ROOT = 1;    // bit 0 of the root node's parent word
constexpr unsigned long MAPLE_PARENT_RANGE = 6;   // bits 1 and 2: the parent is a range type
constexpr unsigned MAPLE_PARENT_SLOT_SHIFT = 3;
constexpr unsigned long MAPLE_PARENT_SLOT_MASK = 0xf8;
constexpr unsigned MAPLE_META_OFFSET = 252;
// Internal entries below this are reserved: the allocating stores refuse them.
constexpr unsigned long MAPLE_RESERVED_RANGE = 4096;

__always_inline bool ma_is_leaf(maple_type type) { return type < maple_range_32; }
__always_inline bool ma_is_dense(maple_type type) { return type == maple_dense; }
__always_inline bool mt_is_reserved(const void *entry)
{
    return xa_word(entry) < MAPLE_RESERVED_RANGE && xa_is_internal(entry);
}
// The interior type of a tree.
__always_inline maple_type mt_interior_type(const maple_tree *mt) { return mt_is_alloc(mt) ? maple_arange_32 : maple_range_32; }

// ---- Node words -------------------------------------------------------------------------------

__always_inline unsigned long mt_word(const void *p) { return reinterpret_cast<unsigned long>(p); }
__always_inline maple_node *mte_to_node(const maple_enode *entry)
{
    return reinterpret_cast<maple_node *>(mt_word(entry) & ~MAPLE_NODE_MASK);
}
__always_inline maple_type mte_node_type(const maple_enode *entry) { return maple_type((mt_word(entry) >> 3) & 0xf); }
__always_inline bool mte_is_leaf(const maple_enode *entry) { return ma_is_leaf(mte_node_type(entry)); }
__always_inline maple_enode *mt_mk_node(const maple_node *node, maple_type type)
{
    return reinterpret_cast<maple_enode *>(mt_word(node) | (unsigned long)type << 3 | MAPLE_ENODE_MARK);
}
// Whether a slot word of an interior node is a node word (not NULL, not a stripped address).
__always_inline bool mt_is_node_word(const void *word)
{
    return (mt_word(word) & 7) == MAPLE_ENODE_MARK && mt_word(word) > MAPLE_RESERVED_RANGE;
}
__always_inline void *mte_mk_root(const maple_enode *node) { return reinterpret_cast<void *>(mt_word(node) | MAPLE_ROOT_NODE); }
__always_inline maple_enode *mte_safe_root(const void *root)
{
    return reinterpret_cast<maple_enode *>(mt_word(root) & ~MAPLE_ROOT_NODE);
}
__always_inline maple_node *mas_mn(const maple_cursor *mas) { return mte_to_node(mas->node); }

// ---- Parent words and dead nodes ----------------------------------------------------------------

__always_inline unsigned long ma_parent_word(const maple_node *node) { return mt_word(READ_ONCE(node->dense.parent)); }
__always_inline bool ma_is_root(const maple_node *node) { return ma_parent_word(node) & MAPLE_PARENT_ROOT; }
__always_inline bool mte_is_root(const maple_enode *node) { return ma_is_root(mte_to_node(node)); }
__always_inline maple_node *mte_parent(const maple_enode *node)
{
    return reinterpret_cast<maple_node *>(ma_parent_word(mte_to_node(node)) & ~MAPLE_NODE_MASK);
}
__always_inline unsigned mte_parent_slot(const maple_enode *node)
{
    return (ma_parent_word(mte_to_node(node)) & MAPLE_PARENT_SLOT_MASK) >> MAPLE_PARENT_SLOT_SHIFT;
}
__always_inline maple_pnode *mt_root_parent(const maple_tree *mt)
{
    return reinterpret_cast<maple_pnode *>(mt_word(mt) | MAPLE_PARENT_ROOT);
}
__always_inline bool ma_dead_node(const maple_node *node) { return ma_parent_word(node) == mt_word(node); }
__always_inline bool mte_dead_node(const maple_enode *node) { return ma_dead_node(mte_to_node(node)); }
// Marks a node dead: every walk that finds it restarts from the root.
__always_inline void mte_set_node_dead(maple_enode *node)
{
    maple_node *n = mte_to_node(node);
    WRITE_ONCE(n->dense.parent, reinterpret_cast<maple_pnode *>(n));
    smp_wmb();
}
// The type of the node's parent: range or gap range by the tree's allocation flag.
maple_type mas_parent_type(const maple_cursor *mas, const maple_enode *node);
// Links node under parent at slot (a parent of a leaf type stops the system).
void mas_set_parent(const maple_cursor *mas, maple_enode *node, const maple_enode *parent, unsigned slot);

// ---- Node contents ----------------------------------------------------------------------------

__always_inline unsigned long *ma_pivots(maple_node *node, maple_type type)
{
    switch (type) {
    case maple_arange_32:
        return node->ma32.pivot;
    case maple_range_32:
    case maple_leaf_32:
        return node->mr32.pivot;
    default:
        return nullptr;
    }
}
__always_inline void **ma_slots(maple_node *node, maple_type type)
{
    switch (type) {
    case maple_arange_32:
        return node->ma32.slot;
    case maple_range_32:
    case maple_leaf_32:
        return node->mr32.slot;
    default:
        return node->dense.slot;
    }
}
__always_inline unsigned long *ma_gaps(maple_node *node, maple_type type)
{
    return type == maple_arange_32 ? node->ma32.gap : nullptr;
}
__always_inline void *mt_slot(void **slots, unsigned offset) { return rcu_dereference(slots[offset]); }
__always_inline unsigned long mt_pivot(const unsigned long *pivots, unsigned offset) { return READ_ONCE(pivots[offset]); }

__always_inline maple_metadata *ma_meta(maple_node *node)
{
    return reinterpret_cast<maple_metadata *>(reinterpret_cast<u8 *>(node) + MAPLE_META_OFFSET);
}
__always_inline u8 ma_meta_end(maple_node *node) { return READ_ONCE(ma_meta(node)->end); }
__always_inline u8 ma_meta_gap(maple_node *node) { return ma_meta(node)->gap; }
// Records end and gap slot (in a range node only while slot 31 is unused).
__always_inline void ma_set_meta(maple_node *node, maple_type type, u8 gap_slot, u8 end)
{
    if (type != maple_arange_32 && end >= MAPLE_RANGE32_SLOTS - 1)
        return;
    ma_meta(node)->gap = gap_slot;
    WRITE_ONCE(ma_meta(node)->end, end);
}
__always_inline void ma_set_meta_gap(maple_node *node, u8 gap_slot) { ma_meta(node)->gap = gap_slot; }

// The last used slot of a node of [.., max]: the metadata of a gap range node; for the range
// types the metadata while pivot 30 is 0, 30 when pivot 30 is the maximum, else 31.  A dense
// node uses every slot.
__always_inline u8 ma_data_end(maple_node *node, maple_type type, unsigned long *pivots, unsigned long max)
{
    u8 end;
    switch (type) {
    case maple_arange_32:
        end = ma_meta_end(node);
        return end < MAPLE_ARANGE32_SLOTS ? end : MAPLE_ARANGE32_SLOTS - 1;
    case maple_range_32:
    case maple_leaf_32: {
        unsigned long p30 = mt_pivot(pivots, MAPLE_RANGE32_SLOTS - 2);
        if (!p30) {
            end = ma_meta_end(node);
            return end < MAPLE_RANGE32_SLOTS ? end : MAPLE_RANGE32_SLOTS - 1;
        }
        return p30 == max ? MAPLE_RANGE32_SLOTS - 2 : MAPLE_RANGE32_SLOTS - 1;
    }
    default:
        return MAPLE_NODE_SLOTS - 1;
    }
}
// The data end of an interior node read without its maximum: also right once the node is dead
// (its records overwrite only pivots 0 to 4), since in a range node slot 31 holds either a
// child or the metadata.
__always_inline u8 ma_interior_end(maple_node *node, maple_type type)
{
    void **slots = ma_slots(node, type);
    if (type != maple_arange_32 && ma_pivots(node, type)[MAPLE_RANGE32_SLOTS - 2])
        return mt_is_node_word(slots[MAPLE_RANGE32_SLOTS - 1]) ? MAPLE_RANGE32_SLOTS - 1 : MAPLE_RANGE32_SLOTS - 2;
    return ma_meta_end(node);
}
// The cursor's node's data end; 0 for a dead node.
u8 mas_data_end(maple_cursor *mas);

// A slot's bounds in the cursor's node: the previous pivot + 1 (or the node minimum), and its
// pivot (or the node maximum where none is stored).
__always_inline unsigned long mas_safe_min(const maple_cursor *mas, const unsigned long *pivots, unsigned offset,
                                           maple_type type)
{
    if (ma_is_dense(type))
        return mas->min + offset;
    return offset ? mt_pivot(pivots, offset - 1) + 1 : mas->min;
}
__always_inline unsigned long mas_safe_pivot(const maple_cursor *mas, const unsigned long *pivots, unsigned offset,
                                             maple_type type)
{
    if (ma_is_dense(type))
        return mas->min + offset;
    return offset < mt_pivots[type] ? mt_pivot(pivots, offset) : mas->max;
}

__always_inline void *mas_root(const maple_cursor *mas) { return rcu_dereference(mas->tree->root); }
__always_inline unsigned mas_mt_height(const maple_cursor *mas) { return mt_height(mas->tree); }
void mt_set_height(maple_tree *mt, unsigned height);
__always_inline void mas_set_err(maple_cursor *mas, long err)
{
    mas->node = reinterpret_cast<maple_enode *>(XA_ERROR(err));
    mas->status = ma_error;
}
__always_inline bool mas_is_none(const maple_cursor *mas) { return mas->status == ma_none; }
__always_inline bool mas_is_root(const maple_cursor *mas) { return mas->status == ma_root; }

// ---- Walking steps (maple_tree.cpp) ------------------------------------------------------------

void *mas_start(maple_cursor *mas);
void *mtree_range_walk(maple_cursor *mas);
void *mas_state_walk(maple_cursor *mas);
void mas_descend(maple_cursor *mas);
// 0, or 1 when a dead node was met (the caller restarts from the root).
int mas_ascend(maple_cursor *mas);
void *mas_next_slot(maple_cursor *mas, unsigned long max, bool empty);
void *mas_prev_slot(maple_cursor *mas, unsigned long min, bool empty);

// ---- Stores (maple_tree_store.cpp) --------------------------------------------------------------

// Classifies a store of entry over the cursor's range (store_kind set) and returns how many new
// nodes it may need.
unsigned long mas_store_request(maple_cursor *mas, void *entry);

// ---- Nodes in and out ---------------------------------------------------------------------------

// A node from the cursor's preallocation, cleared.
maple_node *mas_pop_node(maple_cursor *mas);
// Gets nodes_wanted nodes into the cursor (error -ENOMEM on failure).
void mas_alloc_nodes(maple_cursor *mas, gfp_t gfp);
void mt_free_one(maple_node *node);
void mt_free_bulk(size_t count, void **nodes);
// Frees a dead node after a grace period.
void ma_free_rcu(maple_node *node);
// Marks the subtree under node dead and frees it: after a grace period in RCU mode, else now.
void mte_destroy_walk(maple_enode *node, maple_tree *mt);

// ---- Gaps (maple_tree_gap.cpp) ------------------------------------------------------------------

// The largest run of NULL indices of a leaf of [min, max].
unsigned long ma_leaf_max_gap(maple_node *node, maple_type type, unsigned long min, unsigned long max,
                              unsigned long *pivots, void **slots);
// The largest gap of a gap range node, and its slot (the highest slot wins ties).
unsigned long ma_max_gap(maple_node *node, unsigned long *gaps, maple_type type, u8 *offset);
// The largest gap below the cursor's node.
unsigned long mas_max_gap(maple_cursor *mas);
// After a store into the cursor's node: carries its largest gap up the tree.
void mas_update_gap(maple_cursor *mas);

} // namespace vorel
