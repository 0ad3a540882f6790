// Register maps on the recording bus: the wire bytes of each register/value layout, byte
// orders, padding and flag masks; strides and maxima; paging windows; updates; the lock and
// path a real-time-clock style map takes; and the configurations creation refuses.
#include <gtest/gtest.h>

#include "regmap_env.h"

#include <vorel/device.h>
#include <vorel/irqflags.h>
#include <vorel/fwnode.h>
#include <vorel/property.h>

using namespace regmap_test;

namespace {

// One row per wire layout. The row is used twice: to fill the regmap_config and to tell the fake
// device how to decode the same bytes, so a value that reads back correctly shows both sides
// agree.
struct format_case {
    const char *name;
    int reg_bits, pad_bits, val_bits;
    regmap_endian reg_end, val_end;
    // A mask is ORed into the register bytes starting from its low byte, which lands on the first
    // byte on the wire. In the row "16 masks low byte first", register 0x0012 goes out as 00 12;
    // write mask 0x80 makes it 80 12, and read mask 0x0100 makes it 00 13.
    unsigned long wmask, rmask;
    u32 reg, val;
    const char *write;    // the bytes of regmap_write
    const char *read_reg; // the register bytes a read sends (null: the map cannot read)
};

// In the rows with a null read_reg, register and value share one big-endian number, the register
// in the top bits. For 7+9, 0x55 << 9 is 0xaa00, and ORing 0x1aa gives ab aa. For 10+14, 0x2ab <<
// 14 is 0xaac000, and ORing 0x3456 gives aa f4 56. An empty byte order leaves the choice to the
// map, which sends the high byte first in these rows.
constexpr format_case format_cases[] = {
    {"2+6", 2, 0, 6, {}, {}, 0, 0, 0x2, 0x15, "95", nullptr},
    {"4+12", 4, 0, 12, {}, {}, 0, 0, 0xa, 0x123, "a123", nullptr},
    {"7+9", 7, 0, 9, {}, {}, 0, 0, 0x55, 0x1aa, "abaa", nullptr},
    {"7+17", 7, 0, 17, {}, {}, 0, 0, 0x55, 0x1abcd, "ababcd", nullptr},
    {"8", 8, 0, 8, {}, {}, 0, 0, 0x12, 0x34, "1234", "12"},
    {"7 pad 1 (8 shifted)", 7, 1, 8, {}, {}, 0, 0, 0x7f, 0x11, "fe11", "fe"},
    {"8 with flag masks", 8, 0, 8, {}, {}, 0x40, 0x80, 0x12, 0x34, "5234", "92"},
    {"10+14", 10, 0, 14, {}, {}, 0, 0, 0x2ab, 0x3456, "aaf456", nullptr},
    {"12+20", 12, 0, 20, {}, {}, 0, 0, 0xabc, 0xdef12, "abcdef12", nullptr},
    {"16 big", 16, 0, 16, REGMAP_ENDIAN_BIG, REGMAP_ENDIAN_BIG, 0, 0, 0x1234, 0x5678, "12345678", "1234"},
    {"16 little", 16, 0, 16, REGMAP_ENDIAN_LITTLE, REGMAP_ENDIAN_LITTLE, 0, 0, 0x1234, 0x5678, "34127856", "3412"},
    {"16 pad 8", 16, 8, 16, {}, {}, 0, 0, 0x1234, 0x5678, "12340056 78", "123400"},
    {"16 masks low byte first", 16, 0, 16, {}, {}, 0x80, 0x0100, 0x0012, 0x5678, "80125678", "0013"},
    {"24", 24, 0, 32, {}, {}, 0, 0, 0x123456, 0x89abcdef, "12345689abcdef", "123456"},
    {"24 values", 8, 0, 24, {}, {}, 0, 0, 0x12, 0xabcdef, "12abcdef", "12"},
    {"32 big", 32, 0, 8, {}, {}, 0, 0, 0x01020304, 0x99, "0102030499", "01020304"},
    {"32 little", 32, 0, 32, REGMAP_ENDIAN_LITTLE, REGMAP_ENDIAN_LITTLE, 0, 0, 0x01020304, 0x11223344,
     "0403020144332211", "04030201"},
};

// Drops spaces so that a row may group its expected bytes for reading, as "12340056 78" does. Only
// the write column passes through here; read_reg is compared as it stands and must be written
// without spaces.
std::string squash(const char *s)
{
    std::string r;
    for (; *s; s++)
        if (*s != ' ')
            r += *s;
    return r;
}

} // namespace

