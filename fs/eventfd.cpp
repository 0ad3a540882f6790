// eventfd: a 64-bit counter behind an anonymous "[eventfd]" file.  Writers add to it (never past
// 2^64 - 2), readers take it whole or, in semaphore mode, 1 at a time; both wait, interruptibly
// and non-exclusively, until their condition holds.  Every change of the counter and every
// wake-up happens under the wait queue's lock with interrupts off, so kernel users may signal it
// from interrupt context.  A per-task flag marks a task inside an eventfd wake-up, so a wake-up
// callback that signals an eventfd again is refused instead of recursing.
#include <asm/ptrace.h>
#include <vorel/anon_inodes.h>
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/eventfd.h>
#include <vorel/fcntl.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/idr.h>
#include <vorel/poll.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/seq_file.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/uaccess.h>
#include <vorel/uio.h>
#include <vorel/wait_locked.h>

namespace vorel {

static_assert(EVFD_NONBLOCK == O_NONBLOCK && EVFD_CLOEXEC == O_CLOEXEC);

namespace {

constexpr unsigned int EVFD_SHARED_FCNTL_FLAGS = EVFD_CLOEXEC | EVFD_NONBLOCK;
constexpr unsigned int EVFD_FLAGS_SET = EVFD_SHARED_FCNTL_FLAGS | EVFD_SEMAPHORE;
// The count that marks an overflow; writers never reach it.
constexpr u64 EVFD_OVERFLOW = ~u64(0);

DEFINE_IDA(eventfd_ida);

void eventfd_free_ctx(eventfd_ctx *ctx)
{
    if (ctx->id >= 0)
        ida_free(&eventfd_ida, unsigned(ctx->id));
    kfree(ctx);
}

// Wakes the counter's waiters with key while the queue lock is held, marking the task as inside
// an eventfd wake-up meanwhile.
void eventfd_wake_locked(eventfd_ctx *ctx, u32 key)
{
    current->in_eventfd = 1;
    __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_to_key(key));
    current->in_eventfd = 0;
}

} // namespace

void eventfd_signal_mask(eventfd_ctx *ctx, u32 mask)
{
    // A wake-up callback that signals an eventfd again would recurse without bound.
    if (WARN_ON_ONCE(current->in_eventfd))
        return;
    unsigned long flags;
    spin_lock_irqsave(&ctx->wqh.lock, flags);
    current->in_eventfd = 1;
    if (ctx->count != EVFD_OVERFLOW)
        ctx->count++;
    if (waitqueue_active(&ctx->wqh))
        __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_to_key(POLLIN | mask));
    current->in_eventfd = 0;
    spin_unlock_irqrestore(&ctx->wqh.lock, flags);
}

void eventfd_ctx_put(eventfd_ctx *ctx)
{
    if (refcount_dec_and_test(&ctx->refcount))
        eventfd_free_ctx(ctx);
}

void eventfd_ctx_do_read(eventfd_ctx *ctx, u64 *cnt)
{
    *cnt = (ctx->flags & EVFD_SEMAPHORE) ? (ctx->count ? 1 : 0) : ctx->count;
    ctx->count -= *cnt;
}

int eventfd_ctx_remove_wait_queue(eventfd_ctx *ctx, wait_queue_entry *wait, u64 *cnt)
{
    unsigned long flags;
    spin_lock_irqsave(&ctx->wqh.lock, flags);
    eventfd_ctx_do_read(ctx, cnt);
    __remove_wait_queue(&ctx->wqh, wait);
    if (*cnt != 0 && waitqueue_active(&ctx->wqh))
        __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_to_key(POLLOUT));
    spin_unlock_irqrestore(&ctx->wqh.lock, flags);
    return *cnt != 0 ? 0 : -EAGAIN;
}

// ---- The file ------------------------------------------------------------------------------

static int eventfd_release(inode *, struct file *file)
{
    auto *ctx = static_cast<eventfd_ctx *>(file->private_data);
    __wake_up(&ctx->wqh, TASK_NORMAL, 0, poll_to_key(POLLHUP));
    eventfd_ctx_put(ctx);
    return 0;
}

static unsigned int eventfd_poll(struct file *file, poll_table *wait)
{
    auto *ctx = static_cast<eventfd_ctx *>(file->private_data);
    poll_wait(file, &ctx->wqh, wait);
    // One read of the counter (64 bits: under the lock, so no half of a change is seen).
    unsigned long flags;
    spin_lock_irqsave(&ctx->wqh.lock, flags);
    u64 count = ctx->count;
    spin_unlock_irqrestore(&ctx->wqh.lock, flags);
    unsigned int events = 0;
    if (count > 0)
        events |= POLLIN;
    if (count == EVFD_OVERFLOW)
        events |= POLLERR;
    if (count < EVENTFD_MAX_COUNT)
        events |= POLLOUT;
    return events;
}

static ssize_t eventfd_read(kiocb *iocb, iov_iter *to)
{
    struct file *file = iocb->ki_filp;
    auto *ctx = static_cast<eventfd_ctx *>(file->private_data);
    if (iov_iter_count(to) < sizeof(u64))
        return -EINVAL;
    u64 ucnt;
    spin_lock_irq(&ctx->wqh.lock);
    if (!ctx->count) {
        if ((file->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT)) {
            spin_unlock_irq(&ctx->wqh.lock);
            return -EAGAIN;
        }
        int err = wait_event_interruptible_locked_irq(&ctx->wqh, [&] { return ctx->count != 0; });
        if (err) {
            spin_unlock_irq(&ctx->wqh.lock);
            return err;
        }
    }
    eventfd_ctx_do_read(ctx, &ucnt);
    if (waitqueue_active(&ctx->wqh))
        eventfd_wake_locked(ctx, POLLOUT);
    spin_unlock_irq(&ctx->wqh.lock);
    if (unlikely(copy_to_iter(&ucnt, sizeof(ucnt), to) != sizeof(ucnt)))
        return -EFAULT;
    return sizeof(ucnt);
}

