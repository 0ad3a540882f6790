// Hollywood GPIO block.
#include "sim/hw/gpio.h"

#include <utility>

namespace sim {

// Register writes, outside inputs and model pulls change the state here, and update() derives the
// rest from it: line levels, latched flags, the parent interrupt, watcher calls and the power-off
// report. Guest reads and writes first take in a pending model pull, so they act on current
// levels. The constructor goes through reset(), which leaves external_ and model_low_ as they are.
hollywood_gpio::hollywood_gpio(run_end on_power_off, uint32_t external)
    : mmio_block("hollywood-gpio"), on_power_off_(std::move(on_power_off)), external_(external)
{
    reset();
}

void hollywood_gpio::reset()
{
    out_ = dir_ = intlvl_ = flag_ = mask_ = 0;
    starlet_out_ = starlet_dir_ = owner_ = 0;
    powered_off_ = false;
    update(); // the watchers see the lines as the reset leaves them
}

uint32_t hollywood_gpio::compute_levels() const
{
    // Only a 0 driven on an output pulls a line low; driving 1 cannot raise a line held low
    // elsewhere. With owner_ and dir_ 0x2, out_ 0 and external_ all ones, driven_low is 0x2 and
    // the result 0xfffffffd.
    uint32_t ours = owner_ & dir_;
    uint32_t starlet = ~owner_ & starlet_dir_;
    uint32_t driven_low = (ours & ~out_) | (starlet & ~starlet_out_);
    return external_ & ~driven_low & ~model_low_;
}

void hollywood_gpio::update()
{
    pull_pending_ = false; // a pull the watchers make below counts from the next access
    uint32_t levels = compute_levels();
    bool changed = levels != levels_;
    levels_ = levels;
    // Masked lines latch too, so enabling one later raises the parent line for a condition already
    // seen.
    flag_ |= ~(levels_ ^ intlvl_);
    irq.set((flag_ & mask_) != 0);
    if (changed)
        for (auto &w : watchers_)
            w(levels_);
    bool off = !(owner_ & power_line) && (starlet_dir_ & power_line) && (starlet_out_ & power_line);
    // powered_off_ makes this a single report until reset(), however often update() runs with the
    // line still driven.
    if (off && !powered_off_) {
        powered_off_ = true;
        if (on_power_off_)
            on_power_off_(run_status_power_off);
    }
}

void hollywood_gpio::set_input(unsigned line, bool level)
{
    uint32_t bit = 1u << (line & 31);
    external_ = level ? external_ | bit : external_ & ~bit;
    update();
}

void hollywood_gpio::set_model_pull(uint32_t low)
{
    pull_pending_ |= low != model_low_;
    model_low_ = low;
}

uint32_t hollywood_gpio::read(uint32_t offset, unsigned width)
{
    take_model_pull();
    if (!word_access(offset, width, false))
        return open_bus_value(width);
    switch (offset) {
    case reg_out: return out_;
    case reg_dir: return dir_;
    case reg_in: return levels_;
    case reg_intlvl: return intlvl_;
    case reg_intflag: return flag_;
    case reg_intmask: return mask_;
    case reg_starlet_out: return starlet_out_;
    case reg_starlet_dir: return starlet_dir_;
    case reg_starlet_in: return levels_;
    case reg_owner: return owner_;
    default: return open_bus(offset, width, false);
    }
}

void hollywood_gpio::write(uint32_t offset, unsigned width, uint32_t value)
{
    take_model_pull();
    if (!word_access(offset, width, true))
        return;
    switch (offset) {
    case reg_out: out_ = value; break;
    case reg_dir: dir_ = value; break;
    case reg_intlvl: intlvl_ = value; break;
    case reg_intflag: flag_ &= ~value; break; // update() latches again what still holds
    case reg_intmask: mask_ = value; break;
    case reg_starlet_out: starlet_out_ = value; break;
    case reg_starlet_dir: starlet_dir_ = value; break;
    case reg_owner: owner_ = value; break;
    default: open_bus(offset, width, true); return; // includes the read-only input registers
    }
    update();
}

} // namespace sim
