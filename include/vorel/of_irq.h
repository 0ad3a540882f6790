// Device-tree interrupts (drivers/of/irq.cpp): the interrupt parent of a node, its specifiers
// followed through "interrupt-map" nexus nodes to their controller, their mapping to interrupt
// numbers through the controller's domain, and the bring-up of controllers parents first.
#pragma once

#include <vorel/ioport.h>
#include <vorel/of.h>

namespace vorel {

struct cpumask;
struct device;
struct irq_domain;

device_node *of_irq_find_parent(device_node *child);
// The index-th interrupt of a node, as its controller sees it: 0 or a negative error.
int of_irq_parse_one(device_node *device, int index, of_phandle_args *out_irq);
// Follows a specifier through the nexus maps above it to its controller.
int of_irq_parse_raw(const u32 *addr, of_phandle_args *out_irq);
const u32 *of_irq_parse_imap_parent(const u32 *imap, int len, of_phandle_args *out_irq);
// The interrupt number, or 0 when the specifier does not parse.
unsigned int irq_of_parse_and_map(device_node *dev, int index);
// The interrupt number, the parse error, or -EPROBE_DEFER before the controller's domain exists.
int of_irq_get(device_node *dev, int index);
int of_irq_get_byname(device_node *dev, const char *name);
int of_irq_count(device_node *dev);
int of_irq_to_resource(device_node *dev, int index, resource *r);
int of_irq_to_resource_table(device_node *dev, resource *res, int nr_irqs);

// A walk over "interrupt-map" entries.
struct of_imap_parser {
    device_node *node;
    const u32 *imap, *imap_end;
    u32 parent_offset;
};
struct of_imap_item {
    of_phandle_args parent_args;
    u32 child_imap_count;
    u32 child_imap[16];
};
int of_imap_parser_init(of_imap_parser *parser, device_node *node, of_imap_item *item);
of_imap_item *of_imap_parser_one(of_imap_parser *parser, of_imap_item *item);

// Brings up the available interrupt controllers matching the table, each parent before its
// children; a match's data is its init function.
// The CPUs an interrupt is bound to by the tree: none on this machine (null).
const cpumask *of_irq_get_affinity(device_node *dev, int index);

// MSI: the first domain of "msi-parent"'s providers for a bus token; configuration (nothing is
// configured from the tree here); an id translated through "msi-map" by the device or its
// nearest parent that maps it, or agreed by a cell-less "msi-parent"; the domain "msi-map"
// sends an id to.
irq_domain *of_msi_get_domain(device *dev, const device_node *np, int token);
void of_msi_configure(device *dev, const device_node *np);
u32 of_msi_xlate(device *dev, device_node **msi_np, u32 id_in);
irq_domain *of_msi_map_get_device_domain(device *dev, u32 id, int token);

using of_irq_init_cb_t = int (*)(device_node *, device_node *);
void of_irq_init(const of_device_id *matches);

} // namespace vorel
