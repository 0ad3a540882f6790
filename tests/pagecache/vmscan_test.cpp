// Page reclaim on the booted kernel, over folios of the real page allocator on the real LRU
// lists: the scan balance of a pass, isolation from a list's tail, the fate of isolated folios
// by their flags, references and mappings, direct reclaim with its throttling, kswapd's
// balancing runs and the hopeless rule, the allocation scope and the "swappiness" setting.
#include <cstring>

#include <tests/shared/file_pages.h>
#include <tests/shared/initcalls.h>
#include <tests/shared/test_kthread.h>
#include <tests/shared/user_mm.h>
#include <vorel/exit.h>
#include <vorel/jiffies.h>
#include <vorel/kthread.h>
#include <vorel/mman.h>
#include <vorel/rmap.h>
#include <vorel/sched.h>
#include <vorel/shrinker.h>
#include <vorel/signal.h>
#include <vorel/swap.h>

#include "../../mm/internal.h"
#include "../../mm/vmscan.h"
#include "pagecache_env.h"

using namespace pc_test;

namespace {

pglist_data *node() { return NODE_DATA(0); }
lruvec *lists() { return node_lruvec(node()); }
zone *normal() { return &node()->node_zones[ZONE_NORMAL]; }
long node_stat(node_stat_item i) { return long(node_page_state(node(), i)); }

// Swap space as the balance sees it: total and free pages, restored at the end of the scope.
struct swap_space {
    unsigned long saved_total = total_swap_pages;
    long saved_free = get_nr_swap_pages();
    explicit swap_space(long pages)
    {
        total_swap_pages = unsigned(pages);
        atomic_long_set(&nr_swap_pages, pages);
    }
    ~swap_space()
    {
        total_swap_pages = saved_total;
        atomic_long_set(&nr_swap_pages, saved_free);
    }
};

// A request as direct reclaim builds it.
scan_control scan_request(gfp_t gfp = GFP_KERNEL, int priority = DEF_PRIORITY)
{
    scan_control sc = {};
    sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
    sc.gfp_mask = gfp;
    sc.priority = s8(priority);
    sc.mode = SC_MAY_WRITEPAGE | SC_MAY_UNMAP | SC_MAY_SWAP;
    return sc;
}

// Takes f off its list as reclaim does (the isolation reference) onto a one-folio list.
void isolate_one(folio *f, list_head *list)
{
    lru_add_drain();
    ASSERT_TRUE(folio_isolate_lru(f));
    node_page_state_add(1, node(), folio_is_file_lru(f) ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
    list_add(&f->p.lru, list);
}

// One folio through shrink_folio_list: pages freed; a folio left over goes back to its list.
struct one_result {
    unsigned long freed;
    reclaim_tally stat;
    bool returned;
};
one_result reclaim_one(folio *f, scan_control sc, bool file)
{
    LIST_HEAD(list);
    isolate_one(f, &list);
    one_result r = {};
    r.freed = shrink_folio_list(&list, node(), &sc, &r.stat, false);
    r.returned = !list_empty(&list);
    move_folios_to_lru(&list);
    node_page_state_add(-1, node(), file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
    return r;
}

// An open file of the inode's mapping for user areas.
struct mapped_file {
    struct file fl{};
    explicit mapped_file(address_space *mapping) { fl.f_mapping = mapping; }
};

constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long BASE = 0x10000000;
constexpr unsigned WRITE_FAULT = FAULT_REQ_DEFAULT | FAULT_REQ_USER | FAULT_REQ_WRITE;

folio *fault_anon(user_mm &u, unsigned long addr)
{
    EXPECT_EQ(u.fault(addr, WRITE_FAULT), 0u);
    u32 e = u.pte(addr);
    EXPECT_TRUE(pte_present(e));
    return page_folio(pfn_to_page(pte_pfn(e)));
}

void set_pte_bits(vm_area_struct *vma, unsigned long addr, u32 set, u32 clear = 0)
{
    u32 *pte = file_pages::entry_of(vma, addr);
    set_pte_at(vma->mm, addr, pte, (*pte | set) & ~clear);
}

} // namespace

// ---- Scan balance --------------------------------------------------------------------------------

// The balance and the fractions, worked by hand from the rules: proportional fractions are
// swappiness × (t + 1) / (a + 1) and (200 − swappiness) × (t + 1) / (f + 1) with
// a = 2 × anon + file, f = anon + 2 × file and t = a + f.  Costs 100 and 300: a = 500, f = 700,
// t = 1200; 60 × 1201 / 501 = 143 and 140 × 1201 / 701 = 239.  Costs 10 and 10: a = f = 30,
// t = 60; 200 × 61 / 31 = 393 and 0.  Costs 0: 0 and 200 × 1 / 1 = 200.
TEST(vmscan, scan_balance_by_swap_priority_swappiness_and_costs)
{
    boot();
    struct {
        const char *what;
        long swap;
        bool may_swap;
        int priority, swappiness;
        u32 mode;
        unsigned long anon_cost, file_cost;
        scan_balance balance;
        u64 anon_fraction, file_fraction;
    } cases[] = {
        {"no swap space", 0, true, 12, 60, 0, 0, 0, SCAN_FILE, 0, 0},
        {"may-swap clear", 1000, false, 12, 60, 0, 0, 0, SCAN_FILE, 0, 0},
        {"swappiness 0 at priority 0", 1000, true, 0, 0, 0, 0, 0, SCAN_FRACT, 0, 200},
        {"swappiness 200", 1000, true, 12, 200, 0, 10, 10, SCAN_FRACT, 393, 0},
        {"priority 0, swappiness 60", 1000, true, 0, 60, 0, 0, 0, SCAN_EQUAL, 0, 0},
        {"file is tiny", 1000, true, 12, 60, SC_FILE_IS_TINY, 0, 0, SCAN_ANON, 0, 0},
        {"cache trim", 1000, true, 12, 60, SC_CACHE_TRIM_MODE, 0, 0, SCAN_FILE, 0, 0},
        {"costs 100 and 300", 1000, true, 12, 60, 0, 100, 300, SCAN_FRACT, 143, 239},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        swap_space swap(c.swap);
        scan_control sc = scan_request(GFP_KERNEL, c.priority);
        if (!c.may_swap)
            sc.clear(SC_MAY_SWAP);
        sc.set(c.mode);
        sc.anon_cost = c.anon_cost;
        sc.file_cost = c.file_cost;
        u64 fraction[2] = {~0ull, ~0ull}, denominator = ~0ull;
        EXPECT_EQ(get_scan_balance(lists(), &sc, c.swappiness, fraction, &denominator), c.balance);
        if (c.balance == SCAN_FRACT) {
            EXPECT_EQ(fraction[0], c.anon_fraction);
            EXPECT_EQ(fraction[1], c.file_fraction);
            EXPECT_EQ(denominator, c.anon_fraction + c.file_fraction);
        }
    }
}

// With no swap space a pass scans only the file lists, and the anonymous active list is not
// aged even though its inactive list is low.
TEST(vmscan, without_swap_a_pass_leaves_the_anonymous_lists_alone)
{
    boot();
    fs_test::run([] {
        swap_space swap(0);
        user_mm u;
        u.add(BASE, BASE + 64 * PAGE_SIZE, RW);
        std::vector<folio *> anon;
        for (unsigned i = 0; i < 64; i++)
            anon.push_back(fault_anon(u, BASE + i * PAGE_SIZE));
        lru_add_drain();
        for (folio *f : anon)
            folio_activate(f);
        lru_add_drain();
        ASSERT_TRUE(inactive_is_low(lists(), LRU_INACTIVE_ANON));
        long active_anon = node_stat(NR_ACTIVE_ANON), refill = node_stat(PGREFILL), scan_anon = node_stat(PGSCAN_ANON);
        scan_control sc = scan_request(GFP_KERNEL, 0);
        unsigned long nr[4];
        get_scan_count(lists(), &sc, nr);
        EXPECT_EQ(nr[LRU_INACTIVE_ANON], 0u);
        EXPECT_EQ(nr[LRU_ACTIVE_ANON], 0u);
        shrink_node(node(), &sc);
        EXPECT_EQ(node_stat(NR_ACTIVE_ANON), active_anon);
        EXPECT_EQ(node_stat(PGSCAN_ANON), scan_anon);
        EXPECT_EQ(node_stat(PGREFILL), refill) << "no list scanned for deactivation";
        for (folio *f : anon)
            EXPECT_TRUE(folio_test_active(f));
    });
}

// ---- Isolation -----------------------------------------------------------------------------------

// Folios of the Movable zone with reclaim limited to the Normal zone all go back to the head of
// the list, counted skipped and not scanned; none is taken.
TEST(vmscan, isolation_skips_folios_of_zones_above_the_highest_index)
{
    test_kernel::boot("kernelcore=50%", true);
    fs_test::run([] {
        std::vector<folio *> fs;
        for (int i = 0; i < 8; i++) {
            folio *f = page_folio(alloc_pages(GFP_HIGHUSER_MOVABLE, 0));
            ASSERT_EQ(page_zonenum(&f->p), ZONE_MOVABLE);
            folio_add_lru(f);
            fs.push_back(f);
        }
        lru_add_drain();
        unsigned long ev[NR_VM_EVENT_ITEMS];
        all_vm_events(ev);
        unsigned long skipped = ev[PGSKIP_MOVABLE];
        scan_control sc = scan_request();
        sc.reclaim_idx = ZONE_NORMAL;
        LIST_HEAD(dst);
        unsigned long scanned = 99;
        spin_lock_irq(&lists()->lru_lock);
        unsigned long taken = isolate_lru_folios(8, lists(), &dst, &scanned, &sc, LRU_INACTIVE_FILE);
        spin_unlock_irq(&lists()->lru_lock);
        EXPECT_EQ(taken, 0u);
        EXPECT_TRUE(list_empty(&dst));
        EXPECT_GE(scanned, 8u) << "reported as the total looked at";
        all_vm_events(ev);
        EXPECT_GE(ev[PGSKIP_MOVABLE] - skipped, 8u);
        // Back at the head of the list, in their order.
        list_head *head = &lists()->lists[LRU_INACTIVE_FILE];
        list_head *p = head->next;
        for (int i = 7; i >= 0; i--, p = p->next)
            EXPECT_EQ(p, &fs[unsigned(i)]->p.lru) << i;
        for (folio *f : fs) {
            EXPECT_TRUE(folio_test_lru(f));
            folio_put(f);
        }
    });
}

// Folios that cannot be taken rotate from the tail to the head of the list, scanned but not
// taken: one whose `lru` flag is clear (off the LRU for its owner), one mapped while unmapping is
// not allowed, one whose count is 0.
TEST(vmscan, isolation_rotates_folios_it_cannot_take)
{
    boot();
    fs_test::run([] {
        user_mm u;
        u.add(BASE, BASE + PAGE_SIZE, RW);
        folio *mapped = fault_anon(u, BASE);
        folio *plain = alloc_folio();
        folio_add_lru(plain);
        lru_add_drain();
        struct {
            const char *what;
            folio *f;
            lru_list lru;
            u32 mode;
        } cases[] = {
            {"lru flag clear", plain, LRU_INACTIVE_FILE, SC_MAY_UNMAP},
            {"mapped without may-unmap", mapped, LRU_INACTIVE_ANON, 0},
            {"count 0", plain, LRU_INACTIVE_FILE, SC_MAY_UNMAP},
        };
        for (auto &c : cases) {
            SCOPED_TRACE(c.what);
            list_head *head = &lists()->lists[c.lru];
            int count = folio_ref_count(c.f);
            spin_lock_irq(&lists()->lru_lock);
            list_move_tail(&c.f->p.lru, head);
            if (c.f == plain && c.mode && std::strcmp(c.what, "count 0") == 0)
                set_page_count(&c.f->p, 0);
            else if (c.f == plain)
                folio_clear_lru(c.f);
            scan_control sc = scan_request();
            sc.mode = c.mode;
            LIST_HEAD(dst);
            unsigned long scanned = 0;
            unsigned long taken = isolate_lru_folios(1, lists(), &dst, &scanned, &sc, c.lru);
            set_page_count(&c.f->p, count);
            folio_set_lru(c.f);
            spin_unlock_irq(&lists()->lru_lock);
            EXPECT_EQ(taken, 0u);
            EXPECT_EQ(scanned, 1u);
            EXPECT_TRUE(list_empty(&dst));
            EXPECT_EQ(head->next, &c.f->p.lru) << "rotated to the head";
        }
        folio_put(plain);
    });
}

// ---- Reclaiming isolated folios -------------------------------------------------------------------

// A clean, unmapped, unreferenced file folio is freed and leaves a shadow entry, except in a
// mapping that is being evicted.
TEST(vmscan, a_clean_unreferenced_file_folio_is_freed_with_a_shadow)
{
    for (bool exiting : {false, true}) {
        SCOPED_TRACE(exiting ? "exiting mapping" : "live mapping");
        with_inode([&](inode_env &env) {
            folio *f = cache_folio(env.mapping, 5);
            if (exiting)
                set_bit(AS_EXITING, &env.mapping->as_flags);
            one_result r = reclaim_one(f, scan_request(), true);
            EXPECT_EQ(r.freed, 1u);
            EXPECT_FALSE(r.returned);
            void *entry = xa_load(&env.mapping->page_array, 5);
            if (exiting)
                EXPECT_EQ(entry, nullptr);
            else
                EXPECT_TRUE(xa_is_value(entry)) << entry;
            clear_bit(AS_EXITING, &env.mapping->as_flags);
        });
    }
}

// A dirty file folio is never written by reclaim: it is activated, marked for reclaim and
// counted for immediate reclaim.
TEST(vmscan, a_dirty_file_folio_is_activated_and_marked_for_reclaim)
{
    with_inode([](inode_env &env) {
        folio *f = cache_folio(env.mapping, 2);
        folio_set_dirty(f);
        long immediate = node_stat(NR_VMSCAN_IMMEDIATE), written = node_stat(NR_VMSCAN_WRITE);
        unsigned long activated = event_count(PGACTIVATE);
        one_result r = reclaim_one(f, scan_request(), true);
        EXPECT_EQ(r.freed, 0u);
        EXPECT_TRUE(r.returned);
        EXPECT_TRUE(folio_test_active(f));
        EXPECT_TRUE(folio_test_reclaim(f));
        EXPECT_EQ(node_stat(NR_VMSCAN_IMMEDIATE), immediate + 1);
        EXPECT_EQ(node_stat(NR_VMSCAN_WRITE), written);
        EXPECT_EQ(event_count(PGACTIVATE), activated + 1);
        EXPECT_EQ(r.stat.seen_dirty, 1u);
        EXPECT_EQ(r.stat.seen_unqueued, 1u);
        EXPECT_EQ(xa_load(&env.mapping->page_array, 2), f) << "still cached";
        folio_clear_dirty(f);
        folio_clear_reclaim(f);
    });
}

// A file folio referenced once through a page table goes back inactive with `referenced`
// set; referenced again, the next pass activates it.  A folio of an executable area is
// activated at the first reference.
TEST(vmscan, page_table_references_keep_then_activate)
{
    for (bool exec : {false, true}) {
        SCOPED_TRACE(exec ? "exec area" : "plain area");
        with_inode([&](inode_env &env) {
            mapped_file mf(env.mapping);
            user_mm u;
            vm_area_struct *v = file_pages::file_area(u, &mf.fl, BASE, VM_READ | VM_MAYREAD | (exec ? VM_EXEC : 0));
            folio *f = cache_folio(env.mapping, 0);
            file_pages::map_file_page(v, BASE, f, _PAGE_ACCESSED);
            scan_control sc = scan_request();
            one_result r = reclaim_one(f, sc, true);
            EXPECT_EQ(r.freed, 0u);
            EXPECT_TRUE(r.returned);
            EXPECT_TRUE(folio_mapped(f));
            if (exec) {
                EXPECT_TRUE(folio_test_active(f));
            } else {
                EXPECT_FALSE(folio_test_active(f));
                EXPECT_TRUE(folio_test_referenced(f));
                set_pte_bits(v, BASE, _PAGE_ACCESSED);
                r = reclaim_one(f, sc, true);
                EXPECT_TRUE(r.returned);
                EXPECT_TRUE(folio_test_active(f));
            }
            mmap_write_lock(&u.mm);
            EXPECT_EQ(do_munmap(&u.mm, BASE, 4 * PAGE_SIZE, nullptr), 0);
            mmap_write_unlock(&u.mm);
        });
    }
}

// An anonymous folio without swap space is activated, or kept inactive when the request may
// not do I/O; a lazily freed clean one is dropped without I/O, a redirtied one activated.
TEST(vmscan, anonymous_and_lazily_freed_folios)
{
    boot();
    fs_test::run([] {
        struct {
            const char *what;
            gfp_t gfp;
            bool lazy, redirtied;
            unsigned long freed;
            bool active;
        } cases[] = {
            {"no swap space", GFP_KERNEL, false, false, 0, true},
            {"no I/O", GFP_NOIO, false, false, 0, false},
            {"lazily freed", GFP_KERNEL, true, false, 1, false},
            {"lazily freed, redirtied", GFP_KERNEL, true, true, 0, true},
        };
        for (auto &c : cases) {
            SCOPED_TRACE(c.what);
            user_mm u;
            vm_area_struct *v = u.add(BASE, BASE + 4 * PAGE_SIZE, RW);
            folio *f = fault_anon(u, BASE);
            lru_add_drain();
            if (c.lazy) {
                folio_lock(f);
                folio_clear_dirty(f);
                folio_unlock(f);
                folio_mark_lazyfree(f);
                lru_add_drain();
                ASSERT_FALSE(folio_test_swapbacked(f));
                set_pte_bits(v, BASE, c.redirtied ? _PAGE_DIRTY : 0, _PAGE_ACCESSED | (c.redirtied ? 0 : _PAGE_DIRTY));
            } else {
                set_pte_bits(v, BASE, 0, _PAGE_ACCESSED);
            }
            unsigned long lazyfreed = event_count(PGLAZYFREED);
            one_result r = reclaim_one(f, scan_request(c.gfp), !folio_test_swapbacked(f));
            EXPECT_EQ(r.freed, c.freed);
            EXPECT_EQ(event_count(PGLAZYFREED), lazyfreed + c.freed);
            if (c.freed) {
                EXPECT_FALSE(r.returned);
                EXPECT_TRUE(pte_none(u.pte(BASE))) << "discarded without I/O";
                continue;
            }
            EXPECT_TRUE(r.returned);
            EXPECT_EQ(folio_test_active(f), c.active);
            if (c.redirtied)
                EXPECT_TRUE(folio_test_swapbacked(f));
        }
    });
}

// Whatever else holds: reclaim frees no folio that is mapped (without leave to unmap), dirty,
// locked, pinned or referenced elsewhere; each stays cached with its data.
TEST(vmscan, no_folio_in_use_is_freed)
{
    with_inode([](inode_env &env) {
        struct {
            const char *what;
            int extra_refs;
            bool dirty, locked, mapped;
            u32 mode;
            bool active;
        } cases[] = {
            {"referenced elsewhere", 1, false, false, false, SC_MAY_UNMAP, false},
            {"pinned", GUP_PIN_COUNTING_BIAS, false, false, false, SC_MAY_UNMAP, true},
            {"dirty", 0, true, false, false, SC_MAY_UNMAP, true},
            {"locked", 0, false, true, false, SC_MAY_UNMAP, false},
            {"mapped, may not unmap", 0, false, false, true, 0, false},
        };
        mapped_file mf(env.mapping);
        user_mm u;
        vm_area_struct *v = file_pages::file_area(u, &mf.fl, BASE, VM_READ | VM_MAYREAD, 0, 16);
        pgoff_t index = 0;
        for (auto &c : cases) {
            SCOPED_TRACE(c.what);
            folio *f = cache_folio(env.mapping, index);
            std::memset(page_address(&f->p), 0x5a, PAGE_SIZE);
            if (c.mapped)
                file_pages::map_file_page(v, BASE + index * PAGE_SIZE, f, 0);
            folio_ref_add(f, c.extra_refs);
            if (c.dirty)
                folio_set_dirty(f);
            if (c.locked)
                folio_lock(f);
            scan_control sc = scan_request();
            sc.mode = c.mode | SC_MAY_WRITEPAGE | SC_MAY_SWAP;
            one_result r = reclaim_one(f, sc, true);
            EXPECT_EQ(r.freed, 0u);
            EXPECT_TRUE(r.returned);
            EXPECT_EQ(folio_test_active(f), c.active);
            EXPECT_EQ(xa_load(&env.mapping->page_array, index), f);
            EXPECT_EQ(static_cast<u8 *>(page_address(&f->p))[PAGE_SIZE - 1], 0x5a);
            if (c.locked)
                folio_unlock(f);
            folio_clear_dirty(f);
            folio_ref_sub_and_test(f, c.extra_refs);
            index++;
        }
        mmap_write_lock(&u.mm);
        EXPECT_EQ(do_munmap(&u.mm, BASE, 16 * PAGE_SIZE, nullptr), 0);
        mmap_write_unlock(&u.mm);
    });
}

// remove_mapping: a clean cached folio leaves with its page count and the caller's one
// reference; an extra reference makes it fail and the folio stays cached.
TEST(vmscan, remove_mapping_needs_the_only_references)
{
    with_inode([](inode_env &env) {
        folio *f = cache_folio(env.mapping, 9);
        lru_add_drain();
        folio_get(f);
        folio_get(f); // somebody else
        folio_lock(f);
        EXPECT_EQ(remove_mapping(env.mapping, f), 0);
        EXPECT_EQ(xa_load(&env.mapping->page_array, 9), f);
        folio_put(f);
        EXPECT_EQ(remove_mapping(env.mapping, f), 1);
        EXPECT_EQ(folio_ref_count(f), 1);
        EXPECT_EQ(xa_load(&env.mapping->page_array, 9), nullptr) << "no shadow outside reclaim";
        EXPECT_EQ(f->p.mapping, nullptr);
        folio_unlock(f);
        folio_put(f);
    });
}

// reclaim_pages ignores references: a referenced clean folio of a list is freed, a dirty one
// goes back to its list.
TEST(vmscan, reclaim_pages_frees_regardless_of_references)
{
    with_inode([](inode_env &env) {
        folio *clean = cache_folio(env.mapping, 0), *dirty = cache_folio(env.mapping, 1);
        folio_set_referenced(clean);
        folio_set_dirty(dirty);
        lru_add_drain();
        LIST_HEAD(list);
        ASSERT_TRUE(folio_isolate_lru(clean));
        ASSERT_TRUE(folio_isolate_lru(dirty));
        list_add(&clean->p.lru, &list);
        list_add(&dirty->p.lru, &list);
        EXPECT_EQ(reclaim_pages(&list), 1u);
        EXPECT_TRUE(list_empty(&list));
        EXPECT_EQ(xa_load(&env.mapping->page_array, 1), dirty);
        lru_add_drain();
        EXPECT_TRUE(folio_test_lru(dirty));
        EXPECT_FALSE(current->flags & PF_MEMALLOC) << "the flag is restored";
        folio_clear_dirty(dirty);
    });
}

// ---- Throttling and direct reclaim ---------------------------------------------------------------

namespace {

// Runs body in a new user task (or kernel thread) and waits for its end.
struct user_body {
    std::function<void()> fn;
};
int user_body_run(void *arg)
{
    static_cast<user_body *>(arg)->fn();
    do_exit(0);
}
void in_task(std::function<void()> fn, bool user = true)
{
    user_body b{std::move(fn)};
    task_struct *t = test_kthread(user_body_run, &b, true, "reclaimer", user);
    ASSERT_NE(t, nullptr);
    while (!test_kthread_ended(t))
        schedule_timeout_uninterruptible(1);
    put_task_struct(t);
}
void in_user_task(std::function<void()> fn) { in_task(std::move(fn), true); }

// The normal zone's min watermark raised so that its free pages are below half of it: direct
// reclaimers would wait for kswapd.  Restored at the end of the scope.
struct reserve_short {
    unsigned long saved = normal()->_watermark[WMARK_MIN];
    reserve_short() { normal()->_watermark[WMARK_MIN] = 4 * zone_page_state(normal(), NR_FREE_PAGES) + 64; }
    ~reserve_short() { normal()->_watermark[WMARK_MIN] = saved; }
};

} // namespace

// A node without kswapd throttles nobody (no one would wake them).  A kernel thread is never
// throttled: not on the reserve queue, not by reason.  A task without __GFP_FS waits at most
// 1000 jiffies for a kswapd that makes no progress; a dying task is never throttled.
TEST(vmscan, direct_reclaim_throttling_on_the_reserve_queue)
{
    with_inode([](inode_env &env) {
        cache_folio(env.mapping, 0); // something to reclaim
        lru_add_drain();
        zonelist *zl = &node()->node_zonelists[0];
        init_per_zone_wmark_min();
        normal()->watermark_boost = 0;
        {
            // No kswapd to wake waiters: nobody is throttled.
            reserve_short rs;
            ASSERT_EQ(node()->kswapd, nullptr);
            EXPECT_TRUE(allow_direct_reclaim(node()));
        }
        // A kswapd that makes no progress at all: a thread that only sleeps.
        completion stop_stalled;
        init_completion(&stop_stalled);
        user_body stalled{[&] { wait_for_completion(&stop_stalled); }};
        task_struct *stalled_kswapd = test_kthread(user_body_run, &stalled, true, "kswapd0");
        ASSERT_NE(stalled_kswapd, nullptr);
        node()->kswapd = stalled_kswapd;
        reserve_short rs;
        ASSERT_FALSE(allow_direct_reclaim(node()));
        in_task([&] {
            unsigned long start = jiffies;
            EXPECT_FALSE(throttle_direct_reclaim(GFP_NOFS, zl, nullptr));
            reclaim_throttle(node(), VMSCAN_THROTTLE_ISOLATED);
            EXPECT_EQ(jiffies, start) << "a kernel thread waited";
        }, false);

        unsigned long waited = 0, throttled = event_count(PGSCAN_DIRECT_THROTTLE);
        bool fatal = true;
        in_user_task([&] {
            unsigned long t0 = jiffies;
            fatal = throttle_direct_reclaim(GFP_NOFS, zl, nullptr);
            waited = jiffies - t0;
        });
        EXPECT_FALSE(fatal);
        // The timeout, plus the little the virtual clock runs past it before the task runs.
        EXPECT_GE(waited, 1000u);
        EXPECT_LE(waited, 1050u);
        EXPECT_EQ(event_count(PGSCAN_DIRECT_THROTTLE), throttled + 1);

        in_user_task([&] {
            send_sig(SIGKILL, current, 1);
            fatal = true;
            // Never throttled once dying.
            EXPECT_FALSE(throttle_direct_reclaim(GFP_KERNEL, zl, nullptr));
        });
        EXPECT_EQ(event_count(PGSCAN_DIRECT_THROTTLE), throttled + 1);
        node()->kswapd = nullptr;
        complete(&stop_stalled);
        while (!test_kthread_ended(stalled_kswapd))
            schedule_timeout_uninterruptible(1);
        put_task_struct(stalled_kswapd);
    });
}

// Too many pages isolated: the inactive shrink waits 20 jiffies on the isolated queue, then
// gives a dying task 32 pages as freed so that it can exit.
TEST(vmscan, too_many_isolated_waits_then_frees_a_dying_task)
{
    with_inode([](inode_env &env) {
        swap_space swap(0);
        for (pgoff_t i = 0; i < 8; i++)
            cache_folio(env.mapping, i);
        lru_add_drain();
        long inactive = node_stat(NR_INACTIVE_FILE);
        node_page_state_add(inactive + 1, node(), NR_ISOLATED_FILE);
        unsigned long waited = 0, reclaimed = 0;
        in_user_task([&] {
            send_sig(SIGKILL, current, 1);
            scan_control sc = scan_request(GFP_KERNEL, 0);
            unsigned long t0 = jiffies;
            shrink_node(node(), &sc);
            waited = jiffies - t0;
            reclaimed = sc.nr_reclaimed;
        });
        node_page_state_add(-(inactive + 1), node(), NR_ISOLATED_FILE);
        EXPECT_GE(waited, 20u);
        EXPECT_LE(waited, 22u);
        EXPECT_EQ(reclaimed, 32u);
        EXPECT_EQ(count_entries(env.mapping).folios, 8u) << "nothing was really freed";
    });
}

// Tasks throttled for writeback wake once more than 32 pages per waiter were written since the
// first began to wait, well before their timeout.
TEST(vmscan, writeback_throttled_tasks_wake_after_32_pages_per_waiter)
{
    boot();
    fs_test::run([] {
        folio *f = alloc_folio();
        unsigned long waited = 0;
        bool done = false;
        user_body b{[&] {
            unsigned long t0 = jiffies;
            reclaim_throttle(node(), VMSCAN_THROTTLE_WRITEBACK);
            waited = jiffies - t0;
            done = true;
        }};
        task_struct *t = test_kthread(user_body_run, &b, true, "reclaimer", true);
        ASSERT_NE(t, nullptr);
        while (atomic_read(&node()->nr_writeback_throttled) != 1)
            schedule_timeout_uninterruptible(1);
        for (int i = 0; i < 32; i++)
            __acct_reclaim_writeback(node(), f, 1);
        schedule_timeout_uninterruptible(1);
        EXPECT_FALSE(done) << "woken at 32 pages";
        __acct_reclaim_writeback(node(), f, 1);
        while (!test_kthread_ended(t))
            schedule_timeout_uninterruptible(1);
        put_task_struct(t);
        EXPECT_TRUE(done);
        EXPECT_LT(waited, 100u);
        EXPECT_EQ(atomic_read(&node()->nr_writeback_throttled), 0);
        folio_put(f);
    });
}

// Direct reclaim frees clean cache and returns what it freed; a costly order whose zone already
// passes its min watermark returns 1 without reclaiming (compaction can go on).
TEST(vmscan, direct_reclaim_returns_the_pages_reclaimed_or_1_when_compaction_is_ready)
{
    with_inode([](inode_env &env) {
        init_per_zone_wmark_min();
        for (pgoff_t i = 0; i < 256; i++)
            cache_folio(env.mapping, i);
        lru_add_drain();
        zonelist *zl = &node()->node_zonelists[0];
        unsigned long stalls = event_count(ALLOCSTALL_NORMAL);
        EXPECT_EQ(try_to_free_pages(zl, 4, GFP_KERNEL, nullptr), 1u);
        EXPECT_EQ(count_entries(env.mapping).folios, 256u);
        long cached = node_stat(NR_FILE_PAGES);
        unsigned long r = try_to_free_pages(zl, 0, GFP_KERNEL, nullptr);
        long freed = cached - node_stat(NR_FILE_PAGES);
        EXPECT_GE(freed, 32);
        EXPECT_GE(r, unsigned(freed)) << "the cache pages freed, and slab pages if any";
        EXPECT_EQ(count_entries(env.mapping).folios, 256u - unsigned(freed));
        EXPECT_EQ(count_entries(env.mapping).values, unsigned(freed)) << "each left a shadow";
        EXPECT_EQ(event_count(ALLOCSTALL_NORMAL), stalls + 2);
        EXPECT_EQ(current->reclaim_state, nullptr);
    });
}

// The allocation scope of the task: no I/O clears __GFP_IO and __GFP_FS, no file system clears
// __GFP_FS, pinning clears __GFP_MOVABLE.
TEST(vmscan, current_gfp_context_applies_the_tasks_scope)
{
    boot();
    struct {
        u32 flags;
        gfp_t in, out;
    } cases[] = {
        {0, GFP_KERNEL, GFP_KERNEL},
        {0x80000, GFP_KERNEL, GFP_KERNEL & ~(__GFP_IO | __GFP_FS)},
        {0x40000, GFP_KERNEL, GFP_KERNEL & ~__GFP_FS},
        {0xc0000, GFP_KERNEL, GFP_KERNEL & ~(__GFP_IO | __GFP_FS)},
        {0x10000000, GFP_HIGHUSER_MOVABLE, GFP_HIGHUSER_MOVABLE & ~__GFP_MOVABLE},
        {0x10040000, GFP_HIGHUSER_MOVABLE, GFP_HIGHUSER_MOVABLE & ~(__GFP_MOVABLE | __GFP_FS)},
    };
    u32 saved = current->flags;
    for (auto &c : cases) {
        current->flags = saved | c.flags;
        EXPECT_EQ(current_gfp_context(c.in), c.out) << std::hex << c.flags;
    }
    current->flags = saved;
}

// drop_slab shrinks until a pass frees too little, and not at all with a fatal signal pending.
TEST(vmscan, drop_slab_stops_on_a_fatal_signal)
{
    with_inode([](inode_env &) {
        fs_test::tfs.fs_objects = 1000;
        int calls = fs_test::tfs.fs_scan_calls;
        in_user_task([] {
            send_sig(SIGKILL, current, 1);
            drop_slab();
        });
        EXPECT_EQ(fs_test::tfs.fs_scan_calls, calls);
        drop_slab();
        EXPECT_GT(fs_test::tfs.fs_scan_calls, calls);
        fs_test::tfs.fs_objects = 0;
    });
}

// "swappiness" takes 0..200; a value outside is refused and changes nothing.
TEST(vmscan, swappiness_accepts_0_to_200)
{
    boot();
    ASSERT_EQ(vmscan_sysctl_table_size, 1u);
    const ctl_table *t = &vmscan_sysctl_table[0];
    EXPECT_STREQ(t->procname, "swappiness");
    EXPECT_EQ(t->mode, 0644);
    EXPECT_EQ(vm_swappiness, 60);
    struct {
        const char *text;
        int ret, after;
    } cases[] = {{"201", -EINVAL, 60}, {"200", 0, 200}, {"-1", -EINVAL, 200}, {"0", 0, 0}, {"x", -EINVAL, 0}, {"60", 0, 60}};
    for (auto &c : cases) {
        char buf[16];
        std::strcpy(buf, c.text);
        size_t len = std::strlen(buf);
        loff_t pos = 0;
        EXPECT_EQ(t->proc_handler(t, 1, buf, &len, &pos), c.ret) << c.text;
        EXPECT_EQ(vm_swappiness, c.after) << c.text;
    }
}

// ---- kswapd ----------------------------------------------------------------------------------------

namespace {

// Pages held from the allocator until the normal zone's free pages are at most target.
struct held_pages {
    std::vector<page *> pages;
    void down_to(unsigned long target)
    {
        while (zone_page_state(normal(), NR_FREE_PAGES) > target) {
            page *p = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC, 0);
            if (!p)
                break;
            pages.push_back(p);
            // Taking from blocks of other types boosts the watermarks; kswapd would pay the
            // boost back, the test takes it back at once.
            normal()->watermark_boost = 0;
        }
    }
    ~held_pages()
    {
        for (page *p : pages)
            __free_pages(p, 0);
    }
};

// Waits until kswapd sleeps again with the node balanced, or gives up after 5000 jiffies.
bool kswapd_settles()
{
    for (int i = 0; i < 5000; i++) {
        schedule_timeout_uninterruptible(1);
        auto *t = static_cast<task_struct *>(node()->kswapd);
        if (waitqueue_active(&node()->kswapd_wait) && READ_ONCE(t->state) != TASK_RUNNING &&
            pgdat_balanced(node(), 0, ZONE_NORMAL))
            return true;
    }
    return false;
}

} // namespace

// "kswapd0" runs at the device level; woken below the low watermark it reclaims clean cache
// until the zone is above its high watermark again.
TEST(vmscan, kswapd_reclaims_to_the_high_watermark)
{
    EXPECT_TRUE(test_initcalls::in_level(6, false, kswapd_init));
    with_inode([](inode_env &env) {
        init_per_zone_wmark_min();
        normal()->watermark_boost = 0;
        atomic_set(&node()->kswapd_failures, 0);
        ASSERT_EQ(kswapd_run(0), 0);
        auto *t = static_cast<task_struct *>(node()->kswapd);
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t->comm, "kswapd0");
        EXPECT_EQ(kswapd_run(0), 0);
        EXPECT_EQ(node()->kswapd, t) << "one per node";
        for (int i = 0; i < 50 && !waitqueue_active(&node()->kswapd_wait); i++)
            schedule_timeout_uninterruptible(1);
        EXPECT_TRUE(t->flags & PF_KSWAPD);
        EXPECT_TRUE(t->flags & PF_KTHREAD);

        for (pgoff_t i = 0; i < 2048; i++)
            cache_folio(env.mapping, i);
        lru_add_drain();
        held_pages held;
        held.down_to(low_wmark_pages(normal()) - 16);
        ASSERT_LT(zone_page_state(normal(), NR_FREE_PAGES), low_wmark_pages(normal()));
        long steal = node_stat(PGSTEAL_KSWAPD);
        wakeup_kswapd(normal(), GFP_KERNEL, 0, ZONE_NORMAL);
        EXPECT_TRUE(kswapd_settles());
        EXPECT_GE(zone_page_state(normal(), NR_FREE_PAGES), high_wmark_pages(normal()));
        EXPECT_GT(node_stat(PGSTEAL_KSWAPD), steal);
        EXPECT_FALSE(kswapd_test_hopeless(node()));
        empty_mapping(env.mapping);
        kswapd_stop(0);
        EXPECT_EQ(node()->kswapd, nullptr);
    });
}

