// Namespaces on the console: the test image's namespaces routine calls unshare, sethostname,
// uname, getpid, getppid and clock_gettime from user mode through their numbers with sc, and
// the vDSO's clock_gettime; this test checks what the console printed: the host name set inside
// the new UTS namespace, the initial one's unchanged; setns through a child's /proc/<pid>/ns/uts
// refused for another kind, then joining the child's namespace, whose host name uname shows; a child in a new pid namespace is pid 1
// with parent 0; a child in a time namespace with a +100 s monotonic offset reads the clock
// 100 s ahead through the system call and through the vDSO, whose data page is the
// namespace's.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(namespaces, uts_pid_and_time_namespaces_seen_from_user_mode)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=namespaces"});
    expect_routines_passed(r, {"namespaces"});
    const char *want[] = {
        "image-test: namespaces unshare(0x1): -22",
        "image-test: namespaces unshare(CLONE_NEWUSER|CLONE_NEWUTS): 0",
        "image-test: namespaces sethostname(\"inner\"): 0",
        "image-test: namespaces uname inside: 0, nodename \"inner\"",
        "image-test: namespaces uname outside: 0, nodename \"(none)\"",
        "image-test: namespaces mount(proc on /proc): 0",
        "image-test: namespaces open(/proc/<child>/ns/uts): a descriptor",
        "image-test: namespaces setns(uts file, CLONE_NEWNET): -22",
        "image-test: namespaces setns(uts file, 0): 0",
        "image-test: namespaces uname after setns: 0, nodename \"child\"",
        "image-test: namespaces pid namespace child: getpid 1, getppid 0, pid ",
        "image-test: namespaces unshare(CLONE_NEWTIME): 0",
        "image-test: namespaces timens_offsets monotonic +100 s: 0",
        "image-test: namespaces time namespace child: clock_gettime 0, vdso 0; monotonic ahead of the kernel's by "
        "100 s (system call) and 100 s (vDSO)",
        "image-test: namespaces time namespace child: the namespace's data page in the time slot, the real one after it",
    };
    for (const char *w : want)
        EXPECT_TRUE(has(r.out, w)) << w << "\n" << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
