// Associative arrays: index keys of any length mapped to objects in a 16-way radix tree that
// readers walk under RCU without locks.  The owner supplies key handling through
// assoc_array_ops.  Long common key prefixes are skipped with shortcuts.
//
// Every change is prepared as an assoc_array_edit, which allocates everything it will need
// (and so may fail), and is then applied as a short sequence of pointer stores that cannot
// fail; replaced nodes and dead objects are freed only after an RCU grace period.  Writers
// serialise among themselves (the owner's lock); readers need only an RCU read-side section.
//
// Slots hold tagged pointers: low bits 00 an object, 01 a node, 11 a shortcut; NULL is empty.
// Keys are read in 32-bit chunks; the segment of a key at level L (a bit number) is
// (chunk containing bit L >> (L mod 32)) & 15, and each node level consumes 4 bits.
#pragma once

#include <vorel/rcupdate.h>
#include <vorel/types.h>

namespace vorel {

constexpr unsigned ASSOC_ARRAY_FAN_OUT = 16;
constexpr unsigned ASSOC_ARRAY_FAN_MASK = ASSOC_ARRAY_FAN_OUT - 1;
constexpr unsigned ASSOC_ARRAY_LEVEL_STEP = 4;
constexpr unsigned ASSOC_ARRAY_LEVEL_STEP_MASK = ASSOC_ARRAY_LEVEL_STEP - 1;
constexpr unsigned ASSOC_ARRAY_KEY_CHUNK_SIZE = 32; // bits
constexpr unsigned ASSOC_ARRAY_KEY_CHUNK_SHIFT = 5;
constexpr unsigned ASSOC_ARRAY_KEY_CHUNK_MASK = ASSOC_ARRAY_KEY_CHUNK_SIZE - 1;

struct assoc_array_ptr; // a tagged pointer

struct assoc_array {
    assoc_array_ptr *root;
    unsigned long nr_leaves_on_tree;
};

struct assoc_array_node {
    assoc_array_ptr *back_pointer; // parent node or shortcut; NULL at the root
    u8 parent_slot;                // slot in the parent node (0 behind a shortcut)
    assoc_array_ptr *slots[ASSOC_ARRAY_FAN_OUT];
    unsigned long nr_leaves_on_branch; // objects in this subtree
};
static_assert(sizeof(assoc_array_node) == 76);

struct assoc_array_shortcut {
    assoc_array_ptr *back_pointer;
    int parent_slot;
    int skip_to_level;          // the bit level at which next_node resumes
    assoc_array_ptr *next_node;
    unsigned long index_key[];  // the key up to skip_to_level; bits above it are 0
};
static_assert(sizeof(assoc_array_shortcut) == 16);

struct assoc_array_ops {
    // The 32-bit chunk of the index key containing bit `level`.
    unsigned long (*get_key_chunk)(const void *index_key, int level);
    // The same chunk of an object's key.
    unsigned long (*get_object_key_chunk)(const void *object, int level);
    // True when the object's key is the index key.
    bool (*compare_object)(const void *object, const void *index_key);
    // The number of the first bit in which the keys differ.
    int (*diff_objects)(const void *object, const void *index_key);
    void (*free_object)(void *object);
};

struct assoc_array_edit {
    rcu_head rcu;
    assoc_array *array;
    const assoc_array_ops *ops;
    const assoc_array_ops *ops_for_excised_subtree;
    assoc_array_ptr *leaf;             // the object to store
    assoc_array_ptr **leaf_p;          // where to store it
    assoc_array_ptr *dead_leaf;        // the object to free afterwards
    assoc_array_ptr *new_meta[3];      // new nodes and shortcuts (freed on cancel)
    assoc_array_ptr *excised_meta[1];  // an old node or shortcut to free afterwards
    assoc_array_ptr *excised_subtree;  // an old subtree to destroy afterwards
    assoc_array_ptr **set_backpointers[ASSOC_ARRAY_FAN_OUT];
    assoc_array_ptr *set_backpointers_to;
    assoc_array_node *adjust_count_on;
    long adjust_count_by;
    struct {
        assoc_array_ptr **ptr;
        assoc_array_ptr *to;
    } set[2];
    struct {
        u8 *p;
        u8 to;
    } set_parent_slot[1];
    u8 segment_cache[ASSOC_ARRAY_FAN_OUT + 1];
};
static_assert(sizeof(assoc_array_edit) == 172);

inline void assoc_array_init(assoc_array *array)
{
    array->root = nullptr;
    array->nr_leaves_on_tree = 0;
}

// Readers (inside an RCU read-side section).
void *assoc_array_find(const assoc_array *array, const assoc_array_ops *ops, const void *index_key);
// Calls iterator on every object; an object changed meanwhile may be seen twice or not at all.
// Returns 0 or the first non-zero result of the iterator.
int assoc_array_iterate(const assoc_array *array, int (*iterator)(const void *object, void *iterator_data),
                        void *iterator_data);

// Writers (serialised by the owner).  An edit is applied or cancelled.
assoc_array_edit *assoc_array_insert(assoc_array *array, const assoc_array_ops *ops, const void *index_key,
                                     void *object);
void assoc_array_insert_set_object(assoc_array_edit *edit, void *object);
// NULL when the key is not present.
assoc_array_edit *assoc_array_delete(assoc_array *array, const assoc_array_ops *ops, const void *index_key);
// NULL when the array is empty.
assoc_array_edit *assoc_array_clear(assoc_array *array, const assoc_array_ops *ops);
void assoc_array_apply_edit(assoc_array_edit *edit);
void assoc_array_cancel_edit(assoc_array_edit *edit);
// Rebuilds the tree with the objects iterator keeps (it takes its own reference on them):
// 0, or -ENOMEM with the array unchanged.
int assoc_array_gc(assoc_array *array, const assoc_array_ops *ops, bool (*iterator)(void *object, void *iterator_data),
                   void *iterator_data);
// Frees the whole tree at once, and every object when ops is given.
void assoc_array_destroy(assoc_array *array, const assoc_array_ops *ops);

// The tags, for code that inspects a tree.
inline bool assoc_array_ptr_is_meta(const assoc_array_ptr *x) { return reinterpret_cast<uintptr_t>(x) & 1; }
inline bool assoc_array_ptr_is_leaf(const assoc_array_ptr *x) { return !assoc_array_ptr_is_meta(x); }
inline bool assoc_array_ptr_is_shortcut(const assoc_array_ptr *x) { return reinterpret_cast<uintptr_t>(x) & 2; }
inline bool assoc_array_ptr_is_node(const assoc_array_ptr *x) { return !assoc_array_ptr_is_shortcut(x); }
inline void *assoc_array_ptr_to_leaf(const assoc_array_ptr *x) { return const_cast<assoc_array_ptr *>(x); }
inline assoc_array_node *assoc_array_ptr_to_node(const assoc_array_ptr *x)
{
    return reinterpret_cast<assoc_array_node *>(reinterpret_cast<uintptr_t>(x) & ~uintptr_t(3));
}
inline assoc_array_shortcut *assoc_array_ptr_to_shortcut(const assoc_array_ptr *x)
{
    return reinterpret_cast<assoc_array_shortcut *>(reinterpret_cast<uintptr_t>(x) & ~uintptr_t(3));
}
inline assoc_array_ptr *assoc_array_leaf_to_ptr(const void *p) { return static_cast<assoc_array_ptr *>(const_cast<void *>(p)); }
inline assoc_array_ptr *assoc_array_node_to_ptr(const assoc_array_node *p)
{
    return reinterpret_cast<assoc_array_ptr *>(reinterpret_cast<uintptr_t>(p) | 1);
}
inline assoc_array_ptr *assoc_array_shortcut_to_ptr(const assoc_array_shortcut *p)
{
    return reinterpret_cast<assoc_array_ptr *>(reinterpret_cast<uintptr_t>(p) | 3);
}

} // namespace vorel
