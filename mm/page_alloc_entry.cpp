// The page allocator's entry points and its slow path: reserve flags, waking the reclaim
// thread, direct compaction and reclaim, the retry decisions, the out-of-memory stage and the
// allocation-failure report.
#include <asm/alloc_fault.h>
#include <stdarg.h>

#include <asm/page.h>
#include <vorel/bug.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/sprintf.h>

#include "internal.h"

namespace vorel {

namespace {

// Serves page requests that need more than one look at the free lists, and wraps the allocator for
// callers who want folios, kernel addresses or exact sizes. alloc_pages_slowpath turns the gfp
// bits into allocation flags, wakes background reclaim, then works through compaction, reclaim and
// the out-of-memory stage, trying the free lists again along the way. Its helpers report progress,
// compaction results and retry counts through out-parameters that the loop carries from pass to
// pass to decide whether to go round again. PF_MEMALLOC on the current task marks work inside
// reclaim or compaction, so a nested allocation does not start them again.
constexpr int MAX_RECLAIM_RETRIES = 16;
// Costly orders get a quarter of this: four retries at each compaction priority.
constexpr int MAX_COMPACT_RETRIES = 16;

// Starts from the min watermark and relaxes it by how urgent the request is and whether it can
// wait. A non-blocking __GFP_HIGH request of order 2 without __GFP_NOMEMALLOC, for example, gains
// AL_RESERVE_MIN, AL_NONBLOCKING and AL_ATOMIC_RESERVE and loses the cpuset check.
unsigned gfp_to_alloc_flags(gfp_t gfp, unsigned order)
{
    unsigned alloc_flags = AL_WMARK_MIN | AL_CHECK_CPUSET;
    // The two gfp bits are copied without translation, so they must keep the same values as the
    // AL_ flags named here.
    alloc_flags |= gfp & (__GFP_HIGH | __GFP_KSWAPD_RECLAIM); // AL_RESERVE_MIN, AL_WAKE_KSWAPD
    if (!(gfp & __GFP_DIRECT_RECLAIM)) {
        if (!(gfp & __GFP_NOMEMALLOC)) {
            alloc_flags |= AL_NONBLOCKING;
            if (order > 0 && (gfp & __GFP_HIGH))
                alloc_flags |= AL_ATOMIC_RESERVE;
        }
        // A caller that cannot wait and may dip into the reserve is not held to its cpuset either.
        if (alloc_flags & AL_RESERVE_MIN)
            alloc_flags &= ~AL_CHECK_CPUSET;
    } else if (current_prio() < 100 && !in_interrupt()) {
        // A task that can reclaim still gets the reserve if its priority value is below 100. In an
        // interrupt the current task is just whoever was interrupted, so its priority does not
        // count.
        alloc_flags |= AL_RESERVE_MIN;
    }
    return alloc_flags;
}

// Says how far a request may go into the memory reserves; 0 means not at all. The order of the
// tests is the rule: __GFP_NOMEMALLOC beats __GFP_MEMALLOC and any task state.
unsigned __gfp_pfmemalloc_flags(gfp_t gfp)
{
    if (unlikely(gfp & __GFP_NOMEMALLOC))
        return 0;
    if (gfp & __GFP_MEMALLOC)
        return AL_IGNORE_WMARKS;
    if (in_serving_softirq() && (current->flags & PF_MEMALLOC))
        return AL_IGNORE_WMARKS;
    // The task's own state counts in task context alone, apart from the softirq case above. An
    // out-of-memory victim gets the weaker AL_OOM_VICTIM, not a full bypass of the watermarks.
    if (!in_interrupt()) {
        if (current->flags & PF_MEMALLOC)
            return AL_IGNORE_WMARKS;
        if (current_is_oom_victim())
            return AL_OOM_VICTIM;
    }
    return 0;
}

void wake_all_kswapds(unsigned order, gfp_t gfp, const alloc_context *ac)
{
    pglist_data *last_pgdat = nullptr;
    // In defrag mode the thread is asked for the largest block whatever the request's order, so
    // that it restores whole blocks.
    int reclaim_order = defrag_mode ? int(MAX_PAGE_ORDER) : int(order);
    for (zoneref *zr = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask); zr->zone;
         zr = __next_zones_zonelist(zr + 1, ac->highest_zoneidx, ac->nodemask)) {
        // Neighbouring zones of one node share a reclaim thread, so it is woken once per run of
        // them. This compares with the previous zone alone and relies on a node's zones being
        // adjacent in the list.
        if (zr->zone->zone_pgdat == last_pgdat)
            continue;
        last_pgdat = zr->zone->zone_pgdat;
        wakeup_kswapd(zr->zone, gfp, reclaim_order, ac->highest_zoneidx);
    }
}

// Prefers a page inside the cpuset and leaves it only when that fails. The second attempt drops
// the check only if the caller did not pass AL_CHECK_CPUSET itself.
page *cpuset_fallback(gfp_t gfp, unsigned order, unsigned alloc_flags, alloc_context *ac)
{
    page *p = get_page_from_freelist(gfp, order, alloc_flags | AL_CHECK_CPUSET, ac);
    if (!p)
        p = get_page_from_freelist(gfp, order, alloc_flags, ac);
    return p;
}

// Sets *did_some_progress to tell the slow path whether another pass is worthwhile, even when no
// page is returned.
page *may_oom(gfp_t gfp, unsigned order, alloc_context *ac, unsigned long *did_some_progress)
{
    *did_some_progress = 0;
    if (!mutex_trylock(&oom_mutex)) {
        *did_some_progress = 1;
        // Another task holds oom_mutex and is probably freeing memory. Reporting progress after a
        // one-tick sleep makes the caller retry instead of failing or starting a second kill.
        schedule_timeout_uninterruptible(1);
        return nullptr;
    }
    // A last attempt at the high watermark catches a parallel kill's freed memory.
    page *p = get_page_from_freelist((gfp | __GFP_HARDWALL) & ~__GFP_DIRECT_RECLAIM, order,
                                     AL_WMARK_HIGH | AL_CHECK_CPUSET, ac);
    // A kill is not attempted for costly orders, for requests that accept failure or are tied to
    // one node, or while the task dumps core. Progress then stays 0.
    if (!p && order <= PAGE_ALLOC_COSTLY_ORDER && !(gfp & (__GFP_RETRY_MAYFAIL | __GFP_THISNODE)) &&
        !current_is_dumping_core()) {
        oom_request oc = {};
        oc.zonelist = ac->zonelist;
        oc.nodemask = ac->nodemask;
        oc.gfp_mask = gfp;
        oc.order = int(order);
        bool progress = out_of_memory(&oc);
        if (!progress && (gfp & __GFP_NOFAIL))
            WARN_ON_ONCE(!(gfp & __GFP_NOWARN));
        // A __GFP_NOFAIL request counts as progress even when nothing was killed, and may ignore
        // the watermarks at once, because it has to go on trying.
        if (progress || (gfp & __GFP_NOFAIL)) {
            *did_some_progress = 1;
            if (gfp & __GFP_NOFAIL)
                p = cpuset_fallback(gfp, order, AL_IGNORE_WMARKS, ac);
        }
    }
    mutex_unlock(&oom_mutex);
    return p;
}

// For order 0 it returns before writing *result, so the caller's earlier value stands.
page *direct_compact(gfp_t gfp, unsigned order, unsigned alloc_flags, alloc_context *ac, int prio,
                     compact_outcome *result)
{
    if (!order)
        return nullptr;
    page *p = nullptr;
    // The old bit is saved and put back, so a caller that already had PF_MEMALLOC set keeps it.
    // While it is set, the slow path of a nested allocation skips reclaim and compaction.
    u32 old = current->flags & PF_MEMALLOC;
    current->flags |= PF_MEMALLOC;
    *result = try_to_compact_pages(gfp, order, alloc_flags, ac, prio, &p);
    current->flags = (current->flags & ~PF_MEMALLOC) | old;
    // Skipped compaction did no work, so it is not counted as a stall, success or failure.
    if (*result == CR_SKIPPED)
        return nullptr;
    count_vm_event(COMPACTSTALL);
    if (p)
        prep_new_page(p, order, gfp, alloc_flags);
    else
        p = get_page_from_freelist(gfp, order, alloc_flags, ac);
    if (p) {
        zone *z = page_zone(p);
        z->skip_hints_stale = false;
        // Success clears the zone's record of failed attempts, so later compaction there is not
        // put off.
        compaction_defer_reset(z, int(order), true);
        count_vm_event(COMPACTSUCCESS);
        return p;
    }
    count_vm_event(COMPACTFAIL);
    return nullptr;
}

page *direct_reclaim(gfp_t gfp, unsigned order, unsigned alloc_flags, alloc_context *ac,
                     unsigned long *did_some_progress)
{
    u32 old = current->flags & PF_MEMALLOC;
    current->flags |= PF_MEMALLOC;
    *did_some_progress = try_to_free_pages(ac->zonelist, int(order), gfp, ac->nodemask);
    current->flags = (current->flags & ~PF_MEMALLOC) | old;
    // Without freed pages another look at the free lists would find nothing new.
    if (!*did_some_progress)
        return nullptr;
    page *p = get_page_from_freelist(gfp, order, alloc_flags, ac);
    // Reclaim made progress but the request still failed: the pages may sit in the high-atomic
    // reserve or on per-CPU lists. Both are released, then the lists are tried exactly once more.
    if (!p) {
        unreserve_highatomic_pageblock(ac, false);
        drain_all_pages(nullptr);
        p = get_page_from_freelist(gfp, order, alloc_flags, ac);
    }
    return p;
}

// Counts passes without useful progress and allows another one while some zone could still satisfy
// the request. Progress resets the counter for cheap orders alone, so a costly request runs out
// after 16 passes even if reclaim keeps freeing single pages.
bool should_reclaim_retry(gfp_t gfp, unsigned order, alloc_context *ac, unsigned alloc_flags,
                          bool did_some_progress, int *no_progress_loops)
{
    if (did_some_progress && order <= PAGE_ALLOC_COSTLY_ORDER)
        *no_progress_loops = 0;
    else
        (*no_progress_loops)++;
    if (*no_progress_loops <= MAX_RECLAIM_RETRIES) {
        for (zoneref *zr = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask); zr->zone;
             zr = __next_zones_zonelist(zr + 1, ac->highest_zoneidx, ac->nodemask)) {
            zone *z = zr->zone;
            // Assumes that everything reclaimable were freed: if even that sum misses the min
            // watermark in each zone, more reclaim cannot help.
            long available = long(zone_reclaimable_pages(z) + zone_page_state(z, NR_FREE_PAGES));
            if (__zone_watermark_ok(z, order, min_wmark_pages(z), ac->highest_zoneidx, alloc_flags, available)) {
                if (current_is_workqueue_worker())
                    schedule_timeout_uninterruptible(1);
                else
                    cond_resched();
                return true;
            }
        }
    }
    // Before giving up, use up the high-atomic reserve.
    return unreserve_highatomic_pageblock(ac, true);
}

