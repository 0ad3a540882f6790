// The byte-stream entry points of open files: read, write, pread64, pwrite64, lseek and
// _llseek; the checks every transfer passes (the area check, the per-call maximum, the file-size
// limits); the dispatch to a read/write slot or through a synchronous control block to the
// iterator slots, with the per-call request flags; the kernel-buffer forms; freeze protection
// of writes; the calling task's I/O accounting; the vectored calls (readv, writev and their
// positioned and flagged forms); sendfile and copy_file_range, which move data inside the
// kernel through splice or a file system's own copy; and the seek functions file systems put in
// their llseek slot.
#include <asm/ptrace.h>
#include <asm/syscall_wrappers.h>
#include <uapi/vorel/uio.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/ioprio_task.h>
#include <vorel/fsnotify.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/read_write.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/splice.h>
#include <vorel/uaccess.h>
#include <vorel/uio.h>
#include <vorel/write_checks.h>

namespace vorel {

static bool unsigned_offsets(const struct file *file)
{
    return file->f_op && (file->f_op->fop_flags & FOP_UNSIGNED_OFFSET);
}

// ---- The control block ------------------------------------------------------------------------

// The caller's own I/O context needs no lock: only the task itself replaces it.
static __always_inline u16 current_ioprio() { return u16(task_ioprio_inline(current)); }
u16 get_current_ioprio() { return current_ioprio(); }

// Every member but the position.
static __always_inline void sync_kiocb_init_fields(kiocb *kiocb, struct file *filp)
{
    // Member by member: every read and write sets one up, and a call to clear the whole block
    // first costs more than the stores.
    kiocb->ki_filp = filp;
    kiocb->ki_complete = nullptr;
    kiocb->private_data = nullptr;
    kiocb->ki_flags = int(filp->f_iocb_flags);
    kiocb->ki_ioprio = current_ioprio();
    kiocb->ki_write_stream = 0;
    kiocb->ki_waitq = nullptr;
}

static __always_inline void sync_kiocb_init(kiocb *kiocb, struct file *filp)
{
    kiocb->ki_pos = 0;
    sync_kiocb_init_fields(kiocb, filp);
}

void init_sync_kiocb(kiocb *kiocb, struct file *filp) { sync_kiocb_init(kiocb, filp); }

// ---- Checks -----------------------------------------------------------------------------------

// The count is an unsigned 32-bit value here: a count from 2^31 up is a large count, not a
// negative one, and the transfer paths shorten it to the per-call maximum.
static __always_inline int verify_area(struct file *file, const loff_t *ppos, size_t count)
{
    if (!ppos)
        return 0;
    loff_t pos = *ppos;
    if (unlikely(pos < 0)) {
        if (!unsigned_offsets(file))
            return -EINVAL;
        if (u64(count) >= u64(-pos))
            return -EOVERFLOW;
    } else if (unlikely(loff_t(u64(pos) + count) < 0)) {
        if (!unsigned_offsets(file))
            return -EINVAL;
    }
    return 0;
}

int rw_verify_area(int, struct file *file, const loff_t *ppos, size_t count) { return verify_area(file, ppos, count); }

int warn_unsupported(struct file *file, const char *op)
{
    static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
    if (___ratelimit(&rs, "warn_unsupported"))
        pr_warn("kernel %s not supported for file %pD4 (pid: %d comm: %.20s)\n", op, file, task_pid_nr(current),
                current->comm);
    return -EINVAL;
}

int generic_write_check_limits(struct file *file, loff_t pos, loff_t *count)
{
    return write_check_limits_inline(file, pos, count);
}

int generic_write_checks_count(kiocb *iocb, loff_t *count) { return write_checks_count_inline(iocb, count); }

ssize_t generic_write_checks(kiocb *iocb, iov_iter *from) { return write_checks_inline(iocb, from); }

int generic_atomic_write_valid(kiocb *iocb, iov_iter *iter)
{
    size_t len = iov_iter_count(iter);
    if (!iter_is_ubuf(iter))
        return -EINVAL;
    if (!len || (len & (len - 1)))
        return -EINVAL;
    if (iocb->ki_pos & loff_t(len - 1))
        return -EINVAL;
    if (!(iocb->ki_flags & IOCB_DIRECT))
        return -EOPNOTSUPP;
    return 0;
}

// ---- Accounting and freeze protection ---------------------------------------------------------

static void add_rchar(ssize_t n) { current->ioac.rchar += u64(n); }
static void add_wchar(ssize_t n) { current->ioac.wchar += u64(n); }
static void inc_syscr() { current->ioac.syscr++; }
static void inc_syscw() { current->ioac.syscw++; }


// ---- Reads and writes -------------------------------------------------------------------------

static __always_inline ssize_t new_sync_read(struct file *filp, char *buf, size_t len, loff_t *ppos)
{
    kiocb kiocb;
    iov_iter iter;
    sync_kiocb_init(&kiocb, filp);
    kiocb.ki_pos = ppos ? *ppos : 0;
    iov_iter_ubuf(&iter, ITER_DEST, buf, len);
    ssize_t ret = filp->f_op->read_iter(&kiocb, &iter);
    BUG_ON(ret == -EIOCBQUEUED);
    if (ppos)
        *ppos = kiocb.ki_pos;
    return ret;
}

static __always_inline ssize_t new_sync_write(struct file *filp, const char *buf, size_t len, loff_t *ppos)
{
    kiocb kiocb;
    iov_iter iter;
    sync_kiocb_init(&kiocb, filp);
    kiocb.ki_pos = ppos ? *ppos : 0;
    iov_iter_ubuf(&iter, ITER_SOURCE, const_cast<char *>(buf), len);
    ssize_t ret = filp->f_op->write_iter(&kiocb, &iter);
    BUG_ON(ret == -EIOCBQUEUED);
    if (ret > 0 && ppos)
        *ppos = kiocb.ki_pos;
    return ret;
}

// In line in read(2) and write(2), which reach them through the file position.
static __always_inline ssize_t do_vfs_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
    if (!(file->f_mode & FMODE_READ))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_READ))
        return -EINVAL;
    if (unlikely(!access_ok(buf, count)))
        return -EFAULT;
    ssize_t ret = verify_area(file, pos, count);
    if (ret)
        return ret;
    count = min(count, size_t(MAX_RW_COUNT));
    if (file->f_op->read)
        ret = file->f_op->read(file, buf, count, pos);
    else if (file->f_op->read_iter)
        ret = new_sync_read(file, buf, count, pos);
    else
        ret = -EINVAL;
    if (ret > 0) {
        fsnotify_access(file);
        add_rchar(ret);
    }
    inc_syscr();
    return ret;
}

