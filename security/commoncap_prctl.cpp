// The capability options of prctl: keep-capabilities, the bounding set, securebits with
// their locks, and the ambient set.  Each change commits new credentials.
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/errno.h>

namespace vorel {

// Reads the committed credentials of the calling task, so the answer is the state before any
// change the current call goes on to commit.
static bool issecure(u32 bit) { return (current_cred()->securebits & bit) != 0; }

namespace {

constexpr int PR_GET_KEEPCAPS = 7, PR_SET_KEEPCAPS = 8, PR_CAPBSET_READ = 23, PR_CAPBSET_DROP = 24,
              PR_GET_SECUREBITS = 27, PR_SET_SECUREBITS = 28, PR_CAP_AMBIENT = 47;
constexpr unsigned long PR_CAP_AMBIENT_IS_SET = 1, PR_CAP_AMBIENT_RAISE = 2, PR_CAP_AMBIENT_LOWER = 3,
                        PR_CAP_AMBIENT_CLEAR_ALL = 4;
constexpr u32 SECURE_ALL_BITS = 0xfff;
// Each lock is the bit just above the one it guards: 0x2 locks 0x1, 0x20 locks 0x10.
constexpr u32 SECURE_ALL_LOCKS = 0xaaa;
constexpr u32 SECURE_BASE_BITS = 0x555;
// The bits (and their locks) an unprivileged process may change for itself.
constexpr u32 SECURE_UNPRIVILEGED = 0x100 | 0x200 | 0x400 | 0x800;

// Commits new credentials with securebits, the bounding set and the ambient set replaced.
int commit_cap_state(u32 securebits, kernel_cap_t bset, kernel_cap_t ambient)
{
    // The fields not replaced here carry over from the current credentials, so callers pass the
    // old value for whatever they leave unchanged.
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    n->securebits = securebits;
    n->cap_bset = bset;
    n->cap_ambient = ambient;
    return commit_creds(n);
}

int set_securebits(u32 v)
{
    const cred *old = current_cred();
    u32 o = old->securebits;
    // Shifting the old locks down lines them up with their base bits. With 0x20 set, going to 0x30
    // gives 0x10 & 0x10 and is refused, as is clearing 0x20; going from 0 to 0x30 passes, because
    // only locks already held count.
    if (((o >> 1) & (o ^ v) & SECURE_BASE_BITS) || (o & ~v & SECURE_ALL_LOCKS) || (v & ~SECURE_ALL_BITS))
        return -EPERM;
    // Without CAP_SETPCAP, even writing back the same value is refused.
    if (!ns_capable(old->user_ns, CAP_SETPCAP) && (v == o || ((o ^ v) & ~SECURE_UNPRIVILEGED)))
        return -EPERM;
    return commit_cap_state(v, old->cap_bset, old->cap_ambient);
}

int cap_ambient(unsigned long cmd, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    // Handled before the range check because this command names no capability and wants arg3 to be
    // zero.
    if (cmd == PR_CAP_AMBIENT_CLEAR_ALL) {
        if (arg3 | arg4 | arg5)
            return -EINVAL;
        const cred *c = current_cred();
        return commit_cap_state(c->securebits, c->cap_bset, CAP_EMPTY_SET);
    }
    // Bounds the shift counts below, and must run on the unsigned long before it is narrowed to
    // int.
    if (arg3 > unsigned(CAP_LAST_CAP) || arg4 || arg5)
        return -EINVAL;
    int cap = int(arg3);
    const cred *c = current_cred();
    switch (cmd) {
    case PR_CAP_AMBIENT_IS_SET:
        return cap_raised(c->cap_ambient, cap);
    case PR_CAP_AMBIENT_RAISE:
        // Requiring both sets keeps ambient within permitted and inheritable, which
        // cap_bprm_creds_from_file checks at the next execution.
        if (!cap_raised(c->cap_permitted, cap) || !cap_raised(c->cap_inheritable, cap) ||
            issecure(SECBIT_NO_CAP_AMBIENT_RAISE))
            return -EPERM;
        return commit_cap_state(c->securebits, c->cap_bset, c->cap_ambient | (kernel_cap_t(1) << cap));
    case PR_CAP_AMBIENT_LOWER:
        return commit_cap_state(c->securebits, c->cap_bset, c->cap_ambient & ~(kernel_cap_t(1) << cap));
    default:
        return -EINVAL;
    }
}

} // namespace

int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    const cred *old = current_cred();
    switch (option) {
    case PR_GET_KEEPCAPS:
        return issecure(SECBIT_KEEP_CAPS) ? 1 : 0;
    case PR_SET_KEEPCAPS:
        if (arg2 > 1)
            return -EINVAL;
        if (issecure(SECBIT_KEEP_CAPS_LOCKED))
            return -EPERM;
        // The flag lasts until the next successful execution, where cap_bprm_creds_from_file
        // clears it.
        return commit_cap_state(arg2 ? old->securebits | SECBIT_KEEP_CAPS : old->securebits & ~SECBIT_KEEP_CAPS,
                                old->cap_bset, old->cap_ambient);
    case PR_CAPBSET_READ:
        if (arg2 > unsigned(CAP_LAST_CAP))
            return -EINVAL;
        return cap_raised(old->cap_bset, int(arg2));
    case PR_CAPBSET_DROP:
        if (!ns_capable(old->user_ns, CAP_SETPCAP))
            return -EPERM;
        if (arg2 > unsigned(CAP_LAST_CAP))
            return -EINVAL;
        // The permitted set is untouched; the smaller bounding set limits what root gains at
        // execution and what cap_capset can add to inheritable.
        return commit_cap_state(old->securebits, old->cap_bset & ~(kernel_cap_t(1) << arg2), old->cap_ambient);
    case PR_GET_SECUREBITS:
        return int(old->securebits);
    case PR_SET_SECUREBITS:
        return set_securebits(u32(arg2));
    case PR_CAP_AMBIENT:
        return cap_ambient(arg2, arg3, arg4, arg5);
    default:
        // Differs from the -EINVAL of a known option with bad arguments.
        return -ENOSYS;
    }
}

} // namespace vorel
