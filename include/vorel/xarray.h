// The xarray: a sparse array of pointer-sized entries indexed by unsigned 32-bit numbers, with
// three one-bit marks per entry and entries that cover an aligned power-of-two run of indices
// (multi-index entries).  Readers walk it under RCU without the lock; writers hold the array's
// lock, which the array's flags say how to take.
//
// Entry words (shared with the radix tree and the maple tree), by their low two bits:
//   00  NULL (word 0) or a 4-byte-aligned pointer;
//   x1  a value entry: (v << 1) | 1 for v in 0..2^31-1;
//   10  an internal entry (v << 2) | 2: a sibling (v 0..62, words 2..250), the retry entry
//       (1026), the zero entry (1030, occupied but read as NULL), a node (word above 4096,
//       the node's address | 2) or an error (v -4095..-1, words from 0xffffc006).
//
// The node (radix_tree_node, 300 bytes, shared with the radix tree) has 64 slots and selects
// one with six index bits from `shift` up; a tree of height h has a top node of shift 6(h-1).
// An interior mark bit is set exactly when some entry below its slot has the mark, and flag
// bits 25-27 of the array summarise the top.  Nodes are published complete and freed only
// after an RCU grace period; a slot that stops leading anywhere a reader may be reads retry.
//
// The cursor (xarray_cursor, seven words) carries an operation's position and errors: its
// node word is a node, NULL (the head), 1 (bounds: out of range or done), 3 (restart: walk
// again from the head) or an error entry.
#pragma once

#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/list.h>
#include <vorel/rcupdate.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {

// ---- Entries ---------------------------------------------------------------------------------

__always_inline unsigned long xa_word(const void *entry) { return reinterpret_cast<unsigned long>(entry); }
__always_inline void *xa_entry_of(unsigned long word) { return reinterpret_cast<void *>(word); }

// A value entry holds an integer of 31 bits; a negative one is a caller's mistake, warned of
// and still encoded.  The value comes back by a logical shift, so that every value of 0 to
// 2^31 - 1 reads back as stored.
inline void *xa_mk_value(unsigned long v)
{
    WARN_ON(long(v) < 0);
    return xa_entry_of((v << 1) | 1);
}
__always_inline unsigned long xa_to_value(const void *entry) { return xa_word(entry) >> 1; }
__always_inline bool xa_is_value(const void *entry) { return xa_word(entry) & 1; }

__always_inline void *xa_mk_internal(long v) { return xa_entry_of((static_cast<unsigned long>(v) << 2) | 2); }
__always_inline long xa_to_internal(const void *entry) { return long(xa_word(entry)) >> 2; }
__always_inline bool xa_is_internal(const void *entry) { return (xa_word(entry) & 3) == 2; }

constexpr unsigned long XA_RETRY_WORD = (256ul << 2) | 2;  // 1026
constexpr unsigned long XA_ZERO_WORD = (257ul << 2) | 2;   // 1030
constexpr unsigned long XA_SIBLING_LIMIT = (63ul << 2) | 2; // sibling words are below this
constexpr unsigned long XA_NODE_MIN_WORD = 4096;            // node words are above this
constexpr unsigned long XA_ERROR_MIN_WORD = (static_cast<unsigned long>(-MAX_ERRNO) << 2) | 2; // 0xffffc006
static_assert(XA_ERROR_MIN_WORD == 0xffffc006);

#define XA_RETRY_ENTRY (::vorel::xa_entry_of(::vorel::XA_RETRY_WORD))
#define XA_ZERO_ENTRY (::vorel::xa_entry_of(::vorel::XA_ZERO_WORD))
#define XA_ERROR(errno) (::vorel::xa_mk_internal(errno))

