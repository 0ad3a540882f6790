// Virtually contiguous allocations.  vmalloc itself does not map pages in the vmalloc range
// yet, so a request fails and callers take their fallback (kvmalloc keeps to the slab and the
// page allocator); nothing is ever handed out by it, so only a null pointer may be freed.
// Below it are the least range reservation, the kernel page-table writers and vm_map_ram's
// blocks, which reads of kernel virtual memory walk.  The translation of a vmalloc or module
// address reads the kernel page tables.
#include <asm/barrier.h>
#include <asm/layout.h>
#include <asm/mmu_32.h>
#include <asm/page.h>
#include <vorel/bitmap.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/mmzone.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/uio.h>
#include <vorel/xarray.h>

#include <vorel/vmalloc.h>

namespace vorel {

bool is_vmalloc_addr(const void *addr)
{
    auto a = reinterpret_cast<unsigned long>(addr);
    return a >= vmalloc_range_start() && a < vmalloc_range_end();
}

bool is_vmalloc_or_module_addr(const void *addr)
{
    auto a = reinterpret_cast<unsigned long>(addr);
    return is_vmalloc_addr(addr) || (a >= MODULES_VADDR && a < MODULES_END);
}

// The kernel page tables' entry for the address.
page *vmalloc_to_page(const void *addr)
{
    auto a = reinterpret_cast<unsigned long>(addr);
    u32 pmd = swapper_pg_dir[a >> PGDIR_SHIFT] & PTE_RPN_MASK;
    if (!pmd)
        return nullptr;
    u32 pte = static_cast<const u32 *>(__va(pmd))[(a >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)];
    if (!(pte & _PAGE_PRESENT) || !pfn_valid(pte >> PAGE_SHIFT))
        return nullptr;
    return pfn_to_page(pte >> PAGE_SHIFT);
}

// ---- Busy ranges ------------------------------------------------------------------------------

static constinit LIST_HEAD(vmap_busy_list);
static constinit DEFINE_SPINLOCK(vmap_busy_lock);

static unsigned long va_size(const vmap_area *va) { return va->va_end - va->va_start; }

vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
                           int, gfp_t gfp_mask, unsigned long va_flags, vm_area *vm)
{
    if (!size || (size & (PAGE_SIZE - 1)) || !align || (align & (align - 1)))
        return static_cast<vmap_area *>(ERR_PTR(-EINVAL));
    auto *va = static_cast<vmap_area *>(kzalloc(sizeof(vmap_area), gfp_mask));
    if (!va)
        return static_cast<vmap_area *>(ERR_PTR(-ENOMEM));
    spin_lock(&vmap_busy_lock);
    unsigned long addr = ALIGN(vstart, align);
    list_head *before = &vmap_busy_list;
    for (auto *b : list_entries(&vmap_busy_list, &vmap_area::list)) {
        if (b->va_end <= addr)
            continue;
        if (addr + size >= addr && addr + size <= b->va_start) {
            before = &b->list;
            break;
        }
        addr = ALIGN(b->va_end, align);
        if (!addr)
            break; // wrapped past the end of the address space
    }
    if (!addr || addr < vstart || addr + size < addr || addr + size > vend) {
        spin_unlock(&vmap_busy_lock);
        kfree(va);
        return static_cast<vmap_area *>(ERR_PTR(-EBUSY));
    }
    va->va_start = addr;
    va->va_end = addr + size;
    va->flags = va_flags;
    va->vm = vm;
    if (vm) {
        vm->addr = reinterpret_cast<void *>(addr);
        vm->size = size;
    }
    list_add_tail(&va->list, before);
    spin_unlock(&vmap_busy_lock);
    return va;
}

void free_vmap_area(vmap_area *va)
{
    spin_lock(&vmap_busy_lock);
    list_del(&va->list);
    spin_unlock(&vmap_busy_lock);
    kfree(va);
}

// The first busy range ending above addr, with the busy lock held; NULL, unlocked, for none.
static vmap_area *find_vmap_area_exceed_addr_lock(unsigned long addr)
{
    spin_lock(&vmap_busy_lock);
    for (auto *va : list_entries(&vmap_busy_list, &vmap_area::list))
        if (va->va_end > addr)
            return va;
    spin_unlock(&vmap_busy_lock);
    return nullptr;
}

