// Register cache core: chooses the back end, builds the table of power-on defaults (from the
// configuration, a raw default image or the device), and implements cache-only and bypass modes,
// dirtiness and the write-back of cached values to the device.
#include "internal.h"

#include <vorel/bitops.h>
#include <vorel/bsearch.h>
#include <vorel/bug.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/slab.h>
#include <vorel/sort.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Looked up in this order by type.
constexpr const regcache_ops *cache_types[] = {
    &regcache_flat_sparse_ops,
    &regcache_rbtree_ops,
    &regcache_maple_ops,
    &regcache_flat_ops,
};

int regcache_hw_init(regmap *map)
{
    if (!map->num_reg_defaults_raw)
        return -EINVAL;

    unsigned int count = 0;
    for (unsigned int i = 0; i < map->num_reg_defaults_raw; i++)
        if (regmap_readable(map, i * map->reg_stride) && !regmap_volatile(map, i * map->reg_stride))
            count++;
    if (!count) {
        map->cache_bypass = true;
        return 0;
    }
    map->num_reg_defaults = count;
    map->reg_defaults = static_cast<reg_default *>(kmalloc_array(count, sizeof(reg_default), GFP_KERNEL));
    if (!map->reg_defaults)
        return -ENOMEM;

    if (!map->reg_defaults_raw) {
        bool cache_bypass = map->cache_bypass;
        map->cache_bypass = true;
        void *tmp = kzalloc(map->cache_size_raw, GFP_KERNEL);
        if (!tmp)
            return -ENOMEM;
        int ret = regmap_raw_read(map, 0, tmp, map->cache_size_raw);
        map->cache_bypass = cache_bypass;
        if (ret == 0) {
            map->reg_defaults_raw = tmp;
            map->cache_free = true;
        } else {
            kfree(tmp);
        }
    }

    unsigned int j = 0;
    for (unsigned int i = 0; i < map->num_reg_defaults_raw; i++) {
        unsigned int reg = i * map->reg_stride;
        if (!regmap_readable(map, reg) || regmap_volatile(map, reg))
            continue;
        unsigned int val;
        if (map->reg_defaults_raw) {
            val = regcache_get_val(map, map->reg_defaults_raw, i);
        } else {
            bool cache_bypass = map->cache_bypass;
            map->cache_bypass = true;
            int ret = regmap_read(map, reg, &val);
            map->cache_bypass = cache_bypass;
            if (ret) {
                dev_err(map->dev, "Failed to read %x: %d\n", reg, ret);
                return ret;
            }
        }
        map->reg_defaults[j].reg = reg;
        map->reg_defaults[j].def = val;
        j++;
    }
    return 0;
}

int regcache_default_cmp(const void *a, const void *b)
{
    const auto *x = static_cast<const reg_default *>(a);
    const auto *y = static_cast<const reg_default *>(b);
    return x->reg > y->reg ? 1 : x->reg < y->reg ? -1 : 0;
}

int regcache_default_sync(regmap *map, unsigned int min, unsigned int max)
{
    for (unsigned int reg = min; reg <= max; reg += map->reg_stride) {
        if (regmap_volatile(map, reg) || !regmap_writeable(map, reg))
            continue;
        unsigned int val;
        int ret = regcache_read(map, reg, &val);
        if (ret == -ENOENT)
            continue;
        if (ret)
            return ret;
        if (!regcache_reg_needs_sync(map, reg, val))
            continue;
        map->cache_bypass = true;
        ret = _regmap_write(map, reg, val);
        map->cache_bypass = false;
        if (ret) {
            dev_err(map->dev, "Unable to sync register %#x. %d\n", reg, ret);
            return ret;
        }
        if (reg + map->reg_stride < reg)
            break; // the top of the register space
    }
    return 0;
}

int regcache_run_sync(regmap *map, unsigned int min, unsigned int max)
{
    if (map->cache_ops->sync)
        return map->cache_ops->sync(map, min, max);
    return regcache_default_sync(map, min, max);
}

} // namespace

