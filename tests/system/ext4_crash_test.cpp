// ext4 across a crash on the console, two boots on one SD card.  Boot 1's /init
// (user/tests/ext4_crash.cpp) mounts p1 read-write, writes and fsyncs files with the run's seed,
// unlinks an open file after writing 1 MiB to it, and truncates another while the journal
// commits the truncation's size change and orphan entry; it then arms wiisim's power cut
// (--sd-power-cut 0), so that the card loses its power at its next write, before the commit of
// the truncation itself and without an unmount.  e2fsck -fn then reports that the volume needs
// recovery.  Boot 2 mounts p1 read-write: the journal is replayed, the unlinked orphan is
// deleted, the truncation finished ("1 truncate cleaned up") and "recovery complete" printed,
// and every file reads back whole, the truncated one at its new size; after its unmount e2fsck
// -fn finds the volume clean and debugfs shows no inode for the unlinked file.  The same run on
// a volume with the orphan file ends with the orphan file's slots empty.  On volumes without a
// journal ("ext4crash=3"), files created, written and fsynced (one in a new directory) before
// the cut are whole on the cut card, and e2fsck -fn finds it clean although a later file's
// creation changed the same blocks again and was lost: each fsync wrote the bitmaps, group
// descriptors and inode-table blocks that the file's creation and allocation changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/system/ext4_images.h"
#include "tests/system/fnv1a.h"
#include "tests/system/run.h"

using namespace systest;
namespace ei = ext4_images;

