// vmalloc: order-0 pages (split from larger blocks when they come easily) mapped into a fresh
// kernel virtual area; vmap of a caller's pages; their release, resizing, and the kernel
// page-table writers for these mappings and for I/O mappings.
//
// A vmalloc area stays VM_UNINITIALIZED until every field is written, and readers
// (/proc/vmallocinfo) pass over it until then; an area whose population failed is never made
// visible: it is handed to a cleanup work item that frees it.  vfree from interrupt context
// defers to a work item through a lock-free list whose links live in the freed memory itself.
#include <asm/layout.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/memblock.h>
#include <vorel/llist.h>
#include <vorel/mm_types.h>
#include <vorel/mmzone.h>
#include <vorel/pgtable.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/vmstat.h>

#include "internal.h"
#include "vmalloc_internal.h"

namespace vorel {

namespace {

// Flags __vmalloc and vmalloc_huge accept; the others are removed with a warning.
constexpr gfp_t GFP_VMALLOC_SUPPORTED = 0x0051ede0;
static_assert((~GFP_VMALLOC_SUPPORTED & 0xffffffffu) == 0xffae121fu);

constexpr unsigned MAX_VMALLOC_ORDER = 10;
constexpr unsigned BULK_BATCH = 100;

// ---- page-table writing -----------------------------------------------------------------

// The entry of addr, with its page table allocated when missing (NULL when that fails).
u32 *kernel_pte_alloc(unsigned long addr)
{
    u32 *pmd = pmd_off_k(addr);
    if (pmd_none(*pmd) && __pte_alloc_kernel(pmd))
        return nullptr;
    return pte_offset_kernel(pmd, addr);
}

int vmap_pages_pte_range(unsigned long addr, unsigned long end, u32 prot, page **pages, int *nr)
{
    u32 *pte = kernel_pte_alloc(addr);
    if (!pte)
        return -ENOMEM;
    do {
        if (WARN_ON(!pte_none(*pte)))
            return -ENOMEM;
        page *p = pages[*nr];
        if (WARN_ON(!p))
            return -ENOMEM;
        if (WARN_ON(!pfn_valid(page_to_pfn(p))))
            return -ENOMEM;
        set_pte_at(&init_mm, addr, pte, pfn_pte(page_to_pfn(p), prot));
        (*nr)++;
        pte++;
        addr += PAGE_SIZE;
    } while (addr != end);
    return 0;
}

// Calls fn over [addr, end) one page table (4 MiB) at a time.
template <typename Fn> int for_each_pmd_piece(unsigned long addr, unsigned long end, Fn fn)
{
    do {
        unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
        if (next - 1 >= end - 1)
            next = end;
        int err = fn(addr, next);
        if (err)
            return err;
        addr = next;
    } while (addr != end);
    return 0;
}

// Consecutive frames from phys_addr, the execute bit cleared; a mapped entry is fatal.
int vmap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, u32 prot)
{
    prot &= ~_PAGE_EXEC;
    unsigned long pfn = phys_addr >> PAGE_SHIFT;
    return for_each_pmd_piece(addr, end, [&](unsigned long a, unsigned long next) {
        u32 *pte = kernel_pte_alloc(a);
        if (!pte)
            return -ENOMEM;
        for (; a != next; a += PAGE_SIZE, pte++, pfn++) {
            if (!pte_none(*pte)) {
                if (pfn_valid(pte_pfn(*pte)))
                    dump_page(pfn_to_page(pte_pfn(*pte)), "remapping already mapped page");
                BUG();
            }
            set_pte_at(&init_mm, a, pte, pfn_pte(pfn, prot));
        }
        return 0;
    });
}

// ---- deferred work ------------------------------------------------------------------------

struct vfree_deferred {
    llist_head list;
    work_item wq;
};
constinit vfree_deferred vfree_deferred_cpu = {};

void delayed_vfree_work(work_item *w)
{
    auto *p = container_of(w, vfree_deferred, wq);
    llist_node *t = llist_del_all(&p->list);
    while (t) {
        llist_node *next = t->next;
        vfree(t);
        t = next;
    }
}

// Areas whose population failed, linked through their next field.
constinit llist_head pending_vm_area_cleanup = {};

void cleanup_vm_area_work(work_item *)
{
    vm_area *area = reinterpret_cast<vm_area *>(llist_del_all(&pending_vm_area_cleanup));
    while (area) {
        vm_area *next = area->next;
        if (area->pages)
            vfree(area->addr);
        else
            free_vm_area(area);
        area = next;
    }
}
constinit DECLARE_WORK(cleanup_vm_area, cleanup_vm_area_work);

void defer_vm_area_cleanup(vm_area *area)
{
    static_assert(offsetof(vm_area, next) == 0, "the area's first word links the cleanup list");
    if (llist_add(reinterpret_cast<llist_node *>(area), &pending_vm_area_cleanup))
        schedule_work(&cleanup_vm_area);
}

// ---- page allocation ------------------------------------------------------------------------

// Fills pages[] with nr_pages order-0 pages: large blocks first (split), then the bulk
// allocator, then one page at a time.  Returns the pages obtained.
unsigned int vm_area_alloc_pages(gfp_t gfp, int nid, unsigned int nr_pages, page **pages)
{
    unsigned int nr_allocated = 0;
    int node = nid == NUMA_NO_NODE ? 0 : nid;
    // Large pieces: no warning, no failing hard and no reclaim for them.
    gfp_t large_gfp = (gfp | __GFP_NOWARN) & ~(__GFP_NOFAIL | __GFP_DIRECT_RECLAIM);
    unsigned int max_order = min(unsigned(ilog2(nr_pages)), MAX_VMALLOC_ORDER);
    unsigned int order = max_order;
    while (order > 0 && nr_allocated < nr_pages) {
        page *p = __alloc_pages_node_noprof(node, large_gfp, order);
        if (!p) {
            max_order = --order;
            continue;
        }
        unsigned int n = 1u << order;
        __mod_node_page_state(NODE_DATA(node), NR_VMALLOC, long(n));
        split_page(p, order);
        for (unsigned int i = 0; i < n; i++)
            pages[nr_allocated++] = p + i;
        unsigned int remaining = nr_pages - nr_allocated;
        order = remaining ? min(unsigned(ilog2(remaining)), max_order) : 0;
    }

    // Order 0 in batches, while the batches come back full.
    while (nr_allocated < nr_pages) {
        unsigned int want = min(nr_pages - nr_allocated, BULK_BATCH);
        unsigned int got = unsigned(alloc_pages_bulk_noprof(gfp | __GFP_NOWARN, node, nullptr, int(want),
                                                            pages + nr_allocated));
        for (unsigned int i = 0; i < got; i++)
            __mod_node_page_state(NODE_DATA(node), NR_VMALLOC, 1);
        nr_allocated += got;
        if (got != want)
            break;
    }
    // Then one at a time.
    while (nr_allocated < nr_pages) {
        if (!(gfp & __GFP_NOFAIL) && fatal_signal_pending(current))
            break;
        page *p = __alloc_pages_node_noprof(node, gfp | __GFP_NOWARN, 0);
        if (!p)
            break;
        __mod_node_page_state(NODE_DATA(node), NR_VMALLOC, 1);
        pages[nr_allocated++] = p;
    }
    return nr_allocated;
}

// The allocation scope the mapping runs in: what the caller's flags forbid, page tables may
// not do either.
u32 vmalloc_scope_flags(gfp_t gfp)
{
    if (!gfpflags_allow_blocking(gfp) || (gfp & (__GFP_RETRY_MAYFAIL | __GFP_NORETRY)))
        return PF_MEMALLOC;
    if ((gfp & (__GFP_FS | __GFP_IO)) == __GFP_IO)
        return PF_MEMALLOC_NOFS;
    if (!(gfp & (__GFP_FS | __GFP_IO)))
        return PF_MEMALLOC_NOIO;
    return 0;
}

void *__vmalloc_area_node(vm_area *area, gfp_t gfp_mask, u32 prot, int node)
{
    unsigned long addr = reinterpret_cast<unsigned long>(area->addr);
    unsigned long size = get_vm_area_size(area);
    unsigned int nr_small_pages = unsigned(size >> PAGE_SHIFT);
    bool nofail = gfp_mask & __GFP_NOFAIL;
    gfp_t nested_gfp = (gfp_mask & GFP_RECLAIM_MASK) | __GFP_ZERO;
    if (!(gfp_mask & (__GFP_DMA | __GFP_DMA32)))
        gfp_mask |= __GFP_HIGHMEM;
    // Retrying for ever only makes sense when reclaim may run.
    if (!gfpflags_allow_blocking(gfp_mask))
        nofail = false;

    unsigned long array_size = nr_small_pages * sizeof(page *);
    if (array_size > PAGE_SIZE)
        area->pages = static_cast<page **>(__vmalloc_node_noprof(array_size, 1, nested_gfp, node, area->caller));
    else
        area->pages = static_cast<page **>(__kmalloc_node_noprof(array_size, nested_gfp, node));
    if (!area->pages) {
        warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, failed to allocated page array size %lu",
                   static_cast<unsigned long>(nr_small_pages) * PAGE_SIZE, array_size);
        defer_vm_area_cleanup(area);
        return nullptr;
    }

