// Page-table access on the real page allocator: directory entries of each kind met by the
// mapping calls, two installers racing for one directory entry, entry clears and their flushes,
// the normal-page test with its report and rate limit, the non-present entry codec and the
// resident-set counters.
#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/user_mm.h>
#include <asm/test_points.h>
#include <asm/tlbflush.h>
#include <vorel/jiffies.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/panic.h>
#include <vorel/pgtable.h>
#include <vorel/printk.h>
#include <vorel/softleaf.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace vorel;

namespace {

// Boots the kernel before each test and then empties the captured log, so the tests that compare
// the whole log or count its lines start from nothing. report_env extends this and has to run this
// SetUp first, since it builds an address space on the booted kernel.
struct pgtable_env : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        test_log::clear();
    }
};

// A directory entry spans 4 MiB, so 0x10403000 >> 22 = 0x41, and (0x10403000 >> 12) & 0x3ff = 3
// picks the entry within the table.
constexpr unsigned long ADDR = 0x10403000; // directory entry 0x41, entry 3 of its table

// ---- Directory entries --------------------------------------------------------------------

TEST_F(pgtable_env, a_non_present_directory_entry_is_no_table_and_is_left_alone)
{
    user_mm u;
    u32 *pmd = pgd_offset(&u.mm, ADDR);
    int count = preempt_count();
    // These values have bits only below the page size, so they hold no table address. That sets
    // them apart from the bad entry of the next test, which has an address as well as a stray low
    // bit and is reported and cleared.
    for (u32 value : {1u, 5u, 0xfffu}) {
        *pmd = value;
        spinlock_t *ptl = nullptr;
        EXPECT_EQ(pte_offset_map(pmd, ADDR), nullptr) << value;
        EXPECT_EQ(pte_offset_map_lock(&u.mm, pmd, ADDR, &ptl), nullptr) << value;
        EXPECT_EQ(pte_offset_map_ro_nolock(&u.mm, pmd, ADDR, &ptl), nullptr) << value;
        // The rw_nolock form also hands back the directory value it read, and does so even when it
        // returns no table.
        u32 seen = 0;
        EXPECT_EQ(pte_offset_map_rw_nolock(&u.mm, pmd, ADDR, &seen, &ptl), nullptr) << value;
        EXPECT_EQ(seen, value);
        EXPECT_EQ(*pmd, value);
    }
    EXPECT_EQ(test_log::text(), "");
    // Taking the page-table lock raises the preemption count, so a failed lookup that kept the
    // lock would show up here as a higher count.
    EXPECT_EQ(preempt_count(), count) << "no lock left held";
    *pmd = 0;
}

