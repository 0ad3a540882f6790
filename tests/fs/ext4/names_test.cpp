// ext4 names on a memory disk: volumes made by mke2fs mounted read-write, names created,
// linked, removed and renamed through the VFS, with e2fsck -fn clean afterwards; the inode
// allocator's rules (the uninitialised group 0, a full volume, no free blocks, the 60-second
// rule, the name-hash spread, a bit already clear, zeroing a full table), the directory block
// edits (the first place with room, deletions, a malformed index with and without checksums, an
// append over a mapped block, a leaf without its checksum tail), the link-count rules, an unlink
// of an entry naming another inode, the whiteout put back after a failed rename, and the index
// growth: names of one hash split with the continuation bit, a leaf that cannot split and a full
// index at the deepest level; and names made after an fsync.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/namei.h>
#include <vorel/task_work.h>
#include <vorel/timekeeping.h>

#include "ext4_env.h"
#include "../../shared/signal_queue.h"

using namespace vorel;
using namespace ext4_test;
namespace ei = ext4_images;
using fs_test::has;

namespace {

struct ext4_names : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        // Deletion times are wall-clock seconds: a clock at zero would leave deleted inodes
        // without one.
        timespec64 now = {1700000000, 0};
        ASSERT_EQ(do_settimeofday64(&now), 0);
    }
};

constexpr const char *MNT = "/e4mnt";
const char *indexed_options = "-t ext4 -b 1024 -O metadata_csum,dir_index,^has_journal";
const char *plain_options = "-t ext4 -b 1024 -O ^metadata_csum,dir_index,^has_journal,^extents,^64bit";

std::string p(const std::string &rel) { return std::string(MNT) + "/" + rel; }

void close_now(struct file *f)
{
    fput(f);
    task_work_run();
    flush_delayed_fput();
}

int create(const std::string &rel)
{
    struct file *f = filp_open(p(rel).c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    close_now(f);
    return 0;
}

u64 ino_of(const std::string &rel)
{
    stat_attrs st = {};
    return init_stat(p(rel).c_str(), &st, 0) ? 0 : st.ino;
}

unsigned nlink_of(const std::string &rel)
{
    stat_attrs st = {};
    return init_stat(p(rel).c_str(), &st, 0) ? ~0u : st.nlink;
}

// The inode of a path, with a reference the caller drops.
inode *inode_of(const std::string &rel)
{
    path pt;
    if (kern_path(p(rel).c_str(), 0, &pt))
        return nullptr;
    inode *i = d_inode(pt.dentry);
    ihold(i);
    path_put(&pt);
    return i;
}

// A volume on the memory disk, mounted read-write at MNT.
struct mounted {
    image_disk disk;
    std::string path;
    int err;
    explicit mounted(const std::vector<uint8_t> &img, const std::string &image_path, const char *options = nullptr)
        : disk(img), path(image_path)
    {
        register_types();
        int e = init_mkdir(MNT, 0755);
        EXPECT_TRUE(e == 0 || e == -EEXIST) << e;
        test_log::clear();
        // The mount reads its options from a whole page.
        std::vector<char> data(4096);
        if (options)
            std::strncpy(data.data(), options, data.size() - 1);
        err = init_mount("/dev/e4", MNT, "ext4", 0, options ? data.data() : nullptr);
    }
    super_block *sb()
    {
        inode *root = inode_of("");
        super_block *s = root ? root->i_sb : nullptr;
        iput(root);
        return s;
    }
    // Unmounts, writes the disk back to the image file and says whether e2fsck finds it clean.
    bool done_clean(std::string *report)
    {
        size_t before = disk.writes();
        {
            // The last reference to a mount dropped by a kernel thread is put by delayed
            // work; a task's is put by its task work, run here: the volume is shut down,
            // and its metadata written, before the disk is read.
            as_user_task u;
            EXPECT_EQ(init_umount(MNT, 0), 0);
            task_work_run();
        }
        // A read-write volume writes its superblock at the least.
        EXPECT_GT(disk.writes(), before);
        flush_delayed_fput();
        rcu_barrier();
        std::vector<uint8_t> b = disk.bytes();
        EXPECT_TRUE(ei::write_file(path, 0, b.data(), b.size()));
        *report = ei::command_output("e2fsck -fn " + path + " 2>&1");
        return ei::e2fsck_clean(path);
    }
};

struct fresh {
    std::string path;
    std::vector<uint8_t> img;
    fresh(unsigned kib, const std::string &options) { img = volume(kib, options, &path); }
};

// Writes an entry of a regular file into a 1 KiB directory block.
void put_entry(char *buf, unsigned off, unsigned ino, unsigned rec, const char *nm)
{
    auto *de = reinterpret_cast<ext4_dir_entry_2 *>(buf + off);
    de->inode = cpu_to_le32(ino);
    de->rec_len = ext4_rec_len_to_disk(rec, 1024);
    de->name_len = u8(std::strlen(nm));
    de->file_type = 1;
    std::memcpy(de->name, nm, std::strlen(nm));
}

} // namespace

void namespace_operations(const char *options)
{
    {
        SCOPED_TRACE(options);
        fresh v(8192, options);
        mounted m(v.img, v.path);
        ASSERT_EQ(m.err, 0) << m.disk.writes();
        EXPECT_EQ(init_mkdir(p("d").c_str(), 0755), 0);
        EXPECT_EQ(init_mkdir(p("d/e").c_str(), 0755), 0);
        EXPECT_EQ(nlink_of("d"), 3u);
        EXPECT_EQ(create("d/f"), 0);
        EXPECT_EQ(init_link(p("d/f").c_str(), p("g").c_str()), 0);
        EXPECT_EQ(nlink_of("g"), 2u);
        EXPECT_EQ(init_mknod(p("fifo").c_str(), S_IFIFO | 0644, 0), 0);
        EXPECT_EQ(init_symlink("d/f", p("l").c_str()), 0);
        // Bad requests change nothing.
        EXPECT_EQ(init_rmdir(p("d").c_str()), -ENOTEMPTY);
        EXPECT_EQ(init_link(p("d").c_str(), p("dl").c_str()), -EPERM);
        EXPECT_EQ(init_mkdir(p("d/e").c_str(), 0755), -EEXIST);
        // 600 names of 200 bytes: the one-block directory becomes indexed and its index grows a
        // level.
        for (int i = 0; i < 600; i++) {
            std::string n = "d/" + std::to_string(i) + std::string(200, 'x');
            ASSERT_EQ(create(n), 0) << i;
        }
        for (int i = 0; i < 600; i += 2)
            ASSERT_EQ(init_unlink(p("d/" + std::to_string(i) + std::string(200, 'x')).c_str()), 0) << i;
        inode *d = inode_of("d");
        buffer_head *root = ext4_read_dirblock(d, 0, INDEX);
        ASSERT_FALSE(IS_ERR(root));
        EXPECT_EQ(reinterpret_cast<dx_root *>(root->b_data)->info.indirect_levels, 1);
        brelse(root);
        iput(d);
        EXPECT_EQ(init_unlink(p("d/f").c_str()), 0);
        EXPECT_EQ(nlink_of("g"), 1u);
        EXPECT_EQ(init_rmdir(p("d/e").c_str()), 0);
        EXPECT_EQ(nlink_of("d"), 2u);
        std::string report;
        EXPECT_TRUE(m.done_clean(&report)) << report;
    }
}

