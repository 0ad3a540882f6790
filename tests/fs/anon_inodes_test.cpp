// Anonymous inode files on the booted kernel after the boot step: the shared inode and private
// inodes as fstat reports them, refused attribute changes, the "anon_inode:" name, the flag
// bits a file keeps, close-on-exec descriptors, the descriptor given back when creation fails,
// and the fsopen and fspick context descriptors made on them.
#include "dirops_env.h"

#include <vorel/anon_inodes.h>
#include <vorel/fdtable.h>
#include <vorel/fsopen.h>
#include <vorel/module.h>
#include <vorel/ramfs.h>
#include <vorel/stat.h>

using namespace vorel;
using namespace dirops_test;

namespace {

struct anon_inodes : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

constexpr file_ops plain_fops = {};

void boot_step()
{
    static bool done = false;
    if (!done) {
        ASSERT_EQ(anon_inode_init(), 0);
        done = true;
    }
}

stat_attrs fstat_(int fd)
{
    stat_attrs st = {};
    EXPECT_EQ(vfs_fstat(fd, &st), 0);
    return st;
}

// The descriptors in use, as a bitmap word per 32.
std::vector<unsigned long> open_fds()
{
    fdtable *fdt = files_fdtable(current->files);
    return std::vector<unsigned long>(fdt->open_fds, fdt->open_fds + fdt->max_fds / 32);
}

} // namespace

// Shared and private inodes by fstat: one number for every shared file, a new one per private
// file; mode 0600 without type; attribute changes refused; the name behind "anon_inode:".
TEST_F(anon_inodes, shared_and_private_inodes_and_their_attributes)
{
    dirops_test::run([] {
        boot_step();
        int a = anon_inode_getfd("[eventfd]", &plain_fops, nullptr, O_RDWR);
        int b = anon_inode_getfd("[eventfd]", &plain_fops, nullptr, O_RDWR);
        int c = anon_inode_create_getfd("[private]", &plain_fops, nullptr, O_RDWR, nullptr);
        int d = anon_inode_create_getfd("[private]", &plain_fops, nullptr, O_RDWR, nullptr);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        ASSERT_GE(c, 0);
        ASSERT_GE(d, 0);
        stat_attrs sa = fstat_(a), sb = fstat_(b), sc_ = fstat_(c), sd = fstat_(d);
        EXPECT_EQ(sa.ino, sb.ino);
        EXPECT_NE(sc_.ino, sd.ino);
        EXPECT_NE(sc_.ino, sa.ino);
        for (const stat_attrs &st : {sa, sc_})
            EXPECT_EQ(st.mode, 0600u);

        struct file *f = fget(unsigned(a));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->f_inode->i_sb->s_magic, 0x09041934u);
        EXPECT_TRUE(f->f_inode->i_flags & INF_PRIVATE);
        struct file *pf = fget(unsigned(c));
        ASSERT_NE(pf, nullptr);
        EXPECT_FALSE(pf->f_inode->i_flags & INF_PRIVATE);
        for (struct file *x : {f, pf}) {
            iattr mode = {}, owner = {};
            mode.ia_valid = IA_MODE;
            mode.ia_mode = 0644;
            owner.ia_valid = IA_UID | IA_GID;
            dentry *de = x->f_path.dentry;
            inode_lock(de->d_inode);
            EXPECT_EQ(notify_change(&nop_mnt_idmap, de, &mode, nullptr), -EOPNOTSUPP);
            EXPECT_EQ(notify_change(&nop_mnt_idmap, de, &owner, nullptr), -EOPNOTSUPP);
            inode_unlock(de->d_inode);
        }
        char buf[64];
        char *name = d_path(&f->f_path, buf, sizeof(buf));
        ASSERT_FALSE(IS_ERR(name));
        EXPECT_STREQ(name, "anon_inode:[eventfd]");
        fput(pf);
        fput(f);
        for (int fd : {a, b, c, d})
            EXPECT_EQ(close_fd(unsigned(fd)), 0);
    });
}

