// Extended attributes: the handler a name resolves to, the rules of the four name spaces, the
// get, set, remove and list paths (set and remove under the inode lock, with delegation breaks
// waited for outside it and retried, and an attribute-change event on success), the sixteen
// system calls with their name, value, flag and record checks, and the in-memory store: a
// resizable hash table of records keyed by full name, read under RCU and changed under its
// owner's inode lock, with count and byte limits an owner may keep.
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/filelock.h>
#include <vorel/fs.h>
#include <vorel/fsnotify.h>
#include <vorel/jhash.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/posix_acl.h>
#include <vorel/preempt.h>
#include <vorel/rhashtable.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/xattr.h>
#include <asm/ptrace.h>
#include <uapi/vorel/fcntl.h>

namespace vorel {

// System calls decode their registers and hand over to the ksys_ functions, which check flags and
// copy the attribute name in. on_target then turns a path or descriptor into a dentry and runs an
// operation on it, where ACL names branch off to the ACL calls. For other names the vfs_ functions
// check permission and reach a handler from the super block's s_xattr table, while listing asks
// the inode's own operation. An xattr_request carries the user pointer, kernel copy, size, name
// and flags of a set or get. The simple_xattr functions are a separate store, whose callers supply
// the locking and release replaced records through RCU.
template <size_t N> static bool has_prefix(const char *name, const char (&prefix)[N])
{
    // N counts the literal's terminating NUL, so N - 1 characters are compared: for "user." N is 6
    // and five characters must match. A name equal to the bare prefix matches too.
    return !strncmp(name, prefix, N - 1);
}

// A handler serves either a whole family of names through prefix or one exact name through name.
// This gives the string to match in both cases; callers look at handler->prefix again to tell
// which kind they have.
static const char *xattr_prefix(const xattr_handler *handler)
{
    return handler->prefix ? handler->prefix : handler->name;
}

// ---- Names and permissions ------------------------------------------------------------------------

const xattr_handler *xattr_resolve_name(inode *inode, const char **name)
{
    // Without the xattr flag the handler table is not consulted at all. A bad inode is told apart
    // so that its callers see an I/O error instead of a missing feature.
    if (!(inode->i_opflags & IOPF_XATTR))
        return ERR_PTR<const xattr_handler>(is_bad_inode(inode) ? -EIO : -EOPNOTSUPP);
    // The first matching handler wins, so the order of s_xattr matters when two entries could
    // match one name. The table ends with a null entry and may itself be absent.
    for (const xattr_handler *const *h = inode->i_sb->s_xattr; h && *h; h++) {
        const char *p = xattr_prefix(*h);
        size_t len = strlen(p);
        if (strncmp(*name, p, len))
            continue;
        // On success the caller's pointer is moved past the matched part. With a "user." prefix
        // handler, "user.a" becomes "a", while "user." alone leaves nothing and is refused with
        // -EINVAL. A full-name match leaves the pointer at the terminating NUL. On failure the
        // caller's name is left unchanged.
        const char *rest = *name + len;
        if ((*h)->prefix) {
            if (!*rest)
                return ERR_PTR<const xattr_handler>(-EINVAL);
        } else if (*rest) {
            continue; // a full-name handler serves its name alone
        }
        *name = rest;
        return *h;
    }
    return ERR_PTR<const xattr_handler>(-EOPNOTSUPP);
}

// Returns 0 when some handler in the table covers "user." names, otherwise the same two errors as
// xattr_resolve_name. It tests the handler's own string, so no attribute name is needed.
int xattr_supports_user_prefix(inode *inode)
{
    if (!(inode->i_opflags & IOPF_XATTR))
        return is_bad_inode(inode) ? -EIO : -EOPNOTSUPP;
    for (const xattr_handler *const *h = inode->i_sb->s_xattr; h && *h; h++)
        if (has_prefix(xattr_prefix(*h), XATTR_USER_PREFIX))
            return 0;
    return -EOPNOTSUPP;
}

// These two names are kept away from the handlers: the get and set paths below test for them and
// either refuse or divert to the ACL calls.
bool is_posix_acl_xattr(const char *name)
{
    return !strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS) || !strcmp(name, XATTR_NAME_POSIX_ACL_DEFAULT);
}

const char *xattr_full_name(const xattr_handler *handler, const char *suffix)
{
    // Undoes the step made by xattr_resolve_name by walking the pointer back: for "user.a" the
    // suffix starts at offset 5 and 5 is subtracted again. This holds only while suffix still
    // points into the original full name; a separate copy of the suffix would give a pointer
    // outside its string.
    return suffix - strlen(xattr_prefix(handler));
}

// Refuses changes to immutable and append-only inodes, and to inodes with an owner or group that
// the mount's id mapping cannot express. It looks at the inode alone, not at the attribute name or
// the caller's rights.
int may_write_xattr(mnt_idmap *idmap, inode *inode)
{
    if ((inode->i_flags & (INF_IMMUTABLE | INF_APPEND)) || HAS_UNMAPPED_ID(idmap, inode))
        return -EPERM;
    return 0;
}

constexpr umode_t MODE_STICKY = 01000;

// Decides by name family, and the order matters: the inode-wide write refusal comes first and so
// also binds "security.", "system." and "trusted." names. Names that no branch settles, including
// permitted "user." ones, end at the ordinary inode permission check.
int xattr_permission(mnt_idmap *idmap, inode *inode, const char *name, int mask)
{
    if (mask & PERM_WRITE) {
        int error = may_write_xattr(idmap, inode);
        if (error)
            return error;
    }
    // The file system (and the capability rules) decide about these two.
    if (has_prefix(name, XATTR_SECURITY_PREFIX) || has_prefix(name, XATTR_SYSTEM_PREFIX))
        return 0;
    if (has_prefix(name, XATTR_TRUSTED_PREFIX)) {
        if (capable(CAP_SYS_ADMIN))
            return 0;
        // An unprivileged reader is told that the attribute does not exist, so its presence is not
        // revealed; a writer gets a plain refusal.
        return (mask & PERM_WRITE) ? -EPERM : -ENODATA;
    }
    // User attributes describe contents: only files and directories (and sockets) carry them,
    // and in a sticky directory only its owner or a capable caller changes them.
    if (has_prefix(name, XATTR_USER_PREFIX)) {
        // For a directory of mode 01777 the sticky test applies to writes only, so reading its
        // user attributes still goes on to inode_permission. A symbolic link or device node is
        // turned away here whatever its permission bits say.
        umode_t mode = inode->i_mode;
        if (S_ISDIR(mode)) {
            if ((mode & MODE_STICKY) && (mask & PERM_WRITE) && !inode_owner_or_capable(idmap, inode))
                return -EPERM;
        } else if (!S_ISREG(mode) && (mode & S_IFMT) != S_IFSOCK) {
            return (mask & PERM_WRITE) ? -EPERM : -ENODATA;
        }
    }
    return inode_permission(idmap, inode, mask);
}

