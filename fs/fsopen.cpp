// The context file of the descriptor mount calls: its log read one message at a time, its
// release, the contexts of fsopen and fspick, the configuration commands applied to the context
// a file holds (set a parameter, create, create exclusively, reconfigure) with their argument
// rules, fsmount's detached mount of a created context with the path file that holds it (or the
// file of a new mount namespace around it), and the fsconfig and fsmount calls on descriptors.
#include <vorel/anon_inodes.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/fsopen.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/proc_ns.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <asm/ptrace.h>
#include <uapi/vorel/fcntl.h>

#include "mount.h"

namespace vorel {

// Carries a file-system context from its creation to a mount through a descriptor. fsopen or
// fspick builds an fs_context with a message log and stores it in a file's private_data; fsconfig
// then fills it and runs a command, and fsmount turns the created tree into a mount. The phase
// field enforces this order: parameters are accepted in the two PARAMS phases, a successful create
// leads to AWAITING_MOUNT, and a failed vfs_get_tree or reconfiguration leaves FAILED. uapi_mutex
// serialises log reads, configuration and mounting, and the file owns the context until its
// release.
static ssize_t fscontext_read(struct file *file, char *ubuf, size_t len, loff_t *)
{
    auto *fc = static_cast<fs_context *>(file->private_data);
    fs_context_log *log = fc->log.log;
    constexpr unsigned logsize = ARRAY_SIZE(log->buffer);
    int ret = mutex_lock_interruptible(&fc->uapi_mutex);
    if (ret < 0)
        return ret;
    if (log->head == log->tail) {
        mutex_unlock(&fc->uapi_mutex);
        return -ENODATA;
    }
    // The tail is masked on use rather than wrapped, which needs a power of two as log size: with
    // 8 slots, tail 10 reads slot 2.
    unsigned index = log->tail & (logsize - 1);
    char *p = log->buffer[index];
    size_t n = strlen(p);
    // A buffer that is too short is refused before the message leaves the log, so a later read
    // with a larger one still gets it whole.
    if (n > len) {
        mutex_unlock(&fc->uapi_mutex);
        return -EMSGSIZE;
    }
    log->buffer[index] = nullptr;
    // A set bit means the string was allocated for the log and is now this call's to free; for
    // slot 2 the bit is 0x04. It is cleared with the slot, so that a later message there does not
    // inherit it.
    bool need_free = log->need_free & (1u << index);
    log->need_free &= u8(~(1u << index));
    log->tail++;
    mutex_unlock(&fc->uapi_mutex);

    // The message is already off the log, so the copy, which may fault and sleep, runs without the
    // mutex. A failed copy has still consumed the message.
    ret = -EFAULT;
    if (copy_to_user(ubuf, p, n) == 0)
        ret = int(n);
    if (need_free)
        kfree(p);
    return ret;
}

static int fscontext_release(inode *, struct file *file)
{
    auto *fc = static_cast<fs_context *>(file->private_data);
    if (fc) {
        file->private_data = nullptr;
        put_fs_context(fc);
    }
    return 0;
}

const file_ops fscontext_fops = {
    .read = fscontext_read,
    .release = fscontext_release,
};

// Zeroed memory makes head equal tail, which fscontext_read takes as an empty log. The single
// usage count belongs to the context; on failure the context is left unchanged for the caller to
// put.
int fscontext_alloc_log(fs_context *fc)
{
    auto *log = static_cast<fs_context_log *>(kzalloc(sizeof(fs_context_log), GFP_KERNEL));
    if (!log)
        return -ENOMEM;
    atomic_set(&log->usage, 1);
    log->owner = fc->fs_type->owner;
    fc->log.log = log;
    return 0;
}

// Returns a context ready for parameters, or an ERR_PTR. Permission and flags are checked before
// the user's string is read.
fs_context *fscontext_create(const char *type_name, unsigned int flags)
{
    if (!may_mount())
        return static_cast<fs_context *>(ERR_PTR(-EPERM));
    if (flags & ~FSOPEN_CLOEXEC)
        return static_cast<fs_context *>(ERR_PTR(-EINVAL));
    char *name = strndup_user(type_name, PATH_MAX);
    // The error is encoded in the pointer value itself, so a cast passes it on.
    if (IS_ERR(name))
        return reinterpret_cast<fs_context *>(name);
    struct fs_type *type = get_fs_type(name);
    kfree(name);
    if (!type)
        return static_cast<fs_context *>(ERR_PTR(-ENODEV));
    fs_context *fc = fs_context_for_mount(type, 0);
    // Ends the reference from get_fs_type, whether or not a context was made.
    put_filesystem(type);
    if (IS_ERR(fc))
        return fc;
    fc->phase = FS_CONTEXT_CREATE_PARAMS;
    int ret = fscontext_alloc_log(fc);
    if (ret) {
        put_fs_context(fc);
        return static_cast<fs_context *>(ERR_PTR(ret));
    }
    return fc;
}

fs_context *fscontext_pick(int dfd, const char *path_name, unsigned int flags)
{
    if (!may_mount())
        return static_cast<fs_context *>(ERR_PTR(-EPERM));
    if (flags & ~(FSPICK_CLOEXEC | FSPICK_SYMLINK_NOFOLLOW | FSPICK_NO_AUTOMOUNT | FSPICK_EMPTY_PATH))
        return static_cast<fs_context *>(ERR_PTR(-EINVAL));
    // Following symlinks and triggering automounts are the defaults, which two of the flags take
    // away; FSPICK_EMPTY_PATH adds a permission instead.
    unsigned int lookup_flags = LK_FOLLOW | LK_AUTOMOUNT;
    if (flags & FSPICK_SYMLINK_NOFOLLOW)
        lookup_flags &= ~LK_FOLLOW;
    if (flags & FSPICK_NO_AUTOMOUNT)
        lookup_flags &= ~LK_AUTOMOUNT;
    if (flags & FSPICK_EMPTY_PATH)
        lookup_flags |= LK_EMPTY;
    path target;
    int ret = user_path_at(dfd, path_name, lookup_flags, &target);
    if (ret < 0)
        return static_cast<fs_context *>(ERR_PTR(ret));
    fs_context *fc;
    // A reconfiguration acts on the whole super block, so the path must name the root of its mount
    // and not a directory further down.
    if (target.mnt->mnt_root != target.dentry) {
        fc = static_cast<fs_context *>(ERR_PTR(-EINVAL));
    } else {
        fc = fs_context_for_reconfigure(target.dentry, 0, 0);
        if (!IS_ERR(fc)) {
            fc->phase = FS_CONTEXT_RECONF_PARAMS;
            ret = fscontext_alloc_log(fc);
            if (ret) {
                put_fs_context(fc);
                fc = static_cast<fs_context *>(ERR_PTR(ret));
            }
        }
    }
    path_put(&target);
    return fc;
}

// Create: the super block, or with exclusive a new one only.
static int vfs_cmd_create(fs_context *fc, bool exclusive)
{
    // Creation starts from CREATE_PARAMS alone. A missing capability returns before the phase
    // changes, so the context stays usable, whereas a failure of vfs_get_tree marks it FAILED.
    if (fc->phase != FS_CONTEXT_CREATE_PARAMS)
        return -EBUSY;
    if (!mount_capable(fc))
        return -EPERM;
    fc->phase = FS_CONTEXT_CREATING;
    fc->exclusive = exclusive;
    int ret = vfs_get_tree(fc);
    if (ret) {
        fc->phase = FS_CONTEXT_FAILED;
        return ret;
    }
    super_block *sb = fc->root->d_sb;
    // vfs_get_tree returns with s_umount held for writing. It is released here, since the wait for
    // fsmount has no time limit.
    up_write(&sb->s_umount);
    fc->phase = FS_CONTEXT_AWAITING_MOUNT;
    return 0;
}

static int vfs_cmd_reconfigure(fs_context *fc)
{
    if (fc->phase != FS_CONTEXT_RECONF_PARAMS)
        return -EBUSY;
    fc->phase = FS_CONTEXT_RECONFIGURING;
    super_block *sb = fc->root->d_sb;
    // The capability is checked in the user namespace that owns the super block. Unlike in
    // vfs_cmd_create, the phase has already moved on, so a refusal ends in FAILED.
    if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
        fc->phase = FS_CONTEXT_FAILED;
        return -EPERM;
    }
    down_write(&sb->s_umount);
    int ret = reconfigure_super(fc);
    up_write(&sb->s_umount);
    if (ret) {
        fc->phase = FS_CONTEXT_FAILED;
        return ret;
    }
    vfs_clean_context(fc);
    return 0;
}

