// Page reclaim on the console: a test mapping whose read_folio fills each page with words that
// name its index is read through, folio by folio, to twice the console's memory, then its
// first part is read again.  kswapd0 (started as its initcall starts it) reclaims the clean
// cache behind the reader; every page read has its own contents, the second reading refaults
// pages whose shadows reclaim left, and nothing is killed.
#include "image_test.h"

#include "wq_online.h"

#include <vorel/err.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/sched.h>
#include <vorel/vmstat.h>
#include <vorel/workingset.h>

#include "../../mm/vmscan.h"

namespace vorel {

namespace {

constinit address_space rc_mapping = {};
constinit unsigned long rc_reads;

u32 rc_word(pgoff_t index, unsigned i) { return u32(index * 0x9e3779b1u) ^ (i * 0x01000193u); }
constexpr unsigned RC_STRIDE = 67; // sixteen words over the page, the last one included

int rc_read_folio(struct file *, folio *f)
{
    u32 *w = static_cast<u32 *>(page_address(&f->p));
    for (unsigned i = 0; i < PAGE_SIZE / 4; i += RC_STRIDE)
        w[i] = rc_word(folio_index(f), i);
    w[PAGE_SIZE / 4 - 1] = rc_word(folio_index(f), PAGE_SIZE / 4 - 1);
    rc_reads++;
    folio_set_uptodate(f);
    folio_unlock(f);
    return 0;
}

bool rc_intact(folio *f)
{
    const u32 *w = static_cast<const u32 *>(page_address(&f->p));
    for (unsigned i = 0; i < PAGE_SIZE / 4; i += RC_STRIDE)
        if (w[i] != rc_word(folio_index(f), i))
            return false;
    return w[PAGE_SIZE / 4 - 1] == rc_word(folio_index(f), PAGE_SIZE / 4 - 1);
}

constexpr address_space_ops rc_aops = {.read_folio = rc_read_folio};

unsigned long event(vm_event_item item) { return vm_event_states.event[item]; }
unsigned long node_stat(node_stat_item item) { return node_page_state(NODE_DATA(0), item); }

// Reads pages first..end-1 of the mapping: false at the first page read wrongly.
bool rc_read_range(pgoff_t first, pgoff_t end)
{
    for (pgoff_t i = first; i < end; i++) {
        folio *f = read_mapping_folio(&rc_mapping, i, nullptr);
        if (IS_ERR(f) || !rc_intact(f))
            return false;
        folio_put(f);
    }
    return true;
}

int rc_body()
{
    pglist_data *pgdat = NODE_DATA(0);
    zone *z = &pgdat->node_zones[ZONE_NORMAL];
    // Every allocation flag, as process 1 allows them before the initcalls; the watermarks,
    // refault detection and kswapd, as their start-up calls set them up.
    gfp_allow_all();
    IMAGE_CHECK(init_per_zone_wmark_min() == 0);
    IMAGE_CHECK(workingset_init() == 0);
    IMAGE_CHECK(kswapd_init() == 0);
    auto *k = static_cast<task_struct *>(pgdat->kswapd);
    IMAGE_CHECK(k);
    printk(KERN_INFO "reclaim-test: %s runs as pid %d\n", k->comm, k->pid);

    address_space_init_once(&rc_mapping);
    rc_mapping.aops = &rc_aops;
    rc_mapping.alloc_gfp = GFP_HIGHUSER_MOVABLE;

    unsigned long ram = totalram_pages(), steal0 = node_stat(PGSTEAL_KSWAPD), refault0 =
        node_stat(WORKINGSET_REFAULT_FILE), oom0 = event(OOM_KILL);
    IMAGE_CHECK(rc_read_range(0, 2 * ram));
    printk(KERN_INFO "reclaim-test: read %lu pages (twice the %lu pages of memory), %lu cached\n", rc_reads, ram,
           (unsigned long)rc_mapping.nr_cached_pages);
    IMAGE_CHECK(rc_reads >= 2 * ram && rc_mapping.nr_cached_pages < ram);
    IMAGE_CHECK(rc_read_range(0, ram / 4));
    unsigned long refaults = node_stat(WORKINGSET_REFAULT_FILE) - refault0;
    printk(KERN_INFO "reclaim-test: read again, %lu refaults\n", refaults);
    IMAGE_CHECK(refaults > 0);
    // kswapd has the last word: it sleeps once free memory is above the high watermark.
    for (int i = 0; i < 1000 && !(waitqueue_active(&pgdat->kswapd_wait) && pgdat_balanced(pgdat, 0, ZONE_NORMAL)); i++)
        schedule_timeout_uninterruptible(1);
    unsigned long free = zone_page_state(z, NR_FREE_PAGES), steal = node_stat(PGSTEAL_KSWAPD) - steal0;
    printk(KERN_INFO "reclaim-test: kswapd0 reclaimed %lu pages, free %lu above the low watermark %lu: %s\n", steal,
           free, low_wmark_pages(z), free > low_wmark_pages(z) ? "yes" : "no");
    IMAGE_CHECK(steal > 0 && free > low_wmark_pages(z));
    IMAGE_CHECK(event(OOM_KILL) == oom0);
    printk(KERN_INFO "reclaim-test: killed %lu\n", event(OOM_KILL) - oom0);

    // The cache goes; its pages come back.
    for (pgoff_t i = 0; i < 2 * ram; i++) {
        folio *f = filemap_lock_folio(&rc_mapping, i);
        if (IS_ERR(f))
            continue;
        filemap_remove_folio(f);
        folio_unlock(f);
        folio_put(f);
    }
    IMAGE_CHECK(rc_mapping.nr_cached_pages == 0);
    return 0;
}

} // namespace

IMAGE_TEST(reclaim)
{
    int rc = image_run_as_process1(rc_body, "reclaim-test", false);
    printk(KERN_INFO "reclaim-test: process 1 finished with %d\n", rc);
    return rc;
}

} // namespace vorel
