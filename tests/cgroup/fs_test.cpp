// The control-group file systems mounted and used through the VFS on the booted kernel: the
// legacy mount options with their messages, a named hierarchy shared by two mounts and gone
// after the last unmount, sorted legacy pid lists dropped a second after their last read,
// the rate limit of change notifications, "cgroup.kill" sparing kernel threads, the threaded
// conversion and its refusals, "cgroup.procs" writes checked with the opener's credentials,
// /proc/<pid>/cgroup lines, and the fixed-point parser.
#include "cgroup_env.h"
#include "kernel/cgroup/cgroup-internal.h"

#include <tests/shared/printk_capture.h>
#include <asm/test_points.h>

#include <vorel/cgroup_namespace.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/fdtable.h>
#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/fs_context.h>
#include <vorel/fs.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/poll.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/task_work.h>
#include <vorel/task.h>
#include <vorel/exit.h>
#include <vorel/pid_namespace.h>
#include <vorel/sys.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace cgroup_test;

// Gives the running task one number for all its user and group ids and, without caps, empties four
// capability sets so that file modes decide what it may open. The task's old credentials are
// replaced, so a caller that wants them back must take a reference first and commit that one
// later.
void commit_ids(kuid_t uid, bool caps)
{
    cred *n = prepare_creds();
    n->uid = n->euid = n->suid = n->fsuid = uid;
    n->gid = n->egid = n->sgid = n->fsgid = uid;
    if (!caps)
        n->cap_effective = n->cap_permitted = n->cap_inheritable = n->cap_ambient = 0;
    commit_creds(n);
}

// Files and mounts dropped by process 1 finish at its next return to user space, which these
// bodies never make: run that work here.
void put_file(struct file *f)
{
    fput(f);
    task_work_run();
}

void unmount(vfsmount *m)
{
    kern_unmount(m);
    task_work_run();
}

// Mounts with a writable 256-byte copy of the options, so a string literal is not handed on as
// data the mount code could change; text past 255 bytes is cut. Null options stay null and do not
// become an empty string. Failure gives a null mount with the error in *err, success stores 0
// there.
vfsmount *mount_type(fs_type *type, const char *opts, long *err = nullptr)
{
    char buf[256] = {};
    if (opts)
        vorel::strscpy(buf, opts, sizeof(buf));
    vfsmount *m = vfs_kern_mount(type, 0, "none", opts ? buf : nullptr);
    if (IS_ERR(m)) {
        if (err)
            *err = PTR_ERR(m);
        return nullptr;
    }
    if (err)
        *err = 0;
    return m;
}

// Opens p relative to the mount's root, so "." is the root directory itself. The path borrows the
// mount and its root dentry without taking references, so m must stay mounted during the call. The
// result may be an error pointer and needs an IS_ERR check before use.
struct file *open_in(vfsmount *m, const char *p, int flags)
{
    path root_path = {m, m->mnt_root};
    return file_open_root(&root_path, p, flags, 0);
}

// Reads to the end in 512-byte pieces. An empty string can mean an empty file, a failed open or a
// failed first read, so a test that expects an error has to pass err.
std::string read_file(vfsmount *m, const char *p, long *err = nullptr)
{
    struct file *f = open_in(m, p, O_RDONLY);
    if (IS_ERR(f)) {
        if (err)
            *err = PTR_ERR(f);
        return "";
    }
    std::string out;
    char buf[512];
    loff_t pos = 0;
    vorel::ssize_t n;
    while ((n = kernel_read(f, buf, sizeof(buf), &pos)) > 0)
        out.append(buf, size_t(n));
    // The loop ends with n at 0 for the end of the file or negative for a failed read, so the same
    // variable serves as the result for both.
    if (err)
        *err = n;
    put_file(f);
    return out;
}

// Makes one open and one write per call and returns what that write returned, a byte count or a
// negative error. The tests rely on the text arriving in one piece, because limits such as -E2BIG
// apply to a single write.
long write_file(vfsmount *m, const char *p, const std::string &text)
{
    struct file *f = open_in(m, p, O_WRONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    long r = kernel_write(f, text.data(), text.size(), &pos);
    put_file(f);
    return r;
}

// Goes from the path to the inode, from there to its kernfs node and then to the group stored in
// the node. p must name a directory, since the cast is not checked. The path is put before
// returning and no reference to the group is taken, so the pointer holds only while the group
// exists.
cgroup *group_at(vfsmount *m, const char *p)
{
    path out;
    if (vfs_path_lookup(m->mnt_root, m, p, 0, &out))
        return nullptr;
    auto *kn = static_cast<kernfs_node *>(out.dentry->d_inode->i_private);
    auto *c = static_cast<cgroup *>(kn->priv);
    path_put(&out);
    return c;
}

// A reader in a new pid namespace: reads the file below the mount and reports the text.
struct ns_reader {
    vfsmount *m;
    const char *file;
    std::string text;
    // Stays -1 until the reader has run, which tells a reader that never started apart from one
    // that read an empty text.
    int level = -1;
};

// Stores its results through the pointer it was given, which works because the thread shares the
// caller's memory. The structure belongs to the caller, who must not let it go before this thread
// has ended.
[[noreturn]] int ns_reader_fn(void *arg)
{
    auto *r = static_cast<ns_reader *>(arg);
    r->level = int(task_active_pid_ns(current)->level);
    r->text = read_file(r->m, r->file);
    task_work_run();
    do_exit(0);
}

// Runs the reader as a kernel thread in a new pid namespace and waits for it.
void read_in_new_pid_ns(ns_reader *r)
{
    kargs a{};
    a.flags = CLONE_NEW_PID_NS | CLONE_SHARE_VM | CLONE_SHARE_FS | CLONE_SHARE_FILES;
    a.exit_signal = SIGCHLD;
    a.kthread = 1;
    a.name = "cg-nsreader";
    a.thread_fn = ns_reader_fn;
    a.thread_arg = r;
    task_struct *p = copy_process(nullptr, 0, -1, &a);
    ASSERT_FALSE(IS_ERR(p));
    // The reference is taken before the thread is woken. Once it runs it may exit at any moment,
    // and p is still needed for the wait below.
    get_task_struct(p);
    // The number is looked up in the caller's namespace because kernel_wait4 takes it there;
    // inside the new namespace the same thread has a different one.
    long nr = __task_pid_nr_ns(p, PIDKIND_PID, task_active_pid_ns(current));
    wake_up_new_task(p);
    EXPECT_TRUE(wait_ended(p));
    // Reaps the ended child so that no zombie is left to the following tests. Its exit status is
    // not wanted, hence the null pointer.
    kernel_wait4(int(nr), nullptr, 0, nullptr);
    put_task_struct(p);
}

// A remount of the mount's super block with the options text: 0 or the error.
int remount(vfsmount *m, const char *opts)
{
    // Options are parsed into a context first and applied to the super block second, so a parse
    // error returns without touching the mounted hierarchy. The context is put on both paths.
    fs_context *fc = fs_context_for_reconfigure(m->mnt_root, 0, 0);
    if (IS_ERR(fc))
        return int(PTR_ERR(fc));
    char buf[256] = {};
    if (opts)
        vorel::strscpy(buf, opts, sizeof(buf));
    int err = parse_monolithic_mount_data(fc, opts ? buf : nullptr);
    if (!err) {
        // reconfigure_super expects the super block's s_umount held for writing; parsing does not
        // need it and stays outside.
        down_write(&m->mnt_sb->s_umount);
        err = reconfigure_super(fc);
        up_write(&m->mnt_sb->s_umount);
    }
    put_fs_context(fc);
    return err;
}

// ---- legacy mounts ----

TEST_F(cgroup_env, legacy_mount_options_refuse_with_their_messages)
{
    run([] {
        // Each row is one refused option string. The long name has 64 bytes, one more than the
        // name accepted at the end of this test. "name=t1" fails because no hierarchy of that name
        // exists and neither a controller nor "none" says how to make one.
        struct row {
            const char *opts;
            long err;
            const char *msg; // in the kernel log, or null
        } rows[] = {
            {nullptr, -EINVAL, "cgroup: Need name or subsystem set"},
            {"none", -EINVAL, "cgroup: Need name or subsystem set"},
            {"name=t1", -EINVAL, "cgroup: No subsys list or none specified"},
            {"none,name=", -EINVAL, "cgroup: Empty name"},
            {"none,name=0123456789012345678901234567890123456789012345678901234567890123", -EINVAL,
             "cgroup: Name too long"},
            {"none,name=a/b", -EINVAL, "cgroup: Invalid name"},
            {"none,name=a,name=b", -EINVAL, "cgroup: name respecified"},
            {"none,name=a,release_agent=/x,release_agent=/y", -EINVAL, "cgroup: release_agent respecified"},
            {"none,name=a,cpu", -EINVAL, "cgroup: Unknown subsys name 'cpu'"},
            {"none,name=a,none=1", -EINVAL, nullptr},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.opts ? r.opts : "(none)");
            // Without clearing the log for each row, the second row would pass on the message left
            // by the first, as both expect the same text.
            test_log::clear();
            long err = 0;
            vfsmount *m = mount_type(&cgroup_fs_type, r.opts, &err);
            EXPECT_EQ(m, nullptr);
            // A mount that succeeds against expectation is taken down again, so that it does not
            // also upset the hierarchy count checked after the loop.
            if (m)
                unmount(m);
            EXPECT_EQ(err, r.err);
            if (r.msg)
                EXPECT_NE(test_log::plain().find(r.msg), std::string::npos) << test_log::plain();
        }
        // No hierarchy was made by any of them.
        EXPECT_EQ(cgroup_root_count, 1);
        // A 63-byte name is accepted.
        vfsmount *m = mount_type(&cgroup_fs_type, "none,name=012345678901234567890123456789012345678901234567890123456789012");
        ASSERT_NE(m, nullptr);
        // The count includes the default hierarchy, so 1 means no legacy hierarchy exists and 2
        // means exactly the one just mounted.
        EXPECT_EQ(cgroup_root_count, 2);
        unmount(m);
        settle();
        EXPECT_EQ(cgroup_root_count, 1);
    });
}

