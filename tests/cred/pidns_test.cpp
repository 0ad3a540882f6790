// Pid namespaces made by the kernel: a child made in a new one is its init, numbered 1 there
// with no parent in view and otherwise outside; the nesting limit; unshare's rule on the
// namespace for children; the first pid of a namespace; and the end of a namespace whose init
// exits, a second-level namespace inside it included, run as process 1 (cred_env.h).
#include "cred_env.h"

#include <tests/shared/test_kthread.h>
#include <vorel/err.h>
#include <vorel/exit.h>
#include <vorel/nsproxy.h>
#include <vorel/pid_namespace.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/sys.h>
#include <vorel/task.h>
#include <vorel/workqueue.h>

#include "mm/slab.h"

#include <string>

namespace {

using namespace vorel;
using namespace cred_test;

constexpr unsigned long NR_UNSHARE = 282;

void settle()
{
    // A task's last references go after grace periods, each release queueing the next.
    for (int round = 0; round < 4; round++) {
        rcu_barrier();
        flush_workqueue(system_wq);
    }
    kthread_test::let_others_run();
    rcu_barrier();
    flush_workqueue(system_wq);
}

long pidns_count()
{
    ucounts *uc = alloc_ucounts(&init_user_ns, 0);
    long v = atomic_long_read(&uc->ucount[UCOUNT_PID_NAMESPACES]);
    put_ucounts(uc);
    return v;
}

// A kernel thread of the caller running fn(arg) with the extra clone flags, started; its task
// with a reference in *out (when asked), or the error.
long start(int (*fn)(void *), void *arg, u64 flags, task_struct **out, int *set_tid = nullptr, int set_tid_size = 0)
{
    kargs a{};
    a.flags = flags | CLONE_SHARE_VM | CLONE_SHARE_FS | CLONE_SHARE_FILES;
    a.exit_signal = SIGCHLD;
    a.kthread = 1;
    a.name = "pidns-test";
    a.thread_fn = fn;
    a.thread_arg = arg;
    a.set_tid = set_tid;
    a.set_tid_size = set_tid_size;
    task_struct *p = copy_process(nullptr, 0, -1, &a);
    if (IS_ERR(p))
        return PTR_ERR(p);
    get_task_struct(p);
    long nr = __task_pid_nr_ns(p, PIDKIND_PID, task_active_pid_ns(current));
    wake_up_new_task(p);
    if (out)
        *out = p;
    else
        put_task_struct(p);
    return nr;
}
long spawn(int (*fn)(void *), void *arg, u64 flags) { return start(fn, arg, flags, nullptr); }

// Waits for the task (number nr) to end, reaps it unless it was reaped already (a caller that
// ignores SIGCHLD), and drops its reference.
void wait_end(task_struct *p, long nr)
{
    while (!test_kthread_ended(p))
        schedule_timeout_uninterruptible(1);
    long r = kernel_wait4(int(nr), nullptr, 0, nullptr);
    EXPECT_TRUE(r == nr || r == -ECHILD) << r;
    put_task_struct(p);
}

// Sleeps until killed.
[[noreturn]] int wait_for_kill(void *)
{
    while (!fatal_signal_pending(current))
        schedule_timeout_interruptible(1);
    do_exit(0);
}

struct seen_inside {
    int pid = -1, ppid = -1;
    std::string cache;
    unsigned level = 0;
};

[[noreturn]] int report_numbers(void *arg)
{
    auto *s = static_cast<seen_inside *>(arg);
    s->pid = task_pid_vnr(current);
    s->ppid = int(sys_getppid(static_cast<const pt_regs *>(nullptr)));
    pid_namespace *ns = task_active_pid_ns(current);
    s->level = ns->level;
    s->cache = ns->pid_cachep->name;
    do_exit(0);
}

} // namespace

TEST_F(cred_env, a_child_in_a_new_pid_namespace_is_its_init_numbered_1_with_no_parent_in_view)
{
    as_process1([] {
        const long before = pidns_count();
        seen_inside s;
        task_struct *child;
        long nr = start(report_numbers, &s, CLONE_NEW_PID_NS, &child);
        ASSERT_GT(nr, 1) << "another number outside";
        wait_end(child, nr);
        EXPECT_EQ(s.pid, 1);
        EXPECT_EQ(s.ppid, 0);
        EXPECT_EQ(s.level, 1u);
        EXPECT_EQ(s.cache, "pid_2") << "the level-1 cache";
        settle();
        EXPECT_EQ(pidns_count(), before) << "the namespace freed with its init";
    });
}

