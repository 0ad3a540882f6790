// The block journal on the console test image (tests/image/jbd2.cpp): the SD card holds p1, a
// journal device made by mke2fs -O journal_dev -b 4096, and p2, a 16 MiB file-system device; the
// routine commits eight transactions and a ninth of three revokes.  The journal partition is read
// back from the card image and read by debugfs logdump (-a: with the tags) and dumpe2fs: eight
// transactions in sequence, each descriptor tagging exactly its blocks, the escaped flag on the
// first tag of the eighth, a commit block after each; the logged copies carry the routine's
// bytes; then the revoke block of the ninth with its three blocks and its commit; the superblock
// says the log starts at its first block with the first transaction.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/system/ext4_images.h"
#include "tests/system/run.h"

using namespace systest;
namespace ei = ext4_images;

TEST(jbd2_image, eight_transactions_are_logged_as_debugfs_reads_them)
{
    std::string dir = ei::temp_dir();
    std::string jimg = dir + "/jdev.img", fsimg = dir + "/fs.img", card = dir + "/sd.img";
    // 1025 blocks: the load needs first + 1024 <= length + 1, and mke2fs puts the first log
    // block at 2 on a journal device.
    ASSERT_EQ(system(("mke2fs -q -F -O journal_dev -b 4096 " + jimg + " 4100K >/dev/null 2>&1").c_str()), 0);
    const uint64_t jbytes = 1025u * 4096;
    ASSERT_EQ(ei::read_file(jimg).size(), jbytes);
    {
        FILE *fp = fopen(fsimg.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        fclose(fp);
    }
    ASSERT_EQ(truncate(fsimg.c_str(), 16 << 20), 0);
    std::vector<uint64_t> starts = ei::make_mbr_disk(card, {jimg, fsimg});
    ASSERT_EQ(starts.size(), 2u);
    unsigned seed = unsigned(std::random_device{}() % 256);
    result r = run_image(VOREL_TEST_ELF, {"--sd", card, "--max-instructions", "3000000000", "--cmdline",
                                          "image_test=jbd2 jbd2.seed=" + std::to_string(seed) + " printk.time=0"});
    expect_routines_passed(r, {"jbd2"});
    ASSERT_TRUE(has(r.out, "jbd2: committed 8\r\n")) << r.out;

    // The journal partition as the card holds it.
    std::string p1 = dir + "/journal";
    ASSERT_TRUE(ei::extract_partition(card, starts[0], jbytes, p1));
    std::vector<uint8_t> dev = ei::read_file(p1);
    ASSERT_EQ(dev.size(), jbytes);
    auto fill = [&](unsigned i, bool escaped) {
        std::vector<uint8_t> v(4096, uint8_t((seed + i) & 0xff));
        if (escaped)
            std::fill(v.begin(), v.begin() + 4, 0);
        return v;
    };
    std::string dump = ei::command_output("debugfs -R 'logdump -a -f " + p1 + "'");

    // Transactions 2..9 (mke2fs leaves sequence 1: the first is 2), in order, at consecutive
    // positions: descriptor, i copies, commit.
    uint64_t at = 2;
    EXPECT_NE(dump.find("Journal starts at block 2, transaction 2\n"), std::string::npos) << dump;
    size_t pos = 0;
    for (unsigned i = 1; i <= 8; i++) {
        unsigned tid = i + 1;
        std::string d = "Found expected sequence " + std::to_string(tid) + ", type 1 (descriptor block) at block " +
                        std::to_string(at) + "\n";
        size_t p = dump.find(d, pos);
        ASSERT_NE(p, std::string::npos) << d << dump;
        pos = p;
        for (unsigned k = 0; k < i; k++) {
            uint64_t logged = at + 1 + k;
            std::string t = "FS block " + std::to_string(100 + 10 * i + k) + " logged at journal block " +
                            std::to_string(logged) + " (flags 0x";
            size_t q = dump.find(t, pos);
            ASSERT_NE(q, std::string::npos) << t << dump;
            unsigned flags = unsigned(std::stoul(dump.substr(q + t.size(), 2), nullptr, 16));
            unsigned want = (k ? 2u : 0u) | (k + 1 == i ? 8u : 0u) | (i == 8 && k == 0 ? 1u : 0u);
            EXPECT_EQ(flags, want) << t;
            pos = q;
            // The copy holds the routine's bytes (the escaped one with its magic zeroed).
            std::vector<uint8_t> want_bytes = fill(i, i == 8 && k == 0);
            EXPECT_TRUE(std::equal(want_bytes.begin(), want_bytes.end(), dev.begin() + long(logged * 4096)))
                << "journal block " << logged;
        }
        std::string c = "Found expected sequence " + std::to_string(tid) + ", type 2 (commit block) at block " +
                        std::to_string(at + 1 + i) + "\n";
        size_t q = dump.find(c, pos);
        ASSERT_NE(q, std::string::npos) << c << dump;
        pos = q;
        at += i + 2;
    }
    // The ninth transaction: one revoke block listing the blocks of the first two, its commit.
    ASSERT_TRUE(has(r.out, "jbd2: revoked 3 in 10\r\n")) << r.out;
    std::string rv = "Found expected sequence 10, type 5 (revoke table) at block " + std::to_string(at) + "\n";
    size_t rp = dump.find(rv, pos);
    ASSERT_NE(rp, std::string::npos) << rv << dump;
    for (unsigned b : {110u, 120u, 121u})
        EXPECT_NE(dump.find("Revoke FS block " + std::to_string(b) + "\n", rp), std::string::npos) << b << dump;
    std::vector<uint8_t> rb(dev.begin() + long(at * 4096), dev.begin() + long((at + 1) * 4096));
    EXPECT_EQ(rb[12] << 24 | rb[13] << 16 | rb[14] << 8 | rb[15], 16 + 3 * 4);
    std::string rc = "Found expected sequence 10, type 2 (commit block) at block " + std::to_string(at + 1) + "\n";
    EXPECT_NE(dump.find(rc, rp), std::string::npos) << rc << dump;
    at += 2;
    EXPECT_NE(dump.find("No magic number at block " + std::to_string(at) + ": end of journal."), std::string::npos)
        << dump;
    // Exactly eight descriptors and nine commits.
    size_t n = 0, m = 0;
    for (size_t p = 0; (p = dump.find("(descriptor block)", p)) != std::string::npos; p++)
        n++;
    for (size_t p = 0; (p = dump.find("(commit block)", p)) != std::string::npos; p++)
        m++;
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(m, 9u);
    std::string sb = ei::command_output("dumpe2fs -h " + p1);
    EXPECT_NE(sb.find("Journal start:            2\n"), std::string::npos) << sb;
    EXPECT_NE(sb.find("Journal sequence:         0x00000002\n"), std::string::npos) << sb;
    for (const std::string &f : {p1, jimg, fsimg, card})
        unlink(f.c_str());
    rmdir(dir.c_str());
}

// The product image makes the journal's shared caches and /proc/fs/jbd2 at the file-system
// level of the start-up.
TEST(jbd2_image, the_start_up_makes_the_journal_caches)
{
    const std::string wii_build = VOREL_WII_BUILD;
    result r = boot({"--max-instructions", "1500000000", "--initrd", wii_build + "/user/tests/blockslab.cpio",
                     "--cmdline", "initcall_debug panic=-1"});
    EXPECT_EQ(traced(r.out, "journal_init"), "fs 0") << r.out;
    EXPECT_FALSE(has(r.out, "JBD2: ")) << r.out;
}
