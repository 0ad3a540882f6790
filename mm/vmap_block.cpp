// vmap blocks: small vm_map_ram mappings (up to 32 pages) are carved out of 4 MiB blocks, so
// that they cost neither a range reservation nor a TLB flush each.  A block hands out
// power-of-two runs of its pages from the bottom up and never hands a page out twice; the pages
// freed in it are flushed together later (the alias flush, or when the whole block is freed).
// Also the piecewise mapping of sparse areas.
//
// The free list (blocks with never-used pages) is read under RCU and changed under the queue's
// lock; each block's counters and maps change under its own lock.
#include <asm/layout.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/memblock.h>
#include <vorel/mmzone.h>
#include <vorel/slab.h>

#include "vmalloc_internal.h"

namespace vorel {

// Small mappings get runs of pages carved from shared blocks, and larger ones get a range of their
// own. vm_map_ram reserves addresses through vb_alloc, which takes a run from a listed block or
// builds a new block, and then fills in the page tables. vm_unmap_ram goes back through vb_free,
// which clears the entries but leaves the TLB flush to _vm_unmap_aliases or to the lazy purge of
// the whole block. A block leaves the free list once its free count reaches zero, and is released
// when all 1024 pages are dirty. Where both locks are needed, the block's lock is taken before the
// queue's.
constinit vmap_block_queue vmap_block_queue_cpu = {};

namespace {

vmap_block_queue *this_cpu_vbq() { return &vmap_block_queue_cpu; }

unsigned long vmap_block_vaddr(unsigned long va_start, unsigned long pages_off)
{
    unsigned long addr = va_start + (pages_off << PAGE_SHIFT);
    BUG_ON(addr_to_vb_idx(addr) != addr_to_vb_idx(va_start));
    return addr;
}

// Returns the address of the block's first run, or an ERR_PTR. The run is taken before the block
// is published, so no other allocator can use up the space first.
void *new_vmap_block(unsigned int order, gfp_t gfp_mask)
{
    auto *vb = static_cast<vmap_block *>(kmalloc(sizeof(vmap_block), gfp_mask & GFP_RECLAIM_MASK));
    if (unlikely(!vb))
        return ERR_PTR(-ENOMEM);
    vmap_area *va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE,
                                    gfp_mask, VMAP_RAM | VMAP_BLOCK, nullptr);
    if (IS_ERR(va)) {
        kfree(vb);
        return va;
    }
    unsigned long vaddr = vmap_block_vaddr(va->va_start, 0);
    vb->va = va;
    // vb_alloc caps a run at 32 pages, so a new block keeps at least 992 free pages and can go on
    // the free list unconditionally.
    BUG_ON(VMAP_BBMAP_BITS <= (1u << order));
    vb->free = VMAP_BBMAP_BITS - (1u << order);
    vb->dirty = 0;
    vb->dirty_min = VMAP_BBMAP_BITS;
    vb->dirty_max = 0;
    bitmap_zero(vb->used_map, VMAP_BBMAP_BITS);
    bitmap_set(vb->used_map, 0, 1u << order);
    INIT_LIST_HEAD(&vb->free_list);
    INIT_LIST_HEAD(&vb->purge);
    vb->cpu = 0;