// Only reached after reclaim made progress. Retries at the current priority first, then steps the
// priority down, a lower value meaning a more thorough attempt, until the minimum for this order.
bool should_compact_retry(unsigned order, compact_outcome result, int *prio, int *retries, alloc_context *ac,
                          unsigned alloc_flags)
{
    if (!order)
        return false;
    if (fatal_signal_pending(current))
        return false;
    // Compaction was skipped for lack of free pages to work with, so a retry makes sense only if
    // reclaim could provide them.
    if (result == CR_SKIPPED)
        return compaction_zonelist_suitable(ac, int(order), int(alloc_flags));
    if (result == CR_SUCCESS) {
        int max_retries = order > PAGE_ALLOC_COSTLY_ORDER ? MAX_COMPACT_RETRIES / 4 : MAX_COMPACT_RETRIES;
        // With a limit of 4, the first four successes without a page return true and the fifth
        // falls through to the priority step.
        if (++*retries <= max_retries)
            return true;
    }
    int min_priority = order > PAGE_ALLOC_COSTLY_ORDER ? MIN_COMPACT_COSTLY_PRIORITY : MIN_COMPACT_PRIORITY;
    // The counter restarts with each priority. At the minimum nothing is left to lower, which ends
    // these retries.
    if (*prio > min_priority) {
        (*prio)--;
        *retries = 0;
        return true;
    }
    return false;
}


