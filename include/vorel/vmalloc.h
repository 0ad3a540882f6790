// Virtually contiguous memory (mm/vmalloc.cpp) and the range it is mapped in, which the
// architecture lays out.
#pragma once

#include <vorel/gfp.h>
#include <vorel/list.h>
#include <vorel/rbtree.h>
#include <vorel/types.h>

namespace vorel {

struct iov_iter;
struct page;

bool is_vmalloc_addr(const void *addr);
// Also the module area (0xbc000000 up to the kernel base).
bool is_vmalloc_or_module_addr(const void *addr);
// The page mapped at a vmalloc or module address, or NULL.
page *vmalloc_to_page(const void *addr);
void *__vmalloc_node_range_noprof(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                                  gfp_t gfp, u32 prot, unsigned long vm_flags, int node, const void *caller);
void *vrealloc_node_align_noprof(const void *p, size_t size, unsigned long align, gfp_t gfp, int node);
void vfree(const void *addr);
void vfree_atomic(const void *addr);
// A large table, huge mappings allowed (the boot-time hash tables).
void *vmalloc_huge(unsigned long size, gfp_t gfp);
// The vmalloc range: from the end of the linear map plus 16 MiB (rounded up to 16 MiB) to the
// bottom of the I/O-remap area.
unsigned long vmalloc_range_start();
unsigned long vmalloc_range_end();
constexpr u32 PAGE_KERNEL_PROT = 0;

// ---- Area records ------------------------------------------------------------------------------

constexpr unsigned long VM_IOREMAP = 0x1;           // an I/O mapping
constexpr unsigned long VM_ALLOC = 0x2;             // a vmalloc allocation
constexpr unsigned long VM_MAP = 0x4;               // made by vmap
constexpr unsigned long VM_UNINITIALIZED = 0x20;    // still being populated: hidden from readers
constexpr unsigned long VM_NO_GUARD = 0x40;         // no guard page after the range
constexpr unsigned long VM_ALLOW_HUGE_VMAP = 0x400; // huge mappings allowed (none on this build)
constexpr unsigned long VM_SPARSE = 0x1000;         // pages mapped and unmapped piecewise

// What a reservation holds.
struct vm_area {
    vm_area *next;
    void *addr;
    unsigned long size; // bytes reserved, the guard page included unless VM_NO_GUARD
    unsigned long flags;
    page **pages;
    unsigned int nr_pages;
    phys_addr_t phys_addr;
    const void *caller;
    unsigned long requested_size;
};

inline unsigned long get_vm_area_size(const vm_area *area)
{
    return (area->flags & VM_NO_GUARD) ? area->size : area->size - 4096;
}

constexpr unsigned long VMAP_RAM = 0x1;   // made by vm_map_ram
constexpr unsigned long VMAP_BLOCK = 0x2; // a 4 MiB block of small vm_map_ram mappings

// One reserved range.
struct vmap_area {
    unsigned long va_start;
    unsigned long va_end; // first address after the range
    rbtree_node rb_node;
    list_head list; // in the address-ordered list of busy ranges
    union {
        unsigned long subtree_max_size;
        vm_area *vm; // what the range holds, or NULL
    };
    unsigned long flags;
};

// The least of the range allocator while no allocator maps the vmalloc range: ranges are
// reserved first-fit in one address-ordered list and handed back at once.
// A busy range of size bytes (a multiple of 4096) aligned to align (a power of two) inside
// [vstart, vend), or an error pointer: -EINVAL, -EBUSY (no space), -ENOMEM.  With vm, the area
// record gets the range's address and size.
vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
                           int node, gfp_t gfp_mask, unsigned long va_flags, vm_area *vm);
// Unlinks a busy range and frees its record; its page-table entries must already be cleared.
void free_vmap_area(vmap_area *va);
// Enters the pages at [addr, end) in the kernel page tables (page-table pages from the page
// allocator): 0 or -ENOMEM; vunmap_range clears those entries.
int vmap_pages_range(unsigned long addr, unsigned long end, u32 prot, page **pages, unsigned int page_shift);
void vunmap_range(unsigned long addr, unsigned long end);
// Up to 32 pages come from 4 MiB blocks shared by many small mappings; more take a range of
// their own.
void *vm_map_ram(page **pages, unsigned int count, int node);
void vm_unmap_ram(const void *mem, unsigned int count);

// Reads count bytes of kernel virtual memory from addr into the iterator, holes and I/O areas
// as zeros; returns the bytes produced.
size_t vread_iter(iov_iter *iter, const char *addr, size_t count);

} // namespace vorel
