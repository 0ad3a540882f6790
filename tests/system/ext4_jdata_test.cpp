// Journalled file data on the product image: user/tests/ext4_jdata.cpp as /init writes one file
// through plain writes, a shared mapping, truncations and a punched hole, fsyncing after each
// step, on a volume mounted with data=journal, and on an ordered volume (without delayed
// allocation, where the per-file flag takes effect) with chattr +j set on the file, cleared and
// set again.  The power goes off without an unmount.  Of the card:
// - debugfs logdump finds blocks of the file logged in the journal (its data went through it);
// - e2fsck -fy of a copy replays the journal, after which the file holds exactly the bytes of the
//   test's own model of the steps and e2fsck -fn is clean;
// - a copy of the card with a logged data block of the file damaged is bad input: the kernel's
//   replay names the block whose checksum fails and refuses the mount, and e2fsck repairs it;
// - a second boot mounts the card itself (the kernel's replay), and after it the file is the
//   same and e2fsck -fn is clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/system/ext4_images.h"
#include "tests/system/run.h"

using namespace systest;
namespace ei = ext4_images;

namespace {

unsigned char pattern(unsigned k, unsigned long at) { return (unsigned char)((at * 7 + k * 31) % 251 + 1); }

// The file after the program's steps, from the steps as the program's header lists them.
std::string model(bool chattr)
{
    std::string m;
    auto write = [&](unsigned k, size_t at, size_t n) {
        if (m.size() < at + n)
            m.resize(at + n, '\0');
        for (size_t i = at; i < at + n; i++)
            m[i] = char(pattern(k, i));
    };
    write(1, 0, 10000);
    write(2, 20000, 5000);
    write(3, 100, 10900);
    write(4, 5000, 1000);
    m.resize(15000);
    m.resize(30000, '\0');
    write(5, 29000, 100);
    std::fill(m.begin() + 2500, m.begin() + 8500, '\0');
    if (chattr)
        write(6, 1000, 3000);
    write(7, 12000, 6000);
    return m;
}

struct jdata_case {
    const char *name;
    unsigned block;
    const char *options; // the mount options, '+' for ','
    bool chattr;
};

void PrintTo(const jdata_case &c, std::ostream *os) { *os << c.name; }

class ext4_jdata : public testing::TestWithParam<jdata_case> {};

// The blocks of a file as debugfs lists them.
std::set<std::string> blocks_of(const std::string &volume, const std::string &path)
{
    std::string out = ei::command_output("debugfs -R 'blocks " + path + "' " + volume + " 2>/dev/null");
    std::set<std::string> b;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find_first_of(" \n", at);
        if (end == std::string::npos)
            end = out.size();
        if (end > at && isdigit((unsigned char)out[at]))
            b.insert(out.substr(at, end - at));
        at = end + 1;
    }
    return b;
}

std::string file_of(const std::string &volume, const std::string &dir)
{
    std::string got = dir + "/j";
    unlink(got.c_str());
    ei::command_output("debugfs -R 'dump /j " + got + "' " + volume);
    return slurp(got);
}

