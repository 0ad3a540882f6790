// Associative arrays (see assoc_array.h).
//
// Invariants: every node's back pointer and parent slot name the slot that points to it (a
// node behind a shortcut has parent slot 0); nr_leaves_on_branch counts the objects below a
// node; a shortcut holds its key from bit 0 to skip_to_level with the bits above zero.  The
// objects of a terminal node may sit in any of its slots that the walk does not follow.
//
// Readers load each slot once.  Edits build new nodes completely, redirect children's back
// pointers before the parent slot points to the replacement, and free nothing before a grace
// period has passed.
#include <vorel/assoc_array.h>

#include <asm/barrier.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/kernel.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

enum class walk_status { tree_empty, found_terminal_node, found_wrong_shortcut };

struct walk_result {
    struct {
        assoc_array_node *node;
        int level;
        int slot;
    } terminal_node;
    struct {
        assoc_array_shortcut *shortcut;
        int level;
        int sc_level;
        unsigned long sc_segments;
        unsigned long dissimilarity;
    } wrong_shortcut;
};

unsigned segment_of(unsigned long chunk, int level)
{
    return unsigned(chunk >> (unsigned(level) & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK;
}

// 32-bit key words holding bits 0..level - 1.
size_t key_words(int level) { return size_t(round_up(unsigned(level), ASSOC_ARRAY_KEY_CHUNK_SIZE) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT); }

// Zeroes the bits at and above level in the last key word.
void blank_above(assoc_array_shortcut *s, int level, size_t words)
{
    if (unsigned(level) & ASSOC_ARRAY_KEY_CHUNK_MASK)
        s->index_key[words - 1] &= ~(~0ul << (unsigned(level) & ASSOC_ARRAY_KEY_CHUNK_MASK));
}

assoc_array_shortcut *shortcut_alloc(size_t words, gfp_t gfp)
{
    return static_cast<assoc_array_shortcut *>(kmalloc(sizeof(assoc_array_shortcut) + words * sizeof(unsigned long), gfp));
}

assoc_array_node *node_alloc() { return static_cast<assoc_array_node *>(kzalloc(sizeof(assoc_array_node), GFP_KERNEL)); }

// A new shortcut, zeroed, that skips to level skip and leads to n0, in the place of the meta
// pointer with back pointer back and slot parent_slot (the edit's first store points there at
// it, and its new_meta[meta] owns it).  Its key is the caller's to fill.  NULL without memory.
assoc_array_shortcut *shortcut_ahead_of(assoc_array_edit *edit, int meta, assoc_array_ptr *back, int parent_slot,
                                        int skip, assoc_array_node *n0)
{
    assoc_array_shortcut *s0 = shortcut_alloc(key_words(skip), GFP_KERNEL | __GFP_ZERO);
    if (!s0)
        return nullptr;
    edit->new_meta[meta] = assoc_array_shortcut_to_ptr(s0);
    edit->set[0].to = assoc_array_shortcut_to_ptr(s0);
    s0->back_pointer = back;
    s0->parent_slot = parent_slot;
    s0->next_node = assoc_array_node_to_ptr(n0);
    s0->skip_to_level = skip;
    n0->back_pointer = assoc_array_shortcut_to_ptr(s0);
    n0->parent_slot = 0;
    return s0;
}

// The slot that points at a node or shortcut whose back pointer is `back`.
assoc_array_ptr **slot_pointing_at(assoc_array *array, assoc_array_ptr *back, unsigned parent_slot)
{
    if (!back)
        return &array->root;
    if (assoc_array_ptr_is_node(back))
        return &assoc_array_ptr_to_node(back)->slots[parent_slot];
    return &assoc_array_ptr_to_shortcut(back)->next_node;
}

// Follows the key down the tree to the node where it is, or would be, stored.
walk_status assoc_array_walk(const assoc_array *array, const assoc_array_ops *ops, const void *index_key,
                             walk_result *result)
{
    assoc_array_ptr *cursor = READ_ONCE(array->root);
    if (!cursor)
        return walk_status::tree_empty;
    int level = 0;
    unsigned long segments;

jumped:
    segments = ops->get_key_chunk(index_key, level);
    if (assoc_array_ptr_is_shortcut(cursor))
        goto follow_shortcut;

consider_node:
    {
        assoc_array_node *node = assoc_array_ptr_to_node(cursor);
        int slot = int(segment_of(segments, level));
        assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);
        if (!ptr || assoc_array_ptr_is_leaf(ptr)) {
            result->terminal_node = {node, level, slot};
            return walk_status::found_terminal_node;
        }
        cursor = ptr;
        if (assoc_array_ptr_is_node(ptr)) {
            level += ASSOC_ARRAY_LEVEL_STEP;
            if (unsigned(level) & ASSOC_ARRAY_KEY_CHUNK_MASK)
                goto consider_node;
            goto jumped;
        }
    }

follow_shortcut:
    {
        // The key must match the shortcut's chunk by chunk up to skip_to_level.
        assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);
        int sc_level = level + int(ASSOC_ARRAY_LEVEL_STEP);
        BUG_ON(sc_level > shortcut->skip_to_level);
        do {
            if (!(unsigned(sc_level) & ASSOC_ARRAY_KEY_CHUNK_MASK))
                segments = ops->get_key_chunk(index_key, sc_level);
            unsigned long sc_segments = shortcut->index_key[unsigned(sc_level) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT];
            unsigned long dissimilarity = segments ^ sc_segments;
            int next_sc_level;
            if (int(round_up(unsigned(sc_level) + 1, ASSOC_ARRAY_KEY_CHUNK_SIZE)) > shortcut->skip_to_level) {
                // The last chunk: only the bits below skip_to_level count.
                unsigned shift = unsigned(shortcut->skip_to_level) & ASSOC_ARRAY_KEY_CHUNK_MASK;
                if (shift)
                    dissimilarity &= ~(~0ul << shift);
                next_sc_level = shortcut->skip_to_level;
            } else {
                next_sc_level = int(round_down(unsigned(sc_level) + ASSOC_ARRAY_KEY_CHUNK_SIZE, ASSOC_ARRAY_KEY_CHUNK_SIZE));
            }
            if (dissimilarity) {
                result->wrong_shortcut = {shortcut, level, sc_level, sc_segments, dissimilarity};
                return walk_status::found_wrong_shortcut;
            }
            sc_level = next_sc_level;
        } while (sc_level < shortcut->skip_to_level);

        cursor = READ_ONCE(shortcut->next_node);
        bool same_chunk = !((unsigned(level) ^ unsigned(sc_level)) & ~ASSOC_ARRAY_KEY_CHUNK_MASK);
        level = sc_level;
        if (same_chunk)
            goto consider_node;
        goto jumped;
    }
}

