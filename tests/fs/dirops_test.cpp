// Creating, linking, removing and renaming names over dirfs trees: the system calls as a table
// of calls, results and trees afterwards; the generic checks (sticky directories, append-only
// and immutable victims, names the file system renamed, mount points by namespace, link-count
// limits, device-node privileges); delegations met under the locks and waited for outside
// them; the -ESTALE retry; concurrent renames, creators and lookups; opens that create,
// truncate or refuse; unnamed temporary files; atomic open; and bad input that leaves the tree
// as it was.
#include "dirops_env.h"

#include <vorel/blkdev.h>
#include <vorel/fsnotify.h>

using namespace vorel;
using namespace dirops_test;

namespace {

struct dirops : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

long mkdir_(const std::string &n, umode_t mode = 0755) { return sc(sys_mkdir, ua(n), mode); }
long mknod_(const std::string &n, unsigned mode, unsigned dev = 0) { return sc(sys_mknod, ua(n), mode, dev); }
long unlink_(const std::string &n) { return sc(sys_unlink, ua(n)); }
long rmdir_(const std::string &n) { return sc(sys_rmdir, ua(n)); }
long rename_(const std::string &a, const std::string &b) { return sc(sys_rename, ua(a), ua(b)); }
long renameat2_(const std::string &a, const std::string &b, unsigned flags)
{
    return sc(sys_renameat2, fdarg(AT_FDCWD), ua(a), fdarg(AT_FDCWD), ua(b), flags);
}
long link_(const std::string &a, const std::string &b) { return sc(sys_link, ua(a), ua(b)); }
long symlink_(const std::string &target, const std::string &n) { return sc(sys_symlink, ua(target), ua(n)); }
long open_(const std::string &n, int flags, umode_t mode = 0644) { return ksys_open(u(n), flags, mode); }
void close_(long fd) { ksys_close(unsigned(fd)); }

// Renames by kernel names, for workers (which have no user memory of the test's).
int rename_kernel(const char *a, const char *b)
{
    filename *from = getname_kernel(a), *to = getname_kernel(b);
    int err = filename_renameat2(AT_FDCWD, from, AT_FDCWD, to, 0);
    putname(to);
    putname(from);
    return err;
}

struct file *file_of(long fd)
{
    struct file *f = fget_raw(unsigned(fd));
    if (f)
        fput(f);
    return f;
}

// The base tree: /d (directory) with /d/f, /f, /e (empty directory), /g another link of /f.
void base(tree &)
{
    ASSERT_EQ(mkdir_("d"), 0);
    ASSERT_EQ(mknod_("d/f", S_IFREG | 0644), 0);
    ASSERT_EQ(mknod_("f", S_IFREG | 0644), 0);
    ASSERT_EQ(mkdir_("e"), 0);
    ASSERT_EQ(link_("f", "g"), 0);
}

} // namespace

// Each call against the base tree: its result and the names it adds and removes.
TEST_F(dirops, entry_points_as_a_table)
{
    struct row {
        const char *what;
        std::function<long()> call;
        long want;
        std::vector<std::string> added, removed;
    };
    dirops_test::run([] {
        std::vector<row> rows = {
            {"mkdir of a missing name with a trailing slash", [] { return mkdir_("new/"); }, 0, {"/new"}, {}},
            {"mknod of a file under such a name", [] { return mknod_("nreg/", S_IFREG | 0644); }, -ENOENT, {}, {}},
            {"mknod over an existing name", [] { return mknod_("f", S_IFREG | 0644); }, -EEXIST, {}, {}},
            {"mkdir over an existing name", [] { return mkdir_("d"); }, -EEXIST, {}, {}},
            {"mkdir of \".\"", [] { return mkdir_("."); }, -EEXIST, {}, {}},
            {"rmdir of \".\"", [] { return rmdir_("."); }, -EINVAL, {}, {}},
            {"rmdir of \"d/.\"", [] { return rmdir_("d/."); }, -EINVAL, {}, {}},
            {"rmdir of \"..\"", [] { return rmdir_("d/.."); }, -ENOTEMPTY, {}, {}},
            {"rmdir of the root", [] { return rmdir_("/"); }, -EBUSY, {}, {}},
            {"rmdir of a non-empty directory", [] { return rmdir_("d"); }, -ENOTEMPTY, {}, {}},
            {"rmdir of a file", [] { return rmdir_("f"); }, -ENOTDIR, {}, {}},
            {"rmdir of an empty directory", [] { return rmdir_("e/"); }, 0, {}, {"/e"}},
            {"unlink of \"file/\"", [] { return unlink_("f/"); }, -ENOTDIR, {}, {}},
            {"unlink of a directory", [] { return unlink_("d"); }, -EISDIR, {}, {}},
            {"unlink of \"..\"", [] { return unlink_(".."); }, -EISDIR, {}, {}},
            {"unlink of a missing name", [] { return unlink_("nope"); }, -ENOENT, {}, {}},
            {"unlinkat with 0x100", [] { return sc(sys_unlinkat, fdarg(AT_FDCWD), ua("f"), 0x100); }, -EINVAL, {}, {}},
            {"unlinkat with AT_REMOVEDIR", [] { return sc(sys_unlinkat, fdarg(AT_FDCWD), ua("e"), AT_REMOVEDIR); },
             0, {}, {"/e"}},
            {"unlink of a file", [] { return unlink_("d/f"); }, 0, {}, {"/d/f"}},
            {"mknod with a directory type", [] { return mknod_("x", S_IFDIR | 0755); }, -EPERM, {}, {}},
            {"mknod with type 0xe000", [] { return mknod_("x", 0xe000 | 0644); }, -EINVAL, {}, {}},
            {"mknod with type 0 makes a file", [] { return mknod_("x", 0644); }, 0, {"/x"}, {}},
            {"mknod of a FIFO", [] { return mknod_("p", S_IFIFO | 0644); }, 0, {"/p"}, {}},
            {"a directory renamed into itself", [] { return rename_("d", "d/sub"); }, -EINVAL, {}, {}},
            {"a directory renamed into its own child", [] { return rename_("/", "d/sub"); }, -EBUSY, {}, {}},
            {"a child renamed onto its own parent", [] { return rename_("d/f", "d"); }, -ENOTEMPTY, {}, {}},
            {"exchange with no-replace", [] { return renameat2_("f", "d", RNF_EXCHANGE | RNF_NOREPLACE); }, -EINVAL,
             {}, {}},
            {"exchange with whiteout", [] { return renameat2_("f", "d", RNF_EXCHANGE | RNF_WHITEOUT); }, -EINVAL, {},
             {}},
            {"unknown rename flags", [] { return renameat2_("f", "h", 0x8); }, -EINVAL, {}, {}},
            {"no-replace over an existing name", [] { return renameat2_("f", "d/f", RNF_NOREPLACE); }, -EEXIST, {},
             {}},
            {"no-replace onto \"..\"", [] { return renameat2_("f", "..", RNF_NOREPLACE); }, -EEXIST, {}, {}},
            {"rename of \".\"", [] { return rename_(".", "h"); }, -EBUSY, {}, {}},
            {"rename onto another link of the same inode", [] { return rename_("f", "g"); }, 0, {}, {}},
            {"rename of a file to a new name", [] { return rename_("f", "d/h"); }, 0, {"/d/h"}, {"/f"}},
            {"rename of a file over a file", [] { return rename_("g", "d/f"); }, 0, {}, {"/g"}},
            {"rename of a directory over an empty one", [] { return rename_("d", "e"); }, 0,
             {"/e/f"}, {"/d", "/d/f"}},
            {"rename of a directory over a non-empty one", [] { return rename_("e", "d"); }, -ENOTEMPTY, {}, {}},
            {"rename of a directory over a file", [] { return rename_("e", "f"); }, -ENOTDIR, {}, {}},
            {"rename of a file over a directory", [] { return rename_("f", "e"); }, -EISDIR, {}, {}},
            {"rename of \"file/\"", [] { return rename_("f/", "h"); }, -ENOTDIR, {}, {}},
            {"rename of a file to \"name/\"", [] { return rename_("f", "h/"); }, -ENOTDIR, {}, {}},
            {"rename of a directory to \"name/\"", [] { return rename_("e", "h/"); }, 0, {"/h"}, {"/e"}},
            {"exchange of a file and a directory", [] { return renameat2_("f", "d", RNF_EXCHANGE); }, 0,
             {"/f/f"}, {"/d/f"}},
            {"exchange with a missing name", [] { return renameat2_("f", "h", RNF_EXCHANGE); }, -ENOENT, {}, {}},
            {"link of a directory", [] { return link_("d", "h"); }, -EPERM, {}, {}},
            {"link onto an existing name", [] { return link_("f", "d/f"); }, -EEXIST, {}, {}},
            {"linkat with unknown flags", [] { return sc(sys_linkat, fdarg(AT_FDCWD), ua("f"), fdarg(AT_FDCWD),
                                                         ua("h"), 0x100); }, -EINVAL, {}, {}},
            {"linkat of an empty name without ATF_EMPTY_PATH", [] { return sc(sys_linkat, fdarg(AT_FDCWD), ua(""),
                                                                            fdarg(AT_FDCWD), ua("h"), 0); },
             -ENOENT, {}, {}},
            {"symlink", [] { return symlink_("nowhere", "s"); }, 0, {"/s"}, {}},
            {"symlinkat with an empty target", [] { return symlink_("", "s"); }, -ENOENT, {}, {}},
            {"symlink under a file", [] { return symlink_("x", "f/s"); }, -ENOTDIR, {}, {}},
            {"mkdirat from a bad descriptor", [] { return sc(sys_mkdirat, 99, ua("h"), 0755); }, -EBADF, {}, {}},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            tree t;
            base(t);
            auto before = snapshot(t.R);
            EXPECT_EQ(r.call(), r.want);
            auto after = snapshot(t.R);
            for (const std::string &n : r.added) {
                EXPECT_EQ(before.count(n), 0u) << n;
                EXPECT_EQ(after.count(n), 1u) << n;
            }
            for (const std::string &n : r.removed) {
                EXPECT_EQ(before.count(n), 1u) << n;
                EXPECT_EQ(after.count(n), 0u) << n;
            }
            if (r.added.empty() && r.removed.empty())
                EXPECT_EQ(before, after);
            EXPECT_TRUE(locks_free_below(t.R));
            EXPECT_FALSE(in_lookup_below(t.R));
            EXPECT_EQ(real_mount(t.mnt())->mnt_writers, 0);
        }
    });
}

