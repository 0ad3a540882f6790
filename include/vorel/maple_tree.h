// The maple tree: non-overlapping ranges of unsigned 32-bit indices mapped to entries, kept in a
// B-tree of 256-byte nodes whose keys are pivots (the last index of each slot's range).  Readers
// walk it under RCU without a lock; writers hold the tree's lock (or a lock of the user's own)
// and build every change that a reader could see half-done in new nodes, published with one
// store, the replaced nodes marked dead and freed after a grace period.
//
// Words:
//   entries       the xarray's encoding (pointers, value entries, internal entries); the zero
//                 entry reads as NULL through the lookup calls;
//   node word     the 256-aligned node address | type << 3 | 4 (interior slots hold these);
//   root word     NULL (empty), an entry (the value of index 0 alone), or a node word | 2;
//   parent word   the tree's address | 1 at the root, else the parent's address | slot << 3 | 6;
//                 a dead node's parent word is its own address.
//
// Inside a node, slot i covers [pivot[i - 1] + 1, pivot[i]]: slot 0 starts at the node's
// minimum and the last used slot (the data end) ends at the node's maximum, which the parent's
// pivot gives (0xffffffff at the root) and which is also stored in pivot[end] while a pivot
// exists there.  Leaves keep NULL ranges explicitly, never two of them side by side, and only
// the rightmost leaf may end with one.  Trees with the allocation flag keep in every interior
// node the largest run of NULL indices below each slot, so that free ranges are found without
// visiting every leaf.
#pragma once

#include <vorel/compiler.h>
#include <vorel/gfp.h>
#include <vorel/rcupdate.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>
#include <vorel/xarray.h>

