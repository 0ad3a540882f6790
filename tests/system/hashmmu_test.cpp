// The hashed MMU's upkeep on the console, run by the test image in wiisim: contexts and the
// segment registers of a switch, a flushed page's entry missing and reloading, and _tlbia
// dropping the translations of all 64 TLB congruence classes; also under the MMU stress modes.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

namespace {

void expect_hashmmu_passed(const result &r)
{
    EXPECT_TRUE(has(r.out, "image-test: hashmmu: flushed entry of 0xd")) << r.out;
    EXPECT_TRUE(has(r.out, "new ones after 64 of 64\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: hashmmu: ok\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
}

} // namespace

TEST(test_image, hash_table_upkeep_and_contexts_on_the_console)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=hashmmu"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The start-up reserved context 0; the routine's second address space got the next number
    // after the first.  Context 2: sr0 = 2 * 0x3810 = 0x7020, sr10 = 0x7020 + 10 * 0x111.
    EXPECT_TRUE(has(r.out, "image-test: hashmmu: context 2 loads sr0 0x7020 .. sr10 0x7aca\r\n")) << r.out;
    // Without stress the TLB kept every old translation until _tlbia dropped them all.
    EXPECT_TRUE(has(r.out, "stale translations before _tlbia 64, new ones after 64 of 64\r\n")) << r.out;
    expect_hashmmu_passed(r);
}

TEST(test_image, hash_table_upkeep_holds_under_the_mmu_stress_modes)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=hashmmu", "--stress-tlb", "--stress-htab-miss", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "stress modes --stress-tlb --stress-htab-miss 2")) << r.err;
    expect_hashmmu_passed(r);
}

TEST(test_image, the_hash_flush_benchmark_routine_reports_its_costs)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=hashmmu_bench"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "bench: flush_hash_pages 1 page: ")) << r.out;
    EXPECT_TRUE(has(r.out, "bench: _tlbia: ")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
}
