// The hash kinds over test algorithms: a block-only SHA-256 shash with the interface's
// buffering and exports, a keyed shash, ahash handles backed by the shash and native ones
// (synchronous and asynchronous) with their plain-address fallback; digests over scatterlists
// and plain memory against python3's hashlib; the registration limits; /proc/crypto.
#include "crypto_env.h"
#include "oracle.h"
#include "test_algs.h"

#include <tests/shared/seq_read.h>
#include <vorel/fs.h>
#include <vorel/gfp.h>
#include <vorel/mm.h>
#include <vorel/seq_file.h>

using namespace vorel;
using namespace crypto_test;

namespace {

// Checks hash algorithms by registering test ones, hashing generated messages through handles on
// them and comparing the results with digests computed by python. The tests run their bodies
// through run() on one fixture and follow the same order: register, allocate a handle, hash, free
// the handle, unregister. Helpers supply what the interface expects from a caller: an aligned
// descriptor, a message cut over scatterlist entries, a request with a completion to wait on. Two
// counters shared with the test algorithms, update_lengths and async_started, show which path ran,
// which equal digests alone could not.
struct hash_kinds : crypto_env {};

// A descriptor of the handle on the heap.
struct desc_buf {
    // Owns the bytes that desc points into, so it must not be resized or replaced while the
    // descriptor is in use.
    std::vector<u8> mem;
    shash_desc *desc;
    // The extra CRYPTO_MINALIGN bytes pay for the rounding below: it moves the start forward by at
    // most CRYPTO_MINALIGN - 1, so the header and the algorithm's context still end inside the
    // vector.
    explicit desc_buf(crypto_shash *tfm) : mem(sizeof(shash_desc) + crypto_shash_descsize(tfm) + CRYPTO_MINALIGN)
    {
        // A vector of bytes promises no more than the allocator's alignment, so the address is
        // rounded up to the next multiple of CRYPTO_MINALIGN; an address already aligned stays as
        // it is.
        auto p = (reinterpret_cast<uintptr_t>(mem.data()) + CRYPTO_MINALIGN - 1) & ~uintptr_t(CRYPTO_MINALIGN - 1);
        desc = reinterpret_cast<shash_desc *>(p);
        desc->tfm = tfm;
    }
    // For a block-only hash this is the core state, then the 64-byte buffer, then one length byte,
    // which is why tests read the fill level at index descsize - 1.
    u8 *ctx() { return static_cast<u8 *>(shash_desc_ctx(desc)); }
};

// Passes a list of one message, so the answer is the first and sole digest.
std::string py_sha256(const std::vector<u8> &m) { return python_digests("hashlib.sha256(d).hexdigest()", {m})[0]; }

// A message spread over three scatterlist entries in separate pages (at odd offsets), and the
// pages that hold it.
struct sg_message {
    // Each element is an order-1 allocation, two pages, and has to be freed with the same order.
    page *pages[3] = {};
    scatterlist sg[3];
    explicit sg_message(const std::vector<u8> &m)
    {
        // Cuts at one and two thirds, rounding down: 5000 bytes give pieces of 1666, 1667 and
        // 1667. Very short messages give empty entries: one byte gives 0, 0 and 1, so the code
        // under test also meets zero-length entries ahead of the data.
        size_t cut1 = m.size() / 3, cut2 = 2 * m.size() / 3;
        size_t lens[3] = {cut1, cut2 - cut1, m.size() - cut2};
        // The first piece ends one byte before its page does: with 1666 bytes the offset is 2429,
        // and 2429 + 1666 = 4095. The remainder by 4000 keeps the subtraction from going below 96.
        // The third piece starts at 1000, so it may hold at most 3096 bytes before it leaves its
        // first page.
        unsigned offs[3] = {4095 - unsigned(lens[0] % 4000), 7, 1000};
        sg_init_table(sg, 3);
        size_t at = 0;
        for (int i = 0; i < 3; i++) {
            // Each piece fits a page from its offset (at most 4096 - offset bytes).
            pages[i] = alloc_pages(GFP_KERNEL, 1);
            u8 *base = static_cast<u8 *>(page_address(pages[i]));
            // An empty vector may return a null data pointer, which memcpy must not be given even
            // for zero bytes.
            if (lens[i])
                std::memcpy(base + offs[i], m.data() + at, lens[i]);
            // Empty pieces are still entered, so the list has three entries whatever the message
            // length.
            sg_set_page(&sg[i], pages[i], unsigned(lens[i]), offs[i]);
            at += lens[i];
        }
    }
    ~sg_message()
    {
        // The list refers to these pages without owning them, so the object has to outlive any
        // request that reads from sg.
        for (page *p : pages)
            __free_pages(p, 1);
    }
};

// Registers the four shashes for the length of a scope. Handles taken from them must be freed
// before the scope ends, because the destructor unregisters the algorithms and the structures
// themselves then go away.
struct registered_hashes {
    // 100 is the priority. The native ahashes use the same algorithm name with other priorities,
    // so a lookup of "sha256" picks between them, while a lookup by driver name does not.
    shash_alg bo = block_only_sha256("sha256", "sha256-blockonly", 100, 0);
    // Has an algorithm name of its own, so that it never competes in a lookup of "sha256"; the
    // flag makes the interface hold back at least one byte for the final.
    shash_alg nz = block_only_sha256("sha256nz", "sha256nz-blockonly", 100, CRYPTO_AHASH_ALG_FINAL_NONZERO);
    shash_alg mac = keyed_sha256();
    shash_alg sum = byte_sum("sum", "sum-generic", 0);
    registered_hashes()
    {
        // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot
        // be used in a constructor.
        EXPECT_EQ(crypto_register_shash(&bo), 0);
        EXPECT_EQ(crypto_register_shash(&nz), 0);
        EXPECT_EQ(crypto_register_shash(&mac), 0);
        EXPECT_EQ(crypto_register_shash(&sum), 0);
    }
    ~registered_hashes()
    {
        crypto_unregister_shash(&sum);
        crypto_unregister_shash(&mac);
        crypto_unregister_shash(&nz);
        crypto_unregister_shash(&bo);
    }
};

// The default of 32 bytes is the length of a SHA-256 digest.
std::string hexd(const u8 *p, size_t n = 32) { return hex(p, n); }

} // namespace

