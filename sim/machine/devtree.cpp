// The console's flattened device tree, generated from the machine table with libfdt.
#include <cstdio>
#include <cstring>

extern "C" {
#include <libfdt.h>
}

#include "sim/machine/loader.h"

namespace sim {

namespace {

// phandles of the nodes other nodes point at
enum : uint32_t { PHANDLE_FLIPPER_PIC = 1, PHANDLE_HOLLYWOOD_PIC = 2, PHANDLE_L2 = 3 };

struct writer {
    void *fdt;
    int err = 0;

    void check(int r)
    {
        if (r < 0 && !err)
            err = r;
    }
    void begin(const char *name) { check(fdt_begin_node(fdt, name)); }
    void begin(const char *name, uint32_t unit)
    {
        char b[64];
        snprintf(b, sizeof b, "%s@%x", name, unit);
        begin(b);
    }
    void end() { check(fdt_end_node(fdt)); }
    void str(const char *name, const char *v) { check(fdt_property_string(fdt, name, v)); }
    void u32(const char *name, uint32_t v) { check(fdt_property_u32(fdt, name, v)); }
    void empty(const char *name) { check(fdt_property(fdt, name, nullptr, 0)); }
    void cells(const char *name, std::initializer_list<uint32_t> v)
    {
        fdt32_t b[16];
        int n = 0;
        for (uint32_t x : v)
            b[n++] = cpu_to_fdt32(x);
        check(fdt_property(fdt, name, b, n * 4));
    }
};

uint32_t irq_phandle(irq_ctrl c) { return c == IRQ_FLIPPER ? PHANDLE_FLIPPER_PIC : PHANDLE_HOLLYWOOD_PIC; }

void device_node(writer &w, const device_window &d)
{
    w.begin(d.node, d.base);
    w.str("compatible", d.compatible);
    w.cells("reg", {d.base, d.size});
    if (d.irq_parent != IRQ_NONE) {
        w.u32("interrupts", d.irq);
        w.u32("interrupt-parent", irq_phandle(d.irq_parent));
    }
    for (auto &p : node_props)
        if (!strcmp(p.window, d.id)) {
            if (p.has_value)
                w.u32(p.name, p.value);
            else
                w.empty(p.name);
        }
    if (!strcmp(d.id, irq_controllers[IRQ_FLIPPER])) {
        w.begin("interrupt-controller");
        w.str("compatible", flipper_pic_compatible);
        w.empty("interrupt-controller");
        w.u32("#interrupt-cells", 1);
        w.u32("phandle", PHANDLE_FLIPPER_PIC);
        w.end();
    } else if (!strcmp(d.id, irq_controllers[IRQ_HOLLYWOOD])) {
        w.u32("phandle", PHANDLE_HOLLYWOOD_PIC);
    }
    w.end();
}

void cpu_nodes(writer &w)
{
    const cpu_figures &c = cpu_table;
    w.begin("cpus");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 0);
    w.begin("cpu", 0);
    w.str("device_type", "cpu");
    w.u32("reg", 0);
    w.u32("timebase-frequency", c.timebase_frequency);
    w.u32("clock-frequency", c.clock_frequency);
    for (const char *k : {"d", "i"}) {
        char n[32];
        snprintf(n, sizeof n, "%s-cache-size", k);
        w.u32(n, c.l1_size);
        snprintf(n, sizeof n, "%s-cache-line-size", k);
        w.u32(n, c.l1_line);
        snprintf(n, sizeof n, "%s-cache-block-size", k);
        w.u32(n, c.l1_line);
        snprintf(n, sizeof n, "%s-cache-sets", k);
        w.u32(n, c.l1_sets);
    }
    w.u32("next-level-cache", PHANDLE_L2);
    w.begin("l2-cache");
    w.str("compatible", "cache");
    w.u32("cache-level", 2);
    w.u32("cache-size", c.l2_size);
    w.u32("cache-line-size", c.l2_line);
    w.u32("cache-block-size", c.l2_line);
    w.u32("cache-sets", c.l2_sets);
    w.empty("cache-unified");
    w.u32("phandle", PHANDLE_L2);
    w.end();
    w.end();
    w.end();
}

} // namespace

std::string build_device_tree(const boot_options &opt, uint32_t initrd_start, uint32_t initrd_end,
                              uint32_t mini_infohdr, std::vector<uint8_t> &blob)
{
    if (opt.cmdline.size() > bootargs_max)
        return "command line too long: " + std::to_string(opt.cmdline.size()) + " characters, at most " +
               std::to_string(bootargs_max);
    blob.assign(tree_max_size, 0);
    writer w{blob.data()};
    w.check(fdt_create(w.fdt, int(blob.size())));
    w.check(fdt_finish_reservemap(w.fdt));
    w.begin("");
    w.str("compatible", "nintendo,wii");
    w.str("model", "nintendo,wii");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    // MINI's part of MEM2 stays inside the memory node (the kernel's figures span both banks),
    // and is kept out of the kernel's allocators twice: the root's reserved ranges, and a
    // no-map reserved-memory region, which also keeps it out of the linear map and of System
    // RAM, so that drivers map its IPC queues as I/O memory.
    w.cells("reserved-ranges", {0, mini_base, 0, mini_size});
    w.begin("reserved-memory");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.empty("ranges");
    w.begin("mini", mini_base);
    w.cells("reg", {mini_base, mini_size});
    w.empty("no-map");
    w.end();
    w.end();

    w.begin("chosen");
    w.str("bootargs", opt.cmdline.c_str());
    if (initrd_end > initrd_start) {
        w.u32("vorel,initrd-start", initrd_start);
        w.u32("vorel,initrd-end", initrd_end);
    }
    w.end();

    if (opt.corrupt != tree_corruption::no_memory_node) {
        const mem_bank &m1 = mem_banks[MEM1], &m2 = mem_banks[MEM2];
        w.begin("memory", m1.base);
        w.str("device_type", "memory");
        w.cells("reg", {m1.base, m1.size, m2.base, m2.size});
        w.end();
    }
    if (opt.corrupt != tree_corruption::no_cpu_node)
        cpu_nodes(w);

    // The Hollywood bus spans both register blocks with an identity range.
    const reg_block &lo = reg_blocks[0], &hi = reg_blocks[std::size(reg_blocks) - 1];
    w.begin("hollywood", lo.base);
    w.str("compatible", hollywood_bus_compatible);
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.cells("ranges", {lo.base, lo.base, hi.base + hi.size - lo.base});
    for (auto &d : device_windows)
        if (!d.root)
            device_node(w, d);
    w.end();

    w.begin("mini");
    w.str("compatible", mini_compatible);
    w.u32("infohdr", mini_infohdr);
    w.end();
    for (auto &d : device_windows)
        if (d.root)
            device_node(w, d);

    w.end();
    w.check(fdt_finish(w.fdt));
    if (w.err)
        return std::string("cannot build the device tree: ") + fdt_strerror(w.err);
    blob.resize(fdt_totalsize(blob.data()));
    if (opt.corrupt == tree_corruption::bad_header)
        memset(blob.data(), 0, 4); // the magic number
    return {};
}

} // namespace sim