// The checks every write makes first: the file open for writing, with a way to write, and the
// buffer in user space; 0 or the error.
static __always_inline ssize_t write_checks_open_file(const struct file *file, const char *buf, size_t count)
{
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    if (unlikely(!access_ok(buf, count)))
        return -EFAULT;
    return 0;
}

// A write's accounting once it is done: the notification and the byte count for bytes written,
// the call count in every case.
static __always_inline void write_accounted(struct file *file, ssize_t ret)
{
    if (ret > 0) {
        fsnotify_modify(file);
        add_wchar(ret);
    }
    inc_syscw();
}

static __always_inline ssize_t do_vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
    if (ssize_t err = write_checks_open_file(file, buf, count))
        return err;
    ssize_t ret = verify_area(file, pos, count);
    if (ret)
        return ret;
    count = min(count, size_t(MAX_RW_COUNT));
    // file_start_write and file_end_write with the file's type and super block read once (a
    // regular file's super block, else none): neither changes while the file is open.
    const inode *inode = file->f_inode;
    super_block *wsb = S_ISREG(inode->i_mode) ? inode->i_sb : nullptr;
    if (wsb)
        sb_start_write(wsb);
    if (file->f_op->write)
        ret = file->f_op->write(file, buf, count, pos);
    else if (file->f_op->write_iter)
        ret = new_sync_write(file, buf, count, pos);
    else
        ret = -EINVAL;
    write_accounted(file, ret);
    if (wsb)
        sb_end_write(wsb);
    return ret;
}

ssize_t vfs_read(struct file *file, char *buf, size_t count, loff_t *pos) { return do_vfs_read(file, buf, count, pos); }

ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
    return do_vfs_write(file, buf, count, pos);
}

ssize_t __kernel_read(struct file *file, void *buf, size_t count, loff_t *pos)
{
    count = min(count, size_t(MAX_RW_COUNT));
    if (WARN_ON_ONCE(!(file->f_mode & FMODE_READ)))
        return -EINVAL;
    if (!(file->f_mode & FMODE_CAN_READ))
        return -EINVAL;
    // Kernel buffers go through an iterator: a read slot takes user buffers only.
    if (unlikely(!file->f_op->read_iter || file->f_op->read))
        return warn_unsupported(file, "read");
    kvec iov = {buf, count};
    iov_iter iter;
    iov_iter_kvec(&iter, ITER_DEST, &iov, 1, count);
    kiocb kiocb;
    init_sync_kiocb(&kiocb, file);
    kiocb.ki_pos = pos ? *pos : 0;
    ssize_t ret = file->f_op->read_iter(&kiocb, &iter);
    if (ret > 0) {
        if (pos)
            *pos = kiocb.ki_pos;
        fsnotify_access(file);
        add_rchar(ret);
    }
    inc_syscr();
    return ret;
}

ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos)
{
    ssize_t ret = rw_verify_area(READ, file, pos, count);
    if (ret)
        return ret;
    return __kernel_read(file, buf, count, pos);
}

ssize_t __kernel_write_iter(struct file *file, iov_iter *from, loff_t *pos)
{
    if (WARN_ON_ONCE(!(file->f_mode & FMODE_WRITE)))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    if (unlikely(!file->f_op->write_iter || file->f_op->write))
        return warn_unsupported(file, "write");
    kiocb kiocb;
    init_sync_kiocb(&kiocb, file);
    kiocb.ki_pos = pos ? *pos : 0;
    ssize_t ret = file->f_op->write_iter(&kiocb, from);
    if (ret > 0 && pos)
        *pos = kiocb.ki_pos;
    write_accounted(file, ret);
    return ret;
}

ssize_t __kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos)
{
    count = min(count, size_t(MAX_RW_COUNT));
    kvec iov = {const_cast<void *>(buf), count};
    iov_iter iter;
    iov_iter_kvec(&iter, ITER_SOURCE, &iov, 1, count);
    return __kernel_write_iter(file, &iter, pos);
}

ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos)
{
    ssize_t ret = rw_verify_area(WRITE, file, pos, count);
    if (ret)
        return ret;
    file_start_write(file);
    ret = __kernel_write(file, buf, count, pos);
    file_end_write(file);
    return ret;
}

// The per-call request flags of vectored calls, applied to a control block.
int kiocb_set_rw_flags(kiocb *ki, int flags, int type)
{
    if (!flags)
        return 0;
    if (unlikely(flags & ~RW_FLAG_SUPPORTED))
        return -EOPNOTSUPP;
    if (unlikely((flags & RW_FLAG_APPEND) && (flags & RW_FLAG_NOAPPEND)))
        return -EINVAL;
    // The request bits are the control block's bits of the same value.
    static_assert(RW_FLAG_POLLED == IOCB_POLLED && RW_FLAG_DSYNC == IOCB_DSYNC && RW_FLAG_SYNC == IOCB_SYNC &&
                  RW_FLAG_NOWAIT == IOCB_NOWAIT && RW_FLAG_APPEND == IOCB_APPEND && RW_FLAG_ATOMIC == IOCB_ATOMIC &&
                  RW_FLAG_DONTCACHE == IOCB_DONTCACHE && RW_FLAG_NOSIGNAL == IOCB_NOSIGNAL);
    int kflags = flags & (RW_FLAG_POLLED | RW_FLAG_DSYNC | RW_FLAG_SYNC | RW_FLAG_NOWAIT | RW_FLAG_APPEND |
                          RW_FLAG_ATOMIC | RW_FLAG_DONTCACHE | RW_FLAG_NOSIGNAL);
    struct file *file = ki->ki_filp;
    if (flags & RW_FLAG_NOWAIT) {
        if (!(file->f_mode & FMODE_NOWAIT))
            return -EOPNOTSUPP;
    }
    if (flags & RW_FLAG_ATOMIC) {
        if (type != WRITE || !(file->f_mode & FMODE_CAN_ATOMIC_WRITE))
            return -EOPNOTSUPP;
    }
    if (flags & RW_FLAG_DONTCACHE) {
        if (!(file->f_op->fop_flags & FOP_DONTCACHE))
            return -EOPNOTSUPP;
        if (ki->ki_flags & IOCB_DIRECT)
            return -EOPNOTSUPP;
    }
    if (flags & RW_FLAG_SYNC)
        kflags |= IOCB_DSYNC;
    if ((flags & RW_FLAG_NOAPPEND) && (ki->ki_flags & IOCB_APPEND)) {
        if (file->f_inode->i_flags & INF_APPEND)
            return -EPERM;
        ki->ki_flags &= ~IOCB_APPEND;
    }
    ki->ki_flags |= kflags;
    return 0;
}

