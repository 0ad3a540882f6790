// Register cache in a maple tree: each entry covers a run of consecutive register numbers and
// holds one processor integer per register.  A write next to an entry joins it (and the entry
// beyond, when the write closes a gap), so runs of registers stay single entries.  The map lock
// serialises all use; walks still run under RCU and stores under the tree's lock, as the tree
// requires.
#include "internal.h"

#include <vorel/errno.h>
#include <vorel/maple_tree.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

maple_tree *mt_of(regmap *map) { return static_cast<maple_tree *>(map->cache); }

// The entry holding reg and its register span, or null.
unsigned long *regcache_maple_entry(regmap *map, unsigned long reg, unsigned long *first, unsigned long *last)
{
    rcu_read_lock();
    MA_STATE(mas, mt_of(map), reg, reg);
    auto *entry = static_cast<unsigned long *>(mas_walk(&mas));
    if (entry) {
        *first = mas.index;
        *last = mas.last;
    }
    rcu_read_unlock();
    return entry;
}

// The first entry overlapping [index, max] and its register span, or null.
unsigned long *regcache_maple_find(regmap *map, unsigned long index, unsigned long max, unsigned long *first,
                                   unsigned long *last)
{
    rcu_read_lock();
    MA_STATE(mas, mt_of(map), index, index);
    auto *entry = static_cast<unsigned long *>(mas_find(&mas, max));
    *first = mas.index;
    *last = mas.last;
    rcu_read_unlock();
    return entry;
}

int regcache_maple_read(regmap *map, unsigned int reg, unsigned int *value)
{
    unsigned long first, last;
    unsigned long *entry = regcache_maple_entry(map, reg, &first, &last);
    if (!entry)
        return -ENOENT;
    *value = unsigned(entry[reg - first]);
    return 0;
}

int regcache_maple_write(regmap *map, unsigned int reg, unsigned int val)
{
    unsigned long first, last;
    unsigned long *entry = regcache_maple_entry(map, reg, &first, &last);
    if (entry) {
        entry[reg - first] = val;
        return 0;
    }
    unsigned long lower_first = 0, lower_last = 0, upper_first = 0, upper_last = 0;
    unsigned long *lower = reg > 0 ? regcache_maple_entry(map, reg - 1UL, &lower_first, &lower_last) : nullptr;
    unsigned long *upper = reg < ~0u ? regcache_maple_entry(map, reg + 1UL, &upper_first, &upper_last) : nullptr;
    unsigned long index = lower ? lower_first : reg;
    unsigned long end = upper ? upper_last : reg;
    auto *merged = static_cast<unsigned long *>(kmalloc_array(end - index + 1, sizeof(unsigned long), map->alloc_flags));
    if (!merged)
        return -ENOMEM;
    unsigned long n = 0;
    if (lower) {
        memcpy(merged, lower, (lower_last - lower_first + 1) * sizeof(unsigned long));
        n = lower_last - lower_first + 1;
    }
    merged[n++] = val;
    if (upper)
        memcpy(merged + n, upper, (upper_last - upper_first + 1) * sizeof(unsigned long));
    int ret = mtree_store_range(mt_of(map), index, end, merged, map->alloc_flags);
    if (ret) {
        kfree(merged);
        return ret;
    }
    kfree(lower);
    kfree(upper);
    return 0;
}

int regcache_maple_drop(regmap *map, unsigned int min, unsigned int max)
{
    unsigned long index = min;
    for (;;) {
        unsigned long first, last;
        unsigned long *entry = regcache_maple_find(map, index, max, &first, &last);
        if (!entry)
            return 0;
        unsigned long *lower = nullptr, *upper = nullptr;
        if (first < min) {
            lower = static_cast<unsigned long *>(kmemdup(entry, (min - first) * sizeof(unsigned long), map->alloc_flags));
            if (!lower)
                return -ENOMEM;
        }
        if (last > max) {
            upper = static_cast<unsigned long *>(
                kmemdup(entry + (max + 1 - first), (last - max) * sizeof(unsigned long), map->alloc_flags));
            if (!upper) {
                kfree(lower);
                return -ENOMEM;
            }
        }
        mtree_erase(mt_of(map), first);
        kfree(entry);
        int ret = 0;
        if (lower)
            ret = mtree_store_range(mt_of(map), first, min - 1UL, lower, map->alloc_flags);
        if (ret)
            kfree(lower);
        if (upper) {
            int r = ret ? ret : mtree_store_range(mt_of(map), max + 1UL, last, upper, map->alloc_flags);
            if (r)
                kfree(upper);
            ret = r;
        }
        if (ret)
            return ret;
        if (last >= max)
            return 0;
        index = last + 1;
    }
}

