// A machine with an SD card in its slot, whose image is a temporary file, driven through the
// SD host controller's registers at the machine table's address as a driver drives them:
// 32-bit writes, sub-word reads at the swapped lanes.  Time moves only when a helper waits.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim/machine/machine.h"

namespace sdtest {

using namespace sim;

// Register offsets and bits of the standard.
enum : uint32_t {
    SDMA = 0x00, BLOCK = 0x04, ARG = 0x08, CMD = 0x0c, RESP0 = 0x10, RESP3 = 0x1c, DATA = 0x20, PRESENT = 0x24,
    HOST = 0x28, CLOCK = 0x2c, STATUS = 0x30, STATUS_EN = 0x34, SIGNAL_EN = 0x38, ACMD = 0x3c, CAPS = 0x40,
    ADMA_ERROR = 0x54, ADMA = 0x58, SLOT = 0xfc,
};
// Command register flags: response kinds with their checks, data present.
enum : uint32_t {
    RSP_NONE = 0x00, RSP_R2 = 0x09, RSP_R1 = 0x1a, RSP_R1B = 0x1b, RSP_R3 = 0x02, RSP_R4 = 0x02, RSP_R5 = 0x1a,
    RSP_R6 = 0x1a, RSP_R7 = 0x1a,
    F_DATA = 0x20,
};
// Transfer mode.
enum : uint32_t { TM_DMA = 0x1, TM_COUNT = 0x2, TM_ACMD12 = 0x4, TM_ACMD23 = 0x8, TM_READ = 0x10, TM_MULTI = 0x20 };
constexpr uint32_t INT_CMD = 0x1, INT_XFER = 0x2, INT_DMA = 0x8, INT_BWR = 0x10, INT_BRD = 0x20, INT_INS = 0x40,
                   INT_REM = 0x80, INT_CARD = 0x100, INT_ERR = 0x8000, INT_CTO = 0x10000, INT_CEND = 0x40000, INT_DTO = 0x100000,
                   INT_DCRC = 0x200000, INT_DEND = 0x400000, INT_ACMD = 0x1000000, INT_ADMA = 0x2000000;
constexpr uint32_t caps_adma2 = sdhci::default_caps | 1u << 19;
constexpr uint32_t caps_pio = sdhci::default_caps & ~(1u << 22);

constexpr uint32_t buf_mem = 0x00100000; // guest buffers in MEM1
constexpr uint32_t buf_mem2 = 0x10200000; // and in MEM2

// The byte the fixture's image holds at offset `off` of block `block` (blocks below
// pattern_blocks; the rest is a hole that reads 0).
inline uint8_t pattern(uint64_t block, unsigned off) { return uint8_t(block * 37 + off * 5 + (off >> 8)); }
constexpr uint64_t pattern_blocks = 256;

struct card_fixture {
    std::string path;
    std::unique_ptr<machine> m;
    uint32_t base = window("sdhci").base;
    uint16_t rca = 0;
    std::string open_error;

    // sdio: the slot holds wiisim's SDIO card with this SD card as its memory part (a combo card).
    // power_cut: machine_config::sd_power_cut.
    explicit card_fixture(uint64_t size = 64ull << 20, bool write_protect = false, uint32_t caps = sdhci::default_caps,
                          bool sdio = false, int64_t power_cut = -1)
    {
        char name[] = "/tmp/wiisim-sd-XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, off_t(size)), 0);
        std::vector<uint8_t> b(pattern_blocks * 512);
        for (uint64_t blk = 0; blk < pattern_blocks; blk++)
            for (unsigned i = 0; i < 512; i++)
                b[blk * 512 + i] = pattern(blk, i);
        if (size >= b.size())
            EXPECT_EQ(pwrite(fd, b.data(), b.size(), 0), ssize_t(b.size()));
        close(fd);
        path = name;
        machine_config c;
        c.gecko_out = [](uint8_t) {};
        c.sd = sd_image::open(path, write_protect, open_error);
        EXPECT_TRUE(c.sd) << open_error;
        c.sd_caps = caps;
        c.sdio = sdio;
        c.sd_power_cut = power_cut;
        m = std::make_unique<machine>(c);
    }
    ~card_fixture()
    {
        m.reset();
        unlink(path.c_str());
    }

    uint32_t rd(uint32_t off, unsigned width = 4)
    {
        uint32_t v = 0;
        EXPECT_TRUE(m->mmio_read(base + off, width, v));
        return v;
    }
    void wr(uint32_t off, uint32_t v) { EXPECT_TRUE(m->mmio_write(base + off, 4, v)); }
    uint64_t ticks_per_ms() const { return cpu_table.timebase_frequency / 1000; }

    // Advances virtual time until a status bit of `bits` is set (or `ms` pass); the status.
    uint32_t wait(uint32_t bits, uint64_t ms = 5000)
    {
        uint64_t until = m->clock().now() + ms * ticks_per_ms();
        while (!(rd(STATUS) & bits) && m->clock().now() < until) {
            uint64_t next = m->clock().next_due();
            m->clock().advance_to(std::min(next == UINT64_MAX ? until : next, until));
        }
        return rd(STATUS);
    }
    void ack(uint32_t bits = 0xffffffff) { wr(STATUS, bits); }
    void idle_for(uint64_t us) { m->clock().advance(us * cpu_table.timebase_frequency / 1000000); }