TEST_F(cgroup_env, a_named_hierarchy_mounted_twice_shares_one_root_and_goes_with_the_last_unmount)
{
    run([] {
        test_log::clear();
        vfsmount *a = mount_type(&cgroup_fs_type, "none,name=shared");
        ASSERT_NE(a, nullptr);
        // No "none" is needed here because the name already finds a hierarchy. The extra xattr
        // flag differs from the first mount's, which produces the warning below but does not fail
        // the mount.
        vfsmount *b = mount_type(&cgroup_fs_type, "name=shared,xattr");
        ASSERT_NE(b, nullptr);
        EXPECT_NE(test_log::plain().find("cgroup: new mount options do not match the existing superblock, will be "
                                         "ignored"),
                  std::string::npos);
        EXPECT_EQ(a->mnt_sb, b->mnt_sb);
        EXPECT_EQ(cgroup_root_count, 2);
        cgroup *root = group_at(a, ".");
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->root->flags & CGRP_ROOT_XATTR, 0u); // the old flags stay
        EXPECT_STREQ(root->root->name, "shared");
        // Root-only files on the root only.
        EXPECT_EQ(read_file(a, "cgroup.sane_behavior"), "0\n");
        EXPECT_EQ(read_file(a, "release_agent"), "\n");
        cgroup *c = nullptr;
        ASSERT_EQ(mkdir_in(root, "c", &c), 0);
        // The child directory exists, so -ENOENT can come only from the file: it is looked up
        // through the second mount to show that both see the same tree.
        long err = 0;
        read_file(b, "c/release_agent", &err);
        EXPECT_EQ(err, -ENOENT);
        EXPECT_EQ(read_file(b, "c/notify_on_release"), "0\n");
        // Written through b and read back through a: one super block means one set of files,
        // whichever mount is used.
        EXPECT_EQ(write_file(b, "c/notify_on_release", "1"), 1);
        EXPECT_EQ(read_file(a, "c/notify_on_release"), "1\n");
        EXPECT_EQ(read_file(a, "c/cgroup.clone_children"), "0\n");
        // The write reports all 14 bytes, one space, 11 for the path, one space and the newline,
        // although the surrounding white space is not stored, as the next read shows.
        EXPECT_EQ(write_file(a, "release_agent", " /sbin/agent \n"), 14);
        EXPECT_EQ(read_file(b, "release_agent"), "/sbin/agent\n");
        // A child in another group of the default hierarchy: /proc/<pid>/cgroup has both lines.
        EXPECT_EQ(rm(c), 0);
        // A hierarchy goes at its last unmount once its removed groups are released.
        settle();
        unmount(b);
        // One of the two mounts is still there, so the count stays at 2, the default hierarchy and
        // this one, until a is unmounted as well.
        EXPECT_EQ(cgroup_root_count, 2);
        unmount(a);
        settle();
        EXPECT_EQ(cgroup_root_count, 1);
    });
}

