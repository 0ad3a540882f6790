// The processor's view of the machine's physical address space.  RAM is reached through host
// pointers (fast path); everything else goes through mmio_read/mmio_write, which route by
// address and width (1, 2 or 4 bytes, register values, big-endian bus) to the device models.
// An access that no block decodes fails: the processor raises a machine check.
#pragma once

#include <cstdint>

namespace sim {

class phys_bus {
public:
    virtual ~phys_bus() = default;
    // Host pointer to the byte at physical address pa when pa is RAM, else nullptr.  The bytes
    // from pa to the end of its 4 KiB page are contiguous behind the pointer.
    virtual uint8_t *ram(uint32_t pa) = 0;
    // false: no device decodes pa (bus error).
    virtual bool mmio_read(uint32_t pa, unsigned width, uint32_t &value) = 0;
    virtual bool mmio_write(uint32_t pa, unsigned width, uint32_t value) = 0;
    // Whether a read of pa that just succeeded had no effect and gave what the device's
    // registers hold, which only a device write, an event of the machine's clock or the host
    // (between runs) can change: reading it again before any of those gives the same value at
    // any virtual time, so the processor may keep the value instead.
    virtual bool mmio_read_pure(uint32_t pa, unsigned width)
    {
        (void)pa;
        (void)width;
        return false;
    }
};

} // namespace sim
