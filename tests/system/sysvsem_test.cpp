// System V semaphore arrays on the console: the product image runs user/tests/sysvsem.cpp as
// /init from a RAM disk.  The program's own checks must pass; the test compares its listing of
// /proc/sysvipc/sem with the lines python3 formats from the identifier, pid and time the
// program printed.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/system/run.h"

using namespace systest;

namespace {

std::vector<std::string> lines_of(const std::string &out, const std::string &tag)
{
    return tagged_lines(out, "sysvsem: " + tag + "|");
}

// The lines python3 prints for the program.
std::vector<std::string> python_lines(const std::string &program, const std::string &args)
{
    std::string want = shell_output("python3 -c '" + program + "'" + args);
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = want.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(want.substr(at, nl - at));
    return lines;
}

} // namespace

TEST(sysvsem, a_user_program_uses_semaphore_arrays)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/sysvsem.cpio", "--cmdline",
                     "panic=-1 printk.time=0", "--max-instructions", "900000000"});
    EXPECT_EQ(r.status, 3) << r.out << r.err; // power-off
    EXPECT_TRUE(std::regex_search(r.out, std::regex("sysvsem: [0-9]+ passed, 0 failed"))) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;

    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("sysvsem: listed sem ([0-9]+) pid ([0-9]+) ctime ([0-9]+)\r\n")))
        << r.out;
    std::vector<std::string> want =
        python_lines("import sys\n"
                     "sid,pid,ctime=(int(a) for a in sys.argv[1:])\n"
                     "print(\"       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\")\n"
                     "print(\"%10d %10d  %4o %10u %5u %5u %5u %5u %10u %10u\" % (0x51, sid, 0o640, 3, 0, 0, 0, 0, 0, ctime))",
                     " " + m[1].str() + " " + m[2].str() + " " + m[3].str());
    ASSERT_EQ(want.size(), 2u) << "python3 is needed";
    EXPECT_EQ(lines_of(r.out, "sem"), want) << r.out;

    EXPECT_TRUE(has(r.out, "semctl(GETNCNT/GETZCNT) is since 3.16 Single Unix Specification compliant.")) << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {
                                          "sysvsem: limits record 1024000000 32000 1024000000 1024000000 32000 500 500 20 "
                                          "32767 32767\r\n",
                                          "sysvsem: a 20 ms timeout ends -EAGAIN after at least 20 ms: yes\r\n",
                                          "sysvsem: the exit's give-back is clamped: 32767\r\n",
                                          "sysvsem: a complex vector blocked on semaphore 1: GETNCNT(1) 1 GETNCNT(0) 0\r\n",
                                          "sysvsem: a shared undo list is applied once, at the last exit: status 0, value 3\r\n",
                                          "sysvsem: removal ends the waits with -EIDRM (status 0, 0)\r\n",
                                      }))
        << r.out;
}
