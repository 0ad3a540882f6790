// The register cache over the recording bus: how each back end stores registers, the defaults it
// starts from, cache-only spells, dirtiness and synchronisation, the configurations it refuses,
// and a property test per back end against a plain reference model.
#include <gtest/gtest.h>

#include <random>

#include "regmap_env.h"

#include <vorel/bitmap.h>
#include <vorel/maple_tree.h>
#include <vorel/rcupdate.h>

using namespace regmap_test;

namespace {

// One cache back end with its label, used both in failure traces and, for the property test, in
// the names of the test instances.
struct cache_kind {
    const char *name;
    regcache_type type;
};
constexpr cache_kind cache_kinds[] = {
    {"rbtree", REGCACHE_RBTREE},
    {"flat", REGCACHE_FLAT},
    {"flat-sparse", REGCACHE_FLAT_S},
    {"maple", REGCACHE_MAPLE},
};

// Counts the blocks by walking the tree in order. The cast holds for a map of type REGCACHE_RBTREE
// and no other, since each back end keeps its own structure behind map->cache.
unsigned rbtree_blocks(regmap *map)
{
    auto *ctx = static_cast<regcache_rbtree_ctx *>(map->cache);
    unsigned n = 0;
    for (rbtree_node *node = rb_first(&ctx->root); node; node = rb_next(node))
        n++;
    return n;
}

// Returns block i in ascending register order, counting from 0. The index must be below
// rbtree_blocks(map), as the walk does not check for the end of the tree.
regcache_rbtree_node *rbtree_block(regmap *map, unsigned i)
{
    auto *ctx = static_cast<regcache_rbtree_ctx *>(map->cache);
    rbtree_node *node = rb_first(&ctx->root);
    while (i--)
        node = rb_next(node);
    // The tree links nodes embedded in the blocks, so this steps from the member back to the block
    // around it.
    return rb_entry(node, &regcache_rbtree_node::node);
}

// Registers 0 to 0xff with 32-bit values. Tests using it also set the recording device to 4 bytes
// per value, so that both sides agree on the width.
regmap_config config_8_32(regcache_type type)
{
    regmap_config cfg = {.reg_bits = 8, .val_bits = 32};
    cfg.max_register = 0xff;
    cfg.cache_type = type;
    return cfg;
}

} // namespace

// Writes register 10 and then one at the edge of its reach. 10 + 7 = 17 still joins the block,
// which then spans 10 to 17, 8 registers; 18 is one too far and gets a block of its own. Register
// 5 is within reach below, so the first block grows down to it in both cases.
TEST(regcache_rbtree, a_write_within_reach_grows_a_block_and_one_beyond_makes_another)
{
    run([] {
        for (unsigned second : {17u, 18u}) {
            SCOPED_TRACE(second);
            recbus bus;
            bus.dev.val_bytes = 4;
            regmap_config cfg = config_8_32(REGCACHE_RBTREE);
            regmap *map = regmap_init(nullptr, &raw_bus, &bus, &cfg);
            ASSERT_FALSE(IS_ERR(map));
            ASSERT_EQ(regmap_write(map, 10, 1), 0);
            ASSERT_EQ(regmap_write(map, second, 2), 0);
            // 28 bytes of block record over 4-byte words: a reach of 7 registers.
            EXPECT_EQ(rbtree_blocks(map), second == 17 ? 1u : 2u);
            if (second == 17) {
                EXPECT_EQ(rbtree_block(map, 0)->base_reg, 10u);
                EXPECT_EQ(rbtree_block(map, 0)->blklen, 8u);
            }
            // Growing downwards moves the values up.
            ASSERT_EQ(regmap_write(map, 5, 3), 0);
            // Cache-only mode makes the reads below prove what the blocks hold, as the device
            // cannot fill a gap.
            regcache_cache_only(map, true);
            unsigned int v;
            ASSERT_EQ(regmap_read(map, 10, &v), 0);
            EXPECT_EQ(v, 1u);
            ASSERT_EQ(regmap_read(map, second, &v), 0);
            EXPECT_EQ(v, 2u);
            ASSERT_EQ(regmap_read(map, 5, &v), 0);
            EXPECT_EQ(v, 3u);
            EXPECT_EQ(regmap_read(map, 6, &v), -EBUSY); // in the block, never written
            regmap_exit(map);
        }
    });
}

