// Raw RSA ("rsa-generic") with openssl's keys: the key parser finds the numbers openssl prints,
// encryption equals openssl's unpadded encryption and CRT decryption inverts it, and the key,
// payload and destination rules with their errors.
#include <tests/rsa/rsa_env.h>

#include <tests/shared/printk_capture.h>
#include <vorel/asn1_decoder.h>
#include <vorel/scatterlist.h>

using namespace rsa_test;

namespace {

// Adds nothing to rsa_env; it gives the tests below their suite name.
struct raw_rsa : rsa_env {};

// The expectation doesn't stop the test, so an error pointer can be returned and callers check
// IS_ERR again before using it. The caller frees the handle.
crypto_akcipher *alloc_rsa()
{
    crypto_akcipher *tfm = crypto_alloc_akcipher("rsa", 0, 0);
    EXPECT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
    return tfm;
}

// An RSAPublicKey of the given modulus bytes and exponent 65537.
bytes_t public_key(const bytes_t &n)
{
    bytes_t inner;
    // Appends one DER INTEGER: tag 02, a one-byte length below 128, otherwise 82 and two length
    // bytes, so 257 bytes give 02 82 01 01. The value goes in unchanged, with no zero byte added
    // before a set top bit, which lets the key cases choose their own leading zeros.
    auto integer = [&](const bytes_t &v) {
        inner.push_back(0x02);
        if (v.size() < 0x80) {
            inner.push_back(u8(v.size()));
        } else {
            inner.push_back(0x82);
            inner.push_back(u8(v.size() >> 8));
            inner.push_back(u8(v.size()));
        }
        inner.insert(inner.end(), v.begin(), v.end());
    };
    integer(n);
    integer({0x01, 0x00, 0x01});
    // The outer length takes two bytes even when one would do: the 1000-bit modulus gives 132
    // bytes of content and the header 30 82 00 84.
    bytes_t der = {0x30, 0x82, u8(inner.size() >> 8), u8(inner.size())};
    der.insert(der.end(), inner.begin(), inner.end());
    return der;
}

// Works from the last byte upwards and stops once nothing is carried. Adding -2 to a number ending
// in 05 01 gives 1 - 2 = -1, so the last byte becomes ff and the borrow turns 05 into 04. Each
// step passes on at most 1, so delta has to stay within -256 to 256.
bytes_t plus(bytes_t v, int delta)
{
    // A small signed change of a big-endian number (no change of length needed here).
    int carry = delta;
    for (size_t i = v.size(); i-- > 0 && carry;) {
        int x = v[i] + carry;
        carry = x < 0 ? -1 : x > 255 ? 1 : 0;
        v[i] = u8(x & 0xff);
    }
    return v;
}

} // namespace

TEST_F(raw_rsa, the_parser_finds_the_numbers_openssl_prints)
{
    for (int bits : {2048, 4096}) {
        SCOPED_TRACE(bits);
        openssl_numbers want = openssl_text("rsa" + std::to_string(bits) + ".txt");
        // Stops here if the text file was missing or its labels weren't recognised, since empty
        // numbers would make the comparisons below meaningless.
        ASSERT_EQ(want.n.size(), size_t(bits / 8));
        bytes_t der = data_file("rsa" + std::to_string(bits) + ".der");
        rsa_key key = {};
        ASSERT_EQ(rsa_parse_priv_key(&key, der.data(), unsigned(der.size())), 0);
        // Strips the parsed field just as openssl_text strips its numbers, so both sides compare
        // without sign bytes.
        auto got = [](const u8 *p, size_t n) { return strip(bytes_t(p, p + n)); };
        EXPECT_EQ(hex(got(key.n, key.n_sz)), hex(want.n));
        // The modulus has its top bit set, so DER puts 00 before it to keep it positive: 2048 bits
        // take 257 bytes.
        EXPECT_EQ(key.n_sz, size_t(bits / 8 + 1)) << "the INTEGER's leading zero byte is part of the value";
        EXPECT_EQ(hex(got(key.e, key.e_sz)), hex(want.e));
        EXPECT_EQ(hex(got(key.d, key.d_sz)), hex(want.d));
        EXPECT_EQ(hex(got(key.p, key.p_sz)), hex(want.p));
        EXPECT_EQ(hex(got(key.q, key.q_sz)), hex(want.q));
        EXPECT_EQ(hex(got(key.dp, key.dp_sz)), hex(want.dp));
        EXPECT_EQ(hex(got(key.dq, key.dq_sz)), hex(want.dq));
        EXPECT_EQ(hex(got(key.qinv, key.qinv_sz)), hex(want.qinv));

        bytes_t pub = data_file("rsa" + std::to_string(bits) + ".pub.der");
        rsa_key pkey = {};
        ASSERT_EQ(rsa_parse_pub_key(&pkey, pub.data(), unsigned(pub.size())), 0);
        EXPECT_EQ(hex(got(pkey.n, pkey.n_sz)), hex(want.n));
        EXPECT_EQ(hex(got(pkey.e, pkey.e_sz)), hex(want.e));
        // pkey started zeroed, so a null d shows that parsing a public key leaves the private
        // field alone.
        EXPECT_EQ(pkey.d, nullptr);
    }
}

