// The kernel's address window in the test process: RAM at the console's linear addresses,
// the rest of the window and the module area reserved, kernel mappings aliasing RAM pages and
// following the kernel's PTE writes and TLB flushes, memory maps from a device tree, and the
// diagnostics for stray accesses.
#include <cstring>
#include <sys/mman.h>

#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/reg.h>
#include <vorel/errno.h>
#include <hosted/memory.h>
#include <hosted/task.h>
#include <vorel/mm_types.h>

extern "C" {
#include <libfdt.h>
}

using namespace vorel;

namespace {

bool range_is_reserved(u32 va)
{
    void *p = mmap(reinterpret_cast<void *>(uintptr_t(va)), PAGE_SIZE, PROT_READ,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != MAP_FAILED) {
        munmap(p, PAGE_SIZE);
        return false;
    }
    return errno == EEXIST;
}

} // namespace

TEST(hosted_memory, console_banks_sit_at_their_linear_addresses)
{
    auto *mem1 = reinterpret_cast<volatile u32 *>(0xc0000000);
    auto *mem1_top = reinterpret_cast<volatile u32 *>(0xc17ffffc);
    auto *mem2 = reinterpret_cast<volatile u32 *>(0xd0000000);
    auto *mem2_top = reinterpret_cast<volatile u32 *>(0xd3fffffc);
    *mem1 = 1;
    *mem1_top = 2;
    *mem2 = 3;
    *mem2_top = 4;
    EXPECT_EQ(*mem1 + *mem1_top + *mem2 + *mem2_top, 10u);
    EXPECT_EQ(__pa(0xd0000010ul), 0x10000010u);
    EXPECT_EQ(__va(0x10000010), reinterpret_cast<void *>(0xd0000010));
    EXPECT_TRUE(hosted_phys_is_ram(0x017ff000, PAGE_SIZE));
    EXPECT_FALSE(hosted_phys_is_ram(0x01800000, 4));
    EXPECT_FALSE(hosted_phys_is_ram(0x0d000000, 4));
    EXPECT_EQ(hosted_vmalloc_start(), 0xd5000000u);
    // The hole between the banks and the window above RAM are held for the kernel.
    EXPECT_TRUE(range_is_reserved(0xc1800000));
    EXPECT_TRUE(range_is_reserved(0xcffff000));
    EXPECT_TRUE(range_is_reserved(0xd5000000));
    EXPECT_TRUE(range_is_reserved(0xf0000000));
}

TEST(hosted_memory, the_initial_task_lives_in_ram)
{
    task_struct *t = current;
    EXPECT_EQ(t, hosted_init_task());
    u32 pa = __pa(t);
    EXPECT_TRUE(hosted_phys_is_ram(pa, sizeof(*t)));
    EXPECT_GE(pa, HOSTED_IMAGE_START);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t->stack) % THREAD_ALIGN, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(task_pt_regs(t)) - reinterpret_cast<uintptr_t>(t->stack), 0x1f50u);
    EXPECT_EQ(mfspr<SPRN_SPRG3>(), __pa(&t->thread)) << "SPRG3 holds the physical arch_thread";
}

TEST(hosted_memory, kernel_page_mappings_alias_ram)
{
    u32 va = hosted_vmalloc_start() + 0x10000;
    u32 pa = 0x10123000;
    hosted_map_kernel_page(va, pa);
    auto *alias = reinterpret_cast<volatile u32 *>(va + 0x40);
    auto *linear = static_cast<volatile u32 *>(__va(pa + 0x40));
    *alias = 0x12345678;
    EXPECT_EQ(*linear, 0x12345678u);
    *linear = 7;
    EXPECT_EQ(*alias, 7u);
    hosted_unmap_kernel_page(va);
    EXPECT_TRUE(range_is_reserved(va));
    EXPECT_DEATH(hosted_map_kernel_page(va, 0x0d000000), "not RAM");
}

