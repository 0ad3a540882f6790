// Memory locking on the real area tree, fault path, LRU lists and mlock batch: mlock, mlock2,
// munlock, mlockall and munlockall with their limits and errors, the folios they lock and
// unlock (the mlocked bit, the unevictable list and its count, "nr_mlock"), the areas they
// skip, the population errors they translate; and the locked-memory accounting for shared
// memory (user_shm_lock) and for callers that lock pages themselves (__account_locked_vm).
#include "vm_calls.h"

#include <tests/shared/warn_capture.h>
#include <vorel/errno.h>
#include <vorel/lru.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/pgtable.h>
#include <vorel/syscalls.h>
#include <vorel/task.h>
#include <vorel/user_namespace.h>
#include <vorel/vmstat.h>

using namespace vorel;
using namespace vm_calls;

namespace {

// Most tests build a user_mm, make it current with use(), map areas at fixed addresses and call
// the locking syscalls. They then compare three records that have to agree: the area's lock flags,
// mm.locked_vm in pages, and the state of the folios behind the page table with nr_mlock. use()
// has to come before the calls because they act on current->mm. The last two tests call the
// accounting functions directly and check only the counts. A, B and C lie far enough apart that
// areas mapped at different ones never touch or merge.
constexpr unsigned long A = 0x10000000, B = 0x10100000, C = 0x10200000;

using mlock_env = env;

// Reads the page table without faulting and returns null for an absent page. It takes no
// reference, so the pointer is good only while something else, such as the mapping, keeps the
// folio.
folio *folio_at(user_mm &u, unsigned long addr)
{
    u32 e = u.pte(addr);
    return pte_present(e) ? page_folio(pfn_to_page(pte_pfn(e))) : nullptr;
}

// The counter covers the whole system, not one address space, so a test takes a baseline and
// checks the difference.
unsigned long nr_mlock() { return global_zone_page_state(NR_MLOCK); }

TEST_F(mlock_env, mlock_locks_and_populates_the_range_and_munlock_gives_it_back)
{
    user_mm u;
    u.use();
    ASSERT_EQ(map(A, 3 * PS, PRW), long(A));
    unsigned long m0 = nr_mlock();
    // The start rounds down to A and the end, A + PS + 0x10, rounds up to A + 2 * PS.
    EXPECT_EQ(sys_mlock(A + 0x10, PS), 0); // offset 0x10 plus a page: two pages
    EXPECT_EQ(u.mm.locked_vm, 2u);
    // One area cannot be partly locked, so the three-page area is split where the locked range
    // ends.
    EXPECT_EQ(view(u, A).end, A + 2 * PS);
    EXPECT_EQ(view(u, A).flags & VM_LOCKED_MASK, VM_LOCKED);
    EXPECT_EQ(view(u, A + 2 * PS).flags & VM_LOCKED_MASK, 0u);
    for (unsigned long a = A; a < A + 2 * PS; a += PS) {
        folio *f = folio_at(u, a);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(folio_test_mlocked(f));
        EXPECT_TRUE(folio_test_unevictable(f));
    }
    EXPECT_FALSE(pte_present(u.pte(A + 2 * PS)));
    EXPECT_EQ(nr_mlock(), m0 + 2);
    // Looked up before the unlock, which clears the folio's state but leaves the page mapped.
    folio *first = folio_at(u, A);
    EXPECT_EQ(sys_munlock(A, 2 * PS), 0);
    EXPECT_EQ(u.mm.locked_vm, 0u);
    EXPECT_EQ(u.mm.map_count, 1); // merged back
    EXPECT_FALSE(folio_test_mlocked(first));
    EXPECT_FALSE(folio_test_unevictable(first));
    EXPECT_EQ(nr_mlock(), m0);
}

TEST_F(mlock_env, the_locking_calls_refuse_bad_arguments)
{
    user_mm u;
    u.use();
    ASSERT_EQ(map(A, 2 * PS, PRW), long(A));
    ASSERT_EQ(map(A + 3 * PS, PS, PRW), long(A + 3 * PS));
    // A length that wraps when rounded is refused, not taken for 0.
    EXPECT_EQ(sys_mlock(A, 0xfffff001), -ENOMEM);
    // Offset 0x800 plus 0xfffff800 is exactly 0x100000000, which is 0 in 32 bits: here the sum
    // wraps before any rounding.
    EXPECT_EQ(sys_mlock(A + 0x800, 0xfffff800), -ENOMEM);
    EXPECT_EQ(sys_mlock2(A, 0xfffff001, 0), -ENOMEM);
    EXPECT_EQ(sys_munlock(A, 0xfffff001), -ENOMEM);
    EXPECT_EQ(sys_mlock2(A, PS, 0x2), -EINVAL);
    // -1 also contains the valid lazy bit; a known bit does not excuse unknown ones.
    EXPECT_EQ(sys_mlock2(A, PS, -1), -EINVAL);
    EXPECT_EQ(sys_mlock(0x30000000, PS), -ENOMEM); // nothing mapped
    EXPECT_EQ(sys_mlock(0xc0000000, PS), -ENOMEM); // a kernel address
    EXPECT_EQ(sys_mlock(A, 0), 0);
    EXPECT_EQ(u.mm.locked_vm, 0u);
    EXPECT_EQ(view(u, A).flags & VM_LOCKED_MASK, 0u);
    // MLOCKALL_LAZY only qualifies CURRENT or FUTURE, so alone it selects nothing and is refused.
    const int bad_all[] = {0, int(MLOCKALL_LAZY), 0x1, int(MLOCKALL_CURRENT | 0x10000)};
    for (int f : bad_all)
        EXPECT_EQ(sys_mlockall(f), -EINVAL) << f;
    // A refused call must leave the default alone, or later mappings would come out locked.
    EXPECT_EQ(u.mm.def_flags, 0u);
    // A hole: the area before it is locked, and the call says -ENOMEM.
    EXPECT_EQ(sys_mlock(A, 4 * PS), -ENOMEM);
    EXPECT_EQ(view(u, A).flags & VM_LOCKED, VM_LOCKED);
    EXPECT_EQ(view(u, A + 3 * PS).flags & VM_LOCKED, 0u);
    // The failure is not rolled back: the two pages before the hole stay charged until they are
    // unlocked.
    EXPECT_EQ(u.mm.locked_vm, 2u);
    // munlock meets the same hole and reports it, but has already unlocked the area before it.
    EXPECT_EQ(sys_munlock(A, 4 * PS), -ENOMEM);
    EXPECT_EQ(u.mm.locked_vm, 0u);
}

TEST_F(mlock_env, the_memlock_limit_counts_a_locked_range_once)
{
    user_mm u;
    u.use();
    ASSERT_EQ(map(A, 2 * PS, PRW), long(A));
    ASSERT_EQ(map(B, PS, PRW), long(B));
    // With the capability the limit would not apply and the refusals below could not occur.
    without_cap nocap(CAP_IPC_LOCK);
    {
        rlimit_set none(RLIMIT_MEMLOCK, 0);
        // A limit of 0 means no right to lock at all, hence -EPERM; exceeding a nonzero limit
        // gives -ENOMEM.
        EXPECT_EQ(sys_mlock(A, PS), -EPERM);
        EXPECT_EQ(sys_mlockall(int(MLOCKALL_FUTURE)), -EPERM);
    }
    rlimit_set two(RLIMIT_MEMLOCK, 2 * PS);
    EXPECT_EQ(sys_mlock(A, 2 * PS), 0);
    EXPECT_EQ(u.mm.locked_vm, 2u);
    // Beyond the limit over the range already locked: allowed.
    EXPECT_EQ(sys_mlock(A, 2 * PS), 0);
    // 2 pages held plus 2 requested make 4, but the 2 already locked in the range are taken off,
    // leaving 2, which fits.
    EXPECT_EQ(u.mm.locked_vm, 2u);
    // A new range beyond it: refused.
    EXPECT_EQ(sys_mlock(B, PS), -ENOMEM);
    EXPECT_EQ(view(u, B).flags & VM_LOCKED, 0u);
    // mlockall of current areas larger than the limit: refused.
    EXPECT_EQ(sys_mlockall(int(MLOCKALL_CURRENT)), -ENOMEM);
    EXPECT_EQ(sys_munlock(A, 2 * PS), 0);
}

TEST_F(mlock_env, mlock2_lazy_populates_nothing_until_a_page_is_touched)
{
    user_mm u;
    u.use();
    ASSERT_EQ(map(A, 2 * PS, PRW), long(A));
    EXPECT_EQ(sys_mlock2(A, 2 * PS, int(MLOCK_LAZY)), 0);
    EXPECT_EQ(view(u, A).flags & VM_LOCKED_MASK, VM_LOCKED | VM_LOCKONFAULT);
    // The charge covers the whole range at once, although no page is present yet.
    EXPECT_EQ(u.mm.locked_vm, 2u);
    EXPECT_FALSE(pte_present(u.pte(A)));
    EXPECT_FALSE(pte_present(u.pte(A + PS)));
    touch(u, A, PS);
    // Newly faulted folios wait in batches; draining applies the pending work before the folio's
    // state is read.
    lru_add_drain();
    EXPECT_TRUE(folio_test_mlocked(folio_at(u, A)));
    EXPECT_FALSE(pte_present(u.pte(A + PS)));
    // Locking it fully keeps VmLck and drops the lazy bit.
    EXPECT_EQ(sys_mlock(A, 2 * PS), 0);
    EXPECT_EQ(view(u, A).flags & VM_LOCKED_MASK, VM_LOCKED);
    EXPECT_EQ(u.mm.locked_vm, 2u);
}

TEST_F(mlock_env, mlockall_future_changes_only_the_default_and_a_later_mmap_is_locked_and_populated)
{
    user_mm u;
    u.use();
    ASSERT_EQ(map(A, PS, PRW), long(A));
    EXPECT_EQ(sys_mlockall(int(MLOCKALL_FUTURE)), 0);
    EXPECT_EQ(u.mm.def_flags, VM_LOCKED);
    EXPECT_EQ(view(u, A).flags & VM_LOCKED, 0u);
    EXPECT_EQ(u.mm.locked_vm, 0u);
    // The new area takes VM_LOCKED from def_flags, and both its pages are present without being
    // touched.
    ASSERT_EQ(map(B, 2 * PS, PRW), long(B));
    EXPECT_NE(view(u, B).flags & VM_LOCKED, 0u);
    EXPECT_TRUE(pte_present(u.pte(B)) && pte_present(u.pte(B + PS)));
    EXPECT_EQ(u.mm.locked_vm, 2u);
    EXPECT_EQ(sys_mlockall(int(MLOCKALL_FUTURE | MLOCKALL_LAZY)), 0);
    EXPECT_EQ(u.mm.def_flags, VM_LOCKED | VM_LOCKONFAULT);
    // All current areas, then none.
    EXPECT_EQ(sys_mlockall(int(MLOCKALL_CURRENT)), 0);
    // Each call sets the default anew instead of adding to it, so CURRENT without FUTURE clears
    // it.
    EXPECT_EQ(u.mm.def_flags, 0u);
    EXPECT_NE(view(u, A).flags & VM_LOCKED, 0u);
    EXPECT_TRUE(pte_present(u.pte(A)));
    // One page of A plus two of B; B was locked already and is not charged again.
    EXPECT_EQ(u.mm.locked_vm, 3u);
    EXPECT_EQ(sys_munlockall(), 0);
    EXPECT_EQ(u.mm.locked_vm, 0u);
    EXPECT_EQ(view(u, A).flags & VM_LOCKED_MASK, 0u);
    EXPECT_EQ(view(u, B).flags & VM_LOCKED_MASK, 0u);
    EXPECT_FALSE(folio_test_mlocked(folio_at(u, B)));
}

TEST_F(mlock_env, a_folio_in_two_locked_areas_stays_unevictable_until_both_are_unlocked)
{
    user_mm u;
    u.use();
    ASSERT_EQ(map(A, PS, PRW), long(A));
    touch(u, A, PS);
    lru_add_drain();
    folio *f = folio_at(u, A);
    // Read-only, so that locking populates without copying; the child's copy maps the same
    // folio.
    ASSERT_EQ(sys_mprotect(A, PS, PROT_READ), 0);
    mm_struct *child = mm_alloc();
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(dup_mmap(child, &u.mm), 0);
    // The syscalls take their address space from current->mm, so this swaps one in for a single
    // call and restores the old one.
    auto in = [&](mm_struct *mm, auto call) {
        mm_struct *saved = current->mm;
        current->mm = mm;
        long r = call();
        current->mm = saved;
        return r;
    };
    EXPECT_EQ(in(&u.mm, [] { return sys_mlock(A, PS); }), 0);
    EXPECT_EQ(in(child, [] { return sys_mlock(A, PS); }), 0);
    EXPECT_TRUE(folio_test_unevictable(f));
    // The folio counts its locked mappings, one in each address space. The child's munlock takes 2
    // to 1 and changes nothing else; only the step to 0 makes the folio evictable.
    EXPECT_EQ(folio_mlock_count(f), 2u);
    EXPECT_EQ(in(child, [] { return sys_munlock(A, PS); }), 0);
    EXPECT_TRUE(folio_test_unevictable(f));
    EXPECT_TRUE(folio_test_mlocked(f));
    EXPECT_EQ(folio_mlock_count(f), 1u);
    EXPECT_EQ(in(&u.mm, [] { return sys_munlock(A, PS); }), 0);
    EXPECT_FALSE(folio_test_unevictable(f));
    EXPECT_FALSE(folio_test_mlocked(f));
    EXPECT_EQ(folio_at(u, A), f);
    mmput(child);
}

// A fault operation failing as an out-of-memory or a bus error.
vm_fault_t fault_oom(vm_fault *) { return VM_FAULT_OOM; }
vm_fault_t fault_sigbus(vm_fault *) { return VM_FAULT_BUS_ERROR; }

TEST_F(mlock_env, special_areas_are_skipped_and_population_errors_are_translated)
{
    user_mm u;
    u.use();
    constexpr unsigned long RWF = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
    ASSERT_NE(u.add(A, A + PS, RWF | VM_IO), nullptr);
    ASSERT_NE(u.add(B, B + PS, RWF | VM_PFNMAP), nullptr);
    // Skipping an area is not an error: the call returns 0 with nothing flagged or charged.
    EXPECT_EQ(sys_mlock(A, PS), 0);
    EXPECT_EQ(sys_mlock(B, PS), 0);
    EXPECT_EQ(view(u, A).flags & VM_LOCKED, 0u);
    EXPECT_EQ(view(u, B).flags & VM_LOCKED, 0u);
    EXPECT_EQ(u.mm.locked_vm, 0u);
    vm_operations_struct oom{}, sigbus{};
    oom.fault = fault_oom;
    sigbus.fault = fault_sigbus;
    ASSERT_NE(u.add(C, C + PS, RWF, &oom), nullptr);
    ASSERT_NE(u.add(C + 2 * PS, C + 3 * PS, RWF, &sigbus), nullptr);
    // Running out of memory while populating becomes -EAGAIN, and the bus error becomes -ENOMEM,
    // so -ENOMEM from mlock does not mean memory ran out.
    EXPECT_EQ(sys_mlock(C, PS), -EAGAIN);
    EXPECT_EQ(sys_mlock(C + 2 * PS, PS), -ENOMEM);
}

// ---- Locked-memory accounting ----------------------------------------------------------------

TEST_F(mlock_env, user_shm_lock_refuses_beyond_the_limit_and_takes_its_pages_back)
{
    without_cap nocap(CAP_IPC_LOCK);
    rlimit_set two(RLIMIT_MEMLOCK, 2 * PS);
    ucounts *uc = task_ucounts(current);
    // The charge goes to the user's counts, not to an mm. With a limit of two pages, the first
    // lock below fits only if this baseline is 0.
    long n0 = get_rlimit_value(uc, UCOUNT_RLIMIT_MEMLOCK);
    EXPECT_TRUE(user_shm_lock(PS + 1, uc)); // two pages
    EXPECT_EQ(get_rlimit_value(uc, UCOUNT_RLIMIT_MEMLOCK), n0 + 2);
    // One byte rounds up to a third page; the refused charge is undone, so the count stays at n0 +
    // 2.
    EXPECT_FALSE(user_shm_lock(1, uc));
    EXPECT_EQ(get_rlimit_value(uc, UCOUNT_RLIMIT_MEMLOCK), n0 + 2);
    EXPECT_FALSE(user_shm_lock(0xffffffff, uc)); // charged in full, not wrapped to nothing
    EXPECT_EQ(get_rlimit_value(uc, UCOUNT_RLIMIT_MEMLOCK), n0 + 2);
    // Takes the same byte size as the lock, so that it rounds to the same two pages.
    user_shm_unlock(PS + 1, uc);
    EXPECT_EQ(get_rlimit_value(uc, UCOUNT_RLIMIT_MEMLOCK), n0);
    {
        rlimit_set unlimited(RLIMIT_MEMLOCK, RLIM_INFINITY);
        EXPECT_TRUE(user_shm_lock(64 * PS, uc));
        user_shm_unlock(64 * PS, uc);
    }
    EXPECT_EQ(get_rlimit_value(uc, UCOUNT_RLIMIT_MEMLOCK), n0);
}

TEST_F(mlock_env, account_locked_vm_refuses_past_the_limit_unless_bypassed_and_warns_once_below_0)
{
    user_mm u;
    // The capability is still held here, yet the limit applies: __account_locked_vm goes by its
    // last argument, and only account_locked_vm looks at the capability.
    rlimit_set two(RLIMIT_MEMLOCK, 2 * PS);
    mmap_write_lock(&u.mm);
    EXPECT_EQ(__account_locked_vm(&u.mm, 2, true, current, false), 0);
    EXPECT_EQ(__account_locked_vm(&u.mm, 1, true, current, false), -ENOMEM);
    // 2 + 0xffffffff wraps to 1 in 32 bits, which would pass a plain comparison with the limit.
    EXPECT_EQ(__account_locked_vm(&u.mm, 0xffffffff, true, current, false), -ENOMEM);
    EXPECT_EQ(u.mm.locked_vm, 2u);
    EXPECT_EQ(__account_locked_vm(&u.mm, 1, true, current, true), 0);
    EXPECT_EQ(u.mm.locked_vm, 3u);
    EXPECT_EQ(__account_locked_vm(&u.mm, 3, false, current, false), 0);
    EXPECT_EQ(u.mm.locked_vm, 0u);
    {
        warn_capture w;
        // The count is already 0, so both calls take off too much; they still return 0, and only
        // the first warns.
        EXPECT_EQ(__account_locked_vm(&u.mm, 1, false, current, false), 0);
        EXPECT_EQ(__account_locked_vm(&u.mm, 1, false, current, false), 0);
        EXPECT_EQ(w.traps, 1);
    }
    // Undoes the excess decrements so that the sums below start from 0.
    u.mm.locked_vm = 0;
    // Released first because account_locked_vm takes this lock itself.
    mmap_write_unlock(&u.mm);
    // The locking form: nothing for no pages or no address space; CAP_IPC_LOCK bypasses.
    EXPECT_EQ(account_locked_vm(nullptr, 5, true), 0);
    EXPECT_EQ(account_locked_vm(&u.mm, 0, true), 0);
    EXPECT_EQ(account_locked_vm(&u.mm, 5, true), 0);
    EXPECT_EQ(u.mm.locked_vm, 5u);
    {
        without_cap nocap(CAP_IPC_LOCK);
        EXPECT_EQ(account_locked_vm(&u.mm, 1, true), -ENOMEM);
    }
    EXPECT_EQ(account_locked_vm(&u.mm, 5, false), 0);
    EXPECT_EQ(u.mm.locked_vm, 0u);
}

} // namespace