TEST(regmap_format, each_layout_puts_its_bytes_on_the_wire)
{
    // The body is a void lambda, so a failing ASSERT returns from the lambda and skips the
    // remaining rows, while a failing EXPECT lets the loop go on.
    run([] {
        for (const format_case &c : format_cases) {
            SCOPED_TRACE(c.name);
            // A new bus for each row keeps registers and log entries of one layout from satisfying
            // the checks of the next.
            recbus bus;
            // Bit counts round up to whole bytes. In the combined layouts this makes the device
            // expect more bytes than are sent: 10+14 becomes 2 + 2 bytes against 3 on the wire, so
            // its decode loop stores nothing and only the logged bytes are compared.
            bus.dev.reg_bytes = size_t(c.reg_bits + 7) / 8;
            // Padding rounds down instead: one pad bit gives 0 bytes, because it only shifts the
            // 7-bit register, 0x7f << 1 = 0xfe, and adds no byte. Eight pad bits give one separate
            // zero byte.
            bus.dev.pad_bytes = size_t(c.pad_bits) / 8;
            bus.dev.val_bytes = size_t(c.val_bits + 7) / 8;
            bus.dev.reg_le = c.reg_end == REGMAP_ENDIAN_LITTLE;
            bus.dev.val_le = c.val_end == REGMAP_ENDIAN_LITTLE;
            // The device clears these bits again before it looks up the address. The write 52 34
            // and the read address 92 therefore both reach register 0x12, although their flags
            // differ.
            bus.dev.write_mask = c.wmask;
            bus.dev.read_mask = c.rmask;
            regmap_config cfg = {};
            cfg.reg_bits = c.reg_bits;
            cfg.pad_bits = c.pad_bits;
            cfg.val_bits = c.val_bits;
            cfg.reg_format_endian = c.reg_end;
            cfg.val_format_endian = c.val_end;
            cfg.write_flag_mask = c.wmask;
            cfg.read_flag_mask = c.rmask;
            regmap *map = regmap_init(nullptr, &raw_bus, &bus, &cfg);
            ASSERT_FALSE(IS_ERR(map)) << PTR_ERR(map);
            ASSERT_EQ(regmap_write(map, c.reg, c.val), 0);
            ASSERT_EQ(bus.log.size(), 1u);
            EXPECT_EQ(bus.log[0].op, "write");
            EXPECT_EQ(hex(bus.log[0].bytes), squash(c.write));
            // Cleared so that the size checks below count the read alone.
            bus.log.clear();
            unsigned int v = 0;
            if (!c.read_reg) {
                // A combined layout has no register bytes that could be sent ahead of a read, so
                // the call must fail before anything reaches the bus.
                EXPECT_EQ(regmap_read(map, c.reg, &v), -EIO);
                EXPECT_TRUE(bus.log.empty());
            } else {
                // The device gives back what it decoded from the write.
                ASSERT_EQ(regmap_read(map, c.reg, &v), 0);
                EXPECT_EQ(v, c.val);
                ASSERT_EQ(bus.log.size(), 1u);
                EXPECT_EQ(bus.log[0].op, "read");
                EXPECT_EQ(hex(bus.log[0].bytes), c.read_reg);
                // For a read, len holds the value bytes requested, so this checks that the map
                // asks for one value and no more.
                EXPECT_EQ(bus.log[0].len, bus.dev.val_bytes);
            }
            regmap_exit(map);
        }
    });
}

