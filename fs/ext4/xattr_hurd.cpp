// The "gnu." name space of ext4 attributes (name index 10): like "user.", offered only while
// the volume is mounted with user attributes.
#include "ext4.h"
#include "xattr.h"

#include <vorel/xattr.h>

namespace vorel {

static bool ext4_xattr_hurd_list(dentry *dentry) { return test_opt(dentry->d_sb, EXT4_MOUNT_XATTR_USER); }

static int ext4_xattr_hurd_get(const xattr_handler *, dentry *, inode *inode, const char *name, void *buffer,
                               size_t size)
{
    if (!test_opt(inode->i_sb, EXT4_MOUNT_XATTR_USER))
        return -EOPNOTSUPP;
    return ext4_xattr_get(inode, EXT4_XATTR_INDEX_HURD, name, buffer, size);
}

static int ext4_xattr_hurd_set(const xattr_handler *, mnt_idmap *, dentry *, inode *inode, const char *name,
                               const void *value, size_t size, int flags)
{
    if (!test_opt(inode->i_sb, EXT4_MOUNT_XATTR_USER))
        return -EOPNOTSUPP;
    return ext4_xattr_set(inode, EXT4_XATTR_INDEX_HURD, name, value, size, flags);
}

constinit const xattr_handler ext4_xattr_hurd_handler = {
    .name = nullptr,
    .prefix = "gnu.",
    .flags = 0,
    .list = ext4_xattr_hurd_list,
    .get = ext4_xattr_hurd_get,
    .set = ext4_xattr_hurd_set,
};

// The handlers a mounted ext4 volume announces; the ACL names are served by the VFS.
const xattr_handler *const ext4_xattr_handlers[] = {
    &ext4_xattr_user_handler,
    &ext4_xattr_trusted_handler,
    &ext4_xattr_hurd_handler,
    nullptr,
};

} // namespace vorel
