// Migration of mapped pages on the console: the test image's migrate_mapped routine moves the
// anonymous pages a user program faulted in to new frames, and user programs read them back
// unchanged, also with the translation caches stressed by wiisim.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

namespace {

void expect_moved_and_read_back(const result &r)
{
    expect_routines_passed(r, {"migrate_mapped"});
    EXPECT_TRUE(lines_in_order(r.out, {
        "migrate-test: 8 of 8 user pages moved to new frames\r\n",
        "migrate-test: the user program read 8 of 8 pages back unchanged\r\n",
    })) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
}

} // namespace

TEST(migrate_mapped, user_pages_moved_under_a_program_read_back_unchanged)
{
    expect_moved_and_read_back(run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=migrate_mapped"}));
}

TEST(migrate_mapped, the_same_under_stressed_translation_caches)
{
    expect_moved_and_read_back(run_image(
        VOREL_TEST_ELF, {"--cmdline", "image_test=migrate_mapped", "--stress-tlb", "--stress-htab-miss", "2",
                         "--max-instructions", "400000000"}));
}