TEST(regmap_format, layouts_without_a_formatter_are_refused)
{
    struct bad {
        const char *name;
        int reg_bits, pad_bits, val_bits;
        regmap_endian reg_end, val_end;
    };
    // Each row differs in a small way from something the map accepts. Seven register bits with
    // 8-bit values work once one pad bit fills the byte, and 24-bit registers work when the byte
    // order is left to the map.
    constexpr bad cases[] = {
        {"24-bit little-endian registers", 24, 0, 8, REGMAP_ENDIAN_LITTLE, {}},
        {"24-bit native registers", 24, 0, 8, REGMAP_ENDIAN_NATIVE, {}},
        {"24-bit little-endian values", 8, 0, 24, {}, REGMAP_ENDIAN_LITTLE},
        {"7-bit registers with 8-bit values", 7, 0, 8, {}, {}},
        {"2-bit registers with 8-bit values", 2, 0, 8, {}, {}},
        {"12-bit registers", 12, 0, 12, {}, {}},
        {"combined layout in little order", 4, 0, 12, {}, REGMAP_ENDIAN_LITTLE},
        {"64-bit registers", 64, 0, 8, {}, {}},
        {"12-bit values", 8, 0, 12, {}, {}},
    };
    run([&] {
        for (const bad &c : cases) {
            SCOPED_TRACE(c.name);
            recbus bus;
            regmap_config cfg = {};
            cfg.reg_bits = c.reg_bits;
            cfg.pad_bits = c.pad_bits;
            cfg.val_bits = c.val_bits;
            cfg.reg_format_endian = c.reg_end;
            cfg.val_format_endian = c.val_end;
            regmap *map = regmap_init(nullptr, &raw_bus, &bus, &cfg);
            ASSERT_TRUE(IS_ERR(map));
            EXPECT_EQ(PTR_ERR(map), -EINVAL);
        }
        // With no configuration at all, creation must return the error rather than read through
        // the null pointer.
        EXPECT_EQ(PTR_ERR(__regmap_init(nullptr, &raw_bus, nullptr, nullptr, nullptr, nullptr)), -EINVAL);
    });
}

TEST(regmap_access, stride_zero_is_one_and_stride_three_multiplies_offsets)
{
    run([] {
        recbus bus;
        regmap_config cfg = {.reg_bits = 8, .val_bits = 8};
        // The map is made with a null device, so no device owns it and each test has to end it
        // with regmap_exit.
        regmap *map = regmap_init(nullptr, &reg_bus, &bus, &cfg);
        ASSERT_FALSE(IS_ERR(map));
        EXPECT_EQ(regmap_get_reg_stride(map), 1);
        EXPECT_EQ(regmap_write(map, 7, 1), 0);
        regmap_exit(map);

        cfg.reg_stride = 3;
        map = regmap_init(nullptr, &reg_bus, &bus, &cfg);
        ASSERT_FALSE(IS_ERR(map));
        // An order of -1 marks a stride that is not a power of two, so offsets have to be
        // multiplied rather than shifted: index 2 becomes register 6.
        EXPECT_EQ(map->reg_stride_order, -1);
        bus.log.clear();
        const u8 vals[] = {1, 2, 3};
        // Only the start address has to pass the alignment check. Registers 3 and 6 are reached
        // here as part of the run, while a single write to register 3 is refused below.
        ASSERT_EQ(regmap_bulk_write(map, 0, vals, 3), 0);
        ASSERT_EQ(bus.log.size(), 3u);
        EXPECT_EQ(bus.log[0].reg, 0u);
        EXPECT_EQ(bus.log[1].reg, 3u);
        EXPECT_EQ(bus.log[2].reg, 6u);
        // Alignment stays register AND (stride - 1): 3 & 2 is not 0, 4 & 2 is.
        EXPECT_EQ(regmap_write(map, 3, 1), -EINVAL);
        EXPECT_EQ(regmap_write(map, 4, 1), 0);
        unsigned int v;
        // 2 & 2 is not 0, so reads follow the same alignment rule as writes.
        EXPECT_EQ(regmap_read(map, 2, &v), -EINVAL);
        regmap_exit(map);
    });
}

TEST(regmap_access, max_register_zero_means_none_unless_meant_literally)
{
    run([] {
        recbus bus;
        regmap_config cfg = {.reg_bits = 8, .val_bits = 8};
        regmap *map = regmap_init(nullptr, &reg_bus, &bus, &cfg);
        EXPECT_EQ(regmap_write(map, 0x50, 1), 0);
        // Without a limit there is no maximum to report, so the getter returns an error instead of
        // 0, which would look like a real limit.
        EXPECT_EQ(regmap_get_max_register(map), -EINVAL);
        regmap_exit(map);
        // With this flag the zero in max_register becomes a real limit: register 0 is the only
        // valid one, and register 1 fails with -EIO.
        cfg.max_register_is_0 = true;
        map = regmap_init(nullptr, &reg_bus, &bus, &cfg);
        // The bus outlives the first map and still holds its write to 0x50, which would spoil the
        // count below.
        bus.log.clear();
        EXPECT_EQ(regmap_write(map, 0, 1), 0);
        EXPECT_EQ(regmap_write(map, 1, 1), -EIO);
        unsigned int v;
        EXPECT_EQ(regmap_read(map, 1, &v), -EIO);
        EXPECT_EQ(bus.log.size(), 1u); // only register 0 reached the device
        EXPECT_EQ(regmap_get_max_register(map), 0);
        regmap_exit(map);
    });
}

