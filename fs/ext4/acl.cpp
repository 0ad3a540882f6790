// ext4's POSIX access-control lists, kept in the attributes "system.posix_acl_access" and
// "system.posix_acl_default" (name indexes 2 and 3, empty suffix).  The stored value is a
// version word followed by the entries in the in-memory list's order, little-endian: the
// owner, owning group, mask and other entries take 4 bytes (tag, permissions), named users and
// groups 8 (tag, permissions, id in the initial user namespace).  A malformed stored list is
// reported as -EINVAL and left as it is.
#include "acl.h"

#include "ext4.h"
#include "xattr.h"

#include <vorel/err.h>
#include <vorel/fs.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uidgid.h>

namespace vorel {

// The value's size alone sets how many entries to expect, and the walk must then use up the value
// exactly, so both a short value and leftover bytes give -EINVAL. A list returned here is a new
// allocation that the caller drops with posix_acl_release.
posix_acl *ext4_acl_from_disk(const void *value, size_t size)
{
    if (!value)
        return nullptr;
    if (size < sizeof(ext4_acl_header))
        return ERR_PTR<posix_acl>(-EINVAL);
    const char *p = static_cast<const char *>(value);
    const char *end = p + size;
    ext4_acl_header header;
    memcpy(&header, p, sizeof header);
    if (le32_to_cpu(header.a_version) != EXT4_ACL_VERSION)
        return ERR_PTR<posix_acl>(-EINVAL);
    p += sizeof header;
    // Above four entries the count takes four to be short. A 36-byte value has 32 bytes after the
    // header, 16 for the short entries and 16 / 8 = 2 named ones, so six in all; a remainder of 10
    // bytes fits no count and gives -1.
    int count = ext4_acl_count(size);
    if (count < 0)
        return ERR_PTR<posix_acl>(-EINVAL);
    if (count == 0)
        return nullptr;
    posix_acl *acl = posix_acl_alloc(unsigned(count), GFP_NOFS);
    if (!acl)
        return ERR_PTR<posix_acl>(-ENOMEM);
    for (int n = 0; n < count; n++) {
        posix_acl_entry *pa = &acl->a_entries[n];
        ext4_acl_entry_short s;
        // The count knows nothing of the tags, so each read is bounded again. A 16-byte value with
        // one named user and one owner entry counts as three entries (12 / 4), but its bytes run
        // out after two and the third stops here.
        if (end - p < ssize_t(sizeof s))
            goto fail;
        memcpy(&s, p, sizeof s); // values in an attribute block need not be aligned
        pa->e_tag = s16(le16_to_cpu(s.e_tag));
        pa->e_perm = le16_to_cpu(s.e_perm);
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
        case ACL_GROUP_OBJ:
        case ACL_MASK:
        case ACL_OTHER:
            pa->e_id = ACL_UNDEFINED_ID;
            p += sizeof s;
            break;
        case ACL_USER:
        case ACL_GROUP: {
            ext4_acl_entry e;
            if (end - p < ssize_t(sizeof e))
                goto fail;
            memcpy(&e, p, sizeof e);
            pa->e_id = pa->e_tag == ACL_USER ? make_kuid(&init_user_ns, le32_to_cpu(e.e_id))
                                             : make_kgid(&init_user_ns, le32_to_cpu(e.e_id));
            p += sizeof e;
            break;
        }
        default:
            goto fail;
        }
    }
    // Catches entries smaller than the count assumed: 28 bytes count as five entries, but five
    // short ones use only 20 of the 24 bytes after the header.
    if (p != end)
        goto fail;
    return acl;
fail:
    posix_acl_release(acl);
    return ERR_PTR<posix_acl>(-EINVAL);
}

// On success the caller owns the buffer and frees it with kfree. *size is written only on success.
void *ext4_acl_to_disk(const posix_acl *acl, size_t *size)
{
    // Room for every entry at full size; the value written is the packed size.
    char *value = static_cast<char *>(kmalloc(sizeof(ext4_acl_header) + acl->a_count * sizeof(ext4_acl_entry), GFP_NOFS));
    if (!value)
        return ERR_PTR<void>(-ENOMEM);
    ext4_acl_header header = {cpu_to_le32(EXT4_ACL_VERSION)};
    memcpy(value, &header, sizeof header);
    char *p = value + sizeof header;
    for (unsigned int n = 0; n < acl->a_count; n++) {
        const posix_acl_entry *pa = &acl->a_entries[n];
        ext4_acl_entry e = {cpu_to_le16(u16(pa->e_tag)), cpu_to_le16(pa->e_perm), {}};
        switch (pa->e_tag) {
        case ACL_USER:
            e.e_id = cpu_to_le32(from_kuid(&init_user_ns, pa->e_id));
            memcpy(p, &e, sizeof e);
            p += sizeof e;
            break;
        case ACL_GROUP:
            e.e_id = cpu_to_le32(from_kgid(&init_user_ns, pa->e_id));
            memcpy(p, &e, sizeof e);
            p += sizeof e;
            break;
        case ACL_USER_OBJ:
        case ACL_GROUP_OBJ:
        case ACL_MASK:
        case ACL_OTHER:
            // Copies just the tag and permissions, which works because the short entry has the
            // same layout as the start of the full one.
            memcpy(p, &e, sizeof(ext4_acl_entry_short));
            p += sizeof(ext4_acl_entry_short);
            break;
        default:
            kfree(value);
            return ERR_PTR<void>(-EINVAL);
        }
    }
    *size = ext4_acl_size(acl->a_count);
    return value;
}

static int ext4_acl_name_index(int type)
{
    switch (type) {
    case ACL_TYPE_ACCESS:
        return EXT4_XATTR_INDEX_POSIX_ACL_ACCESS;
    case ACL_TYPE_DEFAULT:
        return EXT4_XATTR_INDEX_POSIX_ACL_DEFAULT;
    default:
        return -EINVAL;
    }
}

