// The early device-tree pass on trees built with libfdt: banks, the memory limit, the
// reservations, the boot CPU and the rules for moving the tree.
#include <asm/cputable.h>
#include <asm/mmu_32.h>
#include <asm/page.h>
#include <asm/prom.h>
#include <vorel/init.h>
#include <vorel/of_fdt.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libfdt.h>
}

#include "boot_support.h"
#include <vorel/errno.h>
#include <vorel/ioport.h>
#include <vorel/of.h>
#include <vorel/dma-mapping.h>
#include <vorel/of_reserved_mem.h>

using namespace vorel;

namespace {

// The defaults describe a complete tree; a test names just the field in which its tree differs.
struct tree_spec {
    bool cpu = true;
    // "ibm,pa-features" and "ibm,pi-features" of the CPU node when not empty
    std::vector<u8> pa_features, pi_features;
    u32 memory_limit = 0; // "vorel,memory-limit" when not 0
    const char *bootargs = "console=udbg";
    // Called while the root node is still open, so it must close every node it begins. A plain
    // function pointer is enough because the lambdas passed here capture nothing.
    void (*reserved_memory)(void *fdt) = nullptr; // adds nodes inside the root
};

// Root, /chosen, two memory nodes (the second lower), reserved ranges and a CPU node.
std::vector<char> build_tree(const tree_spec &t)
{
    // The whole 8 KiB buffer is returned, not just the finished tree. The usable-memory test
    // relies on the spare room to add a property later.
    std::vector<char> b(8192);
    void *f = b.data();
    fdt_create(f, int(b.size()));
    // libfdt writes a tree in sequence: the reservation map has to be finished before the first
    // node begins.
    fdt_add_reservemap_entry(f, 0x01700000, 0x1000);
    fdt_finish_reservemap(f);
    fdt_begin_node(f, "");
    // One cell for addresses and one for sizes, so a "reg" entry in this tree is 8 bytes. The
    // /reserved-memory node must declare the same counts to be accepted.
    fdt_property_u32(f, "#address-cells", 1);
    fdt_property_u32(f, "#size-cells", 1);
    fdt_property_string(f, "model", "test-console");
    // Unlike "reg", this property uses two cells for the address and two for the size whatever the
    // root declares. The four cells are therefore one range, 1 MiB at 0x13f00000.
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
    if (t.reserved_memory)
        t.reserved_memory(f);
    if (t.cpu) {
        fdt_begin_node(f, "cpus");
        fdt_begin_node(f, "cpu@0");
        fdt_property_string(f, "device_type", "cpu");
        fdt_property_u32(f, "reg", 0);
        // An empty vector leaves the property out altogether instead of adding one of length 0.
        if (!t.pa_features.empty())
            fdt_property(f, "ibm,pa-features", t.pa_features.data(), int(t.pa_features.size()));
        if (!t.pi_features.empty())
            fdt_property(f, "ibm,pi-features", t.pi_features.data(), int(t.pi_features.size()));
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
    // The 8 KiB copy ends at 0x00f02000, below the 16 MiB limit used by the memory-limit test.
    // Each call overwrites the tree of the call before.
    void *p = __va(0x00f00000);
    memcpy(p, blob.data(), blob.size());
    return p;
}

// Puts back the globals that the early pass changes, since the tests share one process image. The
// reserved_mem table and chosen_offset are not touched here, so tests that depend on them must
// allow for older values.
void reset_boot_state()
{
    boot_mb::reset();
    boot_log::clear();
    // The highest address, so that whichever bank is added first counts as lower and becomes
    // memory_start.
    memory_start = 0xffffffff;
    first_block_size = 0;
    memory_limit = 0;
    boot_cpu_id = -1;
    boot_cmdline[0] = 0;
    seq_buf_clear(&hw_description);
    // Reloads the 750CL row, which also undoes feature bits that a previous tree added or removed.
    identify_cpu(0, 0x00087102);
}

using boot_mb::reserved;

// The index is not checked against the region count, so callers test or loop over that count
// first.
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
    // Built from the stored length, so the text need not end in a NUL. The rfind at position 0 is
    // a prefix test that leaves the digits after "0x" open.
    std::string desc(hw_description.buffer, hw_description.len);
    EXPECT_EQ(desc.rfind("test-console 750CL 0x", 0), 0u) << desc;
}

TEST(early_init_devtree, memory_limit_property_and_mem_option_cap_the_first_bank)
{
    reset_boot_state();
    // 16 MiB, less than the first bank's 24 MiB, so the limit has to cut that bank as well as drop
    // the second.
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
    // A higher bank must change neither memory_start nor first_block_size; the lower one added
    // next must replace both together.
    early_init_dt_add_memory_arch(0x20000000, 0x1000);
    EXPECT_EQ(memory_start, 0x10000000u);
    early_init_dt_add_memory_arch(0x01000000, 0x00800000);
    EXPECT_EQ(memory_start, 0x01000000u);
    EXPECT_EQ(first_block_size, 0x00800000u);
    ASSERT_EQ(memblock.memory.count, 3u); // every bank added unchanged
    // The lowest bank was added last but is entry 0: boot memory keeps its regions sorted by
    // address, not in order of arrival.
    EXPECT_EQ(bank(0), std::make_pair(u64(0x01000000), u64(0x00800000)));
    EXPECT_EQ(bank(2), std::make_pair(u64(0x20000000), u64(0x1000)));
}

TEST(early_init_devtree, missing_cpu_node_reports_and_is_a_bug)
{
    reset_boot_state();
    auto blob = build_tree({.cpu = false});
    // The call runs in a child process, so the abort and its changes to the globals do not reach
    // this one. The pattern can match because the capture console also writes the log to stderr.
    EXPECT_DEATH(early_init_devtree(in_ram(blob)), "Failed to identify boot CPU !");
}

static bool all_memory(u64) { return true; }
static bool below_24m(u64 a) { return a < 0x01800000; }

TEST(fdt_needs_move, limit_memory_and_initrd_rules)
{
    // A limit of 0 means none, and equal initrd bounds mean no initrd. The tree ends at start +
    // size: 0x101000 passes a limit of 0x101000 but not one of 0x100800. In the last row the
    // initrd begins exactly where the tree ends, which is no overlap.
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

// ---- /reserved-memory ----

namespace {

// An empty "ranges" property says that child addresses equal the parent's. Leaving it out is one
// of the format errors tested below.
void cells(void *f, u32 address, u32 size, bool ranges = true)
{
    fdt_property_u32(f, "#address-cells", address);
    fdt_property_u32(f, "#size-cells", size);
    if (ranges)
        fdt_property(f, "ranges", nullptr, 0);
}

// Writes a single one-cell address and one-cell size whatever the parent node declares. For
// "no-map" the presence of the property is what counts, so it has no value.
void region(void *f, const char *name, u32 base, u32 size, bool nomap = false)
{
    fdt_begin_node(f, name);
    fdt32_t reg[2] = {cpu_to_fdt32(base), cpu_to_fdt32(size)};
    fdt_property(f, "reg", reg, sizeof(reg));
    if (nomap)
        fdt_property(f, "no-map", nullptr, 0);
    fdt_end_node(f);
}

// The scan alone over the tree: both banks in boot memory and one earlier reservation (the
// reservation map's entry), nothing else.
int scan(const std::vector<char> &blob)
{
    // Resetting comes first because it clears the lists filled below and the captured log that
    // callers read afterwards.
    reset_boot_state();
    void *p = in_ram(blob);
    // Verification hands the tree to the scanner, so it must come before the scan. EXPECT is used
    // because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(early_init_dt_verify(p, __pa(p)));
    memblock_add(0, 0x01800000);
    memblock_add(0x10000000, 0x04000000);
    memblock_reserve(0x01700000, 0x1000);
    return fdt_scan_reserved_mem();
}

// Finds the memory region holding the address and reads its flag. An address in no bank also gives
// false, so a true result proves both that the memory is known and that it is marked.
bool nomap_at(u32 base)
{
    for (unsigned long i = 0; i < memblock.memory.count; i++) {
        const memblock_extent &m = memblock.memory.regions[i];
        if (m.base <= base && base < m.base + m.size)
            return m.flags & MEMBLOCK_NOMAP;
    }
    return false;
}

} // namespace

TEST(reserved_memory, static_regions_are_reserved_or_taken_out_of_the_map)
{
    auto blob = build_tree({.reserved_memory = [](void *f) {
        fdt_begin_node(f, "reserved-memory");
        cells(f, 1, 1);
        region(f, "fw@1200000", 0x01200000, 0x10000);
        region(f, "nomap@1300000", 0x01300000, 0x20000, true);
        region(f, "clash@1700000", 0x01700000, 0x1000, true); // the reservation map holds it
        region(f, "empty@1400000", 0x01400000, 0);
        fdt_begin_node(f, "broken");
        // 12 bytes, while an entry takes 8, so the length is not a whole number of entries.
        fdt32_t three[3] = {cpu_to_fdt32(0x01500000), cpu_to_fdt32(0x1000), cpu_to_fdt32(0)};
        fdt_property(f, "reg", three, sizeof(three)); // not whole (address, size) pairs: skipped
        fdt_end_node(f);
        fdt_end_node(f);
    }});
    EXPECT_EQ(scan(blob), 0);
    EXPECT_TRUE(reserved(0x01200000, 0x10000));
    // A no-map region is marked in the memory list and not entered in the reservation list, hence
    // the false here and the true on the next check.
    EXPECT_FALSE(reserved(0x01300000, 0x20000));
    EXPECT_TRUE(nomap_at(0x01300000));
    // Because the range was already reserved, the no-map request was refused and the memory keeps
    // its normal mapping.
    EXPECT_FALSE(nomap_at(0x01700000));
    EXPECT_FALSE(reserved(0x01500000, 0x1000));
    std::string log = std::string(boot_log::text());
    // Sizes are printed in whole MiB, so the 4 KiB region shows as 0.
    EXPECT_NE(log.find("OF: reserved mem: Reserved memory: failed to reserve memory for node 'clash@1700000': "
                       "base 0x01700000, size 0 MiB\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("failed to reserve memory for node 'empty@1400000': base 0x01400000, size 0 MiB\n"),
              std::string::npos)
        << log;
    // The child with the malformed "reg" is skipped without a message, unlike the refused regions.
    EXPECT_EQ(log.find("'broken'"), std::string::npos) << log;
    EXPECT_EQ(reserved_mem_limit, 4) << "every child with a well-formed reg counts, refused entries too";
}

TEST(reserved_memory, a_node_whose_format_differs_from_the_root_is_ignored)
{
    void (*trees[])(void *) = {
        [](void *f) {
            fdt_begin_node(f, "reserved-memory");
            cells(f, 1, 2); // #size-cells differs from the root's
            region(f, "fw@1200000", 0x01200000, 0x10000);
            fdt_end_node(f);
        },
        [](void *f) {
            fdt_begin_node(f, "reserved-memory");
            cells(f, 1, 1, false); // no "ranges"
            region(f, "fw@1200000", 0x01200000, 0x10000);
            fdt_end_node(f);
        },
    };
    for (auto t : trees) {
        auto blob = build_tree({.reserved_memory = t});
        EXPECT_EQ(scan(blob), -EINVAL);
        // The child itself is well formed; it stays unreserved because the parent's format is
        // rejected before any child is used.
        EXPECT_FALSE(reserved(0x01200000, 0x10000));
        EXPECT_NE(std::string(boot_log::text()).find("OF: reserved mem: Reserved memory: unsupported node format, ignoring\n"),
                  std::string::npos)
            << boot_log::text();
    }
}

TEST(reserved_memory, dynamic_regions_are_placed_and_recorded)
{
    auto blob = build_tree({.reserved_memory = [](void *f) {
        fdt_begin_node(f, "reserved-memory");
        cells(f, 1, 1);
        fdt_begin_node(f, "pool");
        fdt_property_u32(f, "size", 0x100000);
        fdt_property_u32(f, "alignment", 0x100000);
        fdt_property(f, "reusable", nullptr, 0);
        fdt_end_node(f);
        fdt_begin_node(f, "low");
        fdt_property_u32(f, "size", 0x4000);
        // The first range lies in the second bank but has 0x2000 bytes for a request of 0x4000, so
        // the allocator has to go on to the second range, 0x00400000 to 0x00500000.
        fdt32_t ranges[4] = {cpu_to_fdt32(0x13000000), cpu_to_fdt32(0x2000), // too small
                             cpu_to_fdt32(0x00400000), cpu_to_fdt32(0x100000)};
        fdt_property(f, "alloc-ranges", ranges, sizeof(ranges));
        fdt_property(f, "no-map", nullptr, 0);
        fdt_end_node(f);
        fdt_begin_node(f, "badsize");
        fdt32_t two[2] = {cpu_to_fdt32(0), cpu_to_fdt32(0x1000)};
        fdt_property(f, "size", two, sizeof(two)); // two cells, the root has one
        fdt_end_node(f);
        fdt_begin_node(f, "badalign");
        fdt_property_u32(f, "size", 0x1000);
        fdt_property(f, "alignment", two, sizeof(two));
        fdt_end_node(f);
        fdt_begin_node(f, "nowhere");
        fdt_property_u32(f, "size", 0x200000);
        // A range of 4 KiB cannot hold the 2 MiB asked for, and there is no other range to fall
        // back on.
        fdt32_t tiny[2] = {cpu_to_fdt32(0x00500000), cpu_to_fdt32(0x1000)};
        fdt_property(f, "alloc-ranges", tiny, sizeof(tiny));
        fdt_end_node(f);
        fdt_end_node(f);
    }});
    // The table may hold records from an earlier test, so new entries are counted and indexed from
    // this value.
    int before = reserved_mem_count;
    EXPECT_EQ(scan(blob), 0);
    ASSERT_EQ(reserved_mem_count, before + 2);
    const reserved_mem &pool = reserved_mem_table[before], &low = reserved_mem_table[before + 1];
    EXPECT_STREQ(pool.name, "pool");
    EXPECT_EQ(pool.size, 0x100000u);
    // "pool" has no alloc-ranges, so its address is up to the allocator; the test pins down
    // alignment, size and reservation but no fixed base.
    EXPECT_EQ(pool.base % 0x100000, 0u);
    EXPECT_TRUE(reserved(pool.base, pool.size));
    EXPECT_STREQ(low.name, "low");
    EXPECT_GE(low.base, 0x00400000u);
    EXPECT_LE(low.base + low.size, 0x00500000u);
    EXPECT_TRUE(nomap_at(low.base));
    // Of the five nodes just the two that were placed count here; the bad size, the bad alignment
    // and the failed allocation do not.
    EXPECT_EQ(reserved_mem_limit, 2);

    std::string log = std::string(boot_log::text());
    char line[200];
    // The expected line is built from the recorded base because the placement is not fixed. The
    // second address is the last byte, hence the - 1.
    snprintf(line, sizeof line, "OF: reserved mem: 0x%08x..0x%08x (1024 KiB) map reusable pool\n", pool.base,
             pool.base + pool.size - 1);
    EXPECT_NE(log.find(line), std::string::npos) << log;
    snprintf(line, sizeof line, "OF: reserved mem: 0x%08x..0x%08x (16 KiB) nomap non-reusable low\n", low.base,
             low.base + low.size - 1);
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_NE(log.find("OF: reserved mem: invalid size property in 'badsize' node.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("OF: reserved mem: invalid alignment property in 'badalign' node.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("OF: reserved mem: failed to allocate memory for node 'nowhere': size 2 MiB\n"),
              std::string::npos)
        << log;
}

// The late scan at unflattening: static regions of one "reg" entry are recorded, overlaps are
// reported and kept, and regions are found by node and turned into resources.
TEST(reserved_memory, late_scan_records_static_regions_and_reports_overlaps)
{
    auto blob = build_tree({.reserved_memory = [](void *f) {
        fdt_begin_node(f, "reserved-memory");
        cells(f, 1, 1);
        fdt_begin_node(f, "fw@1200000");
        fdt32_t reg[2] = {cpu_to_fdt32(0x01200000), cpu_to_fdt32(0x10000)};
        fdt_property(f, "reg", reg, sizeof(reg));
        // The "user" node below refers to this region by the phandle, which the region() helper
        // does not write.
        fdt_property_u32(f, "phandle", 0x50);
        fdt_end_node(f);
        // Starts 0x8000 bytes before "fw@1200000" ends at 0x01210000, which gives the overlap the
        // log must report.
        region(f, "over@1208000", 0x01208000, 0x10000);
        fdt_begin_node(f, "two@1400000");
        fdt32_t two[4] = {cpu_to_fdt32(0x01400000), cpu_to_fdt32(0x1000), cpu_to_fdt32(0x01410000),
                          cpu_to_fdt32(0x1000)};
        fdt_property(f, "reg", two, sizeof(two));
        fdt_property_u32(f, "phandle", 0x51);
        fdt_end_node(f);
        fdt_end_node(f);
        fdt_begin_node(f, "user");
        fdt32_t regions[2] = {cpu_to_fdt32(0x50), cpu_to_fdt32(0x51)};
        fdt_property(f, "memory-region", regions, sizeof(regions));
        // The length of 7 covers both names and both terminators: "fw" with its NUL is 3 bytes,
        // "two" with its NUL is 4.
        fdt_property(f, "memory-region-names", "fw\0two", 7);
        fdt_end_node(f);
    }});
    ASSERT_EQ(scan(blob), 0);
    EXPECT_TRUE(reserved(0x01400000, 0x1000)); // both entries reserved
    EXPECT_TRUE(reserved(0x01410000, 0x1000));
    unflatten_device_tree(); // runs the late scan first
    // Three regions are in the tree, but the one with two "reg" entries gets no record although
    // both of its ranges were reserved.
    ASSERT_EQ(reserved_mem_count, 2);
    EXPECT_STREQ(reserved_mem_table[0].name, "fw@1200000");
    EXPECT_STREQ(reserved_mem_table[1].name, "over@1208000");
    std::string log = std::string(boot_log::text());
    EXPECT_NE(log.find("OF: reserved mem: OVERLAP DETECTED!\nfw@1200000 (0x01200000--0x01210000) overlaps with "
                       "over@1208000 (0x01208000--0x01218000)\n"),
              std::string::npos)
        << log;
    device_node *fw = of_find_node_by_path("/reserved-memory/fw@1200000");
    ASSERT_TRUE(fw);
    EXPECT_EQ(of_reserved_mem_lookup(fw), &reserved_mem_table[0]);
    EXPECT_EQ(of_reserved_mem_lookup(of_find_node_by_path("/reserved-memory/two@1400000")), nullptr);
    device_node *user = of_find_node_by_path("/user");
    ASSERT_TRUE(user);
    // Counts the phandles in "memory-region", including the one whose region has no record.
    EXPECT_EQ(of_reserved_mem_region_count(user), 2);
    resource r;
    ASSERT_EQ(of_reserved_mem_region_to_resource_byname(user, "fw", &r), 0);
    EXPECT_EQ(r.start, 0x01200000u);
    // A resource ends at its last byte: 0x01200000 + 0x10000 - 1.
    EXPECT_EQ(r.end, 0x0120ffffu);
    EXPECT_EQ(r.flags, IORESOURCE_MEM);
    EXPECT_STREQ(r.name, "fw@1200000");
    // Index 1 names a real node without a record, which gives -EINVAL; index 2 is past the end of
    // the list, which gives -ENODEV.
    EXPECT_EQ(of_reserved_mem_region_to_resource(user, 1, &r), -EINVAL); // no record
    EXPECT_EQ(of_reserved_mem_region_to_resource(user, 2, &r), -ENODEV);
    EXPECT_EQ(of_reserved_mem_region_to_resource_byname(user, nullptr, &r), -EINVAL);
}

TEST(reserved_memory, no_node_gives_the_info_line_at_the_late_scan)
{
    auto blob = build_tree({});
    EXPECT_EQ(scan(blob), -ENODEV);
    // The early scan reports the absent node by its return code; the log line is expected after
    // this second step.
    fdt_scan_reserved_mem_late();
    EXPECT_NE(std::string(boot_log::text()).find("OF: reserved mem: Reserved memory: No reserved-memory node in the DT\n"),
              std::string::npos);
    EXPECT_EQ(reserved_mem_count, 0);
}

// A region compatible with "shared-dma-pool" is made ready by that type when recorded and
// keeps its operations; with "reusable" the type declines it, and it is recorded without.
TEST(reserved_memory, shared_dma_pool_regions_take_the_dma_coherent_type)
{
    auto blob = build_tree({.reserved_memory = [](void *f) {
        fdt_begin_node(f, "reserved-memory");
        cells(f, 1, 1);
        fdt_begin_node(f, "dma@1200000");
        fdt32_t reg[2] = {cpu_to_fdt32(0x01200000), cpu_to_fdt32(0x100000)};
        fdt_property(f, "reg", reg, sizeof(reg));
        fdt_property_string(f, "compatible", "shared-dma-pool");
        fdt_property(f, "no-map", nullptr, 0);
        fdt_end_node(f);
        // Has a size and no "reg", so it is placed during the early scan, while the two "reg"
        // regions are recorded by the late one.
        fdt_begin_node(f, "cma");
        fdt_property_string(f, "compatible", "shared-dma-pool");
        fdt_property_u32(f, "size", 0x200000);
        fdt_property(f, "reusable", nullptr, 0);
        fdt_end_node(f);
        fdt_begin_node(f, "fw@1400000");
        fdt32_t reg2[2] = {cpu_to_fdt32(0x01400000), cpu_to_fdt32(0x1000)};
        fdt_property(f, "reg", reg2, sizeof(reg2));
        fdt_property_string(f, "compatible", "vendor,firmware");
        fdt_end_node(f);
        fdt_end_node(f);
    }});
    ASSERT_EQ(scan(blob), 0);
    unflatten_device_tree();
    const reserved_mem *dma = nullptr, *cma = nullptr, *fw = nullptr;
    // Looks records up by name so that the test does not depend on the order in which placed and
    // static regions enter the table.
    for (int i = 0; i < reserved_mem_count; i++) {
        const reserved_mem &r = reserved_mem_table[i];
        if (!strcmp(r.name, "dma@1200000"))
            dma = &r;
        else if (!strcmp(r.name, "cma"))
            cma = &r;
        else if (!strcmp(r.name, "fw@1400000"))
            fw = &r;
    }
    ASSERT_TRUE(dma && cma && fw);
    ASSERT_TRUE(dma->ops);
    EXPECT_EQ(dma->ops->node_init, rmem_dma_setup);
    EXPECT_EQ(dma->ops->device_init, rmem_dma_device_init);
    EXPECT_EQ(dma->ops->device_release, rmem_dma_device_release);
    EXPECT_EQ(dma->ops->node_validate, nullptr);
    EXPECT_EQ(cma->ops, nullptr) << "a reusable region is not a coherent pool";
    // No handler is expected for "vendor,firmware", so the region is still recorded but has no
    // operations.
    EXPECT_EQ(fw->ops, nullptr);
    std::string log = std::string(boot_log::text());
    EXPECT_NE(log.find("Reserved memory: created DMA memory pool at 0x01200000, size 1 MiB\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("OF: reserved mem: initialized node dma@1200000, compatible id shared-dma-pool\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("initialized node cma"), std::string::npos) << log;
    EXPECT_EQ(log.find("initialized node fw"), std::string::npos) << log;
}

// "vorel,usable-memory-range" of "/chosen" caps boot memory to its first entry and adds its
// second; a malformed property, or none, leaves the banks as the memory nodes gave them.
TEST(early_init_devtree, usable_memory_range_caps_boot_memory_to_its_first_entry)
{
    using banks = std::vector<std::pair<uint64_t, uint64_t>>;
    // Both banks of build_tree, the expected result whenever the property is absent or malformed.
    const banks all = {{0, 0x01800000}, {0x10000000, 0x04000000}};
    struct {
        const char *what;
        std::vector<u32> cells; // empty: no property
        // Two extra bytes make 10 where an entry takes 8, so the whole property is refused, not
        // just its tail.
        int extra_bytes;        // appended to make the length malformed
        banks want;
    } cases[] = {
        {"none", {}, 0, all},
        {"one entry", {0x00100000, 0x00400000}, 0, {{0x00100000, 0x00400000}}},
        {"two entries", {0x00100000, 0x00400000, 0x12000000, 0x1000}, 0,
         {{0x00100000, 0x00400000}, {0x12000000, 0x1000}}},
        {"second of size 0", {0x00100000, 0x00400000, 0x12000000, 0}, 0, {{0x00100000, 0x00400000}}},
        {"a third is ignored", {0x00100000, 0x00400000, 0x12000000, 0x1000, 0x13000000, 0x1000}, 0,
         {{0x00100000, 0x00400000}, {0x12000000, 0x1000}}},
        {"malformed", {0x00100000, 0x00400000}, 2, all},
    };
    for (auto &c : cases) {
        reset_boot_state();
        auto blob = build_tree({});
        void *f = blob.data();
        // fdt_finish leaves the tree with no free space. Reopening it in place at the full buffer
        // size makes room for the property set below.
        ASSERT_EQ(fdt_open_into(f, f, int(blob.size())), 0);
        if (!c.cells.empty()) {
            std::vector<u8> v;
            // Splits each cell into bytes from the top down, since device-tree cells are
            // big-endian: 0x00100000 becomes 00 10 00 00.
            for (u32 x : c.cells)
                for (int s = 24; s >= 0; s -= 8)
                    v.push_back(u8(x >> s));
            v.resize(v.size() + size_t(c.extra_bytes));
            ASSERT_EQ(fdt_setprop(f, fdt_path_offset(f, "/chosen"), "vorel,usable-memory-range", v.data(),
                                  int(v.size())),
                      0);
        }
        early_init_devtree(in_ram(blob));
        // The check below reads through this offset. Were it negative, nothing would be read and
        // the cases that expect unchanged banks would pass without testing anything.
        ASSERT_GE(chosen_offset, 0);
        early_init_dt_check_for_usable_mem_range();
        banks got;
        for (unsigned i = 0; i < memblock.memory.count; i++)
            got.push_back(bank(i));
        EXPECT_EQ(got, c.want) << c.what;
    }
    // Without "/chosen" nothing is read.
    reset_boot_state();
    // The reset does not touch this offset, so the value left by the last tree has to be replaced
    // by hand.
    chosen_offset = -1;
    early_init_dt_check_for_usable_mem_range();
    EXPECT_EQ(memblock.memory.count, 0u);
}

// The CPU node's feature properties: the first block of type 0 counts; its bits add features,
// or (inverted entries) remove them when clear.  The 750CL's row starts with CPU features
// 0x8401a008 (L2 control 0x2000 and paired singles 0x80000000 among them, no coherent
// instruction cache 0x1, no lightweight sync 0x80).
TEST(early_init_devtree, cpu_feature_properties_adjust_the_cpu_record)
{
    reset_boot_state();
    tree_spec t;
    // A type-1 block first (skipped), then the type-0 block: byte 0 = 0x02 (bit 6: coherent
    // instruction cache), byte 1 = 0 (bit 2 clear: no L2 control).
    t.pa_features = {2, 1, 0xff, 0xff, 2, 0, 0x02, 0x00};
    // One byte, 0x40: bit 1 (lightweight sync) set, bit 0 (paired singles, inverted) clear.
    t.pi_features = {1, 0, 0x40};
    auto blob = build_tree(t);
    early_init_devtree(in_ram(blob));
    // Bits 0x1 and 0x80 are added, 0x2000 and 0x80000000 removed: 0x8401a008 becomes 0x04018089.
    EXPECT_EQ(cur_cpu_spec->cpu_features, (0x8401a008u | 0x1 | 0x80) & ~0x2000u & ~0x80000000u);
    EXPECT_EQ(cur_cpu_spec->mmu_features, 0x00010001u);
}

TEST(scan_features, finds_the_type_0_block_and_skips_bits_beyond_it)
{
    // Each entry starts with a byte index, a bit counted from the most significant end, and the
    // inverted flag; then come the CPU, MMU and user masks. In the first case 0x81 sets bits 0 and
    // 7 of byte 0, which adds 0x10 and 0x100.
    static constexpr ibm_feature table[] = {
        {0, 0, false, 0x10, 0, 0, 0},
        {0, 7, false, 0, 0x100, 0, 0},
        {1, 0, true, 0x20, 0, 0x1000, 0},
        {3, 0, true, 0x40, 0, 0, 0}, // beyond every block below: never removes
    };
    struct {
        std::vector<u8> prop;
        u32 cpu, mmu, user;
    } cases[] = {
        {{2, 0, 0x81, 0x00}, 0x10 | 0x40, 0x100, 0},      // byte 1 clear: the inverted entry removes
        {{2, 0, 0x00, 0x80}, 0x20 | 0x40, 0, 0x1000},     // nothing added, nothing removed
        {{1, 3, 0xff, 2, 0, 0x80, 0x80}, 0x30 | 0x40, 0, 0x1000}, // the type-3 block is skipped
        {{5, 0, 0x80}, 0x20 | 0x40, 0, 0x1000},           // a block past the property: no change
        {{1, 0}, 0x20 | 0x40, 0, 0x1000},                 // truncated
        {{0, 0}, 0x20 | 0x40, 0, 0x1000},                 // an empty block: every entry beyond it
    };
    for (auto &c : cases) {
        identify_cpu(0, 0x00087102);
        // Starts with the removable bits 0x20 and 0x40 set and 0x10 clear, so that both a removal
        // and an addition show up.
        cur_cpu_spec->cpu_features = 0x20 | 0x40;
        cur_cpu_spec->mmu_features = 0;
        cur_cpu_spec->cpu_user_features = 0x1000;
        // The 4 is the number of table entries and has to change with the table.
        scan_features(c.prop.data(), int(c.prop.size()), table, 4);
        EXPECT_EQ(cur_cpu_spec->cpu_features, c.cpu) << int(c.prop[0]);
        EXPECT_EQ(cur_cpu_spec->mmu_features, c.mmu) << int(c.prop[0]);
        EXPECT_EQ(cur_cpu_spec->cpu_user_features, c.user) << int(c.prop[0]);
    }
    // Replaces the made-up feature values in the shared CPU record with those of the 750CL row.
    identify_cpu(0, 0x00087102);
}