TEST(regmap_access, access_tables_refuse_with_eio_and_leave_device_and_cache_alone)
{
    // The tables are static because the configuration refers to them by pointer, and because a
    // lambda without captures can still name them.
    static constexpr regmap_range wr_no[] = {regmap_reg_range(0x10, 0x1f)};
    // A table with only refused ranges lets every register outside them through, so 0x20 is
    // writable and 0x12 is not.
    static constexpr regmap_access_table wr_table = {nullptr, 0, wr_no, 1};
    static constexpr regmap_range rd_yes[] = {regmap_reg_range(0x00, 0x2f)};
    // A table with allowed ranges refuses whatever lies outside them, so reading 0x30 fails even
    // though it is below max_register.
    static constexpr regmap_access_table rd_table = {rd_yes, 1, nullptr, 0};
    run([] {
        recbus bus;
        regmap_config cfg = {.reg_bits = 8, .val_bits = 8};
        cfg.max_register = 0x3f;
        cfg.wr_table = &wr_table;
        cfg.rd_table = &rd_table;
        cfg.cache_type = REGCACHE_FLAT_S;
        regmap *map = regmap_init(nullptr, &raw_bus, &bus, &cfg);
        ASSERT_FALSE(IS_ERR(map));
        EXPECT_EQ(regmap_write(map, 0x12, 5), -EIO);
        // The write table would let 0x40 pass; it is max_register, 0x3f, that stops it.
        EXPECT_EQ(regmap_write(map, 0x40, 5), -EIO);
        unsigned int v;
        EXPECT_EQ(regmap_read(map, 0x30, &v), -EIO);
        EXPECT_TRUE(bus.log.empty());
        // The cache must not take a value the device never received, or later reads would return 5
        // for a register that does not hold it.
        EXPECT_FALSE(regcache_reg_cached(map, 0x12));
        EXPECT_EQ(regmap_write(map, 0x20, 5), 0);
        EXPECT_TRUE(regcache_reg_cached(map, 0x20));
        EXPECT_EQ(bus.dev.regs[0x20], 5u);
        regmap_exit(map);
    });
}

TEST(regmap_update, force_writes_an_unchanged_value_and_reports_a_change)
{
    run([] {
        recbus bus;
        bus.dev.regs[5] = 0x0f;
        regmap_config cfg = {.reg_bits = 8, .val_bits = 8};
        regmap *map = regmap_init(nullptr, &reg_bus, &bus, &cfg);
        bool changed = true;
        // The bits already equal the new value, so the read-modify-write stops after its read. The
        // flag starts as true to show that the call really clears it.
        ASSERT_EQ(regmap_update_bits_base(map, 5, 0x0f, 0x0f, &changed, false, false), 0);
        EXPECT_FALSE(changed);
        EXPECT_EQ(bus.ops(), (std::vector<std::string>{"reg_read"}));
        bus.log.clear();
        // Here force skips the comparison: 0x0f is written over 0x0f and reported as a change.
        ASSERT_EQ(regmap_update_bits_base(map, 5, 0x0f, 0x0f, &changed, false, true), 0);
        EXPECT_TRUE(changed);
        EXPECT_EQ(bus.ops(), (std::vector<std::string>{"reg_read", "reg_write"}));
        bus.log.clear();
        // Bits outside the mask are kept: (0x0f & ~0xf0) | 0x30 = 0x3f.
        ASSERT_EQ(regmap_update_bits_base(map, 5, 0xf0, 0x30, &changed, false, false), 0);
        EXPECT_TRUE(changed);
        EXPECT_EQ(bus.dev.regs[5], 0x3fu);
        // The result is 1 only when all the asked bits are set: 0x3f & 0x30 equals 0x30, whereas
        // 0x3f & 0xc0 is 0.
        EXPECT_EQ(regmap_test_bits(map, 5, 0x30), 1);
        EXPECT_EQ(regmap_test_bits(map, 5, 0xc0), 0);
        regmap_exit(map);

        // A volatile register with a bus update operation is updated by the bus in one call.
        map = regmap_init(nullptr, &reg_bus_update, &bus, &cfg);
        bus.log.clear();
        // The register file belongs to the bus, so the 0x3f left by the first map is still there:
        // (0x3f & ~0x0f) | 0x01 = 0x31. No read is logged, since the bus does the merge itself.
        ASSERT_EQ(regmap_update_bits_base(map, 5, 0x0f, 0x01, &changed, false, false), 0);
        EXPECT_TRUE(changed);
        EXPECT_EQ(bus.ops(), (std::vector<std::string>{"update"}));
        EXPECT_EQ(bus.dev.regs[5], 0x31u);
        regmap_exit(map);
    });
}