// Link counts follow the operations: a directory's count is 2 plus its subdirectories, a
// file's its names; a removed directory is dead, so nothing is created in it any more.
TEST_F(dirops, link_counts_and_dead_directories)
{
    dirops_test::run([] {
        tree t;
        base(t);
        EXPECT_EQ(inode_nlink(t.R->d_inode), 4u); // ".", "..", d, e
        EXPECT_EQ(inode_nlink(t.ino("f")), 2u);
        ASSERT_EQ(rename_("e", "d/e"), 0);
        EXPECT_EQ(inode_nlink(t.R->d_inode), 3u);
        EXPECT_EQ(inode_nlink(t.ino("d")), 3u);
        inode *f = t.ino("f");
        ihold(f);
        ASSERT_EQ(unlink_("f"), 0);
        EXPECT_EQ(inode_nlink(f), 1u);
        ASSERT_EQ(unlink_("g"), 0);
        EXPECT_EQ(inode_nlink(f), 0u);
        iput(f);

        // A working directory that was removed takes no new names.
        path p;
        ASSERT_EQ(kern_path("d/e", 0, &p), 0);
        inode *e = p.dentry->d_inode;
        ASSERT_EQ(rmdir_("d/e"), 0);
        EXPECT_TRUE(e->i_flags & INF_DEAD);
        set_fs_pwd(current->fs, &p);
        path_put(&p);
        EXPECT_EQ(mkdir_("x"), -ENOENT);
        EXPECT_EQ(open_("y", O_CREAT | O_RDWR), -ENOENT);
        path top = {t.mnt(), t.R};
        set_fs_pwd(current->fs, &top);
    });
}

// The generic checks of removal and creation.
TEST_F(dirops, sticky_append_only_immutable_and_renamed_names)
{
    dirops_test::run([] {
        tree t;
        ASSERT_EQ(mkdir_("s", 01777), 0);
        t.ino("s")->i_mode = S_IFDIR | 01777; // the umask took the write bits
        {
            as_user owner(1000, 1000);
            ASSERT_EQ(mknod_("s/v", S_IFREG | 0666), 0);
            ASSERT_EQ(mknod_("s/w", S_IFREG | 0666), 0);
        }
        {
            as_user other(2000, 2000);
            EXPECT_EQ(unlink_("s/v"), -EPERM);
            EXPECT_EQ(rename_("s/v", "s/z"), -EPERM);
        }
        {
            as_user other_with_fowner(2000, 2000, cap(CAP_FOWNER));
            EXPECT_EQ(unlink_("s/w"), 0);
        }
        {
            as_user owner(1000, 1000);
            EXPECT_EQ(unlink_("s/v"), 0);
        }

        ASSERT_EQ(mknod_("a", S_IFREG | 0644), 0);
        ASSERT_EQ(mknod_("i", S_IFREG | 0644), 0);
        ASSERT_EQ(mknod_("r", S_IFREG | 0644), 0);
        t.ino("a")->i_flags |= INF_APPEND;
        t.ino("i")->i_flags |= INF_IMMUTABLE;
        for (const char *n : {"a", "i"}) {
            SCOPED_TRACE(n);
            EXPECT_EQ(unlink_(n), -EPERM);
            EXPECT_EQ(rename_(n, "z"), -EPERM);
            EXPECT_EQ(link_(n, "z"), -EPERM);
        }
        dentry *r = t.at("r");
        dentry_lock(r);
        r->d_flags |= DF_FS_RENAMED;
        dentry_unlock(r);
        EXPECT_EQ(unlink_("r"), -EBUSY);
        EXPECT_EQ(rename_("r", "z"), -EBUSY);
        dentry_lock(r);
        r->d_flags &= ~DF_FS_RENAMED;
        dentry_unlock(r);
        // An append-only directory keeps its names.
        ASSERT_EQ(mkdir_("ad"), 0);
        ASSERT_EQ(mknod_("ad/x", S_IFREG | 0644), 0);
        t.ino("ad")->i_flags |= INF_APPEND;
        EXPECT_EQ(unlink_("ad/x"), -EPERM);
        for (const char *n : {"a", "i", "ad"})
            t.ino(n)->i_flags &= ~(INF_APPEND | INF_IMMUTABLE);
        EXPECT_EQ(unlink_("a"), 0);
        EXPECT_EQ(unlink_("i"), 0);
    });
}

