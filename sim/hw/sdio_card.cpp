// wiisim's SDIO card (see sdio_card.h).
#include "sim/hw/sdio_card.h"

#include <cstring>

namespace sim {

namespace {

// Models the card's I/O part as a state machine over three register arrays and a CIS table.
// command() walks state_ from init through ready and stby to cmd. CMD52 goes straight to
// read_reg() or write_reg(), while CMD53 only fills in xfer_. Later send_block() and
// receive_block() calls then move the data through those same two functions, a byte at a time.
// With a memory part present, it gets the commands not handled here, and the data blocks whenever
// xfer_ is idle.
constexpr uint32_t ocr_ready = 1u << 31, ocr_memory = 1u << 27;
// R5 flags (response bits 15:8).
constexpr uint8_t R5_ILLEGAL = 0x40, R5_FUNCTION = 0x02, R5_RANGE = 0x01;
constexpr unsigned R5_STATE_SHIFT = 4; // bits 13:12: 0 disabled, 1 command, 2 transfer
constexpr uint32_t cis_end = 0x18000;

void put16(std::vector<uint8_t> &v, size_t at, uint16_t x)
{
    v[at] = uint8_t(x);
    v[at + 1] = uint8_t(x >> 8);
}

// The CIS area from common_cis on: the common tuples, then function 1's at function_cis.
std::vector<uint8_t> build_cis()
{
    // Offsets here are relative to common_cis. Filling with 0xff makes the gap between the two
    // tuple chains read as end markers.
    std::vector<uint8_t> c(sdio_card::function_cis - sdio_card::common_cis, 0xff);
    size_t p = 0;
    // Grows the table once p passes its end, so function 1's chain can have any length; read_reg()
    // takes its bound from the resulting size.
    auto put = [&](uint8_t b) {
        if (p >= c.size())
            c.resize(p + 1, 0xff);
        c[p++] = b;
    };
    // The length byte covers the body only, so a body must stay within 255 bytes.
    auto tuple = [&](uint8_t code, std::vector<uint8_t> body) {
        put(code);
        put(uint8_t(body.size()));
        for (uint8_t b : body)
            put(b);
    };
    tuple(0x20, {uint8_t(sdio_card::vendor), uint8_t(sdio_card::vendor >> 8), uint8_t(sdio_card::device),
                 uint8_t(sdio_card::device >> 8)});
    tuple(0x22, {0x00, 0x00, 0x02, 0x32}); // function 0: block size 512, 2.5 x 10 Mbit/s
    std::vector<uint8_t> vers = {0x01, 0x00};
    for (const char *s : {"wiisim", "sdio"})
        vers.insert(vers.end(), s, s + std::strlen(s) + 1);
    // This 0xff ends the strings inside the tuple body; the one put after the tuple ends the whole
    // chain.
    vers.push_back(0xff);
    tuple(0x15, vers);
    put(0xff);

    // The common chain takes 30 of the 256 bytes before this point. If it grew past them, function
    // 1's tuples would overwrite its tail.
    p = sdio_card::function_cis - sdio_card::common_cis;
    tuple(0x15, vers);
    tuple(0x21, {0x0c, 0x00});
    std::vector<uint8_t> funce(42, 0);
    funce[0] = 0x01;
    funce[2] = 0x20; // the function's SDIO revision: 2.00
    put16(funce, 12, 512);
    put16(funce, 28, 10); // enable time-out: 10 x 10 ms
    tuple(0x22, funce);
    put(0xff);
    return c;
}

} // namespace

sdio_card::sdio_card(sd_card *memory) : memory_(memory), cis_(build_cis()) { reset_io(); }

// Puts the I/O part back to its unaddressed state but leaves window_, the memory part and
// stuck_interrupt alone. Both block sizes return to 0, so a block-mode CMD53 is refused until the
// host writes one.
void sdio_card::reset_io()
{
    state_ = io_state::init;
    busy_answers_ = 0;
    rca_ = 0;
    irq_raised_ = false;
    xfer_ = {};
    std::memset(cccr_, 0, sizeof cccr_);
    std::memset(fbr_, 0, sizeof fbr_);
    cccr_[0x00] = 0x32;
    cccr_[0x01] = 0x02;
    cccr_[0x08] = 0x02;
    cccr_[0x09] = uint8_t(common_cis);
    cccr_[0x0a] = uint8_t(common_cis >> 8);
    cccr_[0x0b] = uint8_t(common_cis >> 16);
    cccr_[0x13] = 0x01;
    fbr_[0x00] = function_class;
    fbr_[0x09] = uint8_t(function_cis);
    fbr_[0x0a] = uint8_t(function_cis >> 8);
    fbr_[0x0b] = uint8_t(function_cis >> 16);
}

void sdio_card::power_off()
{
    reset_io();
    std::memset(window_, 0, sizeof window_);
    if (memory_)
        memory_->power_off();
}

unsigned sdio_card::bus_width() const
{
    // During a CMD53 transfer the I/O part's own width setting counts, even on a combo card;
    // otherwise the memory part's does.
    if (xfer_.active || !memory_)
        return (cccr_[0x07] & 3) == 2 ? 4 : 1;
    return memory_->bus_width();
}

// irq_raised_ stays latched while masked, so setting both enable bits later shows an interrupt
// raised earlier.
bool sdio_card::card_interrupt() const { return irq_raised_ && (cccr_[0x04] & 0x03) == 0x03; }

bool sdio_card::in_range(unsigned fn, uint32_t addr) const { return fn == 0 ? addr < cis_end : addr < window_bytes; }

unsigned sdio_card::block_size(unsigned fn) const
{
    const uint8_t *r = fn == 0 ? &cccr_[0x10] : &fbr_[0x10];
    return unsigned(r[0]) | unsigned(r[1]) << 8;
}

uint8_t sdio_card::peek(unsigned fn, uint32_t addr) const { return read_reg(fn, addr); }

uint8_t sdio_card::read_reg(unsigned fn, uint32_t addr) const
{
    if (fn == 1)
        return addr < window_bytes ? window_[addr] : 0;
    if (addr < 0x100) {
        // Ready mirrors the enable bit, so function 1 is ready as soon as it is enabled.
        if (addr == 0x03)
            return cccr_[0x02] & 0x02;
        if (addr == 0x05)
            return irq_raised_ ? 0x02 : 0;
        return cccr_[addr];
    }
    if (addr < 0x200)
        return fbr_[addr - 0x100];
    if (addr >= common_cis && addr - common_cis < cis_.size())
        return cis_[addr - common_cis];
    return 0;
}

void sdio_card::write_reg(unsigned fn, uint32_t addr, uint8_t v)
{
    if (fn == 1) {
        if (addr >= window_bytes)
            return;
        window_[addr] = v;
        // The write itself is the trigger, whatever its value. An incrementing CMD53 across 0x10
        // and 0x11 raises the interrupt and then clears it, unless stuck_interrupt is set.
        if (addr == 0x10)
            irq_raised_ = true;
        else if (addr == 0x11 && !stuck_interrupt)
            irq_raised_ = false;
        return;
    }
    switch (addr) {
    case 0x02: cccr_[addr] = v & 0x02; break;
    case 0x04: cccr_[addr] = v & 0x03; break;
    case 0x06:
        // Bit 3 takes precedence over the abort number. An abort naming a function other than the
        // transfer's leaves the transfer running.
        if (v & 0x08) {
            reset_io();
        } else if ((v & 7) == xfer_.fn) {
            xfer_ = {};
        }
        break;
    // A width code other than 2 is stored as 0: writing 0x83 leaves 0x80.
    case 0x07: cccr_[addr] = (v & 0xa0) | ((v & 3) == 2 ? 2 : 0); break;
    case 0x10:
    case 0x11: cccr_[addr] = v; break;
    case 0x13: cccr_[addr] = 0x01 | (v & 0x02); break;
    case 0x110:
    case 0x111: fbr_[addr - 0x100] = v; break;
    default: break; // read-only
    }
}

slot_card::response sdio_card::r5(uint8_t flags, uint8_t data) const
{
    response r;
    r.kind = response_kind::r5;
    unsigned st = xfer_.active ? 2 : state_ == io_state::cmd ? 1 : 0;
    // The state is placed inside the flags byte before that byte moves up by 8. In the command
    // state with data 0x32 the value is 0x1032.
    r.value = uint32_t(flags | st << R5_STATE_SHIFT) << 8 | data;
    return r;
}

slot_card::response sdio_card::command(unsigned index, uint32_t arg)
{
    // Only power_off() leads out of this state; until then a combo card's memory commands get no
    // response either.
    if (state_ == io_state::inactive)
        return {};
    switch (index) {
    case 5: { // IO_SEND_OP_COND
        if (state_ != io_state::init && state_ != io_state::ready)
            return {};
        // A zero window is a plain inquiry: it gets the OCR without the ready bit and does not
        // count as a busy answer.
        uint32_t window = arg & 0x00ffffff;
        if (window && !(window & ocr_voltages)) {
            state_ = io_state::inactive;
            return {};
        }
        bool ready = false;
        if (window) {
            if (busy_answers_ >= init_busy_answers) {
                ready = true;
                state_ = io_state::ready;
            } else {
                busy_answers_++;
            }
        }
        response r;
        r.kind = response_kind::r4;
        // Once ready, an I/O card answers 0x90ff8000 and a combo card 0x98ff8000.
        r.value = (ready ? ocr_ready : 0) | functions << 28 | (memory_ ? ocr_memory : 0) | ocr_voltages;
        return r;
    }
    case 3: { // SEND_RELATIVE_ADDR
        if (memory_) {
            response r = memory_->command(index, arg);
            // Until CMD5 has made the I/O part ready, it ignores the address the memory part hands
            // out and stays in init.
            if (r.kind == response_kind::r6 && state_ != io_state::init) {
                rca_ = uint16_t(r.value >> 16);
                state_ = io_state::stby;
            }
            return r;
        }
        if (state_ != io_state::ready && state_ != io_state::stby)
            return {};
        // Address 0 is skipped because CMD7 uses it to deselect: after 0xffff comes 1.
        rca_ = uint16_t(rca_ + 1) ? uint16_t(rca_ + 1) : 1;
        state_ = io_state::stby;
        response r;
        r.kind = response_kind::r6;
        r.value = uint32_t(rca_) << 16;
        return r;
    }
    case 7: { // SELECT/DESELECT_CARD
        response r = memory_ ? memory_->command(index, arg) : response{};
        // The rca_ test keeps a card without an address from matching a CMD7 with argument 0.
        bool me = rca_ && (arg >> 16) == rca_;
        if (state_ == io_state::stby || state_ == io_state::cmd)
            state_ = me ? io_state::cmd : io_state::stby;
        if (!memory_ && me) {
            r.kind = response_kind::r1b;
            r.value = 0x700;
        }
        return r;
    }
    case 52: { // IO_RW_DIRECT
        if (state_ != io_state::stby && state_ != io_state::cmd && state_ != io_state::init &&
            state_ != io_state::ready)
            return {};
        bool write = arg >> 31;
        unsigned fn = (arg >> 28) & 7;
        bool raw = (arg >> 27) & 1;
        // For example, argument 0x80000402 writes 0x02 to CCCR 0x02, which enables function 1.
        uint32_t addr = (arg >> 9) & 0x1ffff;
        uint8_t data = uint8_t(arg);
        // This check must come before in_range(), which treats any nonzero function as the
        // register window.
        if (fn > functions)
            return r5(R5_FUNCTION, 0);
        if (!in_range(fn, addr))
            return r5(R5_RANGE, 0);
        if (write) {
            write_reg(fn, addr, data);
            // With the raw flag the host sees what was kept, not what it sent: 0x03 written to
            // CCCR 0x07 comes back as 0x00.
            return r5(0, raw ? read_reg(fn, addr) : data);
        }
        return r5(0, read_reg(fn, addr));
    }
    case 53: { // IO_RW_EXTENDED
        if (state_ != io_state::cmd)
            return r5(R5_ILLEGAL, 0);
        unsigned fn = (arg >> 28) & 7;
        uint32_t addr = (arg >> 9) & 0x1ffff;
        unsigned count = arg & 0x1ff;
        if (fn > functions)
            return r5(R5_FUNCTION, 0);
        // Only the start address is checked. A transfer that runs past the window reads zeros
        // there, and its writes are dropped.
        if (!in_range(fn, addr))
            return r5(R5_RANGE, 0);
        bool block = (arg >> 27) & 1;
        unsigned chunk = block ? block_size(fn) : (count ? count : 512);
        if (!chunk)
            return r5(R5_RANGE, 0);
        xfer_.active = true;
        xfer_.write = arg >> 31;
        xfer_.incr = (arg >> 26) & 1;
        xfer_.fn = fn;
        xfer_.addr = addr;
        xfer_.chunk = chunk;
        // A count has 9 bits, so it can't collide with UINT32_MAX. Block mode with count 3 and
        // block size 512 moves 1536 bytes; byte mode always uses a single block.
        xfer_.left = block ? (count ? count : UINT32_MAX) : 1;
        return r5(0, 0);
    }
    default:
        return memory_ ? memory_->command(index, arg) : response{};
    }
}

bool sdio_card::send_block(std::vector<uint8_t> &block)
{
    // An active transfer owns the data lines, so a request in the wrong direction fails here and
    // is not passed to the memory part.
    if (!xfer_.active || xfer_.write)
        return !xfer_.active && memory_ ? memory_->send_block(block) : false;
    block.resize(xfer_.chunk);
    for (unsigned i = 0; i < xfer_.chunk; i++)
        block[i] = read_reg(xfer_.fn, xfer_.addr + (xfer_.incr ? i : 0));
    if (xfer_.incr)
        xfer_.addr += xfer_.chunk;
    // The open-ended marker is tested first so that it is never counted down. Clearing xfer_ after
    // the last block gives the data lines back to the memory part.
    if (xfer_.left != UINT32_MAX && --xfer_.left == 0)
        xfer_ = {};
    return true;
}

slot_card::receive_result sdio_card::receive_block(const uint8_t *data, size_t len)
{
    if (!xfer_.active || !xfer_.write)
        return !xfer_.active && memory_ ? memory_->receive_block(data, len) : receive_result::ignored;
    // Nothing is written and neither the address nor the count moves, so the same block can be
    // sent again.
    if (len != xfer_.chunk)
        return receive_result::crc_error;
    for (unsigned i = 0; i < xfer_.chunk; i++)
        write_reg(xfer_.fn, xfer_.addr + (xfer_.incr ? i : 0), data[i]);
    if (xfer_.incr)
        xfer_.addr += xfer_.chunk;
    if (xfer_.left != UINT32_MAX && --xfer_.left == 0)
        xfer_ = {};
    return receive_result::ok;
}

} // namespace sim
