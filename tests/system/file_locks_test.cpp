// File locks on the console: the product image runs user/tests/file_locks.cpp as /init from a
// RAM disk.  A parent and its forked child lock bytes of a tmpfs file (the child's F_SETLKW waits
// for the parent's unlock, the parent's crossed request gets EDEADLK), take and drop flock
// locks, and the child's open for writing breaks the parent's read lease; /proc/locks is
// printed with the child waiting and with the lease being broken.  The program powers off.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "tests/system/run.h"

using namespace systest;

namespace {

// The counts of a summary line "<name>: N passed, N failed" (other lines start with the name too).
bool summary(const std::string &out, const std::string &name, unsigned *passed, unsigned *failed)
{
    for (size_t at = out.find(name + ": "); at != std::string::npos; at = out.find(name + ": ", at + 1))
        if (sscanf(out.c_str() + at + name.size(), ": %u passed, %u failed", passed, failed) == 2)
            return true;
    return false;
}

// The text between a heading line and the next "file_locks" line (the console ends lines with
// CR LF).
std::string section(const std::string &out, const std::string &heading)
{
    size_t at = out.find(heading);
    if (at == std::string::npos)
        return "";
    at = out.find('\n', at) + 1;
    size_t end = out.find("file_locks", at);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

} // namespace

TEST(file_locks, a_parent_and_its_child_lock_a_tmpfs_file_from_user_space)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/file-locks.cpio", "--cmdline", "panic=-1"});
    EXPECT_EQ(r.status, 3) << r.out << r.err; // power-off
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process", "file_locks: /proc/locks with the child waiting",
                                       "file_locks: /proc/locks with the lease being broken", "file_locks child: ",
                                       "file_locks: /proc/locks at the end", "file_locks: ", "reboot: Power down"}))
        << r.out;
    unsigned passed = 0, failed = 1;
    ASSERT_TRUE(summary(r.out, "file_locks child", &passed, &failed)) << r.out;
    EXPECT_GE(passed, 14u);
    EXPECT_EQ(failed, 0u) << r.out;
    passed = 0, failed = 1;
    ASSERT_TRUE(summary(r.out, "file_locks", &passed, &failed)) << r.out;
    EXPECT_GE(passed, 25u);
    EXPECT_EQ(failed, 0u) << r.out;

    // The parent (pid 1) holds bytes 0-9 and the child's wait for them hangs under that lock
    // with the same id; the child's own lock 20-29 is another line.
    std::string waiting = section(r.out, "file_locks: /proc/locks with the child waiting");
    std::smatch m;
    std::regex held(R"((\d+): POSIX  ADVISORY  WRITE 1 00:[0-9a-f]+:\d+ 0 9\r?\n)");
    ASSERT_TRUE(std::regex_search(waiting, m, held)) << waiting;
    std::string id = m[1];
    EXPECT_TRUE(std::regex_search(waiting, std::regex(id + R"(: -> POSIX  ADVISORY  WRITE \d+ 00:[0-9a-f]+:\d+ 0 9\r?\n)")))
        << waiting;
    EXPECT_TRUE(std::regex_search(waiting, std::regex(R"(\d+: POSIX  ADVISORY  WRITE \d+ 00:[0-9a-f]+:\d+ 20 29\r?\n)")))
        << waiting;
    // The read lease pending removal, with the child's open waiting under it as a breaker.
    std::string breaking = section(r.out, "file_locks: /proc/locks with the lease being broken");
    ASSERT_TRUE(std::regex_search(breaking, m, std::regex(R"((\d+): LEASE  BREAKING  UNLCK 1 00:[0-9a-f]+:\d+ 0 EOF\r?\n)")))
        << breaking;
    id = m[1];
    EXPECT_TRUE(std::regex_search(breaking, std::regex(id + R"(: -> LEASE  BREAKER   WRITE \d+ <none>:0 0 EOF\r?\n)")))
        << breaking;
    // Nothing is left once every file is closed, and no lock was reported leaked.
    std::string end = section(r.out, "file_locks: /proc/locks at the end");
    EXPECT_EQ(end.find("POSIX"), std::string::npos) << end;
    EXPECT_EQ(end.find("FLOCK"), std::string::npos) << end;
    EXPECT_EQ(end.find("LEASE"), std::string::npos) << end;
    EXPECT_EQ(r.out.find("Leaked"), std::string::npos) << r.out;
}
