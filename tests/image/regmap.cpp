// Register maps on the console: a map laid out as the clock chip's (24-bit registers, 32-bit
// values, no cache, a fast per-register bus, readable and writeable tables) over a small bus
// kept in memory, and a cached map over a raw bus for each cache type: writes, cache-only
// spells, a device reset, and the sync that restores it.  Each step prints one line.
#include "image_test.h"
#include "wq_online.h"

#include "drivers/base/regmap/internal.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/irqflags.h>
#include <vorel/regmap.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// The clock-chip-like bus: four registers at two addresses each, per-register access only.
struct rtc_bus_state {
    // Indexed by rtc_index, not by address: 0x200000 is regs[0] and 0x210001 is regs[3].
    u32 regs[4];
    unsigned calls;
    // Interrupt state seen by the latest bus call; rtc_like reads it to learn which kind of lock
    // the map held.
    bool irqs_off;
};
rtc_bus_state rtc_state;

// Returns -1 for an address the device lacks. The callbacks then fail with -ENXIO before they
// count the call.
int rtc_index(unsigned int reg)
{
    switch (reg) {
    case 0x200000:
        return 0;
    case 0x200001:
        return 1;
    case 0x210000:
        return 2;
    case 0x210001:
        return 3;
    }
    return -1;
}

int rtc_reg_read(void *ctx, unsigned int reg, unsigned int *val)
{
    auto *s = static_cast<rtc_bus_state *>(ctx);
    int i = rtc_index(reg);
    if (i < 0)
        return -ENXIO;
    s->calls++;
    s->irqs_off = irqs_disabled();
    *val = s->regs[i];
    return 0;
}

int rtc_reg_write(void *ctx, unsigned int reg, unsigned int val)
{
    auto *s = static_cast<rtc_bus_state *>(ctx);
    int i = rtc_index(reg);
    if (i < 0)
        return -ENXIO;
    s->calls++;
    s->irqs_off = irqs_disabled();
    s->regs[i] = val;
    return 0;
}

// fast_io makes the map lock with a spinlock instead of a mutex, so these callbacks must not
// sleep.
constexpr regmap_bus rtc_bus = {.fast_io = true, .reg_write = rtc_reg_write, .reg_read = rtc_reg_read};
// Both ends of a range are included, so 0x200002 and 0x210002 are the first addresses past each
// one.
constexpr regmap_range rtc_ranges[] = {{0x200000, 0x200001}, {0x210000, 0x210001}};
constexpr regmap_access_table rtc_table = {rtc_ranges, 2, nullptr, 0};

int rtc_like()
{
    rtc_state = {};
    regmap_config cfg = {};
    cfg.name = "rtc-like";
    cfg.reg_bits = 24;
    cfg.val_bits = 32;
    cfg.max_register = 0x210001;
    cfg.rd_table = &rtc_table;
    cfg.wr_table = &rtc_table;
    regmap *map = regmap_init(nullptr, &rtc_bus, &rtc_state, &cfg);
    IMAGE_CHECK(!IS_ERR(map));
    // No work buffer is needed because the bus takes register and value as plain integers, and cfg
    // leaves the cache type at zero, which means none.
    IMAGE_CHECK(!regmap_might_sleep(map) && !map->work_buf && !map->cache_ops);
    IMAGE_CHECK(!regmap_write(map, 0x200000, 0x12345678));
    // Interrupts were off during the write and are on again after it: the map's lock restored
    // them.
    IMAGE_CHECK(rtc_state.irqs_off && !irqs_disabled());
    // With no cache this reads the device, then writes the changed value, so it adds two bus
    // calls. With the write before it and the two reads after it the total is five; the refused
    // accesses below do not reach the bus.
    IMAGE_CHECK(!regmap_update_bits(map, 0x200001, 0x80000000, 0x80000000));
    unsigned int counter = 0, control = 0;
    IMAGE_CHECK(!regmap_read(map, 0x200000, &counter));
    IMAGE_CHECK(!regmap_read(map, 0x200001, &control));
    int refused = regmap_write(map, 0x200002, 1);
    unsigned int v;
    int unreadable = regmap_read(map, 0x210002, &v);
    printk("image-test: regmap: rtc-like map: spinlock %d, work buffer %d, cache %d; counter %#x control %#x; "
           "outside the tables %d %d; %u bus calls\n",
           !regmap_might_sleep(map), map->work_buf != nullptr, map->cache_ops != nullptr, counter, control, refused,
           unreadable, rtc_state.calls);
    regmap_exit(map);

    cfg.use_hwlock = true;
    map = regmap_init(nullptr, &rtc_bus, &rtc_state, &cfg);
    printk("image-test: regmap: a map asking for a hardware lock: %ld\n", PTR_ERR(map));
    IMAGE_CHECK(IS_ERR(map));
    return 0;
}

// A raw bus in memory: 8-bit registers, 16-bit big-endian values, one transfer per call.
struct raw_state {
    u16 regs[32];
    unsigned writes;
};
raw_state raw;

