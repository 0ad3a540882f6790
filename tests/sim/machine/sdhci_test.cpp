// The SD host controller and the SD card through the machine's bus: the Hollywood bus lanes,
// the card's initialisation and registers, data against the image file's bytes, and the
// errors the standards give for a misprogramming or a failing card.  Expected figures come
// from the host controller and physical layer standards' register layouts and the machine
// table.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/resource.h>

#include "tests/sim/machine/sd_fixture.h"

using namespace sim;
using namespace sdtest;

namespace {

// Writes ADMA2 descriptors (attribute, length, address; little-endian) at pa.
void put_descriptors(machine &m, uint32_t pa, const std::vector<std::array<uint32_t, 3>> &descs)
{
    std::vector<uint8_t> b;
    for (auto &d : descs)
        for (uint32_t v : {d[0] | d[1] << 16, d[2]})
            for (unsigned i = 0; i < 4; i++)
                b.push_back(uint8_t(v >> (8 * i)));
    ASSERT_TRUE(m.copy_in(pa, b.data(), b.size()));
}

// A register field as the standard places it: its lowest bit, width, expected value, name.
struct field {
    unsigned start, size;
    uint32_t value;
    const char *name;
};
void expect_r2_fields(const uint32_t resp[4], std::initializer_list<field> fields)
{
    for (const field &f : fields)
        EXPECT_EQ(r2_field(resp, f.start, f.size), f.value) << f.name;
}
void expect_fields(const std::vector<uint8_t> &reg, std::initializer_list<field> fields)
{
    for (const field &f : fields)
        EXPECT_EQ(be_field(reg, f.start, f.size), f.value) << f.name;
}

// One block read by ADMA2 through a table of the one descriptor; the read command's status.
uint32_t adma_read(card_fixture &f, std::array<uint32_t, 3> descriptor)
{
    put_descriptors(*f.m, buf_mem, {descriptor});
    f.wr(HOST, f.rd(HOST) | 2 << 3);
    f.wr(ADMA, buf_mem);
    f.wr(BLOCK, 1 << 16 | 512);
    return f.cmd(17, 1, RSP_R1 | F_DATA, TM_DMA | TM_READ | TM_COUNT);
}

} // namespace

TEST(sdhci_bus, lanes_of_the_hollywood_bus)
{
    card_fixture f;
    f.power_up();
    f.identify();
    f.set_clock(0);
    // A byte read at 0x2a is the power control register (lane 1 of the word at 0x28), a
    // half-word at 0xfc the controller version, 2.00.
    EXPECT_EQ(f.rd(0x2a, 1), 0x0fu);
    EXPECT_EQ(f.rd(0x28), 0x0f00u);
    EXPECT_EQ(f.rd(0xfc, 2), 0x0001u);
    EXPECT_EQ(f.rd(0xfe, 2), f.rd(SLOT) & 0xffff) << "slot interrupt status";
    // Block count and block size share a word; the 16-bit registers read at r ^ 2.
    f.wr(BLOCK, 3 << 16 | 0x7200);
    EXPECT_EQ(f.rd(0x04, 2), 3u) << "block count (0x06)";
    EXPECT_EQ(f.rd(0x06, 2), 0x7200u) << "block size (0x04)";
    // Software reset (0x2f) reads 0 once done, time-out control (0x2e) and clock control
    // (0x2c) as written: a read-modify-write of the time-out byte keeps the others.
    uint32_t clk = f.rd(CLOCK);
    f.wr(CLOCK, (clk & ~0x00ff0000u) | 0x07 << 16);
    EXPECT_EQ(f.rd(0x2c, 1), 0u) << "software reset (0x2f)";
    EXPECT_EQ(f.rd(0x2d, 1), 0x07u) << "time-out control (0x2e)";
    EXPECT_EQ(f.rd(0x2c, 2), clk & 0xffff) << "clock control (0x2c)";

    // One write of 0x113a0013 to 0x0c: CMD17, R1 with checks, data, DMA read of one block
    // counted, to the SDMA address.
    f.wr(SDMA, buf_mem);
    f.wr(BLOCK, 1 << 16 | 512);
    f.wr(ARG, 5);
    f.wr(CMD, 0x113a0013);
    EXPECT_EQ(f.rd(0x0e, 2), 0x0013u) << "transfer mode (0x0c)";
    EXPECT_EQ(f.rd(0x0c, 2), 0x113au) << "command (0x0e)";
    EXPECT_TRUE(f.wait(INT_XFER | INT_ERR) & INT_XFER);
    EXPECT_EQ(f.rd(STATUS) & INT_ERR, 0u);
    EXPECT_EQ(f.mem(buf_mem, 512), f.expected_block(5));
    EXPECT_EQ(f.rd(SDMA), buf_mem + 512) << "the address moved on";

    // A half-word or byte write is open bus: nothing changes.
    EXPECT_TRUE(f.m->mmio_write(f.base + 0x2a, 2, 0));
    EXPECT_TRUE(f.m->mmio_write(f.base + 0x2a, 1, 0));
    EXPECT_EQ(f.rd(0x2a, 1), 0x0fu);
    // Offsets without a register read all ones.
    EXPECT_EQ(f.rd(0x50), 0xffffffffu);
    EXPECT_EQ(f.rd(0x80), 0xffffffffu);
}

