// FAT entries of the three widths, cluster allocation and freeing, counting and trimming, the
// backup copies; the run cache of a file's chain and the mapping of its blocks.  Expected bytes
// follow the FAT packing rules; images are checked by fsck.fat after each test that writes.
#include <gtest/gtest.h>

#include "fat_env.h"

using namespace fat_test;

namespace {

struct fat_table_suite : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// Geometry read from the image's boot sector.
struct geometry {
    u32 fat_start, fat_length, fats;
    explicit geometry(const bytes &img)
    {
        fat_start = get16(img, 14) * 512;
        fat_length = (get16(img, 22) ? get16(img, 22) : get32(img, 36)) * 512;
        fats = img[16];
    }
};

// Raw FAT entries in the image (before it is mounted), for each copy.
void set12(bytes &img, const geometry &g, unsigned n, unsigned v)
{
    for (u32 c = 0; c < g.fats; c++) {
        size_t p = g.fat_start + c * g.fat_length + n + n / 2;
        if (n & 1) {
            img[p] = u8((img[p] & 0x0f) | (v << 4));
            img[p + 1] = u8(v >> 4);
        } else {
            img[p] = u8(v);
            img[p + 1] = u8((img[p + 1] & 0xf0) | (v >> 8));
        }
    }
}
void set16(bytes &img, const geometry &g, unsigned n, unsigned v)
{
    for (u32 c = 0; c < g.fats; c++)
        put16(img, g.fat_start + c * g.fat_length + 2 * n, v);
}
void set32(bytes &img, const geometry &g, unsigned n, u32 v)
{
    for (u32 c = 0; c < g.fats; c++)
        put32(img, g.fat_start + c * g.fat_length + 4 * n, v);
}

int read_entry(const fat_mount &m, int n)
{
    fat_entry_cursor fatent;
    fatent_init(&fatent);
    int v = fat_ent_read(m.sbi()->fat_inode, &fatent, n);
    fatent_brelse(&fatent);
    return v;
}

int write_entry(const fat_mount &m, int n, int value)
{
    fat_entry_cursor fatent;
    fatent_init(&fatent);
    int err = fat_ent_read(m.sbi()->fat_inode, &fatent, n);
    if (err >= 0)
        err = fat_ent_write(m.sbi()->fat_inode, &fatent, value, 1);
    fatent_brelse(&fatent);
    return err;
}

// The two FAT copies of the disk are identical once the volume's buffers are written.
void expect_copies_equal(const fat_disk &disk, const geometry &g)
{
    EXPECT_EQ(sync_blockdev(disk.md->gd->part0), 0);
    bytes img = disk.image();
    ASSERT_EQ(g.fats, 2u);
    EXPECT_TRUE(std::equal(img.begin() + g.fat_start, img.begin() + g.fat_start + g.fat_length,
                           img.begin() + g.fat_start + g.fat_length));
}

// A file inode of the volume with the chain from start (never linked in a directory).
inode *file_with_chain(const fat_mount &m, int start, u32 clusters)
{
    inode *i = new_inode(m.sb);
    EXPECT_NE(i, nullptr);
    i->i_ino = 100;
    i->i_mode = S_IFREG | 0644;
    FAT_I(i)->i_start = FAT_I(i)->logical_start = start;
    FAT_I(i)->i_pos = 4242;
    i->i_size = s64(clusters) * m.sbi()->cluster_size;
    FAT_I(i)->allocated_size = i->i_size;
    i->i_blocks = u64(i->i_size) >> 9;
    return i;
}

} // namespace

