// An eMMC card in the SD slot on the product image: wiisim's --mmc with a 32 MiB image
// partitioned by sfdisk.  user/tests/mmcblk.cpp, as the first program, lists /proc/partitions,
// reads the card's attributes, reads the first partition, writes the first boot partition
// before and after clearing "force_ro", reads the card's EXT_CSD with a raw CMD8 and sends an
// RPMB "read write counter" request through /dev/mmcblk0rpmb; the host then checks the image
// and the boot partitions' side file with python.  Bad --mmc options are refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/system/disk_images.h"

using namespace systest;

namespace {
const std::string wii_build = VOREL_WII_BUILD;
constexpr uint64_t image_bytes = 32ull << 20;
const std::string card_dev = "/sys/bus/mmc/devices/mmc0:0001/";

// The image: an MBR with one partition of the native file-system type (0x83) from sector 2048,
// and chosen bytes in it.
std::string make_image(uint64_t data_at, unsigned seed)
{
    std::string img = temp_path("emmc");
    EXPECT_EQ(truncate(img.c_str(), off_t(image_bytes)), 0);
    EXPECT_EQ(system(("printf 'label: dos\\nstart=2048, type=83\\n' | sfdisk -q " + img + " >/dev/null 2>&1").c_str()),
              0);
    std::string py = "python3 -c 'import sys,random; r=random.Random(int(sys.argv[3])); f=open(sys.argv[1],\"r+b\"); "
                     "f.seek(int(sys.argv[2])); f.write(bytes(r.randrange(256) for _ in range(4096)))' " +
                     img + " " + std::to_string(data_at) + " " + std::to_string(seed);
    EXPECT_EQ(system(py.c_str()), 0);
    return img;
}

result run(const std::string &img, const std::string &steps, std::vector<std::string> extra = {})
{
    std::vector<std::string> args = {"--initrd", wii_build + "/user/tests/mmcblk.cpio", "--mmc", img,
                                     "--max-instructions", "4000000000", "--cmdline",
                                     "panic=-1 rdinit=/bin/mmcblk -- " + steps};
    args.insert(args.end(), extra.begin(), extra.end());
    return boot(args);
}

void expect_clean(const result &r)
{
    EXPECT_TRUE(has(r.out, "mmcblk: /dev/mmcblk0 present\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, " passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_FALSE(has(r.out, "error")) << r.out;
}

std::string attr_line(const std::string &name, const std::string &value)
{
    return "mmcblk: attr " + card_dev + name + " " + value + "\r\n";
}

} // namespace

TEST(emmc, the_card_comes_up_with_its_partitions_attributes_bus_mode_and_rpmb)
{
    std::mt19937_64 rng{std::random_device{}()};
    uint64_t p1_off = (1 + rng() % 1000) * 4096; // within mmcblk0p1
    unsigned seed = unsigned(rng() % 100000), pattern = unsigned(1 + rng() % 254);
    uint64_t boot_off = (rng() % 31) * 4096, refused_off = (boot_off + 64 * 1024) % (124 * 1024);
    std::string img = make_image(2048 * 512 + p1_off, seed);
    std::string boot_file = img + ".boot";
    unlink(boot_file.c_str());

    std::string steps = "attr=" + card_dev + "type attr=" + card_dev + "name attr=" + card_dev + "manfid attr=" +
                        card_dev + "oemid attr=" + card_dev + "date attr=" + card_dev + "rev attr=" + card_dev +
                        "prv attr=" + card_dev + "fwrev attr=" + card_dev + "raw_rpmb_size_mult attr=" + card_dev + "erase_size";
    steps += " read:mmcblk0p1:" + std::to_string(p1_off) + ":32";
    steps += " trywrite:mmcblk0boot0:" + std::to_string(refused_off) + ":4096:" + std::to_string(pattern ^ 0xff) +
             " attr=/sys/block/mmcblk0boot0/force_ro";
    steps += " set=/sys/block/mmcblk0boot0/force_ro=0";
    steps += " write:mmcblk0boot0:" + std::to_string(boot_off) + ":4096:" + std::to_string(pattern);
    steps += " read:mmcblk0:" + std::to_string(p1_off + 2048 * 512) + ":32";
    steps += " extcsd rpmb";
    result r = run(img, steps);
    expect_clean(r);

    // The card and its disks are announced, in order, the bus in high speed.
    EXPECT_TRUE(lines_in_order(r.out, {"mmc0: new high speed MMC card at address 0001\r\n",
                                       "mmcblk0: mmc0:0001 WIIMMC 32.0 MiB\r\n", " mmcblk0: p1\r\n",
                                       "mmcblk0boot0: mmc0:0001 WIIMMC 128 KiB\r\n",
                                       "mmcblk0boot1: mmc0:0001 WIIMMC 128 KiB\r\n",
                                       "mmcblk0rpmb: mmc0:0001 WIIMMC 128 KiB, chardev ("}))
        << r.out;
    EXPECT_TRUE(has(r.err, "wiisim: eMMC card " + img + ": 32 MiB, boot partitions 128 KiB, RPMB 128 KiB\n"))
        << r.err;
    // /proc/partitions: the user area, its partition (32 MiB less the first MiB) and the boot
    // partitions of 128 KiB, each disk 8 minors on.
    EXPECT_TRUE(lines_in_order(r.out, {"mmcblk: partitions:  179        0      32768 mmcblk0\r\n",
                                       "mmcblk: partitions:  179        1      31744 mmcblk0p1\r\n",
                                       "mmcblk: partitions:  179        8        128 mmcblk0boot0\r\n",
                                       "mmcblk: partitions:  179       16        128 mmcblk0boot1\r\n"}))
        << r.out;
    // The attributes are the model's registers (sim/machine/README.md): CID manufacturer 0x74,
    // OEM 0x57, "WIIMMC", PRV 0x10, date code June / 11 (1997 + 11, + 16 at EXT_CSD revision 8),
    // EXT_CSD revision 8, firmware "WIIMMC01", RPMB 1 x 128 KiB, erase groups of 512 KiB.
    for (auto &[name, value] : std::vector<std::pair<std::string, std::string>>{
             {"type", "MMC"},
             {"name", "WIIMMC"},
             {"manfid", "0x000074"},
             {"oemid", "0x0057"},
             {"date", "06/2024"},
             {"rev", "0x8"},
             {"prv", "0x10"},
             {"fwrev", "0x5749494d4d433031"},
             {"raw_rpmb_size_mult", "0x1"},
             {"erase_size", "524288"},
         })
        EXPECT_TRUE(has(r.out, attr_line(name, value))) << name << "\n" << r.out;
    // Bytes of the first partition and of the whole disk are the image's.
    std::string want = python_hex(img, 2048 * 512 + p1_off, 32);
    EXPECT_TRUE(has(r.out, "mmcblk: read mmcblk0p1 " + std::to_string(p1_off) + " " + want + "\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "mmcblk: read mmcblk0 " + std::to_string(p1_off + 2048 * 512) + " " + want + "\r\n"))
        << r.out;
    // The boot partition is read-only by default; with "force_ro" 0 the write reaches the card's
    // first boot partition (the first half of the side file).
    EXPECT_TRUE(has(r.out, "mmcblk: trywrite mmcblk0boot0 " + std::to_string(refused_off) + " 4096: -1 fsync 0\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "mmcblk: attr /sys/block/mmcblk0boot0/force_ro 1\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "mmcblk: set /sys/block/mmcblk0boot0/force_ro 0: 1\r\n")) << r.out;
    char fill[3];
    snprintf(fill, sizeof fill, "%02x", pattern);
    std::string filled;
    for (int i = 0; i < 64; i++)
        filled += fill;
    EXPECT_EQ(python_hex(boot_file, boot_off, 64), filled);
    EXPECT_EQ(python_hex(boot_file, refused_off, 4), "00000000");            // the refused write
    EXPECT_EQ(python_hex(boot_file, 128 * 1024 + boot_off, 4), "00000000"); // boot1 untouched
    // The card's EXT_CSD: four data lines (BUS_WIDTH 1), high speed (HS_TIMING 1), the power
    // class of the 52 MHz byte at 3.3 V for four lines (low nibble of 0x21), the user area.
    EXPECT_TRUE(has(r.out, "mmcblk: extcsd 0 rev 8 bus_width 1 hs_timing 1 power_class 1 partition_config 0\r\n"))
        << r.out;
    // RPMB: no key is programmed yet, so the counter request is answered with result 0x0007;
    // the malformed requests are refused before anything reaches the card.
    EXPECT_TRUE(has(r.out, "mmcblk: rpmb counter 0 result 0x0007 type 0x0200 nonce echoed\r\n")) << r.out;
    for (auto *what : {"no frames", "256-byte frames", "switch", "cmd24", "zero commands"})
        EXPECT_TRUE(has(r.out, std::string("mmcblk: rpmb ") + what + " -22\r\n")) << what << "\n" << r.out;
    unlink(img.c_str());
    unlink(boot_file.c_str());
}

// The boot partitions' lock until the next power-on: read and set through sysfs, bad values
// refused, writes refused while locked (the disks read-only: -EPERM, -1 from write; with
// "force_ro" cleared the card itself refuses: fsync -EIO, -5), and accepted on the next boot,
// when the model's card has been powered off and on again.
TEST(emmc, a_boot_partition_locked_until_the_next_power_on_refuses_writes_until_then)
{
    std::string img = make_image(2048 * 512, 7);
    std::string boot_file = img + ".boot";
    unlink(boot_file.c_str());
    const std::string lock0 = "/sys/block/mmcblk0boot0/ro_lock_until_next_power_on";
    const std::string lock1 = "/sys/block/mmcblk0boot1/ro_lock_until_next_power_on";
    const std::string ro0 = "/sys/block/mmcblk0boot0/force_ro";
    std::string steps = "attr=" + lock0 + " set=" + lock0 + "=abc set=" + lock0 + "=0 set=" + ro0 + "=0" +
                        " set=" + lock0 + "=1 attr=" + lock1 + " attr=" + ro0 + " attr=/sys/block/mmcblk0/force_ro" +
                        " trywrite:mmcblk0boot0:8192:4096:165 set=" + ro0 + "=0 trywrite:mmcblk0boot0:8192:4096:165";
    result r = run(img, steps);
    EXPECT_TRUE(lines_in_order(r.out, {
        "mmcblk: attr " + lock0 + " 0\r\n",
        "mmcblk: set " + lock0 + " abc: -22\r\n", "mmcblk: attr " + lock0 + " 0\r\n",
        "mmcblk: set " + lock0 + " 0: 1\r\n", "mmcblk: attr " + lock0 + " 0\r\n",
        "mmcblk: set " + ro0 + " 0: 1\r\n",
        "mmcblk0: Locking boot partition ro until next power on\r\n",
        "mmcblk0boot", "Locking boot partition ro until next power on\r\n",
        "mmcblk: set " + lock0 + " 1: 1\r\n", "mmcblk: attr " + lock0 + " 1\r\n",
        "mmcblk: attr " + lock1 + " 1\r\n",
        "mmcblk: attr " + ro0 + " 1\r\n", "mmcblk: attr /sys/block/mmcblk0/force_ro 1\r\n",
        "mmcblk: trywrite mmcblk0boot0 8192 4096: -1 fsync 0\r\n",
        "mmcblk: set " + ro0 + " 0: 1\r\n",
        "mmcblk: trywrite mmcblk0boot0 8192 4096: 4096 fsync -5\r\n",
        " passed, 0 failed\r\n"}))
        << r.out;
    for (const char *disk : {"mmcblk0boot0", "mmcblk0boot1"})
        EXPECT_TRUE(has(r.out, std::string(disk) + ": Locking boot partition ro until next power on\r\n")) << disk;
    EXPECT_FALSE(has(r.out, "Locking boot partition ro until next power on failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_EQ(python_hex(boot_file, 8192, 4), "00000000"); // nothing reached the card

    // A new power-on: the lock is gone and the write reaches the card.
    r = run(img, "attr=" + lock0 + " set=" + ro0 + "=0 write:mmcblk0boot0:8192:4096:165");
    expect_clean(r);
    EXPECT_TRUE(has(r.out, "mmcblk: attr " + lock0 + " 0\r\n")) << r.out;
    std::string filled;
    for (int i = 0; i < 64; i++)
        filled += "a5";
    EXPECT_EQ(python_hex(boot_file, 8192, 64), filled);
    unlink(img.c_str());
    unlink(boot_file.c_str());
}

TEST(emmc, bad_mmc_options_give_a_message_and_the_error_status)
{
    std::string img = temp_path("emmc"), odd = temp_path("odd");
    ASSERT_EQ(truncate(img.c_str(), off_t(image_bytes)), 0);
    ASSERT_EQ(truncate(odd.c_str(), (1 << 20) + 512), 0);
    std::string boot_file = img + ".boot";
    unlink(boot_file.c_str());
    // A side file of the wrong size for the boot partitions asked for.
    std::string wrong = temp_path("wrong");
    std::string wrong_boot = wrong + ".boot";
    ASSERT_EQ(truncate(wrong.c_str(), off_t(image_bytes)), 0);
    FILE *f = fopen(wrong_boot.c_str(), "w");
    ASSERT_TRUE(f);
    fclose(f);
    ASSERT_EQ(truncate(wrong_boot.c_str(), 4096), 0);
    struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--mmc", img, "--sd", img}, "wiisim: --mmc and --sd both want the SD slot: give one"},
        {{"--mmc", img, "--mmc-boot", "100"}, "wiisim: option --mmc-boot: not a size in KiB that is a multiple of 128"},
        {{"--mmc", img, "--mmc-rpmb", "200"}, "wiisim: option --mmc-rpmb: not a size in KiB that is a multiple of 128"},
        {{"--mmc", img, "--mmc-rpmb", "16512"}, "(at most 16384)"},
        {{"--mmc-boot", "256"}, "wiisim: --mmc-boot and --mmc-rpmb need --mmc FILE"},
        {{"--mmc", odd}, "is not a multiple of 512 KiB from 1 MiB to 1 TiB"},
        {{"--mmc", "/nonexistent/emmc.img"}, "wiisim: --mmc: /nonexistent/emmc.img: No such file or directory"},
        {{"--mmc", wrong}, "exactly 262144 bytes (two boot partitions)"},
    };
    for (auto &c : cases)
        expect_refused(c.args, c.says);
    for (auto &f : {img, odd, boot_file, wrong, wrong_boot})
        unlink(f.c_str());
}
