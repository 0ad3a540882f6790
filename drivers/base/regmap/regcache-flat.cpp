// Register caches with one slot per register up to the maximum, and a bitmap of the slots that
// hold a value.  "flat" answers 0 for a register never written (and warns once); "flat-sparse"
// reports it absent, so the map reads the device, and can forget registers.
#include "internal.h"

#include <vorel/bitmap.h>
#include <vorel/bitops.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/slab.h>

namespace vorel {

namespace {

struct regcache_flat_data {
    unsigned long *valid;
    unsigned int data[];
};

unsigned int regcache_flat_get_index(const regmap *map, unsigned int reg) { return reg >> map->reg_stride_order; }

int regcache_flat_init(regmap *map)
{
    if (!map || map->reg_stride_order < 0 || !map->max_register_is_set)
        return -EINVAL;
    unsigned int slots = regcache_flat_get_index(map, map->max_register) + 1;
    auto *cache = static_cast<regcache_flat_data *>(
        kzalloc(sizeof(regcache_flat_data) + size_t(slots) * sizeof(unsigned int), map->alloc_flags));
    if (!cache)
        return -ENOMEM;
    cache->valid = bitmap_zalloc(slots, map->alloc_flags);
    if (!cache->valid) {
        kfree(cache);
        return -ENOMEM;
    }
    map->cache = cache;
    return 0;
}

int regcache_flat_exit(regmap *map)
{
    auto *cache = static_cast<regcache_flat_data *>(map->cache);
    if (cache)
        bitmap_free(cache->valid);
    kfree(cache);
    map->cache = nullptr;
    return 0;
}

int regcache_flat_write(regmap *map, unsigned int reg, unsigned int value)
{
    auto *cache = static_cast<regcache_flat_data *>(map->cache);
    unsigned int index = regcache_flat_get_index(map, reg);
    cache->data[index] = value;
    __set_bit(index, cache->valid);
    return 0;
}

int regcache_flat_populate(regmap *map)
{
    auto *cache = static_cast<regcache_flat_data *>(map->cache);
    for (unsigned int i = 0; i < map->num_reg_defaults; i++)
        regcache_flat_write(map, map->reg_defaults[i].reg, map->reg_defaults[i].def);
    if (map->reg_default_cb) {
        for (unsigned int reg = 0; reg <= map->max_register; reg += map->reg_stride) {
            unsigned int index = regcache_flat_get_index(map, reg);
            unsigned int value;
            if (!test_bit(index, cache->valid) && map->reg_default_cb(map->dev, reg, &value) == 0)
                regcache_flat_write(map, reg, value);
            if (reg + map->reg_stride < reg)
                break;
        }
    }
    return 0;
}

int regcache_flat_read(regmap *map, unsigned int reg, unsigned int *value)
{
    auto *cache = static_cast<regcache_flat_data *>(map->cache);
    unsigned int index = regcache_flat_get_index(map, reg);
    static bool warned __section("data_once");
    if (!test_bit(index, cache->valid) && !warned) {
        warned = true;
        dev_warn(map->dev, "using zero-initialized flat cache, this may cause unexpected behavior");
    }
    *value = cache->data[index];
    return 0;
}

int regcache_flat_sparse_read(regmap *map, unsigned int reg, unsigned int *value)
{
    auto *cache = static_cast<regcache_flat_data *>(map->cache);
    unsigned int index = regcache_flat_get_index(map, reg);
    if (!test_bit(index, cache->valid))
        return -ENOENT;
    *value = cache->data[index];
    return 0;
}

int regcache_flat_drop(regmap *map, unsigned int min, unsigned int max)
{
    auto *cache = static_cast<regcache_flat_data *>(map->cache);
    unsigned int first = regcache_flat_get_index(map, min), last = regcache_flat_get_index(map, max);
    bitmap_clear(cache->valid, first, int(last - first + 1));
    return 0;
}

} // namespace

const regcache_ops regcache_flat_ops = {
    .name = "flat",
    .type = REGCACHE_FLAT,
    .init = regcache_flat_init,
    .exit = regcache_flat_exit,
    .populate = regcache_flat_populate,
    .read = regcache_flat_read,
    .write = regcache_flat_write,
    .sync = nullptr,
    .drop = nullptr,
};

const regcache_ops regcache_flat_sparse_ops = {
    .name = "flat-sparse",
    .type = REGCACHE_FLAT_S,
    .init = regcache_flat_init,
    .exit = regcache_flat_exit,
    .populate = regcache_flat_populate,
    .read = regcache_flat_sparse_read,
    .write = regcache_flat_write,
    .sync = nullptr,
    .drop = regcache_flat_drop,
};

} // namespace vorel
