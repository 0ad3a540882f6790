// ext4 on journalled volumes on the console: an SD card of p1 (4 KiB blocks, metadata_csum, the
// default journal in an inode), p2 (1 KiB blocks, a 4 MiB journal), p3 (4 KiB blocks) whose
// journal is the external journal device p4 (made by mke2fs -O journal_dev and linked to p3 by
// its UUID and its user list).  user/tests/ext4_journal.cpp as /init mounts p1 in the default
// (ordered) mode, p2 with data=journal and p3 with data=writeback, creates, appends, truncates,
// deletes, renames and fsyncs on each, prints p1's journal statistics, remounts p1 read-only and
// back, freezes it while a second task writes, and unmounts.  After the power-off e2fsck -fn
// finds every volume clean without "needs_recovery", each journal is empty with its sequence
// past mke2fs's, and debugfs reads back every file as the test's model of the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/system/disk_images.h"
#include "tests/system/ext4_images.h"
#include "tests/system/run.h"

using namespace systest;
namespace ei = ext4_images;

namespace {

constexpr unsigned NFILES = 500;

unsigned seed_value;
unsigned file_len(unsigned i) { return 1 + ((seed_value * 2654435761u) ^ (i * 40503u)) % 9000; }
std::vector<uint8_t> fill(size_t n, unsigned k)
{
    std::vector<uint8_t> b(n);
    uint32_t x = (seed_value + k) * 2246822519u + 7;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345;
        b[i] = uint8_t((x >> 16) | 1);
    }
    return b;
}

using files = std::map<std::string, std::vector<uint8_t>>; // by path from the root

// What the program leaves on every volume.
files model()
{
    files m;
    for (unsigned i = 0; i < NFILES; i++) {
        std::vector<uint8_t> f = fill(file_len(i), i);
        if (i % 5 == 0) {
            std::vector<uint8_t> a = fill(3000, 1000 + i);
            f.insert(f.end(), a.begin(), a.end());
        }
        if (i % 7 == 0)
            f.resize(f.size() / 2);
        char name[64];
        if (i % 3 == 0)
            continue;
        if (i % 11 == 0)
            snprintf(name, sizeof name, "/d1/d2/r%03u", i);
        else
            snprintf(name, sizeof name, "/d1/f%03u", i);
        m[name] = f;
    }
    std::vector<uint8_t> big = fill(1 << 20, 7777);
    m["/big"] = big;
    m["/big"].insert(m["/big"].end(), big.begin(), big.end());
    return m;
}

// The journal fields dumpe2fs prints for a volume or a journal device.
struct journal_facts {
    uint64_t blocks = 0, fc_blocks = 0, sequence = 0, start = ~0ull;
    bool needs_recovery = true;
};

journal_facts journal_of(const std::string &image)
{
    std::string out = ei::command_output("dumpe2fs -h " + image + " 2>/dev/null");
    journal_facts j;
    j.blocks = ei::field_u64(out, "Total journal blocks");
    j.fc_blocks = ei::field_u64(out, "Fast commit length");
    j.sequence = strtoull(ei::field(out, "Journal sequence").c_str(), nullptr, 16);
    std::string start = ei::field(out, "Journal start");
    j.start = start.empty() ? ~0ull : strtoull(start.c_str(), nullptr, 10);
    j.needs_recovery = ei::field(out, "Filesystem features").find("needs_recovery") != std::string::npos;
    return j;
}

// Every file of the model read back by debugfs's dump of the whole tree.
void expect_files(const std::string &image, const files &m, const std::string &dir)
{
    std::string out = dir + "/rdump";
    ei::command_output("rm -rf " + out + " && mkdir -p " + out);
    ei::command_output("debugfs -R 'rdump / " + out + "' " + image + " 2>/dev/null");
    for (const auto &[name, bytes] : m) {
        std::vector<uint8_t> got = ei::read_file(out + name);
        EXPECT_EQ(got.size(), bytes.size()) << image << name;
        EXPECT_TRUE(got == bytes) << image << name;
    }
    // Nothing else in the directories the program filled.
    std::string ls = ei::command_output("cd " + out + " && find d1 -type f | wc -l");
    size_t in_d1 = 0;
    for (const auto &[name, bytes] : m)
        in_d1 += name.rfind("/d1/", 0) == 0;
    EXPECT_EQ(strtoull(ls.c_str(), nullptr, 10), in_d1) << image;
}

