// Pipes and FIFOs: a ring of page-sized buffers shared by a read end and a write end.
// Anonymous pipes live on the internal "pipefs" file system, mounted once at boot; a FIFO's
// inode lives on a real file system and gets its ring at its first open.  Small writes merge
// into the last page, two freed pages are kept for reuse, and waits are exclusive: each side
// wakes the next waiter of its kind when it leaves data or space behind.
#include <asm/ptrace.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/gfp.h>
#include <vorel/init.h>
#include <vorel/libfs_dir.h>
#include <vorel/mm.h>
#include <vorel/mount.h>
#include <vorel/page-flags.h>
#include <vorel/pagemap.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/poll.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/splice.h>
#include <vorel/stat.h>
#include <vorel/statfs.h>
#include <vorel/syscalls.h>
#include <vorel/iov_iter_page.h>
#include <vorel/uaccess.h>
#include <vorel/wait_inline.h>
#include <vorel/sections.h>
#include <vorel/string.h>
#include <vorel/uio.h>

namespace vorel {

constexpr unsigned long PIPEFS_MAGIC = 0x50495045;
constexpr unsigned int FIONREAD = 0x4004667f;
// pipe2's notification-pipe flag, which this kernel does not support.
constexpr int O_NOTIFICATION_PIPE = 0x80;

// The largest ring, in bytes, that a caller without the resource capability may grow a pipe to: 1
// MiB by default. The two limits below count slots per user, and 0 switches either of them off.
constinit unsigned int pipe_max_size = 1048576;
constinit unsigned long pipe_user_pages_soft = 16384;
constinit unsigned long pipe_user_pages_hard = 0;

static vfsmount *pipe_mnt __ro_after_init;

// The wake-up keys: data to read, room to write.
constexpr u32 PIPE_READ_KEY = POLLIN | POLLRDNORM;
constexpr u32 PIPE_WRITE_KEY = POLLOUT | POLLWRNORM;

// The wake-up's test of an empty queue made before the call: on one CPU a waiter is queued only
// by a task that runs in between, so the test without the lock finds what the locked one would.
static __always_inline void wake_sync_poll(wait_queue_head *wq, u32 key)
{
    if (waitqueue_active(wq))
        __wake_up_sync_key(wq, TASK_INTERRUPTIBLE, poll_to_key(key));
}

// Few pipes have asynchronous-notification subscribers: the empty list is tested in line.
static inline void pipe_kill_fasync(fasync_struct **fp, int sig, int reason)
{
    if (READ_ONCE(*fp))
        kill_fasync(fp, sig, reason);
}

// A pipe's reads and writes wait with the wait steps in their own frames.
#define wait_event_interruptible_exclusive(wq, condition)                                          \
    ((condition) ? 0                                                                               \
                 : int(___wait_event_in_line(wq, condition, ::vorel::TASK_INTERRUPTIBLE, 1, 0, ::vorel::schedule())))

// ---- Locking ---------------------------------------------------------------------------------

void pipe_lock(pipe_info *pipe) { mutex_lock_inline(&pipe->mutex); }
void pipe_unlock(pipe_info *pipe) { mutex_unlock_inline(&pipe->mutex); }

void pipe_double_lock(pipe_info *pipe1, pipe_info *pipe2)
{
    // The lock at the lower address is taken first whatever the argument order, so two tasks
    // locking the same pair cannot deadlock. One pipe given twice would block on itself, hence the
    // stop.
    BUG_ON(pipe1 == pipe2);
    if (pipe1 < pipe2) {
        pipe_lock(pipe1);
        pipe_lock(pipe2);
    } else {
        pipe_lock(pipe2);
        pipe_lock(pipe1);
    }
}

// Readable: data, or no writer left.  Writable: room, or no reader left.
static bool pipe_readable(const pipe_info *pipe)
{
    // The waiting side evaluates this without the pipe lock. It is a reason to look again, not a
    // promise: another reader may take the data before the woken one has the lock.
    return !pipe_empty(READ_ONCE(pipe->head), READ_ONCE(pipe->tail)) || !READ_ONCE(pipe->writers);
}
static bool pipe_writable(const pipe_info *pipe)
{
    return !pipe_full(READ_ONCE(pipe->head), READ_ONCE(pipe->tail), READ_ONCE(pipe->usable_slots)) ||
           !READ_ONCE(pipe->readers);
}

void pipe_wait_readable(pipe_info *pipe)
{
    // The caller holds the lock on entry and again on return. A signal also ends the wait and the
    // result is dropped, so the caller must test the pipe, and its pending signals, for itself.
    pipe_unlock(pipe);
    (void)wait_event_interruptible(pipe->rd_wait, pipe_readable(pipe));
    pipe_lock(pipe);
}

void pipe_wait_writable(pipe_info *pipe)
{
    pipe_unlock(pipe);
    (void)wait_event_interruptible(pipe->wr_wait, pipe_writable(pipe));
    pipe_lock(pipe);
}

// ---- Buffer operations -----------------------------------------------------------------------

// A freed page with no other user goes back to the spares, while one is free.
static void anon_pipe_put_page(pipe_info *pipe, page *pg)
{
    // A count of 1 means that nobody but the pipe can still reach the page, so it may be filled
    // again. The spares have no lock of their own; the read and write paths come here with the
    // pipe lock held.
    if (page_ref_count(pg) == 1) {
        for (page *&spare : pipe->spare_pages) {
            if (!spare) {
                spare = pg;
                return;
            }
        }
    }
    put_page(pg);
}

static void anon_pipe_buf_release(pipe_info *pipe, pipe_buffer *buf) { anon_pipe_put_page(pipe, buf->page); }

bool generic_pipe_buf_try_steal(pipe_info *, pipe_buffer *buf)
{
    page *pg = buf->page;
    // Only a page without other users can change owner. True comes back with the folio locked, and
    // unlocking it falls to the caller.
    if (page_ref_count(pg) == 1) {
        folio_lock(page_folio(pg));
        return true;
    }
    return false;
}

static bool anon_pipe_buf_try_steal(pipe_info *pipe, pipe_buffer *buf)
{
    return generic_pipe_buf_try_steal(pipe, buf);
}

bool generic_pipe_buf_get(pipe_info *, pipe_buffer *buf) { return folio_try_get(page_folio(buf->page)); }

void generic_pipe_buf_release(pipe_info *, pipe_buffer *buf) { put_page(buf->page); }

static constexpr pipe_buf_ops anon_pipe_buf_ops = {
    .confirm = nullptr,
    .release = anon_pipe_buf_release,
    .try_steal = anon_pipe_buf_try_steal,
    .get = generic_pipe_buf_get,
};

// pipe_buf_release for a read's emptied buffer: an anonymous buffer, as a pipe's reads nearly
// always see, has its page put back here rather than through the ops' call.
static __always_inline void pipe_read_buf_release(pipe_info *pipe, pipe_buffer *buf)
{
    // The slot is marked empty before its page goes: free_pipe_info releases whatever slot still
    // has ops, and must not release this one a second time.
    const pipe_buf_ops *ops = buf->ops;
    buf->ops = nullptr;
    if (likely(ops == &anon_pipe_buf_ops))
        anon_pipe_put_page(pipe, buf->page);
    else
        ops->release(pipe, buf);
}

constinit const pipe_buf_ops default_pipe_buf_ops = {
    .confirm = nullptr,
    .release = generic_pipe_buf_release,
    .try_steal = generic_pipe_buf_try_steal,
    .get = generic_pipe_buf_get,
};

constinit const pipe_buf_ops nosteal_pipe_buf_ops = {
    .confirm = nullptr,
    .release = generic_pipe_buf_release,
    .try_steal = nullptr,
    .get = generic_pipe_buf_get,
};

// ---- Per-user accounting ---------------------------------------------------------------------

unsigned long account_pipe_buffers(uid_cache *user, unsigned long old, unsigned long new_slots)
{
    // When a pipe shrinks, the unsigned difference wraps and the cast makes it negative: from 16
    // to 2 it adds -14. The new total is returned with the change already made, so a caller that
    // finds it too high has to undo it.
    return static_cast<unsigned long>(atomic_long_add_return(long(new_slots - old), &user->pipe_bufs));
}

static bool too_many_pipe_buffers_soft(unsigned long user_bufs)
{
    unsigned long soft_limit = READ_ONCE(pipe_user_pages_soft);
    // A user exactly at the limit still passes; the first slot beyond it does not.
    return soft_limit && user_bufs > soft_limit;
}

static bool too_many_pipe_buffers_hard(unsigned long user_bufs)
{
    unsigned long hard_limit = READ_ONCE(pipe_user_pages_hard);
    return hard_limit && user_bufs > hard_limit;
}

static bool pipe_is_unprivileged_user() { return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN); }

