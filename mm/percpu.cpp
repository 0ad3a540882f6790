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
#include <vorel/sprintf.h>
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
    unsigned int best_run; // largest free run, in units
    int slot;
};

// Chunks are listed by the size of their largest free run: slot = significant bits of the run in
// bytes less 3 (at least 1), 0 for chunks without 4 free bytes; then the sidelined, free and
// to-depopulate slots.
constexpr int SLOT_UNIT = 13; // the slot of a 32768-byte run
constexpr int SLOT_SIDELINED = SLOT_UNIT + 1;
constexpr int SLOT_FREE = SLOT_UNIT + 2;
constexpr int NR_SLOTS = SLOT_UNIT + 4; // the last is the to-depopulate slot

struct pcpu_state {
    list_head slots[NR_SLOTS];
    pcpu_chunk *chunk0;
    char *base;
    int empty_pages;
    int populated_pages;
    bool atomic_failed;
    bool async_ok;
    int warn_budget;
    bool warned_double_free;
};

constinit pcpu_state pcpu = {{}, nullptr, nullptr, 0, 0, false, false, WARN_BUDGET, false};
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

int size_to_slot(unsigned int bytes)
{
    if (bytes == UNIT_BYTES)
        return SLOT_FREE;
    return max(fls(bytes) - 3, 1);
}

int chunk_slot(const pcpu_chunk *chunk)
{
    if (chunk->bytes_free < int(PCPU_MIN_ALLOC_SIZE) || !chunk->best_run)
        return 0;
    return size_to_slot(chunk->best_run * PCPU_MIN_ALLOC_SIZE);
}

// Rescans the allocation bitmap for the largest free run.
void refresh_best_run(pcpu_chunk *chunk)
{
    unsigned int best = 0, bit = chunk->first_free_bit;
    while (bit < UNIT_BITS) {
        if (!(bit % 32) && chunk->alloc_bits[bit / 32] == 0xffffffffu) {
            bit += 32;
            continue;
        }
        unsigned int start = next_zero(chunk->alloc_bits, bit, UNIT_BITS);
        unsigned int end = next_set(chunk->alloc_bits, start, UNIT_BITS);
        best = max(best, end - start);
        bit = end;
    }
    chunk->best_run = best;
}

// Moves a chunk to the slot of its largest free run: towards a lower slot to the list's tail,
// towards a higher one to its head.
void chunk_relocate(pcpu_chunk *chunk)
{
    int nslot = chunk_slot(chunk);
    if (nslot == chunk->slot)
        return;
    if (nslot < chunk->slot)
        list_move_tail(&chunk->list, &pcpu.slots[nslot]);
    else
        list_move(&chunk->list, &pcpu.slots[nslot]);
    chunk->slot = nslot;
}

