// The Hollywood OHCI controller: the full- and low-speed companion of the EHCI controller, with
// the same four root ports (a port is the companion's while the EHCI controller gives it away).
//
// Registers (32-bit big-endian words; other widths and offsets without a register are open
// bus): the standard's set from HcRevision (0x10) to HcRhPortStatus[4] (0x60).  HcFmInterval
// is 0x2edf after a reset, HcLSThreshold 0x628, HcRhDescriptorA 4 ports with per-port power
// switching, no over-current protection and a power-on-to-good time of 2 ms (bits 8-12 and
// 24-31 keep what is written), HcRhDescriptorB 0 (kept as written).  The HCCA, EDs and TDs in
// memory are little-endian.
//
// Time: frames of 1 ms of virtual time while operational.  A software reset (HCR) is done at
// once and leaves the controller suspended; the root hub keeps its state.  Each frame starts
// with the frame number (HcFmNumber, and in the HCCA at 0x80), SF, the done queue's interrupt
// counter (the queue goes to the HCCA's done head at 0x84 once the counter of its TDs' delay
// interrupts runs out, but only while WDH is clear; bit 0 is set when another enabled
// interrupt is pending), then the frame's branch of the interrupt table (with PLE), then the
// control and bulk lists (CLE, BLE; CLF and BLF restart a list at its head, a list whose EDs
// have work keeps its flag; CBSR control EDs to one bulk ED) until the frame's bit times are
// spent.  A write of CLF while CLE is set also runs the control list within 1 us.  General TDs
// follow the standard (a buffer across two pages, toggles from the TD or the ED's carry,
// rounding, condition codes, the error count, the ED halted on errors); isochronous EDs are
// passed over.  Port reset takes 10 ms, then PRSC and PES; resume 20 ms, then PSSC.  A guest
// address outside RAM, and with `strict` IN data below `in_floor` or a TD buffer not aligned
// to 32 bytes, is an unrecoverable error: the controller stops until a reset.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/hw/clock.h"
#include "sim/hw/deferred_irq.h"
#include "sim/hw/dma.h"
#include "sim/hw/mmio_block.h"
#include "sim/hw/usb_ports.h"

namespace sim {

class ohci : public mmio_block {
public:
    static constexpr uint32_t block_size = 0x100;
    static constexpr uint32_t revision = 0x10;
    // Registers.
    static constexpr uint32_t HcRevision = 0x00, HcControl = 0x04, HcCommandStatus = 0x08, HcInterruptStatus = 0x0c,
                              HcInterruptEnable = 0x10, HcInterruptDisable = 0x14, HcHCCA = 0x18,
                              HcPeriodCurrentED = 0x1c, HcControlHeadED = 0x20, HcControlCurrentED = 0x24,
                              HcBulkHeadED = 0x28, HcBulkCurrentED = 0x2c, HcDoneHead = 0x30, HcFmInterval = 0x34,
                              HcFmRemaining = 0x38, HcFmNumber = 0x3c, HcPeriodicStart = 0x40, HcLSThreshold = 0x44,
                              HcRhDescriptorA = 0x48, HcRhDescriptorB = 0x4c, HcRhStatus = 0x50,
                              HcRhPortStatus = 0x54;
    static constexpr uint32_t CTL_PLE = 0x4, CTL_IE = 0x8, CTL_CLE = 0x10, CTL_BLE = 0x20, CTL_HCFS = 0xc0,
                              CTL_IR = 0x100, CTL_RWC = 0x200, CTL_RWE = 0x400;
    static constexpr uint32_t HCFS_RESET = 0x00, HCFS_RESUME = 0x40, HCFS_OPERATIONAL = 0x80, HCFS_SUSPEND = 0xc0;
    static constexpr uint32_t CS_HCR = 0x1, CS_CLF = 0x2, CS_BLF = 0x4, CS_OCR = 0x8;
    static constexpr uint32_t INT_SO = 0x1, INT_WDH = 0x2, INT_SF = 0x4, INT_RD = 0x8, INT_UE = 0x10, INT_FNO = 0x20,
                              INT_RHSC = 0x40, INT_OC = 0x40000000, INT_MIE = 0x80000000, INT_ALL = 0x4000007f;
    static constexpr uint32_t fm_interval_default = 0x2edf, ls_threshold_default = 0x628;
    static constexpr uint32_t rh_descriptor_a_default = 0x01001104; // POTPGT 1, NOCP, PSM, 4 ports
    static constexpr uint64_t port_reset_us = 10000, port_resume_us = 20000;