// Links an ext4 volume made without a journal to the journal device: the journal feature, the
// device's UUID in the superblock, and the volume's UUID as the device's one user.
bool link_external_journal(const std::string &volume, const std::string &journal)
{
    std::vector<uint8_t> v = ei::read_file(volume), j = ei::read_file(journal);
    if (v.size() < 8192 || j.size() < 8192)
        return false;
    ei::put_le32(v, ei::SB + 0x5C, ei::le32_at(v, ei::SB + 0x5C) | 0x4);
    memcpy(v.data() + ei::SB + 0xD0, j.data() + ei::SB + 0x68, 16);
    ei::put_le32(v, ei::SB + 0xE0, 0);
    ei::put_le32(v, ei::SB + 0xE4, 0);
    ei::reseal_superblock(v);
    // The journal superblock is the block after the device's ext4 superblock (4 KiB blocks).
    constexpr size_t jsb = 4096;
    j[jsb + 0x40] = 0, j[jsb + 0x41] = 0, j[jsb + 0x42] = 0, j[jsb + 0x43] = 1;
    memcpy(j.data() + jsb + 0x100, v.data() + ei::SB + 0x68, 16);
    return ei::write_file(volume, 0, v.data(), v.size()) && ei::write_file(journal, 0, j.data(), j.size());
}

struct card {
    std::string dir, disk;
    std::vector<std::string> images;
    std::vector<uint64_t> sizes, starts;
};

card make_card()
{
    card c;
    c.dir = ei::temp_dir();
    c.images = {c.dir + "/p1.img", c.dir + "/p2.img", c.dir + "/p3.img", c.dir + "/p4.img"};
    c.sizes = {32768, 16384, 16384, 8192};
    EXPECT_NE(ei::make_volume(c.images[0], 32768, "-t ext4 -b 4096 -O 64bit,metadata_csum"), "");
    EXPECT_NE(ei::make_volume(c.images[1], 16384, "-t ext4 -b 1024 -J size=4"), "");
    EXPECT_NE(ei::make_volume(c.images[2], 16384, "-t ext4 -b 4096 -O 64bit,metadata_csum,^has_journal"), "");
    EXPECT_NE(ei::make_volume(c.images[3], 8192, "-O journal_dev -b 4096"), "");
    EXPECT_TRUE(link_external_journal(c.images[2], c.images[3]));
    c.disk = c.dir + "/sd.img";
    c.starts = ei::make_mbr_disk(c.disk, c.images);
    EXPECT_EQ(c.starts.size(), 4u);
    return c;
}

std::string partition(const card &c, unsigned i)
{
    std::string out = c.dir + "/out" + std::to_string(i + 1) + ".img";
    EXPECT_TRUE(ei::extract_partition(c.disk, c.starts[i], c.sizes[i] * 1024, out));
    return out;
}

} // namespace

