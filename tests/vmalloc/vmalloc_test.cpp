// vmalloc, vfree, vmap and vrealloc over the real page allocator and the hosted kernel-page
// mappings: sizes, page arrays, the pages' way back, deferred frees from interrupts, failures
// and their cleanup, resizing, the flag fix-up, translation, and misuse that must change nothing.
#include <cstdio>
#include <cstring>

#include "support.h"

#include <tests/shared/wq_env.h>

#include "shared/irq_source.h"

#include <hosted/irq.h>
#include <vorel/memblock.h>
#include <vorel/mmzone.h>
#include <vorel/preempt.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/vmstat.h>
#include <vorel/vsprintf_internal.h>

using namespace vorel;
using namespace vmtest;

namespace {

long vmalloc_pages() { return long(global_node_page_state(NR_VMALLOC)); }

bool all_bytes(const void *p, size_t n, u8 v)
{
    const u8 *b = static_cast<const u8 *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i] != v)
            return false;
    return true;
}

// What a reader can check of the allocator's state without changing it.
struct vm_state {
    // The text holds the areas that are shown, and the lazily freed ones too, so even a change in
    // their order or kind counts as a difference.
    std::string info;
    long lazy, pages, vmalloc;
    std::vector<range> free;
    bool operator==(const vm_state &o) const
    {
        return info == o.info && lazy == o.lazy && pages == o.pages && vmalloc == o.vmalloc && free == o.free;
    }
};
// Collecting the free ranges also checks that list, tree and subtree maxima agree, so each
// snapshot is a consistency check as well as a copy.
vm_state snapshot() { return {vmallocinfo(), atomic_long_read(&vmap_lazy_nr), pages_in_use(), vmalloc_pages(), free_ranges()}; }

} // namespace

TEST_F(vmalloc_env, vmalloc_maps_zeroed_or_written_pages_and_gives_every_page_back)
{
    // A first round brings the page tables and the slab objects the rounds use into being.
    vfree(vmalloc(1u << 20));
    // Without the purge the first round's range would still be waiting as lazily freed, and the
    // counts below would start from an unfinished state.
    purge_all();
    long before = pages_in_use(), vm_before = vmalloc_pages();

    auto *p = static_cast<u8 *>(vmalloc(1u << 20));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(is_vmalloc_addr(p));
    vm_area *area = find_vm_area(p);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->nr_pages, 256u);
    EXPECT_EQ(area->flags, VM_ALLOC);
    // The recorded size includes the guard page, which nr_pages does not count.
    EXPECT_EQ(area->size, (1u << 20) + PAGE_SIZE);
    // 256 page pointers: a 1024-byte array from kmalloc.
    EXPECT_FALSE(is_vmalloc_addr(area->pages));
    EXPECT_EQ(ksize(area->pages), 1024u);
    EXPECT_EQ(vmalloc_pages() - vm_before, 256);
    // The page array does not show here because it comes from a slab that the first round already
    // brought into being.
    EXPECT_EQ(pages_in_use() - before, 256);
    for (unsigned i = 0; i < 256; i++) {
        u32 pte = kernel_pte(reinterpret_cast<unsigned long>(p) + i * PAGE_SIZE);
        // The whole entry is compared, frame and protection together, so a stray bit fails as
        // surely as a wrong page.
        ASSERT_EQ(pte, (page_to_pfn(area->pages[i]) << PAGE_SHIFT) | PAGE_KERNEL_PROT) << i;
        ASSERT_EQ(vmalloc_to_page(p + i * PAGE_SIZE), area->pages[i]);
    }
    EXPECT_EQ(kernel_pte(reinterpret_cast<unsigned long>(p) + (1u << 20)), 0u) << "the guard page";
    ::memset(p, 0x3c, 1u << 20);
    // The bytes were written through the vmalloc address and are read back through the direct map,
    // for one page out of the middle.
    EXPECT_TRUE(all_bytes(page_address(area->pages[17]), PAGE_SIZE, 0x3c)) << "the mapping aliases the pages";

    // One byte over three pages takes a fourth, and the check below covers all of it, past the
    // size asked for.
    auto *z = static_cast<u8 *>(vzalloc(3 * PAGE_SIZE + 1));
    ASSERT_NE(z, nullptr);
    EXPECT_TRUE(all_bytes(z, 4 * PAGE_SIZE, 0));
    vfree(z);
    vfree(p);
    EXPECT_EQ(vmalloc_pages(), vm_before);
    // No purge is asked for here: the pages go back at vfree, while the address range may wait.
    EXPECT_EQ(pages_in_use(), before) << "every page and the array went back";
    // Just the present bit is tested, because a cleared entry may keep its hash-table bit.
    EXPECT_NE(kernel_pte(reinterpret_cast<unsigned long>(p)) & _PAGE_PRESENT, _PAGE_PRESENT) << "entries cleared";
    EXPECT_EQ(vmalloc_to_page(p), nullptr);
    EXPECT_EQ(traps(), 0);
}

