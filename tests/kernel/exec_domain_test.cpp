// The one execution domain's line in /proc/execdomains.
#include <gtest/gtest.h>

#include <string>

#include <vorel/personality.h>
#include <vorel/seq_file.h>

using namespace vorel;

TEST(execdomains, shows_the_one_domain)
{
    char buf[128];
    // No file is opened: the show function prints straight into the stack buffer.
    seq_file m{};
    m.buf = buf;
    m.size = sizeof(buf);
    EXPECT_EQ(execdomains_proc_show(&m, nullptr), 0);
    // The length comes from m.count, not a terminator; spaces pad the name to 16 characters.
    EXPECT_EQ(std::string(buf, m.count), "0-0\tVorel           \t[kernel]\n");
}
