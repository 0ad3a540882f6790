// Block transfers over the recording bus: chunking by the bus's raw limit, paging windows,
// sequences with delays, FIFO registers, patches replayed by a sync, asynchronous writes, and
// what a failed raw write leaves in the cache.
#include <gtest/gtest.h>

#include "regmap_env.h"

using namespace regmap_test;

namespace {

// Labels one cache back end for the failed-write test at the end, where the name goes into the
// trace of a failing check.
struct cache_kind_t {
    const char *name;
    regcache_type type;
};

// Both limits are 4 bytes and count values alone: the transfers expected below carry the register
// byte plus up to 4 value bytes.
constexpr regmap_bus limited_bus = {.write = recbus::write,
                                    .gather_write = recbus::gather,
                                    .read = recbus::read,
                                    .max_raw_read = 4,
                                    .max_raw_write = 4};

// Turns the bus log into text so that a whole exchange can be compared at once: the operation, its
// bytes in hex and, for a read, a slash and the number of bytes asked for. A read of 4 bytes at
// register 0x10 becomes "read 10/4".
std::vector<std::string> wire(const recbus &bus)
{
    std::vector<std::string> v;
    for (const xfer &x : bus.log)
        v.push_back(x.op + " " + hex(x.bytes) + (x.op == "read" ? "/" + std::to_string(x.len) : ""));
    return v;
}

} // namespace

