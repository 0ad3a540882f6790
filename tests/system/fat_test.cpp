// FAT volumes on the product image, mounted by user/tests/fat_mount.cpp as the first program:
// the "vfat" type registered at start-up (no card needed), and an SD card whose MS-DOS
// partition table (made by sfdisk) holds volumes made by mkfs.fat -F 12, -F 16 and -F 32 with
// different cluster sizes, and a fourth whose boot sector has no reserved sectors.  The totals
// statfs gives are those fsck.fat -n -v reports; afterwards fsck.fat finds every volume clean.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "tests/system/disk_images.h"
#include "tests/system/run.h"

using namespace systest;

namespace {

const std::string wii_build = VOREL_WII_BUILD;

result fat_boot(std::vector<std::string> extra)
{
    std::vector<std::string> args = {"--initrd", wii_build + "/user/tests/fat_mount.cpio", "--cmdline",
                                     "panic=-1 rdinit=/bin/fat_mount", "--max-instructions", "3000000000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return boot(args);
}

std::string run_tool(const std::string &cmd)
{
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    char buf[512];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    if (p)
        pclose(p);
    return out;
}

struct partition {
    const char *mkfs_args;
    uint64_t start, sectors; // in 512-byte sectors
    const char *type;
    unsigned cluster_size;
    unsigned state_offset;
    unsigned long data_clusters = 0, free_clusters = 0; // from fsck.fat -n -v
};

// What fsck.fat -n -v says of the partition's bytes in the image: clean, and its counts.
bool fsck_partition(const std::string &image, partition &p)
{
    std::string part = temp_path("fatpart");
    std::string cmd = "dd if=" + image + " of=" + part + " bs=512 skip=" + std::to_string(p.start) +
                      " count=" + std::to_string(p.sectors) + " status=none";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    std::string out = run_tool("fsck.fat -n -v " + part + "; echo status=$?");
    unlink(part.c_str());
    std::smatch m;
    if (std::regex_search(out, m, std::regex("([0-9]+) data clusters")))
        p.data_clusters = std::stoul(m[1]);
    if (std::regex_search(out, m, std::regex("files, ([0-9]+)/([0-9]+) clusters")))
        p.free_clusters = std::stoul(m[2]) - std::stoul(m[1]);
    EXPECT_TRUE(out.find("status=0") != std::string::npos) << out;
    return out.find("status=0") != std::string::npos;
}

} // namespace

TEST(fat_boot, the_vfat_type_is_registered_at_start_up)
{
    result r = fat_boot({});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /bin/fat_mount as init process", "fat_mount: filesystems: \tvfat\r\n",
                                       "fat_mount: no partitions\r\n", "fat_mount: ", " passed, 0 failed\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
}

// Waits for the SD card as a disk with its partitions (/dev/mmcblk0pN).
TEST(fat_boot, volumes_of_the_sd_card_mount_and_unmount_clean)
{
    partition parts[] = {
        {"-F 12 -s 2", 2048, 4096, "1", 1024, 37},
        {"-F 16 -s 4", 6144, 32768, "6", 2048, 37},
        {"-F 32 -s 1", 38912, 16384, "c", 512, 65},
        {"-F 12 -s 1", 55296, 2048, "1", 512, 37},
    };
    std::string image = temp_path("fatsd");
    ASSERT_EQ(truncate(image.c_str(), 32 << 20), 0);
    std::string table = "label: dos\n";
    for (const partition &p : parts)
        table += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.sectors) + ", type=" + p.type + "\n";
    std::string script = temp_text(table);
    std::string out = run_tool("sfdisk --no-reread --no-tell-kernel " + image + " < " + script);
    ASSERT_TRUE(out.find("Syncing disks") != std::string::npos || out.find("The partition table has been altered") !=
                                                                       std::string::npos)
        << out;
    for (partition &p : parts) {
        std::string part = temp_path("fatmk");
        unlink(part.c_str());
        std::string cmd = std::string("mkfs.fat -C ") + p.mkfs_args + " " + part + " " + std::to_string(p.sectors / 2) +
                          " >/dev/null 2>&1 && dd if=" + part + " of=" + image + " bs=512 seek=" + std::to_string(p.start) +
                          " conv=notrunc status=none";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        unlink(part.c_str());
        ASSERT_TRUE(fsck_partition(image, p));
    }
    // The fourth volume's boot sector has no reserved sectors.
    {
        FILE *f = fopen(image.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        fseek(f, long(parts[3].start * 512 + 14), SEEK_SET);
        fputc(0, f);
        fputc(0, f);
        fclose(f);
    }

    result r = fat_boot({"--sd", image});
    std::vector<std::string> want = {"Run /bin/fat_mount as init process", "fat_mount: filesystems: \tvfat\r\n",
                                     "FAT-fs (mmcblk0p1): codepage cp850 not found",
                                     "FAT-fs (mmcblk0p4): bogus number of reserved sectors"};
    for (int i = 0; i < 3; i++) {
        const partition &p = parts[i];
        std::string n = std::to_string(i + 1);
        want.push_back("fat_mount: p" + n + " type=0x4d44 bsize=" + std::to_string(p.cluster_size) +
                       " blocks=" + std::to_string(p.data_clusters) + " bfree=" + std::to_string(p.free_clusters) +
                       " bavail=" + std::to_string(p.free_clusters) + "\r\n");
        want.push_back("fat_mount: p" + n + " dirty=1\r\n");
    }
    for (int i = 0; i < 3; i++) {
        std::string n = std::to_string(i + 1);
        want.push_back("fat_mount: mounts: /dev/mmcblk0p" + n + " /mnt/" + n +
                       " vfat rw,relatime,fmask=0022,dmask=0022,codepage=437,iocharset=iso8859-1,shortname=mixed,"
                       "errors=remount-ro 0 0\r\n");
    }
    want.push_back("fat_mount: p1 read-only dirty=0\r\n");
    want.push_back("fat_mount: remounted: /dev/mmcblk0p1 /mnt/1 vfat ro,relatime,fmask=0022,dmask=0022,codepage=437,"
                   "iocharset=iso8859-1,shortname=mixed,errors=remount-ro 0 0\r\n");
    for (int i = 0; i < 3; i++)
        want.push_back("fat_mount: p" + std::to_string(i + 1) + " after umount dirty=0\r\n");
    want.push_back(" passed, 0 failed\r\n");
    EXPECT_TRUE(lines_in_order(r.out, want)) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "no partitions")) << r.out;

    // After the run: every state byte clear in the image and each volume clean.
    for (int i = 0; i < 3; i++) {
        partition &p = parts[i];
        SCOPED_TRACE(p.mkfs_args);
        EXPECT_EQ(file_bytes(image, p.start * 512 + p.state_offset, 1)[0] & 1, 0);
        partition after = p;
        EXPECT_TRUE(fsck_partition(image, after));
        EXPECT_EQ(after.free_clusters, p.free_clusters);
    }
    unlink(image.c_str());
    unlink(script.c_str());
}
