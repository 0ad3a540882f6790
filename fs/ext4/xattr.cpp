// ext4 extended attributes: lookup, listing and update.
#include "xattr.h"

#include <vorel/errno.h>
#include <vorel/posix_acl.h>

namespace vorel {

const xattr_handler *ext4_xattr_handler(super_block *sb, int name_index)
{
    (void)sb;
    (void)name_index;
    return nullptr;
}

int ext4_xattr_get(inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size)
{
    (void)inode, (void)name_index, (void)name, (void)buffer, (void)buffer_size;
    return -EOPNOTSUPP;
}

ssize_t ext4_listxattr(dentry *dentry, char *buffer, size_t buffer_size)
{
    (void)dentry, (void)buffer, (void)buffer_size;
    return -EOPNOTSUPP;
}

int ext4_xattr_set_handle(ext4_handle *handle, inode *inode, int name_index, const char *name, const void *value,
                          size_t value_len, int flags)
{
    (void)handle, (void)inode, (void)name_index, (void)name, (void)value, (void)value_len, (void)flags;
    return -EOPNOTSUPP;
}

int ext4_xattr_set(inode *inode, int name_index, const char *name, const void *value, size_t value_len, int flags)
{
    (void)inode, (void)name_index, (void)name, (void)value, (void)value_len, (void)flags;
    return -EOPNOTSUPP;
}

int ext4_xattr_set_credits(inode *inode, size_t value_len, bool is_create, int *credits)
{
    (void)inode, (void)value_len, (void)is_create;
    *credits = 0;
    return -EOPNOTSUPP;
}

} // namespace vorel
