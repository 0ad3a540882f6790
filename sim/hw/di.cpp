// The Hollywood disc interface and its drive (see di.h).
#include "sim/hw/di.h"

#include <algorithm>

namespace sim {

namespace {

// Data moves to memory in units of 32 bytes, a sector (or what is left) at a time.
constexpr uint32_t dma_unit = 32;
constexpr uint64_t chunk_bytes = 2048;
constexpr size_t reply_small = 32, reply_physical = 2048;

// The caller sizes the buffer first, as nothing here checks that at + 4 lies within it.
void put_be32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (unsigned i = 0; i < 4; i++)
        b[at + i] = uint8_t(v >> (24 - 8 * i));
}

} // namespace

// ---- The image file ----

std::shared_ptr<disc_image> disc_image::open(const std::string &path, std::string &error)
{
    static constexpr size_rule rule = {sector_bytes, sector_bytes, max_size,
                                       "a multiple of 2048 bytes up to 8511160320"};
    uint64_t size = 0;
    int fd = open_file(path, true, rule, size, error);
    if (fd < 0)
        return nullptr;
    return std::shared_ptr<disc_image>(new disc_image(fd, path, size, true));
}

// ---- The interface ----

hollywood_di::hollywood_di(event_clock &clock, uint64_t ticks_per_second, dma_port *dma)
    : mmio_block("di"), clock_(clock), tps_(ticks_per_second), dma_(dma)
{
}

// A pending event's callback holds `this`, so it must not outlive the object.
hollywood_di::~hollywood_di() { cancel_command(); }

// The line is recomputed from sr_ and cvr_, so whatever changes either must call this afterwards.
void hollywood_di::update_irq()
{
    bool sr = (sr_ & SR_BRKINT && sr_ & SR_BRKINTMASK) || (sr_ & SR_TCINT && sr_ & SR_TCINTMASK) ||
              (sr_ & SR_DEINT && sr_ & SR_DEINTMASK);
    irq.set(sr || (cvr_ & CVR_INT && cvr_ & CVR_MASK));
}

uint32_t hollywood_di::read(uint32_t offset, unsigned width)
{
    if (!word_access(offset, width, false))
        return open_bus_value(width);
    switch (offset) {
    case reg_sr: return sr_;
    // CVR_NO_DISC is never stored in cvr_ but derived from disc_, so clearing the registers cannot
    // make it stale.
    case reg_cvr: return cvr_ | (disc_ ? 0 : CVR_NO_DISC);
    case reg_cmdbuf0:
    case reg_cmdbuf1:
    case reg_cmdbuf2: return cmd_[(offset - reg_cmdbuf0) / 4];
    case reg_mar: return mar_;
    case reg_length: return length_;
    case reg_cr: return cr_ | (busy_ ? CR_TSTART : 0);
    case reg_immbuf: return immbuf_;
    default: return open_bus(offset, width, false);
    }
}

void hollywood_di::write(uint32_t offset, unsigned width, uint32_t value)
{
    if (!word_access(offset, width, true))
        return;
    if (offset > reg_immbuf) {
        open_bus(offset, width, true);
        return;
    }
    if (held_) // the interface takes nothing while held in reset
        return;
    switch (offset) {
    case reg_sr:
        // Interrupt bits clear where a 1 is written, but the masks are replaced on every write.
        // With sr_ at 0x18 (TCINT and its mask), writing 0x18 leaves 0x08, while writing 0x10
        // alone leaves 0 and loses the mask too.
        sr_ = (sr_ & ~(value & (SR_BRKINT | SR_TCINT | SR_DEINT)) & ~(SR_BRKINTMASK | SR_TCINTMASK | SR_DEINTMASK)) |
              (value & (SR_BRKINTMASK | SR_TCINTMASK | SR_DEINTMASK));
        // This follows the clearing above, so one write of BRKINT and BRK together still leaves
        // BRKINT set. Data already moved stays in memory, and LENGTH keeps what remained.
        if (value & SR_BRK && busy_) { // the break ends the command where it is
            cancel_command();
            sr_ |= SR_BRKINT;
        }
        update_irq();
        return;
    case reg_cvr:
        cvr_ = (cvr_ & ~(value & CVR_INT) & ~CVR_MASK) | (value & CVR_MASK);
        update_irq();
        return;
    default: break;
    }
    // SR and CVR were handled above so that interrupts can be cleared and a break requested during
    // a command. The rest is frozen because command_phase and move_chunk read these registers long
    // after TSTART.
    if (busy_) {
        note("a register written while a command runs is left as it was");
        return;
    }
    switch (offset) {
    case reg_cmdbuf0:
    case reg_cmdbuf1:
    case reg_cmdbuf2: cmd_[(offset - reg_cmdbuf0) / 4] = value; break;
    case reg_mar: mar_ = value & ~(dma_unit - 1); break;
    case reg_length: length_ = value & ~(dma_unit - 1); break;
    case reg_immbuf: immbuf_ = value; break;
    case reg_cr:
        // Only the DMA bit is kept, since reads derive TSTART from busy_. It is stored before
        // start() because command_phase tests it later.
        cr_ = value & CR_DMA;
        if (value & CR_TSTART)
            start();
        break;
    }
}

