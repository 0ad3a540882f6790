// Memory advice, residency, msync and cross-process copies on the real area tree, fault path,
// page walker, TLB gather and LRU lists of the current task's own address space: the range
// checks and the area walk with its gaps; the flag advices and their refusals; dropping, lazy
// freeing, deactivation and page-out; guard markers with their install retries; population;
// process_madvise over the caller's own process; mincore's residency bytes; msync's flags,
// gaps and the wrapping length; and process_vm_readv/writev with their partial counts.  After
// each call the areas are compared with a model of what the call may have changed.
#include "vm_calls.h"

#include <tests/shared/printk_capture.h>
#include <tests/shared/test_kthread.h>
#include <tests/shared/warn_capture.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/exit.h>
#include <vorel/lru.h>
#include <vorel/mmu_notifier.h>
#include <vorel/page-flags.h>
#include <vorel/pgtable.h>
#include <vorel/pid.h>
#include <vorel/slab.h>
#include <vorel/softleaf.h>
#include <vorel/syscalls.h>
#include <vorel/task.h>
#include <vorel/thread_info.h>
#include <vorel/uaccess.h>
#include <vorel/uio.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vorel;
using namespace vm_calls;

namespace {

// The tests act on a user_mm made current with use(): they map areas at A and B, fill pages with
// touch(), issue a call and then compare the area list, the page table entries and the page
// contents. V is where iovec arrays, residency bytes and small data buffers are placed for calls
// that read or write user memory. Two guard objects adjust the current task while a test runs, and
// fork_child() supplies a second address space for the calls that work on another process.
constexpr unsigned long A = 0x10000000, B = 0x10100000, V = 0x20000000;
// Compared with an entry after _PAGE_HASHPTE is masked out, so that bit may be set or clear
// without failing a check.
constexpr u32 GUARD_PTE = 0x4f8;

// The test task as a user process for the calls that look its address space up through the
// task (process_madvise, process_vm_readv/writev).
struct as_user_process {
    bool was_kthread;
    // The initializer runs before the body, so was_kthread holds the flag as it stood before it is
    // cleared. The destructor can then leave a task alone that never had the flag.
    as_user_process() : was_kthread(current->flags & PF_KTHREAD) { current->flags &= ~PF_KTHREAD; }
    ~as_user_process()
    {
        if (was_kthread)
            current->flags |= PF_KTHREAD;
    }
};

// The user-copy path walks the tables of the address space under test.
struct user_copies {
    unsigned long saved;
    // Declare this after the user_mm it takes. Locals are destroyed in reverse order, so pgdir is
    // put back while the tables of u still exist; the other way round the task would be left
    // pointing at a dead page directory.
    explicit user_copies(user_mm &u) : saved(current->thread.pgdir)
    {
        current->thread.pgdir = reinterpret_cast<unsigned long>(u.mm.pgd);
    }
    ~user_copies() { current->thread.pgdir = saved; }
};

struct madvise_env : env {
    void TearDown() override
    {
        // Some tests set this flag or make a call that sets it. A failed ASSERT returns from the
        // test body before its own clean-up, so the flag is cleared here as well, or the next test
        // would start with a signal apparently pending.
        clear_tsk_thread_flag(current, tif_sigpending);
        env::TearDown();
    }
};

// Every area as (start, end, flags): the model the calls are checked against.
std::vector<area_view> areas(user_mm &u)
{
    // The entries are copied by value under the read lock, in address order, so a snapshot taken
    // before a call stays valid after areas are split, merged or removed and can be compared with
    // a later one.
    std::vector<area_view> out;
    mmap_read_lock(&u.mm);
    VMA_ITERATOR(vmi, &u.mm, 0);
    vm_area_struct *vma;
    for_each_vma(vmi, vma)
        out.push_back({vma->start, vma->end, vma->flags});
    mmap_read_unlock(&u.mm);
    return out;
}

// Gives null for an empty entry and for a guard marker, as neither is present. No reference is
// taken on the folio, so the pointer is good only as long as something else, such as the mapping,
// keeps the folio alive.
folio *folio_at(user_mm &u, unsigned long addr)
{
    u32 e = u.pte(addr);
    return pte_present(e) ? page_folio(pfn_to_page(pte_pfn(e))) : nullptr;
}
// The folio mapped at addr in another address space, or null.
folio *folio_in(mm_struct *mm, unsigned long addr)
{
    // The walk has two levels: the top bits of addr pick the directory entry and
    // pte_offset_kernel() finds the slot in the table it names. A zero directory entry means no
    // table, so e becomes 0, which is not present and ends in null.
    u32 pmd = mm->pgd[addr >> PGDIR_SHIFT];
    u32 e = pmd ? *pte_offset_kernel(&pmd, addr) : 0;
    return pte_present(e) ? page_folio(pfn_to_page(pte_pfn(e))) : nullptr;
}

// Reads through the pointer from page_of() and not through the user-copy path, so it neither
// faults a page in nor depends on pgdir. The address has to have a page behind it, since the
// pointer is dereferenced as it is.
u32 word_at(user_mm &u, unsigned long addr) { return static_cast<u32 *>(u.page_of(addr))[0]; }
// The value depends on the address, so a page that was mixed up with another or replaced by a zero
// page shows up. For A it is 0x10000000 ^ 0x5a5a0000 = 0x4a5a0000, and for the next 4 KiB page
// 0x4a5a1000.
u32 want_word(unsigned long addr) { return u32(addr) ^ 0x5a5a0000; }

// User bytes at addr read and written through the user-copy path, by way of a kernel buffer
// (the copy routines take any address below the user limit for a user one).
std::string user_bytes(unsigned long addr, size_t n)
{
    auto *k = static_cast<char *>(kmalloc(n, GFP_KERNEL));
    // copy_from_user() returns the number of bytes it could not copy, so anything but 0 fails the
    // test here, before the contents are compared.
    EXPECT_EQ(copy_from_user(k, reinterpret_cast<const void *>(addr), n), 0u);
    // Built with an explicit length, because the results compared with it contain zero bytes that
    // would end a C string early.
    std::string s(k, n);
    kfree(k);
    return s;
}
// Returns the number of bytes left uncopied, so 0 is success. The caller has to check it; the
// guard test relies on getting 1 back for a one-byte write that is refused.
unsigned long put_user_bytes(unsigned long addr, const void *data, size_t n)
{
    auto *k = static_cast<char *>(kmalloc(n, GFP_KERNEL));
    memcpy(k, data, n);
    unsigned long left = copy_to_user(reinterpret_cast<void *>(addr), k, n);
    kfree(k);
    return left;
}

TEST_F(madvise_env, range_checks_as_a_table)
{
    user_mm u;
    u.use();
    user_copies uc_u(u);
    ASSERT_EQ(map(A, 2 * PS, PRW), long(A));
    touch(u, A, 2 * PS);
    const auto before = areas(u);
    // With a length of 0 a known advice value gives 0 and has no effect, so this loop tests which
    // values are accepted without needing an area that suits each of them.
    static constexpr int valid[] = {0, 1, 2, 3, 4, 8, 9, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23, 24, 102, 103};
    for (int adv : valid)
        EXPECT_EQ(sys_madvise(A, 0, adv), 0) << adv;
    // Addresses and lengths are 32 bits wide here. 0xfffff001 + 0xfff is 0x100000000, which
    // truncates to 0; that must not pass for the empty range accepted above. 0xfffff000 + 0x2000
    // truncates to 0x1000, an end below the start.
    struct row {
        unsigned long start;
        size_t len;
        int adv;
        long err;
    } rows[] = {
        {A, PS, 5, -EINVAL},
        {A, PS, 25, -EINVAL},
        {A, PS, -1, -EINVAL},
        {A + 1, PS, ADV_DONTNEED, -EINVAL},
        {A, 0xfffff001, ADV_DONTNEED, -EINVAL}, // rounds up to 0
        {0xfffff000, 2 * PS, ADV_DONTNEED, -EINVAL}, // wraps
        {0xc0000000, PS, ADV_DONTNEED, -ENOMEM}, // nothing mapped there
    };
    for (auto &r : rows)
        EXPECT_EQ(sys_madvise(r.start, r.len, r.adv), r.err) << std::hex << r.start << " " << r.len << " " << r.adv;
    // Both checks are needed: dropping pages leaves the area list as it was, so only the words in
    // the pages can show that a refused ADV_DONTNEED did nothing.
    EXPECT_EQ(areas(u), before);
    for (unsigned long a = A; a < A + 2 * PS; a += PS)
        EXPECT_EQ(word_at(u, a), want_word(a)) << "no page was dropped";
}

TEST_F(madvise_env, a_range_over_a_gap_advises_both_areas_and_reports_enomem)
{
    user_mm u;
    u.use();
    user_copies uc_u(u);
    // Counted in pages from A, the areas cover 0-1, 3-4 and 6, which leaves holes at 2 and 5. The
    // first call covers pages 1 to 3, so it meets the end of one area, a hole and the start of the
    // next.
    ASSERT_EQ(map(A, 2 * PS, PRW), long(A));
    ASSERT_EQ(map(A + 3 * PS, 2 * PS, PRW), long(A + 3 * PS));
    ASSERT_EQ(map(A + 6 * PS, PS, PRW), long(A + 6 * PS));
    touch(u, A, 2 * PS);
    touch(u, A + 3 * PS, 2 * PS);
    touch(u, A + 6 * PS, PS);
    // From the middle of the first area to the middle of the second.
    EXPECT_EQ(sys_madvise(A + PS, 3 * PS, ADV_DONTFORK), -ENOMEM);
    // The flags expected of a private read/write mapping. The comparison below masks with these
    // plus VM_DONTCOPY, so another bit in an area's flags does not matter.
    const unsigned long base = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT;
    const std::vector<area_view> want = {
        {A, A + PS, base},
        {A + PS, A + 2 * PS, base | VM_DONTCOPY},
        {A + 3 * PS, A + 4 * PS, base | VM_DONTCOPY},
        {A + 4 * PS, A + 5 * PS, base},
        {A + 6 * PS, A + 7 * PS, base},
    };
    auto got = areas(u);
    // An ASSERT and not an EXPECT, since the loop after it indexes got by the size of want.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].start, want[i].start) << i;
        EXPECT_EQ(got[i].end, want[i].end) << i;
        EXPECT_EQ(got[i].flags & (base | VM_DONTCOPY), want[i].flags) << i;
    }
    // Dropping over the same gap drops the pages on both sides and only those.
    EXPECT_EQ(sys_madvise(A + PS, 3 * PS, ADV_DONTNEED), -ENOMEM);
    // The walk has to go on after the hole: page 3 is dropped although the call reports -ENOMEM,
    // while pages 0 and 4, in the same areas but outside the range, keep their words.
    EXPECT_EQ(u.pte(A + PS), 0u);
    EXPECT_EQ(u.pte(A + 3 * PS), 0u);
    EXPECT_EQ(word_at(u, A), want_word(A));
    EXPECT_EQ(word_at(u, A + 4 * PS), want_word(A + 4 * PS));
    // Ending in a gap, and starting in one below every area.
    EXPECT_EQ(sys_madvise(A + 4 * PS, 2 * PS, ADV_NORMAL), -ENOMEM);
    // The call above covers pages 4 and 5, of which 5 is a hole. This one lies wholly below A,
    // where there is no area at all.
    EXPECT_EQ(sys_madvise(A - PS, PS, ADV_NORMAL), -ENOMEM);
    // The flag goes again and the pieces merge back.
    EXPECT_EQ(sys_madvise(A, 5 * PS, ADV_DOFORK), -ENOMEM);
    got = areas(u);
    // The five pieces are down to three: pages 0-1, 3-4 and 6. The hole at page 2 keeps the first
    // two from becoming one, although their flags are equal again.
    ASSERT_EQ(got.size(), 3u);
    // The expected entry borrows the flags from the result itself, so this line checks the bounds
    // only; the flag that matters is tested on the next one.
    EXPECT_EQ(got[0], (area_view{A, A + 2 * PS, got[0].flags}));
    EXPECT_FALSE(got[0].flags & VM_DONTCOPY);
}

