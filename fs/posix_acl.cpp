// POSIX access control lists: the record and its validation, the mapping between ACLs and
// mode bits (at creation and chmod), the access check over the entries, the per-inode cache
// with its lock-free readers and the sentinel that keeps a reader's result from overwriting a
// newer one, the get, set and remove paths under the two "system." names with their
// delegation retries, and the little-endian attribute format with its id translations.
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/filelock.h>
#include <vorel/fs.h>
#include <vorel/fs_struct.h>
#include <vorel/fsnotify.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/namei.h>
#include <vorel/posix_acl.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/xattr.h>

namespace vorel {

// ---- The record -----------------------------------------------------------------------------------

void posix_acl_init(posix_acl *acl, unsigned int count)
{
    // The creator holds the one reference from the start, so each new record needs a matching
    // posix_acl_release.
    refcount_set(&acl->a_refcount, 1);
    acl->a_count = count;
}

// Computes the size of the record plus its entry array with overflow checks, since count can come
// from an attribute value. A wrapped product would lead to a short allocation that the entry loops
// then run past. On false, *size must not be used.
static bool posix_acl_bytes(unsigned int count, size_t *size)
{
    size_t entries;
    return !__builtin_mul_overflow(size_t(count), sizeof(posix_acl_entry), &entries) &&
           !__builtin_add_overflow(sizeof(posix_acl), entries, size);
}

// Returns null both when the size overflows and when memory runs out. Only the count and the
// reference are set; the entries hold garbage until the caller fills them in.
posix_acl *posix_acl_alloc(unsigned int count, gfp_t gfp)
{
    size_t size;
    if (!posix_acl_bytes(count, &size))
        return nullptr;
    auto *acl = static_cast<posix_acl *>(kmalloc(size, gfp));
    if (acl)
        posix_acl_init(acl, count);
    return acl;
}

// Makes a private copy that can be edited while others still read the original. Null comes back
// for a null input as well as for a failed allocation, so callers that need to tell them apart
// must check first.
posix_acl *posix_acl_clone(const posix_acl *acl, gfp_t gfp)
{
    if (!acl)
        return nullptr;
    size_t size;
    if (!posix_acl_bytes(acl->a_count, &size))
        return nullptr;
    auto *clone = static_cast<posix_acl *>(kmemdup(acl, size, gfp));
    // The copy brought the original's reference count along; the new record has exactly one
    // holder.
    if (clone)
        refcount_set(&clone->a_refcount, 1);
    return clone;
}

// Builds the three-entry ACL that says the same as the mode: 0640 gives owner 6, group 4, other 0.
// Failure is an error pointer here, not the null that posix_acl_alloc returns.
posix_acl *posix_acl_from_mode(umode_t mode, gfp_t gfp)
{
    posix_acl *acl = posix_acl_alloc(3, gfp);
    if (!acl)
        return ERR_PTR<posix_acl>(-ENOMEM);
    acl->a_entries[0] = {ACL_USER_OBJ, u16((mode & 0700) >> 6), ACL_UNDEFINED_ID};
    acl->a_entries[1] = {ACL_GROUP_OBJ, u16((mode & 0070) >> 3), ACL_UNDEFINED_ID};
    acl->a_entries[2] = {ACL_OTHER, u16(mode & 0007), ACL_UNDEFINED_ID};
    return acl;
}

// Accepts null. The memory is freed only after an RCU grace period, because get_cached_acl may
// have loaded the pointer and still be about to look at its reference count.
void posix_acl_release(posix_acl *acl)
{
    if (acl && refcount_dec_and_test(&acl->a_refcount))
        kvfree_call_rcu(&acl->a_rcu, acl);
}

// Walks the entries through a state machine that enforces one order: owner, named users, owning
// group, named groups, mask, other. Owner, owning group and other must each appear exactly once.
// The access check and the mode conversions take entries in array order and depend on this.
// Returns 0 or -EINVAL.
int posix_acl_valid(user_namespace *user_ns, const posix_acl *acl)
{
    enum { USER_OBJ, USERS, GROUPS, OTHER, DONE } state = USER_OBJ;
    bool needs_mask = false;
    for (unsigned int i = 0; i < acl->a_count; i++) {
        const posix_acl_entry *pa = &acl->a_entries[i];
        if (pa->e_perm & ~u16(ACL_READ | ACL_WRITE | ACL_EXECUTE))
            return -EINVAL;
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            if (state != USER_OBJ)
                return -EINVAL;
            state = USERS;
            break;
        case ACL_USER:
            if (state != USERS || !kuid_has_mapping(user_ns, pa->e_id))
                return -EINVAL;
            // Any named entry makes a mask compulsory, as the mask is what bounds the named
            // entries.
            needs_mask = true;
            break;
        case ACL_GROUP_OBJ:
            if (state != USERS)
                return -EINVAL;
            state = GROUPS;
            break;
        case ACL_GROUP:
            if (state != GROUPS || !kgid_has_mapping(user_ns, pa->e_id))
                return -EINVAL;
            needs_mask = true;
            break;
        case ACL_MASK:
            if (state != GROUPS)
                return -EINVAL;
            state = OTHER;
            break;
        case ACL_OTHER:
            // Without a mask the state is still GROUPS, which is accepted only if no named entry
            // was seen. So owner, group, other passes, while owner, named user, group, other
            // fails.
            if (state != OTHER && !(state == GROUPS && !needs_mask))
                return -EINVAL;
            state = DONE;
            break;
        default:
            return -EINVAL;
        }
    }
    // An empty ACL, or one that ends before the other entry, never reaches DONE and is rejected.
    return state == DONE ? 0 : -EINVAL;
}

