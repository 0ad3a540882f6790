// Multi-mount protection and lazy inode-table initialisation on the console.  The card's p1 is
// made by mke2fs -O mmp with an update interval of 5 s, its MMP block then left with the
// sequence of a node in use; p2 by mke2fs -E lazy_itable_init=1 with 16 groups whose inode
// tables are unwritten.  user/tests/ext4_mmp.cpp as /init mounts p2 read-only (no
// "ext4lazyinit"), p1 read-write (twice 11 s of watch, "kmmpd-mmcblk0p1" running while
// mounted), then p2 read-write until the lazy thread ends.  Afterwards debugfs reads the clean
// sequence in p1's MMP block, dumpe2fs shows every p2 group zeroed, e2fsck finds both clean.
// A second card carries MMP blocks a mount must refuse: a checker running, a bad magic, a bad
// checksum.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/system/disk_images.h"
#include "tests/system/ext4_images.h"
#include "tests/system/run.h"

using namespace systest;
namespace ei = ext4_images;

namespace {

const char *mmp_options = "-t ext4 -b 4096 -O 64bit,metadata_csum,mmp -E mmp_update_interval=5";
const char *lazy_options = "-t ext4 -b 1024 -g 1024 -O metadata_csum -E lazy_itable_init=1";
constexpr unsigned VOLUME_KIB = 16384;

uint64_t mmp_block_of(const std::string &image)
{
    return ei::field_u64(ei::command_output("dumpe2fs -h " + image), "MMP block number");
}

// Sets a 32-bit field of the volume's MMP block (4 KiB blocks) and, unless told not to, its
// checksum again: CRC32C over the first 1020 bytes seeded with the CRC32C of the UUID.
bool edit_mmp(const std::string &image, size_t field, uint32_t value, bool reseal = true)
{
    std::vector<uint8_t> v = ei::read_file(image);
    uint64_t off = mmp_block_of(image) * 4096;
    if (off == 0 || v.size() < off + 4096)
        return false;
    ei::put_le32(v, off + field, value);
    if (reseal) {
        uint32_t seed = ei::crc32c(~0u, v.data() + ei::SB + 0x68, 16);
        ei::put_le32(v, off + 0x3FC, ei::crc32c(seed, v.data() + off, 0x3FC));
    }
    return ei::write_file(image, 0, v.data(), v.size());
}

unsigned zeroed_groups(const std::string &image)
{
    std::string all = ei::command_output("dumpe2fs " + image);
    unsigned n = 0;
    for (size_t p = 0; (p = all.find("ITABLE_ZEROED", p)) != std::string::npos; p++)
        n++;
    return n;
}

long number_after(const std::string &text, const std::string &key)
{
    size_t p = text.find(key);
    return p == std::string::npos ? -1 : strtol(text.c_str() + p + key.size(), nullptr, 10);
}

} // namespace

