// The register map's own record and the calls shared by the map core, the block transfers and
// the cache back ends.  Everything here runs with the map locked unless it says otherwise.
#pragma once

#include <vorel/mutex.h>
#include <vorel/rbtree.h>
#include <vorel/regmap.h>
#include <vorel/spinlock.h>
#include <vorel/wait.h>

namespace vorel {

// Declared ahead because regmap points to this table while the table's calls take a regmap.
struct regcache_ops;

// How registers and values are laid out in a buffer. format_write receives the map itself, while
// the other calls see just a buffer and so must be given the shift, where one applies, as an
// argument.
struct regmap_format {
    size_t buf_size;
    size_t reg_bytes;
    size_t pad_bytes;
    size_t val_bytes;
    // Signed on purpose of direction: regmap_reg_addr shifts right by a positive value, left by a
    // negative one, and leaves the address alone at 0.
    s8 reg_shift;
    void (*format_write)(regmap *map, unsigned int reg, unsigned int val);
    void (*format_reg)(void *buf, unsigned int reg, unsigned int shift);
    void (*format_val)(void *buf, unsigned int val, unsigned int shift);
    unsigned int (*parse_val)(const void *buf);
    void (*parse_inplace)(void *buf);
};

// One record per map, passed to nearly all the calls below. Its fields are plain shared state with
// no protection of their own, so the locking rule above covers reads as well as writes of them.
struct regmap {
    mutex lock_mutex;
    spinlock_t spinlock;
    unsigned long spinlock_flags;
    lock_class_key *lock_key;
    // Locking goes through this pair of callbacks, so code that takes the lock need not know which
    // kind of lock is behind it.
    regmap_lock lock;
    regmap_unlock unlock;
    void *lock_arg;
    gfp_t alloc_flags;
    // Added to a register number before the address shift, so it is expressed in register units
    // and not in shifted bus units.
    unsigned int reg_base;

    device *dev;
    void *work_buf;
    regmap_format format;

    const regmap_bus *bus;
    void *bus_context;
    const char *name;

    spinlock_t async_lock;
    wait_queue_head async_waitq;
    regmap_async_list async_list;
    regmap_async_list async_free;
    int async_ret;
    bool async;

    unsigned int max_register;
    bool max_register_is_set;
    // Each access kind appears twice, as a predicate here and as a table further down, for example
    // writeable_reg and wr_table. A new kind needs both fields to follow the pattern.
    regmap_reg_pred writeable_reg;
    regmap_reg_pred readable_reg;
    regmap_reg_pred volatile_reg;
    regmap_reg_pred precious_reg;
    regmap_reg_pred writeable_noinc_reg;
    regmap_reg_pred readable_noinc_reg;
    const regmap_access_table *wr_table;
    const regmap_access_table *rd_table;
    const regmap_access_table *volatile_table;
    const regmap_access_table *precious_table;
    const regmap_access_table *wr_noinc_table;
    const regmap_access_table *rd_noinc_table;

    // The first three callbacks carry one register and its value as integers, while read and write
    // carry raw buffers with sizes in bytes. These take an untyped context in place of the map.
    int (*reg_read)(void *context, unsigned int reg, unsigned int *val);
    int (*reg_write)(void *context, unsigned int reg, unsigned int val);
    int (*reg_update_bits)(void *context, unsigned int reg, unsigned int mask, unsigned int val);
    int (*read)(void *context, const void *reg_buf, size_t reg_size, void *val_buf, size_t val_size);
    int (*write)(void *context, const void *data, size_t count);
    int (*reg_default_cb)(device *dev, unsigned int reg, unsigned int *def);

    unsigned long read_flag_mask;
    unsigned long write_flag_mask;
    int reg_shift_bits;
    int reg_stride;
    // A value of 0 or more is used as a shift count by regmap_get_offset, and a negative one makes
    // it multiply by reg_stride. It must agree with reg_stride, or offsets and the alignment test
    // would disagree.
    int reg_stride_order;
    bool defer_caching;
    bool force_write_field;

    const regcache_ops *cache_ops;
    regcache_type cache_type;
    unsigned int cache_size_raw;
    unsigned int cache_word_size;
    unsigned int num_reg_defaults;
    unsigned int num_reg_defaults_raw;
    bool cache_only;
    bool cache_bypass;
    bool cache_free;
    reg_default *reg_defaults;
    const void *reg_defaults_raw;
    // Untyped, so the back end chosen in cache_ops must be the one that set it up; reading it as
    // another back end's record would misinterpret the memory.
    void *cache;
    bool cache_dirty;
    bool no_sync_defaults;

    reg_sequence *patch;
    int patch_regs;

    bool can_sleep;
    bool use_single_read;
    bool use_single_write;
    bool can_multi_write;
    size_t max_raw_read;
    size_t max_raw_write;