// Calls iterator on every object below root, stopping when it returns non-zero or the walk
// climbs back to `stop`.  Each node's objects come first, then its subtrees.
int assoc_array_subtree_iterate(const assoc_array_ptr *root, const assoc_array_ptr *stop,
                                int (*iterator)(const void *leaf, void *iterator_data), void *iterator_data)
{
    const assoc_array_ptr *cursor = root;
    const assoc_array_node *node;
    int slot;

begin_node:
    if (assoc_array_ptr_is_shortcut(cursor))
        cursor = READ_ONCE(assoc_array_ptr_to_shortcut(cursor)->next_node);
    node = assoc_array_ptr_to_node(cursor);
    {
        // The objects first: a split of this node while the walk is below it cannot hide them.
        bool has_meta = false;
        for (slot = 0; slot < int(ASSOC_ARRAY_FAN_OUT); slot++) {
            const assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);
            if (!ptr)
                continue;
            if (assoc_array_ptr_is_meta(ptr)) {
                has_meta = true;
                continue;
            }
            int ret = iterator(assoc_array_ptr_to_leaf(ptr), iterator_data);
            if (ret)
                return ret;
        }
        if (!has_meta)
            goto finished_node;
        slot = 0;
    }

continue_node:
    node = assoc_array_ptr_to_node(cursor);
    for (; slot < int(ASSOC_ARRAY_FAN_OUT); slot++) {
        const assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);
        if (ptr && assoc_array_ptr_is_meta(ptr)) {
            cursor = ptr;
            goto begin_node;
        }
    }

finished_node:
    {
        // Back up to the parent, past a shortcut, and on to its next slot.
        const assoc_array_ptr *parent = READ_ONCE(node->back_pointer);
        slot = node->parent_slot;
        if (parent == stop)
            return 0;
        if (assoc_array_ptr_is_shortcut(parent)) {
            const assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(parent);
            parent = READ_ONCE(shortcut->back_pointer);
            slot = shortcut->parent_slot;
            if (parent == stop)
                return 0;
        }
        cursor = parent;
        slot++;
        goto continue_node;
    }
}

// Frees a subtree depth first (and its objects when ops is given).  Back pointers and parent
// slots must agree with the way down.  A shortcut whose target is missing (a tree being built
// when memory ran out) is freed alone.
void assoc_array_destroy_subtree(assoc_array_ptr *root, const assoc_array_ops *ops)
{
    assoc_array_ptr *cursor = root, *parent = nullptr;
    assoc_array_node *node;
    int slot = -1;
    if (!cursor)
        return;

move_to_meta:
    if (assoc_array_ptr_is_shortcut(cursor)) {
        assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);
        BUG_ON(shortcut->back_pointer != parent);
        BUG_ON(slot != -1 && shortcut->parent_slot != slot);
        if (!shortcut->next_node) {
            node = nullptr;
            goto up_from_shortcut;
        }
        parent = cursor;
        cursor = shortcut->next_node;
        slot = -1;
        BUG_ON(!assoc_array_ptr_is_meta(cursor) || !assoc_array_ptr_is_node(cursor));
    }
    node = assoc_array_ptr_to_node(cursor);
    BUG_ON(node->back_pointer != parent);
    BUG_ON(slot != -1 && node->parent_slot != slot);
    slot = 0;