// ---- Get ----------------------------------------------------------------------------------------

ssize_t __vfs_getxattr(dentry *dentry, inode *inode, const char *name, void *buffer, size_t size)
{
    // No permission check is made here; that is left to the caller, as vfs_getxattr does. ACL
    // names are refused before the table is searched, even if a handler would match them.
    if (is_posix_acl_xattr(name))
        return -EOPNOTSUPP;
    const xattr_handler *handler = xattr_resolve_name(inode, &name);
    if (IS_ERR(handler))
        return PTR_ERR(handler);
    if (!handler->get)
        return -EOPNOTSUPP;
    return handler->get(handler, dentry, inode, name, buffer, size);
}

// Returns the value's length, or a negative error. A null buffer or zero size asks for the length
// alone.
ssize_t vfs_getxattr(mnt_idmap *idmap, dentry *dentry, const char *name, void *buffer, size_t size)
{
    inode *inode = d_inode(dentry);
    int error = xattr_permission(idmap, inode, name, PERM_READ);
    if (error)
        return error;

    // What the capability rules present for a "security." name comes first.
    if (has_prefix(name, XATTR_SECURITY_PREFIX)) {
        const char *suffix = name + sizeof(XATTR_SECURITY_PREFIX) - 1;
        int ret;
        if (!buffer || !size) {
            // With the last argument false no copy is allocated, and only the length or an error
            // comes back.
            ret = cap_inode_getsecurity(idmap, inode, suffix, nullptr, false);
        } else {
            void *copy = nullptr;
            // The value arrives in a buffer allocated by the call, which is freed below on success
            // and on failure alike. If it is longer than the caller's buffer, nothing is copied: a
            // 20-byte value with size 12 gives -ERANGE.
            ret = cap_inode_getsecurity(idmap, inode, suffix, &copy, true);
            if (ret >= 0) {
                if (size_t(ret) > size)
                    ret = -ERANGE;
                else
                    memcpy(buffer, copy, size_t(ret));
            }
            kfree(copy);
        }
        // -EOPNOTSUPP is the one answer that falls through to the file system's handler. Any other
        // result, errors included, is final.
        if (ret != -EOPNOTSUPP)
            return ret;
    }
    return __vfs_getxattr(dentry, inode, name, buffer, size);
}

// Reads a value into a buffer that is grown when needed: one handler call learns the length, a
// second fetches the data. *buffer may start out null. It stays owned by the caller, who must free
// it even after an error, because a buffer may already have been attached.
ssize_t vfs_getxattr_alloc(mnt_idmap *idmap, dentry *dentry, const char *name, char **buffer, size_t buffer_size,
                           gfp_t gfp)
{
    inode *inode = d_inode(dentry);
    int error = xattr_permission(idmap, inode, name, PERM_READ);
    if (error)
        return error;
    const xattr_handler *handler = xattr_resolve_name(inode, &name);
    if (IS_ERR(handler))
        return PTR_ERR(handler);
    if (!handler->get)
        return -EOPNOTSUPP;
    int n = handler->get(handler, dentry, inode, name, nullptr, 0);
    if (n < 0)
        return n;
    char *value = *buffer;
    if (!value || size_t(n) > buffer_size) {
        // One byte more than the value is allocated and zeroed, so a freshly grown buffer ends in
        // a NUL after the data. A caller's buffer that was already large enough is used as it is,
        // without that clearing.
        value = static_cast<char *>(krealloc(*buffer, size_t(n) + 1, gfp));
        // On failure krealloc leaves the old block allocated, and *buffer still points to it.
        if (!value)
            return -ENOMEM;
        memset(value, 0, size_t(n) + 1);
    }
    // The length passed is the one just learned, not the buffer's capacity. The new pointer is
    // stored before the result is looked at, since krealloc may have freed the old block and the
    // caller must not keep that address.
    n = handler->get(handler, dentry, inode, name, value, size_t(n));
    *buffer = value;
    return n;
}

// ---- Set and remove -----------------------------------------------------------------------------

// The handler that sets or removes name (its prefix stripped), or an error pointer: ACL names
// go through the ACL calls, and a handler without a set method cannot change anything
// (-EOPNOTSUPP for both).
static const xattr_handler *xattr_set_handler(inode *inode, const char **name)
{
    if (is_posix_acl_xattr(*name))
        return ERR_PTR<const xattr_handler>(-EOPNOTSUPP);
    const xattr_handler *handler = xattr_resolve_name(inode, name);
    if (!IS_ERR(handler) && !handler->set)
        return ERR_PTR<const xattr_handler>(-EOPNOTSUPP);
    return handler;
}

// Sets without checking permission, breaking delegations or sending an event; the callers above it
// add those. A null value is how __vfs_removexattr asks for removal, so a zero-length set needs a
// pointer that is not null.
int __vfs_setxattr(mnt_idmap *idmap, dentry *dentry, inode *inode, const char *name, const void *value, size_t size,
                   int flags)
{
    const xattr_handler *handler = xattr_set_handler(inode, &name);
    if (IS_ERR(handler))
        return int(PTR_ERR(handler));
    if (!size)
        value = ""; // an empty value, not a removal
    return handler->set(handler, idmap, dentry, inode, name, value, size, flags);
}

// Performs the set and its notification once permission has been settled. It changes i_flags, so
// the inode lock must be held, as it is on the path through __vfs_setxattr_locked.
int __vfs_setxattr_noperm(mnt_idmap *idmap, dentry *dentry, const char *name, const void *value, size_t size,
                          int flags)
{
    inode *inode = d_inode(dentry);
    // This starting value survives only when the inode has no xattr support and is not bad; it is
    // turned into -EOPNOTSUPP at the end. An -EAGAIN returned by a handler is turned the same way.
    int error = -EAGAIN;
    if (has_prefix(name, XATTR_SECURITY_PREFIX))
        inode->i_flags &= ~INF_NOSEC; // writes must look for privileges to remove again
    if (inode->i_opflags & IOPF_XATTR) {
        error = __vfs_setxattr(idmap, dentry, inode, name, value, size, flags);
        if (!error) {
            fsnotify_xattr(dentry);
            return 0;
        }
    } else if (unlikely(is_bad_inode(inode))) {
        return -EIO;
    }
    // No module stores "security." attributes of inodes without handlers.
    if (error == -EAGAIN)
        error = -EOPNOTSUPP;
    return error;
}

