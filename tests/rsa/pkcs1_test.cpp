// The padding templates with openssl's keys: pkcs1(rsa,sha256) and pkcs1(rsa,sha1) signatures
// equal `openssl dgst -sign` and openssl's verify; openssl decrypts pkcs1pad's ciphertexts and
// pkcs1pad decrypts openssl's; the kinds' and templates' rules as one table; and the crypto
// manager building pkcs1(rsa,sha256) once and again after "rsa" is replaced.
#include <tests/rsa/rsa_env.h>

#include <vorel/crypto/sha1.h>
#include <vorel/crypto/sha2.h>
#include <vorel/notifier.h>

using namespace rsa_test;

namespace {

// Runs the signature and encryption templates over RSA against files and commands of openssl, and
// against padded blocks built by hand. Allocation goes through alloc_sig and alloc_pad, which also
// load a key. For blocks that no regular signer would make, raw_private and raw_public apply bare
// RSA to bytes such as those of emsa_block. The keys have 2048 bits, so blocks, signatures and
// ciphertexts are 256 bytes, called k below. The bodies run as lambdas inside run, so a failed
// ASSERT leaves that lambda and not the whole test function.
struct pkcs1 : rsa_env {};

bytes_t sha256_of(const bytes_t &m)
{
    bytes_t d(32);
    sha256(m.data(), m.size(), d.data());
    return d;
}

// Returns a transform with its key set, or nullptr after recording a failure if the allocation did
// not work, so callers check for null. A key that is refused is recorded as well, but the
// transform still comes back. The caller frees it.
crypto_sig *alloc_sig(const char *name, const char *key)
{
    crypto_sig *tfm = crypto_alloc_sig(name, 0, 0);
    EXPECT_FALSE(IS_ERR(tfm)) << name << ": " << PTR_ERR(tfm);
    if (IS_ERR(tfm))
        return nullptr;
    bytes_t der = data_file(key);
    // The file name decides which key is set: "rsa2048.pub.der" contains ".pub." and is public,
    // "rsa2048.der" is private.
    bool priv = std::string(key).find(".pub.") == std::string::npos;
    int err = priv ? crypto_sig_set_privkey(tfm, der.data(), unsigned(der.size()))
                   : crypto_sig_set_pubkey(tfm, der.data(), unsigned(der.size()));
    EXPECT_EQ(err, 0) << key;
    return tfm;
}

// The encryption counterpart of alloc_sig, with the same rules for null results, for choosing the
// key by file name and for freeing.
crypto_akcipher *alloc_pad(const char *key)
{
    crypto_akcipher *tfm = crypto_alloc_akcipher("pkcs1pad(rsa)", 0, 0);
    EXPECT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
    if (IS_ERR(tfm))
        return nullptr;
    bytes_t der = data_file(key);
    bool priv = std::string(key).find(".pub.") == std::string::npos;
    int err = priv ? crypto_akcipher_set_priv_key(tfm, der.data(), unsigned(der.size()))
                   : crypto_akcipher_set_pub_key(tfm, der.data(), unsigned(der.size()));
    EXPECT_EQ(err, 0) << key;
    return tfm;
}

// Raw RSA with the private key: the signature of an already encoded block.
bytes_t raw_private(const bytes_t &block)
{
    crypto_akcipher *tfm = crypto_alloc_akcipher("rsa", 0, 0);
    bytes_t priv = data_file("rsa2048.der"), out(256);
    EXPECT_EQ(crypto_akcipher_set_priv_key(tfm, priv.data(), unsigned(priv.size())), 0);
    // No padding is added or checked here, so the public operation gives back exactly this block.
    // A success returns the output length, 256.
    EXPECT_EQ(raw_decrypt(tfm, block, out), 256);
    crypto_free_akcipher(tfm);
    return out;
}

// Raw RSA with the public key: the ciphertext of an already padded block.
bytes_t raw_public(const bytes_t &block)
{
    crypto_akcipher *tfm = crypto_alloc_akcipher("rsa", 0, 0);
    bytes_t pub = data_file("rsa2048.pub.der"), out(256);
    EXPECT_EQ(crypto_akcipher_set_pub_key(tfm, pub.data(), unsigned(pub.size())), 0);
    // Encryption reports success as 0, whereas the raw decryption above returns a length.
    EXPECT_EQ(raw_encrypt(tfm, block, out), 0);
    crypto_free_akcipher(tfm);
    return out;
}

// Nineteen bytes that stand between the zero separator and the digest in a SHA-256 signature
// block.
const u8 sha256_prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// 00 01 ff*nff 00 prefix digest, filled to 256 bytes with more ff bytes after the 00 01 when
// nff is 0.
bytes_t emsa_block(size_t nff, const bytes_t &digest)
{
    // The tail is 1 + 19 + 32 = 52 bytes: the zero separator, the prefix and the digest.
    bytes_t tail = {0x00};
    tail.insert(tail.end(), std::begin(sha256_prefix), std::end(sha256_prefix));
    tail.insert(tail.end(), digest.begin(), digest.end());
    bytes_t b = {0x00, 0x01};
    // Zero asks for a full block: 256 - 2 - 52 = 202 bytes of ff. With 7 the parts come to 61
    // bytes, and the front is filled with 195 zeros.
    if (!nff)
        nff = 256 - 2 - tail.size();
    b.insert(b.end(), nff, 0xff);
    b.insert(b.end(), tail.begin(), tail.end());
    // Short padding: the front filled with a zero prefix so that the block stays 256 bytes.
    b.insert(b.begin(), 256 - b.size(), 0x00);
    return b;
}

} // namespace

