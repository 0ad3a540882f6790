// Boot memory: two sorted lists of physical ranges, the RAM the firmware reports ("memory") and
// the ranges in use ("reserved"), from which every allocation before the page allocator is
// carved.  Regions of a list are sorted by base, never overlap, and touching neighbours with
// equal flags are one region; a list's total_bytes is the sum of its sizes.  The lists are
// global, used single-threaded at boot, and take no lock.
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

// Region flags.
constexpr u32 MEMBLOCK_NONE = 0x0;
constexpr u32 MEMBLOCK_HOTPLUG = 0x1;
constexpr u32 MEMBLOCK_MIRROR = 0x2;
constexpr u32 MEMBLOCK_NOMAP = 0x4;
constexpr u32 MEMBLOCK_DRIVER_MANAGED = 0x8;
constexpr u32 MEMBLOCK_RSRV_NOINIT = 0x10;
constexpr u32 MEMBLOCK_RSRV_KERN = 0x20;
constexpr u32 MEMBLOCK_KHO_SCRATCH = 0x40;

struct memblock_extent {
    phys_addr_t base;
    phys_addr_t size;
    u32 flags;
};
static_assert(sizeof(memblock_extent) == 12);

struct memblock_list {
    unsigned long count;    // regions in use
    unsigned long capacity; // entries the array holds
    phys_addr_t total_bytes;
    memblock_extent *regions;
    const char *name; // "memory" or "reserved"
};

struct memblock_state {
    bool alloc_upward;       // false: allocations are taken from the top of the window down
    phys_addr_t alloc_limit; // highest address early allocations may use
    memblock_list memory;
    memblock_list reserved;
};

constexpr unsigned long INIT_MEMBLOCK_REGIONS = 128;
constexpr phys_addr_t PHYS_ADDR_MAX = ~phys_addr_t(0);
constexpr int NUMA_NO_NODE = -1;
constexpr int MAX_NUMNODES = 1;

// Window ends: 0 and 1 mean "up to alloc_limit" (1 without leak tracking); all ones anywhere.
constexpr phys_addr_t MEMBLOCK_ALLOC_ACCESSIBLE = 0;
constexpr phys_addr_t MEMBLOCK_ALLOC_NOLEAKTRACE = 1;
constexpr phys_addr_t MEMBLOCK_ALLOC_ANYWHERE = PHYS_ADDR_MAX;
constexpr phys_addr_t MEMBLOCK_LOW_LIMIT = 0;
constexpr phys_addr_t SMP_CACHE_BYTES = 32;

extern memblock_state memblock;
extern memblock_extent memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS];
extern memblock_extent memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS];
extern int memblock_verbose;
extern bool memblock_resizable;
extern bool memblock_memory_in_slab;
extern bool memblock_reserved_in_slab;
extern bool system_has_some_mirror; // the has-mirror flag

// Adding, removing and flags: 0 or -ENOMEM.
int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid, u32 flags);
int __memblock_reserve(phys_addr_t base, phys_addr_t size, int nid, u32 flags);
inline int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
    return __memblock_reserve(base, size, NUMA_NO_NODE, MEMBLOCK_NONE);
}
inline int memblock_reserve_kern(phys_addr_t base, phys_addr_t size)
{
    return __memblock_reserve(base, size, NUMA_NO_NODE, MEMBLOCK_RSRV_KERN);
}
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_phys_free(phys_addr_t base, phys_addr_t size);
void memblock_free(void *ptr, size_t size);
int memblock_setclr_flag(memblock_list *type, phys_addr_t base, phys_addr_t size, int set, u32 flag);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size);
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size);
int memblock_clear_nomap(phys_addr_t base, phys_addr_t size);
int memblock_reserved_mark_noinit(phys_addr_t base, phys_addr_t size);
int memblock_reserved_mark_kern(phys_addr_t base, phys_addr_t size);
int memblock_mark_kho_scratch(phys_addr_t base, phys_addr_t size);
int memblock_clear_kho_scratch(phys_addr_t base, phys_addr_t size);
int memblock_set_node(phys_addr_t base, phys_addr_t size, memblock_list *type, int nid);

// Finding and allocating.
phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                        phys_addr_t end, int nid, u32 flags);
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                     int nid, bool exact_nid);
phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end);
phys_addr_t memblock_phys_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);
inline phys_addr_t memblock_phys_alloc(phys_addr_t size, phys_addr_t align)
{
    return memblock_phys_alloc_range(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE);
}
void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
                             int nid);
