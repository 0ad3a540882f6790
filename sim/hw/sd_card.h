// An SD memory card (high capacity, block-addressed) whose blocks are an image file, and the
// file itself.
//
// The card answers the SD bus protocol command by command: `command` takes an index and its
// argument and returns the response the card drives on the command line (none for an illegal
// command, which sets ILLEGAL_COMMAND in the next response).  Data the card sends (read
// blocks, its registers) is taken block by block with `send_block`; data the host sends is
// offered block by block with `receive_block`.  Programming and erasing hold DAT0 low (busy)
// for a time of virtual time; the card leaves the programming state once it has passed.
//
// Registers (the values wiisim's card reports; sim/machine/README.md lists them):
//   OCR   0x00ff8000 (2.7-3.6 V), bit 30 CCS and bit 31 once initialised
//   CID   manufacturer 0x74, OEM "WS", product "WIISD", revision 1.0, serial 0x5eed0001, 2024-06
//   CSD   version 2.0: TAAC 0x0e, NSAC 0, TRAN_SPEED 0x32 (0x5a in high speed), classes 0x535,
//         READ_BL_LEN 9, C_SIZE = size / 512 KiB - 1, ERASE_BLK_EN 1, SECTOR_SIZE 0x7f,
//         R2W_FACTOR 2, WRITE_BL_LEN 9, TMP_WRITE_PROTECT when the image is read-only
//   SCR   02 05 80 02 00 00 00 00: SD_SPEC 2 with SD_SPEC3, 1- and 4-bit bus, CMD23,
//         DATA_STAT_AFTER_ERASE 0 (erased blocks read 0), no security
//   SD Status  bus width, SPEED_CLASS 4, AU_SIZE 9 (4 MiB), ERASE_SIZE 1, ERASE_TIMEOUT 1,
//         ERASE_OFFSET 1
//   CMD6  group 1 offers default and high speed, groups 2-6 the default function only;
//         maximum current 100 mA (200 mA with high speed, 0 when a function is refused), data
//         structure version 1
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/hw/clock.h"
#include "sim/hw/disk_image.h"
#include "sim/hw/card_registers.h"
#include "sim/hw/slot_card.h"

namespace sim {

// A power cut for the SD cards, counted in written blocks of 512 bytes.  Until it is armed
// nothing is counted; armed, the cards still program `blocks` more blocks (all cards sharing
// the cut together), and the next block a card is given is lost with every write and erase
// after it, as on a card whose power failed: what was programmed before stays.  `on_cut` is
// told once, when that first block is lost.
class sd_power_cut {
public:
    sd_power_cut(uint64_t blocks, std::function<void()> on_cut) : left_(blocks), on_cut_(std::move(on_cut)) {}
    // Counting starts; arming an armed cut changes nothing.
    void arm() { armed_ = true; }
    bool armed() const { return armed_; }
    // The power has failed.
    bool cut() const { return cut_; }
    // Of `blocks` blocks about to be written, how many are programmed; the rest are lost.
    uint64_t take(uint64_t blocks);
    // Whether an erase takes place (not once the power has failed); erases are not counted.
    bool erase_allowed() const { return !cut_; }

private:
    bool armed_ = false, cut_ = false;
    uint64_t left_;
    std::function<void()> on_cut_;
};

// The image file behind a card: a multiple of 512 KiB from 1 MiB to 2 TiB.
class sd_image : public disk_image {
public:
    static constexpr uint64_t size_unit = 512 * 1024;
    static constexpr uint64_t min_size = 1ull << 20;
    static constexpr uint64_t max_size = 2ull << 40;

    // nullptr with the reason in `error` (missing, locked, empty, mis-sized, not a file).
    static std::unique_ptr<sd_image> open(const std::string &path, bool read_only, std::string &error);

    // The card's flash through the power cut (none: always powered).  A write or erase the
    // cut loses reports success: the card has no power left to report anything.
    void set_power_cut(std::shared_ptr<sd_power_cut> cut) { power_cut_ = std::move(cut); }
    bool program(uint64_t offset, const void *data, size_t len);
    bool erase(uint64_t offset, uint64_t len);

private:
    using disk_image::disk_image;
    std::shared_ptr<sd_power_cut> power_cut_;
};

class sd_card : public slot_card {
public:
    static constexpr uint32_t block_bytes = 512;
    // Card status bits (R1).
    static constexpr uint32_t OUT_OF_RANGE = 1u << 31;
    static constexpr uint32_t ADDRESS_ERROR = 1u << 30;
    static constexpr uint32_t BLOCK_LEN_ERROR = 1u << 29;
    static constexpr uint32_t ERASE_SEQ_ERROR = 1u << 28;
    static constexpr uint32_t ERASE_PARAM = 1u << 27;
    static constexpr uint32_t WP_VIOLATION = 1u << 26;
    static constexpr uint32_t COM_CRC_ERROR = 1u << 23;
    static constexpr uint32_t ILLEGAL_COMMAND = 1u << 22;
    static constexpr uint32_t ERROR = 1u << 19;
    static constexpr uint32_t WP_ERASE_SKIP = 1u << 15;
    static constexpr uint32_t ERASE_RESET = 1u << 13;
    static constexpr uint32_t READY_FOR_DATA = 1u << 8;
    static constexpr uint32_t APP_CMD = 1u << 5;
    static constexpr unsigned state_shift = 9;

