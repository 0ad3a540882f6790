// Reserved memory from the boot device tree's "/reserved-memory" node
// (drivers/of/of_reserved_mem.cpp): static regions ("reg") reserved or marked no-map in boot
// memory, dynamic ones ("size") allocated from it, and the table of recorded regions that
// drivers look up.
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

struct reserved_mem;
struct device;

// What a region type does with its regions (absent slots are null): check a node before its
// memory is reserved (it may raise the alignment), adjust after, make the region ready when it
// is recorded, and attach the region to a device or detach it.  -ENODEV from the first three
// means the type does not handle the node and the next type is tried.
struct reserved_mem_ops {
    int (*node_validate)(unsigned long node, phys_addr_t *align);
    int (*node_fixup)(unsigned long node, phys_addr_t base, phys_addr_t size);
    int (*node_init)(unsigned long node, reserved_mem *rmem);
    int (*device_init)(reserved_mem *rmem, device *dev);
    void (*device_release)(reserved_mem *rmem, device *dev);
};

// A region type, matched by the compatible strings of the region's node.
struct reserved_mem_type {
    const char *compatible;
    const reserved_mem_ops *ops;
};
// The kernel's region types, each registered by its owner with RESERVED_MEM_TYPE (a table in
// its own section, so that a program linking only the scan does not take the types' code).
extern "C" const reserved_mem_type __start_reserved_mem_types[], __stop_reserved_mem_types[];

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

// Hands the idx-th "memory-region" of np (or the one named in "memory-region-names") to the
// device through its type's device init: 0 (also for a disabled region, which is left alone)
// or an error; the device's regions are given back by of_reserved_mem_device_release.
int of_reserved_mem_device_init_by_idx(device *dev, device_node *np, int idx);
int of_reserved_mem_device_init_by_name(device *dev, device_node *np, const char *name);
void of_reserved_mem_device_release(device *dev);

} // namespace vorel

#define RESERVED_MEM_TYPE(name, compat, ops_record)                                                \
    static const ::vorel::reserved_mem_type reserved_mem_type_##name __used                        \
        __section("reserved_mem_types") __aligned(4) = {compat, &(ops_record)}