TEST_F(madvise_env, flag_advices_as_a_table)
{
    const vm_operations_struct file_like_ops = {};
    // For a row that succeeds, the advised page must end up with the starting flags less clear,
    // plus set. The "random" row starts with VM_SEQ_READ and so must give the read/write flags
    // with VM_RAND_READ in its place. In rows with an error, set and clear are not looked at.
    struct row {
        const char *what;
        unsigned long extra; // area flags besides read/write
        bool with_ops;       // an area with operations (not plain anonymous)
        int adv;
        int err;
        unsigned long set, clear;
    } rows[] = {
        {"normal", VM_SEQ_READ | VM_RAND_READ, false, ADV_NORMAL, 0, 0, VM_SEQ_READ | VM_RAND_READ},
        {"random", VM_SEQ_READ, false, ADV_RANDOM, 0, VM_RAND_READ, VM_SEQ_READ},
        {"sequential", VM_RAND_READ, false, ADV_SEQUENTIAL, 0, VM_SEQ_READ, VM_RAND_READ},
        {"dontfork", 0, false, ADV_DONTFORK, 0, VM_DONTCOPY, 0},
        {"dofork", VM_DONTCOPY, false, ADV_DOFORK, 0, 0, VM_DONTCOPY},
        {"dofork on a special area", VM_DONTCOPY | VM_IO, false, ADV_DOFORK, -EINVAL, 0, 0},
        {"dontdump", 0, false, ADV_DONTDUMP, 0, VM_DONTDUMP, 0},
        {"dodump", VM_DONTDUMP, false, ADV_DODUMP, 0, 0, VM_DONTDUMP},
        {"dodump on a raw-frame area", VM_DONTDUMP | VM_PFNMAP, false, ADV_DODUMP, -EINVAL, 0, 0},
        {"dodump on a droppable area", VM_DONTDUMP | VM_DROPPABLE, false, ADV_DODUMP, -EINVAL, 0, 0},
        {"wipeonfork", 0, false, ADV_WIPEONFORK, 0, VM_WIPEONFORK, 0},
        {"wipeonfork on a shared area", VM_SHARED | VM_MAYSHARE, false, ADV_WIPEONFORK, -EINVAL, 0, 0},
        {"keeponfork", VM_WIPEONFORK, false, ADV_KEEPONFORK, 0, 0, VM_WIPEONFORK},
        {"keeponfork on a droppable area", VM_WIPEONFORK | VM_DROPPABLE, false, ADV_KEEPONFORK, -EINVAL, 0, 0},
        {"dontfork on a special area", VM_IO, false, ADV_DONTFORK, 0, VM_DONTCOPY, 0},
    };
    const unsigned long rw = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
    for (auto &r : rows) {
        // A new address space for each row, so the area can be added at A again and no split from
        // an earlier row is left over.
        user_mm u;
        u.use();
        ASSERT_NE(u.add(A, A + 3 * PS, rw | r.extra, r.with_ops ? &file_like_ops : nullptr), nullptr) << r.what;
        // Only the middle one of three pages is advised. A change therefore has to split the area
        // at both ends, which shows that the neighbours keep their flags.
        EXPECT_EQ(sys_madvise(A + PS, PS, r.adv), r.err) << r.what;
        auto got = areas(u);
        if (r.err) {
            // A refusal has to leave one area with its old bounds and flags; a split made before
            // the refusal was found would show up here as extra areas.
            ASSERT_EQ(got.size(), 1u) << r.what;
            EXPECT_EQ(got[0], (area_view{A, A + 3 * PS, rw | r.extra})) << r.what;
            continue;
        }
        ASSERT_EQ(got.size(), 3u) << r.what << ": the middle page is split off";
        EXPECT_EQ(got[0].flags, rw | r.extra) << r.what;
        EXPECT_EQ(got[1], (area_view{A + PS, A + 2 * PS, ((rw | r.extra) & ~r.clear) | r.set})) << r.what;
        EXPECT_EQ(got[2].flags, rw | r.extra) << r.what;
    }
    // Wipe-on-fork is refused on an area with a file.
    user_mm u;
    u.use();
    user_copies uc_u(u);
    vm_area_struct *vma = u.add(A, A + PS, rw, &file_like_ops);
    ASSERT_NE(vma, nullptr);
    // A zeroed object that only serves to make vma->file non-null. It is a local declared after u,
    // so it is gone before u is torn down.
    struct file fake = {};
    vma->file = &fake;
    EXPECT_EQ(sys_madvise(A, PS, ADV_WIPEONFORK), -EINVAL);
    EXPECT_EQ(sys_madvise(A, PS, ADV_FREE), -EINVAL) << "lazy free of file pages";
    // The pointer is taken out again before the end of the scope, so the teardown of the address
    // space does not meet a file that is no longer there.
    vma->file = nullptr;
}

