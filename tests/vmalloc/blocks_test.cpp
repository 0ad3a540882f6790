// vmap blocks and vm_map_ram: runs of a power of two pages from 4 MiB blocks, large requests in
// ranges of their own, the purge of fragmented blocks, the alias flush of freed block pages,
// misuse, and the sparse areas mapped piece by piece.
#include "support.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/memblock.h>
#include <vorel/mmzone.h>

using namespace vorel;
using namespace vmtest;

namespace {

unsigned long ul(const void *p) { return reinterpret_cast<unsigned long>(p); }

struct page_set {
    page *pages[64];
    page_set()
    {
        for (auto &p : pages)
            p = alloc_page(GFP_KERNEL | __GFP_ZERO);
    }
    ~page_set()
    {
        for (auto *p : pages)
            __free_page(p);
    }
};

vmap_block *block_of(unsigned long addr)
{
    return static_cast<vmap_block *>(xa_load(&vmap_block_queue_cpu.vmap_blocks, addr_to_vb_idx(addr)));
}

// Maps and unmaps n pages of a block in runs of up to 32: the block then has n pages dirty.
unsigned long use_and_free(page **pages, unsigned n)
{
    std::vector<std::pair<void *, unsigned>> runs;
    unsigned long block = 0;
    while (n) {
        unsigned c = n >= 32 ? 32 : (n >= 16 ? 16 : (n >= 8 ? 8 : (n >= 4 ? 4 : (n >= 2 ? 2 : 1))));
        void *p = vm_map_ram(pages, c, NUMA_NO_NODE);
        EXPECT_NE(p, nullptr);
        if (!block)
            block = ul(p) & ~(VMAP_BLOCK_SIZE - 1);
        runs.push_back({p, c});
        n -= c;
    }
    for (auto &[p, c] : runs)
        vm_unmap_ram(p, c);
    return block;
}

} // namespace

TEST_F(vmalloc_env, small_requests_take_power_of_two_runs_of_a_block_and_large_ones_a_range)
{
    page_set ps;
    void *three = vm_map_ram(ps.pages, 3, NUMA_NO_NODE);
    ASSERT_NE(three, nullptr);
    unsigned long block = ul(three);
    EXPECT_EQ(block % VMAP_BLOCK_SIZE, 0u) << "a block is 4 MiB aligned";
    vmap_block *vb = block_of(block);
    ASSERT_NE(vb, nullptr);
    EXPECT_EQ(vb->free, VMAP_BBMAP_BITS - 4) << "3 pages take 4";
    EXPECT_EQ(vb->va->flags, VMAP_RAM | VMAP_BLOCK);
    EXPECT_EQ(vb->va->va_end - vb->va->va_start, VMAP_BLOCK_SIZE);
    void *one = vm_map_ram(ps.pages + 3, 1, NUMA_NO_NODE);
    EXPECT_EQ(ul(one), block + 4 * PAGE_SIZE);
    void *many = vm_map_ram(ps.pages, 32, NUMA_NO_NODE);
    EXPECT_EQ(ul(many), block + 5 * PAGE_SIZE) << "runs follow each other from the bottom";
    for (unsigned i = 0; i < 3; i++)
        EXPECT_EQ(kernel_pte(block + i * PAGE_SIZE), (page_to_pfn(ps.pages[i]) << PAGE_SHIFT) | PAGE_KERNEL_PROT);
    EXPECT_EQ(kernel_pte(block + 3 * PAGE_SIZE), 0u) << "the fourth page of the run is not mapped";
    static_cast<volatile u8 *>(one)[10] = 0x77;
    EXPECT_EQ(static_cast<u8 *>(page_address(ps.pages[3]))[10], 0x77);

    void *large = vm_map_ram(ps.pages, 33, NUMA_NO_NODE);
    ASSERT_NE(large, nullptr);
    vmap_area *va = find_vmap_area(ul(large));
    ASSERT_NE(va, nullptr);
    EXPECT_EQ(va->flags, VMAP_RAM) << "33 pages get a range of their own";
    EXPECT_EQ(va->va_start, ul(large));
    EXPECT_EQ(va->va_end - va->va_start, 33 * PAGE_SIZE) << "no guard page";
    EXPECT_EQ(block_of(ul(large)), nullptr);

    vm_unmap_ram(large, 33);
    vm_unmap_ram(many, 32);
    vm_unmap_ram(one, 1);
    vm_unmap_ram(three, 3);
    EXPECT_EQ(vb->dirty, 37u) << "every page handed out is dirty now";
    EXPECT_EQ(traps(), 0);
}