// Register 0x14 lies in the readable range 0x10 to 0x1f, so the new block is laid out for all 16
// registers at once. Just the written one is marked present; the rest have room but no value.
TEST(regcache_rbtree, a_register_in_a_read_table_range_gets_a_block_for_the_range)
{
    // Static, as the configuration refers to the table by pointer and the lambda captures nothing.
    static constexpr regmap_range yes[] = {regmap_reg_range(0x10, 0x1f)};
    static constexpr regmap_access_table rd = {yes, 1, nullptr, 0};
    run([] {
        recbus bus;
        bus.dev.val_bytes = 4;
        regmap_config cfg = config_8_32(REGCACHE_RBTREE);
        cfg.rd_table = &rd;
        regmap *map = regmap_init(nullptr, &raw_bus, &bus, &cfg);
        ASSERT_EQ(regmap_write(map, 0x14, 9), 0);
        ASSERT_EQ(rbtree_blocks(map), 1u);
        regcache_rbtree_node *b = rbtree_block(map, 0);
        EXPECT_EQ(b->base_reg, 0x10u);
        EXPECT_EQ(b->blklen, 16u);
        EXPECT_EQ(__bitmap_weight(b->cache_present, 16), 1u);
        regmap_exit(map);
    });
}

// A read-table range that starts inside a block an earlier write grew across its start: the
// register must still be cached, in a block of its own outside the existing one.
TEST(regcache_rbtree, a_range_block_starting_inside_another_keeps_its_register)
{
    static constexpr regmap_range yes[] = {regmap_reg_range(0x10, 0x1f)};
    static constexpr regmap_access_table rd = {yes, 1, nullptr, 0};
    run([] {
        recbus bus;
        bus.dev.val_bytes = 4;
        regmap_config cfg = config_8_32(REGCACHE_RBTREE);
        cfg.rd_table = &rd;
        regmap *map = regmap_init(nullptr, &raw_bus, &bus, &cfg);
        ASSERT_EQ(regmap_write(map, 0x0c, 1), 0); // a block of its own (not in the range)
        ASSERT_EQ(regmap_write(map, 0x10, 2), 0); // grows it to 0x0c..0x10
        ASSERT_EQ(rbtree_blocks(map), 1u);
        // The first block ends at 0x10, so its reach ends at 0x10 + 7 = 0x17 and 0x18 falls just
        // outside.
        ASSERT_EQ(regmap_write(map, 0x18, 3), 0); // beyond reach: a new block; its range starts at 0x10
        ASSERT_EQ(regmap_write(map, 0x0c, 4), 0); // another block answers the last lookup
        EXPECT_TRUE(regcache_reg_cached(map, 0x18));
        regcache_cache_only(map, true);
        unsigned int v = 0;
        ASSERT_EQ(regmap_read(map, 0x18, &v), 0);
        EXPECT_EQ(v, 3u);
        ASSERT_EQ(regmap_read(map, 0x10, &v), 0);
        EXPECT_EQ(v, 2u);
        // No two blocks share a register.
        unsigned int top = 0;
        // Blocks come in ascending order, so none overlap if each base lies above the last
        // register of the block before it. The first block has no predecessor and skips the check.
        for (unsigned i = 0; i < rbtree_blocks(map); i++) {
            regcache_rbtree_node *b = rbtree_block(map, i);
            if (i)
                EXPECT_GT(b->base_reg, top);
            top = b->base_reg + b->blklen - 1;
        }
        regmap_exit(map);
    });
}