TEST_F(madvise_env, a_split_that_gets_no_memory_gives_eagain)
{
    user_mm u;
    u.use();
    user_copies uc_u(u);
    ASSERT_EQ(map(A, 3 * PS, PRW), long(A));
    // The limit is on the number of areas. One exists already, so splitting off the middle page
    // would go over it, and the call has to fail with the area still whole and its flag unset.
    // Advice for the whole area changes the flags in place and passes under the same limit.
    sysctl_max_map_count = 1;
    EXPECT_EQ(sys_madvise(A + PS, PS, ADV_DONTFORK), -EAGAIN);
    auto got = areas(u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].flags & VM_DONTCOPY);
    // The whole area needs no split.
    EXPECT_EQ(sys_madvise(A, 3 * PS, ADV_DONTFORK), 0);
    EXPECT_TRUE(areas(u)[0].flags & VM_DONTCOPY);
}

TEST_F(madvise_env, dontneed_drops_pages_and_refuses_locked_areas_unless_asked)
{
    user_mm u;
    u.use();
    user_copies uc_u(u);
    ASSERT_EQ(map(A, 4 * PS, PRW), long(A));
    touch(u, A, 4 * PS);
    // The counter is compared as a difference, so pages counted earlier do not matter: two dropped
    // pages must lower it by exactly 2.
    s64 rss = get_mm_counter(&u.mm, MM_ANONPAGES);
    EXPECT_EQ(sys_madvise(A + PS, 2 * PS, ADV_DONTNEED), 0);
    EXPECT_EQ(u.pte(A + PS), 0u);
    EXPECT_EQ(u.pte(A + 2 * PS), 0u);
    EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), rss - 2);
    EXPECT_EQ(word_at(u, A), want_word(A));
    EXPECT_EQ(word_at(u, A + 3 * PS), want_word(A + 3 * PS));
    // The next access finds a zero-filled page.
    ASSERT_EQ(u.fault(A + PS, FAULT_WRITE), 0u);
    // The old word is want_word(A + PS), which is not zero, so a zero here shows that a new page
    // was mapped and the old one did not come back.
    EXPECT_EQ(word_at(u, A + PS), 0u);

    ASSERT_EQ(sys_mlock(A, 4 * PS), 0);
    // Taken after the lock, so that the comparison below shows the area is still locked, with the
    // same bounds, once ADV_DONTNEED_LOCKED has dropped its page.
    const auto locked = areas(u);
    EXPECT_EQ(sys_madvise(A, PS, ADV_DONTNEED), -EINVAL);
    EXPECT_EQ(sys_madvise(A, PS, ADV_FREE), -EINVAL);
    EXPECT_EQ(word_at(u, A), want_word(A));
    EXPECT_EQ(sys_madvise(A, PS, ADV_DONTNEED_LOCKED), 0);
    EXPECT_EQ(u.pte(A), 0u);
    EXPECT_EQ(areas(u), locked);
    EXPECT_EQ(sys_munlock(A, 4 * PS), 0);
}

TEST_F(madvise_env, lazily_freed_pages_keep_new_writes_and_are_discarded_by_reclaim)
{
    user_mm u;
    u.use();
    user_copies uc_u(u);
    ASSERT_EQ(map(A, 2 * PS, PRW), long(A));
    touch(u, A, 2 * PS);
    // Folios are put on the LRU lists and moved between them in batches. The batches are drained
    // here so the folios are on a list when the advice comes, and again after it so that its
    // effect can be seen in the folio flags.
    lru_add_drain();
    EXPECT_EQ(sys_madvise(A, 2 * PS, ADV_FREE), 0);
    lru_add_drain();
    for (unsigned long a = A; a < A + 2 * PS; a += PS) {
        folio *f = folio_at(u, a);
        ASSERT_NE(f, nullptr);
        EXPECT_FALSE(folio_test_swapbacked(f)) << "lazily freeable";
        EXPECT_FALSE(folio_test_dirty(f));
        // Both bits have to go from the entry. A dirty bit found there later then means a write
        // made after the advice, which is how the two pages are told apart further down.
        EXPECT_FALSE(u.pte(a) & (_PAGE_DIRTY | _PAGE_ACCESSED));
        EXPECT_EQ(word_at(u, a), want_word(a)) << "the data stays until reclaim";
    }
    // The first page is written again: the write marks its entry dirty.
    ASSERT_EQ(u.fault(A, FAULT_WRITE), 0u);
    // The store uses the pointer from page_of() and does not go through the user's entry, so it
    // cannot set the dirty bit checked next; that bit comes from the write fault just before.
    static_cast<u32 *>(u.page_of(A))[0] = 0x1234;
    EXPECT_TRUE(u.pte(A) & _PAGE_DIRTY);
    // Reclaim: the written page keeps its bytes, the untouched one goes without I/O.
    EXPECT_EQ(sys_madvise(A, 2 * PS, ADV_PAGEOUT), 0);
    ASSERT_TRUE(pte_present(u.pte(A)));
    EXPECT_EQ(word_at(u, A), 0x1234u);
    EXPECT_EQ(u.pte(A + PS), 0u) << "freed by reclaim";
    ASSERT_EQ(u.fault(A + PS, FAULT_READ), 0u);
    // Zero bytes show that the discarded contents were not brought back: the page held the
    // non-zero want_word(A + PS) before reclaim.
    EXPECT_EQ(user_bytes(A + PS, 4), std::string(4, '\0'));
}

TEST_F(madvise_env, cold_moves_the_folios_to_the_inactive_lists)
{
    user_mm u;
    u.use();
    user_copies uc_u(u);
    ASSERT_EQ(map(A, 3 * PS, PRW), long(A));
    touch(u, A, 3 * PS);
    lru_add_drain();
    // The folios are made active first. Otherwise finding them inactive after ADV_COLD would prove
    // nothing, and the third page, which is left out of the advice, could not serve as the
    // control.
    for (unsigned long a = A; a < A + 3 * PS; a += PS)
        folio_activate(folio_at(u, a));
    lru_add_drain();
    ASSERT_TRUE(folio_test_active(folio_at(u, A)));
    EXPECT_EQ(sys_madvise(A, 2 * PS, ADV_COLD), 0);
    lru_add_drain();
    for (unsigned long a = A; a < A + 2 * PS; a += PS) {
        folio *f = folio_at(u, a);
        ASSERT_NE(f, nullptr) << "cold keeps the pages mapped";
        EXPECT_FALSE(folio_test_active(f));
        EXPECT_TRUE(folio_test_lru(f));
        EXPECT_TRUE(folio_test_workingset(f));
        EXPECT_FALSE(u.pte(a) & _PAGE_ACCESSED);
        // Deactivation affects reclaim order and the accessed bit, not the contents, so the word
        // must still be there.
        EXPECT_EQ(word_at(u, a), want_word(a));
    }
    EXPECT_TRUE(folio_test_active(folio_at(u, A + 2 * PS))) << "outside the range";
    // Anonymous pages without swap stay where they are when paged out.
    EXPECT_EQ(sys_madvise(A, 3 * PS, ADV_PAGEOUT), 0);
    EXPECT_EQ(word_at(u, A), want_word(A));
    // Locked areas are refused.
    ASSERT_EQ(sys_mlock(A, PS), 0);
    EXPECT_EQ(sys_madvise(A, PS, ADV_COLD), -EINVAL);
    EXPECT_EQ(sys_madvise(A, PS, ADV_PAGEOUT), -EINVAL);
}