// A vm_map_ram range of its own has its entries cleared when it is freed, before the purge
// hands it out again: the next mapping there must find empty entries.
TEST_F(vmalloc_env, an_unmapped_large_range_is_cleared_before_it_is_reused)
{
    page_set ps;
    void *a = vm_map_ram(ps.pages, 40, NUMA_NO_NODE);
    ASSERT_NE(a, nullptr);
    vm_unmap_ram(a, 40);
    for (unsigned i = 0; i < 40; i++)
        ASSERT_EQ(kernel_pte(ul(a) + i * PAGE_SIZE) & ~_PAGE_HASHPTE, 0u) << i;
    EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), 40);
    purge_all();
    void *b = vm_map_ram(ps.pages + 10, 40, NUMA_NO_NODE);
    EXPECT_EQ(b, a) << "the purged range is the lowest fit again";
    EXPECT_EQ(kernel_pte(ul(b)), (page_to_pfn(ps.pages[10]) << PAGE_SHIFT) | PAGE_KERNEL_PROT);
    EXPECT_EQ(traps(), 0) << "no entry was found still set";
    vm_unmap_ram(b, 40);
}

// Freed block pages keep their host mapping (their TLB entries) until the alias flush.
TEST_F(vmalloc_env, freed_block_pages_stay_mapped_until_the_alias_flush)
{
    page_set ps;
    auto *p = static_cast<volatile u8 *>(vm_map_ram(ps.pages, 2, NUMA_NO_NODE));
    ASSERT_NE(p, nullptr);
    p[5] = 1;
    vm_unmap_ram(const_cast<u8 *>(p), 2);
    EXPECT_EQ(kernel_pte(ul(const_cast<u8 *>(p))), 0u);
    vmap_block *vb = block_of(ul(const_cast<u8 *>(p)));
    EXPECT_EQ(vb->dirty_min, 0u);
    EXPECT_EQ(vb->dirty_max, 2u);
    (void)p[5];
    vm_unmap_aliases();
    EXPECT_EQ(vb->dirty_min, VMAP_BBMAP_BITS) << "the dirty range is flushed and reset";
    EXPECT_EQ(vb->dirty_max, 0u);
    EXPECT_DEATH((void)p[5], "stray access to unmapped kernel address");
}

// A block whose pages were all given back but never all handed out is purged by the alias
// flush only when fewer than 256 of its pages are still free; an allocation that finds no
// space purges it whatever its free count.
TEST_F(vmalloc_env, fragmented_blocks_are_purged_below_256_free_pages_or_in_an_allocation_retry)
{
    page_set ps;
    unsigned long b1 = use_and_free(ps.pages, VMAP_BBMAP_BITS - 200);
    vmap_block *vb = block_of(b1);
    ASSERT_NE(vb, nullptr);
    EXPECT_EQ(vb->free, 200u);
    EXPECT_EQ(vb->dirty, VMAP_BBMAP_BITS - 200);
    vm_unmap_aliases();
    EXPECT_EQ(block_of(b1), nullptr) << "200 free pages: purged";
    EXPECT_EQ(find_vmap_area(b1), nullptr) << "its range is freed";

    unsigned long b2 = use_and_free(ps.pages, VMAP_BBMAP_BITS - 300);
    vb = block_of(b2);
    ASSERT_NE(vb, nullptr);
    EXPECT_EQ(vb->free, 300u);
    vm_unmap_aliases();
    EXPECT_EQ(block_of(b2), vb) << "300 free pages: kept";
    EXPECT_EQ(vb->dirty_max, 0u) << "but its dirty pages were flushed";

    // A request that finds no space in its window retries after purging everything.
    vmap_area *full = alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, TEST_AREA_LO, TEST_AREA_LO + PAGE_SIZE, NUMA_NO_NODE,
                                      GFP_KERNEL, 0, nullptr);
    ASSERT_FALSE(IS_ERR(full));
    vmap_area *none = alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, TEST_AREA_LO, TEST_AREA_LO + PAGE_SIZE, NUMA_NO_NODE,
                                      GFP_KERNEL | __GFP_NOWARN, 0, nullptr);
    EXPECT_TRUE(IS_ERR(none));
    EXPECT_EQ(block_of(b2), nullptr) << "purged by the retry";
    EXPECT_EQ(find_vmap_area(b2), nullptr);
    free_vmap_area(full);
    EXPECT_EQ(traps(), 0);
}

TEST_F(vmalloc_env, a_fully_dirty_block_is_freed_with_its_range)
{
    page_set ps;
    unsigned long b = use_and_free(ps.pages, VMAP_BBMAP_BITS);
    EXPECT_EQ(block_of(b), nullptr) << "the last page back frees the block";
    EXPECT_EQ(find_vmap_area(b), nullptr);
    EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), long(VMAP_BBMAP_BITS)) << "its range waits for the purge";
    for (unsigned i = 0; i < VMAP_BBMAP_BITS; i += 97)
        EXPECT_EQ(kernel_pte(b + i * PAGE_SIZE) & ~_PAGE_HASHPTE, 0u) << i;
    purge_all();
    EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), 0);
    EXPECT_EQ(traps(), 0);
}