// Updates of 10 and 50 bytes stay in the buffer (60 bytes, no call); 4 more make one 64-byte
// update call, unless the algorithm needs a byte for its final, which keeps them buffered.
TEST_F(hash_kinds, block_only_updates_are_buffered_until_a_whole_block)
{
    run([] {
        registered_hashes h;
        std::vector<u8> m = message(64, 1);
        for (bool nonzero : {false, true}) {
            crypto_shash *tfm = crypto_alloc_shash(nonzero ? "sha256nz" : "sha256", 0, 0);
            ASSERT_FALSE(IS_ERR(tfm));
            desc_buf d(tfm);
            unsigned ds = crypto_shash_descsize(tfm);
            // 64 bytes of buffer and one byte that counts them, added to the algorithm's own
            // state.
            EXPECT_EQ(ds, sizeof(sha_core) + 65) << "the buffer and its length byte";
            ASSERT_EQ(crypto_shash_init(d.desc), 0);
            // The record is shared by all the test algorithms and outlives a loop pass, so it is
            // emptied before the updates whose calls are checked.
            update_lengths.clear();
            ASSERT_EQ(crypto_shash_update(d.desc, m.data(), 10), 0);
            ASSERT_EQ(crypto_shash_update(d.desc, m.data() + 10, 50), 0);
            EXPECT_TRUE(update_lengths.empty());
            // 10 + 50 = 60 bytes are waiting, short of the 64 that would make a block.
            EXPECT_EQ(d.ctx()[ds - 1], 60);
            ASSERT_EQ(crypto_shash_update(d.desc, m.data() + 60, 4), 0);
            if (nonzero) {
                EXPECT_TRUE(update_lengths.empty()) << "a held-back byte keeps the full block buffered";
                // The buffer is full but unhashed: passing the block on now would leave the final
                // with no byte at all if no more data came.
                EXPECT_EQ(d.ctx()[ds - 1], 64);
            } else {
                // The algorithm saw one call with the joined block, not the three lengths the
                // caller used, and the count went back to zero.
                EXPECT_EQ(update_lengths, (std::vector<unsigned>{64}));
                EXPECT_EQ(d.ctx()[ds - 1], 0);
            }
            u8 out[32];
            // Both variants must reach the same digest, although one has an empty buffer here and
            // the other a full block.
            ASSERT_EQ(crypto_shash_final(d.desc, out), 0);
            EXPECT_EQ(hexd(out), py_sha256(m)) << nonzero;
            crypto_free_shash(tfm);
        }
    });
}

