// Swap areas on the product image, enabled by user/tests/swapon.cpp as the first program: an
// SD card whose MS-DOS partition table (made by sfdisk) holds a FAT volume of mkfs.fat's, a swap
// area made by the host's mkswap (written in the host's byte order, the other one for the
// console) and a partition of zeroes.  The sizes the log and /proc/swaps give are those mkswap
// reports; the area's header is left on the card as mkswap wrote it.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "tests/system/disk_images.h"
#include "tests/system/run.h"

using namespace systest;

namespace {

const std::string wii_build = VOREL_WII_BUILD;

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
    uint64_t start, sectors;
    const char *type;
};

} // namespace

TEST(swap_boot, a_partition_made_by_mkswap_is_enabled_listed_and_taken_out)
{
    const partition parts[] = {{2048, 8192, "c"}, {10240, 16384, "82"}, {26624, 8192, "83"}};
    std::string image = temp_path("swapsd");
    ASSERT_EQ(truncate(image.c_str(), 32 << 20), 0);
    std::string table = "label: dos\n";
    for (const partition &p : parts)
        table += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.sectors) + ", type=" + p.type + "\n";
    std::string script = temp_text(table);
    run_tool("sfdisk --no-reread --no-tell-kernel " + image + " < " + script);
    std::string fat = temp_path("swapfat");
    unlink(fat.c_str());
    ASSERT_EQ(system(("mkfs.fat -C " + fat + " " + std::to_string(parts[0].sectors / 2) + " >/dev/null 2>&1 && dd if=" +
                      fat + " of=" + image + " bs=512 seek=" + std::to_string(parts[0].start) + " conv=notrunc status=none")
                         .c_str()),
              0);
    unlink(fat.c_str());
    std::string area = temp_path("swaparea");
    ASSERT_EQ(truncate(area.c_str(), off_t(parts[1].sectors * 512)), 0);
    std::string made = run_tool("mkswap " + area);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(made, m, std::regex("\\(([0-9]+) bytes\\)"))) << made;
    std::string kib = std::to_string(std::stoull(m[1]) / 1024);
    ASSERT_EQ(system(("dd if=" + area + " of=" + image + " bs=512 seek=" + std::to_string(parts[1].start) +
                      " conv=notrunc status=none")
                         .c_str()),
              0);
    std::vector<uint8_t> header = file_bytes(area, 0, 4096);
    unlink(area.c_str());

    result r = boot({"--initrd", wii_build + "/user/tests/swapon.cpio", "--sd", image, "--cmdline",
                     "panic=-1 rdinit=/bin/swapon", "--max-instructions", "3000000000"});
    const std::string head = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\r\n";
    const std::string path = "/dev/mmcblk0p2";
    std::string line = path + std::string(40 - path.size(), ' ') + "partition\t" + kib + "\t\t0\t\t5\r\n";
    EXPECT_TRUE(lines_in_order(
        r.out, {"Run /bin/swapon as init process", "swapon: empty " + head,
                "Adding " + kib + "k swap on /dev/mmcblk0p2.  Priority:5 extents:1 across:" + kib + "k ",
                "swapon: poll after swapon 0x4b\r\n", "swapon: poll again 0x41\r\n", "swapon: on " + head,
                "swapon: on " + line, "swapon: poll after swapoff 0x4b\r\n", "swapon: off " + head,
                "swapon: tmpfs file -22\r\n", "Unable to find swap-space signature", "swapon: no signature -22\r\n",
                "swapon: mounted -16\r\n", "swapon: absent -2\r\n", "swapon: flags -22\r\n",
                "swapon: swapoff p3 -22\r\n", "swapon: end " + head, "swapon: ", " passed, 0 failed\r\n"}))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("swapon: meminfo SwapTotal: +" + kib + " kB\r\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("swapon: meminfo SwapFree: +" + kib + " kB\r\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("swapon: meminfo SwapTotal: +0 kB\r\n"))) << r.out;
    EXPECT_FALSE(has(r.out, "swapon: off " + path)) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    // The header page is on the card as mkswap wrote it.
    EXPECT_EQ(file_bytes(image, parts[1].start * 512, 4096), header);
    unlink(image.c_str());
}

