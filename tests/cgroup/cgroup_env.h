// Control groups on the booted kernel: bodies run as process 1 with the workqueues online and
// the control groups' own workqueues made, as their initcall makes them.  Groups are made and
// removed through the directory operations the unified hierarchy gives its kernfs root, with
// the active reference a file-system call holds around them.  The tasks put into groups are
// kernel threads that sleep until told to end, or user tasks whose programs return to user
// space whenever woken (tests/kernel/signal_test.cpp's driver).
#pragma once

#include <tests/kthread/kthread_env.h>
#include <tests/shared/test_kthread.h>
#include <tests/shared/user_return.h>
#include <tests/shared/wq_env.h>

#include <vorel/cgroup.h>
#include <vorel/exit.h>
#include <vorel/kernfs.h>
#include <vorel/rcupdate.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/thread_info.h>

#include <string>

namespace cgroup_test {

using namespace vorel;

// Once per process: the three workqueues of the control groups.
inline void cgroup_wqs_online()
{
    if (!cgroup_offline_wq)
        ASSERT_EQ(cgroup_wq_init(), 0);
}

// Runs body as process 1 with every workqueue online.
template <typename F> void run(F body)
{
    wq_test::run([&] {
        cgroup_wqs_online();
        body();
    });
}

inline cgroup *root_cgrp() { return &cgrp_dfl_root.cgrp; }

// mkdir below parent: the result, and the new group in *made.
inline int mkdir_in(cgroup *parent, const char *name, cgroup **made = nullptr)
{
    kernfs_node *kn = parent->kn;
    if (!kernfs_get_active(kn))
        return -ENODEV;
    int ret = kn->dir.root->syscall_ops->mkdir(kn, name, 0755);
    kernfs_put_active(kn);
    if (made) {
        *made = nullptr;
        if (!ret) {
            kernfs_node *c = kernfs_find_and_get(kn, name);
            *made = static_cast<cgroup *>(c->priv);
            kernfs_put(c);
        }
    }
    return ret;
}

inline cgroup *mk(cgroup *parent, const char *name)
{
    cgroup *c = nullptr;
    EXPECT_EQ(mkdir_in(parent, name, &c), 0) << name;
    return c;
}

// rmdir of the group's directory.
inline int rm(cgroup *c)
{
    kernfs_node *kn = c->kn;
    kernfs_get(kn);
    int ret;
    if (!kernfs_get_active(kn)) {
        ret = -ENOENT;
    } else {
        ret = kn->dir.root->syscall_ops->rmdir(kn);
        kernfs_put_active(kn);
    }
    kernfs_put(kn);
    return ret;
}

// What is still to be released or freed: the dying groups below every hierarchy's root, the
// groups of every hierarchy and the number of hierarchies.
struct teardown_state {
    int dying = 0, groups = 0, roots = 0;
    bool operator==(const teardown_state &) const = default;
};

inline teardown_state teardown_now()
{
    teardown_state s;
    cgroup_lock();
    for (cgroup_root *r : list_entries(&cgroup_roots, &cgroup_root::root_list)) {
        s.dying += r->cgrp.nr_dying_descendants;
        s.groups += atomic_read(&r->nr_cgrps);
    }
    s.roots = cgroup_root_count;
    cgroup_unlock();
    return s;
}

// Waits until the removed groups have been released and freed, and css_sets and tasks
// dropped after their grace periods.  Freeing a group drops its parent's reference, so a
// removed chain is released one level per round: the rounds go on until a whole round
// released and freed nothing (a group a test still holds stays dying).
inline void settle()
{
    teardown_state before = teardown_now();
    for (int round = 0; round < 64; round++) {
        for (int i = 0; i < 20; i++)
            schedule_timeout_uninterruptible(1);
        flush_workqueue(cgroup_offline_wq);
        flush_workqueue(cgroup_release_wq);
        rcu_barrier();
        flush_workqueue(cgroup_free_wq);
        rcu_barrier();
        teardown_state after = teardown_now();
        if (round >= 2 && after == before)
            return;
        before = after;
    }
    ADD_FAILURE() << "groups still being released or freed after 64 rounds";
}

// Moves a task (or its whole process) into dst the way a "cgroup.procs" write does: under
// cgroup_mutex and the global attach lock.
inline int move(task_struct *t, cgroup *dst, bool threadgroup = false)
{
    cgroup_lock();
    cgroup_attach_lock(CGRP_ATTACH_LOCK_GLOBAL, t);
    int ret = cgroup_attach_task(dst, t, threadgroup);
    cgroup_attach_unlock(CGRP_ATTACH_LOCK_GLOBAL, t);
    cgroup_unlock();
    return ret;
}

inline css_set *cset_of(task_struct *t) { return t->cgroups; }
inline cgroup *cgrp_of(task_struct *t) { return t->cgroups->dfl_cgrp; }

// Waits for a task's last switch.
inline bool wait_ended(task_struct *t)
{
    for (int i = 0; i < 1000 && !test_kthread_ended(t); i++)
        schedule_timeout_uninterruptible(1);
    return test_kthread_ended(t);
}

// A kernel thread that sleeps until its flag is set, then exits.
struct sleeper {
    task_struct *t = nullptr;
    bool stop = false;
    static int fn(void *arg)
    {
        auto *s = static_cast<sleeper *>(arg);
        for (;;) {
            set_current_state(TASK_INTERRUPTIBLE);
            if (READ_ONCE(s->stop))
                break;
            schedule();
        }
        __set_current_state(TASK_RUNNING);
        do_exit(0);
    }
    bool start(bool user = false)
    {
        t = test_kthread(fn, this, true, "cg-sleeper", user);
        return t;
    }
    // Tells it to end and waits for its last switch; the record reference is dropped.
    void end()
    {
        WRITE_ONCE(stop, true);
        wake_up_process(t);
        EXPECT_TRUE(wait_ended(t));
        put_task_struct(t);
        t = nullptr;
    }
};

using test_user::user_return;

// A user program's loop: it sleeps and returns to user space whenever woken, counting its
// returns in *returns (when given), until a signal ends it.
[[noreturn]] inline void user_loop(int *returns)
{
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!signal_pending(current))
            schedule();
        __set_current_state(TASK_RUNNING);
        user_return();
        if (returns)
            WRITE_ONCE(*returns, *returns + 1);
    }
}

struct user_prog {
    task_struct *t = nullptr;
    int returns = 0;
    static int fn(void *arg) { user_loop(&static_cast<user_prog *>(arg)->returns); }
    bool start()
    {
        t = test_user_task(fn, this, "cg-prog");
        return t;
    }
    void kill()
    {
        do_send_sig_info(SIGKILL, SEND_SIG_PRIV, t, PIDKIND_TGID);
        EXPECT_TRUE(wait_ended(t));
        put_task_struct(t);
        t = nullptr;
    }
};

// Lets the other runnable tasks run a while.
inline void let_run()
{
    for (int i = 0; i < 20; i++)
        schedule_timeout_uninterruptible(1);
}

struct cgroup_env : kthread_test::kthread_env {};

} // namespace cgroup_test