// The first byte is the register and each following pair is a value, high byte first, for
// consecutive registers: 02 be ef ca fe sets regs[2] to 0xbeef and regs[3] to 0xcafe. Values past
// register 31 are dropped, and writes goes up by one per transfer, however many registers it
// covers.
int raw_write(void *ctx, const void *data, size_t count)
{
    auto *s = static_cast<raw_state *>(ctx);
    const u8 *d = static_cast<const u8 *>(data);
    unsigned int reg = d[0];
    for (size_t o = 1; o + 2 <= count && reg < 32; o += 2, reg++)
        s->regs[reg] = u16(d[o] << 8 | d[o + 1]);
    s->writes++;
    return 0;
}

// Joins the separate register and value buffers into the layout raw_write parses. 64 value bytes
// are 32 registers, the whole device.
int raw_gather(void *ctx, const void *reg, size_t reg_len, const void *val, size_t val_len)
{
    u8 buf[1 + 64];
    if (reg_len != 1 || val_len > 64)
        return -EINVAL;
    buf[0] = *static_cast<const u8 *>(reg);
    memcpy(buf + 1, val, val_len);
    return raw_write(ctx, buf, 1 + val_len);
}

int raw_read(void *ctx, const void *reg, size_t, void *val, size_t val_len)
{
    auto *s = static_cast<raw_state *>(ctx);
    unsigned int r = *static_cast<const u8 *>(reg);
    u8 *out = static_cast<u8 *>(val);
    for (size_t o = 0; o + 2 <= val_len; o += 2, r++) {
        // The mask wraps a read that runs past register 31 back to register 0, which keeps the
        // index inside regs.
        out[o] = u8(s->regs[r & 31] >> 8);
        out[o + 1] = u8(s->regs[r & 31]);
    }
    return 0;
}

constexpr regmap_bus mem_bus = {.write = raw_write, .gather_write = raw_gather, .read = raw_read};

// In ascending register order, as the cache code's lookups expect. Register 4, the volatile one,
// has no default.
constexpr reg_default defaults[] = {{0, 0x100}, {1, 0x101}, {2, 0x102}, {3, 0x103}, {8, 0x108}, {9, 0x109}};

bool volatile_reg(device *, unsigned int reg) { return reg == 4; }

int cached(regcache_type type, const char *name)
{
    // The device starts with the same values the map is given as defaults; the sync relies on that
    // match when it skips registers.
    raw = {};
    for (const reg_default &d : defaults)
        raw.regs[d.reg] = u16(d.def);
    regmap_config cfg = {};
    cfg.reg_bits = 8;
    cfg.val_bits = 16;
    cfg.max_register = 31;
    cfg.cache_type = type;
    cfg.reg_defaults = defaults;
    // Must equal the number of entries in defaults.
    cfg.num_reg_defaults = 6;
    cfg.volatile_reg = volatile_reg;
    regmap *map = regmap_init(nullptr, &mem_bus, &raw, &cfg);
    IMAGE_CHECK(!IS_ERR(map));
    unsigned int v;
    IMAGE_CHECK(!regmap_read(map, 2, &v) && v == 0x102 && raw.writes == 0);
    IMAGE_CHECK(!regmap_write(map, 2, 0xbeef));
    regcache_cache_only(map, true);
    // The value goes to the cache alone, so the device still holds its default.
    IMAGE_CHECK(!regmap_write(map, 3, 0xcafe) && raw.regs[3] == 0x103);
    // A volatile register has no cached copy, and cache-only mode forbids asking the device.
    IMAGE_CHECK(regmap_read(map, 4, &v) == -EBUSY);
    regcache_cache_only(map, false);
    // The device is reset to its defaults; the cache keeps what was written.
    for (const reg_default &d : defaults)
        raw.regs[d.reg] = u16(d.def);
    // Tells the map that the device is back at its defaults, so the sync writes only cached values
    // that differ from them: registers 2 and 3, while 8 already holds 0x108.
    regcache_mark_dirty(map);
    unsigned before = raw.writes;
    IMAGE_CHECK(!regcache_sync(map));
    // Printed and not checked, since neighbouring registers 2 and 3 may go out in one transfer or
    // in two.
    unsigned sync_writes = raw.writes - before;
    IMAGE_CHECK(raw.regs[2] == 0xbeef && raw.regs[3] == 0xcafe && raw.regs[8] == 0x108);
    // Changed behind the map's back: the read returns 0x4444 only if it goes to the device.
    raw.regs[4] = 0x4444;
    IMAGE_CHECK(!regmap_read(map, 4, &v) && v == 0x4444);
    unsigned int two = 0;
    IMAGE_CHECK(!regmap_read(map, 2, &two));
    printk("image-test: regmap: cache %s: read 2 %#x, device after sync 2 %#x 3 %#x, %u sync transfers\n", name, two,
           raw.regs[2], raw.regs[3], sync_writes);
    regmap_exit(map);
    return 0;
}

int regmap_body()
{
    if (rtc_like())
        return 1;
    // Each call resets the device and builds its own map, so the cache types do not affect one
    // another; the first failure skips the rest.
    if (cached(REGCACHE_RBTREE, "rbtree") || cached(REGCACHE_FLAT, "flat") ||
        cached(REGCACHE_FLAT_S, "flat-sparse") || cached(REGCACHE_MAPLE, "maple"))
        return 1;
    return 0;
}

} // namespace

IMAGE_TEST(regmap) { return image_run_as_process1(regmap_body, "regmap-test", false); }

} // namespace vorel
