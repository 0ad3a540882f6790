// User faults resolved in an address space of the task's own, run by the test image in
// wiisim: anonymous pages filled on first touch (a store, then a load reading it back; the zero
// page for a first load, a copy for the store after it), a fetch from a read-only special
// mapping, and SIGSEGV with its code for a store to a read-only area and a load outside every
// area; plainly and under the MMU stress modes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, user_faults_are_resolved_in_the_tasks_areas)
{
    for (bool stressed : {false, true}) {
        std::vector<std::string> args = {"--cmdline", "image_test=vmfault"};
        // A stressed run searches the page table on every translated access, which the
        // page-mapped part of RAM makes costly.
        if (stressed)
            args.insert(args.end(), {"--stress-tlb", "--stress-htab-miss", "2", "--max-instructions", "100000000"});
        result r = run_image(VOREL_TEST_ELF, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.out, "image-test: vmfault: store to 0x30001008 with no PTE filled it in 1 fault, read back "
                               "0x5eed1234\r\n"))
            << r.out;
        EXPECT_TRUE(has(r.out, "load from 0x30002010 got the zero page, the store after it a copy\r\n")) << r.out;
        EXPECT_TRUE(has(r.out, "fetch from a read-only special mapping at 0x3003")) << r.out;
        // SIGSEGV (11) with SEGV_ACCERR (2) and SEGV_MAPERR (1) at the faulting addresses.
        EXPECT_TRUE(has(r.out, "image-test: vmfault: store to a read-only area: signal 11 code 2 at 30010020\r\n"))
            << r.out;
        EXPECT_TRUE(has(r.out, "image-test: vmfault: load outside every area: signal 11 code 1 at 30020040\r\n"))
            << r.out;
        EXPECT_TRUE(has(r.out, "image-test: vmfault: ok\r\n")) << r.out;
        EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
        EXPECT_FALSE(has(r.out, "check failed")) << r.out;
        EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
        EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    }
}