TEST_F(pkcs1, signatures_equal_openssl_and_openssls_verify)
{
    run([] {
        bytes_t msg = data_file("msg");
        // dlen also selects the hash function below, so it has to agree with the hash named in
        // alg.
        struct {
            const char *alg;
            const char *sigfile;
            size_t dlen;
        } cases[] = {{"pkcs1(rsa,sha256)", "msg.sha256.sig", 32}, {"pkcs1(rsa,sha1)", "msg.sha1.sig", 20}};
        for (auto &c : cases) {
            bytes_t digest(c.dlen);
            if (c.dlen == 32)
                sha256(msg.data(), msg.size(), digest.data());
            else
                sha1(msg.data(), msg.size(), digest.data());
            // This padding has no random part, so the same key and digest always give the same
            // signature, and the bytes can be compared directly.
            bytes_t want = data_file(c.sigfile);
            crypto_sig *signer = alloc_sig(c.alg, "rsa2048.der");
            ASSERT_NE(signer, nullptr);
            // The key size is in bits while the other two sizes are in bytes: 2048 / 8 = 256.
            EXPECT_EQ(crypto_sig_keysize(signer), 2048u);
            EXPECT_EQ(crypto_sig_maxsize(signer), 256u);
            EXPECT_EQ(crypto_sig_digestsize(signer), 256u) << "the default: the key size in bytes";
            bytes_t sig(256);
            // Signing returns the length written, not 0, so success is the full 256.
            EXPECT_EQ(crypto_sig_sign(signer, digest.data(), unsigned(c.dlen), sig.data(), 256), 256) << c.alg;
            EXPECT_EQ(hex(sig), hex(want)) << c.alg;
            // Signing in place: the digest at the start of the destination.
            bytes_t inplace(256);
            std::copy(digest.begin(), digest.end(), inplace.begin());
            // Source and destination are the same buffer. The digest has to be used or moved
            // before the padding is written over it.
            EXPECT_EQ(crypto_sig_sign(signer, inplace.data(), unsigned(c.dlen), inplace.data(), 256), 256);
            EXPECT_EQ(hex(inplace), hex(want));
            crypto_free_sig(signer);

            // A second transform that holds just the public key, so verification cannot lean on
            // the private one.
            crypto_sig *verifier = alloc_sig(c.alg, "rsa2048.pub.der");
            ASSERT_NE(verifier, nullptr);
            EXPECT_EQ(crypto_sig_verify(verifier, want.data(), 256, digest.data(), unsigned(c.dlen)), 0) << c.alg;
            crypto_free_sig(verifier);
        }
        // openssl verifies a signature of a fresh message.
        bytes_t msg2 = message(777, 151);
        bytes_t sig(256);
        crypto_sig *signer = alloc_sig("pkcs1(rsa,sha256)", "rsa2048.der");
        ASSERT_NE(signer, nullptr);
        // The temporary digest lives until the end of this whole statement, which covers the call
        // that reads it.
        EXPECT_EQ(crypto_sig_sign(signer, sha256_of(msg2).data(), 32, sig.data(), 256), 256);
        crypto_free_sig(signer);
        temp_file m(msg2), s(sig);
        // openssl hashes the message file itself, so this checks the digest and the signature
        // together. Its error output is joined in, which makes a failure show its reason in the
        // comparison.
        EXPECT_EQ(shell("openssl dgst -sha256 -prverify " + data_path("rsa2048.pem") + " -signature " + s.path + " " +
                        m.path + " 2>&1"),
                  "Verified OK\n");
    });
}

