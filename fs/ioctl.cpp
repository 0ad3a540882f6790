// The ioctl system call: a table of generic commands that work on any open file (close-on-exec,
// non-blocking and async modes, queued bytes, block size and map, freeze and thaw, extent maps,
// clone and dedupe, attribute flags, the file system's UUID and sysfs path, space reservation),
// then the file's own ioctl slot; and the extent-map helpers that file systems' fiemap slots
// call.
#include <asm/ptrace.h>
#include <uapi/vorel/fcntl.h>
#include <vorel/capability.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fdtable.h>
#include <vorel/fiemap.h>
#include <vorel/file.h>
#include <vorel/fileattr.h>
#include <vorel/fs.h>
#include <vorel/ioctl.h>
#include <vorel/kernel.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/stat.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>

#include "internal.h"

namespace vorel {

namespace {

// Handles one ioctl request from the descriptor lookup to the result. sys_ioctl pins the open file
// and tries the generic table first; -ENOIOCTLCMD is the private signal that sends an unclaimed
// command on to the file's own slot. The handlers see arg as a raw user address that uptr merely
// retypes, so data crosses by copy_from_user and copy_to_user on local copies. For extent maps,
// ioctl_fiemap and the two exported helpers share one fiemap_extent_info: the file system's slot
// is expected to check the request with fiemap_prep, then report extents one at a time through
// fiemap_fill_next_extent.
template <typename T> T *uptr(unsigned long arg) { return reinterpret_cast<T *>(arg); }

// Regular files, never the anonymous-inode files.
bool regular_file(const inode *inode) { return S_ISREG(inode->i_mode) && !(inode->i_flags & INF_ANON_INODE); }

// Reads a file block number from *p and writes the disk block that bmap finds back to the same
// int. A failed mapping still writes 0 there, so the caller must go by the return value.
int ioctl_fibmap(struct file *filp, int *p)
{
    inode *inode = filp->f_inode;
    super_block *sb = inode->i_sb;
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    int ur_block;
    if (copy_from_user(&ur_block, p, sizeof ur_block))
        return -EFAULT;
    // The check must precede the conversion to sector_t, which would turn a negative number into a
    // huge block.
    if (ur_block < 0)
        return -EINVAL;
    sector_t block = sector_t(ur_block);
    int error = bmap(inode, &block);
    // The result has to fit the caller's int: block 0x80000000 would come out negative, so it
    // becomes -ERANGE with 0 stored.
    if (block > 0x7fffffff) {
        error = -ERANGE;
        pr_warn_ratelimited("[%s/%d] FS: %s File: %pD4 would truncate fibmap result\n", current->comm,
                            task_pid_nr(current), sb->s_id, filp);
    }
    ur_block = error ? 0 : int(block);
    if (copy_to_user(p, &ur_block, sizeof ur_block))
        error = -EFAULT;
    return error;
}

// Copies the request header in, lets the inode's fiemap slot fill the extent array, and copies the
// header back with the resulting flags and extent count.
int ioctl_fiemap(struct file *filp, extent_map_request *ufiemap)
{
    inode *inode = filp->f_inode;
    if (!inode->i_op->fiemap)
        return -EOPNOTSUPP;
    extent_map_request fiemap;
    if (copy_from_user(&fiemap, ufiemap, sizeof fiemap))
        return -EFAULT;
    // Bounds the caller's array size before it becomes the limit that fiemap_fill_next_extent
    // counts against.
    if (fiemap.fm_extent_count > EXTENT_MAP_MAX_EXTENTS)
        return -EINVAL;
    // The extent array lies in user memory directly behind the header, so its address is the
    // header's plus the header's size; the count of mapped extents starts at 0.
    fiemap_extent_info fieinfo = {fiemap.fm_flags, 0, fiemap.fm_extent_count,
                                  reinterpret_cast<extent_map_entry *>(reinterpret_cast<char *>(ufiemap) +
                                                                       sizeof(extent_map_request))};
    int error = inode->i_op->fiemap(inode, &fieinfo, fiemap.fm_start, fiemap.fm_length);
    // Copied back after errors too: when fiemap_prep answers -EBADR, fi_flags holds the flags it
    // refused, and this is how the caller learns them.
    fiemap.fm_flags = fieinfo.fi_flags;
    fiemap.fm_mapped_extents = fieinfo.fi_extents_mapped;
    if (copy_to_user(ufiemap, &fiemap, sizeof fiemap))
        error = -EFAULT;
    return error;
}

// Clones from srcfd into dst_file; an olen of 0 turns off the check for a short clone.
long ioctl_file_clone(struct file *dst_file, unsigned int srcfd, u64 off, u64 olen, u64 destoff)
{
    fd src = fdget(srcfd);
    if (fd_empty(src))
        return -EBADF;
    loff_t cloned = vfs_clone_file_range(fd_file(src), loff_t(off), dst_file, loff_t(destoff), loff_t(olen), 0);
    long ret;
    // A partial clone counts as failure: with olen 8192 and 4096 bytes cloned the result is
    // -EINVAL, not a byte count.
    if (cloned < 0)
        ret = long(cloned);
    else if (olen && u64(cloned) != olen)
        ret = -EINVAL;
    else
        ret = 0;
    fdput(src);
    return ret;
}

long ioctl_file_clone_range(struct file *file, clone_range_args *argp)
{
    clone_range_args args;
    if (copy_from_user(&args, argp, sizeof args))
        return -EFAULT;
    return ioctl_file_clone(file, unsigned(u64(args.src_fd)), args.src_offset, args.src_length, args.dest_offset);
}

// Reads the destination count first, because it decides how large the whole variable-length
// request is, then copies that request into a kernel buffer which vfs_dedupe_file_range works on
// and which goes back to the caller on success.
long ioctl_file_dedupe_range(struct file *file, dedupe_range_args *argp)
{
    u16 count;
    if (copy_from_user(&count, &argp->dest_count, sizeof count))
        return -EFAULT;
    size_t size = sizeof(dedupe_range_args) + count * sizeof(dedupe_range_dest);
    // Limits the kernel copy to 4096 bytes, header and destinations together.
    if (size > 4096)
        return -ENOMEM;
    auto *same = static_cast<dedupe_range_args *>(memdup_user(argp, size));
    if (IS_ERR(same))
        return PTR_ERR(same);
    // The caller cannot change the count between the two reads.
    same->dest_count = count;
    long ret = vfs_dedupe_file_range(file, same);
    if (!ret && copy_to_user(argp, same, size))
        ret = -EFAULT;
    kfree(same);
    return ret;
}

int ioctl_fionbio(struct file *filp, int *argp)
{
    int on;
    if (copy_from_user(&on, argp, sizeof on))
        return -EFAULT;
    // f_flags and the f_iocb_flags derived from it change under one lock, so two callers switching
    // flags cannot leave them out of step.
    spin_lock(&file_f_lock);
    if (on)
        filp->f_flags |= O_NONBLOCK;
    else
        filp->f_flags &= ~unsigned(O_NONBLOCK);
    filp->f_iocb_flags = iocb_flags_of(filp->f_flags);
    spin_unlock(&file_f_lock);
    return 0;
}

int ioctl_fioasync(unsigned int fd, struct file *filp, int *argp)
{
    int on;
    if (copy_from_user(&on, argp, sizeof on))
        return -EFAULT;
    // The XOR below is nonzero only when the request changes the mode. Asking for the mode already
    // in force therefore gives 0 even on files with no fasync slot.
    unsigned int flag = on ? O_ASYNC_IO : 0;
    int error = 0;
    // The fasync slot sets or clears the flag itself.
    if ((flag ^ filp->f_flags) & O_ASYNC_IO)
        error = filp->f_op->fasync ? filp->f_op->fasync(int(fd), filp, on) : -ENOTTY;
    // A positive result of the slot is also success and is reported as 0.
    return error < 0 ? error : 0;
}

// The capability is checked in the user namespace that owns the super block, not in the initial
// one. A file system offering neither freeze operation is refused.
int ioctl_fsfreeze(struct file *filp)
{
    super_block *sb = filp->f_inode->i_sb;
    if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    if (!sb->s_op->freeze_fs && !sb->s_op->freeze_super_op)
        return -EOPNOTSUPP;
    if (sb->s_op->freeze_super_op)
        return sb->s_op->freeze_super_op(sb, FREEZE_BY_USER, nullptr);
    return freeze_super(sb, FREEZE_BY_USER, nullptr);
}

int ioctl_fsthaw(struct file *filp)
{
    super_block *sb = filp->f_inode->i_sb;
    if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    if (sb->s_op->thaw_super_op)
        return sb->s_op->thaw_super_op(sb, FREEZE_BY_USER, nullptr);
    return thaw_super(sb, FREEZE_BY_USER, nullptr);
}

// Turns the caller's start into an absolute offset according to l_whence, then passes the range to
// vfs_fallocate.
int ioctl_file_space(struct file *filp, unsigned int cmd, space_reservation *argp)
{
    space_reservation sr;
    if (copy_from_user(&sr, argp, sizeof sr))
        return -EFAULT;
    switch (sr.l_whence) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        sr.l_start += filp->f_pos;
        break;
    case SEEK_END:
        sr.l_start += i_size_read(filp->f_inode);
        break;
    default:
        return -EINVAL;
    }
    // Plain reservation keeps mode 0. FALLOC_KEEP_SIZE is added for every command, so none of them
    // moves the end of the file.
    int mode = 0;
    if (cmd == IOC_UNRESERVE_SPACE || cmd == IOC_UNRESERVE_SPACE64)
        mode = FALLOC_PUNCH_HOLE;
    else if (cmd == IOC_ZERO_RANGE)
        mode = FALLOC_ZERO_RANGE;
    return vfs_fallocate(filp, mode | FALLOC_KEEP_SIZE, sr.l_start, sr.l_len);
}

int ioctl_get_fs_uuid(struct file *filp, fs_uuid_record *argp)
{
    super_block *sb = filp->f_inode->i_sb;
    if (!sb->s_uuid_len)
        return -ENOTTY;
    // Zeroed because the whole record is copied out: the bytes past a short UUID must not carry
    // old stack contents to the user.
    fs_uuid_record u = {};
    u.len = u8(min<unsigned>(sb->s_uuid_len, sizeof u.uuid));
    memcpy(u.uuid, sb->s_uuid, u.len);
    return copy_to_user(argp, &u, sizeof u) ? -EFAULT : 0;
}

int ioctl_get_fs_sysfs_path(struct file *filp, fs_sysfs_path_record *argp)
{
    super_block *sb = filp->f_inode->i_sb;
    if (!sb->s_sysfs_name[0])
        return -ENOTTY;
    fs_sysfs_path_record u = {};
    int n = snprintf(reinterpret_cast<char *>(u.name), sizeof u.name, "%s/%s", sb->s_type->name, sb->s_sysfs_name);
    // snprintf returns the length the full text needs, which can exceed the buffer; the clamp
    // reports what was really stored, without the terminating zero.
    u.len = u8(min(n, int(sizeof u.name) - 1));
    return copy_to_user(argp, &u, sizeof u) ? -EFAULT : 0;
}

// The commands of regular files; -ENOIOCTLCMD hands the others to the file's own ioctl.
long file_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case IOC_BLOCK_MAP:
        return ioctl_fibmap(filp, uptr<int>(arg));
    case IOC_RESERVE_SPACE:
    case IOC_RESERVE_SPACE64:
    case IOC_UNRESERVE_SPACE:
    case IOC_UNRESERVE_SPACE64:
    case IOC_ZERO_RANGE:
        return ioctl_file_space(filp, cmd, uptr<space_reservation>(arg));
    }
    return -ENOIOCTLCMD;
}