ssize_t do_iter_readv_writev(struct file *filp, iov_iter *iter, loff_t *ppos, int type, int flags)
{
    kiocb kiocb;
    init_sync_kiocb(&kiocb, filp);
    ssize_t ret = kiocb_set_rw_flags(&kiocb, flags, type);
    if (ret)
        return ret;
    kiocb.ki_pos = ppos ? *ppos : 0;
    if (type == READ)
        ret = filp->f_op->read_iter(&kiocb, iter);
    else
        ret = filp->f_op->write_iter(&kiocb, iter);
    BUG_ON(ret == -EIOCBQUEUED);
    if (ppos)
        *ppos = kiocb.ki_pos;
    return ret;
}

// The checks of the iterator forms: 0 when the file can take the transfer.
static int iter_read_allowed(const struct file *file)
{
    if (!file->f_op->read_iter)
        return -EINVAL;
    if (!(file->f_mode & FMODE_READ))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_READ))
        return -EINVAL;
    return 0;
}

static int iter_write_allowed(const struct file *file)
{
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_WRITE) || !file->f_op->write_iter)
        return -EINVAL;
    return 0;
}

ssize_t vfs_iocb_iter_read(struct file *file, kiocb *iocb, iov_iter *iter)
{
    ssize_t ret = iter_read_allowed(file);
    if (ret || !iov_iter_count(iter))
        return ret;
    ret = rw_verify_area(READ, file, &iocb->ki_pos, iov_iter_count(iter));
    if (ret < 0)
        return ret;
    ret = file->f_op->read_iter(iocb, iter);
    if (ret >= 0)
        fsnotify_access(file);
    return ret;
}

ssize_t vfs_iter_read(struct file *file, iov_iter *iter, loff_t *ppos, int flags)
{
    ssize_t ret = iter_read_allowed(file);
    if (ret || !iov_iter_count(iter))
        return ret;
    ret = rw_verify_area(READ, file, ppos, iov_iter_count(iter));
    if (ret < 0)
        return ret;
    ret = do_iter_readv_writev(file, iter, ppos, READ, flags);
    if (ret >= 0)
        fsnotify_access(file);
    return ret;
}

ssize_t vfs_iocb_iter_write(struct file *file, kiocb *iocb, iov_iter *iter)
{
    ssize_t ret = iter_write_allowed(file);
    if (ret || !iov_iter_count(iter))
        return ret;
    ret = rw_verify_area(WRITE, file, &iocb->ki_pos, iov_iter_count(iter));
    if (ret < 0)
        return ret;
    // Every file type: an asynchronous completion leaves the hold for a queued request.
    sb_start_write(file->f_inode->i_sb);
    ret = file->f_op->write_iter(iocb, iter);
    if (ret != -EIOCBQUEUED)
        sb_end_write(file->f_inode->i_sb);
    if (ret > 0)
        fsnotify_modify(file);
    return ret;
}

ssize_t vfs_iter_write(struct file *file, iov_iter *iter, loff_t *ppos, int flags)
{
    ssize_t ret = iter_write_allowed(file);
    if (ret || !iov_iter_count(iter))
        return ret;
    ret = rw_verify_area(WRITE, file, ppos, iov_iter_count(iter));
    if (ret < 0)
        return ret;
    file_start_write(file);
    ret = do_iter_readv_writev(file, iter, ppos, WRITE, flags);
    if (ret > 0)
        fsnotify_modify(file);
    file_end_write(file);
    return ret;
}

// ---- Vectored transfers -----------------------------------------------------------------------

// The user address and length of the iterator's current segment (a user buffer or vector).
static char *iter_seg_addr(const iov_iter *iter)
{
    if (iter_is_ubuf(iter))
        return static_cast<char *>(iter->ubuf) + iter->seg_offset;
    return static_cast<char *>(iter->iov->iov_base) + iter->seg_offset;
}
static size_t iter_seg_len(const iov_iter *iter)
{
    if (iter_is_ubuf(iter))
        return iov_iter_count(iter);
    return min(size_t(iter->iov->iov_len - iter->seg_offset), iov_iter_count(iter));
}

// A file with only the single-buffer slots: one call per segment, ending at a short transfer.
static ssize_t do_loop_readv_writev(struct file *filp, iov_iter *iter, loff_t *ppos, int type, int flags)
{
    if (flags & ~RW_FLAG_POLLED)
        return -EOPNOTSUPP;
    ssize_t ret = 0;
    while (iov_iter_count(iter)) {
        size_t len = iter_seg_len(iter);
        ssize_t nr;
        if (type == int(READ))
            nr = filp->f_op->read(filp, iter_seg_addr(iter), len, ppos);
        else
            nr = filp->f_op->write(filp, iter_seg_addr(iter), len, ppos);
        if (nr < 0) {
            if (!ret)
                ret = nr;
            break;
        }
        ret += nr;
        if (size_t(nr) != len)
            break;
        iov_iter_advance(iter, size_t(nr));
    }
    return ret;
}

