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

#include "../tests/shared/fs_root.h"
#include "vfs_bench_tree.h"

namespace {

using namespace vorel;

fs_type nbench_fs = {"nameibenchfs", 0, fixture_root_init_fs_context, nullptr, kill_anon_super, nullptr, nullptr, {}};

// Refuses RCU mode on the first component, so that the walk is redone with references.
int ref_only(inode *, const hashed_name *, dentry *, unsigned int flags) { return (flags & LK_RCU) ? -ECHILD : 1; }
constexpr dentry_ops ref_only_ops = {.revalidate = ref_only};

filename *rcu_name, *ref_name;

} // namespace

// Mounts the instance, makes /a/b/c/d/e and /r/b/c/d/e (r refusing RCU mode) and gives the
// current task a context rooted there; false when the set-up fails.
bool namei_bench_setup()
{
    if (rcu_name)
        return true;
    dentry *root = bench_tree::mount_as_root(&nbench_fs, "nameibench", &bench_tree::cached_dir_ops);
    if (!root)
        return false;
    static const char *const tops[] = {"a", "r"}, *const below[] = {"b", "c", "d", "e"};
    for (const char *top : tops) {
        dentry *d = bench_tree::add(root, top, S_IFDIR | 0755, &bench_tree::cached_dir_ops);
        if (!d)
            return false;
        if (*top == 'r') {
            d->d_op = &ref_only_ops;
            d->d_flags |= DF_OP_REVALIDATE;
        }
        for (const char *n : below)
            if (!(d = bench_tree::add(d, n, S_IFDIR | 0755, &bench_tree::cached_dir_ops)))
                return false;
    }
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
