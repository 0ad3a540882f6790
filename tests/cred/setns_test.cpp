// setns through namespace files and pidfds on the booted kernel, run as process 1 (cred_env.h):
// a UTS namespace file of another task is joined (uname follows it, the caller's old namespace
// is freed) and refused for flags naming another kind; a pidfd joins several of the target's
// namespaces, the user namespace first so that its rights count for the others; a refused setns
// leaves namespaces, fs context, descriptor table and credentials as they were; a time namespace
// is refused to a two-thread process.
#include "cred_env.h"

#include <tests/shared/test_kthread.h>
#include <vorel/err.h>
#include <vorel/exit.h>
#include <vorel/cgroup_namespace.h>
#include <vorel/fdtable.h>
#include <vorel/fs_struct.h>
#include <vorel/nsproxy.h>
#include <vorel/proc_ns.h>
#include <vorel/rcupdate.h>
#include <vorel/sched_signal.h>
#include <vorel/task.h>
#include <vorel/time_namespace.h>
#include <vorel/user_namespace.h>
#include <vorel/sys.h>
#include <vorel/utsname.h>
#include <vorel/workqueue.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

using namespace vorel;
using namespace cred_test;

constexpr unsigned long NR_UNSHARE = 282, NR_SETNS = 350, NR_CLOSE = 6, NR_NEWUNAME = 122, NR_PIDFD_OPEN = 434;

long ucount_of(ucount_type type)
{
    ucounts *uc = alloc_ucounts(&init_user_ns, 0);
    long v = atomic_long_read(&uc->ucount[type]);
    put_ucounts(uc);
    return v;
}

void settle()
{
    for (int round = 0; round < 3; round++) {
        rcu_barrier();
        flush_workqueue(system_wq);
    }
}

struct saved_proxy {
    nsproxy *old = current->nsproxy;
    saved_proxy() { get_nsproxy(old); }
    ~saved_proxy() { switch_task_namespaces(current, old); }
};

// An fs context of the caller's own for the test (hosted kernel tasks start without one), as
// every process has.
struct own_fs {
    fs_struct *old = current->fs;
    fs_struct *mine = copy_fs_struct(old ? old : &init_fs);
    own_fs()
    {
        task_lock(current);
        current->fs = mine;
        task_unlock(current);
    }
    ~own_fs()
    {
        task_lock(current);
        fs_struct *now = current->fs;
        current->fs = old;
        task_unlock(current);
        if (now && --now->users == 0)
            free_fs_struct(now);
    }
};

// What a failed setns must leave alone.
struct caller_state {
    nsproxy *ns = current->nsproxy;
    fs_struct *fs = current->fs;
    files_struct *files = current->files;
    const cred *c = current_cred();
    uts_namespace *uts = current->nsproxy->uts_ns;
    time_namespace *time = current->nsproxy->time_ns;
    user_namespace *user = current_user_ns();
    bool same() const
    {
        return current->nsproxy == ns && current->fs == fs && current->files == files && current_cred() == c &&
               current->nsproxy->uts_ns == uts && current->nsproxy->time_ns == time && current_user_ns() == user;
    }
};

// A process that makes namespaces of its own, names its host, and sleeps until told to end.
struct kid {
    unsigned long unshare = 0;
    int uid = -1;
    const char *host = nullptr;
    std::atomic<int> ready{0}; // 1 done, -N unshare failed
    std::atomic<bool> stop{false};
    int pid = 0;
    task_struct *task = nullptr;
};

int kid_fn(void *arg)
{
    kid &k = *static_cast<kid *>(arg);
    if (k.uid >= 0)
        commit_changed([&](cred *n) {
            make_unprivileged(n);
            n->uid = n->euid = n->suid = n->fsuid = kuid_t(k.uid);
            n->gid = n->egid = n->sgid = n->fsgid = kgid_t(k.uid);
        });
    // Hosted test processes run without an address space; ptrace's check then treats this one
    // as a user's process whose address space is dumpable.
    current->user_dumpable = 1;
    long err = k.unshare ? ksys_unshare(k.unshare) : 0;
    if (!err && k.host) {
        down_write(uts_sem());
        strncpy(current->nsproxy->uts_ns->name.nodename, k.host, 64);
        up_write(uts_sem());
    }
    k.ready = err ? int(err) : 1;
    while (!k.stop.load())
        schedule_timeout_uninterruptible(1);
    do_exit(0);
}

