// Register access for SDIO function drivers: the host claim, enabling a function, its block
// size, byte, word and block transfers, function 0's registers, and the host's power flags.
// Every call but the claim itself expects the host claimed.
#include "core.h"

#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/printk.h>

namespace vorel {

// The claim covers the whole host, so it also holds off the card's other functions. A null func
// only warns and claims nothing, and sdio_release_host mirrors that.
void sdio_claim_host(sdio_func *func)
{
    if (WARN_ON(!func))
        return;
    mmc_claim_host(func->card->host);
}

void sdio_release_host(sdio_func *func)
{
    if (WARN_ON(!func))
        return;
    mmc_release_host(func->card->host);
}

// The function's bit in the I/O enable register set or cleared.
static int sdio_set_ioex(sdio_func *func, bool enable)
{
    u8 reg;
    // The register holds one bit per function, so it is read first to preserve the others. The
    // host claim keeps another function's update from falling between the read and the write. For
    // function 2 the mask is 0x04, turning 0x02 into 0x06.
    int ret = mmc_io_rw_direct(func->card, 0, 0, SDIO_CCCR_IOEx, 0, &reg);
    if (ret)
        return ret;
    if (enable)
        reg |= u8(1u << func->num);
    else
        reg &= u8(~(1u << func->num));
    return mmc_io_rw_direct(func->card, 1, 0, SDIO_CCCR_IOEx, reg, nullptr);
}

// Returns 0 once the card reports the function ready. On -ETIME the enable bit remains set until
// sdio_disable_func clears it.
int sdio_enable_func(sdio_func *func)
{
    if (!func)
        return -EINVAL;
    int ret = sdio_set_ioex(func, true);
    if (ret)
        return ret;
    u8 reg;
    // The card says when the function is ready; polled without sleeping.
    unsigned long timeout = jiffies + msecs_to_jiffies(func->enable_timeout);
    for (;;) {
        ret = mmc_io_rw_direct(func->card, 0, 0, SDIO_CCCR_IORx, 0, &reg);
        if (ret)
            return ret;
        if (reg & (1u << func->num))
            return 0;
        // Checked after the ready bit, so the register is read at least once even with a zero
        // timeout.
        if (time_after(jiffies, timeout))
            return -ETIME;
    }
}

int sdio_disable_func(sdio_func *func)
{
    if (!func)
        return -EINVAL;
    // Returns once the bit is written, without waiting for the ready bit to drop.
    return sdio_set_ioex(func, false);
}

// A size of 0 asks for the default, which is what the bus sets before each driver's probe. An
// explicit size is checked against the host's limit only, not against func->max_blksize.
int sdio_set_block_size(sdio_func *func, unsigned blksz)
{
    mmc_host *host = func->card->host;
    if (blksz > host->max_blk_size)
        return -EINVAL;
    // The smallest of the three limits: a function maximum of 2048 and a host maximum of 1024
    // still give 512.
    if (blksz == 0)
        blksz = min(min(func->max_blksize, host->max_blk_size), 512u);
    // The size goes out as two single-byte writes, low byte first: 512 is sent as 0x00, then 0x02.
    int ret = mmc_io_rw_direct(func->card, 1, 0, SDIO_FBR_BASE(func->num) + SDIO_FBR_BLKSIZE, u8(blksz), nullptr);
    if (ret)
        return ret;
    ret = mmc_io_rw_direct(func->card, 1, 0, SDIO_FBR_BASE(func->num) + SDIO_FBR_BLKSIZE + 1, u8(blksz >> 8),
                           nullptr);
    if (ret)
        return ret;
    // Updated only after both writes succeed, because the transfer code splits its requests by
    // this value.
    func->cur_blksize = blksz;
    return 0;
}

// The most bytes one byte-mode CMD53 moves.
static unsigned sdio_max_byte_size(const sdio_func *func)
{
    // The limit is the smallest of the host's block size, the function's maximum (or its current
    // block size, with the quirk) and 512, or 511 for cards that cannot take 512.
    unsigned mval = func->card->host->max_blk_size;
    if (func->card->quirks & MMC_QUIRK_BLKSZ_FOR_BYTE_MODE)
        mval = min(mval, func->cur_blksize);
    else
        mval = min(mval, func->max_blksize);
    if (func->card->quirks & MMC_QUIRK_BROKEN_BYTE_MODE_512)
        return min(mval, 511u);
    return min(mval, 512u);
}

// Gives a size, at least sz, that can be moved in few requests. The caller's buffer must have room
// for the padding. With a 512-byte limit, 101 becomes 104 and goes out as one byte-mode transfer.
unsigned sdio_align_size(sdio_func *func, unsigned sz)
{
    unsigned orig_sz = sz;
    sz = (sz + 3) & ~3u;
    if (sz <= sdio_max_byte_size(func))
        return sz;
    if (func->card->cccr.multi_block) {
        // Needs a nonzero cur_blksize, which sdio_set_block_size provides.
        if ((sz % func->cur_blksize) == 0)
            return sz;
        // Rounds up to whole blocks: 1025 bytes with 512-byte blocks become 1536, or three blocks.
        unsigned blk_sz = ((sz + func->cur_blksize - 1) / func->cur_blksize) * func->cur_blksize;
        blk_sz = (blk_sz + 3) & ~3u;
        // Still one request of whole blocks.
        if (blk_sz <= sdio_max_byte_size(func) ||
            blk_sz / func->cur_blksize <= min(func->card->host->max_blk_count, 511u))
            return blk_sz;
        // Whole blocks, then the rest in byte mode.
        unsigned byte_sz = ((orig_sz % func->cur_blksize) + 3) & ~3u;
        // If the host takes only two blocks of 512 per request, 1101 bytes become 1024 plus a
        // remainder of 77 padded to 80, so 1104.
        if (byte_sz <= sdio_max_byte_size(func))
            return (orig_sz / func->cur_blksize) * func->cur_blksize + byte_sz;
    } else {
        unsigned chunk = sdio_max_byte_size(func);
        // Without block mode the data goes in byte-mode chunks. Padding the last one helps only if
        // full chunks are multiples of 4: a chunk of 512 turns 1026 into 1028, while 511 leaves
        // the size unchanged.
        if ((chunk & 3) == 0) {
            unsigned byte_sz = ((orig_sz % chunk) + 3) & ~3u;
            if (byte_sz <= chunk)
                return (orig_sz / chunk) * chunk + byte_sz;
        }
    }
    return orig_sz;
}

// Whole blocks while at least one block is left (with multi-block support and more than one
// byte-mode transfer's worth), then the rest in byte-mode pieces.
static int sdio_io_rw_ext_helper(sdio_func *func, int write, unsigned addr, int incr_addr, u8 *buf,
                                 unsigned size)
{
    // The function number is a three-bit field in the SDIO commands, so 7 is the highest.
    if (!func || func->num > 7)
        return -EINVAL;
    int ret;
    if (func->card->cccr.multi_block && size > sdio_max_byte_size(func)) {
        // The block count in CMD53 has nine bits, which caps one request at 511 blocks even if the
        // host allows more.
        unsigned max_blocks = min(func->card->host->max_blk_count, 511u);
        while (size >= func->cur_blksize) {
            // With 512-byte blocks, 1500 bytes go out as two blocks (1024) and the remaining 476
            // in byte mode below.
            unsigned blocks = min(size / func->cur_blksize, max_blocks);
            ret = mmc_io_rw_extended(func->card, write, func->num, addr, incr_addr, buf, blocks, func->cur_blksize);
            if (ret)
                return ret;
            unsigned moved = blocks * func->cur_blksize;
            size -= moved;
            buf += moved;
            // With a fixed address, as for a FIFO register, only the buffer advances.
            if (incr_addr)
                addr += moved;
        }
    }
    // Also carries the whole transfer if block mode was not used. A size of 0 sends no command and
    // returns 0.
    while (size > 0) {
        unsigned n = min(size, sdio_max_byte_size(func));
        // A block count of 0 selects byte mode, with n as the number of bytes.
        ret = mmc_io_rw_extended(func->card, write, func->num, addr, incr_addr, buf, 0, n);
        if (ret)
            return ret;
        size -= n;
        buf += n;
        if (incr_addr)
            addr += n;
    }
    return 0;
}

// Returns 0xff on failure, which is also a valid register value; only err_ret tells them apart.
// err_ret may be null if the caller does not care.
u8 sdio_readb(sdio_func *func, unsigned addr, int *err_ret)
{
    u8 val = 0xff;
    int ret = func ? mmc_io_rw_direct(func->card, 0, func->num, addr, 0, &val) : -EINVAL;
    if (err_ret)
        *err_ret = ret;
    return ret ? 0xff : val;
}

void sdio_writeb(sdio_func *func, u8 b, unsigned addr, int *err_ret)
{
    int ret = func ? mmc_io_rw_direct(func->card, 1, func->num, addr, b, nullptr) : -EINVAL;
    if (err_ret)
        *err_ret = ret;
}

// Write and read-back are one CMD52, so no other access can come between them.
u8 sdio_writeb_readb(sdio_func *func, u8 write_byte, unsigned addr, int *err_ret)
{
    u8 val = 0xff;
    int ret = func ? mmc_io_rw_direct(func->card, 1, func->num, addr, write_byte, &val) : -EINVAL;
    if (err_ret)
        *err_ret = ret;
    return ret ? 0xff : val;
}

int sdio_memcpy_fromio(sdio_func *func, void *dst, unsigned addr, int count)
{
    return sdio_io_rw_ext_helper(func, 0, addr, 1, static_cast<u8 *>(dst), unsigned(count));
}

int sdio_memcpy_toio(sdio_func *func, unsigned addr, const void *src, int count)
{
    // The const is cast away only because the helper takes one buffer type for both directions.
    return sdio_io_rw_ext_helper(func, 1, addr, 1, static_cast<u8 *>(const_cast<void *>(src)), unsigned(count));
}

// Unlike sdio_memcpy_fromio, every byte comes from the same address, as when draining a FIFO.
int sdio_readsb(sdio_func *func, void *dst, unsigned addr, int count)
{
    return sdio_io_rw_ext_helper(func, 0, addr, 0, static_cast<u8 *>(dst), unsigned(count));
}

int sdio_writesb(sdio_func *func, unsigned addr, const void *src, int count)
{
    return sdio_io_rw_ext_helper(func, 1, addr, 0, static_cast<u8 *>(const_cast<void *>(src)), unsigned(count));
}

// tmpbuf is shared by the word and long accessors of this function, so the host claim must be held
// to keep two callers from overwriting each other's bytes.
u16 sdio_readw(sdio_func *func, unsigned addr, int *err_ret)
{
    int ret = func ? sdio_memcpy_fromio(func, func->tmpbuf, addr, 2) : -EINVAL;
    if (err_ret)
        *err_ret = ret;
    if (ret)
        return 0xffff;
    return u16(func->tmpbuf[0] | func->tmpbuf[1] << 8);
}

void sdio_writew(sdio_func *func, u16 b, unsigned addr, int *err_ret)
{
    int ret = -EINVAL;
    if (func) {
        // Stored byte by byte, so the order on the bus does not depend on the CPU: 0x1234 is sent
        // as 34 12.
        func->tmpbuf[0] = u8(b);
        func->tmpbuf[1] = u8(b >> 8);
        ret = sdio_memcpy_toio(func, addr, func->tmpbuf, 2);
    }
    if (err_ret)
        *err_ret = ret;
}

u32 sdio_readl(sdio_func *func, unsigned addr, int *err_ret)
{
    int ret = func ? sdio_memcpy_fromio(func, func->tmpbuf, addr, 4) : -EINVAL;
    if (err_ret)
        *err_ret = ret;
    if (ret)
        return 0xffffffff;
    const u8 *p = func->tmpbuf;
    // The widening to u32 comes before the shifts, so a top byte of 0x80 or more does not shift
    // into the sign bit of an int.
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

void sdio_writel(sdio_func *func, u32 b, unsigned addr, int *err_ret)
{
    int ret = -EINVAL;
    if (func) {
        // Lowest byte first: 0x12345678 fills tmpbuf with 78 56 34 12.
        for (unsigned i = 0; i < 4; i++)
            func->tmpbuf[i] = u8(b >> (8 * i));
        ret = sdio_memcpy_toio(func, addr, func->tmpbuf, 4);
    }
    if (err_ret)
        *err_ret = ret;
}

u8 sdio_f0_readb(sdio_func *func, unsigned addr, int *err_ret)
{
    u8 val = 0xff;
    int ret = func ? mmc_io_rw_direct(func->card, 0, 0, addr, 0, &val) : -EINVAL;
    if (err_ret)
        *err_ret = ret;
    return ret ? 0xff : val;
}

// Addresses 0xf0 to 0xff are open to writes; others need MMC_QUIRK_LENIENT_FN0 on the card and
// otherwise give -EINVAL without bus traffic. sdio_f0_readb has no such limit.
void sdio_f0_writeb(sdio_func *func, u8 b, unsigned addr, int *err_ret)
{
    int ret;
    if (!func)
        ret = -EINVAL;
    else if ((addr < 0xf0 || addr > 0xff) && !(func->card->quirks & MMC_QUIRK_LENIENT_FN0))
        ret = -EINVAL; // only the vendor area is the function driver's to write
    else
        ret = mmc_io_rw_direct(func->card, 1, 0, addr, b, nullptr);
    if (err_ret)
        *err_ret = ret;
}

u32 sdio_get_host_pm_caps(sdio_func *func) { return func ? func->card->host->pm_caps : 0; }

int sdio_set_host_pm_flags(sdio_func *func, u32 flags)
{
    if (!func)
        return -EINVAL;
    mmc_host *host = func->card->host;
    // One unsupported flag rejects the whole request: capabilities 0x1 with flags 0x3 leave 0x2
    // over and change nothing. Accepted flags add to those already set.
    if (flags & ~host->pm_caps)
        return -EINVAL;
    host->pm_flags |= flags;
    return 0;
}

// A plain flag on the host, not a count, so one sdio_retune_crc_enable undoes any number of
// disables, including those made through other functions.
void sdio_retune_crc_disable(sdio_func *func) { func->card->host->retune_crc_disable = true; }

void sdio_retune_crc_enable(sdio_func *func) { func->card->host->retune_crc_disable = false; }

void sdio_retune_hold_now(sdio_func *func)
{
    mmc_host *host = func->card->host;
    // Drops a pending request for an immediate retune before taking the hold. Pair each call with
    // sdio_retune_release.
    host->retune_now = false;
    mmc_retune_hold(host);
}

void sdio_retune_release(sdio_func *func) { mmc_retune_release(func->card->host); }

} // namespace vorel
