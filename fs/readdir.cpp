// Directory reading: iterate_dir runs a directory's iterate slot under its shared lock with the
// file's position, and the three calls turn the entries it emits into user records (getdents64,
// getdents and the one-entry old_readdir).
#include <asm/ptrace.h>
#include <uapi/vorel/dirent.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fsnotify.h>
#include <vorel/read_write.h>
#include <vorel/rwsem.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>

namespace vorel {

int iterate_dir(struct file *file, dir_context *ctx)
{
    inode *inode = file->f_inode;
    if (!file->f_op->iterate)
        return -ENOTDIR;
    int res = down_read_killable(&inode->i_rwsem);
    if (res)
        return res;
    res = -ENOENT;
    if (!(inode->i_flags & INF_DEAD)) {
        ctx->pos = file->f_pos;
        res = file->f_op->iterate(file, ctx);
        file->f_pos = ctx->pos;
        fsnotify_access(file);
        if (!(file->f_flags & O_NO_ATIME))
            touch_atime(&file->f_path);
    }
    inode_unlock_shared(inode);
    return res;
}

int wrap_directory_iterator(struct file *file, dir_context *ctx, int (*iter)(struct file *, dir_context *))
{
    inode *inode = file->f_inode;
    // The shared hold becomes an exclusive one for the iterator and shared again after it.
    inode_unlock_shared(inode);
    inode_lock(inode);
    int ret = -ENOENT;
    if (!(inode->i_flags & INF_DEAD))
        ret = iter(file, ctx);
    downgrade_write(&inode->i_rwsem);
    return ret;
}

// Names are 1 to 4095 bytes without '/': 0 or -EIO.
static int verify_dirent_name(const char *name, int len)
{
    if (len <= 0 || len >= 4096)
        return -EIO;
    if (memchr(name, '/', size_t(len)))
        return -EIO;
    return 0;
}

static bool put_bytes(void *to, const void *from, size_t n) { return copy_to_user(to, from, n) == 0; }

// ---- getdents64 and getdents ----------------------------------------------------------------

struct getdents_buffer {
    dir_context ctx;
    char *current_dir; // where the next record goes
    int prev_reclen;   // the length of the record stored last (0 before the first)
    int error;         // reported when nothing was stored
};

// Stores the previous record's next-position field: 64 bits for getdents64, the low 32 for
// getdents.
template <typename Off> static bool put_prev_offset(getdents_buffer *buf, int off_field, loff_t pos)
{
    Off o = Off(pos);
    char *prev = buf->current_dir - buf->prev_reclen;
    return put_bytes(prev + off_field, &o, sizeof o);
}

// A signal stops the walk only once a record was stored, unless the entry says not to check.
static bool stop_for_signal(const getdents_buffer *buf, unsigned d_type)
{
    return !(d_type & DIR_EMIT_NO_SIGNAL_CHECK) && buf->prev_reclen && signal_pending(current);
}

// The checks before a record is stored: a bad name (-EIO), no room (-EINVAL, the error when
// nothing was stored), an inode number the record cannot hold (-EOVERFLOW), a pending signal
// once a record is stored.  False stops the walk.
static bool getdents_room(getdents_buffer *buf, const char *name, int namlen, int reclen, bool ino_fits,
                          unsigned d_type)
{
    buf->error = verify_dirent_name(name, namlen);
    if (unlikely(buf->error))
        return false;
    buf->error = -EINVAL;
    if (reclen > buf->ctx.count)
        return false;
    if (!ino_fits) {
        buf->error = -EOVERFLOW;
        return false;
    }
    return !stop_for_signal(buf, d_type);
}

// After a record is stored: the next goes past it.  A fault while storing: -EFAULT, stop.
static bool getdents_stored(getdents_buffer *buf, int reclen, bool ok)
{
    if (!ok) {
        buf->error = -EFAULT;
        return false;
    }
    buf->prev_reclen = reclen;
    buf->current_dir += reclen;
    buf->ctx.count -= reclen;
    return true;
}

static bool filldir64(dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned d_type)
{
    auto *buf = container_of(ctx, getdents_buffer, ctx);
    int reclen = (int(offsetof(dirent64, d_name)) + namlen + 1 + 7) & ~7;
    if (!getdents_room(buf, name, namlen, reclen, true, d_type))
        return false;
    char *rec = buf->current_dir;
    u64 i = ino;
    u16 rl = u16(reclen);
    u8 type = u8(d_type & 0xf);
    const char nul = 0;
    // The previous record's next position is this entry's; the first record's own field gets it
    // too and is overwritten by the next entry or the call's end.
    bool ok = put_prev_offset<s64>(buf, offsetof(dirent64, d_off), offset) &&
              put_bytes(rec + offsetof(dirent64, d_ino), &i, sizeof i) &&
              put_bytes(rec + offsetof(dirent64, d_reclen), &rl, sizeof rl) &&
              put_bytes(rec + offsetof(dirent64, d_type), &type, 1) &&
              put_bytes(rec + offsetof(dirent64, d_name), name, size_t(namlen)) &&
              put_bytes(rec + offsetof(dirent64, d_name) + namlen, &nul, 1);
    return getdents_stored(buf, reclen, ok);
}

static bool filldir(dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned d_type)
{
    auto *buf = container_of(ctx, getdents_buffer, ctx);
    int reclen = (int(offsetof(dirent_record, d_name)) + namlen + 2 + 3) & ~3;
    if (!getdents_room(buf, name, namlen, reclen, ino <= 0xffffffffull, d_type))
        return false;
    char *rec = buf->current_dir;
    u32 i = u32(ino);
    u16 rl = u16(reclen);
    u8 type = u8(d_type & 0xf);
    const char nul = 0;
    bool ok = put_prev_offset<u32>(buf, offsetof(dirent_record, d_off), offset) &&
              put_bytes(rec + offsetof(dirent_record, d_ino), &i, sizeof i) &&
              put_bytes(rec + offsetof(dirent_record, d_reclen), &rl, sizeof rl) &&
              put_bytes(rec + offsetof(dirent_record, d_name), name, size_t(namlen)) &&
              put_bytes(rec + offsetof(dirent_record, d_name) + namlen, &nul, 1) &&
              put_bytes(rec + reclen - 1, &type, 1);
    return getdents_stored(buf, reclen, ok);
}

template <typename Off>
static long do_getdents(unsigned int fdn, void *dirent, unsigned int count, filldir_t actor, int off_field)
{
    fd f = fdget_pos(fdn);
    if (fd_empty(f))
        return -EBADF;
    getdents_buffer buf = {};
    buf.ctx.actor = actor;
    buf.ctx.count = int(count); // 2^31 and more: no room at all
    buf.ctx.dt_flags_mask = DIR_EMIT_NO_SIGNAL_CHECK;
    buf.current_dir = static_cast<char *>(dirent);
    long error = iterate_dir(fd_file(f), &buf.ctx);
    if (error >= 0)
        error = buf.error;
    if (buf.prev_reclen) {
        if (!put_prev_offset<Off>(&buf, off_field, buf.ctx.pos))
            error = -EFAULT;
        else
            error = long(count) - buf.ctx.count;
    }
    fdput_pos(f);
    return error;
}

long ksys_getdents64(unsigned int fd, void *dirent, unsigned int count)
{
    return do_getdents<s64>(fd, dirent, count, filldir64, offsetof(dirent64, d_off));
}

long ksys_getdents(unsigned int fd, void *dirent, unsigned int count)
{
    return do_getdents<u32>(fd, dirent, count, filldir, offsetof(dirent_record, d_off));
}

// ---- old_readdir ----------------------------------------------------------------------------

struct readdir_one_buffer {
    dir_context ctx;
    char *dirent;
    int result;
};

static bool fillonedir(dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned)
{
    auto *buf = container_of(ctx, readdir_one_buffer, ctx);
    if (buf->result)
        return false;
    buf->result = verify_dirent_name(name, namlen);
    if (buf->result)
        return false;
    if (ino > 0xffffffffull) {
        buf->result = -EOVERFLOW;
        return false;
    }
    buf->result = 1;
    char *rec = buf->dirent;
    u32 i = u32(ino), off = u32(offset);
    u16 nl = u16(namlen);
    const char nul = 0;
    if (!put_bytes(rec + offsetof(old_dirent_record, d_ino), &i, sizeof i) ||
        !put_bytes(rec + offsetof(old_dirent_record, d_offset), &off, sizeof off) ||
        !put_bytes(rec + offsetof(old_dirent_record, d_namlen), &nl, sizeof nl) ||
        !put_bytes(rec + offsetof(old_dirent_record, d_name), name, size_t(namlen)) ||
        !put_bytes(rec + offsetof(old_dirent_record, d_name) + namlen, &nul, 1)) {
        buf->result = -EFAULT;
        return false;
    }
    return true;
}

long ksys_old_readdir(unsigned int fdn, void *dirent, unsigned int)
{
    fd f = fdget_pos(fdn);
    if (fd_empty(f))
        return -EBADF;
    readdir_one_buffer buf = {};
    buf.ctx.actor = fillonedir;
    buf.ctx.count = 1;
    buf.dirent = static_cast<char *>(dirent);
    long error = iterate_dir(fd_file(f), &buf.ctx);
    if (buf.result)
        error = buf.result;
    fdput_pos(f);
    return error;
}

long sys_getdents64(const pt_regs *regs)
{
    return ksys_getdents64(unsigned(regs->gpr[3]), reinterpret_cast<void *>(regs->gpr[4]), unsigned(regs->gpr[5]));
}
long sys_getdents(const pt_regs *regs)
{
    return ksys_getdents(unsigned(regs->gpr[3]), reinterpret_cast<void *>(regs->gpr[4]), unsigned(regs->gpr[5]));
}
long sys_old_readdir(const pt_regs *regs)
{
    return ksys_old_readdir(unsigned(regs->gpr[3]), reinterpret_cast<void *>(regs->gpr[4]), unsigned(regs->gpr[5]));
}

} // namespace vorel