// Folds the ACL into permission bits. Returns 0 when the mode alone expresses it, 1 when a mask or
// named entry says more, or -EINVAL for an unknown tag. A null ACL returns 0 and leaves *mode_p
// untouched.
int posix_acl_equiv_mode(const posix_acl *acl, umode_t *mode_p)
{
    if (!acl)
        return 0;
    unsigned int mode = 0;
    int not_equiv = 0;
    for (unsigned int i = 0; i < acl->a_count; i++) {
        const posix_acl_entry *pa = &acl->a_entries[i];
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            mode |= (pa->e_perm & 7u) << 6;
            break;
        case ACL_GROUP_OBJ:
            mode |= (pa->e_perm & 7u) << 3;
            break;
        case ACL_OTHER:
            mode |= pa->e_perm & 7u;
            break;
        case ACL_MASK:
            // The mask replaces the owning group's bits, since the mode's group bits stand for the
            // whole group class. With group 5 and mask 4, 050 becomes 040. This relies on the mask
            // coming after the group entry, as posix_acl_valid demands.
            mode = (mode & ~0070u) | ((pa->e_perm & 7u) << 3);
            not_equiv = 1;
            break;
        case ACL_USER:
        case ACL_GROUP:
            not_equiv = 1;
            break;
        default:
            return -EINVAL;
        }
    }
    // Only the low nine bits are replaced; file type, setuid, setgid and sticky bits stay as they
    // were.
    if (mode_p)
        *mode_p = umode_t((*mode_p & ~0777u) | mode);
    return not_equiv;
}

// Narrows the ACL and the requested mode by each other, so both end up with only the bits they had
// in common. For example, mode 0666 with entries owner 7, group 5, other 5 gives 6, 4, 4 and mode
// 0644. Returns 0 if the mode alone expresses the result, 1 if the ACL must be kept, or -EIO on a
// malformed ACL, with *mode_p then unchanged.
int posix_acl_create_masq(posix_acl *acl, umode_t *mode_p)
{
    unsigned int mode = *mode_p;
    posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
    int not_equiv = 0;
    for (unsigned int i = 0; i < acl->a_count; i++) {
        posix_acl_entry *pa = &acl->a_entries[i];
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            // The ~7u part keeps the bits above rwx out of the operation, so the file type bits
            // left in the shifted mode have no effect.
            pa->e_perm &= u16((mode >> 6) | ~7u);
            mode &= (unsigned(pa->e_perm) << 6) | ~0700u;
            break;
        case ACL_USER:
        case ACL_GROUP:
            not_equiv = 1;
            break;
        case ACL_GROUP_OBJ:
            group_obj = pa;
            break;
        case ACL_OTHER:
            pa->e_perm &= u16(mode | ~7u);
            mode &= unsigned(pa->e_perm) | ~0007u;
            break;
        case ACL_MASK:
            mask_obj = pa;
            not_equiv = 1;
            break;
        default:
            return -EIO;
        }
    }
    // The group class can be settled only after the loop, because the mask comes later than the
    // owning group. When there is a mask it alone is narrowed, and the owning group's entry keeps
    // its bits.
    posix_acl_entry *g = mask_obj ? mask_obj : group_obj;
    if (!g)
        return -EIO;
    g->e_perm &= u16((mode >> 3) | ~7u);
    mode &= (unsigned(g->e_perm) << 3) | ~0070u;
    *mode_p = umode_t((*mode_p & ~0777u) | (mode & 0777u));
    return not_equiv;
}

