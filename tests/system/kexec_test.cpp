// kexec's jump and the processor's device-model files, run by the console test image in
// wiisim.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/system/run.h"
#include "tests/system/symbols.h"

using namespace systest;

namespace {

// The # flag adds the 0x prefix, except for zero, which prints as plain 0. The longest result,
// 0xffffffff, needs 11 bytes with its NUL, so 16 suffice.
std::string hex(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "%#x", v);
    return b;
}

} // namespace

TEST(test_image, kexec_places_the_pages_and_enters_the_new_image)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=kexec printk.time=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_routines_passed(r, {"kexec"});
    const std::string p = "image-test: kexec: ";
    // The searches below start from this line, so an earlier "entry at " or "Bye!" in the console
    // output can't be taken for this run's.
    size_t at = r.out.find(p + "relocate_new_kernel is ");
    ASSERT_NE(at, std::string::npos) << r.out;
    size_t e = r.out.find("entry at ", at);
    ASSERT_NE(e, std::string::npos);
    // Skips the 9 characters of "entry at " and stops before the carriage return, leaving the
    // address as printed text for the comparisons below.
    std::string entry = r.out.substr(e + 9, r.out.find('\r', e) - e - 9);
    size_t bye = r.out.find("Bye!\r\n", at);
    EXPECT_NE(bye, std::string::npos) << r.out;
    // The entry was given the boot processor's hardware id and its own address.
    size_t saw = r.out.find(p + "entry saw r3 0 r4 " + entry + ", ran at " + entry + "\r\n");
    EXPECT_NE(saw, std::string::npos) << r.out;
    // The shutdown message must precede the new entry's report. A missing report gives npos, which
    // would pass here, hence the separate check above.
    EXPECT_LT(bye, saw);
    EXPECT_TRUE(has(r.out, p + "two pages placed at " + entry + ", the entry of no kind skipped\r\n")) << r.out;

    uint32_t end = all_symbols(VOREL_TEST_ELF)["_end"];
    // Zero would wrap in the subtraction below to a plausible 0x40000000.
    ASSERT_NE(end, 0u);
    // Takes off the kernel's virtual base, then rounds up to a 4096-byte page: 0xc0812345 gives
    // 0x812345, then 0x813000. An aligned end stays as it is.
    uint32_t phys_end = ((end - 0xc0000000u) + 4095) & ~4095u;
    EXPECT_TRUE(has(r.out, p + "/chosen vorel,kernel-end " + hex(phys_end) + "\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

// The expected ways follow from size / (line size * sets): 32768 / (32 * 128) = 8 and 262144 / (64
// * 2048) = 2.
TEST(test_image, cpu0_has_its_physical_id_and_cache_directories)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=cpu_sysfs printk.time=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_routines_passed(r, {"cpu_sysfs"});
    const std::string p = "image-test: cpu_sysfs: ";
    // The console's L1 halves (32 KiB, 32-byte lines, 128 sets) and its unified L2 (256 KiB,
    // 64-byte lines, 2048 sets).
    const char *lines[] = {
        "physical_id \"0\\n\"",
        "index0 type \"Data\\n\"",
        "index0 level \"1\\n\"",
        "index0 size \"32K\\n\"",
        "index0 coherency_line_size \"32\\n\"",
        "index0 number_of_sets \"128\\n\"",
        "index0 ways_of_associativity \"8\\n\"",
        "index0 shared_cpu_map \"1\\n\"",
        "index0 shared_cpu_list \"0\\n\"",
        "index1 type \"Instruction\\n\"",
        "index1 level \"1\\n\"",
        "index1 size \"32K\\n\"",
        "index1 coherency_line_size \"32\\n\"",
        "index1 number_of_sets \"128\\n\"",
        "index1 ways_of_associativity \"8\\n\"",
        "index2 type \"Unified\\n\"",
        "index2 level \"2\\n\"",
        "index2 size \"256K\\n\"",
        "index2 coherency_line_size \"64\\n\"",
        "index2 number_of_sets \"2048\\n\"",
        "index2 ways_of_associativity \"2\\n\"",
        "index2 shared_cpu_list \"0\\n\"",
        "index3 type absent",
        "added \"probe\\n\"",
        "after removal absent",
        "enable_pmcs called 1 time(s)",
    };
    // Each text must run from the prefix to the line end, in no set order. The \\n inside the
    // quotes is a printed backslash and n, not a line break.
    for (const char *l : lines)
        EXPECT_TRUE(has(r.out, p + l + "\r\n")) << l << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