// FAT12: an entry across two blocks, bad and end values, and both copies.
TEST_F(fat_table_suite, fat12_entries_pack_into_one_and_a_half_bytes)
{
    run([] {
        bytes img = mkfs("-F 12 -s 1", 1024);
        geometry g(img);
        set12(img, g, 20, 0xff7);
        set12(img, g, 21, 0xff8);
        set12(img, g, 22, 0xffe);
        set12(img, g, 23, 0xfff);
        set12(img, g, 24, 0x123);
        set12(img, g, 25, 0x456);
        fat_disk disk(img);
        fat_mount m = mount();
        ASSERT_EQ(m.err, 0) << log();
        ASSERT_EQ(m.sbi()->fat_bits, 12);
        for (int n : {20, 21, 22, 23})
            EXPECT_EQ(read_entry(m, n), 0x0fffffff) << n;
        EXPECT_EQ(read_entry(m, 24), 0x123);
        EXPECT_EQ(read_entry(m, 25), 0x456);

        // Entry 341 starts at byte 511: its high half lies in the FAT's second block.
        EXPECT_EQ(write_entry(m, 341, 0xabc), 0);
        EXPECT_EQ(write_entry(m, 340, 0x0fffffff), 0);
        EXPECT_EQ(read_entry(m, 341), 0xabc);
        EXPECT_EQ(read_entry(m, 340), 0x0fffffff);
        EXPECT_EQ(sync_blockdev(m.sb->s_bdev), 0);
        bytes now = disk.image();
        for (u32 c = 0; c < 2; c++) {
            size_t p = g.fat_start + c * g.fat_length;
            EXPECT_EQ(now[p + 510], 0xff) << c;              // entry 340's low byte
            EXPECT_EQ(now[p + 511], 0xcf) << c;              // its high half, 341's low half
            EXPECT_EQ(now[p + 512], 0xab) << c;              // 341's high byte
        }
        // Back to free, so the volume is consistent.
        for (int n : {20, 21, 22, 23, 24, 25, 340, 341})
            EXPECT_EQ(write_entry(m, n, 0), 0);
        expect_copies_equal(disk, g);
        // Entries outside the volume.
        test_log::clear();
        EXPECT_EQ(read_entry(m, 1), -EIO);
        EXPECT_EQ(read_entry(m, int(m.sbi()->max_cluster)), -EIO);
        EXPECT_TRUE(logged("FAT-fs (fatd): error, invalid access to FAT (entry 0x00000001)\n")) << log();
        m.sb->s_flags &= ~SBF_RDONLY;
        unmount(m);
        fsck_report r = fsck(disk.image());
        EXPECT_TRUE(r.clean) << r.text;
    });
}

// FAT16 and FAT32 values; the top four bits of a FAT32 entry are kept.
TEST_F(fat_table_suite, fat16_and_fat32_entries_map_reserved_values_to_the_end_of_chain)
{
    run([] {
        {
            bytes img = mkfs("-F 16 -s 2", 16384);
            geometry g(img);
            set16(img, g, 10, 0xfff7);
            set16(img, g, 11, 0xfff8);
            set16(img, g, 12, 0xfff6);
            fat_disk disk(img);
            fat_mount m = mount();
            ASSERT_EQ(m.err, 0);
            EXPECT_EQ(read_entry(m, 10), 0x0fffffff);
            EXPECT_EQ(read_entry(m, 11), 0x0fffffff);
            EXPECT_EQ(read_entry(m, 12), 0xfff6);
            EXPECT_EQ(write_entry(m, 13, 0x0fffffff), 0);
            EXPECT_EQ(get16(disk.image(), g.fat_start + 26), 0xffffu);
            for (int n : {10, 11, 12, 13})
                EXPECT_EQ(write_entry(m, n, 0), 0);
            unmount(m);
            EXPECT_TRUE(fsck(disk.image()).clean);
        }
        {
            bytes img = mkfs("-F 32 -s 1", 8192);
            geometry g(img);
            set32(img, g, 10, 0xf0000005);
            set32(img, g, 11, 0x0ffffff7);
            set32(img, g, 12, 0xfffffff6);
            fat_disk disk(img);
            fat_mount m = mount();
            ASSERT_EQ(m.err, 0);
            EXPECT_EQ(read_entry(m, 10), 5);
            EXPECT_EQ(read_entry(m, 11), 0x0fffffff);
            EXPECT_EQ(read_entry(m, 12), 0x0ffffff6);
            EXPECT_EQ(write_entry(m, 10, 7), 0);
            EXPECT_EQ(sync_blockdev(m.sb->s_bdev), 0);
            EXPECT_EQ(get32(disk.image(), g.fat_start + 40), 0xf0000007u);
            EXPECT_EQ(get32(disk.image(), g.fat_start + g.fat_length + 40), 0xf0000007u);
            EXPECT_EQ(write_entry(m, 13, 0x0fffffff), 0);
            EXPECT_EQ(get32(disk.image(), g.fat_start + 52), 0x0fffffffu);
            for (int n : {11, 12, 13})
                EXPECT_EQ(write_entry(m, n, 0), 0);
            EXPECT_EQ(write_entry(m, 10, 0), 0);
            EXPECT_EQ(get32(disk.image(), g.fat_start + 40), 0xf0000000u);
            set32(img, g, 10, 0);
            unmount(m);
            // Clear the kept top bits, which fsck would count as a used entry.
            disk.poke(g.fat_start + 40, {0, 0, 0, 0});
            disk.poke(g.fat_start + g.fat_length + 40, {0, 0, 0, 0});
            EXPECT_TRUE(fsck(disk.image()).clean);
        }
    });
}

