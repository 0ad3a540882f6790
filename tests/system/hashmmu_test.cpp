// The hashed MMU's upkeep on the console, run by the test image in wiisim: contexts and the
// segment registers of a switch, a flushed page's entry missing and reloading, _tlbia
// dropping the translations of all 64 TLB congruence classes, add_hash_page's entry, gathered
// flushes, protection changes and a patch through the text-poke area; also under the MMU
// stress modes.  Then the routines that end the boot: a store to a page made read-only, a
// fetch from page-mapped code once only the instruction BATs execute, and free_initmem.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/system/run.h"

using namespace systest;

namespace {

void expect_hashmmu_passed(const result &r)
{
    EXPECT_TRUE(has(r.out, "image-test: hashmmu: flushed entry of 0xd")) << r.out;
    EXPECT_TRUE(has(r.out, "new ones after 64 of 64\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: hashmmu: add_hash_page entry 0x")) << r.out;
    EXPECT_TRUE(has(r.out, "through the text-poke area at 0xd")) << r.out;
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
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=hashmmu", "--stress-tlb", "--stress-htab-miss", "2",
                                          "--max-instructions", "100000000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "stress modes --stress-tlb --stress-htab-miss 2")) << r.err;
    expect_hashmmu_passed(r);
}

namespace {

// The text of the last oops, from its first line.
std::string last_oops(const std::string &out)
{
    size_t at = out.rfind("Oops: ");
    return at == std::string::npos ? std::string() : out.substr(at);
}

// Every translated access of a stressed run searches the page table, so the page-mapped part
// of RAM costs many more instructions there.
const std::vector<std::string> stress = {"--stress-tlb", "--stress-htab-miss", "2", "--max-instructions", "100000000"};

std::vector<std::string> args(const std::string &routine, bool stressed)
{
    std::vector<std::string> a = {"--cmdline", "image_test=" + routine};
    if (stressed)
        a.insert(a.end(), stress.begin(), stress.end());
    return a;
}

} // namespace

TEST(test_image, a_kernel_store_to_a_page_made_read_only_oopses)
{
    for (bool stressed : {false, true}) {
        result r = run_image(VOREL_TEST_ELF, args("hashmmu_ro_store", stressed));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex("image-test: hashmmu: storing to read-only ([0-9a-f]{8})\r\n")))
            << r.out;
        std::string va = m[1].str();
        EXPECT_TRUE(has(r.out, "BUG: Unable to handle kernel data access on write at 0x" + va + "\r\n")) << r.out;
        std::string oops = last_oops(r.out);
        EXPECT_TRUE(has(oops, "Oops: Kernel access of bad area, sig: 11 [#1]\r\n")) << r.out;
        // The change flushed the page's entry: the store misses, and the fast path refuses a
        // PTE without write.
        EXPECT_TRUE(has(oops, "DAR: " + va + " DSISR: 42000000")) << oops;
        EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    }
}

TEST(test_image, after_mmu_mark_initmem_nx_page_mapped_kernel_code_does_not_run)
{
    for (bool stressed : {false, true}) {
        result r = run_image(VOREL_TEST_ELF, args("hashmmu_nx_fetch", stressed));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex("image-test: hashmmu: calling page-mapped code at ([0-9a-f]{8})\r\n")))
            << r.out;
        std::string va = m[1].str();
        EXPECT_TRUE(has(r.out, "kernel tried to execute exec-protected page (" + va + ") - exploit attempt? (uid: 0)\r\n"))
            << r.out;
        EXPECT_TRUE(has(r.out, "BUG: Unable to handle kernel instruction fetch\r\n")) << r.out;
        EXPECT_TRUE(has(r.out, "Faulting instruction address: 0x" + va + "\r\n")) << r.out;
        std::string oops = last_oops(r.out);
        EXPECT_TRUE(has(oops, "Oops: Kernel access of bad area, sig: 11 [#1]\r\n")) << r.out;
        EXPECT_TRUE(has(oops, "TRAP: 0400")) << oops;
        EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    }
}

TEST(test_image, free_initmem_gives_the_boot_only_area_back_poisoned)
{
    for (bool stressed : {false, true}) {
        result r = run_image(VOREL_TEST_ELF, args("hashmmu_initmem", stressed));
        ASSERT_EQ(r.status, 0) << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex("image-test: hashmmu: boot-only area [0-9a-f]{8}-[0-9a-f]{8} \\(([0-9]+)K\\)\r\n")))
            << r.out;
        EXPECT_TRUE(has(r.out, "Freeing unused kernel image (initmem) memory: " + m[1].str() + "K\r\n")) << r.out;
        EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    }
}

TEST(test_image, the_hash_flush_benchmark_routine_reports_its_costs)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=hashmmu_bench"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "bench: flush_hash_pages 1 page: ")) << r.out;
    EXPECT_TRUE(has(r.out, "bench: _tlbia: ")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
}

// The whole-page clear and instruction-cache flush of the fault path, with decoded code kept
// until icbi drops it.
TEST(test_image, whole_page_clear_and_flush_cover_every_byte_and_line)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=page_cache_ops", "--strict-icache"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: page_cache_ops: clear_user_page zeroed 4096 bytes, left the next page alone\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "image-test: page_cache_ops: clear_new_user_page zeroed 4096 bytes, left the pages beside it alone\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "image-test: page_cache_ops: 128 rewritten lines ran their new code after the flush\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "image-test: page_cache_ops: 128 lines stored after clear_new_user_page ran as stored\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
}