__always_inline bool xa_is_retry(const void *entry) { return xa_word(entry) == XA_RETRY_WORD; }
__always_inline bool xa_is_zero(const void *entry) { return xa_word(entry) == XA_ZERO_WORD; }
__always_inline bool xa_is_err(const void *entry) { return xa_is_internal(entry) && xa_word(entry) >= XA_ERROR_MIN_WORD; }
// The errno an error entry carries; 0 for every other word.
__always_inline int xa_err(const void *entry) { return xa_is_err(entry) ? int(xa_to_internal(entry)) : 0; }
__always_inline bool xa_is_sibling(const void *entry) { return xa_is_internal(entry) && xa_word(entry) < XA_SIBLING_LIMIT; }
__always_inline void *xa_mk_sibling(unsigned offset) { return xa_mk_internal(long(offset)); }
__always_inline unsigned xa_to_sibling(const void *entry) { return unsigned(xa_to_internal(entry)); }
__always_inline bool xa_is_node(const void *entry) { return xa_is_internal(entry) && xa_word(entry) > XA_NODE_MIN_WORD; }
// Siblings and retry: the store interfaces refuse them.
__always_inline bool xa_is_advanced(const void *entry) { return xa_is_internal(entry) && xa_word(entry) <= XA_RETRY_WORD; }

// ---- Marks and array flags --------------------------------------------------------------------

using xa_mark_t = unsigned int;
constexpr xa_mark_t XA_MARK_0 = 0;
constexpr xa_mark_t XA_MARK_1 = 1;
constexpr xa_mark_t XA_MARK_2 = 2;
constexpr xa_mark_t XA_MARK_MAX = XA_MARK_2;
constexpr xa_mark_t XA_PRESENT = 8; // a find filter: any non-empty entry
constexpr xa_mark_t XA_FREE_MARK = XA_MARK_0;
constexpr unsigned XA_MAX_MARKS = 3;

constexpr gfp_t XA_FLAGS_LOCK_IRQ = 0x1;
constexpr gfp_t XA_FLAGS_LOCK_BH = 0x2;
constexpr gfp_t XA_FLAGS_TRACK_FREE = 0x4;
constexpr gfp_t XA_FLAGS_ZERO_BUSY = 0x8;
constexpr gfp_t XA_FLAGS_ALLOC_WRAPPED = 0x10;
constexpr gfp_t XA_FLAGS_ACCOUNT = 0x20;
constexpr unsigned XA_FLAGS_MARK_SHIFT = 25;
constexpr gfp_t XA_FLAGS_MARK(xa_mark_t mark) { return gfp_t(1) << (XA_FLAGS_MARK_SHIFT + mark); }
constexpr gfp_t XA_FLAGS_MARK_MASK = XA_FLAGS_MARK(0) | XA_FLAGS_MARK(1) | XA_FLAGS_MARK(2);
// An allocating array: every index starts free.  The "1" form never hands out index 0.
constexpr gfp_t XA_FLAGS_ALLOC = XA_FLAGS_TRACK_FREE | XA_FLAGS_MARK(XA_FREE_MARK);
constexpr gfp_t XA_FLAGS_ALLOC1 = XA_FLAGS_TRACK_FREE | XA_FLAGS_ZERO_BUSY;
static_assert(XA_FLAGS_ALLOC == 0x2000004);

// ---- The array, its node and its cursor -------------------------------------------------------

struct xarray {
    spinlock_t lock;
    gfp_t flags;
    void *head;
};
static_assert(sizeof(xarray) == 8 && offsetof(xarray, flags) == 0 && offsetof(xarray, head) == 4);

#define XARRAY_INIT(name, flags_) {.lock = {}, .flags = (flags_), .head = nullptr}
#define DEFINE_XARRAY_FLAGS(name, flags_) ::vorel::xarray name = XARRAY_INIT(name, flags_)
#define DEFINE_XARRAY(name) DEFINE_XARRAY_FLAGS(name, 0)
#define DEFINE_XARRAY_ALLOC(name) DEFINE_XARRAY_FLAGS(name, ::vorel::XA_FLAGS_ALLOC)

constexpr unsigned XA_CHUNK_SHIFT = 6;
constexpr unsigned XA_CHUNK_SIZE = 1u << XA_CHUNK_SHIFT;
constexpr unsigned XA_CHUNK_MASK = XA_CHUNK_SIZE - 1;
constexpr unsigned XA_MARK_LONGS = XA_CHUNK_SIZE / 32;

