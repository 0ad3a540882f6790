// The page allocator's internals shared by mm_init.cpp, page_alloc.cpp, vmstat.cpp and the
// reports, and the services of other subsystems it calls (declared here with the kernel's
// interfaces until those subsystems provide their headers).
#pragma once

#include <asm/layout.h>
#include <vorel/compiler.h>
#include <vorel/crash_services.h>
#include <vorel/dump_stack.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/gfp.h>
#include <vorel/compaction.h>
#include <vorel/migrate.h>
#include <vorel/mmzone.h>
#include <vorel/mutex.h>
#include <vorel/oom.h>
#include <vorel/types.h>
#include <vorel/cacheinfo.h>
#include <vorel/sched.h>

namespace vorel {

// Internal allocation flags.
constexpr unsigned AL_WMARK_MIN = 0;
constexpr unsigned AL_WMARK_LOW = 1;
constexpr unsigned AL_WMARK_HIGH = 2;
constexpr unsigned AL_WMARK_MASK = 3;
constexpr unsigned AL_IGNORE_WMARKS = 0x4;
constexpr unsigned AL_OOM_VICTIM = 0x8;
constexpr unsigned AL_NONBLOCKING = 0x10;
constexpr unsigned AL_RESERVE_MIN = 0x20;
constexpr unsigned AL_CHECK_CPUSET = 0x40;
constexpr unsigned AL_CONTIG_RESERVE = 0x80;
constexpr unsigned AL_ATOMIC_RESERVE = 0x200;
constexpr unsigned AL_TRYLOCK_ONLY = 0x400;
constexpr unsigned AL_WAKE_KSWAPD = 0x800;
constexpr unsigned AL_RESERVES = AL_OOM_VICTIM | AL_NONBLOCKING | AL_RESERVE_MIN | AL_ATOMIC_RESERVE;
static_assert(AL_RESERVES == 0x238 && AL_WAKE_KSWAPD == __GFP_KSWAPD_RECLAIM);

// Free-call options.
constexpr unsigned FPI_NONE = 0;
constexpr unsigned FPI_SKIP_REPORT = 0x1;
constexpr unsigned FPI_TO_TAIL = 0x2;
constexpr unsigned FPI_TRYLOCK = 0x4;

struct alloc_context {
    struct zonelist *zonelist;
    const void *nodemask;
    zoneref *preferred_zoneref;
    int migratetype;
    int highest_zoneidx;
    bool spread_dirty_pages;
};

inline int gfp_migratetype(gfp_t gfp)
{
    if (unlikely(page_group_by_mobility_disabled))
        return MIGRATE_UNMOVABLE;
    // Both mobility bits would name the high-atomic type, which only the reserve may hand out.
    if (unlikely((gfp & GFP_MOVABLE_MASK) == GFP_MOVABLE_MASK))
        return MIGRATE_MOVABLE;
    return int((gfp & GFP_MOVABLE_MASK) >> GFP_MOVABLE_SHIFT);
}

// Shared between the files of the allocator.
extern unsigned long nr_kernel_pages, nr_all_pages;
void __free_one_page(page *p, unsigned long pfn, zone *z, unsigned order, int migratetype, unsigned fpi);
// Frees a block whose count is already zero, with free-call options.
void __free_pages_ok(page *p, unsigned order, unsigned fpi);
void prep_new_page(page *p, unsigned order, gfp_t gfp, unsigned alloc_flags);
// Clears a block's state before it returns to the free lists; false for a bad page.
bool free_pages_prepare(page *p, unsigned order);
void prep_compound_page(page *p, unsigned order);
page *get_page_from_freelist(gfp_t gfp, unsigned order, unsigned alloc_flags, alloc_context *ac);
// The allocation context of a request.
__always_inline void prepare_alloc_pages(gfp_t gfp, const void *nodemask, alloc_context *ac)
{
    ac->highest_zoneidx = gfp_zone(gfp);
    ac->zonelist = &contig_page_data.node_zonelists[0];
    ac->nodemask = nodemask;
    ac->migratetype = gfp_migratetype(gfp);
    ac->spread_dirty_pages = gfp & __GFP_WRITE;
    ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
}
// The slow path of an allocation whose first attempt failed (mm/page_alloc_entry.cpp).
page *alloc_pages_slowpath(gfp_t gfp, unsigned order, alloc_context *ac);
int find_suitable_fallback(free_area *area, unsigned order, int migratetype, bool claimable);
bool unreserve_highatomic_pageblock(const alloc_context *ac, bool force);
void init_pageblock_migratetype(page *p, int migratetype, bool isolate);
void zone_pcp_init(zone *z);
void setup_zone_pageset(zone *z);


// Scheduler and process services (the rest is in <vorel/sched.h>).
constexpr u32 PF_MEMALLOC_PIN = 0x10000000;

// The task's allocation scope applied to gfp: no I/O, no file system, no movable pages while
// pinning.
__always_inline gfp_t current_gfp_context(gfp_t gfp)
{
    u32 pflags = READ_ONCE(current->flags);
    if (unlikely(pflags & (PF_MEMALLOC_NOIO | PF_MEMALLOC_NOFS | PF_MEMALLOC_PIN))) {
        if (pflags & PF_MEMALLOC_NOIO)
            gfp &= ~(__GFP_IO | __GFP_FS);
        else if (pflags & PF_MEMALLOC_NOFS)
            gfp &= ~__GFP_FS;
        if (pflags & PF_MEMALLOC_PIN)
            gfp &= ~__GFP_MOVABLE;
    }
    return gfp;
}

// Reclaim (mm/vmscan.cpp): pages freed; the reclaim thread; the node's reclaimable pages.
unsigned long try_to_free_pages(zonelist *zl, int order, gfp_t gfp, const void *nodemask);
void wakeup_kswapd(zone *z, gfp_t gfp, int order, int highest_zoneidx);
unsigned long zone_reclaimable_pages(zone *z);
// Reclaims a list of isolated folios of the node regardless of their references (page-out
// advice): pages freed; the rest go back to their lists.
unsigned long reclaim_pages(list_head *folio_list);
void show_swap_cache_info();
// Compaction (compaction.cpp, the entries in compaction_triggers.cpp).
compact_outcome try_to_compact_pages(gfp_t gfp, unsigned order, unsigned alloc_flags, const alloc_context *ac,
                                     int prio, page **capture);
bool compaction_zonelist_suitable(alloc_context *ac, int order, int alloc_flags);
void compaction_defer_reset(zone *z, int order, bool alloc_success);
// The compaction capture request of the current task, if any.
compact_capture *current_capture_control();
// The out-of-memory request and out_of_memory itself are in <vorel/oom.h>.

} // namespace vorel