// A balanced node with a watermark boost is reclaimed without writing or swapping, and the run
// stops at the first step that frees nothing: here the first, whose scan targets are 0.  The
// boost is paid back, compaction is asked for a page block, and a boost run never counts as a
// failure.
TEST(vmscan, a_boosted_balanced_node_reclaims_until_a_step_frees_nothing)
{
    with_inode([](inode_env &env) {
        init_per_zone_wmark_min();
        for (pgoff_t i = 0; i < 64; i++)
            cache_folio(env.mapping, i);
        lru_add_drain();
        normal()->watermark_boost = 128;
        atomic_set(&node()->kswapd_failures, 0);
        node()->kcompactd_order = 0;
        ASSERT_TRUE(pgdat_balanced(node(), 0, ZONE_NORMAL));
        unsigned long runs = event_count(PAGEOUTRUN);
        long scanned = node_stat(PGSCAN_DIRECT);
        EXPECT_EQ(balance_pgdat(node(), 0, ZONE_NORMAL), 0);
        EXPECT_EQ(event_count(PAGEOUTRUN), runs + 1);
        EXPECT_EQ(node_stat(PGSCAN_DIRECT), scanned);
        EXPECT_EQ(normal()->watermark_boost, 0u);
        EXPECT_EQ(node()->kcompactd_order, int(pageblock_order));
        EXPECT_EQ(atomic_read(&node()->kswapd_failures), 0);
        EXPECT_EQ(count_entries(env.mapping).folios, 64u);
        EXPECT_FALSE(test_bit(ZONE_RECLAIM_ACTIVE, &normal()->flags));
    });
}