TEST(sdhci_bus, interrupt_status_latches_by_enable_and_the_line_follows_signal_enable)
{
    card_fixture f;
    f.power_up();
    f.wr(STATUS_EN, 0x03ff01fe); // no command complete
    f.wr(SIGNAL_EN, 0);
    f.cmd(0, 0, RSP_NONE);
    f.idle_for(1000);
    EXPECT_EQ(f.rd(STATUS) & INT_CMD, 0u) << "not latched while disabled";
    f.wr(STATUS_EN, 0x03ff01ff);
    f.wr(ARG, 0);
    f.wr(CMD, (5 << 8 | RSP_R1) << 16); // no such command: time-out
    EXPECT_EQ(f.wait(INT_ERR), uint32_t(INT_ERR | INT_CTO)) << "error summary over the error bits";
    EXPECT_FALSE(f.m->sd_host().irq.level());
    f.wr(SIGNAL_EN, INT_CTO);
    EXPECT_TRUE(f.m->sd_host().irq.level());
    // The line reaches the Hollywood controller on the table's line.
    EXPECT_TRUE(f.m->hollywood().cause() & 1u << window("sdhci").irq);
    f.ack(INT_CTO);
    EXPECT_EQ(f.rd(STATUS), 0u) << "write 1 to clear, and the summary goes with the error";
    EXPECT_FALSE(f.m->sd_host().irq.level());
    // Clearing an enable bit clears what it latched.
    f.wr(CMD, (5 << 8 | RSP_R1) << 16);
    f.wait(INT_ERR);
    f.wr(STATUS_EN, 0x1ff);
    EXPECT_EQ(f.rd(STATUS), 0u);
}

TEST(sd_card, initialisation_sequence_and_registers)
{
    card_fixture f;
    f.power_up();
    EXPECT_EQ(f.cmd(0, 0, RSP_NONE), uint32_t(INT_CMD)) << "a command without response completes";
    // CMD8 echoes the voltage and check pattern.
    EXPECT_EQ(f.cmd(8, 0x1aa, RSP_R7), uint32_t(INT_CMD));
    EXPECT_EQ(f.rd(RESP0), 0x1aau);
    // CMD55 before the card has an address: R1 with the application bit.
    EXPECT_EQ(f.cmd(55, 0, RSP_R1), uint32_t(INT_CMD));
    EXPECT_EQ(f.rd(RESP0) & 0x20, 0x20u);
    // ACMD41 with argument 0 only reports the OCR: 2.7-3.6 V, busy.
    EXPECT_EQ(f.cmd(41, 0, RSP_R3), uint32_t(INT_CMD));
    EXPECT_EQ(f.rd(RESP0), 0x00ff8000u);
    // Then busy for its first answers, then ready with CCS.
    std::vector<uint32_t> answers;
    for (int i = 0; i < 5; i++) {
        f.acmd(41, 0x40ff8000, RSP_R3);
        answers.push_back(f.rd(RESP0));
        if (answers.back() & 0x80000000)
            break;
    }
    ASSERT_GE(answers.size(), 2u);
    EXPECT_EQ(answers.front() & 0x80000000, 0u) << "busy at first";
    EXPECT_EQ(answers.back(), 0xc0ff8000u) << "ready, high capacity";

    // CID (R2): manufacturer, OEM, name, revision, serial, date as the README gives them.
    EXPECT_EQ(f.cmd(2, 0, RSP_R2), uint32_t(INT_CMD));
    uint32_t cid[4];
    for (int i = 0; i < 4; i++)
        cid[i] = f.rd(RESP0 + 4 * i);
    EXPECT_EQ(cid[3] >> 24, 0u) << "card bits 127:8 fill 120 bits";
    expect_r2_fields(cid, {{120, 8, 0x74, "MID"}, {104, 16, 'W' << 8 | 'S', "OID"}, {56, 8, 0x10, "PRV"},
                           {24, 32, 0x5eed0001, "PSN"}, {12, 8, 24, "MDT year: 2024"}, {8, 4, 6, "MDT month: June"}});
    std::string name;
    for (int i = 0; i < 5; i++)
        name += char(r2_field(cid, 96 - 8 * i, 8));
    EXPECT_EQ(name, "WIISD") << "PNM";

    // CMD3: a new relative address (R6), then the CSD (version 2.0) of a 64 MiB card.
    EXPECT_EQ(f.cmd(3, 0, RSP_R6), uint32_t(INT_CMD));
    uint32_t r6 = f.rd(RESP0);
    f.rca = uint16_t(r6 >> 16);
    EXPECT_NE(f.rca, 0);
    EXPECT_EQ((r6 >> 9) & 0xf, 2u) << "identification state when CMD3 came";
    EXPECT_EQ(f.cmd(9, uint32_t(f.rca) << 16, RSP_R2), uint32_t(INT_CMD));
    uint32_t csd[4];
    for (int i = 0; i < 4; i++)
        csd[i] = f.rd(RESP0 + 4 * i);
    expect_r2_fields(csd, {{126, 2, 1, "CSD_STRUCTURE"},
                           {48, 22, 127, "C_SIZE: 64 MiB / 512 KiB - 1"},
                           {80, 4, 9, "READ_BL_LEN"},
                           {22, 4, 9, "WRITE_BL_LEN"},
                           {96, 8, 0x32, "TRAN_SPEED"},
                           {84, 12, 0x535, "CCC"},
                           {112, 8, 0x0e, "TAAC"},
                           {46, 1, 1, "ERASE_BLK_EN"},
                           {12, 2, 0, "TMP_ and PERM_WRITE_PROTECT"}});
    // An address that is not the card's gets no answer.
    EXPECT_EQ(f.cmd(9, uint32_t(f.rca + 1) << 16, RSP_R2), uint32_t(INT_ERR | INT_CTO));

    // Selected: the transfer state, R1b (not busy: transfer complete right after the response).
    EXPECT_EQ(f.cmd(7, uint32_t(f.rca) << 16, RSP_R1B) & (INT_CMD | INT_ERR), uint32_t(INT_CMD));
    EXPECT_TRUE(f.wait(INT_XFER) & INT_XFER) << "transfer complete after busy";
    f.ack();
    EXPECT_EQ(f.cmd(13, uint32_t(f.rca) << 16, RSP_R1), uint32_t(INT_CMD));
    EXPECT_EQ(f.rd(RESP0), 4u << 9 | 0x100) << "tran, ready for data, no error";

    // SCR (ACMD51, 8 bytes): version fields, bus widths, CMD23, erased bytes read 0.
    f.wr(BLOCK, 1 << 16 | 8);
    f.acmd(51, 0, RSP_R1 | F_DATA, TM_READ);
    std::vector<uint8_t> scr = f.pio_read(8);
    EXPECT_TRUE(f.wait(INT_XFER) & INT_XFER);
    f.ack();
    expect_fields(scr, {{60, 4, 0, "SCR_STRUCTURE"},
                        {56, 4, 2, "SD_SPEC"},
                        {55, 1, 0, "DATA_STAT_AFTER_ERASE"},
                        {48, 4, 5, "SD_BUS_WIDTHS: 1 and 4 bit"},
                        {47, 1, 1, "SD_SPEC3"},
                        {32, 4, 2, "CMD_SUPPORT: CMD23"}});

    // Bus width 4, then the SD Status (ACMD13, 64 bytes).
    EXPECT_EQ(f.acmd(6, 2, RSP_R1), uint32_t(INT_CMD));
    f.wr(HOST, f.rd(HOST) | 0x2);
    f.wr(BLOCK, 1 << 16 | 64);
    f.acmd(13, 0, RSP_R1 | F_DATA, TM_READ);
    std::vector<uint8_t> ssr = f.pio_read(64);
    f.wait(INT_XFER);
    f.ack();
    expect_fields(ssr, {{510, 2, 2, "DAT_BUS_WIDTH: 4 bit"},
                        {440, 8, 4, "SPEED_CLASS"},
                        {428, 4, 9, "AU_SIZE: 4 MiB"},
                        {408, 16, 1, "ERASE_SIZE"},
                        {402, 6, 1, "ERASE_TIMEOUT"},
                        {400, 2, 1, "ERASE_OFFSET"}});

    // CMD6: check mode, then a switch to high speed, then a function the card lacks.
    struct {
        uint32_t arg;
        unsigned group1, max_current;
    } switches[] = {{0x00fffff1, 1, 200}, {0x80fffff1, 1, 200}, {0x00fffff2, 0xf, 0}, {0x00ffffff, 1, 200}};
    for (auto &s : switches) {
        f.cmd(6, s.arg, RSP_R1 | F_DATA, TM_READ);
        std::vector<uint8_t> st = f.pio_read(64);
        f.wait(INT_XFER);
        f.ack();
        SCOPED_TRACE(s.arg);
        expect_fields(st, {{496, 16, s.max_current, "maximum current"},
                           {400, 16, 0x0003, "group 1 support: default and high speed"},
                           {416, 16, 0x0001, "group 2 support: default only"},
                           {376, 4, s.group1, "group 1 function"},
                           {368, 8, 1, "data structure version"}});
        EXPECT_EQ(st[13] & 2, 2);
    }
    // In high speed, the CSD says 50 Mbit/s.
    f.cmd(7, 0, RSP_NONE);
    f.cmd(9, uint32_t(f.rca) << 16, RSP_R2);
    for (int i = 0; i < 4; i++)
        csd[i] = f.rd(RESP0 + 4 * i);
    EXPECT_EQ(r2_field(csd, 96, 8), 0x5au);
}

