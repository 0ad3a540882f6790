// File handles: name_to_handle_at encodes an opaque handle of a file through its file system's
// export operations, open_by_handle_at decodes one on the mount of an anchor and opens it,
// after checking that the caller may reach the file from the anchor.
#include <asm/ptrace.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/fs.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/exportfs.h>
#include <vorel/pidfs.h>
#include <vorel/proc_ns.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fs_struct.h>
#include <vorel/mnt_namespace.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>

#include "mount.h"

namespace vorel {

namespace {

// Converts between user-space handle records and paths, in both directions. A record is a header
// followed by handle_bytes of payload, so each direction copies and checks the header before it
// sizes a kernel buffer from it. Encoding resolves a name, lets the file system fill the buffer
// and returns it with the mount id, even when all it can report is the size needed. Decoding pins
// an anchor path, lets may_decode_fh record the required checks in a context, and hands that
// context to vfs_dentry_acceptable through the decoder. Connectable and directory bits travel in
// handle_type from one call to the other.
constexpr unsigned int NAME_TO_HANDLE_FLAGS =
    AT_SYMLINK_FOLLOW | AT_EMPTY_PATH_OK | HANDLE_FLAG_UNIQUE_MOUNT_ID | HANDLE_FLAG_CONNECTABLE | HANDLE_FLAG_FID;

// An identifier-only handle needs an encoder (or none at all: the generic identifier); any other
// a decoder, and a connectable one a parent decoder too.
bool can_encode(const export_ops *nop, int fh_flags)
{
    if (fh_flags & EXPORT_FH_FID)
        return !nop || nop->encode_fh;
    return nop && nop->fh_to_dentry && (!(fh_flags & EXPORT_FH_CONNECTABLE) || nop->fh_to_parent);
}

// The user's handle_bytes is the capacity on entry and the size used or needed on return. A caller
// can therefore pass 0, get -EOVERFLOW with the size, and retry.
long do_sys_name_to_handle(const path *path, file_handle_record *ufh, void *mnt_id, bool unique_mntid, int fh_flags)
{
    if (!can_encode(path->dentry->d_sb->s_export_op, fh_flags))
        return -EOPNOTSUPP;
    // A handle that must reconnect to a path needs a dentry connected to the tree.
    if ((fh_flags & EXPORT_FH_CONNECTABLE) && WARN_ON_ONCE(path->dentry->d_flags & DF_DISCONNECTED))
        return -EINVAL;
    file_handle_record f_handle;
    if (copy_from_user(&f_handle, ufh, sizeof f_handle))
        return -EFAULT;
    if (f_handle.handle_bytes > MAX_HANDLE_SZ)
        return -EINVAL;
    // Zeroed memory, so payload bytes that an encoder leaves unwritten cannot carry old kernel
    // data to the user.
    auto *handle = static_cast<file_handle_record *>(kzalloc(sizeof(file_handle_record) + f_handle.handle_bytes,
                                                             GFP_KERNEL));
    if (!handle)
        return -ENOMEM;
    // The encoder counts in four-byte words and the capacity is rounded down: 10 bytes offer it 2
    // words, or 8 bytes.
    int handle_dwords = int(f_handle.handle_bytes >> 2);
    int retval = exportfs_encode_fh(path->dentry, reinterpret_cast<fid *>(handle->f_handle), &handle_dwords,
                                    fh_flags);
    handle->handle_type = retval;
    u32 handle_bytes = u32(handle_dwords) * 4;
    handle->handle_bytes = handle_bytes;
    long ret;
    if (handle_bytes > f_handle.handle_bytes || retval == FILEID_INVALID || retval < 0) {
        // The header alone goes back: the caller learns the size needed.
        if (handle_bytes > f_handle.handle_bytes || retval == FILEID_INVALID || retval == -ENOSPC)
            ret = -EOVERFLOW;
        else
            ret = retval;
        // Clears the local copy length alone; handle->handle_bytes keeps the needed size and is
        // still copied out with the header.
        handle_bytes = 0;
    } else {
        ret = 0;
        if (fh_flags & EXPORT_FH_CONNECTABLE) {
            // These bits let handle_to_path repeat the subtree and directory constraints when the
            // handle comes back.
            handle->handle_type |= HANDLE_TYPE_CONNECTABLE;
            if (d_is_dir(path->dentry))
                handle->handle_type |= HANDLE_TYPE_DIR;
        }
    }
    mount *m = real_mount(path->mnt);
    bool fault;
    // The flag also fixes the width written through mnt_id: eight bytes for the unique id, four
    // for the ordinary one.
    if (unique_mntid) {
        u64 id = m->mnt_id_unique;
        fault = copy_to_user(mnt_id, &id, sizeof id);
    } else {
        s32 id = m->mnt_id;
        fault = copy_to_user(mnt_id, &id, sizeof id);
    }
    // The mount id and header go out after an overflow too; a failed copy replaces whatever result
    // was set before.
    if (fault || copy_to_user(ufh, handle, sizeof(file_handle_record) + handle_bytes))
        ret = -EFAULT;
    kfree(handle);
    return ret;
}

// The anchor of open_by_handle_at: a descriptor's path, the working directory, or the root of
// the pid or the namespace file system for their two special descriptors.
int get_path_anchor(int fd, path *root)
{
    if (fd >= 0) {
        ::vorel::fd f = fdget(unsigned(fd));
        if (fd_empty(f))
            return -EBADF;
        *root = fd_file(f)->f_path;
        // Takes the path's own reference before fdput, since the descriptor's file may go away
        // afterwards.
        path_get(root);
        fdput(f);
        return 0;
    }
    if (fd == AT_FDCWD) {
        get_fs_pwd(current->fs, root);
        return 0;
    }
    if (fd == FD_PIDFS_ROOT) {
        pidfs_get_root(root);
        return 0;
    }
    if (fd == FD_NSFS_ROOT) {
        nsfs_get_root(root);
        return 0;
    }
    // No reference is held on failure, so handle_to_path returns at once instead of going through
    // its path_put.
    return -EBADF;
}

// Returns 0 or a negative error and leaves the checks due in ctx. Flags left at zero mean that
// vfs_dentry_acceptable takes any dentry.
int may_decode_fh(handle_to_path_ctx *ctx, unsigned int o_flags)
{
    path *root = &ctx->root;
    const export_ops *eops = root->mnt->mnt_sb->s_export_op;
    // A file system with its own permission hook decides alone; none of the capability rules below
    // apply.
    if (eops && eops->permission)
        return eops->permission(ctx, o_flags);
    // The old model: reading and searching any file reaches every file.
    if (capable(CAP_DAC_READ_SEARCH))
        return 0;
    // The weaker grants below cover directories alone, so the open must ask for one.
    if (!(o_flags & O_DIRECTORY))
        return -EPERM;
    if (ns_capable(root->mnt->mnt_sb->s_user_ns, CAP_SYS_ADMIN)) {
        ctx->flags = HANDLE_CHECK_PERMS;
    } else if (is_mounted(root->mnt) && ns_capable(real_mount(root->mnt)->mnt_ns->user_ns, CAP_SYS_ADMIN) &&
               !has_locked_children(real_mount(root->mnt), root->dentry)) {
        ctx->flags = HANDLE_CHECK_PERMS | HANDLE_CHECK_SUBTREE;
    } else {
        return -EPERM;
    }
    // Needed as well because vfs_dentry_acceptable judges inode ownership against the caller's
    // current user namespace.
    if (!ns_capable(current_user_ns(), CAP_DAC_READ_SEARCH))
        return -EPERM;
    ctx->fh_flags |= EXPORT_FH_DIR_ONLY;
    return 0;
}

// On success out holds a mount and a dentry reference that the caller must put; on failure it is
// left untouched.
int handle_to_path(int mountdirfd, file_handle_record *ufh, path *out, unsigned int o_flags)
{
    file_handle_record f_handle;
    if (copy_from_user(&f_handle, ufh, sizeof f_handle))
        return -EFAULT;
    if (!f_handle.handle_bytes || f_handle.handle_bytes > MAX_HANDLE_SZ)
        return -EINVAL;
    // Unknown flag bits are refused here, before they could be masked off unnoticed further down.
    if (f_handle.handle_type < 0 || (u32(f_handle.handle_type) & HANDLE_TYPE_FLAGS_MASK & ~u32(HANDLE_TYPE_CONNECTABLE | HANDLE_TYPE_DIR)))
        return -EINVAL;
    handle_to_path_ctx ctx = {};
    int retval = get_path_anchor(mountdirfd, &ctx.root);
    if (retval)
        return retval;
    retval = may_decode_fh(&ctx, o_flags);
    if (retval)
        goto out_path;
    {
        auto *handle = static_cast<file_handle_record *>(kmalloc(sizeof(file_handle_record) + f_handle.handle_bytes,
                                                                 GFP_KERNEL));
        if (!handle) {
            retval = -ENOMEM;
            goto out_path;
        }
        *handle = f_handle;
        // Reads the payload alone. The header comes from the copy already checked, so a user
        // changing it meanwhile cannot alter the length.
        if (copy_from_user(handle->f_handle, ufh->f_handle, f_handle.handle_bytes)) {
            retval = -EFAULT;
            kfree(handle);
            goto out_path;
        }
        // A connectable handle must lie below the anchor even for a fully capable caller, whose
        // flags were zero until now.
        if (u32(handle->handle_type) & HANDLE_TYPE_CONNECTABLE) {
            ctx.fh_flags |= EXPORT_FH_CONNECTABLE;
            ctx.flags |= HANDLE_CHECK_SUBTREE;
        }
        if (u32(handle->handle_type) & HANDLE_TYPE_DIR)
            ctx.fh_flags |= EXPORT_FH_DIR_ONLY;
        // The file system never sees the flag bits.
        handle->handle_type = s32(u32(handle->handle_type) & ~HANDLE_TYPE_FLAGS_MASK);
        dentry *d = exportfs_decode_fh_raw(ctx.root.mnt, reinterpret_cast<fid *>(handle->f_handle),
                                           int(handle->handle_bytes >> 2), handle->handle_type, ctx.fh_flags,
                                           vfs_dentry_acceptable, &ctx);
        kfree(handle);
        if (IS_ERR_OR_NULL(d)) {
            // Decoding failures other than lack of memory, including a null result, collapse into
            // -ESTALE.
            retval = (d == ERR_PTR<dentry>(-ENOMEM)) ? -ENOMEM : -ESTALE;
            goto out_path;
        }
        // The decoded dentry's reference moves to out, while the mount needs a new one because the
        // anchor is put below in every case.
        out->mnt = mntget(ctx.root.mnt);
        out->dentry = d;
        retval = 0;
    }
out_path:
    path_put(&ctx.root);
    return retval;
}

} // namespace

// Decoder callback: 1 accepts the candidate dentry, 0 rejects it. It walks from the candidate up
// to the anchor or the tree's root and demands privilege over each inode on the way.
int vfs_dentry_acceptable(void *context, dentry *dentry)
{
    auto *ctx = static_cast<handle_to_path_ctx *>(context);
    user_namespace *user_ns = current_user_ns();
    struct dentry *root = ctx->root.dentry;
    if (!root || !ctx->flags)
        return 1;
    mnt_idmap *idmap = ctx->root.mnt->mnt_idmap;
    if (!privileged_wrt_inode_uidgid(user_ns, idmap, dentry->d_inode))
        return 0;
    // Without the rename lock: a rename meanwhile can make this approximation err either way.
    struct dentry *d = dget(dentry);
    while (d != root && !IS_ROOT(d)) {
        // The parent is pinned before the child is dropped, so the walk holds a reference at each
        // step.
        struct dentry *parent = dget_parent(d);
        if (!privileged_wrt_inode_uidgid(user_ns, idmap, parent->d_inode)) {
            dput(d);
            dput(parent);
            return 0;
        }
        dput(d);
        d = parent;
    }
    // Without the subtree check, ending at the tree's root is acceptable; with it, the walk must
    // have met the anchor.
    int retval = (!(ctx->flags & HANDLE_CHECK_SUBTREE) || d == root) ? 1 : 0;
    if (ctx->fh_flags & EXPORT_FH_DIR_ONLY)
        WARN_ON_ONCE(d != root && d != root->d_sb->s_root);
    dput(d);
    return retval;
}

// r3 directory descriptor, r4 path, r5 handle record, r6 mount id, r7 flags.
long sys_name_to_handle_at(const pt_regs *regs)
{
    int dfd = int(regs->gpr[3]);
    auto *name = reinterpret_cast<const char *>(regs->gpr[4]);
    auto *handle = reinterpret_cast<file_handle_record *>(regs->gpr[5]);
    auto *mnt_id = reinterpret_cast<void *>(regs->gpr[6]);
    unsigned int flag = unsigned(regs->gpr[7]);
    if (flag & ~NAME_TO_HANDLE_FLAGS)
        return -EINVAL;
    // Connectable excludes both the identifier-only form, which needs no decoder, and the empty
    // path.
    if ((flag & HANDLE_FLAG_CONNECTABLE) && (flag & (HANDLE_FLAG_FID | AT_EMPTY_PATH_OK)))
        return -EINVAL;
    int fh_flags = 0;
    if (flag & HANDLE_FLAG_FID)
        fh_flags = EXPORT_FH_FID;
    else if (flag & HANDLE_FLAG_CONNECTABLE)
        fh_flags = EXPORT_FH_CONNECTABLE;
    unsigned int lookup_flags = (flag & AT_SYMLINK_FOLLOW) ? LK_FOLLOW : 0;
    if (flag & AT_EMPTY_PATH_OK)
        lookup_flags |= LK_EMPTY;
    path p;
    long err = user_path_at(dfd, name, lookup_flags, &p);
    if (!err) {
        err = do_sys_name_to_handle(&p, handle, mnt_id, flag & HANDLE_FLAG_UNIQUE_MOUNT_ID, fh_flags);
        path_put(&p);
    }
    return err;
}

// r3 mount directory descriptor, r4 handle record, r5 open flags.
long sys_open_by_handle_at(const pt_regs *regs)
{
    int mountdirfd = int(regs->gpr[3]);
    auto *ufh = reinterpret_cast<file_handle_record *>(regs->gpr[4]);
    unsigned int open_flag = unsigned(regs->gpr[5]);
    path p;
    int retval = handle_to_path(mountdirfd, ufh, &p, open_flag);
    if (retval)
        return retval;
    // The descriptor is reserved before the open, so running out of descriptors leaves no opened
    // file to undo.
    int fd = get_unused_fd_flags(open_flag);
    if (fd < 0) {
        path_put(&p);
        return fd;
    }
    const export_ops *eops = p.mnt->mnt_sb->s_export_op;
    // The empty name opens the decoded path itself, with no further component to look up.
    struct file *file = (eops && eops->open) ? eops->open(&p, open_flag) : file_open_root(&p, "", int(open_flag), 0);
    path_put(&p);
    if (IS_ERR(file)) {
        put_unused_fd(unsigned(fd));
        return PTR_ERR(file);
    }
    // Comes last: from here on other threads sharing the table can use or close the file.
    fd_install(unsigned(fd), file);
    return fd;
}

} // namespace vorel
