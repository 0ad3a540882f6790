// The mlock batch: folios to be locked (moved to the unevictable list), new folios to be
// locked as they join the lists, and folios to be unlocked, queued on this processor's batch
// with preemption disabled and moved together under the LRU lock.  Each entry holds a folio
// reference and tags its operation in the pointer's low bits.  While a folio is unevictable its
// mlock count says how many locked areas are known to map it; it leaves the unevictable list
// when the last one goes.
#include <vorel/lru.h>

#include <vorel/bug.h>
#include <vorel/cpumask.h>
#include <vorel/capability.h>
#include <vorel/mm.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/preempt.h>
#include <vorel/spinlock.h>
#include <vorel/vmstat.h>

namespace vorel {

namespace {

constexpr uintptr_t LRU_FOLIO = 0x1; // lock a folio that is on a list
constexpr uintptr_t NEW_FOLIO = 0x2; // lock a new folio and add it to a list
constexpr uintptr_t TAG_MASK = LRU_FOLIO | NEW_FOLIO;

constinit folio_batch mlock_fbatch = {};

folio *tagged(folio *f, uintptr_t tag) { return reinterpret_cast<folio *>(reinterpret_cast<uintptr_t>(f) | tag); }

long nr_pages(const folio *f) { return long(folio_nr_pages(f)); }

// Between two lists of the node under the LRU lock.
void move_between_lists(lruvec *lv, folio *f, bool unevictable)
{
    lruvec_del_folio(lv, f);
    if (unevictable)
        folio_set_unevictable(f);
    else
        folio_clear_unevictable(f);
    lruvec_add_folio(lv, f);
}

void mlock_lru_folio(lruvec *lv, folio *f)
{
    if (!folio_test_clear_lru(f))
        return; // isolated: whoever holds it puts it back where it belongs
    if (folio_evictable(f)) {
        if (folio_test_unevictable(f)) {
            move_between_lists(lv, f, false);
            __count_vm_events(UNEVICTABLE_PGRESCUED, nr_pages(f));
        }
    } else if (folio_test_unevictable(f)) {
        if (folio_test_mlocked(f))
            folio_mlock_count(f)++;
    } else {
        lruvec_del_folio(lv, f);
        folio_clear_active(f);
        folio_set_unevictable(f);
        folio_mlock_count(f) = folio_test_mlocked(f) ? 1 : 0;
        lruvec_add_folio(lv, f);
        __count_vm_events(UNEVICTABLE_PGCULLED, nr_pages(f));
    }
    folio_set_lru(f);
}

void mlock_new_lru_folio(lruvec *lv, folio *f)
{
    if (!folio_evictable(f)) {
        // A refaulting folio may come active; active and unevictable never go together.
        folio_clear_active(f);
        folio_set_unevictable(f);
        folio_mlock_count(f) = folio_test_mlocked(f) ? 1 : 0;
        __count_vm_events(UNEVICTABLE_PGCULLED, nr_pages(f));
    }
    lruvec_add_folio(lv, f);
    folio_set_lru(f);
}

void munlock_lru_folio(lruvec *lv, folio *f)
{
    long nr = nr_pages(f);
    bool isolated = folio_test_clear_lru(f);
    if (isolated && folio_test_unevictable(f)) {
        unsigned int &count = folio_mlock_count(f);
        if (count)
            count--;
        if (count) {
            folio_set_lru(f);
            return; // other locked areas still map it
        }
    }
    if (folio_test_clear_mlocked(f)) {
        __mod_zone_page_state(folio_zone(f), NR_MLOCK, -nr);
        if (isolated || !folio_test_unevictable(f))
            __count_vm_events(UNEVICTABLE_PGMUNLOCKED, nr);
        else
            __count_vm_events(UNEVICTABLE_PGSTRANDED, nr);
    }
    if (isolated && folio_test_unevictable(f) && folio_evictable(f)) {
        move_between_lists(lv, f, false);
        __count_vm_events(UNEVICTABLE_PGRESCUED, nr);
    }
    if (isolated)
        folio_set_lru(f);
}

// Runs the batch: each entry under the LRU lock of its folio's lists (taken once and changed
// only when the lists change), then the batch's references go.
void mlock_folio_batch(folio_batch *fbatch)
{
    lruvec *locked = nullptr;
    unsigned long flags = 0;
    for (unsigned i = 0; i < folio_batch_count(fbatch); i++) {
        uintptr_t word = reinterpret_cast<uintptr_t>(fbatch->folios[i]);
        folio *f = reinterpret_cast<folio *>(word & ~TAG_MASK);
        fbatch->folios[i] = f;
        lruvec *lv = folio_lruvec(f);
        if (lv != locked) {
            if (locked)
                spin_unlock_irqrestore(&locked->lru_lock, flags);
            spin_lock_irqsave(&lv->lru_lock, flags);
            locked = lv;
        }
        if (word & LRU_FOLIO)
            mlock_lru_folio(lv, f);
        else if (word & NEW_FOLIO)
            mlock_new_lru_folio(lv, f);
        else
            munlock_lru_folio(lv, f);
    }
    if (locked)
        spin_unlock_irqrestore(&locked->lru_lock, flags);
    folios_put_refs(fbatch, nullptr);
}

// Queues a tagged entry (the reference is taken by the caller) and runs the batch when it is
// full, when the folio is large, or while LRU caching is disabled.
void mlock_queue(folio *f, uintptr_t tag)
{
    if (!folio_batch_add(&mlock_fbatch, tagged(f, tag)) || folio_test_large(f) || lru_cache_disabled())
        mlock_folio_batch(&mlock_fbatch);
}

void count_mlocked(folio *f)
{
    long nr = nr_pages(f);
    __mod_zone_page_state(folio_zone(f), NR_MLOCK, nr);
    count_vm_events(UNEVICTABLE_PGMLOCKED, static_cast<unsigned long>(nr));
}

} // namespace

void mlock_folio(folio *f)
{
    preempt_guard g;
    if (!folio_test_set_mlocked(f))
        count_mlocked(f);
    folio_get(f);
    mlock_queue(f, LRU_FOLIO);
}

void mlock_new_folio(folio *f)
{
    preempt_guard g;
    if (!folio_test_set_mlocked(f))
        count_mlocked(f);
    folio_get(f);
    mlock_queue(f, NEW_FOLIO);
}

void munlock_folio(folio *f)
{
    preempt_guard g;
    folio_get(f);
    mlock_queue(f, 0);
}

void mlock_drain_local()
{
    preempt_guard g;
    if (folio_batch_count(&mlock_fbatch))
        mlock_folio_batch(&mlock_fbatch);
}

// Only processor 0 has a batch; draining another's finds nothing.
void mlock_drain_remote(int cpu)
{
    WARN_ON_ONCE(cpu_online(unsigned(cpu)));
    if (need_mlock_drain(cpu))
        mlock_folio_batch(&mlock_fbatch);
}

bool need_mlock_drain(int cpu) { return cpu == 0 && folio_batch_count(&mlock_fbatch) != 0; }

// ---- Who may lock ---------------------------------------------------------------------------

bool can_do_mlock()
{
    if (task_rlimit(current, RLIMIT_MEMLOCK) != 0)
        return true;
    return capable(CAP_IPC_LOCK);
}

} // namespace vorel
