// Boot memory regions: the memory and reserved lists, their merging and splitting, early
// allocation from memory that is not reserved, memory limits and the report.  Both lists start
// on static arrays; once resizing is allowed a full array doubles into boot memory (or into the
// slab once it exists).  Physical addresses print as 0x%08x, the text of the formatter's %pa.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/memblock.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/pfn.h>
#include <vorel/string.h>

#include <asm/page.h>

#include "memblock_deps.h"
#include "memblock_internal.h"

namespace vorel {

constinit memblock_extent memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS] = {};
constinit memblock_extent memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS] = {};

constinit memblock_state memblock = {
    .alloc_upward = false,
    .alloc_limit = MEMBLOCK_ALLOC_ANYWHERE,
    .memory = {.count = 0, .capacity = INIT_MEMBLOCK_REGIONS, .total_bytes = 0,
               .regions = memblock_memory_init_regions, .name = "memory"},
    .reserved = {.count = 0, .capacity = INIT_MEMBLOCK_REGIONS, .total_bytes = 0,
                 .regions = memblock_reserved_init_regions, .name = "reserved"},
};

constinit int memblock_verbose;
constinit bool memblock_resizable;
constinit bool memblock_memory_in_slab;
constinit bool memblock_reserved_in_slab;
constinit bool system_has_some_mirror;
constinit memblock_release_fn memblock_release_pages = nullptr;

