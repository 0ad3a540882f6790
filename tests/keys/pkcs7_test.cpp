// PKCS#7 messages on the booted hosted kernel: openssl's signed messages (made by
// user/tests/x509_data/make.sh) parsed, verified for each usage and validated against
// keyrings, the entry points modules call, and every cut and changed byte of the messages.
#include <gtest/gtest.h>

#include "crypto/asymmetric_keys/pkcs7_parser.h"
#include "keys/asym_env.h"
#include "user/tests/x509_data/x509_data.h"

#include <cstring>
#include <string>
#include <vector>

#include <vorel/crypto/pkcs7.h>
#include <vorel/system_keyring.h>

using namespace vorel;
using namespace asym_test;

namespace {

const bytes data = B(p7_data);

// A parsed message with the content supplied; nullptr (and a failure) when it does not parse.
pkcs7_message *parse(const bytes &der, const bytes &content = data)
{
    pkcs7_message *m = pkcs7_parse_message(der.data(), der.size());
    EXPECT_FALSE(IS_ERR(m)) << PTR_ERR(m);
    if (IS_ERR(m))
        return nullptr;
    EXPECT_EQ(pkcs7_supply_detached_data(m, content.data(), content.size()), 0);
    return m;
}

// verify then trust in ring, as one result: the first failure.
int verify_and_trust(const bytes &der, key *ring, key_being_used_for usage, const bytes &content = data)
{
    pkcs7_message *m = parse(der, content);
    if (!m)
        return 1;
    int ret = pkcs7_verify(m, usage);
    if (ret == 0)
        ret = pkcs7_validate_trust(m, ring);
    pkcs7_free_message(m);
    return ret;
}

key *ring_with(const char *name, std::initializer_list<bytes> certs)
{
    key *ring = new_ring(name);
    for (const bytes &c : certs)
        EXPECT_GT(add_cert(ring, c), 0) << name;
    return ring;
}

bool logged(const char *line) { return test_log::text().find(line) != std::string::npos; }

int view_calls;
size_t viewed_len;
int view(void *ctx, const void *content, size_t len, size_t hdrlen)
{
    view_calls++;
    viewed_len = len;
    EXPECT_EQ(std::memcmp(content, data.data(), len), 0);
    return *static_cast<int *>(ctx);
}

} // namespace

TEST_F(asym_env, pkcs7_openssl_messages_parse_into_certificates_and_signer_infos)
{
    run([] {
        struct row {
            const char *what;
            bytes der;
            unsigned certs;
            bool authattrs;
        } rows[] = {
            {"noattr", B(p7_noattr), 1, false}, {"attr", B(p7_attr), 1, true},     {"leaf", B(p7_leaf), 1, false},
            {"nocerts", B(p7_nocerts), 0, false}, {"expired", B(p7_expired), 1, true},
        };
        for (const row &r : rows) {
            pkcs7_message *m = pkcs7_parse_message(r.der.data(), r.der.size());
            ASSERT_FALSE(IS_ERR(m)) << r.what << " " << PTR_ERR(m);
            unsigned n = 0;
            for (x509_certificate *c = m->certs; c; c = c->next)
                EXPECT_EQ(c->index, ++n) << r.what;
            EXPECT_EQ(n, r.certs) << r.what;
            EXPECT_EQ(m->version, 1) << r.what;
            EXPECT_EQ(m->data_type, OID_data) << r.what;
            EXPECT_EQ(m->have_authattrs, r.authattrs) << r.what;
            ASSERT_NE(m->signed_infos, nullptr) << r.what;
            EXPECT_EQ(m->signed_infos->next, nullptr) << r.what;
            pkcs7_signed_info *s = m->signed_infos;
            EXPECT_EQ(s->index, 1u);
            EXPECT_STREQ(s->sig->hash_algo, "sha256") << r.what;
            EXPECT_STREQ(s->sig->pkey_algo, "rsa") << r.what;
            EXPECT_STREQ(s->sig->encoding, "pkcs1") << r.what;
            EXPECT_EQ(s->sig->s_size, 256u) << r.what;
            // openssl's attributes: content type, signing time, message digest and more.
            if (r.authattrs)
                EXPECT_EQ(s->aa_set & 7, 7u) << r.what;
            // Detached: no content until it is supplied.
            const void *p;
            size_t len;
            EXPECT_EQ(pkcs7_get_content_data(m, &p, &len, nullptr), -ENODATA);
            EXPECT_EQ(pkcs7_supply_detached_data(m, data.data(), data.size()), 0);
            EXPECT_EQ(pkcs7_get_content_data(m, &p, &len, nullptr), 0);
            EXPECT_EQ(len, data.size());
            EXPECT_EQ(pkcs7_supply_detached_data(m, data.data(), data.size()), -EINVAL);
            pkcs7_free_message(m);
        }
        // One signer info with authenticated attributes and one without.
        pkcs7_message *m = pkcs7_parse_message(p7_mixed, sizeof p7_mixed);
        EXPECT_EQ(PTR_ERR(m), -EINVAL);
        EXPECT_TRUE(logged("PKCS7: Inconsistently supplied authAttrs\n"));
        // openssl's S/MIME capabilities attribute belongs to Authenticode messages only.
        m = pkcs7_parse_message(p7_smimecap, sizeof p7_smimecap);
        EXPECT_EQ(PTR_ERR(m), -EKEYREJECTED);
        EXPECT_TRUE(logged("PKCS7: S/MIME Caps only allowed with Authenticode\n"));
    });
}

