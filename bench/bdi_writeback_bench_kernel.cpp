// The kernel side of the inode-writeback benchmark (bench/bdi_writeback_bench.cpp): an instance
// of a fixture file system with its own writeback-capable backing device and 100,000 cached
// inodes without data, whose write_inode does nothing; the steps the benchmark times (one
// flusher request that writes every dirty inode) and the loops it compares (dirtying an inode
// that is dirty already against a plain load of its state).
#include <vorel/backing-dev.h>
#include <vorel/dcache.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/kobject.h>
#include <vorel/rcupdate.h>
#include <vorel/rwsem.h>
#include <vorel/vmalloc.h>
#include <vorel/writeback.h>

void bench_blocking(void (*fn)(void *), void *arg);
void bench_workqueues_online();

// The kernel's sysfs roots, the driver core and the backing-device class with the default
// backing device, made once as their initcalls make them (from a sleepable context).
void bench_backing_devs_online()
{
    using namespace vorel;
    if (!kernel_kobj)
        ksysfs_init();
    if (!devices_kset)
        driver_init();
    if (!bdi_wq) {
        bdi_class_init();
        default_bdi_init();
    }
}

namespace {

using namespace vorel;

constexpr unsigned INODES = 100000;

int wbbench_write_inode(inode *, writeback_control *) { return 0; }
constexpr super_ops wbbench_sops = [] {
    super_ops s{};
    s.write_inode = wbbench_write_inode;
    return s;
}();

int wbbench_fill_super(super_block *sb, fs_context *)
{
    sb->s_op = &wbbench_sops;
    int err = super_setup_bdi(sb);
    if (err)
        return err;
    inode *root = new_inode(sb);
    if (!root)
        return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0755;
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}
int wbbench_get_tree(fs_context *fc) { return get_tree_nodev(fc, wbbench_fill_super); }
constexpr fs_context_ops wbbench_ctx_ops = {nullptr, nullptr, nullptr, nullptr, wbbench_get_tree, nullptr};
int wbbench_init_fs_context(fs_context *fc)
{
    fc->ops = &wbbench_ctx_ops;
    return 0;
}
fs_type wbbench_fs = {"wbbenchfs", 0, wbbench_init_fs_context, nullptr, kill_anon_super, nullptr, nullptr, {}};

fs_context *fc;
super_block *sb;
inode **inodes;
bool ok;

void setup_fn(void *)
{
    bench_backing_devs_online();
    register_filesystem(&wbbench_fs);
    fc = fs_context_for_mount(&wbbench_fs, 0);
    if (IS_ERR(fc) || vfs_get_tree(fc))
        return;
    sb = fc->root->d_sb;
    up_write(&sb->s_umount);
    inodes = static_cast<inode **>(vmalloc(INODES * sizeof(inode *)));
    if (!inodes)
        return;
    for (unsigned i = 0; i < INODES; i++) {
        inode *in = iget_locked(sb, 100 + i);
        if (!in)
            return;
        in->i_mode = S_IFREG | 0644;
        unlock_new_inode(in);
        inodes[i] = in;
    }
    ok = true;
}

void dirty_fn(void *)
{
    for (unsigned i = 0; i < INODES; i++)
        __mark_inode_dirty(inodes[i], IST_DIRTY_SYNC);
}

void writeback_fn(void *)
{
    down_read(&sb->s_umount);
    writeback_inodes_sb(sb, WB_REASON_SYNC);
    up_read(&sb->s_umount);
}

void teardown_fn(void *)
{
    for (unsigned i = 0; i < INODES; i++) {
        iput(inodes[i]);
        if (i % 1000 == 999)
            rcu_barrier();
    }
    vfree(inodes);
    inodes = nullptr;
    put_fs_context(fc);
    fc = nullptr;
    sb = nullptr;
    rcu_barrier();
    unregister_filesystem(&wbbench_fs);
}

} // namespace

unsigned writeback_bench_inodes() { return INODES; }

bool writeback_bench_setup()
{
    bench_workqueues_online();
    bench_blocking(setup_fn, nullptr);
    return ok;
}

void writeback_bench_dirty_all() { bench_blocking(dirty_fn, nullptr); }
void writeback_bench_flush_all() { bench_blocking(writeback_fn, nullptr); }
bool writeback_bench_all_clean()
{
    for (unsigned i = 0; i < INODES; i++)
        if (inodes[i]->i_state & IST_DIRTY_ALL)
            return false;
    return true;
}
void writeback_bench_teardown() { bench_blocking(teardown_fn, nullptr); }

void writeback_bench_redirty(unsigned long long n)
{
    inode *in = inodes[0];
    for (unsigned long long i = 0; i < n; i++)
        __mark_inode_dirty(in, IST_DIRTY_PAGES);
}

void writeback_bench_load(unsigned long long n)
{
    inode *in = inodes[0];
    for (unsigned long long i = 0; i < n; i++) {
        u32 state = READ_ONCE(in->i_state);
        asm volatile("" : : "g"(state) : "memory");
    }
}
