// System V semaphore arrays and shared memory on the console: the product image runs
// user/tests/sysvsem.cpp as /init from a RAM disk.  The program's own checks must pass; the
// test compares its listings of /proc/sysvipc/sem and /proc/sysvipc/shm with the lines python3
// formats from the identifiers, pid and times the program printed.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/system/run.h"

using namespace systest;

namespace {

// The "|" closes the tag, so asking for "shm" does not also return the lines tagged "shm after
// removal" or "shm after detach".
std::vector<std::string> lines_of(const std::string &out, const std::string &tag)
{
    return tagged_lines(out, "sysvsem: " + tag + "|");
}

// The lines python3 prints for the program.
std::vector<std::string> python_lines(const std::string &program, const std::string &args)
{
    // The program stands between single quotes for the shell and so must not contain one itself;
    // its double quotes and newlines reach python3 unchanged. The args follow unquoted, so they
    // need a leading space and are split at blanks.
    std::string want = shell_output("python3 -c '" + program + "'" + args);
    std::vector<std::string> lines;
    // Each line ends at its newline and text after the last one is dropped: "a\nb\n" gives "a" and
    // "b". No output gives an empty vector, which is why the callers check the size before they
    // index.
    for (size_t at = 0, nl; (nl = want.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(want.substr(at, nl - at));
    return lines;
}

} // namespace

TEST(sysvsem, a_user_program_uses_semaphore_arrays_and_shared_memory)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/sysvsem.cpio", "--cmdline",
                     "panic=-1 printk.time=0", "--max-instructions", "900000000"});
    EXPECT_EQ(r.status, 3) << r.out << r.err; // power-off
    // The number of passed checks is left open so that the program can gain some without a change
    // here.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("sysvsem: [0-9]+ passed, 0 failed"))) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;

    std::smatch m;
    // An assertion, because the groups are used below. They point into r.out, which must stay
    // unchanged while m is in use, and the next search overwrites them.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("sysvsem: listed sem ([0-9]+) pid ([0-9]+) ctime ([0-9]+)\r\n")))
        << r.out;
    // Only what differs from run to run is taken from the program's output; the key, mode and
    // count are fixed in the format call. The key 0x51 is printed in decimal, as 81, and the mode
    // in octal, as 640.
    std::vector<std::string> want =
        python_lines("import sys\n"
                     "sid,pid,ctime=(int(a) for a in sys.argv[1:])\n"
                     "print(\"       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\")\n"
                     "print(\"%10d %10d  %4o %10u %5u %5u %5u %5u %10u %10u\" % (0x51, sid, 0o640, 3, 0, 0, 0, 0, 0, ctime))",
                     " " + m[1].str() + " " + m[2].str() + " " + m[3].str());
    ASSERT_EQ(want.size(), 2u) << "python3 is needed";
    EXPECT_EQ(lines_of(r.out, "sem"), want) << r.out;

    ASSERT_TRUE(std::regex_search(r.out, m,
                                  std::regex("sysvsem: listed shm ([0-9]+) pid ([0-9]+) times ([0-9]+) ([0-9]+) ([0-9]+)\r\n")))
        << r.out;
    std::string args;
    // Group 0 is the whole match, so the loop starts at 1. The five groups must match the five
    // names python3 unpacks, or it stops with an error and prints no line.
    for (size_t i = 1; i < m.size(); i++)
        args += " " + m[i].str();
    // The header is followed by two rows for one segment, before and after its removal while it is
    // attached: the key turns from 0x52 to 0 and the mode gains 0x200. The resident size is whole
    // pages, 10000 bytes taking three of 4096, or 12288.
    std::vector<std::string> shm =
        python_lines("import sys\n"
                     "sid,pid,at,dt,ct=(int(a) for a in sys.argv[1:])\n"
                     "f=\"%10d %10d  %4o %10u %5u %5u  %5u %5u %5u %5u %5u %10u %10u %10u %10u %10u\"\n"
                     "print(\"       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid"
                     "      atime      dtime      ctime        rss       swap\")\n"
                     "print(f % (0x52, sid, 0o600, 10000, pid, pid, 1, 0, 0, 0, 0, at, dt, ct, 12288, 0))\n"
                     "print(f % (0, sid, 0o600 | 0x200, 10000, pid, pid, 1, 0, 0, 0, 0, at, dt, ct, 12288, 0))",
                     args);
    ASSERT_EQ(shm.size(), 3u);
    EXPECT_EQ(lines_of(r.out, "shm"), (std::vector<std::string>{shm[0], shm[1]})) << r.out;
    EXPECT_EQ(lines_of(r.out, "shm after removal"), (std::vector<std::string>{shm[0], shm[2]})) << r.out;
    // Once the last attachment is gone the removed segment disappears, and the header is left
    // alone.
    EXPECT_EQ(lines_of(r.out, "shm after detach"), std::vector<std::string>{shm[0]}) << r.out;
    // This checks the expected row itself. The mode starts at column 23: ten for the key, a space,
    // ten for the identifier and two spaces.
    EXPECT_EQ(shm[2].substr(23, 4), "1600"); // the removal bit 0x200 beside 0600

    EXPECT_TRUE(has(r.out, "semctl(GETNCNT/GETZCNT) is since 3.16 Single Unix Specification compliant.")) << r.out;
    EXPECT_TRUE(has(r.out, "sysvsem: the attachment's inode in /proc/self/maps is the identifier: yes")) << r.out;
    // The entries follow the order in which the program prints them, so moving a step there means
    // moving its line here. Two literals without a comma between them form one entry. In the
    // limits record 1024000000 is 32000 arrays times 32000 semaphores.
    EXPECT_TRUE(lines_in_order(r.out, {
                                          "sysvsem: limits record 1024000000 32000 1024000000 1024000000 32000 500 500 20 "
                                          "32767 32767\r\n",
                                          "sysvsem: a 20 ms timeout ends -EAGAIN after at least 20 ms: yes\r\n",
                                          "sysvsem: the exit's give-back is clamped: 32767\r\n",
                                          "sysvsem: a complex vector blocked on semaphore 1: GETNCNT(1) 1 GETNCNT(0) 0\r\n",
                                          "sysvsem: a shared undo list is applied once, at the last exit: status 0, value 3\r\n",
                                          "sysvsem: threads made with CLONE_SYSVSEM share one undo list, applied at the "
                                          "last exit: status 0, value 3\r\n",
                                          "sysvsem: removal ends the waits with -EIDRM (status 0, 0)\r\n",
                                          "sysvsem: the parent reads what its child wrote: 42\r\n",
                                          "sysvsem: an unaligned address with 0x2000 is rounded down: yes\r\n",
                                          "sysvsem: one detach removes the three parts of a split attachment: nattch 0\r\n",
                                          "sysvsem: lock without capability 14 and a zero lock limit: status 0\r\n",
                                          "sysvsem: with shm_rmid_forced 1 the exit destroys the unattached segment: yes\r\n",
                                          "sysvsem: the old queue record: qnum 1 qbytes 16384 lspid 1, byte 68 0xaa\r\n",
                                          "sysvsem: the 64-bit queue record: qnum 1 qbytes 16384 lspid 1, byte 104 0xaa\r\n",
                                          "sysvsem: ipc(12) with version 0 takes the buffer and type from the record: 2 \"hi\"\r\n",
                                          "sysvsem: ipc(21) stores the attach address: yes\r\n",
                                      }))
        << r.out;
}
