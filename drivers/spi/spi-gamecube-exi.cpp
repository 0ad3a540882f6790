// The EXI bus "exi-spi": each of the three channels is an SPI controller with three chip
// selects, moving data by immediate cycles of up to four bytes through the channel's data
// register and, for the 32-byte-aligned middle of a long one-way transfer, by DMA.  At probe the memory-card slots (device 0 of channels 0 and 1) are examined when
// their attached bit is set: a device whose EXI ID is not one of the known ones and that answers
// the USB Gecko's identify exchange becomes an "exi-usb-gecko" SPI device, and one that answers
// an SD card's SPI-mode reset (CMD0) with the idle response an "mmc-spi-slot" device.  Every
// register sequence of a channel runs under its controller's I/O lock.
#include "spi-gamecube-exi.h"

#include <asm/delay.h>
#include <asm/io.h>
#include <asm/page.h>
#include <vorel/dma-mapping.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/io.h>
#include <vorel/jiffies.h>
#include <vorel/of.h>
#include <vorel/platform_device.h>
#include <vorel/printk.h>
#include <vorel/mmc/host.h>
#include <vorel/slab.h>
#include <vorel/spi/mmc_spi.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <vorel/vmalloc.h>

namespace vorel {

constexpr unsigned EXI_CSR = 0x00, EXI_MAR = 0x04, EXI_LENGTH = 0x08, EXI_CR = 0x0c, EXI_DATA = 0x10;
constexpr u32 EXI_CSR_KEEP = 0x405; // the three enable bits, written back unchanged
constexpr u32 EXI_CSR_TCINTMASK = 0x4; // transfer-complete interrupt enable
constexpr u32 EXI_CSR_TCINT = 0x8;     // transfer complete (write 1 to acknowledge)
constexpr u32 EXI_CSR_PENDING = 0x80a; // the write-1-to-acknowledge bits
constexpr u32 EXI_CSR_EXT = 0x1000;  // a device is attached
constexpr u32 EXI_CR_TSTART = 0x1;
constexpr u32 EXI_CR_DMA = 0x2;
constexpr unsigned EXI_DMA_ALIGN = 32;
constexpr unsigned long EXI_DMA_TIMEOUT = 2000; // jiffies
constexpr unsigned EXI_DIR_READ = 0, EXI_DIR_WRITE = 1, EXI_DIR_RW = 2;
constexpr u32 EXI_MAX_SPEED = 32000000;

static const exi_id_entry exi_ids[] = {
    {0xFFFF1698, "GameCube Mask ROM/RTC/SRAM/UART", "gamecube-rtc", 0 << 4},
    {0xFFFF2843, "GameCube Mask ROM/RTC/SRAM/UART", "gamecube-rtc", 0 << 4},
    {0xFFFFF308, "Wii Mask ROM/RTC/SRAM/UART", "gamecube-rtc", 0 << 4},
    {0x00000004, "Memory Card 59", "gamecube-memory-card", 0 << 4},
    {0x00000008, "Memory Card 123", "gamecube-memory-card", 0 << 4},
    {0x00000010, "Memory Card 251", "gamecube-memory-card", 0 << 4},
    {0x00000020, "Memory Card 507", "gamecube-memory-card", 0 << 4},
    {0x00000040, "Memory Card 1019", "gamecube-memory-card", 0 << 4},
    {0x00000080, "Memory Card 2043", "gamecube-memory-card", 0 << 4},
    {0x01010000, "USB Adapter", "", 0 << 4},
    {0x01020000, "NPDP GDEV", "", 0 << 4},
    {0x02020000, "Modem", "", 0 << 4},
    {0x03010000, "Marlin?", "", 0 << 4},
    {0x04020200, "BroadBand Adapter (DOL-015)", "gamecube-bba", 5 << 4},
    {0x04120000, "AD16", "", 0 << 4},
    {0x05070000, "IS Viewer", "", 0 << 4},
    {0x0A000000, "Microphone (DOL-022)", "gamecube-microphone", 4 << 4},
    {0, nullptr, "", 0},
};

const exi_id_entry *exi_find_id(u32 id)
{
    for (const exi_id_entry *e = exi_ids; e->type; e++)
        if (e->id == id)
            return e;
    return nullptr;
}

// From the top: the adapters run at the fastest clocks.
unsigned exi_clock_code(u32 hz)
{
    static constexpr u32 limits[] = {2000000, 3000000, 5000000, 9000000, 17000000, 33000000};
    unsigned code = 6;
    while (code > 0 && hz < limits[code - 1])
        code--;
    return code;
}

// The clock code of a rate, the last rate's code kept: a device's commands all ask for the same
// rate.  The channel starts zeroed, and 0 Hz is code 0.
static __always_inline unsigned exi_channel_clock_code(exi_channel *ch, u32 hz)
{
    if (hz != ch->code_hz) {
        ch->code_of_hz = u8(exi_clock_code(hz));
        ch->code_hz = hz;
    }
    return ch->code_of_hz;
}

// Both accessors begin with a full barrier (sync).
static u32 exi_read(exi_channel *ch, unsigned reg) { return in_be32(reinterpret_cast<volatile u32 *>(ch->regs + reg)); }

static void exi_write(exi_channel *ch, unsigned reg, u32 v)
{
    out_be32(reinterpret_cast<volatile u32 *>(ch->regs + reg), v);
}

// The selection routines run with the I/O lock held (interrupts off).
static noinline void exi_bad_selection(unsigned cs, unsigned clk)
{
    pr_warn("exi-spi: bad selection cs %u clock %u\n", cs, clk);
}

// The CSR word that selects chip select cs at clock code clk.
static __always_inline u32 exi_select_word(exi_channel *ch, unsigned cs, unsigned clk)
{
    return (clk << 4) | (1u << (7 + cs)) | (exi_read(ch, EXI_CSR) & EXI_CSR_KEEP);
}

// Selects the chip and records its clock; false (nothing done) for a chip select or clock code
// the channel does not have.
static __always_inline bool exi_try_select(exi_channel *ch, unsigned cs, unsigned clk)
{
    if (clk > 5 || cs > 2)
        return false;
    exi_write(ch, EXI_CSR, exi_select_word(ch, cs, clk));
    ch->clock[cs] = u8(clk);
    return true;
}

static void exi_select(exi_channel *ch, unsigned cs, unsigned clk)
{
    if (!exi_try_select(ch, cs, clk))
        exi_bad_selection(cs, clk);
}

// The clock runs with no chip-select line asserted.
static void exi_select_clock(exi_channel *ch, unsigned clk)
{
    if (clk > 5) {
        pr_warn("exi-spi: bad clock %u\n", clk);
        return;
    }
    exi_write(ch, EXI_CSR, (clk << 4) | (exi_read(ch, EXI_CSR) & EXI_CSR_KEEP));
}

static void exi_deselect(exi_channel *ch) { exi_write(ch, EXI_CSR, exi_read(ch, EXI_CSR) & EXI_CSR_KEEP); }

// Sets and clears CSR bits, acknowledging only the pending bits in `set`.
static void exi_csr_update(exi_channel *ch, u32 clear, u32 set)
{
    exi_write(ch, EXI_CSR, (exi_read(ch, EXI_CSR) & ~EXI_CSR_PENDING & ~clear) | set);
}

// The bytes of an immediate cycle in the data register, most significant byte first.
static __always_inline u32 exi_pack(const u8 *out, unsigned len)
{
    u32 data = u32(out[0]) << 24;
    if (len > 1)
        data |= u32(out[1]) << 16;
    if (len > 2)
        data |= u32(out[2]) << 8;
    if (len > 3)
        data |= out[3];
    return data;
}

static __always_inline void exi_unpack(u8 *in, u32 data, unsigned len)
{
    in[0] = u8(data >> 24);
    if (len > 1)
        in[1] = u8(data >> 16);
    if (len > 2)
        in[2] = u8(data >> 8);
    if (len > 3)
        in[3] = u8(data);
}

// A transfer still running on the channel is waited for, with a warning.
static noinline void exi_wait_busy(exi_channel *ch)
{
    pr_warn("exi-spi: channel %u busy\n", ch->num);
    while (exi_read(ch, EXI_CR) & EXI_CR_TSTART)
        cpu_relax();
}

static __always_inline void exi_wait_idle(exi_channel *ch)
{
    if (exi_read(ch, EXI_CR) & EXI_CR_TSTART)
        exi_wait_busy(ch);
}

// An immediate cycle of 1 to 4 bytes started on the idle channel: the bytes of tx (most
// significant byte first on the wire) sent, the answer kept for rx, or both.
static __always_inline void exi_imm_start(exi_channel *ch, const u8 *tx, const u8 *rx, unsigned len)
{
    unsigned dir = tx && rx ? EXI_DIR_RW : tx ? EXI_DIR_WRITE : EXI_DIR_READ;
    exi_write(ch, EXI_DATA, tx ? exi_pack(tx, len) : 0);
    exi_write(ch, EXI_CR, ((len - 1) << 4) | (dir << 2) | EXI_CR_TSTART);
}

// The cycle's end waited for, and the bytes it received stored at rx (when there is one).
static __always_inline void exi_imm_finish(exi_channel *ch, u8 *rx, unsigned len)
{
    while (exi_read(ch, EXI_CR) & EXI_CR_TSTART)
        cpu_relax();
    if (rx)
        exi_unpack(rx, exi_read(ch, EXI_DATA), len);
}

// Cycles of up to 4 bytes; the direction is the same for all.  While a cycle is on the wire
// the next one's bytes are counted off, so that work overlaps the transfer.
static __always_inline int exi_imm_buf(exi_channel *ch, const u8 *tx, u8 *rx, unsigned len)
{
    if (!tx && !rx)
        return -EINVAL;
    if (len && !ch)
        return -EINVAL;
    while (len) {
        unsigned n = min(len, 4u);
        exi_wait_idle(ch);
        exi_imm_start(ch, tx, rx, n);
        len -= n;
        if (tx)
            tx += n;
        exi_imm_finish(ch, rx, n);
        if (rx)
            rx += n;
    }
    return 0;
}

// A DMA cycle of the 32-byte-aligned buffer p (len a multiple of 32) from the selected device
// (to_memory) or to it, completion polled on CR for at most 2000 jiffies.  A buffer the bus
// cannot reach at a 32-byte-aligned address goes by immediate cycles instead.
static int exi_dma(exi_channel *ch, u8 *p, unsigned len, bool to_memory)
{
    device *dev = &ch->host->pdev->dev;
    if (is_vmalloc_addr(p)) {
        pr_warn_once("%s %s: rejecting DMA map of vmalloc memory\n", dev_driver_string(dev), dev_name(dev));
        return -EIO;
    }
    dma_direction dir = to_memory ? DIR_FROM_DEVICE : DIR_TO_DEVICE;
    dma_addr_t bus = dma_map_phys(dev, __pa(p), len, dir, 0);
    if (dma_mapping_error(dev, bus))
        return -EIO;
    if (bus % EXI_DMA_ALIGN) {
        dma_unmap_phys(dev, bus, len, dir, 0);
        return to_memory ? exi_imm_buf(ch, nullptr, p, len) : exi_imm_buf(ch, p, nullptr, len);
    }
    // While receiving the channel drives the line high.
    exi_write(ch, EXI_DATA, 0xffffffff);
    exi_write(ch, EXI_MAR, u32(bus));
    exi_write(ch, EXI_LENGTH, len);
    exi_csr_update(ch, 0, EXI_CSR_TCINTMASK);
    exi_write(ch, EXI_CR, EXI_CR_DMA | EXI_CR_TSTART | ((to_memory ? EXI_DIR_READ : EXI_DIR_WRITE) << 2));
    exi_csr_update(ch, EXI_CSR_TCINTMASK, 0);
    // Interrupts are off (the I/O lock), so the time limit runs on the monotonic clock.
    u64 deadline = ktime_get_ns() + EXI_DMA_TIMEOUT * TICK_NSEC;
    int err = 0;
    while (exi_read(ch, EXI_CR) & EXI_CR_TSTART) {
        if (ktime_get_ns() > deadline) {
            pr_err("Channel %d DMA transfer timed out\n", int(ch->num));
            err = -ETIMEDOUT;
            break;
        }
        cpu_relax();
    }
    exi_csr_update(ch, 0, EXI_CSR_TCINT);
    dma_unmap_phys(dev, bus, len, dir, 0);
    return err;
}

static exi_channel *exi_channel_of(spi_controller *ctlr) { return static_cast<exi_channel *>(spi_controller_get_devdata(ctlr)); }

// The chip select of an SD slot: the clock alone for the inverted polarity, and eight clocks
// after the select goes inactive.
static noinline void exi_spi_set_cs_sd(exi_channel *ch, spi_device *spi, unsigned cs, bool asserted)
{
    unsigned clk = exi_channel_clock_code(ch, spi->max_speed_hz);
    bool clock_only = false;
    if (asserted && (spi->mode & SPI_CS_HIGH)) {
        // The SD host flips the polarity to clock the card with its chip select inactive.
        exi_select_clock(ch, clk);
        ch->clock[cs] = u8(clk);
        clock_only = true;
    } else if (asserted) {
        exi_select(ch, cs, clk);
    } else {
        exi_deselect(ch);
        // Eight clocks after the chip select goes inactive, which an SD card needs.
        static constexpr u8 ones = 0xff;
        u8 in;
        exi_select_clock(ch, clk);
        exi_imm_buf(ch, &ones, &in, 1);
        exi_deselect(ch);
    }
    ch->selected[cs] = asserted;
    ch->clock_only[cs] = clock_only;
}

// A selection exi_select refuses: its warning, and the chip select recorded as asserted.
static noinline void exi_spi_set_cs_refused(exi_channel *ch, unsigned cs, unsigned clk)
{
    exi_bad_selection(cs, clk);
    ch->selected[cs] = true;
    ch->clock_only[cs] = false;
}

// The common case (no SD slot) makes no call, so that it needs no frame of its own.
void exi_spi_set_cs(spi_device *spi, bool level)
{
    exi_channel *ch = exi_channel_of(spi->controller);
    unsigned cs = spi_get_chipselect(spi, 0);
    bool asserted = (spi->mode & SPI_CS_HIGH) ? level : !level;
    if (ch->sd_slot[cs])
        return exi_spi_set_cs_sd(ch, spi, cs, asserted);
    if (asserted) {
        unsigned clk = exi_channel_clock_code(ch, spi->max_speed_hz);
        if (!exi_try_select(ch, cs, clk))
            return exi_spi_set_cs_refused(ch, cs, clk);
    } else {
        exi_deselect(ch);
    }
    ch->selected[cs] = asserted;
    ch->clock_only[cs] = false;
}

static int exi_transfer_long(exi_channel *ch, const u8 *tx, u8 *rx, unsigned len);

// The selection again with the transfer's clock (unless it already runs at that clock).
static __always_inline void exi_reclock(exi_channel *ch, spi_device *spi, spi_transfer *xfer, unsigned cs)
{
    if (!ch->selected[cs])
        return;
    unsigned clk = exi_channel_clock_code(ch, xfer->speed_hz ? xfer->speed_hz : spi->max_speed_hz);
    if (ch->clock[cs] == clk)
        return;
    if (ch->clock_only[cs]) {
        exi_select_clock(ch, clk);
        ch->clock[cs] = u8(clk);
    } else {
        exi_select(ch, cs, clk);
    }
}

// Transfers of more than one cycle, and a cycle that needs the clock changed or finds the
// channel busy.
static noinline int exi_transfer_many(exi_channel *ch, spi_device *spi, spi_transfer *xfer)
{
    auto *tx = static_cast<const u8 *>(xfer->tx_buf);
    auto *rx = static_cast<u8 *>(xfer->rx_buf);
    unsigned len = xfer->len;
    if (len && !tx && !rx)
        return -EINVAL;
    exi_reclock(ch, spi, xfer, spi_get_chipselect(spi, 0));
    if (!tx != !rx && len >= EXI_DMA_ALIGN)
        return exi_transfer_long(ch, tx, rx, len);
    return exi_imm_buf(ch, tx, rx, len);
}

// One cycle of up to four bytes (a device's command) goes straight through when the channel
// already runs at the transfer's clock and is idle; anything else takes the general path,
// which looks at both again.  The straight path makes no call but its last, so that it needs
// no frame of its own.
int exi_spi_transfer_one(spi_controller *ctlr, spi_device *spi, spi_transfer *xfer)
{
    exi_channel *ch = exi_channel_of(ctlr);
    unsigned len = xfer->len;
    auto *tx = static_cast<const u8 *>(xfer->tx_buf);
    auto *rx = static_cast<u8 *>(xfer->rx_buf);
    unsigned cs = spi_get_chipselect(spi, 0);
    if (len - 1 >= 4 || (!tx && !rx) ||
        (ch->selected[cs] && ch->clock[cs] != exi_channel_clock_code(ch, xfer->speed_hz ? xfer->speed_hz : spi->max_speed_hz)) ||
        (exi_read(ch, EXI_CR) & EXI_CR_TSTART))
        return exi_transfer_many(ch, spi, xfer);
    exi_imm_start(ch, tx, rx, len);
    exi_imm_finish(ch, rx, len);
    return 0;
}

// A device's command whole: the selection, one immediate cycle of up to four bytes and the
// deselection, as exi_spi_set_cs, exi_spi_transfer_one and exi_spi_set_cs again make them for
// a device that is not an SD card, when the cycle runs at the selection's clock and the channel
// is idle.  Anything else is left to those steps (nothing done, 1).
int exi_spi_transfer_one_selected(spi_controller *ctlr, spi_device *spi, spi_transfer *xfer)
{
    exi_channel *ch = exi_channel_of(ctlr);
    unsigned cs = spi_get_chipselect(spi, 0);
    unsigned len = xfer->len;
    auto *tx = static_cast<const u8 *>(xfer->tx_buf);
    auto *rx = static_cast<u8 *>(xfer->rx_buf);
    if (cs > 2 || ch->sd_slot[cs] || len - 1 >= 4 || (!tx && !rx))
        return 1;
    unsigned clk = exi_channel_clock_code(ch, spi->max_speed_hz);
    u32 hz = xfer->speed_hz ? xfer->speed_hz : spi->max_speed_hz;
    if (clk > 5 || (hz != spi->max_speed_hz && exi_clock_code(hz) != clk) || (exi_read(ch, EXI_CR) & EXI_CR_TSTART))
        return 1;
    exi_write(ch, EXI_CSR, exi_select_word(ch, cs, clk));
    // exi_imm_start written out: through the helper the compiler chooses the direction after
    // packing the bytes, a few instructions more on this path, which every console line takes.
    unsigned dir = tx && rx ? EXI_DIR_RW : tx ? EXI_DIR_WRITE : EXI_DIR_READ;
    exi_write(ch, EXI_DATA, tx ? exi_pack(tx, len) : 0);
    exi_write(ch, EXI_CR, ((len - 1) << 4) | (dir << 2) | EXI_CR_TSTART);
    // While the cycle is on the wire: the channel's record as the deselection leaves it, and
    // the deselection's value (the enable bits, which only the processor writes, and it holds
    // the channel with interrupts off).
    ch->clock[cs] = u8(clk);
    ch->selected[cs] = false;
    ch->clock_only[cs] = false;
    u32 idle = exi_read(ch, EXI_CSR) & EXI_CSR_KEEP;
    exi_imm_finish(ch, rx, len);
    exi_write(ch, EXI_CSR, idle);
    return 0;
}

// A one-way transfer of 32 bytes or more: the 32-byte-aligned middle by DMA, the head and the
// tail by immediate cycles.  Kept apart from the short exchanges most transfers are.
static noinline int exi_transfer_long(exi_channel *ch, const u8 *tx, u8 *rx, unsigned len)
{
    u8 *buf = rx ? rx : const_cast<u8 *>(tx);
    uintptr_t a = reinterpret_cast<uintptr_t>(buf);
    uintptr_t start = (a + EXI_DMA_ALIGN - 1) & ~uintptr_t(EXI_DMA_ALIGN - 1);
    uintptr_t end = (a + len) & ~uintptr_t(EXI_DMA_ALIGN - 1);
    if (start < end) {
        int err = exi_imm_buf(ch, tx, rx, unsigned(start - a));
        if (err)
            return err;
        err = exi_dma(ch, reinterpret_cast<u8 *>(start), unsigned(end - start), rx != nullptr);
        if (err)
            return err;
        unsigned done = unsigned(end - a);
        if (tx)
            tx += done;
        else
            rx += done;
        len -= done;
    }
    return exi_imm_buf(ch, tx, rx, len);
}

// A short exchange of the probe at one clock code, under the channel's lock.
static int exi_probe_exchange(exi_channel *ch, unsigned dev, unsigned clk, const u8 *out, unsigned out_len, u8 *in,
                              unsigned in_len, bool rw)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&ch->ctlr->io_lock, flags);
    exi_select(ch, dev, clk);
    int err = 0;
    if (rw) {
        err = exi_imm_buf(ch, out, in, out_len);
    } else {
        if (out_len)
            err = exi_imm_buf(ch, out, nullptr, out_len);
        if (!err && in_len)
            err = exi_imm_buf(ch, nullptr, in, in_len);
    }
    exi_deselect(ch);
    raw_spin_unlock_irqrestore(&ch->ctlr->io_lock, flags);
    return err;
}

