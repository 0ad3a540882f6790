// A memfd inherited by a forked child on the console: the product image runs
// user/tests/memfd_fork.cpp as /init from a RAM disk (scripts/mkinitramfs).  After the parent
// adds the write seal, the child's writes and writable shared mappings are refused and a
// read-only shared mapping shows the parent's bytes; the register-pair calls and cachestat's
// record are checked from user space too.  The program powers the console off.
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
    if (at == std::string::npos)
        return false;
    return sscanf(out.c_str() + at + name.size(), ": %u passed, %u failed", passed, failed) == 2;
}

} // namespace

TEST(memfd, a_sealed_memfd_is_shared_with_a_forked_child_from_user_space)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/memfd.cpio", "--cmdline", "panic=-1"});
    EXPECT_EQ(r.status, 3) << r.out << r.err; // power-off
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process", "memfd child: ", "memfd: ", "reboot: Power down"}));
    unsigned passed = 0, failed = 1;
    ASSERT_TRUE(summary(r.out, "memfd child", &passed, &failed)) << r.out;
    EXPECT_GE(passed, 8u);
    EXPECT_EQ(failed, 0u) << r.out;
    passed = 0, failed = 1;
    ASSERT_TRUE(summary(r.out, "memfd", &passed, &failed)) << r.out;
    EXPECT_GT(passed, 10u);
    EXPECT_EQ(failed, 0u) << r.out;
}