TEST(sd_card, capacity_decides_c_size_and_the_card_kind)
{
    struct {
        uint64_t size;
        uint32_t c_size;
        const char *kind;
    } cases[] = {{1ull << 20, 1, "SDHC"}, {64ull << 20, 127, "SDHC"}, {32ull << 30, 65535, "SDHC"},
                 {64ull << 30, 131071, "SDXC"}};
    for (auto &c : cases) {
        card_fixture f(c.size);
        f.power_up();
        f.cmd(0, 0, RSP_NONE);
        f.cmd(8, 0x1aa, RSP_R7);
        for (int i = 0; i < 4; i++)
            f.acmd(41, 0x40ff8000, RSP_R3);
        f.cmd(2, 0, RSP_R2);
        f.cmd(3, 0, RSP_R6);
        f.rca = uint16_t(f.rd(RESP0) >> 16);
        f.cmd(9, uint32_t(f.rca) << 16, RSP_R2);
        uint32_t csd[4];
        for (int i = 0; i < 4; i++)
            csd[i] = f.rd(RESP0 + 4 * i);
        EXPECT_EQ(r2_field(csd, 48, 22), c.c_size) << c.size;
        EXPECT_STREQ(f.m->sd()->kind_name(), c.kind);
    }
}

TEST(sd_card, a_host_without_cmd8_or_high_capacity_never_sees_it_ready)
{
    for (bool cmd8 : {false, true}) {
        card_fixture f;
        f.power_up();
        f.cmd(0, 0, RSP_NONE);
        if (cmd8)
            f.cmd(8, 0x1aa, RSP_R7);
        for (int i = 0; i < 6; i++) {
            f.acmd(41, cmd8 ? 0x00ff8000 : 0x40ff8000, RSP_R3);
            EXPECT_EQ(f.rd(RESP0) & 0x80000000, 0u) << cmd8;
        }
    }
    // CMD8 with a voltage the card does not take: no response.
    card_fixture f;
    f.power_up();
    EXPECT_EQ(f.cmd(8, 0x2aa, RSP_R7), uint32_t(INT_ERR | INT_CTO));
}

