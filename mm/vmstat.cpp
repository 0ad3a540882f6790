// Memory counters and the report texts of "vmstat", "buddyinfo", "pagetypeinfo" and
// "zoneinfo", the system-information fields and the available-memory estimate.
#include <stdarg.h>

#include <vorel/kernel.h>
#include <vorel/proc_fs.h>
#include <vorel/seq_file.h>
#include <vorel/sprintf.h>
#include <vorel/workqueue.h>
#include <vorel/writeback.h>

#include "internal.h"
#include "vmscan.h"

namespace vorel {

constinit atomic_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS]{};
constinit atomic_t vm_node_stat[NR_VM_NODE_STAT_ITEMS]{};
constinit vm_event_state vm_event_states{};
namespace {
constinit atomic_t nr_memmap_pages{}, nr_memmap_boot_pages{};
}

const char *const vmstat_text[NR_VMSTAT_ITEMS] = {
    "nr_free_pages", "nr_free_pages_blocks", "nr_zone_inactive_anon", "nr_zone_active_anon",
    "nr_zone_inactive_file", "nr_zone_active_file", "nr_zone_unevictable", "nr_zone_write_pending",
    "nr_mlock", "nr_zspages", "nr_free_cma",
    "nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file", "nr_unevictable",
    "nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_isolated_anon", "nr_isolated_file",
    "workingset_nodes", "workingset_refault_anon", "workingset_refault_file", "workingset_activate_anon",
    "workingset_activate_file", "workingset_restore_anon", "workingset_restore_file",
    "workingset_nodereclaim", "nr_anon_pages", "nr_mapped", "nr_file_pages", "nr_dirty", "nr_writeback",
    "nr_shmem", "nr_shmem_hugepages", "nr_shmem_pmdmapped", "nr_file_hugepages", "nr_file_pmdmapped",
    "nr_anon_transparent_hugepages", "nr_vmscan_write", "nr_vmscan_immediate_reclaim", "nr_dirtied",
    "nr_written", "nr_throttled_written", "nr_kernel_misc_reclaimable", "nr_foll_pin_acquired",
    "nr_foll_pin_released", "nr_vmalloc", "nr_kernel_stack", "nr_page_table_pages",
    "nr_sec_page_table_pages", "nr_swapcached", "pgdemote_kswapd", "pgdemote_direct",
    "pgdemote_khugepaged", "pgdemote_proactive", "pgsteal_kswapd", "pgsteal_direct",
    "pgsteal_khugepaged", "pgsteal_proactive", "pgsteal_anon", "pgsteal_file", "pgscan_kswapd",
    "pgscan_direct", "pgscan_khugepaged", "pgscan_proactive", "pgscan_anon", "pgscan_file", "pgrefill",
    "nr_balloon_pages", "nr_kernel_file_pages", "nr_gpu_active", "nr_gpu_reclaim",
    "nr_dirty_threshold", "nr_dirty_background_threshold", "nr_memmap_pages", "nr_memmap_boot_pages",
    "pgpgin", "pgpgout", "pswpin", "pswpout", "pgalloc_normal", "pgalloc_movable", "allocstall_normal",
    "allocstall_movable", "pgskip_normal", "pgskip_movable", "pgfree", "pgactivate", "pgdeactivate",
    "pglazyfree", "pgfault", "pgmajfault", "pglazyfreed", "pgreuse", "pgscan_direct_throttle",
    "pginodesteal", "slabs_scanned", "kswapd_inodesteal", "kswapd_low_wmark_hit_quickly",
    "kswapd_high_wmark_hit_quickly", "pageoutrun", "pgrotated", "drop_pagecache", "drop_slab",
    "oom_kill", "pgmigrate_success", "pgmigrate_fail", "thp_migration_success", "thp_migration_fail",
    "thp_migration_split", "compact_migrate_scanned", "compact_free_scanned", "compact_isolated",
    "compact_stall", "compact_fail", "compact_success", "compact_daemon_wake",
    "compact_daemon_migrate_scanned", "compact_daemon_free_scanned", "unevictable_pgs_culled",
    "unevictable_pgs_scanned", "unevictable_pgs_rescued", "unevictable_pgs_mlocked",
    "unevictable_pgs_munlocked", "unevictable_pgs_cleared", "unevictable_pgs_stranded", "swap_ra",
    "swap_ra_hit", "swpin_zero", "swpout_zero",
};