TEST_F(madvise_env, guard_markers_zap_fault_survive_dontneed_and_go_on_removal)
{
    user_mm u;
    u.use();
    user_copies uc_u(u);
    ASSERT_EQ(map(A, 4 * PS, PRW), long(A));
    touch(u, A, 4 * PS);
    const auto before = areas(u);
    EXPECT_EQ(sys_madvise(A + PS, 2 * PS, ADV_GUARD_INSTALL), 0);
    // Page 1 held data before the call, so the install has to zap it and then write the marker
    // into the emptied entry.
    EXPECT_EQ(u.pte(A + PS) & ~_PAGE_HASHPTE, GUARD_PTE);
    EXPECT_EQ(u.pte(A + 2 * PS) & ~_PAGE_HASHPTE, GUARD_PTE);
    EXPECT_EQ(word_at(u, A), want_word(A));
    EXPECT_EQ(word_at(u, A + 3 * PS), want_word(A + 3 * PS));
    auto got = areas(u);
    // Markers live in the page table entries. The area is not split for them and is merely flagged
    // as one that may hold some, which sets them apart from protecting the two pages with areas of
    // their own.
    ASSERT_EQ(got.size(), before.size()) << "no area of its own";
    EXPECT_TRUE(got[0].flags & VM_MAYBE_GUARD);
    // Installing again over the markers is a no-op.
    EXPECT_EQ(sys_madvise(A + PS, 2 * PS, ADV_GUARD_INSTALL), 0);
    // Any access is a segmentation fault.
    EXPECT_EQ(u.fault(A + PS, FAULT_READ), VM_FAULT_SEGV);
    EXPECT_EQ(u.fault(A + 2 * PS, FAULT_WRITE), VM_FAULT_SEGV);
    // The result is the count of bytes not copied, so 1 means that the kernel's own copy to the
    // user address is stopped by the marker as well.
    EXPECT_EQ(put_user_bytes(A + PS, "x", 1), 1u);
    // Dropping the range keeps the markers.
    EXPECT_EQ(sys_madvise(A, 4 * PS, ADV_DONTNEED), 0);
    // The range covers ordinary and guarded pages alike: the entries with pages behind them are
    // emptied, those with markers stay.
    EXPECT_EQ(u.pte(A), 0u);
    EXPECT_EQ(u.pte(A + PS) & ~_PAGE_HASHPTE, GUARD_PTE);
    // Removal: the page faults in zero-filled.
    EXPECT_EQ(sys_madvise(A + PS, PS, ADV_GUARD_REMOVE), 0);
    EXPECT_EQ(u.pte(A + PS) & ~_PAGE_HASHPTE, 0u);
    // Only one of the two markers is removed, so the other shows that removal keeps to its range.
    // It is also the marker that munmap has to deal with below.
    EXPECT_EQ(u.pte(A + 2 * PS) & ~_PAGE_HASHPTE, GUARD_PTE);
    ASSERT_EQ(u.fault(A + PS, FAULT_WRITE), 0u);
    EXPECT_EQ(word_at(u, A + PS), 0u);
    // munmap takes the remaining marker with the area; a new mapping there is plain.
    ASSERT_EQ(sys_munmap(A, 4 * PS), 0);
    // If a marker outlived its area, the write fault in the new mapping at the same address would
    // end in VM_FAULT_SEGV.
    EXPECT_EQ(u.pte(A + 2 * PS) & ~_PAGE_HASHPTE, 0u);
    ASSERT_EQ(map(A, 4 * PS, PRW), long(A));
    EXPECT_EQ(u.fault(A + 2 * PS, FAULT_WRITE), 0u);
}

TEST_F(madvise_env, guards_refuse_locked_and_special_areas_but_removal_works_on_locked_ones)
{
    user_mm u;
    u.use();
    user_copies uc_u(u);
    ASSERT_EQ(map(A, 2 * PS, PRW), long(A));
    EXPECT_EQ(sys_madvise(A, PS, ADV_GUARD_INSTALL), 0);
    // Locking one page of the two splits the area, so the refusal below concerns page 1 alone and
    // the marker in page 0 is not disturbed.
    ASSERT_EQ(sys_mlock(A + PS, PS), 0);
    EXPECT_EQ(sys_madvise(A + PS, PS, ADV_GUARD_INSTALL), -EINVAL);
    EXPECT_TRUE(pte_present(u.pte(A + PS))) << "the locked page stays";
    // Now the area with the marker is locked too, which gives removal a locked area to work on.
    // Removing a marker discards no data, unlike an install, which may have to zap pages.
    ASSERT_EQ(sys_mlock2(A, PS, MLOCK_LAZY), 0);
    EXPECT_EQ(sys_madvise(A, PS, ADV_GUARD_REMOVE), 0);
    EXPECT_EQ(u.pte(A) & ~_PAGE_HASHPTE, 0u);
    user_mm w;
    // From here the calls act on w, while uc_u still names the tables of u. That does no harm
    // because these two calls copy no user data.
    w.use();
    ASSERT_NE(w.add(B, B + PS, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_IO), nullptr);
    EXPECT_EQ(sys_madvise(B, PS, ADV_GUARD_INSTALL), -EINVAL);
    EXPECT_EQ(sys_madvise(B, PS, ADV_GUARD_REMOVE), -EINVAL);
}

// A subscriber that maps the page back in after every zap, so the install never finds the
// range empty.
struct repopulate {
    mmu_notifier mn;
    user_mm *u;
    unsigned long addr;
    int zaps;
};
void repopulate_end(mmu_notifier *sub, const mmu_notifier_range *range)
{
    auto *r = container_of(sub, repopulate, mn);
    // Other invalidations are let through without being counted, so zaps stands for the number of
    // times the range was cleared and the page is put back once for each.
    if (range->event != MMU_NOTIFY_CLEAR)
        return;
    r->zaps++;
    vm_area_struct *vma = vma_lookup(&r->u->mm, r->addr);
    ASSERT_NE(vma, nullptr);
    EXPECT_EQ(handle_mm_fault(vma, r->addr, FAULT_WRITE, nullptr), 0u);
}
constexpr mmu_notifier_ops repopulate_ops = {.invalidate_range_end = repopulate_end};

