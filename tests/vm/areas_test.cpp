// Areas of an address space on the real area cache, maple tree and page allocator: linking and
// lookup, the unmapped-area search of both layouts, special mappings and unmapping.
#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/user_mm.h>
#include <tests/shared/warn_capture.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/rcupdate.h>
#include <vorel/mman.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

using namespace vorel;

namespace {

struct areas : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

TEST_F(areas, lookups_find_the_area_at_or_above_an_address)
{
    user_mm u;
    vm_area_struct *a = u.add(0x10000000, 0x10004000, RW);
    vm_area_struct *b = u.add(0x20000000, 0x20001000, VM_READ);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(u.mm.map_count, 2);
    EXPECT_EQ(a->page_prot, 0x115u); // private writable: read-only until copy-on-write
    EXPECT_EQ(a->pgoff, 0x10000000ul >> PAGE_SHIFT);
    struct {
        unsigned long addr;
        vm_area_struct *find, *lookup, *prev;
    } cases[] = {
        {0x0, a, nullptr, nullptr},
        {0x10000000, a, a, nullptr},
        {0x10003fff, a, a, nullptr},
        {0x10004000, b, nullptr, a}, // an area's end: the next one
        {0x18000000, b, nullptr, a}, // in the gap: the area above it
        {0x20000fff, b, b, a},
        {0x20001000, nullptr, nullptr, b},
    };
    mmap_read_lock(&u.mm);
    for (const auto &c : cases) {
        EXPECT_EQ(find_vma(&u.mm, c.addr), c.find) << std::hex << c.addr;
        EXPECT_EQ(vma_lookup(&u.mm, c.addr), c.lookup) << std::hex << c.addr;
        vm_area_struct *prev = nullptr;
        EXPECT_EQ(find_vma_prev(&u.mm, c.addr, &prev), c.find) << std::hex << c.addr;
        EXPECT_EQ(prev, c.prev) << std::hex << c.addr;
    }
    EXPECT_EQ(find_vma_intersection(&u.mm, 0x10004000, 0x20000000), nullptr);
    EXPECT_EQ(find_vma_intersection(&u.mm, 0x10004000, 0x20000001), b);
    mmap_read_unlock(&u.mm);
    // An overlapping area is refused and the tree keeps the old one.
    EXPECT_EQ(u.add(0x10003000, 0x10005000, RW), nullptr);
    EXPECT_EQ(u.add(0x0fff0000, 0x10000001, RW), nullptr);
    EXPECT_EQ(u.mm.map_count, 2);
}

TEST_F(areas, an_accounted_area_is_charged_and_uncharged)
{
    user_mm u;
    s64 before = vm_memory_committed();
    vm_area_struct *a = u.add(0x10000000, 0x10008000, RW | VM_ACCOUNT);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(vm_memory_committed(), before + 8);
    mmap_write_lock(&u.mm);
    EXPECT_EQ(do_munmap(&u.mm, 0x10002000, 0x1000, nullptr), 0);
    mmap_write_unlock(&u.mm);
    EXPECT_EQ(vm_memory_committed(), before + 7);
    EXPECT_EQ(u.mm.map_count, 2);
}

// The search, with the expected addresses worked out from the layout by hand.
TEST_F(areas, the_unmapped_area_search_of_both_layouts)
{
    struct search_case {
        const char *what;
        bool topdown;
        unsigned long base;
        struct {
            unsigned long start, end, flags;
        } areas[3];
        unsigned long hint, len, flags, expect;
    } cases[] = {
        {"top-down, empty: just below the base", true, 0x80000000, {}, 0, 0x2000, 0, 0x7fffe000},
        {"top-down: below the area under the base", true, 0x80000000, {{0x7fff0000, 0x80000000, RW}}, 0, 0x3000, 0,
         0x7ffed000},
        {"top-down: into a gap that fits", true, 0x80000000,
         {{0x7fff0000, 0x80000000, RW}, {0x7ffe0000, 0x7ffee000, RW}}, 0, 0x2000, 0, 0x7ffee000},
        {"top-down: a gap too small is skipped", true, 0x80000000,
         {{0x7fff0000, 0x80000000, RW}, {0x7ffe0000, 0x7ffef000, RW}}, 0, 0x2000, 0, 0x7ffde000},
        {"a free hint is used", true, 0x80000000, {{0x7fff0000, 0x80000000, RW}}, 0x30000123, 0x1000, 0, 0x30001000},
        {"a hint on an area falls back to the search", true, 0x80000000, {{0x30000000, 0x30004000, RW}}, 0x30001000,
         0x1000, 0, 0x7ffff000},
        {"a hint ending in a stack's guard gap is not used", true, 0x80000000,
         {{0x30200000, 0x30300000, RW | VM_GROWSDOWN}}, 0x30100000, 0x1000, 0, 0x7ffff000},
        {"the stack guard gap is kept free by the search", true, 0x80000000,
         {{0x7ff00000, 0x80000000, RW | VM_GROWSDOWN}}, 0, 0x1000, 0, 0x7fdff000},
        {"MAP_FIXED gives the hint as it is", true, 0x80000000, {{0x30000000, 0x30004000, RW}}, 0x30001000, 0x1000,
         MAP_FIXED, 0x30001000},
        {"nothing below the base: bottom-up from three eighths", true, 0x3000, {}, 0, 0x4000, 0, 0x41e80000},
        {"bottom-up, empty: the base", false, 0x40000000, {}, 0, 0x2000, 0, 0x40000000},
        {"bottom-up: above the area at the base", false, 0x40000000, {{0x40000000, 0x40003000, RW}}, 0, 0x2000, 0,
         0x40003000},
        {"bottom-up: the stack's guard gap", false, 0x40000000, {{0x40100000, 0x40200000, RW | VM_GROWSDOWN}}, 0,
         0x1000, 0, 0x40200000},
        {"longer than the address space", true, 0x80000000, {}, 0, 0xafc01000, 0, (unsigned long)-ENOMEM},
        {"longer than what lies above mmap_min_addr", true, 0x80000000, {}, 0, 0xafc00000, 0,
         (unsigned long)-ENOMEM},
    };
    for (const search_case &c : cases) {
        user_mm u(c.base, c.topdown);
        for (const auto &a : c.areas)
            if (a.end)
                ASSERT_NE(u.add(a.start, a.end, a.flags), nullptr) << c.what;
        u.use();
        mmap_write_lock(&u.mm);
        EXPECT_EQ(__get_unmapped_area(nullptr, c.hint, c.len, 0, c.flags, 0), c.expect) << c.what;
        mmap_write_unlock(&u.mm);
    }
}

// The search over a tree of many levels against a plain model: the free runs between sorted
// areas, the highest that fits below the base (top-down) or the lowest above it (bottom-up).
TEST_F(areas, the_search_over_many_areas_agrees_with_a_model)
{
    struct range {
        unsigned long start, end;
    };
    std::vector<range> used;
    for (unsigned long i = 0; i < 200; i++) {
        unsigned long start = 0x10000000 + i * 0x40000 + (i * 7919 % 16) * PAGE_SIZE;
        used.push_back({start, start + (i * 31 % 8 + 1) * PAGE_SIZE});
    }
    // The lowest (or highest) start of len free bytes inside [low, high), or -ENOMEM.
    auto model = [&](unsigned long low, unsigned long high, unsigned long len, bool topdown) {
        std::vector<range> free;
        unsigned long at = low;
        for (const range &r : used) {
            if (r.start > at)
                free.push_back({at, std::min(r.start, high)});
            at = std::max(at, r.end);
            if (at >= high)
                break;
        }
        if (at < high)
            free.push_back({at, high});
        unsigned long found = (unsigned long)-ENOMEM;
        for (const range &f : free)
            if (f.end > f.start && f.end - f.start >= len) {
                found = topdown ? f.end - len : f.start;
                if (!topdown)
                    break;
            }
        return found;
    };
    for (bool topdown : {true, false}) {
        for (unsigned long base : {0x10000000ul + 150 * 0x40000 + 0x2000, 0x10000000ul + 7 * 0x40000, 0x50000000ul}) {
            user_mm u(base, topdown);
            for (const range &r : used)
                ASSERT_NE(u.add(r.start, r.end, RW), nullptr);
            u.use();
            for (unsigned long len : {0x1000ul, 0x2a000ul, 0x30000ul, 0x3f000ul, 0x50000ul}) {
                unsigned long expect = topdown ? model(PAGE_SIZE, base, len, true) : model(base, user_addr_limit, len, false);
                if (topdown && IS_ERR_VALUE(expect))
                    expect = model(user_addr_limit / 8 * 3, user_addr_limit, len, false);
                mmap_write_lock(&u.mm);
                EXPECT_EQ(__get_unmapped_area(nullptr, 0, len, 0, 0, 0), expect)
                    << (topdown ? "top-down" : "bottom-up") << " base " << std::hex << base << " len " << len;
                mmap_write_unlock(&u.mm);
            }
        }
    }
}

// Special mappings: the pages of the array by page offset, a bus error past its end, the hooks.
struct hook_log {
    static inline int closes, mremaps, faults;
    static inline const vm_special_mapping *mapping;
};

vm_fault_t own_fault(const vm_special_mapping *sm, vm_area_struct *, vm_fault *vmf)
{
    hook_log::faults++;
    hook_log::mapping = sm;
    get_page(sm->pages[1]);
    vmf->page = sm->pages[1]; // every page of the area shows the second page
    return 0;
}
void own_close(const vm_special_mapping *sm, vm_area_struct *) { hook_log::closes++; }
int own_mremap(const vm_special_mapping *, vm_area_struct *) { return ++hook_log::mremaps; }

TEST_F(areas, special_mappings_serve_their_pages_and_never_split)
{
    hook_log::closes = hook_log::mremaps = hook_log::faults = 0;
    page *pages[3] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL), nullptr};
    ASSERT_TRUE(pages[0] && pages[1]);
    static_cast<u32 *>(page_address(pages[0]))[0] = 0xaaaa0000;
    static_cast<u32 *>(page_address(pages[1]))[0] = 0xbbbb1111;
    vm_special_mapping sm{"[test]", pages, nullptr, own_mremap, own_close};
    {
        user_mm u;
        u.use();
        mmap_write_lock(&u.mm);
        vm_area_struct *vma = _install_special_mapping(&u.mm, 0x30000000, 3 * PAGE_SIZE,
                                                       VM_READ | VM_MAYREAD | VM_LOCKED, &sm);
        mmap_write_unlock(&u.mm);
        ASSERT_FALSE(IS_ERR(vma));
        EXPECT_EQ(vma->flags, VM_READ | VM_MAYREAD | VM_DONTEXPAND); // locking dropped
        EXPECT_EQ(vma->page_prot, 0x115u);
        EXPECT_EQ(vma->pgoff, 0u);
        EXPECT_TRUE(vma_is_special_mapping(vma, &sm));
        vm_special_mapping other = sm;
        EXPECT_FALSE(vma_is_special_mapping(vma, &other));
        EXPECT_EQ(u.mm.total_vm, 3u);
        EXPECT_STREQ(vma->ops->name(vma), "[test]");
        // Overlapping another area: -ENOMEM as an error pointer.
        mmap_write_lock(&u.mm);
        EXPECT_EQ(PTR_ERR(_install_special_mapping(&u.mm, 0x30002000, PAGE_SIZE, VM_READ, &sm)), -ENOMEM);
        mmap_write_unlock(&u.mm);

        int refs = page_ref_count(pages[1]);
        EXPECT_EQ(u.fault(0x30001004, FAULT_REQ_DEFAULT | FAULT_REQ_USER), 0u);
        EXPECT_EQ(u.pte(0x30001000) & PTE_RPN_MASK, page_to_pfn(pages[1]) << PAGE_SHIFT);
        EXPECT_EQ(*static_cast<u32 *>(u.page_of(0x30001000)), 0xbbbb1111u);
        EXPECT_EQ(page_ref_count(pages[1]), refs + 1); // the entry holds a reference
        EXPECT_EQ(u.fault(0x30000000, FAULT_REQ_DEFAULT | FAULT_REQ_USER), 0u);
        EXPECT_EQ(*static_cast<u32 *>(u.page_of(0x30000000)), 0xaaaa0000u);
        // The array ends before page offset 2.
        EXPECT_EQ(u.fault(0x30002000, FAULT_REQ_DEFAULT | FAULT_REQ_USER), VM_FAULT_BUS_ERROR);
        EXPECT_EQ(u.pte(0x30002000), 0u);

        // Never split: a hole in the middle is refused and nothing changes.
        mmap_write_lock(&u.mm);
        EXPECT_EQ(do_munmap(&u.mm, 0x30001000, PAGE_SIZE, nullptr), -EINVAL);
        mmap_write_unlock(&u.mm);
        EXPECT_EQ(u.mm.map_count, 1);
        EXPECT_NE(u.pte(0x30001000), 0u);

        // The move hook runs for the owner only.
        EXPECT_EQ(vma->ops->mremap(vma), 1);
        warn_capture w;
        mm_struct *mine = current->mm;
        current->mm = nullptr;
        EXPECT_EQ(vma->ops->mremap(vma), -EFAULT);
        current->mm = mine;
        EXPECT_EQ(warn_capture::traps, 1);

        // A fault hook of the mapping's own serves every page.
        vm_special_mapping hooked{"[hooked]", pages, own_fault, nullptr, nullptr};
        mmap_write_lock(&u.mm);
        vm_area_struct *h = _install_special_mapping(&u.mm, 0x40000000, 2 * PAGE_SIZE, VM_READ, &hooked);
        mmap_write_unlock(&u.mm);
        ASSERT_FALSE(IS_ERR(h));
        EXPECT_EQ(u.fault(0x40000000, FAULT_REQ_DEFAULT), 0u);
        EXPECT_EQ(hook_log::faults, 1);
        EXPECT_EQ(hook_log::mapping, &hooked);
        EXPECT_EQ(*static_cast<u32 *>(u.page_of(0x40000000)), 0xbbbb1111u);

        // Unmapping the whole area runs the close hook once and drops the entries' references.
        mmap_write_lock(&u.mm);
        EXPECT_EQ(do_munmap(&u.mm, 0x30000000, 3 * PAGE_SIZE, nullptr), 0);
        mmap_write_unlock(&u.mm);
        EXPECT_EQ(hook_log::closes, 1);
        EXPECT_EQ(u.pte(0x30001000) & ~_PAGE_HASHPTE, 0u);
        EXPECT_EQ(page_ref_count(pages[1]), refs + 1); // the hooked area still maps it
    }
    EXPECT_EQ(page_ref_count(pages[0]), 1);
    EXPECT_EQ(page_ref_count(pages[1]), 1);
    EXPECT_EQ(page_mapcount_raw(pages[1]), -1);
    __free_page(pages[0]);
    __free_page(pages[1]);
}