ssize_t vfs_readv(struct file *file, const iovec *vec, unsigned long vlen, loff_t *pos, int flags)
{
    if (!(file->f_mode & FMODE_READ))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_READ))
        return -EINVAL;
    iovec iovstack[UIO_FASTIOV], *iov = iovstack;
    iov_iter iter;
    ssize_t ret = import_iovec(READ, vec, unsigned(vlen), UIO_FASTIOV, &iov, &iter);
    if (ret < 0)
        return ret;
    size_t tot_len = iov_iter_count(&iter);
    ret = 0;
    if (tot_len) {
        ret = rw_verify_area(READ, file, pos, tot_len);
        if (ret >= 0) {
            if (file->f_op->read_iter)
                ret = do_iter_readv_writev(file, &iter, pos, READ, flags);
            else
                ret = do_loop_readv_writev(file, &iter, pos, READ, flags);
        }
    }
    if (ret >= 0)
        fsnotify_access(file);
    kfree(iov);
    return ret;
}

ssize_t vfs_writev(struct file *file, const iovec *vec, unsigned long vlen, loff_t *pos, int flags)
{
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    iovec iovstack[UIO_FASTIOV], *iov = iovstack;
    iov_iter iter;
    ssize_t ret = import_iovec(WRITE, vec, unsigned(vlen), UIO_FASTIOV, &iov, &iter);
    if (ret < 0)
        return ret;
    size_t tot_len = iov_iter_count(&iter);
    ret = 0;
    if (tot_len) {
        ret = rw_verify_area(WRITE, file, pos, tot_len);
        if (ret >= 0) {
            file_start_write(file);
            if (file->f_op->write_iter)
                ret = do_iter_readv_writev(file, &iter, pos, WRITE, flags);
            else
                ret = do_loop_readv_writev(file, &iter, pos, WRITE, flags);
            if (ret > 0)
                fsnotify_modify(file);
            file_end_write(file);
        }
    }
    kfree(iov);
    return ret;
}

// ---- The system calls -------------------------------------------------------------------------

// A stream has no position; other files pass a copy of theirs.
static loff_t *file_ppos(struct file *file) { return (file->f_mode & FMODE_STREAM) ? nullptr : &file->f_pos; }

// read and write at the file position: under the position lock when the file is shared, on a
// copy of the position that is stored back unless the call failed.
//
// fdget_pos in line: a table no other task shares is read without a reference, as fdget
// does; a shared one goes the out-of-line way.
static __always_inline fd fdget_pos_inline(unsigned int fdn)
{
    files_struct *files = current->files;
    if (unlikely(atomic_read(&files->count) != 1))
        return fdget_pos(fdn);
    struct file *file = files_lookup_fd_raw_inline(files, fdn);
    if (unlikely(!file) || unlikely(file->f_mode & FMODE_PATH))
        return {0};
    return fdget_pos_locked({reinterpret_cast<unsigned long>(file)});
}

static __always_inline void fdput_pos_inline(fd f)
{
    if (unlikely(f.word & (FDPUT_FPUT | FDPUT_POS_UNLOCK)))
        fdput_pos(f);
}

// The transfer at a copy of the file position (none for a stream), stored back unless it failed.
template <typename Buf, ssize_t (*transfer)(struct file *, Buf, size_t, loff_t *)>
static __always_inline ssize_t transfer_at_position(struct file *file, Buf buf, size_t count)
{
    loff_t pos, *ppos = file_ppos(file);
    if (ppos) {
        pos = *ppos;
        ppos = &pos;
    }
    ssize_t ret = transfer(file, buf, count, ppos);
    if (ret >= 0 && ppos)
        file->f_pos = pos;
    return ret;
}

template <typename Buf, ssize_t (*transfer)(struct file *, Buf, size_t, loff_t *)>
static __always_inline ssize_t at_file_position(unsigned int fdn, Buf buf, size_t count)
{
    fd f = fdget_pos_inline(fdn);
    if (fd_empty(f))
        return -EBADF;
    ssize_t ret = transfer_at_position<Buf, transfer>(fd_file(f), buf, count);
    fdput_pos_inline(f);
    return ret;
}

// The copy form of write(2) at the file position, for files with the single-buffer slot (or
// neither slot).
static noinline ssize_t write_at_position_copy(struct file *file, const char *buf, size_t count)
{
    return transfer_at_position<const char *, do_vfs_write>(file, buf, count);
}

// write(2) at the file position: do_vfs_write's steps for a file with the iterator slot only,
// whose position goes into the control block and back from it with no copy between (a call
// that wrote nothing leaves it as it was; another file the copy form).
static __always_inline ssize_t write_at_position(struct file *file, const char *buf, size_t count)
{
    if (ssize_t err = write_checks_open_file(file, buf, count))
        return err;
    const file_ops *fop = file->f_op;
    if (unlikely(fop->write || !fop->write_iter))
        return write_at_position_copy(file, buf, count);
    // The position as the call finds it; the control block's other members, the open file's
    // request flags among them, once the freeze hold (which may wait) is taken.
    kiocb kiocb;
    if (unlikely(file->f_mode & FMODE_STREAM)) {
        kiocb.ki_pos = 0;
    } else {
        kiocb.ki_pos = file->f_pos;
        ssize_t err = verify_area(file, &kiocb.ki_pos, count);
        if (err)
            return err;
    }
    count = min(count, size_t(MAX_RW_COUNT));
    const inode *inode = file->f_inode;
    bool reg = S_ISREG(inode->i_mode);
    super_block *sb = inode->i_sb;
    if (reg)
        sb_start_write(sb);
    sync_kiocb_init_fields(&kiocb, file);
    iov_iter iter;
    iov_iter_ubuf(&iter, ITER_SOURCE, const_cast<char *>(buf), count);
    ssize_t ret = fop->write_iter(&kiocb, &iter);
    BUG_ON(ret == -EIOCBQUEUED);
    // The mode read again rather than its test kept across the call.
    if (ret > 0 && !(READ_ONCE(file->f_mode) & FMODE_STREAM))
        file->f_pos = kiocb.ki_pos;
    write_accounted(file, ret);
    if (reg)
        sb_end_write(sb);
    return ret;
}

