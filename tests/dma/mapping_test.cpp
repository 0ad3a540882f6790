// Streaming mappings against the recorded cache-line operations: what each direction does to
// the lines of a buffer at map, unmap and sync; the attributes that skip maintenance or fail;
// the capability check and its once-per-boot warnings (the end computed in 64 bits, so a range
// wrapping past the top of the bus fails); scatterlists that fail part-way; masks, the required
// mask and recorded bus ranges; and the fatal reports of bad directions.
#include "dma_env.h"

#include <asm/setup.h>
#include <vorel/errno.h>
#include <vorel/ioport.h>
#include <vorel/scatterlist.h>
#include <vorel/slab.h>
#include <cstdio>

using namespace dma_test;

namespace {

struct map_case {
    const char *name;
    unsigned offset;
    unsigned size;
    dma_direction dir;
    unsigned long attrs;
    bool coherent;
    const char *map_ops;   // lines from the page's start
    const char *unmap_ops;
};

// Cache lines are 32 bytes; a from-device buffer whose ends are both on line boundaries is
// invalidated, any other is flushed so a shared partial line is written back, not lost.
const map_case map_cases[] = {
    {"from-device 100 at a line boundary flushes four lines", 0, 100, DIR_FROM_DEVICE, 0, false,
     "f+0 f+32 f+64 f+96 s", "f+0 f+32 f+64 f+96 s"},
    {"from-device 128 at a line boundary invalidates four lines", 0, 128, DIR_FROM_DEVICE, 0, false,
     "i+0 i+32 i+64 i+96 s", "i+0 i+32 i+64 i+96 s"},
    {"from-device 64 from mid-line flushes three lines", 16, 64, DIR_FROM_DEVICE, 0, false, "f+0 f+32 f+64 s",
     "f+0 f+32 f+64 s"},
    {"to-device writes back, then syncs, both ways", 0, 100, DIR_TO_DEVICE, 0, false, "w+0 w+32 w+64 w+96 s",
     "w+0 w+32 w+64 w+96 s"},
    {"bidirectional flushes", 32, 64, DIR_BIDIRECTIONAL, 0, false, "f+32 f+64 s", "f+32 f+64 s"},
    {"skip-sync does nothing", 0, 128, DIR_FROM_DEVICE, DMAF_SKIP_SYNC, false, "", ""},
    {"a coherent device needs nothing", 0, 128, DIR_TO_DEVICE, 0, true, "", ""},
    {"coherent-only on a coherent device maps, unmap skips", 0, 64, DIR_TO_DEVICE, DMAF_COHERENT_ONLY, true, "",
     ""},
};

} // namespace

TEST_F(fixture, streaming_maps_and_unmaps_do_the_cache_work_of_their_direction)
{
    for (const map_case &c : map_cases) {
        SCOPED_TRACE(c.name);
        test_device d;
        d.dev.cache_coherent = c.coherent;
        pages buf;
        cache_log log(buf.virt());
        dma_addr_t bus = dma_map_page_attrs(&d.dev, buf.pg, c.offset, c.size, c.dir, c.attrs);
        EXPECT_EQ(bus, buf.phys() + c.offset);
        EXPECT_EQ(log.text(), c.map_ops);
        log.clear();
        dma_unmap_page_attrs(&d.dev, bus, c.size, c.dir, c.attrs);
        EXPECT_EQ(log.text(), c.unmap_ops);
    }
    EXPECT_EQ(traps(), 0);
}

TEST_F(fixture, syncs_translate_the_bus_address_back_through_the_offset)
{
    test_device d;
    d.dev.bus_offset = 0x40000000;
    pages buf;
    cache_log log(buf.virt());
    dma_addr_t bus = dma_map_phys(&d.dev, buf.phys() + 64, 32, DIR_FROM_DEVICE, 0);
    EXPECT_EQ(bus, buf.phys() + 64 + 0x40000000);
    log.clear();
    __dma_sync_single_for_cpu(&d.dev, bus, 32, DIR_FROM_DEVICE);
    EXPECT_EQ(log.text(), "i+64 s");
    log.clear();
    __dma_sync_single_for_device(&d.dev, bus, 40, DIR_TO_DEVICE);
    EXPECT_EQ(log.text(), "w+64 w+96 s");
    log.clear();
    d.dev.cache_coherent = true;
    __dma_sync_single_for_cpu(&d.dev, bus, 32, DIR_FROM_DEVICE);
    __dma_sync_single_for_device(&d.dev, bus, 32, DIR_TO_DEVICE);
    EXPECT_EQ(log.text(), "");
}