TEST(regmap_fields, fields_read_and_update_their_bits_in_a_family_of_registers)
{
    run([] {
        recbus bus;
        bus.dev.regs[0x10] = 0xa5;
        bus.dev.regs[0x12] = 0x3c;
        regmap_config cfg = {.reg_bits = 8, .val_bits = 8};
        regmap *map = regmap_init(nullptr, &reg_bus, &bus, &cfg);
        // The initializer gives register 0x10, bits 2 to 5, two instances, and a step of 2 between
        // them. Instance 1 is therefore register 0x12, and index 2 is out of range.
        regmap_field *f = regmap_field_alloc(map, {0x10, 2, 5, 2, 2});
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_EQ(f->mask, 0x3cu);
        unsigned int v;
        ASSERT_EQ(regmap_field_read(f, &v), 0);
        EXPECT_EQ(v, 0x9u); // 0xa5 & 0x3c = 0x24, >> 2
        ASSERT_EQ(regmap_fields_read(f, 1, &v), 0);
        EXPECT_EQ(v, 0xfu);
        EXPECT_EQ(regmap_fields_read(f, 2, &v), -EINVAL);
        // The value is shifted into place and the other bits survive: (0xa5 & ~0x3c) | (0x3 << 2)
        // = 0x81 | 0x0c = 0x8d.
        ASSERT_EQ(regmap_field_write(f, 0x3), 0);
        EXPECT_EQ(bus.dev.regs[0x10], 0x8du);
        ASSERT_EQ(regmap_fields_update_bits_base(f, 1, 0xf, 0x0, nullptr, false, false), 0);
        EXPECT_EQ(bus.dev.regs[0x12], 0x00u);
        EXPECT_EQ(regmap_field_test_bits(f, 0x3), 1);
        regmap_field_free(f);

        regmap_field *fs[2];
        const reg_field rf[] = {REG_FIELD(0x10, 0, 0), REG_FIELD(0x10, 7, 7)};
        // The bulk call makes a single allocation for all the fields, so it is released once,
        // through the first pointer, and the others must not be freed on their own.
        ASSERT_EQ(regmap_field_bulk_alloc(map, fs, rf, 2), 0);
        ASSERT_EQ(regmap_field_read(fs[1], &v), 0);
        EXPECT_EQ(v, 1u);
        regmap_field_bulk_free(fs[0]);
        regmap_exit(map);
    });
}

// ---- Paging ------------------------------------------------------------------------------------

namespace {

// Virtual 0x100..0x1ff seen through 0x20..0x5f with the page in register 0x10; and a range
// 0x80..0xbf whose window 0x80..0x8f holds its own selector 0x80.
constexpr regmap_range_cfg paged_ranges[] = {
    {"main", 0x100, 0x1ff, 0x10, 0xff, 0, 0x20, 0x40},
    {"self", 0x80, 0xbf, 0x80, 0x0f, 0, 0x80, 0x10},
};

regmap_config paged_config()
{
    regmap_config cfg = {.reg_bits = 8, .val_bits = 8};
    // The maximum has to cover the virtual registers as well as the real ones; a range that ends
    // above it is refused when the map is created.
    cfg.max_register = 0x1ff;
    cfg.ranges = paged_ranges;
    cfg.num_ranges = 2;
    return cfg;
}

// Renders the log in short form, "r10" for a read and "w10=1" for a write, both in hex, so that
// the order of selector and data accesses can be compared as one list. It suits the per-register
// bus, whose entries carry reg and val.
std::vector<std::string> reg_log(const recbus &bus)
{
    std::vector<std::string> v;
    char t[48];
    for (const xfer &x : bus.log) {
        if (x.op == "reg_read")
            ::snprintf(t, sizeof t, "r%x", x.reg);
        else
            ::snprintf(t, sizeof t, "w%x=%x", x.reg, x.val);
        v.push_back(t);
    }
    return v;
}

} // namespace

