// Asymmetric keys from X.509 certificates on the booted hosted kernel: the parser over
// openssl's certificates (user/tests/x509_data/make.sh) and over a table of damaged ones, time
// decoding, names, key ids and search specifications, and link restrictions.  Bodies run as
// process 1 (tests/shared/wq_env.h).
#include <gtest/gtest.h>

#include "keys/asym_env.h"
#include "user/tests/x509_data/x509_data.h"

#include <cstring>
#include <string>
#include <vector>

#include <vorel/asn1_decoder.h>
#include <vorel/init.h>
#include <vorel/asymmetric-type.h>
#include <vorel/crypto/hash.h>
#include <vorel/crypto/rsa.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/key.h>
#include <vorel/slab.h>
#include <vorel/system_keyring.h>

using namespace vorel;

using namespace asym_test;


TEST(x509, decode_time_follows_the_two_time_forms)
{
    struct row {
        unsigned char tag;
        const char *text;
        int ret;
        time64_t t;
    } rows[] = {
        {ASN1_GENTIM, "20250101000000Z", -EBADMSG, 0}, // 1950 to 2049 must be UTCTime
        {ASN1_UNITIM, "250101000000Z", 0, 1735689600},
        {ASN1_UNITIM, "000229000000Z", 0, 951782400}, // 2000 is a leap year
        {ASN1_UNITIM, "010229000000Z", -EBADMSG, 0},
        {ASN1_UNITIM, "991231235959Z", 0, 946684799},
        {ASN1_UNITIM, "700101000000Z", 0, 0},
        {ASN1_UNITIM, "691231235959Z", -EBADMSG, 0}, // 2069, but fine: it is after 1970
        {ASN1_UNITIM, "250101240000Z", 0, 1735689600 + 86400}, // hour 24: the next midnight
        {ASN1_UNITIM, "250101000060Z", 0, 1735689600 + 60}, // second 60
        {ASN1_UNITIM, "250101250000Z", -EBADMSG, 0},
        {ASN1_UNITIM, "250101006000Z", -EBADMSG, 0},
        {ASN1_UNITIM, "250101000061Z", -EBADMSG, 0},
        {ASN1_UNITIM, "251301000000Z", -EBADMSG, 0},
        {ASN1_UNITIM, "250001000000Z", -EBADMSG, 0},
        {ASN1_UNITIM, "250100000000Z", -EBADMSG, 0},
        {ASN1_UNITIM, "250431000000Z", -EBADMSG, 0},
        {ASN1_UNITIM, "25010100000aZ", -EBADMSG, 0},
        {ASN1_UNITIM, "250101000000X", -EBADMSG, 0},
        {ASN1_UNITIM, "2501010000Z", -EBADMSG, 0},
        {ASN1_GENTIM, "20500101000000Z", 0, 2524608000},
        {ASN1_GENTIM, "19490101000000Z", -EBADMSG, 0}, // before 1970
        {ASN1_GENTIM, "21000229000000Z", -EBADMSG, 0}, // 2100 is not a leap year
        {ASN1_GENTIM, "24000229000000Z", 0, 13574563200},
        {ASN1_OTS, "250101000000Z", -EBADMSG, 0},
    };
    for (const row &r : rows) {
        time64_t t = -1;
        int ret = x509_decode_time(&t, 2, r.tag, reinterpret_cast<const unsigned char *>(r.text), std::strlen(r.text));
        EXPECT_EQ(ret, r.ret) << r.text;
        if (ret == 0)
            EXPECT_EQ(t, r.t) << r.text;
    }
}

