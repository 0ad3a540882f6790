// Folio locks and bit waits with real kernel threads (tests/locking/lock_env.h): the hashed
// queue of a folio, the unlock that takes no wake path without waiters, the hand-off after
// "page_lock_unfairness" overtakes, killable and uninterruptible waits and signals, and the
// waiters flag on a queue shared by two folios.
#include <map>

#include "tests/locking/lock_env.h"
#include "pagecache_env.h"

using namespace lock_test;
using pc_test::alloc_folio;

namespace {

struct folio_wait : lock_env {
    void SetUp() override
    {
        pc_test::boot();
        lock_env::SetUp();
    }
};

// The queue index by hand: the top 8 bits of the address times 0x61C88647 (mod 2^32).
unsigned hand_index(const void *p)
{
    return unsigned(((u64(reinterpret_cast<uintptr_t>(p)) * 0x61C88647ull) & 0xffffffffull) >> 24);
}

// The flags of the first entry of the folio's queue.
unsigned first_entry_flags(folio *f)
{
    wait_queue_head *q = folio_waitqueue(f);
    EXPECT_FALSE(list_empty(&q->head));
    return list_entry(q->head.next, &wait_queue_entry::entry)->flags;
}

struct probe {
    wait_queue_entry e;
    int calls = 0;
};
int probe_wake(wait_queue_entry *e, unsigned, int, void *)
{
    container_of(e, probe, e)->calls++;
    return 0;
}

} // namespace

TEST_F(folio_wait, the_queue_of_a_folio_comes_from_its_address)
{
    struct {
        uintptr_t address;
        unsigned index;
    } cases[] = {{0xc0000000, 64}, {0xc0001020, 1}, {0xd0123460, 135}, {0xc0a00040, 158}, {0x20, 57}};
    auto *f0 = reinterpret_cast<folio *>(cases[0].address);
    wait_queue_head *table = folio_waitqueue(f0) - cases[0].index;
    for (auto &c : cases)
        EXPECT_EQ(folio_waitqueue(reinterpret_cast<folio *>(c.address)) - table, long(c.index)) << std::hex << c.address;
    for (unsigned long pfn = 0; pfn < 4096; pfn += 7) {
        folio *f = reinterpret_cast<folio *>(pfn_page(pfn));
        EXPECT_EQ(folio_waitqueue(f) - table, long(hand_index(f))) << pfn;
    }
}

// Without `waiters` an unlock calls no entry of the queue; with it, the wake walks the queue
// and, meeting no waiter of the folio, clears the flag.
TEST_F(folio_wait, unlock_without_waiters_takes_no_wake_path)
{
    folio *f = alloc_folio();
    ASSERT_TRUE(folio_trylock(f));
    probe p;
    init_waitqueue_func_entry(&p.e, probe_wake);
    wait_queue_head *q = folio_waitqueue(f);
    add_wait_queue(q, &p.e);
    folio_unlock(f);
    EXPECT_EQ(p.calls, 0);
    EXPECT_FALSE(folio_test_locked(f));

    ASSERT_TRUE(folio_trylock(f));
    folio_set_waiters(f);
    folio_unlock(f);
    EXPECT_EQ(p.calls, 1);
    EXPECT_FALSE(folio_test_waiters(f));
    remove_wait_queue(q, &p.e);
    folio_put(f);
}

// An exclusive waiter overtaken five times (the default "page_lock_unfairness") asks for
// hand-off on its sixth queuing: the next unlock gives it the lock before it runs, and nobody
// else can take it meanwhile.  With 0 it asks on its first queuing.
TEST_F(folio_wait, the_sixth_queuing_asks_for_hand_off)
{
    for (int unfairness : {5, 0}) {
        SCOPED_TRACE("page_lock_unfairness " + std::to_string(unfairness));
        int saved = sysctl_page_lock_unfairness;
        sysctl_page_lock_unfairness = unfairness;
        folio *f = alloc_folio();
        ASSERT_TRUE(folio_trylock(f));
        worker &w = spawn();
        bool got = false;
        start(w, [&] {
            folio_lock(f);
            got = true;
        });
        settle();
        ASSERT_TRUE(w.busy);
        for (int queuing = 1; queuing <= unfairness + 1; queuing++) {
            unsigned want = queuing <= unfairness ? WQ_FLAG_EXCLUSIVE : WQ_FLAG_EXCLUSIVE | WQ_FLAG_TAKEOVER;
            EXPECT_EQ(first_entry_flags(f), want) << "queuing " << queuing;
            if (queuing > unfairness)
                break;
            // Woken, but another locker is first: the waiter queues again.
            folio_unlock(f);
            ASSERT_TRUE(folio_trylock(f)) << "overtaken at queuing " << queuing;
            settle();
            ASSERT_FALSE(got);
        }
        folio_unlock(f);
        EXPECT_TRUE(folio_test_locked(f)) << "taken for the waiter by the unlock";
        EXPECT_FALSE(folio_trylock(f)) << "nobody else gets it between the wake and the run";
        settle();
        EXPECT_TRUE(got);
        EXPECT_FALSE(w.busy);
        folio_unlock(f);
        folio_put(f);
        sysctl_page_lock_unfairness = saved;
    }
}

