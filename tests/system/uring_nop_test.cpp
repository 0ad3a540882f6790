// io_uring on the console: the product image boots with a RAM disk whose /init sets up rings
// and maps them with mmap at the ring and SQE offsets, checks the setup record and the refused
// setups, runs NOPs in batches, with test flags, with bad fields, in a link, through a full CQ
// into the overflow list and in a worker thread, waits with a 1 ms timeout, lets the worker go
// by closing its last ring, runs one fuzzed submission of a drained, hard-linked chain with
// failing members as an unprivileged child, and is refused by io_uring_disabled 2; then it
// powers off.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(uring, rings_mapped_and_nops_completed_from_user_space)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/uring_nop.cpio", "--cmdline", "panic=-1"});
    // entries 3: 4 SQ and 8 CQ entries; the index array follows 48 + 8 x 16 bytes of header and CQEs.
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process",
                                       "uring: entries 3: sq 4 cq 8 features 0x3ffff\r\n",
                                       "uring: sq offsets 0 4 16 24 36 32 176\r\n",
                                       "uring: cq offsets 8 12 20 28 44 48 40\r\n",
                                       "uring: entries 32769: -22\r\n",
                                       "uring: entries 32769 clamped: sq 32768 cq 65536\r\n",
                                       "uring: cq 2 for 4 entries: -22\r\n",
                                       "uring: mixed sqe with 1 entry: -75\r\n",
                                       "uring: mmap at 0x18000000: -22\r\n",
                                       "uring: 100 nops: 100 completed in order\r\n",
                                       "uring: nop inject 7: submitted 1 res 7\r\n",
                                       "uring: nop flag 0x40: submitted 1 res -22\r\n",
                                       "uring: nop ioprio 1: submitted 1 res -22\r\n",
                                       "uring: nop sqe flag 0x80: submitted 1 res -22\r\n",
                                       "uring: opcode 65: submitted 1 res -22\r\n",
                                       "uring: linked nops: submitted 3 res -125 -22 -125\r\n",
                                       "uring: full cq: tail 4, overflow flag 1\r\n",
                                       "uring: after the head moved (4 read): enter 0, overflow flag 0\r\n",
                                       "uring: overflowed completion 15 res 0\r\n",
                                       "uring: overflowed completion 16 res 0\r\n",
                                       "uring: async nop: submitted 1 completed 1 data 77 res 0; iou-wrk-<pid> threads 1\r\n",
                                       "uring: wait 1 ms: -62\r\n",
                                       "uring: ext arg of 16 bytes: -22\r\n",
                                       "uring: enter flag 0x100: -22\r\n",
                                       "uring: after close: iou-wrk-<pid> threads 0, tasks 1\r\n",
                                       "uring: child exiting mid-flight: waited yes, status 0, /proc entry gone\r\n",
                                       "uring: runaway submission as uid 1000: submitted 4, wait 0, 4 completions: "
                                       "-22 -22 -125 0, overflow 0\r\n",
                                       "uring: runaway submission: child waited, status 0\r\n",
                                       "uring: io_uring_disabled 2: setup -1\r\n",
                                       "uring: io_uring_disabled 0: setup ok\r\n",
                                       "uring: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(end_line(r.err).find("wiisim: power-off after"), std::string::npos) << r.err;
}