// A directory that is a mount point of the caller's namespace stays; one mounted only in
// another namespace is removed and its mounts are detached.
TEST_F(dirops, mount_points_by_namespace)
{
    dirops_test::run([] {
        tree t;
        ASSERT_EQ(mkdir_("here"), 0);
        ASSERT_EQ(mkdir_("there"), 0);
        ASSERT_EQ(mknod_("file", S_IFREG | 0644), 0);
        mount_ref b = fs_test::mount(&testfs_type);
        vorel::mount *sub = new_mount(b.sb);
        ASSERT_EQ(attach(t.root, t.at("here"), sub), 0);
        EXPECT_EQ(rmdir_("here"), -EBUSY);
        EXPECT_EQ(rename_("here", "x"), -EBUSY);
        EXPECT_EQ(rename_("there", "here"), -EBUSY);

        // Another namespace whose root mount is the same instance, with a mount on /there.
        test_ns other;
        vorel::mount *other_root = new_mount(t.a.sb);
        set_root(other, other_root);
        vorel::mount *sub2 = new_mount(b.sb);
        ASSERT_EQ(attach(other_root, t.at("there"), sub2), 0);
        dentry *there = dget(t.at("there"));
        EXPECT_TRUE(d_mountpoint(there));
        EXPECT_EQ(rmdir_("there"), 0);
        EXPECT_FALSE(d_mountpoint(there));
        EXPECT_TRUE(cant_mount(there));
        EXPECT_FALSE(mnt_has_parent(sub2));
        dput(there);
        EXPECT_EQ(t.at("there"), nullptr);

        umount_all(other_root);
        umount_all(sub);
        drain();
        unmount(b);
    });
}

// A super block's link-count limit: link, mkdir, and renames of directories across parents.
TEST_F(dirops, link_count_limit)
{
    dirops_test::run([] {
        tree t;
        base(t); // f has 2 links, the root 4
        t.a.sb->s_max_links = 4;
        EXPECT_EQ(link_("f", "l3"), 0);
        EXPECT_EQ(link_("f", "l4"), 0);
        EXPECT_EQ(link_("f", "l5"), -EMLINK);
        EXPECT_EQ(mkdir_("x"), -EMLINK);
        EXPECT_EQ(mkdir_("d/x"), 0);
        EXPECT_EQ(rename_("d/x", "x"), -EMLINK);
        EXPECT_EQ(rename_("d/x", "d/y"), 0); // same directory: no new link
        EXPECT_EQ(rename_("d/f", "h"), 0);   // a file adds no link to its directory
        EXPECT_EQ(renameat2_("h", "d/y", RNF_EXCHANGE), -EMLINK);
        t.a.sb->s_max_links = 0;
        EXPECT_EQ(rename_("d/y", "x"), 0);
    });
}

// Device nodes: a character device numbered 0 (a whiteout) needs no capability, any other
// device capability 27; the user's device number is decoded.
TEST_F(dirops, device_nodes_and_numbers)
{
    EXPECT_EQ(new_decode_dev(0x45612378), MKDEV(0x123, 0x45678));
    EXPECT_EQ(new_decode_dev(0x0801), MKDEV(8, 1));
    dirops_test::run([] {
        tree t;
        {
            ASSERT_EQ(mkdir_("u"), 0);
            t.ino("u")->i_mode = S_IFDIR | 0777;
            as_user nobody(1000, 1000);
            EXPECT_EQ(mknod_("u/w", S_IFCHR | 0600, 0), 0);
            EXPECT_EQ(mknod_("u/c", S_IFCHR | 0600, 0x45612378), -EPERM);
            EXPECT_EQ(mknod_("u/b", S_IFBLK | 0600, 0x801), -EPERM);
            EXPECT_EQ(mknod_("u/p", S_IFIFO | 0600, 0x801), 0);
        }
        {
            as_user maker(1000, 1000, cap(CAP_MKNOD));
            EXPECT_EQ(mknod_("u/c", S_IFCHR | 0600, 0x45612378), 0);
        }
        EXPECT_EQ(t.ino("u/c")->i_rdev, MKDEV(0x123, 0x45678));
        EXPECT_EQ(t.ino("u/w")->i_rdev, 0u);
        EXPECT_EQ(t.ino("u/p")->i_rdev, 0u);
        EXPECT_EQ(t.ino("u/p")->i_mode, S_IFIFO | 0600);
        // The mode word is cut to 16 bits; the umask applies to the permission bits.
        EXPECT_EQ(mknod_("m", 0x10000 | S_IFREG | 0777), 0);
        EXPECT_EQ(t.ino("m")->i_mode, S_IFREG | 0755);
    });
}

// linkat by descriptor: an empty name links the descriptor's file, but only for the opener's
// own credentials or with capability 2; links across mounts are refused.
TEST_F(dirops, linkat_empty_path_and_mounts)
{
    dirops_test::run([] {
        tree t;
        base(t);
        long fd;
        {
            as_user opener(1000, 1000);
            fd = open_("f", O_RDONLY);
            ASSERT_GE(fd, 0);
        }
        {
            as_user caller(2000, 2000, all_caps & ~cap(CAP_DAC_READ_SEARCH));
            EXPECT_EQ(sc(sys_linkat, fdarg(int(fd)), ua(""), fdarg(AT_FDCWD), ua("h"), ATF_EMPTY_PATH), -ENOENT);
        }
        EXPECT_EQ(t.at("h"), nullptr);
        {
            as_user caller(2000, 2000, cap(CAP_DAC_READ_SEARCH));
            EXPECT_EQ(sc(sys_linkat, fdarg(int(fd)), ua(""), fdarg(AT_FDCWD), ua("h"), ATF_EMPTY_PATH), -EACCES);
        }
        EXPECT_EQ(sc(sys_linkat, fdarg(int(fd)), ua(""), fdarg(AT_FDCWD), ua("h"), ATF_EMPTY_PATH), 0);
        EXPECT_EQ(t.ino("h"), t.ino("f"));
        close_(fd);

        // A symbolic link is linked itself unless AT_SYMLINK_FOLLOW says otherwise.
        ASSERT_EQ(symlink_("f", "s"), 0);
        EXPECT_EQ(sc(sys_linkat, fdarg(AT_FDCWD), ua("s"), fdarg(AT_FDCWD), ua("s2"), 0), 0);
        EXPECT_EQ(t.ino("s2"), t.ino("s"));
        EXPECT_EQ(sc(sys_linkat, fdarg(AT_FDCWD), ua("s"), fdarg(AT_FDCWD), ua("s3"), ATF_SYMLINK_FOLLOW), 0);
        EXPECT_EQ(t.ino("s3"), t.ino("f"));

        mount_ref b = fs_test::mount(&dirfs_type);
        vorel::mount *sub = new_mount(b.sb);
        ASSERT_EQ(attach(t.root, t.at("e"), sub), 0);
        EXPECT_EQ(link_("f", "e/f"), -EXDEV);
        EXPECT_EQ(rename_("f", "e/f"), -EXDEV);
        EXPECT_EQ(mknod_("e/f", S_IFREG | 0644), 0);
        EXPECT_EQ(link_("e/f", "x"), -EXDEV);
        EXPECT_EQ(unlink_("e/f"), 0);
        umount_all(sub);
        drain();
        unmount(b);
    });
}