// A kernel PTE written outside the linear map maps its RAM page there, as a TLB entry would
// come to; clearing the PTE leaves the page mapped until a flush of its range; a PTE written
// over a page whose flush is missing stops the test.  Pages that are not RAM and the fixmap are
// left to the accessors.
TEST(hosted_memory, kernel_page_mappings_follow_pte_writes_and_flushes)
{
    u32 va = hosted_vmalloc_start() + 0x00c00000, pa = 0x10345000;
    u32 table = hosted_image_alloc(PAGE_SIZE, PAGE_SIZE);
    ::memset(__va(table), 0, PAGE_SIZE);
    swapper_pg_dir[va >> PGDIR_SHIFT] = table;
    u32 *ptep = pte_offset_kernel(pmd_off_k(va), va);

    set_pte_at(&init_mm, va, ptep, pa | 0x595);
    EXPECT_TRUE(hosted_kernel_page_mapped(va));
    *reinterpret_cast<volatile u32 *>(va + 8) = 0xfeed;
    EXPECT_EQ(*static_cast<volatile u32 *>(__va(pa + 8)), 0xfeedu);
    flush_tlb_kernel_range(va, va + PAGE_SIZE);
    EXPECT_TRUE(hosted_kernel_page_mapped(va)) << "a flush keeps what its PTE still maps";

    set_pte_at(&init_mm, va + PAGE_SIZE, ptep + 1, 0x0d800000 | 0x5ad);
    EXPECT_FALSE(hosted_kernel_page_mapped(va + PAGE_SIZE)) << "not RAM";
    EXPECT_TRUE(range_is_reserved(va + PAGE_SIZE));

    ptep_get_and_clear_kernel(va, ptep);
    EXPECT_TRUE(hosted_kernel_page_mapped(va)) << "stale until flushed";
    EXPECT_EQ(*reinterpret_cast<volatile u32 *>(va + 8), 0xfeedu);
    // (The hook alone: the child of a death test shares RAM, so it must not write the PTE.)
    EXPECT_DEATH(kernel_pte_written(va, pa | 0x595), "no TLB flush since its PTE was cleared");
    flush_tlb_kernel_range(va, va + 2 * PAGE_SIZE);
    EXPECT_FALSE(hosted_kernel_page_mapped(va));
    EXPECT_TRUE(range_is_reserved(va));
    EXPECT_DEATH((void)*reinterpret_cast<volatile u32 *>(va + 8), "stray access to unmapped kernel address");
    set_pte_at(&init_mm, va, ptep, (pa + PAGE_SIZE) | 0x595);
    EXPECT_TRUE(hosted_kernel_page_mapped(va)) << "after the flush the address may map anew";

    // The module area is mapped alike; the fixmap is beyond the host's window.
    u32 mod = MODULES_VADDR + 0x3000;
    EXPECT_TRUE(range_is_reserved(mod));
    EXPECT_TRUE(hosted_kernel_page_mappable(mod));
    EXPECT_FALSE(hosted_kernel_page_mappable(0xffbe0000));
    EXPECT_FALSE(hosted_kernel_page_mappable(0xc0001000)) << "the linear map";

    ptep_get_and_clear_kernel(va, ptep);
    ptep_get_and_clear_kernel(va + PAGE_SIZE, ptep + 1);
    flush_tlb_kernel_range(va, va + 2 * PAGE_SIZE);
    swapper_pg_dir[va >> PGDIR_SHIFT] = 0;
}

TEST(hosted_memory, stray_accesses_and_host_addresses_are_diagnosed)
{
    EXPECT_DEATH(*reinterpret_cast<volatile u32 *>(0xc1800000) = 1, "stray access to unmapped kernel address 0xc1800000");
    EXPECT_DEATH((void)*reinterpret_cast<volatile u32 *>(0xd5000000), "stray access to unmapped kernel address 0xd5000000");
    static u32 host_object;
    EXPECT_DEATH((void)__pa(&host_object), "outside the kernel's linear map");
}

TEST(hosted_memory, memory_map_follows_a_device_tree)
{
    std::vector<char> buf(4096);
    void *fdt = buf.data();
    ASSERT_EQ(fdt_create_empty_tree(fdt, int(buf.size())), 0);
    fdt_setprop_u32(fdt, 0, "#address-cells", 1);
    fdt_setprop_u32(fdt, 0, "#size-cells", 1);
    int node = fdt_add_subnode(fdt, 0, "memory");
    fdt_setprop_string(fdt, node, "device_type", "memory");
    fdt32_t reg[] = {cpu_to_fdt32(0x08000000), cpu_to_fdt32(0x00100000), cpu_to_fdt32(0),
                     cpu_to_fdt32(0x01000000)};
    fdt_setprop(fdt, node, "reg", reg, sizeof(reg));
    ASSERT_EQ(hosted_memory_from_fdt(fdt), 0);
    const hosted_bank *banks;
    ASSERT_EQ(hosted_memory_banks(&banks), 2u);
    EXPECT_EQ(banks[0].base, 0u);
    EXPECT_EQ(banks[0].size, 0x01000000u);
    EXPECT_EQ(banks[1].base, 0x08000000u);
    EXPECT_EQ(hosted_vmalloc_start(), 0xc9000000u);
    *reinterpret_cast<volatile u32 *>(0xc80ffffc) = 5;
    EXPECT_TRUE(range_is_reserved(0xc1000000));
    EXPECT_TRUE(range_is_reserved(0xd0000000)) << "the console's MEM2 is gone";

    struct bad_case {
        hosted_bank banks[2];
        unsigned n;
        const char *why;
    };
    static const bad_case bad[] = {
        {{{0, 0x1000800}}, 1, "not page-aligned"},
        {{{0x01000000, 0x1000}, {0, 0x1000}}, 2, "overlap or are out of order"},
        {{{0x2ff00000, 0x200000}}, 1, "above 768 MiB"},
        {{{0, 0}}, 1, "empty"},
        {{}, 0, "no memory bank"},
    };
    for (auto &c : bad) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(hosted_set_memory(c.banks, c.n), -EINVAL);
        EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr(c.why));
    }
    EXPECT_EQ(hosted_memory_from_fdt(buf.data() + 1), -EINVAL);
}

// The window leaves the main stack room to grow: a deep frame on it still works.
TEST(hosted_memory, the_main_stack_can_still_grow)
{
    struct deep {
        static int use(int n)
        {
            volatile char pad[64 * 1024];
            pad[0] = char(n);
            pad[sizeof(pad) - 1] = char(n);
            return n ? use(n - 1) + pad[0] : pad[sizeof(pad) - 1];
        }
    };
    EXPECT_EQ(deep::use(60), 60 * 61 / 2); // about 4 MiB below the stack's top
}