struct radix_tree_node {
    u8 shift;       // index bits below this node: 0 for a leaf, then 6, 12 ... 30
    u8 offset;      // slot number in the parent
    u8 count;       // non-empty slots
    u8 value_count; // slots holding value entries (siblings of one included)
    radix_tree_node *parent; // NULL at the top; links a cursor's preallocated chain
    xarray *array;           // the owner; XA_RCU_FREE once handed to RCU
    union {
        list_head user_list; // kept by users of the cursor's update callback
        rcu_head rcu;        // while waiting to be freed
    };
    void *slots[XA_CHUNK_SIZE];
    unsigned long marks[XA_MAX_MARKS][XA_MARK_LONGS]; // bit n: bit n % 32 of word n / 32
};
static_assert(sizeof(radix_tree_node) == 300);
static_assert(offsetof(radix_tree_node, shift) == 0 && offsetof(radix_tree_node, offset) == 1 &&
              offsetof(radix_tree_node, count) == 2 && offsetof(radix_tree_node, value_count) == 3 &&
              offsetof(radix_tree_node, parent) == 4 && offsetof(radix_tree_node, array) == 8 &&
              offsetof(radix_tree_node, user_list) == 12 && offsetof(radix_tree_node, rcu) == 12 &&
              offsetof(radix_tree_node, slots) == 20 && offsetof(radix_tree_node, marks) == 276);

#define XA_RCU_FREE (reinterpret_cast<::vorel::xarray *>(1))

using xa_update_node_t = void (*)(radix_tree_node *node);
struct list_lru;

struct xarray_cursor {
    xarray *array;
    unsigned long index;
    u8 shift;       // a multi-index operation covers (extra_slots + 1) << shift indices
    u8 extra_slots;
    u8 offset;      // the slot of index in the current node
    u8 pad;
    radix_tree_node *node; // the position (see the top of this file)
    radix_tree_node *prealloc;
    xa_update_node_t update;
    list_lru *lru;
};
static_assert(sizeof(xarray_cursor) == 7 * sizeof(long));
static_assert(offsetof(xarray_cursor, array) == 0 && offsetof(xarray_cursor, index) == 4 &&
              offsetof(xarray_cursor, shift) == 8 && offsetof(xarray_cursor, extra_slots) == 9 &&
              offsetof(xarray_cursor, offset) == 10 && offsetof(xarray_cursor, node) == 12 &&
              offsetof(xarray_cursor, prealloc) == 16 && offsetof(xarray_cursor, update) == 20 &&
              offsetof(xarray_cursor, lru) == 24);

#define XAS_BOUNDS (reinterpret_cast<::vorel::radix_tree_node *>(1))
#define XAS_RESTART (reinterpret_cast<::vorel::radix_tree_node *>(3))

// A cursor on (array, index) at restart, or on the aligned order-sized range holding index.
#define XA_STATE(name, xa, idx) ::vorel::xarray_cursor name = ::vorel::xa_cursor(xa, idx, 0)
#define XA_STATE_ORDER(name, xa, idx, order) ::vorel::xarray_cursor name = ::vorel::xa_cursor(xa, idx, order)

// Largest allowed index first, smallest second.
struct xa_limit {
    u32 max;
    u32 min;
};
#define XA_LIMIT(lo, hi) (::vorel::xa_limit{.max = (hi), .min = (lo)})

// ---- Small helpers ---------------------------------------------------------------------------

__always_inline void *xa_mk_node(const radix_tree_node *node) { return xa_entry_of(xa_word(node) | 2); }
__always_inline radix_tree_node *xa_to_node(const void *entry)
{
    return reinterpret_cast<radix_tree_node *>(xa_word(entry) - 2);
}

__always_inline void xa_init_flags(xarray *xa, gfp_t flags)
{
    spin_lock_init(&xa->lock);
    xa->flags = flags;
    xa->head = nullptr;
}
__always_inline void xa_init(xarray *xa) { xa_init_flags(xa, 0); }
__always_inline bool xa_empty(const xarray *xa) { return READ_ONCE(xa->head) == nullptr; }
__always_inline bool xa_marked(const xarray *xa, xa_mark_t mark) { return xa->flags & XA_FLAGS_MARK(mark); }
__always_inline bool xa_track_free(const xarray *xa) { return xa->flags & XA_FLAGS_TRACK_FREE; }
__always_inline bool xa_zero_busy(const xarray *xa) { return xa->flags & XA_FLAGS_ZERO_BUSY; }