// Operations that meet a delegation fail with -EWOULDBLOCK and the inode in the slot; the
// entry points wait for the break with nothing held and retry.
TEST_F(dirops, delegations_are_waited_for_outside_the_locks)
{
    dirops_test::run([] {
        tree t;
        base(t);
        inode *dir = t.R->d_inode;
        {
            lease l(dir);
            path p;
            dentry *d = start_creating_path(AT_FDCWD, "n", &p, 0);
            ASSERT_FALSE(IS_ERR(d));
            int count = atomic_read(&dir->i_count);
            inode *slot = nullptr;
            EXPECT_EQ(vfs_create(&nop_mnt_idmap, d, S_IFREG | 0644, &slot), -EWOULDBLOCK);
            EXPECT_EQ(slot, dir);
            EXPECT_EQ(atomic_read(&dir->i_count), count + 1);
            EXPECT_TRUE(d_is_negative(d));
            end_creating_path(&p, d);
            // The holder keeps it: the wait forces it off once the break time has passed, and
            // drops the slot's reference.
            unsigned long start = jiffies;
            EXPECT_EQ(break_deleg_wait(&slot), 0);
            EXPECT_GE(long(jiffies - start), long(lease_break_time) * long(HZ));
            EXPECT_EQ(slot, nullptr);
            EXPECT_FALSE(l.held());
            EXPECT_EQ(atomic_read(&dir->i_count), count);
            EXPECT_TRUE(locks_free_below(t.R));
            EXPECT_EQ(real_mount(t.mnt())->mnt_writers, 0);
        }
        {
            // A creation through the calls meets the kept delegation, waits outside the locks
            // until it is forced off, and then goes through.
            lease l(dir);
            unsigned long start = jiffies;
            EXPECT_EQ(mkdir_("n"), 0);
            EXPECT_GE(long(jiffies - start), long(lease_break_time) * long(HZ));
            EXPECT_NE(t.at("n"), nullptr);
            EXPECT_FALSE(l.held());
            EXPECT_TRUE(locks_free_below(t.R));
            EXPECT_EQ(real_mount(t.mnt())->mnt_writers, 0);
        }

        // The holder gives the delegation back once the caller holds no directory lock (the
        // last reference of a name the failed attempt looked up goes after the unlock, before
        // the wait): the wait succeeds and the retry goes through.
        struct op {
            const char *what;
            inode *leased;
            std::function<long()> call;
            int refs; // what the operation itself changes in the leased inode's count
        };
        inode *f = t.ino("f");
        inode *df = t.ino("d/f");
        std::vector<op> ops = {
            {"mkdir", dir, [] { return mkdir_("n1"); }, 0},
            {"mknod", dir, [] { return mknod_("n2", S_IFREG | 0644); }, 0},
            {"symlink", dir, [] { return symlink_("x", "n3"); }, 0},
            {"link", f, [] { return link_("f", "n4"); }, 1},
            {"unlink", f, [] { return unlink_("g"); }, -1},
            {"rename", df, [] { return rename_("d/f", "n5"); }, 0},
            {"rmdir", dir, [] { return rmdir_("e"); }, 0},
        };
        for (const op &o : ops) {
            SCOPED_TRACE(o.what);
            lease l(o.leased);
            int base = atomic_read(&o.leased->i_count);
            bool given_back = false;
            ctl.on_last_put = [&](const dentry *) {
                // Only once the operation met the delegation (the slot holds the inode) and
                // the caller has unlocked.
                if (!l.held() || atomic_read(&o.leased->i_count) <= base || !locks_free_below(t.R))
                    return;
                l.take_back();
                given_back = true;
            };
            EXPECT_EQ(o.call(), 0);
            EXPECT_TRUE(given_back);
            ctl.on_last_put = nullptr;
            EXPECT_EQ(atomic_read(&o.leased->i_count), base + o.refs);
        }
        EXPECT_NE(t.at("n1"), nullptr);
        EXPECT_NE(t.at("n5"), nullptr);
        EXPECT_EQ(t.at("e"), nullptr);
    });
}

// -ESTALE from the file system is retried exactly once, with revalidation.
TEST_F(dirops, estale_is_retried_once)
{
    dirops_test::run([] {
        tree t;
        ctl.estale_left = 1;
        EXPECT_EQ(mknod_("a", S_IFREG | 0644), 0);
        EXPECT_EQ(ctl.create_calls, 2);
        ctl = {};
        ctl.estale_left = 2;
        EXPECT_EQ(mknod_("b", S_IFREG | 0644), -ESTALE);
        EXPECT_EQ(ctl.create_calls, 2);
        EXPECT_EQ(t.at("b"), nullptr);
        EXPECT_TRUE(locks_free_below(t.R));
    });
}

