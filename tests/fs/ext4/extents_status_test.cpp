// The extent status cache of ext4 inodes on volumes made by mke2fs: merging of entries, removal
// without memory, caching against entries of other types, pending reservations of clusters of
// four blocks, the change counter, the volume's shrinker (precached inodes, second chance,
// delayed entries kept), its statistics text, the block mapping answered from the cache (the
// leaves read, a delayed range, the cache-only request), and the merging of system zones.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <asm/alloc_fault.h>
#include <tests/shared/seq_read.h>
#include <vorel/file.h>
#include <vorel/seq_file.h>
#include <vorel/shrinker.h>

#include "ext4_env.h"

using namespace vorel;
using namespace ext4_test;
using fs_test::has;
namespace ei = ext4_images;

namespace {

struct ext4_extent_cache : testing::Test {
    void SetUp() override { test_kernel::boot(); }
    void TearDown() override { hosted_alloc_faults.fail_slab_gfp = 0; }
};

size_t occurrences(const std::string &log, const std::string &part)
{
    size_t n = 0;
    for (size_t p = log.find(part); p != std::string::npos; p = log.find(part, p + 1))
        n++;
    return n;
}

const char *plain_options = "-t ext4 -b 4096 -O 64bit,metadata_csum,flex_bg,^has_journal";
// Clusters of four 1 KiB blocks.
const char *bigalloc_options = "-t ext4 -b 1024 -C 4096 -O bigalloc,^has_journal";

// A mounted volume of the small source tree, and in-memory inodes of it for the cache alone.
struct cache_volume {
    std::string image;
    image_disk *disk = nullptr;
    ext4_mount m;
    std::vector<inode *> inodes;
    explicit cache_volume(const char *options)
    {
        std::vector<uint8_t> bytes = volume(16384, options, &image);
        disk = new image_disk(bytes);
        m = mount_volume("ext4");
        EXPECT_EQ(m.err(), 0) << m.log;
        // Reservations are counted only with delayed allocation.
        EXT4_SB(m.sb())->s_mount_opt |= EXT4_MOUNT_DELALLOC;
    }
    ~cache_volume()
    {
        // The inodes go without settling reservations the tests made up.
        sbi()->s_mount_opt &= ~EXT4_MOUNT_DELALLOC;
        for (inode *i : inodes) {
            EXT4_I(i)->i_reserved_data_blocks = 0;
            iput(i);
        }
        atomic64_set(&sbi()->s_dirtyclusters_counter, 0);
        if (m.sb())
            unmount_volume(m);
        delete disk;
    }
    ext4_sb_info *sbi() { return EXT4_SB(m.sb()); }
    inode *fresh(unsigned long ino)
    {
        inode *i = new_inode(m.sb());
        EXPECT_NE(i, nullptr);
        i->i_ino = ino;
        inodes.push_back(i);
        return i;
    }
    inode *file(const std::string &name)
    {
        unsigned ino = ei::inode_of(image, "/" + name);
        EXPECT_NE(ino, 0u) << name;
        inode *i = ext4_iget(m.sb(), ino, EXT4_IGET_NORMAL);
        EXPECT_FALSE(IS_ERR(i)) << name;
        return IS_ERR(i) ? nullptr : i;
    }
};

// An entry as a test states it.
struct span {
    u32 lblk, len;
    u64 pblk;
    unsigned type;
    bool operator==(const span &o) const { return lblk == o.lblk && len == o.len && pblk == o.pblk && type == o.type; }
};

std::ostream &operator<<(std::ostream &os, const span &s)
{
    return os << "[" << s.lblk << "," << s.len << "," << s.pblk << ",0x" << std::hex << s.type << std::dec << "]";
}

// The inode's entries in order.
std::vector<span> entries(inode *i)
{
    std::vector<span> v;
    for (rbtree_node *n = rb_first(&EXT4_I(i)->i_es_tree.root); n; n = rb_next(n)) {
        extent_status *es = rb_entry(n, &extent_status::rb_node);
        v.push_back({es->es_lblk, es->es_len, ext4_es_pblock(es), ext4_es_type(es)});
    }
    return v;
}

constexpr unsigned W = EXTENT_STATUS_WRITTEN, U = EXTENT_STATUS_UNWRITTEN, D = EXTENT_STATUS_DELAYED,
                   H = EXTENT_STATUS_HOLE;
constexpr u64 NONE = ES_PBLK_NONE;

void put(inode *i, const span &s)
{
    if (s.type == D)
        ext4_es_insert_delayed_extent(i, s.lblk, s.len, false, false);
    else
        ext4_es_insert_extent(i, s.lblk, s.len, s.pblk, s.type, false);
}

} // namespace