// ---- Kernel page tables --------------------------------------------------------------------------

// The entry for addr, with its page-table page allocated when alloc is set (NULL when none).
static u32 *kernel_pte(unsigned long addr, bool alloc)
{
    u32 *pmdp = &swapper_pg_dir[addr >> PGDIR_SHIFT];
    if (!(*pmdp & PTE_RPN_MASK)) {
        if (!alloc)
            return nullptr;
        unsigned long table = get_zeroed_page(GFP_KERNEL);
        if (!table)
            return nullptr;
        *pmdp = u32(__pa(table)) | _PAGE_PRESENT;
    }
    return static_cast<u32 *>(__va(*pmdp & PTE_RPN_MASK)) + ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
}

int vmap_pages_range(unsigned long addr, unsigned long end, u32 prot, page **pages, unsigned int page_shift)
{
    WARN_ON(page_shift != PAGE_SHIFT);
    for (unsigned long a = addr; a < end; a += PAGE_SIZE, pages++) {
        u32 *ptep = kernel_pte(a, true);
        if (!ptep) {
            vunmap_range(addr, a);
            return -ENOMEM;
        }
        *ptep = u32(page_to_pfn(*pages) << PAGE_SHIFT) | (prot ? prot : PAGE_KERNEL);
    }
    return 0;
}

void vunmap_range(unsigned long addr, unsigned long end)
{
    for (unsigned long a = addr; a < end; a += PAGE_SIZE) {
        u32 *ptep = kernel_pte(a, false);
        if (!ptep)
            continue;
        // No hash-table flush exists yet: an entry the MMU has used must not be cleared.
        WARN_ON_ONCE(*ptep & _PAGE_HASHPTE);
        *ptep = 0;
    }
}

// ---- vm_map_ram blocks ---------------------------------------------------------------------------

constexpr unsigned VMAP_BBMAP_BITS = 1024; // pages per block
constexpr unsigned long VMAP_BLOCK_SIZE = VMAP_BBMAP_BITS * PAGE_SIZE;
constexpr unsigned VMAP_MAX_ALLOC = 32; // larger requests get their own range

struct vmap_block {
    spinlock_t lock;
    vmap_area *va;
    unsigned long free;  // pages never handed out, at the top of the block
    unsigned long dirty; // pages handed out and freed since
    unsigned long used_map[VMAP_BBMAP_BITS / BITS_PER_LONG];
    list_head free_list;
};

// The blocks that still have never-used pages, and every block by index.
static constinit LIST_HEAD(vmap_block_free);
static constinit DEFINE_SPINLOCK(vmap_block_lock);
static constinit DEFINE_XARRAY_FLAGS(vmap_blocks, 0);

static unsigned long addr_to_vb_idx(unsigned long addr) { return (addr - vmalloc_range_start()) >> 22; }

// 2^order pages of a block: its address, or 0.
static unsigned long vb_alloc(unsigned order)
{
    spin_lock(&vmap_block_lock);
    for (auto *vb : list_entries(&vmap_block_free, &vmap_block::free_list)) {
        if (vb->free < (1ul << order))
            continue;
        unsigned long idx = VMAP_BBMAP_BITS - vb->free;
        vb->free -= 1ul << order;
        bitmap_set(vb->used_map, unsigned(idx), 1u << order);
        if (!vb->free)
            list_del_init(&vb->free_list);
        spin_unlock(&vmap_block_lock);
        return vb->va->va_start + idx * PAGE_SIZE;
    }
    spin_unlock(&vmap_block_lock);

    auto *vb = static_cast<vmap_block *>(kzalloc(sizeof(vmap_block), GFP_KERNEL));
    if (!vb)
        return 0;
    vmap_area *va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, vmalloc_range_start(), vmalloc_range_end(),
                                    -1, GFP_KERNEL, VMAP_RAM | VMAP_BLOCK, nullptr);
    if (IS_ERR(va)) {
        kfree(vb);
        return 0;
    }
    vb->va = va;
    vb->free = VMAP_BBMAP_BITS - (1ul << order);
    bitmap_set(vb->used_map, 0, 1u << order);
    xa_lock(&vmap_blocks);
    int err = __xa_insert(&vmap_blocks, addr_to_vb_idx(va->va_start), vb, GFP_KERNEL);
    xa_unlock(&vmap_blocks);
    if (err) {
        free_vmap_area(va);
        kfree(vb);
        return 0;
    }
    spin_lock(&vmap_block_lock);
    list_add_tail(&vb->free_list, &vmap_block_free);
    spin_unlock(&vmap_block_lock);
    return va->va_start;
}