TEST_F(vmalloc_env, the_entry_points_use_their_flags_windows_and_alignments)
{
    struct entry_case {
        const char *name;
        void *(*fn)(unsigned long);
        // Compared for equality, so a flag too many fails as well as one missing.
        unsigned long flags;
        bool zeroed;
    };
    const entry_case cases[] = {
        {"vmalloc", vmalloc_noprof, VM_ALLOC, false},
        {"vzalloc", vzalloc_noprof, VM_ALLOC, true},
        {"vmalloc_32", vmalloc_32_noprof, VM_ALLOC, false},
        {"vmalloc_user", vmalloc_user_noprof, VM_ALLOC | VM_USERMAP, true},
        {"vmalloc_32_user", vmalloc_32_user_noprof, VM_ALLOC | VM_USERMAP, true},
        {"vmalloc_array", [](unsigned long n) { return vmalloc_array(n, 1); }, VM_ALLOC, false},
        {"vcalloc", [](unsigned long n) { return vcalloc(n / 8, 8); }, VM_ALLOC, true},
    };
    for (const auto &c : cases) {
        // Dirty pages for the next allocation to get.
        for (int i = 0; i < 4; i++) {
            page *pg = alloc_page(GFP_KERNEL);
            ::memset(page_address(pg), 0xee, PAGE_SIZE);
            __free_page(pg);
        }
        auto *p = static_cast<u8 *>(c.fn(2 * PAGE_SIZE));
        ASSERT_NE(p, nullptr) << c.name;
        vm_area *area = find_vm_area(p);
        ASSERT_NE(area, nullptr) << c.name;
        EXPECT_EQ(area->flags, c.flags) << c.name;
        EXPECT_EQ(reinterpret_cast<unsigned long>(p) % PAGE_SIZE, 0u) << c.name;
        // The contents are checked just for the entry points that promise zeroes; the others may
        // return old bytes.
        if (c.zeroed)
            EXPECT_TRUE(all_bytes(p, 2 * PAGE_SIZE, 0)) << c.name;
        vfree(p);
    }
    // 0x40000000 * 8 is 2^33, which a 32-bit size would cut to 0.
    EXPECT_EQ(vmalloc_array(0x40000000, 8), nullptr) << "count x size overflows";
    // This product is 0x100010000, which would be cut to 0x10000. That is a size that could well
    // be allocated, so a missing overflow check would give a block far too small instead of a
    // failure.
    EXPECT_EQ(vcalloc(0x10000, 0x10001), nullptr);
    EXPECT_EQ(traps(), 0);
}

TEST_F(vmalloc_env, a_zero_size_warns_once_and_a_size_above_ram_is_reported)
{
    EXPECT_EQ(vmalloc(0), nullptr);
    EXPECT_EQ(vmalloc(0), nullptr);
    EXPECT_EQ(traps(), 1) << "one warning for both";
    // One page more than the machine has, the smallest size that the check against RAM must
    // refuse.
    unsigned long size = (totalram_pages() + 1) * PAGE_SIZE;
    test_log::clear();
    EXPECT_EQ(vmalloc(size), nullptr);
    char want[96];
    ::snprintf(want, sizeof(want), "vmalloc error: size %lu, exceeds total pages, mode:0xcc0(GFP_KERNEL)", size);
    EXPECT_NE(test_log::text().find(want), std::string::npos) << test_log::text();
    // The counterpart of the refusal above: a large request below that limit is still served.
    EXPECT_NE(vmalloc(totalram_pages() * PAGE_SIZE / 16), nullptr) << "sizes up to RAM are asked for";
}

