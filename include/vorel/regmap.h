// Register maps: one way for drivers to read, write and update the numbered registers of a
// device, whatever bus carries the traffic.  A map formats register numbers and values into the
// bytes the device expects, checks each access against its access rules, may keep a cache of the
// values, translates paged registers and serialises callers under the lock its configuration asks
// for.  Block transfers, register patches and asynchronous writes go through the same map.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct device;
struct regmap;
struct regmap_async;
struct lock_class_key;

enum regcache_type : int {
    REGCACHE_NONE = 0,
    REGCACHE_RBTREE = 1,
    REGCACHE_FLAT = 2,
    REGCACHE_MAPLE = 3,
    REGCACHE_FLAT_S = 4,
};

enum regmap_endian : int {
    REGMAP_ENDIAN_DEFAULT = 0,
    REGMAP_ENDIAN_BIG = 1,
    REGMAP_ENDIAN_LITTLE = 2,
    REGMAP_ENDIAN_NATIVE = 3,
};

struct reg_default {
    u32 reg;
    u32 def;
};

struct reg_sequence {
    u32 reg;
    u32 def;
    u32 delay_us;
};

struct regmap_range {
    u32 range_min;
    u32 range_max;
};

constexpr regmap_range regmap_reg_range(u32 low, u32 high) { return {low, high}; }

struct regmap_access_table {
    const regmap_range *yes_ranges;
    unsigned int n_yes_ranges;
    const regmap_range *no_ranges;
    unsigned int n_no_ranges;
};

struct regmap_range_cfg {
    const char *name;
    u32 range_min;
    u32 range_max;
    u32 selector_reg;
    u32 selector_mask;
    u32 selector_shift;
    u32 window_start;
    u32 window_len;
};

using regmap_lock = void (*)(void *);
using regmap_unlock = void (*)(void *);
using regmap_reg_pred = bool (*)(device *dev, unsigned int reg);

struct regmap_config {
    const char *name;

    int reg_bits;
    int reg_stride;
    int reg_shift;
    u32 reg_base;
    int pad_bits;
    int val_bits;

    regmap_reg_pred writeable_reg;
    regmap_reg_pred readable_reg;
    regmap_reg_pred volatile_reg;
    regmap_reg_pred precious_reg;
    regmap_reg_pred writeable_noinc_reg;
    regmap_reg_pred readable_noinc_reg;

    int (*reg_read)(void *context, unsigned int reg, unsigned int *val);
    int (*reg_write)(void *context, unsigned int reg, unsigned int val);
    int (*reg_update_bits)(void *context, unsigned int reg, unsigned int mask, unsigned int val);
    int (*read)(void *context, const void *reg_buf, size_t reg_size, void *val_buf, size_t val_size);
    int (*write)(void *context, const void *data, size_t count);
    size_t max_raw_read;
    size_t max_raw_write;

    bool can_sleep;
    bool fast_io;
    bool io_port; // not used by the core
    bool disable_locking;
    regmap_lock lock;
    regmap_unlock unlock;
    void *lock_arg;

    unsigned int max_register;
    bool max_register_is_0;
    const regmap_access_table *wr_table;
    const regmap_access_table *rd_table;
    const regmap_access_table *volatile_table;
    const regmap_access_table *precious_table;
    const regmap_access_table *wr_noinc_table;
    const regmap_access_table *rd_noinc_table;
    const reg_default *reg_defaults;
    unsigned int num_reg_defaults;
    int (*reg_default_cb)(device *dev, unsigned int reg, unsigned int *def);
    regcache_type cache_type;
    const void *reg_defaults_raw;
    unsigned int num_reg_defaults_raw;

    unsigned long read_flag_mask;
    unsigned long write_flag_mask;
    bool zero_flag_mask;

    bool use_single_read;
    bool use_single_write;
    bool use_relaxed_mmio; // not used by the core
    bool can_multi_write;

    bool use_hwlock;
    bool use_raw_spinlock;
    unsigned int hwlock_id;
    unsigned int hwlock_mode;

    regmap_endian reg_format_endian;
    regmap_endian val_format_endian;

    const regmap_range_cfg *ranges;
    unsigned int num_ranges;
};