// Starts the kid as a user process of its own (the caller's address space, its own fs context,
// a shared descriptor table).
bool start(kid &k)
{
    kargs a{};
    a.flags = CLONE_SHARE_VM | CLONE_SHARE_FILES;
    a.exit_signal = SIGCHLD;
    a.name = "setns-kid";
    a.thread_fn = kid_fn;
    a.thread_arg = &k;
    task_struct *p = copy_process(nullptr, 0, -1, &a);
    if (IS_ERR(p))
        return false;
    k.task = get_task_struct(p);
    k.pid = task_pid_vnr(p);
    wake_up_new_task(p);
    while (!k.ready.load())
        schedule_timeout_uninterruptible(1);
    return k.ready.load() == 1;
}

void finish(kid &k)
{
    k.stop = true;
    while (!test_kthread_ended(k.task))
        schedule_timeout_uninterruptible(1);
    kernel_wait4(k.pid, nullptr, 0, nullptr);
    put_task_struct(k.task);
    k.task = nullptr;
}

// A descriptor for a namespace file of ns (a reference taken for the file).
long ns_fd(namespace_common *ns)
{
    ns_ref_get(ns);
    struct file *f = open_namespace_file(ns);
    if (IS_ERR(f))
        return PTR_ERR(f);
    int fd = get_unused_fd_flags(0);
    if (fd < 0) {
        fput(f);
        return fd;
    }
    fd_install(unsigned(fd), f);
    return fd;
}

// The node name uname gives from user mode.
std::string uname_node()
{
    auto *buf = static_cast<char *>(test_user::place(nullptr, 6 * 65));
    if (usys(NR_NEWUNAME, uaddr(buf)) != 0)
        return "error";
    std::string rec = test_user::read(buf, 6 * 65);
    return std::string(rec.c_str() + 65);
}

long join(long fd, unsigned long flags) { return usys(NR_SETNS, unsigned(fd), flags); }

} // namespace

TEST_F(cred_env, setns_on_a_uts_namespace_file_joins_it_and_frees_the_callers_old_one)
{
    as_process1([] {
        own_fs fs;
        saved_proxy keep;
        ASSERT_EQ(usys(NR_UNSHARE, CLONE_NEW_UTS_NS), 0);
        uts_namespace *mine = current->nsproxy->uts_ns;
        ASSERT_NE(mine, &init_uts_ns);
        kid k;
        k.unshare = CLONE_NEW_UTS_NS;
        k.host = "kid-host";
        ASSERT_TRUE(start(k)) << k.ready.load();
        task_lock(k.task);
        uts_namespace *theirs = k.task->nsproxy->uts_ns;
        task_unlock(k.task);
        ASSERT_NE(theirs, mine);
        const long count = ucount_of(UCOUNT_UTS_NAMESPACES);
        long fd = ns_fd(&theirs->ns);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(proc_ns_file(fd_file(fdget(unsigned(fd)))), &theirs->ns);
        fdput(fdget(unsigned(fd)));

        struct {
            const char *name;
            unsigned long flags;
        } wrong[] = {
            {"the network kind", CLONE_NEW_NET_NS},
            {"the pid kind", CLONE_NEW_PID_NS},
            {"the user kind", CLONE_NEW_USER_NS},
            {"the uts kind with another", CLONE_NEW_UTS_NS | CLONE_NEW_TIME_NS},
            {"every kind", 0x7e020080},
        };
        for (auto &w : wrong) {
            caller_state before;
            EXPECT_EQ(join(fd, w.flags), -EINVAL) << w.name;
            EXPECT_TRUE(before.same()) << w.name;
        }
        EXPECT_EQ(uname_node(), std::string(init_uts_ns.name.nodename));

        EXPECT_EQ(join(fd, 0), 0);
        EXPECT_EQ(current->nsproxy->uts_ns, theirs);
        EXPECT_EQ(uname_node(), "kid-host");
        settle();
        EXPECT_EQ(ucount_of(UCOUNT_UTS_NAMESPACES), count - 1) << "the caller's old namespace freed";
        // Flags naming the file's own kind join as well; the namespace in use is kept.
        EXPECT_EQ(join(fd, CLONE_NEW_UTS_NS), 0);
        EXPECT_EQ(current->nsproxy->uts_ns, theirs);
        EXPECT_EQ(usys(NR_CLOSE, unsigned(fd)), 0);
        finish(k);
        EXPECT_EQ(uname_node(), "kid-host") << "still held by the caller";
    });
}

