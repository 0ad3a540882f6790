// ext4 on the console against damaged and awkward volumes: user/tests/ext4_faults.cpp as /init,
// one boot of an SD card of four volumes made by mke2fs (and patched by debugfs) per test.
//
// Changes and reads: the inline-data table (punch and zero-range, with and without KEEP_SIZE,
// some grown afterwards) on a journalled and an unjournalled volume with 4 KiB blocks and
// 256-byte inodes: the ranges read as zeros after the call and after a remount, debugfs "dump"
// of the card afterwards gives the same bytes, and e2fsck -fn finds the volumes clean.  On a
// fast-commit volume an fsync after a link is a fast commit (never ineligible without a
// reason), and direct reads that are not aligned to the device's sectors are refused alike
// over written blocks, preallocated blocks and holes, while aligned ones read data or zeros.
//
// Corrupt volumes: a descriptor whose free count disagrees with its bitmap (errors=continue
// and errors=remount-ro, no journal), a block bitmap placed inside the inode table, journal
// inodes whose maps point past the volume (an extent, a direct block and an indirect block of
// a block map) or leave the journal superblock unmapped, and a journal device named by number
// and UUID that is not a journal: each mount and first write ends in a clear error (corrupt
// volume, never out of memory) or a repaired state, never in a "BUG:" line, an oops or a hang,
// and e2fsck -fy repairs what it can.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <zlib.h>

#include "tests/system/ext4_images.h"
#include "tests/system/run.h"

using namespace systest;
namespace ei = ext4_images;

namespace {

constexpr unsigned KIB = 8192; // each volume, in KiB

// The program's bytes of write k.
std::vector<uint8_t> fill(size_t n, unsigned k)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t('A' + (i * 7 + k * 3) % 26);
    return b;
}

std::string crc_of(const std::vector<uint8_t> &b)
{
    char s[16];
    snprintf(s, sizeof s, "%08lx", crc32(0, b.data(), unsigned(b.size())));
    return s;
}

// The inline-data table of the program, with each file's contents after its change.
struct inline_case {
    const char *name;
    bool punch, keep;
    uint64_t off, len, grow;
};
constexpr inline_case inline_cases[] = {
    {"punch", true, true, 9, 942, 0},           {"zero_keep", false, true, 9, 942, 0},
    {"zero", false, false, 9, 942, 0},          {"zero_inside", false, false, 9, 20, 0},
    {"punch_grow", true, true, 9, 942, 5000},   {"zero_keep_grow", false, true, 9, 942, 9000},
    {"zero_past_block", false, false, 30, 5000, 0}, {"punch_block", true, true, 0, 4096, 0},
};

std::vector<uint8_t> inline_model(unsigned i)
{
    const inline_case &c = inline_cases[i];
    std::vector<uint8_t> f = fill(55, i);
    uint64_t end = c.off + c.len;
    if (!c.keep && end > f.size())
        f.resize(end, 0);
    for (uint64_t p = c.off; p < end && p < f.size(); p++)
        f[p] = 0;
    if (c.grow) {
        if (f.size() < c.grow)
            f.resize(c.grow, 0);
        std::vector<uint8_t> g = fill(7, i + 100);
        std::copy(g.begin(), g.end(), f.begin() + long(c.grow - 7));
    }
    return f;
}

std::string file_line(const std::string &part, const char *when, const char *name, const std::vector<uint8_t> &b)
{
    return "faults: " + part + " " + when + " " + name + " " + std::to_string(b.size()) + " " + crc_of(b) + "\r\n";
}

// No kernel fault of any kind in a run's console text.
void expect_no_kernel_fault(const result &r)
{
    for (const char *bad : {"BUG:", "Oops", "Kernel panic", "WARNING:", "scheduling while atomic", "soft lockup"})
        EXPECT_FALSE(has(r.out, bad)) << bad << "\n" << r.out;
    EXPECT_TRUE(has(r.out, "faults: done\r\n")) << r.out;
}

std::string run(const std::string &cmd) { return ei::command_output(cmd + " 2>&1"); }

// A partition of the card after the run, extracted for the host's tools.
std::string partition(const std::string &dir, const std::string &disk, const std::vector<uint64_t> &starts,
                      unsigned i, unsigned kib = KIB)
{
    std::string out = dir + "/after" + std::to_string(i + 1) + ".img";
    EXPECT_TRUE(ei::extract_partition(disk, starts[i], uint64_t(kib) * 1024, out));
    return out;
}

