// An SD card in a memory-card slot, spoken to over SPI, on the product image: an image
// partitioned by sfdisk with a FAT partition of mkfs.fat's is given to wiisim with --exi-sd; the
// EXI probe finds the card with CMD0, the "mmc_spi" host brings it up and user/tests/mmcblk.cpp,
// as the first program, lists /proc/partitions, reads at offsets chosen for the run and writes a
// pattern; the host then checks the image with python and fsck.fat.  With --sd as well both
// cards are disks; without the SPI CRC the reads are still right; wiisim refuses bad slots.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/system/disk_images.h"
#include "tests/system/run.h"

using namespace systest;

namespace {
const std::string wii_build = VOREL_WII_BUILD;
constexpr uint64_t image_bytes = 64ull << 20;

result run(std::vector<std::string> args, const std::string &steps, const std::string &cmdline = "")
{
    std::vector<std::string> all = {"--initrd", wii_build + "/user/tests/mmcblk.cpio", "--max-instructions",
                                    "6000000000", "--cmdline",
                                    "panic=-1 " + cmdline + " rdinit=/bin/mmcblk -- " + steps};
    args.insert(args.begin(), all.begin(), all.end());
    return boot(args);
}

void expect_clean(const result &r)
{
    EXPECT_TRUE(has(r.out, " passed, 0 failed\r\n")) << r.out;
    for (const char *bad : {"check failed", "WARNING", "Oops", "BUG", "error -", "timed out"})
        EXPECT_FALSE(has(r.out, bad)) << bad << "\n" << r.out;
}

// An image with an MBR of sfdisk's: a FAT partition of mkfs.fat's and a second, raw one.
std::string mbr_fat_image(std::vector<part> &parts)
{
    std::string img = make_image("label: dos\\nstart=2048, size=49152, type=c\\nstart=51200, type=83\\n");
    parts = sfdisk_parts(img);
    EXPECT_EQ(parts.size(), 2u);
    std::string mkfs = "mkfs.fat -F 16 -n WIISPI --offset " + std::to_string(parts[0].start) + " " + img + " " +
                       std::to_string(parts[0].size / 2) + " >/dev/null 2>&1";
    EXPECT_EQ(system(mkfs.c_str()), 0);
    EXPECT_TRUE(fat_ok(img, parts[0]));
    return img;
}

// Reads at offsets chosen for this run, of the disk and of each partition: the steps, and the
// lines they must print (the image's bytes, as python reads them).
void chosen_reads(const std::string &img, const std::string &disk, const std::vector<part> &parts,
                  std::mt19937_64 &rng, std::string &steps, std::vector<std::string> &want)
{
    for (unsigned i = 0; i <= parts.size(); i++) {
        uint64_t base = i == 0 ? 0 : parts[i - 1].start * 512;
        uint64_t size = i == 0 ? image_bytes : parts[i - 1].size * 512;
        std::string dev = i == 0 ? disk : disk + "p" + std::to_string(i);
        uint64_t off = rng() % (size - 64);
        steps += " read:" + dev + ":" + std::to_string(off) + ":64";
        want.push_back("mmcblk: read " + dev + " " + std::to_string(off) + " " + python_hex(img, base + off, 64) +
                       "\r\n");
    }
}

} // namespace

TEST(exi_sd, a_card_in_slot_a_is_detected_and_its_partitions_read_and_written)
{
    std::vector<part> parts;
    std::string img = mbr_fat_image(parts);
    ASSERT_EQ(parts.size(), 2u);
    std::mt19937_64 rng{std::random_device{}()};
    std::string steps = "size:mmcblk0 size:mmcblk0p1 size:mmcblk0p2";
    std::vector<std::string> want;
    chosen_reads(img, "mmcblk0", parts, rng, steps, want);
    // A pattern through the raw partition (several blocks: a multiple-block write) and one
    // block through the whole disk, away from the FAT partition.
    unsigned pattern = unsigned(1 + rng() % 254);
    uint64_t p2 = parts[1].size * 512;
    uint64_t w1 = (rng() % (p2 / 2)) / 4096 * 4096;
    uint64_t w2 = parts[1].start * 512 + p2 / 2 + (rng() % (p2 / 4)) / 512 * 512;
    steps += " write:mmcblk0p2:" + std::to_string(w1) + ":8192:" + std::to_string(pattern);
    steps += " write:mmcblk0:" + std::to_string(w2) + ":512:" + std::to_string(pattern ^ 0xff);

    result r = run({"--exi-sd", "A:" + img}, steps);
    expect_clean(r);
    EXPECT_TRUE(lines_in_order(r.out, {"[0:0]: Bogus ID: 0xffffffff, trying exi_probe_noid\r\n",
                                       "[0:0]: SD card detected via SPI CMD0\r\n",
                                       "[0:0]: new modalias: mmc-spi-slot\r\n",
                                       "mmc_spi spi0.0: SD/MMC host mmc0, no WP, no poweroff, cd polling\r\n",
                                       "[0:0]: successfully added device\r\n", "mmc0: new SDHC card on SPI\r\n",
                                       "mmcblk0: mmc0:0000 WIISD 64.0 MiB\r\n", " mmcblk0: p1 p2\r\n"}))
        << r.out;
    // The USB Gecko moved to slot B, and the console with it.
    EXPECT_TRUE(has(r.out, "USB Gecko detected in memcard slot-B\r\n")) << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {partitions_line(0, image_bytes / 1024, "mmcblk0"),
                                       partitions_line(1, parts[0].size / 2, "mmcblk0p1"),
                                       partitions_line(2, parts[1].size / 2, "mmcblk0p2")}))
        << r.out;
    EXPECT_TRUE(has(r.out, "mmcblk: size mmcblk0 " + std::to_string(image_bytes) + "\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "mmcblk: size mmcblk0p1 " + std::to_string(parts[0].size * 512) + "\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "mmcblk: size mmcblk0p2 " + std::to_string(parts[1].size * 512) + "\r\n")) << r.out;
    for (auto &w : want)
        EXPECT_TRUE(has(r.out, w)) << w << r.out;
    EXPECT_TRUE(python_all(img, parts[1].start * 512 + w1, 8192, pattern)) << "pattern " << pattern << " at " << w1;
    EXPECT_TRUE(python_all(img, w2, 512, pattern ^ 0xff)) << "pattern " << (pattern ^ 0xff) << " at " << w2;
    EXPECT_TRUE(fat_ok(img, parts[0]));
    unlink(img.c_str());
}