TEST_F(pkcs1, openssl_decrypts_pkcs1pad_ciphertexts_and_pkcs1pad_decrypts_openssls)
{
    run([] {
        crypto_akcipher *enc = alloc_pad("rsa2048.pub.der");
        ASSERT_NE(enc, nullptr);
        EXPECT_EQ(crypto_akcipher_maxsize(enc), 256u);
        // The lengths include both limits: the empty message and 245 = 256 - 11, the longest one
        // that leaves room for the padding.
        for (size_t len : {size_t(0), size_t(1), size_t(100), size_t(245)}) {
            bytes_t m = message(len, unsigned(len) + 1), c(256);
            ASSERT_EQ(raw_encrypt(enc, m, c), 0) << len;
            temp_file in(c), out;
            // Encryption padding is random, so there is no fixed ciphertext to compare with.
            // Recovering the message with openssl is the check.
            shell("openssl pkeyutl -decrypt -inkey " + data_path("rsa2048.pem") + " -in " + in.path + " -out " +
                  out.path + " 2>&1");
            EXPECT_EQ(hex(out.read()), hex(m)) << len;
        }
        crypto_free_akcipher(enc);

        crypto_akcipher *dec = alloc_pad("rsa2048.der");
        ASSERT_NE(dec, nullptr);
        // The error output is dropped here and not joined in, because the standard output becomes
        // the key file and must contain nothing else.
        std::string pubpem = shell("openssl rsa -RSAPublicKey_in -inform DER -in " + data_path("rsa2048.pub.der") +
                                   " -RSAPublicKey_out 2>/dev/null");
        temp_file pem(bytes_t(pubpem.begin(), pubpem.end()));
        for (size_t len : {size_t(1), size_t(32), size_t(245)}) {
            bytes_t m = message(len, unsigned(len) + 77);
            temp_file in(m), out;
            shell("openssl pkeyutl -encrypt -pubin -inkey " + pem.path + " -in " + in.path + " -out " + out.path +
                  " 2>&1");
            bytes_t c = out.read();
            // Stops here if openssl did not produce a ciphertext, so that the decryption below is
            // not judged on a wrong input.
            ASSERT_EQ(c.size(), 256u);
            bytes_t got(256);
            int n = raw_decrypt(dec, c, got);
            // The return value is the message length, which is needed to cut the 256-byte buffer
            // down before comparing.
            ASSERT_EQ(n, int(len));
            got.resize(size_t(n));
            EXPECT_EQ(hex(got), hex(m));
        }
        crypto_free_akcipher(dec);
    });
}