TEST_F(asym_env, pkcs7_verification_usages_digests_and_trust)
{
    run([] {
        // Without a "sha256" nothing can be digested: unsupported, for verification and trust.
        {
            key *ca_ring = ring_with("p7 ca (no hash)", {B(ca_der)});
            const bytes noattr = B(p7_noattr);
            pkcs7_message *m = parse(noattr);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(pkcs7_verify(m, VERIFYING_MODULE_SIGNATURE), -ENOPKG);
            EXPECT_TRUE(m->signed_infos->unsupported_crypto);
            EXPECT_EQ(pkcs7_validate_trust(m, ca_ring), -ENOPKG);
            pkcs7_free_message(m);
            key_put(ca_ring);
        }
        registered_sha256 sha;
        key *ca_ring = ring_with("p7 ca", {B(ca_der)});
        key *leaf_ring = ring_with("p7 leaf", {B(leaf_der)});
        key *other_ring = ring_with("p7 other", {B(leaf2_der), B(rsa2048_der)});
        key *empty = new_ring("p7 empty");
        bytes changed = data;
        changed.back() ^= 1;
        struct row {
            const char *what;
            bytes der;
            key *ring;
            key_being_used_for usage;
            bytes content;
            int want;
        } rows[] = {
            {"noattr, CA trusted", B(p7_noattr), ca_ring, VERIFYING_MODULE_SIGNATURE, data, 0},
            {"noattr, CA absent", B(p7_noattr), other_ring, VERIFYING_MODULE_SIGNATURE, data, -ENOKEY},
            {"noattr, empty keyring", B(p7_noattr), empty, VERIFYING_UNSPECIFIED_SIGNATURE, data, -ENOKEY},
            {"noattr, data changed", B(p7_noattr), ca_ring, VERIFYING_MODULE_SIGNATURE, changed, -EKEYREJECTED},
            {"noattr as firmware", B(p7_noattr), ca_ring, VERIFYING_FIRMWARE_SIGNATURE, data, -EKEYREJECTED},
            {"noattr as kexec", B(p7_noattr), ca_ring, VERIFYING_KEXEC_PE_SIGNATURE, data, -EKEYREJECTED},
            {"usage 3", B(p7_noattr), ca_ring, key_being_used_for(3), data, -EINVAL},
            {"usage 4", B(p7_noattr), ca_ring, key_being_used_for(4), data, -EINVAL},
            {"usage 7", B(p7_noattr), ca_ring, key_being_used_for(7), data, -EINVAL},
            {"usage 6", B(p7_noattr), ca_ring, VERIFYING_OTHER_SIGNATURE, data, 0},
            {"attr as module", B(p7_attr), ca_ring, VERIFYING_MODULE_SIGNATURE, data, -EKEYREJECTED},
            {"attr as firmware", B(p7_attr), ca_ring, VERIFYING_FIRMWARE_SIGNATURE, data, 0},
            {"attr, data changed", B(p7_attr), ca_ring, VERIFYING_FIRMWARE_SIGNATURE, changed, -EKEYREJECTED},
            {"signed after the signer's validity", B(p7_expired), ca_ring, VERIFYING_FIRMWARE_SIGNATURE, data,
             -EKEYREJECTED},
            // The leaf's own certificate is in the message; the CA's key checks it.
            {"leaf, CA trusted", B(p7_leaf), ca_ring, VERIFYING_MODULE_SIGNATURE, data, 0},
            {"leaf, leaf trusted", B(p7_leaf), leaf_ring, VERIFYING_MODULE_SIGNATURE, data, 0},
            {"leaf, other CA's leaf trusted", B(p7_leaf), other_ring, VERIFYING_MODULE_SIGNATURE, data, -ENOKEY},
            // No certificate in the message: the trusted key is the signer itself.
            {"nocerts, CA trusted", B(p7_nocerts), ca_ring, VERIFYING_MODULE_SIGNATURE, data, 0},
            {"nocerts, CA absent", B(p7_nocerts), leaf_ring, VERIFYING_MODULE_SIGNATURE, data, -ENOKEY},
            {"nocerts, data changed", B(p7_nocerts), ca_ring, VERIFYING_MODULE_SIGNATURE, changed, -EKEYREJECTED},
        };
        for (const row &r : rows)
            EXPECT_EQ(verify_and_trust(r.der, r.ring, r.usage, r.content), r.want) << r.what;
        EXPECT_TRUE(logged("PKCS7: Message signed outside of X.509 validity window\n"));
        EXPECT_TRUE(logged("PKCS7: Invalid module sig (has authattrs)\n"));
        EXPECT_TRUE(logged("PKCS7: Sig 1: Message digest doesn't match\n"));

        // The CA carried in the message is self-signed; the leaf's signer is the CA's key.
        const bytes noattr = B(p7_noattr), attr = B(p7_attr);
        pkcs7_message *m = parse(noattr);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(pkcs7_verify(m, VERIFYING_MODULE_SIGNATURE), 0);
        EXPECT_TRUE(m->certs->self_signed);
        EXPECT_EQ(m->signed_infos->signer, m->certs);
        EXPECT_EQ(m->certs->signer, m->certs);
        // A failed check is made again, not taken from the first call.
        EXPECT_EQ(pkcs7_verify(m, VERIFYING_MODULE_SIGNATURE), 0);
        // The digest is python's SHA-256 of the content; "sha256" is hash index 4.
        const u8 *digest;
        u32 len;
        int algo = -1;
        EXPECT_EQ(pkcs7_get_digest(m, &digest, &len, &algo), 0);
        EXPECT_EQ(bytes(digest, digest + len), B(p7_data_sha256));
        EXPECT_EQ(algo, 4);
        pkcs7_free_message(m);

        m = parse(attr, changed);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(pkcs7_verify(m, VERIFYING_FIRMWARE_SIGNATURE), -EKEYREJECTED);
        EXPECT_EQ(pkcs7_verify(m, VERIFYING_FIRMWARE_SIGNATURE), -EKEYREJECTED);
        pkcs7_free_message(m);

        // The entry points for modules: the built-in keyring is empty, 2 names a platform
        // keyring that does not exist; a keyring given verifies, and the view sees the data.
        auto vps = [&](key *trusted, pkcs7_view_content_t fn, void *ctx) {
            return verify_pkcs7_signature(data.data(), data.size(), noattr.data(), noattr.size(), trusted,
                                          VERIFYING_MODULE_SIGNATURE, fn, ctx);
        };
        EXPECT_EQ(vps(nullptr, nullptr, nullptr), -ENOKEY);
        EXPECT_EQ(vps(VERIFY_USE_SECONDARY_KEYRING, nullptr, nullptr), -ENOKEY);
        EXPECT_EQ(vps(VERIFY_USE_PLATFORM_KEYRING, nullptr, nullptr), -ENOKEY);
        EXPECT_EQ(vps(ca_ring, nullptr, nullptr), 0);
        int answer = 42;
        view_calls = 0;
        EXPECT_EQ(vps(ca_ring, view, &answer), 42);
        EXPECT_EQ(view_calls, 1);
        EXPECT_EQ(viewed_len, data.size());
        // Data given for a message that already has content.
        m = parse(noattr);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(verify_pkcs7_message_sig(data.data(), data.size(), m, ca_ring, VERIFYING_MODULE_SIGNATURE, nullptr,
                                           nullptr),
                  -EBADMSG);
        EXPECT_TRUE(logged("PKCS#7 signature with non-detached data\n"));
        EXPECT_EQ(verify_pkcs7_message_sig(nullptr, 0, m, ca_ring, VERIFYING_MODULE_SIGNATURE, nullptr, nullptr), 0);
        pkcs7_free_message(m);
        // A message that does not parse.
        EXPECT_EQ(verify_pkcs7_signature(data.data(), data.size(), p7_mixed, sizeof p7_mixed, ca_ring,
                                         VERIFYING_MODULE_SIGNATURE, nullptr, nullptr),
                  -EINVAL);
        for (key *k : {ca_ring, leaf_ring, other_ring, empty})
            key_put(k);
    });
}

