// I/O priorities on the product image: user/tests/ioprio.cpp as the first program sets and
// reads priorities through system calls 273 and 274, with levels chosen here, and prints each
// answer; the refusals' error numbers are the system's (-22 invalid, -1 not permitted, -3 no
// such process).
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

namespace {

const std::string wii_build = VOREL_WII_BUILD;

} // namespace

TEST(ioprio_image, priorities_are_set_read_back_and_refused_by_the_system_calls)
{
    for (const char *levels : {"5", "0,7,3"}) {
        result r = boot({"--max-instructions", "3000000000", "--initrd", wii_build + "/user/tests/ioprio.cpio",
                         "--cmdline", std::string("panic=-1 rdinit=/bin/ioprio ") + levels});
        const std::string &out = r.out;
        std::vector<std::string> want = {"Run /bin/ioprio as init process", "ioprio: initial 0\r\n"};
        for (const char *p = levels; *p;) {
            int level = 0;
            for (; *p >= '0' && *p <= '9'; p++)
                level = level * 10 + (*p - '0');
            if (*p == ',')
                p++;
            want.push_back("ioprio: set best-effort " + std::to_string(level) + ": 0, get " +
                           std::to_string((2 << 13) | level) + "\r\n");
        }
        for (const char *line : {
                 "ioprio: set class none level 3 -22\r\n",
                 "ioprio: set class 4 -22\r\n",
                 "ioprio: set class 7 -22\r\n",
                 "ioprio: set which 4 -22\r\n",
                 "ioprio: set which 0 -22\r\n",
                 "ioprio: set absent pid -3\r\n",
                 "ioprio: set absent user -3\r\n",
                 "ioprio: get which 4 -22\r\n",
                 "ioprio: get absent pid -3\r\n",
                 "ioprio: real time as user 1000 -1, unchanged 1\r\n",
                 "ioprio: user 2000 smallest 16390\r\n",
                 "ioprio: user 2000 after exit ",
                 " passed, 0 failed\r\n",
             })
            want.push_back(line);
        EXPECT_TRUE(lines_in_order(out, want)) << levels << "\n" << out;
        EXPECT_FALSE(has(out, "check failed")) << out;
        EXPECT_FALSE(has(out, "WARNING")) << out;
        EXPECT_FALSE(has(out, "BUG")) << out;
    }
}
