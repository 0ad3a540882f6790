// Cgroup namespaces, the UTS sysctls, "vm.memfd_noexec" and setns's refusals on the booted
// kernel, run as process 1 (cred_env.h): a new cgroup namespace is rooted at the caller's
// css_set and charged to it; the UTS entries read and write the caller's namespace; the memfd
// policy of a pid namespace can tighten its parent's but never loosen it; setns refuses bad
// descriptors and files that name no namespace, changing nothing.
#include "cred_env.h"

#include <tests/shared/test_kthread.h>
#include <vorel/anon_inodes.h>
#include <vorel/cgroup.h>
#include <vorel/fcntl.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/cgroup_namespace.h>
#include <vorel/err.h>
#include <vorel/exit.h>
#include <vorel/nsproxy.h>
#include <vorel/pid_namespace.h>
#include <vorel/rcupdate.h>
#include <vorel/sched_signal.h>
#include <vorel/sysctl.h>
#include <vorel/task.h>
#include <vorel/utsname.h>
#include <vorel/workqueue.h>

#include <cstring>
#include <string>

namespace {

using namespace vorel;
using namespace cred_test;

constexpr unsigned long NR_UNSHARE = 282, NR_SETNS = 350, NR_PIPE2 = 317, NR_CLOSE = 6;

// Reads the count of one kind charged to uid 0 in the initial user namespace. The value is copied
// out before put_ucounts, because the record may go with its last reference. The tests compare a
// reading with an earlier one, so charges already there at the start do not matter.
long ucount_of(ucount_type type)
{
    ucounts *uc = alloc_ucounts(&init_user_ns, 0);
    long v = atomic_long_read(&uc->ucount[type]);
    put_ucounts(uc);
    return v;
}

// One round waits for the RCU callbacks already queued and then for the work they put on
// system_wq. That work may queue further callbacks, so the pair is repeated; after a single pass a
// count could still be read before the release that lowers it.
void settle()
{
    for (int round = 0; round < 3; round++) {
        rcu_barrier();
        flush_workqueue(system_wq);
    }
}

// Puts the caller's namespaces back at the end of a scope. The reference taken here keeps the old
// proxy alive while an unshare replaces it in the task. The destructor hands that same reference
// to switch_task_namespaces, so there is no put of its own.
struct saved_proxy {
    nsproxy *old = current->nsproxy;
    saved_proxy() { get_nsproxy(old); }
    ~saved_proxy() { switch_task_namespaces(current, old); }
};

// A sysctl handler called as /proc/sys calls it: a read gives the text, a write takes it.
std::string sysctl_read(const ctl_table *t)
{
    char buf[128] = {};
    size_t len = sizeof(buf);
    loff_t pos = 0;
    // The length goes in as the room in buf, 128, and comes back as the number of bytes produced,
    // so the string returned keeps the handler's trailing newline.
    EXPECT_EQ(t->proc_handler(t, 0, buf, &len, &pos), 0);
    return std::string(buf, len);
}
// Returns the handler's own result, so callers can compare it with an error code. The text must
// fit in 128 bytes with its terminator; the length passed on leaves the terminator out.
int sysctl_write(const ctl_table *t, const char *text)
{
    char buf[128];
    strcpy(buf, text);
    size_t len = strlen(text);
    loff_t pos = 0;
    return t->proc_handler(t, 1, buf, &len, &pos);
}

TEST_F(cred_env, a_new_cgroup_namespace_is_rooted_at_the_callers_css_set_and_charged_to_it)
{
    as_process1([] {
        const long before = ucount_of(UCOUNT_CGROUP_NAMESPACES);
        css_set *cset = task_css_set(current);
        const unsigned refs = refcount_read(&cset->refcount);
        {
            // The inner block sets the order: its end puts the old proxy back, which drops the
            // task's hold on the new namespace, and only then can settle() and the final counts
            // show the release.
            saved_proxy keep;
            commit_changed([](cred *n) { n->cap_effective = 0; });
            EXPECT_EQ(usys(NR_UNSHARE, CLONE_NEW_CGROUP_NS), -EPERM);
            EXPECT_EQ(current->nsproxy, keep.old);
            // Called directly as well, to show that copy_cgroup_ns refuses by itself and not only
            // behind the system call.
            EXPECT_EQ(PTR_ERR(copy_cgroup_ns(CLONE_NEW_CGROUP_NS, &init_user_ns, &init_cgroup_ns)), -EPERM);
            restore_init_creds();
            EXPECT_EQ(ucount_of(UCOUNT_CGROUP_NAMESPACES), before) << "no charge left by a refusal";

            ASSERT_EQ(usys(NR_UNSHARE, CLONE_NEW_CGROUP_NS), 0);
            // A borrowed pointer: it stays valid because the task's proxy holds the namespace
            // until keep is destroyed.
            cgroup_namespace *ns = current->nsproxy->cgroup_ns;
            ASSERT_NE(ns, &init_cgroup_ns);
            EXPECT_EQ(ns->root_cset, cset);
            EXPECT_EQ(refcount_read(&cset->refcount), refs + 1);
            EXPECT_EQ(ns->user_ns, &init_user_ns);
            EXPECT_EQ(ns->ns.ns_type, NS_TYPE_CGROUP);
            EXPECT_EQ(ucount_of(UCOUNT_CGROUP_NAMESPACES), before + 1);
            EXPECT_STREQ(ns->ns.ops->name, "cgroup");

            // Joining the namespace already in use changes nothing.
            nsset s{};
            s.flags = CLONE_NEW_CGROUP_NS;
            // With no flags this gives a second proxy sharing the caller's namespaces, so
            // install() can change it without touching current->nsproxy.
            s.nsproxy = create_new_namespaces(0, current, current_user_ns(), current->fs);
            s.cred = current_cred();
            // Read after the second proxy was made, so its reference is included. Installing the
            // same namespace must leave the number as it is, and installing the initial one must
            // lower it by exactly one.
            const unsigned ns_refs = refcount_read(&ns->ns.count);
            EXPECT_EQ(cgroupns_operations.install(&s, &ns->ns), 0);
            EXPECT_EQ(s.nsproxy->cgroup_ns, ns);
            EXPECT_EQ(refcount_read(&ns->ns.count), ns_refs);
            // And the initial one replaces it.
            EXPECT_EQ(cgroupns_operations.install(&s, &init_cgroup_ns.ns), 0);
            EXPECT_EQ(s.nsproxy->cgroup_ns, &init_cgroup_ns);
            EXPECT_EQ(refcount_read(&ns->ns.count), ns_refs - 1);
            // This proxy was never given to a task, so it is freed by hand. The new cgroup
            // namespace lives on through current->nsproxy until the block ends.
            nsproxy_free(s.nsproxy);
        }
        settle();
        EXPECT_EQ(ucount_of(UCOUNT_CGROUP_NAMESPACES), before);
        EXPECT_EQ(refcount_read(&cset->refcount), refs) << "the root css_set given back";
    });
}

// Runs in the child and writes 1 only if its namespace is new and rooted at its own css_set. The
// caller starts the value at -1, so a child that never ran differs from one that found a mismatch
// (0).
int report_cgroup_root(void *arg)
{
    auto *same = static_cast<int *>(arg);
    *same = current->nsproxy->cgroup_ns != &init_cgroup_ns &&
            current->nsproxy->cgroup_ns->root_cset == task_css_set(current);
    do_exit(0);
}

TEST_F(cred_env, a_clone_with_a_new_cgroup_namespace_roots_it_at_the_childs_own_css_set)
{
    as_process1([] {
        const long before = ucount_of(UCOUNT_CGROUP_NAMESPACES);
        int same = -1;
        kargs a{};
        a.flags = CLONE_NEW_CGROUP_NS | CLONE_SHARE_VM | CLONE_SHARE_FS | CLONE_SHARE_FILES;
        a.exit_signal = SIGCHLD;
        a.kthread = 1;
        a.name = "cgroupns-test";
        a.thread_fn = report_cgroup_root;
        // The child writes to this variable on the caller's stack, so the lambda must not return
        // before the child has ended.
        a.thread_arg = &same;
        task_struct *p = copy_process(nullptr, 0, -1, &a);
        ASSERT_FALSE(IS_ERR(p));
        // The loop below still looks at p after the child has exited, so the record needs a
        // reference of its own until put_task_struct.
        get_task_struct(p);
        // The charge is made by copy_process itself: the child has not been woken yet.
        EXPECT_EQ(ucount_of(UCOUNT_CGROUP_NAMESPACES), before + 1);
        int nr = task_pid_vnr(p);
        wake_up_new_task(p);
        // Waits for the end first and reaps afterwards by the number noted before the child was
        // started.
        while (!test_kthread_ended(p))
            schedule_timeout_uninterruptible(1);
        kernel_wait4(nr, nullptr, 0, nullptr);
        put_task_struct(p);
        EXPECT_EQ(same, 1);
        settle();
        EXPECT_EQ(ucount_of(UCOUNT_CGROUP_NAMESPACES), before) << "freed with the child's proxy";
    });
}

TEST_F(cred_env, the_uts_sysctls_read_and_write_the_callers_namespace_and_wake_pollers)
{
    as_process1([] {
        saved_proxy keep;
        DEFINE_CTL_TABLE_POLL(poll);
        // Both tables point into init_uts_ns, yet the write below changes only the new namespace:
        // the address tells the handler which field is meant, not whose. A maxlen of 65 is 64
        // characters and the terminator.
        const ctl_table host = {.procname = "hostname", .data = init_uts_ns.name.nodename, .maxlen = 65, .mode = 0644,
                                .proc_handler = proc_do_uts_string, .poll = &poll, .extra1 = nullptr, .extra2 = nullptr};
        const ctl_table ostype = {.procname = "ostype", .data = init_uts_ns.name.sysname, .maxlen = 65, .mode = 0444,
                                  .proc_handler = proc_do_uts_string, .poll = nullptr, .extra1 = nullptr,
                                  .extra2 = nullptr};
        // A copy, not a pointer, so that a change to the initial name would show in the comparison
        // below.
        const std::string outer = init_uts_ns.name.nodename;
        ASSERT_EQ(usys(NR_UNSHARE, CLONE_NEW_UTS_NS), 0);
        uts_namespace *ns = current->nsproxy->uts_ns;
        ASSERT_NE(ns, &init_uts_ns);
        EXPECT_EQ(sysctl_read(&ostype), "Vorel\n");
        EXPECT_EQ(sysctl_read(&host), outer + "\n");
        EXPECT_EQ(sysctl_write(&host, "inner\n"), 0);
        EXPECT_STREQ(ns->name.nodename, "inner");
        EXPECT_EQ(init_uts_ns.name.nodename, outer) << "the parent's name unchanged";
        // Exactly one write has been made by now, and the reads before it must not count as
        // events.
        EXPECT_EQ(atomic_read(&poll.event), 1) << "pollers woken";
        EXPECT_EQ(sysctl_read(&host), "inner\n");
        // A name longer than the field is cut at 64 bytes.
        std::string longname(70, 'x');
        EXPECT_EQ(sysctl_write(&host, longname.c_str()), 0);
        EXPECT_EQ(std::string(ns->name.nodename), std::string(64, 'x'));
    });
}

// What the child saw, for the parent to check after it ended. The results start at 1, which is
// neither of the expected values (-EINVAL and 0), so a child that did not run fails the test.
struct noexec_seen {
    std::string shown;
    int loosen = 1, tighten = 1;
};

// There is no data pointer: the handler works on the pid namespace of the caller, which is why one
// table serves parent and child. The bounds are 0 and 2, so "3" is refused with -EINVAL.
const ctl_table memfd_noexec = {.procname = "memfd_noexec", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
                                .proc_handler = pid_mfd_noexec_dointvec_minmax, .poll = nullptr,
                                .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO};

// The read comes first, before either write could alter the value. The parent's policy is 2 by
// then, so writing 1 would loosen it and is refused, while 2 equals the parent's and is accepted.
[[noreturn]] int noexec_inside(void *arg)
{
    auto *s = static_cast<noexec_seen *>(arg);
    s->shown = sysctl_read(&memfd_noexec);
    s->loosen = sysctl_write(&memfd_noexec, "1");
    s->tighten = sysctl_write(&memfd_noexec, "2");
    do_exit(0);
}

TEST_F(cred_env, memfd_noexec_can_be_tightened_below_a_parent_but_never_loosened)
{
    as_process1([] {
        EXPECT_EQ(sysctl_read(&memfd_noexec), "0\n");
        EXPECT_EQ(sysctl_write(&memfd_noexec, "3"), -EINVAL);
        // The value 1 lies within the bounds and would tighten the policy, so the missing
        // capability is the only ground for a refusal.
        commit_changed([](cred *n) { n->cap_effective = 0; });
        EXPECT_EQ(sysctl_write(&memfd_noexec, "1"), -EPERM);
        restore_init_creds();
        ASSERT_EQ(sysctl_write(&memfd_noexec, "2"), 0);
        EXPECT_EQ(init_pid_ns.memfd_noexec_scope, 2);

        noexec_seen s;
        kargs a{};
        a.flags = CLONE_NEW_PID_NS | CLONE_SHARE_VM | CLONE_SHARE_FS | CLONE_SHARE_FILES;
        a.exit_signal = SIGCHLD;
        a.kthread = 1;
        a.name = "noexec-test";
        a.thread_fn = noexec_inside;
        a.thread_arg = &s;
        task_struct *p = copy_process(nullptr, 0, -1, &a);
        ASSERT_FALSE(IS_ERR(p));
        get_task_struct(p);
        // The number in the caller's namespace, which is what kernel_wait4 takes; inside its own
        // new namespace the child has another.
        int nr = task_pid_vnr(p);
        wake_up_new_task(p);
        while (!test_kthread_ended(p))
            schedule_timeout_uninterruptible(1);
        kernel_wait4(nr, nullptr, 0, nullptr);
        put_task_struct(p);
        EXPECT_EQ(s.shown, "2\n") << "the parent's policy shows in the child";
        EXPECT_EQ(s.loosen, -EINVAL);
        EXPECT_EQ(s.tighten, 0);

        // The initial namespace has no parent to bound it, so it may go from 2 back to 0. This
        // also restores the value for later tests on the same kernel.
        ASSERT_EQ(sysctl_write(&memfd_noexec, "0"), 0);
        EXPECT_EQ(sysctl_read(&memfd_noexec), "0\n");
        settle();
    });
}

TEST_F(cred_env, setns_refuses_bad_descriptors_and_files_naming_no_namespace_and_changes_nothing)
{
    as_process1([] {
        // The pipe file system, once per program (an initcall in the image).
        static bool pipefs_up = false;
        if (!pipefs_up) {
            ASSERT_EQ(anon_inode_init(), 0);
            ASSERT_EQ(fasync_init(), 0);
            ASSERT_EQ(init_pipe_fs(), 0);
            pipefs_up = true;
        }
        int *fds = static_cast<int *>(test_user::place(nullptr, 8));
        ASSERT_EQ(usys(NR_PIPE2, uaddr(fds), 0), 0);
        int pfd[2];
        // The pair lies in user memory, so it is fetched through test_user::read before the
        // descriptors are used.
        std::string b = test_user::read(fds, 8);
        memcpy(pfd, b.data(), 8);
        nsproxy *before = current->nsproxy;
        const cred *c = current_cred();
        // The rows separate two refusals: a descriptor with no open file gives -EBADF whatever the
        // flags, and an open pipe gives -EINVAL whether the flags are zero, one kind, every kind,
        // or hold a bit outside the kinds.
        struct setns_case {
            const char *name;
            long fd, flags, err;
        } cases[] = {
            {"a closed descriptor", 900, 0, -EBADF},
            {"a negative one", -1, CLONE_NEW_UTS_NS, -EBADF},
            {"a pipe without flags", pfd[0], 0, -EINVAL},
            {"a pipe with a kind", pfd[0], CLONE_NEW_UTS_NS, -EINVAL},
            {"a pipe with every kind", pfd[1], 0x7e020080, -EINVAL},
            {"flags beyond the kinds", pfd[1], 0x7e020080 | 0x100, -EINVAL},
        };
        for (const setns_case &k : cases) {
            EXPECT_EQ(usys(NR_SETNS, unsigned(k.fd), unsigned(k.flags)), k.err) << k.name;
            // Proxy and credentials are compared by address after each row, so even replacing them
            // with equal copies would be noticed.
            EXPECT_EQ(current->nsproxy, before) << k.name;
            EXPECT_EQ(current_cred(), c) << k.name;
        }
        usys(NR_CLOSE, unsigned(pfd[0]));
        usys(NR_CLOSE, unsigned(pfd[1]));
    });
}

} // namespace
