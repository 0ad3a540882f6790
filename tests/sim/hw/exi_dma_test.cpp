// DMA on wiisim's EXI controller: MAR and LENGTH keep their 32-byte-aligned bits, CR = 3 moves
// LENGTH bytes from the selected device to memory (the device sent 0xff) and CR = 7 from memory
// to the device, either RAM bank; CR bit 0 reads 1 for the bytes' time at the channel's clock,
// then the transfer-complete bit is pending and, enabled, raises the line.  A range outside RAM
// moves nothing.
#include "sim/hw/exi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace sim;

namespace {

constexpr uint64_t tps = 60750000;
constexpr uint32_t mem2 = 0x10000000;

// Two RAM banks as on the console: MEM1 at 0 and MEM2 at 0x10000000, 64 KiB of each here.
struct two_banks : dma_port {
    std::vector<uint8_t> bank[2] = {std::vector<uint8_t>(0x10000), std::vector<uint8_t>(0x10000)};
    uint8_t *at(uint32_t pa, uint32_t len)
    {
        for (unsigned b = 0; b < 2; b++) {
            uint32_t base = b ? mem2 : 0;
            if (pa >= base && uint64_t(pa) + len <= base + bank[b].size())
                return bank[b].data() + (pa - base);
        }
        return nullptr;
    }
    bool dma_read(uint32_t pa, void *dst, uint32_t len) override
    {
        uint8_t *p = at(pa, len);
        return p && (std::memcpy(dst, p, len), true);
    }
    bool dma_write(uint32_t pa, const void *src, uint32_t len) override
    {
        uint8_t *p = at(pa, len);
        return p && (std::memcpy(p, src, len), true);
    }
    bool dma_reaches(uint32_t pa, uint32_t len) override { return at(pa, len) != nullptr; }
};

// Drives byte n of the selection as n ^ 0x5a and keeps what it is sent.
struct device_bytes : exi_device {
    std::vector<uint8_t> sent;
    unsigned n = 0;
    void select(bool asserted) override
    {
        if (asserted)
            n = 0;
    }
    uint8_t exchange(uint8_t out) override
    {
        sent.push_back(out);
        return uint8_t(n++ ^ 0x5a);
    }
};

struct exi_dma : ::testing::Test {
    event_clock clock;
    two_banks ram;
    exi ctl{&clock, tps, &ram};
    device_bytes dev;

    // Channel 2 (no memory-card slot), chip select 0, clock code 4 (16 MHz).
    void SetUp() override
    {
        ctl.attach(2, 0, &dev);
        reg(0, 4 << 4 | 1 << 7);
    }
    void reg(unsigned r, uint32_t v) { ctl.write(2 * EXI_CHANNEL_STRIDE + r, 4, v); }
    uint32_t reg(unsigned r) { return ctl.read(2 * EXI_CHANNEL_STRIDE + r, 4); }
    static std::vector<uint8_t> driven(unsigned len)
    {
        std::vector<uint8_t> v(len);
        for (unsigned i = 0; i < len; i++)
            v[i] = uint8_t(i ^ 0x5a);
        return v;
    }
};

TEST_F(exi_dma, a_read_fills_mem2_takes_the_bytes_time_and_then_completes)
{
    reg(0x04, mem2 + 0x40 + 0x1f); // the low five bits are dropped
    reg(0x08, 96 + 0x1f);
    EXPECT_EQ(reg(0x04), mem2 + 0x40);
    EXPECT_EQ(reg(0x08), 96u);
    reg(0, reg(0) | EXI_CSR_TCINTMASK);
    reg(0x0c, 3);
    // 96 bytes at 16 MHz: 48 us.
    uint64_t ticks = 96 * 8 * tps / 16000000;
    clock.advance(ticks - 1);
    EXPECT_EQ(reg(0x0c) & EXI_CR_TSTART, 1u);
    EXPECT_FALSE(reg(0) & EXI_CSR_TCINT);
    EXPECT_FALSE(ctl.irq.level());
    clock.advance(1);
    EXPECT_EQ(reg(0x0c) & EXI_CR_TSTART, 0u);
    EXPECT_TRUE(reg(0) & EXI_CSR_TCINT);
    EXPECT_TRUE(ctl.irq.level());
    EXPECT_EQ(std::vector<uint8_t>(ram.bank[1].begin() + 0x40, ram.bank[1].begin() + 0x40 + 96), driven(96));
    EXPECT_EQ(ram.bank[1][0x3f], 0);
    EXPECT_EQ(ram.bank[1][0x40 + 96], 0);
    EXPECT_EQ(dev.sent, std::vector<uint8_t>(96, 0xff));
    // Acknowledging the completion drops the line.
    reg(0, (reg(0) & ~0x80au) | EXI_CSR_TCINT);
    EXPECT_FALSE(reg(0) & EXI_CSR_TCINT);
    EXPECT_FALSE(ctl.irq.level());
}

TEST_F(exi_dma, a_write_sends_mem1_bytes_to_the_device)
{
    for (unsigned i = 0; i < 64; i++)
        ram.bank[0][0x100 + i] = uint8_t(i * 3 + 1);
    reg(0x04, 0x100);
    reg(0x08, 64);
    reg(0x0c, 7);
    clock.advance(64 * 8 * tps / 16000000);
    EXPECT_EQ(reg(0x0c) & EXI_CR_TSTART, 0u);
    EXPECT_TRUE(reg(0) & EXI_CSR_TCINT);
    // Not enabled: no interrupt.
    EXPECT_FALSE(ctl.irq.level());
    EXPECT_EQ(dev.sent, std::vector<uint8_t>(ram.bank[0].begin() + 0x100, ram.bank[0].begin() + 0x140));
}

TEST_F(exi_dma, a_range_outside_ram_moves_nothing_and_still_completes)
{
    struct row {
        uint32_t mar;
        uint32_t cr;
    } rows[] = {
        {0x01000000, 3}, // between the banks
        {mem2 + 0xffe0, 3}, // running past MEM2's end
        {0x01000000, 7},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.mar);
        dev.sent.clear();
        auto before = ram.bank;
        reg(0x04, r.mar);
        reg(0x08, 64);
        reg(0x0c, r.cr);
        clock.advance(64 * 8 * tps / 16000000);
        EXPECT_EQ(reg(0x0c) & EXI_CR_TSTART, 0u);
        EXPECT_EQ(ram.bank[0], before[0]);
        EXPECT_EQ(ram.bank[1], before[1]);
        // A refused read from memory sends the idle level.
        EXPECT_EQ(dev.sent, std::vector<uint8_t>(64, 0xff));
    }
}

} // namespace
