// The BPF interpreter's opcode table run by the console test image in wiisim: the loads and
// stores in the console's byte order, the word atomics on the processor model's reservation
// and the double-word atomics through the generic 64-bit atomics.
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
    EXPECT_FALSE(has(r.out, "want 0x")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
