// The SD card as a disk on the product image: images partitioned on the host by sfdisk (an MBR
// one with a FAT partition of mkfs.fat's and an ext4 one of mke2fs's, and a GPT one) are given
// to wiisim with --sd, and user/tests/mmcblk.cpp, as the first program, reads /proc/partitions,
// asks each disk's size, reads, writes and sends raw commands at offsets and with a pattern
// chosen for the run; the host then checks the image file with python, sfdisk, fsck.fat and
// e2fsck.  A write-protected card refuses opens for writing; a card pulled out during reads
// ends them with I/O errors and its disk goes.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/system/disk_images.h"
#include "tests/system/run.h"

using namespace systest;

namespace {
const std::string wii_build = VOREL_WII_BUILD;
constexpr uint64_t image_bytes = 64ull << 20;

result run(const std::string &img, const std::string &steps, std::vector<std::string> extra = {})
{
    std::vector<std::string> args = {"--initrd", wii_build + "/user/tests/mmcblk.cpio", "--sd", img,
                                     "--max-instructions", "4000000000", "--cmdline",
                                     "panic=-1 rdinit=/bin/mmcblk -- " + steps};
    args.insert(args.end(), extra.begin(), extra.end());
    return boot(args);
}

void expect_clean_run(const result &r)
{
    EXPECT_TRUE(has(r.out, "mmcblk: /dev/mmcblk0 present\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, " passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
}

// The offsets and the pattern of this run: a fresh choice each run, printed with any failure.
struct choice {
    std::mt19937_64 rng{std::random_device{}()};
    uint64_t below(uint64_t n) { return rng() % n; }
};

// Reads at chosen offsets of each disk give the image's bytes; writes of a chosen pattern
// through the second partition and the whole disk reach the image at the partition's offset.
void read_and_write(const std::string &img, const std::vector<part> &parts, std::string &steps,
                    std::vector<std::string> &want, uint64_t &w1, uint64_t &w2, unsigned &pattern)
{
    choice c;
    pattern = unsigned(1 + c.below(254));
    for (unsigned i = 0; i < 3; i++) {
        uint64_t base = i == 0 ? 0 : parts[i - 1].start * 512;
        uint64_t size = i == 0 ? image_bytes : parts[i - 1].size * 512;
        std::string dev = i == 0 ? "mmcblk0" : "mmcblk0p" + std::to_string(i);
        uint64_t off = c.below(size - 64);
        steps += " read:" + dev + ":" + std::to_string(off) + ":32";
        want.push_back("mmcblk: read " + dev + " " + std::to_string(off) + " " + python_hex(img, base + off, 32) +
                       "\r\n");
    }
    // Into the second partition, in its second half (mke2fs's metadata is at its start).
    uint64_t p2 = parts[1].size * 512;
    w1 = p2 / 2 + c.below(p2 / 4) / 4096 * 4096;
    w2 = parts[1].start * 512 + p2 / 2 + p2 / 4 + c.below(p2 / 8) / 4096 * 4096;
    steps += " write:mmcblk0p2:" + std::to_string(w1) + ":8192:" + std::to_string(pattern);
    steps += " write:mmcblk0:" + std::to_string(w2) + ":4096:" + std::to_string(pattern ^ 0xff);
}

} // namespace

TEST(mmcblk, an_mbr_image_s_partitions_are_read_and_written_through_the_disk)
{
    std::string img = make_image("label: dos\\nstart=2048, size=49152, type=c\\nstart=51200, type=83\\n");
    std::vector<part> parts = sfdisk_parts(img);
    ASSERT_EQ(parts.size(), 2u);
    ASSERT_EQ(system(("mkfs.fat -F 16 -n WIISD --offset " + std::to_string(parts[0].start) + " " + img + " " +
                      std::to_string(parts[0].size / 2) + " >/dev/null 2>&1")
                         .c_str()),
              0);
    ASSERT_EQ(system(("mke2fs -q -t ext4 -E offset=" + std::to_string(parts[1].start * 512) + " " + img + " " +
                      std::to_string(parts[1].size / 2) + "k >/dev/null 2>&1")
                         .c_str()),
              0);
    ASSERT_TRUE(fat_ok(img, parts[0]));
    ASSERT_TRUE(ext4_ok(img, parts[1]));

    std::string steps = "size:mmcblk0 size:mmcblk0p1 size:mmcblk0p2";
    std::vector<std::string> want;
    uint64_t w1, w2;
    unsigned pattern;
    read_and_write(img, parts, steps, want, w1, w2, pattern);
    // A raw CMD13 shows the card in the transfer state; a raw CMD17 reads the first
    // partition's boot sector.
    steps += " cmd13 cmd17:" + std::to_string(parts[0].start) + " ioctls";
    // "force_ro": a number sets the disk read-only or back, other text is refused.
    steps += " forcero:abc forcero:1 forcero:0";
    result r = run(img, steps);
    expect_clean_run(r);
    EXPECT_TRUE(lines_in_order(r.out, {"mmcblk0: mmc0:0001 WIISD 64.0 MiB\r\n", " mmcblk0: p1 p2\r\n"})) << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {partitions_line(0, image_bytes / 1024, "mmcblk0"),
                                       partitions_line(1, parts[0].size / 2, "mmcblk0p1"),
                                       partitions_line(2, parts[1].size / 2, "mmcblk0p2")}))
        << r.out;
    EXPECT_TRUE(has(r.out, "mmcblk: size mmcblk0 " + std::to_string(image_bytes) + "\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "mmcblk: size mmcblk0p1 " + std::to_string(parts[0].size * 512) + "\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "mmcblk: size mmcblk0p2 " + std::to_string(parts[1].size * 512) + "\r\n")) << r.out;
    for (auto &w : want)
        EXPECT_TRUE(has(r.out, w)) << w << r.out;
    EXPECT_TRUE(has(r.out, "mmcblk: cmd13 0 response 0x00000900 state 4\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "mmcblk: cmd17 block " + std::to_string(parts[0].start) + " " +
                               python_hex(img, parts[0].start * 512, 32) + "\r\n"))
        << r.out;
    // The raw-command refusals: too much data, too many commands, bad pointers, an unknown
    // code, a partition.  1024 blocks after a folded CMD23 are accepted.
    for (const char *line : {"mmcblk: ioctl 1025 blocks: -75\r\n", "mmcblk: ioctl 1024 blocks: 0\r\n",
                             "mmcblk: ioctl 256 commands: -22\r\n", "mmcblk: ioctl bad record: -14\r\n",
                             "mmcblk: ioctl bad buffer: -14\r\n", "mmcblk: ioctl unknown: -22\r\n",
                             "mmcblk: ioctl on a partition: -1\r\n"})
        EXPECT_TRUE(has(r.out, line)) << line << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"mmcblk: force_ro abc: -22, reads 0\r\n", "mmcblk: force_ro 1: 1, reads 1\r\n",
                                       "mmcblk: force_ro 0: 1, reads 0\r\n"}))
        << r.out;

    EXPECT_TRUE(python_all(img, parts[1].start * 512 + w1, 8192, pattern)) << "pattern " << pattern << " at " << w1;
    EXPECT_TRUE(python_all(img, w2, 4096, pattern ^ 0xff)) << "pattern " << (pattern ^ 0xff) << " at " << w2;
    // Nothing outside the writes changed: the untouched FAT partition is still clean.
    EXPECT_TRUE(fat_ok(img, parts[0]));
    unlink(img.c_str());
}

