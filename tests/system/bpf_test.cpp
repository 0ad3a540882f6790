// The BPF interpreter's opcode table run by the console test image in wiisim: the loads and
// stores in the console's byte order, the word atomics on the processor model's reservation
// and the double-word atomics through the generic 64-bit atomics; program records on the
// console; and the program records' two late initcalls in the product's start-up.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

// 282 cases: 227 of arithmetic and jumps, the 64-bit immediate, 16 loads, 10 stores and 28
// atomics (tests/shared/bpf_cases.h).
TEST(test_image, the_bpf_interpreters_opcode_table)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=bpf"});
    expect_routines_passed(r, {"bpf"});
    EXPECT_TRUE(has(r.out, "image-test: bpf: 282 opcode cases, 28 of them atomics\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: bpf: records selected by stack depth, digest, patch, removal and arrays\r\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "record check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "want 0x")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

TEST(bpf_image, the_product_runs_the_two_empty_late_initcalls_of_program_records)
{
    result r = boot({"--cmdline", "initcall_debug panic=-1", "--max-instructions", "400000000"});
    for (const char *name : {"bpf_rstat_kfunc_init", "bpf_kfunc_init"}) {
        size_t at = r.out.find(std::string("initcall ") + name + "+");
        ASSERT_NE(at, std::string::npos) << name << "\n" << r.out;
        std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_NE(line.find(" returned 0 after "), std::string::npos) << line;
        EXPECT_TRUE(has(r.out.substr(0, at), std::string("calling  ") + name + "+")) << name;
    }
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
