// The console's flattened device tree, generated from the machine table with libfdt.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

extern "C" {
#include <libfdt.h>
}

#include "sim/machine/loader.h"

namespace sim {

namespace {

// phandles: the two interrupt controllers and the L2 cache first, then every node a property
// refers to, numbered in table order (device windows, tree nodes, reserved regions).
enum : uint32_t { PHANDLE_FLIPPER_PIC = 1, PHANDLE_HOLLYWOOD_PIC = 2, PHANDLE_L2 = 3, PHANDLE_FIRST_FREE = 4 };

// The id of the tree node carrying MINI's "infohdr".
constexpr const char *mini_node_id = "mini-ipc";

// Thin wrapper over libfdt's sequential-write calls. Those calls append to one buffer, so the
// order of calls is the order in the blob, and the format wants a node's properties before its
// subnodes. The builders below ignore results; build_device_tree looks at err once, after the last
// call.
struct writer {
    void *fdt;
    int err = 0;

    void check(int r)
    {
        // Keeps only the first failure. Writing goes on after it, and the errors that follow are
        // usually just its consequences.
        if (r < 0 && !err)
            err = r;
    }
    void begin(const char *name) { check(fdt_begin_node(fdt, name)); }
    void begin(const char *name, uint32_t unit)
    {
        // The unit address is lower-case hex without 0x, as node names want it: begin("memory", 0)
        // opens "memory@0".
        char b[64];
        snprintf(b, sizeof b, "%s@%x", name, unit);
        begin(b);
    }
    void end() { check(fdt_end_node(fdt)); }
    void str(const char *name, const char *v) { check(fdt_property_string(fdt, name, v)); }
    void u32(const char *name, uint32_t v) { check(fdt_property_u32(fdt, name, v)); }
    // A property without a value, whose mere presence is the information, such as "no-map".
    void empty(const char *name) { check(fdt_property(fdt, name, nullptr, 0)); }
    void bytes(const char *name, const uint8_t *v, size_t n) { check(fdt_property(fdt, name, v, int(n))); }
    void cells(const char *name, std::initializer_list<uint32_t> v) { cells(name, v.begin(), v.size()); }
    void cells(const char *name, const uint32_t *v, size_t n)
    {
        fdt32_t b[32];
        // More than 32 cells becomes a sticky error instead of an overrun of b. For
        // "reserved-ranges", at four cells a region, that means at most eight regions.
        if (n > std::size(b)) {
            check(-FDT_ERR_NOSPACE);
            return;
        }
        // Cells are big-endian in the blob whatever the host's byte order.
        for (size_t i = 0; i < n; i++)
            b[i] = cpu_to_fdt32(v[i]);
        check(fdt_property(fdt, name, b, int(n * 4)));
    }
};

bool referenced(const char *id)
{
    // Only cells of node_props count as references. An "interrupt-parent" written by device_node
    // does not, which is why the interrupt controllers have fixed phandles.
    for (auto &p : node_props)
        for (unsigned i = 0; i < p.count; i++)
            if (p.cells[i].ref && same_name(p.cells[i].ref, id))
                return true;
    return false;
}

bool is_controller(const char *id)
{
    for (const char *c : irq_controller_nodes)
        if (same_name(c, id))
            return true;
    return false;
}

// The phandle of node `id`, 0 when it needs none.
uint32_t phandle(const char *id)
{
    // The index in irq_controller_nodes is the same number that device_window::irq_parent holds.
    for (size_t c = 0; c < std::size(irq_controller_nodes); c++)
        if (same_name(irq_controller_nodes[c], id))
            return c == IRQ_FLIPPER ? PHANDLE_FLIPPER_PIC : PHANDLE_HOLLYWOOD_PIC;
    // Nothing is stored between calls: the numbering is worked out anew from the constant tables
    // each time. So the number written in a node and the one written where it is referred to
    // agree, whichever comes out first.
    std::vector<const char *> ids;
    for (auto &w : device_windows)
        ids.push_back(w.id);
    for (auto &n : tree_nodes)
        ids.push_back(n.id);
    for (auto &r : reserved_regions)
        ids.push_back(r.id);
    uint32_t next = PHANDLE_FIRST_FREE;
    for (const char *other : ids) {
        // Nodes nobody refers to use up no number. With ids A, B, C of which B and C are
        // referenced, A gets 0, B gets 4 and C gets 5.
        if (is_controller(other) || !referenced(other))
            continue;
        if (same_name(other, id))
            return next;
        next++;
    }
    return 0;
}

// The node's properties of the table, then its phandle when something points at it.
void table_props(writer &w, const char *id)
{
    for (auto &p : node_props) {
        if (!same_name(p.node, id))
            continue;
        // A table entry takes one of three forms: a string, no value at all, or cells, tested in
        // that order.
        if (p.text) {
            w.str(p.name, p.text);
        } else if (!p.count) {
            w.empty(p.name);
        } else {
            uint32_t v[prop_max_cells];
            // A cell with a ref is replaced by the phandle of the node it names; the others go out
            // as they stand.
            for (unsigned i = 0; i < p.count; i++)
                v[i] = p.cells[i].ref ? phandle(p.cells[i].ref) : p.cells[i].value;
            w.cells(p.name, v, p.count);
        }
    }
    if (uint32_t ph = phandle(id))
        w.u32("phandle", ph);
}

// The tree nodes under `parent` (nullptr: the root), each with its own children.
void child_nodes(writer &w, const char *parent, uint32_t mini_infohdr)
{
    for (auto &n : tree_nodes) {
        // With no parent given, picks the nodes whose own parent is null; otherwise those that
        // name this parent.
        if (parent ? !n.parent || !same_name(n.parent, parent) : n.parent != nullptr)
            continue;
        w.begin(n.name);
        if (n.compatible)
            w.str("compatible", n.compatible);
        // This address is known only at run time, so it cannot stand in the constant property
        // table.
        if (same_name(n.id, mini_node_id))
            w.u32("infohdr", mini_infohdr);
        // Properties first, then the recursion: once a subnode is open, further properties would
        // land in the wrong place.
        table_props(w, n.id);
        child_nodes(w, n.id, mini_infohdr);
        w.end();
    }
}

void device_node(writer &w, const device_window &d, uint32_t mini_infohdr)
{
    w.begin(d.node, d.base);
    w.str("compatible", d.compatible);
    w.cells("reg", {d.base, d.size});
    // A device without an interrupt gets neither of the two properties.
    if (d.irq_parent != IRQ_NONE) {
        w.u32("interrupts", d.irq);
        w.u32("interrupt-parent", phandle(irq_controller_nodes[d.irq_parent]));
    }
    table_props(w, d.id);
    child_nodes(w, d.id, mini_infohdr);
    w.end();
}

void cpu_nodes(writer &w)
{
    const cpu_figures &c = cpu_table;
    w.begin("cpus");
    w.u32("#address-cells", 1);
    // No size cells, so a CPU's "reg" is a single cell: its number, 0.
    w.u32("#size-cells", 0);
    w.begin("cpu", 0);
    w.str("device_type", "cpu");
    w.u32("reg", 0);
    w.u32("timebase-frequency", c.timebase_frequency);
    w.u32("clock-frequency", c.clock_frequency);
    // Both L1 caches are described by the same figures; the loop yields "d-cache-size",
    // "i-cache-size" and so on.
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
    // Must come before the l2-cache subnode opens. The reference can precede its target because
    // PHANDLE_L2 is a fixed number.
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
    // Closes l2-cache, then cpu@0, then cpus.
    w.end();
    w.end();
    w.end();
}

} // namespace

// Returns an empty string on success, else the reason. On success blob holds exactly the tree,
// which boot_load places by its size.
std::string build_device_tree(const boot_options &opt, uint32_t initrd_start, uint32_t initrd_end,
                              uint32_t mini_infohdr, std::vector<uint8_t> &blob)
{
    if (opt.cmdline.size() > bootargs_max)
        return "command line too long: " + std::to_string(opt.cmdline.size()) + " characters, at most " +
               std::to_string(bootargs_max);
    // The writer keeps a raw pointer into this storage, so blob must not be resized until
    // fdt_finish is done.
    blob.assign(tree_max_size, 0);
    writer w{blob.data()};
    w.check(fdt_create(w.fdt, int(blob.size())));
    // libfdt wants the memory reservation map closed, here with no entries, before the first node.
    w.check(fdt_finish_reservemap(w.fdt));
    // The root node's name is the empty string.
    w.begin("");
    w.str("compatible", "nintendo,wii");
    w.str("model", "nintendo,wii");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    // The reserved regions stay inside the memory node (the kernel's figures span both banks)
    // and are kept out of the kernel's allocators twice: the root's reserved ranges, and the
    // reserved-memory regions, where "no-map" also keeps a region out of the linear map and of
    // System RAM, so that its user maps it as I/O memory (MINI's IPC queues).
    {
        std::vector<uint32_t> rr;
        // Address and size are each written as two cells, high word 0: a region at 0x1000 of
        // 0x2000 bytes gives 0, 0x1000, 0, 0x2000.
        for (auto &r : reserved_regions)
            rr.insert(rr.end(), {0, r.base, 0, r.size});
        w.cells("reserved-ranges", rr.data(), rr.size());
    }
    w.begin("reserved-memory");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    // An empty "ranges" means child addresses equal the parent's.
    w.empty("ranges");
    for (auto &r : reserved_regions) {
        w.begin(r.id, r.base);
        w.cells("reg", {r.base, r.size});
        if (r.no_map)
            w.empty("no-map");
        table_props(w, r.id);
        w.end();
    }
    w.end();

    w.begin("chosen");
    w.str("bootargs", opt.cmdline.c_str());
    // boot_load leaves both addresses 0 when there is no initrd, and then neither property is
    // written.
    if (initrd_end > initrd_start) {
        w.u32("vorel,initrd-start", initrd_start);
        w.u32("vorel,initrd-end", initrd_end);
    }
    if (!opt.rng_seed.empty())
        w.bytes("rng-seed", opt.rng_seed.data(), opt.rng_seed.size());
    if (opt.sysrq_reset_seq) {
        w.begin("vorel,sysrq-reset-seq");
        w.cells("keyset", opt.sysrq_reset_keys.data(), opt.sysrq_reset_keys.size());
        if (opt.sysrq_reset_has_timeout)
            w.u32("timeout-ms", opt.sysrq_reset_timeout_ms);
        w.end();
    }
    w.end();

    // The corrupt settings build a deliberately broken tree: this one and the next leave a whole
    // node out, the last spoils the header.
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
    // Child address, parent address, length. The length runs from the start of the first block to
    // the end of the last, gaps included.
    w.cells("ranges", {lo.base, lo.base, hi.base + hi.size - lo.base});
    for (auto &d : device_windows)
        if (!d.root)
            device_node(w, d, mini_infohdr);
    w.end();

    // Nodes directly under the root; the devices marked root follow, the others having gone under
    // the bus above.
    child_nodes(w, nullptr, mini_infohdr);
    for (auto &d : device_windows)
        if (d.root)
            device_node(w, d, mini_infohdr);

    w.end();
    w.check(fdt_finish(w.fdt));
    if (w.err)
        return std::string("cannot build the device tree: ") + fdt_strerror(w.err);
    // fdt_finish has set the total size in the header; the unused tail of the buffer is cut off
    // here.
    blob.resize(fdt_totalsize(blob.data()));
    // Done last, since fdt_finish writes the magic number itself.
    if (opt.corrupt == tree_corruption::bad_header)
        memset(blob.data(), 0, 4); // the magic number
    return {};
}

} // namespace sim
