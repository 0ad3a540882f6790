// The inode cache, super blocks and file-system types on the booted kernel: test bodies run in
// a kernel thread that may sleep (tests/shared/wq_env.h), with workers (kernel threads that run
// one command at a time, left asleep when the test ends) for the races, and "testfs", a fixture file system whose instances
// have a directory root and super operations that count and, when asked, hold the task at a
// gate.  Its three types share one instance per mount (nodev), one for all (single) or one per
// device number (on a block device: a registered memory disk).
#pragma once

#include <deque>
#include <functional>
#include <string>

#include <locking/lock_env.h>
#include <tests/shared/fs_root.h>
#include <tests/shared/warn_capture.h>
#include <tests/shared/wq_env.h>
#include <vorel/backing-dev.h>
#include <vorel/blkdev.h>
#include <vorel/completion.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/kthread.h>
#include <vorel/list_lru.h>
#include <vorel/shrinker.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/user_namespace.h>
#include <vorel/writeback.h>

#include "../../fs/internal.h"

namespace fs_test {

using namespace vorel;

// ---- Workers ----------------------------------------------------------------------------------

// Workers are the locking tests' command workers (tests/locking/lock_env.h), made with
// kthread_create from the test's sleeping body.
using lock_test::worker;

// Lets every other runnable task run until all of them sleep.
inline void settle() { wq_test::settle(); }

struct workers {
    std::deque<worker> all;
    worker &spawn()
    {
        worker &w = all.emplace_back();
        w.task = kthread_create(lock_test::worker_fn, &w, "fs-worker%u", unsigned(all.size()));
        EXPECT_FALSE(IS_ERR(w.task));
        wake_up_process(w.task);
        settle();
        return w;
    }
    // Gives w a command; it runs at the next settle.
    static void start(worker &w, std::function<void()> fn) { lock_test::lock_env::start(w, std::move(fn)); }
    static void run(worker &w, std::function<void()> fn)
    {
        start(w, std::move(fn));
        settle();
        EXPECT_FALSE(w.busy) << "the command sleeps";
    }
};

// Runs body as a kernel thread that may sleep, with the workqueues online; afterwards waits
// for RCU-deferred frees.
inline void run(std::function<void()> body)
{
    wq_test::run([&] {
        body();
        rcu_barrier();
        flush_workqueue(system_wq);
    });
}

// ---- testfs -----------------------------------------------------------------------------------

struct testfs_state {
    int instances;        // fill_super calls; each instance's s_magic is its number
    int write_inode_calls;
    int evict_calls;
    int kill_calls;
    completion *fill_gate;  // fill_super waits for it when set
    completion *evict_gate; // evict_inode waits for it when set
    completion *kill_gate;  // kill_sb waits for it when set
    bool evict_skips_clear; // evict_inode leaves clear_inode out
    long fs_objects;        // what count_fs_objects reports
    unsigned long fs_scanned; // the budget of the last scan_fs_objects
    int fs_scan_calls;
};
inline testfs_state tfs;

inline void gate_wait(completion *gate)
{
    if (gate)
        wait_for_completion(gate);
}

inline int testfs_write_inode(inode *, writeback_control *)
{
    tfs.write_inode_calls++;
    return 0;
}

inline void testfs_evict_inode(inode *inode)
{
    tfs.evict_calls++;
    gate_wait(tfs.evict_gate);
    truncate_inode_pages_final(&inode->i_data);
    if (!tfs.evict_skips_clear)
        clear_inode(inode);
}

inline long testfs_count_objects(super_block *, shrink_control *) { return tfs.fs_objects; }
inline long testfs_scan_objects(super_block *, shrink_control *sc)
{
    tfs.fs_scan_calls++;
    tfs.fs_scanned = sc->nr_to_scan;
    return 0;
}

inline constexpr super_ops testfs_sops = {
    .alloc_inode = nullptr, .destroy_inode = nullptr, .free_inode = nullptr, .dirty_inode = nullptr,
    .write_inode = testfs_write_inode, .drop_inode = nullptr, .evict_inode = testfs_evict_inode,
    .put_super = nullptr, .sync_fs = nullptr, .freeze_super_op = nullptr, .freeze_fs = nullptr,
    .thaw_super_op = nullptr, .unfreeze_fs = nullptr, .statfs = nullptr, .begin_forced_unmount = nullptr,
    .show_options = nullptr, .show_device_name = nullptr, .show_path = nullptr, .show_statistics = nullptr,
    .count_fs_objects = testfs_count_objects, .scan_fs_objects = testfs_scan_objects, .device_removed = nullptr,
    .shutdown = nullptr, .report_error = nullptr,
};

inline int testfs_fill_super(super_block *sb, fs_context *)
{
    gate_wait(tfs.fill_gate);
    sb->s_op = &testfs_sops;
    sb->s_magic = unsigned(++tfs.instances);
    return fixture_make_root(sb);
}

inline int testfs_get_tree_nodev(fs_context *fc) { return get_tree_nodev(fc, testfs_fill_super); }
inline int testfs_get_tree_single(fs_context *fc) { return get_tree_single(fc, testfs_fill_super); }
inline int testfs_get_tree_bdev(fs_context *fc) { return get_tree_bdev(fc, testfs_fill_super); }

inline constexpr fs_context_ops nodev_ctx_ops = {nullptr, nullptr, nullptr, nullptr, testfs_get_tree_nodev, nullptr};
inline constexpr fs_context_ops single_ctx_ops = {nullptr, nullptr, nullptr, nullptr, testfs_get_tree_single, nullptr};
inline constexpr fs_context_ops bdev_ctx_ops = {nullptr, nullptr, nullptr, nullptr, testfs_get_tree_bdev, nullptr};

inline int nodev_init_fs_context(fs_context *fc)
{
    fc->ops = &nodev_ctx_ops;
    return 0;
}
inline int single_init_fs_context(fs_context *fc)
{
    fc->ops = &single_ctx_ops;
    return 0;
}
inline int bdev_init_fs_context(fs_context *fc)
{
    fc->ops = &bdev_ctx_ops;
    return 0;
}

inline void testfs_kill_anon(super_block *sb)
{
    tfs.kill_calls++;
    gate_wait(tfs.kill_gate);
    kill_anon_super(sb);
}

inline void testfs_kill_block(super_block *sb)
{
    tfs.kill_calls++;
    kill_block_super(sb);
}

inline fs_type testfs_type = {"testfs", 0, nodev_init_fs_context, nullptr, testfs_kill_anon, nullptr, nullptr, {}};
inline fs_type testfs_single_type = {"testfs_single", 0, single_init_fs_context, nullptr, testfs_kill_anon, nullptr,
                                     nullptr, {}};
inline fs_type testfs_userns_type = {"testfs_userns", FS_USERNS_MOUNT, nodev_init_fs_context, nullptr,
                                     testfs_kill_anon, nullptr, nullptr, {}};
inline fs_type testfs_bdev_type = {"testfs_bdev", FS_REQUIRES_DEV, bdev_init_fs_context, nullptr,
                                   testfs_kill_block, nullptr, nullptr, {}};

// A user namespace below the initial one, owned by uid 1000: the tests' own record, never
// dropped (its count starts at one and is never put to zero).
inline user_namespace *child_user_ns()
{
    static user_namespace child = [] {
        user_namespace ns{};
        ns.parent = &init_user_ns;
        ns.level = 1;
        ns.owner = 1000;
        refcount_set(&ns.ns.count, 1);
        return ns;
    }();
    return &child;
}

inline void register_testfs()
{
    static bool done = false;
    if (done)
        return;
    for (fs_type *t : {&testfs_type, &testfs_single_type, &testfs_userns_type, &testfs_bdev_type})
        EXPECT_EQ(register_filesystem(t), 0) << t->name;
    done = true;
}

// A mounted instance: the context holds the root and an active reference.
struct mount_ref {
    fs_context *fc = nullptr;
    super_block *sb = nullptr;
    int err = 0;
};

inline mount_ref mount(fs_type *type, unsigned sb_flags = 0, const char *source = nullptr)
{
    register_testfs();
    mount_ref m;
    m.fc = fs_context_for_mount(type, sb_flags);
    if (IS_ERR(m.fc)) {
        m.err = int(PTR_ERR(m.fc));
        m.fc = nullptr;
        return m;
    }
    if (source)
        m.fc->source = kstrdup(source, GFP_KERNEL);
    m.err = vfs_get_tree(m.fc);
    if (m.err) {
        put_fs_context(m.fc);
        m.fc = nullptr;
        return m;
    }
    m.sb = m.fc->root->d_sb;
    // The mount code releases the lock that get_tree left held.
    up_write(&m.sb->s_umount);
    return m;
}

inline void unmount(mount_ref &m)
{
    if (m.fc)
        put_fs_context(m.fc);
    m = {};
}

// A hashed, set-up inode of the number (one reference).
inline inode *cached_inode(super_block *sb, u64 ino)
{
    inode *i = iget_locked(sb, ino);
    if (i && (i->i_state & IST_NEW)) {
        i->i_mode = S_IFREG | 0644;
        unlock_new_inode(i);
    }
    return i;
}

inline bool on_lru(inode *i) { return !list_empty(&i->i_lru); }

inline bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

} // namespace fs_test