continue_node:
    for (; slot < int(ASSOC_ARRAY_FAN_OUT); slot++) {
        assoc_array_ptr *ptr = node->slots[slot];
        if (!ptr)
            continue;
        if (assoc_array_ptr_is_meta(ptr)) {
            parent = cursor;
            cursor = ptr;
            goto move_to_meta;
        }
        if (ops)
            ops->free_object(assoc_array_ptr_to_leaf(ptr));
    }
    parent = node->back_pointer;
    slot = node->parent_slot;
    kfree(node);
    if (!parent)
        return;
    if (assoc_array_ptr_is_shortcut(parent)) {
        cursor = parent;
    up_from_shortcut:
        assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);
        BUG_ON(node && shortcut->next_node != assoc_array_node_to_ptr(node));
        parent = shortcut->back_pointer;
        slot = shortcut->parent_slot;
        kfree(shortcut);
        if (!parent)
            return;
        BUG_ON(!assoc_array_ptr_is_node(parent));
    }
    cursor = parent;
    node = assoc_array_ptr_to_node(cursor);
    slot++;
    goto continue_node;
}

bool insert_in_empty_tree(assoc_array_edit *edit)
{
    assoc_array_node *n0 = node_alloc();
    if (!n0)
        return false;
    edit->new_meta[0] = assoc_array_node_to_ptr(n0);
    edit->leaf_p = &n0->slots[0];
    edit->adjust_count_on = n0;
    edit->set[0].ptr = &edit->array->root;
    edit->set[0].to = assoc_array_node_to_ptr(n0);
    return true;
}

// Replaces a full node by n0 (same place) with n1 below it in the first slot where two of the
// objects, the new one included, share a segment (segment_cache has them, 0xff for subtrees).
void split_node(assoc_array_edit *edit, assoc_array_node *node, assoc_array_node *n0, assoc_array_node *n1)
{
    n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
    n1->nr_leaves_on_branch = 0;

    // Two objects with one segment exist: n + 1 objects for the n slots not holding subtrees
    // (an object that would go where a subtree is lives below it, not here).
    unsigned i, j = 0, seg = 0xff;
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        seg = edit->segment_cache[i];
        if (seg == 0xff)
            continue;
        for (j = i + 1; j < ASSOC_ARRAY_FAN_OUT + 1; j++)
            if (edit->segment_cache[j] == seg)
                goto found;
    }
found:
    BUG_ON(i >= ASSOC_ARRAY_FAN_OUT || j >= ASSOC_ARRAY_FAN_OUT + 1 || seg >= ASSOC_ARRAY_FAN_OUT);
    n1->parent_slot = u8(seg);

    // Subtrees keep their slots; n1 takes the shared segment's.
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
        n0->slots[i] = assoc_array_ptr_is_meta(node->slots[i]) ? node->slots[i] : nullptr;
    BUG_ON(n0->slots[seg]);
    n0->slots[seg] = assoc_array_node_to_ptr(n1);

    // Objects of the shared segment go down to n1, the others to n0's free slots.
    int free_slot = -1, next_slot = 0;
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        if (assoc_array_ptr_is_meta(node->slots[i]))
            continue;
        if (edit->segment_cache[i] == seg) {
            n1->slots[next_slot++] = node->slots[i];
            n1->nr_leaves_on_branch++;
        } else {
            do
                free_slot++;
            while (n0->slots[free_slot]);
            n0->slots[free_slot] = node->slots[i];
        }
    }
    if (edit->segment_cache[ASSOC_ARRAY_FAN_OUT] != seg) {
        do
            free_slot++;
        while (n0->slots[free_slot]);
        edit->leaf_p = &n0->slots[free_slot];
        edit->adjust_count_on = n0;
    } else {
        edit->leaf_p = &n1->slots[next_slot++];
        edit->adjust_count_on = n1;
    }
    BUG_ON(next_slot <= 1);

    // The old node's subtrees are redirected to n0.
    edit->set_backpointers_to = assoc_array_node_to_ptr(n0);
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        if (edit->segment_cache[i] != 0xff)
            continue;
        assoc_array_ptr *ptr = node->slots[i];
        BUG_ON(assoc_array_ptr_is_leaf(ptr));
        edit->set_backpointers[i] = assoc_array_ptr_is_node(ptr) ? &assoc_array_ptr_to_node(ptr)->back_pointer
                                                                 : &assoc_array_ptr_to_shortcut(ptr)->back_pointer;
    }
    edit->set[0].ptr = slot_pointing_at(edit->array, node->back_pointer, node->parent_slot);
    edit->excised_meta[0] = assoc_array_node_to_ptr(node);
}

