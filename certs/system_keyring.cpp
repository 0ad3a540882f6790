// The built-in trusted keyring ".builtin_trusted_keys": made at start-up and loaded with the
// certificates compiled into the kernel (none in this configuration); and the checks of
// PKCS#7 signatures against it (or another keyring) that modules call.
#include <vorel/cred.h>
#include <vorel/crypto/pkcs7.h>
#include <vorel/crypto/public_key.h>
#include <vorel/err.h>
#include <vorel/export.h>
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

int verify_pkcs7_message_sig(const void *data, size_t len, pkcs7_message *pkcs7, key *trusted_keys,
                             key_being_used_for usage, pkcs7_view_content_t view_content, void *ctx)
{
    if (data && pkcs7_supply_detached_data(pkcs7, data, len) < 0) {
        pr_err("PKCS#7 signature with non-detached data\n");
        return -EBADMSG;
    }
    int ret = pkcs7_verify(pkcs7, usage);
    if (ret < 0)
        return ret;
    if (!trusted_keys || trusted_keys == VERIFY_USE_SECONDARY_KEYRING)
        trusted_keys = builtin_trusted_keys;
    else if (trusted_keys == VERIFY_USE_PLATFORM_KEYRING)
        return -ENOKEY; // no platform keyring here
    ret = pkcs7_validate_trust(pkcs7, trusted_keys);
    if (ret < 0)
        return ret;
    if (view_content) {
        const void *content;
        size_t content_len, asn1hdrlen;
        ret = pkcs7_get_content_data(pkcs7, &content, &content_len, &asn1hdrlen);
        if (ret < 0)
            return ret;
        return view_content(ctx, content, content_len, asn1hdrlen);
    }
    return 0;
}
EXPORT_SYMBOL(verify_pkcs7_message_sig);

int verify_pkcs7_signature(const void *data, size_t len, const void *raw_pkcs7, size_t pkcs7_len, key *trusted_keys,
                           key_being_used_for usage, pkcs7_view_content_t view_content, void *ctx)
{
    pkcs7_message *pkcs7 = pkcs7_parse_message(raw_pkcs7, pkcs7_len);
    if (IS_ERR(pkcs7))
        return int(PTR_ERR(pkcs7));
    int ret = verify_pkcs7_message_sig(data, len, pkcs7, trusted_keys, usage, view_content, ctx);
    pkcs7_free_message(pkcs7);
    return ret;
}
EXPORT_SYMBOL(verify_pkcs7_signature);

} // namespace vorel
