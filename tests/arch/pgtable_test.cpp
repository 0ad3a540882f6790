// The architecture's PTE operations on the booted hosted kernel: the protection map, storing
// PTEs with instruction-cache care, access-flag updates, protection changes of kernel pages,
// the look-ups, the protection of physical mappings, and the I/O remappers' early path.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>

#include <asm/cacheflush.h>
#include <asm/cputable.h>
#include <hosted/cpu.h>
#include <asm/layout.h>
#include <asm/mmu_32.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <vorel/bitops.h>
#include <vorel/gfp.h>
#include <vorel/io.h>
#include <vorel/ioport.h>
#include <vorel/mm_types.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/pgtable.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/vmstat.h>
#include <vorel/vmalloc.h>

#include "../../mm/slab.h"

using namespace vorel;

namespace {

struct pgtable : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        // The 750CL's row: no per-page no-execute.
        if (!cur_cpu_spec)
            identify_cpu(0, HOSTED_PVR);
        // Boot memory as System RAM, as the initcall registers it: the physical-protection
        // choice asks the resource tree what is RAM.
        if (!iomem_resource.child)
            add_system_ram_resources();
    }
};

// The page descriptor of a fresh page, with its instruction-cache mark clear.
struct fresh_page {
    page *pg = alloc_pages(GFP_KERNEL, 0);
    ~fresh_page() { __free_pages(pg, 0); }
    u32 pte(u32 prot) const { return u32(page_to_pfn(pg) << PAGE_SHIFT) | prot; }
    bool clean() const { return test_bit(PG_arch_1, &pg->flags); }
};

TEST_F(pgtable, the_protection_map_gives_each_flag_combination_its_pte_bits)
{
    // Read 1, write 2, execute 4, shared 8: private writable mappings stay read-only.
    const u32 want[16] = {0x111, 0x115, 0x115, 0x115, 0x311, 0x315, 0x315, 0x315,
                          0x111, 0x115, 0x515, 0x515, 0x311, 0x315, 0x715, 0x715};
    for (unsigned i = 0; i < 16; i++) {
        EXPECT_EQ(vm_get_page_prot(i), want[i]) << "flags " << i;
        // Other flag bits do not change the index.
        EXPECT_EQ(vm_get_page_prot(i | 0x100), want[i]) << "flags " << i;
    }
}

TEST_F(pgtable, set_pte_filter_flushes_a_user_page_once_and_skips_the_others)
{
    fresh_page p;
    ASSERT_NE(p.pg, nullptr);
    clear_bit(PG_arch_1, &p.pg->flags);
    struct filter_case {
        const char *what;
        u32 prot;
        unsigned long addr;
        bool marks;
    } cases[] = {
        {"kernel address", 0x595, 0xd0000000, false},
        {"special", 0x915, 0x10000000, false},
        {"cache-inhibited", 0x135, 0x10000000, false},
        {"not present", 0x114, 0x10000000, false},
        {"user page", 0x317, 0x10000000, true},
    };
    for (const filter_case &c : cases) {
        u32 got = set_pte_filter(p.pte(c.prot), c.addr);
        EXPECT_EQ(got, p.pte(c.prot) & ~_PAGE_HASHPTE) << c.what;
        EXPECT_EQ(p.clean(), c.marks) << c.what;
    }
    // Marked clean: the next filter leaves it as it is (no second flush), and a kernel write
    // of the page clears the mark again.
    set_pte_filter(p.pte(0x315), 0x10000000);
    EXPECT_TRUE(p.clean());
    flush_dcache_page(p.pg);
    EXPECT_FALSE(p.clean());
    // Pages without a descriptor have no folio.
    EXPECT_EQ(maybe_pte_to_folio(0x0d800000 | 0x5ad), nullptr);
    EXPECT_EQ(maybe_pte_to_folio(p.pte(0x315)), page_folio(p.pg));
}

