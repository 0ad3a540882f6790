// The Hollywood SD host controller (see sdhci.h).
#include "sim/hw/sdhci.h"

#include <algorithm>

namespace sim {

namespace {

// Register words.
enum : uint32_t {
    // These are byte offsets of whole 32-bit words, and a word can pack several registers: 0x0c
    // holds the transfer mode in its low half and the command in its high half.
    R_SDMA = 0x00, R_BLOCK = 0x04, R_ARG = 0x08, R_COMMAND = 0x0c, R_RESP0 = 0x10, R_RESP3 = 0x1c,
    R_DATA = 0x20, R_PRESENT = 0x24, R_HOST = 0x28, R_CLOCK = 0x2c, R_STATUS = 0x30, R_STATUS_EN = 0x34,
    R_SIGNAL_EN = 0x38, R_ACMD = 0x3c, R_CAPS = 0x40, R_CAPS1 = 0x44, R_MAX_CURRENT = 0x48,
    R_MAX_CURRENT1 = 0x4c, R_ADMA_ERROR = 0x54, R_ADMA = 0x58, R_ADMA_HI = 0x5c, R_PRESET_FIRST = 0x60,
    R_PRESET_LAST = 0x74, R_SLOT = 0xfc,
};

// Present state.
constexpr uint32_t PS_CMD_INHIBIT = 0x1, PS_DAT_INHIBIT = 0x2, PS_DAT_ACTIVE = 0x4, PS_WRITE_ACTIVE = 0x100,
                   PS_READ_ACTIVE = 0x200, PS_BUF_WRITE = 0x400, PS_BUF_READ = 0x800, PS_CARD = 0x10000,
                   PS_STABLE = 0x20000, PS_CD_PIN = 0x40000, PS_WRITABLE = 0x80000, PS_DAT0 = 0x100000,
                   PS_DAT_LINES = 0xf00000, PS_CMD_LINE = 0x1000000;

// Interrupt bits that exist in this version (normal 0-8, errors 16-25).
constexpr uint32_t int_bits = 0x03ff01ff;

// Bus timing, in card clocks.
constexpr uint64_t command_clocks = 48, response_gap = 8, response_timeout = 64, read_access = 8,
                   crc_status = 8;

// ADMA error states.
constexpr unsigned ST_STOP = 0, ST_FDS = 1, ST_TFR = 3;
// Descriptors fetched without any data before the engine gives up (a chain that loops).
constexpr unsigned adma_chain_limit = 65536;

// The words that hold registers in this version (the force-event word 0x50 does not).
bool decoded(uint32_t word)
{
    // The caller passes an offset whose low two bits are already cleared: 0x5c and 0x74 are
    // accepted, 0x50 and 0x78 are not.
    return word <= R_ADMA_HI ? word != 0x50 : (word >= R_PRESET_FIRST && word <= R_PRESET_LAST) || word == R_SLOT;
}

// ADMA2 descriptors are little-endian in memory whatever the host's byte order. The cast on the
// top byte keeps its shift out of an int's sign bit.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Start bit, data bits spread over the lines, 16 CRC clocks and the end bit. 512 bytes take 1042
// clocks on 4 lines and 4114 on one.
uint64_t block_clocks(size_t bytes, unsigned width) { return 1 + bytes * 8 / width + 16 + 1; }

// a * b / c, rounded down or up, for c * b below 2^64 (no 128-bit arithmetic in the 32-bit
// host build).
uint64_t muldiv(uint64_t a, uint64_t b, uint64_t c, bool up = false)
{
    // Taking the whole multiples of c out first keeps the remainder's product below c * b. For 10
    // * 3 / 4, q is 6 and r is 6, which gives 7, or 8 rounded up. c must not be zero.
    uint64_t q = (a / c) * b, r = (a % c) * b;
    return q + r / c + (up && r % c ? 1 : 0);
}

// The response bits the controller waits for, by the command's response type.
unsigned response_bits(unsigned type) { return type == 0 ? 0 : type == 1 ? 136 : 48; }

// Moves the command error bits of the interrupt status to their places in the auto command error
// register; a time-out, for instance, becomes 0x2.
uint32_t acmd_bits(uint32_t error)
{
    return (error & sdhci::INT_CMD_TIMEOUT ? 0x2 : 0) | (error & sdhci::INT_CMD_CRC ? 0x4 : 0) |
           (error & sdhci::INT_CMD_END_BIT ? 0x8 : 0) | (error & sdhci::INT_CMD_INDEX ? 0x10 : 0);
}

} // namespace

// A timer of the controller: it counts card clocks or time-base ticks, and only while the card
// clock runs.
struct sdhci::timer {
    // Armed but not running means the card clock is stopped: the timer keeps what is left and goes
    // on when resume() is called.
    bool armed = false, running = false, in_clocks = false;
    uint64_t remaining = 0; // clocks or ticks still to go when not running
    // `started` is the virtual time of the last resume; pause() takes the elapsed time from it.
    uint64_t started = 0, hz = 0;
    event_clock::event_id id = 0;
    void (sdhci::*fire)() = nullptr;
};

sdhci::sdhci(event_clock &clock, uint64_t ticks_per_second, dma_port *dma, uint32_t caps)
    : mmio_block("sdhci"), clock_(clock), tps_(ticks_per_second), dma_(dma), caps_(caps), cmd_timer_(new timer),
      dat_timer_(new timer)
{
}

// The scheduled callbacks hold pointers to this object and to its timers, so both must be
// cancelled before the timers are freed.
sdhci::~sdhci()
{
    disarm(*cmd_timer_);
    disarm(*dat_timer_);
    delete cmd_timer_;
    delete dat_timer_;
}

// ---- Registers ----

uint32_t sdhci::read(uint32_t offset, unsigned width)
{
    uint32_t word = offset & ~3u;
    // Accesses must be naturally aligned. The data port takes whole words alone, because each read
    // of it consumes bytes of the block.
    if (!decoded(word) || (width != 1 && width != 2 && width != 4) || offset % width || (word == R_DATA && width != 4))
        return open_bus(offset, width, false);
    uint32_t v = word == R_DATA ? pio_read_word() : read_word(word);
    // Returned here because the mask below would shift by 32 bits for a full word, which is
    // undefined.
    if (width == 4)
        return v;
    // Bytes are numbered from the most significant end. A 16-bit read at 0x04 shifts by 16 and
    // gives the block count; one at 0x06 shifts by 0 and gives the block size.
    unsigned shift = (4 - width - (offset & 3)) * 8;
    return (v >> shift) & ((1u << (8 * width)) - 1);
}

void sdhci::write(uint32_t offset, unsigned width, uint32_t value)
{
    uint32_t word = offset & ~3u;
    // Registers take aligned 32-bit writes and nothing narrower, so changing one field means
    // writing its neighbours in the same word too.
    if (!decoded(word) || width != 4 || offset & 3) {
        open_bus(offset, width, true);
        return;
    }
    write_word(word, value);
}

// Reads here change nothing. The data port, whose reads do have an effect, is handled in read()
// before this is reached.
uint32_t sdhci::read_word(uint32_t offset)
{
    switch (offset) {
    case R_SDMA: return sdma_addr_;
    case R_BLOCK: return uint32_t(blkcnt_) << 16 | blksize_;
    case R_ARG: return arg_;
    case R_COMMAND: return uint32_t(command_) << 16 | xfer_mode_;
    case R_PRESENT: return present_state();
    case R_HOST: return uint32_t(wakeup_) << 24 | uint32_t(block_gap_) << 16 | uint32_t(power_) << 8 | host_ctl_;
    case R_CLOCK: // the internal clock is stable as soon as it is on (never, with stuck_clock)
        // Reset bits normally read 0, since a reset is finished within the write that asks for it.
        // With stuck_reset the requested bits stay visible.
        return (stuck_reset ? stuck_reset_bits_ << 24 : 0) | uint32_t(timeout_ctl_) << 16 | clock_ctl_ |
               (clock_ctl_ & 1 && !stuck_clock ? 2 : 0);
    case R_STATUS: {
        // Three sources are merged: latched events, forced bits and the card's live interrupt
        // level. The error summary bit is worked out on each read and not stored.
        uint32_t st = status_ | stuck_status | card_int_status();
        return st | (st & INT_ERRORS ? INT_ERROR : 0);
    }
    case R_STATUS_EN: return status_enable_;
    case R_SIGNAL_EN: return signal_enable_;
    case R_ACMD: return uint32_t(host_ctl2_) << 16 | acmd_status_;
    case R_CAPS: return caps_;
    case R_MAX_CURRENT: return (caps_ & (1u << 24)) ? max_current : 0;
    case R_ADMA_ERROR: return adma_err_;
    case R_ADMA: return adma_addr_;
    case R_ADMA_HI: return adma_addr_hi_;
    case R_SLOT: return uint32_t(version) << 16 | (irq.level() ? 1 : 0);
    default:
        if (offset >= R_RESP0 && offset <= R_RESP3)
            return resp_[(offset - R_RESP0) / 4];
        return 0; // capabilities 1, maximum current 1, preset values: none in this version
    }
}

void sdhci::write_word(uint32_t offset, uint32_t value)
{
    switch (offset) {
    case R_SDMA:
        // The write itself restarts a transfer waiting at a boundary, whatever the value, even if
        // the address is unchanged.
        sdma_addr_ = value;
        if (dat_.active && dat_.paused)
            dma_resume();
        break;
    case R_BLOCK:
        // Bits 0-11 are the block size and bits 12-14 the SDMA boundary code; issue() takes them
        // apart.
        blksize_ = uint16_t(value & 0x7fff);
        blkcnt_ = uint16_t(value >> 16);
        break;
    case R_ARG: arg_ = value; break;
    // The command starts with this write and picks up the argument, block size and count as they
    // stand, so those must be written first.
    case R_COMMAND: issue(value); break;
    case R_DATA: pio_write_word(value); break;
    case R_HOST:
        host_ctl_ = uint8_t(value);
        // Power goes through set_power() because it may refuse the on bit and has to tell the card
        // about a change.
        set_power(uint8_t(value >> 8));
        block_gap_ = uint8_t(value >> 16);
        wakeup_ = uint8_t(value >> 24);
        break;
    case R_CLOCK: {
        // The old state and rate are taken before the register changes, because pause() needs the
        // old rate to turn elapsed ticks into card clocks.
        bool was = clock_running();
        uint64_t was_hz = card_hz();
        // Bit 1, the stable flag, is dropped: read_word() derives it from bit 0.
        clock_ctl_ = uint16_t(value & 0xfffd);
        timeout_ctl_ = uint8_t((value >> 16) & 0xf);
        clock_changed(was, was_hz);
        uint8_t reset = uint8_t(value >> 24);
        // With stuck_reset the bits pile up over successive writes, but the resets below are still
        // carried out.
        stuck_reset_bits_ = stuck_reset ? (stuck_reset_bits_ | (reset & 7)) : 0;
        // A full reset covers the other two and also clears the clock settings just written.
        if (reset & 1) {
            reset_all();
        } else {
            if (reset & 2)
                reset_cmd();
            if (reset & 4)
                reset_dat();
        }
        break;
    }
    case R_STATUS:
        // Writing a 1 clears that latched bit. The card interrupt and the forced bits are not held
        // in status_, so they survive the write.
        status_ &= ~value;
        update_irq();
        break;
    case R_STATUS_EN:
        status_enable_ = value & int_bits;
        // Disabling a status bit also discards an event already latched in it; enabling it again
        // does not bring the event back.
        status_ &= status_enable_;
        update_irq();
        break;
    case R_SIGNAL_EN:
        signal_enable_ = value & int_bits;
        update_irq();
        break;
    // The low half, the auto command error status, is read-only, so that part of the value is
    // ignored.
    case R_ACMD: host_ctl2_ = uint16_t(value >> 16); break;
    case R_ADMA: adma_addr_ = value; break;
    case R_ADMA_HI: adma_addr_hi_ = value; break;
    default: break; // read-only registers
    }
}

uint32_t sdhci::present_state() const
{
    uint32_t p = PS_STABLE | PS_DAT_LINES | PS_CMD_LINE | (stuck_inhibit & (PS_CMD_INHIBIT | PS_DAT_INHIBIT));
    // A waiting auto CMD12 counts as a busy command line, which matches the test in issue() that
    // drops a new command.
    if (cmd_.active || line_.active || auto12_pending_)
        p |= PS_CMD_INHIBIT;
    if (dat_.active)
        p |= PS_DAT_INHIBIT | PS_DAT_ACTIVE;
    if (dat_.active && dat_.has_data && dat_.started) {
        p |= dat_.read ? PS_READ_ACTIVE : PS_WRITE_ACTIVE;
        // The buffer flags are for programmed I/O alone. During DMA the guest has no business with
        // the data port, so both stay clear.
        if (dat_.dma == dma_mode::none && dat_.read && dat_.buf_full)
            p |= PS_BUF_READ;
        if (dat_.dma == dma_mode::none && !dat_.read && dat_.pio_wait)
            p |= PS_BUF_WRITE;
    }
    if (card_) {
        p |= PS_CARD | PS_CD_PIN;
        if (!card_->write_protected())
            p |= PS_WRITABLE;
        // A busy card pulls DAT0 low, but not without bus power. The other data lines are always
        // shown high.
        if ((power_ & 1) && card_->busy())
            p &= ~PS_DAT0;
    }
    return p;
}

// An event whose status enable bit is off is lost, not kept for later. Whether the interrupt line
// rises then depends on signal enable.
void sdhci::raise(uint32_t bits)
{
    status_ |= bits & status_enable_;
    update_irq();
}

// The card interrupt is the card's DAT1 level, seen where status enable allows; clearing the
// status bit does not clear it.
uint32_t sdhci::card_int_status() const
{
    return card_ && (power_ & 1) && card_->card_interrupt() ? INT_CARD_INT & status_enable_ : 0;
}

// The line is recomputed from scratch, so whatever changes the status, an enable register or the
// card's interrupt level must call this afterwards.
void sdhci::update_irq() { irq.set(((status_ | stuck_status | card_int_status()) & signal_enable_) != 0); }

// SD bus power: the card powers up (from its power-on state) when it is switched on with a
// voltage the capabilities offer, and loses everything when it is switched off.
void sdhci::set_power(uint8_t value)
{
    if (value & 1) {
        // Voltage codes 7, 6 and 5 need capability bits 24, 25 and 26. A value of 0x0f asks for
        // power on with code 7, which needs bit 24.
        unsigned volts = (value >> 1) & 7;
        bool offered = (volts == 7 && (caps_ & (1u << 24))) || (volts == 6 && (caps_ & (1u << 25))) ||
                       (volts == 5 && (caps_ & (1u << 26)));
        if (!offered) {
            note("bus power with a voltage the capabilities do not offer: stays off");
            // The on bit alone is cleared; the guest still reads back the voltage it wrote.
            value &= uint8_t(~1);
        }
    }
    // Both edges reset the card, so switching on always starts it from its power-on state.
    if ((value ^ power_) & 1 && card_)
        card_->power_off();
    power_ = value;
    // The card interrupt is gated by bus power, so the line may change here.
    update_irq();
}

// ---- Clock and timers ----

bool sdhci::clock_running() const { return (clock_ctl_ & 1) && (clock_ctl_ & 4) && card_hz() > 0; }

uint64_t sdhci::card_hz() const
{
    // Capability bits 8-13 give the base clock in MHz. With a 48 MHz base, divider 0 passes 48 MHz
    // and divider 1 gives 24 MHz.
    uint64_t base = uint64_t((caps_ >> 8) & 0x3f) * 1000000;
    unsigned div = clock_ctl_ >> 8;
    return div ? base / (2 * div) : base;
}

void sdhci::clock_changed(bool was_running, uint64_t was_hz)
{
    bool running = clock_running();
    // Timers are stopped at the old rate and restarted at the new one, so a half-sent block keeps
    // its remaining clocks. If neither the rate nor the running state changed, they are left
    // alone.
    if (was_running && (!running || card_hz() != was_hz)) {
        pause(*cmd_timer_, was_hz);
        pause(*dat_timer_, was_hz);
    }
    if (running) {
        resume(*cmd_timer_);
        resume(*dat_timer_);
    }
}

// Arming replaces whatever the timer was waiting for, so each of the two timers has one pending
// step at most. With the card clock stopped, the step waits for the clock.
void sdhci::arm(timer &t, uint64_t amount, bool in_clocks, void (sdhci::*fire)())
{
    disarm(t);
    t.armed = true;
    t.in_clocks = in_clocks;
    t.remaining = amount;
    t.fire = fire;
    if (clock_running())
        resume(t);
}

void sdhci::disarm(timer &t)
{
    if (t.running)
        clock_.cancel(t.id);
    t.armed = t.running = false;
}

void sdhci::pause(timer &t, uint64_t hz)
{
    if (!t.running)
        return;
    clock_.cancel(t.id);
    t.running = false;
    uint64_t elapsed = clock_.now() - t.started;
    // Clocks done are rounded down here, and resume() rounds the ticks up, so changing the clock
    // does not make a step finish early.
    uint64_t done = t.in_clocks ? muldiv(elapsed, hz, tps_) : elapsed;
    // Clamped at zero: an overdue timer fires as soon as it is resumed.
    t.remaining = done < t.remaining ? t.remaining - done : 0;
}

void sdhci::resume(timer &t)
{
    if (!t.armed || t.running)
        return;
    t.hz = card_hz();
    // Dividing by the rate is sound here, because callers resume a timer while clock_running()
    // holds, and that requires a rate above zero.
    uint64_t ticks = t.in_clocks ? muldiv(t.remaining, tps_, t.hz, true) : t.remaining;
    t.started = clock_.now();
    t.running = true;
    timer *tp = &t;
    t.id = clock_.schedule_in(ticks, [this, tp] {
        // The flags are cleared before the handler runs, since handlers often arm this same timer
        // again; clearing them afterwards would undo that.
        tp->armed = tp->running = false;
        (this->*(tp->fire))();
    });
}

// 2^(13 + time-out control) periods of the time-out clock (the base clock when the
// capabilities give none).
uint64_t sdhci::data_timeout_ticks() const
{
    // Bits 0-5 are the frequency and bit 7 chooses MHz over kHz.
    uint64_t hz = uint64_t(caps_ & 0x3f) * (caps_ & 0x80 ? 1000000 : 1000);
    if (!hz)
        hz = uint64_t((caps_ >> 8) & 0x3f) * 1000000;
    // A last fallback that keeps the division below from dividing by zero.
    if (!hz)
        hz = 1000000;
    // Control 14 is the longest: 2^27 periods, about 2.8 s at 48 MHz. A value of 15 is treated the
    // same.
    unsigned n = std::min<unsigned>(timeout_ctl_, 14);
    return muldiv(1ull << (13 + n), tps_, hz);
}

// ---- Command line ----

void sdhci::issue(uint32_t value)
{
    uint16_t mode = uint16_t(value), command = uint16_t(value >> 16);
    unsigned index = (command >> 8) & 0x3f, type = command & 3;
    bool data = command & 0x20, busy = type == 3;
    // An abort is CMD12 or any command whose type field is 3.
    bool abort = index == 12 || ((command >> 6) & 3) == 3;
    if (cmd_.active || line_.active || auto12_pending_) {
        note("command written while the command line is busy: dropped");
        return;
    }
    // While a transfer runs, a command that needs the data lines is refused, unless it is an abort
    // without data of its own. That is how CMD12 with a busy response gets through.
    if ((data || busy) && dat_.active && !(abort && !data)) {
        note("command using the data lines written while they are busy: dropped");
        return;
    }
    // The registers take the new value once the command is accepted, so a dropped command leaves
    // them as they were.
    xfer_mode_ = mode;
    command_ = command;
    cmd_ = {};
    cmd_.active = true;
    cmd_.index = index;
    cmd_.arg = arg_;
    cmd_.resp_type = type;
    cmd_.crc_check = command & 0x8;
    cmd_.index_check = command & 0x10;
    if (data) {
        // Marks the data phase as this command's own: if the command fails, line_error() ends the
        // phase with it.
        cmd_.owns_data = true;
        dat_ = {};
        dat_.active = dat_.has_data = true;
        dat_.read = mode & 0x10;
        bool multi = mode & 0x20, count = mode & 0x2;
        dat_.blksz = blksize_ & 0xfff;
        // One block without the multi-block bit, the register's count when counting is enabled,
        // otherwise no limit, so that a stop command must end the transfer. The count is latched
        // here; later writes to the register do not change it.
        dat_.blocks = !multi ? 1 : count ? blkcnt_ : UINT64_MAX;
        dat_.count_reg = multi && count;
        dat_.auto_cmd = multi ? (mode >> 2) & 3 : 0;
        if (dat_.auto_cmd == 3) {
            note("auto command 3 (reserved in this version): none sent");
            dat_.auto_cmd = 0;
        }
        // Code 0 gives 4 KiB and code 7 gives 512 KiB.
        dat_.boundary = 4096u << ((blksize_ >> 12) & 7);
        if (mode & 1) {
            // Engine 0 needs capability bit 22 and engine 2 needs bit 19. Any other choice still
            // sends the command, and start_data() then lets the data time out.
            unsigned select = (host_ctl_ >> 3) & 3;
            if (select == 0 && (caps_ & (1u << 22)))
                dat_.dma = dma_mode::sdma;
            else if (select == 2 && (caps_ & (1u << 19)))
                dat_.dma = dma_mode::adma2;
            else
                dat_.dma = dma_mode::unsupported;
            adma_ = {};
        }
        if (!dat_.blksz)
            note("data command with block size 0");
    } else if (busy && !dat_.active) {
        // A command with a busy response and no data occupies the data line until the card lets go
        // of DAT0. When a transfer already holds the line, as for CMD12, that transfer's phase is
        // left in place.
        cmd_.owns_data = true;
        dat_ = {};
        dat_.active = dat_.busy_only = true;
    }
    // Auto CMD23 goes first, with the SDMA address register as its argument. line_done() sends the
    // main command once the count is answered.
    if (data && dat_.auto_cmd == 2)
        send_on_line(23, sdma_addr_, cmd_kind::auto23, 48);
    else
        send_on_line(index, cmd_.arg, cmd_kind::main, response_bits(type));
}

// Puts one command on the line. The steps are command_sent(), then response_received() or
// command_timed_out(), and at the end line_done() or line_error().
void sdhci::send_on_line(unsigned index, uint32_t arg, cmd_kind kind, unsigned expect_bits)
{
    line_.active = true;
    line_.kind = kind;
    line_.index = index;
    line_.arg = arg;
    line_.expect = expect_bits;
    line_.resp = {};
    arm(*cmd_timer_, command_clocks, true, &sdhci::command_sent);
}

// The command's last bit went out: the card (powered and in the slot) takes it.
void sdhci::command_sent()
{
    line_.resp = card_ && (power_ & 1) ? card_->command(line_.index, line_.arg) : slot_card::response{};
    update_irq(); // a command may raise or clear an I/O card's interrupt
    // A command for which no response was asked ends here, whatever the card answered.
    if (!line_.expect) {
        line_done();
        return;
    }
    if (line_.resp.kind == slot_card::response_kind::none) {
        arm(*cmd_timer_, response_timeout, true, &sdhci::command_timed_out);
        return;
    }
    // A short response ends 56 clocks after the command and a long one 144.
    arm(*cmd_timer_, response_gap + (line_.resp.long_form() ? 136 : 48), true, &sdhci::response_received);
}

void sdhci::response_received()
{
    using kind = slot_card::response_kind;
    uint32_t errors = 0;
    bool lng = line_.resp.long_form();
    // A card that answers in the other length than the guest asked for ends in an end-bit error.
    if (lng != (line_.expect == 136))
        errors |= INT_CMD_END_BIT; // the end bit is not where the controller looks for it
    // Index, CRC and injected errors apply to the guest's own command; automatic commands are
    // checked for length alone.
    if (line_.kind == cmd_kind::main) {
        // R2 and R3 carry 0x3f in place of the index; R3 has no CRC.
        bool r3_form = line_.resp.kind == kind::r3 || line_.resp.kind == kind::r4;
        if (cmd_.index_check && (line_.resp.kind == kind::r2 || r3_form))
            errors |= INT_CMD_INDEX;
        if (cmd_.crc_check && r3_form)
            errors |= INT_CMD_CRC;
        // An injected fault works once: it is cleared by the first answered command with the
        // matching index.
        if (damaged_response.bits && damaged_response.index == cmd_.index) {
            errors |= damaged_response.bits & INT_ERRORS;
            damaged_response = {};
        }
    }
    if (errors)
        line_error(errors);
    else
        line_done();
}

void sdhci::command_timed_out() { line_error(INT_CMD_TIMEOUT); }

void sdhci::line_done()
{
    // The line is released first, because the steps below may put the next command on it at once.
    line_.active = false;
    const slot_card::response &r = line_.resp;
    switch (line_.kind) {
    case cmd_kind::auto23: // the main command follows its count
        send_on_line(cmd_.index, cmd_.arg, cmd_kind::main, response_bits(cmd_.resp_type));
        return;
    case cmd_kind::auto12:
        // Stored in the last response word, so the main command's short response in word 0 stays
        // readable.
        resp_[3] = r.value;
        dat_.auto12_done = true;
        wait_busy(&sdhci::end_data_complete);
        break;
    case cmd_kind::main:
        // The four words are shifted down by a byte to drop the card's lowest 8 bits. Word 0 takes
        // card bits 39:8, and the top byte of word 3 is 0.
        if (line_.expect == 136) {
            // Card bits 127:8 in the four words, the lowest first.
            resp_[0] = r.reg[2] << 24 | r.reg[3] >> 8;
            resp_[1] = r.reg[1] << 24 | r.reg[2] >> 8;
            resp_[2] = r.reg[0] << 24 | r.reg[1] >> 8;
            resp_[3] = r.reg[0] >> 8;
        } else if (line_.expect == 48) {
            resp_[0] = r.value;
        }
        // Not with auto CMD12: it waits until cmd_.active is clear, while a late completion waits
        // for the end of the data, so neither would ever finish.
        if (late_command_complete && cmd_.owns_data && dat_.active && dat_.has_data && dat_.auto_cmd != 1) {
            cmd_complete_late_ = true; // command inhibit stays until transfer complete is out
        } else {
            cmd_.active = false;
            raise(INT_CMD_COMPLETE);
        }
        if (cmd_.owns_data && dat_.active && dat_.busy_only) {
            wait_busy(&sdhci::end_data_complete);
        } else if (cmd_.owns_data && dat_.active && dat_.has_data && !dat_.started) {
            // Data starts after the response has arrived, not when the command is issued.
            start_data();
        } else if (!cmd_.owns_data && dat_.active && dat_.has_data && dat_.started && cmd_.index == 12) {
            // The guest's stop ends the transfer: at once for a read, after the card's busy
            // for a write.
            disarm(*dat_timer_);
            // Both flags are cleared so that a later write of the SDMA address cannot restart a
            // stopped transfer.
            dat_.paused = dat_.next_on_resume = false;
            if (dat_.read)
                end_data(true);
            else
                wait_busy(&sdhci::end_data_complete);
        }
        break;
    }
    // An auto CMD12 that found the line taken by a guest command is sent as soon as that command
    // is over.
    if (auto12_pending_)
        send_auto12();
}

// Ends the command on the line with an error. A data phase that belongs to it ends too, without
// transfer complete.
void sdhci::line_error(uint32_t bits)
{
    line_.active = false;
    switch (line_.kind) {
    case cmd_kind::main:
        cmd_.active = false;
        raise(bits);
        if (cmd_.owns_data)
            end_data(false);
        break;
    case cmd_kind::auto23: // the main command is not sent
        cmd_.active = false;
        // The cause goes to the auto command error status; the interrupt status shows just the
        // auto command error.
        acmd_status_ = uint16_t(acmd_bits(bits));
        raise(INT_AUTO_CMD);
        end_data(false);
        break;
    case cmd_kind::auto12:
        acmd_status_ = uint16_t(acmd_bits(bits));
        raise(INT_AUTO_CMD);
        end_data(false);
        break;
    }
    // A command without data, such as a status query, may fail while a transfer waits to send its
    // CMD12; the line is free for it now.
    if (auto12_pending_)
        send_auto12();
}

void sdhci::send_auto12()
{
    // With the line taken, the request is remembered, and line_done() or line_error() tries again.
    if (line_.active || cmd_.active) {
        auto12_pending_ = true;
        return;
    }
    auto12_pending_ = false;
    // The transfer may have ended while the request was waiting; then there is nothing left to
    // stop.
    if (!dat_.active)
        return;
    send_on_line(12, 0, cmd_kind::auto12, 48);
}

// ---- Data line ----

void sdhci::start_data()
{
    // From here on present state shows the transfer as active and a CMD12 from the guest can end
    // it.
    dat_.started = true;
    if (!more_blocks())
        blocks_done();
    else if (dat_.dma == dma_mode::unsupported) {
        note("DMA with an engine the capabilities do not offer: data time-out");
        arm(*dat_timer_, data_timeout_ticks(), false, &sdhci::data_timed_out);
    } else if (dat_.read)
        read_block_start();
    else
        write_block_ready();
}

// The card starts its next block, or sends nothing (the host waits for its time-out).
void sdhci::read_block_start()
{
    dat_.buf.clear();
    dat_.pos = 0;
    if (!card_ || !(power_ & 1) || !card_->send_block(dat_.buf)) {
        arm(*dat_timer_, data_timeout_ticks(), false, &sdhci::data_timed_out);
        return;
    }
    // The card drives the lines, so its own width sets the time: a 512-byte block on 4 lines takes
    // 8 + 1042 = 1050 clocks.
    unsigned width = card_->bus_width();
    arm(*dat_timer_, read_access + block_clocks(dat_.buf.size(), width), true, &sdhci::read_block_end);
}

void sdhci::read_block_end()
{
    // The card sends its own block size: a 64-byte register block fails here when the guest
    // programmed 512.
    if (dat_.buf.size() != dat_.blksz) {
        note("read block of another size than the card's: data end-bit error");
        data_error(INT_DATA_END_BIT);
        return;
    }
    if (card_ && card_->bus_width() != host_width()) {
        note("data lines of the controller and the card differ: data CRC error");
        data_error(INT_DATA_CRC);
        return;
    }
    // With programmed I/O the block waits in the buffer. The card is not asked for the next one
    // until the guest has read the last word, so a slow guest loses no data.
    if (dat_.dma == dma_mode::none) {
        dat_.buf_full = true;
        raise(INT_BUF_READ);
        return;
    }
    // A false result means the engine is waiting at a boundary or has failed. dma_resume() or the
    // error path then takes over, so the block must not be counted here.
    if (dma_move())
        block_done();
}

// A block is through: moved out of the buffer (read) or taken by the card (write).  The next
// one starts, unless SDMA waits at a boundary.
void sdhci::block_done()
{
    dat_.buf_full = false;
    dat_.done++;
    // The register may be rewritten during a transfer, so the test keeps it from wrapping below 0.
    // The real progress is dat_.done against dat_.blocks.
    if (dat_.count_reg && blkcnt_)
        blkcnt_--;
    if (!more_blocks())
        blocks_done();
    else if (dat_.paused)
        dat_.next_on_resume = true;
    else if (dat_.read)
        read_block_start();
    else
        write_block_ready();
}

uint32_t sdhci::pio_read_word()
{
    if (!(dat_.active && dat_.read && dat_.buf_full && dat_.dma == dma_mode::none)) {
        note("data port read with no data in the buffer");
        return 0;
    }
    uint32_t v = 0;
    // The first byte goes into the low bits. With a 6-byte block, the second word carries two
    // bytes and zeros above them.
    for (unsigned i = 0; i < 4 && dat_.pos < dat_.buf.size(); i++)
        v |= uint32_t(dat_.buf[dat_.pos++]) << (8 * i);
    // Done last: it may start the next block, which reuses the buffer.
    if (dat_.pos >= dat_.buf.size())
        block_done();
    return v;
}

// The controller takes the next block: from the guest's words (PIO) or from memory (DMA).
void sdhci::write_block_ready()
{
    dat_.buf.assign(dat_.blksz, 0);
    dat_.pos = 0;
    dat_.buf_full = false;
    if (dat_.dma == dma_mode::none) {
        dat_.pio_wait = true;
        raise(INT_BUF_WRITE);
        if (!dat_.blksz) { // nothing to wait for
            dat_.pio_wait = false;
            write_block_start();
        }
        return;
    }
    if (dma_move())
        write_block_start();
}

void sdhci::pio_write_word(uint32_t value)
{
    if (!(dat_.active && !dat_.read && dat_.pio_wait)) {
        note("data port written with no room in the buffer: dropped");
        return;
    }
    for (unsigned i = 0; i < 4 && dat_.pos < dat_.buf.size(); i++)
        dat_.buf[dat_.pos++] = uint8_t(value >> (8 * i));
    // The last word may be partly used; bytes beyond the block size are ignored.
    if (dat_.pos >= dat_.buf.size()) {
        dat_.pio_wait = false;
        write_block_start();
    }
}

void sdhci::write_block_start()
{
    // For a write, this marks the block as on its way out. dma_resume() sees it and leaves the
    // buffer alone until the card has answered.
    dat_.buf_full = true;
    arm(*dat_timer_, block_clocks(dat_.blksz, host_width()) + crc_status, true, &sdhci::write_block_end);
}

// The block and its CRC went out; the card answers with its CRC status (and is then busy), or
// not at all.
void sdhci::write_block_end()
{
    // This default also covers an empty or unpowered slot: no CRC status comes back and the
    // transfer times out.
    slot_card::receive_result r = slot_card::receive_result::ignored;
    if (card_ && (power_ & 1)) {
        // With different widths the card is not handed the block at all, so nothing is written.
        if (card_->bus_width() != host_width()) {
            note("data lines of the controller and the card differ: data CRC error");
            r = slot_card::receive_result::crc_error;
        } else {
            r = card_->receive_block(dat_.buf.data(), dat_.buf.size());
            update_irq();
        }
    }
    switch (r) {
    // The next block waits until the card has finished programming this one.
    case slot_card::receive_result::ok: wait_busy(&sdhci::block_done); break;
    case slot_card::receive_result::crc_error: data_error(INT_DATA_CRC); break;
    case slot_card::receive_result::ignored:
        arm(*dat_timer_, data_timeout_ticks(), false, &sdhci::data_timed_out);
        break;
    }
}

// Waits while the card holds DAT0 low, then carries on.
void sdhci::wait_busy(void (sdhci::*then)())
{
    dat_.after_busy = then;
    uint64_t now = clock_.now(), until = card_ && (power_ & 1) ? card_->busy_until() : 0;
    // Even with no busy time left, the next step goes through the timer, so it too needs a running
    // card clock.
    arm(*dat_timer_, until > now ? until - now : 0, false, &sdhci::busy_end);
}

void sdhci::busy_end()
{
    // Taken and cleared before the call, since the step may call wait_busy() again or clear the
    // whole data phase.
    auto then = dat_.after_busy;
    dat_.after_busy = nullptr;
    if (then)
        (this->*then)();
}

// Every block moved: the ADMA2 table must end here, then the auto CMD12, then transfer
// complete.
void sdhci::blocks_done()
{
    // On failure adma_finish() has already raised the error and ended the phase.
    if (dat_.dma == dma_mode::adma2 && !adma_finish())
        return;
    if (dat_.auto_cmd == 1 && !dat_.auto12_done) {
        // Transfer complete then comes from line_done(), after the card's busy time following the
        // CMD12.
        send_auto12();
        return;
    }
    end_data(true);
}

void sdhci::data_timed_out() { data_error(INT_DATA_TIMEOUT); }

void sdhci::data_error(uint32_t bits)
{
    raise(bits);
    end_data(false);
}

void sdhci::end_data(bool complete)
{
    // A second call for the same transfer does nothing, so error paths that meet here raise no
    // extra completion.
    if (!dat_.active)
        return;
    disarm(*dat_timer_);
    // Cleared before transfer complete is raised, so a guest that reacts to the interrupt finds
    // the data line free.
    dat_ = {};
    auto12_pending_ = false;
    if (complete)
        raise(INT_XFER_COMPLETE);
    // The held-back command complete follows the end of the data, whether that went well or not.
    if (cmd_complete_late_)
        arm(*cmd_timer_, late_command_complete, true, &sdhci::late_command_done);
}

void sdhci::late_command_done()
{
    cmd_complete_late_ = false;
    cmd_.active = false;
    raise(INT_CMD_COMPLETE);
}

// ---- DMA ----

bool sdhci::dma_move() { return dat_.dma == dma_mode::sdma ? sdma_move() : adma_move(); }

bool sdhci::sdma_move()
{
    size_t size = dat_.buf.size();
    while (dat_.pos < size) {
        // Bytes up to the next boundary. With a 4096-byte boundary and address 0x1f00 that is 256,
        // so a 512-byte block stops at 0x2000 with 256 bytes still to move.
        uint32_t room = dat_.boundary - sdma_addr_ % dat_.boundary;
        uint32_t n = uint32_t(std::min<size_t>(room, size - dat_.pos));
        bool ok = dat_.read ? dma_->dma_write(sdma_addr_, dat_.buf.data() + dat_.pos, n)
                            : dma_->dma_read(sdma_addr_, dat_.buf.data() + dat_.pos, n);
        if (!ok) {
            note("SDMA outside RAM: data time-out");
            arm(*dat_timer_, data_timeout_ticks(), false, &sdhci::data_timed_out);
            return false;
        }
        sdma_addr_ += n;
        dat_.pos += n;
        // At a boundary with data still to move: the engine waits for the next address.
        if (sdma_addr_ % dat_.boundary == 0 && (dat_.pos < size || dat_.done + 1 < dat_.blocks)) {
            dat_.paused = true;
            raise(INT_DMA);
            // If the boundary falls exactly on the end of the block, the block counts as moved,
            // and block_done() holds back the next one instead.
            if (dat_.pos < size)
                return false;
        }
    }
    return true;
}

void sdhci::dma_resume()
{
    dat_.paused = false;
    // The block is still on its way to the card. With the pause lifted, block_done() goes on to
    // the next one by itself.
    if (dat_.buf_full || !dat_.started)
        return;
    // The pause fell inside a block: the rest is moved from the new address. It may stop at a
    // further boundary and wait again.
    if (dat_.pos < dat_.buf.size()) {
        if (!dma_move())
            return;
        if (dat_.read)
            block_done();
        else
            write_block_start();
        return;
    }
    if (dat_.next_on_resume) {
        dat_.next_on_resume = false;
        if (dat_.read)
            read_block_start();
        else
            write_block_ready();
    }
}

void sdhci::adma_error(unsigned state, bool mismatch)
{
    // Bit 2 marks a length mismatch, so a mismatch in the transfer state reads 7.
    adma_err_ = uint8_t(state | (mismatch ? 4 : 0));
    note(mismatch ? "ADMA2 table length differs from the transfer: ADMA error"
                  : "bad ADMA2 descriptor or address: ADMA error");
    data_error(INT_ADMA);
}

// Fetches descriptors up to the next one that moves data (tran), following links and passing
// no-operation ones; `end` when the table ends first (an error when data is still wanted).
sdhci::fetch sdhci::adma_fetch(bool need_data)
{
    // The limit ends a chain of links or no-operation descriptors that circles without reaching
    // data.
    for (unsigned n = 0; n < adma_chain_limit; n++) {
        uint8_t d[8];
        if (!dma_->dma_read(adma_addr_, d, 8)) {
            adma_error(ST_FDS, false);
            return fetch::error;
        }
        uint16_t attr = uint16_t(d[0] | d[1] << 8), len = uint16_t(d[2] | d[3] << 8);
        uint32_t addr = le32(d + 4);
        if (!(attr & 1)) {
            adma_error(ST_FDS, false);
            return fetch::error;
        }
        unsigned act = (attr >> 4) & 3;
        bool end = attr & 2;
        // A link moves the table address with its low two bits cleared. Other descriptors advance
        // it by 8 before their data moves, so the address then points at the next descriptor.
        if (act == 3) {
            adma_addr_ = addr & ~3u;
        } else {
            adma_addr_ += 8;
            if (act == 2) {
                if (addr & 3)
                    note("ADMA2 data address not on a 4-byte boundary: its low bits are ignored");
                // Length 0 stands for 65536 bytes. The interrupt request is kept with the
                // descriptor and raised by adma_move() once its data is through.
                adma_ = {true, addr & ~3u, len ? len : 65536u, end, bool(attr & 4)};
                return fetch::tran;
            }
            if (attr & 4)
                raise(INT_DMA);
        }
        // The end mark also counts on a link or no-operation descriptor; a link with it is not
        // followed.
        if (end) {
            if (need_data) {
                adma_error(ST_TFR, true);
                return fetch::error;
            }
            return fetch::end;
        }
    }
    note("ADMA2 descriptors loop without data");
    adma_error(ST_FDS, false);
    return fetch::error;
}

bool sdhci::adma_move()
{
    size_t size = dat_.buf.size();
    while (dat_.pos < size) {
        if (!adma_.have || !adma_.left) {
            // The last descriptor is used up but the block still wants data: the table is shorter
            // than the transfer.
            if (adma_.have && adma_.end) {
                adma_error(ST_TFR, true);
                return false;
            }
            if (adma_fetch(true) != fetch::tran)
                return false;
        }
        // Blocks and descriptors need not line up. With descriptors of 300 and 1000 bytes, a
        // 512-byte block takes 300 and 212, and the other 788 stay in adma_ for the next block.
        uint32_t n = uint32_t(std::min<size_t>(adma_.left, size - dat_.pos));
        bool ok = dat_.read ? dma_->dma_write(adma_.addr, dat_.buf.data() + dat_.pos, n)
                            : dma_->dma_read(adma_.addr, dat_.buf.data() + dat_.pos, n);
        if (!ok) {
            adma_error(ST_TFR, false);
            return false;
        }
        adma_.addr += n;
        adma_.left -= n;
        dat_.pos += n;
        if (!adma_.left && adma_.intr)
            raise(INT_DMA);
    }
    return true;
}

// After the last block the table must end: exactly at an end descriptor, or at the
// no-operation or link ones that follow up to one marked end.
bool sdhci::adma_finish()
{
    // Bytes left in the descriptor after the last block mean the table is longer than the
    // transfer.
    if (adma_.have && adma_.left) {
        adma_error(ST_TFR, true);
        return false;
    }
    if (adma_.have && adma_.end)
        return true;
    switch (adma_fetch(false)) {
    case fetch::end: return true;
    // Another data descriptor after the last block is too much data as well.
    case fetch::tran: adma_error(ST_TFR, true); return false;
    default: return false;
    }
}

// ---- Card detection and resets ----

void sdhci::insert(slot_card *card)
{
    card_ = card;
    raise(INT_CARD_INSERT);
}

// What the card was doing ends with a time-out: the command waits in vain for its response,
// the data lines for their data.
void sdhci::remove()
{
    card_ = nullptr;
    raise(INT_CARD_REMOVE);
    // A command still going out is left alone: command_sent() will find the slot empty. One
    // already waiting for its response is turned into a time-out.
    if (line_.active && cmd_timer_->fire != &sdhci::command_sent)
        arm(*cmd_timer_, response_timeout, true, &sdhci::command_timed_out);
    // (A data phase whose command is still on the line ends with that command's time-out.)
    if (dat_.active && (dat_.started || dat_timer_->armed)) {
        // With these cleared, neither the data port nor a new SDMA address can move the dead
        // transfer on. The armed test above also covers a phase that just waits for busy, where
        // `started` stays false.
        dat_.paused = dat_.next_on_resume = dat_.buf_full = dat_.pio_wait = false;
        arm(*dat_timer_, data_timeout_ticks(), false, &sdhci::data_timed_out);
    }
}

void sdhci::reset_cmd()
{
    // The timer is stopped for a late command complete as well, since that waits on the same
    // timer.
    if (line_.active || cmd_complete_late_) {
        disarm(*cmd_timer_);
        line_.active = false;
        cmd_complete_late_ = false;
    }
    cmd_.active = false;
    // A transfer in progress keeps its data phase, but an auto CMD12 waiting for the line is
    // dropped.
    auto12_pending_ = false;
    status_ &= ~INT_CMD_COMPLETE;
    update_irq();
}

void sdhci::reset_dat()
{
    if (dat_.active) {
        disarm(*dat_timer_);
        dat_ = {};
    }
    adma_ = {};
    // Data progress bits are cleared; latched error bits stay until the guest clears them or
    // resets everything.
    status_ &= ~(INT_XFER_COMPLETE | 0x4 | INT_DMA | INT_BUF_WRITE | INT_BUF_READ);
    update_irq();
}

void sdhci::reset_all()
{
    // The timers go first, so no handler can run on the state cleared below.
    disarm(*cmd_timer_);
    disarm(*dat_timer_);
    line_ = {};
    cmd_ = {};
    dat_ = {};
    adma_ = {};
    auto12_pending_ = false;
    cmd_complete_late_ = false;
    sdma_addr_ = arg_ = 0;
    blksize_ = blkcnt_ = xfer_mode_ = command_ = 0;
    std::fill(resp_, resp_ + 4, 0);
    host_ctl_ = block_gap_ = wakeup_ = timeout_ctl_ = 0;
    // Cuts the card's power, which sends it back to its power-on state. The card stays in the
    // slot, so it is still detected after the reset.
    set_power(0);
    clock_ctl_ = 0;
    status_ = status_enable_ = signal_enable_ = 0;
    acmd_status_ = host_ctl2_ = 0;
    adma_err_ = 0;
    adma_addr_ = adma_addr_hi_ = 0;
    update_irq();
}

void sdhci::reset() { reset_all(); }

} // namespace sim
