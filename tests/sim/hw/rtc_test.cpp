// The RTC/SRAM chip through the byte exchanges of EXI cycles, as the clock driver and the EXI
// probe perform them, and the SRAM guard register.
#include "sim/hw/rtc.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace sim;

namespace {

// Clock ticks per virtual second, handed to the chip so that its counter steps once per this many
// ticks.
constexpr uint64_t tps = 60750000;

// The chip takes the clock by name and the guard by address, so both are declared ahead of it:
// members are built in declaration order and destroyed in reverse. Each test starts with the
// counter at 86400.
struct rtc : ::testing::Test {
    event_clock clock;
    hollywood_srnprot prot;
    rtc_sram chip{clock, tps, 86400, &prot};

    // A register access as the driver sends it: two 4-byte immediate cycles under one select.
    uint32_t read_reg(uint32_t reg)
    {
        chip.select(true);
        // The register number sits above the low byte and bit 31 stays clear for a read; the
        // counter's command goes out as 0x20 0x00 0x00 0x00.
        chip.transfer(reg << 8, 4);
        uint32_t v = chip.transfer(0, 4);
        chip.select(false);
        return v;
    }
    void write_reg(uint32_t reg, uint32_t v)
    {
        chip.select(true);
        // Bit 31 turns the same command into a write, so the next four bytes are taken as data.
        chip.transfer(reg << 8 | 0x80000000, 4);
        chip.transfer(v, 4);
        chip.select(false);
    }
    // The driver's bias read: open the guard, read, restore.
    uint32_t read_bias()
    {
        uint32_t old = prot.read(0, 4);
        // 0x7bf is the value that opens the guard. If it is already open, both writes are skipped
        // and it stays open.
        if (old != 0x7bf)
            prot.write(0, 4, 0x7bf);
        uint32_t b = read_reg(rtc_sram::reg_bias);
        if (old != 0x7bf)
            prot.write(0, 4, old);
        return b;
    }
};

TEST_F(rtc, counter_reads_start_time_plus_virtual_seconds)
{
    EXPECT_EQ(read_reg(rtc_sram::reg_counter), 86400u);
    // One tick short of a full second must not show; the single tick after it completes the
    // second.
    clock.advance(tps - 1);
    EXPECT_EQ(read_reg(rtc_sram::reg_counter), 86400u);
    clock.advance(1);
    EXPECT_EQ(read_reg(rtc_sram::reg_counter), 86401u);
    clock.advance(59 * tps);
    EXPECT_EQ(read_reg(rtc_sram::reg_counter), 86460u);
}

TEST_F(rtc, set_time_writes_counter_which_keeps_counting)
{
    write_reg(rtc_sram::reg_counter, 0);
    EXPECT_EQ(read_reg(rtc_sram::reg_counter), 0u);
    clock.advance(3 * tps);
    EXPECT_EQ(read_reg(rtc_sram::reg_counter), 3u);
}

TEST_F(rtc, calendar_time_is_bias_plus_counter)
{
    chip.set_bias(0x386d4380); // 2000-01-01 00:00:00
    // The bias is set first because the counter holds the calendar time less the bias, here 86400.
    chip.set_calendar_time(0x386d4380 + 86400);
    EXPECT_EQ(read_reg(rtc_sram::reg_counter), 86400u);
    EXPECT_EQ(read_bias() + read_reg(rtc_sram::reg_counter), 0x386d4380u + 86400u);
}

TEST_F(rtc, counter_read_sends_command_bytes)
{
    // The first four bytes are the command 0x20 0x00 0x00 0x00; the chip answers in the next.
    chip.select(true);
    for (uint8_t b : {0x20, 0x00, 0x00, 0x00})
        chip.exchange(b);
    // Bytes arrive most significant first: 86400 is 0x00015180, so 0x00 0x01 0x51 0x80.
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v = v << 8 | chip.exchange(0);
    chip.select(false);
    EXPECT_EQ(v, 86400u);
}

TEST_F(rtc, bias_is_readable_only_through_the_guard)
{
    // The model's own setter works with the guard closed; only register access goes through the
    // guard.
    chip.set_bias(0x386d4380);
    EXPECT_EQ(read_reg(rtc_sram::reg_bias), 0u) << "hidden while the guard is closed";
    EXPECT_EQ(read_bias(), 0x386d4380u);
    EXPECT_EQ(prot.read(0, 4), 0u) << "the driver restored the guard";
    write_reg(rtc_sram::reg_bias, 1); // dropped while closed
    EXPECT_EQ(read_bias(), 0x386d4380u);
    prot.write(0, 4, 0x7bf);
    write_reg(rtc_sram::reg_bias, 0x12345678);
    EXPECT_EQ(read_reg(rtc_sram::reg_bias), 0x12345678u);
}

TEST_F(rtc, machine_without_guard_reads_sram_directly)
{
    rtc_sram gc(clock, tps, 0, nullptr);
    gc.set_bias(42);
    gc.select(true);
    gc.transfer(rtc_sram::reg_bias << 8, 4);
    EXPECT_EQ(gc.transfer(0, 4), 42u);
}

TEST_F(rtc, control_register_reports_status_bits)
{
    EXPECT_EQ(read_reg(rtc_sram::reg_control0), 0u);
    chip.set_control0(0xa00);
    EXPECT_EQ(read_reg(rtc_sram::reg_control0), 0xa00u);
    write_reg(rtc_sram::reg_control0, 0); // read-only
    EXPECT_EQ(read_reg(rtc_sram::reg_control0), 0xa00u);
}

TEST_F(rtc, identify_cycle_reads_chip_id)
{
    // Select, write two zero bytes, read four.
    chip.select(true);
    // Just two command bytes are sent before the read, so the id appears where a full command
    // would still be under way.
    chip.transfer(0, 2);
    uint32_t id = chip.transfer(0, 4);
    chip.select(false);
    EXPECT_EQ(id, rtc_sram::chip_id);
}

TEST_F(rtc, streaming_reads_continue_with_next_register_and_unknown_reads_all_ones)
{
    prot.write(0, 4, 0x7bf);
    write_reg(rtc_sram::reg_sram, 0x01020304);
    // Register numbers count 4-byte words, so adding 1 addresses the next word and a streaming
    // read runs on into it.
    write_reg(rtc_sram::reg_sram + 1, 0x05060708);
    chip.select(true);
    chip.transfer(rtc_sram::reg_sram << 8, 4);
    EXPECT_EQ(chip.transfer(0, 4), 0x01020304u);
    EXPECT_EQ(chip.transfer(0, 4), 0x05060708u);
    chip.select(false);

    testing::internal::CaptureStderr();
    EXPECT_EQ(read_reg(0x123456), 0xffffffffu);
    EXPECT_EQ(read_reg(0x123456), 0xffffffffu);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("0x123456"), std::string::npos);
    // First and last match coincide only for a single occurrence; the check before it rules out
    // both being npos.
    EXPECT_EQ(err.find("0x123456"), err.rfind("0x123456")) << "reported once";
}