#define memblock_dbg(fmt, ...)                                                                     \
    do {                                                                                           \
        if (memblock_verbose)                                                                      \
            pr_info(fmt, ##__VA_ARGS__);                                                           \
    } while (0)

// "Could not allocate ... of mirrored memory", rate limited per call site.
#define memblock_warn_mirror(size) pr_warn_ratelimited("Could not allocate 0x%08x bytes of mirrored memory\n", size)

namespace {

// Clips size so that base + size does not pass the top of the physical space.
inline phys_addr_t memblock_cap_size(phys_addr_t base, phys_addr_t *size)
{
    return *size = min(*size, PHYS_ADDR_MAX - base);
}

inline bool memblock_addrs_overlap(phys_addr_t b1, phys_addr_t s1, phys_addr_t b2, phys_addr_t s2)
{
    return b1 < b2 + s2 && b2 < b1 + s1;
}

inline phys_addr_t region_end(const memblock_extent *r) { return r->base + r->size; }

inline bool numa_valid_node(int nid) { return nid >= 0 && nid < MAX_NUMNODES; }

u32 choose_memblock_flags() { return system_has_some_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE; }

void memblock_remove_region(memblock_list *type, unsigned long r)
{
    type->total_bytes -= type->regions[r].size;
    memmove(&type->regions[r], &type->regions[r + 1], (type->count - (r + 1)) * sizeof(type->regions[r]));
    type->count--;
    if (type->count == 0) {
        WARN_ON(type->total_bytes != 0);
        type->regions[0] = {0, 0, 0};
    }
}

void memblock_insert_region(memblock_list *type, unsigned long idx, phys_addr_t base, phys_addr_t size,
                            u32 flags)
{
    memblock_extent *rgn = &type->regions[idx];

    BUG_ON(type->count >= type->capacity);
    memmove(rgn + 1, rgn, (type->count - idx) * sizeof(*rgn));
    *rgn = {base, size, flags};
    type->count++;
    type->total_bytes += size;
}

// Merges touching neighbours with equal flags over [start_rgn, end_rgn), starting one below.
void memblock_merge_regions(memblock_list *type, unsigned long start_rgn, unsigned long end_rgn)
{
    unsigned long i = start_rgn ? start_rgn - 1 : 0;

    end_rgn = min(end_rgn, type->count - 1);
    while (i < end_rgn) {
        memblock_extent *self = &type->regions[i];
        memblock_extent *next = &type->regions[i + 1];

        if (region_end(self) != next->base || self->flags != next->flags) {
            BUG_ON(region_end(self) > next->base);
            i++;
            continue;
        }
        self->size += next->size;
        memmove(next, next + 1, (type->count - (i + 2)) * sizeof(*next));
        type->count--;
        end_rgn--;
    }
}

bool memblock_is_nomap(const memblock_extent *m) { return m->flags & MEMBLOCK_NOMAP; }

bool should_skip_region(memblock_list *type, const memblock_extent *m, u32 flags)
{
    if (type != &memblock.memory)
        return false;
    if ((flags & MEMBLOCK_MIRROR) && !(m->flags & MEMBLOCK_MIRROR))
        return true;
    if (!(flags & MEMBLOCK_NOMAP) && memblock_is_nomap(m))
        return true;
    if (!(flags & MEMBLOCK_DRIVER_MANAGED) && (m->flags & MEMBLOCK_DRIVER_MANAGED))
        return true;
    if ((flags & MEMBLOCK_KHO_SCRATCH) && !(m->flags & MEMBLOCK_KHO_SCRATCH))
        return true;
    return false;
}

phys_addr_t find_range_bottom_up(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align,
                                 int nid, u32 flags)
{
    phys_addr_t this_start, this_end;
    u64 i;

    for_each_free_mem_range(i, nid, flags, &this_start, &this_end, nullptr) {
        this_start = clamp(this_start, start, end);
        this_end = clamp(this_end, start, end);
        phys_addr_t cand = round_up(this_start, align);
        if (cand < this_start) // rounding passed the top of the space
            continue;
        if (cand < this_end && this_end - cand >= size)
            return cand;
    }
    return 0;
}

phys_addr_t find_range_top_down(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align,
                                int nid, u32 flags)
{
    phys_addr_t this_start, this_end;
    u64 i;

    for_each_free_mem_range_reverse(i, nid, flags, &this_start, &this_end, nullptr) {
        this_start = clamp(this_start, start, end);
        this_end = clamp(this_end, start, end);
        if (this_end < size)
            continue;
        phys_addr_t cand = round_down(this_end - size, align);
        if (cand >= this_start)
            return cand;
    }
    return 0;
}

int memblock_double_array(memblock_list *type, phys_addr_t new_area_start, phys_addr_t new_area_size)
{
    bool *in_slab = type == &memblock.memory ? &memblock_memory_in_slab : &memblock_reserved_in_slab;

    if (!memblock_resizable)
        panic("memblock: cannot resize %s array\n", type->name);

    phys_addr_t old_size = type->capacity * sizeof(memblock_extent);
    phys_addr_t new_size = old_size << 1;
    phys_addr_t old_alloc_size = PAGE_ALIGN(old_size);
    phys_addr_t new_alloc_size = PAGE_ALIGN(new_size);
    bool use_slab = slab_is_available();
    memblock_extent *new_array;
    phys_addr_t addr;

    if (use_slab) {
        new_array = static_cast<memblock_extent *>(kmalloc(new_size, GFP_KERNEL));
        addr = new_array ? __pa(new_array) : 0;
    } else {
        // The memory list may take any free space; the reserved list keeps clear of the range
        // being added, first above it and then below it.
        if (type != &memblock.reserved)
            new_area_start = new_area_size = 0;
        addr = memblock_find_in_range(new_area_start + new_area_size, memblock.alloc_limit, new_alloc_size,
                                      PAGE_SIZE);
        if (!addr && new_area_size)
            addr = memblock_find_in_range(0, min(new_area_start, memblock.alloc_limit), new_alloc_size,
                                          PAGE_SIZE);
        new_array = addr ? static_cast<memblock_extent *>(__va(addr)) : nullptr;
    }
    if (!addr) {
        pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", type->name,
                long(type->capacity), long(type->capacity * 2));
        return -1;
    }

    phys_addr_t new_end = addr + new_size - 1;
    memblock_dbg("memblock: %s is doubled to %ld at [0x%08x-0x%08x]", type->name, long(type->capacity * 2),
                 addr, new_end);

    memcpy(new_array, type->regions, old_size);
    memset(new_array + type->capacity, 0, old_size);
    memblock_extent *old_array = type->regions;
    type->regions = new_array;
    type->capacity <<= 1;

    if (*in_slab)
        kfree(old_array);
    else if (old_array != memblock_memory_init_regions && old_array != memblock_reserved_init_regions)
        memblock_free(old_array, old_alloc_size);

    // The new array must itself be reserved; the reserved list has room, as it was just
    // doubled or this is the memory list.
    if (!use_slab)
        BUG_ON(memblock_reserve_kern(addr, new_alloc_size));
    *in_slab = use_slab;
    return 0;
}

int memblock_add_range(memblock_list *type, phys_addr_t base, phys_addr_t size, u32 flags)
{
    bool insert = false;
    phys_addr_t obase = base;
    phys_addr_t end = base + memblock_cap_size(base, &size);
    unsigned long idx, nr_new, start_rgn = ~0ul, end_rgn = 0;

    if (!size)
        return 0;

    if (type->regions[0].size == 0) {
        WARN_ON(type->count != 0 || type->total_bytes);
        type->regions[0] = {base, size, flags};
        type->count = 1;
        type->total_bytes = size;
        return 0;
    }

    // A pass that cannot hold the worst case (every gap new) only counts, then grows the array.
    if (type->count * 2 + 1 <= type->capacity)
        insert = true;

repeat:
    base = obase;
    nr_new = 0;
    for (idx = 0; idx < type->count; idx++) {
        memblock_extent *rgn = &type->regions[idx];
        phys_addr_t rbase = rgn->base;
        phys_addr_t rend = region_end(rgn);

        if (rbase >= end)
            break;
        if (rend <= base)
            continue;
        if (rbase > base) {
            WARN_ON(flags != MEMBLOCK_NONE && flags != rgn->flags);
            nr_new++;
            if (insert) {
                if (start_rgn == ~0ul)
                    start_rgn = idx;
                end_rgn = idx + 1;
                memblock_insert_region(type, idx++, base, rbase - base, flags);
            }
        }
        base = min(rend, end);
    }
    if (base < end) {
        nr_new++;
        if (insert) {
            if (start_rgn == ~0ul)
                start_rgn = idx;
            end_rgn = idx + 1;
            memblock_insert_region(type, idx, base, end - base, flags);
        }
    }

    if (!nr_new)
        return 0;

    if (!insert) {
        while (type->count + nr_new > type->capacity)
            if (memblock_double_array(type, obase, size) < 0)
                return -ENOMEM;
        insert = true;
        goto repeat;
    }
    memblock_merge_regions(type, start_rgn, end_rgn);
    return 0;
}

// Splits regions so that whole regions [*start_rgn, *end_rgn) cover exactly [base, base + size).
int memblock_isolate_range(memblock_list *type, phys_addr_t base, phys_addr_t size, unsigned long *start_rgn,
                           unsigned long *end_rgn)
{
    phys_addr_t end = base + memblock_cap_size(base, &size);

    *start_rgn = *end_rgn = 0;
    if (!size)
        return 0;

    while (type->count + 2 > type->capacity)
        if (memblock_double_array(type, base, size) < 0)
            return -ENOMEM;

    for (unsigned long idx = 0; idx < type->count; idx++) {
        memblock_extent *rgn = &type->regions[idx];
        phys_addr_t rbase = rgn->base;
        phys_addr_t rend = region_end(rgn);

        if (rbase >= end)
            break;
        if (rend <= base)
            continue;

        if (rbase < base) {
            // The lower part becomes its own region; the upper part is looked at next.
            rgn->base = base;
            rgn->size -= base - rbase;
            type->total_bytes -= base - rbase;
            memblock_insert_region(type, idx, rbase, base - rbase, rgn->flags);
        } else if (rend > end) {
            // Split at the end and look at the lower part again.
            rgn->base = end;
            rgn->size -= end - rbase;
            type->total_bytes -= end - rbase;
            memblock_insert_region(type, idx--, rbase, end - rbase, rgn->flags);
        } else {
            if (!*end_rgn)
                *start_rgn = idx;
            *end_rgn = idx + 1;
        }
    }
    return 0;
}

// Index of the region of type holding addr, or -1.
long memblock_search(const memblock_list *type, phys_addr_t addr)
{
    unsigned long left = 0, right = type->count;

    while (left < right) {
        unsigned long mid = (right + left) / 2;
        const memblock_extent *r = &type->regions[mid];

        if (addr < r->base)
            right = mid;
        else if (addr >= region_end(r))
            left = mid + 1;
        else
            return long(mid);
    }
    return -1;
}

phys_addr_t __find_max_addr(phys_addr_t limit)
{
    for (unsigned long i = 0; i < memblock.memory.count; i++) {
        const memblock_extent *r = &memblock.memory.regions[i];
        if (limit <= r->size)
            return r->base + limit;
        limit -= r->size;
    }
    return PHYS_ADDR_MAX;
}

void memblock_dump(const memblock_list *type)
{
    pr_info(" %s.cnt  = 0x%lx\n", type->name, type->count);
    for (unsigned long idx = 0; idx < type->count; idx++) {
        const memblock_extent *rgn = &type->regions[idx];
        phys_addr_t end = region_end(rgn) - 1;
        pr_info(" %s[%#x]\t[0x%08x-0x%08x], 0x%08x bytes%s flags: %#x\n", type->name,
                unsigned(idx), rgn->base, end, rgn->size, "", rgn->flags);
    }
}

void *memblock_alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
                              int nid, bool exact_nid)
{
    if (max_addr > memblock.alloc_limit)
        max_addr = memblock.alloc_limit;

    phys_addr_t alloc = memblock_alloc_range_nid(size, align, min_addr, max_addr, nid, exact_nid);
    // Retry once without the lower bound.
    if (!alloc && min_addr)
        alloc = memblock_alloc_range_nid(size, align, 0, max_addr, nid, exact_nid);
    return alloc ? __va(alloc) : nullptr;
}

} // namespace

