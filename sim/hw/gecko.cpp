// The USB Gecko model (see gecko.h).
#include "sim/hw/gecko.h"

namespace sim {

void usb_gecko::select(bool selected)
{
    pos_ = 0;
}

// Every two bytes of a selection are one command.  The command is known from its first byte's
// high nibble, so the whole reply is decided when that byte arrives; a received byte leaves
// the queue then.  Command 0 (the zero low half of a 32-bit cycle) answers 0.
uint16_t usb_gecko::reply_for(uint8_t first)
{
    switch (first >> 4) {
    case 0x9: return wrong_identify ? 0x0471 : 0x0470;
    case 0xc: return no_transmit_room ? 0 : 0x0400;
    case 0xd: return rx_.empty() ? 0 : 0x0400;
    case 0xa:
        if (rx_.empty())
            return 0;
        {
            uint8_t b = rx_.front();
            rx_.pop_front();
            return 0x0800 | b;
        }
    default: return 0;
    }
}

uint8_t usb_gecko::exchange(uint8_t out)
{
    unsigned pos = pos_++ & 1;
    if (pos == 0) {
        first_ = out;
        reply_ = reply_for(out);
        return uint8_t(reply_ >> 8);
    }
    if (pos == 1) {
        if (first_ >> 4 == 0xb && out_)
            out_(uint8_t(first_ << 4 | out >> 4));
    }
    return uint8_t(reply_);
}

} // namespace sim