int regcache_init(regmap *map, const regmap_config *config)
{
    if (map->cache_type == REGCACHE_NONE) {
        if (config->reg_defaults || config->num_reg_defaults_raw)
            dev_warn(map->dev, "No cache used with register defaults set!\n");
        map->cache_bypass = true;
        return 0;
    }
    if (config->reg_defaults && !config->num_reg_defaults) {
        dev_err(map->dev, "Register defaults are set without the number!\n");
        return -EINVAL;
    }
    if (config->num_reg_defaults && !config->reg_defaults) {
        dev_err(map->dev, "Register defaults number are set without the reg!\n");
        return -EINVAL;
    }
    for (unsigned int i = 0; i < config->num_reg_defaults; i++)
        if (config->reg_defaults[i].reg % map->reg_stride)
            return -EINVAL;

    const regcache_ops *ops = nullptr;
    for (const regcache_ops *o : cache_types)
        if (o->type == map->cache_type) {
            ops = o;
            break;
        }
    if (!ops) {
        dev_err(map->dev, "Could not match cache type: %d\n", map->cache_type);
        return -EINVAL;
    }

    map->num_reg_defaults = config->num_reg_defaults;
    map->num_reg_defaults_raw = config->num_reg_defaults_raw;
    map->reg_defaults_raw = config->reg_defaults_raw;
    map->cache_word_size = DIV_ROUND_UP(config->val_bits, 8);
    map->cache_size_raw = map->cache_word_size * config->num_reg_defaults_raw;
    map->cache = nullptr;
    map->cache_ops = ops;
    if (!ops->read || !ops->write || !ops->name)
        goto err_ops;
    // Without a value formatter the cache words are processor integers of 1, 2 or 4 bytes; a
    // value that needs another width could not be stored.
    if (!map->format.format_val && map->cache_word_size != 1 && map->cache_word_size != 2 &&
        map->cache_word_size != 4) {
        dev_err(map->dev, "No cache word of %u bytes without a value format\n", map->cache_word_size);
        goto err_ops;
    }

    if (config->reg_defaults) {
        map->reg_defaults = static_cast<reg_default *>(
            kmemdup_array(config->reg_defaults, map->num_reg_defaults, sizeof(reg_default), GFP_KERNEL));
        if (!map->reg_defaults) {
            map->cache_ops = nullptr;
            return -ENOMEM;
        }
    } else if (map->num_reg_defaults_raw) {
        int ret = regcache_hw_init(map);
        if (ret < 0) {
            if (map->cache_free)
                kfree(map->reg_defaults_raw);
            map->cache_free = false;
            map->reg_defaults_raw = nullptr;
            kfree(map->reg_defaults);
            map->reg_defaults = nullptr;
            map->cache_ops = nullptr;
            return ret;
        }
        if (map->cache_bypass && !map->reg_defaults) {
            map->cache_ops = nullptr;
            return 0;
        }
    }

    if (!map->max_register_is_set && map->num_reg_defaults_raw) {
        map->max_register = (map->num_reg_defaults_raw - 1) * map->reg_stride;
        map->max_register_is_set = true;
    }

    if (ops->init) {
        map->lock(map->lock_arg);
        int ret = ops->init(map);
        map->unlock(map->lock_arg);
        if (ret) {
            kfree(map->reg_defaults);
            map->reg_defaults = nullptr;
            if (map->cache_free)
                kfree(map->reg_defaults_raw);
            map->cache_free = false;
            map->reg_defaults_raw = nullptr;
            map->cache_ops = nullptr;
            return ret;
        }
    }
    if (ops->populate && (map->num_reg_defaults || map->reg_default_cb)) {
        map->lock(map->lock_arg);
        int ret = ops->populate(map);
        map->unlock(map->lock_arg);
        if (ret) {
            regcache_exit(map);
            return ret;
        }
    }
    return 0;

err_ops:
    map->cache_ops = nullptr;
    return -EINVAL;
}

void regcache_exit(regmap *map)
{
    if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
        return;
    if (map->cache_free)
        kfree(map->reg_defaults_raw);
    map->cache_free = false;
    map->reg_defaults_raw = nullptr;
    if (map->cache_ops->exit) {
        map->lock(map->lock_arg);
        map->cache_ops->exit(map);
        map->unlock(map->lock_arg);
    }
    kfree(map->reg_defaults);
    map->reg_defaults = nullptr;
    map->cache_ops = nullptr;
}

int regcache_read(regmap *map, unsigned int reg, unsigned int *value)
{
    if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
        return -EINVAL;
    if (regmap_volatile(map, reg))
        return -EINVAL;
    return map->cache_ops->read(map, reg, value);
}

int regcache_write(regmap *map, unsigned int reg, unsigned int value)
{
    if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
        return 0;
    if (regmap_volatile(map, reg))
        return 0;
    return map->cache_ops->write(map, reg, value);
}