// On the host the mapping of a freed area stays until the purge flushes it, as the TLB entry
// would on the console; afterwards an access faults.
TEST_F(vmalloc_env, a_freed_area_stays_readable_until_its_purge)
{
    // Volatile keeps the compiler from dropping the reads below, whose results are not used.
    auto *p = static_cast<volatile u8 *>(vmalloc(2 * PAGE_SIZE));
    ASSERT_NE(p, nullptr);
    p[PAGE_SIZE] = 7;
    vfree(const_cast<u8 *>(p));
    // The page table entry is gone at once; what still allows the access is the hosted mapping,
    // which the purge removes.
    EXPECT_EQ(kernel_pte(reinterpret_cast<unsigned long>(p) + PAGE_SIZE) & _PAGE_PRESENT, 0u);
    (void)p[PAGE_SIZE];
    purge_all();
    // A death test runs its statement in a child process, so this one survives and can try the
    // other page too.
    EXPECT_DEATH((void)p[PAGE_SIZE], "stray access to unmapped kernel address");
    EXPECT_DEATH((void)p[0], "stray access to unmapped kernel address");
}

namespace {

// The handler takes nothing but the register frame, so the pointer to free and its finding pass
// through these two variables.
void *irq_vfree_ptr;
bool irq_was_hard;
void irq_vfree(pt_regs *)
{
    irq_was_hard = in_hardirq();
    vfree(irq_vfree_ptr);
    // The handler has to lower the line itself; while it stays raised the interrupt would be taken
    // again.
    hosted_set_external_level(false);
}

} // namespace

TEST_F(vmalloc_env, vfree_in_an_interrupt_defers_to_the_work)
{
    void *p = vmalloc(3 * PAGE_SIZE);
    ASSERT_NE(p, nullptr);
    // Kept to compare with the lookup after the interrupt: the same record must still be there,
    // not merely some area at that address.
    vm_area *area = find_vm_area(p);
    long vm_before = vmalloc_pages();
    irq_vfree_ptr = p;
    // The worker woken by the interrupt would preempt this task at once.
    preempt_disable();
    test_irq::set_external(irq_vfree);
    hosted_set_external_level(true);
    // The raised line is noticed here, so the handler has run by the time this returns.
    hosted_irq_point();
    test_irq::set_external(nullptr);
    // Checked out here because the handler just records it; without it the test could pass while
    // vfree took its ordinary path.
    EXPECT_TRUE(irq_was_hard);
    EXPECT_EQ(find_vm_area(p), area) << "nothing freed inside the interrupt";
    EXPECT_EQ(vmalloc_pages(), vm_before);
    preempt_enable();
    // Enabling preemption may let the worker run, but this waits until the deferred work is done,
    // so the lookups below cannot come too early.
    wq_test::settle();
    EXPECT_EQ(find_vm_area(p), nullptr);
    EXPECT_EQ(vmalloc_pages(), vm_before - 3);
    // vfree_atomic of NULL does nothing.
    vfree_atomic(nullptr);
    EXPECT_EQ(traps(), 0);
}