TEST_F(asym_env, certificates_parse_into_names_ids_and_flags)
{
    run([] {
        struct row {
            bytes der;
            const char *subject;
            const char *algo;
            bool skid;
            unsigned long eflags;
        } rows[] = {
            {B(rsa2048_der), "Vorel: Module signing", "rsa", true, 1ul << KEY_EFLAG_CA},
            {B(rsa1024_der), "Vorel Labs boot key", "rsa", false, 0},
            {B(ca_der), "Vorel CA", "rsa", true,
             (1ul << KEY_EFLAG_CA) | (1ul << KEY_EFLAG_KEYCERTSIGN) | (1ul << KEY_EFLAG_DIGITALSIG)},
            {B(leaf_der), "Vorel leaf", "rsa", true, 1ul << KEY_EFLAG_DIGITALSIG},
            {B(p256_der), "Vorel P-256", "ecdsa-nist-p256", true, 1ul << KEY_EFLAG_CA},
            {B(name_7_der), "Example Corp", "ecdsa-nist-p256", true, 1ul << KEY_EFLAG_CA},
            {B(name_email_der), "keys@vorel.example", "ecdsa-nist-p256", true, 1ul << KEY_EFLAG_CA},
            {B(name_o_der), "Vorel Only", "ecdsa-nist-p256", true, 1ul << KEY_EFLAG_CA},
            {B(name_none_der), "", "ecdsa-nist-p256", true, 1ul << KEY_EFLAG_CA},
        };
        for (const row &r : rows) {
            x509_certificate *cert = x509_cert_parse(r.der.data(), r.der.size());
            ASSERT_FALSE(IS_ERR(cert)) << r.subject << " " << PTR_ERR(cert);
            EXPECT_STREQ(cert->subject, r.subject);
            EXPECT_STREQ(cert->pub->pkey_algo, r.algo);
            EXPECT_EQ(cert->skid != nullptr, r.skid) << r.subject;
            EXPECT_EQ(cert->pub->key_eflags, r.eflags) << r.subject;
            // No "sha256" in this kernel: the signature cannot be checked.
            EXPECT_TRUE(cert->unsupported_sig) << r.subject;
            EXPECT_FALSE(cert->self_signed) << r.subject;
            // The id is the serial followed by the raw issuer.
            ASSERT_NE(cert->id, nullptr);
            EXPECT_EQ(cert->id->len, cert->raw_serial_size + cert->raw_issuer_size);
            x509_free_certificate(cert);
        }
        // The leaf names its authority by key identifier and by issuer and serial.
        x509_certificate *ca = x509_cert_parse(ca_der, sizeof ca_der);
        x509_certificate *leaf = x509_cert_parse(leaf_der, sizeof leaf_der);
        ASSERT_FALSE(IS_ERR(ca));
        ASSERT_FALSE(IS_ERR(leaf));
        EXPECT_TRUE(asymmetric_key_id_same(leaf->sig->auth_ids[1], ca->skid));
        EXPECT_TRUE(asymmetric_key_id_same(leaf->sig->auth_ids[0], ca->id)) << (leaf->sig->auth_ids[0] ? hex(leaf->sig->auth_ids[0]->data, leaf->sig->auth_ids[0]->len) : "null") << " " << hex(ca->id->data, ca->id->len);
        EXPECT_STREQ(leaf->issuer, "Vorel CA");
        x509_free_certificate(ca);
        x509_free_certificate(leaf);
    });
}

// The position of the last occurrence of needle in der.
static size_t find_last(const bytes &der, const bytes &needle)
{
    for (size_t i = der.size() - needle.size() + 1; i-- > 0;)
        if (std::equal(needle.begin(), needle.end(), der.begin() + long(i)))
            return i;
    return size_t(-1);
}

TEST_F(asym_env, self_signatures_are_checked_when_the_hash_exists)
{
    run([] {
        registered_sha256 sha;
        for (const bytes &der : {B(rsa2048_der), B(rsa1024_der), B(ca_der)}) {
            x509_certificate *cert = x509_cert_parse(der.data(), der.size());
            ASSERT_FALSE(IS_ERR(cert));
            EXPECT_TRUE(cert->self_signed);
            EXPECT_FALSE(cert->unsupported_sig);
            x509_free_certificate(cert);
        }
        // No ECDSA transform: P-256 is unsupported, not self-signed, and still parses.
        x509_certificate *p256 = x509_cert_parse(p256_der, sizeof p256_der);
        ASSERT_FALSE(IS_ERR(p256));
        EXPECT_TRUE(p256->unsupported_sig);
        EXPECT_FALSE(p256->self_signed);
        x509_free_certificate(p256);
        // A leaf is issued by another name: not self-signed.
        x509_certificate *leaf = x509_cert_parse(leaf_der, sizeof leaf_der);
        ASSERT_FALSE(IS_ERR(leaf));
        EXPECT_FALSE(leaf->self_signed);
        x509_free_certificate(leaf);
        // A self-signed certificate whose validity was changed after signing fails the parse.
        bytes bad = B(rsa2048_der);
        const bytes utc = {0x17, 0x0d};
        size_t at = find_last(bad, utc);
        bad[at + 2 + 11] = bad[at + 2 + 11] == '0' ? '1' : '0'; // notAfter's last second digit
        x509_certificate *cert = x509_cert_parse(bad.data(), bad.size());
        EXPECT_TRUE(IS_ERR(cert));
        EXPECT_EQ(PTR_ERR(cert), -EKEYREJECTED);
    });
}