bool insert_into_terminal_node(assoc_array_edit *edit, const assoc_array_ops *ops, const void *index_key,
                               walk_result *result)
{
    assoc_array_node *node = result->terminal_node.node;
    int level = result->terminal_node.level;
    edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = u8(result->terminal_node.slot);

    // The same key here: replaced in place.  Else a free slot takes the object.
    int free_slot = -1;
    for (unsigned i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        assoc_array_ptr *ptr = node->slots[i];
        if (!ptr) {
            free_slot = int(i);
            continue;
        }
        if (assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) {
            edit->leaf_p = &node->slots[i];
            edit->dead_leaf = node->slots[i];
            return true;
        }
    }
    if (free_slot >= 0) {
        edit->leaf_p = &node->slots[free_slot];
        edit->adjust_count_on = node;
        return true;
    }

    // The node is full: it is replaced by two nodes, and perhaps a shortcut above them.
    assoc_array_node *n0 = node_alloc();
    if (!n0)
        return false;
    edit->new_meta[0] = assoc_array_node_to_ptr(n0);
    assoc_array_node *n1 = node_alloc();
    if (!n1)
        return false;
    edit->new_meta[1] = assoc_array_node_to_ptr(n1);

    bool have_meta = false;
    for (unsigned i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        assoc_array_ptr *ptr = node->slots[i];
        if (assoc_array_ptr_is_meta(ptr)) {
            edit->segment_cache[i] = 0xff;
            have_meta = true;
            continue;
        }
        edit->segment_cache[i] = u8(segment_of(ops->get_object_key_chunk(assoc_array_ptr_to_leaf(ptr), level), level));
    }

    if (!have_meta) {
        unsigned dissimilarity = 0, base_seg = edit->segment_cache[0];
        for (unsigned i = 1; i < ASSOC_ARRAY_FAN_OUT; i++)
            dissimilarity |= edit->segment_cache[i] ^ base_seg;
        if (!dissimilarity && edit->segment_cache[ASSOC_ARRAY_FAN_OUT] == base_seg) {
            // All sixteen and the new object share this segment: a shortcut skips to where
            // their keys first differ, and the split happens there.
            int diff = 0x7fffffff;
            for (unsigned i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
                int x = ops->diff_objects(assoc_array_ptr_to_leaf(node->slots[i]), index_key);
                BUG_ON(x < 0);
                diff = min(diff, x);
            }
            BUG_ON(diff < level + int(ASSOC_ARRAY_LEVEL_STEP));
            int skip = diff & ~int(ASSOC_ARRAY_LEVEL_STEP_MASK);
            assoc_array_shortcut *s0 = shortcut_ahead_of(edit, 2, node->back_pointer, node->parent_slot, skip, n0);
            if (!s0)
                return false;
            size_t words = key_words(skip);
            n1->back_pointer = assoc_array_node_to_ptr(n0);
            for (size_t w = 0; w < words; w++)
                s0->index_key[w] = ops->get_key_chunk(index_key, int(w * ASSOC_ARRAY_KEY_CHUNK_SIZE));
            blank_above(s0, skip, words);

            for (unsigned i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
                edit->segment_cache[i] =
                    u8(segment_of(ops->get_object_key_chunk(assoc_array_ptr_to_leaf(node->slots[i]), skip), skip));
            edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = u8(segment_of(ops->get_key_chunk(index_key, skip), skip));
            split_node(edit, node, n0, n1);
            return true;
        }
    }

    // n0 takes the node's place.
    edit->set[0].to = assoc_array_node_to_ptr(n0);
    n0->back_pointer = node->back_pointer;
    n0->parent_slot = node->parent_slot;
    n1->back_pointer = assoc_array_node_to_ptr(n0);
    split_node(edit, node, n0, n1);
    return true;
}

// The key leaves a shortcut's path: a node goes in where they part, with what remains of the
// shortcut before it and after it.
bool insert_mid_shortcut(assoc_array_edit *edit, walk_result *result)
{
    assoc_array_shortcut *shortcut = result->wrong_shortcut.shortcut;
    int level = result->wrong_shortcut.level;
    int sc_level = result->wrong_shortcut.sc_level;
    unsigned long sc_segments = result->wrong_shortcut.sc_segments;

    // The level of the first difference, counted from the start of its chunk.
    int diff = int(__ffs(result->wrong_shortcut.dissimilarity)) & ~int(ASSOC_ARRAY_LEVEL_STEP_MASK);
    diff += sc_level & ~int(ASSOC_ARRAY_KEY_CHUNK_MASK);

    if (shortcut->back_pointer && !assoc_array_ptr_is_node(shortcut->back_pointer))
        BUG(); // shortcuts never follow shortcuts
    edit->set[0].ptr = slot_pointing_at(edit->array, shortcut->back_pointer, unsigned(shortcut->parent_slot));
    edit->excised_meta[0] = assoc_array_shortcut_to_ptr(shortcut);

    assoc_array_node *n0 = node_alloc();
    if (!n0)
        return false;
    edit->new_meta[0] = assoc_array_node_to_ptr(n0);
    edit->adjust_count_on = n0;

    level += ASSOC_ARRAY_LEVEL_STEP;
    if (diff > level) {
        // The part of the shortcut before the new node.
        assoc_array_shortcut *s0 =
            shortcut_ahead_of(edit, 1, shortcut->back_pointer, shortcut->parent_slot, diff, n0);
        if (!s0)
            return false;
        size_t words = key_words(diff);
        memcpy(s0->index_key, shortcut->index_key, words * sizeof(unsigned long));
        blank_above(s0, diff, words);
    } else {
        edit->set[0].to = assoc_array_node_to_ptr(n0);
        n0->back_pointer = shortcut->back_pointer;
        n0->parent_slot = u8(shortcut->parent_slot);
    }

    assoc_array_node *side = assoc_array_ptr_to_node(shortcut->next_node);
    n0->nr_leaves_on_branch = side->nr_leaves_on_branch;
    unsigned sc_slot = segment_of(sc_segments, diff);

    level = diff + int(ASSOC_ARRAY_LEVEL_STEP);
    if (level < shortcut->skip_to_level) {
        // The part after it, leading on to the old target.
        size_t words = key_words(shortcut->skip_to_level);
        assoc_array_shortcut *s1 = shortcut_alloc(words, GFP_KERNEL | __GFP_ZERO);
        if (!s1)
            return false;
        edit->new_meta[2] = assoc_array_shortcut_to_ptr(s1);
        s1->back_pointer = assoc_array_node_to_ptr(n0);
        s1->parent_slot = int(sc_slot);
        s1->next_node = shortcut->next_node;
        s1->skip_to_level = shortcut->skip_to_level;
        n0->slots[sc_slot] = assoc_array_shortcut_to_ptr(s1);
        memcpy(s1->index_key, shortcut->index_key, words * sizeof(unsigned long));
        edit->set[1].ptr = &side->back_pointer;
        edit->set[1].to = assoc_array_shortcut_to_ptr(s1);
    } else {
        // The old target hangs from the new node directly; its parent slot changes first.
        n0->slots[sc_slot] = shortcut->next_node;
        edit->set_parent_slot[0].p = &side->parent_slot;
        edit->set_parent_slot[0].to = u8(sc_slot);
        edit->set[1].ptr = &side->back_pointer;
        edit->set[1].to = assoc_array_node_to_ptr(n0);
    }
    edit->leaf_p = &n0->slots[sc_slot == 0 ? 1 : 0];
    return true;
}

void assoc_array_rcu_cleanup(rcu_head *head)
{
    assoc_array_edit *edit = container_of(head, assoc_array_edit, rcu);
    if (edit->dead_leaf)
        edit->ops->free_object(assoc_array_ptr_to_leaf(edit->dead_leaf));
    for (assoc_array_ptr *meta : edit->excised_meta)
        if (meta)
            kfree(assoc_array_ptr_to_node(meta)); // a node or a shortcut: both untagged alike
    if (edit->excised_subtree) {
        BUG_ON(assoc_array_ptr_is_leaf(edit->excised_subtree));
        if (assoc_array_ptr_is_node(edit->excised_subtree))
            assoc_array_ptr_to_node(edit->excised_subtree)->back_pointer = nullptr;
        else
            assoc_array_ptr_to_shortcut(edit->excised_subtree)->back_pointer = nullptr;
        assoc_array_destroy_subtree(edit->excised_subtree, edit->ops_for_excised_subtree);
    }
    kfree(edit);
}

struct collapse_context {
    assoc_array_node *node;
    const void *skip_leaf;
    unsigned slot;
};

int collapse_iterator(const void *leaf, void *data)
{
    auto *c = static_cast<collapse_context *>(data);
    if (leaf == c->skip_leaf)
        return 0;
    BUG_ON(c->slot >= ASSOC_ARRAY_FAN_OUT);
    c->node->slots[c->slot++] = assoc_array_leaf_to_ptr(leaf);
    return 0;
}

assoc_array_edit *edit_alloc(assoc_array *array, const assoc_array_ops *ops)
{
    auto *edit = static_cast<assoc_array_edit *>(kzalloc(sizeof(assoc_array_edit), GFP_KERNEL));
    if (!edit)
        return nullptr;
    edit->array = array;
    edit->ops = ops;
    return edit;
}

} // namespace

