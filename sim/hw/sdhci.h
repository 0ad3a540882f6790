// The Hollywood SD host controller: a standard SD host controller (version 2.00 register set)
// on the console's 32-bit big-endian bus, with one slot.
//
// Bus: the standard's registers as 32-bit words, register r in byte lane r & 3 (the word at
// 0x04 is block count << 16 | block size), each word read big-endian; a 1-byte read at r ^ 3
// gives the 8-bit register r and a 2-byte read at r ^ 2 the 16-bit one.  Writes are 32-bit
// only (anything else is open bus, reported once per offset): writing the word at 0x0c issues
// the command in its high half with the transfer mode in its low half (read only for a
// command with data), and a write of the word at 0x2c carrying software-reset bits resets at
// once (they read 0 afterwards).  The data port 0x20 moves 4 bytes a word, least significant
// byte first.
//
// Interrupts: status (0x30) is write-1-to-clear, bit 15 summarising the error bits 16-25; an
// event latches only where status enable (0x34) allows (clearing an enable bit clears its
// status); the line is set while (status & signal enable (0x38)) is non-zero.  Every command,
// one without a response too, ends with command complete or an error.  Card interrupt (bit 8)
// follows an SDIO card's interrupt level where status enable allows; writing 1 does not clear it.
//
// Time: the card clock is base / (2 x divider) (divider field 0: base) while the internal and
// the SD clock are both on.  A command takes its 48 bits, a gap of 8 clocks and its response's
// bits (a missing response times out after 64 clocks); a data block takes its bits, CRC and
// start and end bits on 1 or 4 lines; the data time-out is 2^(13 + time-out control) periods
// of the capabilities' time-out clock.  While the clock is off nothing moves: a command, a
// block or a time-out waits (until the clock runs again or a reset drops it).  A card's busy
// time (programming, erasing) runs in virtual time; the end of busy is seen with the clock on.
//
// Transfers: PIO by buffer read/write ready per block (one block buffer); SDMA, pausing at each
// boundary (4 KiB << block size bits 12-14) with the DMA interrupt until the address word 0x00
// is written again; 32-bit ADMA2 descriptors (valid, end, interrupt; nop, tran, link) from the
// ADMA address 0x58, a bad one raising the ADMA error with its state in 0x54.  Auto CMD12
// (response in 0x1c) and auto CMD23 (argument 2 from 0x00).  DMA goes through the machine's DMA
// port; SDMA outside RAM is a data time-out, ADMA2 outside RAM an ADMA error.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/hw/clock.h"
#include "sim/hw/dma.h"
#include "sim/hw/mmio_block.h"
#include "sim/hw/sd_card.h"

namespace sim {

class sdhci : public mmio_block {
public:
    // Version 2.00, SDMA, high speed, 3.3 V, base clock 48 MHz, time-out clock 48 MHz,
    // 512-byte blocks, no ADMA2.
    static constexpr uint32_t default_caps = 0x016030b0;
    static constexpr uint32_t block_size = 0x100;
    static constexpr uint16_t version = 0x0001; // controller version 2.00
    static constexpr uint32_t max_current = 0x32; // 200 mA at 3.3 V

    // Interrupt status bits.
    static constexpr uint32_t INT_CMD_COMPLETE = 0x1, INT_XFER_COMPLETE = 0x2, INT_DMA = 0x8;
    static constexpr uint32_t INT_BUF_WRITE = 0x10, INT_BUF_READ = 0x20;
    static constexpr uint32_t INT_CARD_INSERT = 0x40, INT_CARD_REMOVE = 0x80, INT_CARD_INT = 0x100;
    static constexpr uint32_t INT_ERROR = 0x8000;
    static constexpr uint32_t INT_CMD_TIMEOUT = 0x10000, INT_CMD_CRC = 0x20000, INT_CMD_END_BIT = 0x40000;
    static constexpr uint32_t INT_CMD_INDEX = 0x80000, INT_DATA_TIMEOUT = 0x100000, INT_DATA_CRC = 0x200000;
    static constexpr uint32_t INT_DATA_END_BIT = 0x400000, INT_AUTO_CMD = 0x1000000, INT_ADMA = 0x2000000;
    static constexpr uint32_t INT_ERRORS = 0x03ff0000;

    sdhci(event_clock &clock, uint64_t ticks_per_second, dma_port *dma, uint32_t caps = default_caps);
    ~sdhci() override;

    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;

    // A card goes into the slot (card insertion) or comes out of it (card removal: what the
    // card was doing ends with a time-out).
    void insert(slot_card *card);
    void remove();
    slot_card *card() const { return card_; }
    // Console reset: the controller as after a reset for all, the card's power cut.
    void reset();

    irq_line irq;

    // Fault knobs for driver tests: with stuck_reset the software-reset bits written read back
    // set (the reset itself happens) until the knob is cleared; with stuck_clock the internal
    // clock never reports stable.
    bool stuck_reset = false;
    bool stuck_clock = false;
    // damaged_response: the next response to command `index` arrives with the error `bits`
    // (time-out, CRC, end bit, index) in place of command complete; the card has taken the
    // command.  late_command_complete (card clocks, 0 off): a data command without auto CMD12
    // raises command complete that long after its transfer complete (command inhibit set
    // until then).
    // stuck_status: interrupt-status bits that read set whatever is written (a controller
    // whose status never clears); they take part in the interrupt line where signal-enabled.
    // stuck_inhibit: present-state bits 0-1 (command, data inhibit) that read set whatever the
    // lines do.
    struct {
        unsigned index = 0;
        uint32_t bits = 0;
    } damaged_response;
    unsigned late_command_complete = 0;
    uint32_t stuck_status = 0;
    uint32_t stuck_inhibit = 0;

private:
    void late_command_done();
    bool cmd_complete_late_ = false;
    uint32_t stuck_reset_bits_ = 0;
    struct timer;
    enum class cmd_kind : uint8_t { main, auto12, auto23 };
    enum class dma_mode : uint8_t { none, sdma, adma2, unsupported };