// The instruction-cache flush of a folio is flush_icache_range over each of its pages in turn:
// every 32-byte line of the page written back, a sync, the instruction cache's copies dropped,
// a sync (the hosted layer records the write-backs and syncs, with their addresses).
TEST_F(pgtable, flush_dcache_icache_folio_writes_back_every_line_of_each_page_in_turn)
{
    static std::string *log;
    static unsigned long base;
    std::string seen;
    log = &seen;
    struct folio_case {
        const char *what;
        unsigned order;
    } cases[] = {{"one page", 0}, {"four-page folio", 2}};
    for (const folio_case &c : cases) {
        page *pg = alloc_pages(GFP_KERNEL | (c.order ? __GFP_COMP : 0), c.order);
        ASSERT_NE(pg, nullptr) << c.what;
        folio *f = page_folio(pg);
        ASSERT_EQ(folio_nr_pages(f), 1ul << c.order) << c.what;
        std::string want;
        for (unsigned long i = 0; i < (1ul << c.order); i++) {
            for (unsigned long line = 0; line < PAGE_SIZE; line += 32)
                want += "w" + std::to_string(i * PAGE_SIZE + line) + " ";
            want += "s s ";
        }
        base = reinterpret_cast<unsigned long>(page_address(pg));
        seen.clear();
        hosted_cache_hook = [](hosted_cache_op op, unsigned long addr) {
            if (op == hosted_cache_op::write_back)
                *log += "w" + std::to_string(addr - base) + " ";
            else if (op == hosted_cache_op::sync)
                *log += "s ";
            else
                *log += "? ";
        };
        flush_dcache_icache_folio(f);
        hosted_cache_hook = nullptr;
        EXPECT_EQ(seen, want) << c.what;
        __free_pages(pg, c.order);
    }
}

// The new-page clear of the anonymous fault zeroes the page, writes back each line as it is
// zeroed, syncs, drops the instruction cache's copies and syncs again, and marks the page
// clean, so that mapping it needs no flush; the pages beside it are left as they were.
TEST_F(pgtable, clear_new_user_page_zeroes_writes_back_each_line_and_marks_the_page_clean)
{
    static std::string *log;
    static unsigned long base;
    std::string seen;
    log = &seen;
    page *three = alloc_pages(GFP_KERNEL, 2);
    ASSERT_NE(three, nullptr);
    auto *b = static_cast<u8 *>(page_address(three));
    std::memset(b, 0xa5, 3 * PAGE_SIZE);
    std::string want;
    for (unsigned long line = 0; line < PAGE_SIZE; line += 32)
        want += "w" + std::to_string(line) + " ";
    want += "s s ";
    base = reinterpret_cast<unsigned long>(b + PAGE_SIZE);
    hosted_cache_hook = [](hosted_cache_op op, unsigned long addr) {
        if (op == hosted_cache_op::write_back)
            *log += "w" + std::to_string(addr - base) + " ";
        else if (op == hosted_cache_op::sync)
            *log += "s ";
        else
            *log += "? ";
    };
    clear_new_user_page(b + PAGE_SIZE, &three[1]);
    hosted_cache_hook = nullptr;
    EXPECT_EQ(seen, want);
    unsigned nonzero = 0, changed = 0;
    for (unsigned long i = 0; i < PAGE_SIZE; i++) {
        nonzero += b[PAGE_SIZE + i] != 0;
        changed += (b[i] != 0xa5) + (b[2 * PAGE_SIZE + i] != 0xa5);
    }
    EXPECT_EQ(nonzero, 0u);
    EXPECT_EQ(changed, 0u);
    EXPECT_TRUE(test_bit(PG_arch_1, &three[1].flags));
    EXPECT_FALSE(test_bit(PG_arch_1, &three[0].flags));
    EXPECT_FALSE(test_bit(PG_arch_1, &three[2].flags));
    __free_pages(three, 2);
}

TEST_F(pgtable, set_ptes_maps_consecutive_pages_and_keeps_each_hash_bit)
{
    u32 table[4] = {_PAGE_HASHPTE, 0, _PAGE_HASHPTE, 0x1234};
    set_ptes(&init_mm, 0x20000000, table, 0x00500000 | 0x115 | _PAGE_HASHPTE, 3);
    EXPECT_EQ(table[0], 0x00500000u | 0x115 | _PAGE_HASHPTE);
    EXPECT_EQ(table[1], 0x00501000u | 0x115);
    EXPECT_EQ(table[2], 0x00502000u | 0x115 | _PAGE_HASHPTE);
    EXPECT_EQ(table[3], 0x1234u) << "only nr entries are written";
    set_pte_at_unchecked(&init_mm, 0x20003000, &table[3], 0x00600000 | 0x111);
    EXPECT_EQ(table[3], 0x00600000u | 0x111);
}

