// Mount records and the mount tree: ids, the hash lookups and their race with a detach, the
// last reference of a detached mount from a kernel thread, a user task and an internal mount,
// write access against a read-only switch, expiry over two passes, detaching what is mounted on
// a removed directory; propagation walks, unmounts across peers, making unmounted mounts
// private; pins; mount namespaces: copies, setns, namespace-file loops, the visibility check
// and new namespaces around a mount.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asm/test_points.h>
#include <tests/shared/warn_capture.h>
#include <vorel/pidfs.h>
#include <vorel/proc_ns.h>
#include <vorel/fs_pin.h>
#include <vorel/file.h>
#include <vorel/fs_struct.h>
#include <vorel/libfs_dir.h>
#include <vorel/nsproxy.h>
#include <vorel/mnt_namespace.h>
#include <vorel/shmem_fs.h>
#include <vorel/signal.h>
#include <vorel/task_work.h>
#include <vorel/thread_info.h>

#include "mount_env.h"

using namespace vorel;
using namespace fs_test;
using namespace mount_test;

namespace {

struct mounts : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        tfs = {};
    }
};

} // namespace

// The first mount of the boot gets id 0 and unique id 2147483649; a freed id is handed out
// again, a unique id never.  Peer-group ids are the lowest free number from 1.
TEST_F(mounts, ids_are_reused_unique_ids_never_and_group_ids_start_at_one)
{
    run([] {
        mount_ref a = fs_test::mount(&testfs_type);
        vorel::mount *m0 = new_mount(a.sb);
        vorel::mount *m1 = new_mount(a.sb);
        ASSERT_TRUE(m0 && m1);
        // Start-up made ids 0-5: the kernel-internal tmpfs mount, the null file system under
        // the initial tree, the initial root on it, and the internal mounts of the block
        // devices', the namespace and the pid file systems.
        EXPECT_EQ(real_mount(shm_mnt)->mnt_id, 0);
        EXPECT_EQ(init_mnt_ns.root->mnt_id, 1);
        path ns_root, pid_root;
        nsfs_get_root(&ns_root);
        pidfs_get_root(&pid_root);
        EXPECT_EQ(real_mount(ns_root.mnt)->mnt_id, 4);
        EXPECT_EQ(real_mount(pid_root.mnt)->mnt_id, 5);
        path_put(&ns_root);
        path_put(&pid_root);
        EXPECT_EQ(m0->mnt_id, 6);
        // Unique ids count up from 2147483649 over the whole run: exact when no earlier test
        // of the process ran (none made a mount).
        u64 first = m0->mnt_id_unique;
        const testing::UnitTest *run_so_far = testing::UnitTest::GetInstance();
        if (run_so_far->successful_test_count() + run_so_far->failed_test_count() == 0)
            EXPECT_EQ(first, 2147483649ull);
        EXPECT_GE(first, 2147483649ull);
        EXPECT_EQ(m1->mnt_id, 7);
        EXPECT_EQ(m1->mnt_id_unique, first + 1);
        EXPECT_STREQ(m0->mnt_devname, "testfs");
        vorel::mount *anon = alloc_vfsmnt(nullptr);
        EXPECT_STREQ(anon->mnt_devname, "none");
        anon->mnt.mnt_flags |= MNT_INTERNAL;
        setup_mnt(anon, a.sb->s_root);

        mntput(&m0->mnt);
        drain();
        vorel::mount *m2 = new_mount(a.sb);
        EXPECT_EQ(m2->mnt_id, 6) << "the freed id";
        EXPECT_EQ(m2->mnt_id_unique, first + 3) << "unique ids go on";

        EXPECT_EQ(mnt_alloc_group_id(m1), 0);
        EXPECT_EQ(m1->mnt_group_id, 1);
        EXPECT_EQ(mnt_alloc_group_id(m2), 0);
        EXPECT_EQ(m2->mnt_group_id, 2);
        mnt_release_group_id(m1);
        EXPECT_EQ(m1->mnt_group_id, 0);
        EXPECT_EQ(mnt_alloc_group_id(anon), 0);
        EXPECT_EQ(anon->mnt_group_id, 1) << "the lowest free";
        mnt_release_group_id(anon);
        mnt_release_group_id(m2);

        for (vorel::mount *m : {m1, m2, anon})
            mntput(&m->mnt);
        drain();
        EXPECT_EQ(active(a.sb), 1) << "every mount gave its active reference back";
        unmount(a);
    });
}

namespace {

struct stacked {
    mount_ref a, b, c;
    test_ns t;
    vorel::mount *root = nullptr, *lower = nullptr, *upper = nullptr;
    dentry *d = nullptr;
    void make()
    {
        a = fs_test::mount(&testfs_type);
        b = fs_test::mount(&testfs_type);
        c = fs_test::mount(&testfs_type);
        root = new_mount(a.sb);
        set_root(t, root);
        d = child(a.sb->s_root, "d", S_IFDIR | 0755);
        lower = new_mount(b.sb);
        upper = new_mount(c.sb);
        ASSERT_EQ(attach(root, d, lower), 0);
        ASSERT_EQ(attach(root, d, upper), 0);
    }
    void finish()
    {
        dput(d);
        umount_all(root);
        drain();
        for (mount_ref *r : {&a, &b, &c}) {
            EXPECT_EQ(active(r->sb), 1);
            unmount(*r);
        }
    }
};

// The hook's count of retry tests of the mount lock, and what runs at the chosen one.
int retry_tests, fire_at;
std::function<void()> at_retry;
void retry_hook(const void *s, bool retry)
{
    if (s != &mount_lock.seqcount || !retry)
        return;
    if (++retry_tests == fire_at && at_retry)
        at_retry();
}

struct hook_guard {
    hook_guard(int at, std::function<void()> fn)
    {
        retry_tests = 0;
        fire_at = at;
        at_retry = std::move(fn);
        hosted_seqcount_hook = retry_hook;
    }
    ~hook_guard()
    {
        hosted_seqcount_hook = nullptr;
        at_retry = nullptr;
    }
};

void bump_mount_lock()
{
    lock_mount_hash();
    unlock_mount_hash();
}

} // namespace

namespace {

// A namespace whose root (of base) has the directories named, and mounts of a attached there.
struct tree {
    mount_ref base, a, b;
    test_ns t;
    vorel::mount *root = nullptr;
    std::vector<dentry *> dirs;
    dentry *d = nullptr; // inside a's root: where the source goes
    void make(std::initializer_list<const char *> names)
    {
        base = fs_test::mount(&testfs_type);
        a = fs_test::mount(&testfs_type);
        b = fs_test::mount(&testfs_type);
        root = new_mount(base.sb);
        set_root(t, root);
        for (const char *n : names)
            dirs.push_back(child(base.sb->s_root, n, S_IFDIR | 0755));
        d = child(a.sb->s_root, "d", S_IFDIR | 0755);
    }
    void finish()
    {
        for (dentry *e : dirs)
            dput(e);
        dput(d);
        umount_all(root);
        drain();
        for (mount_ref *r : {&a, &b}) {
            EXPECT_EQ(active(r->sb), 1);
            unmount(*r);
        }
        unmount(base);
    }
};

} // namespace

// Of two mounts stacked on one dentry the hash finds the later; lookup_mnt returns it with a
// reference.
TEST_F(mounts, the_later_of_two_stacked_mounts_is_found)
{
    run([] {
        stacked s;
        s.make();
        read_seqlock_excl(&mount_lock);
        EXPECT_EQ(__lookup_mnt(&s.root->mnt, s.d), s.upper);
        EXPECT_EQ(__lookup_mnt(&s.root->mnt, s.a.sb->s_root), nullptr);
        EXPECT_EQ(__lookup_mnt(&s.lower->mnt, s.d), nullptr) << "keyed by the parent too";
        read_sequnlock_excl(&mount_lock);
        path p = {&s.root->mnt, s.d};
        int before = mnt_get_count(s.upper);
        EXPECT_EQ(lookup_mnt(&p), &s.upper->mnt);
        EXPECT_EQ(mnt_get_count(s.upper), before + 1);
        mntput(&s.upper->mnt);
        EXPECT_TRUE(path_is_mountpoint(&p));
        path top = {&s.upper->mnt, s.c.sb->s_root};
        EXPECT_FALSE(path_is_mountpoint(&top));
        EXPECT_EQ(lookup_mnt(&top), nullptr);
        s.finish();
    });
}

