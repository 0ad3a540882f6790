// The device tree the loader builds: every node and property the kernel reads, with the
// figures of the machine table, and the corruptions for the kernel's failure paths.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

extern "C" {
#include <libfdt.h>
}

#include "sim/machine/loader.h"

using namespace sim;

namespace {

// Builds a device tree from the options and answers queries on the blob. A failed build is left in
// err for the test to check. The machine lives only during construction, to supply the infohdr
// address, which is kept so that a test can compare it with the tree.
struct tree {
    std::vector<uint8_t> blob;
    std::string err;
    explicit tree(const boot_options &o = {}, uint32_t is = 0, uint32_t ie = 0)
    {
        machine m;
        infohdr = m.mini().infohdr_address();
        err = build_device_tree(o, is, ie, infohdr, blob);
    }
    uint32_t infohdr = 0;
    // Points into blob, so it is valid only while the tree object lives; a temporary tree lasts to
    // the end of its statement.
    const void *fdt() const { return blob.data(); }

    // Like the other lookups, returns a node offset, or a negative libfdt error if there is no
    // such node. The root is offset 0, so tests compare with 0 and not for truth.
    int path(const char *p) const { return fdt_path_offset(fdt(), p); }
    int compatible(const char *c) const { return fdt_node_offset_by_compatible(fdt(), -1, c); }
    // Also true for a property without a value, such as no-map, for which libfdt still returns a
    // pointer.
    bool has(int node, const char *prop) const { return fdt_getprop(fdt(), node, prop, nullptr) != nullptr; }
    // The property as big-endian 32-bit cells in host order: 8 bytes give two values. A missing
    // property gives an empty vector, and bytes after the last full cell are dropped.
    std::vector<uint32_t> cells(int node, const char *prop) const
    {
        int len = 0;
        auto *p = static_cast<const fdt32_t *>(fdt_getprop(fdt(), node, prop, &len));
        std::vector<uint32_t> v;
        for (int i = 0; p && i < len / 4; i++)
            v.push_back(fdt32_to_cpu(p[i]));
        return v;
    }
    // For properties of exactly one cell. Any other size is recorded as a failure but the test
    // goes on, with 0 if there was no cell at all.
    uint32_t u32(int node, const char *prop) const
    {
        auto v = cells(node, prop);
        EXPECT_EQ(v.size(), 1u) << prop;
        return v.empty() ? 0 : v[0];
    }
    std::string str(int node, const char *prop) const
    {
        int len = 0;
        auto *p = static_cast<const char *>(fdt_getprop(fdt(), node, prop, &len));
        // The length counts the terminating NUL, which is cut off here. A missing property and an
        // empty string both come back as "".
        return p && len > 0 ? std::string(p, len - 1) : std::string();
    }
    int by_phandle(uint32_t ph) const { return fdt_node_offset_by_phandle(fdt(), ph); }
    int find_device_type(const char *t) const
    {
        // The value is compared with its NUL, hence the + 1: "cpu" has to match four bytes.
        return fdt_node_offset_by_prop_value(fdt(), -1, "device_type", t, int(strlen(t)) + 1);
    }
};

} // namespace

