// Watermarks, lowmem reserves and the total reserve, their sysctls, and the sizes of the
// per-CPU page sets.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/math64.h>
#include <vorel/percpu.h>
#include <vorel/sysctl.h>

#include "internal.h"

namespace vorel {

// Derives the allocator's limits from the size of each zone and keeps the per-CPU page sets in
// step with them. min_free_kbytes sets the min watermarks, from which the other watermarks follow;
// these and the lowmem reserves make up the total reserve, and the low watermark also sizes the
// per-CPU sets. The sysctl handlers store a new value and rerun the part of this chain that
// depends on it. pcp_sizing_lock guards the set sizes and pcp_drain_lock the drains;
// zone_pcp_disable takes them in that order.
constinit int min_free_kbytes = 1024;
// -1 means the user has set nothing, so a computed value, which is at least 0, wins.
constinit int user_min_free_kbytes = -1;
constinit int watermark_boost_factor = 15000;
// In ten-thousandths of a zone's managed pages: 10 spaces the watermarks by 0.1 percent.
constinit int watermark_scale_factor = 10;
constinit int defrag_mode{};
// 0 selects automatic sizing between a minimum and a maximum.
constinit int percpu_pagelist_high_fraction{};
constinit int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES] = {32, 0};
// Shared by every zone that has no set of its own. Sizing code compares against its address and
// leaves it alone, since a value for one zone would apply to the others.
constinit per_cpu_pages boot_pageset = {0, 0, 0, 0, 1, 0, 0, 0, {}};

namespace {

constexpr int MIN_PERCPU_PAGELIST_HIGH_FRACTION = 8;
// The per-CPU node statistics deltas: a threshold and one signed byte per node counter.
constexpr size_t NODE_STAT_DELTAS_SIZE = 1 + NR_VM_NODE_STAT_ITEMS;

// Finds the root bit by bit, rounding down, and is exact for x below 2^32. For 20, the step with
// bit 16 leaves x = 4 and r = 16; bits 4 and 1 do not fit and halve r to 8 and then 4.
unsigned long int_sqrt(unsigned long x)
{
    unsigned long r = 0;
    for (unsigned long bit = 1ul << 30; bit; bit >>= 2) {
        if (x >= r + bit) {
            x -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
    }
    return r;
}

// Computes x * n / d without forming the full product, which could overflow. For 25000 * 10 /
// 10000 it adds 2 * 10 and 5000 * 10 / 10000, giving 25. d must not be 0.
unsigned long mult_frac(unsigned long x, unsigned long n, unsigned long d)
{
    return (x / d) * n + (x % d) * n / d;
}

void pcp_lists_init(per_cpu_pages *pcp)
{
    for (auto &l : pcp->lists)
        INIT_LIST_HEAD(&l);
}

} // namespace

// Sums what each zone holds above its high watermark. A zone at or below it adds nothing, which
// also keeps the unsigned subtraction from wrapping.
unsigned long nr_free_zone_pages(int highest_idx)
{
    unsigned long sum = 0;
    for (int i = 0; i <= highest_idx && i < MAX_NR_ZONES; i++) {
        zone *z = &contig_page_data.node_zones[i];
        unsigned long size = zone_managed_pages(z), high = high_wmark_pages(z);
        if (size > high)
            sum += size - high;
    }
    return sum;
}

unsigned long nr_free_buffer_pages() { return nr_free_zone_pages(ZONE_NORMAL); }

bool has_managed_zone(int idx)
{
    return idx >= 0 && idx < MAX_NR_ZONES && managed_zone(&contig_page_data.node_zones[idx]);
}

// Depends on both the watermarks and the lowmem reserves, so the functions that set either call it
// last.
void calculate_totalreserve_pages()
{
    pglist_data *pgdat = &contig_page_data;
    unsigned long reserve_pages = 0;
    pgdat->totalreserve_pages = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        zone *z = &pgdat->node_zones[i];
        long max = 0;
        // Takes the largest reserve held against requests for this zone or a higher one. With a
        // reserve of 100, a high watermark of 50 and 120 managed pages, the sum of 150 is capped
        // at 120.
        for (int j = i; j < MAX_NR_ZONES; j++)
            max = z->lowmem_reserve[j] > max ? z->lowmem_reserve[j] : max;
        unsigned long m = (unsigned long)(max) + high_wmark_pages(z);
        m = min(m, zone_managed_pages(z));
        pgdat->totalreserve_pages += m;
        reserve_pages += m;
    }
    totalreserve_pages = reserve_pages;
}