TEST_F(asym_env, key_usage_bits_and_the_authority_key_identifier_rule)
{
    run([] {
        // The authority's keyUsage value is BIT STRING, length 2, 2 unused bits, 0x84
        // (digitalSignature and keyCertSign).
        const bytes usage = {0x03, 0x02, 0x02, 0x84};
        struct row {
            unsigned char unused_bits;
            long ret;
            unsigned long eflags; // without the authority flag
        } rows[] = {
            {2, 0, (1ul << KEY_EFLAG_DIGITALSIG) | (1ul << KEY_EFLAG_KEYCERTSIGN)},
            {3, 0, 1ul << KEY_EFLAG_DIGITALSIG}, // length 2 with 3 unused bits: no certificate signing
            {7, 0, 1ul << KEY_EFLAG_DIGITALSIG},
            {8, -EBADMSG, 0},
        };
        for (const row &r : rows) {
            bytes d = B(ca_der);
            size_t at = find_last(d, usage);
            ASSERT_NE(at, size_t(-1));
            d[at + 2] = r.unused_bits;
            x509_certificate *cert = x509_cert_parse(d.data(), d.size());
            if (r.ret) {
                EXPECT_EQ(PTR_ERR(cert), r.ret) << int(r.unused_bits);
                continue;
            }
            ASSERT_FALSE(IS_ERR(cert)) << PTR_ERR(cert);
            EXPECT_EQ(cert->pub->key_eflags & ~(1ul << KEY_EFLAG_CA), r.eflags) << int(r.unused_bits);
            x509_free_certificate(cert);
        }
        {
            bytes d = B(ca_der);
            d[find_last(d, usage)] = 0x04; // not a BIT STRING
            EXPECT_EQ(PTR_ERR(x509_cert_parse(d.data(), d.size())), -EBADMSG);
        }
        // Self-issued, its authority key identifier naming its own key identifier but another
        // serial: inconsistent.
        EXPECT_EQ(PTR_ERR(x509_cert_parse(reissued_der, sizeof reissued_der)), -EKEYREJECTED);
        long e = 0;
        key *ring = new_ring("reissued");
        e = add_cert(ring, B(reissued_der));
        EXPECT_EQ(e, -EKEYREJECTED);
        key_put(ring);
    });
}