// Every answer of __legitimize_mnt, from interleavings at its sequence tests: a sample already
// stale (1), a valid one (0, with a reference; none gives 0 too), a change between the count and
// the second test (-1: the caller holds a reference to drop), and the same change by a
// detach that dooms the mount (1, the reference given back).
TEST_F(mounts, legitimizing_a_lockless_lookup_gives_each_of_its_answers)
{
    run([] {
        stacked s;
        s.make();
        vfsmount *m = &s.upper->mnt;
        int count = mnt_get_count(s.upper);

        unsigned seq = read_seqbegin(&mount_lock);
        bump_mount_lock();
        EXPECT_EQ(__legitimize_mnt(m, seq), 1);
        EXPECT_EQ(mnt_get_count(s.upper), count);

        seq = read_seqbegin(&mount_lock);
        EXPECT_EQ(__legitimize_mnt(nullptr, seq), 0);
        EXPECT_EQ(__legitimize_mnt(m, seq), 0);
        EXPECT_EQ(mnt_get_count(s.upper), count + 1);
        mntput(m);

        {
            hook_guard g(2, bump_mount_lock);
            seq = read_seqbegin(&mount_lock);
            EXPECT_EQ(__legitimize_mnt(m, seq), -1);
        }
        EXPECT_EQ(mnt_get_count(s.upper), count + 1) << "the caller's to drop";
        mntput(m);

        {
            hook_guard g(2, [&] {
                lock_mount_hash();
                s.upper->mnt.mnt_flags |= MNT_DOOMED;
                unlock_mount_hash();
            });
            seq = read_seqbegin(&mount_lock);
            EXPECT_EQ(__legitimize_mnt(m, seq), 1);
        }
        EXPECT_EQ(mnt_get_count(s.upper), count);
        s.upper->mnt.mnt_flags &= ~MNT_DOOMED;
        s.finish();
    });
}

// lookup_mnt racing a detach of the mount it found: the retry returns the live mount below, with
// a reference, and the detached one's count is what the detach left.  A mere change of the
// sequence makes it drop its reference and find the same mount again.
TEST_F(mounts, a_lookup_racing_a_detach_retries_and_returns_a_live_mount)
{
    run([] {
        stacked s;
        s.make();
        path p = {&s.root->mnt, s.d};
        int upper = mnt_get_count(s.upper);
        {
            hook_guard g(2, bump_mount_lock);
            EXPECT_EQ(lookup_mnt(&p), &s.upper->mnt);
            EXPECT_EQ(retry_tests, 4) << "two tests of the first round, two of the retry";
        }
        EXPECT_EQ(mnt_get_count(s.upper), upper + 1);
        mntput(&s.upper->mnt);

        int lower = mnt_get_count(s.lower);
        namespace_lock(); // the detach's, taken before the lockless lookup starts
        vfsmount *got;
        {
            hook_guard g(2, [&] {
                lock_mount_hash();
                umount_tree(s.upper, UMOUNT_SYNC);
                unlock_mount_hash();
            });
            got = lookup_mnt(&p);
        }
        namespace_unlock();
        EXPECT_EQ(got, &s.lower->mnt);
        EXPECT_EQ(mnt_get_count(s.lower), lower + 1);
        EXPECT_FALSE(attached(s.upper));
        mntput(got);
        s.finish();
    });
}

// The last reference of a detached mount: a kernel thread's cleanup waits one tick; a user
// task's runs on its way back to user space; an internal mount's at once.  A count that goes
// negative warns once.
TEST_F(mounts, the_last_reference_cleans_up_late_from_kernel_threads_and_user_tasks)
{
    run([] {
        mount_ref a = fs_test::mount(&testfs_type);
        int base = active(a.sb);
        // The body's task (process 1) plays each kind of task in turn.
        unsigned int flags = current->flags;

        vorel::mount *k = new_mount(a.sb);
        current->flags |= PF_KTHREAD;
        mntput(&k->mnt);
        current->flags = flags;
        EXPECT_FALSE(task_work_pending(current));
        flush_workqueue(system_wq);
        EXPECT_EQ(active(a.sb), base + 1) << "not before the tick";
        schedule_timeout_uninterruptible(1);
        flush_workqueue(system_wq);
        EXPECT_EQ(active(a.sb), base) << "one tick later";

        vorel::mount *u = new_mount(a.sb);
        current->flags &= ~PF_KTHREAD;
        mntput(&u->mnt);
        current->flags = flags;
        EXPECT_TRUE(task_work_pending(current));
        EXPECT_EQ(active(a.sb), base + 1);
        do_notify_resume(nullptr, read_thread_flags());
        EXPECT_FALSE(task_work_pending(current));
        EXPECT_EQ(active(a.sb), base) << "ran before the return to user space";

        vorel::mount *i = new_mount(a.sb);
        i->mnt.mnt_flags |= MNT_INTERNAL;
        mntput(&i->mnt);
        EXPECT_EQ(active(a.sb), base) << "at once";

        vorel::mount *n = new_mount(a.sb);
        {
            warn_capture w;
            n->mnt_count = 0;
            mntput(&n->mnt);
            mntput(&n->mnt);
            EXPECT_EQ(w.traps, 1) << "warned once";
            EXPECT_EQ(mnt_get_count(n), -2);
            EXPECT_EQ(active(a.sb), base + 1) << "not cleaned up";
        }
        n->mnt_count = 1;
        mntput(&n->mnt);
        drain();
        EXPECT_EQ(active(a.sb), base);
        unmount(a);
    });
}

// A read-only switch against writers on two mounts of one super block: a writer on either mount
// makes it -EBUSY with every hold bit cleared again; without writers the transition flag is set
// and new writers get -EROFS, while a file opened for writing keeps what it holds.
TEST_F(mounts, a_read_only_switch_fails_while_a_writer_holds_either_mount)
{
    run([] {
        mount_ref a = fs_test::mount(&testfs_type);
        vorel::mount *first = new_mount(a.sb), *second = new_mount(a.sb);
        for (vorel::mount *writer : {first, second}) {
            ASSERT_EQ(mnt_want_write(&writer->mnt), 0);
            EXPECT_EQ(sb_prepare_remount_readonly(a.sb), -EBUSY);
            EXPECT_FALSE(first->mnt_write_hold || second->mnt_write_hold) << "all hold bits cleared";
            EXPECT_EQ(a.sb->s_readonly_remount, 0);
            mnt_drop_write(&writer->mnt);
            EXPECT_EQ(writer->mnt_writers, 0) << "the writer finished";
        }
        atomic_inc(&a.sb->s_remove_count);
        EXPECT_EQ(sb_prepare_remount_readonly(a.sb), -EBUSY) << "files pending removal";
        atomic_dec(&a.sb->s_remove_count);

        struct file opened = {};
        opened.f_path = {&first->mnt, a.sb->s_root};
        opened.f_mode = FMODE_WRITE | FMODE_WRITER;
        struct file plain = opened;
        plain.f_mode = FMODE_READ;

        EXPECT_EQ(sb_prepare_remount_readonly(a.sb), 0);
        EXPECT_EQ(a.sb->s_readonly_remount, 1);
        EXPECT_EQ(mnt_get_write_access(&second->mnt), -EROFS);
        EXPECT_EQ(mnt_want_write(&first->mnt), -EROFS);
        EXPECT_EQ(second->mnt_writers + first->mnt_writers, 0);
        EXPECT_EQ(mnt_want_write_file(&opened), 0) << "holds write access already";
        mnt_drop_write_file(&opened);
        EXPECT_EQ(mnt_want_write_file(&plain), -EROFS);
        a.sb->s_readonly_remount = 0;

        first->mnt.mnt_flags |= MNT_READONLY;
        EXPECT_EQ(mnt_want_write_file(&opened), -EROFS) << "a read-only mount refuses even it";
        EXPECT_EQ(mnt_get_write_access(&second->mnt), 0);
        mnt_put_write_access(&second->mnt);
        EXPECT_EQ(sb_prepare_remount_readonly(a.sb), 0) << "a read-only mount's writers are not checked";
        a.sb->s_readonly_remount = 0;

        mntput(&first->mnt);
        mntput(&second->mnt);
        drain();
        unmount(a);
    });
}