TEST_F(ext4_extent_cache, insertion_merges_neighbours_of_one_type_and_contiguous_blocks)
{
    cache_volume v(plain_options);
    struct merge_case {
        const char *what;
        std::vector<span> put;
        std::vector<span> want;
    } cases[] = {
        {"written, physically contiguous", {{0, 10, 1000, W}, {10, 5, 1010, W}}, {{0, 15, 1000, W}}},
        {"written, a physical gap", {{0, 10, 1000, W}, {10, 5, 1020, W}}, {{0, 10, 1000, W}, {10, 5, 1020, W}}},
        {"written before its neighbour", {{10, 5, 1010, W}, {0, 10, 1000, W}}, {{0, 15, 1000, W}}},
        {"the middle joins both sides", {{0, 10, 1000, W}, {20, 5, 1020, W}, {10, 10, 1010, W}}, {{0, 25, 1000, W}}},
        {"unwritten beside written", {{0, 10, 1000, W}, {10, 5, 1010, U}}, {{0, 10, 1000, W}, {10, 5, 1010, U}}},
        {"holes always merge", {{0, 10, NONE, H}, {10, 5, NONE, H}}, {{0, 15, NONE, H}}},
        {"delayed always merge", {{0, 10, NONE, D}, {10, 5, NONE, D}}, {{0, 15, NONE, D}}},
        {"a logical gap", {{0, 10, 1000, W}, {11, 5, 1010, W}}, {{0, 10, 1000, W}, {11, 5, 1010, W}}},
        {"a range over others replaces them",
         {{0, 10, 1000, W}, {20, 10, NONE, H}, {5, 20, 3000, U}},
         {{0, 5, 1000, W}, {5, 20, 3000, U}, {25, 5, NONE, H}}},
    };
    unsigned long ino = 100;
    for (const merge_case &c : cases) {
        SCOPED_TRACE(c.what);
        inode *i = v.fresh(ino++);
        for (const span &s : c.put)
            put(i, s);
        EXPECT_EQ(entries(i), c.want);
        EXPECT_EQ(EXT4_I(i)->i_es_all_nr, c.want.size());
    }
    // Lengths that would sum past the logical space stay apart, with the warning.
    test_log::clear();
    inode *i = v.fresh(ino++);
    put(i, {0, 0x80000000u, NONE, H});
    put(i, {0x80000000u, 0x80000000u, NONE, H});
    EXPECT_EQ(entries(i).size(), 2u);
    EXPECT_TRUE(has(test_log::plain(), "ES assertion failed when merging extents. The sum of lengths of es1 "
                                       "(-2147483648) and es2 (-2147483648) is bigger than allowed file size (-1)"))
        << test_log::plain();
    // Eviction forgets blocks up to 0xFFFFFFFE, the last of the logical space: the last block
    // goes here.
    ext4_es_remove_extent(i, 0xFFFFFFFFu, 1);
}

