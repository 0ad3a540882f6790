// Duplication and destruction of maple trees (include/vorel/maple_tree.h).
//
// A duplicate is built node by node in preorder beside the source, which is never changed; it
// shares the source's entries.  A copy that runs out of memory is taken apart again, bottom up,
// each node's children in one bulk free.
//
// Destruction marks every node of a subtree dead, recording in each node's pivot area (which no
// reader trusts once the node is dead) its parent, its slot, its type and the number of child
// nodes it holds.  Outside RCU mode the nodes are freed during that walk; in RCU mode they stay
// readable and a second walk over the records frees them after a grace period.
#include <vorel/bug.h>
#include <vorel/kernel.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "maple_tree.h"

namespace vorel {

// ---- Destruction --------------------------------------------------------------------------------

static void mte_set_dead_record(maple_enode *enode, const maple_enode *parent, u8 slot)
{
    maple_node *node = mte_to_node(enode);
    mte_set_node_dead(enode);
    node->dead.type = u8(mte_node_type(enode));
    if (parent) {
        node->dead.piv_parent = const_cast<maple_enode *>(parent);
        node->dead.parent_slot = slot;
    }
}

// Marks every child node dead, records its type and strips its slot to the node's address;
// returns how many there are.
static u8 mte_dead_leaves(maple_enode *enode, maple_node *node, maple_type type)
{
    void **slots = ma_slots(node, type);
    u8 end = ma_interior_end(node, type);
    u8 count = 0;
    for (unsigned i = 0; i <= end; i++) {
        void *entry = slots[i];
        if (!mt_is_node_word(entry))
            break;
        auto *child = static_cast<maple_enode *>(entry);
        mte_set_dead_record(child, nullptr, 0);
        slots[i] = mte_to_node(child);
        count++;
    }
    (void)enode;
    return count;
}

// Descends along first slots from enode to the lowest interior level, recording each node's
// parent, slot and type and marking it dead; returns that lowest node.
static maple_node *mte_destroy_descend(maple_enode **enode, maple_enode *prev, u8 offset)
{
    maple_enode *next = *enode;
    maple_node *node;
    do {
        *enode = next;
        node = mte_to_node(*enode);
        next = static_cast<maple_enode *>(ma_slots(node, mte_node_type(*enode))[0]);
        mte_set_dead_record(*enode, prev, offset);
        offset = 0;
        prev = *enode;
    } while (!mte_is_leaf(next));
    return node;
}

static void mt_destroy_walk(maple_enode *top, bool free)
{
    maple_node *top_node = mte_to_node(top);
    if (mte_is_leaf(top)) {
        mte_set_dead_record(top, top, 0);
        if (free)
            mt_free_one(top_node);
        return;
    }
    maple_enode *enode = top;
    maple_node *node = mte_destroy_descend(&enode, top, 0);
    while (true) {
        maple_type type = maple_type(node->dead.type);
        node->dead.slot_len = mte_dead_leaves(enode, node, type);
        if (free)
            mt_free_bulk(node->dead.slot_len, ma_slots(node, type));
        if (node == top_node)
            break;
        // On to the parent's next child, or up to the parent once it has none left.
        maple_enode *parent = node->dead.piv_parent;
        maple_node *pnode = mte_to_node(parent);
        maple_type ptype = maple_type(pnode->dead.type);
        unsigned offset = node->dead.parent_slot + 1u;
        void *next = offset <= ma_interior_end(pnode, ptype) ? ma_slots(pnode, ptype)[offset] : nullptr;
        if (mt_is_node_word(next) && !mte_is_leaf(static_cast<maple_enode *>(next))) {
            enode = static_cast<maple_enode *>(next);
            node = mte_destroy_descend(&enode, parent, u8(offset));
        } else {
            enode = parent;
            node = pnode;
        }
    }
    if (free)
        mt_free_one(top_node);
}

// In a dead subtree (its slots stripped to node addresses), the lowest interior node along
// first slots from node, found by the types recorded in each node.
static maple_node *mte_dead_walk(maple_node *node)
{
    while (true) {
        auto *child = static_cast<maple_node *>(ma_slots(node, maple_type(node->dead.type))[0]);
        if (ma_is_leaf(maple_type(child->dead.type)))
            return node;
        node = child;
    }
}

// After the grace period: the same walk over the records, freeing bottom up.
static void mt_free_walk(rcu_head *head)
{
    maple_node *top = container_of(head, maple_node, dead.rcu);
    if (ma_is_leaf(maple_type(top->dead.type))) {
        mt_free_one(top);
        return;
    }
    maple_node *node = mte_dead_walk(top);
    while (true) {
        mt_free_bulk(node->dead.slot_len, ma_slots(node, maple_type(node->dead.type)));
        if (node == top)
            break;
        maple_node *parent = mte_to_node(node->dead.piv_parent);
        unsigned offset = node->dead.parent_slot + 1u;
        if (offset < parent->dead.slot_len)
            node = mte_dead_walk(static_cast<maple_node *>(ma_slots(parent, maple_type(parent->dead.type))[offset]));
        else
            node = parent;
    }
    mt_free_one(top);
}

void mte_destroy_walk(maple_enode *enode, maple_tree *mt)
{
    maple_node *node = mte_to_node(enode);
    if (!mt_in_rcu(mt)) {
        mt_destroy_walk(enode, true);
        return;
    }
    mt_destroy_walk(enode, false);
    maple_type type = mte_node_type(enode);
    if (!ma_is_leaf(type) && (type == maple_arange_32 || node->dead.slot_len < MAPLE_RANGE32_SLOTS))
        *ma_meta(node) = {};
    call_rcu(&node->dead.rcu, mt_free_walk);
}

void __mt_destroy(maple_tree *mt)
{
    void *root = mt->root;
    rcu_assign_pointer(mt->root, nullptr);
    if (xa_is_node(root))
        mte_destroy_walk(mte_safe_root(root), mt);
    mt->flags &= ~MT_FLAGS_HEIGHT_MASK;
}

void mtree_destroy(maple_tree *mt)
{
    mtree_lock(mt);
    __mt_destroy(mt);
    mtree_unlock(mt);
}

// ---- Duplication --------------------------------------------------------------------------------

// Copies the old cursor's node over the new cursor's; the parent word points at the new parent
// with the old word's slot and type bits.
static void mas_copy_node(maple_cursor *mas, maple_cursor *new_mas, maple_node *parent)
{
    maple_node *node = mas_mn(mas);
    maple_node *new_node = mas_mn(new_mas);
    memcpy(new_node, node, sizeof(*node));
    unsigned long val = ma_parent_word(node) & MAPLE_NODE_MASK;
    new_node->dense.parent = reinterpret_cast<maple_pnode *>(mt_word(parent) | val);
}

// Gives each child slot of the new cursor's (interior) node a new node, keeping the old slot
// word's type bits.
static void mas_dup_alloc(maple_cursor *mas, maple_cursor *new_mas, gfp_t gfp)
{
    maple_node *node = mas_mn(new_mas);
    maple_type type = mte_node_type(mas->node);
    void **old_slots = ma_slots(mas_mn(mas), type);
    void **new_slots = ma_slots(node, type);
    unsigned count = mas_data_end(mas) + 1u;
    maple_enode *at = new_mas->node;
    new_mas->nodes_wanted = count;
    mas_alloc_nodes(new_mas, gfp);
    if (unlikely(mas_is_err(new_mas))) {
        // The copy holds the old children: it must not lead to them.
        memset(new_slots, 0, sizeof(void *) * count);
        new_mas->node = at;
        new_mas->status = ma_active;
        new_mas->nodes_wanted = 0;
        mas_set_err(mas, -ENOMEM);
        return;
    }
    for (unsigned i = 0; i < count; i++) {
        unsigned long val = mt_word(old_slots[i]) & MAPLE_NODE_MASK;
        new_slots[i] = reinterpret_cast<void *>(mt_word(mas_pop_node(new_mas)) | val);
    }
}

static void mas_dup_build(maple_cursor *mas, maple_cursor *new_mas, gfp_t gfp)
{
    maple_tree *mt = mas->tree, *new_mt = new_mas->tree;
    if ((mt->flags & ~MT_FLAGS_HEIGHT_MASK) != (new_mt->flags & ~MT_FLAGS_HEIGHT_MASK) || !mtree_empty(new_mt)) {
        mas_set_err(mas, -EINVAL);
        return;
    }
    mas_start(mas);
    if (mas_is_none(mas) || mas_is_root(mas)) {
        new_mt->flags = mt->flags;
        rcu_assign_pointer(new_mt->root, mt->root);
        return;
    }
    auto *node = static_cast<maple_node *>(kmem_cache_alloc(maple_node_cache, gfp));
    if (!node) {
        new_mas->status = ma_none;
        mas_set_err(mas, -ENOMEM);
        return;
    }
    maple_enode *root = mt_mk_node(node, mte_node_type(mas->node));
    new_mas->node = root;
    new_mas->status = ma_active;
    new_mas->min = 0;
    new_mas->max = MAPLE_INDEX_MAX;
    maple_node *parent = nullptr;
    while (true) {
        mas_copy_node(mas, new_mas, parent);
        if (!mte_is_leaf(mas->node)) {
            mas_dup_alloc(mas, new_mas, gfp);
            if (unlikely(mas_is_err(mas)))
                break;
        } else {
            // The last leaf: the copy is complete.
            if (mas->max == MAPLE_INDEX_MAX) {
                mte_to_node(root)->dense.parent = mt_root_parent(new_mt);
                new_mt->flags = mt->flags;
                rcu_assign_pointer(new_mt->root, mte_mk_root(root));
                break;
            }
            do {
                if (mas_ascend(mas) || mas_ascend(new_mas))
                    BUG();
            } while (mas->offset == mas_data_end(mas));
            mas->offset++;
            new_mas->offset++;
        }
        mas_descend(mas);
        parent = mas_mn(new_mas);
        mas_descend(new_mas);
        mas->offset = 0;
        new_mas->offset = 0;
    }
    mas_destroy(new_mas);
}

// Frees a partial copy from the bottom up: each node's child slots are stripped to addresses and
// freed in one bulk call, the top last.
static void mas_dup_free_node(maple_node *node, maple_type type, unsigned long max)
{
    if (ma_is_leaf(type))
        return;
    void **slots = ma_slots(node, type);
    unsigned long *pivots = ma_pivots(node, type);
    u8 end = ma_data_end(node, type, pivots, max);
    unsigned count = 0;
    for (unsigned i = 0; i <= end; i++) {
        auto *child = static_cast<maple_enode *>(slots[i]);
        if (!child)
            continue;
        unsigned long cmax = i < end ? pivots[i] : max;
        mas_dup_free_node(mte_to_node(child), mte_node_type(child), cmax);
        slots[count++] = mte_to_node(child);
    }
    mt_free_bulk(count, slots);
}

static void mas_dup_free(maple_cursor *new_mas)
{
    if (new_mas->status == ma_none)
        return;
    // Back at the top: the root copy, whatever the cursor reached.
    maple_enode *top = new_mas->node;
    while (!mte_is_root(top)) {
        maple_node *parent = mte_parent(top);
        if (!parent)
            break;
        top = mt_mk_node(parent, mt_interior_type(new_mas->tree));
    }
    mas_dup_free_node(mte_to_node(top), mte_node_type(top), MAPLE_INDEX_MAX);
    mt_free_one(mte_to_node(top));
}

int __mt_dup(maple_tree *mt, maple_tree *new_tree, gfp_t gfp)
{
    MA_STATE(mas, mt, 0, 0);
    MA_STATE(new_mas, new_tree, 0, 0);
    mas_dup_build(&mas, &new_mas, gfp);
    int ret = mas_error(&mas);
    if (ret == -ENOMEM)
        mas_dup_free(&new_mas);
    return ret;
}

int mtree_dup(maple_tree *mt, maple_tree *new_tree, gfp_t gfp)
{
    mtree_lock(new_tree);
    mtree_lock(mt);
    int ret = __mt_dup(mt, new_tree, gfp);
    mtree_unlock(mt);
    mtree_unlock(new_tree);
    return ret;
}

} // namespace vorel
