// Generic radix trees: a sparse array of fixed-size elements addressed by byte offset, in
// 512-byte nodes.  Interior nodes hold 128 child pointers, leaves 512 bytes of elements; the
// root word is the top node's address OR the tree's depth (bits 0-2).  A tree of depth d
// covers offsets below 2^(9 + 7d), so 32-bit offsets need at most depth 4.  Elements never
// cross a node: element n of size s lives at (n / (512 / s)) x 512 + (n mod (512 / s)) x s.
//
// Growth and node creation are lock-free (compare-and-exchange on the root word and on child
// pointers), so lookups may run while the tree grows; freeing needs the caller's exclusion.
#pragma once

#include <vorel/bitops.h>
#include <vorel/gfp.h>
#include <vorel/types.h>

namespace vorel {

constexpr unsigned GENRADIX_NODE_SHIFT = 9;
constexpr size_t GENRADIX_NODE_SIZE = size_t(1) << GENRADIX_NODE_SHIFT;
constexpr unsigned GENRADIX_ARY_SHIFT = 7;
constexpr unsigned GENRADIX_ARY = 1u << GENRADIX_ARY_SHIFT;
constexpr uintptr_t GENRADIX_DEPTH_MASK = 7;
constexpr unsigned GENRADIX_MAX_DEPTH = 4;
// The iterator's end marker.
constexpr size_t GENRADIX_ITER_END = ~size_t(0);

struct genradix_node {
    union {
        genradix_node *children[GENRADIX_ARY]; // interior node
        u8 data[GENRADIX_NODE_SIZE];           // leaf
    };
};
static_assert(sizeof(genradix_node) == 512);

struct genradix_root; // the root word: node address | depth

struct __genradix {
    genradix_root *root;
};

struct genradix_iter {
    size_t offset; // byte offset
    size_t pos;    // element index
};

// The byte at offset, or NULL when its leaf does not exist.
void *__genradix_ptr(__genradix *radix, size_t offset);
// The byte at offset, creating the path to it; NULL without memory.  *preallocated, when given
// and not NULL, is used before allocating (and is taken: set to NULL).
void *__genradix_ptr_alloc(__genradix *radix, size_t offset, genradix_node **preallocated, gfp_t gfp);
// Creates every leaf for offsets below size: 0 or -ENOMEM.
int __genradix_prealloc(__genradix *radix, size_t size, gfp_t gfp);
// Empties the tree and frees every node.
void __genradix_free(__genradix *radix);
// The element at the iterator or the next existing one (moving the iterator); NULL at the end.
void *__genradix_iter_peek(genradix_iter *iter, __genradix *radix, size_t objs_per_page);
// The same backwards; obj_size_in_page is the element size plus what a leaf leaves unused.
void *__genradix_iter_peek_prev(genradix_iter *iter, __genradix *radix, size_t objs_per_page,
                                size_t obj_size_in_page);

// Typed trees of elements of T.
template <typename T> struct genradix {
    static_assert(sizeof(T) <= GENRADIX_NODE_SIZE, "an element fits in a leaf");
    static constexpr size_t obj_size = sizeof(T);
    static constexpr size_t objs_per_page = GENRADIX_NODE_SIZE / sizeof(T);
    static constexpr size_t page_remainder = GENRADIX_NODE_SIZE % sizeof(T);
    // The index of the last element that 32-bit offsets can address.
    static constexpr size_t last_pos = ((~size_t(0) >> GENRADIX_NODE_SHIFT) + 1) * objs_per_page - 1;

    static constexpr size_t idx_to_offset(size_t idx)
    {
        if constexpr (is_power_of_2(sizeof(T)))
            return idx * sizeof(T);
        else
            return (idx / objs_per_page) * GENRADIX_NODE_SIZE + (idx % objs_per_page) * sizeof(T);
    }

    __genradix tree;
};

#define GENRADIX_INITIALIZER {.tree = {.root = nullptr}}

template <typename T> inline void genradix_init(genradix<T> *radix) { radix->tree.root = nullptr; }
template <typename T> inline T *genradix_ptr(genradix<T> *radix, size_t idx)
{
    return static_cast<T *>(__genradix_ptr(&radix->tree, genradix<T>::idx_to_offset(idx)));
}
template <typename T> inline T *genradix_ptr_alloc(genradix<T> *radix, size_t idx, gfp_t gfp)
{
    return static_cast<T *>(__genradix_ptr_alloc(&radix->tree, genradix<T>::idx_to_offset(idx), nullptr, gfp));
}
template <typename T>
inline T *genradix_ptr_alloc_preallocated(genradix<T> *radix, size_t idx, genradix_node **preallocated, gfp_t gfp)
{
    return static_cast<T *>(__genradix_ptr_alloc(&radix->tree, genradix<T>::idx_to_offset(idx), preallocated, gfp));
}
// Creates the leaves of elements 0..nr - 1.
template <typename T> inline int genradix_prealloc(genradix<T> *radix, size_t nr, gfp_t gfp)
{
    return nr ? __genradix_prealloc(&radix->tree, genradix<T>::idx_to_offset(nr - 1) + sizeof(T), gfp) : 0;
}
template <typename T> inline void genradix_free(genradix<T> *radix) { __genradix_free(&radix->tree); }

template <typename T> inline genradix_iter genradix_iter_init(genradix<T> *, size_t start)
{
    return {genradix<T>::idx_to_offset(start), start};
}
template <typename T> inline T *genradix_iter_peek(genradix_iter *iter, genradix<T> *radix)
{
    return static_cast<T *>(__genradix_iter_peek(iter, &radix->tree, genradix<T>::objs_per_page));
}
template <typename T> inline T *genradix_iter_peek_prev(genradix_iter *iter, genradix<T> *radix)
{
    return static_cast<T *>(__genradix_iter_peek_prev(iter, &radix->tree, genradix<T>::objs_per_page,
                                                      sizeof(T) + genradix<T>::page_remainder));
}
// The next element's position; past the last addressable one the iterator ends.
template <typename T> inline void genradix_iter_advance(genradix_iter *iter, genradix<T> *)
{
    size_t next = iter->offset + sizeof(T);
    if (next < iter->offset) {
        iter->offset = iter->pos = GENRADIX_ITER_END;
        return;
    }
    if (!is_power_of_2(sizeof(T)) && (iter->offset & (GENRADIX_NODE_SIZE - 1)) + 2 * sizeof(T) > GENRADIX_NODE_SIZE) {
        // The next element would cross the leaf: it starts the next leaf.
        next = (iter->offset | (GENRADIX_NODE_SIZE - 1)) + 1;
        if (next == 0) {
            iter->offset = iter->pos = GENRADIX_ITER_END;
            return;
        }
    }
    iter->offset = next;
    iter->pos++;
}
// The previous element's position; before element 0 the iterator ends.
template <typename T> inline void genradix_iter_rewind(genradix_iter *iter, genradix<T> *)
{
    if (iter->offset == 0) {
        iter->offset = iter->pos = GENRADIX_ITER_END;
        return;
    }
    if ((iter->offset & (GENRADIX_NODE_SIZE - 1)) == 0)
        iter->offset -= sizeof(T) + genradix<T>::page_remainder;
    else
        iter->offset -= sizeof(T);
    iter->pos--;
}

// Walks: for (auto it = genradix_iter_init(&r, 0); T *p = genradix_iter_peek(&it, &r);
//             genradix_iter_advance(&it, &r))
// and backwards from genradix<T>::last_pos with genradix_iter_peek_prev and genradix_iter_rewind.

} // namespace vorel
