// The HID boot keyboard and mouse (see usb_hid.h).
#include "sim/hw/usb_hid.h"

#include <algorithm>

namespace sim {

namespace {

// The boot keyboard's report descriptor: modifiers, reserved byte, five LEDs with padding,
// six key codes 0-101.
const std::vector<uint8_t> keyboard_report = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0,
};
// The boot mouse's: three buttons with padding, relative X and Y of -127..127.
const std::vector<uint8_t> mouse_report = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15,
    0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01,
    0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xc0, 0xc0,
};

constexpr uint64_t idle_unit_ms = 4;
constexpr uint8_t keyboard_default_idle = 125; // 500 ms
constexpr int32_t motion_max = 127;

// Clamps while still 64 bits wide, so a large total cannot wrap when it is narrowed: 300 gives 127
// and -300 gives -127.
int32_t clamp_motion(int64_t v) { return int32_t(std::max<int64_t>(-motion_max, std::min<int64_t>(motion_max, v))); }

} // namespace

const std::vector<uint8_t> &usb_hid::report_descriptor(type t)
{
    return t == type::keyboard ? keyboard_report : mouse_report;
}

usb_hid::usb_hid(type t, usb_speed capability, const event_clock &clock, uint64_t ticks_per_second)
    : usb_device(capability,
                 identity{0x5749, uint16_t(t == type::keyboard ? 0x0002 : 0x0003), 3, 1,
                          uint8_t(t == type::keyboard ? 1 : 2), 0xa0, 50,
                          t == type::keyboard ? "USB keyboard" : "USB mouse", ""},
                 {{ep_in, usb::EP_INTERRUPT, uint16_t(t == type::keyboard ? 8 : 3),
                   uint16_t(t == type::keyboard ? 8 : 3), 7, 10}}),
      type_(t), clock_(clock), ticks_per_second_(ticks_per_second)
{
    // A virtual call made in a constructor runs this class's version, and it reads type_, which
    // the initialiser list has set by now.
    reset_function();
}

void usb_hid::reset_function()
{
    // Only class state goes back to its defaults. Keys held, buttons, motion left and stall_leds_
    // stay, and the emptied sent_ makes the next poll send a report whatever the input is.
    leds_ = 0;
    idle_ = type_ == type::keyboard ? keyboard_default_idle : 0;
    protocol_ = 1;
    sent_.clear();
    offered_.clear();
}

void usb_hid::key(uint8_t usage, bool down)
{
    if (usage >= 0xe0 && usage <= 0xe7) {
        // Usages 0xe0 to 0xe7 map to bits 0 to 7, so 0xe1 gives 0x02. They never enter keys_ and
        // take none of the six key places.
        uint8_t bit = uint8_t(1u << (usage - 0xe0));
        modifiers_ = down ? modifiers_ | bit : modifiers_ & ~bit;
        return;
    }
    // A repeated press, or a release of a key that is not down, changes nothing, so keys_ holds a
    // usage at most once and keeps the order of presses.
    auto at = std::find(keys_.begin(), keys_.end(), usage);
    if (down && at == keys_.end())
        keys_.push_back(usage);
    else if (!down && at != keys_.end())
        keys_.erase(at);
}

void usb_hid::move(int32_t dx, int32_t dy, int buttons)
{
    dx_ += dx;
    dy_ += dy;
    if (buttons >= 0)
        buttons_ = uint8_t(buttons & 7);
}

std::vector<uint8_t> usb_hid::input_report() const
{
    if (type_ == type::mouse)
        return {buttons_, uint8_t(clamp_motion(dx_)), uint8_t(clamp_motion(dy_))};
    std::vector<uint8_t> r = {modifiers_, 0, 0, 0, 0, 0, 0, 0};
    // With seven keys down all six places hold error_roll_over while the modifiers stay true; with
    // two, the last four places are 0.
    for (size_t i = 0; i < 6; i++)
        r[2 + i] = keys_.size() > 6 ? error_roll_over : i < keys_.size() ? keys_[i] : 0;
    return r;
}

