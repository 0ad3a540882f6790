// The common capability rules over extended attributes: "security." names other than the
// file-capability record need the administration capability in the file system's namespace;
// the record "security.capability" is checked and rewritten for the file system's namespace
// when it is written, presented in the caller's namespace when it is read, and found and
// removed by the privilege removal of a write.  Kept apart from the rules of commoncap.cpp,
// which code without file systems links.
#include <vorel/byteorder.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/xattr.h>

namespace vorel {

// "security.capability": little-endian words, whatever the processor.
struct vfs_ns_cap_data {
    le32 magic_etc; // revision in bits 24-31, bit 0 the effective flag
    struct {
        le32 permitted;
        le32 inheritable;
    } data[2];
    le32 rootid; // revision 3 only
};
static_assert(sizeof(vfs_ns_cap_data) == 24 && offsetof(vfs_ns_cap_data, rootid) == 20);
constexpr u32 VFS_CAP_REVISION_2 = 0x02000000;
constexpr u32 VFS_CAP_REVISION_3 = 0x03000000;
constexpr u32 VFS_CAP_FLAGS_EFFECTIVE = 0x1;
constexpr size_t XATTR_CAPS_SZ_2 = 20;
constexpr size_t XATTR_CAPS_SZ_3 = 24;

static bool is_security_name(const char *name) { return !strncmp(name, XATTR_SECURITY_PREFIX, sizeof(XATTR_SECURITY_PREFIX) - 1); }

// A revision 2 or 3 record of its own size with no flag but the effective one.
static bool validheader(size_t size, const vfs_ns_cap_data *cap)
{
    if (size != XATTR_CAPS_SZ_2 && size != XATTR_CAPS_SZ_3)
        return false;
    u32 magic = le32_to_cpu(cap->magic_etc);
    u32 want = size == XATTR_CAPS_SZ_2 ? VFS_CAP_REVISION_2 : VFS_CAP_REVISION_3;
    return (magic & ~VFS_CAP_FLAGS_EFFECTIVE) == want;
}

// Some namespace from the caller's up to the initial one maps the kernel uid to 0.
static bool rootid_owns_currentns(kuid_t kroot)
{
    if (!uid_valid(kroot))
        return false;
    for (user_namespace *ns = current_user_ns(); ns; ns = ns->parent)
        if (from_kuid(ns, kroot) == 0)
            return true;
    return false;
}

int cap_inode_getsecurity(mnt_idmap *idmap, inode *inode, const char *name, void **buffer, bool alloc)
{
    if (strcmp(name, "capability"))
        return -EOPNOTSUPP;
    dentry *dentry = d_find_any_alias(inode);
    if (!dentry)
        return -EINVAL;
    char *tmpbuf = nullptr;
    ssize_t size = vfs_getxattr_alloc(&nop_mnt_idmap, dentry, XATTR_NAME_CAPS, &tmpbuf, sizeof(vfs_ns_cap_data),
                                      GFP_NOFS);
    dput(dentry);
    if (size < 0) {
        kfree(tmpbuf);
        return int(size);
    }
    vfs_ns_cap_data cap;
    if (!validheader(size_t(size), reinterpret_cast<const vfs_ns_cap_data *>(tmpbuf))) {
        kfree(tmpbuf);
        return -EINVAL;
    }
    memset(&cap, 0, sizeof cap);
    memcpy(&cap, tmpbuf, size_t(size));
    kfree(tmpbuf);

    user_namespace *fs_ns = inode->i_sb->s_user_ns;
    u32 root = size == ssize_t(XATTR_CAPS_SZ_3) ? le32_to_cpu(cap.rootid) : 0;
    vfsuid_t vfsroot = make_vfsuid(idmap, fs_ns, make_kuid(fs_ns, root));
    kuid_t kroot = vfsroot.val;
    u32 mapped = from_kuid(current_user_ns(), kroot);

    u32 effective = le32_to_cpu(cap.magic_etc) & VFS_CAP_FLAGS_EFFECTIVE;
    size_t out_size;
    if (mapped != u32(-1) && mapped != 0) {
        // Presented as revision 3 with the root id of the caller's view.
        cap.magic_etc = cpu_to_le32(VFS_CAP_REVISION_3 | effective);
        cap.rootid = cpu_to_le32(mapped);
        out_size = XATTR_CAPS_SZ_3;
    } else if (!rootid_owns_currentns(kroot)) {
        return -EOVERFLOW;
    } else {
        cap.magic_etc = cpu_to_le32(VFS_CAP_REVISION_2 | effective);
        out_size = XATTR_CAPS_SZ_2;
    }
    if (alloc) {
        void *copy = kmemdup(&cap, out_size, GFP_ATOMIC);
        if (!copy)
            return -ENOMEM;
        *buffer = copy;
    }
    return int(out_size);
}

int cap_convert_nscap(mnt_idmap *idmap, dentry *dentry, const void **ivalue, size_t size)
{
    const auto *cap = static_cast<const vfs_ns_cap_data *>(*ivalue);
    if (!*ivalue || !validheader(size, cap))
        return -EINVAL;
    inode *inode = d_inode(dentry);
    if (!inode)
        return -EINVAL;
    if (!capable_wrt_inode_uidgid(idmap, inode, CAP_SETFCAP))
        return -EPERM;
    user_namespace *fs_ns = inode->i_sb->s_user_ns;
    if (size == XATTR_CAPS_SZ_2 && idmap == &nop_mnt_idmap && ns_capable(fs_ns, CAP_SETFCAP))
        return int(size); // stored as written

    // The root id as a uid of the writer's namespace, back through the mount into the file
    // system's namespace.
    u32 root = size == XATTR_CAPS_SZ_3 ? le32_to_cpu(cap->rootid) : 0;
    kuid_t rootkuid = from_vfsuid(idmap, fs_ns, vfsuid_t{make_kuid(current_user_ns(), root)});
    if (!uid_valid(rootkuid))
        return -EINVAL;
    u32 nsrootid = from_kuid(fs_ns, rootkuid);
    if (nsrootid == u32(-1))
        return -EINVAL;

    auto *nscap = static_cast<vfs_ns_cap_data *>(kmalloc(sizeof(vfs_ns_cap_data), GFP_ATOMIC));
    if (!nscap)
        return -ENOMEM;
    nscap->magic_etc = cpu_to_le32(VFS_CAP_REVISION_3 | (le32_to_cpu(cap->magic_etc) & VFS_CAP_FLAGS_EFFECTIVE));
    memcpy(nscap->data, cap->data, sizeof(nscap->data));
    nscap->rootid = cpu_to_le32(nsrootid);
    *ivalue = nscap;
    return int(sizeof(vfs_ns_cap_data));
}

int cap_inode_setxattr(dentry *dentry, const char *name, const void *, size_t, int)
{
    // The capability record itself is checked when it is converted.
    if (!is_security_name(name) || !strcmp(name, XATTR_NAME_CAPS))
        return 0;
    return ns_capable(dentry->d_sb->s_user_ns, CAP_SYS_ADMIN) ? 0 : -EPERM;
}

int cap_inode_removexattr(mnt_idmap *idmap, dentry *dentry, const char *name)
{
    if (!is_security_name(name))
        return 0;
    if (!strcmp(name, XATTR_NAME_CAPS)) {
        inode *inode = d_inode(dentry);
        if (!inode)
            return -EINVAL;
        return capable_wrt_inode_uidgid(idmap, inode, CAP_SETFCAP) ? 0 : -EPERM;
    }
    return ns_capable(dentry->d_sb->s_user_ns, CAP_SYS_ADMIN) ? 0 : -EPERM;
}

int cap_inode_need_killpriv(dentry *dentry)
{
    return __vfs_getxattr(dentry, d_inode(dentry), XATTR_NAME_CAPS, nullptr, 0) > 0;
}

int cap_inode_killpriv(mnt_idmap *idmap, dentry *dentry)
{
    // A file system without attributes has none to remove.
    int error = __vfs_removexattr(idmap, dentry, XATTR_NAME_CAPS);
    return error == -EOPNOTSUPP ? 0 : error;
}

} // namespace vorel