// Reads the two list files from this namespace and from a nested one, counts the cached lists
// behind them on the group, and then waits until they are gone. The lists are internal state, so
// they are counted under the group's pidlist_mutex.
TEST_F(cgroup_env, legacy_pid_lists_are_sorted_without_duplicates_and_dropped_a_second_after_reading)
{
    run([] {
        vfsmount *m = mount_type(&cgroup_fs_type, "none,name=pids");
        ASSERT_NE(m, nullptr);
        cgroup *root = group_at(m, ".");
        cgroup *g = nullptr;
        ASSERT_EQ(mkdir_in(root, "g", &g), 0);
        sleeper s[3];
        std::vector<int> pids;
        for (sleeper &x : s) {
            ASSERT_TRUE(x.start());
            // The wanted text is built in start order, so it equals the sorted list only while a
            // later sleeper has a higher number.
            pids.push_back(x.t->pid);
        }
        // Moved in the reverse order of their numbers.
        for (int i = 2; i >= 0; i--)
            ASSERT_EQ(move(s[i].t, g), 0);
        std::string want;
        for (int p : pids)
            want += std::to_string(p) + "\n";
        EXPECT_EQ(read_file(m, "g/tasks"), want);
        EXPECT_EQ(read_file(m, "g/cgroup.procs"), want);
        // One list per type for this reader's namespace.
        mutex_lock(&g->pidlist_mutex);
        int lists = 0;
        for (cgroup_pidlist *l : list_entries(&g->pidlists, &cgroup_pidlist::links)) {
            (void)l;
            lists++;
        }
        mutex_unlock(&g->pidlist_mutex);
        // Two reads were made above, one of "tasks" and one of "cgroup.procs", and each left a
        // list of its own type.
        EXPECT_EQ(lists, 2);
        // A reader in another pid namespace sees none of them, through a list of its own.
        ns_reader r{m, "g/tasks"};
        read_in_new_pid_ns(&r);
        EXPECT_EQ(r.level, 1);
        EXPECT_EQ(r.text, "");
        mutex_lock(&g->pidlist_mutex);
        lists = 0;
        for (cgroup_pidlist *l : list_entries(&g->pidlists, &cgroup_pidlist::links))
            lists += l->key.type == CGROUP_FILE_TASKS;
        mutex_unlock(&g->pidlist_mutex);
        EXPECT_EQ(lists, 2);
        // A second later both are gone.
        for (int i = 0; i < 1100; i++)
            schedule_timeout_uninterruptible(1);
        // Waits for drop work that is queued but still running, so the list is not inspected
        // halfway through.
        flush_workqueue(cgroup_pidlist_destroy_wq);
        EXPECT_TRUE(list_empty(&g->pidlists));
        // Each write moves one thread, by its number.
        std::string pid0 = std::to_string(pids[0]);
        // This goes to the root's "tasks" file, so the first sleeper leaves g. The two others
        // stay, which shows that one write moves one thread.
        EXPECT_EQ(write_file(m, "tasks", pid0), long(pid0.size()));
        EXPECT_EQ(read_file(m, "g/tasks"), std::to_string(pids[1]) + "\n" + std::to_string(pids[2]) + "\n");
        // The sleepers must be gone before the removal, because a group that still has tasks
        // cannot be removed.
        for (sleeper &x : s)
            x.end();
        EXPECT_EQ(rm(g), 0);
        settle();
        unmount(m);
        settle();
        EXPECT_EQ(cgroup_root_count, 1);
    });
}

// ---- the unified hierarchy ----

TEST_F(cgroup_env, two_notifications_within_ten_jiffies_give_one_wake_up_now_and_one_from_the_timer)
{
    run([] {
        vfsmount *m = mount_type(&cgroup2_fs_type, nullptr);
        ASSERT_NE(m, nullptr);
        cgroup *g = nullptr;
        ASSERT_EQ(mkdir_in(root_cgrp(), "n", &g), 0);
        struct file *f = open_in(m, "n/cgroup.events", O_RDONLY);
        ASSERT_FALSE(IS_ERR(f));
        // Poll reports a change relative to what this open file last read, so each read from
        // offset 0 makes the next poll quiet again. The file therefore stays open for the whole
        // test instead of being reopened by read_file.
        auto read_resets = [&] {
            char buf[64];
            loff_t pos = 0;
            return kernel_read(f, buf, sizeof(buf), &pos);
        };
        auto changed = [&] { return (vfs_poll(f, nullptr) & POLLPRI) != 0; };
        // The empty group reads "populated 0\nfrozen 0\n", which is 12 + 9 = 21 bytes.
        EXPECT_EQ(read_resets(), 21);
        EXPECT_FALSE(changed());
        // Past the window of the file's last notification: at once.
        for (int i = 0; i < 12; i++)
            schedule_timeout_uninterruptible(1);
        cgroup_file_notify(&g->events_file);
        EXPECT_TRUE(changed());
        EXPECT_EQ(read_resets(), 21);
        // Within 10 jiffies: folded into the timer's.
        cgroup_file_notify(&g->events_file);
        EXPECT_FALSE(changed());
        // The quiet poll above could also mean that the notification was lost. A pending timer
        // shows it was only put off.
        EXPECT_TRUE(timer_pending(&g->events_file.notify_timer));
        // 15 jiffies cover whatever is left of the 10-jiffy window, so the timer has fired by the
        // time poll is asked again.
        for (int i = 0; i < 15; i++)
            schedule_timeout_uninterruptible(1);
        EXPECT_TRUE(changed());
        put_file(f);
        EXPECT_EQ(rm(g), 0);
        unmount(m);
        settle();
    });
}

TEST_F(cgroup_env, cgroup_kill_kills_user_processes_of_the_subtree_and_spares_kernel_threads)
{
    run([] {
        vfsmount *m = mount_type(&cgroup2_fs_type, nullptr);
        ASSERT_NE(m, nullptr);
        cgroup *k = nullptr, *kc = nullptr;
        ASSERT_EQ(mkdir_in(root_cgrp(), "k", &k), 0);
        ASSERT_EQ(mkdir_in(k, "c", &kc), 0);
        user_prog p1, p2;
        sleeper s;
        ASSERT_TRUE(p1.start());
        ASSERT_TRUE(p2.start());
        ASSERT_TRUE(s.start());
        // One program sits in the group itself and the other in its child, so the kill has to walk
        // the subtree to end both. The kernel thread shares the child group with the second
        // program.
        ASSERT_EQ(move(p1.t, k, true), 0);
        ASSERT_EQ(move(p2.t, kc, true), 0);
        ASSERT_EQ(move(s.t, kc, true), 0);
        unsigned seq = k->kill_seq;
        // The refused texts come first because "1" does kill. "0" and "2" are numbers out of
        // range, "x" is no number, and the accepted write returns its one byte.
        struct row {
            const char *text;
            long want;
        } rows[] = {{"0", -ERANGE}, {"2", -ERANGE}, {"x", -EINVAL}, {"1", 1}};
        for (const row &r : rows)
            EXPECT_EQ(write_file(m, "k/cgroup.kill", r.text), r.want) << r.text;
        // Four writes raise the sequence by one, so the three refused ones left it alone.
        EXPECT_EQ(k->kill_seq, seq + 1);
        // The child group was new and had not been killed before. Its count of 1 comes from the
        // write to its parent's file.
        EXPECT_EQ(kc->kill_seq, 1u);
        EXPECT_TRUE(wait_ended(p1.t));
        EXPECT_TRUE(wait_ended(p2.t));
        put_task_struct(p1.t);
        put_task_struct(p2.t);
        // The thread is in a killed group yet has neither a fatal signal pending nor ended. It is
        // checked after both programs are gone, when the kill has had its effect.
        EXPECT_FALSE(__fatal_signal_pending(s.t));
        EXPECT_FALSE(test_kthread_ended(s.t));
        s.end();
        EXPECT_EQ(rm(kc), 0);
        EXPECT_EQ(rm(k), 0);
        unmount(m);
        settle();
    });
}