void *assoc_array_find(const assoc_array *array, const assoc_array_ops *ops, const void *index_key)
{
    walk_result result;
    if (assoc_array_walk(array, ops, index_key, &result) != walk_status::found_terminal_node)
        return nullptr;
    // The object may be in any slot the walk does not follow.
    const assoc_array_node *node = result.terminal_node.node;
    for (const assoc_array_ptr *slot : node->slots) {
        const assoc_array_ptr *ptr = READ_ONCE(slot);
        if (ptr && assoc_array_ptr_is_leaf(ptr)) {
            void *leaf = assoc_array_ptr_to_leaf(ptr);
            if (ops->compare_object(leaf, index_key))
                return leaf;
        }
    }
    return nullptr;
}

int assoc_array_iterate(const assoc_array *array, int (*iterator)(const void *object, void *iterator_data),
                        void *iterator_data)
{
    const assoc_array_ptr *root = READ_ONCE(array->root);
    if (!root)
        return 0;
    return assoc_array_subtree_iterate(root, nullptr, iterator, iterator_data);
}

void assoc_array_destroy(assoc_array *array, const assoc_array_ops *ops)
{
    assoc_array_destroy_subtree(array->root, ops);
    array->root = nullptr;
    array->nr_leaves_on_tree = 0;
}

