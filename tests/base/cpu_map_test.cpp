// The CPU subsystem's files and the CPU device with its node, topology and capacity; the
// device-number map's range precedence, its 255 chains and unmapping; system-core shutdown
// order; container devices.
#include "tests/base/driver_core_env.h"

#include <asm/cputable.h>
#include <asm/prom.h>

#include "sim/machine/machine_table.h"
#include "tests/base/console_tree.h"
#include <cstdio>

#include <vorel/module.h>
#include <vorel/cpu_device.h>
#include <vorel/kobj_map.h>
#include <vorel/of.h>

using namespace vorel;
using namespace dcore_test;

namespace {

cpu test_cpu;

// The modalias text computed from the CPU table's record: platform name, then each set
// user-feature bit of the two words.
std::string expected_cpu_modalias()
{
    std::string s = std::string("cpu:type:") + cur_cpu_spec->platform + ":feature:";
    u32 words[2] = {cur_cpu_spec->cpu_user_features, cur_cpu_spec->cpu_user_features2};
    for (unsigned i = 0; i < 64; i++)
        if (words[i / 32] & (1u << (i % 32))) {
            char b[8];
            std::snprintf(b, sizeof b, ",%04X", i);
            s += b;
        }
    return s + "\n";
}

} // namespace

TEST(cpu_devices, the_cpu_directory_and_cpu0_read_as_a_one_processor_system)
{
    run([] {
        // The console's tree and processor: the hosted boot has neither.
        small_tree t(console_blob());
        device_node *saved_root = of_root;
        of_root = t.root;
        if (!cur_cpu_spec)
            identify_cpu(0, sim::cpu_table.pvr);
        ASSERT_TRUE(cur_cpu_spec);
        // The console's early scan takes the boot processor's hardware id from its node.
        int saved_hwid = boot_cpu_hwid;
        boot_cpu_hwid = 0;
        ASSERT_EQ(register_cpu(&test_cpu, 0), 0);
        ASSERT_EQ(topology_sysfs_init(), 0);
        ASSERT_EQ(register_cpu_capacity_sysctl(), 0);
        EXPECT_EQ(get_cpu_device(0), &test_cpu.dev);
        EXPECT_FALSE(get_cpu_device(1));
        EXPECT_EQ(test_cpu.dev.of_node, of_find_node_by_path("/cpus/cpu@0"));
        EXPECT_EQ(of_cpu_node_to_id(of_find_node_by_path("/cpus/cpu@0")), 0);
        EXPECT_EQ(of_cpu_node_to_id(of_find_node_by_path("/cpus")), -ENODEV);
        EXPECT_EQ(of_get_cpu_hwid(test_cpu.dev.of_node, 0), 0ull);
        EXPECT_EQ(of_get_cpu_hwid(test_cpu.dev.of_node, 1), ~0ull);
        EXPECT_EQ(of_find_last_cache_level(0), 2);

        const struct {
            const char *file;
            std::string text;
        } files[] = {
            {"online", "0\n"},
            {"possible", "0\n"},
            {"present", "0\n"},
            {"enabled", "0\n"},
            {"kernel_max", "0\n"},
            {"offline", "\n"},
            {"isolated", "\n"},
            {"housekeeping", "\n"},
            {"modalias", expected_cpu_modalias()},
            {"cpu0/topology/thread_siblings_list", "0\n"},
            {"cpu0/topology/thread_siblings", "1\n"},
            {"cpu0/topology/core_cpus_list", "0\n"},
            {"cpu0/topology/package_cpus", "1\n"},
            {"cpu0/topology/physical_package_id", "-1\n"},
            {"cpu0/topology/core_id", "0\n"},
            {"cpu0/cpu_capacity", "1024\n"},
        };
        for (auto &f : files) {
            std::string text;
            EXPECT_GE(read_file(std::string("devices/system/cpu/") + f.file, &text), 0) << f.file;
            EXPECT_EQ(text, f.text) << f.file;
        }
        EXPECT_FALSE(in_sysfs("devices/system/cpu/cpu0/topology/ppin"));
        topology_set_cpu_scale(0, 512);
        std::string text;
        read_file("devices/system/cpu/cpu0/cpu_capacity", &text);
        EXPECT_EQ(text, "512\n");
        topology_set_cpu_scale(0, 1024);
        // The device's uevent carries the same alias.
        read_file("devices/system/cpu/cpu0/uevent", &text);
        EXPECT_EQ(text, "OF_NAME=cpu\nOF_FULLNAME=/cpus/cpu@0\nOF_TYPE=cpu\nOF_COMPATIBLE_N=0\nMODALIAS=" +
                            expected_cpu_modalias() + "\n");
        of_root = saved_root;
        boot_cpu_hwid = saved_hwid;
    });
}