static __always_inline ssize_t write_at_file_position(unsigned int fdn, const char *buf, size_t count)
{
    fd f = fdget_pos_inline(fdn);
    if (fd_empty(f))
        return -EBADF;
    ssize_t ret = write_at_position(fd_file(f), buf, count);
    fdput_pos_inline(f);
    return ret;
}

ssize_t ksys_read(unsigned int fdn, char *buf, size_t count)
{
    return at_file_position<char *, do_vfs_read>(fdn, buf, count);
}

ssize_t ksys_write(unsigned int fdn, const char *buf, size_t count) { return write_at_file_position(fdn, buf, count); }

ssize_t ksys_pread64(unsigned int fdn, char *buf, size_t count, loff_t pos)
{
    if (pos < 0)
        return -EINVAL;
    fd f = fdget(fdn);
    if (fd_empty(f))
        return -EBADF;
    struct file *file = fd_file(f);
    ssize_t ret = -ESPIPE;
    if (file->f_mode & FMODE_PREAD)
        ret = vfs_read(file, buf, count, &pos);
    fdput(f);
    return ret;
}

ssize_t ksys_pwrite64(unsigned int fdn, const char *buf, size_t count, loff_t pos)
{
    if (pos < 0)
        return -EINVAL;
    fd f = fdget(fdn);
    if (fd_empty(f))
        return -EBADF;
    struct file *file = fd_file(f);
    ssize_t ret = -ESPIPE;
    if (file->f_mode & FMODE_PWRITE)
        ret = vfs_write(file, buf, count, &pos);
    fdput(f);
    return ret;
}

long ksys_lseek(unsigned int fdn, long offset, unsigned int whence)
{
    fd f = fdget_pos(fdn);
    if (fd_empty(f))
        return -EBADF;
    loff_t retval = -EINVAL;
    if (whence <= SEEK_MAX) {
        loff_t res = vfs_llseek(fd_file(f), offset, int(whence));
        retval = res;
        // A file of unsigned positions (an address space) answers any 32-bit position; its
        // seek has told the return path not to read the top half as an error.
        if (res != loff_t(s32(res)) && !(unsigned_offsets(fd_file(f)) && res == loff_t(u32(res))))
            retval = -EOVERFLOW; // the position has moved all the same
    }
    fdput_pos(f);
    return long(retval);
}

long do_llseek(unsigned int fdn, unsigned long offset_high, unsigned long offset_low, loff_t *result,
               unsigned int whence)
{
    fd f = fdget_pos(fdn);
    if (fd_empty(f))
        return -EBADF;
    long retval = -EINVAL;
    if (whence <= SEEK_MAX) {
        loff_t offset = loff_t((u64(u32(offset_high)) << 32) | u32(offset_low));
        loff_t res = vfs_llseek(fd_file(f), offset, int(whence));
        retval = long(res);
        // A file with unsigned offsets reports positions that look negative; only the error
        // range is an error there.
        if (res >= 0 || (unsigned_offsets(fd_file(f)) && u64(res) < u64(-MAX_ERRNO))) {
            retval = -EFAULT;
            if (!copy_to_user(result, &res, sizeof(res)))
                retval = 0;
        }
    }
    fdput_pos(f);
    return retval;
}

long sys_read(const pt_regs *regs)
{
    return at_file_position<char *, do_vfs_read>(unsigned(regs->gpr[3]), reinterpret_cast<char *>(regs->gpr[4]), size_t(regs->gpr[5]));
}
long sys_write(const pt_regs *regs)
{
    return write_at_file_position(unsigned(regs->gpr[3]), reinterpret_cast<const char *>(regs->gpr[4]), size_t(regs->gpr[5]));
}
long sys_lseek(const pt_regs *regs)
{
    return ksys_lseek(unsigned(regs->gpr[3]), long(s32(regs->gpr[4])), unsigned(regs->gpr[5]));
}
// r3 fd, r4 buffer, r5 count, r6 unused, r7:r8 position.
long sys_ppc_pread64(const pt_regs *regs)
{
    return ksys_pread64(unsigned(regs->gpr[3]), reinterpret_cast<char *>(regs->gpr[4]), size_t(regs->gpr[5]),
                        syscall_pair(regs, 7));
}
long sys_ppc_pwrite64(const pt_regs *regs)
{
    return ksys_pwrite64(unsigned(regs->gpr[3]), reinterpret_cast<const char *>(regs->gpr[4]),
                         size_t(regs->gpr[5]), syscall_pair(regs, 7));
}
long sys_llseek(const pt_regs *regs)
{
    return do_llseek(unsigned(regs->gpr[3]), regs->gpr[4], regs->gpr[5], reinterpret_cast<loff_t *>(regs->gpr[6]),
                     unsigned(regs->gpr[7]));
}

// The vectored calls of one direction: at the file position (under the position lock when the
// file is shared; a stream passes none), or at a given one; the task's counters either way.
template <unsigned type>
static ssize_t vectored_at_file_position(unsigned long fdn, const iovec *vec, unsigned long vlen, int flags)
{
    fd f = fdget_pos(unsigned(fdn));
    ssize_t ret = -EBADF;
    if (!fd_empty(f)) {
        struct file *file = fd_file(f);
        loff_t pos, *ppos = file_ppos(file);
        if (ppos) {
            pos = *ppos;
            ppos = &pos;
        }
        ret = type == READ ? vfs_readv(file, vec, vlen, ppos, flags) : vfs_writev(file, vec, vlen, ppos, flags);
        if (ret >= 0 && ppos)
            file->f_pos = pos;
        fdput_pos(f);
    }
    if (ret > 0)
        type == READ ? add_rchar(ret) : add_wchar(ret);
    type == READ ? inc_syscr() : inc_syscw();
    return ret;
}

