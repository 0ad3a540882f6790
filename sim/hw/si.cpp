// The serial interface (see si.h).
#include "sim/hw/si.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// Models the registers of four ports and the time their traffic takes. Output words go live in two
// steps: a write lands in out_, and the scheduled copy_done() moves it to copied_, which polling
// uses. Reading an input buffer makes refresh() ask the device on the spot, whereas a single
// transfer asks it in transfer_done(), after its delay. talk() is the one path to a device for all
// of these. Interrupt causes collect in control_, and update_irq() must run after they change.
constexpr unsigned copy_bytes = 3; // the copy takes as long as sending one poll command

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

} // namespace

serial_interface::serial_interface(event_clock &clock, uint64_t ticks_per_second, FILE *trace)
    : mmio_block("si"), clock_(clock), tps_(ticks_per_second), trace_(trace)
{
}

serial_interface::~serial_interface()
{
    // Pending events hold a pointer to this object, so they must not outlive it. An id of 0 means
    // none is pending.
    if (transfer_event_)
        clock_.cancel(transfer_event_);
    if (copy_event_)
        clock_.cancel(copy_event_);
}

void serial_interface::update_irq()
{
    irq.set((control_ & CTL_TCINT && control_ & CTL_TCINTMASK) ||
            (control_ & CTL_RDSTINT && control_ & CTL_RDSTINTMASK));
}

// ---- Registers ----

uint32_t serial_interface::read(uint32_t offset, unsigned width)
{
    if (!word_access(offset, width, false))
        return open_bus_value(width);
    if (offset < reg_poll) {
        // Each port takes 12 bytes: offset 0x10 gives port 1 and 4, its high word.
        unsigned n = offset / 12, which = offset % 12;
        if (which == 0)
            return out_[n];
        refresh(n);
        // Clears only the port's own bit; CTL_RDSTINT stays set until a 1 is written to it.
        rdst_ &= ~(1u << n);
        return which == 4 ? in_high_[n] : in_low_[n];
    }
    if (offset >= reg_buffer)
        return be32(buf_ + (offset - reg_buffer));
    switch (offset) {
    case reg_poll: return poll_;
    // The start bit is not stored in control_; it is derived from busy_.
    case reg_control: return control_ | (busy_ ? CTL_START : 0);
    case reg_status: {
        uint32_t v = errors_ | (copying_ ? ST_COPY : 0);
        // Port 0 has the top byte, so its read status shows as 0x20000000.
        for (unsigned n = 0; n < ports; n++)
            if (rdst_ & 1u << n)
                v |= ST_RDST << status_shift(n);
        return v;
    }
    case reg_word: return word_;
    default: return open_bus(offset, width, false);
    }
}

void serial_interface::write(uint32_t offset, unsigned width, uint32_t value)
{
    if (!word_access(offset, width, true))
        return;
    if (offset < reg_poll) {
        if (offset % 12 == 0)
            out_[offset / 12] = value;
        else
            open_bus(offset, width, true); // the input buffers are read only
        return;
    }
    if (offset >= reg_buffer) {
        for (unsigned i = 0; i < 4; i++)
            buf_[offset - reg_buffer + i] = uint8_t(value >> (24 - 8 * i));
        return;
    }
    switch (offset) {
    case reg_poll:
        // poll_ must still hold the old value in this loop: refresh() does nothing for a port that
        // is no longer enabled.
        for (unsigned n = 0; n < ports; n++) {
            bool was = polling(n), now = value & poll_enable(n);
            if (was && !now)
                refresh(n); // the buffers keep the last poll's values
            if (!was && now) {
                // Set ahead of the full update below, because new_data() skips ports that are not
                // polled.
                poll_ |= poll_enable(n);
                new_data(n);
            }
        }
        poll_ = value & 0x03ffffff;
        break;
    case reg_control:
        control_ &= ~(value & (CTL_TCINT | CTL_RDSTINT));
        // The new lengths and port must be in place before start_transfer() reads them. A transfer
        // already running works from its own copies, so it is not affected.
        control_ = (control_ & ~(CTL_TCINTMASK | CTL_RDSTINTMASK | CTL_FIELDS)) |
                   (value & (CTL_TCINTMASK | CTL_RDSTINTMASK | CTL_FIELDS));
        if (value & CTL_START) {
            if (busy_)
                note("a transfer started while one runs is ignored");
            else
                start_transfer();
        }
        update_irq();
        break;
    case reg_status:
        for (unsigned n = 0; n < ports; n++)
            errors_ &= ~(value & ST_ERRORS << status_shift(n));
        if (value & ST_COPY && !copying_) {
            copying_ = true;
            // 3 bytes x 8 bits x 4000 ns is 96 us. Multiplying before dividing keeps the fraction
            // of a tick from being lost early.
            copy_event_ = clock_.schedule_in(copy_bytes * 8 * bit_ns * tps_ / 1000000000, [this] { copy_done(); });
        }
        break;
    case reg_word: word_ = value; break;
    default: open_bus(offset, width, true); break;
    }
}

// ---- The ports ----

