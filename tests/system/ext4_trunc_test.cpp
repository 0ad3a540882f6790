// ext4 truncation, hole punching and fallocate on the console: an SD card of two volumes without
// journals made by mke2fs -d from files this test writes (p1: 4096-byte blocks with extents, one
// file with a depth-2 extent tree; p2: 1024-byte blocks with block maps, one file past the start
// of the double-indirect blocks).  user/tests/ext4_trunc.cpp as /init truncates, grows, opens
// with O_TRUNC, punches, preallocates, zero-ranges, collapses, inserts and changes attributes at
// positions from the run's seed, and prints the size and CRC-32 of every file.  After the power-off
// e2fsck -fn finds both volumes clean, and debugfs's stat, ex and dump agree with the test's model.
#include <gtest/gtest.h>

#include <algorithm>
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

// Byte units for the positions and sizes below; they are 64-bit, so products with block counts
// don't wrap.
constexpr uint64_t KiB = 1024, MiB = 1024 * 1024;
// The mode bits of Linux's fallocate. falloc_line prints the combined mode in decimal, so PUNCH |
// KEEP_SIZE is expected on the console as 3.
constexpr int KEEP_SIZE = 0x01, PUNCH = 0x02, COLLAPSE = 0x08, ZERO = 0x10, INSERT = 0x20;

// Must be set before the first call of r or pattern. The same value goes to the program as
// ext4seed=, which is why both sides arrive at the same positions without exchanging them.
unsigned seed_value;
// The program's seeded numbers.
unsigned r(unsigned k) { return ((seed_value * 2654435761u) >> (k % 16)) ^ (k * 40503u); }

// The program's write pattern k.
std::vector<uint8_t> pattern(size_t n, unsigned k)
{
    std::vector<uint8_t> b(n);
    uint32_t x = (seed_value + k) * 2246822519u + 7;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345;
        // The low bit is forced on so that no written byte is zero; a block wrongly read as a
        // hole, or a hole holding old data, then shows up in the comparison.
        b[i] = uint8_t((x >> 16) | 1);
    }
    return b;
}

// The source bytes of the tree: never zero, from the test's own generator.
std::vector<uint8_t> source_bytes(size_t n, unsigned k)
{
    std::vector<uint8_t> b(n);
    // The run's seed plays no part here: the tree is the same in every run, and only the positions
    // of the operations change.
    uint32_t x = k * 2654435761u + 99;
    for (size_t i = 0; i < n; i++) {
        x = x * 1664525u + 1013904223u;
        b[i] = uint8_t((x >> 24) | 1);
    }
    return b;
}

// One partition with its source directory, its image path (empty until make_volume has run) and
// the expected contents by file name. The test edits the byte vectors in files step by step, and
// they are compared only after the last step is modelled. The length of order numbers the next
// file for add.
struct card_volume {
    std::string src, image;
    unsigned block;
    std::map<std::string, std::vector<uint8_t>> files;
    std::vector<std::string> order;
};

// Adds a file of data runs (byte offset, length) and a size to the tree and the model.
void add(card_volume &v, const std::string &name, const std::vector<std::pair<uint64_t, size_t>> &runs, uint64_t size)
{
    // Holes read as zeros, so the model starts zeroed and only the runs are copied in. Each run
    // must end within size, or the memcpy below would write past the vector.
    std::vector<uint8_t> model(size, 0);
    // The third file starts at 2000, for example, and each further run of a file takes the next
    // number, so that runs within one file get different generator seeds.
    unsigned k = unsigned(v.order.size()) * 1000;
    for (auto [off, len] : runs) {
        std::vector<uint8_t> d = source_bytes(len, k++);
        EXPECT_TRUE(ei::write_file(v.src + "/" + name, off, d.data(), d.size()));
        memcpy(model.data() + off, d.data(), len);
    }
    EXPECT_EQ(truncate((v.src + "/" + name).c_str(), off_t(size)), 0);
    v.files[name] = model;
    v.order.push_back(name);
}

// Covers both directions, as ftruncate does: a shorter length drops the tail, a longer one appends
// zeros.
void m_truncate(std::vector<uint8_t> &f, uint64_t len) { f.resize(len, 0); }
void m_zero(std::vector<uint8_t> &f, uint64_t off, uint64_t len)
{
    // Stopping at the end of the vector keeps the file's size unchanged, whatever the range.
    for (uint64_t i = off; i < off + len && i < f.size(); i++)
        f[i] = 0;
}

