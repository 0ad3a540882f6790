// Resolving faults in areas (handle_mm_fault) and inserting kernel pages (vm_insert_page) on
// the real page allocator and PTE pages: the zero page and fresh pages of anonymous areas,
// write faults on present entries (reuse, copy), areas with a fault operation, the refused flag
// combinations, and the area lookup under the mmap lock.
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <hosted/trap.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/user_mm.h>
#include <tests/shared/warn_capture.h>
#include <vorel/errno.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/slab.h>

#include <gtest/gtest.h>

using namespace vorel;

namespace {

struct faults : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        hosted_mmu_cache_updates = {};
    }
};

constexpr unsigned USER = FAULT_REQ_DEFAULT | FAULT_REQ_USER;
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

bool page_is_zero(const void *p)
{
    auto *w = static_cast<const u32 *>(p);
    for (unsigned i = 0; i < PAGE_SIZE / 4; i++)
        if (w[i])
            return false;
    return true;
}

TEST_F(faults, anonymous_reads_share_the_zero_page_and_writes_get_a_page)
{
    user_mm u;
    ASSERT_NE(u.add(0x10000000, 0x10004000, RW), nullptr);
    // A read: the zero page, read-only and special, the table allocated on the way.
    EXPECT_EQ(u.fault(0x10000010, USER), 0u);
    u32 e = u.pte(0x10000000);
    EXPECT_EQ(pte_pfn(e), zero_pfn);
    EXPECT_EQ(e & 0xfff, 0x115u | _PAGE_SPECIAL);
    EXPECT_EQ(hosted_mmu_cache_updates.calls, 1u);
    EXPECT_EQ(hosted_mmu_cache_updates.address, 0x10000000u);
    // The write that follows replaces it by a zeroed page of its own, writable and dirty.
    EXPECT_EQ(u.fault(0x10000010, USER | FAULT_REQ_WRITE), 0u);
    e = u.pte(0x10000000);
    ASSERT_NE(pte_pfn(e), zero_pfn);
    EXPECT_EQ(e & 0xfff, 0x115u | _PAGE_RW | _PAGE_DIRTY);
    page *pg = pfn_to_page(pte_pfn(e));
    EXPECT_TRUE(PageAnon(pg));
    EXPECT_EQ(page_mapcount_raw(pg), 0);
    lru_add_drain(); // the reference of the local LRU batch
    EXPECT_EQ(page_ref_count(pg), 1);
    EXPECT_TRUE(page_is_zero(u.page_of(0x10000000)));
    EXPECT_EQ(hosted_mmu_cache_updates.calls, 2u);
    // A first write: a page at once.
    EXPECT_EQ(u.fault(0x10002ffc, USER | FAULT_REQ_WRITE), 0u);
    e = u.pte(0x10002000);
    EXPECT_TRUE(pte_present(e) && (e & _PAGE_RW) && pte_pfn(e) != zero_pfn);
    // Another write to the same (writable) page reuses it: the entry only gets its bits.
    static_cast<u32 *>(u.page_of(0x10002000))[5] = 77;
    EXPECT_EQ(u.fault(0x10002014, USER | FAULT_REQ_WRITE), 0u);
    EXPECT_EQ(pte_pfn(u.pte(0x10002000)), pte_pfn(e));
    EXPECT_EQ(static_cast<u32 *>(u.page_of(0x10002000))[5], 77u);
}

TEST_F(faults, a_write_to_a_read_only_anonymous_page_reuses_or_copies_it)
{
    user_mm u;
    ASSERT_NE(u.add(0x10000000, 0x10002000, RW), nullptr);
    ASSERT_EQ(u.fault(0x10000000, USER | FAULT_REQ_WRITE), 0u);
    u32 *pte = pte_offset_kernel(&u.mm.pgd[0x10000000 >> PGDIR_SHIFT], 0x10000000);
    page *pg = pfn_to_page(pte_pfn(*pte));
    static_cast<u32 *>(page_address(pg))[0] = 0x1234;
    // Write-protected while it is the only mapping: reused in place.
    pte_update(pte, _PAGE_RW, 0);
    EXPECT_EQ(u.fault(0x10000000, USER | FAULT_REQ_WRITE), 0u);
    EXPECT_EQ(pfn_to_page(pte_pfn(*pte)), pg);
    EXPECT_TRUE(*pte & _PAGE_RW);
    // Shared with another owner (not exclusive, another reference): copied.
    pte_update(pte, _PAGE_RW, 0);
    pg->flags &= ~(1ul << PG_owner_2);
    get_page(pg);
    EXPECT_EQ(u.fault(0x10000000, USER | FAULT_REQ_WRITE), 0u);
    page *copy = pfn_to_page(pte_pfn(*pte));
    ASSERT_NE(copy, pg);
    EXPECT_EQ(static_cast<u32 *>(page_address(copy))[0], 0x1234u);
    EXPECT_TRUE(*pte & _PAGE_RW);
    EXPECT_EQ(page_ref_count(pg), 1); // the mapping's reference is gone, ours is left
    EXPECT_EQ(page_mapcount_raw(pg), -1);
    // The mapping word stays until the page is freed.
    EXPECT_TRUE(PageAnon(pg));
    put_page(pg); // the last reference: off the LRU list, then freed
}