struct regmap_bus {
    bool fast_io;
    bool free_on_exit;
    int (*write)(void *context, const void *data, size_t count);
    int (*gather_write)(void *context, const void *reg, size_t reg_len, const void *val, size_t val_len);
    int (*async_write)(void *context, const void *reg, size_t reg_len, const void *val, size_t val_len,
                       regmap_async *async);
    int (*reg_write)(void *context, unsigned int reg, unsigned int val);
    int (*reg_noinc_write)(void *context, unsigned int reg, const void *val, size_t val_count);
    int (*reg_update_bits)(void *context, unsigned int reg, unsigned int mask, unsigned int val);
    int (*read)(void *context, const void *reg_buf, size_t reg_size, void *val_buf, size_t val_size);
    int (*reg_read)(void *context, unsigned int reg, unsigned int *val);
    int (*reg_noinc_read)(void *context, unsigned int reg, void *val, size_t val_count);
    void (*free_context)(void *context);
    regmap_async *(*async_alloc)();
    u8 read_flag_mask;
    regmap_endian reg_format_endian_default;
    regmap_endian val_format_endian_default;
    size_t max_raw_read;
    size_t max_raw_write;
};

// One asynchronous write in flight; a bus's async_alloc may embed it in a larger record.
struct regmap_async_list {
    regmap_async_list *next, *prev;
};
struct regmap_async {
    regmap_async_list list;
    regmap *map;
    void *work_buf;
};

struct reg_field {
    unsigned int reg;
    unsigned int lsb;
    unsigned int msb;
    unsigned int id_size;
    unsigned int id_offset;
};

constexpr reg_field REG_FIELD(unsigned int reg, unsigned int lsb, unsigned int msb) { return {reg, lsb, msb, 0, 0}; }

struct regmap_field {
    regmap *map;
    unsigned int mask;
    unsigned int shift;
    unsigned int reg;
    unsigned int id_size;
    unsigned int id_offset;
};

// Creation, destruction and lookup.
regmap *__regmap_init(device *dev, const regmap_bus *bus, void *bus_context, const regmap_config *config,
                      lock_class_key *lock_key, const char *lock_name);
regmap *__devm_regmap_init(device *dev, const regmap_bus *bus, void *bus_context, const regmap_config *config,
                           lock_class_key *lock_key, const char *lock_name);
#define regmap_init(dev, bus, ctx, config) ::vorel::__regmap_init(dev, bus, ctx, config, nullptr, #config)
#define devm_regmap_init(dev, bus, ctx, config) ::vorel::__devm_regmap_init(dev, bus, ctx, config, nullptr, #config)
void regmap_exit(regmap *map);
int regmap_attach_dev(device *dev, regmap *map, const regmap_config *config);
regmap *dev_get_regmap(device *dev, const char *name);
int regmap_reinit_cache(regmap *map, const regmap_config *config);

device *regmap_get_device(regmap *map);
int regmap_get_reg_stride(regmap *map);
bool regmap_might_sleep(regmap *map);
size_t regmap_get_raw_read_max(regmap *map);
size_t regmap_get_raw_write_max(regmap *map);
int regmap_get_val_bytes(regmap *map);
int regmap_get_max_register(regmap *map);
int regmap_parse_val(regmap *map, const void *buf, unsigned int *val);
bool regmap_can_raw_write(regmap *map);
bool regmap_reg_in_ranges(unsigned int reg, const regmap_range *ranges, unsigned int nranges);
inline bool regmap_reg_in_range(unsigned int reg, const regmap_range *range)
{
    return reg >= range->range_min && reg <= range->range_max;
}

// Access rules.
bool regmap_writeable(regmap *map, unsigned int reg);
bool regmap_readable(regmap *map, unsigned int reg);
bool regmap_volatile(regmap *map, unsigned int reg);
bool regmap_precious(regmap *map, unsigned int reg);
bool regmap_writeable_noinc(regmap *map, unsigned int reg);
bool regmap_readable_noinc(regmap *map, unsigned int reg);
bool regmap_volatile_range(regmap *map, unsigned int reg, size_t num);
bool regmap_cached(regmap *map, unsigned int reg);
bool regmap_check_range_table(regmap *map, unsigned int reg, const regmap_access_table *table);