// The device holds 7 in register 3. The flat cache has no notion of a missing value, so it answers
// 0 without asking the device; the sparse one knows the slot is empty, reads the 7 and keeps it.
TEST(regcache_flat, flat_answers_zero_and_warns_once_while_flat_sparse_reports_absence)
{
    run([] {
        warn_capture w;
        recbus bus;
        bus.dev.val_bytes = 4;
        bus.dev.regs[3] = 7;
        regmap_config cfg = config_8_32(REGCACHE_FLAT);
        regmap *map = regmap_init(nullptr, &raw_bus, &bus, &cfg);
        ASSERT_FALSE(IS_ERR(map));
        // Starts at a value other than 0, so the zero checked below must have been stored by the
        // read.
        unsigned int v = 1;
        test_log::clear();
        ASSERT_EQ(regmap_read(map, 3, &v), 0);
        EXPECT_EQ(v, 0u);
        ASSERT_EQ(regmap_read(map, 4, &v), 0);
        EXPECT_TRUE(bus.log.empty());
        std::string log = test_log::plain();
        size_t at = log.find("using zero-initialized flat cache, this may cause unexpected behavior");
        // Has to stop the test on failure: npos + 1 wraps to 0, and the second search would then
        // start from the beginning.
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find("using zero-initialized", at + 1), std::string::npos);
        regmap_exit(map);

        cfg.cache_type = REGCACHE_FLAT_S;
        map = regmap_init(nullptr, &raw_bus, &bus, &cfg);
        EXPECT_FALSE(regcache_reg_cached(map, 3));
        ASSERT_EQ(regmap_read(map, 3, &v), 0); // absent: the device answers
        EXPECT_EQ(v, 7u);
        // The log also covers the flat map before, which made no transfer, so this one read is the
        // sparse map's.
        EXPECT_EQ(bus.log.size(), 1u);
        EXPECT_TRUE(regcache_reg_cached(map, 3));
        ASSERT_EQ(regcache_drop_region(map, 0, 0xff), 0);
        EXPECT_FALSE(regcache_reg_cached(map, 3));
        regmap_exit(map);

        cfg.cache_type = REGCACHE_FLAT;
        map = regmap_init(nullptr, &raw_bus, &bus, &cfg);
        // Without a way to mark a slot absent, the flat cache refuses to drop anything.
        EXPECT_EQ(regcache_drop_region(map, 0, 0xff), -EINVAL);
        regmap_exit(map);
    });
}

// Registers 5 and 7 start as separate entries, and writing 6 closes the gap between them. One
// entry must then cover 5 to 7, with each value at its register's distance from the entry's first
// index.
TEST(regcache_maple, neighbouring_writes_merge_into_one_entry)
{
    run([] {
        recbus bus;
        bus.dev.val_bytes = 4;
        regmap_config cfg = config_8_32(REGCACHE_MAPLE);
        regmap *map = regmap_init(nullptr, &raw_bus, &bus, &cfg);
        ASSERT_EQ(regmap_write(map, 5, 0x55), 0);
        ASSERT_EQ(regmap_write(map, 7, 0x77), 0);
        ASSERT_EQ(regmap_write(map, 6, 0x66), 0);
        auto *mt = static_cast<maple_tree *>(map->cache);
        rcu_read_lock();
        // The walk looks up index 6 and leaves the bounds of the entry it finds in mas.index and
        // mas.last. It runs under the RCU read lock, which protects readers of the tree.
        MA_STATE(mas, mt, 6, 6);
        auto *entry = static_cast<unsigned long *>(mas_walk(&mas));
        rcu_read_unlock();
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(mas.index, 5ul);
        EXPECT_EQ(mas.last, 7ul);
        EXPECT_EQ(entry[0], 0x55ul);
        EXPECT_EQ(entry[1], 0x66ul);
        EXPECT_EQ(entry[2], 0x77ul);
        // Dropping the middle leaves both ends.
        ASSERT_EQ(regcache_drop_region(map, 6, 6), 0);
        EXPECT_TRUE(regcache_reg_cached(map, 5));
        EXPECT_FALSE(regcache_reg_cached(map, 6));
        EXPECT_TRUE(regcache_reg_cached(map, 7));
        regmap_exit(map);
    });
}

namespace {

// Registers 1 to 4 have defaults; 0 and 5 to 15 have none, which is what separates the flat cache
// from the others in the sync test.
constexpr reg_default sync_defaults[] = {{1, 0x11}, {2, 0x22}, {3, 0x33}, {4, 0x44}};

// Makes a map of 16 one-byte registers on the given bus. The caller checks the result and ends the
// map with regmap_exit.
regmap *sync_map(recbus &bus, regcache_type type)
{
    regmap_config cfg = {.reg_bits = 8, .val_bits = 8};
    cfg.max_register = 0x0f;
    cfg.cache_type = type;
    cfg.reg_defaults = sync_defaults;
    cfg.num_reg_defaults = 4;
    return regmap_init(nullptr, &raw_bus, &bus, &cfg);
}

// The registers a sync wrote, found by filling the device with a mark first.
std::vector<u32> synced(recbus &bus, regmap *map, int *ret)
{
    // Writes straight into the device, past the map, so the cache does not notice. A cached value
    // equal to the mark 0xee would go uncounted, so the tests must not use it.
    for (u32 r = 0; r <= 0x0f; r++)
        bus.dev.regs[r] = 0xee;
    *ret = regcache_sync(map);
    std::vector<u32> v;
    for (u32 r = 0; r <= 0x0f; r++)
        if (bus.dev.regs[r] != 0xee)
            v.push_back(r);
    return v;
}

} // namespace