static ssize_t eventfd_write(struct file *file, const char *buf, size_t count, loff_t *)
{
    auto *ctx = static_cast<eventfd_ctx *>(file->private_data);
    if (count != sizeof(u64))
        return -EINVAL;
    u64 ucnt;
    if (copy_from_user(&ucnt, buf, sizeof(ucnt)))
        return -EFAULT;
    if (ucnt == EVFD_OVERFLOW)
        return -EINVAL;
    spin_lock_irq(&ctx->wqh.lock);
    // Room for the value: the counter stays at most 2^64 - 2.
    auto room = [&] { return EVFD_OVERFLOW - ctx->count > ucnt; };
    if (!room()) {
        if (file->f_flags & O_NONBLOCK) {
            spin_unlock_irq(&ctx->wqh.lock);
            return -EAGAIN;
        }
        int err = wait_event_interruptible_locked_irq(&ctx->wqh, room);
        if (err) {
            spin_unlock_irq(&ctx->wqh.lock);
            return err;
        }
    }
    ctx->count += ucnt;
    // A value of 0 changes nothing, but its waiters re-check their condition all the same.
    if (waitqueue_active(&ctx->wqh))
        eventfd_wake_locked(ctx, POLLIN);
    spin_unlock_irq(&ctx->wqh.lock);
    return sizeof(ucnt);
}

static void eventfd_show_fdinfo(seq_file *m, struct file *f)
{
    auto *ctx = static_cast<eventfd_ctx *>(f->private_data);
    spin_lock_irq(&ctx->wqh.lock);
    u64 count = ctx->count;
    spin_unlock_irq(&ctx->wqh.lock);
    seq_printf(m, "eventfd-count: %16llx\neventfd-id: %d\neventfd-semaphore: %d\n",
               static_cast<unsigned long long>(count), ctx->id, (ctx->flags & EVFD_SEMAPHORE) ? 1 : 0);
}

static constinit const file_ops eventfd_fops = {
    .llseek = noop_llseek,
    .write = eventfd_write,
    .read_iter = eventfd_read,
    .poll = eventfd_poll,
    .release = eventfd_release,
    .show_fdinfo = eventfd_show_fdinfo,
};

// ---- Kernel users --------------------------------------------------------------------------

struct file *eventfd_fget(int fd)
{
    struct file *file = fget(unsigned(fd));
    if (!file)
        return static_cast<struct file *>(ERR_PTR(-EBADF));
    if (file->f_op != &eventfd_fops) {
        fput(file);
        return static_cast<struct file *>(ERR_PTR(-EINVAL));
    }
    return file;
}

eventfd_ctx *eventfd_ctx_fileget(struct file *file)
{
    if (file->f_op != &eventfd_fops)
        return static_cast<eventfd_ctx *>(ERR_PTR(-EINVAL));
    auto *ctx = static_cast<eventfd_ctx *>(file->private_data);
    refcount_inc(&ctx->refcount);
    return ctx;
}

eventfd_ctx *eventfd_ctx_fdget(int fd)
{
    ::vorel::fd f = fdget(unsigned(fd));
    if (fd_empty(f))
        return static_cast<eventfd_ctx *>(ERR_PTR(-EBADF));
    eventfd_ctx *ctx = eventfd_ctx_fileget(fd_file(f));
    fdput(f);
    return ctx;
}

// ---- Creation ------------------------------------------------------------------------------

int do_eventfd(unsigned int count, int flags)
{
    if (unsigned(flags) & ~EVFD_FLAGS_SET)
        return -EINVAL;
    auto *ctx = static_cast<eventfd_ctx *>(kmalloc(sizeof(eventfd_ctx), GFP_KERNEL_ACCOUNT));
    if (!ctx)
        return -ENOMEM;
    refcount_set(&ctx->refcount, 1);
    init_waitqueue_head(&ctx->wqh);
    ctx->count = count;
    ctx->flags = unsigned(flags);
    ctx->id = -1;
    int open_flags = flags & int(EVFD_SHARED_FCNTL_FLAGS);
    int fd = get_unused_fd_flags(unsigned(O_RDWR | open_flags));
    if (fd < 0) {
        eventfd_free_ctx(ctx);
        return fd;
    }
    // FMODE_NOWAIT: asynchronous reads may ask not to block.
    struct file *file = anon_inode_getfile_fmode("[eventfd]", &eventfd_fops, ctx, O_RDWR | open_flags, FMODE_NOWAIT);
    if (IS_ERR(file)) {
        put_unused_fd(unsigned(fd));
        eventfd_free_ctx(ctx);
        return int(PTR_ERR(file));
    }
    ctx->id = ida_alloc(&eventfd_ida, GFP_KERNEL);
    fd_install(unsigned(fd), file);
    return fd;
}

long sys_eventfd2(const pt_regs *regs) { return do_eventfd(unsigned(regs->gpr[3]), int(regs->gpr[4])); }

long sys_eventfd(const pt_regs *regs) { return do_eventfd(unsigned(regs->gpr[3]), 0); }

} // namespace vorel