// A memory-card slot's SD adapter: the slot's 3.3 V supply, no card-detect line and no
// insertion interrupt the card's host could use, so the host polls for the card.
static const mmc_spi_platform_data exi_sd_slot = {.caps = MMC_CAP_NEEDS_POLL, .ocr_mask = MMC_SPI_OCR_3V3};

// An SD card's SPI-mode reset at one clock code: ten bytes of clock with the chip select
// inactive, then CMD0 and up to 16 bytes for its response; 0 when the card answered idle.
static int exi_probe_sd(exi_channel *ch, unsigned dev, unsigned clk)
{
    static constexpr u8 cmd0[6] = {0x40, 0x00, 0x00, 0x00, 0x00, 0x95};
    static constexpr u8 ones[10] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    u8 in[10];
    unsigned long flags;
    raw_spin_lock_irqsave(&ch->ctlr->io_lock, flags);
    exi_deselect(ch);
    exi_select_clock(ch, clk);
    int err = exi_imm_buf(ch, ones, in, sizeof ones);
    exi_deselect(ch);
    if (!err) {
        exi_select(ch, dev, clk);
        for (unsigned i = 0; i < sizeof cmd0 && !err; i++)
            err = exi_imm_buf(ch, &cmd0[i], nullptr, 1);
        u8 r = 0xff;
        for (unsigned i = 0; !err && i < 16; i++) {
            err = exi_imm_buf(ch, &ones[0], &r, 1);
            if (!(r & 0x80))
                break;
        }
        if (!err && (r & 0x80))
            err = -ETIMEDOUT;
        else if (!err && r != 0x01)
            err = -ENODEV;
        exi_deselect(ch);
    }
    raw_spin_unlock_irqrestore(&ch->ctlr->io_lock, flags);
    return err;
}

