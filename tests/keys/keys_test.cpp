// The key retention service on the booted hosted kernel: keys from the real "key_jar" cache,
// keyrings over the real associative array, the collector on the real system work queue and
// grace periods.  Bodies run as process 1 (tests/shared/wq_env.h) so they may sleep.
#include <gtest/gtest.h>

#include "drivers/char/random_state.h"
#include "security/keys/internal.h"
#include "shared/chacha20_oracle.h"
#include "shared/kernel_boot.h"
#include "shared/wq_env.h"

#include <set>
#include <string>
#include <vector>

#include <vorel/clocksource.h>
#include <vorel/cred.h>
#include <vorel/delay.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/key-type.h>
#include <vorel/key.h>
#include <vorel/rcupdate.h>
#include <vorel/timekeeping.h>

using namespace vorel;

namespace {

// A non-root owner, so these keys are charged to a user record of their own and leave
// root_key_user's counts alone. The quota test takes TEST_UID + 1 instead, because it checks
// absolute counts and needs a record that holds no other test's keys.
constexpr kuid_t TEST_UID = 5001;

// Runs body as process 1 with credentials whose file-system ids are uid/gid.
template <typename F> void run_as(kuid_t uid, F body)
{
    // A failed ASSERT in body returns from body alone, so the credentials are still put back
    // afterwards.
    wq_test::run([&] {
        // The ids are changed in a private copy before it is installed, so the credentials in use
        // are not edited in place. At the end the order matters: revert first, then drop the
        // reference, so that the task is no longer running on c when c may be freed.
        cred *c = prepare_creds();
        ASSERT_NE(c, nullptr);
        c->fsuid = c->uid = c->euid = uid;
        c->fsgid = c->gid = c->egid = uid;
        const cred *old = override_creds(c);
        body();
        revert_creds(old);
        put_cred(c);
    });
}

// Lets the collector finish what it was asked to do.
void settle_gc()
{
    // One flush is not enough, since freeing a key takes both a collector pass and a grace period,
    // and work may be queued again while either is under way. Each round waits for the pass and
    // then for the RCU readers; the last flush covers a pass queued during the final grace period.
    for (int i = 0; i < 4; i++) {
        flush_work(&key_gc_work);
        synchronize_rcu();
    }
    flush_work(&key_gc_work);
}

key *new_ring(const char *desc, kuid_t uid = TEST_UID, unsigned long flags = 0)
{
    // The null arguments mean no link restriction and no destination keyring. On failure the error
    // pointer is still returned after the expectation is recorded.
    key *k = keyring_alloc(desc, uid, uid, current_cred(), KEY_POS_ALL | KEY_USR_ALL, flags, nullptr, nullptr);
    EXPECT_FALSE(IS_ERR(k)) << PTR_ERR(k);
    return k;
}

// A "user" key of uid holding data, linked into ring when one is given.
key *new_user_key(const char *desc, const std::string &data, key *ring = nullptr, kuid_t uid = TEST_UID,
                  unsigned long flags = 0)
{
    // key_alloc makes a key that has no payload yet and charges its description to the quota. The
    // payload is charged separately by the instantiation below, so either step can fail with
    // -EDQUOT.
    key *k = key_alloc(&key_type_user, desc, uid, uid, current_cred(), KEY_POS_ALL | KEY_USR_ALL, flags, nullptr);
    if (IS_ERR(k))
        return k;
    // Instantiating and linking are one call. The link's reference is separate from the caller's,
    // so callers put the key even when ring holds it.
    int ret = key_instantiate_and_link(k, data.data(), data.size(), ring, nullptr);
    // The half-made key is put here, which also gives back its quota charge. The caller therefore
    // gets either a key it must put or an error pointer it must not.
    if (ret < 0) {
        key_put(k);
        return ERR_PTR<key>(ret);
    }
    return k;
}

key_user_record *record(kuid_t uid)
{
    // The reference is dropped before the pointer is returned, so callers may use the record only
    // while uid still has a key, and must look it up again after the last one is collected.
    key_user_record *u = key_user_lookup(uid);
    key_user_put(u); // the keys keep it alive; the test only reads it
    return u;
}

// Returns the serial of the key found or a negative errno. Serials start at 3, so one long can
// carry both without confusion. The ring is passed as possessed, which makes the KEY_POS_*
// permissions count in the search.
long search(key *ring, key_type *type, const char *desc, bool recurse = true)
{
    key_ref_t r = keyring_search(make_key_ref(ring, true), type, desc, recurse);
    if (IS_ERR(r))
        return PTR_ERR(r);
    long serial = key_ref_to_ptr(r)->serial;
    key_ref_put(r);
    return serial;
}

} // namespace

TEST(keys, start_up_registers_the_four_types_and_the_root_record)
{
    wq_test::run([] {
        const char *names[] = {"keyring", ".dead", "user", "logon"};
        for (const char *n : names) {
            key_type *t = key_type_lookup(n);
            ASSERT_FALSE(IS_ERR(t)) << n;
            EXPECT_STREQ(t->name, n);
            // A successful lookup has to be paired with key_type_put; a failed one, as for
            // "asymmetric" below, leaves nothing to release.
            key_type_put(t);
        }
        EXPECT_EQ(PTR_ERR(key_type_lookup("asymmetric")), -ENOKEY);
        EXPECT_EQ(register_key_type(&key_type_user), -EEXIST);
        EXPECT_EQ(root_key_user.uid, 0u);
        // nkeys counts the user's keys and nikeys the instantiated ones, so equal counts mean that
        // neither of root's two keys is waiting for a payload. Another root-owned key still alive
        // here would break the exact match.
        EXPECT_EQ(atomic_read(&root_key_user.nkeys), 2);
        EXPECT_EQ(atomic_read(&root_key_user.nikeys), 2);
    });
}

