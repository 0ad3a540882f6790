// The tagged radix tree (include/vorel/radix-tree.h), the IDR's free-index search, the per-CPU
// node reserve and the node cache that the xarray shares.
//
// Counting follows the xarray: count is the number of non-empty slots (on an IDR root, the
// number of allocated ones), value_count the number of value entries.  Items live in leaves or,
// for index 0 alone, in the head; an IDR root always keeps index 0 in a leaf, so that no item
// can be mistaken for a node at the head.  Nodes leave the tree with retry entries in place of
// moved entries and are freed after an RCU grace period.
#include <vorel/bitmap.h>
#include <vorel/bug.h>
#include <vorel/cpuhotplug.h>
#include <vorel/err.h>
#include <vorel/idr.h>
#include <vorel/kernel.h>
#include <vorel/radix-tree.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "radix-tree.h"

namespace vorel {

constinit kmem_cache *radix_tree_node_cachep = nullptr;
constinit radix_tree_reserve radix_tree_preloads = {};

// ---- The node cache --------------------------------------------------------------------------

static void radix_tree_node_ctor(void *arg)
{
    auto *node = static_cast<radix_tree_node *>(arg);
    memset(node, 0, sizeof(*node));
    INIT_LIST_HEAD(&node->user_list);
}

void radix_tree_node_rcu_free(rcu_head *head)
{
    radix_tree_node *node = container_of(head, radix_tree_node, rcu);
    memset(node->slots, 0, sizeof(node->slots));
    memset(node->marks, 0, sizeof(node->marks));
    INIT_LIST_HEAD(&node->user_list);
    kmem_cache_free(radix_tree_node_cachep, node);
}

void radix_tree_node_free_rcu(radix_tree_node *node)
{
    node->array = XA_RCU_FREE;
    call_rcu(&node->rcu, radix_tree_node_rcu_free);
}

void radix_tree_node_free_unused(radix_tree_node *node)
{
    radix_tree_node_ctor(node);
    kmem_cache_free(radix_tree_node_cachep, node);
}

// The reserve of a processor that went away goes back to the cache.
int radix_tree_cpu_dead(unsigned int)
{
    radix_tree_reserve *rtp = &radix_tree_preloads;
    while (rtp->nr) {
        radix_tree_node *node = rtp->nodes;
        rtp->nodes = node->parent;
        node->parent = nullptr;
        kmem_cache_free(radix_tree_node_cachep, node);
        rtp->nr--;
    }
    return 0;
}

void radix_tree_init()
{
    radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(radix_tree_node), 0,
                                               SLABF_PANIC | SLABF_RECLAIM_ACCOUNT, radix_tree_node_ctor);
    int ret = cpuhp_setup_state_nocalls(CPUHP_RADIX_DEAD, "lib/radix:dead", nullptr, radix_tree_cpu_dead);
    WARN_ON(ret < 0);
}

// ---- Root and tags ---------------------------------------------------------------------------

static __always_inline bool is_idr(const radix_tree_root *root) { return root->flags & ROOT_IS_IDR; }
static __always_inline gfp_t root_gfp_mask(const radix_tree_root *root) { return root->flags & RADIX_TREE_GFP_MASK; }
static __always_inline bool root_tag_get(const radix_tree_root *root, unsigned tag)
{
    return root->flags & (gfp_t(1) << (tag + ROOT_TAG_SHIFT));
}
static __always_inline void root_tag_set(radix_tree_root *root, unsigned tag) { root->flags |= gfp_t(1) << (tag + ROOT_TAG_SHIFT); }
static __always_inline void root_tag_clear(radix_tree_root *root, unsigned tag) { root->flags &= ~(gfp_t(1) << (tag + ROOT_TAG_SHIFT)); }
static __always_inline void root_tag_clear_all(radix_tree_root *root) { root->flags &= ~XA_FLAGS_MARK_MASK; }
static __always_inline unsigned root_tags_get(const radix_tree_root *root) { return (root->flags & XA_FLAGS_MARK_MASK) >> ROOT_TAG_SHIFT; }