int memblock_remove_range(memblock_list *type, phys_addr_t base, phys_addr_t size)
{
    unsigned long start_rgn, end_rgn;
    int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);

    if (ret)
        return ret;
    for (unsigned long i = end_rgn; i > start_rgn; i--)
        memblock_remove_region(type, i - 1);
    return 0;
}

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid, u32 flags)
{
    phys_addr_t end = base + size - 1;

    memblock_dbg("%s: [0x%08x-0x%08x] nid=%d flags=%x %pS\n", __func__, base, end, nid, flags,
                 __builtin_return_address(0));
    return memblock_add_range(&memblock.memory, base, size, flags);
}

int memblock_add(phys_addr_t base, phys_addr_t size)
{
    phys_addr_t end = base + size - 1;

    memblock_dbg("%s: [0x%08x-0x%08x] %pS\n", __func__, base, end, __builtin_return_address(0));
    return memblock_add_range(&memblock.memory, base, size, MEMBLOCK_NONE);
}

int __memblock_reserve(phys_addr_t base, phys_addr_t size, int nid, u32 flags)
{
    phys_addr_t end = base + size - 1;

    memblock_dbg("%s: [0x%08x-0x%08x] nid=%d flags=%x %pS\n", __func__, base, end, nid, flags,
                 __builtin_return_address(0));
    return memblock_add_range(&memblock.reserved, base, size, flags);
}

