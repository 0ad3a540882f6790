// Register maps on the booted kernel: a recording bus that logs every transfer (raw writes,
// gathers, reads, per-register calls, asynchronous writes) with the virtual time it was made,
// and a small register file behind it that decodes the wire bytes the way a device would.
// Bodies run in a sleepable kernel thread (tests/shared/wq_env.h): mutex-locked maps sleep.
#pragma once

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <tests/shared/wq_env.h>

#include "drivers/base/regmap/internal.h"

#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/kobject.h>
#include <vorel/errno.h>
#include <vorel/regmap.h>
#include <vorel/slab.h>
#include <vorel/timekeeping.h>

namespace regmap_test {

using namespace vorel;

// One transfer as the bus saw it.
struct xfer {
    std::string op; // "write", "gather", "read", "reg_read", "reg_write", "async", "update", "noinc_w", "noinc_r"
    std::vector<u8> bytes; // for reads: the register bytes sent
    size_t len = 0;        // for reads: the value bytes asked
    u32 reg = 0, val = 0, mask = 0;
    s64 t_us = 0;
};

inline std::string hex(const std::vector<u8> &b)
{
    std::string s;
    char t[4];
    for (u8 c : b) {
        ::snprintf(t, sizeof t, "%02x", c);
        s += t;
    }
    return s;
}

// The device: registers by bus address, and how it decodes the wire.
struct regfile {
    std::map<u32, u32> regs;
    size_t reg_bytes = 1, pad_bytes = 0, val_bytes = 1;
    bool reg_le = false, val_le = false;
    u32 step = 1;                // address increment between consecutive values
    unsigned long write_mask = 0, read_mask = 0;
    bool pairs = false;          // writes carry register/value pairs (multi-register writes)
    std::set<u32> fifo;          // registers that do not auto-increment

    static u32 get(const u8 *b, size_t n, bool le)
    {
        u32 v = 0;
        for (size_t i = 0; i < n; i++)
            v = le ? v | u32(b[i]) << (8 * i) : v << 8 | b[i];
        return v;
    }
    static void put(u8 *b, size_t n, bool le, u32 v)
    {
        for (size_t i = 0; i < n; i++)
            b[le ? i : n - 1 - i] = u8(v >> (8 * i));
    }
    u32 addr(const u8 *b, unsigned long mask) const
    {
        std::vector<u8> r(b, b + reg_bytes);
        for (size_t i = 0; i < reg_bytes; i++)
            r[i] &= u8(~(mask >> (8 * i)));
        return get(r.data(), reg_bytes, reg_le);
    }
    void write(const u8 *d, size_t n)
    {
        size_t head = reg_bytes + pad_bytes;
        if (pairs) {
            for (size_t o = 0; o + head + val_bytes <= n; o += head + val_bytes) {
                u8 first[8];
                memcpy(first, d + o, reg_bytes);
                regs[addr(first, o == 0 ? write_mask & 0xff : 0)] = get(d + o + head, val_bytes, val_le);
            }
            return;
        }
        u32 a = addr(d, write_mask);
        for (size_t o = head; o + val_bytes <= n; o += val_bytes) {
            regs[a] = get(d + o, val_bytes, val_le);
            if (!fifo.count(a))
                a += step;
        }
    }
    void read(const u8 *r, u8 *out, size_t n)
    {
        u32 a = addr(r, read_mask);
        for (size_t o = 0; o + val_bytes <= n; o += val_bytes) {
            put(out + o, val_bytes, val_le, regs[a]);
            if (!fifo.count(a))
                a += step;
        }
    }
};

struct test_async {
    regmap_async core;
};

// The bus context: the device, the log of transfers, and faults to inject.
struct recbus {
    regfile dev;
    std::vector<xfer> log;
    int fail_writes = 0; // the next n writes fail with fail_err
    int fail_err = -EIO;
    int ok_writes = -1;  // when set: that many writes succeed, then one fails
    std::vector<regmap_async *> pending;

    static s64 now_us() { return ktime_get() / 1000; }
    int maybe_fail()
    {
        if (fail_writes > 0) {
            fail_writes--;
            return fail_err;
        }
        if (ok_writes == 0) {
            ok_writes = -1;
            return fail_err;
        }
        if (ok_writes > 0)
            ok_writes--;
        return 0;
    }
    static recbus *of(void *ctx) { return static_cast<recbus *>(ctx); }

