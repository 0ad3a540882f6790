// The controller and the keyboard on the serial interface's ports (see si_pad.h).
#include "sim/hw/si_pad.h"

namespace sim {

namespace {

// One table serves both directions, so what si_kind_name() prints is read back by parse_si_kind()
// as the same kind. A new kind needs a row here, or it prints as "none".
constexpr struct {
    si_kind kind;
    const char *name;
} kind_names[] = {{si_kind::none, "none"}, {si_kind::controller, "controller"}, {si_kind::keyboard, "keyboard"}};

// Packs two 8-bit values into one byte by keeping the high half of each: 0x80 and 0x7f give 0x87.
uint8_t nibbles(uint8_t hi, uint8_t lo) { return uint8_t((hi & 0xf0) | lo >> 4); }

} // namespace

const char *si_kind_name(si_kind k)
{
    for (auto &n : kind_names)
        if (n.kind == k)
            return n.name;
    return "none";
}

bool parse_si_kind(const std::string &text, si_kind &k)
{
    for (auto &n : kind_names)
        if (text == n.name) {
            k = n.kind;
            return true;
        }
    return false;
}

// "a+start" gives 0x1100. On failure buttons keeps the names read before the unknown one, so the
// result counts only when this returns true.
bool parse_pad_buttons(const std::string &text, uint16_t &buttons)
{
    buttons = 0;
    if (text == "-")
        return true;
    size_t at = 0;
    for (;;) {
        size_t plus = text.find('+', at);
        // After a trailing '+' this is an empty name, which matches no button, so "a+" and empty
        // text both fail.
        std::string name = text.substr(at, plus == std::string::npos ? std::string::npos : plus - at);
        bool known = false;
        for (auto &b : pad_buttons)
            if (name == b.name) {
                buttons |= b.bit;
                known = true;
            }
        if (!known)
            return false;
        if (plus == std::string::npos)
            return true;
        at = plus + 1;
    }
}

bool si_device::is_poll(uint8_t cmd) const
{
    return (kind_ == si_kind::controller && cmd == CMD_PAD_POLL) ||
           (kind_ == si_kind::keyboard && cmd == CMD_KEYBOARD_POLL);
}

si_reply si_device::transact(const uint8_t *cmd, unsigned len)
{
    si_reply r;
    if (kind_ == si_kind::none || len == 0)
        return r;
    if (cmd[0] == CMD_IDENTIFY) {
        r.len = 3;
        r.bytes[0] = kind_ == si_kind::controller ? 0x09 : 0x08;
        r.bytes[1] = kind_ == si_kind::controller ? 0x00 : 0x20;
        return r;
    }
    if (!is_poll(cmd[0]) || len < 3)
        return r;
    // Bytes 0-3 stay zero from si_reply's initializer, which also starts the XOR in byte 7 at 0:
    // keys 0x10, 0x20, 0x01 end in 0x31.
    if (kind_ == si_kind::keyboard) {
        r.len = 8;
        for (unsigned i = 0; i < 3; i++) {
            r.bytes[4 + i] = keys[i];
            r.bytes[7] ^= keys[i];
        }
        return r;
    }
    // Set anew by every complete pad poll, so a poll with bit 0 clear stops the motor.
    rumble_ = cmd[2] & 1;
    return poll_pad(cmd[1] & 7);
}

si_reply si_device::poll_pad(unsigned mode) const
{
    const pad_state &p = pad;
    const uint8_t a = 0, b = 0; // no analog travel
    si_reply r;
    r.len = 8;
    // The fixed bit is added here and need not be in pad.buttons; with nothing pressed the first
    // two bytes are 0x00 0x80.
    uint16_t buttons = uint16_t(p.buttons | pad_fixed_bit);
    r.bytes[0] = uint8_t(buttons >> 8);
    r.bytes[1] = uint8_t(buttons);
    r.bytes[2] = p.x;
    r.bytes[3] = p.y;
    uint8_t *t = r.bytes + 4;
    switch (mode) {
    case 1: t[0] = nibbles(p.cx, p.cy), t[1] = p.l, t[2] = p.r, t[3] = nibbles(a, b); break;
    case 2: t[0] = nibbles(p.cx, p.cy), t[1] = nibbles(p.l, p.r), t[2] = a, t[3] = b; break;
    case 3: t[0] = p.cx, t[1] = p.cy, t[2] = p.l, t[3] = p.r; break;
    case 4: t[0] = p.cx, t[1] = p.cy, t[2] = a, t[3] = b; break;
    default: t[0] = p.cx, t[1] = p.cy, t[2] = nibbles(p.l, p.r), t[3] = nibbles(a, b); break;
    }
    return r;
}

} // namespace sim
