// Boot-memory services the early boot calls, under the boot-memory list's own names.  Until
// the boot-memory allocator is part of the kernel, the console image carries a small interim
// version of these (arch/powerpc/kernel/interim_memblock_target.cpp): a list of memory
// banks and one of reservations, allocation top-down below the current limit.
#pragma once

#include <vorel/jump_label.h>
#include <vorel/types.h>

namespace vorel {


constexpr phys_addr_t MEMBLOCK_ALLOC_ACCESSIBLE = 0;
constexpr int NUMA_NO_NODE = -1;

int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
void memblock_enforce_memory_limit(phys_addr_t limit);
void memblock_set_current_limit(phys_addr_t limit);
void memblock_allow_resize();
void memblock_dump_all();
phys_addr_t memblock_phys_mem_size();
phys_addr_t memblock_end_of_DRAM();
bool memblock_is_memory(phys_addr_t addr);
bool memblock_overlaps_region_reserved(phys_addr_t base, phys_addr_t size);
void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                 phys_addr_t max_addr, int nid);
void *__memblock_alloc_or_panic(phys_addr_t size, phys_addr_t align, const char *func);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);

// Memory ranges in address order: index i, or false past the last one.
bool memblock_memory_range(unsigned i, phys_addr_t *start, phys_addr_t *end);

} // namespace vorel