static __always_inline bool tag_get(const radix_tree_node *node, unsigned tag, unsigned offset) { return node_get_mark(node, offset, tag); }
static __always_inline void tag_set(radix_tree_node *node, unsigned tag, unsigned offset) { node_set_mark(node, offset, tag); }
static __always_inline void tag_clear(radix_tree_node *node, unsigned tag, unsigned offset) { node_clear_mark(node, offset, tag); }

static __always_inline unsigned long shift_maxindex(unsigned shift) { return (static_cast<unsigned long>(RADIX_TREE_MAP_SIZE) << shift) - 1; }
static __always_inline unsigned long node_maxindex(const radix_tree_node *node) { return shift_maxindex(node->shift); }
static __always_inline unsigned get_slot_offset(const radix_tree_node *parent, void **slot) { return unsigned(slot - parent->slots); }

// The head and, for a node head, its largest index; returns the top's shift plus 6, or 0.
static unsigned radix_tree_load_root(const radix_tree_root *root, void **nodep, unsigned long *maxindex)
{
    void *node = rcu_dereference(root->head);
    *nodep = node;
    if (xa_is_node(node)) {
        *maxindex = node_maxindex(xa_to_node(node));
        return xa_to_node(node)->shift + RADIX_TREE_MAP_SHIFT;
    }
    *maxindex = 0;
    return 0;
}

static unsigned radix_tree_descend(const radix_tree_node *parent, void **nodep, unsigned long index)
{
    unsigned offset = (index >> parent->shift) & RADIX_TREE_MAP_MASK;
    *nodep = xa_entry(parent, offset);
    return offset;
}

// ---- Node allocation and the reserve ---------------------------------------------------------

static radix_tree_node *radix_tree_node_alloc(gfp_t gfp, radix_tree_node *parent, radix_tree_root *root,
                                              unsigned shift, unsigned offset, unsigned count, unsigned nr_values)
{
    radix_tree_node *ret;
    if (!gfpflags_allow_blocking(gfp) && !in_interrupt()) {
        // Under the caller's lock: the cache if it has a node at hand, else the reserve.
        ret = static_cast<radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp | __GFP_NOWARN));
        if (!ret) {
            radix_tree_reserve *rtp = &radix_tree_preloads;
            if (rtp->nr) {
                ret = rtp->nodes;
                rtp->nodes = ret->parent;
                rtp->nr--;
            }
        }
    } else {
        ret = static_cast<radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
    }
    if (ret) {
        ret->shift = u8(shift);
        ret->offset = u8(offset);
        ret->count = u8(count);
        ret->value_count = u8(nr_values);
        ret->parent = parent;
        ret->array = root;
    }
    return ret;
}

static int __radix_tree_preload(gfp_t gfp, unsigned nr)
{
    gfp &= ~__GFP_ACCOUNT;
    preempt_disable();
    radix_tree_reserve *rtp = &radix_tree_preloads;
    while (rtp->nr < nr) {
        preempt_enable();
        auto *node = static_cast<radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
        if (!node)
            return -ENOMEM;
        preempt_disable();
        if (rtp->nr < nr) {
            node->parent = rtp->nodes;
            rtp->nodes = node;
            rtp->nr++;
        } else {
            kmem_cache_free(radix_tree_node_cachep, node);
        }
    }
    return 0;
}

int radix_tree_preload(gfp_t gfp)
{
    WARN_ON_ONCE(!gfpflags_allow_blocking(gfp));
    return __radix_tree_preload(gfp, RADIX_TREE_PRELOAD_SIZE);
}

void idr_preload(gfp_t gfp)
{
    if (__radix_tree_preload(gfp, RADIX_TREE_PRELOAD_SIZE))
        preempt_disable();
}

int radix_tree_maybe_preload(gfp_t gfp)
{
    if (gfpflags_allow_blocking(gfp))
        return __radix_tree_preload(gfp, RADIX_TREE_PRELOAD_SIZE);
    preempt_disable();
    return 0;
}

// ---- Growth and shrinking --------------------------------------------------------------------