TEST(devtree, root_chosen_memory_and_reserved_ranges)
{
    boot_options o;
    o.cmdline = "console=udbg0 root=/dev/ram";
    tree t(o);
    ASSERT_EQ(t.err, "");
    ASSERT_EQ(fdt_check_header(t.fdt()), 0);
    EXPECT_EQ(fdt_node_check_compatible(t.fdt(), 0, "nintendo,wii"), 0);
    EXPECT_FALSE(t.str(0, "model").empty());
    EXPECT_EQ(t.u32(0, "#address-cells"), 1u);
    EXPECT_EQ(t.u32(0, "#size-cells"), 1u);
    // Every reserved region is a reserved range and a region of /reserved-memory in the root's
    // cell sizes; MINI's area is one of them, no-map.
    std::vector<uint32_t> ranges;
    // Each range is a 64-bit base and a 64-bit size, high cell first, whatever the root's cell
    // sizes are; the high cells are 0 here.
    for (auto &r : reserved_regions)
        ranges.insert(ranges.end(), {0, r.base, 0, r.size});
    EXPECT_EQ(t.cells(0, "reserved-ranges"), ranges);
    int rmem = t.path("/reserved-memory");
    ASSERT_GE(rmem, 0);
    EXPECT_EQ(t.u32(rmem, "#address-cells"), 1u);
    EXPECT_EQ(t.u32(rmem, "#size-cells"), 1u);
    EXPECT_TRUE(t.has(rmem, "ranges"));
    int regions = 0;
    // The count rules out extra nodes, and the lookups by name below rule out missing ones.
    for (int n = fdt_first_subnode(t.fdt(), rmem); n >= 0; n = fdt_next_subnode(t.fdt(), n))
        regions++;
    EXPECT_EQ(regions, int(std::size(reserved_regions)));
    bool mini_seen = false;
    for (auto &r : reserved_regions) {
        char name[64];
        // The unit address is lower-case hex without 0x or leading zeros, and has to match the
        // node's name exactly.
        snprintf(name, sizeof name, "/reserved-memory/%s@%x", r.id, r.base);
        int area = t.path(name);
        ASSERT_GE(area, 0) << name;
        EXPECT_EQ(t.cells(area, "reg"), (std::vector<uint32_t>{r.base, r.size})) << name;
        EXPECT_EQ(t.has(area, "no-map"), r.no_map) << name;
        // MINI's area is recognised by its place and size, not by its id; the flag makes the test
        // fail if no region matches.
        if (r.base == mini_base && r.size == mini_size) {
            mini_seen = true;
            EXPECT_TRUE(r.no_map);
        }
        // Inside one bank, clear of every other region.
        EXPECT_GE(machine::bank_of(r.base, r.size), 0) << name;
        // This o is a region and hides the boot options until the loop ends. Comparing addresses
        // skips the region itself, and two regions may touch but not overlap.
        for (auto &o : reserved_regions)
            if (&o != &r)
                EXPECT_TRUE(o.base + o.size <= r.base || r.base + r.size <= o.base) << name << " " << o.id;
    }
    EXPECT_TRUE(mini_seen);
    int chosen = t.path("/chosen");
    ASSERT_GE(chosen, 0);
    EXPECT_EQ(t.str(chosen, "bootargs"), o.cmdline);
    EXPECT_FALSE(t.has(chosen, "vorel,initrd-start"));
    // Without a seed in the options no node carries one.
    for (int n = 0; n >= 0; n = fdt_next_node(t.fdt(), n, nullptr))
        EXPECT_FALSE(t.has(n, "rng-seed")) << fdt_get_name(t.fdt(), n, nullptr);

    int mem = t.find_device_type("memory");
    ASSERT_GE(mem, 0);
    std::vector<uint32_t> want;
    for (auto &b : mem_banks)
        want.insert(want.end(), {b.base, b.size});
    EXPECT_EQ(t.cells(mem, "reg"), want);
    // Takes the last table entry for the highest bank, so the table has to stay in address order.
    const mem_bank &last = mem_banks[std::size(mem_banks) - 1];
    EXPECT_EQ(last.base + last.size, 0x14000000u) << "memory reaches the end of MEM2";
    EXPECT_EQ(mini_base + mini_size, last.base + last.size) << "MINI's area is the top of MEM2";
}

TEST(devtree, cpu_node_carries_clocks_and_caches_and_no_pvr_overrides)
{
    tree t;
    int cpu = t.find_device_type("cpu");
    ASSERT_GE(cpu, 0);
    // The header's boot CPU id has to equal this node's reg, by which a kernel finds the processor
    // it is running on.
    EXPECT_EQ(t.u32(cpu, "reg"), fdt_boot_cpuid_phys(t.fdt()));
    EXPECT_EQ(t.u32(cpu, "timebase-frequency"), cpu_table.timebase_frequency);
    EXPECT_EQ(t.u32(cpu, "clock-frequency"), cpu_table.clock_frequency);
    // The letter is the prefix of the property names, as in d-cache-size and i-cache-size; both
    // first-level caches have the same figures.
    for (const char *k : {"d", "i"}) {
        std::string p = k;
        EXPECT_EQ(t.u32(cpu, (p + "-cache-size").c_str()), cpu_table.l1_size);
        EXPECT_EQ(t.u32(cpu, (p + "-cache-line-size").c_str()), cpu_table.l1_line);
        EXPECT_EQ(t.u32(cpu, (p + "-cache-block-size").c_str()), cpu_table.l1_line);
        EXPECT_EQ(t.u32(cpu, (p + "-cache-sets").c_str()), cpu_table.l1_sets);
    }
    for (const char *p : {"cpu-version", "ibm,pa-features", "ibm,pi-features"})
        EXPECT_FALSE(t.has(cpu, p)) << p;
    // Follows the phandle to the second-level cache. If the property is missing, u32 gives 0,
    // which is no valid phandle, and the assertion below stops the test.
    int l2 = t.by_phandle(t.u32(cpu, "next-level-cache"));
    ASSERT_GE(l2, 0);
    EXPECT_EQ(t.u32(l2, "cache-size"), cpu_table.l2_size);
    EXPECT_EQ(t.u32(l2, "cache-line-size"), cpu_table.l2_line);
    EXPECT_EQ(t.u32(l2, "cache-sets"), cpu_table.l2_sets);
    EXPECT_TRUE(t.has(l2, "cache-unified"));
}

