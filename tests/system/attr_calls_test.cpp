// The attribute, sync and time-stamp calls on the console: the test image's attr_calls routine
// calls them from user mode through their numbers with sc; this test checks what the console
// printed.  With nothing mounted a call that passes its checks ends in the walk or finds no
// descriptor; the argument checks, the lengths joined from register pairs on the console and
// the calls that finish without a walk are what shows.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(attr_calls, user_mode_reaches_the_attribute_and_sync_calls_through_the_table)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=attr_calls"});
    expect_routines_passed(r, {"attr_calls"});
    struct {
        const char *call, *result;
    } want[] = {
        {"truncate(/x, -1)", "r3 22, CR0.SO set"},
        {"truncate64(/x, r5:r6 0xffffffff:0)", "r3 22, CR0.SO set"},
        {"truncate64(/x, r5:r6 0:0xffffffff)", "r3 2, CR0.SO set"},
        {"ftruncate64(99, 1)", "r3 9, CR0.SO set"},
        {"fallocate(99, 0, 0, 1)", "r3 9, CR0.SO set"},
        {"sync_file_range2(99, 7, 0, 0)", "r3 9, CR0.SO set"},
        {"access(/x, 8)", "r3 22, CR0.SO set"},
        {"chdir(/x)", "r3 2, CR0.SO set"},
        {"fchmodat2(AT_FDCWD, /x, 0644, 0x200)", "r3 22, CR0.SO set"},
        {"chown(/x, 1, 1)", "r3 2, CR0.SO set"},
        {"sync()", "r3 0, CR0.SO clear"},
        {"syncfs(99)", "r3 9, CR0.SO set"},
        {"utimensat(/x, both omitted)", "r3 0, CR0.SO clear"},
        {"utimensat_time32(/x, both omitted)", "r3 0, CR0.SO clear"},
        {"utimes(/x, 1000000 us)", "r3 22, CR0.SO set"},
    };
    for (auto &w : want)
        EXPECT_TRUE(has(r.out, std::string("image-test: attr_calls ") + w.call + ": " + w.result)) << w.call;
}