    rbtree_root range_tree;
    void *selector_work_buf;
};

// The table a cache back end fills in. Its calls receive the map and the instances below are
// const, so state that belongs to one map has to live in that map.
struct regcache_ops {
    const char *name;
    regcache_type type;
    int (*init)(regmap *map);
    int (*exit)(regmap *map);
    int (*populate)(regmap *map);
    int (*read)(regmap *map, unsigned int reg, unsigned int *value);
    int (*write)(regmap *map, unsigned int reg, unsigned int value);
    int (*sync)(regmap *map, unsigned int min, unsigned int max);
    int (*drop)(regmap *map, unsigned int min, unsigned int max);
};

// The tree node is embedded, so the record must be taken out of its tree before its memory is
// released. The map pointer leads back from a range to its owner.
struct regmap_range_node {
    rbtree_node node;
    const char *name;
    regmap *map;
    unsigned int range_min;
    unsigned int range_max;
    unsigned int selector_reg;
    unsigned int selector_mask;
    int selector_shift;
    unsigned int window_start;
    unsigned int window_len;
};

// The rbtree back end's records: a block of blklen registers from base_reg, and the root.
struct regcache_rbtree_node {
    void *block;
    // A bitmap held in unsigned longs and indexed by position in the block, not by register
    // number.
    unsigned long *cache_present;
    unsigned int base_reg;
    // Counts registers, not bytes. With base_reg 0x10, a stride of 4 and blklen 4, the block
    // covers 0x10, 0x14, 0x18 and 0x1c.
    unsigned int blklen;
    rbtree_node node;
};

struct regcache_rbtree_ctx {
    rbtree_root root;
    // A bare pointer to a node of the tree, so it must be reset when that node is freed.
    regcache_rbtree_node *cached_rbnode;
};

extern const regcache_ops regcache_rbtree_ops;
extern const regcache_ops regcache_maple_ops;
extern const regcache_ops regcache_flat_ops;
extern const regcache_ops regcache_flat_sparse_ops;

// Register offset of value i of a block starting at a register.
inline unsigned int regmap_get_offset(const regmap *map, unsigned int index)
{
    // With an order of 2, index 3 gives 3 << 2 = 12, the same as multiplying by a stride of 4.
    if (map->reg_stride_order >= 0)
        return index << map->reg_stride_order;
    return index * map->reg_stride;
}

// The register's number on the bus: the base added, then the address shift.
inline unsigned int regmap_reg_addr(const regmap *map, unsigned int reg)
{
    // The base goes in first, so it is shifted too: with base 0x100, register 4 and a shift of 2
    // the result is 0x104 >> 2 = 0x41, and with a shift of -1 it is 0x208.
    reg += map->reg_base;
    if (map->format.reg_shift > 0)
        reg >>= map->format.reg_shift;
    else if (map->format.reg_shift < 0)
        reg <<= -map->format.reg_shift;
    return reg;
}

// Tests the low bits, which equals a divisibility test when the stride is a power of two: with
// stride 4, register 6 gives 6 & 3 = 2 and is misaligned, while 8 gives 0.
inline bool regmap_reg_misaligned(const regmap *map, unsigned int reg) { return reg & (map->reg_stride - 1); }

void *regmap_map_get_context(regmap *map);
int _regmap_read(regmap *map, unsigned int reg, unsigned int *val);
int _regmap_write(regmap *map, unsigned int reg, unsigned int val);
int _regmap_raw_write(regmap *map, unsigned int reg, const void *val, size_t val_len, bool noinc);
int _regmap_raw_read(regmap *map, unsigned int reg, void *val, size_t val_len, bool noinc);
// The register is passed by address, so the call can replace it; a caller that still needs the
// original number must keep a copy.
int _regmap_select_page(regmap *map, unsigned int *reg, regmap_range_node *range, unsigned int val_num);
regmap_range_node *_regmap_range_lookup(regmap *map, unsigned int reg);
int _regmap_update_bits(regmap *map, unsigned int reg, unsigned int mask, unsigned int val, bool *change,
                        bool force_write);
int _regmap_multi_reg_write(regmap *map, const reg_sequence *regs, size_t num_regs);
void regmap_async_init(regmap *map);
void regmap_async_free_all(regmap *map);

int regcache_init(regmap *map, const regmap_config *config);
void regcache_exit(regmap *map);
int regcache_read(regmap *map, unsigned int reg, unsigned int *value);
int regcache_write(regmap *map, unsigned int reg, unsigned int value);
int regcache_sync_block(regmap *map, void *block, unsigned long *cache_present, unsigned int block_base,
                        unsigned int start, unsigned int end);
int regcache_sync_val(regmap *map, unsigned int reg, unsigned int val);
bool regcache_reg_needs_sync(regmap *map, unsigned int reg, unsigned int val);
void regcache_set_val(regmap *map, void *base, unsigned int idx, unsigned int val);
unsigned int regcache_get_val(regmap *map, const void *base, unsigned int idx);
int regcache_lookup_reg(regmap *map, unsigned int reg);
bool regcache_reg_present(const unsigned long *cache_present, unsigned int idx);

} // namespace vorel