int memblock_remove(phys_addr_t base, phys_addr_t size)
{
    phys_addr_t end = base + size - 1;

    memblock_dbg("%s: [0x%08x-0x%08x] %pS\n", __func__, base, end, __builtin_return_address(0));
    return memblock_remove_range(&memblock.memory, base, size);
}

int memblock_phys_free(phys_addr_t base, phys_addr_t size)
{
    phys_addr_t end = base + size - 1;

    memblock_dbg("%s: [0x%08x-0x%08x] %pS\n", __func__, base, end, __builtin_return_address(0));
    int ret = memblock_remove_range(&memblock.reserved, base, size);
    // Once the slab exists (after the hand-over) the pages go straight to the page allocator.
    if (!ret && slab_is_available() && memblock_release_pages)
        memblock_release_pages(base, base + size, -1);
    return ret;
}

void memblock_free(void *ptr, size_t size)
{
    if (ptr)
        memblock_phys_free(__pa(ptr), size);
}

int memblock_setclr_flag(memblock_list *type, phys_addr_t base, phys_addr_t size, int set, u32 flag)
{
    unsigned long start_rgn, end_rgn;
    int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);

    if (ret)
        return ret;
    for (unsigned long i = start_rgn; i < end_rgn; i++) {
        if (set)
            type->regions[i].flags |= flag;
        else
            type->regions[i].flags &= ~flag;
    }
    memblock_merge_regions(type, start_rgn, end_rgn);
    return 0;
}