TEST(keys, serials_are_never_below_3_and_collisions_walk_the_tree)
{
    run_as(TEST_UID, [] {
        std::set<key_serial_t> seen;
        std::vector<key *> keys;
        for (int i = 0; i < 64; i++) {
            key *k = key_alloc(&key_type_user, "serial", TEST_UID, TEST_UID, current_cred(), KEY_USR_ALL, 0, nullptr);
            ASSERT_FALSE(IS_ERR(k));
            // A serial is a signed 32-bit draw shifted right by one. The largest draw, 0x7fffffff,
            // gives 0x3fffffff, and negative results fall below 3 and are not accepted.
            EXPECT_GE(k->serial, 3);
            EXPECT_LE(k->serial, 0x3fffffff);
            EXPECT_TRUE(seen.insert(k->serial).second);
            keys.push_back(k);
        }
        // Forced proposals: take five keys out and put them back from chosen serials.
        spin_lock(&key_serial_lock);
        // All five nodes must leave the tree before any goes back, since inserting a node that is
        // still linked would corrupt the tree. The lock is held throughout, so no lookup sees the
        // keys missing or half inserted.
        for (int i = 0; i < 5; i++)
            rb_erase(&keys[i]->serial_node, &key_serial_tree);
        key_insert_serial(keys[0], 0x7fffffff);
        key_insert_serial(keys[1], 1000);
        key_insert_serial(keys[2], 1000); // taken: the next free value
        key_insert_serial(keys[3], 1000); // 1000 and 1001 taken
        key_insert_serial(keys[4], 0x7fffffff); // taken and wraps: restarts from 3
        spin_unlock(&key_serial_lock);
        EXPECT_EQ(keys[0]->serial, 0x7fffffff);
        EXPECT_EQ(keys[1]->serial, 1000);
        EXPECT_EQ(keys[2]->serial, 1001);
        EXPECT_EQ(keys[3]->serial, 1002);
        // The exact value is not known: 3 and its successors may belong to other keys. So the
        // checks are just the lower bound and, in the loop below, a difference from the serials
        // that were drawn at random.
        EXPECT_GE(keys[4]->serial, 3);
        for (int i = 5; i < 64; i++)
            EXPECT_NE(keys[4]->serial, keys[i]->serial);
        // Getting the same pointer back for each serial shows that the tree is still in order
        // after the insertions by hand. The extra reference is dropped at once so that the puts
        // below are the final ones.
        for (key *k : keys) {
            key *l = key_lookup(k->serial);
            EXPECT_EQ(l, k);
            key_put(l);
        }
        // Copied now, because the key must not be read once its last reference is gone.
        key_serial_t gone = keys[1]->serial;
        for (key *k : keys)
            key_put(k);
        EXPECT_EQ(PTR_ERR(key_lookup(gone)), -ENOKEY); // a zero count is absent at once
        settle_gc();
        EXPECT_EQ(PTR_ERR(key_lookup(gone)), -ENOKEY);
    });
}

// Serials drawn from the real generator: before readiness every draw comes from the base key,
// so a generator put back to the same key draws the same serial again.  The first draw is
// openssl's ChaCha20 keystream of that key (bytes 32-35, halved); each later key of the same
// draw walks on through the taken serials, and a serial whose key was freed is drawn again.
TEST(keys, serial_collisions_from_the_seeded_random_source_walk_the_tree)
{
    run_as(TEST_UID, [] {
        using namespace random_state;
        u8 seed[CHACHA_KEY_SIZE];
        // The bytes run from 0x40 in steps of 3; the last, at index 31, is 0x40 + 93 = 0x9d, so
        // none wraps.
        for (unsigned i = 0; i < sizeof seed; i++)
            seed[i] = u8(0x40 + 3 * i);
        std::string key_hex;
        for (u8 b : seed) {
            char h[3];
            snprintf(h, sizeof h, "%02x", b);
            key_hex += h;
        }
        // 64 bytes are one ChaCha20 block, returned as 128 hex digits. Byte 32 + i of the
        // keystream therefore starts at digit 64 + 2 * i, which is where the loop below reads.
        std::string stream = oracle::ossl_chacha20(key_hex, 64);
        ASSERT_EQ(stream.size(), 128u) << stream;
        u8 draw[4];
        for (int i = 0; i < 4; i++)
            draw[i] = u8(std::stoi(stream.substr(64 + 2 * i, 2), nullptr, 16));
        s32 raw;
        std::memcpy(&raw, draw, sizeof raw); // the draw in the processor's byte order
        // The shift keeps the sign. A draw of 2001 would give 1000, a draw of 5 would give 2 and
        // be drawn again, and a negative draw stays negative, so the assertion below rejects a
        // seed whose first draw would not be used.
        const key_serial_t expected = raw >> 1;
        ASSERT_GE(expected, 3) << "the seed's first draw is redrawn: choose another seed";

        // The generator's state, put back afterwards.
        u8 saved_key[CHACHA_KEY_SIZE];
        // The base key and the init state are shared by the whole kernel, so they are saved before
        // the first reseed and restored once the last key has been drawn.
        std::memcpy(saved_key, base_crng.key, sizeof saved_key);
        const crng_state_t saved_init = crng_init;
        const bool saved_ready = static_key_enabled(&crng_is_ready);
        // Takes the generator back to before readiness, where draws come from the base key. The
        // static key is switched off only if it is on, and the seed is copied again on each call
        // because a draw does not leave the generator as it was.
        auto reseed = [&] {
            if (static_key_enabled(&crng_is_ready))
                static_key_disable(&crng_is_ready.key);
            crng_init = CRNG_EARLY;
            std::memcpy(base_crng.key, seed, sizeof seed);
        };
        auto alloc = [&] {
            reseed();
            key *k = key_alloc(&key_type_user, "drawn", TEST_UID, TEST_UID, current_cred(), KEY_USR_ALL, 0, nullptr);
            EXPECT_FALSE(IS_ERR(k));
            return k;
        };
        // The declarators are evaluated from left to right, so a draws first and gets the serial
        // itself. b and c draw the same number, find it taken and step to the next free one:
        // expected + 1 and expected + 2.
        key *a = alloc(), *b = alloc(), *c = alloc();
        EXPECT_EQ(a->serial, expected);
        EXPECT_EQ(b->serial, expected + 1);
        EXPECT_EQ(c->serial, expected + 2);
        key_put(b);
        // The put alone does not free the serial, because the node stays in the tree until the
        // collector erases it. Without this wait d would still collide with b and end up at
        // expected + 3.
        settle_gc(); // b leaves the tree
        key *d = alloc();
        EXPECT_EQ(d->serial, expected + 1);
        // expected, + 1 (now d) and + 2 are all taken, so the walk stops at + 3.
        key *e = alloc();
        EXPECT_EQ(e->serial, expected + 3);

        std::memcpy(base_crng.key, saved_key, sizeof saved_key);
        crng_init = saved_init;
        // Readiness is restored only if it was set on entry; reseed has switched it off in the
        // meantime.
        if (saved_ready)
            static_key_enable(&crng_is_ready.key);
        for (key *k : {a, c, d, e})
            key_put(k);
        settle_gc();
    });
}