TEST(ext4_journal, three_journalled_volumes_are_clean_after_the_run)
{
    seed_value = unsigned(time(nullptr)) ^ unsigned(getpid());
    SCOPED_TRACE("seed " + std::to_string(seed_value));
    card c = make_card();
    ASSERT_EQ(c.starts.size(), 4u);
    journal_facts before1 = journal_of(c.images[0]), before2 = journal_of(c.images[1]),
                  before4 = journal_of(c.images[3]);
    result r = boot({"--initrd", std::string(VOREL_WII_BUILD) + "/user/tests/ext4_journal.cpio", "--cmdline",
                     "panic=-1 ext4seed=" + std::to_string(seed_value), "--max-instructions", "40000000000", "--sd",
                     c.disk});
    ASSERT_FALSE(has(r.out, "ext4j: no /dev/mmcblk0p4")) << r.out;
    for (const char *p : {"p1", "p2", "p3"})
        EXPECT_TRUE(has(r.out, std::string("ext4j: ") + p + " mount 0\r\n")) << p << r.out;
    EXPECT_TRUE(has(r.out, "mounted filesystem")) << r.out;
    EXPECT_TRUE(has(r.out, "(mmcblk0p1): mounted filesystem ")) << r.out;
    EXPECT_TRUE(has(r.out, " r/w with ordered data mode.")) << r.out;
    EXPECT_TRUE(has(r.out, " r/w with journalled data mode.")) << r.out;
    EXPECT_TRUE(has(r.out, " r/w with writeback data mode.")) << r.out;
    for (const char *p : {"p1", "p2", "p3"}) {
        for (const char *step : {"mkdir d1 0", "mkdir d2 0", "created 0", "appended 0", "truncated 0", "moved 0",
                                 "big fsync 0", "dir fsync 0"})
            EXPECT_TRUE(has(r.out, std::string("ext4j: ") + p + " " + step + "\r\n")) << p << " " << step << r.out;
    }
    // The transaction limit of p1's journal: a third of its blocks less the fast-commit area.
    uint64_t limit = (before1.blocks - before1.fc_blocks) / 3;
    EXPECT_TRUE(has(r.out, "each up to " + std::to_string(limit) + " blocks")) << limit << r.out;
    // Remount and freeze of p1.
    EXPECT_TRUE(has(r.out, "ext4j: p1 remount ro 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4j: p1 create while ro -30\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4j: p1 remount rw 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4j: p1 create after rw 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4j: p1 remount data=journal -22\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Cannot change data mode on remount")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4j: p1 freeze 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4j: p1 writer waiting 1\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4j: p1 thaw 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4j: p1 writer exit 0\r\n")) << r.out;
    size_t thaw = r.out.find("ext4j: p1 thawing"), done = r.out.find("ext4j: p1 writer done 0");
    EXPECT_NE(done, std::string::npos) << r.out;
    EXPECT_LT(thaw, done) << r.out;
    for (const char *p : {"p1", "p2", "p3"})
        EXPECT_TRUE(has(r.out, std::string("ext4j: ") + p + " umount 0\r\n")) << p << r.out;
    EXPECT_TRUE(has(r.out, "ext4j: done\r\n")) << r.out;

    files m = model();
    std::vector<std::string> out;
    for (unsigned i = 0; i < 4; i++)
        out.push_back(partition(c, i));
    std::string fsck1 = ei::command_output("e2fsck -fn " + out[0] + " 2>&1");
    EXPECT_TRUE(ei::e2fsck_clean(out[0])) << fsck1;
    std::string fsck2 = ei::command_output("e2fsck -fn " + out[1] + " 2>&1");
    EXPECT_TRUE(ei::e2fsck_clean(out[1])) << fsck2;
    int st = -1;
    std::string fsck3 = ei::command_output("e2fsck -fn -j " + out[3] + " " + out[2] + " 2>&1", &st);
    EXPECT_EQ(st, 0) << fsck3;
    // Every journal emptied, with its sequence past mke2fs's; no volume needs recovery.
    journal_facts after1 = journal_of(out[0]), after2 = journal_of(out[1]), after3 = journal_of(out[2]),
                  after4 = journal_of(out[3]);
    EXPECT_FALSE(after1.needs_recovery);
    EXPECT_FALSE(after2.needs_recovery);
    EXPECT_FALSE(after3.needs_recovery);
    EXPECT_EQ(after1.start, 0u);
    EXPECT_EQ(after2.start, 0u);
    EXPECT_EQ(after4.start, 0u);
    EXPECT_GT(after1.sequence, before1.sequence);
    EXPECT_GT(after2.sequence, before2.sequence);
    EXPECT_GT(after4.sequence, before4.sequence);
    files m1 = m;
    m1["/after-rw"] = fill(4321, 4321);
    m1["/frozen-writer"] = fill(5000, 5000);
    expect_files(out[0], m1, c.dir + "/1");
    expect_files(out[1], m, c.dir + "/2");
    expect_files(out[2], m, c.dir + "/3");
}

TEST(ext4_journal, a_card_removed_under_a_journalled_volume_aborts_the_journal_and_the_volume_goes_read_only)
{
    seed_value = 5;
    std::string dir = ei::temp_dir();
    std::string img = ei::make_volume(dir + "/p1.img", 32768, "-t ext4 -b 4096 -O 64bit,metadata_csum");
    ASSERT_NE(img, "");
    std::string disk = dir + "/sd.img";
    ASSERT_EQ(ei::make_mbr_disk(disk, {img}).size(), 1u);
    // The card comes out while the program writes and fsyncs files.
    std::string ev = temp_text("600ms sd-remove\n");
    result r = boot({"--initrd", std::string(VOREL_WII_BUILD) + "/user/tests/ext4_journal.cpio", "--cmdline",
                     "panic=-1 ext4mode=remove", "--max-instructions", "20000000000", "--sd", disk, "--events", ev});
    EXPECT_TRUE(has(r.out, "ext4j: p1 mount 0\r\n")) << r.out;
    size_t failed = r.out.find("ext4j: p1 failed after ");
    ASSERT_NE(failed, std::string::npos) << r.out;
    // The log write failed and the journal aborted: the volume went read-only, once.
    size_t ro = r.out.find("Remounting filesystem read-only");
    EXPECT_NE(ro, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Remounting filesystem read-only", ro + 1), std::string::npos) << r.out;
    EXPECT_TRUE(has(r.out, "ext4j: p1 write after -30\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4j: p1 create after -30\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4j: p1 umount 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4j: done\r\n")) << r.out;
}
