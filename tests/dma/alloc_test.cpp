// Coherent allocations for a non-coherent device: from the atomic pool when the caller cannot
// sleep, as an uncached remapping of fresh pages when it can, as a bare page cookie, or from
// the device's own coherent area; device-managed buffers; page and single-entry table
// allocations; and the flags and attributes these refuse.
#include "dma_env.h"

#include <cstring>

#include <asm/pgtable.h>
#include <tests/shared/wq_env.h>
#include <vorel/errno.h>
#include <vorel/genalloc.h>
#include <vorel/of_reserved_mem.h>
#include <vorel/scatterlist.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/vmalloc.h>

using namespace dma_test;

namespace {

// Walks the kernel page tables and returns the raw entry for one address: the frame number from
// bit 12 up, the mapping flags in the low twelve bits. An empty directory slot gives 0, which has
// no present bit, so callers can compare the result without testing for a missing table first.
u32 kernel_pte(unsigned long addr)
{
    u32 *pmd = pmd_off_k(addr);
    return pmd_none(*pmd) ? 0 : *pte_offset_kernel(pmd, addr);
}

bool all_zero(const void *p, size_t n)
{
    auto *b = static_cast<const u8 *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i])
            return false;
    return true;
}

// The atomic pool made as its initcall makes it (once per process).
gen_pool *atomic_pool()
{
    // The pool belongs to the whole process, so it is made only when absent. The log is cleared
    // afterwards so that text from the initialisation cannot mix with what a test compares. A
    // failed init is only an EXPECT here, because ASSERT cannot be used in a function that returns
    // a value; callers therefore assert on the pointer themselves.
    if (!dma_atomic_pool_kernel()) {
        EXPECT_EQ(dma_atomic_pool_init(), 0);
        test_log::clear();
    }
    return dma_atomic_pool_kernel();
}

struct alloc : fixture {
    void SetUp() override
    {
        // The base step comes first: it boots the kernel, enables interrupts and installs the
        // warning capture that traps() reads.
        fixture::SetUp();
        wq_test::online();
    }
};

} // namespace

TEST_F(alloc, a_caller_that_cannot_sleep_gets_zeroed_atomic_pool_memory)
{
    gen_pool *pool = atomic_pool();
    ASSERT_TRUE(pool);
    test_device d;
    dma_addr_t bus;
    // Only 100 bytes are asked for, but the checks below cover 4096, since the pool hands out
    // whole pages.
    void *cpu = dma_alloc_attrs(&d.dev, 100, &bus, GFP_ATOMIC, 0);
    ASSERT_TRUE(cpu);
    auto a = reinterpret_cast<unsigned long>(cpu);
    EXPECT_TRUE(gen_pool_has_addr(pool, a, 4096));
    EXPECT_EQ(bus, gen_pool_virt_to_phys(pool, a));
    EXPECT_EQ(kernel_pte(a) & 0xfff, 0x5adu) << "the pool is mapped uncached and guarded";
    // The fill runs past the 100 requested bytes to the end of the page. Without it the later
    // all_zero check could pass on memory that was never dirtied.
    std::memset(cpu, 0xa5, 4096);
    dma_free_attrs(&d.dev, 100, cpu, bus, 0);
    void *again = dma_alloc_attrs(&d.dev, 100, &bus, GFP_ATOMIC, 0);
    EXPECT_EQ(again, cpu) << "first fit takes the freed block";
    EXPECT_TRUE(all_zero(again, 4096)) << "the pool zeroes what it hands out";
    dma_free_attrs(&d.dev, 100, again, bus, 0);
    EXPECT_EQ(traps(), 0);
}

