// Block-device reads through the page cache on the product image go through the multi-page
// read-ahead: an SD image of pseudo-random bytes with an MBR partition table (sfdisk's) is
// given to wiisim with --sd, user/tests/mmcblk.cpp as the first program reads the whole disk's
// first 4 MiB and the partition's first 1 MiB sequentially, and prints their FNV-1a hashes,
// which the host computes from the image file itself.  The run's profile shows the read-ahead
// path of the device's page cache at work.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/system/run.h"

using namespace systest;

namespace {
const std::string wii_build = VOREL_WII_BUILD;
constexpr uint64_t image_bytes = 16ull << 20;

std::string hash_of(const std::vector<unsigned char> &img, uint64_t off, uint64_t len)
{
    unsigned h = 2166136261u;
    for (uint64_t i = off; i < off + len; i++)
        h = (h ^ img[i]) * 16777619u;
    char out[16];
    snprintf(out, sizeof out, "%08x", h);
    return out;
}

// Instructions the profile counts for functions whose names contain what.
uint64_t profiled(const std::string &profile, const std::string &what)
{
    std::istringstream in(profile);
    std::string line;
    uint64_t n = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line.find(what) == std::string::npos)
            continue;
        n += std::stoull(line);
    }
    return n;
}
} // namespace

TEST(blkdev_readahead, sequential_reads_of_the_sd_disk_and_its_partition_give_the_image_bytes)
{
    std::string img = temp_path("sd");
    std::vector<unsigned char> bytes(image_bytes);
    std::mt19937 rng(185);
    for (auto &b : bytes)
        b = static_cast<unsigned char>(rng());
    FILE *f = fopen(img.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
    ASSERT_EQ(system(("printf 'label: dos\\nstart=2048, size=8192, type=83\\n' | sfdisk -q " + img +
                      " >/dev/null 2>&1")
                         .c_str()),
              0);
    f = fopen(img.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fread(bytes.data(), 1, bytes.size(), f), bytes.size()); // with the table sfdisk wrote
    fclose(f);

    std::string profile = temp_path("profile");
    result r = boot({"--initrd", wii_build + "/user/tests/mmcblk.cpio", "--sd", img, "--max-instructions",
                     "4000000000", "--profile", profile, "--cmdline",
                     "panic=-1 rdinit=/bin/mmcblk -- sum:mmcblk0:0:4194304 sum:mmcblk0p1:0:1048576"});
    std::string prof = slurp(profile);
    unlink(profile.c_str());
    unlink(img.c_str());
    EXPECT_TRUE(has(r.out, " mmcblk0: p1\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "mmcblk: sum mmcblk0 0 4194304 " + hash_of(bytes, 0, 4 << 20) + "\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "mmcblk: sum mmcblk0p1 0 1048576 " + hash_of(bytes, 2048 * 512, 1 << 20) + "\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, " passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_GT(profiled(prof, "mpage_readahead"), 0u) << "the device's read-ahead ran";
    EXPECT_GT(profiled(prof, "mpage_read_end_io"), 0u) << "multi-page bios completed";
}
