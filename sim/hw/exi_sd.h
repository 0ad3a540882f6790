// An SD card in SPI mode behind an adapter in a memory-card slot: an EXI device whose card is
// wiisim's SD card (sim/hw/sd_card.h), with its image, registers, states and busy times, spoken
// to over the SPI wire protocol instead of the SD bus.
//
// The card starts in SD bus mode and answers nothing (0xff) until it sees CMD0 with its chip
// select asserted; it is then in SPI mode until power-off.  Every command is six bytes
// (0x40 | index, the argument most significant byte first, CRC7 << 1 | 1) sent with the chip
// select asserted; its response follows after one 0xff byte:
//   R1  one status byte: 0x01 in the idle state, 0x02 erase reset, 0x04 illegal command,
//       0x08 command CRC error, 0x10 erase sequence error, 0x20 address error, 0x40 parameter
//       error (the card's out-of-range, block-length and write-protect errors)
//   R1b R1, then 0x00 bytes while the card programs or erases
//   R2  R1 and a second byte (CMD13: the card status's error bits)
//   R3  R1 and the OCR (CMD58); R7 R1 and the interface condition (CMD8)
// The commands: CMD0, CMD8, CMD55/ACMD41 (ready after the card's busy answers; no voltage
// window is sent in SPI mode), CMD58, CMD59 (CRC checking on and off, off at reset; CMD0 and
// CMD8 are always checked), CMD9 and CMD10 (the CSD and CID as 16-byte data blocks), CMD13,
// CMD16, CMD17/18, CMD24/25, CMD12, CMD23, CMD32/33/38, CMD6 and ACMD13/22/23/51.  Any other
// index, or a command the card's state does not allow, is R1 with the illegal-command bit.
//
// Data blocks from the card: after the R1, one 0xff byte, the start token 0xfe, the block and
// its CRC16 (big-endian); a multiple-block read goes on block after block until a command
// (CMD12) arrives.  Data blocks to the card: the token 0xfe (CMD24) or 0xfc (CMD25), the
// block, its CRC16; the card answers 0xe5 (accepted), 0xeb (CRC error, with CRC checking on:
// nothing written) or 0xed (write error), then 0x00 bytes while it programs.  The stop token
// 0xfd ends a multiple-block write: one byte, then busy.  Every accepted block is in the image
// file before its data response.  With the chip select released the card drives 0xff.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "sim/hw/clock.h"
#include "sim/hw/exi_device.h"
#include "sim/hw/sd_card.h"

namespace sim {

class exi_sd : public exi_device {
public:
    exi_sd(sd_image &image, const event_clock &clock, uint64_t ticks_per_second);

    void select(bool asserted) override;
    uint8_t exchange(uint8_t out) override;

    sd_card &card() { return card_; }
    bool spi_mode() const { return spi_; }
    bool crc_checking() const { return crc_on_; }

    // Faults for tests: the card's output runs this many bits (0-7) late, 1 bits before it;
    // a 0x00 byte comes before the start token of read blocks; the next written blocks are
    // answered with a CRC error; the card answers this many more commands, then nothing (0xff:
    // nothing taken; -1: never); the card is busy whenever busy could be shown.
    unsigned late_bits = 0;
    bool zero_before_token = false;
    unsigned crc_error_blocks = 0;
    int silent_after = -1;
    bool stuck_busy = false;
    // For tests: every command frame taken (six bytes), and every written block with its CRC.
    std::vector<std::vector<uint8_t>> *frames = nullptr;
    std::vector<std::vector<uint8_t>> *blocks = nullptr;

private:
    enum class phase : uint8_t { command, reading, write_token, write_data, stopping };

    void command(unsigned index, uint32_t arg, uint8_t crc);
    void respond_r1(uint8_t r1);
    uint8_t r1_of(uint32_t status) const;
    uint8_t spi_state_bits() const;
    void send_data(const std::vector<uint8_t> &block);
    void queue_read_block();
    void take_block();
    bool busy() const { return stuck_busy || card_.busy(); }
    uint8_t drive();

    sd_card card_;
    bool spi_ = false;
    bool selected_ = false;
    bool crc_on_ = false;
    bool idle_ = true;         // the SPI idle bit: set until ACMD41 finds the card ready
    bool app_pending_ = false; // the last command was CMD55
    bool silent_ = false;      // the card stopped answering (silent_after)
    uint16_t rca_ = 0;         // the address the card took when it left identification
    phase phase_ = phase::command;
    uint8_t cmd_[6] = {};
    unsigned cmd_len_ = 0;
    std::deque<uint8_t> out_;  // bytes the card drives next
    bool busy_after_ = false;  // 0x00 while busy once the queued bytes are out
    std::vector<uint8_t> block_; // a written block being received, with its CRC
    bool multi_write_ = false;
    unsigned carry_ = 0xff;    // the late bits of the previous byte
};

} // namespace sim