// Allocation chains the new clusters in order from after the hint, wraps at the end, gives
// back what it took when it runs out, and keeps both copies equal; freeing walks the chain.
TEST_F(fat_table_suite, clusters_are_allocated_chained_and_freed)
{
    run([] {
        struct variant {
            const char *args;
            unsigned kib;
        } variants[] = {{"-F 12 -s 1", 2000}, {"-F 16 -s 2", 16384}, {"-F 32 -s 1", 8192}};
        for (const variant &v : variants) {
            const char *args = v.args;
            SCOPED_TRACE(args);
            bytes img = mkfs(args, v.kib);
            geometry g(img);
            fat_disk disk(img);
            fat_mount m = mount();
            ASSERT_EQ(m.err, 0);
            fat_sb_info *sbi = m.sbi();
            inode *fi = sbi->fat_inode;
            const u32 free_before = u32(statfs(m).f_bfree);
            const int first = is_fat32(sbi) ? 3 : 2; // the FAT32 root holds cluster 2

            // The hint at the last cluster: the search starts again at cluster 2.
            sbi->next_free_hint = sbi->max_cluster - 1;
            int c[4];
            ASSERT_EQ(fat_alloc_clusters(fi, c, 3), 0);
            EXPECT_EQ(c[0], first);
            EXPECT_EQ(c[1], first + 1);
            EXPECT_EQ(c[2], first + 2);
            EXPECT_EQ(read_entry(m, c[0]), c[1]);
            EXPECT_EQ(read_entry(m, c[1]), c[2]);
            EXPECT_EQ(read_entry(m, c[2]), 0x0fffffff);
            EXPECT_EQ(sbi->next_free_hint, u32(c[2]));
            EXPECT_EQ(sbi->free_clusters, free_before - 3);
            // The next allocation continues after the hint, skipping used clusters.
            int d;
            ASSERT_EQ(fat_alloc_clusters(fi, &d, 1), 0);
            EXPECT_EQ(d, first + 3);
            expect_copies_equal(disk, g);
            EXPECT_EQ(fat_free_clusters(fi, c[0]), 0);
            EXPECT_EQ(fat_free_clusters(fi, d), 0);
            for (int n : {c[0], c[1], c[2], d})
                EXPECT_EQ(read_entry(m, n), 0);
            EXPECT_EQ(sbi->free_clusters, free_before);
            expect_copies_equal(disk, g);
            unmount(m);
            fsck_report r = fsck(disk.image());
            EXPECT_TRUE(r.clean) << r.text;
            EXPECT_EQ(r.total - r.used, free_before);
        }
    });
}

// Asking for 3 clusters when 2 are free: -ENOSPC, the 2 given back, the count known.
TEST_F(fat_table_suite, an_allocation_that_runs_out_gives_back_what_it_took)
{
    run([] {
        bytes img = mkfs("-F 16 -s 2", 16384);
        geometry g(img);
        const u32 total = fsck(img).total;
        // Every cluster used (each its own one-cluster chain) but 100 and 200.
        for (u32 n = 2; n < total + 2; n++)
            if (n != 100 && n != 200)
                set16(img, g, n, 0xffff);
        fat_disk disk(img);
        fat_mount m = mount();
        ASSERT_EQ(m.err, 0);
        EXPECT_EQ(statfs(m).f_bfree, 2u);
        // With the count not trusted, the scan finds the two and runs out.
        m.sbi()->free_clusters_valid = 0;
        int c[3] = {};
        EXPECT_EQ(fat_alloc_clusters(m.sbi()->fat_inode, c, 3), -ENOSPC);
        EXPECT_EQ(c[0], 100);
        EXPECT_EQ(c[1], 200);
        EXPECT_EQ(read_entry(m, 100), 0);
        EXPECT_EQ(read_entry(m, 200), 0);
        // The count is what is really free afterwards.
        EXPECT_EQ(m.sbi()->free_clusters, 2u);
        EXPECT_EQ(m.sbi()->free_clusters_valid, 1u);
        // With the count known to be short, nothing is even looked at.
        m.sbi()->free_clusters = 1;
        EXPECT_EQ(fat_alloc_clusters(m.sbi()->fat_inode, c, 2), -ENOSPC);
        m.sbi()->free_clusters = 2;
        expect_copies_equal(disk, g);
        unmount(m);
        // Both copies of the table are as they were (the image is not one fsck would pass:
        // its used clusters belong to no file).
        bytes after = disk.image();
        EXPECT_TRUE(std::equal(img.begin() + g.fat_start, img.begin() + g.fat_start + 2 * g.fat_length,
                               after.begin() + g.fat_start));
    });
}

