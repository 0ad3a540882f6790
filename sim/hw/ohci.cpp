// The Hollywood OHCI controller (see ohci.h).
#include "sim/hw/ohci.h"

#include <algorithm>

namespace sim {

namespace {

// Condition codes.
enum : uint32_t {
    // These codes land in the top four bits of a TD's first word. A new TD carries 15, which is
    // how transaction() tells a first attempt from a continued one.
    CC_NOERROR = 0, CC_DATATOGGLEMISMATCH = 3, CC_STALL = 4, CC_DEVICENOTRESPONDING = 5, CC_DATAOVERRUN = 8,
    CC_DATAUNDERRUN = 9, CC_BUFFERUNDERRUN = 13, CC_NOTACCESSED = 15,
};
// ED words.
constexpr uint32_t ED_LOW_SPEED = 1u << 13, ED_SKIP = 1u << 14, ED_ISO = 1u << 15;
// Both flags share the ED's head pointer word with the TD address, so that word is masked with
// ~0xf before it is used as an address or compared with the tail.
constexpr uint32_t ED_HALTED = 0x1, ED_CARRY = 0x2;
// General TD info.
constexpr uint32_t TD_ROUNDING = 1u << 18;
constexpr unsigned DP_SETUP = 0, DP_OUT = 1, DP_IN = 2;

// Port status: read bits, and the write commands at the same places.
constexpr uint32_t PS_CCS = 0x1, PS_PES = 0x2, PS_PSS = 0x4, PS_PRS = 0x10, PS_PPS = 0x100, PS_LSDA = 0x200;
// Change bits: software clears one by writing 1 to it, and a 0 leaves it as it is.
constexpr uint32_t PS_CSC = 0x10000, PS_PESC = 0x20000, PS_PSSC = 0x40000, PS_OCIC = 0x80000, PS_PRSC = 0x100000;
constexpr uint32_t W_CLEAR_ENABLE = 0x1, W_SET_ENABLE = 0x2, W_SET_SUSPEND = 0x4, W_CLEAR_SUSPEND = 0x8,
                   W_SET_RESET = 0x10, W_SET_POWER = 0x100, W_CLEAR_POWER = 0x200;
// Root hub descriptor A and status.
constexpr uint32_t RHA_PSM = 0x100, RHA_NPS = 0x200, RHA_WRITABLE = 0xff001b00;
// Reads and writes of these bits differ: writing 0x1 switches global power off and writing 0x10000
// switches it on.
constexpr uint32_t RHS_LPS = 0x1, RHS_DRWE = 0x8000, RHS_LPSC = 0x10000, RHS_OCIC = 0x20000, RHS_CRWE = 0x80000000;

// Bit times of one packet beyond its data (token, PIDs, CRC, handshake, gaps), and the cap on
// EDs visited in a frame (lists that never end).
constexpr uint32_t packet_overhead_bits = 16 * 8;
constexpr unsigned frame_ed_visits = 1024;

} // namespace

ohci::ohci(event_clock &clock, uint64_t ticks_per_second, dma_port *dma, usb_ports &ports, bool strict,
           uint32_t in_floor)
    : mmio_block("ohci"), clock_(clock), tps_(ticks_per_second), dma_(dma), ports_(ports), strict_(strict),
      in_floor_(in_floor)
{
    // Port changes can arrive outside a register access. refresh_port only sets status bits, so
    // the interrupt line has to be brought up to date here.
    ports_.listen([this](unsigned p) {
        refresh_port(p);
        update_irq(true);
    });
    reset();
}

// The scheduled callbacks capture this object, so each pending one is cancelled before it goes
// away.
ohci::~ohci()
{
    if (sof_armed_)
        clock_.cancel(sof_id_);
    if (kick_armed_)
        clock_.cancel(kick_id_);
    for (port &s : ports_state_)
        cancel_port_timer(s);
}

void ohci::reset()
{
    // This leaves the controller suspended with no frame or kick pending; the next line then
    // replaces that with the reset state.
    software_reset();
    ctl_ = HCFS_RESET;
    rh_a_ = rh_descriptor_a_default;
    rh_b_ = 0;
    global_power_ = remote_wakeup_ = ocic_ = false;
    for (unsigned p = 1; p <= usb_ports::count; p++) {
        port &s = ports_state_[p - 1];
        cancel_port_timer(s);
        s.power = false;
        s.enabled = s.suspended = s.resetting = s.resuming = false;
        s.csc = s.pesc = s.pssc = s.ocic = s.prsc = false;
        refresh_port(p);
        s.csc = false; // nothing to report from power-on
    }
    // The refreshes above may have raised a root hub status change, which must not survive a
    // reset.
    sts_ = 0;
    update_irq(false);
}

// HCR: the operational registers as after a reset, the controller suspended; the root hub
// keeps its state.
void ohci::software_reset()
{
    if (sof_armed_) {
        clock_.cancel(sof_id_);
        sof_armed_ = false;
    }
    if (kick_armed_) {
        clock_.cancel(kick_id_);
        kick_armed_ = false;
    }
    // Only the RWC bit of the control register survives. The state is set directly, not through
    // set_state(), so the ports see no bus reset.
    ctl_ = (ctl_ & CTL_RWC) | HCFS_SUSPEND;
    cmd_ = sts_ = enable_ = hcca_ = period_current_ = 0;
    control_head_ = control_current_ = bulk_head_ = bulk_current_ = done_head_ = 0;
    fm_interval_ = fm_interval_default;
    fm_number_ = periodic_start_ = 0;
    ls_threshold_ = ls_threshold_default;
    // Apart from a full reset, which also passes through here, nothing else revives a controller
    // that unrecoverable() has stopped.
    dead_ = false;
    // Seven means that no done-queue interrupt is due. Retiring a TD can lower the counter, and
    // start_of_frame() counts it down.
    done_counter_ = 7;
    frt_ = false;
    bits_left_ = 0;
    update_irq(true);
}

// ---- Registers ----

uint32_t ohci::read(uint32_t offset, unsigned width)
{
    // word_access() has already reported the access, so only the value is returned.
    if (!word_access(offset, width, false))
        return open_bus_value(width);
    if (offset >= HcRhPortStatus + 4 * usb_ports::count)
        return open_bus(offset, width, false);
    return read_word(offset);
}

void ohci::write(uint32_t offset, unsigned width, uint32_t value)
{
    if (!word_access(offset, width, true))
        return;
    if (offset >= HcRhPortStatus + 4 * usb_ports::count) {
        open_bus(offset, width, true);
        return;
    }
    write_word(offset, value);
}

uint32_t ohci::read_word(uint32_t offset)
{
    switch (offset) {
    case HcRevision: return revision;
    case HcControl: return ctl_;
    case HcCommandStatus: return cmd_;
    case HcInterruptStatus: return sts_;
    case HcInterruptEnable:
    case HcInterruptDisable: return enable_;
    case HcHCCA: return hcca_;
    case HcPeriodCurrentED: return period_current_;
    case HcControlHeadED: return control_head_;
    case HcControlCurrentED: return control_current_;
    case HcBulkHeadED: return bulk_head_;
    case HcBulkCurrentED: return bulk_current_;
    case HcDoneHead: return done_head_;
    case HcFmInterval: return fm_interval_;
    case HcFmRemaining: {
        // No frame is running, so sof_at_ is stale and only the toggle bit is meaningful.
        if ((ctl_ & CTL_HCFS) != HCFS_OPERATIONAL || dead_)
            return frt_ ? 0x80000000 : 0;
        uint64_t interval = (fm_interval_ & 0x3fff) + 1;
        // Elapsed ticks are scaled to bit times. With an interval field of 0x2edf (12000 bit
        // times) and half a frame gone, this gives 6000 and the register reads 5999. Past the end
        // of the frame it stays at 0.
        uint64_t gone = (clock_.now() - sof_at_) * interval / frame_ticks();
        return (frt_ ? 0x80000000 : 0) | uint32_t(gone < interval ? interval - 1 - gone : 0);
    }
    case HcFmNumber: return fm_number_;
    case HcPeriodicStart: return periodic_start_;
    case HcLSThreshold: return ls_threshold_;
    case HcRhDescriptorA: return rh_a_;
    case HcRhDescriptorB: return rh_b_;
    case HcRhStatus: return (remote_wakeup_ ? RHS_DRWE : 0) | (ocic_ ? RHS_OCIC : 0);
    // The callers have checked the offset against the last port, so what is left is a port
    // register; ports are numbered from 1.
    default: return port_status((offset - HcRhPortStatus) / 4 + 1);
    }
}

void ohci::write_word(uint32_t offset, uint32_t v)
{
    switch (offset) {
    case HcControl: {
        uint32_t was = ctl_ & CTL_HCFS;
        ctl_ = v & (0x3f | CTL_HCFS | CTL_RWC | CTL_RWE);
        // Writing the same state again must not restart the frame, so set_state() runs only on a
        // change.
        if ((ctl_ & CTL_HCFS) != was)
            set_state(ctl_ & CTL_HCFS);
        break;
    }
    case HcCommandStatus:
        if (v & CS_HCR) {
            software_reset();
            // The reset has already updated the interrupt line, and the other bits of this write
            // are ignored.
            return;
        }
        // Software can only set the list-filled flags. A 0 does not clear them; list_live() does,
        // when it restarts a list.
        cmd_ |= v & (CS_CLF | CS_BLF);
        if (v & CS_OCR)
            sts_ |= INT_OC;
        // A control transfer need not wait for the next frame; it may use the bit times left in
        // this one.
        if (v & CS_CLF && ctl_ & CTL_CLE)
            kick_control();
        break;
    case HcInterruptStatus: sts_ &= ~(v & INT_ALL); break;
    case HcInterruptEnable: enable_ |= v & (INT_ALL | INT_MIE); break;
    case HcInterruptDisable: enable_ &= ~(v & (INT_ALL | INT_MIE)); break;
    // The low eight bits read back as 0, so the HCCA is aligned to 256 bytes.
    case HcHCCA: hcca_ = v & ~0xffu; break;
    case HcControlHeadED: control_head_ = v & ~0xfu; break;
    case HcControlCurrentED: control_current_ = v & ~0xfu; break;
    case HcBulkHeadED: bulk_head_ = v & ~0xfu; break;
    case HcBulkCurrentED: bulk_current_ = v & ~0xfu; break;
    case HcFmInterval: fm_interval_ = v & 0xffff3fff; break;
    case HcPeriodicStart: periodic_start_ = v & 0x3fff; break;
    case HcLSThreshold: ls_threshold_ = v & 0xfff; break;
    case HcRhDescriptorA:
        // Power switching mode bits sit in this register, so a write can change which ports have
        // power and therefore which devices are seen.
        rh_a_ = (rh_a_ & ~RHA_WRITABLE) | (v & RHA_WRITABLE);
        refresh_ports();
        break;
    case HcRhDescriptorB:
        rh_b_ = v;
        refresh_ports();
        break;
    case HcRhStatus:
        // The order decides when a write sets both bits of a pair: power ends up on, and remote
        // wakeup ends up off.
        if (v & RHS_LPS)
            global_power_ = false;
        if (v & RHS_LPSC)
            global_power_ = true;
        if (v & RHS_DRWE)
            remote_wakeup_ = true;
        if (v & RHS_CRWE)
            remote_wakeup_ = false;
        if (v & RHS_OCIC)
            ocic_ = false;
        refresh_ports();
        break;
    case HcRevision:
    case HcPeriodCurrentED:
    case HcDoneHead:
    case HcFmRemaining:
    case HcFmNumber: break; // read only
    default: write_port_status((offset - HcRhPortStatus) / 4 + 1, v); break;
    }
    // Status, enable and port changes made above all reach the interrupt line through this one
    // call.
    update_irq(true);
}

// A new functional state: frames run only while operational; reset signals a bus reset on
// every port.
void ohci::set_state(uint32_t hcfs)
{
    if (sof_armed_) {
        clock_.cancel(sof_id_);
        sof_armed_ = false;
    }
    if (hcfs == HCFS_RESET)
        for (port &s : ports_state_) {
            // Devices lose their enabled port here, so device_at() finds none until software
            // resets or enables the ports again.
            s.enabled = s.suspended = s.resuming = false;
            if (s.seen)
                s.seen->bus_reset(false);
        }
    if (hcfs == HCFS_OPERATIONAL && !dead_) {
        sof_armed_ = true;
        // The first frame starts as a clock event, not inside the register write that asked for
        // it.
        sof_id_ = clock_.schedule_in(0, [this] { start_of_frame(); });
    }
}

// ---- Root hub ----

bool ohci::powered(unsigned p) const
{
    // Three cases in order: no power switching means always on; per-port mode with the port's mask
    // bit set uses the port's own switch; otherwise the global switch decides. Port 1's mask bit
    // is bit 17.
    if (rh_a_ & RHA_NPS)
        return true;
    if (rh_a_ & RHA_PSM && rh_b_ & (1u << (16 + p)))
        return ports_state_[p - 1].power;
    return global_power_;
}

uint32_t ohci::port_status(unsigned p) const
{
    const port &s = ports_state_[p - 1];
    uint32_t v = 0;
    if (s.seen)
        v |= PS_CCS | (s.seen->capability() == usb_speed::low ? PS_LSDA : 0);
    v |= (s.enabled ? PS_PES : 0) | (s.suspended ? PS_PSS : 0) | (s.resetting ? PS_PRS : 0) | (powered(p) ? PS_PPS : 0);
    v |= (s.csc ? PS_CSC : 0) | (s.pesc ? PS_PESC : 0) | (s.pssc ? PS_PSSC : 0) | (s.ocic ? PS_OCIC : 0) |
         (s.prsc ? PS_PRSC : 0);
    return v;
}

// Change bits are cleared first and commands run afterwards, so a write that clears the connect
// change and also enables an empty port leaves the connect change set.
void ohci::write_port_status(unsigned p, uint32_t v)
{
    port &s = ports_state_[p - 1];
    if (v & PS_CSC)
        s.csc = false;
    if (v & PS_PESC)
        s.pesc = false;
    if (v & PS_PSSC)
        s.pssc = false;
    if (v & PS_OCIC)
        s.ocic = false;
    if (v & PS_PRSC)
        s.prsc = false;
    if (v & W_CLEAR_ENABLE)
        s.enabled = false;
    // Enabling, suspending or resetting a port with nothing connected reports a connect
    // status change instead.
    if (v & (W_SET_ENABLE | W_SET_SUSPEND | W_SET_RESET) && !s.seen)
        s.csc = true;
    if (s.seen) {
        if (v & W_SET_ENABLE)
            s.enabled = true;
        if (v & W_SET_SUSPEND && s.enabled && !s.resetting)
            s.suspended = true;
        if (v & W_CLEAR_SUSPEND && s.suspended && !s.resuming) {
            // The port stays suspended until the timer ends the resume, and the guard keeps a
            // repeated command from restarting the time.
            s.resuming = true;
            port_timer(p, port_resume_us);
        }
        if (v & W_SET_RESET && !s.resetting) {
            s.resetting = true;
            // Clearing the resume matters because a port has a single timer: port_timer() below
            // replaces a running resume with the reset.
            s.enabled = s.suspended = s.resuming = false;
            s.seen->bus_reset(false);
            port_timer(p, port_reset_us);
        }
    }
    // Power commands count only for a port under its own switch; otherwise they are ignored.
    if (rh_a_ & RHA_PSM && rh_b_ & (1u << (16 + p))) {
        if (v & W_SET_POWER)
            s.power = true;
        if (v & W_CLEAR_POWER)
            s.power = false;
        refresh_port(p);
    }
}

void ohci::refresh_ports()
{
    for (unsigned p = 1; p <= usb_ports::count; p++)
        refresh_port(p);
}

// A change of the device this controller sees on the port is a connect status change.
void ohci::refresh_port(unsigned p)
{
    port &s = ports_state_[p - 1];
    // False means the device seen is unchanged, and then the port keeps its state and timer.
    if (!ports_.follow(p, true, powered(p), s.seen))
        return;
    // Without this, a reset begun for the previous device would later enable the port for a
    // different one or for none.
    cancel_port_timer(s);
    s.enabled = s.suspended = s.resetting = s.resuming = false;
    s.csc = true;
    sts_ |= INT_RHSC;
}

void ohci::port_timer(unsigned p, uint64_t us)
{
    port &s = ports_state_[p - 1];
    cancel_port_timer(s);
    s.timer_armed = true;
    // The time is converted from microseconds to clock ticks, rounded down.
    s.timer = clock_.schedule_in(us * tps_ / 1000000, [this, p] { port_timer_done(p); });
}

void ohci::port_timer_done(unsigned p)
{
    port &s = ports_state_[p - 1];
    // The event has fired, so its id must not be cancelled later.
    s.timer_armed = false;
    if (s.resetting) { // the device now runs at its speed, the port enabled
        s.resetting = false;
        s.enabled = s.prsc = true;
    } else if (s.resuming) {
        s.resuming = s.suspended = false;
        s.pssc = true;
    }
    sts_ |= INT_RHSC;
    update_irq(false);
}

// Harmless when no timer runs, so callers need not check first.
void ohci::cancel_port_timer(port &s)
{
    if (s.timer_armed)
        clock_.cancel(s.timer);
    s.timer_armed = false;
}

// ---- Frames ----

void ohci::start_of_frame()
{
    sof_armed_ = false;
    // Returning without scheduling another frame ends the chain.
    if ((ctl_ & CTL_HCFS) != HCFS_OPERATIONAL || dead_)
        return;
    // The next frame is scheduled from this moment, so the time of a frame does not depend on the
    // work done in it.
    sof_at_ = clock_.now();
    frt_ = fm_interval_ >> 31;
    // The frame's bit budget, shared by the periodic, control and bulk passes and by
    // kick_control().
    bits_left_ = int64_t(fm_interval_ & 0x3fff) + 1;
    uint32_t was = fm_number_;
    fm_number_ = (fm_number_ + 1) & 0xffff;
    // Bit 15 changes twice per wrap, at 0x7fff to 0x8000 and at 0xffff to 0.
    if ((was ^ fm_number_) & 0x8000)
        sts_ |= INT_FNO;
    if (!write_words(hcca_ + 0x80, &fm_number_, 1, hcca_outside))
        return;
    sts_ |= INT_SF;
    // The done queue goes out once its interrupt delay has run out and WDH is clear.
    if (done_head_ && done_counter_ == 0 && !(sts_ & INT_WDH)) {
        // Bit 0 of the written head tells the driver that another enabled interrupt is pending
        // too. The start-of-frame bit was set just above, so enabling that interrupt is enough to
        // set it.
        uint32_t head = done_head_ | (sts_ & enable_ & INT_ALL & ~INT_WDH ? 1 : 0);
        if (!write_words(hcca_ + 0x84, &head, 1, hcca_outside))
            return;
        // The queue now belongs to the driver. The next TD retired starts a new chain that ends in
        // 0.
        done_head_ = 0;
        sts_ |= INT_WDH;
        done_counter_ = 7;
    } else if (done_counter_ != 7 && done_counter_ != 0) {
        done_counter_--;
    }
    // Periodic work goes first and so has first claim on the bit budget; control and bulk share
    // what remains.
    if (ctl_ & CTL_PLE)
        periodic();
    if (!dead_)
        serve_lists(false);
    // Any memory failure during the passes has stopped the controller, and then no further frame
    // may be armed.
    if (!dead_) {
        sof_armed_ = true;
        sof_id_ = clock_.schedule_at(sof_at_ + frame_ticks(), [this] { start_of_frame(); });
    }
    update_irq(false);
}

bool ohci::read_words(uint32_t pa, uint32_t *w, unsigned n, const char *why)
{
    if (dma_->dma_read_le32(pa, w, n))
        return true;
    unrecoverable(why);
    return false;
}

bool ohci::write_words(uint32_t pa, const uint32_t *w, unsigned n, const char *why)
{
    if (dma_->dma_write_le32(pa, w, n))
        return true;
    unrecoverable(why);
    return false;
}

// Stops the controller for good until a reset. Functions that return false have come through here,
// so their callers must give up at once and not touch the lists again.
void ohci::unrecoverable(const char *why)
{
    note(why);
    sts_ |= INT_UE;
    dead_ = true;
    if (sof_armed_) {
        clock_.cancel(sof_id_);
        sof_armed_ = false;
    }
    update_irq(false);
}

// The frame's branch of the interrupt table: one transaction for each ED with work.
void ohci::periodic()
{
    uint32_t addr;
    // The table has 32 entries indexed by the low five bits of the frame number: frame 37 reads
    // entry 5, at offset 20.
    if (!read_words(hcca_ + 4 * (fm_number_ & 31), &addr, 1, hcca_outside))
        return;
    addr &= ~0xfu;
    for (unsigned visits = 0; addr; visits++) {
        if (visits == frame_ed_visits) {
            note("interrupt list: no end within 1024 EDs (the frame's pass is cut)");
            break;
        }
        uint32_t ed[4];
        if (!read_words(addr, ed, 4))
            return;
        period_current_ = addr;
        bool room = true;
        if (ed[0] & ED_ISO)
            note("an isochronous ED is passed over (isochronous transfers are not executed)");
        else if (!serve_ed(addr, ed, room))
            return;
        // An ED that did not fit is passed over rather than ending the walk, as a smaller packet
        // further on may still fit.
        addr = ed[3] & ~0xfu;
    }
    period_current_ = 0;
}

// A list restarts at its head when its filled flag is set at its end.
bool ohci::list_live(list l)
{
    uint32_t &current = l == list::control ? control_current_ : bulk_current_;
    uint32_t flag = l == list::control ? CS_CLF : CS_BLF;
    if (current)
        return true;
    if (!(cmd_ & flag))
        return false;
    // The flag is consumed on restart. serve_lists() sets it again if an ED with work turns up, so
    // a list with nothing to do is walked once and then rests.
    cmd_ &= ~flag;
    current = l == list::control ? control_head_ : bulk_head_;
    return current != 0;
}

// Spends the remaining bit budget on the control and bulk lists, one transaction per ED visited.
// The current pointers persist, so a later pass resumes where this one stopped.
void ohci::serve_lists(bool control_only)
{
    unsigned control_run = 0;
    for (unsigned visits = 0; bits_left_ > 0; visits++) {
        if (visits == frame_ed_visits) {
            note("control or bulk list: no end within 1024 EDs in a frame (the frame's pass is cut)");
            return;
        }
        bool c = ctl_ & CTL_CLE && list_live(list::control);
        bool b = !control_only && ctl_ & CTL_BLE && list_live(list::bulk);
        if (!c && !b)
            return;
        // CBSR + 1 control EDs, then one bulk ED.
        list l = c && (!b || control_run <= (ctl_ & 3)) ? list::control : list::bulk;
        // With a ratio field of 3, the run goes through 0 to 3 for four control EDs, and at 4 a
        // live bulk list gets its turn, which sets it back to 0.
        control_run = l == list::control ? control_run + 1 : 0;
        uint32_t &current = l == list::control ? control_current_ : bulk_current_;
        uint32_t addr = current, ed[4];
        if (!read_words(addr, ed, 4))
            return;
        bool room = true;
        // Work means not skipped, not halted, and a head that differs from the tail. The test
        // comes before the transaction, so finishing the last TD still costs one more walk of the
        // list.
        bool has_work = !(ed[0] & ED_SKIP) && !(ed[2] & ED_HALTED) && (ed[1] & ~0xfu) != (ed[2] & ~0xfu);
        if (has_work) // a list whose EDs have work is looked at again
            cmd_ |= l == list::control ? CS_CLF : CS_BLF;
        if (ed[0] & ED_ISO)
            note("an isochronous ED on the control or bulk list is passed over");
        else if (!serve_ed(addr, ed, room))
            return;
        if (!room)
            return; // the frame is full: this ED is served first in the next one
        current = ed[3] & ~0xfu;
    }
}

// Returns true for an idle ED, so the caller simply moves on; false means only that the controller
// has stopped.
bool ohci::serve_ed(uint32_t addr, uint32_t ed[4], bool &room)
{
    if (ed[0] & ED_SKIP || ed[2] & ED_HALTED || (ed[1] & ~0xfu) == (ed[2] & ~0xfu))
        return true;
    return transaction(addr, ed, room);
}

void ohci::kick_control()
{
    // Several flag writes before the event fires share one kick.
    if (kick_armed_ || (ctl_ & CTL_HCFS) != HCFS_OPERATIONAL || dead_)
        return;
    kick_armed_ = true;
    // Within a microsecond of the write.
    kick_id_ = clock_.schedule_in(tps_ / 1000000 ? tps_ / 1000000 - 1 : 0, [this] {
        kick_armed_ = false;
        // The state is checked again because the controller may have stopped or left the
        // operational state since the write.
        if ((ctl_ & CTL_HCFS) == HCFS_OPERATIONAL && !dead_) {
            serve_lists(true);
            update_irq(false);
        }
    });
}

// A device answers only through an enabled, unsuspended port and once it has left the powered
// state. If two share an address, the lower port wins.
usb_device *ohci::device_at(uint8_t address) const
{
    for (const port &s : ports_state_)
        if (s.seen && s.enabled && !s.suspended && s.seen->address() == address &&
            s.seen->current_state() != usb_device::state::powered)
            return s.seen;
    return nullptr;
}

// One transaction of the ED's first TD (a general TD).
bool ohci::transaction(uint32_t ed_addr, uint32_t ed[4], bool &room)
{
    const uint32_t td_addr = ed[2] & ~0xfu;
    uint32_t td[4];
    if (!read_words(td_addr, td, 4))
        return false;
    const uint32_t info = ed[0];
    const bool low = info & ED_LOW_SPEED;
    const unsigned dir = info >> 11 & 3;
    // The ED can fix the direction for all its TDs; values 0 and 3 leave it to the TD, as control
    // endpoints need for their mixed stages.
    const unsigned pid = dir == 1 ? DP_OUT : dir == 2 ? DP_IN : td[0] >> 19 & 3;
    const uint32_t mps = std::min<uint32_t>(info >> 16 & 0x7ff, usb_device::max_packet);
    // With bit 25 set the TD holds its own toggle in bit 24; otherwise the toggle carried over in
    // the ED applies.
    bool toggle = td[0] & (1u << 25) ? td[0] >> 24 & 1 : ed[2] & ED_CARRY;
    uint32_t cbp = td[1], be = td[3];
    uint32_t left = 0;
    if (cbp) {
        // A buffer may span two pages that need not be adjacent: from cbp to its page end, then
        // from the start of the page of be. With cbp 0x1fc0 and be 0x503f that is 64 + 64 = 128
        // bytes.
        if ((cbp ^ be) & ~0xfffu)
            left = 0x1000 - (cbp & 0xfff) + (be & 0xfff) + 1;
        else if (be >= cbp)
            left = be - cbp + 1;
        else
            note("a TD whose buffer ends before it starts is taken as empty");
    }
    // Later packets move cbp on, for example by 8 bytes, so the alignment rule can hold only for a
    // TD not yet started.
    const bool fresh = td[0] >> 28 == CC_NOTACCESSED;
    if (strict_ && fresh && left) {
        if (cbp & 31) {
            unrecoverable("--usb-strict: a TD buffer not aligned to 32 bytes: unrecoverable error");
            return false;
        }
        if (pid == DP_IN && cbp < in_floor_) {
            unrecoverable("--usb-strict: IN data below MEM2: unrecoverable error");
            return false;
        }
    }
    uint32_t n = pid == DP_SETUP ? 8 : std::min(left, mps);
    // A 64-byte full-speed packet costs 512 + 128 = 640 bit times, and an 8-byte low-speed one (64
    // + 128) * 8 = 1536. The full length is charged up front, even if the device answers with NAK
    // or less data.
    int64_t cost = int64_t(n * 8 + packet_overhead_bits) * (low ? 8 : 1);
    if (cost > bits_left_) {
        room = false;
        return true;
    }
    bits_left_ -= cost;

    // The count lives in the TD in memory, so failed attempts add up across frames.
    unsigned errors = td[0] >> 26 & 3;
    // Retires the TD onto the done queue with condition code cc; errors halt the ED.
    auto retire = [&](uint32_t cc) {
        uint32_t next = td[2] & ~0xfu;
        td[0] = (td[0] & ~0xfc000000u) | cc << 28 | errors << 26;
        // TDs are pushed at the front, so the driver finds the queue in reverse order of
        // completion.
        td[2] = done_head_;
        bool carry = td[0] & (1u << 25) ? td[0] >> 24 & 1 : toggle;
        ed[2] = next | (cc != CC_NOERROR ? ED_HALTED : 0) | (carry ? ED_CARRY : 0);
        if (!write_words(td_addr, td, 4) || !write_words(ed_addr + 8, ed + 2, 1))
            return false;
        done_head_ = td_addr;
        // The shortest delay among the queued TDs wins; 7 asks for no interrupt and so never
        // lowers the counter.
        done_counter_ = std::min(done_counter_, unsigned(td[0] >> 21 & 7));
        return true;
    };
    // Writes the TD back with its progress (the condition code of the last transaction).
    auto keep = [&](uint32_t cc) {
        td[0] = (td[0] & ~0xfc000000u) | cc << 28 | errors << 26;
        // Only the first two words change; the next pointer and buffer end stay as the driver
        // wrote them.
        return write_words(td_addr, td, 2);
    };
    // The first two failures leave the TD in place for another try; the third retires it and halts
    // the ED.
    auto error = [&](uint32_t cc) { return ++errors == 3 ? retire(cc) : keep(cc); };

    if (pid == 3) {
        note("a TD with the reserved direction code is retired with a PID check failure");
        return retire(6);
    }
    if (pid == DP_SETUP && left != 8)
        return retire(CC_BUFFERUNDERRUN);
    uint32_t part[2] = {cbp, be & ~0xfffu}, len[2];
    // Splits the packet at the page end. An empty buffer has cbp 0 and n 0, so both pieces are
    // empty.
    len[0] = std::min(n, cbp ? 0x1000 - (cbp & 0xfff) : 0);
    len[1] = n - len[0];
    usb_device *d = device_at(uint8_t(info & 0x7f));
    const usb_speed bus = low ? usb_speed::low : usb_speed::full;
    const uint8_t addr = uint8_t(info & 0x7f), ep = uint8_t(info >> 7 & 0xf);
    uint8_t buf[usb_device::max_packet];
    usb_handshake hs = usb_handshake::none;
    usb_in_packet in;
    if (pid != DP_IN) {
        if (!dma_->dma_read_pieces(part, len, buf)) {
            unrecoverable("unrecoverable error: OUT data outside RAM");
            return false;
        }
        if (d)
            hs = pid == DP_SETUP ? d->setup(addr, bus, buf) : d->out(addr, ep, bus, toggle, buf, n);
    } else if (d) {
        in = d->in(addr, ep, bus, buf, n);
        hs = in.hs;
    }
    switch (hs) {
    case usb_handshake::none: return error(CC_DEVICENOTRESPONDING);
    // NAK is no error: nothing is written back, so the same TD is tried again later with its
    // toggle and error count unchanged.
    case usb_handshake::nak: return true;
    case usb_handshake::stall: return retire(CC_STALL);
    case usb_handshake::ack: break;
    }
    uint32_t moved = n;
    if (pid == DP_IN) {
        if (in.babble)
            return retire(CC_DATAOVERRUN);
        if (in.toggle != toggle) // the data is dropped and counts as an error
            return error(CC_DATATOGGLEMISMATCH);
        moved = in.len;
        uint32_t got[2] = {std::min(moved, len[0]), moved - std::min(moved, len[0])};
        if (!dma_->dma_write_pieces(part, got, buf)) {
            unrecoverable("unrecoverable error: IN data outside RAM");
            return false;
        }
    }
    // Only failures in a row count towards the limit of three.
    errors = 0;
    toggle = !toggle;
    // Bit 25 is set along with the new toggle, so from now on the TD's own toggle applies, and
    // retire() copies it into the ED for the next TD.
    td[0] = (td[0] & ~(3u << 24)) | 2u << 24 | (toggle ? 1u << 24 : 0);
    // The current buffer pointer moves on (into the end's page after the first page).
    if (moved < left) {
        uint32_t first = 0x1000 - (cbp & 0xfff);
        // In the example above, a first packet of 64 bytes uses up the first page exactly, so the
        // pointer becomes 0x5000 and not 0x2000.
        td[1] = moved < first || !((cbp ^ be) & ~0xfffu) ? cbp + moved : (be & ~0xfffu) + (moved - first);
    } else {
        // A zero pointer tells the driver that the whole buffer was transferred.
        td[1] = 0;
    }
    // Also covers a zero-length packet, where both are 0.
    if (moved == left)
        return retire(CC_NOERROR);
    // A short packet ends the TD early. Without the rounding bit this is an error that halts the
    // ED, and the pointer left in the TD shows how far the data got.
    if (pid == DP_IN && moved < n) // a short packet
        return retire(td[0] & TD_ROUNDING ? CC_NOERROR : CC_DATAUNDERRUN);
    // More data remains, so the TD stays at the head of the ED for its next turn.
    return keep(CC_NOERROR);
}

} // namespace sim