TEST_F(fixture, device_memory_maps_bus_equal_physical_and_refused_forms_fail)
{
    test_device d;
    d.dev.bus_offset = 0x1000;
    pages buf;
    cache_log log(buf.virt());
    // A register window: no offset, no RAM bound, no maintenance.
    dma_addr_t bus = dma_map_resource(&d.dev, 0x0d806000, 0x40, DIR_TO_DEVICE, 0);
    EXPECT_EQ(bus, 0x0d806000u);
    dma_unmap_resource(&d.dev, bus, 0x40, DIR_TO_DEVICE, 0);
    // A page is never device memory: refused silently.
    EXPECT_EQ(dma_map_page_attrs(&d.dev, buf.pg, 0, 64, DIR_TO_DEVICE, DMAF_MMIO), DMA_ADDR_INVALID);
    dma_unmap_page_attrs(&d.dev, 0x1234, 64, DIR_TO_DEVICE, DMAF_MMIO);
    // Attribute 0x2000 always fails; coherent-only fails on a non-coherent device.
    EXPECT_EQ(dma_map_page_attrs(&d.dev, buf.pg, 0, 64, DIR_TO_DEVICE, 0x2000), DMA_ADDR_INVALID);
    EXPECT_EQ(dma_map_phys(&d.dev, buf.phys(), 64, DIR_TO_DEVICE, DMAF_COHERENT_ONLY), DMA_ADDR_INVALID);
    // Coherent-only unmaps skip maintenance.
    dma_unmap_phys(&d.dev, buf.phys() + 0x1000, 64, DIR_TO_DEVICE, DMAF_COHERENT_ONLY);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(traps(), 0);
    EXPECT_EQ(test_log::plain(), "");
}

TEST_F(fixture, a_mapping_past_the_limit_fails_and_warns_once_per_boot)
{
    test_device d;
    u64 mask = 0;
    pages buf;
    // The mask ends inside the page: the mapping's last byte lies above it.
    mask = buf.phys() + 4095 - 1;
    d.dev.stream_mask = &mask;
    cache_log log(buf.virt());
    EXPECT_EQ(dma_map_phys(&d.dev, buf.phys(), 4096, DIR_TO_DEVICE, 0), DMA_ADDR_INVALID);
    char want[160];
    std::snprintf(want, sizeof(want), "dmabus dma0: DMA addr 0x%08x+4096 overflow (mask %llx, bus limit 0).\n",
             unsigned(buf.phys()), (unsigned long long)mask);
    EXPECT_EQ(warn_capture::take(), want);
    EXPECT_EQ(traps(), 1);
    // One byte less fits; the bus limit counts as the smaller bound when set.
    EXPECT_EQ(dma_map_phys(&d.dev, buf.phys(), 4095, DIR_TO_DEVICE, DMAF_SKIP_SYNC), buf.phys());
    d.dev.bus_limit = buf.phys() + 2047;
    EXPECT_EQ(dma_map_phys(&d.dev, buf.phys(), 4095, DIR_TO_DEVICE, 0), DMA_ADDR_INVALID);
    EXPECT_EQ(dma_map_page_attrs(&d.dev, buf.pg, 0, 2048, DIR_TO_DEVICE, DMAF_SKIP_SYNC), buf.phys());
    EXPECT_EQ(traps(), 1) << "the warning is printed only for the first failure";
    EXPECT_EQ(warn_capture::take(), "");
    EXPECT_EQ(log.text(), "") << "a failed mapping does no cache work";
}

// The end of a range is computed in 64 bits: a range wrapping past 0xffffffff fails even when
// its 32-bit end would lie below the mask.
TEST_F(fixture, a_range_wrapping_past_the_top_of_the_bus_fails)
{
    struct wrap_case {
        const char *name;
        phys_addr_t phys;
        size_t size;
        unsigned long attrs;
    };
    pages buf;
    const wrap_case cases[] = {
        {"device memory at the top of the bus", 0xfffff000, 0x2000, DMAF_MMIO},
        {"device memory ending one byte past the top", 0xfffff000, 0x1001, DMAF_MMIO},
        {"RAM with a size reaching around", buf.phys(), 0xffffffffu - 0x100, 0},
    };
    for (const wrap_case &c : cases) {
        SCOPED_TRACE(c.name);
        warn_capture w;
        test_device d;
        cache_log log(buf.virt());
        EXPECT_EQ(dma_map_phys(&d.dev, c.phys, c.size, DIR_TO_DEVICE, c.attrs), DMA_ADDR_INVALID);
        EXPECT_EQ(warn_capture::traps, 1);
        EXPECT_NE(warn_capture::take().find("overflow (mask ffffffff, bus limit 0)"), std::string::npos);
        EXPECT_EQ(log.text(), "");
    }
    // The last byte at 0xfffffffe is the highest a range may end on (0xffffffff is the failure
    // value itself).
    test_device d;
    EXPECT_EQ(dma_map_resource(&d.dev, 0xfffff000, 0xfff, DIR_TO_DEVICE, 0), 0xfffff000u);
    EXPECT_EQ(dma_map_resource(&d.dev, 0xffffffff, 1, DIR_TO_DEVICE, 0), DMA_ADDR_INVALID);
}

