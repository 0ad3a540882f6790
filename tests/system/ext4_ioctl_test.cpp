// ext4 ioctl commands on the console: an SD card whose first volume (4 KiB blocks, a journal,
// metadata checksums) was made by mke2fs -d without extents, so that its files are block-mapped,
// and then upgraded with tune2fs -O extent.  user/tests/ext4_ioctl.cpp as /init converts the
// block-mapped file with EXT4_IOC_MIGRATE, sets and reads back attribute flags (immutable refuses
// a write, append-only a truncation), writes a fragmented file from the run's seed and moves it
// onto a freshly written donor with EXT4_IOC_MOVE_EXT, trims the free space and asks for
// checkpoints.  After the power-off e2fsck -fn finds the volume clean and debugfs shows the
// extents, the flags and the target on the donor's former blocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "tests/system/ext4_images.h"
#include "tests/system/run.h"

using namespace systest;
namespace ei = ext4_images;

namespace {

constexpr uint64_t B = 4096;
constexpr int PIECES = 16;

unsigned seed_value;

// The program's write pattern k.
std::vector<uint8_t> pattern(size_t n, unsigned k)
{
    std::vector<uint8_t> b(n);
    uint32_t x = (seed_value + k) * 2246822519u + 7;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345;
        b[i] = uint8_t((x >> 16) | 1);
    }
    return b;
}

// Source bytes of the tree: never zero, from the test's own generator.
std::vector<uint8_t> source_bytes(size_t n, unsigned k)
{
    std::vector<uint8_t> b(n);
    uint32_t x = k * 2654435761u + 99;
    for (size_t i = 0; i < n; i++) {
        x = x * 1664525u + 1013904223u;
        b[i] = uint8_t((x >> 24) | 1);
    }
    return b;
}

std::string crc_line(const std::string &name, const std::vector<uint8_t> &bytes)
{
    char crc[16];
    snprintf(crc, sizeof crc, "%08x", unsigned(crc32(0, bytes.data(), unsigned(bytes.size()))));
    return "ext4io: file " + name + " " + std::to_string(bytes.size()) + " " + crc + "\r\n";
}

uint64_t number_after(const std::string &out, const std::string &prefix)
{
    size_t at = out.find(prefix);
    if (at == std::string::npos)
        return ~0ull;
    return strtoull(out.c_str() + at + prefix.size(), nullptr, 10);
}

std::vector<uint8_t> dump(const std::string &image, const std::string &name)
{
    std::string out = image + ".dump";
    unlink(out.c_str());
    ei::command_output("debugfs -R 'dump /" + name + " " + out + "' " + image);
    return ei::read_file(out);
}

} // namespace

TEST(ext4_ioctl, migration_flags_extent_moves_trim_and_checkpoints_on_the_card)
{
    std::string dir = ei::temp_dir();
    seed_value = unsigned(time(nullptr)) ^ unsigned(getpid());
    SCOPED_TRACE("seed " + std::to_string(seed_value));
    std::string src = dir + "/src";
    ASSERT_EQ(system(("mkdir -p " + src).c_str()), 0);
    std::map<std::string, std::vector<uint8_t>> files;
    files["bm"] = source_bytes(40 * B + 123, 1);
    files["flags"] = source_bytes(3000, 2);
    for (const auto &[name, bytes] : files)
        ASSERT_TRUE(ei::write_file(src + "/" + name, 0, bytes.data(), bytes.size()));
    std::string p1 = ei::make_volume(dir + "/p1.img", 32768,
                                     "-t ext4 -b 4096 -O ^extents,^64bit,metadata_csum,has_journal", src);
    ASSERT_NE(p1, "");
    ASSERT_EQ(system(("tune2fs -O extent " + p1 + " >/dev/null 2>&1").c_str()), 0);
    std::string before = ei::command_output("debugfs -R 'stat /bm' " + p1);
    ASSERT_FALSE(has(before, "EXTENTS")) << before;
    std::string disk = dir + "/sd.img";
    std::vector<uint64_t> starts = ei::make_mbr_disk(disk, {p1});
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_EQ(truncate(disk.c_str(), 40 << 20), 0);

    result res = boot({"--initrd", std::string(VOREL_WII_BUILD) + "/user/tests/ext4_ioctl.cpio", "--cmdline",
                       "panic=-1 ext4seed=" + std::to_string(seed_value), "--max-instructions", "30000000000", "--sd",
                       disk});
    ASSERT_FALSE(has(res.out, "ext4io: no /dev/mmcblk0p1")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4io: mount 0\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4io: migrate 0\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4io: bm flags 00080000\r\n")) << res.out;
    // Immutable: no open for writing, no write; append-only: no truncation.
    EXPECT_TRUE(has(res.out, "ext4io: immutable 0\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4io: immutable open -1\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4io: immutable write -1\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4io: append 0\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4io: append truncate -1\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4io: nodump 0\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4io: flags 000000c0\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4io: move 0 moved 16\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4io: checkpoint 3 -22\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4io: checkpoint 4 0\r\n")) << res.out;
    uint64_t free_bytes = number_after(res.out, "ext4io: free bytes ");
    EXPECT_TRUE(has(res.out, "ext4io: fitrim 0 trimmed ")) << res.out;
    uint64_t trimmed = number_after(res.out, "ext4io: fitrim 0 trimmed ");
    EXPECT_LE(trimmed, free_bytes) << res.out;
    EXPECT_TRUE(has(res.out, "ext4io: umount 0\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4io: done\r\n")) << res.out;

    // The program's files.
    std::vector<uint8_t> target, spacer;
    for (int i = 0; i < PIECES; i++) {
        std::vector<uint8_t> t = pattern(B, unsigned(i)), s = pattern(B, 100u + unsigned(i));
        target.insert(target.end(), t.begin(), t.end());
        spacer.insert(spacer.end(), s.begin(), s.end());
    }
    files["target"] = target;
    files["spacer"] = spacer;
    for (const auto &[name, bytes] : files)
        EXPECT_TRUE(has(res.out, crc_line(name, bytes))) << name << res.out;

    std::string v1 = dir + "/out1.img";
    ASSERT_TRUE(ei::extract_partition(disk, starts[0], 32768ull * 1024, v1));
    EXPECT_TRUE(ei::e2fsck_clean(v1)) << ei::command_output("e2fsck -fn " + v1 + " 2>&1");
    for (const auto &[name, bytes] : files)
        EXPECT_TRUE(dump(v1, name) == bytes) << name;
    // The migrated file is extent-mapped; the flags stayed.
    std::string bm = ei::command_output("debugfs -R 'stat /bm' " + v1);
    EXPECT_TRUE(has(bm, "EXTENTS")) << bm;
    std::string ex = ei::command_output("debugfs -R 'ex /bm' " + v1);
    EXPECT_TRUE(has(ex, "Level Entries")) << ex;
    std::string fl = ei::command_output("debugfs -R 'stat /flags' " + v1);
    EXPECT_TRUE(has(fl, "Flags: 0xc0\n")) << fl;
    // The target sits on the donor's former blocks.
    for (int i = 0; i < PIECES; i++) {
        uint64_t was = number_after(res.out, "ext4io: donor block " + std::to_string(i) + " ");
        std::string now = ei::command_output("debugfs -R 'bmap /target " + std::to_string(i) + "' " + v1 + " 2>/dev/null");
        EXPECT_EQ(strtoull(now.c_str(), nullptr, 10), was) << i << res.out;
    }
}