// Grows the tree until its top covers index; returns the top's shift plus 6, or -ENOMEM.  Out
// of line (as is the creation of a child), so that the walks calling it save few registers.
static noinline int radix_tree_extend(radix_tree_root *root, gfp_t gfp, unsigned long index, unsigned shift)
{
    unsigned maxshift = shift;
    while (index > shift_maxindex(maxshift))
        maxshift += RADIX_TREE_MAP_SHIFT;

    void *entry = root->head;
    if (!entry && (!is_idr(root) || root_tag_get(root, IDR_FREE)))
        return int(maxshift + RADIX_TREE_MAP_SHIFT);

    do {
        radix_tree_node *node = radix_tree_node_alloc(gfp, nullptr, root, shift, 0, 1, 0);
        if (!node)
            return -ENOMEM;
        if (is_idr(root)) {
            node_mark_all(node, IDR_FREE);
            if (!root_tag_get(root, IDR_FREE)) {
                tag_clear(node, IDR_FREE, 0);
                root_tag_set(root, IDR_FREE);
            }
        } else {
            for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
                if (root_tag_get(root, tag))
                    tag_set(node, tag, 0);
        }
        if (xa_is_node(entry))
            xa_to_node(entry)->parent = node;
        else if (xa_is_value(entry))
            node->value_count = 1;
        node->slots[0] = entry;
        entry = xa_mk_node(node);
        rcu_assign_pointer(root->head, entry);
        shift += RADIX_TREE_MAP_SHIFT;
    } while (shift <= maxshift);
    return int(maxshift + RADIX_TREE_MAP_SHIFT);
}

// Replaces the top node by its only child in slot 0 while it has one.
static bool radix_tree_shrink(radix_tree_root *root)
{
    bool shrunk = false;
    for (;;) {
        void *head = root->head;
        if (!xa_is_node(head))
            break;
        radix_tree_node *node = xa_to_node(head);
        if (node->count != 1)
            break;
        void *child = node->slots[0];
        if (!child)
            break;
        // Entry 0 of an IDR stays in a leaf: at the head an item could look like a node.
        if (!node->shift && is_idr(root))
            break;
        if (xa_is_node(child))
            xa_to_node(child)->parent = nullptr;
        rcu_assign_pointer(root->head, child);
        if (is_idr(root) && !tag_get(node, IDR_FREE, 0))
            root_tag_clear(root, IDR_FREE);
        // A reader still in this node finds retry and walks again from the new head.
        if (!xa_is_node(child))
            WRITE_ONCE(node->slots[0], RADIX_TREE_RETRY);
        WARN_ON_ONCE(!list_empty(&node->user_list));
        radix_tree_node_free_rcu(node);
        shrunk = true;
    }
    return shrunk;
}

// Frees node and its ancestors while they are empty; shrinks the top when the walk stops there.
static noinline bool delete_node_walk(radix_tree_root *root, radix_tree_node *node)
{
    bool deleted = false;
    do {
        if (node->count) {
            if (xa_mk_node(node) == root->head)
                deleted |= radix_tree_shrink(root);
            return deleted;
        }
        radix_tree_node *parent = node->parent;
        if (parent) {
            WRITE_ONCE(parent->slots[node->offset], nullptr);
            parent->count--;
        } else {
            if (!is_idr(root))
                root_tag_clear_all(root);
            WRITE_ONCE(root->head, nullptr);
        }
        WARN_ON_ONCE(!list_empty(&node->user_list));
        radix_tree_node_free_rcu(node);
        deleted = true;
        node = parent;
    } while (node);
    return deleted;
}

// As delete_node_walk; a node that keeps entries and is not the top (every replace of an entry
// that stays) is decided here, without the walk.
static __always_inline bool delete_node(radix_tree_root *root, radix_tree_node *node)
{
    if (node->count && xa_mk_node(node) != root->head)
        return false;
    return delete_node_walk(root, node);
}

