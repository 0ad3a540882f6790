// FAT file data on the product image, user/tests/fat_data.cpp as the first program: an SD card
// with a FAT12, a FAT16 and a FAT32 partition (sfdisk, mkfs.fat with a chosen volume id), each
// given a file of random bytes and the run's pattern seed with mcopy.  The program's checksum of
// the file equals the test's; afterwards fsck.fat -n finds every volume clean, mtype gives
// exactly the bytes the program wrote, mdir the sizes and mattrib the attributes it set; the
// file handles behave as each export mode says.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>

#include "tests/shared/mdir_rows.h"
#include "tests/system/disk_images.h"
#include "tests/system/run.h"

using namespace systest;

namespace {

const std::string wii_build = VOREL_WII_BUILD;

// The redirection is appended to the end of cmd, so error text lands in the returned output and
// can be shown on failure. *status becomes -1 when popen fails or a signal ends the shell, so
// comparing it with 0 catches those cases too.
std::string run_tool(const std::string &cmd, int *status = nullptr)
{
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int st = p ? pclose(p) : -1;
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// The tool's standard output alone (mtype's bytes), and its status.
std::string run_stdout(const std::string &cmd, int *status)
{
    std::string out;
    // Error text is dropped here because the result is compared byte for byte with a file.
    // Appending by count keeps zero bytes. Unlike in run_tool, status must not be null.
    FILE *p = popen(("MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 " + cmd + " 2>/dev/null").c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int st = p ? pclose(p) : -1;
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// A failing command is recorded with EXPECT, so the caller still gets the output and the test runs
// on.
std::string mtools(const std::string &cmd)
{
    int st;
    std::string out = run_tool("MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 " + cmd, &st);
    EXPECT_EQ(st, 0) << cmd << ": " << out;
    return out;
}

unsigned fnv1a(const std::string &s)
{
    unsigned h = 2166136261u;
    // The bytes must be taken as unsigned: a plain char of 0x80 or more could be sign-extended and
    // flip the upper 24 bits of h as well.
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// The program's patterns, written here independently.
std::string big_pattern(unsigned seed)
{
    std::string s(3u << 20, '\0');
    // The product alone repeats every 256 bytes; the k >> 11 term changes every 2048, so exchanged
    // 2 KiB pieces within the same 512 KiB show up. With seed 0, byte 1 is 131, byte 256 is 0 and
    // byte 2048 is 1.
    for (unsigned long k = 0; k < s.size(); k++)
        s[k] = char(static_cast<unsigned char>((k * 131 + seed) ^ (k >> 11)));
    return s;
}

std::string mapped_pattern()
{
    std::string s(8192, '\0');
    for (unsigned long k = 0; k < s.size(); k++)
        s[k] = char(static_cast<unsigned char>(k * 7 + 3));
    return s;
}

// start and sectors count 512-byte sectors, the unit of both the sfdisk table and dd. file is a
// separate image of this one partition, which the FAT tools work on.
struct partition {
    const char *mkfs_args;
    unsigned long start, sectors;
    const char *type;
    const char *volume_id;
    std::string file;
};

// With out set, the partition is copied from the disk image to p.file, otherwise from p.file into
// the disk image. Without conv=notrunc the second direction would cut the disk image off at the
// partition's start before writing.
bool copy_part(const std::string &image, const partition &p, bool out)
{
    std::string cmd = out ? "dd if=" + image + " of=" + p.file + " bs=512 skip=" + std::to_string(p.start) +
                                " count=" + std::to_string(p.sectors) + " status=none"
                          : "dd if=" + p.file + " of=" + image + " bs=512 seek=" + std::to_string(p.start) +
                                " conv=notrunc status=none";
    return system(cmd.c_str()) == 0;
}

char hex8[16];
// Every call overwrites the one shared buffer, so copy the result into a string before calling
// again. Leading zeros are kept: 1 gives 00000001.
const char *hex(unsigned v)
{
    snprintf(hex8, sizeof(hex8), "%08x", v);
    return hex8;
}

} // namespace

// Each volume is built in its own file and copied into the disk image, the program runs once on
// that disk, and each volume is copied out again for the tools to inspect.
TEST(fat_data_boot, files_written_on_three_fat_types_read_back_with_mtools)
{
    // The partitions adjoin: 2048 + 16384 = 18432 and 18432 + 32768 = 51200. The last ends at
    // sector 133120, which is 65 MiB and inside the 80 MiB image. Array order gives the names P1
    // to P3 checked below.
    partition parts[] = {
        {"-F 12 -s 8", 2048, 16384, "1", "12ab34cd", temp_path("fatd1")},
        {"-F 16 -s 4", 18432, 32768, "6", "0badf00d", temp_path("fatd2")},
        // FAT32 with one sector a cluster needs 65525 clusters or more: 40 MiB.
        {"-F 32 -s 1", 51200, 81920, "c", "7e57da7a", temp_path("fatd3")},
    };
    std::string image = temp_path("fatdsd");
    ASSERT_EQ(truncate(image.c_str(), 80 << 20), 0);
    std::string table = "label: dos\n";
    for (const partition &p : parts)
        table += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.sectors) + ", type=" + p.type + "\n";
    std::string script = temp_text(table);
    int st;
    std::string out = run_tool("sfdisk --no-reread --no-tell-kernel " + image + " < " + script, &st);
    ASSERT_EQ(st, 0) << out;

    // The run's choices: the random file's bytes and the pattern's seed.
    std::random_device rd;
    unsigned seed = rd() % 1000000;
    std::mt19937 gen(rd());
    std::string orig(300000 + gen() % 5000, '\0');
    for (char &c : orig)
        c = char(gen());
    std::string orig_path = temp_path("fatdorig"), seed_path = temp_path("fatdseed");
    FILE *f = fopen(orig_path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(orig.data(), 1, orig.size(), f);
    fclose(f);
    f = fopen(seed_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%u\n", seed);
    fclose(f);

    for (partition &p : parts) {
        // mkfs.fat -C creates the file itself and refuses one that exists.
        unlink(p.file.c_str());
        // mkfs.fat counts 1024-byte blocks, hence half the sectors: 16384 become 8192.
        std::string cmd = std::string("mkfs.fat -C -i ") + p.volume_id + " " + p.mkfs_args + " " + p.file + " " +
                          std::to_string(p.sectors / 2);
        out = run_tool(cmd, &st);
        ASSERT_EQ(st, 0) << cmd << ": " << out;
        // mkfs.fat can warn about an unsuitable cluster count and still exit with 0, so the text
        // is checked as well.
        EXPECT_EQ(out.find("WARNING"), std::string::npos) << cmd << ": " << out;
        mtools("mcopy -i " + p.file + " " + orig_path + " ::orig.bin");
        mtools("mcopy -i " + p.file + " " + seed_path + " ::seed.txt");
        // This has to follow both mcopy calls, which change only p.file.
        ASSERT_TRUE(copy_part(image, p, false));
    }

    result r = boot({"--initrd", wii_build + "/user/tests/fat_data.cpio", "--cmdline", "panic=-1 rdinit=/bin/fat_data",
                     "--max-instructions", "60000000000", "--sd", image});
    EXPECT_TRUE(has(r.out, " passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;

    const std::string big = big_pattern(seed);
    // FAT has no sparse files, so the skipped 1 MiB must read as zeros from real clusters; the
    // expected size is 1048576 + 3 bytes.
    std::string hole(1 << 20, '\0');
    hole += "END";
    std::string grow = "x" + std::string(19999, '\0');
    // What each file must hold, byte for byte.
    const std::pair<const char *, std::string> want[] = {
        {"orig.bin", orig},        {"small.txt", "few bytes\n"}, {"big.bin", big},          {"hole.bin", hole},
        {"t1.bin", "a"},           {"t0.bin", ""},               {"grow.bin", grow},        {"append.txt", "one\ntwo\n"},
        {"mmap.bin", mapped_pattern()}, {"hidden.txt", "h\n"},   {"ro.txt", "r\n"},         {"limit.bin", ""},
    };

    for (int k = 0; k < 3; k++) {
        partition &p = parts[k];
        SCOPED_TRACE(p.mkfs_args);
        std::string n = "P" + std::to_string(k + 1);
        EXPECT_TRUE(has(r.out, "fat_data: " + n + " sum orig.bin " + std::to_string(orig.size()) + " " +
                                   hex(fnv1a(orig)) + "\r\n"))
            << r.out;
        EXPECT_TRUE(has(r.out, "fat_data: " + n + " sum big.bin " + std::to_string(big.size()) + " " + hex(fnv1a(big)) +
                                   "\r\n"))
            << r.out;
        EXPECT_TRUE(has(r.out, "fat_data: " + n + " hole zeros below=1\r\n")) << r.out;
        EXPECT_TRUE(has(r.out, "fat_data: " + n + " attr small.txt 20\r\n")) << r.out;
        EXPECT_TRUE(has(r.out, std::string("fat_data: ") + n + " volume id " + p.volume_id + "\r\n")) << r.out;

        // This replaces the volume as it was before the boot, so the tools below see what the
        // program left on the card.
        ASSERT_TRUE(copy_part(image, p, true));
        out = run_tool("fsck.fat -n " + p.file, &st);
        EXPECT_EQ(st, 0) << out;
        for (const auto &[name, bytes] : want) {
            SCOPED_TRACE(name);
            std::string got = run_stdout("mtype -i " + p.file + " ::" + name, &st);
            EXPECT_EQ(st, 0);
            EXPECT_EQ(got.size(), bytes.size());
            // A plain comparison keeps a mismatch from printing megabytes of binary data.
            EXPECT_TRUE(got == bytes);
        }
        // A name absent from the listing reads as size 0, the same as the empty t0.bin and
        // limit.bin; for those two, mtype's status above shows that the file exists.
        std::map<std::string, unsigned long> sizes;
        for (const mdir_rows::row &row : mdir_rows::parse(mtools("mdir -a -i " + p.file + " ::/")))
            sizes[row.name] = row.size;
        for (const auto &[name, bytes] : want)
            EXPECT_EQ(sizes[name], bytes.size()) << name;
        // mattrib: archive, hidden and read-only letters in their columns before the name.
        std::string attrs = mtools("mattrib -i " + p.file + " ::hidden.txt ::ro.txt ::small.txt");
        EXPECT_EQ(attrs, "  A   H      ::/hidden.txt\n  A    R     ::/ro.txt\n  A          ::/small.txt\n");
    }
    // These two lines carry no partition name and are checked once. -116 is ESTALE: in the default
    // mode the handle no longer resolves once the inode is evicted, while nostale_ro opens the
    // same file again.
    EXPECT_TRUE(has(r.out, "fat_data: handle default mode after eviction -116\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "fat_data: handle nostale_ro reopened 1 same=1\r\n")) << r.out;

    // A failed ASSERT returns before this point and leaves the images in place; failed EXPECTs
    // still reach the cleanup.
    for (partition &p : parts)
        unlink(p.file.c_str());
    unlink(orig_path.c_str());
    unlink(seed_path.c_str());
    unlink(image.c_str());
    unlink(script.c_str());
}
