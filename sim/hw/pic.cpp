// Flipper and Hollywood interrupt controllers.
#include "sim/hw/pic.h"

#include <cassert>
#include <utility>

namespace sim {

// Turns the levels of device lines into one interrupt output per controller. Inputs go through a
// level_latch, which keeps the live level and the latched rise; a bit latches here when it goes
// from low to high, so repeating a high level after an acknowledge does not latch it again. Both
// controllers call update() after inputs, latches or enables change, and it sets the output from
// cause and enable. The Flipper side adds the reset button and the restart register.
void level_latch::set_input(unsigned line, bool level)
{
    uint32_t bit = 1u << (line & 31);
    if (level) {
        if (!(inputs_ & bit))
            latched_ |= bit;
        inputs_ |= bit;
    } else {
        inputs_ &= ~bit;
    }
}

flipper_pic::flipper_pic(unsigned rsw_line, run_end on_reset)
    : mmio_block("flipper-pic"), rsw_line_(rsw_line), on_reset_(std::move(on_reset))
{
    assert(rsw_line < 32 && rsw_line != reset_state_bit);
}

uint32_t flipper_pic::cause() const
{
    // The button's state is inverted: released gives 0x10000, pressed gives 0. It comes from
    // pressed_, so a latched bit 16 is masked off before the two are joined.
    uint32_t state = pressed_ ? 0 : 1u << reset_state_bit;
    return (latch_.cause() & ~(1u << reset_state_bit)) | state;
}

void flipper_pic::update()
{
    // Bit 16 is kept out of the output whatever the mask holds, because it reports a state and is
    // not a request for service.
    cpu_int.set((latch_.cause() & mask_ & ~(1u << reset_state_bit)) != 0);
}

uint32_t flipper_pic::read(uint32_t offset, unsigned width)
{
    if (offset == reg_reset) {
        if (width != 1)
            return open_bus(offset, width, false);
        return reset_reg_;
    }
    if (!word_access(offset, width, false))
        return open_bus_value(width);
    switch (offset) {
    case reg_cause:
        return cause();
    case reg_mask:
        return mask_;
    default:
        return open_bus(offset, width, false);
    }
}

void flipper_pic::write(uint32_t offset, unsigned width, uint32_t value)
{
    if (offset == reg_reset) {
        if (width != 1) {
            open_bus(offset, width, true);
            return;
        }
        reset_reg_ = (uint8_t)value;
        // The value is stored before the callback runs, so a callback that calls reset() leaves
        // the register at 1, not 0.
        if (reset_reg_ == 0 && on_reset_)
            on_reset_(run_status_restarted);
        return;
    }
    if (!word_access(offset, width, true))
        return;
    switch (offset) {
    case reg_cause:
        latch_.acknowledge(value & ~(1u << reset_state_bit));
        break;
    case reg_mask:
        mask_ = value;
        break;
    default:
        open_bus(offset, width, true);
        return;
    }
    update();
}

irq_line::sink flipper_pic::input(unsigned line)
{
    assert(line < 32 && line != reset_state_bit && line != rsw_line_);
    return [this, line](bool level) { set_input(line, level); };
}

void flipper_pic::set_input(unsigned line, bool level)
{
    latch_.set_input(line, level);
    update();
}

void flipper_pic::set_reset_button(bool pressed)
{
    if (pressed == pressed_)
        return;
    pressed_ = pressed;
    // Latched without a live input, so one acknowledge clears the bit even while the button is
    // held down; the release then latches it again.
    latch_.latch(1u << rsw_line_);
    update();
}

void flipper_pic::tap_reset_button(event_clock &clock, uint64_t hold)
{
    set_reset_button(true);
    // The event keeps this object's address, so the controller must still exist when the clock
    // reaches it.
    clock.schedule_in(hold, [this] { set_reset_button(false); });
}

void flipper_pic::reset()
{
    mask_ = 0;
    reset_reg_ = 1;
    // Live inputs survive this, so cause() can still show them; the output drops because the mask
    // is now 0.
    latch_.reset();
    update();
}

hollywood_pic::hollywood_pic() : mmio_block("hollywood-pic") {}

uint32_t hollywood_pic::read(uint32_t offset, unsigned width)
{
    if (!word_access(offset, width, false))
        return open_bus_value(width);
    switch (offset) {
    case reg_cause:
        return latch_.cause();
    case reg_enable:
        return enable_;
    case reg_starlet_enable:
        return starlet_enable_;
    default:
        return open_bus(offset, width, false);
    }
}

void hollywood_pic::write(uint32_t offset, unsigned width, uint32_t value)
{
    if (!word_access(offset, width, true))
        return;
    switch (offset) {
    case reg_cause:
        latch_.acknowledge(value);
        break;
    case reg_enable:
        enable_ = value;
        break;
    case reg_starlet_enable:
        // Kept for reading back; update() uses enable_ alone, so this value does not move the
        // output.
        starlet_enable_ = value;
        break;
    default:
        open_bus(offset, width, true);
        return;
    }
    update();
}

irq_line::sink hollywood_pic::input(unsigned line)
{
    assert(line < 32);
    return [this, line](bool level) { set_input(line, level); };
}

void hollywood_pic::set_input(unsigned line, bool level)
{
    latch_.set_input(line, level);
    update();
}

void hollywood_pic::reset()
{
    enable_ = 0;
    starlet_enable_ = 0;
    latch_.reset();
    update();
}

} // namespace sim