// The generic command table: its result, or -ENOIOCTLCMD to try the file's own ioctl.
long do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
    inode *inode = filp->f_inode;
    switch (cmd) {
    case IOC_SET_CLOEXEC:
        // Close-on-exec belongs to the descriptor and not to the open file, hence the number is
        // passed and not filp.
        set_close_on_exec(fd, 1);
        return 0;
    case IOC_CLEAR_CLOEXEC:
        set_close_on_exec(fd, 0);
        return 0;
    case IOC_SET_NONBLOCK:
        return ioctl_fionbio(filp, uptr<int>(arg));
    case IOC_SET_ASYNC:
        return ioctl_fioasync(fd, filp, uptr<int>(arg));
    case IOC_QUEUED_BYTES:
        if (regular_file(inode)) {
            // Counts from the file position to the end: size 100 at position 30 gives 70, and a
            // position of 150 gives -50.
            int queued = int(i_size_read(inode) - filp->f_pos);
            return copy_to_user(uptr<int>(arg), &queued, sizeof queued) ? -EFAULT : 0;
        }
        // Other kinds of file may have their own notion of queued bytes, so their ioctl slot gets
        // to answer.
        return -ENOIOCTLCMD;
    case IOC_DISK_USAGE:
        if (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode)) {
            s64 bytes = inode_get_bytes(inode);
            return copy_to_user(uptr<s64>(arg), &bytes, sizeof bytes) ? -EFAULT : 0;
        }
        return -ENOTTY;
    case IOC_BLOCK_SIZE: {
        unsigned long blocksize = inode->i_sb->s_blocksize;
        if (!blocksize)
            return -EINVAL;
        int v = int(blocksize);
        return copy_to_user(uptr<int>(arg), &v, sizeof v) ? -EFAULT : 0;
    }
    case IOC_FREEZE:
        return ioctl_fsfreeze(filp);
    case IOC_THAW:
        return ioctl_fsthaw(filp);
    case IOC_EXTENT_MAP:
        return ioctl_fiemap(filp, uptr<extent_map_request>(arg));
    case IOC_CLONE:
        // Here arg is the source descriptor itself, not a pointer.
        return ioctl_file_clone(filp, unsigned(arg), 0, 0, 0);
    case IOC_CLONE_RANGE:
        return ioctl_file_clone_range(filp, uptr<clone_range_args>(arg));
    case IOC_DEDUPE_RANGE:
        return ioctl_file_dedupe_range(filp, uptr<dedupe_range_args>(arg));
    case IOC_GET_INODE_FLAGS:
        return ioctl_getflags(filp, uptr<unsigned int>(arg));
    case IOC_SET_INODE_FLAGS:
        return ioctl_setflags(filp, uptr<unsigned int>(arg));
    case IOC_GET_FSXATTR:
        return ioctl_fsgetxattr(filp, uptr<void>(arg));
    case IOC_SET_FSXATTR:
        return ioctl_fssetxattr(filp, uptr<void>(arg));
    case IOC_GET_FS_UUID:
        return ioctl_get_fs_uuid(filp, uptr<fs_uuid_record>(arg));
    case IOC_GET_FS_SYSFS_PATH:
        return ioctl_get_fs_sysfs_path(filp, uptr<fs_sysfs_path_record>(arg));
    }
    if (regular_file(inode))
        return file_ioctl(filp, cmd, arg);
    return -ENOIOCTLCMD;
}

} // namespace