int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(&memblock.memory, base, size, 1, MEMBLOCK_HOTPLUG);
}

int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(&memblock.memory, base, size, 0, MEMBLOCK_HOTPLUG);
}

int memblock_mark_mirror(phys_addr_t base, phys_addr_t size)
{
    if (!mirrored_kernelcore)
        return 0;
    system_has_some_mirror = true;
    return memblock_setclr_flag(&memblock.memory, base, size, 1, MEMBLOCK_MIRROR);
}

int memblock_mark_nomap(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(&memblock.memory, base, size, 1, MEMBLOCK_NOMAP);
}

int memblock_clear_nomap(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(&memblock.memory, base, size, 0, MEMBLOCK_NOMAP);
}

int memblock_reserved_mark_noinit(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(&memblock.reserved, base, size, 1, MEMBLOCK_RSRV_NOINIT);
}

int memblock_reserved_mark_kern(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(&memblock.reserved, base, size, 1, MEMBLOCK_RSRV_KERN);
}

int memblock_mark_kho_scratch(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(&memblock.memory, base, size, 1, MEMBLOCK_KHO_SCRATCH);
}

int memblock_clear_kho_scratch(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(&memblock.memory, base, size, 0, MEMBLOCK_KHO_SCRATCH);
}

// One memory node: every region already belongs to node 0.
int memblock_set_node(phys_addr_t, phys_addr_t, memblock_list *, int) { return 0; }

void __next_mem_range(u64 *idx, int, u32 flags, memblock_list *type_a, memblock_list *type_b,
                      phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid)
{
    unsigned long idx_a = *idx & 0xffffffff;
    unsigned long idx_b = *idx >> 32;

    for (; idx_a < type_a->count; idx_a++) {
        memblock_extent *m = &type_a->regions[idx_a];
        phys_addr_t m_start = m->base;
        phys_addr_t m_end = region_end(m);

        if (should_skip_region(type_a, m, flags))
            continue;

        if (!type_b) {
            if (out_start)
                *out_start = m_start;
            if (out_end)
                *out_end = m_end;
            if (out_nid)
                *out_nid = 0;
            idx_a++;
            *idx = u32(idx_a) | u64(idx_b) << 32;
            return;
        }

        // Gap idx_b of type_b lies between its regions idx_b - 1 and idx_b.
        for (; idx_b < type_b->count + 1; idx_b++) {
            phys_addr_t r_start = idx_b ? region_end(&type_b->regions[idx_b - 1]) : 0;
            phys_addr_t r_end = idx_b < type_b->count ? type_b->regions[idx_b].base : PHYS_ADDR_MAX;

            if (r_start >= m_end)
                break;
            if (r_start == r_end) // touching regions of type_b leave no gap
                continue;
            if (m_start < r_end) {
                if (out_start)
                    *out_start = max(m_start, r_start);
                if (out_end)
                    *out_end = min(m_end, r_end);
                if (out_nid)
                    *out_nid = 0;
                if (m_end <= r_end)
                    idx_a++;
                else
                    idx_b++;
                *idx = u32(idx_a) | u64(idx_b) << 32;
                return;
            }
        }
    }
    *idx = ~u64(0);
}

