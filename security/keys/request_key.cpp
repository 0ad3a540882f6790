// Key requests: searching the caller's keyrings for a key, constructing it when absent (an
// uninstantiated key, an authorisation key and the "/sbin/request-key" helper or the type's own
// request function), and waiting for the construction to end.
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/sched.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/umh.h>
#include <vorel/wait_bit.h>
#include <uapi/vorel/keyctl.h>

#include "internal.h"

namespace vorel {

constexpr const char request_key_program[] = "/sbin/request-key";

int wait_for_key_construction(key *k, bool intr)
{
    int ret = out_of_line_wait_on_bit(&k->flags, KEY_FLAG_USER_CONSTRUCT, bit_wait,
                                      intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
    if (ret)
        return -ERESTARTSYS;
    short state = key_read_state(k);
    if (state < 0)
        return state;
    return key_validate(k);
}

void complete_request_key(key *authkey, int error)
{
    request_key_auth_payload *rka = get_request_key_auth(authkey);
    key *k = rka->target_key;
    if (error < 0)
        key_reject_and_link(k, key_negative_timeout, ENOKEY, nullptr, authkey);
    else
        key_revoke(authkey);
}

// ---- the upcall --------------------------------------------------------------------------------

// The helper's credentials take the "_req" keyring as their session keyring.
static int umh_keys_init(subprocess_request *info, cred *c)
{
    return install_session_keyring_to_cred(c, static_cast<key *>(info->data));
}

static void umh_keys_cleanup(subprocess_request *info) { key_put(static_cast<key *>(info->data)); }

static int call_usermodehelper_keys(const char *path, char **argv, char **envp, key *session_keyring, int wait)
{
    subprocess_request *info =
        call_usermodehelper_setup(path, argv, envp, GFP_KERNEL, umh_keys_init, umh_keys_cleanup, session_keyring);
    if (!info)
        return -ENOMEM;
    key_get(session_keyring);
    return call_usermodehelper_exec(info, wait);
}

static int call_sbin_request_key(key *authkey, void *aux)
{
    request_key_auth_payload *rka = get_request_key_auth(authkey);
    key *k = rka->target_key;
    const cred *c = current_cred();
    key *session_user, *keyring;
    char desc[24], uid_str[12], gid_str[12], key_str[12], keyring_str[3][12];
    char *argv[9], *envp[3];
    int ret = look_up_user_keyrings(nullptr, &session_user);
    if (ret < 0)
        goto error_us;

    snprintf(desc, sizeof desc, "_req.%u", unsigned(k->serial));
    keyring = keyring_alloc(desc, c->fsuid, c->fsgid, c, KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ,
                            KEY_ALLOC_QUOTA_OVERRUN, nullptr, nullptr);
    if (IS_ERR(keyring)) {
        ret = int(PTR_ERR(keyring));
        goto error_alloc;
    }
    ret = key_link(keyring, authkey);
    if (ret < 0)
        goto error_link;

    snprintf(uid_str, sizeof uid_str, "%d", int(from_kuid(&init_user_ns, c->fsuid)));
    snprintf(gid_str, sizeof gid_str, "%d", int(from_kgid(&init_user_ns, c->fsgid)));
    snprintf(key_str, sizeof key_str, "%d", k->serial);
    snprintf(keyring_str[0], sizeof keyring_str[0], "%d", key_serial(c->thread_keyring));
    snprintf(keyring_str[1], sizeof keyring_str[1], "%d", key_serial(c->process_keyring));
    snprintf(keyring_str[2], sizeof keyring_str[2], "%d",
             c->session_keyring ? c->session_keyring->serial : session_user->serial);

    envp[0] = const_cast<char *>("HOME=/");
    envp[1] = const_cast<char *>("PATH=/sbin:/bin:/usr/sbin:/usr/bin");
    envp[2] = nullptr;
    argv[0] = const_cast<char *>(request_key_program);
    argv[1] = rka->op;
    argv[2] = key_str;
    argv[3] = uid_str;
    argv[4] = gid_str;
    argv[5] = keyring_str[0];
    argv[6] = keyring_str[1];
    argv[7] = keyring_str[2];
    argv[8] = nullptr;

    ret = call_usermodehelper_keys(request_key_program, argv, envp, keyring, UMH_WAIT_PROC);
    // The exit status does not matter, only whether the helper finished the key.
    if (ret >= 0)
        ret = test_bit(KEY_FLAG_USER_CONSTRUCT, &k->flags) || key_validate(k) < 0 ? -ENOKEY : 0;

error_link:
    key_put(keyring);
error_alloc:
    key_put(session_user);
error_us:
    complete_request_key(authkey, ret);
    return ret;
}

// ---- construction ------------------------------------------------------------------------------

static int construct_key(key *k, const void *callout_info, size_t callout_len, void *aux, key *dest_keyring)
{
    key *authkey = request_key_auth_new(k, "create", callout_info, callout_len, dest_keyring);
    if (IS_ERR(authkey))
        return int(PTR_ERR(authkey));
    int ret = k->type()->request_key ? k->type()->request_key(authkey, aux) : call_sbin_request_key(authkey, aux);
    key_put(authkey);
    return ret;
}

// The keyring a constructed key goes into: the caller's, or the default destination.
static int construct_get_dest_keyring(key **dest)
{
    key *dest_keyring = *dest;
    if (dest_keyring) {
        __key_get(dest_keyring);
        return 0;
    }
    const cred *c = current_cred();
    bool do_perm_check = true;
    int ret;
    switch (c->jit_keyring) {
    case KEY_REQKEY_DEFL_DEFAULT:
    case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
        if (c->request_key_auth) {
            key *authkey = c->request_key_auth;
            down_read(&authkey->sem);
            request_key_auth_payload *rka = get_request_key_auth(authkey);
            if (!test_bit(KEY_FLAG_REVOKED, &authkey->flags) && rka)
                dest_keyring = key_get(rka->dest_keyring);
            up_read(&authkey->sem);
            if (dest_keyring) {
                do_perm_check = false;
                break;
            }
        }
        fallthrough;
    case KEY_REQKEY_DEFL_THREAD_KEYRING:
        dest_keyring = key_get(c->thread_keyring);
        if (dest_keyring)
            break;
        fallthrough;
    case KEY_REQKEY_DEFL_PROCESS_KEYRING:
        dest_keyring = key_get(c->process_keyring);
        if (dest_keyring)
            break;
        fallthrough;
    case KEY_REQKEY_DEFL_SESSION_KEYRING:
        dest_keyring = key_get(c->session_keyring);
        if (dest_keyring)
            break;
        fallthrough;
    case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
        ret = look_up_user_keyrings(nullptr, &dest_keyring);
        if (ret < 0)
            return ret;
        break;
    case KEY_REQKEY_DEFL_USER_KEYRING:
        ret = look_up_user_keyrings(&dest_keyring, nullptr);
        if (ret < 0)
            return ret;
        break;
    default:
        // Group keyrings are refused when the default is set.
        return -EINVAL;
    }
    if (do_perm_check) {
        ret = key_permission(make_key_ref(dest_keyring, true), KEY_NEED_WRITE);
        if (ret < 0) {
            key_put(dest_keyring);
            return ret;
        }
    }
    *dest = dest_keyring;
    return 0;
}

// Allocates the key under construction and links it, unless a matching key appeared meanwhile:
// 0 with the new key, -EINPROGRESS with the existing one, or an error.
static int construct_alloc_key(key_search_context *ctx, key *dest_keyring, unsigned long flags,
                               key_user_record *user, key **out)
{
    const cred *c = ctx->cred;
    key_type *type = ctx->index_key.type;
    key_perm_t perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
    if (type->read)
        perm |= KEY_POS_READ;
    if (type->update)
        perm |= KEY_POS_WRITE;
    assoc_array_edit *edit = nullptr;
    int ret;

    mutex_lock(&user->cons_lock);
    key *k = key_alloc(type, ctx->index_key.description, c->fsuid, c->fsgid, c, perm, flags, nullptr);
    if (IS_ERR(k)) {
        mutex_unlock(&user->cons_lock);
        return int(PTR_ERR(k));
    }
    set_bit(KEY_FLAG_USER_CONSTRUCT, &k->flags);
    if (dest_keyring) {
        ret = __key_link_lock(dest_keyring, &ctx->index_key);
        if (ret < 0) {
            key_put(k);
            mutex_unlock(&user->cons_lock);
            return ret;
        }
    }

    // Searching again and linking is atomic with respect to instantiation.
    mutex_lock(&key_construction_mutex);
    rcu_read_lock();
    key_ref_t key_ref = search_process_keyrings_rcu(ctx);
    rcu_read_unlock();
    if (!IS_ERR(key_ref)) {
        key_put(k);
        mutex_unlock(&key_construction_mutex);
        k = key_ref_to_ptr(key_ref);
        if (dest_keyring) {
            ret = __key_link_begin(dest_keyring, &ctx->index_key, &edit);
            if (ret == 0) {
                ret = __key_link_check_live_key(dest_keyring, k);
                if (ret == 0)
                    __key_link(dest_keyring, k, &edit);
            }
            __key_link_end(dest_keyring, &ctx->index_key, edit);
            if (ret < 0) {
                key_put(k);
                mutex_unlock(&user->cons_lock);
                return ret;
            }
        }
        mutex_unlock(&user->cons_lock);
        *out = k;
        return -EINPROGRESS;
    }

    if (dest_keyring) {
        ret = __key_link_begin(dest_keyring, &ctx->index_key, &edit);
        if (ret < 0) {
            mutex_unlock(&key_construction_mutex);
            __key_link_end(dest_keyring, &ctx->index_key, edit);
            mutex_unlock(&user->cons_lock);
            key_put(k);
            return ret;
        }
        __key_link(dest_keyring, k, &edit);
    }
    mutex_unlock(&key_construction_mutex);
    if (dest_keyring)
        __key_link_end(dest_keyring, &ctx->index_key, edit);
    mutex_unlock(&user->cons_lock);
    *out = k;
    return 0;
}

static key *construct_key_and_link(key_search_context *ctx, const void *callout_info, size_t callout_len,
                                   void *aux, key *dest_keyring, unsigned long flags)
{
    if (ctx->index_key.type == &key_type_keyring)
        return ERR_PTR<key>(-EPERM);
    int ret = construct_get_dest_keyring(&dest_keyring);
    if (ret < 0)
        return ERR_PTR<key>(ret);
    key_user_record *user = key_user_lookup(current_fsuid());
    key *k = nullptr;
    if (!user) {
        ret = -ENOMEM;
        goto out;
    }
    ret = construct_alloc_key(ctx, dest_keyring, flags, user, &k);
    key_user_put(user);
    if (ret == 0) {
        ret = construct_key(k, callout_info, callout_len, aux, dest_keyring);
        if (ret < 0) {
            key_reject_and_link(k, key_negative_timeout, ENOKEY, nullptr, nullptr);
            key_put(k);
            k = nullptr;
        }
    } else if (ret == -EINPROGRESS) {
        ret = 0;
    }
out:
    key_put(dest_keyring);
    return ret < 0 ? ERR_PTR<key>(ret) : k;
}

key *request_key_and_link(key_type *type, const char *description, key_domain_tag *domain_tag,
                          const void *callout_info, size_t callout_len, void *aux, key *dest_keyring,
                          unsigned long flags)
{
    key_search_context ctx;
    key_search_by_description(&ctx, type, description, domain_tag, current_cred(),
                              KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_SKIP_EXPIRED | KEYRING_SEARCH_RECURSE);
    if (type->match_preparse) {
        int ret = type->match_preparse(&ctx.match_data);
        if (ret < 0)
            return ERR_PTR<key>(ret);
    }

    key *k;
    rcu_read_lock();
    key_ref_t key_ref = search_process_keyrings_rcu(&ctx);
    rcu_read_unlock();
    if (!IS_ERR(key_ref)) {
        k = key_ref_to_ptr(key_ref);
        if (dest_keyring) {
            int ret = key_permission(key_ref, KEY_NEED_LINK);
            if (ret == 0)
                ret = key_link(dest_keyring, k);
            if (ret < 0) {
                key_put(k);
                k = ERR_PTR<key>(ret);
            }
        }
    } else if (PTR_ERR(key_ref) != -EAGAIN) {
        k = ERR_PTR<key>(PTR_ERR(key_ref));
    } else if (!callout_info) {
        k = ERR_PTR<key>(-ENOKEY);
    } else {
        k = construct_key_and_link(&ctx, callout_info, callout_len, aux, dest_keyring, flags);
    }
    if (type->match_free)
        type->match_free(&ctx.match_data);
    return k;
}

key *request_key_with_auxdata(key_type *type, const char *description, key_domain_tag *domain_tag,
                              const void *callout_info, size_t callout_len, void *aux)
{
    key *k = request_key_and_link(type, description, domain_tag, callout_info, callout_len, aux, nullptr, 0);
    if (!IS_ERR(k)) {
        int ret = wait_for_key_construction(k, false);
        if (ret < 0) {
            key_put(k);
            return ERR_PTR<key>(ret);
        }
    }
    return k;
}

key *request_key_tag(key_type *type, const char *description, key_domain_tag *domain_tag, const char *callout_info)
{
    return request_key_with_auxdata(type, description, domain_tag, callout_info,
                                    callout_info ? strlen(callout_info) : 0, nullptr);
}

key *request_key_rcu(key_type *type, const char *description, key_domain_tag *domain_tag)
{
    key_search_context ctx;
    key_search_by_description(&ctx, type, description, domain_tag, current_cred(),
                              KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_SKIP_EXPIRED);
    key_ref_t key_ref = search_process_keyrings_rcu(&ctx);
    if (IS_ERR(key_ref)) {
        long err = PTR_ERR(key_ref);
        return ERR_PTR<key>(err == -EAGAIN ? -ENOKEY : err);
    }
    return key_ref_to_ptr(key_ref);
}

} // namespace vorel