void __mod_zone_page_state(zone *z, zone_stat_item item, long delta) { zone_page_state_add(delta, z, item); }

void node_page_state_add(long delta, pglist_data *pgdat, node_stat_item item)
{
    atomic_add(int(delta), &pgdat->vm_stat[item]);
    atomic_add(int(delta), &vm_node_stat[item]);
}

void __mod_node_page_state(pglist_data *pgdat, node_stat_item item, long delta)
{
    if (item == NR_SLAB_RECLAIMABLE_B || item == NR_SLAB_UNRECLAIMABLE_B)
        delta >>= PAGE_SHIFT;
    node_page_state_add(delta, pgdat, item);
}

unsigned long node_page_state(const pglist_data *pgdat, node_stat_item item)
{
    long x = atomic_read(&pgdat->vm_stat[item]);
    return x < 0 ? 0 : (unsigned long)(x);
}

void sum_vm_events(unsigned long *ret)
{
    for (unsigned i = 0; i < NR_VM_EVENT_ITEMS; i++)
        ret[i] = 0;
    for (unsigned i = 0; i < NR_VM_EVENT_ITEMS; i++)
        ret[i] += vm_event_states.event[i];
}
void all_vm_events(unsigned long *ret) { sum_vm_events(ret); }

void memmap_boot_pages_add(long pages) { atomic_add(int(pages), &nr_memmap_boot_pages); }
void memmap_pages_add(long pages) { atomic_add(int(pages), &nr_memmap_pages); }

void si_meminfo(sysinfo_mem *info)
{
    info->totalram = totalram_pages();
    info->sharedram = global_node_page_state(NR_SHMEM);
    info->freeram = global_zone_page_state(NR_FREE_PAGES);
    info->bufferram = (unsigned long)(nr_blockdev_pages());
    info->totalhigh = 0;
    info->freehigh = 0;
    info->mem_unit = PAGE_SIZE;
}

long si_mem_available()
{
    unsigned long wmark_low = 0;
    for (zone *z = contig_page_data.node_zones; z; z = next_zone(z))
        wmark_low += low_wmark_pages(z);
    long available = long(global_zone_page_state(NR_FREE_PAGES)) - long(totalreserve_pages);
    long pagecache = long(global_node_page_state(NR_ACTIVE_FILE) + global_node_page_state(NR_INACTIVE_FILE));
    available += pagecache - min(pagecache / 2, long(wmark_low));
    long reclaimable = long(global_node_page_state(NR_SLAB_RECLAIMABLE_B) +
                            global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE));
    available += reclaimable - min(reclaimable / 2, long(wmark_low));
    return available < 0 ? 0 : available;
}

// ---- Report texts ----

namespace {

struct text {
    char *buf;
    size_t size, len;
};

__printf(2, 3) void tprintf(text *t, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    size_t room = t->len < t->size ? t->size - t->len : 0;
    int n = vsnprintf(room ? t->buf + t->len : nullptr, room, fmt, args);
    va_end(args);
    if (n > 0)
        t->len += size_t(n);
}

text text_start(char *buf, size_t size)
{
    if (size)
        buf[0] = '\0';
    return {buf, size, 0};
}

} // namespace

