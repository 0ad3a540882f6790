// Opening and closing: the open flags validated and translated into the walk's request, the
// descriptor reserved before the walk and installed after it, the open completed on the
// dentry (write access, leases, the open slot, the capability bits of the mode); the
// in-kernel opens; flush and close, close(2) and vhangup(2); and the calls that change or test
// a file's attributes: truncation by name and by descriptor, space allocation, the access
// tests with the real or effective ids, the working directory and root, and mode and owner
// changes, each retried once with revalidation on a stale handle and waiting out delegations.
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fdtable.h>
#include <vorel/filelock.h>
#include <vorel/fs_struct.h>
#include <vorel/file.h>
#include <vorel/fsnotify.h>
#include <vorel/module.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/user_namespace.h>
#include <vorel/backing-dev.h>
#include <vorel/uaccess.h>
#include <asm/ptrace.h>
#include <uapi/vorel/fcntl.h>

#include "internal.h"

namespace vorel {

// ---- The open request -------------------------------------------------------------------

open_how build_open_how(int flags, umode_t mode)
{
    // Legacy open calls carry loose flags, so this step filters them instead of failing.
    // build_open_flags, which also serves openat2, refuses unknown bits with -EINVAL.
    open_how how = {};
    // Going through u32 keeps a flags value with its top bit set from sign-extending into the
    // upper half of the 64-bit word.
    u64 f = u32(flags);
    // A path-only open silently loses every flag outside O_PATH_FLAGS; without this,
    // build_open_flags would reject the combination.
    how.flags = f & ((f & O_PATH_ONLY) ? O_PATH_FLAGS : VALID_OPEN_FLAGS);
    // The mode is kept only when a file may be created. build_open_flags returns -EINVAL for a
    // nonzero mode otherwise, so a stray third argument to a plain open has to be dropped here.
    if (how.flags & (O_CREAT | O_TEMP_FILE))
        how.mode = mode & S_IALLUGO;
    return how;
}

// Checks the request, then splits it into open_flag, acc_mode, intent and lookup_flags. On failure
// op may be partly filled, so callers use it only after a return of 0.
int build_open_flags(const open_how *how, open_flags *op)
{
    u64 flags = how->flags;
    // Close-on-exec belongs to the descriptor, not to the open file, so it stays out of
    // op->open_flag. It remains in how->flags, where do_sys_openat2 reads it for
    // get_unused_fd_flags.
    u64 strip = O_CLOEXEC;
    int lookup_flags = 0;
    int acc_mode = 0;

    if (flags & ~u64(VALID_OPEN_FLAGS))
        return -EINVAL;
    if (how->resolve & ~VALID_RESOLVE_FLAGS)
        return -EINVAL;
    // The two ways of confining the walk to the starting directory exclude each other: one refuses
    // an escape, the other treats that directory as the root.
    if ((how->resolve & RESOLVE_BENEATH_DIR) && (how->resolve & RESOLVE_IN_ROOT_DIR))
        return -EINVAL;

    if (flags & (O_CREAT | O_TEMP_FILE)) {
        if (how->mode & ~u64(S_IALLUGO))
            return -EINVAL;
        op->mode = umode_t(how->mode | S_IFREG);
    } else {
        if (how->mode != 0)
            return -EINVAL;
        op->mode = 0;
    }
    if ((flags & O_CREAT) && (flags & O_DIRECTORY))
        return -EINVAL;
    // An unnamed temporary file needs O_DIRECTORY, since the path names the directory to hold it,
    // and a writable access mode, since a new empty file opened read-only would be of no use.
    if (flags & O_TEMP_FILE) {
        if (!(flags & O_DIRECTORY))
            return -EINVAL;
        if ((flags & O_ACCMODE) == O_RDONLY)
            return -EINVAL;
    }

    flags &= ~strip;
    if (flags & O_PATH_ONLY) {
        if (flags & ~u64(O_PATH_FLAGS))
            return -EINVAL;
        acc_mode = 0;
    } else {
        // Full sync includes data sync, so code that tests O_DSYNC alone also sees files opened
        // with O_SYNC_FULL.
        if (flags & O_SYNC_FULL)
            flags |= O_DSYNC;
        // Indexed by the two access-mode bits: 0 asks for read, 1 for write, 2 for both. The value
        // 3 is accepted too and also needs both permissions.
        static constexpr int acc_of[4] = {PERM_READ, PERM_WRITE, PERM_READ | PERM_WRITE, PERM_READ | PERM_WRITE};
        acc_mode = acc_of[flags & O_ACCMODE];
    }
    // Stored before O_EXCL adds O_NOFOLLOW below, so that implied bit steers the walk but does not
    // show up in the file's own flags.
    op->open_flag = int(flags);
    // Truncation changes the file whatever the access mode: O_RDONLY with O_TRUNC gives PERM_READ
    // | PERM_WRITE.
    if (flags & O_TRUNC)
        acc_mode |= PERM_WRITE;
    if (flags & O_APPEND)
        acc_mode |= PERM_APPEND;
    op->acc_mode = acc_mode;

    op->intent = (flags & O_PATH_ONLY) ? 0 : int(LK_OPEN);
    if (flags & O_CREAT) {
        op->intent |= int(LK_CREATE);
        // An exclusive create must fail on an existing symbolic link instead of creating its
        // target. Setting O_NOFOLLOW in the local copy keeps LK_FOLLOW out of lookup_flags below.
        if (flags & O_EXCL) {
            op->intent |= int(LK_EXCL);
            flags |= O_NOFOLLOW;
        }
    }
    if (flags & O_DIRECTORY)
        lookup_flags |= int(LK_DIRECTORY);
    if (!(flags & O_NOFOLLOW))
        lookup_flags |= int(LK_FOLLOW);
    if (how->resolve & RESOLVE_NO_LINKS)
        lookup_flags |= int(LK_NO_SYMLINKS);
    if (how->resolve & RESOLVE_NO_MAGIC_LINKS)
        lookup_flags |= int(LK_NO_MAGICLINKS);
    if (how->resolve & RESOLVE_SAME_MOUNT)
        lookup_flags |= int(LK_NO_XDEV);
    if (how->resolve & RESOLVE_BENEATH_DIR)
        lookup_flags |= int(LK_BENEATH);
    if (how->resolve & RESOLVE_IN_ROOT_DIR)
        lookup_flags |= int(LK_IN_ROOT);
    // Creating or truncating cannot be promised from cached data alone. The answer is -EAGAIN and
    // not -EINVAL, so the caller knows to repeat the open without the cached-only restriction.
    if (how->resolve & RESOLVE_CACHED_ONLY) {
        if (flags & (O_TRUNC | O_CREAT | O_TEMP_FILE))
            return -EAGAIN;
        lookup_flags |= int(LK_CACHED);
    }
    op->lookup_flags = lookup_flags;
    return 0;
}

// ---- Write access -----------------------------------------------------------------------

int get_write_access(inode *inode)
{
    // i_writecount holds two opposed counts in one number: above zero it counts writers, below
    // zero it counts holders that deny writing. Two writers make it 2; one running executable
    // makes it -1, and a writer then gets -ETXTBSY.
    int cur = atomic_read(&inode->i_writecount);
    do {
        // The sign is tested again on each pass, because a failed exchange reloads cur with the
        // value another CPU has just stored.
        if (cur < 0)
            return -ETXTBSY;
    } while (!atomic_try_cmpxchg(&inode->i_writecount, &cur, cur + 1));
    return 0;
}

// Undoes one successful get_write_access; an unmatched call could push the count below zero and
// make the inode look as if writing were denied.
void put_write_access(inode *inode) { atomic_dec(&inode->i_writecount); }

// The mirror image of get_write_access: it moves the count down from zero and fails while there is
// a writer. Each success must be paired with exe_file_allow_write_access.
int exe_file_deny_write_access(struct file *file)
{
    inode *inode = file->f_inode;
    int cur = atomic_read(&inode->i_writecount);
    do {
        if (cur > 0)
            return -ETXTBSY;
    } while (!atomic_try_cmpxchg(&inode->i_writecount, &cur, cur - 1));
    return 0;
}

void exe_file_allow_write_access(struct file *file) { atomic_inc(&file->f_inode->i_writecount); }

// ---- Truncation ---------------------------------------------------------------------------

int do_truncate(mnt_idmap *idmap, dentry *dentry, loff_t length, unsigned int time_attrs, struct file *filp)
{
    // The caller has already settled permission and write access; this function only builds the
    // attribute change and applies it under the inode lock.
    if (length < 0)
        return -EINVAL;
    iattr newattrs = {};
    newattrs.ia_size = length;
    newattrs.ia_valid = IA_SIZE | time_attrs;
    if (filp) {
        newattrs.ia_file = filp;
        newattrs.ia_valid |= IA_FILE;
    }
    // The result has three meanings: negative is an error, zero means nothing to strip, and a
    // positive value is a set of attribute bits to add, so that writing to a set-id file also
    // removes its privileges.
    int ret = dentry_needs_remove_privs(idmap, dentry);
    if (ret < 0)
        return ret;
    if (ret)
        newattrs.ia_valid |= unsigned(ret) | IA_FORCE;
    inode *inode = dentry->d_inode;
    // The wait for the lock can be ended by a fatal signal, in which case nothing has been changed
    // and the lock is not held.
    ret = down_write_killable(&inode->i_rwsem);
    if (ret)
        return ret;
    // The null last argument gives notify_change nowhere to report a delegated inode, so there is
    // no wait-and-retry here as there is in chmod_common.
    ret = notify_change(idmap, dentry, &newattrs, nullptr);
    inode_unlock(inode);
    return ret;
}

// Writes to these types go to a device, pipe or socket and not to data on the file system.
// do_dentry_open therefore takes no write counts for them, and access_test does not refuse them on
// a read-only mount.
static bool special_file(umode_t mode)
{
    umode_t type = mode & S_IFMT;
    return type == S_IFCHR || type == S_IFBLK || type == S_IFIFO || type == S_IFSOCK;
}

// Takes the inode's write count, then the mount's, then for a backing file also that of the mount
// the user sees. A failure gives back what was already taken, so the caller holds either all of
// them or none.
static int file_get_write_access(struct file *f)
{
    int error = get_write_access(f->f_inode);
    if (unlikely(error))
        return error;
    error = mnt_get_write_access(f->f_path.mnt);
    if (unlikely(error)) {
        put_write_access(f->f_inode);
        return error;
    }
    if (unlikely(f->f_mode & FMODE_BACKING)) {
        error = mnt_get_write_access(backing_file_user_path(f)->mnt);
        if (unlikely(error)) {
            mnt_put_write_access(f->f_path.mnt);
            put_write_access(f->f_inode);
        }
    }
    return error;
}

// Gives back what do_dentry_open counted. Write counts are released on FMODE_WRITER and not on
// FMODE_WRITE, because a special file opened for writing took none.
void put_file_access(struct file *file)
{
    if ((file->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ) {
        BUG_ON(atomic_dec_return(&file->f_inode->i_readcount) < 0);
    } else if (file->f_mode & FMODE_WRITER) {
        put_write_access(file->f_inode);
        mnt_put_write_access(file->f_path.mnt);
        if (unlikely(file->f_mode & FMODE_BACKING))
            mnt_put_write_access(backing_file_user_path(file)->mnt);
    }
}

// ---- Completing an open -----------------------------------------------------------------

// Every slot empty: the table of path-only files.
static constexpr file_ops empty_path_fops = {};

// Expects f_path, f_flags and f_mode to be set, and takes its own reference on the path. A
// non-null open replaces the f_op->open method. Failures that reach the cleanup labels leave f
// with no path, inode or operations.
static int do_dentry_open(struct file *f, int (*open)(inode *, struct file *))
{
    path_get(&f->f_path);
    inode *inode = f->f_inode = f->f_path.dentry->d_inode;
    f->f_mapping = inode->i_mapping;
    // Marks the current position in the mapping's and superblock's error records, so that later
    // syncs on this file can report writeback errors recorded after this point.
    f->f_wb_err = errseq_sample(&f->f_mapping->wb_error);
    f->f_sb_err = errseq_sample(&inode->i_sb->s_wb_err);
    int error;

    // A path-only file just pins a location: it takes no read or write counts, breaks no lease and
    // does not call the file system's open method.
    if (unlikely(f->f_flags & O_PATH_ONLY)) {
        f->f_mode = FMODE_PATH | FMODE_OPENED | FMODE_NONOTIFY;
        f->f_op = &empty_path_fops;
        return 0;
    }

    // Only pure readers enter i_readcount; a read-write open is counted as a writer.
    // put_file_access repeats this test, so the two must change together.
    if ((f->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ) {
        atomic_inc(&inode->i_readcount);
    } else if ((f->f_mode & FMODE_WRITE) && !special_file(inode->i_mode)) {
        // On failure the helper has already returned its counts, hence the jump past
        // put_file_access.
        error = file_get_write_access(f);
        if (unlikely(error))
            goto cleanup_file;
        // Records that the write counts are held; without this bit put_file_access would leave
        // them raised for good.
        f->f_mode |= FMODE_WRITER;
    }

    // These types have a real file position, so calls sharing the open file must take turns
    // updating it.
    if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode))
        f->f_mode |= FMODE_ATOMIC_POS;

    f->f_op = inode->i_fop;
    if (WARN_ON(!f->f_op) || !try_module_get(f->f_op->owner)) {
        // No module reference was obtained, so f_op is cleared to stop cleanup_all from dropping
        // one.
        f->f_op = nullptr;
        error = -ENODEV;
        goto cleanup_all;
    }

    {
        // A read-only open adds 0x10 and O_NONBLOCK adds 0x8. A blocking read-write open thus
        // passes 0x1, and a non-blocking read-only one 0x19.
        unsigned int mode = 0x1;
        if ((f->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ)
            mode |= 0x10;
        if (f->f_flags & O_NONBLOCK)
            mode |= 0x8;
        error = break_lease(inode, mode);
        if (error)
            goto cleanup_all;
    }

    // Granted before the open method runs, so that the method can clear the ones its file does not
    // support.
    f->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    if (!open)
        open = f->f_op->open;
    if (open) {
        error = open(inode, f);
        if (error)
            goto cleanup_all;
    }
    f->f_mode |= FMODE_OPENED;
    // Worked out after the open method, which may have put another table in f_op.
    if ((f->f_mode & FMODE_READ) && likely(f->f_op->read || f->f_op->read_iter))
        f->f_mode |= FMODE_CAN_READ;
    if ((f->f_mode & FMODE_WRITE) && likely(f->f_op->write || f->f_op->write_iter))
        f->f_mode |= FMODE_CAN_WRITE;
    if ((f->f_mode & FMODE_LSEEK) && !f->f_op->llseek)
        f->f_mode &= ~FMODE_LSEEK;
    // Direct I/O support is also read from the mapping only now, since the open method may have
    // changed it.
    if (f->f_mapping->aops && f->f_mapping->aops->direct_IO)
        f->f_mode |= FMODE_CAN_ODIRECT;

    // These flags matter only while opening. They are removed after the open method, which may
    // still need them, and before f_iocb_flags is derived from what is left.
    f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
    f->f_iocb_flags = iocb_flags_of(f->f_flags);
    file_ra_state_init(&f->f_ra, f->f_mapping->host ? f->f_mapping->host->i_mapping : f->f_mapping);

    // This late failure skips the cleanup labels: FMODE_OPENED is set and the file holds its
    // references, so the caller's fput has to release them, as open_on does.
    if ((f->f_flags & O_DIRECT_IO) && !(f->f_mode & FMODE_CAN_ODIRECT))
        return -EINVAL;
    return 0;

cleanup_all:
    // An open method must return zero or a negative code. A positive value passed through ERR_PTR
    // would look like a valid pointer to callers, so it is turned into -EINVAL.
    if (WARN_ON_ONCE(error > 0))
        error = -EINVAL;
    if (f->f_op)
        module_put(f->f_op->owner);
    // Has to come before the path is dropped, because it reaches the inode and the mount through
    // f.
    put_file_access(f);
cleanup_file:
    path_put(&f->f_path);
    f->f_path = {};
    f->f_inode = nullptr;
    f->f_op = nullptr;
    return error;
}

// The path is copied in without a reference, as do_dentry_open takes one itself. The open event is
// sent only after success and only if the file's mode has not opted out of notification.
int vfs_open(const path *p, struct file *file)
{
    file->f_path = *p;
    int ret = do_dentry_open(file, nullptr);
    if (!ret && !fmode_fsnotify_none(file->f_mode))
        fsnotify_open(file, file->f_flags & O_EXEC_OPEN);
    return ret;
}

// For code that already holds the file and has found its dentry. f_path.mnt must be set
// beforehand, since only the dentry is filled in, and opening the same file twice is a BUG.
int finish_open(struct file *file, dentry *d, int (*open)(inode *, struct file *))
{
    BUG_ON(file->f_mode & FMODE_OPENED);
    file->f_path.dentry = d;
    return do_dentry_open(file, open);
}

// Hands back a dentry without opening it: FMODE_OPENED stays clear, so the file still has to be
// opened. An error pointer in d becomes the return value.
int finish_no_open(struct file *file, dentry *d)
{
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    file->f_path.dentry = d;
    return 0;
}

// Takes over f. An allocation error passes straight through, and if the open fails the file is
// released here, so callers have nothing to clean up.
static struct file *open_on(struct file *f, const path *p)
{
    if (IS_ERR(f))
        return f;
    int error = vfs_open(p, f);
    if (error) {
        fput(f);
        return ERR_PTR<struct file>(error);
    }
    return f;
}

struct file *dentry_open(const path *p, int flags, const cred *cred)
{
    return open_on(alloc_empty_file(flags, cred), p);
}

struct file *dentry_open_nonotify(const path *p, int flags, const cred *cred)
{
    struct file *f = alloc_empty_file(flags, cred);
    // The mode is changed before vfs_open runs, because that is where the open event would be
    // sent.
    if (!IS_ERR(f))
        f->f_mode = (f->f_mode & ~FMODE_FSNOTIFY_MASK) | FMODE_NONOTIFY;
    return open_on(f, p);
}

struct file *kernel_file_open(const path *p, int flags, const cred *cred)
{
    return open_on(alloc_empty_file_noaccount(flags, cred), p);
}

// ---- Opening by name --------------------------------------------------------------------

long do_sys_openat2(int dfd, const char *user_name, open_how *how)
{
    open_flags op;
    int err = build_open_flags(how, &op);
    if (unlikely(err))
        return err;
    filename *tmp = getname(user_name);
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);
    // Reserving the number first means that a full descriptor table fails the call before the walk
    // can create or truncate anything.
    int fd = get_unused_fd_flags(unsigned(how->flags));
    if (likely(fd >= 0)) {
        struct file *f = do_file_open(dfd, tmp, &op);
        // Both failure forms return the reserved number; a null file carries no code of its own
        // and is reported as -ENOMEM.
        if (IS_ERR_OR_NULL(f)) {
            put_unused_fd(unsigned(fd));
            fd = f ? int(PTR_ERR(f)) : -ENOMEM;
        } else {
            // From here other threads can use or close the descriptor, so f must not be touched
            // afterwards.
            fd_install(unsigned(fd), f);
        }
    }
    putname(tmp);
    return fd;
}

long do_sys_open(int dfd, const char *filename, int flags, umode_t mode)
{
    open_how how = build_open_how(flags, mode);
    return do_sys_openat2(dfd, filename, &how);
}

// The name stays with the caller, which releases it, as filp_open does.
struct file *file_open_name(filename *name, int flags, umode_t mode)
{
    open_how how = build_open_how(flags, mode);
    open_flags op;
    int err = build_open_flags(&how, &op);
    if (err)
        return ERR_PTR<struct file>(err);
    return do_file_open(AT_FDCWD, name, &op);
}

struct file *filp_open(const char *text, int flags, umode_t mode)
{
    filename *name = getname_kernel(text);
    // If copying the name failed, its error pointer is already the result, and there is no name to
    // release.
    struct file *file = ERR_CAST<struct file>(name);
    if (!IS_ERR(name)) {
        file = file_open_name(name, flags, mode);
        putname(name);
    }
    return file;
}

struct file *file_open_root(const path *root, const char *text, int flags, umode_t mode)
{
    open_how how = build_open_how(flags, mode);
    open_flags op;
    int err = build_open_flags(&how, &op);
    if (err)
        return ERR_PTR<struct file>(err);
    return do_file_open_root(root, text, &op);
}

long ksys_openat(int dfd, const char *filename, int flags, umode_t mode)
{
    return do_sys_open(dfd, filename, flags, mode);
}

long ksys_open(const char *filename, int flags, umode_t mode) { return do_sys_open(AT_FDCWD, filename, flags, mode); }

long ksys_creat(const char *filename, umode_t mode)
{
    return do_sys_open(AT_FDCWD, filename, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

long ksys_openat2(int dfd, const char *filename, const open_how *uhow, size_t usize)
{
    open_how tmp;
    if (unlikely(usize < OPEN_HOW_SIZE_VER0))
        return -EINVAL;
    if (unlikely(usize > 4096))
        return -E2BIG;
    // A caller built with a larger structure is accepted only if the extra bytes are all zero,
    // meaning it uses no field unknown here. Nonzero bytes give -E2BIG, and a failed read gives
    // its own error.
    if (usize > sizeof tmp) {
        int ret = check_zeroed_user(reinterpret_cast<const char *>(uhow) + sizeof tmp, usize - sizeof tmp);
        if (ret <= 0)
            return ret == 0 ? -E2BIG : ret;
    }
    if (copy_from_user(&tmp, uhow, sizeof tmp))
        return -EFAULT;
    return do_sys_openat2(dfd, filename, &tmp);
}

// ---- Closing ----------------------------------------------------------------------------

int filp_flush(struct file *filp, fl_owner_t id)
{
    // A zero count means that the file was already released, so its methods and locks are left
    // alone.
    if (WARN(file_ref_count(&filp->f_ref) == 0, "VFS: Close: file count is 0 (f_op=%ps)\n", filp->f_op))
        return 0;
    int retval = 0;
    if (filp->f_op && filp->f_op->flush)
        retval = filp->f_op->flush(filp, id);
    // Path-only files cannot carry directory notifications or record locks. For the others,
    // closing any descriptor drops all POSIX locks this owner has on the file, even those taken
    // through another descriptor.
    if (likely(!(filp->f_mode & FMODE_PATH))) {
        dnotify_flush(filp, id);
        locks_remove_posix(filp, id);
    }
    return retval;
}

// Uses up the caller's reference even if the flush fails; the flush error is only passed on.
int filp_close(struct file *filp, fl_owner_t id)
{
    int retval = filp_flush(filp, id);
    fput_close(filp);
    return retval;
}

long ksys_close(unsigned int fd)
{
    // The descriptor leaves the table first, so a concurrent second close of the same number gets
    // -EBADF instead of this file.
    struct file *file = file_close_fd(fd);
    if (!file)
        return -EBADF;
    int retval = filp_flush(file, current->files);
    // The final release of the last reference runs inside the call.
    fput_close_sync(file);
    // The number is already free and may have been reused by another thread. Restarting the call
    // could close the wrong file, so restart codes become -EINTR.
    if (unlikely(retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -ERESTARTNOHAND ||
                 retval == -ERESTART_RESTARTBLOCK))
        retval = -EINTR;
    return retval;
}

long ksys_vhangup()
{
    if (!capable(CAP_SYS_TTY_CONFIG))
        return -EPERM;
    tty_vhangup_self();
    return 0;
}

// ---- Truncation by name and by descriptor ---------------------------------------------------

long vfs_truncate(const path *path, loff_t length)
{
    inode *inode = path->dentry->d_inode;
    if (S_ISDIR(inode->i_mode))
        return -EISDIR;
    if (!S_ISREG(inode->i_mode))
        return -EINVAL;
    mnt_idmap *idmap = path->mnt->mnt_idmap;
    // Truncation by name has no open file to vouch for it, so write permission is checked here,
    // whereas do_ftruncate relies on FMODE_WRITE.
    int error = inode_permission(idmap, inode, PERM_WRITE);
    if (error)
        return error;
    error = mnt_want_write(path->mnt);
    if (error)
        return error;
    if (inode->i_flags & INF_APPEND) {
        error = -EPERM;
        goto drop_mnt;
    }
    // Held across the size change, so the file cannot start being executed meanwhile; if it is
    // already running, the result is -ETXTBSY.
    error = get_write_access(inode);
    if (error)
        goto drop_mnt;
    // As an open for writing would.
    error = break_lease(inode, 0x1);
    // No time bits are passed, whereas do_ftruncate asks for IA_MTIME and IA_CTIME explicitly.
    if (!error)
        error = do_truncate(idmap, path->dentry, length, 0, nullptr);
    // Reached whether the lease break or the truncation failed or not. The holds are released in
    // the reverse of the order taken.
    put_write_access(inode);
drop_mnt:
    mnt_drop_write(path->mnt);
    return error;
}

long ksys_truncate(const char *pathname, loff_t length)
{
    if (length < 0)
        return -EINVAL;
    return lookup_path_and_run(AT_FDCWD, getname(pathname), LK_FOLLOW,
                               [&](const path *p) { return int(vfs_truncate(p, length)); });
}

long do_ftruncate(struct file *file, loff_t length, int large)
{
    inode *inode = file->f_inode;
    if (!S_ISREG(inode->i_mode) || !(file->f_mode & FMODE_WRITE))
        return -EINVAL;
    // Without large or O_LARGE_FILE, the new length may reach MAX_NON_LFS but not pass it.
    if (!large && !(file->f_flags & O_LARGE_FILE) && length > MAX_NON_LFS)
        return -EINVAL;
    if (inode->i_flags & INF_APPEND)
        return -EPERM;
    // The open file already holds the mount's write access, so only a file-system freeze has to be
    // kept out here.
    sb_start_write(inode->i_sb);
    int error = do_truncate(file->f_path.mnt->mnt_idmap, file->f_path.dentry, length, IA_MTIME | IA_CTIME, file);
    sb_end_write(inode->i_sb);
    return error;
}

long ksys_ftruncate(unsigned int fd, loff_t length, int large)
{
    // Checked before the descriptor, so a negative length gives -EINVAL even when fd is not open.
    if (length < 0)
        return -EINVAL;
    struct fd f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    long error = do_ftruncate(fd_file(f), length, large);
    fdput(f);
    return error;
}

// ---- Space allocation ---------------------------------------------------------------------

// The operation bits of a mode (everything but FALLOC_KEEP_SIZE), each with whether it may
// carry FALLOC_KEEP_SIZE, must carry it, or must not.
enum class keep_size_rule { may, must, refused };
struct falloc_op {
    int op;
    keep_size_rule keep;
};
// The entry must equal the operation bits exactly, so a mode that combines two operations matches
// none and is refused.
static constexpr falloc_op falloc_ops[] = {
    {0, keep_size_rule::may},
    {FALLOC_PUNCH_HOLE, keep_size_rule::must},
    {FALLOC_COLLAPSE_RANGE, keep_size_rule::refused},
    {FALLOC_ZERO_RANGE, keep_size_rule::may},
    {FALLOC_INSERT_RANGE, keep_size_rule::refused},
    {FALLOC_UNSHARE_RANGE, keep_size_rule::may},
    {FALLOC_WRITE_ZEROES, keep_size_rule::refused},
};
// Every mode bit the table knows; 0x4 is not one.
constexpr int FALLOC_VALID_MASK = 0xfb;

static bool falloc_mode_ok(int mode)
{
    if (mode & ~FALLOC_VALID_MASK)
        return false;
    int op = mode & (FALLOC_VALID_MASK & ~FALLOC_KEEP_SIZE);
    bool keep = mode & FALLOC_KEEP_SIZE;
    // For may the size bit is ignored; otherwise its presence must equal must. A hole punch
    // without FALLOC_KEEP_SIZE compares true with false and fails; a collapse without it compares
    // false with false and passes.
    for (const falloc_op &o : falloc_ops) {
        if (o.op != op)
            continue;
        return o.keep == keep_size_rule::may || (o.keep == keep_size_rule::must) == keep;
    }
    return false;
}

// The order of the checks decides which error a caller sees when several apply, so moving one
// changes visible behaviour.
int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
    inode *inode = file->f_inode;
    if (offset < 0 || len <= 0)
        return -EINVAL;
    if (!falloc_mode_ok(mode))
        return -EOPNOTSUPP;
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    // An append-only file may still have space allocated, with or without FALLOC_KEEP_SIZE, but
    // every other operation could alter existing data.
    if ((mode & ~FALLOC_KEEP_SIZE) && (inode->i_flags & INF_APPEND))
        return -EPERM;
    if (inode->i_flags & INF_IMMUTABLE)
        return -EPERM;
    if (inode->i_flags & INF_SWAPFILE)
        return -ETXTBSY;
    if ((inode->i_mode & S_IFMT) == S_IFIFO)
        return -ESPIPE;
    if (S_ISDIR(inode->i_mode))
        return -EISDIR;
    if (!S_ISREG(inode->i_mode) && !S_ISBLK(inode->i_mode))
        return -ENODEV;
    loff_t end;
    // The addition is checked because two valid positive values can overflow: the largest offset
    // with a len of 1 gives -EFBIG. An end equal to s_maxbytes is still allowed.
    if (__builtin_add_overflow(offset, len, &end) || end > inode->i_sb->s_maxbytes)
        return -EFBIG;
    if (!file->f_op->fallocate)
        return -EOPNOTSUPP;
    // Brackets the method call so that the file system cannot be frozen in the middle; the modify
    // event goes out only on success.
    file_start_write(file);
    int ret = int(file->f_op->fallocate(file, mode, offset, len));
    if (ret == 0)
        fsnotify_modify(file);
    file_end_write(file);
    return ret;
}

int ksys_fallocate(int fd, int mode, loff_t offset, loff_t len)
{
    struct fd f = fdget(unsigned(fd));
    if (fd_empty(f))
        return -EBADF;
    int error = vfs_fallocate(fd_file(f), mode, offset, len);
    fdput(f);
    return error;
}

// ---- Access tests -------------------------------------------------------------------------

// The caller's credentials as an access test with the real ids sees them, or null when they are
// those already; an error pointer without memory.  With set-user-id fix-up, a caller that is
// not root of its namespace tests without its effective capabilities, and root with its
// permitted ones.
static const cred *access_creds()
{
    const cred *old = current_cred();
    bool fixup = !(old->securebits & SECBIT_NO_SETUID_FIXUP);
    bool root = old->uid == make_kuid(old->user_ns, 0);
    // The tests below avoid a copy when it would change nothing. For a set-user-id root program
    // run by uid 1000, fsuid is 0 and uid is 1000, so it goes on to get a copy with fsuid 1000 and
    // no effective capabilities.
    if (old->fsuid == old->uid && old->fsgid == old->gid) {
        if (!fixup)
            return nullptr;
        if (!root && old->cap_effective == CAP_EMPTY_SET)
            return nullptr;
        if (root && old->cap_effective == old->cap_permitted)
            return nullptr;
    }
    cred *c = prepare_creds();
    if (!c)
        return ERR_PTR<const cred>(-ENOMEM);
    c->fsuid = c->uid;
    c->fsgid = c->gid;
    // With fix-up switched off, capabilities are independent of user ids, so the copy keeps the
    // effective set as it is.
    if (fixup)
        c->cap_effective = root ? c->cap_permitted : CAP_EMPTY_SET;
    return c;
}

static int access_test(const path *p, int mode)
{
    inode *inode = d_inode(p->dentry);
    // A noexec mount blocks execution of regular files only; on a directory X_OK means search,
    // which is unaffected.
    if ((mode & X_OK) && S_ISREG(inode->i_mode) && path_noexec(p))
        return -EACCES;
    // The R_OK, W_OK and X_OK bits are passed on directly as permission bits, so the two sets of
    // values must agree. A mode of 0 asks only whether the path can be reached.
    int res = inode_permission(p->mnt->mnt_idmap, inode, mode | PERM_ACCESS);
    if (res || !(mode & W_OK) || special_file(inode->i_mode))
        return res;
    // Just a snapshot: no write hold is taken, so the mount may change state right after the
    // answer.
    return __mnt_is_readonly(p->mnt) ? -EROFS : 0;
}

long do_faccessat(int dfd, const char *user_name, int mode, int flags)
{
    if (mode & ~(R_OK | W_OK | X_OK))
        return -EINVAL;
    if (flags & ~(AT_EACCESS | AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH_OK))
        return -EINVAL;
    unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LK_FOLLOW;
    const cred *override = nullptr, *old = nullptr;
    if (!(flags & AT_EACCESS)) {
        // Replaced before the lookup, so the directories along the path are also searched with the
        // real ids.
        override = access_creds();
        if (IS_ERR(override))
            return PTR_ERR(override);
        if (override)
            old = override_creds(override);
    }
    int res = lookup_path_and_run(dfd, getname_uflags(user_name, flags), lookup_flags,
                                  [&](const path *p) { return access_test(p, mode); });
    // The old credentials go back first, because the task must not be left running on a set whose
    // reference has been dropped.
    if (override) {
        revert_creds(old);
        put_cred(override);
    }
    return res;
}

// ---- Working directory and root -----------------------------------------------------------

// Looks up a directory the caller may search, following links, and hands it to set.
static long change_dir(const char *user_name, bool chroot, void (*set)(fs_struct *, const path *))
{
    return lookup_path_and_run(AT_FDCWD, getname(user_name), LK_FOLLOW | LK_DIRECTORY, [&](const path *p) {
        int error = inode_permission(p->mnt->mnt_idmap, p->dentry->d_inode, PERM_EXEC | PERM_CHDIR);
        // Tested after the lookup and the search permission, so a caller without the capability
        // still sees a missing path or denied search first.
        if (!error && chroot && !ns_capable(current_user_ns(), CAP_SYS_CHROOT))
            error = -EPERM;
        if (!error)
            set(current->fs, p);
        return error;
    });
}

long ksys_chdir(const char *user_name) { return change_dir(user_name, false, set_fs_pwd); }
long ksys_chroot(const char *user_name) { return change_dir(user_name, true, set_fs_root); }

long ksys_fchdir(unsigned int fd)
{
    struct fd f = fdget_raw(fd);
    if (fd_empty(f))
        return -EBADF;
    struct file *file = fd_file(f);
    // The answer unless the file proves to be a directory; all outcomes then share one fdput.
    int error = -ENOTDIR;
    if (S_ISDIR(file->f_inode->i_mode)) {
        error = inode_permission(file->f_path.mnt->mnt_idmap, file->f_inode, PERM_EXEC | PERM_CHDIR);
        if (!error)
            set_fs_pwd(current->fs, &file->f_path);
    }
    fdput(f);
    return error;
}

// ---- Mode and owner -----------------------------------------------------------------------

int chmod_common(const path *path, umode_t mode)
{
    inode *inode = path->dentry->d_inode;
    // Taken once around the whole retry, so the mount stays writable while a delegation is being
    // waited out.
    int error = mnt_want_write(path->mnt);
    if (error)
        return error;
    error = inode_locked_retry_deleg(
        inode,
        [&](struct inode **delegated_inode) {
            // Built anew on each attempt, since notify_change may alter the structure, and with
            // i_mode read under the inode lock.
            iattr newattrs = {};
            // Only permission bits come from the caller; the type stays. A mode of 0100600 applied
            // to a directory of mode 040755 gives 040600.
            newattrs.ia_mode = umode_t((mode & S_IALLUGO) | (inode->i_mode & S_IFMT));
            newattrs.ia_valid = IA_MODE | IA_CTIME;
            return notify_change(path->mnt->mnt_idmap, path->dentry, &newattrs, delegated_inode);
        },
        true);
    mnt_drop_write(path->mnt);
    return error;
}

int vfs_fchmod(struct file *file, umode_t mode) { return chmod_common(&file->f_path, mode); }

long ksys_fchmod(unsigned int fd, umode_t mode)
{
    struct fd f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    int err = vfs_fchmod(fd_file(f), mode);
    fdput(f);
    return err;
}

int do_fchmodat(int dfd, const char *user_name, umode_t mode, unsigned int flags)
{
    if (flags & ~unsigned(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH_OK))
        return -EINVAL;
    unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LK_FOLLOW;
    return lookup_path_and_run(dfd, getname_uflags(user_name, int(flags)), lookup_flags,
                               [&](const path *p) { return chmod_common(p, mode); });
}

// Unlike chmod_common, this takes no write access on the mount; the caller must hold it, as
// do_fchownat and vfs_fchown do.
int chown_common(const path *path, u32 user, u32 group)
{
    mnt_idmap *idmap = path->mnt->mnt_idmap;
    inode *inode = path->dentry->d_inode;
    kuid_t uid = make_kuid(current_user_ns(), user);
    kgid_t gid = make_kgid(current_user_ns(), group);
    iattr newattrs = {};
    newattrs.ia_valid = IA_CTIME;
    // An id of -1 (4294967295) means leave unchanged. The raw number is tested, because an id with
    // no mapping in the caller's namespace also gives an invalid uid, and that must be an error.
    if (user != u32(-1)) {
        if (!uid_valid(uid))
            return -EINVAL;
        newattrs.ia_valid |= IA_UID;
        newattrs.ia_vfsuid = vfsuid_t{uid};
    }
    if (group != u32(-1)) {
        if (!gid_valid(gid))
            return -EINVAL;
        newattrs.ia_valid |= IA_GID;
        newattrs.ia_vfsgid = vfsgid_t{gid};
    }
    // An unmodified copy from which each attempt starts, so that bits added or changed in one try
    // do not leak into the next.
    const iattr request = newattrs;
    return inode_locked_retry_deleg(
        inode,
        [&](struct inode **delegated_inode) {
            newattrs = request;
            // A change of owner strips set-id bits and file privileges from anything but a
            // directory, even when both ids are -1. The group bit is judged here, under the lock,
            // from the current mode.
            if (!S_ISDIR(inode->i_mode))
                newattrs.ia_valid |= IA_KILL_SUID | IA_KILL_PRIV | setattr_should_drop_sgid(idmap, inode);
            return notify_change(idmap, path->dentry, &newattrs, delegated_inode);
        },
        true);
}

int do_fchownat(int dfd, const char *user_name, u32 user, u32 group, int flag)
{
    if (flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH_OK))
        return -EINVAL;
    unsigned int lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : LK_FOLLOW;
    return lookup_path_and_run(dfd, getname_uflags(user_name, flag), lookup_flags, [&](const path *p) {
        int error = mnt_want_write(p->mnt);
        if (!error) {
            error = chown_common(p, user, group);
            mnt_drop_write(p->mnt);
        }
        return error;
    });
}

int vfs_fchown(struct file *file, u32 user, u32 group)
{
    // Taken through the file instead of its mount, and released with the matching file variant.
    int error = mnt_want_write_file(file);
    if (error)
        return error;
    error = chown_common(&file->f_path, user, group);
    mnt_drop_write_file(file);
    return error;
}

long ksys_fchown(unsigned int fd, u32 user, u32 group)
{
    struct fd f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    int error = vfs_fchown(fd_file(f), user, group);
    fdput(f);
    return error;
}

// ---- The table's handlers -------------------------------------------------------------------

static const char *uptr(unsigned long v) { return reinterpret_cast<const char *>(v); }

// System call arguments start at gpr[3]. The cast through long keeps the sign, so a negative
// length reaches the check in ksys_truncate.
long sys_truncate(const pt_regs *r) { return ksys_truncate(uptr(r->gpr[3]), loff_t(long(r->gpr[4]))); }
// Passing 0 for large keeps the MAX_NON_LFS limit in force unless the file was opened with
// O_LARGE_FILE.
long sys_ftruncate(const pt_regs *r) { return ksys_ftruncate(unsigned(r->gpr[3]), loff_t(long(r->gpr[4])), 0); }
long sys_access(const pt_regs *r) { return do_faccessat(AT_FDCWD, uptr(r->gpr[3]), int(r->gpr[4]), 0); }
// This older call has no flags argument, so whatever is in gpr[6] is ignored; sys_faccessat2 reads
// it.
long sys_faccessat(const pt_regs *r) { return do_faccessat(int(r->gpr[3]), uptr(r->gpr[4]), int(r->gpr[5]), 0); }
long sys_faccessat2(const pt_regs *r)
{
    return do_faccessat(int(r->gpr[3]), uptr(r->gpr[4]), int(r->gpr[5]), int(r->gpr[6]));
}
long sys_chdir(const pt_regs *r) { return ksys_chdir(uptr(r->gpr[3])); }
long sys_fchdir(const pt_regs *r) { return ksys_fchdir(unsigned(r->gpr[3])); }
long sys_chroot(const pt_regs *r) { return ksys_chroot(uptr(r->gpr[3])); }
long sys_chmod(const pt_regs *r) { return do_fchmodat(AT_FDCWD, uptr(r->gpr[3]), umode_t(r->gpr[4]), 0); }
long sys_fchmod(const pt_regs *r) { return ksys_fchmod(unsigned(r->gpr[3]), umode_t(r->gpr[4])); }
long sys_fchmodat(const pt_regs *r)
{
    return do_fchmodat(int(r->gpr[3]), uptr(r->gpr[4]), umode_t(r->gpr[5]), 0);
}
long sys_fchmodat2(const pt_regs *r)
{
    return do_fchmodat(int(r->gpr[3]), uptr(r->gpr[4]), umode_t(r->gpr[5]), unsigned(r->gpr[6]));
}
long sys_chown(const pt_regs *r)
{
    return do_fchownat(AT_FDCWD, uptr(r->gpr[3]), u32(r->gpr[4]), u32(r->gpr[5]), 0);
}
// Differs from sys_chown only in changing a final symbolic link itself instead of its target.
long sys_lchown(const pt_regs *r)
{
    return do_fchownat(AT_FDCWD, uptr(r->gpr[3]), u32(r->gpr[4]), u32(r->gpr[5]), AT_SYMLINK_NOFOLLOW);
}
long sys_fchown(const pt_regs *r) { return ksys_fchown(unsigned(r->gpr[3]), u32(r->gpr[4]), u32(r->gpr[5])); }
long sys_fchownat(const pt_regs *r)
{
    return do_fchownat(int(r->gpr[3]), uptr(r->gpr[4]), u32(r->gpr[5]), u32(r->gpr[6]), int(r->gpr[7]));
}

long sys_open(const pt_regs *r)
{
    return ksys_open(reinterpret_cast<const char *>(r->gpr[3]), int(r->gpr[4]), umode_t(r->gpr[5]));
}
long sys_openat(const pt_regs *r)
{
    return ksys_openat(int(r->gpr[3]), reinterpret_cast<const char *>(r->gpr[4]), int(r->gpr[5]),
                       umode_t(r->gpr[6]));
}
long sys_openat2(const pt_regs *r)
{
    return ksys_openat2(int(r->gpr[3]), reinterpret_cast<const char *>(r->gpr[4]),
                        reinterpret_cast<const open_how *>(r->gpr[5]), size_t(r->gpr[6]));
}
long sys_creat(const pt_regs *r) { return ksys_creat(reinterpret_cast<const char *>(r->gpr[3]), umode_t(r->gpr[4])); }
long sys_close(const pt_regs *r) { return ksys_close(unsigned(r->gpr[3])); }
long sys_vhangup(const pt_regs *) { return ksys_vhangup(); }

} // namespace vorel