// Runs in three stages on one map, each building on the values left by the one before. What a sync
// sends depends on why the cache is dirty: after regcache_mark_dirty the device is taken to hold
// its defaults and matching values are skipped, while after a plain cache-only write nothing is
// assumed and the defaults go out too.
TEST(regcache_sync, after_mark_dirty_skips_defaults_and_otherwise_writes_every_cached_register)
{
    run([] {
        for (const cache_kind &k : cache_kinds) {
            SCOPED_TRACE(k.name);
            recbus bus;
            regmap *map = sync_map(bus, k.type);
            ASSERT_FALSE(IS_ERR(map));
            ASSERT_EQ(regmap_write(map, 2, 0x99), 0);
            regcache_mark_dirty(map);
            int ret;
            // "flat" holds every slot: those without a default need writing too.
            std::vector<u32> after_reset = {2};
            // Registers 1, 3 and 4 equal their defaults and are skipped, 2 was changed, and 0 and
            // 5 to 15 have no default to compare with.
            if (k.type == REGCACHE_FLAT)
                after_reset = {0, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
            EXPECT_EQ(synced(bus, map, &ret), after_reset);
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(bus.dev.regs[2], 0x99u);
            EXPECT_FALSE(map->cache_dirty);

            // Dirtied by a cache-only write, without a reset: every cached register goes out.
            regcache_cache_only(map, true);
            ASSERT_EQ(regmap_write(map, 5, 0x55), 0);
            EXPECT_TRUE(map->cache_dirty);
            regcache_cache_only(map, false);
            std::vector<u32> want = {1, 2, 3, 4, 5};
            if (k.type == REGCACHE_FLAT) // every slot counts as cached
                want = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
            EXPECT_EQ(synced(bus, map, &ret), want);
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(bus.dev.regs[5], 0x55u);

            // A sync while cache-only is still set reaches the device.
            regcache_cache_only(map, true);
            ASSERT_EQ(regmap_write(map, 3, 0x3c), 0);
            // The cache-only write stayed in the cache: the device still has the 0x33 that the
            // previous sync sent.
            EXPECT_EQ(bus.dev.regs[3], 0x33u);
            ASSERT_EQ(regcache_sync(map), 0);
            EXPECT_EQ(bus.dev.regs[3], 0x3cu);
            regcache_cache_only(map, false);

            // A region sync leaves the cache dirty.
            regcache_mark_dirty(map);
            ASSERT_EQ(regcache_sync_region(map, 3, 3), 0);
            EXPECT_TRUE(map->cache_dirty);
            regmap_exit(map);
        }
    });
}

// The cache-only write dirties the cache without a reset, so all four cached registers go out.
// They are neighbours in one block and travel together: register 01, then 11 22 99 44, with the
// new value in third place.
TEST(regcache_sync, rbtree_sends_runs_of_a_block_as_one_raw_write)
{
    run([] {
        recbus bus;
        regmap *map = sync_map(bus, REGCACHE_RBTREE);
        regcache_cache_only(map, true);
        ASSERT_EQ(regmap_write(map, 3, 0x99), 0);
        regcache_cache_only(map, false);
        bus.log.clear();
        ASSERT_EQ(regcache_sync(map), 0);
        ASSERT_EQ(bus.log.size(), 1u);
        EXPECT_EQ(hex(bus.log[0].bytes), "0111229944");
        regmap_exit(map);
    });
}

// Of the 8 registers in the image, 3 is volatile and 5 is unreadable, which leaves six defaults.
// The maximum register is not configured and follows from the count: 8 values give 7.
TEST(regcache_init, a_raw_default_image_gives_defaults_of_readable_nonvolatile_registers)
{
    static constexpr u8 image[] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    struct preds {
        static bool is_volatile(device *, unsigned int reg) { return reg == 3; }
        static bool readable(device *, unsigned int reg) { return reg != 5; }
        static bool none(device *, unsigned int) { return false; }
    };
    run([] {
        recbus bus;
        // The device holds 0x20 + r where the image holds 0x10 + r, so each default shows which
        // source it came from.
        for (u32 r = 0; r < 8; r++)
            bus.dev.regs[r] = 0x20 + r;
        regmap_config cfg = {.reg_bits = 8, .val_bits = 8};
        cfg.cache_type = REGCACHE_RBTREE;
        cfg.num_reg_defaults_raw = 8;
        cfg.reg_defaults_raw = image;
        cfg.volatile_reg = preds::is_volatile;
        cfg.readable_reg = preds::readable;
        regmap *map = regmap_init(nullptr, &raw_bus, &bus, &cfg);
        ASSERT_FALSE(IS_ERR(map));
        ASSERT_EQ(map->num_reg_defaults, 6u);
        const u32 regs[] = {0, 1, 2, 4, 6, 7};
        for (unsigned i = 0; i < 6; i++) {
            EXPECT_EQ(map->reg_defaults[i].reg, regs[i]);
            EXPECT_EQ(map->reg_defaults[i].def, 0x10u + regs[i]);
        }
        EXPECT_EQ(regmap_get_max_register(map), 7);
        // With an image supplied, setting up the map needs no transfer at all.
        EXPECT_TRUE(bus.log.empty());
        regmap_exit(map);

        // Without an image the device is read in one raw read.
        cfg.reg_defaults_raw = nullptr;
        map = regmap_init(nullptr, &raw_bus, &bus, &cfg);
        ASSERT_FALSE(IS_ERR(map));
        EXPECT_EQ(bus.ops(), (std::vector<std::string>{"read"}));
        // Index 3 is register 4, because the volatile register 3 was left out, and the device has
        // 0x24 there.
        EXPECT_EQ(map->reg_defaults[3].def, 0x24u);
        regmap_exit(map);

        // No register qualifies: the map runs with the cache bypassed.
        cfg.readable_reg = preds::none;
        // Having nothing to cache is not an error: a usable map comes back.
        map = regmap_init(nullptr, &raw_bus, &bus, &cfg);
        ASSERT_FALSE(IS_ERR(map));
        EXPECT_TRUE(map->cache_bypass);
        regmap_exit(map);
    });
}

namespace {
// Backs the two callbacks below in place of a bus. The index is masked to 0 to 15, so any register
// number stays inside the array.
unsigned int cb_regs[16];
int cb_read(void *, unsigned int reg, unsigned int *val)
{
    *val = cb_regs[reg & 15];
    return 0;
}
int cb_write(void *, unsigned int reg, unsigned int val)
{
    cb_regs[reg & 15] = val;
    return 0;
}
} // namespace

// Each case must fail with -EINVAL from regmap_init, so there is no map to exit. The second half
// shows the opposite: configurations that look unusual and still give a working map.
TEST(regcache_init, bad_cache_configurations_are_refused_with_their_messages)
{
    static constexpr reg_default defs[] = {{0, 1}};
    // Register 2 is not a multiple of the stride of 4 used with it.
    static constexpr reg_default odd[] = {{2, 1}};
    struct bad {
        const char *name;
        regmap_config cfg;
        const char *message;
    };
    const bad cases[] = {
        {"defaults without a count",
         {.reg_bits = 8, .val_bits = 8, .max_register = 15, .reg_defaults = defs, .cache_type = REGCACHE_RBTREE},
         "Register defaults are set without the number!\n"},
        {"a count without defaults",
         {.reg_bits = 8, .val_bits = 8, .max_register = 15, .num_reg_defaults = 1, .cache_type = REGCACHE_RBTREE},
         "Register defaults number are set without the reg!\n"},
        {"an unknown cache type",
         {.reg_bits = 8, .val_bits = 8, .max_register = 15, .cache_type = regcache_type(9)},
         "Could not match cache type: 9\n"},
        {"a misaligned default",
         {.reg_bits = 8, .reg_stride = 4, .val_bits = 8, .max_register = 15, .reg_defaults = odd,
          .num_reg_defaults = 1, .cache_type = REGCACHE_RBTREE},
         ""},
        {"a flat cache without a maximum", {.reg_bits = 8, .val_bits = 8, .cache_type = REGCACHE_FLAT}, ""},
        {"a flat cache with stride 3",
         {.reg_bits = 8, .reg_stride = 3, .val_bits = 8, .max_register = 15, .cache_type = REGCACHE_FLAT},
         ""},
    };
    run([&] {
        for (const bad &c : cases) {
            SCOPED_TRACE(c.name);
            recbus bus;
            // Cleared for each case, so that a message from an earlier one cannot satisfy the
            // check.
            test_log::clear();
            regmap *map = regmap_init(nullptr, &raw_bus, &bus, &c.cfg);
            ASSERT_TRUE(IS_ERR(map));
            EXPECT_EQ(PTR_ERR(map), -EINVAL);
            EXPECT_NE(test_log::plain().find(c.message), std::string::npos) << test_log::plain();
        }
        // Values of three bytes with no value format cannot be held in cache words.
        regmap_config cfg = {.reg_bits = 8, .val_bits = 24, .reg_read = cb_read, .reg_write = cb_write,
                             .max_register = 15, .cache_type = REGCACHE_RBTREE};
        regmap *map = regmap_init(nullptr, nullptr, nullptr, &cfg);
        ASSERT_TRUE(IS_ERR(map));
        EXPECT_EQ(PTR_ERR(map), -EINVAL);
        // The same configuration is accepted once a value fills one, two or four bytes.
        for (int bits : {8, 16, 32}) {
            cfg.val_bits = bits;
            map = regmap_init(nullptr, nullptr, nullptr, &cfg);
            ASSERT_FALSE(IS_ERR(map)) << bits;
            // 0x81 fits the narrowest width and has its top bit set, so a sign extended on the way
            // through the cache would show.
            ASSERT_EQ(regmap_write(map, 3, 0x81), 0);
            // Rules out reg_read as the source of the value.
            regcache_cache_only(map, true);
            unsigned int v;
            ASSERT_EQ(regmap_read(map, 3, &v), 0);
            EXPECT_EQ(v, 0x81u);
            regmap_exit(map);
        }
        // A map without a cache warns about defaults it will not use.
        test_log::clear();
        regmap_config plain = {.reg_bits = 8, .val_bits = 8, .reg_defaults = defs, .num_reg_defaults = 1};
        recbus bus;
        map = regmap_init(nullptr, &raw_bus, &bus, &plain);
        ASSERT_FALSE(IS_ERR(map));
        EXPECT_NE(test_log::plain().find("No cache used with register defaults set!\n"), std::string::npos);
        regmap_exit(map);
    });
}

// ---- Property test -----------------------------------------------------------------------------

namespace {

constexpr u32 prop_max = 0x3f;
// Three volatile registers cut the cached ones into the runs 0 to 6, 8 to 0x16, 0x18 to 0x2e and
// 0x30 to 0x3f, so operations also meet the edges of gaps.
bool prop_volatile(device *, unsigned int reg) { return reg == 0x07 || reg == 0x17 || reg == 0x2f; }

// Applies random operations to a map and to a simple model side by side and compares after each.
// For non-volatile registers the model is view; for volatile ones the device's own register is the
// reference. A failed assertion leaves this function at once, and the caller goes on with the next
// seed.
void property_run(regcache_type type, unsigned seed)
{
    static reg_default defaults[prop_max + 1];
    unsigned ndef = 0;
    // Register and default are tied by a rule that the reset step repeats: register 0x12 gets
    // 0x1212. Volatile registers get no default.
    for (u32 r = 0; r <= prop_max; r++)
        if (!prop_volatile(nullptr, r))
            defaults[ndef++] = {r, (r * 0x101u) & 0xffff};

    recbus bus;
    bus.dev.val_bytes = 2;
    // Device, cache defaults and view have to agree before the first step.
    for (unsigned i = 0; i < ndef; i++)
        bus.dev.regs[defaults[i].reg] = defaults[i].def;
    regmap_config cfg = {.reg_bits = 8, .val_bits = 16};
    cfg.max_register = prop_max;
    cfg.cache_type = type;
    cfg.volatile_reg = prop_volatile;
    cfg.reg_defaults = defaults;
    cfg.num_reg_defaults = ndef;
    regmap *map = regmap_init(nullptr, &raw_bus, &bus, &cfg);
    ASSERT_FALSE(IS_ERR(map));

    // The reference: what each non-volatile register reads back, and the mode.
    std::map<u32, u32> view;
    for (unsigned i = 0; i < ndef; i++)
        view[defaults[i].reg] = defaults[i].def;
    bool cache_only = false;

    // The generator gives the same numbers for the same seed, so the seed and step in the trace
    // are enough to replay a failure.
    std::mt19937 rng(seed);
    for (int step = 0; step < 3000; step++) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " step " << step);
        u32 r = rng() % (prop_max + 1);
        u32 v = rng() & 0xffff;
        bool vol = prop_volatile(nullptr, r);
        switch (rng() % 20) {
        case 0 ... 5: { // write
            // Succeeds in a cache-only spell as well. For a volatile register the spell leaves
            // nothing to compare, so neither view nor the device is looked at then.
            ASSERT_EQ(regmap_write(map, r, v), 0);
            if (!vol)
                view[r] = v;
            if (!cache_only)
                ASSERT_EQ(bus.dev.regs[r], v); // the device decoded the write
            break;
        }
        case 6 ... 10: { // read
            unsigned int got = 0;
            int ret = regmap_read(map, r, &got);
            if (vol && cache_only) {
                // A volatile register has no cached value and the device may not be asked, so
                // there is no answer to give.
                ASSERT_EQ(ret, -EBUSY);
            } else {
                ASSERT_EQ(ret, 0);
                ASSERT_EQ(got, vol ? bus.dev.regs[r] : view[r]);
            }
            break;
        }
        case 11 ... 13: { // update
            u32 mask = rng() & 0xffff;
            bool changed = false;
            u32 old = vol ? bus.dev.regs[r] : view[r];
            int ret = regmap_update_bits_base(map, r, mask, v, &changed, false, false);
            // An update has to read the old value first, so it fails here just as the read does.
            if (vol && cache_only) {
                ASSERT_EQ(ret, -EBUSY);
                break;
            }
            ASSERT_EQ(ret, 0);
            // Bits in the mask come from v, the others stay: old 0x1212, mask 0x00ff and v 0x3434
            // give 0x1234.
            u32 nv = (old & ~mask) | (v & mask);
            ASSERT_EQ(changed, nv != old);
            if (!vol)
                view[r] = nv;
            // An unchanged value is not compared with the device, which may hold something else
            // after a reset or a cache-only spell that no sync has followed yet.
            if (changed && (!cache_only || vol))
                ASSERT_EQ(bus.dev.regs[r], nv);
            break;
        }
        case 14: // a cache-only spell starts or ends
            // Ending a spell sends nothing by itself. The device may lag behind view until a sync,
            // while reads stay right because the cache answers them.
            cache_only = !cache_only;
            regcache_cache_only(map, cache_only);
            break;
        case 15: // the device is reset to its defaults
            for (u32 x = 0; x <= prop_max; x++)
                bus.dev.regs[x] = prop_volatile(nullptr, x) ? 0 : (x * 0x101u) & 0xffff;
            // Tells the map about the reset, which went past it; otherwise a clean cache would
            // give the next sync no reason to write. view stays as it is, since the cache keeps
            // its values.
            regcache_mark_dirty(map);
            break;
        case 16 ... 17: { // sync: the device now holds every cached value
            // Holds in a cache-only spell too, as a sync reaches the device even then, so the
            // comparison needs no condition.
            ASSERT_EQ(regcache_sync(map), 0);
            for (auto &[reg, val] : view)
                ASSERT_EQ(bus.dev.regs[reg], val) << "register " << reg;
            break;
        }
        default: // the device changes a volatile register by itself
            // The map is not told. The next read of 0x17 must still show the new value, which it
            // can only get from the device.
            bus.dev.regs[0x17] = v;
            break;
        }
    }
    regmap_exit(map);
}

} // namespace

class regcache_property : public ::testing::TestWithParam<cache_kind> {};

TEST_P(regcache_property, reads_follow_a_reference_model_and_syncs_restore_the_device)
{
    // GetParam is a static member, so the lambda can call it without capturing the test object.
    run([] {
        for (unsigned seed : {1u, 2u, 3u})
            property_run(GetParam().type, seed);
    });
}

INSTANTIATE_TEST_SUITE_P(each_cache, regcache_property, ::testing::ValuesIn(cache_kinds),
                         [](const ::testing::TestParamInfo<cache_kind> &i) {
                             // Test names may not contain a dash, so "flat-sparse" becomes
                             // "flat_sparse". The change is made on a copy and leaves the table as
                             // it is.
                             std::string n = i.param.name;
                             for (char &c : n)
                                 if (c == '-')
                                     c = '_';
                             return n;
                         });
