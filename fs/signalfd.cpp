// signalfd: an anonymous "[signalfd]" file that holds a set of signals.  Reading it dequeues
// the reader's pending signals of that set (its own queue first, then the process's) as
// 128-byte records; poll tells whether one is pending for the polling thread.  The set is kept
// complemented, so that it serves directly as the blocked set of the dequeue.  Readers and
// pollers wait on the queue inside the process's signal-handler table, which the senders wake.
#include <asm/ptrace.h>
#include <vorel/anon_inodes.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/poll.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/seq_file.h>
#include <vorel/signal.h>
#include <vorel/signalfd.h>
#include <vorel/slab.h>
#include <vorel/uaccess.h>
#include <vorel/uio.h>

#include "proc/internal.h"

namespace vorel {

static_assert(SIGFD_NONBLOCK == O_NONBLOCK && SIGFD_CLOEXEC == O_CLOEXEC);

namespace {

constexpr int SIGFD_FLAGS = SIGFD_CLOEXEC | SIGFD_NONBLOCK;

// A 32-bit user word in a 64-bit field of the record.
constexpr u64 sign_extend(u32 v) { return u64(s64(s32(v))); }

// Writes one record for the signal; 128, or -EFAULT when it could not be written whole (the
// signal is gone all the same).
ssize_t signalfd_copyinfo(iov_iter *to, const kernel_siginfo *kinfo)
{
    signalfd_siginfo_record n = {};
    n.ssi_signo = u32(kinfo->si_signo);
    n.ssi_errno = kinfo->si_errno;
    n.ssi_code = kinfo->si_code;
    switch (siginfo_layout(kinfo->si_signo, kinfo->si_code)) {
    case SIL_KILL:
        n.ssi_pid = u32(kinfo->kill.pid);
        n.ssi_uid = kinfo->kill.uid;
        break;
    case SIL_TIMER:
        n.ssi_tid = u32(kinfo->timer.tid);
        n.ssi_overrun = u32(kinfo->timer.overrun);
        n.ssi_ptr = sign_extend(u32(kinfo->timer.value));
        n.ssi_int = kinfo->timer.value;
        break;
    case SIL_POLL:
        n.ssi_band = u32(kinfo->poll.band);
        n.ssi_fd = kinfo->poll.fd;
        break;
    case SIL_FAULT_BNDERR:
    case SIL_FAULT_PKUERR:
    case SIL_FAULT_PERF_EVENT:
    case SIL_FAULT:
        n.ssi_addr = sign_extend(kinfo->fault.addr);
        break;
    case SIL_FAULT_TRAPNO:
        n.ssi_addr = sign_extend(kinfo->fault.addr);
        n.ssi_trapno = u32(kinfo->fault.trapno);
        break;
    case SIL_FAULT_MCEERR:
        n.ssi_addr = sign_extend(kinfo->fault.addr);
        n.ssi_addr_lsb = u16(kinfo->fault.addr_lsb);
        break;
    case SIL_CHLD:
        n.ssi_pid = u32(kinfo->chld.pid);
        n.ssi_uid = kinfo->chld.uid;
        n.ssi_status = kinfo->chld.status;
        n.ssi_utime = sign_extend(u32(kinfo->chld.utime));
        n.ssi_stime = sign_extend(u32(kinfo->chld.stime));
        break;
    case SIL_RT:
        n.ssi_pid = u32(kinfo->kill.pid);
        n.ssi_uid = kinfo->kill.uid;
        n.ssi_ptr = sign_extend(u32(kinfo->kill.value));
        n.ssi_int = kinfo->kill.value;
        break;
    case SIL_SYS:
        n.ssi_call_addr = sign_extend(kinfo->sys.call_addr);
        n.ssi_syscall = kinfo->sys.syscall;
        n.ssi_arch = kinfo->sys.arch;
        break;
    }
    size_t copied = copy_to_iter(&n, sizeof(n), to);
    if (copied != sizeof(n)) {
        iov_iter_revert(to, copied);
        return -EFAULT;
    }
    return sizeof(n);
}

// Dequeues one signal of the set for the caller: its number, or -EAGAIN (none pending and
// nonblock) or -ERESTARTSYS (the task has a signal to handle).
int signalfd_dequeue(signalfd_ctx *ctx, kernel_siginfo *info, bool nonblock)
{
    sighand_cache *sighand = current->sighand;
    int type;
    spin_lock_irq(&sighand->siglock);
    int ret = dequeue_signal(&ctx->sigmask, info, &type);
    if (ret != 0 || nonblock) {
        spin_unlock_irq(&sighand->siglock);
        return ret != 0 ? ret : -EAGAIN;
    }
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&sighand->signalfd_wqh, &wait);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        ret = dequeue_signal(&ctx->sigmask, info, &type);
        if (ret != 0)
            break;
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        spin_unlock_irq(&sighand->siglock);
        schedule();
        spin_lock_irq(&sighand->siglock);
    }
    spin_unlock_irq(&sighand->siglock);
    remove_wait_queue(&sighand->signalfd_wqh, &wait);
    __set_current_state(TASK_RUNNING);
    return ret;
}

} // namespace