TEST_F(vmalloc_env, vrealloc_resizes_in_place_within_the_pages_and_zeroes_what_it_is_asked_to)
{
    // 8000 bytes get two pages, 8192 bytes. The fill below covers them whole, so the 192 bytes
    // past the requested size also have a known value.
    auto *p = static_cast<u8 *>(vmalloc(8000));
    ASSERT_NE(p, nullptr);
    ::memset(p, 0xaa, 8192);
    vm_area *area = find_vm_area(p);
    EXPECT_EQ(area->requested_size, 8000u);

    // Shrinking with zeroing clears the tail up to the old size and keeps the address.
    EXPECT_EQ(vrealloc(p, 6000, GFP_KERNEL | __GFP_ZERO), p);
    EXPECT_TRUE(all_bytes(p, 6000, 0xaa));
    EXPECT_TRUE(all_bytes(p + 6000, 2000, 0));
    EXPECT_TRUE(all_bytes(p + 8000, 192, 0xaa)) << "beyond the old size nothing is touched";
    EXPECT_EQ(area->requested_size, 6000u);

    // Shrinking without zeroing leaves the bytes; growing back with zeroing must clear them.
    ::memset(p, 0xaa, 8192);
    // Now the recorded size is 100 while 8092 old bytes remain behind it. This is the state in
    // which a later growth could expose them.
    EXPECT_EQ(vrealloc(p, 100, GFP_KERNEL), p);
    EXPECT_TRUE(all_bytes(p + 100, 8092, 0xaa));
    EXPECT_EQ(vrealloc(p, 8192, GFP_KERNEL | __GFP_ZERO), p) << "growing within the pages keeps the address";
    EXPECT_TRUE(all_bytes(p, 100, 0xaa));
    EXPECT_TRUE(all_bytes(p + 100, 8092, 0)) << "the bytes between the old and the new size are zeroed";
    EXPECT_EQ(area->requested_size, 8192u);

    // Growing beyond the pages moves the data.
    ::memset(p, 0x11, 8192);
    // Three pages do not fit in two, so a new area is made, the old contents copied and just the
    // added page needs zeroes.
    auto *q = static_cast<u8 *>(vrealloc(p, 3 * PAGE_SIZE, GFP_KERNEL | __GFP_ZERO));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_TRUE(all_bytes(q, 8192, 0x11));
    EXPECT_TRUE(all_bytes(q + 8192, PAGE_SIZE, 0));
    EXPECT_EQ(find_vm_area(p), nullptr) << "the old block is freed";

    // A failed move leaves the block alone.
    hosted_alloc_faults.fail_pages = true;
    // The new area has to be complete before the old one is touched, so a failure here costs
    // nothing but the attempt.
    EXPECT_EQ(vrealloc(q, 100 * PAGE_SIZE, GFP_KERNEL | __GFP_NOWARN), nullptr);
    hosted_alloc_faults.fail_pages = false;
    // The half-built area of the failed attempt is cleaned up by deferred work, which is finished
    // before the block is looked at again.
    wq_test::settle();
    EXPECT_TRUE(all_bytes(q, 8192, 0x11));
    EXPECT_EQ(vrealloc(nullptr, 100, GFP_KERNEL) != nullptr, true) << "NULL allocates";
    // The result is NULL here because the block was freed, not because of a failure.
    EXPECT_EQ(vrealloc(q, 0, GFP_KERNEL), nullptr);
    EXPECT_EQ(find_vm_area(q), nullptr) << "size 0 frees";
    EXPECT_EQ(traps(), 0);
}

TEST_F(vmalloc_env, vrealloc_of_a_bad_block_warns_and_gives_null)
{
    // Saved and set by hand, since the expected warnings contain raw addresses; it is put back
    // after the last of them.
    u8 raw = no_hash_pointers;
    no_hash_pointers = 1;
    void *p = vmalloc(PAGE_SIZE);
    struct bad_case {
        const void *ptr;
        unsigned long align;
        std::string warning;
    };
    char nonexistent[80], misaligned[80];
    ::snprintf(nonexistent, sizeof(nonexistent), "Trying to vrealloc() nonexistent vm area (%08lx)\n", TEST_AREA_LO);
    ::snprintf(misaligned, sizeof(misaligned), "will not reallocate with a bigger alignment (0x%lx)\n", 1ul << 30);
    const bad_case cases[] = {
        {reinterpret_cast<void *>(TEST_AREA_LO), 1, nonexistent},
        {p, 1ul << 30, misaligned},
    };
    for (const auto &c : cases) {
        // Drops anything recorded earlier, so that the comparison sees this case's warning alone.
        warn_capture::take();
        // Neither refusal may free the block: the second case's pointer is used again below.
        EXPECT_EQ(vrealloc_node_align_noprof(c.ptr, 2 * PAGE_SIZE, c.align, GFP_KERNEL, NUMA_NO_NODE), nullptr);
        EXPECT_EQ(warn_capture::take(), c.warning);
    }
    // An area whose recorded size is beyond its pages.
    find_vm_area(p)->requested_size = 2 * PAGE_SIZE;
    // The recorded size is two pages while the area has one, so even a request to shrink is
    // refused: the old size cannot be believed.
    EXPECT_EQ(vrealloc(p, 100, GFP_KERNEL), nullptr);
    char mismatch[80];
    ::snprintf(mismatch, sizeof(mismatch), "vrealloc() has mismatched area vs requested sizes (%08lx)\n",
             reinterpret_cast<unsigned long>(p));
    EXPECT_EQ(warn_capture::take(), mismatch);
    no_hash_pointers = raw;
    // The true size is restored before the area is freed, so the damage done on purpose does not
    // outlive the check.
    find_vm_area(p)->requested_size = PAGE_SIZE;
    vfree(p);
}