// The flag combinations handle_mm_fault refuses, and areas it cannot fill.
TEST_F(faults, refused_faults_and_their_results)
{
    user_mm u;
    vm_operations_struct no_fault{};
    ASSERT_NE(u.add(0x10000000, 0x10001000, RW), nullptr);
    ASSERT_NE(u.add(0x20000000, 0x20001000, VM_READ | VM_MAYREAD | VM_MAYWRITE | VM_SHARED | VM_MAYSHARE), nullptr);
    ASSERT_NE(u.add(0x30000000, 0x30001000, VM_READ | VM_MAYREAD | VM_MAYWRITE), nullptr);
    ASSERT_NE(u.add(0x40000000, 0x40001000, VM_READ | VM_MAYREAD), nullptr);
    ASSERT_NE(u.add(0x50000000, 0x50001000, RW | VM_SHARED | VM_MAYSHARE), nullptr);
    ASSERT_NE(u.add(0x60000000, 0x60001000, VM_READ | VM_MAYREAD, &no_fault), nullptr);
    struct refused_case {
        const char *what;
        unsigned long addr;
        unsigned flags;
        vm_fault_t result;
        int warnings;
    } cases[] = {
        {"write with unshare", 0x10000000, USER | FAULT_REQ_WRITE | FAULT_REQ_UNSHARE, VM_FAULT_SEGV, 1},
        {"forced write of a shared area without write", 0x20000000, USER | FAULT_REQ_WRITE, VM_FAULT_SEGV, 1},
        {"write of an area that may never be written", 0x40000000, USER | FAULT_REQ_WRITE, VM_FAULT_SEGV, 1},
        {"shared anonymous memory", 0x50000000, USER, VM_FAULT_BUS_ERROR, 0},
        {"operations without a fault slot, nothing mapped", 0x60000000, USER, VM_FAULT_BUS_ERROR, 0},
        // A forced write (no write, may write, private) is a copy-on-write fault.
        {"forced write of a private area", 0x30000000, USER | FAULT_REQ_WRITE, 0, 0},
        // Unshare of a non-copy-on-write area is a plain read.
        {"unshare of a shared area", 0x20000000, USER | FAULT_REQ_UNSHARE, VM_FAULT_BUS_ERROR, 0},
    };
    for (const refused_case &c : cases) {
        warn_capture w;
        EXPECT_EQ(u.fault(c.addr, c.flags), c.result) << c.what;
        EXPECT_EQ(warn_capture::traps, c.warnings) << c.what;
    }
    // The forced write left a page of the task's own, which the entry keeps read-only.
    u32 e = u.pte(0x30000000);
    EXPECT_TRUE(pte_present(e));
    EXPECT_NE(pte_pfn(e), zero_pfn);
    EXPECT_FALSE(e & _PAGE_RW);
}

// An area whose fault operation hands back a page: mapped for reads, copied for private writes.
page *served_page;
int served;
vm_fault_t serve(vm_fault *vmf)
{
    served++;
    get_page(served_page);
    vmf->page = served_page;
    return 0;
}
vm_fault_t serve_error(vm_fault *) { return VM_FAULT_OOM; }

TEST_F(faults, an_area_with_a_fault_operation_maps_what_it_returns)
{
    served_page = alloc_page(GFP_KERNEL);
    ASSERT_NE(served_page, nullptr);
    static_cast<u32 *>(page_address(served_page))[1] = 0xfeed;
    served = 0;
    vm_operations_struct ops{};
    ops.fault = serve;
    vm_operations_struct failing{};
    failing.fault = serve_error;
    {
        user_mm u;
        ASSERT_NE(u.add(0x10000000, 0x10002000, RW | VM_EXEC, &ops), nullptr);
        ASSERT_NE(u.add(0x20000000, 0x20001000, RW, &failing), nullptr);
        EXPECT_EQ(u.fault(0x10000004, USER), 0u);
        EXPECT_EQ(served, 1);
        u32 e = u.pte(0x10000000);
        EXPECT_EQ(pte_pfn(e), page_to_pfn(served_page));
        EXPECT_EQ(e & 0xfff, 0x315u); // the area's protection, not writable
        EXPECT_EQ(page_mapcount_raw(served_page), 0);
        EXPECT_EQ(page_ref_count(served_page), 2);
        // A private write gets a copy.
        EXPECT_EQ(u.fault(0x10001004, USER | FAULT_REQ_WRITE), 0u);
        e = u.pte(0x10001000);
        EXPECT_NE(pte_pfn(e), page_to_pfn(served_page));
        EXPECT_TRUE((e & _PAGE_RW) && (e & _PAGE_DIRTY));
        EXPECT_EQ(static_cast<u32 *>(u.page_of(0x10001000))[1], 0xfeedu);
        EXPECT_EQ(page_ref_count(served_page), 2); // the copy's source reference went back
        // The operation's error is the fault's.
        EXPECT_EQ(u.fault(0x20000000, USER), VM_FAULT_OOM);
        EXPECT_EQ(u.pte(0x20000000) & ~_PAGE_HASHPTE, 0u);
    }
    EXPECT_EQ(page_ref_count(served_page), 1);
    __free_page(served_page);
}