// A card image with an MS-DOS table of the two partitions (made by sfdisk) whose second holds
// a swap area made by mkswap; "" when a tool failed.
std::string paging_card(const char *name, const partition (&parts)[2])
{
    std::string image = temp_path(name);
    if (truncate(image.c_str(), off_t(parts[1].start + parts[1].sectors + 2048) * 512))
        return "";
    std::string table = "label: dos\n";
    for (const partition &p : parts)
        table += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.sectors) + ", type=" + p.type + "\n";
    std::string script = temp_text(table);
    run_tool("sfdisk --no-reread --no-tell-kernel " + image + " < " + script);
    std::string area = temp_path("pagingarea");
    if (truncate(area.c_str(), off_t(parts[1].sectors * 512)) || run_tool("mkswap " + area).find("bytes") == std::string::npos)
        return "";
    int st = system(("dd if=" + area + " of=" + image + " bs=512 seek=" + std::to_string(parts[1].start) +
                     " conv=notrunc status=none")
                        .c_str());
    unlink(area.c_str());
    return st == 0 ? image : "";
}

// Paging on the product image: user/tests/swapio.cpp enables a swap partition made by mkswap,
// writes a tmpfs file and maps one and a half times MemAvailable, all filled with the pattern of
// a seed chosen here, forks a child that checks pages it shares through swap, reads everything
// back, and after dropping half of the mapping takes the area out again.
TEST(swap_paging, pages_go_out_to_the_area_and_come_back_intact)
{
    const partition parts[] = {{2048, 8192, "83"}, {10240, 262144, "82"}};
    std::string image = paging_card("pagingsd", parts);
    ASSERT_NE(image, "");

    const unsigned seed = unsigned(getpid()) * 2654435761u % 1000000007u;
    result r = boot({"--initrd", wii_build + "/user/tests/swapio.cpio", "--sd", image, "--cmdline",
                     "panic=-1 rdinit=/bin/swapio -- " + std::to_string(seed), "--max-instructions",
                     "40000000000"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /bin/swapio as init process", "swapio: seed " + std::to_string(seed) + "\r\n",
                                       "swapio: vma_ra_enabled true\r\n", "swapio: vma_ra_enabled after 0 false\r\n",
                                       "Adding ", "swapio: used after fill positive\r\n",
                                       "swapio: child status 0\r\n", "swapio: anonymous words wrong 0 of ",
                                       "swapio: tmpfs words wrong 0 of ", "swapio: pswpout grew yes\r\n",
                                       "swapio: pswpin grew yes\r\n", "swapio: pgmajfault grew yes\r\n",
                                       "swapio: used before swapoff positive\r\n", "swapio: swapoff 0\r\n",
                                       "swapio: listed after swapoff no\r\n",
                                       "swapio: after swapoff words wrong 0 of ",
                                       "swapio: after swapoff tmpfs words wrong 0\r\n", "swapio: ",
                                       " passed, 0 failed\r\n"}))
        << r.out;
    for (const char *bad : {"Oops", "Out of memory", "Killed process", "WARNING", "BUG:", "check failed",
                            "Write-error", "Read-error"})
        EXPECT_FALSE(has(r.out, bad)) << bad << "\n" << r.out;
    unlink(image.c_str());
}

