// Register cache in blocks: runs of adjacent registers share one block of values (in the
// device's value format when the map has one, so a block can be sent unchanged) with a bitmap
// of which hold a value.  Blocks never overlap, live in a red-black tree by base register, and
// the block that answered the last lookup is tried first.
#include "internal.h"

#include <vorel/bitmap.h>
#include <vorel/bitops.h>
#include <vorel/errno.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// The byte size of a block record on this system: the reach within which a write grows a block.
constexpr unsigned int rbtree_node_bytes = 28;

unsigned int rb_top(const regmap *map, const regcache_rbtree_node *n)
{
    return n->base_reg + (n->blklen - 1) * map->reg_stride;
}

regcache_rbtree_node *rb_of(rbtree_node *n) { return n ? rb_entry(n, &regcache_rbtree_node::node) : nullptr; }

regcache_rbtree_node *regcache_rbtree_lookup(regmap *map, unsigned int reg)
{
    auto *ctx = static_cast<regcache_rbtree_ctx *>(map->cache);
    regcache_rbtree_node *n = ctx->cached_rbnode;
    if (n && reg >= n->base_reg && reg <= rb_top(map, n))
        return n;
    rbtree_node *node = ctx->root.node;
    while (node) {
        n = rb_of(node);
        if (reg < n->base_reg)
            node = node->left;
        else if (reg > rb_top(map, n))
            node = node->right;
        else {
            ctx->cached_rbnode = n;
            return n;
        }
    }
    return nullptr;
}

// Inserts by base register; false (and nothing inserted) when the block's base lies in another.
bool regcache_rbtree_insert(regmap *map, rbtree_root *root, regcache_rbtree_node *rbnode)
{
    rbtree_node **link = &root->node, *parent = nullptr;
    while (*link) {
        regcache_rbtree_node *n = rb_of(*link);
        parent = *link;
        if (rbnode->base_reg >= n->base_reg && rbnode->base_reg <= rb_top(map, n))
            return false;
        link = rbnode->base_reg < n->base_reg ? &(*link)->left : &(*link)->right;
    }
    rb_link_node(&rbnode->node, parent, link);
    rb_insert_color(&rbnode->node, root);
    return true;
}

void regcache_rbtree_set_register(regmap *map, regcache_rbtree_node *n, unsigned int idx, unsigned int val)
{
    set_bit(idx, n->cache_present);
    regcache_set_val(map, n->block, idx, val);
}

int regcache_rbtree_insert_to_block(regmap *map, regcache_rbtree_node *n, unsigned int base_reg,
                                    unsigned int top_reg, unsigned int reg, unsigned int value)
{
    unsigned int blklen = (top_reg - base_reg) / map->reg_stride + 1;
    unsigned int pos = (reg - base_reg) / map->reg_stride;
    unsigned int offset = (n->base_reg - base_reg) / map->reg_stride;
    size_t bytes;
    if (__builtin_mul_overflow(size_t(blklen), size_t(map->cache_word_size), &bytes))
        return -ENOMEM;
    void *blk = krealloc(n->block, bytes, map->alloc_flags);
    if (!blk)
        return -ENOMEM;
    n->block = blk;
    if (BITS_TO_LONGS(blklen) > BITS_TO_LONGS(n->blklen)) {
        auto *present = static_cast<unsigned long *>(
            krealloc(n->cache_present, BITS_TO_LONGS(blklen) * sizeof(long), map->alloc_flags));
        if (!present)
            return -ENOMEM;
        memset(present + BITS_TO_LONGS(n->blklen), 0,
               (BITS_TO_LONGS(blklen) - BITS_TO_LONGS(n->blklen)) * sizeof(long));
        n->cache_present = present;
    }
    // A new first register moves the old words and their present bits up.
    if (pos == 0) {
        u8 *b = static_cast<u8 *>(blk);
        memmove(b + offset * map->cache_word_size, b, n->blklen * map->cache_word_size);
        for (int i = int(n->blklen) - 1; i >= 0; i--) {
            if (test_bit(unsigned(i), n->cache_present))
                __set_bit(unsigned(i) + offset, n->cache_present);
            else
                __clear_bit(unsigned(i) + offset, n->cache_present);
        }
        for (unsigned int i = 0; i < offset; i++)
            __clear_bit(i, n->cache_present);
    }
    n->blklen = blklen;
    n->base_reg = base_reg;
    regcache_rbtree_set_register(map, n, pos, value);
    return 0;
}

