// The ext4 allocator on the console: with an SD card of two volumes made by mke2fs -d from trees
// written from a seed (4096-byte blocks with flex_bg in four groups, 1024-byte blocks without
// flex_bg in two), fragmented by deleting every third file with debugfs before the run,
// user/tests/ext4_mballoc.cpp as /init mounts both read-only and prints their
// /proc/fs/ext4/<device>/mb_groups and mb_stats.  Every group's line must equal the one worked
// out from dumpe2fs's free ranges (tests/system/ext4_mb_groups.h), and the card stays as it was.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/system/ext4_images.h"
#include "tests/system/ext4_mb_groups.h"
#include "tests/system/run.h"

using namespace systest;
namespace ei = ext4_images;
namespace mbg = ext4_mb_groups;

TEST(ext4_mballoc, mb_groups_of_fragmented_sd_volumes_match_the_tools)
{
    std::string dir = ei::temp_dir();
    srand(unsigned(time(nullptr)) ^ unsigned(getpid()));
    unsigned seed = unsigned(rand());
    std::string p1 = mbg::fragmented_volume(dir + "/p1.img", 32768,
                                            "-t ext4 -b 4096 -g 2048 -O 64bit,metadata_csum,flex_bg,^has_journal", 4096,
                                            seed);
    std::string p2 = mbg::fragmented_volume(dir + "/p2.img", 16384,
                                            "-t ext4 -b 1024 -O ^metadata_csum,^flex_bg,^64bit,uninit_bg,^has_journal",
                                            1024, seed + 1);
    ASSERT_NE(p1, "") << "seed " << seed;
    ASSERT_NE(p2, "") << "seed " << seed;
    std::string disk = dir + "/sd.img";
    std::vector<uint64_t> starts = ei::make_mbr_disk(disk, {p1, p2});
    ASSERT_EQ(starts.size(), 2u);
    ASSERT_EQ(truncate(disk.c_str(), 64 << 20), 0);
    std::vector<uint8_t> before = ei::read_file(disk);

    result r = boot({"--initrd", std::string(VOREL_WII_BUILD) + "/user/tests/ext4_mballoc.cpio", "--cmdline",
                     "panic=-1", "--max-instructions", "4000000000", "--sd", disk});
    ASSERT_FALSE(has(r.out, "ext4mb: no /dev/mmcblk0p1\r\n")) << r.out;
    for (const char *part : {"p1", "p2"}) {
        std::string image = std::string(part) == "p1" ? p1 : p2;
        std::vector<std::string> want = mbg::expected(image);
        ASSERT_GT(want.size(), 2u) << part;
        std::string tag = std::string("ext4mb: ") + part + " ";
        EXPECT_TRUE(has(r.out, tag + "mount 0\r\n")) << r.out;
        std::vector<std::string> lines;
        for (const std::string &w : want)
            lines.push_back(tag + "groups " + w + "\r\n");
        EXPECT_TRUE(lines_in_order(r.out, lines)) << "seed " << seed << "\n" << r.out;
        for (const std::string &l : lines)
            EXPECT_TRUE(has(r.out, l)) << "seed " << seed << " missing: " << l;
        EXPECT_TRUE(lines_in_order(r.out, {tag + "stats mballoc:\r\n", tag + "stats \tmb stats collection turned off.\r\n",
                                           tag + "stats \tTo enable, please write \"1\" to sysfs file mb_stats.\r\n"}))
            << r.out;
        EXPECT_TRUE(has(r.out, tag + "umount 0\r\n")) << r.out;
    }
    EXPECT_TRUE(has(r.out, "ext4mb: done\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "EXT4-fs error")) << r.out;
    EXPECT_TRUE(ei::read_file(disk) == before) << "a read-only mount writes nothing";
}