template <unsigned type>
static ssize_t vectored_at(unsigned long fdn, const iovec *vec, unsigned long vlen, loff_t pos, int flags)
{
    if (pos < 0)
        return -EINVAL;
    fd f = fdget(unsigned(fdn));
    ssize_t ret = -EBADF;
    if (!fd_empty(f)) {
        struct file *file = fd_file(f);
        ret = -ESPIPE;
        if (file->f_mode & (type == READ ? FMODE_PREAD : FMODE_PWRITE))
            ret = type == READ ? vfs_readv(file, vec, vlen, &pos, flags) : vfs_writev(file, vec, vlen, &pos, flags);
        fdput(f);
    }
    if (ret > 0)
        type == READ ? add_rchar(ret) : add_wchar(ret);
    type == READ ? inc_syscr() : inc_syscw();
    return ret;
}

static ssize_t do_readv(unsigned long fdn, const iovec *vec, unsigned long vlen, int flags)
{
    return vectored_at_file_position<READ>(fdn, vec, vlen, flags);
}
static ssize_t do_writev(unsigned long fdn, const iovec *vec, unsigned long vlen, int flags)
{
    return vectored_at_file_position<WRITE>(fdn, vec, vlen, flags);
}
static ssize_t do_preadv(unsigned long fdn, const iovec *vec, unsigned long vlen, loff_t pos, int flags)
{
    return vectored_at<READ>(fdn, vec, vlen, pos, flags);
}
static ssize_t do_pwritev(unsigned long fdn, const iovec *vec, unsigned long vlen, loff_t pos, int flags)
{
    return vectored_at<WRITE>(fdn, vec, vlen, pos, flags);
}

static const iovec *uvec(const pt_regs *regs) { return reinterpret_cast<const iovec *>(regs->gpr[4]); }
// preadv and pwritev: the position's low word in r6, its high word in r7.
static loff_t pos_low_high(const pt_regs *regs)
{
    return loff_t((u64(u32(regs->gpr[7])) << 32) | u32(regs->gpr[6]));
}

// r3 fd, r4 vector, r5 entries.
long sys_readv(const pt_regs *regs) { return do_readv(regs->gpr[3], uvec(regs), regs->gpr[5], 0); }
long sys_writev(const pt_regs *regs) { return do_writev(regs->gpr[3], uvec(regs), regs->gpr[5], 0); }
// r3 fd, r4 vector, r5 entries, r6 position low word, r7 high word (r8 the flags of the 2 forms;
// the position -1 stands for the file position).
long sys_preadv(const pt_regs *regs) { return do_preadv(regs->gpr[3], uvec(regs), regs->gpr[5], pos_low_high(regs), 0); }
long sys_pwritev(const pt_regs *regs)
{
    return do_pwritev(regs->gpr[3], uvec(regs), regs->gpr[5], pos_low_high(regs), 0);
}
long sys_preadv2(const pt_regs *regs)
{
    loff_t pos = pos_low_high(regs);
    int flags = int(regs->gpr[8]);
    if (pos == -1)
        return do_readv(regs->gpr[3], uvec(regs), regs->gpr[5], flags);
    return do_preadv(regs->gpr[3], uvec(regs), regs->gpr[5], pos, flags);
}
long sys_pwritev2(const pt_regs *regs)
{
    loff_t pos = pos_low_high(regs);
    int flags = int(regs->gpr[8]);
    if (pos == -1)
        return do_writev(regs->gpr[3], uvec(regs), regs->gpr[5], flags);
    return do_pwritev(regs->gpr[3], uvec(regs), regs->gpr[5], pos, flags);
}

// ---- sendfile ---------------------------------------------------------------------------------

ssize_t do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max)
{
    fd in = fdget(unsigned(in_fd));
    if (fd_empty(in))
        return -EBADF;
    struct file *in_file = fd_file(in);
    ssize_t retval = -EBADF;
    fd out = {0};
    struct file *out_file;
    loff_t pos, out_pos;
    pipe_info *opipe;
    if (!(in_file->f_mode & FMODE_READ))
        goto fput_in;
    if (!ppos) {
        pos = in_file->f_pos;
    } else {
        pos = *ppos;
        retval = -ESPIPE;
        if (!(in_file->f_mode & FMODE_PREAD))
            goto fput_in;
    }
    retval = rw_verify_area(READ, in_file, &pos, count);
    if (retval < 0)
        goto fput_in;
    out = fdget(unsigned(out_fd));
    retval = -EBADF;
    if (fd_empty(out))
        goto fput_in;
    out_file = fd_file(out);
    if (!(out_file->f_mode & FMODE_WRITE))
        goto fput_out;
    out_pos = out_file->f_pos;
    if (!max)
        max = min(in_file->f_inode->i_sb->s_maxbytes, out_file->f_inode->i_sb->s_maxbytes);
    count = min(count, size_t(MAX_RW_COUNT));
    if (unlikely(pos + loff_t(count) > max)) {
        retval = -EOVERFLOW;
        if (pos >= max)
            goto fput_out;
        count = size_t(max - pos);
    }
    opipe = get_pipe_info(out_file, true);
    if (!opipe) {
        retval = rw_verify_area(WRITE, out_file, &out_pos, count);
        if (retval < 0)
            goto fput_out;
        retval = do_splice_direct(in_file, &pos, out_file, &out_pos, count, 0);
    } else {
        unsigned int fl = (out_file->f_flags & O_NONBLOCK) ? SPLICE_F_NONBLOCK : 0;
        retval = splice_file_to_pipe(in_file, opipe, &pos, count, fl);
    }
    if (retval > 0) {
        add_rchar(retval);
        add_wchar(retval);
        fsnotify_access(in_file);
        fsnotify_modify(out_file);
        out_file->f_pos = out_pos;
        if (ppos)
            *ppos = pos;
        else
            in_file->f_pos = pos;
    }
    inc_syscr();
    inc_syscw();
    if (pos > max)
        retval = -EOVERFLOW;
fput_out:
    fdput(out);
fput_in:
    fdput(in);
    return retval;
}