TEST_F(rtc, sram_block_moves_by_dma)
{
    prot.write(0, 4, 0x7bf);
    uint8_t out[32];
    for (unsigned i = 0; i < 32; i++)
        out[i] = (uint8_t)(i * 7);
    chip.select(true);
    // The command still goes as an immediate transfer; DMA carries only the data, under the same
    // select.
    chip.transfer(rtc_sram::reg_sram << 8 | 0x80000000, 4);
    chip.dma(out, 32, true);
    chip.select(false);
    // Looks at the last byte in the chip's memory directly, so a write and read that were wrong in
    // the same way could not pass unnoticed.
    EXPECT_EQ(chip.sram()[31], out[31]);
    uint8_t in[32] = {};
    chip.select(true);
    chip.transfer(rtc_sram::reg_sram << 8, 4);
    chip.dma(in, 32, false);
    chip.select(false);
    EXPECT_EQ(0, memcmp(in, out, 32));
}

TEST_F(rtc, deselect_mid_write_drops_it)
{
    write_reg(rtc_sram::reg_counter, 500);
    chip.select(true);
    chip.transfer(rtc_sram::reg_counter << 8 | 0x80000000, 4);
    // Only two of the four data bytes are sent before deselect, so the register keeps 500.
    chip.transfer(0x1234, 2);
    chip.select(false);
    EXPECT_EQ(read_reg(rtc_sram::reg_counter), 500u);
}

} // namespace