// Gives back the unused tail of a power-of-two block. With 4 KiB pages, 20 KiB needs order 3: 8
// pages are allocated, nr is 5, and pages 5 to 7 are freed.
page *make_alloc_exact(unsigned long addr, unsigned order, size_t size)
{
    if (!addr)
        return nullptr;
    unsigned long nr = DIV_ROUND_UP(size, size_t(PAGE_SIZE));
    page *p = pfn_page(__pa(addr) >> PAGE_SHIFT);
    // Must come before the loop: splitting makes each page independent, so the tail can be freed
    // one page at a time.
    split_page(p, order);
    for (unsigned long i = nr; i < (1ul << order); i++) {
        set_page_count(p + i, 0);
        __free_pages_ok(p + i, 0, FPI_TO_TAIL);
    }
    return p;
}

// Smallest order whose block holds size: 0 for sizes up to one page, 1 for one byte more.
constexpr unsigned get_order(size_t size)
{
    unsigned order = 0;
    while ((size_t(PAGE_SIZE) << order) < size)
        order++;
    return order;
}

} // namespace

// Returns a page or null; a __GFP_NOFAIL request that can reclaim loops until it succeeds.
page *alloc_pages_slowpath(gfp_t gfp, unsigned order, alloc_context *ac)
{
    bool can_direct_reclaim = gfp & __GFP_DIRECT_RECLAIM;
    bool can_compact = can_direct_reclaim && (gfp & __GFP_IO);
    bool nofail = gfp & __GFP_NOFAIL;
    bool costly = order > PAGE_ALLOC_COSTLY_ORDER;
    page *p = nullptr;
    unsigned long did_some_progress = 0;
    compact_outcome result = CR_SKIPPED;
    int compaction_retries = 0, no_progress_loops = 0;
    bool first_pass = true;

    if (nofail) {
        WARN_ON_ONCE(!can_direct_reclaim);
        WARN_ON_ONCE(current->flags & PF_MEMALLOC);
    }
    unsigned alloc_flags = gfp_to_alloc_flags(gfp, order);
    // Compaction goes first where free memory is likely to exist but in pieces: for costly orders,
    // and for unmovable or reclaimable requests, which would otherwise break up movable blocks.
    bool compact_first = can_compact && order &&
                         (costly || ac->migratetype != MIGRATE_MOVABLE);
    int compact_priority = DEF_COMPACT_PRIORITY;

    // A failure while the fallback list was being rebuilt starts over on the new list.
    unsigned zonelist_cookie;
restart:
    // The cookie must be read before the zonelist is walked, or a rebuild in between would go
    // unnoticed at nopage.
    zonelist_cookie = read_seqcount_begin(&zonelist_update_seq);
    ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
    if (!ac->preferred_zoneref->zone)
        goto nopage;

retry:
    if (alloc_flags & AL_WAKE_KSWAPD)
        wake_all_kswapds(order, gfp, ac);
    p = get_page_from_freelist(gfp, order, alloc_flags, ac);
    if (p)
        return p;
    // The reserve flags replace the others, but AL_WAKE_KSWAPD is kept so that later passes still
    // wake the thread.
    if (unsigned reserve_flags = __gfp_pfmemalloc_flags(gfp))
        alloc_flags = reserve_flags | (alloc_flags & AL_WAKE_KSWAPD);
    // Such a request may take memory from any node, so the node mask is dropped and the preferred
    // zone found again. The first pass uses this at once; later passes go on to reclaim with the
    // wider limits.
    if (__gfp_pfmemalloc_flags(gfp) || !(alloc_flags & AL_CHECK_CPUSET)) {
        ac->nodemask = nullptr;
        ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
        if (first_pass) {
            p = get_page_from_freelist(gfp, order, alloc_flags, ac);
            if (p)
                return p;
        }
    }
    // A task already inside reclaim or compaction stops here; going on would recurse.
    if (!can_direct_reclaim || (current->flags & PF_MEMALLOC))
        goto nopage;

    if (first_pass && compact_first) {
        // Cleared before the jump to retry, so this early compaction runs once and the next pass
        // goes on to reclaim.
        first_pass = false;
        p = direct_compact(gfp, order, alloc_flags, ac, INIT_COMPACT_PRIORITY, &result);
        if (p)
            return p;
        // With both flags the caller wants a quick local attempt and has a fallback, so reclaim is
        // not tried.
        if ((gfp & (__GFP_THISNODE | __GFP_NORETRY)) == (__GFP_THISNODE | __GFP_NORETRY))
            goto nopage;
        compact_priority = (gfp & __GFP_NORETRY) ? INIT_COMPACT_PRIORITY : CP_SYNC_LIGHT;
        goto retry;
    }
    first_pass = false;

    p = direct_reclaim(gfp, order, alloc_flags, ac, &did_some_progress);
    if (p)
        return p;
    p = direct_compact(gfp, order, alloc_flags, ac, compact_priority, &result);
    if (p)
        return p;
    // __GFP_NORETRY has now had one round of reclaim and compaction.
    if (gfp & __GFP_NORETRY)
        goto nopage;
    if (costly && (!can_compact || !(gfp & __GFP_RETRY_MAYFAIL)))
        goto nopage;
    if (should_reclaim_retry(gfp, order, ac, alloc_flags, did_some_progress > 0, &no_progress_loops))
        goto retry;
    if (did_some_progress > 0 && can_compact &&
        should_compact_retry(order, result, &compact_priority, &compaction_retries, ac, alloc_flags))
        goto retry;

    p = may_oom(gfp, order, ac, &did_some_progress);
    if (p)
        return p;
    // The task was itself chosen to die and has had its reserve access or refused it, so looping
    // would only delay its exit.
    if (current_is_oom_victim() && ((alloc_flags & AL_OOM_VICTIM) || (gfp & __GFP_NOMEMALLOC)))
        goto nopage;
    if (did_some_progress) {
        // A kill changes the picture, so the reclaim retries start afresh.
        no_progress_loops = 0;
        goto retry;
    }

nopage:
    if (read_seqcount_retry(&zonelist_update_seq, zonelist_cookie))
        goto restart;
    if (nofail && can_direct_reclaim) {
        // The reserve is tried first inside the cpuset, then outside it, but the watermarks are
        // not ignored altogether here.
        p = cpuset_fallback(gfp, order, AL_RESERVE_MIN, ac);
        if (p)
            return p;
        cond_resched();
        goto retry;
    }
    warn_alloc(gfp, ac->nodemask, "page allocation failure: order:%u", order);
    return nullptr;
}

