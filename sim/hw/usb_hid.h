// USB HID boot devices: a keyboard and a mouse.
//
// Interface class 3, subclass 1 (boot interface), protocol 1 (keyboard) or 2 (mouse), with the
// report descriptors of the HID standard's boot devices (63 and 50 bytes), so the boot and the
// report protocol carry the same reports: the keyboard's 8 bytes (modifier bits for usages
// 0xe0-0xe7, a reserved byte, up to six key usages in the order they went down, or six
// ErrorRollOver (0x01) codes while more are down; one output byte for the LEDs) and the mouse's
// 3 (three buttons, X and Y motion of -127..127).  Interrupt IN 0x81 (8 and 3 bytes) polled
// every 10 ms (8 ms at high speed).  A report goes out when it changes (the mouse: while motion
// is left or a button changed; motion beyond a report's range is sent over several reports) or
// when the idle time has passed since the last one (SET_IDLE, in 4 ms units; 0 means only on
// change; 500 ms for the keyboard and 0 for the mouse after a reset); otherwise the endpoint
// NAKs.  Class requests: GET/SET_REPORT (input; the keyboard's LED output report, kept),
// GET/SET_IDLE, GET/SET_PROTOCOL (report protocol after a reset).  A keyboard told to stall its
// LEDs answers every SET_REPORT with a stall and keeps the LEDs it had, as a faulty device does.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/hw/clock.h"
#include "sim/hw/usb_device.h"

namespace sim {

class usb_hid : public usb_device {
public:
    enum class type : uint8_t { keyboard, mouse };
    static constexpr uint8_t ep_in = 0x81;
    static constexpr uint8_t GET_REPORT = 0x01, GET_IDLE = 0x02, GET_PROTOCOL = 0x03, SET_REPORT = 0x09,
                             SET_IDLE = 0x0a, SET_PROTOCOL = 0x0b;
    static constexpr uint8_t DT_HID = 0x21, DT_REPORT = 0x22;
    static constexpr uint8_t error_roll_over = 0x01;

    usb_hid(type t, usb_speed capability, const event_clock &clock, uint64_t ticks_per_second);

    const char *kind() const override { return type_ == type::keyboard ? "keyboard" : "mouse"; }
    type device_type() const { return type_; }
    static const std::vector<uint8_t> &report_descriptor(type t);

    // Input.  A key usage of the keyboard page goes down or up (0xe0-0xe7 are the modifiers);
    // the mouse moves by (dx, dy) and, when buttons >= 0, its buttons become `buttons`.
    void key(uint8_t usage, bool down);
    void move(int32_t dx, int32_t dy, int buttons);

    uint8_t leds() const { return leds_; }
    void set_stall_leds(bool on) { stall_leds_ = on; }
    uint8_t idle_rate() const { return idle_; }
    uint8_t protocol() const { return protocol_; }
    // The input report as it is now.
    std::vector<uint8_t> input_report() const;

private:
    std::vector<uint8_t> class_descriptors() const override;
    bool interface_descriptor(uint8_t type, uint8_t index, std::vector<uint8_t> &out) override;
    bool class_request(const usb_setup &s, std::vector<uint8_t> &data) override;
    usb_handshake data_out(uint8_t ep, const uint8_t *data, uint32_t len) override { return usb_handshake::stall; }
    usb_handshake data_in(uint8_t ep, uint8_t *buf, uint32_t maxp, uint32_t &len) override;
    void data_in_taken(uint8_t ep) override;
    void reset_function() override;
    uint8_t report_bytes() const { return type_ == type::keyboard ? 8 : 3; }

    type type_;
    const event_clock &clock_;
    uint64_t ticks_per_second_;

    // Input state.
    uint8_t modifiers_ = 0;
    std::vector<uint8_t> keys_; // usages down, in the order they went down
    uint8_t buttons_ = 0;
    int64_t dx_ = 0, dy_ = 0;   // motion not reported yet

    // Class state.
    uint8_t leds_ = 0, idle_ = 0, protocol_ = 1;
    bool stall_leds_ = false;
    std::vector<uint8_t> sent_; // the last report sent (empty: none since the reset)
    uint64_t sent_at_ = 0;
    std::vector<uint8_t> offered_; // the report the host has not acknowledged yet
};

} // namespace sim