// kswapd woken for order 3 on memory with no free block of order 3: a step that brings the
// run's reclaimed pages to 16 (2 << 3) has it go on at order 0, so that it judges balance at
// order 0 and sleeps, and compaction is asked for the order 3 of the wake-up.
TEST(vmscan, an_order_3_run_that_frees_16_pages_continues_at_order_0)
{
    with_inode([](inode_env &env) {
        init_per_zone_wmark_min();
        // No free block of order 3 or more: take everything, give back every other page.
        std::vector<page *> all, kept;
        while (page *p = alloc_pages(GFP_KERNEL | __GFP_MEMALLOC | __GFP_NOWARN | __GFP_NORETRY, 0))
            all.push_back(p);
        for (page *p : all) {
            if (page_to_pfn(p) & 1)
                kept.push_back(p);
            else
                __free_pages(p, 0);
        }
        for (pgoff_t i = 0; i < 4096; i++)
            cache_folio(env.mapping, i);
        lru_add_drain();
        normal()->watermark_boost = 0;
        ASSERT_FALSE(pgdat_balanced(node(), 3, ZONE_NORMAL));
        ASSERT_TRUE(pgdat_balanced(node(), 0, ZONE_NORMAL));
        ASSERT_EQ(kswapd_run(0), 0);
        for (int i = 0; i < 50 && !waitqueue_active(&node()->kswapd_wait); i++)
            schedule_timeout_uninterruptible(1);
        // The allocations above took pages from blocks of other types: no boost run here.
        normal()->watermark_boost = 0;
        node()->kcompactd_order = 0;
        long steal = node_stat(PGSTEAL_KSWAPD);
        wakeup_kswapd(normal(), GFP_KERNEL, 3, ZONE_NORMAL);
        EXPECT_TRUE(kswapd_settles());
        long freed = node_stat(PGSTEAL_KSWAPD) - steal;
        EXPECT_GE(freed, 16);
        EXPECT_LT(freed, 64) << "the run stopped once balanced at order 0";
        EXPECT_FALSE(pgdat_balanced(node(), 3, ZONE_NORMAL));
        EXPECT_EQ(node()->kcompactd_order, 3);
        kswapd_stop(0);
        empty_mapping(env.mapping);
        for (page *p : kept)
            __free_pages(p, 0);
    });
}

