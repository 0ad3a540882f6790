// The boot-time file operations against what each one is to do, on a tmpfs root of the test
// process; the listing of block-device file-system types; the buffer-head set-up.
#include "initramfs_env.h"

#include <vorel/buffer_head.h>
#include <vorel/cred.h>
#include <vorel/fdtable.h>
#include <vorel/fs_struct.h>
#include <vorel/time64.h>
#include <vorel/writeback.h>

#include <algorithm>

using namespace initramfs_test;

namespace {

stat_attrs stat_of(const char *name, int flags = 0)
{
    stat_attrs st = {};
    EXPECT_EQ(init_stat(name, &st, flags), 0) << name;
    return st;
}

std::string cwd_name()
{
    path p;
    get_fs_pwd(current->fs, &p);
    std::string n(reinterpret_cast<const char *>(p.dentry->d_name.name), p.dentry->d_name.len);
    path_put(&p);
    return n;
}

} // namespace

TEST(boot_operations, names_are_made_changed_and_removed_as_their_calls_do)
{
    on_each_root([](fs_type *t) {
        if (t != &shmem_fs_type)
            return;
        // mkdir, mknod, link, symlink, unlink, rmdir relative to the working directory.
        EXPECT_EQ(init_mkdir("dir", 0750), 0);
        EXPECT_EQ(init_mkdir("dir", 0750), -EEXIST);
        EXPECT_EQ(stat_of("/dir").mode, S_IFDIR | 0750);
        EXPECT_EQ(init_mknod("dir/node", S_IFCHR | 0600, new_encode_dev(MKDEV(4, 300))), 0);
        stat_attrs n = stat_of("/dir/node");
        EXPECT_EQ(n.mode, S_IFCHR | 0600);
        EXPECT_EQ(n.rdev, MKDEV(4, 300));
        EXPECT_EQ(init_mknod("dir/file", S_IFREG | 0644, 0), 0);
        EXPECT_EQ(init_link("dir/file", "dir/second"), 0);
        EXPECT_EQ(stat_of("dir/file").nlink, 2u);
        EXPECT_EQ(init_link("dir/missing", "dir/x"), -ENOENT);
        EXPECT_EQ(init_symlink("file", "dir/sym"), 0);
        EXPECT_EQ(kernel_link("/dir/sym"), "file");
        EXPECT_EQ(init_rmdir("dir"), -ENOTEMPTY);
        EXPECT_EQ(init_unlink("dir/second"), 0);
        EXPECT_EQ(stat_of("dir/file").nlink, 1u);

        // chmod follows links; chown follows them unless flags has 0x100.
        EXPECT_EQ(init_chmod("dir/sym", 0600), 0);
        EXPECT_EQ(stat_of("dir/file").mode, S_IFREG | 0600);
        EXPECT_EQ(init_chown("dir/sym", 1000, 100, 0), 0);
        EXPECT_EQ(stat_of("dir/file").uid, 1000u);
        EXPECT_EQ(init_chown("dir/sym", 2000, 200, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_EQ(stat_of("dir/sym", AT_SYMLINK_NOFOLLOW).uid, 2000u) << "the link itself";
        EXPECT_EQ(stat_of("dir/file").uid, 1000u) << "not its target";
        // stat follows unless 0x100.
        EXPECT_EQ(stat_of("dir/sym").mode & S_IFMT, unsigned(S_IFREG));
        EXPECT_EQ(stat_of("dir/sym", AT_SYMLINK_NOFOLLOW).mode & S_IFMT, unsigned(S_IFLNK));

        // utimes does not follow the final link.
        timespec64 ts[2] = {{111, 0}, {222, 0}};
        EXPECT_EQ(init_utimes("dir/sym", ts), 0);
        stat_attrs l = stat_of("dir/sym", AT_SYMLINK_NOFOLLOW);
        EXPECT_EQ(l.atime.tv_sec, 111);
        EXPECT_EQ(l.mtime.tv_sec, 222);
        EXPECT_NE(stat_of("dir/file").mtime.tv_sec, 222);
        timespec64 bad[2] = {{1, 1000000000}, {1, 0}};
        EXPECT_EQ(init_utimes("dir/file", bad), -EINVAL);

        // eaccess asks for execution: a 0644 file is refused even to root.
        EXPECT_EQ(init_mknod("plain", S_IFREG | 0644, 0), 0);
        EXPECT_EQ(init_mknod("prog", S_IFREG | 0755, 0), 0);
        EXPECT_EQ(init_eaccess("plain"), -EACCES);
        EXPECT_EQ(init_eaccess("prog"), 0);
        EXPECT_EQ(init_eaccess("nothing"), -ENOENT);

        EXPECT_EQ(init_unlink("dir/sym"), 0);
        EXPECT_EQ(init_unlink("dir/file"), 0);
        EXPECT_EQ(init_unlink("dir/node"), 0);
        EXPECT_EQ(init_rmdir("dir"), 0);
        EXPECT_EQ(init_rmdir("dir"), -ENOENT);
    });
}

// chdir needs a searchable directory; chroot also the change-root capability (18).
TEST(boot_operations, chdir_and_chroot_move_the_callers_directories)
{
    on_each_root([](fs_type *t) {
        if (t != &shmem_fs_type)
            return;
        ASSERT_EQ(init_mkdir("a", 0755), 0);
        ASSERT_EQ(init_mkdir("a/b", 0755), 0);
        ASSERT_EQ(init_mknod("a/f", S_IFREG | 0644, 0), 0);
        ASSERT_EQ(init_mkdir("closed", 0600), 0);
        EXPECT_EQ(init_chdir("a/f"), -ENOTDIR);
        EXPECT_EQ(init_chdir("a"), 0);
        EXPECT_EQ(cwd_name(), "a");
        EXPECT_EQ(init_mkdir("c", 0755), 0) << "relative to the new working directory";
        stat_attrs st;
        EXPECT_EQ(init_stat("/a/c", &st, 0), 0);
        {
            mount_test::as_user u(1000, 1000, 0);
            EXPECT_EQ(init_chdir("/closed"), -EACCES);
            EXPECT_EQ(init_chroot("b"), -EPERM) << "without capability 18";
        }
        {
            mount_test::as_user u(1000, 1000, mount_test::cap(CAP_SYS_CHROOT));
            EXPECT_EQ(init_chroot("b"), 0);
        }
        EXPECT_EQ(init_stat("/c", &st, 0), -ENOENT) << "/ is a/b now";
        EXPECT_EQ(init_mkdir("/inside", 0755), 0);
        EXPECT_EQ(init_stat("/a/b/inside", &st, 0), -ENOENT);
        EXPECT_EQ(init_chdir("/"), 0);
        EXPECT_EQ(init_chdir(".."), 0);
        EXPECT_EQ(cwd_name(), "b") << "\"..\" stops at the new root";
        EXPECT_EQ(init_stat("inside", &st, 0), 0);
    });
}

// init_dup installs a new reference at the lowest free descriptor.
TEST(boot_operations, dup_takes_the_lowest_free_descriptor)
{
    on_each_root([](fs_type *t) {
        if (t != &shmem_fs_type)
            return;
        ASSERT_EQ(init_mknod("f", S_IFREG | 0644, 0), 0);
        struct file *f = filp_open("f", O_RDWR, 0);
        ASSERT_FALSE(IS_ERR(f));
        long refs = file_ref_count(&f->f_ref);
        std::vector<int> fds;
        for (int i = 0; i < 3; i++) {
            int fd = get_unused_fd_flags(0);
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
        }
        // The middle one is free again: init_dup takes it.
        put_unused_fd(unsigned(fds[1]));
        EXPECT_EQ(init_dup(f), 0);
        EXPECT_EQ(file_ref_count(&f->f_ref), refs + 1);
        struct file *at = fget(unsigned(fds[1]));
        EXPECT_EQ(at, f);
        if (at)
            fput(at);
        EXPECT_EQ(close_fd(unsigned(fds[1])), 0);
        put_unused_fd(unsigned(fds[0]));
        put_unused_fd(unsigned(fds[2]));
        fput(f);
    });
}

// Only types that need a block device are listed; a buffer too small for a name stops the
// listing with a warning.
TEST(boot_operations, list_bdev_fs_names_lists_device_types_only)
{
    static fs_type dev_a = {.name = "zz_bdev_a", .fs_flags = FS_REQUIRES_DEV};
    static fs_type nodev = {.name = "zz_nodev", .fs_flags = 0};
    static fs_type dev_b = {.name = "zz_bdev_b", .fs_flags = FS_REQUIRES_DEV | FS_USERNS_MOUNT};
    test_kernel::boot("", true);
    char before[256];
    int base = list_bdev_fs_names(before, sizeof before);
    ASSERT_EQ(register_filesystem(&dev_a), 0);
    ASSERT_EQ(register_filesystem(&nodev), 0);
    ASSERT_EQ(register_filesystem(&dev_b), 0);
    char buf[256];
    std::memset(buf, 'x', sizeof buf);
    int n = list_bdev_fs_names(buf, sizeof buf);
    EXPECT_EQ(n, base + 2);
    std::vector<std::string> names;
    const char *p = buf;
    for (int i = 0; i < n; i++, p += std::strlen(p) + 1)
        names.push_back(p);
    EXPECT_EQ(std::count(names.begin(), names.end(), "zz_bdev_a"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "zz_bdev_b"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "zz_nodev"), 0);
    for (const std::string &name : names)
        EXPECT_NE(name, "tmpfs");
    if (base == 0) {
        // The first name does not fit: nothing is stored, with the warning.
        test_log::clear();
        char tiny[5];
        EXPECT_EQ(list_bdev_fs_names(tiny, sizeof tiny), 0);
        EXPECT_NE(test_log::plain().find("list_bdev_fs_names: truncating file system list"), std::string::npos)
            << test_log::plain();
        // Room for exactly one name and its NUL.
        char one[10];
        EXPECT_EQ(list_bdev_fs_names(one, sizeof one), 1);
        EXPECT_STREQ(one, "zz_bdev_a");
    }
    EXPECT_EQ(unregister_filesystem(&dev_b), 0);
    EXPECT_EQ(unregister_filesystem(&nodev), 0);
    EXPECT_EQ(unregister_filesystem(&dev_a), 0);
}

// buffer_init's cache holds 64-byte records; the limit is a tenth of the buffer pages, 64
// heads to a page.
TEST(buffer_heads, the_record_is_64_bytes_and_the_limit_a_tenth_of_the_pages)
{
    test_kernel::boot("", true);
    EXPECT_EQ(sizeof(buffer_head), 64u);
    // The hosted start-up stops before the late page-allocator step that runs it.
    if (!max_buffer_heads)
        buffer_init();
    EXPECT_EQ(max_buffer_heads, int(nr_free_buffer_pages() * 10 / 100 * 64));
    EXPECT_EQ(buffer_exit_cpu_dead(0), 0);
}
