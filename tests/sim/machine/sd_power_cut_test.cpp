// The SD cards' power cut (--sd-power-cut): armed through the wiisim control register, the card
// still writes the given number of blocks; the next one and everything after it are lost, what
// came before stays in the image, and the run ends as a power-off.
#include "tests/sim/machine/sd_fixture.h"

using namespace sdtest;

namespace {

// `count` blocks of `fill`, from block `lba`, by PIO in one multiple-block write (or a single
// one), stopped by auto CMD12; the status it ends with.
uint32_t write_blocks(card_fixture &f, uint32_t lba, unsigned count, uint8_t fill)
{
    f.wr(BLOCK, count << 16 | 512);
    if (count == 1)
        f.cmd(24, lba, RSP_R1 | F_DATA, TM_COUNT);
    else
        f.cmd(25, lba, RSP_R1 | F_DATA, TM_COUNT | TM_MULTI | TM_ACMD12);
    for (unsigned i = 0; i < count; i++)
        f.pio_write(std::vector<uint8_t>(512, uint8_t(fill + i)));
    uint32_t st = f.wait(INT_XFER | INT_ERR);
    f.ack();
    return st;
}

void arm(card_fixture &f) { ASSERT_TRUE(f.m->mmio_write(window("sim_control").base, 4, SIM_CONTROL_POWER_CUT)); }

} // namespace

TEST(sd_power_cut, blocks_after_the_cut_are_lost_and_the_run_ends_as_a_power_off)
{
    // N blocks after the arming: those of a multiple-block write up to N reach the image, the
    // rest of it and every later write do not.
    for (unsigned n : {0u, 1u, 3u}) {
        SCOPED_TRACE("N " + std::to_string(n));
        card_fixture f(64ull << 20, false, caps_pio, false, n);
        int told = 0;
        f.m->on_end = [&] { told++; };
        f.ready();
        // Before the arming nothing is counted.
        EXPECT_TRUE(write_blocks(f, 10, 5, 0x40) & INT_XFER);
        for (unsigned i = 0; i < 5; i++)
            EXPECT_EQ(f.file_bytes((10 + i) * 512, 512), std::vector<uint8_t>(512, uint8_t(0x40 + i))) << i;
        arm(f);
        EXPECT_EQ(f.m->end_requested(), end_status::none);
        write_blocks(f, 20, 5, 0x80);
        for (unsigned i = 0; i < 5; i++) {
            std::vector<uint8_t> want = i < n ? std::vector<uint8_t>(512, uint8_t(0x80 + i)) : f.expected_block(20 + i);
            EXPECT_EQ(f.file_bytes((20 + i) * 512, 512), want) << i;
        }
        EXPECT_EQ(f.m->end_requested(), end_status::power_off);
        EXPECT_EQ(told, 1);
        // The card answers on while the run stops, but keeps nothing.
        write_blocks(f, 12, 1, 0xc0);
        EXPECT_EQ(f.file_bytes(12 * 512, 512), std::vector<uint8_t>(512, 0x42));
        EXPECT_EQ(told, 1);
        // An erase is lost too.
        EXPECT_EQ(f.cmd(32, 10, RSP_R1), uint32_t(INT_CMD));
        EXPECT_EQ(f.cmd(33, 11, RSP_R1), uint32_t(INT_CMD));
        EXPECT_EQ(f.cmd(38, 0, RSP_R1B), uint32_t(INT_CMD));
        f.wait(INT_XFER | INT_ERR);
        EXPECT_EQ(f.file_bytes(10 * 512, 512), std::vector<uint8_t>(512, 0x40));
    }
}