TEST_F(madvise_env, guard_install_gives_the_restart_code_after_three_tries)
{
    user_mm u;
    u.use();
    user_copies uc_u(u);
    ASSERT_EQ(map(A, 2 * PS, PRW), long(A));
    touch(u, A, 2 * PS);
    // Only the second page is put back. The first stays empty after the zap, so the test can tell
    // an install that made partial progress from one that did nothing.
    repopulate r{{}, &u, A + PS, 0};
    r.mn.ops = &repopulate_ops;
    ASSERT_EQ(mmu_notifier_register(&r.mn, &u.mm), 0);
    // Cleared before the call, so that finding the flag set afterwards shows the call set it. With
    // -ERESTARTNOINTR it sends the task through signal handling, from where the system call is
    // started again.
    clear_tsk_thread_flag(current, tif_sigpending);
    EXPECT_EQ(sys_madvise(A, 2 * PS, ADV_GUARD_INSTALL), -ERESTARTNOINTR);
    EXPECT_EQ(-ERESTARTNOINTR, -513);
    // One zap for each try: the callback refills page 1 every time, and after the third the call
    // gives up instead of looping for as long as the interference lasts.
    EXPECT_EQ(r.zaps, 3);
    EXPECT_TRUE(test_tsk_thread_flag(current, tif_sigpending));
    clear_tsk_thread_flag(current, tif_sigpending);
    EXPECT_EQ(u.pte(A) & ~_PAGE_HASHPTE, GUARD_PTE) << "the empty page got its marker";
    // Has to come before the repeat, or the callback would refill the page again, and before r
    // goes out of scope, as the address space would otherwise keep a pointer to it.
    mmu_notifier_unregister(&r.mn, &u.mm);
    // Without the interference the same call completes.
    EXPECT_EQ(sys_madvise(A, 2 * PS, ADV_GUARD_INSTALL), 0);
    EXPECT_EQ(u.pte(A + PS) & ~_PAGE_HASHPTE, GUARD_PTE);
}

TEST_F(madvise_env, populate_faults_every_page_in_and_reports_holes)
{
    user_mm u;
    u.use();
    user_copies uc_u(u);
    ASSERT_EQ(map(A, 4 * PS, PRW), long(A));
    EXPECT_EQ(sys_madvise(A, 4 * PS, ADV_POPULATE_WRITE), 0);
    for (unsigned long a = A; a < A + 4 * PS; a += PS) {
        EXPECT_TRUE(pte_present(u.pte(a))) << std::hex << a;
        // Present is not enough for ADV_POPULATE_WRITE; the entry has to be writable too, so that
        // a later write takes no fault.
        EXPECT_TRUE(u.pte(a) & _PAGE_RW) << std::hex << a;
    }
    ASSERT_EQ(map(B, 2 * PS, PROT_READ), long(B));
    EXPECT_EQ(sys_madvise(B, 2 * PS, ADV_POPULATE_READ), 0);
    EXPECT_TRUE(pte_present(u.pte(B)));
    // The three refusals differ: -EINVAL when the area does not permit the access, -ENOMEM when
    // there is no area, and -EFAULT when the area is suitable but a page in it cannot be faulted
    // in.
    EXPECT_EQ(sys_madvise(B, PS, ADV_POPULATE_WRITE), -EINVAL) << "a read-only area";
    EXPECT_EQ(sys_madvise(B + 2 * PS, PS, ADV_POPULATE_READ), -ENOMEM) << "nothing mapped";
    // A guard page cannot be populated.
    EXPECT_EQ(sys_madvise(A, PS, ADV_GUARD_INSTALL), 0);
    EXPECT_EQ(sys_madvise(A, 2 * PS, ADV_POPULATE_READ), -EFAULT);
    // A fatal signal ends the population.
    ASSERT_EQ(map(B + 4 * PS, 2 * PS, PRW), long(B + 4 * PS));
    // Both steps are needed to imitate a fatal signal: the flag says that something is pending,
    // and the set says that it is SIGKILL.
    sigaddset(&current->pending.signal, SIGKILL);
    set_tsk_thread_flag(current, tif_sigpending);
    EXPECT_EQ(sys_madvise(B + 4 * PS, 2 * PS, ADV_POPULATE_WRITE), -EINTR);
    // The signal is noticed before the first page, so nothing has been faulted in. Both marks are
    // then taken back, or later waits and faults of the test task would see a kill.
    EXPECT_EQ(u.pte(B + 4 * PS), 0u);
    sigdelset(&current->pending.signal, SIGKILL);
    clear_tsk_thread_flag(current, tif_sigpending);
}

// A child process of the test task made by the kernel's fork path, with a copy of the current
// address space; not started until wake_and_reap.
[[noreturn]] int child_exit(void *) { do_exit(0); }
// Returns null if the fork fails, so callers check before they use the result. Since the child
// does not run yet, its address space stays as it was at the fork while a test examines it.
task_struct *fork_child()
{
    // Zero-initialised, so no sharing flag is set and the child gets its own copy of the address
    // space, with the pages shared for copy-on-write.
    kargs args{};
    args.exit_signal = 17; // SIGCHLD
    args.name = "madvise-child";
    args.thread_fn = child_exit;
    task_struct *p = copy_process(nullptr, 0, -1, &args);
    if (IS_ERR(p))
        return nullptr;
    // This extra reference belongs to the caller. It keeps the task structure valid after the
    // child has exited, until wake_and_reap() drops it.
    get_task_struct(p);
    return p;
}
// Lets the child run to its exit and gives up the reference from fork_child(), so p must not be
// used afterwards; the tests that fork call it last. The wait ends after 1000 yields, so a child
// that hangs fails the test and does not block it.
void wake_and_reap(task_struct *p)
{
    wake_up_new_task(p);
    for (int i = 0; i < 1000 && !test_kthread_ended(p); i++)
        yield();
    EXPECT_TRUE(test_kthread_ended(p));
    put_task_struct(p);
}

TEST_F(madvise_env, populate_write_after_fork_copies_every_page)
{
    user_mm parent;
    parent.use();
    user_copies uc_parent(parent);
    as_user_process p;
    ASSERT_EQ(map(A, 3 * PS, PRW), long(A));
    touch(parent, A, 3 * PS);
    task_struct *child = fork_child();
    ASSERT_NE(child, nullptr);
    // The entry is kept as it is right after the fork, to have the shared frame number for the
    // comparison at the end.
    u32 shared = parent.pte(A);
    EXPECT_FALSE(shared & _PAGE_RW) << "write-protected by the copy";
    EXPECT_EQ(sys_madvise(A, 3 * PS, ADV_POPULATE_WRITE), 0);
    for (unsigned long a = A; a < A + 3 * PS; a += PS) {
        EXPECT_TRUE(parent.pte(a) & _PAGE_RW) << std::hex << a;
        EXPECT_EQ(word_at(parent, a), want_word(a));
    }
    // The equal words above do not prove a copy, since the shared page holds them as well. A
    // different frame number does: the parent was moved to its own page and the contents came
    // along.
    EXPECT_NE(pte_pfn(parent.pte(A)), pte_pfn(shared)) << "a private copy";
    wake_and_reap(child);
}

