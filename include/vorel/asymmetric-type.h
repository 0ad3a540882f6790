// The "asymmetric" key type: keys made by registered parsers from formats such as X.509
// certificates, named by key ids and worked on through a subtype.
#pragma once

#include <vorel/key-type.h>
#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

struct module;
struct seq_file;
struct public_key_signature;

extern key_type key_type_asymmetric;

// Payload words of an "asymmetric" key and of its parsed payload.
constexpr unsigned asym_crypto = 0, asym_subtype = 1, asym_key_ids = 2, asym_auth = 3;

// A key id: length, then that many bytes.
struct asymmetric_key_id {
    unsigned short len;
    unsigned char data[];
};

// For X.509 keys: 0 serial number and raw issuer, 1 subject key identifier (may be null),
// 2 raw subject.
struct asymmetric_key_ids {
    void *id[3];
};

// What works on a key's material.
struct asymmetric_key_subtype {
    module *owner;
    const char *name;
    unsigned short name_len;
    void (*describe)(const key *k, seq_file *m);
    void (*destroy)(void *payload_crypto, void *payload_auth);
    int (*query)(const pkey_params *params, pkey_query *info);
    int (*eds_op)(pkey_params *params, const void *in, void *out);
    int (*verify_signature)(const key *k, const public_key_signature *sig);
};

// A format that makes keys; parse gives -EBADMSG when the data is not its format.
struct asymmetric_key_parser {
    list_head link;
    module *owner;
    const char *name;
    int (*parse)(key_preparsed_payload *prep);
};

// Registers the type (a device initcall).
int asymmetric_key_init();

int register_asymmetric_key_parser(asymmetric_key_parser *parser);
void unregister_asymmetric_key_parser(asymmetric_key_parser *parser);

inline asymmetric_key_subtype *asymmetric_key_subtype_of(const key *k)
{
    return static_cast<asymmetric_key_subtype *>(k->payload.data[asym_subtype]);
}
inline const asymmetric_key_ids *asymmetric_key_ids_of(const key *k)
{
    return static_cast<const asymmetric_key_ids *>(k->payload.data[asym_key_ids]);
}

asymmetric_key_id *asymmetric_key_generate_id(const void *val_1, size_t len_1, const void *val_2, size_t len_2);
bool asymmetric_key_id_same(const asymmetric_key_id *kid1, const asymmetric_key_id *kid2);
bool asymmetric_key_id_partial(const asymmetric_key_id *kid1, const asymmetric_key_id *kid2);
// The id written in hex digits: -EINVAL for empty, odd-length or non-hex text.
asymmetric_key_id *asymmetric_key_hex_to_key_id(const char *id);
int __asymmetric_key_hex_to_key_id(const char *id, asymmetric_key_id *match_id, size_t hexlen);
void asymmetric_key_free_kids(asymmetric_key_ids *kids);

// The key of the keyring (searched as possessed, recursively) with these ids, with a
// reference: -ENOKEY, -EKEYREJECTED (id 1 differs), -ENOMEM.
key *find_asymmetric_key(key *keyring, const asymmetric_key_id *id_0, const asymmetric_key_id *id_1,
                         const asymmetric_key_id *id_2, bool partial);

// The public-key commands of an "asymmetric" key.
int query_asymmetric_key(const pkey_params *params, pkey_query *info);

// The boot option "ca_keys=": the configured authority key id (null when none) and whether
// trust is limited to built-in keys.
const asymmetric_key_id *asymmetric_ca_keyid();
bool asymmetric_use_builtin_keys();

} // namespace vorel
