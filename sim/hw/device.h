// The register interface of a device model.  The machine routes a processor access to the
// model whose block contains the physical address, with the offset into the block and the
// access width in bytes (1, 2 or 4); values are register values (the bus is big-endian, so the
// machine has already assembled the bytes).  Interrupt outputs are level lines.
#pragma once

#include <cstdint>
#include <functional>

namespace sim {

class device {
public:
    virtual ~device() = default;
    virtual const char *name() const = 0;
    virtual uint32_t read(uint32_t offset, unsigned width) = 0;
    virtual void write(uint32_t offset, unsigned width, uint32_t value) = 0;
    // Whether reading offset has no effect and gives what the registers hold, which change
    // only by a write to a device, an event of the clock or the host between runs (see
    // phys_bus::mmio_read_pure).  A register that counts time, or whose read acknowledges or
    // pops something, is not pure.
    virtual bool read_is_pure(uint32_t offset, unsigned width) const
    {
        (void)offset;
        (void)width;
        return false;
    }
};

// A level interrupt line: a model sets it to the state of its condition; the controller
// it is wired to sees every change.
class irq_line {
public:
    using sink = std::function<void(bool)>;
    void connect(sink s) { sink_ = std::move(s); if (sink_) sink_(level_); }
    void set(bool level)
    {
        if (level == level_)
            return;
        level_ = level;
        if (sink_)
            sink_(level);
    }
    bool level() const { return level_; }

private:
    bool level_ = false;
    sink sink_;
};

} // namespace sim
