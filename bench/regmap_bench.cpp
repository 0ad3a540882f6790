// Register maps: single-register reads and writes over an in-memory bus, without a cache (the
// per-register bus of a clock-chip-like map and a raw formatted bus) and with each cache type
// (reads then come from the cache; writes go to the cache and the bus).
#include "bench.h"

#include <vorel/regmap.h>

// Drives one register-map interface over a plain array standing in for a device, so the timings
// show the map's own formatting, locking and caching. Each case builds a map, fills the registers
// it will use, times reads and then writes, and frees the map. The array is shared by all cases
// and keeps its values between them.
void bench_sched_boot();

namespace {

using namespace vorel;

u16 regs[256];

// The first byte is the register, followed by big-endian 16-bit values for consecutive registers:
// bytes 05 12 34 56 78 store 0x1234 in register 5 and 0x5678 in register 6.
int mem_write(void *, const void *data, size_t count)
{
    auto *d = static_cast<const u8 *>(data);
    unsigned r = d[0];
    for (size_t o = 1; o + 2 <= count; o += 2, r++)
        regs[r & 255] = u16(d[o] << 8 | d[o + 1]);
    return 0;
}
// Mirrors the write format, high byte first; the register number wraps at 256 to stay inside the
// array.
int mem_read(void *, const void *reg, size_t, void *val, size_t len)
{
    unsigned r = *static_cast<const u8 *>(reg);
    auto *out = static_cast<u8 *>(val);
    for (size_t o = 0; o + 2 <= len; o += 2, r++) {
        out[o] = u8(regs[r & 255] >> 8);
        out[o + 1] = u8(regs[r & 255]);
    }
    return 0;
}
int mem_reg_write(void *, unsigned int reg, unsigned int val)
{
    // Keeps the low 16 bits, so 0x12345 is stored as 0x2345.
    regs[reg & 255] = u16(val);
    return 0;
}
int mem_reg_read(void *, unsigned int reg, unsigned int *val)
{
    *val = regs[reg & 255];
    return 0;
}

constexpr regmap_bus raw_bus = {.write = mem_write, .read = mem_read};
// fast_io selects a spinlock, so these callbacks must not sleep.
constexpr regmap_bus reg_bus = {.fast_io = true, .reg_write = mem_reg_write, .reg_read = mem_reg_read};

void run(const char *name, const regmap_bus *bus, regcache_type type)
{
    regmap_config cfg = {};
    cfg.reg_bits = 8;
    cfg.val_bits = 16;
    cfg.max_register = 255;
    cfg.cache_type = type;
    regmap *map = regmap_init(nullptr, bus, nullptr, &cfg);
    // Errors -1 to -4095 cast to pointers occupy the top of the address space; such a case is
    // skipped without a report.
    if (reinterpret_cast<uintptr_t>(map) >= uintptr_t(-4095)) // an error pointer
        return;
    // Covers exactly the registers that i & 63 selects below, so cached reads find a value already
    // present.
    for (unsigned r = 0; r < 64; r++)
        regmap_write(map, r, r);
    bench::report(std::string("regmap: read, ") + name, bench::measure([&](uint64_t n) {
                      unsigned int v;
                      for (uint64_t i = 0; i < n; i++) {
                          regmap_read(map, unsigned(i & 63), &v);
                          bench::keep(v);
                      }
                  }));
    bench::report(std::string("regmap: write, ") + name, bench::measure([&](uint64_t n) {
                      for (uint64_t i = 0; i < n; i++)
                          regmap_write(map, unsigned(i & 63), unsigned(i));
                  }));
    regmap_exit(map);
}

} // namespace

BENCH(regmap_single_register)
{
    bench_sched_boot();
    run("uncached, per-register bus (spinlock)", &reg_bus, REGCACHE_NONE);
    run("uncached, raw bus (mutex)", &raw_bus, REGCACHE_NONE);
    run("rbtree cache", &raw_bus, REGCACHE_RBTREE);
    run("flat cache", &raw_bus, REGCACHE_FLAT);
    run("flat-sparse cache", &raw_bus, REGCACHE_FLAT_S);
    run("maple cache", &raw_bus, REGCACHE_MAPLE);
}
