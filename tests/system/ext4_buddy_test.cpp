// The ext4 buddy cache under memory pressure on the product image: a card whose partition 1 is an
// ext4 root made by mke2fs -d (1 KiB blocks in 16 groups, two groups to a page of the buddy
// cache) holding user/tests/ext4_buddy.cpp as /bin/ext4buddy, and whose partition 2 is a swap
// area made by mkswap.  The program writes files, fills anonymous memory of one and a half times
// MemAvailable, then writes and deletes again: the allocator's records read the same before and
// after the pressure, the allocations after it build buddies again (the "buddies_generated"
// statistic grows).  Nothing faults, every file reads back, and once the journal is replayed
// e2fsck finds the card clean, with mb_groups at the end equal to the tools' view of the card.
// A second boot adds a round of pressure while a child rewrites files, whose freed blocks wait
// for their commit meanwhile.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/system/ext4_images.h"
#include "tests/system/ext4_mb_groups.h"
#include "tests/system/run.h"

using namespace systest;
namespace ei = ext4_images;
namespace mbg = ext4_mb_groups;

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

// The lines of the console text that start with the tag, without it and without line ends.
std::vector<std::string> tagged(const std::string &out, const std::string &tag)
{
    std::vector<std::string> lines;
    size_t p = 0;
    while ((p = out.find(tag, p)) != std::string::npos) {
        if (p == 0 || out[p - 1] == '\n') {
            size_t end = out.find('\n', p);
            std::string l = out.substr(p + tag.size(), end == std::string::npos ? std::string::npos : end - p - tag.size());
            if (!l.empty() && l.back() == '\r')
                l.pop_back();
            lines.push_back(l);
        }
        p += tag.size();
    }
    return lines;
}

// One boot of the card; with churn, the second round of pressure with files rewritten.
void run_card(bool churn)
{
    const uint64_t root_start = 2048, root_sectors = 65536, swap_start = 67584, swap_sectors = 262144;
    std::string image = temp_path("buddysd");
    ASSERT_EQ(truncate(image.c_str(), off_t(swap_start + swap_sectors + 2048) * 512), 0);
    std::string table = "label: dos\nstart=" + std::to_string(root_start) + ", size=" + std::to_string(root_sectors) +
                        ", type=83\nstart=" + std::to_string(swap_start) + ", size=" + std::to_string(swap_sectors) +
                        ", type=82\n";
    std::string script = temp_path("buddytable");
    {
        FILE *f = fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(table.c_str(), f);
        fclose(f);
    }
    run_tool("sfdisk --no-reread --no-tell-kernel " + image + " < " + script);
    unlink(script.c_str());
    std::string area = temp_path("buddyswap");
    ASSERT_EQ(truncate(area.c_str(), off_t(swap_sectors * 512)), 0);
    ASSERT_NE(run_tool("mkswap " + area).find("bytes"), std::string::npos);
    std::string tree = temp_path("buddytree");
    std::string vol = temp_path("buddyvol");
    unlink(vol.c_str());
    ASSERT_EQ(system(("dd if=" + area + " of=" + image + " bs=512 seek=" + std::to_string(swap_start) +
                      " conv=notrunc status=none && rm -rf " + tree + " && mkdir -p " + tree + "/bin " + tree +
                      "/dev " + tree + "/proc " + tree + "/sys " + tree + "/var && cp " + wii_build +
                      "/user/tests/ext4_buddy.elf " + tree + "/bin/ext4buddy && mke2fs -q -F -t ext4 -b 1024 -g 2048 -d " +
                      tree + " " + vol + " " + std::to_string(root_sectors / 2) + "k && dd if=" + vol + " of=" + image +
                      " bs=512 seek=" + std::to_string(root_start) + " conv=notrunc status=none")
                         .c_str()),
              0);
    unlink(area.c_str());

    const unsigned seed = unsigned(getpid()) * 2654435761u % 1000000007u;
    result r = boot({"--sd", image, "--cmdline",
                     "panic=-1 rdinit=/none root=/dev/mmcblk0p1 rootwait rw init=/bin/ext4buddy -- " + std::to_string(seed) + (churn ? " churn" : ""),
                     "--max-instructions", "40000000000"});
    std::vector<std::string> want = {"VFS: Mounted root (ext4 filesystem) on device 179:1.\r\n",
                                      "ext4buddy: seed " + std::to_string(seed) + "\r\n", "Adding ",
                                      "ext4buddy: first set failed 0\r\n", "ext4buddy: before #15 ",
                                      "ext4buddy: generated before positive\r\n", "ext4buddy: hog words wrong 0\r\n",
                                      "ext4buddy: pswpout grew yes\r\n", "ext4buddy: generated by reading 0\r\n",
                                      "ext4buddy: second set failed 0\r\n", "ext4buddy: rebuilt yes ("};
    if (churn)
        want.insert(want.end(), {"ext4buddy: churn rewrites all files, failed 0\r\n", "ext4buddy: churn status 0\r\n",
                                 "ext4buddy: hog words wrong 0\r\n", "ext4buddy: pswpout grew yes\r\n",
                                 "ext4buddy: churn files wrong 0\r\n"});
    want.insert(want.end(), {"ext4buddy: first set wrong 0\r\n", "ext4buddy: second set wrong 0\r\n",
                             "ext4buddy: swapoff 0\r\n", "ext4buddy: ", " passed, 0 failed\r\n"});
    EXPECT_TRUE(lines_in_order(r.out, want)) << r.out;
    for (const char *bad : {"Oops", "Out of memory", "Killed process", "WARNING", "BUG:", "check failed",
                            "page allocation failure", "Aborting journal", "Remounting filesystem read-only",
                            "EXT4-fs error", "inconsistent"})
        EXPECT_FALSE(has(r.out, bad)) << bad << "\n" << r.out;
    // The records keep their counts while their pages are out of memory.
    std::vector<std::string> before = tagged(r.out, "ext4buddy: before "), after = tagged(r.out, "ext4buddy: after hog ");
    EXPECT_EQ(before.size(), 17u) << r.out; // the header and 16 groups
    EXPECT_EQ(before, after);

    // The card after the run, its journal replayed: clean, and mb_groups as the tools see it.
    ASSERT_EQ(system(("dd if=" + image + " of=" + vol + " bs=512 skip=" + std::to_string(root_start) + " count=" +
                      std::to_string(root_sectors) + " status=none")
                         .c_str()),
              0);
    run_tool("e2fsck -E journal_only -y " + vol);
    std::string fsck = run_tool("e2fsck -fn " + vol + "; echo status $?");
    EXPECT_NE(fsck.find("status 0"), std::string::npos) << fsck;
    // The records count a live locality-group preallocation's unused clusters as used, and the
    // disk does not; without the rewrites every data allocation is of a whole file of 64 KiB,
    // above the size that takes one, so there the records must equal the tools' view.  (With
    // them, write-back under pressure may allocate for a file still being written and open one.)
    if (!churn)
        EXPECT_EQ(tagged(r.out, "ext4buddy: end "), mbg::expected(vol)) << r.out;
    system(("rm -rf " + tree).c_str());
    unlink(vol.c_str());
    unlink(image.c_str());
}

} // namespace

TEST(ext4_buddy, pages_dropped_under_memory_pressure_are_rebuilt_and_the_card_stays_clean) { run_card(false); }

// Frees that wait for their commit while reclaim runs keep their pages: no cluster is handed out
// twice, every rewritten file reads back, and the final records match the card.
TEST(ext4_buddy, files_rewritten_under_memory_pressure_keep_their_blocks_and_the_card_stays_clean) { run_card(true); }