// Renames a/x to b/y and b/z to a/w at once: the second waits on the rename mutex while the
// first holds both directories, and both end with the tree consistent.
TEST_F(dirops, crossing_renames_do_not_deadlock)
{
    dirops_test::run([] {
        tree t;
        ASSERT_EQ(mkdir_("a"), 0);
        ASSERT_EQ(mkdir_("b"), 0);
        ASSERT_EQ(mkdir_("a/x"), 0);
        ASSERT_EQ(mknod_("b/z", S_IFREG | 0644), 0);
        completion gate;
        init_completion(&gate);
        ctl.rename_gate = &gate;
        workers w;
        worker &w1 = w.spawn(), &w2 = w.spawn();
        long r1 = 1, r2 = 1;
        // The workers share the test's fs context and namespace through the names they use.
        fs_struct *fs = current->fs;
        mnt_namespace *ns = current->nsproxy->mnt_ns;
        auto in_tree = [fs, ns](std::function<void()> body) {
            return [fs, ns, body] {
                fs_struct *old = current->fs;
                mnt_namespace *old_ns = current->nsproxy->mnt_ns;
                current->fs = fs;
                current->nsproxy->mnt_ns = ns;
                body();
                current->fs = old;
                current->nsproxy->mnt_ns = old_ns;
            };
        };
        path pa, pb;
        ASSERT_EQ(kern_path("a", 0, &pa), 0);
        ASSERT_EQ(kern_path("b", 0, &pb), 0);
        workers::start(w1, in_tree([&] { r1 = rename_kernel("a/x", "b/y"); }));
        settle();
        EXPECT_EQ(ctl.rename_calls, 1);
        workers::start(w2, in_tree([&] { r2 = rename_kernel("b/z", "a/w"); }));
        settle();
        EXPECT_TRUE(w2.busy);
        EXPECT_EQ(ctl.rename_calls, 1);
        EXPECT_TRUE(mutex_is_locked(&t.a.sb->s_vfs_rename_mutex));
        complete_all(&gate);
        settle();
        EXPECT_FALSE(w1.busy);
        EXPECT_FALSE(w2.busy);
        EXPECT_EQ(r1, 0);
        EXPECT_EQ(r2, 0);
        auto m = snapshot(t.R);
        EXPECT_EQ(m.count("/b/y"), 1u);
        EXPECT_EQ(m.count("/a/w"), 1u);
        EXPECT_EQ(m.count("/a/x"), 0u);
        EXPECT_EQ(m.count("/b/z"), 0u);
        EXPECT_EQ(inode_nlink(pa.dentry->d_inode), 2u);
        EXPECT_EQ(inode_nlink(pb.dentry->d_inode), 3u);
        EXPECT_FALSE(mutex_is_locked(&t.a.sb->s_vfs_rename_mutex));
        EXPECT_TRUE(locks_free_below(t.R));
        path_put(&pa);
        path_put(&pb);
    });
}

// Name changes on a frozen instance wait for the thaw (each takes the first freeze level with
// its mount write access), then complete; a plain open of an existing name does not wait.
TEST_F(dirops, name_changes_wait_while_the_instance_is_frozen)
{
    dirops_test::run([] {
        tree t;
        ASSERT_EQ(mkdir_("d"), 0);
        ASSERT_EQ(mkdir_("e"), 0);
        ASSERT_EQ(mknod_("f", S_IFREG | 0644), 0);
        ASSERT_EQ(mknod_("r", S_IFREG | 0644), 0);
        ASSERT_EQ(mknod_("v", S_IFREG | 0644), 0);
        fs_struct *fs = current->fs;
        auto named = [](const char *n) { return getname_kernel(n); };
        struct change {
            const char *what;
            std::function<long()> call;
            const char *added, *removed;
        };
        const change changes[] = {
            {"mkdir", [&] { filename *n = named("m"); long e = filename_mkdirat(AT_FDCWD, n, 0755); putname(n); return e; },
             "/m", nullptr},
            {"mknod", [&] { filename *n = named("n"); long e = filename_mknodat(AT_FDCWD, n, S_IFREG | 0644, 0); putname(n); return e; },
             "/n", nullptr},
            {"symlink", [&] { filename *a = named("f"), *b = named("s"); long e = filename_symlinkat(a, AT_FDCWD, b); putname(b); putname(a); return e; },
             "/s", nullptr},
            {"link", [&] { filename *a = named("f"), *b = named("l"); long e = filename_linkat(AT_FDCWD, a, AT_FDCWD, b, 0); putname(b); putname(a); return e; },
             "/l", nullptr},
            {"unlink", [&] { filename *n = named("v"); long e = filename_unlinkat(AT_FDCWD, n); putname(n); return e; },
             nullptr, "/v"},
            {"rmdir", [&] { filename *n = named("e"); long e = filename_rmdir(AT_FDCWD, n); putname(n); return e; },
             nullptr, "/e"},
            {"rename", [&] { return long(rename_kernel("r", "d/r")); }, "/d/r", "/r"},
            {"open creating", [&] {
                 struct file *f = filp_open("c", O_CREAT | O_RDWR, 0644);
                 if (IS_ERR(f))
                     return PTR_ERR(f);
                 fput(f);
                 return 0L;
             },
             "/c", nullptr},
        };
        for (const change &c : changes) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(freeze_super(t.a.sb, FREEZE_BY_USER, nullptr), 0);
            // An open that changes nothing goes on while frozen.
            struct file *ro = filp_open("f", O_RDONLY, 0);
            ASSERT_FALSE(IS_ERR_OR_NULL(ro));
            fput(ro);
            workers w;
            worker &changer = w.spawn();
            long ret = 1;
            workers::start(changer, [&] {
                fs_struct *old = current->fs;
                current->fs = fs;
                ret = c.call();
                current->fs = old;
            });
            settle();
            EXPECT_TRUE(changer.busy) << "the change waits for the thaw";
            auto before = snapshot(t.R);
            if (c.added)
                EXPECT_EQ(before.count(c.added), 0u);
            if (c.removed)
                EXPECT_EQ(before.count(c.removed), 1u);
            ASSERT_EQ(thaw_super(t.a.sb, FREEZE_BY_USER, nullptr), 0);
            settle();
            EXPECT_FALSE(changer.busy);
            EXPECT_EQ(ret, 0);
            auto after = snapshot(t.R);
            if (c.added)
                EXPECT_EQ(after.count(c.added), 1u);
            if (c.removed)
                EXPECT_EQ(after.count(c.removed), 0u);
        }
        ASSERT_TRUE(sb_start_write_trylock(t.a.sb)) << "every change left the first level";
        sb_end_write(t.a.sb);
    });
}

// Two creators of one name: the first creates it (FMODE_CREATED) under the exclusive
// directory lock, the second waits for that lock and opens what was created.
TEST_F(dirops, two_creators_of_one_name)
{
    dirops_test::run([] {
        tree t;
        completion gate;
        init_completion(&gate);
        ctl.create_gate = &gate;
        workers w;
        worker &w1 = w.spawn(), &w2 = w.spawn();
        struct file *f1 = nullptr, *f2 = nullptr;
        fs_struct *fs = current->fs;
        auto open_in_tree = [fs](struct file **out) {
            return [fs, out] {
                fs_struct *old = current->fs;
                current->fs = fs;
                *out = filp_open("n", O_CREAT | O_RDWR, 0644);
                current->fs = old;
            };
        };
        workers::start(w1, open_in_tree(&f1));
        settle();
        EXPECT_EQ(ctl.create_calls, 1);
        workers::start(w2, open_in_tree(&f2));
        settle();
        EXPECT_TRUE(w2.busy);
        complete_all(&gate);
        settle();
        ASSERT_FALSE(IS_ERR_OR_NULL(f1));
        ASSERT_FALSE(IS_ERR_OR_NULL(f2));
        EXPECT_EQ(ctl.create_calls, 1);
        EXPECT_TRUE(f1->f_mode & FMODE_CREATED);
        EXPECT_FALSE(f2->f_mode & FMODE_CREATED);
        EXPECT_EQ(f1->f_inode, f2->f_inode);
        EXPECT_EQ(f1->f_inode, t.ino("n"));
        fput(f1);
        fput(f2);
    });
}

