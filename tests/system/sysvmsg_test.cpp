// System V message queues on the console: the product image runs user/tests/sysvmsg.cpp as
// /init from a RAM disk.  The program's own checks must pass; the test compares its listing of
// /proc/sysvipc/msg with the lines python3 formats from the identifiers, pid and times the
// program printed, and checks the limits it read under /proc/sys/kernel and the log line of
// the first write to auto_msgmni.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tests/system/run.h"

using namespace systest;

namespace {

// The texts printed as "sysvmsg: TAG|TEXT", in order.
std::vector<std::string> lines_of(const std::string &out, const std::string &tag)
{
    return tagged_lines(out, "sysvmsg: " + tag + "|");
}

} // namespace

TEST(sysvmsg, a_user_program_uses_message_queues_and_ipc_namespaces)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/sysvmsg.cpio", "--cmdline",
                     "panic=-1 printk.time=0", "--max-instructions", "900000000"});
    EXPECT_EQ(r.status, 3) << r.out << r.err; // power-off
    EXPECT_TRUE(std::regex_search(r.out, std::regex("sysvmsg: [0-9]+ passed, 0 failed"))) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;

    // The listing: the header byte for byte, then the two queues in the listing's format.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m,
                                  std::regex("sysvmsg: listed q1 ([0-9]+) q2 ([0-9]+) pid ([0-9]+) times ([0-9]+) "
                                             "([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+)\r\n")))
        << r.out;
    std::string args;
    for (size_t i = 1; i < m.size(); i++)
        args += " " + m[i].str();
    std::string want = shell_output(
        "python3 -c 'import sys\n"
        "q1,q2,pid,s1,r1,c1,s2,r2,c2=(int(a) for a in sys.argv[1:])\n"
        "f=\"%10d %10d  %4o  %10d %10d %5d %5d %5d %5d %5d %5d %10d %10d %10d\"\n"
        "print(\"       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid"
        "      stime      rtime      ctime\")\n"
        "print(f % (0x1234, q1, 0o600, 60, 3, pid, 0, 0, 0, 0, 0, s1, r1, c1))\n"
        "print(f % (0, q2, 0o644, 0, 0, 0, 0, 0, 0, 0, 0, s2, r2, c2))'" +
        args);
    ASSERT_NE(want, "") << "python3 is needed";
    std::vector<std::string> want_lines;
    for (size_t at = 0, nl; (nl = want.find('\n', at)) != std::string::npos; at = nl + 1)
        want_lines.push_back(want.substr(at, nl - at));
    EXPECT_EQ(lines_of(r.out, "proc"), want_lines) << r.out;
    EXPECT_EQ(want_lines[1].substr(0, 10), "      4660");

    // The limits of the initial namespace.
    const std::vector<std::pair<std::string, std::string>> limits = {
        {"msgmax", "8192"},  {"msgmnb", "16384"}, {"msgmni", "32000"}, {"auto_msgmni", "0"},
        {"sem", "32000\t1024000000\t500\t32000"}, {"shmmax", "4278190079"}, {"shmall", "4278190079"},
        {"shmmni", "4096"},  {"shm_rmid_forced", "0"},
    };
    for (auto &[name, value] : limits)
        EXPECT_EQ(lines_of(r.out, "sysctl " + name), std::vector<std::string>{value}) << name;
    EXPECT_EQ(lines_of(r.out, "sem after writing 1 2 3 40000"),
              std::vector<std::string>{"32000\t1024000000\t500\t32000"});
    EXPECT_TRUE(has(r.out, "writing to auto_msgmni has no effect")) << r.out;

    EXPECT_TRUE(lines_in_order(r.out, {
                                          "sysvmsg: the first queue's id: 0\r\n",
                                          "sysvmsg: after its removal: 1\r\n",
                                          "sysvmsg: the allocator wraps: index 63 (id 63), then id 32768\r\n",
                                          "sysvmsg: a waiting receiver of type 2 is handed the message: queued 1\r\n",
                                          "sysvmsg: limits record 512000 16384 8192 16384 32000 16 16384 0xffff",
                                          "sysvmsg: removal ends a blocked sender (status 0) and receiver (status 0)\r\n",
                                          "with capability 21: bad 0x0\r\n",
                                          "without it: bad 0x0\r\n",
                                      }))
        << r.out;
}