TEST(devtree, every_device_window_has_its_node_reg_and_interrupt)
{
    tree t;
    int bus = t.compatible("nintendo,hollywood");
    ASSERT_GE(bus, 0);
    EXPECT_TRUE(t.has(bus, "ranges"));
    auto ranges = t.cells(bus, "ranges");
    // One cell each for the child address, the parent address and the size; the window check below
    // uses the first and the third.
    ASSERT_EQ(ranges.size(), 3u);
    int flipper_pic = t.compatible("nintendo,flipper-pic");
    ASSERT_GE(flipper_pic, 0);
    int hlwd_pic = t.compatible("nintendo,hollywood-pic");
    ASSERT_GE(hlwd_pic, 0);
    // Indexed by a window's irq_parent, so the order has to match the values of those constants.
    int controllers[] = {flipper_pic, hlwd_pic};
    for (int c : controllers) {
        EXPECT_TRUE(t.has(c, "interrupt-controller"));
        EXPECT_EQ(t.u32(c, "#interrupt-cells"), 1u);
    }
    for (auto &d : device_windows) {
        // The search returns the first node with this string, so two windows sharing one would
        // fail the reg comparison.
        int n = t.compatible(d.compatible);
        ASSERT_GE(n, 0) << d.compatible;
        EXPECT_EQ(t.cells(n, "reg"), (std::vector<uint32_t>{d.base, d.size})) << d.id;
        // Checked both ways: a window marked root must not be under the bus, and every other one
        // must be its direct child.
        EXPECT_EQ(fdt_parent_offset(t.fdt(), n) == bus, !d.root) << d.id;
        if (!d.root) // inside the bus's range
            EXPECT_TRUE(d.base >= ranges[0] && d.base + d.size <= ranges[0] + ranges[2]) << d.id;
        // Leaves before irq_parent is used as an index, because IRQ_NONE names no controller.
        if (d.irq_parent == IRQ_NONE) {
            EXPECT_FALSE(t.has(n, "interrupts")) << d.id;
            continue;
        }
        EXPECT_EQ(t.u32(n, "interrupts"), d.irq) << d.id;
        EXPECT_EQ(t.by_phandle(t.u32(n, "interrupt-parent")), controllers[d.irq_parent]) << d.id;
    }
    // The Flipper controller is the PI node's child; the reset switch is not line 16.
    EXPECT_EQ(fdt_parent_offset(t.fdt(), flipper_pic), t.compatible("nintendo,flipper-pi"));
    EXPECT_NE(window("pi").irq, 16u);
    // Register windows large enough for what the drivers touch.
    EXPECT_GE(window("control").size, 0x98u);
    EXPECT_GE(window("gpio").size, 0x40u);
    EXPECT_GE(window("ipc").size, 0x0cu);
    EXPECT_EQ(window("exi").base, 0x0d006800u);
    EXPECT_GE(window("exi").size, 0x3cu);
    int mini = t.compatible(mini_compatible);
    ASSERT_GE(mini, 0);
    // The tree's address came from a machine that is already gone; this compares it with the value
    // saved at construction.
    EXPECT_EQ(t.cells(mini, "infohdr"), std::vector<uint32_t>{t.infohdr});
}

TEST(devtree, corruptions_and_limits)
{
    boot_options o;
    // The same options are reused, and each assignment replaces the previous corruption, so only
    // one is in force at a time.
    o.corrupt = tree_corruption::bad_header;
    EXPECT_NE(fdt_check_header(tree(o).fdt()), 0);
    o.corrupt = tree_corruption::no_cpu_node;
    tree nocpu(o);
    // The blob is still well formed and the memory node is still there, so a kernel gets as far as
    // missing the CPU node.
    EXPECT_EQ(fdt_check_header(nocpu.fdt()), 0);
    EXPECT_LT(nocpu.find_device_type("cpu"), 0);
    EXPECT_GE(nocpu.find_device_type("memory"), 0);
    o.corrupt = tree_corruption::no_memory_node;
    tree nomem(o);
    EXPECT_LT(nomem.find_device_type("memory"), 0);
    EXPECT_GE(nomem.find_device_type("cpu"), 0);

    boot_options c;
    // The limit counts characters without the NUL: exactly bootargs_max of them arrive whole, and
    // one more is an error, not a shortened line.
    c.cmdline.assign(bootargs_max, 'x');
    tree longest(c);
    EXPECT_EQ(longest.err, "");
    EXPECT_EQ(longest.str(longest.path("/chosen"), "bootargs"), c.cmdline);
    c.cmdline.push_back('y');
    EXPECT_NE(tree(c).err.find("command line too long"), std::string::npos);
}

