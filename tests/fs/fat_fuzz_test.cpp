// Malformed FAT volumes: FAT12, FAT16 and FAT32 images made by mkfs.fat and filled by mtools
// (long and short names, nested directories, a file broken into pieces by a deleted one, an
// empty file), then edited by a seeded mutator in their metadata sectors (the boot sector,
// FSInfo, the tables and the directories, the boot sector weighted up) or cut short, and each
// mounted read-write, walked, read, written and unmounted.  Every volume gets an error or a
// working mount, never a sanitizer report, a warning or a hang.  Mutations that found faults
// are kept by seed and case.
#include <gtest/gtest.h>

#include <tests/shared/mutate.h>

#include "fat_env.h"
#include "volume_walk.h"

using namespace vorel;
using namespace fat_test;

namespace {

struct fat_fuzz : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

constexpr const char *MNT = "/fatfuzz";
constexpr uint8_t DATA_BYTE = 0xd7; // every file byte: its sectors are told from metadata by it

struct base_volume {
    bytes img;
    std::vector<mutate::region> metadata;
};

base_volume make_base(const std::string &mkfs_args, unsigned kib)
{
    base_volume b;
    b.img = mkfs(mkfs_args, kib);
    std::string path = scratch("fuzzbase");
    write_file(path, b.img);
    std::string d = scratch("fuzzsrc");
    std::string cmd = "rm -rf " + d + " && mkdir -p " + d + " && cd " + d +
                      " && for n in 100 5000 20000; do head -c $n /dev/zero | tr '\\000' '\\327' > f$n; done"
                      " && : > empty && cp f5000 'A Long File Name.text' && cp f100 SHORT.TXT"
                      " && export MTOOLS_SKIP_CHECK=1 && mmd -i " + path + " ::sub ::sub/deeper"
                      " && mcopy -i " + path + " f100 f5000 SHORT.TXT empty ::"
                      " && mcopy -i " + path + " 'A Long File Name.text' ::sub"
                      " && mcopy -i " + path + " f100 ::sub/deeper/inner.dat"
                      " && for i in $(seq 1 40); do mcopy -i " + path + " f100 ::sub/entry-with-long-name-$i; done"
                      " && mdel -i " + path + " ::f5000 && mcopy -i " + path + " f20000 ::pieces"
                      " && mcopy -i " + path + " f5000 ::after";
    int st;
    std::string out = run_tool(cmd, &st);
    EXPECT_EQ(st, 0) << out;
    b.img = read_file(path);
    std::remove(path.c_str());
    (void)run_tool("rm -rf " + d, &st);
    EXPECT_TRUE(fsck(b.img).clean) << fsck(b.img).text;
    // Metadata: the sectors that are neither zero nor file data (data bytes, then zeros).
    for (size_t s = 0; s + 512 <= b.img.size(); s += 512) {
        const u8 *p = b.img.data() + s;
        size_t i = 0;
        while (i < 512 && p[i] == DATA_BYTE)
            i++;
        while (i < 512 && p[i] == 0)
            i++;
        if (i < 512)
            b.metadata.push_back({s, 512});
    }
    for (int w = 0; w < 6; w++)
        b.metadata.push_back({0, 512});
    return b;
}

uint32_t case_seed(uint32_t seed, unsigned k) { return seed ^ (k * 0x9e3779b9u); }

void run_case(const base_volume &b, uint32_t seed, unsigned k)
{
    mutate::mutator m(case_seed(seed, k));
    bytes img = b.img;
    bool cut = m.below(8) == 0;
    std::string what = cut ? m.cut(img) : m.edits(img, b.metadata, 4);
    if (img.size() < 512)
        img.resize(512);
    if (getenv("VOREL_FUZZ_VERBOSE"))
        fprintf(stderr, "fat case %u (seed %#x): %s\n", k, seed, what.c_str());
    SCOPED_TRACE("case " + std::to_string(k) + " of seed " + std::to_string(seed) + ": " + what);
    size_t reports = test_log::unexpected_reports().size();
    test_log::clear();
    fs_test::run([&] {
        fat_disk disk(img);
        volume_walk::result r = volume_walk::exercise("/dev/fatd", MNT, "vfat", "", true);
        EXPECT_LE(r.mount_err, 0);
        if (!r.mount_err)
            EXPECT_EQ(r.umount_err, 0) << r.notes;
        if (getenv("VOREL_FUZZ_VERBOSE"))
            fprintf(stderr, "  mount %d: %u dirs %u files %u links, create %d write %ld;%s\n", r.mount_err, r.dirs,
                    r.files, r.links, r.create_err, r.write_ret, r.notes.c_str());
    });
    EXPECT_TRUE(test_log::warnings().empty()) << test_log::plain();
    EXPECT_EQ(test_log::unexpected_reports().size(), reports) << test_log::plain();
}

void run_cases(const std::string &args, unsigned kib, uint32_t seed, unsigned count)
{
    test_log::expect_report("corrupted");
    base_volume b = make_base(args, kib);
    ASSERT_FALSE(b.metadata.empty());
    // The unmutated volume goes through the whole round.
    fs_test::run([&] {
        fat_disk disk(b.img);
        volume_walk::result r = volume_walk::exercise("/dev/fatd", MNT, "vfat", "", true);
        EXPECT_EQ(r.mount_err, 0);
        EXPECT_EQ(r.dirs, 3u) << r.notes;
        EXPECT_EQ(r.files, 47u) << r.notes;
        EXPECT_EQ(r.notes, "");
        EXPECT_EQ(r.create_err, 0);
        EXPECT_EQ(r.write_ret, 6000);
        EXPECT_EQ(r.umount_err, 0);
    });
    for (unsigned k = 0; k < count; k++) {
        run_case(b, seed, k);
        if (testing::Test::HasFailure())
            return;
    }
}

TEST_F(fat_fuzz, mutated_fat12_volumes_give_errors_not_faults) { run_cases("-F 12 -s 1", 1024, 0x46313231u, 300); }

TEST_F(fat_fuzz, mutated_fat16_volumes_give_errors_not_faults) { run_cases("-F 16 -s 1", 4096, 0x46313631u, 250); }

TEST_F(fat_fuzz, mutated_fat32_volumes_give_errors_not_faults) { run_cases("-F 32 -s 1", 40960, 0x46333231u, 120); }

} // namespace
