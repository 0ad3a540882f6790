// The audio/video encoder: an I2C-bus slave with a 7-bit address on two GPIO lines, one clock
// (SCL) and one data line (SDA), both open drain with the GPIO block's pull-ups.  It watches the
// lines' levels and pulls SDA low to acknowledge and to send; it never holds SCL (no clock
// stretching).
//
// Bus: a start (SDA falling while SCL is high) or a repeated start begins a message, a stop
// (SDA rising while SCL is high) ends it; bits are taken when SCL rises and changed while it is
// low.  A message whose address byte names another slave is ignored until the next start or
// stop.  A write message is [register, data...]: the register sets the pointer, each data byte
// goes to the register at the pointer, which then advances (auto-increment, modulo 256); every
// byte is acknowledged.  A read message sends the register at the pointer, advancing it, for as
// long as the master acknowledges.  Register 0x01 reads the strap (the console's video
// standard: 2 PAL, 0 NTSC) in its low five bits and what was written in bits 5-7; every other
// register reads what was written (0 at power-on).
//
// The trace (when a log is given) prints each write message when it ends, as
// "wiisim: ave: REG: BYTES" in hex ("wiisim: ave: 6a: 01"; a message of the register alone
// prints none after the colon).
//
// Faults for the driver's failure paths: `nak` acknowledges nothing (not even the address), so
// the encoder is absent; `sda_low` holds SDA low from power-on and does nothing else.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "sim/hw/gpio.h"

namespace sim {

class av_encoder {
public:
    enum class fault : uint8_t { none, nak, sda_low };
    struct config {
        unsigned scl_line = 0, sda_line = 1;
        uint8_t address = 0;
        uint8_t strap = 0;     // register 0x01's low five bits
        fault knob = fault::none;
        FILE *trace = nullptr; // the write messages, or none
    };
    static constexpr uint8_t reg_video_format = 0x01;
    static constexpr uint8_t strap_ntsc = 0, strap_pal = 2;

    av_encoder(hollywood_gpio &gpio, const config &cfg);

    // What a read of register r returns, and what was last written to it.
    uint8_t read_register(uint8_t r) const;
    uint8_t written(uint8_t r) const { return regs_[r]; }

private:
    enum class phase : uint8_t { idle, address, write, read, ignore };

    void lines(uint32_t levels);
    void scl_rose();
    void scl_fell();
    void start();
    void stop();
    void end_message();
    void drive(bool low);
    void load_read_byte();

    hollywood_gpio &gpio_;
    config cfg_;
    uint8_t regs_[256] = {};
    uint8_t pointer_ = 0;
    phase phase_ = phase::idle;
    phase after_address_ = phase::idle;
    unsigned clock_ = 0; // clocks of the current byte seen so far: 0-7 data, 8 acknowledge
    uint8_t shift_ = 0;
    bool in_clock_ = false;   // the clock rose since the start: its fall ends a bit
    bool acking_ = false;     // this slave acknowledges in the 9th clock
    bool master_ack_ = false; // the master acknowledged the byte sent
    bool scl_ = true, sda_ = true;
    bool pulling_ = false;
    std::vector<uint8_t> message_; // the write message so far
};

} // namespace sim