TEST_F(asym_env, pkcs7_damaged_messages_are_refused_or_fail_their_checks)
{
    run([] {
        registered_sha256 sha;
        key *ca_ring = ring_with("p7 fuzz", {B(ca_der)});
        auto refused = [](long e) { return e == -EBADMSG || e == -EINVAL || e == -ENOPKG || e == -EKEYREJECTED; };
        struct row {
            const char *what;
            bytes der;
        } rows[] = {{"noattr", B(p7_noattr)}, {"attr", B(p7_attr)}, {"leaf", B(p7_leaf)}, {"nocerts", B(p7_nocerts)}};
        // Whole-buffer cases.
        for (const bytes &d : {bytes{}, bytes{0x30}, bytes{0x30, 0x80}, bytes(65535, 0x30), bytes(65535, 0x00)}) {
            pkcs7_message *m = pkcs7_parse_message(d.data(), d.size());
            ASSERT_TRUE(IS_ERR(m)) << d.size();
            EXPECT_TRUE(refused(PTR_ERR(m))) << d.size() << " " << PTR_ERR(m);
        }
        for (const row &r : rows) {
            // Every cut.
            for (size_t n = 0; n < r.der.size(); n++) {
                bytes d(r.der.begin(), r.der.begin() + long(n));
                pkcs7_message *m = pkcs7_parse_message(d.data(), d.size());
                ASSERT_TRUE(IS_ERR(m)) << r.what << " cut at " << n;
                EXPECT_TRUE(refused(PTR_ERR(m))) << r.what << " cut at " << n << ": " << PTR_ERR(m);
            }
            // Every byte changed: refused at parse, or parsed and then failing its checks (a
            // change in a byte that nothing checks, such as the certificate's own signature
            // whose check the message does not need, may still verify).
            for (size_t i = 0; i < r.der.size(); i++) {
                for (unsigned char x : {0x01, 0x80}) {
                    bytes d = r.der;
                    d[i] ^= x;
                    pkcs7_message *m = pkcs7_parse_message(d.data(), d.size());
                    if (IS_ERR(m)) {
                        EXPECT_TRUE(refused(PTR_ERR(m))) << r.what << " byte " << i << ": " << PTR_ERR(m);
                        continue;
                    }
                    EXPECT_EQ(pkcs7_supply_detached_data(m, data.data(), data.size()), 0);
                    int ret = pkcs7_verify(m, VERIFYING_UNSPECIFIED_SIGNATURE);
                    if (ret == 0)
                        ret = pkcs7_validate_trust(m, ca_ring);
                    EXPECT_TRUE(ret <= 0) << r.what << " byte " << i;
                    pkcs7_free_message(m);
                }
            }
        }
        key_put(ca_ring);
    });
}
