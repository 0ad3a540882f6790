// Signed data (PKCS#7 / CMS SignedData): parsing a message with its certificates and signer
// infos, verifying its signatures and validating them against a keyring of trusted keys.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct key;
struct pkcs7_message;

// What a signature is checked for: the usage checks of pkcs7_verify depend on it.
enum key_being_used_for : int {
    VERIFYING_MODULE_SIGNATURE = 0,
    VERIFYING_FIRMWARE_SIGNATURE = 1,
    VERIFYING_KEXEC_PE_SIGNATURE = 2,
    VERIFYING_KEY_SIGNATURE = 3,
    VERIFYING_KEY_SELF_SIGNATURE = 4,
    VERIFYING_UNSPECIFIED_SIGNATURE = 5,
    VERIFYING_OTHER_SIGNATURE = 6, // also unspecified
};

// The message parsed from data (which must outlive it), or an error pointer.
pkcs7_message *pkcs7_parse_message(const void *data, size_t datalen);
void pkcs7_free_message(pkcs7_message *pkcs7);

// The content when the message carries none: -EINVAL when it already has content.
int pkcs7_supply_detached_data(pkcs7_message *pkcs7, const void *data, size_t datalen);
// The content (and the length of its header when asked): -ENODATA without content.
int pkcs7_get_content_data(const pkcs7_message *pkcs7, const void **data, size_t *len, size_t *asn1hdrlen);

// 0 when at least one signature verified against the message and the certificates it
// carries; -ENOPKG when no signer's cryptography is supported; -EKEYREJECTED, -EBADMSG,
// -EINVAL (usage) and the errors of the signature checks otherwise.
int pkcs7_verify(pkcs7_message *pkcs7, key_being_used_for usage);
// 0 when a signature leads to a key of the keyring; -ENOKEY, -ENOPKG, -EKEYREJECTED, -ENOMEM.
int pkcs7_validate_trust(pkcs7_message *pkcs7, key *trust_keyring);

// The digest of the message's one signer info (owned by the message), its length and, when
// the hash is one of hash_algo_name's, its index there.
int pkcs7_get_digest(pkcs7_message *pkcs7, const u8 **buf, u32 *len, int *hash_algo);

// Hash names by index, as pkcs7_get_digest reports them.
constexpr int HASH_ALGO__LAST = 23;
extern const char *const hash_algo_name[HASH_ALGO__LAST];

} // namespace vorel