// Calls the file's own slot and turns -ENOIOCTLCMD into -ENOTTY, since the former is internal and
// must not reach user space.
long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    if (!filp->f_op->ioctl)
        return -ENOTTY;
    long error = filp->f_op->ioctl(filp, cmd, arg);
    return error == -ENOIOCTLCMD ? -ENOTTY : error;
}

long sys_ioctl(const pt_regs *regs)
{
    // The first three system call arguments arrive in registers 3 to 5.
    unsigned int fdnum = unsigned(regs->gpr[3]);
    unsigned int cmd = unsigned(regs->gpr[4]);
    unsigned long arg = regs->gpr[5];
    fd f = fdget(fdnum);
    if (fd_empty(f))
        return -EBADF;
    struct file *filp = fd_file(f);
    long error = do_vfs_ioctl(filp, fdnum, cmd, arg);
    if (error == -ENOIOCTLCMD)
        error = vfs_ioctl(filp, cmd, arg);
    // The reference is held until here, so the file outlives both attempts even if another thread
    // closes the descriptor meanwhile.
    fdput(f);
    return error;
}

// ---- Extent maps ----------------------------------------------------------------------------------

int fiemap_prep(inode *inode, fiemap_extent_info *fieinfo, u64 start, u64 *len, u32 supported_flags)
{
    u64 maxbytes = u64(inode->i_sb->s_maxbytes);
    if (*len == 0)
        return -EINVAL;
    if (start >= maxbytes)
        return -EFBIG;
    // Testing *len against maxbytes first keeps the subtraction from wrapping. With maxbytes 1000,
    // start 900 and length 200, 800 is below 900, so the length becomes 100.
    if (*len > maxbytes || (maxbytes - *len) < start)
        *len = maxbytes - start;
    // Sync is handled below for every file system, so it is accepted whether or not the caller
    // listed it.
    supported_flags = (supported_flags & EXTENT_MAP_FLAGS_COMPAT) | EXTENT_MAP_FLAG_SYNC;
    u32 incompat = fieinfo->fi_flags & ~supported_flags;
    if (incompat) {
        fieinfo->fi_flags = incompat;
        return -EBADR;
    }
    // Writes back the whole file, not just the requested range, before the file system looks up
    // its extents.
    if (fieinfo->fi_flags & EXTENT_MAP_FLAG_SYNC)
        return filemap_write_and_wait_range(inode->i_mapping, 0, 0x7fffffffffffffffLL);
    return 0;
}

