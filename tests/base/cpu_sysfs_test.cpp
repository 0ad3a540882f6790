// The processor's device-model files: CPU 0 with "physical_id" and cache directories built
// from a CPU node and its next-level cache node, optional files only where the node gives the
// values; attributes added to and removed from every CPU device; the performance-counter hook
// called once; kexec's "/chosen" property and the accepted image.
#include "tests/base/driver_core_env.h"

#include <asm/machdep.h>
#include <asm/page.h>
#include <asm/prom.h>
#include <asm/sysfs.h>

#include "tests/base/console_tree.h"
#include <cstring>

#include <vorel/byteorder.h>
#include <vorel/kexec.h>
#include <vorel/of.h>
#include <vorel/pfn.h>
#include <vorel/sections.h>

using namespace vorel;
using namespace dcore_test;

namespace {

// A CPU node with split L1 figures and an L2 node that gives no sets.
std::vector<char> tree_with_l2_without_sets()
{
    blob_writer w;
    w.begin("");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.begin("cpus");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 0);
    w.begin("cpu@0");
    w.str("device_type", "cpu");
    w.u32("reg", 0);
    w.u32("d-cache-size", 16384);
    w.u32("d-cache-block-size", 32); // no line size: the block size stands in
    w.u32("d-cache-sets", 1);        // fully associative
    w.u32("i-cache-size", 16384);
    w.u32("i-cache-line-size", 64);
    w.u32("i-cache-sets", 64);
    w.u32("next-level-cache", 7);
    w.begin("l2");
    w.u32("cache-level", 2);
    w.u32("cache-size", 524288);
    w.u32("cache-line-size", 128);
    w.raw("cache-unified", nullptr, 0);
    w.u32("phandle", 7);
    w.end();
    w.end();
    w.end();
    w.end();
    return w.finish();
}

std::string cpu0_file(const std::string &path)
{
    std::string text;
    if (read_file("devices/system/cpu/cpu0/" + path, &text) < 0)
        return "(none)";
    return text;
}

} // namespace

TEST(cpu_sysfs, cache_files_follow_what_the_nodes_give)
{
    run([] {
        small_tree t(tree_with_l2_without_sets());
        device_node *saved_root = of_root;
        of_root = t.root;
        int saved_hwid = boot_cpu_hwid;
        boot_cpu_hwid = 0;
        ASSERT_EQ(topology_init(), 0);
        const struct {
            const char *path, *text;
        } files[] = {
            {"physical_id", "0\n"},
            {"cache/index0/type", "Data\n"},
            {"cache/index0/size", "16K\n"},
            {"cache/index0/coherency_line_size", "32\n"},
            {"cache/index0/number_of_sets", "1\n"},
            {"cache/index0/ways_of_associativity", "0\n"},
            {"cache/index1/type", "Instruction\n"},
            {"cache/index1/coherency_line_size", "64\n"},
            {"cache/index1/ways_of_associativity", "4\n"},
            {"cache/index2/type", "Unified\n"},
            {"cache/index2/level", "2\n"},
            {"cache/index2/size", "512K\n"},
            {"cache/index2/coherency_line_size", "128\n"},
            {"cache/index2/shared_cpu_list", "0\n"},
            {"cache/index2/number_of_sets", "(none)"},
            {"cache/index2/ways_of_associativity", "(none)"},
            {"cache/index3/type", "(none)"},
        };
        for (auto &f : files)
            EXPECT_EQ(cpu0_file(f.path), f.text) << f.path;
        of_root = saved_root;
        boot_cpu_hwid = saved_hwid;
    });
}

TEST(cpu_sysfs, attributes_reach_every_cpu_device_and_leave_again)
{
    run([] {
        small_tree t(console_blob());
        device_node *saved_root = of_root;
        of_root = t.root;
        ASSERT_EQ(topology_init(), 0);
        static device_attribute attr = {{"probe_attr", 0444},
                                        [](device *, device_attribute *, char *buf) -> vorel::ssize_t {
                                            return sysfs_emit(buf, "x\n");
                                        },
                                        nullptr};
        EXPECT_EQ(cpu_add_dev_attr(&attr), 0);
        EXPECT_EQ(cpu0_file("probe_attr"), "x\n");
        cpu_remove_dev_attr(&attr);
        EXPECT_FALSE(in_sysfs("devices/system/cpu/cpu0/probe_attr"));

        static sysfs_attribute grp_attr = {"in_group", 0444};
        static sysfs_attribute *attrs[] = {&grp_attr, nullptr};
        static attribute_group group = {.name = "grp", .attrs = attrs};
        EXPECT_EQ(cpu_add_dev_attr_group(&group), 0);
        EXPECT_TRUE(in_sysfs("devices/system/cpu/cpu0/grp/in_group"));
        cpu_remove_dev_attr_group(&group);
        EXPECT_FALSE(in_sysfs("devices/system/cpu/cpu0/grp"));
        of_root = saved_root;
    });
}

TEST(cpu_sysfs, the_performance_counters_are_enabled_once)
{
    static int calls;
    auto saved = ppc_md.enable_pmcs;
    ppc_md.enable_pmcs = [] { calls++; };
    ppc_enable_pmcs();
    ppc_enable_pmcs();
    ppc_md.enable_pmcs = saved;
    EXPECT_EQ(calls, 1);
}

TEST(kexec, chosen_names_the_image_end_and_every_image_is_accepted)
{
    run([] {
        kimage image = {};
        EXPECT_EQ(machine_kexec_prepare(&image), 0);
        machine_kexec_cleanup(&image);

        // Without "/chosen" there is nowhere to say it.
        blob_writer w;
        w.begin("");
        w.end();
        small_tree bare(w.finish());
        device_node *saved_root = of_root;
        of_root = bare.root;
        EXPECT_EQ(kexec_setup(), -ENOENT);

        small_tree t(console_blob());
        of_root = t.root;
        device_node *chosen = of_find_node_by_path("/chosen");
        ASSERT_TRUE(chosen);
        u32 want = u32((reinterpret_cast<unsigned long>(_end) - PAGE_OFFSET + 4095) & ~4095ul);
        for (int round = 0; round < 2; round++) { // a second run replaces the property
            ASSERT_EQ(kexec_setup(), 0);
            int len = 0;
            const void *v = of_get_property(chosen, "vorel,kernel-end", &len);
            ASSERT_TRUE(v);
            EXPECT_EQ(len, 4);
            EXPECT_EQ(get_unaligned_be32(v), want);
            int count = 0;
            for (property *p = chosen->properties; p; p = p->next)
                count += !std::strcmp(p->name, "vorel,kernel-end");
            EXPECT_EQ(count, 1);
        }
        of_root = saved_root;
    });
}
