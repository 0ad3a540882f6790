// Page reclaim inside the memory-management code (mm/vmscan.cpp): the reclaim request, the
// tally of one call of the isolated-folio reclaim, and the steps that kswapd, direct reclaim
// and the node pass share.
#pragma once

#include <vorel/gfp.h>
#include <vorel/list.h>
#include <vorel/lru.h>
#include <vorel/mmzone.h>
#include <vorel/sysctl.h>

namespace vorel {

struct address_space;

// Pages freed outside the LRU lists (slab pages) while a request runs.
struct reclaim_state {
    unsigned long reclaimed;
};

// Mode bits of a request, from the most significant bit down.
constexpr u32 SC_DEACTIVATE_ANON = 1u << 30;     // deactivation mask, value 1: age the anon pair
constexpr u32 SC_DEACTIVATE_FILE = 2u << 30;     // value 2: age the file pair
constexpr u32 SC_DEACTIVATE_MASK = 3u << 30;
constexpr u32 SC_FORCE_DEACTIVATE = 1u << 29;
constexpr u32 SC_SKIPPED_DEACTIVATE = 1u << 28;
constexpr u32 SC_MAY_WRITEPAGE = 1u << 27;
constexpr u32 SC_MAY_UNMAP = 1u << 26;
constexpr u32 SC_MAY_SWAP = 1u << 25;
constexpr u32 SC_NO_CACHE_TRIM = 1u << 24;
constexpr u32 SC_CACHE_TRIM_FAILED = 1u << 23;
constexpr u32 SC_PROACTIVE = 1u << 22;
constexpr u32 SC_GROUP_LOW_RECLAIM = 1u << 21;
constexpr u32 SC_GROUP_LOW_SKIPPED = 1u << 20;
constexpr u32 SC_FULL_WALK = 1u << 19;
constexpr u32 SC_HIBERNATION = 1u << 18;
constexpr u32 SC_COMPACTION_READY = 1u << 17;
constexpr u32 SC_CACHE_TRIM_MODE = 1u << 16;
constexpr u32 SC_FILE_IS_TINY = 1u << 15;
constexpr u32 SC_NO_DEMOTION = 1u << 14;

// A reclaim request, on the caller's stack, zero-filled before use.
struct scan_control {
    unsigned long nr_to_reclaim;
    const void *nodemask;
    void *target_mem_cgroup;
    unsigned long anon_cost, file_cost;
    int *proactive_swappiness;
    u32 mode;
    s8 order, priority, reclaim_idx;
    gfp_t gfp_mask;
    unsigned long nr_scanned, nr_reclaimed;
    unsigned long pass_dirty, pass_congested, pass_writeback, pass_immediate, pass_taken;
    reclaim_state rs;

    bool test(u32 bit) const { return mode & bit; }
    void set(u32 bit) { mode |= bit; }
    void clear(u32 bit) { mode &= ~bit; }
};

// What one call of shrink_folio_list saw, in pages.
struct reclaim_tally {
    unsigned seen_dirty, seen_unqueued, seen_congested, seen_writeback, seen_immediate, written_out;
    unsigned activated[2]; // 0 swap-backed, 1 file
};

constexpr unsigned SWAP_CLUSTER_MAX = 32;
constexpr int DEF_PRIORITY = 12;
constexpr int MAX_SWAPPINESS = 200;
constexpr int MAX_RECLAIM_RETRIES_KSWAPD = 16; // failed kswapd runs after which a node is hopeless
constexpr int KSWAPD_NO_ZONE = MAX_NR_ZONES;   // the kswapd zone index when none is requested

// "swappiness" (0..200, default 60) and its table, which holds that one entry.
extern int vm_swappiness;
extern const ctl_table vmscan_sysctl_table[];
extern const unsigned vmscan_sysctl_table_size;

// The balance between the anonymous and the file lists of a pass.
enum scan_balance { SCAN_EQUAL, SCAN_FRACT, SCAN_ANON, SCAN_FILE };
// The balance a pass at sc's priority uses with the given swappiness, and for the proportional
// balance the two fractions (anon, file) and their denominator.
scan_balance get_scan_balance(lruvec *lv, scan_control *sc, int swappiness, u64 fraction[2], u64 *denominator);
// The pages of each evictable list a pass scans.
void get_scan_count(lruvec *lv, scan_control *sc, unsigned long nr[4]);
// Whether the inactive list of the pair (file or anon) is small against its active list.
bool inactive_is_low(lruvec *lv, lru_list inactive_lru);

// One pass over the node (mm/vmscan.cpp); the deactivation scan of an active list; isolation
// from the tail of a list (LRU lock held); putting isolated folios back.
void shrink_node(pglist_data *pgdat, scan_control *sc);
void shrink_active_list(unsigned long nr_to_scan, lruvec *lv, scan_control *sc, lru_list lru);
unsigned long isolate_lru_folios(unsigned long nr_to_scan, lruvec *lv, list_head *dst, unsigned long *nr_scanned,
                                 scan_control *sc, lru_list lru);
unsigned long move_folios_to_lru(list_head *list);

// Reclaim of isolated folios: pages freed; the folios left on the list are unlocked and still
// isolated.
unsigned long shrink_folio_list(list_head *folio_list, pglist_data *pgdat, scan_control *sc, reclaim_tally *stat,
                                bool ignore_references);
bool __remove_mapping(address_space *mapping, folio *f, bool reclaimed, void *target);

// kswapd's balancing of the node for an order up to a zone index: the order finally used.
int balance_pgdat(pglist_data *pgdat, int order, int highest_zoneidx);
bool pgdat_balanced(pglist_data *pgdat, int order, int highest_zoneidx);
bool allow_direct_reclaim(pglist_data *pgdat);
bool throttle_direct_reclaim(gfp_t gfp, zonelist *zl, const void *nodemask);

// The hopeless state of a node (16 or more failed kswapd runs).
bool kswapd_test_hopeless(const pglist_data *pgdat);
void kswapd_clear_hopeless(pglist_data *pgdat);
void kswapd_try_clear_hopeless(pglist_data *pgdat, int order, int highest_zoneidx);

// The task's reclaim-state slot: warns once when set over a set slot or cleared when empty.
void set_task_reclaim_state(task_struct *task, reclaim_state *rs);

// kswapd of a node: started once (an error when the thread cannot be made), stopped.
int kswapd_run(int nid);
void kswapd_stop(int nid);
int kswapd_init();

// No memory groups: nothing is reclaimed on behalf of one.
unsigned long try_to_free_mem_cgroup_pages(void *memcg, unsigned long nr_pages, gfp_t gfp, unsigned reclaim_options,
                                           int *swappiness);

} // namespace vorel
