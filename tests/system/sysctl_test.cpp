// The sysctl value handlers on the console: the test image's sysctl routine reads the base
// table and writes a vector, a tick entry, a bitmap and a string through the handlers.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(sysctl, the_value_handlers_parse_and_print_on_the_console)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=sysctl"});
    expect_routines_passed(r, {"sysctl"});
    for (const char *line : {
             "sysctl: kernel.sysctl_writes_strict = 1\r\n",
             "sysctl: kernel.ngroups_max = 65536\r\n",
             "sysctl: kernel.cap_last_cap = 40\r\n",
             "sysctl: vector stored 10 20 30, consumed 9\r\n",
             "sysctl: 3 s stored as 3000 ticks, 3999 ticks read as 3\r\n",
             "sysctl: bitmap reads 1-3,7\r\n",
             "sysctl: string keeps \"abcdefg\"\r\n",
         })
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}