// Rewrites the owner, group-class and other entries from a new mode.
static int __posix_acl_chmod_masq(posix_acl *acl, umode_t mode)
{
    posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
    for (unsigned int i = 0; i < acl->a_count; i++) {
        posix_acl_entry *pa = &acl->a_entries[i];
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            pa->e_perm = u16((mode & 0700) >> 6);
            break;
        case ACL_USER:
        case ACL_GROUP:
            break;
        case ACL_GROUP_OBJ:
            group_obj = pa;
            break;
        case ACL_MASK:
            mask_obj = pa;
            break;
        case ACL_OTHER:
            pa->e_perm = u16(mode & 0007);
            break;
        default:
            return -EIO;
        }
    }
    // With a mask present, the mode's group bits go to the mask and the named entries stay as they
    // are. After mode 0640 a named user with 7 still has 7, but mask 4 leaves only read in effect.
    posix_acl_entry *g = mask_obj ? mask_obj : group_obj;
    if (!g)
        return -EIO;
    g->e_perm = u16((mode & 0070) >> 3);
    return 0;
}

// Replaces *acl with a narrowed private copy and always drops the reference to the old one. On
// failure *acl is null, so the caller has nothing left to release. Success can be 0 or 1, as
// returned by posix_acl_create_masq; only negative values are errors.
int __posix_acl_create(posix_acl **acl, gfp_t gfp, umode_t *mode_p)
{
    posix_acl *clone = posix_acl_clone(*acl, gfp);
    int err = -ENOMEM;
    if (clone) {
        err = posix_acl_create_masq(clone, mode_p);
        if (err < 0) {
            posix_acl_release(clone);
            clone = nullptr;
        }
    }
    posix_acl_release(*acl);
    *acl = clone;
    return err;
}

// Follows the same ownership rule as __posix_acl_create: the passed reference is used up whether
// or not the call succeeds.
int __posix_acl_chmod(posix_acl **acl, gfp_t gfp, umode_t mode)
{
    posix_acl *clone = posix_acl_clone(*acl, gfp);
    int err = -ENOMEM;
    if (clone) {
        err = __posix_acl_chmod_masq(clone, mode);
        if (err) {
            posix_acl_release(clone);
            clone = nullptr;
        }
    }
    posix_acl_release(*acl);
    *acl = clone;
    return err;
}

// Works out the mode that goes with a new access ACL. *mode_p is written only on success. Clearing
// *acl releases nothing, so the caller must keep its own pointer to the reference it holds.
int posix_acl_update_mode(mnt_idmap *idmap, inode *inode, umode_t *mode_p, posix_acl **acl)
{
    umode_t mode = inode->i_mode;
    int error = posix_acl_equiv_mode(*acl, &mode);
    if (error < 0)
        return error;
    if (error == 0)
        *acl = nullptr; // the mode says it all: no ACL is stored
    // Setgid survives only if the caller belongs to the file's group or has the capability for it.
    if (!in_group_or_capable(idmap, inode, i_gid_into_vfsgid(idmap, inode)))
        mode &= umode_t(~S_ISGID);
    *mode_p = mode;
    return 0;
}

