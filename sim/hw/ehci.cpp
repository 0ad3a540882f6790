// The Hollywood EHCI controller (see ehci.h).
#include "sim/hw/ehci.h"

#include <algorithm>

namespace sim {

namespace {

// qTD token.
constexpr uint32_t TOK_XACT = 0x08, TOK_BABBLE = 0x10, TOK_DBE = 0x20, TOK_HALTED = 0x40, TOK_ACTIVE = 0x80,
                   TOK_IOC = 0x8000, TOK_TOGGLE = 0x80000000;
constexpr unsigned PID_OUT = 0, PID_IN = 1, PID_SETUP = 2;
// iTD transaction word and siTD results word.
constexpr uint32_t ITD_ACTIVE = 1u << 31, ITD_DBE = 1u << 30, ITD_BABBLE = 1u << 29, ITD_XACT = 1u << 28,
                   ITD_ERRORS = 7u << 28, ITD_IOC = 1u << 15;
constexpr uint32_t SITD_IOC = 1u << 31, SITD_ACTIVE = 0x80, SITD_XACT = 0x08, SITD_SPLIT_STATE = 0x02;
// Queue head endpoint characteristics.
constexpr uint32_t QH_DTC = 1u << 14, QH_HEAD = 1u << 15;
constexpr unsigned SPEED_HIGH = 2;
// PORTSC.
constexpr uint32_t PS_CCS = 0x1, PS_CSC = 0x2, PS_PE = 0x4, PS_PEDC = 0x8, PS_OCC = 0x20, PS_FPR = 0x40,
                   PS_SUSPEND = 0x80, PS_PR = 0x100, PS_LINE_K = 0x400, PS_LINE_J = 0x800, PS_PP = 0x1000,
                   PS_OWNER = 0x2000, PS_KEPT = 0x007f0000;

constexpr uint32_t cmd_bits = 0x00ff0071; // run, schedules, doorbell, threshold
constexpr uint32_t sts_w1c = 0x3f;

// The words with a register: capabilities (reads only), operational registers, the configure
// flag, the port registers and the Hollywood word.
bool decoded(uint32_t offset, bool write)
{
    return (offset < 0x2c && (!write || offset >= ehci::USBCMD)) || offset == ehci::CONFIGFLAG ||
           (offset >= ehci::PORTSC && offset < ehci::PORTSC + 4 * usb_ports::count) || offset == ehci::hollywood_control;
}

} // namespace

// Words 0-11 of a hardware queue head: link, characteristics, capabilities, current qTD, and
// the overlay's next, alternate next, token and five buffer pointers.
struct ehci::qh {
    uint32_t w[12];
};
// What a microframe has moved so far.
struct ehci::budget {
    uint32_t bytes = 0;
    bool full = false;
};

ehci::ehci(event_clock &clock, uint64_t ticks_per_second, dma_port *dma, usb_ports &ports, bool strict,
           uint32_t in_floor)
    : mmio_block("ehci"), clock_(clock), tps_(ticks_per_second), dma_(dma), ports_(ports), strict_(strict),
      in_floor_(in_floor)
{
    ports_.listen([this](unsigned p) { ports_changed(p); });
    controller_reset();
}

ehci::~ehci()
{
    if (tick_armed_)
        clock_.cancel(tick_id_);
    if (resetting_)
        clock_.cancel(reset_id_);
}

void ehci::reset()
{
    control_ = 0;
    controller_reset();
    if (resetting_) {
        clock_.cancel(reset_id_);
        resetting_ = false;
    }
}

// Every register at its default; the ports unpowered and given to the companion.
void ehci::controller_reset()
{
    if (tick_armed_) {
        clock_.cancel(tick_id_);
        tick_armed_ = false;
    }
    cmd_ = 0x00080000; // interrupt threshold 8 microframes
    sts_ = 0;
    intr_ = 0;
    frindex_ = 0;
    periodic_base_ = async_addr_ = 0;
    halted_ = true;
    pss_ = ass_ = false;
    pending_ = 0;
    configured_ = false;
    for (unsigned p = 1; p <= usb_ports::count; p++) {
        port &s = ports_state_[p - 1];
        bool had = s.seen;
        s.power = s.enabled = s.reset = s.suspend = s.resume = false;
        s.csc = s.pedc = s.occ = false;
        s.kept = 0;
        if (had) {
            s.seen->disconnect();
            s.seen = nullptr;
        }
        ports_.route(p, true);
    }
    update_irq(true);
}

// ---- Registers ----

uint32_t ehci::read(uint32_t offset, unsigned width)
{
    if (!word_access(offset, width, false))
        return open_bus_value(width);
    if (!decoded(offset, false))
        return open_bus(offset, width, false);
    return read_word(offset);
}

void ehci::write(uint32_t offset, unsigned width, uint32_t value)
{
    if (!word_access(offset, width, true))
        return;
    if (!decoded(offset, true)) {
        open_bus(offset, width, true);
        return;
    }
    write_word(offset, value);
}

uint32_t ehci::read_word(uint32_t offset)
{
    switch (offset) {
    case 0x00: return hciversion << 16 | caplength;
    case 0x04: return hcsparams;
    case 0x08: return hccparams;
    case 0x0c: return 0; // no port routing rules
    case USBCMD: return cmd_ | (resetting_ ? CMD_RESET : 0);
    case USBSTS: return sts_ | (halted_ ? STS_HALTED : 0) | (pss_ ? STS_PSS : 0) | (ass_ ? STS_ASS : 0);
    case USBINTR: return intr_;
    case FRINDEX: return frindex_;
    case CTRLDSSEGMENT: return 0;
    case PERIODICLISTBASE: return periodic_base_;
    case ASYNCLISTADDR: return async_addr_;
    case CONFIGFLAG: return configured_ ? 1 : 0;
    case hollywood_control: return control_;
    default: return portsc((offset - PORTSC) / 4 + 1);
    }
}

void ehci::write_word(uint32_t offset, uint32_t v)
{
    switch (offset) {
    case USBCMD:
        if (v & CMD_RESET) {
            controller_reset();
            if (resetting_)
                clock_.cancel(reset_id_);
            resetting_ = true;
            reset_id_ = clock_.schedule_in(reset_us * tps_ / 1000000, [this] { resetting_ = false; });
            return;
        }
        cmd_ = v & cmd_bits;
        if ((cmd_ & CMD_RUN) != !halted_)
            schedule_tick(); // run or halt at the next microframe boundary
        break;
    case USBSTS: sts_ &= ~(v & sts_w1c); break;
    case USBINTR: intr_ = v & 0x3f; break;
    case FRINDEX:
        if (halted_)
            frindex_ = v & 0x3fff;
        break;
    case PERIODICLISTBASE: periodic_base_ = v & ~0xfffu; break;
    case ASYNCLISTADDR: async_addr_ = v & ~0x1fu; break;
    case CONFIGFLAG: {
        bool cf = v & 1;
        if (cf == configured_)
            break;
        configured_ = cf;
        for (unsigned p = 1; p <= usb_ports::count; p++)
            ports_.route(p, !cf);
        break;
    }
    case hollywood_control: control_ = v; break;
    case CTRLDSSEGMENT: break; // 32-bit addressing only
    default:
        if (offset >= PORTSC)
            write_portsc((offset - PORTSC) / 4 + 1, v);
        break;
    }
    update_irq(true);
}

// ---- Ports ----

uint32_t ehci::portsc(unsigned p) const
{
    const port &s = ports_state_[p - 1];
    uint32_t v = s.kept;
    if (s.seen) {
        v |= PS_CCS;
        if (!s.enabled && !s.reset) // the idle line: K for a low-speed device, J otherwise
            v |= s.seen->capability() == usb_speed::low ? PS_LINE_K : PS_LINE_J;
    }
    v |= (s.csc ? PS_CSC : 0) | (s.enabled ? PS_PE : 0) | (s.pedc ? PS_PEDC : 0) | (s.occ ? PS_OCC : 0);
    v |= (s.resume ? PS_FPR : 0) | (s.suspend ? PS_SUSPEND : 0) | (s.reset ? PS_PR : 0) | (s.power ? PS_PP : 0);
    if (ports_.to_companion(p))
        v |= PS_OWNER;
    return v;
}

void ehci::write_portsc(unsigned p, uint32_t v)
{
    port &s = ports_state_[p - 1];
    if (v & PS_CSC)
        s.csc = false;
    if (v & PS_PEDC)
        s.pedc = false;
    if (v & PS_OCC)
        s.occ = false;
    s.kept = v & PS_KEPT;
    if (!(v & PS_PE))
        s.enabled = false; // software can only disable a port
    const bool mine = !ports_.to_companion(p);
    if (mine && s.power) {
        if (v & PS_PR && !s.reset) { // reset starts: the port is disabled meanwhile
            s.reset = true;
            s.enabled = false;
            s.suspend = s.resume = false;
            if (s.seen)
                s.seen->bus_reset(true);
        } else if (!(v & PS_PR) && s.reset) { // reset ends: only a high-speed device is enabled
            s.reset = false;
            s.enabled = s.seen && s.seen->speed() == usb_speed::high;
        }
        if (v & PS_SUSPEND && s.enabled)
            s.suspend = true;
        if (v & PS_FPR && s.suspend)
            s.resume = true;
        else if (!(v & PS_FPR) && s.resume)
            s.resume = s.suspend = false;
    } else if (!(v & PS_PR)) {
        s.reset = false;
    }
    bool power = v & PS_PP;
    if (power != s.power) {
        s.power = power;
        refresh_port(p);
    }
    bool owner = v & PS_OWNER;
    if (configured_ && owner != ports_.to_companion(p)) {
        s.enabled = false;
        ports_.route(p, owner);
    }
}

// A change of the device this controller sees on the port is a connect status change, and the
// port loses its state.
void ehci::refresh_port(unsigned p)
{
    port &s = ports_state_[p - 1];
    if (!ports_.follow(p, false, s.power, s.seen))
        return;
    s.enabled = s.reset = s.suspend = s.resume = false;
    s.csc = true;
    sts_ |= STS_PCD;
}

void ehci::ports_changed(unsigned p)
{
    // A device pulled out of a port the companion had gives the port back.
    if (configured_ && !ports_.device(p) && ports_.to_companion(p))
        ports_.route(p, false);
    refresh_port(p);
    update_irq(true);
}

// ---- Microframes ----

void ehci::schedule_tick()
{
    if (tick_armed_)
        return;
    if (halted_) { // the first boundary after now
        uint64_t now = clock_.now();
        next_k_ = now * 8000 / tps_;
        while (boundary(next_k_) <= now)
            next_k_++;
    }
    tick_armed_ = true;
    tick_id_ = clock_.schedule_at(boundary(next_k_), [this] { tick(); });
}

void ehci::tick()
{
    tick_armed_ = false;
    next_k_++;
    const bool run = cmd_ & CMD_RUN;
    if (halted_) {
        if (!run)
            return;
        halted_ = false; // starts with the microframe FRINDEX names
    } else if (!run) {
        halted_ = true;
        pss_ = ass_ = false;
        update_irq(false);
        return;
    } else {
        uint32_t old = frindex_;
        frindex_ = (frindex_ + 1) & 0x3fff;
        if ((old ^ frindex_) & 0x2000) // the 1024-frame list wrapped
            sts_ |= STS_FLR;
    }
    pss_ = cmd_ & CMD_PSE;
    ass_ = cmd_ & CMD_ASE;
    budget b;
    seen_qh_.clear();
    if (pss_)
        periodic_pass(b);
    if (!halted_ && ass_)
        async_pass(b);
    if (!halted_) {
        if (cmd_ & CMD_IAAD) {
            cmd_ &= ~CMD_IAAD;
            sts_ |= STS_IAA;
        }
        uint32_t threshold = std::max<uint32_t>(1, (cmd_ >> 16) & 0xff);
        if ((frindex_ + 1) % threshold == 0) {
            sts_ |= pending_;
            pending_ = 0;
        }
        schedule_tick();
    }
    update_irq(false);
}

// A host system error: the controller halts at once.
void ehci::system_error(const char *why)
{
    note(why);
    sts_ |= STS_HSE;
    cmd_ &= ~CMD_RUN;
    halted_ = true;
    pss_ = ass_ = false;
    if (tick_armed_) {
        clock_.cancel(tick_id_);
        tick_armed_ = false;
    }
}

bool ehci::read_words(uint32_t pa, uint32_t *w, unsigned n)
{
    if (dma_->dma_read_le32(pa, w, n))
        return true;
    system_error("host system error: a schedule structure is outside RAM");
    return false;
}

void ehci::periodic_pass(budget &b)
{
    uint32_t link;
    if (!read_words(periodic_base_ + ((frindex_ >> 3) & 0x3ff) * 4, &link, 1))
        return;
    const unsigned uframe = frindex_ & 7;
    for (unsigned visits = 0; !(link & 1); visits++) {
        if (visits == pass_queue_heads) {
            note("periodic list: more than 256 entries in one frame (the pass is cut)");
            return;
        }
        uint32_t addr = link & ~0x1fu;
        unsigned type = (link >> 1) & 3;
        if (type == 1) {
            qh q;
            if (!read_words(addr, q.w, 12))
                return;
            if (q.w[2] & (1u << uframe)) { // its S-mask names this microframe
                bool did = false;
                if (!visit(addr, q, b, std::max(1u, q.w[2] >> 30), did))
                    return;
            }
            link = q.w[0];
            continue;
        }
        if (type == 0) {
            if (!itd(addr, uframe, b, link))
                return;
            continue;
        }
        if (type == 2) {
            if (!sitd(addr, uframe, link))
                return;
            continue;
        }
        note("an FSTN in the periodic list is followed on its normal path");
        if (!read_words(addr, &link, 1))
            return;
    }
}

// An iTD: the transaction word of this microframe, when active, moves its packet (up to the
// multiplier's transactions of at most the maximum packet each) between the device and the
// buffer at its page and offset, and retires: an IN word gets the length received, an IN that
// got no packet a transaction error, a longer one babble, a buffer past the seventh page a data
// buffer error.  OUT packets have no handshake: they count as sent.
bool ehci::itd(uint32_t addr, unsigned uframe, budget &b, uint32_t &link)
{
    uint32_t w[16];
    if (!read_words(addr, w, 16))
        return false;
    link = w[0];
    uint32_t t = w[1 + uframe];
    if (!(t & ITD_ACTIVE))
        return true;
    const uint8_t devaddr = uint8_t(w[9] & 0x7f), ep = uint8_t(w[9] >> 8 & 0xf);
    const uint32_t maxp = std::min<uint32_t>(w[10] & 0x7ff, usb_device::max_packet);
    const bool in = w[10] & 0x800;
    const unsigned mult = std::max(1u, w[11] & 3);
    uint32_t length = t >> 16 & 0xfff, offset = t & 0xfff, pg = t >> 12 & 7;
    uint32_t part[2] = {}, len[2] = {};
    len[0] = std::min(length, 4096 - offset);
    len[1] = length - len[0];
    bool pages_ok = pg <= 6 && (!len[1] || pg + 1 <= 6);
    if (pages_ok) {
        part[0] = (w[9 + pg] & ~0xfffu) + offset;
        part[1] = len[1] ? w[10 + pg] & ~0xfffu : 0;
    }
    if (strict_ && in && length && pages_ok && part[0] < in_floor_) {
        system_error("--usb-strict: IN data below MEM2: host system error");
        return false;
    }
    t &= ~(ITD_ACTIVE | ITD_ERRORS);
    uint8_t buf[3 * usb_device::max_packet];
    usb_device *d = device_at(devaddr);
    if (!pages_ok || length > mult * maxp) {
        t |= ITD_DBE;
    } else if (in) {
        uint32_t got = 0;
        for (unsigned i = 0; i < mult && got < length; i++) {
            uint32_t want = std::min(maxp, length - got);
            usb_in_packet p = d ? d->iso_in(devaddr, ep, usb_speed::high, buf + got, want) : usb_in_packet{};
            if (p.hs != usb_handshake::ack) {
                t |= got ? 0 : ITD_XACT;
                break;
            }
            if (p.babble) {
                t |= ITD_BABBLE;
                break;
            }
            got += p.len;
            if (p.len < want)
                break;
        }
        if (!(t & ITD_BABBLE)) {
            len[0] = std::min(got, len[0]);
            len[1] = got - len[0];
            if (got && !dma_->dma_write_pieces(part, len, buf)) {
                system_error("host system error: IN data outside RAM");
                return false;
            }
            t = (t & ~(0xfffu << 16)) | got << 16;
        }
        b.bytes += got;
    } else {
        if (length && !dma_->dma_read_pieces(part, len, buf)) {
            system_error("host system error: OUT data outside RAM");
            return false;
        }
        for (uint32_t sent = 0; d && sent < length; sent += maxp)
            d->iso_out(devaddr, ep, usb_speed::high, buf + sent, std::min(maxp, length - sent));
        b.bytes += length;
    }
    if (t & ITD_IOC)
        pending_ |= STS_INT;
    if (t & ITD_ERRORS)
        pending_ |= STS_ERR;
    if (!dma_->dma_write_le32(addr + 4 + 4 * uframe, &t, 1)) {
        system_error("host system error: a schedule structure is outside RAM");
        return false;
    }
    return true;
}

// An siTD: a split transaction for a full-speed device behind a hub's transaction translator.
// The root ports have none, so an active siTD whose start mask names this microframe gets no
// answer: it retires with a transaction error.
bool ehci::sitd(uint32_t addr, unsigned uframe, uint32_t &link)
{
    uint32_t w[4];
    if (!read_words(addr, w, 4))
        return false;
    link = w[0];
    uint32_t r = w[3];
    if (!(r & SITD_ACTIVE) || !(w[2] & (1u << uframe)))
        return true;
    note("a split transaction gets no answer: the root ports have no transaction translator");
    r = (r & ~(SITD_ACTIVE | SITD_SPLIT_STATE)) | SITD_XACT;
    if (r & SITD_IOC)
        pending_ |= STS_INT;
    pending_ |= STS_ERR;
    if (!dma_->dma_write_le32(addr + 12, &r, 1)) {
        system_error("host system error: a schedule structure is outside RAM");
        return false;
    }
    return true;
}

void ehci::async_pass(budget &b)
{
    uint32_t addr = async_addr_;
    unsigned heads = 0;
    bool did_since_head = false;
    for (unsigned visits = 0;; visits++) {
        if (visits == pass_queue_heads) {
            if (heads < 2)
                note("asynchronous ring: no way back to the head within 256 queue heads (the pass is cut)");
            return;
        }
        qh q;
        if (!read_words(addr, q.w, 12))
            return;
        if (q.w[1] & QH_HEAD) {
            if (heads && !did_since_head) // a whole turn did nothing: done until the next microframe
                return;
            heads++;
            did_since_head = false;
        }
        bool did = false;
        if (!visit(addr, q, b, 1, did))
            return;
        did_since_head |= did;
        if (b.full)
            return;
        uint32_t link = q.w[0];
        if (link & 1 || ((link >> 1) & 3) != 1) {
            note("asynchronous ring: a link that ends or is not a queue head (the pass stops)");
            return;
        }
        addr = link & ~0x1fu;
    }
}

bool ehci::visit(uint32_t addr, qh &q, budget &b, unsigned transactions, bool &did)
{
    // The NAK counter starts afresh the first time a pass meets the queue head.
    unsigned reload = q.w[1] >> 28;
    if (reload && std::find(seen_qh_.begin(), seen_qh_.end(), addr) == seen_qh_.end()) {
        seen_qh_.push_back(addr);
        uint32_t alt = (q.w[5] & ~0x1eu) | reload << 1;
        if (alt != q.w[5]) {
            q.w[5] = alt;
            if (!write_back(addr, q, false))
                return false;
        }
    }
    for (unsigned i = 0; i < transactions; i++) {
        if (q.w[6] & TOK_HALTED)
            return true;
        if (!(q.w[6] & TOK_ACTIVE)) {
            if (!advance(addr, q))
                return false;
            if (!(q.w[6] & TOK_ACTIVE))
                return true;
        }
        outcome o = transaction(addr, q, b);
        if (o == outcome::fault)
            return false;
        if (o == outcome::none)
            return true;
        did = true;
    }
    return true;
}

// An inactive overlay follows its queue: the alternate next qTD after a short packet (bytes
// left) when it is valid, else the next; an active qTD there is copied into the overlay.
bool ehci::advance(uint32_t addr, qh &q)
{
    uint32_t left = (q.w[6] >> 16) & 0x7fff, alt = q.w[5], next = q.w[4];
    uint32_t use = left && !(alt & 1) ? alt : next;
    if (use & 1)
        return true;
    uint32_t qtd = use & ~0x1fu, t[8];
    if (!read_words(qtd, t, 8))
        return false;
    if (!(t[2] & TOK_ACTIVE))
        return true;
    if (strict_ && (t[2] >> 16 & 0x7fff)) {
        if (t[3] & 31) {
            system_error("--usb-strict: a qTD buffer not aligned to 32 bytes: host system error");
            return false;
        }
        if ((t[2] >> 8 & 3) == PID_IN && t[3] < in_floor_) {
            system_error("--usb-strict: IN data below MEM2: host system error");
            return false;
        }
    }
    q.w[3] = qtd;
    q.w[4] = t[0];
    q.w[5] = (t[1] & ~0x1eu) | (q.w[1] >> 28) << 1; // the NAK counter from its reload
    uint32_t token = t[2];
    if (!(q.w[1] & QH_DTC)) // the queue head keeps the toggle
        token = (token & ~TOK_TOGGLE) | (q.w[6] & TOK_TOGGLE);
    q.w[6] = token;
    for (unsigned i = 0; i < 5; i++)
        q.w[7 + i] = t[3 + i];
    return write_back(addr, q, false);
}

usb_device *ehci::device_at(uint8_t address) const
{
    for (const port &s : ports_state_)
        if (s.seen && s.enabled && !s.suspend && s.seen->address() == address &&
            s.seen->current_state() != usb_device::state::powered)
            return s.seen;
    return nullptr;
}

// The guest addresses of n bytes at the overlay's current position: one or two pieces (a
// packet may cross into the next page).  false: the position is past the fifth page.
bool ehci::buffer_address(const qh &q, uint32_t at, uint32_t n, uint32_t part[2], uint32_t len[2])
{
    uint32_t offset = (q.w[7] & 0xfff) + at;
    uint32_t page = (q.w[6] >> 12 & 7) + offset / 4096;
    offset %= 4096;
    len[0] = std::min(n, 4096 - offset);
    len[1] = n - len[0];
    if (page > 4 || (len[1] && page + 1 > 4))
        return false;
    part[0] = (q.w[7 + page] & ~0xfffu) + offset;
    part[1] = len[1] ? q.w[8 + page] & ~0xfffu : 0;
    return true;
}

// The overlay (and the current qTD's token, when it retires or halts) back to memory.
bool ehci::write_back(uint32_t addr, const qh &q, bool retire)
{
    bool ok = dma_->dma_write_le32(addr + 12, q.w + 3, 9);
    if (ok && retire)
        ok = dma_->dma_write_le32(q.w[3] + 8, q.w + 6, 1);
    if (!ok)
        system_error("host system error: a schedule structure is outside RAM");
    return ok;
}

ehci::outcome ehci::transaction(uint32_t addr, qh &q, budget &b)
{
    const uint32_t info = q.w[1];
    uint32_t token = q.w[6];
    const unsigned reload = info >> 28, pid = token >> 8 & 3;
    unsigned naks = q.w[5] >> 1 & 0xf;
    if (reload && naks == 0) // NAKed enough this pass
        return outcome::none;
    uint32_t left = token >> 16 & 0x7fff;
    uint32_t maxp = std::min<uint32_t>(info >> 16 & 0x7ff, usb_device::max_packet);
    uint32_t n = pid == PID_SETUP ? 8 : std::min(maxp, left);
    if (b.bytes + n > pass_bytes) {
        b.full = true;
        return outcome::none;
    }
    auto finish = [&](bool error, bool short_packet) {
        token &= ~TOK_ACTIVE;
        q.w[6] = token;
        if (token & TOK_IOC || short_packet)
            pending_ |= STS_INT;
        if (error)
            pending_ |= STS_ERR;
        return write_back(addr, q, true) ? outcome::done : outcome::fault;
    };
    uint32_t part[2] = {}, len[2] = {};
    if (pid == 3 || (pid == PID_SETUP && left < 8) || !buffer_address(q, 0, n, part, len)) {
        token |= TOK_DBE | TOK_HALTED; // no buffer for the packet
        return finish(true, false);
    }
    const unsigned speed = info >> 12 & 3;
    if (speed != SPEED_HIGH)
        note("a full- or low-speed queue head gets no answer: the root ports have no transaction translator");
    usb_device *d = speed == SPEED_HIGH ? device_at(uint8_t(info & 0x7f)) : nullptr;
    const uint8_t devaddr = uint8_t(info & 0x7f), ep = uint8_t(info >> 8 & 0xf);
    const bool toggle = token & TOK_TOGGLE;
    uint8_t buf[usb_device::max_packet];
    usb_handshake hs = usb_handshake::none;
    usb_in_packet in;
    if (pid != PID_IN) {
        if (!dma_->dma_read_pieces(part, len, buf)) {
            system_error("host system error: OUT data outside RAM");
            return outcome::fault;
        }
        if (d)
            hs = pid == PID_SETUP ? d->setup(devaddr, usb_speed::high, buf)
                                  : d->out(devaddr, ep, usb_speed::high, toggle, buf, n);
    } else if (d) {
        in = d->in(devaddr, ep, usb_speed::high, buf, n);
        hs = in.hs;
    }
    b.bytes += hs == usb_handshake::ack ? (pid == PID_IN ? std::min(in.len, n) : n) : 0;
    switch (hs) {
    case usb_handshake::none: { // no answer: a transaction error, counted down by CERR
        token |= TOK_XACT;
        unsigned cerr = token >> 10 & 3;
        if (cerr) {
            cerr--;
            token = (token & ~0xc00u) | cerr << 10;
            if (cerr == 0) {
                token |= TOK_HALTED;
                return finish(true, false);
            }
        }
        q.w[6] = token;
        return write_back(addr, q, false) ? outcome::done : outcome::fault;
    }
    case usb_handshake::nak: // only the NAK counter changes
        if (!reload)
            return outcome::done;
        q.w[5] = (q.w[5] & ~0x1eu) | (naks - 1) << 1;
        return write_back(addr, q, false) ? outcome::done : outcome::fault;
    case usb_handshake::stall: token |= TOK_HALTED; return finish(true, false); // CERR stays
    case usb_handshake::ack: break;
    }
    q.w[5] = (q.w[5] & ~0x1eu) | reload << 1;
    uint32_t moved = n;
    bool short_packet = false;
    if (pid == PID_IN) {
        if (in.babble) {
            token |= TOK_BABBLE | TOK_HALTED;
            return finish(true, false);
        }
        if (in.toggle != toggle) // a repeat of data already taken: dropped, nothing changes
            return outcome::done;
        moved = in.len;
        buffer_address(q, 0, moved, part, len);
        if (!dma_->dma_write_pieces(part, len, buf)) {
            system_error("host system error: IN data outside RAM");
            return outcome::fault;
        }
        short_packet = moved < n;
    }
    // The position moves on: offset in buffer pointer 0, page in the token.
    uint32_t offset = (q.w[7] & 0xfff) + moved;
    uint32_t page = (token >> 12 & 7) + offset / 4096;
    q.w[7] = (q.w[7] & ~0xfffu) | (offset % 4096);
    left -= std::min(left, moved);
    token = (token & ~0x7fff7000u) | left << 16 | (page & 7) << 12;
    token ^= TOK_TOGGLE;
    if (left == 0 || short_packet)
        return finish(false, short_packet);
    q.w[6] = token;
    return write_back(addr, q, false) ? outcome::done : outcome::fault;
}

} // namespace sim
