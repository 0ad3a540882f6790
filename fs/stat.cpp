// File attributes: the attribute record and its generic fill, the lookups by path, name and
// descriptor, the four user records with their overflow rules and the stat calls; the byte
// accounting of inodes, the conversions between mode bits, file-type codes and directory-entry
// types, and readlink.
#include <asm/ptrace.h>
#include <uapi/vorel/dirent.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/stat.h>
#include <vorel/blkdev.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/init_syscalls.h>
#include <vorel/namei.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/spinlock.h>
#include <vorel/stat.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>

#include "mount.h"
#include "namei_names.h"
#include "pnode.h"

namespace vorel {

static_assert(SX_BASIC_STATS == STATX_BASIC_STATS && SX_MNT_ID == STATX_MNT_ID && SX_DIO_ALIGN == STATX_DIO_ALIGN &&
              SX_MNT_ID_UNIQUE == STATX_MNT_ID_UNIQUE && SX_UNTORN_WRITE == STATX_UNTORN_WRITE);
static_assert(SX_ATTR_AUTOMOUNT == STATX_ATTR_AUTOMOUNT && SX_ATTR_MOUNT_ROOT == STATX_ATTR_MOUNT_ROOT &&
              SX_ATTR_DAX == STATX_ATTR_DIRECT_ACCESS && SX_ATTR_UNTORN_WRITE == STATX_ATTR_UNTORN_WRITE);

// ---- The attribute record -----------------------------------------------------------------------

// Multigrain inodes: the change and modification times only for a request that asks for either,
// and the change time marked as seen, so that the next change takes a fine-grained time.
static void fill_mg_cmtime(stat_attrs *stat, u32 request_mask, inode *inode)
{
    if (!(request_mask & (SX_CTIME | SX_MTIME))) {
        stat->result_mask &= ~(SX_CTIME | SX_MTIME);
        return;
    }
    stat->mtime = inode_get_mtime(inode);
    stat->ctime.tv_sec = READ_ONCE(inode->i_ctime_sec);
    // A mark already set needs no second setting.
    u32 cns = __atomic_load_n(&inode->i_ctime_nsec, __ATOMIC_ACQUIRE);
    if (!(cns & I_CTIME_QUERIED))
        cns = __atomic_fetch_or(&inode->i_ctime_nsec, I_CTIME_QUERIED, __ATOMIC_ACQ_REL);
    stat->ctime.tv_nsec = long(cns & ~I_CTIME_QUERIED);
}

// The owner, the group, the change and modification times and the change cookie, for a mount
// with an id mapping of its own, a multigrain inode or a request that asks for the cookie: the
// calls these may make stay out of generic_fillattr, which then needs no frame of its own.
static noinline void generic_fillattr_rest(struct mnt_idmap *idmap, u32 request_mask, inode *inode,
                                           stat_attrs *stat)
{
    stat->uid = i_uid_into_vfsuid(idmap, inode).val;
    stat->gid = i_gid_into_vfsgid(idmap, inode).val;
    if (inode->i_opflags & IOPF_MGTIME) {
        fill_mg_cmtime(stat, request_mask, inode);
    } else {
        stat->ctime = inode_get_ctime(inode);
        stat->mtime = inode_get_mtime(inode);
    }
    if ((request_mask & SX_CHANGE_COOKIE) && (inode->i_sb->s_flags & SBF_I_VERSION)) {
        stat->result_mask |= SX_CHANGE_COOKIE;
        stat->change_cookie = inode_query_iversion(inode);
    }
}

void generic_fillattr(struct mnt_idmap *idmap, u32 request_mask, inode *inode, stat_attrs *stat)
{
    stat->dev = inode->i_sb->s_dev;
    stat->ino = inode->i_ino;
    stat->mode = inode->i_mode;
    stat->nlink = inode_nlink(inode);
    stat->rdev = inode->i_rdev;
    stat->size = i_size_read(inode);
    stat->atime = inode_get_atime(inode);
    stat->blksize = 1u << inode->i_blkbits;
    stat->blocks = inode->i_blocks;
    if (unlikely(idmap != &nop_mnt_idmap) || unlikely(inode->i_opflags & IOPF_MGTIME) ||
        unlikely(request_mask & SX_CHANGE_COOKIE)) {
        generic_fillattr_rest(idmap, request_mask, inode, stat);
        return;
    }
    // The identity mapping's ids (i_uid_into_vfsuid's own first test) and the plain times.
    stat->uid = inode->i_uid;
    stat->gid = inode->i_gid;
    stat->ctime = inode_get_ctime(inode);
    stat->mtime = inode_get_mtime(inode);
}

void generic_fill_statx_attr(inode *inode, stat_attrs *stat)
{
    if (inode->i_flags & INF_IMMUTABLE)
        stat->attributes |= SX_ATTR_IMMUTABLE;
    if (inode->i_flags & INF_APPEND)
        stat->attributes |= SX_ATTR_APPEND;
    stat->attributes_mask |= SX_ATTR_IMMUTABLE | SX_ATTR_APPEND;
}

void generic_fill_statx_atomic_writes(stat_attrs *stat, unsigned int unit_min, unsigned int unit_max,
                                      unsigned int unit_max_opt)
{
    stat->result_mask |= SX_UNTORN_WRITE;
    stat->attributes_mask |= SX_ATTR_UNTORN_WRITE;
    if (unit_min) {
        stat->atomic_write_unit_min = unit_min;
        stat->atomic_write_unit_max = unit_max;
        stat->atomic_write_unit_max_opt = unit_max_opt;
        stat->atomic_write_segments_max = 1;
        stat->attributes |= SX_ATTR_UNTORN_WRITE;
    }
}

// path_put with the common case in line: neither reference is the last one.  A dentry's count
// changes under its lock; a mount in a namespace is never let go by its last reference here,
// and its count changes with preemption disabled (the one processor does it undisturbed).
// Both counts drop in one stretch with preemption disabled when the dentry's is not the last;
// a last one is let go with the mount still held, as path_put does.
static __always_inline void stat_path_put(const path *p)
{
    mount *m = real_mount(p->mnt);
    preempt_disable();
    if (likely(__dput_not_last_preempt_off(p->dentry))) {
        bool mnt_done = likely(!m->mnt_expiry_mark) && __mntput_in_namespace(m);
        preempt_enable();
        if (unlikely(!mnt_done))
            mntput(p->mnt);
        return;
    }
    preempt_enable();
    dput(p->dentry);
    if (unlikely(m->mnt_expiry_mark) || unlikely(!mntput_in_namespace(m)))
        mntput(p->mnt);
}

// Which fields of the attribute record its reader takes: all of them (statx, the kernel's own
// callers), or only those of the three older user records (stat_by_name's copies).
enum class attr_reader { whole, old_records };

// The record zeroed before it is filled, word stores in line (cheaper than a call to memset for
// a record this size).  For the older user records only the fields they copy are zeroed: the
// birth time, the mount id, the change cookie, the subvolume and the alignment and untorn-write
// fields are neither read by those copies nor added to by any getattr, which only ever stores
// them, and neither are the padding bytes.  The result mask and the two attribute
// words, which getattr adds to, are stored whole by vfs_getattr_nosec_inline itself.
template <attr_reader reader> static __always_inline void clear_attrs(stat_attrs *stat)
{
    static_assert(sizeof(*stat) % sizeof(u32) == 0 && alignof(stat_attrs) >= alignof(u32));
    if constexpr (reader == attr_reader::whole) {
        u32 *words = reinterpret_cast<u32 *>(stat);
        for (size_t i = 0; i < sizeof(*stat) / sizeof(u32); i++)
            words[i] = 0;
    } else {
        stat->mode = 0;
        stat->nlink = 0;
        stat->blksize = 0;
        stat->ino = 0;
        stat->dev = 0;
        stat->rdev = 0;
        stat->uid = {};
        stat->gid = {};
        stat->size = 0;
        stat->atime.tv_sec = 0;
        stat->atime.tv_nsec = 0;
        stat->mtime.tv_sec = 0;
        stat->mtime.tv_nsec = 0;
        stat->ctime.tv_sec = 0;
        stat->ctime.tv_nsec = 0;
        stat->blocks = 0;
    }
}

// The attribute calls by name run the look-up, the getattr and the copy in line in one frame
// (stat_by_name); every other caller has the out-of-line forms.
template <attr_reader reader = attr_reader::whole>
static __always_inline int vfs_getattr_nosec_inline(const path *path, stat_attrs *stat, u32 request_mask,
                                                    unsigned int query_flags)
{
    inode *inode = d_inode(path->dentry);
    clear_attrs<reader>(stat);
    // The result mask and the attribute words stored whole, as the zeroed record would have
    // them after these steps.
    stat->result_mask = (inode->i_sb->s_flags & SBF_NOATIME) ? SX_BASIC_STATS & ~SX_ATIME : SX_BASIC_STATS;
    stat->attributes = (inode->i_flags & INF_AUTOMOUNT) ? SX_ATTR_AUTOMOUNT : 0;
    stat->attributes_mask = SX_ATTR_AUTOMOUNT | SX_ATTR_DAX;
    query_flags &= AT_SYNC_TYPE_MASK;
    struct mnt_idmap *idmap = mnt_idmap(path->mnt);
    if (inode->i_op && inode->i_op->getattr) {
        int ret = inode->i_op->getattr(idmap, path, stat, request_mask, query_flags);
        if (ret)
            return ret;
    } else {
        generic_fillattr(idmap, request_mask, inode, stat);
    }
    if (S_ISBLK(stat->mode))
        bdev_statx(path, stat, request_mask);
    return 0;
}

int vfs_getattr_nosec(const path *path, stat_attrs *stat, u32 request_mask, unsigned int query_flags)
{
    return vfs_getattr_nosec_inline(path, stat, request_mask, query_flags);
}

// There is no security hook: the checked form is the unchecked one.
int vfs_getattr(const path *path, stat_attrs *stat, u32 request_mask, unsigned int query_flags)
{
    return vfs_getattr_nosec(path, stat, request_mask, query_flags);
}

// The attributes of a path with its mount's id (the unique 64-bit one when asked) and whether
// it is the root of its mount.
template <attr_reader reader = attr_reader::whole>
static __always_inline int vfs_statx_path_inline(const path *path, int flags, stat_attrs *stat, u32 request_mask)
{
    int error = vfs_getattr_nosec_inline<reader>(path, stat, request_mask, unsigned(flags));
    if (error)
        return error;
    // The older records carry neither the mount id nor the attribute words.
    if constexpr (reader == attr_reader::old_records)
        return 0;
    mount *m = real_mount(path->mnt);
    if (request_mask & SX_MNT_ID_UNIQUE) {
        stat->mnt_id = m->mnt_id_unique;
        stat->result_mask |= SX_MNT_ID_UNIQUE;
    } else {
        stat->mnt_id = u64(m->mnt_id);
        stat->result_mask |= SX_MNT_ID;
    }
    if (path->mnt->mnt_root == path->dentry)
        stat->attributes |= SX_ATTR_MOUNT_ROOT;
    stat->attributes_mask |= SX_ATTR_MOUNT_ROOT;
    return 0;
}

static int vfs_statx_path(const path *path, int flags, stat_attrs *stat, u32 request_mask)
{
    return vfs_statx_path_inline(path, flags, stat, request_mask);
}

// The "at" flags the stat calls take.
static constexpr int STATX_AT_FLAGS =
    AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT_TRIGGER | AT_EMPTY_PATH_OK | AT_SYNC_TYPE_MASK;

template <attr_reader reader = attr_reader::whole>
static __always_inline int vfs_statx_inline(int dfd, filename *name, int flags, stat_attrs *stat, u32 request_mask)
{
    if (flags & ~STATX_AT_FLAGS)
        return -EINVAL;
    unsigned int lookup_flags = 0;
    if (!(flags & AT_SYMLINK_NOFOLLOW))
        lookup_flags |= LK_FOLLOW;
    if (!(flags & AT_NO_AUTOMOUNT_TRIGGER))
        lookup_flags |= LK_AUTOMOUNT;
    for (;;) {
        path p;
        int error = filename_lookup(dfd, name, lookup_flags, &p, nullptr);
        if (error)
            return error;
        error = vfs_statx_path_inline<reader>(&p, flags, stat, request_mask);
        stat_path_put(&p);
        if (error != -ESTALE || (lookup_flags & LK_REVAL))
            return error;
        lookup_flags |= LK_REVAL;
    }
}

int vfs_statx(int dfd, filename *name, int flags, stat_attrs *stat, u32 request_mask)
{
    return vfs_statx_inline(dfd, name, flags, stat, request_mask);
}

int vfs_fstat(int fd, stat_attrs *stat)
{
    struct fd f = fdget_raw(unsigned(fd));
    if (fd_empty(f))
        return -EBADF;
    int error = vfs_getattr(&fd_file(f)->f_path, stat, SX_BASIC_STATS, 0);
    fdput(f);
    return error;
}

// The name of a call with "at" flags; an empty record stands for an absent name.
static filename *name_or_empty(filename *name) { return name ? name : getname_kernel(""); }

template <attr_reader reader = attr_reader::whole>
static __always_inline int vfs_fstatat_inline(int dfd, const char *user_name, stat_attrs *stat, int flags)
{
    if (flags & ~STATX_AT_FLAGS)
        return -EINVAL;
    // A name that must be there is copied in line (getname's steps).
    filename *name = (flags & AT_EMPTY_PATH_OK) ? getname_maybe_null(user_name, unsigned(flags))
                                                : getname_inline(user_name, false);
    if (!name && dfd >= 0)
        return vfs_fstat(dfd, stat);
    name = name_or_empty(name);
    if (IS_ERR(name))
        return int(PTR_ERR(name));
    int error = vfs_statx_inline<reader>(dfd, name, flags | AT_NO_AUTOMOUNT_TRIGGER, stat, SX_BASIC_STATS);
    putname_inline(name);
    return error;
}

int vfs_fstatat(int dfd, const char *user_name, stat_attrs *stat, int flags)
{
    return vfs_fstatat_inline(dfd, user_name, stat, flags);
}

// ---- The user records -----------------------------------------------------------------------------

// The initial namespace maps every id but -1 to itself, so those convert in line.
static __always_inline u32 user_uid(const stat_attrs *stat)
{
    user_namespace *ns = current_user_ns();
    if (likely(ns == &init_user_ns) && likely(stat->uid != u32(-1)))
        return stat->uid;
    return from_kuid_munged(ns, stat->uid);
}
static __always_inline u32 user_gid(const stat_attrs *stat)
{
    user_namespace *ns = current_user_ns();
    if (likely(ns == &init_user_ns) && likely(stat->gid != u32(-1)))
        return stat->gid;
    return from_kgid_munged(ns, stat->gid);
}

// The old record's warning, for its first five uses.
static constinit atomic_t old_stat_warnings = ATOMIC_INIT(5);

static int cp_old_stat(const stat_attrs *stat, void *ubuf)
{
    int left = atomic_read(&old_stat_warnings);
    while (left > 0 && !atomic_try_cmpxchg(&old_stat_warnings, &left, left - 1))
        ;
    if (left > 0)
        pr_warn("VFS: Warning: %s using old stat() call. Recompile your binary.\n", current->comm);
    if (stat->ino > 0xffff || stat->nlink > 0xffff || stat->size > 0x7fffffff)
        return -EOVERFLOW;
    stat_old tmp = {};
    tmp.st_dev = old_encode_dev(stat->dev);
    tmp.st_ino = u16(stat->ino);
    tmp.st_mode = stat->mode;
    tmp.st_nlink = u16(stat->nlink);
    tmp.st_uid = u16(user_uid(stat));
    tmp.st_gid = u16(user_gid(stat));
    tmp.st_rdev = old_encode_dev(stat->rdev);
    tmp.st_size = u32(stat->size);
    tmp.st_atime_sec = u32(stat->atime.tv_sec);
    tmp.st_mtime_sec = u32(stat->mtime.tv_sec);
    tmp.st_ctime_sec = u32(stat->ctime.tv_sec);
    return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// A negative size passes; blocks are cut to 32 bits unchecked.
static int cp_new_stat(const stat_attrs *stat, void *ubuf)
{
    if (stat->ino > 0xffffffffull || stat->size > 0x7fffffff || stat->nlink > 0xffff)
        return -EOVERFLOW;
    struct stat tmp = {};
    tmp.st_dev = new_encode_dev(stat->dev);
    tmp.st_ino = u32(stat->ino);
    tmp.st_mode = stat->mode;
    tmp.st_nlink = u16(stat->nlink);
    tmp.st_uid = user_uid(stat);
    tmp.st_gid = user_gid(stat);
    tmp.st_rdev = new_encode_dev(stat->rdev);
    tmp.st_size = u32(stat->size);
    tmp.st_blksize = stat->blksize;
    tmp.st_blocks = u32(stat->blocks);
    tmp.st_atime_sec = u32(stat->atime.tv_sec);
    tmp.st_atime_nsec = u32(stat->atime.tv_nsec);
    tmp.st_mtime_sec = u32(stat->mtime.tv_sec);
    tmp.st_mtime_nsec = u32(stat->mtime.tv_nsec);
    tmp.st_ctime_sec = u32(stat->ctime.tv_sec);
    tmp.st_ctime_nsec = u32(stat->ctime.tv_nsec);
    return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static __always_inline int cp_new_stat64_inline(const stat_attrs *stat, void *ubuf)
{
    // Every member named, the pads as zeros: the record is built by stores alone, with no fill
    // of the whole first.
    struct stat64 tmp = {
        .st_dev = new_encode_dev(stat->dev),
        .st_ino = stat->ino,
        .st_mode = stat->mode,
        .st_nlink = stat->nlink,
        .st_uid = user_uid(stat),
        .st_gid = user_gid(stat),
        .st_rdev = new_encode_dev(stat->rdev),
        .st_pad0 = 0,
        .st_size = stat->size,
        .st_blksize = stat->blksize,
        .st_pad1 = 0,
        .st_blocks = stat->blocks,
        .st_atime_sec = u32(stat->atime.tv_sec),
        .st_atime_nsec = u32(stat->atime.tv_nsec),
        .st_mtime_sec = u32(stat->mtime.tv_sec),
        .st_mtime_nsec = u32(stat->mtime.tv_nsec),
        .st_ctime_sec = u32(stat->ctime.tv_sec),
        .st_ctime_nsec = u32(stat->ctime.tv_nsec),
        .st_pad2 = {0, 0},
    };
    static_assert(sizeof(tmp) == 104, "struct stat64 has no padding of its own");
    // The record's size is known, so the copy's size checks have nothing to find.
    return copy_to_user_inline(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static int cp_new_stat64(const stat_attrs *stat, void *ubuf) { return cp_new_stat64_inline(stat, ubuf); }

static statx_timestamp statx_time(timespec64 t) { return {t.tv_sec, u32(t.tv_nsec), 0}; }

static int cp_statx(const stat_attrs *stat, void *ubuf)
{
    struct statx tmp = {};
    tmp.stx_mask = stat->result_mask & ~SX_CHANGE_COOKIE;
    tmp.stx_blksize = stat->blksize;
    tmp.stx_attributes = stat->attributes & ~(u64(1) << 63);
    tmp.stx_nlink = stat->nlink;
    tmp.stx_uid = user_uid(stat);
    tmp.stx_gid = user_gid(stat);
    tmp.stx_mode = stat->mode;
    tmp.stx_ino = stat->ino;
    tmp.stx_size = u64(stat->size);
    tmp.stx_blocks = stat->blocks;
    tmp.stx_attributes_mask = stat->attributes_mask;
    tmp.stx_atime = statx_time(stat->atime);
    tmp.stx_btime = statx_time(stat->btime);
    tmp.stx_ctime = statx_time(stat->ctime);
    tmp.stx_mtime = statx_time(stat->mtime);
    tmp.stx_rdev_major = MAJOR(stat->rdev);
    tmp.stx_rdev_minor = MINOR(stat->rdev);
    tmp.stx_dev_major = MAJOR(stat->dev);
    tmp.stx_dev_minor = MINOR(stat->dev);
    tmp.stx_mnt_id = stat->mnt_id;
    tmp.stx_dio_mem_align = stat->dio_mem_align;
    tmp.stx_dio_offset_align = stat->dio_offset_align;
    tmp.stx_subvol = stat->subvol;
    tmp.stx_untorn_write_unit_min = stat->atomic_write_unit_min;
    tmp.stx_untorn_write_unit_max = stat->atomic_write_unit_max;
    tmp.stx_untorn_write_segments_max = stat->atomic_write_segments_max;
    tmp.stx_dio_read_offset_align = stat->dio_read_offset_align;
    tmp.stx_untorn_write_unit_max_opt = stat->atomic_write_unit_max_opt;
    return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// ---- The stat calls -----------------------------------------------------------------------------

// By name relative to the working directory or by descriptor, then the record's copy.
static noinline long stat_by_name(const pt_regs *regs, int flags, int (*cp)(const stat_attrs *, void *))
{
    stat_attrs stat;
    int error = vfs_fstatat_inline<attr_reader::old_records>(AT_FDCWD, uarg<const char>(regs, 3), &stat, flags);
    return error ? error : cp(&stat, uarg<void>(regs, 4));
}

// The same for the stat64 record, the one programs ask for most, with its copy in line too.
static noinline long stat64_by_name(const pt_regs *regs, int flags)
{
    stat_attrs stat;
    int error = vfs_fstatat_inline<attr_reader::old_records>(AT_FDCWD, uarg<const char>(regs, 3), &stat, flags);
    return error ? error : cp_new_stat64_inline(&stat, uarg<void>(regs, 4));
}

static long stat_by_fd(const pt_regs *regs, int (*cp)(const stat_attrs *, void *))
{
    stat_attrs stat;
    int error = vfs_fstat(int(regs->gpr[3]), &stat);
    return error ? error : cp(&stat, uarg<void>(regs, 4));
}

long sys_stat(const pt_regs *regs) { return stat_by_name(regs, 0, cp_old_stat); }
long sys_lstat(const pt_regs *regs) { return stat_by_name(regs, AT_SYMLINK_NOFOLLOW, cp_old_stat); }
long sys_fstat(const pt_regs *regs) { return stat_by_fd(regs, cp_old_stat); }
long sys_newstat(const pt_regs *regs) { return stat_by_name(regs, 0, cp_new_stat); }
long sys_newlstat(const pt_regs *regs) { return stat_by_name(regs, AT_SYMLINK_NOFOLLOW, cp_new_stat); }
long sys_newfstat(const pt_regs *regs) { return stat_by_fd(regs, cp_new_stat); }
long sys_stat64(const pt_regs *regs) { return stat64_by_name(regs, 0); }
long sys_lstat64(const pt_regs *regs) { return stat64_by_name(regs, AT_SYMLINK_NOFOLLOW); }
long sys_fstat64(const pt_regs *regs) { return stat_by_fd(regs, cp_new_stat64); }

long sys_fstatat64(const pt_regs *regs)
{
    stat_attrs stat;
    int error = vfs_fstatat(int(regs->gpr[3]), uarg<const char>(regs, 4), &stat, int(regs->gpr[6]));
    return error ? error : cp_new_stat64(&stat, uarg<void>(regs, 5));
}

// The request's mask and flags, checked before the name is read.
static int statx_check(unsigned int flags, unsigned int mask)
{
    if (mask & SX_RESERVED)
        return -EINVAL;
    if ((flags & AT_SYNC_TYPE_MASK) == AT_SYNC_TYPE_MASK)
        return -EINVAL;
    if (flags & ~unsigned(STATX_AT_FLAGS))
        return -EINVAL;
    return 0;
}

long do_statx(int dfd, const char *user_name, unsigned int flags, unsigned int mask, void *buffer)
{
    if (int error = statx_check(flags, mask))
        return error;
    filename *name = getname_maybe_null(user_name, flags);
    if (IS_ERR(name))
        return PTR_ERR(name);
    long error = do_statx_filename(dfd, name, flags, mask, buffer);
    putname(name);
    return error;
}

long do_statx_filename(int dfd, filename *name, unsigned int flags, unsigned int mask, void *buffer)
{
    if (int error = statx_check(flags, mask))
        return error;
    mask &= ~SX_CHANGE_COOKIE;
    stat_attrs stat;
    int error;
    if (!name && dfd >= 0) {
        struct fd f = fdget_raw(unsigned(dfd));
        if (fd_empty(f))
            return -EBADF;
        error = vfs_statx_path(&fd_file(f)->f_path, int(flags & ~unsigned(AT_NO_AUTOMOUNT_TRIGGER)), &stat, mask);
        fdput(f);
    } else {
        filename *empty = name ? nullptr : getname_kernel("");
        if (IS_ERR(empty))
            return PTR_ERR(empty);
        error = vfs_statx(dfd, name ? name : empty, int(flags), &stat, mask);
        putname(empty);
    }
    return error ? error : cp_statx(&stat, buffer);
}

long sys_statx(const pt_regs *regs)
{
    return do_statx(int(regs->gpr[3]), uarg<const char>(regs, 4), unsigned(regs->gpr[5]), unsigned(regs->gpr[6]),
                    uarg<void>(regs, 7));
}

// ---- Inode bytes ------------------------------------------------------------------------------

void __inode_add_bytes(inode *inode, loff_t bytes)
{
    inode->i_blocks += u64(bytes >> 9);
    inode->i_bytes = u16(inode->i_bytes + (bytes & 511));
    if (inode->i_bytes >= 512) {
        inode->i_blocks++;
        inode->i_bytes = u16(inode->i_bytes - 512);
    }
}

void __inode_sub_bytes(inode *inode, loff_t bytes)
{
    inode->i_blocks -= u64(bytes >> 9);
    unsigned rem = unsigned(bytes & 511);
    if (inode->i_bytes < rem) {
        inode->i_blocks--;
        inode->i_bytes = u16(inode->i_bytes + 512);
    }
    inode->i_bytes = u16(inode->i_bytes - rem);
}

void inode_add_bytes(inode *inode, loff_t bytes)
{
    spin_lock(&inode->inode_spinlock);
    __inode_add_bytes(inode, bytes);
    spin_unlock(&inode->inode_spinlock);
}

void inode_sub_bytes(inode *inode, loff_t bytes)
{
    spin_lock(&inode->inode_spinlock);
    __inode_sub_bytes(inode, bytes);
    spin_unlock(&inode->inode_spinlock);
}

loff_t __inode_get_bytes(const inode *inode) { return loff_t(inode->i_blocks << 9) + inode->i_bytes; }

loff_t inode_get_bytes(inode *inode)
{
    spin_lock(&inode->inode_spinlock);
    loff_t ret = __inode_get_bytes(inode);
    spin_unlock(&inode->inode_spinlock);
    return ret;
}

void inode_set_bytes(inode *inode, loff_t bytes)
{
    inode->i_blocks = u64(bytes >> 9);
    inode->i_bytes = u16(bytes & 511);
}

// ---- File types -------------------------------------------------------------------------------

// By mode type (mode >> 12).
static constexpr unsigned char ftype_by_mode[16] = {
    FT_UNKNOWN, FT_FIFO, FT_CHRDEV, FT_UNKNOWN, FT_DIR,  FT_UNKNOWN, FT_BLKDEV, FT_UNKNOWN,
    FT_REG_FILE, FT_UNKNOWN, FT_SYMLINK, FT_UNKNOWN, FT_SOCK, FT_UNKNOWN, FT_UNKNOWN, FT_UNKNOWN,
};
static constexpr unsigned char dtype_by_ftype[FT_MAX] = {DT_UNKNOWN, DT_REG,  DT_DIR,  DT_CHR,
                                                         DT_BLK,     DT_FIFO, DT_SOCK, DT_LNK};

unsigned char fs_umode_to_ftype(umode_t mode) { return ftype_by_mode[(mode & S_IFMT) >> 12]; }

unsigned char fs_ftype_to_dtype(unsigned int filetype)
{
    return filetype < FT_MAX ? dtype_by_ftype[filetype] : DT_UNKNOWN;
}

unsigned char fs_umode_to_dtype(umode_t mode) { return fs_ftype_to_dtype(fs_umode_to_ftype(mode)); }

// ---- readlink ---------------------------------------------------------------------------------

long do_readlinkat(int dfd, const char *pathname, char *buf, int bufsiz)
{
    if (bufsiz <= 0)
        return -EINVAL;
    filename *name = getname_flags(pathname, int(LK_EMPTY));
    if (IS_ERR(name))
        return PTR_ERR(name);
    path p;
    long error = filename_lookup(dfd, name, LK_EMPTY, &p, nullptr);
    if (!error) {
        inode *inode = d_inode(p.dentry);
        // An empty name names the directory descriptor itself, never a link.
        error = name->name[0] ? -EINVAL : -ENOENT;
        if (d_is_symlink(p.dentry) || (inode->i_op && inode->i_op->readlink)) {
            touch_atime(&p);
            error = vfs_readlink(p.dentry, buf, bufsiz);
        }
        path_put(&p);
    }
    putname(name);
    return error;
}

long sys_readlink(const pt_regs *regs)
{
    return do_readlinkat(AT_FDCWD, reinterpret_cast<const char *>(regs->gpr[3]), reinterpret_cast<char *>(regs->gpr[4]),
                         int(regs->gpr[5]));
}

long sys_readlinkat(const pt_regs *regs)
{
    return do_readlinkat(int(regs->gpr[3]), reinterpret_cast<const char *>(regs->gpr[4]),
                         reinterpret_cast<char *>(regs->gpr[5]), int(regs->gpr[6]));
}

} // namespace vorel