    enum class state : uint8_t { idle, ready, ident, stby, tran, data, rcv, prg, dis, ina };

    // Busy times (virtual time): programming one written block, and an erase.
    static constexpr uint64_t program_ns = 20000;
    static constexpr uint64_t erase_ns = 1000000;
    // ACMD41 answers busy this many times before the card is ready.
    static constexpr unsigned init_busy_answers = 2;

    // A card just powered (or inserted): idle, default register values.
    sd_card(sd_image &image, const event_clock &clock, uint64_t ticks_per_second);

    response command(unsigned index, uint32_t arg) override;
    // The next block the card drives on the data lines (its own size: 512 bytes, or the
    // register's); false when it drives nothing.
    bool send_block(std::vector<uint8_t> &block) override;
    // A block the host drives: ok (written, the card busy for a while), crc_error (not the
    // card's block size: rejected) or ignored (the card is not receiving).
    receive_result receive_block(const uint8_t *data, size_t len) override;

    // DAT0 held low: programming or erasing.
    bool busy() const override { return clock_.now() < busy_until_; }
    uint64_t busy_until() const override { return busy_until_; }
    // Bus power cut: everything goes back to the power-on state.
    void power_off() override;

    state current_state();
    unsigned bus_width() const override { return bus4_ ? 4 : 1; }
    bool high_speed() const { return high_speed_; }
    bool write_protected() const override { return image_.read_only(); }
    uint64_t blocks() const { return image_.size() / block_bytes; }
    // The card's registers as it reports them.
    uint32_t ocr() const;
    void cid(uint32_t out[4]) const;
    void csd(uint32_t out[4]) const;
    std::vector<uint8_t> scr() const;
    std::vector<uint8_t> sd_status() const;
    std::vector<uint8_t> switch_status(uint32_t arg, bool &switched);
    // "SDHC" up to 32 GiB, "SDXC" above.
    const char *kind_name() const;

private:
    response r1(uint32_t status_before);
    response r1b(uint32_t status_before);
    response illegal();
    uint32_t status_word(state s);
    void settle();
    void reset_state();
    bool addressed(uint32_t arg) const { return (arg >> 16) == rca_; }
    void start_register_data(std::vector<uint8_t> data);
    response app_command(unsigned index, uint32_t arg, uint32_t before);
    void note(const char *what);

    sd_image &image_;
    const event_clock &clock_;
    uint64_t ticks_per_second_;

    state state_ = state::idle;
    uint16_t rca_ = 0;
    uint16_t next_rca_ = 1;
    uint32_t status_ = 0;     // error bits waiting to be reported
    bool app_ = false;        // the last command was CMD55
    bool if_cond_ = false;    // CMD8 seen since power-on or CMD0
    unsigned init_answers_ = 0;
    bool ccs_ = false;
    bool bus4_ = false;
    bool high_speed_ = false;
    uint64_t busy_until_ = 0;
    state after_busy_ = state::tran; // where prg (or dis) leads once busy ends

    // Data phase.
    std::vector<uint8_t> reg_data_; // a register block to send (CMD6, ACMD13/22/51)
    bool reading_ = false;          // a block read in progress
    uint64_t next_block_ = 0;       // next block to read or write
    uint64_t count_left_ = 0;       // blocks left of a counted transfer; 0: not counted
    bool multi_ = false;
    uint32_t block_count_ = 0;      // CMD23's count for the next CMD18/25 (0: none)
    uint32_t well_written_ = 0;     // blocks written by the last write command
    uint32_t pre_erase_ = 0;        // ACMD23

    // Erase sequence.
    bool erase_start_set_ = false, erase_end_set_ = false;
    uint64_t erase_start_ = 0, erase_end_ = 0;

    std::vector<const char *> noted_;
};

} // namespace sim
