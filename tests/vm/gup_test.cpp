// Getting and pinning user pages on a real address space: the flag check of every entry point,
// the fast path's range checks, fork-sequence test and pin accounting, the unsharing of a page
// shared with a child after fork, the slow path's permission rules, dump lookups, the stack
// rule, lock-dropping faults retried page by page, the fault-in forms and fixup_user_fault.
#include <asm/traps.h>
#include <hosted/uaccess.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/user_mm.h>
#include <tests/shared/warn_capture.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/pgtable.h>
#include <vorel/rmap.h>
#include <vorel/task.h>
#include <vorel/vmstat.h>

#include <gtest/gtest.h>

using namespace vorel;

namespace {

constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned USER = FAULT_REQ_DEFAULT | FAULT_REQ_USER;
constexpr unsigned long A = 0x10000000;

// The address space made the current task's, for the calls that serve the current process
// and for user accesses (the hosted walker reads the task's directory, and its misses take
// the page-fault path, as the console's accesses do).
struct current_space {
    user_mm u;
    unsigned long saved_pgdir;
    current_space() : saved_pgdir(current->thread.pgdir)
    {
        u.use();
        current->thread.pgdir = reinterpret_cast<unsigned long>(u.mm.pgd);
        hosted_page_fault_handler = do_page_fault;
    }
    ~current_space()
    {
        hosted_page_fault_handler = nullptr;
        current->thread.pgdir = saved_pgdir;
    }
    page *page_at(unsigned long a) { return pfn_to_page(pte_pfn(u.pte(a))); }
};

struct gup : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// Each row breaks one rule of the flag check, at an entry point of its own.
TEST_F(gup, the_flag_check_of_each_entry_point)
{
    current_space s;
    ASSERT_NE(s.u.add(A, A + 0x2000, RW), nullptr);
    ASSERT_EQ(s.u.fault(A, USER | FAULT_REQ_WRITE), 0u);
    page *pg = s.page_at(A);
    lru_add_drain();
    int ref = page_ref_count(pg);
    page *pages[2] = {};
    int zero = 0;
    struct flag_case {
        const char *what;
        long (*call)(mm_struct *mm, page **pages, int *zero);
        long result;
    } cases[] = {
        {"an internal bit from the caller",
         [](mm_struct *, page **p, int *) -> long { return get_user_pages_fast(A, 1, GUP_TOUCH, p); }, -EINVAL},
        {"a lock state other than 1",
         [](mm_struct *mm, page **p, int *z) { return get_user_pages_remote(mm, A, 1, 0, p, z); }, -EINVAL},
        {"pin with get", [](mm_struct *mm, page **p, int *) { return pin_user_pages_remote(mm, A, 1, GUP_GET, p, nullptr); },
         0},
        {"long-term without pin", [](mm_struct *, page **p, int *) { return get_user_pages_unlocked(A, 1, p, GUP_LONGTERM); },
         -EINVAL},
        {"no pages array", [](mm_struct *, page **, int *) { return pin_user_pages(A, 1, 0, nullptr); }, 0},
        {"long-term with peer-to-peer DMA",
         [](mm_struct *, page **p, int *) { return pin_user_pages_unlocked(A, 1, p, GUP_LONGTERM | GUP_PCI_P2PDMA); }, 0},
        {"a flag the fast path does not take",
         [](mm_struct *, page **p, int *) -> long { return get_user_pages_fast(A, 1, GUP_DUMP, p); }, -EINVAL},
    };
    for (const flag_case &c : cases) {
        warn_capture w;
        EXPECT_EQ(c.call(&s.u.mm, pages, &zero), c.result) << c.what;
        EXPECT_EQ(warn_capture::traps, 1) << c.what;
        EXPECT_EQ(page_ref_count(pg), ref) << c.what;
        EXPECT_EQ(pages[0], nullptr) << c.what;
    }
    EXPECT_FALSE(mmap_lock_is_held(&s.u.mm));
}

TEST_F(gup, the_fast_path_refuses_ranges_past_the_user_limit_and_counts_that_overflow)
{
    current_space s;
    ASSERT_NE(s.u.add(0xafbf0000, 0xafc00000, RW), nullptr);
    page *pages[4] = {};
    struct range_case {
        unsigned long start;
        int count;
        int result;
    } cases[] = {
        {0xafbff000, 2, -EFAULT},      // ends above the limit
        {0xc0000000, 1, -EFAULT},      // kernel memory
        {0xe1000000, 1, -EFAULT},      // module space
        {0x1000, 0x100000, -EOVERFLOW}, // the bytes overflow
        {0x1000, -1, -EOVERFLOW},      // a negative count
        {0xfffff000, 1, -EOVERFLOW},   // the end wraps
        {0xafbff000, 0, 0},            // nothing asked
        {0xafbff123, 1, 1},            // rounded down to its page
    };
    for (const range_case &c : cases) {
        EXPECT_EQ(get_user_pages_fast(c.start, c.count, 0, pages), c.result) << std::hex << c.start;
        EXPECT_EQ(pin_user_pages_fast(c.start, c.count, 0, pages), c.result) << std::hex << c.start;
    }
    put_page(pages[0]);
    unpin_user_page(pages[0]);
}

TEST_F(gup, pins_count_1024_each_and_an_odd_fork_sequence_keeps_the_fast_path_out)
{
    current_space s;
    ASSERT_NE(s.u.add(A, A + 0x2000, RW), nullptr);
    ASSERT_EQ(s.u.fault(A, USER | FAULT_REQ_WRITE), 0u);
    page *pg = s.page_at(A);
    lru_add_drain();
    int ref = page_ref_count(pg);
    unsigned long acquired = global_node_page_state(NR_FOLL_PIN_ACQUIRED);
    unsigned long released = global_node_page_state(NR_FOLL_PIN_RELEASED);
    page *pages[2] = {};
    // The fast step alone, while fork write-protects (odd sequence): nothing.
    s.u.mm.write_protect_seq++;
    EXPECT_EQ(gup_fast(A, A + PAGE_SIZE, GUP_PIN, pages), 0);
    EXPECT_EQ(page_ref_count(pg), ref);
    s.u.mm.write_protect_seq++;
    EXPECT_EQ(gup_fast(A, A + PAGE_SIZE, GUP_PIN, pages), 1);
    EXPECT_EQ(pages[0], pg);
    EXPECT_EQ(pin_user_pages_fast(A, 1, GUP_WRITE, &pages[1]), 1);
    EXPECT_TRUE(s.u.mm.flags & MMF_HAS_PINNED);
    EXPECT_EQ(page_ref_count(pg), ref + 2048);
    EXPECT_EQ(global_node_page_state(NR_FOLL_PIN_ACQUIRED), acquired + 2);
    unpin_user_page(pages[0]);
    EXPECT_EQ(page_ref_count(pg), ref + 1024);
    unpin_user_pages(&pages[1], 1);
    EXPECT_EQ(page_ref_count(pg), ref);
    EXPECT_EQ(global_node_page_state(NR_FOLL_PIN_RELEASED), released + 2);
    // A get is one reference; the zero page is never pinned.
    EXPECT_EQ(get_user_pages_fast(A, 1, 0, pages), 1);
    EXPECT_EQ(page_ref_count(pg), ref + 1);
    put_page(pages[0]);
    ASSERT_EQ(s.u.fault(A + PAGE_SIZE, USER), 0u);
    page *zp = pfn_to_page(zero_pfn);
    int zref = page_ref_count(zp);
    EXPECT_EQ(pin_user_pages_fast(A + PAGE_SIZE, 1, 0, pages), 1);
    EXPECT_EQ(pages[0], zp);
    EXPECT_EQ(page_ref_count(zp), zref);
    unpin_user_page(zp);
    EXPECT_EQ(page_ref_count(zp), zref);
}

TEST_F(gup, a_read_pin_of_a_page_shared_with_a_child_unshares_it_first)
{
    current_space s;
    ASSERT_NE(s.u.add(A, A + 0x1000, RW), nullptr);
    ASSERT_EQ(s.u.fault(A, USER | FAULT_REQ_WRITE), 0u);
    static_cast<u32 *>(s.u.page_of(A))[3] = 0xabcd;
    page *parent_page = s.page_at(A);
    mm_struct *child = mm_alloc();
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(dup_mmap(child, &s.u.mm), 0);
    // Both map it read-only now, and it is no longer the parent's alone.
    EXPECT_FALSE(u32(s.u.pte(A)) & _PAGE_RW);
    EXPECT_FALSE(PageAnonExclusive(parent_page));
    page *pages[1] = {};
    EXPECT_EQ(gup_fast(A, A + PAGE_SIZE, GUP_PIN, pages), 0) << "the fast path refuses";
    EXPECT_EQ(pin_user_pages_fast(A, 1, 0, pages), 1);
    page *own = s.page_at(A);
    EXPECT_NE(own, parent_page);
    EXPECT_EQ(pages[0], own);
    EXPECT_TRUE(PageAnonExclusive(own));
    EXPECT_EQ(static_cast<u32 *>(page_address(own))[3], 0xabcdu);
    // The child keeps the old page.
    u32 cpmd = child->pgd[A >> PGDIR_SHIFT];
    ASSERT_NE(cpmd, 0u);
    EXPECT_EQ(pte_pfn(*pte_offset_kernel(&cpmd, A)), page_to_pfn(parent_page));
    unpin_user_page(pages[0]);
    mmput(child);
}

TEST_F(gup, the_slow_path_keeps_the_area_rights)
{
    current_space s;
    constexpr unsigned long WO = 0x20000000, SRO = 0x30000000;
    ASSERT_NE(s.u.add(WO, WO + 0x1000, VM_WRITE | VM_MAYREAD | VM_MAYWRITE), nullptr);
    ASSERT_NE(s.u.add(SRO, SRO + 0x1000, VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE), nullptr);
    mm_struct *mm = &s.u.mm;
    page *pg = nullptr;
    mmap_read_lock(mm);
    EXPECT_EQ(get_user_pages_remote(mm, WO, 1, 0, &pg, nullptr), -EFAULT) << "no read right";
    EXPECT_EQ(get_user_pages_remote(mm, WO, 1, GUP_FORCE, &pg, nullptr), 1) << "a forced read";
    ASSERT_NE(pg, nullptr);
    put_page(pg);
    EXPECT_EQ(get_user_pages_remote(mm, SRO, 1, GUP_FORCE | GUP_WRITE, &pg, nullptr), -EFAULT);
    EXPECT_EQ(get_user_pages_remote(mm, 0x40000000, 1, 0, &pg, nullptr), -EFAULT) << "no area";
    mmap_read_unlock(mm);
}

TEST_F(gup, a_dump_gets_no_zero_page_and_two_pages_then_a_hole_give_two)
{
    current_space s;
    ASSERT_NE(s.u.add(A, A + 0x3000, RW), nullptr);
    ASSERT_EQ(s.u.fault(A, USER), 0u); // the zero page
    ASSERT_EQ(s.u.fault(A + PAGE_SIZE, USER | FAULT_REQ_WRITE), 0u);
    int locked = 1;
    mmap_read_lock(&s.u.mm);
    EXPECT_EQ(get_dump_page(A, &locked), nullptr);
    EXPECT_EQ(get_dump_page(A + 2 * PAGE_SIZE, &locked), nullptr) << "an anonymous hole";
    page *pg = get_dump_page(A + PAGE_SIZE, &locked);
    EXPECT_EQ(pg, s.page_at(A + PAGE_SIZE));
    if (pg)
        put_page(pg);
    mmap_read_unlock(&s.u.mm);
    EXPECT_EQ(locked, 1);
    // The fast path then the slow path, up to the end of the area.
    page *pages[4] = {};
    lru_add_drain();
    int ref = page_ref_count(s.page_at(A + PAGE_SIZE));
    EXPECT_EQ(get_user_pages_fast(A + PAGE_SIZE, 4, GUP_WRITE, pages), 2);
    EXPECT_EQ(pages[0], s.page_at(A + PAGE_SIZE));
    EXPECT_EQ(page_ref_count(pages[0]), ref + 1);
    put_page(pages[0]);
    put_page(pages[1]);
    EXPECT_FALSE(mmap_lock_is_held(&s.u.mm));
    EXPECT_EQ(get_user_pages_fast(A + 0x3000, 1, 0, pages), -EFAULT);
    {
        warn_capture w;
        unpin_user_pages(pages, (unsigned long)-EFAULT);
        EXPECT_EQ(warn_capture::traps, 1);
    }
}

TEST_F(gup, an_address_below_a_stack_is_refused_with_an_hourly_warning)
{
    current_space s;
    constexpr unsigned long STACK = 0x7f000000;
    ASSERT_NE(s.u.add(STACK, STACK + 0x10000, RW | VM_GROWSDOWN), nullptr);
    page *pg;
    test_log::clear();
    mmap_read_lock(&s.u.mm);
    EXPECT_EQ(get_user_pages_remote(&s.u.mm, STACK - PAGE_SIZE, 1, 0, &pg, nullptr), -EFAULT);
    char want[120];
    snprintf(want, sizeof(want), "GUP no longer grows the stack in %s (%d): %lx-%lx (%lx)\n", current->comm,
             current->pid, STACK, STACK + 0x10000, STACK - PAGE_SIZE);
    EXPECT_NE(test_log::plain().find(want), std::string::npos) << test_log::plain();
    test_log::clear();
    EXPECT_EQ(get_user_pages_remote(&s.u.mm, STACK - 2 * PAGE_SIZE, 1, 0, &pg, nullptr), -EFAULT);
    EXPECT_EQ(test_log::plain().find("GUP no longer grows"), std::string::npos) << "once an hour";
    // Half an hour later: still quiet; over an hour after the first: the warning again.
    jiffies = jiffies + 1800 * HZ;
    EXPECT_EQ(get_user_pages_remote(&s.u.mm, STACK - PAGE_SIZE, 1, 0, &pg, nullptr), -EFAULT);
    EXPECT_EQ(test_log::plain().find("GUP no longer grows"), std::string::npos) << "within the hour";
    jiffies = jiffies + 1800 * HZ + 1;
    EXPECT_EQ(get_user_pages_remote(&s.u.mm, STACK - PAGE_SIZE, 1, 0, &pg, nullptr), -EFAULT);
    EXPECT_NE(test_log::plain().find(want), std::string::npos) << "after the hour: " << test_log::plain();
    mmap_read_unlock(&s.u.mm);
}

// A fault operation that drops the mmap lock the first time round and serves the page when
// the fault is retried.
page *served_pages[3];
unsigned first_rounds, retried_rounds;
vm_fault_t drop_then_serve(vm_fault *vmf)
{
    if (!(vmf->flags & FAULT_REQ_RETRIED)) {
        EXPECT_TRUE(vmf->flags & FAULT_REQ_MAY_RETRY);
        first_rounds++;
        mmap_read_unlock(vmf->vma->mm);
        return VM_FAULT_RETRY_LATER;
    }
    retried_rounds++;
    page *pg = served_pages[vmf->pgoff];
    get_page(pg);
    vmf->page = pg;
    return 0;
}

TEST_F(gup, a_fault_that_drops_the_lock_is_retried_one_page_at_a_time)
{
    for (page *&p : served_pages)
        ASSERT_NE(p = alloc_page(GFP_KERNEL), nullptr);
    first_rounds = retried_rounds = 0;
    vm_operations_struct ops{};
    ops.fault = drop_then_serve;
    {
        current_space s;
        ASSERT_NE(s.u.add(A, A + 0x3000, VM_READ | VM_MAYREAD, &ops), nullptr);
        page *pages[3] = {};
        int locked = 1;
        mmap_read_lock(&s.u.mm);
        EXPECT_EQ(get_user_pages_remote(&s.u.mm, A, 3, 0, pages, &locked), 3);
        EXPECT_EQ(locked, 0);
        EXPECT_FALSE(mmap_lock_is_held(&s.u.mm));
        EXPECT_EQ(first_rounds, 3u);
        EXPECT_EQ(retried_rounds, 3u);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(pages[i], served_pages[i]);
            put_page(pages[i]);
        }
        // The unlocked form takes the lock itself and gives it back.
        page *again[3] = {};
        EXPECT_EQ(get_user_pages_unlocked(A, 3, again, 0), 3);
        EXPECT_EQ(again[2], served_pages[2]);
        EXPECT_FALSE(mmap_lock_is_held(&s.u.mm));
        for (page *p : again)
            put_page(p);
    }
    for (page *p : served_pages) {
        EXPECT_EQ(page_ref_count(p), 1);
        __free_page(p);
    }
}

