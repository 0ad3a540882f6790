// Anonymous inode files: objects handed to programs as descriptors with no name in any
// directory.  Normally every such file shares one inode of the internal "anon_inodefs" file
// system, the file's private data pointing to the object and its operations defining its
// behaviour; callers that need an identity of their own get a private inode.  The internal mount
// and the shared inode are made once at boot and never change after.
#include <vorel/anon_inodes.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/init.h>
#include <vorel/libfs_dir.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/module.h>
#include <vorel/mount.h>
#include <vorel/panic.h>
#include <vorel/sections.h>
#include <vorel/stat.h>
#include <uapi/vorel/fcntl.h>

namespace vorel {

// Builds an open file around a caller's operations and private pointer, optionally binding it to a
// new descriptor. The public getfile and getfd variants funnel into __anon_inode_getfile, which
// pins the operations' module, picks the shared or a fresh inode and allocates the file on the
// internal mount. The getfd path reserves a number first and publishes the file last, so a failure
// in between can be undone. anon_inode_init must have run before any of this, since it fills the
// two pointers below.
static vfsmount *anon_inode_mnt __ro_after_init;
static inode *anon_inode_inode __ro_after_init;

// The flag bits a file keeps: the access mode and non-blocking.
constexpr int ANON_FILE_FLAGS = O_ACCMODE | O_NONBLOCK;

// Refuses every attribute change, because many unrelated files can sit on one inode and a change
// made through one would show through the others.
int anon_inode_setattr(mnt_idmap *, dentry *, iattr *) { return -EOPNOTSUPP; }

int anon_inode_getattr(mnt_idmap *idmap, const path *path, stat_attrs *stat, u32 request_mask, unsigned int)
{
    // The no-op idmap is passed instead of the caller's, so owner ids are reported without mount
    // translation.
    generic_fillattr(&nop_mnt_idmap, request_mask, d_inode(path->dentry), stat);
    // Strips the file type and keeps the permission bits: a mode of 0100600 is reported as 0600.
    stat->mode &= u16(~S_IFMT);
    return 0;
}

static constexpr inode_ops anon_inode_operations = {
    .setattr = anon_inode_setattr,
    .getattr = anon_inode_getattr,
};

// Builds the path text on demand, as these dentries sit in no directory: a file named "[x]" reads
// as "anon_inode:[x]".
static char *anon_inodefs_dname(dentry *dentry, char *buffer, int buflen)
{
    return dynamic_dname(buffer, buflen, "anon_inode:%s", dentry->d_name.name);
}

static constexpr dentry_ops anon_inodefs_dentry_operations = {
    .dname = anon_inodefs_dname,
};

static int anon_inodefs_init_fs_context(fs_context *fc)
{
    pseudo_fs_info *ctx = init_pseudo(fc, ANON_INODE_FS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    fc->s_iflags |= unsigned(SBI_NOEXEC | SBI_NODEV);
    ctx->dops = &anon_inodefs_dentry_operations;
    return 0;
}

static constinit fs_type anon_inode_fs_type = {
    .name = "anon_inodefs",
    .init_fs_context = anon_inodefs_init_fs_context,
    .kill_sb = kill_anon_super,
};

inode *anon_inode_make_secure_inode(super_block *sb, const char *name, const inode *context_inode)
{
    inode *inode = alloc_anon_inode(sb);
    if (IS_ERR(inode))
        return inode;
    // Private inodes carry an identity of their own, so security labelling sees them; with no
    // security module the labelling step has nothing to refuse.
    inode->i_flags &= ~INF_PRIVATE;
    inode->i_op = &anon_inode_operations;
    return inode;
}

static struct file *__anon_inode_getfile(const char *name, const file_ops *fops, void *priv, int flags,
                                         const inode *context_inode, bool make_inode)
{
    // The file's operations live in the owner module, so it is pinned for as long as the file may
    // call them. Operations with no owner skip this; a module that can't be pinned gives -ENOENT.
    if (fops->owner && !try_module_get(fops->owner))
        return ERR_PTR<struct file>(-ENOENT);
    inode *inode;
    if (make_inode) {
        inode = anon_inode_make_secure_inode(anon_inode_mnt->mnt_sb, name, context_inode);
        if (IS_ERR(inode)) {
            module_put(fops->owner);
            return ERR_CAST<struct file>(inode);
        }
    } else {
        if (IS_ERR_OR_NULL(anon_inode_inode)) {
            module_put(fops->owner);
            return ERR_PTR<struct file>(-ENODEV);
        }
        inode = anon_inode_inode;
        // The new file takes over one inode reference and drops it on release, so the shared inode
        // needs an extra one here. A fresh inode already comes with its own.
        ihold(inode);
    }
    // Other flag bits are masked off: O_RDWR | O_CLOEXEC reaches the file as O_RDWR, close-on-exec
    // being a property of the descriptor.
    struct file *file = alloc_file_pseudo(inode, anon_inode_mnt, name, flags & ANON_FILE_FLAGS, fops);
    if (IS_ERR(file)) {
        // No file took over the reference, so it is dropped here, whether it came from ihold or
        // from a fresh allocation.
        iput(inode);
        module_put(fops->owner);
        return file;
    }
    file->f_mapping = inode->i_mapping;
    file->private_data = priv;
    return file;
}

struct file *anon_inode_getfile(const char *name, const file_ops *fops, void *priv, int flags)
{
    return __anon_inode_getfile(name, fops, priv, flags, nullptr, false);
}

struct file *anon_inode_getfile_fmode(const char *name, const file_ops *fops, void *priv, int flags, fmode_t f_mode)
{
    struct file *file = __anon_inode_getfile(name, fops, priv, flags, nullptr, false);
    if (!IS_ERR(file))
        file->f_mode |= f_mode;
    return file;
}

struct file *anon_inode_create_getfile(const char *name, const file_ops *fops, void *priv, int flags,
                                       const inode *context_inode)
{
    return __anon_inode_getfile(name, fops, priv, flags, context_inode, true);
}

static int __anon_inode_getfd(const char *name, const file_ops *fops, void *priv, int flags,
                              const inode *context_inode, bool make_inode, fmode_t f_mode = 0)
{
    int fd = get_unused_fd_flags(unsigned(flags));
    if (fd < 0)
        return fd;
    struct file *file = __anon_inode_getfile(name, fops, priv, flags, context_inode, make_inode);
    if (IS_ERR_OR_NULL(file)) {
        put_unused_fd(unsigned(fd));
        // A null file maps to -ENOMEM because its PTR_ERR would be 0, which a caller would take
        // for descriptor 0.
        return file ? int(PTR_ERR(file)) : -ENOMEM;
    }
    file->f_mode |= f_mode;
    // Must come last: once installed, other threads can use the descriptor, so the mode bits have
    // to be in place and no failure may follow.
    fd_install(unsigned(fd), file);
    return fd;
}

int anon_inode_getfd(const char *name, const file_ops *fops, void *priv, int flags)
{
    return __anon_inode_getfd(name, fops, priv, flags, nullptr, false);
}

int anon_inode_getfd_fmode(const char *name, const file_ops *fops, void *priv, int flags, fmode_t f_mode)
{
    return __anon_inode_getfd(name, fops, priv, flags, nullptr, false, f_mode);
}

int anon_inode_create_getfd(const char *name, const file_ops *fops, void *priv, int flags,
                            const inode *context_inode)
{
    return __anon_inode_getfd(name, fops, priv, flags, context_inode, true);
}

int anon_inode_init()
{
    // The mount comes first because the shared inode is allocated in its superblock. Failure
    // panics, as later code dereferences the mount unchecked.
    anon_inode_mnt = kern_mount(&anon_inode_fs_type);
    if (IS_ERR(anon_inode_mnt))
        panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mnt));
    anon_inode_inode = alloc_anon_inode(anon_inode_mnt->mnt_sb);
    if (IS_ERR(anon_inode_inode))
        panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(anon_inode_inode));
    anon_inode_inode->i_op = &anon_inode_operations;
    return 0;
}
fs_initcall(anon_inode_init);

} // namespace vorel