// Creates the missing child of node (NULL: the head) for slot, complete (all_free: every
// index free) before it is published; returns its node entry, or NULL without memory.
static noinline void *radix_tree_new_child(gfp_t gfp, radix_tree_node *node, radix_tree_root *root, unsigned shift,
                                  unsigned offset, void **slot, bool all_free)
{
    radix_tree_node *created = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
    if (!created)
        return nullptr;
    if (all_free)
        node_mark_all(created, IDR_FREE);
    void *child = xa_mk_node(created);
    rcu_assign_pointer(*slot, child);
    if (node)
        node->count++;
    return child;
}

// ---- Insert and lookup -----------------------------------------------------------------------

// Creates the path to index; leaves the node and slot that hold it (a non-node entry met on
// the way ends the walk, and its slot is the one returned).
static int __radix_tree_create(radix_tree_root *root, unsigned long index, radix_tree_node **nodep, void ***slotp)
{
    radix_tree_node *node = nullptr;
    void **slot = &root->head;
    void *child;
    unsigned long maxindex;
    unsigned offset = 0;
    gfp_t gfp = root_gfp_mask(root);

    unsigned shift = radix_tree_load_root(root, &child, &maxindex);
    if (index > maxindex) {
        int error = radix_tree_extend(root, gfp, index, shift);
        if (error < 0)
            return error;
        shift = unsigned(error);
        child = root->head;
    }
    while (shift > 0) {
        shift -= RADIX_TREE_MAP_SHIFT;
        if (!child) {
            child = radix_tree_new_child(gfp, node, root, shift, offset, slot, false);
            if (!child)
                return -ENOMEM;
        } else if (!xa_is_node(child)) {
            break;
        }
        node = xa_to_node(child);
        offset = radix_tree_descend(node, &child, index);
        slot = &node->slots[offset];
    }
    *nodep = node;
    *slotp = slot;
    return 0;
}

int radix_tree_insert(radix_tree_root *root, unsigned long index, void *item)
{
    BUG_ON(radix_tree_is_internal_node(item));
    radix_tree_node *node;
    void **slot;
    int error = __radix_tree_create(root, index, &node, &slot);
    if (error)
        return error;
    if (*slot)
        return -EEXIST;
    rcu_assign_pointer(*slot, item);
    if (node) {
        unsigned offset = get_slot_offset(node, slot);
        node->count++;
        if (xa_is_value(item))
            node->value_count++;
        BUG_ON(tag_get(node, 0, offset));
        BUG_ON(tag_get(node, 1, offset));
        BUG_ON(tag_get(node, 2, offset));
    } else {
        BUG_ON(root_tags_get(root));
    }
    return 0;
}

void *__radix_tree_lookup(const radix_tree_root *root, unsigned long index, radix_tree_node **nodep,
                          void ***slotp)
{
    radix_tree_node *parent;
    void **slot;
    void *node;
    unsigned long maxindex;
restart:
    parent = nullptr;
    slot = const_cast<void **>(&root->head);
    radix_tree_load_root(root, &node, &maxindex);
    if (index > maxindex)
        return nullptr;
    while (radix_tree_is_internal_node(node)) {
        if (node == RADIX_TREE_RETRY)
            goto restart;
        parent = xa_to_node(node);
        unsigned offset = radix_tree_descend(parent, &node, index);
        slot = &parent->slots[offset];
        if (parent->shift == 0)
            break;
    }
    if (nodep)
        *nodep = parent;
    if (slotp)
        *slotp = slot;
    return node;
}

void *radix_tree_lookup(const radix_tree_root *root, unsigned long index)
{
    return __radix_tree_lookup(root, index, nullptr, nullptr);
}

void **radix_tree_lookup_slot(const radix_tree_root *root, unsigned long index)
{
    void **slot;
    if (!__radix_tree_lookup(root, index, nullptr, &slot))
        return nullptr;
    return slot;
}

// ---- Replace and delete ----------------------------------------------------------------------

static void replace_slot(void **slot, void *item, radix_tree_node *node, int count, int values)
{
    if (node && (count || values)) {
        node->count = u8(node->count + count);
        node->value_count = u8(node->value_count + values);
    }
    rcu_assign_pointer(*slot, item);
}