TEST(devtree, usb_controllers_name_their_coherent_and_bounce_regions_in_mem2)
{
    tree t;
    int rm = t.path("/reserved-memory");
    ASSERT_GE(rm, 0);
    struct controller {
        const char *compatible;
        uint32_t base, irq;
    } cs[] = {{"nintendo,hollywood-usb-ehci", 0x0d040000, 4}, {"nintendo,hollywood-usb-ohci", 0x0d050000, 5}};
    // Both controllers are held to the same two regions, which they therefore share.
    for (const controller &c : cs) {
        int n = t.compatible(c.compatible);
        ASSERT_GE(n, 0) << c.compatible;
        EXPECT_EQ(t.cells(n, "reg"), (std::vector<uint32_t>{c.base, 0x100})) << c.compatible;
        EXPECT_EQ(t.u32(n, "interrupts"), c.irq) << c.compatible;
        EXPECT_EQ(t.by_phandle(t.u32(n, "interrupt-parent")), t.compatible("nintendo,hollywood-pic"));
        // Only the registers are big-endian. The plain big-endian property would cover the
        // descriptors as well, so it has to be absent too.
        EXPECT_TRUE(t.has(n, "big-endian-regs")) << c.compatible;
        EXPECT_FALSE(t.has(n, "big-endian-desc") || t.has(n, "big-endian")) << c.compatible;
        // Entry 0: a no-map "shared-dma-pool"; entry 1: a mapped region; both in MEM2 below MINI.
        std::vector<uint32_t> regions = t.cells(n, "memory-region");
        ASSERT_EQ(regions.size(), 2u) << c.compatible;
        int coherent = t.by_phandle(regions[0]), bounce = t.by_phandle(regions[1]);
        ASSERT_GE(coherent, 0);
        ASSERT_GE(bounce, 0);
        EXPECT_EQ(fdt_parent_offset(t.fdt(), coherent), rm);
        EXPECT_EQ(fdt_parent_offset(t.fdt(), bounce), rm);
        EXPECT_EQ(t.cells(coherent, "reg"), (std::vector<uint32_t>{0x13e00000, 512 * 1024}));
        EXPECT_EQ(t.str(coherent, "compatible"), "shared-dma-pool");
        EXPECT_TRUE(t.has(coherent, "no-map"));
        // 512 KiB is 0x80000, so this region starts where the coherent one ends and itself ends at
        // 0x13f00000, which may not lie above mini_base.
        EXPECT_EQ(t.cells(bounce, "reg"), (std::vector<uint32_t>{0x13e80000, 512 * 1024}));
        EXPECT_FALSE(t.has(bounce, "no-map")) << "the bounce pool goes through the linear map";
        EXPECT_LE(0x13e80000u + 512 * 1024, mini_base);
    }
}

TEST(devtree, sysrq_reset_sequence_node_only_when_asked_for)
{
    tree plain;
    ASSERT_EQ(plain.err, "");
    EXPECT_LT(plain.path("/chosen/vorel,sysrq-reset-seq"), 0);
    boot_options o;
    o.sysrq_reset_seq = true;
    o.sysrq_reset_keys = {30, 48, 46};
    // A separate flag says whether there is a timeout; the 250 stays set when the flag is cleared
    // below, and must then not reach the tree.
    o.sysrq_reset_has_timeout = true;
    o.sysrq_reset_timeout_ms = 250;
    tree t(o);
    ASSERT_EQ(t.err, "");
    int n = t.path("/chosen/vorel,sysrq-reset-seq");
    ASSERT_GE(n, 0);
    EXPECT_EQ(t.cells(n, "keyset"), (std::vector<uint32_t>{30, 48, 46}));
    EXPECT_EQ(t.u32(n, "timeout-ms"), 250u);
    o.sysrq_reset_has_timeout = false;
    tree no_time(o);
    // Looked up again because a node offset holds only for the blob it came from.
    n = no_time.path("/chosen/vorel,sysrq-reset-seq");
    ASSERT_GE(n, 0);
    EXPECT_FALSE(no_time.has(n, "timeout-ms"));
}

TEST(devtree, the_rng_seed_goes_to_chosen_as_given)
{
    boot_options o;
    // Nine bytes, deliberately no multiple of four: read as cells, the last byte would be lost, so
    // the property is fetched raw below.
    o.rng_seed = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe};
    tree t(o);
    ASSERT_EQ(t.err, "");
    int chosen = t.path("/chosen");
    ASSERT_GE(chosen, 0);
    int len = 0;
    auto *p = static_cast<const uint8_t *>(fdt_getprop(t.fdt(), chosen, "rng-seed", &len));
    ASSERT_NE(p, nullptr);
    // Compares the length as well as the bytes, so padding or a cut would fail.
    EXPECT_EQ(std::vector<uint8_t>(p, p + len), o.rng_seed);
}
