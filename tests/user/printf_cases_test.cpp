// The user runtime's printer table through the host C library's snprintf: the expected texts
// are what a standard printf gives, so the runtime's printer is checked against the same
// table on the console's processor.
#include <cstdio>

#include <user/tests/printf_cases.h>

TEST(user_printf_cases, host_snprintf_gives_the_expected_texts)
{
    for (auto &c : printf_cases) {
        char buf[128];
        int n = c.run(buf, sizeof(buf));
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(n, int(strlen(c.want))) << c.want;
    }
}
