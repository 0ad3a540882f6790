// An eMMC card (sector-addressed) in the SD slot: its user area is an image file, its two boot
// partitions a side file next to it, its replay-protected memory block (RPMB) memory of the run.
//
// The card answers the MMC bus protocol command by command, as sd_card does for SD: `command`
// takes an index and argument and returns the response; data moves block by block through
// `send_block` and `receive_block`; programming, erasing and switches hold DAT0 low (busy) for a
// time of virtual time.
//
// Registers (sim/machine/README.md lists them):
//   OCR   0x40ff8080 (1.70-1.95 V and 2.7-3.6 V, sector access mode), bit 31 once initialised;
//         CMD1 answers busy twice before the card is ready
//   CID   manufacturer 0x74, OEM 0x57, product "WIIMMC", revision 1.0, serial 0x5eed0002,
//         date 06/2024 (month 6, year code 11: 1997 + 11 + 16 with EXT_CSD revision 8)
//   CSD   structure 3 (in EXT_CSD), SPEC_VERS 4, TAAC 0x27, TRAN_SPEED 0x32 (26 MHz), classes
//         0x8f5, READ_BL_LEN 9, C_SIZE 0xfff, C_SIZE_MULT 7 (the 2 GiB-or-more value),
//         ERASE_GRP_SIZE 31, ERASE_GRP_MULT 31, WP_GRP_SIZE 0, R2W_FACTOR 2, WRITE_BL_LEN 9
//   EXT_CSD revision 8, structure 2: SEC_COUNT = image size / 512, CARD_TYPE 0x03 (high speed at
//         26 and 52 MHz), BOOT_SIZE_MULT and RPMB_SIZE_MULT in 128 KiB, PARTITION_CONFIG,
//         ERASE_GROUP_DEF, HC_ERASE_GRP_SIZE 1 (512 KiB), HC_WP_GRP_SIZE 1, GENERIC_CMD6_TIME 10
//         (100 ms), PARTITION_SWITCH_TIME 10, power classes 0x21 (52 MHz) and 0x10 (26 MHz) at
//         3.6 V, 0x32 and 0x21 at 1.95 V, HPI by CMD13, SEC_FEATURE_SUPPORT 0x10 (trim), no cache
//   CMD6 writes (and sets or clears bits of) ERASE_GROUP_DEF, PARTITION_CONFIG (user, boot 1 and
//         2, RPMB), BUS_WIDTH (1 or 4 lines: the slot has four), HS_TIMING (0 or 1), POWER_CLASS,
//         HPI_MGMT, CACHE_CTRL, POWER_OFF_NOTIFICATION, BKOPS_EN, BOOT_WP and FLUSH_CACHE; any
//         other byte or value sets SWITCH_ERROR
//   BOOT_WP protects both boot partitions together: bit 0 until the card's power goes (CMD0 keeps
//         it), bit 2 for good; bit 4 refuses bit 2 and bit 6 refuses bit 0 from then on.  Bits
//         2, 4 and 6 outlast power cycles for the run.  A set bit cannot be cleared; the
//         selection and reserved bits (1, 3, 5, 7) set SWITCH_ERROR.  A write or erase of a
//         protected boot partition sets WP_VIOLATION and changes nothing
//   RPMB  frames of 512 bytes: program key, read write counter, authenticated write and read,
//         result read; until a key is programmed every request answers "key not programmed"
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/hw/clock.h"
#include "sim/hw/disk_image.h"
#include "sim/hw/slot_card.h"

namespace sim {

// The user area: a multiple of 512 KiB (the card's erase group) from 1 MiB to 1 TiB.
class mmc_image : public disk_image {
public:
    static constexpr uint64_t size_unit = 512 * 1024;
    static constexpr uint64_t min_size = 1ull << 20;
    static constexpr uint64_t max_size = 1ull << 40;
    // The boot partitions' side file: FILE.boot, both partitions back to back, made (reading 0)
    // when missing; a file of another size is refused.
    static std::string boot_path(const std::string &path) { return path + ".boot"; }

    static std::unique_ptr<mmc_image> open(const std::string &path, std::string &error);
    static std::unique_ptr<mmc_image> open_boot(const std::string &path, uint64_t boot_bytes, std::string &error);

private:
    using disk_image::disk_image;
};

class mmc_card : public slot_card {
public:
    static constexpr uint32_t block_bytes = 512;
    static constexpr uint32_t size_step_kib = 128; // boot and RPMB sizes: multiples of 128 KiB
    static constexpr uint32_t default_boot_kib = 128, default_rpmb_kib = 128;
    // Card status bits (R1).
    static constexpr uint32_t OUT_OF_RANGE = 1u << 31, ADDRESS_ERROR = 1u << 30, BLOCK_LEN_ERROR = 1u << 29,
                              ERASE_SEQ_ERROR = 1u << 28, ERASE_PARAM = 1u << 27, WP_VIOLATION = 1u << 26,
                              ILLEGAL_COMMAND = 1u << 22, ERROR = 1u << 19, ERASE_RESET = 1u << 13,
                              READY_FOR_DATA = 1u << 8, SWITCH_ERROR = 1u << 7;
    static constexpr unsigned state_shift = 9;
    enum class state : uint8_t { idle, ready, ident, stby, tran, data, rcv, prg, dis, btst, slp, ina };