TEST_F(ext4_names, namespace_operations_leave_a_clean_volume_with_checksums)
{
    namespace_operations(indexed_options);
}

TEST_F(ext4_names, namespace_operations_leave_a_clean_volume_of_block_maps)
{
    namespace_operations(plain_options);
}

TEST_F(ext4_names, the_inode_allocator_follows_its_rules)
{
    // Deletion times are wall-clock seconds.
    timespec64 now = {1700000000, 0};
    ASSERT_EQ(do_settimeofday64(&now), 0);
    test_log::expect_report("bit already cleared for inode");
    test_log::expect_report("Inode bitmap for bg 0 marked uninitialized");
    fresh v(16384, "-t ext4 -b 1024 -O metadata_csum,^has_journal,^flex_bg");
    std::string report;
    {
    mounted m(v.img, v.path);
    ASSERT_EQ(m.err, 0);
    super_block *sb = m.sb();
    ASSERT_NE(sb, nullptr);
    ext4_sb_info *sbi = EXT4_SB(sb);
    ASSERT_GT(sbi->s_groups_count, 1u);

    // A number freed a moment ago is passed over while another is free.
    ASSERT_EQ(create("a"), 0);
    u64 a = ino_of("a");
    ASSERT_EQ(init_unlink(p("a").c_str()), 0);
    // A deletion counts as recent from the next second on.
    now.tv_sec++;
    ASSERT_EQ(do_settimeofday64(&now), 0);
    ASSERT_EQ(create("b"), 0);
    EXPECT_NE(ino_of("b"), a);
    EXPECT_NE(ino_of("b"), 0u);


    // An inode bitmap whose bit is already clear: reported, the counters unchanged.
    ASSERT_EQ(create("c"), 0);
    u64 c = ino_of("c");
    u32 cg = u32((c - 1) / sbi->s_inodes_per_group);
    buffer_head *bh = ext4_read_inode_bitmap(sb, cg);
    ASSERT_FALSE(IS_ERR(bh));
    unsigned bit = unsigned((c - 1) % sbi->s_inodes_per_group);
    bh->b_data[bit / 8] = char(bh->b_data[bit / 8] & ~(1 << (bit % 8)));
    u32 free_before = ext4_free_inodes_count(sb, ext4_get_group_desc(sb, cg, nullptr));
    test_log::clear();
    ASSERT_EQ(init_unlink(p("c").c_str()), 0);
    EXPECT_TRUE(has(test_log::plain(), "bit already cleared for inode " + std::to_string(c))) << test_log::plain();
    EXPECT_EQ(ext4_free_inodes_count(sb, ext4_get_group_desc(sb, cg, nullptr)), free_before);
    brelse(bh);

    // Group 0 marked uninitialised cannot be read.
    ext4_group_desc *gd0 = ext4_get_group_desc(sb, 0, nullptr);
    le16 flags0 = gd0->bg_flags;
    buffer_head *b0 = ext4_read_inode_bitmap(sb, 0);
    ASSERT_FALSE(IS_ERR(b0));
    clear_bit(BH_BITMAP_UPTODATE, &b0->b_state);
    gd0->bg_flags = cpu_to_le16(u16(le16_to_cpu(flags0) | EXT4_BG_INODE_UNINIT));
    buffer_head *bad = ext4_read_inode_bitmap(sb, 0);
    EXPECT_EQ(PTR_ERR(bad), -EFSCORRUPTED);
    gd0->bg_flags = flags0;
    brelse(b0);

    // Zeroing a table that is in use up to its end only marks the group.
    u32 last = sbi->s_groups_count - 1;
    ext4_group_desc *gl = ext4_get_group_desc(sb, last, nullptr);
    u32 unused = ext4_itable_unused_count(sb, gl);
    le16 flags_last = gl->bg_flags;
    gl->bg_flags = cpu_to_le16(u16(le16_to_cpu(gl->bg_flags) & ~(EXT4_BG_INODE_UNINIT | EXT4_BG_INODE_ZEROED)));
    ext4_itable_unused_set(sb, gl, 0);
    size_t writes = m.disk.writes();
    EXPECT_EQ(ext4_init_inode_table(sb, last, 0), 0);
    EXPECT_TRUE(gl->bg_flags & cpu_to_le16(EXT4_BG_INODE_ZEROED));
    EXPECT_EQ(m.disk.writes(), writes);
    gl->bg_flags = flags_last;
    ext4_itable_unused_set(sb, gl, unused);
    ext4_group_desc_csum_set(sb, last, gl);
    m.done_clean(&report);
    }
}

TEST_F(ext4_names, no_free_inode_or_block_refuses_cleanly)
{
    // One group of few inodes: creation ends with -ENOSPC and nothing half made.
    fresh v(1024, "-t ext4 -b 1024 -N 16 -O ^metadata_csum,^has_journal");
    std::string report;
    {
    mounted m(v.img, v.path);
    ASSERT_EQ(m.err, 0);
    int err = 0;
    int made = 0;
    for (; made < 100 && !err; made++)
        err = create("f" + std::to_string(made));
    EXPECT_EQ(err, -ENOSPC);
    EXPECT_EQ(init_mkdir(p("d").c_str(), 0755), -ENOSPC);
    EXPECT_EQ(init_symlink("x", p("s").c_str()), -ENOSPC);
    EXPECT_TRUE(m.done_clean(&report)) << report;
    }
}

