// io_uring_register on the console: the product image boots with a RAM disk whose /init calls
// every registration operation: the dispatch's refusals, the probe, restrictions on a disabled
// ring and on a task, enabling, personalities, worker limits and affinity, the wait clock, ring
// resizing, the query chain, the eventfd and its signals, registered ring descriptors and
// submission filters on a ring and on a task (inherited by a forked child); then it powers off.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

// One boot covers the whole sequence. The checks run inside the guest, which prints each result to
// the console, and the host side compares that text. The order is part of the test because later
// steps lean on state left by earlier ones: a second "restrict" gives -16 because the first took
// effect, and the task filter comes near the end because it also reaches rings set up after it. A
// changed message in /init needs the same change here.
TEST(uring, every_registration_operation_from_user_space)
{
    // The std::string wrapper turns the + into a concatenation; two string literals cannot be
    // added. With panic=-1 the kernel reboots at once on a panic instead of hanging, so a crashed
    // guest does not sit waiting.
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/uring_register.cpio", "--cmdline", "panic=-1"});
    // Negative numbers are errno values: -1 EPERM, -6 ENXIO, -9 EBADF, -11 EAGAIN, -13 EACCES, -16
    // EBUSY, -22 EINVAL, -75 EOVERFLOW, -77 EBADFD, -90 EMSGSIZE, -95 EOPNOTSUPP. Where nop gives
    // -13 and read gives -9, the read was let through and then failed on its descriptor, so -9
    // proves permission. An eventfd read returns 8 bytes holding the count: two nops give 2, and
    // -11 means no signal arrived. Opcodes count from 0, so 65 sqe ops make 64 the last. The
    // closing \r\n stops a result from matching a longer number, and the split before " passed"
    // leaves the number of checks open.
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process",
                                       "register: opcode 38: -22\r\n",
                                       "register: opcode 36: -95\r\n",
                                       "register: opcode 9 with fd -1: -22\r\n",
                                       "register: enable with nr 1: -22\r\n",
                                       "register: probe 10: 0 last 64 entries 10 supported: 0 1 2 3 4 5 6 7 8 9\r\n",
                                       "register: probe with a non-zero reserved byte: -22\r\n",
                                       "restrict: enabled ring: -77\r\n",
                                       "restrict: enter on a disabled ring: -77\r\n",
                                       "restrict: allow READ on a disabled ring: 0\r\n",
                                       "restrict: again: -16\r\n",
                                       "restrict: enable: 0, again -77\r\n",
                                       "restrict: nop: res -13\r\n",
                                       "restrict: read: res -9\r\n",
                                       "restrict: personality on a probe-only ring: -13\r\n",
                                       "restrict: task allows READ: 0, again -1; nop on a new ring res -13\r\n",
                                       "personality: register: 1\r\n",
                                       "personality: nop with it: res 0\r\n",
                                       "personality: nop with id 7: res -22\r\n",
                                       "personality: unregister 0: -22\r\n",
                                       "personality: unregister 1: 0, again -22\r\n",
                                       "workers: max 3: 0, then reads back 0: bounded 3\r\n",
                                       "workers: count 2^31: -22\r\n",
                                       "workers: affinity cpu 0: 0\r\n",
                                       "workers: affinity cpu 1: -22\r\n",
                                       "workers: affinity cleared: 0\r\n",
                                       "clock: id 0: -22\r\n",
                                       "clock: boot time: 0\r\n",
                                       "clock: nop after: res 0\r\n",
                                       "resize: ring without deferred work: -22\r\n",
                                       "resize: cq 2 with 4 unread: -75\r\n",
                                       "resize: after the refusal: 4 read, enter 1, nop done res 0\r\n",
                                       "resize: to sq 8 cq 32: 0, unread: 200 201\r\n",
                                       "resize: nop in the new ring: 1 done\r\n",
                                       "query: opcode 0 size 64: 0 result 0 size 48: sqe ops 65 register ops 38 features 0x3ffff tail zeroed\r\n",
                                       "query: opcode 3: 0 result -95\r\n",
                                       "query: nr 1: -22\r\n",
                                       "eventfd: unregister with none: -6\r\n",
                                       "eventfd: register: 0, again -16\r\n",
                                       "eventfd: two nops: read 8 count 2\r\n",
                                       "eventfd: nop while disabled: read -11\r\n",
                                       "eventfd: a nop then a flush without a cqe: read 8 count 1\r\n",
                                       "eventfd: unregister: 0\r\n",
                                       "eventfd: register a bad descriptor: -9\r\n",
                                       "eventfd: async-only register: 0; nop: read -11\r\n",
                                       "ringfd: 17 at once: -22\r\n",
                                       "ringfd: an eventfd: -95\r\n",
                                       "ringfd: the ring: 1 slot 0\r\n",
                                       "ringfd: probe through slot 0: 0\r\n",
                                       "ringfd: unregister: 1; probe through it: -9\r\n",
                                       "filter: openat size 0: 0 size 24\r\n",
                                       "filter: openat size 0 strict: -90 size 24\r\n",
                                       "filter: modulo: -22\r\n",
                                       "filter: word load at 40: -22, at 36: 0\r\n",
                                       "filter: length 0: -22, 4097: -22\r\n",
                                       "filter: jump past the end: -22\r\n",
                                       "filter: nop before any nop filter: res 0\r\n",
                                       "filter: refusing user_data 5: nop 5 res -13, nop 6 res 0\r\n",
                                       "filter: returning 0 on nop: nop res -13, read res -9\r\n",
                                       "filter: deny rest on read: nop res -13, read res -9\r\n",
                                       "filter: task filter: 0; nop on an earlier ring res 0, on a later ring res -13\r\n",
                                       "filter: forked child's ring: nop refused\r\n",
                                       "register: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    // A kernel warning need not change any result /init prints, so the expected lines could all
    // match while the kernel complained; the whole console output is searched for it.
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    // The search is case-sensitive and covers /init's own messages too, so those must not contain
    // this word in capitals.
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    // A run that powers off as expected ends with status 3 here, not 0. The simulator's error
    // output is shown on a mismatch, as the console text would not explain it.
    EXPECT_EQ(r.status, 3) << r.err;
    // This ties the end of the run to the guest's power-off as the simulator saw it, beside the
    // kernel's own "Power down" line. The text after "after" is left unmatched.
    EXPECT_NE(end_line(r.err).find("wiisim: power-off after"), std::string::npos) << r.err;
}