TEST(exi_sd, with_a_card_in_the_sd_slot_too_both_cards_are_disks)
{
    std::vector<part> parts;
    std::string spi = mbr_fat_image(parts);
    ASSERT_EQ(parts.size(), 2u);
    std::string sd = fat_image("WIISD");
    std::mt19937_64 rng{std::random_device{}()};
    // The SPI host is registered first (the EXI bus comes up before the SD controller): its
    // disk is mmcblk0, the SD slot's mmcblk1.
    std::string steps = "wait:mmcblk1";
    std::vector<std::string> want;
    chosen_reads(spi, "mmcblk0", parts, rng, steps, want);
    chosen_reads(sd, "mmcblk1", {}, rng, steps, want);
    result r = run({"--exi-sd", "A:" + spi, "--sd", sd}, steps);
    expect_clean(r);
    EXPECT_TRUE(has(r.out, "[0:0]: SD card detected via SPI CMD0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "mmc0: new SDHC card on SPI\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "mmc1: new high speed SDHC card at address 0001\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "mmcblk: mmcblk1 present\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, partitions_line(0, image_bytes / 1024, "mmcblk0"))) << r.out;
    EXPECT_TRUE(has(r.out, partitions_line(8, image_bytes / 1024, "mmcblk1"))) << r.out;
    for (auto &w : want)
        EXPECT_TRUE(has(r.out, w)) << w << r.out;
    unlink(spi.c_str());
    unlink(sd.c_str());
}

TEST(exi_sd, without_the_spi_crc_reads_are_still_the_image_s_bytes)
{
    std::vector<part> parts;
    std::string img = mbr_fat_image(parts);
    ASSERT_EQ(parts.size(), 2u);
    std::mt19937_64 rng{std::random_device{}()};
    std::string steps;
    std::vector<std::string> want;
    chosen_reads(img, "mmcblk0", parts, rng, steps, want);
    steps += " sum:mmcblk0:0:1048576";
    result r = run({"--exi-sd", "B:" + img, "--gecko-slot", "0"}, steps, "mmc_core.use_spi_crc=0");
    expect_clean(r);
    EXPECT_TRUE(has(r.out, "[1:0]: SD card detected via SPI CMD0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "mmc0: new SDHC card on SPI\r\n")) << r.out;
    for (auto &w : want)
        EXPECT_TRUE(has(r.out, w)) << w << r.out;
    // The first MiB, hashed by the program and by python (FNV-1a).
    std::string fnv = shell_output("python3 -c 'import sys\nh=0x811c9dc5\nfor b in open(sys.argv[1],\"rb\").read(1048576): "
                                   "h=((h^b)*16777619)&0xffffffff\nprint(\"%08x\" % h)' " +
                                   img);
    while (!fnv.empty() && fnv.back() == '\n')
        fnv.pop_back();
    EXPECT_TRUE(has(r.out, "mmcblk: sum mmcblk0 0 1048576 " + fnv + "\r\n")) << fnv << "\n" << r.out;
    unlink(img.c_str());
}

TEST(exi_sd, wiisim_refuses_bad_slots_and_images)
{
    std::string img = fat_image("WIISPI");
    std::string small = temp_path("small");
    ASSERT_EQ(truncate(small.c_str(), 1000), 0);
    expect_refused({"--exi-sd", "C:" + img}, "wiisim: option --exi-sd: not A:FILE or B:FILE: \"C:" + img + "\"");
    expect_refused({"--exi-sd", img}, "not A:FILE or B:FILE");
    expect_refused({"--exi-sd", "A:" + img, "--exi-sd", "A:" + img}, "the slot already holds an SD card");
    expect_refused({"--exi-sd", "A:" + img, "--gecko-slot", "0"},
                   "wiisim: --exi-sd: slot A holds the USB Gecko (move it with --gecko-slot 1 or none)");
    expect_refused({"--exi-sd", "A:/nonexistent/card.img"}, "wiisim: --exi-sd: /nonexistent/card.img");
    expect_refused({"--exi-sd", "B:" + small}, "wiisim: --exi-sd: " + small);
    // The same file in both slots: the second open finds it locked.
    expect_refused({"--exi-sd", "A:" + img, "--exi-sd", "B:" + img, "--gecko-slot", "none"},
                   "wiisim: --exi-sd: " + img);
    unlink(img.c_str());
    unlink(small.c_str());
}