TEST(keys, key_count_and_byte_quotas_of_a_non_root_user)
{
    run_as(TEST_UID + 1, [] {
        kuid_t uid = TEST_UID + 1;
        std::vector<key *> keys;
        // Fills the key count to its limit of 200 exactly, so the next plain allocation is the
        // first to be refused.
        for (int i = 0; i < 200; i++) {
            key *k = key_alloc(&key_type_user, "q", uid, uid, current_cred(), KEY_USR_ALL, 0, nullptr);
            ASSERT_FALSE(IS_ERR(k)) << i;
            keys.push_back(k);
        }
        key_user_record *u = record(uid);
        EXPECT_EQ(u->qnkeys, 200);
        EXPECT_EQ(u->qnbytes, 400); // "q" and its NUL
        // The refused allocation must leave the count untouched; a charge that was not rolled back
        // would show as 201.
        key *k = key_alloc(&key_type_user, "q", uid, uid, current_cred(), KEY_USR_ALL, 0, nullptr);
        EXPECT_EQ(PTR_ERR(k), -EDQUOT);
        EXPECT_EQ(u->qnkeys, 200);
        k = key_alloc(&key_type_user, "q", uid, uid, current_cred(), KEY_USR_ALL, KEY_ALLOC_QUOTA_OVERRUN, nullptr);
        ASSERT_FALSE(IS_ERR(k));
        EXPECT_EQ(u->qnkeys, 201); // still charged
        EXPECT_TRUE(test_bit(KEY_FLAG_IN_QUOTA, &k->flags));
        keys.push_back(k);
        // A key outside the quota neither adds to the counts nor carries KEY_FLAG_IN_QUOTA. The
        // flag records whether there is a charge to return: 202 keys are put below but only 201
        // were charged, and the count has to end at 0, not -1.
        k = key_alloc(&key_type_user, "q", uid, uid, current_cred(), KEY_USR_ALL, KEY_ALLOC_NOT_IN_QUOTA, nullptr);
        ASSERT_FALSE(IS_ERR(k));
        EXPECT_EQ(u->qnkeys, 201);
        EXPECT_FALSE(test_bit(KEY_FLAG_IN_QUOTA, &k->flags));
        keys.push_back(k);
        for (key *x : keys)
            key_put(x);
        // Checked before settle_gc, while the uncollected keys still hold the record. It also
        // shows that quota comes back without waiting for the collector.
        EXPECT_EQ(u->qnkeys, 0); // returned at the final put
        EXPECT_EQ(u->qnbytes, 0);
        settle_gc();

        // Bytes: description "b" (2 bytes) + payload; 20000 is the limit.
        key *a = new_user_key("b", std::string(19998, 'x'), nullptr, uid);
        ASSERT_FALSE(IS_ERR(a));
        // Looked up afresh, since the old record may have gone with the keys collected above.
        u = record(uid);
        EXPECT_EQ(u->qnbytes, 20000);
        // The description alone would bring the total to 20002, so this fails in key_alloc, before
        // any payload is considered.
        key *b = new_user_key("b", "y", nullptr, uid);
        EXPECT_EQ(PTR_ERR(b), -EDQUOT);
        b = new_user_key("b", "y", nullptr, uid, KEY_ALLOC_QUOTA_OVERRUN);
        // The overrun flag lets the key be made; its payload reservation still counts the limit.
        EXPECT_EQ(PTR_ERR(b), -EDQUOT);
        // The overrun attempt went to 20002 for the description, was refused the payload byte, and
        // had its 2 bytes returned by the put in new_user_key.
        EXPECT_EQ(u->qnbytes, 20000);
        // Past the byte limit the overrun flag still admits a key, and charges it.
        std::string desc30(30, 'd');
        // 30 characters and the NUL cost 31 bytes: refused without the flag, and 20000 + 31 =
        // 20031 with it.
        key *over = key_alloc(&key_type_user, desc30.c_str(), uid, uid, current_cred(), KEY_USR_ALL, 0, nullptr);
        EXPECT_EQ(PTR_ERR(over), -EDQUOT);
        over = key_alloc(&key_type_user, desc30.c_str(), uid, uid, current_cred(), KEY_USR_ALL,
                         KEY_ALLOC_QUOTA_OVERRUN, nullptr);
        ASSERT_FALSE(IS_ERR(over));
        EXPECT_EQ(u->qnbytes, 20031);
        key_put(over);
        EXPECT_EQ(u->qnbytes, 20000);
        // A smaller payload always fits, even above a lowered limit.
        int saved = key_quota_maxbytes;
        key_quota_maxbytes = 100;
        // The reservation is a change in size: 10 - 19998 = -19988, which takes the total from
        // 20000 to 12. Shrinking is allowed although a is far above the new limit of 100.
        EXPECT_EQ(key_payload_reserve(a, 10), 0);
        EXPECT_EQ(u->qnbytes, 12);
        // Growing to 200 would make the total 202, above 100. The refusal must leave datalen at
        // 10, or a later release would return more than was charged.
        EXPECT_EQ(key_payload_reserve(a, 200), -EDQUOT);
        EXPECT_EQ(a->datalen, 10);
        // The limit is global to all users, so it is put back before anything else is allocated.
        key_quota_maxbytes = saved;
        key_put(a);
        settle_gc();
    });
}

