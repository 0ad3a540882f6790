// The ext4 block allocator on volumes made by mke2fs, mounted from a memory disk: the
// "mb_groups" text against the tools' free ranges, allocations and frees through
// `ext4_mb_new_blocks` and `ext4_free_blocks` that leave the volume clean for e2fsck -fn, the
// request's claim and goal, the criteria, the buddy arithmetic, normalisation, deferred frees,
// FITRIM, the tunables, the bitmap checks and checksums, a table of damaged volumes, and the
// buddy cache's pages: their layout, their reclaim and rebuild, and the pins that keep them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include <vorel/lru.h>
#include <vorel/pagemap.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>

#include "../../../fs/ext4/mballoc.h"
#include "../../../mm/internal.h"
#include "../../../tests/system/ext4_mb_groups.h"
#include "ext4_env.h"

using namespace vorel;
using namespace ext4_test;
using fs_test::has;
namespace mbg = ext4_mb_groups;
namespace ei = ext4_images;

namespace {

struct ext4_alloc : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

const char *flex4k = "-t ext4 -b 4096 -g 2048 -O 64bit,metadata_csum,flex_bg,^has_journal";
const char *plain1k = "-t ext4 -b 1024 -O ^metadata_csum,^flex_bg,^64bit,uninit_bg,^has_journal";
const char *csum32 = "-t ext4 -b 1024 -O metadata_csum,^64bit,^flex_bg,^has_journal";

struct vol {
    std::string path;
    std::vector<uint8_t> img;
};

vol fragmented(unsigned size_kib, const char *options, unsigned block, unsigned seed = 7)
{
    vol v;
    std::string dir = ei::temp_dir();
    v.path = mbg::fragmented_volume(dir + "/v.img", size_kib, options, block, seed);
    EXPECT_NE(v.path, "") << options;
    if (!v.path.empty())
        v.img = ei::read_file(v.path);
    return v;
}

// The whole text of a sequence file whose private data is the super block.
std::string seq_text(const seq_operations *ops, super_block *sb)
{
    static char buf[1 << 16];
    seq_file m = {};
    m.buf = buf;
    m.size = sizeof buf - 1;
    m.private_ = sb;
    loff_t pos = 0;
    for (void *v = ops->start(&m, &pos); v; v = ops->next(&m, v, &pos))
        ops->show(&m, v);
    ops->stop(&m, nullptr);
    return std::string(buf, m.count);
}

std::string stats_text(super_block *sb)
{
    static char buf[8192];
    seq_file m = {};
    m.buf = buf;
    m.size = sizeof buf - 1;
    m.private_ = sb;
    ext4_seq_mb_stats_show(&m, nullptr);
    return std::string(buf, m.count);
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string s;
    for (const std::string &l : lines)
        s += l + "\n";
    return s;
}

// Whether the disk's bytes now pass e2fsck -fn.
bool clean_after(image_disk &disk, std::string *report = nullptr)
{
    std::string path = ei::temp_dir() + "/after.img";
    std::vector<uint8_t> b = disk.bytes();
    ei::write_file(path, 0, b.data(), b.size());
    if (report)
        *report = ei::command_output("e2fsck -fn " + path + " 2>&1");
    return ei::e2fsck_clean(path);
}

std::string disk_image(image_disk &disk)
{
    std::string path = ei::temp_dir() + "/after.img";
    std::vector<uint8_t> b = disk.bytes();
    ei::write_file(path, 0, b.data(), b.size());
    return path;
}

u64 alloc(super_block *sb, inode *ino, u64 goal, unsigned &len, unsigned flags, int *err)
{
    ext4_allocation_request ar = {};
    ar.inode = ino;
    ar.goal = goal;
    ar.len = len;
    ar.flags = flags;
    u64 b = ext4_mb_new_blocks(nullptr, &ar, err);
    len = ar.len;
    return b;
}

bool range_free_in(const std::vector<mbg::group_facts> &gs, u64 b, u64 n)
{
    for (const auto &g : gs)
        for (auto [a, z] : g.free_ranges)
            if (b >= a && b + n - 1 <= z)
                return true;
    return false;
}

} // namespace

TEST_F(ext4_alloc, mb_groups_equals_the_tools_view_of_fragmented_volumes)
{
    struct kind {
        const char *options;
        unsigned size_kib, block;
    } kinds[] = {{flex4k, 32768, 4096}, {plain1k, 16384, 1024}, {csum32, 16384, 1024}};
    for (const kind &k : kinds) {
        vol v = fragmented(k.size_kib, k.options, k.block);
        ASSERT_FALSE(v.img.empty());
        std::string want = joined(mbg::expected(v.path));
        fs_test::run([&] {
            image_disk disk(v.img);
            ext4_mount m = mount_volume("ext4");
            ASSERT_EQ(m.err(), 0) << m.log;
            EXPECT_EQ(seq_text(&ext4_mb_seq_groups_ops, m.sb()), want) << k.options;
            if (k.block == 1024) {
                // Orders 12 and 13 do not exist with 1 KiB blocks: their columns are 0.
                std::string text = seq_text(&ext4_mb_seq_groups_ops, m.sb());
                size_t nl = text.find('\n');
                std::string g0 = text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
                EXPECT_EQ(g0.substr(g0.size() - 14), " 0     0     ]") << g0;
            }
            EXPECT_EQ(stats_text(m.sb()), "mballoc:\n\tmb stats collection turned off.\n\tTo enable, please write "
                                          "\"1\" to sysfs file mb_stats.\n");
            unmount_volume(m);
            EXPECT_EQ(disk.bytes(), v.img) << "reading the records writes nothing";
        });
    }
}

TEST_F(ext4_alloc, allocations_come_from_free_space_and_freeing_them_leaves_the_volume_clean)
{
    struct kind {
        const char *options;
        unsigned size_kib, block;
    } kinds[] = {{flex4k, 32768, 4096}, {plain1k, 16384, 1024}, {csum32, 16384, 1024}};
    for (const kind &k : kinds) {
        vol v = fragmented(k.size_kib, k.options, k.block, 11);
        ASSERT_FALSE(v.img.empty());
        std::vector<mbg::group_facts> gs = mbg::groups(v.path);
        std::vector<std::pair<uint64_t, unsigned>> got;
        std::vector<uint8_t> now;
        fs_test::run([&] {
            image_disk disk(v.img);
            ext4_mount m = mount_volume("ext4");
            ASSERT_EQ(m.err(), 0) << m.log;
            super_block *sb = m.sb();
            inode *root = d_inode(sb->s_root);
            s64 free_before = atomic64_read(&EXT4_SB(sb)->s_freeclusters_counter);
            struct req {
                unsigned len;
                unsigned group;
            } reqs[] = {{1, 0}, {8, 1}, {100, 0}, {1000, 1}, {3, 1}, {64, 0}};
            std::set<uint64_t> used;
            s64 total = 0;
            for (const req &r : reqs) {
                unsigned len = r.len;
                int err = 0;
                u64 b = alloc(sb, root, gs[r.group % gs.size()].first_block, len, 0, &err);
                ASSERT_EQ(err, 0) << k.options << " len " << r.len;
                ASSERT_GE(len, 1u);
                ASSERT_LE(len, r.len);
                EXPECT_TRUE(range_free_in(gs, b, len)) << b << "+" << len;
                for (u64 i = b; i < b + len; i++)
                    EXPECT_TRUE(used.insert(i).second) << "block " << i << " given twice";
                got.push_back({b, len});
                total += len;
            }
            EXPECT_EQ(atomic64_read(&EXT4_SB(sb)->s_freeclusters_counter), free_before - total);
            EXPECT_EQ(atomic64_read(&EXT4_SB(sb)->s_dirtyclusters_counter), 0);
            // The first half stays allocated until after a look at the disk; the rest goes back.
            for (size_t i = got.size() / 2; i < got.size(); i++)
                ext4_free_blocks(nullptr, root, nullptr, got[i].first, got[i].second, 0);
            unmount_volume(m);
            std::string path = disk_image(disk);
            for (size_t i = 0; i < got.size(); i++) {
                std::string t = ei::command_output("debugfs -R 'testb " + std::to_string(got[i].first) + " " +
                                                   std::to_string(got[i].second) + "' " + path + " 2>/dev/null");
                if (i < got.size() / 2)
                    EXPECT_EQ(t.find("not in use"), std::string::npos) << t;
                else
                    EXPECT_EQ(t.find("marked in use"), std::string::npos) << t;
            }
            // Blocks marked in use that no file owns: e2fsck sees exactly that difference.
            std::string report = ei::command_output("e2fsck -fn " + path + " 2>&1");
            EXPECT_TRUE(has(report, "Block bitmap differences:")) << report;

            now = disk.bytes();
        });
        // Mounted again, the rest goes back and the volume checks clean.
        fs_test::run([&] {
            image_disk disk2(now);
            ext4_mount m2 = mount_volume("ext4");
            ASSERT_EQ(m2.err(), 0) << m2.log;
            for (size_t i = 0; i < got.size() / 2; i++)
                ext4_free_blocks(nullptr, d_inode(m2.sb()->s_root), nullptr, got[i].first, got[i].second, 0);
            EXPECT_EQ(seq_text(&ext4_mb_seq_groups_ops, m2.sb()), joined(mbg::expected(v.path)));
            unmount_volume(m2);
            std::string rep;
            EXPECT_TRUE(clean_after(disk2, &rep)) << k.options << "\n" << rep;
        });
    }
}

