// ext4 block maps on the console through iomap: with an SD card of two volumes made by mke2fs -d
// (4096-byte blocks with extents, 1024-byte blocks with block maps), user/tests/ext4_extents.cpp
// as /init mounts both read-only and for the sparse file prints where SEEK_DATA and SEEK_HOLE
// land, its extent map, the disk blocks of three file blocks and a direct read's CRC.  The
// expected disk blocks come from debugfs's bmap of each file block, the data layout and the
// bytes from the source tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include <zlib.h>

#include "tests/system/ext4_images.h"
#include "tests/system/run.h"

using namespace systest;
namespace ei = ext4_images;

namespace {

// The disk block debugfs gives for a file block (0 for a hole).
uint64_t debugfs_bmap(const std::string &image, unsigned block)
{
    std::string out = ei::command_output("debugfs -R 'bmap /sparse " + std::to_string(block) + "' " + image +
                                         " 2>/dev/null");
    return std::stoull(out.empty() ? "0" : out);
}

void expect_volume(const result &r, const char *part, const std::string &image, const std::string &src,
                   unsigned block)
{
    std::string p = std::string("ext4ext: ") + part + " ";
    // Data in blocks 0-3 and 203-204 of 300.
    struct seek {
        unsigned long long at, data;
        long long hole;
    } seeks[] = {{0, 0, 4}, {2, 2, 4}, {4, 203, 4}, {100, 203, 100}, {203, 203, 205}, {204, 204, 205},
                 {205, ~0ull, 205}, {299, ~0ull, 299}};
    for (const seek &s : seeks) {
        std::string data = s.data == ~0ull ? "-6" : std::to_string(s.data * block);
        std::string line = p + "seek " + std::to_string(s.at * block) + " data " + data + " hole " +
                           std::to_string(s.hole * block) + "\r\n";
        EXPECT_TRUE(has(r.out, line)) << line;
    }
    // The extents: runs of contiguous disk blocks among the data blocks, the last flagged.
    std::vector<uint64_t> pb;
    for (unsigned b : {0u, 1u, 2u, 3u, 203u, 204u})
        pb.push_back(debugfs_bmap(image, b));
    for (uint64_t v : pb)
        ASSERT_NE(v, 0u);
    // The tools' view of the holes.
    for (unsigned b : {4u, 100u, 202u, 205u, 299u})
        ASSERT_EQ(debugfs_bmap(image, b), 0u) << part << " block " << b;
    struct run_ {
        unsigned logical;
        uint64_t physical;
        unsigned len;
    };
    std::vector<run_> runs;
    const unsigned lb[] = {0, 1, 2, 3, 203, 204};
    for (size_t i = 0; i < 6; i++) {
        if (!runs.empty() && runs.back().logical + runs.back().len == lb[i] &&
            runs.back().physical + runs.back().len == pb[i])
            runs.back().len++;
        else
            runs.push_back({lb[i], pb[i], 1});
    }
    std::string count = p + "extents 0 " + std::to_string(runs.size()) + "\r\n";
    EXPECT_TRUE(has(r.out, count)) << count << r.out;
    // A block map's runs are reported merged from its block pointers.
    unsigned merged = block == 1024 ? 0x1000u : 0u;
    for (size_t i = 0; i < runs.size(); i++) {
        char line[160];
        snprintf(line, sizeof line, "%sextent %llu %llu %llu %x\r\n", p.c_str(),
                 (unsigned long long)runs[i].logical * block, (unsigned long long)runs[i].physical * block,
                 (unsigned long long)runs[i].len * block, merged | (i + 1 == runs.size() ? 1u : 0u));
        EXPECT_TRUE(has(r.out, line)) << line;
    }
    // bmap: a data block, a hole, the last data block.
    for (unsigned b : {1u, 100u, 204u}) {
        std::string line = p + "bmap " + std::to_string(b) + " 0 " + std::to_string(b == 100 ? 0 : debugfs_bmap(image, b)) +
                           "\r\n";
        EXPECT_TRUE(has(r.out, line)) << line;
    }
    // A direct read of the first 16 KiB: the bytes of the source file, zeros after its data.
    std::vector<uint8_t> bytes = ei::read_file(src + "/sparse", 0, 16384);
    bytes.resize(16384, 0);
    char crc[16];
    snprintf(crc, sizeof crc, "%08lx", crc32(0, bytes.data(), unsigned(bytes.size())));
    EXPECT_TRUE(has(r.out, p + "direct 16384 " + crc + "\r\n")) << crc << r.out;
    EXPECT_TRUE(has(r.out, p + "direct unaligned -22\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, p + "umount 0\r\n")) << r.out;
}

} // namespace

TEST(ext4_extents, seeking_extent_maps_bmap_and_direct_reads_follow_the_block_maps)
{
    std::string dir = ei::temp_dir();
    unsigned seed = unsigned(time(nullptr)) ^ unsigned(getpid());
    SCOPED_TRACE("seed " + std::to_string(seed));
    ASSERT_FALSE(ei::write_read_tree(dir + "/src4", 4096, seed).empty());
    ASSERT_FALSE(ei::write_read_tree(dir + "/src1", 1024, seed + 1).empty());
    std::string p1 = ei::make_volume(dir + "/p1.img", 24576, "-t ext4 -b 4096 -O 64bit,metadata_csum,flex_bg,^has_journal",
                                     dir + "/src4");
    std::string p2 = ei::make_volume(dir + "/p2.img", 12288, "-t ext4 -b 1024 -O ^metadata_csum,^extents,^64bit,^has_journal",
                                     dir + "/src1");
    ASSERT_NE(p1, "");
    ASSERT_NE(p2, "");
    std::string disk = dir + "/sd.img";
    ASSERT_EQ(ei::make_mbr_disk(disk, {p1, p2}).size(), 2u);
    ASSERT_EQ(truncate(disk.c_str(), 64 << 20), 0);
    std::vector<uint8_t> before = ei::read_file(disk);
    std::vector<std::string> args = {"--initrd", std::string(VOREL_WII_BUILD) + "/user/tests/ext4_extents.cpio",
                                     "--cmdline", "panic=-1", "--max-instructions", "30000000000", "--sd", disk};
    result r = boot(args);
    ASSERT_FALSE(has(r.out, "ext4ext: no /dev/mmcblk0p1")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4ext: p1 mount 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4ext: p2 mount 0\r\n")) << r.out;
    expect_volume(r, "p1", p1, dir + "/src4", 4096);
    expect_volume(r, "p2", p2, dir + "/src1", 1024);
    EXPECT_TRUE(has(r.out, "ext4ext: done\r\n")) << r.out;
    EXPECT_TRUE(ei::read_file(disk) == before) << "a read-only mount writes nothing";
}
