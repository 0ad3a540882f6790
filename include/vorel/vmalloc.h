// Kernel virtual areas and virtually contiguous memory (mm/vmalloc.cpp, mm/vmalloc_alloc.cpp,
// mm/vmap_block.cpp).  Every user of non-direct-mapped kernel memory reserves a page-aligned
// range of the vmalloc window (or of a window of its own, such as the module area) as a
// vmap_area; most reservations also carry a vm_area that says what the range holds.  Freed
// ranges stay reserved, with their page-table entries cleared, until a purge flushes the TLB
// for many of them at once and hands them back.
#pragma once

#include <vorel/gfp.h>
#include <vorel/list.h>
#include <vorel/rbtree.h>
#include <vorel/types.h>

namespace vorel {

struct page;
struct iov_iter;
struct notifier_block;
struct seq_file;

// ---- Windows ---------------------------------------------------------------------------------

// The vmalloc window: from the end of the linear map plus 16 MiB, rounded down to 16 MiB, to the
// bottom of the I/O remaps (the architecture lays it out; both bounds are read afresh each time).
unsigned long vmalloc_range_start();
unsigned long vmalloc_range_end();
#define VMALLOC_START (::vorel::vmalloc_range_start())
#define VMALLOC_END (::vorel::vmalloc_range_end())

bool is_vmalloc_addr(const void *addr);
// Also the module area (0xbc000000 up to the kernel base).
bool is_vmalloc_or_module_addr(const void *addr);

// ---- Area records ------------------------------------------------------------------------------

constexpr unsigned long VM_IOREMAP = 0x1;           // an I/O mapping
constexpr unsigned long VM_ALLOC = 0x2;             // a vmalloc allocation
constexpr unsigned long VM_MAP = 0x4;               // made by vmap
constexpr unsigned long VM_USERMAP = 0x8;           // may be mapped into user space
constexpr unsigned long VM_DMA_COHERENT = 0x10;     // a coherent DMA remapping
constexpr unsigned long VM_UNINITIALIZED = 0x20;    // still being populated: hidden from readers
constexpr unsigned long VM_NO_GUARD = 0x40;         // no guard page after the range
constexpr unsigned long VM_FLUSH_RESET_PERMS = 0x100; // reset direct-map permissions on free
constexpr unsigned long VM_MAP_PUT_PAGES = 0x200;   // vmap keeps and frees the caller's page array
constexpr unsigned long VM_ALLOW_HUGE_VMAP = 0x400; // huge mappings allowed (none on this build)
constexpr unsigned long VM_SPARSE = 0x1000;         // pages mapped and unmapped piecewise

// What a reservation holds (kmalloc'd, zeroed).
struct vm_area {
    vm_area *next;               // the boot-time list of early areas; the failed-area list
    void *addr;
    unsigned long size;          // bytes reserved, the guard page included unless VM_NO_GUARD
    unsigned long flags;
    page **pages;                // the backing pages (vmalloc, or vmap with VM_MAP_PUT_PAGES)
    unsigned int nr_pages;
    phys_addr_t phys_addr;       // the physical start of an I/O mapping
    const void *caller;
    unsigned long requested_size; // what the caller asked for (vrealloc)
};
static_assert(sizeof(vm_area) == 36);

inline unsigned long get_vm_area_size(const vm_area *area)
{
    return (area->flags & VM_NO_GUARD) ? area->size : area->size - 4096;
}

constexpr unsigned long VMAP_RAM = 0x1;   // made by vm_map_ram
constexpr unsigned long VMAP_BLOCK = 0x2; // a 4 MiB block of small vm_map_ram mappings
constexpr unsigned VMAP_NODE_SHIFT = 8;   // bits 8 up: the owning node plus one (0 = none)

// One reserved or free range (slab cache "vmap_area").
struct vmap_area {
    unsigned long va_start;
    unsigned long va_end; // first address after the range
    rbtree_node rb_node;  // in one tree keyed by va_start
    list_head list;       // in the address-ordered list beside that tree
    union {
        unsigned long subtree_max_size; // free: the largest free size in this subtree
        vm_area *vm;                    // busy: what the range holds, or NULL
    };
    unsigned long flags;
};
static_assert(sizeof(vmap_area) == 36);

// ---- Reserving and freeing ranges ----------------------------------------------------------------

// A busy range of size bytes (a multiple of 4096) aligned to align (a power of two) inside
// [vstart, vend), or an error pointer: -EINVAL, -EBUSY (not initialised, or no space), -ENOMEM.
vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
                           int node, gfp_t gfp_mask, unsigned long va_flags, vm_area *vm);
vm_area *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long shift, unsigned long flags,
                            unsigned long start, unsigned long end, int node, gfp_t gfp_mask, const void *caller);
vm_area *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start, unsigned long end,
                              const void *caller);
