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

// Paging on the product image: user/tests/swapio.cpp enables a swap partition made by mkswap,
// writes a tmpfs file and maps one and a half times MemAvailable, all filled with the pattern of
// a seed chosen here, forks a child that checks pages it shares through swap, reads everything
// back, and after dropping half of the mapping takes the area out again.
TEST(swap_paging, pages_go_out_to_the_area_and_come_back_intact)
{
    const partition parts[] = {{2048, 8192, "83"}, {10240, 262144, "82"}};
    std::string image = temp_path("pagingsd");
    ASSERT_EQ(truncate(image.c_str(), off_t(parts[1].start + parts[1].sectors + 2048) * 512), 0);
    std::string table = "label: dos\n";
    for (const partition &p : parts)
        table += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.sectors) + ", type=" + p.type + "\n";
    std::string script = temp_text(table);
    run_tool("sfdisk --no-reread --no-tell-kernel " + image + " < " + script);
    std::string area = temp_path("pagingarea");
    ASSERT_EQ(truncate(area.c_str(), off_t(parts[1].sectors * 512)), 0);
    std::string made = run_tool("mkswap " + area);
    ASSERT_NE(made.find("bytes"), std::string::npos) << made;
    ASSERT_EQ(system(("dd if=" + area + " of=" + image + " bs=512 seek=" + std::to_string(parts[1].start) +
                      " conv=notrunc status=none")
                         .c_str()),
              0);
    unlink(area.c_str());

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