bool gfp_pfmemalloc_allowed(gfp_t gfp) { return __gfp_pfmemalloc_flags(gfp) != 0; }


page *__alloc_pages_node_noprof(int nid, gfp_t gfp, unsigned order)
{
    if ((gfp & (__GFP_THISNODE | __GFP_NOWARN)) == (__GFP_THISNODE | __GFP_NOWARN) && nid != 0) {
        _printk("\001" "4" "%pGg allocation from offline node %d\n", &gfp, nid);
        dump_stack();
    }
    return __alloc_pages_noprof(gfp, order, nid, nullptr);
}

folio *__folio_alloc_noprof(gfp_t gfp, unsigned order, int nid, const void *nodemask)
{
    // __GFP_COMP makes a compound page, whose head can be used as a folio.
    return reinterpret_cast<folio *>(__alloc_pages_noprof(gfp | __GFP_COMP, order, nid, nodemask));
}

// Returns 0 on failure. Highmem is masked off because the result is an address in the kernel's
// direct mapping.
unsigned long get_free_pages_noprof(gfp_t gfp, unsigned order)
{
    page *p = __alloc_pages_noprof(gfp & ~__GFP_HIGHMEM, order, 0, nullptr);
    if (!p)
        return 0;
    return (unsigned long)__va(phys_addr_t(page_to_pfn(p)) << PAGE_SHIFT);
}