// Whether no block holds any register of [lo, hi].
bool regcache_rbtree_span_free(regmap *map, regcache_rbtree_ctx *ctx, unsigned int lo, unsigned int hi)
{
    rbtree_node *node = ctx->root.node;
    while (node) {
        regcache_rbtree_node *n = rb_of(node);
        if (hi < n->base_reg)
            node = node->left;
        else if (lo > rb_top(map, n))
            node = node->right;
        else
            return false;
    }
    return true;
}

regcache_rbtree_node *regcache_rbtree_node_alloc(regmap *map, unsigned int reg, regcache_rbtree_ctx *ctx)
{
    auto *n = static_cast<regcache_rbtree_node *>(kzalloc(sizeof(regcache_rbtree_node), map->alloc_flags));
    if (!n)
        return nullptr;
    n->base_reg = reg;
    n->blklen = 1;
    // A register inside a yes-range of the read table gets a block for that whole range.
    if (map->rd_table) {
        for (unsigned int i = 0; i < map->rd_table->n_yes_ranges; i++) {
            const regmap_range *r = &map->rd_table->yes_ranges[i];
            // A read-table range may begin inside a block an earlier write grew across its
            // start: the new block then takes the register alone, outside that block's span.
            if (regmap_reg_in_range(reg, r) && regcache_rbtree_span_free(map, ctx, r->range_min, r->range_max)) {
                n->base_reg = r->range_min;
                n->blklen = (r->range_max - r->range_min) / map->reg_stride + 1;
                break;
            }
        }
    }
    n->block = kmalloc_array(n->blklen, map->cache_word_size, map->alloc_flags);
    n->cache_present = static_cast<unsigned long *>(kcalloc(BITS_TO_LONGS(n->blklen), sizeof(long), map->alloc_flags));
    if (!n->block || !n->cache_present) {
        kfree(n->block);
        kfree(n->cache_present);
        kfree(n);
        return nullptr;
    }
    return n;
}

void regcache_rbtree_free_node(regcache_rbtree_node *n)
{
    kfree(n->block);
    kfree(n->cache_present);
    kfree(n);
}

int regcache_rbtree_init(regmap *map)
{
    auto *ctx = static_cast<regcache_rbtree_ctx *>(kzalloc(sizeof(regcache_rbtree_ctx), map->alloc_flags));
    if (!ctx)
        return -ENOMEM;
    map->cache = ctx;
    return 0;
}

int regcache_rbtree_exit(regmap *map)
{
    auto *ctx = static_cast<regcache_rbtree_ctx *>(map->cache);
    if (!ctx)
        return 0;
    rbtree_node *next = rb_first(&ctx->root);
    while (next) {
        regcache_rbtree_node *n = rb_of(next);
        next = rb_next(&n->node);
        rb_erase(&n->node, &ctx->root);
        regcache_rbtree_free_node(n);
    }
    kfree(ctx);
    map->cache = nullptr;
    return 0;
}

int regcache_rbtree_read(regmap *map, unsigned int reg, unsigned int *value)
{
    regcache_rbtree_node *n = regcache_rbtree_lookup(map, reg);
    if (!n)
        return -ENOENT;
    unsigned int idx = (reg - n->base_reg) / map->reg_stride;
    if (!test_bit(idx, n->cache_present))
        return -ENOENT;
    *value = regcache_get_val(map, n->block, idx);
    return 0;
}