namespace {

// The bytes user/tests/ext4_crash.cpp writes to the file with the index.
std::vector<unsigned char> pattern(unsigned seed, unsigned index, unsigned long len)
{
    std::vector<unsigned char> b(len);
    for (unsigned long i = 0; i < len; i++) {
        unsigned x = (seed * 2654435761u) ^ (index * 40503u) ^ unsigned(i * 2246822519u);
        x ^= x >> 13;
        b[i] = (unsigned char)((x * 1103515245u) >> 24 | 1);
    }
    return b;
}

const char *const names[] = {"a", "b", "c", "gone", "cut"};
const unsigned long sizes[] = {70000, 300000, 1200000, 1 << 20, 500000};
constexpr unsigned long CUT = 12345;

void crash_and_recover(const std::string &options, bool orphan_file)
{
    unsigned seed = unsigned(time(nullptr)) ^ unsigned(getpid());
    SCOPED_TRACE("seed " + std::to_string(seed) + " " + options);
    std::string dir = ei::temp_dir();
    const uint64_t kib = 32768;
    std::string vol = dir + "/p1.img";
    ASSERT_NE(ei::make_volume(vol, kib, options), "");
    std::string disk = dir + "/sd.img";
    std::vector<uint64_t> starts = ei::make_mbr_disk(disk, {vol});
    ASSERT_EQ(starts.size(), 1u);
    std::string initrd = std::string(VOREL_WII_BUILD) + "/user/tests/ext4_crash.cpio";
    std::string cmd = "panic=-1 ext4seed=" + std::to_string(seed);

    // The card loses its power at the first write after /init arms the cut.
    result r1 = boot({"--initrd", initrd, "--cmdline", cmd + " ext4crash=1", "--max-instructions", "8000000000",
                      "--sd", disk, "--sd-power-cut", "0"});
    ASSERT_TRUE(has(r1.out, "ext4c: boot 1 mount 0\r\n")) << r1.out;
    for (unsigned i = 0; i < 3; i++)
        EXPECT_TRUE(has(r1.out, "ext4c: wrote /mnt/p1/" + std::string(names[i]) + " 1 fsync 0\r\n")) << r1.out;
    EXPECT_TRUE(has(r1.out, "ext4c: gone written 1 unlink 0\r\n")) << r1.out;
    EXPECT_TRUE(has(r1.out, "ext4c: cut written 1 fsync 0 write-back 0 ftruncate 0\r\n")) << r1.out;
    EXPECT_TRUE(has(r1.out, "ext4c: truncation waiting 1, mark fchmod 0 fsync 0\r\n")) << r1.out;
    ASSERT_TRUE(has(r1.out, "ext4c: arming the power cut 0\r\n")) << r1.out;
    EXPECT_TRUE(has(r1.err, "wiisim: power cut: 0 blocks written since the cut was armed")) << r1.err;
    EXPECT_EQ(r1.status, 3) << r1.err;
    EXPECT_FALSE(has(r1.out, "ext4c: the power stayed on")) << r1.out;
    EXPECT_FALSE(has(r1.out, "unmounting filesystem")) << r1.out;

    std::string mid = dir + "/mid.img";
    ASSERT_TRUE(ei::extract_partition(disk, starts[0], kib * 1024, mid));
    std::string fsck = ei::command_output("e2fsck -fn " + mid + " 2>&1");
    EXPECT_TRUE(has(fsck, "recovery")) << fsck;
    // The unlinked file has no name but its inode is still in use, as an orphan.
    EXPECT_EQ(ei::inode_of(mid, "/gone"), 0u);
    unsigned gone = 0;
    size_t at = r1.out.find("ext4c: gone inode 0 ");
    ASSERT_NE(at, std::string::npos) << r1.out;
    gone = unsigned(strtoul(r1.out.c_str() + at + 20, nullptr, 10));
    ASSERT_NE(gone, 0u);
    std::string testi_mid = ei::command_output("debugfs -R 'testi <" + std::to_string(gone) + ">' " + mid + " 2>&1");
    EXPECT_TRUE(has(testi_mid, "is marked in use")) << testi_mid;
    // e2fsck on a copy replays the log and finds the card as the cut left it: the truncation
    // to CUT on the orphan list with its blocks not yet freed, and the unlinked file.
    std::string fixed = dir + "/fixed.img";
    ASSERT_TRUE(ei::extract_partition(disk, starts[0], kib * 1024, fixed));
    std::string fix = ei::command_output("e2fsck -fy " + fixed + " 2>&1");
    size_t trunc = fix.find("Truncating orphaned inode ");
    ASSERT_NE(trunc, std::string::npos) << fix;
    EXPECT_TRUE(has(fix.substr(trunc, fix.find('\n', trunc) - trunc), "size=" + std::to_string(CUT) + ")")) << fix;
    EXPECT_TRUE(has(fix, "Clearing orphaned inode " + std::to_string(gone) + " ")) << fix;

    result r2 = boot({"--initrd", initrd, "--cmdline", cmd + " ext4crash=2", "--max-instructions", "8000000000",
                      "--sd", disk});
    ASSERT_TRUE(has(r2.out, "ext4c: boot 2 mount 0\r\n")) << r2.out;
    EXPECT_TRUE(has(r2.out, "1 orphan inode deleted")) << r2.out;
    EXPECT_TRUE(has(r2.out, "1 truncate cleaned up")) << r2.out;
    EXPECT_TRUE(has(r2.out, "recovery complete")) << r2.out;
    // Recovery comes before the orphans, and both before the mount's own line.
    EXPECT_LT(r2.out.find("recovery complete"), r2.out.find("mounted filesystem")) << r2.out;
    EXPECT_LT(r2.out.find("1 orphan inode deleted"), r2.out.find("recovery complete")) << r2.out;
    for (unsigned i = 0; i < 5; i++) {
        std::string path = "/mnt/p1/" + std::string(names[i]);
        if (i == 3) {
            EXPECT_TRUE(has(r2.out, "ext4c: " + path + " open -2\r\n")) << r2.out;
            continue;
        }
        std::vector<unsigned char> want = pattern(seed, i, sizes[i]);
        if (i == 4)
            want.resize(CUT);
        std::string line = "ext4c: " + path + " " + std::to_string(want.size()) + " " +
                           hex8(fnv1a(want.data(), want.size())) + "\r\n";
        EXPECT_TRUE(has(r2.out, line)) << line << r2.out;
    }
    EXPECT_TRUE(has(r2.out, "ext4c: umount 0\r\n")) << r2.out;
    EXPECT_TRUE(has(r2.out, "ext4c: done\r\n")) << r2.out;
    if (getenv("EXT4_CRASH_SHOW"))
        printf("%s\n----\n%s\n", r1.out.c_str(), r2.out.c_str());

    std::string out = dir + "/out.img";
    ASSERT_TRUE(ei::extract_partition(disk, starts[0], kib * 1024, out));
    fsck = ei::command_output("e2fsck -fn " + out + " 2>&1");
    EXPECT_TRUE(ei::e2fsck_clean(out)) << fsck;
    EXPECT_FALSE(has(fsck, "recovery")) << fsck;
    std::string sb = ei::command_output("dumpe2fs -h " + out + " 2>/dev/null");
    EXPECT_FALSE(has(sb, "First orphan inode")) << sb;
    EXPECT_FALSE(has(sb, "orphan_present")) << sb;
    // Of the file unlinked while open nothing is left: its inode is free.
    std::string testi = ei::command_output("debugfs -R 'testi <" + std::to_string(gone) + ">' " + out + " 2>&1");
    EXPECT_TRUE(has(testi, "is not in use")) << testi;
    std::vector<uint8_t> img = ei::read_file(out);
    if (orphan_file) {
        unsigned oino = ei::le32_at(img, ei::SB + 0x280);
        std::string slots = dir + "/slots";
        ei::command_output("debugfs -R 'dump <" + std::to_string(oino) + "> " + slots + "' " + out);
        std::vector<uint8_t> b = ei::read_file(slots);
        ASSERT_GE(b.size(), 4096u);
        for (size_t off = 0; off + 4096 <= b.size(); off += 4096)
            for (size_t k = 0; k < 4088; k++)
                ASSERT_EQ(b[off + k], 0) << off + k;
    }
}

} // namespace