TEST(cpu_devices, container_devices_go_offline_through_their_own_hook)
{
    run([] {
        static int offlined;
        container_dev c = {};
        device_initialize(&c.dev);
        c.dev.bus = &container_subsys;
        c.dev.release = [](device *) {};
        dev_set_name(&c.dev, "container0");
        ASSERT_EQ(device_add(&c.dev), 0);
        EXPECT_TRUE(in_sysfs("devices/system/container/container0"));
        EXPECT_EQ(container_subsys.offline(&c.dev), 0); // no hook: success
        c.offline = [](container_dev *) { return offlined++, -EBUSY; };
        EXPECT_EQ(container_subsys.offline(&c.dev), -EBUSY);
        EXPECT_EQ(offlined, 1);
        EXPECT_EQ(container_subsys.online(&c.dev), 0);
        device_unregister(&c.dev);
    });
}

TEST(cpu_devices, refused_container_online_writes_change_nothing)
{
    run([] {
        static int offline_calls;
        static int offline_result;
        container_dev c = {}, child = {};
        for (container_dev *d : {&c, &child}) {
            device_initialize(&d->dev);
            d->dev.bus = &container_subsys;
            d->dev.release = [](device *) {};
        }
        c.offline = [](container_dev *) { return offline_calls++, offline_result; };
        dev_set_name(&c.dev, "container0");
        ASSERT_EQ(device_add(&c.dev), 0);
        const std::string file = "devices/system/container/container0/online";
        ASSERT_TRUE(in_sysfs(file));
        auto reads = [&] {
            std::string s;
            read_file(file, &s);
            return s;
        };
        const struct {
            const char *what;
            bool start_offline;
            const char *text;
            int hook_result;
            bool with_online_child;
            bool offline_disabled;
            int err;
            int hook_calls;
        } cases[] = {
            {"not a boolean", false, "maybe\n", 0, false, false, -EINVAL, 0},
            {"not a boolean, offline", true, "o\n", 0, false, false, -EINVAL, 0},
            {"the hook refuses", false, "0\n", -EBUSY, false, false, -EBUSY, 1},
            {"a child is online", false, "0\n", 0, true, false, -EBUSY, 0},
            {"offlining disabled", false, "off\n", 0, false, true, -EPERM, 0},
        };
        for (auto &k : cases) {
            if (k.start_offline) {
                offline_result = 0;
                s64 s0 = atomic64_read(&uevent_sequence);
                ASSERT_EQ(write_file(file, "0\n"), 2);
                EXPECT_EQ(atomic64_read(&uevent_sequence), s0 + 1); // the "offline" event
            }
            if (k.with_online_child) {
                child.dev.parent = &c.dev;
                dev_set_name(&child.dev, "container1");
                ASSERT_EQ(device_add(&child.dev), 0);
            }
            c.dev.offline_disabled = k.offline_disabled;
            offline_result = k.hook_result;
            offline_calls = 0;
            const std::string before = reads();
            EXPECT_EQ(before, k.start_offline ? "0\n" : "1\n") << k.what;
            s64 seq = atomic64_read(&uevent_sequence);
            EXPECT_EQ(write_file(file, k.text), k.err) << k.what;
            EXPECT_EQ(offline_calls, k.hook_calls) << k.what;
            EXPECT_EQ(c.dev.offline, k.start_offline) << k.what;
            EXPECT_EQ(reads(), before) << k.what;
            EXPECT_EQ(atomic64_read(&uevent_sequence), seq) << k.what; // no "online"/"offline" event
            // Put the container back on line for the next case.
            c.dev.offline_disabled = false;
            if (k.with_online_child)
                device_unregister(&child.dev);
            if (k.start_offline)
                EXPECT_EQ(write_file(file, "1\n"), 2);
            EXPECT_EQ(reads(), "1\n");
        }
        device_unregister(&c.dev);
    });
}

namespace {

kobject base_obj, narrow_obj, wide_obj, big_obj;
std::vector<std::string> probes;

kobject *base_probe(u32, int *, void *) { return probes.push_back("base"), &base_obj; }
bool null_narrow;
kobject *named_probe(u32, int *, void *data)
{
    auto *o = static_cast<kobject *>(data);
    probes.push_back(o == &narrow_obj ? "narrow" : o == &wide_obj ? "wide" : "big");
    return o == &narrow_obj && null_narrow ? nullptr : o;
}

} // namespace