// Examines one slot and adds the device found there.  Devices that report an ID are only
// named; the slot gets a device when it holds a USB Gecko or an SD card.
void exi_probe(exi_host *host, unsigned channel, unsigned dev)
{
    exi_channel *ch = &host->channels[channel];
    device *pdev = &host->pdev->dev;
    static constexpr u8 zero[2] = {0, 0};
    u8 idb[4] = {};
    if (exi_probe_exchange(ch, dev, 3, zero, 2, idb, 4, false))
        return;
    u32 id = u32(idb[0]) << 24 | u32(idb[1]) << 16 | u32(idb[2]) << 8 | idb[3];
    if (ch->devs[dev])
        return;
    const exi_id_entry *entry = exi_find_id(id);
    if (entry)
        dev_info(pdev, "[%d:%d]: Got ID: 0x%08x, device type: %s, modalias: %s\n", int(channel), int(dev), id,
                 entry->type, entry->modalias);
    else
        dev_info(pdev, "[%d:%d]: Bogus ID: 0x%08x, trying exi_probe_noid\n", int(channel), int(dev), id);
    const char *modalias;
    unsigned speed_code;
    if (channel == 0 && dev == 1) {
        // The clock chip's slot: whatever it answers, the clock's driver takes it.
        modalias = "gamecube-rtc";
        speed_code = 3;
    } else if (entry) {
        return;
    } else {
        static constexpr u8 identify[2] = {0x90, 0x00};
        u8 reply[2] = {};
        modalias = nullptr;
        if (!exi_probe_exchange(ch, dev, 3, identify, 2, reply, 2, true) &&
            (u32(reply[0]) << 8 | reply[1]) == 0x0470) {
            modalias = "exi-usb-gecko";
            speed_code = 5;
        }
        for (unsigned clk = 0; !modalias && clk <= 2; clk++) {
            if (exi_probe_sd(ch, dev, clk))
                continue;
            dev_info(pdev, "[%d:%d]: SD card detected via SPI CMD0\n", int(channel), int(dev));
            modalias = "mmc-spi-slot";
            speed_code = 4;
        }
        if (!modalias) {
            dev_info(pdev, "[%d:%d]: no supported device detected\n", int(channel), int(dev));
            return;
        }
    }
    dev_info(pdev, "[%d:%d]: new modalias: %s\n", int(channel), int(dev), modalias);
    spi_board_entry info = {};
    strscpy(info.modalias, modalias, sizeof(info.modalias));
    info.chip_select = u16(dev);
    info.bus_num = u16(channel);
    info.max_speed_hz = 1000000u << speed_code;
    info.irq = host->irq;
    info.controller_data = ch->ctlr;
    ch->sd_slot[dev] = !strcmp(modalias, "mmc-spi-slot");
    if (ch->sd_slot[dev])
        info.platform_data = &exi_sd_slot;
    spi_device *spi = spi_new_device(ch->ctlr, &info);
    if (!spi) {
        ch->sd_slot[dev] = false;
        dev_err(pdev, "[%d:%d]: spi_new_device failed\n", int(channel), int(dev));
        return;
    }
    ch->devs[dev] = spi;
    dev_info(pdev, "[%d:%d]: successfully added device\n", int(channel), int(dev));
}