TEST(sd_data, pio_and_multi_block_transfers_match_the_image)
{
    card_fixture f(64ull << 20, false, caps_pio);
    f.ready();
    // One block by PIO.
    f.wr(BLOCK, 1 << 16 | 512);
    EXPECT_EQ(f.cmd(17, 9, RSP_R1 | F_DATA, TM_READ | TM_COUNT), uint32_t(INT_CMD));
    EXPECT_EQ(f.rd(PRESENT) & 0x3, 0x2u) << "the data line busy, the command line free";
    EXPECT_EQ(f.pio_read(512), f.expected_block(9));
    EXPECT_TRUE(f.wait(INT_XFER) & INT_XFER);
    EXPECT_EQ(f.rd(PRESENT) & 0xf03, 0u);
    f.ack();

    // Four blocks with auto CMD12: its response is in the last word.
    f.wr(BLOCK, 4 << 16 | 512);
    f.cmd(18, 20, RSP_R1 | F_DATA, TM_READ | TM_COUNT | TM_MULTI | TM_ACMD12);
    for (uint64_t b = 20; b < 24; b++)
        EXPECT_EQ(f.pio_read(512), f.expected_block(b)) << b;
    EXPECT_TRUE(f.wait(INT_XFER | INT_ERR) & INT_XFER);
    EXPECT_EQ((f.rd(RESP3) >> 9) & 0xf, 5u) << "CMD12 found the card sending data";
    f.ack();
    EXPECT_EQ(f.cmd(13, uint32_t(f.rca) << 16, RSP_R1), uint32_t(INT_CMD));
    EXPECT_EQ((f.rd(RESP0) >> 9) & 0xf, 4u) << "back in transfer state";

    // Three blocks after an explicit CMD23: the card stops by itself.
    EXPECT_EQ(f.cmd(23, 3, RSP_R1), uint32_t(INT_CMD));
    f.wr(BLOCK, 3 << 16 | 512);
    f.cmd(18, 30, RSP_R1 | F_DATA, TM_READ | TM_COUNT | TM_MULTI);
    for (uint64_t b = 30; b < 33; b++)
        EXPECT_EQ(f.pio_read(512), f.expected_block(b)) << b;
    EXPECT_TRUE(f.wait(INT_XFER | INT_ERR) & INT_XFER);
    f.ack();
    f.cmd(13, uint32_t(f.rca) << 16, RSP_R1);
    EXPECT_EQ((f.rd(RESP0) >> 9) & 0xf, 4u);

    // Written by PIO with auto CMD23 (argument 2 in the word at 0x00): each block is in the
    // file when transfer complete comes, and not before the first one went out.
    std::vector<uint8_t> data(2 * 512);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 13 + 1);
    f.wr(SDMA, 2);
    f.wr(BLOCK, 2 << 16 | 512);
    f.cmd(25, 100, RSP_R1 | F_DATA, TM_COUNT | TM_MULTI | TM_ACMD23);
    EXPECT_NE(f.file_bytes(100 * 512, 512), std::vector<uint8_t>(data.begin(), data.begin() + 512));
    f.pio_write(std::vector<uint8_t>(data.begin(), data.begin() + 512));
    f.pio_write(std::vector<uint8_t>(data.begin() + 512, data.end()));
    uint32_t st = f.wait(INT_XFER | INT_ERR);
    EXPECT_EQ(st & (INT_XFER | INT_ERR), uint32_t(INT_XFER));
    EXPECT_EQ(f.file_bytes(100 * 512, data.size()), data);
    f.ack();
    // ACMD22: both blocks went in well.
    f.wr(BLOCK, 1 << 16 | 4);
    f.acmd(22, 0, RSP_R1 | F_DATA, TM_READ);
    EXPECT_EQ(f.pio_read(4), (std::vector<uint8_t>{0, 0, 0, 2}));
    f.wait(INT_XFER);
}

TEST(sd_data, a_write_holds_dat0_low_until_transfer_complete)
{
    card_fixture f(64ull << 20, false, caps_pio);
    f.ready();
    f.wr(BLOCK, 1 << 16 | 512);
    f.cmd(24, 7, RSP_R1 | F_DATA, TM_COUNT);
    std::vector<uint8_t> data(512, 0xa5);
    f.pio_write(data);
    // Once the block went out the card programs: DAT0 low, no transfer complete yet; the
    // block is in the file already.
    bool saw_busy = false;
    while (!(f.rd(STATUS) & (INT_XFER | INT_ERR))) {
        if (!(f.rd(PRESENT) & 0x100000)) {
            saw_busy = true;
            EXPECT_EQ(f.file_bytes(7 * 512, 512), data);
            EXPECT_EQ(f.rd(PRESENT) & 0x2, 0x2u);
        }
        f.idle_for(1);
    }
    EXPECT_TRUE(saw_busy);
    EXPECT_EQ(f.rd(STATUS) & INT_ERR, 0u);
    EXPECT_TRUE(f.rd(PRESENT) & 0x100000) << "DAT0 high again";
}

TEST(sd_data, sdma_pauses_at_its_boundary_and_resumes_at_the_rewritten_address)
{
    card_fixture f;
    f.ready();
    // Boundary 4 KiB (field 0): from 1 KiB below a boundary, two blocks reach it.
    const uint32_t start = buf_mem + 0x1000 - 1024, elsewhere = buf_mem2;
    f.wr(SDMA, start);
    f.wr(BLOCK, 6 << 16 | 0 << 12 | 512);
    f.cmd(18, 40, RSP_R1 | F_DATA, TM_DMA | TM_READ | TM_COUNT | TM_MULTI | TM_ACMD12);
    uint32_t s = f.wait(INT_DMA | INT_XFER | INT_ERR);
    EXPECT_EQ(s & (INT_DMA | INT_XFER | INT_ERR), uint32_t(INT_DMA));
    EXPECT_EQ(f.rd(SDMA), buf_mem + 0x1000) << "stopped at the boundary";
    // Paused: nothing more arrives while the address is not rewritten.
    f.idle_for(2000);
    EXPECT_EQ(f.rd(STATUS) & (INT_XFER | INT_ERR), 0u);
    f.ack(INT_DMA);
    f.wr(SDMA, elsewhere);
    s = f.wait(INT_XFER | INT_ERR);
    EXPECT_EQ(s & (INT_XFER | INT_ERR | INT_DMA), uint32_t(INT_XFER)) << "no other boundary on the way";
    std::vector<uint8_t> want;
    for (uint64_t b = 40; b < 42; b++) {
        auto blk = f.expected_block(b);
        want.insert(want.end(), blk.begin(), blk.end());
    }
    EXPECT_EQ(f.mem(start, 1024), want);
    want.clear();
    for (uint64_t b = 42; b < 46; b++) {
        auto blk = f.expected_block(b);
        want.insert(want.end(), blk.begin(), blk.end());
    }
    EXPECT_EQ(f.mem(elsewhere, 4 * 512), want);
    EXPECT_EQ(f.rd(SDMA), elsewhere + 4 * 512);

    // A write by SDMA from MEM2, landing in the file.
    std::vector<uint8_t> data(3 * 512);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i ^ 0x5a);
    ASSERT_TRUE(f.m->copy_in(buf_mem2 + 0x8000, data.data(), data.size()));
    f.ack();
    f.wr(SDMA, buf_mem2 + 0x8000);
    f.wr(BLOCK, 3 << 16 | 7 << 12 | 512);
    f.cmd(25, 300, RSP_R1 | F_DATA, TM_DMA | TM_COUNT | TM_MULTI | TM_ACMD12);
    EXPECT_EQ(f.wait(INT_XFER | INT_ERR) & (INT_XFER | INT_ERR | INT_DMA), uint32_t(INT_XFER));
    EXPECT_EQ(f.file_bytes(300 * 512, data.size()), data);
}

