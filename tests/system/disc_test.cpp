// The disc drive on the product image with wiisim's --disc: user/tests/discread.cpp as /init
// reads /dev/hlwddi.  The test writes a disc image of a number of 2048-byte sectors of varied
// bytes it chooses, and the sectors to read: the device's size is the image's, each sector read
// has the image's bytes there (an FNV-1a sum of them), a write open is refused (-EROFS), the
// eject leaves a disk of size 0 that reads nothing and the cover poll logs "cover open".  With
// --disc-dvdr the drive refuses standard reads, so the medium is sized from the ISO 9660
// primary volume descriptor the test writes at byte 32768: its volume space size x 2048.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "tests/system/fnv1a.h"
#include "tests/system/run.h"

using namespace systest;

namespace {
const std::string wii_build = VOREL_WII_BUILD;

// A disc image of n sectors of bytes from rng, written to a temporary file; its path.
std::string write_image(std::vector<unsigned char> &bytes)
{
    char path[] = "/tmp/vorel-disc-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
    return path;
}

std::vector<unsigned char> random_sectors(std::mt19937 &rng, size_t sectors)
{
    std::vector<unsigned char> bytes(sectors * 2048);
    for (auto &b : bytes)
        b = (unsigned char)rng();
    return bytes;
}
} // namespace

TEST(disc_image, a_disc_reads_back_its_bytes_refuses_writes_and_ejects)
{
    std::mt19937 rng(140);
    size_t sectors = 64 + rng() % 400;
    auto bytes = random_sectors(rng, sectors);
    std::string image = write_image(bytes);
    std::vector<size_t> reads = {0, 16, sectors - 1};
    for (int i = 0; i < 3; i++)
        reads.push_back(rng() % sectors);
    std::ostringstream args;
    for (size_t s : reads)
        args << " " << s;
    result r = boot({"--max-instructions", "3000000000", "--disc", image, "--initrd",
                     wii_build + "/user/tests/discread.cpio", "--cmdline", "panic=-1 rdinit=/bin/discread" + args.str()});
    unlink(image.c_str());
    EXPECT_TRUE(has(r.out, "drive date 20080714 (D3 or D3-2)\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Hollywood DI block device registered\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "discread: size " + std::to_string(sectors * 2048) + "\r\n")) << sectors << r.out;
    for (size_t s : reads)
        EXPECT_TRUE(has(r.out, "discread: sector " + std::to_string(s) + ": 2048 bytes, sum " +
                                   hex8(fnv1a(bytes.data() + s * 2048, 2048)) + "\r\n"))
            << s << r.out;
    EXPECT_TRUE(has(r.out, "discread: write open: -30\r\n")) << r.out;
    // The cover poll runs on its own clock: its line comes once the eject is asked for, before
    // or after the program's own lines about it.
    EXPECT_TRUE(lines_in_order(r.out, {"discread: eject: 0\r\n", "discread: after eject: size 0, read 0\r\n",
                                       "discread: 6 passed, 0 failed\r\n"}))
        << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"discread: write open: -30\r\n", "cover open\r\n",
                                       "discread: 6 passed, 0 failed\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
}

TEST(disc_image, a_dvd_r_is_sized_by_its_iso9660_volume_descriptor)
{
    std::mt19937 rng(1400);
    size_t sectors = 200 + rng() % 200;
    unsigned blocks = unsigned(40 + rng() % (sectors - 40));
    auto bytes = random_sectors(rng, sectors);
    unsigned char *pvd = bytes.data() + 32768;
    pvd[0] = 1;
    memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    for (int i = 0; i < 4; i++) {
        pvd[80 + i] = (unsigned char)(blocks >> (8 * i));
        pvd[84 + i] = (unsigned char)(blocks >> (24 - 8 * i));
    }
    std::string image = write_image(bytes);
    result r = boot({"--max-instructions", "3000000000", "--disc", image, "--disc-dvdr", "--initrd",
                     wii_build + "/user/tests/discread.cpio", "--cmdline", "panic=-1 rdinit=/bin/discread 1 17"});
    unlink(image.c_str());
    EXPECT_TRUE(has(r.out, "DVD-R read commands required\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "DVD-R ISO9660 volume space: " + std::to_string(blocks) +
                               " blocks, size=" + std::to_string(blocks * 2048ull) + "\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "discread: size " + std::to_string(blocks * 2048ull) + "\r\n")) << r.out;
    for (size_t s : {1, 17})
        EXPECT_TRUE(has(r.out, "discread: sector " + std::to_string(s) + ": 2048 bytes, sum " +
                                   hex8(fnv1a(bytes.data() + s * 2048, 2048)) + "\r\n"))
            << s << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

// Without a disc the cover reads open: the drive registers an empty disk that opens without a
// probe, has size 0 and reads nothing; a write open is still refused.
TEST(disc_image, without_a_disc_the_drive_is_an_empty_disk)
{
    result r = boot({"--max-instructions", "3000000000", "--initrd", wii_build + "/user/tests/discread.cpio",
                     "--cmdline", "panic=-1 rdinit=/bin/discread 0"});
    EXPECT_TRUE(has(r.out, "Hollywood DI block device registered\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "drive status")) << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"discread: open: 3\r\n", "discread: size 0\r\n",
                                       "discread: sector 0: 0 bytes, sum 00000000\r\n", "discread: write open: -30\r\n",
                                       "discread: eject: 0\r\n", "discread: after eject: size 0, read 0\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "di: cover open\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
