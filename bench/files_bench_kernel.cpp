// The kernel side of the open-file benchmark: a fixture instance with /a/f made the task's root
// and working directory, a descriptor open on it, and the loops the benchmark times.
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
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

fs_type fbench_fs = {"filesbenchfs", 0, fixture_root_init_fs_context, nullptr, kill_anon_super, nullptr, nullptr, {}};

loff_t bench_llseek(struct file *, loff_t o, int) { return o; }
ssize_t bench_read(struct file *, char *, size_t, loff_t *) { return 0; }
constexpr file_ops bench_fops = {.llseek = bench_llseek, .read = bench_read};

filename *open_name;
int bench_fd = -1;

} // namespace

bool files_bench_setup()
{
    if (open_name)
        return true;
    dentry *root = bench_tree::mount_as_root(&fbench_fs, "filesbench", &bench_tree::cached_dir_ops);
    if (!root)
        return false;
    dentry *a = bench_tree::add(root, "a", S_IFDIR | 0755, &bench_tree::cached_dir_ops);
    if (!a || !bench_tree::add(a, "f", S_IFREG | 0644, &bench_tree::cached_dir_ops, &bench_fops))
        return false;
    open_name = getname_kernel("/a/f");
    if (IS_ERR(open_name))
        return false;
    struct file *f = file_open_name(open_name, O_RDONLY, 0);
    if (IS_ERR(f))
        return false;
    bench_fd = get_unused_fd_flags(0);
    if (bench_fd < 0)
        return false;
    fd_install(unsigned(bench_fd), f);
    return true;
}

// n lookups of the open descriptor; with shared set the table counts a second holder.
unsigned long files_bench_fdget(unsigned long long n, bool shared)
{
    files_struct *files = current->files;
    if (shared)
        atomic_inc(&files->count);
    unsigned long ok = 0;
    for (unsigned long long i = 0; i < n; i++) {
        fd f = fdget(unsigned(bench_fd));
        ok += !fd_empty(f);
        fdput(f);
    }
    if (shared)
        atomic_dec(&files->count);
    return ok;
}

// n opens of /a/f, each installed and closed again; the number that opened.
unsigned long files_bench_open_close(unsigned long long n)
{
    unsigned long ok = 0;
    for (unsigned long long i = 0; i < n; i++) {
        int fd = get_unused_fd_flags(0);
        struct file *f = file_open_name(open_name, O_RDONLY, 0);
        if (IS_ERR(f)) {
            put_unused_fd(unsigned(fd));
            continue;
        }
        fd_install(unsigned(fd), f);
        ok += ksys_close(unsigned(fd)) == 0;
    }
    return ok;
}
