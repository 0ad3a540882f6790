// Request-key authorisation keys: the ".request_key_auth" key that lets the process serving a
// request instantiate the key under construction, read the callout information and use the
// requester's keyrings.
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

#include "internal.h"

namespace vorel {

static void free_request_key_auth(request_key_auth_payload *rka)
{
    if (!rka)
        return;
    key_put(rka->target_key);
    key_put(rka->dest_keyring);
    if (rka->cred)
        put_cred(rka->cred);
    kfree(rka->callout_info);
    kfree(rka);
}

static void request_key_auth_rcu_disposal(rcu_head *rcu)
{
    free_request_key_auth(container_of(rcu, request_key_auth_payload, rcu));
}

void request_key_auth_put(request_key_auth_payload *rka)
{
    if (rka && refcount_dec_and_test(&rka->usage))
        call_rcu(&rka->rcu, request_key_auth_rcu_disposal);
}

request_key_auth_payload *request_key_auth_get(key *authkey)
{
    down_read(&authkey->sem);
    request_key_auth_payload *rka = nullptr;
    if (!test_bit(KEY_FLAG_REVOKED, &authkey->flags)) {
        rka = get_request_key_auth(authkey);
        if (rka)
            refcount_inc(&rka->usage);
    }
    up_read(&authkey->sem);
    return rka;
}

static int request_key_auth_preparse(key_preparsed_payload *) { return 0; }
static void request_key_auth_free_preparse(key_preparsed_payload *) {}

// The record handed as the data becomes the payload.
static int request_key_auth_instantiate(key *k, key_preparsed_payload *prep)
{
    rcu_assign_pointer(k->payload.data[0], const_cast<void *>(prep->data));
    return 0;
}

static void request_key_auth_describe(const key *k, seq_file *m)
{
    request_key_auth_payload *rka = get_request_key_auth(k);
    seq_puts(m, "key:");
    seq_puts(m, k->description());
    if (key_is_positive(k) && rka)
        seq_printf(m, " pid:%d ci:%zu", rka->pid, rka->callout_len);
}

static long request_key_auth_read(const key *k, char *buffer, size_t buflen)
{
    request_key_auth_payload *rka = get_request_key_auth(k);
    if (!rka)
        return -EKEYREVOKED;
    size_t datalen = rka->callout_len;
    if (buffer && buflen > 0)
        memcpy(buffer, rka->callout_info, buflen < datalen ? buflen : datalen);
    return long(datalen);
}

// Revocation and destruction detach the record; holders keep it until their put.
static void request_key_auth_detach(key *k)
{
    request_key_auth_payload *rka = get_request_key_auth(k);
    rcu_assign_pointer(k->payload.data[0], nullptr);
    request_key_auth_put(rka);
}

constinit key_type key_type_request_key_auth = {
    .name = ".request_key_auth",
    .def_datalen = 44,
    .flags = 0,
    .vet_description = nullptr,
    .preparse = request_key_auth_preparse,
    .free_preparse = request_key_auth_free_preparse,
    .instantiate = request_key_auth_instantiate,
    .update = nullptr,
    .match_preparse = nullptr,
    .match_free = nullptr,
    .revoke = request_key_auth_detach,
    .destroy = request_key_auth_detach,
    .describe = request_key_auth_describe,
    .read = request_key_auth_read,
    .request_key = nullptr,
    .lookup_restriction = nullptr,
    .asym_query = nullptr,
    .asym_eds_op = nullptr,
    .asym_verify_signature = nullptr,
    .link = {},
};

key *request_key_auth_new(key *target, const char *op, const void *callout_info, size_t callout_len,
                          key *dest_keyring)
{
    const cred *cred = current_cred();
    auto *rka = static_cast<request_key_auth_payload *>(kzalloc(sizeof(request_key_auth_payload), GFP_KERNEL));
    if (!rka)
        return ERR_PTR<key>(-ENOMEM);
    refcount_set(&rka->usage, 1);
    if (callout_len) {
        rka->callout_info = kmemdup(callout_info, callout_len, GFP_KERNEL);
        if (!rka->callout_info) {
            kfree(rka);
            return ERR_PTR<key>(-ENOMEM);
        }
        rka->callout_len = callout_len;
    }
    strscpy(rka->op, op);

    // A process serving a request that requests a key itself passes on the first requester.
    if (cred->request_key_auth) {
        key *auth = cred->request_key_auth;
        down_read(&auth->sem);
        request_key_auth_payload *irka = get_request_key_auth(auth);
        if (test_bit(KEY_FLAG_REVOKED, &auth->flags) || !irka) {
            up_read(&auth->sem);
            free_request_key_auth(rka);
            return ERR_PTR<key>(-EKEYREVOKED);
        }
        rka->cred = get_cred(irka->cred);
        rka->pid = irka->pid;
        up_read(&auth->sem);
    } else {
        rka->cred = get_cred(current_cred());
        rka->pid = current->pid;
    }
    rka->target_key = key_get(target);
    rka->dest_keyring = key_get(dest_keyring);

    char desc[12];
    snprintf(desc, sizeof desc, "%x", unsigned(target->serial));
    key *authkey = key_alloc(&key_type_request_key_auth, desc, cred->fsuid, cred->fsgid, cred,
                             KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_POS_LINK | KEY_USR_VIEW,
                             KEY_ALLOC_NOT_IN_QUOTA, nullptr);
    if (IS_ERR(authkey)) {
        free_request_key_auth(rka);
        return authkey;
    }
    int ret = key_instantiate_and_link(authkey, rka, 0, nullptr, nullptr);
    if (ret < 0) {
        key_put(authkey);
        free_request_key_auth(rka);
        return ERR_PTR<key>(ret);
    }
    return authkey;
}

key *key_get_instantiation_authkey(key_serial_t target_id)
{
    char description[12];
    snprintf(description, sizeof description, "%x", unsigned(target_id));
    key_search_context ctx;
    key_search_by_description(&ctx, &key_type_request_key_auth, description, nullptr, current_cred(),
                              KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_RECURSE);
    rcu_read_lock();
    key_ref_t authkey_ref = search_process_keyrings_rcu(&ctx);
    rcu_read_unlock();
    if (IS_ERR(authkey_ref)) {
        long err = PTR_ERR(authkey_ref);
        return ERR_PTR<key>(err == -EAGAIN ? -ENOKEY : err);
    }
    key *authkey = key_ref_to_ptr(authkey_ref);
    if (test_bit(KEY_FLAG_REVOKED, &authkey->flags)) {
        key_put(authkey);
        return ERR_PTR<key>(-EKEYREVOKED);
    }
    return authkey;
}

} // namespace vorel