// Reports one extent. 0 asks for the next one, 1 tells the file system to stop, and a negative
// value is an error.
int fiemap_fill_next_extent(fiemap_extent_info *fieinfo, u64 logical, u64 phys, u64 len, u32 flags)
{
    // With no room for extents the caller only wants their number, so nothing is copied and only
    // the last extent stops the walk.
    if (fieinfo->fi_extents_max == 0) {
        fieinfo->fi_extents_mapped++;
        return (flags & EXTENT_LAST) ? 1 : 0;
    }
    if (fieinfo->fi_extents_mapped >= fieinfo->fi_extents_max)
        return 1;
    // The specific flags imply broader ones, so a reader that knows just the broad flag still sees
    // that the address or data cannot be used directly.
    if (flags & EXTENT_DELALLOC)
        flags |= EXTENT_UNKNOWN;
    if (flags & EXTENT_DATA_ENCRYPTED)
        flags |= EXTENT_ENCODED;
    if (flags & (EXTENT_DATA_INLINE | EXTENT_DATA_TAIL))
        flags |= EXTENT_NOT_ALIGNED;
    extent_map_entry extent = {};
    extent.fe_logical = logical;
    extent.fe_physical = phys;
    extent.fe_length = len;
    extent.fe_flags = flags;
    if (copy_to_user(fieinfo->fi_extents_start + fieinfo->fi_extents_mapped, &extent, sizeof extent))
        return -EFAULT;
    fieinfo->fi_extents_mapped++;
    // Stops as soon as the array is full: with room for 2, the first extent returns 0 and the
    // second 1, unless the first is already the last.
    return (fieinfo->fi_extents_mapped == fieinfo->fi_extents_max || (flags & EXTENT_LAST)) ? 1 : 0;
}

} // namespace vorel