// The rules of the kinds and templates, each with the error it gives.
TEST_F(pkcs1, rules_of_the_kinds_and_templates)
{
    run([] {
        // One transform for each direction: pub encrypts and priv decrypts what it or raw_public
        // produced.
        crypto_akcipher *pub = alloc_pad("rsa2048.pub.der"), *priv = alloc_pad("rsa2048.der");
        ASSERT_NE(pub, nullptr);
        ASSERT_NE(priv, nullptr);
        // Encryption: at most k - 11 bytes; a destination shorter than k reports k.
        {
            // 245 bytes plus the 11 of padding fill the 256 exactly, so 246 is the first length
            // that must fail.
            bytes_t m245(245, 0x5a), m246(246, 0x5a), c(256);
            EXPECT_EQ(raw_encrypt(pub, m245, c), 0);
            EXPECT_EQ(raw_encrypt(pub, m246, c), -EOVERFLOW);
            akcipher_request *req = akcipher_request_alloc(pub, GFP_KERNEL);
            ASSERT_NE(req, nullptr);
            // Scatterlists cover kernel memory.
            u8 *src = static_cast<u8 *>(kmalloc(10, GFP_KERNEL)), *dst = static_cast<u8 *>(kmalloc(300, GFP_KERNEL));
            std::memcpy(src, m245.data(), 10);
            scatterlist ssg, dsg;
            sg_init_one(&ssg, src, 10);
            // The buffer has 300 bytes, but the list describes 255 of them, one fewer than the
            // ciphertext needs.
            sg_init_one(&dsg, dst, 255);
            akcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, nullptr, nullptr);
            akcipher_request_set_crypt(req, &ssg, &dsg, 10, 255);
            EXPECT_EQ(crypto_akcipher_encrypt(req), -EOVERFLOW);
            // dst_len works in both directions: the caller sets 255, and the failed call leaves
            // the required 256 there.
            EXPECT_EQ(req->dst_len, 256u) << "the needed length";

            // A destination longer than k: the k-byte ciphertext at its start, k reported.
            std::memset(dst, 0xee, 300);
            sg_init_one(&dsg, dst, 300);
            akcipher_request_set_crypt(req, &ssg, &dsg, 10, 300);
            EXPECT_EQ(crypto_akcipher_encrypt(req), 0);
            EXPECT_EQ(req->dst_len, 256u);
            bytes_t wide(dst, dst + 300);
            // A result pushed to the right end of the 300 bytes would begin with 44 zeros. A
            // proper ciphertext has four leading zero bytes only about once in four billion.
            EXPECT_NE(wide[0] | wide[1] | wide[2] | wide[3], 0) << "not a right-aligned, cut result";
            // The 300 - 256 = 44 bytes past the ciphertext still hold ee, which is 88 hex digits.
            EXPECT_EQ(hex(bytes_t(wide.begin() + 256, wide.end())), std::string(88, 'e')) << "nothing after k";
            bytes_t c2(wide.begin(), wide.begin() + 256), m(256);
            EXPECT_EQ(raw_decrypt(priv, c2, m), 10) << "the first k bytes are the ciphertext";
            EXPECT_EQ(hex(bytes_t(m.begin(), m.begin() + 10)), hex(bytes_t(m245.begin(), m245.begin() + 10)));
            kfree(dst);
            kfree(src);
            akcipher_request_free(req);
        }
        // Decryption: source length k; padding 00 02, at least 8 non-zero bytes, 00.
        {
            // Builds a 256-byte block: 00 02, the given number of non-zero bytes, optionally the
            // zero that ends the padding, and 0x44 as the message. With 8 and true, 11 bytes are
            // padding and 245 are message.
            auto block = [](size_t nonzero, bool zero_after) {
                bytes_t b = {0x00, 0x02};
                b.insert(b.end(), nonzero, 0x33);
                if (zero_after)
                    b.push_back(0x00);
                b.insert(b.end(), 256 - b.size(), 0x44);
                return b;
            };
            // With 253 and false the block has no zero after its first byte, so no message start
            // can be found. The type 1 block does have a zero, after ten non-zero bytes, so its
            // type byte is what fails.
            struct {
                const char *what;
                bytes_t block;
                int result;
            } cases[] = {
                {"8 padding bytes", block(8, true), 256 - 11},
                {"7 padding bytes", block(7, true), -EINVAL},
                {"no zero after the padding", block(253, false), -EINVAL},
                {"block type 1", [] { bytes_t b(256, 0x11); b[0] = 0; b[1] = 1; b[12] = 0; return b; }(), -EINVAL},
            };
            for (auto &c : cases) {
                // Encrypting the block with bare RSA makes the decryption under test see precisely
                // these bytes.
                bytes_t ct = raw_public(c.block), m(256);
                EXPECT_EQ(raw_decrypt(priv, ct, m), c.result) << c.what;
            }
            bytes_t m(256);
            EXPECT_EQ(raw_decrypt(priv, bytes_t(255, 1), m), -EINVAL) << "a source of k - 1 bytes";
            // The message does not fit the destination: its length is reported, nothing copied.
            bytes_t ct = raw_public(block(8, true)), small(100, 0x77);
            // The message in this block is 245 bytes long and the destination has 100.
            EXPECT_EQ(raw_decrypt(priv, ct, small), -EOVERFLOW);
            // The synchronous call copies the whole destination back from its work buffer: past
            // the message lies the rest of the ciphertext it was given.
            bytes_t m10 = message(10, 3), c10(256), out(256);
            ASSERT_EQ(raw_encrypt(pub, m10, c10), 0);
            ASSERT_EQ(raw_decrypt(priv, c10, out), 10);
            EXPECT_EQ(hex(bytes_t(out.begin(), out.begin() + 10)), hex(m10));
            EXPECT_EQ(hex(bytes_t(out.begin() + 10, out.end())), hex(bytes_t(c10.begin() + 10, c10.end())));
        }
        // Without a key.
        {
            // A fresh transform that never gets a key, so both directions have to refuse before
            // doing any work.
            crypto_akcipher *none = crypto_alloc_akcipher("pkcs1pad(rsa)", 0, 0);
            ASSERT_FALSE(IS_ERR(none));
            bytes_t m(1, 1), c(256);
            EXPECT_EQ(raw_encrypt(none, m, c), -EINVAL);
            EXPECT_EQ(raw_decrypt(none, c, m), -EINVAL);
            bytes_t bad = {0x30, 0x00};
            EXPECT_EQ(crypto_akcipher_set_pub_key(pub, bad.data(), 2), -EBADMSG);
            // pub held a valid key until the line above. The failed attempt discards it and does
            // not fall back to it, so encryption then fails as it does for none.
            EXPECT_EQ(crypto_akcipher_maxsize(pub), 0u) << "a failed set-key leaves no key";
            EXPECT_EQ(raw_encrypt(pub, m, c), -EINVAL);
            crypto_free_akcipher(none);
        }
        crypto_free_akcipher(priv);
        crypto_free_akcipher(pub);

        // Signatures.
        bytes_t msg = data_file("msg"), digest = sha256_of(msg), sig = data_file("msg.sha256.sig");
        crypto_sig *ver = alloc_sig("pkcs1(rsa,sha256)", "rsa2048.pub.der");
        crypto_sig *sgn = alloc_sig("pkcs1(rsa,sha256)", "rsa2048.der");
        ASSERT_NE(ver, nullptr);
        ASSERT_NE(sgn, nullptr);
        // A copy with one bit changed, so the padding and the lengths stay right and just the
        // digest comparison can fail.
        bytes_t flipped = digest;
        flipped[31] ^= 1;
        bytes_t out(256);
        // The calls run here, while the table is being filled, from top to bottom. Only their
        // results are stored, and they are matched by position with the list want, so both must
        // keep the same order.
        struct {
            const char *what;
            int result;
        } sig_cases[] = {
            {"the digest's last byte flipped",
             crypto_sig_verify(ver, sig.data(), 256, flipped.data(), 32)},
            {"a 20-byte digest", crypto_sig_verify(ver, sig.data(), 256, digest.data(), 20)},
            {"a short signature", crypto_sig_verify(ver, sig.data(), 255, digest.data(), 32)},
            {"a long signature", [&] {
                 bytes_t s = sig;
                 s.push_back(0);
                 return crypto_sig_verify(ver, s.data(), 257, digest.data(), 32);
             }()},
            {"7 bytes of ff", [&] {
                 // Bare RSA over a block with too few ff bytes gives a well-formed 256-byte value,
                 // so the refusal comes from the padding check.
                 bytes_t s = raw_private(emsa_block(7, digest));
                 return crypto_sig_verify(ver, s.data(), 256, digest.data(), 32);
             }()},
            {"a full block of ff (8 and more)", [&] {
                 // The counterpart that must pass: it shows that the hand-made blocks are right
                 // and that the refusals around it come from the one changed detail.
                 bytes_t s = raw_private(emsa_block(0, digest));
                 return crypto_sig_verify(ver, s.data(), 256, digest.data(), 32);
             }()},
            {"block type 2", [&] {
                 bytes_t b = emsa_block(0, digest);
                 b[1] = 2;
                 bytes_t s = raw_private(b);
                 return crypto_sig_verify(ver, s.data(), 256, digest.data(), 32);
             }()},
            {"another prefix", [&] {
                 bytes_t b = emsa_block(0, digest);
                 // Index 218 lies in the prefix, which takes up 205 to 223. The digest from 224 on
                 // stays correct, so the prefix is what differs.
                 b[256 - 32 - 6] ^= 0x04; // the hash's OID byte 01 becomes 05
                 bytes_t s = raw_private(b);
                 return crypto_sig_verify(ver, s.data(), 256, digest.data(), 32);
             }()},
            {"sign: a 20-byte digest", crypto_sig_sign(sgn, digest.data(), 20, out.data(), 256)},
            {"sign: a short destination", crypto_sig_sign(sgn, digest.data(), 32, out.data(), 255)},
        };
        // The codes tell the causes apart: -EKEYREJECTED for a digest that differs, -EINVAL for
        // wrong lengths, -EBADMSG for bad padding, type or prefix, and -EOVERFLOW for a
        // destination that is too small.
        int want[] = {-EKEYREJECTED, -EINVAL, -EINVAL, -EINVAL, -EBADMSG, 0, -EBADMSG, -EBADMSG, -EINVAL, -EOVERFLOW};
        for (size_t i = 0; i < std::size(sig_cases); i++)
            EXPECT_EQ(sig_cases[i].result, want[i]) << sig_cases[i].what;
        bytes_t bad = {0x30, 0x00};
        // ver verified correctly with its old key, so the two checks below show that a failed load
        // drops that key and resets the size to 0.
        EXPECT_EQ(crypto_sig_set_pubkey(ver, bad.data(), 2), -EBADMSG);
        EXPECT_EQ(crypto_sig_verify(ver, sig.data(), 256, digest.data(), 32), -EINVAL) << "no key after a failure";
        EXPECT_EQ(crypto_sig_keysize(ver), 0u);
        crypto_free_sig(sgn);
        crypto_free_sig(ver);

        // pkcs1(rsa,none): any digest length up to k - 11, the whole remainder compared.
        crypto_sig *raw_sgn = alloc_sig("pkcs1(rsa,none)", "rsa2048.der");
        crypto_sig *raw_ver = alloc_sig("pkcs1(rsa,none)", "rsa2048.pub.der");
        ASSERT_NE(raw_sgn, nullptr);
        ASSERT_NE(raw_ver, nullptr);
        // The shortest digest, one in between and the longest that fits, 256 - 11 = 245.
        for (unsigned len : {1u, 51u, 245u}) {
            bytes_t d = message(len, len), s(256);
            EXPECT_EQ(crypto_sig_sign(raw_sgn, d.data(), len, s.data(), 256), 256) << len;
            EXPECT_EQ(crypto_sig_verify(raw_ver, s.data(), 256, d.data(), len), 0) << len;
            // The signed block holds len bytes after its padding, so a digest one byte shorter
            // must not pass as a matching beginning. For len 1 the given digest is empty.
            EXPECT_EQ(crypto_sig_verify(raw_ver, s.data(), 256, d.data(), len - 1), -EKEYREJECTED) << len;
        }
        bytes_t d246(246), s(256);
        // Too long a digest is an overflow here, while the hash variants above answer a wrong
        // length with -EINVAL.
        EXPECT_EQ(crypto_sig_sign(raw_sgn, d246.data(), 246, s.data(), 256), -EOVERFLOW);
        crypto_free_sig(raw_ver);
        crypto_free_sig(raw_sgn);

        // Creation: unlisted hashes, a non-RSA inner algorithm, missing attributes.
        for (const char *name : {"pkcs1(rsa,md4)", "pkcs1(rsa)", "pkcs1(sha256,sha256)"})
            EXPECT_TRUE(IS_ERR(crypto_alloc_sig(name, 0, 0))) << name;
        // The two failures differ: a hash that is not listed is -EINVAL, a missing template
        // argument -ENOENT.
        EXPECT_EQ(PTR_ERR(crypto_alloc_sig("pkcs1(rsa,md4)", 0, 0)), -EINVAL);
        EXPECT_EQ(PTR_ERR(crypto_alloc_sig("pkcs1(rsa)", 0, 0)), -ENOENT);
        // Fills in just the public key setter and the size, so the operations left empty show what
        // registration puts there.
        akcipher_alg toy = {};
        toy.set_pub_key = [](crypto_akcipher *, const void *, unsigned) { return 0; };
        toy.max_size = [](crypto_akcipher *) { return 64u; };
        std::strcpy(toy.base.cra_name, "toyrsa");
        std::strcpy(toy.base.cra_driver_name, "toyrsa-generic");
        toy.base.cra_priority = 100;
        ASSERT_EQ(crypto_register_akcipher(&toy), 0);
        // A null request is fine because the default returns its error without looking at the
        // argument.
        EXPECT_EQ(toy.encrypt(nullptr), -ENOSYS) << "the default slot";
        EXPECT_EQ(toy.set_priv_key(nullptr, nullptr, 0), -ENOSYS) << "the default slot";
        // The inner algorithm exists and is registered, so the refusal is about it not being RSA
        // and not about a failed lookup.
        EXPECT_EQ(PTR_ERR(crypto_alloc_akcipher("pkcs1pad(toyrsa)", 0, 0)), -EINVAL);
        EXPECT_EQ(PTR_ERR(crypto_alloc_sig("pkcs1(toyrsa,sha256)", 0, 0)), -EINVAL);
        // toy is a local variable, so it has to leave the registry before the lambda returns.
        crypto_unregister_akcipher(&toy);
    });
}

