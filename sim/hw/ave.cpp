// The audio/video encoder on the I2C bus (see ave.h).
#include "sim/hw/ave.h"

namespace sim {

av_encoder::av_encoder(hollywood_gpio &gpio, const config &cfg) : gpio_(gpio), cfg_(cfg)
{
    uint32_t levels = gpio_.levels();
    scl_ = (levels >> cfg_.scl_line) & 1;
    sda_ = (levels >> cfg_.sda_line) & 1;
    gpio_.watch([this](uint32_t l) { lines(l); });
    if (cfg_.knob == fault::sda_low)
        gpio_.set_model_pull(1u << cfg_.sda_line);
}

uint8_t av_encoder::read_register(uint8_t r) const
{
    if (r == reg_video_format)
        return uint8_t((regs_[r] & 0xe0) | (cfg_.strap & 0x1f));
    return regs_[r];
}

void av_encoder::drive(bool low)
{
    if (cfg_.knob != fault::none || low == pulling_)
        return;
    pulling_ = low;
    gpio_.set_model_pull(low ? 1u << cfg_.sda_line : 0);
}

// Both lines may change at once (one register write, or a pull that took effect with the
// master's next access): the data line is taken to change while the clock is low, so before a
// rising clock and after a falling one.
void av_encoder::lines(uint32_t levels)
{
    if (cfg_.knob == fault::sda_low)
        return;
    bool scl = (levels >> cfg_.scl_line) & 1, sda = (levels >> cfg_.sda_line) & 1;
    if (scl && !scl_) {
        sda_ = sda;
        scl_ = true;
        scl_rose();
    } else if (!scl && scl_) {
        scl_ = false;
        scl_fell();
        sda_ = sda;
    } else if (sda != sda_) {
        sda_ = sda;
        if (scl_)
            sda ? stop() : start();
    }
}

void av_encoder::start()
{
    end_message();
    drive(false);
    phase_ = phase::address;
    clock_ = 0;
    shift_ = 0;
    in_clock_ = false; // the clock falling after a start ends the start, not a bit
}

void av_encoder::stop()
{
    end_message();
    drive(false);
    phase_ = phase::idle;
}

void av_encoder::end_message()
{
    if (phase_ == phase::write && cfg_.trace && !message_.empty()) {
        fprintf(cfg_.trace, "wiisim: ave: %02x:", message_[0]);
        for (size_t i = 1; i < message_.size(); i++)
            fprintf(cfg_.trace, " %02x", message_[i]);
        fputc('\n', cfg_.trace);
    }
    message_.clear();
}

void av_encoder::load_read_byte()
{
    shift_ = read_register(pointer_);
    pointer_ = uint8_t(pointer_ + 1);
    drive(!(shift_ & 0x80));
}

void av_encoder::scl_rose()
{
    in_clock_ = true;
    switch (phase_) {
    case phase::address:
    case phase::write:
        if (clock_ < 8)
            shift_ = uint8_t(shift_ << 1 | (sda_ ? 1 : 0));
        break;
    case phase::read:
        if (clock_ == 8)
            master_ack_ = !sda_;
        break;
    default: break;
    }
}

void av_encoder::scl_fell()
{
    if (!in_clock_)
        return;
    in_clock_ = false;
    switch (phase_) {
    case phase::address:
    case phase::write:
        if (clock_ < 7) {
            clock_++;
        } else if (clock_ == 7) {
            // A whole byte: the acknowledge clock follows.
            acking_ = true;
            if (phase_ == phase::address) {
                bool ours = (shift_ >> 1) == cfg_.address && cfg_.knob != fault::nak;
                acking_ = ours;
                after_address_ = !ours ? phase::ignore : shift_ & 1 ? phase::read : phase::write;
                message_.clear();
            } else {
                if (!message_.empty())
                    regs_[pointer_++] = shift_;
                else
                    pointer_ = shift_;
                message_.push_back(shift_);
            }
            drive(acking_);
            clock_ = 8;
        } else {
            drive(false);
            clock_ = 0;
            shift_ = 0;
            if (phase_ == phase::address)
                phase_ = after_address_;
            if (phase_ == phase::read)
                load_read_byte();
        }
        break;
    case phase::read:
        if (clock_ < 7) {
            clock_++;
            drive(!((shift_ << clock_) & 0x80));
        } else if (clock_ == 7) {
            drive(false); // the master's acknowledge
            clock_ = 8;
        } else if (master_ack_) {
            clock_ = 0;
            load_read_byte();
        } else {
            phase_ = phase::ignore;
        }
        break;
    default: break;
    }
}

} // namespace sim