// e2fsck's exit status (0 clean, 1 repaired), -1 when it did not run.
int fsck_status(const std::string &options, const std::string &image, std::string *text)
{
    int st = -1;
    *text += ei::command_output("e2fsck " + options + " " + image + " 2>&1", &st);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// An SD card of the volumes (partitions 1-4 in order) booted with the program given the roles;
// the console text must show no kernel fault.  The card and its partitions' starts are kept.
result boot_card(const std::string &dir, const std::vector<std::string> &vols, const std::string &roles,
                 std::string *disk, std::vector<uint64_t> *starts)
{
    *disk = dir + "/sd.img";
    *starts = ei::make_mbr_disk(*disk, vols);
    EXPECT_EQ(starts->size(), vols.size());
    if (starts->size() != vols.size())
        return {};
    result r = boot({"--initrd", std::string(VOREL_WII_BUILD) + "/user/tests/ext4_faults.cpio", "--cmdline",
                     "panic=-1 faults=" + roles, "--max-instructions", "20000000000", "--sd", *disk});
    expect_no_kernel_fault(r);
    return r;
}

} // namespace

TEST(ext4_faults, punched_and_zeroed_inline_files_fast_commit_links_and_direct_reads)
{
    std::string dir = ei::temp_dir();
    std::string base = "-t ext4 -b 4096 -I 256 -O inline_data";
    std::vector<std::string> vols = {
        ei::make_volume(dir + "/p1.img", KIB, base),
        ei::make_volume(dir + "/p2.img", KIB, base + ",^has_journal"),
        ei::make_volume(dir + "/p3.img", 2 * KIB, "-t ext4 -b 4096 -O fast_commit"),
        ei::make_volume(dir + "/p4.img", KIB, "-t ext4 -b 4096 -O ^has_journal"),
    };
    for (const std::string &v : vols)
        ASSERT_NE(v, "");
    // p4 asks for a journal on another device, by number (the card's first partition, which
    // holds no journal) and UUID.
    run("debugfs -w -R 'feature has_journal' " + vols[3]);
    run("debugfs -w -R 'ssv journal_dev 0xb301' " + vols[3]);
    run("debugfs -w -R 'ssv journal_uuid 01234567-89ab-cdef-0123-456789abcdef' " + vols[3]);
    ASSERT_TRUE(has(run("dumpe2fs -h " + vols[3]), "Journal device:\t          0xb301")) << run("dumpe2fs -h " + vols[3]);
    std::string disk;
    std::vector<uint64_t> starts;
    result r = boot_card(dir, vols, "inline,inline,fclink,corrupt", &disk, &starts);
    ASSERT_EQ(starts.size(), vols.size());

    // The inline table: zeros where the range was, before and after the remount and on disk.
    for (unsigned p = 0; p < 2; p++) {
        std::string part = "p" + std::to_string(p + 1);
        SCOPED_TRACE(part);
        ASSERT_TRUE(has(r.out, "faults: " + part + " mount 0\r\n")) << r.out;
        EXPECT_TRUE(has(r.out, "faults: " + part + " remount 0\r\n")) << r.out;
        std::string after = partition(dir, disk, starts, p);
        for (unsigned i = 0; i < std::size(inline_cases); i++) {
            const inline_case &c = inline_cases[i];
            SCOPED_TRACE(c.name);
            std::vector<uint8_t> want = inline_model(i);
            std::string calls = "faults: " + part + " inline " + c.name + " write 55 sync 0 fallocate 0 grow " +
                                std::to_string(c.grow ? 7 : 0) + " sync 0\r\n";
            EXPECT_TRUE(has(r.out, calls)) << calls << r.out;
            EXPECT_TRUE(has(r.out, file_line(part, "after", c.name, want))) << file_line(part, "after", c.name, want);
            EXPECT_TRUE(has(r.out, file_line(part, "remounted", c.name, want)))
                << file_line(part, "remounted", c.name, want);
            std::string dumped = dir + "/dump";
            unlink(dumped.c_str());
            run("debugfs -R 'dump /" + std::string(c.name) + " " + dumped + "' " + after);
            EXPECT_EQ(crc_of(ei::read_file(dumped)), crc_of(want)) << ei::read_file(dumped).size();
        }
        int st = -1;
        std::string fsck = ei::command_output("e2fsck -fn " + after + " 2>&1", &st);
        EXPECT_EQ(st, 0) << fsck;
    }

    // An fsync after a link is a fast commit; every ineligible commit has its reason.
    ASSERT_TRUE(has(r.out, "faults: p3 mount 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "faults: p3 fclink create 5000 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "faults: p3 fclink link 0 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "faults: p3 fclink relink 0 0\r\n")) << r.out;
    // The first fsync after the mount finds no full commit to follow and commits in full; the
    // two after the links are fast commits.
    const char *steps[] = {"created", "linked", "relinked"};
    for (unsigned i = 0; i < 3; i++) {
        std::string pre = std::string("faults: p3 fc ") + steps[i] + " ";
        EXPECT_TRUE(has(r.out, pre + "0 ineligible\r\n")) << steps[i] << "\n" << r.out;
        EXPECT_TRUE(has(r.out, pre + std::to_string(i) + " commits\r\n")) << steps[i] << "\n" << r.out;
    }
    // Direct reads: an unaligned request is refused whatever lies below it; an aligned one
    // reads the data, or zeros over preallocated blocks and holes.
    EXPECT_TRUE(has(r.out, "faults: p3 dio setup 8192 0 0 0\r\n")) << r.out;
    std::vector<uint8_t> data = fill(8192, 7);
    std::vector<uint8_t> at512(data.begin() + 512, data.begin() + 1536), zeros(1024, 0);
    EXPECT_TRUE(has(r.out, "faults: p3 dio written unaligned -22 aligned 1024 " + crc_of(at512) + "\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "faults: p3 dio unwritten unaligned -22 aligned 1024 " + crc_of(zeros) + "\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "faults: p3 dio hole unaligned -22 aligned 1024 " + crc_of(zeros) + "\r\n")) << r.out;
    std::string after3 = partition(dir, disk, starts, 2);
    int st = -1;
    std::string fsck = ei::command_output("e2fsck -fn " + after3 + " 2>&1", &st);
    EXPECT_EQ(st, 0) << fsck;

    // A journal device that is not a journal: the mount is refused with the reason.
    EXPECT_TRUE(has(r.out, "faults: p4 mount -117\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "EXT4-fs (mmcblk0p4): external journal has bad superblock")) << r.out;
}

TEST(ext4_faults, corrupt_volumes_are_refused_or_repaired_at_mount_and_first_write)
{
    std::string dir = ei::temp_dir();
    // Two groups of 8 MiB: the allocator can go on in group 1 once group 0 is found wrong.
    std::string nj = "-t ext4 -b 1024 -O ^has_journal";
    constexpr unsigned TWO_GROUPS = 16384;
    std::vector<std::string> vols = {
        ei::make_volume(dir + "/p1.img", TWO_GROUPS, nj),
        ei::make_volume(dir + "/p2.img", TWO_GROUPS, nj),
        ei::make_volume(dir + "/p3.img", KIB, "-t ext4 -b 4096"),
    };
    for (const std::string &v : vols)
        ASSERT_NE(v, "");
    // p1, p2: group 0's free count one more than its bitmap holds, the descriptor resealed.
    for (unsigned i = 0; i < 2; i++) {
        std::string groups = run("dumpe2fs " + vols[i]);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(groups, m, std::regex(R"(Group 0:[^\n]*\n(?:[^\n]*\n)*?\s*(\d+) free blocks,)")))
            << groups;
        uint64_t free_blocks = std::stoull(m[1]);
        run("debugfs -w -R 'set_bg 0 free_blocks_count " + std::to_string(free_blocks + 1) + "' " + vols[i]);
        run("debugfs -w -R 'set_bg 0 checksum calc' " + vols[i]);
        ASSERT_TRUE(has(run("e2fsck -fn " + vols[i]), "Free blocks count wrong for group #0"));
    }
    // p3: group 0's block bitmap inside its inode table.
    {
        std::string g = run("dumpe2fs " + vols[2]);
        uint64_t table = ei::number_after(g, "Inode table at ");
        ASSERT_NE(table, ~0ull) << g;
        run("debugfs -w -R 'set_bg 0 block_bitmap " + std::to_string(table + 2) + "' " + vols[2]);
        run("debugfs -w -n -R 'set_bg 0 checksum calc' " + vols[2]);
        ASSERT_TRUE(has(run("e2fsck -fn " + vols[2]), "Group 0's block bitmap at")) << run("e2fsck -fn " + vols[2]);
    }
    std::string disk;
    std::vector<uint64_t> starts;
    result r = boot_card(dir, vols, "errcont,errro,corrupt", &disk, &starts);
    ASSERT_EQ(starts.size(), vols.size());

    // The descriptor that disagrees: reported under the group's lock without sleeping there.
    // errors=continue writes on; errors=remount-ro refuses what follows the error.
    const std::string report = "block bitmap and bg descriptor inconsistent";
    EXPECT_TRUE(has(r.out, "EXT4-fs error (device mmcblk0p1): ext4_mb_generate_buddy")) << r.out;
    EXPECT_TRUE(has(r.out, "EXT4-fs error (device mmcblk0p2): ext4_mb_generate_buddy")) << r.out;
    EXPECT_TRUE(has(r.out, report)) << r.out;
    EXPECT_TRUE(has(r.out, "faults: p1 mount 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "faults: p1 w0 open 0 write 65536 fsync 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "faults: p1 w1 open 0 write 65536 fsync 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "faults: p1 umount 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "faults: p2 mount 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "EXT4-fs (mmcblk0p2): Remounting filesystem read-only")) << r.out;
    EXPECT_FALSE(has(r.out, "EXT4-fs (mmcblk0p1): Remounting filesystem read-only")) << r.out;
    EXPECT_TRUE(has(r.out, "faults: p2 w1 open -30")) << r.out;
    EXPECT_TRUE(has(r.out, "faults: p2 umount 0\r\n")) << r.out;
    for (unsigned i = 0; i < 2; i++) {
        std::string after = partition(dir, disk, starts, i, TWO_GROUPS);
        // The superblock records the error for the next check.
        EXPECT_TRUE(has(run("dumpe2fs -h " + after), "FS Error count:")) << i << run("dumpe2fs -h " + after);
        std::string fix;
        EXPECT_LE(unsigned(fsck_status("-fy", after, &fix)), 1u) << fix;
        EXPECT_EQ(fsck_status("-fn", after, &fix), 0) << i << fix;
    }
    // The files errors=continue wrote are whole after the repair.
    std::string dumped = dir + "/w";
    for (unsigned k = 0; k < 2; k++) {
        unlink(dumped.c_str());
        run("debugfs -R 'dump /w" + std::to_string(k) + " " + dumped + "' " + dir + "/after1.img");
        EXPECT_EQ(crc_of(ei::read_file(dumped)), crc_of(fill(65536, k))) << k;
    }

    // A bitmap inside the inode table: the map of the volume's metadata finds the overlap and
    // the mount is refused as corrupt; e2fsck -fy repairs it.
    EXPECT_TRUE(has(r.out, "faults: p3 mount -117\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "EXT4-fs (mmcblk0p3): failed to initialize system zone (-117)")) << r.out;
    std::string after3 = partition(dir, disk, starts, 2), fix;
    EXPECT_LE(unsigned(fsck_status("-fy", after3, &fix)), 1u) << fix;
    EXPECT_EQ(fsck_status("-fn", after3, &fix), 0) << fix;
}

TEST(ext4_faults, journal_inodes_with_bad_maps_are_refused_as_corrupt)
{
    std::string dir = ei::temp_dir();
    std::vector<std::string> vols = {
        ei::make_volume(dir + "/p1.img", KIB, "-t ext4 -b 4096"),
        ei::make_volume(dir + "/p2.img", KIB, "-t ext3 -b 4096"),
        ei::make_volume(dir + "/p3.img", KIB, "-t ext3 -b 4096"),
        ei::make_volume(dir + "/p4.img", KIB, "-t ext4 -b 4096"),
    };
    for (const std::string &v : vols)
        ASSERT_NE(v, "");
    // p1: the first extent past the end of the volume; p2: the first block of the block map
    // past it; p3: the map's indirect block past it; p4: the first extent starts at logical
    // block 1, so that nothing maps the journal's superblock.
    struct patch {
        const char *sif, *shown;
    } patches[] = {{"block[5] 0x100000", "1048576"},
                   {"block[0] 0x100000", "1048576"},
                   {"block[IND] 0x100000", "1048576"},
                   {"block[3] 1", "(1-9):8-16"}};
    run("debugfs -w -R 'sif <8> block[4] 9' " + vols[3]);
    for (unsigned i = 0; i < 4; i++) {
        run("debugfs -w -R 'sif <8> " + std::string(patches[i].sif) + "' " + vols[i]);
        std::string map = run("debugfs -R 'stat <8>' " + vols[i]);
        ASSERT_TRUE(has(map, patches[i].shown)) << i << map;
    }
    std::string disk;
    std::vector<uint64_t> starts;
    result r = boot_card(dir, vols, "corrupt,corrupt,corrupt,corrupt", &disk, &starts);
    ASSERT_EQ(starts.size(), vols.size());
    for (unsigned i = 0; i < 4; i++) {
        std::string part = "p" + std::to_string(i + 1);
        SCOPED_TRACE(part);
        // Refused as corrupt (or invalid, where the superblock has no block at all), never as
        // a failed allocation.
        EXPECT_TRUE(has(r.out, "faults: " + part + " mount -117\r\n") ||
                    (i == 3 && has(r.out, "faults: " + part + " mount -22\r\n")))
            << r.out;
        std::string after = partition(dir, disk, starts, i), fix;
        EXPECT_LE(unsigned(fsck_status("-fy", after, &fix)), 1u) << fix;
        EXPECT_EQ(fsck_status("-fn", after, &fix), 0) << fix;
    }
    EXPECT_FALSE(has(r.out, "mount -12\r\n")) << r.out;
}
