// The two cascaded interrupt controllers of the console.  The processor-interface (Flipper)
// controller drives the processor's external interrupt; the Hollywood controller collects the
// Hollywood devices' lines and drives one Flipper line.  All lines are levels: a cause bit reads 1
// while its input asserts, so a device holds its line until the driver clears the device's own
// status, and a rising input also latches it, so a pulse shorter than the handler's reach is not
// lost; a write of 1 clears that latch (not a live input).  A line the driver acknowledged while
// it still asserted therefore stops pending once the device drops it: no second entry follows
// with nothing to do.  Each controller's output is the level of (cause & enable), recomputed on
// every change.
//
// Output sinks run inside the register access that changed the level (an acknowledge drops the
// line before the access returns); they record the level and must not call back into the guest.
#pragma once

#include "sim/hw/clock.h"
#include "sim/hw/mmio_block.h"

#include <cstdint>

namespace sim {

// Cause bits of 32 level inputs: the live inputs and the rises latched since their last
// acknowledge.
class level_latch {
public:
    // Sets input `line` to `level`; a rising input latches its cause bit.
    void set_input(unsigned line, bool level);
    // Write-1-to-clear of the latched rises; an input still asserting keeps its bit up.
    void acknowledge(uint32_t bits) { latched_ &= ~bits; }
    void latch(uint32_t bits) { latched_ |= bits; }
    uint32_t cause() const { return latched_ | inputs_; }
    uint32_t inputs() const { return inputs_; }
    // Forgets latched rises; inputs that assert stay pending.
    void reset() { latched_ = 0; }

private:
    uint32_t latched_ = 0;
    uint32_t inputs_ = 0;
};

// Processor-interface controller, with the reset button (state in cause bit 16, its own latched
// line on press and on release) and the reset register.
class flipper_pic : public mmio_block {
public:
    static constexpr uint32_t reg_cause = 0x00;
    static constexpr uint32_t reg_mask = 0x04;
    static constexpr uint32_t reg_reset = 0x24; // 8-bit
    static constexpr uint32_t block_size = 0x28;
    static constexpr unsigned reset_state_bit = 16; // reads 0 while the button is pressed

    // rsw_line: the cause bit latched by the reset button (not 16).  on_reset: the machine's
    // restart, called with "restarted" when the reset register is written with 0.
    flipper_pic(unsigned rsw_line, run_end on_reset);

    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;

    // The processor's external interrupt.
    irq_line cpu_int;
    // Sink for input line `line` (0..31, not 16).
    irq_line::sink input(unsigned line);
    void set_input(unsigned line, bool level);

    // The reset button: each press and each release latches the button's line.
    void set_reset_button(bool pressed);
    bool reset_button_pressed() const { return pressed_; }
    // Presses the button now and releases it `hold` ticks later.
    void tap_reset_button(event_clock &clock, uint64_t hold);

    // Machine restart: everything masked and acknowledged; the button keeps its state.
    void reset();
    uint32_t cause() const;
    uint32_t mask() const { return mask_; }

private:
    void update();

    unsigned rsw_line_;
    run_end on_reset_;
    level_latch latch_;
    uint32_t mask_ = 0;
    uint8_t reset_reg_ = 1;
    bool pressed_ = false;
};

// Hollywood controller: cause, this processor's enable and the Starlet's enable.
class hollywood_pic : public mmio_block {
public:
    static constexpr uint32_t reg_cause = 0x00;
    static constexpr uint32_t reg_enable = 0x04;
    static constexpr uint32_t reg_starlet_enable = 0x0c;
    static constexpr uint32_t block_size = 0x10;

    hollywood_pic();

    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;

    // Level of (cause & enable): wired to one Flipper input.
    irq_line out;
    irq_line::sink input(unsigned line);
    void set_input(unsigned line, bool level);

    void reset();
    uint32_t cause() const { return latch_.cause(); }
    uint32_t enable() const { return enable_; }
    uint32_t starlet_enable() const { return starlet_enable_; }

private:
    void update() { out.set((latch_.cause() & enable_) != 0); }

    level_latch latch_;
    uint32_t enable_ = 0;
    uint32_t starlet_enable_ = 0;
};

} // namespace sim
