// Malformed ext4 volumes: images made by mke2fs from a small tree (a directory indexed by
// e2fsck -D, a file with an extent tree of depth 1, inline files, extended attributes in the
// inode and in a block, a symbolic link), then edited by a seeded mutator in their metadata
// blocks (the superblock and descriptors weighted up) or cut short, and each mounted
// read-write with errors=remount-ro, walked, read, written and unmounted.  Every volume gets
// an error or a working mount, never a sanitizer report, a warning or a hang; a volume cut
// below its block count is refused.  The mutations that found faults are kept, by seed and
// case, in a table of their own.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include <tests/shared/mutate.h>

#include "ext4_env.h"
#include "../volume_walk.h"

using namespace vorel;
using namespace ext4_test;
namespace ei = ext4_images;

namespace {

struct ext4_fuzz : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

constexpr const char *MNT = "/e4fuzz";

// The options of the two base volumes: extents with inline data, no checksums (so edits reach
// the parsers instead of the checksum checks); and block maps with CRC-16 descriptors.
constexpr const char *extent_options =
    "-t ext4 -b 1024 -I 256 -N 160 -O ^metadata_csum,^has_journal,inline_data,^resize_inode,extent,dir_index";
constexpr const char *blockmap_options = "-t ext4 -b 1024 -I 128 -N 160 -O ^metadata_csum,^extents,^64bit,uninit_bg,^has_journal";
// With checksums (superblock edits only, resealed), and with a journal.
constexpr const char *csum_options = "-t ext4 -b 4096 -N 160 -O 64bit,metadata_csum,flex_bg,^has_journal,inline_data";
constexpr const char *journal_options = "-t ext4 -b 1024 -I 256 -N 160 -O ^metadata_csum,has_journal,extent -J size=1";

struct base_volume {
    std::vector<uint8_t> bytes;
    std::vector<mutate::region> metadata; // the blocks that are not file data, the superblock weighted up
    unsigned block = 1024;
    uint64_t blocks = 0;
    bool reseal = false; // the superblock checksum is stored again after each edit
};

base_volume make_base(const char *options)
{
    base_volume b;
    std::string dir = ei::temp_dir();
    std::string src = dir + "/src";
    ei::write_source_tree(src);
    std::string cmd = "mkdir -p " + src + "/many && for i in $(seq 1 70); do printf 'entry %s\\n' $i > " + src +
                      "/many/a-longer-name-for-entry-$i; done";
    EXPECT_EQ(system(cmd.c_str()), 0);
    // A file of separate one-block pieces: more extents than the inode holds.
    std::vector<uint8_t> piece = ei::seeded_bytes(1024, 7, 0);
    for (unsigned i = 0; i < 12; i++)
        EXPECT_TRUE(ei::write_file(src + "/pieces", uint64_t(2 * i) * 1024, piece.data(), piece.size()));
    // A journal takes at least 1024 blocks: its volume is twice as large.
    bool journal = std::string(options).find(",has_journal") != std::string::npos;
    std::string img = ei::make_volume(dir + "/vol.img", journal ? 4096 : 2048, options, src);
    EXPECT_NE(img, "");
    if (img.empty())
        return b;
    // Index the large directory, and give two files extended attributes (one in a block).
    ei::command_output("e2fsck -fyD " + img + " >/dev/null 2>&1");
    std::string big(600, 'v');
    ei::command_output("debugfs -w -R 'ea_set /hello.txt user.small tiny' " + img + " >/dev/null 2>&1");
    ei::command_output("debugfs -w -R 'ea_set /big.txt user.large " + big + "' " + img + " >/dev/null 2>&1");
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    b.bytes = ei::read_file(img);
    b.block = 1024u << ei::le32_at(b.bytes, ei::SB + 0x18);
    b.blocks = b.bytes.size() / b.block;
    // The data blocks of every regular file, from debugfs.
    std::string list = dir + "/cmds";
    std::string cmds;
    for (const char *f : {"/hello.txt", "/big.txt", "/sub/inner.txt", "/pieces"})
        cmds += std::string("blocks ") + f + "\n";
    for (unsigned i = 1; i <= 70; i++)
        cmds += "blocks /many/a-longer-name-for-entry-" + std::to_string(i) + "\n";
    EXPECT_TRUE(ei::write_file(list, 0, cmds.data(), cmds.size()));
    std::string out = ei::command_output("debugfs -f " + list + " " + img + " 2>/dev/null");
    std::set<uint64_t> data;
    std::istringstream in(out);
    std::string word;
    while (in >> word)
        if (word.find_first_not_of("0123456789") == std::string::npos)
            data.insert(std::stoull(word));
    for (uint64_t k = 0; k < b.blocks; k++) {
        if (data.count(k))
            continue;
        const uint8_t *p = b.bytes.data() + k * b.block;
        bool zero = true;
        for (unsigned i = 0; i < b.block && zero; i++)
            zero = !p[i];
        if (!zero)
            b.metadata.push_back({size_t(k * b.block), b.block});
    }
    // The superblock's used part and the first descriptor block count four times over.
    for (int w = 0; w < 3; w++) {
        b.metadata.push_back({1024, 0x280});
        b.metadata.push_back({2048, 256});
    }
    return b;
}

// A case's own seed: any case can be run alone.
uint32_t case_seed(uint32_t seed, unsigned k) { return seed ^ (k * 0x9e3779b9u); }

// The mutation of case k: mostly metadata edits; one case in eight a cut.
std::string mutate_case(const base_volume &b, uint32_t seed, unsigned k, std::vector<uint8_t> &img, bool *cut)
{
    mutate::mutator m(case_seed(seed, k));
    img = b.bytes;
    *cut = m.below(8) == 0;
    if (*cut)
        return m.cut(img);
    std::string what = m.edits(img, b.metadata, 4);
    if (b.reseal)
        ei::reseal_superblock(img);
    return what;
}

// Runs one case: the mutated image on the memory disk through the whole round.  Failures name
// the case.
void run_case(const base_volume &b, uint32_t seed, unsigned k)
{
    std::vector<uint8_t> img;
    bool cut = false;
    std::string what = mutate_case(b, seed, k, img, &cut);
    if (getenv("VOREL_FUZZ_VERBOSE"))
        fprintf(stderr, "case %u (seed %#x): %s\n", k, seed, what.c_str());
    SCOPED_TRACE("case " + std::to_string(k) + " of seed " + std::to_string(seed) + ": " + what);
    if (img.size() < 512)
        img.resize(512); // a memory disk of at least one sector
    size_t reports = test_log::unexpected_reports().size();
    test_log::clear();
    fs_test::run([&] {
        register_types();
        image_disk disk(img);
        volume_walk::result r = volume_walk::exercise("/dev/e4", MNT, "ext4", "errors=remount-ro", true);
        EXPECT_LE(r.mount_err, 0);
        if (!r.mount_err)
            EXPECT_EQ(r.umount_err, 0) << r.notes;
        if (getenv("VOREL_FUZZ_VERBOSE"))
            fprintf(stderr, "  mount %d: %u dirs %u files %u links, create %d write %ld;%s\n", r.mount_err, r.dirs,
                    r.files, r.links, r.create_err, r.write_ret, r.notes.c_str());
        if (cut && img.size() < b.bytes.size())
            EXPECT_NE(r.mount_err, 0) << "a volume cut to " << img.size() << " bytes mounted";
    });
    EXPECT_TRUE(test_log::warnings().empty()) << test_log::plain();
    EXPECT_EQ(test_log::unexpected_reports().size(), reports) << test_log::plain();
}

enum class target { metadata, superblock, journal };

// The base volume with the regions its cases edit.
base_volume prepare(const char *options, target where)
{
    base_volume b = make_base(options);
    if (b.bytes.empty())
        return b;
    if (where == target::journal) {
        // The superblock's journal fields and the journal's own superblock (its first block).
        std::string dir = ei::temp_dir();
        EXPECT_TRUE(ei::write_file(dir + "/j.img", 0, b.bytes.data(), b.bytes.size()));
        std::string out = ei::command_output("debugfs -R 'bmap <8> 0' " + dir + "/j.img 2>/dev/null");
        uint64_t jblock = out.empty() ? 0 : std::stoull(out);
        EXPECT_GT(jblock, 0u);
        b.metadata = {{size_t(ei::SB) + 0xe0, 0x10}, {size_t(ei::SB) + 0x10c, 0x44}, {size_t(jblock * b.block), 0x100},
                      {size_t(jblock * b.block), 0x40}, {size_t(ei::SB) + 0x5c, 0xc}};
    }
    if (where == target::superblock) {
        // Checksummed metadata refuses edits elsewhere; the superblock's fields are resealed.
        b.metadata = {{size_t(ei::SB), 0x3fc}};
        b.reseal = true;
    }
    return b;
}

void run_cases(const char *options, uint32_t seed, unsigned count, target where = target::metadata)
{
    test_log::expect_report("corrupted");
    base_volume b = prepare(options, where);
    ASSERT_FALSE(b.metadata.empty());
    // The unmutated volume goes through the whole round.
    fs_test::run([&] {
        register_types();
        image_disk disk(b.bytes);
        volume_walk::result r = volume_walk::exercise("/dev/e4", MNT, "ext4", "errors=remount-ro", true);
        EXPECT_EQ(r.mount_err, 0);
        EXPECT_EQ(r.dirs, 4u) << r.notes;
        EXPECT_EQ(r.files, 74u) << r.notes;
        EXPECT_EQ(r.links, 1u) << r.notes;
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

TEST_F(ext4_fuzz, mutated_extent_volumes_with_inline_data_give_errors_not_faults)
{
    run_cases(extent_options, 0x45787431u, 2000);
}

TEST_F(ext4_fuzz, resealed_superblock_edits_of_checksummed_volumes_give_errors_not_faults)
{
    run_cases(csum_options, 0x53423634u, 1500, target::superblock);
}

TEST_F(ext4_fuzz, mutated_journal_fields_and_journal_superblocks_give_errors_not_faults)
{
    run_cases(journal_options, 0x4a726e6cu, 800, target::journal);
}

TEST_F(ext4_fuzz, mutated_block_mapped_volumes_give_errors_not_faults)
{
    run_cases(blockmap_options, 0x426d6170u, 2000);
}

// The mutations that found faults: the base, its seed and the case, and what the kernel now
// says of the volume.
TEST_F(ext4_fuzz, mutations_that_found_faults_now_give_errors)
{
    struct regression {
        const char *what;
        const char *options;
        target where;
        uint32_t seed;
        unsigned k;
        const char *message; // in the log of the case
    };
    const regression cases[] = {
        {"s_want_extra_isize 33: new inodes got an extra area the inode reader refuses, their attributes read "
         "misaligned",
         csum_options, target::superblock, 0x53423634u, 772, "bad s_want_extra_isize: 33"},
    };
    test_log::expect_report("corrupted");
    for (const regression &c : cases) {
        SCOPED_TRACE(c.what);
        base_volume b = prepare(c.options, c.where);
        run_case(b, c.seed, c.k);
        EXPECT_NE(test_log::plain().find(c.message), std::string::npos) << test_log::plain();
    }
}

} // namespace
