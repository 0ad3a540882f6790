// Reserved memory from the boot device tree's "/reserved-memory" node
// (drivers/of/of_reserved_mem.cpp): static regions ("reg") reserved or marked no-map in boot
// memory, dynamic ones ("size") allocated from it, and the table of recorded regions that
// drivers look up.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct reserved_mem_ops;

struct reserved_mem {
    const char *name;
    const reserved_mem_ops *ops;
    phys_addr_t base;
    phys_addr_t size;
    void *priv;
};

constexpr int MAX_RESERVED_REGIONS = 64;

extern reserved_mem *reserved_mem_table;
extern int reserved_mem_count;
extern int reserved_mem_limit;

// The early scan: 0, -ENODEV without "/reserved-memory", -EINVAL for an unsupported node.
int fdt_scan_reserved_mem();
// At unflattening: the table moves to boot memory, the static regions of one "reg" entry are
// recorded and overlaps between recorded regions reported.
void fdt_scan_reserved_mem_late();

struct device_node;
struct resource;
// The record of a region node (by its name after the last '/'), or null.
reserved_mem *of_reserved_mem_lookup(const device_node *np);
// The idx-th "memory-region" of np as a memory resource: 0, -EINVAL or -ENODEV.
int of_reserved_mem_region_to_resource(const device_node *np, unsigned int idx, resource *res);
int of_reserved_mem_region_to_resource_byname(const device_node *np, const char *name, resource *res);
int of_reserved_mem_region_count(const device_node *np);

} // namespace vorel