TEST_F(fixture, a_device_never_set_up_for_dma_maps_nothing)
{
    test_device d;
    d.dev.stream_mask = nullptr;
    pages buf;
    scatterlist sg;
    sg_init_table(&sg, 1);
    sg_set_page(&sg, buf.pg, 64, 0);
    EXPECT_EQ(dma_map_phys(&d.dev, buf.phys(), 64, DIR_TO_DEVICE, 0), DMA_ADDR_INVALID);
    EXPECT_EQ(__dma_map_sg_attrs(&d.dev, &sg, 1, DIR_TO_DEVICE, 0), 0);
    EXPECT_EQ(traps(), 2) << "one warning for each path";
    EXPECT_EQ(dma_set_mask(&d.dev, 0xffffffff), -EIO);
}

namespace {

// A four-entry table over four pages, 256 bytes each at offset 32.
struct table {
    pages p[4];
    scatterlist sgl[4];
    table()
    {
        sg_init_table(sgl, 4);
        for (int i = 0; i < 4; i++)
            sg_set_page(&sgl[i], p[i].pg, 256, 32);
    }
};

} // namespace

TEST_F(fixture, a_table_maps_each_entry_and_syncs_each_for_both_owners)
{
    test_device d;
    table t;
    cache_log log(t.p[0].virt());
    sg_table sgt = {t.sgl, 0, 4};
    ASSERT_EQ(dma_map_sgtable(&d.dev, &sgt, DIR_FROM_DEVICE, 0), 0);
    EXPECT_EQ(sgt.nents, 4u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(t.sgl[i].bus_addr, t.p[i].phys() + 32) << i;
        EXPECT_EQ(t.sgl[i].bus_len, 256u) << i;
    }
    // Each entry's eight lines are invalidated, then one sync.
    EXPECT_EQ(log.mine.size(), 4u * 9u);
    EXPECT_EQ(std::count(log.mine.begin(), log.mine.end(), "s"), 4);
    EXPECT_EQ(std::count_if(log.mine.begin(), log.mine.end(), [](auto &e) { return e[0] == 'i'; }), 32);
    log.clear();
    __dma_sync_sg_for_cpu(&d.dev, t.sgl, 4, DIR_FROM_DEVICE);
    EXPECT_EQ(log.mine.size(), 4u * 9u);
    log.clear();
    __dma_sync_sg_for_device(&d.dev, t.sgl, 1, DIR_TO_DEVICE);
    EXPECT_EQ(log.text(), "w+32 w+64 w+96 w+128 w+160 w+192 w+224 w+256 s");
    log.clear();
    dma_unmap_sg_attrs(&d.dev, t.sgl, 1, DIR_TO_DEVICE, DMAF_SKIP_SYNC);
    EXPECT_EQ(log.text(), "");
    dma_unmap_sg_attrs(&d.dev, t.sgl, 1, DIR_TO_DEVICE, 0);
    EXPECT_EQ(log.text(), "w+32 w+64 w+96 w+128 w+160 w+192 w+224 w+256 s");
    EXPECT_EQ(traps(), 0);
}