// Two mounts on an expiry list: the one used between the passes survives both; the idle one is
// unmounted on the second.
TEST_F(mounts, an_expirable_mount_goes_on_the_second_idle_pass)
{
    run([] {
        tree w;
        w.make({"idle", "used"});
        dentry *d1 = w.dirs[0];
        vorel::mount *idle = new_mount(w.a.sb), *used = new_mount(w.a.sb);
        ASSERT_EQ(attach(w.root, d1, idle), 0);
        ASSERT_EQ(attach(w.root, w.dirs[1], used), 0);
        LIST_HEAD(expiry);
        mnt_set_expiry(&idle->mnt, &expiry);
        mnt_set_expiry(&used->mnt, &expiry);
        unsigned mounted = w.t.ns.nr_mounts;

        mark_mounts_for_expiry(&expiry);
        EXPECT_TRUE(attached(idle) && attached(used)) << "the first pass only marks";
        mntput(mntget(&used->mnt));
        u64 ev = event;
        mark_mounts_for_expiry(&expiry);
        EXPECT_FALSE(attached(idle));
        EXPECT_EQ(idle->mnt_ns, nullptr);
        EXPECT_TRUE(attached(used));
        EXPECT_EQ(w.t.ns.nr_mounts, mounted - 1);
        EXPECT_EQ(event, ev + 1);
        EXPECT_FALSE(d1->d_flags & DF_MOUNTED);
        mark_mounts_for_expiry(&expiry);
        EXPECT_FALSE(attached(used)) << "idle through this pass";
        EXPECT_TRUE(list_empty(&expiry));
        w.finish();
    });
}

// A removed directory with a two-level tree mounted on it: the tree leaves the parent with its
// child still attached, the event counter moves once, and the mark goes with the record.
TEST_F(mounts, detaching_a_removed_directory_unmounts_its_tree_connected)
{
    run([] {
        tree w;
        w.make({"dir"});
        dentry *dir = w.dirs[0];
        dentry *inner = child(w.a.sb->s_root, "inner", S_IFDIR | 0755);
        vorel::mount *top = new_mount(w.a.sb), *below = new_mount(w.b.sb);
        ASSERT_EQ(attach(w.root, dir, top), 0);
        ASSERT_EQ(attach(top, inner, below), 0);
        EXPECT_EQ(w.t.ns.nr_mounts, 3u);

        u64 ev = event;
        mntget(&top->mnt); // someone still uses the top, as a working directory would
        __detach_mounts(dir);
        EXPECT_EQ(event, ev + 1);
        EXPECT_FALSE(attached(top));
        EXPECT_EQ(below->mnt_parent, top) << "kept connected";
        EXPECT_EQ(below->mnt_ns, nullptr);
        EXPECT_FALSE(list_empty(&top->mnt_mounts));
        EXPECT_FALSE(dir->d_flags & DF_MOUNTED);
        EXPECT_EQ(w.t.ns.nr_mounts, 1u);
        path p = {&w.root->mnt, dir};
        EXPECT_EQ(lookup_mnt(&p), nullptr);
        EXPECT_EQ(active(w.a.sb), 2);

        mntput(&top->mnt);
        EXPECT_FALSE(attached(below)) << "the last reference of the top lets go of it";
        dput(inner);
        w.finish(); // both went with the last reference of the top
    });
}

// ---- Propagation ------------------------------------------------------------------------------

namespace {

vorel::mount *clone_of(vorel::mount *m, int flags)
{
    vorel::mount *c = clone_mnt(m, m->mnt.mnt_root, flags);
    EXPECT_FALSE(IS_ERR(c));
    return c;
}

void make_shared(vorel::mount *m)
{
    ASSERT_EQ(invent_group_ids(m, false), 0);
    change_mnt_propagation(m, MS_SHARED);
}

} // namespace

// A peer group {a, b}; a's slaves x and x2 (peers of each other), z a slave of x2; y a slave of
// b.  From a the walk visits the slave groups depth first, then the next peer and its slaves.
TEST_F(mounts, the_propagation_walk_visits_peers_and_slaves_depth_first)
{
    run([] {
        mount_ref r = fs_test::mount(&testfs_type);
        test_ns t;
        vorel::mount *a = new_mount(r.sb);
        make_shared(a);
        vorel::mount *b = clone_of(a, 0);
        vorel::mount *x = clone_of(a, CL_SLAVE);
        make_shared(x);
        vorel::mount *x2 = clone_of(x, 0);
        vorel::mount *z = clone_of(x2, CL_SLAVE);
        vorel::mount *y = clone_of(b, CL_SLAVE);
        std::vector<vorel::mount *> all = {a, b, x, x2, z, y};
        namespace_lock();
        lock_mount_hash();
        for (vorel::mount *m : all)
            mnt_add_to_ns(&t.ns, m);
        unlock_mount_hash();
        std::vector<vorel::mount *> seen;
        for (vorel::mount *m = propagation_next(a, a); m; m = propagation_next(m, a))
            seen.push_back(m);
        EXPECT_EQ(seen, (std::vector<vorel::mount *>{x, x2, z, b, y}));
        EXPECT_TRUE(peers(x, x2));
        EXPECT_EQ(x2->mnt_master, a);
        EXPECT_EQ(z->mnt_master, x2);
        namespace_unlock();
        for (vorel::mount *m : all)
            umount_all(m);
        drain();
        EXPECT_EQ(active(r.sb), 1);
        unmount(r);
    });
}

// The only member of a peer group made private gives its id back; shared again, it takes the
// lowest free id.
TEST_F(mounts, a_lone_peer_made_private_frees_its_group_id)
{
    run([] {
        mount_ref r = fs_test::mount(&testfs_type);
        vorel::mount *keep = new_mount(r.sb), *m = new_mount(r.sb), *other = new_mount(r.sb);
        make_shared(keep);
        make_shared(m);
        int id = m->mnt_group_id;
        EXPECT_EQ(id, keep->mnt_group_id + 1);
        change_mnt_propagation(m, MS_PRIVATE);
        EXPECT_EQ(m->mnt_group_id, 0);
        EXPECT_FALSE(IS_MNT_SHARED(m));
        make_shared(other);
        EXPECT_EQ(other->mnt_group_id, id) << "the freed id";
        make_shared(m);
        EXPECT_EQ(m->mnt_group_id, id + 1);
        EXPECT_TRUE(IS_MNT_SHARED(m));
        change_mnt_propagation(m, MS_UNBINDABLE);
        EXPECT_TRUE(IS_MNT_UNBINDABLE(m));
        for (vorel::mount *p : {keep, m, other})
            umount_all(p);
        drain();
        unmount(r);
    });
}