TEST(regmap_paging, the_selector_is_updated_only_when_its_page_bits_differ)
{
    run([] {
        recbus bus;
        regmap_config cfg = paged_config();
        regmap *map = regmap_init(nullptr, &reg_bus, &bus, &cfg);
        ASSERT_FALSE(IS_ERR(map));
        ASSERT_EQ(regmap_write(map, 0x145, 7), 0); // page 1, offset 5
        EXPECT_EQ(reg_log(bus), (std::vector<std::string>{"r10", "w10=1", "w25=7"}));
        bus.log.clear();
        unsigned int v;
        // Offset 0x7f is page 1, offset 0x3f, the last register of the window at 0x5f. The
        // selector already holds 1, so no write follows its read.
        ASSERT_EQ(regmap_read(map, 0x17f, &v), 0); // the same page: the selector is only read
        EXPECT_EQ(reg_log(bus), (std::vector<std::string>{"r10", "r5f"}));
        bus.log.clear();
        ASSERT_EQ(regmap_write(map, 0x100, 1), 0); // page 0
        EXPECT_EQ(reg_log(bus), (std::vector<std::string>{"r10", "w10=0", "w20=1"}));
        regmap_exit(map);
    });
}

TEST(regmap_paging, the_selector_inside_its_window_is_left_alone_on_its_own_page)
{
    run([] {
        recbus bus;
        regmap_config cfg = paged_config();
        regmap *map = regmap_init(nullptr, &reg_bus, &bus, &cfg);
        ASSERT_FALSE(IS_ERR(map));
        // Virtual 0x80 is page 0's copy of the selector, and it is the selector itself.
        ASSERT_EQ(regmap_write(map, 0x80, 0), 0);
        EXPECT_EQ(reg_log(bus), (std::vector<std::string>{"w80=0"}));
        bus.log.clear();
        // Virtual 0x90 is page 1's copy: the selector moves to page 1 first.
        unsigned int v;
        // 0x90 - 0x80 = 0x10 is page 1, offset 0, which lands on bus register 0x80 again. The last
        // r80 is the data access, not a second look at the selector.
        ASSERT_EQ(regmap_read(map, 0x90, &v), 0);
        EXPECT_EQ(reg_log(bus), (std::vector<std::string>{"r80", "w80=1", "r80"}));
        bus.log.clear();
        ASSERT_EQ(regmap_write(map, 0x85, 3), 0); // page 0 again, another register
        EXPECT_EQ(reg_log(bus), (std::vector<std::string>{"r80", "w80=0", "w85=3"}));
        regmap_exit(map);
    });
}

TEST(regmap_paging, range_configuration_errors_are_refused_with_their_messages)
{
    struct range_case {
        const char *name;
        // Rows with a single range leave the second element zeroed; n tells the map how many to
        // look at.
        regmap_range_cfg r[2];
        unsigned int n;
        const char *message;
    };
    // The messages print decimal numbers, so 0x10 and 0x20 appear as 16 and 32. In the two-range
    // rows, range 1 puts its selector (0x15) or its window (0x1e to 0x21) inside range 0's virtual
    // 0x10 to 0x20. The overlap row keeps both clear of the ranges, so it gets as far as adding
    // the range before it fails.
    const range_case cases[] = {
        {"max below min", {{"a", 0x20, 0x10, 0x01, 0xff, 0, 0x02, 4}}, 1, "Invalid range 0: 16 < 32\n"},
        {"beyond the map", {{"a", 0x10, 0x200, 0x01, 0xff, 0, 0x02, 4}}, 1, "Invalid range 0: 512 > 255\n"},
        {"selector beyond", {{"a", 0x10, 0x20, 0x100, 0xff, 0, 0x02, 4}}, 1, "Invalid range 0: selector out of map\n"},
        {"no window", {{"a", 0x10, 0x20, 0x01, 0xff, 0, 0x02, 0}}, 1, "Invalid range 0: window_len 0\n"},
        {"selector in another range",
         {{"a", 0x10, 0x20, 0x01, 0xff, 0, 0x02, 4}, {"b", 0x40, 0x60, 0x15, 0xff, 0, 0x08, 4}},
         2,
         "Range 0: selector for 1 in window\n"},
        {"window in another range",
         {{"a", 0x10, 0x20, 0x01, 0xff, 0, 0x02, 4}, {"b", 0x40, 0x60, 0x03, 0xff, 0, 0x1e, 4}},
         2,
         "Range 0: window for 1 in window\n"},
        {"overlapping ranges",
         {{"a", 0x10, 0x30, 0x01, 0xff, 0, 0x02, 4}, {"b", 0x20, 0x60, 0x03, 0xff, 0, 0x08, 4}},
         2,
         "Failed to add range 1\n"},
    };
    run([&] {
        for (const range_case &c : cases) {
            SCOPED_TRACE(c.name);
            recbus bus;
            regmap_config cfg = {.reg_bits = 8, .val_bits = 8};
            cfg.max_register = 0xff;
            cfg.ranges = c.r;
            cfg.num_ranges = c.n;
            // Emptied for each row, so a message left by an earlier row cannot satisfy the search.
            test_log::clear();
            regmap *map = regmap_init(nullptr, &reg_bus, &bus, &cfg);
            ASSERT_TRUE(IS_ERR(map));
            EXPECT_EQ(PTR_ERR(map), -EINVAL);
            EXPECT_NE(test_log::plain().find(c.message), std::string::npos) << test_log::plain();
        }
    });
}