TEST(keys, instantiate_reject_update_and_revoke)
{
    run_as(TEST_UID, [] {
        key *k = new_user_key("inst", "abc");
        ASSERT_FALSE(IS_ERR(k));
        EXPECT_TRUE(key_is_positive(k));
        // A key is instantiated once. Both a second payload and a late rejection get -EBUSY, and
        // the first payload of 3 bytes stays.
        EXPECT_EQ(key_instantiate_and_link(k, "de", 2, nullptr, nullptr), -EBUSY);
        EXPECT_EQ(k->datalen, 3);
        EXPECT_EQ(key_reject_and_link(k, 10, ENOKEY, nullptr, nullptr), -EBUSY);

        key *n = key_alloc(&key_type_user, "neg", TEST_UID, TEST_UID, current_cred(), KEY_USR_ALL, 0, nullptr);
        ASSERT_FALSE(IS_ERR(n));
        // Rejection also counts as instantiation: the key becomes negative, its state reads as the
        // negated error, and supplying a payload the normal way is refused just below.
        EXPECT_EQ(key_reject_and_link(n, 60, ENOKEY, nullptr, nullptr), 0);
        EXPECT_EQ(key_read_state(n), -ENOKEY);
        EXPECT_EQ(key_instantiate_and_link(n, "x", 1, nullptr, nullptr), -EBUSY);
        // An update is the way from negative to positive. The reference is not possessed, so write
        // permission comes from KEY_USR_ALL and from run_as having made the fsuid equal to the
        // key's owner.
        EXPECT_EQ(key_update(make_key_ref(n, false), "new", 3), 0);
        EXPECT_TRUE(key_is_positive(n));
        EXPECT_EQ(n->datalen, 3);

        // An update of a key with a timeout makes it permanent again.
        key_set_timeout(k, 100);
        EXPECT_NE(k->expiry, TIME64_MAX);
        EXPECT_EQ(key_update(make_key_ref(k, false), "fresh", 5), 0);
        EXPECT_EQ(k->expiry, TIME64_MAX);
        char buf[8] = {};
        // The read returns the payload length and the data carries no NUL, so the string below is
        // built with an explicit length.
        EXPECT_EQ(user_read(k, buf, sizeof(buf)), 5);
        EXPECT_EQ(std::string(buf, 5), "fresh");

        // Revocation happens once; the revocation time does not move later.
        key_revoke(k);
        // After revocation expiry holds the revocation time, which is why it can be compared
        // across the second call.
        time64_t at = k->expiry;
        EXPECT_TRUE(test_bit(KEY_FLAG_REVOKED, &k->flags));
        // Revoking a "user" key drops its payload at once, although the test still holds a
        // reference.
        EXPECT_EQ(k->payload.data[0], nullptr);
        EXPECT_EQ(k->datalen, 0);
        key_revoke(k);
        EXPECT_EQ(k->expiry, at);
        EXPECT_EQ(key_validate(k), -EKEYREVOKED);
        key_put(k);
        key_put(n);
        settle_gc();
    });
}

namespace {

// The type's handlers get no context from the test, so they report through these counters and take
// their restriction from the two pointers below. Tests set them just before the step that uses
// them.
int test_revokes;
int test_destroys;
key *test_restriction_target;
key_type *test_restriction_owner;

link_restriction *test_lookup_restriction(const char *params)
{
    auto *r = static_cast<link_restriction *>(kzalloc(sizeof(link_restriction), GFP_KERNEL));
    r->check = restrict_link_reject;
    // The restriction holds its own reference to the target, since the global pointer holds none.
    r->key = key_get(test_restriction_target);
    // Naming the owning type is what lets unregister_key_type find this restriction and detach it
    // when the type goes.
    r->keytype = test_restriction_owner;
    return r;
}

// Unlike the "user" type's revoke, this leaves the payload in place, so releasing it is left to
// test_destroy.
void test_revoke(key *k) { test_revokes++; }
void test_destroy(key *k)
{
    test_destroys++;
    user_destroy(k);
    // user_destroy has released the payload, so no pointer to it is left in the key.
    k->payload.data[0] = nullptr;
}

// Payload handling is borrowed from the "user" type; revoke and destroy are replaced so that calls
// can be counted. lookup_restriction is what lets keyring_restrict accept this type, where "user"
// is refused with -ENOENT.
key_type key_type_test = {
    .name = "keytest",
    .def_datalen = 0,
    .flags = 0,
    .vet_description = nullptr,
    .preparse = user_preparse,
    .free_preparse = user_free_preparse,
    .instantiate = generic_key_instantiate,
    .update = user_update,
    .match_preparse = nullptr,
    .match_free = nullptr,
    .revoke = test_revoke,
    .destroy = test_destroy,
    .describe = user_describe,
    .read = user_read,
    .request_key = nullptr,
    .lookup_restriction = test_lookup_restriction,
    .asym_query = nullptr,
    .asym_eds_op = nullptr,
    .asym_verify_signature = nullptr,
    .link = {},
};

} // namespace