// The export after 10 bytes: the core state, the buffer starting with the data, the length
// byte 10.  A fresh descriptor that imports it finishes to the whole message's digest; a
// length byte beyond the buffer is refused and changes nothing.
TEST_F(hash_kinds, a_block_only_export_carries_the_buffer_and_finishes_in_a_fresh_descriptor)
{
    run([] {
        registered_hashes h;
        std::vector<u8> m = message(150, 2);
        crypto_shash *tfm = crypto_alloc_shash("sha256", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm));
        // The exported state has the same layout as the descriptor's context: core, buffer, length
        // byte.
        unsigned ss = crypto_shash_statesize(tfm);
        EXPECT_EQ(ss, sizeof(sha_core) + 65);
        desc_buf a(tfm), b(tfm);
        ASSERT_EQ(crypto_shash_init(a.desc), 0);
        ASSERT_EQ(crypto_shash_update(a.desc, m.data(), 10), 0);
        std::vector<u8> state(ss);
        ASSERT_EQ(crypto_shash_export(a.desc, state.data()), 0);
        // Ten bytes do not fill a block, so the algorithm's update has not run and the exported
        // core must still equal a newly initialised one.
        sha_core fresh;
        sha_core_init(&fresh);
        EXPECT_EQ(std::memcmp(state.data(), &fresh, sizeof fresh), 0) << "nothing hashed yet";
        EXPECT_EQ(std::memcmp(state.data() + sizeof(sha_core), m.data(), 10), 0);
        EXPECT_EQ(state[ss - 1], 10);
        std::vector<u8> core(sizeof(sha_core));
        // The core export leaves out the buffer and its count, so the ten bytes waiting in the
        // descriptor do not appear in it; sizeof(sha_core) bytes are enough for the result.
        ASSERT_EQ(crypto_shash_export_core(a.desc, core.data()), 0);
        EXPECT_EQ(std::memcmp(core.data(), &fresh, sizeof fresh), 0);

        // No init comes first: the import alone makes the descriptor ready. The remaining 140
        // bytes then complete the 150, which works only if the ten buffered ones came along with
        // the state.
        ASSERT_EQ(crypto_shash_import(b.desc, state.data()), 0);
        u8 out[32];
        ASSERT_EQ(crypto_shash_finup(b.desc, m.data() + 10, 140, out), 0);
        EXPECT_EQ(hexd(out), py_sha256(m));

        std::vector<u8> bad = state;
        // One more than the 64 bytes the buffer holds; accepting it would let later code count
        // bytes beyond the buffer.
        bad[ss - 1] = 65;
        ASSERT_EQ(crypto_shash_init(b.desc), 0);
        // Gives the descriptor contents that differ from the state to be imported (3 buffered
        // bytes against 10), so that a partial import before the refusal would show in the
        // comparison.
        ASSERT_EQ(crypto_shash_update(b.desc, m.data(), 3), 0);
        std::vector<u8> before(b.ctx(), b.ctx() + crypto_shash_descsize(tfm));
        EXPECT_EQ(crypto_shash_import(b.desc, bad.data()), -EOVERFLOW);
        EXPECT_EQ(std::vector<u8>(b.ctx(), b.ctx() + crypto_shash_descsize(tfm)), before) << "unchanged";
        // The boundary value. 64 is a state that really occurs, since an algorithm that holds back
        // a byte keeps a full block buffered.
        bad[ss - 1] = 64;
        EXPECT_EQ(crypto_shash_import(b.desc, bad.data()), 0) << "a full block may be buffered";
        crypto_free_shash(tfm);
    });
}

TEST_F(hash_kinds, a_keyed_hash_needs_its_key_and_a_keyless_one_takes_none)
{
    run([] {
        registered_hashes h;
        std::vector<u8> m = message(77, 3), key = message(20, 4);
        crypto_shash *mac = crypto_alloc_shash("hmac(sha256)", 0, 0);
        ASSERT_FALSE(IS_ERR(mac));
        desc_buf d(mac);
        u8 out[32];
        // Until a key is set, every way in is refused with the same error: the one-call digest,
        // the init, and the digest that takes the handle without a descriptor.
        EXPECT_EQ(crypto_shash_digest(d.desc, m.data(), unsigned(m.size()), out), -ENOKEY);
        EXPECT_EQ(crypto_shash_init(d.desc), -ENOKEY);
        EXPECT_EQ(crypto_shash_tfm_digest(mac, m.data(), unsigned(m.size()), out), -ENOKEY);
        // An empty key is refused, and the handle must go on asking for one; the digest that
        // follows proves that the failed call did not clear the mark.
        EXPECT_EQ(crypto_shash_setkey(mac, key.data(), 0), -EINVAL);
        EXPECT_EQ(crypto_shash_digest(d.desc, m.data(), unsigned(m.size()), out), -ENOKEY) << "after a failed setkey";
        ASSERT_EQ(crypto_shash_setkey(mac, key.data(), unsigned(key.size())), 0);
        ASSERT_EQ(crypto_shash_digest(d.desc, m.data(), unsigned(m.size()), out), 0);
        // The same key goes to python's hmac, so this compares the keyed construction and not just
        // a plain hash.
        EXPECT_EQ(hexd(out), python_digests("hmac.new(k,d,\"sha256\").hexdigest()", {m}, key)[0]);
        EXPECT_TRUE(crypto_shash_alg_has_setkey(crypto_shash_alg(mac)));
        // A clone has the same key.
        crypto_shash *clone = crypto_clone_shash(mac);
        ASSERT_FALSE(IS_ERR(clone));
        EXPECT_NE(clone, mac);
        u8 out2[32];
        // No setkey is made on the clone, so success shows that the key was carried over, and the
        // equal digest that it is the same key.
        ASSERT_EQ(crypto_shash_tfm_digest(clone, m.data(), unsigned(m.size()), out2), 0);
        EXPECT_EQ(hexd(out2), hexd(out));
        crypto_free_shash(clone);
        crypto_free_shash(mac);

        crypto_shash *plain = crypto_alloc_shash("sha256", 0, 0);
        ASSERT_FALSE(IS_ERR(plain));
        EXPECT_FALSE(crypto_shash_alg_has_setkey(crypto_shash_alg(plain)));
        // Refused because the algorithm has no setkey, which must not leave the handle marked as
        // needing a key; the digest after it checks that.
        EXPECT_EQ(crypto_shash_setkey(plain, key.data(), unsigned(key.size())), -ENOSYS);
        ASSERT_EQ(crypto_shash_tfm_digest(plain, m.data(), unsigned(m.size()), out), 0) << "still usable";
        EXPECT_EQ(hexd(out), py_sha256(m));
        // Cloning a keyless handle shares it.
        EXPECT_EQ(refcount_read(&crypto_shash_tfm(plain)->refcnt), 1u);
        EXPECT_EQ(crypto_clone_shash(plain), plain);
        EXPECT_EQ(refcount_read(&crypto_shash_tfm(plain)->refcnt), 2u);
        // Two references are held, one from the allocation and one from the clone, and each free
        // drops one. A single free would leave the algorithm in use when it is unregistered.
        crypto_free_shash(plain);
        crypto_free_shash(plain);
    });
}