size_t vmstat_report(char *buf, size_t size)
{
    text t = text_start(buf, size);
    unsigned long v[NR_VMSTAT_ITEMS];
    unsigned i = 0;
    for (unsigned j = 0; j < NR_VM_ZONE_STAT_ITEMS; j++)
        v[i++] = global_zone_page_state(zone_stat_item(j));
    for (unsigned j = 0; j < NR_VM_NODE_STAT_ITEMS; j++)
        v[i++] = global_node_page_state(node_stat_item(j));
    unsigned long background, dirty;
    global_dirty_limits(&background, &dirty);
    v[i++] = dirty;
    v[i++] = background;
    v[i++] = (unsigned long)(atomic_read(&nr_memmap_pages));
    v[i++] = (unsigned long)(atomic_read(&nr_memmap_boot_pages));
    sum_vm_events(v + i);
    v[i + PGPGIN] /= 2;
    v[i + PGPGOUT] /= 2;
    for (i = 0; i < NR_VMSTAT_ITEMS; i++)
        tprintf(&t, "%s %lu\n", vmstat_text[i], v[i]);
    tprintf(&t, "nr_unstable 0\n");
    return t.len;
}

size_t buddyinfo_report(char *buf, size_t size)
{
    text t = text_start(buf, size);
    for (zone *z = contig_page_data.node_zones; z; z = next_zone(z)) {
        if (!populated_zone(z))
            continue;
        unsigned long flags;
        spin_lock_irqsave(&z->lock, flags);
        tprintf(&t, "Node %d, zone %8s ", z->zone_pgdat->node_id, z->name);
        for (unsigned o = 0; o < NR_PAGE_ORDERS; o++)
            tprintf(&t, "%6lu ", z->free_area[o].nr_free);
        tprintf(&t, "\n");
        spin_unlock_irqrestore(&z->lock, flags);
    }
    return t.len;
}

size_t pagetypeinfo_report(char *buf, size_t size)
{
    text t = text_start(buf, size);
    pglist_data *pgdat = &contig_page_data;
    tprintf(&t, "Page block order: %d\n", int(pageblock_order));
    tprintf(&t, "Pages per block:  %lu\n", pageblock_nr_pages);
    tprintf(&t, "\n");
    tprintf(&t, "%-43s ", "Free pages count per migrate type at order");
    for (unsigned o = 0; o < NR_PAGE_ORDERS; o++)
        tprintf(&t, "%6d ", int(o));
    tprintf(&t, "\n");
    for (zone *z = pgdat->node_zones; z; z = next_zone(z)) {
        if (!populated_zone(z))
            continue;
        for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
            tprintf(&t, "Node %4d, zone %8s, type %12s ", pgdat->node_id, z->name, migratetype_names[mt]);
            for (unsigned o = 0; o < NR_PAGE_ORDERS; o++) {
                unsigned long flags, freecount = 0;
                bool overflow = false;
                spin_lock_irqsave(&z->lock, flags);
                list_head *head = &z->free_area[o].free_list[mt];
                for (list_head *l = head->next; l != head; l = l->next) {
                    if (++freecount >= 100000) {
                        overflow = true;
                        break;
                    }
                }
                spin_unlock_irqrestore(&z->lock, flags);
                tprintf(&t, "%s%6lu ", overflow ? ">" : "", freecount);
            }
            tprintf(&t, "\n");
        }
    }
    tprintf(&t, "\n%-23s", "Number of blocks type ");
    for (int mt = 0; mt < MIGRATE_TYPES; mt++)
        tprintf(&t, "%12s ", migratetype_names[mt]);
    tprintf(&t, "\n");
    for (zone *z = pgdat->node_zones; z; z = next_zone(z)) {
        if (!populated_zone(z))
            continue;
        unsigned long count[MIGRATE_TYPES] = {};
        for (unsigned long pfn = z->zone_start_pfn; pfn < zone_end_pfn(z); pfn += pageblock_nr_pages) {
            if (!pfn_valid(pfn))
                break;
            page *p = pfn_page(pfn);
            if (page_zone(p) != z)
                continue;
            int mt = get_pageblock_migratetype(p);
            if (mt < MIGRATE_TYPES)
                count[mt]++;
        }
        tprintf(&t, "Node %d, zone %8s ", pgdat->node_id, z->name);
        for (int mt = 0; mt < MIGRATE_TYPES; mt++)
            tprintf(&t, "%12lu ", count[mt]);
        tprintf(&t, "\n");
    }
    return t.len;
}

