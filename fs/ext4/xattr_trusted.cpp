// The "trusted." name space of ext4 attributes (name index 4): listed only to a caller with
// CAP_SYS_ADMIN; the VFS's permission rules keep everyone else from reading or changing it.
#include "ext4.h"
#include "xattr.h"

#include <vorel/capability.h>
#include <vorel/xattr.h>

namespace vorel {

static bool ext4_xattr_trusted_list(dentry *) { return capable(CAP_SYS_ADMIN); }

static int ext4_xattr_trusted_get(const xattr_handler *, dentry *, inode *inode, const char *name, void *buffer,
                                  size_t size)
{
    return ext4_xattr_get(inode, EXT4_XATTR_INDEX_TRUSTED, name, buffer, size);
}

static int ext4_xattr_trusted_set(const xattr_handler *, mnt_idmap *, dentry *, inode *inode, const char *name,
                                  const void *value, size_t size, int flags)
{
    return ext4_xattr_set(inode, EXT4_XATTR_INDEX_TRUSTED, name, value, size, flags);
}

constinit const xattr_handler ext4_xattr_trusted_handler = {
    .name = nullptr,
    .prefix = XATTR_TRUSTED_PREFIX,
    .flags = 0,
    .list = ext4_xattr_trusted_list,
    .get = ext4_xattr_trusted_get,
    .set = ext4_xattr_trusted_set,
};

} // namespace vorel