// The caller holds uapi_mutex, on which the phase checks and changes rely. The default case sees
// just the parameter commands, as fsconfig_check_args has already refused unknown ones.
static int vfs_fsconfig_locked(fs_context *fc, unsigned int cmd, fs_parameter *param)
{
    int ret = finish_clean_context(fc);
    if (ret)
        return ret;
    switch (cmd) {
    case FSCONFIG_CMD_CREATE:
        return vfs_cmd_create(fc, false);
    case FSCONFIG_CMD_CREATE_EXCL:
        return vfs_cmd_create(fc, true);
    case FSCONFIG_CMD_RECONFIGURE:
        return vfs_cmd_reconfigure(fc);
    default:
        if (fc->phase != FS_CONTEXT_CREATE_PARAMS && fc->phase != FS_CONTEXT_RECONF_PARAMS)
            return -EBUSY;
        return vfs_parse_fs_param(fc, param);
    }
}

// The rules on the arguments of each command: 0, -EINVAL, or -EOPNOTSUPP for an unknown one.
static int fsconfig_check_args(unsigned int cmd, const char *key, const void *value, int aux)
{
    switch (cmd) {
    case FSCONFIG_SET_FLAG:
        if (!key || value || aux)
            return -EINVAL;
        return 0;
    case FSCONFIG_SET_STRING:
        if (!key || !value || aux)
            return -EINVAL;
        return 0;
    case FSCONFIG_SET_BINARY:
        // Here aux is the length of the value, from 1 byte to 1048576.
        if (!key || !value || aux <= 0 || aux > 1024 * 1024)
            return -EINVAL;
        return 0;
    case FSCONFIG_SET_PATH:
    case FSCONFIG_SET_PATH_EMPTY:
        // Here aux is the directory the path starts from. AT_FDCWD is negative, so it needs an
        // exemption from the sign test.
        if (!key || !value || (aux != AT_FDCWD && aux < 0))
            return -EINVAL;
        return 0;
    case FSCONFIG_SET_FD:
        // The descriptor travels in aux, so a value pointer is refused.
        if (!key || value || aux < 0)
            return -EINVAL;
        return 0;
    case FSCONFIG_CMD_CREATE:
    case FSCONFIG_CMD_RECONFIGURE:
    case FSCONFIG_CMD_CREATE_EXCL:
        if (key || value || aux)
            return -EINVAL;
        return 0;
    default:
        return -EOPNOTSUPP;
    }
}

