// The device tree on the console: start-up unflattened the boot loader's blob; the routine
// checks every node and property against libfdt's own reading of the blob, then prints each
// device node under the Hollywood bus with its translated "reg" and its interrupt parent, the phandle
// lookups, a match-table pick and the alias-free path rules, one line each for the system test.
// Then each device's "reg" as a resource, whether its interrupt defers (the machine's own
// controllers exist from the boot), the controllers brought up by of_irq_init (a domain each)
// and each interrupt mapped.  The flat accessors read the blob in place: machine match, phandles
// and each device's address translated from the blob.
#include "image_test.h"

#include <vorel/errno.h>
#include <vorel/io.h>
#include <vorel/irqdomain.h>
#include <vorel/libfdt.h>
#include <vorel/of.h>
#include <vorel/of_address.h>
#include <vorel/of_fdt.h>
#include <vorel/of_irq.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// The blob's nodes in order against the unflattened tree's pre-order walk.
int compare_with_blob(int *nodes, int *props)
{
    const void *blob = boot_fdt;
    int depth = 0;
    device_node *np = nullptr;
    *nodes = *props = 0;
    for (int off = 0; off >= 0 && depth >= 0; off = fdt_next_node(blob, off, &depth)) {
        np = of_find_all_nodes(np);
        IMAGE_CHECK(np);
        IMAGE_CHECK(!strcmp(np->full_name, fdt_get_name(blob, off, nullptr)));
        IMAGE_CHECK(np->phandle == fdt_get_phandle(blob, off));
        property *pp = np->properties;
        for (int p = fdt_first_property_offset(blob, off); p >= 0; p = fdt_next_property_offset(blob, p)) {
            const char *name;
            int len;
            const void *val = fdt_getprop_by_offset(blob, p, &name, &len);
            IMAGE_CHECK(pp && !strcmp(pp->name, name) && pp->length == len && pp->value == val);
            pp = pp->next;
            ++*props;
        }
        // The blob has no "name" properties: each node's is synthesized last.
        IMAGE_CHECK(pp && !strcmp(pp->name, "name") && !pp->next && !strcmp(np->name, static_cast<char *>(pp->value)));
        ++*nodes;
    }
    IMAGE_CHECK(!of_find_all_nodes(np));
    return 0;
}

// The controllers of_irq_init brought up, in order; each gets a linear domain on its node.
device_node *irq_init_order[8];
int irq_init_count;
const irq_domain_ops image_intc_ops = {
    .match = nullptr,
    .select = nullptr,
    .map = [](irq_domain *, unsigned int, unsigned long) { return 0; },
    .unmap = nullptr,
    .xlate = irq_domain_xlate_onetwocell,
};
int image_intc_init(device_node *np, device_node *parent)
{
    if (irq_init_count == int(ARRAY_SIZE(irq_init_order)))
        return -ENOSPC;
    irq_init_order[irq_init_count++] = np;
    return irq_domain_create_linear(of_fwnode_handle(np), 32, &image_intc_ops, nullptr) ? 0 : -ENOMEM;
}

int irq_translation()
{
    char path[128], ppath[128];
    device_node *bus = of_find_compatible_node(nullptr, nullptr, "nintendo,hollywood");
    IMAGE_CHECK(bus);
    int deferred = 0, with_irq = 0;
    for (device_node *np = of_get_next_child(bus, nullptr); np; np = of_get_next_child(bus, np)) {
        resource r;
        IMAGE_CHECK(of_address_to_resource(np, 0, &r) == 0);
        of_node_path(np, path, sizeof path);
        printk("image-test: of: resource %s [%08x-%08x] flags 0x%lx %s\n", path, r.start, r.end, r.flags, r.name);
        if (of_irq_count(np)) {
            with_irq++;
            deferred += of_irq_get(np, 0) == -EPROBE_DEFER;
        }
    }
    printk("image-test: of: %d of %d interrupts deferred before their domains\n", deferred, with_irq);
    static const of_device_id intc_matches[] = {
        {.compatible = "nintendo,flipper-pic", .data = reinterpret_cast<const void *>(image_intc_init)},
        {.compatible = "nintendo,hollywood-pic", .data = reinterpret_cast<const void *>(image_intc_init)},
        {.compatible = "nintendo,hollywood-gpio", .data = reinterpret_cast<const void *>(image_intc_init)},
        {},
    };
    of_irq_init(intc_matches);
    for (int i = 0; i < irq_init_count; i++) {
        of_node_path(irq_init_order[i], path, sizeof path);
        printk("image-test: of: of_irq_init %d %s\n", i, path);
    }
    for (device_node *np = of_get_next_child(bus, nullptr); np; np = of_get_next_child(bus, np)) {
        if (!of_irq_count(np))
            continue;
        int virq = of_irq_get(np, 0);
        IMAGE_CHECK(virq > 0 && unsigned(virq) == irq_of_parse_and_map(np, 0));
        irq_data *d = irq_get_irq_data(unsigned(virq));
        IMAGE_CHECK(d && d->domain && d->domain->fwnode);
        device_node *ctrl = container_of(d->domain->fwnode, device_node, fwnode);
        of_node_path(np, path, sizeof path);
        of_node_path(ctrl, ppath, sizeof ppath);
        printk("image-test: of: %s interrupt hwirq %lu on %s\n", path, d->hwirq, ppath);
    }
    // The blob read in place gives the same addresses, and the tree no interrupt affinity.
    for (device_node *np = of_get_next_child(bus, nullptr); np; np = of_get_next_child(bus, np)) {
        of_node_path(np, path, sizeof path);
        int off = fdt_path_offset(boot_fdt, path);
        IMAGE_CHECK(off > 0 && of_get_flat_dt_phandle(unsigned(off)) == np->phandle);
        u64 flat = of_flat_dt_translate_address(unsigned(off));
        IMAGE_CHECK(flat != OF_BAD_ADDR);
        printk("image-test: of: flat %s reg 0x%08x\n", path, u32(flat));
        IMAGE_CHECK(!of_irq_count(np) || !of_irq_get_affinity(np, 0));
    }
    // The GPIO block's registers map; it has no second "reg" entry.
    device_node *gpio = of_find_compatible_node(nullptr, nullptr, "nintendo,hollywood-gpio");
    void *regs = of_iomap(gpio, 0);
    IMAGE_CHECK(regs && !of_iomap(gpio, 1));
    iounmap(regs);
    return 0;
}

} // namespace