// ---- The ring --------------------------------------------------------------------------------

pipe_info *alloc_pipe_info()
{
    // The ring is charged to the user who creates it, not to later openers. The reference and the
    // charge last until free_pipe_info, which finds the user through owner_user.
    uid_cache *user = get_uid(current_cred()->user);
    auto *pipe = static_cast<pipe_info *>(kzalloc(sizeof(pipe_info), GFP_KERNEL_ACCOUNT));
    if (!pipe) {
        free_uid(user);
        return nullptr;
    }
    unsigned long pipe_bufs = PIPE_DEF_BUFFERS;
    unsigned int max_size = READ_ONCE(pipe_max_size);
    // The default is cut to the system limit for a caller without the capability. With 4096-byte
    // pages and a limit of 8192, a larger default comes down to 2 slots.
    if (pipe_bufs * PAGE_SIZE > max_size && !capable(CAP_SYS_RESOURCE))
        pipe_bufs = max_size >> PAGE_SHIFT;
    // Charging comes before testing: the atomic total already contains this pipe, so two pipes
    // made at the same moment cannot both miss the other's slots.
    unsigned long user_bufs = account_pipe_buffers(user, 0, pipe_bufs);
    if (too_many_pipe_buffers_soft(user_bufs) && pipe_is_unprivileged_user()) {
        // Over the soft limit a pipe is still made, but with the minimal ring. The total is
        // updated as well, so the hard limit below judges the reduced size.
        user_bufs = account_pipe_buffers(user, pipe_bufs, PIPE_MIN_DEF_BUFFERS);
        pipe_bufs = PIPE_MIN_DEF_BUFFERS;
    }
    if (too_many_pipe_buffers_hard(user_bufs) && pipe_is_unprivileged_user())
        goto out_revert_acct;
    pipe->ring = static_cast<pipe_buffer *>(kcalloc(pipe_bufs, sizeof(pipe_buffer), GFP_KERNEL_ACCOUNT));
    if (!pipe->ring)
        goto out_revert_acct;
    init_waitqueue_head(&pipe->rd_wait);
    init_waitqueue_head(&pipe->wr_wait);
    // The open counters begin at 1, so a file whose f_pipe is 0 does not match write_opens.
    // pipe_poll depends on that to report a hang-up.
    pipe->read_opens = pipe->write_opens = 1;
    // These three agree here but answer different questions: how many slots writers may fill, how
    // long the ring array is, and how much the user was charged.
    pipe->usable_slots = pipe->slot_count = pipe->charged_slots = unsigned(pipe_bufs);
    pipe->owner_user = user;
    mutex_init(&pipe->mutex);
    return pipe;

out_revert_acct:
    // Takes back what is charged at this point, pipe_bufs being either the first or the reduced
    // number.
    account_pipe_buffers(user, pipe_bufs, 0);
    kfree(pipe);
    free_uid(user);
    return nullptr;
}