// ---- Commands ----

void hollywood_di::start()
{
    busy_ = true;
    // op_ stays none until command_phase has accepted the command, which is how eject() tells the
    // initial delay from the data phase.
    op_ = op::none;
    if (hung_)
        return;
    event_ = clock_.schedule_in(ticks(command_ns), [this] { command_phase(); });
}

void hollywood_di::cancel_command()
{
    // Event ids start at 1, so 0 can mean that nothing is pending, as with a hung command.
    // Callbacks zero event_ first thing, because cancelling an id that has already fired would
    // leave it in the clock's cancelled list for good.
    if (event_)
        clock_.cancel(event_);
    event_ = 0;
    busy_ = false;
    op_ = op::none;
}

// This forgets event_ without cancelling it, so it may be called only from the event's own
// callback or after cancel_command().
void hollywood_di::finish(uint32_t sr_bits)
{
    event_ = 0;
    busy_ = false;
    op_ = op::none;
    sr_ |= sr_bits;
    update_irq();
}

void hollywood_di::fail(uint32_t error)
{
    last_error_ = error;
    finish(SR_DEINT);
}

// The command has been taken (1 ms after TSTART): its outcome, then its data.
void hollywood_di::command_phase()
{
    event_ = 0;
    const uint32_t c0 = cmd_[0], c1 = cmd_[1], c2 = cmd_[2];
    op o;
    switch (c0 >> 24) {
    case 0x12: o = op::inquiry; break;
    case 0xa8: o = (c0 & 0xffffff) == 0x40 ? op::disc_id : (c0 & 0xffffff) == 0 ? op::read : op::none; break;
    case 0xad: o = op::physical; break;
    case 0xd0: o = op::dvd_read; break;
    case 0xe0: o = op::request_error; break;
    default: o = op::none; break;
    }
    // Tested before the drive's state, so an unknown command reports ERR_BAD_COMMAND even with no
    // disc in.
    if (o == op::none || (refused_ && c0 >> 24 == refused_))
        return fail(ERR_BAD_COMMAND);
    if (o == op::request_error) {
        // The drive's condition while it lasts, else the last failure; either answers it.
        immbuf_ = !disc_ ? ERR_NO_DISC : spinning() ? ERR_SPINNING_UP : last_error_;
        // Cleared even when the drive's condition was the answer, so an earlier failure is not
        // reported later.
        last_error_ = 0;
        return finish(SR_TCINT);
    }
    // An empty reply_ tells fill() to read from the image, so a reply left from the previous
    // command must go.
    reply_.clear();
    offset_ = sent_ = 0;
    if (o == op::inquiry) {
        reply_.assign(reply_small, 0);
        put_be32(reply_, 4, firmware_date);
    } else {
        if (!disc_)
            return fail(ERR_NO_DISC);
        if (spinning())
            return fail(ERR_SPINNING_UP);
        // Tested after the spinning check, so a command refused during spin-up does not use up the
        // one report of the change.
        if (changed_) {
            changed_ = false;
            return fail(ERR_DISC_CHANGED);
        }
        if (dvdr_ && (o == op::disc_id || o == op::read))
            return fail(ERR_INCOMPATIBLE);
        switch (o) {
        case op::disc_id: sent_ = reply_small; break;
        case op::read:
            // Widened before multiplying: word 0x40000000 gives offset 0x100000000, where 32 bits
            // would wrap to 0.
            offset_ = uint64_t(c1) * 4;
            sent_ = c2;
            break;
        case op::dvd_read:
            offset_ = uint64_t(c1) * disc_image::sector_bytes;
            sent_ = uint64_t(c2) * disc_image::sector_bytes;
            break;
        default: { // the physical format
            uint64_t sectors = disc_->size() / disc_image::sector_bytes;
            reply_.assign(reply_physical, 0);
            put_be32(reply_, 4, first_psn);
            // The last sector is inclusive: a 4096-byte image has two sectors, 0x30000 and
            // 0x30001.
            put_be32(reply_, 8, uint32_t(first_psn + sectors - 1));
            break;
        }
        }
        // The whole requested range is tested, even if LENGTH would take less of it. The physical
        // format passes with both values still 0.
        if (offset_ + sent_ > disc_->size())
            return fail(ERR_OUT_OF_RANGE);
    }
    if (!reply_.empty())
        sent_ = reply_.size();
    op_ = o;

    // For an inquiry this word is 0, as the firmware date starts at byte 4.
    if (!(cr_ & CR_DMA)) { // the reply's first word, with nowhere to put the rest
        uint8_t w[4] = {};
        if (!fill(w, 0, std::min<uint64_t>(sent_, 4)))
            return fail(ERR_READ_FAILED);
        immbuf_ = uint32_t(w[0]) << 24 | w[1] << 16 | w[2] << 8 | w[3];
        return finish(SR_TCINT);
    }
    // Whole 32-byte units, as many as LENGTH takes; the last unit of a shorter reply is padded.
    bytes_ = std::min<uint64_t>((sent_ + dma_unit - 1) / dma_unit * dma_unit, length_);
    if (bytes_ && !dma_->dma_reaches(mar_, uint32_t(bytes_))) {
        note("DMA outside RAM: the command ends with a device error");
        return finish(SR_DEINT);
    }
    moved_ = 0;
    data_start_ = clock_.now();
    // A LENGTH of 0 or a read of no bytes completes here, since move_chunk would have nothing to
    // count.
    if (!bytes_)
        return finish(SR_TCINT);
    event_ = clock_.schedule_at(data_start_ + data_ticks(std::min(chunk_bytes, bytes_)), [this] { move_chunk(); });
}