// The array lock in each of its forms, and the form its flags ask for.
__always_inline void xa_lock(xarray *xa) { spin_lock(&xa->lock); }
__always_inline void xa_unlock(xarray *xa) { spin_unlock(&xa->lock); }
__always_inline void xa_lock_irq(xarray *xa) { spin_lock_irq(&xa->lock); }
__always_inline void xa_unlock_irq(xarray *xa) { spin_unlock_irq(&xa->lock); }
__always_inline void xa_lock_bh(xarray *xa) { spin_lock_bh(&xa->lock); }
__always_inline void xa_unlock_bh(xarray *xa) { spin_unlock_bh(&xa->lock); }
#define xa_lock_irqsave(xa, flags) spin_lock_irqsave(&(xa)->lock, flags)
#define xa_unlock_irqrestore(xa, flags) ::vorel::spin_unlock_irqrestore(&(xa)->lock, flags)
__always_inline void xa_lock_type(xarray *xa)
{
    if (xa->flags & XA_FLAGS_LOCK_IRQ)
        xa_lock_irq(xa);
    else if (xa->flags & XA_FLAGS_LOCK_BH)
        xa_lock_bh(xa);
    else
        xa_lock(xa);
}
__always_inline void xa_unlock_type(xarray *xa)
{
    if (xa->flags & XA_FLAGS_LOCK_IRQ)
        xa_unlock_irq(xa);
    else if (xa->flags & XA_FLAGS_LOCK_BH)
        xa_unlock_bh(xa);
    else
        xa_unlock(xa);
}

__always_inline void *xa_head(const xarray *xa) { return rcu_dereference(xa->head); }
__always_inline void *xa_entry(const radix_tree_node *node, unsigned offset) { return rcu_dereference(node->slots[offset]); }
__always_inline radix_tree_node *xa_parent(const radix_tree_node *node) { return rcu_dereference(node->parent); }

// A look-up of one index under RCU, in line where it is the hot path (the page cache's): the
// entry xas_load finds with a cursor of order 0 at restart (null outside the array's bounds),
// and the node it lies in (null for the head), from which xa_reload_at reads the same position
// again as xas_reload does.
__always_inline void *xa_load_at(const xarray *xa, unsigned long index, radix_tree_node **nodep)
{
    void *entry = xa_head(xa);
    radix_tree_node *node = nullptr;
    if (xa_is_node(entry)) {
        node = xa_to_node(entry);
        unsigned shift = node->shift;
        if ((index >> shift) > XA_CHUNK_MASK)
            return nullptr;
        // Each node's shift read once; only an internal entry (a node below, a sibling, a
        // retry) needs more than the slot's load and one test.
        for (;;) {
            entry = xa_entry(node, (index >> shift) & XA_CHUNK_MASK);
            if (likely(!xa_is_internal(entry)))
                break;
            // A sibling leads to its canonical slot; a node there means a split is under way.
            while (xa_is_sibling(entry)) {
                entry = xa_entry(node, xa_to_sibling(entry));
                if (shift && xa_is_node(entry))
                    entry = XA_RETRY_ENTRY;
            }
            if (!shift || !xa_is_node(entry))
                break;
            node = xa_to_node(entry);
            shift = node->shift;
        }
    } else if (index) {
        return nullptr;
    }
    *nodep = node;
    return entry;
}

__always_inline void *xa_reload_at(const xarray *xa, const radix_tree_node *node, unsigned long index)
{
    if (!node)
        return xa_head(xa);
    void *entry = xa_entry(node, (index >> node->shift) & XA_CHUNK_MASK);
    if (xa_is_sibling(entry))
        entry = xa_entry(node, xa_to_sibling(entry));
    return entry;
}

// ---- Cursor state ----------------------------------------------------------------------------

inline xarray_cursor xa_cursor(xarray *xa, unsigned long index, unsigned order)
{
    // Member by member: a call to clear the whole cursor first costs more than the stores.
    xarray_cursor xas;
    xas.array = xa;
    xas.index = order < 32 ? (index >> order) << order : 0;
    xas.shift = u8(order - order % XA_CHUNK_SHIFT);
    xas.extra_slots = u8((1u << (order % XA_CHUNK_SHIFT)) - 1);
    xas.offset = 0;
    xas.pad = 0;
    xas.node = XAS_RESTART;
    xas.prealloc = nullptr;
    xas.update = nullptr;
    xas.lru = nullptr;
    return xas;
}

