// Memory advice, residency, write-back and cross-process copies on the console: the product
// image runs user/tests/madvise.cpp as /init from a RAM disk.  A forked child reading a guard
// page dies of SIGSEGV, mincore follows the program's stores, msync of a shared tmpfs mapping
// succeeds, and process_vm_readv and process_vm_writev move bytes between the program and a
// forked child.  The program powers the console off.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/system/run.h"

using namespace systest;

namespace {

// The counts of a summary line "<name>: N passed, N failed".
bool summary(const std::string &out, const std::string &name, unsigned *passed, unsigned *failed)
{
    size_t at = out.find(name + ": ");
    while (at != std::string::npos) {
        if (sscanf(out.c_str() + at + name.size(), ": %u passed, %u failed", passed, failed) == 2)
            return true;
        at = out.find(name + ": ", at + 1);
    }
    return false;
}

} // namespace

TEST(madvise, advice_guards_residency_sync_and_cross_process_copies_from_user_space)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/madvise.cpio", "--cmdline", "panic=-1"});
    EXPECT_EQ(r.status, 3) << r.out << r.err; // power-off
    for (const char *line : {
             "madvise: guard page read by the child: signal 11",
             "madvise: mincore after stores to pages 0 and 2: 1010",
             "madvise: msync of a shared tmpfs map: 0",
             "madvise: process_vm_readv from the child: 12288 bytes, the child's bytes",
             "madvise: process_madvise of the child through its pidfd: dontneed refused, cold 12288",
         })
        EXPECT_TRUE(has(r.out, std::string(line) + "\r\n")) << line << r.out;
    unsigned passed = 0, failed = 1;
    ASSERT_TRUE(summary(r.out, "madvise child", &passed, &failed)) << r.out;
    EXPECT_EQ(failed, 0u) << r.out;
    passed = 0, failed = 1;
    ASSERT_TRUE(summary(r.out, "madvise", &passed, &failed)) << r.out;
    EXPECT_GT(passed, 40u);
    EXPECT_EQ(failed, 0u) << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process", "madvise child: ", "madvise: ", "reboot: Power down"}));
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
}
