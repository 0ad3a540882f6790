// The program-driven event loop: when a loop step is installed on a ring, io_uring_enter runs
// it over and over under the ring lock instead of submitting and waiting.  Between steps the
// loop sleeps until the CQ tail the step asked for is reached, runs task work and stops for a
// signal.
#include "io_uring.h"

#include <vorel/errno.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/wait.h>

namespace vorel {

namespace {

// Whether the loop must not sleep: work or completions are already there.
bool io_loop_has_work(io_ring_ctx *ctx, u32 wait_idx)
{
    if (io_local_work_pending(ctx))
        return true;
    if (s32(wait_idx - READ_ONCE(ctx->ring_header->cq_tail)) <= 0)
        return true;
    return test_bit(0, &ctx->cq_check);
}

void io_loop_wait(io_ring_ctx *ctx, u32 wait_idx)
{
    u32 nr_wait = wait_idx - READ_ONCE(ctx->ring_header->cq_tail);
    DEFINE_WAIT(wait);
    if (ctx->flags & SETUP_DEFERRED_WORK) {
        WRITE_ONCE(ctx->wait_target, nr_wait);
        set_current_state(TASK_INTERRUPTIBLE);
    } else {
        prepare_to_wait(&ctx->cq_wait, &wait, TASK_INTERRUPTIBLE);
    }
    if (!io_loop_has_work(ctx, wait_idx) && !task_sigpending(current) && !task_work_pending(current)) {
        mutex_unlock(&ctx->ring_lock);
        schedule();
        mutex_lock(&ctx->ring_lock);
    }
    __set_current_state(TASK_RUNNING);
    WRITE_ONCE(ctx->wait_target, 0xffffffffu);
    if (!(ctx->flags & SETUP_DEFERRED_WORK))
        finish_wait(&ctx->cq_wait, &wait);
}

} // namespace

int io_run_loop(io_ring_ctx *ctx)
{
    if ((ctx->flags & SETUP_DEFERRED_WORK) && ctx->submitter != current)
        return -EEXIST;
    mutex_lock(&ctx->ring_lock);
    int ret;
    for (;;) {
        io_loop_fn step = READ_ONCE(ctx->loop_step);
        if (!step) {
            ret = -EFAULT;
            break;
        }
        io_loop_state ls = {};
        ret = step(ctx, &ls);
        if (ret == IO_LOOP_STOP) {
            ret = 0;
            break;
        }
        if (ret) {
            ret = -EINVAL;
            break;
        }
        if (ls.cq_wait_idx && s32(ls.cq_wait_idx - READ_ONCE(ctx->ring_header->cq_tail)) > 0)
            io_loop_wait(ctx, ls.cq_wait_idx);
        if (task_work_pending(current)) {
            mutex_unlock(&ctx->ring_lock);
            io_run_task_work();
            mutex_lock(&ctx->ring_lock);
        }
        if (task_sigpending(current)) {
            ret = -EINTR;
            break;
        }
        if (io_local_work_pending(ctx))
            io_run_local_work_locked(ctx, 0);
        if (test_bit(0, &ctx->cq_check))
            io_cqring_overflow_flush_locked(ctx);
    }
    mutex_unlock(&ctx->ring_lock);
    return ret;
}

} // namespace vorel
