// The Hollywood EHCI controller: a USB 2.0 enhanced host controller with four root ports, whose
// full- and low-speed devices go to the companion OHCI controller.
//
// Registers (32-bit big-endian words; any other width, and offsets without a register, are open
// bus): capabilities at 0x00 (CAPLENGTH 0x10, HCIVERSION 0x0100), HCSPARAMS 0x04 (4 ports, port
// power control, one companion of 4 ports), HCCPARAMS 0x08 (0: 32-bit, 1024-frame list, no
// park, isochronous threshold 0); operational registers from 0x10: USBCMD, USBSTS (bits 0-5
// write 1 to clear; 12 halted, 14 and 15 the schedules' status), USBINTR, FRINDEX (written
// only while halted), CTRLDSSEGMENT (0), PERIODICLISTBASE, ASYNCLISTADDR, CONFIGFLAG 0x50 and
// PORTSC 0x54-0x60.  The word at 0xcc is the Hollywood's USB control register: it keeps what
// is written (only a console reset clears it).  Schedules in memory are little-endian.
//
// Time: microframes of 125 us of virtual time.  Run takes effect, and halt too, at the next
// microframe boundary; the schedule status bits follow their enables there; a controller
// reset reads back set for 1 ms, with the registers at their defaults from the write on.  While
// running, FRINDEX counts microframes and each one is processed at its start: the frame's
// periodic list (interrupt queue heads whose S-mask names the microframe; the active transaction
// word of the microframe in an iTD, moved at high speed; siTDs whose start mask names it retire
// with a transaction error, as no translator answers; FSTNs are passed over), then the asynchronous ring from ASYNCLISTADDR, read afresh
// each time, until a whole turn from the head of reclamation does nothing, 7,500 bytes have
// moved or 256 queue heads were visited.  A doorbell (IAAD) is answered at the end of the pass.
// Transfer interrupts wait for the interrupt threshold; the others latch at once.
//
// Transactions go to the device at the queue head's address on an enabled, unsuspended port,
// at high speed only (there is no transaction translator behind the root ports).  A guest
// address outside RAM, a buffer page beyond the fifth, and (with `strict`) IN data below MEM2
// or a buffer not aligned to 32 bytes end in a host system error: the controller halts.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/hw/clock.h"
#include "sim/hw/deferred_irq.h"
#include "sim/hw/dma.h"
#include "sim/hw/mmio_block.h"
#include "sim/hw/usb_ports.h"

namespace sim {

class ehci : public mmio_block {
public:
    static constexpr uint32_t block_size = 0x100;
    static constexpr uint32_t caplength = 0x10, hciversion = 0x0100;
    // HCSPARAMS fields: N_PORTS 3:0, PPC 4, port routing rules 7, N_PCC 11:8, N_CC 15:12, port
    // indicators 16, debug port number 23:20.
    static constexpr uint32_t hcsparams = 4u | 1u << 4 | 4u << 8 | 1u << 12; // 4 ports, PPC, N_PCC 4, N_CC 1
    static constexpr uint32_t hccparams = 0;
    static constexpr uint32_t hollywood_control = 0xcc;
    // Operational registers, as window offsets.
    static constexpr uint32_t USBCMD = 0x10, USBSTS = 0x14, USBINTR = 0x18, FRINDEX = 0x1c, CTRLDSSEGMENT = 0x20,
                              PERIODICLISTBASE = 0x24, ASYNCLISTADDR = 0x28, CONFIGFLAG = 0x50, PORTSC = 0x54;
    static constexpr uint32_t CMD_RUN = 0x1, CMD_RESET = 0x2, CMD_PSE = 0x10, CMD_ASE = 0x20, CMD_IAAD = 0x40;
    static constexpr uint32_t STS_INT = 0x1, STS_ERR = 0x2, STS_PCD = 0x4, STS_FLR = 0x8, STS_HSE = 0x10,
                              STS_IAA = 0x20, STS_HALTED = 0x1000, STS_PSS = 0x4000, STS_ASS = 0x8000;
    // Limits of one microframe's work.
    static constexpr uint32_t pass_bytes = 7500;
    static constexpr unsigned pass_queue_heads = 256;
    static constexpr uint64_t reset_us = 1000;

    // With `strict`, IN data must land at or above `in_floor` (MEM2) and buffers must be aligned.
    ehci(event_clock &clock, uint64_t ticks_per_second, dma_port *dma, usb_ports &ports, bool strict,
         uint32_t in_floor);
    ~ehci() override;

    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    // Console reset: the controller and its ports as at power-on.
    void reset();

    irq_line irq;

private:
    struct port {
        usb_device *seen = nullptr; // the device this controller sees on the port
        bool power = false, enabled = false, reset = false, suspend = false, resume = false;
        bool csc = false, pedc = false, occ = false;
        uint32_t kept = 0; // wake-up enables and test control, as written
    };
    struct qh;
    struct budget;

    uint32_t read_word(uint32_t offset);
    void write_word(uint32_t offset, uint32_t value);
    void controller_reset();
    uint32_t portsc(unsigned p) const;
    void write_portsc(unsigned p, uint32_t v);
    void refresh_port(unsigned p);
    void ports_changed(unsigned p);
    void update_irq(bool in_access) { irq_update_.update(in_access); }

    // Microframes.
    uint64_t boundary(uint64_t k) const { return k * tps_ / 8000; }
    void schedule_tick();
    void tick();
    void system_error(const char *why);
    void periodic_pass(budget &b);
    void async_pass(budget &b);
    // One iTD or siTD in this microframe; link takes its next pointer.  false on a host system error.
    bool itd(uint32_t addr, unsigned uframe, budget &b, uint32_t &link);
    bool sitd(uint32_t addr, unsigned uframe, uint32_t &link);
    // One visit of a queue head: advances its queue and runs at most `transactions`
    // transactions; false on a host system error.
    bool visit(uint32_t addr, qh &q, budget &b, unsigned transactions, bool &did);
    bool advance(uint32_t addr, qh &q);
    enum class outcome : uint8_t { none, done, fault };
    outcome transaction(uint32_t addr, qh &q, budget &b);
    usb_device *device_at(uint8_t address) const;
    bool buffer_address(const qh &q, uint32_t at, uint32_t n, uint32_t part[2], uint32_t len[2]);
    bool write_back(uint32_t addr, const qh &q, bool retire);
    // Words of a schedule structure; false (after the host system error) outside RAM.
    bool read_words(uint32_t pa, uint32_t *w, unsigned n);

    event_clock &clock_;
    uint64_t tps_;
    dma_port *dma_;
    usb_ports &ports_;
    bool strict_;
    uint32_t in_floor_;

    uint32_t cmd_ = 0, sts_ = 0, intr_ = 0, frindex_ = 0, periodic_base_ = 0, async_addr_ = 0;
    bool configured_ = false; // CONFIGFLAG
    bool halted_ = true, pss_ = false, ass_ = false;
    uint32_t pending_ = 0; // transfer interrupts waiting for the threshold
    uint32_t control_ = 0; // the Hollywood word at 0xcc
    port ports_state_[usb_ports::count];

    deferred_irq irq_update_{clock_, irq, [this] { return (sts_ & intr_ & 0x3f) != 0; }};
    event_clock::event_id tick_id_ = 0, reset_id_ = 0;
    bool tick_armed_ = false, resetting_ = false;
    uint64_t next_k_ = 0; // index of the next microframe boundary
    std::vector<uint32_t> seen_qh_; // queue heads visited in this pass (NAK counter reloads)
};

} // namespace sim
