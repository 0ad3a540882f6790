// The common capability rules: whether credentials hold a capability in a user namespace, the
// legal changes of a task's sets, the capability side of user-id changes, the safe-nice rule
// of scheduling and priority changes, tracing rights and the time-setting check.  Every
// change is made on prepared credentials that the caller commits.  Other tasks' credentials
// are read in a task_cred_guard section (cred.h).
#include <vorel/byteorder.h>
#include <vorel/capability.h>
#include <vorel/dcache.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/mm.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/xattr.h>

namespace vorel {

// Whether file capabilities take effect; "no_file_caps" turns them off.
constinit int file_caps_enabled = 1;

static int file_caps_disable(char *)
{
    file_caps_enabled = 0;
    return 1;
}
__setup("no_file_caps", file_caps_disable);

int cap_capable(const cred *c, user_namespace *targ_ns, int cap, unsigned int)
{
    user_namespace *ns = targ_ns;
    const user_namespace *cred_ns = c->user_ns;
    for (;;) {
        if (ns == cred_ns)
            return cap_raised(c->cap_effective, cap) ? 0 : -EPERM;
        // A namespace no deeper than the credentials' own is not below it.
        if (ns->level <= cred_ns->level)
            return -EPERM;
        // The owner of a child namespace holds every capability in it.
        if (ns->parent == cred_ns && ns->owner == c->euid)
            return 0;
        ns = ns->parent;
    }
}

int cap_mmap_addr(unsigned long addr)
{
    if (addr < mmap_min_addr && !capable(CAP_SYS_RAWIO))
        return -EPERM;
    return 0;
}

int cap_settime(const timespec64 *, const timezone *)
{
    if (!capable(CAP_SYS_TIME))
        return -EPERM;
    return 0;
}

int cap_ptrace_access_check(task_struct *child, unsigned int mode)
{
    task_cred_guard g;
    const cred *c = current_cred();
    const cred *child_cred = task_cred(child);
    kernel_cap_t caller_caps = (mode & PTRACE_MODE_FSCREDS) ? c->cap_effective : c->cap_permitted;
    if (c->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, caller_caps))
        return 0;
    return ns_capable(child_cred->user_ns, CAP_SYS_PTRACE) ? 0 : -EPERM;
}

int cap_ptrace_traceme(task_struct *parent)
{
    task_cred_guard g;
    const cred *c = task_cred(parent);
    const cred *child_cred = current_cred();
    if (c->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, c->cap_permitted))
        return 0;
    return cap_capable(c, child_cred->user_ns, CAP_SYS_PTRACE, CAP_OPT_NONE) == 0 ? 0 : -EPERM;
}

int cap_capget(const task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable, kernel_cap_t *permitted)
{
    task_cred_guard g;
    const cred *c = task_cred(target);
    *effective = c->cap_effective;
    *inheritable = c->cap_inheritable;
    *permitted = c->cap_permitted;
    return 0;
}

// Whether the caller may not add to its inheritable set beyond its permitted one: it lacks
// CAP_SETPCAP in its own namespace.
static bool cap_inh_is_capped()
{
    return cap_capable(current_cred(), current_cred()->user_ns, CAP_SETPCAP, CAP_OPT_NONE) != 0;
}

int cap_capset(cred *new_cred, const cred *old, const kernel_cap_t *effective, const kernel_cap_t *inheritable,
               const kernel_cap_t *permitted)
{
    if (cap_inh_is_capped() && !cap_issubset(*inheritable, old->cap_inheritable | old->cap_permitted))
        return -EPERM;
    if (!cap_issubset(*inheritable, old->cap_inheritable | old->cap_bset))
        return -EPERM;
    if (!cap_issubset(*permitted, old->cap_permitted))
        return -EPERM;
    if (!cap_issubset(*effective, *permitted))
        return -EPERM;
    new_cred->cap_effective = *effective;
    new_cred->cap_inheritable = *inheritable;
    new_cred->cap_permitted = *permitted;
    // The ambient set stays within permitted and inheritable.
    new_cred->cap_ambient &= *permitted & *inheritable;
    return 0;
}

static bool issecure(u32 bit) { return (current_cred()->securebits & bit) != 0; }

// Leaving root in all of uid, euid and suid drops the permitted and effective sets (unless
// keep-capabilities is set) and always the ambient one; the effective set follows the euid
// out of and back into root.
static void cap_emulate_setxuid(cred *new_cred, const cred *old, kuid_t root)
{
    if ((old->uid == root || old->euid == root || old->suid == root) &&
        (new_cred->uid != root && new_cred->euid != root && new_cred->suid != root)) {
        if (!issecure(SECBIT_KEEP_CAPS)) {
            new_cred->cap_permitted = CAP_EMPTY_SET;
            new_cred->cap_effective = CAP_EMPTY_SET;
        }
        new_cred->cap_ambient = CAP_EMPTY_SET;
    }
    if (old->euid == root && new_cred->euid != root)
        new_cred->cap_effective = CAP_EMPTY_SET;
    if (old->euid != root && new_cred->euid == root)
        new_cred->cap_effective = new_cred->cap_permitted;
}

int cap_task_fix_setuid(cred *new_cred, const cred *old, int flags)
{
    kuid_t root = make_kuid(old->user_ns, 0);
    switch (flags) {
    case LSM_SETID_RE:
    case LSM_SETID_ID:
    case LSM_SETID_RES:
        if (!issecure(SECBIT_NO_SETUID_FIXUP))
            cap_emulate_setxuid(new_cred, old, root);
        return 0;
    case LSM_SETID_FS:
        if (issecure(SECBIT_NO_SETUID_FIXUP))
            return 0;
        // The file-system set follows the fsuid out of and back into root.
        if (old->fsuid == root && new_cred->fsuid != root)
            new_cred->cap_effective &= ~CAP_FS_SET;
        if (old->fsuid != root && new_cred->fsuid == root)
            new_cred->cap_effective |= new_cred->cap_permitted & CAP_FS_SET;
        return 0;
    default:
        return -EINVAL;
    }
}

// The safe-nice rule.
static int cap_safe_nice(task_struct *p)
{
    task_cred_guard g;
    const cred *pc = task_cred(p);
    if (cap_issubset(pc->cap_permitted, current_cred()->cap_permitted))
        return 0;
    return ns_capable(pc->user_ns, CAP_SYS_NICE) ? 0 : -EPERM;
}

int cap_task_setscheduler(task_struct *p) { return cap_safe_nice(p); }
int cap_task_setioprio(task_struct *p, int) { return cap_safe_nice(p); }
int cap_task_setnice(task_struct *p, int) { return cap_safe_nice(p); }

// ---- The file-capability attribute ---------------------------------------------------------------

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
constexpr u32 VFS_CAP_REVISION_MASK = 0xff000000;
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