size_t zoneinfo_report(char *buf, size_t size)
{
    text t = text_start(buf, size);
    pglist_data *pgdat = &contig_page_data;
    bool node_done = false;
    for (zone *z = pgdat->node_zones; z; z = next_zone(z)) {
        unsigned long flags;
        spin_lock_irqsave(&z->lock, flags);
        tprintf(&t, "Node %d, zone %8s", pgdat->node_id, z->name);
        if (!node_done && populated_zone(z)) {
            node_done = true;
            tprintf(&t, "\n  per-node stats");
            for (unsigned i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
                tprintf(&t, "\n      %-12s %lu", vmstat_text[NR_VM_ZONE_STAT_ITEMS + i],
                        node_page_state(pgdat, node_stat_item(i)));
        }
        tprintf(&t,
                "\n  pages free     %lu\n        boost    %lu\n        min      %lu\n        low      %lu"
                "\n        high     %lu\n        promo    %lu\n        spanned  %lu\n        present  %lu"
                "\n        managed  %lu\n        cma      %lu",
                zone_page_state(z, NR_FREE_PAGES), z->watermark_boost, min_wmark_pages(z), low_wmark_pages(z),
                high_wmark_pages(z), wmark_pages(z, WMARK_PROMO), z->spanned_pages, z->present_pages,
                zone_managed_pages(z), 0ul);
        tprintf(&t, "\n        protection: (%ld", z->lowmem_reserve[0]);
        tprintf(&t, ", %ld", z->lowmem_reserve[1]);
        tprintf(&t, ")");
        if (populated_zone(z)) {
            for (unsigned i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
                tprintf(&t, "\n      %-12s %lu", vmstat_text[i], zone_page_state(z, zone_stat_item(i)));
            tprintf(&t, "\n  pagesets");
            const per_cpu_pages *pcp = z->per_cpu_pageset;
            tprintf(&t,
                    "\n    cpu: %i\n              count:    %i\n              high:     %i"
                    "\n              batch:    %i\n              high_min: %i\n              high_max: %i",
                    0, pcp->count, pcp->high, pcp->batch, pcp->high_min, pcp->high_max);
            tprintf(&t,
                    "\n  node_unreclaimable:  %u\n  start_pfn:           %lu\n  reserved_highatomic: %lu"
                    "\n  free_highatomic:     %lu",
                    unsigned(kswapd_test_hopeless(pgdat)), z->zone_start_pfn, z->nr_reserved_highatomic,
                    z->nr_free_highatomic);
        }
        tprintf(&t, "\n");
        spin_unlock_irqrestore(&z->lock, flags);
    }
    return t.len;
}

// ---- The /proc files ---------------------------------------------------------------------------

// One record: the whole report, placed in the free part of the buffer; a text that does not
// fit (with its terminator) marks the overflow, and the sequence file retries with a larger
// buffer.
static int report_show(seq_file *m, size_t (*report)(char *, size_t))
{
    char *buf;
    size_t room = seq_get_buf(m, &buf);
    size_t len = buf ? report(buf, room) : 0;
    seq_commit(m, buf && len < room ? int(len) : -1);
    return 0;
}

static int buddyinfo_show(seq_file *m, void *) { return report_show(m, buddyinfo_report); }
static int pagetypeinfo_show(seq_file *m, void *) { return report_show(m, pagetypeinfo_report); }
static int vmstat_show(seq_file *m, void *) { return report_show(m, vmstat_report); }
static int zoneinfo_show(seq_file *m, void *) { return report_show(m, zoneinfo_report); }

workqueue *mm_percpu_wq;

void init_mm_internals()
{
    mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM | WQ_PERCPU, 0);
    proc_create_single("buddyinfo", 0444, nullptr, buddyinfo_show);
    proc_create_single("pagetypeinfo", 0400, nullptr, pagetypeinfo_show);
    proc_create_single("vmstat", 0444, nullptr, vmstat_show);
    proc_create_single("zoneinfo", 0444, nullptr, zoneinfo_show);
}

} // namespace vorel
