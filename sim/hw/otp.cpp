// Hollywood OTP memory.
#include "sim/hw/otp.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

// Models a word memory that is read in two steps: a command write picks a word and latches it,
// then a read of the data register returns the latched value. Bytes are kept in big-endian order
// and word() assembles them for the command path. Replacing the contents through load() or
// set_contents() leaves an already latched word as it was. A bank count of 0 is taken as 1.
hollywood_otp::hollywood_otp(unsigned banks)
    : mmio_block("hollywood-otp"), banks_(banks ? banks : 1), mem_(default_contents(banks_))
{
}

std::vector<uint8_t> hollywood_otp::default_contents(unsigned banks)
{
    // Word i holds 0x0770 << 16 | i, a recognisable value that differs per word.
    std::vector<uint8_t> m(banks * bank_bytes);
    for (unsigned i = 0; i < m.size() / 4; i++) {
        uint32_t w = 0x07700000u | i;
        for (unsigned b = 0; b < 4; b++)
            m[4 * i + b] = (uint8_t)(w >> (24 - 8 * b));
    }
    return m;
}

uint32_t hollywood_otp::word(unsigned index) const
{
    if (index >= mem_.size() / 4)
        return 0xffffffff;
    const uint8_t *p = &mem_[4 * index];
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void hollywood_otp::set_contents(const std::vector<uint8_t> &bytes)
{
    assert(bytes.size() == mem_.size());
    mem_ = bytes;
}

bool hollywood_otp::load(const char *path, std::string &error)
{
    std::FILE *f = std::fopen(path, "rb");
    if (!f) {
        error = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    // One byte more than needed, so that a file that is too long gives n == size + 1 without being
    // read to its end: with one bank, 129 bytes are requested and a count of 128 passes.
    std::vector<uint8_t> bytes(mem_.size() + 1);
    size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
    bool failed = std::ferror(f);
    std::fclose(f);
    if (failed) {
        error = std::string(path) + ": read error";
        return false;
    }
    if (n != mem_.size()) {
        error = std::string(path) + ": OTP contents must be exactly " +
                std::to_string(mem_.size()) + " bytes";
        return false;
    }
    bytes.resize(n);
    mem_ = bytes;
    return true;
}

uint32_t hollywood_otp::read(uint32_t offset, unsigned width)
{
    if (!word_access(offset, width, false))
        return open_bus_value(width);
    switch (offset) {
    case reg_command:
        return command_;
    case reg_data:
        return data_;
    default:
        return open_bus(offset, width, false);
    }
}

void hollywood_otp::write(uint32_t offset, unsigned width, uint32_t value)
{
    if (!word_access(offset, width, true))
        return;
    if (offset != reg_command) { // the data register is read-only
        open_bus(offset, width, true);
        return;
    }
    command_ = value;
    if (!(value & command_read))
        return;
    // The mask drops the read flag, which the shift has moved to bit 23. For example 0x80000105
    // gives bank 1, word 5: index 37 with two or more banks, all ones with one.
    unsigned bank = (value >> 8) & 0x7fffff;
    unsigned w = value & 31;
    data_ = bank < banks_ ? word(bank * 32 + w) : 0xffffffff;
}

} // namespace sim
