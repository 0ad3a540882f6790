// The page-table walker over a real address space: holes outside areas and under missing
// tables, entries of the tables that exist, raw-frame areas reported as holes, the install
// callback (refused by the safe forms, given a table and every empty entry by the unsafe one),
// a span walked again on request, the lock-mode assertion, and the folio lookup of one address.
#include <tests/shared/kernel_boot.h>
#include <tests/shared/user_mm.h>
#include <tests/shared/warn_capture.h>
#include <vorel/errno.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/pagewalk.h>
#include <vorel/pgtable.h>

#include <gtest/gtest.h>

#include <vector>

using namespace vorel;

namespace {

constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned USER = FAULT_REQ_DEFAULT | FAULT_REQ_USER;

struct hole {
    unsigned long start, end;
    int depth;
};

struct record {
    std::vector<hole> holes;
    std::vector<unsigned long> entries;
    unsigned pmds = 0, installs = 0;
    int again = 0; // pmd callbacks that ask for the span again
};

record *rec(mm_walk *w) { return static_cast<record *>(w->private_); }

int on_hole(unsigned long a, unsigned long n, int depth, mm_walk *w)
{
    rec(w)->holes.push_back({a, n, depth});
    return 0;
}
int on_pte(u32 *, unsigned long a, unsigned long, mm_walk *w)
{
    rec(w)->entries.push_back(a);
    return 0;
}
int on_pmd(u32 *, unsigned long, unsigned long, mm_walk *w)
{
    record *r = rec(w);
    r->pmds++;
    if (r->again > 0) {
        r->again--;
        w->action = ACTION_AGAIN;
    }
    return 0;
}
int on_install(unsigned long a, unsigned long, u32 *ptep, mm_walk *w)
{
    rec(w)->installs++;
    (void)a;
    *ptep = pfn_pte(zero_pfn, 0x115) | _PAGE_SPECIAL; // the zero page, read-only
    return 0;
}

constexpr mm_walk_ops walk_ops = {.pmd_entry = on_pmd, .pte_entry = on_pte, .pte_hole = on_hole,
                                  .walk_lock = PGWALK_RDLOCK};

struct walker : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

TEST_F(walker, holes_around_two_areas_and_entries_of_the_tables_that_exist)
{
    user_mm u;
    ASSERT_NE(u.add(0x10000000, 0x10003000, RW), nullptr);
    ASSERT_NE(u.add(0x20000000, 0x20002000, RW), nullptr);
    ASSERT_EQ(u.fault(0x10001000, USER | FAULT_REQ_WRITE), 0u); // a table for the first area
    record r;
    mmap_read_lock(&u.mm);
    EXPECT_EQ(walk_page_range(&u.mm, 0, user_addr_limit, &walk_ops, &r), 0);
    mmap_read_unlock(&u.mm);
    std::vector<hole> outside, missing;
    for (const hole &h : r.holes)
        (h.depth == -1 ? outside : missing).push_back(h);
    ASSERT_EQ(outside.size(), 3u);
    EXPECT_EQ(outside[0].start, 0u);
    EXPECT_EQ(outside[0].end, 0x10000000u);
    EXPECT_EQ(outside[1].start, 0x10003000u);
    EXPECT_EQ(outside[1].end, 0x20000000u);
    EXPECT_EQ(outside[2].start, 0x20002000u);
    EXPECT_EQ(outside[2].end, user_addr_limit);
    // The second area has no table: one hole at depth 0 for its span.
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].depth, 0);
    EXPECT_EQ(missing[0].start, 0x20000000u);
    // Every entry of the first area's table within the area, the empty ones too.
    EXPECT_EQ(r.entries, (std::vector<unsigned long>{0x10000000, 0x10001000, 0x10002000}));
    EXPECT_EQ(r.pmds, 1u);
}