// Must run under the inode lock. The two permission checks come before the delegation break, so a
// caller who is going to be refused does not disturb delegation holders. When a break has to be
// waited for, the whole function runs again, checks included, because the inode may have changed
// while unlocked.
int __vfs_setxattr_locked(mnt_idmap *idmap, dentry *dentry, const char *name, const void *value, size_t size,
                          int flags, inode **delegated_inode)
{
    inode *inode = d_inode(dentry);
    int error = xattr_permission(idmap, inode, name, PERM_WRITE);
    if (error)
        return error;
    error = cap_inode_setxattr(dentry, name, value, size, flags);
    if (error)
        return error;
    error = try_break_deleg(inode, delegated_inode);
    if (error)
        return error;
    return __vfs_setxattr_noperm(idmap, dentry, name, value, size, flags);
}

// The entry for callers that do not hold the inode lock.
int vfs_setxattr(mnt_idmap *idmap, dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
    const void *orig_value = value;
    if (size && !strcmp(name, XATTR_NAME_CAPS)) {
        // File capabilities may be rewritten into another form, which can replace both the pointer
        // and the size. This is done once, before the lock is taken, so each retry uses the same
        // converted value.
        int converted = cap_convert_nscap(idmap, dentry, &value, size);
        if (converted < 0)
            return converted;
        size = size_t(converted);
    }
    int error = inode_locked_retry_deleg(d_inode(dentry), [&](struct inode **delegated_inode) {
        return __vfs_setxattr_locked(idmap, dentry, name, value, size, flags, delegated_inode);
    });
    // Only a buffer made by the conversion is freed here; the caller's own value is left alone.
    if (value != orig_value)
        kfree(value);
    return error;
}

int __vfs_removexattr(mnt_idmap *idmap, dentry *dentry, const char *name)
{
    inode *inode = d_inode(dentry);
    const xattr_handler *handler = xattr_set_handler(inode, &name);
    if (IS_ERR(handler))
        return int(PTR_ERR(handler));
    // Removal is a set with a null value. The replace-only flag asks the handler to treat an
    // absent name as an error; simple_xattr_set, for example, answers -ENODATA.
    return handler->set(handler, idmap, dentry, inode, name, nullptr, 0, XATTR_REPLACE_ONLY);
}

// The removing counterpart of __vfs_setxattr_locked, with the same order of steps and the same
// need for the inode lock. The event is sent here, because __vfs_removexattr does not send one.
int __vfs_removexattr_locked(mnt_idmap *idmap, dentry *dentry, const char *name, inode **delegated_inode)
{
    inode *inode = d_inode(dentry);
    int error = xattr_permission(idmap, inode, name, PERM_WRITE);
    if (error)
        return error;
    error = cap_inode_removexattr(idmap, dentry, name);
    if (error)
        return error;
    error = try_break_deleg(inode, delegated_inode);
    if (error)
        return error;
    error = __vfs_removexattr(idmap, dentry, name);
    if (!error)
        fsnotify_xattr(dentry);
    return error;
}

int vfs_removexattr(mnt_idmap *idmap, dentry *dentry, const char *name)
{
    return inode_locked_retry_deleg(d_inode(dentry), [&](struct inode **delegated_inode) {
        return __vfs_removexattr_locked(idmap, dentry, name, delegated_inode);
    });
}

// Splits on the name because __vfs_removexattr refuses ACL names; without this step they could not
// be removed through the system calls.
int removexattr(mnt_idmap *idmap, dentry *dentry, const char *name)
{
    if (is_posix_acl_xattr(name))
        return vfs_remove_acl(idmap, dentry, name);
    return vfs_removexattr(idmap, dentry, name);
}

// ---- List ---------------------------------------------------------------------------------------

ssize_t vfs_listxattr(dentry *dentry, char *buffer, size_t size)
{
    inode *inode = d_inode(dentry);
    if (inode->i_op->listxattr)
        return inode->i_op->listxattr(dentry, buffer, size);
    return 0;
}

// Adds one name with its NUL to a list and keeps the running space. With 10 bytes remaining,
// "user.a" takes 7 and leaves 3; another name of that length then gives -ERANGE and changes
// nothing. With a null buffer only the count moves: starting from 0, remaining becomes -7, and
// size minus remaining yields the 7 bytes needed.
int xattr_list_one(char **buffer, ssize_t *remaining, const char *name)
{
    size_t len = strlen(name) + 1;
    if (*buffer) {
        if (*remaining < ssize_t(len))
            return -ERANGE;
        memcpy(*buffer, name, len);
        *buffer += len;
    }
    *remaining -= ssize_t(len);
    return 0;
}

// Lists the names that handlers serve as full names. Prefix handlers without a name are skipped,
// since the table cannot tell which attributes exist below a prefix. A handler's list method can
// hide its name for this dentry, and without such a method the name is listed.
ssize_t generic_listxattr(dentry *dentry, char *buffer, size_t size)
{
    ssize_t remaining = ssize_t(size);
    for (const xattr_handler *const *h = dentry->d_sb->s_xattr; h && *h; h++) {
        if (!(*h)->name || ((*h)->list && !(*h)->list(dentry)))
            continue;
        int err = xattr_list_one(&buffer, &remaining, (*h)->name);
        if (err)
            return err;
    }
    return ssize_t(size) - remaining;
}

// ---- System calls -------------------------------------------------------------------------------

static mnt_idmap *path_idmap(const path *p) { return p->mnt->mnt_idmap; }

// The user's name into the request's record: an empty name and one without a NUL within 256
// bytes give -ERANGE.
int import_xattr_name(xattr_name_record *kname, const char *name)
{
    // The copy returns the length without the NUL, or the full buffer size if no NUL was found, so
    // 255 characters is the longest name accepted. A negative result is a failed copy and is
    // passed on unchanged.
    long len = strncpy_from_user(kname->name, name, sizeof(kname->name));
    if (len == 0 || len == long(sizeof(kname->name)))
        return -ERANGE;
    return len < 0 ? int(len) : 0;
}

