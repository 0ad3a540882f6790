// The early device-tree pass on trees built with libfdt: banks, the memory limit, the
// reservations, the boot CPU and the rules for moving the tree.
#include <asm/cputable.h>
#include <asm/mmu_32.h>
#include <asm/page.h>
#include <asm/prom.h>
#include <hosted/standin.h>
#include <vorel/init.h>
#include <vorel/of_fdt.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libfdt.h>
}

#include "boot_support.h"

using namespace vorel;

namespace {

struct tree_spec {
    bool cpu = true;
    u32 memory_limit = 0; // "vorel,memory-limit" when not 0
    const char *bootargs = "console=udbg";
};

// Root, /chosen, two memory nodes (the second lower), reserved ranges and a CPU node.
std::vector<char> build_tree(const tree_spec &t)
{
    std::vector<char> b(8192);
    void *f = b.data();
    fdt_create(f, int(b.size()));
    fdt_add_reservemap_entry(f, 0x01700000, 0x1000);
    fdt_finish_reservemap(f);
    fdt_begin_node(f, "");
    fdt_property_u32(f, "#address-cells", 1);
    fdt_property_u32(f, "#size-cells", 1);
    fdt_property_string(f, "model", "test-console");
    fdt32_t rr[4] = {cpu_to_fdt32(0), cpu_to_fdt32(0x13f00000), cpu_to_fdt32(0), cpu_to_fdt32(0x00100000)};
    fdt_property(f, "reserved-ranges", rr, sizeof(rr));
    fdt_begin_node(f, "chosen");
    fdt_property_string(f, "bootargs", t.bootargs);
    if (t.memory_limit)
        fdt_property_u32(f, "vorel,memory-limit", t.memory_limit);
    fdt_end_node(f);
    fdt32_t m2[2] = {cpu_to_fdt32(0x10000000), cpu_to_fdt32(0x04000000)};
    fdt_begin_node(f, "memory@10000000");
    fdt_property_string(f, "device_type", "memory");
    fdt_property(f, "reg", m2, sizeof(m2));
    fdt_end_node(f);
    fdt32_t m1[2] = {cpu_to_fdt32(0), cpu_to_fdt32(0x01800000)};
    fdt_begin_node(f, "memory@0");
    fdt_property_string(f, "device_type", "memory");
    fdt_property(f, "reg", m1, sizeof(m1));
    fdt_end_node(f);
    if (t.cpu) {
        fdt_begin_node(f, "cpus");
        fdt_begin_node(f, "cpu@0");
        fdt_property_string(f, "device_type", "cpu");
        fdt_property_u32(f, "reg", 0);
        fdt_end_node(f);
        fdt_end_node(f);
    }
    fdt_end_node(f);
    fdt_finish(f);
    return b;
}

// The tree where the boot loader leaves it: in RAM, below every limit the tests set.
void *in_ram(const std::vector<char> &blob)
{
    void *p = __va(0x00f00000);
    memcpy(p, blob.data(), blob.size());
    return p;
}

void reset_boot_state()
{
    boot_mb::reset();
    boot_log::clear();
    memory_start = 0xffffffff;
    first_block_size = 0;
    memory_limit = 0;
    boot_cpu_id = -1;
    boot_cmdline[0] = 0;
    seq_buf_clear(&hw_description);
    identify_cpu(0, 0x00087102);
}

using boot_mb::reserved;

std::pair<uint64_t, uint64_t> bank(unsigned i)
{
    return {memblock.memory.regions[i].base, memblock.memory.regions[i].size};
}

} // namespace