std::vector<uint8_t> usb_hid::class_descriptors() const
{
    uint16_t n = uint16_t(report_descriptor(type_).size());
    // HID 1.11, no country code, one report descriptor.
    return {9, DT_HID, 0x11, 0x01, 0, 1, DT_REPORT, uint8_t(n), uint8_t(n >> 8)};
}

bool usb_hid::interface_descriptor(uint8_t type, uint8_t index, std::vector<uint8_t> &out)
{
    if (index != 0)
        return false;
    if (type == DT_REPORT)
        out = report_descriptor(type_);
    else if (type == DT_HID)
        out = class_descriptors();
    else
        return false;
    return true;
}

bool usb_hid::class_request(const usb_setup &s, std::vector<uint8_t> &data)
{
    if (s.recipient() != 1 || s.index != 0)
        return false;
    const uint8_t report_type = uint8_t(s.value >> 8), report_id = uint8_t(s.value);
    switch (s.request) {
    case GET_REPORT:
        if (!s.in() || report_id)
            return false;
        // Reads the current input without touching sent_ or the motion totals, so the interrupt
        // endpoint still reports the same change.
        if (report_type == 1)
            data = input_report();
        else if (report_type == 2 && type_ == type::keyboard)
            data = {leds_};
        else
            return false;
        return true;
    case SET_REPORT: // the keyboard's LEDs
        if (s.in() || report_type != 2 || report_id || type_ != type::keyboard || s.length != 1 || data.size() != 1 ||
            stall_leds_)
            return false;
        leds_ = data[0] & 0x1f;
        return true;
    case GET_IDLE:
        if (!s.in() || s.value || s.length != 1)
            return false;
        data = {idle_};
        return true;
    case SET_IDLE:
        if (s.in() || report_id || s.length)
            return false;
        // The high byte is the time: 0x7d00 stores 125, which is 500 ms, and 0x0000 turns repeats
        // off.
        idle_ = uint8_t(s.value >> 8);
        return true;
    case GET_PROTOCOL:
        if (!s.in() || s.value || s.length != 1)
            return false;
        data = {protocol_};
        return true;
    case SET_PROTOCOL:
        if (s.in() || s.value > 1 || s.length)
            return false;
        protocol_ = uint8_t(s.value);
        return true;
    default: return false;
    }
}

usb_handshake usb_hid::data_in(uint8_t ep, uint8_t *buf, uint32_t maxp, uint32_t &len)
{
    std::vector<uint8_t> r = input_report();
    bool changed = sent_.empty();
    // The keyboard compares whole reports. The mouse compares only the button byte and asks
    // whether motion is left: after a report with X = 5 is taken, a fresh one has X = 0, a
    // difference that is not news.
    if (!changed && type_ == type::keyboard)
        changed = r != sent_;
    else if (!changed)
        changed = dx_ || dy_ || r[0] != sent_[0];
    // For an idle_ of 125 this is 125 * 4 * ticks_per_second_ / 1000, half a second of ticks.
    bool idle_due = idle_ && clock_.now() - sent_at_ >= idle_ * idle_unit_ms * ticks_per_second_ / 1000;
    if (!changed && !idle_due)
        return usb_handshake::nak;
    len = std::min<uint32_t>(report_bytes(), maxp);
    std::copy(r.begin(), r.begin() + len, buf);
    // Held apart from sent_ until data_in_taken(): if the host does not take this packet, the next
    // poll still finds a report due and builds it again.
    offered_ = r;
    return usb_handshake::ack;
}

void usb_hid::data_in_taken(uint8_t ep)
{
    sent_ = offered_;
    sent_at_ = clock_.now();
    if (type_ == type::mouse) { // the motion sent is taken off what is left
        // The stored byte is read back as signed, so 0x81 counts as -127. A move of 300 goes out
        // as 127, 127 and 46, and then dx_ is 0.
        dx_ -= int8_t(offered_[1]);
        dy_ -= int8_t(offered_[2]);
    }
}

} // namespace sim