void *vm_map_ram(page **pages, unsigned int count, int node)
{
    if (WARN_ON(!count))
        return nullptr;
    unsigned long size = count * PAGE_SIZE, addr;
    if (count > VMAP_MAX_ALLOC) {
        vmap_area *va = alloc_vmap_area(size, PAGE_SIZE, vmalloc_range_start(), vmalloc_range_end(), node,
                                        GFP_KERNEL, VMAP_RAM, nullptr);
        if (IS_ERR(va))
            return nullptr;
        addr = va->va_start;
    } else {
        addr = vb_alloc(unsigned(order_base_2(count)));
        if (!addr)
            return nullptr;
    }
    if (vmap_pages_range(addr, addr + size, PAGE_KERNEL, pages, PAGE_SHIFT) < 0) {
        vm_unmap_ram(reinterpret_cast<void *>(addr), count);
        return nullptr;
    }
    return reinterpret_cast<void *>(addr);
}

void vm_unmap_ram(const void *mem, unsigned int count)
{
    auto addr = reinterpret_cast<unsigned long>(mem);
    BUG_ON(!addr || !is_vmalloc_addr(mem) || (addr & (PAGE_SIZE - 1)));
    vunmap_range(addr, addr + count * PAGE_SIZE);
    if (count > VMAP_MAX_ALLOC) {
        vmap_area *found = nullptr;
        spin_lock(&vmap_busy_lock);
        for (auto *va : list_entries(&vmap_busy_list, &vmap_area::list))
            if (va->va_start == addr && !va->vm && va->flags == VMAP_RAM)
                found = va;
        spin_unlock(&vmap_busy_lock);
        if (!WARN_ON_ONCE(!found))
            free_vmap_area(found);
        return;
    }
    auto *vb = static_cast<vmap_block *>(xa_load(&vmap_blocks, addr_to_vb_idx(addr)));
    BUG_ON(!vb);
    unsigned order = unsigned(order_base_2(count));
    spin_lock(&vb->lock);
    bitmap_clear(vb->used_map, unsigned((addr - vb->va->va_start) >> PAGE_SHIFT), 1u << order);
    vb->dirty += 1ul << order;
    bool gone = vb->dirty == VMAP_BBMAP_BITS;
    spin_unlock(&vb->lock);
    if (!gone)
        return;
    BUG_ON(vb->free);
    xa_erase(&vmap_blocks, addr_to_vb_idx(addr));
    free_vmap_area(vb->va);
    kfree(vb);
}

// ---- Reads through kernel virtual mappings -------------------------------------------------------

// Zeros from the zero page, at most a page at a time: the bytes produced.
static size_t zero_iter(iov_iter *iter, size_t count)
{
    page *zero = virt_to_page(zero_page_address());
    size_t remains = count;
    while (remains) {
        size_t n = min(remains, size_t(PAGE_SIZE));
        size_t copied = copy_page_to_iter_nofault(zero, 0, n, iter);
        remains -= copied;
        if (copied < n)
            break;
    }
    return count - remains;
}

// Page by page through the page tables, pages not mapped reading as zeros.
static size_t aligned_vread_iter(iov_iter *iter, unsigned long addr, size_t count)
{
    size_t remains = count;
    while (remains) {
        size_t offset = addr & (PAGE_SIZE - 1);
        size_t length = min(PAGE_SIZE - offset, remains);
        page *p = vmalloc_to_page(reinterpret_cast<void *>(addr));
        size_t copied = p ? copy_page_to_iter_nofault(p, unsigned(offset), length, iter) : zero_iter(iter, length);
        addr += copied;
        remains -= copied;
        if (copied != length)
            break;
    }
    return count - remains;
}