TEST(keys, revoke_calls_the_type_once_and_unregistering_a_type_kills_its_keys)
{
    run_as(TEST_UID, [] {
        ASSERT_EQ(register_key_type(&key_type_test), 0);
        key *ring = new_ring("holder");
        key_ref_t r = key_create_or_update(make_key_ref(ring, true), "keytest", "t1", "payload", 7, KEY_PERM_UNDEF, 0);
        ASSERT_FALSE(IS_ERR(r)) << PTR_ERR(r);
        key *k = key_ref_to_ptr(r);
        // KEY_PERM_UNDEF asks for default permissions, which follow from the type: possessor read
        // is granted because it has a read handler, and write because it has an update handler.
        EXPECT_EQ(k->perm, KEY_POS_VIEW | KEY_POS_READ | KEY_POS_WRITE | KEY_POS_SEARCH | KEY_POS_LINK |
                               KEY_POS_SETATTR | KEY_USR_VIEW);
        test_revokes = 0;
        // The second call finds the key already revoked and must not reach the type's handler
        // again.
        key_revoke(k);
        key_revoke(k);
        EXPECT_EQ(test_revokes, 1);
        key_ref_put(r);

        r = key_create_or_update(make_key_ref(ring, true), "keytest", "t2", "live", 4, KEY_PERM_UNDEF, 0);
        ASSERT_FALSE(IS_ERR(r));
        key *held = key_ref_to_ptr(r); // linked and still referenced while its type goes
        test_destroys = 0;
        // The checks below follow without settle_gc, so unregistering has to wait until the
        // collector has dealt with the type's keys.
        unregister_key_type(&key_type_test);
        EXPECT_EQ(held->type(), &key_type_dead);
        EXPECT_EQ(held->perm, 0u);
        EXPECT_TRUE(test_bit(KEY_FLAG_DEAD, &held->flags));
        // The whole payload area is overwritten with 0xbd, so nothing in a dead key can be used as
        // a payload pointer any more.
        const unsigned char *p = reinterpret_cast<const unsigned char *>(&held->payload);
        for (size_t i = 0; i < sizeof(held->payload); i++)
            EXPECT_EQ(p[i], 0xbd);
        // At least one and not exactly one: "t1" is of the same type, and whether its payload is
        // destroyed before or after the counter was reset is not fixed here.
        EXPECT_GE(test_destroys, 1);
        EXPECT_EQ(keyring_array(ring)->nr_leaves_on_tree, 0u); // pruned from the keyring
        EXPECT_EQ(PTR_ERR(key_type_lookup("keytest")), -ENOKEY);
        // held now has type .dead, so its final put must not go back to test_destroy. The count is
        // taken before that put and compared after the collector has run.
        int destroys = test_destroys;
        key_ref_put(r);
        key_put(ring);
        settle_gc();
        EXPECT_EQ(test_destroys, destroys); // a dead key's payload is not destroyed again
    });
}

TEST(keys, index_key_hashes_put_keyrings_alone_under_slot_0)
{
    run_as(TEST_UID, [] {
        key *top = new_ring("top");
        std::vector<key *> made;
        for (int i = 0; i < 40; i++) {
            std::string d = "mix" + std::to_string(i);
            key *k = (i % 2) ? new_ring(d.c_str()) : new_user_key(d.c_str(), "v");
            ASSERT_FALSE(IS_ERR(k));
            // The low four bits of the hash pick one of the 16 slots of the root node. Keyrings
            // get 0 and other types something else, so a recursive search can find nested keyrings
            // by visiting slot 0 alone.
            if (k->type() == &key_type_keyring)
                EXPECT_EQ(k->index_key.hash & 15, 0u) << d;
            else
                EXPECT_NE(k->index_key.hash & 15, 0u) << d;
            ASSERT_EQ(key_link(top, k), 0);
            made.push_back(k);
        }
        const assoc_array *a = keyring_array(top);
        ASSERT_EQ(a->nr_leaves_on_tree, 40u);
        // The pointer's tag bits have to be checked before it is converted, since a root may also
        // be empty, a leaf or a shortcut.
        ASSERT_TRUE(assoc_array_ptr_is_meta(a->root) && assoc_array_ptr_is_node(a->root));
        assoc_array_node *root = assoc_array_ptr_to_node(a->root);
        for (unsigned s = 1; s < ASSOC_ARRAY_FAN_OUT; s++) {
            assoc_array_ptr *x = root->slots[s];
            // Bit 1 of a leaf pointer marks a keyring. Only leaves directly in the root's slots 1
            // to 15 are examined; slots that lead to further nodes are passed over.
            if (x && assoc_array_ptr_is_leaf(x))
                EXPECT_EQ(reinterpret_cast<uintptr_t>(x) & 2, 0u) << s; // no keyring outside slot 0
        }
        // Every one is found again through the array.
        for (key *k : made)
            if (k->type() == &key_type_user)
                EXPECT_EQ(search(top, &key_type_user, k->description(), false), k->serial);
        for (key *k : made)
            key_put(k);
        key_put(top);
        settle_gc();
    });
}

TEST(keys, nested_search_stops_six_deep_and_cycles_are_refused)
{
    run_as(TEST_UID, [] {
        // Builds a chain in which K0 holds K1, K1 holds K2 and so on to K7, with one user key in
        // each of the last two.
        key *ring[8];
        for (int i = 0; i < 8; i++) {
            ring[i] = new_ring(("K" + std::to_string(i)).c_str());
            if (i)
                ASSERT_EQ(key_link(ring[i - 1], ring[i]), 0) << i;
        }
        key *in6 = new_user_key("in6", "x", ring[6]);
        key *in7 = new_user_key("in7", "x", ring[7]);
        // K6 is six links below K0 and is still searched; K7 is seven below and is not, so "in7"
        // counts as not found. Starting from K1 brings K7 back to six.
        EXPECT_EQ(search(ring[0], &key_type_user, "in6"), in6->serial);
        EXPECT_EQ(search(ring[0], &key_type_user, "in7"), -EAGAIN);
        EXPECT_EQ(search(ring[1], &key_type_user, "in7"), in7->serial);
        EXPECT_EQ(search(ring[0], &key_type_user, "in6", false), -EAGAIN);

        // Linking K0 anywhere walks its chain: the check meets the depth limit.
        key *z = new_ring("Z");
        // The cycle check has to walk everything below the keyring being linked. K0 has seven
        // levels under it and exceeds the limit, while K3 has four (K4 to K7) and is accepted.
        EXPECT_EQ(key_link(z, ring[0]), -ELOOP);
        EXPECT_EQ(key_link(z, ring[3]), 0);
        // A keyring into one it holds, or into itself.
        EXPECT_EQ(key_link(ring[5], ring[3]), -EDEADLK);
        EXPECT_EQ(key_link(ring[4], ring[4]), -EDEADLK);
        // A keyring's datalen is 4 bytes per link. K4 holds just K5, so 4 means that the space
        // reserved for the refused link was given back.
        EXPECT_EQ(ring[4]->datalen, 4); // the failed links cost nothing

        for (key *k : ring)
            key_put(k);
        key_put(z);
        key_put(in6);
        key_put(in7);
        settle_gc();
    });
}

