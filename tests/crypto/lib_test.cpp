// The direct-call primitives: SHA-1, SHA-224/256 and their HMACs, BLAKE2s, the ChaCha and
// HChaCha blocks, and the constant-time comparison and XOR.  Expected values are the published
// examples (FIPS 180-4, RFC 2202, RFC 4231, RFC 8439, the XChaCha construction's HChaCha20
// example) and python3's hashlib and hmac over random messages.  RFC 7693's example and the
// keyed BLAKE2s test vectors are checked with the random generator (tests/lib/random_test.cpp).
#include <gtest/gtest.h>

#include <tests/shared/kernel_boot.h>
#include <tests/shared/warn_capture.h>
#include <vorel/blake2s.h>
#include <vorel/chacha.h>
#include <vorel/crypto/sha1.h>
#include <vorel/crypto/sha2.h>
#include <vorel/crypto/utils.h>

#include "oracle.h"

using namespace vorel;
using namespace crypto_test;

namespace {

// Fourteen groups of four letters make 56 bytes. With the 0x80 byte and the 8-byte bit count that
// is 65, one more than a block holds, so this short message already needs a second block for its
// padding.
const char *const m56 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// 1,000,000 is 15625 times 64, so the message ends on a block boundary and its padding fills a
// block of its own.
std::vector<u8> million_a() { return std::vector<u8>(1000000, 'a'); }

// This helper and the two below make the one-call hash and return it as hex text, so a failed
// comparison prints both digests in readable form. The digest size macro sets both the buffer and
// the number of bytes printed.
std::string sha1_hex(const std::vector<u8> &m)
{
    u8 out[SHA1_DIGEST_SIZE];
    sha1(m.data(), m.size(), out);
    return hex(out, sizeof out);
}
std::string sha224_hex(const std::vector<u8> &m)
{
    u8 out[SHA224_DIGEST_SIZE];
    sha224(m.data(), m.size(), out);
    return hex(out, sizeof out);
}
std::string sha256_hex(const std::vector<u8> &m)
{
    u8 out[SHA256_DIGEST_SIZE];
    sha256(m.data(), m.size(), out);
    return hex(out, sizeof out);
}

// Looks at the object as raw bytes, so passing sizeof a context covers each of its members and not
// just the chaining words. A length of 0 gives true.
bool all_zero(const void *p, size_t n)
{
    auto *b = static_cast<const u8 *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i])
            return false;
    return true;
}

} // namespace

