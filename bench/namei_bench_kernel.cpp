// The kernel side of the path-walk benchmark, apart from the host library's headers: one
// instance of a fixture file system mounted on its own, five nested directories under its root
// made the walking task's root and working directory, and the loops the benchmark times.
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/fs_struct.h>
#include <vorel/namei.h>
#include <vorel/rwsem.h>
#include <vorel/sched.h>
#include <vorel/string.h>
#include <vorel/task.h>

#include "../fs/mount.h"
#include "../tests/shared/fs_root.h"

namespace {

using namespace vorel;

fs_type nbench_fs = {"nameibenchfs", 0, fixture_root_init_fs_context, nullptr, kill_anon_super, nullptr, nullptr, {}};

dentry *bench_dir_lookup(inode *, dentry *, unsigned int) { return nullptr; }
constexpr inode_ops bench_dir_ops = {.lookup = bench_dir_lookup};

// Refuses RCU mode on the first component, so that the walk is redone with references.
int ref_only(inode *, const hashed_name *, dentry *, unsigned int flags) { return (flags & LK_RCU) ? -ECHILD : 1; }
constexpr dentry_ops ref_only_ops = {.revalidate = ref_only};

filename *rcu_name, *ref_name;

dentry *subdir(dentry *parent, const char *text)
{
    hashed_name n = {u32(strlen(text)), 0, reinterpret_cast<const unsigned char *>(text)};
    n.hash = full_name_hash(parent, text, n.len);
    inode *i = new_inode(parent->d_sb);
    if (!i)
        return nullptr;
    i->i_mode = S_IFDIR | 0755;
    i->i_op = &bench_dir_ops;
    dentry *d = d_alloc(parent, &n);
    if (!d)
        return nullptr;
    d_add(d, i);
    return d; // the reference keeps it for the run
}

} // namespace

// Mounts the instance, makes /a/b/c/d/e and /r/b/c/d/e (r refusing RCU mode) and gives the
// current task a context rooted there; false when the set-up fails.
bool namei_bench_setup()
{
    if (rcu_name)
        return true;
    register_filesystem(&nbench_fs);
    fs_context *fc = fs_context_for_mount(&nbench_fs, 0);
    if (IS_ERR(fc) || vfs_get_tree(fc))
        return false;
    dentry *root = fc->root;
    up_write(&root->d_sb->s_umount);
    root->d_inode->i_op = &bench_dir_ops;
    root->d_flags = (root->d_flags & ~DF_TYPE) | (DTYPE_DIRECTORY << DF_TYPE_SHIFT);
    mount *m = alloc_vfsmnt("nameibench");
    if (!m)
        return false;
    setup_mnt(m, root);
    static const char *const tops[] = {"a", "r"}, *const below[] = {"b", "c", "d", "e"};
    for (const char *top : tops) {
        dentry *d = subdir(root, top);
        if (!d)
            return false;
        if (*top == 'r') {
            d->d_op = &ref_only_ops;
            d->d_flags |= DF_OP_REVALIDATE;
        }
        for (const char *n : below)
            if (!(d = subdir(d, n)))
                return false;
    }
    fs_struct *fs = copy_fs_struct(current->fs ? current->fs : &init_fs);
    if (!fs)
        return false;
    path p = {&m->mnt, root};
    set_fs_root(fs, &p);
    set_fs_pwd(fs, &p);
    task_lock(current);
    current->fs = fs;
    task_unlock(current);
    rcu_name = getname_kernel("/a/b/c/d/e");
    ref_name = getname_kernel("/r/b/c/d/e");
    return !IS_ERR(rcu_name) && !IS_ERR(ref_name);
}

// n walks of the five components, each result released; the number that succeeded.
unsigned long namei_bench_walks(unsigned long long n, bool rcu)
{
    unsigned long ok = 0;
    filename *name = rcu ? rcu_name : ref_name;
    for (unsigned long long i = 0; i < n; i++) {
        path p;
        if (!filename_lookup(AT_FDCWD, name, 0, &p, nullptr)) {
            path_put(&p);
            ok++;
        }
    }
    return ok;
}
