// Hollywood GPIO block: 32 lines, two register banks (this processor's and the Starlet's) and
// an owner register choosing which bank drives each line.  A line's level is the wired AND of
// what its owning bank drives (when that bank has it as an output), what is outside the chip
// (pull-ups, buttons: set_input) and what the models of chips on the lines pull low (the
// encoder's I2C slave: set_model_pull).  Those models watch the levels (watch); a pull they make
// in answer takes effect at the next register access (the next read of the input register sees
// it), never inside the access that made them answer, so no access re-enters the block.
//
// Interrupts are levels per line: a line's flag latches whenever its level equals the armed level
// (register 0x0c), a write of 1 clears the flag only while that condition is false, and the
// parent line is (flag & mask) != 0, so a level line cannot storm once its condition ends and an
// edge the driver arms for is never missed.
//
// Power-off: the Starlet bank driving line 1 high (owner bit 1 clear, its direction and output
// bits 1 set) ends the run with "power-off".
#pragma once

#include "sim/hw/mmio_block.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

class hollywood_gpio : public mmio_block {
public:
    // This processor's bank.
    static constexpr uint32_t reg_out = 0x00;
    static constexpr uint32_t reg_dir = 0x04;        // 1 = output
    static constexpr uint32_t reg_in = 0x08;         // line levels, read-only
    static constexpr uint32_t reg_intlvl = 0x0c;     // 1 = interrupt while high
    static constexpr uint32_t reg_intflag = 0x10;    // write 1 to clear
    static constexpr uint32_t reg_intmask = 0x14;    // 1 = enabled
    // The Starlet's bank, driving the lines whose owner bit is 0.
    static constexpr uint32_t reg_starlet_out = 0x20;
    static constexpr uint32_t reg_starlet_dir = 0x24;
    static constexpr uint32_t reg_starlet_in = 0x28; // line levels, read-only
    static constexpr uint32_t reg_owner = 0x3c;      // 1 = this processor's bank
    static constexpr uint32_t block_size = 0x40;
    static constexpr uint32_t power_line = 1u << 1;

    // external: the levels outside the chip at power-on (1 = pulled up, nothing pulling low).
    explicit hollywood_gpio(run_end on_power_off, uint32_t external = 0xffffffff);

    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;

    // Parent interrupt, to the Hollywood controller.
    irq_line irq;
    // A model of what hangs on the lines is told the levels whenever they change.
    using level_watcher = std::function<void(uint32_t levels)>;
    void watch(level_watcher w) { watchers_.push_back(std::move(w)); }
    // The lines the models pull low (1 = pulled), from the next register access on.
    void set_model_pull(uint32_t low);

    // What outside the chip does to line `line`: false pulls it low.
    void set_input(unsigned line, bool level);
    uint32_t levels() const { return levels_; }
    uint32_t flags() const { return flag_; }
    bool powered_off() const { return powered_off_; }

    void reset();

private:
    uint32_t compute_levels() const;
    void update();
    // Applies a model's pull made since the last access.
    void take_model_pull()
    {
        if (pull_pending_)
            update();
    }

    run_end on_power_off_;
    uint32_t external_;
    uint32_t model_low_ = 0;
    bool pull_pending_ = false;
    std::vector<level_watcher> watchers_;
    uint32_t out_ = 0, dir_ = 0, intlvl_ = 0, flag_ = 0, mask_ = 0;
    uint32_t starlet_out_ = 0, starlet_dir_ = 0, owner_ = 0;
    uint32_t levels_ = 0;
    bool powered_off_ = false;
};

} // namespace sim
