// The built-in trusted keyring ".builtin_trusted_keys" and the link restrictions that trust it.
#pragma once

#include <vorel/crypto/pkcs7.h>
#include <vorel/types.h>

namespace vorel {

struct key;
struct key_type;
union key_payload;

// The keyring, made at start-up.
key *builtin_trusted_keyring();
// Makes the keyring (a subsystem initcall); loads the built-in certificates into it (late).
int system_trusted_keyring_init();
int load_system_certificate_list();

int restrict_link_by_builtin_trusted(key *dest_keyring, const key_type *type, const key_payload *payload,
                                     key *restriction_key);
int restrict_link_by_digsig_builtin(key *dest_keyring, const key_type *type, const key_payload *payload,
                                    key *restriction_key);

// Trusted-keys values of the PKCS#7 checks besides a keyring: null or 1 name the built-in
// trusted keyring, 2 a platform keyring (none exists here: -ENOKEY).
#define VERIFY_USE_SECONDARY_KEYRING (reinterpret_cast<::vorel::key *>(1UL))
#define VERIFY_USE_PLATFORM_KEYRING (reinterpret_cast<::vorel::key *>(2UL))

// What a caller may do with the verified content: (context, content, length, header length).
using pkcs7_view_content_t = int (*)(void *ctx, const void *data, size_t len, size_t asn1hdrlen);

// Checks a parsed message: supplies data (when given) as its detached content, verifies it for
// the usage and validates its trust in trusted_keys; then the view function's result, or 0.
int verify_pkcs7_message_sig(const void *data, size_t len, pkcs7_message *pkcs7, key *trusted_keys,
                             key_being_used_for usage, pkcs7_view_content_t view_content, void *ctx);
// The same over a raw message, parsed and freed here.
int verify_pkcs7_signature(const void *data, size_t len, const void *raw_pkcs7, size_t pkcs7_len, key *trusted_keys,
                           key_being_used_for usage, pkcs7_view_content_t view_content, void *ctx);

} // namespace vorel
