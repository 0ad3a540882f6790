// The generic cache information: with levels the test installs in the hosted processor layer,
// the console's CPU node gives an L1 instruction, an L1 data and a unified L2 leaf with the
// machine table's sizes and the index files their values allow; a next-level cache whose
// "cache-level" does not grow fails the count; without levels the boot CPU gets no cache
// directory and the hotplug state is not installed.
#include "tests/base/driver_core_env.h"

#include <hosted/cache_levels.h>

#include <asm/prom.h>

#include "sim/machine/machine_table.h"
#include "tests/base/console_tree.h"

#include <vorel/cpu_cacheinfo.h>
#include <vorel/cpu_device.h>
#include <vorel/cpuhotplug.h>
#include <vorel/of.h>

using namespace vorel;
using namespace dcore_test;

namespace {

cpu test_cpu;

// The processor layer of a machine with two levels: the two first-level leaves and the one
// below them; the device tree fills in the rest.
int test_init_cache_level(unsigned cpu)
{
    get_cpu_cacheinfo(cpu)->num_levels = 2;
    get_cpu_cacheinfo(cpu)->num_leaves = 3;
    return 0;
}
int test_populate_cache_leaves(unsigned cpu)
{
    cacheinfo *l = get_cpu_cacheinfo(cpu)->info_list;
    l[0].level = 1, l[0].type = CACHE_TYPE_INST;
    l[1].level = 1, l[1].type = CACHE_TYPE_DATA;
    l[2].level = 2, l[2].type = CACHE_TYPE_NOCACHE;
    return 0;
}
const hosted_cache_level_ops two_levels = {test_init_cache_level, nullptr, test_populate_cache_leaves};

// Runs body with the console's tree as the kernel's and CPU 0 registered on it.
void with_console_cpu(const std::function<void()> &body)
{
    run([&] {
        small_tree t(console_blob());
        device_node *saved_root = of_root;
        of_root = t.root;
        int saved_hwid = boot_cpu_hwid;
        boot_cpu_hwid = 0;
        ASSERT_EQ(register_cpu(&test_cpu, 0), 0);
        body();
        // The phandle lookups cached the tree's nodes: it goes away with the test.
        for (device_node *np = of_find_all_nodes(nullptr); np; np = of_find_all_nodes(np))
            __of_phandle_cache_inv_entry(np->phandle);
        of_root = saved_root;
        boot_cpu_hwid = saved_hwid;
    });
}

std::string cache_file(const std::string &path)
{
    std::string text;
    return read_file("devices/system/cpu/cpu0/cache/" + path, &text) >= 0 ? text : "(none)";
}

std::string kib(uint32_t bytes) { return std::to_string(bytes / 1024) + "K\n"; }
std::string num(uint32_t v) { return std::to_string(v) + "\n"; }

} // namespace

TEST(cacheinfo, supplied_levels_give_the_console_nodes_three_leaves)
{
    with_console_cpu([] {
        hosted_cache_levels = &two_levels;
        const sim::cpu_figures &c = sim::cpu_table;
        ASSERT_EQ(init_of_cache_level(0), 0);
        EXPECT_EQ(get_cpu_cacheinfo(0)->num_levels, 2u);
        EXPECT_EQ(get_cpu_cacheinfo(0)->num_leaves, 3u);
        ASSERT_EQ(cacheinfo_sysfs_init(), 0);

        const struct {
            const char *index, *type;
            unsigned level;
            uint32_t size, line, sets;
        } leaves[] = {
            {"index0", "Instruction\n", 1, c.l1_size, c.l1_line, c.l1_sets},
            {"index1", "Data\n", 1, c.l1_size, c.l1_line, c.l1_sets},
            {"index2", "Unified\n", 2, c.l2_size, c.l2_line, c.l2_sets},
        };
        for (auto &l : leaves) {
            std::string d = std::string(l.index) + "/";
            EXPECT_EQ(cache_file(d + "type"), l.type) << l.index;
            EXPECT_EQ(cache_file(d + "level"), num(l.level)) << l.index;
            EXPECT_EQ(cache_file(d + "size"), kib(l.size)) << l.index;
            EXPECT_EQ(cache_file(d + "coherency_line_size"), num(l.line)) << l.index;
            EXPECT_EQ(cache_file(d + "number_of_sets"), num(l.sets)) << l.index;
            EXPECT_EQ(cache_file(d + "ways_of_associativity"), num(l.size / l.sets / l.line)) << l.index;
            EXPECT_EQ(cache_file(d + "shared_cpu_map"), "1\n") << l.index;
            EXPECT_EQ(cache_file(d + "shared_cpu_list"), "0\n") << l.index;
            // The boot processor's hardware id, 0, names every cache on its chain.
            EXPECT_EQ(cache_file(d + "id"), "0\n") << l.index;
            for (const char *absent : {"write_policy", "allocation_policy", "physical_line_partition"})
                EXPECT_FALSE(in_sysfs("devices/system/cpu/cpu0/cache/" + d + absent)) << l.index << absent;
        }
        EXPECT_FALSE(in_sysfs("devices/system/cpu/cpu0/cache/index3"));
        EXPECT_TRUE(last_level_cache_is_valid(0));
        EXPECT_TRUE(last_level_cache_is_shared(0, 0));
        EXPECT_EQ(get_cpu_cacheinfo(0)->per_cpu_data_slice_size, c.l2_size);

        cpuhp_remove_state(CPUHP_AP_BASE_CACHEINFO_ONLINE);
        EXPECT_FALSE(in_sysfs("devices/system/cpu/cpu0/cache"));
        hosted_cache_levels = nullptr;
    });
}