TEST_F(ext4_alloc, the_claim_halves_the_request_and_a_goal_past_the_end_starts_at_the_first_group)
{
    vol v = fragmented(32768, flex4k, 4096);
    ASSERT_FALSE(v.img.empty());
    fs_test::run([&] {
        image_disk disk(v.img);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        super_block *sb = m.sb();
        ext4_sb_info *sbi = EXT4_SB(sb);
        inode *root = d_inode(sb->s_root);
        // Only 300 clusters may be claimed: 1000 is halved to 500, then 250.  The test runs with
        // the capabilities that may use the root-reserved blocks, so only the pool counts.
        s64 free = atomic64_read(&sbi->s_freeclusters_counter);
        s64 rsv = atomic64_read(&sbi->s_resv_clusters);
        atomic64_set(&sbi->s_dirtyclusters_counter, free - rsv - 300);
        unsigned len = 1000;
        int err = 0;
        u64 b = alloc(sb, root, 0, len, EXT4_MB_HINT_FIRST, &err);
        EXPECT_EQ(err, 0);
        EXPECT_GE(len, 1u);
        EXPECT_LE(len, 250u);
        EXPECT_EQ(atomic64_read(&sbi->s_dirtyclusters_counter), free - rsv - 300) << "the claim is given back";
        atomic64_set(&sbi->s_dirtyclusters_counter, 0);
        ext4_free_blocks(nullptr, root, nullptr, b, len, 0);
        // A goal past the last block: the first data block's group is searched first.
        len = 1;
        b = alloc(sb, root, ext4_blocks_count(sb) + 10, len, 0, &err);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(ext4_get_group_number(sb, b), 0u);
        ext4_free_blocks(nullptr, root, nullptr, b, len, 0);
        // Nothing may be claimed: -ENOSPC before any scan.
        atomic64_set(&sbi->s_dirtyclusters_counter, free);
        len = 4;
        EXPECT_EQ(alloc(sb, root, 0, len, 0, &err), 0u);
        EXPECT_EQ(err, -ENOSPC);
        EXPECT_EQ(len, 0u);
        atomic64_set(&sbi->s_dirtyclusters_counter, 0);
        unmount_volume(m);
        EXPECT_TRUE(clean_after(disk));
    });
}

TEST_F(ext4_alloc, a_scan_that_finds_nothing_runs_at_most_three_times_then_fails_with_enospc)
{
    vol v = fragmented(32768, flex4k, 4096);
    fs_test::run([&] {
        image_disk disk(v.img);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        super_block *sb = m.sb();
        EXT4_MB(sb)->stats = 1;
        // Every group taken out of allocation without touching the counters: claims succeed.
        // Groups 0 and 1 hold an unused group preallocation of 8 clusters each, so that each of
        // the first two failures frees one (the discard counter moves) and the scan runs again.
        spinlock_t pa_lock;
        spin_lock_init(&pa_lock);
        for (u32 g = 0; g < 2; g++) {
            // Built first: a preallocation's clusters count as used in the record already.
            ext4_buddy e4b;
            ASSERT_EQ(ext4_mb_load_buddy(sb, g, &e4b), 0);
            ext4_mb_unload_buddy(&e4b);
            ext4_prealloc_space *pa = static_cast<ext4_prealloc_space *>(kmem_cache_zalloc(ext4_pspace_cachep, GFP_KERNEL));
            ASSERT_NE(pa, nullptr);
            pa->pa_pstart = ext4_group_first_block_no(sb, g) + 1000;
            pa->pa_len = pa->pa_free = 8;
            pa->pa_type = MB_GROUP_PA;
            pa->pa_node_lock = &pa_lock;
            spin_lock_init(&pa->pa_lock);
            INIT_LIST_HEAD(&pa->pa_node.lg_list);
            list_add(&pa->pa_group_list, &ext4_get_group_info(sb, g)->bb_prealloc_list);
        }
        for (u32 g = 0; g < EXT4_SB(sb)->s_groups_count; g++)
            set_bit(EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT, &ext4_get_group_info(sb, g)->bb_state);
        unsigned len = 8;
        int err = 0;
        EXPECT_EQ(alloc(sb, d_inode(sb->s_root), 0, len, 0, &err), 0u);
        EXPECT_EQ(err, -ENOSPC);
        EXPECT_EQ(len, 0u);
        // Each run ends with a failed full pass of the last criterion: three runs.
        EXPECT_EQ(atomic64_read(&EXT4_MB(sb)->st.cr_bad_suggestions[CR_ANY_FREE]), 3);
        EXPECT_TRUE(list_empty(&ext4_get_group_info(sb, 0)->bb_prealloc_list));
        EXPECT_TRUE(list_empty(&ext4_get_group_info(sb, 1)->bb_prealloc_list));
        synchronize_rcu();
        EXPECT_EQ(atomic64_read(&EXT4_SB(sb)->s_dirtyclusters_counter), 0);
        for (u32 g = 0; g < EXT4_SB(sb)->s_groups_count; g++)
            clear_bit(EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT, &ext4_get_group_info(sb, g)->bb_state);
        unmount_volume(m);
        EXPECT_EQ(disk.bytes(), v.img);
    });
}

TEST_F(ext4_alloc, a_found_range_over_metadata_stays_marked_and_fails_as_corruption)
{
    vol v = fragmented(32768, flex4k, 4096);
    ei::volume_facts f = ei::dumpe2fs(v.path);
    fs_test::run([&] {
        image_disk disk(v.img);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        super_block *sb = m.sb();
        // The in-memory bitmap of group 0 says group 1's inode table is free.
        u64 itable = f.inode_tables[1];
        buffer_head *bh = ext4_read_block_bitmap(sb, 0);
        ASSERT_FALSE(IS_ERR(bh));
        for (u64 i = 0; i < 8; i++)
            mb_clear_bit(unsigned(itable + i), reinterpret_cast<u8 *>(bh->b_data));
        ext4_get_group_info(sb, 0)->bb_free += 8;
        unsigned len = 8;
        int err = 0;
        test_log::clear();
        EXPECT_EQ(alloc(sb, d_inode(sb->s_root), itable, len, EXT4_MB_HINT_TRY_GOAL | EXT4_MB_HINT_GOAL_ONLY, &err), 0u);
        EXPECT_EQ(err, -EFSCORRUPTED);
        EXPECT_TRUE(has(test_log::plain(), "Allocating blocks " + std::to_string(itable) + "-" +
                                               std::to_string(itable + 8) + " which overlap fs metadata"))
            << test_log::plain();
        // Marked used again on disk.
        for (u64 i = 0; i < 8; i++)
            EXPECT_TRUE(mb_test_bit(unsigned(itable + i), reinterpret_cast<u8 *>(bh->b_data)));
        brelse(bh);
        unmount_volume(m);
    });
}

TEST_F(ext4_alloc, marking_blocks_directly_changes_both_groups_across_a_boundary)
{
    vol v = fragmented(32768, flex4k, 4096);
    std::vector<mbg::group_facts> gs = mbg::groups(v.path);
    // A boundary whose last and first blocks are free.
    int boundary = -1;
    for (size_t g = 0; g + 1 < gs.size() && boundary < 0; g++)
        if (range_free_in(gs, gs[g].last_block - 3, 4) && range_free_in(gs, gs[g + 1].first_block, 4))
            boundary = int(g);
    ASSERT_GE(boundary, 0);
    fs_test::run([&] {
        image_disk disk(v.img);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        super_block *sb = m.sb();
        u32 g = u32(boundary);
        u32 f0 = ext4_free_group_clusters(sb, ext4_get_group_desc(sb, g, nullptr));
        u32 f1 = ext4_free_group_clusters(sb, ext4_get_group_desc(sb, g + 1, nullptr));
        ext4_mb_mark_bb(sb, gs[g].last_block - 3, 8, true);
        EXPECT_EQ(ext4_free_group_clusters(sb, ext4_get_group_desc(sb, g, nullptr)), f0 - 4);
        EXPECT_EQ(ext4_free_group_clusters(sb, ext4_get_group_desc(sb, g + 1, nullptr)), f1 - 4);
        std::string path = disk_image(disk); // written synchronously
        std::string t = ei::command_output("debugfs -R 'testb " + std::to_string(gs[g].last_block - 3) + " 8' " + path +
                                           " 2>/dev/null");
        EXPECT_EQ(t.find("not in use"), std::string::npos) << t;
        ext4_mb_mark_bb(sb, gs[g].last_block - 3, 8, false);
        EXPECT_EQ(ext4_free_group_clusters(sb, ext4_get_group_desc(sb, g, nullptr)), f0);
        unmount_volume(m);
        EXPECT_TRUE(clean_after(disk));
    });
}

