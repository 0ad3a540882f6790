// Partition tables on the console test image (tests/image/partitions.cpp): images made here by
// sfdisk and mkfs.fat (tests/block/part_images.h) travel as /disk.img in the RAM disk, are registered as "tdisk" and
// "tdisk0", and the scans' boot log lines, /proc/partitions and each partition's attributes
// and uevent variables are compared with what sfdisk --json says of the image.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/block/part_images.h"
#include "tests/system/run.h"

using namespace systest;

namespace {

using namespace part_images;

struct image {
    std::string dir, initrd;
    made m;
};

// The image packed alone as /disk.img into a RAM disk.
image pack(const made &m)
{
    image im;
    char t[] = "/tmp/wiisim-partitions-XXXXXX";
    im.dir = mkdtemp(t);
    im.m = m;
    write_file(im.dir + "/disk.img", m.img);
    std::ofstream(im.dir + "/list") << "file disk.img 0644 0 0 1700000000 disk.img\n";
    im.initrd = im.dir + "/disk.cpio";
    run_out(std::string(VOREL_SOURCE_ROOT) + "/scripts/mkinitramfs -C " + im.dir + " -o " + im.initrd + " " + im.dir +
            "/list");
    return im;
}

result boot_with(const image &im)
{
    return run_image(VOREL_TEST_ELF, {"--max-instructions", "1500000000", "--initrd", im.initrd, "--cmdline",
                                      "image_test=partitions printk.time=0"});
}

// The partition's line, for the disk's name ("tdisk") and the name of its partitions
// ("tdisk" or "tdisk0p").
std::string part_line(const std::string &dev, const listed &l, uint64_t size, const std::string &uuid,
                      const std::string &name)
{
    return "image-test: part " + dev + std::to_string(l.partno) + " start " + std::to_string(l.start) + " size " +
           std::to_string(size) + " partn " + std::to_string(l.partno) + " uuid " + uuid + " name " + name + "\r\n";
}

} // namespace

TEST(partitions_image, msdos_tables_of_sfdisk_give_primaries_the_container_and_logicals_on_both_disks)
{
    struct variant {
        const char *id;
        const char *sizes[5]; // two primaries, three logical ones
    } variants[] = {
        {"0x0a0b0c0d", {"200KiB", "100KiB", "150KiB", "50KiB", "300KiB"}},
        {"0xdeadbeef", {"64KiB", "320KiB", "40KiB", "96KiB", "128KiB"}},
    };
    for (auto &v : variants) {
        std::string script = std::string("label: dos\nlabel-id: ") + v.id + "\ngrain: 4096\nsize=" + v.sizes[0] +
                             ", type=83\nsize=" + v.sizes[1] + ", type=c\ntype=5\nsize=" + v.sizes[2] + "\nsize=" +
                             v.sizes[3] + "\nsize=" + v.sizes[4] + "\n";
        image im = pack(sfdisk_image(4096, script));
        ASSERT_EQ(im.m.parts.size(), 6u) << v.id;
        result r = boot_with(im);
        expect_routines_passed(r, {"partitions"});
        EXPECT_TRUE(has(r.out, " tdisk: tdisk1 tdisk2 tdisk3 < tdisk5 tdisk6 tdisk7 >\r\n")) << r.out;
        EXPECT_TRUE(has(r.out, " tdisk0: p1 p2 p3 < p5 p6 p7 >\r\n")) << r.out;
        EXPECT_TRUE(has(r.out, "image-test: partitions: /disk.img has 4096 sectors\r\n")) << r.out;
        std::string sig = std::string(v.id).substr(2);
        for (const char *dev : {"tdisk", "tdisk0p"}) {
            for (auto &l : im.m.parts) {
                char uuid[16];
                snprintf(uuid, sizeof uuid, "%s-%02u", sig.c_str(), l.partno);
                // The container keeps two sectors and has no table information.
                std::string line = part_line(dev, l, l.partno == 3 ? 2 : l.size, l.partno == 3 ? "" : uuid, "");
                EXPECT_TRUE(has(r.out, line)) << line << r.out;
                // /proc/partitions: the size in KiB and the name.
                std::string entry = std::to_string((l.partno == 3 ? 2 : l.size) / 2) + " " + dev + std::to_string(l.partno) + "\r\n";
                EXPECT_TRUE(has(r.out, entry)) << entry << r.out;
            }
        }
        (void)!system(("rm -rf " + im.dir).c_str());
    }
}

TEST(partitions_image, a_gpt_of_sfdisk_gives_its_extents_partition_uuids_and_names)
{
    image im = pack(sfdisk_image(2048, "label: gpt\ngrain: 4096\nfirst-lba: 34\nsize=100KiB, name=\"Boot\"\n"
                                       "size=200KiB, name=\"data part\"\nsize=64KiB, name=\"x\"\n"));
    ASSERT_EQ(im.m.parts.size(), 3u);
    result r = boot_with(im);
    expect_routines_passed(r, {"partitions"});
    EXPECT_TRUE(has(r.out, " tdisk: tdisk1 tdisk2 tdisk3\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, " tdisk0: p1 p2 p3\r\n")) << r.out;
    for (const char *dev : {"tdisk", "tdisk0p"})
        for (auto &l : im.m.parts) {
            std::string line = part_line(dev, l, l.size, lower(l.uuid), l.name);
            EXPECT_TRUE(has(r.out, line)) << line << r.out;
        }
    (void)!system(("rm -rf " + im.dir).c_str());
}

TEST(partitions_image, a_fat_file_system_on_the_whole_image_is_recognised_with_no_partitions)
{
    made fat;
    fat.img = fat_image(4096);
    image im = pack(fat);
    result r = boot_with(im);
    expect_routines_passed(r, {"partitions"});
    EXPECT_TRUE(has(r.out, " tdisk:\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, " tdisk0:\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "image-test: part ")) << r.out;
    (void)!system(("rm -rf " + im.dir).c_str());
}