// Opens without O_CREAT look names up under the shared directory lock: two lookups of
// different names in one directory are inside the file system at once.
TEST_F(dirops, plain_opens_share_the_directory_lock)
{
    dirops_test::run([] {
        tree t;
        completion gate;
        init_completion(&gate);
        ctl.lookup_gate = &gate;
        workers w;
        worker &w1 = w.spawn(), &w2 = w.spawn();
        struct file *f1 = nullptr, *f2 = nullptr;
        fs_struct *fs = current->fs;
        auto open_in_tree = [fs](const char *name, struct file **out) {
            return [fs, name, out] {
                fs_struct *old = current->fs;
                current->fs = fs;
                *out = filp_open(name, O_RDONLY, 0);
                current->fs = old;
            };
        };
        workers::start(w1, open_in_tree("a", &f1));
        workers::start(w2, open_in_tree("b", &f2));
        settle();
        EXPECT_EQ(ctl.lookups_inside, 2);
        complete_all(&gate);
        settle();
        EXPECT_EQ(ctl.most_lookups_inside, 2);
        EXPECT_EQ(f1, ERR_PTR<struct file>(-ENOENT));
        EXPECT_EQ(f2, ERR_PTR<struct file>(-ENOENT));
        EXPECT_FALSE(in_lookup_below(t.R));
    });
}

// Opening by name, as the checks of the open path decide.
TEST_F(dirops, open_by_name_as_a_table)
{
    struct row {
        const char *what;
        const char *name;
        int flags;
        long want; // 0: opens
        std::function<void(tree &)> setup;
    };
    dirops_test::run([] {
        std::vector<row> rows = {
            {"O_CREAT|O_EXCL on an existing file", "f", O_CREAT | O_EXCL | O_RDWR, -EEXIST, nullptr},
            {"O_CREAT|O_EXCL on a dangling symbolic link", "dl", O_CREAT | O_EXCL | O_RDWR, -EEXIST, nullptr},
            {"O_CREAT on a dangling symbolic link creates its target", "dl", O_CREAT | O_RDWR, 0, nullptr},
            {"O_CREAT on \"name/\"", "n/", O_CREAT | O_RDWR, -EISDIR, nullptr},
            {"O_CREAT on an existing directory", "d", O_CREAT | O_RDONLY, -EISDIR, nullptr},
            {"a directory for writing", "d", O_WRONLY, -EISDIR, nullptr},
            {"a file as a directory", "f/", O_RDONLY, -ENOTDIR, nullptr},
            {"O_DIRECTORY on a file", "f", O_RDONLY | O_DIRECTORY, -ENOTDIR, nullptr},
            {"a missing name", "n", O_RDONLY, -ENOENT, nullptr},
            {"a missing name with O_CREAT", "n", O_CREAT | O_RDWR, 0, nullptr},
            {"a FIFO with O_TRUNC", "p", O_WRONLY | O_TRUNC, 0, nullptr},
            {"a symbolic link with O_NOFOLLOW", "sl", O_RDONLY | O_NOFOLLOW, -ELOOP, nullptr},
            {"O_CREAT on a read-only mount, existing, read-only", "f", O_CREAT | O_RDONLY, 0,
             [](tree &t) { t.root->mnt.mnt_flags |= MNT_READONLY; }},
            {"O_CREAT on a read-only mount, missing", "n", O_CREAT | O_RDWR, -EROFS,
             [](tree &t) { t.root->mnt.mnt_flags |= MNT_READONLY; }},
            {"O_TRUNC on a read-only mount", "f", O_RDONLY | O_TRUNC, -EROFS,
             [](tree &t) { t.root->mnt.mnt_flags |= MNT_READONLY; }},
            {"O_TRUNC on a file whose writes are denied", "f", O_RDWR | O_TRUNC, -ETXTBSY,
             [](tree &t) { atomic_set(&t.ino("f")->i_writecount, -1); }},
            {"an append-only file for writing", "f", O_WRONLY, -EPERM,
             [](tree &t) { t.ino("f")->i_flags |= INF_APPEND; }},
            {"an append-only file with O_APPEND", "f", O_WRONLY | O_APPEND, 0,
             [](tree &t) { t.ino("f")->i_flags |= INF_APPEND; }},
            {"an append-only file with O_TRUNC", "f", O_WRONLY | O_APPEND | O_TRUNC, -EPERM,
             [](tree &t) { t.ino("f")->i_flags |= INF_APPEND; }},
            {"a device node on a nodev mount", "c", O_RDONLY, -EACCES,
             [](tree &t) { t.root->mnt.mnt_flags |= MNT_NODEV; }},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            tree t;
            base(t);
            ASSERT_EQ(symlink_("nowhere", "dl"), 0);
            ASSERT_EQ(symlink_("f", "sl"), 0);
            ASSERT_EQ(mknod_("p", S_IFIFO | 0666), 0);
            ASSERT_EQ(mknod_("c", S_IFCHR | 0666, 0x0501), 0);
            i_size_write(t.ino("p"), 10);
            i_size_write(t.ino("f"), 10);
            if (r.setup)
                r.setup(t);
            long fd = open_(r.name, r.flags, 0644);
            if (r.want == 0) {
                EXPECT_GE(fd, 0);
                if (fd >= 0)
                    close_(fd);
            } else {
                EXPECT_EQ(fd, r.want);
            }
            t.root->mnt.mnt_flags &= ~(MNT_READONLY | MNT_NODEV);
            EXPECT_EQ(i_size_read(t.ino("p")), 10);
            EXPECT_EQ(t.at("nowhere") != nullptr, std::string(r.what) == "O_CREAT on a dangling symbolic link creates its target");
            EXPECT_TRUE(locks_free_below(t.R));
            EXPECT_FALSE(in_lookup_below(t.R));
            EXPECT_EQ(real_mount(t.mnt())->mnt_writers, 0);
            atomic_set(&t.ino("f")->i_writecount, 0);
            t.ino("f")->i_flags &= ~INF_APPEND;
        }
    });
}