TEST_F(madvise_env, process_vm_reads_and_writes_a_child_and_refuses_one_it_may_not_trace)
{
    user_mm u;
    u.use();
    user_copies uc_u(u);
    as_user_process p;
    ASSERT_EQ(map(A, 2 * PS, PRW), long(A));
    touch(u, A, 2 * PS);
    ASSERT_EQ(map(V, PS, PRW), long(V));
    touch(u, V, PS);
    task_struct *child = fork_child();
    ASSERT_NE(child, nullptr);
    const int pid = int(task_pid_vnr(child));
    // The parent's copy changes; the child's keeps the words of the fork.  (Writes break the
    // sharing fork set up.)
    touch(u, V, PS);
    touch(u, A, PS);
    // Makes the parent's page differ from the child's at the same address, so a read that went to
    // the wrong address space would return 0xabcd and not want_word(A).
    static_cast<u32 *>(u.page_of(A))[0] = 0xabcd;
    iovec vecs[2] = {{reinterpret_cast<void *>(V + 512), 8}, {reinterpret_cast<void *>(A), 8}};
    ASSERT_EQ(put_user_bytes(V, vecs, sizeof(vecs)), 0u);
    // Both vectors sit side by side at V: the first entry describes the local buffer at V + 512,
    // the second the remote range at A. The data lies far enough behind them that a read does not
    // overwrite its own vectors.
    const iovec *local = reinterpret_cast<const iovec *>(V), *remote = local + 1;
    EXPECT_EQ(sys_process_vm_readv(pid, local, 1, remote, 1, 0), 8);
    u32 got;
    memcpy(&got, user_bytes(V + 512, 4).data(), 4);
    EXPECT_EQ(got, want_word(A)) << "the child's page";
    // Into the child: the parent's page stays.
    ASSERT_EQ(put_user_bytes(V + 512, "\x11\x22\x33\x44", 4), 0u);
    EXPECT_EQ(sys_process_vm_writev(pid, local, 1, remote, 1, 0), 8);
    EXPECT_EQ(word_at(u, A), 0xabcdu);
    EXPECT_EQ(sys_process_vm_readv(pid, local, 1, remote, 1, 0), 8);
    memcpy(&got, user_bytes(V + 512, 4).data(), 4);
    // The four bytes 11 22 33 44 read back as a little-endian word are 0x44332211. The local
    // buffer held the same bytes before the read, while the check on A above shows that the write
    // did not land in the parent.
    EXPECT_EQ(got, 0x44332211u);
    {
        // Another user's process, without the capability to trace it: -EPERM.
        cred *n = prepare_creds();
        n->uid = n->euid = n->suid = n->fsuid = 2000;
        const cred *saved = child->real_cred;
        // Both pointers are switched, so the child appears as user 2000 whichever of them is
        // consulted. No reference counts change here.
        child->real_cred = child->cred = n;
        {
            without_cap nocap(CAP_SYS_PTRACE);
            EXPECT_EQ(sys_process_vm_readv(pid, local, 1, remote, 1, 0), -EPERM);
            EXPECT_EQ(sys_process_vm_writev(pid, local, 1, remote, 1, 0), -EPERM);
        }
        // The saved credentials have to be back before put_cred() drops the temporary ones; the
        // child would otherwise go to its exit holding a pointer to credentials it has no
        // reference on.
        child->real_cred = child->cred = saved;
        put_cred(n);
    }
    wake_and_reap(child);
}

TEST_F(madvise_env, process_madvise_advises_the_callers_own_ranges)
{
    user_mm u;
    u.use();
    user_copies uc_u(u);
    as_user_process p;
    ASSERT_EQ(map(A, 6 * PS, PRW), long(A));
    touch(u, A, 6 * PS);
    ASSERT_EQ(map(V, PS, PRW), long(V));
    touch(u, V, PS);
    // Writes a vector to V, over the previous one, and returns its user address. A pointer from an
    // earlier call therefore describes the newest vector.
    auto place = [&](std::vector<iovec> v) {
        EXPECT_EQ(put_user_bytes(V, v.data(), v.size() * sizeof(iovec)), 0u);
        return reinterpret_cast<const iovec *>(V);
    };
    const iovec *vec = place({{reinterpret_cast<void *>(A), u32(PS)},
                              {reinterpret_cast<void *>(A + 2 * PS), u32(PS)},
                              {reinterpret_cast<void *>(A + 4 * PS), u32(2 * PS)}});
    // Each refusal below has one thing wrong: the flags argument, the descriptor, a count of 1025
    // entries, and a vector outside user space. The vector itself names valid ranges, so a missed
    // check would drop pages and fail the test of A further down.
    EXPECT_EQ(sys_process_madvise(PIDFD_SELF_THREAD_GROUP, vec, 3, ADV_DONTNEED, 1), -EINVAL);
    EXPECT_EQ(sys_process_madvise(999, vec, 3, ADV_DONTNEED, 0), -EBADF);
    EXPECT_EQ(sys_process_madvise(PIDFD_SELF_THREAD_GROUP, vec, 1025, ADV_DONTNEED, 0), -EINVAL);
    EXPECT_EQ(sys_process_madvise(PIDFD_SELF_THREAD_GROUP, reinterpret_cast<const iovec *>(0xc0000000), 3,
                                  ADV_DONTNEED, 0),
              -EFAULT);
    EXPECT_EQ(sys_process_madvise(PIDFD_SELF_THREAD_GROUP, vec, 0, ADV_DONTNEED, 0), 0);
    EXPECT_EQ(word_at(u, A), want_word(A)) << "nothing done yet";
    // The result is the number of bytes advised over all ranges: 1 + 1 + 2 pages. The pages in
    // between, 1 and 3, must survive.
    EXPECT_EQ(sys_process_madvise(PIDFD_SELF_THREAD_GROUP, vec, 3, ADV_DONTNEED, 0), long(4 * PS));
    for (unsigned long page : {0ul, 2ul, 4ul, 5ul})
        EXPECT_EQ(u.pte(A + page * PS), 0u) << page;
    for (unsigned long page : {1ul, 3ul})
        EXPECT_EQ(word_at(u, A + page * PS), want_word(A + page * PS)) << page;
    // The second range is refused: the first one's bytes are the result, the third is untouched.
    touch(u, A, 6 * PS);
    vec = place({{reinterpret_cast<void *>(A), u32(PS)},
                 {reinterpret_cast<void *>(A + 2 * PS + 1), u32(PS)},
                 {reinterpret_cast<void *>(A + 4 * PS), u32(PS)}});
    // The second range starts one byte off a page boundary. Since one range has been done by then,
    // the caller gets PS and not the error, and can tell from it where to go on.
    EXPECT_EQ(sys_process_madvise(PIDFD_SELF_THREAD, vec, 3, ADV_DONTNEED, 0), long(PS));
    EXPECT_EQ(u.pte(A), 0u);
    EXPECT_EQ(word_at(u, A + 4 * PS), want_word(A + 4 * PS));
    // A failure in the first range is the result.
    EXPECT_EQ(sys_process_madvise(PIDFD_SELF_THREAD, vec + 1, 1, ADV_DONTNEED, 0), -EINVAL);
}

// Another process's address space (a forked child's): only read-ahead, cold and page-out
// advice, and only with CAP_SYS_NICE.
TEST_F(madvise_env, another_process_takes_only_reclaim_and_readahead_advice_with_the_capability)
{
    user_mm u;
    u.use();
    user_copies uc_u(u);
    as_user_process p;
    ASSERT_EQ(map(A, 2 * PS, PRW), long(A));
    touch(u, A, 2 * PS);
    lru_add_drain();
    // Makes the folio active before the fork, so that the effect of ADV_COLD can be seen on it
    // later, and its absence when the call is refused.
    folio_activate(folio_at(u, A));
    lru_add_drain();
    ASSERT_EQ(map(V, PS, PRW), long(V));
    touch(u, V, PS);
    const std::vector<iovec> ranges = {{reinterpret_cast<void *>(A), u32(PS)}, {reinterpret_cast<void *>(A + PS), u32(PS)}};
    ASSERT_EQ(put_user_bytes(V, ranges.data(), ranges.size() * sizeof(iovec)), 0u);
    task_struct *child = fork_child();
    ASSERT_NE(child, nullptr);
    // Calls process_madvise_task() directly with the child as target, so no descriptor is needed.
    // The vector is imported afresh on each use because the call advances the iterator.
    auto advise = [&](int behavior) {
        iovec iovstack[UIO_FASTIOV], *iov = iovstack;
        iov_iter iter;
        EXPECT_EQ(import_iovec(ITER_DEST, reinterpret_cast<const iovec *>(V), 2, UIO_FASTIOV, &iov, &iter),
                  long(2 * PS));
        long r = process_madvise_task(child, &iter, behavior);
        // The two entries fit iovstack, and import_iovec() then sets iov to null, which kfree()
        // ignores. A longer vector would have left a heap array here to be freed.
        kfree(iov);
        return r;
    };
    folio *shared = folio_in(child->mm, A);
    ASSERT_EQ(shared, folio_at(u, A)) << "shared since the fork";
    // These would drop, change or fill memory of another process, so they are turned down as
    // -EINVAL even though the capability is held at this point.
    for (int adv : {ADV_DONTNEED, ADV_FREE, ADV_NORMAL, ADV_POPULATE_WRITE, ADV_GUARD_INSTALL, ADV_REMOVE})
        EXPECT_EQ(advise(adv), -EINVAL) << adv;
    EXPECT_EQ(folio_in(child->mm, A), shared) << "nothing dropped";
    EXPECT_EQ(advise(25), -EINVAL) << "passes the remote check, refused as a behaviour";
    {
        without_cap nocap(CAP_SYS_NICE);
        EXPECT_EQ(advise(ADV_COLD), -EPERM);
        // The permission check comes before the work: the folio is still active after the refusal.
        EXPECT_TRUE(folio_test_active(shared));
        // The caller's own address space needs no capability.
        iovec iovstack[UIO_FASTIOV], *iov = iovstack;
        iov_iter iter;
        ASSERT_EQ(import_iovec(ITER_DEST, reinterpret_cast<const iovec *>(V), 2, UIO_FASTIOV, &iov, &iter),
                  long(2 * PS));
        // ADV_DONTNEED was refused for the child just above and is accepted here without the
        // capability, as the target is the caller itself.
        EXPECT_EQ(process_madvise_task(current, &iter, ADV_DONTNEED), long(2 * PS));
        kfree(iov);
        EXPECT_EQ(u.pte(A), 0u);
    }
    // The parent dropped its mapping of A in the block above, so the child's mapping of the shared
    // folio is the one left. It is also what keeps the folio alive for the check that follows.
    EXPECT_EQ(advise(ADV_COLD), long(2 * PS));
    lru_add_drain();
    EXPECT_FALSE(folio_test_active(shared)) << "the child's folio deactivated";
    EXPECT_EQ(advise(ADV_WILLNEED), long(2 * PS));
    // The result counts the bytes that were advised, not those reclaimed, so it is the full 2 * PS
    // whether or not a page could be written out.
    EXPECT_EQ(advise(ADV_PAGEOUT), long(2 * PS));
    wake_and_reap(child);
}

