// The cost of making a kernel thread on the console, in guest instructions: from the call of
// kernel_thread to the first instruction of the thread's function (creation, the wake-up and the
// switch to the new thread), averaged over a number of threads that each exit at once.  Not a
// test: make bench prints the figure.
#include "image_test.h"
#include "user_space.h"

#include <asm/reg.h>
#include <vorel/irqflags.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/task.h>

namespace vorel {

using namespace image;

namespace {

constexpr unsigned ROUNDS = 64;
constinit u64 started_at = 0;

[[noreturn]] int note_start(void *)
{
    WRITE_ONCE(started_at, get_tb());
    do_exit(0);
}

} // namespace

IMAGE_TEST(fork_bench)
{
    u64 total = 0;
    local_irq_enable();
    for (unsigned i = 0; i < ROUNDS; i++) {
        WRITE_ONCE(started_at, 0);
        u64 t0 = get_tb();
        int pid = kernel_thread(note_start, nullptr, "fork-bench", CLONE_SHARE_FS | CLONE_SHARE_FILES | SIGCHLD);
        if (pid <= 0)
            printk(KERN_ERR "image-test: fork_bench: kernel_thread gave %d in round %u\n", pid, i);
        IMAGE_CHECK(pid > 0);
        while (!READ_ONCE(started_at))
            schedule_preempt_disabled();
        total += READ_ONCE(started_at) - t0;
        // The thread's exit and release are done before the next round.
        for (int j = 0; j < 4; j++)
            schedule_preempt_disabled();
    }
    local_irq_disable();
    printk(KERN_INFO "bench: kernel thread created until its function runs: %lu guest instructions\n",
           instructions_per_op(total, ROUNDS));
    return 0;
}

} // namespace vorel