TEST_F(ext4_alloc, the_criteria_start_where_the_goal_length_says)
{
    // 16 groups in one flex group of 16.
    vol v = fragmented(65536, "-t ext4 -b 4096 -g 1024 -G 16 -O 64bit,metadata_csum,flex_bg,^has_journal", 4096);
    fs_test::run([&] {
        image_disk disk(v.img);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        super_block *sb = m.sb();
        ext4_mb_state *mb = EXT4_MB(sb);
        mb->stats = 1;
        struct row {
            unsigned len;
            bool criterion0;
        } rows[] = {{8, true}, {6, false}, {1, false}, {2, true}};
        // A pass of criterion 0 ends in a hit or a failed pass.
        auto cr0 = [&] {
            return atomic64_read(&mb->st.cr_hits[CR_POWER2_ALIGNED]) + atomic64_read(&mb->st.cr_bad_suggestions[CR_POWER2_ALIGNED]);
        };
        for (const row &r : rows) {
            s64 before = cr0();
            unsigned len = r.len;
            int err = 0;
            u64 b = alloc(sb, d_inode(sb->s_root), 0, len, 0, &err);
            ASSERT_EQ(err, 0);
            EXPECT_EQ(cr0() > before, r.criterion0) << r.len;
            ext4_free_blocks(nullptr, d_inode(sb->s_root), nullptr, b, len, 0);
        }
        // Under criterion 0 a data request never takes the first group of the flex group.
        ext4_allocation_context ac = {};
        ac.ac_sb = sb;
        ac.ac_g_ex.fe_len = 8;
        ac.ac_2order = 3;
        for (u32 g = 0; g < 2; g++) {
            ext4_buddy e4b;
            ASSERT_EQ(ext4_mb_load_buddy(sb, g, &e4b), 0);
            ext4_mb_unload_buddy(&e4b);
        }
        ac.ac_flags = EXT4_MB_HINT_DATA;
        EXPECT_FALSE(ext4_mb_good_group(&ac, 0, CR_POWER2_ALIGNED));
        EXPECT_TRUE(ext4_mb_good_group(&ac, 1, CR_POWER2_ALIGNED));
        ac.ac_flags = 0;
        EXPECT_EQ(ext4_mb_good_group(&ac, 0, CR_POWER2_ALIGNED), ext4_get_group_info(sb, 0)->bb_largest_free_order >= 3 &&
                                                                     ext4_get_group_info(sb, 0)->bb_free >= 8);
        // Tunables of 4 KiB blocks with 16-group flex groups on 16 groups.
        EXPECT_EQ(mb->group_prealloc, 512u);
        EXPECT_EQ(mb->prefetch, 16u) << "min(16, 8192) x 8, bounded by the group count";
        EXPECT_EQ(mb->prefetch_limit, 16u);
        EXPECT_EQ(mb->stream_slots, 1u);
        EXPECT_EQ(mb->max_to_scan, 200u);
        EXPECT_EQ(mb->min_to_scan, 10u);
        EXPECT_EQ(mb->order2_reqs, 2u);
        EXPECT_EQ(mb->stream_request, 16u);
        EXPECT_EQ(mb->best_avail_max_trim_order, 3u);
        unmount_volume(m);
        EXPECT_TRUE(clean_after(disk));
    });
}

// A group whose free space is all single blocks: a request for 2 finds no exact fit, the scan
// stops with status break once more than 200 extents were found, and the best one (a block) is
// then tried again and taken; the statistics count the break and the extents scanned.
TEST_F(ext4_alloc, more_than_200_extents_without_a_fit_break_the_scan_and_the_best_is_taken)
{
    vol v;
    v.path = ei::make_volume(ei::temp_dir() + "/singles.img", 4096, "-t ext4 -b 1024 -O ^has_journal");
    ASSERT_NE(v.path, "");
    std::vector<mbg::group_facts> gs = mbg::groups(v.path);
    ASSERT_EQ(gs.size(), 1u);
    // debugfs marks every second block of each free run in use (owned by no file), so only
    // single blocks stay free.
    std::set<uint64_t> singles;
    std::string cmds;
    for (auto [a, z] : gs[0].free_ranges)
        for (uint64_t b = a; b <= z; b++) {
            if ((b - a) % 2)
                cmds += "setb " + std::to_string(b) + "\n";
            else
                singles.insert(b);
        }
    ASSERT_GT(singles.size(), 400u);
    // The counts and the descriptor's checksum follow the marks.
    cmds += "set_bg 0 free_blocks_count " + std::to_string(singles.size()) + "\nset_bg 0 checksum calc\n";
    cmds += "ssv free_blocks_count " + std::to_string(singles.size()) + "\n";
    std::string cmd_file = ei::temp_dir() + "/setb.cmds";
    ei::write_file(cmd_file, 0, reinterpret_cast<const uint8_t *>(cmds.data()), cmds.size());
    ei::command_output("debugfs -w -f " + cmd_file + " " + v.path + " 2>&1");
    v.img = ei::read_file(v.path);
    fs_test::run([&] {
        image_disk disk(v.img);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        super_block *sb = m.sb();
        ext4_mb_state *mb = EXT4_MB(sb);
        mb->stats = 1;
        unsigned len = 2;
        int err = 0;
        u64 b = alloc(sb, d_inode(sb->s_root), gs[0].first_block, len, 0, &err);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(len, 1u) << "the best extent found, taken on the second try";
        EXPECT_EQ(singles.count(b), 1u) << b;
        EXPECT_EQ(atomic_read(&mb->st.breaks), 1);
        EXPECT_EQ(atomic_read(&mb->st.ex_scanned), int(mb->max_to_scan) + 1);
        EXPECT_EQ(atomic_read(&mb->st.lost_chunks), 0);
        ext4_free_blocks(nullptr, d_inode(sb->s_root), nullptr, b, len, 0);
        EXPECT_EQ(test_log::plain().find("EXT4-fs error"), std::string::npos) << test_log::plain();
        unmount_volume(m);
    });
}

// The set-up's sizes follow the volume: the locality-group preallocation is 512 clusters
// shifted by the cluster bits but at least 32; prefetch is the flex group's size times 8 and
// its limit four times that, each bounded by the group count; stream-goal slots are the groups
// over 4, at most one per processor.
TEST_F(ext4_alloc, the_set_up_sizes_follow_the_cluster_flex_and_group_counts)
{
    struct kind {
        const char *options;
        unsigned size_kib, groups, group_prealloc, prefetch, prefetch_limit;
    } kinds[] = {
        // 256 KiB clusters: 512 >> 6 is 8, raised to 32.
        {"-t ext4 -b 4096 -C 262144 -O bigalloc,extents,^has_journal", 16384, 1, 32, 1, 1},
        // Three groups of a 16-group flex: 128 and 512 bounded by 3; one stream slot.
        {"-t ext4 -b 1024 -g 256 -O ^has_journal", 769, 3, 512, 3, 3},
        // 130 groups: min(16, 65536 >> 1) x 8 = 128, its limit 512 bounded by 130.
        {"-t ext4 -b 1024 -g 256 -O ^has_journal", 33281, 130, 512, 128, 130},
    };
    for (const kind &k : kinds) {
        SCOPED_TRACE(k.options + std::string(" ") + std::to_string(k.size_kib));
        vol v;
        v.path = ei::make_volume(ei::temp_dir() + "/setup.img", k.size_kib, k.options);
        ASSERT_NE(v.path, "");
        v.img = ei::read_file(v.path);
        fs_test::run([&] {
            image_disk disk(v.img);
            ext4_mount m = mount_volume("ext4");
            ASSERT_EQ(m.err(), 0) << m.log;
            super_block *sb = m.sb();
            ext4_mb_state *mb = EXT4_MB(sb);
            EXPECT_EQ(EXT4_SB(sb)->s_groups_count, k.groups);
            EXPECT_EQ(mb->group_prealloc, k.group_prealloc);
            EXPECT_EQ(mb->prefetch, k.prefetch);
            EXPECT_EQ(mb->prefetch_limit, k.prefetch_limit);
            EXPECT_EQ(mb->stream_slots, 1u);
            unmount_volume(m);
        });
    }
}

TEST_F(ext4_alloc, a_group_whose_record_disagrees_with_its_bitmap_is_reported_and_skipped)
{
    vol v = fragmented(32768, flex4k, 4096);
    fs_test::run([&] {
        image_disk disk(v.img);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        super_block *sb = m.sb();
        // The record counts 2 clusters more than the bitmap: the bitmap's count is kept.
        ext4_group_info *g1 = ext4_get_group_info(sb, 1);
        s32 truth = g1->bb_free;
        g1->bb_free = truth + 2;
        test_log::clear();
        ext4_buddy e4b;
        ASSERT_EQ(ext4_mb_load_buddy(sb, 1, &e4b), 0);
        ext4_mb_unload_buddy(&e4b);
        char want[128];
        std::snprintf(want, sizeof want, "group 1, block bitmap and bg descriptor inconsistent: %d vs %d free clusters", truth,
                 truth + 2);
        EXPECT_TRUE(has(test_log::plain(), want)) << test_log::plain();
        EXPECT_EQ(g1->bb_free, truth);
        EXPECT_TRUE(EXT4_MB_GRP_BBITMAP_CORRUPT(g1));
        // Group 2's in-core bitmap is full while its record says free: reported, skipped, and the
        // allocation is served by another group.
        ext4_group_info *g2 = ext4_get_group_info(sb, 2);
        ASSERT_EQ(ext4_mb_load_buddy(sb, 2, &e4b), 0);
        std::memset(e4b.bd_bitmap, 0xff, sb->s_blocksize);
        ext4_mb_unload_buddy(&e4b);
        test_log::clear();
        unsigned len = 1;
        int err = 0;
        u64 b = alloc(sb, d_inode(sb->s_root), ext4_group_first_block_no(sb, 2), len, 0, &err);
        EXPECT_EQ(err, 0);
        EXPECT_NE(ext4_get_group_number(sb, b), 2u);
        std::snprintf(want, sizeof want, "group 2, %d free clusters as per group info. But bitmap says 0", g2->bb_free);
        EXPECT_TRUE(has(test_log::plain(), want)) << test_log::plain();
        EXPECT_TRUE(EXT4_MB_GRP_BBITMAP_CORRUPT(g2));
        ext4_free_blocks(nullptr, d_inode(sb->s_root), nullptr, b, len, 0);
        unmount_volume(m);
    });
}

