// Link restrictions for keyrings of asymmetric keys: a key may be linked when a trusted key
// signed the certificate it came from, or when it is a certificate authority's key.
#include <vorel/asymmetric-type.h>
#include <vorel/crypto/public_key.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/key.h>

namespace vorel {

// The signature of the certificate an "asymmetric" key came from, naming its signer:
// -EOPNOTSUPP for another type, -ENOPKG without one, -ENOKEY when it names no signer.
static int signature_of(const key_type *type, const key_payload *payload, const public_key_signature **sigp)
{
    // The type is tested first because the payload slots can be read as asymmetric-key data only
    // for this type.
    if (type != &key_type_asymmetric)
        return -EOPNOTSUPP;
    auto *sig = static_cast<const public_key_signature *>(payload->data[asym_auth]);
    if (!sig)
        return -ENOPKG;
    if (!sig->auth_ids[0] && !sig->auth_ids[1] && !sig->auth_ids[2])
        return -ENOKEY;
    *sigp = sig;
    return 0;
}

// Looks up the signer in trust_keyring by the ids in the new key's signature, then has that key
// verify it. A matching id alone is not enough.
int restrict_link_by_signature(key *dest_keyring, const key_type *type, const key_payload *payload, key *trust_keyring)
{
    if (!trust_keyring)
        return -ENOKEY;
    const public_key_signature *sig;
    int ret = signature_of(type, payload, &sig);
    if (ret < 0)
        return ret;
    // When a particular authority is configured, the signer's second id has to match it, and the
    // refusal is -EPERM rather than -ENOKEY.
    const asymmetric_key_id *ca_keyid = asymmetric_ca_keyid();
    if (ca_keyid && !asymmetric_key_id_partial(sig->auth_ids[1], ca_keyid))
        return -EPERM;
    key *k = find_asymmetric_key(trust_keyring, sig->auth_ids[0], sig->auth_ids[1], sig->auth_ids[2], false);
    // Every lookup failure is reported as an absent key, whatever its cause.
    if (IS_ERR(k))
        return -ENOKEY;
    // The lookup's reference is held from here on, so a refusal sets ret and goes through key_put
    // instead of returning.
    if (asymmetric_use_builtin_keys() && !(k->flags & (1ul << KEY_FLAG_BUILTIN)))
        ret = -ENOKEY;
    else
        ret = verify_signature(k, sig);
    key_put(k);
    return ret;
}

// The key payload is dereferenced unchecked, so callers must first rule out a null one, as both
// restrictions below do.
static unsigned long key_eflags(const key_payload *payload)
{
    return static_cast<const public_key *>(payload->data[asym_crypto])->key_eflags;
}

// Decides by the key's own flags and checks no signature. Both the CA and the certificate-signing
// flag are required.
int restrict_link_by_ca(key *dest_keyring, const key_type *type, const key_payload *payload, key *trust_keyring)
{
    if (type != &key_type_asymmetric)
        return -EOPNOTSUPP;
    if (!payload->data[asym_crypto])
        return -ENOPKG;
    unsigned long flags = key_eflags(payload);
    if (!(flags & (1ul << KEY_EFLAG_CA)) || !(flags & (1ul << KEY_EFLAG_KEYCERTSIGN)))
        return -ENOKEY;
    return 0;
}

// Admits end keys: they must be marked for digital signatures, must not be able to sign
// certificates, and must still pass the signature check.
int restrict_link_by_digsig(key *dest_keyring, const key_type *type, const key_payload *payload, key *trust_keyring)
{
    if (type != &key_type_asymmetric)
        return -EOPNOTSUPP;
    if (!payload->data[asym_crypto])
        return -ENOPKG;
    unsigned long flags = key_eflags(payload);
    if (!(flags & (1ul << KEY_EFLAG_DIGITALSIG)))
        return -ENOKEY;
    if (flags & ((1ul << KEY_EFLAG_CA) | (1ul << KEY_EFLAG_KEYCERTSIGN)))
        return -ENOKEY;
    return restrict_link_by_signature(dest_keyring, type, payload, trust_keyring);
}

// Whether one of a key's first two ids equals the authority id.
static bool match_either_id(const asymmetric_key_ids *pair, const asymmetric_key_id *single)
{
    return asymmetric_key_id_same(static_cast<const asymmetric_key_id *>(pair->id[0]), single) ||
           asymmetric_key_id_same(static_cast<const asymmetric_key_id *>(pair->id[1]), single);
}

// Whether an "asymmetric" restriction key is the signer named by the signature's ids.
static bool key_is_signer(const key *k, const public_key_signature *sig)
{
    const asymmetric_key_ids *signer_ids = asymmetric_key_ids_of(k);
    if (!signer_ids)
        return false;
    // The third id is compared only when the signature gives neither of the first two.
    if (!sig->auth_ids[0] && !sig->auth_ids[1])
        return asymmetric_key_id_same(static_cast<const asymmetric_key_id *>(signer_ids->id[2]), sig->auth_ids[2]);
    // With a single id given, it may equal either of the key's first two ids.
    if (!sig->auth_ids[0] || !sig->auth_ids[1])
        return match_either_id(signer_ids, sig->auth_ids[0] ? sig->auth_ids[0] : sig->auth_ids[1]);
    // With both given, both must match: the second in its own place, the first in either.
    return asymmetric_key_id_same(static_cast<const asymmetric_key_id *>(signer_ids->id[1]), sig->auth_ids[1]) &&
           match_either_id(signer_ids, sig->auth_ids[0]);
}

// Finds the signer in trusted, which may be a keyring or a single key, and optionally in the
// destination keyring, then verifies the new key's signature with it.
static int key_or_keyring_common(key *dest_keyring, const key_type *type, const key_payload *payload,
                                 key *trusted, bool check_dest)
{
    if (!dest_keyring)
        return -ENOKEY;
    if (dest_keyring->type() != &key_type_keyring)
        return -EOPNOTSUPP;
    // With neither source to search, no signer could be found.
    if (!trusted && !check_dest)
        return -ENOKEY;
    const public_key_signature *sig;
    int ret = signature_of(type, payload, &sig);
    if (ret < 0)
        return ret;

    key *k = nullptr;
    if (trusted) {
        if (trusted->type() == &key_type_keyring) {
            k = find_asymmetric_key(trusted, sig->auth_ids[0], sig->auth_ids[1], sig->auth_ids[2], false);
            // A failed lookup is not final, since the destination keyring may still hold the
            // signer.
            if (IS_ERR(k))
                k = nullptr;
        } else if (trusted->type() == &key_type_asymmetric) {
            // A reference is taken so that this path, like the lookups, ends in the one key_put
            // below.
            if (key_is_signer(trusted, sig))
                k = key_get(trusted);
        } else {
            return -EOPNOTSUPP;
        }
    }
    // The destination is searched only when trusted gave no signer. This lets a chain grow: an
    // intermediate key admitted through trusted can then vouch for a leaf key.
    if (check_dest && !k) {
        k = find_asymmetric_key(dest_keyring, sig->auth_ids[0], sig->auth_ids[1], sig->auth_ids[2], false);
        if (IS_ERR(k))
            k = nullptr;
    }
    if (!k)
        return -ENOKEY;
    // The signer must itself still be valid before its check of the signature counts.
    ret = key_validate(k);
    if (ret == 0)
        ret = verify_signature(k, sig);
    key_put(k);
    return ret;
}

// Keys already in dest_keyring cannot vouch for new ones here, so a null trusted always ends in an
// error.
int restrict_link_by_key_or_keyring(key *dest_keyring, const key_type *type, const key_payload *payload, key *trusted)
{
    return key_or_keyring_common(dest_keyring, type, payload, trusted, false);
}

// Here trusted may be null, leaving the keys already in dest_keyring as the possible signers.
int restrict_link_by_key_or_keyring_chain(key *dest_keyring, const key_type *type, const key_payload *payload,
                                          key *trusted)
{
    return key_or_keyring_common(dest_keyring, type, payload, trusted, true);
}

} // namespace vorel