// Copies the user's arguments into kernel memory before taking uapi_mutex, applies them under it,
// then releases what is left in param. Argument errors win over a bad descriptor: an unknown
// command on a closed one gives -EOPNOTSUPP, not -EBADF.
long vfs_fsconfig(struct file *file, unsigned int cmd, const char *ukey, const void *uvalue, int aux)
{
    int ret = fsconfig_check_args(cmd, ukey, uvalue, aux);
    if (ret)
        return ret;
    if (!file)
        return -EBADF;
    // This comparison is what shows that private_data points to an fs_context; the cast below
    // depends on it.
    if (file->f_op != &fscontext_fops)
        return -EINVAL;
    auto *fc = static_cast<fs_context *>(file->private_data);

    fs_parameter param = {};
    param.type = fs_value_is_undefined;
    if (ukey) {
        // The limit counts the terminator, so a key has at most 255 characters.
        char *key = strndup_user(ukey, 256);
        if (IS_ERR(key))
            return PTR_ERR(key);
        param.key = key;
    }
    switch (cmd) {
    case FSCONFIG_SET_FLAG:
        param.type = fs_value_is_flag;
        break;
    case FSCONFIG_SET_STRING:
        param.type = fs_value_is_string;
        param.string = strndup_user(static_cast<const char *>(uvalue), 256);
        if (IS_ERR(param.string)) {
            ret = int(PTR_ERR(param.string));
            // The error pointer is replaced by null, and out_key skips the release of values, as
            // there is none yet.
            param.string = nullptr;
            goto out_key;
        }
        param.size = strlen(param.string);
        break;
    case FSCONFIG_SET_BINARY:
        param.type = fs_value_is_blob;
        param.size = size_t(aux);
        // The copy gets a terminating NUL that size does not count: with aux 4, five bytes are
        // allocated and size is 4.
        param.blob = memdup_user_nul(uvalue, size_t(aux));
        if (IS_ERR(param.blob)) {
            ret = int(PTR_ERR(param.blob));
            param.blob = nullptr;
            goto out_key;
        }
        break;
    case FSCONFIG_SET_PATH_EMPTY:
    case FSCONFIG_SET_PATH:
        param.type = fs_value_is_filename;
        param.name = cmd == FSCONFIG_SET_PATH_EMPTY ? getname_flags(static_cast<const char *>(uvalue), LK_EMPTY)
                                                    : getname(static_cast<const char *>(uvalue));
        if (IS_ERR(param.name)) {
            ret = int(PTR_ERR(param.name));
            param.name = nullptr;
            goto out_key;
        }
        param.dirfd = aux;
        param.size = strlen(param.name->name);
        break;
    case FSCONFIG_SET_FD:
        param.type = fs_value_is_file;
        param.file = fget(unsigned(aux));
        if (!param.file) {
            ret = -EBADF;
            goto out_key;
        }
        param.dirfd = aux;
        break;
    default:
        break;
    }

    // An interrupted wait does not return at once but falls through to the release of the
    // arguments below.
    ret = mutex_lock_interruptible(&fc->uapi_mutex);
    if (ret == 0) {
        ret = vfs_fsconfig_locked(fc, cmd, &param);
        mutex_unlock(&fc->uapi_mutex);
    }

    // Releases the value whether or not the command succeeded. One kfree serves strings and blobs,
    // which relies on both members sharing storage in fs_parameter. The null tests allow for a
    // name or file that was taken out of param.
    switch (cmd) {
    case FSCONFIG_SET_STRING:
    case FSCONFIG_SET_BINARY:
        kfree(param.string);
        break;
    case FSCONFIG_SET_PATH:
    case FSCONFIG_SET_PATH_EMPTY:
        if (param.name)
            putname(param.name);
        break;
    case FSCONFIG_SET_FD:
        if (param.file)
            fput(param.file);
        break;
    default:
        break;
    }
out_key:
    kfree(param.key);
    return ret;
}

