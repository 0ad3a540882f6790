// The export code: encoding a dentry's handle through its file system's export operations (a
// generic identifier of inode number and generation for an identifier-only handle of a file
// system without them), and finding the dentry of a handle again through the decoder, accepted
// only when the caller's callback accepts it.
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/exportfs.h>
#include <vorel/fs.h>
#include <vorel/mount.h>

namespace vorel {

namespace {

// The generic identifier: the 64-bit inode number (low word first) and the generation.
int encode_generic_fid(inode *inode, u32 *fh, int *max_len)
{
    if (*max_len < 3) {
        *max_len = 3;
        return FILEID_INVALID;
    }
    fh[0] = u32(inode->i_ino);
    fh[1] = u32(inode->i_ino >> 32);
    fh[2] = inode->i_generation;
    *max_len = 3;
    return FILEID_INO64_GEN;
}

} // namespace

int exportfs_encode_fh(dentry *dentry, fid *fid, int *max_len, int flags)
{
    inode *inode = dentry->d_inode;
    const export_ops *nop = inode->i_sb->s_export_op;
    if (!nop || !nop->encode_fh) {
        if (flags & EXPORT_FH_FID)
            return encode_generic_fid(inode, fid->raw, max_len);
        return -EOPNOTSUPP;
    }
    // A connectable handle of a non-directory names its parent too.
    struct dentry *p = nullptr;
    struct inode *parent = nullptr;
    if ((flags & EXPORT_FH_CONNECTABLE) && !S_ISDIR(inode->i_mode)) {
        p = dget_parent(dentry);
        parent = p->d_inode;
    }
    int type = nop->encode_fh(inode, fid->raw, max_len, parent);
    if (p)
        dput(p);
    if (type > 0 && type != FILEID_INVALID && (u32(type) & 0xffff0000u))
        return -EINVAL;
    return type;
}

dentry *exportfs_decode_fh_raw(vfsmount *mnt, fid *fid, int fh_len, int fileid_type, unsigned int flags,
                               int (*acceptable)(void *, dentry *), void *context)
{
    const export_ops *nop = mnt->mnt_sb->s_export_op;
    if (!nop || !nop->fh_to_dentry)
        return ERR_PTR<dentry>(-ESTALE);
    dentry *result = nop->fh_to_dentry(mnt->mnt_sb, fid, fh_len, fileid_type);
    if (!result)
        return ERR_PTR<dentry>(-ESTALE);
    if (IS_ERR(result))
        return result;
    int err = 0;
    if ((flags & EXPORT_FH_DIR_ONLY) && !d_is_dir(result))
        err = -ENOTDIR;
    else if (!acceptable(context, result))
        err = -EACCES;
    if (err) {
        dput(result);
        return ERR_PTR<dentry>(err);
    }
    return result;
}

} // namespace vorel