TEST_F(madvise_env, mincore_reports_residency_and_refuses_bad_ranges)
{
    user_mm u;
    u.use();
    user_copies uc_u(u);
    ASSERT_EQ(map(A, 4 * PS, PRW), long(A));
    ASSERT_EQ(map(A + 5 * PS, PS, PRW), long(A + 5 * PS));
    ASSERT_EQ(map(V, PS, PRW), long(V));
    touch(u, V, PS);
    // The vector page is touched beforehand and lies apart from the ranges examined, so writing
    // the residency bytes does not change what is reported.
    auto *vec = reinterpret_cast<unsigned char *>(V);
    auto result = [&](size_t n) { return user_bytes(V, n); };
    EXPECT_EQ(sys_mincore(A, 4 * PS, vec), 0);
    EXPECT_EQ(result(4), std::string(4, '\0'));
    touch(u, A + PS, PS);
    touch(u, A + 3 * PS, PS);
    EXPECT_EQ(sys_mincore(A, 4 * PS, vec), 0);
    // One byte for each page, and pages 1 and 3 are the ones touched. The length is given because
    // the literal begins with a zero byte.
    EXPECT_EQ(result(4), std::string("\0\1\0\1", 4));
    // A partial last page counts.
    EXPECT_EQ(sys_mincore(A + PS, PS + 1, vec), 0);
    // A length of PS + 1 rounds up to two pages, so two bytes are written: page 1 is resident and
    // page 2 is not.
    EXPECT_EQ(result(2), std::string("\1\0", 2));
    // Over the gap: the bytes before it are written, then -ENOMEM.
    EXPECT_EQ(put_user_bytes(V, "\x7\x7\x7\x7\x7\x7", 6), 0u);
    EXPECT_EQ(sys_mincore(A, 6 * PS, vec), -ENOMEM);
    // The area ends after page 3, so four bytes are written. The filler 7 in the last two shows
    // that nothing was stored for the hole at page 4 or for page 5 behind it.
    EXPECT_EQ(result(6), std::string("\0\1\0\1\x7\x7", 6));
    // A guard marker reads as a hole.
    EXPECT_EQ(sys_madvise(A + PS, PS, ADV_GUARD_INSTALL), 0);
    EXPECT_EQ(sys_mincore(A, 2 * PS, vec), 0);
    EXPECT_EQ(result(2), std::string("\0\0", 2));
    // The vector needs one byte per page, so two pages at 0xafbfffff also need 0xafc00000, which
    // is no longer a user address. In the row with the long length, A + 0xb0000000 is 0xc0000000,
    // again beyond user space, though the start is mapped.
    struct row {
        const char *what;
        unsigned long start;
        size_t len;
        unsigned char *v;
        long err;
    } rows[] = {
        {"unaligned", A + 1, PS, vec, -EINVAL},
        {"vector in kernel space", A, PS, reinterpret_cast<unsigned char *>(0xc0000000), -EFAULT},
        {"vector running into kernel space", A, 2 * PS, reinterpret_cast<unsigned char *>(0xafbfffff), -EFAULT},
        {"past user space", 0xaf000000, 0x1000000, vec, -ENOMEM},
        {"length past user space", A, 0xb0000000, vec, -ENOMEM},
        {"nothing mapped", 0x30000000, PS, vec, -ENOMEM},
        {"empty", A, 0, vec, 0},
    };
    for (auto &r : rows)
        EXPECT_EQ(sys_mincore(r.start, r.len, r.v), r.err) << r.what;
}

TEST_F(madvise_env, msync_checks_flags_gaps_locked_areas_and_wrapping_lengths)
{
    user_mm u;
    u.use();
    user_copies uc_u(u);
    ASSERT_EQ(map(A, 2 * PS, PRW), long(A));
    ASSERT_EQ(map(A + 3 * PS, PS, PRW), long(A + 3 * PS));
    // 0xfffff001 rounds up to 0 in 32 bits, yet it must give -ENOMEM and not the 0 of an empty
    // range. A + 0xf0000000 wraps to exactly 0, so that end has to be caught as well. In the rows
    // about the gap, page 2 is the hole between pages 0-1 and page 3.
    struct row {
        const char *what;
        unsigned long start;
        size_t len;
        int flags;
        long err;
    } rows[] = {
        {"flag 0x8", A, PS, 0x8, -EINVAL},
        {"async with sync", A, PS, MS_ASYNC | MS_SYNC, -EINVAL},
        {"unaligned", A + 1, PS, MS_SYNC, -EINVAL},
        {"empty", A, 0, MS_SYNC, 0},
        {"a length that wraps when rounded up", A, 0xfffff001, MS_SYNC, -ENOMEM},
        {"the same, asynchronous", A, 0xfffff001, MS_ASYNC, -ENOMEM},
        {"an end past the top", A, 0xf0000000, MS_ASYNC, -ENOMEM},
        {"async over the gap", A, 4 * PS, MS_ASYNC, -ENOMEM},
        {"sync over the gap", A, 4 * PS, MS_SYNC, -ENOMEM},
        {"invalidate over the gap", A, 4 * PS, MS_INVALIDATE, -ENOMEM},
        {"sync of anonymous memory", A, 2 * PS, MS_SYNC, 0},
        {"async and invalidate", A, 2 * PS, MS_ASYNC | MS_INVALIDATE, 0},
        {"nothing mapped", 0x30000000, PS, MS_ASYNC, -ENOMEM},
        {"ending in the gap", A, 3 * PS, MS_SYNC, -ENOMEM},
    };
    for (auto &r : rows)
        EXPECT_EQ(sys_msync(r.start, r.len, r.flags), r.err) << r.what;
    ASSERT_EQ(sys_mlock(A + PS, PS), 0);
    // The range begins in an unlocked area and reaches the locked one at page 1. Only
    // MS_INVALIDATE is refused for it; MS_SYNC over the same range passes.
    EXPECT_EQ(sys_msync(A, 2 * PS, MS_INVALIDATE), -EBUSY);
    EXPECT_EQ(sys_msync(A, 2 * PS, MS_SYNC), 0);
}