    vmap_block_queue *vbq = this_cpu_vbq();
    xarray *xa = &vbq->vmap_blocks;
    xa_lock(xa);
    // The index entry must exist before the block is listed, because vb_free finds the block only
    // through it.
    int err = __xa_insert(xa, addr_to_vb_idx(va->va_start), vb, gfp_mask);
    xa_unlock(xa);
    if (err) {
        kfree(vb);
        free_vmap_area(va);
        return ERR_PTR(err);
    }
    spin_lock(&vbq->lock);
    list_add_tail_rcu(&vb->free_list, &vbq->free);
    spin_unlock(&vbq->lock);
    return reinterpret_cast<void *>(vaddr);
}

void free_vmap_block_rcu(rcu_head *head) { kfree(container_of(head, vmap_block, rcu)); }

// The block must already be off the free list, either exhausted in vb_alloc or purged. Its index
// entry goes before its range is queued, so that a later block at the same address can insert its
// own. The structure itself waits for a grace period, as list walkers may still hold it.
void free_vmap_block(vmap_block *vb)
{
    vmap_block_queue *vbq = this_cpu_vbq();
    xa_lock(&vbq->vmap_blocks);
    void *tmp = __xa_erase(&vbq->vmap_blocks, addr_to_vb_idx(vb->va->va_start));
    xa_unlock(&vbq->vmap_blocks);
    BUG_ON(tmp != vb);
    unlink_busy_vmap_area(vb->va);
    free_vmap_area_noflush(vb->va);
    call_rcu(&vb->rcu, free_vmap_block_rcu);
}

// A block with nothing in use and never-used pages left is fragmented; it is purged (all its
// pages count as freed) when it has fewer than 256 free pages, or whenever force is set.
bool purge_fragmented_block(vmap_block *vb, list_head *purge_list, bool force_purge)
{
    if (vb->free + vb->dirty != VMAP_BBMAP_BITS || vb->dirty == VMAP_BBMAP_BITS)
        return false;
    if (!force_purge && vb->free >= VMAP_PURGE_THRESHOLD)
        return false;
    // A zero free count makes vb_alloc skip the block even if its RCU walk still reaches it.
    WRITE_ONCE(vb->free, 0);
    WRITE_ONCE(vb->dirty, VMAP_BBMAP_BITS);
    vb->dirty_min = 0;
    vb->dirty_max = VMAP_BBMAP_BITS;
    vmap_block_queue *vbq = this_cpu_vbq();
    spin_lock(&vbq->lock);
    list_del_rcu(&vb->free_list);
    spin_unlock(&vbq->lock);
    // A separate link is used because RCU readers may still be following free_list.
    list_add_tail(&vb->purge, purge_list);
    return true;
}

void free_purged_blocks(list_head *purge_list)
{
    for (auto *vb : list_entries_safe(purge_list, &vmap_block::purge)) {
        list_del(&vb->purge);
        free_vmap_block(vb);
    }
}

// Returns null only for a zero size, and an ERR_PTR when a new block cannot be made. Sizes round
// up to a power of two: 3 pages take a run of 4.
void *vb_alloc(unsigned long size, gfp_t gfp_mask)
{
    if (WARN_ON(size == 0))
        return nullptr;
    BUG_ON(size & ~PAGE_MASK);
    BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
    unsigned int order = unsigned(order_base_2(size >> PAGE_SHIFT));
    void *vaddr = nullptr;

    vmap_block_queue *vbq = this_cpu_vbq();
    rcu_read_lock();
    for (auto *vb : list_entries_rcu(&vbq->free, &vmap_block::free_list)) {
        spin_lock(&vb->lock);
        if (vb->free < (1ul << order)) {
            spin_unlock(&vb->lock);
            continue;
        }
        // Free pages are all at the top, so the count gives the offset: 1020 free means the next
        // run starts at page 4.
        unsigned long pages_off = VMAP_BBMAP_BITS - vb->free;
        vaddr = reinterpret_cast<void *>(vmap_block_vaddr(vb->va->va_start, pages_off));
        WRITE_ONCE(vb->free, vb->free - (1ul << order));
        bitmap_set(vb->used_map, unsigned(pages_off), 1u << order);
        if (vb->free == 0) {
            spin_lock(&vbq->lock);
            list_del_rcu(&vb->free_list);
            spin_unlock(&vbq->lock);
        }
        spin_unlock(&vb->lock);
        break;
    }
    rcu_read_unlock();
    if (!vaddr)
        vaddr = new_vmap_block(order, gfp_mask);
    return vaddr;
}

// The size must round to the same order as at allocation. The bits are checked and cleared under
// one hold of the lock, so a second free of the same run warns and changes nothing.
void vb_free(unsigned long addr, unsigned long size)
{
    unsigned int order = unsigned(order_base_2(size >> PAGE_SHIFT));
    unsigned long offset = (addr & (VMAP_BLOCK_SIZE - 1)) >> PAGE_SHIFT;
    vmap_block_queue *vbq = this_cpu_vbq();
    auto *vb = static_cast<vmap_block *>(xa_load(&vbq->vmap_blocks, addr_to_vb_idx(addr)));
    // Only a run this block handed out, and still in use, can come back.
    if (WARN_ON_ONCE(!vb || offset + (1ul << order) > VMAP_BBMAP_BITS))
        return;
    spin_lock(&vb->lock);
    for (unsigned long i = offset; i < offset + (1ul << order); i++)
        if (WARN_ON_ONCE(!test_bit(unsigned(i), vb->used_map))) {
            spin_unlock(&vb->lock);
            return;
        }
    bitmap_clear(vb->used_map, unsigned(offset), 1u << order);
    spin_unlock(&vb->lock);

    // Until dirty is raised below, these pages count as in use, so the block can be neither purged
    // nor released. The entries are cleared before the dirty range is widened; otherwise an alias
    // flush could reset that range while the old entries were still live.
    vunmap_range_noflush(addr, addr + size);

    spin_lock(&vb->lock);
    // Freeing 4 pages at offset 4 of a block with nothing unflushed turns the empty range (1024,
    // 0) into (4, 8).
    vb->dirty_min = min(vb->dirty_min, offset);
    vb->dirty_max = max(vb->dirty_max, offset + (1ul << order));
    WRITE_ONCE(vb->dirty, vb->dirty + (1ul << order));
    if (vb->dirty == VMAP_BBMAP_BITS) {
        BUG_ON(vb->free);
        spin_unlock(&vb->lock);
        free_vmap_block(vb);
    } else {
        spin_unlock(&vb->lock);
    }
}

// The checks of the sparse-area operations: 0, or the error.
int check_sparse_vm_area(vm_area *area, unsigned long start, unsigned long end)
{
    if (WARN_ON_ONCE(area->flags & VM_FLUSH_RESET_PERMS))
        return -EINVAL;
    if (WARN_ON_ONCE(area->flags & VM_NO_GUARD))
        return -EINVAL;
    if (WARN_ON_ONCE(!(area->flags & VM_SPARSE)))
        return -EINVAL;
    // If end lies below start, the subtraction wraps and the result is -E2BIG; an empty range gets
    // -ERANGE below.
    if ((end - start) >> PAGE_SHIFT > totalram_pages())
        return -E2BIG;
    auto a = reinterpret_cast<unsigned long>(area->addr);
    if (start < a || end > a + get_vm_area_size(area) || start >= end)
        return -ERANGE;
    return 0;
}

} // namespace

