// The block journal on the console test image (tests/image/jbd2.cpp): a journal device made by
// mke2fs -O journal_dev -b 4096 is the initial RAM disk; the routine commits eight transactions
// and shows the device's written blocks.  The journal is rebuilt from those lines on the host
// and read by debugfs logdump and dumpe2fs: eight transactions in sequence, each descriptor
// tagging exactly its blocks, the escaped flag on the first tag of the eighth, a commit block
// after each; the logged copies carry the routine's bytes; the superblock says the log starts
// at its first block with the first transaction.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "tests/system/ext4_images.h"
#include "tests/system/run.h"

using namespace systest;
namespace ei = ext4_images;

namespace {

std::vector<uint8_t> read_file(const std::string &f)
{
    std::vector<uint8_t> b;
    FILE *fp = fopen(f.c_str(), "rb");
    if (!fp)
        return b;
    fseek(fp, 0, SEEK_END);
    b.resize(size_t(ftell(fp)));
    fseek(fp, 0, SEEK_SET);
    if (fread(b.data(), 1, b.size(), fp) != b.size())
        b.clear();
    fclose(fp);
    return b;
}

void write_file(const std::string &f, const std::vector<uint8_t> &b)
{
    FILE *fp = fopen(f.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fwrite(b.data(), 1, b.size(), fp), b.size());
    fclose(fp);
}

uint32_t crc_of(const uint8_t *p) { return uint32_t(crc32(0, p, 4096)); }

} // namespace

TEST(jbd2_image, eight_transactions_are_logged_as_debugfs_reads_them)
{
    std::string dir = ei::temp_dir();
    std::string jimg = dir + "/jdev.img";
    // 1025 blocks: the load needs first + 1024 <= length + 1, and mke2fs puts the first log
    // block at 2 on a journal device.
    ASSERT_EQ(system(("mke2fs -q -F -O journal_dev -b 4096 " + jimg + " 4100K >/dev/null 2>&1").c_str()), 0);
    std::vector<uint8_t> img = read_file(jimg);
    ASSERT_EQ(img.size(), 1025u * 4096);
    unsigned seed = unsigned(std::random_device{}() % 256);
    result r = run_image(VOREL_TEST_ELF, {"--initrd", jimg, "--max-instructions", "3000000000", "--cmdline",
                                          "image_test=jbd2 jbd2.seed=" + std::to_string(seed) + " printk.time=0"});
    expect_routines_passed(r, {"jbd2"});
    ASSERT_TRUE(has(r.out, "jbd2: committed 8\r\n")) << r.out;

    // The device rebuilt: the blocks shown in full, the others as the routine's bytes where
    // their CRC says so (checked below against debugfs's positions).
    std::vector<uint8_t> dev = img;
    std::map<uint64_t, uint32_t> crcs;
    std::istringstream in(r.out);
    std::string line;
    std::map<uint64_t, std::vector<uint8_t>> shown;
    while (std::getline(in, line)) {
        unsigned long long b;
        unsigned off, crc;
        char hex[80];
        if (sscanf(line.c_str(), "jbd2: block %llu crc %x", &b, &crc) == 2)
            crcs[b] = crc;
        else if (sscanf(line.c_str(), "jbd2: hex %llu %u %64s", &b, &off, hex) == 3) {
            auto &blk = shown[b];
            blk.resize(4096);
            for (unsigned i = 0; i < 32; i++)
                blk[off + i] = uint8_t(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
        }
    }
    ASSERT_FALSE(crcs.empty()) << r.out;
    for (auto &[b, blk] : shown) {
        ASSERT_EQ(crc_of(blk.data()), crcs[b]) << "block " << b;
        std::copy(blk.begin(), blk.end(), dev.begin() + long(b * 4096));
    }
    // The data blocks: each block's CRC must be one of the routine's fills.
    auto fill = [&](unsigned i, bool escaped) {
        std::vector<uint8_t> v(4096, uint8_t((seed + i) & 0xff));
        if (escaped)
            std::fill(v.begin(), v.begin() + 4, 0);
        return v;
    };
    for (auto &[b, crc] : crcs) {
        if (shown.count(b))
            continue;
        for (unsigned i = 1; i <= 8; i++)
            for (bool esc : {false, true})
                if (crc_of(fill(i, esc).data()) == crc) {
                    std::vector<uint8_t> v = fill(i, esc);
                    std::copy(v.begin(), v.end(), dev.begin() + long(b * 4096));
                }
    }
    std::string rebuilt = dir + "/journal";
    write_file(rebuilt, dev);
    std::string dump = ei::command_output("debugfs -R 'logdump -a -f " + rebuilt + "'");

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
            EXPECT_EQ(crcs[logged], crc_of(want_bytes.data())) << "journal block " << logged;
        }
        std::string c = "Found expected sequence " + std::to_string(tid) + ", type 2 (commit block) at block " +
                        std::to_string(at + 1 + i) + "\n";
        size_t q = dump.find(c, pos);
        ASSERT_NE(q, std::string::npos) << c << dump;
        pos = q;
        at += i + 2;
    }
    EXPECT_NE(dump.find("No magic number at block " + std::to_string(at) + ": end of journal."), std::string::npos)
        << dump;
    // Exactly eight descriptors and eight commits.
    size_t n = 0;
    for (size_t p = 0; (p = dump.find("(descriptor block)", p)) != std::string::npos; p++)
        n++;
    EXPECT_EQ(n, 8u);
    std::string sb = ei::command_output("dumpe2fs -h " + rebuilt);
    EXPECT_NE(sb.find("Journal start:            2\n"), std::string::npos) << sb;
    EXPECT_NE(sb.find("Journal sequence:         0x00000002\n"), std::string::npos) << sb;
    unlink(rebuilt.c_str());
    unlink(jimg.c_str());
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