// Returns a file whose reference the caller owns, or an ERR_PTR. Flags, permission and attributes
// are checked before the file, so bad flags on a closed descriptor give -EINVAL, not -EBADF.
struct file *vfs_fsmount(struct file *file, unsigned int flags, unsigned int attr_flags)
{
    if (flags & ~(FSMOUNT_CLOEXEC | FSMOUNT_NAMESPACE))
        return ERR_PTR<struct file>(-EINVAL);
    // A mount namespace of its own around the mount is the caller's to administer.
    if (flags & FSMOUNT_NAMESPACE) {
        if (!ns_capable(current_user_ns(), CAP_SYS_ADMIN))
            return ERR_PTR<struct file>(-EPERM);
    } else if (!may_mount()) {
        return ERR_PTR<struct file>(-EPERM);
    }
    if (attr_flags & ~(MOUNT_ATTR__SETTABLE | MOUNT_ATTR_NOSYMFOLLOW))
        return ERR_PTR<struct file>(-EINVAL);
    unsigned int mnt_flags = 0;
    if (attr_flags & MOUNT_ATTR_RDONLY)
        mnt_flags |= MNT_READONLY;
    if (attr_flags & MOUNT_ATTR_NOSUID)
        mnt_flags |= MNT_NOSUID;
    if (attr_flags & MOUNT_ATTR_NODEV)
        mnt_flags |= MNT_NODEV;
    if (attr_flags & MOUNT_ATTR_NOEXEC)
        mnt_flags |= MNT_NOEXEC;
    if (attr_flags & MOUNT_ATTR_NODIRATIME)
        mnt_flags |= MNT_NODIRATIME;
    if (attr_flags & MOUNT_ATTR_NOSYMFOLLOW)
        mnt_flags |= MNT_NOSYMFOLLOW;
    // The atime bits form one value, not independent flags, so NOATIME combined with STRICTATIME
    // reaches the default case and is refused. STRICTATIME sets neither mount flag.
    switch (attr_flags & MOUNT_ATTR__ATIME) {
    case MOUNT_ATTR_STRICTATIME:
        break;
    case MOUNT_ATTR_NOATIME:
        mnt_flags |= MNT_NOATIME;
        break;
    case MOUNT_ATTR_RELATIME:
        mnt_flags |= MNT_RELATIME;
        break;
    default:
        return ERR_PTR<struct file>(-EINVAL);
    }
    if (!file)
        return ERR_PTR<struct file>(-EBADF);
    if (file->f_op != &fscontext_fops)
        return ERR_PTR<struct file>(-EINVAL);
    auto *fc = static_cast<fs_context *>(file->private_data);
    int ret = mutex_lock_interruptible(&fc->uapi_mutex);
    if (ret < 0)
        return ERR_PTR<struct file>(ret);
    struct file *result;
    int new_flags = int(mnt_flags);
    // No root means that no tree has been created yet.
    if (!fc->root) {
        result = ERR_PTR<struct file>(-EINVAL);
    } else if (mount_too_revealing(fc->root->d_sb, &new_flags)) {
        logfc(fc->log.log, "VFS", 'e', "Mount too revealing");
        result = ERR_PTR<struct file>(-EPERM);
    } else if (fc->phase != FS_CONTEXT_AWAITING_MOUNT) {
        // A context from fspick has a root as well, so the phase is what keeps it from being
        // mounted here.
        result = ERR_PTR<struct file>(-EBUSY);
    } else {
        if (fc->sb_flags & SBF_MANDLOCK)
            warn_mandlock();
        vfsmount *mnt = vfs_create_mount(fc);
        if (IS_ERR(mnt)) {
            result = ERR_PTR<struct file>(int(PTR_ERR(mnt)));
        } else {
            // mount_too_revealing received new_flags by pointer and may have changed it, so that
            // value is stored rather than mnt_flags. This happens before the mount is put into a
            // namespace or handed out.
            mnt->mnt_flags = new_flags;
            vfs_clean_context(fc);
            if (flags & FSMOUNT_NAMESPACE) {
                // The namespace holds a copy of the mount on a copy of the caller's root; its
                // file is handed out.
                path root = {mnt, mnt->mnt_root};
                mnt_namespace *ns = create_new_namespace(&root, CREATE_NS_CLONE_EXACT);
                // As the namespace has its own copy, the original's reference is dropped whether
                // or not the namespace was created.
                mntput(mnt);
                result = IS_ERR(ns) ? ERR_PTR<struct file>(int(PTR_ERR(ns))) : open_namespace_file(&ns->ns);
                mutex_unlock(&fc->uapi_mutex);
                return result;
            }
            // The anonymous namespace holds the mount's creation reference; the file takes its
            // own references on the root path, and its release dissolves the tree.
            mnt_namespace *ns = mnt_ns_anon_tree(mnt);
            if (IS_ERR(ns)) {
                result = ERR_PTR<struct file>(int(PTR_ERR(ns)));
                // No namespace took over the creation reference, so it is dropped directly. Once
                // mnt_ns_anon_tree has succeeded, a failure has to dissolve the tree instead.
                mntput(mnt);
            } else {
                path root = {mnt, mnt->mnt_root};
                result = dentry_open(&root, O_PATH_ONLY, fc->cred);
                if (IS_ERR(result))
                    dissolve_on_fput(mnt);
                else
                    result->f_mode |= FMODE_NEED_UNMOUNT;
            }
        }
    }
    mutex_unlock(&fc->uapi_mutex);
    return result;
}

