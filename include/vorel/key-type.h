// Key types: the operations table each kind of key supplies, the parsed payload handed between
// the core and a type, and keyring link restrictions.
#pragma once

#include <vorel/key.h>
#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

struct seq_file;

// The operation of a public-key command.
enum pkey_op { pkey_encrypt = 0, pkey_decrypt = 1, pkey_sign = 2, pkey_verify = 3 };

// A public-key command's parameters: the key (with a reference), the encoding (default "raw")
// and hash algorithm (default none) named in the owned parameter string, and the lengths.
struct pkey_params {
    ::vorel::key *key;
    const char *encoding;
    const char *hash_algo;
    char *info;
    u32 in_len;
    union {
        u32 out_len;
        u32 in2_len; // the signature's length for verify
    };
    pkey_op op;
};

// What a key's type reports of a public key: the operations (KEYCTL_SUPPORTS_*), the key size
// in bits and the largest data, signature, encrypted and decrypted sizes.
struct pkey_query {
    u32 supported_ops;
    u32 key_size;
    u16 max_data_size;
    u16 max_sig_size;
    u16 max_enc_size;
    u16 max_dec_size;
};

// A payload parsed before any lock is taken; built on the caller's stack.
struct key_preparsed_payload {
    const char *orig_description; // the caller's description
    char *description;            // one the type proposes when the caller gave none
    key_payload payload;          // moved into the key by instantiate
    const void *data;
    size_t datalen;
    size_t quotalen;  // starts as the type's default data length
    time64_t expiry;  // starts as never
};

// Match data of a search.
struct key_match_data {
    bool (*cmp)(const key *k, const key_match_data *match_data);
    const void *raw_data;
    void *preparsed;
    unsigned lookup_type;
};
constexpr unsigned KEYRING_SEARCH_LOOKUP_DIRECT = 0, KEYRING_SEARCH_LOOKUP_ITERATE = 1;

using key_restrict_link_func_t = int (*)(key *dest_keyring, const key_type *type, const key_payload *payload,
                                         key *restriction_key);

struct link_restriction {
    key_restrict_link_func_t check;
    ::vorel::key *key;
    key_type *keytype; // the type owning the restriction; null for the built-in reject
};

// Type flag bits.
constexpr unsigned KEY_TYPE_NET_DOMAIN = 0x01, KEY_TYPE_INSTANT_REAP = 0x02;

struct key_type {
    const char *name;
    size_t def_datalen;
    unsigned flags;
    int (*vet_description)(const char *description);
    int (*preparse)(key_preparsed_payload *prep);
    void (*free_preparse)(key_preparsed_payload *prep);
    int (*instantiate)(key *k, key_preparsed_payload *prep);
    int (*update)(key *k, key_preparsed_payload *prep);
    int (*match_preparse)(key_match_data *match_data);
    void (*match_free)(key_match_data *match_data);
    void (*revoke)(key *k);
    void (*destroy)(key *k);
    void (*describe)(const key *k, seq_file *m);
    long (*read)(const key *k, char *buffer, size_t buflen);
    // Constructs a requested key in place of the "/sbin/request-key" upcall: the authorisation
    // key (its record names the target) and the requester's auxiliary data.
    int (*request_key)(key *authkey, void *aux);
    link_restriction *(*lookup_restriction)(const char *params);
    // The public-key operations: the key's limits, encrypt/decrypt/sign, and verify.
    int (*asym_query)(const pkey_params *params, pkey_query *info);
    int (*asym_eds_op)(pkey_params *params, const void *in, void *out);
    int (*asym_verify_signature)(pkey_params *params, const void *in, const void *in2);
    list_head link; // in the registry
};

int register_key_type(key_type *ktype);
void unregister_key_type(key_type *ktype);
// The type with the registry held for reading, or -ENOKEY; key_type_put releases the registry.
key_type *key_type_lookup(const char *type);
void key_type_put(key_type *ktype);

int generic_key_instantiate(key *k, key_preparsed_payload *prep);
int restrict_link_reject(key *keyring, const key_type *type, const key_payload *payload, key *restriction_key);

// The "user" and "logon" payload: the data bytes behind their length.
struct user_key_payload {
    rcu_head rcu;
    unsigned short datalen;
    alignas(8) char data[];
};
int user_preparse(key_preparsed_payload *prep);
void user_free_preparse(key_preparsed_payload *prep);
int user_update(key *k, key_preparsed_payload *prep);
void user_revoke(key *k);
void user_destroy(key *k);
void user_describe(const key *k, seq_file *m);
long user_read(const key *k, char *buffer, size_t buflen);

} // namespace vorel
