// The extended-attribute calls on the console: the test image's xattr_calls routine calls them
// from user mode through their numbers with sc; this test checks what the console printed.
// With nothing mounted a call that passes its checks ends in the walk; the name, size, flag,
// descriptor and argument-record checks before it (the record read in the console's byte
// order) are what shows.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(xattr_calls, user_mode_reaches_the_attribute_calls_through_the_table)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=xattr_calls"});
    expect_routines_passed(r, {"xattr_calls"});
    struct {
        const char *call, *result;
    } want[] = {
        {"setxattr(/x, user.a)", "r3 2, CR0.SO set"},
        {"setxattr(flags 4)", "r3 22, CR0.SO set"},
        {"setxattr(empty name)", "r3 34, CR0.SO set"},
        {"setxattr(256-byte name)", "r3 34, CR0.SO set"},
        {"setxattr(size 65537)", "r3 7, CR0.SO set"},
        {"fsetxattr(99)", "r3 9, CR0.SO set"},
        {"getxattr(/x, user.a, 16)", "r3 2, CR0.SO set"},
        {"flistxattr(99)", "r3 9, CR0.SO set"},
        {"setxattrat(record 24, zero tail)", "r3 2, CR0.SO set"},
        {"setxattrat(record 24, tail byte)", "r3 7, CR0.SO set"},
        {"setxattrat(record 15)", "r3 22, CR0.SO set"},
        {"setxattrat(record 4097)", "r3 7, CR0.SO set"},
        {"setxattrat(record size 0x20000)", "r3 7, CR0.SO set"},
        {"setxattrat(unmapped record)", "r3 14, CR0.SO set"},
        {"getxattrat(record flags 1)", "r3 22, CR0.SO set"},
        {"listxattrat(AT_FDCWD, empty, AT_EMPTY_PATH)", "r3 9, CR0.SO set"},
        {"removexattrat(AT_FDCWD, empty, AT_EMPTY_PATH)", "r3 9, CR0.SO set"},
    };
    for (auto &w : want)
        EXPECT_TRUE(has(r.out, std::string("image-test: xattr_calls ") + w.call + ": " + w.result)) << w.call;
}
