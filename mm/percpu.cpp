// The per-CPU allocator, kernel-memory flavour with one CPU: every chunk is 8 physically
// contiguous, always-populated pages; areas are tracked at 4-byte granularity by an allocation
// bitmap and a boundary bitmap (a bit at the first unit of each area and just after its end).
// The first chunk comes from boot memory and is never released.
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/kernel.h>
#include <vorel/list.h>
#include <vorel/percpu.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>

#include <asm/page.h>

#include "slab_deps.h"

namespace vorel {

namespace {

constexpr unsigned int UNIT_BYTES = 32768;
constexpr unsigned int UNIT_PAGES = UNIT_BYTES / 4096;
constexpr unsigned int UNIT_BITS = UNIT_BYTES / PCPU_MIN_ALLOC_SIZE;
constexpr unsigned int MAP_WORDS = UNIT_BITS / 32;
constexpr unsigned int CHUNK_ORDER = 3;
constexpr int WARN_BUDGET = 10;

struct pcpu_chunk {
    list_head list;
    int bytes_free;
    u32 *boundary_map; // UNIT_BITS + 1 bits
    char *base_addr;
    u32 *alloc_bits;
    page *first_page;
    bool permanent;
    int nr_pages;
    unsigned int first_free_bit;
};

struct pcpu_state {
    list_head chunks;
    pcpu_chunk *chunk0;
    char *base;
    int empty_pages;
    int populated_pages;
    bool atomic_failed;
    bool async_ok;
    int warn_budget;
    bool warned_double_free;
};

constinit pcpu_state pcpu = {LIST_HEAD_INIT(pcpu.chunks), nullptr, nullptr, 0, 0, false, false, WARN_BUDGET, false};
DEFINE_SPINLOCK(pcpu_lock);

bool test_bit32(const u32 *map, unsigned int bit) { return map[bit / 32] & (1u << (bit % 32)); }
void set_bit32(u32 *map, unsigned int bit) { map[bit / 32] |= 1u << (bit % 32); }
void clear_bit32(u32 *map, unsigned int bit) { map[bit / 32] &= ~(1u << (bit % 32)); }

unsigned int next_zero(const u32 *map, unsigned int from, unsigned int end)
{
    while (from < end && test_bit32(map, from))
        from++;
    return from;
}

unsigned int next_set(const u32 *map, unsigned int from, unsigned int end)
{
    while (from < end && !test_bit32(map, from))
        from++;
    return from;
}

void count_empty_pages(pcpu_chunk *chunk, int sign)
{
    for (int pg = 0; pg < chunk->nr_pages; pg++) {
        bool empty = true;
        for (unsigned int w = 0; w < 1024 / 32; w++)
            if (chunk->alloc_bits[pg * 32 + int(w)])
                empty = false;
        if (empty)
            pcpu.empty_pages += sign;
    }
}

// The first aligned run of bits free units, or -1.
int find_fit(pcpu_chunk *chunk, unsigned int bits, unsigned int align_bits)
{
    unsigned int start = chunk->first_free_bit;
    while (start < UNIT_BITS) {
        start = ALIGN(next_zero(chunk->alloc_bits, start, UNIT_BITS), align_bits);
        if (start + bits > UNIT_BITS)
            return -1;
        unsigned int used = next_set(chunk->alloc_bits, start, start + bits);
        if (used == start + bits)
            return int(start);
        start = used;
    }
    return -1;
}

void mark_area(pcpu_chunk *chunk, unsigned int start, unsigned int bits)
{
    for (unsigned int i = start; i < start + bits; i++) {
        set_bit32(chunk->alloc_bits, i);
        clear_bit32(chunk->boundary_map, i);
    }
    set_bit32(chunk->boundary_map, start);
    set_bit32(chunk->boundary_map, start + bits);
    chunk->bytes_free -= int(bits * PCPU_MIN_ALLOC_SIZE);
    if (start == chunk->first_free_bit)
        chunk->first_free_bit = next_zero(chunk->alloc_bits, start + bits, UNIT_BITS);
}

void init_chunk_maps(pcpu_chunk *chunk, void *maps)
{
    chunk->alloc_bits = static_cast<u32 *>(maps);
    chunk->boundary_map = chunk->alloc_bits + MAP_WORDS;
    memset(maps, 0, (2 * MAP_WORDS + 1) * sizeof(u32));
    chunk->bytes_free = int(UNIT_BYTES);
    chunk->nr_pages = int(UNIT_PAGES);
    chunk->first_free_bit = 0;
}

constexpr size_t MAP_BYTES = (2 * MAP_WORDS + 1) * sizeof(u32);

// The chunk-of-a-page link lives in the page descriptor's private word.
void set_page_chunk(page *p, pcpu_chunk *chunk) { reinterpret_cast<u32 *>(p)[5] = u32(uintptr_t(chunk)); }
pcpu_chunk *page_chunk(page *p) { return reinterpret_cast<pcpu_chunk *>(uintptr_t(reinterpret_cast<u32 *>(p)[5])); }

pcpu_chunk *pcpu_create_chunk(gfp_t gfp)
{
    if (!slab_is_available()) {
        WARN_ON_ONCE(true);
        return nullptr;
    }
    auto *chunk = static_cast<pcpu_chunk *>(kzalloc(sizeof(pcpu_chunk), gfp));
    void *maps = kzalloc(MAP_BYTES, gfp);
    page *pages = (chunk && maps) ? __alloc_frozen_pages_noprof(gfp, CHUNK_ORDER, 0, nullptr) : nullptr;
    if (!pages) {
        kfree(maps);
        kfree(chunk);
        return nullptr;
    }
    init_chunk_maps(chunk, maps);
    chunk->first_page = pages;
    chunk->base_addr = static_cast<char *>(page_address(pages));
    for (unsigned int i = 0; i < UNIT_PAGES; i++)
        set_page_chunk(virt_to_page(chunk->base_addr + i * 4096), chunk);
    pcpu.populated_pages += int(UNIT_PAGES);
    pcpu.empty_pages += int(UNIT_PAGES);
    return chunk;
}

void pcpu_destroy_chunk(pcpu_chunk *chunk)
{
    pcpu.populated_pages -= chunk->nr_pages;
    count_empty_pages(chunk, -1);
    free_frozen_pages(chunk->first_page, CHUNK_ORDER);
    kfree(chunk->alloc_bits);
    kfree(chunk);
}

// Releases surplus entirely free chunks, keeping one; the first chunk stays for ever.
void pcpu_balance_free()
{
    bool kept = false;
    for (pcpu_chunk *chunk : list_entries_safe(&pcpu.chunks, &pcpu_chunk::list)) {
        if (chunk->bytes_free != int(UNIT_BYTES) || chunk->permanent)
            continue;
        if (!kept) {
            kept = true;
            continue;
        }
        list_del(&chunk->list);
        pcpu_destroy_chunk(chunk);
    }
}

void alloc_failed(size_t size, size_t align, bool atomic, gfp_t gfp, const char *why)
{
    if (atomic)
        pcpu.atomic_failed = true;
    if (gfp & __GFP_NOWARN)
        return;
    if (pcpu.warn_budget > 0) {
        pcpu.warn_budget--;
        pr_warn("percpu: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, int(atomic), why);
        if (!atomic)
            dump_stack();
        if (!pcpu.warn_budget)
            pr_info("percpu: limit reached, disable warning\n");
    }
}

} // namespace

void *pcpu_alloc_noprof(size_t size, size_t align, bool, gfp_t gfp)
{
    // An alignment that is no power of two is refused before small ones are raised to 4.
    bool bad_align = align > 4096 || (align && !is_power_of_2(align));
    if (align < PCPU_MIN_ALLOC_SIZE)
        align = PCPU_MIN_ALLOC_SIZE;
    size = ALIGN(size, PCPU_MIN_ALLOC_SIZE);
    if (unlikely(!size || size > UNIT_BYTES || bad_align)) {
        WARN(!(gfp & __GFP_NOWARN), "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
        return nullptr;
    }
    bool atomic = !(gfp & __GFP_DIRECT_RECLAIM);
    gfp_t chunk_gfp = gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
    unsigned int bits = unsigned(size / PCPU_MIN_ALLOC_SIZE);
    unsigned int align_bits = unsigned(align / PCPU_MIN_ALLOC_SIZE);

    for (int attempt = 0; attempt < 2; attempt++) {
        unsigned long flags;
        spin_lock_irqsave(&pcpu_lock, flags);
        for (pcpu_chunk *chunk : list_entries(&pcpu.chunks, &pcpu_chunk::list)) {
            if (chunk->bytes_free < int(size))
                continue;
            int off = find_fit(chunk, bits, align_bits);
            if (off < 0)
                continue;
            count_empty_pages(chunk, -1);
            mark_area(chunk, unsigned(off), bits);
            count_empty_pages(chunk, 1);
            spin_unlock_irqrestore(&pcpu_lock, flags);
            char *p = chunk->base_addr + unsigned(off) * PCPU_MIN_ALLOC_SIZE;
            memset(p, 0, size);
            return p;
        }
        spin_unlock_irqrestore(&pcpu_lock, flags);
        if (atomic) {
            alloc_failed(size, align, true, gfp, "atomic alloc failed, no space left");
            return nullptr;
        }
        if (attempt)
            break;
        pcpu_chunk *chunk = pcpu_create_chunk(chunk_gfp);
        if (!chunk) {
            alloc_failed(size, align, false, gfp, "failed to allocate new chunk");
            return nullptr;
        }
        spin_lock_irqsave(&pcpu_lock, flags);
        list_add_tail(&chunk->list, &pcpu.chunks);
        spin_unlock_irqrestore(&pcpu_lock, flags);
    }
    alloc_failed(size, align, false, gfp, "failed to allocate new chunk");
    return nullptr;
}

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp) { return pcpu_alloc_noprof(size, align, false, gfp); }
void *__alloc_percpu(size_t size, size_t align) { return pcpu_alloc_noprof(size, align, false, GFP_KERNEL); }
void *__alloc_reserved_percpu(size_t size, size_t align) { return pcpu_alloc_noprof(size, align, true, GFP_KERNEL); }

static pcpu_chunk *addr_to_chunk(void *addr)
{
    char *a = static_cast<char *>(addr);
    pcpu_chunk *c0 = pcpu.chunk0;
    if (c0 && a >= c0->base_addr && a < c0->base_addr + UNIT_BYTES)
        return c0;
    return page_chunk(virt_to_page(addr));
}

void free_percpu(void *handle)
{
    if (!handle)
        return;
    pcpu_chunk *chunk = addr_to_chunk(handle);
    unsigned int start = unsigned(static_cast<char *>(handle) - chunk->base_addr) / PCPU_MIN_ALLOC_SIZE;
    unsigned long flags;
    spin_lock_irqsave(&pcpu_lock, flags);
    if (!test_bit32(chunk->alloc_bits, start) || !test_bit32(chunk->boundary_map, start)) {
        spin_unlock_irqrestore(&pcpu_lock, flags);
        if (!pcpu.warned_double_free) {
            pcpu.warned_double_free = true;
            WARN_ON(true);
        }
        return;
    }
    unsigned int end = next_set(chunk->boundary_map, start + 1, UNIT_BITS + 1);
    count_empty_pages(chunk, -1);
    for (unsigned int i = start; i < end; i++)
        clear_bit32(chunk->alloc_bits, i);
    count_empty_pages(chunk, 1);
    chunk->bytes_free += int((end - start) * PCPU_MIN_ALLOC_SIZE);
    chunk->first_free_bit = min(chunk->first_free_bit, start);
    bool now_free = chunk->bytes_free == int(UNIT_BYTES) && !chunk->permanent;
    if (now_free)
        pcpu_balance_free();
    spin_unlock_irqrestore(&pcpu_lock, flags);
}

phys_addr_t per_cpu_ptr_to_phys(void *addr) { return __pa(addr); }
bool is_kernel_percpu_address(unsigned long) { return false; }
bool __is_kernel_percpu_address(unsigned long, unsigned long *) { return false; }
unsigned long pcpu_nr_pages() { return unsigned(pcpu.populated_pages); }

int percpu_enable_async()
{
    pcpu.async_ok = true;
    return 0;
}

void setup_per_cpu_areas()
{
    void *base = memblock_alloc_try_nid(UNIT_BYTES, 4096, 0x3fffffff, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
    auto *chunk = static_cast<pcpu_chunk *>(memblock_alloc(sizeof(pcpu_chunk), 32));
    void *maps = memblock_alloc(MAP_BYTES, 32);
    if (!base || !chunk || !maps)
        panic("Failed to allocate memory for percpu areas.");
    memset(chunk, 0, sizeof(*chunk));
    init_chunk_maps(chunk, maps);
    chunk->base_addr = static_cast<char *>(base);
    chunk->permanent = true;
    pcpu.chunk0 = chunk;
    pcpu.base = chunk->base_addr;
    pcpu.populated_pages += int(UNIT_PAGES);
    pcpu.empty_pages += int(UNIT_PAGES);
    list_add(&chunk->list, &pcpu.chunks);
    printk(KERN_DEBUG "pcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu\n", size_t(0), size_t(0), size_t(UNIT_BYTES),
           size_t(UNIT_BYTES), size_t(1), size_t(UNIT_BYTES));
    printk(KERN_DEBUG "pcpu-alloc: [%0*d] %0*d \n", 1, 0, 1, 0);
}

} // namespace vorel
