// The "user." name space of ext4 attributes (name index 1): offered only while the volume is
// mounted with user attributes; otherwise its names are not listed and every get or set is
// refused with -EOPNOTSUPP.
#include "ext4.h"
#include "xattr.h"

#include <vorel/xattr.h>

namespace vorel {

static bool ext4_xattr_user_list(dentry *dentry) { return test_opt(dentry->d_sb, EXT4_MOUNT_XATTR_USER); }

static int ext4_xattr_user_get(const xattr_handler *, dentry *, inode *inode, const char *name, void *buffer,
                               size_t size)
{
    if (!test_opt(inode->i_sb, EXT4_MOUNT_XATTR_USER))
        return -EOPNOTSUPP;
    return ext4_xattr_get(inode, EXT4_XATTR_INDEX_USER, name, buffer, size);
}

static int ext4_xattr_user_set(const xattr_handler *, mnt_idmap *, dentry *, inode *inode, const char *name,
                               const void *value, size_t size, int flags)
{
    if (!test_opt(inode->i_sb, EXT4_MOUNT_XATTR_USER))
        return -EOPNOTSUPP;
    return ext4_xattr_set(inode, EXT4_XATTR_INDEX_USER, name, value, size, flags);
}

constinit const xattr_handler ext4_xattr_user_handler = {
    .name = nullptr,
    .prefix = XATTR_USER_PREFIX,
    .flags = 0,
    .list = ext4_xattr_user_list,
    .get = ext4_xattr_user_get,
    .set = ext4_xattr_user_set,
};

} // namespace vorel