TEST(ext4_mmp, the_watch_the_claim_the_kmmpd_thread_and_the_lazy_zeroing_of_every_inode_table)
{
    std::string dir = ei::temp_dir();
    std::string p1 = ei::make_volume(dir + "/p1.img", VOLUME_KIB, mmp_options);
    std::string p2 = ei::make_volume(dir + "/p2.img", VOLUME_KIB, lazy_options);
    ASSERT_NE(p1, "");
    ASSERT_NE(p2, "");
    ASSERT_NE(ei::command_output("debugfs -R dump_mmp " + p1).find("sequence: ff4d4d50"), std::string::npos);
    // A node that stopped while using the volume left its sequence behind.
    ASSERT_TRUE(edit_mmp(p1, 4, 0x1234));
    ei::volume_facts f2 = ei::dumpe2fs(p2);
    ASSERT_EQ(f2.groups, 16u);
    ASSERT_EQ(zeroed_groups(p2), 0u);
    std::string disk = dir + "/sd.img";
    std::vector<uint64_t> starts = ei::make_mbr_disk(disk, {p1, p2});
    ASSERT_EQ(starts.size(), 2u);

    result r = boot({"--initrd", std::string(VOREL_WII_BUILD) + "/user/tests/ext4_mmp.cpio", "--cmdline", "panic=-1",
                     "--max-instructions", "30000000000", "--sd", disk});
    EXPECT_TRUE(has(r.out, "ext4mmp: p2 ro mount 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4mmp: p2 ro lazyinit 0\r\n")) << r.out;
    // Twice min(2 x 5 + 1, 5 + 60) s: before the claim and after it; the timer wheel may end
    // each sleep up to an eighth later.
    long took = number_after(r.out, "ext4mmp: p1 mount 0 after ");
    EXPECT_GE(took, 22000) << r.out;
    EXPECT_LE(took, 22000 + 22000 / 8 + 500) << r.out;
    EXPECT_FALSE(has(r.out, "higher than expected")) << r.out;
    EXPECT_TRUE(has(r.out, "(mmcblk0p1): mounted filesystem ")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4mmp: kmmpd-mmcblk0p1 running\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4mmp: kmmpd-mmcblk0p1 still running\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4mmp: p1 umount 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4mmp: kmmpd-mmcblk0p1 after umount gone\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4mmp: p2 rw mount 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4mmp: p2 rw lazyinit running\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4mmp: p2 lazyinit ended after ")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4mmp: p2 umount 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4mmp: done\r\n")) << r.out;

    std::string out1 = dir + "/out1.img", out2 = dir + "/out2.img";
    ASSERT_TRUE(ei::extract_partition(disk, starts[0], uint64_t(VOLUME_KIB) * 1024, out1));
    ASSERT_TRUE(ei::extract_partition(disk, starts[1], uint64_t(VOLUME_KIB) * 1024, out2));
    std::string mmp = ei::command_output("debugfs -R dump_mmp " + out1);
    EXPECT_NE(mmp.find("sequence: ff4d4d50"), std::string::npos) << mmp;
    EXPECT_NE(mmp.find("device_name: mmcblk0p1"), std::string::npos) << mmp;
    EXPECT_NE(mmp.find("magic: 0x4d4d50"), std::string::npos) << mmp;
    EXPECT_TRUE(ei::e2fsck_clean(out1)) << ei::command_output("e2fsck -fn " + out1 + " 2>&1");
    EXPECT_EQ(zeroed_groups(out2), 16u) << ei::command_output("dumpe2fs " + out2);
    EXPECT_TRUE(ei::e2fsck_clean(out2)) << ei::command_output("e2fsck -fn " + out2 + " 2>&1");
}

TEST(ext4_mmp, a_checker_running_a_bad_magic_and_a_bad_checksum_refuse_the_mount)
{
    std::string dir = ei::temp_dir();
    std::vector<std::string> images;
    for (int i = 0; i < 3; i++) {
        images.push_back(ei::make_volume(dir + "/p" + std::to_string(i + 1) + ".img", VOLUME_KIB, mmp_options));
        ASSERT_NE(images.back(), "");
    }
    ASSERT_TRUE(edit_mmp(images[0], 4, 0xE24D4D50));
    ASSERT_TRUE(edit_mmp(images[1], 0, 0x004D4D51));
    ASSERT_TRUE(edit_mmp(images[2], 0x3FC, 0x12345678, false));
    std::string disk = dir + "/sd.img";
    std::vector<uint64_t> starts = ei::make_mbr_disk(disk, images);
    ASSERT_EQ(starts.size(), 3u);
    std::vector<std::vector<uint8_t>> before;
    for (int i = 0; i < 3; i++)
        before.push_back(ei::read_file(disk, starts[size_t(i)] * 512, uint64_t(VOLUME_KIB) * 1024));

    result r = boot({"--initrd", std::string(VOREL_WII_BUILD) + "/user/tests/ext4_mmp.cpio", "--cmdline",
                     "panic=-1 ext4mmp=refuse", "--max-instructions", "10000000000", "--sd", disk});
    EXPECT_TRUE(has(r.out, "ext4mmp: p1 mount -16\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "EXT4-fs warning (device mmcblk0p1): ext4_multi_mount_protect:")) << r.out;
    EXPECT_TRUE(has(r.out, "fsck is running on the filesystem")) << r.out;
    EXPECT_TRUE(has(r.out, "MMP failure info: last update time: ")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4mmp: p2 mount -117\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "(device mmcblk0p2): read_mmp_block:")) << r.out;
    EXPECT_TRUE(has(r.out, ": Error -117 while reading MMP block ")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4mmp: p3 mount -74\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "(device mmcblk0p3): read_mmp_block:")) << r.out;
    EXPECT_TRUE(has(r.out, ": Error -74 while reading MMP block ")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4mmp: done\r\n")) << r.out;
    // The refused mounts wrote nothing.
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(ei::read_file(disk, starts[size_t(i)] * 512, uint64_t(VOLUME_KIB) * 1024) == before[size_t(i)])
            << "p" << i + 1;
}