TEST(ext4_crash, a_volume_powered_off_while_mounted_is_recovered_with_its_orphans_by_the_next_boot)
{
    crash_and_recover("-t ext4 -b 4096 -O 64bit,metadata_csum,^orphan_file", false);
}

TEST(ext4_crash, the_same_run_on_a_volume_with_the_orphan_file_leaves_its_slots_empty)
{
    crash_and_recover("-t ext4 -b 4096 -O 64bit,metadata_csum,orphan_file", true);
}

namespace {

void fsynced_without_journal(const std::string &options)
{
    unsigned seed = unsigned(time(nullptr)) ^ unsigned(getpid());
    SCOPED_TRACE("seed " + std::to_string(seed) + " " + options);
    std::string dir = ei::temp_dir();
    const uint64_t kib = 32768;
    std::string vol = dir + "/p1.img";
    ASSERT_NE(ei::make_volume(vol, kib, options), "");
    std::string disk = dir + "/sd.img";
    std::vector<uint64_t> starts = ei::make_mbr_disk(disk, {vol});
    ASSERT_EQ(starts.size(), 1u);
    std::string initrd = std::string(VOREL_WII_BUILD) + "/user/tests/ext4_crash.cpio";
    std::string cmd = "panic=-1 ext4seed=" + std::to_string(seed);
    result r = boot({"--initrd", initrd, "--cmdline", cmd + " ext4crash=3", "--max-instructions", "8000000000",
                     "--sd", disk, "--sd-power-cut", "0"});
    ASSERT_TRUE(has(r.out, "ext4c: boot 3 mount 0\r\n")) << r.out;
    const char *const files[] = {"/a", "/d/b"};
    EXPECT_TRUE(has(r.out, "ext4c: mkdir 0\r\n")) << r.out;
    for (unsigned i = 0; i < 2; i++)
        EXPECT_TRUE(has(r.out, "ext4c: wrote /mnt/p1" + std::string(files[i]) + " 1 fsync 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4c: unsynced 1\r\n")) << r.out;
    ASSERT_TRUE(has(r.out, "ext4c: arming the power cut 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.err, "wiisim: power cut: 0 blocks written since the cut was armed")) << r.err;
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_FALSE(has(r.out, "ext4c: the power stayed on")) << r.out;
    std::string cut = dir + "/cut.img";
    ASSERT_TRUE(ei::extract_partition(disk, starts[0], kib * 1024, cut));
    int st = -1;
    std::string fsck = ei::command_output("e2fsck -fn " + cut + " 2>&1", &st);
    EXPECT_EQ(st, 0) << fsck;
    for (unsigned i = 0; i < 2; i++) {
        std::string out = dir + "/dumped";
        unlink(out.c_str());
        ei::command_output("debugfs -R 'dump " + std::string(files[i]) + " " + out + "' " + cut + " 2>&1");
        std::vector<uint8_t> got = ei::read_file(out);
        std::vector<unsigned char> want = pattern(seed, i, sizes[i]);
        EXPECT_TRUE(got.size() == want.size() && std::equal(got.begin(), got.end(), want.begin())) << files[i];
    }
}

} // namespace

TEST(ext4_crash, files_fsynced_on_a_volume_without_a_journal_are_whole_and_clean_after_a_power_cut)
{
    fsynced_without_journal("-t ext4 -b 4096 -O 64bit,metadata_csum,flex_bg,^has_journal");
    fsynced_without_journal("-t ext4 -b 1024 -O ^metadata_csum,^extents,^64bit,uninit_bg,^has_journal");
}
