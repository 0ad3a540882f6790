// ext4's POSIX access-control lists: the attribute value they are stored in (a version word,
// then 4-byte entries for the owner, owning group, mask and other, and 8-byte entries with an id
// for named users and groups), reading them for the VFS's ACL cache, writing them with the mode
// change an access list implies, and the lists a new inode inherits from its directory.
#pragma once

#include <vorel/posix_acl.h>
#include <vorel/types.h>

namespace vorel {

struct dentry;
struct ext4_handle;
struct inode;
struct mnt_idmap;

constexpr u32 EXT4_ACL_VERSION = 0x0001;

struct ext4_acl_header {
    le32 a_version;
};
// Named users and groups.
struct ext4_acl_entry {
    le16 e_tag;
    le16 e_perm;
    le32 e_id;
};
// The owner, owning group, mask and other entries carry no id.
struct ext4_acl_entry_short {
    le16 e_tag;
    le16 e_perm;
};
static_assert(sizeof(ext4_acl_header) == 4 && sizeof(ext4_acl_entry) == 8 && sizeof(ext4_acl_entry_short) == 4);

// The stored size of a list of count entries, the four short ones first.
constexpr size_t ext4_acl_size(unsigned int count)
{
    if (count <= 4)
        return sizeof(ext4_acl_header) + count * sizeof(ext4_acl_entry_short);
    return sizeof(ext4_acl_header) + 4 * sizeof(ext4_acl_entry_short) + (count - 4) * sizeof(ext4_acl_entry);
}

// The entry count a stored size holds, or -1 when no count gives that size.
constexpr int ext4_acl_count(size_t size)
{
    if (size < sizeof(ext4_acl_header))
        return -1;
    size_t r = size - sizeof(ext4_acl_header);
    constexpr size_t shorts = 4 * sizeof(ext4_acl_entry_short);
    if (r < shorts)
        return r % sizeof(ext4_acl_entry_short) ? -1 : int(r / sizeof(ext4_acl_entry_short));
    if ((r - shorts) % sizeof(ext4_acl_entry))
        return -1;
    return int((r - shorts) / sizeof(ext4_acl_entry) + 4);
}

// The list decoded from a stored value (NULL for no entries), or -EINVAL / -ENOMEM.
posix_acl *ext4_acl_from_disk(const void *value, size_t size);
// A stored value for the list (its size in *size), or -EINVAL for an unknown tag / -ENOMEM.
void *ext4_acl_to_disk(const posix_acl *acl, size_t *size);

// The get_acl and set_acl slots of the ext4 inode operations.
posix_acl *ext4_get_acl(inode *inode, int type, bool rcu);
int ext4_set_acl(struct mnt_idmap *idmap, dentry *dentry, posix_acl *acl, int type);
// Stores (acl NULL: removes) the list of the type inside handle; xattr_flags are the attribute
// set's create and replace bits.
int __ext4_set_acl(ext4_handle *handle, inode *inode, int type, posix_acl *acl, int xattr_flags);
// Gives a new inode the lists inherited from dir's default list, masking its mode with them.
int ext4_init_acl(ext4_handle *handle, inode *inode, struct inode *dir);

} // namespace vorel