void setup_per_zone_lowmem_reserve()
{
    zone *normal = &contig_page_data.node_zones[ZONE_NORMAL];
    zone *movable = &contig_page_data.node_zones[ZONE_MOVABLE];
    int ratio = sysctl_lowmem_reserve_ratio[ZONE_NORMAL];
    normal->lowmem_reserve[ZONE_NORMAL] = 0;
    // The normal zone holds back pages from requests that could have used the movable zone. With
    // ratio 32 and 320000 movable pages that is 10000. A ratio of 0 turns the reserve off and must
    // not reach the division.
    normal->lowmem_reserve[ZONE_MOVABLE] =
        (ratio <= 0 || !managed_zone(normal)) ? 0 : long(zone_managed_pages(movable) / unsigned(ratio));
    movable->lowmem_reserve[ZONE_NORMAL] = movable->lowmem_reserve[ZONE_MOVABLE] = 0;
    calculate_totalreserve_pages();
}

void setup_per_zone_wmarks()
{
    // Converts KiB to 4 KiB pages: 1024 becomes 256.
    unsigned long pages_min = (unsigned long)(min_free_kbytes) >> 2;
    // Movable zones are left out, so that the minimum is divided among the zones that can serve
    // kernel allocations.
    unsigned long lowmem_pages = 0;
    for (zone *z = contig_page_data.node_zones; z; z = next_zone(z))
        if (zone_idx(z) != ZONE_MOVABLE)
            lowmem_pages += zone_managed_pages(z);

    for (zone *z = contig_page_data.node_zones; z; z = next_zone(z)) {
        unsigned long flags;
        // The zone lock makes the new watermarks and the cleared boost change together for anyone
        // holding it.
        spin_lock_irqsave(&z->lock, flags);
        unsigned long managed = zone_managed_pages(z);
        unsigned long share = lowmem_pages ? (unsigned long)(div64_u64(u64(pages_min) * managed, lowmem_pages)) : 0;
        // A movable zone gets a small minimum of its own, 32 to 128 pages. Its share still counts
        // in the gap below.
        if (zone_idx(z) == ZONE_MOVABLE)
            z->_watermark[WMARK_MIN] = clamp(managed / 1024, 32ul, 128ul);
        else
            z->_watermark[WMARK_MIN] = share;
        // With 1000000 managed pages, a share of 256 and a scale factor of 10, the gap is max(64,
        // 1000) = 1000. Low, high and promo then lie at 1256, 2256 and 3256.
        unsigned long gap = max(share >> 2, mult_frac(managed, (unsigned long)(watermark_scale_factor), 10000));
        z->watermark_boost = 0;
        z->_watermark[WMARK_LOW] = z->_watermark[WMARK_MIN] + gap;
        z->_watermark[WMARK_HIGH] = z->_watermark[WMARK_MIN] + gap * 2;
        z->_watermark[WMARK_PROMO] = z->_watermark[WMARK_MIN] + gap * 3;
        spin_unlock_irqrestore(&z->lock, flags);
    }
    calculate_totalreserve_pages();
    // The per-CPU sizes are based on the low watermark, so they are refreshed after it has
    // changed.
    for (zone *z = contig_page_data.node_zones; z; z = next_zone(z))
        if (populated_zone(z))
            zone_pcp_update(z, 0);
}

// The minimum grows with the square root of memory, so large machines reserve a smaller part. For
// 1 GiB above the high watermarks, sqrt(1048576 * 16) gives 4096 KiB.
void calculate_min_free_kbytes()
{
    unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
    int new_min = int(int_sqrt(lowmem_kbytes * 16));
    // A user's value stays unless the computed one is larger.
    if (new_min > user_min_free_kbytes) {
        min_free_kbytes = clamp(new_min, 128, 262144);
    } else {
        // At most 10 warnings in 5 seconds.
        static constinit unsigned long window{};
        static constinit int shown{};
        if (!shown || time_after(jiffies, window + 5 * HZ)) {
            window = jiffies;
            shown = 0;
        }
        if (shown++ < 10)
            _printk("\001" "4" "min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
                    new_min, user_min_free_kbytes);
    }
}

// The order matters: the watermarks need min_free_kbytes, and the reserve step comes last so that
// the total includes both.
int init_per_zone_wmark_min()
{
    calculate_min_free_kbytes();
    setup_per_zone_wmarks();
    setup_per_zone_lowmem_reserve();
    return 0;
}
postcore_initcall(init_per_zone_wmark_min);

int min_free_kbytes_sysctl_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int rc = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (rc)
        return rc;
    if (write) {
        // Remembers the choice, so that a later calculate_min_free_kbytes does not replace it with
        // a smaller value.
        user_min_free_kbytes = min_free_kbytes;
        setup_per_zone_wmarks();
    }
    return 0;
}

