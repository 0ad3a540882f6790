// PKCS#7 signatures on the console.  "pkcs7" reads the members of the initial RAM disk that the
// system test made from openssl's files (a CA certificate "ca.der", its leaf "leaf.der", a leaf
// of another CA "leaf2.der", the content "data" and the detached messages "noattr.p7s",
// "attr.p7s", "expired.p7s" and "leaf.p7s"), checks them through the entry points modules call
// and prints one line per case, "pkcs7: CASE -> RESULT".  It first runs the start-up steps it
// needs (RSA and the crypto manager, the trusted keyring, the key type and its parser) and,
// since the kernel builds no hash, registers a block-only "sha256" over the library, after the
// first case, which must fail before any cryptography.
#include "image_test.h"
#include "wq_online.h"

#include <vorel/asymmetric-type.h>
#include <vorel/cred.h>
#include <vorel/crypto/pkcs7.h>
#include <vorel/earlycpio.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/key.h>
#include <vorel/of_fdt.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/system_keyring.h>

#include "../../crypto/asymmetric_keys/x509_parser.h"
#include "../shared/block_sha256.h"

namespace vorel {

namespace {

cpio_data member(const char *name)
{
    long next = 0;
    return find_cpio_data(name, reinterpret_cast<void *>(initrd_start), initrd_end - initrd_start, &next);
}

constinit shash_alg pkcs7_sha256 = {};

long add_cert(key *ring, const cpio_data &der)
{
    key_ref_t r = key_create_or_update(make_key_ref(ring, true), "asymmetric", nullptr, der.data, der.size,
                                       KEY_POS_ALL | KEY_USR_VIEW, 0);
    if (IS_ERR(r))
        return PTR_ERR(r);
    long serial = key_ref_to_ptr(r)->serial;
    key_ref_put(r);
    return serial;
}

int check(const cpio_data &data, const cpio_data &msg, key *trusted, key_being_used_for usage)
{
    return verify_pkcs7_signature(data.data, data.size, msg.data, msg.size, trusted, usage, nullptr, nullptr);
}

void report(const char *what, long ret) { printk(KERN_INFO "pkcs7: %s -> %ld\n", what, ret); }

int pkcs7_body()
{
    IMAGE_CHECK(image_rsa_register() == 0);
    IMAGE_CHECK(image_in_initcalls(4, system_trusted_keyring_init) && image_in_initcalls(6, asymmetric_key_init) &&
                image_in_initcalls(6, x509_key_init) && image_in_initcalls(7, load_system_certificate_list));
    IMAGE_CHECK(system_trusted_keyring_init() == 0);
    IMAGE_CHECK(asymmetric_key_init() == 0);
    IMAGE_CHECK(x509_key_init() == 0);
    IMAGE_CHECK(load_system_certificate_list() == 0);

    cpio_data ca = member("ca.der"), leaf = member("leaf.der"), leaf2 = member("leaf2.der"), data = member("data");
    cpio_data noattr = member("noattr.p7s"), attr = member("attr.p7s"), expired = member("expired.p7s");
    cpio_data leafmsg = member("leaf.p7s");
    IMAGE_CHECK(ca.data && leaf.data && leaf2.data && data.data && noattr.data && attr.data && expired.data &&
                leafmsg.data);

    // The usage is checked first: no hash exists yet.
    report("module signature with authenticated attributes", check(data, attr, nullptr, VERIFYING_MODULE_SIGNATURE));

    pkcs7_sha256 = block_sha256::make("sha256", "sha256-pkcs7", 100, 0);
    IMAGE_CHECK(crypto_register_shash(&pkcs7_sha256) == 0);

    key *ca_ring = keyring_alloc("pkcs7-ca", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(),
                                 KEY_POS_ALL | KEY_USR_ALL, 0, nullptr, nullptr);
    IMAGE_CHECK(!IS_ERR(ca_ring));
    long ca_serial = add_cert(ca_ring, ca);
    IMAGE_CHECK(ca_serial > 0);
    report("trust in a keyring holding the CA", check(data, noattr, ca_ring, VERIFYING_MODULE_SIGNATURE));
    report("the CA absent", check(data, noattr, nullptr, VERIFYING_MODULE_SIGNATURE));
    report("firmware signature with authenticated attributes", check(data, attr, ca_ring, VERIFYING_FIRMWARE_SIGNATURE));
    report("a leaf the message carries, the CA trusted", check(data, leafmsg, ca_ring, VERIFYING_MODULE_SIGNATURE));

    u8 *changed = static_cast<u8 *>(kmemdup(data.data, data.size, GFP_KERNEL));
    IMAGE_CHECK(changed);
    changed[data.size - 1] ^= 1;
    cpio_data changed_data = {changed, data.size, {}};
    report("data changed", check(changed_data, noattr, ca_ring, VERIFYING_MODULE_SIGNATURE));
    report("data changed, authenticated attributes",
           check(changed_data, attr, ca_ring, VERIFYING_FIRMWARE_SIGNATURE));
    kfree(changed);
    report("a signing time after the signer's validity", check(data, expired, ca_ring, VERIFYING_FIRMWARE_SIGNATURE));
    report("trusted keys value 2", check(data, noattr, VERIFY_USE_PLATFORM_KEYRING, VERIFYING_MODULE_SIGNATURE));

    x509_certificate *cert = x509_cert_parse(ca.data, ca.size);
    IMAGE_CHECK(!IS_ERR(cert));
    printk(KERN_INFO "pkcs7: the CA is self-signed -> %d\n", int(cert->self_signed));
    x509_free_certificate(cert);

    // A keyring that takes only keys the CA signed.
    key *restricted = keyring_alloc("pkcs7-restricted", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(),
                                    KEY_POS_ALL | KEY_USR_ALL, 0, nullptr, nullptr);
    IMAGE_CHECK(!IS_ERR(restricted));
    char restriction[40];
    snprintf(restriction, sizeof restriction, "key_or_keyring:%ld", ca_serial);
    report("restrict to key_or_keyring:<CA serial>",
           keyring_restrict(make_key_ref(restricted, true), "asymmetric", restriction));
    long l1 = add_cert(restricted, leaf);
    report("link the CA's leaf", l1 > 0 ? 0 : l1);
    report("link another CA's leaf", add_cert(restricted, leaf2));

    crypto_unregister_shash(&pkcs7_sha256);
    key_put(restricted);
    key_put(ca_ring);
    return 0;
}

} // namespace

IMAGE_TEST(pkcs7) { return image_run_as_process1(pkcs7_body, "pkcs7", false); }

} // namespace vorel