void free_pipe_info(pipe_info *pipe)
{
    account_pipe_buffers(pipe->owner_user, pipe->charged_slots, 0);
    free_uid(pipe->owner_user);
    // The buffers go first because releasing an anonymous one may move its page into the spares.
    // Freeing the spares before this loop could leave such a page behind.
    for (unsigned int i = 0; i < pipe->slot_count; i++) {
        pipe_buffer *buf = pipe->ring + i;
        if (buf->ops)
            pipe_buf_release(pipe, buf);
    }
    for (page *spare : pipe->spare_pages)
        if (spare)
            __free_page(spare);
    kfree(pipe->ring);
    kfree(pipe);
}

// Drops the file's count on the pipe; the last frees it, detached from the inode.
static void put_pipe_info(inode *inode, pipe_info *pipe)
{
    bool kill = false;
    // The inode's spinlock guards file_count together with i_pipe, so that fifo_open can find the
    // pipe and raise its count in one step. Once i_pipe is null nobody new can reach the pipe, and
    // it is freed after the unlock.
    spin_lock(&inode->inode_spinlock);
    if (!--pipe->file_count) {
        inode->i_pipe = nullptr;
        kill = true;
    }
    spin_unlock(&inode->inode_spinlock);
    if (kill)
        free_pipe_info(pipe);
}

// ---- Reading and writing ---------------------------------------------------------------------

static bool nonblocking(const kiocb *iocb)
{
    return (iocb->ki_filp->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT);
}