bool regcache_reg_cached(regmap *map, unsigned int reg)
{
    unsigned int val;
    map->lock(map->lock_arg);
    int ret = regcache_read(map, reg, &val);
    map->unlock(map->lock_arg);
    return ret == 0;
}

bool regcache_reg_needs_sync(regmap *map, unsigned int reg, unsigned int val)
{
    if (!regmap_writeable(map, reg))
        return false;
    if (!map->no_sync_defaults)
        return true;
    int ret = regcache_lookup_reg(map, reg);
    if (ret >= 0 && val == map->reg_defaults[ret].def)
        return false;
    return true;
}

int regcache_sync(regmap *map)
{
    if (WARN_ON(map->cache_type == REGCACHE_NONE || !map->cache_ops))
        return -EINVAL;
    int ret = 0;
    map->lock(map->lock_arg);
    bool bypass = map->cache_bypass;
    if (map->cache_dirty) {
        map->cache_bypass = true;
        bool patch_failed = false;
        for (int i = 0; i < map->patch_regs; i++) {
            ret = _regmap_write(map, map->patch[i].reg, map->patch[i].def);
            if (ret) {
                dev_err(map->dev, "Failed to write %x = %x: %d\n", map->patch[i].reg, map->patch[i].def, ret);
                patch_failed = true;
                break;
            }
        }
        if (!patch_failed) {
            map->cache_bypass = false;
            ret = regcache_run_sync(map, 0, map->max_register);
            if (ret == 0)
                map->cache_dirty = false;
        }
    }
    map->cache_bypass = bypass;
    map->no_sync_defaults = false;

    // A selector may have been moved by accesses that bypassed the cache: write it again.
    for (rbtree_node *n = rb_first(&map->range_tree); n; n = rb_next(n)) {
        regmap_range_node *range = rb_entry(n, &regmap_range_node::node);
        unsigned int val;
        if (regcache_read(map, range->selector_reg, &val))
            continue;
        bool b = map->cache_bypass;
        map->cache_bypass = true;
        int r = _regmap_write(map, range->selector_reg, val);
        map->cache_bypass = b;
        if (r) {
            dev_err(map->dev, "Failed to write %x = %x: %d\n", range->selector_reg, val, r);
            ret = r;
            break;
        }
    }
    map->unlock(map->lock_arg);
    regmap_async_complete(map);
    return ret;
}

int regcache_sync_region(regmap *map, unsigned int min, unsigned int max)
{
    if (WARN_ON(map->cache_type == REGCACHE_NONE || !map->cache_ops))
        return -EINVAL;
    int ret = 0;
    map->lock(map->lock_arg);
    bool bypass = map->cache_bypass;
    if (map->cache_dirty) {
        map->async = true;
        ret = regcache_run_sync(map, min, max);
    }
    map->cache_bypass = bypass;
    map->async = false;
    map->no_sync_defaults = false;
    map->unlock(map->lock_arg);
    regmap_async_complete(map);
    return ret;
}

int regcache_drop_region(regmap *map, unsigned int min, unsigned int max)
{
    if (!map->cache_ops || !map->cache_ops->drop)
        return -EINVAL;
    map->lock(map->lock_arg);
    int ret = map->cache_ops->drop(map, min, max);
    map->unlock(map->lock_arg);
    return ret;
}

void regcache_cache_only(regmap *map, bool enable)
{
    map->lock(map->lock_arg);
    WARN_ON(map->cache_type != REGCACHE_NONE && map->cache_bypass && enable);
    map->cache_only = enable;
    map->unlock(map->lock_arg);
}

void regcache_cache_bypass(regmap *map, bool enable)
{
    map->lock(map->lock_arg);
    WARN_ON(map->cache_only && enable);
    map->cache_bypass = enable;
    map->unlock(map->lock_arg);
}

void regcache_mark_dirty(regmap *map)
{
    map->lock(map->lock_arg);
    map->cache_dirty = true;
    map->no_sync_defaults = true;
    map->unlock(map->lock_arg);
}

void regcache_sort_defaults(reg_default *defaults, unsigned int ndefaults)
{
    sort(defaults, ndefaults, sizeof(reg_default), regcache_default_cmp, nullptr);
}

