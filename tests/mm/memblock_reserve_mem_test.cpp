// Named reservations: the "reserve_mem=" value's checks, allocation with at least cache-line
// alignment, lookup, and release that zeroes and frees the pages once.
#include <algorithm>
#include <string>

#include <vorel/errno.h>
#include <vorel/memblock.h>

#include <asm/page.h>
#include <vorel/mmzone.h>
#include <vorel/pfn.h>
#include <vorel/vmstat.h>

#include "memblock_support.h"
#include <tests/shared/printk_capture.h>

using namespace vorel;

namespace {

// The end of the second bank that SetUp adds, 0x10000000 + 0x4000000. Top-down allocation starts
// there, so the expected addresses count down from it.
constexpr phys_addr_t MEM2_END = 0x14000000;

class reserve_mem_test : public testing::Test {
protected:
    void SetUp() override
    {
        mbtest::reset();
        ASSERT_EQ(memblock_add(0, 0x1800000), 0);
        ASSERT_EQ(memblock_add(0x10000000, 0x4000000), 0);
    }
    // Passes null straight through and hands other values over in a writable copy, since
    // reserve_mem takes a plain char pointer. The copy is gone on return, so the later lookups by
    // name run without the option string.
    int option(const char *value)
    {
        if (!value)
            return reserve_mem(nullptr);
        std::string copy = value;
        return reserve_mem(copy.data());
    }
};

struct bad_case {
    const char *value;
    int ret;
    const char *log;
};

// An octal escape takes at most three digits, so "\0013" is byte 1 followed by the character 3:
// the log level prefix is part of the compared text.
const char malformed[] = "\0013reserve_mem: empty or malformed parameter\n";
const char no_memory[] = "\0013reserve_mem: memblock allocation failed\n";

// 128M is twice the larger bank of 64 MiB. 8G does not fit in 32 bits and its low 32 bits are 0,
// so -ENOMEM rather than -EINVAL also shows that the size was not cut to zero before the zero
// check.
const bad_case bad_cases[] = {
    {nullptr, -EINVAL, malformed},
    {"", -EINVAL, malformed},
    {"0:4k:zero", -EINVAL, malformed},
    {"4k", -EINVAL, malformed},
    {"4k;4k:name", -EINVAL, malformed},
    {"4k:32", -EINVAL, malformed},
    {"4k:4k:", -EINVAL, malformed},
    {"4k:4k:   ", -EINVAL, malformed},
    {"4k:4k:0123456789abcdef", -EINVAL, malformed}, // 16 characters
    {"4k:48:odd", -EINVAL, malformed},              // not a power of two
    {"128M:4k:big", -ENOMEM, no_memory},
    {"8G:4k:huge", -ENOMEM, no_memory},
};

TEST_F(reserve_mem_test, malformed_or_unsatisfiable_values_fail_with_their_messages)
{
    for (auto &c : bad_cases) {
        test_log::clear();
        EXPECT_EQ(option(c.value), c.ret) << (c.value ? c.value : "(none)");
        EXPECT_EQ(test_log::text(), c.log) << (c.value ? c.value : "(none)");
    }
    // Checked after the whole loop: none of the failures may leave a name or a reservation behind.
    EXPECT_EQ(named_reserves_count, 0);
    EXPECT_EQ(memblock_reserved_size(), 0u);
}

TEST_F(reserve_mem_test, reserves_from_the_top_with_at_least_cache_line_alignment)
{
    phys_addr_t start, size;
    EXPECT_EQ(option("4k:8:oops"), 1);
    ASSERT_EQ(reserve_mem_find_by_name("oops", &start, &size), 1);
    EXPECT_EQ(start, MEM2_END - 0x1000);
    EXPECT_EQ(size, 0x1000u);

    EXPECT_EQ(option("100:8:0123456789abcde"), 1); // 15 characters
    ASSERT_EQ(reserve_mem_find_by_name("0123456789abcde", &start, &size), 1);
    // 0x13fff000 - 100 is 0x13ffef9c, which rounds down to 0x13ffef80 for 32 bytes. The requested
    // alignment of 8 would have given 0x13ffef98, so this case tells the two apart.
    EXPECT_EQ(start, (MEM2_END - 0x1000 - 100) & ~31u);
    EXPECT_EQ(size, 100u);
    EXPECT_TRUE(memblock_is_region_reserved(start, size));
    EXPECT_EQ(reserve_mem_find_by_name("nothere", &start, &size), 0);

    test_log::clear();
    EXPECT_EQ(option("4k:4k:oops"), -EBUSY);
    EXPECT_EQ(test_log::text(), "\0013reserve_mem: name \"oops\" was already used\n");
}

TEST_F(reserve_mem_test, at_most_eight_names)
{
    for (int i = 0; i < RESERVE_MEM_MAX_ENTRIES; i++)
        ASSERT_EQ(option(("4k:4k:n" + std::to_string(i)).c_str()), 1);
    test_log::clear();
    // The name is new and memory is plentiful, so the full table is the sole reason to fail. A
    // duplicate name also gives -EBUSY, hence the check of the message.
    EXPECT_EQ(option("4k:4k:ninth"), -EBUSY);
    EXPECT_EQ(test_log::text(), "\0013reserve_mem: no more room for reserved memory\n");
}

TEST_F(reserve_mem_test, release_zeroes_and_frees_the_pages_once)
{
    ASSERT_EQ(option("8k:4k:ramoops"), 1);
    phys_addr_t start, size;
    ASSERT_EQ(reserve_mem_find_by_name("ramoops", &start, &size), 1);
    auto *p = static_cast<u8 *>(__va(start));
    // A nonzero fill, so that the zeroing by the release can be seen.
    std::fill(p, p + size, 0x5a);
    mm_core_init_early(); // the page descriptors the release frees through
    unsigned long free0 = global_zone_page_state(NR_FREE_PAGES);
    test_log::clear();

    EXPECT_EQ(reserve_mem_release_by_name("ramoops"), 1);
    EXPECT_TRUE(std::all_of(p, p + size, [](u8 b) { return b == 0; }));
    // 8 KiB is two 4 KiB pages. The second release below must leave this count alone.
    EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), free0 + 2);
    EXPECT_EQ(test_log::text(), "\0016Freeing reserve_mem:ramoops memory: 8K\n");
    EXPECT_FALSE(memblock_is_region_reserved(start, size));

    EXPECT_EQ(reserve_mem_find_by_name("ramoops", &start, &size), 0);
    EXPECT_EQ(reserve_mem_release_by_name("ramoops"), 0);
    EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), free0 + 2);
}

TEST_F(reserve_mem_test, memblock_option_turns_on_the_report)
{
    // Despite the variable names, this value turns the report on, as it contains "debug", while
    // "on" does not. It goes last because the flag is expected to be 0 until then.
    char quiet[] = "nodebug-but-not";
    char off[] = "on";
    EXPECT_EQ(early_memblock(off), 0);
    EXPECT_EQ(memblock_verbose, 0);
    EXPECT_EQ(early_memblock(nullptr), 0);
    EXPECT_EQ(memblock_verbose, 0);
    EXPECT_EQ(early_memblock(quiet), 0);
    EXPECT_EQ(memblock_verbose, 1);
}

} // namespace
