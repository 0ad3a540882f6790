// The EXI bus controller model (see exi.h).
#include "sim/hw/exi.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace sim {

namespace {
// Registers of a channel, by offset / 4.
enum { CSR, MAR, LENGTH, CR, DATA };
// CSR bits the processor writes as they are; the pending bits are write-1-to-clear and the
// attached bit is read-only.
constexpr uint32_t csr_written = EXI_CSR_EXIINTMASK | EXI_CSR_TCINTMASK | EXI_CSR_CLK | EXI_CSR_CS |
                                 EXI_CSR_EXTINTMASK | EXI_CSR_ROMDIS;
constexpr uint32_t csr_w1c = EXI_CSR_EXIINT | EXI_CSR_TCINT | EXI_CSR_EXTINT;
} // namespace

exi::exi(event_clock *clock, uint64_t ticks_per_second, dma_port *dma)
    : clock_(clock), ticks_per_second_(ticks_per_second), dma_(dma)
{
}

// Refusals are matched by address alone, so a second one at the same address with another length
// prints nothing. reset() keeps the list.
void exi::dma_refused(uint32_t pa, uint32_t len)
{
    if (std::find(refused_.begin(), refused_.end(), pa) != refused_.end())
        return;
    refused_.push_back(pa);
    std::fprintf(stderr, "wiisim: exi: DMA of %u bytes at 0x%08x outside RAM (nothing moved)\n", (unsigned)len,
                 (unsigned)pa);
}

void exi::attach(unsigned channel, unsigned dev, exi_device *d)
{
    if (channel >= EXI_CHANNELS || dev >= EXI_DEVICES)
        return;
    auto &c = ch_[channel];
    bool was = c.devs[dev] != nullptr;
    // The outgoing device is released while its pointer is still in the slot; the new one is
    // selected only once stored.
    if (c.selected == int(dev) && c.devs[dev])
        c.devs[dev]->select(false);
    c.devs[dev] = d;
    if (c.selected == int(dev) && d)
        d->select(true);
    // Only a change between empty and occupied counts: replacing one device directly with another
    // leaves EXT and EXTINT as they were.
    if (dev == 0 && channel < 2 && was != (d != nullptr)) {
        c.csr = (c.csr & ~EXI_CSR_EXT) | (d ? EXI_CSR_EXT : 0);
        c.csr |= EXI_CSR_EXTINT;
        update_irq();
    }
}

void exi::reset()
{
    for (auto &c : ch_) {
        // TSTART is what marks c.done as a live event, so this test must come before cr is
        // cleared. Left scheduled, complete() would set TCINT on the freshly reset channel.
        if ((c.cr & EXI_CR_TSTART) && clock_)
            clock_->cancel(c.done);
        set_select(c, 0);
        c.csr &= EXI_CSR_EXT;
        c.mar = c.length = c.cr = c.data = 0;
        c.pending_data = 0;
    }
    update_irq();
}

uint32_t exi::read(uint32_t offset, unsigned width)
{
    unsigned ch = offset / EXI_CHANNEL_STRIDE, reg = (offset % EXI_CHANNEL_STRIDE) / 4;
    if (ch >= EXI_CHANNELS)
        return 0xffffffff;
    uint32_t v = read_reg(ch, reg);
    if (width >= 4)
        return v;
    // Big-endian lanes: a byte at offset 0 gives shift 24, a halfword at offset 2 gives 0. The
    // access must not cross its word, or the unsigned subtraction wraps.
    unsigned shift = (4 - width - (offset & 3)) * 8;
    return (v >> shift) & ((1u << (8 * width)) - 1);
}

void exi::write(uint32_t offset, unsigned width, uint32_t value)
{
    unsigned ch = offset / EXI_CHANNEL_STRIDE, reg = (offset % EXI_CHANNEL_STRIDE) / 4;
    if (ch >= EXI_CHANNELS)
        return;
    if (width < 4) {
        // A narrow write replaces its bytes of the register; pending bits it does not cover
        // are left alone.
        unsigned shift = (4 - width - (offset & 3)) * 8;
        uint32_t mask = ((1u << (8 * width)) - 1) << shift;
        uint32_t cur = read_reg(ch, reg);
        // A pending bit read as 1 and merged back would count as an acknowledgement: with EXTINT
        // (0x800) set, a byte write at offset 3 would clear it.
        if (reg == CSR)
            cur &= ~csr_w1c;
        value = (cur & ~mask) | ((value << shift) & mask);
    }
    write_reg(ch, reg, value);
}

uint32_t exi::read_reg(unsigned ch, unsigned reg)
{
    auto &c = ch_[ch];
    switch (reg) {
    case CSR: return c.csr;
    case MAR: return c.mar;
    case LENGTH: return c.length;
    case CR: return c.cr;
    default: return c.data;
    }
}