TEST_F(cgroup_env, a_threaded_group_lists_threads_refuses_processes_and_kill)
{
    run([] {
        vfsmount *m = mount_type(&cgroup2_fs_type, nullptr);
        ASSERT_NE(m, nullptr);
        cgroup *d = nullptr, *t = nullptr;
        ASSERT_EQ(mkdir_in(root_cgrp(), "d", &d), 0);
        ASSERT_EQ(mkdir_in(d, "t", &t), 0);
        EXPECT_EQ(read_file(m, "d/t/cgroup.type"), "domain\n");
        EXPECT_EQ(write_file(m, "d/t/cgroup.type", "domain"), -EINVAL);
        // The white space is accepted and counted: 1 + 8 + 1 = 10 bytes. The conversion also
        // changes the parent, which then reads "domain threaded" without being written to.
        EXPECT_EQ(write_file(m, "d/t/cgroup.type", " threaded\n"), 10);
        EXPECT_EQ(read_file(m, "d/t/cgroup.type"), "threaded\n");
        EXPECT_EQ(read_file(m, "d/cgroup.type"), "domain threaded\n");
        EXPECT_EQ(d->nr_threaded_children, 1);
        // Again: nothing to do.
        EXPECT_EQ(write_file(m, "d/t/cgroup.type", "threaded"), 8);
        // A repeated conversion is accepted but must not count the child twice, since d keeps a
        // number of threaded children and not a list of who was counted.
        EXPECT_EQ(d->nr_threaded_children, 1);
        long err = 0;
        // The read itself fails, so the error has to be fetched; the empty string alone would look
        // like a group without processes. "cgroup.threads" of the same group can be read.
        read_file(m, "d/t/cgroup.procs", &err);
        EXPECT_EQ(err, -EOPNOTSUPP);
        EXPECT_EQ(read_file(m, "d/t/cgroup.threads"), "");
        EXPECT_EQ(write_file(m, "d/t/cgroup.kill", "1"), -EOPNOTSUPP);
        // A populated group cannot become threaded.
        cgroup *p = nullptr;
        ASSERT_EQ(mkdir_in(root_cgrp(), "p", &p), 0);
        cgroup *pc = nullptr;
        ASSERT_EQ(mkdir_in(p, "c", &pc), 0);
        sleeper s;
        ASSERT_TRUE(s.start());
        ASSERT_EQ(move(s.t, pc), 0);
        EXPECT_EQ(write_file(m, "p/c/cgroup.type", "threaded"), -EOPNOTSUPP);
        s.end();
        settle();
        // Children stand before their parents in this list, because a group that still has a child
        // group cannot be removed.
        for (cgroup *c : {pc, p, t, d})
            EXPECT_EQ(rm(c), 0);
        unmount(m);
        settle();
    });
}

TEST_F(cgroup_env, a_procs_write_is_checked_with_the_openers_credentials)
{
    run([] {
        vfsmount *m = mount_type(&cgroup2_fs_type, nullptr);
        ASSERT_NE(m, nullptr);
        cgroup *w = nullptr;
        ASSERT_EQ(mkdir_in(root_cgrp(), "w", &w), 0);
        sleeper s;
        ASSERT_TRUE(s.start());
        std::string pid = std::to_string(s.t->pid);
        // Opened while the task is still root. This open file carries root's credentials through
        // the rest of the test, whatever the task becomes afterwards.
        struct file *as_root = open_in(m, "w/cgroup.procs", O_WRONLY);
        ASSERT_FALSE(IS_ERR(as_root));
        // commit_ids drops the task's hold on its present credentials, so this extra reference
        // keeps them alive until they are put back.
        const cred *saved = get_cred(current_cred());
        commit_ids(1000, false);
        // The user may not open it, but writes through root's open file.
        struct file *as_user = open_in(m, "w/cgroup.procs", O_WRONLY);
        EXPECT_EQ(PTR_ERR(as_user), -EACCES);
        loff_t pos = 0;
        EXPECT_EQ(kernel_write(as_root, pid.data(), pid.size(), &pos), long(pid.size()));
        // commit_creds takes over the reference from get_cred above, so no put_cred follows.
        commit_creds(const_cast<cred *>(saved));
        EXPECT_EQ(cgrp_of(s.t), w);
        // Back as root, the same open file is tried with bad input. "-3" is refused as a number,
        // while "999999" is well formed but matches no task, hence the different error. An empty
        // write does nothing and returns 0.
        struct row {
            const char *text;
            long want;
        } rows[] = {{"abc", -EINVAL}, {"-3", -EINVAL}, {"999999", -ESRCH}, {"", 0}};
        for (const row &r : rows) {
            // kernel_write moves pos forward when it succeeds, so every row starts again at 0.
            pos = 0;
            EXPECT_EQ(kernel_write(as_root, r.text, vorel::strlen(r.text), &pos), r.want) << r.text;
        }
        // Beyond one page the write is refused whole.
        std::string big(4097, ' ');
        pos = 0;
        EXPECT_EQ(kernel_write(as_root, big.data(), big.size(), &pos), -E2BIG);
        put_file(as_root);
        s.end();
        settle();
        EXPECT_EQ(rm(w), 0);
        unmount(m);
        settle();
    });
}

TEST_F(cgroup_env, proc_cgroup_lines_name_each_hierarchy_and_a_removed_group)
{
    run([] {
        vfsmount *m = mount_type(&cgroup2_fs_type, nullptr);
        ASSERT_NE(m, nullptr);
        vfsmount *l = mount_type(&cgroup_fs_type, "none,name=pc");
        ASSERT_NE(l, nullptr);
        cgroup *lroot = group_at(l, ".");
        cgroup *g = nullptr, *lg = nullptr;
        ASSERT_EQ(mkdir_in(root_cgrp(), "pg", &g), 0);
        ASSERT_EQ(mkdir_in(lroot, "lg", &lg), 0);
        sleeper s;
        ASSERT_TRUE(s.start());
        ASSERT_EQ(move(s.t, g), 0);
        ASSERT_EQ(move(s.t, lg), 0);
        // Calls the show function directly on a seq_file set up by hand over a 512-byte buffer.
        // The text is taken by sf.count, the number of bytes written, and not up to a terminating
        // null.
        auto show = [&] {
            seq_file sf{};
            char buf[512] = {};
            sf.buf = buf;
            sf.size = sizeof(buf);
            EXPECT_EQ(proc_cgroup_show(&sf, nullptr, nullptr, s.t), 0);
            return std::string(buf, sf.count);
        };
        // The legacy hierarchy comes first with its id and name. The default one has id 0 and an
        // empty middle field, and its line is last.
        std::string want = std::to_string(lroot->root->hierarchy_id) + ":name=pc:/lg\n0::/pg\n";
        EXPECT_EQ(show(), want);
        EXPECT_EQ(read_file(m, "pg/cgroup.procs"), std::to_string(s.t->pid) + "\n");
        // A group whose only task exited can go; the exited task's line says so.
        get_task_struct(s.t);
        task_struct *t = s.t;
        s.end();
        // show reads s.t, so the pointer is put back after end() for one more call. The reference
        // taken above keeps the task structure alive although the task has exited.
        s.t = t;
        settle();
        EXPECT_EQ(rm(g), 0);
        EXPECT_NE(show().find("0::/pg (deleted)\n"), std::string::npos) << show();
        put_task_struct(t);
        // The reference is gone, so the sleeper must not keep a pointer to a task that may be
        // freed.
        s.t = nullptr;
        EXPECT_EQ(rm(lg), 0);
        settle();
        unmount(l);
        unmount(m);
        settle();
        EXPECT_EQ(cgroup_root_count, 1);
    });
}