TEST_F(gup, fault_in_forms_stop_at_a_hole_and_the_safe_form_keeps_the_data)
{
    current_space s;
    ASSERT_NE(s.u.add(A, A + 0x1000, RW), nullptr);
    ASSERT_NE(s.u.add(A + 0x2000, A + 0x3000, RW), nullptr);
    auto *ua = reinterpret_cast<void *>(A);
    EXPECT_EQ(fault_in_writeable(ua, 0x3000), 0x2000u);
    EXPECT_NE(s.u.page_of(A), nullptr);
    EXPECT_EQ(s.u.page_of(A + 0x2000), nullptr);
    EXPECT_EQ(fault_in_readable(ua, 0x3000), 0x2000u);
    EXPECT_EQ(fault_in_readable(reinterpret_cast<void *>(A + 0x10), 0x100), 0u);
    EXPECT_EQ(fault_in_readable(ua, 0), 0u);
    EXPECT_EQ(fault_in_readable(reinterpret_cast<void *>(0xafbff000), 0x2000), 0x2000u) << "past the limit";
    // A read-only entry of a page of the task's own becomes writable; its bytes stay.
    static_cast<u8 *>(s.u.page_of(A))[5] = 0x5a;
    u32 *pte = pte_offset_kernel(&s.u.mm.pgd[A >> PGDIR_SHIFT], A);
    pte_update(pte, _PAGE_RW, 0);
    EXPECT_EQ(fault_in_safe_writeable(reinterpret_cast<void *>(A + 4), 0x3000 - 4), 0x2000u);
    EXPECT_TRUE(*pte & _PAGE_RW);
    EXPECT_EQ(static_cast<u8 *>(s.u.page_of(A))[5], 0x5a);
    EXPECT_EQ(fault_in_safe_writeable(reinterpret_cast<void *>(A + 0x2000), 0x1000), 0u);
    EXPECT_EQ(static_cast<u8 *>(s.u.page_of(A + 0x2000))[0], 0);
    EXPECT_FALSE(mmap_lock_is_held(&s.u.mm));
}

