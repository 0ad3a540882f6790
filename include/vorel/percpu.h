// The per-CPU allocator: one copy of a small object per possible CPU behind one handle.  With
// one CPU a handle is the address of that CPU's copy.
#pragma once

#include <vorel/types.h>

namespace vorel {

constexpr size_t PCPU_MIN_ALLOC_SIZE = 4;
constexpr size_t PCPU_MIN_UNIT_SIZE = 32768;
constexpr size_t PERCPU_DYNAMIC_EARLY_SIZE = 20480;

void *pcpu_alloc_noprof(size_t size, size_t align, bool reserved, gfp_t gfp);
void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void *__alloc_percpu(size_t size, size_t align);
void *__alloc_reserved_percpu(size_t size, size_t align);
void free_percpu(void *handle);
phys_addr_t per_cpu_ptr_to_phys(void *addr);
bool is_kernel_percpu_address(unsigned long addr);
bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr);
unsigned long pcpu_nr_pages();
void setup_per_cpu_areas();
int percpu_enable_async();

} // namespace vorel
