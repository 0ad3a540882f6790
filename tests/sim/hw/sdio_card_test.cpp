// wiisim's SDIO card, command by command: CMD5's OCR and readiness, the CCCR and FBR, the CIS
// tuples as the SDIO standard lays them out, CMD52 flags, CMD53 byte and block modes, the card
// interrupt of function 1, and a combo card's memory part.  Expected values are the machine
// table's (sim/machine/README.md) and the SDIO standard's field positions.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "sim/hw/sdio_card.h"

using namespace sim;

namespace {

using kind = slot_card::response_kind;

uint32_t cmd52(unsigned fn, uint32_t addr, bool write = false, uint8_t data = 0, bool raw = false)
{
    return (write ? 1u << 31 : 0) | fn << 28 | (raw ? 1u << 27 : 0) | addr << 9 | data;
}
uint32_t cmd53(bool write, unsigned fn, bool block, bool incr, uint32_t addr, unsigned count)
{
    return (write ? 1u << 31 : 0) | fn << 28 | (block ? 1u << 27 : 0) | (incr ? 1u << 26 : 0) | addr << 9 | count;
}

// A card brought to the selected state: CMD5 until ready, CMD3, CMD7.
struct selected {
    sdio_card card;
    explicit selected(sd_card *memory = nullptr) : card(memory)
    {
        for (int i = 0; i < 5 && !(card.command(5, sdio_card::ocr_voltages).value >> 31); i++) {
        }
        auto r = card.command(3, 0);
        EXPECT_EQ(r.kind, kind::r6);
        card.command(7, uint32_t(card.rca()) << 16);
    }
    uint8_t rd(unsigned fn, uint32_t addr)
    {
        auto r = card.command(52, cmd52(fn, addr));
        EXPECT_EQ(r.kind, kind::r5);
        EXPECT_EQ((r.value >> 8) & 0xcb, 0u) << "R5 error flags at " << fn << ":" << addr;
        return uint8_t(r.value);
    }
    void wr(unsigned fn, uint32_t addr, uint8_t v) { card.command(52, cmd52(fn, addr, true, v)); }
    uint32_t cis_pointer(unsigned fn)
    {
        return rd(0, fn * 0x100 + 9) | rd(0, fn * 0x100 + 10) << 8 | uint32_t(rd(0, fn * 0x100 + 11)) << 16;
    }
};

TEST(sdio_card, cmd5_reports_ocr_functions_and_becomes_ready_after_one_busy_answer)
{
    sdio_card card;
    auto probe = card.command(5, 0);
    ASSERT_EQ(probe.kind, kind::r4);
    EXPECT_EQ(probe.value, 0x10ff8000u); // one function, no memory, not ready
    EXPECT_EQ(card.command(5, 0x00300000).value >> 31, 0u);
    EXPECT_EQ(card.command(5, 0x00300000).value, 0x90ff8000u);
    // An I/O card alone answers no memory command.
    EXPECT_EQ(card.command(8, 0x1aa).kind, kind::none);
    EXPECT_EQ(card.command(55, 0).kind, kind::none);
}

TEST(sdio_card, cmd5_outside_the_voltage_window_makes_the_card_inactive)
{
    sdio_card card;
    EXPECT_EQ(card.command(5, 0x00000080).kind, kind::none);
    EXPECT_EQ(card.command(5, 0).kind, kind::none);
    EXPECT_EQ(card.command(52, cmd52(0, 0)).kind, kind::none);
}

TEST(sdio_card, cccr_and_fbr_hold_the_table_values)
{
    selected s;
    EXPECT_EQ(s.rd(0, 0x00), 0x32); // CCCR 2.00, SDIO 2.00
    EXPECT_EQ(s.rd(0, 0x01), 0x02);
    EXPECT_EQ(s.rd(0, 0x08), 0x02); // multi-block
    EXPECT_EQ(s.rd(0, 0x13) & 1, 1); // high speed supported
    EXPECT_EQ(s.cis_pointer(0), sdio_card::common_cis);
    EXPECT_EQ(s.rd(0, 0x100) & 0xf, 0x07);
    EXPECT_EQ(s.cis_pointer(1), sdio_card::function_cis);
    // Enable follows into ready; width 2 is 4 bits, the reserved 1 is refused.
    s.wr(0, 0x02, 0x02);
    EXPECT_EQ(s.rd(0, 0x03), 0x02);
    s.wr(0, 0x07, 0x01);
    EXPECT_EQ(s.rd(0, 0x07) & 3, 0);
    EXPECT_EQ(s.card.bus_width(), 1u);
    s.wr(0, 0x07, 0x02);
    EXPECT_EQ(s.card.bus_width(), 4u);
    s.wr(0, 0x13, 0x02);
    EXPECT_EQ(s.rd(0, 0x13), 0x03);
    // The reset bit of the abort register puts the I/O part back to its first state.
    s.wr(0, 0x06, 0x08);
    EXPECT_EQ(s.card.command(53, cmd53(false, 1, false, true, 0, 4)).value >> 8 & 0x40, 0x40u);
}

// The tuples from a CIS pointer, walked as the standard lays them out: code, link, body.
std::vector<std::pair<uint8_t, std::vector<uint8_t>>> tuples(selected &s, uint32_t p)
{
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
    for (int n = 0;; n++) {
        uint8_t code = s.rd(0, p);
        if (code == 0xff)
            break;
        if (n == 16) {
            ADD_FAILURE() << "no end tuple";
            break;
        }
        uint8_t link = s.rd(0, p + 1);
        std::vector<uint8_t> body;
        for (unsigned i = 0; i < link; i++)
            body.push_back(s.rd(0, p + 2 + i));
        out.emplace_back(code, body);
        p += 2 + link;
    }
    return out;
}

TEST(sdio_card, cis_tuples_name_the_vendor_device_and_version_strings)
{
    selected s;
    auto common = tuples(s, s.cis_pointer(0));
    ASSERT_EQ(common.size(), 3u);
    EXPECT_EQ(common[0].first, 0x20);
    EXPECT_EQ(common[0].second, (std::vector<uint8_t>{0x49, 0x57, 0x44, 0x53}));
    EXPECT_EQ(common[1].first, 0x22);
    EXPECT_EQ(common[1].second, (std::vector<uint8_t>{0x00, 0x00, 0x02, 0x32}));
    EXPECT_EQ(common[2].first, 0x15);
    std::string v(common[2].second.begin() + 2, common[2].second.end());
    EXPECT_EQ(v, std::string("wiisim\0sdio\0\xff", 13));
    auto fn = tuples(s, s.cis_pointer(1));
    ASSERT_EQ(fn.size(), 3u);
    EXPECT_EQ(fn[0], common[2]);
    EXPECT_EQ(fn[1].first, 0x21);
    EXPECT_EQ(fn[1].second[0], 0x0c);
    EXPECT_EQ(fn[2].first, 0x22);
    ASSERT_EQ(fn[2].second.size(), 42u);
    EXPECT_EQ(fn[2].second[0], 0x01);
    EXPECT_EQ(fn[2].second[12] | fn[2].second[13] << 8, 512);
    EXPECT_EQ(fn[2].second[28] | fn[2].second[29] << 8, 10);
}

TEST(sdio_card, cmd52_flags_and_read_after_write)
{
    selected s;
    struct {
        uint32_t arg;
        uint8_t flags;
    } cases[] = {
        {cmd52(2, 0), 0x02},       // no function 2
        {cmd52(7, 0), 0x02},
        {cmd52(1, 0x1000), 0x01},  // past the register window
        {cmd52(0, 0x18000), 0x01}, // past the CIS area
        {cmd52(1, 0xfff), 0x00},
    };
    for (auto &c : cases) {
        auto r = s.card.command(52, c.arg);
        EXPECT_EQ(r.kind, kind::r5);
        EXPECT_EQ((r.value >> 8) & 0xcb, c.flags) << std::hex << c.arg;
        EXPECT_EQ((r.value >> 12) & 3, 1u) << "command state";
    }
    auto r = s.card.command(52, cmd52(1, 0x20, true, 0x5a, true));
    EXPECT_EQ(r.value & 0xff, 0x5au);
    EXPECT_EQ(s.rd(1, 0x20), 0x5a);
}

TEST(sdio_card, cmd53_byte_mode_incrementing_and_fixed)
{
    selected s;
    // 512 bytes with count 0, incrementing, written then read back.
    auto r = s.card.command(53, cmd53(true, 1, false, true, 0x100, 0));
    EXPECT_EQ((r.value >> 8) & 0xcb, 0u);
    EXPECT_EQ((r.value >> 12) & 3, 2u) << "transfer state";
    std::vector<uint8_t> out(512);
    for (unsigned i = 0; i < 512; i++)
        out[i] = uint8_t(i * 7);
    EXPECT_EQ(s.card.receive_block(out.data(), 511), slot_card::receive_result::crc_error);
    EXPECT_EQ(s.card.receive_block(out.data(), out.size()), slot_card::receive_result::ok);
    EXPECT_EQ(s.card.receive_block(out.data(), out.size()), slot_card::receive_result::ignored);
    s.card.command(53, cmd53(false, 1, false, true, 0x100, 0));
    std::vector<uint8_t> in;
    ASSERT_TRUE(s.card.send_block(in));
    EXPECT_EQ(in, out);
    EXPECT_FALSE(s.card.send_block(in));
    // A fixed address takes every byte into one register.
    s.card.command(53, cmd53(true, 1, false, false, 0x40, 3));
    uint8_t three[3] = {1, 2, 3};
    EXPECT_EQ(s.card.receive_block(three, 3), slot_card::receive_result::ok);
    EXPECT_EQ(s.rd(1, 0x40), 3);
    EXPECT_EQ(s.rd(1, 0x41), 0);
}

TEST(sdio_card, cmd53_block_mode_uses_the_functions_block_size)
{
    selected s;
    s.wr(0, 0x110, 0x40); // 64-byte blocks
    s.wr(0, 0x111, 0x00);
    s.card.command(53, cmd53(false, 1, true, true, 0, 3));
    std::vector<uint8_t> b;
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(s.card.send_block(b));
        EXPECT_EQ(b.size(), 64u);
    }
    EXPECT_FALSE(s.card.send_block(b));
    // Count 0 runs until the function's abort.
    s.card.command(53, cmd53(false, 1, true, true, 0, 0));
    for (int i = 0; i < 70; i++)
        ASSERT_TRUE(s.card.send_block(b));
    s.wr(0, 0x06, 0x01);
    EXPECT_FALSE(s.card.send_block(b));
    // Before selection CMD53 is illegal.
    sdio_card fresh;
    EXPECT_EQ((fresh.command(53, cmd53(false, 1, false, true, 0, 4)).value >> 8) & 0x40, 0x40u);
}