// A chain broken by a free entry: the clusters up to it are freed, the error reported.
TEST_F(fat_table_suite, freeing_a_broken_chain_reports_it_and_keeps_what_was_freed)
{
    run([] {
        bytes img = mkfs("-F 16 -s 2", 16384);
        geometry g(img);
        set16(img, g, 10, 11);
        set16(img, g, 11, 12);
        set16(img, g, 12, 0);
        fat_disk disk(img);
        fat_mount m = mount({{"errors", "continue"}});
        ASSERT_EQ(m.err, 0);
        test_log::clear();
        EXPECT_EQ(fat_free_clusters(m.sbi()->fat_inode, 10), -EIO);
        EXPECT_TRUE(logged("FAT-fs (fatd): error, fat_free_clusters: deleting FAT entry beyond EOF\n")) << log();
        EXPECT_EQ(read_entry(m, 10), 0);
        EXPECT_EQ(read_entry(m, 11), 0);
        expect_copies_equal(disk, g);
        unmount(m);
        fsck_report r = fsck(disk.image());
        EXPECT_TRUE(r.clean) << r.text;
    });
}

// Counting free clusters, and the trim range's limits.
TEST_F(fat_table_suite, counting_and_trimming)
{
    run([] {
        bytes img = mkfs("-F 16 -s 2", 16384);
        geometry g(img);
        const fsck_report ref = fsck(img);
        set16(img, g, 50, 0xffff);
        set16(img, g, 51, 0xffff);
        fat_disk disk(img);
        fat_mount m = mount();
        ASSERT_EQ(m.err, 0);
        fat_sb_info *sbi = m.sbi();
        EXPECT_EQ(fat_count_free_clusters(m.sb), 0);
        EXPECT_EQ(sbi->free_clusters, ref.total - 2);
        // A count already known is not redone.
        sbi->free_clusters = 7;
        EXPECT_EQ(fat_count_free_clusters(m.sb), 0);
        EXPECT_EQ(sbi->free_clusters, 7u);
        sbi->free_clusters = ref.total - 2;

        inode *fi = sbi->fat_inode;
        fat_trim_range small = {0, sbi->cluster_size - 1, 0};
        EXPECT_EQ(fat_trim_fs(fi, &small), -EINVAL);
        fat_trim_range past = {u64(sbi->max_cluster) << sbi->cluster_bits, 1 << 20, 0};
        EXPECT_EQ(fat_trim_fs(fi, &past), -EINVAL);
        // From the reserved area over the whole volume: the device cannot discard, so nothing
        // is trimmed, and that is no error.
        disk.md->seen.clear();
        fat_trim_range all = {0, u64(sbi->max_cluster) << sbi->cluster_bits, 0};
        EXPECT_EQ(fat_trim_fs(fi, &all), 0);
        EXPECT_EQ(all.len, 0u);
        unmount(m);
        disk.poke(g.fat_start + 100, {0, 0, 0, 0});
        disk.poke(g.fat_start + g.fat_length + 100, {0, 0, 0, 0});
        EXPECT_TRUE(fsck(disk.image()).clean);
    });
}