unsigned long get_zeroed_page_noprof(gfp_t gfp) { return get_free_pages_noprof(gfp | __GFP_ZERO, 0); }

void *alloc_pages_exact_noprof(size_t size, gfp_t gfp)
{
    unsigned order = get_order(size);
    // A compound page must not be split page by page, and a highmem page has no direct address;
    // both bits are dropped with a warning.
    if (WARN_ON_ONCE(gfp & (__GFP_COMP | __GFP_HIGHMEM)))
        gfp &= ~(__GFP_COMP | __GFP_HIGHMEM);
    unsigned long addr = get_free_pages_noprof(gfp, order);
    make_alloc_exact(addr, order, size);
    return reinterpret_cast<void *>(addr);
}

void *alloc_pages_exact_nid_noprof(int, size_t size, gfp_t gfp) { return alloc_pages_exact_noprof(size, gfp); }

// Adds at most one page per call and returns the length of the filled run at the front of the
// array. For {A, null, C, null} it fills slot 1, skips C and returns 3, so callers wanting more
// call again.
unsigned long alloc_pages_bulk_noprof(gfp_t gfp, int nid, const void *nodemask, int nr_pages, page **array)
{
    int nr_populated = 0;
    while (nr_populated < nr_pages && array[nr_populated])
        nr_populated++;
    if (nr_pages <= 0 || nr_populated == nr_pages)
        return (unsigned long)(nr_populated);
    page *p = __alloc_pages_noprof(gfp, 0, nid, nodemask);
    if (p) {
        array[nr_populated] = p;
        while (nr_populated < nr_pages && array[nr_populated])
            nr_populated++;
    }
    return (unsigned long)(nr_populated);
}

