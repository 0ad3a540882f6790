// Device-tree address translation (drivers/of/address.cpp): the cell counts of a node's "reg",
// its entries, and their translation through the buses' "ranges" to processor addresses (and
// of DMA addresses through "dma-ranges"); resources and mappings of "reg" entries, range lists
// and ID maps.
#pragma once

#include <vorel/ioport.h>
#include <vorel/of.h>

namespace vorel {

constexpr u64 OF_BAD_ADDR = ~0ull;

// A number of `size` big-endian cells (the last 64 bits of it).
u64 of_read_number(const u32 *cell, int size);
int of_n_addr_cells(const device_node *np);
int of_n_size_cells(const device_node *np);
u64 of_translate_address(const device_node *dev, const u32 *in_addr);
const u32 *__of_get_address(const device_node *dev, int index, int bar_no, u64 *size, unsigned *flags);
inline const u32 *of_get_address(const device_node *dev, int index, u64 *size, unsigned *flags)
{
    return __of_get_address(dev, index, -1, size, flags);
}
int of_property_read_reg(const device_node *np, int idx, u64 *addr, u64 *size);
// The first "#address-cells" / "#size-cells" from np up (1 past the root).
int of_bus_n_addr_cells(const device_node *np);
int of_bus_n_size_cells(const device_node *np);

// DMA: the parent a node's DMA goes through ("interconnects" named "dma-mem", else its parent).
device_node *__of_get_dma_parent(const device_node *np);
u64 of_translate_dma_address(const device_node *dev, const u32 *in_addr);
// Whether DMA of the node's device is coherent with the processor's caches.
bool of_dma_is_coherent(const device_node *np);
const u32 *of_translate_dma_region(const device_node *dev, const u32 *prop, phys_addr_t *start, size_t *length);

// The index-th "reg" entry as a memory resource: 0, -EINVAL or -EOVERFLOW.
int of_address_to_resource(const device_node *dev, int index, resource *r);
// A kernel mapping of that entry, or null.
void *of_iomap(const device_node *np, int index);
// Claims the entry in the memory tree, then maps it: the mapping or an error pointer.
void *of_io_request_and_map(const device_node *np, int index, const char *name);

// Range lists of "ranges" / "dma-ranges".
struct of_range_parser {
    const device_node *node;
    const void *bus;
    const u32 *range, *end;
    int na, ns, pna;
    bool dma;
};
struct of_range {
    u64 bus_addr, cpu_addr, parent_bus_addr, size;
    u32 flags;
};
int of_range_parser_init(of_range_parser *parser, const device_node *node);
inline int of_pci_range_parser_init(of_range_parser *parser, const device_node *node)
{
    return of_range_parser_init(parser, node);
}
int of_pci_dma_range_parser_init(of_range_parser *parser, const device_node *node);
// The next range, entries that continue it merged in; null at the end.
of_range *of_pci_range_parser_one(of_range_parser *parser, of_range *range);
int of_pci_range_to_resource(const of_range *range, const device_node *np, resource *res);
int of_range_to_resource(const device_node *np, int index, resource *res);

// A device's DMA windows (dma-mapping.h's bus ranges), closed by a zero-length record.
struct dma_bus_range;
int of_dma_get_range(const device_node *np, const dma_bus_range **map);
phys_addr_t of_dma_get_max_cpu_address(const device_node *np);

// Translates id through an "msi-map"/"iommu-map" style property.
int of_map_id(const device_node *np, u32 id, const char *map_name, const char *map_mask_name, device_node **target,
              u32 *id_out);

} // namespace vorel