// The same paging with the root file system on the card: partition 1 is an ext4 volume made by
// mke2fs -d holding /bin/swapio, booted as init with "root=/dev/mmcblk0p1"; partition 2 is the
// swap area.  While the mapping pushes pages out, a child writes and fsyncs 200 files of 16 KiB
// under /var/mp over and over.  The journal must live through the pressure: no fsync fails, the
// root stays read-write, every file reads back whole, and after the run (the volume still
// mounted at power-off) e2fsck finds the volume clean once the journal is replayed, with every
// file's bytes as written.
TEST(swap_paging, with_the_root_on_the_card_the_journal_keeps_every_fsynced_file)
{
    const partition parts[] = {{2048, 65536, "83"}, {67584, 262144, "82"}};
    std::string image = paging_card("pagingroot", parts);
    ASSERT_NE(image, "");
    std::string tree = temp_path("pagingtree");
    std::string vol = temp_path("pagingvol");
    unlink(vol.c_str());
    ASSERT_EQ(system(("rm -rf " + tree + " && mkdir -p " + tree + "/bin " + tree + "/dev " + tree + "/proc " + tree +
                      "/sys " + tree + "/tmp " + tree + "/var && cp " + wii_build + "/user/tests/swapio.elf " + tree +
                      "/bin/swapio && mke2fs -q -F -t ext4 -d " + tree + " " + vol + " " +
                      std::to_string(parts[0].sectors / 2) + "k && dd if=" + vol + " of=" + image +
                      " bs=512 seek=" + std::to_string(parts[0].start) + " conv=notrunc status=none")
                         .c_str()),
              0);

    const unsigned seed = unsigned(getpid()) * 2654435761u % 1000000007u;
    result r = boot({"--sd", image, "--cmdline",
                     "panic=-1 rdinit=/none root=/dev/mmcblk0p1 rootwait rw init=/bin/swapio -- " +
                         std::to_string(seed) + " root",
                     "--max-instructions", "40000000000"});
    EXPECT_TRUE(lines_in_order(r.out, {"VFS: Mounted root (ext4 filesystem) on device 179:1.\r\n",
                                       "swapio: seed " + std::to_string(seed) + "\r\n", "Adding ",
                                       "swapio: used after fill positive\r\n", "swapio: child status 0\r\n",
                                       "swapio: anonymous words wrong 0 of ", "swapio: pswpout grew yes\r\n",
                                       "swapio: card writer fsyncs all files, failed 0\r\n",
                                       "swapio: card writer status 0\r\n", "swapio: card files wrong 0 of 200\r\n",
                                       "swapio: root read-write yes\r\n", "swapio: swapoff 0\r\n", "swapio: ",
                                       " passed, 0 failed\r\n"}))
        << r.out;
    for (const char *bad : {"Oops", "Out of memory", "Killed process", "WARNING", "BUG:", "check failed",
                            "Write-error", "Read-error", "page allocation failure", "Aborting journal",
                            "Remounting filesystem read-only", "EXT4-fs error"})
        EXPECT_FALSE(has(r.out, bad)) << bad << "\n" << r.out;

    ASSERT_EQ(system(("dd if=" + image + " of=" + vol + " bs=512 skip=" + std::to_string(parts[0].start) + " count=" +
                      std::to_string(parts[0].sectors) + " status=none")
                         .c_str()),
              0);
    run_tool("e2fsck -E journal_only -y " + vol);
    std::string fsck = run_tool("e2fsck -fn " + vol + "; echo status $?");
    EXPECT_NE(fsck.find("status 0"), std::string::npos) << fsck;
    std::string out = temp_path("pagingdump");
    ASSERT_EQ(system(("rm -rf " + out + " && mkdir -p " + out).c_str()), 0);
    run_tool("debugfs -R 'rdump /var/mp " + out + "' " + vol);
    unsigned wrong = 0;
    for (unsigned j = 0; j < 200; j++) {
        std::string bytes = slurp(out + "/mp/w" + std::to_string(j));
        bool ok = bytes.size() == 16384;
        for (unsigned i = 0; ok && i < 4096; i++) {
            unsigned x = seed ^ ((16 + j) * 0x9e3779b9u) ^ unsigned(i * 0x85ebca6bu);
            x ^= x >> 16;
            x *= 0x7feb352du;
            x ^= x >> 15;
            x *= 0x846ca68bu;
            x ^= x >> 16;
            // The console stores words big-endian.
            ok = (unsigned char)bytes[i * 4] == (x >> 24) && (unsigned char)bytes[i * 4 + 1] == ((x >> 16) & 0xff) &&
                 (unsigned char)bytes[i * 4 + 2] == ((x >> 8) & 0xff) && (unsigned char)bytes[i * 4 + 3] == (x & 0xff);
        }
        wrong += !ok;
    }
    EXPECT_EQ(wrong, 0u);
    system(("rm -rf " + out + " " + tree).c_str());
    unlink(vol.c_str());
    unlink(image.c_str());
}
