// Protection changes, remapping and memory locking from user mode on the console, run by the
// test image in wiisim: mprotect, mremap, mlock, mlock2, munlock, mlockall and munlockall by
// sc, their results in r3 and their errors as the positive number with CR0.SO set; the
// read-only page's SIGSEGV, the moved mapping's bytes, and the lock counters.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, protection_remapping_and_locking_work_from_user_mode)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=mprotect_mlock"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string p = "image-test: mprotect_mlock: ";
    // EINVAL 22, ENOMEM 12.
    for (const char *line : {
             "mprotect with prot 0x10: r3 0x16, CR0.SO set",
             "mprotect of an unaligned start: r3 0x16, CR0.SO set",
             "mprotect of a kernel address: r3 0xc, CR0.SO set",
             "mprotect of the first page read-only: r3 0x0",
             // SIGSEGV 11 with SEGV_ACCERR 2 at the store's address.
             "store to the read-only page: signal 11 code 2 at 30000020",
             "mprotect of the first page back to read-write: r3 0x0",
             "mprotect of the first page read-only again: r3 0x0",
             "the area at 30000000 ends at 30001000 split, 30002000 merged, 30001000 split again",
             "mremap with flags 0x8: r3 0x16, CR0.SO set",
             "mremap of an old length rounding past 2^32: r3 0x16, CR0.SO set",
             "mremap against the neighbour: r3 0xc, CR0.SO set",
             // Top-down below 0xa7c00000: the first free three pages.
             "mremap that may move: r3 0xa7bfd000",
             "the moved mapping kept its bytes at 0xa7bfd000",
             "mlock2 with flag 0x2: r3 0x16, CR0.SO set",
             "mlock of a length rounding past 2^32: r3 0xc, CR0.SO set",
             "mlockall with MLOCKALL_LAZY alone: r3 0x16, CR0.SO set",
             "mlock of four pages: r3 0x0",
             "locked: nr_mlock +4, nr_unevictable +4",
             "munlock of four pages: r3 0x0",
             "unlocked: nr_mlock +0, nr_unevictable +0",
             "mlockall of the current areas: r3 0x0",
             "munlockall: r3 0x0",
             "ok",
         })
        EXPECT_TRUE(has(r.out, p + line + "\r\n")) << line << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
}
