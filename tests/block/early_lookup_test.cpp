// The boot-time lookup of root= names on registered memory disks with sfdisk's tables: an SD
// card named mmcblk0 (major 179, GPT with named partitions), a disk named sda (major 8, MS-DOS
// with the identifier 0x0a0b0c0d) and one with an extended number; and the partition listing.
#include <gtest/gtest.h>

#include <string>

#include <tests/shared/printk_capture.h>
#include <vorel/platform_device.h>
#include <vorel/task_work.h>

#include "block_env.h"
#include "part_images.h"

using namespace vorel;
using namespace part_images;
using block_test::run;

namespace {

// Creates the disk unregistered, puts the image on it, then adds it. The order matters: the
// partition table must already be on the medium when registration scans it. The caller owns the
// result and ends it with destroy_disk.
memdisk::memdisk *registered(const bytes &img, const char *name, int major, int minors)
{
    memdisk::disk_config c;
    c.name = name;
    c.nr_sectors = img.size() / 512;
    c.major = major;
    c.minors = minors;
    c.add = false;
    memdisk::memdisk *md = memdisk::create_disk(c);
    memdisk::write_bytes(md, 0, img.data(), img.size());
    EXPECT_EQ(memdisk::add(md), 0);
    return md;
}

// dev is compared only when ret is 0, so failing cases just carry 0 there.
struct lookup_case {
    std::string name;
    int ret;
    u32 dev;
};

} // namespace

TEST(early_lookup, root_names_resolve_by_uuid_label_device_name_and_number)
{
    made sd = sfdisk_image(16384, "label: gpt\nsize=1MiB, name=\"boot\"\nsize=2MiB, name=\"root fs\"\n");
    // Three partitions on a disk registered with 16 minors: sda9 is a valid number without a
    // partition behind it, and PARTNROFF has neighbours to step to.
    made hd = sfdisk_image(16384, "label: dos\nlabel-id: 0x0a0b0c0d\nsize=1MiB\nsize=1MiB\nsize=1MiB\n");
    ASSERT_EQ(sd.parts.size(), 2u);
    std::string uuid1 = lower(sd.parts[0].uuid);
    run([&] {
        memdisk::memdisk *mmc = registered(sd.img, "mmcblk0", 179, 8);
        memdisk::memdisk *sda = registered(hd.img, "sda", 8, 16);
        // Bare hexadecimal packs the minor's low 8 bits, then 12 bits of major, then the minor's
        // high bits: 12345678 gives major 0x456 and minor 0x12378, and b302 gives 179:2. In
        // major:minor form the limits are 12 and 20 bits, so 4096 and 1048576 are each one too
        // large. PARTNROFF is added to the matched partition's number: 3 - 2 gives sda1, while 3 +
        // 5 names no partition and yields success with device 0.
        lookup_case cases[] = {
            {"/dev/mmcblk0p2", 0, MKDEV(179, 2)},
            {"/dev/mmcblk0", 0, MKDEV(179, 0)},
            {"/dev/sda1", 0, MKDEV(8, 1)},
            {"/dev/sda", 0, MKDEV(8, 0)},
            {"/dev/sda9", 0, MKDEV(8, 9)}, // inside the disk's range, not yet there
            {"/dev/sda0", -ENODEV, 0},
            {"/dev/sdb1", -ENODEV, 0},
            {"/dev/123", -ENODEV, 0},
            {"/dev/" + std::string(32, 'a'), -EINVAL, 0},
            {"8:1", 0, MKDEV(8, 1)},
            {"8:1:0:", 0, MKDEV(8, 1)},
            {"8:1x", -EINVAL, 0},
            {"4096:0", -EINVAL, 0},
            {"8:1048576", -EINVAL, 0},
            {"0801", 0, MKDEV(8, 1)},
            {"b302", 0, MKDEV(179, 2)},
            {"12345678", 0, MKDEV(0x456, 0x12378)},
            {"nonsense", -EINVAL, 0},
            {"PARTUUID=0a0b0c0d-02", 0, MKDEV(8, 2)},
            {"PARTUUID=0A0B0C0D-02/PARTNROFF=1", 0, MKDEV(8, 3)},
            {"PARTUUID=0a0b0c0d-03/PARTNROFF=-2", 0, MKDEV(8, 1)},
            {"PARTUUID=0a0b0c0d-03/PARTNROFF=5", 0, 0}, // no partition 8: still found
            {"PARTUUID=" + uuid1, 0, MKDEV(179, 1)},
            {"PARTUUID=ffffffff-01", -ENODEV, 0},
            {"PARTUUID=0a0b0c0d-02/PARTNROFF=x", -EINVAL, 0},
            {"PARTUUID=0a0b0c0d-02/PARTNROFF=1x", -EINVAL, 0},
            {"PARTUUID=", -EINVAL, 0},
            {"PARTUUID=/PARTNROFF=1", -EINVAL, 0},
            {"PARTLABEL=root fs", 0, MKDEV(179, 2)},
            {"PARTLABEL=Root fs", -ENODEV, 0},
            {"PARTLABEL=root", -ENODEV, 0},
        };
        for (auto &c : cases) {
            // Cleared for each case, so a message from an earlier name can't satisfy the log check
            // below.
            test_log::clear();
            // Starts at a value no case expects, so even the result 0 has to be written by the
            // lookup.
            u32 dev = 0xdeadbeef;
            int ret = early_lookup_bdev(c.name.c_str(), &dev);
            EXPECT_EQ(ret, c.ret) << c.name;
            if (!c.ret)
                EXPECT_EQ(dev, c.dev) << c.name;
            // rfind from position 0 is a prefix test. Only a malformed PARTUUID= prints the hint;
            // a well-formed one that matches nothing returns -ENODEV silently, and so must bad
            // names of other kinds.
            bool syntax = c.ret == -EINVAL && c.name.rfind("PARTUUID=", 0) == 0;
            EXPECT_EQ(test_log::plain().find("VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%d]\n") !=
                          std::string::npos,
                      syntax)
                << c.name << "\n"
                << test_log::plain();
        }
        memdisk::destroy_disk(mmc);
        memdisk::destroy_disk(sda);
    });
}