    area->nr_pages = vm_area_alloc_pages(gfp_mask, node, nr_small_pages, area->pages);
    if (area->nr_pages != nr_small_pages) {
        if (!fatal_signal_pending(current))
            warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, failed to allocate pages",
                       static_cast<unsigned long>(nr_small_pages) * PAGE_SIZE);
        defer_vm_area_cleanup(area);
        return nullptr;
    }

    u32 scope = vmalloc_scope_flags(gfp_mask);
    u32 saved = current->flags & scope;
    current->flags |= scope;
    int ret;
    for (;;) {
        ret = vmap_pages_range_noflush(addr, addr + size, prot, area->pages, PAGE_SHIFT);
        if (!ret || !nofail)
            break;
        schedule_timeout_uninterruptible(1);
    }
    current->flags = (current->flags & ~scope) | saved;
    if (ret < 0) {
        warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, failed to map pages",
                   static_cast<unsigned long>(area->nr_pages) * PAGE_SIZE);
        defer_vm_area_cleanup(area);
        return nullptr;
    }
    return area->addr;
}

gfp_t vmalloc_fix_flags(gfp_t flags)
{
    gfp_t invalid = flags & ~GFP_VMALLOC_SUPPORTED;
    flags &= GFP_VMALLOC_SUPPORTED;
    WARN_ONCE(1, "Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n", invalid, &invalid,
              flags, &flags);
    return flags;
}

} // namespace