// Works out the mode and ACLs of a new object from its parent directory. Both output pointers
// start out null, and on success the caller owns a reference to each one that is set. Symlinks and
// file systems without ACL support return early with the mode untouched, umask included.
int posix_acl_create(inode *dir, umode_t *mode, posix_acl **default_acl, posix_acl **acl)
{
    *acl = nullptr;
    *default_acl = nullptr;
    if (S_ISLNK(*mode) || !(dir->i_sb->s_flags & SBF_POSIXACL))
        return 0;

    posix_acl *p = get_inode_acl(dir, ACL_TYPE_DEFAULT);
    if (!p || p == ERR_PTR<posix_acl>(-EOPNOTSUPP)) {
        // No default ACL: the umask applies instead.
        *mode = umode_t(*mode & ~unsigned(current_umask()));
        return 0;
    }
    if (IS_ERR(p))
        return int(PTR_ERR(p));

    // The directory's default ACL may be shared through the cache, so the narrowing is done on a
    // copy.
    posix_acl *clone = posix_acl_clone(p, GFP_NOFS);
    if (!clone) {
        posix_acl_release(p);
        return -ENOMEM;
    }
    int ret = posix_acl_create_masq(clone, mode);
    if (ret < 0) {
        posix_acl_release(clone);
        posix_acl_release(p);
        return ret;
    }
    // A result of 0 means the narrowed mode already carries every permission in the copy, so no
    // access ACL is handed out.
    if (ret == 0)
        posix_acl_release(clone);
    else
        *acl = clone;
    // A new directory also inherits the default ACL unmodified, and the reference from
    // get_inode_acl moves to the caller. Other objects have no default ACL, so it is dropped.
    if (S_ISDIR(*mode))
        *default_acl = p;
    else
        posix_acl_release(p);
    return 0;
}

// Brings the stored access ACL into line with a new mode. Having no ACL, or a file system that
// reports -EOPNOTSUPP on reading, counts as success because there is nothing to adjust.
int posix_acl_chmod(mnt_idmap *idmap, dentry *dentry, umode_t mode)
{
    inode *inode = d_inode(dentry);
    if (!(inode->i_sb->s_flags & SBF_POSIXACL))
        return 0;
    if (!inode->i_op->set_acl)
        return -EOPNOTSUPP;
    posix_acl *acl = get_inode_acl(inode, ACL_TYPE_ACCESS);
    if (IS_ERR_OR_NULL(acl))
        return acl == ERR_PTR<posix_acl>(-EOPNOTSUPP) ? 0 : int(PTR_ERR_OR_ZERO(acl));
    // Nothing is released on failure here, since __posix_acl_chmod has already dropped the
    // reference.
    int ret = __posix_acl_chmod(&acl, GFP_KERNEL, mode);
    if (ret)
        return ret;
    ret = inode->i_op->set_acl(idmap, dentry, acl, ACL_TYPE_ACCESS);
    posix_acl_release(acl);
    return ret;
}

// ---- The access check -----------------------------------------------------------------------------

int posix_acl_permission(mnt_idmap *idmap, inode *inode, const posix_acl *acl, int want)
{
    // Entries are tried in array order. A matching owner or named user settles the result at once,
    // even when a later entry would grant more. Returns 0, -EACCES, or -EIO if the ACL is
    // malformed.
    user_namespace *fs_userns = inode->i_sb->s_user_ns;
    const posix_acl_entry *pa = acl->a_entries, *pe = acl->a_entries + acl->a_count;
    bool found = false;
    // These bits are compared directly with e_perm, so the PERM_ and ACL_ values for read, write
    // and execute have to agree.
    unsigned int w = unsigned(want) & (PERM_READ | PERM_WRITE | PERM_EXEC);
    for (; pa < pe; pa++) {
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            // The owner skips the mask and is judged by this entry alone.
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
                // One group entry must grant everything wanted; grants are not added up. A caller
                // who wants read and write, and is in one group with read and another with write,
                // matches both and is refused.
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
            // A caller who matched some group is refused here and never falls through to the other
            // entry, even if that one grants more.
            if (found)
                return -EACCES;
            goto check_perm;
        default:
            return -EIO;
        }
    }
    return -EIO;

mask:
    // The matched entry counts only as far as the mask allows: a named user with 7 under mask 4
    // who wants write gets 7 & 4 & 2 = 0 and is refused. If there is no mask, control falls
    // through and the entry decides alone.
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

// ---- The cache ------------------------------------------------------------------------------------

posix_acl **acl_by_type(inode *inode, int type)
{
    // Hands out the slot's address, not its content, so that callers can exchange it atomically.
    switch (type) {
    case ACL_TYPE_ACCESS:
        return &inode->i_acl;
    case ACL_TYPE_DEFAULT:
        return &inode->i_default_acl;
    default:
        BUG();
    }
}

