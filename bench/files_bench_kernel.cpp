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

#include "../fs/mount.h"
#include "../tests/shared/fs_root.h"

namespace {

using namespace vorel;

fs_type fbench_fs = {"filesbenchfs", 0, fixture_root_init_fs_context, nullptr, kill_anon_super, nullptr, nullptr, {}};

dentry *bench_dir_lookup(inode *, dentry *, unsigned int) { return nullptr; }
constexpr inode_ops bench_dir_ops = {.lookup = bench_dir_lookup};
loff_t bench_llseek(struct file *, loff_t o, int) { return o; }
ssize_t bench_read(struct file *, char *, size_t, loff_t *) { return 0; }
constexpr file_ops bench_fops = {.llseek = bench_llseek, .read = bench_read};

filename *open_name;
int bench_fd = -1;

dentry *add(dentry *parent, const char *text, umode_t mode)
{
    hashed_name n = {u32(strlen(text)), 0, reinterpret_cast<const unsigned char *>(text)};
    n.hash = full_name_hash(parent, text, n.len);
    inode *i = new_inode(parent->d_sb);
    if (!i)
        return nullptr;
    i->i_mode = mode;
    if (S_ISDIR(mode))
        i->i_op = &bench_dir_ops;
    else
        i->i_fop = &bench_fops;
    dentry *d = d_alloc(parent, &n);
    if (!d)
        return nullptr;
    d_add(d, i);
    return d; // the reference keeps it for the run
}

} // namespace

bool files_bench_setup()
{
    if (open_name)
        return true;
    register_filesystem(&fbench_fs);
    fs_context *fc = fs_context_for_mount(&fbench_fs, 0);
    if (IS_ERR(fc) || vfs_get_tree(fc))
        return false;
    dentry *root = fc->root;
    up_write(&root->d_sb->s_umount);
    root->d_inode->i_op = &bench_dir_ops;
    root->d_flags = (root->d_flags & ~DF_TYPE) | (DTYPE_DIRECTORY << DF_TYPE_SHIFT);
    mount *m = alloc_vfsmnt("filesbench");
    if (!m)
        return false;
    setup_mnt(m, root);
    dentry *a = add(root, "a", S_IFDIR | 0755);
    if (!a || !add(a, "f", S_IFREG | 0644))
        return false;
    fs_struct *fs = copy_fs_struct(current->fs ? current->fs : &init_fs);
    if (!fs)
        return false;
    path p = {&m->mnt, root};
    set_fs_root(fs, &p);
    set_fs_pwd(fs, &p);
    task_lock(current);
    current->fs = fs;
    task_unlock(current);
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