__always_inline int xas_error(const xarray_cursor *xas) { return xa_err(xas->node); }
__always_inline void xas_set_err(xarray_cursor *xas, long err) { xas->node = reinterpret_cast<radix_tree_node *>(XA_ERROR(err)); }
// Invalid: a special position (bounds, restart or an error).  Valid: a node or the head.
__always_inline bool xas_invalid(const xarray_cursor *xas) { return xa_word(xas->node) & 3; }
__always_inline bool xas_valid(const xarray_cursor *xas) { return !xas_invalid(xas); }
__always_inline bool xas_is_node(const xarray_cursor *xas) { return xas_valid(xas) && xas->node; }
__always_inline bool xas_not_node(const radix_tree_node *node) { return (xa_word(node) & 3) || !node; }
// At the top: the head, bounds or restart.
__always_inline bool xas_top(const radix_tree_node *node) { return xa_word(node) <= xa_word(XAS_RESTART); }
// Restart and errors: positions an index step must leave alone.
__always_inline bool xas_frozen(const radix_tree_node *node) { return xa_word(node) & 2; }
__always_inline void xas_reset(xarray_cursor *xas) { xas->node = XAS_RESTART; }
// A retry entry restarts the walk; a zero entry is skipped.  True when the caller should loop.
__always_inline bool xas_retry(xarray_cursor *xas, const void *entry)
{
    if (xa_is_zero(entry))
        return true;
    if (!xa_is_retry(entry))
        return false;
    xas_reset(xas);
    return true;
}
__always_inline void xas_set(xarray_cursor *xas, unsigned long index)
{
    xas->index = index;
    xas->node = XAS_RESTART;
}
__always_inline void xas_set_order(xarray_cursor *xas, unsigned long index, unsigned order)
{
    xarray_cursor set = xa_cursor(xas->array, index, order);
    xas->index = set.index;
    xas->shift = set.shift;
    xas->extra_slots = set.extra_slots;
    xas->node = XAS_RESTART;
}
__always_inline void xas_set_update(xarray_cursor *xas, xa_update_node_t update) { xas->update = update; }
__always_inline void xas_set_lru(xarray_cursor *xas, list_lru *lru) { xas->lru = lru; }

__always_inline void xas_lock(xarray_cursor *xas) { xa_lock(xas->array); }
__always_inline void xas_unlock(xarray_cursor *xas) { xa_unlock(xas->array); }
__always_inline void xas_lock_irq(xarray_cursor *xas) { xa_lock_irq(xas->array); }
__always_inline void xas_unlock_irq(xarray_cursor *xas) { xa_unlock_irq(xas->array); }
__always_inline void xas_lock_bh(xarray_cursor *xas) { xa_lock_bh(xas->array); }
__always_inline void xas_unlock_bh(xarray_cursor *xas) { xa_unlock_bh(xas->array); }
__always_inline void xas_lock_type(xarray_cursor *xas) { xa_lock_type(xas->array); }
__always_inline void xas_unlock_type(xarray_cursor *xas) { xa_unlock_type(xas->array); }
#define xas_lock_irqsave(xas, flags) xa_lock_irqsave((xas)->array, flags)
#define xas_unlock_irqrestore(xas, flags) xa_unlock_irqrestore((xas)->array, flags)

// ---- Read side: each opens its own RCU section and restarts on retry entries ----------------

void *xa_load(xarray *xa, unsigned long index);
void *xa_find(xarray *xa, unsigned long *index, unsigned long max, xa_mark_t filter);
void *xa_find_after(xarray *xa, unsigned long *index, unsigned long max, xa_mark_t filter);
int xa_get_order(xarray *xa, unsigned long index);
bool xa_get_mark(xarray *xa, unsigned long index, xa_mark_t mark);
unsigned int xa_extract(xarray *xa, void **dst, unsigned long start, unsigned long max, unsigned int n,
                        xa_mark_t filter);