// Areas, faults and unmapping once, so that the caches behind them hold their slabs.
void warm_up()
{
    user_mm u;
    u.add(0x10000000, 0x10008000, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
    u.fault(0x10000000, FAULT_REQ_DEFAULT | FAULT_REQ_WRITE);
    mmap_write_lock(&u.mm);
    do_munmap(&u.mm, 0x10003000, 0x1000, nullptr);
    mmap_write_unlock(&u.mm);
}

TEST_F(areas, unmapping_splits_areas_and_frees_their_pages)
{
    warm_up();
    lru_add_drain(); // the warm-up's folio held by the local LRU batch
    // The warm-up's page tables and emptied slabs go after a grace period too: settle them
    // before counting.
    rcu_barrier();
    long in_use = test_kernel::pages_in_use();
    {
        user_mm u;
        vm_area_struct *a = u.add(0x10000000, 0x10008000, RW);
        ASSERT_NE(a, nullptr);
        for (unsigned long p = 0x10000000; p < 0x10008000; p += PAGE_SIZE)
            ASSERT_EQ(u.fault(p, FAULT_REQ_DEFAULT | FAULT_REQ_USER | FAULT_REQ_WRITE), 0u);
        lru_add_drain(); // the faults' folios onto their list: the batch holds no reference
        long mapped = test_kernel::pages_in_use();
        mmap_write_lock(&u.mm);
        // Bad requests.
        EXPECT_EQ(do_munmap(&u.mm, 0x10000100, PAGE_SIZE, nullptr), -EINVAL);
        EXPECT_EQ(do_munmap(&u.mm, 0x10000000, 0, nullptr), -EINVAL);
        EXPECT_EQ(do_munmap(&u.mm, 0xafbff000, 0x2000, nullptr), -EINVAL);
        EXPECT_EQ(do_munmap(&u.mm, 0x20000000, PAGE_SIZE, nullptr), 0); // nothing there
        // A hole of two pages in the middle, the length rounded up to pages.
        EXPECT_EQ(do_munmap(&u.mm, 0x10003000, 0x1001, nullptr), 0);
        mmap_write_unlock(&u.mm);
        EXPECT_EQ(u.mm.map_count, 2);
        EXPECT_EQ(test_kernel::pages_in_use(), mapped - 2);
        mmap_read_lock(&u.mm);
        vm_area_struct *lo = vma_lookup(&u.mm, 0x10000000), *hi = vma_lookup(&u.mm, 0x10005000);
        ASSERT_TRUE(lo && hi);
        EXPECT_EQ(lo->end, 0x10003000u);
        EXPECT_EQ(hi->start, 0x10005000u);
        EXPECT_EQ(hi->end, 0x10008000u);
        EXPECT_EQ(hi->pgoff, lo->pgoff + 5);
        EXPECT_EQ(vma_lookup(&u.mm, 0x10003000), nullptr);
        EXPECT_EQ(vma_lookup(&u.mm, 0x10004fff), nullptr);
        mmap_read_unlock(&u.mm);
        EXPECT_EQ(u.pte(0x10003000) & ~_PAGE_HASHPTE, 0u);
        EXPECT_NE(u.pte(0x10005000), 0u);
        EXPECT_EQ(u.mm.total_vm, 6u);
        EXPECT_EQ(u.mm.data_vm, 6u);
        // A range over both pieces and the hole between.
        mmap_write_lock(&u.mm);
        EXPECT_EQ(do_munmap(&u.mm, 0x10002000, 0x4000, nullptr), 0);
        mmap_write_unlock(&u.mm);
        EXPECT_EQ(u.mm.map_count, 2);
        EXPECT_EQ(u.mm.total_vm, 4u);
        EXPECT_EQ(test_kernel::pages_in_use(), mapped - 4);
    }
    // The page table and its batch page go after a grace period.
    rcu_barrier();
    EXPECT_EQ(test_kernel::pages_in_use(), in_use);
}

} // namespace