// Truncation at open goes through the attribute change; OPEN_NOATIME needs the owner.
TEST_F(dirops, open_truncates_and_checks_the_owner)
{
    dirops_test::run([] {
        tree t;
        base(t);
        inode *f = t.ino("f");
        i_size_write(f, 100);
        f->i_mtime_sec = 1;
        long fd = open_("f", O_RDWR | O_TRUNC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(i_size_read(f), 0);
        EXPECT_NE(f->i_mtime_sec, 1);
        EXPECT_EQ(atomic_read(&f->i_writecount), 1); // the open's own writer count only
        close_(fd);
        task_work_run();

        ASSERT_EQ(mknod_("mine", S_IFREG | 0666), 0);
        t.ino("mine")->i_mode = S_IFREG | 0666;
        {
            as_user other(2000, 2000);
            EXPECT_EQ(open_("mine", O_RDONLY | O_NO_ATIME), -EPERM);
            fd = open_("mine", O_RDONLY);
            EXPECT_GE(fd, 0);
            close_(fd);
        }
        fd = open_("mine", O_RDONLY | O_NO_ATIME);
        EXPECT_GE(fd, 0);
        close_(fd);
        // A new file is created with the caller's ids and the mode less the umask, and its
        // open checks no access (so a mode without write bits still gives a writable file).
        {
            as_user other(2000, 2000);
            t.R->d_inode->i_mode = S_IFDIR | 0777;
            fd = open_("new", O_CREAT | O_RDWR, 0444);
            EXPECT_GE(fd, 0);
            close_(fd);
        }
        inode *n = t.ino("new");
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->i_uid, 2000u);
        EXPECT_EQ(n->i_mode, S_IFREG | 0444);
    });
}

