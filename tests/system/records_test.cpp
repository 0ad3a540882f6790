// The file records of this processor's ABI seen from user space: the product image runs the
// record checks as /init from a RAM disk (scripts/mkinitramfs) on its tmpfs root; the program
// reads every stat, statfs, ustat and directory-entry record back byte by byte, then powers
// the console off.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(records, user_space_reads_every_file_record_big_endian_at_its_offsets)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/records.cpio", "--cmdline", "panic=-1",
                     "--max-instructions", "400000000"});
    EXPECT_EQ(r.status, 3) << r.out << r.err; // power-off
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process", "records: ", "reboot: Power down"}));
    size_t at = r.out.find("records: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    unsigned passed = 0, failed = 1;
    ASSERT_EQ(sscanf(r.out.c_str() + at, "records: %u passed, %u failed", &passed, &failed), 2);
    EXPECT_GT(passed, 0u);
    EXPECT_EQ(failed, 0u) << r.out;
    // The old record's warning names the command and stops after five of the program's six uses.
    const std::string warning = "VFS: Warning: init using old stat() call. Recompile your binary.";
    int warnings = 0;
    for (size_t p = 0; (p = r.out.find(warning, p)) != std::string::npos; p += warning.size())
        warnings++;
    EXPECT_EQ(warnings, 5);
}
