// io_uring's waiting requests on the console: the product image boots with a RAM disk whose
// /init waits on futexes through a ring (woken by another thread's futex(2), and waking one),
// waits for children with WAITID, drives an epoll instance with EPOLL and EPOLL_WAIT, and prints
// its ring's fdinfo text; then it powers off.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/system/run.h"

using namespace systest;

namespace {

// The line formats of a ring's fdinfo text, each as a pattern ("\t" a tab).
const char *const fdinfo_formats[] = {
    R"(SqMask:\t0x[0-9a-f]+)", R"(SqHead:\t[0-9]+)", R"(SqTail:\t[0-9]+)", R"(CachedSqHead:\t[0-9]+)",
    R"(CqMask:\t0x[0-9a-f]+)", R"(CqHead:\t[0-9]+)", R"(CqTail:\t[0-9]+)", R"(CachedCqTail:\t[0-9]+)",
    R"(SQEs:\t[0-9]+)",
    R"( {0,4}[0-9]+: opcode:[A-Z0-9_]+, fd:-?[0-9]+, flags:[0-9a-f]+, off:[0-9]+, addr:0x[0-9a-f]+, rw_flags:0x[0-9a-f]+, buf_index:-?[0-9]+ user_data:[0-9]+)",
    R"(CQEs:\t[0-9]+)", R"( {0,4}[0-9]+: user_data:[0-9]+, res:-?[0-9]+, flags:[0-9a-f]+)",
    R"(SqThread:\t-?[0-9]+)", R"(SqThreadCpu:\t-?[0-9]+)", R"(SqTotalTime:\t[0-9]+)", R"(SqWorkTime:\t[0-9]+)",
    R"(UserFiles:\t[0-9]+)", R"( {0,4}[0-9]+: /.*)", R"(UserBufs:\t[0-9]+)", R"( {0,4}[0-9]+: (0x[0-9a-f]+/[0-9]+|<none>))",
    R"(PollList:)", R"(  op=[0-9]+, task_works=[01])", R"(CqOverflowList:)",
    R"(  user_data=[0-9]+, res=-?[0-9]+, flags=[0-9a-f]+)", R"(NAPI:\tdisabled)",
};

// The patterns are tried in turn and the first match wins, so their order in the table doesn't
// matter. The line has to come without its "fdinfo| " tag and its line ending, since no pattern
// allows for either. For example, "  op=6, task_works=0" matches the poll entry's pattern.
bool known_format(const std::string &line)
{
    // regex_match has to cover the whole line. A search would also accept a known format with
    // stray text around it, such as "SqHead:\t0" inside a longer line.
    for (const char *f : fdinfo_formats)
        if (std::regex_match(line, std::regex(f)))
            return true;
    // An empty line ends here too, as each pattern needs at least some fixed text.
    return false;
}

} // namespace