// Unnamed temporary files: linkable once without O_EXCL, never with it; a directory without
// the slot; the name "#" and the inode number.
TEST_F(dirops, temporary_files)
{
    dirops_test::run([] {
        tree t;
        long fd = open_(".", O_TEMP_FILE | O_DIRECTORY | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        struct file *f = file_of(fd);
        inode *i = f->f_inode;
        EXPECT_EQ(dcache_test::name_of(f->f_path.dentry), "#" + std::to_string(i->i_ino));
        EXPECT_EQ(inode_nlink(i), 0u);
        EXPECT_TRUE(i->i_state & IST_LINKABLE);
        auto link_fd = [](long fd, const char *n) {
            return sc(sys_linkat, fdarg(int(fd)), ua(""), fdarg(AT_FDCWD), ua(n), ATF_EMPTY_PATH);
        };
        EXPECT_EQ(link_fd(fd, "named"), 0);
        EXPECT_EQ(t.ino("named"), i);
        EXPECT_EQ(inode_nlink(i), 1u);
        EXPECT_FALSE(i->i_state & IST_LINKABLE);
        ASSERT_EQ(unlink_("named"), 0);
        EXPECT_EQ(link_fd(fd, "again"), -ENOENT);
        close_(fd);

        fd = open_(".", O_TEMP_FILE | O_DIRECTORY | O_RDWR | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(file_of(fd)->f_inode->i_state & IST_LINKABLE);
        EXPECT_EQ(link_fd(fd, "named"), -ENOENT);
        EXPECT_EQ(t.at("named"), nullptr);
        close_(fd);

        EXPECT_EQ(open_("nope", O_TEMP_FILE | O_DIRECTORY | O_RDWR, 0600), -ENOENT);
        ASSERT_EQ(mknod_("f", S_IFREG | 0644), 0);
        EXPECT_EQ(open_("f", O_TEMP_FILE | O_DIRECTORY | O_RDWR, 0600), -ENOTDIR);
        t.root->mnt.mnt_flags |= MNT_READONLY;
        EXPECT_EQ(open_(".", O_TEMP_FILE | O_DIRECTORY | O_RDWR, 0600), -EROFS);
        t.root->mnt.mnt_flags &= ~MNT_READONLY;
        EXPECT_EQ(real_mount(t.mnt())->mnt_writers, 0);
    });
    dirops_test::run([] {
        tree t(&dirfs_atomic_type);
        EXPECT_EQ(open_(".", O_TEMP_FILE | O_DIRECTORY | O_RDWR, 0600), -EOPNOTSUPP);
    });
}

// Atomic open: the file system's combined slot creates and opens; a slot that leaves the
// marker is a warning and -EIO; -ENOENT after a failed create check is the check's error;
// -EOPENSTALE is retried inside do_file_open.
TEST_F(dirops, atomic_open)
{
    dirops_test::run([] {
        tree t(&dirfs_atomic_type);
        struct file *f = filp_open("n", O_CREAT | O_RDWR, 0644);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_TRUE(f->f_mode & FMODE_CREATED);
        EXPECT_EQ(f->f_inode, t.ino("n"));
        EXPECT_EQ(ctl.atomic_calls, 1);
        EXPECT_EQ(ctl.create_calls, 0);
        fput(f);
        // An existing name: the slot leaves the open to the open path.
        f = filp_open("n", O_RDWR, 0);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_FALSE(f->f_mode & FMODE_CREATED);
        fput(f);
        EXPECT_EQ(filp_open("m", O_RDONLY, 0), ERR_PTR<struct file>(-ENOENT));

        {
            warn_capture w;
            ctl.atomic_leaves_marker = true;
            EXPECT_EQ(filp_open("x", O_CREAT | O_RDWR, 0644), ERR_PTR<struct file>(-EIO));
            EXPECT_EQ(w.traps, 1);
            ctl.atomic_leaves_marker = false;
        }
        {
            as_user other(2000, 2000);
            EXPECT_EQ(filp_open("y", O_CREAT | O_RDWR, 0644), ERR_PTR<struct file>(-EACCES));
        }
        ctl.openstale_left = 1;
        ctl.atomic_calls = 0;
        f = filp_open("z", O_CREAT | O_RDWR, 0644);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_EQ(ctl.atomic_calls, 2);
        fput(f);
        ctl.openstale_left = 3;
        EXPECT_EQ(filp_open("w", O_CREAT | O_RDWR, 0644), ERR_PTR<struct file>(-ESTALE));
        task_work_run(); // the final puts of the files above
        EXPECT_FALSE(in_lookup_below(t.R));
        EXPECT_TRUE(locks_free_below(t.R));
        EXPECT_EQ(real_mount(t.mnt())->mnt_writers, 0);

        // An in-kernel server's create of a looked-up name goes through the same slot.
        path p;
        dentry *d = start_creating_path(AT_FDCWD, "k", &p, 0);
        ASSERT_FALSE(IS_ERR(d));
        path kp = {p.mnt, d};
        f = dentry_create(&kp, O_CREAT | O_RDWR, 0644, current_cred());
        end_creating_path(&p, d);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_TRUE(f->f_mode & FMODE_CREATED);
        EXPECT_EQ(f->f_inode, t.ino("k"));
        fput(f);
    });
}

// The start and end routines kernel users call: names checked, parents locked and released,
// renames of found dentries with their trap rules.
TEST_F(dirops, start_and_end_routines)
{
    dirops_test::run([] {
        tree t;
        base(t);
        dentry *d = t.at("d");
        dcache_test::qname bad(d, "a/b"), dot(d, ".."), n(d, "k");
        EXPECT_EQ(start_creating(&nop_mnt_idmap, d, &bad), ERR_PTR<dentry>(-EACCES));
        EXPECT_EQ(start_removing_noperm(d, &dot), ERR_PTR<dentry>(-EACCES));
        EXPECT_EQ(start_removing(&nop_mnt_idmap, d, &n), ERR_PTR<dentry>(-ENOENT));
        dentry *k = start_creating(&nop_mnt_idmap, d, &n);
        ASSERT_FALSE(IS_ERR(k));
        EXPECT_FALSE(down_write_trylock(&d->d_inode->i_rwsem));
        EXPECT_EQ(vfs_create(&nop_mnt_idmap, k, 0644, nullptr), 0);
        end_dirop(k);
        EXPECT_TRUE(locks_free_below(t.R));
        k = t.at("d/k");
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(start_creating_dentry(d, k), ERR_PTR<dentry>(-EEXIST));
        EXPECT_EQ(start_removing_dentry(t.R, k), ERR_PTR<dentry>(-EINVAL));
        dentry *r = start_removing_dentry(d, k);
        ASSERT_EQ(r, k);
        EXPECT_EQ(vfs_unlink(&nop_mnt_idmap, d->d_inode, r, nullptr), 0);
        end_dirop(r);

        // A found dentry renamed under a new parent; a rename of a directory into its own
        // child is the trap.
        dentry *f = t.at("d/f");
        rename_request rd = {};
        rd.idmap = &nop_mnt_idmap;
        rd.new_parent = t.R;
        dcache_test::qname to(t.R, "moved");
        ASSERT_EQ(start_renaming_dentry(&rd, 0, f, &to), 0);
        EXPECT_EQ(rd.old_parent, d);
        EXPECT_EQ(vfs_rename(&rd), 0);
        end_renaming(&rd);
        EXPECT_EQ(t.at("moved"), f);
        EXPECT_TRUE(locks_free_below(t.R));
        EXPECT_FALSE(mutex_is_locked(&t.a.sb->s_vfs_rename_mutex));
        rename_request rd2 = {};
        rd2.idmap = &nop_mnt_idmap;
        rd2.new_parent = d;
        EXPECT_EQ(start_renaming_two_dentries(&rd2, f, t.at("e")), -EINVAL); // e is not in d
        rename_request rd3 = {};
        rd3.idmap = &nop_mnt_idmap;
        rd3.new_parent = d;
        dcache_test::qname into(d, "x");
        EXPECT_EQ(start_renaming_dentry(&rd3, 0, d, &into), -EINVAL);
        EXPECT_TRUE(locks_free_below(t.R));
        EXPECT_FALSE(mutex_is_locked(&t.a.sb->s_vfs_rename_mutex));
    });
}

// Bad names, modes, devices, flags and descriptors get their errors and leave the tree, the
// locks, the lookups and the mount's write count as they were.
TEST_F(dirops, bad_input_leaves_the_tree_as_it_was)
{
    dirops_test::run([] {
        tree t;
        base(t);
        std::string n255(255, 'a'), n256(256, 'a'), high = "\x80\xff\xc3";
        struct row {
            const char *what;
            std::function<long()> call;
            long want;
        };
        std::vector<row> rows = {
            {"mkdir of \"\"", [] { return mkdir_(""); }, -ENOENT},
            {"mkdir of \"..\"", [] { return mkdir_(".."); }, -EEXIST},
            {"mkdir of a 256-byte name", [&] { return mkdir_(n256); }, -ENAMETOOLONG},
            {"mknod of a 256-byte name", [&] { return mknod_(n256, S_IFREG | 0644); }, -ENAMETOOLONG},
            {"rmdir of \"\"", [] { return rmdir_(""); }, -ENOENT},
            {"unlink of \"\"", [] { return unlink_(""); }, -ENOENT},
            {"unlink of \".\"", [] { return unlink_("."); }, -EISDIR},
            {"unlink of \"d/\"", [] { return unlink_("d/"); }, -EISDIR},
            {"unlink of a missing high-byte name", [&] { return unlink_(high); }, -ENOENT},
            {"unlink of a missing 255-byte name", [&] { return unlink_(n255); }, -ENOENT},
            {"rename of \"\"", [] { return rename_("", "x"); }, -ENOENT},
            {"rename to \"\"", [] { return rename_("f", ""); }, -ENOENT},
            {"rename onto \".\"", [] { return rename_("f", "."); }, -EBUSY},
            {"rename of a missing name", [] { return rename_("nope", "x"); }, -ENOENT},
            {"link to \"\"", [] { return link_("f", ""); }, -ENOENT},
            {"link of a missing name", [] { return link_("nope", "x"); }, -ENOENT},
            {"symlink at \"..\"", [] { return symlink_("x", ".."); }, -EEXIST},
            {"mknod with stray type 0x3000", [] { return mknod_("x", 0x3000 | 0644); }, -EINVAL},
            {"mknod with stray type 0xf000", [] { return mknod_("x", 0xf000 | 0644); }, -EINVAL},
            {"mknod of a block device by a user", [] {
                 as_user nobody(0, 0);
                 return mknod_("x", S_IFBLK | 0600, 0xffffffff);
             }, -EPERM},
            {"unlinkat with all flags", [] { return sc(sys_unlinkat, fdarg(AT_FDCWD), ua("f"), ~0ul); }, -EINVAL},
            {"renameat2 with all flags", [] { return renameat2_("f", "x", ~0u); }, -EINVAL},
            {"linkat with all flags", [] { return sc(sys_linkat, fdarg(AT_FDCWD), ua("f"), fdarg(AT_FDCWD), ua("x"),
                                                     ~0ul); }, -EINVAL},
            {"mkdirat with a free descriptor", [] { return sc(sys_mkdirat, 77, ua("x"), 0755); }, -EBADF},
            {"mknodat with a negative descriptor", [] { return sc(sys_mknodat, fdarg(-5), ua("x"), S_IFREG, 0); },
             -EBADF},
            {"unlinkat with a free descriptor", [] { return sc(sys_unlinkat, 77, ua("f"), 0); }, -EBADF},
            {"renameat with a free descriptor", [] { return sc(sys_renameat, 77, ua("f"), fdarg(AT_FDCWD), ua("x")); },
             -EBADF},
            {"symlinkat with a free descriptor", [] { return sc(sys_symlinkat, ua("t"), 77, ua("x")); }, -EBADF},
            {"linkat with a free descriptor", [] { return sc(sys_linkat, 77, ua("f"), fdarg(AT_FDCWD), ua("x"), 0); },
             -EBADF},
            {"an unmapped name", [] { return sc(sys_mkdir, reinterpret_cast<unsigned long>(test_user::unmapped()),
                                                0755); }, -EFAULT},
            {"an unmapped rename target", [] { return sc(sys_rename, ua("f"),
                                                         reinterpret_cast<unsigned long>(test_user::unmapped())); },
             -EFAULT},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            auto before = snapshot(t.R);
            EXPECT_EQ(r.call(), r.want);
            EXPECT_EQ(snapshot(t.R), before);
            EXPECT_TRUE(locks_free_below(t.R));
            EXPECT_FALSE(in_lookup_below(t.R));
            EXPECT_EQ(real_mount(t.mnt())->mnt_writers, 0);
        }
        // Names of 255 bytes and high bytes are names like any other.
        EXPECT_EQ(mkdir_(n255), 0);
        EXPECT_EQ(rename_(n255, high), 0);
        EXPECT_EQ(rmdir_(high), 0);
    });
}