TEST_F(alloc, a_sleeping_caller_gets_an_uncached_remapping_freed_with_its_pages)
{
    test_device d;
    // The baseline is read before the allocation, so the count at the end can show that both the
    // buffer and whatever its mapping needed were given back.
    long before = test_kernel::pages_in_use();
    dma_addr_t bus;
    // 12289 bytes is one byte more than three pages, so four are needed.
    void *cpu = dma_alloc_attrs(&d.dev, 3 * 4096 + 1, &bus, GFP_KERNEL, 0);
    ASSERT_TRUE(cpu);
    ASSERT_TRUE(is_vmalloc_addr(cpu));
    vm_area *area = find_vm_area(cpu);
    ASSERT_TRUE(area);
    EXPECT_EQ(area->flags, VM_DMA_COHERENT);
    auto a = reinterpret_cast<unsigned long>(cpu);
    // Four pages of an order-2 allocation, mapped 0x5ad (the kernel's 0x595 made uncached).
    for (unsigned i = 0; i < 4; i++) {
        u32 pte = kernel_pte(a + i * 4096);
        EXPECT_EQ(pte & 0xfff, 0x5adu) << i;
        // The device has no bus offset, so the bus frame is the physical frame. Each following
        // virtual page must map the next frame, which shows that the buffer is contiguous for the
        // device.
        EXPECT_EQ(pte >> 12, (bus >> 12) + i) << i;
    }
    EXPECT_TRUE(all_zero(cpu, 4 * 4096));
    EXPECT_EQ(dma_common_find_pages(cpu), nullptr) << "a contiguous remap keeps no page array";
    // A lower bound, not an equality: setting up the mapping may take pages beyond the four of the
    // buffer.
    EXPECT_GE(test_kernel::pages_in_use() - before, 4);
    dma_free_attrs(&d.dev, 3 * 4096 + 1, cpu, bus, 0);
    EXPECT_EQ(find_vm_area(cpu), nullptr);
    EXPECT_EQ(kernel_pte(a) & _PAGE_PRESENT, 0u);
    // Unmapped areas can be kept back and flushed lazily, so they are flushed out here before the
    // exact page count is compared.
    vm_unmap_aliases();
    EXPECT_EQ(test_kernel::pages_in_use(), before);
    EXPECT_EQ(traps(), 0);
}

TEST_F(alloc, the_cached_alias_is_flushed_before_the_uncached_remap)
{
    test_device d;
    dma_addr_t bus;
    // Each flush adds 1000 to the static trap counter. An ordinary warning adds 1, so 128 flushes
    // and one warning would read 128001 and fail the comparison below.
    hosted_cache_hook = [](hosted_cache_op op, unsigned long) {
        if (op == hosted_cache_op::flush)
            warn_capture::traps += 1000; // counted apart from warnings below
    };
    void *cpu = dma_alloc_attrs(&d.dev, 4096, &bus, GFP_KERNEL, 0);
    // The hook is removed before the assertions and the free, so only cache operations made during
    // the allocation are counted.
    hosted_cache_hook = nullptr;
    ASSERT_TRUE(cpu);
    // A 4096-byte page has 128 lines of 32 bytes.
    EXPECT_EQ(warn_capture::traps, 128 * 1000) << "one flush per line of the page";
    // The counter was borrowed for flushes, so it goes back to zero for its normal use as a
    // warning count.
    warn_capture::traps = 0;
    dma_free_attrs(&d.dev, 4096, cpu, bus, 0);
}

TEST_F(alloc, no_cpu_mapping_returns_the_page_descriptor_as_a_cookie)
{
    test_device d;
    long before = test_kernel::pages_in_use();
    dma_addr_t bus;
    void *cookie = dma_alloc_attrs(&d.dev, 8192, &bus, GFP_KERNEL, DMAF_NO_CPU_MAPPING);
    ASSERT_TRUE(cookie);
    // The result is a page pointer and not an address of the buffer, so it must not be read or
    // written through. With no bus offset, bus >> 12 is directly the frame number.
    EXPECT_EQ(cookie, pfn_to_page(bus >> 12));
    EXPECT_EQ(test_kernel::pages_in_use() - before, 2);
    // The free repeats the attribute, because that is what says the pointer is a page descriptor
    // and not a mapped address.
    dma_free_attrs(&d.dev, 8192, cookie, bus, DMAF_NO_CPU_MAPPING);
    EXPECT_EQ(test_kernel::pages_in_use(), before);
}

TEST_F(alloc, a_coherent_device_gets_the_direct_map_zeroed)
{
    test_device d;
    d.dev.cache_coherent = true;
    d.dev.bus_offset = 0x80000000;
    dma_addr_t bus;
    void *cpu = dma_alloc_attrs(&d.dev, 4096, &bus, GFP_KERNEL, 0);
    ASSERT_TRUE(cpu);
    // __pa works on the returned pointer because it lies in the direct map. A page at physical
    // 0x01000000, for example, must be reported as bus address 0x81000000.
    EXPECT_EQ(bus, __pa(cpu) + 0x80000000);
    EXPECT_TRUE(all_zero(cpu, 4096));
    dma_free_attrs(&d.dev, 4096, cpu, bus, 0);
}

