// The tagged radix tree: the older interface over the xarray's root record and node.  Tags are
// the xarray's three marks.  Writers hold their own lock; because the tree has no cursor to
// carry an allocation failure, callers preload nodes into the per-CPU reserve (with
// preemption left disabled) before taking that lock, and an allocation under the lock that may
// not block falls back on the reserve.
//
// The root's flags word holds the tag summaries in bits 25..27, the allocation flags of new
// nodes in bits 4..24, and bit 2 on an IDR root, whose tag 0 means "free".
#pragma once

#include <vorel/preempt.h>
#include <vorel/xarray.h>

namespace vorel {

using radix_tree_root = xarray;

constexpr unsigned RADIX_TREE_MAP_SHIFT = XA_CHUNK_SHIFT;
constexpr unsigned RADIX_TREE_MAP_SIZE = XA_CHUNK_SIZE;
constexpr unsigned RADIX_TREE_MAP_MASK = XA_CHUNK_MASK;
constexpr unsigned RADIX_TREE_MAX_TAGS = XA_MAX_MARKS;
constexpr unsigned RADIX_TREE_TAG_LONGS = XA_MARK_LONGS;
// Twice the six levels a 32-bit index needs, less one.
constexpr unsigned RADIX_TREE_PRELOAD_SIZE = 11;

constexpr gfp_t ROOT_IS_IDR = XA_FLAGS_TRACK_FREE;
constexpr unsigned ROOT_TAG_SHIFT = XA_FLAGS_MARK_SHIFT;
constexpr gfp_t RADIX_TREE_GFP_MASK = 0x1fffff0; // bits 4..24
constexpr unsigned IDR_FREE = 0;
constexpr gfp_t IDR_RT_MARKER = ROOT_IS_IDR | (gfp_t(1) << ROOT_TAG_SHIFT);
static_assert(IDR_RT_MARKER == 0x2000004);

#define RADIX_TREE_RETRY XA_RETRY_ENTRY
#define RADIX_TREE_INIT(name, mask) XARRAY_INIT(name, mask)
#define RADIX_TREE(name, mask) ::vorel::radix_tree_root name = RADIX_TREE_INIT(name, mask)

__always_inline void INIT_RADIX_TREE(radix_tree_root *root, gfp_t mask) { xa_init_flags(root, mask); }
__always_inline bool radix_tree_empty(const radix_tree_root *root) { return READ_ONCE(root->head) == nullptr; }
// A node or the retry entry: anything a lookup must not hand out.
__always_inline bool radix_tree_is_internal_node(const void *ptr) { return xa_is_internal(ptr); }
__always_inline bool radix_tree_deref_retry(const void *arg) { return unlikely(radix_tree_is_internal_node(arg)); }

// The per-CPU node reserve: nr nodes chained through their parent fields.
struct radix_tree_reserve {
    unsigned nr;
    radix_tree_node *nodes;
};
extern radix_tree_reserve radix_tree_preloads;

// An iteration position: the chunk [index, next_index) lies in one node (NULL: the root slot);
// in tagged walks bit 0 of tags is the current slot.
struct radix_tree_iter {
    unsigned long index;
    unsigned long next_index;
    unsigned long tags;
    radix_tree_node *node;
};

constexpr unsigned RADIX_TREE_ITER_TAG_MASK = 0x0f;
constexpr unsigned RADIX_TREE_ITER_TAGGED = 0x10;
constexpr unsigned RADIX_TREE_ITER_CONTIG = 0x20;

void radix_tree_init();
int radix_tree_cpu_dead(unsigned int cpu);

int radix_tree_insert(radix_tree_root *root, unsigned long index, void *item);
void *__radix_tree_lookup(const radix_tree_root *root, unsigned long index, radix_tree_node **nodep,
                          void ***slotp);
void *radix_tree_lookup(const radix_tree_root *root, unsigned long index);
void **radix_tree_lookup_slot(const radix_tree_root *root, unsigned long index);
void *radix_tree_delete_item(radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_delete(radix_tree_root *root, unsigned long index);
void __radix_tree_replace(radix_tree_root *root, radix_tree_node *node, void **slot, void *item);
void radix_tree_replace_slot(radix_tree_root *root, void **slot, void *item);
void radix_tree_iter_replace(radix_tree_root *root, const radix_tree_iter *iter, void **slot, void *item);

void *radix_tree_tag_set(radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(const radix_tree_root *root, unsigned long index, unsigned int tag);
bool radix_tree_tagged(const radix_tree_root *root, unsigned int tag);
void radix_tree_iter_tag_clear(radix_tree_root *root, const radix_tree_iter *iter, unsigned int tag);

void **radix_tree_next_chunk(const radix_tree_root *root, radix_tree_iter *iter, unsigned flags);
unsigned int radix_tree_gang_lookup(const radix_tree_root *root, void **results, unsigned long first_index,
                                    unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(const radix_tree_root *root, void **results, unsigned long first_index,
                                        unsigned int max_items, unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree_root *root, void ***results,
                                             unsigned long first_index, unsigned int max_items, unsigned int tag);
void **radix_tree_iter_resume(void **slot, radix_tree_iter *iter);
void radix_tree_iter_delete(radix_tree_root *root, radix_tree_iter *iter, void **slot);

int radix_tree_preload(gfp_t gfp);
int radix_tree_maybe_preload(gfp_t gfp);
__always_inline void radix_tree_preload_end() { preempt_enable(); }

void **idr_get_free(radix_tree_root *root, radix_tree_iter *iter, gfp_t gfp, unsigned long max);
// If index is free in an existing leaf of an IDR tree, store item there and mark it allocated
// exactly as idr_get_free, the replace and the tag clear would; otherwise return false and
// change nothing.  root must be an IDR tree (ROOT_IS_IDR): the slot is counted the IDR way
// (even a null item makes it used) without a test of the flag.  index is not checked against
// a limit: the caller does that.
bool idr_take_free_leaf_slot(radix_tree_root *root, unsigned long index, void *item);

// ---- Iteration -------------------------------------------------------------------------------

__always_inline void **radix_tree_iter_init(radix_tree_iter *iter, unsigned long start)
{
    iter->index = 0;
    iter->next_index = start;
    return nullptr;
}

// Makes the next chunk call look at the current index again (after a concurrent change).
__always_inline void **radix_tree_iter_retry(radix_tree_iter *iter)
{
    iter->next_index = iter->index;
    iter->tags = 0;
    return nullptr;
}

__always_inline long radix_tree_chunk_size(const radix_tree_iter *iter) { return long(iter->next_index - iter->index); }

// The next slot of the current chunk that the walk wants (tagged, or non-empty), or NULL at
// the chunk's end.  In contiguous mode a hole inside the chunk ends the whole walk.
__always_inline void **radix_tree_next_slot(void **slot, radix_tree_iter *iter, unsigned flags)
{
    if (flags & RADIX_TREE_ITER_TAGGED) {
        iter->tags >>= 1;
        if (likely(iter->tags & 1)) {
            iter->index++;
            return slot + 1;
        }
        if (flags & RADIX_TREE_ITER_CONTIG) {
            if (iter->index + 1 < iter->next_index) {
                iter->index++;
                iter->next_index = 0;
            }
            return nullptr;
        }
        if (!iter->tags)
            return nullptr;
        unsigned long skip = __ffs(iter->tags);
        iter->tags >>= skip;
        iter->index += skip + 1;
        return slot + skip + 1;
    }
    for (long count = radix_tree_chunk_size(iter); --count > 0;) {
        slot++;
        iter->index++;
        if (likely(READ_ONCE(*slot)))
            return slot;
        if (flags & RADIX_TREE_ITER_CONTIG) {
            iter->next_index = 0;
            break;
        }
    }
    return nullptr;
}

#define radix_tree_for_each_slot(slot, root, iter, start)                                          \
    for (slot = ::vorel::radix_tree_iter_init(iter, start);                                        \
         slot || (slot = ::vorel::radix_tree_next_chunk(root, iter, 0));                           \
         slot = ::vorel::radix_tree_next_slot(slot, iter, 0))

#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                                   \
    for (slot = ::vorel::radix_tree_iter_init(iter, start);                                        \
         slot || (slot = ::vorel::radix_tree_next_chunk(root, iter, ::vorel::RADIX_TREE_ITER_TAGGED | (tag))); \
         slot = ::vorel::radix_tree_next_slot(slot, iter, ::vorel::RADIX_TREE_ITER_TAGGED | (tag)))

} // namespace vorel