TEST_F(hash_kinds, registrations_breaking_the_limits_are_refused)
{
    run([] {
        // Each case breaks one field of an algorithm that otherwise registers. The two size cases
        // count on the 65 bytes the interface adds for block-only hashes: a descsize of 393 - 64 =
        // 329 becomes 394, one above the limit, and a statesize of 345 - 64 = 281 becomes 346.
        struct {
            const char *what;
            void (*spoil)(shash_alg *);
        } shash_cases[] = {
            {"digest above 64", [](shash_alg *a) { a->halg.digestsize = 65; }},
            {"an alignment mask", [](shash_alg *a) { a->halg.base.cra_alignmask = 3; }},
            {"export without import", [](shash_alg *a) { a->import_state = nullptr; }},
            {"descriptor above 393", [](shash_alg *a) { a->descsize = 393 - 64; }},
            {"state above 345", [](shash_alg *a) { a->halg.statesize = 345 - 64; }},
            {"no update", [](shash_alg *a) { a->update = nullptr; }},
        };
        for (auto &c : shash_cases) {
            // Built anew in each pass, so that a fault set by one case cannot cause the refusal of
            // the next.
            shash_alg a = block_only_sha256("badhash", "badhash-x", 0, 0);
            c.spoil(&a);
            EXPECT_EQ(crypto_register_shash(&a), -EINVAL) << c.what;
            // A refused registration must also leave no entry behind, because the structure is a
            // local that is gone after this pass.
            EXPECT_FALSE(listed("badhash-x")) << c.what;
        }
        // The base here is a synchronous, block-only native ahash. The request size is bounded on
        // both sides: 8 is too small to hold the state, and 490 is one above the limit for
        // synchronous algorithms.
        struct {
            const char *what;
            void (*spoil)(ahash_alg *);
        } ahash_cases[] = {
            {"no state size", [](ahash_alg *a) { a->halg.statesize = 0; }},
            {"request smaller than the state", [](ahash_alg *a) { a->halg.base.cra_reqsize = 8; }},
            {"synchronous request above 489", [](ahash_alg *a) { a->halg.base.cra_reqsize = 490; }},
            {"fallback both needed and forbidden",
             [](ahash_alg *a) { a->halg.base.cra_flags |= CRYPTO_ALG_NEED_FALLBACK | CRYPTO_ALG_NO_FALLBACK; }},
            {"block-only without finup", [](ahash_alg *a) { a->finup = nullptr; }},
            {"block-only taking plain addresses", [](ahash_alg *a) { a->halg.base.cra_flags |= CRYPTO_ALG_REQ_VIRT; }},
            {"digest above 64", [](ahash_alg *a) { a->halg.digestsize = 65; }},
        };
        for (auto &c : ahash_cases) {
            ahash_alg a = native_sha256("badhash-x", 0, false);
            c.spoil(&a);
            EXPECT_EQ(crypto_register_ahash(&a), -EINVAL) << c.what;
            EXPECT_FALSE(listed("badhash-x")) << c.what;
        }
    });
}