// Accepts only the no-follow and empty-path bits. The ksys_ functions call this before they touch
// user memory, so an unknown bit is reported ahead of a bad pointer.
static int check_at_flags(unsigned int at_flags)
{
    return (at_flags & ~unsigned(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH_OK)) ? -EINVAL : 0;
}

static unsigned int at_lookup_flags(unsigned int at_flags)
{
    return (at_flags & AT_SYMLINK_NOFOLLOW) ? 0 : LK_FOLLOW;
}

// Walks to the call's target (an absent name means the starting directory itself) and runs op
// on it with write access to its mount when asked; a stale result is retried once with
// revalidation.
template <typename Op>
static long on_named_target(int dfd, filename *name, unsigned int lookup_flags, bool write, Op op)
{
    // Only a name made here is released at the end; one passed in remains the caller's.
    filename *empty = nullptr;
    if (!name) {
        empty = getname_kernel("");
        if (IS_ERR(empty))
            return PTR_ERR(empty);
        name = empty;
    }
    long error;
    for (;;) {
        path p;
        // A failed lookup ends the loop at once, even with -ESTALE. The second pass is for
        // staleness met after the lookup, by the write request or by op.
        error = filename_lookup(dfd, name, lookup_flags, &p, nullptr);
        if (error)
            break;
        // Write access is taken afresh in each pass, because a new lookup may end on another
        // mount. It is dropped before the path that pins the mount is put.
        error = write ? mnt_want_write(p.mnt) : 0;
        if (!error) {
            error = op(path_idmap(&p), p.dentry);
            if (write)
                mnt_drop_write(p.mnt);
        }
        path_put(&p);
        // Once LK_REVAL is set a further -ESTALE is returned, so op runs at most twice. Any op
        // given here must therefore be able to run again from the state its first run left.
        if (error != -ESTALE || (lookup_flags & LK_REVAL))
            break;
        lookup_flags |= LK_REVAL;
    }
    putname(empty);
    return error;
}

// Runs op on an open file's dentry (path-only files included), with write access when asked.
template <typename Op> static long on_open_file(int fd_nr, bool write, Op op)
{
    fd f = fdget_raw(unsigned(fd_nr));
    if (fd_empty(f))
        return -EBADF;
    struct file *file = fd_file(f);
    // op runs only if write access was granted, and the access is dropped only in that case. There
    // is no retry here, as an open file has no name to look up again.
    long error = write ? mnt_want_write_file(file) : 0;
    if (!error) {
        error = op(path_idmap(&file->f_path), file->f_path.dentry);
        if (write)
            mnt_drop_write_file(file);
    }
    fdput(f);
    return error;
}

// Checks the set flags, copies the name and (up to 65536 bytes) the value in.
int setxattr_copy(const char *name, xattr_request *ctx)
{
    // The two accepted flags may be given together; this check does not treat them as exclusive.
    if (ctx->flags & ~unsigned(XATTR_CREATE_ONLY | XATTR_REPLACE_ONLY))
        return -EINVAL;
    int error = import_xattr_name(ctx->kname, name);
    if (error)
        return error;
    // A zero size leaves kvalue as the caller set it, so it must start out null. After success the
    // copy belongs to the caller, which frees it once the set is done, as ksys_setxattr does.
    if (ctx->size) {
        if (ctx->size > XATTR_SIZE_MAX)
            return -E2BIG;
        void *copy = memdup_user(ctx->value, ctx->size);
        if (IS_ERR(copy))
            return int(PTR_ERR(copy));
        ctx->kvalue = copy;
    }
    return 0;
}

// ctx->kvalue is only read here, so on_named_target can run this twice with one copy of the value.
static int do_setxattr(mnt_idmap *idmap, dentry *dentry, xattr_request *ctx)
{
    const char *name = ctx->kname->name;
    if (is_posix_acl_xattr(name))
        return do_set_acl(idmap, dentry, name, ctx->kvalue, ctx->size);
    return vfs_setxattr(idmap, dentry, name, ctx->kvalue, ctx->size, int(ctx->flags));
}

// Gets into a zeroed kernel buffer of at most 65536 bytes and copies a result out; -ERANGE
// for a request of the largest size means the value can never fit.
static ssize_t do_getxattr(mnt_idmap *idmap, dentry *dentry, xattr_request *ctx)
{
    const char *name = ctx->kname->name;
    if (ctx->size) {
        if (ctx->size > XATTR_SIZE_MAX)
            ctx->size = XATTR_SIZE_MAX;
        // The buffer is zeroed, so bytes that a handler counts but does not write reach the user
        // as zeros and not as old kernel memory. With size 0 no buffer exists and only the length
        // is returned.
        ctx->kvalue = kvmalloc(ctx->size, GFP_KERNEL | __GFP_ZERO);
        if (!ctx->kvalue)
            return -ENOMEM;
    }
    ssize_t error = is_posix_acl_xattr(name) ? do_get_acl(idmap, dentry, name, ctx->kvalue, ctx->size)
                                             : vfs_getxattr(idmap, dentry, name, ctx->kvalue, ctx->size);
    if (error > 0) {
        if (ctx->size && copy_to_user(ctx->value, ctx->kvalue, size_t(error)))
            error = -EFAULT;
    } else if (error == -ERANGE && ctx->size >= XATTR_SIZE_MAX) {
        error = -E2BIG;
    }
    kvfree(ctx->kvalue);
    // The pointer is cleared because the same request may come back for a second pass after
    // -ESTALE, which allocates again. It also means that callers have nothing to free.
    ctx->kvalue = nullptr;
    return error;
}

// Lists into a kernel buffer and copies out only the bytes produced. Size 0 returns the length
// needed. Requests above XATTR_LIST_MAX are cut to it, and -ERANGE at that size becomes -E2BIG,
// since a larger buffer would not help.
static ssize_t do_listxattr(dentry *dentry, char *list, size_t size)
{
    char *klist = nullptr;
    if (size) {
        if (size > XATTR_LIST_MAX)
            size = XATTR_LIST_MAX;
        klist = static_cast<char *>(kvmalloc(size, GFP_KERNEL));
        if (!klist)
            return -ENOMEM;
    }
    ssize_t error = vfs_listxattr(dentry, klist, size);
    if (error > 0) {
        if (size && copy_to_user(list, klist, size_t(error)))
            error = -EFAULT;
    } else if (error == -ERANGE && size >= XATTR_LIST_MAX) {
        error = -E2BIG;
    }
    kvfree(klist);
    return error;
}