// Signature algorithms: the default sizes round the key size up; set-public-key and key-size
// are mandatory; an instance needs a free callback.
TEST_F(pkcs1, signature_kind_defaults)
{
    run([] {
        sig_alg a = {};
        a.set_pub_key = [](crypto_sig *, const void *, unsigned) { return 0; };
        // One bit more than 2048 makes the rounding visible: 2049 bits need 257 bytes, while a
        // division that rounds down would give 256.
        a.key_size = [](crypto_sig *) { return 2049u; };
        std::strcpy(a.base.cra_name, "toysig");
        std::strcpy(a.base.cra_driver_name, "toysig-generic");
        ASSERT_EQ(crypto_register_sig(&a), 0);
        crypto_sig *tfm = crypto_alloc_sig("toysig", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm));
        EXPECT_EQ(crypto_sig_maxsize(tfm), 257u);
        EXPECT_EQ(crypto_sig_digestsize(tfm), 257u);
        u8 buf[4];
        // Sign, verify and the private key setter were left empty in a, so each answers with the
        // default error.
        EXPECT_EQ(crypto_sig_sign(tfm, buf, 4, buf, 4), -ENOSYS);
        EXPECT_EQ(crypto_sig_verify(tfm, buf, 4, buf, 4), -ENOSYS);
        EXPECT_EQ(crypto_sig_set_privkey(tfm, buf, 4), -ENOSYS);
        crypto_free_sig(tfm);
        crypto_unregister_sig(&a);

        // b lacks the public key setter and c, below, lacks the key size. Each has the other one,
        // so the refusal can be traced to the missing callback.
        sig_alg b = {};
        b.key_size = a.key_size;
        std::strcpy(b.base.cra_name, "toysig2");
        std::strcpy(b.base.cra_driver_name, "toysig2-generic");
        EXPECT_EQ(crypto_register_sig(&b), -EINVAL);
        // A refused registration must not leave the algorithm in the list either.
        EXPECT_FALSE(listed("toysig2-generic"));
        sig_alg c = {};
        c.set_pub_key = a.set_pub_key;
        std::strcpy(c.base.cra_name, "toysig3");
        std::strcpy(c.base.cra_driver_name, "toysig3-generic");
        EXPECT_EQ(crypto_register_sig(&c), -EINVAL);
        EXPECT_FALSE(listed("toysig3-generic"));

        // These are zeroed, so neither has a free callback. Each refusal also warns once, which
        // makes two traps in the end.
        sig_instance inst = {};
        akcipher_instance ainst = {};
        crypto_template tmpl = {};
        EXPECT_EQ(sig_register_instance(&tmpl, &inst), -EINVAL);
        EXPECT_EQ(akcipher_register_instance(&tmpl, &ainst), -EINVAL);
        EXPECT_EQ(warn_capture::traps, 2);
    });
}

