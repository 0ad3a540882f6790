// Processor-table selection and the MMU set-up arithmetic of the boot path.
#include <asm/cputable.h>
#include <asm/mmu_32.h>

#include <cstring>
#include <string>

#include "boot_support.h"

#include <asm/page.h>

using namespace vorel;

TEST(identify_cpu, broadway_pvr_selects_the_750cl_row)
{
    // The record outlives each test and identify_cpu keeps parts of its old contents, so it and
    // the platform name are cleared first; otherwise an earlier call could supply the expected
    // values.
    boot_cpu_record = {};
    base_platform = nullptr;
    cpu_spec *s = identify_cpu(0, 0x00087102);
    EXPECT_EQ(s, &boot_cpu_record);
    EXPECT_EQ(cur_cpu_spec, &boot_cpu_record);
    EXPECT_STREQ(s->cpu_name, "750CL");
    EXPECT_EQ(s->cpu_features, 0x8401a008u);
    EXPECT_EQ(s->mmu_features, 0x00010001u);
    EXPECT_EQ(s->cpu_user_features, 0x8c000001u);
    EXPECT_EQ(s->num_pmcs, 4u);
    EXPECT_EQ(s->cpu_setup, __setup_cpu_750cl);
    EXPECT_STREQ(base_platform, "ppc750");
}

TEST(identify_cpu, unknown_pvr_selects_the_generic_row_and_keeps_counters_and_platform)
{
    boot_cpu_record = {};
    base_platform = nullptr;
    identify_cpu(0, 0x00087102);
    // Runs over the 750CL record without a reset, so what survives can be told from what the
    // generic row overwrites.
    cpu_spec *s = identify_cpu(0, 0x12345678);
    EXPECT_STREQ(s->cpu_name, "(generic PPC)");
    EXPECT_EQ(s->cpu_features, 0u);
    EXPECT_EQ(s->mmu_features, 1u);
    EXPECT_EQ(s->cpu_setup, nullptr);
    // The generic row has no counters: the previous row's are kept.
    EXPECT_EQ(s->num_pmcs, 4u);
    EXPECT_EQ(s->pmc_type, 1u);
    EXPECT_STREQ(base_platform, "ppc750"); // the first platform stays
}

TEST(identify_cpu, first_matching_row_wins)
{
    struct { u32 pvr; const char *name; } cases[] = {
        {0x00084202, "740/750"}, {0x00083214, "750CXe"}, {0x00083000, "745/755"}, {0x00080200, "740/750"},
        {0x000c1101, "7400 (1.1)"}, {0x000c0209, "7400"}, {0x80000201, "7450"}, {0x80040101, "7448"},
        {0x00087200, "750CL"}, {0x00087020, "740/750"}, // bit 0x20 leaves the 750CL row: the 740/750 catch-all
        {0x00350000, "(generic PPC)"},
    };
    for (auto &c : cases)
        EXPECT_STREQ(identify_cpu(0, c.pvr)->cpu_name, c.name) << std::hex << c.pvr;
    // With a mask of 0 no bit of the PVR is compared. The index is fixed, so adding a row before
    // this one means changing the 36.
    EXPECT_EQ(cpu_specs[36].pvr_mask, 0u);
}

TEST(hash_table, groups_follow_memory_size)
{
    // The expected counts fit one group per 32 KiB, rounded up to a power of two and never below
    // 1024: 320 MiB gives 10240 and so 16384, 24 MiB gives 768 and so 1024.
    struct { u64 mem; u32 groups; } cases[] = {
        {24ull << 20, 1024}, {64ull << 20, 2048}, {88ull << 20, 4096}, {320ull << 20, 16384},
        {31ull << 20, 1024}, {32ull << 20, 1024}, {33ull << 20, 2048}, {768ull << 20, 32768},
    };
    for (auto &c : cases)
        EXPECT_EQ(hash_table_groups(c.mem), c.groups) << (c.mem >> 20) << " MiB";
    // The argument is the log2 of the group count. With 64-byte groups, 32 - 6 - 14 = 12 and 32 -
    // 6 - 16 = 10; for 17 the sum would be 9, but the result stays at 10.
    EXPECT_EQ(hash_mask_begin_second(14), 12u);
    EXPECT_EQ(hash_mask_begin_second(16), 10u);
    EXPECT_EQ(hash_mask_begin_second(17), 10u);
}

TEST(hash_table, console_memory_gives_a_1mib_table_and_its_sdr1)
{
    identify_cpu(0, 0x00087102);
    boot_mb::reset();
    memblock_add(0, 0x01800000);
    memblock_set_current_limit(0x01800000);
    boot_log::clear();
    // The table size follows this value, while its storage must come from the 24 MiB given to boot
    // memory above.
    total_memory = 320ull << 20;
    MMU_init_hw();
    EXPECT_EQ(Hash_size, 1024u * 1024);
    EXPECT_EQ(Hash_mask, 16383u);
    // The low bits of SDR1 hold the mask in steps of 1024 groups: 16384 / 1024 - 1 = 15.
    EXPECT_EQ(sdr1_value & 0xffff, 0xfu);
    EXPECT_EQ(sdr1_value & ~0xffffu, u32(reinterpret_cast<unsigned long>(hash_base) - 0xc0000000u) & ~0xffffu);
    EXPECT_EQ(hash_mask_first, 12u);
    EXPECT_EQ(hash_mask_second, 12u);
    EXPECT_NE(strstr(boot_log::text(), "Total memory = 320MB; using 1024kB for hash table\n"), nullptr)
        << boot_log::text();
    // Taken from the top of boot memory, aligned to its own size, and reserved.
    phys_addr_t pa = __pa(hash_base);
    EXPECT_EQ(pa, 0x01800000u - 1024u * 1024);
    EXPECT_TRUE(boot_mb::reserved(pa, 1024u * 1024));
}