TEST_F(madvise_env, process_vm_copies_between_address_ranges_with_partial_counts)
{
    user_mm u;
    u.use();
    user_copies uc_u(u);
    as_user_process p;
    // Remote (in the child): 20 pages with a pattern and a page to write; local: a buffer and
    // the vectors at V.
    ASSERT_EQ(map(A, 20 * PS, PRW), long(A));
    touch(u, A, 20 * PS);
    ASSERT_EQ(map(B, 21 * PS, PRW), long(B));
    touch(u, B, 21 * PS);
    ASSERT_EQ(map(B + 30 * PS, PS, PRW), long(B + 30 * PS));
    touch(u, B + 30 * PS, PS);
    ASSERT_EQ(map(V, PS, PRW), long(V));
    touch(u, V, PS);
    // The fork comes after all the mappings, so the child has the same areas at the same addresses
    // and one set of constants serves for both sides.
    task_struct *child = fork_child();
    ASSERT_NE(child, nullptr);
    const int pid = int(task_pid_vnr(child));
    // The parent's local buffer starts out other than the child's pages.  (Writes break the
    // sharing fork set up.)
    touch(u, V, PS);
    // The child's pages at B keep their old words. In the parent the first words are then set to
    // zero, so the buffer differs from the source.
    touch(u, B, 21 * PS);
    for (unsigned long a = B; a < B + 21 * PS; a += PS)
        static_cast<u32 *>(u.page_of(a))[0] = 0;
    // Several vectors live in the page at V at once: the offsets 0, 64 and 256 keep them apart,
    // and the data to write lies at 512.
    auto place = [&](unsigned long at, std::vector<iovec> v) {
        EXPECT_EQ(put_user_bytes(at, v.data(), v.size() * sizeof(iovec)), 0u);
        return reinterpret_cast<const iovec *>(at);
    };
    // The offset of 100 makes the remote pages straddle page boundaries in the local buffer, so
    // one remote page is copied in two parts. The 20 pages end 100 bytes into the 21st page of B.
    const iovec *local = place(V, {{reinterpret_cast<void *>(B + 100), u32(20 * PS)}});
    const iovec *remote = place(V + 64, {{reinterpret_cast<void *>(A), u32(20 * PS)}});
    EXPECT_EQ(sys_process_vm_readv(pid, local, 1, remote, 1, 1), -EINVAL);
    EXPECT_EQ(sys_process_vm_writev(pid, local, 1, remote, 1, 1), -EINVAL);
    EXPECT_EQ(sys_process_vm_readv(0x7fff, local, 1, remote, 1, 0), -ESRCH);
    // A count of zero on either side is success with nothing copied, unlike a count of 1025, which
    // is refused.
    EXPECT_EQ(sys_process_vm_readv(pid, local, 0, remote, 1, 0), 0);
    EXPECT_EQ(sys_process_vm_readv(pid, local, 1, remote, 0, 0), 0);
    EXPECT_EQ(sys_process_vm_readv(pid, local, 1025, remote, 1, 0), -EINVAL);
    EXPECT_EQ(sys_process_vm_readv(pid, local, 1, remote, 1025, 0), -EINVAL);
    EXPECT_EQ(sys_process_vm_readv(pid, local, 1, reinterpret_cast<const iovec *>(0xc0000000), 1, 0), -EFAULT);
    // A remote range of 20 pages needs the page array from the heap.
    hosted_alloc_faults.fail_kmalloc = true;
    EXPECT_EQ(sys_process_vm_readv(pid, local, 1, remote, 1, 0), -ENOMEM);
    hosted_alloc_faults.fail_kmalloc = false;
    EXPECT_EQ(sys_process_vm_readv(pid, local, 1, remote, 1, 0), long(20 * PS));
    for (unsigned long i = 0; i < 20; i++) {
        u32 got;
        memcpy(&got, user_bytes(B + 100 + i * PS, 4).data(), 4);
        // Page i of the source lands at B + 100 + i * PS. The words differ from page to page, so a
        // page copied twice or out of order would be noticed.
        EXPECT_EQ(got, want_word(A + i * PS)) << i;
    }
    // Sixteen pages fit the array on the stack.
    remote = place(V + 64, {{reinterpret_cast<void *>(A + 4 * PS), u32(16 * PS)}});
    hosted_alloc_faults.fail_kmalloc = true;
    // The call succeeds with kmalloc() failing, which shows that it needed no heap memory for 16
    // pages. The local range is longer than the remote one, so the shorter of the two decides the
    // count.
    EXPECT_EQ(sys_process_vm_readv(pid, local, 1, remote, 1, 0), long(16 * PS));
    hosted_alloc_faults.fail_kmalloc = false;
    // An unmapped remote range: -EFAULT when nothing was copied, else the bytes that were.
    remote = place(V + 64, {{reinterpret_cast<void *>(0x30000000), 16}});
    EXPECT_EQ(sys_process_vm_readv(pid, local, 1, remote, 1, 0), -EFAULT);
    remote = place(V + 64, {{reinterpret_cast<void *>(A + 19 * PS), u32(2 * PS)}});
    EXPECT_EQ(sys_process_vm_readv(pid, local, 1, remote, 1, 0), long(PS)) << "stops at the area's end";
    remote = place(V + 64, {{reinterpret_cast<void *>(A), 8}, {reinterpret_cast<void *>(0x30000000), 8},
                            {reinterpret_cast<void *>(A), 8}});
    // Eight bytes come from the first range and the second fails. The copy stops there: the third
    // range is valid, but its bytes are not added, or the result would be 16.
    EXPECT_EQ(sys_process_vm_readv(pid, local, 1, remote, 3, 0), 8);
    // A local vector in kernel space is refused before anything is copied.
    const iovec *klocal = place(V + 256, {{reinterpret_cast<void *>(0xc0000000), 16}});
    EXPECT_EQ(sys_process_vm_readv(pid, klocal, 1, remote, 1, 0), -EFAULT);
    // writev into the child's page: the parent's copy stays, the child's page is dirtied.
    EXPECT_EQ(put_user_bytes(V + 512, "written", 7), 0u);
    local = place(V + 256, {{reinterpret_cast<void *>(V + 512), 7}});
    remote = place(V + 64, {{reinterpret_cast<void *>(B + 30 * PS + 10), 7}});
    EXPECT_EQ(sys_process_vm_writev(pid, local, 1, remote, 1, 0), 7);
    // The child's page now holds the text, while the parent's page at the same address must not,
    // as the write has to break the sharing left by the fork.
    EXPECT_NE(user_bytes(B + 30 * PS + 10, 7), "written");
    folio *target = folio_in(child->mm, B + 30 * PS);
    ASSERT_NE(target, nullptr);
    // Cleared after the first write has settled which page the child uses, so the dirty flag found
    // after the second write can only come from that write.
    folio_clear_dirty(target);
    EXPECT_EQ(sys_process_vm_writev(pid, local, 1, remote, 1, 0), 7);
    EXPECT_TRUE(folio_test_dirty(target));
    // readv leaves the page clean, and gives the bytes written.
    folio_clear_dirty(target);
    local = place(V + 256, {{reinterpret_cast<void *>(B), 7}});
    EXPECT_EQ(sys_process_vm_readv(pid, local, 1, remote, 1, 0), 7);
    EXPECT_FALSE(folio_test_dirty(target));
    // Read from the child into the parent's own buffer at B, which shows that the text really
    // arrived there and that the read did not need to dirty the source.
    EXPECT_EQ(user_bytes(B, 7), "written");
    wake_and_reap(child);
}

} // namespace