// The console run finishes first and the checks then read its captured text: the ordered list pins
// exact values, and the format loop covers the fdinfo lines that the list leaves out.
TEST(uring_wait, futex_waitid_and_epoll_requests_and_the_fdinfo_text)
{
    // With panic=-1 a kernel panic reboots at once instead of hanging, so the expected lines after
    // it would be missing.
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/uring_wait.cpio", "--cmdline", "panic=-1"});
    // The values: -EINVAL -22, -EAGAIN -11, -EFAULT -14, -ECANCELED -125, -ELOOP -40; signal 17 is
    // SIGCHLD, code 1 CLD_EXITED. FUTEX_WAITV returns the woken word's index, so the second word
    // gives 1. Masks are ring size minus one: 0x3 for 4 SQEs, 0x7 for 8 CQEs. Tail 2 less head 0
    // gives "SQEs: 2". In the second dump op=6 is POLL_ADD.
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"Run /init as init process",
         "uring_wait: FUTEX_WAIT woken by futex(2) from a thread: res 0, the thread woke 1\r\n",
         "uring_wait: FUTEX_WAKE of a thread in futex(2): res 1, its futex(2) returned 0\r\n",
         "uring_wait: FUTEX_WAKE with no waiter: res 0\r\n",
         "uring_wait: FUTEX_WAIT with mask 0: res -22\r\n",
         "uring_wait: FUTEX_WAIT with size flags 0x3: res -22\r\n",
         "uring_wait: FUTEX_WAIT of a changed word: res -11\r\n",
         "uring_wait: FUTEX_WAIT of a misaligned word: res -22\r\n",
         "uring_wait: FUTEX_WAIT of a kernel address: res -14\r\n",
         "uring_wait: FUTEX_WAITV of two words, the second woken (futex(2) woke 1): res 1\r\n",
         "uring_wait: FUTEX_WAITV of 129 words: res -22\r\n",
         "uring_wait: ASYNC_CANCEL of an armed FUTEX_WAIT: wait res -125, cancel res 1\r\n",
         "uring_wait: WAITID of an exited child: res 0, signal 17, code 1, pid the child's, status 3\r\n",
         "uring_wait: WAITID of a running child: completed at its exit, res 0, signal 17, status 5\r\n",
         "uring_wait: WAITID with id type 7: res -22\r\n",
         "uring_wait: WAITID with options 0x100: res -22\r\n",
         "uring_wait: EPOLL add of a pipe: res 0\r\n",
         "uring_wait: EPOLL on a descriptor that is no epoll instance: res -22\r\n",
         "uring_wait: EPOLL making a loop of two instances: res -40\r\n",
         "uring_wait: EPOLL_WAIT with nothing ready: waited for the write, res 1, events 0x1, data 0x1234\r\n",
         "uring_wait: fdinfo two NOPs written, not submitted:\r\n",
         "fdinfo| SqMask:\t0x3\r\n", "fdinfo| SqHead:\t0\r\n", "fdinfo| SqTail:\t2\r\n",
         "fdinfo| CachedSqHead:\t0\r\n", "fdinfo| CqMask:\t0x7\r\n", "fdinfo| CqHead:\t0\r\n",
         "fdinfo| CqTail:\t0\r\n", "fdinfo| CachedCqTail:\t0\r\n", "fdinfo| SQEs:\t2\r\n",
         "fdinfo|     0: opcode:NOP, fd:0, flags:0, off:0, addr:0x0, rw_flags:0x0, buf_index:0 user_data:1\r\n",
         "fdinfo|     1: opcode:NOP, fd:0, flags:0, off:0, addr:0x0, rw_flags:0x0, buf_index:0 user_data:2\r\n",
         "fdinfo| CQEs:\t0\r\n", "fdinfo| SqThread:\t-1\r\n", "fdinfo| SqThreadCpu:\t-1\r\n",
         "fdinfo| SqTotalTime:\t0\r\n", "fdinfo| SqWorkTime:\t0\r\n", "fdinfo| UserFiles:\t0\r\n",
         "fdinfo| UserBufs:\t0\r\n", "fdinfo| PollList:\r\n", "fdinfo| CqOverflowList:\r\n",
         "fdinfo| NAPI:\tdisabled\r\n",
         "uring_wait: fdinfo a fixed file and an armed poll:\r\n",
         "fdinfo| UserFiles:\t2\r\n", "fdinfo|     1: /dev/console\r\n", "fdinfo| PollList:\r\n",
         "fdinfo|   op=6, task_works=0\r\n", "fdinfo| NAPI:\tdisabled\r\n",
         "uring_wait: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    // Every line of the text has one of the ring's formats.
    std::vector<std::string> lines = tagged_lines(r.out, "fdinfo| ");
    // Without this bound the loop below would pass on an empty list. The first dump alone has 21
    // lines, so more than 40 needs further dumps as well.
    EXPECT_GT(lines.size(), 40u);
    // EXPECT_TRUE carries on after a failure, so one run reports each line of unknown format.
    for (const std::string &line : lines)
        EXPECT_TRUE(known_format(line)) << line;
    // The kernel can warn and still run on to the power-off, which the ordered list alone would
    // not notice.
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    // A run that ends in the guest's power-off is expected to exit with 3, not 0.
    EXPECT_EQ(r.status, 3) << r.err;
    // Only the start of the message is compared; what follows "after" is left open.
    EXPECT_NE(end_line(r.err).find("wiisim: power-off after"), std::string::npos) << r.err;
}