namespace {

// A global, because the callback below is a plain function pointer and cannot capture a local
// counter.
int requests_seen = 0;
notifier_block request_counter = {[](notifier_block *, unsigned long msg, void *data) {
                                      auto *larval = static_cast<crypto_larval *>(data);
                                      // Counts just the requests for this one name, so a lookup of
                                      // the inner algorithms does not disturb the number.
                                      if (msg == CRYPTO_MSG_ALG_REQUEST &&
                                          !std::strcmp(larval->alg.cra_name, "pkcs1(rsa,sha256)"))
                                          requests_seen++;
                                      return notifier_done;
                                  },
                                  nullptr, 100};

} // namespace

TEST_F(pkcs1, the_manager_builds_the_instance_once_and_again_after_rsa_is_replaced)
{
    run([] {
        ASSERT_EQ(crypto_register_notifier(&request_counter), 0);
        requests_seen = 0;
        // Run alone (as CTest runs each case) nothing has built the instance yet.
        int want = listed("pkcs1(rsa-generic,sha256)") ? 0 : 1;
        // If the instance is not there yet, this lookup has to ask for it, and the notifier sees
        // one request. If it already exists, want is 0.
        crypto_sig *first = crypto_alloc_sig("pkcs1(rsa,sha256)", 0, 0);
        ASSERT_FALSE(IS_ERR(first));
        EXPECT_EQ(requests_seen, want) << "the first lookup starts one probe";
        EXPECT_TRUE(listed("pkcs1(rsa-generic,sha256)"));
        crypto_sig *second = crypto_alloc_sig("pkcs1(rsa,sha256)", 0, 0);
        ASSERT_FALSE(IS_ERR(second));
        EXPECT_EQ(requests_seen, want) << "the second finds the instance";
        // Both handles share one algorithm object, so the second lookup did not build a twin.
        EXPECT_EQ(crypto_tfm_alg(crypto_sig_tfm(first)), crypto_tfm_alg(crypto_sig_tfm(second)));
        crypto_free_sig(second);
        crypto_free_sig(first);

        // A better "rsa": the same operations at priority 200.
        crypto_akcipher *base = crypto_alloc_akcipher("rsa-generic", 0, 0);
        ASSERT_FALSE(IS_ERR(base));
        // Copies the working RSA operations together with the original's registration state, which
        // the next lines clear before the copy is registered by itself.
        akcipher_alg better = *crypto_akcipher_alg(base);
        crypto_free_akcipher(base);
        // These two would otherwise still point into the lists of the original algorithm.
        better.base.cra_list = {};
        better.base.cra_users = {};
        better.base.cra_flags = 0;
        better.base.cra_priority = 200;
        std::strcpy(better.base.cra_driver_name, "rsa-better");
        // Registering a preferred "rsa" also retires the instances built on the old one, so the
        // check below finds the earlier template instance gone.
        ASSERT_EQ(crypto_register_akcipher(&better), 0);
        EXPECT_FALSE(listed("pkcs1(rsa-generic,sha256)")) << "the instance on the old rsa died";
        requests_seen = 0;
        crypto_sig *rebuilt = crypto_alloc_sig("pkcs1(rsa,sha256)", 0, 0);
        ASSERT_FALSE(IS_ERR(rebuilt));
        EXPECT_EQ(requests_seen, 1) << "one probe rebuilds it";
        // The driver name is put together from the inner driver, so it shows which rsa the new
        // instance uses.
        EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_sig_tfm(rebuilt)), "pkcs1(rsa-better,sha256)");
        bytes_t pub = data_file("rsa2048.pub.der"), sig = data_file("msg.sha256.sig");
        ASSERT_EQ(crypto_sig_set_pubkey(rebuilt, pub.data(), unsigned(pub.size())), 0);
        // The name alone does not prove that it works, so the rebuilt instance also verifies the
        // signature file from openssl.
        EXPECT_EQ(crypto_sig_verify(rebuilt, sig.data(), 256, sha256_of(data_file("msg")).data(), 32), 0);
        crypto_free_sig(rebuilt);
        // The transform that uses it was freed first, and better is a local that must be
        // unregistered before it goes out of scope.
        crypto_unregister_akcipher(&better);
        crypto_unregister_notifier(&request_counter);
    });
}