void vfree_deferred_init()
{
    init_llist_head(&vfree_deferred_cpu.list);
    INIT_WORK(&vfree_deferred_cpu.wq, delayed_vfree_work);
}

// ---- page-table writers ---------------------------------------------------------------------

int vmap_pages_range_noflush(unsigned long addr, unsigned long end, u32 prot, page **pages, unsigned int page_shift)
{
    BUG_ON(addr >= end);
    if (WARN_ON(page_shift < PAGE_SHIFT))
        return -EINVAL;
    int nr = 0;
    return for_each_pmd_piece(addr, end, [&](unsigned long a, unsigned long next) {
        return vmap_pages_pte_range(a, next, prot, pages, &nr);
    });
}

// The data cache is physically indexed on this processor: a new mapping needs no cache work.
int vmap_pages_range(unsigned long addr, unsigned long end, u32 prot, page **pages, unsigned int page_shift)
{
    return vmap_pages_range_noflush(addr, end, prot, pages, page_shift);
}

void vunmap_range_noflush(unsigned long start, unsigned long end)
{
    if (start >= end)
        return;
    for_each_pmd_piece(start, end, [](unsigned long a, unsigned long next) {
        u32 *pmd = pmd_off_k(a);
        if (pmd_none(*pmd))
            return 0;
        u32 *pte = pte_offset_kernel(pmd, a);
        for (; a != next; a += PAGE_SIZE, pte++) {
            u32 old = ptep_get_and_clear_kernel(a, pte);
            WARN_ON(!pte_none(old) && !pte_present(old));
        }
        return 0;
    });
}

void vunmap_range(unsigned long addr, unsigned long end)
{
    vunmap_range_noflush(addr, end);
    flush_tlb_kernel_range(addr, end);
}

int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, u32 prot)
{
    vm_area *area = find_vm_area(reinterpret_cast<void *>(addr));
    if (!area || !(area->flags & VM_IOREMAP)) {
        WARN_ONCE(1, "vm_area at addr %lx is not marked as VM_IOREMAP\n", addr);
        return -EINVAL;
    }
    unsigned long a_start = reinterpret_cast<unsigned long>(area->addr);
    unsigned long a_end = a_start + get_vm_area_size(area);
    if (addr != a_start || end != a_end) {
        WARN_ONCE(1, "ioremap request [%lx,%lx) doesn't match vm_area [%lx, %lx)\n", addr, end, a_start, a_end);
        return -ERANGE;
    }
    return vmap_page_range(addr, end, phys_addr, prot);
}

// ---- allocation entry points ------------------------------------------------------------------