// Writes registers [a, b) of an entry whose first register is first.
int regcache_maple_sync_block(regmap *map, const unsigned long *entry, unsigned long first, unsigned int a,
                              unsigned int b)
{
    if (b - a > 1 && regmap_can_raw_write(map)) {
        size_t val_bytes = map->format.val_bytes;
        void *buf = kmalloc_array(b - a, val_bytes, map->alloc_flags);
        if (!buf)
            return -ENOMEM;
        for (unsigned int r = a; r < b; r++)
            regcache_set_val(map, buf, r - a, unsigned(entry[r - first]));
        int ret = _regmap_raw_write(map, a, buf, (b - a) * val_bytes, false);
        kfree(buf);
        return ret;
    }
    for (unsigned int r = a; r < b; r++) {
        int ret = _regmap_write(map, r, unsigned(entry[r - first]));
        if (ret)
            return ret;
    }
    return 0;
}

int regcache_maple_sync(regmap *map, unsigned int min, unsigned int max)
{
    int ret = 0;
    map->cache_bypass = true;
    unsigned long index = min;
    for (;;) {
        unsigned long first, last;
        unsigned long *entry = regcache_maple_find(map, index, max, &first, &last);
        if (!entry)
            break;
        unsigned int lo = unsigned(first > min ? first : min), hi = unsigned(last < max ? last : max);
        unsigned int r = lo;
        while (ret == 0) {
            while (r <= hi && !regcache_reg_needs_sync(map, r, unsigned(entry[r - first])))
                r++;
            if (r > hi || r < lo)
                break;
            unsigned int a = r;
            while (r <= hi && r >= a && regcache_reg_needs_sync(map, r, unsigned(entry[r - first])))
                r++;
            ret = regcache_maple_sync_block(map, entry, first, a, r);
            if (r == 0)
                break; // wrapped past the top
        }
        if (ret || last >= max)
            break;
        index = last + 1;
    }
    map->cache_bypass = false;
    return ret;
}

int regcache_maple_exit(regmap *map)
{
    maple_tree *mt = mt_of(map);
    if (!mt)
        return 0;
    unsigned long index = 0;
    for (void *entry = mt_find(mt, &index, ~0UL); entry; entry = mt_find_after(mt, &index, ~0UL))
        kfree(entry);
    mtree_destroy(mt);
    kfree(mt);
    map->cache = nullptr;
    return 0;
}

int regcache_maple_init(regmap *map)
{
    auto *mt = static_cast<maple_tree *>(kmalloc(sizeof(maple_tree), map->alloc_flags));
    if (!mt)
        return -ENOMEM;
    mt_init(mt);
    map->cache = mt;
    return 0;
}

// Each run of strictly consecutive default registers becomes one entry.
int regcache_maple_populate(regmap *map)
{
    unsigned int start = 0;
    for (unsigned int i = 1; i <= map->num_reg_defaults; i++) {
        if (i < map->num_reg_defaults && map->reg_defaults[i].reg == map->reg_defaults[i - 1].reg + 1)
            continue;
        unsigned int n = i - start;
        auto *entry = static_cast<unsigned long *>(kmalloc_array(n, sizeof(unsigned long), map->alloc_flags));
        if (!entry)
            return -ENOMEM;
        for (unsigned int k = 0; k < n; k++)
            entry[k] = map->reg_defaults[start + k].def;
        int ret = mtree_store_range(mt_of(map), map->reg_defaults[start].reg, map->reg_defaults[i - 1].reg, entry,
                                    map->alloc_flags);
        if (ret) {
            kfree(entry);
            return ret;
        }
        start = i;
    }
    return 0;
}

} // namespace

const regcache_ops regcache_maple_ops = {
    .name = "maple",
    .type = REGCACHE_MAPLE,
    .init = regcache_maple_init,
    .exit = regcache_maple_exit,
    .populate = regcache_maple_populate,
    .read = regcache_maple_read,
    .write = regcache_maple_write,
    .sync = regcache_maple_sync,
    .drop = regcache_maple_drop,
};

} // namespace vorel
