// The serial interface: four controller ports, each with an output buffer (the command its
// device gets on every poll) and a two-word input buffer (the device's last poll reply), a
// 128-byte transfer buffer for single transfers, and the device on each port (si_pad.h).
//
// Registers (32-bit words; any other width is open bus):
//   0x00 + 12n  output buffer of port n: command << 16 | byte 1 << 8 | byte 2
//   0x04 + 12n  input buffer of port n, high word (reply bytes 0-3), 0x08 + 12n low word (4-7)
//   0x30  poll: X (bits 16-25) and Y (8-15) timing fields, kept as written; bits 7-4 enable
//         polling of ports 0-3 (bit 7 port 0); bits 3-0 kept as written
//   0x34  control: 31 transfer complete (write 1 to clear), 30 its mask, 29 communication
//         error of the last transfer (read only), 28 read status (write 1 to clear), 27 its
//         mask, output length bits 22-16 and input length bits 14-8 (0 = 128 bytes), port bits
//         2-1, start bit 0 (reads 1 while the transfer runs)
//   0x38  status: bit 31 copies the output buffers to the ports (reads 1 until done); per port
//         n the byte at (3 - n) x 8: bit 0 underrun, 1 overrun, 2 collision, 3 no response
//         (write 1 to clear), 5 read status (new poll data not yet read; read only)
//   0x3c  a control word, kept as written; 0x80-0xff the transfer buffer
// The interrupt line is set while transfer complete or read status is set with its mask.
//
// A transfer takes 4 us a bit of its output and input lengths: the output bytes go from the
// buffer to the port's device, its reply comes back into the buffer.  An empty port, or a
// device that does not answer, is no response; a reply shorter or longer than the input
// length is underrun or overrun (the buffer gets what fits); each with communication error.
// Polling is modelled at the moment of a read: with a port's poll enable, its input buffer
// holds its device's reply to the port's copied command at the time of the read (read status
// is set by new data: a change of the device, its state or the command, or the enable; reading
// the input buffer clears it); without the enable, the values of the last poll.  The copy
// takes the time of a 3-byte command and hands each port's output buffer to its device, which
// takes its mode and rumble from a poll command.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "sim/hw/clock.h"
#include "sim/hw/mmio_block.h"
#include "sim/hw/si_pad.h"

namespace sim {

class serial_interface : public mmio_block {
public:
    static constexpr uint32_t block_size = 0x100;
    static constexpr unsigned ports = 4;
    static constexpr uint32_t reg_poll = 0x30, reg_control = 0x34, reg_status = 0x38, reg_word = 0x3c,
                              reg_buffer = 0x80;
    static constexpr uint32_t buffer_bytes = 0x80;
    static constexpr uint32_t reg_out(unsigned n) { return 12 * n; }
    static constexpr uint32_t reg_in_high(unsigned n) { return 12 * n + 4; }
    static constexpr uint32_t reg_in_low(unsigned n) { return 12 * n + 8; }

    static constexpr uint32_t CTL_TCINT = 1u << 31, CTL_TCINTMASK = 1u << 30, CTL_COMERR = 1u << 29,
                              CTL_RDSTINT = 1u << 28, CTL_RDSTINTMASK = 1u << 27, CTL_START = 1u << 0;
    static constexpr uint32_t CTL_FIELDS = 0x7f << 16 | 0x7f << 8 | 3 << 1; // lengths and port
    static constexpr uint32_t ST_COPY = 1u << 31;
    static constexpr uint32_t ST_UNDERRUN = 0x1, ST_OVERRUN = 0x2, ST_COLLISION = 0x4, ST_NO_RESPONSE = 0x8,
                              ST_RDST = 0x20, ST_ERRORS = 0xf;
    static constexpr unsigned status_shift(unsigned n) { return (3 - n) * 8; }
    static constexpr uint32_t poll_enable(unsigned n) { return 0x80u >> n; }
    static constexpr uint64_t bit_ns = 4000;

    // trace: where rumble changes are reported ("wiisim: si: port N rumble on|off"), or nullptr.
    serial_interface(event_clock &clock, uint64_t ticks_per_second, FILE *trace = nullptr);
    ~serial_interface() override;

    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;

    irq_line irq;

    // A device on port n (0-3), fresh, or none.
    void attach(unsigned n, si_kind kind);
    si_device *device(unsigned n) { return dev_[n].get(); }
    // The state of port n's controller or keys of its keyboard; false when the port has no
    // device of that kind.
    bool set_pad(unsigned n, const pad_state &p);
    bool set_keys(unsigned n, const uint8_t keys[3]);
    bool busy() const { return busy_; }
    // Console reset: every register and the buffer cleared; the devices stay.
    void reset();

private:
    void update_irq();
    bool polling(unsigned n) const { return poll_ & poll_enable(n); }
    void new_data(unsigned n);
    void refresh(unsigned n);
    si_reply talk(unsigned n, const uint8_t *bytes, unsigned len);
    void start_transfer();
    void transfer_done();
    void copy_done();

    event_clock &clock_;
    uint64_t tps_;
    FILE *trace_;
    std::unique_ptr<si_device> dev_[ports];

    uint32_t out_[ports] = {}, in_high_[ports] = {}, in_low_[ports] = {};
    uint32_t copied_[ports] = {}; // the commands the ports send, from the last copy
    uint32_t poll_ = 0, control_ = 0, errors_ = 0, rdst_ = 0, word_ = 0;
    uint8_t buf_[buffer_bytes] = {};

    bool busy_ = false, copying_ = false;
    event_clock::event_id transfer_event_ = 0, copy_event_ = 0;
    unsigned xfer_port_ = 0, xfer_out_ = 0, xfer_in_ = 0;
    uint8_t xfer_bytes_[buffer_bytes] = {};
};

} // namespace sim
