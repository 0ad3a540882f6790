// Hollywood control block: the reset lines.
#include "sim/hw/control.h"

#include <utility>

namespace sim {

hollywood_control::hollywood_control(run_end on_restart)
    : mmio_block("hollywood-control"), on_restart_(std::move(on_restart))
{
}

uint32_t hollywood_control::read(uint32_t offset, unsigned width)
{
    if (!word_access(offset, width, false))
        return open_bus_value(width);
    if (offset != reg_resets)
        return open_bus(offset, width, false);
    return resets_;
}

void hollywood_control::write(uint32_t offset, unsigned width, uint32_t value)
{
    if (!word_access(offset, width, true))
        return;
    if (offset != reg_resets) {
        open_bus(offset, width, true);
        return;
    }
    uint32_t old = resets_;
    resets_ = value;
    if (((old ^ value) & resets_di) && on_di_reset)
        on_di_reset(value & resets_di);
    // The console is held in reset while the system line is low.
    if (!(value & resets_system) && on_restart_)
        on_restart_(run_status_restarted);
}

} // namespace sim