assoc_array_edit *assoc_array_insert(assoc_array *array, const assoc_array_ops *ops, const void *index_key,
                                     void *object)
{
    // Tagged pointers need objects at even addresses.
    BUG_ON(assoc_array_ptr_is_meta(static_cast<assoc_array_ptr *>(object)));
    assoc_array_edit *edit = edit_alloc(array, ops);
    if (!edit)
        return ERR_PTR<assoc_array_edit>(-ENOMEM);
    edit->leaf = assoc_array_leaf_to_ptr(object);
    edit->adjust_count_by = 1;

    walk_result result;
    bool ok = false;
    switch (assoc_array_walk(array, ops, index_key, &result)) {
    case walk_status::tree_empty:
        ok = insert_in_empty_tree(edit);
        break;
    case walk_status::found_terminal_node:
        ok = insert_into_terminal_node(edit, ops, index_key, &result);
        break;
    case walk_status::found_wrong_shortcut:
        ok = insert_mid_shortcut(edit, &result);
        break;
    }
    if (!ok) {
        assoc_array_cancel_edit(edit);
        return ERR_PTR<assoc_array_edit>(-ENOMEM);
    }
    return edit;
}

void assoc_array_insert_set_object(assoc_array_edit *edit, void *object)
{
    BUG_ON(!object);
    edit->leaf = assoc_array_leaf_to_ptr(object);
}

assoc_array_edit *assoc_array_delete(assoc_array *array, const assoc_array_ops *ops, const void *index_key)
{
    walk_result result;
    if (assoc_array_walk(array, ops, index_key, &result) != walk_status::found_terminal_node)
        return nullptr;
    assoc_array_node *node = result.terminal_node.node;
    unsigned slot;
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr *ptr = node->slots[slot];
        if (ptr && assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key))
            break;
    }
    if (slot == ASSOC_ARRAY_FAN_OUT)
        return nullptr;

    assoc_array_edit *edit = edit_alloc(array, ops);
    if (!edit)
        return ERR_PTR<assoc_array_edit>(-ENOMEM);
    edit->adjust_count_by = -1;
    BUG_ON(array->nr_leaves_on_tree == 0);

    edit->dead_leaf = node->slots[slot];
    edit->set[0].ptr = &node->slots[slot];
    edit->set[0].to = nullptr;
    edit->adjust_count_on = node;

    // The last object: the whole tree goes.
    if (array->nr_leaves_on_tree == 1) {
        edit->set[1].ptr = &array->root;
        edit->set[1].to = nullptr;
        edit->adjust_count_on = nullptr;
        edit->excised_subtree = array->root;
        return edit;
    }

    // A subtree of at most 17 objects (this one included) that has subtrees of its own, or
    // whose ancestors are as small, is collapsed into one node.
    if (node->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT + 1) {
        bool has_meta = false;
        for (assoc_array_ptr *ptr : node->slots)
            has_meta |= ptr && assoc_array_ptr_is_meta(ptr);

        assoc_array_node *top = node;
        for (;;) {
            assoc_array_ptr *ptr = top->back_pointer;
            if (ptr && assoc_array_ptr_is_shortcut(ptr))
                ptr = assoc_array_ptr_to_shortcut(ptr)->back_pointer;
            if (!ptr)
                break;
            assoc_array_node *up = assoc_array_ptr_to_node(ptr);
            if (up->nr_leaves_on_branch > ASSOC_ARRAY_FAN_OUT + 1)
                break;
            top = up;
        }

        if (has_meta || top != node) {
            assoc_array_node *n0 = node_alloc();
            if (!n0) {
                kfree(edit);
                return ERR_PTR<assoc_array_edit>(-ENOMEM);
            }
            edit->new_meta[0] = assoc_array_node_to_ptr(n0);
            n0->back_pointer = top->back_pointer;
            n0->parent_slot = top->parent_slot;
            n0->nr_leaves_on_branch = top->nr_leaves_on_branch;
            edit->adjust_count_on = n0;

            collapse_context collapse = {n0, assoc_array_ptr_to_leaf(edit->dead_leaf), 0};
            assoc_array_subtree_iterate(assoc_array_node_to_ptr(top), top->back_pointer, collapse_iterator, &collapse);
            BUG_ON(collapse.slot != n0->nr_leaves_on_branch - 1);

            BUG_ON(top->back_pointer && assoc_array_ptr_is_leaf(top->back_pointer));
            edit->set[1].ptr = slot_pointing_at(array, top->back_pointer, top->parent_slot);
            edit->set[1].to = assoc_array_node_to_ptr(n0);
            edit->excised_subtree = assoc_array_node_to_ptr(top);
        }
    }
    return edit;
}