TEST_F(vmalloc_env, unsupported_flags_are_removed_with_a_warning)
{
    // The allocation still succeeds: the flag is taken out and the rest of the mask is used.
    void *p = __vmalloc(PAGE_SIZE, GFP_KERNEL | __GFP_COMP);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(warn_capture::take(),
              "Unexpected gfp: 0x40000 (__GFP_COMP). Fixing up to gfp: 0xcc0 (GFP_KERNEL). Fix your code!\n");
    vfree(p);
    void *h = vmalloc_huge(2 * PAGE_SIZE, GFP_KERNEL);
    ASSERT_NE(h, nullptr);
    // The permission for huge mappings stays recorded in the area's flags, even for a request of
    // two small pages.
    EXPECT_EQ(find_vm_area(h)->flags, VM_ALLOC | VM_ALLOW_HUGE_VMAP);
    vfree(h);
    // Counts the flag warning above; the huge variant was silent.
    EXPECT_EQ(traps(), 1);
}

// A page allocator that runs dry part-way: the allocation fails with its report, the half-built
// area is never shown and the cleanup work gives every page back.
TEST_F(vmalloc_env, a_failed_population_is_reported_hidden_and_cleaned_up)
{
    // A first allocation of the same size brings the page tables and records into being, so that
    // the page count afterwards can be compared exactly.
    vfree(vmalloc(64 * PAGE_SIZE));
    purge_all();
    long before = pages_in_use(), vm_before = vmalloc_pages();
    std::string info_before = vmallocinfo();

    test_log::clear();
    // Blocks of two pages at most, and only 19 of them.
    hosted_alloc_faults.pages_max_order = 1;
    // 64 pages need at least 32 blocks of two, so the supply ends part-way, with some pages
    // already in the area that have to be given back.
    hosted_alloc_faults.fail_pages_after = 20;
    // The cleanup's worker would preempt this task as soon as it is woken.
    preempt_disable();
    EXPECT_EQ(vmalloc(64 * PAGE_SIZE), nullptr);
    // The faults are lifted before the worker may run, so the cleanup itself does not meet them.
    hosted_alloc_faults = {};
    EXPECT_NE(test_log::text().find("vmalloc error: size 262144, failed to allocate pages"), std::string::npos);
    EXPECT_EQ(vmallocinfo(), info_before) << "the area is still being populated: hidden";
    preempt_enable();
    wq_test::settle();
    // The order matters: the worker frees the area first, and the purge then takes away the range
    // it left. The other way round, that range would remain as lazily freed.
    purge_all();
    EXPECT_EQ(vmalloc_pages(), vm_before);
    EXPECT_EQ(pages_in_use(), before);

    // No page array: the area (without pages) is freed too.
    hosted_alloc_faults.fail_kmalloc_after = 2;
    EXPECT_EQ(vmalloc(64 * PAGE_SIZE), nullptr);
    hosted_alloc_faults = {};
    wq_test::settle();
    purge_all();
    EXPECT_EQ(pages_in_use(), before);
    // With the area freed and its range purged, the listing must be exactly what it was before
    // both failures.
    EXPECT_EQ(vmallocinfo(), info_before);
}