TEST(mmcblk, a_gpt_image_s_partitions_are_read_and_written_through_the_disk)
{
    std::string img = make_image("label: gpt\\nstart=2048, size=40960\\nstart=43008, size=65536\\n");
    std::vector<part> parts = sfdisk_parts(img);
    ASSERT_EQ(parts.size(), 2u);
    ASSERT_EQ(system(("mke2fs -q -t ext4 -E offset=" + std::to_string(parts[0].start * 512) + " " + img + " " +
                      std::to_string(parts[0].size / 2) + "k >/dev/null 2>&1")
                         .c_str()),
              0);
    ASSERT_TRUE(ext4_ok(img, parts[0]));

    std::string steps = "size:mmcblk0 size:mmcblk0p1 size:mmcblk0p2";
    std::vector<std::string> want;
    uint64_t w1, w2;
    unsigned pattern;
    read_and_write(img, parts, steps, want, w1, w2, pattern);
    result r = run(img, steps);
    expect_clean_run(r);
    EXPECT_TRUE(lines_in_order(r.out, {partitions_line(0, image_bytes / 1024, "mmcblk0"),
                                       partitions_line(1, parts[0].size / 2, "mmcblk0p1"),
                                       partitions_line(2, parts[1].size / 2, "mmcblk0p2")}))
        << r.out;
    EXPECT_TRUE(has(r.out, "mmcblk: size mmcblk0p1 " + std::to_string(parts[0].size * 512) + "\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "mmcblk: size mmcblk0p2 " + std::to_string(parts[1].size * 512) + "\r\n")) << r.out;
    for (auto &w : want)
        EXPECT_TRUE(has(r.out, w)) << w << r.out;
    EXPECT_TRUE(python_all(img, parts[1].start * 512 + w1, 8192, pattern)) << "pattern " << pattern << " at " << w1;
    EXPECT_TRUE(python_all(img, w2, 4096, pattern ^ 0xff)) << "pattern " << (pattern ^ 0xff) << " at " << w2;
    // The ext4 partition nobody wrote is still clean, and the partition table still reads.
    EXPECT_TRUE(ext4_ok(img, parts[0]));
    EXPECT_EQ(sfdisk_parts(img).size(), 2u);
    unlink(img.c_str());
}

// BLKDISCARD of an aligned range of the second partition: the range reads back as zeros and
// is zero in the image; HDIO_GETGEO of the partition.
TEST(mmcblk, an_aligned_discard_reads_back_as_zeros_and_the_geometry_is_made_up)
{
    std::string img = make_image("label: dos\\nstart=2048, size=49152, type=c\\nstart=51200, type=83\\n");
    std::vector<part> parts = sfdisk_parts(img);
    ASSERT_EQ(parts.size(), 2u);
    // Data in the range first: the discard must zero it.
    uint64_t off = 4ull << 20, len = 4ull << 20;
    result r = run(img, "write:mmcblk0p2:" + std::to_string(off) + ":" + std::to_string(len) + ":0x77 discard:mmcblk0p2:" +
                            std::to_string(off) + ":" + std::to_string(len) + " geo:mmcblk0p2");
    expect_clean_run(r);
    uint64_t at = parts[1].start * 512 + off;
    // The made-up geometry: 4 heads of 16 sectors, the whole card's sectors / 64 cylinders, and
    // the partition's first sector.
    EXPECT_TRUE(has(r.out, "mmcblk: geo mmcblk0p2: 0 4 16 " + std::to_string(image_bytes / 512 / 64) + " " +
                               std::to_string(parts[1].start) + "\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "mmcblk: discard mmcblk0p2 " + std::to_string(off) + " " + std::to_string(len) + ": 0\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "mmcblk: discarded range reads zeros\r\n")) << r.out;
    EXPECT_TRUE(python_all(img, at, unsigned(len), 0));
    unlink(img.c_str());
}

TEST(mmcblk, a_write_protected_card_refuses_write_opens_and_reads)
{
    std::string img = make_image("label: dos\\nstart=2048, size=49152, type=c\\nstart=51200, type=83\\n");
    std::vector<part> parts = sfdisk_parts(img);
    ASSERT_EQ(parts.size(), 2u);
    ASSERT_EQ(system(("mkfs.fat -F 16 -n WIISD --offset " + std::to_string(parts[0].start) + " " + img + " " +
                      std::to_string(parts[0].size / 2) + " >/dev/null 2>&1")
                         .c_str()),
              0);
    result r = run(img, "wopen:mmcblk0 wopen:mmcblk0p2 read:mmcblk0p1:0:32", {"--sd-write-protect"});
    expect_clean_run(r);
    EXPECT_TRUE(has(r.out, "mmcblk0: mmc0:0001 WIISD 64.0 MiB (ro)\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "mmcblk: write open mmcblk0: -30\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "mmcblk: write open mmcblk0p2: -30\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "mmcblk: read mmcblk0p1 0 " + python_hex(img, parts[0].start * 512, 32) + "\r\n"))
        << r.out;
    unlink(img.c_str());
}

TEST(mmcblk, a_card_removed_during_reads_ends_them_with_io_errors_and_its_disk_goes)
{
    std::string img = make_image("label: dos\\nstart=2048, size=49152, type=c\\nstart=51200, type=83\\n");
    std::string ev = temp_text("300ms sd-remove\n");
    result r = run(img, "readloop:mmcblk0", {"--events", ev});
    EXPECT_TRUE(lines_in_order(r.out, {"mmcblk: /dev/mmcblk0 present\r\n", "mmcblk: readloop ended: -5\r\n",
                                       "mmc0: card 0001 removed\r\n", "mmcblk: mmcblk0 gone\r\n",
                                       " passed, 0 failed\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    unlink(ev.c_str());
    unlink(img.c_str());
}