// A vm_map_ram range: a block's runs of pages in use are copied, the rest reads as zeros.
static size_t vmap_ram_vread_iter(iov_iter *iter, unsigned long addr, size_t count, unsigned long flags)
{
    if (!(flags & VMAP_BLOCK))
        return aligned_vread_iter(iter, addr, count);
    auto *vb = static_cast<vmap_block *>(xa_load(&vmap_blocks, addr_to_vb_idx(addr)));
    if (!vb)
        return zero_iter(iter, count);
    size_t remains = count;
    spin_lock(&vb->lock);
    unsigned long rs, re;
    for_each_set_bitrange(rs, re, vb->used_map, VMAP_BBMAP_BITS) {
        if (!remains)
            break;
        unsigned long start = vb->va->va_start + rs * PAGE_SIZE, end = vb->va->va_start + re * PAGE_SIZE;
        if (addr >= end)
            continue;
        if (addr < start) {
            size_t n = min(size_t(start - addr), remains), z = zero_iter(iter, n);
            addr += z;
            remains -= z;
            if (z != n) {
                spin_unlock(&vb->lock);
                return count - remains;
            }
            if (!remains)
                break;
        }
        size_t n = min(size_t(end - addr), remains), copied = aligned_vread_iter(iter, addr, n);
        addr += copied;
        remains -= copied;
        if (copied != n) {
            spin_unlock(&vb->lock);
            return count - remains;
        }
    }
    spin_unlock(&vb->lock);
    // The rest of the range, after the last run in use.
    return count - remains + zero_iter(iter, remains);
}

size_t vread_iter(iov_iter *iter, const char *addr, size_t count)
{
    auto a = reinterpret_cast<unsigned long>(addr);
    if (a + count < a)
        count = -a; // up to the end of the address space
    size_t remains = count;
    vmap_area *va = remains ? find_vmap_area_exceed_addr_lock(a) : nullptr;
    while (va) {
        vm_area *vm = va->vm;
        unsigned long flags = va->flags & (VMAP_RAM | VMAP_BLOCK);
        WARN_ON(flags == VMAP_BLOCK);
        unsigned long next = va->va_end;
        bool skip = (!vm && !(flags & VMAP_RAM)) || (vm && (READ_ONCE(vm->flags) & VM_UNINITIALIZED));
        if (!skip) {
            smp_rmb();
            unsigned long vaddr = vm ? reinterpret_cast<unsigned long>(vm->addr) : va->va_start;
            unsigned long size = vm ? get_vm_area_size(vm) : va_size(va);
            if (a < vaddr + size) {
                if (a < vaddr) {
                    size_t n = min(size_t(vaddr - a), remains), z = zero_iter(iter, n);
                    a += z;
                    remains -= z;
                    if (z != n || !remains) {
                        spin_unlock(&vmap_busy_lock);
                        return count - remains;
                    }
                }
                size_t n = min(size_t(vaddr + size - a), remains), copied;
                if (flags & VMAP_RAM)
                    copied = vmap_ram_vread_iter(iter, a, n, flags);
                else if (vm->flags & (VM_IOREMAP | VM_SPARSE))
                    copied = zero_iter(iter, n);
                else
                    copied = aligned_vread_iter(iter, a, n);
                a += copied;
                remains -= copied;
                if (copied != n || !remains) {
                    spin_unlock(&vmap_busy_lock);
                    return count - remains;
                }
            }
        }
        spin_unlock(&vmap_busy_lock);
        va = next ? find_vmap_area_exceed_addr_lock(next) : nullptr;
    }
    // Past the last area: zeros.
    return count - remains + zero_iter(iter, remains);
}

void *__vmalloc_node_range_noprof(unsigned long, unsigned long, unsigned long, unsigned long, gfp_t, u32,
                                  unsigned long, int, const void *)
{
    return nullptr;
}

void *vrealloc_node_align_noprof(const void *p, size_t, unsigned long, gfp_t, int)
{
    WARN_ON_ONCE(p != nullptr);
    return nullptr;
}

void *vmalloc_huge(unsigned long, gfp_t) { return nullptr; }

void vfree(const void *addr) { WARN_ON_ONCE(addr != nullptr); }

void vfree_atomic(const void *addr) { WARN_ON_ONCE(addr != nullptr); }

} // namespace vorel