// ---- The system calls ----------------------------------------------------------------------------

// The descriptor of a new context file, read-write, close-on-exec when asked; any failure
// puts the context.
static long fscontext_create_fd(fs_context *fc, bool cloexec)
{
    int fd = anon_inode_getfd("[fscontext]", &fscontext_fops, fc, O_RDWR | (cloexec ? O_CLOEXEC : 0));
    if (fd < 0)
        put_fs_context(fc);
    return fd;
}

// The first argument is in gpr 3, as in the PowerPC calling convention. The flags are tested again
// for close-on-exec, which belongs to the descriptor and not to the context.
long sys_fsopen(const pt_regs *regs)
{
    auto *type_name = reinterpret_cast<const char *>(regs->gpr[3]);
    auto flags = unsigned(regs->gpr[4]);
    fs_context *fc = fscontext_create(type_name, flags);
    if (IS_ERR(fc))
        return PTR_ERR(fc);
    return fscontext_create_fd(fc, flags & FSOPEN_CLOEXEC);
}

long sys_fspick(const pt_regs *regs)
{
    int dfd = int(regs->gpr[3]);
    auto *path_name = reinterpret_cast<const char *>(regs->gpr[4]);
    auto flags = unsigned(regs->gpr[5]);
    fs_context *fc = fscontext_pick(dfd, path_name, flags);
    if (IS_ERR(fc))
        return PTR_ERR(fc);
    return fscontext_create_fd(fc, flags & FSPICK_CLOEXEC);
}

