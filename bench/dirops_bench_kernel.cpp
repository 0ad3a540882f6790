// The kernel side of the directory-operation benchmark, apart from the host library's
// headers: a fixture instance whose root directory makes, removes and renames names held in
// the dentry cache alone, made the task's root and working directory, and the loops the
// benchmark times.
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/namei.h>
#include <vorel/rcupdate.h>
#include <vorel/task_work.h>

#include "../tests/shared/fs_root.h"
#include "vfs_bench_tree.h"

namespace {

using namespace vorel;

fs_type dbench_fs = {"dirbenchfs", 0, fixture_root_init_fs_context, nullptr, kill_anon_super, nullptr, nullptr, {}};

dentry *bench_lookup(inode *, dentry *d, unsigned int)
{
    d_add(d, nullptr);
    return nullptr;
}
int bench_create(mnt_idmap *, inode *dir, dentry *d, umode_t mode, bool)
{
    inode *i = new_inode(dir->i_sb);
    if (!i)
        return -ENOMEM;
    i->i_ino = get_next_ino();
    i->i_mode = mode;
    d_instantiate(d, i);
    return 0;
}
int bench_unlink(inode *, dentry *d)
{
    drop_nlink(d->d_inode);
    return 0;
}
int bench_rename(mnt_idmap *, inode *, dentry *, inode *, dentry *, unsigned int) { return 0; }
constexpr inode_ops bench_dir_ops = {.lookup = bench_lookup, .get_link = nullptr, .permission = nullptr,
                                     .get_acl = nullptr, .readlink = nullptr, .create = bench_create,
                                     .link = nullptr, .unlink = bench_unlink, .symlink = nullptr, .mkdir = nullptr,
                                     .rmdir = nullptr, .mknod = nullptr, .rename = bench_rename};
constexpr file_ops bench_fops = {};

filename *name_x, *name_y, *name_f;

} // namespace

// Mounts the instance with /d/f and the names the loops use; false when the set-up fails.
bool dirops_bench_setup()
{
    if (name_x)
        return true;
    dentry *root = bench_tree::mount_as_root(&dbench_fs, "dirbench", &bench_dir_ops);
    if (!root)
        return false;
    dentry *d = bench_tree::add(root, "d", S_IFDIR | 0755, &bench_dir_ops);
    if (!d || !bench_tree::add(d, "f", S_IFREG | 0644, &bench_dir_ops, &bench_fops))
        return false;
    name_x = getname_kernel("/d/x");
    name_y = getname_kernel("/d/y");
    name_f = getname_kernel("/d/f");
    return !IS_ERR(name_x) && !IS_ERR(name_y) && !IS_ERR(name_f);
}

// n creations of /d/x, each followed by its removal; the number of pairs that succeeded.  The
// removed inodes and dentries are freed after a grace period: one is waited for every 1000
// pairs, so that the loop does not hold them all.
unsigned long dirops_bench_create_unlink(unsigned long long n)
{
    unsigned long ok = 0;
    for (unsigned long long i = 0; i < n; i++) {
        ok += !filename_mknodat(AT_FDCWD, name_x, S_IFREG | 0644, 0) && !filename_unlinkat(AT_FDCWD, name_x);
        if (i % 1000 == 999)
            rcu_barrier();
    }
    rcu_barrier();
    return ok;
}

// n renames of /d/f to /d/y and back; the number of pairs that succeeded.
unsigned long dirops_bench_rename(unsigned long long n)
{
    unsigned long ok = 0;
    for (unsigned long long i = 0; i < n; i++) {
        ok += !filename_renameat2(AT_FDCWD, name_f, AT_FDCWD, name_y, 0) &&
              !filename_renameat2(AT_FDCWD, name_y, AT_FDCWD, name_f, 0);
        if (i % 1000 == 999)
            rcu_barrier();
    }
    rcu_barrier();
    return ok;
}

// n creating opens (O_CREAT) of the existing /d/f, each file released at once (its record
// freed after a grace period, waited for every 1000 opens).
unsigned long dirops_bench_open_creat(unsigned long long n)
{
    unsigned long ok = 0;
    for (unsigned long long i = 0; i < n; i++) {
        struct file *f = file_open_name(name_f, O_CREAT | O_RDONLY, 0644);
        if (IS_ERR(f))
            continue;
        __fput_sync(f);
        ok++;
        if (i % 1000 == 999)
            rcu_barrier();
    }
    rcu_barrier();
    return ok;
}
