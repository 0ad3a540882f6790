// The built-in trusted keyring ".builtin_trusted_keys": made at start-up and loaded with the
// certificates compiled into the kernel (none in this configuration).
#include <vorel/cred.h>
#include <vorel/crypto/public_key.h>
#include <vorel/err.h>
#include <vorel/init.h>
#include <vorel/key.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/system_keyring.h>
#include <vorel/uidgid.h>

#include "../crypto/asymmetric_keys/x509_parser.h"

namespace vorel {

static key *builtin_trusted_keys;

key *builtin_trusted_keyring() { return builtin_trusted_keys; }

int restrict_link_by_builtin_trusted(key *dest_keyring, const key_type *type, const key_payload *payload,
                                     key *restriction_key)
{
    return restrict_link_by_signature(dest_keyring, type, payload, builtin_trusted_keys);
}

int restrict_link_by_digsig_builtin(key *dest_keyring, const key_type *type, const key_payload *payload,
                                    key *restriction_key)
{
    return restrict_link_by_digsig(dest_keyring, type, payload, builtin_trusted_keys);
}

int system_trusted_keyring_init()
{
    pr_notice("Initialise system trusted keyrings\n");
    key *k = keyring_alloc(".builtin_trusted_keys", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, &init_cred,
                           (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_SEARCH,
                           KEY_ALLOC_NOT_IN_QUOTA, nullptr, nullptr);
    if (IS_ERR(k))
        panic("Can't allocate builtin trusted keyring\n");
    builtin_trusted_keys = k;
    return 0;
}
subsys_initcall(system_trusted_keyring_init);

// The certificates built into the kernel: concatenated DER, none here.
static const u8 system_certificate_list[1] = {};
static constexpr size_t system_certificate_list_size = 0;

int load_system_certificate_list()
{
    pr_notice("Loading compiled-in X.509 certificates\n");
    return x509_load_certificate_list(system_certificate_list, system_certificate_list_size, builtin_trusted_keys);
}
late_initcall(load_system_certificate_list);

} // namespace vorel
