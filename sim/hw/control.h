// Hollywood control block.  Register 0x94 holds reset lines: bit 0 is the system reset
// (clearing it restarts the console), bit 0x400 the disc interface's (0 = held in reset).  The
// other bits of 0x94 are stored as written.
#pragma once

#include "sim/hw/mmio_block.h"

#include <cstdint>
#include <functional>

namespace sim {

class hollywood_control : public mmio_block {
public:
    static constexpr uint32_t reg_resets = 0x94;
    static constexpr uint32_t resets_system = 0x1;
    static constexpr uint32_t resets_di = 0x400;
    static constexpr uint32_t resets_at_power_on = resets_system | resets_di;
    static constexpr uint32_t block_size = 0x98;

    explicit hollywood_control(run_end on_restart);

    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;

    // Told the new state whenever the disc interface's reset line changes (true = running).
    std::function<void(bool running)> on_di_reset;
    bool di_running() const { return resets_ & resets_di; }

    void reset() { resets_ = resets_at_power_on; }
    uint32_t resets() const { return resets_; }

private:
    run_end on_restart_;
    uint32_t resets_ = resets_at_power_on;
};

} // namespace sim
