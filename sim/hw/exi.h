// The EXI bus controller: three serial channels, each selecting one of three devices with its
// own chip-select line, with immediate transfers of 1 to 4 bytes through the data register and
// DMA transfers from and to memory.  Channel c has five 32-bit registers at c * 0x14:
// CSR +0x00, MAR +0x04, LENGTH +0x08, CR +0x0c, DATA +0x10 (big-endian, most significant byte
// first on the wire).  A transfer exchanges its bytes with the selected device when it starts
// and completes after the time the bytes take at the channel's clock; until then CR bit 0
// reads 1.  Completion sets the transfer-complete pending bit.  The controller drives one
// level interrupt line: any channel with an enabled pending bit.  DMA goes through the
// machine's DMA port at MAR's 32-byte-aligned bus address (either RAM bank), LENGTH bytes (a
// multiple of 32), direction 0 from the device to memory and 1 to the device, the device being
// sent 0xff while it is read; a range outside RAM moves nothing (a read from it sends the idle
// level 0xff) and is noted once per address.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/hw/clock.h"
#include "sim/hw/device.h"
#include "sim/hw/dma.h"
#include "sim/hw/exi_device.h"

namespace sim {

// CSR bits.
constexpr uint32_t EXI_CSR_EXIINTMASK = 0x1;
constexpr uint32_t EXI_CSR_EXIINT = 0x2;
constexpr uint32_t EXI_CSR_TCINTMASK = 0x4;
constexpr uint32_t EXI_CSR_TCINT = 0x8;
constexpr uint32_t EXI_CSR_CLK = 0x70;
constexpr uint32_t EXI_CSR_CS = 0x380;
constexpr uint32_t EXI_CSR_EXTINTMASK = 0x400;
constexpr uint32_t EXI_CSR_EXTINT = 0x800;
constexpr uint32_t EXI_CSR_EXT = 0x1000;
constexpr uint32_t EXI_CSR_ROMDIS = 0x2000;
// CR bits.
constexpr uint32_t EXI_CR_TSTART = 0x1;
constexpr uint32_t EXI_CR_DMA = 0x2;

constexpr unsigned EXI_CHANNELS = 3;
constexpr unsigned EXI_DEVICES = 3;
constexpr uint32_t EXI_CHANNEL_STRIDE = 0x14;

class exi : public device {
public:
    // ticks_per_second: the clock's rate, to time transfers; clock null: transfers complete
    // at once.  dma null: DMA moves nothing.
    exi(event_clock *clock, uint64_t ticks_per_second, dma_port *dma = nullptr);

    const char *name() const override { return "exi"; }
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    // Every register reads as it is held (a transfer's result lands at its completion event).
    bool read_is_pure(uint32_t, unsigned) const override { return true; }

    // Plugs a device in (nullptr: empties the slot).  Device 0 of channels 0 and 1 is the
    // memory-card slot: plugging or unplugging it toggles CSR's attached bit and raises the
    // insertion/removal interrupt.
    void attach(unsigned channel, unsigned dev, exi_device *d);
    // Console reset: every channel deselected and idle (a running transfer is dropped), its
    // registers cleared but for the attached bit; the devices stay plugged in.
    void reset();

    irq_line irq;

private:
    struct channel {
        uint32_t csr = 0, mar = 0, length = 0, cr = 0, data = 0;
        exi_device *devs[EXI_DEVICES] = {};
        int selected = -1;
        uint64_t pending_data = 0; // reply of the running immediate transfer
        event_clock::event_id done = 0; // completion of the running transfer
    };

    uint32_t read_reg(unsigned ch, unsigned reg);
    void write_reg(unsigned ch, unsigned reg, uint32_t value);
    void set_select(channel &c, uint32_t csr);
    void start(unsigned ch);
    void complete(unsigned ch);
    uint8_t xfer_byte(channel &c, uint8_t out);
    void update_irq();
    void dma_refused(uint32_t pa, uint32_t len);

    event_clock *clock_;
    uint64_t ticks_per_second_;
    dma_port *dma_;
    std::vector<uint32_t> refused_; // DMA addresses already noted
    channel ch_[EXI_CHANNELS];
};

} // namespace sim