void regcache_set_val(regmap *map, void *base, unsigned int idx, unsigned int val)
{
    if (map->format.format_val) {
        map->format.format_val(static_cast<u8 *>(base) + map->cache_word_size * idx, val, 0);
        return;
    }
    switch (map->cache_word_size) {
    case 1:
        static_cast<u8 *>(base)[idx] = u8(val);
        break;
    case 2:
        static_cast<u16 *>(base)[idx] = u16(val);
        break;
    case 4:
        static_cast<u32 *>(base)[idx] = val;
        break;
    default:
        BUG(); // refused when the cache was set up
    }
}

unsigned int regcache_get_val(regmap *map, const void *base, unsigned int idx)
{
    if (!base)
        return unsigned(-EINVAL);
    if (map->format.parse_val)
        return map->format.parse_val(static_cast<const u8 *>(base) + map->cache_word_size * idx);
    switch (map->cache_word_size) {
    case 1:
        return static_cast<const u8 *>(base)[idx];
    case 2:
        return static_cast<const u16 *>(base)[idx];
    case 4:
        return static_cast<const u32 *>(base)[idx];
    default:
        BUG();
    }
    return unsigned(-EINVAL);
}

int regcache_lookup_reg(regmap *map, unsigned int reg)
{
    reg_default key = {reg, 0};
    auto *r = static_cast<reg_default *>(
        bsearch(&key, map->reg_defaults, map->num_reg_defaults, sizeof(reg_default), regcache_default_cmp));
    return r ? int(r - map->reg_defaults) : -ENOENT;
}

bool regcache_reg_present(const unsigned long *cache_present, unsigned int idx)
{
    if (!cache_present)
        return true;
    return test_bit(idx, cache_present);
}

int regcache_sync_val(regmap *map, unsigned int reg, unsigned int val)
{
    if (!regcache_reg_needs_sync(map, reg, val))
        return 0;
    map->cache_bypass = true;
    int ret = _regmap_write(map, reg, val);
    map->cache_bypass = false;
    if (ret)
        dev_err(map->dev, "Unable to sync register %#x. %d\n", reg, ret);
    return ret;
}

namespace {

int regcache_sync_block_single(regmap *map, void *block, unsigned long *cache_present, unsigned int block_base,
                               unsigned int start, unsigned int end)
{
    for (unsigned int i = start; i < end; i++) {
        unsigned int regtmp = block_base + i * map->reg_stride;
        if (!regcache_reg_present(cache_present, i) || !regmap_writeable(map, regtmp))
            continue;
        int ret = regcache_sync_val(map, regtmp, regcache_get_val(map, block, i));
        if (ret)
            return ret;
    }
    return 0;
}

int regcache_sync_block_raw_flush(regmap *map, const void **data, unsigned int base, unsigned int cur)
{
    if (!*data)
        return 0;
    size_t count = (cur - base) / map->reg_stride;
    map->cache_bypass = true;
    int ret = _regmap_raw_write(map, base, *data, count * map->format.val_bytes, false);
    if (ret)
        dev_err(map->dev, "Unable to sync registers %#x-%#x. %d\n", base, cur - map->reg_stride, ret);
    map->cache_bypass = false;
    *data = nullptr;
    return ret;
}

int regcache_sync_block_raw(regmap *map, void *block, unsigned long *cache_present, unsigned int block_base,
                            unsigned int start, unsigned int end)
{
    const void *data = nullptr;
    unsigned int base = 0, regtmp = 0;
    for (unsigned int i = start; i < end; i++) {
        regtmp = block_base + i * map->reg_stride;
        if (!regcache_reg_present(cache_present, i) || !regmap_writeable(map, regtmp) ||
            !regcache_reg_needs_sync(map, regtmp, regcache_get_val(map, block, i))) {
            int ret = regcache_sync_block_raw_flush(map, &data, base, regtmp);
            if (ret)
                return ret;
            continue;
        }
        if (!data) {
            data = static_cast<const u8 *>(block) + i * map->cache_word_size;
            base = regtmp;
        }
    }
    return regcache_sync_block_raw_flush(map, &data, base, regtmp + map->reg_stride);
}

} // namespace

int regcache_sync_block(regmap *map, void *block, unsigned long *cache_present, unsigned int block_base,
                        unsigned int start, unsigned int end)
{
    if (regmap_can_raw_write(map) && !map->use_single_write)
        return regcache_sync_block_raw(map, block, cache_present, block_base, start, end);
    return regcache_sync_block_single(map, block, cache_present, block_base, start, end);
}

} // namespace vorel