// The target of a call: the descriptor's open file when no name is given and either the call
// always takes the descriptor then (list and remove) or the descriptor is one (set and get);
// else the (possibly empty) name walked from dfd.
template <typename Op>
static long on_target(int dfd, const char *pathname, unsigned int at_flags, bool write, bool fd_when_no_name,
                      Op op)
{
    // Null here means that no name was given, which is different from an error pointer. For set
    // and get, a negative dfd such as AT_FDCWD then goes to on_named_target, which walks an empty
    // name from it; list and remove go to on_open_file whatever dfd is.
    filename *name = getname_maybe_null(pathname, at_flags);
    if (IS_ERR(name))
        return PTR_ERR(name);
    long error;
    if (!name && (fd_when_no_name || dfd >= 0))
        error = on_open_file(dfd, write, op);
    else
        error = on_named_target(dfd, name, at_lookup_flags(at_flags), write, op);
    putname(name);
    return error;
}

// For callers that already hold the open file and a filled request, so the name and value must
// have been copied in first. The value copy stays with the caller.
int file_setxattr(struct file *f, xattr_request *ctx)
{
    int error = mnt_want_write_file(f);
    if (error)
        return error;
    error = do_setxattr(path_idmap(&f->f_path), f->f_path.dentry, ctx);
    mnt_drop_write_file(f);
    return error;
}

ssize_t file_getxattr(struct file *f, xattr_request *ctx)
{
    return do_getxattr(path_idmap(&f->f_path), f->f_path.dentry, ctx);
}

// Takes a request already filled by setxattr_copy. The name may be null, meaning dfd itself, and
// is not released here.
int filename_setxattr(int dfd, filename *name, unsigned int lookup_flags, xattr_request *ctx)
{
    return int(on_named_target(dfd, name, lookup_flags, true,
                               [&](mnt_idmap *idmap, dentry *d) { return long(do_setxattr(idmap, d, ctx)); }));
}

ssize_t filename_getxattr(int dfd, filename *name, unsigned int lookup_flags, xattr_request *ctx)
{
    return on_named_target(dfd, name, lookup_flags, false,
                           [&](mnt_idmap *idmap, dentry *d) { return long(do_getxattr(idmap, d, ctx)); });
}

// The name and value are copied in before the target is looked up, so a bad flag, name or size is
// reported even if the path does not exist.
long ksys_setxattr(int dfd, const char *pathname, unsigned int at_flags, const char *name, const void *value,
                   size_t size, int flags)
{
    int error = check_at_flags(at_flags);
    if (error)
        return error;
    xattr_name_record kname;
    // The request uses one pointer field for both directions, hence the cast; on the set path the
    // user's value is only read.
    xattr_request ctx = {const_cast<void *>(value), nullptr, size, &kname, unsigned(flags)};
    error = setxattr_copy(name, &ctx);
    if (error)
        return error;
    long ret = on_target(dfd, pathname, at_flags, true, false,
                         [&](mnt_idmap *idmap, dentry *d) { return long(do_setxattr(idmap, d, &ctx)); });
    // Freed after on_target has returned, because a stale first pass needs the value again.
    kvfree(ctx.kvalue);
    return ret;
}

long ksys_getxattr(int dfd, const char *pathname, unsigned int at_flags, const char *name, void *value, size_t size)
{
    int error = check_at_flags(at_flags);
    if (error)
        return error;
    // The name record lives on this stack frame and the request points to it, which is enough
    // because on_target finishes before returning.
    xattr_name_record kname;
    xattr_request ctx = {value, nullptr, size, &kname, 0};
    error = import_xattr_name(&kname, name);
    if (error)
        return error;
    return on_target(dfd, pathname, at_flags, false, false,
                     [&](mnt_idmap *idmap, dentry *d) { return long(do_getxattr(idmap, d, &ctx)); });
}

// The argument record of the *at calls: at least 16 bytes, at most 4096, zero beyond 16.
static int copy_xattr_args(xattr_call_args *args, const xattr_call_args *uargs, size_t usize)
{
    static_assert(sizeof(xattr_call_args) == XATTR_ARGS_SIZE_VER0);
    static_assert(offsetof(xattr_call_args, size) == 8 && offsetof(xattr_call_args, flags) == 12);
    // Examples of usize: 12 gives -EINVAL, 16 is the exact record, and 24 is accepted if the last
    // 8 bytes are zero. Nonzero extra bytes mean that the caller uses fields unknown here, so
    // -E2BIG is returned instead of ignoring them.
    if (usize < XATTR_ARGS_SIZE_VER0)
        return -EINVAL;
    if (usize > 4096)
        return -E2BIG;
    if (usize > sizeof(*args)) {
        int ret = check_zeroed_user(reinterpret_cast<const char *>(uargs) + sizeof(*args), usize - sizeof(*args));
        if (ret <= 0)
            return ret == 0 ? -E2BIG : ret;
    }
    if (copy_from_user(args, uargs, sizeof(*args)))
        return -EFAULT;
    return 0;
}

// Only the low 32 bits of the record's value field form the user address; higher bits are dropped
// without an error.
static void *args_value(const xattr_call_args &args)
{
    return reinterpret_cast<void *>(uintptr_t(u32(args.value)));
}

// The at_flags are checked here, ahead of reading the record, so a bad flag wins over a bad
// record. ksys_setxattr repeats that check and also judges the set flags from the record.
long ksys_setxattrat(int dfd, const char *pathname, unsigned int at_flags, const char *name,
                     const xattr_call_args *uargs, size_t usize)
{
    int error = check_at_flags(at_flags);
    if (error)
        return error;
    xattr_call_args args;
    error = copy_xattr_args(&args, uargs, usize);
    if (error)
        return error;
    return ksys_setxattr(dfd, pathname, at_flags, name, args_value(args), args.size, int(args.flags));
}

long ksys_getxattrat(int dfd, const char *pathname, unsigned int at_flags, const char *name, xattr_call_args *uargs,
                     size_t usize)
{
    int error = check_at_flags(at_flags);
    if (error)
        return error;
    xattr_call_args args;
    error = copy_xattr_args(&args, uargs, usize);
    if (error)
        return error;
    // The record is shared with the set call, but reading has no create or replace mode, so a
    // nonzero flags field is refused instead of ignored.
    if (args.flags)
        return -EINVAL;
    return ksys_getxattr(dfd, pathname, at_flags, name, args_value(args), args.size);
}

