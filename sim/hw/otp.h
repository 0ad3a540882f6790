// Hollywood one-time-programmable memory: banks of 32 big-endian words behind a command
// register (offset 0) and a data register (offset 4).  Writing 0x80000000 | bank << 8 | word to
// the command register latches that word into the data register; a command for a bank the chip
// does not have latches all ones.  Contents are fixed for the run: a file of exactly banks x 128
// bytes, or the defaults.
#pragma once

#include "sim/hw/mmio_block.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class hollywood_otp : public mmio_block {
public:
    static constexpr uint32_t reg_command = 0x00;
    static constexpr uint32_t reg_data = 0x04;
    static constexpr uint32_t command_read = 0x80000000;
    static constexpr uint32_t block_size = 0x08;
    static constexpr unsigned bank_bytes = 128;

    explicit hollywood_otp(unsigned banks = 1);

    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;

    // Replaces the contents with the file's; false (contents unchanged) with the reason in
    // `error` when the file cannot be read or its size is not banks x 128 bytes.
    bool load(const char *path, std::string &error);
    void set_contents(const std::vector<uint8_t> &bytes); // exactly size() bytes
    uint32_t word(unsigned index) const;                   // index = bank * 32 + word
    unsigned size() const { return (unsigned)mem_.size(); }

    // The defaults: a fixed pattern, the same on every run.
    static std::vector<uint8_t> default_contents(unsigned banks);

private:
    unsigned banks_;
    std::vector<uint8_t> mem_;
    uint32_t command_ = 0;
    uint32_t data_ = 0;
};

} // namespace sim
