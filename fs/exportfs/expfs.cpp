// The export code: encoding a dentry's handle through its file system's export operations (a
// generic identifier of inode number and generation for an identifier-only handle of a file
// system without them), and turning a decoded inode back into a dentry connected to the root
// of its tree, reading parent directories by name where the dentry cache has lost the path.
#include <vorel/bug.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/exportfs.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/printk.h>
#include <vorel/stat.h>
#include <vorel/string.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/stat.h>

namespace vorel {

namespace {

constexpr int NAME_MAX_BYTES = 255;

// The first acceptable dentry among result and the other aliases of its inode; the inode's
// alias lock is never held while the callback runs.
dentry *find_acceptable_alias(dentry *result, int (*acceptable)(void *context, dentry *de), void *context)
{
    if (acceptable(context, result))
        return result;

    inode *inode = result->d_inode;
    dentry *toput = nullptr;
    spin_lock(&inode->inode_spinlock);
    for (hlist_node *n = inode->i_dentry.first; n; n = n->next) {
        dentry *alias = container_of(n, dentry, d_alias);
        lockref_get(&alias->d_lockref);
        spin_unlock(&inode->inode_spinlock);
        if (toput)
            dput(toput);
        if (alias != result && acceptable(context, alias)) {
            dput(result);
            return alias;
        }
        spin_lock(&inode->inode_spinlock);
        toput = alias;
    }
    spin_unlock(&inode->inode_spinlock);
    if (toput)
        dput(toput);
    return nullptr;
}

bool dentry_connected(dentry *d)
{
    dget(d);
    while (d->d_flags & DF_DISCONNECTED) {
        dentry *parent = dget_parent(d);
        dput(d);
        if (d == parent) {
            dput(parent);
            return false;
        }
        d = parent;
    }
    dput(d);
    return true;
}

// Clears the disconnected mark from the dentry up to the first connected ancestor.
void clear_disconnected(dentry *d)
{
    dget(d);
    while (d->d_flags & DF_DISCONNECTED) {
        dentry *parent = dget_parent(d);
        WARN_ON_ONCE(IS_ROOT(d));
        dentry_lock(d);
        d->d_flags &= ~DF_DISCONNECTED;
        dentry_unlock(d);
        dput(d);
        d = parent;
    }
    dput(d);
}

// The listing consumer of the default name search.
struct getdents_callback {
    dir_context ctx;
    char *name;     // the name found, NUL-terminated
    u64 ino;        // the number looked for
    int found;
    int sequence;   // entries seen, to tell progress
};

bool filldir_one(dir_context *ctx, const char *name, int len, loff_t, u64 ino, unsigned)
{
    auto *buf = container_of(ctx, getdents_callback, ctx);
    buf->sequence++;
    if (buf->ino == ino && len <= NAME_MAX_BYTES && !(len == 1 && name[0] == '.') &&
        !(len == 2 && name[0] == '.' && name[1] == '.')) {
        memcpy(buf->name, name, size_t(len));
        buf->name[len] = '\0';
        buf->found = 1;
        return false;
    }
    return true;
}

int get_name(const path *path, char *name, dentry *child)
{
    inode *dir = path->dentry->d_inode;
    if (!dir || !S_ISDIR(dir->i_mode))
        return -ENOTDIR;
    if (!dir->i_fop)
        return -EINVAL;

    // The number the listing reports, which may differ from the inode's own.
    stat_attrs stat;
    struct path child_path = {path->mnt, child};
    int error = vfs_getattr(&child_path, &stat, STATX_INO, 0);
    if (error)
        return error;

    struct file *file = dentry_open(path, O_RDONLY, current_cred());
    if (IS_ERR(file))
        return int(PTR_ERR(file));

    error = -EINVAL;
    if (!file->f_op->iterate)
        goto out_close;

    {
        getdents_callback buffer{};
        buffer.ctx.actor = filldir_one;
        buffer.name = name;
        buffer.ino = stat.ino;
        buffer.sequence = 0;
        while (true) {
            int old_seq = buffer.sequence;
            error = iterate_dir(file, &buffer.ctx);
            if (buffer.found) {
                error = 0;
                break;
            }
            if (error < 0)
                break;
            error = -ENOENT;
            if (old_seq == buffer.sequence)
                break;
        }
    }
out_close:
    fput(file);
    return error;
}

// One step up from a root of a disconnected tree: its parent from the file system, its name
// there, and the lookup that links the two. The parent to continue from, null when the dentry
// became connected meanwhile, or an error.
dentry *reconnect_one(vfsmount *mnt, dentry *d, char *nbuf)
{
    dentry *parent;
    dentry *tmp;
    int err;

    parent = ERR_PTR<dentry>(-EACCES);
    if (mnt->mnt_sb->s_export_op->get_parent)
        parent = mnt->mnt_sb->s_export_op->get_parent(d);
    if (IS_ERR(parent))
        return parent;

    err = exportfs_get_name(mnt, parent, nbuf, d);
    if (err == -ENOENT)
        goto out_reconnected;
    if (err)
        goto out_err;

    {
        hashed_name name = {u32(strlen(nbuf)), 0, reinterpret_cast<const unsigned char *>(nbuf)};
        tmp = lookup_one_unlocked(&nop_mnt_idmap, &name, parent);
    }
    if (IS_ERR(tmp)) {
        err = int(PTR_ERR(tmp));
        goto out_err;
    }
    if (tmp != d) {
        // Renamed meanwhile, and so connected by someone else.
        dput(tmp);
        goto out_reconnected;
    }
    dput(tmp);
    if (IS_ROOT(d)) {
        err = -ESTALE;
        goto out_err;
    }
    return parent;

out_err:
    dput(parent);
    return ERR_PTR<dentry>(err);
out_reconnected:
    dput(parent);
    // Someone must have renamed the dentry into the tree; connected or stale.
    if (!dentry_connected(d))
        return ERR_PTR<dentry>(-ESTALE);
    return nullptr;
}

int reconnect_path(vfsmount *mnt, dentry *target_dir, char *nbuf)
{
    dentry *d = dget(target_dir);
    while (d->d_flags & DF_DISCONNECTED) {
        BUG_ON(d == mnt->mnt_sb->s_root);
        dentry *parent;
        if (IS_ROOT(d))
            parent = reconnect_one(mnt, d, nbuf);
        else
            parent = dget_parent(d);
        if (!parent)
            break;
        dput(d);
        if (IS_ERR(parent))
            return int(PTR_ERR(parent));
        d = parent;
    }
    dput(d);
    clear_disconnected(target_dir);
    return 0;
}

bool warned_unexpected_type;

} // namespace

int exportfs_get_name(vfsmount *mnt, dentry *dir, char *name, dentry *child)
{
    const export_ops *nop = dir->d_sb->s_export_op;
    path p = {mnt, dir};
    if (nop && nop->get_name)
        return nop->get_name(dir, name, child);
    return get_name(&p, name, child);
}

int exportfs_encode_inode_fh(inode *inode, fid *fid, int *max_len, struct inode *parent, int flags)
{
    const export_ops *nop = inode->i_sb->s_export_op;

    // What the request needs of the file system.
    bool ok;
    if (flags & EXPORT_FH_FID)
        ok = !nop || nop->encode_fh;
    else
        ok = nop && nop->fh_to_dentry && (!(flags & EXPORT_FH_CONNECTABLE) || nop->fh_to_parent);
    if (!ok)
        return -EOPNOTSUPP;

    if (!nop && (flags & EXPORT_FH_FID)) {
        // The 64-bit identifier: inode number (low word first) and generation.
        if (*max_len < 3) {
            *max_len = 3;
            return FILEID_INVALID;
        }
        fid->raw[0] = u32(inode->i_ino);
        fid->raw[1] = u32(inode->i_ino >> 32);
        fid->raw[2] = inode->i_generation;
        *max_len = 3;
        return FILEID_INO64_GEN;
    }
    int type = nop->encode_fh ? nop->encode_fh(inode, fid->raw, max_len, parent)
                              : generic_encode_ino32_fh(inode, fid->raw, max_len, parent);
    if (type > 0 && (u32(type) & 0xffff0000u)) {
        if (!warned_unexpected_type) {
            warned_unexpected_type = true;
            printk(KERN_WARNING "%s: unexpected fh type value 0x%x from fstype %s.\n", "exportfs_encode_inode_fh",
                   unsigned(type), inode->i_sb->s_type->name);
        }
        return -EINVAL;
    }
    return type;
}

int exportfs_encode_fh(dentry *dentry, fid *fid, int *max_len, int flags)
{
    inode *inode = dentry->d_inode;
    // A connectable handle of a non-directory names its parent too.
    struct dentry *p = nullptr;
    struct inode *parent = nullptr;
    if ((flags & EXPORT_FH_CONNECTABLE) && !S_ISDIR(inode->i_mode)) {
        p = dget_parent(dentry);
        parent = p->d_inode;
    }
    int type = exportfs_encode_inode_fh(inode, fid, max_len, parent, flags);
    if (p)
        dput(p);
    return type;
}

dentry *exportfs_decode_fh_raw(vfsmount *mnt, fid *fid, int fh_len, int fileid_type, unsigned int flags,
                               int (*acceptable)(void *, dentry *), void *context)
{
    const export_ops *nop = mnt->mnt_sb->s_export_op;
    dentry *result, *alias;
    char nbuf[NAME_MAX_BYTES + 1];
    int err;

    if (fileid_type < 0 || (u32(fileid_type) & 0xffff0000u))
        return ERR_PTR<dentry>(-EINVAL);

    // The file system finds the inode (or one of its dentries).
    if (!nop || !nop->fh_to_dentry)
        return ERR_PTR<dentry>(-ESTALE);
    result = nop->fh_to_dentry(mnt->mnt_sb, fid, fh_len, fileid_type);
    if (IS_ERR_OR_NULL(result))
        return result;

    if ((flags & EXPORT_FH_DIR_ONLY) && !d_is_dir(result)) {
        err = -ENOTDIR;
        goto err_result;
    }

    // A caller that takes any dentry gets it, connected or not.
    if (!acceptable)
        return result;

    if (d_is_dir(result)) {
        // A directory has one dentry: it must be connected to be acceptable.
        if (result->d_flags & DF_DISCONNECTED) {
            err = reconnect_path(mnt, result, nbuf);
            if (err)
                goto err_result;
        }
        if (!acceptable(context, result)) {
            err = -EACCES;
            goto err_result;
        }
        return result;
    }

    // Another file: any of its dentries will do; else its parent from the handle and the
    // child looked up there by name.
    alias = find_acceptable_alias(result, acceptable, context);
    if (alias)
        return alias;

    {
        dentry *target_dir, *nresult;
        err = -ESTALE;
        if (!nop->fh_to_parent)
            goto err_result;
        target_dir = nop->fh_to_parent(mnt->mnt_sb, fid, fh_len, fileid_type);
        if (!target_dir)
            goto err_result;
        err = int(PTR_ERR(target_dir));
        if (IS_ERR(target_dir))
            goto err_result;

        err = reconnect_path(mnt, target_dir, nbuf);
        if (err) {
            dput(target_dir);
            goto err_result;
        }

        err = exportfs_get_name(mnt, target_dir, nbuf, result);
        if (err) {
            dput(target_dir);
            goto err_result;
        }

        inode_lock(target_dir->d_inode);
        {
            hashed_name name = {u32(strlen(nbuf)), 0, reinterpret_cast<const unsigned char *>(nbuf)};
            nresult = lookup_one(&nop_mnt_idmap, &name, target_dir);
        }
        if (!IS_ERR(nresult)) {
            if (unlikely(nresult->d_inode != result->d_inode)) {
                dput(nresult);
                nresult = ERR_PTR<dentry>(-ESTALE);
            }
        }
        inode_unlock(target_dir->d_inode);
        dput(target_dir);

        if (IS_ERR(nresult)) {
            err = int(PTR_ERR(nresult));
            goto err_result;
        }
        dput(result);
        result = nresult;

        alias = find_acceptable_alias(result, acceptable, context);
        if (!alias) {
            err = -EACCES;
            goto err_result;
        }
        return alias;
    }

err_result:
    dput(result);
    return ERR_PTR<dentry>(err);
}

dentry *exportfs_decode_fh(vfsmount *mnt, fid *fid, int fh_len, int fileid_type,
                           int (*acceptable)(void *, dentry *), void *context)
{
    dentry *ret = exportfs_decode_fh_raw(mnt, fid, fh_len, fileid_type, 0, acceptable, context);
    if (IS_ERR_OR_NULL(ret) && ret != ERR_PTR<dentry>(-ENOMEM))
        return ERR_PTR<dentry>(-ESTALE);
    return ret;
}

} // namespace vorel