void exi::write_reg(unsigned ch, unsigned reg, uint32_t value)
{
    auto &c = ch_[ch];
    switch (reg) {
    case CSR: {
        // For example, csr 0x100c written with 0x008c becomes 0x1084: TCINT is acknowledged, EXT
        // survives, and the mask and chip select come from the value.
        uint32_t next = (c.csr & ~csr_written & ~(value & csr_w1c)) | (value & csr_written);
        set_select(c, next);
        c.csr = next;
        update_irq();
        break;
    }
    case MAR: c.mar = value & ~0x1fu; break; // any RAM bank, MEM2 included
    case LENGTH: c.length = value & 0x03ffffe0; break;
    case CR:
        // This also covers a write with TSTART clear, so only complete() or reset() ends a
        // transfer.
        if (c.cr & EXI_CR_TSTART)
            break; // a transfer is running; the controller ignores the write
        c.cr = value & 0x3f;
        if (c.cr & EXI_CR_TSTART)
            start(ch);
        break;
    default: c.data = value; break;
    }
}

// The chip-select field is one-hot; no bit (or, for robustness, several) selects no device.
void exi::set_select(channel &c, uint32_t csr)
{
    uint32_t cs = (csr & EXI_CSR_CS) >> 7;
    int sel = cs == 1 ? 0 : cs == 2 ? 1 : cs == 4 ? 2 : -1;
    // Devices hear changes only. Rewriting CSR to acknowledge an interrupt during a command
    // therefore does not reselect the device, which could make it drop a partly received command.
    if (sel == c.selected)
        return;
    if (c.selected >= 0 && c.devs[c.selected])
        c.devs[c.selected]->select(false);
    c.selected = sel;
    if (sel >= 0 && c.devs[sel])
        c.devs[sel]->select(true);
}

uint8_t exi::xfer_byte(channel &c, uint8_t out)
{
    if (c.selected < 0 || !c.devs[c.selected])
        return 0xff;
    return c.devs[c.selected]->exchange(out);
}

// The bytes are exchanged at once; the registers show the result at completion.  Read-only
// directions clock out 0xff (the idle line level).
void exi::start(unsigned ch)
{
    auto &c = ch_[ch];
    unsigned dir = (c.cr >> 2) & 3;
    uint32_t bytes;
    if (c.cr & EXI_CR_DMA) {
        bytes = c.length;
        std::vector<uint8_t> buf(bytes, 0xff);
        bool to_memory = dir == 0;
        if (!to_memory && dma_ && !dma_->dma_read(c.mar, buf.data(), bytes)) {
            // The device is still clocked for the full length, so the idle level must replace
            // whatever the failed read left in the buffer.
            std::fill(buf.begin(), buf.end(), 0xff);
            dma_refused(c.mar, bytes);
        }
        for (auto &b : buf)
            b = xfer_byte(c, to_memory ? 0xff : b);
        if (to_memory && dma_ && !dma_->dma_write(c.mar, buf.data(), bytes))
            dma_refused(c.mar, bytes);
        // complete() always copies pending_data to DATA; this makes a DMA leave the register
        // unchanged.
        c.pending_data = c.data;
    } else {
        bytes = ((c.cr >> 4) & 3) + 1;
        uint32_t in = 0;
        for (unsigned i = 0; i < bytes; i++) {
            uint8_t out = dir == 0 ? 0xff : uint8_t(c.data >> (24 - 8 * i));
            in |= uint32_t(xfer_byte(c, out)) << (24 - 8 * i);
        }
        // Direction 1 keeps the word that was sent. Otherwise the reply is left-aligned: a
        // two-byte reply of 0x12, 0x34 reads 0x12340000.
        c.pending_data = dir == 1 ? c.data : in;
    }
    if (!clock_) {
        complete(ch);
        return;
    }
    // The channel clocks 1 MHz << code bits per second.
    uint64_t rate = 1000000ull << ((c.csr & EXI_CSR_CLK) >> 4);
    // Rounded up, so completion is never early: one byte at 1 MHz with 1,100,000 ticks per second
    // takes 8.8, hence 9.
    uint64_t ticks = (uint64_t(bytes) * 8 * ticks_per_second_ + rate - 1) / rate;
    // A zero-length DMA computes 0 ticks; the minimum of 1 still completes it through an event,
    // after the CR write has returned.
    c.done = clock_->schedule_in(ticks ? ticks : 1, [this, ch] { complete(ch); });
}

void exi::complete(unsigned ch)
{
    auto &c = ch_[ch];
    c.data = uint32_t(c.pending_data);
    c.cr &= ~EXI_CR_TSTART;
    c.csr |= EXI_CSR_TCINT;
    update_irq();
}

void exi::update_irq()
{
    // The level is rebuilt from all channels, so acknowledging one cannot drop the line while
    // another still holds it. Call this after any change to a csr.
    bool level = false;
    for (auto &c : ch_) {
        uint32_t s = c.csr;
        level |= (s & EXI_CSR_EXIINT && s & EXI_CSR_EXIINTMASK) || (s & EXI_CSR_TCINT && s & EXI_CSR_TCINTMASK) ||
                 (s & EXI_CSR_EXTINT && s & EXI_CSR_EXTINTMASK);
    }
    irq.set(level);
}

} // namespace sim