TEST_F(asym_env, damaged_certificates_are_refused_and_add_no_key)
{
    run([] {
        key *ring = new_ring("damaged");
        const bytes good = B(rsa2048_der);
        const bytes sha256_rsa = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};
        auto acceptable = [](long e) { return e == -EBADMSG || e == -EINVAL || e == -ENOPKG || e == -EKEYREJECTED; };
        struct row {
            const char *what;
            bytes der;
            long want; // 0: any refusal
        };
        std::vector<row> rows;
        rows.push_back({"empty", {}, -EINVAL});
        rows.push_back({"one byte", {0x30}, -EBADMSG});
        {
            bytes d = good;
            d[0] = 0x31;
            rows.push_back({"outer tag SET", d, -EBADMSG});
        }
        {
            bytes d = good;
            d[2] ^= 0x01;
            rows.push_back({"outer length one off", d, -EBADMSG});
        }
        {
            bytes d = {0x30, 0x84, 0xff, 0xff, 0xff, 0xff};
            d.insert(d.end(), good.begin() + 4, good.end());
            rows.push_back({"huge outer length", d, -EBADMSG});
        }
        {
            bytes d = good;
            d[5] = 0x88; // the to-be-signed part's length in eight bytes
            rows.push_back({"eight-byte length", d, -EBADMSG});
        }
        {
            bytes d = good;
            size_t at = find_last(d, sha256_rsa);
            d[at + 10] = 0x0c; // the outer signature algorithm says SHA-384
            rows.push_back({"outer signature algorithm differs", d, -EINVAL});
        }
        {
            bytes d = good;
            for (size_t at = 0; (at = size_t(std::search(d.begin() + long(at), d.end(), sha256_rsa.begin(), sha256_rsa.end()) - d.begin())) < d.size(); at++)
                d[at + 10] = 0x63; // an unknown algorithm in both places
            rows.push_back({"unknown signature algorithm", d, -ENOPKG});
        }
        {
            bytes d = good;
            const bytes rsa_key = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
            size_t at = find_last(d, rsa_key);
            d[at + 10] = 0x63;
            rows.push_back({"unknown key algorithm", d, -ENOPKG});
        }
        {
            bytes d = good;
            const bytes oid_hdr = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};
            size_t at = find_last(d, oid_hdr);
            d[at] = 0x04; // the outer algorithm's OID tag becomes OCTET STRING
            rows.push_back({"wrong OID tag", d, -EBADMSG});
        }
        {
            bytes d = good;
            d[d.size() - 257] = 0x01; // the signature bit string claims an unused bit
            rows.push_back({"signature with unused bits", d, -EBADMSG});
        }
        {
            // A cut P-256 curve OID in the key's parameters.
            bytes d = B(p256_der);
            const bytes curve = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
            size_t at = find_last(d, curve);
            d[at + 9] = 0x22; // another curve
            rows.push_back({"unknown curve", d, -ENOPKG});
        }
        {
            bytes d(65535, 0x30);
            rows.push_back({"64 KiB of SEQUENCE tags", d, -EBADMSG});
        }
        for (const row &r : rows) {
            long e = add_cert(ring, r.der);
            EXPECT_EQ(e, r.want) << r.what;
            // The parse alone says the same (add_key refuses an empty payload before it).
            if (!r.der.empty()) {
                x509_certificate *c = x509_cert_parse(r.der.data(), r.der.size());
                EXPECT_TRUE(IS_ERR(c)) << r.what;
                if (!IS_ERR(c))
                    x509_free_certificate(c);
            }
        }
        // Every cut of a certificate, and every byte changed in turn: refused or (where the
        // byte is not checked) accepted, never anything else.
        for (const bytes &der : {good, B(leaf_der), B(p256_der)}) {
            for (size_t n = 1; n < der.size(); n++) {
                bytes d(der.begin(), der.begin() + long(n));
                x509_certificate *c = x509_cert_parse(d.data(), d.size());
                ASSERT_TRUE(IS_ERR(c)) << n;
                EXPECT_TRUE(acceptable(PTR_ERR(c))) << n << " " << PTR_ERR(c);
            }
            for (size_t i = 0; i < der.size(); i++) {
                for (unsigned char x : {0x01, 0x80, 0xff}) {
                    bytes d = der;
                    d[i] ^= x;
                    x509_certificate *c = x509_cert_parse(d.data(), d.size());
                    if (IS_ERR(c))
                        EXPECT_TRUE(acceptable(PTR_ERR(c))) << i << " " << PTR_ERR(c);
                    else
                        x509_free_certificate(c);
                }
            }
        }
        EXPECT_EQ(ring_keys(ring), 0);
        key_put(ring);
    });
}

TEST_F(asym_env, descriptions_ids_and_search_specifications)
{
    run([] {
        key *ring = new_ring("ids");
        long k2048 = add_cert(ring, B(rsa2048_der));
        long k1024 = add_cert(ring, B(rsa1024_der));
        ASSERT_GT(k2048, 0);
        ASSERT_GT(k1024, 0);
        key *k = key_lookup(key_serial_t(k2048));
        ASSERT_FALSE(IS_ERR(k));
        EXPECT_STREQ(k->description(), rsa2048_desc);
        EXPECT_EQ(k->perm, KEY_POS_ALL | KEY_USR_VIEW);
        const std::string skid = rsa2048_skid;
        const std::string tail = skid.substr(skid.size() - 8);

        EXPECT_EQ(search(ring, "id:" + tail), k2048);
        EXPECT_EQ(search(ring, "ex:" + tail), -EAGAIN);
        EXPECT_EQ(search(ring, "ex:" + skid), k2048);
        EXPECT_EQ(search(ring, "id:" + skid), k2048);
        const auto *kids = asymmetric_key_ids_of(k);
        const auto *id0 = static_cast<const asymmetric_key_id *>(kids->id[0]);
        const auto *id2 = static_cast<const asymmetric_key_id *>(kids->id[2]);
        EXPECT_EQ(search(ring, "ex:" + hex(id0->data, id0->len)), k2048);
        EXPECT_EQ(search(ring, "dn:" + hex(id2->data, id2->len)), k2048);
        EXPECT_EQ(search(ring, "id:" + tail.substr(1)), -EINVAL);
        EXPECT_EQ(search(ring, "id:"), -EINVAL);
        EXPECT_EQ(search(ring, "id:zz"), -EINVAL);
        EXPECT_EQ(search(ring, ""), -EINVAL);
        EXPECT_EQ(search(ring, rsa2048_desc), k2048); // the default match on the description
        // The 1024-bit key has no key identifier: searched by its serial's tail.
        key *k1 = key_lookup(key_serial_t(k1024));
        const auto *kid0 = static_cast<const asymmetric_key_id *>(asymmetric_key_ids_of(k1)->id[0]);
        EXPECT_EQ(asymmetric_key_ids_of(k1)->id[1], nullptr);

        // find_asymmetric_key with both ids: a key without a key identifier is rejected.
        asymmetric_key_id *want1 = asymmetric_key_hex_to_key_id(skid.c_str());
        key *f = find_asymmetric_key(ring, kid0, want1, nullptr, false);
        EXPECT_EQ(PTR_ERR(f), -EKEYREJECTED);
        f = find_asymmetric_key(ring, id0, want1, nullptr, false);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_EQ(f, k);
        key_put(f);
        f = find_asymmetric_key(ring, nullptr, nullptr, id2, false);
        EXPECT_EQ(f, k);
        key_put(f);
        kfree(want1);

        // The id helpers.
        asymmetric_key_id *a = asymmetric_key_generate_id("ab", 2, "cd", 2);
        asymmetric_key_id *b = asymmetric_key_hex_to_key_id("6364");
        EXPECT_TRUE(asymmetric_key_id_partial(a, b));
        EXPECT_FALSE(asymmetric_key_id_partial(b, a));
        EXPECT_FALSE(asymmetric_key_id_same(a, b));
        EXPECT_FALSE(asymmetric_key_id_same(a, nullptr));
        EXPECT_EQ(PTR_ERR(asymmetric_key_hex_to_key_id("636")), -EINVAL);
        EXPECT_EQ(PTR_ERR(asymmetric_key_generate_id("a", 0xffff, "b", 1)), -EOVERFLOW);
        kfree(a);
        kfree(b);
        key_put(k1);
        key_put(k);
        key_put(ring);
    });
}

