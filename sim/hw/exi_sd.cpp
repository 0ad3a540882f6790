// The SD card in SPI mode (see exi_sd.h).
#include "sim/hw/exi_sd.h"

namespace sim {

namespace {
constexpr uint8_t R1_IDLE = 0x01, R1_ERASE_RESET = 0x02, R1_ILLEGAL = 0x04, R1_CRC = 0x08, R1_ERASE_SEQ = 0x10,
                  R1_ADDRESS = 0x20, R1_PARAMETER = 0x40;
constexpr uint8_t TOKEN_SINGLE = 0xfe, TOKEN_MULTI_WRITE = 0xfc, TOKEN_STOP = 0xfd;
constexpr uint8_t DATA_ACCEPTED = 0x05, DATA_CRC_ERROR = 0x0b, DATA_WRITE_ERROR = 0x0d;
constexpr uint32_t ocr_window = 0x00ff8000;
constexpr unsigned block_with_crc = sd_card::block_bytes + 2;
} // namespace

exi_sd::exi_sd(sd_image &image, const event_clock &clock, uint64_t ticks_per_second)
    : card_(image, clock, ticks_per_second)
{
}

void exi_sd::select(bool asserted)
{
    selected_ = asserted;
    // Without clocks the card's output waits for the next selection; a half-received command
    // is dropped.
    cmd_len_ = 0;
    carry_ = 0xff;
}

uint8_t exi_sd::drive()
{
    if (out_.empty() && phase_ == phase::reading && !(busy_after_ && busy()))
        queue_read_block();
    if (!out_.empty()) {
        uint8_t b = out_.front();
        out_.pop_front();
        return b;
    }
    if (busy_after_) {
        if (busy())
            return 0x00;
        busy_after_ = false;
    }
    return 0xff;
}

uint8_t exi_sd::exchange(uint8_t in)
{
    if (!selected_ || silent_)
        return 0xff;
    uint8_t b = drive();
    if (late_bits) {
        unsigned k = late_bits & 7;
        uint8_t late = uint8_t(carry_ << (8 - k) | b >> k);
        carry_ = b & ((1u << k) - 1);
        b = late;
    }

    switch (phase_) {
    case phase::write_data:
        block_.push_back(in);
        if (block_.size() == block_with_crc)
            take_block();
        return b;
    case phase::write_token:
        if (in == TOKEN_SINGLE || in == TOKEN_MULTI_WRITE) {
            phase_ = phase::write_data;
            block_.clear();
            return b;
        }
        if (in == TOKEN_STOP && multi_write_) {
            // One byte, then busy while the last block programs.
            card_.command(12, 0);
            phase_ = phase::command;
            out_.push_back(0xff);
            busy_after_ = true;
            return b;
        }
        break;
    default: break;
    }

    if (cmd_len_ == 0 && (in & 0xc0) != 0x40)
        return b;
    cmd_[cmd_len_++] = in;
    if (cmd_len_ < 6)
        return b;
    cmd_len_ = 0;
    if (silent_after == 0) { // from this command on the card answers nothing
        silent_ = true;
        return b;
    }
    uint32_t arg = uint32_t(cmd_[1]) << 24 | uint32_t(cmd_[2]) << 16 | uint32_t(cmd_[3]) << 8 | cmd_[4];
    if (silent_after > 0)
        silent_after--;
    if (frames)
        frames->emplace_back(cmd_, cmd_ + 6);
    command(cmd_[0] & 0x3f, arg, cmd_[5]);
    return b;
}

uint8_t exi_sd::spi_state_bits() const { return idle_ ? R1_IDLE : 0; }

// The card status's errors as SPI R1 bits.  Illegal commands are answered at once, so the
// card's own pending illegal-command and CRC bits are left out.
uint8_t exi_sd::r1_of(uint32_t status) const
{
    uint8_t r = spi_state_bits();
    if (status & sd_card::ERASE_RESET)
        r |= R1_ERASE_RESET;
    if (status & sd_card::ERASE_SEQ_ERROR)
        r |= R1_ERASE_SEQ;
    if (status & sd_card::ADDRESS_ERROR)
        r |= R1_ADDRESS;
    if (status & (sd_card::OUT_OF_RANGE | sd_card::ERASE_PARAM | sd_card::BLOCK_LEN_ERROR | sd_card::WP_VIOLATION))
        r |= R1_PARAMETER;
    return r;
}

void exi_sd::respond_r1(uint8_t r1)
{
    out_.clear();
    out_.push_back(0xff); // one byte of response time
    out_.push_back(r1);
}

void exi_sd::send_data(const std::vector<uint8_t> &block)
{
    out_.push_back(zero_before_token ? 0x00 : 0xff);
    out_.push_back(TOKEN_SINGLE);
    out_.insert(out_.end(), block.begin(), block.end());
    uint16_t crc = sd_crc16(block.data(), block.size());
    out_.push_back(uint8_t(crc >> 8));
    out_.push_back(uint8_t(crc));
}

// The next block of a multiple-block read, once the previous one has gone out.
void exi_sd::queue_read_block()
{
    std::vector<uint8_t> block;
    if (card_.current_state() != sd_card::state::data || !card_.send_block(block)) {
        phase_ = phase::command;
        return;
    }
    send_data(block);
}

void exi_sd::take_block()
{
    if (blocks)
        blocks->push_back(block_);
    uint16_t sent = uint16_t(block_[sd_card::block_bytes] << 8 | block_[sd_card::block_bytes + 1]);
    uint8_t answer;
    if (crc_error_blocks) {
        crc_error_blocks--;
        answer = DATA_CRC_ERROR;
    } else if (crc_on_ && sd_crc16(block_.data(), sd_card::block_bytes) != sent) {
        answer = DATA_CRC_ERROR;
    } else {
        auto r = card_.receive_block(block_.data(), sd_card::block_bytes);
        answer = r == sd_card::receive_result::ok ? DATA_ACCEPTED : r == sd_card::receive_result::crc_error ? DATA_CRC_ERROR : DATA_WRITE_ERROR;
    }
    block_.clear();
    out_.clear();
    out_.push_back(uint8_t(0xe0 | answer)); // the three bits before the response's 0 read 1
    busy_after_ = answer == DATA_ACCEPTED;
    phase_ = multi_write_ && card_.current_state() == sd_card::state::rcv ? phase::write_token : phase::command;
}

void exi_sd::command(unsigned index, uint32_t arg, uint8_t crc)
{
    bool app = app_pending_;
    app_pending_ = false;
    phase_ = phase::command;
    if (!spi_) {
        // In SD bus mode only CMD0 with the chip select asserted is heard: it selects SPI mode.
        if (index != 0 || crc != (sd_crc7(cmd_, 5) << 1 | 1))
            return;
        spi_ = true;
    }
    if ((crc_on_ || index == 0 || index == 8) && crc != (sd_crc7(cmd_, 5) << 1 | 1)) {
        respond_r1(spi_state_bits() | R1_CRC);
        return;
    }
    auto illegal = [&] { respond_r1(spi_state_bits() | R1_ILLEGAL); };
    auto forward = [&](uint32_t a) {
        sd_card::response r = card_.command(index, a);
        if (r.kind == sd_card::response_kind::none) {
            illegal();
            return false;
        }
        respond_r1(r1_of(r.value));
        return true;
    };
    // Register and status data the card sends after the R1.
    auto data_follows = [&] {
        std::vector<uint8_t> block;
        if (card_.current_state() == sd_card::state::data && card_.send_block(block))
            send_data(block);
    };

    if (app) {
        switch (index) {
        case 41: { // SD_SEND_OP_COND: SPI hosts send only HCS; the card's window is taken as asked
            sd_card::response r = card_.command(41, (arg & (1u << 30)) | ocr_window);
            if (r.kind == sd_card::response_kind::none)
                return illegal();
            if (idle_ && (r.value & (1u << 31))) {
                // Ready: SPI has no identification or addressing; the card goes straight
                // to the transfer state.
                card_.command(2, 0);
                rca_ = uint16_t(card_.command(3, 0).value >> 16);
                card_.command(7, uint32_t(rca_) << 16);
                idle_ = false;
            }
            return respond_r1(spi_state_bits());
        }
        case 13: case 22: case 51: // SD status, written blocks, SCR
            if (idle_ || !forward(arg))
                return;
            return data_follows();
        case 6: case 23:
            if (idle_)
                return illegal();
            forward(arg);
            return;
        }
        // Any other index is the standard command (the card has already dropped its APP_CMD).
    }

    switch (index) {
    case 0: // GO_IDLE_STATE
        card_.command(0, 0);
        idle_ = true;
        crc_on_ = false;
        busy_after_ = false;
        rca_ = 0;
        return respond_r1(R1_IDLE);
    case 8: { // SEND_IF_COND: R7
        sd_card::response r = card_.command(8, arg);
        if (r.kind != sd_card::response_kind::r7)
            return illegal();
        respond_r1(spi_state_bits());
        for (int s = 24; s >= 0; s -= 8)
            out_.push_back(uint8_t(r.value >> s));
        return;
    }
    case 55: // APP_CMD
        if (forward(idle_ ? 0 : uint32_t(rca_) << 16))
            app_pending_ = true;
        return;
    case 58: { // READ_OCR: R3
        respond_r1(spi_state_bits());
        uint32_t ocr = card_.ocr();
        for (int s = 24; s >= 0; s -= 8)
            out_.push_back(uint8_t(ocr >> s));
        return;
    }
    case 59: // CRC_ON_OFF
        crc_on_ = arg & 1;
        return respond_r1(spi_state_bits());
    case 9: case 10: { // SEND_CSD, SEND_CID: the register as a data block
        if (idle_)
            return illegal();
        uint32_t reg[4];
        if (index == 9)
            card_.csd(reg);
        else
            card_.cid(reg);
        std::vector<uint8_t> block;
        for (uint32_t w : reg)
            for (int s = 24; s >= 0; s -= 8)
                block.push_back(uint8_t(w >> s));
        respond_r1(spi_state_bits());
        send_data(block);
        return;
    }
    case 13: { // SEND_STATUS: R2
        if (idle_)
            return illegal();
        sd_card::response r = card_.command(13, uint32_t(rca_) << 16);
        if (r.kind == sd_card::response_kind::none)
            return illegal();
        respond_r1(r1_of(r.value));
        uint32_t s = r.value;
        uint8_t second = 0;
        if (s & sd_card::WP_ERASE_SKIP)
            second |= 0x02;
        if (s & sd_card::ERROR)
            second |= 0x04;
        if (s & sd_card::WP_VIOLATION)
            second |= 0x20;
        if (s & sd_card::ERASE_PARAM)
            second |= 0x40;
        if (s & sd_card::OUT_OF_RANGE)
            second |= 0x80;
        out_.push_back(second);
        return;
    }
    case 12: // STOP_TRANSMISSION: R1b
        if (forward(0))
            busy_after_ = true;
        return;
    case 38: // ERASE: R1b
        if (!idle_ && forward(arg))
            busy_after_ = true;
        else if (idle_)
            illegal();
        return;
    case 16: case 23: case 32: case 33:
        if (idle_)
            return illegal();
        forward(arg);
        return;
    case 17: case 18: // READ_SINGLE_BLOCK, READ_MULTIPLE_BLOCK
        if (idle_ || !forward(arg))
            return idle_ ? illegal() : void();
        if (card_.current_state() == sd_card::state::data) {
            phase_ = phase::reading;
            queue_read_block();
        }
        return;
    case 24: case 25: // WRITE_BLOCK, WRITE_MULTIPLE_BLOCK
        if (idle_ || !forward(arg))
            return idle_ ? illegal() : void();
        if (card_.current_state() == sd_card::state::rcv) {
            phase_ = phase::write_token;
            multi_write_ = index == 25;
        }
        return;
    case 6: // SWITCH_FUNC
        if (idle_ || !forward(arg))
            return idle_ ? illegal() : void();
        return data_follows();
    default: // the SD bus's own commands (CMD2, CMD3, CMD7, CMD15 ...) and unknown ones
        return illegal();
    }
}

} // namespace sim
