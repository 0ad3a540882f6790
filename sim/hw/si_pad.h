// The devices on the serial interface's ports: a controller (a pad with two sticks, two
// analog triggers and twelve buttons, and a rumble motor) and a keyboard.  A device answers
// the bytes a port sends it with the bytes of its reply (none: it does not answer).
//
// Controller: identify 0x00 -> 0x09 0x00 0x00; poll 0x40 0x0M 0x0R -> 8 bytes in analog mode M
// (its low three bits), the rumble motor on while bit 0 of R is set.  The reply's first two
// bytes are the buttons (0 0 0 start Y X B A, then 1 L R Z up down right left), then the
// main stick X and Y; the other four bytes by mode (A and B have no analog travel: 0):
//   mode 3      C-stick X, C-stick Y, L, R
//   mode 4      C-stick X, C-stick Y, A, B
//   mode 1      C-stick X and Y (high nibbles packed), L, R, A and B (high nibbles packed)
//   mode 2      C-stick X and Y (packed), L and R (packed), A, B
//   modes 0, 5-7  C-stick X, C-stick Y, L and R (packed), A and B (packed)
// Keyboard: identify 0x00 -> 0x08 0x20 0x00; poll 0x54 0x00 0x00 -> 8 bytes: four 0 bytes, the
// three key bytes, and their XOR.
// A command shorter than its bytes, or one the device does not know, gets no answer.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

enum class si_kind : uint8_t { none, controller, keyboard };

// "none", "controller", "keyboard", and back (false for anything else).
const char *si_kind_name(si_kind k);
bool parse_si_kind(const std::string &text, si_kind &k);

// The controller's buttons, by their bit in the first two bytes of a poll reply.
struct pad_button {
    const char *name;
    uint16_t bit;
};
inline constexpr pad_button pad_buttons[] = {
    {"start", 1u << 12}, {"y", 1u << 11}, {"x", 1u << 10}, {"b", 1u << 9}, {"a", 1u << 8}, {"l", 1u << 6},
    {"r", 1u << 5},      {"z", 1u << 4},  {"up", 1u << 3}, {"down", 1u << 2}, {"right", 1u << 1}, {"left", 1u << 0},
};
// Bit 7 of the second byte is always set.
constexpr uint16_t pad_fixed_bit = 1u << 7;
// Button names joined by '+', or "-" for none; false for an unknown name.
bool parse_pad_buttons(const std::string &text, uint16_t &buttons);

struct pad_state {
    uint16_t buttons = 0; // pad_buttons' bits
    uint8_t x = 0x80, y = 0x80, cx = 0x80, cy = 0x80; // sticks, centred
    uint8_t l = 0, r = 0;                              // triggers, released
};

struct si_reply {
    uint8_t bytes[8] = {};
    unsigned len = 0; // 0: no answer
};

class si_device {
public:
    static constexpr uint8_t CMD_IDENTIFY = 0x00, CMD_PAD_POLL = 0x40, CMD_KEYBOARD_POLL = 0x54;

    explicit si_device(si_kind kind) : kind_(kind) {}
    si_kind kind() const { return kind_; }

    // The reply to `len` bytes sent to the device; a controller's poll sets its rumble.
    si_reply transact(const uint8_t *cmd, unsigned len);
    // Whether `cmd` (the port's 3-byte poll command) is this device's poll.
    bool is_poll(uint8_t cmd) const;

    bool rumble() const { return rumble_; }
    pad_state pad;
    uint8_t keys[3] = {};

private:
    si_reply poll_pad(unsigned mode) const;

    si_kind kind_;
    bool rumble_ = false;
};

} // namespace sim