TEST(sdio_card, interrupt_raised_by_register_0x10_and_cleared_by_0x11)
{
    selected s;
    s.wr(1, 0x10, 1);
    EXPECT_EQ(s.rd(0, 0x05), 0x02);
    EXPECT_FALSE(s.card.card_interrupt()) << "masked until enabled";
    s.wr(0, 0x04, 0x03);
    EXPECT_TRUE(s.card.card_interrupt());
    s.wr(0, 0x04, 0x02);
    EXPECT_FALSE(s.card.card_interrupt()) << "the master bit gates it";
    s.wr(0, 0x04, 0x03);
    s.wr(1, 0x11, 1);
    EXPECT_FALSE(s.card.card_interrupt());
    EXPECT_EQ(s.rd(0, 0x05), 0);
    // The stuck knob keeps it raised.
    s.card.stuck_interrupt = true;
    s.wr(1, 0x10, 1);
    s.wr(1, 0x11, 1);
    EXPECT_TRUE(s.card.card_interrupt());
    s.card.power_off();
    EXPECT_FALSE(s.card.card_interrupt());
}

TEST(sdio_card, combo_card_forwards_memory_commands_and_shares_the_address)
{
    char name[] = "/tmp/wiisim-sdio-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    std::string err;
    auto image = sd_image::open(name, false, err);
    ASSERT_TRUE(image) << err;
    event_clock clock;
    sd_card memory(*image, clock, 1000000);
    sdio_card card(&memory);
    EXPECT_EQ(card.command(5, 0).value, 0x18ff8000u); // memory present
    card.command(5, sdio_card::ocr_voltages);
    EXPECT_EQ(card.command(5, sdio_card::ocr_voltages).value >> 31, 1u);
    card.command(0, 0);
    EXPECT_EQ(card.command(8, 0x1aa).kind, kind::r7);
    uint32_t ocr = 0;
    for (int i = 0; i < 5 && !(ocr >> 31); i++) {
        card.command(55, 0);
        ocr = card.command(41, 0x40ff8000).value;
    }
    EXPECT_EQ(ocr >> 31, 1u);
    EXPECT_EQ(card.command(2, 0).kind, kind::r2);
    auto r = card.command(3, 0);
    ASSERT_EQ(r.kind, kind::r6);
    EXPECT_EQ(card.rca(), r.value >> 16);
    EXPECT_EQ(card.command(7, r.value & 0xffff0000).kind, kind::r1b);
    EXPECT_EQ((card.command(52, cmd52(0, 0)).value) & 0xff, 0x32u);
    EXPECT_EQ((card.command(52, cmd52(0, 0)).value >> 12) & 3, 1u);
    // A memory block read goes to the memory part.
    card.command(17, 0);
    std::vector<uint8_t> b;
    ASSERT_TRUE(card.send_block(b));
    EXPECT_EQ(b.size(), 512u);
    image.reset();
    unlink(name);
}

} // namespace