void __next_mem_range_rev(u64 *idx, int, u32 flags, memblock_list *type_a, memblock_list *type_b,
                          phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid)
{
    long idx_a, idx_b;

    if (*idx == ~u64(0)) {
        idx_a = long(type_a->count) - 1;
        idx_b = type_b ? long(type_b->count) : 0;
    } else {
        idx_a = long(s32(*idx & 0xffffffff));
        idx_b = long(s32(*idx >> 32));
    }

    for (; idx_a >= 0; idx_a--) {
        memblock_extent *m = &type_a->regions[idx_a];
        phys_addr_t m_start = m->base;
        phys_addr_t m_end = region_end(m);

        if (should_skip_region(type_a, m, flags))
            continue;

        if (!type_b) {
            if (out_start)
                *out_start = m_start;
            if (out_end)
                *out_end = m_end;
            if (out_nid)
                *out_nid = 0;
            idx_a--;
            *idx = u32(idx_a) | u64(u32(idx_b)) << 32;
            return;
        }

        for (; idx_b >= 0; idx_b--) {
            phys_addr_t r_start = idx_b ? region_end(&type_b->regions[idx_b - 1]) : 0;
            phys_addr_t r_end = idx_b < long(type_b->count) ? type_b->regions[idx_b].base : PHYS_ADDR_MAX;

            if (r_end <= m_start)
                break;
            if (r_start == r_end)
                continue;
            if (m_end > r_start) {
                if (out_start)
                    *out_start = max(m_start, r_start);
                if (out_end)
                    *out_end = min(m_end, r_end);
                if (out_nid)
                    *out_nid = 0;
                if (m_start >= r_start)
                    idx_a--;
                else
                    idx_b--;
                *idx = u32(idx_a) | u64(u32(idx_b)) << 32;
                return;
            }
        }
    }
    *idx = ~u64(0);
}

void __next_mem_pfn_range(int *idx, int, unsigned long *out_start_pfn, unsigned long *out_end_pfn, int *out_nid)
{
    memblock_list *type = &memblock.memory;

    while (++*idx < int(type->count)) {
        memblock_extent *r = &type->regions[*idx];
        if (PFN_UP(r->base) < PFN_DOWN(region_end(r)))
            break;
    }
    if (*idx >= int(type->count)) {
        *idx = -1;
        return;
    }
    memblock_extent *r = &type->regions[*idx];
    if (out_start_pfn)
        *out_start_pfn = PFN_UP(r->base);
    if (out_end_pfn)
        *out_end_pfn = PFN_DOWN(region_end(r));
    if (out_nid)
        *out_nid = 0;
}

phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                        int nid, u32 flags)
{
    if (end == MEMBLOCK_ALLOC_ACCESSIBLE || end == MEMBLOCK_ALLOC_NOLEAKTRACE)
        end = memblock.alloc_limit;
    // Page 0 is never handed out.
    start = max(start, phys_addr_t(PAGE_SIZE));
    end = max(start, end);

    if (memblock_bottom_up())
        return find_range_bottom_up(start, end, size, align, nid, flags);
    return find_range_top_down(start, end, size, align, nid, flags);
}

phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align)
{
    u32 flags = choose_memblock_flags();

    for (;;) {
        phys_addr_t ret = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
        if (ret || !(flags & MEMBLOCK_MIRROR))
            return ret;
        memblock_warn_mirror(size);
        flags &= ~MEMBLOCK_MIRROR;
    }
}

phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                     int nid, bool exact_nid)
{
    if (WARN_ON_ONCE(slab_is_available())) {
        void *p = kmalloc(size, MEMBLOCK_SLAB_GFP);
        return p ? __pa(p) : 0;
    }

    if (!align) {
        dump_stack();
        align = SMP_CACHE_BYTES;
    }

    u32 flags = choose_memblock_flags();
    for (;;) {
        phys_addr_t found = memblock_find_in_range_node(size, align, start, end, nid, flags);
        if (found && !memblock_reserve_kern(found, size))
            return found;

        if (numa_valid_node(nid) && !exact_nid) {
            found = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
            if (found && !memblock_reserve_kern(found, size))
                return found;
        }

        if (!(flags & MEMBLOCK_MIRROR))
            return 0;
        memblock_warn_mirror(size);
        flags &= ~MEMBLOCK_MIRROR;
    }
}

phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end)
{
    memblock_dbg("%s: %llu bytes align=0x%llx from=0x%08x max_addr=0x%08x %pS\n", __func__,
                 (unsigned long long)size, (unsigned long long)align, start, end, __builtin_return_address(0));
    return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE, false);
}

phys_addr_t memblock_phys_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid)
{
    return memblock_alloc_range_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid, false);
}

#define memblock_dbg_alloc(min_addr, max_addr)                                                     \
    memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=0x%08x max_addr=0x%08x %pS\n", __func__,  \
                 (unsigned long long)size, (unsigned long long)align, nid, min_addr, max_addr,      \
                 __builtin_return_address(0))

void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
                             int nid)
{
    memblock_dbg_alloc(min_addr, max_addr);
    void *ptr = memblock_alloc_internal(size, align, min_addr, max_addr, nid, false);
    if (ptr)
        memset(ptr, 0, size);
    return ptr;
}

void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                 phys_addr_t max_addr, int nid)
{
    memblock_dbg_alloc(min_addr, max_addr);
    return memblock_alloc_internal(size, align, min_addr, max_addr, nid, false);
}

void *memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                   phys_addr_t max_addr, int nid)
{
    memblock_dbg_alloc(min_addr, max_addr);
    return memblock_alloc_internal(size, align, min_addr, max_addr, nid, true);
}

void *__memblock_alloc_or_panic(phys_addr_t size, phys_addr_t align, const char *func)
{
    void *addr = memblock_alloc(size, align);

    if (unlikely(!addr))
        panic("%s: Failed to allocate 0x%08x bytes\n", func, size);
    return addr;
}

phys_addr_t memblock_phys_mem_size() { return memblock.memory.total_bytes; }
phys_addr_t memblock_reserved_size() { return memblock.reserved.total_bytes; }

phys_addr_t memblock_reserved_kern_size(phys_addr_t limit, int)
{
    phys_addr_t total = 0;

    for (unsigned long i = 0; i < memblock.reserved.count; i++) {
        const memblock_extent *r = &memblock.reserved.regions[i];
        if (!(r->flags & MEMBLOCK_RSRV_KERN) || r->base >= limit)
            continue;
        total += region_end(r) > limit ? limit - r->base : r->size;
    }
    return total;
}

unsigned long memblock_estimated_nr_free_pages()
{
    return PHYS_PFN(memblock_phys_mem_size() - memblock_reserved_kern_size(MEMBLOCK_ALLOC_ANYWHERE, NUMA_NO_NODE));
}

phys_addr_t memblock_start_of_DRAM() { return memblock.memory.regions[0].base; }

phys_addr_t memblock_end_of_DRAM()
{
    if (!memblock.memory.count)
        return 0;
    return region_end(&memblock.memory.regions[memblock.memory.count - 1]);
}

bool memblock_is_memory(phys_addr_t addr) { return memblock_search(&memblock.memory, addr) != -1; }
bool memblock_is_reserved(phys_addr_t addr) { return memblock_search(&memblock.reserved, addr) != -1; }

bool memblock_is_map_memory(phys_addr_t addr)
{
    long i = memblock_search(&memblock.memory, addr);
    return i != -1 && !memblock_is_nomap(&memblock.memory.regions[i]);
}

bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
    long idx = memblock_search(&memblock.memory, base);
    phys_addr_t end = base + memblock_cap_size(base, &size);

    if (idx == -1)
        return false;
    return region_end(&memblock.memory.regions[idx]) >= end;
}

