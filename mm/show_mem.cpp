// The memory report printed on allocation failures and out-of-memory kills.
#include <vorel/kernel.h>

#include "internal.h"
#include "vmscan.h"

namespace vorel {

// Prints the memory counters in sections: system totals, the node, its zones, the free blocks by
// order, and last the page cache, swap and RAM. __show_mem reports on the single node
// contig_page_data and asks show_mem_node_skip once whether to leave out the node and zone
// sections; the totals at both ends are printed either way. Apart from the free lists, counters
// are read without a lock, so the figures need not add up exactly. K turns pages into kB: with
// 4096-byte pages it shifts by 2, and 5 pages print as 20.
#define K(x) ((x) << (PAGE_SHIFT - 10))

// Without SHOW_MEM_FILTER_NODES nothing is skipped. A mask is tested for presence and its contents
// are not read.
bool show_mem_node_skip(unsigned filter, int nid, const void *nodemask)
{
    if (!(filter & SHOW_MEM_FILTER_NODES))
        return false;
    // No node mask: only node 0 has memory; a node mask is never given in this build.
    return nodemask ? false : nid != 0;
}

// max_zone_idx is inclusive: 1 reports zones 0 and 1. The loops stop at MAX_NR_ZONES as well, so a
// larger index does no harm.
void __show_mem(unsigned filter, const void *nodemask, int max_zone_idx)
{
    pglist_data *pgdat = &contig_page_data;
    unsigned long free_pcp = 0;
    bool skip = show_mem_node_skip(filter, pgdat->node_id, nodemask);

    // Pages parked on the per-CPU lists are not part of NR_FREE_PAGES, so they are summed here and
    // shown beside it.
    for (int i = 0; i <= max_zone_idx && i < MAX_NR_ZONES; i++)
        if (populated_zone(&pgdat->node_zones[i]) && !skip)
            free_pcp += (unsigned long)(pgdat->node_zones[i].per_cpu_pageset->count);

    _printk("Mem-Info:\n");
    // These values are in pages, unlike the kB of the node and zone lines. The arguments must keep
    // the order of the format; bounce is a fixed zero.
    _printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
            " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
            " unevictable:%lu dirty:%lu writeback:%lu\n"
            " slab_reclaimable:%lu slab_unreclaimable:%lu\n"
            " mapped:%lu shmem:%lu pagetables:%lu\n"
            " sec_pagetables:%lu bounce:%lu\n"
            " kernel_misc_reclaimable:%lu\n"
            " free:%lu free_pcp:%lu free_cma:%lu\n",
            global_node_page_state(NR_ACTIVE_ANON), global_node_page_state(NR_INACTIVE_ANON),
            global_node_page_state(NR_ISOLATED_ANON), global_node_page_state(NR_ACTIVE_FILE),
            global_node_page_state(NR_INACTIVE_FILE), global_node_page_state(NR_ISOLATED_FILE),
            global_node_page_state(NR_UNEVICTABLE), global_node_page_state(NR_FILE_DIRTY),
            global_node_page_state(NR_WRITEBACK), global_node_page_state(NR_SLAB_RECLAIMABLE_B),
            global_node_page_state(NR_SLAB_UNRECLAIMABLE_B), global_node_page_state(NR_FILE_MAPPED),
            global_node_page_state(NR_SHMEM), global_node_page_state(NR_PAGETABLE),
            global_node_page_state(NR_SECONDARY_PAGETABLE), 0ul,
            global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE), global_zone_page_state(NR_FREE_PAGES), free_pcp,
            global_zone_page_state(NR_FREE_CMA_PAGES));

    bool any_managed = false;
    // A node whose zones have no managed pages gets no line of its own.
    for (int i = 0; i <= max_zone_idx && i < MAX_NR_ZONES; i++)
        any_managed |= managed_zone(&pgdat->node_zones[i]);
    if (!skip && any_managed) {
        // The kernel stack counter is already kept in kB, so it is the one size passed without K.
        _printk("Node %d active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB "
                "unevictable:%lukB isolated(anon):%lukB isolated(file):%lukB mapped:%lukB dirty:%lukB "
                "writeback:%lukB shmem:%lukB kernel_stack:%lukB pagetables:%lukB sec_pagetables:%lukB "
                "all_unreclaimable? %s Balloon:%lukB gpu_active:%lukB gpu_reclaim:%lukB\n",
                pgdat->node_id, K(node_page_state(pgdat, NR_ACTIVE_ANON)),
                K(node_page_state(pgdat, NR_INACTIVE_ANON)), K(node_page_state(pgdat, NR_ACTIVE_FILE)),
                K(node_page_state(pgdat, NR_INACTIVE_FILE)), K(node_page_state(pgdat, NR_UNEVICTABLE)),
                K(node_page_state(pgdat, NR_ISOLATED_ANON)), K(node_page_state(pgdat, NR_ISOLATED_FILE)),
                K(node_page_state(pgdat, NR_FILE_MAPPED)), K(node_page_state(pgdat, NR_FILE_DIRTY)),
                K(node_page_state(pgdat, NR_WRITEBACK)), K(node_page_state(pgdat, NR_SHMEM)),
                node_page_state(pgdat, NR_KERNEL_STACK_KB), K(node_page_state(pgdat, NR_PAGETABLE)),
                K(node_page_state(pgdat, NR_SECONDARY_PAGETABLE)), kswapd_test_hopeless(pgdat) ? "yes" : "no",
                K(node_page_state(pgdat, NR_BALLOON_PAGES)), K(node_page_state(pgdat, NR_GPU_ACTIVE)),
                K(node_page_state(pgdat, NR_GPU_RECLAIM)));
    }

    for (int i = 0; i <= max_zone_idx && i < MAX_NR_ZONES; i++) {
        zone *z = &pgdat->node_zones[i];
        if (!populated_zone(z) || skip)
            continue;
        // Read once, so that free_pcp and local_pcp in the line below show the same number.
        unsigned long pcp = (unsigned long)(z->per_cpu_pageset->count);
        _printk("%s free:%lukB boost:%lukB min:%lukB low:%lukB high:%lukB reserved_highatomic:%luKB "
                "free_highatomic:%luKB active_anon:%lukB inactive_anon:%lukB active_file:%lukB "
                "inactive_file:%lukB unevictable:%lukB writepending:%lukB zspages:%lukB present:%lukB "
                "managed:%lukB mlocked:%lukB bounce:%lukB free_pcp:%lukB local_pcp:%ukB free_cma:%lukB\n",
                z->name, K(zone_page_state(z, NR_FREE_PAGES)), K(z->watermark_boost), K(min_wmark_pages(z)),
                K(low_wmark_pages(z)), K(high_wmark_pages(z)), K(z->nr_reserved_highatomic),
                K(z->nr_free_highatomic), K(zone_page_state(z, NR_ZONE_ACTIVE_ANON)),
                K(zone_page_state(z, NR_ZONE_INACTIVE_ANON)), K(zone_page_state(z, NR_ZONE_ACTIVE_FILE)),
                K(zone_page_state(z, NR_ZONE_INACTIVE_FILE)), K(zone_page_state(z, NR_ZONE_UNEVICTABLE)),
                K(zone_page_state(z, NR_ZONE_WRITE_PENDING)), K(zone_page_state(z, NR_ZSPAGES)),
                K(z->present_pages), K(zone_managed_pages(z)), K(zone_page_state(z, NR_MLOCK)), 0ul, K(pcp),
                unsigned(K(pcp)), K(zone_page_state(z, NR_FREE_CMA_PAGES)));
        _printk("lowmem_reserve[]:");
        // The "\001" "c" prefix continues the current log line. The reserves are printed in pages.
        for (int j = 0; j < MAX_NR_ZONES; j++)
            _printk("\001" "c" " %ld", z->lowmem_reserve[j]);
        _printk("\001" "c" "\n");
    }

    for (int i = 0; i <= max_zone_idx && i < MAX_NR_ZONES; i++) {
        zone *z = &pgdat->node_zones[i];
        if (!populated_zone(z) || skip)
            continue;
        unsigned long nr[NR_PAGE_ORDERS], total = 0, flags;
        unsigned char types[NR_PAGE_ORDERS];
        // Counts and types are copied under the lock and printed after it, so that slow console
        // output does not run with the zone locked and interrupts off.
        spin_lock_irqsave(&z->lock, flags);
        for (unsigned o = 0; o < NR_PAGE_ORDERS; o++) {
            nr[o] = z->free_area[o].nr_free;
            // A block of order o has 2^o pages: 3 blocks of order 0 and 2 of order 2 make 3 + 8 =
            // 11 pages, printed as 44 kB if pages are 4096 bytes.
            total += nr[o] << o;
            types[o] = 0;
            // One bit for each migrate type that has a block on its list at this order.
            for (int mt = 0; mt < MIGRATE_TYPES; mt++)
                if (!list_empty(&z->free_area[o].free_list[mt]))
                    types[o] |= 1 << mt;
        }
        spin_unlock_irqrestore(&z->lock, flags);
        _printk("%s: ", z->name);
        for (unsigned o = 0; o < NR_PAGE_ORDERS; o++) {
            // Count and block size: with 4096-byte pages, order 3 shows as 32kB.
            _printk("\001" "c" "%lu*%lukB ", nr[o], K(1ul) << o);
            if (nr[o]) {
                static const char letters[MIGRATE_TYPES] = {'U', 'M', 'E', 'H'};
                // Has room for one letter per type and the terminator. Bits 0 and 2 set give "UE".
                char tmp[MIGRATE_TYPES + 1], *p = tmp;
                for (int mt = 0; mt < MIGRATE_TYPES; mt++)
                    if (types[o] & (1 << mt))
                        *p++ = letters[mt];
                *p = '\0';
                _printk("\001" "c" "(%s) ", tmp);
            }
        }
        _printk("\001" "c" "= %lukB\n", K(total));
    }

    _printk("%ld total pagecache pages\n", long(global_node_page_state(NR_FILE_PAGES)));
    show_swap_cache_info();
    unsigned long present = 0, managed = 0;
    // Walks the zones with no regard to max_zone_idx or skip, so the RAM totals are the same for
    // any filter.
    for (zone *z = pgdat->node_zones; z; z = next_zone(z)) {
        present += z->present_pages;
        managed += zone_managed_pages(z);
    }
    _printk("%lu pages RAM\n", present);
    _printk("%lu pages HighMem/MovableOnly\n", 0ul);
    // Pages that are present but not managed by the allocator: 1000 present and 960 managed give
    // 40 reserved.
    _printk("%lu pages reserved\n", present - managed);
}

} // namespace vorel
