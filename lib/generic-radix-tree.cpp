// Generic radix trees (see generic-radix-tree.h).  The tree only grows while it lives: a new
// top node takes the old top as child 0 and is published with a compare-and-exchange on the
// root word; missing children are filled in with a compare-and-exchange on the child pointer.
// A writer that loses either race keeps the winner's node and its own spare for later.
#include <vorel/generic-radix-tree.h>

#include <vorel/atomic.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/slab.h>

namespace vorel {

static genradix_node *genradix_root_node(genradix_root *r)
{
    return reinterpret_cast<genradix_node *>(reinterpret_cast<uintptr_t>(r) & ~GENRADIX_DEPTH_MASK);
}
static unsigned genradix_root_depth(genradix_root *r)
{
    return unsigned(reinterpret_cast<uintptr_t>(r) & GENRADIX_DEPTH_MASK);
}
static genradix_root *genradix_make_root(genradix_node *n, unsigned depth)
{
    return reinterpret_cast<genradix_root *>(reinterpret_cast<uintptr_t>(n) | depth);
}

// Bits of the offset resolved below a node at this level (a leaf is level 0).
static constexpr unsigned genradix_depth_shift(unsigned level) { return GENRADIX_NODE_SHIFT + GENRADIX_ARY_SHIFT * level; }
// Whether a tree of this depth covers offset: compared as bit positions, since 2^(9 + 7d)
// exceeds 32 bits from depth 4 on.
static bool genradix_offset_fits(size_t offset, unsigned depth)
{
    return !offset || unsigned(ilog2(offset)) < genradix_depth_shift(depth);
}
// The bytes one child pointer at this level covers (levels below the top of a depth-4 tree).
static size_t genradix_child_span(unsigned level) { return size_t(1) << genradix_depth_shift(level); }

static genradix_node *genradix_alloc_node(gfp_t gfp)
{
    return static_cast<genradix_node *>(kzalloc(sizeof(genradix_node), gfp));
}

void *__genradix_ptr(__genradix *radix, size_t offset)
{
    genradix_root *r = READ_ONCE(radix->root);
    genradix_node *n = genradix_root_node(r);
    unsigned level = genradix_root_depth(r);
    if (!n || !genradix_offset_fits(offset, level))
        return nullptr;
    while (level) {
        level--;
        unsigned shift = genradix_depth_shift(level);
        n = READ_ONCE(n->children[offset >> shift]);
        offset &= (size_t(1) << shift) - 1;
        if (!n)
            return nullptr;
    }
    return &n->data[offset];
}

void *__genradix_ptr_alloc(__genradix *radix, size_t offset, genradix_node **preallocated, gfp_t gfp)
{
    genradix_node *spare = nullptr;
    if (preallocated) {
        spare = *preallocated;
        *preallocated = nullptr;
    }

    // Grow until the tree covers offset.
    genradix_root *v = READ_ONCE(radix->root);
    genradix_node *n;
    unsigned level;
    for (;;) {
        n = genradix_root_node(v);
        level = genradix_root_depth(v);
        if (n && genradix_offset_fits(offset, level))
            break;
        if (!spare && !(spare = genradix_alloc_node(gfp)))
            return nullptr;
        spare->children[0] = n;
        genradix_root *grown = genradix_make_root(spare, n ? level + 1 : 0);
        genradix_root *seen = cmpxchg(&radix->root, v, grown);
        if (seen == v) {
            v = grown;
            spare = nullptr;
        } else {
            spare->children[0] = nullptr;
            v = seen;
        }
    }

    // Descend, creating missing children.
    while (level) {
        level--;
        unsigned shift = genradix_depth_shift(level);
        genradix_node **p = &n->children[offset >> shift];
        offset &= (size_t(1) << shift) - 1;
        n = READ_ONCE(*p);
        if (!n) {
            if (!spare && !(spare = genradix_alloc_node(gfp)))
                return nullptr;
            n = cmpxchg(p, static_cast<genradix_node *>(nullptr), spare);
            if (!n) {
                n = spare;
                spare = nullptr;
            }
        }
    }
    kfree(spare);
    return &n->data[offset];
}

int __genradix_prealloc(__genradix *radix, size_t size, gfp_t gfp)
{
    for (size_t offset = 0; offset < size; offset += GENRADIX_NODE_SIZE) {
        if (!__genradix_ptr_alloc(radix, offset, nullptr, gfp))
            return -ENOMEM;
        if (offset + GENRADIX_NODE_SIZE < offset)
            break;
    }
    return 0;
}

static void genradix_free_recurse(genradix_node *n, unsigned level)
{
    if (level)
        for (genradix_node *child : n->children)
            if (child)
                genradix_free_recurse(child, level - 1);
    kfree(n);
}

void __genradix_free(__genradix *radix)
{
    genradix_root *r = xchg(&radix->root, static_cast<genradix_root *>(nullptr));
    if (genradix_root_node(r))
        genradix_free_recurse(genradix_root_node(r), genradix_root_depth(r));
}

void *__genradix_iter_peek(genradix_iter *iter, __genradix *radix, size_t objs_per_page)
{
    if (iter->offset == GENRADIX_ITER_END)
        return nullptr;
restart:
    genradix_root *r = READ_ONCE(radix->root);
    genradix_node *n = genradix_root_node(r);
    unsigned level = genradix_root_depth(r);
    if (!n || !genradix_offset_fits(iter->offset, level))
        return nullptr;
    while (level) {
        level--;
        size_t span = genradix_child_span(level);
        unsigned i = unsigned(iter->offset >> genradix_depth_shift(level)) & (GENRADIX_ARY - 1);
        while (!READ_ONCE(n->children[i])) {
            // Skip to the start of the next child's range.
            size_t next = (iter->offset & ~(span - 1)) + span;
            if (next < iter->offset || next == 0) {
                iter->offset = iter->pos = GENRADIX_ITER_END;
                return nullptr;
            }
            iter->offset = next;
            iter->pos = (iter->offset >> GENRADIX_NODE_SHIFT) * objs_per_page;
            if (++i == GENRADIX_ARY)
                goto restart;
        }
        n = READ_ONCE(n->children[i]);
    }
    return &n->data[iter->offset & (GENRADIX_NODE_SIZE - 1)];
}

void *__genradix_iter_peek_prev(genradix_iter *iter, __genradix *radix, size_t objs_per_page,
                                size_t obj_size_in_page)
{
    if (iter->offset == GENRADIX_ITER_END)
        return nullptr;
restart:
    genradix_root *r = READ_ONCE(radix->root);
    genradix_node *n = genradix_root_node(r);
    unsigned level = genradix_root_depth(r);
    if (!n)
        return nullptr;
    if (!genradix_offset_fits(iter->offset, level)) {
        // Beyond the tree: start from its last element.
        iter->offset = genradix_child_span(level);
        iter->pos = (iter->offset >> GENRADIX_NODE_SHIFT) * objs_per_page;
        iter->offset -= obj_size_in_page;
        iter->pos--;
    }
    while (level) {
        level--;
        size_t span = genradix_child_span(level);
        unsigned i = unsigned(iter->offset >> genradix_depth_shift(level)) & (GENRADIX_ARY - 1);
        while (!READ_ONCE(n->children[i])) {
            // Move to the last element of the previous child's range.
            iter->offset &= ~(span - 1);
            iter->pos = (iter->offset >> GENRADIX_NODE_SHIFT) * objs_per_page;
            if (!iter->offset) {
                iter->offset = iter->pos = GENRADIX_ITER_END;
                return nullptr;
            }
            iter->offset -= obj_size_in_page;
            iter->pos--;
            if (!i)
                goto restart;
            i--;
        }
        n = READ_ONCE(n->children[i]);
    }
    return &n->data[iter->offset & (GENRADIX_NODE_SIZE - 1)];
}

} // namespace vorel