namespace vorel {

struct slab_sheaf;

constexpr unsigned long MAPLE_INDEX_MAX = ~0ul;

// ---- The tree -------------------------------------------------------------------------------

constexpr unsigned int MT_FLAGS_ALLOC_RANGE = 0x01; // interior nodes track gaps
constexpr unsigned int MT_FLAGS_USE_RCU = 0x02;     // lockless readers may walk the tree
constexpr unsigned int MT_FLAGS_HEIGHT_OFFSET = 2;
constexpr unsigned int MT_FLAGS_HEIGHT_MASK = 0x7c;
constexpr unsigned int MT_FLAGS_LOCK_IRQ = 0x100;
constexpr unsigned int MT_FLAGS_LOCK_BH = 0x200;
constexpr unsigned int MT_FLAGS_LOCK_EXTERN = 0x300; // the user serialises writers itself
constexpr unsigned int MT_FLAGS_LOCK_MASK = 0x300;
constexpr unsigned int MT_FLAGS_ALLOC_WRAPPED = 0x800; // the cyclic allocator passed the top
constexpr unsigned int MAPLE_HEIGHT_MAX = 31;

struct maple_tree {
    spinlock_t lock;
    unsigned int flags;
    void *root;
};
static_assert(sizeof(maple_tree) == 8 && offsetof(maple_tree, flags) == 0 && offsetof(maple_tree, root) == 4);

#define MTREE_INIT(name, flags_) {.lock = {}, .flags = (flags_), .root = nullptr}
#define DEFINE_MTREE(name) ::vorel::maple_tree name = MTREE_INIT(name, 0)

__always_inline void mt_init_flags(maple_tree *mt, unsigned int flags)
{
    spin_lock_init(&mt->lock);
    mt->flags = flags;
    rcu_assign_pointer(mt->root, nullptr);
}
__always_inline void mt_init(maple_tree *mt) { mt_init_flags(mt, 0); }
__always_inline bool mtree_empty(const maple_tree *mt) { return READ_ONCE(mt->root) == nullptr; }
__always_inline bool mt_in_rcu(const maple_tree *mt) { return mt->flags & MT_FLAGS_USE_RCU; }
__always_inline bool mt_is_alloc(const maple_tree *mt) { return mt->flags & MT_FLAGS_ALLOC_RANGE; }
__always_inline bool mt_external_lock(const maple_tree *mt)
{
    return (mt->flags & MT_FLAGS_LOCK_MASK) == MT_FLAGS_LOCK_EXTERN;
}
__always_inline unsigned int mt_height(const maple_tree *mt)
{
    return (mt->flags & MT_FLAGS_HEIGHT_MASK) >> MT_FLAGS_HEIGHT_OFFSET;
}

// The tree lock in the form its flags ask for (an external lock is the user's: taking the tree's
// own lock then only keeps the writer from being preempted).
__always_inline void mtree_lock(maple_tree *mt)
{
    if ((mt->flags & MT_FLAGS_LOCK_MASK) == MT_FLAGS_LOCK_IRQ)
        spin_lock_irq(&mt->lock);
    else if ((mt->flags & MT_FLAGS_LOCK_MASK) == MT_FLAGS_LOCK_BH)
        spin_lock_bh(&mt->lock);
    else
        spin_lock(&mt->lock);
}
__always_inline void mtree_unlock(maple_tree *mt)
{
    if ((mt->flags & MT_FLAGS_LOCK_MASK) == MT_FLAGS_LOCK_IRQ)
        spin_unlock_irq(&mt->lock);
    else if ((mt->flags & MT_FLAGS_LOCK_MASK) == MT_FLAGS_LOCK_BH)
        spin_unlock_bh(&mt->lock);
    else
        spin_unlock(&mt->lock);
}

// ---- Nodes ----------------------------------------------------------------------------------

enum maple_type : u32 {
    maple_dense = 0,     // 63 slots, one per index from the node's minimum
    maple_leaf_32 = 1,   // range leaf: 31 pivots, 32 slots
    maple_range_32 = 2,  // interior: as the range leaf, slots hold child node words
    maple_arange_32 = 3, // interior of an allocation tree: 20 pivots, 21 slots, 21 gaps
    maple_copy = 4,      // the copy plan's simulated node, never in a tree
};

constexpr unsigned MAPLE_NODE_SLOTS = 63;
constexpr unsigned MAPLE_RANGE32_SLOTS = 32;
constexpr unsigned MAPLE_ARANGE32_SLOTS = 21;

// Opaque words: a parent word and a node word (see the top of this file).
struct maple_pnode;
struct maple_enode;

// The end (last used slot) and the slot of the largest gap, at bytes 252 and 253 of a node.  In
// range nodes they share slot 31 and are valid only while it is unused.
struct maple_metadata {
    u8 end;
    u8 gap;
};

struct maple_node_dense {
    maple_pnode *parent;
    void *slot[MAPLE_NODE_SLOTS];
};

struct maple_node_range {
    maple_pnode *parent;
    unsigned long pivot[MAPLE_RANGE32_SLOTS - 1];
    union {
        void *slot[MAPLE_RANGE32_SLOTS];
        struct {
            void *pad[MAPLE_RANGE32_SLOTS - 1];
            maple_metadata meta;
        };
    };
};

struct maple_node_arange {
    maple_pnode *parent;
    unsigned long pivot[MAPLE_ARANGE32_SLOTS - 1];
    void *slot[MAPLE_ARANGE32_SLOTS];
    unsigned long gap[MAPLE_ARANGE32_SLOTS];
    maple_metadata meta;
};

// A node on its way out: marked dead, it keeps in its pivot area (which no reader trusts any
// more) what the deferred freeing walk needs, and waits for its grace period on rcu.
struct maple_node_dead {
    maple_pnode *parent; // the node's own address
    rcu_head rcu;
    maple_enode *piv_parent; // the encoded parent
    u8 parent_slot;
    u8 type;
    u8 slot_len; // child nodes it holds
};

struct maple_node {
    union {
        maple_node_dense dense;
        maple_node_range mr32;
        maple_node_arange ma32;
        maple_node_dead dead;
    };
};
static_assert(sizeof(maple_node) == 256);
static_assert(sizeof(maple_node_range) == 256 && offsetof(maple_node_range, pivot) == 4 &&
              offsetof(maple_node_range, slot) == 128 && offsetof(maple_node_range, meta) == 252);
static_assert(sizeof(maple_node_arange) == 256 && offsetof(maple_node_arange, pivot) == 4 &&
              offsetof(maple_node_arange, slot) == 84 && offsetof(maple_node_arange, gap) == 168 &&
              offsetof(maple_node_arange, meta) == 252);
static_assert(sizeof(maple_node_dense) == 256 && offsetof(maple_node_dense, slot) == 4);
static_assert(offsetof(maple_node_dead, rcu) == 4 && offsetof(maple_node_dead, piv_parent) == 12 &&
              offsetof(maple_node_dead, parent_slot) == 16 && offsetof(maple_node_dead, type) == 17 &&
              offsetof(maple_node_dead, slot_len) == 18);

// ---- The cursor -----------------------------------------------------------------------------

enum maple_status : u32 {
    ma_active = 0,    // on a range of a leaf
    ma_start = 1,     // the next operation walks from the root
    ma_root = 2,      // the tree holds one entry, in its root word
    ma_none = 3,      // nothing there: an empty tree, or outside the root entry
    ma_pause = 4,     // the next operation walks from the root to the right place
    ma_overflow = 5,  // stepped past the maximum asked for
    ma_underflow = 6, // stepped below the minimum asked for
    ma_error = 7,     // node holds an error entry
};

enum store_type : u32 {
    wr_invalid = 0,
    wr_new_root,
    wr_store_root,
    wr_exact_fit,
    wr_spanning_store,
    wr_split_store,
    wr_rebalance,
    wr_append,
    wr_node_store,
    wr_slot_store,
};

constexpr u8 MA_STATE_PREALLOC = 1; // nodes were preallocated for this store

struct maple_cursor {
    maple_tree *tree;
    unsigned long index;
    unsigned long last;
    maple_enode *node; // the current node, NULL, or an error entry in the error state
    unsigned long min;
    unsigned long max;
    slab_sheaf *sheaf;
    maple_node *spare_node;
    unsigned long nodes_wanted;
    maple_status status;
    u8 depth;
    u8 offset;
    u8 flags;
    u8 end;
    store_type store_kind;
};
static_assert(sizeof(maple_cursor) == 48);
static_assert(offsetof(maple_cursor, index) == 4 && offsetof(maple_cursor, node) == 12 &&
              offsetof(maple_cursor, sheaf) == 24 && offsetof(maple_cursor, nodes_wanted) == 32 &&
              offsetof(maple_cursor, status) == 36 && offsetof(maple_cursor, depth) == 40 &&
              offsetof(maple_cursor, end) == 43 && offsetof(maple_cursor, store_kind) == 44);

// Every field given: a cursor cleared whole and then filled in would be a memset call and
// five more stores on every look-up.
__always_inline maple_cursor mas_cursor(maple_tree *mt, unsigned long first, unsigned long end)
{
    return maple_cursor{.tree = mt, .index = first, .last = end, .node = nullptr, .min = 0,
                        .max = MAPLE_INDEX_MAX, .sheaf = nullptr, .spare_node = nullptr, .nodes_wanted = 0,
                        .status = ma_start, .depth = 0, .offset = 0, .flags = 0, .end = 0,
                        .store_kind = wr_invalid};
}
// A cursor on the caller's stack over [first, end].
#define MA_STATE(name, mt, first, end) ::vorel::maple_cursor name = ::vorel::mas_cursor(mt, first, end)

__always_inline bool mas_is_active(const maple_cursor *mas) { return mas->status == ma_active; }
__always_inline bool mas_is_start(const maple_cursor *mas) { return mas->status == ma_start; }
__always_inline bool mas_is_err(const maple_cursor *mas) { return mas->status == ma_error; }
__always_inline int mas_error(const maple_cursor *mas) { return mas_is_err(mas) ? xa_err(mas->node) : 0; }
__always_inline void mas_reset(maple_cursor *mas)
{
    mas->status = ma_start;
    mas->node = nullptr;
}

// Stops the walk: the next operation starts again from the root at the right place.
__always_inline void mas_pause(maple_cursor *mas)
{
    mas->status = ma_pause;
    mas->node = nullptr;
}
void __mas_set_range(maple_cursor *mas, unsigned long start, unsigned long last);
__always_inline void mas_set(maple_cursor *mas, unsigned long index)
{
    mas_reset(mas);
    mas->index = mas->last = index;
}

// ---- Lookups (each in its own RCU read section) -----------------------------------------------

void *mtree_load(maple_tree *mt, unsigned long index);
// The first entry in [*index, max]; *index becomes the index after its range (0 after a
// range that ends at the top).
void *mt_find(maple_tree *mt, unsigned long *index, unsigned long max);
// mt_find up to the top of the index space, for a caller that does not want the index after
// the entry's range (every fault's area look-up).
void *mt_find_from(maple_tree *mt, unsigned long index);
// The entry that holds index itself, for a caller holding the lock that excludes the tree's
// writers (an address space's mmap lock for its area tree): no read section, no call, so it
// is a leaf without a frame.  NULL when index lies in no entry's range (or the direct walk
// met anything unusual): the caller asks mt_find_from, which also finds the entries above.
void *mt_find_holding_locked(maple_tree *mt, unsigned long index);
// NULL when the previous find ended at the top (*index 0), else mt_find.
void *mt_find_after(maple_tree *mt, unsigned long *index, unsigned long max);
void *mt_next(maple_tree *mt, unsigned long index, unsigned long max);
void *mt_prev(maple_tree *mt, unsigned long index, unsigned long min);

// ---- Cursor walks (the caller holds the RCU read lock or the tree lock) -----------------------

void *mas_walk(maple_cursor *mas);
void *mas_find(maple_cursor *mas, unsigned long max);
void *mas_find_rev(maple_cursor *mas, unsigned long min);
void *mas_find_range_rev(maple_cursor *mas, unsigned long min);
void *mas_next(maple_cursor *mas, unsigned long max);
void *mas_prev(maple_cursor *mas, unsigned long min);
void *mas_next_range(maple_cursor *mas, unsigned long max);
void *mas_prev_range(maple_cursor *mas, unsigned long min);

// ---- Stores (tree-level calls take the tree lock; cursor calls need it held) ------------------

int mtree_store_range(maple_tree *mt, unsigned long index, unsigned long last, void *entry, gfp_t gfp);
int mtree_store(maple_tree *mt, unsigned long index, void *entry, gfp_t gfp);
int mtree_insert_range(maple_tree *mt, unsigned long first, unsigned long last, void *entry, gfp_t gfp);
int mtree_insert(maple_tree *mt, unsigned long index, void *entry, gfp_t gfp);
// The erased entry, or NULL when there was none or no node could be had to erase it (the entry
// then stays; mas_erase leaves -ENOMEM in the cursor).
void *mtree_erase(maple_tree *mt, unsigned long index);

void *mas_store(maple_cursor *mas, void *entry);
int mas_store_gfp(maple_cursor *mas, void *entry, gfp_t gfp);
void mas_store_prealloc(maple_cursor *mas, void *entry);
int mas_preallocate(maple_cursor *mas, void *entry, gfp_t gfp);
void mas_insert(maple_cursor *mas, void *entry);
void *mas_erase(maple_cursor *mas);
bool mas_nomem(maple_cursor *mas, gfp_t gfp);
void mas_destroy(maple_cursor *mas);

// Creates the node cache "maple_node" (start-up, once the slab allocator runs).
void maple_tree_init();

// ---- Gaps, allocation, duplication, destruction -----------------------------------------------

int mas_empty_area(maple_cursor *mas, unsigned long min, unsigned long max, unsigned long size);
int mas_empty_area_rev(maple_cursor *mas, unsigned long min, unsigned long max, unsigned long size);
int mtree_alloc_range(maple_tree *mt, unsigned long *startp, void *entry, unsigned long size, unsigned long min,
                      unsigned long max, gfp_t gfp);
int mtree_alloc_rrange(maple_tree *mt, unsigned long *startp, void *entry, unsigned long size, unsigned long min,
                       unsigned long max, gfp_t gfp);
int mtree_alloc_cyclic(maple_tree *mt, unsigned long *startp, void *entry, unsigned long range_lo,
                       unsigned long range_hi, unsigned long *next, gfp_t gfp);
int mas_alloc_cyclic(maple_cursor *mas, unsigned long *startp, void *entry, unsigned long range_lo,
                     unsigned long range_hi, unsigned long *next, gfp_t gfp);
int __mt_dup(maple_tree *mt, maple_tree *new_tree, gfp_t gfp);
int mtree_dup(maple_tree *mt, maple_tree *new_tree, gfp_t gfp);
void __mt_destroy(maple_tree *mt);
void mtree_destroy(maple_tree *mt);

} // namespace vorel