// 16 runs that reclaim nothing make the node hopeless: kswapd is no longer woken for it.  A
// direct pass that frees something on the balanced node clears the state.
TEST(vmscan, sixteen_fruitless_runs_make_the_node_hopeless_until_a_successful_pass)
{
    with_inode([](inode_env &env) {
        init_per_zone_wmark_min();
        normal()->watermark_boost = 0;
        atomic_set(&node()->kswapd_failures, 0);
        {
            held_pages held;
            held.down_to(min_wmark_pages(normal()));
            ASSERT_FALSE(pgdat_balanced(node(), 0, ZONE_NORMAL));
            for (int run = 0; run < 16; run++) {
                EXPECT_FALSE(kswapd_test_hopeless(node())) << run;
                balance_pgdat(node(), 0, ZONE_NORMAL);
            }
            EXPECT_TRUE(kswapd_test_hopeless(node()));
            EXPECT_TRUE(allow_direct_reclaim(node())) << "never throttled for a hopeless node";
            // A kswapd waiting on its queue is not woken.
            DEFINE_WAIT(wait);
            prepare_to_wait(&node()->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
            __set_current_state(TASK_RUNNING);
            wakeup_kswapd(normal(), GFP_KERNEL, 0, ZONE_NORMAL);
            EXPECT_FALSE(list_empty(&wait.entry)) << "still queued: not woken";
            finish_wait(&node()->kswapd_wait, &wait);
        }
        for (pgoff_t i = 0; i < 64; i++)
            cache_folio(env.mapping, i);
        lru_add_drain();
        scan_control sc = scan_request(GFP_KERNEL, 0);
        shrink_node(node(), &sc);
        EXPECT_GT(sc.nr_reclaimed, 0u);
        EXPECT_FALSE(kswapd_test_hopeless(node()));
    });
}