TEST_F(alloc, refused_flags_and_attributes)
{
    test_device d;
    dma_addr_t bus;
    EXPECT_EQ(dma_alloc_attrs(&d.dev, 4096, &bus, GFP_KERNEL | __GFP_COMP, 0), nullptr);
    EXPECT_EQ(traps(), 1);
    for (gfp_t bad : {__GFP_DMA, __GFP_HIGHMEM, __GFP_DMA32, __GFP_COMP}) {
        // A fresh capture for each flag starts the count at zero, so every one of the four must
        // warn by itself.
        warn_capture w;
        EXPECT_EQ(dma_alloc_pages(&d.dev, 4096, &bus, DIR_FROM_DEVICE, GFP_KERNEL | bad), nullptr) << bad;
        EXPECT_EQ(warn_capture::traps, 1) << bad;
    }
    warn_capture w;
    // The first call is refused for an attribute that is not accepted here. The second carries
    // DMAF_SINGLE_PAGES, which is valid alone, and is refused for the extra bit. Both return NULL,
    // but only the first warns.
    EXPECT_EQ(dma_alloc_noncontiguous(&d.dev, 4096, DIR_FROM_DEVICE, GFP_KERNEL, DMAF_SKIP_SYNC), nullptr);
    EXPECT_EQ(dma_alloc_noncontiguous(&d.dev, 4096, DIR_FROM_DEVICE, GFP_KERNEL, DMAF_SINGLE_PAGES | 0x1),
              nullptr);
    EXPECT_EQ(warn_capture::traps, 1) << "warned once";
    // A device without a coherent mask is warned about; no page passes a limit of 0, so the
    // allocation fails with nothing kept.
    d.dev.coherent_mask = 0;
    long before = test_kernel::pages_in_use();
    EXPECT_EQ(dma_alloc_attrs(&d.dev, 4096, &bus, GFP_KERNEL, DMAF_NO_CPU_MAPPING), nullptr);
    // The count includes the earlier attribute warning, so the missing mask adds exactly one.
    EXPECT_EQ(warn_capture::traps, 2);
    EXPECT_EQ(test_kernel::pages_in_use(), before);
    EXPECT_EQ(dma_alloc_pages(&d.dev, 4096, &bus, DIR_FROM_DEVICE, GFP_KERNEL), nullptr) << "pages need the mask";
}

TEST_F(alloc, page_and_single_entry_table_allocations)
{
    test_device d;
    d.dev.bus_offset = 0x1000;
    long before = test_kernel::pages_in_use();
    dma_addr_t bus;
    // 5000 bytes round up to two pages, which is why 8192 bytes are checked for zero. The free
    // passes the same 5000.
    page *pg = dma_alloc_pages(&d.dev, 5000, &bus, DIR_FROM_DEVICE, GFP_KERNEL);
    ASSERT_TRUE(pg);
    EXPECT_EQ(bus, (phys_addr_t(page_to_pfn(pg)) << 12) + 0x1000);
    EXPECT_TRUE(all_zero(page_address(pg), 8192));
    dma_free_pages(&d.dev, 5000, pg, bus, DIR_FROM_DEVICE);
    EXPECT_EQ(test_kernel::pages_in_use(), before);

    sg_table *sgt = dma_alloc_noncontiguous(&d.dev, 6000, DIR_TO_DEVICE, GFP_KERNEL, DMAF_SINGLE_PAGES);
    ASSERT_TRUE(sgt);
    EXPECT_EQ(sgt->nents, 1u);
    // The single entry describes the rounded size: 6000 bytes become 8192, both as its CPU length
    // and as its bus length.
    EXPECT_EQ(sgt->sgl->length, 8192u);
    EXPECT_EQ(sgt->sgl->pg_offset, 0u);
    EXPECT_EQ(sgt->sgl->bus_len, 8192u);
    EXPECT_EQ(sgt->sgl->bus_addr, (phys_addr_t(page_to_pfn(sg_page(sgt->sgl))) << 12) + 0x1000);
    // The pages are contiguous, so the direct-map address serves as the CPU view. No new mapping
    // is made, and nothing has to be unmapped before the free.
    EXPECT_EQ(dma_vmap_noncontiguous(&d.dev, 6000, sgt), page_address(sg_page(sgt->sgl)));
    dma_free_noncontiguous(&d.dev, 6000, sgt, DIR_TO_DEVICE);
    EXPECT_EQ(test_kernel::pages_in_use(), before);

    // A table describing a coherent buffer.
    void *cpu = dma_alloc_attrs(&d.dev, 4096, &bus, GFP_KERNEL, 0);
    sg_table t;
    ASSERT_EQ(dma_get_sgtable_attrs(&d.dev, &t, cpu, bus, 100, 0), 0);
    // The CPU pointer is a remapped address, so the page is found from the bus address instead.
    // The offset of 0x1000 must come off before the shift, or the result would be the next frame.
    EXPECT_EQ(sg_page(t.sgl), pfn_to_page((bus - 0x1000) >> 12));
    // The 100 bytes asked for are described as a full page.
    EXPECT_EQ(t.sgl->length, 4096u);
    // This frees only the table's entries. The buffer it describes stays allocated and needs its
    // own free.
    sg_free_table(&t);
    dma_free_attrs(&d.dev, 4096, cpu, bus, 0);
    EXPECT_EQ(traps(), 0);
}

