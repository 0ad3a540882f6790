// The in-memory file-system library on the booted kernel, over instances of "libfs_test"
// (tests/shared/libfs_fs.h): the link counts and time stamps of link, unlink, rmdir, rename
// and exchange, the refusals of lookup, rmdir and rename, statfs, the super-block filler's
// table rules and the pinned internal mount.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tests/shared/libfs_fs.h>
#include <tests/shared/printk_capture.h>
#include <vorel/blkdev.h>
#include <vorel/statfs.h>
#include <uapi/vorel/fcntl.h>

#include "mount_env.h"

using namespace vorel;
using libfs_fs::find;
using libfs_fs::make;

namespace {

// A mounted instance, pinned for the test's body and dropped again.
struct instance {
    vfsmount *mnt = nullptr;
    int count = 0;
    // The mount fills itself from libfs_fs::files as it stands at this moment, so a test that
    // wants files sets that pointer before it creates the instance.
    instance()
    {
        libfs_fs::register_type();
        EXPECT_EQ(simple_pin_fs(&libfs_fs::type, &mnt, &count), 0);
    }
    ~instance()
    {
        simple_release_fs(&mnt, &count);
        mount_test::drain();
    }
    dentry *root() const { return mnt->mnt_root; }
};

bool same_time(timespec64 a, timespec64 b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// One directory operation: the inodes it touches (null where the case has none) and the call.
struct link_scene {
    // The order of these four must agree with before and after in link_case and with the array in
    // the test, because the counts are matched by position.
    inode *victim, *old_dir, *new_dir, *replaced;
    // Holds the call ready without running it, so that the counts can be checked first. The
    // lambdas capture by value, since the builder's locals are gone by then.
    std::function<int()> op;
    // The inode whose change time the directories' times must equal (link and unlink).
    inode *tied;
    std::vector<dentry *> refs; // the scene's references, dropped after the call
};

struct link_case {
    const char *name;
    std::function<link_scene(dentry *root)> build;
    int before[4], after[4]; // victim, old parent, new parent, replaced; -1: not in the case
};

int nlink_of(inode *i) { return i ? int(inode_nlink(i)) : -1; }

} // namespace

TEST(libfs, directory_operations_keep_link_counts_and_tie_their_times_together)
{
    const link_case cases[] = {
        {"link",
         [](dentry *root) {
             // A directory starts with 2 links, its name and its own ".", and a file in it adds
             // none. The name l has no inode until simple_link gives it that of f, which takes the
             // file from 1 to 2.
             dentry *dir = make(root, "d", S_IFDIR | 0755), *f = make(dir, "f", S_IFREG | 0644);
             dentry *l = d_alloc_name(dir, "l");
             return link_scene{d_inode(f), d_inode(dir), nullptr, nullptr,
                               [=] { return simple_link(f, d_inode(dir), l); }, d_inode(f), {dir, f, l}};
         },
         {1, 2, -1, -1},
         {2, 2, -1, -1}},
        {"unlink",
         [](dentry *root) {
             dentry *dir = make(root, "d", S_IFDIR | 0755), *f = make(dir, "f", S_IFREG | 0644);
             return link_scene{d_inode(f), d_inode(dir), nullptr, nullptr,
                               [=] { return simple_unlink(d_inode(dir), f); }, d_inode(f), {dir, f}};
         },
         {1, 2, -1, -1},
         {0, 2, -1, -1}},
        {"rmdir of an empty directory",
         [](dentry *root) {
             // The ".." of the subdirectory adds a link to the parent, hence 3 before and 2 after.
             // The removed directory loses both its name and its ".", so it drops from 2 to 0.
             dentry *dir = make(root, "d", S_IFDIR | 0755), *sub = make(dir, "s", S_IFDIR | 0755);
             return link_scene{d_inode(sub), d_inode(dir), nullptr, nullptr,
                               [=] { return simple_rmdir(d_inode(dir), sub); }, d_inode(sub), {dir, sub}};
         },
         {2, 3, -1, -1},
         {0, 2, -1, -1}},
        {"rename of a directory to another parent",
         [](dentry *root) {
             // The link of the ".." in x moves along with it: a goes from 3 to 2 and b from 2 to
             // 3, while x keeps its 2.
             dentry *a = make(root, "a", S_IFDIR | 0755), *b = make(root, "b", S_IFDIR | 0755);
             dentry *x = make(a, "x", S_IFDIR | 0755), *to = d_alloc_name(b, "x");
             return link_scene{d_inode(x), d_inode(a), d_inode(b), nullptr, [=] {
                                   return simple_rename(&nop_mnt_idmap, d_inode(a), x, d_inode(b), to, 0);
                               }, nullptr, {a, b, x, to}};
         },
         {2, 3, 2, -1},
         {2, 2, 3, -1}},
        {"rename of a directory over an empty directory",
         [](dentry *root) {
             // Here b loses the ".." of y and gains that of x, so it stays at 3. The old parent a
             // falls to 2, and the replaced y falls to 0.
             dentry *a = make(root, "a", S_IFDIR | 0755), *b = make(root, "b", S_IFDIR | 0755);
             dentry *x = make(a, "x", S_IFDIR | 0755), *y = make(b, "y", S_IFDIR | 0755);
             return link_scene{d_inode(x), d_inode(a), d_inode(b), d_inode(y), [=] {
                                   return simple_rename(&nop_mnt_idmap, d_inode(a), x, d_inode(b), y, 0);
                               }, nullptr, {a, b, x, y}};
         },
         {2, 3, 3, 2},
         {2, 2, 3, 0}},
        {"exchange of a directory with a file across parents",
         [](dentry *root) {
             // The parent a gets a file for a directory and loses a link, and b gains one the
             // other way round. The counts of x and f stay, since both keep a name.
             dentry *a = make(root, "a", S_IFDIR | 0755), *b = make(root, "b", S_IFDIR | 0755);
             dentry *x = make(a, "x", S_IFDIR | 0755), *f = make(b, "f", S_IFREG | 0644);
             return link_scene{d_inode(x), d_inode(a), d_inode(b), d_inode(f), [=] {
                                   return simple_rename(&nop_mnt_idmap, d_inode(a), x, d_inode(b), f, RNF_EXCHANGE);
                               }, nullptr, {a, b, x, f}};
         },
         {2, 3, 2, 1},
         {2, 2, 3, 1}},
    };
    fs_test::run([&] {
        for (const link_case &c : cases) {
            SCOPED_TRACE(c.name);
            instance fs;
            inode *root_dir = d_inode(fs.root());
            // The builder adds names below the root, so it runs under the root's lock. The
            // operation itself runs later, under the lock of old_dir.
            inode_lock(root_dir);
            link_scene s = c.build(fs.root());
            inode_unlock(root_dir);
            inode *all[4] = {s.victim, s.old_dir, s.new_dir, s.replaced};
            for (int k = 0; k < 4; k++)
                EXPECT_EQ(nlink_of(all[k]), c.before[k]) << "before, inode " << k;
            for (inode *i : all)
                if (i)
                    ihold(i); // the caller's references keep them readable afterwards
            inode_lock(s.old_dir);
            EXPECT_EQ(s.op(), 0);
            inode_unlock(s.old_dir);
            for (int k = 0; k < 4; k++)
                EXPECT_EQ(nlink_of(all[k]), c.after[k]) << "after, inode " << k;
            // The times the operation gives one value are equal, not merely close.
            for (inode *dir : {s.old_dir, s.new_dir})
                if (dir)
                    EXPECT_TRUE(same_time(inode_get_ctime(dir), inode_get_mtime(dir)));
            if (s.tied)
                EXPECT_TRUE(same_time(inode_get_ctime(s.tied), inode_get_ctime(s.old_dir)));
            // Two sets of references go back here: the scene's dentries, and then the ihold taken
            // above on each inode that is present.
            for (dentry *d : s.refs)
                dput(d);
            for (inode *i : all)
                if (i)
                    iput(i);
        }
    });
}

TEST(libfs, lookups_rmdir_and_rename_refuse_what_they_cannot_do)
{
    fs_test::run([] {
        instance fs;
        dentry *root = fs.root();
        inode *dir = d_inode(root);
        inode_lock(dir);
        // A name of 256 bytes is too long; 255 is a miss hashed as negative.
        dentry *longest = d_alloc_name(root, std::string(256, 'n').c_str());
        EXPECT_EQ(simple_lookup(dir, longest, 0), ERR_PTR<dentry>(-ENAMETOOLONG));
        dput(longest);
        dentry *miss = d_alloc_name(root, std::string(255, 'm').c_str());
        // Null means success here: the dentry passed in is the one to use, now hashed without an
        // inode.
        EXPECT_EQ(simple_lookup(dir, miss, 0), nullptr);
        EXPECT_FALSE(d_unhashed(miss));
        EXPECT_TRUE(d_really_is_negative(miss));
        // This flag keeps the missed name from staying cached once it is unused. The last dput
        // then discards it, which the check at the end of the test relies on.
        EXPECT_NE(miss->d_flags & DF_NO_CACHE, 0u);

        // Only positive children keep a directory from being removed.
        dentry *sub = make(root, "sub", S_IFDIR | 0755);
        dentry *neg = d_alloc_name(sub, "neg");
        EXPECT_EQ(simple_lookup(d_inode(sub), neg, 0), nullptr);
        dentry *f = make(sub, "f", S_IFREG | 0644);
        EXPECT_EQ(simple_rmdir(dir, sub), -ENOTEMPTY);
        // simple_unlink lowers the link count but does not take the inode off the name. Until
        // d_delete has run, f would still count as a positive child and the second rmdir would
        // fail too.
        EXPECT_EQ(simple_unlink(d_inode(sub), f), 0);
        d_delete(f); // as the unlink call does after the slot
        dput(f);
        EXPECT_EQ(simple_rmdir(dir, sub), 0);
        dput(neg);
        dput(sub);

        // A whiteout is not a rename this library makes.
        dentry *a = make(root, "a", S_IFREG | 0644), *b = d_alloc_name(root, "b");
        EXPECT_EQ(simple_rename(&nop_mnt_idmap, dir, a, dir, b, 4), -EINVAL);
        dput(a);
        dput(b);
        inode_unlock(dir);

        // The missed name is gone with its last reference.
        dput(miss);
        EXPECT_EQ(find(root, std::string(255, 'm')), nullptr);
        EXPECT_EQ(find(root, "neg"), nullptr);
    });
}

TEST(libfs, statfs_reports_the_library_totals_and_the_device_as_id)
{
    fs_test::run([] {
        instance fs;
        super_block *sb = fs.root()->d_sb;
        // The real device number is put back right after the call, as the super block goes on to
        // be torn down with it.
        u32 dev = sb->s_dev;
        // The id holds the low 8 bits of the minor, the major from bit 8 and the rest of the minor
        // from bit 20: 0x45 + 0x1200 + 0x300000 = 0x301245. A minor above 0xff makes both of its
        // parts show.
        sb->s_dev = MKDEV(0x12, 0x345);
        kstatfs st;
        kstatfs zero = {};
        st = zero;
        EXPECT_EQ(simple_statfs(fs.root(), &st), 0);
        sb->s_dev = dev;
        EXPECT_EQ(st.f_type, libfs_fs::MAGIC);
        EXPECT_EQ(st.f_bsize, 4096);
        EXPECT_EQ(st.f_namelen, 255u);
        EXPECT_EQ(st.f_fsid.val[0], 0x301245u);
        EXPECT_EQ(st.f_fsid.val[1], 0u);
        EXPECT_EQ(st.f_blocks, 0u);
        EXPECT_EQ(st.f_files, 0u);
    });
}

namespace {
constexpr file_ops table_fops = {};
} // namespace

TEST(libfs, fill_super_makes_the_root_and_numbers_the_files_by_their_index)
{
    fs_test::run([] {
        {
            // Skipped records and an early end: the root alone.
            const simple_file_entry files[] = {{nullptr}, {nullptr}, {nullptr}, {""}, {"never", &table_fops, 0644}};
            // Set before the instance, whose constructor runs the filler. The array is declared
            // first, so it outlives the mount made in this block.
            libfs_fs::files = files;
            instance fs;
            inode *root = d_inode(fs.root());
            EXPECT_EQ(root->i_ino, 1u);
            EXPECT_EQ(root->i_mode, S_IFDIR | 0755);
            EXPECT_EQ(inode_nlink(root), 2u);
            EXPECT_EQ(root->i_op, &simple_dir_inode_operations);
            EXPECT_EQ(fs.root()->d_sb->s_op, &simple_super_operations);
            EXPECT_EQ(fs.root()->d_sb->s_magic, libfs_fs::MAGIC);
            EXPECT_EQ(fs.root()->d_sb->s_blocksize, 4096u);
            EXPECT_EQ(fs.root()->d_sb->s_time_gran, 1u);
            // The three null names are passed over and the empty one ends the table, so "never"
            // behind it is not made.
            EXPECT_TRUE(hlist_empty(&fs.root()->d_children));
        }
        {
            // A file at index 1 is warned about and still made.
            const simple_file_entry files[] = {
                {nullptr}, {"one", &table_fops, 0644}, {"two", &table_fops, 0400}, {nullptr}, {"four", &table_fops, 0600}, {""}};
            libfs_fs::files = files;
            // Cleared before the mount, so that the warning looked for below comes from this one.
            test_log::clear();
            instance fs;
            EXPECT_NE(test_log::plain().find("simple_fill_super: libfs_test passed in a files arraywith an index of 1!"),
                      std::string::npos)
                << test_log::plain();
            // A skipped record still uses up its number: "four" gets 4 although the null name at
            // index 3 makes no file.
            struct {
                const char *name;
                u64 ino;
                umode_t mode;
            } want[] = {{"one", 1, S_IFREG | 0644}, {"two", 2, S_IFREG | 0400}, {"four", 4, S_IFREG | 0600}};
            for (auto &w : want) {
                SCOPED_TRACE(w.name);
                dentry *d = find(fs.root(), w.name);
                ASSERT_NE(d, nullptr);
                ASSERT_TRUE(simple_positive(d));
                EXPECT_EQ(d_inode(d)->i_ino, w.ino);
                EXPECT_EQ(d_inode(d)->i_mode, w.mode);
                EXPECT_EQ(d_inode(d)->i_fop, &table_fops);
            }
            // The file "one" has taken number 1 as well, which is the clash that the warning is
            // about; the root keeps its number.
            EXPECT_EQ(d_inode(fs.root())->i_ino, 1u);
        }
        // The arrays were locals of the blocks above, so the shared pointer must not be left on
        // one of them for the next mount to read.
        libfs_fs::files = nullptr;
    });
}

TEST(libfs, pinning_twice_mounts_once_and_the_last_release_drops_the_mount)
{
    fs_test::run([] {
        libfs_fs::register_type();
        int before = libfs_fs::instances();
        vfsmount *mnt = nullptr;
        int count = 0;
        ASSERT_EQ(simple_pin_fs(&libfs_fs::type, &mnt, &count), 0);
        vfsmount *first = mnt;
        // With mnt already set, the pin just raises the count, so one more instance is expected
        // below and not two.
        ASSERT_EQ(simple_pin_fs(&libfs_fs::type, &mnt, &count), 0);
        EXPECT_EQ(mnt, first);
        EXPECT_EQ(count, 2);
        EXPECT_EQ(libfs_fs::instances(), before + 1);
        simple_release_fs(&mnt, &count);
        EXPECT_EQ(mnt, first);
        EXPECT_EQ(count, 1);
        simple_release_fs(&mnt, &count);
        EXPECT_EQ(mnt, nullptr);
        EXPECT_EQ(count, 0);
        // The instance count is read after the drain, because the teardown may not be finished
        // when the last release returns.
        mount_test::drain();
        EXPECT_EQ(libfs_fs::instances(), before);
    });
}