posix_acl *ext4_get_acl(inode *inode, int type, bool rcu)
{
    // Under an RCU path walk sleeping is not allowed, and the allocation below may sleep; -ECHILD
    // makes the VFS come back outside RCU mode.
    if (rcu)
        return ERR_PTR<posix_acl>(-ECHILD);
    int name_index = ext4_acl_name_index(type);
    if (WARN_ON_ONCE(name_index < 0))
        return ERR_PTR<posix_acl>(name_index);
    char *value = nullptr;
    // With no buffer this call only asks for the length; the second one fetches the value. The
    // second result replaces the first, so an attribute that went away in between is handled by
    // the same branches below.
    int retval = ext4_xattr_get(inode, name_index, "", nullptr, 0);
    if (retval > 0) {
        value = static_cast<char *>(kmalloc(size_t(retval), GFP_NOFS));
        if (!value)
            return ERR_PTR<posix_acl>(-ENOMEM);
        retval = ext4_xattr_get(inode, name_index, "", value, size_t(retval));
    }
    posix_acl *acl;
    // A missing attribute means no list, not a failure. A length of zero reaches the last branch,
    // where ERR_PTR(0) is the null pointer and so also means no list.
    if (retval > 0)
        acl = ext4_acl_from_disk(value, size_t(retval));
    else if (retval == -ENODATA || retval == -ENOSYS)
        acl = nullptr;
    else
        acl = ERR_PTR<posix_acl>(retval);
    kfree(value);
    return acl;
}

int __ext4_set_acl(ext4_handle *handle, inode *inode, int type, posix_acl *acl, int xattr_flags)
{
    // Only directories carry a default list: giving one to another inode is refused, while
    // removing one there succeeds with nothing to do.
    if (type == ACL_TYPE_DEFAULT && !S_ISDIR(inode->i_mode))
        return acl ? -EACCES : 0;
    int name_index = ext4_acl_name_index(type);
    if (name_index < 0)
        return name_index;
    void *value = nullptr;
    size_t size = 0;
    if (acl) {
        value = ext4_acl_to_disk(acl, &size);
        if (IS_ERR(value))
            return int(PTR_ERR(value));
    }
    int error = ext4_xattr_set_handle(handle, inode, name_index, "", value, size, xattr_flags);
    kfree(value);
    // The cache follows the attribute only once the set has succeeded, so a failed write leaves
    // the cached list as it was.
    if (!error)
        set_cached_acl(inode, type, acl);
    return error;
}

int ext4_set_acl(mnt_idmap *idmap, dentry *dentry, posix_acl *acl, int type)
{
    inode *inode = d_inode(dentry);
    size_t acl_size = acl ? ext4_acl_size(acl->a_count) : 0;
    int retries = 0;
    int error;
    for (;;) {
        int credits;
        error = ext4_xattr_set_credits(inode, acl_size, false, &credits);
        if (error)
            return error;
        // Removing or replacing the list may release the inode's attribute block: a revoke
        // record of the handle.
        ext4_handle *handle = __ext4_journal_start_sb(inode, inode->i_sb, __LINE__, EXT4_HT_XATTR, credits, 0,
                                                      ext4_trans_default_revoke_credits(inode->i_sb));
        if (IS_ERR(handle))
            return int(PTR_ERR(handle));
        // An access list the mode bits say in full is not stored: only the mode changes.
        posix_acl *stored = acl;
        // The new mode is worked out in a local copy, and stored restarts from acl on each pass
        // because posix_acl_update_mode may set it to null. A pass that fails before the list is
        // written leaves i_mode alone.
        umode_t mode = inode->i_mode;
        bool update_mode = false;
        if (type == ACL_TYPE_ACCESS && acl) {
            error = posix_acl_update_mode(idmap, inode, &mode, &stored);
            update_mode = !error && mode != inode->i_mode;
        }
        if (!error)
            error = __ext4_set_acl(handle, inode, type, stored, 0);
        // The mode changes after the list is stored and under the same handle, so with a journal
        // both belong to one transaction.
        if (!error && update_mode) {
            inode->i_mode = mode;
            inode_set_ctime_current(inode);
            error = ext4_mark_inode_dirty(handle, inode);
        }
        ext4_journal_stop(handle);
        // Only -ENOSPC is worth another pass, and that pass asks for credits again and opens a new
        // handle.
        if (error != -ENOSPC || !ext4_should_retry_alloc(inode->i_sb, &retries))
            return error;
    }
}

int ext4_init_acl(ext4_handle *handle, inode *inode, struct inode *dir)
{
    posix_acl *default_acl, *acl;
    // Also masks the new inode's i_mode in memory. Either list may come back null; those that
    // don't are references this function has to release.
    int error = posix_acl_create(dir, &inode->i_mode, &default_acl, &acl);
    if (error)
        return error;
    if (default_acl) {
        error = __ext4_set_acl(handle, inode, ACL_TYPE_DEFAULT, default_acl, XATTR_CREATE_ONLY);
        posix_acl_release(default_acl);
    } else {
        set_cached_acl(inode, ACL_TYPE_DEFAULT, nullptr);
    }
    if (acl) {
        // After a failed default list the access list is not written, but its reference is still
        // dropped below.
        if (!error)
            error = __ext4_set_acl(handle, inode, ACL_TYPE_ACCESS, acl, XATTR_CREATE_ONLY);
        posix_acl_release(acl);
    } else {
        // Caching null records that there is no list, so a later lookup need not search the
        // attributes.
        set_cached_acl(inode, ACL_TYPE_ACCESS, nullptr);
    }
    return error;
}

} // namespace vorel