// A device that fails reads of the FAT: the count fails with -EIO and stays unknown.
TEST_F(fat_table_suite, an_unreadable_fat_block_fails_with_eio)
{
    run([] {
        bytes img = mkfs("-F 16 -s 2", 16384);
        geometry g(img);
        fat_disk disk(img);
        const u64 fat_block = g.fat_start / 512 + 3;
        disk.md->inject.push_back({fat_block, BLK_STS_IOERR});
        fat_mount m = mount();
        ASSERT_EQ(m.err, 0);
        test_log::clear();
        int err = 0;
        statfs(m, &err);
        EXPECT_EQ(err, -EIO);
        EXPECT_TRUE(logged("FAT-fs (fatd): FAT read failed (blocknr " + std::to_string(fat_block) + ")\n")) << log();
        EXPECT_EQ(m.sbi()->free_clusters, 0xffffffffu);
        // An entry in that block fails; one elsewhere reads.
        EXPECT_EQ(read_entry(m, 3 * 256 + 1), -EIO);
        EXPECT_EQ(read_entry(m, 5), 0);
        // A synchronous write of the FAT block that fails is -EIO, not success.
        disk.md->inject.push_back({g.fat_start / 512, BLK_STS_IOERR});
        EXPECT_EQ(write_entry(m, 5, 0x0fffffff), -EIO);
        disk.md->inject.clear();
        EXPECT_EQ(get16(disk.image(), g.fat_start + 10), 0u) << "nothing reached the disk";
        EXPECT_EQ(write_entry(m, 5, 0), 0);
        unmount(m);
        EXPECT_TRUE(fsck(disk.image()).clean);
    });
}

// The run cache of the chain 5, 6, 7, 20, the loop, the free entry inside a chain.
TEST_F(fat_table_suite, the_run_cache_follows_a_chain_and_stops_at_corruption)
{
    run([] {
        bytes img = mkfs("-F 16 -s 8", 65536);
        geometry g(img);
        set16(img, g, 5, 6);
        set16(img, g, 6, 7);
        set16(img, g, 7, 20);
        set16(img, g, 20, 0xffff);
        set16(img, g, 30, 31); // a loop
        set16(img, g, 31, 30);
        set16(img, g, 40, 41); // a free entry inside
        set16(img, g, 41, 0);
        fat_disk disk(img);
        fat_mount m = mount({{"errors", "continue"}});
        ASSERT_EQ(m.err, 0);
        inode *f = file_with_chain(m, 5, 4);
        int fclus, dclus;
        for (int want : {1, 2, 3}) {
            ASSERT_EQ(fat_get_cluster(f, want, &fclus, &dclus), 0);
            EXPECT_EQ(fclus, want);
        }
        EXPECT_EQ(dclus, 20);
        EXPECT_EQ(FAT_I(f)->nr_caches, 2);
        // Break the chain in the FAT blocks held in memory: what the cache holds is still
        // answered without reading them.
        buffer_head *bh = sb_bread(m.sb, g.fat_start / 512);
        ASSERT_NE(bh, nullptr);
        bytes saved(bh->b_data, bh->b_data + 64);
        std::memset(bh->b_data + 10, 0, 30); // entries 5 .. 19
        struct cached {
            int want, disk;
        } hits[] = {{2, 7}, {1, 6}, {3, 20}};
        for (const cached &h : hits) {
            ASSERT_EQ(fat_get_cluster(f, h.want, &fclus, &dclus), 0) << h.want;
            EXPECT_EQ(dclus, h.disk) << h.want;
        }
        // Dropped, the cache no longer hides the broken chain.
        fat_cache_inval_inode(f);
        EXPECT_EQ(FAT_I(f)->nr_caches, 0);
        test_log::clear();
        EXPECT_EQ(fat_get_cluster(f, 2, &fclus, &dclus), -EIO);
        EXPECT_TRUE(logged("FAT-fs (fatd): error, fat_get_cluster: invalid cluster chain (i_pos 4242)\n")) << log();
        std::memcpy(bh->b_data, saved.data(), saved.size());
        brelse(bh);
        // The end of the chain.
        EXPECT_EQ(fat_get_cluster(f, 0x0fffffff, &fclus, &dclus), 0x0fffffff);
        EXPECT_EQ(fclus, 3);
        EXPECT_EQ(dclus, 20);
        EXPECT_EQ(fat_calc_dir_size(f), 0);
        EXPECT_EQ(f->i_size, 4 * 4096);
        iput(f);

        inode *loop = file_with_chain(m, 30, 2);
        test_log::clear();
        EXPECT_EQ(fat_get_cluster(loop, 0x0fffffff, &fclus, &dclus), -EIO);
        EXPECT_TRUE(logged("fat_get_cluster: detected the cluster chain loop (i_pos 4242)\n")) << log();
        // Seen at the link back to the first cluster, long before the largest file's count.
        EXPECT_EQ(fclus, 2);
        iput(loop);

        inode *broken = file_with_chain(m, 40, 2);
        EXPECT_EQ(fat_get_cluster(broken, 5, &fclus, &dclus), -EIO);
        iput(broken);
        inode *bad_start = file_with_chain(m, int(m.sbi()->max_cluster), 1);
        test_log::clear();
        EXPECT_EQ(fat_get_cluster(bad_start, 1, &fclus, &dclus), -EIO);
        EXPECT_TRUE(logged("invalid start cluster (i_pos 4242, start ")) << log();
        iput(bad_start);
        unmount(m);
    });
}