TEST_F(ext4_alloc, buddy_chunks_split_runs_and_a_double_free_marks_the_group)
{
    vol v = fragmented(16384, plain1k, 1024);
    fs_test::run([&] {
        image_disk disk(v.img);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        super_block *sb = m.sb();
        // A run from cluster 3 of 13: chunks 3 (order 0), 4-7 (order 2), 8-15 (order 3).
        size_t rec = sizeof(ext4_group_info) + sizeof(s32) * EXT4_MB(sb)->num_orders;
        std::vector<u8> space(rec, 0), buddy(sb->s_blocksize, 0xff);
        ext4_group_info *scratch = reinterpret_cast<ext4_group_info *>(space.data());
        ext4_mb_mark_free_simple(sb, buddy.data(), 3, 13, scratch);
        for (unsigned o = 0; o < EXT4_MB(sb)->num_orders; o++)
            EXPECT_EQ(scratch->bb_counters[o], (o == 0 || o == 2 || o == 3) ? 1 : 0) << o;
        EXPECT_FALSE(mb_test_bit(1, buddy.data() + EXT4_MB(sb)->offsets[2])) << "4-7 free at order 2";
        EXPECT_FALSE(mb_test_bit(1, buddy.data() + EXT4_MB(sb)->offsets[3])) << "8-15 free at order 3";
        // Freeing a free cluster: the group is marked corrupt and the bit reported.
        ext4_buddy e4b;
        ASSERT_EQ(ext4_mb_load_buddy(sb, 0, &e4b), 0);
        int first = e4b.bd_info->bb_first_free;
        ext4_lock_group(sb, 0);
        test_log::clear();
        mb_free_blocks(nullptr, &e4b, first, 1);
        ext4_unlock_group(sb, 0);
        ext4_mb_unload_buddy(&e4b);
        EXPECT_TRUE(has(test_log::plain(), "freeing already freed block (bit " + std::to_string(first) +
                                               "); block bitmap corrupt."))
            << test_log::plain();
        EXPECT_TRUE(EXT4_MB_GRP_BBITMAP_CORRUPT(ext4_get_group_info(sb, 0)));
        unmount_volume(m);
    });
}

TEST_F(ext4_alloc, marking_and_freeing_keep_the_buddy_as_a_rebuild_would_make_it)
{
    // An independent model: after a sequence of marks and frees, the counters and first free
    // cluster equal those the buddy builder gives for the resulting bitmap.
    vol v = fragmented(32768, flex4k, 4096, 3);
    fs_test::run([&] {
        image_disk disk(v.img);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        super_block *sb = m.sb();
        ext4_buddy e4b;
        ASSERT_EQ(ext4_mb_load_buddy(sb, 1, &e4b), 0);
        uint32_t x = 12345;
        std::vector<std::pair<int, int>> taken;
        ext4_lock_group(sb, 1);
        for (int i = 0; i < 200; i++) {
            x = x * 1664525u + 1013904223u;
            if (taken.empty() || (x >> 30) != 0) {
                int start = int((x >> 8) % 2000);
                ext4_free_extent ex = {};
                int got = mb_find_extent(&e4b, start, int(1 + (x >> 4) % 70), &ex);
                if (got > 0) {
                    ex.fe_len = std::min(got, int(1 + (x >> 4) % 70));
                    mb_mark_used(&e4b, &ex);
                    taken.push_back({ex.fe_start, ex.fe_len});
                }
            } else {
                size_t k = (x >> 8) % taken.size();
                mb_free_blocks(nullptr, &e4b, taken[k].first, taken[k].second);
                taken.erase(taken.begin() + long(k));
            }
        }
        size_t rec = sizeof(ext4_group_info) + sizeof(s32) * EXT4_MB(sb)->num_orders;
        std::vector<u8> space(rec, 0), buddy(sb->s_blocksize, 0xff);
        ext4_group_info *model = reinterpret_cast<ext4_group_info *>(space.data());
        model->bb_free = e4b.bd_info->bb_free;
        model->bb_largest_free_order = -1;
        model->bb_avg_fragment_size_order = -1;
        model->bb_group = 1;
        ext4_mb_generate_buddy(sb, buddy.data(), e4b.bd_bitmap, 1, model);
        ext4_unlock_group(sb, 1);
        EXPECT_FALSE(EXT4_MB_GRP_BBITMAP_CORRUPT(e4b.bd_info));
        EXPECT_EQ(e4b.bd_info->bb_fragments, model->bb_fragments);
        for (unsigned o = 0; o < EXT4_MB(sb)->num_orders; o++)
            EXPECT_EQ(e4b.bd_info->bb_counters[o], model->bb_counters[o]) << "order " << o;
        EXPECT_EQ(std::memcmp(buddy.data(), e4b.bd_buddy, sb->s_blocksize), 0);
        ext4_lock_group(sb, 1);
        for (auto [s, n] : taken)
            mb_free_blocks(nullptr, &e4b, s, n);
        ext4_unlock_group(sb, 1);
        ext4_mb_unload_buddy(&e4b);
        unmount_volume(m);
        EXPECT_EQ(disk.bytes(), v.img) << "buddy changes alone write nothing";
    });
}

TEST_F(ext4_alloc, normalisation_picks_the_window_of_the_file_size)
{
    vol v = fragmented(32768, flex4k, 4096);
    unsigned ino = ei::inode_of(v.path, "/file1");
    fs_test::run([&] {
        image_disk disk(v.img);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        super_block *sb = m.sb();
        inode *file = ext4_iget(sb, ino, 0);
        ASSERT_FALSE(IS_ERR(file));
        loff_t saved = file->i_size;
        constexpr u64 KiB = 1024, MiB = 1024 * KiB;
        struct row {
            u64 isize;
            u32 logical, len;
            u32 want_start, want_len;
            bool group;
        } rows[] = {
            {40 * KiB, 9, 1, 0, 512, true},                          // a small file: its locality group
            {100 * KiB, 24, 1, 0, 32, false},                        // 128 KiB from 0
            {3 * MiB, 768, 1, 512, 512, false},                      // the 2 MiB window around the block
            {20 * MiB, 5120, 256, 4096, 2048, false},                // 8 MiB windows for 1 MiB writes
        };
        for (const row &r : rows) {
            file->i_size = loff_t(r.isize);
            ext4_allocation_request ar = {};
            ar.inode = file;
            ar.logical = r.logical;
            ar.len = r.len;
            ar.flags = EXT4_MB_HINT_DATA;
            ext4_allocation_context ac = {};
            ac.ac_sb = sb;
            ac.ac_inode = file;
            ac.ac_o_ex.fe_logical = r.logical;
            ac.ac_o_ex.fe_len = s32(r.len);
            ac.ac_g_ex = ac.ac_o_ex;
            ac.ac_flags = ar.flags;
            // The file counts as open for writing, so a file at its end still gets its own window.
            atomic_inc(&file->i_writecount);
            ext4_mb_group_or_file(&ac);
            ext4_mb_normalize_request(&ac, &ar);
            atomic_dec(&file->i_writecount);
            EXPECT_EQ(bool(ac.ac_flags & EXT4_MB_HINT_GROUP_ALLOC), r.group) << r.isize;
            if (ac.ac_flags & EXT4_MB_HINT_GROUP_ALLOC) {
                mutex_unlock(&ac.ac_lg->lg_mutex);
                EXPECT_EQ(u32(ac.ac_g_ex.fe_len), r.want_len);
                continue;
            }
            EXPECT_EQ(ac.ac_g_ex.fe_logical, r.want_start) << r.isize;
            EXPECT_EQ(u32(ac.ac_g_ex.fe_len), r.want_len) << r.isize;
        }
        // A window that would run into a preallocation is cut at its logical start.
        file->i_size = loff_t(100 * KiB);
        ext4_prealloc_space *pa = static_cast<ext4_prealloc_space *>(kmem_cache_zalloc(ext4_pspace_cachep, GFP_KERNEL));
        ASSERT_NE(pa, nullptr);
        pa->pa_lstart = 28;
        pa->pa_len = 4;
        ext4_inode_info *ei_ = EXT4_I(file);
        rb_link_node(&pa->pa_node.inode_node, nullptr, &ei_->i_prealloc_node.node);
        rb_insert_color(&pa->pa_node.inode_node, &ei_->i_prealloc_node);
        ext4_allocation_request ar = {};
        ar.inode = file;
        ar.logical = 24;
        ar.len = 1;
        ext4_allocation_context ac = {};
        ac.ac_sb = sb;
        ac.ac_inode = file;
        ac.ac_o_ex.fe_logical = 24;
        ac.ac_o_ex.fe_len = 1;
        ac.ac_g_ex = ac.ac_o_ex;
        ac.ac_flags = EXT4_MB_HINT_DATA | EXT4_MB_STREAM_ALLOC;
        ext4_mb_normalize_request(&ac, &ar);
        EXPECT_EQ(ac.ac_g_ex.fe_logical, 0u);
        EXPECT_EQ(ac.ac_g_ex.fe_len, 28);
        rb_erase(&pa->pa_node.inode_node, &ei_->i_prealloc_node);
        kmem_cache_free(ext4_pspace_cachep, pa);
        file->i_size = saved;
        iput(file);
        unmount_volume(m);
    });
}