vm_fault_t fault_result;
vm_fault_t fail_fault(vm_fault *) { return fault_result; }

TEST_F(gup, fixup_user_fault_errors_follow_the_fault_result)
{
    current_space s;
    vm_operations_struct ops{};
    ops.fault = fail_fault;
    ASSERT_NE(s.u.add(A, A + 0x1000, RW, &ops), nullptr);
    ASSERT_NE(s.u.add(A + 0x1000, A + 0x2000, VM_READ | VM_MAYREAD), nullptr);
    ASSERT_NE(s.u.add(A + 0x2000, A + 0x3000, RW), nullptr);
    struct fixup_case {
        unsigned long addr;
        unsigned flags;
        vm_fault_t result;
        int err;
    } cases[] = {
        {A, 0, VM_FAULT_OOM, -ENOMEM},
        {A, 0, VM_FAULT_BUS_ERROR, -EFAULT},
        {A, 0, VM_FAULT_SEGV, -EFAULT},
        {A, 0, VM_FAULT_POISONED, -EFAULT},
        {A + 0x1000, FAULT_REQ_WRITE, 0, -EFAULT}, // no write right
        {A + 0x5000, 0, 0, -EFAULT},              // no area
        {A + 0x2000, FAULT_REQ_WRITE, 0, 0},
    };
    for (const fixup_case &c : cases) {
        fault_result = c.result;
        bool unlocked = false;
        mmap_read_lock(&s.u.mm);
        EXPECT_EQ(fixup_user_fault(&s.u.mm, c.addr, c.flags, &unlocked), c.err) << std::hex << c.addr << " " << c.result;
        mmap_read_unlock(&s.u.mm);
        EXPECT_FALSE(unlocked);
    }
    EXPECT_TRUE(s.u.pte(A + 0x2000) & _PAGE_RW);
}