TEST_F(alloc, managed_buffers_free_with_the_device_and_strangers_are_warned_about)
{
    test_device d;
    // Areas left over from earlier work are flushed before the baseline is taken, so their later
    // release cannot disturb the comparison.
    vm_unmap_aliases();
    long before = test_kernel::pages_in_use();
    dma_addr_t bus, bus2;
    void *cpu = dmam_alloc_attrs(&d.dev, 4096, &bus, GFP_KERNEL, DMAF_NO_CPU_MAPPING);
    ASSERT_TRUE(cpu);
    void *other = dma_alloc_attrs(&d.dev, 4096, &bus2, GFP_KERNEL, 0);
    ASSERT_TRUE(other);
    // Not made by dmam_alloc_attrs: a warning, and it is freed anyway.
    dmam_free_coherent(&d.dev, 4096, other, bus2);
    EXPECT_EQ(find_vm_area(other), nullptr);
    EXPECT_EQ(traps(), 1);
    // The managed one goes with the device's resources.
    devres_release_all(&d.dev);
    // Both buffers are covered by this count: the stranger freed by hand above and the managed one
    // just released.
    EXPECT_EQ(test_kernel::pages_in_use(), before);
    EXPECT_EQ(traps(), 1);
    // A managed buffer freed by hand is found and not freed twice.
    cpu = dmam_alloc_attrs(&d.dev, 4096, &bus, GFP_KERNEL, 0);
    ASSERT_TRUE(cpu);
    dmam_free_coherent(&d.dev, 4096, cpu, bus);
    EXPECT_EQ(traps(), 1);
    // Zero records released means that the free by hand also removed the managed record, so the
    // device cannot free the buffer a second time.
    EXPECT_EQ(devres_release_all(&d.dev), 0);
    vm_unmap_aliases();
    EXPECT_EQ(test_kernel::pages_in_use(), before);
}

TEST_F(alloc, freeing_with_interrupts_disabled_warns_every_time_and_frees)
{
    ASSERT_TRUE(atomic_pool());
    test_device d;
    dma_addr_t b1, b2;
    void *c1 = dma_alloc_attrs(&d.dev, 4096, &b1, GFP_ATOMIC, 0);
    void *c2 = dma_alloc_attrs(&d.dev, 4096, &b2, GFP_ATOMIC, 0);
    // The free space is read after both allocations, so the two frees must raise it by two pages,
    // 8192 bytes.
    size_t avail = gen_pool_avail(dma_atomic_pool_kernel());
    unsigned long flags;
    // Both frees happen with interrupts off, and the checks wait until they are restored. Two
    // traps for two frees show that the warning is not limited to its first occurrence.
    local_irq_save(flags);
    dma_free_attrs(&d.dev, 4096, c1, b1, 0);
    dma_free_attrs(&d.dev, 4096, c2, b2, 0);
    local_irq_restore(flags);
    EXPECT_EQ(traps(), 2);
    EXPECT_EQ(gen_pool_avail(dma_atomic_pool_kernel()), avail + 8192);
}

