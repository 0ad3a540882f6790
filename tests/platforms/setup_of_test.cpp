// The processor layer's device-tree routines for other PowerPC firmware, on small trees: the
// legacy ISA ports, chip ids, DMA windows, the boot CPU's id, and the dynamic-reconfiguration
// memory lists of both versions (the console's own tree has none of these).
#include <libfdt.h>

#include "shared/fdt_writer.h"
#include "shared/kernel_boot.h"

#include <asm/drmem.h>
#include <asm/prom.h>
#include <vorel/errno.h>
#include <vorel/of.h>

#include <vector>

using namespace vorel;

namespace {

// Each test builds a small flattened tree in memory and swaps it in for the kernel's root. It then
// calls the device-tree routines and compares their results with the cells it wrote. The fixture's
// use() does the building and swapping, and its teardown puts the kernel's own root back. The
// helpers below pack lists of numbers into big-endian cells and record the memory blocks that a
// walk reports.
void cells(void *f, const char *name, std::vector<u32> v)
{
    std::vector<fdt32_t> b;
    for (u32 x : v)
        b.push_back(cpu_to_fdt32(x));
    fdt_property(f, name, b.data(), int(b.size() * 4));
}

struct small_tree : testing::Test {
    // Holds the flattened tree for the whole test, because unflattened nodes can refer to its
    // bytes after use() returns. Every tree built here has to fit in these 8192 bytes.
    std::vector<char> blob = std::vector<char>(8192);
    device_node *saved = nullptr;
    void SetUp() override { test_kernel::boot(); }
    void TearDown() override
    {
        // Null when use() never ran; without this check a test that kept the kernel's tree would
        // lose its root.
        if (saved)
            of_root = saved;
    }
    // Builds a tree with body(f) inside the root and makes it the kernel's.
    template <typename F> void use(F body)
    {
        void *f = blob.data();
        fdt_create(f, int(blob.size()));
        fdt_finish_reservemap(f);
        fdt_begin_node(f, "");
        fdt_property_u32(f, "#address-cells", 1);
        fdt_property_u32(f, "#size-cells", 1);
        body(f);
        fdt_end_node(f);
        fdt_finish(f);
        saved = of_root;
        of_root = nullptr;
        ASSERT_TRUE(__unflatten_device_tree(f, nullptr, &of_root, fdt_test::test_alloc, false));
    }
};

TEST_F(small_tree, legacy_ports_are_present_only_under_an_isa_bus)
{
    use([](void *f) {
        fdt_begin_node(f, "isa");
        fdt_property_string(f, "device_type", "isa");
        fdt_begin_node(f, "kbd");
        fdt_property_string(f, "compatible", "pnpPNP,303");
        fdt_end_node(f);
        // This node has no compatible string, so the device type alone has to identify it.
        fdt_begin_node(f, "floppy");
        fdt_property_string(f, "device_type", "fdc");
        fdt_end_node(f);
        fdt_end_node(f);
    });
    // Zeroed first so that the 1 and 12 expected below can only come from the call.
    of_i8042_kbd_irq = of_i8042_aux_irq = 0;
    EXPECT_EQ(check_legacy_ioport(0x60), 0);
    EXPECT_EQ(of_i8042_kbd_irq, 1) << "no interrupts: the keyboard's default";
    EXPECT_EQ(of_i8042_aux_irq, 12);
    EXPECT_EQ(check_legacy_ioport(0x3f0), 0);
    EXPECT_EQ(check_legacy_ioport(0x2f8), -ENODEV);
}

TEST_F(small_tree, a_keyboard_outside_an_isa_bus_and_a_missing_floppy_are_absent)
{
    use([](void *f) {
        fdt_begin_node(f, "pci");
        fdt_property_string(f, "device_type", "pci");
        fdt_begin_node(f, "8042");
        fdt_end_node(f);
        fdt_end_node(f);
    });
    of_i8042_kbd_irq = of_i8042_aux_irq = 0;
    // The lookup fails because the parent is a pci node, yet the interrupt numbers are still set
    // along the way.
    EXPECT_EQ(check_legacy_ioport(0x60), -ENODEV);
    EXPECT_EQ(of_i8042_kbd_irq, 1) << "an 8042 node gives the fixed interrupts";
    EXPECT_EQ(of_i8042_aux_irq, 12);
    EXPECT_EQ(check_legacy_ioport(0x3f0), -ENODEV);
}

TEST_F(small_tree, chip_ids_dma_windows_and_the_boot_cpu)
{
    use([](void *f) {
        fdt_begin_node(f, "chip");
        // Only the parent carries the id, so the lookup from the bus node has to climb one level.
        fdt_property_u32(f, "ibm,chip-id", 3);
        fdt_begin_node(f, "bus");
        fdt_property_u32(f, "ibm,#dma-address-cells", 2);
        fdt_property_u32(f, "ibm,#dma-size-cells", 2);
        fdt_end_node(f);
        fdt_end_node(f);
        fdt_begin_node(f, "plain");
        fdt_end_node(f);
    });
    device_node *bus = of_find_node_by_path("/chip/bus"), *plain = of_find_node_by_path("/plain");
    ASSERT_TRUE(bus && plain);
    EXPECT_EQ(of_get_ibm_chip_id(bus), 3) << "inherited from an ancestor";
    EXPECT_EQ(of_get_ibm_chip_id(plain), -1);
    // One cell of bus number, then two cells each of address and size. The address is
    // 0x1:0x80000000 and the size 0x2:0x40000000; the high cells 0x1 and 0x2 do not survive in the
    // results.
    be32 window[] = {cpu_to_be32(7), cpu_to_be32(0x1), cpu_to_be32(0x80000000), cpu_to_be32(0x2), cpu_to_be32(0x40000000)};
    unsigned long busno, phys, size;
    of_parse_dma_window(bus, window, &busno, &phys, &size);
    EXPECT_EQ(busno, 7u);
    EXPECT_EQ(phys, 0x80000000u) << "the least significant 32 bits";
    EXPECT_EQ(size, 0x40000000u);
    // Without the DMA counts, the node's own address and size counts (1 and 1 here).
    be32 short_window[] = {cpu_to_be32(1), cpu_to_be32(0x1000), cpu_to_be32(0x2000)};
    of_parse_dma_window(plain, short_window, &busno, &phys, &size);
    EXPECT_EQ(phys, 0x1000u);
    EXPECT_EQ(size, 0x2000u);
    // The most significant byte comes first, whatever the host's byte order.
    const u8 bytes[] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(fdt32_ld(bytes), 0x12345678u);
    EXPECT_TRUE(arch_match_cpu_phys_id(0, u64(boot_cpu_hwid)));
    EXPECT_FALSE(arch_match_cpu_phys_id(0, u64(boot_cpu_hwid) + 1));
    EXPECT_EQ(cpu_to_chip_id(1), -1);
}

struct seen {
    std::vector<drmem_lmb> lmbs;
    int with_usm = 0;
};
// Stores a copy of each block, so the checks after the walk do not depend on how long the walker's
// own entry lives. Returning 0 lets the walk go on to the next block.
int collect(drmem_lmb *lmb, const be32 **usm, void *data)
{
    auto *s = static_cast<seen *>(data);
    s->lmbs.push_back(*lmb);
    s->with_usm += usm != nullptr;
    return 0;
}

TEST_F(small_tree, reconfiguration_memory_lists_of_both_versions_are_walked)
{
    use([](void *f) {
        fdt_begin_node(f, "v1");
        fdt_property_u32(f, "ibm,lmb-size", 0x10000000);
        // A count of 2, then five cells per block: base, drc index, an unchecked 0, aa index and
        // flags. The second block starts at 0x10000000, one block size after the first.
        cells(f, "ibm,dynamic-memory", {2, 0x00000000, 10, 0, 1, 0x8, 0x10000000, 11, 0, 2, 0x0});
        fdt_end_node(f);
        fdt_begin_node(f, "v2");
        fdt_property_u32(f, "ibm,lmb-size", 0x1000000);
        // One set standing for 3 consecutive blocks, followed by the first base, first drc index,
        // shared aa index and flags. It expands to bases 0x20000000, 0x21000000 and 0x22000000
        // with drc indexes 40, 41 and 42, all with aa index 5.
        cells(f, "ibm,dynamic-memory-v2", {1, 3, 0x20000000, 40, 5, 0x8});
        fdt_end_node(f);
        fdt_begin_node(f, "nosize");
        fdt_end_node(f);
    });
    seen a;
    ASSERT_EQ(walk_drmem_lmbs(of_find_node_by_path("/v1"), &a, collect), 0);
    ASSERT_EQ(a.lmbs.size(), 2u);
    EXPECT_EQ(a.lmbs[1].base_addr, 0x10000000u);
    EXPECT_EQ(a.lmbs[1].drc_index, 11u);
    EXPECT_EQ(a.lmbs[0].aa_index, 1u);
    EXPECT_EQ(a.lmbs[0].flags, 0x8u);
    EXPECT_EQ(a.with_usm, 0);
    seen b;
    ASSERT_EQ(walk_drmem_lmbs(of_find_node_by_path("/v2"), &b, collect), 0);
    ASSERT_EQ(b.lmbs.size(), 3u);
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_EQ(b.lmbs[i].base_addr, 0x20000000u + i * 0x1000000u);
        EXPECT_EQ(b.lmbs[i].drc_index, 40u + i);
        EXPECT_EQ(b.lmbs[i].aa_index, 5u);
    }
    seen c;
    // With neither a block size nor a list in the node, the walk fails before it calls collect.
    EXPECT_EQ(walk_drmem_lmbs(of_find_node_by_path("/nosize"), &c, collect), -1);
    EXPECT_TRUE(c.lmbs.empty());
    // The console's own tree has no reconfiguration node: nothing was built at boot.
    EXPECT_EQ(drmem_lmb_memory_max(), 0u);
    EXPECT_EQ(drmem_update_dt(), -1);
}

} // namespace
