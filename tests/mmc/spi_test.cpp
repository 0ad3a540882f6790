// The "mmc_spi" host on wiisim's EXI controller with its SPI-mode SD card in memory-card slot A
// (sim/hw/exi.*, exi_sd.*), on the hosted layer's event clock: the EXI probe finds the card with
// CMD0, the host comes up polling, the core brings the card up through CMD58, CMD59 and the CSD
// and CID read as data, and commands and blocks then go to the card.  The card model's faults
// stand in for what a real card rarely does: responses a bit late, a 0x00 byte before the start
// token, CRC errors on written blocks, a card that stays busy or stops answering.  The framed
// bytes' CRC7 and CRC16 are checked against python's computation of the SD polynomials.
#include <gtest/gtest.h>

#include <hosted/bus.h>
#include <sim/hw/exi.h>
#include <sim/hw/exi_sd.h>

#include "drivers/spi/spi-gamecube-exi.h"
#include "tests/mmc/exi_recorder.h"
#include "tests/mmc/mmc_env.h"
#include "tests/shared/hosted_dma.h"
#include "tests/shared/printk_capture.h"

#include <vorel/delay.h>
#include <vorel/err.h>
#include <vorel/mmc/card.h>
#include <vorel/mmc/mmc.h>
#include <vorel/platform_device.h>
#include <vorel/spi/mmc_spi.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace vorel;
using namespace mmc_test;

namespace {

struct spi_world {
    card_image img;
    hosted_test::hosted_dma dma;
    recording_exi exi{&hosted_event_clock(), HOSTED_TB_FREQUENCY, &dma};
    sim::exi_sd card{*img.image, hosted_event_clock(), HOSTED_TB_FREQUENCY};
    platform_device *pdev = nullptr;
    mmc_host *mmc = nullptr;
    std::vector<std::vector<uint8_t>> frames, blocks;

    spi_world()
    {
        exi.attach(0, 0, &card);
        EXPECT_TRUE(hosted_attach_device(EXI_BASE, EXI_SIZE, &exi));
        card.frames = &frames;
        card.blocks = &blocks;
    }
    ~spi_world() { hosted_detach_devices(); }