// Single registers.
int regmap_read(regmap *map, unsigned int reg, unsigned int *val);
int regmap_read_bypassed(regmap *map, unsigned int reg, unsigned int *val);
int regmap_write(regmap *map, unsigned int reg, unsigned int val);
int regmap_write_async(regmap *map, unsigned int reg, unsigned int val);
int regmap_update_bits_base(regmap *map, unsigned int reg, unsigned int mask, unsigned int val, bool *change,
                            bool async, bool force);
inline int regmap_update_bits(regmap *map, unsigned int reg, unsigned int mask, unsigned int val)
{
    return regmap_update_bits_base(map, reg, mask, val, nullptr, false, false);
}
inline int regmap_write_bits(regmap *map, unsigned int reg, unsigned int mask, unsigned int val)
{
    return regmap_update_bits_base(map, reg, mask, val, nullptr, false, true);
}
int regmap_test_bits(regmap *map, unsigned int reg, unsigned int bits);

// Register fields.
regmap_field *regmap_field_alloc(regmap *map, reg_field field);
regmap_field *devm_regmap_field_alloc(device *dev, regmap *map, reg_field field);
void regmap_field_free(regmap_field *field);
void devm_regmap_field_free(device *dev, regmap_field *field);
int regmap_field_bulk_alloc(regmap *map, regmap_field **fields, const reg_field *reg_field, int num_fields);
int devm_regmap_field_bulk_alloc(device *dev, regmap *map, regmap_field **fields, const reg_field *reg_field,
                                 int num_fields);
void regmap_field_bulk_free(regmap_field *field);
void devm_regmap_field_bulk_free(device *dev, regmap_field *field);
int regmap_field_read(regmap_field *field, unsigned int *val);
int regmap_fields_read(regmap_field *field, unsigned int id, unsigned int *val);
int regmap_field_test_bits(regmap_field *field, unsigned int bits);
int regmap_field_update_bits_base(regmap_field *field, unsigned int mask, unsigned int val, bool *change,
                                  bool async, bool force);
int regmap_fields_update_bits_base(regmap_field *field, unsigned int id, unsigned int mask, unsigned int val,
                                   bool *change, bool async, bool force);
inline int regmap_field_write(regmap_field *field, unsigned int val)
{
    return regmap_field_update_bits_base(field, ~0u, val, nullptr, false, false);
}

// Block transfers.
int regmap_raw_write(regmap *map, unsigned int reg, const void *val, size_t val_len);
int regmap_raw_write_async(regmap *map, unsigned int reg, const void *val, size_t val_len);
int regmap_raw_read(regmap *map, unsigned int reg, void *val, size_t val_len);
int regmap_bulk_write(regmap *map, unsigned int reg, const void *val, size_t val_count);
int regmap_bulk_read(regmap *map, unsigned int reg, void *val, size_t val_count);
int regmap_multi_reg_read(regmap *map, const unsigned int *regs, void *val, size_t val_count);
int regmap_noinc_read(regmap *map, unsigned int reg, void *val, size_t val_len);
int regmap_noinc_write(regmap *map, unsigned int reg, const void *val, size_t val_len);
int regmap_multi_reg_write(regmap *map, const reg_sequence *regs, int num_regs);
int regmap_multi_reg_write_bypassed(regmap *map, const reg_sequence *regs, int num_regs);
int regmap_register_patch(regmap *map, const reg_sequence *regs, int num_regs);
int regmap_async_complete(regmap *map);
void regmap_async_complete_cb(regmap_async *async, int ret);

// The register cache.
int regcache_sync(regmap *map);
int regcache_sync_region(regmap *map, unsigned int min, unsigned int max);
int regcache_drop_region(regmap *map, unsigned int min, unsigned int max);
void regcache_cache_only(regmap *map, bool enable);
void regcache_cache_bypass(regmap *map, bool enable);
void regcache_mark_dirty(regmap *map);
bool regcache_reg_cached(regmap *map, unsigned int reg);
void regcache_sort_defaults(reg_default *defaults, unsigned int ndefaults);

} // namespace vorel