TEST_F(asym_env, restriction_strings_and_the_key_or_keyring_check)
{
    run([] {
        registered_sha256 sha;
        key *ca_ring = new_ring("cas");
        long ca = add_cert(ca_ring, B(ca_der));
        ASSERT_GT(ca, 0);
        struct row {
            std::string text;
            int want;
        } rows[] = {
            {"key_or_keyring:0", -ENOKEY},
            {"key_or_keyring:", -EINVAL},
            {"key_or_keyring:abc", -EINVAL},
            {"key_or_keyring:" + std::to_string(ca) + ":bogus", -EINVAL},
            {"key_or_keyring:" + std::to_string(ca) + ":chain:x", -EINVAL},
            {"key_or_keyring", -EINVAL},
            {"bogus", -EINVAL},
            {"", -EINVAL},
        };
        for (const row &r : rows) {
            key *ring = new_ring("r");
            EXPECT_EQ(keyring_restrict(make_key_ref(ring, true), "asymmetric", r.text.c_str()), r.want) << r.text;
            key_put(ring);
        }

        // Restricted to the CA key: its leaf may be linked, another CA's leaf and a user key
        // may not.
        key *ring = new_ring("by_ca");
        char spec[64];
        snprintf(spec, sizeof spec, "key_or_keyring:%#lx", ca);
        ASSERT_EQ(keyring_restrict(make_key_ref(ring, true), "asymmetric", spec), 0);
        EXPECT_GT(add_cert(ring, B(leaf_der)), 0);
        EXPECT_EQ(add_cert(ring, B(leaf2_der)), -ENOKEY);
        key_ref_t u = key_create_or_update(make_key_ref(ring, true), "user", "u", "x", 1, KEY_POS_ALL, 0);
        EXPECT_EQ(PTR_ERR(u), -EOPNOTSUPP);
        key_put(ring);

        // Restricted to the keyring holding the CA, and the chain variant without a key that
        // consults only the destination.
        ring = new_ring("by_ring");
        snprintf(spec, sizeof spec, "key_or_keyring:%d", ca_ring->serial);
        ASSERT_EQ(keyring_restrict(make_key_ref(ring, true), "asymmetric", spec), 0);
        EXPECT_GT(add_cert(ring, B(leaf_der)), 0);
        key_put(ring);
        ring = new_ring("chain");
        ASSERT_EQ(keyring_restrict(make_key_ref(ring, true), "asymmetric", "key_or_keyring:0:chain"), 0);
        EXPECT_EQ(add_cert(ring, B(leaf_der)), -ENOKEY);
        key_put(ring);

        // The built-in trusted keyring is empty: nothing it signed can be linked.
        ring = new_ring("builtin");
        ASSERT_EQ(keyring_restrict(make_key_ref(ring, true), "asymmetric", "builtin_trusted"), 0);
        EXPECT_EQ(add_cert(ring, B(leaf_der)), -ENOKEY);
        key_put(ring);
        key_put(ca_ring);
    });
}