TEST_F(vmalloc_env, vmap_maps_the_callers_pages_without_execute)
{
    page *pages[3];
    for (auto &pg : pages)
        pg = alloc_page(GFP_KERNEL);
    vunmap(vmap(pages, 3, VM_MAP, PAGE_KERNEL_PROT)); // the page table and the records' slab
    purge_all();
    long before = pages_in_use();
    // Execute is asked for on purpose; the entries checked below must equal the plain kernel
    // protection, without that bit.
    auto *p = static_cast<u8 *>(vmap(pages, 3, VM_MAP, PAGE_KERNEL_PROT | _PAGE_EXEC));
    ASSERT_NE(p, nullptr);
    for (unsigned i = 0; i < 3; i++)
        EXPECT_EQ(kernel_pte(reinterpret_cast<unsigned long>(p) + i * PAGE_SIZE),
                  (page_to_pfn(pages[i]) << PAGE_SHIFT) | PAGE_KERNEL_PROT);
    // Written through the new mapping and read through the direct map: byte 5 of the third page.
    p[2 * PAGE_SIZE + 5] = 0x42;
    EXPECT_EQ(static_cast<u8 *>(page_address(pages[2]))[5], 0x42);
    EXPECT_EQ(find_vm_area(p)->flags, VM_MAP);
    // The area does not count the pages as its own, which is why vunmap leaves them allocated.
    EXPECT_EQ(find_vm_area(p)->nr_pages, 0u);
    vunmap(p);
    EXPECT_EQ(find_vm_area(p), nullptr);
    EXPECT_EQ(pages_in_use(), before) << "the pages stay the caller's";

    // With VM_MAP_PUT_PAGES the area takes the array and vfree frees both.
    auto **arr = static_cast<page **>(kmalloc(sizeof(pages), GFP_KERNEL));
    ::memcpy(arr, pages, sizeof(pages));
    p = static_cast<u8 *>(vmap(arr, 3, VM_MAP | VM_MAP_PUT_PAGES, PAGE_KERNEL_PROT));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(find_vm_area(p)->pages, arr);
    long vm_before = vmalloc_pages();
    vfree(p);
    // The count of vmalloc pages must not drop for pages that were never added to it.
    EXPECT_EQ(vmalloc_pages(), vm_before) << "pages of vmap are not vmalloc's";
    // Three fewer than before, since the area now owned the pages. The local array still names
    // them, so the later calls that pass it have to be refused before anything is mapped.
    EXPECT_EQ(pages_in_use(), before - 3);
    EXPECT_EQ(traps(), 0);

    // Flags vmap refuses or drops; more pages than RAM.
    EXPECT_EQ(vmap(pages, 3, VM_MAP | VM_FLUSH_RESET_PERMS, PAGE_KERNEL_PROT), nullptr);
    EXPECT_EQ(traps(), 1);
    // A fresh page, because the three above have been given back and this mapping is expected to
    // succeed.
    page *one = alloc_page(GFP_KERNEL);
    p = static_cast<u8 *>(vmap(&one, 1, VM_MAP | VM_NO_GUARD, PAGE_KERNEL_PROT));
    ASSERT_NE(p, nullptr);
    // Unlike the refusal before it, this flag is dropped with a warning and the call goes on.
    EXPECT_EQ(traps(), 2);
    EXPECT_EQ(find_vm_area(p)->size, 2 * PAGE_SIZE) << "the guard page is kept";
    vunmap(p);
    __free_page(one);
    EXPECT_EQ(vmap(pages, unsigned(totalram_pages() + 1), VM_MAP, PAGE_KERNEL_PROT), nullptr);
    EXPECT_EQ(vmap(pages, 0, VM_MAP, PAGE_KERNEL_PROT), nullptr);
}