TEST(early_init_devtree, records_banks_command_line_reservations_and_cpu)
{
    reset_boot_state();
    auto blob = build_tree({});
    early_init_devtree(in_ram(blob));
    // Both banks in boot memory; the lower one, found second, becomes memory_start.
    ASSERT_EQ(memblock.memory.count, 2u);
    EXPECT_EQ(bank(0), std::make_pair(u64(0), u64(0x01800000)));
    EXPECT_EQ(bank(1), std::make_pair(u64(0x10000000), u64(0x04000000)));
    EXPECT_EQ(memory_start, 0u);
    EXPECT_EQ(first_block_size, 0x01800000u);
    EXPECT_EQ(memblock_get_current_limit(), 0x01800000u); // the first bank, under 256 MiB
    EXPECT_STREQ(boot_cmdline, "console=udbg");
    EXPECT_EQ(boot_cpu_id, 0);
    EXPECT_TRUE(reserved(0x13f00000, 0x00100000)); // reserved-ranges
    EXPECT_TRUE(reserved(0x01700000, 0x1000));     // the reservation map
    EXPECT_TRUE(reserved(0, 0x1000));              // the image, from address 0
    EXPECT_EQ(memblock_phys_mem_size(), 0x05800000u); // all banks kept
    std::string desc(hw_description.buffer, hw_description.len);
    EXPECT_EQ(desc.rfind("test-console 750CL 0x", 0), 0u) << desc;
}

TEST(early_init_devtree, memory_limit_property_and_mem_option_cap_the_first_bank)
{
    reset_boot_state();
    auto blob = build_tree({.memory_limit = 0x01000000});
    early_init_devtree(in_ram(blob));
    EXPECT_EQ(memory_limit, 0x01000000u);
    EXPECT_EQ(first_block_size, 0x01000000u);
    // Memory beyond the limit is dropped from boot memory: MEM2 goes, MEM1 is cut.
    EXPECT_EQ(memblock_phys_mem_size(), 0x01000000u);
    EXPECT_EQ(memblock_end_of_DRAM(), 0x01000000u);
}

TEST(early_init_devtree, bank_below_earlier_banks_becomes_memory_start)
{
    reset_boot_state();
    early_init_dt_add_memory_arch(0x10000000, 0x04000000);
    EXPECT_EQ(memory_start, 0x10000000u);
    EXPECT_EQ(first_block_size, 0x04000000u);
    early_init_dt_add_memory_arch(0x20000000, 0x1000);
    EXPECT_EQ(memory_start, 0x10000000u);
    early_init_dt_add_memory_arch(0x01000000, 0x00800000);
    EXPECT_EQ(memory_start, 0x01000000u);
    EXPECT_EQ(first_block_size, 0x00800000u);
    ASSERT_EQ(memblock.memory.count, 3u); // every bank added unchanged
    EXPECT_EQ(bank(0), std::make_pair(u64(0x01000000), u64(0x00800000)));
    EXPECT_EQ(bank(2), std::make_pair(u64(0x20000000), u64(0x1000)));
}

TEST(early_init_devtree, missing_cpu_node_reports_and_is_a_bug)
{
    reset_boot_state();
    auto blob = build_tree({.cpu = false});
    EXPECT_DEATH(early_init_devtree(in_ram(blob)), "Failed to identify boot CPU !");
}

static bool all_memory(u64) { return true; }
static bool below_24m(u64 a) { return a < 0x01800000; }

TEST(fdt_needs_move, limit_memory_and_initrd_rules)
{
    struct { u64 limit, start, size, lo, hi; bool (*mem)(u64); bool move; } cases[] = {
        {0, 0x100000, 0x1000, 0, 0, all_memory, false},
        {0x100800, 0x100000, 0x1000, 0, 0, all_memory, true},    // ends above the limit
        {0x101000, 0x100000, 0x1000, 0, 0, all_memory, false},   // ends exactly at it
        {0x100000000ull, 0x100000, 0x1000, 0, 0, all_memory, false}, // a limit above 4 GiB is ignored
        {0, 0x017ff800, 0x1000, 0, 0, below_24m, true},          // last byte outside memory
        {0, 0x100000, 0x1000, 0x100000, 0x200000, all_memory, true}, // overlaps the initrd
        {0, 0x100000, 0x1000, 0x101000, 0x200000, all_memory, false},
    };
    for (auto &c : cases)
        EXPECT_EQ(fdt_needs_move(c.limit, c.start, c.size, c.lo, c.hi, c.mem), c.move)
            << std::hex << c.limit << " " << c.start;
}
