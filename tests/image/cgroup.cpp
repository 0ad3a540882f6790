// Control groups on the console: /sys/kernel/cgroup/features read by path, two groups made
// below the default hierarchy's root, a counting user program moved from one to the other and
// frozen there: it stops at its next return to user space, counts as frozen, and counts on
// after the thaw; then it is killed and reaped and the groups removed.
#include "image_test.h"
#include "sysfs_path.h"
#include "user_space.h"
#include "wq_online.h"

#include "../shared/test_kthread.h"
#include <asm/reg.h>
#include <vorel/cgroup.h>
#include <vorel/exit.h>
#include <vorel/kobject.h>
#include <vorel/rcupdate.h>
#include <vorel/workqueue.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/task.h>

extern "C" {
extern const char image_user_count[], image_user_count_exit[];
}

namespace vorel {

using namespace image;

namespace {

constinit user_world cgroup_world = {};
constinit task_struct *cgroup_prog_task = nullptr;

// The program's counter: a word of the user data page, read through the page's kernel mapping.
u32 counter() { return READ_ONCE(*reinterpret_cast<u32 *>(cgroup_world.data + 0x200)); }

int count_child(void *)
{
    as_use(&cgroup_world.as);
    run r = {};
    r.nip = user_addr(image_user_count);
    r.exit_nip = user_addr(image_user_count_exit);
    r.msr = MSR_USER;
    r.args[0] = USER_DATA + 0x200;
    r.stack = new_task_stack(false);
    if (r.stack)
        run_code(&r);
    do_exit(0x7f00);
}

cgroup *make_group(const char *name)
{
    kernfs_node *root = cgrp_dfl_root.cgrp.kn;
    if (!kernfs_get_active(root))
        return nullptr;
    int ret = root->dir.root->syscall_ops->mkdir(root, name, 0755);
    kernfs_put_active(root);
    if (ret)
        return nullptr;
    kernfs_node *kn = kernfs_find_and_get(root, name);
    if (!kn)
        return nullptr;
    auto *c = static_cast<cgroup *>(kn->priv);
    kernfs_put(kn);
    return c;
}

int remove_group(cgroup *c)
{
    kernfs_node *kn = c->kn;
    kernfs_get(kn);
    int ret = -ENOENT;
    if (kernfs_get_active(kn)) {
        ret = kn->dir.root->syscall_ops->rmdir(kn);
        kernfs_put_active(kn);
    }
    kernfs_put(kn);
    return ret;
}

int move_process(task_struct *t, cgroup *dst)
{
    cgroup_lock();
    cgroup_attach_lock(CGRP_ATTACH_LOCK_GLOBAL, t);
    int ret = cgroup_attach_task(dst, t, true);
    cgroup_attach_unlock(CGRP_ATTACH_LOCK_GLOBAL, t);
    cgroup_unlock();
    return ret;
}

void freeze(cgroup *c, bool f)
{
    cgroup_lock();
    cgroup_freeze(c, f);
    cgroup_unlock();
}

// Sleeps ticks ticks.
void pass(int ticks) { schedule_timeout_uninterruptible(ticks); }

int cgroup_body()
{
    if (!cgroup_offline_wq)
        IMAGE_CHECK(cgroup_wq_init() == 0);
    // The test image runs before the initcalls that make /sys/kernel and its cgroup group.
    IMAGE_CHECK(kernel_kobj || ksysfs_init() == 0);
    if (!present("/kernel/cgroup"))
        IMAGE_CHECK(cgroup_sysfs_init() == 0);
    static char features[256];
    ssize_t n = read_path("/kernel/cgroup/features", features, sizeof(features));
    IMAGE_CHECK(n == 107);
    IMAGE_CHECK(!strcmp(features, "nsdelegate\nfavordynmods\nmemory_localevents\nmemory_recursiveprot\n"
                                  "memory_hugetlb_accounting\npids_localevents\n"));
    printk(KERN_INFO "image-test: cgroup: features %zd bytes\n", n);

    cgroup *a = make_group("a"), *b = make_group("b");
    IMAGE_CHECK(a && b);
    printk(KERN_INFO "image-test: cgroup: groups a and b at level %d, %d descendants\n", a->level,
           cgrp_dfl_root.cgrp.nr_descendants);

    IMAGE_CHECK(user_world_begin(&cgroup_world));
    task_struct *t = test_user_task(count_child, nullptr, "cgroup-prog");
    IMAGE_CHECK(t);
    cgroup_prog_task = t;
    IMAGE_CHECK(move_process(t, a) == 0);
    IMAGE_CHECK(t->cgroups->dfl_cgrp == a);
    pass(3);
    IMAGE_CHECK(move_process(t, b) == 0);
    IMAGE_CHECK(t->cgroups->dfl_cgrp == b && a->nr_populated_csets == 0 && b->nr_populated_csets == 1);
    u32 c0 = counter();
    pass(3);
    u32 c1 = counter();
    IMAGE_CHECK(c1 != c0);
    printk(KERN_INFO "image-test: cgroup: moved from a to b, counting\n");

    freeze(b, true);
    for (int i = 0; i < 100 && !t->frozen; i++)
        pass(1);
    IMAGE_CHECK(t->frozen);
    IMAGE_CHECK(b->freezer.nr_frozen_tasks == 1 && test_bit(CGRP_FROZEN, &b->flags));
    u32 f0 = counter();
    pass(5);
    u32 f1 = counter();
    IMAGE_CHECK(f0 == f1);
    printk(KERN_INFO "image-test: cgroup: b frozen: %d frozen task, counter still\n", b->freezer.nr_frozen_tasks);

    freeze(b, false);
    pass(3);
    IMAGE_CHECK(!t->frozen && !test_bit(CGRP_FROZEN, &b->flags));
    IMAGE_CHECK(counter() != f1);
    printk(KERN_INFO "image-test: cgroup: b thawed: counting again\n");

    IMAGE_CHECK(kill_pid(task_pid(t), SIGKILL, 1) == 0);
    int *status = reinterpret_cast<int *>(USER_DATA + 0x100);
    IMAGE_CHECK(kernel_wait4(t->pid, status, 0, nullptr) == t->pid);
    IMAGE_CHECK(*reinterpret_cast<int *>(cgroup_world.data + 0x100) == SIGKILL);
    run_abandon(t);
    put_task_struct(t);
    pass(2);
    IMAGE_CHECK(remove_group(a) == 0 && remove_group(b) == 0);
    // The groups are released once the program's record, and with it its css_set, is gone,
    // a grace period after the reaping; and freed a grace period after their release.
    for (int i = 0; i < 20 && cgrp_dfl_root.cgrp.nr_dying_descendants; i++) {
        rcu_barrier();
        flush_workqueue(cgroup_release_wq);
        rcu_barrier();
        flush_workqueue(cgroup_free_wq);
        pass(1);
    }
    if (cgrp_dfl_root.cgrp.nr_dying_descendants)
        printk(KERN_ERR "image-test: cgroup: %d dying groups, %d css_sets\n", cgrp_dfl_root.cgrp.nr_dying_descendants,
               css_set_count);
    IMAGE_CHECK(cgrp_dfl_root.cgrp.nr_descendants == 0 && cgrp_dfl_root.cgrp.nr_dying_descendants == 0);
    printk(KERN_INFO "image-test: cgroup: killed, reaped, groups removed\n");
    user_world_end(&cgroup_world);
    return 0;
}

} // namespace

IMAGE_TEST(cgroup)
{
    return image_run_with_workqueues([] {
        // Children stay zombies until waited for.
        kernel_sigaction(SIGCHLD, SIG_DFL);
        int r = cgroup_body();
        kernel_sigaction(SIGCHLD, SIG_IGN);
        return r;
    });
}

} // namespace vorel