// Returns the slot's content with a reference taken if it is a real ACL. The result can also be
// null, meaning known to have none, or a marker, which callers must test with is_uncached_acl
// before using or releasing it.
posix_acl *get_cached_acl(inode *inode, int type)
{
    posix_acl **p = acl_by_type(inode, type);
    posix_acl *acl;
    for (;;) {
        rcu_read_lock();
        acl = rcu_dereference(*p);
        // The count is raised only if it is not already zero. RCU keeps the memory readable
        // between loading the pointer and this test.
        if (!acl || is_uncached_acl(acl) || refcount_inc_not_zero(&acl->a_refcount))
            break;
        // Being freed: the slot is about to change.
        rcu_read_unlock();
        cpu_relax();
    }
    rcu_read_unlock();
    return acl;
}

// Takes no reference on a cached ACL, so the caller must stay inside an RCU read section while
// using it. For a slot marked as never cached the file system is asked directly, and if that fails
// the marker itself is returned.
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

// The slot gets a reference of its own and the caller keeps the one it passed in. The exchange
// also wipes out any reader's sentinel, which makes that reader's later store in __get_acl fail.
void set_cached_acl(inode *inode, int type, posix_acl *acl)
{
    posix_acl **p = acl_by_type(inode, type);
    posix_acl *old = xchg(p, posix_acl_dup(acl));
    if (!is_uncached_acl(old))
        posix_acl_release(old);
}

static void __forget_cached_acl(posix_acl **p)
{
    // This too removes a pending sentinel, so a lookup already under way cannot put back what was
    // just forgotten.
    posix_acl *old = xchg(p, ACL_UNCACHED);
    if (!is_uncached_acl(old))
        posix_acl_release(old);
}

void forget_cached_acl(inode *inode, int type) { __forget_cached_acl(acl_by_type(inode, type)); }

void forget_all_cached_acls(inode *inode)
{
    __forget_cached_acl(&inode->i_acl);
    __forget_cached_acl(&inode->i_default_acl);
}

// Returns the cached ACL, or asks the file system and tries to cache the answer. The result is a
// reference for the caller, null for no ACL, or an error pointer.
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
    // The claim succeeds only on an ACL_UNCACHED slot. With any other content the lookup still
    // runs, but the final exchange does not find this task's sentinel and the slot stays as it is.
    cmpxchg(p, ACL_UNCACHED, sentinel);

    if (dentry && inode->i_op->get_dentry_acl) {
        acl = inode->i_op->get_dentry_acl(idmap, dentry, type);
    } else if (inode->i_op->get_acl) {
        acl = inode->i_op->get_acl(inode, type, false);
    } else {
        // Without a lookup method there can be no answer but none, so null is cached and later
        // calls return early.
        set_cached_acl(inode, type, nullptr);
        return nullptr;
    }
    if (IS_ERR(acl)) {
        // Errors are not cached. The slot is reopened only if it still holds this task's sentinel,
        // so a value written meanwhile survives.
        cmpxchg(p, sentinel, ACL_UNCACHED);
        return acl;
    }
    // This second reference is for the slot. It must exist before the pointer is published,
    // because another CPU may replace the entry and drop that reference at once. If publishing
    // fails it is given back.
    posix_acl_dup(acl);
    if (unlikely(!try_cmpxchg(p, &sentinel, acl)))
        posix_acl_release(acl);
    return acl;
}

// With no dentry to pass, this route can reach only get_acl, not get_dentry_acl.
posix_acl *get_inode_acl(inode *inode, int type) { return __get_acl(&nop_mnt_idmap, nullptr, inode, type); }

// ---- The VFS --------------------------------------------------------------------------------------

int posix_acl_type(const char *name)
{
    if (!strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS))
        return ACL_TYPE_ACCESS;
    if (!strcmp(name, XATTR_NAME_POSIX_ACL_DEFAULT))
        return ACL_TYPE_DEFAULT;
    return -1;
}

static bool posix_acl_xattr_list(dentry *dentry) { return dentry->d_sb->s_flags & SBF_POSIXACL; }