static bool node_tag_get(const radix_tree_root *root, const radix_tree_node *node, unsigned tag, unsigned offset)
{
    if (node)
        return tag_get(node, tag, offset);
    return root_tag_get(root, tag);
}

// On an IDR root a slot counts while it is allocated (its free tag clear), whatever it holds.
static int calculate_count(const radix_tree_root *root, const radix_tree_node *node, void **slot, void *item,
                           void *old)
{
    if (is_idr(root)) {
        unsigned offset = node ? get_slot_offset(node, slot) : 0;
        if (!node_tag_get(root, node, IDR_FREE, offset))
            return 0;
        if (!old)
            return 1;
    }
    return int(!!item) - int(!!old);
}

void __radix_tree_replace(radix_tree_root *root, radix_tree_node *node, void **slot, void *item)
{
    void *old = *slot;
    int values = int(xa_is_value(item)) - int(xa_is_value(old));
    int count = calculate_count(root, node, slot, item, old);
    // Without a node only the head slot may change what the tree counts.
    WARN_ON_ONCE(!node && slot != &root->head && (count || values));
    replace_slot(slot, item, node, count, values);
    if (node)
        delete_node(root, node);
}

void radix_tree_replace_slot(radix_tree_root *root, void **slot, void *item)
{
    __radix_tree_replace(root, nullptr, slot, item);
}

void radix_tree_iter_replace(radix_tree_root *root, const radix_tree_iter *iter, void **slot, void *item)
{
    __radix_tree_replace(root, iter->node, slot, item);
}

// Sets tag at offset of node and upward until a level has it already, then the root summary.
static void node_tag_set(radix_tree_root *root, radix_tree_node *node, unsigned tag, unsigned offset)
{
    while (node) {
        if (tag_get(node, tag, offset))
            return;
        tag_set(node, tag, offset);
        offset = node->offset;
        node = node->parent;
    }
    if (!root_tag_get(root, tag))
        root_tag_set(root, tag);
}

// Clears tag at offset of node, and upward while a node is left without the tag.
static void node_tag_clear(radix_tree_root *root, radix_tree_node *node, unsigned tag, unsigned offset)
{
    while (node) {
        if (!tag_get(node, tag, offset))
            return;
        tag_clear(node, tag, offset);
        if (node_any_mark(node, tag))
            return;
        offset = node->offset;
        node = node->parent;
    }
    if (root_tag_get(root, tag))
        root_tag_clear(root, tag);
}

static bool __radix_tree_delete(radix_tree_root *root, radix_tree_node *node, void **slot)
{
    void *old = *slot;
    int values = xa_is_value(old) ? -1 : 0;
    unsigned offset = node ? get_slot_offset(node, slot) : 0;
    if (is_idr(root))
        node_tag_set(root, node, IDR_FREE, offset);
    else
        for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
            node_tag_clear(root, node, tag, offset);
    replace_slot(slot, nullptr, node, -1, values);
    return node && delete_node(root, node);
}

void *radix_tree_delete_item(radix_tree_root *root, unsigned long index, void *item)
{
    radix_tree_node *node = nullptr;
    void **slot = nullptr;
    void *entry = __radix_tree_lookup(root, index, &node, &slot);
    if (!slot)
        return nullptr;
    if (!entry && (!is_idr(root) || node_tag_get(root, node, IDR_FREE, node ? get_slot_offset(node, slot) : 0)))
        return nullptr;
    if (item && entry != item)
        return nullptr;
    __radix_tree_delete(root, node, slot);
    return entry;
}

void *radix_tree_delete(radix_tree_root *root, unsigned long index) { return radix_tree_delete_item(root, index, nullptr); }

void radix_tree_iter_delete(radix_tree_root *root, radix_tree_iter *iter, void **slot)
{
    if (__radix_tree_delete(root, iter->node, slot))
        iter->index = iter->next_index;
}

// ---- Tags ------------------------------------------------------------------------------------