TEST_F(raw_rsa, encryption_equals_openssl_and_crt_decryption_inverts_it)
{
    run([] {
        crypto_akcipher *tfm = alloc_rsa();
        ASSERT_FALSE(IS_ERR(tfm));
        EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_akcipher_tfm(tfm)), "rsa-generic");
        EXPECT_EQ(crypto_tfm_alg(crypto_akcipher_tfm(tfm))->cra_priority, 100);
        bytes_t pub = data_file("rsa2048.pub.der"), priv = data_file("rsa2048.der");
        bytes_t block = data_file("block"), want = data_file("block.enc");
        ASSERT_EQ(crypto_akcipher_set_pub_key(tfm, pub.data(), unsigned(pub.size())), 0);
        EXPECT_EQ(crypto_akcipher_maxsize(tfm), 256u);
        bytes_t c(256);
        ASSERT_EQ(raw_encrypt(tfm, block, c), 0);
        EXPECT_EQ(hex(c), hex(want));

        // The same handle is given a new key, which replaces the public one.
        ASSERT_EQ(crypto_akcipher_set_priv_key(tfm, priv.data(), unsigned(priv.size())), 0);
        bytes_t m(256);
        // Decrypts openssl's ciphertext rather than c, so this result doesn't depend on the
        // encryption tested above.
        EXPECT_EQ(raw_decrypt(tfm, want, m), 256);
        EXPECT_EQ(hex(m), hex(block));
        // The private key's handle encrypts too (it holds e and n).
        bytes_t c2(256);
        ASSERT_EQ(raw_encrypt(tfm, block, c2), 0);
        EXPECT_EQ(hex(c2), hex(want));

        // 4096 bits: decrypting openssl's encryption of a block gives it back.
        bytes_t pub4 = data_file("rsa4096.pub.der"), priv4 = data_file("rsa4096.der");
        bytes_t block4 = message(512, 4096);
        // A first byte of 01 keeps the block below the modulus, whose top bit is set; a larger
        // number would be refused as a payload.
        block4[0] = 0x01;
        temp_file in(block4), out;
        // Rewrites the DER public key as PEM and keeps it in a temporary file, because pkeyutl is
        // given its key by path.
        std::string pubpem = shell("openssl rsa -RSAPublicKey_in -inform DER -in " + data_path("rsa4096.pub.der") +
                                   " -RSAPublicKey_out 2>/dev/null");
        temp_file pem(bytes_t(pubpem.begin(), pubpem.end()));
        // Without padding openssl needs an input exactly as long as the modulus, hence the
        // 512-byte block.
        shell("openssl pkeyutl -encrypt -pkeyopt rsa_padding_mode:none -pubin -inkey " + pem.path + " -in " +
              in.path + " -out " + out.path + " 2>&1");
        bytes_t want4 = out.read();
        // shell drops the exit status, so the size of the output file is what shows that openssl
        // succeeded; after a failure the file would be empty.
        ASSERT_EQ(want4.size(), 512u) << "openssl encrypts";
        ASSERT_EQ(crypto_akcipher_set_priv_key(tfm, priv4.data(), unsigned(priv4.size())), 0);
        bytes_t m4(512);
        EXPECT_EQ(raw_decrypt(tfm, want4, m4), 512);
        EXPECT_EQ(hex(m4), hex(block4));
        bytes_t c4(512);
        ASSERT_EQ(raw_encrypt(tfm, block4, c4), 0);
        EXPECT_EQ(hex(c4), hex(want4));
        crypto_free_akcipher(tfm);
    });
}