int regcache_rbtree_write(regmap *map, unsigned int reg, unsigned int value)
{
    auto *ctx = static_cast<regcache_rbtree_ctx *>(map->cache);
    regcache_rbtree_node *n = regcache_rbtree_lookup(map, reg);
    if (n) {
        regcache_rbtree_set_register(map, n, (reg - n->base_reg) / map->reg_stride, value);
        return 0;
    }

    // The nearest block within reach grows to take the register.
    unsigned int max_dist = map->reg_stride * rbtree_node_bytes / map->cache_word_size;
    unsigned int min = reg < max_dist ? 0 : reg - max_dist;
    unsigned int max = reg + max_dist;
    regcache_rbtree_node *rbnode = nullptr;
    unsigned int new_base = 0, new_top = 0, best = ~0u;
    rbtree_node *node = ctx->root.node;
    while (node) {
        regcache_rbtree_node *t = rb_of(node);
        unsigned int base = t->base_reg, top = rb_top(map, t);
        if (base <= max && top >= min) {
            unsigned int dist = reg < base ? base - reg : reg > top ? reg - top : 0;
            if (dist < best) {
                rbnode = t;
                best = dist;
                new_base = reg < base ? reg : base;
                new_top = reg > top ? reg : top;
            }
        }
        if (reg < base)
            node = node->left;
        else if (reg > top)
            node = node->right;
        else
            break;
    }
    if (rbnode) {
        int ret = regcache_rbtree_insert_to_block(map, rbnode, new_base, new_top, reg, value);
        if (ret)
            return ret;
        ctx->cached_rbnode = rbnode;
        return 0;
    }

    rbnode = regcache_rbtree_node_alloc(map, reg, ctx);
    if (!rbnode)
        return -ENOMEM;
    regcache_rbtree_insert(map, &ctx->root, rbnode);
    regcache_rbtree_set_register(map, rbnode, (reg - rbnode->base_reg) / map->reg_stride, value);
    ctx->cached_rbnode = rbnode;
    return 0;
}

int regcache_rbtree_populate(regmap *map)
{
    for (unsigned int i = 0; i < map->num_reg_defaults; i++) {
        int ret = regcache_rbtree_write(map, map->reg_defaults[i].reg, map->reg_defaults[i].def);
        if (ret)
            return ret;
    }
    return 0;
}

// Calls fn(block, start, end) for each block overlapping [min, max] in ascending order, with
// the index window [start, end) of the block that lies inside; stops at fn's first error.
template <typename Fn> int regcache_rbtree_each(regmap *map, unsigned int min, unsigned int max, Fn fn)
{
    auto *ctx = static_cast<regcache_rbtree_ctx *>(map->cache);
    for (rbtree_node *node = rb_first(&ctx->root); node; node = rb_next(node)) {
        regcache_rbtree_node *n = rb_of(node);
        if (n->base_reg > max)
            break;
        if (rb_top(map, n) < min)
            continue;
        unsigned int start = min > n->base_reg ? (min - n->base_reg) / map->reg_stride : 0;
        unsigned int end = max < rb_top(map, n) ? (max - n->base_reg) / map->reg_stride + 1 : n->blklen;
        if (int ret = fn(n, start, end))
            return ret;
    }
    return 0;
}

int regcache_rbtree_sync(regmap *map, unsigned int min, unsigned int max)
{
    map->async = true;
    int ret = regcache_rbtree_each(map, min, max, [map](regcache_rbtree_node *n, unsigned start, unsigned end) {
        return regcache_sync_block(map, n->block, n->cache_present, n->base_reg, start, end);
    });
    map->async = false; // also on failure: later writes of the caller must not go out asynchronously
    if (ret)
        return ret;
    return regmap_async_complete(map);
}

int regcache_rbtree_drop(regmap *map, unsigned int min, unsigned int max)
{
    return regcache_rbtree_each(map, min, max, [](regcache_rbtree_node *n, unsigned start, unsigned end) {
        bitmap_clear(n->cache_present, start, end - start);
        return 0;
    });
}

} // namespace

const regcache_ops regcache_rbtree_ops = {
    .name = "rbtree",
    .type = REGCACHE_RBTREE,
    .init = regcache_rbtree_init,
    .exit = regcache_rbtree_exit,
    .populate = regcache_rbtree_populate,
    .read = regcache_rbtree_read,
    .write = regcache_rbtree_write,
    .sync = regcache_rbtree_sync,
    .drop = regcache_rbtree_drop,
};

} // namespace vorel