namespace {

// digest is the one-call form, whole is init and finup with all the data in the finup, and pieces
// puts updates between the two.
enum class feed { digest, whole, pieces };

// The digest of m through an ahash handle, by scatterlist or plain memory, as one digest call
// or init/update/finup (pieces of 1, 63, 64 and 65 bytes, then the rest).
std::string ahash_digest(crypto_ahash *tfm, const std::vector<u8> &m, bool virt, feed how)
{
    // The helper returns a string, so it cannot use ASSERT; errors are collected in err and
    // reported at the end.
    ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
    EXPECT_NE(req, nullptr);
    crypto_wait wait;
    crypto_init_wait(&wait);
    // An asynchronous algorithm reports its end through this callback, and crypto_wait_req sleeps
    // until then. A synchronous one returns its result at once, so the same code serves both.
    ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, crypto_req_done, &wait);
    u8 out[32] = {};
    sg_message sgm(m);
    // Points the request at n bytes of the message from offset at. It may be called again only
    // when the previous operation has completed, since it overwrites the source of the same
    // request.
    auto set = [&](size_t at, size_t n, scatterlist *tmp) {
        if (virt) {
            ahash_request_set_virt(req, m.data() + at, out, unsigned(n));
        } else {
            // Gives a list that starts at bytes into the message. When that falls inside an entry,
            // the head of the list is built in tmp, so tmp must live until the operation completes
            // and is therefore declared outside the lambda.
            scatterlist *src = scatterwalk_ffwd(tmp, sgm.sg, unsigned(at));
            ahash_request_set_crypt(req, src, out, unsigned(n));
        }
    };
    scatterlist tmp[2];
    int err;
    if (how == feed::digest) {
        set(0, m.size(), tmp);
        err = crypto_wait_req(crypto_ahash_digest(req), &wait);
    } else {
        err = crypto_wait_req(crypto_ahash_init(req), &wait);
        size_t at = 0;
        // The running totals are 1, 64, 128 and 193, so the updates leave a partial block,
        // complete it, add a whole one and spill one byte over. With 1000 bytes the finup gets the
        // last 807; with 128 it gets none.
        if (how == feed::pieces)
            for (size_t n : {1, 63, 64, 65}) {
                // Stops at the first piece that does not fit: a 55-byte message gets the one-byte
                // update, and its other 54 bytes go to the finup.
                if (at + n > m.size())
                    break;
                set(at, n, tmp);
                // The first error is kept and later operations are skipped, so a failure is not
                // hidden by a later success.
                err = err ? err : crypto_wait_req(crypto_ahash_update(req), &wait);
                at += n;
            }
        set(at, m.size() - at, tmp);
        err = err ? err : crypto_wait_req(crypto_ahash_finup(req), &wait);
    }
    ahash_request_free(req);
    EXPECT_EQ(err, 0);
    return hexd(out);
}

} // namespace

// Every ahash form gives hashlib's digest, over three-entry scatterlists and plain memory, in
// one call and in pieces; the native ones take plain memory through their fallback.
TEST_F(hash_kinds, ahash_digests_over_lists_and_plain_memory_equal_python)
{
    run([] {
        registered_hashes h;
        // The numbers are priorities, above and below the 100 of the block-only shash, and the
        // last argument selects asynchronous completion.
        ahash_alg sync_native = native_sha256("sha256-native", 200, false);
        ahash_alg async_native = native_sha256("sha256-async", 50, true);
        ASSERT_EQ(crypto_register_ahash(&sync_native), 0);
        ASSERT_EQ(crypto_register_ahash(&async_native), 0);
        std::vector<std::vector<u8>> msgs;
        for (size_t len : {0, 1, 3, 55, 56, 64, 65, 127, 128, 200, 1000, 5000})
            msgs.push_back(message(len, uint32_t(len) + 20));
        // One call computes all the digests, in the order of msgs. The lengths sit around
        // SHA-256's edges: 55 bytes still pad into one block (55 + 1 + 8 = 64), while 56 need a
        // second.
        auto want = python_digests("hashlib.sha256(d).hexdigest()", msgs);
        ASSERT_EQ(want.size(), msgs.size());
        // Driver names pick the exact implementation, where "sha256" would give the one with the
        // highest priority each time.
        for (const char *driver : {"sha256-blockonly", "sha256-native", "sha256-async"}) {
            crypto_ahash *tfm = crypto_alloc_ahash(driver, 0, 0);
            ASSERT_FALSE(IS_ERR(tfm)) << driver;
            EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_ahash_tfm(tfm)), driver);
            // strcmp returns nonzero for different names, so this is true for the two native
            // drivers.
            bool native = std::strcmp(driver, "sha256-blockonly");
            EXPECT_EQ(tfm->using_shash, !native);
            if (native) {
                // 393 is also the descriptor limit in the registration test, so a request has room
                // for the largest shash descriptor that may be registered.
                EXPECT_GE(crypto_ahash_reqsize(tfm), 393u);
                // For sha256-async this also shows that priority alone does not decide:
                // sha256-native is registered with 200 against 100 and still is not taken as the
                // fallback.
                EXPECT_STREQ(crypto_tfm_alg_driver_name(tfm->base.fb), "sha256-blockonly") << "the fallback";
            }
            for (size_t i = 0; i < msgs.size(); i++)
                for (bool virt : {false, true})
                    for (feed how : {feed::digest, feed::whole, feed::pieces})
                        EXPECT_EQ(ahash_digest(tfm, msgs[i], virt, how), want[i])
                            << driver << " len " << msgs[i].size() << " virt " << virt << " feed " << int(how);
            u8 out[32];
            // Hashes plain memory without a request of the caller's own. Entry 8 is the 128-byte
            // message, exactly two blocks.
            ASSERT_EQ(crypto_hash_digest(tfm, msgs[8].data(), unsigned(msgs[8].size()), out), 0) << driver;
            EXPECT_EQ(hexd(out), want[8]);
            crypto_free_ahash(tfm);
        }
        // Equal digests would also come from a path that never went asynchronous, so the counter
        // is checked as well.
        EXPECT_GT(async_started, 0) << "the asynchronous algorithm ran";
        crypto_unregister_ahash(&async_native);
        crypto_unregister_ahash(&sync_native);
    });
}

