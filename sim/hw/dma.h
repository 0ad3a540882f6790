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
};

} // namespace sim