// Cursor walks (the caller holds the RCU read lock or the array's lock).
void *xas_load(xarray_cursor *xas);
// The entry at the cursor's position again (after a load or find), a sibling followed to its
// canonical slot: the re-check of a lockless lookup that took a reference.
void *xas_reload(xarray_cursor *xas);
void *xas_find(xarray_cursor *xas, unsigned long max);
void *xas_find_marked(xarray_cursor *xas, unsigned long max, xa_mark_t mark);
void *__xas_prev(xarray_cursor *xas);
void xas_pause(xarray_cursor *xas);
int xas_get_order(xarray_cursor *xas);
bool xas_get_mark(const xarray_cursor *xas, xa_mark_t mark);
void *xas_find_conflict(xarray_cursor *xas);
void xas_set_offset(xarray_cursor *xas);
void xas_move_index(xarray_cursor *xas, unsigned long offset);

// ---- Write side: the array's lock is held (except where a name says it takes it) ------------

void *__xa_store(xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *__xa_erase(xarray *xa, unsigned long index);
void *__xa_cmpxchg_raw(xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp);
void *__xa_cmpxchg(xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp);
int __xa_insert(xarray *xa, unsigned long index, void *entry, gfp_t gfp);
int __xa_alloc(xarray *xa, u32 *id, void *entry, xa_limit limit, gfp_t gfp);
int __xa_alloc_cyclic(xarray *xa, u32 *id, void *entry, xa_limit limit, u32 *next, gfp_t gfp);
void __xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark);
void __xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark);

// These take the lock themselves, in the form the array's flags ask for.
void *xa_store(xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *xa_erase(xarray *xa, unsigned long index);
// Stores entry at an empty index: 0, -EBUSY when the index holds an entry, or -ENOMEM.
inline int xa_insert(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    xa_lock(xa);
    int err = __xa_insert(xa, index, entry, gfp);
    xa_unlock(xa);
    return err;
}
void xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark);
void xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark);
void *xa_store_range(xarray *xa, unsigned long first, unsigned long last, void *entry, gfp_t gfp);
void xa_destroy(xarray *xa);
void xa_delete_node(radix_tree_node *node, xa_update_node_t update);

void *xas_store(xarray_cursor *xas, void *entry);
void *xas_create(xarray_cursor *xas, bool allow_root);
void xas_create_range(xarray_cursor *xas);
void xas_set_mark(const xarray_cursor *xas, xa_mark_t mark);
void xas_clear_mark(const xarray_cursor *xas, xa_mark_t mark);
void xas_init_marks(const xarray_cursor *xas);
bool xas_nomem(xarray_cursor *xas, gfp_t gfp);
bool __xas_nomem(xarray_cursor *xas, gfp_t gfp);
void xas_destroy(xarray_cursor *xas);
void xas_split_alloc(xarray_cursor *xas, void *entry, unsigned int order, gfp_t gfp);
void xas_split(xarray_cursor *xas, void *entry, unsigned int order);
void xas_try_split(xarray_cursor *xas, void *entry, unsigned int order);
unsigned int xas_try_split_min_order(unsigned int order);

// The cursor's update callback, run whenever a node's slots or counts change.
__always_inline void xas_update(const xarray_cursor *xas, radix_tree_node *node)
{
    if (xas->update)
        xas->update(node);
}

// Node marks.
__always_inline bool node_get_mark(const radix_tree_node *node, unsigned offset, xa_mark_t mark)
{
    return test_bit(offset, node->marks[mark]);
}
// Sets the mark's bit at offset; true when it was already set.
__always_inline bool node_set_mark(radix_tree_node *node, unsigned offset, xa_mark_t mark)
{
    return __test_and_set_bit(offset, node->marks[mark]);
}
// Clears the mark's bit at offset; true when it was set.
__always_inline bool node_clear_mark(radix_tree_node *node, unsigned offset, xa_mark_t mark)
{
    return __test_and_clear_bit(offset, node->marks[mark]);
}
__always_inline bool node_any_mark(const radix_tree_node *node, xa_mark_t mark)
{
    return node->marks[mark][0] | node->marks[mark][1];
}
__always_inline void node_mark_all(radix_tree_node *node, xa_mark_t mark)
{
    node->marks[mark][0] = node->marks[mark][1] = ~0ul;
}
// The set of marks (bit m for mark m) at offset.
unsigned int node_get_marks(const radix_tree_node *node, unsigned int offset);

} // namespace vorel