void exi_remove_device(exi_host *host, unsigned channel, unsigned dev)
{
    exi_channel *ch = &host->channels[channel];
    unsigned long flags;
    raw_spin_lock_irqsave(&ch->ctlr->io_lock, flags);
    spi_device *spi = ch->devs[dev];
    ch->devs[dev] = nullptr;
    ch->selected[dev] = false;
    ch->clock_only[dev] = false;
    ch->sd_slot[dev] = false;
    raw_spin_unlock_irqrestore(&ch->ctlr->io_lock, flags);
    if (spi) {
        dev_info(&host->pdev->dev, "[%d:%d]: removed device\n", int(channel), int(dev));
        spi_unregister_device(spi);
    }
}

int exi_spi_probe(platform_device *pdev)
{
    device *dev = &pdev->dev;
    auto *host = static_cast<exi_host *>(devm_kzalloc(dev, sizeof(exi_host), GFP_KERNEL));
    if (!host)
        return -ENOMEM;
    host->pdev = pdev;
    int err = dma_set_mask(dev, DMA_BIT_MASK(32));
    if (!err)
        err = dma_set_coherent_mask(dev, DMA_BIT_MASK(32));
    if (err)
        return dev_err_probe(dev, err, "Failed to set DMA mask\n");
    void *base = devm_platform_ioremap_resource(pdev, 0);
    if (IS_ERR(base))
        return int(PTR_ERR(base));
    host->regs = static_cast<u8 *>(base);
    platform_set_drvdata(pdev, host);

    dev_info(dev, "Registering EXI SPI controllers\n");
    for (unsigned c = 0; c < EXI_CHANNELS; c++) {
        exi_channel *ch = &host->channels[c];
        spi_controller *ctlr = __devm_spi_alloc_controller(dev, 0, false);
        if (!ctlr)
            return -ENOMEM;
        ch->host = host;
        ch->ctlr = ctlr;
        ch->regs = host->regs + c * EXI_CHANNEL_STRIDE;
        ch->num = c;
        ctlr->bus_num = s16(c);
        ctlr->num_chipselect = EXI_DEVICES;
        // Clock phase, and the chip-select polarity flip through which an SD host clocks its
        // card with the chip select inactive (set_cs runs the clock alone then).
        ctlr->mode_bits = SPI_CPHA | SPI_CS_HIGH;
        ctlr->bits_per_word_mask = 0x80;
        ctlr->max_speed_hz = EXI_MAX_SPEED;
        ctlr->set_cs = exi_spi_set_cs;
        ctlr->transfer_one = exi_spi_transfer_one;
        ctlr->transfer_one_selected = exi_spi_transfer_one_selected;
        ctlr->dev.of_node = dev->of_node;
        spi_controller_set_devdata(ctlr, ch);
        // Acknowledge EXI and insertion interrupts, enable the insertion interrupt.
        exi_write(ch, EXI_CSR, c == 0 ? 0x2C02 : 0x0C02);
        exi_write(ch, EXI_MAR, 0);
        exi_write(ch, EXI_LENGTH, 0);
        exi_write(ch, EXI_CR, 0);
        exi_write(ch, EXI_DATA, 0);
        err = devm_spi_register_controller(dev, ctlr);
        if (err)
            return dev_err_probe(dev, err, "Failed to register SPI controller %d\n", int(c));
    }
    // The memory-card slots: probed when something is plugged in.
    for (unsigned c = 0; c < EXI_MEMCARD_SLOTS; c++)
        if (exi_read(&host->channels[c], EXI_CSR) & EXI_CSR_EXT)
            exi_probe(host, c, 0);
    // The real-time clock's slot is always there.
    exi_probe(host, 0, 1);
    return 0;
}

void exi_spi_remove(platform_device *pdev)
{
    auto *host = static_cast<exi_host *>(platform_get_drvdata(pdev));
    dev_info(&pdev->dev, "Removing EXI SPI host\n");
    for (unsigned c = 0; c < EXI_CHANNELS; c++)
        for (unsigned d = 0; d < EXI_DEVICES; d++)
            exi_remove_device(host, c, d);
}

static constexpr of_device_id exi_spi_of_match[] = {
    {.compatible = "nintendo,flipper-exi"},
    {.compatible = "nintendo,hollywood-exi"},
    {.compatible = "nintendo,latte-exi"},
    {},
};

constinit platform_driver exi_spi_driver = {
    .probe = exi_spi_probe,
    .remove = exi_spi_remove,
    .driver = {.name = "exi-spi", .of_match_table = exi_spi_of_match},
};

int exi_spi_driver_init() { return platform_driver_register(&exi_spi_driver); }
device_initcall(exi_spi_driver_init);

} // namespace vorel