// The file keeps only the access mode and non-blocking bits; close-on-exec reaches the
// descriptor; a failed creation after the reservation leaves the table as it was; the
// private data and the mapping are the object's and the inode's.
TEST_F(anon_inodes, flags_descriptors_and_failed_creation)
{
    dirops_test::run([] {
        boot_step();
        int priv = 7;
        int fd = anon_inode_getfd("[x]", &plain_fops, &priv, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_APPEND | O_DSYNC);
        ASSERT_GE(fd, 0);
        struct file *f = fget(unsigned(fd));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->f_flags & ~unsigned(O_LARGE_FILE), unsigned(O_RDWR | O_NONBLOCK));
        EXPECT_EQ(f->private_data, &priv);
        EXPECT_EQ(f->f_mapping, f->f_inode->i_mapping);
        EXPECT_TRUE(get_close_on_exec(unsigned(fd)));
        fput(f);
        int plain = anon_inode_getfd("[x]", &plain_fops, nullptr, O_RDONLY);
        ASSERT_GE(plain, 0);
        EXPECT_FALSE(get_close_on_exec(unsigned(plain)));
        struct file *pm = anon_inode_getfile_fmode("[x]", &plain_fops, nullptr, O_RDWR, FMODE_PWRITE);
        ASSERT_FALSE(IS_ERR(pm));
        EXPECT_TRUE(pm->f_mode & FMODE_PWRITE);
        fput(pm);

        // An owning module on its way out: -ENOENT, and the reserved descriptor is free again.
        static module going = {};
        going.state = MODULE_STATE_GOING;
        static file_ops owned_fops = {};
        owned_fops.owner = &going;
        std::vector<unsigned long> before = open_fds();
        EXPECT_EQ(anon_inode_getfd("[x]", &owned_fops, nullptr, O_RDWR), -ENOENT);
        EXPECT_EQ(anon_inode_create_getfd("[x]", &owned_fops, nullptr, O_RDWR, nullptr), -ENOENT);
        EXPECT_EQ(open_fds(), before);
        EXPECT_EQ(close_fd(unsigned(fd)), 0);
        EXPECT_EQ(close_fd(unsigned(plain)), 0);
    });
}

// fsopen and fspick hand out "[fscontext]" descriptors on anonymous inodes, read-write and
// close-on-exec when asked; their errors come before any descriptor is made.
TEST_F(anon_inodes, fsopen_and_fspick_make_context_descriptors)
{
    dirops_test::run([] {
        boot_step();
        tree t(&ramfs_fs_type);
        static bool registered = false;
        if (!registered)
            ASSERT_EQ(init_ramfs_fs(), 0);
        registered = true;
        std::vector<unsigned long> before = open_fds();
        EXPECT_EQ(sc(sys_fsopen, ua("nosuchfs"), 0), -ENODEV);
        EXPECT_EQ(sc(sys_fsopen, ua("ramfs"), 2), -EINVAL);
        EXPECT_EQ(sc(sys_fspick, fdarg(AT_FDCWD), ua("."), 0x10), -EINVAL);
        EXPECT_EQ(open_fds(), before);
        long fd = sc(sys_fsopen, ua("ramfs"), FSOPEN_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct file *f = fget(unsigned(fd));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->f_op, &fscontext_fops);
        EXPECT_EQ((f->f_flags & O_ACCMODE), unsigned(O_RDWR));
        EXPECT_TRUE(get_close_on_exec(unsigned(fd)));
        auto *fc = static_cast<fs_context *>(f->private_data);
        EXPECT_EQ(fc->fs_type, &ramfs_fs_type);
        char buf[64];
        EXPECT_STREQ(d_path(&f->f_path, buf, sizeof(buf)), "anon_inode:[fscontext]");
        fput(f);
        EXPECT_EQ(sc(sys_fsconfig, fdarg(int(fd)), FSCONFIG_SET_STRING, ua("mode"), ua("700"), 0), 0);
        EXPECT_EQ(sc(sys_fsconfig, fdarg(int(fd)), FSCONFIG_CMD_CREATE, 0, 0, 0), 0);
        long mfd = sc(sys_fsmount, fdarg(int(fd)), 0, 0);
        ASSERT_GE(mfd, 0);
        struct file *mf = fget_raw(unsigned(mfd));
        ASSERT_NE(mf, nullptr);
        EXPECT_EQ(mf->f_path.dentry->d_inode->i_mode, S_IFDIR | 0700);
        fput(mf);
        EXPECT_EQ(close_fd(unsigned(mfd)), 0);
        EXPECT_EQ(close_fd(unsigned(fd)), 0);

        long pfd = sc(sys_fspick, fdarg(AT_FDCWD), ua("."), 0);
        ASSERT_GE(pfd, 0);
        f = fget(unsigned(pfd));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->f_op, &fscontext_fops);
        EXPECT_EQ(static_cast<fs_context *>(f->private_data)->root, t.R);
        EXPECT_FALSE(get_close_on_exec(unsigned(pfd)));
        fput(f);
        EXPECT_EQ(close_fd(unsigned(pfd)), 0);
        task_work_run();
        flush_delayed_fput();
    });
}
