// POSIX access control lists: the release of a cached record, the access check over the
// entries, and the per-inode cache with its lock-free readers and the sentinel that keeps a
// reader's result from overwriting a newer one.
#include <vorel/bug.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/namei.h>
#include <vorel/posix_acl.h>
#include <vorel/sched.h>
#include <vorel/slab.h>

namespace vorel {

void posix_acl_release(posix_acl *acl)
{
    if (acl && refcount_dec_and_test(&acl->a_refcount))
        kvfree_call_rcu(&acl->a_rcu, acl);
}

int posix_acl_permission(mnt_idmap *idmap, inode *inode, const posix_acl *acl, int want)
{
    user_namespace *fs_userns = inode->i_sb->s_user_ns;
    const posix_acl_entry *pa = acl->a_entries, *pe = acl->a_entries + acl->a_count;
    bool found = false;
    unsigned int w = unsigned(want) & (PERM_READ | PERM_WRITE | PERM_EXEC);
    for (; pa < pe; pa++) {
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, inode), current_fsuid()))
                goto check_perm;
            break;
        case ACL_USER:
            if (vfsuid_eq_kuid(make_vfsuid(idmap, fs_userns, pa->e_id), current_fsuid()))
                goto mask;
            break;
        case ACL_GROUP_OBJ:
            if (vfsgid_in_group_p(i_gid_into_vfsgid(idmap, inode))) {
                found = true;
                if ((pa->e_perm & w) == w)
                    goto mask;
            }
            break;
        case ACL_GROUP:
            if (vfsgid_in_group_p(make_vfsgid(idmap, fs_userns, pa->e_id))) {
                found = true;
                if ((pa->e_perm & w) == w)
                    goto mask;
            }
            break;
        case ACL_MASK:
            break;
        case ACL_OTHER:
            if (found)
                return -EACCES;
            goto check_perm;
        default:
            return -EIO;
        }
    }
    return -EIO;

mask:
    for (const posix_acl_entry *m = pa + 1; m < pe; m++) {
        if (m->e_tag == ACL_MASK) {
            if ((pa->e_perm & m->e_perm & w) == w)
                return 0;
            return -EACCES;
        }
    }
check_perm:
    if ((pa->e_perm & w) == w)
        return 0;
    return -EACCES;
}

posix_acl **acl_by_type(inode *inode, int type)
{
    switch (type) {
    case ACL_TYPE_ACCESS:
        return &inode->i_acl;
    case ACL_TYPE_DEFAULT:
        return &inode->i_default_acl;
    default:
        BUG();
    }
}

posix_acl *get_cached_acl(inode *inode, int type)
{
    posix_acl **p = acl_by_type(inode, type);
    posix_acl *acl;
    for (;;) {
        rcu_read_lock();
        acl = rcu_dereference(*p);
        if (!acl || is_uncached_acl(acl) || refcount_inc_not_zero(&acl->a_refcount))
            break;
        // Being freed: the slot is about to change.
        rcu_read_unlock();
        cpu_relax();
    }
    rcu_read_unlock();
    return acl;
}

posix_acl *get_cached_acl_rcu(inode *inode, int type)
{
    posix_acl *acl = rcu_dereference(*acl_by_type(inode, type));
    if (acl == ACL_NEVER_CACHE && inode->i_op && inode->i_op->get_acl) {
        posix_acl *fresh = inode->i_op->get_acl(inode, type, true);
        if (!IS_ERR(fresh))
            return fresh;
    }
    return acl;
}

void set_cached_acl(inode *inode, int type, posix_acl *acl)
{
    posix_acl **p = acl_by_type(inode, type);
    posix_acl *old = xchg(p, posix_acl_dup(acl));
    if (!is_uncached_acl(old))
        posix_acl_release(old);
}

posix_acl *__get_acl(mnt_idmap *idmap, dentry *dentry, inode *inode, int type)
{
    posix_acl *acl = get_cached_acl(inode, type);
    if (!is_uncached_acl(acl))
        return acl;
    if (!(inode->i_sb->s_flags & SBF_POSIXACL))
        return nullptr;

    // Claim the slot: if another reader or a writer gets there first, the result is not cached.
    auto *sentinel = reinterpret_cast<posix_acl *>(reinterpret_cast<uintptr_t>(current) | 1);
    posix_acl **p = acl_by_type(inode, type);
    cmpxchg(p, ACL_UNCACHED, sentinel);

    if (dentry && inode->i_op->get_dentry_acl) {
        acl = inode->i_op->get_dentry_acl(idmap, dentry, type);
    } else if (inode->i_op->get_acl) {
        acl = inode->i_op->get_acl(inode, type, false);
    } else {
        set_cached_acl(inode, type, nullptr);
        return nullptr;
    }
    if (IS_ERR(acl)) {
        cmpxchg(p, sentinel, ACL_UNCACHED);
        return acl;
    }
    posix_acl_dup(acl);
    if (unlikely(!try_cmpxchg(p, &sentinel, acl)))
        posix_acl_release(acl);
    return acl;
}

posix_acl *get_inode_acl(inode *inode, int type) { return __get_acl(&nop_mnt_idmap, nullptr, inode, type); }

} // namespace vorel
