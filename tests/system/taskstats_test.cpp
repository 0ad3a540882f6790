// Task statistics on the console: the product image boots with a RAM disk whose /init finds
// the "taskstats" cache the start-up made in /sys/kernel/slab, resolves "TASKSTATS" through the
// controller, is refused bad CPU lists, registers as listener of CPU 0 and receives the exit
// records of a child that burnt CPU time and of a two-thread child, asks for its own record,
// for the task-state counts of a legacy group, of a unified directory and of a descriptor that
// is not open, and gets nothing more after deregistering.  With initcall_debug the family's registration shows
// as a late initcall returning 0.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(taskstats, a_listener_receives_exit_records_and_a_pid_request_answers)
{
    result r = boot({"--max-instructions", "1500000000", "--initrd", std::string(VOREL_WII_USER_DIR) + "/taskstats.cpio",
                     "--cmdline", "initcall_debug panic=-1"});
    EXPECT_EQ(traced(r.out, "taskstats_init"), "late 0") << r.out;
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"Run /init as init process",
         // The cache may share the slabs of another of at least its size.
         "taskstats: cache taskstats object_size ",
         "taskstats: family TASKSTATS version 1 id allocated\r\n",
         // -ERANGE from the CPU-list parser, -E2BIG, -EINVAL.
         "taskstats: register cpu 1 error=-34\r\n", "taskstats: register a 120-byte list error=-7\r\n",
         "taskstats: request without attributes error=-22\r\n", "taskstats: register cpu 0 error=0\r\n",
         "taskstats: exit notification type=family cmd=2 pid=child version=17 flags=0x21 exit_code=768 "
         "cpu time non-zero comm=init ppid=self\r\n",
         "taskstats: thread-group aggregate absent\r\n", "taskstats: more notifications=-11\r\n",
         "taskstats: thread exit tgid=child pid=thread flags=0x0 thread-group aggregate absent\r\n",
         "taskstats: leader exit pid=leader flags=0x21 exit_code=1280\r\n",
         "taskstats: thread-group aggregate tgid=child version=17 only the version yes\r\n",
         // The program mounted sysfs with its privileges: flag 0x2.
         "taskstats: own record seq=matches pid=1/1 tgid=1 uid=0 version=17 comm=init flags=0x2\r\n",
         "taskstats: unknown pid error=-3\r\n",
         "taskstats: legacy group cmd=5 sleeping=1 running=0 stopped=0 uninterruptible=0 io_wait=0\r\n",
         "taskstats: unified directory error=-22\r\n", "taskstats: descriptor 99 first answer=ack error=0\r\n", "taskstats: deregister cpu 0 error=0\r\n",
         "taskstats: after deregistering receive=-11\r\n", "taskstats: ", " passed, 0 failed\r\n",
         "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
