// The page cache's and the LRU code's settings: "page-cluster" from the memory size (3 on the
// console's map, 2 with a 12 MiB device tree), and writes of "page-cluster" and
// "page_lock_unfairness" outside their bounds refused without a change.
#include <cstdio>
#include <cstring>

#include <hosted/memory.h>

#include "pagecache_env.h"
#include "shared/fdt_writer.h"

using namespace pc_test;

namespace {

// Checks how two kernel tunables get their values and which writes they accept. The first two
// tests boot, call swap_setup and read page_cluster; the last one writes text through each table's
// proc_handler, as a write to the setting would. The handler takes a mutable buffer, so the text
// is copied first, and anything over 31 characters would be cut.
int write_setting(const ctl_table *t, const char *text)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%s", text);
    size_t len = std::strlen(buf);
    loff_t pos = 0;
    return t->proc_handler(t, 1, buf, &len, &pos);
}

} // namespace

TEST(settings, page_cluster_is_3_on_the_consoles_memory_map)
{
    boot();
    swap_setup();
    EXPECT_EQ(page_cluster, 3);
}

TEST(settings, page_cluster_is_2_with_12_mib_of_memory)
{
    fdt_test::blob_writer w;
    w.begin("");
    // One address cell and one size cell make reg a pair: base 0 and size 12 << 20, which is 12
    // MiB.
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.begin("memory");
    w.str("device_type", "memory");
    w.cells("reg", {0, 12u << 20});
    w.end();
    w.end();
    void *fdt = w.finish().data();
    // The device tree has to be handed over before boot, which sets up memory from it.
    ASSERT_EQ(hosted_memory_from_fdt(fdt), 0);
    boot();
    // 12 MiB are at most 3072 pages of 4 KiB, and 4096 pages would be 16 MiB. This confirms that
    // the small map is in use before the setting is judged.
    ASSERT_LT(totalram_pages(), 4096ul);
    swap_setup();
    EXPECT_EQ(page_cluster, 2);
}

TEST(settings, writes_outside_the_bounds_are_refused_and_change_nothing)
{
    boot();
    ASSERT_EQ(swap_sysctl_table_size, 1u);
    ASSERT_EQ(std::string(swap_sysctl_table[0].procname), "page-cluster");
    EXPECT_EQ(swap_sysctl_table[0].mode, 0644);
    ASSERT_EQ(filemap_sysctl_table_size, 1u);
    ASSERT_EQ(std::string(filemap_sysctl_table[0].procname), "page_lock_unfairness");
    EXPECT_EQ(filemap_sysctl_table[0].mode, 0644);
    // The starting value matters below: the first refused write to this setting expects to find 5
    // unchanged.
    EXPECT_EQ(sysctl_page_lock_unfairness, 5);

    // The rows run in order, and each after value builds on the row before: 31 is accepted, then
    // 32 and -1 must leave 31 in place. page_cluster is bounded on both sides, while
    // page_lock_unfairness is refused below 0 and takes 1000000. The last row puts 5 back.
    struct {
        const ctl_table *table;
        int *value;
        const char *text;
        int ret, after;
    } cases[] = {
        {swap_sysctl_table, &page_cluster, "31", 0, 31},
        {swap_sysctl_table, &page_cluster, "32", -EINVAL, 31},
        {swap_sysctl_table, &page_cluster, "-1", -EINVAL, 31},
        {swap_sysctl_table, &page_cluster, "0", 0, 0},
        {swap_sysctl_table, &page_cluster, "x", -EINVAL, 0},
        {filemap_sysctl_table, &sysctl_page_lock_unfairness, "-1", -EINVAL, 5},
        {filemap_sysctl_table, &sysctl_page_lock_unfairness, "0", 0, 0},
        {filemap_sysctl_table, &sysctl_page_lock_unfairness, "1000000", 0, 1000000},
        {filemap_sysctl_table, &sysctl_page_lock_unfairness, "-5", -EINVAL, 1000000},
        {filemap_sysctl_table, &sysctl_page_lock_unfairness, "5", 0, 5},
    };
    for (auto &c : cases) {
        EXPECT_EQ(write_setting(c.table, c.text), c.ret) << c.table->procname << " " << c.text;
        // The value is checked after refused writes too, so a handler that stores first and then
        // reports the error fails.
        EXPECT_EQ(*c.value, c.after) << c.table->procname << " " << c.text;
    }
}