int watermark_scale_factor_sysctl_handler(const ctl_table *table, int write, void *buffer, size_t *lenp,
                                          loff_t *ppos)
{
    int rc = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (rc)
        return rc;
    if (write)
        setup_per_zone_wmarks();
    return 0;
}

int lowmem_reserve_ratio_sysctl_handler(const ctl_table *table, int write, void *buffer, size_t *lenp,
                                        loff_t *ppos)
{
    int rc = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (rc)
        return rc;
    if (write) {
        // The table gives this entry no lower limit, so negative ratios are turned into 0, meaning
        // no reserve.
        for (int &ratio : sysctl_lowmem_reserve_ratio)
            if (ratio < 0)
                ratio = 0;
        setup_per_zone_lowmem_reserve();
    }
    return 0;
}

// ---- Per-CPU page sets ----

namespace {

// Yields one less than a power of two for larger zones. With 262144 managed pages, b is 64, 96
// rounds down to 64, and the batch is 63. Small zones return early because the formula would give
// 0 or round down 0, and drain loops need a batch of at least 1.
int zone_batchsize(const zone *z)
{
    unsigned long managed = zone_managed_pages(z);
    if (managed < 8192)
        return 1;
    unsigned long b = min(managed / 4096, 64ul);
    return int(rounddown_pow_of_two(b + b / 2)) - 1;
}

// Splits the low watermark, or the given fraction of the zone, among the CPUs, but allows at least
// four batches. A total of 1256 with batch 63 gives 1256 for one CPU and 628 for two.
int zone_highsize(const zone *z, int batch, int cpu_online, int fraction)
{
    unsigned long total = fraction ? zone_managed_pages(z) / unsigned(fraction) : low_wmark_pages(z);
    int nr_split_cpus = 1 + cpu_online;
    if (!nr_split_cpus)
        nr_split_cpus = 1;
    int high = int(total / unsigned(nr_split_cpus));
    return max(high, batch << 2);
}

// The caller holds pcp_sizing_lock. A user fraction fixes the limit by making minimum and maximum
// equal; otherwise it may move between the low watermark's share and an eighth of the zone.
void zone_set_pageset_high_and_batch(zone *z, int cpu_online)
{
    int new_batch = zone_batchsize(z), new_high_min, new_high_max;
    if (percpu_pagelist_high_fraction) {
        new_high_min = new_high_max = zone_highsize(z, new_batch, cpu_online, percpu_pagelist_high_fraction);
    } else {
        new_high_min = zone_highsize(z, new_batch, cpu_online, 0);
        new_high_max = zone_highsize(z, new_batch, cpu_online, MIN_PERCPU_PAGELIST_HIGH_FRACTION);
    }
    if (z->pageset_high_min == new_high_min && z->pageset_high_max == new_high_max &&
        z->pageset_batch == new_batch)
        return;
    // The zone keeps its own copy because zone_pcp_disable overwrites the live values and
    // zone_pcp_enable restores them from here.
    z->pageset_high_min = new_high_min;
    z->pageset_high_max = new_high_max;
    z->pageset_batch = new_batch;
    per_cpu_pages *pcp = z->per_cpu_pageset;
    if (pcp != &boot_pageset) {
        // Readers such as decay_pcp_high do not take the sizing lock, so each field is written in
        // one piece.
        WRITE_ONCE(pcp->high_min, new_high_min);
        WRITE_ONCE(pcp->high_max, new_high_max);
        WRITE_ONCE(pcp->batch, new_batch);
    }
}

// Frees count pages of the set's lists, round-robin from the list after pindex.
void free_pcppages_bulk(zone *z, int count, per_cpu_pages *pcp, int pindex)
{
    // Without this cap the search for a non-empty list below would spin forever once the lists ran
    // out. It relies on pcp->count matching what the lists hold.
    count = min(pcp->count, count);
    unsigned long flags;
    spin_lock_irqsave(&z->lock, flags);
    while (count > 0) {
        list_head *list;
        do {
            if (++pindex >= int(NR_PCP_LISTS))
                pindex = 0;
            list = &pcp->lists[pindex];
        } while (list_empty(list));
        // Lists are grouped by order, MIGRATE_PCPTYPES to a group. With three types, index 7 would
        // belong to order 2.
        unsigned order = unsigned(pindex) / MIGRATE_PCPTYPES;
        int nr = 1 << order;
        // Counts are in base pages, so a large block can free more than asked: with count 1, an
        // order-3 block takes it to -7. The loops therefore test for above 0.
        do {
            page *p = container_of(list->prev, page, lru);
            list_del(&p->lru);
            count -= nr;
            pcp->count -= nr;
            unsigned long pfn = page_to_pfn(p);
            __free_one_page(p, pfn, z, order, get_pfnblock_migratetype(p, pfn), FPI_NONE);
        } while (count > 0 && !list_empty(list));
    }
    spin_unlock_irqrestore(&z->lock, flags);
}

// Works in chunks of 32 batches, so the zone lock is dropped and interrupts can run between them.
// The batch must not be 0, or the count would never fall.
void drain_pages_zone(zone *z)
{
    per_cpu_pages *pcp = z->per_cpu_pageset;
    while (pcp->count > 0)
        free_pcppages_bulk(z, min(pcp->count, pcp->batch * 32), pcp, 0);
}

// Serialises drains of every CPU's lists.
constinit DEFINE_MUTEX(pcp_drain_lock);

} // namespace