// What the device on port n answers (nothing for an empty port); a rumble change is traced.
si_reply serial_interface::talk(unsigned n, const uint8_t *bytes, unsigned len)
{
    si_device *d = dev_[n].get();
    if (!d)
        return {};
    // Sampled before the command, since transact() may change it.
    bool rumble = d->rumble();
    si_reply r = d->transact(bytes, len);
    if (d->rumble() != rumble && trace_)
        std::fprintf(trace_, "wiisim: si: port %u rumble %s\n", n + 1, d->rumble() ? "on" : "off");
    return r;
}

// A polled port's input buffer: the device's reply to its command, as it is now.
void serial_interface::refresh(unsigned n)
{
    si_device *d = dev_[n].get();
    uint8_t cmd[3] = {uint8_t(copied_[n] >> 16), uint8_t(copied_[n] >> 8), uint8_t(copied_[n])};
    // In each of these cases the input words keep their previous values.
    if (!polling(n) || !d || !d->is_poll(cmd[0]))
        return;
    si_reply r = talk(n, cmd, 3);
    in_high_[n] = be32(r.bytes);
    in_low_[n] = be32(r.bytes + 4);
}

void serial_interface::new_data(unsigned n)
{
    si_device *d = dev_[n].get();
    // A port whose copied command is not a poll raises no read status, even when its polling is
    // enabled.
    if (!polling(n) || !d || !d->is_poll(uint8_t(copied_[n] >> 16)))
        return;
    rdst_ |= 1u << n;
    control_ |= CTL_RDSTINT;
    update_irq();
}

void serial_interface::copy_done()
{
    copy_event_ = 0;
    copying_ = false;
    for (unsigned n = 0; n < ports; n++) {
        // out_ is read when the copy ends, so a write made while it runs is included. copied_ must
        // be set before new_data(), which examines it.
        copied_[n] = out_[n];
        uint8_t cmd[3] = {uint8_t(out_[n] >> 16), uint8_t(out_[n] >> 8), uint8_t(out_[n])};
        // The reply is dropped; the device gets the command for its effect on mode and rumble.
        talk(n, cmd, 3);
        new_data(n);
    }
}

void serial_interface::start_transfer()
{
    // Control 0x00030801 sends 3 bytes to port 0 and expects 8 back: 88 bits, or 352 us.
    xfer_port_ = (control_ >> 1) & 3;
    xfer_out_ = (control_ >> 16) & 0x7f;
    xfer_in_ = (control_ >> 8) & 0x7f;
    if (!xfer_out_)
        xfer_out_ = buffer_bytes;
    if (!xfer_in_)
        xfer_in_ = buffer_bytes;
    // Sending from a snapshot keeps later writes to the buffer out of the running transfer.
    std::memcpy(xfer_bytes_, buf_, xfer_out_);
    busy_ = true;
    control_ &= ~CTL_COMERR;
    uint64_t bits = uint64_t(xfer_out_ + xfer_in_) * 8;
    transfer_event_ = clock_.schedule_in(bits * bit_ns * tps_ / 1000000000, [this] { transfer_done(); });
}

void serial_interface::transfer_done()
{
    transfer_event_ = 0;
    busy_ = false;
    si_reply r = talk(xfer_port_, xfer_bytes_, xfer_out_);
    uint32_t err = 0;
    if (!r.len) {
        err = ST_NO_RESPONSE;
    } else {
        std::memcpy(buf_, r.bytes, std::min(r.len, xfer_in_));
        // A 3-byte reply to an 8-byte request replaces the first 3 bytes of buf_ and counts as
        // underrun. With no reply at all, buf_ stays as it was.
        err = r.len < xfer_in_ ? ST_UNDERRUN : r.len > xfer_in_ ? ST_OVERRUN : 0;
    }
    // Errors add up until the host clears them: no response on port 1 sets 0x00080000.
    errors_ |= err << status_shift(xfer_port_);
    control_ |= CTL_TCINT | (err ? CTL_COMERR : 0);
    update_irq();
}

void serial_interface::attach(unsigned n, si_kind kind)
{
    // The old device is destroyed here, so pointers obtained from device() for this port become
    // invalid.
    dev_[n] = kind == si_kind::none ? nullptr : std::make_unique<si_device>(kind);
    new_data(n);
}

bool serial_interface::set_pad(unsigned n, const pad_state &p)
{
    if (!dev_[n] || dev_[n]->kind() != si_kind::controller)
        return false;
    dev_[n]->pad = p;
    new_data(n);
    return true;
}

bool serial_interface::set_keys(unsigned n, const uint8_t keys[3])
{
    if (!dev_[n] || dev_[n]->kind() != si_kind::keyboard)
        return false;
    std::copy(keys, keys + 3, dev_[n]->keys);
    new_data(n);
    return true;
}

void serial_interface::reset()
{
    // Without this, a transfer or copy begun before the reset would still finish after it and set
    // status bits again.
    if (transfer_event_)
        clock_.cancel(transfer_event_);
    if (copy_event_)
        clock_.cancel(copy_event_);
    transfer_event_ = copy_event_ = 0;
    busy_ = copying_ = false;
    for (unsigned n = 0; n < ports; n++)
        out_[n] = in_high_[n] = in_low_[n] = copied_[n] = 0;
    poll_ = control_ = errors_ = rdst_ = word_ = 0;
    std::memset(buf_, 0, sizeof buf_);
    update_irq();
}

} // namespace sim
