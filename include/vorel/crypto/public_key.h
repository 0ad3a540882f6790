// Public keys and signatures as the asymmetric key type and the certificate and message
// parsers hand them around, the software subtype that works on them through the crypto
// layer's signature and cipher transforms, and the keyring link restrictions built on them.
#pragma once

#include <vorel/oid_registry.h>
#include <vorel/types.h>

namespace vorel {

struct key;
struct key_type;
union key_payload;
struct asymmetric_key_id;
struct asymmetric_key_subtype;

// Bits of public_key::key_eflags.
constexpr unsigned KEY_EFLAG_CA = 0, KEY_EFLAG_DIGITALSIG = 1, KEY_EFLAG_KEYCERTSIGN = 2;

// Key material: the key bytes, the registry index of the key's algorithm and the DER of its
// parameters (header included), all owned.
struct public_key {
    void *key;
    u32 keylen;
    OID algo;
    void *params;
    u32 paramlen;
    bool key_is_private;
    const char *id_type;
    const char *pkey_algo;
    unsigned long key_eflags;
};

// A signature to check: the signer's ids (as the key ids: issuer+serial, key identifier,
// issuer name), the signature bytes (owned) and the message or digest it covers.
struct public_key_signature {
    asymmetric_key_id *auth_ids[3];
    u8 *s;
    u8 *m;
    u32 s_size;
    u32 m_size;
    bool m_free;
    bool algo_takes_data;
    const char *pkey_algo;
    const char *hash_algo;
    const char *encoding;
};

void public_key_free(public_key *key);
void public_key_signature_free(public_key_signature *sig);
int public_key_verify_signature(const public_key *pkey, const public_key_signature *sig);

// The software subtype, "public_key".
extern asymmetric_key_subtype public_key_subtype;

// Checks whether a key may be linked into a keyring (link_restriction::check).
int restrict_link_by_signature(key *dest_keyring, const key_type *type, const key_payload *payload, key *trust_keyring);
int restrict_link_by_ca(key *dest_keyring, const key_type *type, const key_payload *payload, key *trust_keyring);
int restrict_link_by_digsig(key *dest_keyring, const key_type *type, const key_payload *payload, key *trust_keyring);
int restrict_link_by_key_or_keyring(key *dest_keyring, const key_type *type, const key_payload *payload,
                                    key *trusted);
int restrict_link_by_key_or_keyring_chain(key *dest_keyring, const key_type *type, const key_payload *payload,
                                          key *trusted);

// Checks a signature with an "asymmetric" key's subtype.
int verify_signature(const key *k, const public_key_signature *sig);

} // namespace vorel