TEST_F(cred_env, pid_namespaces_nest_32_levels_and_every_refusal_returns_its_charge)
{
    as_process1([] {
        const long before = pidns_count();
        std::vector<pid_namespace *> chain;
        pid_namespace *parent = &init_pid_ns;
        for (unsigned level = 1; level <= 32; level++) {
            pid_namespace *ns = create_pid_namespace(&init_user_ns, parent);
            ASSERT_FALSE(IS_ERR(ns)) << level;
            EXPECT_EQ(ns->level, level);
            EXPECT_EQ(ns->pid_allocated, PIDNS_ACCEPTING);
            chain.push_back(ns);
            parent = ns;
        }
        EXPECT_EQ(pidns_count(), before + 32);
        EXPECT_EQ(PTR_ERR(create_pid_namespace(&init_user_ns, parent)), -ENOSPC) << "level 33";
        EXPECT_EQ(pidns_count(), before + 32);
        // An owner above the parent's owner, and the count limit.
        user_namespace *owned = make_userns(&init_user_ns, 0);
        pid_namespace *below = create_pid_namespace(owned, &init_pid_ns);
        ASSERT_FALSE(IS_ERR(below));
        EXPECT_EQ(PTR_ERR(create_pid_namespace(&init_user_ns, below)), -EINVAL);
        owned->ucount_max[UCOUNT_PID_NAMESPACES] = 0;
        EXPECT_EQ(PTR_ERR(create_pid_namespace(owned, below)), -ENOSPC);
        // The copy for the children: only from the caller's active namespace.
        EXPECT_EQ(PTR_ERR(copy_pid_ns(CLONE_NEW_PID_NS, &init_user_ns, below)), -EINVAL);
        EXPECT_EQ(copy_pid_ns(0, &init_user_ns, below), below);
        put_pid_ns(below);
        EXPECT_EQ(pidns_count(), before + 32) << "the one below the owned namespace is charged there";
        put_pid_ns(below);
        // The last reference of the deepest frees the whole chain.
        for (size_t i = 0; i + 1 < chain.size(); i++)
            put_pid_ns(chain[i]);
        EXPECT_EQ(pidns_count(), before + 32);
        put_pid_ns(chain.back());
        put_user_ns(owned);
        settle();
        EXPECT_EQ(pidns_count(), before);
    });
}

TEST_F(cred_env, unshare_of_a_pid_namespace_sets_the_childrens_and_their_first_pid_must_be_1)
{
    as_process1([] {
        nsproxy *old = current->nsproxy;
        get_nsproxy(old);
        ASSERT_EQ(usys(NR_UNSHARE, CLONE_NEW_PID_NS), 0);
        pid_namespace *children = current->nsproxy->pid_ns_for_children;
        EXPECT_NE(children, &init_pid_ns);
        EXPECT_EQ(task_active_pid_ns(current), &init_pid_ns) << "the caller stays where it is";
        EXPECT_EQ(usys(NR_UNSHARE, CLONE_NEW_PID_NS), -EINVAL) << "the children's namespace differs";
        // The first clone in it with a set_tid other than 1.
        int tid = 5;
        EXPECT_EQ(start(report_numbers, nullptr, 0, nullptr, &tid, 1), -EINVAL);
        EXPECT_EQ(children->pid_allocated, PIDNS_ACCEPTING) << "no number kept";
        seen_inside s;
        tid = 1;
        task_struct *child;
        long nr = start(report_numbers, &s, 0, &child, &tid, 1);
        ASSERT_GT(nr, 1);
        wait_end(child, nr);
        EXPECT_EQ(s.pid, 1);
        EXPECT_EQ(spawn(report_numbers, nullptr, 0), -ENOMEM) << "its init gone, the namespace takes no pid";
        switch_task_namespaces(current, old);
        settle();
    });
}

namespace {

// The init of the outer namespace: a plain member, and an inner namespace whose init has a
// member of its own; then it exits, ending them all.
struct zap_run {
    long member = 0, inner_init = 0;
    int inner_member = 0;
    pid_namespace *outer = nullptr, *inner = nullptr;
};

[[noreturn]] int inner_init(void *arg)
{
    auto *z = static_cast<zap_run *>(arg);
    z->inner = task_active_pid_ns(current);
    z->inner_member = int(spawn(wait_for_kill, nullptr, 0));
    wait_for_kill(nullptr);
}

[[noreturn]] int outer_init(void *arg)
{
    auto *z = static_cast<zap_run *>(arg);
    z->outer = task_active_pid_ns(current);
    z->member = spawn(wait_for_kill, nullptr, 0);
    z->inner_init = spawn(inner_init, z, CLONE_NEW_PID_NS);
    while (!READ_ONCE(z->inner_member))
        schedule_timeout_interruptible(1);
    do_exit(0);
}

} // namespace

TEST_F(cred_env, the_exit_of_a_namespaces_init_ends_every_member_and_a_namespace_inside_it)
{
    as_process1([] {
        const long before = pidns_count();
        zap_run z;
        task_struct *init;
        long nr = start(outer_init, &z, CLONE_NEW_PID_NS, &init);
        ASSERT_GT(nr, 1);
        wait_end(init, nr);
        EXPECT_EQ(z.member, 2) << "numbers inside the outer namespace";
        EXPECT_EQ(z.inner_init, 3);
        EXPECT_EQ(z.inner_member, 2) << "the inner init's member, numbered in the inner namespace";
        ASSERT_NE(z.inner, nullptr);
        EXPECT_EQ(z.inner->parent, z.outer);
        settle();
        EXPECT_EQ(pidns_count(), before) << "both namespaces freed";
    });
}