TEST_F(ext4_alloc, frees_of_one_transaction_merge_and_a_second_free_of_a_range_is_reported)
{
    vol v = fragmented(32768, flex4k, 4096);
    fs_test::run([&] {
        image_disk disk(v.img);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        super_block *sb = m.sb();
        unsigned len = 16;
        int err = 0;
        u64 b = alloc(sb, d_inode(sb->s_root), ext4_group_first_block_no(sb, 1), len, EXT4_MB_HINT_FIRST, &err);
        ASSERT_EQ(err, 0);
        ASSERT_GE(len, 8u);
        u32 g, off;
        ext4_get_group_no_and_offset(sb, b, &g, &off);
        ext4_group_info *grp = ext4_get_group_info(sb, g);
        auto nodes = [&] {
            unsigned n = 0;
            for (rbtree_node *p = rb_first(&grp->bb_free_root); p; p = rb_next(p))
                n++;
            return n;
        };
        // On disk the clusters go at once; in the buddy they wait for the commit.
        ext4_mb_mark_context(nullptr, sb, false, g, s32(off), 8, 0, nullptr);
        EXPECT_EQ(ext4_mb_defer_free(sb, g, s32(off), 2, 10), 0);
        EXPECT_EQ(ext4_mb_defer_free(sb, g, s32(off) + 2, 2, 10), 0);
        EXPECT_EQ(nodes(), 1u) << "adjacent in one transaction: one range";
        EXPECT_EQ(ext4_mb_defer_free(sb, g, s32(off) + 4, 2, 11), 0);
        EXPECT_EQ(nodes(), 2u) << "the next transaction's range stays apart";
        test_log::clear();
        EXPECT_EQ(ext4_mb_defer_free(sb, g, s32(off) + 1, 1, 10), -EEXIST);
        EXPECT_TRUE(has(test_log::plain(), "Block already on to-be-freed list")) << test_log::plain();
        EXPECT_EQ(ext4_mb_defer_free(sb, g, s32(off) + 6, 2, 11), 0);
        ext4_process_freed_data(sb, 10);
        EXPECT_EQ(nodes(), 1u);
        ext4_process_freed_data(sb, 11);
        EXPECT_EQ(nodes(), 0u);
        EXPECT_FALSE(EXT4_MB_GRP_BBITMAP_CORRUPT(grp));
        if (len > 8)
            ext4_free_blocks(nullptr, d_inode(sb->s_root), nullptr, b + 8, len - 8, 0);
        atomic64_add(8, &EXT4_SB(sb)->s_freeclusters_counter);
        EXPECT_EQ(seq_text(&ext4_mb_seq_groups_ops, sb), joined(mbg::expected(v.path)));
        unmount_volume(m);
        EXPECT_TRUE(clean_after(disk));
    });
}

TEST_F(ext4_alloc, fitrim_uses_the_device_granularity_and_skips_groups_not_freed_from_since)
{
    vol v = fragmented(32768, flex4k, 4096);
    std::vector<mbg::group_facts> gs = mbg::groups(v.path);
    auto trimmable = [&](u64 min_blocks) {
        u64 n = 0;
        for (const auto &g : gs)
            for (auto [a, z] : g.free_ranges)
                if (z - a + 1 >= min_blocks)
                    n += z - a + 1;
        return n * 4096;
    };
    fs_test::run([&] {
        image_disk disk(v.img);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        super_block *sb = m.sb();
        bdev_get_queue(sb->s_bdev)->limits.discard_granularity = 64 * 1024;
        fstrim_range r = {0, ~0ull, 4096};
        EXPECT_EQ(ext4_trim_fs(sb, &r), 0);
        EXPECT_EQ(r.len, trimmable(16)) << "the 64 KiB granularity: runs of 16 blocks or more";
        fstrim_range again = {0, ~0ull, 4096};
        EXPECT_EQ(ext4_trim_fs(sb, &again), 0);
        EXPECT_EQ(again.len, 0u) << "nothing freed since";
        fstrim_range bad = {0, 100, 0};
        EXPECT_EQ(ext4_trim_fs(sb, &bad), -EINVAL) << "shorter than a block";
        unmount_volume(m);
        EXPECT_EQ(disk.bytes(), v.img);
    });
}

TEST_F(ext4_alloc, freeing_part_of_a_cluster_frees_the_cluster_unless_kept)
{
    vol v;
    std::string dir = ei::temp_dir();
    v.path = ei::make_volume(dir + "/big.img", 65536, "-t ext4 -b 4096 -C 65536 -O bigalloc,extents,^has_journal");
    ASSERT_NE(v.path, "");
    v.img = ei::read_file(v.path);
    fs_test::run([&] {
        image_disk disk(v.img);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        super_block *sb = m.sb();
        ext4_sb_info *sbi = EXT4_SB(sb);
        ASSERT_EQ(sbi->s_cluster_ratio, 16u);
        EXPECT_EQ(EXT4_MB(sb)->group_prealloc, 32u) << "512 >> 4";
        inode *root = d_inode(sb->s_root);
        unsigned len = 1;
        int err = 0;
        u64 b = alloc(sb, root, 0, len, 0, &err);
        ASSERT_EQ(err, 0);
        ASSERT_EQ(len, 1u);
        s64 free = atomic64_read(&sbi->s_freeclusters_counter);
        ext4_free_blocks(nullptr, root, nullptr, b + 5, 3,
                         EXT4_FREE_BLOCKS_NOFREE_FIRST_CLUSTER | EXT4_FREE_BLOCKS_NOFREE_LAST_CLUSTER);
        EXPECT_EQ(atomic64_read(&sbi->s_freeclusters_counter), free) << "both partial ends kept";
        ext4_free_blocks(nullptr, root, nullptr, b + 5, 3, 0);
        EXPECT_EQ(atomic64_read(&sbi->s_freeclusters_counter), free + 1) << "the whole cluster";
        unmount_volume(m);
        EXPECT_TRUE(clean_after(disk));
    });
}

TEST_F(ext4_alloc, bitmap_checksums_are_16_bit_halves_with_32_byte_descriptors)
{
    struct kind {
        const char *options;
        unsigned size_kib, block;
        bool high;
    } kinds[] = {{csum32, 16384, 1024, false}, {flex4k, 32768, 4096, true}};
    for (const kind &k : kinds) {
        vol v = fragmented(k.size_kib, k.options, k.block);
        fs_test::run([&] {
            image_disk disk(v.img);
            ext4_mount m = mount_volume("ext4");
            ASSERT_EQ(m.err(), 0) << m.log;
            super_block *sb = m.sb();
            unsigned len = 5;
            int err = 0;
            u64 b = alloc(sb, d_inode(sb->s_root), ext4_group_first_block_no(sb, 1), len, 0, &err);
            ASSERT_EQ(err, 0);
            u32 g = ext4_get_group_number(sb, b);
            buffer_head *bh = ext4_read_block_bitmap(sb, g);
            ASSERT_FALSE(IS_ERR(bh));
            ext4_group_desc *gdp = ext4_get_group_desc(sb, g, nullptr);
            uint32_t crc = ei::crc32c(EXT4_SB(sb)->s_csum_seed, reinterpret_cast<const uint8_t *>(bh->b_data),
                                      EXT4_SB(sb)->s_clusters_per_group / 8);
            EXPECT_EQ(le16_to_cpu(gdp->bg_block_bitmap_csum_lo), crc & 0xffff);
            if (k.high)
                EXPECT_EQ(le16_to_cpu(gdp->bg_block_bitmap_csum_hi), crc >> 16);
            EXPECT_EQ(EXT4_SB(sb)->s_desc_size, k.high ? 64u : 32u);
            brelse(bh);
            ext4_free_blocks(nullptr, d_inode(sb->s_root), nullptr, b, len, 0);
            unmount_volume(m);
            EXPECT_TRUE(clean_after(disk)) << k.options;
        });
    }
}

TEST_F(ext4_alloc, bitmaps_with_bad_padding_or_an_uninitialised_group_0_are_refused)
{
    vol v = fragmented(16384, plain1k, 1024);
    ei::volume_facts f = ei::dumpe2fs(v.path);
    std::vector<uint8_t> img = v.img;
    // Group 1 has 8191 clusters: bit 8191 is padding.
    img[f.block_bitmaps[1] * 1024 + 1023] &= 0x7f;
    fs_test::run([&] {
        image_disk disk(img);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        super_block *sb = m.sb();
        test_log::clear();
        buffer_head *bh = ext4_read_block_bitmap(sb, 1);
        EXPECT_EQ(bh, ERR_PTR<buffer_head>(-EFSCORRUPTED));
        EXPECT_TRUE(has(test_log::plain(), "bg 1: block 8191: padding at end of block bitmap is not set"))
            << test_log::plain();
        EXPECT_TRUE(EXT4_MB_GRP_BBITMAP_CORRUPT(ext4_get_group_info(sb, 1)));
        // Group 0 flagged uninitialised (in memory, before its bitmap was read).
        ext4_group_desc *gdp = ext4_get_group_desc(sb, 0, nullptr);
        gdp->bg_flags |= cpu_to_le16(EXT4_BG_BLOCK_UNINIT);
        test_log::clear();
        bh = ext4_read_block_bitmap(sb, 0);
        EXPECT_EQ(bh, ERR_PTR<buffer_head>(-EFSCORRUPTED));
        EXPECT_TRUE(has(test_log::plain(), "Block bitmap for bg 0 marked uninitialized")) << test_log::plain();
        gdp->bg_flags &= cpu_to_le16(u16(~EXT4_BG_BLOCK_UNINIT));
        unmount_volume(m);
    });
}