// Bytes buffered in a native request survive a plain-address update, which runs on the
// fallback with the whole state moved there and back.
TEST_F(hash_kinds, plain_and_list_updates_mix_on_a_native_handle)
{
    run([] {
        registered_hashes h;
        ahash_alg native = native_sha256("sha256-native", 200, false);
        ASSERT_EQ(crypto_register_ahash(&native), 0);
        std::vector<u8> m = message(300, 30);
        // The native algorithm wins this lookup by its priority, 200 against 100.
        crypto_ahash *tfm = crypto_alloc_ahash("sha256", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm));
        ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
        // No callback is needed: the algorithm is synchronous, so the return values below are
        // final.
        ahash_request_set_callback(req, 0, nullptr, nullptr);
        u8 out[32];
        sg_message sgm(m);
        scatterlist tmp[2];
        ASSERT_EQ(crypto_ahash_init(req), 0);
        // Gives pieces of 10, 80, 10, 70 and 130 bytes, by list and by plain address in turn. The
        // totals of 10, 90, 100, 170 and 300 are not multiples of 64, so every change of path
        // happens with a partial block in the buffer.
        size_t cuts[] = {0, 10, 90, 100, 170, 300};
        for (int i = 0; i + 1 < 6; i++) {
            size_t at = cuts[i], n = cuts[i + 1] - cuts[i];
            if (i % 2)
                ahash_request_set_virt(req, m.data() + at, out, unsigned(n));
            else
                ahash_request_set_crypt(req, scatterwalk_ffwd(tmp, sgm.sg, unsigned(at)), out, unsigned(n));
            ASSERT_EQ(crypto_ahash_update(req), 0) << i;
        }
        // Adds no data: the digest has to come from what the request already holds, including the
        // 44 bytes past the fourth block (300 - 256).
        ahash_request_set_virt(req, nullptr, out, 0);
        ASSERT_EQ(crypto_ahash_finup(req), 0);
        EXPECT_EQ(hexd(out), py_sha256(m));
        ahash_request_free(req);
        crypto_free_ahash(tfm);
        crypto_unregister_ahash(&native);
    });
}