// Bytes [from, from + n) of the drive's reply into buf (which reads 0 past what it sends).
bool hollywood_di::fill(uint8_t *buf, uint64_t from, uint64_t n)
{
    // Bytes past sent_ are left untouched, so the caller must pass a zeroed buffer to get padding.
    // With sent_ 40 and n 64, 40 bytes are copied and 24 stay 0. The comparison also keeps sent_ -
    // from from wrapping.
    uint64_t have = from < sent_ ? std::min(n, sent_ - from) : 0;
    if (!have)
        return true;
    if (!reply_.empty()) {
        std::copy(reply_.begin() + from, reply_.begin() + from + have, buf);
        return true;
    }
    if (disc_ && disc_->read(offset_ + from, buf, size_t(have)))
        return true;
    note("the disc image could not be read");
    return false;
}

// One piece of the data has arrived: into memory, and LENGTH counts it.
void hollywood_di::move_chunk()
{
    event_ = 0;
    uint64_t n = std::min(chunk_bytes, bytes_ - moved_);
    uint8_t buf[chunk_bytes] = {};
    if (!fill(buf, moved_, n))
        return fail(ERR_READ_FAILED);
    // The range was checked before the data began; a refusal here would be the port's own.
    if (!dma_->dma_write(mar_ + uint32_t(moved_), buf, uint32_t(n))) {
        note("DMA outside RAM: the command ends with a device error");
        return finish(SR_DEINT);
    }
    moved_ += n;
    // This cannot wrap: bytes_ was at most LENGTH at the start, and writes to it are refused while
    // busy. mar_ is not advanced, so it still reads the start address afterwards.
    length_ -= uint32_t(n);
    if (moved_ == bytes_)
        return finish(SR_TCINT);
    // Due times count from data_start_, not from the previous chunk, so rounding up does not
    // accumulate. At 1000000 ticks a second the third chunk is due at tick 2048, where three
    // rounded chunks of 683 would give 2049.
    event_ = clock_.schedule_at(data_start_ + data_ticks(std::min(moved_ + chunk_bytes, bytes_)), [this] { move_chunk(); });
}

// ---- The drive and its slot ----

void hollywood_di::spin_up()
{
    spun_up_at_ = clock_.now() + ticks(spin_up_ns);
    changed_ = true;
}

void hollywood_di::clear_registers()
{
    cancel_command();
    sr_ = cvr_ = mar_ = length_ = cr_ = immbuf_ = 0;
    cmd_[0] = cmd_[1] = cmd_[2] = 0;
    last_error_ = 0;
    update_irq();
}

void hollywood_di::set_reset(bool held)
{
    // Without this, a repeated release would restart the spin-up.
    if (held == held_)
        return;
    held_ = held;
    if (held)
        clear_registers();
    else if (disc_)
        spin_up();
}

void hollywood_di::reset(bool eject_level)
{
    held_ = false;
    clear_registers();
    if (disc_)
        spin_up();
    // Taken over without looking for an edge, so a line already high at reset does not eject the
    // disc.
    eject_level_ = eject_level;
}

void hollywood_di::eject_line(bool level)
{
    bool rising = level && !eject_level_;
    eject_level_ = level;
    if (rising && !eject())
        note("the eject line rose with no disc in");
}

bool hollywood_di::insert(std::shared_ptr<disc_image> image, bool quietly)
{
    if (disc_ || !(image || last_))
        return false;
    // last_ survives eject(), which is what lets a later nullptr put the same image back in.
    disc_ = image ? image : last_;
    last_ = disc_;
    // While held in reset the spin-up waits for set_reset(false).
    if (!held_)
        spin_up();
    if (!quietly && !held_) {
        cvr_ |= CVR_INT;
        update_irq();
    }
    return true;
}

bool hollywood_di::eject()
{
    if (!disc_)
        return false;
    disc_.reset();
    changed_ = false;
    spun_up_at_ = 0;
    // During the initial delay op_ is still none, and command_phase will find the disc gone by
    // itself. An inquiry goes on because its data is in reply_. The cancel must precede fail(), or
    // the queued move_chunk would still fire.
    if (busy_ && op_ != op::none && op_ != op::inquiry) { // the data stops with the disc
        cancel_command();
        fail(ERR_NO_DISC);
    }
    if (!held_)
        cvr_ |= CVR_INT;
    update_irq();
    return true;
}

} // namespace sim
