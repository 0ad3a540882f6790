// wiisim's SDIO card: an I/O card with one function, alone in the slot or, with an SD memory
// card behind it, a combo card whose memory part answers the memory commands.
//
// The I/O part answers CMD5 (R4: OCR 0x00ff8000, one function, bit 27 when a memory part is
// present; the card reports ready from the second CMD5 with a voltage in its window on, and
// goes inactive for a window it does not share), CMD3 (R6; a combo card's address is its
// memory part's), CMD7 (R1b), CMD52 and CMD53 (R5).  CMD53 moves bytes (a count of 1-512, 0
// meaning 512, in one data block of that size) or blocks of the function's block size (FBR
// 0x10-0x11, or CCCR 0x10-0x11 for function 0; a count of 0 runs until an abort written to
// CCCR byte 6), at incrementing or fixed addresses.  Every other command goes to the memory
// part (an I/O card alone gives no response).
//
// Function 0 (the CCCR at 0x00, the FBR of function 1 at 0x100, the CIS at 0x1000):
//   CCCR 0x00 0x32 (CCCR 2.00, SDIO 2.00), 0x01 0x02 (SD 2.00), 0x02 I/O enable, 0x03 I/O
//        ready (follows enable), 0x04 interrupt enable, 0x05 interrupt pending, 0x06 abort
//        (bit 3 resets the I/O part), 0x07 bus interface (width 0 or 2, bit 5, bit 7), 0x08
//        0x02 (multi-block), 0x09-0x0b common CIS pointer 0x001000, 0x10-0x11 function 0
//        block size, 0x13 bus speed (bit 0 high speed supported, bit 1 enable)
//   FBR  0x100 class 0x07, 0x109-0x10b function CIS pointer 0x001100, 0x110-0x111 block size
//   CIS  common: MANFID vendor 0x5749 device 0x5344, FUNCE (block size 512, 25 MHz), VERS_1
//        1.0 "wiisim" "sdio", end; function 1: VERS_1 (the same), FUNCID 0x0c, FUNCE (42
//        bytes: maximum block size 512, enable time-out 10 x 10 ms), end
// Function 1: a 4 KiB register window (0x000-0xfff) that reads back what was written; writing
// register 0x10 raises the card interrupt (DAT1 low while CCCR byte 4 has bits 0 and 1), writing
// 0x11 clears it.  R5 flags: FUNCTION_NUMBER for a function the card lacks, OUT_OF_RANGE for an
// address outside the function's space (function 0: below 0x18000), ILLEGAL_COMMAND before the
// card has an address.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/hw/sd_card.h"
#include "sim/hw/slot_card.h"

namespace sim {

class sdio_card : public slot_card {
public:
    static constexpr uint32_t ocr_voltages = 0x00ff8000;
    static constexpr uint16_t vendor = 0x5749, device = 0x5344;
    static constexpr uint8_t function_class = 0x07;
    static constexpr unsigned functions = 1;
    static constexpr uint32_t window_bytes = 4096;
    static constexpr uint32_t common_cis = 0x1000, function_cis = 0x1100;
    // CMD5 answers busy this many times (with a voltage window) before the card is ready.
    static constexpr unsigned init_busy_answers = 1;

    // memory: the combo card's memory part (none: an I/O card).
    explicit sdio_card(sd_card *memory = nullptr);

    response command(unsigned index, uint32_t arg) override;
    bool send_block(std::vector<uint8_t> &block) override;
    receive_result receive_block(const uint8_t *data, size_t len) override;
    bool busy() const override { return memory_ && memory_->busy(); }
    uint64_t busy_until() const override { return memory_ ? memory_->busy_until() : 0; }
    void power_off() override;
    unsigned bus_width() const override;
    bool write_protected() const override { return memory_ && memory_->write_protected(); }
    bool card_interrupt() const override;

    bool combo() const { return memory_ != nullptr; }
    uint16_t rca() const { return rca_; }
    // One byte of a function's address space as a CMD52 read sees it (function 0 or 1).
    uint8_t peek(unsigned fn, uint32_t addr) const;

    // Fault knob: the card interrupt never clears (writing register 0x11 is ignored).
    bool stuck_interrupt = false;

private:
    enum class io_state : uint8_t { init, ready, stby, cmd, inactive };
    response r5(uint8_t flags, uint8_t data) const;
    uint8_t read_reg(unsigned fn, uint32_t addr) const;
    void write_reg(unsigned fn, uint32_t addr, uint8_t value);
    bool in_range(unsigned fn, uint32_t addr) const;
    unsigned block_size(unsigned fn) const;
    void reset_io();

    sd_card *memory_;
    io_state state_ = io_state::init;
    unsigned busy_answers_ = 0;
    uint16_t rca_ = 0;
    uint8_t cccr_[0x100] = {};
    uint8_t fbr_[0x100] = {};
    uint8_t window_[window_bytes] = {};
    std::vector<uint8_t> cis_;
    bool irq_raised_ = false;

    // An extended transfer in progress.
    struct {
        bool active = false, write = false, incr = false;
        unsigned fn = 0;
        uint32_t addr = 0;
        unsigned chunk = 0;   // bytes per data block
        uint32_t left = 0;    // data blocks still to move (UINT32_MAX: until an abort)
    } xfer_;
};

} // namespace sim