TEST_F(alloc, the_exhausted_pool_warns_unless_told_not_to)
{
    ASSERT_TRUE(atomic_pool());
    test_device d;
    dma_addr_t bus;
    // 64 << 20 is 64 MiB, more than the pool can supply, so the request fails without first having
    // to fill the pool.
    EXPECT_EQ(dma_alloc_attrs(&d.dev, 64 << 20, &bus, GFP_ATOMIC, 0), nullptr);
    EXPECT_EQ(warn_capture::take(), "DMA pool exhausted for dma0\n");
    EXPECT_EQ(dma_alloc_attrs(&d.dev, 64 << 20, &bus, GFP_ATOMIC | __GFP_NOWARN, 0), nullptr);
    // Either the allocation flag or the DMA attribute silences the message. The trap count
    // therefore stays at the 1 left by the first attempt.
    EXPECT_EQ(dma_alloc_attrs(&d.dev, 64 << 20, &bus, GFP_ATOMIC, DMAF_NO_WARN), nullptr);
    EXPECT_EQ(traps(), 1);
    // A block the device cannot reach goes back, and the pool counts as exhausted.
    size_t avail = gen_pool_avail(dma_atomic_pool_kernel());
    // A mask of 0xfff reaches only the first 4096 bytes of the bus. A block from the pool lies
    // higher, so it has to be returned, and the free space must read as before.
    d.dev.coherent_mask = 0xfff;
    EXPECT_EQ(dma_alloc_attrs(&d.dev, 4096, &bus, GFP_ATOMIC, 0), nullptr);
    EXPECT_EQ(gen_pool_avail(dma_atomic_pool_kernel()), avail);
    EXPECT_EQ(traps(), 2);
    // An address outside every pool is not the pools' to free.
    pages buf;
    // False tells the caller that the memory was not freed here and still has to go back some
    // other way. The page remains owned by buf.
    EXPECT_FALSE(dma_free_from_pool(&d.dev, page_address(buf.pg), 4096));
}

TEST_F(alloc, without_an_atomic_pool_there_is_no_suitable_pool)
{
    // This test depends on a process in which atomic_pool() has not run. Calling that helper here,
    // or sharing a process with a test that did, would remove the condition being tested.
    ASSERT_EQ(dma_atomic_pool_kernel(), nullptr) << "each test runs in a process of its own";
    test_device d;
    dma_addr_t bus;
    EXPECT_EQ(dma_alloc_attrs(&d.dev, 4096, &bus, GFP_ATOMIC | __GFP_NOWARN, 0), nullptr);
    EXPECT_EQ(warn_capture::take(), "Failed to get suitable pool for dma0\n") << "said even with no-warn";
}

TEST_F(alloc, an_allocation_below_the_target_queues_one_refill_of_the_pool_size)
{
    gen_pool *pool = atomic_pool();
    ASSERT_TRUE(pool);
    size_t size = gen_pool_size(pool);
    EXPECT_EQ(size, atomic_pool_size);
    test_device d;
    dma_addr_t bus;
    // One page taken from the full pool leaves size - 4096 free, which is below the target and
    // queues the refill.
    void *cpu = dma_alloc_attrs(&d.dev, 4096, &bus, GFP_ATOMIC, 0);
    ASSERT_TRUE(cpu);
    // The refill is done by queued work, so that work must finish before the pool size is read.
    wq_test::settle();
    EXPECT_EQ(gen_pool_size(pool), 2 * size) << "the pool grew by its size";
    // Now well above the target: no refill.
    void *more = dma_alloc_attrs(&d.dev, 4096, &bus, GFP_ATOMIC, 0);
    wq_test::settle();
    EXPECT_EQ(gen_pool_size(pool), 2 * size);
    dma_free_attrs(&d.dev, 4096, more, bus, 0);
    dma_free_attrs(&d.dev, 4096, cpu, bus, 0);
    // With both blocks returned, the free space equals the full size, so the added memory is
    // usable as well as counted.
    EXPECT_EQ(gen_pool_avail(pool), 2 * size);
}

// ---- The device's own coherent area -----------------------------------------------------------

namespace {

// Sixteen contiguous pages of RAM standing for device memory (the resource tree of a test
// process lists no System RAM, so memremap maps them write-combining).
struct area_pages : pages {
    // Order 4 gives 1 << 4 = 16 pages.
    area_pages() : pages(4) {}
};

} // namespace

