// Reserved memory from the boot device tree's "/reserved-memory" node
// (drivers/of/of_reserved_mem.cpp): static regions ("reg") reserved or marked no-map in boot
// memory, dynamic ones ("size") allocated from it, and the table of recorded regions that
// drivers look up.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct reserved_mem_ops;
struct device;

struct reserved_mem {
    const char *name;
    const reserved_mem_ops *ops;
    phys_addr_t base;
    phys_addr_t size;
    void *priv;
};

// What a region type does with its regions; -ENODEV from the node calls means "not mine".
struct reserved_mem_ops {
    int (*node_validate)(unsigned long node, phys_addr_t *align);
    int (*node_fixup)(unsigned long node, phys_addr_t base, phys_addr_t size);
    int (*node_init)(unsigned long node, reserved_mem *rmem);
    int (*device_init)(reserved_mem *rmem, device *dev);
    void (*device_release)(reserved_mem *rmem, device *dev);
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

// Hands the idx-th "memory-region" of np (or the one named in "memory-region-names") to the
// device through its type's device init: 0 (also for a disabled region, which is left alone)
// or an error; the device's regions are given back by of_reserved_mem_device_release.
int of_reserved_mem_device_init_by_idx(device *dev, device_node *np, int idx);
int of_reserved_mem_device_init_by_name(device *dev, device_node *np, const char *name);
void of_reserved_mem_device_release(device *dev);

} // namespace vorel
