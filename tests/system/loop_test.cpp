// Loop devices on the product image: user/tests/loopdev.cpp as /init, given a file size, a
// pattern seed, a binding offset and size limit and the sectors to read, all drawn by the test.
// The device's size is the part of the file the offset and limit leave, whole sectors; each
// sector read through /dev/loopN holds the file's bytes at offset + sector * 512; bytes written
// through the device reach the file; the 64-bit status record and the "loop" sysfs group give
// back the binding; kyber chosen through the queue's "scheduler" file shows its latency targets,
// takes a new one, refuses a word, and carries a write-back and a direct read; removing the bound device is refused and removing it after unbinding
// works.  A file holding a partition table written by the host's sfdisk, bound with partition
// scan, shows its two partitions in /proc/partitions with the sizes sfdisk reports.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "tests/system/run.h"

using namespace systest;

namespace {
const std::string wii_build = VOREL_WII_BUILD;

// The partition sizes (in sectors) sfdisk lists for the image, in table order.
std::vector<unsigned long long> sfdisk_sizes(const std::string &image)
{
    std::vector<unsigned long long> sizes;
    FILE *p = popen(("sfdisk --dump '" + image + "' 2>/dev/null").c_str(), "r");
    if (!p)
        return sizes;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        const char *s = strstr(line, "size=");
        if (s && strstr(line, " : "))
            sizes.push_back(strtoull(s + 5, nullptr, 10));
    }
    pclose(p);
    return sizes;
}
} // namespace

TEST(loop_image, a_file_on_tmpfs_bound_to_a_free_loop_device_reads_and_writes_through_it)
{
    std::mt19937 rng(211);
    unsigned long long size = 512ull * (256 + rng() % 1024) + rng() % 512;
    unsigned long long seed = rng();
    unsigned long long offset = 512ull * (rng() % 64);
    unsigned long long limit = 512ull * (64 + rng() % 128);
    unsigned long long expect_bytes = std::min(size - offset, limit) / 512 * 512;
    std::vector<unsigned long long> sectors = {0, expect_bytes / 512 - 1};
    for (int i = 0; i < 3; i++)
        sectors.push_back(rng() % (expect_bytes / 512));
    std::ostringstream args;
    args << size << " " << seed << " " << offset << " " << limit;
    for (auto s : sectors)
        args << " " << s;
    result r = boot({"--max-instructions", "3000000000", "--initrd", wii_build + "/user/tests/loopdev.cpio",
                     "--cmdline", "panic=-1 rdinit=/bin/loopdev " + args.str()});
    EXPECT_TRUE(has(r.out, "loop: module loaded\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "loopdev: loop-control open\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "loopdev: free index 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "loopdev: size " + std::to_string(expect_bytes) + "\r\n")) << args.str() << r.out;
    for (auto s : sectors)
        EXPECT_TRUE(has(r.out, "loopdev: sector " + std::to_string(s) + ": 512 bytes, the file's bytes\r\n"))
            << s << r.out;
    EXPECT_TRUE(has(r.out, "loopdev: written at " + std::to_string(expect_bytes / 1024 * 512) + ", the file has them\r\n"))
        << r.out;
    // kyber chosen through the queue's scheduler file, its targets, data through it.
    EXPECT_TRUE(has(r.out, "loopdev: scheduler after kyber: none mq-deadline [kyber] bfq \r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "loopdev: kyber read_lat_nsec: 2000000\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "loopdev: kyber write_lat_nsec: 10000000\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "loopdev: kyber read_lat_nsec set: 4000000\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "loopdev: kyber read_lat_nsec \"soon\": -22, still 4000000\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "loopdev: through kyber: wrote 4096 bytes, the file and a direct read have them\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "loopdev: scheduler after bfq: none mq-deadline kyber [bfq] \r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "loopdev: bfq slice_idle 3 gives slice_idle_us 3000\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "loopdev: through bfq: wrote 4096 bytes, the file and a direct read have them\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "loopdev: scheduler restored: [none] mq-deadline kyber bfq \r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "loopdev: status number 0 offset " + std::to_string(offset) + " sizelimit " +
                               std::to_string(limit) + " flags 0 name lo.img\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "loopdev: sysfs backing_file: /lo.img\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "loopdev: sysfs offset: " + std::to_string(offset) + "\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "loopdev: sysfs sizelimit: " + std::to_string(limit) + "\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "loopdev: sysfs autoclear: 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "loopdev: remove while bound: -16\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "loopdev: remove after unbind: 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "loopdev: /sys/block/loop0 after removal: -2\r\n")) << r.out;

    // The partitioned file: the next free index is 0 again (the first device was removed).
    auto sizes = sfdisk_sizes(wii_build + "/user/tests/loopdev-mbr.img");
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_TRUE(has(r.out, "loopdev: partitions:    7        0       2048 loop0\r\n")) << r.out;
    for (size_t i = 0; i < sizes.size(); i++) {
        std::ostringstream want;
        want << " " << sizes[i] / 2 << " loop0p" << i + 1 << "\r\n";
        EXPECT_TRUE(has(r.out, want.str())) << want.str() << r.out;
    }
    EXPECT_TRUE(has(r.out, "loopdev: ")) << r.out;
    EXPECT_TRUE(has(r.out, "loopdev: ") && has(r.out, " passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
}