// Ten one-byte registers from 0x10 split as 4 + 4 + 2, and each chunk carries its own start
// register: 0x10, 0x14 and 0x18. The read back splits the same way, so the caller sees one
// transfer whatever the bus can take.
TEST(regmap_block, a_raw_write_beyond_the_bus_limit_goes_out_in_chunks)
{
    run([] {
        recbus bus;
        regmap_config cfg = {.reg_bits = 8, .val_bits = 8};
        regmap *map = regmap_init(nullptr, &limited_bus, &bus, &cfg);
        ASSERT_FALSE(IS_ERR(map));
        const u8 vals[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        ASSERT_EQ(regmap_raw_write(map, 0x10, vals, 10), 0);
        EXPECT_EQ(wire(bus), (std::vector<std::string>{"gather 1000010203", "gather 1404050607", "gather 180809"}));
        for (u32 r = 0; r < 10; r++)
            EXPECT_EQ(bus.dev.regs[0x10 + r], r);
        bus.log.clear();
        u8 back[10] = {};
        ASSERT_EQ(regmap_raw_read(map, 0x10, back, 10), 0);
        EXPECT_EQ(wire(bus), (std::vector<std::string>{"read 10/4", "read 14/4", "read 18/2"}));
        EXPECT_EQ(memcmp(back, vals, 10), 0);
        // Lengths and registers a raw transfer refuses.
        EXPECT_EQ(regmap_raw_read(map, 0x10, back, 0), -EINVAL);
        regmap_exit(map);

        regmap_config wide = {.reg_bits = 8, .reg_stride = 2, .val_bits = 16};
        map = regmap_init(nullptr, &raw_bus, &bus, &wide);
        // Three bytes are not a whole number of 16-bit values.
        EXPECT_EQ(regmap_raw_write(map, 0x10, vals, 3), -EINVAL);
        // The length is a whole value here, but 0x11 is not a multiple of the stride of 2.
        EXPECT_EQ(regmap_raw_read(map, 0x11, back, 2), -EINVAL);
        regmap_exit(map);
    });
}

TEST(regmap_block, bulk_transfers_convert_between_processor_and_device_order)
{
    run([] {
        recbus bus;
        // The recording device has its own value width, in bytes, which has to agree with
        // val_bits: 2 for 16.
        bus.dev.val_bytes = 2;
        regmap_config cfg = {.reg_bits = 8, .val_bits = 16};
        regmap *map = regmap_init(nullptr, &raw_bus, &bus, &cfg);
        const u16 vals[3] = {0x1234, 0x5678, 0x9abc};
        ASSERT_EQ(regmap_bulk_write(map, 4, vals, 3), 0);
        // Register 4 comes first, then each word with its high byte in front, so 0x1234 goes out
        // as 12 34 whatever the byte order of the host.
        EXPECT_EQ(wire(bus), (std::vector<std::string>{"gather 04123456789abc"}));
        u16 back[3] = {};
        ASSERT_EQ(regmap_bulk_read(map, 4, back, 3), 0);
        EXPECT_EQ(back[2], 0x9abc);
        // Registers 4, 5 and 6 hold the three words, so this list must give the third word and
        // then the first: results follow the list, not the addresses.
        const unsigned int list[] = {6, 4};
        u16 two[2] = {};
        ASSERT_EQ(regmap_multi_reg_read(map, list, two, 2), 0);
        EXPECT_EQ(two[0], 0x9abc);
        EXPECT_EQ(two[1], 0x1234);
        EXPECT_EQ(regmap_multi_reg_read(map, list, two, 0), -EINVAL);
        EXPECT_EQ(regmap_bulk_read(map, 4, back, 0), -EINVAL);
        regmap_exit(map);
    });
}

// Register 0x10e is 0x0e into the range, which with a window of 0x10 registers means page 0 at
// offset 0x0e, seen on the bus at 0x20 + 0x0e = 0x2e. Two values fit before the window ends; the
// other two belong to page 1 and start again at 0x20.
TEST(regmap_block, a_raw_write_across_a_window_end_is_split_with_a_selector_write_before_each_part)
{
    // Registers 0x100 to 0x1ff are reached through 0x10 registers at 0x20, with the page number in
    // register 0x01. The array is static because the configuration holds a pointer to it and the
    // lambda captures nothing.
    static constexpr regmap_range_cfg range[] = {{"win", 0x100, 0x1ff, 0x01, 0xff, 0, 0x20, 0x10}};
    run([] {
        recbus bus;
        // A page number other than 0, so the first selector update finds a difference and has to
        // write. The read in front of each selector write is the update fetching the old value.
        bus.dev.regs[0x01] = 7;
        regmap_config cfg = {.reg_bits = 8, .val_bits = 8};
        cfg.max_register = 0x1ff;
        cfg.ranges = range;
        cfg.num_ranges = 1;
        regmap *map = regmap_init(nullptr, &raw_bus, &bus, &cfg);
        ASSERT_FALSE(IS_ERR(map));
        const u8 vals[4] = {0xaa, 0xbb, 0xcc, 0xdd};
        ASSERT_EQ(regmap_raw_write(map, 0x10e, vals, 4), 0);
        EXPECT_EQ(wire(bus), (std::vector<std::string>{"read 01/1", "write 0100", "gather 2eaabb", "read 01/1",
                                                       "write 0101", "gather 20ccdd"}));
        // A transfer may cross neither the range's end nor, when read, a window.
        u8 back[4];
        EXPECT_EQ(regmap_raw_read(map, 0x10e, back, 4), -EINVAL);
        regmap_exit(map);

        // With a cache, a failure of the first part forgets every register of the write.
        cfg.cache_type = REGCACHE_FLAT_S;
        // The selector is volatile, so its value comes from the device and not from the cache.
        cfg.volatile_reg = [](device *, unsigned int reg) { return reg == 0x01; };
        map = regmap_init(nullptr, &raw_bus, &bus, &cfg);
        ASSERT_FALSE(IS_ERR(map));
        bus.dev.regs[0x01] = 7;
        bus.ok_writes = 1; // the selector goes out, the first part fails
        EXPECT_EQ(regmap_raw_write(map, 0x10e, vals, 4), -EIO);
        // Registers 0x10e and 0x10f belong to the part that failed, 0x110 and 0x111 to the part
        // that would have followed.
        for (u32 r = 0x10e; r <= 0x111; r++)
            EXPECT_FALSE(regcache_reg_cached(map, r)) << r;
        regmap_exit(map);
    });
}

// Entry 4 asks for 500 microseconds. With multi-register writes the batch before it, registers 1
// to 3, goes out first, then comes the wait, and entry 4 opens the next transfer together with
// entry 5. When entries go out singly, the wait follows entry 4 instead.
TEST(regmap_block, a_delayed_entry_ends_a_batch_and_starts_the_next_after_the_delay)
{
    run([] {
        recbus bus;
        // The device now takes a write as register and value pairs, the form 01 11 02 22 03 33
        // expected below, instead of one register followed by its values.
        bus.dev.pairs = true;
        regmap_config cfg = {.reg_bits = 8, .val_bits = 8};
        cfg.can_multi_write = true;
        regmap *map = regmap_init(nullptr, &raw_bus, &bus, &cfg);
        ASSERT_FALSE(IS_ERR(map));
        const reg_sequence seq[] = {{1, 0x11, 0}, {2, 0x22, 0}, {3, 0x33, 0}, {4, 0x44, 500}, {5, 0x55, 0}};
        ASSERT_EQ(regmap_multi_reg_write(map, seq, 5), 0);
        // Asserted rather than expected, since the next check indexes log[0] and log[1].
        ASSERT_EQ(wire(bus), (std::vector<std::string>{"write 011102220333", "write 04440555"}));
        EXPECT_GE(bus.log[1].t_us - bus.log[0].t_us, 500);
        EXPECT_EQ(bus.dev.regs[4], 0x44u);
        bus.log.clear();
        // Without delays the whole sequence is one transfer.
        const reg_sequence plain[] = {{6, 1, 0}, {9, 2, 0}};
        ASSERT_EQ(regmap_multi_reg_write(map, plain, 2), 0);
        EXPECT_EQ(wire(bus), (std::vector<std::string>{"write 06010902"}));
        regmap_exit(map);

        // A map without multi-register writes sends each entry and waits after a delayed one.
        cfg.can_multi_write = false;
        bus.dev.pairs = false;
        map = regmap_init(nullptr, &reg_bus, &bus, &cfg);
        bus.log.clear();
        ASSERT_EQ(regmap_multi_reg_write(map, seq, 5), 0);
        ASSERT_EQ(bus.log.size(), 5u);
        // log[3] is the delayed entry, so the wait shows between it and log[4], while the step
        // from log[2] to log[3] stays short.
        EXPECT_GE(bus.log[4].t_us - bus.log[3].t_us, 500);
        EXPECT_LT(bus.log[3].t_us - bus.log[2].t_us, 500);
        regmap_exit(map);
    });
}

// The distance into the range gives page and offset: 0x105 becomes page 0 at 0x25, and 0x12f
// becomes page 2 at 0x2f. Register 0x05 lies outside the range, keeps its number and travels
// within the page 0 batch without ending it.
TEST(regmap_block, a_paged_sequence_goes_out_one_batch_per_page_through_the_window)
{
    static constexpr regmap_range_cfg range[] = {{"win", 0x100, 0x1ff, 0x01, 0xff, 0, 0x20, 0x10}};
    run([] {
        recbus bus;
        bus.dev.pairs = true;
        bus.dev.regs[0x01] = 7;
        regmap_config cfg = {.reg_bits = 8, .val_bits = 8};
        cfg.max_register = 0x1ff;
        cfg.ranges = range;
        cfg.num_ranges = 1;
        cfg.can_multi_write = true;
        regmap *map = regmap_init(nullptr, &raw_bus, &bus, &cfg);
        ASSERT_FALSE(IS_ERR(map));
        // Page 0 (0x100, 0x105 and the plain register 0x05), then page 2 (0x121, 0x12f).
        const reg_sequence seq[] = {{0x100, 0xa0, 0}, {0x05, 0x55, 0}, {0x105, 0xa5, 0}, {0x121, 0xb1, 0},
                                    {0x12f, 0xbf, 0}};
        ASSERT_EQ(regmap_multi_reg_write(map, seq, 5), 0);
        EXPECT_EQ(wire(bus), (std::vector<std::string>{"read 01/1", "write 0100", "write 20a0055525a5", "read 01/1",
                                                       "write 0102", "write 21b12fbf"}));
        regmap_exit(map);
    });
}

TEST(regmap_block, a_fifo_write_caches_nothing_beyond_its_own_register)
{
    struct preds {
        static bool is_volatile(device *, unsigned int reg) { return reg == 0x10; }
    };
    run([] {
        recbus bus;
        // Register 0x10 takes every byte of a burst itself, so the last one, 4, is what it holds
        // afterwards.
        bus.dev.fifo = {0x10};
        regmap_config cfg = {.reg_bits = 8, .val_bits = 8};
        cfg.max_register = 0x1f;
        cfg.cache_type = REGCACHE_RBTREE;
        cfg.volatile_reg = preds::is_volatile;
        regmap *map = regmap_init(nullptr, &raw_bus, &bus, &cfg);
        // Puts a known value in the cache right behind the FIFO, where a write counted as
        // incrementing would leave its mark.
        ASSERT_EQ(regmap_write(map, 0x11, 0x5a), 0);
        const u8 vals[4] = {1, 2, 3, 4};
        ASSERT_EQ(regmap_noinc_write(map, 0x10, vals, 4), 0);
        EXPECT_EQ(wire(bus).back(), "gather 1001020304");
        EXPECT_EQ(bus.dev.regs[0x10], 4u);
        // From here reads are answered by the cache alone, so the value below cannot come from the
        // device.
        regcache_cache_only(map, true);
        unsigned int v;
        ASSERT_EQ(regmap_read(map, 0x11, &v), 0);
        EXPECT_EQ(v, 0x5au); // an incrementing write would have cached 2 here
        EXPECT_FALSE(regcache_reg_cached(map, 0x12));
        regcache_cache_only(map, false);
        // Only volatile FIFO registers take these transfers.
        EXPECT_EQ(regmap_noinc_write(map, 0x11, vals, 4), -EINVAL);
        EXPECT_EQ(regmap_noinc_write(map, 0x10, vals, 0), -EINVAL);
        u8 back[3];
        bus.log.clear();
        ASSERT_EQ(regmap_noinc_read(map, 0x10, back, 3), 0);
        EXPECT_EQ(wire(bus), (std::vector<std::string>{"read 10/3"}));
        EXPECT_EQ(back[2], 4);
        regmap_exit(map);
    });
}

// The patch goes to the device at once and is kept by the map. Marking the cache dirty says the
// device was reset, so the sync replays the patch first and then writes register 2, the one cached
// value that differs from its default; register 1 still has its default 0x11 and is skipped.
TEST(regmap_block, a_register_patch_is_written_now_and_again_before_each_sync)
{
    static constexpr reg_default defs[] = {{1, 0x11}, {2, 0x22}};
    run([] {
        recbus bus;
        regmap_config cfg = {.reg_bits = 8, .val_bits = 8};
        cfg.max_register = 0x0f;
        cfg.cache_type = REGCACHE_RBTREE;
        cfg.reg_defaults = defs;
        cfg.num_reg_defaults = 2;
        regmap *map = regmap_init(nullptr, &raw_bus, &bus, &cfg);
        const reg_sequence patch[] = {{0x0a, 0xa5, 0}};
        ASSERT_EQ(regmap_register_patch(map, patch, 1), 0);
        EXPECT_EQ(wire(bus), (std::vector<std::string>{"write 0aa5"}));
        EXPECT_FALSE(regcache_reg_cached(map, 0x0a)); // written with the cache bypassed
        ASSERT_EQ(regmap_write(map, 2, 0x99), 0);
        regcache_mark_dirty(map);
        bus.log.clear();
        ASSERT_EQ(regcache_sync(map), 0);
        EXPECT_EQ(wire(bus), (std::vector<std::string>{"write 0aa5", "write 0299"}));
        // No entries: nothing written, and a warning.
        EXPECT_EQ(regmap_register_patch(map, patch, 0), 0);
        regmap_exit(map);
    });
}

TEST(regmap_block, asynchronous_writes_complete_with_the_last_error)
{
    run([] {
        recbus bus;
        regmap_config cfg = {.reg_bits = 8, .val_bits = 8};
        regmap *map = regmap_init(nullptr, &raw_bus, &bus, &cfg);
        EXPECT_EQ(regmap_async_complete(map), 0); // no async_write: at once
        // On a bus without asynchronous writes the call falls back to an ordinary write, as the
        // log shows.
        ASSERT_EQ(regmap_write_async(map, 1, 2), 0);
        EXPECT_EQ(bus.ops(), (std::vector<std::string>{"write"}));
        regmap_exit(map);

        map = regmap_init(nullptr, &async_bus, &bus, &cfg);
        bus.log.clear();
        ASSERT_EQ(regmap_write_async(map, 1, 0x10), 0);
        const u8 vals[2] = {0x20, 0x21};
        ASSERT_EQ(regmap_raw_write_async(map, 2, vals, 2), 0);
        EXPECT_EQ(wire(bus), (std::vector<std::string>{"async 0110", "async 022021"}));
        EXPECT_EQ(bus.pending.size(), 2u);
        // Remembers the addresses of the two records in flight; the loop below adds those it
        // meets.
        std::set<regmap_async *> seen(bus.pending.begin(), bus.pending.end());
        bus.complete_async(-EIO);
        EXPECT_EQ(regmap_async_complete(map), -EIO);
        // The error is handed out once: the call before this one took it, so the map starts
        // afresh.
        EXPECT_EQ(regmap_async_complete(map), 0);
        // The records are reused, not made again.
        for (int i = 0; i < 4; i++) {
            ASSERT_EQ(regmap_write_async(map, 1, 0x11), 0);
            ASSERT_EQ(bus.pending.size(), 1u);
            seen.insert(bus.pending[0]);
            bus.complete_async();
            EXPECT_EQ(regmap_async_complete(map), 0);
        }
        // Four more writes added no new address, so each used one of the first two records.
        EXPECT_EQ(seen.size(), 2u);
        // A synchronous write on the same bus takes the synchronous path.
        bus.log.clear();
        ASSERT_EQ(regmap_write(map, 3, 4), 0);
        EXPECT_EQ(bus.ops(), (std::vector<std::string>{"write"}));
        regmap_exit(map);
    });
}

// A failed raw write forgets the cached values of exactly the registers it covered, by their
// map numbers, whatever base, shift or page puts them elsewhere on the bus.
TEST(regmap_block, a_failed_raw_write_drops_the_registers_it_covered)
{
    // Gives all eight registers a cached value from the start, so a missing one later can only
    // have been dropped.
    static constexpr reg_default defs[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}};
    struct layout {
        const char *name;
        u32 reg_base;
        int reg_shift;
    };
    constexpr layout layouts[] = {{"plain", 0, 0}, {"base 0x10", 0x10, 0}, {"shift -1", 0, -1}};
    run([&] {
        for (const layout &l : layouts) {
            // These back ends can report a register as absent. REGCACHE_FLAT refuses to drop a
            // region, so the check below could not hold for it.
            for (const cache_kind_t &k : {cache_kind_t{"rbtree", REGCACHE_RBTREE}, cache_kind_t{"flat-sparse", REGCACHE_FLAT_S},
                                          cache_kind_t{"maple", REGCACHE_MAPLE}}) {
                SCOPED_TRACE(std::string(l.name) + " " + k.name);
                recbus bus;
                // Covers the addresses beyond the map's own numbers too: with base 0x10, register
                // 7 sits at 0x17. The same value everywhere means a read back gives 1 from any of
                // them.
                for (u32 r = 0; r < 0x20; r++)
                    bus.dev.regs[r] = 1;
                regmap_config cfg = {.reg_bits = 8, .reg_shift = l.reg_shift, .reg_base = l.reg_base, .val_bits = 8};
                cfg.max_register = 7;
                cfg.cache_type = k.type;
                cfg.reg_defaults = defs;
                cfg.num_reg_defaults = 8;
                regmap *map = regmap_init(nullptr, &raw_bus, &bus, &cfg);
                ASSERT_FALSE(IS_ERR(map));
                const u8 vals[3] = {9, 9, 9};
                bus.fail_writes = 1;
                EXPECT_EQ(regmap_raw_write(map, 2, vals, 3), -EIO);
                // Three values from register 2 cover 2, 3 and 4. Had the drop used bus addresses,
                // base 0x10 would have pointed it at 0x12 to 0x14, and the stale registers would
                // still count as cached.
                for (u32 r = 0; r <= 7; r++)
                    EXPECT_EQ(regcache_reg_cached(map, r), r < 2 || r > 4) << r;
                unsigned int v;
                ASSERT_EQ(regmap_read(map, 3, &v), 0); // read again from the device
                EXPECT_EQ(v, 1u);
                regmap_exit(map);
            }
        }
    });
}
