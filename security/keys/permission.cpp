// The evaluation of a key's permission mask against credentials, and key validation.
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/timekeeping.h>

#include "internal.h"

namespace vorel {

// Decides whether credentials may use a key in a given way. One byte of the permission mask is
// chosen, for owner, group or everyone else, and a possessed reference adds the top byte's bits.
// The answer ignores expiry and revocation, which key_validate reports separately.
int key_task_permission(key_ref_t key_ref, const cred *cred, key_need_perm need)
{
    unsigned mask;
    switch (need) {
    case KEY_NEED_VIEW: case KEY_NEED_READ: case KEY_NEED_WRITE: case KEY_NEED_SEARCH: case KEY_NEED_LINK:
    case KEY_NEED_SETATTR:
        mask = 1u << (unsigned(need) - 1);
        break;
    case KEY_NEED_UNLINK: case KEY_SYSADMIN_OVERRIDE: case KEY_AUTHTOKEN_OVERRIDE: case KEY_DEFER_PERM_CHECK:
        return 0;
    default:
        return -EACCES;
    }
    const key *k = key_ref_to_ptr(key_ref);
    key_perm_t perm = READ_ONCE(k->perm), kperm;
    // The owner match ends the choice, so an owner refused a bit here cannot gain it from the
    // group or other bits.
    if (k->uid == cred->fsuid)
        kperm = perm >> 16;
    else if (gid_valid(k->gid) && (perm & KEY_GRP_ALL) &&
             (k->gid == cred->fsgid || (cred->group_info && groups_search(cred->group_info, k->gid))))
        kperm = perm >> 8;
    else
        kperm = perm;
    if (is_key_possessed(key_ref))
        kperm |= perm >> 24;
    return (kperm & mask) == mask ? 0 : -EACCES;
}

int key_validate(const key *k)
{
    unsigned long flags = READ_ONCE(k->flags);
    time64_t expiry = READ_ONCE(k->expiry);
    if (flags & (1ul << KEY_FLAG_INVALIDATED))
        return -ENOKEY;
    if (flags & ((1ul << KEY_FLAG_REVOKED) | (1ul << KEY_FLAG_DEAD)))
        return -EKEYREVOKED;
    // A key is already expired in the very second of its expiry.
    if (expiry != TIME64_MAX && ktime_get_real_seconds() >= expiry)
        return -EKEYEXPIRED;
    return 0;
}

} // namespace vorel