IMAGE_TEST(of)
{
    IMAGE_CHECK(of_root && boot_fdt);
    int nodes, props;
    if (compare_with_blob(&nodes, &props))
        return 1;
    printk("image-test: of: %d nodes, %d properties as the blob has them\n", nodes, props);

    const char *model;
    IMAGE_CHECK(!of_machine_read_model(&model));
    static const char *const wii[] = {"nintendo,wii", nullptr};
    printk("image-test: of: model %s, machine match %d\n", model, of_machine_compatible_match(wii));

    // The flat blob's machine match: the better-scoring machine wins.
    static const char *const cube_compat[] = {"nintendo,gamecube", nullptr};
    static const char *const wii_compat[] = {"nintendo,wii", nullptr};
    struct machine {
        const char *name;
        const char *const *compat;
    };
    static const machine machines[] = {{"gamecube", cube_compat}, {"wii", wii_compat}};
    static unsigned next_machine;
    next_machine = 0;
    auto next = [](const char *const **compat) -> const void * {
        if (next_machine == ARRAY_SIZE(machines))
            return nullptr;
        *compat = machines[next_machine].compat;
        return &machines[next_machine++];
    };
    auto *picked = static_cast<const machine *>(of_flat_dt_match_machine(nullptr, next));
    IMAGE_CHECK(picked);
    printk("image-test: of: flat machine %s, name %s\n", picked->name, of_flat_dt_get_machine_name());

    char path[128], ppath[128];
    device_node *bus = of_find_compatible_node(nullptr, nullptr, "nintendo,hollywood");
    IMAGE_CHECK(bus);
    for (device_node *np = of_get_next_child(bus, nullptr); np; np = of_get_next_child(bus, np)) {
        // "reg" translated through the bus's "ranges" to the processor's address.
        u64 size64;
        const u32 *reg = of_get_address(np, 0, &size64, nullptr);
        IMAGE_CHECK(reg);
        u64 base64 = of_translate_address(np, reg);
        IMAGE_CHECK(base64 != OF_BAD_ADDR);
        u32 base = u32(base64), size = u32(size64);
        const char *compat;
        IMAGE_CHECK(!of_property_read_string(np, "compatible", &compat));
        of_node_path(np, path, sizeof path);
        // The path leads back to the node.
        IMAGE_CHECK(of_find_node_by_path(path) == np);
        u32 irq;
        device_node *parent = of_parse_phandle(np, "interrupt-parent", 0);
        if (parent && !of_property_read_u32(np, "interrupts", &irq)) {
            of_node_path(parent, ppath, sizeof ppath);
            printk("image-test: of: %s %s reg 0x%08x 0x%x irq %u on %s\n", path, compat, base, size, irq, ppath);
        } else {
            printk("image-test: of: %s %s reg 0x%08x 0x%x\n", path, compat, base, size);
        }
    }

    // Phandles: the cache line's next level, and a miss.
    device_node *cpu = of_find_node_by_type(nullptr, "cpu");
    IMAGE_CHECK(cpu);
    device_node *l2 = of_parse_phandle(cpu, "next-level-cache", 0);
    IMAGE_CHECK(l2 && of_find_node_by_phandle(l2->phandle) == l2 && !of_find_node_by_phandle(0x7fff));
    of_node_path(l2, path, sizeof path);
    printk("image-test: of: next-level-cache %s phandle %u\n", path, l2->phandle);

    // A match table: a name-only entry loses to a compatible one.
    static const of_device_id matches[] = {
        {.name = "gpio"},
        {.compatible = "nintendo,hollywood-gpio", .data = "gpio driver"},
        {},
    };
    const of_device_id *m;
    device_node *gpio = of_find_matching_node_and_match(nullptr, matches, &m);
    IMAGE_CHECK(gpio && m == &matches[1]);
    const char *fw = gpio->fwnode.ops->get_name(&gpio->fwnode);
    printk("image-test: of: match %s, firmware node %s, available %d\n", static_cast<const char *>(m->data), fw,
           of_device_is_available(gpio));

    // A path with options, and a component without its unit address that finds nothing.
    const char *opts;
    of_node_path(gpio, path, sizeof path);
    strlcat(path, ":115200", sizeof path);
    IMAGE_CHECK(of_find_node_opts_by_path(path, &opts) == gpio && !strcmp(opts, "115200"));
    IMAGE_CHECK(!of_find_node_by_path("/cpus/cpu"));
    printk("image-test: of: options %s, /cpus/cpu finds nothing, chosen %s\n", opts,
           of_chosen ? of_chosen->full_name : "none");
    return irq_translation();
}

} // namespace vorel
