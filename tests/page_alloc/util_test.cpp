// Committed-memory accounting and its sysctls, the folio helpers and page snapshots, and the
// out-of-memory killer's notifiers and switches, over the booted page allocator.
#include <gtest/gtest.h>

#include <cstring>

#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/jiffies.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/oom.h>

#include "../../mm/internal.h"
#include "support.h"

using namespace vorel;

namespace {

// Searches linearly by procname and returns nullptr when nothing matches. write_sysctl
// dereferences the entry it is given, so callers must pass a name that is in the table.
const ctl_table *util_entry(const char *name)
{
    for (unsigned i = 0; i < util_sysctl_table_size; i++)
        if (!::strcmp(util_sysctl_table[i].procname, name))
            return &util_sysctl_table[i];
    return nullptr;
}

// Pins the globals behind the commit limit, so the tests can expect exact page counts: 65536 pages
// of RAM at a ratio of 50 under the strict policy. The committed total is not reset here; tests
// that expect it to start at 0 rely on running in a process of their own.
struct overcommit : ::testing::Test {
    int saved_ram;
    void SetUp() override
    {
        patest::boot();
        // Read after boot() and before the override, so TearDown puts back the count the booted
        // kernel had.
        saved_ram = atomic_read(&_totalram_pages);
        atomic_set(&_totalram_pages, 65536);
        sysctl_overcommit_memory = OVERCOMMIT_NEVER;
        sysctl_overcommit_ratio = 50;
        sysctl_overcommit_kbytes = 0;
        init_vm_util_sysctls();
    }
    void TearDown() override
    {
        atomic_set(&_totalram_pages, saved_ram);
        sysctl_overcommit_memory = OVERCOMMIT_GUESS;
        sysctl_overcommit_ratio = 50;
        sysctl_overcommit_kbytes = 0;
    }
};

TEST_F(overcommit, StrictPolicyAllowsTheRatioMinusTheReserves)
{
    // 65536 pages * 50 / 100 = 32768.
    EXPECT_EQ(vm_commit_limit(), 32768u);
    // 32768 less the administrator reserve (8192 KiB = 2048 pages); the process maps nothing.
    EXPECT_EQ(__vm_enough_memory(&init_mm, 30719, false), 0);
    // The ordinary allowance is 32768 - 2048 = 30720 and the total must stay below it. 30719 fits;
    // one page more reaches 30720 and is refused, and the refused page is not left in the total.
    EXPECT_EQ(vm_memory_committed(), 30719);
    patest::log.clear();
    EXPECT_EQ(__vm_enough_memory(&init_mm, 1, false), -ENOMEM);
    EXPECT_EQ(vm_memory_committed(), 30719);
    EXPECT_NE(patest::log.find("__vm_enough_memory: pid: 0, comm: swapper/0, bytes: 4096 not enough memory for "
                               "the allocation\n"),
              std::string::npos)
        << patest::log;
    // An administrator may use its reserve.
    EXPECT_EQ(__vm_enough_memory(nullptr, 2048, true), 0);
    // The reserve is not held back from an administrator, so 30719 + 2048 = 32767 is measured
    // against the full 32768.
    EXPECT_EQ(vm_memory_committed(), 30719 + 2048);
}

TEST_F(overcommit, RefusalsAreRateLimited)
{
    // Moves the clock on by 11 seconds so that the rate limiter opens a new interval with its
    // whole burst available.
    jiffies = jiffies + 11 * HZ;
    patest::log.clear();
    // 40000 pages exceed the full limit of 32768, so even an administrator's request fails. The
    // limiter drops messages only; all 15 calls still return -ENOMEM.
    for (int i = 0; i < 15; i++)
        EXPECT_EQ(__vm_enough_memory(nullptr, 40000, true), -ENOMEM);
    size_t n = 0;
    // The at++ steps past the start of the last match; without it find would return the same match
    // for ever.
    for (size_t at = 0; (at = patest::log.find("not enough memory for the allocation", at)) != std::string::npos; at++)
        n++;
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(vm_memory_committed(), 0);
}

// Reserves larger than a small absolute limit leave nothing to commit: computed unsigned the
// allowance would wrap to a huge value and let every request through.
TEST_F(overcommit, ReservesAboveASmallLimitRefuseTheRequest)
{
    sysctl_overcommit_kbytes = 4096; // 1024 pages, below the 2048-page administrator reserve
    EXPECT_EQ(vm_commit_limit(), 1024u);
    // 1024 - 2048 is negative, so not even one page fits. The administrator's request below skips
    // the reserve and has the whole 1024 pages.
    EXPECT_EQ(__vm_enough_memory(nullptr, 1, false), -ENOMEM);
    EXPECT_EQ(vm_memory_committed(), 0);
    EXPECT_EQ(__vm_enough_memory(nullptr, 1, true), 0);
}

TEST_F(overcommit, OtherPolicies)
{
    sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
    EXPECT_EQ(__vm_enough_memory(nullptr, 1 << 30, false), 0);
    sysctl_overcommit_memory = OVERCOMMIT_GUESS;
    init_vm_util_sysctls();
    // The guess policy weighs each request by itself against total RAM: 65536 pages equal it and
    // pass, 65537 do not.
    EXPECT_EQ(__vm_enough_memory(nullptr, 65536, false), 0);
    EXPECT_EQ(__vm_enough_memory(nullptr, 65537, false), -ENOMEM);
    // Just the request accepted under the guess policy is in the total; the 1 << 30 pages granted
    // before it are not.
    EXPECT_EQ(vm_memory_committed(), 65536);
}

// The ratio and the absolute limit exclude each other: a successful write to one sets the other to
// 0.
TEST_F(overcommit, SysctlWrites)
{
    EXPECT_EQ(patest::write_sysctl(util_entry("overcommit_kbytes"), "1000"), 0);
    EXPECT_EQ(sysctl_overcommit_kbytes, 1000u);
    EXPECT_EQ(sysctl_overcommit_ratio, 0);
    EXPECT_EQ(patest::write_sysctl(util_entry("overcommit_ratio"), "1"), 0);
    EXPECT_EQ(sysctl_overcommit_ratio, 1);
    EXPECT_EQ(sysctl_overcommit_kbytes, 0u);

    struct {
        const char *text;
        int rc;
        int policy;
    } cases[] = {{"3", -EINVAL, 2}, {"-1", -EINVAL, 2}, {"x", -EINVAL, 2}, {"1", 0, 1}, {"0", 0, 0}};
    for (auto c : cases) {
        // Starts each case from policy 2, so a refused write shows as an unchanged 2 and an
        // accepted one as the new value.
        sysctl_overcommit_memory = OVERCOMMIT_NEVER;
        EXPECT_EQ(patest::write_sysctl(util_entry("overcommit_memory"), c.text), c.rc) << c.text;
        EXPECT_EQ(sysctl_overcommit_memory, c.policy) << c.text;
    }
    // A refused ratio write leaves the absolute limit alone.
    sysctl_overcommit_kbytes = 7;
    // The limit is non-zero beforehand, so a handler that cleared it before parsing the text would
    // be caught.
    EXPECT_EQ(patest::write_sysctl(util_entry("overcommit_ratio"), "abc"), -EINVAL);
    EXPECT_EQ(sysctl_overcommit_kbytes, 7u);
}

// ---- Folio helpers ----

TEST(FolioHelpers, MappingAndAnonRecord)
{
    patest::boot();
    page *p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_TRUE(p);
    auto *f = reinterpret_cast<folio *>(p);
    // The alignment keeps the two low bits of the address clear, because mapping carries its tag
    // there: 1 for anonymous, 2 for movable.
    alignas(4) static char space[4];
    struct {
        const char *name;
        uintptr_t mapping;
        bool slab;
        void *want_mapping, *want_anon;
    } cases[] = {
        {"file", uintptr_t(space), false, space, nullptr},
        {"anonymous", uintptr_t(space) + 1, false, nullptr, space},
        {"movable", uintptr_t(space) + 2, false, nullptr, nullptr},
        {"slab", uintptr_t(space), true, nullptr, nullptr},
    };
    // The file and slab cases store the same untagged pointer; the page type alone makes
    // folio_mapping return null for slab.
    for (auto c : cases) {
        p->mapping = reinterpret_cast<void *>(c.mapping);
        if (c.slab)
            page_type_set(p, PGTY_slab);
        EXPECT_EQ(folio_mapping(f), c.want_mapping) << c.name;
        EXPECT_EQ(folio_anon_vma(f), c.want_anon) << c.name;
        // Takes the slab type off again, so that the page is an ordinary one when it is reused and
        // freed below.
        page_type_clear(p);
    }
    p->mapping = nullptr;
    page *q = alloc_pages(GFP_KERNEL, 0);
    ASSERT_TRUE(q);
    ::memset(page_address(p), 7, PAGE_SIZE);
    folio_copy(reinterpret_cast<folio *>(q), f);
    EXPECT_EQ(memcmp_pages(p, q), 0);
    // Changes only the last byte, from 7 to 8, so the comparison must cover the whole page and
    // find p the smaller.
    static_cast<char *>(page_address(q))[4095] = 8;
    EXPECT_LT(memcmp_pages(p, q), 0);
    EXPECT_EQ(folio_mc_copy(reinterpret_cast<folio *>(q), f), 0);
    EXPECT_EQ(memcmp_pages(p, q), 0);
    __free_pages(p, 0);
    __free_pages(q, 0);
}

TEST(FolioHelpers, SnapshotPage)
{
    patest::boot();
    page_snapshot ps;
    // A tail page of an order-2 folio: faithful, its index within the folio and both heads.
    page *big = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
    ASSERT_TRUE(big);
    snapshot_page(&ps, big + 3);
    EXPECT_EQ(ps.flags, PAGE_SNAPSHOT_FAITHFUL);
    EXPECT_EQ(ps.pfn, page_to_pfn(big + 3));
    EXPECT_EQ(ps.idx, 3u);
    EXPECT_EQ(::memcmp(&ps.folio_desc[0], big, sizeof(page)), 0);
    EXPECT_EQ(::memcmp(&ps.folio_desc[1], big + 1, sizeof(page)), 0);
    // A free page of the buddy allocator.
    page *freed = alloc_pages(GFP_KERNEL, 0);
    ASSERT_TRUE(freed);
    __free_pages(freed, 0);
    // A freed single page may wait on a per-CPU list; draining moves it to the buddy lists, where
    // it gets the mark the snapshot reports.
    drain_all_pages(nullptr);
    snapshot_page(&ps, freed);
    EXPECT_EQ(ps.flags, PAGE_SNAPSHOT_FAITHFUL | PAGE_SNAPSHOT_PG_BUDDY);
    // A tail whose head link lies more than 1023 pages away is never trusted: after the
    // retries the page stands in for its folio.
    page *odd = alloc_pages(GFP_KERNEL, 0);
    ASSERT_TRUE(odd);
    unsigned long saved = page_word(odd, 1);
    // Bit 0 marks the word as a tail's link to its head. The subtraction counts in page
    // descriptors, so the false head lies 2000 pages back.
    page_word(odd, 1) = (unsigned long)(odd - 2000) | 1;
    snapshot_page(&ps, odd);
    EXPECT_EQ(ps.flags, 0u);
    EXPECT_EQ(ps.idx, 0u);
    EXPECT_EQ(::memcmp(&ps.folio_desc[0], odd, sizeof(page)), 0);
    // The real word must be back before the page is freed, or the allocator would see a tail page.
    page_word(odd, 1) = saved;
    __free_pages(odd, 0);
    __free_pages(big, 2);
}

// ---- Out of memory ----

unsigned long notifier_frees;
// data points to the caller's count of freed pages; a non-zero sum tells out_of_memory that no
// kill is needed.
int oom_notify(notifier_block *, unsigned long, void *data)
{
    *static_cast<unsigned long *>(data) += notifier_frees;
    return 0x1; // handled, go on
}
notifier_block oom_nb = {.callback = oom_notify};

TEST(OomKiller, NotifierThatFreesPagesEndsTheKill)
{
    patest::boot();
    ASSERT_EQ(register_oom_notifier(&oom_nb), 0);
    oom_request oc = {};
    oc.gfp_mask = GFP_KERNEL;
    oc.order = 0;
    // Any non-zero count would do; the test then looks for success without the killer's log line.
    notifier_frees = 3;
    patest::log.clear();
    EXPECT_TRUE(out_of_memory(&oc));
    EXPECT_EQ(patest::log.find("invoked oom-killer"), std::string::npos) << patest::log;
    // A system-request call is not satisfied by the notifiers; without __GFP_FS it still
    // returns without a kill.
    oc.order = -1;
    oc.gfp_mask = GFP_NOFS;
    EXPECT_TRUE(out_of_memory(&oc));
    EXPECT_EQ(unregister_oom_notifier(&oom_nb), 0);
}

TEST(OomKiller, DisableAndEnable)
{
    patest::boot();
    patest::log.clear();
    EXPECT_TRUE(oom_killer_disable(HZ));
    EXPECT_NE(patest::log.find("OOM killer disabled.\n"), std::string::npos) << patest::log;
    oom_request oc = {};
    oc.gfp_mask = GFP_KERNEL;
    // While the killer is disabled the call reports false, meaning nothing was done to free
    // memory.
    EXPECT_FALSE(out_of_memory(&oc));
    oom_killer_enable();
    EXPECT_NE(patest::log.find("OOM killer enabled.\n"), std::string::npos) << patest::log;
    EXPECT_FALSE(oom_killer_disabled);
}

TEST(OomKiller, PagefaultWarningIsRateLimited)
{
    patest::boot();
    // As in the refusal test, a fresh interval lets exactly 10 of the 14 warnings through.
    jiffies = jiffies + 11 * HZ;
    patest::log.clear();
    for (int i = 0; i < 14; i++)
        pagefault_out_of_memory();
    size_t n = 0;
    for (size_t at = 0; (at = patest::log.find("Huh VM_FAULT_OOM leaked out to the #PF handler. Retrying PF\n", at)) !=
                        std::string::npos;
         at++)
        n++;
    EXPECT_EQ(n, 10u);
}

TEST(OomKiller, SysctlRanges)
{
    patest::boot();
    // Taken by position, so the name is asserted before anything is written through the entry.
    const ctl_table *t = &vm_oom_kill_table[0];
    ASSERT_STREQ(t->procname, "panic_on_oom");
    // 3 is just above the accepted maximum of 2, and the refused write leaves the setting at 0.
    EXPECT_EQ(patest::write_sysctl(t, "3"), -EINVAL);
    EXPECT_EQ(sysctl_panic_on_oom, 0);
    EXPECT_EQ(patest::write_sysctl(t, "2"), 0);
    EXPECT_EQ(sysctl_panic_on_oom, 2);
    sysctl_panic_on_oom = 0;
    EXPECT_EQ(vm_oom_kill_table_size, 3u);
}

} // namespace