TEST(sd_data, adma2_follows_its_descriptors)
{
    card_fixture f(64ull << 20, false, caps_adma2);
    f.ready();
    EXPECT_EQ(f.rd(CAPS) & (1u << 19), 1u << 19);
    // Two tran descriptors (1.5 blocks and 0.5 blocks, the second in MEM2) and an end nop.
    const uint32_t table = buf_mem + 0x10000, a = buf_mem + 0x20000, b = buf_mem2 + 0x30000;
    put_descriptors(*f.m, table, {{0x21, 768, a}, {0x21, 256, b}, {0x3, 0, 0}});
    f.wr(HOST, (f.rd(HOST) & ~0x18u) | 2 << 3); // 32-bit ADMA2
    f.wr(ADMA, table);
    f.wr(BLOCK, 2 << 16 | 512);
    f.cmd(18, 60, RSP_R1 | F_DATA, TM_DMA | TM_READ | TM_COUNT | TM_MULTI | TM_ACMD12);
    EXPECT_EQ(f.wait(INT_XFER | INT_ERR) & (INT_XFER | INT_ERR), uint32_t(INT_XFER));
    std::vector<uint8_t> want = f.expected_block(60), next = f.expected_block(61);
    want.insert(want.end(), next.begin(), next.end());
    EXPECT_EQ(f.mem(a, 768), std::vector<uint8_t>(want.begin(), want.begin() + 768));
    EXPECT_EQ(f.mem(b, 256), std::vector<uint8_t>(want.begin() + 768, want.end()));
    EXPECT_EQ(f.rd(ADMA), table + 24) << "past the end descriptor";

    // A link and the interrupt attribute, for a write: the DMA interrupt comes without a pause.
    f.ack();
    std::vector<uint8_t> data(512, 0x3c);
    ASSERT_TRUE(f.m->copy_in(a, data.data(), data.size()));
    put_descriptors(*f.m, table, {{0x31, 0, table + 0x100}});
    put_descriptors(*f.m, table + 0x100, {{0x27, 512, a}});
    f.wr(ADMA, table);
    f.wr(BLOCK, 1 << 16 | 512);
    f.cmd(24, 61, RSP_R1 | F_DATA, TM_DMA | TM_COUNT);
    EXPECT_EQ(f.wait(INT_XFER | INT_ERR) & (INT_XFER | INT_ERR | INT_DMA), uint32_t(INT_XFER | INT_DMA));
    EXPECT_EQ(f.file_bytes(61 * 512, 512), data);
}

TEST(sd_data, erase_zeroes_the_range_after_its_busy)
{
    card_fixture f;
    f.ready();
    EXPECT_EQ(f.cmd(32, 10, RSP_R1), uint32_t(INT_CMD));
    EXPECT_EQ(f.cmd(33, 12, RSP_R1), uint32_t(INT_CMD));
    EXPECT_EQ(f.cmd(38, 0, RSP_R1B), uint32_t(INT_CMD));
    EXPECT_EQ(f.rd(PRESENT) & 0x100002, 0x2u) << "busy: DAT0 low, the data line held";
    EXPECT_TRUE(f.wait(INT_XFER | INT_ERR) & INT_XFER);
    EXPECT_TRUE(f.rd(PRESENT) & 0x100000);
    EXPECT_EQ(f.file_bytes(10 * 512, 3 * 512), std::vector<uint8_t>(3 * 512, 0));
    EXPECT_EQ(f.file_bytes(13 * 512, 512), f.expected_block(13));
    EXPECT_EQ(f.file_bytes(9 * 512, 512), f.expected_block(9));
    // Out of sequence: CMD38 alone, CMD33 first; another command in between resets it.
    f.ack();
    EXPECT_EQ(f.cmd(38, 0, RSP_R1B) & INT_ERR, 0u);
    EXPECT_TRUE(f.rd(RESP0) & sd_card::ERASE_SEQ_ERROR);
    f.wait(INT_XFER);
    EXPECT_EQ(f.cmd(33, 5, RSP_R1) & INT_ERR, 0u);
    EXPECT_TRUE(f.rd(RESP0) & sd_card::ERASE_SEQ_ERROR);
    f.cmd(32, 5, RSP_R1);
    f.cmd(16, 512, RSP_R1);
    EXPECT_TRUE(f.rd(RESP0) & sd_card::ERASE_RESET);
    EXPECT_EQ(f.file_bytes(5 * 512, 512), f.expected_block(5));
}