TEST(keys, links_replace_read_move_unlink_and_clear)
{
    run_as(TEST_UID, [] {
        key *ring = new_ring("links");
        key *a = new_user_key("same", "1", ring);
        EXPECT_EQ(ring->datalen, 4);
        key *b = new_user_key("same", "2");
        // Same type and description mean the same place in the array, so b takes over a's link:
        // still one leaf and 4 bytes.
        ASSERT_EQ(key_link(ring, b), 0); // replaces a's link
        EXPECT_EQ(ring->datalen, 4);
        EXPECT_EQ(keyring_array(ring)->nr_leaves_on_tree, 1u);
        EXPECT_EQ(search(ring, &key_type_user, "same"), b->serial);
        key *c = new_user_key("c", "3", ring);
        key *d = new_user_key("d", "4", ring);

        key_serial_t buf[4] = {};
        // The buffer length must be a multiple of 4, the size of a serial.
        EXPECT_EQ(key_type_keyring.read(ring, reinterpret_cast<char *>(buf), 6), -EINVAL);
        // The result is the size needed for all three links, 3 * 4 = 12, even though the buffer
        // takes one serial. Which one comes first depends on the hashes, so any of the three is
        // accepted, and buf[1] must stay untouched.
        EXPECT_EQ(key_type_keyring.read(ring, reinterpret_cast<char *>(buf), 4), 12);
        EXPECT_TRUE(buf[0] == b->serial || buf[0] == c->serial || buf[0] == d->serial);
        EXPECT_EQ(buf[1], 0);
        EXPECT_EQ(key_type_keyring.read(ring, nullptr, 0), 12);

        key *other = new_ring("other");
        // The move carries the link's 4 bytes with it: ring drops from 12 to 8 and other rises
        // from 0 to 4.
        EXPECT_EQ(key_move(c, ring, other, 0), 0);
        EXPECT_EQ(ring->datalen, 8);
        EXPECT_EQ(other->datalen, 4);
        EXPECT_EQ(key_move(c, ring, other, 0), -ENOENT);
        key *c2 = new_user_key("c", "5", ring);
        // other already holds a key named "c". With KEYCTL_MOVE_EXCL that link is not replaced,
        // and ring keeps all three of its own, 12 bytes.
        EXPECT_EQ(key_move(c2, ring, other, KEYCTL_MOVE_EXCL), -EEXIST);
        EXPECT_EQ(ring->datalen, 12);
        EXPECT_EQ(key_unlink(ring, d), 0);
        EXPECT_EQ(key_unlink(ring, d), -ENOENT);
        EXPECT_EQ(ring->datalen, 8);
        // a is a "user" key, so it is refused as a container before the question whether it holds
        // d arises.
        EXPECT_EQ(key_unlink(a, d), -ENOTDIR);
        EXPECT_EQ(key_link(a, d), -ENOTDIR);
        EXPECT_EQ(keyring_clear(ring), 0);
        EXPECT_EQ(ring->datalen, 0);
        EXPECT_EQ(keyring_array(ring)->nr_leaves_on_tree, 0u);
        key_revoke(other);
        EXPECT_EQ(key_link(other, d), -EKEYREVOKED);

        for (key *k : {ring, a, b, c, d, other, c2})
            key_put(k);
        settle_gc();
    });
}

TEST(keys, names_states_and_expiry_in_searches)
{
    run_as(TEST_UID, [] {
        key *hidden = new_ring(".hidden");
        key *named = new_ring("visible");
        // A keyring whose name starts with a dot cannot be found by name, although it exists and
        // is owned by the caller.
        EXPECT_EQ(PTR_ERR(find_keyring_by_name(".hidden", false)), -ENOKEY);
        key *f = find_keyring_by_name("visible", false);
        EXPECT_EQ(f, named);
        key_put(f);
        EXPECT_EQ(PTR_ERR(find_keyring_by_name("visible", true)), -ENOKEY); // not a per-user keyring
        EXPECT_EQ(PTR_ERR(find_keyring_by_name(nullptr, false)), -EINVAL);

        key *old = new_user_key("old", "x", named);
        // One second in the past is expired but well inside gc_delay, so the link is still there
        // and the search reports -EKEYEXPIRED, not a missing key.
        key_set_expiry(old, ktime_get_real_seconds() - 1);
        EXPECT_EQ(search(named, &key_type_user, "old"), -EKEYEXPIRED);
        // The context is filled by hand because the search helper offers no way to pass
        // KEYRING_SEARCH_SKIP_EXPIRED. len_desc has to match "old" exactly, without the NUL.
        key_search_context ctx = {};
        ctx.index_key.type = &key_type_user;
        ctx.index_key.description = "old";
        ctx.index_key.len_desc = 3;
        ctx.cred = current_cred();
        ctx.match_data.cmp = key_default_cmp;
        ctx.match_data.raw_data = "old";
        ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_SKIP_EXPIRED;
        ctx.iterator = keyring_search_iterator;
        // keyring_search_rcu walks the array without taking locks of its own, so the read side
        // must be held around the call.
        rcu_read_lock();
        key_ref_t r = keyring_search_rcu(make_key_ref(named, true), &ctx);
        rcu_read_unlock();
        EXPECT_EQ(PTR_ERR(r), -EAGAIN); // skipped silently

        key *neg = key_alloc(&key_type_user, "neg", TEST_UID, TEST_UID, current_cred(), KEY_POS_ALL, 0, nullptr);
        // Rejecting also links the negative key, so a search finds it and returns the error stored
        // in it.
        ASSERT_EQ(key_reject_and_link(neg, 100, EKEYREJECTED, named, nullptr), 0);
        EXPECT_EQ(search(named, &key_type_user, "neg"), -EKEYREJECTED);
        key *inv = new_user_key("inv", "x", named);
        key_invalidate(inv);
        // Until the collector has run the link still exists and the search meets an unusable key;
        // after settle_gc it is gone and the answer changes to -EAGAIN.
        EXPECT_EQ(search(named, &key_type_user, "inv"), -EKEYREVOKED);
        settle_gc(); // invalidation prunes at once
        EXPECT_EQ(search(named, &key_type_user, "inv"), -EAGAIN);
        EXPECT_EQ(search(named, &key_type_user, "old"), -EKEYEXPIRED); // within gc_delay

        for (key *k : {hidden, named, old, neg, inv})
            key_put(k);
        settle_gc();
    });
}

