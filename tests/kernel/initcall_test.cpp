// The initcall tables: each macro puts its function in its level's table (the _sync forms in
// the level's second table), in the order of definition, and a level runs its plain table
// before its _sync one.
#include <algorithm>

#include <tests/shared/initcalls.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/wq_env.h>

#include "drivers/gpio/gpiolib.h"
#include "kernel/workqueue_internal.h"

#include <vorel/net_namespace.h>
#include <vorel/netlink.h>
#include <vorel/sysrq.h>
#include <vorel/cgroup.h>
#include <vorel/clocksource.h>
#include <vorel/device.h>
#include <vorel/filelock.h>
#include <vorel/futex.h>
#include <vorel/rcutree.h>
#include <vorel/vsprintf_internal.h>

using namespace vorel;

namespace {

std::vector<int> ran;
int core_a() { ran.push_back(1); return 0; }
int core_b() { ran.push_back(2); return 0; }
int core_sync() { ran.push_back(3); return 0; }
int core_c() { ran.push_back(4); return -5; }
int early_one() { return 0; }
int pure_one() { return 0; }
int postcore_one() { return 0; }
int arch_one() { return 0; }
int subsys_sync() { return 0; }
int fs_one() { return 0; }
int device_one() { return 0; }
int late_one() { return 0; }
int late_sync() { return 0; }

core_initcall(core_a);
core_initcall(core_b);
core_initcall_sync(core_sync);
core_initcall(core_c);
early_initcall(early_one);
pure_initcall(pure_one);
postcore_initcall(postcore_one);
arch_initcall(arch_one);
subsys_initcall_sync(subsys_sync);
fs_initcall(fs_one);
device_initcall(device_one);
late_initcall(late_one);
late_initcall_sync(late_sync);

} // namespace

TEST(initcalls, land_in_their_levels_table)
{
    struct {
        int level;
        bool sync;
        initcall_t fn;
    } cases[] = {
        {-1, false, early_one},  {0, false, pure_one},    {1, false, core_a},     {1, true, core_sync},
        {2, false, postcore_one}, {3, false, arch_one},   {4, true, subsys_sync}, {5, false, fs_one},
        {6, false, device_one},  {7, false, late_one},    {7, true, late_sync},
    };
    for (auto &c : cases) {
        for (int level = -1; level < INITCALL_LEVELS; level++)
            for (bool sync : {false, true})
                EXPECT_EQ(test_initcalls::in_level(level, sync, c.fn), level == c.level && sync == c.sync)
                    << "level " << level << (sync ? " sync" : "") << " for the case of level " << c.level;
    }
    // The kernel's own: the pointer-hash key waits for the random generator from subsys level.
    EXPECT_TRUE(test_initcalls::in_level(4, false, vsprintf_init_hashval));
    EXPECT_STREQ(initcall_level_names[4], "subsys");
}

TEST(initcalls, a_level_runs_in_table_order_then_its_sync_table)
{
    ran.clear();
    std::vector<int> results;
    // The kernel's own core-level entries (the tick counter's clocksource, RCU's run-time
    // mode, the workqueue bus, the GPIO bus, the control groups' workqueues, /proc/powerpc, the
    // "kernel/max_lock_depth" sysctl, the script and ELF program formats, the file locks' caches
    // and sysctls, the futex hash table, RCU's SysRq key, the socket buffer caches, the flow
    // dissectors, the netlink family) run too, after the driver core's
    // start-up as in process 1.
    EXPECT_TRUE(test_initcalls::in_level(1, false, init_jiffies_clocksource));
    EXPECT_TRUE(test_initcalls::in_level(1, false, cgroup_wq_init));
    EXPECT_TRUE(test_initcalls::in_level(1, false, rcu_set_runtime_mode));
    EXPECT_TRUE(test_initcalls::in_level(1, false, wq_sysfs_init));
    EXPECT_TRUE(test_initcalls::in_level(1, false, gpiolib_dev_init));
    EXPECT_TRUE(test_initcalls::in_level(1, false, filelock_init));
    EXPECT_TRUE(test_initcalls::in_level(1, false, futex_init));
    EXPECT_TRUE(test_initcalls::in_level(1, false, rcu_sysrq_init));
    EXPECT_TRUE(test_initcalls::in_level(1, false, net_sysctl_init));
    EXPECT_TRUE(test_initcalls::in_level(1, false, netlink_proto_init));
    if (!test_kernel::booted())
        test_kernel::boot();
    // The driver core's start-up starts kernel threads: from a task that may sleep, with
    // kthreadd running.
    if (!devices_kset)
        wq_test::run([] { driver_init(); });
    EXPECT_EQ(test_initcalls::run_level(1, &results), 20);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 4, 3}));
    EXPECT_EQ(std::count(results.begin(), results.end(), 0), 19);
    EXPECT_EQ(std::count(results.begin(), results.end(), -5), 1);
}