// The shift matches the block size, 2^22 bytes: an address 5 MiB above VMALLOC_START has index 1.
unsigned long addr_to_vb_idx(unsigned long addr) { return (addr - VMALLOC_START) >> 22; }

// Must run before the first vb_alloc, since a zeroed list head is not a valid empty list.
void vmap_block_queue_init()
{
    vmap_block_queue *vbq = this_cpu_vbq();
    INIT_LIST_HEAD(&vbq->free);
    xa_init(&vbq->vmap_blocks);
}

void purge_fragmented_blocks_allcpus()
{
    LIST_HEAD(purge);
    vmap_block_queue *vbq = this_cpu_vbq();
    rcu_read_lock();
    for (auto *vb : list_entries_rcu(&vbq->free, &vmap_block::free_list)) {
        // An unlocked filter to avoid taking most locks; purge_fragmented_block repeats the test
        // under the lock.
        if (vb->free + vb->dirty != VMAP_BBMAP_BITS || vb->dirty == VMAP_BBMAP_BITS)
            continue;
        spin_lock(&vb->lock);
        purge_fragmented_block(vb, &purge, true);
        spin_unlock(&vb->lock);
    }
    rcu_read_unlock();
    free_purged_blocks(&purge);
}

void _vm_unmap_aliases(unsigned long start, unsigned long end, bool flush)
{
    if (unlikely(!vmap_initialized))
        return;
    LIST_HEAD(purge_list);
    // Dirty ranges are reset before the flush happens. Holding the mutex across both keeps a
    // concurrent caller from finding them empty and returning before the flush is done.
    mutex_lock(&vmap_purge_lock);
    vmap_block_queue *vbq = this_cpu_vbq();
    unsigned long idx = 0;
    for (void *e = xa_find(&vbq->vmap_blocks, &idx, ~0ul, XA_PRESENT); e;
         e = xa_find_after(&vbq->vmap_blocks, &idx, ~0ul, XA_PRESENT)) {
        auto *vb = static_cast<vmap_block *>(e);
        spin_lock(&vb->lock);
        if (!purge_fragmented_block(vb, &purge_list, false) && vb->dirty_max && vb->dirty != VMAP_BBMAP_BITS) {
            unsigned long va_start = vb->va->va_start;
            // Dirty pages 4 to 8 widen the range to cover 16 KiB up to 32 KiB into the block.
            start = min(start, va_start + (vb->dirty_min << PAGE_SHIFT));
            end = max(end, va_start + (vb->dirty_max << PAGE_SHIFT));
            vb->dirty_min = VMAP_BBMAP_BITS;
            vb->dirty_max = 0;
            flush = true;
        }
        spin_unlock(&vb->lock);
    }
    // Purged blocks did not widen the range above; they are queued here so that the lazy purge
    // that follows covers them.
    free_purged_blocks(&purge_list);
    // A true result means the purge has already flushed the widened range.
    if (!__purge_vmap_area_lazy(start, end, false) && flush)
        flush_tlb_kernel_range(start, end);
    mutex_unlock(&vmap_purge_lock);
}