TEST_F(walker, a_raw_frame_area_is_a_hole_and_action_again_walks_a_span_once_more)
{
    user_mm u;
    vm_area_struct *raw = u.add(0x10000000, 0x10002000, VM_READ | VM_MAYREAD | VM_PFNMAP | VM_IO);
    ASSERT_NE(raw, nullptr);
    ASSERT_NE(u.add(0x20000000, 0x20001000, RW), nullptr);
    ASSERT_EQ(u.fault(0x20000000, USER | FAULT_REQ_WRITE), 0u);
    record r;
    r.again = 1;
    mmap_read_lock(&u.mm);
    EXPECT_EQ(walk_page_range(&u.mm, 0x10000000, 0x20001000, &walk_ops, &r), 0);
    mmap_read_unlock(&u.mm);
    ASSERT_EQ(r.holes.size(), 2u);
    EXPECT_EQ(r.holes[0].start, 0x10000000u); // the raw-frame area, never walked
    EXPECT_EQ(r.holes[0].end, 0x10002000u);
    EXPECT_EQ(r.holes[0].depth, -1);
    EXPECT_EQ(r.holes[1].start, 0x10002000u);
    // The middle-level callback asked for its span again once: called twice, entries once.
    EXPECT_EQ(r.pmds, 2u);
    EXPECT_EQ(r.entries, (std::vector<unsigned long>{0x20000000}));
}

TEST_F(walker, an_install_callback_is_refused_by_the_safe_forms_and_fills_empty_entries_through_the_unsafe_one)
{
    user_mm u;
    vm_area_struct *vma = u.add(0x10000000, 0x10003000, VM_READ | VM_MAYREAD);
    ASSERT_NE(vma, nullptr);
    constexpr mm_walk_ops install_ops = {.pte_entry = on_pte, .install_pte = on_install, .walk_lock = PGWALK_RDLOCK};
    record r;
    mmap_read_lock(&u.mm);
    EXPECT_EQ(walk_page_range(&u.mm, 0x10000000, 0x10003000, &install_ops, &r), -EINVAL);
    EXPECT_EQ(walk_page_range_vma(vma, 0x10000000, 0x10003000, &install_ops, &r), -EINVAL);
    EXPECT_EQ(walk_page_vma(vma, &install_ops, &r), -EINVAL);
    EXPECT_EQ(r.installs, 0u);
    EXPECT_EQ(u.mm.pgd[0x10000000 >> PGDIR_SHIFT], 0u);
    // The unsafe form allocates the table and offers every empty entry.
    EXPECT_EQ(walk_page_range_mm_unsafe(&u.mm, 0x10000000, 0x10003000, &install_ops, &r), 0);
    mmap_read_unlock(&u.mm);
    EXPECT_EQ(r.installs, 3u);
    EXPECT_TRUE(r.entries.empty());
    for (unsigned long a = 0x10000000; a < 0x10003000; a += PAGE_SIZE)
        EXPECT_EQ(pte_pfn(u.pte(a)), zero_pfn) << std::hex << a;
    // Filled now: a second walk sees entries, installs nothing.
    mmap_read_lock(&u.mm);
    EXPECT_EQ(walk_page_range_mm_unsafe(&u.mm, 0x10000000, 0x10003000, &install_ops, &r), 0);
    mmap_read_unlock(&u.mm);
    EXPECT_EQ(r.installs, 3u);
    EXPECT_EQ(r.entries.size(), 3u);
}

