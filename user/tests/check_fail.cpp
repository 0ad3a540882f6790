// Check helpers with failures: each failed check prints one line with the file, the line, the
// expression and both values; the summary counts them and the status is 1.  The test compares
// the output with the expected lines.
#include <rt/check.h>

int main(int, char **, char **)
{
    long got = -9;
    CHECK_EQ(got, 4l);
    CHECK_EQ(3u, 3u);
    check_case("row %d", 2);
    CHECK_EQ(0xffffffffu, 7u);
    check_case(nullptr);
    CHECK_STR("abc", "abd");
    CHECK(1 + 1 == 3);
    return check_summary("check_fail");
}