// A mount under a shared mount, with copies under its two peers, one of which has a mount of its
// own below it: unmounting with propagation takes the bare copy too, the covered one stays.
TEST_F(mounts, an_unmount_under_a_shared_mount_takes_the_bare_copies_of_its_peers)
{
    run([] {
        mount_ref base = fs_test::mount(&testfs_type), a = fs_test::mount(&testfs_type),
                  b = fs_test::mount(&testfs_type), k = fs_test::mount(&testfs_type);
        test_ns t;
        vorel::mount *root = new_mount(base.sb);
        set_root(t, root);
        std::vector<dentry *> dirs;
        for (const char *n : {"p1", "p2", "p3"})
            dirs.push_back(child(base.sb->s_root, n, S_IFDIR | 0755));
        dentry *d = child(a.sb->s_root, "d", S_IFDIR | 0755);
        dentry *x = child(b.sb->s_root, "x", S_IFDIR | 0755);

        vorel::mount *p1 = new_mount(a.sb);
        make_shared(p1);
        vorel::mount *p2 = clone_of(p1, 0), *p3 = clone_of(p2, 0);
        ASSERT_EQ(attach(root, dirs[0], p1), 0);
        ASSERT_EQ(attach(root, dirs[1], p2), 0);
        ASSERT_EQ(attach(root, dirs[2], p3), 0);
        vorel::mount *c1 = new_mount(b.sb);
        vorel::mount *c2 = clone_of(c1, 0), *c3 = clone_of(c1, 0);
        ASSERT_EQ(attach(p1, d, c1), 0);
        ASSERT_EQ(attach(p2, d, c2), 0);
        ASSERT_EQ(attach(p3, d, c3), 0);
        vorel::mount *kept = new_mount(k.sb);
        ASSERT_EQ(attach(c3, x, kept), 0);

        // The busy test across the peers: the covered copy is not judged, the bare one by its
        // count.
        namespace_lock();
        lock_mount_hash();
        EXPECT_EQ(propagate_mount_busy(c1, 1), 0);
        mntget(&c2->mnt);
        EXPECT_EQ(propagate_mount_busy(c1, 1), 1);
        mntput(&c2->mnt);
        EXPECT_EQ(propagate_mount_busy(c1, 0), 1) << "its own count";
        unlock_mount_hash();
        namespace_unlock();

        namespace_lock();
        lock_mount_hash();
        umount_tree(c1, UMOUNT_PROPAGATE | UMOUNT_SYNC);
        unlock_mount_hash();
        namespace_unlock();
        EXPECT_FALSE(attached(c1));
        EXPECT_FALSE(attached(c2)) << "the bare copy went too";
        EXPECT_TRUE(attached(c3)) << "it has a mount below it";
        EXPECT_EQ(c3->mnt_parent, p3);
        EXPECT_EQ(kept->mnt_parent, c3);
        EXPECT_EQ(t.ns.nr_mounts, 6u);

        for (dentry *e : dirs)
            dput(e);
        dput(d);
        dput(x);
        umount_all(root);
        drain();
        for (mount_ref *r : {&a, &b, &k}) {
            EXPECT_EQ(active(r->sb), 1);
            unmount(*r);
        }
        unmount(base);
    });
}

// Unmounted mounts hand their slaves on: to a surviving peer when there is one, else to their
// own master.
TEST_F(mounts, an_unmounted_mount_hands_its_slaves_to_a_peer_or_its_master)
{
    run([] {
        mount_ref r = fs_test::mount(&testfs_type);
        struct {
            const char *what;
            bool with_peer;
        } cases[] = {{"a surviving peer", true}, {"the master", false}};
        for (auto &c : cases) {
            vorel::mount *master = new_mount(r.sb);
            make_shared(master);
            vorel::mount *m = clone_of(master, CL_SLAVE);
            make_shared(m);
            vorel::mount *peer = c.with_peer ? clone_of(m, 0) : nullptr;
            vorel::mount *s = clone_of(m, CL_SLAVE);
            EXPECT_EQ(s->mnt_master, m);
            umount_all(m);
            vorel::mount *heir = c.with_peer ? peer : master;
            EXPECT_EQ(s->mnt_master, heir) << c.what;
            EXPECT_FALSE(list_empty(&s->mnt_slave)) << c.what;
            EXPECT_EQ(list_entry(heir->mnt_slave_list.next, &vorel::mount::mnt_slave), s) << c.what;
            EXPECT_EQ(m->mnt_master, nullptr) << c.what;
            EXPECT_EQ(m->mnt_group_id, 0) << c.what;
            EXPECT_TRUE(list_empty(&m->mnt_slave_list)) << c.what;
            for (vorel::mount *p : {s, peer, master})
                if (p)
                    umount_all(p);
        }
        drain();
        EXPECT_EQ(active(r.sb), 1);
        unmount(r);
    });
}

// ---- Pins -------------------------------------------------------------------------------------

namespace {

completion *kill_gate;
int kills;
void gated_kill(fs_pin *p)
{
    kills++;
    wait_for_completion(kill_gate);
    pin_remove(p);
}

} // namespace

// A second killer of a pin being killed waits until the first one's kill removed it.
TEST_F(mounts, killing_a_pin_that_is_being_killed_waits_for_its_removal)
{
    run([] {
        mount_ref r = fs_test::mount(&testfs_type);
        vorel::mount *m = new_mount(r.sb);
        fs_pin pin;
        init_fs_pin(&pin, gated_kill);
        pin_insert(&pin, &m->mnt);
        completion gate;
        init_completion(&gate);
        kill_gate = &gate;
        kills = 0;
        workers w;
        worker &first = w.spawn(), &second = w.spawn();
        workers::start(first, [&] { mnt_pin_kill(m); });
        settle();
        EXPECT_TRUE(first.busy);
        EXPECT_EQ(pin.done, -1);
        workers::start(second, [&] {
            rcu_read_lock();
            pin_kill(&pin);
        });
        settle();
        EXPECT_TRUE(second.busy) << "waits for the removal";
        complete(&gate);
        settle();
        EXPECT_FALSE(first.busy);
        EXPECT_FALSE(second.busy);
        EXPECT_EQ(pin.done, 1);
        EXPECT_EQ(kills, 1);
        EXPECT_TRUE(hlist_empty(&m->mnt_pins));
        EXPECT_TRUE(hlist_empty(&r.sb->s_pins));
        rcu_read_lock();
        pin_kill(&pin); // removed: nothing to do
        mntput(&m->mnt);
        drain();
        unmount(r);
    });
}

// ---- Propagated copies, limits, listings and group copies --------------------------------------


// A source mounted under p1, whose group {p1, p2} is a slave of m and has a slave s: p2 gets a
// peer of the source and s a slave of that copy, both at the same dentry; m, the master, gets
// nothing.  Each copy is counted as pending in the namespace.
TEST_F(mounts, an_attach_under_a_shared_mount_makes_copies_for_its_peer_and_its_slave)
{
    run([] {
        tree w;
        w.make({"m", "p1", "p2", "s"});
        vorel::mount *m = new_mount(w.a.sb);
        make_shared(m);
        vorel::mount *p1 = clone_of(m, CL_SLAVE);
        make_shared(p1);
        vorel::mount *p2 = clone_of(p1, 0), *s = clone_of(p1, CL_SLAVE);
        vorel::mount *targets[] = {m, p1, p2, s};
        for (int i = 0; i < 4; i++)
            ASSERT_EQ(attach(w.root, w.dirs[size_t(i)], targets[i]), 0);
        vorel::mount *source = new_mount(w.b.sb);
        ASSERT_EQ(invent_group_ids(source, true), 0);

        pinned_mountpoint pin = {};
        namespace_lock();
        ASSERT_EQ(get_mountpoint(w.d, &pin), 0);
        HLIST_HEAD(copies);
        EXPECT_EQ(propagate_mnt(p1, pin.mp, source, &copies), 0);
        std::vector<vorel::mount *> made;
        for (vorel::mount *c : hlist_entries(&copies, &vorel::mount::mnt_hash))
            made.push_back(c);
        ASSERT_EQ(made.size(), 2u);
        vorel::mount *for_p2 = made[1], *for_s = made[0]; // the list is pushed at its head
        EXPECT_EQ(for_p2->mnt_parent, p2);
        EXPECT_EQ(for_p2->mnt_mountpoint, w.d);
        EXPECT_TRUE(peers(for_p2, source)) << "a peer of the source";
        EXPECT_EQ(for_s->mnt_parent, s);
        EXPECT_EQ(for_s->mnt_mountpoint, w.d);
        EXPECT_EQ(for_s->mnt_master, for_p2) << "a slave of the copy made before it";
        EXPECT_FALSE(IS_MNT_SHARED(for_s));
        EXPECT_EQ(w.t.ns.pending_mounts, 2u);
        for (vorel::mount *x : targets)
            EXPECT_FALSE(IS_MNT_MARKED(x)) << "marks cleared";

        // The caller undoes the copies.
        lock_mount_hash();
        while (!hlist_empty(&copies)) {
            vorel::mount *c = container_of(copies.first, vorel::mount, mnt_hash);
            hlist_del_init(&c->mnt_hash);
            umount_tree(c, UMOUNT_SYNC);
        }
        w.t.ns.pending_mounts = 0;
        unpin_mountpoint(&pin);
        unlock_mount_hash();
        namespace_unlock();
        umount_all(source);
        w.finish();
    });
}