TEST(device_number_map, narrower_ranges_win_and_unmapping_needs_the_same_count)
{
    run([] {
        static DEFINE_MUTEX(map_lock);
        struct kobj_map *map = kobj_map_init(base_probe, &map_lock);
        ASSERT_TRUE(map);
        int index = -1;
        // Nothing registered: the base entry answers.
        EXPECT_EQ(kobj_lookup(map, MKDEV(10, 3), &index), &base_obj);

        ASSERT_EQ(kobj_map(map, MKDEV(10, 0), 16, nullptr, named_probe, nullptr, &wide_obj), 0);
        ASSERT_EQ(kobj_map(map, MKDEV(10, 2), 2, nullptr, named_probe, nullptr, &narrow_obj), 0);
        probes.clear();
        EXPECT_EQ(kobj_lookup(map, MKDEV(10, 3), &index), &narrow_obj);
        EXPECT_EQ(index, 1);
        EXPECT_EQ(kobj_lookup(map, MKDEV(10, 5), &index), &wide_obj);
        EXPECT_EQ(index, 5);
        // A narrower get that gives nothing: only still narrower ranges are tried, so the wider
        // registration is not consulted and the base entry is not either.
        null_narrow = true;
        probes.clear();
        EXPECT_EQ(kobj_lookup(map, MKDEV(10, 3), &index), nullptr);
        EXPECT_EQ(probes, std::vector<std::string>{"narrow"});
        null_narrow = false;

        // Unmapping with another count removes nothing.
        kobj_unmap(map, MKDEV(10, 2), 3);
        EXPECT_EQ(kobj_lookup(map, MKDEV(10, 3), &index), &narrow_obj);
        kobj_unmap(map, MKDEV(10, 2), 2);
        EXPECT_EQ(kobj_lookup(map, MKDEV(10, 3), &index), &wide_obj);

        // 256 majors are cut to 255 chains' entries; every major still finds the registration
        // (major 256 shares chain 1 with major 1, whose entry's range covers it).
        ASSERT_EQ(kobj_map(map, MKDEV(1, 0), 256ul << MINORBITS, nullptr, named_probe, nullptr, &big_obj), 0);
        for (unsigned major : {1u, 9u, 255u, 256u})
            EXPECT_EQ(kobj_lookup(map, MKDEV(major, 7), &index), &big_obj) << major;
        EXPECT_EQ(kobj_lookup(map, MKDEV(10, 3), &index), &wide_obj);
        kobj_unmap(map, MKDEV(1, 0), 256ul << MINORBITS);
        EXPECT_EQ(kobj_lookup(map, MKDEV(9, 7), &index), &base_obj);
        EXPECT_EQ(kobj_lookup(map, MKDEV(300, 0), &index), &base_obj);
        kobj_unmap(map, MKDEV(10, 0), 16);
    });
}

// A registration's owner is pinned while its probe runs; an owner that is going away is
// passed over (the next wider registration answers).
TEST(device_number_map, the_owner_is_pinned_during_the_probe_and_a_going_owner_skipped)
{
    run([] {
        static DEFINE_MUTEX(map_lock);
        struct kobj_map *map = kobj_map_init(base_probe, &map_lock);
        ASSERT_TRUE(map);
        static module owner{};
        atomic_set(&owner.refcnt, 1);
        static int seen_count;
        auto counting_probe = [](u32, int *, void *) -> kobject * {
            seen_count = atomic_read(&owner.refcnt);
            return &narrow_obj;
        };
        ASSERT_EQ(kobj_map(map, MKDEV(10, 0), 16, nullptr, named_probe, nullptr, &wide_obj), 0);
        ASSERT_EQ(kobj_map(map, MKDEV(10, 2), 2, &owner, counting_probe, nullptr, nullptr), 0);
        int index = -1;
        EXPECT_EQ(kobj_lookup(map, MKDEV(10, 3), &index), &narrow_obj);
        EXPECT_EQ(seen_count, 2);
        EXPECT_EQ(atomic_read(&owner.refcnt), 1);
        owner.state = MODULE_STATE_GOING;
        EXPECT_EQ(kobj_lookup(map, MKDEV(10, 3), &index), &wide_obj);
        EXPECT_EQ(atomic_read(&owner.refcnt), 1);
        kobj_unmap(map, MKDEV(10, 2), 2);
        kobj_unmap(map, MKDEV(10, 0), 16);
    });
}

TEST(syscore, shutdown_hooks_run_last_registered_first)
{
    run([] {
        static std::vector<int> order;
        static const syscore_ops ops = {.shutdown = [](void *d) { order.push_back(*static_cast<int *>(d)); }};
        static const syscore_ops no_shutdown = {};
        static int ids[3] = {1, 2, 3};
        syscore s[4] = {{.ops = &ops, .data = &ids[0]},
                        {.ops = &ops, .data = &ids[1]},
                        {.ops = &no_shutdown},
                        {.ops = &ops, .data = &ids[2]}};
        for (syscore &x : s)
            register_syscore(&x);
        syscore_shutdown();
        EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
        for (syscore &x : s)
            unregister_syscore(&x);
        order.clear();
        syscore_shutdown();
        EXPECT_TRUE(order.empty());
    });
}