TEST(early_lookup, the_partition_listing_shows_disks_with_their_driver_and_partitions_with_uuids)
{
    // The listing counts in KiB: 8192 sectors of 512 bytes show as 4096, and each 1 MiB partition
    // as 1024.
    made hd = sfdisk_image(8192, "label: dos\nlabel-id: 0x0a0b0c0d\nsize=1MiB\nsize=1MiB\n");
    run([&] {
        memdisk::memdisk *sda = registered(hd.img, "sda", 8, 16);
        // Major 0 with no minors leaves the numbering to the block layer, hence the extended
        // number looked up below.
        memdisk::memdisk *ext = registered(hd.img, "xd", 0, 0);
        memdisk::disk_config empty;
        empty.name = "zero";
        empty.nr_sectors = 0;
        memdisk::memdisk *zero = memdisk::create_disk(empty);
        test_log::clear();
        printk_all_partitions();
        std::string out = test_log::plain();
        // The minor is handed out at registration, so the expected lines are built from the live
        // disk and its partition 1.
        unsigned xd = MINOR(disk_devt(ext->gd));
        // The 103 is hexadecimal for major 259. It doesn't fit in two digits, so these lines use
        // the long major:minor form.
        char xd0[64], xd1[64];
        ::snprintf(xd0, sizeof xd0, "103:%05x       4096 xd  (driver?)\n", xd);
        ::snprintf(xd1, sizeof xd1, "  103:%05x       1024 xd1 0a0b0c0d-01\n",
                   MINOR(static_cast<block_device *>(xa_load(&ext->gd->part_tbl, 1))->bd_dev));
        // Each line is searched for separately, so other disks may appear in between.
        for (std::string line : {std::string("0800            4096 sda  (driver?)\n"),
                                 std::string("  0801            1024 sda1 0a0b0c0d-01\n"),
                                 std::string("  0802            1024 sda2 0a0b0c0d-02\n"), std::string(xd0),
                                 std::string(xd1)})
            EXPECT_NE(out.find(line), std::string::npos) << line << out;
        // The trailing spaces keep "sda " from matching the partition lines.
        EXPECT_LT(out.find("sda "), out.find("sda1 ")) << out;
        EXPECT_EQ(out.find("zero"), std::string::npos) << "an empty disk is left out\n" << out;
        memdisk::destroy_disk(zero);
        memdisk::destroy_disk(ext);
        memdisk::destroy_disk(sda);
    });
}

// A disk whose parent device has a driver bound is listed with that driver's name.
TEST(early_lookup, a_disk_whose_parent_has_a_driver_is_listed_with_it)
{
    run([] {
        static platform_driver host_driver = {};
        host_driver.probe = [](platform_device *) { return 0; };
        // The platform bus pairs driver and device by this name, so it must equal the one the
        // device is registered with below.
        host_driver.driver.name = "lookup-host";
        ASSERT_EQ(platform_driver_register(&host_driver), 0);
        platform_device *host = platform_device_register_simple("lookup-host", -1, nullptr, 0);
        ASSERT_FALSE(IS_ERR(host));
        // The listing can only name a driver that is bound, so the binding is confirmed first.
        ASSERT_NE(host->dev.driver, nullptr);
        memdisk::disk_config cfg;
        cfg.name = "hosted0";
        cfg.nr_sectors = 2048;
        // Left unregistered because device_add_disk below has to add it with host as its parent.
        cfg.add = false;
        memdisk::memdisk *md = memdisk::create_disk(cfg);
        ASSERT_NE(md, nullptr);
        ASSERT_EQ(device_add_disk(&host->dev, md->gd, nullptr), 0);
        task_work_run();
        test_log::clear();
        printk_all_partitions();
        dev_t devt = disk_devt(md->gd);
        char want[96];
        // The number isn't chosen here, so both print forms are covered: 8:1 would read 0801, and
        // 259:1 would read 103:00001.
        if (MAJOR(devt) <= 0xff && MINOR(devt) <= 0xff)
            ::snprintf(want, sizeof want, "%02x%02x            1024 hosted0  driver: lookup-host\n", MAJOR(devt),
                       MINOR(devt));
        else
            ::snprintf(want, sizeof want, "%03x:%05x       1024 hosted0  driver: lookup-host\n", MAJOR(devt),
                       MINOR(devt));
        EXPECT_NE(test_log::plain().find(want), std::string::npos) << want << test_log::plain();
        // Torn down in reverse: the disk before its parent device, and the device before its
        // driver.
        memdisk::destroy_disk(md);
        platform_device_unregister(host);
        platform_driver_unregister(&host_driver);
    });
}
