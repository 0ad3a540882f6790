// Kobjects, uevents, reference-counted lists and /sys/module run by the console test image in
// wiisim.  The figures follow from the routine's inputs: a kset member's "add" is the first
// event ever numbered (a top-level kset's own "add" has no kset to number it); printk.time is
// a boolean, given as 0 on the command line, and panic is given as 4; one good and one malformed uevent write give
// one number; "dev/1" is stored as "dev!1" under /kernel/image_kset; a 2000-kobject chain
// releases all 2000; deleting nodes 0 (held by the iterator) and 2 leaves the walk 0, 1, 3.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, kobjects_uevents_klists_and_module_parameters_run_on_the_console)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=kobject printk.time=0 panic=4"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_routines_passed(r, {"kobject"});
    for (const char *line : {
             "image-test: kobject: /sys/kernel present, parent none\r\n",
             "image-test: kobject: first event SEQNUM=1, 1 seen\r\n",
             "image-test: kobject: printk.time reads N\r\n",
             "image-test: kobject: panic was 4, now 17\r\n",
             "image-test: kobject: uevent writes numbered 1 event\r\n",
             "image-test: kobject: member dev!1 at /kernel/image_kset/dev!1\r\n",
             "image-test: kobject: last put sent 1 event for DEVPATH=/kernel/image_kset/dev!1, released 1\r\n",
             "image-test: kobject: chain released 2000\r\n",
             "image-test: kobject: klist walk 13, 2 put, node 0 released\r\n",
         })
        EXPECT_TRUE(has(r.out, line)) << line << r.out;
    EXPECT_TRUE(has(r.out, "image-test: kobject: built-in module directories sent ")) << r.out;
    EXPECT_TRUE(has(r.out, "synth uevent: /module/printk: incorrect uevent action arguments\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