// Values go through the ACL calls, not through handler slots.
constinit const xattr_handler nop_posix_acl_access = {
    .name = XATTR_NAME_POSIX_ACL_ACCESS, .prefix = nullptr, .flags = 0, .list = posix_acl_xattr_list,
    .get = nullptr, .set = nullptr};
constinit const xattr_handler nop_posix_acl_default = {
    .name = XATTR_NAME_POSIX_ACL_DEFAULT, .prefix = nullptr, .flags = 0, .list = posix_acl_xattr_list,
    .get = nullptr, .set = nullptr};

// Turns a missing ACL into -ENODATA, so callers never see null and need only an IS_ERR test. On
// success they own a reference.
posix_acl *vfs_get_acl(mnt_idmap *idmap, dentry *dentry, const char *name)
{
    inode *inode = d_inode(dentry);
    int type = posix_acl_type(name);
    if (type < 0)
        return ERR_PTR<posix_acl>(-EINVAL);
    if (!(inode->i_sb->s_flags & SBF_POSIXACL) || S_ISLNK(inode->i_mode))
        return ERR_PTR<posix_acl>(-EOPNOTSUPP);
    posix_acl *acl = __get_acl(idmap, dentry, inode, type);
    if (!acl)
        return ERR_PTR<posix_acl>(-ENODATA);
    return acl;
}

int set_posix_acl(mnt_idmap *idmap, dentry *dentry, int type, posix_acl *acl)
{
    inode *inode = d_inode(dentry);
    if (!(inode->i_sb->s_flags & SBF_POSIXACL) || !inode->i_op->set_acl)
        return -EOPNOTSUPP;
    // Only directories have default ACLs. Removing one from another object succeeds as a no-op,
    // and this is decided before the ownership check.
    if (type == ACL_TYPE_DEFAULT && !S_ISDIR(inode->i_mode))
        return acl ? -EACCES : 0;
    if (!inode_owner_or_capable(idmap, inode))
        return -EPERM;
    if (acl) {
        // Validation happens here, after vfs_set_acl has translated the ids, so it judges the
        // values that would be stored.
        int ret = posix_acl_valid(inode->i_sb->s_user_ns, acl);
        if (ret)
            return ret;
    }
    return inode->i_op->set_acl(idmap, dentry, acl, type);
}

// Sets (acl given) or removes the ACL under the inode lock, with delegations broken outside it.
static int vfs_change_acl(mnt_idmap *idmap, dentry *dentry, int type, posix_acl *acl)
{
    inode *inode = d_inode(dentry);
    // The checks sit inside the callback so that a retry after a broken delegation repeats them
    // under the newly taken lock.
    return inode_locked_retry_deleg(inode, [&](struct inode **delegated_inode) {
        int error = may_write_xattr(idmap, inode);
        if (!error)
            error = try_break_deleg(inode, delegated_inode);
        if (error)
            return error;
        if (unlikely(is_bad_inode(inode)))
            return -EIO;
        error = set_posix_acl(idmap, dentry, type, acl);
        if (!error)
            fsnotify_xattr(dentry);
        return error;
    });
}

// Translates the ids in the caller's record itself, so the record must not be shared, nor passed
// in twice.
int vfs_set_acl(mnt_idmap *idmap, dentry *dentry, const char *name, posix_acl *acl)
{
    int type = posix_acl_type(name);
    if (type < 0)
        return -EINVAL;
    if (acl) {
        // Mount-relative ids become global ones.
        user_namespace *fs_userns = dentry->d_sb->s_user_ns;
        for (unsigned int i = 0; i < acl->a_count; i++) {
            posix_acl_entry *pa = &acl->a_entries[i];
            if (pa->e_tag == ACL_USER)
                pa->e_id = from_vfsuid(idmap, fs_userns, vfsuid_t{pa->e_id});
            else if (pa->e_tag == ACL_GROUP)
                pa->e_id = from_vfsgid(idmap, fs_userns, vfsgid_t{pa->e_id});
        }
    }
    return vfs_change_acl(idmap, dentry, type, acl);
}

int vfs_remove_acl(mnt_idmap *idmap, dentry *dentry, const char *name)
{
    int type = posix_acl_type(name);
    if (type < 0)
        return -EINVAL;
    return vfs_change_acl(idmap, dentry, type, nullptr);
}

// ---- The attribute format -------------------------------------------------------------------------

