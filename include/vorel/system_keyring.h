// The built-in trusted keyring ".builtin_trusted_keys" and the link restrictions that trust it.
#pragma once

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

} // namespace vorel