    uint32_t read_word(uint32_t offset);
    void write_word(uint32_t offset, uint32_t value);
    uint32_t present_state() const;
    void raise(uint32_t bits);
    uint32_t card_int_status() const;
    void update_irq();

    // Clock.
    bool clock_running() const;
    uint64_t card_hz() const;
    void clock_changed(bool was_running, uint64_t was_hz);
    void arm(timer &t, uint64_t amount, bool in_clocks, void (sdhci::*fire)());
    void disarm(timer &t);
    void pause(timer &t, uint64_t hz);
    void resume(timer &t);
    uint64_t data_timeout_ticks() const;
    void set_power(uint8_t value);

    // Command line.
    void issue(uint32_t value);
    void send_on_line(unsigned index, uint32_t arg, cmd_kind kind, unsigned expect_bits);
    void command_sent();
    void response_received();
    void command_timed_out();
    void line_done();
    void line_error(uint32_t bits);
    void send_auto12();

    // Data line.
    void start_data();
    void read_block_start();
    void read_block_end();
    void block_done();
    void write_block_ready();
    void write_block_start();
    void write_block_end();
    void wait_busy(void (sdhci::*then)());
    void busy_end();
    void data_timed_out();
    void data_error(uint32_t bits);
    void blocks_done();
    void finish_data();
    void end_data(bool complete);
    void end_data_complete() { end_data(true); }
    bool more_blocks() const { return dat_.done < dat_.blocks; }
    unsigned host_width() const { return host_ctl_ & 0x2 ? 4 : 1; }
    uint32_t pio_read_word();
    void pio_write_word(uint32_t value);

    // DMA engines: move the block buffer to (reads) or from (writes) memory from dat_.pos on;
    // true when the whole block moved, false when they stopped (an SDMA boundary in the
    // middle of the block, or an error, already raised).
    bool dma_move();
    bool sdma_move();
    bool adma_move();
    enum class fetch : uint8_t { error, tran, end };
    fetch adma_fetch(bool need_data);
    bool adma_finish();
    void adma_error(unsigned state, bool mismatch);
    void dma_resume();

    void reset_all();
    void reset_cmd();
    void reset_dat();

    event_clock &clock_;
    uint64_t tps_;
    dma_port *dma_;
    uint32_t caps_;
    slot_card *card_ = nullptr;

    // Registers.
    uint32_t sdma_addr_ = 0, arg_ = 0;
    uint16_t blksize_ = 0, blkcnt_ = 0, xfer_mode_ = 0, command_ = 0;
    uint32_t resp_[4] = {};
    uint8_t host_ctl_ = 0, power_ = 0, block_gap_ = 0, wakeup_ = 0, timeout_ctl_ = 0;
    uint16_t clock_ctl_ = 0;
    uint32_t status_ = 0, status_enable_ = 0, signal_enable_ = 0;
    uint16_t acmd_status_ = 0, host_ctl2_ = 0;
    uint8_t adma_err_ = 0;
    uint32_t adma_addr_ = 0, adma_addr_hi_ = 0;

    // The command the guest issued (command inhibit until its response or error).
    struct command_op {
        bool active = false;
        unsigned index = 0;
        uint32_t arg = 0;
        unsigned resp_type = 0; // 0 none, 1 136 bits, 2 48 bits, 3 48 bits with busy
        bool crc_check = false, index_check = false;
        bool owns_data = false; // its data phase, or its busy phase (R1b), is dat_
    } cmd_;
    // What is on the command line: the guest's command or an automatic one.
    struct line_op {
        bool active = false;
        cmd_kind kind = cmd_kind::main;
        unsigned index = 0;
        uint32_t arg = 0;
        unsigned expect = 0; // response bits the controller waits for: 0, 48 or 136
        slot_card::response resp;
    } line_;
    bool auto12_pending_ = false; // an auto CMD12 waits for the command line

    // The data phase (or the busy phase of a command without data).
    struct data_op {
        bool active = false;  // DAT inhibit
        bool has_data = false;
        bool read = false;
        bool busy_only = false; // an R1b command without data
        bool started = false;   // the command's response has come: data moves
        uint32_t blksz = 0;
        uint64_t blocks = 0;    // UINT64_MAX: until a stop
        uint64_t done = 0;      // blocks moved
        bool count_reg = false; // block count register counts down
        unsigned auto_cmd = 0;  // 1 auto CMD12, 2 auto CMD23
        bool auto12_done = false;
        dma_mode dma = dma_mode::none;
        uint32_t boundary = 0;
        std::vector<uint8_t> buf;
        size_t pos = 0;         // PIO: bytes of buf moved; DMA: bytes moved to or from memory
        bool buf_full = false;  // reads: a block waits in the buffer; writes: the buffer holds a block
        bool pio_wait = false;  // writes: the buffer waits for the guest's words
        bool paused = false;    // SDMA waits at a boundary
        bool next_on_resume = false; // the next block starts when SDMA resumes
        void (sdhci::*after_busy)() = nullptr;
    } dat_;

    // The ADMA2 descriptor being carried out.
    struct adma_op {
        bool have = false;
        uint32_t addr = 0, left = 0;
        bool end = false, intr = false;
    } adma_;

    timer *cmd_timer_, *dat_timer_;
};

} // namespace sim
