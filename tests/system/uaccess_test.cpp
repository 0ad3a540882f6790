// User-memory access and I/O iterators run by the console test image in wiisim: the faults of
// its routines reach their exception-table fix-ups through the data-access path.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, user_copies_strings_nofault_forms_iterators_and_vmalloc_reads)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=uaccess,iov_iter,vread"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: uaccess: copies, clears, strings and nofault forms\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: iov_iter: import, short copy, revert and user pages\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: vread: vm_map_ram block and I/O area read\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 3 passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

// The checksumming copy's user accesses have exception-table entries: a fault on either side
// ends it with 0.
TEST(test_image, the_checksumming_copy_returns_0_on_a_faulting_user_address)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=csum_fault"});
    ASSERT_EQ(r.status, 0) << r.err;
    const char *lines[] = {
        "from user: summed", "from the read-only page: summed", "from user into the hole: 0 (faulted)",
        "from the hole: 0 (faulted)", "to user: summed", "to the read-only page: 0 (faulted)", "to the hole: 0 (faulted)",
    };
    for (const char *l : lines)
        EXPECT_TRUE(has(r.out, std::string("image-test: csum_fault: ") + l + "\r\n")) << l << "\n" << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
}