    // Busy times (virtual time): one written block, an erase, a switch.
    static constexpr uint64_t program_ns = 20000, erase_ns = 1000000, switch_ns = 50000;
    static constexpr unsigned init_busy_answers = 2;
    // RPMB result codes.
    static constexpr uint16_t rpmb_ok = 0, rpmb_general_failure = 1, rpmb_auth_failure = 2,
                              rpmb_counter_failure = 3, rpmb_address_failure = 4, rpmb_key_not_programmed = 7;

    // boot: the side file of both boot partitions (nullptr: none); rpmb_kib 0: no RPMB.
    mmc_card(mmc_image &user, mmc_image *boot, uint32_t boot_kib, uint32_t rpmb_kib, const event_clock &clock,
             uint64_t ticks_per_second);

    response command(unsigned index, uint32_t arg) override;
    bool send_block(std::vector<uint8_t> &block) override;
    receive_result receive_block(const uint8_t *data, size_t len) override;
    bool busy() const override { return clock_.now() < busy_until_; }
    uint64_t busy_until() const override { return busy_until_; }
    void power_off() override;
    unsigned bus_width() const override { return ext_csd_[183] == 1 ? 4 : 1; }
    bool write_protected() const override { return false; }

    state current_state();
    // The registers as the card reports them.
    uint32_t ocr() const;
    void cid(uint32_t out[4]) const;
    void csd(uint32_t out[4]) const;
    const std::vector<uint8_t> &ext_csd() const { return ext_csd_; }
    uint64_t user_blocks() const { return user_.size() / block_bytes; }
    // The area reads and writes go to: 0 user, 1 and 2 boot, 3 RPMB.
    unsigned partition() const { return ext_csd_[179] & 7; }
    uint32_t rpmb_write_counter() const { return rpmb_counter_; }
    bool rpmb_key_programmed() const { return rpmb_key_set_; }

private:
    response r1(uint32_t status_before, response_kind kind = response_kind::r1);
    response illegal();
    uint32_t status_word(state s);
    void settle();
    void reset_state();
    bool addressed(uint32_t arg) const { return (arg >> 16) == rca_; }
    void send_register(std::vector<uint8_t> data);
    void busy_for(uint64_t ns);
    uint64_t area_blocks() const;
    bool area_read(uint64_t block, uint8_t *buf);
    bool area_write(uint64_t block, const uint8_t *buf);
    response switch_command(uint32_t arg, uint32_t before);
    bool boot_wp_allows(uint8_t now, uint8_t next) const;
    bool boot_protected() const { return (partition() == 1 || partition() == 2) && (ext_csd_[173] & 0x05); }
    void rpmb_request(const std::vector<uint8_t> &frames);
    std::vector<uint8_t> rpmb_response_frames(unsigned count);
    void note(const char *what);

    mmc_image &user_;
    mmc_image *boot_;
    uint64_t boot_bytes_, rpmb_bytes_;
    const event_clock &clock_;
    uint64_t ticks_per_second_;
    std::vector<uint8_t> ext_csd_;

    state state_ = state::idle;
    uint16_t rca_ = 0;
    uint32_t status_ = 0;
    unsigned init_answers_ = 0;
    bool ready_ = false;
    uint64_t busy_until_ = 0;
    state after_busy_ = state::tran;

    std::vector<uint8_t> reg_data_; // a register block (EXT_CSD, bus test) to send
    bool reading_ = false;
    uint64_t next_block_ = 0;
    uint64_t count_left_ = 0;
    uint32_t block_count_ = 0; // CMD23's count for the next CMD18/25 (0: none)
    bool reliable_ = false;    // CMD23's reliable-write flag
    bool bus_test_ = false;    // receiving a CMD19 pattern
    std::vector<uint8_t> bus_test_data_;
    bool erase_start_set_ = false, erase_end_set_ = false;
    uint64_t erase_start_ = 0, erase_end_ = 0;

    // RPMB: its data, key and write counter, the frames of the write in progress and the
    // response the next read of the partition gives.
    std::vector<uint8_t> rpmb_data_;
    uint8_t rpmb_key_[32] = {};
    bool rpmb_key_set_ = false;
    uint32_t rpmb_counter_ = 0;
    std::vector<uint8_t> rpmb_in_;
    unsigned rpmb_in_count_ = 0;
    std::vector<uint8_t> rpmb_out_; // response frames (empty: the last request's result frame)
    uint16_t rpmb_result_ = 0, rpmb_result_type_ = 0;
    uint16_t rpmb_read_addr_ = 0;

    // BOOT_WP: the power-on protection (bit 0, cleared by power_off) and the bits kept for
    // the run (2, 4 and 6).
    uint8_t boot_wp_power_ = 0, boot_wp_fixed_ = 0;

    std::vector<const char *> noted_;
};

} // namespace sim