// Serialises the sizing of the per-CPU sets: recomputations, and a zone's sets held at their
// smallest between zone_pcp_disable and zone_pcp_enable.
constinit DEFINE_MUTEX(pcp_sizing_lock);

void zone_pcp_init(zone *z)
{
    z->per_cpu_pageset = &boot_pageset;
    z->per_cpu_zonestats = nullptr;
    z->pageset_high_min = 0;
    z->pageset_high_max = 0;
    z->pageset_batch = 1;
}

// Takes pcp_sizing_lock, so it must not be called between zone_pcp_disable and zone_pcp_enable;
// the task would wait for itself.
void zone_pcp_update(zone *z, int cpu_online)
{
    mutex_lock(&pcp_sizing_lock);
    zone_set_pageset_high_and_batch(z, cpu_online);
    mutex_unlock(&pcp_sizing_lock);
}

// The zone's set comes from the per-CPU allocator; without one the zone keeps the boot set
// (batch 1, nothing held), which is slower but sound.
void setup_zone_pageset(zone *z)
{
    auto *pcp = static_cast<per_cpu_pages *>(
        __alloc_percpu_gfp(sizeof(per_cpu_pages), alignof(per_cpu_pages), GFP_KERNEL));
    if (WARN_ON_ONCE(!pcp))
        return;
    *pcp = {};
    // The list heads point at themselves, so they are set up at their final address and before the
    // zone can see the set.
    pcp_lists_init(pcp);
    pcp->batch = 1;
    z->per_cpu_pageset = pcp;
    // No computed size is -1, so the comparison with the old values cannot skip the first write.
    z->pageset_high_min = z->pageset_high_max = z->pageset_batch = -1; // force the first update
    zone_pcp_update(z, 0);
}

void setup_per_cpu_pageset()
{
    // A zone whose allocation fails stays on the boot set, so its lists must be usable first.
    pcp_lists_init(&boot_pageset);
    for (zone *z = contig_page_data.node_zones; z; z = next_zone(z))
        if (populated_zone(z))
            setup_zone_pageset(z);
    auto *deltas = static_cast<s8 *>(__alloc_percpu_gfp(NODE_STAT_DELTAS_SIZE, 1, GFP_KERNEL | __GFP_ZERO));
    WARN_ON_ONCE(!deltas);
    contig_page_data.per_cpu_nodestats = deltas;
}

int percpu_pagelist_high_fraction_sysctl_handler(const ctl_table *table, int write, void *buffer, size_t *lenp,
                                                 loff_t *ppos)
{
    // Held across the parsing too, so that the old value can be put back without another change
    // slipping in between.
    mutex_lock(&pcp_sizing_lock);
    int old = percpu_pagelist_high_fraction;
    int rc = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (!write || rc < 0)
        goto out;
    // A fraction between 1 and 7 would make sets larger than the zone can balance.
    if (percpu_pagelist_high_fraction && percpu_pagelist_high_fraction < MIN_PERCPU_PAGELIST_HIGH_FRACTION) {
        percpu_pagelist_high_fraction = old;
        rc = -EINVAL;
        goto out;
    }
    // The sizing function is called directly because zone_pcp_update would take the same lock
    // again.
    if (percpu_pagelist_high_fraction != old)
        for (zone *z = contig_page_data.node_zones; z; z = next_zone(z))
            if (populated_zone(z))
                zone_set_pageset_high_and_batch(z, 0);
out:
    mutex_unlock(&pcp_sizing_lock);
    return rc;
}