// fs.mount-max against the mounts a namespace holds and has reserved.
TEST_F(mounts, the_mount_limit_refuses_a_tree_that_does_not_fit)
{
    run([] {
        tree w;
        w.make({});
        vorel::mount *m = new_mount(w.a.sb);
        unsigned int saved = sysctl_mount_max;
        struct {
            unsigned int max, pending;
            int expect;
        } cases[] = {
            {1, 0, -ENOSPC}, // the namespace holds its root: full
            {2, 0, 0},
            {2, 1, -ENOSPC}, // the room is reserved
            {3, 1, 0},
        };
        for (auto &c : cases) {
            sysctl_mount_max = c.max;
            w.t.ns.pending_mounts = c.pending;
            EXPECT_EQ(count_mounts(&w.t.ns, m), c.expect) << c.max << " " << c.pending;
            EXPECT_EQ(w.t.ns.pending_mounts, c.pending + (c.expect ? 0 : 1));
        }
        sysctl_mount_max = saved;
        w.t.ns.pending_mounts = 0;
        EXPECT_EQ(fs_namespace_sysctls[0].data, &sysctl_mount_max);
        EXPECT_STREQ(fs_namespace_sysctls[0].procname, "mount-max");
        EXPECT_EQ(saved, 100000u);
        umount_all(m);
        w.finish();
    });
}

// The "propagate_from" group of a slave: the nearest master with a member visible from the root.
TEST_F(mounts, the_dominating_group_is_the_nearest_master_visible_from_the_root)
{
    run([] {
        tree w;
        w.make({"m", "s"});
        vorel::mount *m = new_mount(w.a.sb);
        make_shared(m);
        vorel::mount *s = clone_of(m, CL_SLAVE), *priv = new_mount(w.a.sb);
        ASSERT_EQ(attach(w.root, w.dirs[0], m), 0);
        ASSERT_EQ(attach(w.root, w.dirs[1], s), 0);
        path from_root = {&w.root->mnt, w.base.sb->s_root};
        path elsewhere = {&s->mnt, w.a.sb->s_root};
        namespace_lock();
        EXPECT_EQ(get_dominating_id(s, &from_root), m->mnt_group_id);
        EXPECT_EQ(get_dominating_id(s, &elsewhere), 0) << "the master is not below that root";
        EXPECT_EQ(get_dominating_id(priv, &from_root), 0) << "no master";
        namespace_unlock();
        umount_all(priv);
        w.finish();
    });
}

// Copying the propagation of one mount to another of the same file system.
TEST_F(mounts, a_peer_group_copy_needs_a_private_target_and_a_propagating_source)
{
    run([] {
        tree w;
        w.make({"shared", "slave", "private", "to", "to2", "other"});
        vorel::mount *sh = new_mount(w.a.sb);
        make_shared(sh);
        vorel::mount *sl = clone_of(sh, CL_SLAVE), *pv = new_mount(w.a.sb), *to = new_mount(w.a.sb),
                     *to2 = new_mount(w.a.sb), *other = new_mount(w.b.sb);
        vorel::mount *all[] = {sh, sl, pv, to, to2, other};
        for (size_t i = 0; i < 6; i++)
            ASSERT_EQ(attach(w.root, w.dirs[i], all[i]), 0);
        auto at = [](vorel::mount *m) { return path{&m->mnt, m->mnt.mnt_root}; };
        path sh_p = at(sh), sl_p = at(sl), pv_p = at(pv), to_p = at(to), to2_p = at(to2), other_p = at(other);
        path not_root = {&to->mnt, w.d};
        struct {
            const char *what;
            path *from, *to;
            int expect;
        } cases[] = {
            {"a private source", &pv_p, &to_p, -EINVAL},
            {"another file system", &sh_p, &other_p, -EINVAL},
            {"not a mount root", &sh_p, &not_root, -EINVAL},
            {"a shared target", &sl_p, &sh_p, -EINVAL},
            {"from a shared mount", &sh_p, &to_p, 0},
            {"from a slave", &sl_p, &to2_p, 0},
            {"the target is no longer private", &sl_p, &to_p, -EINVAL},
        };
        for (auto &c : cases)
            EXPECT_EQ(do_set_group(c.from, c.to), c.expect) << c.what;
        EXPECT_TRUE(peers(to, sh));
        EXPECT_TRUE(IS_MNT_SHARED(to));
        EXPECT_EQ(to2->mnt_master, sh);
        EXPECT_FALSE(IS_MNT_SHARED(to2));
        w.finish();
    });
}

// Locking a tree's flags, then copying the tree: every mount below the chosen dentry is copied in
// the same order, with the locked flag and its place on the expiry list; an unbindable mount is
// left out with its subtree unless asked for, and a locked unbindable one fails the copy.
TEST_F(mounts, a_tree_is_locked_and_copied_in_order_without_its_unbindable_mounts)
{
    run([] {
        tree w;
        w.make({"one", "two", "three"});
        vorel::mount *c1 = new_mount(w.a.sb), *c2 = new_mount(w.a.sb), *c3 = new_mount(w.b.sb);
        vorel::mount *gc = new_mount(w.b.sb);
        c1->mnt.mnt_flags |= MNT_READONLY | MNT_NODEV;
        ASSERT_EQ(attach(w.root, w.dirs[0], c1), 0);
        ASSERT_EQ(attach(w.root, w.dirs[1], c2), 0);
        ASSERT_EQ(attach(w.root, w.dirs[2], c3), 0);
        ASSERT_EQ(attach(c1, w.d, gc), 0);
        LIST_HEAD(expiry);
        mnt_set_expiry(&c3->mnt, &expiry);

        namespace_lock();
        lock_mount_hash();
        lock_mnt_tree(w.root);
        unlock_mount_hash();
        EXPECT_EQ(w.root->mnt.mnt_flags, MNT_LOCK_ATIME) << "the top is not locked to a parent";
        EXPECT_EQ(c1->mnt.mnt_flags,
                  MNT_READONLY | MNT_NODEV | MNT_LOCK_ATIME | MNT_LOCK_READONLY | MNT_LOCK_NODEV | MNT_LOCKED);
        EXPECT_EQ(c3->mnt.mnt_flags, MNT_LOCK_ATIME) << "an expirable mount stays unlocked";
        EXPECT_EQ(gc->mnt.mnt_flags, MNT_LOCK_ATIME | MNT_LOCKED);

        auto tree_of = [](vorel::mount *top) {
            std::vector<vorel::mount *> v;
            for (vorel::mount *p = top; p; p = next_mnt(p, top))
                v.push_back(p);
            return v;
        };
        vorel::mount *copy = copy_tree(w.root, w.base.sb->s_root, CL_COPY_ALL | CL_EXPIRE);
        ASSERT_FALSE(IS_ERR(copy));
        std::vector<vorel::mount *> src = tree_of(w.root), dst = tree_of(copy);
        ASSERT_EQ(dst.size(), src.size());
        for (size_t i = 0; i < src.size(); i++) {
            EXPECT_EQ(dst[i]->mnt.mnt_root, src[i]->mnt.mnt_root) << i;
            EXPECT_EQ(dst[i]->mnt_mountpoint == dst[i]->mnt.mnt_root, i == 0) << i;
            if (i) {
                EXPECT_EQ(dst[i]->mnt_mountpoint, src[i]->mnt_mountpoint) << i;
                EXPECT_EQ(dst[i]->mnt.mnt_flags & MNT_LOCKED, src[i]->mnt.mnt_flags & MNT_LOCKED) << i;
                EXPECT_GT(dst[i]->mnt_id_unique, dst[i - 1]->mnt_id_unique) << i;
            }
        }
        EXPECT_EQ(list_next_entry(c3, &vorel::mount::mnt_expire), dst[4]) << "right after its source";
        EXPECT_TRUE(list_empty(&dst[1]->mnt_expire)) << "a source on no expiry list gives a copy on none";

        lock_mount_hash();
        change_mnt_propagation(c2, MS_UNBINDABLE);
        unlock_mount_hash();
        EXPECT_EQ(PTR_ERR(copy_tree(w.root, w.base.sb->s_root, 0)), -EPERM) << "a locked unbindable mount";
        c2->mnt.mnt_flags &= ~MNT_LOCKED;
        vorel::mount *without = copy_tree(w.root, w.base.sb->s_root, 0);
        ASSERT_FALSE(IS_ERR(without));
        EXPECT_EQ(tree_of(without).size(), src.size() - 1) << "the unbindable one left out";
        EXPECT_TRUE(list_empty(&without->mnt_expire));

        lock_mount_hash();
        umount_tree(copy, UMOUNT_SYNC);
        umount_tree(without, UMOUNT_SYNC);
        unlock_mount_hash();
        namespace_unlock();
        w.finish();
    });
}