bool memblock_overlaps_region(memblock_list *type, phys_addr_t base, phys_addr_t size)
{
    memblock_cap_size(base, &size);
    for (unsigned long i = 0; i < type->count; i++)
        if (memblock_addrs_overlap(base, size, type->regions[i].base, type->regions[i].size))
            return true;
    return false;
}

bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
    return memblock_overlaps_region(&memblock.reserved, base, size);
}

int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn)
{
    if (pfn > PHYS_PFN(PHYS_ADDR_MAX))
        return -1;
    long mid = memblock_search(&memblock.memory, PFN_PHYS(pfn));

    if (mid == -1)
        return -1;
    *start_pfn = PFN_DOWN(memblock.memory.regions[mid].base);
    *end_pfn = PFN_DOWN(region_end(&memblock.memory.regions[mid]));
    return 0;
}

bool memblock_has_mirror() { return system_has_some_mirror; }
phys_addr_t memblock_get_current_limit() { return memblock.alloc_limit; }
void memblock_set_current_limit(phys_addr_t limit) { memblock.alloc_limit = limit; }
void memblock_allow_resize() { memblock_resizable = true; }

void memblock_enforce_memory_limit(phys_addr_t limit)
{
    if (!limit)
        return;
    phys_addr_t max_addr = __find_max_addr(limit);
    if (max_addr == PHYS_ADDR_MAX)
        return;
    memblock_remove_range(&memblock.memory, max_addr, PHYS_ADDR_MAX);
    memblock_remove_range(&memblock.reserved, max_addr, PHYS_ADDR_MAX);
}

void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size)
{
    unsigned long start_rgn, end_rgn;

    if (!size)
        return;
    if (!memblock.memory.count) {
        WARN(1, "%s: No memory registered yet\n", __func__);
        return;
    }
    if (memblock_isolate_range(&memblock.memory, base, size, &start_rgn, &end_rgn))
        return;

    for (unsigned long i = memblock.memory.count; i > end_rgn; i--)
        if (!memblock_is_nomap(&memblock.memory.regions[i - 1]))
            memblock_remove_region(&memblock.memory, i - 1);
    for (unsigned long i = start_rgn; i > 0; i--)
        if (!memblock_is_nomap(&memblock.memory.regions[i - 1]))
            memblock_remove_region(&memblock.memory, i - 1);

    memblock_remove_range(&memblock.reserved, 0, base);
    memblock_remove_range(&memblock.reserved, base + size, PHYS_ADDR_MAX);
}

void memblock_mem_limit_remove_map(phys_addr_t limit)
{
    if (!limit)
        return;
    phys_addr_t max_addr = __find_max_addr(limit);
    if (max_addr == PHYS_ADDR_MAX)
        return;
    memblock_cap_memory_range(0, max_addr);
}

void memblock_trim_memory(phys_addr_t align)
{
    memblock_list *mem = &memblock.memory;

    for (unsigned long i = 0; i < mem->count; i++) {
        memblock_extent *r = &mem->regions[i];
        phys_addr_t orig_start = r->base;
        phys_addr_t orig_end = region_end(r);
        phys_addr_t start = round_up(orig_start, align);
        phys_addr_t end = round_down(orig_end, align);

        if (start == orig_start && end == orig_end)
            continue;
        if (start < end && start >= orig_start) {
            // Keep total_bytes the sum of the sizes.
            mem->total_bytes -= r->size - (end - start);
            r->base = start;
            r->size = end - start;
        } else {
            memblock_remove_region(mem, i);
            i--;
        }
    }
}

int early_memblock(char *p)
{
    if (p && strstr(p, "debug"))
        memblock_verbose = 1;
    return 0;
}
early_param("memblock", early_memblock);

void memblock_dump_all()
{
    if (!memblock_verbose)
        return;
    pr_info("MEMBLOCK configuration:\n");
    pr_info(" memory size = 0x%08x reserved size = 0x%08x\n", memblock.memory.total_bytes,
            memblock.reserved.total_bytes);
    memblock_dump(&memblock.memory);
    memblock_dump(&memblock.reserved);
}

} // namespace vorel