// ---- Locks, the clock-chip configuration, lookup -----------------------------------------------

namespace {

constexpr regmap_range rtc_regs[] = {regmap_reg_range(0x200000, 0x200001), regmap_reg_range(0x210000, 0x210001)};
constexpr regmap_access_table rtc_table = {rtc_regs, 2, nullptr, 0};

// Set by the bus callbacks during a transfer and read by the test afterwards. It is the way to see
// the interrupt state while the map holds its lock, since after the call the state is already
// restored.
bool irqs_off_in_bus;
int rtc_reg_read(void *ctx, unsigned int reg, unsigned int *val)
{
    irqs_off_in_bus = vorel::irqs_disabled();
    return recbus::reg_read(ctx, reg, val);
}
int rtc_reg_write(void *ctx, unsigned int reg, unsigned int val)
{
    irqs_off_in_bus = vorel::irqs_disabled();
    return recbus::reg_write(ctx, reg, val);
}
// fast_io makes the map use a spinlock instead of a mutex. Only per-register calls are given, so
// register numbers and values reach the bus as integers.
constexpr regmap_bus rtc_bus = {.fast_io = true, .reg_write = rtc_reg_write, .reg_read = rtc_reg_read};

} // namespace

TEST(regmap_locks, a_clock_chip_map_takes_the_spinlock_and_the_per_register_path)
{
    run([] {
        recbus bus;
        regmap_config cfg = {.reg_bits = 24, .val_bits = 32};
        cfg.max_register = 0x210001;
        cfg.rd_table = &rtc_table;
        cfg.wr_table = &rtc_table;
        regmap *map = regmap_init(nullptr, &rtc_bus, &bus, &cfg);
        ASSERT_FALSE(IS_ERR(map));
        EXPECT_FALSE(regmap_might_sleep(map));
        EXPECT_EQ(map->lock_arg, map);
        // Allocations may happen while the spinlock is held, so they must not sleep.
        EXPECT_EQ(map->alloc_flags, GFP_ATOMIC);
        // No buffer is needed because nothing is formatted into wire bytes on this path.
        EXPECT_EQ(map->work_buf, nullptr);
        EXPECT_EQ(map->cache_ops, nullptr);
        // Reset first, so that the true checked after the write can only come from the callback.
        irqs_off_in_bus = false;
        ASSERT_EQ(regmap_write(map, 0x200000, 0x12345678), 0);
        EXPECT_TRUE(irqs_off_in_bus);
        EXPECT_FALSE(vorel::irqs_disabled());
        unsigned int v = 0;
        ASSERT_EQ(regmap_read(map, 0x200000, &v), 0);
        EXPECT_EQ(v, 0x12345678u);
        EXPECT_EQ(bus.ops(), (std::vector<std::string>{"reg_write", "reg_read"}));
        EXPECT_EQ(bus.log[0].reg, 0x200000u);
        // 0x200002 is below max_register but falls in the gap between the two ranges, so the table
        // refuses it. 0x210002 is past the maximum too.
        EXPECT_EQ(regmap_write(map, 0x200002, 1), -EIO);
        EXPECT_EQ(regmap_read(map, 0x210002, &v), -EIO);
        EXPECT_EQ(bus.log.size(), 2u);
        regmap_exit(map);

        // A map without fast_io sleeps on a mutex.
        map = regmap_init(nullptr, &reg_bus, &bus, &cfg);
        EXPECT_TRUE(regmap_might_sleep(map));
        EXPECT_EQ(map->alloc_flags, GFP_KERNEL);
        regmap_exit(map);
    });
}

