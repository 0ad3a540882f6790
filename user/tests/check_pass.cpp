// Check helpers when everything holds: the summary counts each check and the status is 0.
#include <rt/check.h>

int main(int, char **, char **)
{
    struct {
        int in, want;
    } rows[] = {{1, 2}, {2, 4}, {-3, -6}};
    for (auto &r : rows) {
        check_case("in %d", r.in);
        CHECK_EQ(r.in * 2, r.want);
    }
    check_case(nullptr);
    CHECK(rows[0].in == 1);
    CHECK_STR("same", "same");
    return check_summary("check_pass");
}