// The errors of a misprogramming or a failing card, each with the bits the standards give
// and the state the controller is left in.
TEST(sd_errors, each_gets_the_standards_bits)
{
    struct error_case {
        const char *what;
        bool write_protect;
        uint32_t caps;
        std::function<uint32_t(card_fixture &)> act; // the status its last command ended with
        uint32_t status;      // error bits expected (with the summary)
        uint32_t card_status; // bits of the command's R1 expected set
    };
    const uint32_t cmd_r1_read = RSP_R1 | F_DATA;
    std::vector<error_case> cases = {
        {"read past the end", false, sdhci::default_caps,
         [&](card_fixture &f) -> uint32_t {
             f.wr(SDMA, buf_mem);
             f.wr(BLOCK, 1 << 16 | 512);
             return f.cmd(17, uint32_t(f.m->sd()->blocks()), cmd_r1_read, TM_DMA | TM_READ | TM_COUNT);
         },
         INT_DTO, sd_card::OUT_OF_RANGE},
        {"multi-block read running past the end", false, sdhci::default_caps,
         [&](card_fixture &f) -> uint32_t {
             f.wr(SDMA, buf_mem);
             f.wr(BLOCK, 4 << 16 | 512);
             return f.cmd(18, uint32_t(f.m->sd()->blocks() - 2), cmd_r1_read, TM_DMA | TM_READ | TM_COUNT | TM_MULTI);
         },
         INT_DTO, 0},
        {"bad ADMA descriptor", false, caps_adma2,
         [&](card_fixture &f) { return adma_read(f, {0x20, 512, buf_mem + 0x1000}); }, // not valid
         INT_ADMA, 0},
        {"ADMA table shorter than the transfer", false, caps_adma2,
         [&](card_fixture &f) { return adma_read(f, {0x23, 256, buf_mem + 0x1000}); }, INT_ADMA, 0},
        {"ADMA data outside RAM", false, caps_adma2,
         [&](card_fixture &f) { return adma_read(f, {0x23, 512, 0x0d000000}); }, INT_ADMA, 0},
        {"SDMA outside RAM", false, sdhci::default_caps,
         [&](card_fixture &f) -> uint32_t {
             f.wr(SDMA, 0x0c000000);
             f.wr(BLOCK, 1 << 16 | 512);
             return f.cmd(17, 1, cmd_r1_read, TM_DMA | TM_READ | TM_COUNT);
         },
         INT_DTO, 0},
        {"block size 500 on a read", false, caps_pio,
         [&](card_fixture &f) -> uint32_t {
             f.wr(BLOCK, 1 << 16 | 500);
             return f.cmd(17, 1, cmd_r1_read, TM_READ | TM_COUNT);
         },
         INT_DEND, 0},
        {"block size 500 on a write", false, caps_pio,
         [&](card_fixture &f) -> uint32_t {
             f.wr(BLOCK, 1 << 16 | 500);
             uint32_t s = f.cmd(24, 1, RSP_R1 | F_DATA, TM_COUNT);
             f.pio_write(std::vector<uint8_t>(500, 0xee));
             return s;
         },
         INT_DCRC, 0},
        {"write to a write-protected card", true, caps_pio,
         [&](card_fixture &f) -> uint32_t {
             f.wr(BLOCK, 1 << 16 | 512);
             uint32_t s = f.cmd(24, 1, RSP_R1 | F_DATA, TM_COUNT);
             f.pio_write(std::vector<uint8_t>(512, 0xee));
             return s;
         },
         INT_DTO, sd_card::WP_VIOLATION},
        {"card removed in the middle of a transfer", false, caps_pio,
         [&](card_fixture &f) -> uint32_t {
             f.wr(BLOCK, 8 << 16 | 512);
             uint32_t s = f.cmd(18, 1, cmd_r1_read, TM_READ | TM_COUNT | TM_MULTI | TM_ACMD12);
             f.pio_read(512);
             f.m->sd_remove();
             return s;
         },
         INT_DTO, 0},
        {"unknown command", false, sdhci::default_caps, [&](card_fixture &f) -> uint32_t { return f.cmd(5, 0, RSP_R3); }, INT_CTO, 0},
        {"SDIO command", false, sdhci::default_caps, [&](card_fixture &f) -> uint32_t { return f.cmd(52, 0, RSP_R1); }, INT_CTO, 0},
        {"block length other than 512", false, sdhci::default_caps, [&](card_fixture &f) -> uint32_t { return f.cmd(16, 1024, RSP_R1); },
         0, sd_card::BLOCK_LEN_ERROR},
        {"a 136-bit response expected for a 48-bit one", false, sdhci::default_caps,
         [&](card_fixture &f) -> uint32_t { return f.cmd(13, uint32_t(f.rca) << 16, RSP_R2); }, INT_CEND, 0},
        {"a command in the wrong state", false, sdhci::default_caps, [&](card_fixture &f) -> uint32_t { return f.cmd(2, 0, RSP_R2); },
         INT_CTO, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        card_fixture f(64ull << 20, c.write_protect, c.caps);
        f.ready();
        std::vector<uint8_t> before = f.file_bytes(512, 512);
        uint32_t s = c.act(f);
        if (c.card_status)
            EXPECT_EQ(f.rd(RESP0) & c.card_status, c.card_status) << std::hex << f.rd(RESP0);
        s |= f.wait(INT_XFER | 0x03ff0000, 10000);
        EXPECT_EQ(s & 0x03ff8000, c.status ? (c.status | INT_ERR) : 0) << std::hex << s;
        if (c.status & 0x000f0000)
            EXPECT_EQ(s & INT_CMD, 0u) << "no command complete with a command error";
        EXPECT_EQ(s & INT_XFER, 0u) << "no transfer complete";
        EXPECT_EQ(f.file_bytes(512, 512), before) << "nothing written";
        if (c.status & 0x00700000) // a data error leaves the data line free
            EXPECT_EQ(f.rd(PRESENT) & 0x3, 0u);
        if (c.status == INT_ADMA)
            EXPECT_NE(f.rd(ADMA_ERROR) & 3, 0u) << "the engine's state at the error";
        // The driver's recovery: both lines reset, then the card still answers (when in).
        f.ack();
        f.wr(CLOCK, f.rd(CLOCK) | 0x6 << 24);
        EXPECT_EQ(f.rd(PRESENT) & 0x3, 0u);
        if (f.m->sd()) {
            f.cmd(12, 0, RSP_R1B);
            f.wait(INT_XFER);
            f.ack();
            EXPECT_EQ(f.cmd(13, uint32_t(f.rca) << 16, RSP_R1), uint32_t(INT_CMD));
            EXPECT_EQ((f.rd(RESP0) >> 9) & 0xf, 4u) << "the card in transfer state";
        }
    }
}

TEST(sd_errors, removal_and_insertion_interrupts_and_the_present_state)
{
    card_fixture f;
    f.ready();
    EXPECT_EQ(f.rd(PRESENT) & 0xf0000, 0xf0000u) << "inserted, stable, detected, writable";
    f.ack();
    ASSERT_TRUE(f.m->sd_remove());
    EXPECT_EQ(f.rd(STATUS) & (INT_REM | INT_INS), uint32_t(INT_REM));
    EXPECT_EQ(f.rd(PRESENT) & 0xd0000, 0u) << "no card: inserted, pin and write switch clear";
    EXPECT_TRUE(f.m->sd_host().irq.level());
    // Commands get no answer now.
    f.ack();
    EXPECT_EQ(f.cmd(13, uint32_t(f.rca) << 16, RSP_R1), uint32_t(INT_ERR | INT_CTO));
    ASSERT_TRUE(f.m->sd_insert());
    EXPECT_EQ(f.rd(STATUS) & (INT_REM | INT_INS), uint32_t(INT_INS));
    EXPECT_FALSE(f.m->sd_insert()) << "already in";
    // A fresh card: idle, on one data line; it must be initialised again, and then reads the
    // same image.
    f.ack();
    f.identify();
    f.acmd(6, 2, RSP_R1);
    f.wr(BLOCK, 1 << 16 | 512);
    f.wr(SDMA, buf_mem);
    f.cmd(17, 3, RSP_R1 | F_DATA, TM_DMA | TM_READ | TM_COUNT);
    EXPECT_TRUE(f.wait(INT_XFER | INT_ERR) & INT_XFER);
    EXPECT_EQ(f.mem(buf_mem, 512), f.expected_block(3));
}

TEST(sd_errors, nothing_moves_while_the_clock_is_off_until_a_reset)
{
    card_fixture f;
    f.ready();
    f.wr(CLOCK, f.rd(CLOCK) & ~0x4u); // SD clock off
    f.wr(ARG, uint32_t(f.rca) << 16);
    f.wr(CMD, (13 << 8 | RSP_R1) << 16);
    f.idle_for(100000);
    EXPECT_EQ(f.rd(STATUS), 0u) << "pending, no time-out";
    EXPECT_EQ(f.rd(PRESENT) & 1, 1u) << "command inhibit";
    // The clock back on: the command completes.
    f.wr(CLOCK, f.rd(CLOCK) | 0x4);
    EXPECT_EQ(f.wait(INT_CMD | INT_ERR), uint32_t(INT_CMD));
    f.ack();
    // Off again, a command pending, then a reset of the command line drops it.
    f.wr(CLOCK, f.rd(CLOCK) & ~0x4u);
    f.wr(CMD, (13 << 8 | RSP_R1) << 16);
    f.wr(CLOCK, f.rd(CLOCK) | 0x2 << 24);
    EXPECT_EQ(f.rd(PRESENT) & 1, 0u);
    f.wr(CLOCK, f.rd(CLOCK) | 0x4);
    f.idle_for(100000);
    EXPECT_EQ(f.rd(STATUS), 0u) << "dropped: never completes";
    EXPECT_EQ(f.cmd(13, uint32_t(f.rca) << 16, RSP_R1), uint32_t(INT_CMD));
    // A reset for all clears the registers and cuts the card's power: it is idle again.
    f.wr(CLOCK, f.rd(CLOCK) | 0x1 << 24);
    EXPECT_EQ(f.rd(CLOCK), 0u);
    EXPECT_EQ(f.rd(HOST), 0u);
    EXPECT_EQ(f.rd(STATUS_EN), 0u);
    f.power_up();
    EXPECT_EQ(f.cmd(13, uint32_t(f.rca) << 16, RSP_R1), uint32_t(INT_ERR | INT_CTO)) << "not addressed any more";
    EXPECT_EQ(f.cmd(8, 0x1aa, RSP_R7), uint32_t(INT_CMD)) << "idle";
}

TEST(sd_errors, a_command_while_the_lines_are_busy_is_dropped)
{
    card_fixture f;
    f.ready();
    f.wr(ARG, uint32_t(f.rca) << 16);
    f.wr(CMD, (13 << 8 | RSP_R1) << 16);
    f.wr(CMD, (7 << 8 | RSP_R1B) << 16); // the command line is busy
    EXPECT_EQ(f.wait(INT_CMD | INT_ERR), uint32_t(INT_CMD));
    EXPECT_EQ(f.rd(CMD) >> 24, 13u);
    f.ack();
    f.idle_for(1000);
    EXPECT_EQ(f.rd(STATUS), 0u);
}

TEST(sd_image, bad_images_are_refused_with_a_reason)
{
    auto make = [](uint64_t size) {
        char name[] = "/tmp/wiisim-sdimg-XXXXXX";
        int fd = mkstemp(name);
        EXPECT_EQ(ftruncate(fd, off_t(size)), 0);
        close(fd);
        return std::string(name);
    };
    struct {
        uint64_t size;
        const char *says;
    } cases[] = {{0, "empty"}, {512 * 1024, "not a multiple of 512 KiB from 1 MiB"},
                 {(1ull << 20) + 512, "not a multiple"}, {(2ull << 40) + (512 << 10), "to 2 TiB"}};
    for (auto &c : cases) {
        std::string p = make(c.size), err;
        EXPECT_EQ(sd_image::open(p, false, err), nullptr) << c.size;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_NE(err.find(p), std::string::npos) << err;
        unlink(p.c_str());
    }
    std::string err;
    EXPECT_EQ(sd_image::open("/nonexistent/sd.img", false, err), nullptr);
    EXPECT_NE(err.find("No such file"), std::string::npos) << err;
    EXPECT_EQ(sd_image::open("/tmp", false, err), nullptr);
    // One run holds it: a second one is refused, read-write or read-only; two read-only runs
    // share it.
    std::string p = make(1 << 20);
    auto first = sd_image::open(p, false, err);
    ASSERT_NE(first, nullptr) << err;
    EXPECT_EQ(sd_image::open(p, false, err), nullptr);
    EXPECT_NE(err.find("locked"), std::string::npos) << err;
    EXPECT_EQ(sd_image::open(p, true, err), nullptr);
    first.reset();
    auto ro1 = sd_image::open(p, true, err), ro2 = sd_image::open(p, true, err);
    EXPECT_NE(ro1, nullptr);
    EXPECT_NE(ro2, nullptr);
    EXPECT_EQ(sd_image::open(p, false, err), nullptr);
    unlink(p.c_str());
}

TEST(sd_image, a_host_write_failure_answers_the_cards_error_bit)
{
    card_fixture f(64ull << 20, false, caps_pio);
    f.ready();
    // The host refuses to let the file grow past 1 MiB: writing block 8192 (4 MiB) fails.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    f.wr(BLOCK, 1 << 16 | 512);
    f.cmd(24, 8192, RSP_R1 | F_DATA, TM_COUNT);
    f.pio_write(std::vector<uint8_t>(512, 0x77));
    uint32_t s = f.wait(INT_XFER | INT_ERR);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(s & (INT_XFER | INT_ERR), uint32_t(INT_XFER)) << "the block went over the bus";
    f.ack();
    f.cmd(13, uint32_t(f.rca) << 16, RSP_R1);
    EXPECT_EQ(f.rd(RESP0) & sd_card::ERROR, sd_card::ERROR);
    f.cmd(13, uint32_t(f.rca) << 16, RSP_R1);
    EXPECT_EQ(f.rd(RESP0) & sd_card::ERROR, 0u) << "cleared once reported";
    EXPECT_EQ(f.file_bytes(8192 * 512, 512), std::vector<uint8_t>(512, 0));
    // ACMD22: no block went in well.
    f.wr(BLOCK, 1 << 16 | 4);
    f.acmd(22, 0, RSP_R1 | F_DATA, TM_READ);
    EXPECT_EQ(f.pio_read(4), (std::vector<uint8_t>{0, 0, 0, 0}));
}

namespace {

// A combo card in the slot: the I/O part through CMD5, CMD3 and CMD7, then its registers over
// CMD52 and CMD53, and its interrupt in the controller's card-interrupt bit.
TEST(sdhci_sdio, combo_card_io_part_and_its_interrupt_through_the_controller)
{
    card_fixture f(64ull << 20, false, sdhci::default_caps, true);
    f.power_up();
    EXPECT_EQ(f.cmd(5, 0, RSP_R4) & INT_ERR, 0u);
    EXPECT_EQ(f.rd(RESP0), 0x18ff8000u); // one function, memory present
    uint32_t ocr = 0;
    for (int i = 0; i < 5 && !(ocr >> 31); i++) {
        EXPECT_EQ(f.cmd(5, 0x00ff8000, RSP_R4) & INT_ERR, 0u);
        ocr = f.rd(RESP0);
    }
    EXPECT_EQ(ocr >> 31, 1u);
    f.identify(); // the memory part, sharing its address with the I/O part
    auto cmd52 = [&](unsigned fn, uint32_t addr, bool write, uint8_t v) {
        EXPECT_EQ(f.cmd(52, (write ? 1u << 31 : 0) | fn << 28 | addr << 9 | v, RSP_R5) & INT_ERR, 0u);
        return uint8_t(f.rd(RESP0));
    };
    EXPECT_EQ(cmd52(0, 0x00, false, 0), 0x32);
    // Four bytes of function 1 by CMD53 byte mode, read through the data port.
    cmd52(1, 0x20, true, 0xa1);
    cmd52(1, 0x21, true, 0xb2);
    f.wr(BLOCK, 1 << 16 | 4);
    EXPECT_EQ(f.cmd(53, 1u << 28 | 1u << 26 | 0x20 << 9 | 4, RSP_R5 | F_DATA, TM_READ) & INT_ERR, 0u);
    auto b = f.pio_read(4);
    EXPECT_EQ(b, (std::vector<uint8_t>{0xa1, 0xb2, 0, 0}));
    EXPECT_TRUE(f.wait(INT_XFER) & INT_XFER);
    f.ack(INT_XFER);
    // The interrupt: raised by register 0x10 once enabled, a level that writing 1 does not clear.
    cmd52(0, 0x04, true, 0x03);
    EXPECT_EQ(f.rd(STATUS) & INT_CARD, 0u);
    cmd52(1, 0x10, true, 1);
    EXPECT_TRUE(f.rd(STATUS) & INT_CARD);
    EXPECT_TRUE(f.m->sd_host().irq.level());
    f.ack(INT_CARD);
    EXPECT_TRUE(f.rd(STATUS) & INT_CARD);
    f.wr(STATUS_EN, 0x03ff00ff);
    EXPECT_EQ(f.rd(STATUS) & INT_CARD, 0u);
    f.wr(STATUS_EN, 0x03ff01ff);
    cmd52(1, 0x11, true, 1);
    EXPECT_EQ(f.rd(STATUS) & INT_CARD, 0u);
}

} // namespace