// Passing true as the last of on_target's switches makes a call without a name act on the
// descriptor. No write access is asked for, and the id mapping is unused because listing does no
// permission check here.
long ksys_listxattrat(int dfd, const char *pathname, unsigned int at_flags, char *list, size_t size)
{
    int error = check_at_flags(at_flags);
    if (error)
        return error;
    return on_target(dfd, pathname, at_flags, false, true,
                     [&](mnt_idmap *, dentry *d) { return long(do_listxattr(d, list, size)); });
}

// Asks for write access to the mount and runs removexattr, so ACL names work here as well.
long ksys_removexattrat(int dfd, const char *pathname, unsigned int at_flags, const char *name)
{
    int error = check_at_flags(at_flags);
    if (error)
        return error;
    xattr_name_record kname;
    error = import_xattr_name(&kname, name);
    if (error)
        return error;
    return on_target(dfd, pathname, at_flags, true, true, [&](mnt_idmap *idmap, dentry *d) {
        return long(removexattr(idmap, d, kname.name));
    });
}

// Registers 3 onward hold the arguments in order: path, name, value, size and flags. The path
// starts at the working directory and a final symbolic link is followed.
long sys_setxattr(const pt_regs *r)
{
    return ksys_setxattr(AT_FDCWD, uarg<const char>(r, 3), 0, uarg<const char>(r, 4), uarg<const void>(r, 5),
                         size_t(r->gpr[6]), int(r->gpr[7]));
}
// Differs from sys_setxattr only in the no-follow flag, so a final symbolic link is itself the
// target.
long sys_lsetxattr(const pt_regs *r)
{
    return ksys_setxattr(AT_FDCWD, uarg<const char>(r, 3), AT_SYMLINK_NOFOLLOW, uarg<const char>(r, 4),
                         uarg<const void>(r, 5), size_t(r->gpr[6]), int(r->gpr[7]));
}
// A null path together with the empty-path flag makes on_target use the open file in register 3.
long sys_fsetxattr(const pt_regs *r)
{
    return ksys_setxattr(int(r->gpr[3]), nullptr, AT_EMPTY_PATH_OK, uarg<const char>(r, 4), uarg<const void>(r, 5),
                         size_t(r->gpr[6]), int(r->gpr[7]));
}
// The value, size and set flags come from a user record in register 7, with its length in register
// 8.
long sys_setxattrat(const pt_regs *r)
{
    return ksys_setxattrat(int(r->gpr[3]), uarg<const char>(r, 4), unsigned(r->gpr[5]), uarg<const char>(r, 6),
                           uarg<const xattr_call_args>(r, 7), size_t(r->gpr[8]));
}
long sys_getxattr(const pt_regs *r)
{
    return ksys_getxattr(AT_FDCWD, uarg<const char>(r, 3), 0, uarg<const char>(r, 4), uarg<void>(r, 5),
                         size_t(r->gpr[6]));
}
long sys_lgetxattr(const pt_regs *r)
{
    return ksys_getxattr(AT_FDCWD, uarg<const char>(r, 3), AT_SYMLINK_NOFOLLOW, uarg<const char>(r, 4),
                         uarg<void>(r, 5), size_t(r->gpr[6]));
}
long sys_fgetxattr(const pt_regs *r)
{
    return ksys_getxattr(int(r->gpr[3]), nullptr, AT_EMPTY_PATH_OK, uarg<const char>(r, 4), uarg<void>(r, 5),
                         size_t(r->gpr[6]));
}
long sys_getxattrat(const pt_regs *r)
{
    return ksys_getxattrat(int(r->gpr[3]), uarg<const char>(r, 4), unsigned(r->gpr[5]), uarg<const char>(r, 6),
                           uarg<xattr_call_args>(r, 7), size_t(r->gpr[8]));
}
long sys_listxattr(const pt_regs *r)
{
    return ksys_listxattrat(AT_FDCWD, uarg<const char>(r, 3), 0, uarg<char>(r, 4), size_t(r->gpr[5]));
}
long sys_llistxattr(const pt_regs *r)
{
    return ksys_listxattrat(AT_FDCWD, uarg<const char>(r, 3), AT_SYMLINK_NOFOLLOW, uarg<char>(r, 4),
                            size_t(r->gpr[5]));
}
long sys_flistxattr(const pt_regs *r)
{
    return ksys_listxattrat(int(r->gpr[3]), nullptr, AT_EMPTY_PATH_OK, uarg<char>(r, 4), size_t(r->gpr[5]));
}
long sys_listxattrat(const pt_regs *r)
{
    return ksys_listxattrat(int(r->gpr[3]), uarg<const char>(r, 4), unsigned(r->gpr[5]), uarg<char>(r, 6),
                            size_t(r->gpr[7]));
}
long sys_removexattr(const pt_regs *r)
{
    return ksys_removexattrat(AT_FDCWD, uarg<const char>(r, 3), 0, uarg<const char>(r, 4));
}
long sys_lremovexattr(const pt_regs *r)
{
    return ksys_removexattrat(AT_FDCWD, uarg<const char>(r, 3), AT_SYMLINK_NOFOLLOW, uarg<const char>(r, 4));
}
long sys_fremovexattr(const pt_regs *r)
{
    return ksys_removexattrat(int(r->gpr[3]), nullptr, AT_EMPTY_PATH_OK, uarg<const char>(r, 4));
}
long sys_removexattrat(const pt_regs *r)
{
    return ksys_removexattrat(int(r->gpr[3]), uarg<const char>(r, 4), unsigned(r->gpr[5]), uarg<const char>(r, 6));
}

// ---- The in-memory store ------------------------------------------------------------------------

struct simple_xattrs {
    // Links the records through their hash_node member. The table holds the records but has no
    // lock for a whole change, such as the lookup and replace in simple_xattr_set.
    rhashtable ht;
};

// Keys are NUL-terminated names: hashed without the NUL with the table's seed, compared whole.
static u32 simple_xattr_hashfn(const void *data, u32, u32 seed)
{
    const char *name = static_cast<const char *>(data);
    return jhash(name, u32(strlen(name)), seed);
}
// Must give the same hash as simple_xattr_hashfn gives for the bare name; otherwise a record would
// be filed in one bucket and looked for in another.
static u32 simple_xattr_obj_hashfn(const void *obj, u32 len, u32 seed)
{
    return simple_xattr_hashfn(static_cast<const simple_xattr *>(obj)->name, len, seed);
}
// Zero means a match, as the table expects from its compare function.
static int simple_xattr_obj_cmpfn(rhashtable_compare_arg *arg, const void *obj)
{
    return strcmp(static_cast<const simple_xattr *>(obj)->name, static_cast<const char *>(arg->obj));
}