void *radix_tree_tag_set(radix_tree_root *root, unsigned long index, unsigned int tag)
{
    void *node;
    unsigned long maxindex;
    radix_tree_load_root(root, &node, &maxindex);
    BUG_ON(index > maxindex);
    while (radix_tree_is_internal_node(node)) {
        radix_tree_node *parent = xa_to_node(node);
        unsigned offset = radix_tree_descend(parent, &node, index);
        BUG_ON(!node);
        if (!tag_get(parent, tag, offset))
            tag_set(parent, tag, offset);
    }
    if (!root_tag_get(root, tag))
        root_tag_set(root, tag);
    return node;
}

void *radix_tree_tag_clear(radix_tree_root *root, unsigned long index, unsigned int tag)
{
    void *node;
    radix_tree_node *parent = nullptr;
    unsigned long maxindex;
    unsigned offset = 0;
    radix_tree_load_root(root, &node, &maxindex);
    if (index > maxindex)
        return nullptr;
    while (radix_tree_is_internal_node(node)) {
        parent = xa_to_node(node);
        offset = radix_tree_descend(parent, &node, index);
    }
    if (node)
        node_tag_clear(root, parent, tag, offset);
    return node;
}

void radix_tree_iter_tag_clear(radix_tree_root *root, const radix_tree_iter *iter, unsigned int tag)
{
    node_tag_clear(root, iter->node, tag, iter->index & RADIX_TREE_MAP_MASK);
}

int radix_tree_tag_get(const radix_tree_root *root, unsigned long index, unsigned int tag)
{
    if (!root_tag_get(root, tag))
        return 0;
    void *node;
    unsigned long maxindex;
    radix_tree_load_root(root, &node, &maxindex);
    if (index > maxindex)
        return 0;
    while (radix_tree_is_internal_node(node)) {
        radix_tree_node *parent = xa_to_node(node);
        unsigned offset = radix_tree_descend(parent, &node, index);
        if (!tag_get(parent, tag, offset))
            return 0;
        if (node == RADIX_TREE_RETRY)
            break;
    }
    return 1;
}

bool radix_tree_tagged(const radix_tree_root *root, unsigned int tag) { return root_tag_get(root, tag); }

// ---- Iteration -------------------------------------------------------------------------------

static unsigned radix_tree_find_next_bit(const radix_tree_node *node, unsigned tag, unsigned offset)
{
    if (offset >= RADIX_TREE_MAP_SIZE)
        return RADIX_TREE_MAP_SIZE;
    return unsigned(find_next_bit(node->marks[tag], RADIX_TREE_MAP_SIZE, offset));
}

// The tag bits of the chunk from offset on.  A chunk starting in the first word is cut at 32
// slots, so that the bits of both words fit one word.
static void set_iter_tags(radix_tree_iter *iter, const radix_tree_node *node, unsigned offset, unsigned tag)
{
    if (!node) {
        iter->tags = 1;
        return;
    }
    unsigned tag_long = offset / BITS_PER_LONG;
    unsigned tag_bit = offset % BITS_PER_LONG;
    iter->tags = node->marks[tag][tag_long] >> tag_bit;
    if (tag_long < RADIX_TREE_TAG_LONGS - 1) {
        if (tag_bit)
            iter->tags |= node->marks[tag][tag_long + 1] << (BITS_PER_LONG - tag_bit);
        iter->next_index = iter->index + BITS_PER_LONG;
    }
}