TEST_F(pgtable_env, a_bad_directory_entry_is_reported_once_and_cleared)
{
    user_mm u;
    u32 *pmd = pgd_offset(&u.mm, ADDR);
    u32 *table = pte_fragment_alloc(&u.mm, 0);
    ASSERT_NE(table, nullptr);
    // A real table's address is page-aligned with no low bits set, so adding 0x004 gives an entry
    // that is neither empty nor a valid table pointer.
    u32 bad = u32(__pa(table)) | 0x004;
    *pmd = bad;
    spinlock_t *ptl = nullptr;
    EXPECT_EQ(pte_offset_map_lock(&u.mm, pmd, ADDR, &ptl), nullptr);
    EXPECT_EQ(*pmd, 0u);
    std::vector<std::string> &lines = test_log::lines();
    ASSERT_EQ(lines.size(), 1u) << test_log::text();
    char want[80];
    ::snprintf(want, sizeof(want), ": bad pgd %08x.\n", bad);
    // rfind with position 0 is a starts-with test. The source line number that follows the file
    // name is left out of the comparison, so edits to that file do not break this test.
    EXPECT_EQ(lines[0].rfind(KERN_ERR "mm/pgtable-generic.cpp:", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
    // Cleared: the next map finds no table and says nothing.
    test_log::clear();
    EXPECT_EQ(pte_offset_map(pmd, ADDR), nullptr);
    EXPECT_EQ(test_log::text(), "");
    // The fault path meets it the same way: reported and cleared, and the access repeats; the
    // repeated fault installs a fresh table.
    vm_area_struct *v = u.add(0x10400000, 0x10800000, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
    ASSERT_NE(v, nullptr);
    *pmd = bad;
    // The result is 0 although nothing has been mapped yet: the entry is only cleared, and the
    // access has to fault a second time to get its page.
    EXPECT_EQ(u.fault(ADDR, FAULT_REQ_DEFAULT | FAULT_REQ_WRITE), 0u);
    EXPECT_NE(test_log::text().find("bad pgd"), std::string::npos);
    EXPECT_EQ(*pmd, 0u);
    EXPECT_EQ(u.fault(ADDR, FAULT_REQ_DEFAULT | FAULT_REQ_WRITE), 0u);
    EXPECT_TRUE(pte_present(u.pte(ADDR)));
    // Clearing the bad entry did not free the table it pointed to, so the test still owns the
    // table and gives it back itself.
    pte_fragment_free(table, 0);
}

// The levels between the directory and the tables have no storage of their own: each offset call
// returns the pointer it was given. A change to one level's entry is therefore a change to all of
// them.
TEST_F(pgtable_env, the_folded_levels_are_the_directory_entry)
{
    user_mm u;
    u32 *pgd = pgd_offset(&u.mm, ADDR);
    EXPECT_EQ(pgd, &u.mm.pgd[0x41]);
    EXPECT_EQ(pmd_offset(pud_offset(p4d_offset(pgd, ADDR), ADDR), ADDR), pgd);
    EXPECT_EQ(pmd_alloc(&u.mm, pud_alloc(&u.mm, p4d_alloc(&u.mm, pgd, ADDR), ADDR), ADDR), pgd);
    // The entry was never filled, so the report shows its value as zeros. That also proves that
    // the alloc calls above wrote nothing into it.
    pgd_clear_bad(pgd);
    EXPECT_NE(test_log::text().find("bad pgd 00000000."), std::string::npos) << test_log::text();
}

// ---- Installing tables --------------------------------------------------------------------

struct race_state {
    // Static because install_first is a plain function without a data argument. The values outlive
    // a test, so runs is set to 0 before the hook is armed.
    static inline int runs;
    static inline int inner_result;
};

// Plays the competing installer: the hook runs a complete second __pte_alloc in the middle of the
// first one, so the race has the same outcome on each run without a second thread.
void install_first(mm_struct *mm, u32 *pmd)
{
    race_state::runs++;
    // Disarmed before the nested call, which would otherwise enter this hook again and recurse
    // without end.
    hosted_pte_alloc_hook = nullptr; // the other installer runs without the hook
    race_state::inner_result = __pte_alloc(mm, pmd);
}

TEST_F(pgtable_env, racing_installers_put_one_table_and_count_it_once)
{
    user_mm u;
    u32 *pmd = pgd_offset(&u.mm, ADDR);
    // Once, so that the page-table statistics and the allocator hold their pages.
    ASSERT_EQ(__pte_alloc(&u.mm, pmd), 0);
    // Undoes the warm-up install by hand. The entry holds the table's physical address, so it must
    // be read for the free before it is zeroed, and the table count has to go down to match.
    pte_fragment_free(static_cast<u32 *>(__va(*pmd)), 0);
    mm_dec_nr_ptes(&u.mm);
    *pmd = 0;
    // Both baselines are taken after the warm-up, so the later differences show the race alone:
    // one page and 4096 bytes of tables.
    long in_use = test_kernel::pages_in_use();
    unsigned long bytes = mm_pgtables_bytes(&u.mm);
    race_state::runs = 0;
    hosted_pte_alloc_hook = install_first;
    // Losing the race is still success: the entry has a table when the call returns, whichever
    // installer put it there.
    EXPECT_EQ(__pte_alloc(&u.mm, pmd), 0);
    hosted_pte_alloc_hook = nullptr;
    EXPECT_EQ(race_state::runs, 1);
    EXPECT_EQ(race_state::inner_result, 0);
    ASSERT_NE(*pmd, 0u);
    // An installed entry is the bare page-aligned address, with no flag bits in the low 12.
    EXPECT_EQ(*pmd & ~PAGE_MASK, 0u);
    EXPECT_EQ(mm_pgtables_bytes(&u.mm), bytes + 4096) << "counted once";
    EXPECT_EQ(test_kernel::pages_in_use(), in_use + 1) << "the loser's table went back";
    // A filled entry is left to its table.
    u32 *spare = pte_fragment_alloc(&u.mm, 0);
    u32 *keep = spare;
    u32 before = *pmd;
    // The entry is already filled, so spare must come back unchanged. That tells the caller that
    // the table was not taken and is still its own to free.
    pmd_install(&u.mm, pmd, &spare);
    EXPECT_EQ(spare, keep);
    EXPECT_EQ(*pmd, before);
    pte_fragment_free(spare, 0);
}

TEST_F(pgtable_env, get_locked_pte_allocates_the_table_and_holds_the_lock)
{
    user_mm u;
    spinlock_t *ptl = nullptr;
    int count = preempt_count();
    // On success the lock is held on return, and each such call needs its pte_unmap_unlock.
    u32 *pte = get_locked_pte(&u.mm, ADDR, &ptl);
    ASSERT_NE(pte, nullptr);
    EXPECT_EQ(ptl, &u.mm.page_table_lock);
    EXPECT_EQ(preempt_count(), count + 1) << "the page-table lock only disables preemption";
    // The directory holds a physical address, hence __va. Adding 3 to a u32 pointer steps over
    // three entries of four bytes.
    EXPECT_EQ(pte, static_cast<u32 *>(__va(u.mm.pgd[0x41])) + 3);
    EXPECT_EQ(mm_pgtables_bytes(&u.mm), 4096u);
    pte_unmap_unlock(pte, ptl);
    EXPECT_EQ(preempt_count(), count);
    // The same table again.
    u32 *again = get_locked_pte(&u.mm, ADDR + PAGE_SIZE, &ptl);
    EXPECT_EQ(again, pte + 1);
    pte_unmap_unlock(again, ptl);
    EXPECT_EQ(mm_pgtables_bytes(&u.mm), 4096u);
}

// ---- Changing entries ---------------------------------------------------------------------

TEST_F(pgtable_env, clears_keep_the_hash_bit_and_gather_dirty_and_young)
{
    // The hash bit is 0x002, so the first entry is 0x00123117. The clear returns that value whole
    // but leaves 0x002 behind, and pte_none has to ignore this bit.
    u32 entries[3] = {0x00123115 | _PAGE_HASHPTE, 0x00124115, 0x00125195};
    u32 old = ptep_get_and_clear(nullptr, 0, &entries[0]);
    EXPECT_EQ(old, 0x00123117u);
    EXPECT_EQ(entries[0], _PAGE_HASHPTE);
    EXPECT_TRUE(pte_none(entries[0])) << "a cleared hashed entry is empty";
    // Written back without the hash bit, because a clear would keep that bit and the loop below
    // expects plain zeros.
    entries[0] = 0x00123115;
    // Only the last is dirty: the first comes back with the dirty bit.
    EXPECT_EQ(get_and_clear_full_ptes(entries, 3), 0x00123115u | _PAGE_DIRTY);
    // The batch clear returned the first entry's frame and flags plus the dirty bit of the third:
    // 0x00123115 | 0x080 = 0x00123195.
    for (u32 e : entries)
        EXPECT_EQ(e, 0u);
    u32 two[2] = {0x00200015, 0x00201115 | _PAGE_HASHPTE};
    // Only young is gathered here, giving 0x00200115. The second entry's hash bit stays in its
    // slot and does not reach the result.
    EXPECT_EQ(get_and_clear_full_ptes(two, 2), 0x00200015u | _PAGE_ACCESSED);
    EXPECT_EQ(two[1], _PAGE_HASHPTE);
    // The derived operations.
    EXPECT_TRUE(pte_same(0x1115, 0x1117));
    EXPECT_FALSE(pte_same(0x1115, 0x1195));
    // Making an entry writable sets 0x400 and 0x004 together, while pte_wrprotect takes away only
    // 0x400: 0x1595 becomes 0x1195 and keeps its 0x004.
    EXPECT_EQ(pte_mkwrite(0x1001), 0x1405u);
    EXPECT_EQ(pte_mkdirty(0x1001), 0x1081u);
    EXPECT_EQ(pte_mkyoung(0x1001), 0x1101u);
    EXPECT_EQ(pte_wrprotect(0x1595), 0x1195u);
    EXPECT_EQ(pte_mkclean(0x1595), 0x1515u);
    EXPECT_EQ(pte_mkold(0x1595), 0x1495u);
    // The frame number goes above the 12 flag bits: 0x123 << 12 | 0x115 = 0x123115.
    EXPECT_EQ(pfn_pte(0x123, 0x115), 0x123115u);
}

TEST_F(pgtable_env, clearing_young_flushes_the_hash_entry_only_when_there_may_be_one)
{
    user_mm u;
    spinlock_t *ptl;
    u32 *pte = get_locked_pte(&u.mm, ADDR, &ptl);
    ASSERT_NE(pte, nullptr);
    pte_unmap_unlock(pte, ptl);
    vm_area_struct v{};
    v.mm = &u.mm;
    // The return value follows the young bit 0x100 and the flush follows the hash bit 0x002, each
    // on its own. So 0x00300017 reports not young but still flushes once, and 0x00300115 reports
    // young without a flush.
    struct young_case {
        u32 entry;
        int young;
        unsigned hash_flushes;
        u32 after;
    } cases[] = {
        {0x00300115, 1, 0, 0x00300015},
        {0x00300117, 1, 1, 0x00300015}, // the hash entry goes, and its bit with it
        {0x00300017, 0, 1, 0x00300015},
        {0x00300015, 0, 0, 0x00300015},
    };
    for (const auto &c : cases) {
        *pte = c.entry;
        // The call counter runs on across cases and tests, so only its difference is compared.
        unsigned calls = hosted_hash_flushes.calls;
        EXPECT_EQ(ptep_clear_flush_young(&v, ADDR, pte), c.young) << std::hex << c.entry;
        EXPECT_EQ(hosted_hash_flushes.calls - calls, c.hash_flushes) << std::hex << c.entry;
        EXPECT_EQ(*pte, c.after) << std::hex << c.entry;
        if (c.hash_flushes) {
            // The other fields describe the latest flush: the context, the page's address, the
            // directory entry that leads to the table, and a count of one page.
            EXPECT_EQ(hosted_hash_flushes.ctx, unsigned(u.mm.context.id));
            EXPECT_EQ(hosted_hash_flushes.va, ADDR);
            EXPECT_EQ(hosted_hash_flushes.pmd, u.mm.pgd[0x41]);
            EXPECT_EQ(hosted_hash_flushes.count, 1u);
        }
    }
    *pte = 0x00300195;
    // The returned value still carries dirty and young, which the caller would otherwise lose, as
    // the entry itself becomes 0.
    EXPECT_EQ(ptep_clear_flush(&v, ADDR, pte), 0x00300195u);
    EXPECT_EQ(*pte, 0u);
}

// ---- The normal-page test and its report --------------------------------------------------

struct report_env : pgtable_env {
    vm_area_struct v{};
    // Held by pointer because the fixture's members are constructed before SetUp runs, and the
    // address space must not be made until the kernel has booted.
    std::unique_ptr<user_mm> um;
    void SetUp() override
    {
        pgtable_env::SetUp();
        um = std::make_unique<user_mm>();
        v.mm = &um->mm;
        v.start = 0x10400000;
        v.end = 0x10800000;
        // The page offset equals start >> 12, so address 0x10405000 has index 0x10400 + 5 =
        // 0x10405, the index that the report test expects.
        v.pgoff = 0x10400;
        v.flags = VM_READ | VM_MAYREAD;
        jiffies = jiffies + 61 * HZ; // past any earlier report's minute
        test_log::expect_report("BUG: Bad page map");
    }
};

TEST_F(report_env, special_and_out_of_map_entries_give_no_page)
{
    page *pg = alloc_page(GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    unsigned long pfn = page_to_pfn(pg);
    // The first frame number past the memory map, for which no page structure exists.
    unsigned long beyond = memmap_start_pfn + max_mapnr;
    // A special entry gives no page in any case. It is accepted silently for the zero page and in
    // raw-frame or mixed areas, and reported elsewhere. Without the special bit, the frame must
    // lie within the map.
    struct normal_case {
        const char *what;
        unsigned long flags;
        u32 entry;
        page *want;
        bool report;
    } cases[] = {
        {"a normal page", VM_READ, pfn_pte(pfn, 0x115), pg, false},
        {"the zero page, special", VM_READ, pfn_pte(zero_pfn, 0x115) | _PAGE_SPECIAL, nullptr, false},
        {"another special frame", VM_READ, pfn_pte(pfn, 0x115) | _PAGE_SPECIAL, nullptr, true},
        {"a special frame of a raw-frame area", VM_READ | VM_PFNMAP, pfn_pte(pfn, 0x115) | _PAGE_SPECIAL, nullptr, false},
        {"a special frame of a mixed area", VM_READ | VM_MIXEDMAP, pfn_pte(beyond, 0x115) | _PAGE_SPECIAL, nullptr,
         false},
        {"a frame beyond the map", VM_READ, pfn_pte(beyond, 0x115), nullptr, true},
    };
    for (const auto &c : cases) {
        test_log::clear();
        v.flags = c.flags;
        EXPECT_EQ(vm_normal_page(&v, 0x10405000, c.entry), c.want) << c.what;
        EXPECT_EQ(vm_normal_folio(&v, 0x10405000, c.entry), c.want ? page_folio(c.want) : nullptr) << c.what;
        std::string log = test_log::text();
        // One report per call (the folio form reports again).
        size_t first = log.find("BUG: Bad page map in process");
        EXPECT_EQ(first != std::string::npos, c.report) << c.what << "\n" << log;
        if (c.report)
            EXPECT_NE(log.find("BUG: Bad page map in process", first + 1), std::string::npos) << c.what;
        jiffies = jiffies + 61 * HZ;
    }
    __free_page(pg);
}

TEST_F(report_env, the_report_line_for_line)
{
    user_mm &u = *um;
    // A made-up directory value, so the second line of the report is known in advance. The folded
    // levels print the same value four times. It is put back to 0 after the report, because no
    // table of this address space lies there.
    u.mm.pgd[0x41] = 0x01234000;
    u32 entry = pfn_pte(memmap_start_pfn + max_mapnr + 5, 0x115);
    print_bad_page_map(&v, 0x10405000, entry, nullptr, "pte");
    u.mm.pgd[0x41] = 0;
    std::vector<std::string> &lines = test_log::lines();
    ASSERT_GE(lines.size(), 4u) << test_log::text();
    // In the third line, vm_flags 00000011 is the fixture's VM_READ | VM_MAYREAD. The first
    // expected line has no newline at its end, unlike the other two.
    char first[128], second[128], third[160];
    ::snprintf(first, sizeof(first), KERN_ALERT "BUG: Bad page map in process %s  pte:%08x", current->comm, entry);
    ::snprintf(second, sizeof(second), KERN_ALERT "pgd:01234000 p4d:01234000 pud:01234000 pmd:01234000\n");
    ::snprintf(third, sizeof(third), KERN_ALERT "addr:%08x vm_flags:00000011 anon_vma:00000000 mapping:00000000 index:10405\n",
             0x10405000u);
    EXPECT_EQ(lines[0], first);
    EXPECT_EQ(lines[1], second);
    EXPECT_EQ(lines[2], third);
    // Only the start and the field labels of this line are compared, not the values printed after
    // them.
    EXPECT_EQ(lines[3].rfind(KERN_ALERT "file:", 0), 0u) << lines[3];
    EXPECT_NE(lines[3].find(" fault:"), std::string::npos);
    EXPECT_NE(lines[3].find(" mmap_prepare: "), std::string::npos);
    EXPECT_NE(lines[3].find(" read_folio:"), std::string::npos);
    EXPECT_TRUE(test_taint(TAINT_BAD_PAGE));
}

TEST_F(report_env, sixty_reports_a_minute_then_the_number_suppressed)
{
    u32 entry = pfn_pte(memmap_start_pfn + max_mapnr, 0x115);
    // Counts report headings only: the suppression notice reads "Bad page map:" without "in
    // process" and does not match.
    auto count = [](const std::string &log) {
        size_t n = 0;
        for (size_t at = log.find("BUG: Bad page map in process"); at != std::string::npos;
             at = log.find("BUG: Bad page map in process", at + 1))
            n++;
        return n;
    };
    // The first report comes at 0 and the last at 60 * 900 = 54,000 jiffies, all within one minute
    // at 1000 jiffies a second. The 61st is over the limit and is dropped without a word.
    for (int i = 0; i < 61; i++) {
        print_bad_page_map(&v, 0x10405000, entry, nullptr, "pte");
        jiffies = jiffies + 900; // 61 reports within 54 seconds
    }
    std::string log = test_log::text();
    EXPECT_EQ(count(log), 60u);
    EXPECT_EQ(log.find("suppressed"), std::string::npos);
    // After the resume time the next report first says how many were not shown.
    jiffies = jiffies + 7 * HZ;
    // The loop left the clock at 61 * 900 = 54,900 jiffies, and 7 more seconds make 61,900, past
    // the minute that began with the first report. Clearing the log makes the suppression notice
    // its first line.
    test_log::clear();
    print_bad_page_map(&v, 0x10405000, entry, nullptr, "pte");
    std::vector<std::string> &lines = test_log::lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], KERN_ALERT "BUG: Bad page map: 1 messages suppressed\n");
    EXPECT_EQ(lines[1].rfind(KERN_ALERT "BUG: Bad page map in process", 0), 0u);
}

// ---- Non-present entries ------------------------------------------------------------------

TEST_F(pgtable_env, the_leaf_codec_decodes_and_encodes_each_kind)
{
    // 0x123 << 8 | 9 << 3 | exclusive.
    softleaf_t e = softleaf_from_pte(0x1234c);
    // The decoded form puts the type at bit 26 and the offset below it: 9 << 26 | 0x123. The
    // exclusive bit 0x004 is not part of it, so softleaf_to_pte takes it as a separate argument.
    EXPECT_EQ(e.val, 0x24000123u);
    EXPECT_TRUE(pte_swp_exclusive(0x1234c));
    EXPECT_EQ(softleaf_swap_type(e), 9u);
    EXPECT_EQ(softleaf_offset(e), 0x123u);
    EXPECT_EQ(softleaf_type(e), unsigned(SOFTLEAF_SWAP));
    EXPECT_EQ(softleaf_to_pte(e, true), 0x1234cu);
    EXPECT_EQ(softleaf_to_pte(e, false), 0x12348u);
    // The type sits in bits 3 to 7 and the offset starts at bit 8. Types 28 to 30 are the
    // migration kinds and 31 is the marker, whose offset tells guard from poison: 0x4f8 is type 31
    // with offset 4, and 0x2f8 is type 31 with offset 2.
    struct kind_case {
        u32 pte;
        unsigned kind;
        bool guard, poison;
    } cases[] = {
        {0x00000000, SOFTLEAF_NONE, false, false},  // empty
        {0x00000002, SOFTLEAF_NONE, false, false},  // empty but for the hash bit
        {0x00123115, SOFTLEAF_NONE, false, false},  // present
        {0x00000008, SOFTLEAF_SWAP, false, false},  // type 1, offset 0
        {0x000004d8, SOFTLEAF_SWAP, false, false},  // type 27: the last swap area
        {0x000004e0, SOFTLEAF_MIGRATION_READ, false, false},
        {0x000004e8, SOFTLEAF_MIGRATION_READ_EXCLUSIVE, false, false},
        {0x000004f0, SOFTLEAF_MIGRATION_WRITE, false, false},
        {0x000004f8, SOFTLEAF_MARKER, true, false}, // the guard marker
        {0x000002f8, SOFTLEAF_MARKER, false, true}, // the poisoned marker
    };
    for (const auto &c : cases) {
        softleaf_t l = softleaf_from_pte(c.pte);
        EXPECT_EQ(softleaf_type(l), c.kind) << std::hex << c.pte;
        EXPECT_EQ(softleaf_is_guard_marker(l), c.guard) << std::hex << c.pte;
        EXPECT_EQ(softleaf_is_poison_marker(l), c.poison) << std::hex << c.pte;
    }
    // A migration entry: the frame in the low 20 bits, young and dirty in bits 20 and 21.
    softleaf_t m = softleaf_mk(SWP_MIGRATION_WRITE, 0x345 | SWP_MIG_YOUNG | SWP_MIG_DIRTY);
    // Type 30 << 26 gives 0x78000000, young and dirty add 0x300000, and the frame is 0x345.
    // softleaf_to_pfn must mask the two flag bits off again.
    EXPECT_EQ(m.val, 0x78300345u);
    EXPECT_TRUE(softleaf_migration_young(m));
    EXPECT_TRUE(softleaf_migration_dirty(m));
    EXPECT_EQ(softleaf_to_pfn(m), 0x345u);
    softleaf_t plain = softleaf_mk(SWP_MIGRATION_READ, 0x345);
    EXPECT_FALSE(softleaf_migration_young(plain) || softleaf_migration_dirty(plain));
    // In a swap entry bit 20 is an ordinary part of the offset, so the type has to be checked
    // before the bit is read as young.
    EXPECT_FALSE(softleaf_migration_young(softleaf_mk(3, SWP_MIG_YOUNG))) << "not a migration entry";
    page *pg = alloc_page(GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    softleaf_t to_page = softleaf_mk(SWP_MIGRATION_READ, u32(page_to_pfn(pg)) | SWP_MIG_DIRTY);
    EXPECT_EQ(softleaf_to_page(to_page), pg);
    EXPECT_EQ(softleaf_to_folio(to_page), page_folio(pg));
    __free_page(pg);
    // Moving the offset keeps the marker and the type.
    EXPECT_EQ(pte_move_swp_offset(0x1234c, 3), 0x1264cu);
    EXPECT_EQ(pte_move_swp_offset(0x12348, 3), 0x12648u);
    EXPECT_EQ(pte_move_swp_offset(0x1264c, -3), 0x1234cu);
}

// ---- Resident-set counters ----------------------------------------------------------------

TEST_F(pgtable_env, the_counter_of_a_folio_and_the_vector_add)
{
    page *pg = alloc_page(GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    folio *f = page_folio(pg);
    // The low bit of mapping marks an anonymous page and wins over the swap-backed flag, which
    // only separates shared memory from file pages. The pointer values are invented and must not
    // be followed.
    struct counter_case {
        uintptr_t mapping;
        bool swapbacked;
        unsigned want;
    } cases[] = {
        {0, false, MM_FILEPAGES},
        {0, true, MM_SHMEMPAGES},
        {0x1001, false, MM_ANONPAGES},
        {0x1001, true, MM_ANONPAGES},
        {0x1000, false, MM_FILEPAGES},
    };
    for (const auto &c : cases) {
        pg->mapping = reinterpret_cast<void *>(c.mapping);
        if (c.swapbacked)
            pg->flags |= 1ul << PG_swapbacked;
        else
            pg->flags &= ~(1ul << PG_swapbacked);
        EXPECT_EQ(mm_counter(f), c.want) << std::hex << c.mapping << " " << c.swapbacked;
    }
    // The invented mapping and the flag are removed before the page goes back to the allocator.
    pg->mapping = nullptr;
    pg->flags &= ~(1ul << PG_swapbacked);
    __free_page(pg);

    mm_struct mm{};
    // The vector is indexed by counter number: file, anonymous, swap, shared memory. Added twice,
    // it gives 6, 0, -4 and 14, and the resident set is 6 + 0 + 14 = 20 because swap entries are
    // not resident.
    const int deltas[NR_MM_COUNTERS] = {3, 0, -2, 7};
    add_mm_rss_vec(&mm, deltas);
    add_mm_rss_vec(&mm, deltas);
    EXPECT_EQ(get_mm_counter(&mm, MM_FILEPAGES), 6);
    EXPECT_EQ(get_mm_counter(&mm, MM_ANONPAGES), 0);
    EXPECT_EQ(get_mm_counter(&mm, MM_SWAPENTS), -4);
    EXPECT_EQ(get_mm_counter(&mm, MM_SHMEMPAGES), 14);
    EXPECT_EQ(get_mm_rss(&mm), 20u) << "file, anonymous and shared memory";
    // The counters are 64 bits wide.
    add_mm_counter(&mm, MM_ANONPAGES, 0x7fffffff);
    add_mm_counter(&mm, MM_ANONPAGES, 0x7fffffff);
    // Twice 0x7fffffff is more than a signed 32-bit counter can hold, where it would read as -2.
    EXPECT_EQ(get_mm_counter(&mm, MM_ANONPAGES), 0xfffffffeLL);
}

// The fault and unmapping paths keep the counters: a written anonymous page, the zero page (not
// counted), a page of the kernel's inserted into the area.
TEST_F(pgtable_env, faults_and_unmapping_keep_the_counters)
{
    user_mm u;
    vm_area_struct *v = u.add(0x10000000, 0x10004000, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(u.fault(0x10000000, FAULT_REQ_DEFAULT | FAULT_REQ_WRITE), 0u);
    EXPECT_EQ(u.fault(0x10001000, FAULT_REQ_DEFAULT), 0u); // the zero page
    EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 1);
    // The write replaces the uncounted zero page with a page of the area's own, so the counter
    // rises by one with nothing to take off.
    EXPECT_EQ(u.fault(0x10001000, FAULT_REQ_DEFAULT | FAULT_REQ_WRITE), 0u); // its copy
    EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 2);
    page *pg = alloc_page(GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    mmap_write_lock(&u.mm);
    EXPECT_EQ(vm_insert_page(v, 0x10003000, pg), 0);
    mmap_write_unlock(&u.mm);
    // The inserted page has no mapping and is not swap-backed, so it counts as a file page, as in
    // the table of the previous test.
    EXPECT_EQ(get_mm_counter(&u.mm, MM_FILEPAGES), 1);
    EXPECT_EQ(get_mm_rss(&u.mm), 3u);
    mmap_write_lock(&u.mm);
    EXPECT_EQ(do_munmap(&u.mm, 0x10000000, 0x4000, nullptr), 0);
    mmap_write_unlock(&u.mm);
    for (unsigned i = 0; i < NR_MM_COUNTERS; i++)
        EXPECT_EQ(get_mm_counter(&u.mm, i), 0) << i;
    // Unmapping took the page out of the area and off the counter, but the test's own allocation
    // is still held and is given back here.
    __free_page(pg);
}

} // namespace