TEST(sd_power_cut, a_guest_that_writes_no_more_than_n_blocks_runs_on_and_erases_are_not_counted)
{
    card_fixture f(64ull << 20, false, caps_pio, false, 4);
    f.ready();
    arm(f);
    arm(f); // a second arming changes nothing
    EXPECT_EQ(f.cmd(32, 5, RSP_R1), uint32_t(INT_CMD));
    EXPECT_EQ(f.cmd(33, 100, RSP_R1), uint32_t(INT_CMD));
    EXPECT_EQ(f.cmd(38, 0, RSP_R1B), uint32_t(INT_CMD));
    EXPECT_TRUE(f.wait(INT_XFER | INT_ERR) & INT_XFER);
    f.ack();
    EXPECT_EQ(f.file_bytes(5 * 512, 512), std::vector<uint8_t>(512, 0));
    EXPECT_TRUE(write_blocks(f, 30, 3, 0x10) & INT_XFER);
    EXPECT_TRUE(write_blocks(f, 40, 1, 0x20) & INT_XFER);
    EXPECT_EQ(f.m->end_requested(), end_status::none);
    EXPECT_EQ(f.file_bytes(40 * 512, 512), std::vector<uint8_t>(512, 0x20));
    write_blocks(f, 41, 1, 0x30);
    EXPECT_EQ(f.file_bytes(41 * 512, 512), std::vector<uint8_t>(512, 0)) << "as the erase left it";
    EXPECT_EQ(f.m->end_requested(), end_status::power_off);
}

TEST(sd_power_cut, without_the_option_the_arming_is_ignored)
{
    card_fixture f(64ull << 20, false, caps_pio);
    f.ready();
    arm(f);
    EXPECT_TRUE(write_blocks(f, 50, 4, 0x60) & INT_XFER);
    for (unsigned i = 0; i < 4; i++)
        EXPECT_EQ(f.file_bytes((50 + i) * 512, 512), std::vector<uint8_t>(512, uint8_t(0x60 + i))) << i;
    EXPECT_EQ(f.m->end_requested(), end_status::none);
}

TEST(sd_power_cut, the_cards_sharing_a_cut_count_their_blocks_together)
{
    // The images of an SD card in the slot and one in a memory-card slot, as the machine gives
    // them one cut (both cards program through their image).
    std::string paths[2];
    std::shared_ptr<sd_image> images[2];
    for (unsigned i = 0; i < 2; i++) {
        char name[] = "/tmp/wiisim-sd-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t(sd_image::min_size)), 0);
        close(fd);
        paths[i] = name;
        std::string why;
        images[i] = sd_image::open(name, false, why);
        ASSERT_TRUE(images[i]) << why;
    }
    int told = 0;
    auto cut = std::make_shared<sd_power_cut>(3, [&] { told++; });
    for (auto &image : images)
        image->set_power_cut(cut);
    std::vector<uint8_t> ones(1024, 1), twos(1024, 2), back(1024);
    // Not armed: nothing is counted.
    EXPECT_TRUE(images[0]->program(0, ones.data(), 1024));
    cut->arm();
    EXPECT_TRUE(images[0]->program(1024, ones.data(), 1024));
    EXPECT_FALSE(cut->cut());
    // The third block after the arming is the second card's first; its second is lost.
    EXPECT_TRUE(images[1]->program(0, twos.data(), 1024));
    EXPECT_TRUE(cut->cut());
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(images[0]->program(2048, ones.data(), 512));
    EXPECT_TRUE(images[1]->erase(0, 512));
    EXPECT_EQ(told, 1);
    ASSERT_TRUE(images[0]->read(0, back.data(), 1024));
    EXPECT_EQ(back, ones);
    ASSERT_TRUE(images[0]->read(1024, back.data(), 1024));
    EXPECT_EQ(back, ones);
    ASSERT_TRUE(images[0]->read(2048, back.data(), 512));
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 512), std::vector<uint8_t>(512, 0));
    ASSERT_TRUE(images[1]->read(0, back.data(), 1024));
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 512), std::vector<uint8_t>(512, 2));
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 512, back.end()), std::vector<uint8_t>(512, 0));
    for (auto &p : paths)
        unlink(p.c_str());
}