// Makes one attempt that only tries locks and never enters the slow path, so null is a normal
// answer callers must handle. The page comes back without a reference; alloc_pages_nolock_noprof
// sets the count to 1.
page *alloc_frozen_pages_nolock_noprof(gfp_t gfp, int, unsigned order)
{
    if (in_nmi() || order > PAGE_ALLOC_COSTLY_ORDER)
        return nullptr;
    if (unlikely(arch_fail_page_alloc(gfp, order)))
        return nullptr;
    gfp |= __GFP_NOWARN | __GFP_ZERO | __GFP_NOMEMALLOC | __GFP_COMP;
    alloc_context ac;
    prepare_alloc_pages(gfp, nullptr, &ac);
    return get_page_from_freelist(gfp, order, AL_TRYLOCK_ONLY | AL_WMARK_MIN, &ac);
}

page *alloc_pages_nolock_noprof(gfp_t gfp, int nid, unsigned order)
{
    page *p = alloc_frozen_pages_nolock_noprof(gfp, nid, order);
    if (p)
        set_page_count(p, 1);
    return p;
}

void warn_alloc(gfp_t gfp, const void *nodemask, const char *fmt, ...)
{
    // One report every 10 seconds.
    static constinit unsigned long last_report{};
    static constinit bool reported{};
    if ((gfp & __GFP_NOWARN) || (gfp & __GFP_DMA))
        return;
    // The separate flag lets the first report through: with last_report still 0, a small jiffies
    // value would look like a recent report.
    if (reported && time_before(jiffies, last_report + 10 * HZ))
        return;
    reported = true;
    last_report = jiffies;

    char msg[128];
    va_list args;
    va_start(args, fmt);
    vsnprintf(msg, sizeof(msg), fmt, args);
    va_end(args);
    _printk("\001" "4" "%s: %s, mode:%#x(%pGg), nodemask=(null)", current_comm(), msg, gfp, &gfp);
    _printk("\001" "c" "\n");
    dump_stack();

    // The report is limited to the allowed nodes unless the request could go beyond them: dying or
    // reserve-using tasks, interrupt context, and callers that cannot reclaim.
    unsigned filter = SHOW_MEM_FILTER_NODES;
    if (!(gfp & __GFP_NOMEMALLOC) && (current_is_oom_victim() || (current->flags & (PF_MEMALLOC | PF_EXITING))))
        filter &= ~SHOW_MEM_FILTER_NODES;
    if (!in_task() || !(gfp & __GFP_DIRECT_RECLAIM))
        filter &= ~SHOW_MEM_FILTER_NODES;
    __show_mem(filter, nodemask, gfp_zone(gfp));
}

} // namespace vorel
