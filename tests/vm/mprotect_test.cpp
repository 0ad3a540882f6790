// Protection changes on the real area tree, page tables and fault path: mprotect's checks and
// ranges, read-implies-exec and deny-write-execute, the commit charge of a private mapping
// made writable, splitting and merging, and change_protection's rewrite of the entries (the
// bits it keeps, try-writable upgrades, migration entries, population of locked areas).
// Expected flags and bits come from the flag table and the entry format: read 0x1, write 0x2,
// exec 0x4, the may-bits 0x10 higher, the entry's kept mask ~0x67d, the write pair 0x404.
#include "vm_calls.h"

#include <hosted/uaccess.h>
#include <tests/shared/warn_capture.h>
#include <vorel/errno.h>
#include <vorel/mman.h>
#include <vorel/mmzone.h>
#include <vorel/pgtable.h>
#include <vorel/rmap.h>
#include <vorel/softleaf.h>
#include <vorel/syscalls.h>
#include <vorel/uaccess.h>

using namespace vorel;
using namespace vm_calls;

namespace {

constexpr unsigned long A = 0x10000000, B = 0x10100000, S = 0x10200000;
// A private writable anonymous mapping's flags: its rights, the may-bits, the commit charge.
constexpr unsigned long RW_FLAGS_ANON = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT;

using mprotect_env = env;

long mprot(unsigned long start, size_t len, unsigned long prot) { return sys_mprotect(start, len, prot); }

TEST_F(mprotect_env, mprotect_refuses_bad_arguments_and_changes_only_the_range_it_is_given)
{
    user_mm u;
    u.use();
    ASSERT_EQ(map(A, 4 * PS, PRW), long(A));
    // A read-only shared area of a file opened read-only: no may-write.
    ASSERT_NE(u.add(B, B + PS, VM_READ | VM_SHARED | VM_MAYREAD | VM_MAYSHARE), nullptr);
    // A stack area of two pages.
    ASSERT_NE(u.add(S, S + 2 * PS, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_GROWSDOWN), nullptr);
    struct mprotect_case {
        const char *what;
        unsigned long start, len, prot;
        long result;
    } cases[] = {
        {"prot bit 0x10", A, PS, 0x10, -EINVAL},
        {"both range bits", A, PS, PROT_READ | 0x03000000, -EINVAL},
        {"PROT_GROWSUP_RANGE", A, PS, PROT_READ | 0x02000000, -EINVAL},
        {"PROT_GROWSDOWN_RANGE on a non-stack", A + PS, PS, PROT_READ | 0x01000000, -EINVAL},
        {"an unaligned start", A + 1, PS, PROT_READ, -EINVAL},
        {"a length that rounds past 2^32", A, 0xfffff001, PROT_READ, -ENOMEM},
        {"a kernel address", 0xc0000000, PS, PROT_READ, -ENOMEM},
        {"nothing mapped", 0x20000000, PS, PROT_READ, -ENOMEM},
        {"PROT_WRITE on a shared map of a read-only open", B, PS, PRW, -EACCES},
        {"length 0", A, 0, 0x10, 0},
        {"bit 0x8 is accepted", A + 3 * PS, PS, PRW | 0x8, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mprot(c.start, c.len, c.prot), c.result) << c.what;
        EXPECT_EQ(view(u, A), (area_view{A, A + 4 * PS, RW_FLAGS_ANON})) << c.what;
    }
    EXPECT_EQ(view(u, B).flags & VM_WRITE, 0u);

    // [A, A + 1) is one page.
    EXPECT_EQ(mprot(A, 1, PROT_READ), 0);
    // Never faulted, the read-only page gives its charge back.
    EXPECT_EQ(view(u, A), (area_view{A, A + PS, RW_FLAGS_ANON & ~(VM_WRITE | VM_ACCOUNT)}));
    EXPECT_EQ(view(u, A + PS), (area_view{A + PS, A + 4 * PS, RW_FLAGS_ANON}));
    // The stack's range bit reaches down to the area's start.
    EXPECT_EQ(mprot(S + PS, PS, PROT_READ | 0x01000000), 0);
    EXPECT_EQ(view(u, S).start, S);
    EXPECT_EQ(view(u, S).end, S + 2 * PS);
    EXPECT_EQ(view(u, S).flags & VM_ACCESS_FLAGS, VM_READ);
}

TEST_F(mprotect_env, a_hole_ends_the_change_after_the_areas_below_it_with_enomem)
{
    user_mm u;
    u.use();
    ASSERT_EQ(map(A, 2 * PS, PRW), long(A));
    ASSERT_EQ(map(A + 3 * PS, PS, PROT_READ | PROT_EXEC), long(A + 3 * PS));
    EXPECT_EQ(mprot(A, 4 * PS, PROT_READ), -ENOMEM);
    EXPECT_EQ(view(u, A).flags & VM_ACCESS_FLAGS, VM_READ);
    EXPECT_EQ(view(u, A).end, A + 2 * PS);
    EXPECT_EQ(view(u, A + 3 * PS).flags & VM_ACCESS_FLAGS, VM_READ | VM_EXEC);
}

TEST_F(mprotect_env, read_implies_exec_adds_exec_only_where_the_area_may_execute)
{
    user_mm u;
    u.use();
    ASSERT_EQ(map(A, PS, PRW), long(A)); // anonymous memory may execute
    ASSERT_NE(u.add(B, B + PS, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE), nullptr);
    current->personality |= READ_IMPLIES_EXEC;
    EXPECT_EQ(mprot(A, PS, PROT_READ), 0);
    EXPECT_EQ(mprot(B, PS, PROT_READ), 0);
    EXPECT_EQ(view(u, A).flags & VM_ACCESS_FLAGS, VM_READ | VM_EXEC);
    EXPECT_EQ(view(u, B).flags & VM_ACCESS_FLAGS, VM_READ);
    // Without PROT_READ nothing is implied.
    EXPECT_EQ(mprot(A, PS, PROT_WRITE), 0);
    EXPECT_EQ(view(u, A).flags & VM_ACCESS_FLAGS, VM_WRITE);
}

TEST_F(mprotect_env, deny_write_execute_refuses_newly_added_exec_and_write_with_exec)
{
    user_mm u;
    u.use();
    ASSERT_EQ(map(A, PS, PROT_READ), long(A));
    ASSERT_EQ(map(B, PS, PROT_READ | PROT_EXEC), long(B));
    u.mm.flags |= MMF_HAS_MDWE;
    EXPECT_EQ(mprot(A, PS, PROT_READ | PROT_EXEC), -EACCES);
    EXPECT_EQ(mprot(B, PS, PROT_READ | PROT_EXEC), 0); // exec kept, not added
    EXPECT_EQ(mprot(B, PS, PROT_EXEC), 0);
    EXPECT_EQ(mprot(B, PS, PRW | PROT_EXEC), -EACCES);
    EXPECT_EQ(mprot(A, PS, PRW), 0);
    EXPECT_EQ(view(u, A).flags & VM_ACCESS_FLAGS, VM_READ | VM_WRITE);
    EXPECT_EQ(view(u, B).flags & VM_ACCESS_FLAGS, VM_EXEC);
    u.mm.flags &= ~MMF_HAS_MDWE;
}

TEST_F(mprotect_env, the_first_write_right_is_charged_and_given_back_only_without_an_anon_vma)
{
    user_mm u;
    u.use();
    ASSERT_EQ(map(A, 4 * PS, PROT_READ), long(A));
    s64 c0 = vm_memory_committed();
    EXPECT_EQ(view(u, A).flags & VM_ACCOUNT, 0u);
    EXPECT_EQ(mprot(A, 4 * PS, PRW), 0);
    EXPECT_EQ(vm_memory_committed(), c0 + 4);
    EXPECT_NE(view(u, A).flags & VM_ACCOUNT, 0u);
    // Never faulted: read-only again gives the charge back.
    EXPECT_EQ(mprot(A, 4 * PS, PROT_READ), 0);
    EXPECT_EQ(vm_memory_committed(), c0);
    EXPECT_EQ(view(u, A).flags & VM_ACCOUNT, 0u);
    // Writable again, with a page written: the charge stays when it becomes read-only.
    EXPECT_EQ(mprot(A, 4 * PS, PRW), 0);
    touch(u, A, PS);
    EXPECT_NE(area_at(u, A)->anon, nullptr);
    EXPECT_EQ(mprot(A, 4 * PS, PROT_READ), 0);
    EXPECT_EQ(vm_memory_committed(), c0 + 4);
    EXPECT_NE(view(u, A).flags & VM_ACCOUNT, 0u);
    // A second write right on accounted memory charges nothing more.
    EXPECT_EQ(mprot(A, 4 * PS, PRW), 0);
    EXPECT_EQ(vm_memory_committed(), c0 + 4);
}

TEST_F(mprotect_env, the_same_rights_change_nothing_and_a_neighbours_rights_merge)
{
    user_mm u;
    u.use();
    ASSERT_EQ(map(A, 3 * PS, PRW), long(A));
    touch(u, A, 3 * PS);
    EXPECT_EQ(mprot(A + PS, PS, PROT_READ), 0);
    EXPECT_EQ(u.mm.map_count, 3);
    u32 before = u.pte(A + PS);
    EXPECT_EQ(mprot(A + PS, PS, PROT_READ), 0);
    EXPECT_EQ(u.mm.map_count, 3);
    EXPECT_EQ(u.pte(A + PS) & ~_PAGE_HASHPTE, before & ~_PAGE_HASHPTE);
    EXPECT_EQ(mprot(A + PS, PS, PRW), 0);
    EXPECT_EQ(u.mm.map_count, 1);
    EXPECT_EQ(view(u, A), (area_view{A, A + 3 * PS, RW_FLAGS_ANON | VM_ACCOUNT}));
}

// ---- change_protection ----------------------------------------------------------------------

TEST_F(mprotect_env, changed_entries_keep_frame_dirty_accessed_and_special_bits_and_take_the_new_protection)
{
    user_mm u;
    u.use();
    ASSERT_EQ(map(A, 3 * PS, PRW), long(A));
    touch(u, A, 2 * PS);
    ASSERT_EQ(u.fault(A + 2 * PS, FAULT_READ), 0u); // the zero page: a special entry
    u32 old[3];
    for (int i = 0; i < 3; i++)
        old[i] = u.pte(A + i * PS);
    EXPECT_EQ(mprot(A, 3 * PS, PROT_READ), 0);
    u32 prot = area_at(u, A)->page_prot;
    for (int i = 0; i < 3; i++) {
        u32 now = u.pte(A + i * PS);
        EXPECT_EQ(now & ~0x67du & ~_PAGE_HASHPTE, old[i] & ~0x67du & ~_PAGE_HASHPTE) << i;
        EXPECT_EQ(now & 0x67du, prot & 0x67du) << i;
        EXPECT_FALSE(now & _PAGE_RW) << i;
    }
    EXPECT_TRUE(old[0] & _PAGE_DIRTY);
    EXPECT_TRUE(old[2] & _PAGE_SPECIAL);
}

TEST_F(mprotect_env, try_writable_upgrades_exclusive_anonymous_entries_and_leaves_the_rest_read_only)
{
    user_mm u;
    u.use();
    ASSERT_EQ(map(A, 2 * PS, PRW), long(A));
    touch(u, A, PS);
    ASSERT_EQ(u.fault(A + PS, FAULT_READ), 0u); // the zero page
    EXPECT_EQ(mprot(A, 2 * PS, PROT_READ), 0);
    EXPECT_FALSE(u.pte(A) & _PAGE_RW);
    EXPECT_EQ(mprot(A, 2 * PS, PRW), 0);
    // The exclusive page is writable at once: the next store takes no fault.
    EXPECT_EQ(u.pte(A) & 0x404u, 0x404u);
    // A user store through the address space's tables with no fault handler: a fault would
    // fail the copy.
    unsigned long saved_pgdir = current->thread.pgdir;
    hosted_fault_handler_t saved_handler = hosted_page_fault_handler;
    current->thread.pgdir = reinterpret_cast<unsigned long>(u.mm.pgd);
    hosted_page_fault_handler = nullptr;
    u32 word = 0x1234;
    unsigned long left = copy_to_user(reinterpret_cast<void *>(A + 8), &word, 4);
    hosted_page_fault_handler = saved_handler;
    current->thread.pgdir = saved_pgdir;
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(static_cast<u32 *>(u.page_of(A))[2], 0x1234u);
    // The zero page stays read-only until a write fault copies it.
    EXPECT_FALSE(u.pte(A + PS) & _PAGE_RW);
    EXPECT_EQ(pte_pfn(u.pte(A + PS)), zero_pfn);
}

TEST_F(mprotect_env, a_shared_area_may_upgrade_dirty_entries_only)
{
    user_mm u;
    u.use();
    vm_area_struct *shared = u.add(B, B + PS, VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE);
    ASSERT_NE(shared, nullptr);
    const u32 clean = 0x12345000 | _PAGE_PRESENT | _PAGE_READ | _PAGE_ACCESSED;
    EXPECT_TRUE(can_change_pte_writable(shared, B, clean | _PAGE_DIRTY));
    EXPECT_FALSE(can_change_pte_writable(shared, B, clean));
    // A private area's entry of the zero page is not an exclusive anonymous page.
    ASSERT_EQ(map(A, PS, PRW), long(A));
    ASSERT_EQ(u.fault(A, FAULT_READ), 0u);
    EXPECT_FALSE(can_change_pte_writable(area_at(u, A), A, u.pte(A)));
    touch(u, A, PS);
    EXPECT_TRUE(can_change_pte_writable(area_at(u, A), A, u.pte(A)));
    // An area without the write right is a caller's mistake: a warning, and no.
    warn_capture w;
    ASSERT_EQ(mprot(A, PS, PROT_READ), 0);
    EXPECT_FALSE(can_change_pte_writable(area_at(u, A), A, u.pte(A)));
    EXPECT_EQ(w.traps, 1);
}

TEST_F(mprotect_env, a_writable_migration_entry_becomes_a_readable_one)
{
    user_mm u;
    u.use();
    ASSERT_EQ(map(A, 3 * PS, PRW), long(A));
    touch(u, A, PS);
    page *anon = pfn_to_page(pte_pfn(u.pte(A)));
    page *other = alloc_page(GFP_KERNEL);
    ASSERT_NE(other, nullptr);
    u32 *ptep = pte_offset_kernel(&u.mm.pgd[A >> PGDIR_SHIFT], A);
    const u32 young = SWP_MIG_YOUNG;
    ptep[1] = softleaf_to_pte(softleaf_mk(SWP_MIGRATION_WRITE, u32(page_to_pfn(anon)) | young), false);
    ptep[2] = softleaf_to_pte(softleaf_mk(SWP_MIGRATION_WRITE, u32(page_to_pfn(other))), false);
    EXPECT_EQ(mprot(A, 3 * PS, PROT_READ), 0);
    softleaf_t e1 = softleaf_from_pte(ptep[1]), e2 = softleaf_from_pte(ptep[2]);
    EXPECT_EQ(softleaf_type(e1), unsigned(SOFTLEAF_MIGRATION_READ_EXCLUSIVE));
    EXPECT_EQ(softleaf_offset(e1), u32(page_to_pfn(anon)) | young);
    EXPECT_EQ(softleaf_type(e2), unsigned(SOFTLEAF_MIGRATION_READ));
    EXPECT_EQ(softleaf_to_pfn(e2), page_to_pfn(other));
    // A readable one is left as it is.
    u32 readable = ptep[2];
    EXPECT_EQ(mprot(A, 3 * PS, PRW), 0);
    EXPECT_EQ(ptep[2], readable);
    ptep[1] = ptep[2] = 0;
    __free_page(other);
}

TEST_F(mprotect_env, a_locked_private_area_made_writable_gets_its_copies_now)
{
    user_mm u;
    u.use();
    ASSERT_EQ(map(A, 3 * PS, PROT_READ, ANON_FIXED | MAP_LOCK_PAGES), long(A));
    // Locked and read-only: populated with the zero page.
    for (unsigned long a = A; a < A + 3 * PS; a += PS)
        ASSERT_EQ(pte_pfn(u.pte(a)), zero_pfn);
    EXPECT_EQ(mprot(A, 3 * PS, PRW), 0);
    for (unsigned long a = A; a < A + 3 * PS; a += PS) {
        u32 e = u.pte(a);
        EXPECT_TRUE(pte_present(e));
        EXPECT_NE(pte_pfn(e), zero_pfn) << std::hex << a;
        EXPECT_TRUE(e & _PAGE_RW) << std::hex << a;
    }
    EXPECT_EQ(u.mm.locked_vm, 3u);
}

} // namespace