void chunk_insert(pcpu_chunk *chunk)
{
    chunk->slot = chunk_slot(chunk);
    list_add(&chunk->list, &pcpu.slots[chunk->slot]);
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
    chunk->best_run = UNIT_BITS;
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
    for (pcpu_chunk *chunk : list_entries_safe(&pcpu.slots[SLOT_FREE], &pcpu_chunk::list)) {
        if (chunk->permanent)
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
        pcpu_chunk *found = nullptr;
        int off = -1;
        for (int slot = size_to_slot(unsigned(size)); slot <= SLOT_FREE && !found; slot++) {
            if (slot == SLOT_SIDELINED)
                continue;
            for (pcpu_chunk *chunk : list_entries_safe(&pcpu.slots[slot], &pcpu_chunk::list)) {
                off = find_fit(chunk, bits, align_bits);
                if (off >= 0) {
                    found = chunk;
                    break;
                }
                // A chunk of a low slot that cannot serve is not worth scanning again.
                if (slot < 3) {
                    list_move(&chunk->list, &pcpu.slots[0]);
                    chunk->slot = 0;
                }
            }
        }
        if (found) {
            pcpu_chunk *chunk = found;
            count_empty_pages(chunk, -1);
            mark_area(chunk, unsigned(off), bits);
            count_empty_pages(chunk, 1);
            refresh_best_run(chunk);
            chunk_relocate(chunk);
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
        chunk_insert(chunk);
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
    refresh_best_run(chunk);
    chunk_relocate(chunk);
    // With another entirely free chunk beside this one, the surplus goes back at once (the
    // balance work of the scheduler's time runs here while there are no work queues).
    bool now_free = chunk->bytes_free == int(UNIT_BYTES) && !chunk->permanent;
    if (now_free && !list_is_singular(&pcpu.slots[SLOT_FREE]))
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

// ---- Start-up --------------------------------------------------------------------------------

// The description of the first chunk's layout.
struct pcpu_group_info {
    int nr_units;
    unsigned long base_offset;
    unsigned int *cpu_map;
};
struct pcpu_alloc_info {
    size_t static_size, reserved_size, dyn_size, unit_size, atom_size, alloc_size;
    size_t record_size;
    int nr_groups;
    pcpu_group_info groups[1];
};

static pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units)
{
    size_t base = sizeof(pcpu_alloc_info) + size_t(nr_groups - 1) * sizeof(pcpu_group_info);
    size_t bytes = ALIGN(base + size_t(nr_units) * sizeof(unsigned int), size_t(4096));
    auto *ai = static_cast<pcpu_alloc_info *>(memblock_alloc(bytes, 4096));
    if (!ai)
        return nullptr;
    auto *map = reinterpret_cast<unsigned int *>(reinterpret_cast<char *>(ai) + base);
    for (int i = 0; i < nr_units; i++)
        map[i] = 1; // NR_CPUS: an unused unit
    ai->groups[0].cpu_map = map;
    ai->nr_groups = nr_groups;
    ai->record_size = bytes;
    return ai;
}

static void pcpu_dump_alloc_info(const char *lvl, const pcpu_alloc_info *ai)
{
    printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu\n", lvl, ai->static_size, ai->reserved_size, ai->dyn_size,
           ai->unit_size, ai->alloc_size / ai->atom_size, ai->atom_size);
    for (int g = 0; g < ai->nr_groups; g++) {
        char line[128];
        int n = 0;
        n += snprintf(line + n, sizeof(line) - size_t(n), "[%0*d] ", 1, g);
        for (int u = 0; u < ai->groups[g].nr_units; u++) {
            unsigned int cpu = ai->groups[g].cpu_map[u];
            if (cpu < 1)
                n += snprintf(line + n, sizeof(line) - size_t(n), "%0*d ", 1, int(cpu));
            else
                n += snprintf(line + n, sizeof(line) - size_t(n), "%s ", "--------");
        }
        printk("%spcpu-alloc: %s\n", lvl, line);
    }
}

static void pcpu_setup_first_chunk(const pcpu_alloc_info *ai, void *base_addr)
{
    size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
    const char *fail = nullptr;
    if (ai->nr_groups <= 0)
        fail = "ai->nr_groups <= 0";
    else if (!base_addr)
        fail = "!base_addr";
    else if (uintptr_t(base_addr) & 4095)
        fail = "offset_in_page(base_addr)";
    else if (ai->unit_size < size_sum)
        fail = "ai->unit_size < size_sum";
    else if (ai->unit_size & 4095)
        fail = "offset_in_page(ai->unit_size)";
    else if (ai->unit_size < PCPU_MIN_UNIT_SIZE)
        fail = "ai->unit_size < PCPU_MIN_UNIT_SIZE";
    else if (ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE)
        fail = "ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE";
    else if (!IS_ALIGNED(ai->reserved_size, PCPU_MIN_ALLOC_SIZE))
        fail = "!IS_ALIGNED(ai->reserved_size, PCPU_MIN_ALLOC_SIZE)";
    else if (ai->nr_groups != 1) {
        pr_crit("percpu: can't handle more than one group\n");
        fail = "pcpu_verify_alloc_info(ai) < 0";
    } else {
        bool mapped = false;
        for (int u = 0; u < ai->groups[0].nr_units && !fail; u++) {
            unsigned int cpu = ai->groups[0].cpu_map[u];
            if (cpu == 1)
                continue;
            if (cpu >= 1)
                fail = "cpu >= nr_cpu_ids";
            else if (mapped)
                fail = "unit_map[cpu] != UINT_MAX";
            mapped = true;
        }
        if (!fail && !mapped)
            fail = "unit_map[cpu] == UINT_MAX";
    }
    if (fail) {
        pr_emerg("percpu: failed to initialize, %s\n", fail);
        static const unsigned long cpu_possible = 1;
        pr_emerg("percpu: cpu_possible_mask=%*pb\n", 1, &cpu_possible);
        pcpu_dump_alloc_info(KERN_EMERG, ai);
        BUG();
    }
    pcpu_dump_alloc_info(KERN_DEBUG, ai);

    for (auto &slot : pcpu.slots)
        INIT_LIST_HEAD(&slot);
    auto *chunk = static_cast<pcpu_chunk *>(memblock_alloc(sizeof(pcpu_chunk), 32));
    void *maps = memblock_alloc(MAP_BYTES, 32);
    if (!chunk || !maps)
        panic("%s: Failed to allocate %zu bytes\n", "pcpu_alloc_first_chunk", MAP_BYTES);
    memset(chunk, 0, sizeof(*chunk));
    init_chunk_maps(chunk, maps);
    chunk->base_addr = static_cast<char *>(base_addr) + ai->static_size + ai->reserved_size;
    chunk->permanent = true;
    pcpu.chunk0 = chunk;
    pcpu.base = static_cast<char *>(base_addr);
    pcpu.populated_pages += int(UNIT_PAGES);
    pcpu.empty_pages += int(UNIT_PAGES);
    chunk_insert(chunk);
}

void setup_per_cpu_areas()
{
    pcpu_alloc_info *ai = pcpu_alloc_alloc_info(1, 1);
    void *base = ai ? memblock_alloc_try_nid(UNIT_BYTES, 4096, 0x3fffffff, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE)
                    : nullptr;
    if (!ai || !base)
        panic("Failed to allocate memory for percpu areas.");
    ai->dyn_size = ai->unit_size = ai->atom_size = ai->alloc_size = UNIT_BYTES;
    ai->groups[0].nr_units = 1;
    ai->groups[0].cpu_map[0] = 0;
    pcpu_setup_first_chunk(ai, base);
    memblock_free(ai, ai->record_size);
}

} // namespace vorel