void setup_pcp_cacheinfo(unsigned cpu)
{
    unsigned long cache_pages = cpu_cache_size(cpu) >> PAGE_SHIFT;
    for (zone *z = contig_page_data.node_zones; z; z = next_zone(z)) {
        if (!populated_zone(z))
            continue;
        per_cpu_pages *pcp = z->per_cpu_pageset;
        // The flag is set when the cache holds more than three batches. A 1 MiB cache is 256 pages
        // of 4 KiB, so a batch of 63 (189) sets it.
        if ((unsigned long)(pcp->batch) * 3 < cache_pages)
            pcp->flags |= PCPF_FREE_HIGH_BATCH;
        else
            pcp->flags &= u8(~PCPF_FREE_HIGH_BATCH);
    }
}

// Shrinks an enlarged limit step by step and returns whether it did anything, so a caller can tell
// when the set has settled.
bool decay_pcp_high(zone *z, per_cpu_pages *pcp)
{
    int high_min = READ_ONCE(pcp->high_min), batch = READ_ONCE(pcp->batch);
    bool todo = false;
    if (pcp->high > high_min) {
        // Lowers the limit by an eighth, but not below high_min or by so much that over 32 batches
        // would have to go at once. With high 800, count 780, batch 10 and high_min 200, high
        // becomes 700 and 80 pages are freed in chunks of 10.
        pcp->high = max(max(pcp->count - (batch << 5), pcp->high - (pcp->high >> 3)), high_min);
        todo = true;
    }
    int to_drain = pcp->count - pcp->high;
    while (to_drain > 0) {
        int n = min(to_drain, batch);
        free_pcppages_bulk(z, n, pcp, 0);
        to_drain -= n;
        todo = true;
    }
    return todo;
}

// A null zone means all populated ones.
void drain_local_pages(zone *z)
{
    if (z) {
        drain_pages_zone(z);
        return;
    }
    for (zone *q = contig_page_data.node_zones; q; q = next_zone(q))
        if (populated_zone(q))
            drain_pages_zone(q);
}

void __drain_all_pages(zone *z, bool force_all_cpus)
{
    // A drain of all zones while another runs returns at once; one of a single zone waits.
    if (!z) {
        if (!mutex_trylock(&pcp_drain_lock))
            return;
    } else {
        mutex_lock(&pcp_drain_lock);
    }
    // Looks at the counts first, to skip the drain when the lists are empty. force_all_cpus
    // ignores that answer.
    bool has_pages = false;
    for (zone *q = contig_page_data.node_zones; q; q = next_zone(q))
        if ((!z || q == z) && q->per_cpu_pageset->count)
            has_pages = true;
    if (force_all_cpus || has_pages)
        drain_local_pages(z);
    mutex_unlock(&pcp_drain_lock);
}

void drain_all_pages(zone *z) { __drain_all_pages(z, false); }

// Holds the sizing lock from here to zone_pcp_enable, so that no recomputation raises the
// sets again meanwhile.
void zone_pcp_disable(zone *z)
{
    mutex_lock(&pcp_sizing_lock);
    per_cpu_pages *pcp = z->per_cpu_pageset;
    if (pcp != &boot_pageset) {
        // The limits go down before the drain, so that pages freed afterwards do not build the set
        // up again.
        pcp->high_min = pcp->high_max = 0;
        pcp->batch = 1;
    }
    __drain_all_pages(z, true);
}

// Must follow zone_pcp_disable in the same task, since it releases the mutex taken there.
void zone_pcp_enable(zone *z)
{
    per_cpu_pages *pcp = z->per_cpu_pageset;
    if (pcp != &boot_pageset) {
        pcp->high_min = z->pageset_high_min;
        pcp->high_max = z->pageset_high_max;
        pcp->batch = z->pageset_batch;
    }
    mutex_unlock(&pcp_sizing_lock);
}

void zone_pcp_reset(zone *z)
{
    if (z->per_cpu_pageset != &boot_pageset) {
        // The pages must leave the lists before the set is freed, or they would be lost. The boot
        // set is shared and is not freed.
        drain_pages_zone(z);
        free_percpu(z->per_cpu_pageset);
    }
    zone_pcp_init(z);
}

// Passing 1 divides the limits between two CPUs.
int page_alloc_cpu_online(unsigned)
{
    for (zone *z = contig_page_data.node_zones; z; z = next_zone(z))
        if (populated_zone(z))
            zone_pcp_update(z, 1);
    return 0;
}

int page_alloc_cpu_dead(unsigned)
{
    // Pages left on the per-CPU lists go back to the zones first; the sizes are then computed for
    // a single CPU again.
    drain_local_pages(nullptr);
    for (zone *z = contig_page_data.node_zones; z; z = next_zone(z))
        if (populated_zone(z))
            zone_pcp_update(z, 0);
    return 0;
}

} // namespace vorel