TEST(keys, the_collector_prunes_expired_links_after_the_delay_and_arms_its_timer)
{
    run_as(TEST_UID, [] {
        key *ring = new_ring("gc");
        key *k = new_user_key("exp", "x", ring);
        time64_t now = ktime_get_real_seconds();
        // An expiry moves the next run only to an earlier time, so a run left over from before
        // could hide the value being checked. TIME64_MAX stands for no run planned.
        key_gc_next_run = TIME64_MAX;
        key_set_expiry(k, now + 50);
        EXPECT_EQ(key_gc_next_run, now + 50 + key_gc_delay);
        time64_t t = now + 50;
        // The time is passed in, so the boundary can be tested without waiting. One second before
        // expiry plus delay the link stays; at exactly that second the key is dead and the link
        // goes.
        keyring_gc(ring, t + key_gc_delay - 1);
        EXPECT_EQ(keyring_array(ring)->nr_leaves_on_tree, 1u);
        EXPECT_FALSE(key_is_dead(k, t + key_gc_delay - 1));
        EXPECT_TRUE(key_is_dead(k, t + key_gc_delay));
        keyring_gc(ring, t + key_gc_delay);
        EXPECT_EQ(keyring_array(ring)->nr_leaves_on_tree, 0u);
        key_gc_next_run = TIME64_MAX;
        // The test's own reference has kept k valid since the ring dropped its link.
        key_put(k);
        key_put(ring);
        settle_gc();
    });
}

// The collector's timer in virtual time: idle moves the clock to the timer, which fires at the
// earliest expiry plus gc_delay and queues the collector; the key is unlinked no earlier than
// that, and the timer is armed again for the next expiry.
TEST(keys, the_collector_timer_fires_in_virtual_time_after_expiry_and_the_delay)
{
    // The timekeeper on "timebase", so that the wall time follows the virtual time.
    test_kernel::boot();
    // Done before the body starts, because its loops are bounded by wall time: if that stood still
    // while msleep moved the virtual clock, they would not end.
    init_jiffies_clocksource();
    clocksource_done_booting();
    run_as(TEST_UID, [] {
        const unsigned saved_delay = key_gc_delay;
        // The delay is global; a short one keeps the expected times close together, and it is
        // restored at the end.
        key_gc_delay = 5;
        key *ring = new_ring("gc timer");
        key *soon = new_user_key("soon", "x", ring);
        key *later = new_user_key("later", "y", ring);
        ASSERT_FALSE(IS_ERR(soon));
        ASSERT_FALSE(IS_ERR(later));
        // Earlier work is finished first, so that a leftover pass cannot change key_gc_next_run
        // while it is being checked.
        settle_gc();
        const time64_t t0 = ktime_get_real_seconds();
        key_gc_next_run = TIME64_MAX;
        key_set_expiry(soon, t0 + 3);
        key_set_expiry(later, t0 + 20);
        // The earlier of the two wins: "soon" is due at t0 + 8, and "later", due at t0 + 25, must
        // not push that back.
        EXPECT_EQ(key_gc_next_run, t0 + 3 + 5);
        auto leaves = [&] { return keyring_array(ring)->nr_leaves_on_tree; };

        // Until the timer fires at t0 + 8 both stay linked, though "soon" expired at t0 + 3.
        while (ktime_get_real_seconds() < t0 + 7)
            msleep(250);
        // The loop stops a second before the due time, so seeing both leaves here shows that
        // expiry alone does not unlink.
        EXPECT_EQ(leaves(), 2u);
        EXPECT_EQ(search(ring, &key_type_user, "soon"), -EKEYEXPIRED);
        // The t0 + 30 bound keeps a timer that does not fire from hanging the test.
        while (leaves() == 2u && ktime_get_real_seconds() < t0 + 30)
            msleep(100);
        const time64_t pruned = ktime_get_real_seconds();
        EXPECT_EQ(leaves(), 1u);
        EXPECT_GE(pruned, t0 + 3 + 5);
        // The polling step of 100 ms and the clock's whole seconds can make the pruning appear up
        // to a second late.
        EXPECT_LE(pruned, t0 + 3 + 5 + 1);
        // Armed again for "later": its expiry plus the delay.
        EXPECT_EQ(key_gc_next_run, t0 + 20 + 5);
        while (leaves() == 1u && ktime_get_real_seconds() < t0 + 60)
            msleep(100);
        EXPECT_EQ(leaves(), 0u);
        EXPECT_GE(ktime_get_real_seconds(), t0 + 20 + 5);
        // No expiry is left to wait for, so no further run is planned.
        EXPECT_EQ(key_gc_next_run, TIME64_MAX);

        key_gc_delay = saved_delay;
        for (key *k : {soon, later, ring})
            key_put(k);
        settle_gc();
    });
}