TEST_F(ext4_extent_cache, removal_without_memory_forgets_a_hole_part_and_retries_for_a_delayed_one)
{
    cache_volume v(plain_options);
    inode *hole = v.fresh(200), *delayed = v.fresh(201), *written = v.fresh(202);
    ext4_es_cache_extent(hole, 0, 100, NONE, H);
    ext4_es_insert_extent(written, 0, 100, 5000, W, false);
    ext4_es_insert_delayed_extent(delayed, 0, 100, false, false);
    EXT4_I(delayed)->i_reserved_data_blocks = 100;
    atomic64_set(&v.sbi()->s_dirtyclusters_counter, 100);
    u64 seq = EXT4_I(hole)->i_es_seq;
    hosted_alloc_faults.fail_slab_gfp = __GFP_HIGH; // every allocation that may not sleep fails
    ext4_es_remove_extent(hole, 40, 10);
    ext4_es_remove_extent(written, 40, 10);
    ext4_es_remove_extent(delayed, 40, 10);
    hosted_alloc_faults.fail_slab_gfp = 0;
    EXPECT_EQ(entries(hole), (std::vector<span>{{0, 40, NONE, H}}));
    EXPECT_EQ(entries(written), (std::vector<span>{{0, 40, 5000, W}}));
    EXPECT_EQ(EXT4_I(hole)->i_es_seq, seq + 1);
    // The delayed range was restored and split with an entry that could not fail.
    EXPECT_EQ(entries(delayed), (std::vector<span>{{0, 40, NONE, D}, {50, 50, NONE, D}}));
    EXPECT_EQ(EXT4_I(delayed)->i_reserved_data_blocks, 90u);
    EXPECT_EQ(atomic64_read(&v.sbi()->s_dirtyclusters_counter), 90);
    // With memory the right part stays.
    ext4_es_remove_extent(written, 10, 10);
    EXPECT_EQ(entries(written), (std::vector<span>{{0, 10, 5000, W}, {20, 20, 5020, W}}));
}

TEST_F(ext4_extent_cache, caching_over_another_type_changes_nothing_and_warns_except_a_hole_on_delayed)
{
    cache_volume v(plain_options);
    inode *i = v.fresh(300);
    ext4_es_insert_delayed_extent(i, 10, 10, false, false);
    ext4_es_insert_extent(i, 30, 10, 7000, U, false);
    ext4_es_insert_extent(i, 50, 10, 8000, W, false);
    std::vector<span> before = entries(i);
    u64 seq = EXT4_I(i)->i_es_seq;
    test_log::clear();
    ext4_es_cache_extent(i, 12, 3, NONE, H);
    EXPECT_EQ(test_log::plain(), "");
    ext4_es_cache_extent(i, 5, 20, NONE, H); // reaches over the delayed entry
    EXPECT_EQ(test_log::plain(), "");
    ext4_es_cache_extent(i, 31, 2, 7001, W);
    std::string log = test_log::plain();
    EXPECT_TRUE(has(log, "ES cache extent failed: add [31,2,7001,0x1] conflict with existing [30,10,7000,0x2]")) << log;
    test_log::clear();
    ext4_es_cache_extent(i, 25, 10, 6995, W); // runs into the unwritten entry
    EXPECT_TRUE(has(test_log::plain(), "add [25,10,6995,0x1] conflict with existing [30,10,7000,0x2]"))
        << test_log::plain();
    // The same type inside an entry is nothing new; the cache never moves the counter.
    ext4_es_cache_extent(i, 52, 3, 8002, W);
    EXPECT_EQ(entries(i), before);
    EXPECT_EQ(EXT4_I(i)->i_es_seq, seq);
    // Entries of the same type that the range meets give way to it (and what stays joins it).
    test_log::clear();
    ext4_es_cache_extent(i, 45, 10, 7995, W);
    EXPECT_EQ(entries(i).back(), (span{45, 15, 7995, W}));
    ext4_es_cache_extent(i, 60, 5, 8010, W);
    EXPECT_EQ(entries(i).back(), (span{45, 20, 7995, W}));
    EXPECT_EQ(test_log::plain(), "");
}