assoc_array_edit *assoc_array_clear(assoc_array *array, const assoc_array_ops *ops)
{
    if (!array->root)
        return nullptr;
    assoc_array_edit *edit = edit_alloc(array, ops);
    if (!edit)
        return ERR_PTR<assoc_array_edit>(-ENOMEM);
    edit->set[1].ptr = &array->root;
    edit->set[1].to = nullptr;
    edit->excised_subtree = array->root;
    edit->ops_for_excised_subtree = ops;
    return edit;
}

void assoc_array_apply_edit(assoc_array_edit *edit)
{
    // Each group of stores is visible before the next one.
    smp_wmb();
    if (edit->leaf_p)
        WRITE_ONCE(*edit->leaf_p, edit->leaf);
    smp_wmb();
    for (auto &s : edit->set_parent_slot)
        if (s.p)
            WRITE_ONCE(*s.p, s.to);
    smp_wmb();
    for (assoc_array_ptr **bp : edit->set_backpointers)
        if (bp)
            WRITE_ONCE(*bp, edit->set_backpointers_to);
    smp_wmb();
    for (auto &s : edit->set)
        if (s.ptr)
            WRITE_ONCE(*s.ptr, s.to);

    assoc_array *array = edit->array;
    if (!array->root) {
        array->nr_leaves_on_tree = 0;
    } else if (edit->adjust_count_on) {
        for (assoc_array_node *node = edit->adjust_count_on;;) {
            node->nr_leaves_on_branch += edit->adjust_count_by;
            assoc_array_ptr *ptr = node->back_pointer;
            if (ptr && assoc_array_ptr_is_shortcut(ptr))
                ptr = assoc_array_ptr_to_shortcut(ptr)->back_pointer;
            if (!ptr)
                break;
            BUG_ON(!assoc_array_ptr_is_node(ptr));
            node = assoc_array_ptr_to_node(ptr);
        }
        array->nr_leaves_on_tree += edit->adjust_count_by;
    }
    call_rcu(&edit->rcu, assoc_array_rcu_cleanup);
}

void assoc_array_cancel_edit(assoc_array_edit *edit)
{
    for (assoc_array_ptr *meta : edit->new_meta)
        if (meta)
            kfree(assoc_array_ptr_to_node(meta));
    kfree(edit);
}

int assoc_array_gc(assoc_array *array, const assoc_array_ops *ops, bool (*iterator)(void *object, void *iterator_data),
                   void *iterator_data)
{
    if (!array->root)
        return 0;
    assoc_array_edit *edit = edit_alloc(array, ops);
    if (!edit)
        return -ENOMEM;
    edit->ops_for_excised_subtree = ops;
    edit->set[0].ptr = &array->root;
    edit->excised_subtree = array->root;

    // The new tree is built beside the old one: new_parent is the copy of the old parent, and
    // new_ptr_pp the slot in the copy that the next copy hangs from.
    assoc_array_ptr *new_root = nullptr, *new_parent = nullptr, **new_ptr_pp = &new_root;
    assoc_array_ptr *cursor = array->root;
    assoc_array_node *node, *new_n;
    unsigned long nr_leaves_on_tree = 0;
    int slot;

descend:
    if (assoc_array_ptr_is_shortcut(cursor)) {
        assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);
        size_t words = key_words(shortcut->skip_to_level);
        assoc_array_shortcut *new_s = shortcut_alloc(words, GFP_KERNEL);
        if (!new_s)
            goto enomem;
        memcpy(new_s, shortcut, sizeof(*new_s) + words * sizeof(unsigned long));
        new_s->back_pointer = new_parent;
        new_s->next_node = nullptr; // until its node is copied
        *new_ptr_pp = new_parent = assoc_array_shortcut_to_ptr(new_s);
        new_ptr_pp = &new_s->next_node;
        cursor = shortcut->next_node;
    }
    node = assoc_array_ptr_to_node(cursor);
    new_n = node_alloc();
    if (!new_n)
        goto enomem;
    new_n->back_pointer = new_parent;
    new_n->parent_slot = node->parent_slot;
    *new_ptr_pp = new_parent = assoc_array_node_to_ptr(new_n);
    new_ptr_pp = nullptr;
    slot = 0;