void *__vmalloc_node_range_noprof(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                                  gfp_t gfp_mask, u32 prot, unsigned long vm_flags, int node, const void *caller)
{
    if (WARN_ON_ONCE(!size))
        return nullptr;
    if ((size >> PAGE_SHIFT) > totalram_pages()) {
        warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, exceeds total pages", size);
        return nullptr;
    }
    vm_area *area;
    for (;;) {
        area = __get_vm_area_node(size, align, PAGE_SHIFT, VM_ALLOC | VM_UNINITIALIZED | vm_flags, start, end, node,
                                  gfp_mask, caller);
        if (area)
            break;
        bool nofail = gfp_mask & __GFP_NOFAIL;
        warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, vm_struct allocation failed%s", size,
                   nofail ? ". Retrying." : "");
        if (!nofail)
            return nullptr;
        schedule_timeout_uninterruptible(1);
    }
    void *ret = __vmalloc_area_node(area, gfp_mask, prot, node);
    if (!ret)
        return nullptr;
    // Readers see the area only once every field above is in place.
    smp_wmb();
    WRITE_ONCE(area->flags, area->flags & ~VM_UNINITIALIZED);
    return area->addr;
}

void *__vmalloc_node_noprof(unsigned long size, unsigned long align, gfp_t gfp_mask, int node, const void *caller)
{
    return __vmalloc_node_range_noprof(size, align, VMALLOC_START, VMALLOC_END, gfp_mask, PAGE_KERNEL_PROT, 0,
                                       node, caller);
}