TEST_F(ext4_extent_cache, clusters_of_four_blocks_keep_pending_reservations_where_delayed_blocks_remain)
{
    cache_volume v(bigalloc_options);
    ASSERT_EQ(v.sbi()->s_cluster_ratio, 4u);
    struct cluster_case {
        const char *what;
        u32 alloc_len;              // blocks 0 .. alloc_len - 1 become written
        unsigned used;              // reservations settled by the allocation
        bool pending;               // cluster 1 (blocks 4-7) holds a pending reservation
        unsigned released;          // reservations given back by removing blocks 4-5
    } cases[] = {
        // Cluster 0 is allocated whole; blocks 4-5 still hold cluster 1's own reservation.
        {"blocks 0-3", 4, 1, false, 1},
        // Cluster 1 is allocated too while block 5 stays delayed: its reservation is used and
        // remembered as pending; removing block 5 deletes the record and releases nothing.
        {"blocks 0-4", 5, 2, true, 0},
    };
    unsigned long ino = 400;
    for (const cluster_case &c : cases) {
        SCOPED_TRACE(c.what);
        inode *i = v.fresh(ino++);
        ext4_es_insert_delayed_extent(i, 0, 6, false, false);
        EXT4_I(i)->i_reserved_data_blocks = 2;
        atomic64_set(&v.sbi()->s_dirtyclusters_counter, 2);
        ext4_es_insert_extent(i, 0, c.alloc_len, 9000, W, true);
        EXPECT_EQ(EXT4_I(i)->i_reserved_data_blocks, 2 - c.used);
        EXPECT_EQ(ext4_is_pending(i, 4), c.pending);
        EXPECT_EQ(ext4_is_pending(i, 7), c.pending);
        EXPECT_FALSE(ext4_is_pending(i, 0));
        // The claimed clusters count in the inode's bytes.
        EXPECT_EQ(i->i_blocks, blkcnt_t(c.used * 4096 / 512));
        ext4_es_remove_extent(i, 4, 2);
        EXPECT_FALSE(ext4_is_pending(i, 4));
        EXPECT_EQ(EXT4_I(i)->i_reserved_data_blocks, 2 - c.used - c.released);
        EXPECT_FALSE(ext4_es_scan_clu(i, &ext4_es_is_delayed, 6));
    }
    // A delayed range whose end cluster is already allocated makes its pending record, and a
    // removal inside one cluster only deletes it.
    inode *i = v.fresh(ino++);
    ext4_es_insert_delayed_extent(i, 6, 6, false, true);
    EXPECT_TRUE(ext4_is_pending(i, 8));
    EXPECT_TRUE(ext4_es_scan_clu(i, &ext4_es_is_delayed, 8));
    ext4_remove_pending(i, 10);
    EXPECT_FALSE(ext4_is_pending(i, 8));
}