TEST_F(hash_kinds, ahash_edge_cases)
{
    run([] {
        registered_hashes h;
        ahash_alg async_native = native_sha256("sha256-async", 300, true);
        ahash_alg nofb = native_sha256("sha256-nofb", 10, false);
        // The flag has to be set before registration. With it the algorithm can be allocated, but
        // it has nothing to hand plain addresses to.
        nofb.halg.base.cra_flags |= CRYPTO_ALG_NO_FALLBACK;
        ASSERT_EQ(crypto_register_ahash(&async_native), 0);
        ASSERT_EQ(crypto_register_ahash(&nofb), 0);
        u8 out[32];
        // An empty finup gives the empty message's digest, on every form.
        for (const char *driver : {"sha256-blockonly", "sha256-async"}) {
            crypto_ahash *tfm = crypto_alloc_ahash(driver, 0, 0);
            ASSERT_FALSE(IS_ERR(tfm));
            ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
            crypto_wait wait;
            crypto_init_wait(&wait);
            ahash_request_set_callback(req, 0, crypto_req_done, &wait);
            // A null source is allowed here because the length is zero.
            ahash_request_set_crypt(req, nullptr, out, 0);
            ASSERT_EQ(crypto_wait_req(crypto_ahash_init(req), &wait), 0);
            ASSERT_EQ(crypto_wait_req(crypto_ahash_finup(req), &wait), 0);
            EXPECT_EQ(hexd(out), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855") << driver;
            // A request marked as living on the stack is refused by an asynchronous algorithm.
            if (!tfm->using_shash) {
                // An asynchronous operation can outlive the caller's frame, so a request on the
                // stack could be written after it is gone. The mark is set by hand on a heap
                // request, and all four entry points must check it.
                req->base.flags |= CRYPTO_TFM_REQ_ON_STACK;
                EXPECT_EQ(crypto_ahash_init(req), -EAGAIN);
                EXPECT_EQ(crypto_ahash_update(req), -EAGAIN);
                EXPECT_EQ(crypto_ahash_finup(req), -EAGAIN);
                EXPECT_EQ(crypto_ahash_digest(req), -EAGAIN);
                // Cleared again so that the same request can be used for the export and import
                // below.
                req->base.flags &= ~CRYPTO_TFM_REQ_ON_STACK;
                // An imported state with a bad length byte.
                std::vector<u8> state(crypto_ahash_statesize(tfm));
                ASSERT_EQ(crypto_ahash_export(req, state.data()), 0);
                // The last byte of the state counts the buffered bytes, as in the shash export,
                // and the same limit of 64 applies. The rest is a real export, so the count alone
                // causes the refusal.
                state.back() = 65;
                EXPECT_EQ(crypto_ahash_import(req, state.data()), -EOVERFLOW);
            }
            ahash_request_free(req);
            crypto_free_ahash(tfm);
        }
        // Without a fallback, plain addresses cannot be served.
        crypto_ahash *tfm = crypto_alloc_ahash("sha256-nofb", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm));
        ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
        std::vector<u8> m = message(10, 5);
        ahash_request_set_virt(req, m.data(), out, 10);
        EXPECT_EQ(crypto_ahash_digest(req), -ENOSYS);
        ahash_request_free(req);
        // Cloning a keyless ahash shares the handle.
        EXPECT_EQ(crypto_clone_ahash(tfm), tfm);
        EXPECT_EQ(refcount_read(&crypto_ahash_tfm(tfm)->refcnt), 2u);
        // One free for the allocation and one for the clone, which returned the same handle with a
        // second reference.
        crypto_free_ahash(tfm);
        crypto_free_ahash(tfm);

        // An ahash over a keyed shash follows the shash's key mark.
        crypto_ahash *mac = crypto_alloc_ahash("hmac(sha256)", 0, 0);
        ASSERT_FALSE(IS_ERR(mac));
        // The mark is read from the ahash handle although the key belongs to the shash below it,
        // so each setkey, failed or not, must leave the two in agreement.
        EXPECT_TRUE(crypto_ahash_get_flags(mac) & CRYPTO_TFM_NEED_KEY);
        EXPECT_EQ(crypto_ahash_setkey(mac, m.data(), 0), -EINVAL);
        EXPECT_TRUE(crypto_ahash_get_flags(mac) & CRYPTO_TFM_NEED_KEY);
        // The ten bytes of m serve as the key here and as the message below, which is why m is
        // passed twice to python.
        EXPECT_EQ(crypto_ahash_setkey(mac, m.data(), 10), 0);
        EXPECT_FALSE(crypto_ahash_get_flags(mac) & CRYPTO_TFM_NEED_KEY);
        crypto_ahash *mclone = crypto_clone_ahash(mac);
        ASSERT_FALSE(IS_ERR(mclone));
        EXPECT_NE(mclone, mac);
        u8 a[32], b[32];
        // The clone is a handle of its own that was given no key directly; equal digests show that
        // it took over the original's.
        ASSERT_EQ(crypto_hash_digest(mac, m.data(), 10, a), 0);
        ASSERT_EQ(crypto_hash_digest(mclone, m.data(), 10, b), 0);
        EXPECT_EQ(hexd(a), hexd(b));
        EXPECT_EQ(hexd(a), python_digests("hmac.new(k,d,\"sha256\").hexdigest()", {m}, m)[0]);
        crypto_free_ahash(mclone);
        crypto_free_ahash(mac);
        crypto_unregister_ahash(&nofb);
        crypto_unregister_ahash(&async_native);
    });
}

// The walk over a request's source never crosses a page and takes at most a page at a time.
TEST_F(hash_kinds, the_source_walk_cuts_entries_at_page_boundaries)
{
    run([] {
        // Order 2 gives four adjacent pages, so one entry can run across page boundaries and pg +
        // 3 is the last page.
        page *pg = alloc_pages(GFP_KERNEL, 2);
        scatterlist sg[3];
        sg_init_table(sg, 3);
        // 5000 bytes from offset 4000 cover bytes 4000 to 9000 of the block, over three pages. The
        // empty entry after it must be skipped without yielding a segment.
        sg_set_page(&sg[0], pg, 5000, 4000);
        sg_set_page(&sg[1], pg, 0, 0);
        sg_set_page(&sg[2], pg + 3, 100, 10);
        // A bare request without a handle is enough, because the walk is driven by the source and
        // length set below; the zero fill leaves its other fields clear.
        alignas(32) u8 reqmem[sizeof(ahash_request) + 64] = {};
        auto *req = reinterpret_cast<ahash_request *>(reqmem);
        // 5050 is less than the 5100 bytes in the list, so the walk must stop by the request's
        // length, 50 bytes into the last entry.
        ahash_request_set_crypt(req, sg, nullptr, 5050);
        crypto_hash_walk walk;
        std::vector<int> segs;
        std::vector<const u8 *> at;
        // Each call to done closes the current segment and returns the length of the next, or 0 at
        // the end, so walk.data has to be read before it.
        for (int n = crypto_hash_walk_first(req, &walk); n > 0; n = crypto_hash_walk_done(&walk, 0)) {
            segs.push_back(n);
            at.push_back(walk.data);
        }
        // 4096 - 4000 = 96 bytes to the first boundary, one full page of 4096, then 9000 - 8192 =
        // 808, and 50 from the last entry: 5050 in all.
        EXPECT_EQ(segs, (std::vector<int>{96, 4096, 808, 50}));
        auto *base = static_cast<const u8 *>(page_address(pg));
        EXPECT_EQ(at[0], base + 4000);
        EXPECT_EQ(at[1], base + 4096);
        EXPECT_EQ(at[2], base + 8192);
        EXPECT_EQ(at[3], base + 3 * 4096 + 10);
        // An error from the caller comes back unchanged, so a hash loop can pass its own result in
        // and return what it gets.
        EXPECT_EQ(crypto_hash_walk_done(&walk, -EIO), -EIO);
        __free_pages(pg, 2);
    });
}

