// Hollywood IPC registers and the MINI firmware model.
#include "sim/hw/ipc.h"

#include <algorithm>
#include <cassert>
#include <cstdio>

namespace sim {

// Carries requests from the guest to a firmware model and replies back, through two rings in guest
// memory and the index registers here. A doorbell write schedules service(), which takes requests
// off the in queue and passes them to handle(); replies go through reply_in() to outbox_, and
// flush() moves them into the out queue. A guest write to its index register also runs flush(),
// since it may have freed entries. When replies pile up, service() stops taking requests until
// flush() makes progress and rings the doorbell itself.
uint32_t hollywood_ipc::read(uint32_t offset, unsigned width)
{
    if (!word_access(offset, width, false))
        return open_bus_value(width);
    switch (offset) {
    case reg_ppc_indexes:
        return ppc_;
    case reg_doorbell:
        return 0;
    case reg_firmware_indexes:
        return firmware_;
    default:
        return open_bus(offset, width, false);
    }
}

void hollywood_ipc::write(uint32_t offset, unsigned width, uint32_t value)
{
    if (!word_access(offset, width, true))
        return;
    switch (offset) {
    case reg_ppc_indexes:
        // Stored before the callback, because flush() reads the indexes back. The low half is the
        // guest's in-queue tail and the high half its out-queue head: 0x00020005 means tail 5,
        // head 2.
        ppc_ = value;
        if (on_ppc_indexes)
            on_ppc_indexes();
        break;
    case reg_doorbell:
        if ((value & 1) && on_doorbell)
            on_doorbell();
        break;
    default: // the firmware-index register is the firmware's alone
        open_bus(offset, width, true);
        break;
    }
}

static bool power_of_two(uint32_t n) { return n && !(n & (n - 1)); }

mini_firmware::mini_firmware(hollywood_ipc &ipc, phys_bus &bus, event_clock &clock,
                             const mini_config &cfg)
    : ipc_(ipc), bus_(bus), clock_(clock), cfg_(cfg)
{
    // Ring indexes wrap by masking with the entry count minus one, which works only for powers of
    // two.
    assert(power_of_two(cfg.in_entries) && power_of_two(cfg.out_entries));
    assert(cfg.in_entries >= 2 && cfg.out_entries >= 2); // one entry always stays empty
    // Each index has 16 bits of a register, so 0x10000 entries (last index 0xffff) is the most
    // that fits.
    assert(cfg.in_entries <= 0x10000 && cfg.out_entries <= 0x10000);
    assert((cfg.reserved_base & 31) == 0);
    assert(cfg.reserved_size >= required_size(cfg.in_entries, cfg.out_entries));
    assert(cfg.ticks_per_second > 0);
    // Both callbacks hold a pointer to this object, so it must stay at its address while the
    // registers can be written.
    ipc_.on_doorbell = [this] { doorbell(); };
    ipc_.on_ppc_indexes = [this] { flush(); };
}

void mini_firmware::report(const char *what, uint32_t value)
{
    // A value already printed is not printed again, so a guest repeating a mistake does not flood
    // stderr.
    if (std::find(reported_.begin(), reported_.end(), value) != reported_.end())
        return;
    reported_.push_back(value);
    std::fprintf(stderr, "wiisim: mini: %s 0x%08x\n", what, (unsigned)value);
}

uint32_t mini_firmware::load32(uint32_t pa)
{
    const uint8_t *p = bus_.ram(pa);
    if (!p) {
        report("no memory at", pa);
        return 0;
    }
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void mini_firmware::store32(uint32_t pa, uint32_t v)
{
    uint8_t *p = bus_.ram(pa);
    if (!p) {
        report("no memory at", pa);
        return;
    }
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

bool mini_firmware::read_message(uint32_t pa, mini_message &m)
{
    // Checked here because load32() returns 0 for absent memory, which would otherwise pass for a
    // request of zeros.
    if (!bus_.ram(pa)) {
        report("no memory at", pa);
        return false;
    }
    m.code = load32(pa);
    m.tag = load32(pa + 4);
    for (unsigned i = 0; i < 6; i++)
        m.args[i] = load32(pa + 8 + 4 * i);
    return true;
}

void mini_firmware::write_message(uint32_t pa, const mini_message &m)
{
    store32(pa, m.code);
    store32(pa + 4, m.tag);
    for (unsigned i = 0; i < 6; i++)
        store32(pa + 8 + 4 * i, m.args[i]);
}

void mini_firmware::publish_header()
{
    uint32_t h = header_address();
    store32(cfg_.reserved_base, h);
    store32(h, 0x49504301); // "IPC", version 1
    store32(h + 4, cfg_.version);
    store32(h + 8, in_queue_address());
    store32(h + 12, cfg_.in_entries);
    store32(h + 16, out_queue_address());
    store32(h + 20, cfg_.out_entries);
}

void mini_firmware::boot()
{
    in_head_ = 0;
    out_tail_ = 0;
    outbox_.clear();
    in_flight_ = 0;
    publish_header();
    update_indexes();
}

void mini_firmware::doorbell()
{
    // Doorbells rung while a service is pending merge into it; service() reads the tail when it
    // runs and so sees their requests as well. The added tick keeps the delay above zero at any
    // clock rate: 1000000 ticks per second gives 5 + 1.
    if (service_pending_)
        return;
    service_pending_ = true;
    // The firmware notices the doorbell a few microseconds later.
    clock_.schedule_in(cfg_.ticks_per_second / 200000 + 1, [this] { service(); });
}

void mini_firmware::service()
{
    // Cleared before the loop so that a doorbell from flush() during it can schedule another pass.
    service_pending_ = false;
    uint32_t in_tail = ipc_.ppc_indexes() & 0xffff;
    if (in_tail >= cfg_.in_entries) {
        report("in_tail beyond the in queue:", in_tail);
        // in_head_ stays below in_entries, so the loop would never meet an unwrapped tail. With 16
        // entries, 18 becomes 2.
        in_tail &= cfg_.in_entries - 1;
    }
    // in_flight_ counts replies not yet in the out queue, delayed ones included, so this limit
    // bounds outbox_ when the guest stops reading.
    while (in_head_ != in_tail && in_flight_ < cfg_.out_entries) {
        mini_message req;
        bool ok = read_message(in_queue_address() + 32 * in_head_, req);
        // Advanced only after the request is copied, as the guest may then reuse the entry. An
        // unreadable request is also consumed, without a reply, so it cannot block the queue.
        in_head_ = (in_head_ + 1) & (cfg_.in_entries - 1);
        update_indexes();
        if (ok)
            handle(req);
    }
}

void mini_firmware::handle(const mini_message &req)
{
    mini_message rep = {req.code, req.tag, {0, 0, 0, 0, 0, 0}};
    uint64_t delay = 0;
    switch (req.code) {
    case mini_code_fast_ping:
        break;
    case mini_code_slow_ping:
        delay = cfg_.ticks_per_second / 1000;
        break;
    case mini_code_getvers:
        rep.args[0] = cfg_.version;
        break;
    case mini_code_echo:
        // Word 0 of the reply is the status, leaving room for five echoed words: a request of 2,
        // 7, 9 returns the status, 7, 9.
        if (req.args[0] > 5) {
            report("malformed echo request, word count", req.args[0]);
            rep.args[0] = mini_status_malformed;
            break;
        }
        rep.args[0] = mini_status_ok;
        for (uint32_t i = 1; i <= req.args[0]; i++)
            rep.args[i] = req.args[i];
        break;
    default:
        report("unknown request", req.code);
        rep.args[0] = mini_status_unknown;
        break;
    }
    reply_in(delay, rep);
}

void mini_firmware::reply_in(uint64_t delay, const mini_message &rep)
{
    in_flight_++;
    if (delay == 0) {
        outbox_.push_back(rep);
        flush();
        return;
    }
    // The reply is captured by value because handle() has returned by then. Later requests can be
    // answered first, so replies may leave out of request order.
    clock_.schedule_in(delay, [this, rep] {
        outbox_.push_back(rep);
        flush();
    });
}

// Moves waiting replies into the out queue while it has room (one entry always stays empty).
void mini_firmware::flush()
{
    uint32_t mask = cfg_.out_entries - 1;
    uint32_t out_head = (ipc_.ppc_indexes() >> 16) & mask;
    bool moved = false;
    // The queue is full when advancing the tail would reach the head. With 4 entries, head 0 and
    // tail 3, (3 + 1) & 3 is 0, so three replies are the most it holds.
    while (!outbox_.empty() && ((out_tail_ + 1) & mask) != out_head) {
        // Written before out_tail_ moves, so the tail never covers an entry that is not filled
        // yet.
        write_message(out_queue_address() + 32 * out_tail_, outbox_.front());
        outbox_.pop_front();
        in_flight_--;
        out_tail_ = (out_tail_ + 1) & mask;
        update_indexes();
        moved = true;
    }
    // Room for replies again: take the requests left waiting.
    if (moved && in_head_ != (ipc_.ppc_indexes() & 0xffff & (cfg_.in_entries - 1)))
        doorbell();
}

} // namespace sim
