// What the slab and per-CPU allocators need of the page allocator, boot memory, interrupt work
// and vmalloc.  The services that have no header of their own yet are declared here with
// the kernel's interfaces.
#pragma once

#include <vorel/atomic.h>
#include <vorel/compiler.h>
#include <vorel/dump_stack.h>
#include <vorel/gfp.h>
#include <vorel/irq_work.h>
#include <vorel/memblock.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/panic.h>
#include <vorel/rcupdate.h>
#include <vorel/types.h>
#include <vorel/vmstat.h>

namespace vorel {

// ---- Page descriptors ---------------------------------------------------------------------
// The direct map: the descriptor of a kernel address and the address of a descriptor's page.
page *virt_to_page(const void *addr);
void *page_address(const page *page);
// True when the block came from the emergency reserves.
bool page_is_pfmemalloc(const page *page);

constexpr u32 SLAB_PG_HEAD = 1u << PG_head;
constexpr u32 SLAB_PG_PFMEMALLOC = 1u << PG_active;   // a slab of reserve pages
constexpr u32 SLAB_PG_ON_PARTIAL = 1u << PG_workingset; // a slab on the node's partial list
constexpr u32 PAGE_TYPE_NONE = 0xffffffff;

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