// The closing line end is part of the match, so an expected number at the end of a line cannot
// match the beginning of a longer one.
std::string line(const char *part, const std::string &rest) { return std::string("ext4t: ") + part + " " + rest + "\r\n"; }

std::string falloc_line(const char *part, const char *name, int mode, uint64_t off, uint64_t len, int ret)
{
    return line(part, std::string("fallocate ") + name + " " + std::to_string(mode) + " " + std::to_string(off) + " " +
                          std::to_string(len) + " " + std::to_string(ret));
}

// The extents debugfs "ex" lists for a file at the leaf level: logical start, end, flags.
struct listed_extent {
    // Both are logical block numbers and end is inclusive: 8 MiB of 4096-byte blocks ends at 2047.
    uint64_t start, end;
    bool uninit;
};
std::vector<listed_extent> leaf_extents(const std::string &image, const std::string &name, std::string *text)
{
    std::string ex = ei::command_output("debugfs -R 'ex /" + name + "' " + image);
    *text = ex;
    std::vector<listed_extent> r;
    size_t at = 0;
    // Each round begins at a newline and reads the line after it, so the heading on the first line
    // is skipped. The search moves on in the loop condition, which lets the continue statements
    // below go to the next line.
    while ((at = ex.find('\n', at)) != std::string::npos) {
        at++;
        size_t eol = ex.find('\n', at);
        std::string l = ex.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        unsigned lvl = 0, max = 0;
        // Each row starts with its level and the tree's depth. "1/ 2" is an index row, "2/ 2" a
        // leaf row; only leaf rows describe data blocks.
        if (sscanf(l.c_str(), " %u/ %u", &lvl, &max) != 2 || lvl != max)
            continue;
        size_t dash = l.find(" - ");
        if (dash == std::string::npos)
            continue;
        listed_extent e;
        // The first " - " separates the logical range; the physical one comes later in the row. In
        // "  16 - 2047" the search runs back from the 6 to the blank before 16, and one past it is
        // the first digit.
        e.start = strtoull(l.c_str() + l.find_last_not_of("0123456789", dash - 1) + 1, nullptr, 10);
        e.end = strtoull(l.c_str() + dash + 3, nullptr, 10);
        e.uninit = l.find("Uninit") != std::string::npos;
        r.push_back(e);
    }
    return r;
}

void expect_volume(const std::string &image, const card_volume &v)
{
    std::string fsck = ei::command_output("e2fsck -fn " + image + " 2>&1");
    EXPECT_TRUE(ei::e2fsck_clean(image)) << fsck;
    for (const auto &[name, bytes] : v.files) {
        unsigned ino = ei::inode_of(image, "/" + name);
        // Inode 0 means the name was not found. The assertion leaves only this function, so the
        // volume's remaining files go unchecked while the test itself carries on.
        ASSERT_NE(ino, 0u) << name;
        EXPECT_EQ(ei::debugfs_stat(image, ino).size, bytes.size()) << name;
        std::string out = image + ".dump";
        // Without this, a failed dump would leave the previous file's bytes in place to be
        // compared.
        unlink(out.c_str());
        ei::command_output("debugfs -R 'dump /" + name + " " + out + "' " + image);
        std::vector<uint8_t> got = ei::read_file(out);
        EXPECT_EQ(got.size(), bytes.size()) << name;
        EXPECT_TRUE(got == bytes) << name;
    }
}

// Compares what the program read through the mounted file system with the model, so it needs the
// model in its final state. An empty file is expected as size 0 and CRC 00000000.
void expect_reports(const result &res, const card_volume &v, const char *part)
{
    for (const auto &[name, bytes] : v.files) {
        char crc[16];
        snprintf(crc, sizeof crc, "%08x", unsigned(crc32(0, bytes.data(), unsigned(bytes.size()))));
        std::string l = line(part, "file " + name + " " + std::to_string(bytes.size()) + " " + crc);
        EXPECT_TRUE(has(res.out, l)) << l << res.out;
    }
}

void expect_attrs(const std::string &image)
{
    ei::inode_facts st = ei::debugfs_stat(image, ei::inode_of(image, "/attrs"));
    EXPECT_EQ(st.mode, 0640u);
    EXPECT_EQ(st.uid, 1234u);
    EXPECT_EQ(st.gid, 5678u);
    EXPECT_EQ(st.atime.sec, 1200000000);
    EXPECT_EQ(st.mtime.sec, 1100000000);
}

} // namespace

