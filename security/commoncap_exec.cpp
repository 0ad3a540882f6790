// The capability side of an execution's credentials: what the new program may hold, whether
// a set-id change survives a shared, traced or no-new-privileges execution, and whether the
// execution gains privilege (AT_SECURE).  Kept apart from commoncap.cpp, which code without
// program execution links.
#include <vorel/binfmts.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/sched.h>
#include <vorel/user_namespace.h>

namespace vorel {

static bool issecure(u32 bit) { return (current_cred()->securebits & bit) != 0; }

// The ambient set is a subset of both the permitted and the inheritable set.
static bool cap_ambient_invariant_ok(const cred *c)
{
    return (c->cap_ambient & ~(c->cap_permitted & c->cap_inheritable)) == 0;
}

// The capability sets of an execution's new credentials.  File capabilities are not read (no
// file system here carries the attribute): every file counts as having none.
int cap_bprm_creds_from_file(binprm *bprm, const file *)
{
    const cred *old = current_cred();
    cred *new_cred = bprm->new_cred;
    if (WARN_ON(!cap_ambient_invariant_ok(old)))
        return -EPERM;
    new_cred->cap_permitted = CAP_EMPTY_SET;
    bool effective = false;
    kuid_t root_uid = make_kuid(new_cred->user_ns, 0);
    // Root gains the bounding and inheritable sets, the effective set as effective user.
    if (!issecure(SECBIT_NOROOT) && (new_cred->euid == root_uid || new_cred->uid == root_uid)) {
        new_cred->cap_permitted = old->cap_bset | old->cap_inheritable;
        if (new_cred->euid == root_uid)
            effective = true;
    }
    if (new_cred->cap_permitted & ~old->cap_permitted)
        bprm->personality_clear |= PER_CLEAR_ON_SETID;
    bool id_changed = new_cred->euid != old->euid || !in_group_p(new_cred->egid);
    bool grew = (new_cred->cap_permitted & ~old->cap_permitted) != 0;
    if ((id_changed || grew) &&
        ((bprm->unsafe_bits & ~LSM_UNSAFE_PTRACE) ||
         ((bprm->unsafe_bits & LSM_UNSAFE_PTRACE) && !ptracer_capable(current, new_cred->user_ns)))) {
        // A shared, traced or no-new-privileges execution gains nothing.
        if (!ns_capable(new_cred->user_ns, CAP_SETUID) || (bprm->unsafe_bits & LSM_UNSAFE_NO_NEW_PRIVS)) {
            new_cred->euid = new_cred->uid;
            new_cred->egid = new_cred->gid;
        }
        new_cred->cap_permitted &= old->cap_permitted;
    }
    new_cred->suid = new_cred->fsuid = new_cred->euid;
    new_cred->sgid = new_cred->fsgid = new_cred->egid;
    if (id_changed)
        new_cred->cap_ambient = CAP_EMPTY_SET;
    new_cred->cap_permitted |= new_cred->cap_ambient;
    new_cred->cap_effective = effective ? new_cred->cap_permitted : new_cred->cap_ambient;
    if (WARN_ON(!cap_ambient_invariant_ok(new_cred)))
        return -EPERM;
    new_cred->securebits &= ~SECBIT_KEEP_CAPS;
    if (id_changed || new_cred->euid != old->uid || new_cred->egid != old->gid ||
        (new_cred->uid != root_uid &&
         (effective || (new_cred->cap_permitted & ~new_cred->cap_ambient))))
        bprm->secure_exec = 1;
    return 0;
}

} // namespace vorel