    // The drivers, then the controller's platform device: its probe finds the card.
    void up()
    {
        ASSERT_EQ(spi_init(), 0);
        ASSERT_EQ(mmc_spi_init(), 0);
        ASSERT_EQ(exi_spi_driver_init(), 0);
        pdev = exi_platform_device_up();
        ASSERT_FALSE(IS_ERR_OR_NULL(pdev));
        auto *host = static_cast<exi_host *>(platform_get_drvdata(pdev));
        spi_device *spi = host->channels[0].devs[0];
        ASSERT_NE(spi, nullptr);
        mmc = static_cast<mmc_host *>(dev_get_drvdata(&spi->dev));
        ASSERT_NE(mmc, nullptr);
    }
    bool wait_card(bool present = true, unsigned ms = 3000)
    {
        for (unsigned t = 0; t < ms / 10 && (mmc->card != nullptr) != present; t++)
            msleep(10);
        return (mmc->card != nullptr) == present;
    }
    int cmd(u32 opcode, u32 arg, u32 flags, mmc_command *out = nullptr)
    {
        mmc_command c = {};
        c.opcode = opcode;
        c.arg = arg;
        c.flags = flags;
        mmc_claim_host(mmc);
        int err = mmc_wait_for_cmd(mmc, &c, 0);
        mmc_release_host(mmc);
        if (out)
            *out = c;
        return err;
    }
    // A transfer of `blocks` blocks at block `block`: the command's error, else the data's.
    int transfer(bool write, u32 block, unsigned nblocks, u8 *buf)
    {
        mmc_block_req r;
        u32 op = write ? (nblocks > 1 ? 25 : 24) : (nblocks > 1 ? 18 : 17);
        mmc_prep_block_req(&r, op, block, MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_ADTC,
                           write ? MMC_DATA_WRITE : MMC_DATA_READ, buf, 512 * nblocks);
        r.data.blksz = 512;
        r.data.blocks = nblocks;
        mmc_command stop = {};
        stop.opcode = MMC_STOP_TRANSMISSION;
        stop.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_AC;
        if (nblocks > 1 && !write)
            r.mrq.stop = &stop;
        mmc_claim_host(mmc);
        mmc_set_data_timeout(&r.data, mmc->card);
        mmc_wait_for_req(mmc, &r.mrq);
        mmc_release_host(mmc);
        return mmc_block_req_result(&r);
    }
    unsigned count(unsigned index) const
    {
        unsigned n = 0;
        for (auto &f : frames)
            n += (f[0] & 0x3f) == index;
        return n;
    }
    std::vector<u8> image_block(u32 block)
    {
        std::vector<u8> b(512);
        EXPECT_TRUE(img.image->read(u64(block) * 512, b.data(), 512));
        return b;
    }
};

std::string temp_file_path()
{
    char tmpl[] = "/tmp/mmc_spi_test_XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    close(fd);
    return tmpl;
}

void fill(u8 *buf, unsigned len, unsigned seed)
{
    for (unsigned i = 0; i < len; i++)
        buf[i] = u8(seed * 131 + i * 7 + (i >> 8));
}

TEST(mmc_spi, the_card_in_slot_a_comes_up_on_a_polling_host)
{
    spi_world w;
    mmc_run([&] {
        test_log::clear();
        w.up();
        ASSERT_TRUE(w.wait_card());
        std::string log = test_log::text();
        for (const char *line : {"[0:0]: SD card detected via SPI CMD0", "[0:0]: new modalias: mmc-spi-slot",
                                 "SD/MMC host mmc0, no WP, no poweroff, cd polling", "mmc0: new SDHC card on SPI"})
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        EXPECT_TRUE(w.mmc->caps & MMC_CAP_SPI);
        EXPECT_TRUE(w.mmc->caps & MMC_CAP_NEEDS_POLL);
        EXPECT_EQ(w.mmc->f_min, 400000u);
        EXPECT_EQ(w.mmc->f_max, 16000000u);
        EXPECT_EQ(w.mmc->max_blk_count, 128u);
        EXPECT_EQ(w.mmc->max_req_size, 65536u);
        // The card's identity came from the CID read as data; CRC checking went on.
        EXPECT_STREQ(w.mmc->card->cid.prod_name, "WIISD");
        EXPECT_TRUE(w.card.crc_checking());
        EXPECT_TRUE(w.mmc->use_spi_crc);
        for (unsigned index : {0u, 8u, 58u, 59u, 9u, 10u})
            EXPECT_GE(w.count(index), 1u) << "CMD" << index;
    });
}

TEST(mmc_spi, command_and_data_crcs_are_the_sd_polynomials)
{
    spi_world w;
    mmc_run([&] {
        w.up();
        ASSERT_TRUE(w.wait_card());
        auto *buf = static_cast<u8 *>(kmalloc(1024, GFP_KERNEL));
        fill(buf, 1024, 3);
        ASSERT_EQ(w.transfer(true, 7, 2, buf), 0);
        kfree(buf);
        ASSERT_GE(w.blocks.size(), 2u);
        // Every frame and the two blocks, in hex, to python: CRC7 (0x09) of the frame's first
        // five bytes and CRC16 (0x1021) of the block, both from zero, most significant bit first.
        std::string path = temp_file_path();
        FILE *f = fopen(path.c_str(), "w");
        for (auto &fr : w.frames) {
            for (u8 b : fr)
                fprintf(f, "%02x", b);
            fprintf(f, "\n");
        }
        for (auto &b : w.blocks) {
            fprintf(f, "D");
            for (u8 x : b)
                fprintf(f, "%02x", x);
            fprintf(f, "\n");
        }
        fclose(f);
        std::string py =
            "import sys\n"
            "def crc(data, poly, bits):\n"
            "    c = 0\n"
            "    for byte in data:\n"
            "        for i in range(7, -1, -1):\n"
            "            top = (c >> (bits - 1)) & 1\n"
            "            c = (c << 1) & ((1 << bits) - 1)\n"
            "            if ((byte >> i) & 1) != top: c ^= poly\n"
            "    return c\n"
            "bad = 0; n = 0\n"
            "for line in open(sys.argv[1]):\n"
            "    line = line.strip(); n += 1\n"
            "    if line[0] == 'D':\n"
            "        b = bytes.fromhex(line[1:])\n"
            "        bad += crc(b[:512], 0x1021, 16) != (b[512] << 8 | b[513])\n"
            "    else:\n"
            "        b = bytes.fromhex(line)\n"
            "        bad += (crc(b[:5], 0x09, 7) << 1 | 1) != b[5]\n"
            "print(n, bad)\n";
        std::string script = temp_file_path();
        FILE *s = fopen(script.c_str(), "w");
        fputs(py.c_str(), s);
        fclose(s);
        std::string out;
        FILE *p = popen(("python3 " + script + " " + path).c_str(), "r");
        char line[128] = {};
        if (p && fgets(line, sizeof line, p))
            out = line;
        if (p)
            pclose(p);
        unlink(path.c_str());
        unlink(script.c_str());
        EXPECT_EQ(out, std::to_string(w.frames.size() + w.blocks.size()) + " 0\n");
    });
}

TEST(mmc_spi, responses_a_bit_late_give_the_same_r1_r2_r3_and_data)
{
    spi_world w;
    mmc_run([&] {
        w.up();
        // From the core's first command on, every byte of the card's comes one bit late.
        w.card.late_bits = 1;
        ASSERT_TRUE(w.wait_card());
        EXPECT_STREQ(w.mmc->card->cid.prod_name, "WIISD");
        mmc_command c;
        EXPECT_EQ(w.cmd(MMC_SEND_STATUS, 0, MMC_RSP_SPI_R2, &c), 0);
        EXPECT_EQ(c.resp[0], 0u);
        EXPECT_EQ(w.cmd(MMC_SPI_READ_OCR, 0, MMC_RSP_SPI_R3, &c), 0);
        EXPECT_EQ(c.resp[0], 0u);
        EXPECT_EQ(c.resp[1], w.card.card().ocr());
        EXPECT_EQ(c.resp[1], 0xc0ff8000u);
        // An illegal command's R1, late: -ENOSYS with the bit in the response.
        EXPECT_EQ(w.cmd(2, 0, MMC_RSP_SPI_R1, &c), -ENOSYS);
        EXPECT_EQ(c.resp[0], R1_SPI_ILLEGAL_COMMAND);
        // Data blocks realigned by the token's shift, their CRCs checked.
        auto *buf = static_cast<u8 *>(kmalloc(1024, GFP_KERNEL));
        fill(buf, 1024, 9);
        ASSERT_EQ(w.transfer(true, 20, 2, buf), 0);
        std::memset(buf, 0, 1024);
        ASSERT_EQ(w.transfer(false, 20, 2, buf), 0);
        std::vector<u8> want(1024);
        fill(want.data(), 1024, 9);
        EXPECT_EQ(std::vector<u8>(buf, buf + 1024), want);
        kfree(buf);
        for (unsigned shift : {3u, 7u}) {
            w.card.late_bits = shift;
            EXPECT_EQ(w.cmd(MMC_SPI_READ_OCR, 0, MMC_RSP_SPI_R3, &c), 0) << shift;
            EXPECT_EQ(c.resp[1], 0xc0ff8000u) << shift;
        }
    });
}

// Blocks go one way, so their 32-byte-aligned part moves by DMA: an aligned buffer is one DMA
// cycle per block, one 4 bytes past a boundary takes its head and tail by immediate cycles.
// What is read is the image's bytes; what is written lands in the image.
TEST(mmc_spi, blocks_move_by_dma_and_equal_the_image)
{
    spi_world w;
    mmc_run([&] {
        w.up();
        ASSERT_TRUE(w.wait_card());
        std::vector<u8> want(4 * 512);
        fill(want.data(), unsigned(want.size()), 11);
        ASSERT_TRUE(w.img.image->write(40 * 512, want.data(), want.size()));
        auto *mem = static_cast<u8 *>(kzalloc(4 * 512 + 64, GFP_KERNEL));
        u8 *aligned = reinterpret_cast<u8 *>((reinterpret_cast<uintptr_t>(mem) + 31) & ~uintptr_t(31));
        for (unsigned offset : {0u, 4u}) {
            SCOPED_TRACE(offset);
            u8 *buf = aligned + offset;
            std::memset(buf, 0, 4 * 512);
            w.exi.cycles.clear();
            ASSERT_EQ(w.transfer(false, 40, 4, buf), 0);
            EXPECT_EQ(std::vector<u8>(buf, buf + 4 * 512), want);
            std::string cycles = w.exi.summary(0);
            const char *block = offset ? "r4*7 Dr480 r4 " : "Dr512 ";
            unsigned n = 0;
            for (size_t at = cycles.find(block); at != std::string::npos; at = cycles.find(block, at + 1))
                n++;
            EXPECT_EQ(n, 4u) << cycles;
        }
        fill(aligned, 2 * 512, 12);
        w.exi.cycles.clear();
        ASSERT_EQ(w.transfer(true, 50, 2, aligned), 0);
        EXPECT_NE(w.exi.summary(0).find("Dw512"), std::string::npos) << w.exi.summary(0);
        for (unsigned b = 0; b < 2; b++)
            EXPECT_EQ(w.image_block(50 + b), std::vector<u8>(aligned + b * 512, aligned + (b + 1) * 512)) << b;
        kfree(mem);
    });
}

TEST(mmc_spi, a_zero_byte_before_the_start_token_is_skipped)
{
    spi_world w;
    mmc_run([&] {
        w.up();
        ASSERT_TRUE(w.wait_card());
        std::vector<u8> want(512);
        fill(want.data(), 512, 5);
        ASSERT_TRUE(w.img.image->write(33 * 512, want.data(), 512));
        w.card.zero_before_token = true;
        auto *buf = static_cast<u8 *>(kzalloc(512, GFP_KERNEL));
        EXPECT_EQ(w.transfer(false, 33, 1, buf), 0);
        EXPECT_EQ(std::vector<u8>(buf, buf + 512), want);
        kfree(buf);
    });
}

TEST(mmc_spi, crc_errors_on_a_write_repeat_it_after_a_stop_at_most_five_times)
{
    spi_world w;
    mmc_run([&] {
        w.up();
        ASSERT_TRUE(w.wait_card());
        auto *buf = static_cast<u8 *>(kmalloc(512, GFP_KERNEL));
        fill(buf, 512, 11);
        // Two refusals: the third try is taken, after two stops.
        w.frames.clear();
        w.card.crc_error_blocks = 2;
        EXPECT_EQ(w.transfer(true, 40, 1, buf), 0);
        EXPECT_EQ(w.count(24), 3u);
        EXPECT_EQ(w.count(MMC_STOP_TRANSMISSION), 2u);
        EXPECT_EQ(w.image_block(40), std::vector<u8>(buf, buf + 512));
        // Six refusals: the first try and five repeats, then -EILSEQ; nothing written.
        w.frames.clear();
        w.card.crc_error_blocks = 6;
        fill(buf, 512, 12);
        EXPECT_EQ(w.transfer(true, 41, 1, buf), -EILSEQ);
        EXPECT_EQ(w.count(24), 6u);
        EXPECT_EQ(w.count(MMC_STOP_TRANSMISSION), 5u);
        EXPECT_EQ(w.image_block(41), std::vector<u8>(512, 0));
        kfree(buf);
    });
}

TEST(mmc_spi, a_busy_longer_than_the_response_is_waited_for_up_to_3000_ms)
{
    spi_world w;
    mmc_run([&] {
        w.up();
        ASSERT_TRUE(w.wait_card());
        // An erase holds the card busy for 1 ms, far beyond the 29 bytes of the response.
        EXPECT_EQ(w.cmd(32, 0, MMC_RSP_SPI_R1), 0);
        EXPECT_EQ(w.cmd(33, 3, MMC_RSP_SPI_R1), 0);
        u64 t0 = hosted_clock_now();
        EXPECT_EQ(w.cmd(38, 0, MMC_RSP_SPI_R1B), 0);
        EXPECT_GE(hosted_clock_now() - t0, u64(HOSTED_TB_FREQUENCY) / 1000);
        EXPECT_FALSE(w.card.card().busy());
        // A card that never leaves busy: the default 3000 ms, then -ETIMEDOUT.
        EXPECT_EQ(w.cmd(32, 0, MMC_RSP_SPI_R1), 0);
        EXPECT_EQ(w.cmd(33, 3, MMC_RSP_SPI_R1), 0);
        w.card.stuck_busy = true;
        unsigned long j0 = jiffies;
        EXPECT_EQ(w.cmd(38, 0, MMC_RSP_SPI_R1B), -ETIMEDOUT);
        unsigned long took = jiffies - j0;
        EXPECT_GE(took, msecs_to_jiffies(3000));
        EXPECT_LT(took, msecs_to_jiffies(3500));
        w.card.stuck_busy = false;
    });
}

TEST(mmc_spi, status_bits_map_to_errors)
{
    spi_world w;
    mmc_run([&] {
        w.up();
        ASSERT_TRUE(w.wait_card());
        mmc_command c;
        // Illegal command: -ENOSYS; a block past the end (parameter error): -EFAULT; a command
        // whose CRC the card refuses: -EILSEQ.
        EXPECT_EQ(w.cmd(3, 0, MMC_RSP_SPI_R1, &c), -ENOSYS);
        EXPECT_EQ(c.resp[0], 0x04u);
        auto *buf = static_cast<u8 *>(kmalloc(512, GFP_KERNEL));
        EXPECT_EQ(w.transfer(false, u32(w.card.card().blocks()), 1, buf), -EFAULT);
        kfree(buf);
        EXPECT_EQ(w.cmd(MMC_SEND_STATUS, 0, MMC_RSP_SPI_R2, &c), 0);
        // A response kind the host cannot parse.
        EXPECT_EQ(w.cmd(MMC_SEND_STATUS, 0, MMC_RSP_SPI_S1 | MMC_RSP_SPI_BUSY | MMC_RSP_SPI_B4), -EINVAL);
    });
}

TEST(mmc_spi, a_card_that_stops_answering_ends_requests_and_goes_at_the_next_poll)
{
    spi_world w;
    mmc_run([&] {
        w.up();
        ASSERT_TRUE(w.wait_card());
        w.card.silent_after = 0;
        auto *buf = static_cast<u8 *>(kmalloc(512, GFP_KERNEL));
        EXPECT_EQ(w.transfer(false, 1, 1, buf), -ETIMEDOUT);
        kfree(buf);
        EXPECT_EQ(w.cmd(MMC_SEND_STATUS, 0, MMC_RSP_SPI_R2), -ETIMEDOUT);
        // The polling detection finds it gone and powers the slot off.
        EXPECT_TRUE(w.wait_card(false, 5000));
        EXPECT_EQ(w.mmc->ios.power_mode, MMC_POWER_OFF);
    });
}

TEST(mmc_spi, a_card_that_answers_only_the_probe_is_never_attached_and_the_slot_is_off)
{
    spi_world w;
    // The EXI probe's CMD0 is answered; nothing after it.
    w.card.silent_after = 1;
    mmc_run([&] {
        test_log::clear();
        w.up();
        EXPECT_FALSE(w.wait_card(true, 2000));
        EXPECT_EQ(w.mmc->card, nullptr);
        EXPECT_EQ(w.mmc->ios.power_mode, MMC_POWER_OFF);
        EXPECT_NE(test_log::text().find("[0:0]: SD card detected via SPI CMD0"), std::string::npos);
    });
}

TEST(mmc_spi, an_empty_slot_or_a_silent_device_makes_no_host)
{
    spi_world w;
    w.card.silent_after = 0;
    mmc_run([&] {
        test_log::clear();
        ASSERT_EQ(spi_init(), 0);
        ASSERT_EQ(mmc_spi_init(), 0);
        ASSERT_EQ(exi_spi_driver_init(), 0);
        resource res = {};
        res.start = EXI_BASE;
        res.end = EXI_BASE + EXI_SIZE - 1;
        res.flags = IORESOURCE_MEM;
        w.pdev = platform_device_register_simple("exi-spi", -1, &res, 1);
        ASSERT_FALSE(IS_ERR_OR_NULL(w.pdev));
        auto *host = static_cast<exi_host *>(platform_get_drvdata(w.pdev));
        EXPECT_EQ(host->channels[0].devs[0], nullptr);
        EXPECT_FALSE(host->channels[0].sd_slot[0]);
        std::string log = test_log::text();
        EXPECT_NE(log.find("[0:0]: no supported device detected"), std::string::npos) << log;
        EXPECT_EQ(log.find("SD card detected"), std::string::npos) << log;
    });
}

} // namespace
