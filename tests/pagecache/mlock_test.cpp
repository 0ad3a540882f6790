// The mlock batch: a folio locked by two areas keeps a count of 2 on the unevictable list, the
// first unlock leaves it there and the second rescues it; a new folio locked as it is added
// goes straight to the unevictable list; "nr_mlock" and the five events by hand.
#include "pagecache_env.h"

using namespace pc_test;

namespace {

struct events {
    unsigned long culled, rescued, mlocked, munlocked, stranded;
    static events now()
    {
        return {event_count(UNEVICTABLE_PGCULLED), event_count(UNEVICTABLE_PGRESCUED),
                event_count(UNEVICTABLE_PGMLOCKED), event_count(UNEVICTABLE_PGMUNLOCKED),
                event_count(UNEVICTABLE_PGSTRANDED)};
    }
    events operator-(const events &o) const
    {
        return {culled - o.culled, rescued - o.rescued, mlocked - o.mlocked, munlocked - o.munlocked,
                stranded - o.stranded};
    }
    bool operator==(const events &o) const
    {
        return culled == o.culled && rescued == o.rescued && mlocked == o.mlocked && munlocked == o.munlocked &&
               stranded == o.stranded;
    }
};
std::ostream &operator<<(std::ostream &os, const events &e)
{
    return os << "culled " << e.culled << " rescued " << e.rescued << " mlocked " << e.mlocked << " munlocked "
              << e.munlocked << " stranded " << e.stranded;
}

long nr_mlock(folio *f) { return long(zone_page_state(folio_zone(f), NR_MLOCK)); }

struct mlock_batch : testing::Test {
    void SetUp() override
    {
        boot();
        lru_add_drain();
    }
};

} // namespace

TEST_F(mlock_batch, two_locks_keep_a_count_of_two_and_the_second_unlock_rescues)
{
    folio *f = alloc_folio();
    folio_add_lru(f);
    lru_add_drain();
    long mlock0 = nr_mlock(f), unevictable0 = node_count(NR_UNEVICTABLE), inactive0 = node_count(NR_INACTIVE_FILE);
    events e0 = events::now();

    mlock_folio(f); // the first area
    mlock_folio(f); // the second
    EXPECT_TRUE(need_mlock_drain(0));
    mlock_drain_local();
    EXPECT_FALSE(need_mlock_drain(0));
    EXPECT_TRUE(folio_test_mlocked(f));
    EXPECT_TRUE(folio_test_unevictable(f));
    EXPECT_EQ(folio_mlock_count(f), 2u);
    EXPECT_EQ(nr_mlock(f), mlock0 + 1);
    EXPECT_EQ(node_count(NR_UNEVICTABLE), unevictable0 + 1);
    EXPECT_EQ(node_count(NR_INACTIVE_FILE), inactive0 - 1);
    EXPECT_EQ(events::now() - e0, (events{1, 0, 1, 0, 0}));
    EXPECT_EQ(folio_ref_count(f), 1) << "the batch's references are gone";

    munlock_folio(f);
    lru_add_drain(); // runs the mlock batch too
    EXPECT_TRUE(folio_test_mlocked(f));
    EXPECT_TRUE(folio_test_unevictable(f));
    EXPECT_EQ(folio_mlock_count(f), 1u);
    EXPECT_EQ(events::now() - e0, (events{1, 0, 1, 0, 0}));

    munlock_folio(f);
    mlock_drain_local();
    EXPECT_FALSE(folio_test_mlocked(f));
    EXPECT_FALSE(folio_test_unevictable(f));
    EXPECT_EQ(nr_mlock(f), mlock0);
    EXPECT_EQ(node_count(NR_UNEVICTABLE), unevictable0);
    EXPECT_EQ(node_count(NR_INACTIVE_FILE), inactive0);
    EXPECT_EQ(events::now() - e0, (events{1, 1, 1, 1, 0}));
    folio_put(f);
}

// A new folio locked as it joins the lists; an unlock of a folio that is not on a list
// (isolated) clears `mlocked` and counts it stranded while it is still unevictable.
TEST_F(mlock_batch, a_new_folio_and_a_stranded_unlock)
{
    folio *f = alloc_folio();
    long mlock0 = nr_mlock(f), unevictable0 = node_count(NR_UNEVICTABLE);
    events e0 = events::now();
    mlock_new_folio(f);
    mlock_drain_local();
    EXPECT_TRUE(folio_test_lru(f));
    EXPECT_TRUE(folio_test_unevictable(f));
    EXPECT_EQ(folio_mlock_count(f), 1u);
    EXPECT_EQ(nr_mlock(f), mlock0 + 1);
    EXPECT_EQ(node_count(NR_UNEVICTABLE), unevictable0 + 1);
    EXPECT_EQ(events::now() - e0, (events{1, 0, 1, 0, 0}));

    ASSERT_TRUE(folio_isolate_lru(f));
    munlock_folio(f);
    mlock_drain_local();
    EXPECT_FALSE(folio_test_mlocked(f));
    EXPECT_TRUE(folio_test_unevictable(f)) << "the isolating owner puts it back";
    EXPECT_EQ(nr_mlock(f), mlock0);
    EXPECT_EQ(events::now() - e0, (events{1, 0, 1, 0, 1}));
    folio_putback_lru(f);
    lru_add_drain();
    EXPECT_FALSE(folio_test_unevictable(f));
    EXPECT_EQ(node_count(NR_UNEVICTABLE), unevictable0);
    EXPECT_EQ(events::now() - e0, (events{1, 1, 1, 0, 1}));
    folio_put(f);
}

// A locked area hands its new folios to the mlock path; special areas do not.
TEST_F(mlock_batch, folio_add_lru_vma_of_locked_and_special_areas)
{
    struct {
        const char *what;
        unsigned long flags;
        bool mlocked;
    } cases[] = {{"locked", VM_LOCKED, true}, {"locked I/O", VM_LOCKED | VM_IO, false}, {"plain", 0, false}};
    for (auto &c : cases) {
        vm_area_struct vma = {};
        vma.flags = c.flags;
        folio *f = alloc_folio();
        folio_add_lru_vma(f, &vma);
        lru_add_drain();
        EXPECT_EQ(folio_test_mlocked(f), c.mlocked) << c.what;
        EXPECT_EQ(folio_test_unevictable(f), c.mlocked) << c.what;
        EXPECT_TRUE(folio_test_lru(f)) << c.what;
        if (c.mlocked) {
            munlock_folio(f);
            mlock_drain_local();
        }
        folio_put(f);
    }
}