TEST_F(ext4_extent_cache, every_change_moves_the_sequence_a_lookup_returns)
{
    cache_volume v(plain_options);
    inode *i = v.fresh(500);
    extent_status es;
    u64 seq = 99;
    u32 next = 7;
    EXPECT_EQ(ext4_es_lookup_extent(i, 0, &next, &es, &seq), 0);
    EXPECT_EQ(es.es_len, 0u);
    struct step {
        const char *what;
        std::function<void()> change;
        int delta;
    } steps[] = {
        {"insert", [&] { ext4_es_insert_extent(i, 0, 8, 100, W, false); }, 1},
        {"delayed insert", [&] { ext4_es_insert_delayed_extent(i, 20, 4, false, false); }, 1},
        {"removal", [&] { ext4_es_remove_extent(i, 2, 2); }, 1},
        {"cache", [&] { ext4_es_cache_extent(i, 10, 2, 300, W); }, 0},
        {"empty removal", [&] { ext4_es_remove_extent(i, 5, 0); }, 0},
    };
    u64 want = EXT4_I(i)->i_es_seq;
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        want += u64(s.delta);
        ASSERT_EQ(ext4_es_lookup_extent(i, 0, &next, &es, &seq), 1);
        EXPECT_EQ(seq, want);
    }
    // The entry found, and the start of the one after it.
    EXPECT_EQ(es.es_lblk, 0u);
    EXPECT_EQ(es.es_len, 2u);
    EXPECT_EQ(ext4_es_pblock(&es), 100u);
    EXPECT_EQ(next, 4u);
    ASSERT_EQ(ext4_es_lookup_extent(i, 21, &next, &es, nullptr), 1);
    EXPECT_TRUE(ext4_es_is_delayed(&es));
    EXPECT_EQ(next, 0u);
    EXPECT_EQ(ext4_es_lookup_extent(i, 2, &next, &es, nullptr), 0);
    // Range finds and scans.
    ext4_es_find_extent_range(i, &ext4_es_is_delayed, 0, 30, &es);
    EXPECT_EQ(es.es_lblk, 20u);
    ext4_es_find_extent_range(i, &ext4_es_is_delayed, 0, 19, &es);
    EXPECT_EQ(es.es_len, 0u);
    EXPECT_TRUE(ext4_es_scan_range(i, &ext4_es_is_delayed, 23, 40));
    EXPECT_FALSE(ext4_es_scan_range(i, &ext4_es_is_delayed, 24, 40));
}

TEST_F(ext4_extent_cache, the_shrinker_spares_delayed_and_referenced_entries_and_precached_inodes_first)
{
    cache_volume v(plain_options);
    ext4_sb_info *sbi = v.sbi();
    shrinker *s = sbi->s_es_shrinker;
    ASSERT_NE(s, nullptr);
    shrink_control sc = {};
    sc.gfp_mask = GFP_KERNEL;
    auto scan = [&](unsigned long n) {
        sc.nr_to_scan = n;
        return s->scan_objects(s, &sc);
    };
    auto reclaimable = [&] { return s->count_objects(s, &sc); };
    unsigned long base = reclaimable();
    int base_inodes = sbi->s_es_nr_inode;

    // Only delayed entries: never on the list, nothing to reclaim.
    inode *delayed = v.fresh(600);
    ext4_es_insert_delayed_extent(delayed, 0, 4, false, false);
    ext4_es_insert_delayed_extent(delayed, 10, 4, false, false);
    EXPECT_TRUE(list_empty(&EXT4_I(delayed)->i_es_list));
    EXPECT_EQ(sbi->s_es_nr_inode, base_inodes);
    EXPECT_EQ(reclaimable(), base);

    // Drop what mounting cached, then two precached inodes of three entries each.
    scan(1000);
    scan(1000);
    ASSERT_EQ(reclaimable(), 0u);
    inode *a = v.fresh(601), *b = v.fresh(602);
    for (inode *i : {a, b}) {
        for (u32 k = 0; k < 3; k++)
            ext4_es_insert_extent(i, k * 10, 5, 1000 + k * 100, W, false);
        set_bit(EXT4_STATE_EXT_PRECACHED, &EXT4_I(i)->i_state_flags);
    }
    EXPECT_EQ(reclaimable(), 6u);
    EXPECT_EQ(sbi->s_es_nr_inode, 2);
    test_log::clear();
    EXPECT_EQ(scan(100), 6u); // the first pass skips both, the second frees them
    EXPECT_EQ(occurrences(test_log::plain(), "forced shrink of precached extents"), 2u) << test_log::plain();
    EXPECT_EQ(sbi->s_es_nr_inode, 0);
    EXPECT_TRUE(entries(a).empty());

    // A referenced entry has a second chance.
    inode *c = v.fresh(603);
    ext4_es_insert_extent(c, 0, 5, 2000, W, false);
    extent_status es;
    ASSERT_EQ(ext4_es_lookup_extent(c, 1, nullptr, &es, nullptr), 1);
    EXPECT_EQ(scan(1), 0u);
    EXPECT_EQ(entries(c).size(), 1u);
    EXPECT_EQ(scan(1), 1u);
    EXPECT_TRUE(entries(c).empty());
    EXPECT_EQ(entries(delayed).size(), 2u);

    // A budget that runs out resumes where it stopped.
    inode *d = v.fresh(604);
    for (u32 k = 0; k < 4; k++)
        ext4_es_insert_extent(d, k * 10, 5, 3000 + k * 100, W, false);
    EXPECT_EQ(scan(2), 2u);
    EXPECT_EQ(EXT4_I(d)->i_es_shrink_lblk, 20u);
    EXPECT_EQ(entries(d), (std::vector<span>{{20, 5, 3200, W}, {30, 5, 3300, W}}));

    // Clearing an inode's cache keeps its delayed entries and ends its precached state.
    ext4_es_insert_extent(delayed, 5, 2, 4000, W, false);
    set_bit(EXT4_STATE_EXT_PRECACHED, &EXT4_I(delayed)->i_state_flags);
    ext4_clear_inode_es(delayed);
    EXPECT_EQ(entries(delayed), (std::vector<span>{{0, 4, NONE, D}, {10, 4, NONE, D}}));
    EXPECT_FALSE(test_bit(EXT4_STATE_EXT_PRECACHED, &EXT4_I(delayed)->i_state_flags));
    EXPECT_TRUE(list_empty(&EXT4_I(delayed)->i_es_list));
}