// A killable lock wait ends with -EINTR for SIGKILL only; an uninterruptible one goes on
// through SIGKILL and gets the lock once it is free.
TEST_F(folio_wait, killable_waits_end_for_sigkill_only)
{
    folio *f = alloc_folio();
    ASSERT_TRUE(folio_trylock(f));
    worker &w = spawn();
    int ret = 1;
    start(w, [&] { ret = __folio_lock_killable(f); });
    settle();
    send_signal(w.task, sig_usr1);
    settle();
    EXPECT_TRUE(w.busy) << "another signal does not end the wait";
    send_signal(w.task, sig_kill);
    settle();
    EXPECT_FALSE(w.busy);
    EXPECT_EQ(ret, -EINTR);
    EXPECT_TRUE(folio_test_locked(f));

    bool got = false;
    start(w, [&] {
        folio_lock(f);
        got = true;
    });
    settle();
    send_signal(w.task, sig_kill);
    settle();
    EXPECT_TRUE(w.busy);
    folio_unlock(f);
    settle();
    EXPECT_TRUE(got);
    folio_unlock(f);

    // The killable wait for a bit to clear.
    folio_set_writeback(f);
    start(w, [&] { ret = folio_wait_bit_killable(f, PG_writeback); });
    settle();
    send_signal(w.task, sig_kill);
    settle();
    EXPECT_EQ(ret, -EINTR);
    start(w, [&] { ret = folio_wait_bit_killable(f, PG_writeback); });
    settle();
    folio_clear_writeback(f);
    folio_wake_bit(f, PG_writeback);
    settle();
    EXPECT_EQ(ret, 0);
    folio_put(f);
}

// Two folios on one queue: a wake leaves `waiters` set while an entry of the folio is left,
// and clears it when the queue empties or no entry of the folio was met.
TEST_F(folio_wait, a_wake_on_a_shared_queue_keeps_waiters_while_the_folio_has_entries)
{
    std::map<wait_queue_head *, folio *> seen;
    folio *a = nullptr, *b = nullptr;
    while (!a) {
        folio *f = alloc_folio();
        ASSERT_NE(f, nullptr);
        auto [it, fresh] = seen.emplace(folio_waitqueue(f), f);
        if (fresh)
            continue;
        a = it->second;
        b = f;
    }
    for (auto &[q, f] : seen)
        if (f != a)
            folio_put(f);
    ASSERT_TRUE(folio_trylock(a));
    ASSERT_TRUE(folio_trylock(b));
    worker &w1 = spawn(), &w2 = spawn(), &w3 = spawn();
    start(w1, [&] { folio_lock(a); });
    settle();
    start(w2, [&] { folio_lock(b); });
    settle();
    start(w3, [&] { folio_lock(a); });
    settle();

    folio_unlock(a); // w1 is woken; w3 still waits for a
    EXPECT_TRUE(folio_test_waiters(a));
    settle();
    EXPECT_FALSE(w1.busy);

    folio_unlock(b); // w2 is woken; only a's w3 is left, but the walk met b
    EXPECT_TRUE(folio_test_waiters(b)) << "kept, needlessly, on a queue others still use";
    settle();
    EXPECT_FALSE(w2.busy);
    folio_unlock(b);
    EXPECT_FALSE(folio_test_waiters(b)) << "no entry of b met";
    EXPECT_TRUE(folio_test_waiters(a));

    folio_unlock(a); // held by w1 now; w3 is the last entry
    EXPECT_FALSE(folio_test_waiters(a)) << "the queue is empty";
    settle();
    EXPECT_FALSE(w3.busy);
    folio_unlock(a);
    folio_put(a);
    folio_put(b);
}

// A fault meeting a migration entry of a locked folio sleeps on the folio's lock bit with the
// page-table lock released, and wakes when the folio is unlocked.
TEST_F(folio_wait, a_migration_entry_waits_for_its_folio_lock)
{
    folio *f = alloc_folio();
    ASSERT_TRUE(folio_trylock(f));
    softleaf_t entry = softleaf_mk(SWP_MIGRATION_READ, u32(page_to_pfn(&f->p)));
    DEFINE_SPINLOCK(ptl);
    bool back = false;
    worker &w = spawn();
    start(w, [&] {
        spin_lock(&ptl);
        softleaf_entry_wait_on_locked(entry, &ptl);
        back = true;
    });
    settle();
    EXPECT_TRUE(w.busy);
    EXPECT_TRUE(folio_test_waiters(f));
    folio_unlock(f);
    settle();
    EXPECT_TRUE(back);
    EXPECT_FALSE(folio_test_locked(f)) << "a shared waiter does not take the lock";
    folio_put(f);
}
