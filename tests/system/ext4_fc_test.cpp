// Fast commits on the console over two boots of one SD card: p1 made by mke2fs -d with the
// fast_commit feature (4 KiB blocks, metadata_csum) from a small tree.  Boot 1
// (user/tests/ext4_fc.cpp, "fcmode=crash") mounts it with commit=60 and, with the names and
// sizes of the run's seed, creates and writes files, appends to one, punches a hole, removes a
// name and links one, each followed by an fsync; it prints fc_info and powers off with the
// volume mounted.  e2fsck -fn then reports that recovery is needed.  Boot 2 ("fcmode=check")
// mounts p1, which replays the fast-commit log, and prints the size and CRC-32 of every file:
// they are the model's of boot 1's fsynced state, and e2fsck -fn finds the volume clean after
// the unmount.  The second run renames a directory before the last fsync: that commit is a
// full one, counted under "Dir renamed", and the state is still the model's.
#include <gtest/gtest.h>

#include <cstdio>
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

unsigned seed_value;

unsigned file_len(unsigned i) { return 4096 + ((seed_value * 2654435761u) ^ (i * 40503u)) % 20000; }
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

uint32_t crc32(const std::vector<uint8_t> &b)
{
    uint32_t crc = ~0u;
    for (uint8_t c : b) {
        crc ^= c;
        for (int k = 0; k < 8; k++)
            crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

std::string line_of(const std::string &name, const std::vector<uint8_t> &b)
{
    char text[128];
    snprintf(text, sizeof text, "fc: file %s %zu %08x\r\n", name.c_str(), b.size(), crc32(b));
    return text;
}

unsigned long info_number(const std::string &out, const std::string &what)
{
    size_t at = out.find(" " + what + "\r\n");
    if (at == std::string::npos)
        return ~0ul;
    size_t start = out.rfind("fc: info ", at);
    if (start == std::string::npos)
        return ~0ul;
    return strtoul(out.c_str() + start + 9, nullptr, 10);
}

long reason_number(const std::string &out, const std::string &reason)
{
    std::string key = "fc: info \"" + reason + "\":\t";
    size_t at = out.find(key);
    return at == std::string::npos ? -1 : strtol(out.c_str() + at + key.size(), nullptr, 10);
}

void two_boots(bool rename_dir)
{
    seed_value = unsigned(time(nullptr)) ^ unsigned(getpid()) ^ (rename_dir ? 0x5a5a : 0);
    SCOPED_TRACE("seed " + std::to_string(seed_value));
    std::string dir = ei::temp_dir();
    std::string src = dir + "/src";
    ASSERT_EQ(system(("mkdir -p " + src + "/sub").c_str()), 0);
    std::vector<uint8_t> old = fill(9000 + seed_value % 3000, 50);
    std::vector<uint8_t> inner = fill(700, 51);
    ASSERT_TRUE(ei::write_file(src + "/old", 0, old.data(), old.size()));
    ASSERT_TRUE(ei::write_file(src + "/gone", 0, "bye\n", 4));
    ASSERT_TRUE(ei::write_file(src + "/sub/inner", 0, inner.data(), inner.size()));
    uint64_t kib = 32768;
    std::string p1 = dir + "/p1.img";
    ASSERT_NE(ei::make_volume(p1, unsigned(kib), "-t ext4 -b 4096 -O 64bit,metadata_csum,fast_commit", src), "");
    std::string disk = dir + "/sd.img";
    std::vector<uint64_t> starts = ei::make_mbr_disk(disk, {p1});
    ASSERT_EQ(starts.size(), 1u);
    std::string initrd = std::string(VOREL_WII_BUILD) + "/user/tests/ext4_fc.cpio";
    std::string seedarg = " fcseed=" + std::to_string(seed_value);

    result r1 = boot({"--initrd", initrd, "--cmdline",
                      std::string("panic=-1 fcmode=") + (rename_dir ? "crashren" : "crash") + seedarg,
                      "--max-instructions", "6000000000", "--sd", disk});
    ASSERT_TRUE(has(r1.out, "fc: mount 0\r\n")) << r1.out;
    EXPECT_TRUE(has(r1.out, "fc: created 0\r\n")) << r1.out;
    EXPECT_TRUE(has(r1.out, "fc: appended 0\r\n")) << r1.out;
    EXPECT_TRUE(has(r1.out, "fc: punched 0\r\n")) << r1.out;
    EXPECT_TRUE(has(r1.out, "fc: unlinked 0\r\n")) << r1.out;
    EXPECT_TRUE(has(r1.out, "fc: linked 0\r\n")) << r1.out;
    EXPECT_TRUE(has(r1.out, "fc: power off\r\n")) << r1.out;
    // Three creations, the append, the punch, the removal and the link: seven fsyncs.
    unsigned fsyncs = 7;
    if (rename_dir) {
        EXPECT_EQ(info_number(r1.out, "commits"), fsyncs - 1) << r1.out;
        EXPECT_EQ(info_number(r1.out, "ineligible"), 1u) << r1.out;
        EXPECT_EQ(reason_number(r1.out, "Dir renamed"), 1) << r1.out;
    } else {
        EXPECT_EQ(info_number(r1.out, "commits"), fsyncs) << r1.out;
        EXPECT_EQ(info_number(r1.out, "ineligible"), 0u) << r1.out;
    }
    std::string between = dir + "/between.img";
    ASSERT_TRUE(ei::extract_partition(disk, starts[0], kib * 1024, between));
    std::string fsck = ei::command_output("e2fsck -fn " + between + " 2>&1");
    EXPECT_NE(fsck.find("recovery"), std::string::npos) << fsck;

    result r2 = boot({"--initrd", initrd, "--cmdline", "panic=-1 fcmode=check" + seedarg, "--max-instructions",
                      "6000000000", "--sd", disk});
    ASSERT_TRUE(has(r2.out, "fc: mount 0\r\n")) << r2.out;
    std::map<std::string, std::vector<uint8_t>> model;
    std::vector<uint8_t> n0 = fill(file_len(0), 0);
    std::fill(n0.begin() + 4096, n0.begin() + std::min<size_t>(8192, n0.size()), 0);
    model["new0"] = n0;
    model["new1"] = fill(file_len(1), 1);
    model["new2"] = fill(file_len(2), 2);
    std::vector<uint8_t> more = fill(3000 + seed_value % 5000, 100);
    old.insert(old.end(), more.begin(), more.end());
    model["old"] = old;
    std::string d = rename_dir ? "sub2/" : "sub/";
    model[d + "linked"] = model["new1"];
    model[d + "inner"] = inner;
    for (const auto &[name, bytes] : model)
        EXPECT_TRUE(has(r2.out, line_of(name, bytes))) << line_of(name, bytes) << r2.out;
    EXPECT_TRUE(has(r2.out, "fc: file gone -2\r\n")) << r2.out;
    EXPECT_TRUE(has(r2.out, std::string("fc: file ") + (rename_dir ? "sub/" : "sub2/") + "linked -2\r\n")) << r2.out;
    EXPECT_TRUE(has(r2.out, "fc: umount 0\r\n")) << r2.out;
    std::string after = dir + "/after.img";
    ASSERT_TRUE(ei::extract_partition(disk, starts[0], kib * 1024, after));
    fsck = ei::command_output("e2fsck -fn " + after + " 2>&1");
    EXPECT_TRUE(ei::e2fsck_clean(after)) << fsck;
}

} // namespace

TEST(ext4_fc, fsynced_changes_are_replayed_from_the_fast_commit_log_after_a_power_off)
{
    two_boots(false);
}

TEST(ext4_fc, a_directory_renamed_before_the_last_fsync_makes_that_commit_a_full_one)
{
    two_boots(true);
}
