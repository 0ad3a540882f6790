// The kernel side of the pipe benchmark: three pipes made once (kept for the program's life),
// the 4 KiB loop on the boot task, and the ping-pong run by process 1 with a partner thread.
#include <vorel/file.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/sched.h>

#include "../tests/shared/test_kthread.h"

void bench_blocking(void (*fn)(void *), void *arg);

namespace {

using namespace vorel;

struct file *big[2], *ping[2], *pong[2];
char page_buf[4096];

struct pp_run {
    unsigned long long n;
    unsigned long rounds;
    int done;
    task_struct *waiter;
};

int partner(void *arg)
{
    auto *r = static_cast<pp_run *>(arg);
    char c;
    for (unsigned long long i = 0; i < r->n; i++) {
        if (kernel_read(ping[0], &c, 1, nullptr) != 1)
            break;
        kernel_write(pong[1], &c, 1, nullptr);
    }
    kthread_finish(&r->done, nullptr, r->waiter);
}

void ping_pong(void *arg)
{
    auto *r = static_cast<pp_run *>(arg);
    r->waiter = current;
    task_struct *t = test_kthread(partner, r, true, "pipe-partner");
    if (!t)
        return;
    char c = 'p';
    for (unsigned long long i = 0; i < r->n; i++) {
        kernel_write(ping[1], &c, 1, nullptr);
        if (kernel_read(pong[0], &c, 1, nullptr) == 1)
            r->rounds++;
    }
    while (!READ_ONCE(r->done)) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!READ_ONCE(r->done))
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    put_task_struct(t);
}

} // namespace

bool pipe_bench_setup()
{
    if (big[0])
        return true;
    // The benchmark program runs no initcalls: pipefs is mounted here, as the start-up mounts it.
    if (init_pipe_fs())
        return false;
    return !create_pipe_files(big, 0) && !create_pipe_files(ping, 0) && !create_pipe_files(pong, 0);
}

unsigned long pipe_bench_4k(unsigned long long n)
{
    unsigned long ok = 0;
    for (unsigned long long i = 0; i < n; i++) {
        ok += kernel_write(big[1], page_buf, sizeof page_buf, nullptr) == sizeof page_buf;
        ok += kernel_read(big[0], page_buf, sizeof page_buf, nullptr) == sizeof page_buf;
    }
    return ok;
}

unsigned long pipe_bench_ping_pong(unsigned long long n)
{
    pp_run r{n, 0, 0, nullptr};
    bench_blocking(ping_pong, &r);
    return r.rounds;
}