    static int write(void *ctx, const void *data, size_t count)
    {
        recbus *b = of(ctx);
        auto *d = static_cast<const u8 *>(data);
        b->log.push_back({"write", {d, d + count}, count, 0, 0, 0, now_us()});
        if (int e = b->maybe_fail())
            return e;
        b->dev.write(d, count);
        return 0;
    }
    static int gather(void *ctx, const void *reg, size_t reg_len, const void *val, size_t val_len)
    {
        recbus *b = of(ctx);
        std::vector<u8> all(static_cast<const u8 *>(reg), static_cast<const u8 *>(reg) + reg_len);
        all.insert(all.end(), static_cast<const u8 *>(val), static_cast<const u8 *>(val) + val_len);
        b->log.push_back({"gather", all, all.size(), 0, 0, 0, now_us()});
        if (int e = b->maybe_fail())
            return e;
        b->dev.write(all.data(), all.size());
        return 0;
    }
    static int read(void *ctx, const void *reg, size_t reg_len, void *val, size_t val_len)
    {
        recbus *b = of(ctx);
        auto *r = static_cast<const u8 *>(reg);
        b->log.push_back({"read", {r, r + reg_len}, val_len, 0, 0, 0, now_us()});
        b->dev.read(r, static_cast<u8 *>(val), val_len);
        return 0;
    }
    static int reg_read(void *ctx, unsigned int reg, unsigned int *val)
    {
        recbus *b = of(ctx);
        b->log.push_back({"reg_read", {}, 0, reg, 0, 0, now_us()});
        *val = b->dev.regs[reg];
        return 0;
    }
    static int reg_write(void *ctx, unsigned int reg, unsigned int val)
    {
        recbus *b = of(ctx);
        b->log.push_back({"reg_write", {}, 0, reg, val, 0, now_us()});
        if (int e = b->maybe_fail())
            return e;
        b->dev.regs[reg] = val;
        return 0;
    }
    static int update_bits(void *ctx, unsigned int reg, unsigned int mask, unsigned int val)
    {
        recbus *b = of(ctx);
        b->log.push_back({"update", {}, 0, reg, val, mask, now_us()});
        b->dev.regs[reg] = (b->dev.regs[reg] & ~mask) | (val & mask);
        return 0;
    }
    // Asynchronous writes are queued; complete_async finishes them in order.
    static int async_write(void *ctx, const void *reg, size_t reg_len, const void *val, size_t val_len,
                           regmap_async *a)
    {
        recbus *b = of(ctx);
        std::vector<u8> all(static_cast<const u8 *>(reg), static_cast<const u8 *>(reg) + reg_len);
        if (val)
            all.insert(all.end(), static_cast<const u8 *>(val), static_cast<const u8 *>(val) + val_len);
        b->log.push_back({"async", all, all.size(), 0, 0, 0, now_us()});
        if (int e = b->maybe_fail())
            return e;
        b->dev.write(all.data(), all.size());
        b->pending.push_back(a);
        return 0;
    }
    static regmap_async *async_alloc()
    {
        auto *a = static_cast<test_async *>(kzalloc(sizeof(test_async), GFP_KERNEL));
        return a ? &a->core : nullptr;
    }
    void complete_async(int ret = 0)
    {
        for (regmap_async *a : pending)
            regmap_async_complete_cb(a, ret);
        pending.clear();
    }

    std::vector<std::string> ops() const
    {
        std::vector<std::string> v;
        for (const xfer &x : log)
            v.push_back(x.op);
        return v;
    }
};

// The bus records of the tests.
inline constexpr regmap_bus raw_bus = {
    .write = recbus::write, .gather_write = recbus::gather, .read = recbus::read};
inline constexpr regmap_bus raw_bus_nogather = {.write = recbus::write, .read = recbus::read};
inline constexpr regmap_bus async_bus = {.write = recbus::write,
                                         .gather_write = recbus::gather,
                                         .async_write = recbus::async_write,
                                         .read = recbus::read,
                                         .async_alloc = recbus::async_alloc};
inline constexpr regmap_bus reg_bus = {.reg_write = recbus::reg_write, .reg_read = recbus::reg_read};
inline constexpr regmap_bus reg_bus_fast = {.fast_io = true, .reg_write = recbus::reg_write, .reg_read = recbus::reg_read};
inline constexpr regmap_bus reg_bus_update = {
    .reg_write = recbus::reg_write, .reg_update_bits = recbus::update_bits, .reg_read = recbus::reg_read};

// Runs body in a kernel thread that may sleep, with the driver core started as kernel_init
// starts it (software nodes hang under /sys/kernel).
inline void run(std::function<void()> body)
{
    wq_test::run([&] {
        if (!kernel_kobj)
            ksysfs_init();
        if (!devices_kset)
            driver_init();
        body();
    });
}

} // namespace regmap_test
