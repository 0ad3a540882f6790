// The resource tree's queries of physical memory (kernel/resource.cpp).  Until the tree itself
// exists, the memory root's children are boot memory's RAM regions, each "System RAM" (memory,
// system RAM, busy).
#pragma once

#include <vorel/types.h>

namespace vorel {

constexpr unsigned long IORESOURCE_MEM = 0x00000200;
constexpr unsigned long IORESOURCE_SYSRAM = 0x01000000;
constexpr unsigned long IORESOURCE_BUSY = 0x80000000;
constexpr unsigned long IORESOURCE_SYSTEM_RAM = IORESOURCE_MEM | IORESOURCE_SYSRAM;
constexpr unsigned long IORES_DESC_NONE = 0;

enum { REGION_INTERSECTS, REGION_DISJOINT, REGION_MIXED };

// How [start, start + size) relates to the resources with these flags and description.
int region_intersects(phys_addr_t start, size_t size, unsigned long flags, unsigned long desc);
// True when the page lies in busy System RAM.
bool page_is_ram(unsigned long pfn);

} // namespace vorel