// ---- The file ------------------------------------------------------------------------------

static int signalfd_release(inode *, struct file *file)
{
    kfree(file->private_data);
    return 0;
}

static unsigned int signalfd_poll(struct file *file, poll_table *wait)
{
    auto *ctx = static_cast<signalfd_ctx *>(file->private_data);
    poll_wait(file, &current->sighand->signalfd_wqh, wait);
    spin_lock_irq(&current->sighand->siglock);
    sigset pending = current->pending.signal | current->signal->shared_pending.signal;
    spin_unlock_irq(&current->sighand->siglock);
    return (pending & ~ctx->sigmask) ? POLLIN : 0;
}

static ssize_t signalfd_read_iter(kiocb *iocb, iov_iter *to)
{
    struct file *file = iocb->ki_filp;
    auto *ctx = static_cast<signalfd_ctx *>(file->private_data);
    size_t count = iov_iter_count(to) / sizeof(signalfd_siginfo_record);
    if (!count)
        return -EINVAL;
    bool nonblock = (file->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT);
    ssize_t total = 0, ret;
    kernel_siginfo info;
    do {
        ret = signalfd_dequeue(ctx, &info, nonblock);
        if (unlikely(ret <= 0))
            break;
        ret = signalfd_copyinfo(to, &info);
        if (ret < 0)
            break;
        total += ret;
        // After the first record, only what is already pending.
        nonblock = true;
    } while (--count);
    return total ? total : ret;
}

static void signalfd_show_fdinfo(seq_file *m, struct file *f)
{
    auto *ctx = static_cast<signalfd_ctx *>(f->private_data);
    spin_lock_irq(&current->sighand->siglock);
    sigset accepted = ~ctx->sigmask;
    spin_unlock_irq(&current->sighand->siglock);
    render_sigset_t(m, "sigmask:\t", accepted);
}

static constinit const file_ops signalfd_fops = {
    .llseek = noop_llseek,
    .read_iter = signalfd_read_iter,
    .poll = signalfd_poll,
    .release = signalfd_release,
    .show_fdinfo = signalfd_show_fdinfo,
};

// ---- The calls -----------------------------------------------------------------------------

void signalfd_cleanup(sighand_cache *sighand)
{
    if (waitqueue_active(&sighand->signalfd_wqh))
        __wake_up_pollfree(&sighand->signalfd_wqh);
}

int do_signalfd4(int ufd, sigset *mask, int flags)
{
    if (flags & ~SIGFD_FLAGS)
        return -EINVAL;
    sigdelsetmask(mask, SIG_KERNEL_ONLY_SET);
    *mask = ~*mask;
    if (ufd == -1) {
        auto *ctx = static_cast<signalfd_ctx *>(kmalloc(sizeof(signalfd_ctx), GFP_KERNEL));
        if (!ctx)
            return -ENOMEM;
        ctx->sigmask = *mask;
        // FMODE_NOWAIT: asynchronous reads may ask not to block.
        int fd = anon_inode_getfd_fmode("[signalfd]", &signalfd_fops, ctx, O_RDWR | (flags & SIGFD_FLAGS),
                                        FMODE_NOWAIT);
        if (fd < 0)
            kfree(ctx);
        return fd;
    }
    ::vorel::fd f = fdget(unsigned(ufd));
    if (fd_empty(f))
        return -EBADF;
    if (fd_file(f)->f_op != &signalfd_fops) {
        fdput(f);
        return -EINVAL;
    }
    auto *ctx = static_cast<signalfd_ctx *>(fd_file(f)->private_data);
    spin_lock_irq(&current->sighand->siglock);
    ctx->sigmask = *mask;
    spin_unlock_irq(&current->sighand->siglock);
    wake_up(&current->sighand->signalfd_wqh);
    fdput(f);
    return ufd;
}

namespace {

long signalfd_common(const pt_regs *regs, int flags)
{
    int ufd = int(regs->gpr[3]);
    const void *user_mask = reinterpret_cast<const void *>(regs->gpr[4]);
    if (regs->gpr[5] != sizeof(sigset))
        return -EINVAL;
    // The user's set: two words, signals 1-32 first.
    u32 w[2];
    if (copy_from_user(w, user_mask, sizeof(w)))
        return -EFAULT;
    sigset mask = sigset_from_words(w[0], w[1]);
    return do_signalfd4(ufd, &mask, flags);
}

} // namespace

long sys_signalfd4(const pt_regs *regs) { return signalfd_common(regs, int(regs->gpr[6])); }
long sys_signalfd(const pt_regs *regs) { return signalfd_common(regs, 0); }

} // namespace vorel