static ssize_t anon_pipe_read(kiocb *iocb, iov_iter *to)
{
    size_t total_len = iov_iter_count(to);
    struct file *filp = iocb->ki_filp;
    pipe_info *pipe = static_cast<pipe_info *>(filp->private_data);
    if (unlikely(total_len == 0))
        return 0;
    // The first flag records that this read made room in a full ring. The second records that this
    // reader was itself woken; as the waits are exclusive, it has to pass the wake-up on if data
    // remain.
    bool wake_writer = false, wake_next_reader = false;
    ssize_t ret = 0;
    mutex_lock_inline(&pipe->mutex);
    for (;;) {
        unsigned int head = pipe->head, tail = pipe->tail;
        if (!pipe_empty(head, tail)) {
            pipe_buffer *buf = pipe_buf(pipe, tail);
            size_t chars = buf->len;
            if (chars > total_len) {
                // Such a buffer is not split. Asking 10 bytes of a 16-byte one gives -ENOBUFS, or
                // the bytes already read if earlier buffers were taken.
                if (buf->flags & PIPE_BUF_FLAG_WHOLE) {
                    if (ret == 0)
                        ret = -ENOBUFS;
                    break;
                }
                chars = total_len;
            }
            int error = pipe_buf_confirm(pipe, buf);
            if (error) {
                if (!ret)
                    ret = error;
                break;
            }
            size_t written = copy_page_to_iter_inline(buf->page, buf->offset, chars, to);
            // The buffer's offset and length are left alone, so its bytes stay in the pipe for
            // another read. Buffers copied before this one still count in the result.
            if (unlikely(written < chars)) {
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            ret += ssize_t(chars);
            buf->offset += unsigned(chars);
            buf->len -= unsigned(chars);
            // A packet is taken whole: what the read did not ask for is dropped.
            if (buf->flags & PIPE_BUF_FLAG_PACKET) {
                // Lowering total_len to chars makes the subtraction below reach 0, which ends the
                // read. A 100-byte packet read with room for 30 returns 30, and the other 70 are
                // gone.
                total_len = chars;
                buf->len = 0;
            }
            if (!buf->len) {
                // Tested before the tail moves. Writers wait for a full ring, so freeing a slot in
                // one that had room needs no wake-up.
                wake_writer |= pipe_full(head, tail, pipe->usable_slots);
                pipe_read_buf_release(pipe, buf);
                tail++;
                WRITE_ONCE(pipe->tail, u16(tail));
            }
            total_len -= chars;
            if (!total_len)
                break;
            if (!pipe_empty(head, tail))
                continue;
        }
        // An empty pipe without writers is end of file: the result is 0 or what was read so far.
        // With writers left, having read something is also enough, since a read does not wait to
        // fill its buffer.
        if (!pipe->writers)
            break;
        if (ret)
            break;
        if (nonblocking(iocb)) {
            ret = -EAGAIN;
            break;
        }
        // The lock is released so that a writer can get in. A signal returns from here without
        // taking it again; nothing has been read at this point.
        mutex_unlock_inline(&pipe->mutex);
        if (wait_event_interruptible_exclusive(pipe->rd_wait, pipe_readable(pipe)) < 0)
            return -ERESTARTSYS;
        // This reader was the one woken: the next waiting reader is its to wake.
        wake_writer = false;
        wake_next_reader = true;
        mutex_lock_inline(&pipe->mutex);
    }
    // With the ring drained the next reader would find nothing, so the wake-up is left to the next
    // writer.
    if (pipe_empty(pipe->head, pipe->tail))
        wake_next_reader = false;
    mutex_unlock_inline(&pipe->mutex);
    if (wake_writer)
        wake_sync_poll(&pipe->wr_wait, PIPE_WRITE_KEY);
    if (wake_next_reader)
        wake_sync_poll(&pipe->rd_wait, PIPE_READ_KEY);
    pipe_kill_fasync(&pipe->async_writers, SIGPOLL, POLL_OUT);
    return ret;
}

static ssize_t fifo_pipe_read(kiocb *iocb, iov_iter *to)
{
    ssize_t ret = anon_pipe_read(iocb, to);
    // A FIFO's inode belongs to a real file system, so its access time is kept up, but not for end
    // of file or an error.
    if (ret > 0)
        file_accessed(iocb->ki_filp);
    return ret;
}

static bool is_packetized(const struct file *file) { return (file->f_flags & O_DIRECT_IO) != 0; }

static page *anon_pipe_get_page(pipe_info *pipe)
{
    // A spare page is not cleared. Bytes beyond what the writer copies are left from earlier use,
    // and buf->len is what keeps readers away from them.
    for (page *&spare : pipe->spare_pages) {
        if (spare) {
            page *pg = spare;
            spare = nullptr;
            return pg;
        }
    }
    return alloc_page(GFP_HIGHUSER | __GFP_ACCOUNT);
}

static void broken_pipe(const kiocb *iocb)
{
    // The signal comes in addition to the -EPIPE that the writer returns, unless the call asked
    // for none.
    if (!(iocb->ki_flags & IOCB_NOSIGNAL))
        send_sig(SIGPIPE, current, 0);
}

// A writer's wait for room in a full pipe, the lock released around it (out of line: the
// usual write finds room); returns whether the pipe is empty once the lock is held again.
static noinline bool anon_pipe_write_wait(pipe_info *pipe, bool was_empty)
{
    // Readers must hear of the data before the writer sleeps. If the ring was empty when the write
    // began, they may be asleep while the writer has just filled it, and without this wake-up both
    // sides would wait for each other.
    mutex_unlock_inline(&pipe->mutex);
    if (was_empty)
        wake_sync_poll(&pipe->rd_wait, PIPE_READ_KEY);
    pipe_kill_fasync(&pipe->async_readers, SIGPOLL, POLL_IN);
    (void)wait_event_interruptible_exclusive(pipe->wr_wait, pipe_writable(pipe));
    mutex_lock_inline(&pipe->mutex);
    // Readers may have drained the ring meanwhile. The writer takes this as its new was_empty, so
    // data added after the wait wake them again.
    return pipe_empty(pipe->head, pipe->tail);
}

static ssize_t anon_pipe_write(kiocb *iocb, iov_iter *from)
{
    struct file *filp = iocb->ki_filp;
    pipe_info *pipe = static_cast<pipe_info *>(filp->private_data);
    size_t total_len = iov_iter_count(from);
    if (unlikely(total_len == 0))
        return 0;
    ssize_t ret = 0;
    bool was_empty = false, wake_next_writer = false;
    mutex_lock_inline(&pipe->mutex);
    if (!pipe->readers) {
        broken_pipe(iocb);
        ret = -EPIPE;
        goto out;
    }
    {
        // The tail of the data goes into the last buffer when it fits there.
        unsigned int head = pipe->head;
        was_empty = pipe_empty(head, pipe->tail);
        // The part beyond whole pages is tried first. With 4096-byte pages, a write of 5000 bytes
        // offers its first 904 to the last buffer, which leaves exactly one full page for the
        // loop.
        size_t chars = total_len & (PAGE_SIZE - 1);
        if (chars && !was_empty) {
            pipe_buffer *buf = pipe_buf(pipe, head - 1);
            size_t offset = buf->offset + buf->len;
            // Packet buffers lack the merge flag, which keeps one packet from growing into the
            // next. The piece must fit as a whole; otherwise the loop starts a new page with it.
            if ((buf->flags & PIPE_BUF_FLAG_CAN_MERGE) && offset + chars <= PAGE_SIZE) {
                int error = pipe_buf_confirm(pipe, buf);
                if (error) {
                    ret = error;
                    goto out;
                }
                size_t copied = copy_page_from_iter_inline(buf->page, offset, chars, from);
                buf->len += unsigned(copied);
                if (unlikely(copied < chars)) {
                    ret = -EFAULT;
                    goto out;
                }
                ret = ssize_t(copied);
                if (!iov_iter_count(from))
                    goto out;
            }
        }
    }
    for (;;) {
        // Tested again on each round, because the last reader can leave while the writer waits.
        // Bytes already written are then returned in place of the error.
        if (!pipe->readers) {
            broken_pipe(iocb);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        unsigned int head = pipe->head;
        if (!pipe_full(head, pipe->tail, pipe->usable_slots)) {
            page *pg = anon_pipe_get_page(pipe);
            if (unlikely(!pg)) {
                if (!ret)
                    ret = -ENOMEM;
                break;
            }
            size_t copied = copy_page_from_iter_inline(pg, 0, PAGE_SIZE, from);
            // A short copy is normal for the last page, when the source is used up. Short with
            // bytes remaining means that the source could not be read, and the page goes back
            // unused.
            if (unlikely(copied < PAGE_SIZE && iov_iter_count(from))) {
                anon_pipe_put_page(pipe, pg);
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            pipe_buffer *buf = pipe_buf(pipe, head);
            buf->page = pg;
            buf->ops = &anon_pipe_buf_ops;
            buf->offset = 0;
            buf->len = unsigned(copied);
            // In packet mode each page becomes a packet of its own. With 4096-byte pages, 5000
            // bytes written to an empty pipe make one packet of 4096 and one of 904.
            buf->flags = is_packetized(filp) ? PIPE_BUF_FLAG_PACKET : PIPE_BUF_FLAG_CAN_MERGE;
            buf->private_word = 0;
            // The slot is filled in before head moves, since head is what makes it visible. The
            // u16 cast lets the index wrap in step with the stored field.
            WRITE_ONCE(pipe->head, u16(head + 1));
            ret += ssize_t(copied);
            if (!iov_iter_count(from))
                break;
            continue;
        }
        // Full.
        if (nonblocking(iocb)) {
            if (!ret)
                ret = -EAGAIN;
            break;
        }
        // A signal that interrupted the wait is noticed here on the next round, if the ring is
        // still full. A partly done write returns its byte count rather than -ERESTARTSYS.
        if (signal_pending(current)) {
            if (!ret)
                ret = -ERESTARTSYS;
            break;
        }
        was_empty = anon_pipe_write_wait(pipe, was_empty);
        wake_next_writer = true;
    }
out:
    // A writer that was woken passes the wake-up on only if it leaves room; in a full ring the
    // next one would go straight back to sleep.
    if (pipe_full(pipe->head, pipe->tail, pipe->usable_slots))
        wake_next_writer = false;
    mutex_unlock_inline(&pipe->mutex);
    // A pipe that was polled wakes its readers on every write: a poller's entry is not
    // exclusive and may sit behind readers that already saw data.
    if (was_empty || READ_ONCE(pipe->polled))
        wake_sync_poll(&pipe->rd_wait, PIPE_READ_KEY);
    pipe_kill_fasync(&pipe->async_readers, SIGPOLL, POLL_IN);
    if (wake_next_writer)
        wake_sync_poll(&pipe->wr_wait, PIPE_WRITE_KEY);
    return ret;
}

static ssize_t fifo_pipe_write(kiocb *iocb, iov_iter *from)
{
    ssize_t ret = anon_pipe_write(iocb, from);
    if (ret > 0) {
        struct file *filp = iocb->ki_filp;
        super_block *sb = filp->f_inode->i_sb;
        // The time is updated only if write access to the file system is had at once, so a write
        // to the pipe does not wait for a frozen one.
        if (sb_start_write_trylock(sb)) {
            int err = file_update_time(filp);
            if (err)
                ret = err;
            sb_end_write(sb);
        }
    }
    return ret;
}

// ---- Control, poll and notification ----------------------------------------------------------

static long pipe_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    pipe_info *pipe = static_cast<pipe_info *>(filp->private_data);
    if (cmd != FIONREAD)
        return -ENOIOCTLCMD;
    mutex_lock_inline(&pipe->mutex);
    int count = 0;
    // Both ends are compared as 16-bit values, so the walk survives the wrap: with tail 65534 and
    // head 2 it visits 65534, 65535, 0 and 1.
    for (unsigned int tail = pipe->tail, head = pipe->head; tail != u16(head); tail = u16(tail + 1))
        count += int(pipe_buf(pipe, tail)->len);
    mutex_unlock_inline(&pipe->mutex);
    if (copy_to_user(reinterpret_cast<void *>(arg), &count, sizeof count))
        return -EFAULT;
    return 0;
}

static unsigned int pipe_poll(struct file *filp, poll_table *wait)
{
    pipe_info *pipe = static_cast<pipe_info *>(filp->private_data);
    // Set before the state is read and not cleared in this file. From then on every write wakes
    // the readers' queue, even if the pipe already held data.
    WRITE_ONCE(pipe->polled, true);
    if (filp->f_mode & FMODE_READ)
        poll_wait(filp, &pipe->rd_wait, wait);
    if (filp->f_mode & FMODE_WRITE)
        poll_wait(filp, &pipe->wr_wait, wait);
    // Head and tail read together, without the lock.
    union {
        u32 word;
        struct {
            u16 head, tail;
        };
    } idx;
    idx.word = READ_ONCE(pipe->head_tail);
    unsigned int head = idx.head, tail = idx.tail;
    unsigned int mask = 0;
    if (filp->f_mode & FMODE_READ) {
        if (!pipe_empty(head, tail))
            mask |= POLLIN | POLLRDNORM;
        // Trace of a non-blocking reader: it opens a FIFO without writers and stores write_opens,
        // say 1. Polling finds 1 == 1 and no hang-up. A writer opens, making it 2, and leaves; now
        // 1 differs from 2 and POLLHUP is reported.
        if (!pipe->writers && filp->f_pipe != pipe->write_opens)
            mask |= POLLHUP;
    }
    if (filp->f_mode & FMODE_WRITE) {
        if (!pipe_full(head, tail, pipe->usable_slots))
            mask |= POLLOUT | POLLWRNORM;
        if (!pipe->readers)
            mask |= POLLERR;
    }
    return mask;
}

static int pipe_release(inode *inode, struct file *file)
{
    pipe_info *pipe = static_cast<pipe_info *>(file->private_data);
    mutex_lock_inline(&pipe->mutex);
    if (file->f_mode & FMODE_READ)
        pipe->readers--;
    if (file->f_mode & FMODE_WRITE)
        pipe->writers--;
    // Exactly one side is gone: the other learns it.
    if (!pipe->readers != !pipe->writers) {
        // Everyone is woken, not one waiter, because end of file or a broken pipe concerns all of
        // them. With both counts at 0 nobody is left to tell.
        wake_up_interruptible_all(&pipe->rd_wait);
        wake_up_interruptible_all(&pipe->wr_wait);
        pipe_kill_fasync(&pipe->async_readers, SIGPOLL, POLL_IN);
        pipe_kill_fasync(&pipe->async_writers, SIGPOLL, POLL_OUT);
    }
    mutex_unlock_inline(&pipe->mutex);
    // Comes after the unlock, since it may free the pipe together with its mutex.
    put_pipe_info(inode, pipe);
    return 0;
}

static int pipe_fasync(int fd, struct file *filp, int on)
{
    pipe_info *pipe = static_cast<pipe_info *>(filp->private_data);
    int retval = 0;
    mutex_lock_inline(&pipe->mutex);
    if (filp->f_mode & FMODE_READ)
        retval = fasync_helper(fd, filp, on, &pipe->async_readers);
    if ((filp->f_mode & FMODE_WRITE) && retval >= 0) {
        retval = fasync_helper(fd, filp, on, &pipe->async_writers);
        // A file open both ways must be on both lists or on neither, so a failure on the second
        // undoes the first.
        if (retval < 0 && (filp->f_mode & FMODE_READ))
            fasync_helper(-1, filp, 0, &pipe->async_readers);
    }
    mutex_unlock_inline(&pipe->mutex);
    return retval;
}

// ---- Opening ---------------------------------------------------------------------------------

static void wake_up_partner(pipe_info *pipe) { wake_up_interruptible_all(&pipe->rd_wait); }

// Waits, without the pipe lock, until the partner count moves: 0, or -ERESTARTSYS.
static int wait_for_partner(pipe_info *pipe, unsigned int *cnt)
{
    // The number of opens is watched, not the number of partners present. A partner that opens and
    // closes again before this task runs leaves its count at 0, but the opens have still moved,
    // and the wait ends properly.
    unsigned int cur = *cnt;
    pipe_unlock(pipe);
    (void)wait_event_interruptible(pipe->rd_wait, READ_ONCE(*cnt) != cur);
    pipe_lock(pipe);
    return cur == *cnt ? -ERESTARTSYS : 0;
}

static int fifo_open(inode *inode, struct file *filp)
{
    bool is_pipe = inode->i_sb->s_magic == PIPEFS_MAGIC;
    filp->f_pipe = 0;
    pipe_info *pipe;
    spin_lock(&inode->inode_spinlock);
    // Looking up the pipe and counting this file on it happen under one lock, so the last
    // put_pipe_info cannot free the pipe in between.
    if (inode->i_pipe) {
        pipe = inode->i_pipe;
        pipe->file_count++;
        spin_unlock(&inode->inode_spinlock);
    } else {
        // The allocation may sleep and cannot be made under the spinlock, so i_pipe has to be
        // tested a second time afterwards.
        spin_unlock(&inode->inode_spinlock);
        pipe = alloc_pipe_info();
        if (!pipe)
            return -ENOMEM;
        pipe->file_count = 1;
        spin_lock(&inode->inode_spinlock);
        if (unlikely(inode->i_pipe)) {
            // Another opener installed one meanwhile.
            inode->i_pipe->file_count++;
            spin_unlock(&inode->inode_spinlock);
            free_pipe_info(pipe);
            // Reading i_pipe after the unlock is possible because the count raised under the lock
            // keeps that pipe installed.
            pipe = inode->i_pipe;
        } else {
            inode->i_pipe = pipe;
            spin_unlock(&inode->inode_spinlock);
        }
    }
    filp->private_data = pipe;
    mutex_lock_inline(&pipe->mutex);
    stream_open(inode, filp);
    int ret = 0;
    switch (filp->f_mode & (FMODE_READ | FMODE_WRITE)) {
    case FMODE_READ:
        pipe->read_opens++;
        if (pipe->readers++ == 0)
            wake_up_partner(pipe);
        if (!is_pipe && !pipe->writers) {
            if (filp->f_flags & O_NONBLOCK) {
                // No hang-up is reported until a writer has come.
                filp->f_pipe = pipe->write_opens;
            } else if (wait_for_partner(pipe, &pipe->write_opens)) {
                // Takes back the reader just added, and writers that may be waiting for room look
                // again. read_opens is left as it is, since it counts opens and not readers.
                if (!--pipe->readers)
                    wake_up_interruptible(&pipe->wr_wait);
                ret = -ERESTARTSYS;
                goto err;
            }
        }
        break;
    case FMODE_WRITE:
        // Refused before a counter is touched, so the error path has only the file count to give
        // back.
        if (!is_pipe && (filp->f_flags & O_NONBLOCK) && !pipe->readers) {
            ret = -ENXIO;
            goto err;
        }
        pipe->write_opens++;
        if (!pipe->writers++)
            wake_up_partner(pipe);
        if (!is_pipe && !pipe->readers && wait_for_partner(pipe, &pipe->read_opens)) {
            if (!--pipe->writers)
                wake_up_interruptible_all(&pipe->rd_wait);
            ret = -ERESTARTSYS;
            goto err;
        }
        break;
    case FMODE_READ | FMODE_WRITE:
        // Never waits: this open is its own partner.
        pipe->readers++;
        pipe->writers++;
        pipe->read_opens++;
        pipe->write_opens++;
        // A first reader or a first writer has appeared, so openers waiting for either are
        // released.
        if (pipe->readers == 1 || pipe->writers == 1)
            wake_up_partner(pipe);
        break;
    default:
        ret = -EINVAL;
        goto err;
    }
    mutex_unlock_inline(&pipe->mutex);
    return 0;

err:
    mutex_unlock_inline(&pipe->mutex);
    put_pipe_info(inode, pipe);
    return ret;
}

// Anonymous pipes and FIFOs share the table but for their read and write slots.
static constexpr file_ops make_pipe_fops(ssize_t (*rd)(kiocb *, iov_iter *), ssize_t (*wr)(kiocb *, iov_iter *))
{
    file_ops f = {};
    f.llseek = nullptr;
    f.read_iter = rd;
    f.write_iter = wr;
    f.poll = pipe_poll;
    f.ioctl = pipe_ioctl;
    f.open = fifo_open;
    f.release = pipe_release;
    f.fasync = pipe_fasync;
    f.splice_write = iter_file_splice_write;
    return f;
}
static constinit const file_ops anon_pipe_fops = make_pipe_fops(anon_pipe_read, anon_pipe_write);
constinit const file_ops pipefifo_fops = make_pipe_fops(fifo_pipe_read, fifo_pipe_write);

pipe_info *get_pipe_info(struct file *file, bool for_splice)
{
    pipe_info *pipe = static_cast<pipe_info *>(file->private_data);
    // The two operations tables identify a pipe; for another file private_data has a different
    // meaning. The pointer comes without a reference, so the caller must keep the file.
    if (file->f_op != &pipefifo_fops && file->f_op != &anon_pipe_fops)
        return nullptr;
    (void)for_splice;
    return pipe;
}

// ---- pipefs and the pipe calls ---------------------------------------------------------------

static char *pipefs_dname(dentry *dentry, char *buffer, int buflen)
{
    return dynamic_dname(buffer, buflen, "pipe:[%llu]", static_cast<unsigned long long>(d_inode(dentry)->i_ino));
}

static constexpr dentry_ops pipefs_dentry_operations = {
    .dname = pipefs_dname,
};

static inode *get_pipe_inode()
{
    inode *inode = new_inode(pipe_mnt->mnt_sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();
    pipe_info *pipe = alloc_pipe_info();
    if (!pipe) {
        iput(inode);
        return nullptr;
    }
    inode->i_pipe = pipe;
    // One count for each of the two files that create_pipe_files is about to make. The reader and
    // writer counts are set here because these ends do not go through fifo_open.
    pipe->file_count = 2;
    pipe->readers = pipe->writers = 1;
    inode->i_fop = &anon_pipe_fops;
    // Already dirty: write-back never queues it.
    inode->i_state = IST_DIRTY;
    inode->i_mode = S_IFIFO | 0600;
    inode->i_uid = current_fsuid();
    inode->i_gid = current_fsgid();
    simple_inode_init_ts(inode);
    return inode;
}

int create_pipe_files(struct file **res, int flags)
{
    inode *inode = get_pipe_inode();
    if (!inode)
        return -ENFILE;
    if (flags & O_NOTIFICATION_PIPE) {
        // No file refers to the pipe yet, so it is freed directly instead of by its counts. i_pipe
        // is cleared before the inode is given up.
        free_pipe_info(inode->i_pipe);
        inode->i_pipe = nullptr;
        iput(inode);
        return -ENOPKG;
    }
    struct file *f =
        alloc_file_pseudo(inode, pipe_mnt, "", O_WRONLY | (flags & (O_NONBLOCK | O_DIRECT_IO)), &anon_pipe_fops);
    if (IS_ERR(f)) {
        free_pipe_info(inode->i_pipe);
        inode->i_pipe = nullptr;
        iput(inode);
        return int(PTR_ERR(f));
    }
    f->private_data = inode->i_pipe;
    f->f_pipe = 0;
    res[0] = alloc_file_clone(f, O_RDONLY | (flags & O_NONBLOCK), &anon_pipe_fops);
    if (IS_ERR(res[0])) {
        // This drops the count meant for the read end that was not made. Releasing f drops the
        // other, so the count goes from 2 to 0 and the release frees the pipe.
        put_pipe_info(inode, inode->i_pipe);
        fput(f);
        return int(PTR_ERR(res[0]));
    }
    res[0]->private_data = inode->i_pipe;
    res[0]->f_pipe = 0;
    res[1] = f;
    stream_open(inode, res[0]);
    stream_open(inode, res[1]);
    res[0]->f_mode |= FMODE_NOWAIT;
    res[1]->f_mode |= FMODE_NOWAIT;
    return 0;
}

static int __do_pipe_flags(int *fd, struct file **files, int flags)
{
    if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT_IO | O_NOTIFICATION_PIPE))
        return -EINVAL;
    int error = create_pipe_files(files, flags);
    if (error)
        return error;
    // The descriptors are only reserved here. Installing is left to the callers, as an installed
    // file is visible to other threads and cannot be quietly withdrawn.
    error = get_unused_fd_flags(unsigned(flags));
    if (error < 0)
        goto err_read_pipe;
    fd[0] = error;
    error = get_unused_fd_flags(unsigned(flags));
    if (error < 0)
        goto err_fdr;
    fd[1] = error;
    return 0;

err_fdr:
    // Entered from the second reservation's failure, this gives back the first number and falls
    // through to drop both files, which frees the pipe.
    put_unused_fd(unsigned(fd[0]));
err_read_pipe:
    fput(files[0]);
    fput(files[1]);
    return error;
}

int do_pipe_flags(int *fd, int flags)
{
    struct file *files[2];
    int error = __do_pipe_flags(fd, files, flags);
    if (!error) {
        fd_install(unsigned(fd[0]), files[0]);
        fd_install(unsigned(fd[1]), files[1]);
    }
    return error;
}

static int do_pipe2(int *fildes, int flags)
{
    struct file *files[2];
    int fd[2];
    int error = __do_pipe_flags(fd, files, flags);
    if (!error) {
        // The numbers are copied out before the files are installed. If the copy fails, dropping
        // two files and two unused numbers undoes everything.
        if (unlikely(copy_to_user(fildes, fd, sizeof(fd)))) {
            fput(files[0]);
            fput(files[1]);
            put_unused_fd(unsigned(fd[0]));
            put_unused_fd(unsigned(fd[1]));
            error = -EFAULT;
        } else {
            fd_install(unsigned(fd[0]), files[0]);
            fd_install(unsigned(fd[1]), files[1]);
        }
    }
    return error;
}

long sys_pipe2(const pt_regs *regs) { return do_pipe2(reinterpret_cast<int *>(regs->gpr[3]), int(regs->gpr[4])); }

long sys_pipe(const pt_regs *regs) { return do_pipe2(reinterpret_cast<int *>(regs->gpr[3]), 0); }

// ---- Resizing --------------------------------------------------------------------------------

unsigned int round_pipe_size(unsigned long size)
{
    // Larger values give 0, which callers treat as an error; 2^31 itself still fits the result.
    // Otherwise 5000 becomes 8192, and a power of two stays as it is.
    if (size > (1UL << 31))
        return 0;
    // The minimum is one page.
    if (size < PAGE_SIZE)
        return PAGE_SIZE;
    return unsigned(roundup_pow_of_two(size));
}

int pipe_resize_ring(pipe_info *pipe, unsigned int nr_slots)
{
    if (nr_slots > PIPE_MAX_SLOTS)
        return -EINVAL;
    // Allocated before the spinlock with interrupts off is taken, because GFP_KERNEL may sleep.
    auto *bufs = static_cast<pipe_buffer *>(kcalloc(nr_slots, sizeof(pipe_buffer), GFP_KERNEL_ACCOUNT));
    if (unlikely(!bufs))
        return -ENOMEM;
    spin_lock_irq(&pipe->rd_wait.lock);
    unsigned int head = pipe->head, tail = pipe->tail;
    unsigned int n = pipe_occupancy(head, tail);
    // Shrinking below the occupied slots would lose data, so the old ring stays as it was.
    if (nr_slots < n) {
        spin_unlock_irq(&pipe->rd_wait.lock);
        kfree(bufs);
        return -EBUSY;
    }
    // The occupied slots move to the start of the new ring, in order.
    if (n > 0) {
        // Turns the running indices into positions in the old ring; the masks need slot_count to
        // be a power of two.
        unsigned int h = head & (pipe->slot_count - 1);
        unsigned int t = tail & (pipe->slot_count - 1);
        if (h > t) {
            memcpy(bufs, pipe->ring + t, n * sizeof(pipe_buffer));
        } else {
            // The data wrap around the end of the old ring. With 16 slots, tail 14 and head 18, n
            // is 4, t is 14, h is 2 and tsize is 2: slots 14 and 15 go to 0 and 1, then slots 0
            // and 1 go to 2 and 3. A full ring has h equal to t and also comes here.
            unsigned int tsize = pipe->slot_count - t;
            if (h > 0)
                memcpy(bufs + tsize, pipe->ring, h * sizeof(pipe_buffer));
            memcpy(bufs, pipe->ring + t, tsize * sizeof(pipe_buffer));
        }
    }
    kfree(pipe->ring);
    pipe->ring = bufs;
    pipe->slot_count = nr_slots;
    pipe->usable_slots = nr_slots;
    // The indices start over to match the packed copy: the oldest buffer is at 0 and the next
    // write goes to n.
    pipe->tail = 0;
    pipe->head = u16(n);
    spin_unlock_irq(&pipe->rd_wait.lock);
    // There may be room for a waiting writer now.
    wake_up_interruptible(&pipe->wr_wait);
    return 0;
}

static long pipe_set_size(pipe_info *pipe, unsigned int arg)
{
    unsigned int size = round_pipe_size(arg);
    unsigned int nr_slots = size >> PAGE_SHIFT;
    // Catches the 0 that round_pipe_size returns for a size out of range.
    if (!nr_slots)
        return -EINVAL;
    // Growing past the system limit needs the resource capability; shrinking is always allowed.
    if (nr_slots > pipe->usable_slots && size > READ_ONCE(pipe_max_size) && !capable(CAP_SYS_RESOURCE))
        return -EPERM;
    // The new size is charged in place of the old before the limits are tested. Each failure below
    // must therefore put charged_slots back. Shrinking skips the limits, so a user above them can
    // still give slots back.
    unsigned long user_bufs = account_pipe_buffers(pipe->owner_user, pipe->charged_slots, nr_slots);
    if (nr_slots > pipe->usable_slots &&
        (too_many_pipe_buffers_hard(user_bufs) || too_many_pipe_buffers_soft(user_bufs)) &&
        pipe_is_unprivileged_user()) {
        account_pipe_buffers(pipe->owner_user, nr_slots, pipe->charged_slots);
        return -EPERM;
    }
    int ret = pipe_resize_ring(pipe, nr_slots);
    if (ret < 0) {
        account_pipe_buffers(pipe->owner_user, nr_slots, pipe->charged_slots);
        return ret;
    }
    pipe->charged_slots = nr_slots;
    // Success returns the size actually set, in bytes, which may be larger than the one asked for.
    return long(pipe->usable_slots) * PAGE_SIZE;
}

long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
    pipe_info *pipe = get_pipe_info(file, false);
    if (!pipe)
        return -EBADF;
    long ret;
    // The lock keeps readers and writers off the ring while pipe_resize_ring replaces it.
    mutex_lock_inline(&pipe->mutex);
    switch (cmd) {
    case F_SET_PIPE_SIZE:
        ret = pipe_set_size(pipe, unsigned(arg));
        break;
    case F_GET_PIPE_SIZE:
        ret = long(pipe->usable_slots) * PAGE_SIZE;
        break;
    default:
        ret = -EINVAL;
        break;
    }
    mutex_unlock_inline(&pipe->mutex);
    return ret;
}

