// Register map block transfers: raw and bulk reads and writes of consecutive registers,
// non-incrementing transfers through one register, register/value sequences with delays,
// register patches replayed after each cache sync, and asynchronous writes.  The raw write of one
// value here is also the single-register write of maps with a value formatter.
#include "internal.h"

#include <asm/delay.h>
#include <vorel/bug.h>
#include <vorel/delay.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Both async lists are rings with a sentinel head: an empty list is a head that points at itself,
// so linking and unlinking need no null checks. Once asynchronous writes are running, the lists
// are changed under async_lock.
void async_list_init(regmap_async_list *h) { h->next = h->prev = h; }
bool async_list_empty(const regmap_async_list *h) { return h->next == h; }
void async_list_del(regmap_async_list *e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
    // The removed entry is linked to itself, so a second removal changes nothing but the entry and
    // cannot damage the list it left.
    e->next = e->prev = e;
}
// Appending at the tail while the users take from head.next makes the free list first in, first
// out.
void async_list_add_tail(regmap_async_list *e, regmap_async_list *h)
{
    e->prev = h->prev;
    e->next = h;
    h->prev->next = e;
    h->prev = e;
}
// The pointer must be a link embedded in a regmap_async; passing a list head gives a bogus object,
// so callers test for an empty list first.
regmap_async *async_of(regmap_async_list *e) { return container_of(e, regmap_async, list); }

// ORs the flag mask into the register bytes, lowest mask byte first.
void regmap_set_work_buf_flag_mask(regmap *map, int max_bytes, unsigned long mask)
{
    // With a mask of 0x8001 and two register bytes, the first byte gets 0x01 and the second 0x80.
    // The bits are ORed in, so the register must be formatted beforehand.
    u8 *buf = static_cast<u8 *>(map->work_buf);
    if (!mask || !map->work_buf)
        return;
    for (int i = 0; i < max_bytes; i++)
        buf[i] |= u8(mask >> (8 * i));
}

// These are the widths that get_cpu_val and put_cpu_val can handle. Their default branch takes
// whatever is not 1 or 2 as 4 bytes, so callers check the width here first.
bool val_width_ok(size_t val_bytes) { return val_bytes == 1 || val_bytes == 2 || val_bytes == 4; }

// The index i counts values, not bytes, and the values are in CPU byte order, unlike those of the
// raw transfers, which are in the device's format.
unsigned int get_cpu_val(const void *val, size_t val_bytes, size_t i)
{
    switch (val_bytes) {
    case 1:
        return static_cast<const u8 *>(val)[i];
    case 2:
        return static_cast<const u16 *>(val)[i];
    default:
        return static_cast<const u32 *>(val)[i];
    }
}

void put_cpu_val(void *val, size_t val_bytes, size_t i, unsigned int v)
{
    switch (val_bytes) {
    case 1:
        static_cast<u8 *>(val)[i] = u8(v);
        break;
    case 2:
        static_cast<u16 *>(val)[i] = u16(v);
        break;
    default:
        static_cast<u32 *>(val)[i] = v;
        break;
    }
}

// Forgets the cached values of the registers a failed write covered, by their map numbers.
void regmap_raw_write_drop(regmap *map, unsigned int reg, unsigned int count, bool noinc)
{
    // The parse_val and cache_bypass tests match the condition under which the write path fills
    // the cache, so nothing is dropped when nothing was stored. A zero count must stop here,
    // because count - 1 would wrap around.
    if (map->cache_bypass || !map->format.parse_val || !map->cache_ops || !map->cache_ops->drop || !count)
        return;
    // The range is inclusive. A non-incrementing write touched a single register, whatever the
    // number of values, so it starts and ends at reg.
    unsigned int last = noinc ? reg : reg + regmap_get_offset(map, count - 1);
    map->cache_ops->drop(map, reg, last);
}

// Declared ahead because the two functions call each other: the send step hands window-sized
// pieces back to this one, which then reaches the send step again with a piece that fits its
// window.
int _regmap_raw_write_impl(regmap *map, unsigned int reg, const void *val, size_t val_len, bool noinc);