// Keys: sizes, leading zeros, malformed DER and fields; a failed set-key leaves no key.
TEST_F(raw_rsa, key_rules_and_errors)
{
    run([] {
        crypto_akcipher *tfm = alloc_rsa();
        ASSERT_FALSE(IS_ERR(tfm));
        openssl_numbers k = openssl_text("rsa2048.txt");
        bytes_t n0 = k.n;
        // openssl_text stripped the sign byte; this puts it back to get the encoding a real key
        // has.
        n0.insert(n0.begin(), 0x00);
        bytes_t n2047 = message(256, 7);
        // 7f clears the top bit, leaving 2047 bits, which still fill 64 limbs of 32 bits and so
        // give a maxsize of 256.
        n2047[0] = 0x7f;
        // 260 bytes are 2080 bits, one limb more than 2048 bits need. 125 bytes are 1000 bits,
        // rounded up to 32 limbs, so maxsize is 128 rather than 125.
        bytes_t n2080(260, 0xc3), n1000(125, 0x9b), n_top_zero_limb = message(256, 8);
        // Four zero bytes make one whole 32-bit limb. The field is 260 bytes long like the refused
        // 2080-bit modulus, but the expected maxsize is 256 because leading zeros don't count.
        n_top_zero_limb.insert(n_top_zero_limb.begin(), {0, 0, 0, 0});
        bytes_t priv = data_file("rsa2048.der");
        bytes_t trunc(priv.begin(), priv.end() - 1);
        bytes_t e_longer = priv;
        // The priv flag picks the setter, and maxsize is what the handle reports afterwards, 0
        // when no key is left. In the hand-written blobs the first INTEGER is n and the second e.
        struct {
            const char *what;
            bytes_t der;
            bool priv;
            int err;
            unsigned maxsize;
        } cases[] = {
            {"2048 bits with the INTEGER's zero byte", public_key(n0), false, 0, 256},
            {"2048 bits without it", public_key(k.n), false, 0, 256},
            {"2047 bits (64 limbs)", public_key(n2047), false, 0, 256},
            {"leading zero limb dropped", public_key(n_top_zero_limb), false, 0, 256},
            {"2080 bits (65 limbs)", public_key(n2080), false, -EINVAL, 0},
            {"1000 bits (32 limbs: 1024)", public_key(n1000), false, 0, 128},
            {"a truncated private key", trunc, true, -EBADMSG, 0},
            {"a public key given as private", public_key(k.n), true, -EBADMSG, 0},
            {"an empty blob", {}, false, -EBADMSG, 0},
            {"a zero-length modulus", {0x30, 0x07, 0x02, 0x00, 0x02, 0x03, 0x01, 0x00, 0x01}, false, -EINVAL, 0},
            {"e before n is longer than n", {0x30, 0x08, 0x02, 0x01, 0x05, 0x02, 0x03, 0x01, 0x00, 0x01}, false, -EINVAL, 0},
            {"a 16392-bit modulus", public_key(bytes_t(2049, 0xc5)), false, -ENOMEM, 0},
        };
        bytes_t good = data_file("rsa2048.pub.der");
        for (auto &c : cases) {
            // The empty blob fails and also drops the key left by the previous round. The
            // allocation count below is therefore taken with no key held, which the leak check
            // relies on.
            EXPECT_EQ(crypto_akcipher_set_pub_key(tfm, nullptr, 0), -EBADMSG);
            // Clears the log so that the search below finds only a message printed in this round.
            test_log::clear();
            long before = kthread_test::settled_kmalloc();
            // Loads a valid key first, so that a failing case has an earlier key to free.
            ASSERT_EQ(crypto_akcipher_set_pub_key(tfm, good.data(), unsigned(good.size())), 0);
            int err = c.priv ? crypto_akcipher_set_priv_key(tfm, c.der.data(), unsigned(c.der.size()))
                             : crypto_akcipher_set_pub_key(tfm, c.der.data(), unsigned(c.der.size()));
            EXPECT_EQ(err, c.err) << c.what;
            EXPECT_EQ(crypto_akcipher_maxsize(tfm), c.maxsize) << c.what;
            bool too_large = test_log::text().find("MPI: mpi too large (16392 bits)\n") != std::string::npos;
            EXPECT_EQ(too_large, c.err == -ENOMEM) << c.what << ": the number's message";
            if (err) {
                bytes_t in = {0x05}, out(256);
                // 5 is neither 0 nor 1 and would be a valid payload, so -EINVAL comes from the
                // missing key.
                EXPECT_EQ(raw_encrypt(tfm, in, out), -EINVAL) << c.what << ": the handle has no key";
                // Compared only after an error: a successful case still holds its new key, and the
                // count would rightly be higher.
                EXPECT_EQ(kthread_test::settled_kmalloc(), before) << c.what << ": the earlier key was freed";
            }
        }
        // A private key whose e field is longer than its n field.
        bytes_t bad = {0x30, 0x1b, 0x02, 0x01, 0x00, 0x02, 0x01, 0x05, 0x02, 0x02, 0x01, 0x01};
        for (int i = 0; i < 6; i++)
            bad.insert(bad.end(), {0x02, 0x01, 0x03});
        // Sets the sequence length once the fields are in place: 3 + 3 + 4 + 6 * 3 = 28 bytes
        // after the two header bytes.
        bad[1] = u8(bad.size() - 2);
        EXPECT_EQ(crypto_akcipher_set_priv_key(tfm, bad.data(), unsigned(bad.size())), -EINVAL);
        // A private key without d: no decryption.
        ASSERT_EQ(crypto_akcipher_set_pub_key(tfm, good.data(), unsigned(good.size())), 0);
        // Bytes of 0x11 make a number below the 2048-bit modulus, so the refusal comes from the
        // missing private key and not from the range.
        bytes_t c(256, 0x11), m(256);
        EXPECT_EQ(raw_decrypt(tfm, c, m), -EINVAL);
        crypto_free_akcipher(tfm);
    });
}

