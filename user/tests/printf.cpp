// The printer over the shared table of formats, then the string form's truncation and the
// length it reports.
#include <rt/check.h>
#include <rt/string.h>

#include "printf_cases.h"

int main(int, char **, char **)
{
    for (auto &c : printf_cases) {
        check_case("want \"%s\"", c.want);
        char buf[128];
        memset(buf, 0x55, sizeof(buf));
        int n = c.run(buf, sizeof(buf));
        CHECK_STR(buf, c.want);
        CHECK_EQ(n, int(strlen(c.want)));
    }
    check_case(nullptr);

    // Truncation: at most size - 1 bytes and a NUL; the result is the full length.
    char small[8];
    memset(small, 'z', sizeof(small));
    CHECK_EQ(snprintf(small, 4, "%d", 123456), 6);
    CHECK_STR(small, "123");
    CHECK_EQ(small[4], 'z');
    CHECK_EQ(snprintf(small, 1, "%s", "abc"), 3);
    CHECK_STR(small, "");
    small[0] = 'q';
    CHECK_EQ(snprintf(small, 0, "%s", "abcdef"), 6);
    CHECK_EQ(small[0], 'q');
    CHECK_EQ(snprintf(small, sizeof(small), "%s", "1234567"), 7);
    CHECK_STR(small, "1234567");
    // Not a conversion: printed as written.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-invalid-specifier"
    CHECK_EQ(snprintf(small, sizeof(small), "a%yb"), 4);
#pragma clang diagnostic pop
    CHECK_STR(small, "a%yb");
    return check_summary("printf");
}