TEST_F(ext4_extent_cache, the_statistics_text_shows_the_list_and_its_biggest_inode_only_when_not_empty)
{
    cache_volume v(plain_options);
    ext4_sb_info *sbi = v.sbi();
    shrinker *s = sbi->s_es_shrinker;
    shrink_control sc = {};
    sc.nr_to_scan = 1000;
    s->scan_objects(s, &sc);
    s->scan_objects(s, &sc);
    auto text = [&] {
        seq_file seq = {};
        char buf[1024];
        seq.buf = buf;
        seq.size = sizeof(buf);
        seq.private_ = v.m.sb();
        EXPECT_EQ(ext4_seq_es_shrinker_info_show(&seq, SEQ_START_TOKEN), 0);
        std::string t(buf, seq.count);
        seq.count = 0;
        EXPECT_EQ(ext4_seq_es_shrinker_info_show(&seq, reinterpret_cast<void *>(2)), 0);
        EXPECT_EQ(seq.count, 0u); // only the start token prints
        return t;
    };
    inode *d = v.fresh(700);
    ext4_es_insert_delayed_extent(d, 0, 4, false, false);
    s64 hits = atomic64_read(&sbi->s_es_stats.es_stats_cache_hits);
    s64 misses = atomic64_read(&sbi->s_es_stats.es_stats_cache_misses);
    std::string t = text();
    std::string want = "stats:\n  1 objects\n  0 reclaimable objects\n  " + std::to_string(hits) + "/" +
                       std::to_string(misses) + " cache hits/misses\naverage:\n";
    EXPECT_EQ(t.substr(0, want.size()), want) << t;
    EXPECT_TRUE(has(t, " us scan time\n  ")) << t;
    EXPECT_TRUE(has(t, " shrunk objects\n")) << t;
    EXPECT_FALSE(has(t, "inodes on list")) << t;
    EXPECT_FALSE(has(t, "maximum:")) << t;

    inode *a = v.fresh(701), *b = v.fresh(702);
    ext4_es_insert_extent(a, 0, 5, 100, W, false);
    for (u32 k = 0; k < 3; k++)
        ext4_es_insert_extent(b, k * 10, 5, 1000 + k * 100, W, false);
    ext4_es_insert_delayed_extent(b, 100, 1, false, false);
    extent_status es;
    ext4_es_lookup_extent(a, 0, nullptr, &es, nullptr);
    ext4_es_lookup_extent(a, 9, nullptr, &es, nullptr);
    t = text();
    EXPECT_TRUE(has(t, "stats:\n  6 objects\n  4 reclaimable objects\n  " + std::to_string(hits + 1) + "/" +
                           std::to_string(misses + 1) + " cache hits/misses\n  2 inodes on list\naverage:\n"))
        << t;
    EXPECT_TRUE(has(t, "maximum:\n  702 inode (4 objects, 3 reclaimable)\n  ")) << t;
    EXPECT_TRUE(has(t, " us max scan time\n")) << t;
}