vm_area *get_vm_area(unsigned long size, unsigned long flags);
vm_area *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
vmap_area *find_vmap_area(unsigned long addr);
vm_area *find_vm_area(const void *addr);
// Unlinks the area containing addr, clears its page-table entries (no flush) and queues its
// range for lazy freeing; the caller frees the returned record.
vm_area *remove_vm_area(const void *addr);
void free_vm_area(vm_area *area);
// Flushes every lazily freed range and the freed pages of vmap blocks now.
void vm_unmap_aliases();
int register_vmap_purge_notifier(notifier_block *nb);
int unregister_vmap_purge_notifier(notifier_block *nb);

// Boot.
void vm_area_add_early(vm_area *vm);
void vm_area_register_early(vm_area *vm, size_t align);
void vmalloc_init();
// The text of /proc/vmallocinfo.
int vmalloc_info_show(seq_file *m, void *v);
// Start-up (device level): /proc/vmallocinfo.
int proc_vmalloc_init();
bool vmalloc_dump_obj(void *object);

// ---- Page-table writers ----------------------------------------------------------------------------

int vmap_pages_range_noflush(unsigned long addr, unsigned long end, u32 prot, page **pages, unsigned int page_shift);
int vmap_pages_range(unsigned long addr, unsigned long end, u32 prot, page **pages, unsigned int page_shift);
void vunmap_range_noflush(unsigned long start, unsigned long end);
void vunmap_range(unsigned long addr, unsigned long end);
int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, u32 prot);

// ---- vmalloc ---------------------------------------------------------------------------------------

// The normal kernel protection of the pages (present, read, coherent, accessed, dirty, write).
constexpr u32 PAGE_KERNEL_PROT = 0x595;

void *__vmalloc_node_range_noprof(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                                  gfp_t gfp_mask, u32 prot, unsigned long vm_flags, int node, const void *caller);
void *__vmalloc_node_noprof(unsigned long size, unsigned long align, gfp_t gfp_mask, int node, const void *caller);
void *__vmalloc_noprof(unsigned long size, gfp_t gfp_mask);
void *vmalloc_noprof(unsigned long size);
void *vzalloc_noprof(unsigned long size);
void *vmalloc_node_noprof(unsigned long size, int node);
void *vzalloc_node_noprof(unsigned long size, int node);
void *vmalloc_32_noprof(unsigned long size);
void *vmalloc_user_noprof(unsigned long size);
void *vmalloc_32_user_noprof(unsigned long size);
void *vmalloc_huge_node_noprof(unsigned long size, gfp_t gfp_mask, int node);
void *vrealloc_node_align_noprof(const void *p, size_t size, unsigned long align, gfp_t flags, int node);

inline void *vmalloc(unsigned long size) { return vmalloc_noprof(size); }
inline void *vzalloc(unsigned long size) { return vzalloc_noprof(size); }
inline void *vmalloc_node(unsigned long size, int node) { return vmalloc_node_noprof(size, node); }
inline void *vzalloc_node(unsigned long size, int node) { return vzalloc_node_noprof(size, node); }
inline void *vmalloc_32(unsigned long size) { return vmalloc_32_noprof(size); }
inline void *vmalloc_user(unsigned long size) { return vmalloc_user_noprof(size); }
inline void *vmalloc_32_user(unsigned long size) { return vmalloc_32_user_noprof(size); }
inline void *__vmalloc(unsigned long size, gfp_t gfp_mask) { return __vmalloc_noprof(size, gfp_mask); }
inline void *vmalloc_huge(unsigned long size, gfp_t gfp_mask) { return vmalloc_huge_node_noprof(size, gfp_mask, -1); }
inline void *vrealloc(const void *p, size_t size, gfp_t flags) { return vrealloc_node_align_noprof(p, size, 1, flags, -1); }

// Arrays (mm/util.cpp): NULL when count x size overflows.
void *__vmalloc_array_noprof(size_t n, size_t size, gfp_t flags);
void *vmalloc_array_noprof(size_t n, size_t size);
void *__vcalloc_noprof(size_t n, size_t size, gfp_t flags);
void *vcalloc_noprof(size_t n, size_t size);
inline void *vmalloc_array(size_t n, size_t size) { return vmalloc_array_noprof(n, size); }
inline void *vcalloc(size_t n, size_t size) { return vcalloc_noprof(n, size); }

void vfree(const void *addr);
void vfree_atomic(const void *addr);
void *vmap(page **pages, unsigned int count, unsigned long flags, u32 prot);
void vunmap(const void *addr);

// ---- vmap blocks, sparse areas, translation --------------------------------------------------------

// Up to 32 pages come from 4 MiB blocks shared by many small mappings.
void *vm_map_ram(page **pages, unsigned int count, int node);
void vm_unmap_ram(const void *mem, unsigned int count);
int vm_area_map_pages(vm_area *area, unsigned long start, unsigned long end, page **pages);
void vm_area_unmap_pages(vm_area *area, unsigned long start, unsigned long end);
page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
// Reads count bytes of kernel virtual memory from addr into the iterator, holes and I/O areas
// as zeros; returns the bytes produced.
size_t vread_iter(iov_iter *iter, const char *addr, size_t count);

} // namespace vorel