// Block mapping: the FAT16 root's fixed area, a file's clusters, and growth one cluster at a
// time with the allocated size advancing by the blocks asked for.
TEST_F(fat_table_suite, blocks_map_through_the_chain_and_grow_a_cluster_at_a_time)
{
    run([] {
        bytes img = mkfs("-F 16 -s 4", 32768);
        geometry g(img);
        fat_disk disk(img);
        fat_mount m = mount();
        ASSERT_EQ(m.err, 0);
        fat_sb_info *sbi = m.sbi();
        inode *root = d_inode(m.sb->s_root);
        u64 phys;
        unsigned long mapped;
        const u64 root_blocks = sbi->root_dir_entries / 16u;
        ASSERT_EQ(fat_bmap(root, 0, &phys, &mapped, 0, false), 0);
        EXPECT_EQ(phys, sbi->root_dir_start);
        EXPECT_EQ(mapped, 1u);
        ASSERT_EQ(fat_bmap(root, root_blocks - 1, &phys, &mapped, 0, false), 0);
        EXPECT_EQ(phys, sbi->root_dir_start + root_blocks - 1);
        ASSERT_EQ(fat_bmap(root, root_blocks, &phys, &mapped, 0, false), 0);
        EXPECT_EQ(phys, 0u) << "beyond the fixed area";

        const u32 free_before = u32(statfs(m).f_bfree);
        inode *f = file_with_chain(m, 0, 0);
        buffer_head bh = {};
        bh.b_size = 512;
        ASSERT_EQ(fat_get_block(f, 0, &bh, 0), 0);
        EXPECT_FALSE(buffer_mapped(&bh)) << "an empty file maps nothing";
        ASSERT_EQ(fat_get_block(f, 0, &bh, 1), 0);
        ASSERT_TRUE(buffer_mapped(&bh));
        EXPECT_TRUE(buffer_new(&bh));
        const int c = FAT_I(f)->i_start;
        EXPECT_GE(c, 2);
        EXPECT_EQ(bh.b_blocknr, sbi->data_start + u64(c - 2) * 4);
        EXPECT_EQ(bh.b_size, 512u);
        EXPECT_EQ(FAT_I(f)->allocated_size, 512);
        EXPECT_EQ(f->i_blocks, 4u);
        EXPECT_EQ(sbi->free_clusters, free_before - 1);
        // The next block of the cluster needs no allocation.
        buffer_head bh2 = {};
        bh2.b_size = 512;
        ASSERT_EQ(fat_get_block(f, 1, &bh2, 1), 0);
        EXPECT_EQ(bh2.b_blocknr, bh.b_blocknr + 1);
        EXPECT_EQ(FAT_I(f)->allocated_size, 1024);
        EXPECT_EQ(sbi->free_clusters, free_before - 1);
        // Only at the end of the allocated area.
        buffer_head bh3 = {};
        bh3.b_size = 512;
        test_log::clear();
        test_log::expect_report("corrupted file size");
        EXPECT_EQ(fat_get_block(f, 5, &bh3, 1), -EIO);
        EXPECT_TRUE(logged("error, corrupted file size (i_pos 4242, 1024)\n")) << log();
        m.sb->s_flags &= ~SBF_RDONLY;
        // A size of two blocks maps both, in one call up to the cluster's end.
        f->i_size = 1024;
        buffer_head wide = {};
        wide.b_size = 4 * 512;
        ASSERT_EQ(fat_get_block(f, 0, &wide, 0), 0);
        EXPECT_EQ(wide.b_size, 1024u);
        EXPECT_EQ(fat_free_clusters(f, c), 0);
        FAT_I(f)->i_start = 0;
        iput(f);
        unmount(m);
        fsck_report r = fsck(disk.image());
        EXPECT_TRUE(r.clean) << r.text;
    });
}