TEST_P(ext4_jdata, writes_mapped_writes_and_truncations_are_logged_and_replayed)
{
    const jdata_case &c = GetParam();
    std::string dir = ei::temp_dir();
    const uint64_t kib = 16384;
    std::string vol = dir + "/p1.img";
    ASSERT_NE(ei::make_volume(vol, kib, "-t ext4 -b " + std::to_string(c.block)), "");
    std::string disk = dir + "/sd.img";
    std::vector<uint64_t> starts = ei::make_mbr_disk(disk, {vol});
    ASSERT_EQ(starts.size(), 1u);
    std::string initrd = std::string(VOREL_WII_BUILD) + "/user/tests/ext4_jdata.cpio";
    std::string cmd = std::string("panic=-1 jdopts=") + c.options + (c.chattr ? " jdchattr=1" : "");
    result r = boot({"--initrd", initrd, "--cmdline", cmd, "--max-instructions", "4000000000", "--sd", disk});
    std::vector<std::string> want = {"jd: mount 0", "jd: open 0", "jd: write 0 fsync 0",
                                     "jd: mmap msync 0 munmap 0 fsync 0", "jd: truncate 0 fsync 0",
                                     "jd: grow 0 fsync 0", "jd: punch 0 fsync 0", "jd: last write 0 fsync 0",
                                     "jd: read 30000 model ok", "jd: done"};
    if (c.chattr) {
        want.push_back("jd: chattr +j 0 flags 4000");
        want.push_back("jd: chattr -j 0 flags 0");
        want.push_back("jd: ordered write 0 fsync 0");
    }
    for (const std::string &line : want)
        EXPECT_TRUE(has(r.out, line + "\r\n")) << line << "\n" << r.out;
    for (const char *b : {"BUG:", "Oops", "WARNING:", "EXT4-fs error", "EXT4-fs warning", "Aborting journal", "Kernel panic"})
        EXPECT_FALSE(has(r.out, b)) << b << "\n" << r.out;

    std::string cut = dir + "/cut.img";
    ASSERT_TRUE(ei::extract_partition(disk, starts[0], kib * 1024, cut));
    std::string log = ei::command_output("debugfs -R 'logdump -a' " + cut + " 2>/dev/null");
    int st = 0;
    std::string fixed = ei::command_output("e2fsck -fy " + cut + " 2>&1", &st);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) <= 1) << fixed;
    std::string again = ei::command_output("e2fsck -fn " + cut + " 2>&1", &st);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << again;
    std::string m = model(c.chattr);
    EXPECT_TRUE(file_of(cut, dir) == m) << "after e2fsck's replay";
    // The file's last data went through the log: blocks of it are logged there.
    unsigned logged = 0;
    for (const std::string &b : blocks_of(cut, "/j"))
        logged += has(log, "  FS block " + b + " logged at ");
    EXPECT_GT(logged, 0u) << log.substr(0, 4000);

    // Bad input: a copy of the card with one logged data block of the file damaged.  Its
    // checksum fails, the kernel's replay names the block and the mount is refused; e2fsck then
    // repairs the card.
    {
        std::string bad = dir + "/bad.img";
        ASSERT_EQ(system(("cp " + disk + " " + bad).c_str()), 0);
        std::set<std::string> mine = blocks_of(cut, "/j");
        std::string home;
        for (size_t at = 0; home.empty() && (at = log.find("  FS block ", at)) != std::string::npos; at += 11) {
            size_t e = log.find(' ', at + 11);
            if (!mine.count(log.substr(at + 11, e - at - 11)))
                continue;
            home = log.substr(at + 11, e - at - 11);
            size_t j = log.find("journal block ", e) + 14;
            std::string jb = log.substr(j, log.find(' ', j) - j);
            std::string dev = ei::command_output("debugfs -R 'bmap <8> " + jb + "' " + cut + " 2>/dev/null");
            unsigned long off = starts[0] * 512 + strtoul(dev.c_str(), nullptr, 10) * c.block + 100;
            ASSERT_EQ(system(("printf 'XXXX' | dd of=" + bad + " bs=1 seek=" + std::to_string(off) +
                              " conv=notrunc status=none")
                                 .c_str()),
                      0);
        }
        ASSERT_NE(home, "");
        result rb = boot({"--initrd", initrd, "--cmdline", std::string("panic=-1 jdreplay=1 jdopts=") + c.options,
                          "--max-instructions", "4000000000", "--sd", bad});
        EXPECT_TRUE(has(rb.out, "JBD2: Invalid checksum recovering data block " + home + " in journal block "))
            << rb.out;
        EXPECT_TRUE(has(rb.out, "EXT4-fs (mmcblk0p1): error loading journal")) << rb.out;
        EXPECT_TRUE(has(rb.out, "jd: mount -74\r\n")) << rb.out;
        for (const char *b : {"BUG:", "Oops", "Kernel panic"})
            EXPECT_FALSE(has(rb.out, b)) << b << "\n" << rb.out;
        std::string badvol = dir + "/badvol.img";
        ASSERT_TRUE(ei::extract_partition(bad, starts[0], kib * 1024, badvol));
        std::string repaired = ei::command_output("e2fsck -fy " + badvol + " 2>&1", &st);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) <= 1) << repaired;
        repaired = ei::command_output("e2fsck -fn " + badvol + " 2>&1", &st);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << repaired;
    }

    // The kernel's own replay of the same card.
    result r2 = boot({"--initrd", initrd, "--cmdline", std::string("panic=-1 jdreplay=1 jdopts=") + c.options,
                      "--max-instructions", "4000000000", "--sd", disk});
    EXPECT_TRUE(has(r2.out, "jd: mount 0\r\n")) << r2.out;
    EXPECT_TRUE(has(r2.out, "jd: umount 0\r\n")) << r2.out;
    std::string out = dir + "/out.img";
    ASSERT_TRUE(ei::extract_partition(disk, starts[0], kib * 1024, out));
    std::string clean = ei::command_output("e2fsck -fn " + out + " 2>&1", &st);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << clean;
    EXPECT_TRUE(file_of(out, dir) == m) << "after the kernel's replay";
}

INSTANTIATE_TEST_SUITE_P(, ext4_jdata,
                         testing::Values(jdata_case{"data_journal_4k", 4096, "data=journal", false},
                                         jdata_case{"data_journal_1k", 1024, "data=journal", false},
                                         jdata_case{"chattr_j_ordered_1k", 1024, "data=ordered+nodelalloc", true}),
                         [](const testing::TestParamInfo<jdata_case> &info) { return std::string(info.param.name); });

} // namespace
