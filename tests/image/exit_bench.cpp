// The cost of a kernel thread's end on the console, in guest instructions, in two shares: from
// the thread's call of do_exit until its parent, waiting for it, finds it a zombie (the exit
// path, the parent's notification and the switch back), and the parent's reaping of it by
// kernel_wait4 (the release of its records).  Averaged over a number of threads.  Not a test:
// make bench prints the figures.
#include "image_test.h"
#include "user_space.h"

#include "../shared/test_kthread.h"
#include <asm/reg.h>
#include <vorel/exit.h>
#include <vorel/irqflags.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/task.h>

namespace vorel {

using namespace image;

namespace {

constexpr unsigned ROUNDS = 32;
constinit u64 exit_at = 0;
constinit u64 exit_total = 0, reap_total = 0;
constinit int bench_result = 1;
constinit bool bench_done = false;

[[noreturn]] int exit_now(void *)
{
    WRITE_ONCE(exit_at, get_tb());
    do_exit(0);
}

int exit_bench_body()
{
    // Children stay zombies until reaped.
    kernel_sigaction(SIGCHLD, SIG_DFL);
    for (unsigned i = 0; i < ROUNDS; i++) {
        int pid = kernel_thread(exit_now, nullptr, "exit-bench", CLONE_SHARE_FS | CLONE_SHARE_FILES | SIGCHLD);
        IMAGE_CHECK(pid > 0);
        waitid_info info{};
        IMAGE_CHECK(kernel_waitid(WAITID_PID, pid, &info, WEXITED | WNOWAIT, nullptr) == pid);
        u64 found = get_tb();
        u64 t0 = get_tb();
        IMAGE_CHECK(kernel_wait4(pid, nullptr, WNOHANG, nullptr) == pid);
        u64 t1 = get_tb();
        exit_total += found - READ_ONCE(exit_at);
        reap_total += t1 - t0;
    }
    return 0;
}

int exit_bench_parent(void *)
{
    bench_result = exit_bench_body();
    WRITE_ONCE(bench_done, true);
    do_exit(0);
}

} // namespace

IMAGE_TEST(exit_bench)
{
    task_struct *t;
    IMAGE_CHECK((t = test_kthread(exit_bench_parent, nullptr, true, "exit-bench-parent")));
    local_irq_enable();
    while (!READ_ONCE(bench_done) || !test_kthread_ended(t))
        schedule_preempt_disabled();
    local_irq_disable();
    put_task_struct(t);
    IMAGE_CHECK(bench_result == 0);
    printk(KERN_INFO "bench: kernel thread exit until its parent finds it a zombie: %lu guest instructions\n",
           instructions_per_op(exit_total, ROUNDS));
    printk(KERN_INFO "bench: its reaping by kernel_wait4: %lu guest instructions\n",
           instructions_per_op(reap_total, ROUNDS));
    return 0;
}

} // namespace vorel