// vfree and vunmap of what is not theirs: a warning, and no tree, page table or counter
// changes.
TEST_F(vmalloc_env, freeing_a_bad_address_warns_and_changes_nothing)
{
    void *live = vmalloc(2 * PAGE_SIZE);
    // Freed without a purge: the range is still held back as lazily freed, but no area can be
    // found at it any more.
    void *freed = vmalloc(PAGE_SIZE);
    vfree(freed);
    page *pages[33];
    for (auto &pg : pages)
        pg = alloc_page(GFP_KERNEL);
    // 33 pages get a range of their own, while two come out of a shared block. Neither has an area
    // record, so vfree must refuse both kinds.
    void *ram = vm_map_ram(pages, 33, NUMA_NO_NODE);
    void *small = vm_map_ram(pages, 2, NUMA_NO_NODE);
    ASSERT_TRUE(live && ram && small);
    // Taken once everything is set up, so that just the bad calls lie between it and the later
    // snapshots.
    vm_state before = snapshot();

    u8 raw = no_hash_pointers;
    no_hash_pointers = 1;
    auto hex = [](const void *p) {
        char b[16];
        ::snprintf(b, sizeof(b), "%08lx", reinterpret_cast<unsigned long>(p));
        return std::string(b);
    };
    // Inside the live area but not on a page border. It draws two warnings, one for the alignment
    // and one for the failed lookup, and the live area must stay.
    const char *unaligned = static_cast<char *>(live) + 8;
    struct bad_case {
        void (*fn)(const void *);
        const void *addr;
        std::string warning;
    };
    const bad_case cases[] = {
        {vfree, unaligned,
         "Trying to vfree() bad address (" + hex(unaligned) + ")\nTrying to vfree() nonexistent vm area (" +
             hex(unaligned) + ")\n"},
        {vfree, freed, "Trying to vfree() nonexistent vm area (" + hex(freed) + ")\n"},
        {vfree, reinterpret_cast<void *>(TEST_AREA_LO), "Trying to vfree() nonexistent vm area (10000000)\n"},
        {vfree, ram, "Trying to vfree() nonexistent vm area (" + hex(ram) + ")\n"},
        {vfree, small, "Trying to vfree() nonexistent vm area (" + hex(small) + ")\n"},
        {vunmap, unaligned,
         "Trying to vfree() bad address (" + hex(unaligned) + ")\nTrying to vunmap() nonexistent vm area (" +
             hex(unaligned) + ")\n"},
        {vunmap, freed, "Trying to vunmap() nonexistent vm area (" + hex(freed) + ")\n"},
        {vunmap, ram, "Trying to vunmap() nonexistent vm area (" + hex(ram) + ")\n"},
    };
    for (const auto &c : cases) {
        warn_capture::take();
        c.fn(c.addr);
        EXPECT_EQ(warn_capture::take(), c.warning);
        // Checked after each case and not once at the end, so a change is tied to the call that
        // made it.
        EXPECT_TRUE(snapshot() == before) << c.warning;
    }
    no_hash_pointers = raw;
    vfree(nullptr);
    vunmap(nullptr);
    EXPECT_TRUE(snapshot() == before);
    // The ranges from vm_map_ram go back with the page counts they were made with, and before the
    // pages themselves are freed.
    vm_unmap_ram(small, 2);
    vm_unmap_ram(ram, 33);
    vfree(live);
    for (auto *pg : pages)
        __free_page(pg);
}

TEST_F(vmalloc_env, vmalloc_to_page_follows_the_page_tables)
{
    auto *p = static_cast<char *>(vmalloc(2 * PAGE_SIZE));
    vm_area *area = find_vm_area(p);
    // Any address within a page gives that page; the offset of 100 is ignored.
    EXPECT_EQ(vmalloc_to_page(p + 100), area->pages[0]);
    EXPECT_EQ(vmalloc_to_page(p + PAGE_SIZE), area->pages[1]);
    EXPECT_EQ(vmalloc_to_pfn(p + PAGE_SIZE), page_to_pfn(area->pages[1]));
    EXPECT_EQ(vmalloc_to_page(p + 2 * PAGE_SIZE), nullptr) << "the guard page";
    EXPECT_EQ(vmalloc_to_page(reinterpret_cast<void *>(VMALLOC_END - PAGE_SIZE)), nullptr) << "no page table";
    // A directory word that is not a page-table address.
    u32 *pmd = pmd_off_k(TEST_AREA_LO);
    *pmd = 0x00001001;
    EXPECT_EQ(vmalloc_to_page(reinterpret_cast<void *>(TEST_AREA_LO)), nullptr);
    *pmd = 0;
    // The one warning comes from the bad directory word. The guard page and the address without a
    // page table gave NULL silently.
    EXPECT_EQ(traps(), 1);
    vfree(p);
}
