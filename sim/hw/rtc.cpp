// RTC/SRAM chip and its SRAM guard register.
#include "sim/hw/rtc.h"

#include <algorithm>
#include <cstdio>

namespace sim {

// Emulates a clock and SRAM chip reached one byte at a time, plus the register that guards its
// SRAM. select() restarts the wire state, and exchange() then takes the command bytes, works out
// the register and passes whole words to read_register() or write_register(). Those two consult
// the guard for SRAM addresses, while the host-side accessors go around it. The seconds counter is
// not ticked: it is computed from the virtual clock when read.
uint32_t hollywood_srnprot::read(uint32_t offset, unsigned width)
{
    if (!word_access(offset, width, false))
        return open_bus_value(width);
    if (offset != 0)
        return open_bus(offset, width, false);
    return value_;
}

void hollywood_srnprot::write(uint32_t offset, unsigned width, uint32_t value)
{
    if (!word_access(offset, width, true))
        return;
    if (offset != 0) {
        open_bus(offset, width, true);
        return;
    }
    value_ = value;
}

// A rate of 0 is taken as 1, because counter() divides by it.
rtc_sram::rtc_sram(const event_clock &clock, uint64_t ticks_per_second, uint32_t counter_start,
                   const hollywood_srnprot *srnprot)
    : clock_(clock), tps_(ticks_per_second ? ticks_per_second : 1), srnprot_(srnprot),
      counter_base_(counter_start), counter_tick_(clock.now())
{
}

uint32_t rtc_sram::counter() const
{
    // Whole seconds since the last set, wrapping at 32 bits: with 1000 ticks per second, a base of
    // 100 and 2500 ticks elapsed, this gives 102.
    return (uint32_t)(counter_base_ + (clock_.now() - counter_tick_) / tps_);
}

void rtc_sram::set_counter(uint32_t seconds)
{
    counter_base_ = seconds;
    // Restarts the current second as well, so the next increment comes a full second after the
    // set.
    counter_tick_ = clock_.now();
}

void rtc_sram::set_bias(uint32_t bias)
{
    // Register 0x200004 is the fourth SRAM word, so the offset is 3 * 4 = 12 and the bias fills
    // bytes 12 to 15, most significant first.
    unsigned o = (reg_bias - reg_sram) * 4;
    for (unsigned i = 0; i < 4; i++)
        sram_[o + i] = (uint8_t)(bias >> (24 - 8 * i));
}

uint32_t rtc_sram::bias() const
{
    const uint8_t *p = sram_ + (reg_bias - reg_sram) * 4;
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

int rtc_sram::stored_slot(uint32_t reg, bool for_write)
{
    switch (reg) {
    case 0x204000: return slot_204000;
    case 0x210000: return slot_210000;
    case 0x210001: return slot_210001;
    case 0x21000d: return slot_21000d;
    default: break;
    }
    if (for_write)
        return -1;
    switch (reg) {
    case 0x210004: return slot_210004;
    case 0x210005: return slot_210005;
    case 0x210006: return slot_210006;
    case 0x210007: return slot_210007;
    case reg_control0: return slot_control0;
    default: return -1;
    }
}

void rtc_sram::report(uint32_t reg)
{
    // Reads and writes share this list, so a register reported for one is not reported again for
    // the other.
    if (std::find(reported_.begin(), reported_.end(), reg) != reported_.end())
        return;
    reported_.push_back(reg);
    std::fprintf(stderr, "wiisim: rtc: no register 0x%06x (open bus)\n", (unsigned)reg);
}

uint32_t rtc_sram::read_register(uint32_t reg)
{
    if (reg == reg_counter)
        return counter();
    if (reg >= reg_sram && reg < reg_sram + sram_bytes / 4) {
        if (srnprot_ && !srnprot_->sram_visible())
            return 0;
        const uint8_t *p = sram_ + (reg - reg_sram) * 4;
        return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    }
    int slot = stored_slot(reg, false);
    if (slot >= 0)
        return regs_[slot];
    report(reg);
    return 0xffffffff;
}

void rtc_sram::write_register(uint32_t reg, uint32_t value)
{
    if (reg == reg_counter) {
        set_counter(value);
        return;
    }
    if (reg >= reg_sram && reg < reg_sram + sram_bytes / 4) {
        if (srnprot_ && !srnprot_->sram_visible())
            return;
        uint8_t *p = sram_ + (reg - reg_sram) * 4;
        for (unsigned i = 0; i < 4; i++)
            p[i] = (uint8_t)(value >> (24 - 8 * i));
        return;
    }
    int slot = stored_slot(reg, true);
    if (slot >= 0) {
        regs_[slot] = value;
        return;
    }
    report(reg);
}

void rtc_sram::select(bool asserted)
{
    (void)asserted;
    pos_ = 0; // each selection starts a new command; a partial write is dropped
    command_ = 0;
    word_ = 0;
}

uint8_t rtc_sram::exchange(uint8_t out)
{
    unsigned p = pos_;
    // The position stops growing at this limit, so a very long selection cannot wrap to 0 and have
    // its data taken for a new command.
    if (pos_ < 0x40000000)
        pos_++;
    if (p < 2) {
        command_ = command_ << 8 | out;
        return 0xff;
    }
    // Decided at the third byte, when command_ holds just the first two. The flag then lasts for
    // the rest of the selection, and the other branch clears one left from an earlier selection.
    // The ID goes out at positions 2 to 5 as ff, ff, f3, 08.
    if (command_ == 0 && p == 2)
        identify_ = true;
    else if (p == 2)
        identify_ = false;
    if (identify_)
        return p < 6 ? (uint8_t)(chip_id >> (8 * (5 - p))) : 0xff;
    if (p < 4) {
        command_ = command_ << 8 | out;
        // For example the command bytes a0 00 00 00 give register 0x200000 with the write flag
        // still set in command_.
        if (p == 3)
            reg_ = (command_ >> 8) & 0x7fffff; // bit 31 is the write flag
        return 0xff;
    }
    unsigned k = (p - 4) & 3;
    // Position 9 has k = 1 and lies in the second data word, so it belongs to register reg_ + 1.
    uint32_t reg = reg_ + (p - 4) / 4;
    if (command_ & 0x80000000) {
        word_ = word_ << 8 | out;
        // A word is written once its fourth byte is in; if the selection ends sooner, the register
        // keeps its old value.
        if (k == 3)
            write_register(reg, word_);
        return 0xff;
    }
    // The whole word is fetched with its first byte, so the counter cannot change between the four
    // bytes of one read.
    if (k == 0)
        word_ = read_register(reg);
    return (uint8_t)(word_ >> (24 - 8 * k));
}

} // namespace sim