namespace {

std::vector<vorel::mount *> preorder(vorel::mount *top)
{
    std::vector<vorel::mount *> v;
    for (vorel::mount *p = top; p; p = next_mnt(p, top))
        v.push_back(p);
    return v;
}

// The namespace's mounts in the order of its tree (by unique id).
std::vector<vorel::mount *> by_id(mnt_namespace *ns)
{
    std::vector<vorel::mount *> v;
    for (rbtree_node *n = rb_first(&ns->mounts); n; n = rb_next(n))
        v.push_back(container_of(n, vorel::mount, mnt_node));
    return v;
}

// An fs context of its own with the root and working directory given.
fs_struct *fs_at(path root, path pwd)
{
    fs_struct *fs = copy_fs_struct(&init_fs);
    set_fs_root(fs, &root);
    set_fs_pwd(fs, &pwd);
    return fs;
}

// A user namespace below the initial one made as unshare makes it, with the credentials that
// own it.
struct child_userns {
    cred *c = prepare_creds();
    child_userns() { EXPECT_EQ(create_user_ns(c), 0); }
    ~child_userns() { put_cred(c); }
    user_namespace *ns() const { return c->user_ns; }
};

// The calling task in the mount namespace for a block: a proxy of its own holding ns.
struct in_ns {
    nsproxy *old = current->nsproxy;
    explicit in_ns(mnt_namespace *ns)
    {
        get_nsproxy(old);
        nsproxy *p = create_new_namespaces(0, current, current_user_ns(), current->fs);
        EXPECT_FALSE(IS_ERR(p));
        put_mnt_ns(p->mnt_ns);
        get_mnt_ns(ns);
        p->mnt_ns = ns;
        switch_task_namespaces(current, p);
    }
    ~in_ns() { switch_task_namespaces(current, old); }
};

// The file of the initial mount namespace, as a path in the namespace file system.
path init_ns_file()
{
    path p = {};
    EXPECT_EQ(ns_get_path(&p, current, &mntns_operations), 0);
    return p;
}

} // namespace

// A copy with the new-namespace flag: a copy of every mount in the source's pre-order, which is
// the order of the namespace's id tree, but none of a namespace file; the fs context's root and
// working directory move onto the copies of their mounts, the old references go.  Without the
// flag the namespace itself comes back with a reference.  The last put unmounts the copies.
TEST_F(mounts, a_namespace_copy_holds_a_copy_of_each_mount_and_takes_the_context_along)
{
    run([] {
        tree w;
        w.make({"one", "two"});
        dentry *file = child(w.base.sb->s_root, "nsfile", S_IFREG | 0644);
        vorel::mount *c1 = new_mount(w.a.sb), *c2 = new_mount(w.b.sb), *gc = new_mount(w.b.sb);
        path nsf = init_ns_file();
        vorel::mount *nsm = clone_mnt(real_mount(nsf.mnt), nsf.dentry, CL_PRIVATE);
        ASSERT_FALSE(IS_ERR(nsm));
        ASSERT_EQ(attach(w.root, w.dirs[0], c1), 0);
        ASSERT_EQ(attach(w.root, file, nsm), 0);
        ASSERT_EQ(attach(w.root, w.dirs[1], c2), 0);
        ASSERT_EQ(attach(c1, w.d, gc), 0);
        int root_count = mnt_get_count(w.root), c2_count = mnt_get_count(c2);
        fs_struct *fs = fs_at({&w.root->mnt, w.dirs[0]}, {&c2->mnt, c2->mnt.mnt_root});

        mnt_namespace *n = copy_mnt_ns(CLONE_NEW_MNT_NS, &w.t.ns, &init_user_ns, fs);
        ASSERT_FALSE(IS_ERR(n));
        std::vector<vorel::mount *> src = {w.root, c1, gc, c2}, dst = preorder(n->root);
        ASSERT_EQ(dst.size(), src.size()) << "the namespace file is left out";
        EXPECT_EQ(by_id(n), dst);
        EXPECT_EQ(n->nr_mounts, 4u);
        for (size_t i = 0; i < src.size(); i++) {
            EXPECT_NE(dst[i], src[i]) << i;
            EXPECT_EQ(dst[i]->mnt.mnt_root, src[i]->mnt.mnt_root) << i;
            EXPECT_EQ(dst[i]->mnt_ns, n) << i;
            if (i)
                EXPECT_EQ(dst[i]->mnt_mountpoint, src[i]->mnt_mountpoint) << i;
        }
        EXPECT_EQ(dst[2]->mnt_parent, dst[1]);
        EXPECT_EQ(fs->root.mnt, &dst[0]->mnt);
        EXPECT_EQ(fs->root.dentry, w.dirs[0]);
        EXPECT_EQ(fs->pwd.mnt, &dst[3]->mnt) << "past the left-out namespace file";
        EXPECT_EQ(mnt_get_count(w.root), root_count);
        EXPECT_EQ(mnt_get_count(c2), c2_count);
        EXPECT_EQ(n->ns.ops, &mntns_operations);
        EXPECT_GT(n->ns.ns_id, NS_LAST_INIT_ID);
        EXPECT_FALSE(RB_EMPTY_NODE(&n->ns.ns_type_node.rb)) << "in the namespace tree";

        EXPECT_EQ(copy_mnt_ns(0, n, &init_user_ns, fs), n);
        EXPECT_EQ(refcount_read(&n->ns.count), 2u);
        put_mnt_ns(n);
        free_fs_struct(fs);
        put_mnt_ns(n);
        drain();
        EXPECT_EQ(active(w.a.sb), 2) << "the copy of c1 is gone";
        path_put(&nsf);
        dput(file);
        w.finish();
    });
}

// For another user namespace: shared mounts get slave copies, private ones stay unlinked, and
// every copy's flags are locked (the copies below the root to their parents too).  With bit 37
// only the root mount is copied, and the context's root and working directory are its root.
TEST_F(mounts, a_copy_for_another_user_namespace_is_slaved_and_locked_and_bit_37_copies_the_root)
{
    run([] {
        child_userns u;
        tree w;
        w.make({"one", "two"});
        vorel::mount *c1 = new_mount(w.a.sb), *c2 = new_mount(w.b.sb);
        c2->mnt.mnt_flags |= MNT_READONLY | MNT_NOSUID;
        ASSERT_EQ(attach(w.root, w.dirs[0], c1), 0);
        ASSERT_EQ(attach(w.root, w.dirs[1], c2), 0);
        namespace_lock();
        make_shared(c1);
        namespace_unlock();

        mnt_namespace *n = copy_mnt_ns(CLONE_NEW_MNT_NS, &w.t.ns, u.ns(), nullptr);
        ASSERT_FALSE(IS_ERR(n));
        EXPECT_EQ(n->user_ns, u.ns());
        std::vector<vorel::mount *> dst = preorder(n->root);
        ASSERT_EQ(dst.size(), 3u);
        EXPECT_EQ(dst[1]->mnt_master, c1);
        EXPECT_FALSE(IS_MNT_SHARED(dst[1])) << "a slave, not a peer";
        EXPECT_EQ(dst[1]->mnt_group_id, 0);
        EXPECT_EQ(dst[2]->mnt_master, nullptr);
        EXPECT_EQ(dst[0]->mnt.mnt_flags, MNT_LOCK_ATIME);
        EXPECT_EQ(dst[1]->mnt.mnt_flags, MNT_LOCK_ATIME | MNT_LOCKED);
        EXPECT_EQ(dst[2]->mnt.mnt_flags,
                  MNT_READONLY | MNT_NOSUID | MNT_LOCK_READONLY | MNT_LOCK_NOSUID | MNT_LOCK_ATIME | MNT_LOCKED);
        put_mnt_ns(n);

        fs_struct *fs = fs_at({&c1->mnt, c1->mnt.mnt_root}, {&c2->mnt, c2->mnt.mnt_root});
        n = copy_mnt_ns(CLONE_NEW_MNT_NS | CLONE_EMPTY_MNT_NS, &w.t.ns, &init_user_ns, fs);
        ASSERT_FALSE(IS_ERR(n));
        EXPECT_EQ(preorder(n->root).size(), 1u);
        EXPECT_EQ(n->nr_mounts, 1u);
        EXPECT_EQ(n->root->mnt.mnt_root, w.root->mnt.mnt_root);
        path top = {&n->root->mnt, n->root->mnt.mnt_root};
        EXPECT_TRUE(path_equal(&fs->root, &top));
        EXPECT_TRUE(path_equal(&fs->pwd, &top));
        free_fs_struct(fs);
        put_mnt_ns(n);
        drain();
        w.finish();
    });
}

