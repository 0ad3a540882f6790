// Memory counters: per zone and per node (each mirrored by a global counter), the per-CPU
// event counters, and the memory-map page counts.  One CPU and one node: every counter is
// updated directly.
#pragma once

#include <vorel/atomic.h>
#include <vorel/irqflags.h>
#include <vorel/types.h>

namespace vorel {

struct zone;
struct pglist_data;
struct page;

enum zone_stat_item {
    NR_FREE_PAGES, NR_FREE_PAGES_BLOCKS, NR_ZONE_INACTIVE_ANON, NR_ZONE_ACTIVE_ANON,
    NR_ZONE_INACTIVE_FILE, NR_ZONE_ACTIVE_FILE, NR_ZONE_UNEVICTABLE, NR_ZONE_WRITE_PENDING,
    NR_MLOCK, NR_ZSPAGES, NR_FREE_CMA_PAGES, NR_VM_ZONE_STAT_ITEMS,
};
static_assert(NR_VM_ZONE_STAT_ITEMS == 11);

enum node_stat_item {
    NR_INACTIVE_ANON, NR_ACTIVE_ANON, NR_INACTIVE_FILE, NR_ACTIVE_FILE, NR_UNEVICTABLE,
    NR_SLAB_RECLAIMABLE_B, NR_SLAB_UNRECLAIMABLE_B, NR_ISOLATED_ANON, NR_ISOLATED_FILE,
    WORKINGSET_NODES, WORKINGSET_REFAULT_ANON, WORKINGSET_REFAULT_FILE, WORKINGSET_ACTIVATE_ANON,
    WORKINGSET_ACTIVATE_FILE, WORKINGSET_RESTORE_ANON, WORKINGSET_RESTORE_FILE, WORKINGSET_NODERECLAIM,
    NR_ANON_MAPPED, NR_FILE_MAPPED, NR_FILE_PAGES, NR_FILE_DIRTY, NR_WRITEBACK, NR_SHMEM,
    NR_SHMEM_THPS, NR_SHMEM_PMDMAPPED, NR_FILE_THPS, NR_FILE_PMDMAPPED, NR_ANON_THPS,
    NR_VMSCAN_WRITE, NR_VMSCAN_IMMEDIATE, NR_DIRTIED, NR_WRITTEN, NR_THROTTLED_WRITTEN,
    NR_KERNEL_MISC_RECLAIMABLE, NR_FOLL_PIN_ACQUIRED, NR_FOLL_PIN_RELEASED, NR_VMALLOC,
    NR_KERNEL_STACK_KB, NR_PAGETABLE, NR_SECONDARY_PAGETABLE, NR_SWAPCACHE, PGDEMOTE_KSWAPD,
    PGDEMOTE_DIRECT, PGDEMOTE_KHUGEPAGED, PGDEMOTE_PROACTIVE, PGSTEAL_KSWAPD, PGSTEAL_DIRECT,
    PGSTEAL_KHUGEPAGED, PGSTEAL_PROACTIVE, PGSTEAL_ANON, PGSTEAL_FILE, PGSCAN_KSWAPD, PGSCAN_DIRECT,
    PGSCAN_KHUGEPAGED, PGSCAN_PROACTIVE, PGSCAN_ANON, PGSCAN_FILE, PGREFILL, NR_BALLOON_PAGES,
    NR_KERNEL_FILE_PAGES, NR_GPU_ACTIVE, NR_GPU_RECLAIM, NR_VM_NODE_STAT_ITEMS,
};
static_assert(NR_VM_NODE_STAT_ITEMS == 62);

enum vm_event_item {
    PGPGIN, PGPGOUT, PSWPIN, PSWPOUT, PGALLOC_NORMAL, PGALLOC_MOVABLE, ALLOCSTALL_NORMAL,
    ALLOCSTALL_MOVABLE, PGSKIP_NORMAL, PGSKIP_MOVABLE, PGFREE, PGACTIVATE, PGDEACTIVATE, PGLAZYFREE,
    PGFAULT, PGMAJFAULT, PGLAZYFREED, PGREUSE, PGSCAN_DIRECT_THROTTLE, PGINODESTEAL, SLABS_SCANNED,
    KSWAPD_INODESTEAL, KSWAPD_LOW_WMARK_HIT_QUICKLY, KSWAPD_HIGH_WMARK_HIT_QUICKLY, PAGEOUTRUN,
    PGROTATED, DROP_PAGECACHE, DROP_SLAB, OOM_KILL, PGMIGRATE_SUCCESS, PGMIGRATE_FAIL,
    THP_MIGRATION_SUCCESS, THP_MIGRATION_FAIL, THP_MIGRATION_SPLIT, COMPACTMIGRATE_SCANNED,
    COMPACTFREE_SCANNED, COMPACTISOLATED, COMPACTSTALL, COMPACTFAIL, COMPACTSUCCESS,
    KCOMPACTD_WAKE, KCOMPACTD_MIGRATE_SCANNED, KCOMPACTD_FREE_SCANNED, UNEVICTABLE_PGCULLED,
    UNEVICTABLE_PGSCANNED, UNEVICTABLE_PGRESCUED, UNEVICTABLE_PGMLOCKED, UNEVICTABLE_PGMUNLOCKED,
    UNEVICTABLE_PGCLEARED, UNEVICTABLE_PGSTRANDED, SWAP_RA, SWAP_RA_HIT, SWPIN_ZERO, SWPOUT_ZERO,
    NR_VM_EVENT_ITEMS,
};
static_assert(NR_VM_EVENT_ITEMS == 54);

// Names in output order: zone, node, the four computed values, then events.
constexpr unsigned NR_VMSTAT_ITEMS = unsigned(NR_VM_ZONE_STAT_ITEMS) + unsigned(NR_VM_NODE_STAT_ITEMS) + 4 + unsigned(NR_VM_EVENT_ITEMS);
static_assert(NR_VMSTAT_ITEMS == 131);
extern const char *const vmstat_text[NR_VMSTAT_ITEMS];

extern atomic_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
struct vm_event_state {
    unsigned long event[NR_VM_EVENT_ITEMS];
};
extern vm_event_state vm_event_states; // this CPU's events

void __mod_zone_page_state(zone *z, zone_stat_item item, long delta);
void __mod_node_page_state(pglist_data *pgdat, node_stat_item item, long delta);
void node_page_state_add(long delta, pglist_data *pgdat, node_stat_item item);
unsigned long node_page_state(const pglist_data *pgdat, node_stat_item item);
inline unsigned long global_zone_page_state(zone_stat_item item)
{
    long x = atomic_read(&vm_zone_stat[item]);
    return x < 0 ? 0 : x;
}
inline unsigned long global_node_page_state(node_stat_item item)
{
    long x = atomic_read(&vm_node_stat[item]);
    return x < 0 ? 0 : x;
}

// Nothing between the save and the restore changes the interrupt state, so the saved state
// goes back as it is.
__always_inline void count_vm_events(vm_event_item item, unsigned long delta)
{
    unsigned long flags = arch_local_irq_save();
    vm_event_states.event[item] += delta;
    arch_local_irq_restore_unchanged(flags);
}
__always_inline void count_vm_event(vm_event_item item) { count_vm_events(item, 1); }
// With interrupts already off.
__always_inline void __count_vm_events(vm_event_item item, unsigned long delta) { vm_event_states.event[item] += delta; }
void sum_vm_events(unsigned long *ret);
void all_vm_events(unsigned long *ret);

void memmap_boot_pages_add(long pages);
void memmap_pages_add(long pages);

// The system-information record's memory fields.
struct sysinfo_mem {
    unsigned long totalram, freeram, sharedram, bufferram, totalhigh, freehigh;
    u32 mem_unit;
};
void si_meminfo(sysinfo_mem *info);
long si_mem_available();

// Report text generators.  Each writes its file's whole text into buf (at most size bytes,
// always terminated when size > 0) and returns the length of the whole text.
size_t vmstat_report(char *buf, size_t size);
size_t buddyinfo_report(char *buf, size_t size);
size_t pagetypeinfo_report(char *buf, size_t size);
size_t zoneinfo_report(char *buf, size_t size);

// Start-up from the kernel-init thread: the "mm_percpu_wq" workqueue and the /proc files
// "buddyinfo", "pagetypeinfo", "vmstat" and "zoneinfo" over the reports.
struct workqueue;
extern workqueue *mm_percpu_wq;
void init_mm_internals();

// Memory report printed on allocation failures and out-of-memory kills.
constexpr unsigned SHOW_MEM_FILTER_NODES = 0x1;
void __show_mem(unsigned filter, const void *nodemask, int max_zone_idx);
bool show_mem_node_skip(unsigned filter, int nid, const void *nodemask);
// Pages cached for block devices, reported as buffers (block/bdev.cpp).
long nr_blockdev_pages();

// Page-descriptor report of the sanity checks.
void dump_page(const page *p, const char *reason);
void __dump_page(const page *p);

} // namespace vorel