TEST_F(fixture, a_table_whose_third_entry_overflows_is_unmapped_without_cache_work)
{
    test_device d;
    table t;
    // The third entry reaches past the top of the bus.
    t.sgl[2].length = 0xfffff000;
    cache_log log(t.p[0].virt());
    EXPECT_EQ(__dma_map_sg_attrs(&d.dev, t.sgl, 4, DIR_TO_DEVICE, 0), -EIO);
    // Only the two entries' maps wrote lines back; their unmapping did nothing.
    EXPECT_EQ(std::count(log.mine.begin(), log.mine.end(), "s"), 2);
    EXPECT_EQ(log.mine.size(), 2u * 9u);
    EXPECT_EQ(traps(), 1);
    EXPECT_NE(warn_capture::take().find("dmabus dma0: DMA addr "), std::string::npos);
    log.clear();
    EXPECT_EQ(dma_map_sg_attrs(&d.dev, t.sgl, 4, DIR_TO_DEVICE, 0), 0u);
    EXPECT_EQ(traps(), 1) << "the table path warns once per boot";
    // The single-mapping path has its own once flag.
    EXPECT_EQ(dma_map_phys(&d.dev, t.p[0].phys(), 0xfffff000, DIR_TO_DEVICE, 0), DMA_ADDR_INVALID);
    EXPECT_EQ(traps(), 2);
    // A table sgtable mapping leaves nents as it was on failure.
    sg_table sgt = {t.sgl, 7, 4};
    EXPECT_EQ(dma_map_sgtable(&d.dev, &sgt, DIR_TO_DEVICE, 0), -EIO);
    EXPECT_EQ(sgt.nents, 7u);
}

TEST_F(fixture, table_attributes_that_fail)
{
    test_device d;
    table t;
    cache_log log(t.p[0].virt());
    EXPECT_EQ(__dma_map_sg_attrs(&d.dev, t.sgl, 4, DIR_TO_DEVICE, DMAF_COHERENT_ONLY), -EOPNOTSUPP);
    EXPECT_EQ(dma_map_sg_attrs(&d.dev, t.sgl, 4, DIR_TO_DEVICE, DMAF_COHERENT_ONLY), 0u);
    EXPECT_EQ(__dma_map_sg_attrs(&d.dev, t.sgl, 4, DIR_TO_DEVICE, 0x2000), -EIO);
    EXPECT_EQ(t.sgl[0].bus_addr, DMA_ADDR_INVALID);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(traps(), 0);
}

TEST_F(fixture, masks_are_cut_to_32_bits_and_must_cover_ram)
{
    test_device d;
    u64 stream = 0;
    d.dev.stream_mask = &stream;
    d.dev.cache_coherent = true;
    EXPECT_EQ(dma_set_mask(&d.dev, ~0ull), 0);
    EXPECT_EQ(stream, 0xffffffffull);
    EXPECT_TRUE(d.dev.sync_skippable) << "follows cache_coherent";
    EXPECT_FALSE(dma_need_unmap(&d.dev));
    // The top of RAM is the end of MEM2, 0x14000000: a mask must reach 0x13ffffff.
    EXPECT_EQ(dma_set_mask(&d.dev, 0x13fffffe), -EIO);
    EXPECT_EQ(stream, 0xffffffffull) << "the old mask stays";
    EXPECT_EQ(dma_set_mask(&d.dev, 0x13ffffff), 0);
    EXPECT_EQ(stream, 0x13ffffffull);
    EXPECT_EQ(dma_set_coherent_mask(&d.dev, 0x00ffffff), -EIO);
    EXPECT_EQ(d.dev.coherent_mask, 0xffffffffull);
    EXPECT_EQ(dma_set_coherent_mask(&d.dev, 0x1ffffffffull), 0);
    EXPECT_EQ(d.dev.coherent_mask, 0xffffffffull);
    d.dev.bus_offset = 0x10000000;
    EXPECT_EQ(dma_set_mask(&d.dev, 0x1fffffff), -EIO) << "the offset moves the top of RAM to 0x23ffffff";
}

