// The asymmetric-key tests' surroundings: the booted hosted kernel with the start-up steps
// of RSA, the crypto manager, the trusted keyring, the key type and its parser run once, a
// "sha256" to register (the kernel builds none) and helpers over keyrings and certificates.
#pragma once

#include <gtest/gtest.h>

#include "crypto/crypto_env.h"
#include "shared/block_sha256.h"
#include "shared/printk_capture.h"
#include "shared/wq_env.h"

#include <string>
#include <vector>

#include <vorel/asymmetric-type.h>
#include <vorel/crypto/hash.h>
#include <vorel/crypto/rsa.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/key.h>
#include <vorel/system_keyring.h>

#include "crypto/asymmetric_keys/x509_parser.h"

namespace asym_test {

using namespace vorel;

using bytes = std::vector<unsigned char>;
template <size_t N> bytes B(const unsigned char (&a)[N]) { return bytes(a, a + N); }

inline key *new_ring(const char *desc)
{
    key *k = keyring_alloc(desc, 0, 0, current_cred(), KEY_POS_ALL | KEY_USR_ALL, 0, nullptr, nullptr);
    EXPECT_FALSE(IS_ERR(k)) << PTR_ERR(k);
    return k;
}

// add_key's path: the key made from der in ring, or the error.
inline long add_cert(key *ring, const bytes &der)
{
    key_ref_t r = key_create_or_update(make_key_ref(ring, true), "asymmetric", nullptr, der.data(), der.size(),
                                       KEY_POS_ALL | KEY_USR_VIEW, 0);
    if (IS_ERR(r))
        return PTR_ERR(r);
    long serial = key_ref_to_ptr(r)->serial;
    key_ref_put(r);
    return serial;
}

inline std::string hex(const unsigned char *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

inline long search(key *ring, const std::string &match)
{
    key_ref_t r = keyring_search(make_key_ref(ring, true), &key_type_asymmetric, match.c_str(), true);
    if (IS_ERR(r))
        return PTR_ERR(r);
    long serial = key_ref_to_ptr(r)->serial;
    key_ref_put(r);
    return serial;
}

// The number of keys linked in ring: its read gives 4 bytes for each.
inline long ring_keys(key *ring) { return key_type_keyring.read(ring, nullptr, 0) / 4; }

// A "sha256" over the library for the tests that check signatures: the product has none.
struct registered_sha256 {
    shash_alg alg = block_sha256::make("sha256", "sha256-test", 100, 0);
    registered_sha256() { EXPECT_EQ(crypto_register_shash(&alg), 0); }
    ~registered_sha256() { crypto_unregister_shash(&alg); }
};

// The kernel with the start-up steps of RSA, the crypto manager, the trusted keyring, the key
// type and its parser run once, as the console's start-up runs them.
struct asym_env : crypto_test::crypto_env {
    static inline bool registered = false;
    static inline std::string start_log;
    void SetUp() override
    {
        crypto_env::SetUp();
        if (registered)
            return;
        run([] {
            size_t from = test_log::text().size();
            EXPECT_EQ(rsa_init(), 0);
            EXPECT_EQ(cryptomgr_init(), 0);
            EXPECT_EQ(system_trusted_keyring_init(), 0);
            EXPECT_EQ(asymmetric_key_init(), 0);
            EXPECT_EQ(x509_key_init(), 0);
            EXPECT_EQ(load_system_certificate_list(), 0);
            start_log = test_log::text().substr(from);
        });
        registered = true;
    }
};

} // namespace asym_test
