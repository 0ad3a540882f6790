// ext4 writes on the console: an SD card of two volumes made by mke2fs -d from a seeded tree
// (4096-byte blocks with extents and delayed allocation; 1024-byte blocks with block maps,
// mounted "nodelalloc"); user/tests/ext4_write.cpp as /init overwrites, appends, fills holes,
// writes past the end, through a shared mapping, fsyncs, remounts and fills p1.  After the
// power-off e2fsck -fn finds both partitions clean, debugfs dumps every file as the test
// computes it, the sizes and block counts the program saw are debugfs's, and a file of six
// separate blocks has an index level.  A second boot with a write-protected card cannot mount
// or remount read-write.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/system/ext4_images.h"
#include "tests/system/run.h"

using namespace systest;
namespace ei = ext4_images;

namespace {

constexpr uint64_t MiB = 1024 * 1024;

using ext4_images::put_bytes;
using ext4_images::seeded_bytes;

struct card_volume {
    std::string src, image;
    unsigned block;
    std::vector<std::string> names;
    std::map<std::string, std::vector<uint8_t>> files;
};

// The writes every volume gets, as the program makes them.
void expect_writes(const result &r, card_volume &v, const char *part, unsigned seed)
{
    uint64_t b = v.block;
    struct step {
        const char *name;
        uint64_t pos;
        size_t len;
    } steps[] = {{"f4096", 100, 1000},    {"f4097", 4000, 97},         {"f3145728", 12345, 70000},
                 {"f3145728", 3 * MiB, 3 * MiB}, {"sparse", 10 * b, size_t(5 * b)}, {"sparse", 150 * b + 7, 3},
                 {"sparse", 299 * b, size_t(b)},  {"f1", 40000, 10},          {"pieces", 1, size_t(2 * b)}};
    unsigned k = 0;
    for (const step &s : steps) {
        put_bytes(v.files[s.name], s.pos, seeded_bytes(s.len, seed, k++));
        std::string line = std::string("ext4w: ") + part + " write " + s.name + " " + std::to_string(s.pos) + " " +
                           std::to_string(s.len) + " " + std::to_string(s.len) + "\r\n";
        EXPECT_TRUE(has(r.out, line)) << line << r.out;
    }
    put_bytes(v.files["f4095"], 1000, seeded_bytes(2000, seed, k++));
    EXPECT_TRUE(has(r.out, std::string("ext4w: ") + part + " msync 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, std::string("ext4w: ") + part + " fsync 0\r\n")) << r.out;
}

// The volume as the tools see it: clean, every file dumped as computed, stat as printed.
void expect_volume(const std::string &image, card_volume &v, const std::vector<std::string> &skip_dump)
{
    std::string fsck = ei::command_output("e2fsck -fn " + image + " 2>&1");
    EXPECT_TRUE(ei::e2fsck_clean(image)) << fsck;
    for (const auto &[name, bytes] : v.files) {
        unsigned ino = ei::inode_of(image, "/" + name);
        ASSERT_NE(ino, 0u) << name;
        ei::inode_facts st = ei::debugfs_stat(image, ino);
        EXPECT_EQ(st.size, bytes.size()) << name;
        if (std::find(skip_dump.begin(), skip_dump.end(), name) != skip_dump.end())
            continue;
        std::string out = image + ".dump";
        unlink(out.c_str());
        ei::command_output("debugfs -R 'dump /" + name + " " + out + "' " + image);
        std::vector<uint8_t> got = ei::read_file(out);
        EXPECT_EQ(got.size(), bytes.size()) << name;
        EXPECT_TRUE(got == bytes) << name;
    }
}

// "ext4w: PART stat NAME SIZE BLOCKS" lines against debugfs's stat.
void expect_stats(const result &r, const std::string &image, const card_volume &v, const char *part)
{
    for (const auto &[name, bytes] : v.files) {
        ei::inode_facts st = ei::debugfs_stat(image, ei::inode_of(image, "/" + name));
        std::string line = std::string("ext4w: ") + part + " stat " + name + " " + std::to_string(st.size) + " " +
                           std::to_string(st.blockcount) + "\r\n";
        EXPECT_TRUE(has(r.out, line)) << line << r.out;
    }
}

card_volume make(const std::string &dir, const char *name, unsigned block, unsigned size_kib, const char *options,
                 unsigned seed)
{
    card_volume v;
    v.block = block;
    v.src = dir + "/src-" + name;
    v.names = ei::write_read_tree(v.src, block, seed);
    EXPECT_FALSE(v.names.empty());
    v.image = ei::make_volume(dir + "/" + name + ".img", size_kib, options, v.src);
    EXPECT_NE(v.image, "");
    for (const std::string &n : v.names)
        v.files[n] = ei::read_file(v.src + "/" + n);
    return v;
}

} // namespace

TEST(ext4_write, both_card_volumes_hold_every_write_and_stay_clean)
{
    std::string dir = ei::temp_dir();
    unsigned seed = unsigned(time(nullptr)) ^ unsigned(getpid());
    SCOPED_TRACE("seed " + std::to_string(seed));
    card_volume p1 = make(dir, "p1", 4096, 28672, "-t ext4 -b 4096 -O 64bit,metadata_csum,flex_bg,^has_journal", seed);
    card_volume p2 = make(dir, "p2", 1024, 16384, "-t ext4 -b 1024 -O ^metadata_csum,^extents,^64bit,^has_journal",
                          seed + 1);
    ASSERT_NE(p1.image, "");
    ASSERT_NE(p2.image, "");
    std::string disk = dir + "/sd.img";
    std::vector<uint64_t> starts = ei::make_mbr_disk(disk, {p1.image, p2.image});
    ASSERT_EQ(starts.size(), 2u);
    ASSERT_EQ(truncate(disk.c_str(), 64 << 20), 0);
    std::vector<std::string> args = {"--initrd",  std::string(VOREL_WII_BUILD) + "/user/tests/ext4_write.cpio",
                                     "--cmdline", "panic=-1 ext4seed=" + std::to_string(seed),
                                     "--max-instructions", "60000000000", "--sd", disk};
    result r = boot(args);
    ASSERT_FALSE(has(r.out, "ext4w: no /dev/mmcblk0p2")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4w: p1 mount 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4w: p2 mount 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4w: done\r\n")) << r.out;
    expect_writes(r, p1, "p1", seed);
    expect_writes(r, p2, "p2", seed);
    // Six separate blocks of f0 on p1.
    for (unsigned i = 0; i < 6; i++) {
        put_bytes(p1.files["f0"], uint64_t(i) * 8192, seeded_bytes(4096, seed, 100 + i));
        EXPECT_TRUE(has(r.out, "ext4w: p1 piece " + std::to_string(i) + " 4096\r\n")) << r.out;
    }
    // The write checks.
    EXPECT_TRUE(has(r.out, "ext4w: p1 at 2^44 -27\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4w: p1 fault -14 size 4096\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4w: p2 at limit -27\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4w: p2 across limit 10\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4w: p2 fault -14 size 4096\r\n")) << r.out;
    // f0 of p2 now ends at the block-map limit: its size is checked, not its 16 GiB of bytes.
    uint64_t limit = (12ull + 256 + 256ull * 256 + 256ull * 256 * 256) * 1024;
    p2.files.erase("f0");
    // Remount.
    EXPECT_TRUE(has(r.out, "ext4w: p1 remount ro 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4w: p1 open after ro -30\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4w: p1 remount rw 0\r\n")) << r.out;
    // The fill: the bytes written are the file's growth.
    size_t fp = r.out.find("ext4w: p1 fill ");
    ASSERT_NE(fp, std::string::npos) << r.out;
    long last = 0;
    unsigned long long total = 0;
    long fsync_ret = 1;
    long long size = 0;
    ASSERT_EQ(sscanf(r.out.c_str() + fp, "ext4w: p1 fill %ld total %llu fsync %ld size %lld", &last, &total, &fsync_ret,
                     &size),
              4);
    EXPECT_EQ(last, -28);
    EXPECT_EQ(fsync_ret, 0);
    EXPECT_GT(total, 8 * MiB);
    EXPECT_EQ(uint64_t(size), p1.files["f4095"].size() + total);
    std::vector<uint8_t> chunk = seeded_bytes(65536, seed, 300);
    for (unsigned long long done = 0; done < total; done += chunk.size()) {
        size_t n = size_t(std::min<unsigned long long>(chunk.size(), total - done));
        p1.files["f4095"].insert(p1.files["f4095"].end(), chunk.begin(), chunk.begin() + long(n));
    }
    EXPECT_TRUE(has(r.out, "ext4w: p1 umount 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4w: p2 umount 0\r\n")) << r.out;

    std::string v1 = dir + "/out1.img", v2 = dir + "/out2.img";
    ASSERT_TRUE(ei::extract_partition(disk, starts[0], 28672ull * 1024, v1));
    ASSERT_TRUE(ei::extract_partition(disk, starts[1], 16384ull * 1024, v2));
    expect_volume(v1, p1, {});
    expect_volume(v2, p2, {});
    EXPECT_EQ(ei::debugfs_stat(v2, ei::inode_of(v2, "/f0")).size, limit);
    expect_stats(r, v1, p1, "p1");
    expect_stats(r, v2, p2, "p2");
    // More extents than the inode holds: an index level, as debugfs lists it.
    std::string ex = ei::command_output("debugfs -R 'ex /f0' " + v1);
    EXPECT_TRUE(has(ex, " 0/ 1 ")) << ex;
    EXPECT_TRUE(has(ex, " 1/ 1 ")) << ex;
}

TEST(ext4_write, a_write_protected_card_mounts_only_read_only)
{
    std::string dir = ei::temp_dir();
    card_volume p1 = make(dir, "p1", 4096, 24576, "-t ext4 -b 4096 -O 64bit,metadata_csum,^has_journal", 3);
    card_volume p2 = make(dir, "p2", 1024, 16384, "-t ext4 -b 1024 -O ^has_journal", 4);
    std::string disk = dir + "/sd.img";
    ASSERT_EQ(ei::make_mbr_disk(disk, {p1.image, p2.image}).size(), 2u);
    ASSERT_EQ(truncate(disk.c_str(), 48 << 20), 0);
    std::vector<uint8_t> before = ei::read_file(disk);
    result r = boot({"--initrd", std::string(VOREL_WII_BUILD) + "/user/tests/ext4_write.cpio", "--cmdline",
                     "panic=-1 ext4mode=wp", "--max-instructions", "10000000000", "--sd", disk, "--sd-write-protect"});
    // A read-write mount of the protected card fails (the device refuses writing).
    EXPECT_TRUE(has(r.out, "ext4w: p1 mount rw -")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4w: p1 mount ro 0\r\n")) << r.out;
    // The remount is refused before the file system is asked: the device is read-only.
    EXPECT_TRUE(has(r.out, "ext4w: p1 remount rw -13\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4w: p1 open rw -30\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4w: p1 umount 0\r\n")) << r.out;
    EXPECT_TRUE(ei::read_file(disk) == before);
}