TEST_F(pgtable, ptep_set_access_flags_changes_only_a_different_entry)
{
    mm_struct mm{};
    u32 dir[1024] = {};
    mm.pgd = dir;
    vm_area_struct vma{};
    vma.start = 0x10000000;
    vma.end = 0x10001000;
    vma.mm = &mm;
    vma.flags = VM_READ | VM_WRITE;
    vma.page_prot = 0x115;
    u32 pte = 0x00700000 | 0x115 | _PAGE_HASHPTE;
    // Equal apart from the hash bit: nothing.
    EXPECT_EQ(ptep_set_access_flags(&vma, 0x10000000, &pte, 0x00700000 | 0x115, 1), 0);
    EXPECT_EQ(pte, 0x00700000u | 0x115 | _PAGE_HASHPTE);
    // Different: the entry's dirty, accessed, write, execute and read bits are added; others
    // (guarded, special) are not.
    EXPECT_EQ(ptep_set_access_flags(&vma, 0x10000000, &pte, 0x00700000 | 0x115 | 0x480 | 0x808, 1), 1);
    EXPECT_EQ(pte, 0x00700000u | 0x115 | _PAGE_HASHPTE | 0x480);
}

// A page-mapped kernel page of the vmalloc window and its PTE.
struct kernel_page {
    void *addr = vmalloc(PAGE_SIZE);
    ~kernel_page() { vfree(addr); }
    unsigned long va() const { return reinterpret_cast<unsigned long>(addr); }
    u32 *ptep() const { return __find_vorel_pte(swapper_pg_dir, va(), nullptr, nullptr); }
};

TEST_F(pgtable, change_page_attr_applies_each_action_and_warns_once_for_others)
{
    kernel_page k;
    ASSERT_NE(k.addr, nullptr);
    u32 *ptep = k.ptep();
    ASSERT_NE(ptep, nullptr);
    const u32 base = *ptep;
    struct action_case {
        long action;
        u32 clear, set;
    } cases[] = {
        {SET_MEMORY_RO, 0x400, 0}, {SET_MEMORY_RW, 0, 0x480}, {SET_MEMORY_NX, 0x200, 0}, {SET_MEMORY_X, 0, 0x200},
        {SET_MEMORY_NP, 0x001, 0}, {SET_MEMORY_P, 0, 0x001}, {SET_MEMORY_ROX, 0x400, 0x200},
    };
    for (const action_case &c : cases) {
        *ptep = base;
        EXPECT_EQ(change_memory_attr(k.va() + 0x123, 1, c.action), 0) << c.action;
        EXPECT_EQ(*ptep, (base & ~c.clear) | c.set) << c.action;
    }
    *ptep = base;
    warn_capture w;
    EXPECT_EQ(change_memory_attr(k.va(), 1, 7), 0);
    EXPECT_EQ(change_memory_attr(k.va(), 1, 7), 0);
    EXPECT_EQ(warn_capture::traps, 1) << "warned once";
    EXPECT_EQ(*ptep, base) << "nothing changed";
    EXPECT_EQ(change_memory_attr(k.va(), 0, SET_MEMORY_NP), 0);
    EXPECT_EQ(*ptep, base) << "no pages: nothing changed";
}

TEST_F(pgtable, look_ups_and_physical_mapping_protections)
{
    kernel_page k;
    ASSERT_NE(k.addr, nullptr);
    bool thp = true;
    unsigned shift = 9;
    u32 *ptep = __find_vorel_pte(swapper_pg_dir, k.va(), &thp, &shift);
    ASSERT_NE(ptep, nullptr);
    EXPECT_FALSE(thp);
    EXPECT_EQ(shift, 0u);
    EXPECT_EQ(vmalloc_to_phys(static_cast<char *>(k.addr) + 0x44), phys_addr_t((*ptep & PTE_RPN_MASK) | 0x44));
    // No page table for the user range's first 4 MiB of a fresh directory.
    u32 dir[1024] = {};
    EXPECT_EQ(__find_vorel_pte(dir, 0x1000, nullptr, nullptr), nullptr);
    // RAM keeps the protection; anything else becomes uncached and guarded.
    EXPECT_EQ(__phys_mem_access_prot(0x100, PAGE_SIZE, 0x595), 0x595u);
    EXPECT_EQ(__phys_mem_access_prot(0x0d800, PAGE_SIZE, 0x5d5), 0x5adu);
}

