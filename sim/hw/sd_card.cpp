// The SD card and its image file (see sd_card.h).
#include "sim/hw/sd_card.h"
#include "sim/hw/card_registers.h"

#include <algorithm>
#include <cstdio>

namespace sim {

// ---- The image file ----

std::unique_ptr<sd_image> sd_image::open(const std::string &path, bool read_only, std::string &error)
{
    static constexpr size_rule rule = {size_unit, min_size, max_size, "a multiple of 512 KiB from 1 MiB to 2 TiB"};
    uint64_t size = 0;
    int fd = open_file(path, read_only, rule, size, error);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<sd_image>(new sd_image(fd, path, size, read_only));
}

uint64_t sd_power_cut::take(uint64_t blocks)
{
    if (cut_)
        return 0;
    if (!armed_)
        return blocks;
    uint64_t n = std::min(blocks, left_);
    left_ -= n;
    if (n < blocks) {
        cut_ = true;
        if (on_cut_)
            on_cut_();
    }
    return n;
}

bool sd_image::program(uint64_t offset, const void *data, size_t len)
{
    if (!power_cut_)
        return write(offset, data, len);
    size_t n = size_t(power_cut_->take(len / sd_card::block_bytes)) * sd_card::block_bytes;
    return n == 0 || write(offset, data, n);
}

bool sd_image::erase(uint64_t offset, uint64_t len)
{
    if (power_cut_ && !power_cut_->erase_allowed())
        return true;
    return zero(offset, len);
}

// ---- The card ----

uint8_t sd_crc7(const uint8_t *p, size_t len)
{
    uint8_t crc = 0;
    for (size_t n = 0; n < len; n++)
        for (int i = 7; i >= 0; i--) {
            bool in = (p[n] >> i) & 1, top = (crc >> 6) & 1;
            crc = uint8_t((crc << 1) & 0x7f);
            if (in != top)
                crc ^= 0x09;
        }
    return crc;
}

uint16_t sd_crc16(const uint8_t *p, size_t len)
{
    uint16_t crc = 0;
    for (size_t n = 0; n < len; n++)
        for (int i = 7; i >= 0; i--) {
            bool in = (p[n] >> i) & 1, top = crc >> 15;
            crc = uint16_t(crc << 1);
            if (in != top)
                crc ^= 0x1021;
        }
    return crc;
}

namespace {

constexpr uint32_t ocr_voltages = 0x00ff8000; // 2.7-3.6 V
constexpr uint32_t ocr_ready = 1u << 31, ocr_ccs = 1u << 30, acmd41_hcs = 1u << 30;
constexpr uint32_t command_classes = 0x535; // 0 basic, 2 read, 4 write, 5 erase, 8 application, 10 switch
// Error bits cleared once a response has reported them.
constexpr uint32_t reported_errors = 0xfff9e000 | sd_card::APP_CMD;
constexpr uint64_t sdhc_limit = 32ull << 30;

} // namespace

sd_card::sd_card(sd_image &image, const event_clock &clock, uint64_t ticks_per_second)
    : image_(image), clock_(clock), ticks_per_second_(ticks_per_second)
{
}

void sd_card::note(const char *what)
{
    if (std::find(noted_.begin(), noted_.end(), what) != noted_.end())
        return;
    noted_.push_back(what);
    std::fprintf(stderr, "wiisim: sd card: %s\n", what);
}

const char *sd_card::kind_name() const { return image_.size() > sdhc_limit ? "SDXC" : "SDHC"; }

void sd_card::reset_state()
{
    state_ = state::idle;
    rca_ = 0;
    status_ = 0;
    app_ = if_cond_ = ccs_ = bus4_ = high_speed_ = false;
    init_answers_ = 0;
    reg_data_.clear();
    reading_ = multi_ = false;
    count_left_ = 0;
    block_count_ = pre_erase_ = 0;
    erase_start_set_ = erase_end_set_ = false;
}

void sd_card::power_off()
{
    reset_state();
    well_written_ = 0;
    busy_until_ = 0;
}

// Programming that has ended leaves the programming (or disconnect) state.
void sd_card::settle()
{
    if (busy())
        return;
    if (state_ == state::prg)
        state_ = after_busy_;
    else if (state_ == state::dis)
        state_ = state::stby;
}

sd_card::state sd_card::current_state()
{
    settle();
    return state_;
}

uint32_t sd_card::ocr() const { return ocr_voltages | (state_ != state::idle && state_ != state::ina ? ocr_ready : 0) | (ccs_ ? ocr_ccs : 0); }

void sd_card::cid(uint32_t out[4]) const
{
    uint32_t r[4] = {};
    set_bits(r, 120, 8, 0x74);            // MID
    set_bits(r, 104, 16, 'W' << 8 | 'S'); // OID
    const char name[] = "WIISD";
    for (unsigned i = 0; i < 5; i++)
        set_bits(r, 96 - 8 * i, 8, uint8_t(name[i])); // PNM, first character at bits 103:96
    set_bits(r, 56, 8, 0x10);                         // PRV 1.0
    set_bits(r, 24, 32, 0x5eed0001);                  // PSN
    set_bits(r, 12, 8, 24);                           // MDT year - 2000
    set_bits(r, 8, 4, 6);                             // MDT month
    seal(r);
    std::copy(r, r + 4, out);
}

void sd_card::csd(uint32_t out[4]) const
{
    uint32_t r[4] = {};
    set_bits(r, 126, 2, 1);                          // CSD_STRUCTURE: version 2.0
    set_bits(r, 112, 8, 0x0e);                       // TAAC: 1 ms
    set_bits(r, 104, 8, 0);                          // NSAC
    set_bits(r, 96, 8, high_speed_ ? 0x5a : 0x32);   // TRAN_SPEED: 50 or 25 Mbit/s
    set_bits(r, 84, 12, command_classes);            // CCC
    set_bits(r, 80, 4, 9);                           // READ_BL_LEN: 512
    set_bits(r, 48, 22, uint32_t(image_.size() / sd_image::size_unit - 1)); // C_SIZE
    set_bits(r, 46, 1, 1);                           // ERASE_BLK_EN
    set_bits(r, 39, 7, 0x7f);                        // SECTOR_SIZE
    set_bits(r, 26, 3, 2);                           // R2W_FACTOR
    set_bits(r, 22, 4, 9);                           // WRITE_BL_LEN: 512
    set_bits(r, 12, 1, image_.read_only() ? 1 : 0);  // TMP_WRITE_PROTECT
    seal(r);
    std::copy(r, r + 4, out);
}

std::vector<uint8_t> sd_card::scr() const
{
    // SCR_STRUCTURE 0, SD_SPEC 2; DATA_STAT_AFTER_ERASE 0, SD_SECURITY 0, SD_BUS_WIDTHS 1 and
    // 4 bit; SD_SPEC3; CMD_SUPPORT: CMD23.
    return {0x02, 0x05, 0x80, 0x02, 0, 0, 0, 0};
}

std::vector<uint8_t> sd_card::sd_status() const
{
    std::vector<uint8_t> s(64, 0);
    s[0] = bus4_ ? 0x80 : 0x00; // DAT_BUS_WIDTH: 2 = 4 bit
    s[8] = 4;                   // SPEED_CLASS: class 10
    s[10] = 9 << 4;             // AU_SIZE: 4 MiB
    s[12] = 1;                  // ERASE_SIZE (bits 423:408): one AU
    s[13] = 1 << 2 | 1;         // ERASE_TIMEOUT 1 s, ERASE_OFFSET 1 s
    return s;
}

// Function groups 1-6: group 1 (access mode) offers the default function and high speed (1),
// the others their default function only.  The result of each group is the function it would
// take (mode 0) or took (mode 1): the current one for 0xf, 0xf for a function it lacks; a
// switch takes place only when every group can take its function.
std::vector<uint8_t> sd_card::switch_status(uint32_t arg, bool &switched)
{
    bool set = arg >> 31;
    unsigned result[6];
    bool all_ok = true;
    for (unsigned g = 0; g < 6; g++) {
        unsigned want = (arg >> (4 * g)) & 0xf, current = g == 0 && high_speed_ ? 1 : 0;
        if (want == 0xf)
            result[g] = current;
        else if (want == 0 || (g == 0 && want == 1))
            result[g] = want;
        else
            result[g] = 0xf, all_ok = false;
    }
    switched = set && all_ok;
    if (switched)
        high_speed_ = result[0] == 1;
    std::vector<uint8_t> s(64, 0);
    unsigned current = !all_ok ? 0 : result[0] == 1 ? 200 : 100; // mA; 0: nothing would switch
    s[0] = uint8_t(current >> 8), s[1] = uint8_t(current);
    for (unsigned g = 0; g < 6; g++) {
        unsigned at = 2 + 2 * (5 - g); // group 6 first
        uint16_t support = g == 0 ? 0x0003 : 0x0001;
        s[at] = uint8_t(support >> 8), s[at + 1] = uint8_t(support);
    }
    s[14] = uint8_t(result[5] << 4 | result[4]);
    s[15] = uint8_t(result[3] << 4 | result[2]);
    s[16] = uint8_t(result[1] << 4 | result[0]);
    s[17] = 1; // data structure version: with the busy status fields (all 0)
    return s;
}

// The card status of a response: the errors waiting, the state it was in when the command
// arrived, whether its buffer is free and whether it takes the command as an application one.
uint32_t sd_card::status_word(state s)
{
    uint32_t st = status_ | uint32_t(s) << state_shift;
    if (!busy())
        st |= READY_FOR_DATA;
    if (app_)
        st |= APP_CMD;
    return st;
}

sd_card::response sd_card::r1(uint32_t status_before)
{
    response r;
    r.kind = response_kind::r1;
    r.value = status_before;
    status_ &= ~reported_errors;
    return r;
}

sd_card::response sd_card::r1b(uint32_t status_before)
{
    response r = r1(status_before);
    r.kind = response_kind::r1b;
    return r;
}

sd_card::response sd_card::illegal()
{
    status_ |= ILLEGAL_COMMAND;
    app_ = false;
    return {};
}

void sd_card::start_register_data(std::vector<uint8_t> data)
{
    reg_data_ = std::move(data);
    reading_ = false;
    state_ = state::data;
}

sd_card::response sd_card::command(unsigned index, uint32_t arg)
{
    settle();
    if (state_ == state::ina)
        return {};
    if (index == 0) { // GO_IDLE_STATE: no response
        reset_state();
        return {};
    }
    state before = state_;
    // An erase sequence ends at any command other than the erase ones and SEND_STATUS.
    if ((erase_start_set_ || erase_end_set_) && index != 32 && index != 33 && index != 38 && index != 13) {
        erase_start_set_ = erase_end_set_ = false;
        status_ |= ERASE_RESET;
    }
    // CMD23's count belongs to the read or write command that follows it.
    uint32_t count = 0;
    if (index != 23 && index != 13) {
        count = block_count_;
        block_count_ = 0;
    }
    if (app_) {
        app_ = false;
        switch (index) {
        case 6: case 13: case 22: case 23: case 41: case 51:
            app_ = true; // the response reports it as an application command
            response r = app_command(index, arg, uint32_t(before));
            app_ = false;
            return r;
        }
        // Any other index is the standard command.
    }
    bool in_transfer_states = before == state::tran || before == state::stby || before == state::data ||
                              before == state::rcv || before == state::prg || before == state::dis;
    switch (index) {
    case 2: // ALL_SEND_CID
        if (before != state::ready)
            return illegal();
        state_ = state::ident;
        {
            response r;
            r.kind = response_kind::r2;
            cid(r.reg);
            return r;
        }
    case 3: // SEND_RELATIVE_ADDR
        if (before != state::ident && before != state::stby)
            return illegal();
        {
            rca_ = next_rca_++;
            if (!next_rca_)
                next_rca_ = 1;
            uint32_t st = status_word(before);
            response r;
            r.kind = response_kind::r6;
            r.value = uint32_t(rca_) << 16 | ((st >> 8) & 0x8000) | ((st >> 8) & 0x4000) | ((st >> 6) & 0x2000) |
                      (st & 0x1fff);
            status_ &= ~(COM_CRC_ERROR | ILLEGAL_COMMAND | ERROR);
            state_ = state::stby;
            return r;
        }
    case 7: // SELECT/DESELECT_CARD
        if (!in_transfer_states || before == state::data || before == state::rcv)
            return illegal();
        if (!addressed(arg)) { // another card (or none) is selected: this one lets go, silently
            if (before == state::tran)
                state_ = state::stby;
            else if (before == state::prg)
                state_ = state::dis;
            return {};
        }
        if (before == state::stby)
            state_ = state::tran;
        else if (before == state::dis)
            state_ = state::prg, after_busy_ = state::tran;
        else
            return illegal();
        return r1b(status_word(before));
    case 8: // SEND_IF_COND
        if (before != state::idle)
            return illegal();
        if (((arg >> 8) & 0xf) != 1) // not 2.7-3.6 V: no response
            return {};
        if_cond_ = true;
        {
            response r;
            r.kind = response_kind::r7;
            r.value = arg & 0xfff;
            return r;
        }
    case 9: // SEND_CSD
    case 10: // SEND_CID
        if (before != state::stby)
            return illegal();
        if (!addressed(arg))
            return {};
        {
            response r;
            r.kind = response_kind::r2;
            if (index == 9)
                csd(r.reg);
            else
                cid(r.reg);
            return r;
        }
    case 12: // STOP_TRANSMISSION
        if (before == state::data) {
            reading_ = false;
            reg_data_.clear();
            state_ = state::tran;
        } else if (before == state::rcv) {
            state_ = state::prg, after_busy_ = state::tran;
            settle();
        } else {
            return illegal();
        }
        count_left_ = 0;
        return r1b(status_word(before));
    case 13: // SEND_STATUS
        if (!in_transfer_states)
            return illegal();
        if (!addressed(arg))
            return {};
        return r1(status_word(before));
    case 15: // GO_INACTIVE_STATE
        if (!in_transfer_states)
            return illegal();
        if (addressed(arg))
            state_ = state::ina;
        return {};
    case 16: // SET_BLOCKLEN: block-addressed cards move 512-byte blocks only
        if (before != state::tran)
            return illegal();
        if (arg != block_bytes)
            status_ |= BLOCK_LEN_ERROR;
        return r1(status_word(before));
    case 17: // READ_SINGLE_BLOCK
    case 18: // READ_MULTIPLE_BLOCK
        if (before != state::tran)
            return illegal();
        if (arg >= blocks()) {
            status_ |= OUT_OF_RANGE;
            return r1(status_word(before));
        }
        {
            response r = r1(status_word(before));
            state_ = state::data;
            reading_ = true;
            reg_data_.clear();
            next_block_ = arg;
            multi_ = index == 18;
            count_left_ = multi_ ? count : 1;
            return r;
        }
    case 23: // SET_BLOCK_COUNT
        if (before != state::tran)
            return illegal();
        block_count_ = arg;
        return r1(status_word(before));
    case 24: // WRITE_BLOCK
    case 25: // WRITE_MULTIPLE_BLOCK
        if (before != state::tran)
            return illegal();
        if (arg >= blocks())
            status_ |= OUT_OF_RANGE;
        else if (write_protected())
            status_ |= WP_VIOLATION;
        if (status_ & (OUT_OF_RANGE | WP_VIOLATION))
            return r1(status_word(before));
        {
            response r = r1(status_word(before));
            state_ = state::rcv;
            next_block_ = arg;
            multi_ = index == 25;
            count_left_ = multi_ ? count : 1;
            well_written_ = 0;
            pre_erase_ = 0;
            return r;
        }
    case 32: // ERASE_WR_BLK_START
    case 33: // ERASE_WR_BLK_END
        if (before != state::tran)
            return illegal();
        if (index == 33 && !erase_start_set_) {
            status_ |= ERASE_SEQ_ERROR;
            erase_end_set_ = false;
        } else if (arg >= blocks()) {
            status_ |= OUT_OF_RANGE;
            erase_start_set_ = erase_end_set_ = false;
        } else if (index == 32) {
            erase_start_ = arg, erase_start_set_ = true, erase_end_set_ = false;
        } else {
            erase_end_ = arg, erase_end_set_ = true;
        }
        return r1(status_word(before));
    case 38: // ERASE
        if (before != state::tran)
            return illegal();
        if (!erase_start_set_ || !erase_end_set_) {
            status_ |= ERASE_SEQ_ERROR;
        } else if (erase_start_ > erase_end_) {
            status_ |= ERASE_PARAM;
        } else if (write_protected()) {
            status_ |= WP_ERASE_SKIP;
        } else {
            if (!image_.erase(erase_start_ * block_bytes, (erase_end_ - erase_start_ + 1) * block_bytes)) {
                status_ |= ERROR;
                note("host I/O error erasing the image");
            }
            busy_until_ = clock_.now() + erase_ns * ticks_per_second_ / 1000000000;
            state_ = state::prg, after_busy_ = state::tran;
        }
        erase_start_set_ = erase_end_set_ = false;
        return r1b(status_word(before));
    case 55: // APP_CMD
        if (before == state::ina)
            return illegal();
        if (before != state::idle && !addressed(arg))
            return {};
        app_ = true;
        return r1(status_word(before));
    case 6: // SWITCH_FUNC
        if (before != state::tran)
            return illegal();
        {
            response r = r1(status_word(before));
            bool switched;
            start_register_data(switch_status(arg, switched));
            return r;
        }
    default: // CMD5, CMD52 and every other index: not a memory card's command
        return illegal();
    }
}

sd_card::response sd_card::app_command(unsigned index, uint32_t arg, uint32_t before_state)
{
    state before = state(before_state);
    if (index == 41) { // SD_SEND_OP_COND
        if (before != state::idle)
            return illegal();
        response r;
        r.kind = response_kind::r3;
        uint32_t window = arg & ocr_voltages;
        if ((arg & 0x00ffffff) == 0) { // an inquiry: the OCR, nothing starts
            r.value = ocr();
            return r;
        }
        if (!window) { // no voltage in common: the card stops answering
            state_ = state::ina;
            return {};
        }
        // A high-capacity card becomes ready only for a host that said it knows high
        // capacity, after CMD8.
        if (++init_answers_ > init_busy_answers && (arg & acmd41_hcs) && if_cond_) {
            ccs_ = true;
            state_ = state::ready;
        }
        r.value = ocr();
        return r;
    }
    if (before != state::tran)
        return illegal();
    switch (index) {
    case 6: // SET_BUS_WIDTH
        if ((arg & 3) != 0 && (arg & 3) != 2)
            return illegal();
        bus4_ = (arg & 3) == 2;
        return r1(status_word(before));
    case 13: { // SD_STATUS
        response r = r1(status_word(before));
        start_register_data(sd_status());
        return r;
    }
    case 22: { // SEND_NUM_WR_BLOCKS
        response r = r1(status_word(before));
        uint32_t n = well_written_;
        start_register_data({uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        return r;
    }
    case 23: // SET_WR_BLK_ERASE_COUNT: a hint for the next multiple-block write
        pre_erase_ = arg & 0x7fffff;
        return r1(status_word(before));
    default: { // 51: SEND_SCR
        response r = r1(status_word(before));
        start_register_data(scr());
        return r;
    }
    }
}

bool sd_card::send_block(std::vector<uint8_t> &block)
{
    settle();
    if (state_ != state::data)
        return false;
    if (!reading_) {
        if (reg_data_.empty())
            return false;
        block = std::move(reg_data_);
        reg_data_.clear();
        state_ = state::tran;
        return true;
    }
    if (next_block_ >= blocks()) { // ran past the end: nothing more until the stop command
        status_ |= OUT_OF_RANGE;
        reading_ = false;
        return false;
    }
    block.resize(block_bytes);
    if (!image_.read(next_block_ * block_bytes, block.data(), block_bytes)) {
        status_ |= ERROR;
        note("host I/O error reading the image");
        reading_ = false;
        return false;
    }
    next_block_++;
    if (count_left_ && --count_left_ == 0) {
        reading_ = false;
        state_ = state::tran;
    }
    return true;
}

sd_card::receive_result sd_card::receive_block(const uint8_t *data, size_t len)
{
    settle();
    if (state_ != state::rcv)
        return receive_result::ignored;
    if (len != block_bytes) // the CRC falls elsewhere: the card rejects the block
        return receive_result::crc_error;
    if (next_block_ >= blocks()) {
        status_ |= OUT_OF_RANGE;
        return receive_result::ignored;
    }
    if (image_.program(next_block_ * block_bytes, data, len)) {
        well_written_++;
    } else {
        status_ |= ERROR;
        note("host I/O error writing the image");
    }
    next_block_++;
    busy_until_ = clock_.now() + program_ns * ticks_per_second_ / 1000000000;
    if (count_left_ && --count_left_ == 0)
        state_ = state::prg, after_busy_ = state::tran;
    return receive_result::ok;
}

} // namespace sim
