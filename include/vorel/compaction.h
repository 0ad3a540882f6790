// Memory compaction: one run over a zone, the measures and policy its callers consult, and
// the three ways in (an allocation's slow path, the per-node thread kcompactd, the sysctl).
#pragma once

#include <vorel/migrate.h>
#include <vorel/mmzone.h>
#include <vorel/sysctl.h>
#include <vorel/types.h>

namespace vorel {

enum compact_priority { CP_SYNC_FULL, CP_SYNC_LIGHT, CP_ASYNC };
constexpr int MIN_COMPACT_PRIORITY = CP_SYNC_FULL;
constexpr int MIN_COMPACT_COSTLY_PRIORITY = CP_SYNC_LIGHT;
constexpr int DEF_COMPACT_PRIORITY = CP_SYNC_LIGHT;
constexpr int INIT_COMPACT_PRIORITY = CP_ASYNC;
// Outcomes of a compaction attempt; a larger value is a better outcome.
enum compact_outcome : int { CR_SKIPPED = 1, CR_DEFERRED, CR_NO_FREE_BLOCK, CR_CONTINUE, CR_WHOLE_ZONE_DONE,
                       CR_PARTIAL_DONE, CR_ABORTED, CR_SUCCESS };
static_assert(CR_SKIPPED == 1 && CR_SUCCESS == 8);
// One compaction run over a zone (zeroed on the caller's stack).
struct compact_request {
    list_head free_lists[NR_PAGE_ORDERS];
    list_head migrate_list;
    unsigned nr_free_isolated;
    unsigned nr_migrate_isolated;
    unsigned long free_pos;
    unsigned long migrate_pos;
    unsigned long fast_source_pos;
    ::vorel::zone *zone;
    unsigned migrate_scanned, free_scanned;
    u16 fast_fail_count;
    s16 free_search_order;
    gfp_t gfp;
    int order;
    int migrate_type;
    unsigned alloc_bits;
    int highest_zone;
    migrate_mode mode;
    bool skip_bits_ignored, skip_bits_frozen, ignore_block_type, direct, proactive, scan_whole_zone, aborted,
        finish_block, contig_range;
};
// The capture record of a direct compaction: the free path hands a merged block of the
// request's order to it.
struct compact_capture {
    compact_request *request;
    struct page *page;
};

// Sysctls under "vm".
extern int sysctl_extfrag_threshold;
extern int sysctl_compact_unevictable_allowed;
extern unsigned sysctl_compaction_proactiveness;
extern int sysctl_compact_memory;
extern const ctl_table vm_compaction[];
extern const unsigned vm_compaction_size;
int compaction_proactiveness_sysctl_handler(const ctl_table *table, int write, void *buffer, size_t *lenp,
                                            loff_t *ppos);
int sysctl_compaction_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

// Fragmentation measures.
int fragmentation_index(zone *z, unsigned order);
unsigned extfrag_for_order(zone *z, unsigned order);
unsigned fragmentation_score_node(pglist_data *pgdat);
// The proactive thresholds: low = 100 - proactiveness, high = low plus a leeway of at most 10.
unsigned fragmentation_score_wmark(bool low);

// Suitability and deferral.
bool compaction_suitable(zone *z, int order, unsigned long watermark, int highest_zone);
compact_outcome compaction_suit_allocation_order(zone *z, int order, int highest_zone, unsigned alloc_flags,
                                                 bool async, bool kcompactd);
bool compaction_deferred(zone *z, int order);
void defer_compaction(zone *z, int order);
void compaction_defer_reset(zone *z, int order, bool alloc_success);
bool compaction_restarting(zone *z, int order);
void __reset_isolation_suitable(zone *z);
void reset_isolation_suitable(pglist_data *pgdat);

// One run over the request's zone.
compact_outcome compact_zone(compact_request *cc, compact_capture *capc);
folio *compaction_alloc(folio *src, unsigned long data);
void compaction_free(folio *dst, unsigned long data);
unsigned long isolate_freepages_range(compact_request *cc, unsigned long start_pfn, unsigned long end_pfn);
int isolate_migratepages_range(compact_request *cc, unsigned long start_pfn, unsigned long end_pfn);

// Whole-node compaction and the compaction thread.
int compact_node(pglist_data *pgdat, bool proactive);
void wakeup_kcompactd(pglist_data *pgdat, int order, int highest_zone);
int kcompactd_run(int nid);
void kcompactd_stop(int nid);
int kcompactd_init();
// The thread's timeouts in ticks: the proactive check period and its back-off.
constexpr unsigned long HPAGE_FRAG_CHECK_INTERVAL_MSEC = 500;
constexpr unsigned COMPACT_MAX_DEFER_SHIFT_PROACTIVE = 6;

} // namespace vorel
