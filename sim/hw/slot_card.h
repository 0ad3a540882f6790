// A card in the SD host controller's slot, as the controller sees it: commands with their
// responses on the command line, data blocks on the data lines, and DAT0 held low while the
// card is busy.  wiisim's SD memory card (sd_card.h), MMC card (mmc_card.h) and SDIO card
// (sdio_card.h) are such cards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

class slot_card {
public:
    enum class response_kind : uint8_t { none, r1, r1b, r2, r3, r4, r5, r6, r7 };
    struct response {
        response_kind kind = response_kind::none;
        uint32_t value = 0;   // 48-bit responses: card bits 39:8
        uint32_t reg[4] = {}; // R2: the 128-bit register, reg[0] its bits 127:96
        bool long_form() const { return kind == response_kind::r2; }
    };
    enum class receive_result : uint8_t { ok, crc_error, ignored };

    virtual ~slot_card() = default;
    // The card takes a command: the response it drives (none: no answer).
    virtual response command(unsigned index, uint32_t arg) = 0;
    // The next block the card drives on the data lines (its own size); false when it drives nothing.
    virtual bool send_block(std::vector<uint8_t> &block) = 0;
    // A block the host drives: ok (taken, the card busy for a while), crc_error (rejected) or
    // ignored (the card is not receiving).
    virtual receive_result receive_block(const uint8_t *data, size_t len) = 0;
    // DAT0 held low: programming, erasing or switching.
    virtual bool busy() const = 0;
    virtual uint64_t busy_until() const = 0;
    // Bus power cut: everything goes back to the power-on state.
    virtual void power_off() = 0;
    // The data lines the card drives and samples.
    virtual unsigned bus_width() const = 0;
    virtual bool write_protected() const = 0;
    // DAT1 held low for an I/O card's interrupt (only SDIO cards raise one).
    virtual bool card_interrupt() const { return false; }
};

} // namespace sim