TEST_F(cred_env, setns_on_a_pidfd_joins_the_user_namespace_before_the_others_and_a_refusal_changes_nothing)
{
    as_process1([] {
        own_fs fs;
        saved_proxy keep;
        kid k;
        k.uid = 1000;
        k.unshare = CLONE_NEW_USER_NS | CLONE_NEW_UTS_NS | CLONE_NEW_CGROUP_NS;
        k.host = "inner";
        ASSERT_TRUE(start(k)) << k.ready.load();
        const cred *kc = get_task_cred(k.task);
        user_namespace *their_user = kc->user_ns;
        put_cred(kc);
        task_lock(k.task);
        uts_namespace *their_uts = k.task->nsproxy->uts_ns;
        cgroup_namespace *their_cgroup = k.task->nsproxy->cgroup_ns;
        task_unlock(k.task);
        ASSERT_NE(their_user, &init_user_ns);
        ASSERT_EQ(their_uts->user_ns, their_user);
        ASSERT_EQ(their_cgroup->user_ns, their_user);

        long pidfd = usys(NR_PIDFD_OPEN, unsigned(k.pid), 0);
        ASSERT_GE(pidfd, 0);
        // The caller is the same user without any capability: it owns the kid's user namespace,
        // so it has every right there once it joins it, but none in the initial one.
        commit_changed(make_unprivileged);
        struct {
            const char *name;
            unsigned long flags;
            long err;
        } refused[] = {
            {"no kind", 0, -EINVAL},
            {"beyond the kinds", CLONE_NEW_UTS_NS | 0x100, -EINVAL},
            {"the uts kind without the user kind", CLONE_NEW_UTS_NS, -EPERM},
            {"the time kind without the right", CLONE_NEW_TIME_NS, -EPERM},
            {"user, uts and time: the initial time namespace is owned where the caller has no right",
             CLONE_NEW_USER_NS | CLONE_NEW_UTS_NS | CLONE_NEW_TIME_NS, -EPERM},
            {"uts and cgroup without the user kind", CLONE_NEW_UTS_NS | CLONE_NEW_CGROUP_NS, -EPERM},
            {"user and the mount kind: the kid's mount namespace is the initial one, owned where the caller has no "
             "right",
             CLONE_NEW_USER_NS | CLONE_NEW_UTS_NS | CLONE_NEW_MNT_NS, -EPERM},
        };
        for (auto &r : refused) {
            caller_state before;
            EXPECT_EQ(join(pidfd, r.flags), r.err) << r.name;
            EXPECT_TRUE(before.same()) << r.name;
            EXPECT_EQ(uname_node(), std::string(init_uts_ns.name.nodename)) << r.name;
        }

        caller_state before;
        EXPECT_EQ(join(pidfd, CLONE_NEW_USER_NS | CLONE_NEW_UTS_NS | CLONE_NEW_CGROUP_NS), 0);
        EXPECT_EQ(current_user_ns(), their_user);
        EXPECT_EQ(current->nsproxy->uts_ns, their_uts);
        EXPECT_EQ(current->nsproxy->cgroup_ns, their_cgroup);
        EXPECT_EQ(current->fs, before.fs);
        EXPECT_EQ(current->files, before.files);
        EXPECT_EQ(uname_node(), "inner");
        EXPECT_EQ(current_cred()->cap_effective, CAP_FULL_SET) << "every right in the joined namespace";
        EXPECT_EQ(current_cred()->euid, kuid_t(1000));

        restore_init_creds();
        EXPECT_EQ(usys(NR_CLOSE, unsigned(pidfd)), 0);
        finish(k);
    });
}

int sleep_until_stopped(void *arg)
{
    auto *stop = static_cast<std::atomic<int> *>(arg);
    while (!stop->load())
        kthread_test::let_others_run();
    do_exit(0);
}

TEST_F(cred_env, setns_on_a_time_namespace_file_is_refused_to_a_two_thread_process)
{
    as_process1([] {
        own_fs fs;
        saved_proxy keep;
        ASSERT_EQ(usys(NR_UNSHARE, CLONE_NEW_TIME_NS), 0);
        time_namespace *target = get_time_ns(current->nsproxy->time_ns_for_children);
        switch_task_namespaces(current, keep.old);
        get_nsproxy(keep.old);
        long fd = ns_fd(&target->ns);
        ASSERT_GE(fd, 0);

        std::atomic<int> stop{0};
        task_struct *t = test_user_task(sleep_until_stopped, &stop, "setns-thread", true);
        ASSERT_NE(t, nullptr);
        {
            caller_state before;
            EXPECT_EQ(join(fd, 0), -EUSERS);
            EXPECT_TRUE(before.same());
        }
        stop = 1;
        while (!test_kthread_ended(t))
            kthread_test::let_others_run();
        put_task_struct(t);

        EXPECT_EQ(join(fd, CLONE_NEW_TIME_NS), 0) << "alone again";
        EXPECT_EQ(current->nsproxy->time_ns, target);
        EXPECT_EQ(current->nsproxy->time_ns_for_children, target);
        EXPECT_EQ(usys(NR_CLOSE, unsigned(fd)), 0);
        put_time_ns(target);
    });
}
