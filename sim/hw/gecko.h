// The USB Gecko: a USB serial adapter in a memory-card slot, an EXI device.  Each command is
// one 16-bit exchange with the chip select held: the command goes out in the first two bytes
// and the reply comes back in the same two bytes (so a 32-bit immediate cycle leaves the reply
// in the high half of the data register and zero in its low half).
//   0x9000 identify          -> 0x0470
//   0xc000 transmit status   -> 0x0400 when a byte can be sent
//   0xb000 | byte << 4       -> the byte goes to the host
//   0xd000 receive status    -> 0x0400 when a byte is waiting
//   0xa000 receive           -> 0x0800 | byte when one was waiting, else 0
// Further pairs of bytes in the same selection are further commands (0x0000 answers 0).  The
// host side is a sink for transmitted
// bytes and a queue of received ones.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "sim/hw/exi.h"

namespace sim {

class usb_gecko : public exi_device {
public:
    using sink = std::function<void(uint8_t)>;
    explicit usb_gecko(sink out) : out_(std::move(out)) {}

    void select(bool selected) override;
    uint8_t exchange(uint8_t out) override;

    // Host to guest: the bytes become readable in order.
    void receive(uint8_t byte) { rx_.push_back(byte); }
    size_t rx_waiting() const { return rx_.size(); }

    // Fault knobs: transmit status never reports room (bytes sent anyway are still taken);
    // identify answers something else.
    bool no_transmit_room = false;
    bool wrong_identify = false;

private:
    uint16_t reply_for(uint8_t first);

    sink out_;
    std::deque<uint8_t> rx_;
    unsigned pos_ = 0;
    uint8_t first_ = 0;
    uint16_t reply_ = 0;
};

} // namespace sim
