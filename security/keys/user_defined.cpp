// The "user" and "logon" key types: an opaque blob from user space; a "logon" key's blob is
// never read back, and its description needs a service prefix ("service:name").
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/seq_file.h>
#include <vorel/string.h>

#include "internal.h"

namespace vorel {

// Builds, replaces, hands out and frees the payload behind two key types that share nearly all
// their functions. user_preparse copies the caller's bytes into a new block held by prep, and
// user_update moves that block into the key and clears prep's pointer, so one owner remains. A
// replaced or revoked payload is freed through call_rcu, after readers already inside an RCU read
// section have finished.
int user_preparse(key_preparsed_payload *prep)
{
    size_t datalen = prep->datalen;
    // The length must be 1 to 32767, so the u16 cast below loses nothing; 32768 is refused.
    if (datalen == 0 || datalen > 32767 || !prep->data)
        return -EINVAL;
    // Header and bytes share one allocation, so a single free releases both.
    auto *upayload = static_cast<user_key_payload *>(kmalloc(sizeof(user_key_payload) + datalen, GFP_KERNEL));
    if (!upayload)
        return -ENOMEM;
    prep->quotalen = datalen;
    prep->payload.data[0] = upayload;
    upayload->datalen = u16(datalen);
    memcpy(upayload->data, prep->data, datalen);
    return 0;
}

void user_free_preparse(key_preparsed_payload *prep) { kfree_sensitive(prep->payload.data[0]); }

static void user_free_payload_rcu(rcu_head *head) { kfree_sensitive(container_of(head, user_key_payload, rcu)); }

// Reserves for the new length first: on failure it returns with the old payload and prep both
// untouched.
int user_update(key *k, key_preparsed_payload *prep)
{
    int ret = key_payload_reserve(k, prep->datalen);
    if (ret < 0)
        return ret;
    // The old pointer has to be read before the slot is overwritten, and only a positive key's
    // slot is taken as a payload to free.
    auto *zap = key_is_positive(k) ? static_cast<user_key_payload *>(k->payload.data[0]) : nullptr;
    k->expiry = prep->expiry;
    rcu_assign_pointer(k->payload.rcu_data0, prep->payload.data[0]);
    // The key owns the block now; left in place, the pointer would let user_free_preparse free a
    // live payload.
    prep->payload.data[0] = nullptr;
    if (zap)
        call_rcu(&zap->rcu, user_free_payload_rcu);
    return 0;
}

// Clearing the slot makes a later user_read return -EKEYREVOKED and leaves user_destroy only a
// null pointer.
void user_revoke(key *k)
{
    auto *upayload = static_cast<user_key_payload *>(k->payload.data[0]);
    key_payload_reserve(k, 0);
    if (upayload) {
        rcu_assign_pointer(k->payload.rcu_data0, nullptr);
        call_rcu(&upayload->rcu, user_free_payload_rcu);
    }
}

void user_destroy(key *k) { kfree_sensitive(k->payload.data[0]); }

void user_describe(const key *k, seq_file *m)
{
    seq_puts(m, k->description());
    if (key_is_positive(k))
        seq_printf(m, ": %u", unsigned(k->datalen));
}

// Returns the full payload length even when less was copied: with 100 bytes stored and buflen 10,
// it copies 10 and returns 100. A null buffer just asks for the length.
long user_read(const key *k, char *buffer, size_t buflen)
{
    auto *upayload = static_cast<const user_key_payload *>(k->payload.data[0]);
    if (!upayload)
        return -EKEYREVOKED;
    long ret = upayload->datalen;
    if (buffer && buflen > 0) {
        if (buflen > upayload->datalen)
            buflen = upayload->datalen;
        memcpy(buffer, upayload->data, buflen);
    }
    return ret;
}

// Accepts "a:b", but refuses "ab" (no colon) and ":b" (empty prefix).
static int logon_vet_description(const char *desc)
{
    const char *p = strchr(desc, ':');
    return p && p != desc ? 0 : -EINVAL;
}

constinit key_type key_type_user = {
    .name = "user",
    .def_datalen = 0,
    .flags = 0,
    .vet_description = nullptr,
    .preparse = user_preparse,
    .free_preparse = user_free_preparse,
    .instantiate = generic_key_instantiate,
    .update = user_update,
    .match_preparse = nullptr,
    .match_free = nullptr,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = user_describe,
    .read = user_read,
    .request_key = nullptr,
    .lookup_restriction = nullptr,
    .asym_query = nullptr,
    .asym_eds_op = nullptr,
    .asym_verify_signature = nullptr,
    .link = {},
};

// Differs from key_type_user only in its name, its description check and its null read, so changes
// to the shared functions affect both types.
constinit key_type key_type_logon = {
    .name = "logon",
    .def_datalen = 0,
    .flags = 0,
    .vet_description = logon_vet_description,
    .preparse = user_preparse,
    .free_preparse = user_free_preparse,
    .instantiate = generic_key_instantiate,
    .update = user_update,
    .match_preparse = nullptr,
    .match_free = nullptr,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = user_describe,
    .read = nullptr,
    .request_key = nullptr,
    .lookup_restriction = nullptr,
    .asym_query = nullptr,
    .asym_eds_op = nullptr,
    .asym_verify_signature = nullptr,
    .link = {},
};

// The type a key takes when its own type is unregistered.
constinit key_type key_type_dead = {
    .name = ".dead",
    .def_datalen = 0,
    .flags = 0,
    .vet_description = nullptr,
    .preparse = nullptr,
    .free_preparse = nullptr,
    .instantiate = nullptr,
    .update = nullptr,
    .match_preparse = nullptr,
    .match_free = nullptr,
    .revoke = nullptr,
    .destroy = nullptr,
    .describe = nullptr,
    .read = nullptr,
    .request_key = nullptr,
    .lookup_restriction = nullptr,
    .asym_query = nullptr,
    .asym_eds_op = nullptr,
    .asym_verify_signature = nullptr,
    .link = {},
};

} // namespace vorel