TEST_F(cgroup_env, a_legacy_remount_refuses_other_names_and_flags_and_a_tree_with_groups)
{
    run([] {
        vfsmount *m = mount_type(&cgroup_fs_type, "none,name=rm");
        ASSERT_NE(m, nullptr);
        cgroup *root = group_at(m, ".");
        test_log::clear();
        EXPECT_EQ(remount(m, "none,name=other"), -EINVAL);
        EXPECT_NE(test_log::plain().find("cgroup: option or name mismatch, new: 0x0 \"other\", old: 0x0 \"rm\""),
                  std::string::npos)
            << test_log::plain();
        EXPECT_EQ(remount(m, "none,name=rm,xattr"), -EINVAL);
        // Repeating the present name and flags is accepted. The same text is refused further down
        // once the tree has a child group, so the later -EBUSY comes from the child and not from
        // the options.
        EXPECT_EQ(remount(m, "none,name=rm"), 0);
        test_log::clear();
        EXPECT_EQ(remount(m, "none,name=rm,release_agent=/sbin/ra"), 0);
        EXPECT_NE(test_log::plain().find("cgroup: option changes via remount are deprecated (pid=1 comm="),
                  std::string::npos)
            << test_log::plain();
        EXPECT_STREQ(root->root->release_agent_path, "/sbin/ra");
        cgroup *c = nullptr;
        ASSERT_EQ(mkdir_in(root, "c", &c), 0);
        EXPECT_EQ(remount(m, "none,name=rm"), -EBUSY);
        // The mount text shows the agent and the name.
        seq_file sf{};
        char buf[256] = {};
        sf.buf = buf;
        sf.size = sizeof(buf);
        EXPECT_EQ(cgroup1_show_options(&sf, root->root->kf_root), 0);
        // The text begins with a comma because it is appended to other mount options. The agent
        // comes before the name, whatever order the options were given in.
        EXPECT_EQ(std::string(buf, sf.count), ",release_agent=/sbin/ra,name=rm");
        EXPECT_EQ(rm(c), 0);
        settle();
        unmount(m);
        settle();
        EXPECT_EQ(cgroup_root_count, 1);
    });
}

TEST_F(cgroup_env, the_last_child_leaving_a_notify_on_release_group_queues_its_release_agent)
{
    run([] {
        vfsmount *m = mount_type(&cgroup_fs_type, "none,name=rel,release_agent=/sbin/agent");
        ASSERT_NE(m, nullptr);
        cgroup *root = group_at(m, ".");
        cgroup *p = nullptr, *q = nullptr;
        ASSERT_EQ(mkdir_in(root, "p", &p), 0);
        ASSERT_EQ(mkdir_in(root, "q", &q), 0);
        EXPECT_EQ(write_file(m, "p/notify_on_release", "1"), 1);
        cgroup *pc = nullptr, *qc = nullptr;
        ASSERT_EQ(mkdir_in(p, "c", &pc), 0);
        ASSERT_EQ(mkdir_in(q, "c", &qc), 0);
        // A child inherits the bit.
        EXPECT_EQ(read_file(m, "p/c/notify_on_release"), "1\n");
        // Empties the shared queue first, so that work pending below was queued by the steps of
        // this test.
        flush_workqueue(system_wq);
        EXPECT_EQ(rm(qc), 0);
        // q was left with notify_on_release at 0, so losing its last child queues nothing. The
        // same removal under p, where the bit is 1, does.
        EXPECT_FALSE(work_pending(&q->release_agent_work));
        EXPECT_EQ(rm(pc), 0);
        EXPECT_TRUE(work_pending(&p->release_agent_work));
        flush_workqueue(system_wq);
        EXPECT_FALSE(work_pending(&p->release_agent_work));
        // A task leaving empties it too.
        sleeper s;
        ASSERT_TRUE(s.start());
        ASSERT_EQ(move(s.t, p), 0);
        // Arrival of a task must not queue the agent; p has to become empty again for that. Its
        // child group is already removed, so the sleeper is all that keeps it in use.
        EXPECT_FALSE(work_pending(&p->release_agent_work));
        ASSERT_EQ(move(s.t, root), 0);
        EXPECT_TRUE(work_pending(&p->release_agent_work));
        s.end();
        // Lets the queued agent work finish before p, which contains the work item, is removed.
        flush_workqueue(system_wq);
        EXPECT_EQ(rm(p), 0);
        EXPECT_EQ(rm(q), 0);
        settle();
        unmount(m);
        settle();
        EXPECT_EQ(cgroup_root_count, 1);
    });
}