// r3 out_fd, r4 in_fd, r5 a 32-bit offset pointer (or 0), r6 count.
long sys_sendfile(const pt_regs *regs)
{
    int out_fd = int(regs->gpr[3]), in_fd = int(regs->gpr[4]);
    s32 *offset = reinterpret_cast<s32 *>(regs->gpr[5]);
    size_t count = size_t(regs->gpr[6]);
    if (!offset)
        return do_sendfile(out_fd, in_fd, nullptr, count, 0);
    s32 off;
    if (copy_from_user(&off, offset, sizeof(off)))
        return -EFAULT;
    loff_t pos = off;
    ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, MAX_NON_LFS);
    off = s32(pos);
    if (copy_to_user(offset, &off, sizeof(off)))
        return -EFAULT;
    return ret;
}

// r3 out_fd, r4 in_fd, r5 a 64-bit offset pointer (or 0), r6 count.
long sys_sendfile64(const pt_regs *regs)
{
    int out_fd = int(regs->gpr[3]), in_fd = int(regs->gpr[4]);
    loff_t *offset = reinterpret_cast<loff_t *>(regs->gpr[5]);
    size_t count = size_t(regs->gpr[6]);
    if (!offset)
        return do_sendfile(out_fd, in_fd, nullptr, count, 0);
    loff_t pos;
    if (copy_from_user(&pos, offset, sizeof(pos)))
        return -EFAULT;
    ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
    if (copy_to_user(offset, &pos, sizeof(pos)))
        return -EFAULT;
    return ret;
}

// ---- copy_file_range --------------------------------------------------------------------------

int generic_file_rw_checks(struct file *file_in, struct file *file_out)
{
    inode *inode_in = file_in->f_inode, *inode_out = file_out->f_inode;
    if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
        return -EISDIR;
    if (!S_ISREG(inode_in->i_mode) || (inode_out->i_mode & S_IFMT) != (inode_in->i_mode & S_IFMT))
        return -EINVAL;
    if (!(file_in->f_mode & FMODE_READ) || !(file_out->f_mode & FMODE_WRITE) || (file_out->f_flags & O_APPEND))
        return -EBADF;
    return 0;
}

static int generic_copy_file_checks(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
                                    size_t *req_count, unsigned int flags)
{
    inode *inode_in = file_in->f_inode, *inode_out = file_out->f_inode;
    int ret = generic_file_rw_checks(file_in, file_out);
    if (ret)
        return ret;
    if (!(flags & COPY_FILE_SPLICE_OK)) {
        // A file system's own copy works only between its own files; the splice fallback
        // without the flag only within one instance.
        if (file_out->f_op->copy_file_range) {
            if (file_in->f_op->copy_file_range != file_out->f_op->copy_file_range)
                return -EXDEV;
        } else if (inode_in->i_sb != inode_out->i_sb) {
            return -EXDEV;
        }
    }
    if (inode_out->i_flags & INF_IMMUTABLE)
        return -EPERM;
    if ((inode_in->i_flags & INF_SWAPFILE) || (inode_out->i_flags & INF_SWAPFILE))
        return -ETXTBSY;
    loff_t count = loff_t(*req_count), end;
    if (__builtin_add_overflow(pos_in, count, &end) || __builtin_add_overflow(pos_out, count, &end))
        return -EOVERFLOW;
    loff_t size_in = i_size_read(inode_in);
    if (pos_in >= size_in)
        count = 0;
    else
        count = min(count, size_in - pos_in);
    ret = generic_write_check_limits(file_out, pos_out, &count);
    if (ret)
        return ret;
    if (inode_in == inode_out && pos_in + count > pos_out && pos_in < pos_out + count)
        return -EINVAL;
    *req_count = size_t(count);
    return 0;
}

ssize_t vfs_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out, size_t len,
                            unsigned int flags)
{
    if (flags & ~COPY_FILE_SPLICE_OK)
        return -EINVAL;
    ssize_t ret = generic_copy_file_checks(file_in, pos_in, file_out, pos_out, &len, flags);
    if (unlikely(ret))
        return ret;
    ret = rw_verify_area(READ, file_in, &pos_in, len);
    if (unlikely(ret))
        return ret;
    ret = rw_verify_area(WRITE, file_out, &pos_out, len);
    if (unlikely(ret))
        return ret;
    if (len == 0)
        return 0;
    bool splice = flags & COPY_FILE_SPLICE_OK;
    bool own_copy = !splice && file_out->f_op->copy_file_range;
    if (!own_copy)
        len = min(len, size_t(MAX_RW_COUNT));
    ret = 0;
    file_start_write(file_out);
    if (own_copy) {
        ret = file_out->f_op->copy_file_range(file_in, pos_in, file_out, pos_out, len, flags);
    } else if (!splice && file_in->f_op->remap_file_range) {
        loff_t cloned = file_in->f_op->remap_file_range(file_in, pos_in, file_out, pos_out,
                                                        min(loff_t(len), loff_t(MAX_RW_COUNT)),
                                                        REMAP_FILE_CAN_SHORTEN);
        if (cloned > 0)
            ret = ssize_t(cloned);
    }
    file_end_write(file_out);
    // Without a copy of the file system's own, or when its clone did nothing, the data moves
    // through the page cache.
    if (!own_copy && ret == 0)
        ret = do_splice_direct(file_in, &pos_in, file_out, &pos_out, len, 0);
    if (ret > 0) {
        fsnotify_access(file_in);
        add_rchar(ret);
        fsnotify_modify(file_out);
        add_wchar(ret);
    }
    inc_syscr();
    inc_syscw();
    return ret;
}

// r3 fd_in, r4 in-offset pointer, r5 fd_out, r6 out-offset pointer, r7 length, r8 flags.
static ssize_t copy_file_range_fds(struct file *in, loff_t *off_in, struct file *out, loff_t *off_out, size_t len,
                                   unsigned int flags)
{
    loff_t pos_in = in->f_pos, pos_out = out->f_pos;
    if (off_in && copy_from_user(&pos_in, off_in, sizeof(loff_t)))
        return -EFAULT;
    if (off_out && copy_from_user(&pos_out, off_out, sizeof(loff_t)))
        return -EFAULT;
    // The splice flag is the kernel's own.
    if (flags)
        return -EINVAL;
    ssize_t ret = vfs_copy_file_range(in, pos_in, out, pos_out, len, flags);
    if (ret <= 0)
        return ret;
    pos_in += ret;
    pos_out += ret;
    if (!off_in)
        in->f_pos = pos_in;
    else if (copy_to_user(off_in, &pos_in, sizeof(loff_t)))
        ret = -EFAULT;
    if (!off_out)
        out->f_pos = pos_out;
    else if (copy_to_user(off_out, &pos_out, sizeof(loff_t)))
        ret = -EFAULT;
    return ret;
}