// setns into a mount namespace: the set's proxy takes it and the context moves to the top of
// what is stacked on its root; a shared context or an anonymous namespace is refused with
// -EINVAL, a caller without the capabilities with -EPERM.
TEST_F(mounts, entering_a_namespace_moves_the_context_to_its_top)
{
    run([] {
        tree w;
        w.make({});
        make_lookupable(w.base.sb->s_root);
        make_lookupable(w.a.sb->s_root);
        vorel::mount *over = new_mount(w.a.sb);
        ASSERT_EQ(attach(w.root, w.base.sb->s_root, over), 0);
        mnt_namespace *n = copy_mnt_ns(CLONE_NEW_MNT_NS, &w.t.ns, &init_user_ns, nullptr);
        ASSERT_FALSE(IS_ERR(n));
        nsset set = {CLONE_NEW_MNT_NS, create_new_namespaces(0, current, current_user_ns(), nullptr),
                     fs_at({&w.root->mnt, w.base.sb->s_root}, {&w.root->mnt, w.base.sb->s_root}), current_cred()};
        ASSERT_FALSE(IS_ERR(set.nsproxy));
        const ns_operations *ops = &mntns_operations;

        set.fs->users = 2;
        EXPECT_EQ(ops->install(&set, &n->ns), -EINVAL) << "a shared context";
        set.fs->users = 1;
        mnt_namespace *anon = alloc_mnt_ns(&init_user_ns, true);
        ASSERT_FALSE(IS_ERR(anon));
        EXPECT_EQ(anon->ns.inum, 0xeffffff7u);
        EXPECT_EQ(ops->install(&set, &anon->ns), -EINVAL) << "an anonymous namespace";
        free_mnt_ns(anon);
        {
            as_user nobody(1000, 1000, cap(CAP_SYS_ADMIN));
            EXPECT_EQ(ops->install(&set, &n->ns), -EPERM) << "without the change-root capability";
        }
        EXPECT_EQ(set.nsproxy->mnt_ns, &init_mnt_ns);

        ASSERT_EQ(ops->install(&set, &n->ns), 0);
        EXPECT_EQ(set.nsproxy->mnt_ns, n);
        vorel::mount *top = preorder(n->root)[1];
        EXPECT_EQ(top->mnt.mnt_root, w.a.sb->s_root);
        EXPECT_EQ(set.fs->root.mnt, &top->mnt);
        EXPECT_EQ(set.fs->root.dentry, w.a.sb->s_root);
        EXPECT_TRUE(path_equal(&set.fs->pwd, &set.fs->root));
        EXPECT_EQ(refcount_read(&n->ns.count), 2u);
        nsproxy_free(set.nsproxy);
        free_fs_struct(set.fs);
        EXPECT_EQ(refcount_read(&n->ns.count), 1u);
        put_mnt_ns(n);
        drain();
        w.finish();
    });
}

// Namespace files and loops: in a namespace, the file of an older namespace (or its own) could
// close a loop and is refused, a newer one's is not; other files are no namespace files.
TEST_F(mounts, an_older_namespace_file_is_a_loop_in_a_newer_namespace)
{
    run([] {
        tree w;
        w.make({});
        mnt_namespace *older = copy_mnt_ns(CLONE_NEW_MNT_NS, &w.t.ns, &init_user_ns, nullptr);
        mnt_namespace *newer = copy_mnt_ns(CLONE_NEW_MNT_NS, &w.t.ns, &init_user_ns, nullptr);
        ASSERT_FALSE(IS_ERR(older));
        ASSERT_FALSE(IS_ERR(newer));
        get_mnt_ns(older);
        struct file *older_file = open_namespace_file(&older->ns);
        get_mnt_ns(newer);
        struct file *newer_file = open_namespace_file(&newer->ns);
        ASSERT_FALSE(IS_ERR(older_file));
        ASSERT_FALSE(IS_ERR(newer_file));
        dentry *od = older_file->f_path.dentry, *nd = newer_file->f_path.dentry;
        path init_file = init_ns_file();
        EXPECT_EQ(mnt_ns_from_dentry(od), older);
        EXPECT_EQ(mnt_ns_from_dentry(init_file.dentry), &init_mnt_ns);
        EXPECT_FALSE(is_mnt_ns_file(w.base.sb->s_root));
        EXPECT_FALSE(mnt_ns_loop(w.base.sb->s_root));
        EXPECT_TRUE(mnt_ns_loop(init_file.dentry)) << "its own namespace's file";
        EXPECT_FALSE(mnt_ns_loop(od)) << "a newer namespace into the initial one";
        vorel::mount *bound = clone_mnt(real_mount(init_file.mnt), init_file.dentry, CL_PRIVATE);
        ASSERT_FALSE(IS_ERR(bound));
        {
            in_ns inside(older);
            EXPECT_TRUE(mnt_ns_loop(init_file.dentry)) << "older into newer";
            EXPECT_TRUE(mnt_ns_loop(od));
            EXPECT_FALSE(mnt_ns_loop(nd)) << "newer into older";
            EXPECT_FALSE(check_for_nsfs_mounts(bound));
            EXPECT_TRUE(check_for_nsfs_mounts(w.root));
        }
        mntput(&bound->mnt);
        path_put(&init_file);
        fput(older_file);
        fput(newer_file);
        put_mnt_ns(older);
        put_mnt_ns(newer);
        drain();
        w.finish();
    });
}