    // Power at 3.3 V, the clock at base / (2 * div) (0: base), every interrupt enabled to
    // latch and signal, the data time-out short.
    void power_up(unsigned div = 0x40)
    {
        wr(HOST, 0x0e << 8);
        wr(HOST, 0x0f << 8);
        wr(CLOCK, div << 8 | 1);
        EXPECT_TRUE(rd(CLOCK) & 2) << "internal clock stable";
        wr(CLOCK, div << 8 | 5 | 2 << 16);
        wr(STATUS_EN, 0x03ff01ff);
        wr(SIGNAL_EN, 0x03ff01ff);
    }
    void set_clock(unsigned div)
    {
        uint32_t c = rd(CLOCK) & 0x00ff0000;
        wr(CLOCK, c | div << 8 | 5);
    }

    // One command: argument, then transfer mode and command in one write; waits for command
    // complete or an error and returns the status (the command bits acknowledged).
    uint32_t cmd(unsigned index, uint32_t arg, uint32_t flags, uint32_t mode = 0)
    {
        wr(ARG, arg);
        wr(CMD, (index << 8 | flags) << 16 | mode);
        uint32_t s = wait(INT_CMD | INT_ERR);
        ack(INT_CMD | 0x000f0000);
        return s;
    }
    uint32_t acmd(unsigned index, uint32_t arg, uint32_t flags, uint32_t mode = 0)
    {
        uint32_t s = cmd(55, uint32_t(rca) << 16, RSP_R1);
        EXPECT_EQ(s & INT_ERR, 0u) << "CMD55";
        EXPECT_TRUE(rd(RESP0) & 0x20) << "APP_CMD";
        return cmd(index, arg, flags, mode);
    }

    // Part of the SD initialisation: idle, interface condition, operating condition until
    // ready, identification, address, selection.  Returns the OCR.
    uint32_t identify()
    {
        EXPECT_EQ(cmd(0, 0, RSP_NONE) & INT_ERR, 0u);
        EXPECT_EQ(cmd(8, 0x1aa, RSP_R7) & INT_ERR, 0u);
        uint32_t ocr = 0;
        for (int i = 0; i < 10 && !(ocr & 0x80000000); i++) {
            acmd(41, 0x40ff8000, RSP_R3);
            ocr = rd(RESP0);
        }
        EXPECT_TRUE(ocr & 0x80000000);
        EXPECT_EQ(cmd(2, 0, RSP_R2) & INT_ERR, 0u);
        EXPECT_EQ(cmd(3, 0, RSP_R6) & INT_ERR, 0u);
        rca = uint16_t(rd(RESP0) >> 16);
        EXPECT_EQ(cmd(7, uint32_t(rca) << 16, RSP_R1B) & INT_ERR, 0u);
        wait(INT_XFER);
        ack(INT_XFER);
        return ocr;
    }
    // Identified, 4-bit bus on both sides, at the given clock.
    void ready(unsigned div = 0)
    {
        power_up();
        identify();
        acmd(6, 2, RSP_R1);
        wr(HOST, rd(HOST) | 0x2);
        set_clock(div);
    }

    // Reads `bytes` through the data port after buffer read ready.
    std::vector<uint8_t> pio_read(size_t bytes)
    {
        std::vector<uint8_t> out;
        EXPECT_TRUE(wait(INT_BRD | INT_ERR) & INT_BRD);
        ack(INT_BRD);
        for (size_t i = 0; i < bytes; i += 4) {
            uint32_t w = rd(DATA);
            for (unsigned k = 0; k < 4 && i + k < bytes; k++)
                out.push_back(uint8_t(w >> (8 * k)));
        }
        return out;
    }
    void pio_write(const std::vector<uint8_t> &bytes)
    {
        EXPECT_TRUE(wait(INT_BWR | INT_ERR) & INT_BWR);
        ack(INT_BWR);
        for (size_t i = 0; i < bytes.size(); i += 4) {
            uint32_t w = 0;
            for (unsigned k = 0; k < 4 && i + k < bytes.size(); k++)
                w |= uint32_t(bytes[i + k]) << (8 * k);
            wr(DATA, w);
        }
    }

    std::vector<uint8_t> file_bytes(uint64_t offset, size_t len)
    {
        std::vector<uint8_t> b(len);
        int fd = open(path.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, b.data(), len, off_t(offset)), ssize_t(len));
        close(fd);
        return b;
    }
    std::vector<uint8_t> mem(uint32_t pa, size_t len)
    {
        std::vector<uint8_t> b(len);
        EXPECT_TRUE(m->copy_out(pa, b.data(), len));
        return b;
    }
    std::vector<uint8_t> expected_block(uint64_t block)
    {
        std::vector<uint8_t> b(512, 0);
        if (block < pattern_blocks)
            for (unsigned i = 0; i < 512; i++)
                b[i] = pattern(block, i);
        return b;
    }
};

// Bits [start, start + size) of a register of 128 bits as the controller shows an R2
// response: card bits 127:8 in the four response words, bits 39:8 in the first.
inline uint32_t r2_field(const uint32_t resp[4], unsigned start, unsigned size)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < size; i++) {
        unsigned bit = start + i - 8;
        v |= ((resp[bit / 32] >> (bit % 32)) & 1) << i;
    }
    return v;
}

// Bits [start, start + size) of a register sent most significant byte first.
inline uint32_t be_field(const std::vector<uint8_t> &reg, unsigned start, unsigned size)
{
    unsigned total = unsigned(reg.size()) * 8;
    uint32_t v = 0;
    for (unsigned i = 0; i < size; i++) {
        unsigned bit = start + i, byte = (total - 1 - bit) / 8;
        v |= ((reg[byte] >> (bit % 8)) & 1u) << i;
    }
    return v;
}

} // namespace sdtest