TEST_F(alloc, a_device_area_places_runs_by_aligned_first_fit_and_never_falls_back)
{
    test_device d;
    area_pages mem;
    // The device sees the area from 0x20000000, wherever the pages lie in RAM. Bus addresses below
    // are therefore this base plus the offset of the run.
    ASSERT_EQ(dma_declare_coherent_memory(&d.dev, mem.phys(), 0x20000000, 16 * 4096), 0);
    dma_coherent_area *area = d.dev.coherent_area;
    ASSERT_TRUE(area);
    EXPECT_EQ(area->page_count, 16);
    EXPECT_EQ(area->first_frame, mem.phys() >> 12);
    auto *base = static_cast<char *>(area->virt_start);
    dma_addr_t b0, b1, b2, b;
    void *p0 = dma_alloc_attrs(&d.dev, 4096, &b0, GFP_KERNEL, 0);
    // A single byte still occupies a whole page, so the next allocation starts at base + 8192,
    // with bus address 0x20002000.
    void *p1 = dma_alloc_attrs(&d.dev, 1, &b1, GFP_KERNEL, 0);
    void *p2 = dma_alloc_attrs(&d.dev, 4096, &b2, GFP_KERNEL, 0);
    EXPECT_EQ(p0, base);
    EXPECT_EQ(p1, base + 4096);
    EXPECT_EQ(p2, base + 8192);
    EXPECT_EQ(b2, 0x20002000u);
    // Page 1 is dirtied before it is freed, so the zero check after its reuse below has something
    // to catch.
    std::memset(p1, 0x5a, 4096);
    dma_free_attrs(&d.dev, 1, p1, b1, 0); // pages 0 and 2 stay in use
    // Two pages: runs 0-1 and 2-3 are taken in part, so 4-5.
    void *p45 = dma_alloc_attrs(&d.dev, 8192, &b, GFP_KERNEL, 0);
    EXPECT_EQ(p45, base + 4 * 4096);
    EXPECT_EQ(b, 0x20004000u);
    EXPECT_TRUE(all_zero(p45, 8192));
    p1 = dma_alloc_attrs(&d.dev, 100, &b1, GFP_KERNEL, 0);
    EXPECT_EQ(p1, base + 4096) << "a single page fills the hole";
    EXPECT_TRUE(all_zero(p1, 100));
    // Larger than the area: NULL, and the direct allocator is not tried.
    long before = test_kernel::pages_in_use();
    EXPECT_EQ(dma_alloc_attrs(&d.dev, 17 * 4096, &b, GFP_KERNEL, 0), nullptr);
    EXPECT_EQ(dma_alloc_attrs(&d.dev, 16 * 4096, &b, GFP_KERNEL, 0), nullptr) << "no aligned run of 16 is free";
    EXPECT_EQ(test_kernel::pages_in_use(), before);
    // The frees pass a bus address of 0. That the whole area can be allocated afterwards shows
    // that a run is found from its CPU address and size.
    for (auto [p, s] : {std::pair{p0, 4096}, {p1, 100}, {p2, 4096}, {p45, 8192}})
        dma_free_attrs(&d.dev, size_t(s), p, 0, 0);
    void *all = dma_alloc_attrs(&d.dev, 16 * 4096, &b, GFP_KERNEL, 0);
    EXPECT_EQ(all, base) << "every page came back";
    dma_free_attrs(&d.dev, 16 * 4096, all, b, 0);
    dma_release_coherent_memory(&d.dev);
    EXPECT_EQ(d.dev.coherent_area, nullptr);
    EXPECT_EQ(traps(), 0);
}

TEST_F(alloc, declaring_a_device_area_refuses_what_cannot_be_made)
{
    test_device d;
    area_pages mem;
    EXPECT_EQ(dma_declare_coherent_memory(&d.dev, mem.phys(), mem.phys(), 0), -EINVAL);
    EXPECT_EQ(dma_declare_coherent_memory(nullptr, mem.phys(), mem.phys(), 4096), -ENODEV);
    ASSERT_EQ(dma_declare_coherent_memory(&d.dev, mem.phys(), mem.phys(), 4096), 0);
    dma_coherent_area *first = d.dev.coherent_area;
    // A device holds one area at a time. The second declaration fails with -EBUSY and must leave
    // the first attached.
    EXPECT_EQ(dma_declare_coherent_memory(&d.dev, mem.phys() + 4096, mem.phys(), 4096), -EBUSY);
    EXPECT_EQ(d.dev.coherent_area, first);
    // The area lies in pages owned by mem, so it is released while they are still allocated.
    // Releasing with no device does nothing.
    dma_release_coherent_memory(&d.dev);
    dma_release_coherent_memory(nullptr);
}

