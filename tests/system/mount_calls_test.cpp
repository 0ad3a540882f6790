// The mount calls on the console: the test image's mount_calls routine calls mount, umount,
// oldumount, pivot_root, fsconfig and fsmount from user mode through their numbers with sc;
// this test checks what the console printed.  With nothing mounted a call that passes its
// checks ends in the walk or finds no descriptor; the checks before that are what shows.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(mount_calls, user_mode_reaches_the_mount_calls_through_the_table)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=mount_calls"});
    expect_routines_passed(r, {"mount_calls"});
    struct {
        const char *call, *result;
    } want[] = {
        {"mount(t on /x)", "r3 2, CR0.SO set"},
        {"mount(unmapped type)", "r3 14, CR0.SO set"},
        {"mount(unmapped data)", "r3 14, CR0.SO set"},
        {"umount(/x, 0x10)", "r3 22, CR0.SO set"},
        {"oldumount(/x)", "r3 2, CR0.SO set"},
        {"pivot_root(/x, /x)", "r3 2, CR0.SO set"},
        {"fsconfig(-1)", "r3 22, CR0.SO set"},
        {"fsconfig(99, command 9)", "r3 95, CR0.SO set"},
        {"fsconfig(99, flag ro)", "r3 9, CR0.SO set"},
        {"fsmount(99)", "r3 9, CR0.SO set"},
        {"fsmount(99, attributes 0x30)", "r3 22, CR0.SO set"},
    };
    for (auto &w : want)
        EXPECT_TRUE(has(r.out, std::string("image-test: mount_calls ") + w.call + ": " + w.result)) << w.call;
}