TEST_F(faults, vm_insert_page_maps_kernel_pages_only_into_empty_entries)
{
    user_mm u;
    vm_area_struct *vma = u.add(0x10000000, 0x10004000, VM_READ | VM_MAYREAD, &vma_dummy_vm_ops);
    vm_area_struct *shared = u.add(0x20000000, 0x20001000, RW | VM_SHARED | VM_MAYSHARE, &vma_dummy_vm_ops);
    ASSERT_TRUE(vma && shared);
    page *pg = alloc_page(GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    mmap_write_lock(&u.mm);
    EXPECT_EQ(vm_insert_page(vma, 0x10004000, pg), -EFAULT);
    EXPECT_EQ(vm_insert_page(vma, 0x0fff0000, pg), -EFAULT);
    EXPECT_EQ(vm_insert_page(vma, 0x10001000, pg), 0);
    EXPECT_TRUE(vma->flags & VM_MIXEDMAP);
    EXPECT_EQ(u.pte(0x10001000), (page_to_pfn(pg) << PAGE_SHIFT) | 0x115u);
    EXPECT_EQ(page_ref_count(pg), 2);
    EXPECT_EQ(vm_insert_page(vma, 0x10001000, pg), -EBUSY);
    // Pages that may not be mapped: anonymous, typed (slab), the zero page where writes could
    // reach it; the zero page of a read-only area is fine.
    void *obj = kmalloc(64, GFP_KERNEL);
    EXPECT_EQ(vm_insert_page(vma, 0x10002000, virt_to_page(obj)), -EINVAL);
    kfree(obj);
    EXPECT_EQ(vm_insert_page(shared, 0x20000000, pfn_to_page(zero_pfn)), -EINVAL);
    EXPECT_EQ(vm_insert_page(vma, 0x10003000, pfn_to_page(zero_pfn)), 0);
    EXPECT_TRUE(u.pte(0x10003000) & _PAGE_SPECIAL);
    // A page from an anonymous fault.
    mmap_write_unlock(&u.mm);
    ASSERT_NE(u.add(0x30000000, 0x30001000, RW), nullptr);
    ASSERT_EQ(u.fault(0x30000000, USER | FAULT_REQ_WRITE), 0u);
    mmap_write_lock(&u.mm);
    EXPECT_EQ(vm_insert_page(vma, 0x10000000, pfn_to_page(pte_pfn(u.pte(0x30000000)))), -EINVAL);
    EXPECT_EQ(do_munmap(&u.mm, 0x10000000, 0x4000, nullptr), 0);
    mmap_write_unlock(&u.mm);
    EXPECT_EQ(page_ref_count(pg), 1);
    EXPECT_EQ(page_mapcount_raw(pg), -1);
    __free_page(pg);
}

TEST_F(faults, the_area_of_a_fault_is_found_under_the_read_lock)
{
    user_mm u;
    vm_area_struct *a = u.add(0x10000000, 0x10001000, RW);
    vm_area_struct *stack = u.add(0x20000000, 0x20100000, RW | VM_GROWSDOWN);
    ASSERT_NE(stack, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(lock_mm_and_find_vma(&u.mm, 0x10000800, nullptr), a);
    EXPECT_FALSE(down_write_trylock(&u.mm.mmap_lock)); // held for reading
    EXPECT_TRUE(mmap_read_trylock(&u.mm));             // which other readers share
    mmap_read_unlock(&u.mm);
    mmap_read_unlock(&u.mm);
    EXPECT_EQ(atomic_read(&u.mm.mmap_lock.count), 0);
    // Below a stack: the stack grows down to the address, which it then contains.
    EXPECT_EQ(lock_mm_and_find_vma(&u.mm, 0x1ffff800, nullptr), stack);
    EXPECT_EQ(stack->start, 0x1ffff000u);
    EXPECT_FALSE(down_write_trylock(&u.mm.mmap_lock)); // held for reading
    mmap_read_unlock(&u.mm);
    // In a gap below a plain area and above every area: null, no lock held.
    for (unsigned long addr : {0x0ul, 0x10001000ul, 0x20100000ul}) {
        EXPECT_EQ(lock_mm_and_find_vma(&u.mm, addr, nullptr), nullptr) << std::hex << addr;
        EXPECT_EQ(atomic_read(&u.mm.mmap_lock.count), 0) << std::hex << addr;
    }
    // The lock held for writing: a kernel access with no fix-up gives up at once.
    mmap_write_lock(&u.mm);
    pt_regs regs{};
    regs.msr = MSR_KERNEL;
    regs.nip = 0x1234;
    EXPECT_EQ(lock_mm_and_find_vma(&u.mm, 0x10000000, &regs), nullptr);
    mmap_write_unlock(&u.mm);
}

} // namespace