continue_node:
    // Kept objects are copied; subtrees are copied depth first.
    for (; slot < int(ASSOC_ARRAY_FAN_OUT); slot++) {
        assoc_array_ptr *ptr = node->slots[slot];
        if (!ptr)
            continue;
        if (assoc_array_ptr_is_leaf(ptr)) {
            if (iterator(assoc_array_ptr_to_leaf(ptr), iterator_data))
                new_n->slots[slot] = ptr;
            continue;
        }
        new_ptr_pp = &new_n->slots[slot];
        cursor = ptr;
        goto descend;
    }

    // The node's copy is complete: fold in children small enough to fit.
    {
        int nr_free;
        bool retained;
        do {
            new_n->nr_leaves_on_branch = 0;
            nr_free = 0;
            for (assoc_array_ptr *ptr : new_n->slots) {
                if (!ptr)
                    nr_free++;
                else if (assoc_array_ptr_is_leaf(ptr))
                    new_n->nr_leaves_on_branch++;
            }
            retained = false;
            int next_slot = 0;
            for (unsigned s = 0; s < ASSOC_ARRAY_FAN_OUT; s++) {
                assoc_array_ptr *ptr = new_n->slots[s];
                if (!ptr || assoc_array_ptr_is_leaf(ptr))
                    continue;
                assoc_array_shortcut *sc = nullptr;
                if (assoc_array_ptr_is_shortcut(ptr)) {
                    sc = assoc_array_ptr_to_shortcut(ptr);
                    ptr = sc->next_node;
                }
                assoc_array_node *child = assoc_array_ptr_to_node(ptr);
                new_n->nr_leaves_on_branch += child->nr_leaves_on_branch;
                if (child->nr_leaves_on_branch > unsigned(nr_free + 1)) {
                    retained = true;
                    continue;
                }
                // A small child behind a shortcut had the shortcut removed on the way up.
                BUG_ON(sc);
                new_n->slots[s] = nullptr;
                nr_free++;
                if (int(s) < next_slot)
                    next_slot = int(s);
                for (assoc_array_ptr *p : child->slots) {
                    if (!p)
                        continue;
                    BUG_ON(assoc_array_ptr_is_meta(p));
                    while (new_n->slots[next_slot])
                        next_slot++;
                    BUG_ON(next_slot >= int(ASSOC_ARRAY_FAN_OUT));
                    new_n->slots[next_slot++] = p;
                    nr_free--;
                }
                kfree(child);
            }
        } while (retained && new_n->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT);
        nr_leaves_on_tree = new_n->nr_leaves_on_branch;

        // A node holding nothing but one shortcut is removed, and a shortcut above it too.
        if (nr_free == int(ASSOC_ARRAY_FAN_OUT) - 1) {
            assoc_array_ptr *ptr = nullptr;
            for (assoc_array_ptr *p : new_n->slots)
                if ((ptr = p))
                    break;
            if (assoc_array_ptr_is_meta(ptr) && assoc_array_ptr_is_shortcut(ptr)) {
                assoc_array_shortcut *new_s = assoc_array_ptr_to_shortcut(ptr);
                new_parent = new_n->back_pointer;
                slot = new_n->parent_slot;
                kfree(new_n);
                if (new_parent && assoc_array_ptr_is_shortcut(new_parent)) {
                    assoc_array_shortcut *s = assoc_array_ptr_to_shortcut(new_parent);
                    new_parent = s->back_pointer;
                    slot = s->parent_slot;
                    kfree(s);
                }
                new_s->back_pointer = new_parent;
                new_s->parent_slot = new_parent ? slot : 0;
                if (!new_parent) {
                    new_root = ptr;
                    goto gc_complete;
                }
                new_n = assoc_array_ptr_to_node(new_parent);
                new_n->slots[slot] = ptr;
                goto ascend_old_tree;
            }
        }

        // A shortcut above a node that now holds at most 16 objects (and so no subtrees) is
        // no longer needed.
        assoc_array_ptr *ptr = new_n->back_pointer;
        if (!ptr)
            goto gc_complete;
        if (assoc_array_ptr_is_shortcut(ptr)) {
            assoc_array_shortcut *new_s = assoc_array_ptr_to_shortcut(ptr);
            new_parent = new_s->back_pointer;
            slot = new_s->parent_slot;
            if (new_n->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT) {
                new_n->back_pointer = new_parent;
                new_n->parent_slot = u8(slot);
                kfree(new_s);
                if (!new_parent) {
                    new_root = assoc_array_node_to_ptr(new_n);
                    goto gc_complete;
                }
                assoc_array_ptr_to_node(new_parent)->slots[slot] = assoc_array_node_to_ptr(new_n);
            }
        } else {
            new_parent = ptr;
        }
        new_n = assoc_array_ptr_to_node(new_parent);
    }

ascend_old_tree:
    {
        // On to the old parent's next slot (past a shortcut).
        assoc_array_ptr *ptr = node->back_pointer;
        if (assoc_array_ptr_is_shortcut(ptr)) {
            assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(ptr);
            slot = shortcut->parent_slot;
            cursor = shortcut->back_pointer;
            if (!cursor)
                goto gc_complete;
        } else {
            slot = node->parent_slot;
            cursor = ptr;
        }
        BUG_ON(!cursor);
        node = assoc_array_ptr_to_node(cursor);
        slot++;
        goto continue_node;
    }

gc_complete:
    edit->set[0].to = new_root;
    assoc_array_apply_edit(edit);
    array->nr_leaves_on_tree = nr_leaves_on_tree;
    return 0;

enomem:
    // The copy goes, with the references the iterator took; the array is as it was.
    assoc_array_destroy_subtree(new_root, ops);
    kfree(edit);
    return -ENOMEM;
}

} // namespace vorel