TEST_F(asym_env, start_up_registers_the_type_the_parser_and_the_trusted_keyring)
{
    const std::string &log = start_log;
    size_t a = log.find("Initialise system trusted keyrings\n");
    size_t b = log.find("Key type asymmetric registered\n");
    size_t c = log.find("Asymmetric key parser 'x509' registered\n");
    size_t d = log.find("Loading compiled-in X.509 certificates\n");
    EXPECT_NE(a, std::string::npos) << log;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
    EXPECT_NE(d, std::string::npos);
    key *k = builtin_trusted_keyring();
    ASSERT_NE(k, nullptr);
    EXPECT_STREQ(k->description(), ".builtin_trusted_keys");
    EXPECT_EQ(k->perm, 0x1f0b0000u);
    EXPECT_EQ(k->uid, 0u);
}

// The boot option "ca_keys=" through its entry in the boot-option table: malformed ids are
// reported and ignored; an id limits the signers restrict_link_by_signature accepts to those
// whose key identifier ends with it (an odd last digit is dropped); "builtin" to built-in keys.
TEST_F(asym_env, ca_keys_limits_the_signers_of_the_signature_restriction)
{
    run([] {
        registered_sha256 sha;
        const boot_option_entry *opt = nullptr;
        for (const boot_option_entry *e = __start_boot_options; e < __stop_boot_options; e++)
            if (std::string(e->str) == "ca_keys=")
                opt = e;
        ASSERT_NE(opt, nullptr);
        auto set = [&](const std::string &value) {
            std::vector<char> b(value.begin(), value.end());
            b.push_back(0);
            EXPECT_EQ(opt->setup_func(b.data()), 1) << value;
        };
        // The CA in the built-in keyring (as a key without the built-in flag), and a keyring
        // that trusts the built-in keys.
        key *builtin = builtin_trusted_keyring();
        key_ref_t ca = key_create_or_update(make_key_ref(builtin, true), "asymmetric", nullptr, ca_der, sizeof ca_der,
                                            KEY_POS_ALL | KEY_USR_VIEW, KEY_ALLOC_NOT_IN_QUOTA);
        ASSERT_FALSE(IS_ERR(ca)) << PTR_ERR(ca);
        key *dest = new_ring("ca_keys");
        ASSERT_EQ(keyring_restrict(make_key_ref(dest, true), "asymmetric", "builtin_trusted"), 0);
        const bytes leaf = B(leaf_der);
        EXPECT_GT(add_cert(dest, leaf), 0);

        const std::string tail = std::string(ca_skid).substr(std::strlen(ca_skid) - 8);
        struct row {
            const char *value;
            const char *message;
        } malformed[] = {
            {"id:", "ASYM: Missing or invalid ca_keys id\n"},
            {"id:0", "ASYM: Missing or invalid ca_keys id\n"},
            {"id:0102030405060708090a0b", "ASYM: Missing or invalid ca_keys id\n"},
            {"id:zz", "ASYM: Unparsable ca_keys id hex string\n"},
        };
        for (const row &r : malformed) {
            size_t from = test_log::text().size();
            set(r.value);
            EXPECT_NE(test_log::text().find(r.message, from), std::string::npos) << r.value;
            EXPECT_EQ(asymmetric_ca_keyid(), nullptr) << r.value;
        }
        EXPECT_GT(add_cert(dest, leaf), 0);
        set("id:00112233");
        ASSERT_NE(asymmetric_ca_keyid(), nullptr);
        EXPECT_EQ(asymmetric_ca_keyid()->len, 4);
        EXPECT_EQ(add_cert(dest, leaf), -EPERM);
        set("id:" + tail + "f"); // ten digits of which the odd last is dropped
        EXPECT_EQ(asymmetric_ca_keyid()->len, 4);
        EXPECT_GT(add_cert(dest, leaf), 0);
        set("builtin");
        EXPECT_TRUE(asymmetric_use_builtin_keys());
        EXPECT_EQ(add_cert(dest, leaf), -ENOKEY);

        EXPECT_EQ(key_unlink(builtin, key_ref_to_ptr(ca)), 0);
        key_ref_put(ca);
        key_put(dest);
    });
}