void **radix_tree_next_chunk(const radix_tree_root *root, radix_tree_iter *iter, unsigned flags)
{
    unsigned tag = flags & RADIX_TREE_ITER_TAG_MASK;
    bool tagged = flags & RADIX_TREE_ITER_TAGGED;
    if (tagged && !root_tag_get(root, tag))
        return nullptr;

    unsigned long index = iter->next_index;
    if (!index && iter->index)
        return nullptr; // wrapped past the last index

    radix_tree_node *node;
    unsigned offset;
    void *child;
    unsigned long maxindex;
restart:
    radix_tree_load_root(root, &child, &maxindex);
    if (index > maxindex || !child)
        return nullptr;
    if (!radix_tree_is_internal_node(child)) {
        iter->index = index;
        iter->next_index = maxindex + 1;
        iter->tags = 1;
        iter->node = nullptr;
        return const_cast<void **>(&root->head);
    }
    do {
        node = xa_to_node(child);
        offset = radix_tree_descend(node, &child, index);
        if (tagged ? !tag_get(node, tag, offset) : !child) {
            if (flags & RADIX_TREE_ITER_CONTIG)
                return nullptr;
            if (tagged) {
                offset = radix_tree_find_next_bit(node, tag, offset + 1);
            } else {
                while (++offset < RADIX_TREE_MAP_SIZE)
                    if (xa_entry(node, offset))
                        break;
            }
            index &= ~node_maxindex(node);
            index += static_cast<unsigned long>(offset) << node->shift;
            if (!index)
                return nullptr; // past the last index
            if (offset == RADIX_TREE_MAP_SIZE)
                goto restart;
            child = xa_entry(node, offset);
        }
        if (!child)
            goto restart;
        if (child == RADIX_TREE_RETRY)
            break;
    } while (node->shift && radix_tree_is_internal_node(child));

    iter->index = (index & ~node_maxindex(node)) | offset;
    iter->next_index = (index | node_maxindex(node)) + 1;
    iter->node = node;
    if (tagged)
        set_iter_tags(iter, node, offset, tag);
    return &node->slots[offset];
}

void **radix_tree_iter_resume(void **, radix_tree_iter *iter)
{
    iter->index++;
    iter->next_index = iter->index;
    iter->tags = 0;
    return nullptr;
}

// Up to max_items non-empty entries from first_index on, of the walk flags give (all, or one
// tag's); a node met in a slot (a concurrent change) makes the walk look at that index again.
static unsigned int gang_lookup(const radix_tree_root *root, void **results, unsigned long first_index,
                                unsigned int max_items, unsigned flags)
{
    radix_tree_iter iter;
    unsigned int ret = 0;
    if (!max_items)
        return 0;
    for (void **slot = radix_tree_iter_init(&iter, first_index);
         slot || (slot = radix_tree_next_chunk(root, &iter, flags)); slot = radix_tree_next_slot(slot, &iter, flags)) {
        results[ret] = rcu_dereference(*slot);
        if (!results[ret])
            continue;
        if (radix_tree_is_internal_node(results[ret])) {
            slot = radix_tree_iter_retry(&iter);
            continue;
        }
        if (++ret == max_items)
            break;
    }
    return ret;
}

unsigned int radix_tree_gang_lookup(const radix_tree_root *root, void **results, unsigned long first_index,
                                    unsigned int max_items)
{
    return gang_lookup(root, results, first_index, max_items, 0);
}

unsigned int radix_tree_gang_lookup_tag(const radix_tree_root *root, void **results, unsigned long first_index,
                                        unsigned int max_items, unsigned int tag)
{
    return gang_lookup(root, results, first_index, max_items, RADIX_TREE_ITER_TAGGED | tag);
}

unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree_root *root, void ***results,
                                             unsigned long first_index, unsigned int max_items, unsigned int tag)
{
    radix_tree_iter iter;
    void **slot;
    unsigned int ret = 0;
    if (!max_items)
        return 0;
    radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
        results[ret] = slot;
        if (++ret == max_items)
            break;
    }
    return ret;
}

// ---- The IDR's free-index search -------------------------------------------------------------

