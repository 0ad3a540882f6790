// Ring memory: regions of pages shared with the program (allocated by the kernel and mapped
// with mmap on the ring file, or pinned from the program's own memory), their kernel mapping,
// the locked-memory charge, the mmap and placement operations of the ring file, and the small
// allocation caches of per-request records.
#include "io_uring.h"
#include "kbuf.h"
#include "rsrc.h"

#include <vorel/bug.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/gfp.h>
#include <vorel/mm.h>
#include <vorel/mm_types.h>
#include <vorel/mmzone.h>
#include <asm/layout.h>
#include <asm/mmu_32.h>
#include <vorel/mman.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/vmalloc.h>

namespace vorel {

// Charges, pins or allocates, and maps page arrays, and tears them down from what the region
// record itself says. io_create_region charges the pages first, then obtains them, then gets a
// kernel address, noting each finished step in the record. io_free_region undoes the steps it
// finds there, so it serves as both the error path and the normal teardown. The mmap functions
// turn a file offset into a region under region_lock. The cache functions at the end do not depend
// on regions.
int io_account_mem(uid_cache *user, unsigned long nr_pages)
{
    if (!user || !nr_pages)
        return 0;
    // The limit is in bytes and the charge in pages: with 4 KiB pages, 65536 bytes allow this user
    // 16 pages in all.
    unsigned long limit = task_rlimit(current, RLIMIT_MEMLOCK) >> PAGE_SHIFT;
    long cur = atomic_long_read(&user->locked_vm);
    while (true) {
        unsigned long next = static_cast<unsigned long>(cur) + nr_pages;
        if (next < static_cast<unsigned long>(cur) || next > limit)
            return -ENOMEM;
        // A failed exchange reloads cur with the present count, so the limit is tested again
        // before the next try.
        if (atomic_long_try_cmpxchg(&user->locked_vm, &cur, long(next)))
            return 0;
    }
}

void io_unaccount_mem(uid_cache *user, unsigned long nr_pages)
{
    if (user && nr_pages)
        atomic_long_add(-long(nr_pages), &user->locked_vm);
}

namespace {

constexpr unsigned IO_REGION_MAX_ORDER = 10;

// Finds the smallest order whose block holds nr_pages: 8 gives 3, and 5 also gives 3.
unsigned order_for(unsigned long nr_pages)
{
    unsigned order = 0;
    while ((1ul << order) < nr_pages)
        order++;
    return order;
}

} // namespace

// Pins the whole range or nothing. On success the caller owns the returned array and the pins, and
// *npages is set; on failure it gets an error pointer and *npages is left alone.
page **io_pin_pages(unsigned long uaddr, unsigned long len, int *npages)
{
    unsigned long end = uaddr + len;
    if (end < uaddr || end > 0xfffff000ul)
        return static_cast<page **>(ERR_PTR(-EOVERFLOW));
    // Counts the pages touched, not len / PAGE_SIZE: with 4 KiB pages, 0x20 bytes at 0x1ff0 end at
    // 0x2010 and give 3 - 1 = 2 pages.
    unsigned long nr = ((end + PAGE_SIZE - 1) >> PAGE_SHIFT) - (uaddr >> PAGE_SHIFT);
    if (WARN_ON_ONCE(nr == 0))
        return static_cast<page **>(ERR_PTR(-EINVAL));
    if (WARN_ON_ONCE(nr > 0x7fffffffu))
        return static_cast<page **>(ERR_PTR(-EOVERFLOW));
    auto **pages = static_cast<page **>(io_kvmalloc_array(nr, sizeof(page *), GFP_KERNEL_ACCOUNT));
    if (!pages)
        return static_cast<page **>(ERR_PTR(-ENOMEM));
    int got = pin_user_pages_fast(uaddr, int(nr), GUP_WRITE | GUP_LONGTERM, pages);
    if (got == int(nr)) {
        *npages = got;
        return pages;
    }
    // A short pin still holds references on its first pages, which must be dropped before the
    // array goes; the caller then sees -EFAULT.
    if (got > 0)
        unpin_user_pages(pages, static_cast<unsigned long>(got));
    kvfree(pages);
    return static_cast<page **>(ERR_PTR(got < 0 ? got : -EFAULT));
}

void io_free_region(uid_cache *user, io_mem_region *mr)
{
    if (mr->pages) {
        // Each kind is released differently: pins are dropped, a compound allocation is freed once
        // through its head page, and single pages go one by one, skipping slots that were never
        // filled.
        if (mr->flags & IO_REGION_F_USER_PROVIDED)
            unpin_user_pages(mr->pages, mr->nr_pages);
        else if (mr->flags & IO_REGION_F_SINGLE_REF)
            __free_pages(mr->pages[0], order_for(mr->nr_pages));
        else
            for (u32 i = 0; i < mr->nr_pages; i++)
                if (mr->pages[i])
                    __free_page(mr->pages[i]);
        kvfree(mr->pages);
    }
    // A compound region's ptr comes from page_address and is no vmap area, hence the flag test.
    if ((mr->flags & IO_REGION_F_VMAP) && mr->ptr)
        vunmap(mr->ptr);
    // nr_pages is set right after the charge succeeds, so a nonzero count means a charge to return
    // even when no page was obtained.
    if (mr->nr_pages)
        io_unaccount_mem(user, mr->nr_pages);
    // A cleared record makes a second call do nothing and lets io_create_region accept it again.
    memset(mr, 0, sizeof *mr);
}

int io_create_region(io_ring_ctx *ctx, io_mem_region *mr, region_desc *reg, unsigned long mmap_offset)
{
    if (WARN_ON_ONCE(mr->pages || mr->ptr || mr->nr_pages))
        return -EFAULT;
    for (u64 r : reg->reserved)
        if (r)
            return -EINVAL;
    if (reg->flags & ~REGION_USER)
        return -EINVAL;
    if (!(reg->flags & REGION_USER) && reg->user_address)
        return -EFAULT;
    if ((reg->flags & REGION_USER) && !reg->user_address)
        return -EFAULT;
    if (!reg->size || reg->mmap_offset || reg->id)
        return -EINVAL;
    if ((reg->size >> PAGE_SHIFT) > 0x7fffffffull)
        return -E2BIG;
    // One mask tests both values, since a low bit set in either survives the OR.
    if ((reg->user_address | reg->size) & (PAGE_SIZE - 1))
        return -EINVAL;
    if (reg->user_address + reg->size < reg->user_address)
        return -EOVERFLOW;
    // Everything past here fits the 32-bit address space or fails on the way.
    if (reg->size > 0xffffffffull || reg->user_address > 0xffffffffull)
        return -EOVERFLOW;
    unsigned long nr_pages = static_cast<unsigned long>(reg->size >> PAGE_SHIFT);
    int ret = io_account_mem(ctx->charge_user, nr_pages);
    if (ret)
        return ret;
    mr->nr_pages = u32(nr_pages);

    if (reg->flags & REGION_USER) {
        int got = 0;
        page **pages = io_pin_pages(static_cast<unsigned long>(reg->user_address), static_cast<unsigned long>(reg->size), &got);
        if (IS_ERR(pages)) {
            ret = int(PTR_ERR(pages));
            goto fail;
        }
        mr->pages = pages;
        mr->flags |= IO_REGION_F_USER_PROVIDED;
    } else {
        // The array is zeroed so that a failure halfway leaves null slots for io_free_region to
        // skip.
        auto **pages = static_cast<page **>(io_kvmalloc_array(nr_pages, sizeof(page *), GFP_KERNEL_ACCOUNT | __GFP_ZERO));
        if (!pages) {
            ret = -ENOMEM;
            goto fail;
        }
        mr->pages = pages;
        // Only a power-of-two count is tried as one block: 8 pages ask for order 3, while 5 would
        // waste three and take single pages at once. A failed block allocation falls back to
        // single pages too.
        unsigned order = order_for(nr_pages);
        page *head = nullptr;
        // One compound allocation when it is small enough: its pages are contiguous.
        if (order <= IO_REGION_MAX_ORDER && (1ul << order) == nr_pages)
            head = alloc_pages(GFP_KERNEL_ACCOUNT | __GFP_ZERO | __GFP_COMP | __GFP_NOWARN, order);
        if (head) {
            for (unsigned long i = 0; i < nr_pages; i++)
                pages[i] = head + i;
            mr->flags |= IO_REGION_F_SINGLE_REF;
        } else {
            for (unsigned long i = 0; i < nr_pages; i++) {
                pages[i] = alloc_page(GFP_KERNEL_ACCOUNT | __GFP_ZERO);
                if (!pages[i]) {
                    ret = -ENOMEM;
                    goto fail;
                }
            }
        }
        reg->mmap_offset = mmap_offset;
    }

    if (mr->flags & IO_REGION_F_SINGLE_REF) {
        mr->ptr = page_address(mr->pages[0]);
    } else {
        mr->ptr = vmap(mr->pages, mr->nr_pages, VM_MAP, PAGE_KERNEL);
        if (!mr->ptr) {
            ret = -ENOMEM;
            goto fail;
        }
        mr->flags |= IO_REGION_F_VMAP;
    }
    return 0;
fail:
    io_free_region(ctx->charge_user, mr);
    return ret;
}

// bits 27-31 of the offset: 0 and 1 the ring, 2 the SQEs, 4 the parameter region; from
// 0x80000000 on, the kernel-allocated buffer ring of the group id in bits 16-31 above it.
io_mem_region *io_mmap_get_region(io_ring_ctx *ctx, unsigned long pgoff)
{
    // Widened before the shift, as a 32-bit value would lose its top bits. With 4 KiB pages, page
    // offset 0x80010 becomes 0x80010000, which lies 0x10000 into the buffer-ring range and names
    // group 1.
    u64 full = u64(pgoff) << PAGE_SHIFT;
    if (full >= RING_OFF_PBUF_RING)
        return io_pbuf_get_region(ctx, unsigned((full - RING_OFF_PBUF_RING) >> 16) & 0xffff);
    unsigned long offset = static_cast<unsigned long>(full);
    switch ((offset >> 27) & 0x1f) {
    case 0:
    case 1:
        return &ctx->ring_mem;
    case 2:
        return &ctx->sqe_mem;
    case 4:
        return &ctx->param_mem;
    default:
        return nullptr;
    }
}

int io_uring_mmap(file *f, vm_area_struct *vma)
{
    auto *ctx = static_cast<io_ring_ctx *>(f->private_data);
    mutex_lock(&ctx->region_lock);
    io_mem_region *mr = io_mmap_get_region(ctx, vma->pgoff);
    int ret = -EINVAL;
    if (mr && mr->pages && !(mr->flags & IO_REGION_F_USER_PROVIDED)) {
        unsigned long nr = mr->nr_pages;
        // The ring region alone may be mapped in part: a two-page mapping of a four-page region
        // inserts two pages. Other regions pass their full count.
        if (mr == &ctx->ring_mem) {
            unsigned long want = (vma->end - vma->start) >> PAGE_SHIFT;
            if (want < nr)
                nr = want;
        }
        vma->flags |= VM_DONTEXPAND;
        unsigned long left = nr;
        ret = vm_insert_pages(vma, vma->start, mr->pages, &left);
    }
    mutex_unlock(&ctx->region_lock);
    return ret;
}

unsigned long io_uring_get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                         unsigned long flags)
{
    if (addr)
        return static_cast<unsigned long>(-EINVAL);
    auto *ctx = static_cast<io_ring_ctx *>(f->private_data);
    // The lock covers just the check; io_uring_mmap looks the region up again when the mapping is
    // made.
    mutex_lock(&ctx->region_lock);
    io_mem_region *mr = io_mmap_get_region(ctx, pgoff);
    bool ok = mr && mr->pages && !(mr->flags & IO_REGION_F_USER_PROVIDED);
    mutex_unlock(&ctx->region_lock);
    // An offset that names no mappable region is refused as mmap's own check would.
    if (!ok)
        return static_cast<unsigned long>(-EINVAL);
    // A shared anonymous placement: the pages are the region's, not the file's.
    return mm_get_unmapped_area(current->mm, nullptr, addr, len, 0, flags | MAP_SHARED);
}

// ---- Allocation caches ----

bool io_alloc_cache_init(io_alloc_cache *cache, u32 max_nr, u32 size, u32 init_clear)
{
    cache->entries = static_cast<void **>(io_kvmalloc_array(max_nr, sizeof(void *), GFP_KERNEL));
    // True reports failure; entries is then null, which io_alloc_cache_free takes as nothing to
    // do.
    if (!cache->entries)
        return true;
    cache->nr_cached = 0;
    cache->max_cached = max_nr;
    cache->elem_size = size;
    cache->init_clear = init_clear;
    return false;
}

void *io_cache_alloc_new(io_alloc_cache *cache, gfp_t gfp)
{
    void *obj = kmalloc(cache->elem_size, gfp);
    // Only the first init_clear bytes are zeroed here; the rest of the object is as kmalloc
    // returned it.
    if (obj && cache->init_clear)
        memset(obj, 0, cache->init_clear);
    return obj;
}

void io_alloc_cache_free(io_alloc_cache *cache, void (*free)(void *))
{
    if (!cache->entries)
        return;
    while (cache->nr_cached)
        free(cache->entries[--cache->nr_cached]);
    kvfree(cache->entries);
    cache->entries = nullptr;
}

} // namespace vorel