TEST_F(gup, a_task_without_an_address_space_gets_no_user_pages)
{
    mm_struct *saved = current->mm;
    current->mm = nullptr;
    page *pages[1] = {};
    EXPECT_EQ(get_user_pages_fast(A, 1, 0, pages), -EFAULT);
    EXPECT_EQ(pin_user_pages_fast(A, 1, GUP_WRITE, pages), -EFAULT);
    EXPECT_EQ(fault_in_safe_writeable(reinterpret_cast<void *>(A), 16), 16u);
    current->mm = saved;
    EXPECT_EQ(pages[0], nullptr);
}

// A boot with a movable zone: the anonymous page of a fault comes from it, and a long-term
// pin must move it out first.  The fast path leaves such a page to the slow path, which
// isolates the folio, unpins it and hands it to migration, then pins the page it was moved to:
// the address maps the new page with the old one's bytes, outside the movable zone.
struct gup_movable : testing::Test {
    void SetUp() override { test_kernel::boot("movablecore=16M"); }
};

TEST_F(gup_movable, a_long_term_pin_of_a_movable_zone_page_migrates_it_and_pins_the_new_page)
{
    if (!contig_page_data.node_zones[ZONE_MOVABLE].present_pages)
        GTEST_SKIP() << "booted without the movable zone (run this case alone)";
    current_space s;
    ASSERT_NE(s.u.add(A, A + 0x2000, RW), nullptr);
    ASSERT_EQ(s.u.fault(A, USER | FAULT_REQ_WRITE), 0u);
    ASSERT_EQ(s.u.fault(A + PAGE_SIZE, USER | FAULT_REQ_WRITE), 0u);
    page *old = s.page_at(A);
    ASSERT_EQ(page_zonenum(old), ZONE_MOVABLE);
    static_cast<u32 *>(page_address(old))[5] = 0x5eed1234u;
    lru_add_drain();
    int ref = page_ref_count(old);
    unsigned long isolated = global_node_page_state(NR_ISOLATED_ANON);
    page *pages[1] = {};
    EXPECT_EQ(gup_fast(A, A + PAGE_SIZE, GUP_PIN | GUP_LONGTERM | GUP_WRITE, pages), 0) << "the fast path refuses";
    EXPECT_EQ(page_ref_count(old), ref);
    ASSERT_EQ(pin_user_pages_fast(A, 1, GUP_WRITE | GUP_LONGTERM, pages), 1);
    page *moved = pages[0];
    EXPECT_NE(moved, old);
    EXPECT_NE(page_zonenum(moved), ZONE_MOVABLE);
    EXPECT_EQ(s.page_at(A), moved) << "the address maps the new page";
    EXPECT_EQ(static_cast<u32 *>(page_address(moved))[5], 0x5eed1234u) << "with the old page's bytes";
    EXPECT_GE(page_ref_count(moved), 1024 + 1) << "pinned";
    EXPECT_EQ(global_node_page_state(NR_ISOLATED_ANON), isolated);
    EXPECT_FALSE(current->flags & 0x10000000u) << "the pin allocation bit is restored";
    int moved_ref = page_ref_count(moved);
    unpin_user_pages_dirty_lock(pages, 1, true);
    EXPECT_EQ(page_ref_count(moved), moved_ref - 1024);
    // A pin that is not long-term takes a movable page where it is.
    page *other = s.page_at(A + PAGE_SIZE);
    ASSERT_EQ(page_zonenum(other), ZONE_MOVABLE);
    int other_ref = page_ref_count(other);
    EXPECT_EQ(pin_user_pages_fast(A + PAGE_SIZE, 1, GUP_WRITE, pages), 1);
    EXPECT_EQ(pages[0], other);
    EXPECT_EQ(page_ref_count(other), other_ref + 1024);
    unpin_user_pages_dirty_lock(pages, 1, true);
    EXPECT_EQ(page_ref_count(other), other_ref);
    EXPECT_TRUE(folio_test_dirty(page_folio(other)));
}

} // namespace