// Each row runs through all three hashes. The messages cover an empty input, a single block,
// padding that spills into a second block, and a long run of whole blocks.
TEST(sha, the_fips_180_4_examples)
{
    struct {
        std::vector<u8> msg;
        const char *sha1, *sha224, *sha256;
    } cases[] = {
        {bytes(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {bytes("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {bytes(m56), "84983e441c3bd26ebaae4aa1f95129e5e54670f1", "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {million_a(), "34aa973cd4c4daa4f61eeb2bdbad27316534016f", "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The message size is printed with a failure because it is what tells the four rows apart: 0,
    // 3, 56 and 1000000.
    for (auto &c : cases) {
        EXPECT_EQ(sha1_hex(c.msg), c.sha1) << c.msg.size();
        EXPECT_EQ(sha224_hex(c.msg), c.sha224) << c.msg.size();
        EXPECT_EQ(sha256_hex(c.msg), c.sha256) << c.msg.size();
    }
}

// Keys of 4, 20 and 25 bytes are shorter than the 64-byte block and are padded with zeros; the
// 80-byte keys are longer and are first replaced by their 20-byte digest.
TEST(hmac_sha1, the_rfc_2202_cases)
{
    struct {
        std::vector<u8> key, data;
        const char *mac;
    } cases[] = {
        {std::vector<u8>(20, 0x0b), bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {bytes("Jefe"), bytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::vector<u8>(20, 0xaa), std::vector<u8>(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<u8>(50, 0xcd),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::vector<u8>(20, 0x0c), bytes("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::vector<u8>(80, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::vector<u8>(80, 0xaa), bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    // Each case goes through both ways of keying: the raw key handed over with the message, and a
    // key structure prepared once and then used for the message. Both must give the same published
    // MAC.
    for (auto &c : cases) {
        u8 out[SHA1_DIGEST_SIZE];
        hmac_sha1_usingrawkey(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out);
        EXPECT_EQ(hex(out, sizeof out), c.mac) << c.key.size();
        hmac_sha1_key key;
        hmac_sha1_preparekey(&key, c.key.data(), c.key.size());
        hmac_sha1(&key, c.data.data(), c.data.size(), out);
        EXPECT_EQ(hex(out, sizeof out), c.mac) << "prepared key " << c.key.size();
    }
}

TEST(hmac_sha2, the_rfc_4231_cases_for_224_and_256)
{
    // 131 bytes is longer than the 64-byte block of SHA-224 and SHA-256, so HMAC hashes this key
    // before using it.
    std::vector<u8> long_key(131, 0xaa);
    struct {
        std::vector<u8> key, data;
        const char *mac224, *mac256;
    } cases[] = {
        {std::vector<u8>(20, 0x0b), bytes("Hi There"), "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {bytes("Jefe"), bytes("what do ya want for nothing?"), "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::vector<u8>(20, 0xaa), std::vector<u8>(50, 0xdd), "7fb3cb3588c6c1f6ffa9694d7d6ad2649365b0c1f65d69d1ec8333ea",
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<u8>(50, 0xcd),
         "6c11506874013cac6a2abc1bb382627cec6a90d86efc012de7afec5a",
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        // Case 5 is published truncated to 128 bits.
        {std::vector<u8>(20, 0x0c), bytes("Test With Truncation"), "0e2aea68a90c8d37c988bcdb9fca6fa8",
         "a3b6167473100ee06e0c796c2955552b"},
        {long_key, bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {long_key,
         bytes("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
               "to be hashed before being used by the HMAC algorithm."),
         "3a854166ac5d9f023f54d517d0b39dbd946770db9c2b95c9f6f565d1",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (auto &c : cases) {
        u8 out224[SHA224_DIGEST_SIZE], out256[SHA256_DIGEST_SIZE];
        hmac_sha224_usingrawkey(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out224);
        hmac_sha256_usingrawkey(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out256);
        // The computed MAC is cut to the length of the expected text. For the truncated case that
        // is 32 hex digits, or 16 bytes; for the other rows the text is 56 or 64 digits long and
        // nothing is cut.
        EXPECT_EQ(hex(out224, sizeof out224).substr(0, std::strlen(c.mac224)), c.mac224) << c.key.size();
        EXPECT_EQ(hex(out256, sizeof out256).substr(0, std::strlen(c.mac256)), c.mac256) << c.key.size();
        // SHA-224 and SHA-256 share one key type. The prepare function decides which variant the
        // key belongs to, so a key must go to the MAC function of the same variant.
        hmac_sha256_key k224, k256;
        hmac_sha224_preparekey(&k224, c.key.data(), c.key.size());
        hmac_sha256_preparekey(&k256, c.key.data(), c.key.size());
        hmac_sha224(&k224, c.data.data(), c.data.size(), out224);
        hmac_sha256(&k256, c.data.data(), c.data.size(), out256);
        EXPECT_EQ(hex(out224, sizeof out224).substr(0, std::strlen(c.mac224)), c.mac224) << "prepared " << c.key.size();
        EXPECT_EQ(hex(out256, sizeof out256).substr(0, std::strlen(c.mac256)), c.mac256) << "prepared " << c.key.size();
    }
}

// Every length from 0 to 300, in one call and fed in pieces of 1, 63, 64 and 65 bytes, against
// hashlib and hmac; the keys cover the short and the hashed (longer than a block) forms.
TEST(lib_hashes, random_lengths_whole_and_in_pieces_equal_python)
{
    std::vector<std::vector<u8>> msgs;
    // The position in the list equals the message length, and the loops below rely on it when they
    // index the messages and the expected digests by len.
    for (size_t len = 0; len <= 300; len++)
        msgs.push_back(message(len, uint32_t(len) + 7));
    // The 45-byte key is padded to the 64-byte block, while the 100-byte key is hashed first. The
    // SHA-224 HMAC uses the long one, the SHA-1 and SHA-256 HMACs the short one.
    std::vector<u8> key = message(45, 99), long_key = message(100, 98);
    auto want_sha1 = python_digests("hashlib.sha1(d).hexdigest()", msgs);
    auto want_sha224 = python_digests("hashlib.sha224(d).hexdigest()", msgs);
    auto want_sha256 = python_digests("hashlib.sha256(d).hexdigest()", msgs);
    auto want_b2s = python_digests("hashlib.blake2s(d).hexdigest()", msgs);
    // The key and the digest size here must match the blake2s_init_key call below, which takes 20
    // and the bytes of message(32, 5). Change one side and the other has to follow.
    auto want_b2s_keyed = python_digests("hashlib.blake2s(d,key=k,digest_size=20).hexdigest()", msgs, message(32, 5));
    auto want_hmac1 = python_digests("hmac.new(k,d,\"sha1\").hexdigest()", msgs, key);
    auto want_hmac224 = python_digests("hmac.new(k,d,\"sha224\").hexdigest()", msgs, long_key);
    auto want_hmac256 = python_digests("hmac.new(k,d,\"sha256\").hexdigest()", msgs, key);
    // Stops the test before the expected digests are indexed: without a working python3 the list
    // would be too short and want_sha1[len] would read past its end.
    ASSERT_EQ(want_sha1.size(), msgs.size()) << "python3 with hashlib is needed";
    ASSERT_EQ(want_hmac256.size(), msgs.size());
    std::vector<u8> b2key = message(32, 5);

    // The piece size 0 stands for the whole message in one update. Sizes 63, 64 and 65 sit around
    // the block size, so the buffered remainder shrinks, stays or grows from one update to the
    // next.
    for (size_t piece : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(65)}) {
        for (size_t len = 0; len <= 300; len++) {
            const std::vector<u8> &m = msgs[len];
            // A piece size of 0 becomes the full length, and an empty message gets a step of 1 so
            // that the step is not zero. For len 130 and pieces of 63 the updates carry 63, 63 and
            // 4 bytes.
            size_t step = piece ? piece : (len ? len : 1);
            sha1_context s1;
            // Both SHA-2 variants use the same context type and the same update function. They
            // differ in the starting words set by init and in the number of bytes that final
            // writes.
            sha256_context s224, s256;
            blake2s_context b, bk;
            hmac_sha1_context h1;
            hmac_sha256_context h224, h256;
            sha1_init(&s1);
            sha224_init(&s224);
            sha256_init(&s256);
            blake2s_init(&b, BLAKE2S_HASH_SIZE);
            blake2s_init_key(&bk, 20, b2key.data(), b2key.size());
            hmac_sha1_init_usingrawkey(&h1, key.data(), key.size());
            hmac_sha224_init_usingrawkey(&h224, long_key.data(), long_key.size());
            hmac_sha256_init_usingrawkey(&h256, key.data(), key.size());
            // With len 0 the body does not run, so the final calls follow directly on init and the
            // empty message is checked without any update.
            for (size_t at = 0; at < len; at += step) {
                size_t n = std::min(step, len - at);
                sha1_update(&s1, m.data() + at, n);
                __sha256_update(&s224, m.data() + at, n);
                __sha256_update(&s256, m.data() + at, n);
                blake2s_update(&b, m.data() + at, n);
                blake2s_update(&bk, m.data() + at, n);
                // The HMAC contexts are fed through their inner hash. Init has already put the
                // padded key into it, so the message bytes simply follow, and the HMAC final adds
                // the outer hash.
                sha1_update(&h1.sha_ctx, m.data() + at, n);
                __sha256_update(&h224.sha_ctx, m.data() + at, n);
                __sha256_update(&h256.sha_ctx, m.data() + at, n);
            }
            // One buffer with room for the largest digest serves all the hashes. Each comparison
            // reads just the digest's own size, 20, 28 or 32 bytes, so leftovers of a longer
            // digest do not matter.
            u8 out[32];
            sha1_final(&s1, out);
            ASSERT_EQ(hex(out, 20), want_sha1[len]) << len << " in pieces of " << piece;
            sha224_final(&s224, out);
            ASSERT_EQ(hex(out, 28), want_sha224[len]) << len << " in pieces of " << piece;
            sha256_final(&s256, out);
            ASSERT_EQ(hex(out, 32), want_sha256[len]) << len << " in pieces of " << piece;
            blake2s_final(&b, out);
            ASSERT_EQ(hex(out, 32), want_b2s[len]) << len << " in pieces of " << piece;
            blake2s_final(&bk, out);
            ASSERT_EQ(hex(out, 20), want_b2s_keyed[len]) << len << " in pieces of " << piece;
            hmac_sha1_final(&h1, out);
            ASSERT_EQ(hex(out, 20), want_hmac1[len]) << len << " in pieces of " << piece;
            hmac_sha224_final(&h224, out);
            ASSERT_EQ(hex(out, 28), want_hmac224[len]) << len << " in pieces of " << piece;
            hmac_sha256_final(&h256, out);
            ASSERT_EQ(hex(out, 32), want_hmac256[len]) << len << " in pieces of " << piece;
        }
    }
}

// The final step pads with 0x80, zeros and the bit count: 55 bytes fit one block with their
// padding, 56 need a second block.  The blocks are built here as FIPS 180-4 lays them out and
// run through the block function on their own.
TEST(sha1, padding_of_55_and_56_bytes_takes_one_and_two_blocks)
{
    for (size_t len : {size_t(55), size_t(56)}) {
        std::vector<u8> m = message(len, 3);
        // 55 + 1 + 8 is exactly 64, and 56 + 1 + 8 is 65, so the second message needs 128 bytes.
        // The vector starts as zeros, which supplies the zero padding.
        std::vector<u8> padded(len <= 55 ? 64 : 128, 0);
        std::memcpy(padded.data(), m.data(), len);
        padded[len] = 0x80;
        // The bit count is a big-endian 64-bit number at the end of the last block. For 55 bytes
        // it is 440, or 0x01b8, so the last two bytes are 0x01 and 0xb8; the six bytes above them
        // stay zero.
        padded[padded.size() - 2] = u8((len * 8) >> 8);
        padded[padded.size() - 1] = u8(len * 8);
        u32 h[5];
        // Works on a copy of the starting words, because the block function updates h in place.
        // That is also what chains the second block onto the first.
        std::memcpy(h, sha1_iv, sizeof h);
        for (size_t at = 0; at < padded.size(); at += 64)
            sha1_block_generic(h, padded.data() + at);
        u8 want[20];
        // SHA-1 prints its words high byte first: j = 0 shifts by 24 and takes the top byte, j = 3
        // shifts by 0 and takes the lowest.
        for (int i = 0; i < 5; i++)
            for (int j = 0; j < 4; j++)
                want[4 * i + j] = u8(h[i] >> (24 - 8 * j));
        EXPECT_EQ(sha1_hex(m), hex(want, 20)) << len;
    }
}

// A full block is transformed at once: after 64 bytes the chaining words are the compression
// of that block.  The block fed is "abc" padded by hand, whose compression FIPS 180-4 gives as
// the digest of "abc".
TEST(sha1, sixty_four_bytes_leave_the_chaining_words_of_that_block_and_an_empty_buffer)
{
    // The bytes not listed are set to zero by the initializer, which provides the padding between
    // 0x80 and the length.
    u8 block[64] = {'a', 'b', 'c', 0x80};
    // Three bytes are 24 bits, which fits in the lowest byte of the big-endian length field.
    block[63] = 24;
    sha1_context ctx;
    sha1_init(&ctx);
    // The padding is part of the data here, so no final call is made; one would add another block
    // and change the words that are checked.
    sha1_update(&ctx, block, 64);
    // The digest of "abc" split into five 32-bit words. They compare directly with the chaining
    // words, with no byte order to convert.
    const u32 want[5] = {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(ctx.h[i], want[i]) << i;
    EXPECT_EQ(ctx.bytecount, 64u);
    // The count modulo the block size is the number of bytes waiting in the buffer.
    EXPECT_EQ(ctx.bytecount % SHA1_BLOCK_SIZE, 0u) << "nothing is held back";
}

// The contexts hold state derived from the message or key, so final has to wipe them. The 100-byte
// message leaves 36 bytes in the buffer after one full block, which means that the buffer, the
// count and the chaining words all have something to clear.
TEST(lib_hashes, every_context_reads_as_zeros_after_its_final)
{
    std::vector<u8> m = message(100, 1), key = message(20, 2);
    u8 out[32];
    sha1_context s1;
    sha1_init(&s1);
    sha1_update(&s1, m.data(), m.size());
    sha1_final(&s1, out);
    EXPECT_TRUE(all_zero(&s1, sizeof s1));
    // The whole HMAC context is checked, including the part kept for the outer hash, which depends
    // on the key.
    hmac_sha1_context h1;
    hmac_sha1_init_usingrawkey(&h1, key.data(), key.size());
    sha1_update(&h1.sha_ctx, m.data(), m.size());
    hmac_sha1_final(&h1, out);
    EXPECT_TRUE(all_zero(&h1, sizeof h1));
    sha256_context s2;
    // One pass for each SHA-2 variant, since each has its own final function that must do the
    // wiping. The same s2 is set up again by init on the second pass.
    for (bool is224 : {false, true}) {
        is224 ? sha224_init(&s2) : sha256_init(&s2);
        __sha256_update(&s2, m.data(), m.size());
        is224 ? sha224_final(&s2, out) : sha256_final(&s2, out);
        EXPECT_TRUE(all_zero(&s2, sizeof s2)) << is224;
        hmac_sha256_context h2;
        is224 ? hmac_sha224_init_usingrawkey(&h2, key.data(), key.size())
              : hmac_sha256_init_usingrawkey(&h2, key.data(), key.size());
        __sha256_update(&h2.sha_ctx, m.data(), m.size());
        is224 ? hmac_sha224_final(&h2, out) : hmac_sha256_final(&h2, out);
        EXPECT_TRUE(all_zero(&h2, sizeof h2)) << is224;
    }
    blake2s_context b;
    blake2s_init(&b, 32);
    blake2s_update(&b, m.data(), m.size());
    blake2s_final(&b, out);
    EXPECT_TRUE(all_zero(&b, sizeof b));
}

// The SHA-256 state has eight words and SHA-224 outputs seven. Writing the eighth would overrun a
// caller's 28-byte buffer, so the four bytes after the digest are filled with a marker and must
// keep it.
TEST(sha224, never_writes_past_its_28_bytes)
{
    std::vector<u8> m = message(70, 4), key = message(10, 5);
    u8 out[32];
    std::memset(out, 0xa5, sizeof out);
    sha224(m.data(), m.size(), out);
    for (int i = 28; i < 32; i++)
        EXPECT_EQ(out[i], 0xa5) << i;
    // The marker is written again so that the HMAC path is judged on its own writes.
    std::memset(out, 0xa5, sizeof out);
    hmac_sha224_usingrawkey(key.data(), key.size(), m.data(), m.size(), out);
    for (int i = 28; i < 32; i++)
        EXPECT_EQ(out[i], 0xa5) << "hmac " << i;
}

TEST(sha256, finup_2x_hashes_both_messages_from_the_prefix_state)
{
    // The query must report that no optimized two-message version is in use; adding one makes this
    // line fail and calls for a new look at the test.
    EXPECT_FALSE(sha256_finup_2x_is_optimized());
    // The prefixes leave the state empty, with 10 buffered bytes, on a block boundary, and with 6
    // bytes buffered after one compressed block.
    for (size_t prefix_len : {size_t(0), size_t(10), size_t(64), size_t(70)}) {
        std::vector<u8> prefix = message(prefix_len, 6);
        for (size_t len : {size_t(0), size_t(1), size_t(55), size_t(64), size_t(200)}) {
            // Both messages have the same length because the function takes a single len for the
            // two.
            std::vector<u8> d1 = message(len, 7), d2 = message(len, 8);
            sha256_context ctx;
            sha256_init(&ctx);
            __sha256_update(&ctx, prefix.data(), prefix.size());
            sha256_context before = ctx;
            u8 o1[32], o2[32];
            // A null context means the standard starting state, so the empty prefix is tested that
            // way and the others through a real context.
            sha256_finup_2x(prefix_len ? &ctx : nullptr, d1.data(), d2.data(), len, o1, o2);
            EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0) << "the prefix state is not changed";
            // The expected digests come from the one-call hash over prefix and data joined, so the
            // two-message path is checked against code that has passed the tests above.
            std::vector<u8> m1 = prefix, m2 = prefix;
            m1.insert(m1.end(), d1.begin(), d1.end());
            m2.insert(m2.end(), d2.begin(), d2.end());
            EXPECT_EQ(hex(o1, 32), sha256_hex(m1)) << prefix_len << "/" << len;
            EXPECT_EQ(hex(o2, 32), sha256_hex(m2)) << prefix_len << "/" << len;
        }
    }
}

// The buffer keeps the last block: 64 bytes into an empty state compress nothing, one more byte
// compresses them and keeps the one; 0 bytes change nothing.
TEST(blake2s, buffering_keeps_the_last_block_for_the_final_compression)
{
    // One full block plus one byte, the smallest length that forces a compression.
    std::vector<u8> m = message(65, 9);
    blake2s_context s, fresh;
    blake2s_init(&s, 32);
    // A snapshot taken right after init, against which the later states are compared.
    fresh = s;
    blake2s_update(&s, m.data(), 0);
    EXPECT_EQ(std::memcmp(&s, &fresh, sizeof s), 0);
    blake2s_update(&s, m.data(), 64);
    // BLAKE2s compresses its last block with a final flag, so a full buffer has to wait until it
    // is known whether more data follows. Compressing at 64 bytes would give a wrong digest for a
    // message that ends there.
    EXPECT_EQ(s.buflen, 64u);
    EXPECT_EQ(s.t[0], 0u) << "nothing compressed";
    EXPECT_EQ(std::memcmp(s.h, fresh.h, sizeof s.h), 0);
    EXPECT_EQ(std::memcmp(s.buf, m.data(), 64), 0);
    blake2s_update(&s, m.data() + 64, 1);
    EXPECT_EQ(s.buflen, 1u);
    // The counter holds the bytes compressed so far, not the bytes received: 64, while the 65th
    // waits in the buffer.
    EXPECT_EQ(s.t[0], 64u);
    EXPECT_EQ(s.buf[0], m[64]);
    // The counter carries into its high word.
    blake2s_context c;
    blake2s_init(&c, 32);
    // 0xffffffc0 is 64 below 2 to the 32nd, so adding one block of 64 bytes brings the low word to
    // 0 and carries 1 into t[1].
    c.t[0] = 0xffffffc0;
    blake2s_compress_generic(&c, m.data(), 1, 64);
    EXPECT_EQ(c.t[0], 0u);
    EXPECT_EQ(c.t[1], 1u);
}

namespace {

// Fills the state as RFC 8439 lays it out: four constant words, eight key words, the counter in
// word 12 and the nonce in words 13 to 15. Bytes are joined low byte first, so the key bytes 0, 1,
// 2, 3 give 0x03020100. Each byte is widened to u32 before the shift, because a byte of 0x80 or
// more shifted by 24 does not fit a signed int.
void chacha_rfc_state(u32 state[16], const u8 key[32], const u8 nonce[12], u32 counter)
{
    chacha_init_consts(state);
    for (int i = 0; i < 8; i++)
        state[4 + i] = u32(key[4 * i]) | u32(key[4 * i + 1]) << 8 | u32(key[4 * i + 2]) << 16 | u32(key[4 * i + 3]) << 24;
    state[12] = counter;
    for (int i = 0; i < 3; i++)
        state[13 + i] = u32(nonce[4 * i]) | u32(nonce[4 * i + 1]) << 8 | u32(nonce[4 * i + 2]) << 16 |
                        u32(nonce[4 * i + 3]) << 24;
}

} // namespace

TEST(chacha, the_rfc_8439_block_and_the_counter)
{
    u8 key[32];
    for (int i = 0; i < 32; i++)
        key[i] = u8(i);
    const u8 nonce[12] = {0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0};
    u32 state[16];
    chacha_rfc_state(state, key, nonce, 1);
    u8 out[64];
    // The block function adds the starting state to the permuted one, writes the sum as bytes and
    // then raises word 12 by itself, so the counter goes from 1 to 2.
    chacha_block_generic(state, out, 20);
    EXPECT_EQ(hex(out, 64), "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
    EXPECT_EQ(state[12], 2u);
    u8 second[64];
    // The state is passed on unchanged, so the new counter alone has to produce a different block.
    chacha_block_generic(state, second, 20);
    EXPECT_NE(std::memcmp(out, second, 64), 0);
    EXPECT_EQ(state[12], 3u);
    // The 32-bit counter wraps; the word after it is the nonce's and stays.
    state[12] = 0xffffffff;
    u32 w13 = state[13];
    // Runs with 12 rounds, the other supported count. The counter moves by one per block whatever
    // the number of rounds.
    chacha_block_generic(state, out, 12);
    EXPECT_EQ(state[12], 0u);
    EXPECT_EQ(state[13], w13);
}

TEST(chacha, hchacha20_of_the_xchacha_example)
{
    u8 key[32];
    for (int i = 0; i < 32; i++)
        key[i] = u8(i);
    const u8 nonce16[16] = {0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0, 0x31, 0x41, 0x59, 0x27};
    // Words 12..15 are the 16-byte input, little-endian.
    u32 state[16];
    // The first four input bytes, 0, 0, 0, 9, read as a little-endian word give 0x09000000. They
    // go in through the counter parameter and the other twelve bytes through the nonce, which
    // together fill words 12 to 15.
    chacha_rfc_state(state, key, nonce16 + 4, 0x09000000);
    u32 before[16];
    std::memcpy(before, state, sizeof before);
    u32 sub[8];
    // HChaCha permutes a copy and returns words 0 to 3 and 12 to 15 without adding the starting
    // state, unlike the block function.
    hchacha_block_generic(state, sub, 20);
    u8 bytes_out[32];
    // The published result is a byte string, so each word is written out low byte first before the
    // comparison.
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 4; j++)
            bytes_out[4 * i + j] = u8(sub[i] >> (8 * j));
    EXPECT_EQ(hex(bytes_out, 32), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
    EXPECT_EQ(std::memcmp(before, state, sizeof before), 0) << "the state is not changed";
}

TEST(chacha, a_round_count_other_than_20_or_12_warns_once_and_still_permutes)
{
    test_kernel::boot();
    warn_capture warns;
    u32 state[16] = {}, a[16], b[16];
    std::memcpy(a, state, sizeof a);
    std::memcpy(b, state, sizeof b);
    // One word is set to a non-zero value in all three arrays. An all-zero state stays zero under
    // ChaCha's additions, XORs and rotations, so a and b would then match whatever the number of
    // rounds.
    state[0] = a[0] = b[0] = 1;
    chacha_permute(a, 8);
    EXPECT_EQ(warn_capture::traps, 1);
    chacha_permute(b, 7); // four double rounds, like 8
    EXPECT_EQ(warn_capture::traps, 1) << "once";
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
    u32 c[16] = {1};
    chacha_permute(c, 20);
    EXPECT_EQ(warn_capture::traps, 1);
}

// The lengths lie around 4 and 16 bytes, where a comparison done in larger steps changes over to
// its tail. The result says only equal or not equal, so any non-zero value counts as a difference.
TEST(crypto_memneq, equal_buffers_give_zero_and_any_difference_non_zero)
{
    std::vector<u8> a = message(64, 10);
    for (size_t n : {size_t(0), size_t(1), size_t(3), size_t(4), size_t(15), size_t(16), size_t(17), size_t(33)}) {
        std::vector<u8> b(a.begin(), a.begin() + long(n));
        EXPECT_EQ(__crypto_memneq(a.data(), b.data(), n), 0u) << n;
        // Flips a single bit in each position in turn, which shows that no byte is left out of the
        // comparison. For n = 0 there is nothing to flip.
        for (size_t i = 0; i < n; i++) {
            std::vector<u8> c = b;
            c[i] ^= 0x01;
            EXPECT_NE(__crypto_memneq(a.data(), c.data(), n), 0u) << n << " byte " << i;
        }
    }
    // Unaligned buffers.
    EXPECT_EQ(__crypto_memneq(a.data() + 1, a.data() + 1, 16), 0u);
}

TEST(crypto_xor, writes_exactly_the_length_at_any_alignment_and_in_place)
{
    for (unsigned len = 0; len <= 7; len++)
        for (unsigned off = 0; off < 4; off++) {
            // The destination starts as a marker value, so a write before or after the range shows
            // up. The first source shares the destination's offset while the second stays at
            // offset 1, which gives both equal and different alignments.
            std::vector<u8> s1 = message(16, 11), s2 = message(16, 12), dst(16, 0x5a);
            __crypto_xor(dst.data() + off, s1.data() + off, s2.data() + 1, len);
            for (unsigned i = 0; i < 16; i++) {
                // With off 2 and len 3, bytes 2 to 4 must be s1[2] ^ s2[1], s1[3] ^ s2[2] and
                // s1[4] ^ s2[3]; the other thirteen keep 0x5a.
                u8 want = (i >= off && i < off + len) ? u8(s1[i] ^ s2[i - off + 1]) : 0x5a;
                EXPECT_EQ(dst[i], want) << len << "/" << off << " byte " << i;
            }
        }
    // 37 is 32 + 4 + 1, so a version that works in words is also left with a single byte at the
    // end.
    std::vector<u8> a = message(37, 13), b = message(37, 14), want(37);
    // The expected bytes are worked out before the call, because the call overwrites a.
    for (int i = 0; i < 37; i++)
        want[i] = a[i] ^ b[i];
    __crypto_xor(a.data(), a.data(), b.data(), 37);
    EXPECT_EQ(a, want);
}