TEST_F(cgroup_env, cgroup2_mounts_share_the_hierarchy_and_each_mount_sets_its_flags)
{
    run([] {
        vfsmount *a = mount_type(&cgroup2_fs_type, "nsdelegate");
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(cgrp_dfl_root.flags & CGRP_ROOT_NS_DELEGATE);
        long err = 0;
        EXPECT_EQ(mount_type(&cgroup2_fs_type, "nosuch", &err), nullptr);
        EXPECT_EQ(err, -EINVAL);
        vfsmount *b = mount_type(&cgroup2_fs_type, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a->mnt_sb, b->mnt_sb);
        // The flags belong to the shared hierarchy and not to a mount. Mounting b without options
        // switches nsdelegate off although a, which asked for it, is still mounted.
        EXPECT_FALSE(cgrp_dfl_root.flags & CGRP_ROOT_NS_DELEGATE);
        EXPECT_EQ(remount(b, "nsdelegate,memory_localevents"), 0);
        EXPECT_EQ(cgrp_dfl_root.flags & (CGRP_ROOT_NS_DELEGATE | CGRP_ROOT_MEMORY_LOCAL_EVENTS),
                  CGRP_ROOT_NS_DELEGATE | CGRP_ROOT_MEMORY_LOCAL_EVENTS);

        // With nsdelegate, a non-delegatable file of the namespace's root group is not the
        // delegatee's to write; a delegatable one is.
        cgroup *a_grp = nullptr;
        ASSERT_EQ(mkdir_in(root_cgrp(), "nsroot", &a_grp), 0);
        // Finds or makes the css_set that is like the initial one but has nsroot as its group in
        // the default hierarchy. The reference is put at the end, before the group is removed.
        css_set *ns_cset = find_css_set(&init_css_set, a_grp);
        ASSERT_NE(ns_cset, nullptr);
        // A copy of the initial namespace on the stack with a different root group. It is meant
        // for the permission checks of a write and must not outlive this body.
        cgroup_namespace inner = init_cgroup_ns;
        inner.root_cset = ns_cset;
        auto write_as_inner = [&](const char *p, const char *text) {
            struct file *f = open_in(a, p, O_WRONLY);
            if (IS_ERR(f))
                return PTR_ERR(f);
            // The open file's private data is a seq_file, whose own private pointer leads to the
            // kernfs open file. Its context records the namespace of the opener, which is swapped
            // for the duration of one write.
            auto *of = static_cast<kernfs_open_file *>(static_cast<seq_file *>(f->private_data)->private_);
            of_ctx(of)->ns = &inner;
            loff_t pos = 0;
            long r = kernel_write(f, text, vorel::strlen(text), &pos);
            // The original namespace goes back before the file is closed, so that the release
            // deals with the pointer stored at open and not with the copy on the stack.
            of_ctx(of)->ns = &init_cgroup_ns;
            put_file(f);
            return r;
        };
        EXPECT_EQ(write_as_inner("nsroot/cgroup.max.depth", "5"), -EPERM);
        // A single space names no controller, so the write is accepted with its 1 byte and changes
        // nothing. What counts is that the permission check lets it through.
        EXPECT_EQ(write_as_inner("nsroot/cgroup.subtree_control", " "), 1);
        EXPECT_EQ(write_as_inner("cgroup.max.depth", "max"), 3); // not the namespace's root
        // Moving the writer out of the namespace's subtree is refused.
        EXPECT_EQ(write_as_inner("cgroup.procs", "0"), -ENOENT);
        // A remount without options switches off what it does not name, so both flags are cleared.
        EXPECT_EQ(remount(b, nullptr), 0);
        EXPECT_EQ(cgrp_dfl_root.flags & (CGRP_ROOT_NS_DELEGATE | CGRP_ROOT_MEMORY_LOCAL_EVENTS), 0u);
        put_css_set(ns_cset);
        EXPECT_EQ(rm(a_grp), 0);
        unmount(b);
        unmount(a);
        settle();
    });
}

TEST_F(cgroup_env, legacy_files_by_flags_and_their_reads_and_writes)
{
    run([] {
        vfsmount *m = mount_type(&cgroup_fs_type, "none,name=files");
        ASSERT_NE(m, nullptr);
        cgroup *root = group_at(m, ".");
        cgroup *c = nullptr;
        ASSERT_EQ(mkdir_in(root, "c", &c), 0);
        struct row {
            const char *name;
            int root_mode, child_mode; // -1: absent
        } rows[] = {
            {"cgroup.procs", 0644, 0644},      {"cgroup.clone_children", 0644, 0644},
            {"cgroup.sane_behavior", 0444, -1}, {"tasks", 0644, 0644},
            {"notify_on_release", 0644, 0644}, {"release_agent", 0644, -1},
            {"cgroup.events", -1, -1},         {"cgroup.type", -1, -1},
        };
        for (const row &r : rows) {
            // Each name is looked up twice, on the root and then below "c/". A wanted mode of -1
            // means that the lookup itself must fail.
            for (int child = 0; child < 2; child++) {
                std::string p = std::string(child ? "c/" : "") + r.name;
                path out;
                int err = vfs_path_lookup(m->mnt_root, m, p.c_str(), 0, &out);
                int want = child ? r.child_mode : r.root_mode;
                if (want < 0) {
                    EXPECT_EQ(err, -ENOENT) << p;
                    continue;
                }
                ASSERT_EQ(err, 0) << p;
                // The mask removes the file type from the mode: a regular file's 0100644 becomes
                // 0644.
                EXPECT_EQ(int(out.dentry->d_inode->i_mode & 07777), want) << p;
                path_put(&out);
            }
        }
        // The rows run in order and some build on earlier ones: "0x1" sets notify_on_release, and
        // the refused "-1" after it must leave the 1 in place. "7" reads back as 1 because the
        // file shows a single bit.
        struct wrow {
            const char *file, *text;
            long want;
            const char *after; // what the file reads then, or null
        } writes[] = {
            {"c/cgroup.clone_children", "x", -EINVAL, "0\n"},
            {"c/cgroup.clone_children", "7", 1, "1\n"},
            {"c/cgroup.clone_children", "0", 1, "0\n"},
            {"c/notify_on_release", "0x1", 3, "1\n"},
            {"c/notify_on_release", "-1", -EINVAL, "1\n"},
            {"c/tasks", "abc", -EINVAL, ""},
            {"c/tasks", "999999", -ESRCH, ""},
            {"release_agent", "/bin/a b", 8, "/bin/a b\n"},
        };
        for (const wrow &w : writes) {
            EXPECT_EQ(write_file(m, w.file, w.text), w.want) << w.file << " " << w.text;
            if (w.after)
                EXPECT_EQ(read_file(m, w.file), w.after) << w.file;
        }
        // "release_agent" takes up to 4095 bytes in one piece through its own copy of the
        // file operations.
        EXPECT_EQ(write_file(m, "release_agent", std::string(4096, 'a')), -E2BIG);
        // The slash and 4094 letters make 4095 bytes, the longest accepted text; the 4096 bytes
        // before it were one too many.
        EXPECT_EQ(write_file(m, "release_agent", "/" + std::string(4094, 'a')), 4095);
        // The limit is a field of the operations table, so two files with different limits cannot
        // point to the same table.
        EXPECT_NE(cgroup1_base_files[5].kf_ops->atomic_write_len, cgroup1_base_files[0].kf_ops->atomic_write_len);
        EXPECT_EQ(cgroup1_base_files[5].kf_ops->atomic_write_len, 4095u);
        // An opener whose cgroup namespace another user namespace owns may not set the agent.
        alignas(8) static char other_user_ns[1024];
        cgroup_namespace outer = init_cgroup_ns;
        // The bytes are not set up as a user namespace, so this depends on the write deciding by
        // the address, which differs from the owner of the initial cgroup namespace.
        outer.user_ns = reinterpret_cast<user_namespace *>(other_user_ns);
        struct file *f = open_in(m, "release_agent", O_WRONLY);
        ASSERT_FALSE(IS_ERR(f));
        auto *of = static_cast<kernfs_open_file *>(static_cast<seq_file *>(f->private_data)->private_);
        of_ctx(of)->ns = &outer;
        loff_t pos = 0;
        EXPECT_EQ(kernel_write(f, "/x", 2, &pos), -EPERM);
        of_ctx(of)->ns = &init_cgroup_ns;
        put_file(f);
        EXPECT_EQ(rm(c), 0);
        settle();
        unmount(m);
        settle();
        EXPECT_EQ(cgroup_root_count, 1);
    });
}

