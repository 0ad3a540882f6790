// The real-time clock and SRAM chip on EXI channel 0, chip select 1, and the Hollywood register
// that guards its SRAM.
//
// Wire format, with the chip select held: a 4-byte command (register << 8, bit 31 set for a
// write), then data bytes, 4 per register, most significant first; more bytes go on to the next
// register.  A command whose first two bytes are zero is the identify cycle: the next four bytes
// read the chip's ID.  Registers (24-bit addresses, 32-bit values):
//   0x200000            seconds counter, counting virtual seconds from the last set
//   0x200001..0x200010  the 64 bytes of SRAM, one word each (0x200004 holds the time bias);
//                       reads give 0 and writes are dropped unless the guard holds 0x7bf
//   0x204000, 0x210000, 0x210001, 0x210004..0x210007, 0x21000d   stored as written
//   0x21000c            control register 0: bit 11 power was unstable, bit 9 battery low
// Any other register reads all ones and drops writes, reported once per register.
#pragma once

#include "sim/hw/clock.h"
#include "sim/hw/exi_device.h"
#include "sim/hw/mmio_block.h"

#include <cstdint>
#include <vector>

namespace sim {

// "nintendo,hollywood-srnprot": one 32-bit register.
class hollywood_srnprot : public mmio_block {
public:
    static constexpr uint32_t sram_unlocked = 0x7bf;
    static constexpr uint32_t block_size = 4;

    hollywood_srnprot() : mmio_block("hollywood-srnprot") {}
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;

    uint32_t value() const { return value_; }
    bool sram_visible() const { return value_ == sram_unlocked; }

private:
    uint32_t value_ = 0;
};

class rtc_sram : public exi_device {
public:
    static constexpr uint32_t chip_id = 0xfffff308;
    static constexpr uint32_t reg_counter = 0x200000;
    static constexpr uint32_t reg_sram = 0x200001;
    static constexpr uint32_t reg_bias = 0x200004;
    static constexpr uint32_t reg_control0 = 0x21000c;
    static constexpr uint32_t control0_power_unstable = 0x800;
    static constexpr uint32_t control0_battery_low = 0x200;
    static constexpr unsigned sram_bytes = 64;

    // counter_start: the counter's value at the clock's present time.  srnprot: the guard of the
    // SRAM (null: always readable, as on a machine without one).
    rtc_sram(const event_clock &clock, uint64_t ticks_per_second, uint32_t counter_start,
             const hollywood_srnprot *srnprot);

    void select(bool asserted) override;
    uint8_t exchange(uint8_t out) override;

    // The counter, and setting it (as a write of register 0x200000 does).
    uint32_t counter() const;
    void set_counter(uint32_t seconds);
    // The chip's SRAM, whatever the guard says (for the machine's options and tests).
    uint8_t *sram() { return sram_; }
    void set_bias(uint32_t bias);
    uint32_t bias() const;
    // Sets the counter so that the calendar time (bias + counter) is `seconds`.
    void set_calendar_time(uint32_t seconds) { set_counter(seconds - bias()); }
    // Fault knobs: control register 0's status bits.
    void set_control0(uint32_t v) { regs_[slot_control0] = v; }

    // Register access as the wire does it (reads of unknown registers all ones).
    uint32_t read_register(uint32_t reg);
    void write_register(uint32_t reg, uint32_t value);

private:
    enum { slot_204000, slot_210000, slot_210001, slot_210004, slot_210005, slot_210006,
           slot_210007, slot_control0, slot_21000d, slot_count };
    static int stored_slot(uint32_t reg, bool for_write);
    void report(uint32_t reg);

    const event_clock &clock_;
    uint64_t tps_;
    const hollywood_srnprot *srnprot_;
    uint32_t counter_base_;
    uint64_t counter_tick_;
    uint8_t sram_[sram_bytes] = {};
    uint32_t regs_[slot_count] = {};

    // Wire state while selected.
    unsigned pos_ = 0;
    uint32_t command_ = 0;
    uint32_t reg_ = 0;
    uint32_t word_ = 0;
    bool identify_ = false;
    std::vector<uint32_t> reported_;
};

} // namespace sim