TEST_F(ext4_names, no_free_block_still_gives_inodes_but_no_directory)
{
    // Free inodes but no free blocks: an empty file still gets its inode, a directory does not
    // get its block and leaves the parent as it was.
    std::string report;
    fresh w(1024, "-t ext4 -b 1024 -O ^metadata_csum,^has_journal");
    mounted n(w.img, w.path);
    ASSERT_EQ(n.err, 0);
    ASSERT_EQ(init_mkdir(p("top").c_str(), 0755), 0);
    struct file *f = filp_open(p("fill").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_FALSE(IS_ERR(f));
    static char chunk[65536];
    std::memset(chunk, 'z', sizeof chunk);
    loff_t pos = 0;
    // Delayed allocation reserves the blocks as the writes go: the last one finds none.
    while (kernel_write(f, chunk, sizeof chunk, &pos) > 0) {
    }
    close_now(f);
    EXPECT_EQ(create("top/empty"), 0);
    // The first directory that finds no block for itself leaves no name and no count behind.
    int mk = 0, i = 0;
    unsigned top_links = 0;
    for (; i < 64 && !mk; i++) {
        top_links = nlink_of("top");
        mk = init_mkdir(p("top/d" + std::to_string(i)).c_str(), 0755);
    }
    EXPECT_EQ(mk, -ENOSPC);
    EXPECT_EQ(nlink_of("top"), top_links);
    EXPECT_EQ(ino_of("top/d" + std::to_string(i - 1)), 0u);
    EXPECT_TRUE(n.done_clean(&report)) << report;
}

void link_counts(bool indexed)
{
    {
        SCOPED_TRACE(indexed ? "indexed" : "linear");
        fresh v(8192, "-t ext4 -b 1024 -O ^metadata_csum,dir_index,dir_nlink,^has_journal");
        mounted m(v.img, v.path);
        ASSERT_EQ(m.err, 0);
        ASSERT_EQ(init_mkdir(p("d").c_str(), 0755), 0);
        if (indexed)
            for (int i = 0; i < 40; i++)
                ASSERT_EQ(create("d/" + std::to_string(i) + std::string(100, 'q')), 0);
        inode *d = inode_of("d");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(bool(EXT4_I(d)->i_flags & EXT4_INDEX_FL), indexed);
        set_nlink(d, 65000);
        int err = init_mkdir(p("d/sub").c_str(), 0755);
        if (indexed) {
            // Too many to count: the count becomes 1.
            EXPECT_EQ(err, 0);
            EXPECT_EQ(inode_nlink(d), 1u);
        } else {
            EXPECT_EQ(err, -EMLINK);
            EXPECT_EQ(inode_nlink(d), 65000u);
            EXPECT_EQ(ino_of("d/sub"), 0u);
        }
        set_nlink(d, indexed ? 3 : 2);
        iput(d);

        // An empty directory whose count says 1 is removed.
        ASSERT_EQ(init_mkdir(p("e").c_str(), 0755), 0);
        inode *e = inode_of("e");
        set_nlink(e, 1);
        iput(e);
        EXPECT_EQ(init_rmdir(p("e").c_str()), 0);

        // A name whose inode already has no links: a warning, and the name goes.
        ASSERT_EQ(create("z"), 0);
        inode *z = inode_of("z");
        set_nlink(z, 0);
        iput(z);
        test_log::clear();
        test_log::expect_report("with no links");
        EXPECT_EQ(init_unlink(p("z").c_str()), 0);
        EXPECT_TRUE(has(test_log::plain(), "Deleting file 'z' with no links")) << test_log::plain();
        EXPECT_EQ(ino_of("z"), 0u);
        std::string report;
        EXPECT_TRUE(m.done_clean(&report)) << report;
    }
}

TEST_F(ext4_names, link_counts_follow_the_rules_of_linear_directories) { link_counts(false); }

TEST_F(ext4_names, link_counts_follow_the_rules_of_indexed_directories) { link_counts(true); }

TEST_F(ext4_names, entries_are_removed_as_the_block_format_says)
{
    fresh v(4096, plain_options);
    mounted m(v.img, v.path);
    ASSERT_EQ(m.err, 0);
    inode *root = inode_of("");
    ASSERT_NE(root, nullptr);
    // The buffer a block's reports name (its data is the test's own).
    buffer_head *holder = alloc_buffer_head(GFP_KERNEL);
    ASSERT_NE(holder, nullptr);
    // A block of three entries: a (12), bb (12), ccc (rest).
    struct row {
        const char *name;
        int victim; // index of the entry to delete, -1: an entry outside the block
        int result;
        unsigned first_rec, first_ino, second_rec;
    };
    const row rows[] = {
        {"first entry: an empty record over the same bytes", 0, 0, 12, 0, 12},
        {"middle entry: merged into its predecessor", 1, 0, 24, 20, 0},
        {"not in the block", -1, -ENOENT, 12, 20, 12},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        alignas(8) char buf[1024] = {};
        auto put = [&](unsigned off, unsigned ino, unsigned rec, const char *nm) { put_entry(buf, off, ino, rec, nm); };
        put(0, 20, 12, "a");
        put(12, 21, 12, "bb");
        put(24, 22, 1000, "ccc");
        ext4_dir_entry_2 other = {};
        auto *victim = r.victim < 0 ? &other : reinterpret_cast<ext4_dir_entry_2 *>(buf + 12 * r.victim);
        EXPECT_EQ(ext4_generic_delete_entry(root, victim, holder, buf, 1024, 0), r.result);
        auto *de0 = reinterpret_cast<ext4_dir_entry_2 *>(buf);
        EXPECT_EQ(ext4_rec_len_from_disk(de0->rec_len, 1024), r.first_rec);
        EXPECT_EQ(le32_to_cpu(de0->inode), r.first_ino);
        if (r.victim == 0)
            EXPECT_EQ(de0->name_len, 0);
        auto *de1 = reinterpret_cast<ext4_dir_entry_2 *>(buf + 12);
        EXPECT_EQ(ext4_rec_len_from_disk(de1->rec_len, 1024) % 1024, r.second_rec);
    }
    // A corrupt record before the one to delete.
    alignas(8) char buf[1024] = {};
    auto *de = reinterpret_cast<ext4_dir_entry_2 *>(buf);
    de->inode = cpu_to_le32(20);
    de->rec_len = cpu_to_le16(13);
    de->name_len = 1;
    test_log::expect_report("bad entry in directory");
    EXPECT_EQ(ext4_generic_delete_entry(root, reinterpret_cast<ext4_dir_entry_2 *>(buf + 16), holder, buf, 1024, 0),
              -EFSCORRUPTED);
    free_buffer_head(holder);
    iput(root);
    std::string report;
    m.done_clean(&report);
}

void malformed_index(bool csum)
{
    test_log::expect_report("Directory has corrupted htree index");
    test_log::expect_report("Unrecognised inode hash code");
    test_log::expect_report("Corrupt directory, running e2fsck");
    test_log::expect_report("Logical block already allocated");
    {
        SCOPED_TRACE(csum ? "checksums" : "no checksums");
        fresh v(8192, csum ? indexed_options : plain_options);
        mounted m(v.img, v.path);
        ASSERT_EQ(m.err, 0);
        ASSERT_EQ(init_mkdir(p("d").c_str(), 0755), 0);
        for (int i = 0; i < 20; i++)
            ASSERT_EQ(create("d/" + std::to_string(i) + std::string(100, 'h')), 0);
        inode *d = inode_of("d");
        ASSERT_TRUE(EXT4_I(d)->i_flags & EXT4_INDEX_FL);
        // An unknown hash version in the root (the buffer stays verified in memory).
        buffer_head *root = ext4_read_dirblock(d, 0, INDEX);
        ASSERT_FALSE(IS_ERR(root));
        reinterpret_cast<dx_root *>(root->b_data)->info.hash_version = 9;
        brelse(root);
        int err = create("d/new");
        if (csum) {
            EXPECT_EQ(err, -EFSCORRUPTED);
            EXPECT_TRUE(EXT4_I(d)->i_flags & EXT4_INDEX_FL);
        } else {
            // The index is dropped and the name added block by block.
            EXPECT_EQ(err, 0);
            EXPECT_FALSE(EXT4_I(d)->i_flags & EXT4_INDEX_FL);
        }
        // The block past the end already mapped: an append is refused.
        ext4_handle *h = ext4_journal_start(d, EXT4_HT_DIR, 10);
        loff_t size = d->i_size;
        d->i_size -= d->i_sb->s_blocksize;
        u32 block;
        buffer_head *bh = ext4_append(h, d, &block);
        EXPECT_EQ(PTR_ERR(bh), -EFSCORRUPTED);
        d->i_size = size;
        ext4_journal_stop(h);
        iput(d);
        std::string report;
        m.done_clean(&report);
    }
}

TEST_F(ext4_names, a_malformed_index_refuses_names_with_checksums) { malformed_index(true); }

TEST_F(ext4_names, a_malformed_index_is_dropped_without_checksums) { malformed_index(false); }

TEST_F(ext4_names, names_made_after_an_fsync_reach_the_disk_at_unmount)
{
    // An fsync writes the file and its inode's table block at once; the directories made
    // afterwards (their blocks, the bitmaps, the counts) go at the unmount, which must leave a
    // volume that agrees with that table block.
    for (const char *options : {"-t ext4 -b 1024 -O ^metadata_csum,^has_journal",
                                "-t ext4 -b 4096 -O metadata_csum,^has_journal"}) {
        SCOPED_TRACE(options);
        std::string report;
        fresh w(8192, options);
        mounted n(w.img, w.path);
        ASSERT_EQ(n.err, 0);
        ASSERT_EQ(init_mkdir(p("top").c_str(), 0755), 0);
        struct file *f = filp_open(p("file").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_FALSE(IS_ERR(f));
        static char chunk[4096];
        std::memset(chunk, 'z', sizeof chunk);
        loff_t pos = 0;
        EXPECT_EQ(kernel_write(f, chunk, sizeof chunk, &pos), vorel::ssize_t(sizeof chunk));
        size_t before = n.disk.writes();
        EXPECT_EQ(vfs_fsync(f, 0), 0);
        EXPECT_GT(n.disk.writes(), before);
        close_now(f);
        for (int i = 0; i < 8; i++)
            ASSERT_EQ(init_mkdir(p("top/d" + std::to_string(i)).c_str(), 0755), 0);
        EXPECT_EQ(create("top/d0/f"), 0);
        EXPECT_TRUE(n.done_clean(&report)) << report;
    }
}

namespace {

// The live names of a directory block.
std::vector<std::string> names_in(inode *dir, u32 block)
{
    std::vector<std::string> out;
    buffer_head *bh = ext4_read_dirblock(dir, block, DIRENT_HTREE);
    if (IS_ERR(bh))
        return out;
    unsigned bs = unsigned(dir->i_sb->s_blocksize);
    for (unsigned off = 0; off < bs;) {
        auto *de = reinterpret_cast<ext4_dir_entry_2 *>(bh->b_data + off);
        unsigned rec = ext4_rec_len_from_disk(de->rec_len, bs);
        if (rec < 8)
            break;
        if (de->inode && de->name_len)
            out.emplace_back(de->name, de->name_len);
        off += rec;
    }
    brelse(bh);
    return out;
}

bool holds(const std::vector<std::string> &v, const std::string &s)
{
    for (const std::string &x : v)
        if (x == s)
            return true;
    return false;
}

dx_countlimit *countlimit(dx_entry *entries) { return reinterpret_cast<dx_countlimit *>(entries); }

} // namespace

TEST_F(ext4_names, names_of_one_hash_split_with_the_continuation_bit)
{
    // Four names of 255 bytes that share one legacy hash (found by a search over suffixes):
    // three fill a 1 KiB block, the fourth makes it indexed and splits the leaf.
    const std::string stem(250, 'n');
    const std::string names[4] = {stem + "157oi", stem + "hdj5j", stem + "pgi3l", stem + "zi0iv"};
    fresh v(4096, indexed_options);
    ASSERT_EQ(ei::command_output("debugfs -w -R 'ssv def_hash_version legacy' " + v.path + " 2>&1").find("rror"),
              std::string::npos);
    v.img = ei::read_file(v.path);
    // The hashes as the tools compute them.
    std::string hash;
    for (const std::string &n : names) {
        std::string out = ei::command_output("debugfs -R 'dx_hash -h legacy " + n + "' " + v.path + " 2>/dev/null");
        size_t at = out.find(" is 0x");
        ASSERT_NE(at, std::string::npos) << out;
        std::string h = out.substr(at + 4, 10);
        if (hash.empty())
            hash = h;
        ASSERT_EQ(h, hash) << n;
    }
    u32 major = u32(std::stoul(hash, nullptr, 16)) & ~1u;

    mounted m(v.img, v.path);
    ASSERT_EQ(m.err, 0);
    ASSERT_EQ(init_mkdir(p("d").c_str(), 0755), 0);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(create("d/" + names[i]), 0);
    inode *d = inode_of("d");
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(EXT4_I(d)->i_flags & EXT4_INDEX_FL);
    ASSERT_EQ(create("d/" + names[3]), 0);
    ASSERT_TRUE(EXT4_I(d)->i_flags & EXT4_INDEX_FL);

    buffer_head *rb = ext4_read_dirblock(d, 0, INDEX);
    ASSERT_FALSE(IS_ERR(rb));
    auto *root = reinterpret_cast<dx_root *>(rb->b_data);
    EXPECT_EQ(root->info.hash_version, 0);
    ASSERT_EQ(le16_to_cpu(countlimit(root->entries)->count), 2);
    // The new leaf starts at the shared hash, with the bit that says the lower leaf holds more.
    EXPECT_EQ(le32_to_cpu(root->entries[1].hash), major | 1);
    u32 lower = le32_to_cpu(root->entries[0].block), upper = le32_to_cpu(root->entries[1].block);
    brelse(rb);
    std::vector<std::string> lo = names_in(d, lower), hi = names_in(d, upper);
    EXPECT_GE(lo.size(), 1u);
    EXPECT_GE(hi.size(), 2u);
    EXPECT_EQ(lo.size() + hi.size(), 4u);
    // The name whose hash is the split hash goes to the upper block.
    EXPECT_TRUE(holds(hi, names[3]));
    for (const std::string &n : names) {
        EXPECT_TRUE(holds(lo, n) != holds(hi, n)) << n;
        EXPECT_NE(ino_of("d/" + n), 0u) << n;
    }
    iput(d);
    std::string report;
    EXPECT_TRUE(m.done_clean(&report)) << report;
}

// A two-level index of 1 KiB blocks: 600 names of about 200 bytes.
inode *two_level_directory()
{
    EXPECT_EQ(init_mkdir(p("d").c_str(), 0755), 0);
    for (int i = 0; i < 600; i++)
        if (create("d/" + std::to_string(i) + std::string(200, 'x')))
            return nullptr;
    return inode_of("d");
}

// Rewrites a leaf so that it holds one live entry and records of no name that leave no room.
void one_live_entry(buffer_head *bh, u32 ino, unsigned bs, unsigned csum_size)
{
    unsigned end = bs - csum_size, rec;
    for (unsigned off = 0; off < end; off += rec) {
        rec = end - off < 24 ? end - off : 12;
        auto *de = reinterpret_cast<ext4_dir_entry_2 *>(bh->b_data + off);
        std::memset(de, 0, rec);
        de->inode = cpu_to_le32(ino);
        de->rec_len = ext4_rec_len_to_disk(rec, bs);
        de->name_len = off ? 0 : 1;
        de->file_type = 1;
        de->name[0] = 'o';
    }
}

struct unsplittable {
    const char *name;
    bool full_index;
    int result;
    const char *report;
    unsigned grown; // blocks appended before the refusal
};

void refuse_unsplittable(const unsplittable &r)
{
    test_log::expect_report("bad indexed directory?");
    test_log::expect_report("index full, reach max htree level");
    test_log::expect_report("Large directory feature is not enabled");
    test_log::expect_report("WARNING");
    {
        SCOPED_TRACE(r.name);
        fresh v(8192, indexed_options);
        mounted m(v.img, v.path);
        ASSERT_EQ(m.err, 0);
        inode *d = two_level_directory();
        ASSERT_NE(d, nullptr);
        unsigned bs = unsigned(d->i_sb->s_blocksize);
        buffer_head *rb = ext4_read_dirblock(d, 0, INDEX);
        ASSERT_FALSE(IS_ERR(rb));
        auto *root = reinterpret_cast<dx_root *>(rb->b_data);
        ASSERT_EQ(root->info.indirect_levels, 1);
        // Every path leads through the first node to its first leaf (the blocks stay verified in
        // memory).
        u32 node_block = le32_to_cpu(root->entries[0].block);
        buffer_head *nb = ext4_read_dirblock(d, node_block, INDEX);
        ASSERT_FALSE(IS_ERR(nb));
        auto *node = reinterpret_cast<dx_node *>(nb->b_data);
        u32 leaf_block = le32_to_cpu(node->entries[0].block);
        auto fill = [&](dx_entry *e, u32 block, bool all) {
            unsigned limit = le16_to_cpu(countlimit(e)->limit);
            unsigned n = all ? limit : 1;
            for (unsigned i = 1; i < n; i++) {
                e[i].hash = cpu_to_le32(i << 24);
                e[i].block = cpu_to_le32(block);
            }
            countlimit(e)->count = cpu_to_le16(u16(n));
        };
        fill(root->entries, node_block, r.full_index);
        fill(node->entries, leaf_block, r.full_index);
        buffer_head *lb = ext4_read_dirblock(d, leaf_block, DIRENT_HTREE);
        ASSERT_FALSE(IS_ERR(lb));
        one_live_entry(lb, u32(d->i_ino), bs, 12);
        brelse(lb);
        brelse(nb);
        brelse(rb);
        loff_t size = d->i_size;
        test_log::clear();
        EXPECT_EQ(create("d/" + std::string(255, 'y')), r.result);
        EXPECT_TRUE(has(test_log::plain(), r.report)) << test_log::plain();
        if (r.full_index)
            EXPECT_TRUE(has(test_log::plain(), "Large directory feature is not enabled on this filesystem"))
                << test_log::plain();
        EXPECT_EQ(d->i_size, size + loff_t(r.grown * bs));
        EXPECT_EQ(ino_of("d/" + std::string(255, 'y')), 0u);
        iput(d);
        std::string report;
        m.done_clean(&report);
    }
}

// The split appends its new block before it finds that nothing can move.
TEST_F(ext4_names, a_full_leaf_of_one_live_entry_cannot_be_split)
{
    refuse_unsplittable({"one live entry", false, -EFSCORRUPTED, "bad indexed directory? hash=", 1});
}

TEST_F(ext4_names, a_full_index_at_the_deepest_level_refuses_the_name)
{
    refuse_unsplittable({"root and node full", true, -ENOSPC, "index full, reach max htree level :2", 0});
}

TEST_F(ext4_names, room_for_a_name_is_the_first_place_that_fits)
{
    fresh v(4096, plain_options);
    mounted m(v.img, v.path);
    ASSERT_EQ(m.err, 0);
    inode *root = inode_of("");
    ASSERT_NE(root, nullptr);
    // a (12, full), bb (500: room after its name), ccc (rest).
    alignas(8) char buf[1024] = {};
    auto put = [&](unsigned off, unsigned ino, unsigned rec, const char *nm) { put_entry(buf, off, ino, rec, nm); };
    put(0, 20, 12, "a");
    put(12, 21, 500, "bb");
    put(512, 22, 512, "ccc");
    struct row {
        std::string name;
        int result;
        int offset; // of the chosen entry
    };
    const row rows[] = {
        {"a", -EEXIST, -1},
        {"bb", -EEXIST, -1},
        // The search stops at the first place with room, before the same name further on.
        {"ccc", 0, 12},
        {"new", 0, 12},
        {std::string(255, 'w'), 0, 12},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ext4_lookup_name fname = {};
        fname.name = reinterpret_cast<const u8 *>(r.name.data());
        fname.len = u32(r.name.size());
        ext4_dir_entry_2 *de = nullptr;
        EXPECT_EQ(ext4_find_dest_de(root, nullptr, buf, 1024, &fname, &de), r.result);
        if (r.offset >= 0)
            EXPECT_EQ(reinterpret_cast<char *>(de) - buf, r.offset);
    }
    // Only the first 500 bytes: no entry has room for a long name there.
    ext4_lookup_name big = {};
    std::string w(255, 'w');
    big.name = reinterpret_cast<const u8 *>(w.data());
    big.len = 255;
    std::string long_name(240, 'd');
    put(12, 21, 12, "bb");
    put(24, 23, 488, long_name.c_str());
    ext4_dir_entry_2 *de = nullptr;
    EXPECT_EQ(ext4_find_dest_de(root, nullptr, buf, 512, &big, &de), -ENOSPC);
    iput(root);
    std::string report;
    m.done_clean(&report);
}

namespace {

// The physical block of a directory's first block, from debugfs.
u64 first_block_of(const std::string &image, const std::string &dir)
{
    std::string out = ei::command_output("debugfs -R 'bmap " + dir + " 0' " + image + " 2>/dev/null");
    EXPECT_FALSE(out.empty()) << image;
    return out.empty() ? 0 : std::stoull(out);
}

} // namespace

TEST_F(ext4_names, a_leaf_without_a_checksum_tail_is_refused)
{
    test_log::expect_report("checksumming directory block");
    test_log::expect_report("Directory block failed checksum");
    fresh v(4096, indexed_options);
    std::vector<uint8_t> img;
    fs_test::run([&] {
        mounted m(v.img, v.path);
        ASSERT_EQ(m.err, 0);
        ASSERT_EQ(init_mkdir(p("d").c_str(), 0755), 0);
        ASSERT_EQ(create("d/f"), 0);
        std::string report;
        ASSERT_TRUE(m.done_clean(&report)) << report;
        img = m.disk.bytes();
    });
    // The last entry stretched over the tail.
    u64 blk = first_block_of(v.path, "/d");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(blk, 0u);
    uint8_t *b = img.data() + blk * 1024;
    for (unsigned off = 0; off < 1012;) {
        auto *de = reinterpret_cast<ext4_dir_entry_2 *>(b + off);
        unsigned rec = ext4_rec_len_from_disk(de->rec_len, 1024);
        ASSERT_GE(rec, 12u);
        if (off + rec == 1012) {
            de->rec_len = ext4_rec_len_to_disk(rec + 12, 1024);
            break;
        }
        off += rec;
    }
    std::vector<uint8_t> block(b, b + 1024);
    ASSERT_TRUE(ei::write_file(v.path, 0, img.data(), img.size()));
    fs_test::run([&] {
    mounted m(img, v.path);
    ASSERT_EQ(m.err, 0);
    test_log::clear();
    EXPECT_EQ(ino_of("d/f"), 0u);
    EXPECT_TRUE(has(test_log::plain(), "checksumming directory block 0")) << test_log::plain();
    stat_attrs st = {};
    EXPECT_EQ(init_stat(p("d/f").c_str(), &st, 0), -EFSBADCRC);
    EXPECT_EQ(create("d/g"), -EFSBADCRC);
    EXPECT_EQ(init_unlink(p("d/f").c_str()), -EFSBADCRC);
    EXPECT_EQ(init_umount(MNT, 0), 0);
    task_work_run();
    flush_delayed_fput();
    rcu_barrier();
    std::vector<uint8_t> after = m.disk.bytes();
    EXPECT_TRUE(std::equal(block.begin(), block.end(), after.begin() + long(blk * 1024)));
    });
}

TEST_F(ext4_names, unlinking_a_name_that_names_another_inode_changes_nothing)
{
    fresh v(4096, plain_options);
    mounted m(v.img, v.path);
    ASSERT_EQ(m.err, 0);
    ASSERT_EQ(init_mkdir(p("d").c_str(), 0755), 0);
    ASSERT_EQ(create("d/a"), 0);
    ASSERT_EQ(create("d/b"), 0);
    u64 a = ino_of("d/a"), b = ino_of("d/b");
    inode *d = inode_of("d");
    ASSERT_NE(d, nullptr);
    // The entry of a now names b, while the cached name still refers to a.
    buffer_head *bh = ext4_read_dirblock(d, 0, DIRENT);
    ASSERT_FALSE(IS_ERR(bh));
    ext4_dir_entry_2 *entry_a = nullptr;
    for (unsigned off = 0; off < 1024;) {
        auto *de = reinterpret_cast<ext4_dir_entry_2 *>(bh->b_data + off);
        if (de->name_len == 1 && de->name[0] == 'a')
            entry_a = de;
        off += ext4_rec_len_from_disk(de->rec_len, 1024);
    }
    ASSERT_NE(entry_a, nullptr);
    entry_a->inode = cpu_to_le32(u32(b));
    EXPECT_EQ(init_unlink(p("d/a").c_str()), -ENOENT);
    EXPECT_EQ(le32_to_cpu(entry_a->inode), b);
    EXPECT_EQ(nlink_of("d/a"), 1u);
    EXPECT_EQ(nlink_of("d/b"), 1u);
    entry_a->inode = cpu_to_le32(u32(a));
    brelse(bh);
    iput(d);
    EXPECT_EQ(ino_of("d/a"), a);
    std::string report;
    EXPECT_TRUE(m.done_clean(&report)) << report;
}

TEST_F(ext4_names, a_failed_rename_with_whiteout_restores_the_old_name)
{
    test_log::expect_report("bad entry in directory");
    fresh v(4096, indexed_options);
    mounted m(v.img, v.path);
    ASSERT_EQ(m.err, 0);
    ASSERT_EQ(init_mkdir(p("a").c_str(), 0755), 0);
    ASSERT_EQ(init_mkdir(p("b").c_str(), 0755), 0);
    ASSERT_EQ(create("a/f"), 0);
    ASSERT_EQ(create("b/x"), 0);
    ASSERT_EQ(create("b/y"), 0);
    u64 f = ino_of("a/f");
    super_block *sb = m.sb();
    unsigned long free_inodes = ext4_count_free_inodes(sb);
    inode *b = inode_of("b");
    ASSERT_NE(b, nullptr);
    // x's entry claims a name longer than its record: adding to b meets it, lookups of other
    // names pass it.
    buffer_head *bh = ext4_read_dirblock(b, 0, DIRENT);
    ASSERT_FALSE(IS_ERR(bh));
    auto *x = reinterpret_cast<ext4_dir_entry_2 *>(bh->b_data + 24);
    ASSERT_EQ(x->name_len, 1);
    ASSERT_EQ(x->name[0], 'x');
    x->name_len = 200;
    int err = filename_renameat2(AT_FDCWD, getname_kernel(p("a/f").c_str()), AT_FDCWD,
                                 getname_kernel(p("b/g").c_str()), RNF_WHITEOUT);
    EXPECT_EQ(err, -EFSCORRUPTED);
    x->name_len = 1;
    brelse(bh);
    iput(b);
    // The old entry names the file again, as a regular file; the whiteout's number is free.
    inode *a = inode_of("a");
    ASSERT_NE(a, nullptr);
    buffer_head *ab = ext4_read_dirblock(a, 0, DIRENT);
    ASSERT_FALSE(IS_ERR(ab));
    bool seen = false;
    for (unsigned off = 0; off < 1012;) {
        auto *de = reinterpret_cast<ext4_dir_entry_2 *>(ab->b_data + off);
        if (de->name_len == 1 && de->name[0] == 'f') {
            seen = true;
            EXPECT_EQ(le32_to_cpu(de->inode), f);
            EXPECT_EQ(de->file_type, 1); // a regular file
        }
        off += ext4_rec_len_from_disk(de->rec_len, 1024);
    }
    EXPECT_TRUE(seen);
    brelse(ab);
    iput(a);
    EXPECT_EQ(ino_of("a/f"), f);
    EXPECT_EQ(ino_of("b/g"), 0u);
    EXPECT_EQ(nlink_of("a/f"), 1u);
    EXPECT_EQ(ext4_count_free_inodes(sb), free_inodes);
    std::string report;
    EXPECT_TRUE(m.done_clean(&report)) << report;
}

TEST_F(ext4_names, a_directory_under_the_root_lands_in_the_same_group_on_identical_volumes)
{
    fresh v(65536, "-t ext4 -b 1024 -O ^has_journal,^flex_bg");
    const char *names[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
    u64 first[8] = {};
    u32 groups_seen = 0;
    std::string super = ei::command_output("dumpe2fs -h " + v.path + " 2>/dev/null");
    size_t at = super.find("Directory Hash Seed:");
    ASSERT_NE(at, std::string::npos) << super;
    std::string seed = super.substr(super.find_first_not_of(' ', at + 20), 36);
    for (int run = 0; run < 2; run++) fs_test::run([&] {
        SCOPED_TRACE(run);
        // The second volume is the same image, mounted afresh.
        mounted m(v.img, v.path);
        ASSERT_EQ(m.err, 0);
        ext4_sb_info *sbi = EXT4_SB(m.sb());
        ASSERT_GE(sbi->s_groups_count, 8u);
        super_block *sb = m.sb();
        u32 ngroups = sbi->s_groups_count;
        for (int i = 0; i < 8; i++) {
            // The group the spread rule gives: from the name's hash (as debugfs computes it with
            // the volume's seed) the first group of the fewest directories among those with at
            // least the average free inodes and blocks.
            u64 free_i = 0, free_c = 0;
            for (u32 g = 0; g < ngroups; g++) {
                ext4_group_desc *gd = ext4_get_group_desc(sb, g, nullptr);
                free_i += ext4_free_inodes_count(sb, gd);
                free_c += ext4_free_group_clusters(sb, gd);
            }
            std::string out = ei::command_output("debugfs -R 'dx_hash -h half_md4 -s " + seed + " " + names[i] +
                                                 "' " + v.path + " 2>/dev/null");
            size_t at = out.find(" is 0x");
            ASSERT_NE(at, std::string::npos) << out;
            u32 hash = u32(std::stoul(out.substr(at + 4, 10), nullptr, 16)) & ~1u;
            u32 expected = ~0u, fewest = ~0u;
            for (u32 k = 0; k < ngroups; k++) {
                u32 g = (hash % ngroups + k) % ngroups;
                ext4_group_desc *gd = ext4_get_group_desc(sb, g, nullptr);
                u32 fi = ext4_free_inodes_count(sb, gd), dirs = ext4_used_dirs_count(sb, gd);
                if (fi && fi >= free_i / ngroups && ext4_free_group_clusters(sb, gd) >= free_c / ngroups &&
                    dirs < fewest) {
                    fewest = dirs;
                    expected = g;
                }
            }
            ASSERT_EQ(init_mkdir(p(names[i]).c_str(), 0755), 0);
            u64 ino = ino_of(names[i]);
            EXPECT_EQ((ino - 1) / sbi->s_inodes_per_group, expected) << names[i];
            if (run == 0) {
                first[i] = ino;
                groups_seen |= 1u << ((ino - 1) / sbi->s_inodes_per_group);
            } else {
                EXPECT_EQ(ino, first[i]) << names[i];
            }
        }
        std::string report;
        EXPECT_TRUE(m.done_clean(&report)) << report;
    });
    // The names spread the directories over more than one group.
    EXPECT_GT(__builtin_popcount(groups_seen), 1);
}

namespace {

// Whether a read request since the disk's start covered the block.
bool read_block(image_disk &disk, u64 block, unsigned block_size)
{
    u64 first = block * (block_size / 512), last = first + block_size / 512;
    for (const memdisk::seen_bio &s : disk.md->seen)
        if ((s.opf & REQ_OP_MASK) == REQ_OP_READ && s.sector < last && s.sector + s.size / 512 > first)
            return true;
    return false;
}

// The inode-table block that holds the inode's slot.
u64 table_block_of(inode *i)
{
    ext4_iloc iloc = {};
    if (ext4_get_inode_loc(i, &iloc))
        return 0;
    u64 b = iloc.bh->b_blocknr;
    brelse(iloc.bh);
    return b;
}

} // namespace

TEST_F(ext4_names, a_new_inode_whose_table_block_holds_no_other_inode_is_built_without_a_read)
{
    fresh v(8192, indexed_options);
    mounted m(v.img, v.path);
    ASSERT_EQ(m.err, 0);
    ext4_sb_info *sbi = EXT4_SB(m.sb());
    unsigned per_block = unsigned(sbi->s_inodes_per_block);
    ASSERT_EQ(per_block, 4u);
    // Inodes in use when the volume was mounted: the table blocks past them hold none.
    u64 used = le32_to_cpu(sbi->s_es->s_inodes_count) - le32_to_cpu(sbi->s_es->s_free_inodes_count);
    m.disk.md->seen.clear();
    std::vector<u64> fresh_blocks;
    for (int k = 0; k < 16; k++) {
        std::string name = "n" + std::to_string(k);
        ASSERT_EQ(create(name), 0);
        u64 ino = ino_of(name);
        // The first slot of a block past the ones in use: its block was never read.
        if ((ino - 1) % per_block == 0 && (ino - 1) / per_block > used / per_block + 1) {
            inode *i = inode_of(name);
            ASSERT_NE(i, nullptr);
            fresh_blocks.push_back(table_block_of(i));
            iput(i);
        }
    }
    ASSERT_FALSE(fresh_blocks.empty());
    for (u64 b : fresh_blocks)
        EXPECT_FALSE(read_block(m.disk, b, 1024)) << "inode-table block " << b;
    std::string report;
    EXPECT_TRUE(m.done_clean(&report)) << report;
}

TEST_F(ext4_names, a_new_inode_zeroes_its_whole_slot_before_it_is_written)
{
    // A volume whose first free slot shares its table block with inodes in use: files are
    // added to the source tree until it does.
    std::string dir = ei::temp_dir();
    ei::write_source_tree(dir + "/src");
    struct {
        std::string path;
        std::vector<uint8_t> img;
    } v;
    unsigned ino = 0;
    ei::volume_facts facts;
    for (int pad = 0; pad < 4; pad++) {
        v.path = ei::make_volume(dir + "/vol.img", 8192, indexed_options, dir + "/src");
        ASSERT_NE(v.path, "");
        facts = ei::dumpe2fs(v.path);
        ASSERT_TRUE(facts.ok);
        ino = unsigned(std::stoul(ei::field(ei::command_output("debugfs -R 'ffi' " + v.path), "Free inode found")));
        if ((ino - 1) % (1024 / facts.inode_size))
            break;
        ASSERT_TRUE(ei::write_file(dir + "/src/pad" + std::to_string(pad), 0, "p", 1));
    }
    ASSERT_NE((ino - 1) % (1024 / facts.inode_size), 0u) << "the slot opens a table block";
    v.img = ei::read_file(v.path);
    // Stale bytes in that slot.
    uint64_t slot = ei::inode_slot(facts, ino);
    std::memset(v.img.data() + slot, 0xa5, facts.inode_size);
    mounted m(v.img, v.path);
    ASSERT_EQ(m.err, 0);
    ASSERT_EQ(create("new"), 0);
    ASSERT_EQ(ino_of("new"), ino);
    std::string report;
    EXPECT_TRUE(m.done_clean(&report)) << report;
    std::vector<uint8_t> disk = ei::read_file(v.path, slot, facts.inode_size);
    unsigned extra = ei::le16_at(disk, 128);
    ASSERT_GE(extra, 4u);
    for (size_t k = 128 + extra; k < facts.inode_size; k++)
        EXPECT_EQ(disk[k], 0) << "byte " << k;
    // Fields the new inode leaves zero hold no stale bytes either (dtime, the second OS word).
    EXPECT_EQ(ei::le32_at(disk, 0x14), 0u);
    EXPECT_EQ(ei::le16_at(disk, 0x7e), 0u);
}

// On a journalled volume a change that the volume, its directory or its inode asks to be
// synchronous commits its transaction before the call returns; any other waits for the next
// commit (the commit interval here is longer than the test).
TEST_F(ext4_names, synchronous_volumes_directories_and_inodes_commit_their_changes_before_returning)
{
    struct mode {
        const char *options;
        bool dirsync_flag;   // the directory carries the dirsync inode flag
        bool sync_flag;      // the file carries the synchronous inode flag
        bool names_commit;   // name changes in the directory commit at once
        bool truncate_commits;
    };
    const mode modes[] = {
        {"commit=300", false, false, false, false},
        {"commit=300,dirsync", false, false, true, false},
        {"commit=300", true, false, true, false},
        {"commit=300", false, true, false, true},
        {"commit=300,sync", false, false, true, true},
    };
    fresh v(16384, "-t ext4 -b 1024 -O metadata_csum,dir_index");
    for (const mode &md : modes) {
        SCOPED_TRACE(std::string(md.options) + (md.dirsync_flag ? " +D" : "") + (md.sync_flag ? " +S" : ""));
        mounted m(v.img, v.path, md.options);
        ASSERT_EQ(m.err, 0) << test_log::text();
        jbd2_journal *j = EXT4_SB(m.sb())->s_journal;
        ASSERT_NE(j, nullptr);
        ASSERT_EQ(init_mkdir(p("d").c_str(), 0755), 0);
        ASSERT_EQ(create("d/f"), 0);
        if (md.dirsync_flag || md.sync_flag) {
            inode *i = inode_of(md.dirsync_flag ? "d" : "d/f");
            ASSERT_NE(i, nullptr);
            EXT4_I(i)->i_flags |= md.dirsync_flag ? EXT4_DIRSYNC_FL : EXT4_SYNC_FL;
            ext4_set_inode_flags(i, false);
            iput(i);
        }
        {
            // Data for the truncation to free, written and committed before the steps.
            struct file *f = filp_open(p("d/f").c_str(), O_WRONLY, 0);
            ASSERT_FALSE(IS_ERR(f));
            EXPECT_EQ(write_at(f, 0, pattern(5000, 3)), 5000);
            EXPECT_EQ(vfs_fsync(f, 0), 0);
            close_now(f);
        }
        ASSERT_EQ(ext4_force_commit(m.sb()), 0);
        struct step {
            const char *what;
            std::function<int()> op;
            bool commits;
        };
        const step steps[] = {
            {"create", [] { return create("d/g"); }, md.names_commit},
            {"mkdir", [] { return init_mkdir(p("d/s").c_str(), 0755); }, md.names_commit},
            {"symlink", [] { return init_symlink("f", p("d/l").c_str()); }, md.names_commit},
            {"link", [] { return init_link(p("d/f").c_str(), p("d/h").c_str()); }, md.names_commit},
            {"rename",
             [] {
                 return filename_renameat2(AT_FDCWD, getname_kernel(p("d/h").c_str()), AT_FDCWD,
                                           getname_kernel(p("d/h2").c_str()), 0);
             },
             md.names_commit},
            {"unlink", [] { return init_unlink(p("d/h2").c_str()); }, md.names_commit},
            {"rmdir", [] { return init_rmdir(p("d/s").c_str()); }, md.names_commit},
            {"truncate",
             [] {
                 path pt;
                 int err = kern_path(p("d/f").c_str(), 0, &pt);
                 if (err)
                     return err;
                 err = int(vfs_truncate(&pt, 100));
                 path_put(&pt);
                 return err;
             },
             md.truncate_commits},
        };
        for (const step &st : steps) {
            tid_t before = j->j_commit_sequence;
            EXPECT_EQ(st.op(), 0) << st.what;
            EXPECT_EQ(j->j_commit_sequence != before, st.commits) << st.what;
        }
        std::string report;
        EXPECT_TRUE(m.done_clean(&report)) << report;
    }
}