TEST_F(fixture, the_required_mask_and_addressing_limits_follow_ram_and_offsets)
{
    if (!iomem_resource.child)
        add_system_ram_resources(); // System RAM as the initcall registers it
    struct limit_case {
        const char *name;
        u32 bus_offset;
        u64 stream;
        u64 bus_limit;
        u64 required;
        bool limited;
    };
    // RAM ends at 0x13ffffff (29 bits); an offset of 0x20000000 makes it 0x33ffffff (30 bits).
    const limit_case cases[] = {
        {"no offset, full mask", 0, 0xffffffff, 0, 0x1fffffff, false},
        {"a mask of exactly the required bits", 0, 0x1fffffff, 0, 0x1fffffff, false},
        {"a bus limit below the required mask", 0, 0xffffffff, 0x0fffffff, 0x1fffffff, true},
        {"an unset stream mask counts as 32 bits", 0, 0, 0, 0x1fffffff, false},
        {"an offset raises the required mask", 0x20000000, 0xffffffff, 0, 0x3fffffff, false},
        {"an offset beyond a 30-bit mask", 0x20000000, 0x2fffffff, 0, 0x3fffffff, true},
    };
    for (const limit_case &c : cases) {
        SCOPED_TRACE(c.name);
        test_device d;
        u64 stream = c.stream;
        d.dev.stream_mask = &stream;
        d.dev.bus_offset = c.bus_offset;
        d.dev.bus_limit = c.bus_limit;
        EXPECT_EQ(dma_get_required_mask(&d.dev), c.required);
        EXPECT_EQ(dma_addressing_limited(&d.dev), c.limited);
    }
    // A recorded bus range that covers only MEM1 leaves MEM2 unreachable.
    test_device d;
    ASSERT_EQ(dma_direct_set_offset(&d.dev, 0, 0x80000000, 0x01800000), 0);
    EXPECT_TRUE(dma_addressing_limited(&d.dev));
    kfree(d.dev.bus_ranges);
    d.dev.bus_ranges = nullptr;
    ASSERT_EQ(dma_direct_set_offset(&d.dev, 0, 0x80000000, 0x14000000), 0);
    EXPECT_FALSE(dma_addressing_limited(&d.dev)) << "one range over both banks";
    kfree(d.dev.bus_ranges);
}

TEST_F(fixture, a_bus_offset_range_is_recorded_once)
{
    test_device d;
    EXPECT_EQ(dma_direct_set_offset(&d.dev, 0x1000, 0x1000, 0x10000), 0);
    EXPECT_EQ(d.dev.bus_ranges, nullptr) << "an identity range records nothing";
    ASSERT_EQ(dma_direct_set_offset(&d.dev, 0x0, 0x40000000, 0x01800000), 0);
    ASSERT_NE(d.dev.bus_ranges, nullptr);
    EXPECT_EQ(d.dev.bus_ranges[0].cpu_base, 0u);
    EXPECT_EQ(d.dev.bus_ranges[0].bus_base, 0x40000000u);
    EXPECT_EQ(d.dev.bus_ranges[0].length, 0x01800000ull);
    EXPECT_EQ(d.dev.bus_ranges[1].length, 0ull) << "the terminator";
    test_log::clear();
    EXPECT_EQ(dma_direct_set_offset(&d.dev, 0x0, 0x50000000, 0x1000), -EINVAL);
    EXPECT_EQ(test_log::text(), KERN_ERR "dmabus dma0: attempt to add DMA range to existing map\n");
    EXPECT_EQ(d.dev.bus_ranges[0].bus_base, 0x40000000u);
    EXPECT_EQ(dma_direct_set_offset(&d.dev, 0x0, 0x0, 0x1000), -EINVAL) << "even an identity range";
    kfree(d.dev.bus_ranges);
    // The queries with no limits of their own.
    EXPECT_EQ(dma_max_mapping_size(&d.dev), ~size_t(0));
    EXPECT_EQ(dma_opt_mapping_size(&d.dev), ~size_t(0));
    EXPECT_EQ(dma_get_merge_boundary(&d.dev), 0ul);
    EXPECT_TRUE(__dma_need_sync(&d.dev, 0));
    EXPECT_TRUE(dma_can_mmap(&d.dev));
}

using fixture_death = fixture;

TEST_F(fixture_death, directions_above_from_device_and_none_at_the_cache_routine_are_fatal)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    test_device d;
    pages buf;
    EXPECT_DEATH(dma_map_phys(&d.dev, buf.phys(), 64, dma_direction(3), 0), "kernel BUG at kernel/dma/mapping.cpp");
    EXPECT_DEATH(dma_unmap_phys(&d.dev, buf.phys(), 64, dma_direction(7), 0), "kernel BUG at kernel/dma/mapping.cpp");
    EXPECT_DEATH(__dma_sync_single_for_cpu(&d.dev, buf.phys(), 64, DIR_NONE), "kernel BUG at kernel/dma/mapping.cpp");
    EXPECT_DEATH(dma_map_sg_attrs(&d.dev, nullptr, 0, DIR_NONE, 0), "kernel BUG at kernel/dma/mapping.cpp");
    EXPECT_DEATH(__dma_sync_page(buf.phys(), 64, DIR_NONE), "kernel BUG at arch/powerpc/mm/dma-noncoherent.cpp");
    // Other values do nothing at the cache routine.
    cache_log log(buf.virt());
    __dma_sync_page(buf.phys(), 64, dma_direction(9));
    EXPECT_EQ(log.text(), "");
}