// mount_too_revealing for an instance of a type that user namespaces may see, inside a mount
// namespace owned by a user namespace: a mount of the type that shows a whole instance makes it
// acceptable and hands on its locks, unless it is locked read-only (or its super block is
// read-only) for a writable request, its access times are locked otherwise, or a locked child
// covers anything but a permanently empty directory.
TEST_F(mounts, a_new_instance_in_a_user_namespace_needs_one_already_fully_visible)
{
    run([] {
        child_userns u;
        mount_ref base = fs_test::mount(&testfs_type), a = fs_test::mount(&testfs_type),
                  x = fs_test::mount(&testfs_type), other = fs_test::mount(&testfs_userns_type);
        dentry *sub = child(base.sb->s_root, "sub", S_IFDIR | 0755);
        dentry *place = child(sub, "m", S_IFDIR | 0755);
        dentry *full = child(a.sb->s_root, "full", S_IFDIR | 0755);
        dentry *inside = child(full, "f", S_IFREG | 0644);
        dentry *empty = child(a.sb->s_root, "empty", S_IFDIR | 0755);
        make_empty_dir_inode(empty->d_inode);
        mnt_namespace *n = alloc_mnt_ns(u.ns(), false);
        ASSERT_FALSE(IS_ERR(n));
        vorel::mount *root = alloc_vfsmnt("testfs");
        setup_mnt(root, sub); // not the whole instance
        namespace_lock();
        lock_mount_hash();
        add_tree(n, root);
        n->root = root;
        unlock_mount_hash();
        namespace_unlock();
        super_block *sb = x.sb;
        constexpr unsigned long all = SBI_USERNS_VISIBLE | SBI_NOEXEC | SBI_NODEV;
        sb->s_iflags |= all;
        int flags = 0;
        EXPECT_FALSE(mount_too_revealing(sb, &flags)) << "the initial user namespace";
        {
            in_ns inside_ns(n);
            {
                warn_capture wc;
                sb->s_iflags &= ~SBI_NODEV;
                EXPECT_TRUE(mount_too_revealing(sb, &flags));
                EXPECT_NE(wc.take().find("Expected s_iflags to contain 0x6\n"), std::string::npos);
                sb->s_iflags |= all;
            }
            EXPECT_TRUE(mount_too_revealing(sb, &flags)) << "no mount shows an instance whole";
            // The children are of another type: they show nothing of this one.
            vorel::mount *m = new_mount(a.sb), *k = new_mount(other.sb), *k2 = new_mount(other.sb);
            ASSERT_EQ(attach(root, place, m), 0);
            ASSERT_EQ(attach(m, full, k), 0);
            ASSERT_EQ(attach(m, empty, k2), 0);
            struct {
                const char *what;
                int m_flags;
                bool sb_rdonly, k_locked, k2_locked;
                int new_flags;
                bool revealing;
                int flags_out;
            } cases[] = {
                {"fully visible", 0, false, false, false, 0, false, 0},
                {"read-only locked, writable asked", MNT_READONLY | MNT_LOCK_READONLY, false, false, false, 0, true, 0},
                {"read-only locked, read-only asked", MNT_READONLY | MNT_LOCK_READONLY, false, false, false,
                 MNT_READONLY, false, MNT_READONLY | MNT_LOCK_READONLY},
                {"a read-only super block counts as locked", 0, true, false, false, 0, true, 0},
                {"a read-only super block, read-only asked", 0, true, false, false, MNT_READONLY, false,
                 MNT_READONLY | MNT_LOCK_READONLY},
                {"locked access times that differ", MNT_LOCK_ATIME | MNT_NOATIME, false, false, false, MNT_RELATIME,
                 true, MNT_RELATIME},
                {"locked access times that agree", MNT_LOCK_ATIME | MNT_NOATIME, false, false, false, MNT_NOATIME,
                 false, MNT_NOATIME | MNT_LOCK_ATIME},
                {"a locked child covers a non-empty directory", 0, false, true, false, 0, true, 0},
                {"a locked child on a permanently empty directory", 0, false, false, true, 0, false, 0},
            };
            for (auto &c : cases) {
                m->mnt.mnt_flags = c.m_flags;
                if (c.sb_rdonly)
                    a.sb->s_flags |= SBF_RDONLY;
                k->mnt.mnt_flags = c.k_locked ? MNT_LOCKED : 0;
                k2->mnt.mnt_flags = c.k2_locked ? MNT_LOCKED : 0;
                int f = c.new_flags;
                EXPECT_EQ(mount_too_revealing(sb, &f), c.revealing) << c.what;
                EXPECT_EQ(f, c.flags_out) << c.what;
                a.sb->s_flags &= ~SBF_RDONLY;
            }
            k->mnt.mnt_flags = k2->mnt.mnt_flags = m->mnt.mnt_flags = 0;
        }
        sb->s_iflags &= ~all;
        put_mnt_ns(n);
        drain();
        for (dentry *d : {inside, full, empty, place, sub})
            dput(d);
        EXPECT_EQ(active(a.sb), 1);
        for (mount_ref *r : {&base, &a, &x, &other})
            unmount(*r);
    });
}

// A new namespace around a mount: a copy of the caller's namespace root with a copy of the
// mount (alone, its tree with the recursive flag, or exactly the given mount, detached or not)
// on top; not for a file, and a refused copy (a locked child left behind) takes the new root
// copy apart and leaves the caller's namespace as it was.
TEST_F(mounts, a_new_namespace_around_a_mount_stacks_its_copy_on_a_copy_of_the_root)
{
    run([] {
        tree w;
        w.make({"one"});
        dentry *file = child(w.a.sb->s_root, "file", S_IFREG | 0644);
        vorel::mount *c1 = new_mount(w.a.sb), *gc = new_mount(w.b.sb);
        ASSERT_EQ(attach(w.root, w.dirs[0], c1), 0);
        ASSERT_EQ(attach(c1, w.d, gc), 0);
        mnt_namespace *n = copy_mnt_ns(CLONE_NEW_MNT_NS, &w.t.ns, &init_user_ns, nullptr);
        ASSERT_FALSE(IS_ERR(n));
        vorel::mount *c1n = preorder(n->root)[1], *gcn = preorder(n->root)[2];
        vorel::mount *detached = new_mount(w.b.sb);
        {
            in_ns inside(n);
            struct {
                const char *what;
                path at;
                unsigned int flags;
                std::vector<dentry *> roots; // the new tree's mount roots in pre-order
            } cases[] = {
                {"the mount alone", {&c1n->mnt, c1n->mnt.mnt_root}, 0, {w.base.sb->s_root, w.a.sb->s_root}},
                {"its tree", {&c1n->mnt, c1n->mnt.mnt_root}, CREATE_NS_RECURSIVE,
                 {w.base.sb->s_root, w.a.sb->s_root, w.b.sb->s_root}},
                {"exactly a detached mount", {&detached->mnt, w.b.sb->s_root}, CREATE_NS_CLONE_EXACT,
                 {w.base.sb->s_root, w.b.sb->s_root}},
            };
            for (auto &c : cases) {
                mnt_namespace *r = create_new_namespace(&c.at, c.flags);
                ASSERT_FALSE(IS_ERR(r)) << c.what;
                std::vector<vorel::mount *> t = preorder(r->root);
                ASSERT_EQ(t.size(), c.roots.size()) << c.what;
                for (size_t i = 0; i < t.size(); i++) {
                    EXPECT_EQ(t[i]->mnt.mnt_root, c.roots[i]) << c.what << " " << i;
                    EXPECT_EQ(t[i]->mnt_ns, r) << c.what;
                }
                EXPECT_NE(r->root, n->root);
                EXPECT_EQ(t[1]->mnt_mountpoint, w.base.sb->s_root) << "on the root copy's root";
                EXPECT_EQ(r->nr_mounts, c.roots.size()) << c.what;
                EXPECT_EQ(by_id(r).size(), c.roots.size()) << c.what;
                EXPECT_EQ(r->user_ns, &init_user_ns);
                put_mnt_ns(r);
            }
            path on_file = {&c1n->mnt, file};
            EXPECT_EQ(PTR_ERR(create_new_namespace(&on_file, 0)), -ENOTDIR);
            gcn->mnt.mnt_flags |= MNT_LOCKED;
            path top = {&c1n->mnt, c1n->mnt.mnt_root};
            EXPECT_EQ(PTR_ERR(create_new_namespace(&top, 0)), -EINVAL) << "a locked child stays hidden";
            gcn->mnt.mnt_flags &= ~MNT_LOCKED;
            EXPECT_EQ(preorder(n->root).size(), 3u);
            EXPECT_EQ(n->root->overmount, nullptr);
        }
        mntput(&detached->mnt);
        put_mnt_ns(n);
        drain();
        dput(file);
        w.finish();
    });
}

// unshare of the mount namespace: the caller's proxy gets a copy of the boot's tree and its own
// copy of the fs context, whose root and working directory are on the copies; bit 0x00100000
// asks for the root mount alone.  Going back to the old proxy lets the copy go.
TEST_F(mounts, unshare_gives_the_caller_a_copy_of_its_tree)
{
    run([] {
        for (unsigned long flags : {0x20000ul, 0x00100000ul}) {
            nsproxy *old = current->nsproxy;
            get_nsproxy(old);
            fs_struct *saved = current->fs, *mine = copy_fs_struct(saved ? saved : &init_fs);
            path top = {&init_mnt_ns.root->mnt, init_mnt_ns.root->mnt.mnt_root};
            set_fs_root(mine, &top);
            set_fs_pwd(mine, &top);
            task_lock(current);
            current->fs = mine;
            task_unlock(current);
            size_t mounts = preorder(init_mnt_ns.root).size();

            ASSERT_EQ(ksys_unshare(flags), 0) << flags;
            mnt_namespace *n = current->nsproxy->mnt_ns;
            EXPECT_NE(n, &init_mnt_ns);
            EXPECT_EQ(n->nr_mounts, flags == 0x20000 ? mounts : 1u) << flags;
            EXPECT_NE(current->fs, mine) << "a context of its own";
            path root;
            get_fs_root(current->fs, &root);
            EXPECT_EQ(real_mount(root.mnt), n->root);
            EXPECT_EQ(root.dentry, top.dentry);
            path_put(&root);

            fs_struct *copy = current->fs;
            task_lock(current);
            current->fs = saved;
            task_unlock(current);
            free_fs_struct(copy);
            switch_task_namespaces(current, old);
            EXPECT_EQ(current->nsproxy->mnt_ns, &init_mnt_ns);
        }
        drain();
    });
}