void *__vmalloc_noprof(unsigned long size, gfp_t gfp_mask)
{
    if (gfp_mask & ~GFP_VMALLOC_SUPPORTED)
        gfp_mask = vmalloc_fix_flags(gfp_mask);
    return __vmalloc_node_noprof(size, 1, gfp_mask, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_noprof(unsigned long size)
{
    return __vmalloc_node_noprof(size, 1, GFP_KERNEL, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vzalloc_noprof(unsigned long size)
{
    return __vmalloc_node_noprof(size, 1, GFP_KERNEL | __GFP_ZERO, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_node_noprof(unsigned long size, int node)
{
    return __vmalloc_node_noprof(size, 1, GFP_KERNEL, node, __builtin_return_address(0));
}

void *vzalloc_node_noprof(unsigned long size, int node)
{
    return __vmalloc_node_noprof(size, 1, GFP_KERNEL | __GFP_ZERO, node, __builtin_return_address(0));
}

void *vmalloc_32_noprof(unsigned long size)
{
    return __vmalloc_node_noprof(size, 1, GFP_KERNEL | __GFP_DMA32, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_user_noprof(unsigned long size)
{
    return __vmalloc_node_range_noprof(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, GFP_KERNEL | __GFP_ZERO,
                                       PAGE_KERNEL_PROT, VM_USERMAP, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_32_user_noprof(unsigned long size)
{
    return __vmalloc_node_range_noprof(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END,
                                       GFP_KERNEL | __GFP_DMA32 | __GFP_ZERO, PAGE_KERNEL_PROT, VM_USERMAP,
                                       NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_huge_node_noprof(unsigned long size, gfp_t gfp_mask, int node)
{
    if (gfp_mask & ~GFP_VMALLOC_SUPPORTED)
        gfp_mask = vmalloc_fix_flags(gfp_mask);
    return __vmalloc_node_range_noprof(size, 1, VMALLOC_START, VMALLOC_END, gfp_mask, PAGE_KERNEL_PROT,
                                       VM_ALLOW_HUGE_VMAP, node, __builtin_return_address(0));
}

// ---- release ---------------------------------------------------------------------------------------

// The direct-map addresses of the pages are flushed from the TLB with the aliases; the direct
// map itself is mapped by block translation here and has no page permissions to change.
static void vm_reset_perms(vm_area *area)
{
    unsigned long start = ~0ul, end = 0;
    for (unsigned int i = 0; i < area->nr_pages; i++) {
        auto a = reinterpret_cast<unsigned long>(page_address(area->pages[i]));
        if (a) {
            start = min(a, start);
            end = max(a + PAGE_SIZE, end);
        }
    }
    _vm_unmap_aliases(start, end, true);
}

void vfree_atomic(const void *addr)
{
    BUG_ON(in_nmi());
    if (!addr)
        return;
    if (llist_add(static_cast<llist_node *>(const_cast<void *>(addr)), &vfree_deferred_cpu.list))
        schedule_work(&vfree_deferred_cpu.wq);
}

void vfree(const void *addr)
{
    if (unlikely(in_interrupt())) {
        vfree_atomic(addr);
        return;
    }
    BUG_ON(in_nmi());
    if (!addr)
        return;
    vm_area *vm = remove_vm_area(addr);
    if (unlikely(!vm)) {
        WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
        return;
    }
    if (unlikely(vm->flags & VM_FLUSH_RESET_PERMS))
        vm_reset_perms(vm);
    for (unsigned int i = 0; i < vm->nr_pages; i++) {
        page *p = vm->pages[i];
        BUG_ON(!p);
        if (!(vm->flags & VM_MAP_PUT_PAGES))
            __mod_node_page_state(NODE_DATA(0), NR_VMALLOC, -1);
        __free_page(p);
    }
    kvfree(vm->pages);
    kfree(vm);
}

void vunmap(const void *addr)
{
    BUG_ON(in_interrupt());
    if (!addr)
        return;
    vm_area *vm = remove_vm_area(addr);
    if (unlikely(!vm)) {
        WARN(1, KERN_ERR "Trying to vunmap() nonexistent vm area (%p)\n", addr);
        return;
    }
    kfree(vm);
}

void *vmap(page **pages, unsigned int count, unsigned long flags, u32 prot)
{
    if (WARN_ON_ONCE(flags & VM_FLUSH_RESET_PERMS))
        return nullptr;
    if (WARN_ON_ONCE(flags & VM_NO_GUARD))
        flags &= ~VM_NO_GUARD;
    if (count > totalram_pages())
        return nullptr;
    unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
    vm_area *area = get_vm_area_caller(size, flags, __builtin_return_address(0));
    if (!area)
        return nullptr;
    unsigned long addr = reinterpret_cast<unsigned long>(area->addr);
    if (vmap_pages_range(addr, addr + size, prot & ~_PAGE_EXEC, pages, PAGE_SHIFT) < 0) {
        vunmap(area->addr);
        return nullptr;
    }
    if (flags & VM_MAP_PUT_PAGES) {
        area->pages = pages;
        area->nr_pages = count;
    }
    return area->addr;
}

void *vrealloc_node_align_noprof(const void *p, size_t size, unsigned long align, gfp_t flags, int nid)
{
    if (!size) {
        vfree(p);
        return nullptr;
    }
    size_t old_size = 0;
    if (p) {
        vm_area *vm = find_vm_area(p);
        if (unlikely(!vm)) {
            WARN(1, "Trying to vrealloc() nonexistent vm area (%p)\n", p);
            return nullptr;
        }
        size_t alloced_size = get_vm_area_size(vm);
        old_size = vm->requested_size;
        if (WARN(alloced_size < old_size, "vrealloc() has mismatched area vs requested sizes (%p)\n", p))
            return nullptr;
        if (WARN(!IS_ALIGNED(reinterpret_cast<unsigned long>(p), align),
                 "will not reallocate with a bigger alignment (0x%lx)\n", align))
            return nullptr;
        // One node: the pages are always on the node asked for.
        if (!(flags & __GFP_THISNODE) || nid == NUMA_NO_NODE || nid == 0) {
            char *c = static_cast<char *>(const_cast<void *>(p));
            if (size <= old_size) {
                if (flags & __GFP_ZERO)
                    memset(c + size, 0, old_size - size);
                vm->requested_size = size;
                return c;
            }
            if (size <= alloced_size) {
                // The bytes between the old and the new end may hold what an earlier, larger
                // size left there: zero them when zeroed memory is asked for.
                if (flags & __GFP_ZERO)
                    memset(c + old_size, 0, size - old_size);
                vm->requested_size = size;
                return c;
            }
        }
    }
    void *n = __vmalloc_node_noprof(size, align, flags, nid, __builtin_return_address(0));
    if (!n)
        return nullptr;
    if (p) {
        memcpy(n, p, min(size, old_size));
        vfree(p);
    }
    return n;
}

// ---- translation ---------------------------------------------------------------------------------

page *vmalloc_to_page(const void *vmalloc_addr)
{
    auto addr = reinterpret_cast<unsigned long>(vmalloc_addr);
    u32 pmd = *pmd_off_k(addr);
    if (pmd_none(pmd))
        return nullptr;
    if (WARN_ON_ONCE(pmd_bad(pmd)))
        return nullptr;
    u32 pte = *pte_offset_kernel(&pmd, addr);
    if (!pte_present(pte))
        return nullptr;
    return pfn_to_page(pte_pfn(pte));
}

unsigned long vmalloc_to_pfn(const void *vmalloc_addr) { return page_to_pfn(vmalloc_to_page(vmalloc_addr)); }

} // namespace vorel