// Unmapping what was not mapped: a warning, and no block, tree or entry changes.
TEST_F(vmalloc_env, bad_unmappings_warn_and_change_nothing)
{
    page_set ps;
    void *run = vm_map_ram(ps.pages, 4, NUMA_NO_NODE);
    void *large = vm_map_ram(ps.pages, 40, NUMA_NO_NODE);
    vmap_block *vb = block_of(ul(run));
    ASSERT_TRUE(run && large && vb);
    unsigned long free_before = vb->free, dirty_before = vb->dirty;
    std::vector<range> free_space = free_ranges();
    std::string info = vmallocinfo();

    struct bad_case {
        unsigned long addr;
        unsigned count;
    };
    const bad_case cases[] = {
        {ul(run) + 8 * PAGE_SIZE, 2},         // block pages never handed out
        {ul(large) + PAGE_SIZE, 40},          // not the start of the range
        {VMALLOC_END - 80 * VMAP_BLOCK_SIZE, 40}, // no range there
        {VMALLOC_END - 64 * VMAP_BLOCK_SIZE, 3},  // no block there
        {ul(run), 0},
    };
    for (const auto &c : cases) {
        recount_warnings();
        vm_unmap_ram(reinterpret_cast<void *>(c.addr), c.count);
        EXPECT_EQ(traps(), 1) << std::hex << c.addr << " " << c.count;
        EXPECT_EQ(vb->free, free_before);
        EXPECT_EQ(vb->dirty, dirty_before);
        EXPECT_EQ(free_ranges(), free_space);
        EXPECT_EQ(vmallocinfo(), info);
        EXPECT_NE(kernel_pte(ul(run)), 0u);
        EXPECT_NE(kernel_pte(ul(large)), 0u);
    }
    vm_unmap_ram(run, 4);
    recount_warnings();
    vm_unmap_ram(run, 4);
    EXPECT_EQ(traps(), 1) << "a run given back twice";
    EXPECT_EQ(vb->dirty, dirty_before + 4);
    EXPECT_EQ(vm_map_ram(ps.pages, 0, NUMA_NO_NODE), nullptr);
    EXPECT_EQ(traps(), 2) << "no pages to map";
    EXPECT_DEATH(vm_unmap_ram(reinterpret_cast<void *>(ul(run) + 8), 1), "");
    EXPECT_DEATH(vm_unmap_ram(reinterpret_cast<void *>(TEST_AREA_LO), 1), "");
    vm_unmap_ram(large, 40);
}

TEST_F(vmalloc_env, sparse_areas_map_and_unmap_pieces_inside_themselves)
{
    page_set ps;
    vm_area *area = get_vm_area(8 * PAGE_SIZE, VM_SPARSE);
    ASSERT_NE(area, nullptr);
    unsigned long a = ul(area->addr);
    EXPECT_EQ(vm_area_map_pages(area, a + 2 * PAGE_SIZE, a + 4 * PAGE_SIZE, ps.pages), 0);
    EXPECT_EQ(kernel_pte(a + 2 * PAGE_SIZE), (page_to_pfn(ps.pages[0]) << PAGE_SHIFT) | PAGE_KERNEL_PROT);
    EXPECT_EQ(kernel_pte(a + 3 * PAGE_SIZE), (page_to_pfn(ps.pages[1]) << PAGE_SHIFT) | PAGE_KERNEL_PROT);
    EXPECT_EQ(kernel_pte(a + PAGE_SIZE), 0u);
    struct range_case {
        unsigned long start, end;
        int err;
    };
    const range_case cases[] = {
        {a - PAGE_SIZE, a + PAGE_SIZE, -ERANGE},
        {a + 7 * PAGE_SIZE, a + 9 * PAGE_SIZE, -ERANGE}, // into the guard page
        {a + 3 * PAGE_SIZE, a + 3 * PAGE_SIZE, -ERANGE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vm_area_map_pages(area, c.start, c.end, ps.pages), c.err);
    EXPECT_EQ(traps(), 0);
    vm_area_unmap_pages(area, a + 2 * PAGE_SIZE, a + 4 * PAGE_SIZE);
    EXPECT_EQ(kernel_pte(a + 2 * PAGE_SIZE) & ~_PAGE_HASHPTE, 0u);
    free_vm_area(area);

    // Only sparse areas, and not those with a reset of permissions or without a guard.
    for (unsigned long flags : {VM_ALLOC, VM_SPARSE | VM_NO_GUARD, VM_SPARSE | VM_FLUSH_RESET_PERMS}) {
        recount_warnings();
        vm_area *other = get_vm_area(2 * PAGE_SIZE, flags);
        unsigned long o = ul(other->addr);
        EXPECT_EQ(vm_area_map_pages(other, o, o + PAGE_SIZE, ps.pages), -EINVAL) << flags;
        EXPECT_EQ(kernel_pte(o), 0u);
        EXPECT_EQ(traps(), 1);
        free_vm_area(other);
    }
}
