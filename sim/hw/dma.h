// Device access to guest memory (DMA).  A model moves bytes between RAM and itself only through
// this port, which the machine implements once: a range that is not wholly inside RAM is
// refused (nothing is copied, the model reports the fault its hardware reports), and a write
// drops the processor's decoded instructions of what it wrote, so code loaded by a device runs
// as it now is in memory (outside the processor's strict mode, which keeps decoded code until
// icbi, as the processor does).
#pragma once

#include <cstdint>

namespace sim {

class dma_port {
public:
    virtual ~dma_port() = default;
    // Copies len bytes of RAM from pa into dst; false (nothing copied) when [pa, pa + len) is
    // not inside one RAM bank.
    virtual bool dma_read(uint32_t pa, void *dst, uint32_t len) = 0;
    // Copies len bytes from src into RAM at pa; false (nothing written) when [pa, pa + len) is
    // not inside one RAM bank.
    virtual bool dma_write(uint32_t pa, const void *src, uint32_t len) = 0;
    // Whether [pa, pa + len) is inside one RAM bank: what the two calls above accept.  A model
    // whose hardware refuses a whole transfer before moving any of it asks this first.
    virtual bool dma_reaches(uint32_t pa, uint32_t len) = 0;

    // Little-endian 32-bit words (the layout of the USB controllers' structures), at most 16;
    // false, nothing moved, as above.
    bool dma_read_le32(uint32_t pa, uint32_t *w, unsigned n)
    {
        uint8_t b[64];
        if (n > 16 || !dma_read(pa, b, 4 * n))
            return false;
        for (unsigned i = 0; i < n; i++)
            w[i] = uint32_t(b[4 * i]) | b[4 * i + 1] << 8 | b[4 * i + 2] << 16 | uint32_t(b[4 * i + 3]) << 24;
        return true;
    }
    bool dma_write_le32(uint32_t pa, const uint32_t *w, unsigned n)
    {
        uint8_t b[64];
        if (n > 16)
            return false;
        for (unsigned i = 0; i < n; i++)
            for (unsigned k = 0; k < 4; k++)
                b[4 * i + k] = uint8_t(w[i] >> (8 * k));
        return dma_write(pa, b, 4 * n);
    }
    // A packet that lies in two pieces of guest memory (the second may be empty), to or from buf.
    bool dma_read_pieces(const uint32_t pa[2], const uint32_t len[2], uint8_t *buf)
    {
        return dma_read(pa[0], buf, len[0]) && (!len[1] || dma_read(pa[1], buf + len[0], len[1]));
    }
    bool dma_write_pieces(const uint32_t pa[2], const uint32_t len[2], const uint8_t *buf)
    {
        return dma_write(pa[0], buf, len[0]) && (!len[1] || dma_write(pa[1], buf + len[0], len[1]));
    }
};

} // namespace sim