// ---- The limits ------------------------------------------------------------------------------

// fs.pipe-max-size: a written value is rounded as F_SET_PIPE_SIZE rounds it; one that rounds
// to 0 is out of range.
static int do_proc_dopipe_max_size_conv(unsigned long *valp, unsigned int *k_ptr, int write, const ctl_table *)
{
    if (write) {
        // Since the stored limit is a power of two, the slot number that alloc_pipe_info derives
        // from it is one as well, as the masks in pipe_resize_ring need.
        unsigned int val = round_pipe_size(*valp);
        if (val == 0)
            return -ERANGE;
        *k_ptr = val;
    } else {
        *valp = *k_ptr;
    }
    return 0;
}

int proc_dopipe_max_size(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return proc_douintvec_conv(table, write, buffer, lenp, ppos, do_proc_dopipe_max_size_conv);
}

constinit const ctl_table fs_pipe_sysctls[] = {
    {.procname = "pipe-max-size", .data = &pipe_max_size, .maxlen = sizeof(pipe_max_size), .mode = 0644,
     .proc_handler = proc_dopipe_max_size, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "pipe-user-pages-hard", .data = &pipe_user_pages_hard, .maxlen = sizeof(pipe_user_pages_hard),
     .mode = 0644, .proc_handler = proc_doulongvec_minmax, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "pipe-user-pages-soft", .data = &pipe_user_pages_soft, .maxlen = sizeof(pipe_user_pages_soft),
     .mode = 0644, .proc_handler = proc_doulongvec_minmax, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
};
// The size is also declared outside this table; a row added or removed here without changing it
// stops the build.
static_assert(sizeof(fs_pipe_sysctls) / sizeof(fs_pipe_sysctls[0]) == fs_pipe_sysctls_size);

// ---- Start-up --------------------------------------------------------------------------------

static constexpr super_ops pipefs_ops = {
    .destroy_inode = free_inode_nonrcu,
    .statfs = simple_statfs,
};

static int pipefs_init_fs_context(fs_context *fc)
{
    pseudo_fs_info *ctx = init_pseudo(fc, PIPEFS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->ops = &pipefs_ops;
    ctx->dops = &pipefs_dentry_operations;
    return 0;
}

static constinit fs_type pipe_fs_type = {
    .name = "pipefs",
    .init_fs_context = pipefs_init_fs_context,
    .kill_sb = kill_anon_super,
};

int init_pipe_fs()
{
    int err = register_filesystem(&pipe_fs_type);
    if (!err) {
        pipe_mnt = kern_mount(&pipe_fs_type);
        // If the mount fails, the type is unregistered again and the error is returned.
        if (IS_ERR(pipe_mnt)) {
            err = int(PTR_ERR(pipe_mnt));
            unregister_filesystem(&pipe_fs_type);
        }
    }
    register_sysctl_init("fs", fs_pipe_sysctls);
    return err;
}
fs_initcall(init_pipe_fs);

} // namespace vorel