// Before the slab allocator runs, remappings are stacked below the I/O-remap bottom with a
// free page above each, and each call warns that it came early.
TEST_F(pgtable, early_ioremaps_stack_downwards_8k_apart_and_warn)
{
    unsigned long bottom = ioremap_bottom;
    int stage = slab_boot_stage;
    slab_boot_stage = STAGE_PARTIAL;
    test_log::clear();
    void *a = ioremap(0x0d806010, 0x20);
    void *b = ioremap(0x0d806000, PAGE_SIZE);
    void *z = ioremap(0x0d806000, 0);
    unsigned long after = ioremap_bottom;
    slab_boot_stage = stage;
    std::string log = test_log::text();
    EXPECT_EQ(reinterpret_cast<unsigned long>(a), bottom - 2 * PAGE_SIZE + 0x10);
    EXPECT_EQ(reinterpret_cast<unsigned long>(b), bottom - 4 * PAGE_SIZE);
    EXPECT_EQ(z, nullptr);
    EXPECT_EQ(after, bottom - 4 * PAGE_SIZE);
    EXPECT_NE(log.find("ioremap() called early from "), std::string::npos) << log;
    EXPECT_NE(log.find(". Use early_ioremap() instead\n"), std::string::npos) << log;
    // Device pages: uncached and guarded, never executable.
    u32 *ptep = __find_vorel_pte(swapper_pg_dir, reinterpret_cast<unsigned long>(b), nullptr, nullptr);
    ASSERT_NE(ptep, nullptr);
    EXPECT_EQ(*ptep & ~_PAGE_HASHPTE, 0x0d806000u | 0x5ad);
    for (void *m : {a, b}) {
        unsigned long va = reinterpret_cast<unsigned long>(m) & PAGE_MASK;
        unmap_kernel_page(va);
    }
    ioremap_bottom = bottom;
}

unsigned long table_pages() { return global_node_page_state(NR_PAGETABLE); }
bool typed_table(const u32 *t) { return (unsigned(atomic_read(&virt_to_page(t)->_mapcount)) >> 24) == PGTY_table; }

TEST_F(pgtable, pte_pages_are_typed_counted_and_freed_by_their_kind)
{
    rcu_barrier();
    unsigned long base = table_pages();
    struct free_case {
        const char *what;
        int kernel;
        bool active, waits;
    } cases[] = {
        {"kernel table", 1, true, false},
        {"user table, not active", 0, false, false},
        {"user table, active", 0, true, true},
    };
    for (const free_case &c : cases) {
        u32 *t = pte_fragment_alloc(&init_mm, c.kernel);
        ASSERT_NE(t, nullptr) << c.what;
        EXPECT_TRUE(typed_table(t)) << c.what;
        EXPECT_EQ(table_pages(), base + 1) << c.what;
        for (unsigned i = 0; i < PTRS_PER_PTE; i++)
            ASSERT_EQ(t[i], 0u) << c.what << ": zeroed";
        page *p = virt_to_page(t);
        if (c.active)
            set_bit(PG_active, &p->flags);
        pte_fragment_free(t, c.kernel);
        EXPECT_EQ(table_pages(), c.waits ? base + 1 : base) << c.what;
        rcu_barrier();
        EXPECT_EQ(table_pages(), base) << c.what;
    }
}

TEST_F(pgtable, a_pgtable_cache_is_made_once_per_shift_with_zeroed_objects)
{
    pgtable_cache_add(4);
    kmem_cache *c = pgtable_cache[4];
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name, "pgtable-2^4");
    EXPECT_EQ(c->object_size, 64u);
    pgtable_cache_add(4);
    EXPECT_EQ(pgtable_cache[4], c) << "made once";
    auto *o = static_cast<u8 *>(kmem_cache_alloc(c, GFP_KERNEL));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(reinterpret_cast<unsigned long>(o) % 64, 0u);
    for (unsigned i = 0; i < 64; i++)
        EXPECT_EQ(o[i], 0) << i;
    kmem_cache_free(c, o);
    pgtable_cache_add(0);
    ASSERT_NE(pgtable_cache[0], nullptr);
    EXPECT_EQ(pgtable_cache[0]->object_size, 4u);
    EXPECT_DEATH(pgtable_cache_add(16), "");
}

} // namespace