long sys_fsconfig(const pt_regs *regs)
{
    int fd_nr = int(regs->gpr[3]);
    auto cmd = unsigned(regs->gpr[4]);
    auto *key = reinterpret_cast<const char *>(regs->gpr[5]);
    auto *value = reinterpret_cast<const void *>(regs->gpr[6]);
    int aux = int(regs->gpr[7]);
    if (fd_nr < 0)
        return -EINVAL;
    // A descriptor that is not open yields a null file, which vfs_fsconfig reports. The reference
    // from fdget keeps the file, and with it the context, alive until the call is done, even if
    // another thread closes the descriptor.
    fd f = fdget(unsigned(fd_nr));
    long ret = vfs_fsconfig(fd_file(f), cmd, key, value, aux);
    fdput(f);
    return ret;
}

long sys_fsmount(const pt_regs *regs)
{
    auto fd_nr = unsigned(regs->gpr[3]);
    auto flags = unsigned(regs->gpr[4]);
    auto attr_flags = unsigned(regs->gpr[5]);
    fd f = fdget(fd_nr);
    struct file *file = vfs_fsmount(fd_file(f), flags, attr_flags);
    // The new file does not depend on the context's descriptor, so that one is let go before a
    // number is reserved.
    fdput(f);
    if (IS_ERR(file))
        return PTR_ERR(file);
    int new_fd = get_unused_fd_flags((flags & FSMOUNT_CLOEXEC) ? O_CLOEXEC : 0);
    if (new_fd < 0) {
        // The file is not in the descriptor table yet, so this put is its last; the release then
        // dissolves a tree marked FMODE_NEED_UNMOUNT.
        fput(file);
        return new_fd;
    }
    // Installing comes last, because from then on other threads can use or close the descriptor
    // and the reference belongs to the table.
    fd_install(unsigned(new_fd), file);
    return new_fd;
}

} // namespace vorel
