// Mappings of physical ranges into kernel space: the I/O remappers (the architecture's ioremap
// family over the generic layer, mm/ioremap.cpp) and memremap (mm/memremap.cpp).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct device;
struct device_node;
struct resource;

// Maps [phys, phys + size) with the PTE protection prot in the vmalloc range; NULL when the
// slab allocator is not up yet, the range is empty or wraps, or no space or memory is left.
void *generic_ioremap_prot(phys_addr_t phys_addr, size_t size, u32 prot);
void generic_iounmap(volatile void *addr);

// The architecture's front end (arch/powerpc/mm/ioremap.cpp): RAM is refused, ranges a block
// translation covers are reused, early calls map below the I/O-remap bottom.
constexpr u32 PAGE_IOREMAP_PROT = 0x5ad;   // uncached, guarded
constexpr u32 PAGE_IOREMAP_WC = 0x5a5;     // uncached, not guarded
constexpr u32 PAGE_IOREMAP_COHERENT = 0x595; // cached, coherent
constexpr u32 PAGE_IOREMAP_WT = 0x5d5;     // write-through, coherent
void *ioremap(phys_addr_t addr, unsigned long size);
void *ioremap_wc(phys_addr_t addr, unsigned long size);
void *ioremap_coherent(phys_addr_t addr, unsigned long size);
void *ioremap_wt(phys_addr_t addr, unsigned long size);
void *ioremap_prot(phys_addr_t addr, size_t size, u32 prot);
void *__ioremap_caller(phys_addr_t addr, unsigned long size, u32 prot, const void *caller);
int early_ioremap_range(unsigned long ea, phys_addr_t pa, unsigned long size, u32 prot);
void iounmap(volatile void *addr);

// memremap: the direct map when the range is RAM and write-back is acceptable, else a
// write-through or write-combining I/O mapping.
constexpr unsigned long MEMREMAP_WB = 0x1;
constexpr unsigned long MEMREMAP_WT = 0x2;
constexpr unsigned long MEMREMAP_WC = 0x4;
void *memremap(phys_addr_t offset, size_t size, unsigned long flags);
void memunmap(void *addr);
// The same kept by a device: unmapped when its driver unbinds.  The address, or an error
// pointer (-ENOMEM for the record, -ENXIO when memremap fails); devm_memunmap ends it early.
void *devm_memremap(device *dev, phys_addr_t offset, size_t size, unsigned long flags);
void devm_memunmap(device *dev, void *addr);
void devm_memremap_release(device *dev, void *res);
int devm_memremap_match(device *dev, void *res, void *match_data);

// Word copies to and from device memory (lib/iomap_copy.cpp): count 32-bit words (2 * count
// for the 64-bit form), one single 32-bit load and store at a time, in ascending order.
void __iowrite32_copy(void *to, const void *from, size_t count);
void __ioread32_copy(void *to, const void *from, size_t count);
void __iowrite64_copy(void *to, const void *from, size_t count);
// Port mappings: a port's address is its number in this build; unmapping does nothing.
void *ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void *addr);

// Managed mappings (lib/devres.cpp), undone when the device's driver unbinds.  The plain forms
// give the address or NULL (the uncached form always NULL: this build has no such mapping);
// the resource forms claim the memory region for the device first and give an error pointer
// on failure ("invalid resource" -EINVAL for anything but memory, -EBUSY for a claimed range).
void *devm_ioremap(device *dev, resource_size_t offset, resource_size_t size);
void *devm_ioremap_uc(device *dev, resource_size_t offset, resource_size_t size);
void *devm_ioremap_wc(device *dev, resource_size_t offset, resource_size_t size);
void *devm_ioremap_resource(device *dev, const resource *res);
void *devm_ioremap_resource_wc(device *dev, const resource *res);
// The index-th "reg" range of node, mapped as devm_ioremap_resource does; size gets its size.
void *devm_of_iomap(device *dev, const device_node *node, int index, resource_size_t *size);
// Undo one managed mapping at once; a warning when addr was not mapped so.
void devm_iounmap(device *dev, void *addr);
void *devm_ioport_map(device *dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(device *dev, void *addr);
// Write-combining reservations: no memory-type registers here, only their managed records.
int devm_arch_phys_wc_add(device *dev, unsigned long base, unsigned long size);
int devm_arch_io_reserve_memtype_wc(device *dev, resource_size_t start, resource_size_t size);

} // namespace vorel
