// The keyrings a task reaches keys through: its thread, process and session keyrings, the
// per-user keyrings of its user namespace, the search of all of them (which defines possession)
// and the translation of key ids from user space into checked references.
#include <asm/barrier.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sched.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <uapi/vorel/keyctl.h>

#include "internal.h"

namespace vorel {

// Serialises joining named session keyrings.
static constinit DEFINE_MUTEX(key_session_mutex);

// Possessor all but set-attribute, user all.
constexpr key_perm_t key_user_keyring_perm = (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_ALL;

// The namespace's register of per-user keyrings, made on first use.
static key *get_user_register(user_namespace *ns)
{
    // This first look avoids the semaphore once the register exists. The second look, under the
    // semaphore, stops two early callers from each making one.
    key *reg = READ_ONCE(ns->user_keyring_register);
    smp_rmb(); // the register's contents after its pointer
    if (reg)
        return reg;
    down_write(&ns->keyring_sem);
    reg = ns->user_keyring_register;
    if (!reg) {
        reg = keyring_alloc(".user_reg", ns->owner, INVALID_GID, &init_cred,
                            KEY_POS_WRITE | KEY_POS_SEARCH | KEY_USR_VIEW | KEY_USR_READ, 0, nullptr, nullptr);
        // A failed allocation is returned but not stored, so a later call tries again.
        if (!IS_ERR(reg)) {
            smp_wmb(); // the register's contents before its pointer
            WRITE_ONCE(ns->user_keyring_register, reg);
        }
    }
    up_write(&ns->keyring_sem);
    return reg;
}

// Finds or makes the two keyrings of the caller's user, looked up by name in the register. Each
// non-null argument receives a reference that the caller must put; on failure neither is written.
// The semaphore is held across search and creation so that two tasks of one user cannot both
// create them. get_user_register may take the same semaphore itself, so it has to run before it is
// taken here.
int look_up_user_keyrings(key **user_keyring, key **user_session_keyring)
{
    const cred *cred = current_cred();
    user_namespace *ns = cred->user_ns;
    u32 uid = from_kuid(ns, cred->user->uid);
    // The longest name, _uid_ses.4294967295, has 19 characters plus a terminator, so it fits.
    char buf[24];
    key *reg = get_user_register(ns);
    if (IS_ERR(reg))
        return int(PTR_ERR(reg));

    down_write(&ns->keyring_sem);
    int ret;
    key *uid_keyring, *session_keyring;
    snprintf(buf, sizeof buf, "_uid.%u", uid);
    key_ref_t r = keyring_search(make_key_ref(reg, true), &key_type_keyring, buf, false);
    // Of the search errors, just -EAGAIN, meaning nothing was found, leads to creation. Others are
    // passed on.
    if (PTR_ERR(r) == -EAGAIN) {
        uid_keyring = keyring_alloc(buf, cred->user->uid, INVALID_GID, cred, key_user_keyring_perm,
                                    KEY_ALLOC_UID_KEYRING, nullptr, reg);
        if (IS_ERR(uid_keyring)) {
            ret = int(PTR_ERR(uid_keyring));
            goto error;
        }
    } else if (IS_ERR(r)) {
        ret = int(PTR_ERR(r));
        goto error;
    } else {
        uid_keyring = key_ref_to_ptr(r);
    }

    snprintf(buf, sizeof buf, "_uid_ses.%u", uid);
    r = keyring_search(make_key_ref(reg, true), &key_type_keyring, buf, false);
    if (PTR_ERR(r) == -EAGAIN) {
        session_keyring = keyring_alloc(buf, cred->user->uid, INVALID_GID, cred, key_user_keyring_perm,
                                        KEY_ALLOC_UID_KEYRING, nullptr, nullptr);
        if (IS_ERR(session_keyring)) {
            ret = int(PTR_ERR(session_keyring));
            goto error_release;
        }
        // The session keyring was allocated without a destination and enters the register last. A
        // search of the register therefore cannot find it before it links to the uid keyring.
        ret = key_link(session_keyring, uid_keyring);
        if (ret == 0)
            ret = key_link(reg, session_keyring);
        if (ret < 0) {
            key_put(session_keyring);
            goto error_release;
        }
    } else if (IS_ERR(r)) {
        ret = int(PTR_ERR(r));
        goto error_release;
    } else {
        session_keyring = key_ref_to_ptr(r);
    }
    up_write(&ns->keyring_sem);

    if (user_session_keyring)
        *user_session_keyring = session_keyring;
    else
        key_put(session_keyring);
    if (user_keyring)
        *user_keyring = uid_keyring;
    else
        key_put(uid_keyring);
    return 0;

error_release:
    key_put(uid_keyring);
error:
    up_write(&ns->keyring_sem);
    return ret;
}

// Prepares ctx for a search by type and exact description. The context keeps the pointer to the
// description, not a copy, so the string must outlive the search.
void key_search_by_description(key_search_context *ctx, key_type *type, const char *description,
                               key_domain_tag *domain_tag, const cred *cred, unsigned flags)
{
    *ctx = {};
    ctx->index_key.type = type;
    ctx->index_key.domain_tag = domain_tag;
    ctx->index_key.description = description;
    ctx->index_key.len_desc = strlen(description);
    ctx->cred = cred;
    ctx->match_data.cmp = key_default_cmp;
    ctx->match_data.raw_data = description;
    ctx->match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx->flags = flags;
    ctx->iterator = keyring_search_iterator;
}

// Looks without creating, unlike look_up_user_keyrings: no register, or no usable keyring in it,
// gives null. The caller must be in an RCU read section and put the reference it receives.
key *get_user_session_keyring_rcu(const cred *cred)
{
    key *reg = READ_ONCE(cred->user_ns->user_keyring_register);
    if (!reg)
        return nullptr;
    char buf[24];
    snprintf(buf, sizeof buf, "_uid_ses.%u", from_kuid(cred->user_ns, cred->user->uid));
    key_search_context ctx;
    key_search_by_description(&ctx, &key_type_keyring, buf, nullptr, cred, KEYRING_SEARCH_DO_STATE_CHECK);
    key_ref_t r = keyring_search_rcu(make_key_ref(reg, true), &ctx);
    return IS_ERR(r) ? nullptr : key_ref_to_ptr(r);
}

// ---- installation ------------------------------------------------------------------------------

int install_thread_keyring_to_cred(cred *new_cred)
{
    // An existing keyring is kept, so a repeated call does nothing. The credentials must still be
    // a private copy, and a failed allocation leaves them unchanged.
    if (new_cred->thread_keyring)
        return 0;
    key *keyring = keyring_alloc("_tid", new_cred->uid, new_cred->gid, new_cred, KEY_POS_ALL | KEY_USR_VIEW,
                                 KEY_ALLOC_QUOTA_OVERRUN, nullptr, nullptr);
    if (IS_ERR(keyring))
        return int(PTR_ERR(keyring));
    new_cred->thread_keyring = keyring;
    return 0;
}

int install_process_keyring_to_cred(cred *new_cred)
{
    // The same rule as for the thread keyring: the first one installed stays.
    if (new_cred->process_keyring)
        return 0;
    key *keyring = keyring_alloc("_pid", new_cred->uid, new_cred->gid, new_cred, KEY_POS_ALL | KEY_USR_VIEW,
                                 KEY_ALLOC_QUOTA_OVERRUN, nullptr, nullptr);
    if (IS_ERR(keyring))
        return int(PTR_ERR(keyring));
    new_cred->process_keyring = keyring;
    return 0;
}

// Replaces the session keyring, where the two installers above keep what is there. A null keyring
// asks for a new anonymous one. A given keyring gains a reference for the credentials, and the
// caller still has to put its own.
int install_session_keyring_to_cred(cred *new_cred, key *keyring)
{
    if (!keyring) {
        // The first session keyring may overrun the quota; a replacement is charged.
        unsigned long flags = new_cred->session_keyring ? 0 : KEY_ALLOC_QUOTA_OVERRUN;
        keyring = keyring_alloc("_ses", new_cred->uid, new_cred->gid, new_cred,
                                KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ, flags, nullptr, nullptr);
        if (IS_ERR(keyring))
            return int(PTR_ERR(keyring));
    } else {
        __key_get(keyring);
    }
    // The new reference was taken before this put, so passing the keyring already installed cannot
    // free it.
    key *old = new_cred->session_keyring;
    new_cred->session_keyring = keyring;
    key_put(old);
    return 0;
}

// One installation in new credentials, committed.
static int install_to_current(int (*install)(cred *))
{
    // The installer works on a private copy that becomes current if it succeeds, so a failure
    // leaves the task as it was. After the commit, credentials fetched earlier are out of date.
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    int ret = install(n);
    if (ret < 0) {
        abort_creds(n);
        return ret;
    }
    return commit_creds(n);
}

// A null name starts a new anonymous session keyring; a name joins the keyring found under it or
// creates one. Returns the serial of the new session keyring, 0 if the named one was already in
// use, or a negative error.
long join_session_keyring(const char *name)
{
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    const cred *old = current_cred();
    long ret;
    if (!name) {
        ret = install_session_keyring_to_cred(n, nullptr);
        if (ret < 0) {
            abort_creds(n);
            return ret;
        }
        // The serial is read while n is still private, as the commit gives n away.
        ret = n->session_keyring->serial;
        commit_creds(n);
        return ret;
    }

    // Held from the lookup to the commit, so two tasks joining the same new name cannot both fail
    // to find it and each create one.
    mutex_lock(&key_session_mutex);
    // The caller's own session keyring is possessed, so found even where its mask grants
    // no search to a user without possession (as the named keyrings made here do).
    key *cur = n->session_keyring;
    // A revoked keyring or a per-user one does not qualify for this shortcut and goes on to the
    // search by name.
    if (cur && cur->type() == &key_type_keyring && strcmp(cur->description(), name) == 0 &&
        !test_bit(KEY_FLAG_REVOKED, &cur->flags) && !test_bit(KEY_FLAG_UID_KEYRING, &cur->flags)) {
        mutex_unlock(&key_session_mutex);
        abort_creds(n);
        return 0;
    }
    key *keyring = find_keyring_by_name(name, false);
    // Just -ENOKEY leads to creation. Other lookup errors, and a failed allocation, are caught by
    // the next test.
    if (PTR_ERR(keyring) == -ENOKEY) {
        keyring = keyring_alloc(name, old->uid, old->gid, old,
                                KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_LINK, 0, nullptr, nullptr);
    }
    if (IS_ERR(keyring)) {
        ret = PTR_ERR(keyring);
        goto error;
    }
    if (keyring == n->session_keyring) {
        ret = 0;
        goto error_put;
    }
    ret = install_session_keyring_to_cred(n, keyring);
    if (ret < 0)
        goto error_put;
    commit_creds(n);
    mutex_unlock(&key_session_mutex);
    // The local reference keeps the keyring alive while its serial is read, so the put has to come
    // after.
    ret = keyring->serial;
    key_put(keyring);
    return ret;

error_put:
    key_put(keyring);
error:
    mutex_unlock(&key_session_mutex);
    abort_creds(n);
    return ret;
}

// key_task_permission compares a key's uid with the fsuid, so the thread keyring has to follow a
// change of fsuid for its owner bits to keep applying.
void key_fsuid_changed(cred *new_cred)
{
    key *k = new_cred->thread_keyring;
    if (!k)
        return;
    down_write(&k->sem);
    k->uid = new_cred->fsuid;
    up_write(&k->sem);
}

void key_fsgid_changed(cred *new_cred)
{
    // The group counterpart: the keyring's gid follows fsgid, which the group bits are checked
    // against.
    key *k = new_cred->thread_keyring;
    if (!k)
        return;
    down_write(&k->sem);
    k->gid = new_cred->fsgid;
    up_write(&k->sem);
}

// ---- searches ----------------------------------------------------------------------------------

key_ref_t search_cred_keyrings_rcu(key_search_context *ctx)
{
    const cred *cred = ctx->cred;
    bool saw_enokey = false, saw_eagain = false;
    // This value is returned unchanged when there is no keyring to search.
    key_ref_t other = ERR_PTR<__key_reference_with_attributes>(-EAGAIN);
    key *user_session = nullptr;
    // The order is thread, process, session, and the first hit wins. The user session keyring
    // stands in when there is no session keyring. Each ring is passed as possessed, which is how
    // keys found through it come to count as possessed.
    key *rings[3] = {cred->thread_keyring, cred->process_keyring, cred->session_keyring};
    if (!rings[2])
        rings[2] = user_session = get_user_session_keyring_rcu(cred);
    key_ref_t found = nullptr;
    for (key *ring : rings) {
        if (!ring)
            continue;
        key_ref_t r = keyring_search_rcu(make_key_ref(ring, true), ctx);
        if (!IS_ERR(r)) {
            found = r;
            break;
        }
        // Errors are remembered so that a failure in one ring does not hide a key in a later one.
        // -ENOKEY outranks -EAGAIN, and both outrank the rest: -EACCES from one ring and -EAGAIN
        // from another give -EAGAIN.
        switch (PTR_ERR(r)) {
        case -EAGAIN: saw_eagain = true; break;
        case -ENOKEY: saw_enokey = true; break;
        default: other = r; break;
        }
    }
    key_put(user_session);
    if (found)
        return found;
    if (saw_enokey)
        return ERR_PTR<__key_reference_with_attributes>(-ENOKEY);
    if (saw_eagain)
        return ERR_PTR<__key_reference_with_attributes>(-EAGAIN);
    return other;
}

// Searches the caller's keyrings, then those of the credentials recorded in its authorisation key,
// if that key is still valid. The second pass calls search_cred_keyrings_rcu and not this
// function, so it goes one requester back and no further. Authorisation keys themselves are not
// looked for that way.
key_ref_t search_process_keyrings_rcu(key_search_context *ctx)
{
    key_ref_t first = search_cred_keyrings_rcu(ctx);
    if (!IS_ERR(first))
        return first;
    key_ref_t second = nullptr;
    const cred *cred = ctx->cred;
    // A process instantiating a key may also use its requester's keys.
    if (cred->request_key_auth && cred == current_cred() && ctx->index_key.type != &key_type_request_key_auth &&
        key_validate(cred->request_key_auth) == 0) {
        request_key_auth_payload *rka = get_request_key_auth(cred->request_key_auth);
        if (rka) {
            ctx->cred = rka->cred;
            second = search_cred_keyrings_rcu(ctx);
            // The caller's credentials must be back in ctx before any return, because
            // lookup_user_key later checks permission with ctx.cred and puts it.
            ctx->cred = cred;
            if (!IS_ERR(second))
                return second;
        }
    }
    // -ENOKEY from either pass wins. Otherwise the first error stands, except that -EACCES gives
    // way to the second pass: -EACCES then -EAGAIN returns -EAGAIN.
    if (PTR_ERR(first) == -ENOKEY || (second && PTR_ERR(second) == -ENOKEY))
        return ERR_PTR<__key_reference_with_attributes>(-ENOKEY);
    if (PTR_ERR(first) == -EACCES)
        return second ? second : first;
    return first;
}

// Compares addresses, so raw_data must hold a key here, not the description string that
// key_search_by_description stores.
bool lookup_user_key_possessed(const key *k, const key_match_data *match_data)
{
    return k == match_data->raw_data;
}

// ---- lookup ------------------------------------------------------------------------------------

key_ref_t lookup_user_key(key_serial_t id, unsigned long lflags, key_need_perm need)
{
    // Turns an id into a reference that the caller must put, or an error pointer. Special ids
    // stand for the caller's own keyrings and authorisation key; other ids must be positive
    // serials. The cases that yield a key meet at the checks after the switch, where k and key_ref
    // name the same key and share one reference.
    key_search_context ctx = {};
    ctx.match_data.cmp = lookup_user_key_possessed;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_RECURSE;
    ctx.iterator = keyring_search_iterator;
    key_ref_t key_ref;
    key *k;
    int ret;

try_again:
    ctx.cred = get_cred(current_cred());
    // The answer for cases that jump to error without setting another, such as a thread keyring
    // that does not exist when KEY_LOOKUP_CREATE is not given.
    key_ref = ERR_PTR<__key_reference_with_attributes>(-ENOKEY);
    switch (id) {
    case KEY_SPEC_THREAD_KEYRING:
    case KEY_SPEC_PROCESS_KEYRING: {
        key *ring = id == KEY_SPEC_THREAD_KEYRING ? ctx.cred->thread_keyring : ctx.cred->process_keyring;
        if (!ring) {
            if (!(lflags & KEY_LOOKUP_CREATE))
                goto error;
            ret = install_to_current(id == KEY_SPEC_THREAD_KEYRING ? install_thread_keyring_to_cred
                                                                   : install_process_keyring_to_cred);
            if (ret < 0) {
                key_ref = ERR_PTR<__key_reference_with_attributes>(ret);
                goto error;
            }
            // The commit replaced the task's credentials while ctx.cred still holds the old ones,
            // so the lookup starts again and finds the new ring.
            goto reget_creds;
        }
        k = __key_get(ring);
        key_ref = make_key_ref(k, true);
        break;
    }
    case KEY_SPEC_SESSION_KEYRING: {
        key *ring = ctx.cred->session_keyring;
        if (!ring) {
            key *user_session;
            if (look_up_user_keyrings(nullptr, &user_session) < 0)
                goto error;
            // With KEY_LOOKUP_CREATE the task gets a new session keyring of its own; without it,
            // the one shared by the user is installed. A failure of either is reported as -ENOKEY,
            // not as the value in ret.
            if (lflags & KEY_LOOKUP_CREATE)
                ret = int(join_session_keyring(nullptr));
            else {
                cred *n = prepare_creds();
                ret = -ENOMEM;
                if (n) {
                    ret = install_session_keyring_to_cred(n, user_session);
                    if (ret == 0)
                        commit_creds(n);
                    else
                        abort_creds(n);
                }
            }
            key_put(user_session);
            if (ret < 0)
                goto error;
            goto reget_creds;
        }
        // The session keyring may be the shared one that an earlier lookup installed. A caller
        // asking to create gets its own in its place, so new links do not land in the shared
        // keyring.
        if (test_bit(KEY_FLAG_UID_KEYRING, &ring->flags) && (lflags & KEY_LOOKUP_CREATE)) {
            ret = int(join_session_keyring(nullptr));
            if (ret < 0)
                goto error;
            goto reget_creds;
        }
        k = __key_get(ring);
        key_ref = make_key_ref(k, true);
        break;
    }
    case KEY_SPEC_USER_KEYRING:
    case KEY_SPEC_USER_SESSION_KEYRING: {
        key *ring;
        ret = id == KEY_SPEC_USER_KEYRING ? look_up_user_keyrings(&ring, nullptr)
                                          : look_up_user_keyrings(nullptr, &ring);
        if (ret < 0)
            goto error;
        // look_up_user_keyrings already returned a reference, so none is taken here.
        k = ring;
        key_ref = make_key_ref(k, true);
        break;
    }
    case KEY_SPEC_GROUP_KEYRING:
        key_ref = ERR_PTR<__key_reference_with_attributes>(-EINVAL);
        goto error;
    case KEY_SPEC_REQKEY_AUTH_KEY:
        k = ctx.cred->request_key_auth;
        if (!k)
            goto error;
        __key_get(k);
        key_ref = make_key_ref(k, true);
        break;
    case KEY_SPEC_REQUESTOR_KEYRING: {
        key *authkey = ctx.cred->request_key_auth;
        if (!authkey)
            goto error;
        // The revoked flag and the payload are read under one hold of the semaphore, and the
        // destination keyring gains its reference before the release. Without a payload or
        // destination the answer stays -ENOKEY.
        down_read(&authkey->sem);
        if (test_bit(KEY_FLAG_REVOKED, &authkey->flags)) {
            key_ref = ERR_PTR<__key_reference_with_attributes>(-EKEYREVOKED);
            k = nullptr;
        } else {
            request_key_auth_payload *rka = get_request_key_auth(authkey);
            k = rka ? key_get(rka->dest_keyring) : nullptr;
        }
        up_read(&authkey->sem);
        if (!k)
            goto error;
        key_ref = make_key_ref(k, true);
        break;
    }
    default:
        if (id < 1) {
            key_ref = ERR_PTR<__key_reference_with_attributes>(-EINVAL);
            goto error;
        }
        k = key_lookup(id);
        if (IS_ERR(k)) {
            key_ref = ERR_PTR<__key_reference_with_attributes>(PTR_ERR(k));
            goto error;
        }
        key_ref = make_key_ref(k, false);
        // A key reached through the caller's keyrings is possessed.
        ctx.index_key = k->index_key;
        // lookup_user_key_possessed compares against this pointer, so the search can succeed just
        // on this very key.
        ctx.match_data.raw_data = k;
        {
            rcu_read_lock();
            key_ref_t skey_ref = search_process_keyrings_rcu(&ctx);
            rcu_read_unlock();
            if (!IS_ERR(skey_ref)) {
                // Both references name the same key, so one is dropped. k stays usable through the
                // reference held by skey_ref.
                key_put(k);
                key_ref = skey_ref;
            }
        }
        break;
    }

    // Unless unlinking, the key must have been constructed (or, for a partial lookup, be valid).
    if (need != KEY_NEED_UNLINK) {
        if (!(lflags & KEY_LOOKUP_PARTIAL)) {
            // An interrupted wait ends every such lookup. Other construction errors are let
            // through for KEY_AUTHTOKEN_OVERRIDE and KEY_DEFER_PERM_CHECK.
            ret = wait_for_key_construction(k, true);
            if (ret == -ERESTARTSYS ||
                (ret < 0 && need != KEY_AUTHTOKEN_OVERRIDE && need != KEY_DEFER_PERM_CHECK))
                goto invalid_key;
        } else if (need != KEY_DEFER_PERM_CHECK) {
            ret = key_validate(k);
            if (ret < 0)
                goto invalid_key;
        }
    }
    ret = -EIO;
    // This also applies to KEY_NEED_UNLINK, which skipped the wait: without KEY_LOOKUP_PARTIAL, an
    // uninstantiated key gives -EIO.
    if (!(lflags & KEY_LOOKUP_PARTIAL) && key_read_state(k) == KEY_IS_UNINSTANTIATED)
        goto invalid_key;
    // The check takes key_ref and not k, because the possession mark in the reference decides
    // whether the possessor bits count.
    ret = key_task_permission(key_ref, ctx.cred, need);
    if (ret < 0)
        goto invalid_key;
    k->last_used_at = ktime_get_real_seconds();

error:
    put_cred(ctx.cred);
    return key_ref;

invalid_key:
    // The reference has to be put before key_ref is overwritten with the error.
    key_ref_put(key_ref);
    key_ref = ERR_PTR<__key_reference_with_attributes>(ret);
    goto error;

reget_creds:
    put_cred(ctx.cred);
    goto try_again;
}

// ---- session to parent -------------------------------------------------------------------------

void key_change_session_keyring(callback_head *twork)
{
    // Runs in the task whose session keyring is to change. The keyring pointer is copied out
    // before w is freed, and its reference then belongs to this function, so each way out must put
    // it or hand it on.
    auto *w = container_of(twork, session_change_work, work);
    key *keyring = w->keyring;
    kfree(w);
    // An exiting task gets no new session, so just the reference is released.
    if (current->flags & PF_EXITING) {
        key_put(keyring);
        return;
    }
    // The copy keeps the parent's ids, user, namespace, groups, secure bits, capabilities,
    // default request-key keyring and thread and process keyrings.
    cred *n = prepare_creds();
    if (!n) {
        pr_warn_once("In %s get_ucounts failed\n", __func__);
        key_put(keyring);
        return;
    }
    // Everything stays but the session keyring.
    key *old = n->session_keyring;
    // No reference is taken here, because the one that came with w moves into the credentials.
    n->session_keyring = keyring;
    key_put(old);
    commit_creds(n);
}

} // namespace vorel