// The BAT arrays keep their contents between tests, and a leftover valid bit would change which
// BAT setbat(-1, ...) finds free.
static void clear_bats()
{
    memset(bat_shadow, 0, sizeof(ppc_bat) * 8);
    memset(bat_ranges, 0, sizeof(bat_range) * 8);
}

TEST(setbat, writes_the_data_bat_words_and_the_range)
{
    identify_cpu(0, 0x00087102);
    // In the upper word the length field is size / 128 KiB - 1, shifted left by 2, plus the valid
    // bits (2 supervisor, 1 user): 256 MiB gives 2047 << 2 = 0x1ffc, then 0x1ffe. The lowest two
    // bits of the lower word are the access: 2 read/write, 1 read-only.
    struct { unsigned long virt; u32 phys, size, prot, upper, lower; } cases[] = {
        {0xc0000000, 0x00000000, 256u << 20, 0x795, 0xc0001ffe, 0x00000002}, // coherence dropped: not needed
        {0xfffe0000, 0x0d000000, 128u << 10, 0x5ad, 0xfffe0002, 0x0d00002a}, // I and G, read/write
        {0xc1000000, 0x01000000, 8u << 20, 0x591, 0xc10000fe, 0x01000002},
        {0xd0000000, 0x10000000, 64u << 20, 0x195, 0xd00007fe, 0x10000001}, // not writable: read-only
        {0x80000000, 0x02000000, 1u << 20, 0x595, 0x8000001f, 0x02000002},  // below the user limit: Vp
    };
    for (auto &c : cases) {
        clear_bats();
        setbat(2, c.virt, c.phys, c.size, c.prot);
        EXPECT_EQ(bat_shadow[2].dbatu, c.upper) << std::hex << c.virt;
        EXPECT_EQ(bat_shadow[2].dbatl, c.lower) << std::hex << c.virt;
        EXPECT_EQ(bat_ranges[2].start, u32(c.virt));
        // The limit is the last byte, not the end: for 0xfffe0000 and 128 KiB it is 0xffffffff,
        // where an end address would wrap to 0 in 32 bits.
        EXPECT_EQ(bat_ranges[2].limit, u32(c.virt + c.size - 1));
        EXPECT_EQ(bat_ranges[2].phys, c.phys);
    }
    clear_bats();
    setbat(-1, 0xc0000000, 0, 16u << 20, 0x795);
    EXPECT_EQ(bat_shadow[0].dbatu, 0xc00001feu); // the first free BAT
}

TEST(bat_block_size, largest_aligned_power_of_two_that_fits)
{
    // Three bounds are covered: the space left (8 MiB), the 256 MiB maximum, and the alignment of
    // the base (128 KiB). The last row gives 64 KiB, less than the smallest block a BAT can map.
    struct { unsigned long base, top, size; } cases[] = {
        {0x01000000, 0x01800000, 8u << 20}, {0, 0x30000000, 256u << 20}, {0, 0x01800000, 16u << 20},
        {0x10000000, 0x14000000, 64u << 20}, {0x00020000, 0x01000000, 128u << 10}, {0x00010000, 0x00100000, 64u << 10},
    };
    for (auto &c : cases)
        EXPECT_EQ(bat_block_size(c.base, c.top), c.size) << std::hex << c.base << "-" << c.top;
}

TEST(mmu_mapin_ram, maps_banks_by_bats_and_stops_when_none_is_free)
{
    identify_cpu(0, 0x00087102);
    clear_bats();
    setbat(1, 0xfffe0000, 0x0d000000, 128u << 10, 0x5ad);
    // BAT 1 is taken, so 24 MiB split into 16 MiB in BAT 0 and 8 MiB in BAT 2. The result is the
    // address up to which memory is mapped.
    EXPECT_EQ(mmu_mapin_ram(0, 24u << 20), 24u << 20);
    EXPECT_EQ(bat_shadow[0].dbatu, 0xc00001feu);
    EXPECT_EQ(bat_shadow[2].dbatu, 0xc10000feu);
    EXPECT_EQ(bat_shadow[2].dbatl, 0x01000002u);
    EXPECT_EQ(bat_shadow[0].ibatu & 0xfffe0003u, 0xc0000002u);

    // Every BAT taken: nothing more is mapped by BATs; setbat reports and skips.
    for (auto &b : bat_shadow)
        b.dbatu |= 2;
    EXPECT_EQ(mmu_mapin_ram(0x10000000, 0x14000000), 0x10000000u);
    boot_log::clear();
    ppc_bat before[8];
    memcpy(before, bat_shadow, sizeof(before));
    setbat(-1, 0xd0000000, 0x10000000, 64u << 20, 0x795);
    EXPECT_EQ(memcmp(before, bat_shadow, sizeof(before)), 0);
    EXPECT_NE(strstr(boot_log::text(), "setbat: no BAT available for mapping 0x10000000\n"), nullptr)
        << boot_log::text();
}

TEST(early_parse_mem, rounds_up_to_a_page)
{
    struct { const char *arg; u64 limit; } cases[] = {
        {"0x1001", 0x2000}, {"4096", 0x1000}, {"24M", 24ull << 20}, {"1", 0x1000}, {"100k", 0x19000},
    };
    for (auto &c : cases) {
        char buf[32];
        strcpy(buf, c.arg);
        // Cleared for each case so that a call that stored nothing could not pass on the previous
        // limit.
        memory_limit = 0;
        EXPECT_EQ(early_parse_mem(buf), 0);
        EXPECT_EQ(memory_limit, c.limit) << c.arg;
    }
    EXPECT_EQ(early_parse_mem(nullptr), 1);
}