TEST_F(ext4_alloc, damaged_volumes_are_reported_the_group_skipped_and_other_groups_still_serve)
{
    vol v = fragmented(32768, flex4k, 4096);
    ei::volume_facts f = ei::dumpe2fs(v.path);
    enum what { bad_csum, count_mismatch, bitmap_outside, free_system_zone, free_past_end, all_corrupt };
    struct row {
        what w;
        const char *message;
    } rows[] = {
        {bad_csum, "bg 0: bad block bitmap checksum"},
        {count_mismatch, "block bitmap and bg descriptor inconsistent"},
        {bitmap_outside, "Invalid block bitmap block"},
        {free_system_zone, "Freeing blocks not in datazone"},
        {free_past_end, "Freeing blocks not in datazone"},
        {all_corrupt, nullptr},
    };
    for (const row &r : rows) {
        std::vector<uint8_t> img = v.img;
        // Group 0's bitmap is on disk (the others are built in memory: never initialised).
        u32 dg = r.w == bad_csum ? 0 : 2;
        if (r.w == bad_csum)
            img[f.block_bitmaps[0] * 4096 + 100] ^= 0x10;
        fs_test::run([&] {
            image_disk disk(img);
            ext4_mount m = mount_volume("ext4");
            ASSERT_EQ(m.err(), 0) << m.log;
            super_block *sb = m.sb();
            ext4_sb_info *sbi = EXT4_SB(sb);
            inode *root = d_inode(sb->s_root);
            s64 free = atomic64_read(&sbi->s_freeclusters_counter);
            test_log::clear();
            switch (r.w) {
            case bad_csum: {
                s32 gfree = ext4_get_group_info(sb, 0)->bb_free;
                EXPECT_EQ(ext4_read_block_bitmap(sb, 0), ERR_PTR<buffer_head>(-EFSBADCRC));
                EXPECT_TRUE(EXT4_MB_GRP_BBITMAP_CORRUPT(ext4_get_group_info(sb, 0)));
                EXPECT_EQ(atomic64_read(&sbi->s_freeclusters_counter), free - gfree) << "out of the free total";
                break;
            }
            case count_mismatch: {
                ext4_group_info *grp = ext4_get_group_info(sb, 2);
                s32 truth = grp->bb_free;
                grp->bb_free += 7;
                ext4_buddy e4b;
                EXPECT_EQ(ext4_mb_load_buddy(sb, 2, &e4b), 0);
                EXPECT_EQ(grp->bb_free, truth);
                EXPECT_TRUE(EXT4_MB_GRP_BBITMAP_CORRUPT(grp));
                break;
            }
            case bitmap_outside: {
                ext4_group_desc *gdp = ext4_get_group_desc(sb, 2, nullptr);
                u64 was = ext4_block_bitmap(sb, gdp);
                ext4_block_bitmap_set(sb, gdp, ext4_blocks_count(sb) + 5);
                size_t bios = disk.md->seen.size();
                EXPECT_EQ(ext4_read_block_bitmap(sb, 2), ERR_PTR<buffer_head>(-EFSCORRUPTED));
                for (size_t i = bios; i < disk.md->seen.size(); i++)
                    EXPECT_NE(disk.md->seen[i].opf & REQ_OP_MASK, REQ_OP_READ) << "no read issued";
                EXPECT_TRUE(EXT4_MB_GRP_BBITMAP_CORRUPT(ext4_get_group_info(sb, 2)));
                ext4_block_bitmap_set(sb, gdp, was);
                break;
            }
            case free_system_zone:
                ext4_free_blocks(nullptr, root, nullptr, f.inode_tables[1], 4, 0);
                EXPECT_EQ(atomic64_read(&sbi->s_freeclusters_counter), free);
                break;
            case free_past_end:
                ext4_free_blocks(nullptr, root, nullptr, ext4_blocks_count(sb) - 2, 8, 0);
                EXPECT_EQ(atomic64_read(&sbi->s_freeclusters_counter), free);
                break;
            case all_corrupt: {
                for (u32 g = 0; g < sbi->s_groups_count; g++)
                    ext4_mark_group_bitmap_corrupted(sb, g, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
                unsigned len = 4;
                int err = 0;
                EXPECT_EQ(alloc(sb, root, 0, len, 0, &err), 0u);
                EXPECT_EQ(err, -ENOSPC);
                break;
            }
            }
            if (r.message)
                EXPECT_TRUE(has(test_log::plain(), r.message)) << r.message << "\n" << test_log::plain();
            if (r.w != all_corrupt) {
                // The others still serve: an allocation aimed at the damaged group lands elsewhere.
                unsigned len = 4;
                int err = 0;
                u64 b = alloc(sb, root, ext4_group_first_block_no(sb, dg), len, 0, &err);
                EXPECT_EQ(err, 0);
                if (r.w <= bitmap_outside)
                    EXPECT_NE(ext4_get_group_number(sb, b), dg);
                ext4_free_blocks(nullptr, root, nullptr, b, len, 0);
            }
            unmount_volume(m);
        });
    }
}

namespace {

// Sixteen groups of 1024 blocks of 1 KiB, with no checksums and no uninitialised groups, so
// that debugfs may mark blocks in any group.
const char *plain16 = "-t ext4 -b 1024 -g 1024 -O ^has_journal,^metadata_csum,^uninit_bg";

// A volume with one empty regular file "/f"; every free run then chopped by
// debugfs into pieces of at most `run` blocks (one block in use after each piece), with the
// group and volume counts kept true.  The blocks marked belong to no file.
vol chopped(unsigned size_kib, const char *options, unsigned run)
{
    vol v;
    std::string dir = ei::temp_dir();
    std::string src = dir + "/chop.src";
    ei::command_output("mkdir -p " + src + " && : > " + src + "/f");
    v.path = ei::make_volume(dir + "/chop.img", size_kib, options, src);
    EXPECT_NE(v.path, "") << options;
    if (v.path.empty())
        return v;
    std::vector<mbg::group_facts> gs = mbg::groups(v.path);
    std::string cmds;
    uint64_t total = 0;
    for (size_t g = 0; g < gs.size(); g++) {
        uint64_t free = 0;
        for (auto [a, z] : gs[g].free_ranges)
            for (uint64_t b = a; b <= z; b++) {
                if ((b - a) % (run + 1) == run)
                    cmds += "setb " + std::to_string(b) + "\n";
                else
                    free++;
            }
        cmds += "set_bg " + std::to_string(g) + " free_blocks_count " + std::to_string(free) + "\n";
        cmds += "set_bg " + std::to_string(g) + " checksum calc\n";
        total += free;
    }
    cmds += "ssv free_blocks_count " + std::to_string(total) + "\n";
    std::string cmd_file = dir + "/chop.cmds";
    ei::write_file(cmd_file, 0, reinterpret_cast<const uint8_t *>(cmds.data()), cmds.size());
    ei::command_output("debugfs -w -f " + cmd_file + " " + v.path + " 2>&1");
    v.img = ei::read_file(v.path);
    return v;
}

// A data request of `len` blocks ending at `end` in the file: the normalised window is the
// whole first MiB (1024 blocks of 1 KiB).
u64 alloc_data(super_block *sb, inode *file, u32 end, unsigned &len, int *err, u64 goal = 0)
{
    ext4_allocation_request ar = {};
    ar.inode = file;
    ar.goal = goal;
    ar.logical = end - len;
    ar.len = len;
    ar.flags = EXT4_MB_HINT_DATA;
    u64 b = ext4_mb_new_blocks(nullptr, &ar, err);
    len = ar.len;
    return b;
}

// The optimised scan's lists hold only the groups whose buddies were built: build them all.
void build_buddies(super_block *sb)
{
    for (u32 g = 0; g < EXT4_SB(sb)->s_groups_count; g++) {
        ext4_buddy e4b;
        ASSERT_EQ(ext4_mb_load_buddy(sb, g, &e4b), 0);
        ext4_mb_unload_buddy(&e4b);
    }
}

} // namespace

// Sixteen groups (so the optimised scan is on) whose free space is cut into runs of 150
// blocks: no group has a free chunk of 1024 or an average fragment of 256.  A data request of
// 128 blocks normalised to a 1024-block goal fails criteria 0 and 1; criterion 2 then tries
// goal lengths 1024, 512, 256 and 128 and takes 128.  A request of 129 may not trim the goal
// below 256, so criterion 2 fails and the allocation is made by a later criterion.
TEST_F(ext4_alloc, the_trimmed_scan_halves_the_goal_down_to_the_requested_length)
{
    vol v = chopped(16384, plain16, 150);
    ASSERT_FALSE(v.img.empty());
    unsigned ino = ei::inode_of(v.path, "/f");
    fs_test::run([&] {
        image_disk disk(v.img);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        super_block *sb = m.sb();
        ASSERT_EQ(EXT4_SB(sb)->s_groups_count, 16u);
        ASSERT_TRUE(test_opt2(sb, EXT4_MOUNT2_MB_OPTIMIZE_SCAN));
        ext4_mb_state *mb = EXT4_MB(sb);
        mb->stats = 1;
        s64 free_before = atomic64_read(&EXT4_SB(sb)->s_freeclusters_counter);
        inode *file = ext4_iget(sb, ino, 0);
        ASSERT_FALSE(IS_ERR(file));
        atomic_inc(&file->i_writecount);
        build_buddies(sb);
        auto hits = [&](int cr) { return atomic64_read(&mb->st.cr_hits[cr]); };
        auto fails = [&](int cr) { return atomic64_read(&mb->st.cr_bad_suggestions[cr]); };

        unsigned len = 128;
        int err = 0;
        s64 best0 = hits(CR_BEST_AVAIL_LEN), fail0 = fails(CR_POWER2_ALIGNED), fail1 = fails(CR_GOAL_LEN_FAST);
        u64 b = alloc_data(sb, file, 1024, len, &err);
        ASSERT_EQ(err, 0);
        EXPECT_EQ(len, 128u);
        EXPECT_EQ(fails(CR_POWER2_ALIGNED), fail0 + 1);
        EXPECT_EQ(fails(CR_GOAL_LEN_FAST), fail1 + 1);
        EXPECT_EQ(hits(CR_BEST_AVAIL_LEN), best0 + 1) << "found at goal length 128";
        ext4_discard_preallocations(file);
        ext4_free_blocks(nullptr, file, nullptr, b, len, 0);

        len = 129;
        s64 best_fail = fails(CR_BEST_AVAIL_LEN), slow_hits = hits(CR_GOAL_LEN_SLOW), slow_fail = fails(CR_GOAL_LEN_SLOW);
        s64 any_hits = hits(CR_ANY_FREE);
        best0 = hits(CR_BEST_AVAIL_LEN);
        b = alloc_data(sb, file, 1024, len, &err);
        ASSERT_EQ(err, 0);
        EXPECT_GE(len, 1u);
        EXPECT_EQ(hits(CR_BEST_AVAIL_LEN), best0) << "256 was the shortest goal tried";
        EXPECT_EQ(fails(CR_BEST_AVAIL_LEN), best_fail + 1);
        // The goal is 1024 again for criterion 3, which no group's free count reaches (at 256
        // every group would pass); the allocation is criterion 4's.
        EXPECT_EQ(hits(CR_GOAL_LEN_SLOW), slow_hits);
        EXPECT_EQ(fails(CR_GOAL_LEN_SLOW), slow_fail + 1);
        EXPECT_EQ(hits(CR_ANY_FREE), any_hits + 1);
        ext4_discard_preallocations(file);
        ext4_free_blocks(nullptr, file, nullptr, b, len, 0);

        atomic_dec(&file->i_writecount);
        iput(file);
        EXPECT_EQ(atomic64_read(&EXT4_SB(sb)->s_freeclusters_counter), free_before) << "every block given back";
        unmount_volume(m);
    });
}

// Small-file requests of 12 blocks with 16-block locality preallocations: each leaves a
// preallocation with 4 free blocks on the locality group's order-2 list, and a request of 12
// never uses one of them.  The requests aim at a group without a super-block backup, so that
// every one finds its 16 blocks.  When the list reaches 9 entries it is cut down to 5; an
// entry in use is kept.
TEST_F(ext4_alloc, a_locality_list_that_reaches_nine_entries_is_cut_to_five)
{
    vol v = chopped(16384, plain16, 100000);
    ASSERT_FALSE(v.img.empty());
    unsigned ino = ei::inode_of(v.path, "/f");
    fs_test::run([&] {
        image_disk disk(v.img);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        super_block *sb = m.sb();
        ext4_mb_state *mb = EXT4_MB(sb);
        mb->group_prealloc = 16;
        mb->stats = 1;
        build_buddies(sb);
        inode *file = ext4_iget(sb, ino, 0);
        ASSERT_FALSE(IS_ERR(file));
        ext4_locality_group *lg = &mb->locality_groups[0];
        auto listed = [&] {
            unsigned n = 0;
            list_head *cur;
            spin_lock(&lg->lg_prealloc_lock);
            mb_list_for_each(cur, &lg->lg_prealloc_list[2]) {
                ext4_prealloc_space *pa = container_of(cur, ext4_prealloc_space, pa_node.lg_list);
                if (!pa->pa_deleted) {
                    EXPECT_EQ(pa->pa_free, 4);
                    n++;
                }
            }
            spin_unlock(&lg->lg_prealloc_lock);
            return n;
        };
        // Group 2 holds no backup of the super block (sparse_super keeps them in 1, 3, 5, 7, 9).
        u64 goal = ext4_group_first_block_no(sb, 2);
        std::vector<std::pair<u64, unsigned>> taken;
        unsigned want[] = {1, 2, 3, 4, 5, 6, 7, 8, 5, 6, 7, 8, 5};
        for (unsigned i = 0; i < sizeof want / sizeof want[0]; i++) {
            unsigned len = 12;
            int err = 0;
            u64 b = alloc_data(sb, file, 12, len, &err, goal);
            ASSERT_EQ(err, 0);
            ASSERT_EQ(len, 12u);
            taken.push_back({b, len});
            EXPECT_EQ(listed(), want[i]) << "after request " << i + 1;
        }
        // An entry in use stays: with one held, the cut keeps it and still leaves five.
        ext4_prealloc_space *held = nullptr;
        spin_lock(&lg->lg_prealloc_lock);
        held = container_of(lg->lg_prealloc_list[2].next, ext4_prealloc_space, pa_node.lg_list);
        atomic_inc(&held->pa_count);
        spin_unlock(&lg->lg_prealloc_lock);
        for (unsigned i = 0; i < 4; i++) {
            unsigned len = 12;
            int err = 0;
            u64 b = alloc_data(sb, file, 12, len, &err, goal);
            ASSERT_EQ(err, 0);
            taken.push_back({b, len});
        }
        EXPECT_EQ(listed(), 5u);
        EXPECT_FALSE(held->pa_deleted);
        atomic_dec(&held->pa_count);
        for (auto [b, len] : taken)
            ext4_free_blocks(nullptr, file, nullptr, b, len, 0);
        iput(file);
        unmount_volume(m);
    });
}

namespace {

// Puts every folio of the volume's buddy cache through the page reclaimer's own path (isolated
// from its list, then shrink_folio_list as memory pressure runs it): the pages nobody holds go.
// The pages reclaimed.
unsigned long reclaim_buddy_cache(super_block *sb)
{
    address_space *cache = EXT4_SB(sb)->s_buddy_cache->i_mapping;
    lru_add_drain();
    LIST_HEAD(isolated);
    folio_batch fbatch;
    folio_batch_init(&fbatch);
    pgoff_t start = 0;
    while (filemap_get_folios(cache, &start, ~pgoff_t(0), &fbatch)) {
        for (unsigned i = 0; i < folio_batch_count(&fbatch); i++)
            if (folio_isolate_lru(fbatch.folios[i]))
                list_add(&fbatch.folios[i]->p.lru, &isolated);
        folio_batch_release(&fbatch);
    }
    return reclaim_pages(&isolated);
}

// A copy of a group's in-core bitmap and buddy, loaded for the purpose.
std::vector<u8> group_blocks(super_block *sb, u32 g)
{
    ext4_buddy e4b;
    EXPECT_EQ(ext4_mb_load_buddy(sb, g, &e4b), 0);
    if (!e4b.bd_bitmap)
        return {};
    std::vector<u8> out(e4b.bd_bitmap, e4b.bd_bitmap + sb->s_blocksize);
    out.insert(out.end(), e4b.bd_buddy, e4b.bd_buddy + sb->s_blocksize);
    ext4_mb_unload_buddy(&e4b);
    return out;
}

} // namespace

TEST_F(ext4_alloc, the_buddy_cache_holds_each_groups_bitmap_and_buddy_where_the_block_size_puts_them)
{
    // Blocks 2g (bitmap) and 2g + 1 (buddy) of the cache's pages: with 1 KiB blocks a page holds
    // two groups, with 2 KiB one, with 4 KiB a group spans two pages.
    struct kind {
        const char *options;
        unsigned size_kib, block;
    } kinds[] = {{plain1k, 16384, 1024},
                 {"-t ext4 -b 2048 -O ^metadata_csum,^flex_bg,^64bit,uninit_bg,^has_journal", 16384, 2048},
                 {flex4k, 32768, 4096}};
    for (const kind &k : kinds) {
        vol v = fragmented(k.size_kib, k.options, k.block);
        ASSERT_FALSE(v.img.empty());
        std::vector<mbg::group_facts> facts = mbg::groups(v.path);
        fs_test::run([&] {
            image_disk disk(v.img);
            ext4_mount m = mount_volume("ext4");
            ASSERT_EQ(m.err(), 0) << m.log;
            super_block *sb = m.sb();
            address_space *cache = EXT4_SB(sb)->s_buddy_cache->i_mapping;
            EXPECT_EQ(EXT4_SB(sb)->s_buddy_cache->i_ino, 1ul);
            EXPECT_EQ(cache->nr_cached_pages, 0u) << "nothing is built at mount";
            const unsigned per_page = 4096 / k.block;
            u32 n = EXT4_SB(sb)->s_groups_count;
            ASSERT_EQ(facts.size(), size_t(n)) << k.options;
            for (u32 g = 0; g < n; g++) {
                ext4_buddy e4b;
                ASSERT_EQ(ext4_mb_load_buddy(sb, g, &e4b), 0);
                EXPECT_EQ(folio_file_mapping(e4b.bd_bitmap_folio), cache);
                EXPECT_EQ(folio_file_mapping(e4b.bd_buddy_folio), cache);
                EXPECT_EQ(folio_index(e4b.bd_bitmap_folio), pgoff_t(2 * g / per_page)) << g;
                EXPECT_EQ(folio_index(e4b.bd_buddy_folio), pgoff_t((2 * g + 1) / per_page)) << g;
                u8 *bitmap_page = static_cast<u8 *>(page_address(&e4b.bd_bitmap_folio->p));
                u8 *buddy_page = static_cast<u8 *>(page_address(&e4b.bd_buddy_folio->p));
                EXPECT_EQ(e4b.bd_bitmap, bitmap_page + (2 * g % per_page) * k.block) << g;
                EXPECT_EQ(e4b.bd_buddy, buddy_page + ((2 * g + 1) % per_page) * k.block) << g;
                // Filling a page builds every group on it: the partner of an even group with 1 KiB
                // blocks is built before it is ever loaded.
                if (per_page == 4 && g % 2 == 0 && g + 1 < n)
                    EXPECT_FALSE(EXT4_MB_GRP_NEED_INIT(ext4_get_group_info(sb, g + 1))) << g;
                // The in-core bitmap: a cluster is in use exactly when dumpe2fs lists it in no
                // free range.
                unsigned wrong = 0;
                for (u64 b = facts[g].first_block; b <= facts[g].last_block; b++) {
                    bool free = false;
                    for (auto [a, z] : facts[g].free_ranges)
                        free |= b >= a && b <= z;
                    wrong += mb_test_bit(unsigned(b - facts[g].first_block), e4b.bd_bitmap) == free;
                }
                EXPECT_EQ(wrong, 0u) << "group " << g << " " << k.options;
                ext4_mb_unload_buddy(&e4b);
            }
            EXPECT_EQ(cache->nr_cached_pages, (2 * n + per_page - 1) / per_page) << k.options;
            EXPECT_EQ(seq_text(&ext4_mb_seq_groups_ops, sb), joined(mbg::expected(v.path))) << k.options;
            unmount_volume(m);
            EXPECT_EQ(disk.bytes(), v.img) << "the buddy cache writes nothing";
        });
    }
}

TEST_F(ext4_alloc, reclaimed_buddy_pages_are_rebuilt_from_the_disk_and_the_preallocations_unchanged)
{
    struct kind {
        const char *options;
        unsigned size_kib, block;
    } kinds[] = {{plain1k, 16384, 1024}, {flex4k, 32768, 4096}};
    for (const kind &k : kinds) {
        vol v = fragmented(k.size_kib, k.options, k.block);
        ASSERT_FALSE(v.img.empty());
        fs_test::run([&] {
            image_disk disk(v.img);
            ext4_mount m = mount_volume("ext4");
            ASSERT_EQ(m.err(), 0) << m.log;
            super_block *sb = m.sb();
            inode *root = d_inode(sb->s_root);
            address_space *cache = EXT4_SB(sb)->s_buddy_cache->i_mapping;
            u32 n = EXT4_SB(sb)->s_groups_count;
            // A small data allocation leaves the rest of a group preallocation in the buddy (and
            // not on disk): a rebuild must mark it again.
            unsigned len = 3;
            int err = 0;
            u64 b = alloc(sb, root, ext4_group_first_block_no(sb, 1), len, EXT4_MB_HINT_DATA, &err);
            ASSERT_EQ(err, 0);
            u32 pa_group = ext4_get_group_number(sb, b);
            ASSERT_FALSE(list_empty(&ext4_get_group_info(sb, pa_group)->bb_prealloc_list)) << k.options;
            std::vector<std::vector<u8>> blocks;
            for (u32 g = 0; g < n; g++)
                blocks.push_back(group_blocks(sb, g));
            std::string groups = seq_text(&ext4_mb_seq_groups_ops, sb);
            int generated = atomic_read(&EXT4_MB(sb)->st.buddies_generated);
            EXPECT_EQ(generated, int(n));

            test_log::clear();
            EXPECT_EQ(reclaim_buddy_cache(sb), (2 * n + 4096 / k.block - 1) / (4096 / k.block)) << k.options;
            EXPECT_EQ(cache->nr_cached_pages, 0u);
            // The records keep their counts without their pages; reading them builds nothing.
            EXPECT_EQ(seq_text(&ext4_mb_seq_groups_ops, sb), groups);
            EXPECT_EQ(atomic_read(&EXT4_MB(sb)->st.buddies_generated), generated);
            // The next loads build every group again, byte for byte as before.
            for (u32 g = 0; g < n; g++)
                EXPECT_EQ(group_blocks(sb, g), blocks[g]) << "group " << g << " " << k.options;
            EXPECT_EQ(atomic_read(&EXT4_MB(sb)->st.buddies_generated), generated + int(n));
            EXPECT_EQ(seq_text(&ext4_mb_seq_groups_ops, sb), groups);
            EXPECT_FALSE(has(test_log::plain(), "inconsistent")) << test_log::plain();

            // Allocation after the rebuild still comes from free space and keeps the volume sound.
            unsigned len2 = 40;
            u64 b2 = alloc(sb, root, ext4_group_first_block_no(sb, 0), len2, 0, &err);
            ASSERT_EQ(err, 0);
            EXPECT_TRUE(b2 + len2 <= b || b2 >= b + len) << "no block handed out twice";
            ext4_free_blocks(nullptr, root, nullptr, b2, len2, 0);
            ext4_free_blocks(nullptr, root, nullptr, b, len, 0);
            ext4_mb_discard_preallocations(sb, 0);
            EXPECT_EQ(seq_text(&ext4_mb_seq_groups_ops, sb), joined(mbg::expected(v.path))) << k.options;
            unmount_volume(m);
            EXPECT_TRUE(clean_after(disk)) << k.options;
        });
    }
}

TEST_F(ext4_alloc, frees_waiting_for_their_commit_pin_the_groups_pages_until_it)
{
    vol v = fragmented(32768, flex4k, 4096);
    fs_test::run([&] {
        image_disk disk(v.img);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        super_block *sb = m.sb();
        inode *root = d_inode(sb->s_root);
        address_space *cache = EXT4_SB(sb)->s_buddy_cache->i_mapping;
        unsigned len = 16;
        int err = 0;
        u64 b = alloc(sb, root, ext4_group_first_block_no(sb, 1), len, EXT4_MB_HINT_FIRST, &err);
        ASSERT_EQ(err, 0);
        ASSERT_GE(len, 8u);
        u32 g, off;
        ext4_get_group_no_and_offset(sb, b, &g, &off);
        // Free on disk, waiting for transaction 10 in the buddy.
        ext4_mb_mark_context(nullptr, sb, false, g, s32(off), 8, 0, nullptr);
        ASSERT_EQ(ext4_mb_defer_free(sb, g, s32(off), 8, 10), 0);
        reclaim_buddy_cache(sb);
        // Only the group's two pages stay (4 KiB blocks: pages 2g and 2g + 1).
        EXPECT_EQ(cache->nr_cached_pages, 2u);
        for (pgoff_t index : {pgoff_t(2 * g), pgoff_t(2 * g + 1)}) {
            folio *f = filemap_get_folio(cache, index);
            EXPECT_FALSE(IS_ERR(f)) << "page " << index;
            if (!IS_ERR(f))
                folio_put(f);
        }
        // So the clusters are not handed out before the commit, though the disk shows them free.
        unsigned len2 = 8;
        u64 b2 = alloc(sb, root, b, len2, EXT4_MB_HINT_TRY_GOAL, &err);
        ASSERT_EQ(err, 0);
        EXPECT_TRUE(b2 + len2 <= b || b2 >= b + 8) << b2 << " within the waiting range at " << b;
        ext4_free_blocks(nullptr, root, nullptr, b2, len2, 0);
        // After the commit the pages are free to go, and a rebuild shows the clusters free.
        ext4_process_freed_data(sb, 10);
        atomic64_add(8, &EXT4_SB(sb)->s_freeclusters_counter);
        reclaim_buddy_cache(sb);
        EXPECT_EQ(cache->nr_cached_pages, 0u);
        ext4_buddy e4b;
        ASSERT_EQ(ext4_mb_load_buddy(sb, g, &e4b), 0);
        EXPECT_EQ(mb_test_and_count(e4b.bd_bitmap, off, 8, false), 8u);
        ext4_mb_unload_buddy(&e4b);
        if (len > 8)
            ext4_free_blocks(nullptr, root, nullptr, b + 8, len - 8, 0);
        EXPECT_EQ(seq_text(&ext4_mb_seq_groups_ops, sb), joined(mbg::expected(v.path)));
        unmount_volume(m);
        EXPECT_TRUE(clean_after(disk));
    });
}