TEST_F(cgroup_env, file_tables_register_once_and_a_private_write_limit_is_freed_again)
{
    run([] {
        // The empty last entry ends the table. Only the second file has a write limit of its own,
        // so it needs a private copy of the operations while the first can use a shared one.
        cftype t[] = {
            {.name = "x.plain", .seq_show = [](seq_file *, void *) { return 0; }},
            {.name = "x.limited", .max_write_len = 100, .write_u64 = [](cgroup_subsys_state *, cftype *, u64) { return 0; }},
            {},
        };
        EXPECT_EQ(cgroup_init_cftypes(nullptr, t), 0);
        EXPECT_TRUE(t[0].flags & __CFTYPE_ADDED);
        EXPECT_EQ(t[1].kf_ops->atomic_write_len, 100u);
        EXPECT_NE(t[1].kf_ops, t[0].kf_ops);
        // The mark set by the first call makes a second registration fail instead of setting up
        // the same entries twice.
        EXPECT_EQ(cgroup_init_cftypes(nullptr, t), -EBUSY);
        cgroup_add_legacy_cftypes(nullptr, t);
        EXPECT_TRUE(t[0].flags & __CFTYPE_NOT_ON_DFL);
        // Clears the flags and drops the private operations, leaving a null pointer. After that
        // the table counts as unregistered, and removing it gives -ENOENT.
        cgroup_exit_cftypes(t);
        EXPECT_EQ(t[0].flags, 0u);
        EXPECT_EQ(t[1].kf_ops, nullptr);
        EXPECT_EQ(cgroup_rm_cftypes(t), -ENOENT);
        EXPECT_EQ(cgroup_rm_cftypes(nullptr), 0);
    });
}

TEST_F(cgroup_env, legacy_helpers_move_count_and_find_a_tasks_groups)
{
    run([] {
        vfsmount *m = mount_type(&cgroup_fs_type, "none,name=help");
        ASSERT_NE(m, nullptr);
        cgroup *lroot = group_at(m, ".");
        int id = lroot->root->hierarchy_id;
        cgroup *from = nullptr, *to = nullptr, *dg = nullptr;
        ASSERT_EQ(mkdir_in(lroot, "from", &from), 0);
        ASSERT_EQ(mkdir_in(lroot, "to", &to), 0);
        ASSERT_EQ(mkdir_in(root_cgrp(), "dg", &dg), 0);
        sleeper a, b;
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(b.start());
        ASSERT_EQ(move(a.t, from), 0);
        // The first sleeper is put into a group of each hierarchy, so the helper below has two
        // different places to copy for the second one.
        ASSERT_EQ(move(a.t, dg), 0);
        // b joins a's groups in both hierarchies.
        EXPECT_EQ(cgroup_attach_task_all(a.t, b.t), 0);
        EXPECT_EQ(cgrp_of(b.t), dg);
        cgroup *got = task_get_cgroup1(b.t, id);
        ASSERT_FALSE(IS_ERR(got));
        EXPECT_EQ(got, from);
        // task_get_cgroup1 returns the group with a reference, which the caller has to put; the
        // error results below carry none.
        cgroup_put(got);
        EXPECT_EQ(PTR_ERR(task_get_cgroup1(b.t, 999)), -ENOENT);
        EXPECT_EQ(PTR_ERR(task_get_cgroup1(b.t, 0)), -ENOENT); // the default hierarchy is not legacy
        // Both sleep interruptibly.
        let_run();
        path p;
        ASSERT_EQ(vfs_path_lookup(m->mnt_root, m, "from", 0, &p), 0);
        cgroupstats st{};
        EXPECT_EQ(cgroupstats_build(&st, p.dentry), 0);
        EXPECT_EQ(st.nr_sleeping, 2u);
        // The counters are unsigned and small, so a sum of 0 means that each of them is 0.
        EXPECT_EQ(st.nr_running + st.nr_stopped + st.nr_uninterruptible + st.nr_io_wait, 0u);
        path_put(&p);
        // A directory of the unified hierarchy is refused.
        vfsmount *v2 = mount_type(&cgroup2_fs_type, nullptr);
        ASSERT_NE(v2, nullptr);
        EXPECT_EQ(cgroupstats_build(&st, v2->mnt_root), -EINVAL);
        unmount(v2);
        // Every task of from moves to to; the default hierarchy refuses.
        EXPECT_EQ(cgroup_transfer_tasks(dg, from), -EINVAL);
        EXPECT_EQ(cgroup_transfer_tasks(to, from), 0);
        EXPECT_EQ(read_file(m, "from/tasks"), "");
        // The list is sorted by number, so min and max give the wanted order without relying on
        // which sleeper was started first.
        EXPECT_EQ(read_file(m, "to/tasks"), std::to_string(std::min(a.t->pid, b.t->pid)) + "\n" +
                                                std::to_string(std::max(a.t->pid, b.t->pid)) + "\n");
        a.end();
        b.end();
        settle();
        for (cgroup *c : {from, to})
            EXPECT_EQ(rm(c), 0);
        EXPECT_EQ(rm(dg), 0);
        settle();
        unmount(m);
        settle();
        EXPECT_EQ(cgroup_root_count, 1);
    });
}

TEST(cgroup_parse_float, scales_the_fraction_to_the_shift)
{
    // The shift is the number of decimal digits kept. With shift 2, "1.255" becomes 100 for the
    // whole part plus 25.5 rounded up to 26, so 126, while "1.254" rounds down to 125. With shift
    // 0 the fraction can only round, and "12.3" gives 12.
    struct row {
        const char *in;
        unsigned shift;
        int ret;
        s64 v;
    } rows[] = {
        {"1", 2, 0, 100},       {"1.5", 2, 0, 150},   {"1.25", 2, 0, 125}, {"1.255", 2, 0, 126},
        {"1.254", 2, 0, 125},   {"0.005", 2, 0, 1},   {"12.3", 0, 0, 12},  {"-2.5", 1, 0, -15},
        {"x", 2, -EINVAL, 0},   {"1.-5", 2, -EINVAL, 0},
    };
    for (const row &r : rows) {
        s64 v = 0;
        EXPECT_EQ(cgroup_parse_float(r.in, r.shift, &v), r.ret) << r.in;
        // The value is compared only after success; a refused text makes no promise about v.
        if (!r.ret)
            EXPECT_EQ(v, r.v) << r.in;
    }
}

} // namespace

// ---- forks into a group by descriptor ----

