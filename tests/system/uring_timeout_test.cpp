// io_uring timeouts, cancellation and the submission thread on the console: the product image
// boots with a RAM disk whose /init (user/tests/uring_timeout.cpp) runs TIMEOUT, LINK_TIMEOUT and
// TIMEOUT_REMOVE, cancels pending, armed and running requests (ASYNC_CANCEL, the synchronous
// cancel, an exec), and drives rings with a submission thread; then it powers off.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(uring_timeout, timeouts_cancellation_and_the_submission_thread_from_user_space)
{
    // The checks wait out several timers of a second: more instructions than the default.
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/uring_timeout.cpio", "--cmdline", "panic=-1",
                     "--max-instructions", "1000000000"});
    // The values: -ETIME -62, -ECANCELED -125, -EINVAL -22, -ENOENT -2, -ENXIO -6; a TIMEOUT
    // that is satisfied by completions ends with 0; 8 MiB = 8388608 bytes; the tick is 1 ms.
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process",
        "uring_timeout: count 2 and 1 s after two NOPs: 3 CQEs, data 2 3 1, timeout res 0\r\n",
        "uring_timeout: count 2 and 1 s alone: res -62, after 1 s 1, within a tick more 1\r\n",
        "uring_timeout: multishot count 3: 3 CQEs, res -62 -62 -62, more 1 1 0\r\n",
        "uring_timeout: ETIME_SUCCESS then a linked NOP: timeout -62, NOP 0\r\n",
        "uring_timeout: flags 0x2: -22; ABS|MULTISHOT: -22; len 2: -22\r\n",
        "uring_timeout: times {-1, 0} {0, -1} {0, 1e9} {0, 2^63-1}: -22 -22 -22 -22\r\n",
        "uring_timeout: remove of an unknown user_data: -2; update 10 s to 20 ms: 2 CQEs, remove 0, timeout -62, "
        "before 1 s 1\r\n",
        // The read waits through the timeout's task work: restarted, it returns the child's byte.
        "uring_timeout: read(2) through a timeout's completion: 1 'x'; timeout completed res -62\r\n",
        "uring_timeout: NOP linked to a 1 s LINK_TIMEOUT: 2 CQEs, data 1 res 0, data 2 res -125\r\n",
        "uring_timeout: read of an empty pipe linked to 10 ms: 2 CQEs, read -125, timeout -62\r\n",
        "uring_timeout: LINK_TIMEOUT without a link: -22\r\n",
        "uring_timeout: cancel of a pending pipe read: 2 CQEs, read -125, cancel 0\r\n",
        "uring_timeout: CANCEL_ANY|CANCEL_ALL over three polls: 3, polls cancelled 3\r\n",
        "uring_timeout: cancel of an unmatched user_data: -2; CANCEL_FD|CANCEL_ANY: -22; flags 64: -22\r\n",
        "uring_timeout: sync cancel of a running write with 10 ms: -62; the write then res 8388608; non-zero "
        "padding: -22; nothing matched: 0\r\n",
        "uring_timeout: a read pending at exec: completed 1, data 1, res -125\r\n",
        "uring_timeout: SETUP_SUBMIT_THREAD ring: 0\r\n",
        "uring_timeout: SQ thread with 100 ms idle: 3 NOPs completed without an enter, res 0 0 0; threads named "
        "iou-sqp-<pid>: 1\r\n",
        "uring_timeout: after 1 s idle NEED_WAKEUP 1; enter with SQ_WAKEUP 0, then the NOP 1 res 0\r\n",
        "uring_timeout: THREAD_CPU without the thread: -22; CPU 1: -22; SHARE_WORKERS with a non-ring: -22, with a "
        "closed descriptor: -6\r\n",
        "uring_timeout: a second ring sharing the thread: 0, threads 1, its NOP 1 res 0\r\n",
        "uring_timeout: a child sharing its parent's ring: 0, its own iou-sqp thread 1, its NOP 1 res 0\r\n",
        "uring_timeout: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_NE(end_line(r.err).find("wiisim: power-off after"), std::string::npos) << r.err;
}
