// The network tests' fixture and helpers: the "net" sysctl root and the "net/core" tables set up
// once per program (initcalls in the image), namespaces made and cleaned up, namespace files as
// descriptors, and the caller's fs context and proxy kept across a test.
#pragma once

#include "cred/cred_env.h"

#include <tests/shared/warn_capture.h>
#include <vorel/err.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs_struct.h>
#include <vorel/net_namespace.h>
#include <vorel/nsproxy.h>
#include <vorel/proc_ns.h>
#include <vorel/rcupdate.h>
#include <vorel/user_namespace.h>
#include <vorel/workqueue.h>

#include <string>
#include <vector>

// net sysfs: the driver core's roots, which network devices need for their sysfs nodes.
namespace vorel {
struct kset;
extern kset *devices_kset;
int devices_init();
int buses_init();
int classes_init();
} // namespace vorel

namespace net_test {

using namespace vorel;

inline void ensure_net_sysctls()
{
    static bool done;
    if (!done) {
        done = true;
        // net sysfs: network devices are devices of the driver core, as at start-up.
        if (!devices_kset) {
            EXPECT_EQ(devices_init(), 0);
            EXPECT_EQ(buses_init(), 0);
            EXPECT_EQ(classes_init(), 0);
        }
        EXPECT_EQ(net_sysctl_init(), 0);
        EXPECT_EQ(sysctl_core_init(), 0);
    }
}

// Runs a start-up call fn where start-up runs it, in a task that may sleep: the test's own
// task (the idle task) while the workqueues are still offline, as process 1 once they are
// online (a workqueue made then starts its rescuer thread and waits for it, and the idle task
// may not sleep).
inline void start_up(void (*fn)())
{
    if (wq_test::workqueues_online && current == idle_task(0))
        wq_test::run(fn);
    else
        fn();
}

struct netns_env : cred_test::cred_env {
    void SetUp() override
    {
        cred_env::SetUp();
        ensure_net_sysctls();
    }
};

// A new namespace owned by the initial user namespace, charged to the caller.
inline net *new_net() { return copy_net_ns(CLONE_NEW_NET_NS, &init_user_ns, &init_net); }

// Waits until every cleanup queued (and the one each queues for the records it frees) ran.
inline void settle_netns()
{
    for (int round = 0; round < 4; round++) {
        rcu_barrier();
        flush_workqueue(netns_wq);
        flush_workqueue(system_wq);
    }
}

// Runs body(n) as process 1 with n a new namespace, put and cleaned up afterwards.
template <typename F> void in_net(F body)
{
    cred_test::as_process1([&] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        body(n);
        put_net(n);
        settle_netns();
    });
}

inline std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (auto &x : v)
        s += x + "\n";
    return s;
}

inline long net_ucount(user_namespace *ns, u32 uid)
{
    ucounts *uc = alloc_ucounts(ns, kuid_t(uid));
    long v = atomic_long_read(&uc->ucount[UCOUNT_NET_NAMESPACES]);
    put_ucounts(uc);
    return v;
}

inline size_t live_namespaces()
{
    size_t k = 0;
    down_read(&net_rwsem);
    for_each_net(n)
        (void)n, k++;
    up_read(&net_rwsem);
    return k;
}

// A descriptor for a namespace file of ns (a reference taken for the file).
inline long ns_fd(namespace_common *ns)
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

// Warnings expected by the block: counted, not reported.
struct warn_guard : warn_capture {};

struct saved_netns_proxy {
    nsproxy *old = current->nsproxy;
    saved_netns_proxy() { get_nsproxy(old); }
    ~saved_netns_proxy() { switch_task_namespaces(current, old); }
};

struct own_netns_fs {
    fs_struct *old = current->fs;
    fs_struct *mine = copy_fs_struct(old ? old : &init_fs);
    own_netns_fs()
    {
        task_lock(current);
        current->fs = mine;
        task_unlock(current);
    }
    ~own_netns_fs()
    {
        task_lock(current);
        fs_struct *now = current->fs;
        current->fs = old;
        task_unlock(current);
        if (now && --now->users == 0)
            free_fs_struct(now);
    }
};

} // namespace net_test