// /proc/crypto byte for byte: a larval (a lookup waiting on it), an shash, an ahash and a cipher.
TEST_F(hash_kinds, proc_crypto_lists_every_entry_newest_first)
{
    run([] {
        // Registers its own algorithms instead of registered_hashes, since the text is compared as
        // a whole and any further entry would break it.
        crypto_alg cipher = toy_cipher("toyp", "toyp-generic", 5);
        shash_alg bo = block_only_sha256("sha256", "sha256-blockonly", 100, 0);
        ahash_alg async_native = native_sha256("sha256-async", 50, true);
        ASSERT_EQ(crypto_register_alg(&cipher), 0);
        ASSERT_EQ(crypto_register_shash(&bo), 0);
        ASSERT_EQ(crypto_register_ahash(&async_native), 0);

        // Stopping the chain claims the request for "pending", so the lookup waits for an
        // algorithm that nobody registers. This keeps the larval in the list while it is read.
        static notifier_block taker = {[](notifier_block *, unsigned long, void *) { return notifier_stop; }, nullptr, 0};
        crypto_register_notifier(&taker);
        // Static, because the thread function is a plain function pointer and its lambda can
        // capture nothing. It is reset separately since a static keeps its value if the test runs
        // again.
        static bool done;
        done = false;
        // The lookup blocks until it times out, so it needs a thread of its own while this one
        // reads the list.
        task_struct *t = kthread_create(
            [](void *) {
                crypto_shash *s = crypto_alloc_shash("pending", 0, 0);
                EXPECT_EQ(PTR_ERR(s), -ETIMEDOUT);
                done = true;
                return 0;
            },
            nullptr, "pending");
        wake_up_process(t);
        // The larval has an empty driver name, so this waits until the lookup has put it in the
        // list. Reading earlier could miss the first entry.
        while (!listed(""))
            schedule_timeout_uninterruptible(1);

        file f = {};
        ASSERT_EQ(seq_open(&f, &crypto_seq_ops), 0);
        loff_t pos = 0;
        std::string text;
        // Reads of 100 bytes are shorter than an entry, so the sequence has to resume in the
        // middle of one at pos without losing or repeating text. An empty read marks the end.
        for (std::string part; !(part = test_seq::pread(&f, 100, &pos)).empty();)
            text += part;
        seq_release(nullptr, &f);
        // The order is the reverse of registration, with the larval first because the lookup began
        // last. The priorities are the 50, 100 and 5 given above, and the async line appears for
        // the ahash alone.
        const char *want = "name         : pending\n"
                           "driver       : \n"
                           "module       : kernel\n"
                           "priority     : -1\n"
                           "refcnt       : 2\n"
                           "selftest     : unknown\n"
                           "internal     : no\n"
                           "type         : larval\n"
                           "flags        : 0x1e\n"
                           "\n"
                           "name         : sha256\n"
                           "driver       : sha256-async\n"
                           "module       : kernel\n"
                           "priority     : 50\n"
                           "refcnt       : 1\n"
                           "selftest     : passed\n"
                           "internal     : no\n"
                           "type         : ahash\n"
                           "async        : yes\n"
                           "blocksize    : 64\n"
                           "digestsize   : 32\n"
                           "\n"
                           "name         : sha256\n"
                           "driver       : sha256-blockonly\n"
                           "module       : kernel\n"
                           "priority     : 100\n"
                           "refcnt       : 1\n"
                           "selftest     : passed\n"
                           "internal     : no\n"
                           "type         : shash\n"
                           "blocksize    : 64\n"
                           "digestsize   : 32\n"
                           "\n"
                           "name         : toyp\n"
                           "driver       : toyp-generic\n"
                           "module       : kernel\n"
                           "priority     : 5\n"
                           "refcnt       : 1\n"
                           "selftest     : passed\n"
                           "internal     : no\n"
                           "type         : cipher\n"
                           "blocksize    : 16\n"
                           "min keysize  : 16\n"
                           "max keysize  : 32\n"
                           "\n";
        EXPECT_EQ(text, want);
        // The thread must have finished its lookup before the notifier and the algorithms are
        // taken away.
        while (!done)
            schedule_timeout_uninterruptible(100);
        crypto_unregister_notifier(&taker);
        crypto_unregister_ahash(&async_native);
        crypto_unregister_shash(&bo);
        crypto_unregister_alg(&cipher);
    });
}