// Payloads 0, 1, 2, n-2, n-1, n; destinations shorter and longer than the key.
TEST_F(raw_rsa, payload_and_destination_rules)
{
    run([] {
        crypto_akcipher *tfm = alloc_rsa();
        ASSERT_FALSE(IS_ERR(tfm));
        bytes_t pub = data_file("rsa2048.pub.der"), priv = data_file("rsa2048.der");
        openssl_numbers k = openssl_text("rsa2048.txt");
        ASSERT_EQ(crypto_akcipher_set_pub_key(tfm, pub.data(), unsigned(pub.size())), 0);
        // The accepted range is 2 to n - 2. 0, 1 and n - 1 are refused although they are below n:
        // raising them to an odd exponent gives the same number back, so the ciphertext would
        // equal the payload.
        struct {
            const char *what;
            bytes_t m;
            int err;
        } cases[] = {
            {"0", {0x00}, -EINVAL},       {"empty", {}, -EINVAL},           {"1", {0x01}, -EINVAL},
            {"2", {0x02}, 0},             {"n - 2", plus(k.n, -2), 0},      {"n - 1", plus(k.n, -1), -EINVAL},
            {"n", k.n, -EINVAL},          {"n + 1", plus(k.n, 1), -EINVAL}, {"1 with zeros", bytes_t(255, 0), -EINVAL},
        };
        for (auto &c : cases) {
            bytes_t out(256);
            EXPECT_EQ(raw_encrypt(tfm, c.m, out), c.err) << c.what;
        }
        // 2^e mod n for e = 65537 by python3's integers.
        std::string want = shell("python3 -c 'print(\"%0512x\" % pow(2, 65537, int(\"" + hex(k.n) + "\", 16)))'");
        // Removes the newline that print adds.
        want.pop_back();
        bytes_t two = {0x02};
        bytes_t out(256);
        ASSERT_EQ(raw_encrypt(tfm, two, out), 0);
        EXPECT_EQ(hex(out), want);

        // Destinations: 300 bytes hold 44 zero bytes and the result; fewer than 256 overflow.
        bytes_t wide(300, 0xee);
        ASSERT_EQ(raw_encrypt(tfm, two, wide), 0);
        EXPECT_EQ(hex(wide), std::string(88, '0') + want);
        bytes_t narrow(255);
        EXPECT_EQ(raw_encrypt(tfm, two, narrow), -EOVERFLOW);

        // The request's scatterlist shorter than its destination length.
        u8 *buf = static_cast<u8 *>(kmalloc(256, GFP_KERNEL)), *src = static_cast<u8 *>(kmalloc(1, GFP_KERNEL));
        *src = 2;
        scatterlist sg, ssg;
        // The list covers only 100 of the buffer's 256 bytes, so the two requests below can state
        // a length that disagrees with it and one that agrees.
        sg_init_one(&sg, buf, 100);
        sg_init_one(&ssg, src, 1);
        akcipher_request *req = akcipher_request_alloc(tfm, GFP_KERNEL);
        ASSERT_NE(req, nullptr);
        akcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, nullptr, nullptr);
        // Claims 256 bytes, enough for the key but more than the list holds, which is -EINVAL.
        // With an honest length of 100 the list is consistent but too small for the result, which
        // is -EOVERFLOW.
        akcipher_request_set_crypt(req, &ssg, &sg, 1, 256);
        EXPECT_EQ(crypto_akcipher_encrypt(req), -EINVAL);
        akcipher_request_set_crypt(req, &ssg, &sg, 1, 100);
        EXPECT_EQ(crypto_akcipher_encrypt(req), -EOVERFLOW);
        // The request was allocated for tfm, so it is released before the handle is freed.
        akcipher_request_free(req);
        kfree(src);
        kfree(buf);

        // Decryption checks the ciphertext the same way.
        ASSERT_EQ(crypto_akcipher_set_priv_key(tfm, priv.data(), unsigned(priv.size())), 0);
        bytes_t m(256);
        // The private key is loaded by now, so these errors come from the values: 1 and n - 1 are
        // refused as ciphertexts just as they are as payloads.
        EXPECT_EQ(raw_decrypt(tfm, bytes_t{0x01}, m), -EINVAL);
        EXPECT_EQ(raw_decrypt(tfm, plus(k.n, -1), m), -EINVAL);
        crypto_free_akcipher(tfm);
    });
}