TEST(cacheinfo, without_levels_the_boot_cpu_gets_no_cache_directory)
{
    with_console_cpu([] {
        ASSERT_FALSE(hosted_cache_levels);
        EXPECT_EQ(cacheinfo_sysfs_init(), -ENOENT);
        EXPECT_FALSE(in_sysfs("devices/system/cpu/cpu0/cache"));
        // The state was not kept: it can be taken again.
        EXPECT_EQ(cpuhp_setup_state_nocalls(CPUHP_AP_BASE_CACHEINFO_ONLINE, "test", nullptr, nullptr), 0);
        cpuhp_remove_state_nocalls(CPUHP_AP_BASE_CACHEINFO_ONLINE);
    });
}

TEST(cacheinfo, level_counts_follow_the_cache_nodes)
{
    // A CPU node described by its size properties or "cache-unified" alone, and chains whose
    // next level does not grow or is no "cache".
    const struct {
        const char *name;
        bool l1_sizes, l1_unified;
        int l2_level; // 0: no next-level node
        const char *l2_compat;
        int err;
        unsigned levels, leaves;
    } cases[] = {
        {"sizes", true, false, 0, "cache", 0, 1, 2},
        {"unified only", false, true, 0, "cache", 0, 1, 1},
        {"two levels", true, false, 2, "cache", 0, 2, 4},
        {"same level", true, false, 1, "cache", -EINVAL, 0, 0},
        {"not a cache", true, false, 2, "memory", -EINVAL, 0, 0},
        {"nothing", false, false, 0, "cache", -ENOENT, 0, 0},
    };
    run([&] {
        for (auto &c : cases) {
            blob_writer w;
            w.begin("");
            w.str("compatible", "test,cpus");
            w.begin("cpus");
            w.u32("#address-cells", 1);
            w.u32("#size-cells", 0);
            w.begin("cpu@0");
            w.str("device_type", "cpu");
            w.u32("reg", 0);
            if (c.l1_sizes) {
                w.u32("i-cache-size", 0x8000);
                w.u32("d-cache-size", 0x8000);
            }
            if (c.l1_unified)
                w.raw("cache-unified", "", 0);
            if (c.l2_level)
                w.u32("next-level-cache", 7);
            w.end();
            if (c.l2_level) {
                w.begin("l2");
                w.str("compatible", c.l2_compat);
                w.u32("cache-level", uint32_t(c.l2_level));
                w.u32("i-cache-size", 0x40000);
                w.u32("d-cache-size", 0x40000);
                w.u32("phandle", 7);
                w.end();
            }
            w.end();
            w.end();
            small_tree t(w.finish());
            device_node *saved_root = of_root;
            of_root = t.root;
            int saved_hwid = boot_cpu_hwid;
            boot_cpu_hwid = 0;
            *get_cpu_cacheinfo(0) = {};
            EXPECT_EQ(init_of_cache_level(0), c.err) << c.name;
            if (!c.err) {
                EXPECT_EQ(get_cpu_cacheinfo(0)->num_levels, c.levels) << c.name;
                EXPECT_EQ(get_cpu_cacheinfo(0)->num_leaves, c.leaves) << c.name;
            }
            __of_phandle_cache_inv_entry(7);
            of_root = saved_root;
            boot_cpu_hwid = saved_hwid;
        }
    });
}
