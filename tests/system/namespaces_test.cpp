// Namespaces on the console: the test image's namespaces routine calls unshare, sethostname and
// uname from user mode through their numbers with sc; this test checks what the console
// printed: the host name set inside the new UTS namespace, the initial one's unchanged.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(namespaces, a_new_uts_namespace_takes_its_own_host_name_and_the_initial_one_keeps_its_own)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=namespaces"});
    expect_routines_passed(r, {"namespaces"});
    const char *want[] = {
        "image-test: namespaces unshare(0x1): -22",
        "image-test: namespaces unshare(CLONE_NEWUSER|CLONE_NEWUTS): 0",
        "image-test: namespaces sethostname(\"inner\"): 0",
        "image-test: namespaces uname inside: 0, nodename \"inner\"",
        "image-test: namespaces uname outside: 0, nodename \"(none)\"",
    };
    for (const char *w : want)
        EXPECT_TRUE(has(r.out, w)) << w << "\n" << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