TEST(keys, user_and_logon_payloads_and_descriptions)
{
    // Runs as root because the largest payload, 32767 bytes, would not fit in the 20000 bytes a
    // non-root user may have.
    run_as(0, [] {
        key *ring = new_ring("types", 0);
        // want is 0 for success or the expected errno. The rows cover both ends of the payload
        // range (0 and 32768 refused, 32767 accepted), the logon rule of a non-empty prefix before
        // the colon, and an unknown type against .dead, which is registered yet cannot be used to
        // make keys.
        struct {
            const char *type, *desc;
            size_t len;
            long want;
        } cases[] = {
            {"user", "empty", 0, -EINVAL},
            {"user", "big", 32768, -EINVAL},
            {"user", "max", 32767, 0},
            {"logon", "nocolon", 3, -EINVAL},
            {"logon", ":lead", 3, -EINVAL},
            {"logon", "svc:name", 3, 0},
            {"nosuchtype", "x", 3, -ENODEV},
            {".dead", "x", 3, -EINVAL},
            {"user", "", 3, -EINVAL},
        };
        // Longer than the largest length in the table, so each call reads within the buffer.
        std::string data(40000, 'p');
        for (auto &c : cases) {
            key_ref_t r = key_create_or_update(make_key_ref(ring, true), c.type, c.desc, data.data(), c.len,
                                               KEY_PERM_UNDEF, 0);
            if (c.want == 0) {
                ASSERT_FALSE(IS_ERR(r)) << c.type << " " << c.desc << " " << PTR_ERR(r);
                key *k = key_ref_to_ptr(r);
                EXPECT_EQ(k->datalen, c.len);
                // Without a read handler a logon payload cannot be read back through its type.
                if (std::string(c.type) == "logon")
                    EXPECT_EQ(k->type()->read, nullptr);
                // The ring's link keeps the key alive, and the checks after the loop rely on "max"
                // still being there.
                key_ref_put(r);
            } else {
                EXPECT_EQ(PTR_ERR(r), c.want) << c.type << " " << c.desc;
            }
        }
        // key_create refuses an existing key; create-or-update updates it.
        EXPECT_EQ(PTR_ERR(key_create(make_key_ref(ring, true), "user", "max", "a", 1, KEY_PERM_UNDEF, 0)), -EEXIST);
        key_ref_t r = key_create_or_update(make_key_ref(ring, true), "user", "max", "ab", 2, KEY_PERM_UNDEF, 0);
        ASSERT_FALSE(IS_ERR(r));
        EXPECT_EQ(key_ref_to_ptr(r)->datalen, 2);
        key_ref_put(r);
        key_put(ring);
        settle_gc();
    });
}

TEST(keys, malformed_descriptions_and_restrictions)
{
    run_as(TEST_UID, [] {
        key *ring = new_ring("bad");
        EXPECT_EQ(PTR_ERR(key_alloc(&key_type_user, "", TEST_UID, TEST_UID, current_cred(), 0, 0, nullptr)), -EINVAL);
        EXPECT_EQ(PTR_ERR(key_alloc(&key_type_user, nullptr, TEST_UID, TEST_UID, current_cred(), 0, 0, nullptr)),
                  -EINVAL);
        std::string huge(70000, 'h');
        EXPECT_EQ(PTR_ERR(key_alloc(&key_type_user, huge.c_str(), TEST_UID, TEST_UID, current_cred(), 0, 0, nullptr)),
                  -EINVAL);
        // Long and odd descriptions are stored as given and found again.
        std::string descs[] = {std::string(4096, 'L'), "\xff\x80\x01", "\x7f", "ab", "abc", "abcdef",
                               std::string(4095, 'L') + "M"};
        std::vector<key *> made;
        for (auto &d : descs) {
            key *k = new_user_key(d.c_str(), "v", ring);
            ASSERT_FALSE(IS_ERR(k)) << d.size() << " " << PTR_ERR(k);
            EXPECT_EQ(std::string(k->description()), d);
            made.push_back(k);
        }
        // Several descriptions are prefixes of others, and the two of 4096 bytes differ in their
        // last byte alone, so a match on length or on a leading part would return the wrong
        // serial.
        for (size_t i = 0; i < made.size(); i++)
            EXPECT_EQ(search(ring, &key_type_user, descs[i].c_str()), made[i]->serial) << i;

        // Restriction keys that lead back to the keyring make a cycle.
        ASSERT_EQ(register_key_type(&key_type_test), 0);
        test_restriction_owner = &key_type_test;
        key *r1 = new_ring("r1"), *r2 = new_ring("r2");
        test_restriction_target = r2;
        // r1's restriction now refers to r2. Giving r2 one that refers to r1 would leave each
        // keyring holding a reference to the other, so it is refused.
        EXPECT_EQ(keyring_restrict(make_key_ref(r1, true), "keytest", ""), 0);
        test_restriction_target = r1;
        EXPECT_EQ(keyring_restrict(make_key_ref(r2, true), "keytest", ""), -EDEADLK);
        // A keyring takes one restriction and keeps it. The two calls after this fail on the type
        // instead: one is not registered, and "user" has no lookup_restriction.
        EXPECT_EQ(keyring_restrict(make_key_ref(r1, true), nullptr, nullptr), -EEXIST);
        EXPECT_EQ(keyring_restrict(make_key_ref(r2, true), "nosuchtype", ""), -ENOKEY);
        EXPECT_EQ(keyring_restrict(make_key_ref(r2, true), "user", ""), -ENOENT);
        EXPECT_EQ(key_link(r1, made[1]), -EPERM);
        EXPECT_EQ(keyring_restrict(make_key_ref(made[1], true), nullptr, nullptr), -ENOTDIR);
        // With no type given, the restriction refuses all links. It is accepted because the failed
        // attempts above left r2 without one.
        EXPECT_EQ(keyring_restrict(make_key_ref(r2, true), nullptr, nullptr), 0);
        key *neg = key_alloc(&key_type_user, "neg", TEST_UID, TEST_UID, current_cred(), KEY_POS_ALL, 0, nullptr);
        // Linking a negative key passes the same restriction check as key_link.
        EXPECT_EQ(key_reject_and_link(neg, 10, ENOKEY, r2, nullptr), -EPERM);
        key_put(neg);
        test_restriction_target = nullptr;
        unregister_key_type(&key_type_test);
        // The dying type's restriction is neutralised: its key is dropped, links still refused.
        EXPECT_EQ(r1->restrict_link->key, nullptr);
        EXPECT_EQ(r1->restrict_link->keytype, nullptr);
        // The check function itself is kept when the type goes, so losing the key and type does
        // not open the keyring.
        EXPECT_EQ(key_link(r1, made[1]), -EPERM);

        // A final put with interrupts off only marks the key; the collector frees it.
        key *atomic_put = new_user_key("atomic", "v");
        key_serial_t serial = atomic_put->serial;
        // Interrupts are off for the put alone; making the key and waiting for the collector may
        // both sleep and have to stay outside.
        local_irq_disable();
        key_put(atomic_put);
        local_irq_enable();
        settle_gc();
        EXPECT_EQ(PTR_ERR(key_lookup(serial)), -ENOKEY);

        for (key *k : made)
            key_put(k);
        key_put(r1);
        key_put(r2);
        key_put(ring);
        settle_gc();
    });
}