// The key length and offset stay zero because the name is reached through a pointer and is not
// embedded in the record; hashing and comparing go through the three functions instead.
static constexpr rhashtable_params simple_xattr_params = {
    .nelem_hint = 0,
    .key_len = 0,
    .key_offset = 0,
    .head_offset = offsetof(simple_xattr, hash_node),
    .max_size = 0,
    .min_size = 0,
    .unbounded_chains = false,
    .automatic_shrinking = true,
    .hashfn = simple_xattr_hashfn,
    .obj_hashfn = simple_xattr_obj_hashfn,
    .obj_cmpfn = simple_xattr_obj_cmpfn,
};

// Accounts for one record from its name and value lengths, leaving out the name's NUL: "user.a"
// with a 10-byte value counts as 40 + 6 + 10 = 56.
size_t simple_xattr_space(const char *name, size_t size) { return 40 + strlen(name) + size; }

// Has three outcomes: null for a null value, which simple_xattr_set takes as a removal, an error
// pointer, or a record with its own copy of the value. A non-null value of size 0 gives a real,
// empty record. The name is left null for the caller to fill before insertion.
simple_xattr *simple_xattr_alloc(const void *value, size_t size)
{
    if (!value)
        return nullptr;
    size_t len;
    // Record and value share one allocation, so the sum is checked; a wrapped length would make
    // the copy below run past a block that is too small.
    if (__builtin_add_overflow(sizeof(simple_xattr), size, &len))
        return ERR_PTR<simple_xattr>(-ENOMEM);
    auto *xattr = static_cast<simple_xattr *>(kvmalloc(len, GFP_KERNEL_ACCOUNT));
    if (!xattr)
        return ERR_PTR<simple_xattr>(-ENOMEM);
    xattr->name = nullptr;
    xattr->size = u32(size);
    memcpy(xattr->value, value, size);
    return xattr;
}

// Frees at once, so it is only for records that no reader can reach: never inserted, or past their
// grace period. A record whose name is still null is fine, as kfree accepts null.
void simple_xattr_free(simple_xattr *xattr)
{
    if (!xattr)
        return;
    kfree(xattr->name);
    kvfree(xattr);
}

static void simple_xattr_rcu_free(rcu_head *head) { simple_xattr_free(container_of(head, simple_xattr, rcu)); }

// For records that have been in a table. Lookups running under RCU may still be copying the value,
// so the memory is released only after they finish. Null is accepted.
void simple_xattr_free_rcu(simple_xattr *xattr)
{
    if (xattr)
        call_rcu(&xattr->rcu, simple_xattr_rcu_free);
}

// Split from simple_xattrs_alloc so that a store embedded in a larger object can be set up in
// place.
int simple_xattrs_init(simple_xattrs *xattrs) { return rhashtable_init(&xattrs->ht, &simple_xattr_params); }

simple_xattrs *simple_xattrs_alloc()
{
    auto *xattrs = static_cast<simple_xattrs *>(kzalloc(sizeof(simple_xattrs), GFP_KERNEL));
    if (!xattrs)
        return ERR_PTR<simple_xattrs>(-ENOMEM);
    int error = simple_xattrs_init(xattrs);
    if (error) {
        kfree(xattrs);
        return ERR_PTR<simple_xattrs>(error);
    }
    return xattrs;
}

// Finds or creates the store for a coming change. Removing from a store that does not exist gives
// null, or -ENODATA with the replace-only flag, so callers must handle null, an error pointer and
// a store. Changes must be serialized by the caller, as two at once could each allocate a store
// and one would be lost.
simple_xattrs *simple_xattrs_lazy_alloc(simple_xattrs **store, const void *value, int flags)
{
    simple_xattrs *xattrs = READ_ONCE(*store);
    if (xattrs)
        return xattrs;
    if (!value)
        return (flags & XATTR_REPLACE_ONLY) ? ERR_PTR<simple_xattrs>(-ENODATA) : nullptr;
    xattrs = simple_xattrs_alloc();
    // Published only after its table is initialized, so a reader that sees the pointer sees a
    // usable table.
    if (!IS_ERR(xattrs))
        rcu_assign_pointer(*store, xattrs); // readers look it up without the inode lock
    return xattrs;
}

static void simple_xattr_ht_free(void *ptr, void *arg)
{
    auto *xattr = static_cast<simple_xattr *>(ptr);
    auto *freed_space = static_cast<size_t *>(arg);
    if (freed_space)
        *freed_space += simple_xattr_space(xattr->name, xattr->size);
    simple_xattr_free(xattr);
}

// Empties and destroys the table, and adds up simple_xattr_space of each record if freed_space is
// given. Records are freed without a grace period, so no reader or writer may still use the store.
// The simple_xattrs object itself is not freed and remains the owner's.
void simple_xattrs_free(simple_xattrs *xattrs, size_t *freed_space)
{
    if (freed_space)
        *freed_space = 0;
    rhashtable_free_and_destroy(&xattrs->ht, simple_xattr_ht_free, freed_space);
}

int simple_xattr_get(simple_xattrs *xattrs, const char *name, void *buffer, size_t size)
{
    // Held until return, so the record cannot be freed between the lookup and the end of the copy,
    // even if it is replaced meanwhile.
    rcu_read_guard rcu;
    auto *xattr = static_cast<simple_xattr *>(rhashtable_lookup(&xattrs->ht, name, simple_xattr_params));
    if (!xattr)
        return -ENODATA;
    // A null buffer asks for the length only. For a 10-byte value a buffer of 4 gives -ERANGE with
    // nothing copied, and one of 16 receives 10 bytes.
    if (buffer) {
        if (size < xattr->size)
            return -ERANGE;
        memcpy(buffer, xattr->value, xattr->size);
    }
    return int(xattr->size);
}

