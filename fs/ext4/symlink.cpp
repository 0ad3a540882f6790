// Following ext4 symbolic links: a fast link's target lives in the inode's block-map area
// (cached as the inode's link text when the inode is read), a slow link's in data block 0.
// Encrypted links are recognised and refused: this system has no encryption keys.
#include "ext4.h"
#include "xattr.h"

#include <vorel/buffer_head.h>
#include <vorel/delayed_call.h>
#include <vorel/err.h>
#include <vorel/string.h>

namespace vorel {

static void ext4_free_link(void *bh) { brelse(static_cast<buffer_head *>(bh)); }

const char *ext4_get_link(dentry *dentry, inode *inode, delayed_call *callback)
{
    buffer_head *bh;
    if (EXT4_I(inode)->i_flags & EXT4_INLINE_DATA_FL) {
        if (!dentry)
            return ERR_PTR<const char>(-ECHILD);
        char *link = ext4_read_inline_link(inode);
        if (IS_ERR(link))
            return link;
        set_delayed_call(callback, kfree_link, link);
        return link;
    }

    if (!dentry) {
        // A walk that may not sleep takes the block only if it is already in memory.
        bh = ext4_getblk(nullptr, inode, 0, EXT4_GET_BLOCKS_CACHED_NOWAIT);
        if (IS_ERR(bh))
            return ERR_CAST<const char>(bh);
        if (!bh)
            return ERR_PTR<const char>(-ECHILD);
        if (!buffer_uptodate(bh)) {
            // A block whose only fault was a failed write still holds good bytes.
            if (buffer_write_io_error(bh)) {
                set_buffer_uptodate(bh);
            } else {
                brelse(bh);
                return ERR_PTR<const char>(-ECHILD);
            }
        }
    } else {
        bh = ext4_bread(nullptr, inode, 0, 0);
        if (IS_ERR(bh))
            return ERR_CAST<const char>(bh);
        if (!bh) {
            ext4_error_inode(inode, __func__, __LINE__, 0, "bad symlink.");
            return ERR_PTR<const char>(-EFSCORRUPTED);
        }
    }

    set_delayed_call(callback, ext4_free_link, bh);
    // The size may claim more than the block holds: the text ends inside the block.
    u64 end = u64(inode->i_size);
    if (end > inode->i_sb->s_blocksize - 1)
        end = inode->i_sb->s_blocksize - 1;
    bh->b_data[end] = 0;
    return bh->b_data;
}

static const char *ext4_encrypted_get_link(dentry *dentry, inode *inode, delayed_call *)
{
    if (!dentry)
        return ERR_PTR<const char>(-ECHILD);
    if (!ext4_inode_is_fast_symlink(inode)) {
        buffer_head *bh = ext4_bread(nullptr, inode, 0, 0);
        if (IS_ERR(bh))
            return ERR_CAST<const char>(bh);
        if (!bh) {
            ext4_error_inode(inode, __func__, __LINE__, 0, "bad symlink.");
            return ERR_PTR<const char>(-EFSCORRUPTED);
        }
        brelse(bh);
    }
    return ERR_PTR<const char>(-EOPNOTSUPP);
}

static int ext4_encrypted_symlink_getattr(mnt_idmap *idmap, const path *path, stat_attrs *stat, u32 request_mask,
                                          unsigned int query_flags)
{
    ext4_getattr(idmap, path, stat, request_mask, query_flags);
    return -EOPNOTSUPP;
}

int ext4_init_symlink(ext4_handle *handle, inode *inode, const char *target, size_t len)
{
    ext4_inode_info *ei = EXT4_I(inode);
    if (len <= sizeof(ei->i_data)) {
        // A fast link: the target in the block area, which then holds no block numbers.
        inode->i_op = &ext4_fast_symlink_inode_operations;
        ei->i_flags &= ~EXT4_EXTENTS_FL;
        memset(ei->i_data, 0, sizeof(ei->i_data));
        memcpy(ei->i_data, target, len);
        inode->i_size = s64(len - 1);
        ei->i_disksize = inode->i_size;
        inode->i_link = reinterpret_cast<char *>(ei->i_data);
        return 0;
    }
    inode->i_op = &ext4_symlink_inode_operations;
    buffer_head *bh = ext4_bread(handle, inode, 0, EXT4_GET_BLOCKS_CREATE);
    if (IS_ERR(bh))
        return int(PTR_ERR(bh));
    if (!bh)
        return -EIO;
    int err = ext4_journal_get_write_access(handle, inode->i_sb, bh, EXT4_JTR_NONE);
    if (!err) {
        memcpy(bh->b_data, target, len);
        inode->i_size = s64(len - 1);
        ei->i_disksize = inode->i_size;
        err = ext4_handle_dirty_metadata(handle, inode, bh);
    }
    brelse(bh);
    return err;
}

const inode_ops ext4_fast_symlink_inode_operations = {
    .get_link = simple_get_link,
    .setattr = ext4_setattr,
    .getattr = ext4_getattr,
    .listxattr = ext4_listxattr,
};

const inode_ops ext4_symlink_inode_operations = {
    .get_link = ext4_get_link,
    .setattr = ext4_setattr,
    .getattr = ext4_getattr,
    .listxattr = ext4_listxattr,
};

const inode_ops ext4_encrypted_symlink_inode_operations = {
    .get_link = ext4_encrypted_get_link,
    .setattr = ext4_setattr,
    .getattr = ext4_encrypted_symlink_getattr,
    .listxattr = ext4_listxattr,
};

} // namespace vorel
