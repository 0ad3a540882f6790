// ext4 directories kept inside the inode, on volumes made by mke2fs -O inline_data with 256-byte
// slots and mounted from a memory disk: a new directory's size, links and listing, the listing
// positions, growth into the "system.data" value only when it gains more than one least record
// (else the move to a one-block directory), deletion of the first record, the emptiness test
// of a directory without a parent field, entries whose record runs past their area, a move to a
// block on a full volume, renames between inline parents, and e2fsck -fn clean afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/namei.h>
#include <vorel/task_work.h>
#include <vorel/mbcache.h>
#include <vorel/timekeeping.h>

#include "ext4_env.h"
#include "../../../fs/ext4/xattr.h"
#include "../../shared/signal_queue.h"

using namespace vorel;
using namespace ext4_test;
namespace ei = ext4_images;

namespace {

struct ext4_inline_dirs : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        timespec64 now = {1700000000, 0};
        ASSERT_EQ(do_settimeofday64(&now), 0);
        if (!mb_entry_cache)
            ASSERT_EQ(mbcache_init(), 0);
    }
};

constexpr const char *MNT = "/e4inl";
// 256-byte slots with 32 extra bytes: the attribute area holds 96 bytes, and a "data" value
// can take up to 68 of them.
const char *hashed_options = "-t ext4 -b 4096 -I 256 -m 0 -O inline_data,dir_index,^has_journal";
const char *linear_options = "-t ext4 -b 4096 -I 256 -m 0 -O inline_data,^dir_index,^has_journal";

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

stat_attrs stat_of(const std::string &rel)
{
    stat_attrs st = {};
    EXPECT_EQ(init_stat(p(rel).c_str(), &st, 0), 0) << rel;
    return st;
}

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

bool is_inline(inode *i) { return (EXT4_I(i)->i_flags & EXT4_INLINE_DATA_FL) && EXT4_I(i)->i_inline_off; }

struct listed {
    std::string name;
    loff_t pos;
    u64 ino;
};

struct collector {
    dir_context ctx;
    std::vector<listed> *out;
};

bool collect(dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned)
{
    auto *c = reinterpret_cast<collector *>(ctx);
    c->out->push_back({std::string(name, size_t(len)), pos, ino});
    return true;
}