void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                 phys_addr_t max_addr, int nid);
void *memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                   phys_addr_t max_addr, int nid);
inline void *memblock_alloc(phys_addr_t size, phys_addr_t align)
{
    return memblock_alloc_try_nid(size, align, MEMBLOCK_LOW_LIMIT, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
}
void *__memblock_alloc_or_panic(phys_addr_t size, phys_addr_t align, const char *func);
#define memblock_alloc_or_panic(size, align) ::vorel::__memblock_alloc_or_panic(size, align, __func__)

// Queries.
phys_addr_t memblock_phys_mem_size();
phys_addr_t memblock_reserved_size();
phys_addr_t memblock_reserved_kern_size(phys_addr_t limit, int nid);
unsigned long memblock_estimated_nr_free_pages();
phys_addr_t memblock_start_of_DRAM();
phys_addr_t memblock_end_of_DRAM();
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_reserved(phys_addr_t addr);
bool memblock_is_map_memory(phys_addr_t addr);
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
bool memblock_overlaps_region(memblock_list *type, phys_addr_t base, phys_addr_t size);
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn);
bool memblock_has_mirror();
phys_addr_t memblock_get_current_limit();
void memblock_set_current_limit(phys_addr_t limit);
void memblock_allow_resize();
inline bool memblock_bottom_up() { return memblock.alloc_upward; }
inline void memblock_set_bottom_up(bool enable) { memblock.alloc_upward = enable; }

// Iteration over list_a minus list_b (list_b may be null).  The cursor starts at 0 (ascending)
// or all ones (descending) and is all ones at the end.
void __next_mem_range(u64 *idx, int nid, u32 flags, memblock_list *type_a, memblock_list *type_b,
                      phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid);
void __next_mem_range_rev(u64 *idx, int nid, u32 flags, memblock_list *type_a, memblock_list *type_b,
                          phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid);
// Memory regions holding at least one whole page, as page-frame bounds; the cursor starts at -1
// and is -1 at the end.
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn, unsigned long *out_end_pfn,
                          int *out_nid);

#define for_each_mem_range(i, p_start, p_end)                                                      \
    for (i = 0, ::vorel::__next_mem_range(&i, ::vorel::NUMA_NO_NODE, ::vorel::MEMBLOCK_NONE,        \
                                          &::vorel::memblock.memory, nullptr, p_start, p_end, nullptr); \
         i != ~u64(0);                                                                             \
         ::vorel::__next_mem_range(&i, ::vorel::NUMA_NO_NODE, ::vorel::MEMBLOCK_NONE,               \
                                   &::vorel::memblock.memory, nullptr, p_start, p_end, nullptr))
#define for_each_free_mem_range(i, nid, flags, p_start, p_end, p_nid)                              \
    for (i = 0, ::vorel::__next_mem_range(&i, nid, flags, &::vorel::memblock.memory,                \
                                          &::vorel::memblock.reserved, p_start, p_end, p_nid);      \
         i != ~u64(0);                                                                             \
         ::vorel::__next_mem_range(&i, nid, flags, &::vorel::memblock.memory,                       \
                                   &::vorel::memblock.reserved, p_start, p_end, p_nid))
#define for_each_free_mem_range_reverse(i, nid, flags, p_start, p_end, p_nid)                      \
    for (i = ~u64(0), ::vorel::__next_mem_range_rev(&i, nid, flags, &::vorel::memblock.memory,      \
                                                    &::vorel::memblock.reserved, p_start, p_end,    \
                                                    p_nid);                                         \
         i != ~u64(0);                                                                             \
         ::vorel::__next_mem_range_rev(&i, nid, flags, &::vorel::memblock.memory,                   \
                                       &::vorel::memblock.reserved, p_start, p_end, p_nid))
#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid)                                      \
    for (i = -1, ::vorel::__next_mem_pfn_range(&i, nid, p_start, p_end, p_nid); i >= 0;              \
         ::vorel::__next_mem_pfn_range(&i, nid, p_start, p_end, p_nid))

// Limits.
void memblock_enforce_memory_limit(phys_addr_t limit);
void memblock_mem_limit_remove_map(phys_addr_t limit);
void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size);
void memblock_trim_memory(phys_addr_t align);

// Removes [base, base + size) from a list, splitting regions at its ends.
int memblock_remove_range(memblock_list *type, phys_addr_t base, phys_addr_t size);

// Named reservations from "reserve_mem=size:align:name" (mm/memblock_reserve_mem.cpp).
constexpr int RESERVE_MEM_MAX_ENTRIES = 8;
constexpr int RESERVE_MEM_NAME_SIZE = 16;
struct reserve_mem_table {
    char name[RESERVE_MEM_NAME_SIZE];
    phys_addr_t start;
    phys_addr_t size; // 0 once released
};
extern reserve_mem_table named_reserves[RESERVE_MEM_MAX_ENTRIES];
extern int named_reserves_count;
int reserve_mem(char *p);
int reserve_mem_find_by_name(const char *name, phys_addr_t *start, phys_addr_t *size);
int reserve_mem_release_by_name(const char *name);

// The "memblock" boot option: "debug" turns on memblock_verbose.
int early_memblock(char *p);

// Report (only with memblock_verbose).
void memblock_dump_all();

// Hand-over to the page allocator (mm/memblock_free_all.cpp).
void memblock_free_all();
unsigned long __free_reserved_area(phys_addr_t start, phys_addr_t end, int poison);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);

} // namespace vorel
