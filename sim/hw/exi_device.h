// A device behind one chip select of an EXI channel.  The channel tells it when its chip select
// is asserted and released and clocks bytes through it one at a time, full duplex: exchange()
// takes the byte the controller sends (0xff, the idle level, in a read-only cycle) and returns
// the byte the device drives (0xff when it drives nothing).  An immediate cycle of n bytes is n
// exchanges, most significant byte of the data register first; a DMA cycle is one exchange per
// memory byte.
#pragma once

#include <cstdint>

namespace sim {

class exi_device {
public:
    virtual ~exi_device() = default;
    virtual void select(bool asserted) = 0;
    virtual uint8_t exchange(uint8_t out) = 0;

    // One immediate cycle of `bytes` (1..4) bytes: `data` is the data register, sent from its
    // most significant byte; the reply comes back at the same positions, the rest reading 0.
    uint32_t transfer(uint32_t data, unsigned bytes)
    {
        uint32_t in = 0;
        for (unsigned i = 0; i < bytes && i < 4; i++) {
            unsigned shift = 24 - 8 * i;
            in |= (uint32_t)exchange((uint8_t)(data >> shift)) << shift;
        }
        return in;
    }
    // One DMA cycle: to the device sends the buffer's bytes, from it fills the buffer with the
    // bytes the device drives (sending 0x00).
    void dma(uint8_t *buf, uint32_t len, bool to_device)
    {
        for (uint32_t i = 0; i < len; i++) {
            if (to_device)
                exchange(buf[i]);
            else
                buf[i] = exchange(0);
        }
    }
};

} // namespace sim