posix_acl *posix_acl_from_xattr(user_namespace *user_ns, const void *value, size_t size)
{
    // Decodes a header followed by whole entries. With a 4-byte header and 8-byte entries, 28
    // bytes hold three entries, while 30 leave a remainder and fail. Entry order and permission
    // bits are not judged here; that is left to posix_acl_valid.
    if (!value || size < sizeof(posix_acl_xattr_header))
        return ERR_PTR<posix_acl>(-EINVAL);
    posix_acl_xattr_header header;
    memcpy(&header, value, sizeof header);
    if (le32_to_cpu(header.a_version) != POSIX_ACL_XATTR_VERSION)
        return ERR_PTR<posix_acl>(-EOPNOTSUPP);
    size_t body = size - sizeof(posix_acl_xattr_header);
    if (body % sizeof(posix_acl_xattr_entry))
        return ERR_PTR<posix_acl>(-EINVAL);
    size_t count = body / sizeof(posix_acl_xattr_entry);
    // A bare header is an ACL without entries and is reported as null, the same as no ACL.
    if (!count)
        return nullptr;
    if (count > 0xffffffffu)
        return ERR_PTR<posix_acl>(-EINVAL);
    posix_acl *acl = posix_acl_alloc(unsigned(count), GFP_NOFS);
    if (!acl)
        return ERR_PTR<posix_acl>(-ENOMEM);
    const char *p = static_cast<const char *>(value) + sizeof(posix_acl_xattr_header);
    for (size_t i = 0; i < count; i++, p += sizeof(posix_acl_xattr_entry)) {
        posix_acl_xattr_entry e;
        memcpy(&e, p, sizeof e); // the caller's buffer need not be aligned
        posix_acl_entry *pa = &acl->a_entries[i];
        pa->e_tag = s16(le16_to_cpu(e.e_tag));
        pa->e_perm = le16_to_cpu(e.e_perm);
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
        case ACL_GROUP_OBJ:
        case ACL_MASK:
        case ACL_OTHER:
            pa->e_id = ACL_UNDEFINED_ID;
            break;
        case ACL_USER:
            pa->e_id = make_kuid(user_ns, le32_to_cpu(e.e_id));
            // An id with no mapping in the given namespace fails the whole value; it is not
            // skipped.
            if (!uid_valid(pa->e_id))
                goto fail;
            break;
        case ACL_GROUP:
            pa->e_id = make_kgid(user_ns, le32_to_cpu(e.e_id));
            if (!gid_valid(pa->e_id))
                goto fail;
            break;
        default:
            goto fail;
        }
    }
    return acl;
fail:
    posix_acl_release(acl);
    return ERR_PTR<posix_acl>(-EINVAL);
}

// Encodes the entries; each id goes through id_of.
template <typename IdOf> static void posix_acl_encode(const posix_acl *acl, void *buffer, IdOf id_of)
{
    // Writes without a bounds check: the caller must supply at least posix_acl_xattr_size(a_count)
    // bytes.
    posix_acl_xattr_header header = {cpu_to_le32(POSIX_ACL_XATTR_VERSION)};
    memcpy(buffer, &header, sizeof header);
    char *p = static_cast<char *>(buffer) + sizeof header;
    for (unsigned int i = 0; i < acl->a_count; i++, p += sizeof(posix_acl_xattr_entry)) {
        const posix_acl_entry *pa = &acl->a_entries[i];
        posix_acl_xattr_entry e = {cpu_to_le16(u16(pa->e_tag)), cpu_to_le16(pa->e_perm), cpu_to_le32(id_of(*pa))};
        memcpy(p, &e, sizeof e);
    }
}

// Returns a newly allocated buffer that the caller must free. On null, *size is left unset.
void *posix_acl_to_xattr(user_namespace *user_ns, const posix_acl *acl, size_t *size, gfp_t gfp)
{
    size_t len = posix_acl_xattr_size(acl->a_count);
    void *buffer = kmalloc(len, gfp);
    if (!buffer)
        return nullptr;
    posix_acl_encode(acl, buffer, [&](const posix_acl_entry &pa) {
        if (pa.e_tag == ACL_USER)
            return from_kuid(user_ns, pa.e_id);
        if (pa.e_tag == ACL_GROUP)
            return from_kgid(user_ns, pa.e_id);
        return ACL_UNDEFINED_ID;
    });
    *size = len;
    return buffer;
}