TEST_F(alloc, a_shared_dma_pool_region_attaches_with_a_warning_below_the_mask)
{
    area_pages mem;
    // The last field, priv, starts null. The first device to attach fills it with the area, and
    // later devices take the area from there.
    reserved_mem r = {"dma@0", nullptr, mem.phys(), 16 * 4096, nullptr};
    test_device a("dmaa"), b("dmab");
    // a's coherent mask ends inside the region.
    a.dev.coherent_mask = mem.phys() + 8 * 4096 - 1;
    a.dev.bus_offset = 0x40000000;
    test_log::clear();
    ASSERT_EQ(rmem_dma_device_init(&r, &a.dev), 0);
    EXPECT_EQ(test_log::text(), KERN_WARNING "dmabus dmaa: reserved memory is beyond device's set DMA address range\n");
    ASSERT_TRUE(r.priv);
    EXPECT_EQ(a.dev.coherent_area, r.priv);
    EXPECT_TRUE(a.dev.coherent_area->bus_from_phys);
    // Bus addresses follow from the physical ones and the device's offset.
    dma_addr_t bus;
    void *cpu = dma_alloc_attrs(&a.dev, 4096, &bus, GFP_KERNEL, 0);
    ASSERT_TRUE(cpu);
    EXPECT_EQ(bus, mem.phys() + 0x40000000);
    dma_free_attrs(&a.dev, 4096, cpu, bus, 0);
    // A second device shares the area; release detaches only.
    test_log::clear();
    ASSERT_EQ(rmem_dma_device_init(&r, &b.dev), 0);
    // This device's mask spans all 32 bits, so attaching it says nothing.
    EXPECT_EQ(test_log::text(), "");
    EXPECT_EQ(b.dev.coherent_area, a.dev.coherent_area);
    rmem_dma_device_release(&r, &a.dev);
    EXPECT_EQ(a.dev.coherent_area, nullptr);
    EXPECT_EQ(b.dev.coherent_area, r.priv);
    // A device with an area of its own keeps it.
    test_device c("dmac");
    ASSERT_EQ(dma_declare_coherent_memory(&c.dev, mem.phys(), mem.phys(), 4096), 0);
    dma_coherent_area *own = c.dev.coherent_area;
    // The call reports success even though it attaches nothing, so a return of 0 does not prove
    // that the device uses the shared region.
    ASSERT_EQ(rmem_dma_device_init(&r, &c.dev), 0);
    EXPECT_EQ(c.dev.coherent_area, own);
    dma_release_coherent_memory(&c.dev);
    EXPECT_EQ(traps(), 0);
}

TEST_F(alloc, uncached_page_array_remaps_keep_their_array)
{
    pages p0, p1;
    page *arr[2] = {p0.pg, p1.pg};
    void *cpu = dma_common_pages_remap(arr, 8192, 0x5ad);
    ASSERT_TRUE(cpu);
    // The very pointer passed in is returned, not a copy, so the array must stay valid for as long
    // as the mapping is used.
    EXPECT_EQ(dma_common_find_pages(cpu), arr);
    EXPECT_EQ(kernel_pte(reinterpret_cast<unsigned long>(cpu) + 4096) >> 12, page_to_pfn(p1.pg));
    // Only the mapping goes away. The two pages still belong to p0 and p1, which free them at the
    // end of the test.
    dma_common_free_remap(cpu, 8192);
    EXPECT_EQ(find_vm_area(cpu), nullptr);
    EXPECT_EQ(traps(), 0);
    // Not a coherent remapping: a warning and nothing else.
    void *v = vmalloc(4096);
    dma_common_free_remap(v, 4096);
    EXPECT_EQ(dma_common_find_pages(v), nullptr);
    EXPECT_EQ(traps(), 1);
    EXPECT_NE(warn_capture::take().find("trying to free invalid coherent area: "), std::string::npos);
    // The refused area is still mapped, so the vfree below remains both necessary and valid.
    EXPECT_NE(find_vm_area(v), nullptr);
    vfree(v);
}