namespace {
// Runs when the last reference is dropped and frees the memory that new_device allocated.
void heap_release(device *dev) { kfree(dev); }
// Returns an initialized device that is not added to the system. The caller owns one reference and
// ends it with put_device, which frees the device through heap_release; it must not call kfree
// itself.
device *new_device(const char *name)
{
    auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
    device_initialize(dev);
    dev->release = heap_release;
    dev_set_name(dev, "%s", name);
    return dev;
}
} // namespace

TEST(regmap_locks, a_hardware_lock_is_refused_and_leaves_no_map)
{
    run([] {
        device *dev = new_device("rm-hwlock");
        recbus bus;
        regmap_config cfg = {.reg_bits = 8, .val_bits = 8};
        cfg.use_hwlock = true;
        cfg.hwlock_mode = 1;
        regmap *map = regmap_init(dev, &raw_bus, &bus, &cfg);
        ASSERT_TRUE(IS_ERR(map));
        EXPECT_EQ(PTR_ERR(map), -ENXIO);
        // A failed creation must not leave an entry on the device, where a later lookup would find
        // a map that no longer exists.
        EXPECT_EQ(dev_get_regmap(dev, nullptr), nullptr);
        put_device(dev);
    });
}

TEST(regmap_lookup, dev_get_regmap_finds_the_last_map_or_the_named_one)
{
    run([] {
        device *dev = new_device("rm-lookup");
        recbus bus;
        regmap_config a = {.name = "first", .reg_bits = 8, .val_bits = 8};
        regmap_config b = {.reg_bits = 8, .val_bits = 8};
        regmap *ma = regmap_init(dev, &reg_bus, &bus, &a);
        regmap *mb = regmap_init(dev, &reg_bus, &bus, &b);
        // Without a name the most recently created map wins. Once that one is gone, the lookup
        // falls back to the earlier map, as the checks after each regmap_exit show.
        EXPECT_EQ(dev_get_regmap(dev, nullptr), mb);
        EXPECT_EQ(dev_get_regmap(dev, "first"), ma);
        EXPECT_EQ(dev_get_regmap(dev, "other"), nullptr);
        regmap_exit(mb);
        EXPECT_EQ(dev_get_regmap(dev, nullptr), ma);
        regmap_exit(ma);
        EXPECT_EQ(dev_get_regmap(dev, nullptr), nullptr);
        put_device(dev);
    });
}

TEST(regmap_lookup, the_value_order_comes_from_the_firmware_node)
{
    // The empty entry ends the property list. Both objects are static because the registered node
    // refers to them until it is unregistered.
    static constexpr property_entry props[] = {property_entry_bool("little-endian"), {}};
    static constexpr software_node node = {.name = "rm-le", .parent = nullptr, .properties = props};
    run([] {
        ASSERT_EQ(software_node_register(&node), 0);
        device *dev = new_device("rm-fw");
        set_primary_fwnode(dev, software_node_fwnode(&node));
        // These checks confirm that the property can be reached through the device, so a wrong
        // byte order further down points at the map and not at the node setup.
        ASSERT_NE(software_node_fwnode(&node), nullptr);
        ASSERT_EQ(dev_fwnode(dev), software_node_fwnode(&node));
        ASSERT_TRUE(fwnode_property_present(dev_fwnode(dev), "little-endian"));
        ASSERT_TRUE(fwnode_property_read_bool(dev_fwnode(dev), "little-endian"));
        recbus bus;
        bus.dev.val_bytes = 2;
        bus.dev.val_le = true;
        // No value order is set here, which is what lets the node's property decide. The register
        // byte 01 is followed by 0x1234 with its low byte first: 34 12.
        regmap_config cfg = {.reg_bits = 8, .val_bits = 16};
        regmap *map = regmap_init(dev, &raw_bus, &bus, &cfg);
        ASSERT_FALSE(IS_ERR(map));
        ASSERT_EQ(regmap_write(map, 1, 0x1234), 0);
        EXPECT_EQ(hex(bus.log[0].bytes), "013412");
        regmap_exit(map);
        // The node is detached before the device is released and before it is unregistered, so the
        // device never points to a node that is gone.
        set_primary_fwnode(dev, nullptr);
        put_device(dev);
        software_node_unregister(&node);
    });
}
