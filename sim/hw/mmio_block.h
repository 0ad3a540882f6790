// A block of 32-bit (or narrower) registers behind the common register interface, with the
// handling every block shares for accesses no register decodes: an access of a width the
// register does not take, or to an offset inside the block where no register sits, is reported
// on stderr once per offset and answered as open bus (reads all ones, writes dropped).  A model
// reports what else it notices about the guest's use of it once per kind (`note`).
#pragma once

#include "sim/hw/device.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

// How a model ends the run or restarts the machine.  The status is the run's result text
// ("power-off", "restarted").  Called from inside the register access that caused it: the
// machine records it and stops at the next instruction boundary.
using run_end = std::function<void(const char *status)>;
inline constexpr const char *run_status_power_off = "power-off";
inline constexpr const char *run_status_restarted = "restarted";

class mmio_block : public device {
public:
    explicit mmio_block(const char *name) : name_(name) {}
    const char *name() const override { return name_; }

protected:
    // Reports the access once per offset and returns the open-bus value for a read.
    uint32_t open_bus(uint32_t offset, unsigned width, bool is_write);
    // True for an aligned 4-byte access; anything else has been reported as open bus.
    bool word_access(uint32_t offset, unsigned width, bool is_write)
    {
        if (width == 4 && (offset & 3) == 0)
            return true;
        open_bus(offset, width, is_write);
        return false;
    }
    // "wiisim: NAME: what" on stderr, the first time only (what is a literal, compared by address).
    void note(const char *what);

private:
    const char *name_;
    std::vector<uint32_t> reported_;
    std::vector<const char *> noted_;
};

// Open-bus value of an access of `width` bytes.
inline uint32_t open_bus_value(unsigned width)
{
    return width >= 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
}

} // namespace sim