// Adds, replaces or, with a null value, removes a record. Returns the record that was displaced,
// null if there was none, or an error pointer. The displaced record is not freed here: the caller
// may still read its size, and must then release it through simple_xattr_free_rcu.
simple_xattr *simple_xattr_set(simple_xattrs *xattrs, const char *name, const void *value, size_t size, int flags)
{
    // Both allocations are made before the RCU section, because they may sleep.
    simple_xattr *new_xattr = simple_xattr_alloc(value, size);
    if (IS_ERR(new_xattr))
        return new_xattr;
    if (new_xattr) {
        new_xattr->name = kstrdup(name, GFP_KERNEL_ACCOUNT);
        if (!new_xattr->name) {
            simple_xattr_free(new_xattr);
            return ERR_PTR<simple_xattr>(-ENOMEM);
        }
    }

    int err = 0;
    simple_xattr *old_xattr;
    {
        rcu_read_guard rcu;
        old_xattr = static_cast<simple_xattr *>(rhashtable_lookup(&xattrs->ht, name, simple_xattr_params));
        if (old_xattr) {
            // With both flags set every call fails: an existing name gives -EEXIST and an absent
            // one -ENODATA. Removing an absent name without the replace-only flag changes nothing
            // and returns null.
            if (flags & XATTR_CREATE_ONLY)
                err = -EEXIST;
            else if (new_xattr)
                err = rhashtable_replace_fast(&xattrs->ht, &old_xattr->hash_node, &new_xattr->hash_node,
                                              simple_xattr_params);
            else
                err = rhashtable_remove_fast(&xattrs->ht, &old_xattr->hash_node, simple_xattr_params);
        } else if (flags & XATTR_REPLACE_ONLY) {
            err = -ENODATA;
        } else if (new_xattr) {
            // -EEXIST from a racing insert of the name, -E2BIG when full, -ENOMEM.
            err = rhashtable_lookup_insert_key(&xattrs->ht, name, &new_xattr->hash_node, simple_xattr_params);
        }
    }
    // On an error the new record never became visible, so it can be freed directly. For a removal
    // it is null, which the free function accepts.
    if (err) {
        simple_xattr_free(new_xattr);
        return ERR_PTR<simple_xattr>(err);
    }
    return old_xattr;
}

// Keeps the count and byte totals in step with the table. A replacement is charged for the new
// value first and credited for the old one afterwards, so it needs room for both for a moment:
// replacing 100 bytes with 40 adds 40, then takes off 100, and the count goes up and back down by
// one.
int simple_xattr_set_limited(simple_xattrs *xattrs, simple_xattr_limits *limits, const char *name,
                             const void *value, size_t size, int flags)
{
    // Reserve first, so that concurrent owners of one set of limits cannot overshoot them.
    if (value) {
        // The counter is raised first and the result tested, so two callers racing for the last
        // place cannot both get it. The loser takes its step back.
        if (atomic_inc_return(&limits->nr_xattrs) > SIMPLE_XATTR_MAX_NR) {
            atomic_dec(&limits->nr_xattrs);
            return -ENOSPC;
        }
        // The plain size test comes first and ends the condition early, so an oversized value is
        // neither cast to int nor added to the total.
        if (size > size_t(SIMPLE_XATTR_MAX_SIZE) ||
            atomic_add_return(int(size), &limits->xattr_size) > SIMPLE_XATTR_MAX_SIZE) {
            // Bytes are taken back only if the addition was made, which is the case exactly when
            // the size test passed.
            if (size <= size_t(SIMPLE_XATTR_MAX_SIZE))
                atomic_sub(int(size), &limits->xattr_size);
            atomic_dec(&limits->nr_xattrs);
            return -ENOSPC;
        }
    }
    simple_xattr *old = simple_xattr_set(xattrs, name, value, size, flags);
    if (IS_ERR(old)) {
        // A failed removal reserved nothing, so there is nothing to return.
        if (value) {
            atomic_sub(int(size), &limits->xattr_size);
            atomic_dec(&limits->nr_xattrs);
        }
        return int(PTR_ERR(old));
    }
    // Reached for replacements and removals alike. The size is read before the record is handed to
    // RCU, after which it must not be touched.
    if (old) {
        atomic_sub(int(old->size), &limits->xattr_size);
        atomic_dec(&limits->nr_xattrs);
        simple_xattr_free_rcu(old);
    }
    return 0;
}

// Inserts a prepared record, which must already have its name, without touching any limits. An
// existing name is not replaced. On an error the record is not in the table and still belongs to
// the caller.
int simple_xattr_add(simple_xattrs *xattrs, simple_xattr *xattr)
{
    return rhashtable_lookup_insert_key(&xattrs->ht, xattr->name, &xattr->hash_node, simple_xattr_params);
}

ssize_t simple_xattr_list(inode *inode, simple_xattrs *xattrs, char *buffer, size_t size)
{
    // The variant without auditing is used because listing is open to everyone; lacking the
    // capability merely hides names and is not a denied request.
    bool trusted = ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN);
    ssize_t remaining = ssize_t(size);
    // ACL names are not records in the store, so they are added first from the inode. They are
    // listed even when the store was never created.
    int err = posix_acl_listxattr(inode, &buffer, &remaining);
    if (err)
        return err;
    // With a buffer, a negative remainder means overrun; without one it is the normal way of
    // counting.
    if (buffer && remaining < 0)
        return -ERANGE;
    if (!xattrs)
        return ssize_t(size) - remaining;

    // Records move from a table to its successor while a resize runs; the walk covers the
    // table and then its successor (-EAGAIN is that step).  Without preemption no move can
    // fall between the two visits, so that every name is listed exactly once.
    rhashtable_iter iter;
    rhashtable_walk_enter(&xattrs->ht, &iter);
    preempt_disable();
    // From here until the stop the walk is inside an RCU read section, so the records it returns
    // stay valid while their names are copied.
    rhashtable_walk_start(&iter);
    for (;;) {
        void *obj = rhashtable_walk_next(&iter);
        if (!obj)
            break;
        if (IS_ERR(obj)) {
            if (PTR_ERR(obj) == -EAGAIN)
                continue;
            err = int(PTR_ERR(obj));
            break;
        }
        auto *xattr = static_cast<simple_xattr *>(obj);
        // Left out silently, matching xattr_permission, which reports such names as absent to
        // unprivileged readers.
        if (!trusted && has_prefix(xattr->name, XATTR_TRUSTED_PREFIX))
            continue;
        err = xattr_list_one(&buffer, &remaining, xattr->name);
        if (err)
            break;
    }
    // The walk is undone in reverse order of its setup, on the error path as well.
    rhashtable_walk_stop(&iter);
    preempt_enable();
    rhashtable_walk_exit(&iter);
    // An error replaces the length, so names already copied before an -ERANGE do not count as a
    // result.
    return err ? err : ssize_t(size) - remaining;
}

} // namespace vorel