// The listing of a directory through the VFS: 0 and the names, or the error.
int list(const std::string &rel, std::vector<listed> *out)
{
    struct file *f = filp_open(p(rel).c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    collector c = {};
    c.ctx.actor = collect;
    c.out = out;
    int err = iterate_dir(f, &c.ctx);
    // A second call past the end adds nothing.
    if (!err)
        err = iterate_dir(f, &c.ctx);
    close_now(f);
    return err;
}

std::vector<std::string> names(const std::string &rel)
{
    std::vector<listed> l;
    EXPECT_EQ(list(rel, &l), 0) << rel;
    std::vector<std::string> n;
    for (const listed &e : l)
        n.push_back(e.name);
    return n;
}

bool holds(const std::vector<std::string> &v, const std::string &s)
{
    for (const std::string &x : v)
        if (x == s)
            return true;
    return false;
}

// The raw 60-byte block-map area of an inode and its buffer (the caller releases it).
char *block_area(inode *i, ext4_iloc *iloc)
{
    EXPECT_EQ(ext4_get_inode_loc(i, iloc), 0);
    return reinterpret_cast<char *>(ext4_raw_inode(iloc)->i_block);
}

struct mounted {
    image_disk disk;
    std::string path;
    int err;
    explicit mounted(const std::vector<uint8_t> &img, const std::string &image_path) : disk(img), path(image_path)
    {
        register_types();
        int e = init_mkdir(MNT, 0755);
        EXPECT_TRUE(e == 0 || e == -EEXIST) << e;
        test_log::clear();
        err = init_mount("/dev/e4", MNT, "ext4", 0, nullptr);
    }
    bool done_clean(std::string *report)
    {
        {
            as_user_task u;
            EXPECT_EQ(init_umount(MNT, 0), 0);
            task_work_run();
        }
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

std::string debugfs(const std::string &image, const std::string &cmd)
{
    return ei::command_output("debugfs -R '" + cmd + "' " + image + " 2>&1");
}

} // namespace

TEST_F(ext4_inline_dirs, a_new_directory_is_inline_with_size_60_and_two_links)
{
    fresh v(8192, hashed_options);
    mounted m(v.img, v.path);
    ASSERT_EQ(m.err, 0) << test_log::text();
    unsigned root_links = stat_of("").nlink;
    ASSERT_EQ(init_mkdir(p("d").c_str(), 0755), 0);
    stat_attrs st = stat_of("d");
    EXPECT_EQ(st.size, 60u);
    EXPECT_EQ(st.nlink, 2u);
    inode *d = inode_of("d");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(is_inline(d));
    EXPECT_EQ(EXT4_I(d)->i_inline_size, 60u);
    // The parent number, then one unused record over the 56 bytes.
    ext4_iloc iloc = {};
    char *area = block_area(d, &iloc);
    EXPECT_EQ(le32_to_cpu(*reinterpret_cast<le32 *>(area)), 2u);
    auto *de = reinterpret_cast<ext4_dir_entry_2 *>(area + 4);
    EXPECT_EQ(le32_to_cpu(de->inode), 0u);
    EXPECT_EQ(le16_to_cpu(de->rec_len), 56u);
    brelse(iloc.bh);
    iput(d);
    // Hash order on this volume: "." and ".." in the order of their hashes.
    std::vector<std::string> n = names("d");
    std::sort(n.begin(), n.end());
    EXPECT_EQ(n, (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(stat_of("").nlink, root_links + 1);
    std::string report;
    ASSERT_TRUE(m.done_clean(&report)) << report;
    std::string s = debugfs(v.path, "stat /d");
    EXPECT_NE(s.find("Size of inline data: 60"), std::string::npos) << s;
}

TEST_F(ext4_inline_dirs, listing_positions_are_0_12_and_24_on)
{
    fresh v(8192, linear_options);
    mounted m(v.img, v.path);
    ASSERT_EQ(m.err, 0) << test_log::text();
    ASSERT_EQ(init_mkdir(p("d").c_str(), 0755), 0);
    ASSERT_EQ(create("d/ab"), 0);
    ASSERT_EQ(create("d/cdefg"), 0);
    std::vector<listed> l;
    ASSERT_EQ(list("d", &l), 0);
    ASSERT_EQ(l.size(), 4u);
    inode *d = inode_of("d");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(l[0].name, ".");
    EXPECT_EQ(l[0].pos, 0);
    EXPECT_EQ(l[0].ino, d->i_ino);
    EXPECT_EQ(l[1].name, "..");
    EXPECT_EQ(l[1].pos, 12);
    EXPECT_EQ(l[1].ino, 2u);
    EXPECT_EQ(l[2].name, "ab");
    EXPECT_EQ(l[2].pos, 24);
    // "ab" takes a 12-byte record at contents offset 4; the next starts at 16, position 36.
    EXPECT_EQ(l[3].name, "cdefg");
    EXPECT_EQ(l[3].pos, 36);
    iput(d);
    std::string report;
    EXPECT_TRUE(m.done_clean(&report)) << report;
}

// Fills the 56 bytes with four 12-byte records, after an attribute of value_len bytes has taken
// part of the attribute area; then adds a fifth name.
void fill_and_add(const char *options, size_t value_len, bool expect_growth, unsigned expect_inline_size)
{
    SCOPED_TRACE(value_len);
    fresh v(8192, options);
    mounted m(v.img, v.path);
    ASSERT_EQ(m.err, 0) << test_log::text();
    ASSERT_EQ(init_mkdir(p("d").c_str(), 0755), 0);
    inode *d = inode_of("d");
    ASSERT_NE(d, nullptr);
    if (value_len) {
        std::string value(value_len, 'v');
        ASSERT_EQ(ext4_xattr_set(d, EXT4_XATTR_INDEX_USER, "x", value.data(), value.size(), 0), 0);
    }
    for (int k = 0; k < 4; k++)
        ASSERT_EQ(create("d/n" + std::to_string(k)), 0) << k;
    EXPECT_TRUE(is_inline(d));
    EXPECT_EQ(stat_of("d").size, 60u);
    ASSERT_EQ(create("d/n4"), 0);
    if (expect_growth) {
        EXPECT_TRUE(is_inline(d));
        EXPECT_EQ(EXT4_I(d)->i_inline_size, expect_inline_size);
        EXPECT_EQ(stat_of("d").size, u64(expect_inline_size));
    } else {
        EXPECT_FALSE(is_inline(d));
        EXPECT_EQ(stat_of("d").size, 4096u);
        // ".", ".." and the entries moved into block 0, the new name added there.
        buffer_head *bh = ext4_read_dirblock(d, 0, DIRENT);
        ASSERT_FALSE(IS_ERR(bh));
        auto *de = reinterpret_cast<ext4_dir_entry_2 *>(bh->b_data);
        EXPECT_EQ(de->name_len, 1);
        EXPECT_EQ(de->name[0], '.');
        brelse(bh);
    }
    std::vector<std::string> n = names("d");
    EXPECT_EQ(n.size(), 7u);
    for (int k = 0; k < 5; k++)
        EXPECT_TRUE(holds(n, "n" + std::to_string(k))) << k;
    EXPECT_TRUE(holds(n, ".") && holds(n, ".."));
    // Lookups find every name.
    for (int k = 0; k < 5; k++)
        EXPECT_NE(stat_of("d/n" + std::to_string(k)).ino, 0u);
    iput(d);
    std::string report;
    ASSERT_TRUE(m.done_clean(&report)) << report;
    std::string s = debugfs(v.path, "stat /d");
    if (expect_growth)
        EXPECT_NE(s.find("Size of inline data: " + std::to_string(expect_inline_size)), std::string::npos) << s;
    else
        EXPECT_EQ(s.find("Size of inline data"), std::string::npos) << s;
    std::string ls = debugfs(v.path, "ls /d");
    for (int k = 0; k < 5; k++)
        EXPECT_NE(ls.find("n" + std::to_string(k)), std::string::npos) << ls;
}

TEST_F(ext4_inline_dirs, a_full_directory_grows_into_the_attribute_only_for_more_than_12_bytes)
{
    // 96-byte area: header 4, the "data" entry 20, the end 4; a user attribute "x" takes an entry
    // of 20 and its value rounded to 4.  The value "data" may take is 48 - that.
    fill_and_add(hashed_options, 0, true, 60 + 68);
    fill_and_add(hashed_options, 32, true, 60 + 16);
    fill_and_add(hashed_options, 36, false, 0);
    fill_and_add(linear_options, 40, false, 0);
}

TEST_F(ext4_inline_dirs, deleting_the_first_entry_keeps_a_zero_inode_record)
{
    fresh v(8192, linear_options);
    mounted m(v.img, v.path);
    ASSERT_EQ(m.err, 0) << test_log::text();
    ASSERT_EQ(init_mkdir(p("d").c_str(), 0755), 0);
    ASSERT_EQ(create("d/first"), 0);
    ASSERT_EQ(create("d/second"), 0);
    ASSERT_EQ(init_unlink(p("d/first").c_str()), 0);
    inode *d = inode_of("d");
    ASSERT_NE(d, nullptr);
    ext4_iloc iloc = {};
    char *area = block_area(d, &iloc);
    auto *de = reinterpret_cast<ext4_dir_entry_2 *>(area + 4);
    EXPECT_EQ(le32_to_cpu(de->inode), 0u);
    EXPECT_EQ(le16_to_cpu(de->rec_len), 16u); // "first" needed 8 + 5 rounded to 16
    auto *next = reinterpret_cast<ext4_dir_entry_2 *>(area + 4 + 16);
    EXPECT_EQ(std::string(next->name, next->name_len), "second");
    brelse(iloc.bh);
    EXPECT_EQ(names("d"), (std::vector<std::string>{".", "..", "second"}));
    // A directory holding names is not empty; emptied, it goes.
    EXPECT_EQ(init_rmdir(p("d").c_str()), -ENOTEMPTY);
    ASSERT_EQ(init_unlink(p("d/second").c_str()), 0);
    iput(d);
    EXPECT_EQ(init_rmdir(p("d").c_str()), 0);
    std::string report;
    EXPECT_TRUE(m.done_clean(&report)) << report;
}

TEST_F(ext4_inline_dirs, a_directory_without_its_parent_field_is_not_empty)
{
    fresh v(8192, linear_options);
    mounted m(v.img, v.path);
    ASSERT_EQ(m.err, 0) << test_log::text();
    ASSERT_EQ(init_mkdir(p("d").c_str(), 0755), 0);
    inode *d = inode_of("d");
    ASSERT_NE(d, nullptr);
    int has_inline = 1;
    EXPECT_TRUE(empty_inline_dir(d, &has_inline));
    EXPECT_EQ(has_inline, 1);
    ext4_iloc iloc = {};
    char *area = block_area(d, &iloc);
    le32 saved = *reinterpret_cast<le32 *>(area);
    *reinterpret_cast<le32 *>(area) = cpu_to_le32(0);
    test_log::clear();
    EXPECT_FALSE(empty_inline_dir(d, &has_inline));
    EXPECT_NE(test_log::text().find("bad inline directory (dir #" + std::to_string(d->i_ino) + ") - no `..'"),
              std::string::npos)
        << test_log::text();
    *reinterpret_cast<le32 *>(area) = saved;
    brelse(iloc.bh);
    iput(d);
    std::string report;
    EXPECT_TRUE(m.done_clean(&report)) << report;
}

// An entry whose record runs past its area: listing and lookup stop with the entry check's
// report, nothing in the inode changes.
void record_past_area(bool in_value)
{
    SCOPED_TRACE(in_value);
    test_log::expect_report("bad entry in directory");
    fresh v(8192, linear_options);
    mounted m(v.img, v.path);
    ASSERT_EQ(m.err, 0) << test_log::text();
    ASSERT_EQ(init_mkdir(p("d").c_str(), 0755), 0);
    for (int k = 0; k < (in_value ? 6 : 1); k++)
        ASSERT_EQ(create("d/n" + std::to_string(k)), 0) << k;
    inode *d = inode_of("d");
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(is_inline(d));
    ASSERT_EQ(EXT4_I(d)->i_inline_size, in_value ? 128u : 60u);
    ext4_iloc iloc = {};
    char *area = block_area(d, &iloc);
    char *base = in_value ? static_cast<char *>(ext4_get_inline_xattr_pos(d, &iloc)) : area + 4;
    unsigned area_size = in_value ? 68 : 56;
    // The area's first record: its length now reaches 4 bytes past the area.
    auto *de = reinterpret_cast<ext4_dir_entry_2 *>(base);
    std::string victim(de->name, de->name_len);
    ASSERT_NE(le32_to_cpu(de->inode), 0u);
    de->rec_len = ext4_rec_len_to_disk(area_size + 4, 65536);
    std::vector<char> before(area, area + 60), before_value(base, base + area_size);
    test_log::clear();
    std::vector<listed> l;
    EXPECT_EQ(list("d", &l), 0);
    EXPECT_NE(test_log::text().find("bad entry in directory"), std::string::npos) << test_log::text();
    for (const listed &e : l)
        EXPECT_NE(e.name, victim);
    test_log::clear();
    // The name is looked up in the directory itself, not in the name cache.
    ext4_lookup_name fname = {};
    fname.name = reinterpret_cast<const u8 *>(victim.data());
    fname.len = u32(victim.size());
    ext4_dir_entry_2 *found = nullptr;
    int has_inline = 1;
    buffer_head *fbh = ext4_find_inline_entry(d, &fname, &found, &has_inline);
    EXPECT_EQ(PTR_ERR(fbh), -EFSCORRUPTED);
    if (!IS_ERR_OR_NULL(fbh))
        brelse(fbh);
    EXPECT_NE(test_log::text().find("bad entry in directory"), std::string::npos) << test_log::text();
    // Adding meets the record too, and nothing is written.
    EXPECT_EQ(create("d/zz"), -EFSCORRUPTED);
    EXPECT_EQ(std::memcmp(before.data(), area, 60), 0);
    EXPECT_EQ(std::memcmp(before_value.data(), base, area_size), 0);
    brelse(iloc.bh);
    iput(d);
    as_user_task u;
    EXPECT_EQ(init_umount(MNT, 0), 0);
    task_work_run();
    flush_delayed_fput();
    rcu_barrier();
}

TEST_F(ext4_inline_dirs, a_record_past_its_area_stops_listing_and_lookup)
{
    record_past_area(false);
    record_past_area(true);
}

TEST_F(ext4_inline_dirs, a_move_to_a_block_on_a_full_volume_keeps_the_directory_inline)
{
    fresh v(4096, linear_options);
    mounted m(v.img, v.path);
    ASSERT_EQ(m.err, 0) << test_log::text();
    ASSERT_EQ(init_mkdir(p("d").c_str(), 0755), 0);
    inode *d = inode_of("d");
    ASSERT_NE(d, nullptr);
    // The attribute area is taken, so the directory cannot grow inside the inode.
    std::string value(40, 'v');
    ASSERT_EQ(ext4_xattr_set(d, EXT4_XATTR_INDEX_USER, "x", value.data(), value.size(), 0), 0);
    for (int k = 0; k < 4; k++)
        ASSERT_EQ(create("d/n" + std::to_string(k)), 0) << k;
    // A file takes every free block.
    struct file *f = filp_open(p("fill").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_FALSE(IS_ERR(f));
    std::vector<char> chunk(65536, 'f');
    loff_t pos = 0;
    for (;;) {
        vorel::ssize_t n = kernel_write(f, chunk.data(), chunk.size(), &pos);
        if (n <= 0)
            break;
    }
    vfs_fsync(f, 0);
    close_now(f);
    ext4_iloc iloc = {};
    char *area = block_area(d, &iloc);
    std::vector<char> before(area, area + 60);
    brelse(iloc.bh);
    EXPECT_EQ(create("d/n4"), -ENOSPC);
    EXPECT_TRUE(is_inline(d));
    EXPECT_EQ(stat_of("d").size, 60u);
    area = block_area(d, &iloc);
    EXPECT_EQ(std::memcmp(before.data(), area, 60), 0);
    brelse(iloc.bh);
    std::vector<std::string> n = names("d");
    EXPECT_EQ(n, (std::vector<std::string>{".", "..", "n0", "n1", "n2", "n3"}));
    iput(d);
    // Room again: the move goes through.
    ASSERT_EQ(init_unlink(p("fill").c_str()), 0);
    EXPECT_EQ(create("d/n4"), 0);
    EXPECT_EQ(names("d").size(), 7u);
    std::string report;
    EXPECT_TRUE(m.done_clean(&report)) << report;
}

TEST_F(ext4_inline_dirs, a_directory_moved_between_inline_parents_names_its_new_parent)
{
    fresh v(8192, hashed_options);
    mounted m(v.img, v.path);
    ASSERT_EQ(m.err, 0) << test_log::text();
    ASSERT_EQ(init_mkdir(p("a").c_str(), 0755), 0);
    ASSERT_EQ(init_mkdir(p("b").c_str(), 0755), 0);
    ASSERT_EQ(init_mkdir(p("a/c").c_str(), 0755), 0);
    ASSERT_EQ(create("a/c/f"), 0);
    EXPECT_EQ(filename_renameat2(AT_FDCWD, getname_kernel(p("a/c").c_str()), AT_FDCWD,
                                 getname_kernel(p("b/c").c_str()), 0),
              0);
    inode *c = inode_of("b/c");
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(is_inline(c));
    ext4_iloc iloc = {};
    char *area = block_area(c, &iloc);
    EXPECT_EQ(u64(le32_to_cpu(*reinterpret_cast<le32 *>(area))), stat_of("b").ino);
    brelse(iloc.bh);
    iput(c);
    EXPECT_EQ(stat_of("a").nlink, 2u);
    EXPECT_EQ(stat_of("b").nlink, 3u);
    std::vector<std::string> left = names("a");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".", ".."}));
    // A rename within one inline directory.
    EXPECT_EQ(filename_renameat2(AT_FDCWD, getname_kernel(p("b/c/f").c_str()), AT_FDCWD,
                                 getname_kernel(p("b/c/g").c_str()), 0),
              0);
    std::vector<std::string> n = names("b/c");
    EXPECT_TRUE(holds(n, "g") && !holds(n, "f"));
    EXPECT_EQ(init_rmdir(p("a").c_str()), 0);
    std::string report;
    ASSERT_TRUE(m.done_clean(&report)) << report;
    std::string ls = debugfs(v.path, "ls /b/c");
    EXPECT_NE(ls.find("g"), std::string::npos) << ls;
}
