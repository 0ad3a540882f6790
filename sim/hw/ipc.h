// The Hollywood IPC registers and a model of the MINI firmware that serves them.
//
// The link is two rings of 32-byte messages (code, tag, six argument words, big-endian) in
// memory reserved for the firmware.  The processor-index register (0x00) is written only by the
// kernel (out_head << 16 | in_tail) and reads back its last write, the firmware-index register
// (0x08) only by the firmware (in_head << 16 | out_tail), and a 1 written to the doorbell (0x04)
// tells the firmware that requests are waiting.  Neither register is cleared by a restart of
// the processor, so a kernel started after another continues the queues where it stopped.
//
// Discovery: the word at infohdr_address() holds the address of the 24-byte header ("IPC",
// version 1, an unused word, in-queue address and entry count, out-queue address and count).
//
// The firmware model takes requests when the doorbell rings, after a short latency on the event
// clock, and answers each with a reply that echoes its code and tag and fills all six words
// (results, zero where unused).  Requests:
//   0x01000000 fast ping      reply at once
//   0x00000000 slow ping      reply after about 1 ms
//   0x00000002 getvers        word 0 = firmware version
//   0x00000003 echo           word 0 = n (0..5) and words 1..n; the reply carries status 0 in
//                             word 0 and words 1..n back
// Anything else gets an error reply: word 0 = mini_status_unknown for a code it does not know,
// mini_status_malformed for a known code with arguments it cannot take.  The firmware holds at
// most one out ring's worth of replies that the kernel has not taken; beyond that it leaves
// requests in the in ring, which then fills, as a busy firmware's would.
#pragma once

#include "sim/hw/bus.h"
#include "sim/hw/clock.h"
#include "sim/hw/mmio_block.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace sim {

class hollywood_ipc : public mmio_block {
public:
    static constexpr uint32_t reg_ppc_indexes = 0x00;
    static constexpr uint32_t reg_doorbell = 0x04;
    static constexpr uint32_t reg_firmware_indexes = 0x08;
    static constexpr uint32_t block_size = 0x0c;

    hollywood_ipc() : mmio_block("hollywood-ipc") {}

    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;

    // The firmware's side.
    std::function<void()> on_doorbell;
    std::function<void()> on_ppc_indexes;
    uint32_t ppc_indexes() const { return ppc_; }
    void set_firmware_indexes(uint32_t v) { firmware_ = v; }
    uint32_t firmware_indexes() const { return firmware_; }

private:
    uint32_t ppc_ = 0;
    uint32_t firmware_ = 0;
};

struct mini_message {
    uint32_t code;
    uint32_t tag;
    uint32_t args[6];
};
static_assert(sizeof(mini_message) == 32);

inline constexpr uint32_t mini_code_slow_ping = 0x00000000;
inline constexpr uint32_t mini_code_fast_ping = 0x01000000;
inline constexpr uint32_t mini_code_getvers = 0x00000002;
inline constexpr uint32_t mini_code_echo = 0x00000003;
inline constexpr uint32_t mini_status_ok = 0;
inline constexpr uint32_t mini_status_unknown = 0xffffffff;
inline constexpr uint32_t mini_status_malformed = 0xfffffffe;
inline constexpr uint32_t mini_default_version = 0x00010000;

struct mini_config {
    uint32_t reserved_base;      // physical, 32-byte aligned, in RAM
    uint32_t reserved_size;      // at least mini_firmware::required_size(in, out)
    uint64_t ticks_per_second;   // of the event clock
    uint32_t in_entries = 16;    // powers of two, 2..65536
    uint32_t out_entries = 16;
    uint32_t version = mini_default_version;
};

class mini_firmware {
public:
    mini_firmware(hollywood_ipc &ipc, phys_bus &bus, event_clock &clock, const mini_config &cfg);

    static uint32_t required_size(uint32_t in_entries, uint32_t out_entries)
    {
        return header_offset + 0x20 + 32 * (in_entries + out_entries);
    }
    // Power-on: writes the pointer word and the header and starts with empty queues.
    void boot();
    // Writes the pointer word and the header again (after the machine rewrote memory) without
    // touching the queues' indexes.
    void publish_header();

    uint32_t infohdr_address() const { return cfg_.reserved_base; }
    uint32_t header_address() const { return cfg_.reserved_base + header_offset; }
    uint32_t in_queue_address() const { return header_address() + 0x20; }
    uint32_t out_queue_address() const { return in_queue_address() + 32 * cfg_.in_entries; }
    const mini_config &config() const { return cfg_; }

private:
    static constexpr uint32_t header_offset = 0x20;

    void doorbell();
    void service();
    void handle(const mini_message &req);
    void reply_in(uint64_t delay, const mini_message &rep);
    void flush();
    void update_indexes() { ipc_.set_firmware_indexes(in_head_ << 16 | out_tail_); }
    bool read_message(uint32_t pa, mini_message &m);
    void write_message(uint32_t pa, const mini_message &m);
    uint32_t load32(uint32_t pa);
    void store32(uint32_t pa, uint32_t v);
    void report(const char *what, uint32_t value);

    hollywood_ipc &ipc_;
    phys_bus &bus_;
    event_clock &clock_;
    mini_config cfg_;
    uint32_t in_head_ = 0;
    uint32_t out_tail_ = 0;
    bool service_pending_ = false;
    uint32_t in_flight_ = 0; // replies made but not yet in the out ring
    std::deque<mini_message> outbox_;
    std::vector<uint32_t> reported_;
};

} // namespace sim
