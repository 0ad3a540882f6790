// ext4 direct I/O and block maps on the console: an SD card whose first volume (4 KiB blocks,
// a journal, metadata checksums) is made by mke2fs -d from a seeded tree, with the
// data-journalling flag of "jd" set by debugfs before the run.  user/tests/ext4_dio.cpp as
// /init preallocates a hole of "frag" and prints its extent map and chosen disk blocks, seeks
// over "sparse", writes "dw" and "jd" with O_DIRECT and reads them back through the cache.
// Afterwards the extent map must equal debugfs "ex", the disk blocks debugfs "bmap", the files
// debugfs "dump" of the model, and e2fsck -fn must find the volume clean.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <regex>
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

using ext4_images::put_bytes;
using ext4_images::seeded_bytes;

// A file of the source tree: its runs (block, blocks, pattern number) and size in bytes.
struct src_file {
    const char *name;
    std::vector<std::array<unsigned, 3>> runs;
    uint64_t size;
};

std::string crc_of(const std::vector<uint8_t> &b)
{
    char s[16];
    snprintf(s, sizeof s, "%08lx", crc32(0, b.data(), unsigned(b.size())));
    return s;
}

struct extent_row {
    uint64_t logical, physical, len;
    bool uninit;
};

// The leaf extents debugfs "ex" lists, joined where they continue each other on the disk.
std::vector<extent_row> debugfs_extents(const std::string &image, const char *name)
{
    std::string ex = ei::command_output("debugfs -R 'ex /" + std::string(name) + "' " + image + " 2>/dev/null");
    std::regex row(R"(^\s*(\d+)/\s*(\d+)\s+\d+/\s*\d+\s+(\d+)\s*-\s*(\d+)\s+(\d+)\s*-\s*(\d+)\s+(\d+)\s*(Uninit)?)");
    std::vector<extent_row> r;
    size_t at = 0;
    while (at < ex.size()) {
        size_t nl = ex.find('\n', at);
        std::string line = ex.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? ex.size() : nl + 1;
        std::smatch m;
        if (!std::regex_search(line, m, row) || m[1] != m[2])
            continue;
        extent_row e{std::stoull(m[3]), std::stoull(m[5]), std::stoull(m[7]), m[8].matched};
        if (!r.empty() && r.back().logical + r.back().len == e.logical && r.back().physical + r.back().len == e.physical &&
            r.back().uninit == e.uninit)
            r.back().len += e.len;
        else
            r.push_back(e);
    }
    return r;
}

uint64_t debugfs_bmap(const std::string &image, const char *name, unsigned block)
{
    std::string out = ei::command_output("debugfs -R 'bmap /" + std::string(name) + " " + std::to_string(block) +
                                         "' " + image + " 2>/dev/null");
    return std::stoull(out.empty() ? "0" : out);
}

} // namespace