// Steps after the cache: paging, formatting and the transfer itself.
int _regmap_raw_write_send(regmap *map, unsigned int reg, const void *val, size_t val_len, bool noinc)
{
    const size_t val_bytes = map->format.val_bytes;
    u8 *work = static_cast<u8 *>(map->work_buf);
    // The work buffer holds the register bytes, then the padding, then room for one value. A
    // caller that already formatted its value in place passes this very address as val, and the
    // comparisons below rely on that.
    u8 *work_val = work + map->format.reg_bytes + map->format.pad_bytes;
    int ret;

    regmap_range_node *range = _regmap_range_lookup(map, reg);
    if (range) {
        // For an incrementing write of 10 values at 0x10c, in a range starting at 0x100 with
        // windows of 16, the offset is 12 and 4 values fit. Those go out first, then reg is 0x110
        // with 6 values left, which fit in the next window and are sent below.
        unsigned int val_num = unsigned(val_len / val_bytes);
        unsigned int win_offset = (reg - range->range_min) % range->window_len;
        unsigned int win_residue = range->window_len - win_offset;
        // A transfer never crosses a window end: the part that fits goes out on its own page.
        while (val_num > win_residue) {
            // The piece has exactly as many values as fit, so the nested call does not enter this
            // loop again and the recursion ends. A failure stops the transfer with the earlier
            // pieces already written.
            ret = _regmap_raw_write_impl(map, reg, val, win_residue * val_bytes, noinc);
            if (ret)
                return ret;
            reg += win_residue;
            val_num -= win_residue;
            val = static_cast<const u8 *>(val) + win_residue * val_bytes;
            val_len -= win_residue * val_bytes;
            win_offset = (reg - range->range_min) % range->window_len;
            win_residue = range->window_len - win_offset;
        }
        // This replaces reg by its register inside the window, so the address must be formatted
        // after it. A non-incrementing transfer stays on one register and is checked as a single
        // value.
        ret = _regmap_select_page(map, &reg, range, noinc ? 1 : val_num);
        if (ret)
            return ret;
    }

    unsigned int bus_reg = regmap_reg_addr(map, reg);
    map->format.format_reg(work, bus_reg, map->reg_shift_bits);
    regmap_set_work_buf_flag_mask(map, int(map->format.reg_bytes), map->write_flag_mask);

    // A single value is moved into the work buffer so that address and value lie next to each
    // other and can go out as one plain write, without a gather.
    if (val != work_val && val_len == val_bytes) {
        memcpy(work_val, val, val_bytes);
        val = work_val;
    }

    const size_t head = map->format.reg_bytes + map->format.pad_bytes;
    // The asynchronous path needs both the flag, which is set under the map lock by the callers
    // that want it, and a bus that can do it; otherwise the write falls through to the synchronous
    // path.
    if (map->async && map->bus && map->bus->async_write) {
        regmap_async *async = nullptr;
        unsigned long flags;
        spin_lock_irqsave(&map->async_lock, flags);
        if (!async_list_empty(&map->async_free)) {
            async = async_of(map->async_free.next);
            async_list_del(&async->list);
        }
        // The spinlock is released before allocating, because GFP_KERNEL allocations may sleep.
        spin_unlock_irqrestore(&map->async_lock, flags);
        if (!async) {
            async = map->bus->async_alloc ? map->bus->async_alloc() : nullptr;
            if (!async)
                return -ENOMEM;
            async->work_buf = kzalloc(map->format.buf_size, GFP_KERNEL | __GFP_DMA);
            if (!async->work_buf) {
                kfree(async);
                return -ENOMEM;
            }
            async_list_init(&async->list);
        }
        async->map = map;
        // The map's work buffer is reused by the next write, possibly before this one completes,
        // so the header and a possible single value are copied to a buffer owned by the async
        // entry.
        memcpy(async->work_buf, map->work_buf, head + val_bytes);
        spin_lock_irqsave(&map->async_lock, flags);
        // The entry must be on the in-flight list before the bus is called: the completion
        // callback may run before async_write returns, and it moves the entry to the free list.
        async_list_add_tail(&async->list, &map->async_list);
        spin_unlock_irqrestore(&map->async_lock, flags);

        // A longer value block is passed by pointer and not copied here, so the caller's buffer
        // has to stay valid until the write completes. A single value already sits behind the
        // header in the entry's own buffer.
        if (val != work_val)
            ret = map->bus->async_write(map->bus_context, async->work_buf, head, val, val_len, async);
        else
            ret = map->bus->async_write(map->bus_context, async->work_buf, head + val_len, nullptr, 0, async);
        if (ret) {
            dev_err(map->dev, "Failed to schedule write: %d\n", ret);
            // The write was not scheduled, so the entry is taken off the in-flight list, where
            // regmap_async_complete would otherwise wait for it, and kept for reuse.
            spin_lock_irqsave(&map->async_lock, flags);
            async_list_del(&async->list);
            async_list_add_tail(&async->list, &map->async_free);
            spin_unlock_irqrestore(&map->async_lock, flags);
        }
        return ret;
    }

    if (val == work_val)
        ret = map->write(map->bus_context, map->work_buf, head + val_len);
    else if (map->bus && map->bus->gather_write)
        ret = map->bus->gather_write(map->bus_context, map->work_buf, head, val, val_len);
    else
        ret = -ENOTSUPP;

    // Reached when the bus has no gather write and also when the bus itself answers -ENOTSUPP.
    // Header and values are then joined in one temporary buffer and sent as a plain write; the
    // zeroed allocation leaves the padding bytes at 0.
    if (ret == -ENOTSUPP) {
        u8 *buf = static_cast<u8 *>(kzalloc(head + val_len, GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
        memcpy(buf, map->work_buf, map->format.reg_bytes);
        memcpy(buf + head, val, val_len);
        ret = map->write(map->bus_context, buf, head + val_len);
        kfree(buf);
    }

    return ret;
}

// Checks access, updates the cache and then sends. The cache is filled first so that a register
// the cache refuses stops the write before the device sees it.
int _regmap_raw_write_impl(regmap *map, unsigned int reg, const void *val, size_t val_len, bool noinc)
{
    const size_t val_bytes = map->format.val_bytes;
    const unsigned int count = unsigned(val_len / val_bytes);
    int ret;

    // A run of consecutive registers may not pass over a non-incrementing one, since the bus would
    // stop advancing there. The whole run is checked before anything is cached or sent.
    if (!regmap_writeable_noinc(map, reg)) {
        for (unsigned int i = 0; i < count; i++) {
            unsigned int element = reg + regmap_get_offset(map, i);
            if (!regmap_writeable(map, element) || regmap_writeable_noinc(map, element))
                return -EINVAL;
        }
    }

    if (!map->cache_bypass && map->format.parse_val) {
        for (unsigned int i = 0; i < count; i++) {
            // Repeated writes to one register leave the last value in it, so that is the one
            // cached: for 5 values, i = 0 to 3 are skipped and i = 4 is stored.
            if (noinc && i != count - 1)
                continue;
            unsigned int ival = map->format.parse_val(static_cast<const u8 *>(val) + i * val_bytes);
            unsigned int r = noinc ? reg : reg + regmap_get_offset(map, i);
            ret = regcache_write(map, r, ival);
            if (ret) {
                dev_err(map->dev, "Error in caching of register: %x ret: %d\n", r, ret);
                return ret;
            }
        }
        if (map->cache_only) {
            // The device has not seen these values. The dirty flag records that it is behind the
            // cache and that a later sync has work to do.
            map->cache_dirty = true;
            return 0;
        }
    }

    // Whatever failed after the cache took the values, the registers the write covered are
    // forgotten, by their map numbers, so that the next read asks the device.
    ret = _regmap_raw_write_send(map, reg, val, val_len, noinc);
    // The send step advances its own copy of reg, so reg and count here still describe the whole
    // write, including the pieces that did go out before the failure.
    if (ret)
        regmap_raw_write_drop(map, reg, count, noinc);
    return ret;
}

// Reads in chunks the bus can take. The caller has already rejected an empty length, so a chunk
// count taken from val_count is not zero when it is used as the divisor.
int _regmap_bus_read_chunks(regmap *map, unsigned int reg, void *val, size_t val_len)
{
    const size_t val_bytes = map->format.val_bytes;
    size_t val_count = val_len / val_bytes;
    size_t chunk_count, chunk_bytes;
    if (map->use_single_read)
        chunk_count = 1;
    else if (map->max_raw_read && val_len > map->max_raw_read)
        chunk_count = map->max_raw_read / val_bytes;
    else
        chunk_count = val_count;
    // Chunks are whole values: with 2-byte values, a limit of 7 and 20 bytes to read, a chunk is 3
    // values or 6 bytes. Three passes read 18 bytes and the remaining 2 are read after the loop.
    chunk_bytes = chunk_count * val_bytes;
    for (size_t i = 0; i < val_count / chunk_count; i++) {
        int ret = _regmap_raw_read(map, reg, val, chunk_bytes, false);
        if (ret)
            return ret;
        reg += regmap_get_offset(map, unsigned(chunk_count));
        val = static_cast<u8 *>(val) + chunk_bytes;
        val_len -= chunk_bytes;
    }
    if (val_len)
        return _regmap_raw_read(map, reg, val, val_len, false);
    return 0;
}

} // namespace

// Must run before the first asynchronous write or completion wait, because an empty list is one
// linked to itself, not one filled with zeros.
void regmap_async_init(regmap *map)
{
    spin_lock_init(&map->async_lock);
    async_list_init(&map->async_list);
    async_list_init(&map->async_free);
    init_waitqueue_head(&map->async_waitq);
}

// Releases the entries parked for reuse, each with its buffer. Entries still in flight are on the
// other list and are not touched, and no lock is taken, so pending writes must have completed
// before this call.
void regmap_async_free_all(regmap *map)
{
    while (!async_list_empty(&map->async_free)) {
        regmap_async *async = async_of(map->async_free.next);
        async_list_del(&async->list);
        kfree(async->work_buf);
        kfree(async);
    }
}

int _regmap_raw_write(regmap *map, unsigned int reg, const void *val, size_t val_len, bool noinc)
{
    const size_t val_bytes = map->format.val_bytes;
    size_t val_count = val_len / val_bytes;
    // Besides refusing an empty write, this keeps val_count from becoming a zero divisor below.
    if (!val_count)
        return -EINVAL;
    size_t chunk_count;
    if (map->use_single_write)
        chunk_count = 1;
    else if (map->max_raw_write && val_len > map->max_raw_write)
        chunk_count = map->max_raw_write / val_bytes;
    else
        chunk_count = val_count;
    // With 2-byte values, a limit of 8 and 20 bytes to write, the loop sends two chunks of 4
    // values and the last 4 bytes follow after it. A failing chunk ends the write, and the chunks
    // before it stay written.
    size_t chunk_bytes = chunk_count * val_bytes;
    for (size_t i = 0; i < val_count / chunk_count; i++) {
        int ret = _regmap_raw_write_impl(map, reg, val, chunk_bytes, noinc);
        if (ret)
            return ret;
        reg += regmap_get_offset(map, unsigned(chunk_count));
        val = static_cast<const u8 *>(val) + chunk_bytes;
        val_len -= chunk_bytes;
    }
    if (val_len)
        return _regmap_raw_write_impl(map, reg, val, val_len, noinc);
    return 0;
}

// Reads one block with no splitting and no cache access, so the callers keep the length within the
// bus limit and hold the map lock. The buffer receives the bytes in the device's format.
int _regmap_raw_read(regmap *map, unsigned int reg, void *val, size_t val_len, bool noinc)
{
    if (!map->read)
        return -EINVAL;
    regmap_range_node *range = _regmap_range_lookup(map, reg);
    if (range) {
        int ret = _regmap_select_page(map, &reg, range, noinc ? 1 : unsigned(val_len / map->format.val_bytes));
        if (ret)
            return ret;
    }
    // Formatted after the page selection, which changes reg to its window register. The read
    // command is the register bytes plus padding, with the read flag ORed in.
    map->format.format_reg(map->work_buf, regmap_reg_addr(map, reg), map->reg_shift_bits);
    regmap_set_work_buf_flag_mask(map, int(map->format.reg_bytes), map->read_flag_mask);
    return map->read(map->bus_context, map->work_buf, map->format.reg_bytes + map->format.pad_bytes, val, val_len);
}

// The values must already be in the device's format, because they go out as given. The cache is
// still updated, through parse_val, when the map has one.
int regmap_raw_write(regmap *map, unsigned int reg, const void *val, size_t val_len)
{
    if (!regmap_can_raw_write(map))
        return -EINVAL;
    if (val_len % map->format.val_bytes)
        return -EINVAL;
    map->lock(map->lock_arg);
    int ret = _regmap_raw_write(map, reg, val, val_len, false);
    map->unlock(map->lock_arg);
    return ret;
}

int regmap_raw_write_async(regmap *map, unsigned int reg, const void *val, size_t val_len)
{
    if (!regmap_can_raw_write(map))
        return -EINVAL;
    if (val_len % map->format.val_bytes || regmap_reg_misaligned(map, reg))
        return -EINVAL;
    map->lock(map->lock_arg);
    // The flag is set and cleared with the map lock held, so that writes of other callers on the
    // same map do not become asynchronous by accident.
    map->async = true;
    int ret = _regmap_raw_write(map, reg, val, val_len, false);
    map->async = false;
    map->unlock(map->lock_arg);
    return ret;
}

// Goes straight to the bus when the whole range is volatile or the cache is bypassed or absent,
// and otherwise reads register by register so that cached values are honoured.
int regmap_raw_read(regmap *map, unsigned int reg, void *val, size_t val_len)
{
    const size_t val_bytes = map->format.val_bytes;
    if (!val_bytes || val_len % val_bytes || regmap_reg_misaligned(map, reg))
        return -EINVAL;
    size_t val_count = val_len / val_bytes;
    if (val_count == 0)
        return -EINVAL;
    int ret = 0;
    map->lock(map->lock_arg);
    if (regmap_volatile_range(map, reg, val_count) || map->cache_bypass || map->cache_type == REGCACHE_NONE) {
        // In cache-only mode the device must not be accessed, and these registers have no cached
        // value to offer instead.
        if (map->cache_only && !map->cache_bypass)
            ret = -EBUSY;
        else if (!map->read)
            ret = -ENOTSUPP;
        else
            ret = _regmap_bus_read_chunks(map, reg, val, val_len);
    } else if (!map->format.format_val) {
        // The cache holds plain integers, and without format_val they cannot be turned into the
        // device's byte layout that a raw reader expects.
        ret = -EINVAL;
    } else {
        // Some register may be cached: register by register, through the cache.
        for (size_t i = 0; i < val_count; i++) {
            unsigned int v;
            ret = _regmap_read(map, reg + regmap_get_offset(map, unsigned(i)), &v);
            if (ret)
                break;
            map->format.format_val(static_cast<u8 *>(val) + i * val_bytes, v, 0);
        }
    }
    map->unlock(map->lock_arg);
    return ret;
}

// Takes values in CPU byte order. They are converted and sent as a block where the map allows it,
// and otherwise written one at a time.
int regmap_bulk_write(regmap *map, unsigned int reg, const void *val, size_t val_count)
{
    const size_t val_bytes = map->format.val_bytes;
    if (regmap_reg_misaligned(map, reg))
        return -EINVAL;
    if (!map->write || !map->format.parse_inplace) {
        if (!val_width_ok(val_bytes))
            return -EINVAL;
        int ret = 0;
        // One lock covers the whole loop, so no other user of the map gets in between the single
        // writes. If one fails, those before it remain in effect.
        map->lock(map->lock_arg);
        for (size_t i = 0; i < val_count; i++) {
            ret = _regmap_write(map, reg + regmap_get_offset(map, unsigned(i)), get_cpu_val(val, val_bytes, i));
            if (ret)
                break;
        }
        map->unlock(map->lock_arg);
        return ret;
    }
    if (!val_count)
        return 0;
    // The conversion works in place and the caller's buffer is const, so it is done on a copy. The
    // raw write takes the map lock itself, which is why it is not held here.
    u8 *wval = static_cast<u8 *>(kmemdup(val, val_count * val_bytes, map->alloc_flags));
    if (!wval)
        return -ENOMEM;
    for (size_t i = 0; i < val_count * val_bytes; i += val_bytes)
        map->format.parse_inplace(wval + i);
    int ret = regmap_raw_write(map, reg, wval, val_bytes * val_count);
    kfree(wval);
    return ret;
}

namespace {

// Serves both bulk and scattered reads: with a list, regs[i] gives the register; with a null list,
// the registers follow on from reg.
int regmap_read_list(regmap *map, const unsigned int *regs, unsigned int reg, void *val, size_t val_count)
{
    const size_t val_bytes = map->format.val_bytes;
    if (!val_width_ok(val_bytes))
        return -EINVAL;
    int ret = 0;
    map->lock(map->lock_arg);
    for (size_t i = 0; i < val_count; i++) {
        unsigned int r = regs ? regs[i] : reg + regmap_get_offset(map, unsigned(i));
        // Listed registers can be anything, so alignment is checked one by one. On a failure the
        // values already read stay in the caller's buffer.
        if (regmap_reg_misaligned(map, r)) {
            ret = -EINVAL;
            break;
        }
        unsigned int ival;
        ret = _regmap_read(map, r, &ival);
        if (ret)
            break;
        put_cpu_val(val, val_bytes, i, ival);
    }
    map->unlock(map->lock_arg);
    return ret;
}

} // namespace

int regmap_bulk_read(regmap *map, unsigned int reg, void *val, size_t val_count)
{
    const size_t val_bytes = map->format.val_bytes;
    if (regmap_reg_misaligned(map, reg) || val_count == 0)
        return -EINVAL;
    // The block route bypasses the cache, so it is taken only if the whole range is volatile or
    // the map has no cache. The raw data is then converted in the caller's buffer to CPU byte
    // order.
    if (map->read && map->format.parse_inplace &&
        (regmap_volatile_range(map, reg, val_count) || map->cache_type == REGCACHE_NONE)) {
        int ret = regmap_raw_read(map, reg, val, val_bytes * val_count);
        if (ret)
            return ret;
        for (size_t i = 0; i < val_count * val_bytes; i += val_bytes)
            map->format.parse_inplace(static_cast<u8 *>(val) + i);
        return 0;
    }
    return regmap_read_list(map, nullptr, reg, val, val_count);
}

int regmap_multi_reg_read(regmap *map, const unsigned int *regs, void *val, size_t val_count)
{
    if (val_count == 0)
        return -EINVAL;
    return regmap_read_list(map, regs, 0, val, val_count);
}

// Reads a stream of values from one register. The register has to be volatile, since a single
// cached value could not stand for a series of reads.
int regmap_noinc_read(regmap *map, unsigned int reg, void *val, size_t val_len)
{
    const size_t val_bytes = map->format.val_bytes;
    if (!map->read)
        return -ENOTSUPP;
    if (!val_bytes || val_len % val_bytes || regmap_reg_misaligned(map, reg) || val_len == 0)
        return -EINVAL;
    int ret;
    map->lock(map->lock_arg);
    if (!regmap_volatile(map, reg) || !regmap_readable_noinc(map, reg)) {
        ret = -EINVAL;
    } else if (map->cache_only && !map->cache_bypass) {
        ret = -EBUSY;
    } else if (map->bus && map->bus->reg_noinc_read) {
        ret = val_width_ok(val_bytes) ? map->bus->reg_noinc_read(map->bus_context, reg, val, val_len / val_bytes)
                                      : -EINVAL;
    } else {
        ret = 0;
        while (val_len) {
            size_t read_len = map->max_raw_read && map->max_raw_read < val_len ? map->max_raw_read : val_len;
            // Each pass reads the same register again and only the buffer advances: with a limit
            // of 4, 10 bytes of 2-byte values are read as 4, 4 and 2.
            ret = _regmap_raw_read(map, reg, val, read_len, true);
            if (ret)
                break;
            val = static_cast<u8 *>(val) + read_len;
            val_len -= read_len;
        }
    }
    map->unlock(map->lock_arg);
    return ret;
}

int regmap_noinc_write(regmap *map, unsigned int reg, const void *val, size_t val_len)
{
    const size_t val_bytes = map->format.val_bytes;
    if (!map->write && !(map->bus && map->bus->reg_noinc_write))
        return -EINVAL;
    if (!val_bytes || val_len % val_bytes || regmap_reg_misaligned(map, reg) || val_len == 0)
        return -EINVAL;
    int ret;
    map->lock(map->lock_arg);
    if (!regmap_volatile(map, reg) || !regmap_writeable_noinc(map, reg)) {
        ret = -EINVAL;
    } else if (map->bus && map->bus->reg_noinc_write) {
        ret = 0;
        if (!val_width_ok(val_bytes)) {
            ret = -EINVAL;
        } else {
            size_t n = val_len / val_bytes;
            // The last value is what the cache keeps for the register. The length was checked to
            // be non-zero, so n - 1 is a valid index.
            unsigned int lastval = get_cpu_val(val, val_bytes, n - 1);
            if (!map->cache_bypass && !map->defer_caching) {
                ret = regcache_write(map, reg, lastval);
                // In cache-only mode the bus is skipped. This early return has to release the map
                // lock itself, as it does not reach the common unlock below.
                if (ret == 0 && map->cache_only) {
                    map->cache_dirty = true;
                    map->unlock(map->lock_arg);
                    return 0;
                }
            }
            if (ret == 0)
                ret = map->bus->reg_noinc_write(map->bus_context, reg, val, n);
        }
    } else {
        ret = 0;
        while (val_len) {
            size_t write_len = map->max_raw_write && map->max_raw_write < val_len ? map->max_raw_write : val_len;
            // The register stays the same between passes, and the raw write does its own access
            // checks and caching, so nothing is cached here.
            ret = _regmap_raw_write(map, reg, val, write_len, true);
            if (ret)
                break;
            val = static_cast<const u8 *>(val) + write_len;
            val_len -= write_len;
        }
    }
    map->unlock(map->lock_arg);
    return ret;
}

// ---- Sequences ---------------------------------------------------------------------------------

namespace {

void regmap_delay(regmap *map, unsigned int delay_us)
{
    if (!delay_us)
        return;
    // fsleep may schedule, so maps that cannot sleep busy-wait with udelay instead.
    if (map->can_sleep)
        fsleep(delay_us);
    else
        udelay(delay_us);
}

// All entries as one bus transfer: each register and value formatted after the other.
int _regmap_raw_multi_reg_write(regmap *map, const reg_sequence *regs, size_t num_regs)
{
    const size_t reg_bytes = map->format.reg_bytes, pad_bytes = map->format.pad_bytes,
                 val_bytes = map->format.val_bytes;
    // With 1 register byte, no padding and 2 value bytes, a pair is 3 bytes, so three entries take
    // 9 bytes and entry 2 starts at offset 6. Padding stays zero from the allocation.
    const size_t pair = reg_bytes + pad_bytes + val_bytes;
    if (!num_regs)
        return -EINVAL;
    u8 *buf = static_cast<u8 *>(kzalloc(pair * num_regs, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    for (size_t i = 0; i < num_regs; i++) {
        u8 *u = buf + i * pair;
        map->format.format_reg(u, regmap_reg_addr(map, regs[i].reg), map->reg_shift_bits);
        map->format.format_val(u + reg_bytes + pad_bytes, regs[i].def, 0);
    }
    buf[0] |= u8(map->write_flag_mask);
    int ret = map->write(map->bus_context, buf, pair * num_regs);
    kfree(buf);
    return ret;
}

// Cuts the sequence (a copy the caller owns) into batches: a batch ends before an entry on
// another page of a paged range, and before an entry with a delay, whose delay elapses once the
// batch is out (an entry 0 with a delay is a batch of its own, its delay after it).  Each batch's
// page is selected before it goes out, and its paged entries are sent as their window registers.
int _regmap_range_multi_paged_reg_write(regmap *map, reg_sequence *regs, size_t num_regs)
{
    // Index of the first entry not yet sent. Together with batch_range and batch_page it describes
    // the open batch, and it must be advanced after a flush or the same entries would go out
    // twice.
    size_t first = 0;
    regmap_range_node *batch_range = nullptr;
    unsigned int batch_page = 0;

    // Sends the entries from first up to but not including end. An empty batch is a success here,
    // because the raw multi write would refuse it.
    auto flush = [&](size_t end) -> int {
        if (end == first)
            return 0;
        if (batch_range) {
            // Select the batch's page through its first paged entry, then translate the others.
            bool selected = false;
            // Only entries before end are rewritten to window registers. Later ones keep their map
            // numbers, which the range lookup in the main loop still needs.
            for (size_t k = first; k < end; k++) {
                regmap_range_node *r = _regmap_range_lookup(map, regs[k].reg);
                if (!r)
                    continue;
                if (!selected) {
                    selected = true;
                    int ret = _regmap_select_page(map, &regs[k].reg, r, 1);
                    if (ret)
                        return ret;
                } else {
                    // For a range starting at 0x100 with a window of 0x20 at 0x40, register 0x125
                    // becomes 0x40 + 0x25 % 0x20 = 0x45.
                    regs[k].reg = r->window_start + (regs[k].reg - r->range_min) % r->window_len;
                }
            }
        }
        return _regmap_raw_multi_reg_write(map, regs + first, end - first);
    };

    for (size_t i = 0; i < num_regs; i++) {
        regmap_range_node *range = _regmap_range_lookup(map, regs[i].reg);
        unsigned int page = range ? (regs[i].reg - range->range_min) / range->window_len : 0;
        // Entries outside a paged range are reachable whatever the page, so they join the open
        // batch. Two entries in different ranges split it even if their page numbers are equal.
        bool page_change = range && batch_range && (range != batch_range || page != batch_page);
        if (i > 0 && (page_change || regs[i].delay_us)) {
            int ret = flush(i);
            if (ret)
                return ret;
            regmap_delay(map, regs[i].delay_us);
            first = i;
            // Clearing the range lets entry i, which opens the new batch, set the page just below
            // if it is paged.
            batch_range = nullptr;
        }
        if (range && !batch_range) {
            // The batch's page is that of its first paged entry.
            batch_range = range;
            batch_page = page;
        }
        // Entry 0 has no earlier batch to flush, so with a delay it is sent alone and the next
        // batch starts at entry 1. If it was the only entry, the final flush finds nothing left.
        if (i == 0 && regs[0].delay_us) {
            int ret = flush(1);
            if (ret)
                return ret;
            regmap_delay(map, regs[0].delay_us);
            first = 1;
            batch_range = nullptr;
        }
    }
    return flush(num_regs);
}

} // namespace

// Called with the map lock held. Without multi-write support the entries are written singly, each
// followed by its delay; otherwise the sequence is checked, cached and sent in as few transfers as
// pages and delays allow.
int _regmap_multi_reg_write(regmap *map, const reg_sequence *regs, size_t num_regs)
{
    if (!map->can_multi_write) {
        for (size_t i = 0; i < num_regs; i++) {
            int ret = _regmap_write(map, regs[i].reg, regs[i].def);
            if (ret)
                return ret;
            regmap_delay(map, regs[i].delay_us);
        }
        return 0;
    }
    if (!map->format.parse_inplace)
        return -EINVAL;
    // The whole sequence is checked before the cache or the device is touched, so a bad entry
    // leaves both unchanged.
    if (map->writeable_reg) {
        for (size_t i = 0; i < num_regs; i++) {
            unsigned int reg = regs[i].reg;
            if (!map->writeable_reg(map->dev, reg) || regmap_reg_misaligned(map, reg))
                return -EINVAL;
        }
    }
    // Every entry is cached before the transfer. In cache-only mode the work ends here, with the
    // map marked dirty and the delays skipped, since nothing was sent.
    if (!map->cache_bypass) {
        for (size_t i = 0; i < num_regs; i++) {
            int ret = regcache_write(map, regs[i].reg, regs[i].def);
            if (ret) {
                dev_err(map->dev, "Error in caching of register: %x ret: %d\n", regs[i].reg, ret);
                return ret;
            }
        }
        if (map->cache_only) {
            map->cache_dirty = true;
            return 0;
        }
    }

    // This has nothing to do with cache_bypass: it means that no entry is paged or delayed, so the
    // sequence can go out as a single transfer without batching.
    bool bypass = true;
    for (size_t i = 0; i < num_regs; i++) {
        if (regs[i].delay_us || _regmap_range_lookup(map, regs[i].reg)) {
            bypass = false;
            break;
        }
    }
    if (bypass)
        return _regmap_raw_multi_reg_write(map, regs, num_regs);

    // Batching rewrites register numbers to window registers, which must not show in the caller's
    // const array or in a stored patch.
    auto *copy = static_cast<reg_sequence *>(kmemdup(regs, num_regs * sizeof(reg_sequence), GFP_KERNEL));
    if (!copy)
        return -ENOMEM;
    int ret = _regmap_range_multi_paged_reg_write(map, copy, num_regs);
    kfree(copy);
    return ret;
}

int regmap_multi_reg_write(regmap *map, const reg_sequence *regs, int num_regs)
{
    map->lock(map->lock_arg);
    int ret = _regmap_multi_reg_write(map, regs, num_regs);
    map->unlock(map->lock_arg);
    return ret;
}

int regmap_multi_reg_write_bypassed(regmap *map, const reg_sequence *regs, int num_regs)
{
    map->lock(map->lock_arg);
    // The earlier setting is saved and put back, not simply cleared, because the map may already
    // have been in bypass mode.
    bool bypass = map->cache_bypass;
    map->cache_bypass = true;
    int ret = _regmap_multi_reg_write(map, regs, num_regs);
    map->cache_bypass = bypass;
    map->unlock(map->lock_arg);
    return ret;
}

// Appends the entries to the map's patch and writes them to the device at once, without storing
// them in the cache. The entries stay in the patch even if this write fails.
int regmap_register_patch(regmap *map, const reg_sequence *regs, int num_regs)
{
    if (num_regs <= 0) {
        WARN_ONCE(1, "invalid registers number (%d)\n", num_regs);
        return 0;
    }
    auto *p = static_cast<reg_sequence *>(
        krealloc(map->patch, (map->patch_regs + num_regs) * sizeof(reg_sequence), GFP_KERNEL));
    // map->patch is replaced only after success, because a failed krealloc leaves the old block
    // valid and it still holds the earlier entries.
    if (!p)
        return -ENOMEM;
    memcpy(p + map->patch_regs, regs, num_regs * sizeof(reg_sequence));
    map->patch = p;
    map->patch_regs += num_regs;

    map->lock(map->lock_arg);
    bool bypass = map->cache_bypass;
    map->cache_bypass = true;
    map->async = true;
    int ret = _regmap_multi_reg_write(map, regs, num_regs);
    map->async = false;
    map->cache_bypass = bypass;
    map->unlock(map->lock_arg);
    // The writes may have been queued asynchronously, so this waits for them, after the map lock
    // has been released.
    regmap_async_complete(map);
    return ret;
}

// ---- Asynchronous completion -------------------------------------------------------------------

void regmap_async_complete_cb(regmap_async *async, int ret)
{
    regmap *map = async->map;
    unsigned long flags;
    // The interrupt-saving lock lets a bus report completion from interrupt context.
    spin_lock_irqsave(&map->async_lock, flags);
    async_list_del(&async->list);
    async_list_add_tail(&async->list, &map->async_free);
    // Emptiness and the error are settled under the same lock that the waiter takes, so a waiter
    // that sees an empty list also sees the error of the last write.
    bool wake = async_list_empty(&map->async_list);
    if (ret)
        map->async_ret = ret;
    spin_unlock_irqrestore(&map->async_lock, flags);
    if (wake)
        wake_up(&map->async_waitq);
}

namespace {

bool regmap_async_is_done(regmap *map)
{
    unsigned long flags;
    spin_lock_irqsave(&map->async_lock, flags);
    bool done = async_list_empty(&map->async_list);
    spin_unlock_irqrestore(&map->async_lock, flags);
    return done;
}

} // namespace

// Waits until no write is in flight, then returns the most recently recorded error and clears it,
// so a failure is reported once. With several failures, the later one has replaced the earlier.
int regmap_async_complete(regmap *map)
{
    if (!map->bus || !map->bus->async_write)
        return 0;
    // The condition is evaluated again after each wake-up and takes async_lock itself, so the lock
    // must not be held here.
    wait_event(map->async_waitq, regmap_async_is_done(map));
    unsigned long flags;
    spin_lock_irqsave(&map->async_lock, flags);
    int ret = map->async_ret;
    map->async_ret = 0;
    spin_unlock_irqrestore(&map->async_lock, flags);
    return ret;
}

} // namespace vorel