// With a null buffer this returns the size needed, so a caller can ask first and allocate
// afterwards. A buffer that is too small gives -ERANGE and is not written to.
ssize_t do_get_acl(mnt_idmap *idmap, dentry *dentry, const char *name, void *buffer, size_t size)
{
    posix_acl *acl = vfs_get_acl(idmap, dentry, name);
    if (IS_ERR(acl))
        return PTR_ERR(acl);
    size_t needed = posix_acl_xattr_size(acl->a_count);
    ssize_t ret = ssize_t(needed);
    if (buffer) {
        if (size < needed) {
            ret = -ERANGE;
        } else {
            // Global ids are shown as the mount presents them, in the caller's namespace.
            user_namespace *fs_userns = dentry->d_sb->s_user_ns;
            user_namespace *caller_ns = current_user_ns();
            posix_acl_encode(acl, buffer, [&](const posix_acl_entry &pa) {
                if (pa.e_tag == ACL_USER)
                    return from_kuid(caller_ns, make_vfsuid(idmap, fs_userns, pa.e_id).val);
                if (pa.e_tag == ACL_GROUP)
                    return from_kgid(caller_ns, make_vfsgid(idmap, fs_userns, pa.e_id).val);
                return ACL_UNDEFINED_ID;
            });
        }
    }
    posix_acl_release(acl);
    return ret;
}

// A size of zero leaves the ACL null, which vfs_set_acl passes on as a removal; a value with only
// a header ends the same way. The decoded record belongs to this call, so it may be translated in
// place.
int do_set_acl(mnt_idmap *idmap, dentry *dentry, const char *name, const void *value, size_t size)
{
    posix_acl *acl = nullptr;
    if (size) {
        acl = posix_acl_from_xattr(current_user_ns(), value, size);
        if (IS_ERR(acl))
            return int(PTR_ERR(acl));
    }
    int error = vfs_set_acl(idmap, dentry, name, acl);
    posix_acl_release(acl);
    return error;
}

// Only a null slot, the cached answer that there is no ACL, keeps a name off the list.
int posix_acl_listxattr(inode *inode, char **buffer, ssize_t *remaining)
{
    if (!(inode->i_sb->s_flags & SBF_POSIXACL))
        return 0;
    // A slot holding a marker counts as present.
    if (READ_ONCE(inode->i_acl)) {
        int err = xattr_list_one(buffer, remaining, XATTR_NAME_POSIX_ACL_ACCESS);
        if (err)
            return err;
    }
    if (READ_ONCE(inode->i_default_acl))
        return xattr_list_one(buffer, remaining, XATTR_NAME_POSIX_ACL_DEFAULT);
    return 0;
}

// ---- File systems whose cache is the only store -------------------------------------------------

int simple_set_acl(mnt_idmap *idmap, dentry *dentry, posix_acl *acl, int type)
{
    inode *inode = d_inode(dentry);
    if (type == ACL_TYPE_ACCESS) {
        // May set the local acl to null when the mode is enough, in which case the slot below is
        // cleared. The caller's own pointer and reference are unaffected.
        int error = posix_acl_update_mode(idmap, inode, &inode->i_mode, &acl);
        if (error)
            return error;
    }
    inode_set_ctime_current(inode);
    if (inode->i_sb->s_flags & SBF_I_VERSION)
        inode_maybe_inc_iversion(inode, true);
    set_cached_acl(inode, type, acl);
    return 0;
}

// The new inode's i_mode must already hold the file type and requested permissions, because
// posix_acl_create reads them and narrows them in place.
int simple_acl_create(inode *dir, inode *inode)
{
    posix_acl *default_acl, *acl;
    int error = posix_acl_create(dir, &inode->i_mode, &default_acl, &acl);
    if (error)
        return error;
    set_cached_acl(inode, ACL_TYPE_DEFAULT, default_acl);
    set_cached_acl(inode, ACL_TYPE_ACCESS, acl);
    // The slots took references of their own, so the two received from posix_acl_create are
    // dropped; either may be null.
    posix_acl_release(default_acl);
    posix_acl_release(acl);
    return 0;
}

} // namespace vorel