// The order matters: build the trees and models, make the images, boot once, then replay every
// operation on the models and match its console line. Only then are the files' CRCs compared and
// the partitions cut out of the card for e2fsck and debugfs.
TEST(ext4_trunc, both_card_volumes_are_truncated_punched_and_preallocated_as_modelled)
{
    std::string dir = ei::temp_dir();
    seed_value = unsigned(time(nullptr)) ^ unsigned(getpid());
    SCOPED_TRACE("seed " + std::to_string(seed_value));

    card_volume p1{dir + "/src1", "", 4096, {}, {}};
    card_volume p2{dir + "/src2", "", 1024, {}, {}};
    ASSERT_EQ(system(("mkdir -p " + p1.src + " " + p2.src).c_str()), 0);
    const uint64_t B1 = 4096, B2 = 1024;
    std::vector<std::pair<uint64_t, size_t>> deep;
    // Every second block is written, giving 1500 extents that cannot merge. A 4096-byte leaf holds
    // 340 entries, so five leaves are needed, one more than the four entries in the inode's root,
    // and the tree gets a second index level.
    for (unsigned i = 0; i < 1500; i++)
        deep.push_back({2 * i * B1, B1});
    add(p1, "deep", deep, 2999 * B1);
    add(p1, "a", {{0, 300 * KiB}}, 300 * KiB);
    add(p1, "b", {{0, 300 * KiB}}, 300 * KiB);
    add(p1, "grow", {{0, 5000}}, 5000);
    add(p1, "otrunc", {{0, 20 * KiB}}, 20 * KiB);
    // Four runs of 16 blocks with 4-block holes between them, so that one long punch crosses both
    // extents and existing holes.
    add(p1, "punch", {{0, 16 * B1}, {20 * B1, 16 * B1}, {40 * B1, 16 * B1}, {60 * B1, 16 * B1}}, 76 * B1);
    add(p1, "pre", {{0, 10}}, 10);
    add(p1, "pre2", {{0, 10}}, 10);
    add(p1, "zr", {{0, 64 * B1}}, 64 * B1);
    add(p1, "col", {{0, 64 * B1}}, 64 * B1);
    add(p1, "ins", {{0, 64 * B1}}, 64 * B1);
    add(p1, "attrs", {{0, 10}}, 10);
    // 12 direct blocks, 256 through the single-indirect block (1024 / 4 entries), then 300 under
    // the double-indirect block, which takes two lower mapping blocks.
    add(p2, "long", {{0, (12 + 256 + 300) * B2 + 17}}, (12 + 256 + 300) * B2 + 17);
    add(p2, "a", {{0, 100 * KiB}}, 100 * KiB);
    add(p2, "grow", {{0, 3000}}, 3000);
    add(p2, "otrunc", {{0, 20 * KiB}}, 20 * KiB);
    add(p2, "punch", {{0, 200 * B2}}, 200 * B2);
    add(p2, "pre", {{0, 10}}, 10);
    add(p2, "attrs", {{0, 10}}, 10);
    p1.image = ei::make_volume(dir + "/p1.img", 49152, "-t ext4 -b 4096 -O 64bit,metadata_csum,flex_bg,^has_journal",
                               p1.src);
    p2.image = ei::make_volume(dir + "/p2.img", 16384, "-t ext4 -b 1024 -O ^metadata_csum,^extents,^64bit,^has_journal",
                               p2.src);
    ASSERT_NE(p1.image, "");
    ASSERT_NE(p2.image, "");
    // Checked before the boot, as truncating deep would otherwise not exercise a tree of that
    // depth.
    ASSERT_TRUE(has(ei::command_output("debugfs -R 'ex /deep' " + p1.image), " 2/ 2 ")) << "no depth-2 tree";
    std::string disk = dir + "/sd.img";
    std::vector<uint64_t> starts = ei::make_mbr_disk(disk, {p1.image, p2.image});
    ASSERT_EQ(starts.size(), 2u);
    ASSERT_EQ(truncate(disk.c_str(), 80 << 20), 0);
    result res = boot({"--initrd", std::string(VOREL_WII_BUILD) + "/user/tests/ext4_trunc.cpio", "--cmdline",
                       "panic=-1 ext4seed=" + std::to_string(seed_value), "--max-instructions", "60000000000", "--sd",
                       disk});
    ASSERT_FALSE(has(res.out, "ext4t: no /dev/mmcblk0p2")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4t: p1 mount 0\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4t: p2 mount 0\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4t: done\r\n")) << res.out;

    // p1: the model of every step.
    auto &f1 = p1.files;
    m_truncate(f1["deep"], 0);
    // a shrinks to 1000 to 205799 bytes, mostly cutting inside a block; b shrinks to 1 to 60 whole
    // blocks, so no partial block remains; grow always ends beyond its 5000 bytes.
    uint64_t a_len = 1000 + r(1) % (200 * KiB), b_len = B1 * (1 + r(2) % 60), grow_len = 5000 + 100000 + r(3) % 50000;
    m_truncate(f1["a"], a_len);
    m_truncate(f1["b"], b_len);
    m_truncate(f1["grow"], grow_len);
    m_truncate(f1["otrunc"], 0);
    EXPECT_TRUE(has(res.out, line("p1", "truncate deep 0 0"))) << res.out;
    EXPECT_TRUE(has(res.out, line("p1", "truncate a " + std::to_string(a_len) + " 0"))) << res.out;
    EXPECT_TRUE(has(res.out, line("p1", "truncate b " + std::to_string(b_len) + " 0"))) << res.out;
    EXPECT_TRUE(has(res.out, line("p1", "otrunc 0"))) << res.out;
    // in_block covers bytes 100 to 1099 of a single block, so data must be zeroed without freeing
    // anything. across starts 123 bytes into one of blocks 8 to 15 and ends 40 blocks later inside
    // the third run, with a partial block at each end.
    uint64_t in_block = B1 * (r(4) % 16) + 100, across = B1 * (8 + r(5) % 8) + 123;
    m_zero(f1["punch"], in_block, 1000);
    m_zero(f1["punch"], across, 40 * B1);
    EXPECT_TRUE(has(res.out, falloc_line("p1", "punch", PUNCH | KEEP_SIZE, in_block, 1000, 0))) << res.out;
    EXPECT_TRUE(has(res.out, falloc_line("p1", "punch", PUNCH | KEEP_SIZE, across, 40 * B1, 0))) << res.out;
    EXPECT_TRUE(has(res.out, falloc_line("p1", "pre", KEEP_SIZE, 0, 8 * MiB, 0))) << res.out;
    uint64_t pre_pos = MiB + r(6) % 4096;
    std::vector<uint8_t> w = pattern(5000, 1);
    // The preallocation kept the size at 10, so it is this write that extends the file; the bytes
    // between 10 and pre_pos must read as zeros although their blocks are allocated.
    f1["pre"].resize(pre_pos + 5000, 0);
    memcpy(f1["pre"].data() + pre_pos, w.data(), w.size());
    EXPECT_TRUE(has(res.out, falloc_line("p1", "pre2", 0, 0, 8 * MiB, 0))) << res.out;
    // Without KEEP_SIZE the same preallocation moves the end of the file to 8 MiB.
    m_truncate(f1["pre2"], 8 * MiB);
    uint64_t zr = B1 * (r(7) % 16) + 500;
    m_zero(f1["zr"], zr, 10 * B1);
    EXPECT_TRUE(has(res.out, falloc_line("p1", "zr", ZERO, zr, 10 * B1, 0))) << res.out;
    // Collapsing takes only whole blocks and must end before the end of the file. The bytes after
    // the range move down, leaving 60 of the 64 blocks.
    uint64_t col = B1 * (8 + r(8) % 8);
    f1["col"].erase(f1["col"].begin() + long(col), f1["col"].begin() + long(col + 4 * B1));
    EXPECT_TRUE(has(res.out, falloc_line("p1", "col", COLLAPSE, col, 4 * B1, 0))) << res.out;
    uint64_t ins = B1 * (8 + r(9) % 8);
    // The bytes from ins onward move up by three blocks and the gap reads as zeros, so the file
    // grows to 67 blocks.
    f1["ins"].insert(f1["ins"].begin() + long(ins), 3 * B1, 0);
    EXPECT_TRUE(has(res.out, falloc_line("p1", "ins", INSERT, ins, 3 * B1, 0))) << res.out;

    // p2.
    auto &f2 = p2.files;
    // Keeps the first 100 blocks under the double-indirect block and part of the next, so the cut
    // falls within the first lower mapping block and the second one is no longer needed.
    uint64_t long_len = (12 + 256 + 100) * B2 + r(10) % B2;
    m_truncate(f2["long"], long_len);
    m_truncate(f2["a"], 1 + r(11) % 50000);
    m_truncate(f2["grow"], 3000 + 70000 + r(12) % 1000);
    m_truncate(f2["otrunc"], 0);
    uint64_t p2_in = B2 * (r(13) % 10) + 10;
    m_zero(f2["punch"], p2_in, 500);
    m_zero(f2["punch"], B2 * 5 + 7, 150 * B2);
    EXPECT_TRUE(has(res.out, line("p2", "truncate long " + std::to_string(long_len) + " 0"))) << res.out;
    EXPECT_TRUE(has(res.out, falloc_line("p2", "punch", PUNCH | KEEP_SIZE, B2 * 5 + 7, 150 * B2, 0))) << res.out;
    // Preallocation needs extents.
    EXPECT_TRUE(has(res.out, falloc_line("p2", "pre", 0, 0, MiB, -95))) << res.out;
    for (const char *part : {"p1", "p2"}) {
        EXPECT_TRUE(has(res.out, line(part, "chmod 0"))) << res.out;
        EXPECT_TRUE(has(res.out, line(part, "chown 0"))) << res.out;
        EXPECT_TRUE(has(res.out, line(part, "utimes 0"))) << res.out;
        EXPECT_TRUE(has(res.out, line(part, "umount 0"))) << res.out;
    }
    expect_reports(res, p1, "p1");
    expect_reports(res, p2, "p2");

    std::string v1 = dir + "/out1.img", v2 = dir + "/out2.img";
    // The lengths must match the KiB sizes given to make_volume above.
    ASSERT_TRUE(ei::extract_partition(disk, starts[0], 49152ull * 1024, v1));
    ASSERT_TRUE(ei::extract_partition(disk, starts[1], 16384ull * 1024, v2));
    expect_volume(v1, p1);
    expect_volume(v2, p2);
    expect_attrs(v1);
    expect_attrs(v2);

    // The deep file: an empty root, no blocks.
    std::string text;
    EXPECT_TRUE(leaf_extents(v1, "deep", &text).empty()) << text;
    EXPECT_FALSE(has(text, "1/ 2")) << text;
    EXPECT_EQ(ei::debugfs_stat(v1, ei::inode_of(v1, "/deep")).blockcount, 0u);
    EXPECT_EQ(ei::debugfs_stat(v2, ei::inode_of(v2, "/otrunc")).blockcount, 0u);
    // The punched blocks are holes: no extent meets a block the punch covered whole.
    uint64_t first = (across + B1 - 1) / B1, last = (across + 40 * B1) / B1;
    for (const listed_extent &e : leaf_extents(v1, "punch", &text))
        EXPECT_TRUE(e.end < first || e.start >= last) << e.start << "-" << e.end << "\n" << text;
    // The preallocated tails are unwritten.
    std::vector<listed_extent> pre = leaf_extents(v1, "pre", &text);
    ASSERT_FALSE(pre.empty()) << text;
    EXPECT_TRUE(pre.back().uninit && pre.back().end == 8 * MiB / B1 - 1) << text;
    // blockcount is in 512-byte units, so 8 MiB is 16384. It may be higher, since blocks of the
    // extent tree count too.
    EXPECT_GE(ei::debugfs_stat(v1, ei::inode_of(v1, "/pre")).blockcount, 8 * MiB / 512);
    std::vector<listed_extent> pre2 = leaf_extents(v1, "pre2", &text);
    ASSERT_FALSE(pre2.empty()) << text;
    // Block 0 held the file's 10 bytes before the preallocation, so the extent that starts there
    // may be a written one.
    EXPECT_TRUE(std::all_of(pre2.begin(), pre2.end(), [](const listed_extent &e) { return e.uninit || e.start == 0; }))
        << text;
    // The zeroed range's whole blocks became unwritten.
    bool zr_uninit = false;
    // The range starts 500 bytes into a block, so nine whole blocks lie inside it; one unwritten
    // extent anywhere in the file is enough here, and the bytes themselves were compared by
    // expect_volume.
    for (const listed_extent &e : leaf_extents(v1, "zr", &text))
        zr_uninit |= e.uninit;
    EXPECT_TRUE(zr_uninit) << text;
}