TEST_F(ext4_extent_cache, mapping_reads_through_the_cache_and_a_cached_delayed_range_maps_to_nothing)
{
    std::string dir = ei::temp_dir() + "/src";
    ASSERT_FALSE(ei::write_read_tree(dir, 4096, 5).empty());
    std::string image = ei::make_volume(dir + "/../vol.img", 32768, plain_options, dir);
    ASSERT_NE(image, "");
    image_disk disk(ei::read_file(image));
    ext4_mount m = mount_volume("ext4");
    ASSERT_EQ(m.err(), 0) << m.log;
    inode *i = ext4_iget(m.sb(), ei::inode_of(image, "/sparse"), EXT4_IGET_NORMAL);
    ASSERT_FALSE(IS_ERR(i));
    ext4_sb_info *sbi = EXT4_SB(m.sb());

    // Nothing cached yet: a cache-only request finds nothing.
    ext4_map_record map = {};
    map.m_lblk = 1;
    map.m_len = 10;
    EXPECT_EQ(ext4_map_blocks(nullptr, i, &map, EXT4_GET_BLOCKS_CACHED_NOWAIT), 0);
    EXPECT_EQ(map.m_flags, 0u);
    // A lookup reads the leaf (the root here): its extents and the hole between are cached.
    map = {};
    map.m_lblk = 1;
    map.m_len = 10;
    int got = ext4_map_blocks(nullptr, i, &map, 0);
    ASSERT_EQ(got, 3);
    u64 pblk = map.m_pblk;
    std::vector<span> cached = entries(i);
    ASSERT_EQ(cached.size(), 3u) << ::testing::PrintToString(cached);
    EXPECT_EQ(cached[0], (span{0, 4, pblk - 1, W}));
    EXPECT_EQ(cached[1], (span{4, 199, NONE, H}));
    EXPECT_EQ(cached[2].lblk, 203u);
    EXPECT_EQ(cached[2].len, 2u);
    // The same answers now come from the cache, also to a cache-only request.
    s64 hits = atomic64_read(&sbi->s_es_stats.es_stats_cache_hits);
    for (int flags : {0, int(EXT4_GET_BLOCKS_CACHED_NOWAIT)}) {
        map = {};
        map.m_lblk = 2;
        map.m_len = 10;
        EXPECT_EQ(ext4_map_blocks(nullptr, i, &map, flags), 2);
        EXPECT_EQ(map.m_pblk, pblk + 1);
        EXPECT_EQ(map.m_flags, EXT4_MAP_MAPPED);
        EXPECT_EQ(map.m_seq, EXT4_I(i)->i_es_seq);
        map = {};
        map.m_lblk = 100;
        map.m_len = 500;
        EXPECT_EQ(ext4_map_blocks(nullptr, i, &map, flags), 0);
        EXPECT_EQ(map.m_len, 103u);
    }
    EXPECT_EQ(atomic64_read(&sbi->s_es_stats.es_stats_cache_hits), hits + 4);

    // A delayed range in the hole: mapped to nothing, flagged delayed, its remaining length.
    ext4_es_insert_delayed_extent(i, 50, 10, false, false);
    EXT4_I(i)->i_reserved_data_blocks = 10;
    atomic64_set(&sbi->s_dirtyclusters_counter, 10);
    for (int flags : {0, int(EXT4_GET_BLOCKS_CACHED_NOWAIT)}) {
        map = {};
        map.m_lblk = 52;
        map.m_len = 100;
        map.m_pblk = 12345;
        EXPECT_EQ(ext4_map_blocks(nullptr, i, &map, flags), 0);
        EXPECT_EQ(map.m_flags, EXT4_MAP_DELAYED);
        EXPECT_EQ(map.m_pblk, 0u);
        EXPECT_EQ(map.m_len, 8u);
    }
    // A hole looked up from the tree ends at the delayed range, and only that part is cached.
    ext4_es_remove_extent(i, 4, 46);
    ext4_es_remove_extent(i, 60, 143);
    map = {};
    map.m_lblk = 10;
    map.m_len = 1000;
    EXPECT_EQ(ext4_map_blocks(nullptr, i, &map, 0), 0);
    EXPECT_EQ(map.m_len, 40u);
    EXPECT_EQ(map.m_flags, 0u);
    extent_status es;
    ASSERT_EQ(ext4_es_lookup_extent(i, 10, nullptr, &es, nullptr), 1);
    EXPECT_EQ(es.es_lblk, 4u);
    EXPECT_EQ(es.es_len, 46u);
    EXPECT_TRUE(ext4_es_is_hole(&es));
    // Past the delayed range the hole runs to the next extent.
    map = {};
    map.m_lblk = 70;
    map.m_len = 1000;
    EXPECT_EQ(ext4_map_blocks(nullptr, i, &map, 0), 0);
    EXPECT_EQ(map.m_len, 133u);
    // Forgetting the delayed range gives its reservations back.
    ext4_es_remove_extent(i, 50, 10);
    EXPECT_EQ(EXT4_I(i)->i_reserved_data_blocks, 0u);
    EXPECT_EQ(atomic64_read(&sbi->s_dirtyclusters_counter), 0);
    iput(i);
    // The inode's entries went with it; unmounting ends the shrinker.
    unmount_volume(m);
    EXPECT_EQ(disk.writes(), 0u);
}