long sys_copy_file_range(const pt_regs *regs)
{
    fd f_in = fdget(unsigned(regs->gpr[3]));
    if (fd_empty(f_in))
        return -EBADF;
    fd f_out = fdget(unsigned(regs->gpr[5]));
    ssize_t ret = -EBADF;
    if (!fd_empty(f_out)) {
        ret = copy_file_range_fds(fd_file(f_in), reinterpret_cast<loff_t *>(regs->gpr[4]), fd_file(f_out),
                                  reinterpret_cast<loff_t *>(regs->gpr[6]), size_t(regs->gpr[7]),
                                  unsigned(regs->gpr[8]));
        fdput(f_out);
    }
    fdput(f_in);
    return ret;
}

// ---- Seeking ----------------------------------------------------------------------------------

loff_t vfs_llseek(struct file *file, loff_t offset, int whence)
{
    if (!(file->f_mode & FMODE_LSEEK))
        return -ESPIPE;
    return file->f_op->llseek(file, offset, whence);
}

loff_t noop_llseek(struct file *file, loff_t, int) { return file->f_pos; }

loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize)
{
    if (offset < 0 && !unsigned_offsets(file))
        return -EINVAL;
    if (offset > maxsize)
        return -EINVAL;
    if (offset != file->f_pos)
        file->f_pos = offset;
    return offset;
}

// SEEK_DATA and SEEK_HOLE against the end, compared unsigned: the new offset or -ENXIO.
static loff_t data_hole_offset(loff_t offset, int whence, loff_t eof)
{
    if (u64(offset) >= u64(eof))
        return -ENXIO;
    return whence == SEEK_HOLE ? eof : offset;
}

// A relative seek: the current position is read and the new one set without another seek
// between them.  Where the position lock does not cover it, the file's own lock does, which on
// this one-processor build only disables preemption.
static loff_t vfs_setpos_cur(struct file *file, loff_t offset, loff_t maxsize)
{
    bool lock = file_seek_cur_needs_f_lock(file);
    if (lock)
        preempt_disable();
    loff_t ret = vfs_setpos(file, file->f_pos + offset, maxsize);
    if (lock)
        preempt_enable();
    return ret;
}

loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof)
{
    switch (whence) {
    case SEEK_END:
        offset += eof;
        break;
    case SEEK_CUR:
        if (offset == 0)
            return file->f_pos;
        return vfs_setpos_cur(file, offset, maxsize);
    case SEEK_DATA:
    case SEEK_HOLE:
        offset = data_hole_offset(offset, whence, eof);
        if (offset < 0)
            return offset;
        break;
    default:
        break;
    }
    return vfs_setpos(file, offset, maxsize);
}

loff_t generic_file_llseek(struct file *file, loff_t offset, int whence)
{
    inode *inode = file->f_mapping->host;
    return generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes, i_size_read(inode));
}

loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size)
{
    if (whence > SEEK_END)
        return -EINVAL;
    return generic_file_llseek_size(file, offset, whence, size, size);
}

loff_t no_seek_end_llseek(struct file *file, loff_t offset, int whence)
{
    if (whence > SEEK_CUR)
        return -EINVAL;
    return generic_file_llseek_size(file, offset, whence, OFFSET_MAX, 0);
}

loff_t no_seek_end_llseek_size(struct file *file, loff_t offset, int whence, loff_t size)
{
    if (whence > SEEK_CUR)
        return -EINVAL;
    return generic_file_llseek_size(file, offset, whence, size, 0);
}

loff_t default_llseek(struct file *file, loff_t offset, int whence)
{
    inode *inode = file->f_inode;
    int err = down_write_killable(&inode->i_rwsem);
    if (err)
        return err;
    loff_t retval;
    switch (whence) {
    case SEEK_END:
        offset += i_size_read(inode);
        break;
    case SEEK_CUR:
        if (offset == 0) {
            retval = file->f_pos;
            goto out;
        }
        offset += file->f_pos;
        break;
    case SEEK_DATA:
    case SEEK_HOLE: {
        loff_t size = i_size_read(inode);
        if (offset >= size) {
            retval = -ENXIO;
            goto out;
        }
        if (whence == SEEK_HOLE)
            offset = size;
        break;
    }
    default:
        break;
    }
    retval = -EINVAL;
    if (offset >= 0 || unsigned_offsets(file)) {
        if (offset != file->f_pos)
            file->f_pos = offset;
        retval = offset;
    }
out:
    inode_unlock(inode);
    return retval;
}

loff_t generic_llseek_cookie(struct file *file, loff_t offset, int whence, u64 *cookie)
{
    inode *inode = file->f_mapping->host;
    if (WARN_ON_ONCE(!cookie))
        return -EINVAL;
    if (WARN_ON_ONCE(!(file->f_mode & FMODE_ATOMIC_POS)))
        return -EINVAL;
    loff_t maxsize = inode->i_sb->s_maxbytes, eof = i_size_read(inode);
    loff_t before = file->f_pos;
    loff_t ret;
    switch (whence) {
    case SEEK_END:
        ret = vfs_setpos(file, offset + eof, maxsize);
        break;
    case SEEK_CUR:
        if (offset == 0)
            return file->f_pos;
        ret = vfs_setpos_cur(file, offset, maxsize);
        break;
    case SEEK_DATA:
    case SEEK_HOLE:
        ret = data_hole_offset(offset, whence, eof);
        if (ret >= 0)
            ret = vfs_setpos(file, ret, maxsize);
        break;
    default:
        ret = vfs_setpos(file, offset, maxsize);
        break;
    }
    if (ret >= 0 && file->f_pos != before)
        *cookie = 0;
    return ret;
}

} // namespace vorel