// The inverted range is empty, so the first min and max replace both ends.
void vm_unmap_aliases() { _vm_unmap_aliases(~0ul, 0, false); }

void *vm_map_ram(page **pages, unsigned int count, int node)
{
    unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
    void *mem;
    // vm_unmap_ram picks its path by the same test, so it must be given the same count.
    if (likely(count <= VMAP_MAX_ALLOC)) {
        mem = vb_alloc(size, GFP_KERNEL);
        if (IS_ERR_OR_NULL(mem))
            return nullptr;
    } else {
        vmap_area *va = alloc_vmap_area(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, node, GFP_KERNEL, VMAP_RAM,
                                        nullptr);
        if (IS_ERR(va))
            return nullptr;
        mem = reinterpret_cast<void *>(va->va_start);
    }
    auto addr = reinterpret_cast<unsigned long>(mem);
    if (vmap_pages_range(addr, addr + size, PAGE_KERNEL_PROT, pages, PAGE_SHIFT) < 0) {
        // Some pages may already be mapped; the normal unmap clears them and gives the addresses
        // back.
        vm_unmap_ram(mem, count);
        return nullptr;
    }
    return mem;
}

void vm_unmap_ram(const void *mem, unsigned int count)
{
    unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
    auto addr = reinterpret_cast<unsigned long>(mem);
    BUG_ON(!addr);
    BUG_ON(addr < VMALLOC_START);
    BUG_ON(addr >= VMALLOC_END);
    BUG_ON(addr & ~PAGE_MASK);
    if (WARN_ON_ONCE(!count))
        return;
    if (likely(count <= VMAP_MAX_ALLOC)) {
        vb_free(addr, size);
        return;
    }
    // A range of its own: the one vm_map_ram reserved at addr, entries cleared before it is
    // queued, as the lazy purge expects.
    vmap_area *va = find_unlink_vmap_ram_area(addr);
    if (WARN_ON_ONCE(!va))
        return;
    vunmap_range_noflush(va->va_start, va->va_end);
    free_vmap_area_noflush(va);
}

int vm_area_map_pages(vm_area *area, unsigned long start, unsigned long end, page **pages)
{
    int err = check_sparse_vm_area(area, start, end);
    if (err)
        return err;
    return vmap_pages_range(start, end, PAGE_KERNEL_PROT, pages, PAGE_SHIFT);
}

// A failed check returns with the entries untouched, and the caller is not told.
void vm_area_unmap_pages(vm_area *area, unsigned long start, unsigned long end)
{
    if (check_sparse_vm_area(area, start, end))
        return;
    vunmap_range(start, end);
}

} // namespace vorel