TEST_F(ext4_extent_cache, system_zones_merge_when_they_touch_with_one_owner_and_never_overlap)
{
    cache_volume v(plain_options);
    ext4_system_blocks *zones = v.sbi()->s_system_blks;
    ASSERT_NE(zones, nullptr);
    // Ranges far past the volume's own blocks, each case in a place of its own.
    auto zones_from = [&](u64 base) {
        std::vector<std::vector<u64>> out;
        for (rbtree_node *n = rb_first(&zones->root); n; n = rb_next(n)) {
            ext4_system_zone *z = rb_entry(n, &ext4_system_zone::node);
            if (z->start_blk >= base && z->start_blk < base + 1000)
                out.push_back({z->start_blk - base, z->count, z->ino});
        }
        return out;
    };
    struct zone_case {
        const char *what;
        u32 second_owner;
        std::vector<std::vector<u64>> want;
    } cases[] = {
        {"one owner", 0, {{100, 15, 0}}},
        {"two owners", 12, {{100, 10, 0}, {110, 5, 12}}},
    };
    u64 base = 1000000;
    for (const zone_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(add_system_zone(zones, base + 100, 10, 0), 0);
        EXPECT_EQ(add_system_zone(zones, base + 110, 5, c.second_owner), 0);
        EXPECT_EQ(zones_from(base), c.want);
        EXPECT_EQ(add_system_zone(zones, base + 105, 1, 0), -EFSCORRUPTED);
        EXPECT_EQ(add_system_zone(zones, base + 95, 6, 0), -EFSCORRUPTED); // runs into the entry
        EXPECT_EQ(zones_from(base), c.want);
        base += 1000;
    }
}