void **idr_get_free(radix_tree_root *root, radix_tree_iter *iter, gfp_t gfp, unsigned long max)
{
    radix_tree_node *node = nullptr;
    void **slot = &root->head;
    void *child;
    unsigned long maxindex;
    unsigned long start = iter->next_index;
    unsigned offset = 0;
    unsigned shift;

grow:
    shift = radix_tree_load_root(root, &child, &maxindex);
    if (!radix_tree_tagged(root, IDR_FREE))
        start = ::vorel::max(start, maxindex + 1); // nothing below the top's end is free
    if (start > max)
        return ERR_PTR<void *>(-ENOSPC);
    if (start > maxindex) {
        int error = radix_tree_extend(root, gfp, start, shift);
        if (error < 0)
            return ERR_PTR<void *>(error);
        shift = unsigned(error);
        child = root->head;
    }
    if (start == 0 && shift == 0)
        shift = RADIX_TREE_MAP_SHIFT; // index 0 lives in a leaf

    while (shift) {
        shift -= RADIX_TREE_MAP_SHIFT;
        if (!child) {
            child = radix_tree_new_child(gfp, node, root, shift, offset, slot, true);
            if (!child)
                return ERR_PTR<void *>(-ENOMEM);
        } else if (!xa_is_node(child)) {
            break;
        }
        node = xa_to_node(child);
        offset = radix_tree_descend(node, &child, start);
        if (!tag_get(node, IDR_FREE, offset)) {
            offset = radix_tree_find_next_bit(node, IDR_FREE, offset + 1);
            start = (start & ~node_maxindex(node)) + (static_cast<unsigned long>(offset) << node->shift);
            if (start > max || start == 0)
                return ERR_PTR<void *>(-ENOSPC);
            while (offset == RADIX_TREE_MAP_SIZE) {
                offset = node->offset + 1u;
                node = node->parent;
                if (!node)
                    goto grow;
                shift = node->shift;
            }
            child = xa_entry(node, offset);
        }
        slot = &node->slots[offset];
    }

    iter->index = start;
    if (node)
        iter->next_index = 1 + ::vorel::min(max, start | node_maxindex(node));
    else
        iter->next_index = 1;
    iter->node = node;
    set_iter_tags(iter, node, offset, IDR_FREE);
    return slot;
}

bool idr_take_free_leaf_slot(radix_tree_root *root, unsigned long index, void *item)
{
    // As idr_get_free from index: the top covers index and the free tag is set at every level
    // of the way down to an existing leaf, so that the search would take index itself.
    if (!root_tag_get(root, IDR_FREE))
        return false;
    void *child;
    unsigned long maxindex;
    unsigned shift = radix_tree_load_root(root, &child, &maxindex);
    if (!shift || index > maxindex)
        return false;
    radix_tree_node *node = nullptr;
    unsigned offset = 0;
    while (shift) {
        shift -= RADIX_TREE_MAP_SHIFT;
        if (!xa_is_node(child))
            return false; // a missing node (made by the search) or an entry above the leaves
        node = xa_to_node(child);
        offset = radix_tree_descend(node, &child, index);
        if (!tag_get(node, IDR_FREE, offset))
            return false;
    }
    // As the replace of the free slot and the clearing of its free tag; counted as an IDR
    // counts (the caller's tree is one).
    void **slot = &node->slots[offset];
    void *old = *slot;
    int values = int(xa_is_value(item)) - int(xa_is_value(old));
    int count = old ? int(!!item) - 1 : 1;
    replace_slot(slot, item, node, count, values);
    delete_node(root, node);
    node_tag_clear(root, node, IDR_FREE, offset);
    return true;
}

void idr_destroy(idr *idr)
{
    void *head = idr->tree.head;
    WRITE_ONCE(idr->tree.head, nullptr);
    idr->tree.flags |= gfp_t(1) << ROOT_TAG_SHIFT; // everything is free again
    if (!xa_is_node(head))
        return;
    // Depth first: each node is freed after its children.
    radix_tree_node *top = xa_to_node(head);
    radix_tree_node *node = top;
    unsigned offset = 0;
    for (;;) {
        void *entry = node->slots[offset];
        if (node->shift && xa_is_node(entry)) {
            node = xa_to_node(entry);
            offset = 0;
            continue;
        }
        offset++;
        while (offset == RADIX_TREE_MAP_SIZE) {
            radix_tree_node *done = node;
            offset = done->offset + 1u;
            node = done->parent;
            WARN_ON_ONCE(!list_empty(&done->user_list));
            radix_tree_node_free_rcu(done);
            if (done == top)
                return;
        }
    }
}

} // namespace vorel