namespace {

// A descriptor of the current task for the file at p below the mount.
int install_at(vfsmount *m, const char *p, int flags)
{
    struct file *f = open_in(m, p, flags);
    EXPECT_FALSE(IS_ERR(f)) << p;
    // The EXPECT above records the failure but does not stop, and gtest's ASSERT macros cannot be
    // used in a function that returns a value. The check is therefore repeated to return -1.
    if (IS_ERR(f))
        return -1;
    int fd = get_unused_fd_flags(0);
    EXPECT_GE(fd, 0);
    // From here the descriptor table owns the file reference, so it is released by closing the
    // descriptor and not with put_file.
    fd_install(unsigned(fd), f);
    return fd;
}

// A user program forked with CLONE_IN_CGROUP and the descriptor: the child or the error.
task_struct *fork_into(int fd, user_prog *prog)
{
    kargs a{};
    a.flags = CLONE_SHARE_VM | CLONE_IN_CGROUP;
    a.cgroup = fd;
    a.exit_signal = 17;
    a.name = "cg-clone-in";
    a.thread_fn = user_prog::fn;
    a.thread_arg = prog;
    task_struct *p = copy_process(nullptr, 0, -1, &a);
    // Checked before the result is looked at, so it holds for failed and successful forks alike:
    // the css_set and group picked up for the child have been handed over or dropped, and none
    // stays behind in the arguments.
    EXPECT_EQ(a.cset, nullptr);
    EXPECT_EQ(a.cgrp, nullptr);
    if (IS_ERR(p))
        return p;
    // Taken before the child can run and exit, so that the caller may inspect it. A caller that
    // waits for the child itself has to put this reference.
    get_task_struct(p);
    wake_up_new_task(p);
    prog->t = p;
    return p;
}

// Looks in two places because a queued SIGKILL disappears once it is acted on, while the group
// exit flag then remains. Either one means that the process is being killed.
bool has_sigkill(task_struct *t)
{
    return sigismember(&t->signal->shared_pending.signal, SIGKILL) || (t->signal->flags & SIGREC_GROUP_EXIT);
}

// The fork hooks below are lambdas without captures, so they find the group whose sequence they
// raise here. It has to be set before the hook is installed.
cgroup *g_kill;

} // namespace

// clone3's CLONE_IN_CGROUP: the child starts in the group of the descriptor's directory; a
// removed group is -ENOENT; a legacy hierarchy's directory, a file of a group and a directory
// of another file system are -EBADF; no failure leaves a css_set, group or file reference or
// the mutex behind.  The kill sequence the child is checked against is sampled from the target
// group: a kill of the target between sampling and linking kills the child, while the parent's
// own group having been killed before does not.
TEST_F(cgroup_env, clone_in_cgroup_by_descriptor_into_live_removed_and_legacy_groups)
{
    run([] {
        vfsmount *m = mount_type(&cgroup2_fs_type, nullptr);
        vfsmount *legacy = mount_type(&cgroup_fs_type, "none,name=clonein");
        ASSERT_NE(m, nullptr);
        ASSERT_NE(legacy, nullptr);
        cgroup *home = nullptr, *t = nullptr, *r = nullptr;
        ASSERT_EQ(mkdir_in(root_cgrp(), "home", &home), 0);
        ASSERT_EQ(mkdir_in(root_cgrp(), "t", &t), 0);
        ASSERT_EQ(mkdir_in(root_cgrp(), "r", &r), 0);
        // The parent's group was killed once before (it had no processes then).
        EXPECT_EQ(write_file(m, "home/cgroup.kill", "1"), 1);
        // The sequences must differ, here 1 for home and 0 for t. With equal numbers, a fork that
        // sampled the parent's group by mistake would go unnoticed.
        ASSERT_NE(home->kill_seq, t->kill_seq);
        ASSERT_EQ(move(current, home), 0);

        int fd_t = install_at(m, "t", O_RDONLY | O_DIRECTORY);
        // Opened while r still exists and removed afterwards, so the descriptor leads to a dead
        // group and the fork has to notice that by itself.
        int fd_r = install_at(m, "r", O_RDONLY | O_DIRECTORY);
        int fd_file = install_at(m, "t/cgroup.procs", O_RDONLY);
        int fd_legacy = install_at(legacy, ".", O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(rm(r), 0);
        settle();

        css_set *own = cset_of(current);
        // The baseline for the failing forks: after each of them the parent's css_set must have
        // this count again, or a reference was lost or dropped twice.
        int own_refs = int(refcount_read(&own->refcount));
        struct row {
            const char *what;
            int fd;
            long err;
        } rows[] = {
            {"a removed group", fd_r, -ENOENT},
            {"a legacy hierarchy", fd_legacy, -EBADF},
            {"a file of a group", fd_file, -EBADF},
            {"an unopened descriptor", 99, -EBADF},
        };
        for (const row &c : rows) {
            user_prog prog;
            EXPECT_EQ(PTR_ERR(fork_into(c.fd, &prog)), c.err) << c.what;
            EXPECT_EQ(int(refcount_read(&own->refcount)), own_refs) << c.what;
            EXPECT_FALSE(mutex_is_locked(&cgroup_mutex)) << c.what;
        }
        // The removed group's record went with its last reference.
        EXPECT_EQ(group_at(m, "r"), nullptr);

        // Into t: there, and not killed for the parent's group's kill.
        user_prog in_t;
        ASSERT_FALSE(IS_ERR(fork_into(fd_t, &in_t)));
        EXPECT_EQ(cgrp_of(in_t.t), t);
        EXPECT_EQ(cgrp_of(current), home);
        EXPECT_FALSE(has_sigkill(in_t.t));
        // Gives the child time to act on a signal that was missed above, before it is checked to
        // be still alive.
        let_run();
        EXPECT_FALSE(test_kthread_ended(in_t.t));

        // A kill of t between the fork's sampling and the child's linking.
        g_kill = t;
        // Raises the number directly at the named step, which falls between sampling and linking:
        // t is sampled at 0 and stands at 1 when the child is linked, so the child gets SIGKILL.
        // Returning 0 lets the fork go on.
        vorel::hosted_fork_fault_hook = [](const char *step) {
            if (!vorel::strcmp(step, "sched_cgroup_fork"))
                g_kill->kill_seq++;
            return 0;
        };
        user_prog raced;
        task_struct *p = fork_into(fd_t, &raced);
        // Removed right after the fork and before the next ASSERT can leave the body, or later
        // forks would raise the sequence as well.
        vorel::hosted_fork_fault_hook = nullptr;
        ASSERT_FALSE(IS_ERR(p));
        EXPECT_EQ(cgrp_of(p), t);
        EXPECT_TRUE(has_sigkill(p));
        EXPECT_TRUE(wait_ended(p));
        put_task_struct(p);

        // A kill of the parent's group in the same window spares a child forked into t.
        g_kill = home;
        vorel::hosted_fork_fault_hook = [](const char *step) {
            if (!vorel::strcmp(step, "sched_cgroup_fork"))
                g_kill->kill_seq++;
            return 0;
        };
        user_prog spared;
        p = fork_into(fd_t, &spared);
        vorel::hosted_fork_fault_hook = nullptr;
        ASSERT_FALSE(IS_ERR(p));
        EXPECT_FALSE(has_sigkill(p));

        in_t.kill();
        spared.kill();
        // The descriptors keep files of both mounts open, so they are closed, and the deferred
        // part of the close is run, before the groups are removed and the mounts go.
        for (int fd : {fd_t, fd_r, fd_file, fd_legacy})
            EXPECT_EQ(close_fd(unsigned(fd)), 0);
        task_work_run();
        // The running task itself is still in home and has to leave before that group can be
        // removed.
        ASSERT_EQ(move(current, root_cgrp()), 0);
        settle();
        EXPECT_EQ(rm(t), 0);
        EXPECT_EQ(rm(home), 0);
        unmount(legacy);
        unmount(m);
        settle();
    });
}