TEST_F(walker, ranges_and_the_lock_mode_are_checked)
{
    user_mm u;
    vm_area_struct *vma = u.add(0x10000000, 0x10003000, RW);
    ASSERT_NE(vma, nullptr);
    record r;
    {
        warn_capture w;
        mmap_read_lock(&u.mm);
        EXPECT_EQ(walk_page_range(&u.mm, 0x10003000, 0x10003000, &walk_ops, &r), -EINVAL);
        EXPECT_EQ(walk_page_range(nullptr, 0, 0x1000, &walk_ops, &r), -EINVAL);
        EXPECT_EQ(walk_page_range_vma(vma, 0x0fff0000, 0x10001000, &walk_ops, &r), -EINVAL);
        EXPECT_EQ(walk_page_range(&u.mm, 0x10000000, 0x10001000, &walk_ops, &r), 0);
        mmap_read_unlock(&u.mm);
        EXPECT_EQ(warn_capture::traps, 0);
    }
    struct lock_case {
        page_walk_lock mode;
        int held; // 0 none, 1 read, 2 write
        int warnings;
    } cases[] = {
        {PGWALK_RDLOCK, 0, 1}, {PGWALK_RDLOCK, 1, 0}, {PGWALK_RDLOCK, 2, 0}, {PGWALK_WRLOCK, 1, 1},
        {PGWALK_WRLOCK, 2, 0}, {PGWALK_WRLOCK_VERIFY, 1, 1}, {PGWALK_NOLOCK, 0, 0},
    };
    for (const lock_case &c : cases) {
        mm_walk_ops ops = walk_ops;
        ops.walk_lock = c.mode;
        warn_capture w;
        if (c.held == 1)
            mmap_read_lock(&u.mm);
        else if (c.held == 2)
            mmap_write_lock(&u.mm);
        // The area's own walk: no area lookup that would assert the lock as well.
        EXPECT_EQ(walk_page_range_vma(vma, 0x10000000, 0x10001000, &ops, &r), 0);
        if (c.held == 1)
            mmap_read_unlock(&u.mm);
        else if (c.held == 2)
            mmap_write_unlock(&u.mm);
        EXPECT_EQ(warn_capture::traps, c.warnings) << "mode " << c.mode << " held " << c.held;
    }
}

// A directory entry that is not present (no table under it, left alone) is neither followed
// nor walked again and again.
TEST_F(walker, a_directory_entry_without_a_table_is_passed_over)
{
    user_mm u;
    ASSERT_NE(u.add(0x10000000, 0x10002000, RW), nullptr);
    u32 *pmd = &u.mm.pgd[0x10000000 >> PGDIR_SHIFT];
    *pmd = 0x5;
    record r;
    mmap_read_lock(&u.mm);
    EXPECT_EQ(walk_page_range(&u.mm, 0x10000000, 0x10002000, &walk_ops, &r), 0);
    mmap_read_unlock(&u.mm);
    EXPECT_EQ(r.pmds, 1u);
    EXPECT_TRUE(r.entries.empty());
    EXPECT_TRUE(r.holes.empty());
    int n = 0;
    EXPECT_EQ(apply_to_page_range(&u.mm, 0x10000000, 0x2000, [](u32 *, unsigned long, void *d) {
        ++*static_cast<int *>(d);
        return 0;
    }, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(*pmd, 0x5u);
    *pmd = 0;
}

TEST_F(walker, folio_walk_start_finds_the_zero_page_only_when_asked)
{
    user_mm u;
    vm_area_struct *vma = u.add(0x10000000, 0x10002000, RW);
    ASSERT_NE(vma, nullptr);
    ASSERT_EQ(u.fault(0x10000000, USER), 0u);                    // the zero page
    ASSERT_EQ(u.fault(0x10001000, USER | FAULT_REQ_WRITE), 0u); // a page of its own
    mmap_read_lock(&u.mm);
    folio_walk fw;
    EXPECT_EQ(folio_walk_start(&fw, vma, 0x10000000, 0), nullptr);
    folio *z = folio_walk_start(&fw, vma, 0x10000000, FW_ZEROPAGE);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(&z->p, pfn_to_page(zero_pfn));
    EXPECT_EQ(fw.page, nullptr);
    EXPECT_EQ(fw.ptl, &u.mm.page_table_lock);
    folio_walk_end(&fw, vma);
    folio *f = folio_walk_start(&fw, vma, 0x10001004, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(page_to_pfn(fw.page), pte_pfn(u.pte(0x10001000)));
    EXPECT_EQ(fw.pte, u.pte(0x10001000));
    EXPECT_EQ(fw.level, 0);
    folio_walk_end(&fw, vma);
    {
        warn_capture w;
        EXPECT_EQ(folio_walk_start(&fw, vma, 0x10002000, 0), nullptr);
        EXPECT_EQ(warn_capture::traps, 1);
    }
    mmap_read_unlock(&u.mm);
}

} // namespace