    ohci(event_clock &clock, uint64_t ticks_per_second, dma_port *dma, usb_ports &ports, bool strict,
         uint32_t in_floor);
    ~ohci() override;

    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    // Console reset: the controller and its root hub as at power-on.
    void reset();

    irq_line irq;

private:
    struct port {
        usb_device *seen = nullptr;
        bool power = false; // the port's own switch (ports under per-port control)
        bool enabled = false, suspended = false, resetting = false, resuming = false;
        bool csc = false, pesc = false, pssc = false, ocic = false, prsc = false;
        event_clock::event_id timer = 0;
        bool timer_armed = false;
    };
    enum class list : uint8_t { control, bulk };

    uint32_t read_word(uint32_t offset);
    void write_word(uint32_t offset, uint32_t value);
    void software_reset();
    void set_state(uint32_t hcfs);
    uint32_t port_status(unsigned p) const;
    void write_port_status(unsigned p, uint32_t v);
    bool powered(unsigned p) const;
    void refresh_port(unsigned p);
    void refresh_ports();
    void port_timer(unsigned p, uint64_t us);
    void port_timer_done(unsigned p);
    void cancel_port_timer(port &s);
    void update_irq(bool in_access) { irq_update_.update(in_access); }

    // Frames.
    uint64_t frame_ticks() const { return tps_ / 1000; }
    void start_of_frame();
    void unrecoverable(const char *why);
    // Words of the HCCA, an ED or a TD; false (after the unrecoverable error, noted as `why`)
    // outside RAM.
    static constexpr const char *outside = "unrecoverable error: an ED or a TD is outside RAM";
    static constexpr const char *hcca_outside = "unrecoverable error: the HCCA is outside RAM";
    bool read_words(uint32_t pa, uint32_t *w, unsigned n, const char *why = outside);
    bool write_words(uint32_t pa, const uint32_t *w, unsigned n, const char *why = outside);
    void periodic();
    void serve_lists(bool control_only);
    bool list_live(list l);
    // One ED: false when the frame has no time left for its transaction or on an error.
    bool serve_ed(uint32_t addr, uint32_t ed[4], bool &room);
    bool transaction(uint32_t ed_addr, uint32_t ed[4], bool &room);
    void kick_control();
    usb_device *device_at(uint8_t address) const;

    event_clock &clock_;
    uint64_t tps_;
    dma_port *dma_;
    usb_ports &ports_;
    bool strict_;
    uint32_t in_floor_;

    uint32_t ctl_ = 0, cmd_ = 0, sts_ = 0, enable_ = 0, hcca_ = 0, period_current_ = 0;
    uint32_t control_head_ = 0, control_current_ = 0, bulk_head_ = 0, bulk_current_ = 0, done_head_ = 0;
    uint32_t fm_interval_ = fm_interval_default, fm_number_ = 0, periodic_start_ = 0;
    uint32_t ls_threshold_ = ls_threshold_default;
    uint32_t rh_a_ = rh_descriptor_a_default, rh_b_ = 0;
    bool global_power_ = false, remote_wakeup_ = false, ocic_ = false;
    bool dead_ = false;          // an unrecoverable error stopped it
    unsigned done_counter_ = 7;  // frames until the done queue goes out (7: no interrupt due)
    bool frt_ = false;
    uint64_t sof_at_ = 0;        // start of the present frame
    int64_t bits_left_ = 0;      // bit times left in the present frame
    port ports_state_[usb_ports::count];

    deferred_irq irq_update_{clock_, irq, [this] { return enable_ & INT_MIE && (sts_ & enable_ & INT_ALL); }};
    event_clock::event_id sof_id_ = 0, kick_id_ = 0;
    bool sof_armed_ = false, kick_armed_ = false;
};

} // namespace sim
