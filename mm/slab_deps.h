// Services of the page allocator, boot memory, node statistics, RCU, interrupt work and the
// kernel log that the slab and per-CPU allocators call.  They are declared here, with the
// kernel's interfaces, until their own headers exist.
#pragma once

#include <vorel/atomic.h>
#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

// ---- Page descriptors and the page allocator ----------------------------------------------
// A descriptor is eight 32-bit words; the slab layer overlays its own view (mm/slab.h).
struct page;
struct pglist_data;
page *virt_to_page(const void *addr);
void *page_address(const page *page);
// A block of 2^order pages with a reference count of zero, or NULL.
page *__alloc_frozen_pages_noprof(gfp_t gfp, unsigned int order, int nid, void *nodemask);
page *alloc_frozen_pages_nolock_noprof(gfp_t gfp, int nid, unsigned int order);
void free_frozen_pages(page *page, unsigned int order);
// True when the block came from the emergency reserves.
bool page_is_pfmemalloc(const page *page);
// The initialise-on-allocation and initialise-on-free switches and the allowed-flags mask.
extern bool init_on_alloc;
extern bool init_on_free;
extern gfp_t gfp_allowed_mask;

constexpr u32 PG_head = 0x40;
constexpr u32 PG_active = 0x100;
constexpr u32 PG_workingset = 0x200;
constexpr u32 PAGE_TYPE_NONE = 0xffffffff;
constexpr u32 PGTY_slab = 0xf5;
constexpr u32 PGTY_large_kmalloc = 0xf8;

// Node statistics: the byte-counted slab items (converted to pages by the counter).
constexpr int NR_SLAB_RECLAIMABLE_B = 5;
constexpr int NR_SLAB_UNRECLAIMABLE_B = 6;
extern pglist_data contig_page_data;
void __mod_node_page_state(pglist_data *pgdat, int item, long delta);
unsigned long node_page_state(pglist_data *pgdat, int item);

// ---- Boot memory --------------------------------------------------------------------------
void *memblock_alloc_from(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr);
void *memblock_alloc(phys_addr_t size, phys_addr_t align);
void memblock_free(void *ptr, size_t size);

// ---- RCU ----------------------------------------------------------------------------------
struct rcu_head {
    rcu_head *next;
    void (*func)(rcu_head *head);
};
void call_rcu(rcu_head *head, void (*func)(rcu_head *head));
void rcu_barrier();

// ---- Interrupt work -----------------------------------------------------------------------
struct irq_work {
    irq_work *next;
    atomic_t flags;
    void (*func)(irq_work *work);
};
bool irq_work_queue(irq_work *work);
void irq_work_sync(irq_work *work);

// ---- Kernel log and core services --------------------------------------------------------
[[noreturn]] __printf(1, 2) void panic(const char *fmt, ...);
void dump_stack();

} // namespace vorel

namespace vorel {

// ---- vmalloc ------------------------------------------------------------------------------
bool is_vmalloc_addr(const void *addr);
void *__vmalloc_node_range_noprof(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                                  gfp_t gfp, u32 prot, unsigned long vm_flags, int node, const void *caller);
void *vrealloc_node_align_noprof(const void *p, size_t size, unsigned long align, gfp_t gfp, int node);
void vfree(const void *addr);
void vfree_atomic(const void *addr);
// The vmalloc range: from the end of the linear map plus 16 MiB (rounded up to 16 MiB) to the
// bottom of the I/O-remap area.
unsigned long vmalloc_range_start();
unsigned long vmalloc_range_end();
constexpr u32 PAGE_KERNEL_PROT = 0;
constexpr unsigned long VM_ALLOW_HUGE_VMAP = 0x400;

} // namespace vorel