TEST(ext4_dio, direct_writes_extent_maps_block_maps_and_seeking_on_a_journalled_volume)
{
    std::string dir = ei::temp_dir();
    unsigned seed = unsigned(time(nullptr)) ^ unsigned(getpid());
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<src_file> tree = {
        {"frag", {{0, 3, 100}, {5, 1, 101}, {9, 4, 102}}, 13 * B},
        {"sparse", {{0, 4, 103}, {203, 2, 104}}, 300 * B},
        {"dw", {{0, 4, 105}, {6, 2, 106}}, 8 * B},
        {"jd", {{0, 4, 107}}, 4 * B},
    };
    std::map<std::string, std::vector<uint8_t>> model;
    ASSERT_EQ(system(("mkdir -p " + dir + "/src").c_str()), 0);
    for (const src_file &f : tree) {
        std::vector<uint8_t> &m = model[f.name];
        for (auto [blk, n, k] : f.runs) {
            std::vector<uint8_t> d = seeded_bytes(n * B, seed, k);
            ASSERT_TRUE(ei::write_file(dir + "/src/" + f.name, blk * B, d.data(), d.size()));
            put_bytes(m, blk * B, d);
        }
        ASSERT_EQ(truncate((dir + "/src/" + f.name).c_str(), off_t(f.size)), 0);
        m.resize(f.size, 0);
    }
    std::string p1 = ei::make_volume(dir + "/p1.img", 32768, "-t ext4 -b 4096 -O 64bit,metadata_csum,has_journal",
                                     dir + "/src");
    ASSERT_NE(p1, "");
    ei::command_output("debugfs -w -R 'sif /jd flags 0x84000' " + p1 + " 2>&1");
    ASSERT_TRUE(ei::command_output("debugfs -R 'stat /jd' " + p1 + " 2>/dev/null").find("Flags: 0x84000") !=
                std::string::npos);
    std::string disk = dir + "/sd.img";
    std::vector<uint64_t> starts = ei::make_mbr_disk(disk, {p1});
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_EQ(truncate(disk.c_str(), 64 << 20), 0);
    result r = boot({"--initrd", std::string(VOREL_WII_BUILD) + "/user/tests/ext4_dio.cpio", "--cmdline",
                     "panic=-1 ext4seed=" + std::to_string(seed), "--max-instructions", "30000000000", "--sd", disk});
    ASSERT_FALSE(has(r.out, "ext4dio: no /dev/mmcblk0p1")) << r.out;
    ASSERT_TRUE(has(r.out, "ext4dio: mount 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4dio: frag fallocate 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4dio: umount 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4dio: done\r\n")) << r.out;
    std::string after = dir + "/after.img";
    ASSERT_TRUE(ei::extract_partition(disk, starts[0], ei::read_file(p1).size(), after));

    // The extent map equals debugfs's extents: logical and physical starts, lengths, the
    // unwritten flag of the preallocated blocks and the last flag.
    std::vector<extent_row> ex = debugfs_extents(after, "frag");
    ASSERT_EQ(ex.size(), 4u) << ei::command_output("debugfs -R 'ex /frag' " + after);
    EXPECT_TRUE(ex[1].uninit);
    std::string count = "ext4dio: frag extents 0 " + std::to_string(ex.size()) + "\r\n";
    EXPECT_TRUE(has(r.out, count)) << count << r.out;
    for (size_t i = 0; i < ex.size(); i++) {
        char line[160];
        snprintf(line, sizeof line, "ext4dio: frag extent %llu %llu %llu %x\r\n",
                 (unsigned long long)(ex[i].logical * B), (unsigned long long)(ex[i].physical * B),
                 (unsigned long long)(ex[i].len * B), (ex[i].uninit ? 0x800u : 0u) | (i + 1 == ex.size() ? 1u : 0u));
        EXPECT_TRUE(has(r.out, line)) << line << r.out;
    }
    // The status cache, read whole first, holds the same extents (and the holes between them).
    EXPECT_TRUE(has(r.out, "ext4dio: frag es 0 ")) << r.out;
    for (size_t i = 0; i < ex.size(); i++) {
        char line[160], last[160];
        unsigned f = ex[i].uninit ? 0x800u : 0u;
        const char *fmt = "ext4dio: frag es %llu %llu %llu %x\r\n";
        snprintf(line, sizeof line, fmt, (unsigned long long)(ex[i].logical * B), (unsigned long long)(ex[i].physical * B),
                 (unsigned long long)(ex[i].len * B), f);
        snprintf(last, sizeof last, fmt, (unsigned long long)(ex[i].logical * B), (unsigned long long)(ex[i].physical * B),
                 (unsigned long long)(ex[i].len * B), f | 1u);
        EXPECT_TRUE(has(r.out, line) || has(r.out, last)) << line << r.out;
    }
    char hole[160];
    snprintf(hole, sizeof hole, "ext4dio: frag es %llu 0 %llu 8000000\r\n", (unsigned long long)(6 * B),
             (unsigned long long)(3 * B));
    EXPECT_TRUE(has(r.out, hole)) << hole << r.out;
    // The disk blocks equal debugfs's bmap; holes and unwritten blocks have none.
    for (unsigned b : {0u, 2u, 3u, 5u, 7u, 9u, 12u}) {
        uint64_t want = (b == 3 || b == 7) ? 0 : debugfs_bmap(after, "frag", b);
        if (b != 3 && b != 7)
            EXPECT_NE(want, 0u) << b;
        std::string line = "ext4dio: frag bmap " + std::to_string(b) + " 0 " + std::to_string(want) + "\r\n";
        EXPECT_TRUE(has(r.out, line)) << line;
    }
    EXPECT_NE(debugfs_bmap(after, "frag", 3), 0u) << "the preallocated block has a place on the disk";
    // Seeking: data in blocks 0-3 and 203-204 of 300; -6 where nothing lies ahead.
    struct seek {
        uint64_t at;
        long long data, hole;
    } seeks[] = {{0, 0, 4 * B},
                 {4 * B - 1, 4 * B - 1, 4 * B},
                 {4 * B, 203 * B, 4 * B},
                 {203 * B - 1, 203 * B, 203 * B - 1},
                 {203 * B, 203 * B, 205 * B},
                 {205 * B - 1, 205 * B - 1, 205 * B},
                 {205 * B, -6, 205 * B},
                 {300 * B - 1, -6, 300 * B - 1},
                 {300 * B, -6, -6}};
    for (const seek &s : seeks) {
        std::string line = "ext4dio: seek " + std::to_string(s.at) + " data " + std::to_string(s.data) + " hole " +
                           std::to_string(s.hole) + "\r\n";
        EXPECT_TRUE(has(r.out, line)) << line;
    }
    // Direct writes: over data, into a hole, past the end; an unaligned position is refused.
    std::vector<uint8_t> &dw = model["dw"];
    put_bytes(dw, 1 * B, seeded_bytes(B, seed, 1));
    put_bytes(dw, 4 * B, seeded_bytes(2 * B, seed, 2));
    std::vector<uint8_t> ext = seeded_bytes(2 * B, seed, 3);
    put_bytes(dw, 9 * B, ext);
    EXPECT_TRUE(has(r.out, "ext4dio: dw over 4096\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4dio: dw hole 8192\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4dio: dw extend 8192\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4dio: dw unaligned -22\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4dio: dw direct read 8192 " + crc_of(ext) + "\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4dio: dw read " + std::to_string(dw.size()) + " " + crc_of(dw) + "\r\n")) << r.out;
    // Journalled data: the direct write went through the cache, with the same result.
    std::vector<uint8_t> &jd = model["jd"];
    put_bytes(jd, 1 * B, seeded_bytes(2 * B, seed, 4));
    EXPECT_TRUE(has(r.out, "ext4dio: jd write 8192\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4dio: jd read " + std::to_string(jd.size()) + " " + crc_of(jd) + "\r\n")) << r.out;

    // The volume afterwards: clean, every file as the model says, the flag still set.
    std::string fsck = ei::command_output("e2fsck -fn " + after + " 2>&1");
    EXPECT_TRUE(ei::e2fsck_clean(after)) << fsck;
    model["frag"].resize(13 * B, 0);
    for (const auto &[name, bytes] : model) {
        std::string out = dir + "/dump." + name;
        ei::command_output("debugfs -R 'dump /" + name + " " + out + "' " + after + " 2>/dev/null");
        EXPECT_TRUE(ei::read_file(out) == bytes) << name;
    }
    EXPECT_TRUE(ei::command_output("debugfs -R 'stat /jd' " + after + " 2>/dev/null").find("Flags: 0x84000") !=
                std::string::npos);
    std::vector<extent_row> dwx = debugfs_extents(after, "dw");
    for (const extent_row &e : dwx)
        EXPECT_FALSE(e.uninit) << "dw block " << e.logical;
}
