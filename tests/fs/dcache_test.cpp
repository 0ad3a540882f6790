// The dentry cache's names and lookups: the name hash against a model of its formula, bucket and
// in-lookup placement, inline and external names, anonymous roots, mount points, the default
// operations; lockless lookups against unhashing and renames; the parallel-lookup protocol with
// two tasks; instantiation and the type bits; the sysctl handlers; %pd.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include <tests/shared/printk_capture.h>
#include <vorel/completion.h>
#include <vorel/sprintf.h>
#include <vorel/wait.h>

#include "dcache_env.h"

using namespace vorel;
using namespace fs_test;
using namespace dcache_test;

namespace {

// The hash as the formula reads: h = salt; per byte h = (h + (c << 4) + (c >> 4)) * 11; the
// result h * 0x61C88647, all modulo 2^32.
uint32_t model_hash(uint32_t salt, const std::string &s)
{
    uint32_t h = salt;
    // The loop variable is unsigned so that bytes of 0x80 and up are not sign-extended. With a
    // signed char, 0xff would feed -1 into both shifts instead of 255, and the model would
    // disagree with any name that has high bytes.
    for (unsigned char c : s)
        h = (h + (uint32_t(c) << 4) + (c >> 4)) * 11u;
    return h * 0x61C88647u;
}

// Tests boot the test kernel and start from an empty tfs, so settings or counters that one test
// leaves in tfs do not reach the next. Other globals, such as sysctl values and hooks, are not
// reset here; a test that changes them puts them back itself.
struct dcache : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        tfs = {};
    }
};

// The bucket chain that holds d.
bool in_chain(hlist_head *head, dentry *d, hlist_node dentry::*link)
{
    // The member pointer picks which of the dentry's list nodes is searched for, so the same walk
    // serves both the main hash chains and the in-lookup chains. Nodes are compared by address, so
    // a different dentry of the same name does not count as a match.
    for (hlist_node *n = head->first; n; n = n->next)
        if (n == &(d->*link))
            return true;
    return false;
}

} // namespace

TEST_F(dcache, the_name_hash_follows_its_formula)
{
    // Worked by hand with salt 0 and byte 0x61: (0 + 0x610 + 6) * 11 = 17138, and 17138 *
    // 0x61C88647 modulo 2^32 is 0x222d3d1e.
    EXPECT_EQ(full_name_hash(nullptr, "a", 1), 0x222d3d1eu);
    // With no bytes the loop does not run, so salt 1 comes out as the multiplier itself.
    EXPECT_EQ(full_name_hash(reinterpret_cast<void *>(1), "", 0), 0x61c88647u);
    std::mt19937 rng(95);
    for (int i = 0; i < 5000; i++) {
        uint32_t salt = rng();
        // Lengths run from 1 to 255 and bytes from 1 to 255. Zero bytes are left out because
        // hashlen_string takes no length and stops at the terminator; an embedded zero would make
        // it hash a shorter name than full_name_hash.
        std::string s(1 + rng() % 255, '\0');
        for (char &c : s)
            c = char(1 + rng() % 255);
        // The salt is passed as a pointer and enters the hash as its low 32 bits, which is how a
        // parent dentry's address salts the names below it.
        auto *p = reinterpret_cast<const void *>(uintptr_t(salt));
        ASSERT_EQ(full_name_hash(p, s.data(), unsigned(s.size())), model_hash(salt, s)) << "seed 95 step " << i;
        // The combined form has to report the same hash as the counted form and, beside it, the
        // length it found by itself.
        u64 hl = hashlen_string(p, s.c_str());
        ASSERT_EQ(hashlen_len(hl), s.size()) << "step " << i;
        ASSERT_EQ(hashlen_hash(hl), model_hash(salt, s)) << "step " << i;
    }
}

TEST_F(dcache, hashed_and_in_lookup_dentries_sit_in_the_buckets_of_their_formulas)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        ASSERT_EQ(m.err, 0);
        dentry *root = m.sb->s_root;
        // The shift is 32 - k for a table of 2^k buckets.
        ASSERT_GT(d_hash_shift, 0u);
        // A shift of 0 or of 32 and more would make the bucket index below meaningless: shifting a
        // 32-bit value by 32 is undefined in C++.
        ASSERT_LT(d_hash_shift, 32u);
        std::mt19937 rng(3);
        std::vector<dentry *> made;
        for (int i = 0; i < 64; i++) {
            std::string name = "n" + std::to_string(rng());
            dentry *d = child(root, name);
            // The parent's address is the salt, so the same name under two directories hashes
            // differently. The top 32 - d_hash_shift bits of the hash then choose the bucket.
            uint32_t h = model_hash(uint32_t(reinterpret_cast<uintptr_t>(root)), name);
            EXPECT_EQ(d->d_name.hash, h);
            EXPECT_TRUE(in_chain(&dentry_hash_table[h >> d_hash_shift], d, &dentry::d_hash)) << name;
            // The references are kept until all 64 dentries have been checked and are dropped
            // together in the loop that follows.
            made.push_back(d);
        }
        for (dentry *d : made)
            dput(d);
        for (int i = 0; i < 16; i++) {
            qname n(root, "look" + std::to_string(i));
            DECLARE_WAIT_QUEUE_HEAD(wq);
            // These names are not cached yet, so the call hands back a fresh dentry still in
            // lookup, with this task as the owner that must end the lookup.
            dentry *d = d_alloc_parallel(root, &n, &wq);
            ASSERT_FALSE(IS_ERR(d));
            ASSERT_TRUE(d_in_lookup(d));
            // The in-lookup table mixes the parent in a second time: the address shifted right by
            // 5 is added to the name hash, the sum is multiplied, and the top 10 bits remain,
            // giving an index from 0 to 1023.
            uint32_t idx = (((uint32_t(reinterpret_cast<uintptr_t>(root)) >> 5) + n.q.hash) * 0x61C88647u) >> 22;
            EXPECT_TRUE(in_chain(&in_lookup_table[idx], d, &dentry::d_in_lookup_hash));
            // Ending the lookup takes the dentry off the in-lookup chain without hashing it under
            // its name. That has to happen before the reference is dropped, or the chain would
            // lead to a dentry on its way out.
            d_lookup_done(d);
            EXPECT_FALSE(in_chain(&in_lookup_table[idx], d, &dentry::d_in_lookup_hash));
            dput(d);
        }
        unmount(m);
    });
}

TEST_F(dcache, names_of_43_bytes_stay_inline_and_of_44_take_a_counted_record)
{
    run([] {
        // The wiped() checks further down tell freed memory from live memory by its content, so
        // clearing on free has to be in force for the whole test.
        init_on_free_guard g;
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *root = m.sb->s_root;
        // 43 bytes and the terminator fill indexes 0 to 43 of d_iname, so the terminator sits at
        // index 43; one byte more moves the name out of the dentry.
        dentry *short_one = child(root, std::string(43, 's'));
        EXPECT_FALSE(dname_external(short_one));
        EXPECT_EQ(short_one->d_name.name, short_one->d_iname);
        EXPECT_EQ(short_one->d_iname[43], 0);

        std::string l(44, 'l');
        dentry *long_one = child(root, l);
        ASSERT_TRUE(dname_external(long_one));
        // The pointer to the record is kept because the test looks at this memory again after the
        // dentry has been put.
        external_dname *p = external_name(long_one);
        EXPECT_EQ(atomic_read(&p->count), 1);
        // Count, grace-period record, 44 bytes and the terminator.
        EXPECT_EQ(offsetof(external_dname, name) + 44 + 1, 57u);
        EXPECT_GE(ksize(p), 57u);
        EXPECT_EQ(name_of(long_one), l);
        EXPECT_EQ(long_one->d_name.name[44], 0);

        // Without memory for the record there is no dentry, and nothing is left behind.
        long before = stat().nr_dentry;
        int root_count = d_count(root);
        // A name of 100 bytes cannot be inline, so d_alloc has to ask kmalloc for a record and
        // meets the failure there. The switch is turned off straight after the call so that the
        // rest of the test can allocate again.
        hosted_alloc_faults.fail_kmalloc = true;
        qname n(root, std::string(100, 'f'));
        EXPECT_EQ(d_alloc(root, &n), nullptr);
        hosted_alloc_faults.fail_kmalloc = false;
        EXPECT_EQ(stat().nr_dentry, before);
        // A dentry holds a reference on its parent. An unchanged count shows that the failed
        // allocation either took none or gave it back.
        EXPECT_EQ(d_count(root), root_count);

        // A hashed dentry would stay cached after its last put. Unhashing it first makes the put
        // free it, and the name record with it.
        d_drop(long_one);
        dput(long_one);
        EXPECT_FALSE(wiped(p, 57)) << "freed only after a grace period";
        // Lockless readers may still be reading the name when the dentry goes, so the record is
        // released through RCU. rcu_barrier() waits for the pending callbacks, after which all 57
        // bytes (12 of header, 44 of name, 1 terminator) must be cleared.
        rcu_barrier();
        EXPECT_TRUE(wiped(p, 57));
        dput(short_one);
        unmount(m);
    });
}

TEST_F(dcache, an_anonymous_dentry_is_slash_and_its_own_parent)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *d = d_alloc_anon(m.sb);
        EXPECT_EQ(name_of(d), "/");
        // The hash is left at 0 instead of being computed from "/", as the dentry is not hashed
        // and is not found by name.
        EXPECT_EQ(d->d_name.hash, 0u);
        EXPECT_TRUE(IS_ROOT(d));
        EXPECT_TRUE(d_unhashed(d));
        EXPECT_EQ(d_count(d), 1);
        EXPECT_EQ(d->d_inode, nullptr);
        dput(d);
        unmount(m);
    });
}

TEST_F(dcache, a_mount_point_needs_a_hashed_way_up_and_is_marked_once)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *root = m.sb->s_root;
        dentry *a = child(root, "a", S_IFDIR | 0755);
        dentry *b = child(a, "b", S_IFDIR | 0755);
        dentry *c = child(b, "c", S_IFDIR | 0755);
        // Both b and its ancestor a are still hashed here, so the mark is accepted. The second
        // attempt reports -EBUSY, which lets a caller tell that the mark was already there.
        EXPECT_EQ(d_set_mounted(b), 0);
        EXPECT_TRUE(b->d_flags & DF_MOUNTED);
        EXPECT_EQ(d_set_mounted(b), -EBUSY);
        EXPECT_EQ(d_set_mounted(root), 0) << "a root needs no hash";
        // Only a is unhashed; b and c stay hashed. The next call therefore fails because of the
        // walk up through the parents and not because of c itself.
        d_drop(a);
        EXPECT_EQ(d_set_mounted(c), -ENOENT) << "an unhashed ancestor";
        EXPECT_FALSE(c->d_flags & DF_MOUNTED);
        d_drop(c);
        EXPECT_EQ(d_set_mounted(c), -ENOENT) << "unhashed itself";
        // No mount-point record was made for these marks, so nothing is detached and they are
        // taken off by hand.
        __detach_mounts(b);
        EXPECT_TRUE(b->d_flags & DF_MOUNTED);
        // The two marks that were set are cleared again before unmount. Flags are changed under
        // the dentry's own lock, since the read-modify-write would otherwise lose a concurrent
        // change to another bit.
        for (dentry *d : {root, b}) {
            spin_lock(&d->d_lockref.lock);
            d->d_flags &= ~DF_MOUNTED;
            spin_unlock(&d->d_lockref.lock);
        }
        for (dentry *d : {c, b, a})
            dput(d);
        unmount(m);
    });
}

TEST_F(dcache, default_operations_replace_only_the_operation_flags)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        super_block *sb = m.sb;
        static constexpr dentry_ops ops = {.revalidate = nullptr, .revalidate_jumped = nullptr,
                                           .hash = [](const dentry *, hashed_name *) { return 0; },
                                           .compare = nullptr,
                                           .delete_dentry = [](const dentry *) { return 0; }};
        // The bits cleared from 0xffffffff to reach 0xff7ff7e0 are 0x0080081f, the same value that
        // a table with all its slots filled yields further down. So a new default first removes
        // the whole set of operation bits, then adds those of the new table; bits outside the set,
        // such as DF_NO_CACHE, survive.
        struct row {
            unsigned before;
            const dentry_ops *ops;
            unsigned after;
        } rows[] = {
            {0xffffffffu, nullptr, 0xff7ff7e0u},
            {0x0u, &ops, DF_OP_HASH | DF_OP_DELETE},
            {0xffffffffu, &ops, 0xff7ff7e0u | DF_OP_HASH | DF_OP_DELETE},
            {DF_NO_CACHE | DF_OP_REAL, nullptr, DF_NO_CACHE},
        };
        for (const row &r : rows) {
            sb->s_d_flags = r.before;
            set_default_d_op(sb, r.ops);
            EXPECT_EQ(sb->s_d_flags, r.after) << std::hex << r.before;
            EXPECT_EQ(sb->s_d_op, r.ops);
        }
        // Every slot that has a flag gives it.
        dentry_ops all = {};
        // An empty table and no table at all are both accepted and give no bits.
        EXPECT_EQ(d_op_flags(&all), 0u);
        EXPECT_EQ(d_op_flags(nullptr), 0u);
        all.revalidate = [](inode *, const hashed_name *, dentry *, unsigned int) { return 1; };
        all.revalidate_jumped = [](dentry *, unsigned int) { return 1; };
        all.hash = ops.hash;
        all.compare = [](const dentry *, unsigned int, const unsigned char *, const hashed_name *) { return 0; };
        all.delete_dentry = ops.delete_dentry;
        all.prune = [](dentry *) {};
        all.select_real = [](dentry *d, inode *) { return d; };
        all.on_alloc = [](dentry *) { return 0; };
        // Eight slots are filled but 0x80081f has seven bits, so not each slot has a flag of its
        // own. A new slot with a flag changes this number and the 0xff7ff7e0 mask in the rows
        // above.
        EXPECT_EQ(d_op_flags(&all), 0x80081fu);
        // The last row leaves DF_NO_CACHE behind, and set_default_d_op() does not touch that bit,
        // so the flags are zeroed directly before the unmount.
        sb->s_d_flags = 0;
        set_default_d_op(sb, nullptr);
        unmount(m);
    });
}

namespace {

// d_alloc() returns just a null pointer when the hook refuses, so the hook records here which
// dentry and which name buffer it was shown. After the refusal both pointers lead to freed memory
// and serve only for the wiped() checks.
dentry *refused;
const unsigned char *refused_name;
int refuse_alloc(dentry *d)
{
    refused = d;
    refused_name = d->d_name.name;
    return -EPERM;
}

} // namespace

TEST_F(dcache, an_on_alloc_refusal_frees_the_dentry_and_its_name)
{
    run([] {
        init_on_free_guard g;
        mount_ref m = fs_test::mount(&testfs_type);
        static constexpr dentry_ops refuse = {.revalidate = nullptr, .revalidate_jumped = nullptr, .hash = nullptr,
                                              .compare = nullptr, .delete_dentry = nullptr, .on_alloc = refuse_alloc};
        // Taken before the refusing table is installed, so the comparison at the end covers the
        // failed allocation alone.
        long n = stat().nr_dentry;
        set_default_d_op(m.sb, &refuse);
        // 60 bytes exceed the inline limit, which gives the refusal an external record to release
        // as well as the dentry.
        qname q(m.sb->s_root, std::string(60, 'r'));
        EXPECT_EQ(d_alloc(m.sb->s_root, &q), nullptr);
        // The refusing table comes off before anything else allocates a dentry on this superblock.
        set_default_d_op(m.sb, nullptr);
        ASSERT_NE(refused, nullptr);
        EXPECT_TRUE(wiped(refused, sizeof(dentry))) << "freed at once";
        // The recorded name pointer points into the record, so the offset of the name leads back
        // to its start. The length is 12 bytes of header plus 60 of name and the terminator. No
        // rcu_barrier() is needed: the dentry was never hashed, so no reader could have met it.
        EXPECT_TRUE(wiped(refused_name - offsetof(external_dname, name), 12 + 61));
        EXPECT_EQ(stat().nr_dentry, n);
        EXPECT_EQ(d_count(m.sb->s_root), 2) << "no reference on the parent was left";
        unmount(m);
    });
}

// ---- Lookups ----------------------------------------------------------------------------------

TEST_F(dcache, unhashing_fails_a_lockless_readers_sequence_check)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *root = m.sb->s_root;
        dentry *d = child(root, "x");
        qname n(root, "x");
        // The lockless lookup takes no reference, so the read section is what keeps its result
        // valid. This is also why the found dentry is not put afterwards.
        rcu_read_lock();
        unsigned seq = 0;
        EXPECT_EQ(__d_lookup_rcu(root, &n, &seq), d);
        // An odd sequence would mean a change in progress; the lookup has to hand out an even one
        // for the later check to mean anything.
        EXPECT_EQ(seq & 1, 0u);
        EXPECT_FALSE(read_seqcount_retry(&d->d_seq, seq)) << "nothing changed yet";
        // A reader that found d before this point holds a sample that is now out of date. Its
        // retry check must fail, as otherwise it would go on with a dentry that has left the hash.
        d_drop(d);
        EXPECT_TRUE(read_seqcount_retry(&d->d_seq, seq));
        unsigned seq2;
        EXPECT_EQ(__d_lookup_rcu(root, &n, &seq2), nullptr);
        rcu_read_unlock();
        // The same name elsewhere, another name here, another hash: all misses.
        dentry *other = child(root, "y", S_IFDIR | 0755);
        // The hash is salted with the parent, so "x" under other differs from "x" under root in
        // hash as well as in parent.
        qname under(other, "x"), wrong(root, "z");
        rcu_read_lock();
        EXPECT_EQ(__d_lookup_rcu(other, &under, &seq2), nullptr);
        EXPECT_EQ(__d_lookup_rcu(root, &wrong, &seq2), nullptr);
        rcu_read_unlock();
        // The locked lookup must agree with the lockless one that an unhashed dentry is not there,
        // although d itself is still alive through the test's reference.
        EXPECT_EQ(d_lookup(root, &n), nullptr);
        dput(d);
        dput(other);
        unmount(m);
    });
}

namespace {

// State of the rename hook. A non-null move_src arms it for one rename; the hook clears it when it
// fires.
dentry *move_src, *move_dst;
int rename_retries;
void move_at_rename_retry(const void *s, bool retry)
{
    // The hook sees the other sequence counters too. It acts only on rename_seqlock, only at the
    // retry check and not at the begin, and only while armed. That is the moment after the hash
    // walk has missed and before the lookup decides whether to trust the miss.
    if (s != &rename_seqlock.seqcount || !retry || !move_src)
        return;
    rename_retries++;
    // The source is cleared before d_move() because the move uses rename_seqlock itself and the
    // repeated lookup comes to the retry check again. With move_src still set, the hook would
    // start a second rename.
    dentry *src = move_src;
    move_src = nullptr;
    d_move(src, move_dst);
}

} // namespace

TEST_F(dcache, d_lookup_repeats_across_a_rename_and_finds_the_name_in_its_new_place)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *root = m.sb->s_root;
        dentry *dir = child(root, "dir", S_IFDIR | 0755);
        dentry *x = child(root, "old");
        qname to(dir, "new");
        // d_alloc() does not hash the dentry, so target lends d_move() its parent and name while a
        // lookup of "new" still misses.
        dentry *target = d_alloc(dir, &to);
        // The lookup misses, a rename lands the name where it looks, and it looks again.
        move_src = x;
        move_dst = target;
        rename_retries = 0;
        hosted_seqcount_hook = move_at_rename_retry;
        // First pass: a miss, then the hook moves x to dir/new and changes the rename sequence.
        // The retry check notices this and the second pass finds x. Without the check the lookup
        // would report a miss for a name that exists.
        dentry *found = d_lookup(dir, &to);
        // The hook is removed at once so that the later lookups and the unmount run without it.
        hosted_seqcount_hook = nullptr;
        EXPECT_EQ(rename_retries, 1);
        EXPECT_EQ(found, x);
        EXPECT_EQ(x->d_parent, dir);
        EXPECT_EQ(name_of(x), "new");
        qname from(root, "old");
        EXPECT_EQ(d_lookup(root, &from), nullptr);
        dput(found);
        dput(target);
        dput(x);
        dput(dir);
        unmount(m);
    });
}

TEST_F(dcache, a_compare_slot_decides_equality_and_a_failing_hash_slot_is_an_error)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        // Case-blind names: the hash folds case, the compare ignores it; names starting with
        // '!' cannot be hashed.
        static constexpr dentry_ops ci = {
            .revalidate = nullptr, .revalidate_jumped = nullptr,
            .hash = [](const dentry *parent, hashed_name *q) {
                // A negative return from the hash slot has to reach the caller of
                // d_hash_and_lookup() as an error pointer, distinct from the null of a plain miss.
                if (q->len && q->name[0] == '!')
                    return -EINVAL;
                // The usual formula with the parent as salt, except that letters are folded first.
                // Names that the compare slot calls equal must get equal hashes; otherwise the
                // lookup would search another bucket and compare would not be asked.
                u32 h = u32(reinterpret_cast<uintptr_t>(parent));
                for (u32 i = 0; i < q->len; i++) {
                    unsigned char c = q->name[i];
                    c = (c >= 'A' && c <= 'Z') ? c + 32 : c;
                    h = (h + (u32(c) << 4) + (c >> 4)) * 11;
                }
                q->hash = h * GOLDEN_RATIO_32;
                return 0;
            },
            .compare = [](const dentry *, unsigned int len, const unsigned char *s, const hashed_name *q) {
                // Zero means equal and anything else means different, as with memcmp. The lengths
                // are checked first because the loop reads both names up to len.
                if (len != q->len)
                    return 1;
                for (unsigned int i = 0; i < len; i++) {
                    auto lo = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
                    if (lo(s[i]) != lo(q->name[i]))
                        return 1;
                }
                return 0;
            }};
        // Installed before the directory is made, because a dentry takes its operations and flags
        // from the superblock when it is allocated. The assertion on DF_OP_COMPARE checks that
        // this happened.
        set_default_d_op(m.sb, &ci);
        dentry *dir = child(m.sb->s_root, "ci", S_IFDIR | 0755);
        ASSERT_TRUE(dir->d_flags & DF_OP_COMPARE);
        hashed_name q = {0, 0, reinterpret_cast<const unsigned char *>("File")};
        q.len = 4;
        // d_alloc() takes the hash in q as it is given, so the slot is called by hand first.
        // Without this the dentry would be hashed under 0 and not be found by its folded name.
        ASSERT_EQ(ci.hash(dir, &q), 0);
        dentry *f = d_alloc(dir, &q);
        d_add(f, make_inode(m.sb, S_IFREG | 0644, 77));
        hashed_name upper = {4, 0, reinterpret_cast<const unsigned char *>("FILE")};
        // This call also stores the folded hash in upper, which starts at 0. The lockless lookup
        // below passes the same struct and depends on that value, so the two lookups cannot be
        // swapped.
        dentry *found = d_hash_and_lookup(dir, &upper);
        EXPECT_EQ(found, f);
        dput(found);
        rcu_read_lock();
        unsigned seq;
        EXPECT_EQ(__d_lookup_rcu(dir, &upper, &seq), f);
        rcu_read_unlock();
        hashed_name bad = {2, 0, reinterpret_cast<const unsigned char *>("!x")};
        EXPECT_EQ(d_hash_and_lookup(dir, &bad), ERR_PTR<dentry>(-EINVAL));
        set_default_d_op(m.sb, nullptr);
        dput(f);
        dput(dir);
        unmount(m);
    });
}

// ---- Parallel lookup --------------------------------------------------------------------------

namespace {

// What each of two lookups of one missing name does: the one given the in-lookup dentry runs
// "the directory's lookup" (counted), waits at the gate and ends the lookup as told.
struct parallel {
    enum end_kind { positive, negative, unhashed } end;
    dentry *parent;
    qname *name;
    completion gate;
    // Counts how often a task was handed an in-lookup dentry, that is, how many times the
    // directory would have been asked. It needs no lock because the test lets one task settle
    // before the next one moves.
    int lookups = 0;
    // Stays null for the negative and unhashed ends, so the test can compare d_inode with it in
    // the negative case too.
    inode *found = nullptr;
    dentry *result[2] = {};

    void look(int who)
    {
        DECLARE_WAIT_QUEUE_HEAD(wq);
        for (;;) {
            // The call sleeps while another task has the same name in lookup. It returns either a
            // finished dentry, which is the result, or one in lookup, which makes this task the
            // owner. An owner has to end the lookup, or those waiting for it would sleep on.
            dentry *d = d_alloc_parallel(parent, &name->q, &wq);
            if (IS_ERR(d) || !d_in_lookup(d)) {
                result[who] = d;
                return;
            }
            lookups++;
            if (lookups == 1) {
                wait_for_completion(&gate);
                // d_add() hashes the dentry, with or without an inode, and ends the lookup;
                // d_lookup_done() ends it and leaves the dentry unhashed, so a waiter cannot use
                // it.
                if (end == positive)
                    d_add(d, found);
                else if (end == negative)
                    d_add(d, nullptr);
                else
                    d_lookup_done(d);
                result[who] = d;
                return;
            }
            // A second owner: the first result was not to be had.
            d_add(d, nullptr);
            result[who] = d;
            return;
        }
    }
};

} // namespace

TEST_F(dcache, of_two_parallel_lookups_one_runs_the_lookup_and_the_other_gets_its_result)
{
    for (auto end : {parallel::positive, parallel::negative, parallel::unhashed}) {
        run([end] {
            mount_ref m = fs_test::mount(&testfs_type);
            dentry *root = m.sb->s_root;
            workers w;
            worker &a = w.spawn(), &b = w.spawn();
            qname n(root, "missing");
            parallel p;
            p.end = end;
            p.parent = root;
            // std::addressof gives the qname itself whatever &n yields: elsewhere &n is handed to
            // calls that take a hashed_name pointer.
            p.name = std::addressof(n);
            // The gate has to be ready before the first worker starts, since that worker goes
            // straight to waiting on it.
            init_completion(&p.gate);
            if (end == parallel::positive)
                p.found = make_inode(m.sb, S_IFREG | 0644, 5);
            // The first worker is started and settled alone, which makes it the owner for certain
            // and not by luck of scheduling.
            workers::start(a, [&] { p.look(0); });
            settle();
            ASSERT_TRUE(a.busy) << "the owner is in its lookup";
            // The count of lookups stays at 1 while the second worker sleeps: it has found the
            // owner's in-lookup dentry and has not become an owner.
            workers::start(b, [&] { p.look(1); });
            settle();
            EXPECT_TRUE(b.busy) << "the second sleeps on the owner's lookup";
            EXPECT_EQ(p.lookups, 1);
            // Opening the gate lets the owner end its lookup, which in turn wakes the second
            // worker. One settle() covers the whole chain, and after it both results are set.
            complete(&p.gate);
            settle();
            EXPECT_FALSE(a.busy);
            EXPECT_FALSE(b.busy);
            dentry *first = p.result[0], *second = p.result[1];
            ASSERT_FALSE(IS_ERR_OR_NULL(first));
            ASSERT_FALSE(IS_ERR_OR_NULL(second));
            EXPECT_FALSE(d_in_lookup(first));
            if (end == parallel::unhashed) {
                // Not hashed under the name: the second started again and became an owner.
                EXPECT_EQ(p.lookups, 2);
                EXPECT_NE(second, first);
                EXPECT_TRUE(d_unhashed(first));
                EXPECT_FALSE(d_unhashed(second));
            } else {
                EXPECT_EQ(p.lookups, 1);
                EXPECT_EQ(second, first);
                EXPECT_EQ(d_count(first), 2) << "each holds a reference";
                EXPECT_EQ(first->d_inode, p.found);
                EXPECT_FALSE(d_unhashed(first));
            }
            dput(first);
            dput(second);
            unmount(m);
        });
    }
}

TEST_F(dcache, a_parallel_lookup_of_a_cached_name_returns_it_referenced)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *root = m.sb->s_root;
        dentry *d = child(root, "here");
        // Sampled after "here" exists, so an extra dentry allocated by the parallel lookup and not
        // released would show as a difference.
        long n = stat().nr_dentry;
        qname q(root, "here");
        DECLARE_WAIT_QUEUE_HEAD(wq);
        dentry *got = d_alloc_parallel(root, &q, &wq);
        EXPECT_EQ(got, d);
        EXPECT_EQ(d_count(d), 2);
        EXPECT_EQ(stat().nr_dentry, n) << "the new one was put";
        dput(got);
        dput(d);
        unmount(m);
    });
}

// ---- Instantiation ----------------------------------------------------------------------------

TEST_F(dcache, the_type_bits_follow_the_inode)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        super_block *sb = m.sb;
        // The rows pair a mode with an operations table. A directory whose table has no lookup
        // slot becomes DTYPE_AUTODIR, and a get_link slot makes a regular file a symlink, so the
        // type does not follow from the mode alone.
        struct row {
            umode_t mode;
            const inode_ops *ops;
            u32 flags;
            unsigned type;
            bool automount;
        } rows[] = {
            {S_IFDIR | 0755, &dir_iops, 0, DTYPE_DIRECTORY, false},
            {S_IFDIR | 0755, &link_iops, 0, DTYPE_AUTODIR, false},
            {S_IFLNK | 0777, &link_iops, 0, DTYPE_SYMLINK, false},
            {S_IFREG | 0644, &link_iops, 0, DTYPE_SYMLINK, false}, // what the table offers counts
            {S_IFREG | 0644, &dir_iops, 0, DTYPE_REGULAR, false},
            {S_IFCHR | 0600, &dir_iops, 0, DTYPE_SPECIAL, false},
            {S_IFIFO | 0600, &dir_iops, 0, DTYPE_SPECIAL, false},
            {S_IFDIR | 0755, &dir_iops, INF_AUTOMOUNT, DTYPE_DIRECTORY, true},
        };
        int ino = 10;
        for (const row &r : rows) {
            inode *in = make_inode(sb, r.mode, u64(ino++));
            in->i_op = r.ops;
            in->i_flags = r.flags;
            unsigned f = d_flags_for_inode(in);
            EXPECT_EQ((f & DF_TYPE) >> DF_TYPE_SHIFT, r.type) << std::oct << r.mode;
            EXPECT_EQ(bool(f & DF_AUTOMOUNT), r.automount);
            // A directory's lookup slot and a non-link's missing get_link are remembered in the
            // inode: a table changed afterwards does not change the type.
            if (r.type == DTYPE_DIRECTORY || r.type == DTYPE_REGULAR || r.type == DTYPE_SPECIAL) {
                // From here on the inode has the link table, so the d_instantiate() below also has
                // to arrive at the remembered type. The symlink and autodir rows are left out, as
                // they already use that table.
                in->i_op = &link_iops;
                EXPECT_EQ(d_flags_for_inode(in), f) << std::oct << r.mode;
            }
            dentry *d = d_alloc_anon(sb);
            d_instantiate(d, in);
            EXPECT_EQ(__d_entry_type(d), r.type);
            EXPECT_EQ(d->d_inode, in);
            // The counter starts at 0 and goes through 1 while inode and type are written, ending
            // at 2. A lockless reader who sampled before therefore notices the change.
            EXPECT_EQ(d->d_seq.sequence, 2u) << "one odd-even pair";
            EXPECT_EQ(in->i_dentry.first, &d->d_alias);
            // The dentry took over the inode's reference when it was instantiated, so this put
            // releases both and the row needs no iput().
            dput(d);
        }
        EXPECT_EQ(d_flags_for_inode(nullptr), 0u);
        unmount(m);
    });
}

TEST_F(dcache, instantiating_a_new_inode_ends_its_new_state_and_wakes_its_waiters)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *root = m.sb->s_root;
        // iget_locked() returns an inode that is not in the cache marked as new; other lookups of
        // number 300 wait until the mark is cleared.
        inode *in = iget_locked(m.sb, 300);
        in->i_mode = S_IFREG | 0644;
        ASSERT_TRUE(in->i_state & IST_NEW);
        workers w;
        worker &waiter = w.spawn();
        inode *seen = nullptr;
        workers::start(waiter, [&] { seen = ilookup(m.sb, 300); });
        settle();
        EXPECT_TRUE(waiter.busy) << "a lookup waits for the new inode";
        dentry *d = d_alloc_name(root, "new");
        // Attaches the inode and clears the new state in one call. A plain d_instantiate() would
        // leave the waiter asleep.
        d_instantiate_new(d, in);
        settle();
        EXPECT_FALSE(waiter.busy);
        EXPECT_EQ(seen, in);
        EXPECT_FALSE(in->i_state & (IST_NEW | IST_CREATING));
        // Returns the reference that ilookup() gave the waiter; the one from iget_locked() now
        // belongs to d.
        iput(seen);
        {
            warn_capture wc;
            dentry *e = d_alloc_name(root, "old");
            // The dentry consumes an inode reference and d already owns the first, so a second one
            // is taken for e. Without it the two puts below would drop one reference too many.
            ihold(in);
            d_instantiate_new(e, in);
            // The misuse is reported once but the dentry still gets its inode.
            EXPECT_EQ(wc.traps, 1) << "an inode that is not new";
            EXPECT_EQ(e->d_inode, in);
            dput(e);
        }
        dput(d);
        unmount(m);
    });
}

TEST_F(dcache, a_parent_watching_its_children_marks_them)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *dir = child(m.sb->s_root, "watched", S_IFDIR | 0755);
        // The mark needs 0x08000000 together with a bit that matters to children: with 0x1 or
        // 0x100000 it is set, with 0x200 it is not, and 0x1 without the high bit is not enough
        // either.
        struct row {
            u32 mask;
            bool watched;
        } rows[] = {
            {0x08000000 | 0x1, true}, {0x08000000 | 0x100000, true}, {0x08000000 | 0x200, false},
            {0x1, false},             {0x0, false},
        };
        int i = 0;
        for (const row &r : rows) {
            dir->d_inode->i_fsnotify_mask = r.mask;
            // A fresh child under a new name is made for each row, because the parent's mask is
            // looked at when the child is set up and an existing child would show an earlier row's
            // answer.
            dentry *c = child(dir, "c" + std::to_string(i++));
            EXPECT_EQ(bool(c->d_flags & DF_PARENT_WATCHED), r.watched) << std::hex << r.mask;
            dput(c);
        }
        dir->d_inode->i_fsnotify_mask = 0;
        dput(dir);
        unmount(m);
    });
}

TEST_F(dcache, the_parent_inode_number_is_read_without_the_lock)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *dir = child(m.sb->s_root, "d", S_IFDIR | 0755, 4242);
        dentry *c = child(dir, "c");
        EXPECT_EQ(d_parent_ino(c), 4242u);
        EXPECT_EQ(d_parent_ino(m.sb->s_root), 1u) << "a root is its own parent";
        dput(c);
        dput(dir);
        unmount(m);
    });
}

TEST_F(dcache, a_persistent_dentry_holds_a_pin_until_made_discardable)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *root = m.sb->s_root;
        dentry *d = d_alloc_name(root, "pinned");
        // The count goes from 1 to 2: the caller keeps its own reference and the pin is a second
        // one, so the caller still has to put its own.
        EXPECT_EQ(d_make_persistent(d, make_inode(m.sb, S_IFREG | 0644, 8)), d);
        EXPECT_TRUE(d->d_flags & DF_PERSISTENT);
        EXPECT_FALSE(d_unhashed(d));
        EXPECT_EQ(d_count(d), 2);
        dput(d);
        EXPECT_EQ(d_count(d), 1) << "the pin keeps it in use";
        long n = stat().nr_dentry;
        // Drops the pin, the last reference. As d is hashed it is not freed but goes to the LRU
        // with count 0, so it can still be looked at here and nr_dentry does not change.
        d_make_discardable(d);
        EXPECT_FALSE(d->d_flags & DF_PERSISTENT);
        EXPECT_EQ(d_count(d), 0);
        EXPECT_TRUE(on_dentry_lru(d)) << "then it is cached like any other";
        EXPECT_EQ(stat().nr_dentry, n);
        {
            warn_capture wc;
            dentry *e = d_alloc_name(root, "twice");
            inode *in = make_inode(m.sb, S_IFREG | 0644, 9);
            d_instantiate(e, in);
            // The dentry already has an inode, so the call warns and sets no pin. The single
            // dput() below is then enough to release e.
            d_make_persistent(e, in);
            EXPECT_EQ(wc.traps, 1) << "a positive dentry";
            EXPECT_FALSE(e->d_flags & DF_PERSISTENT);
            dput(e);
        }
        unmount(m);
    });
}

// ---- Sysctls and the pressure ratio ------------------------------------------------------------

namespace {

std::string read_entry(const ctl_table &t)
{
    char buf[256] = {};
    // len goes in as the buffer size and comes back as the number of bytes written, which is why
    // the string is built from it and not from the terminator.
    size_t len = sizeof(buf);
    loff_t pos = 0;
    EXPECT_EQ(t.proc_handler(&t, 0, buf, &len, &pos), 0);
    return std::string(buf, len);
}

int write_entry(const ctl_table &t, const char *text)
{
    // The text must be shorter than 64 bytes, as strcpy() does not check. It is copied because the
    // handler takes a writable buffer.
    char buf[64];
    std::strcpy(buf, text);
    size_t len = std::strlen(buf);
    loff_t pos = 0;
    return t.proc_handler(&t, 1, buf, &len, &pos);
}

} // namespace

TEST_F(dcache, the_sysctl_tables_show_and_take_their_values)
{
    EXPECT_STREQ(fs_dcache_sysctls[0].procname, "dentry-state");
    EXPECT_EQ(fs_dcache_sysctls[0].mode, 0444);
    EXPECT_EQ(fs_dcache_sysctls[0].maxlen, 24);
    EXPECT_STREQ(fs_dcache_sysctls[1].procname, "dentry-negative");
    EXPECT_EQ(fs_dcache_sysctls[1].mode, 0644);
    EXPECT_STREQ(vm_dcache_sysctls[0].procname, "vfs_cache_pressure");
    EXPECT_STREQ(vm_dcache_sysctls[1].procname, "vfs_cache_pressure_denom");
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        // Mode 0 makes a child without an inode. Once put it stays cached, so it counts both as
        // unused and as negative, which gives the two lower bounds below something to hold on to.
        dentry *neg = child(m.sb->s_root, "neg", 0);
        dput(neg);
        // The snapshot and the read have no dentry work between them, so the numbers in the text
        // can be compared exactly. The line has six values separated by tabs; the third is fixed
        // at 45, the fourth and the sixth are 0.
        dentry_stat_t s = stat();
        std::string want = std::to_string(s.nr_dentry) + "\t" + std::to_string(s.nr_unused) + "\t45\t0\t" +
                           std::to_string(s.nr_negative) + "\t0\n";
        EXPECT_EQ(read_entry(fs_dcache_sysctls[0]), want);
        EXPECT_GE(s.nr_negative, 1);
        EXPECT_GE(s.nr_unused, s.nr_negative);
        unmount(m);
    });
    // The rows build on each other: a refused write is expected to leave the value of the row
    // before, so "2" after "1" still reads 1. The last writes to each entry put back 0, 100 and
    // 100, and a new row has to keep that.
    struct row {
        const ctl_table *t;
        const char *text;
        int err;
        int value;
    } rows[] = {
        {&fs_dcache_sysctls[1], "1", 0, 1},         {&fs_dcache_sysctls[1], "2", -EINVAL, 1},
        {&fs_dcache_sysctls[1], "0", 0, 0},         {&vm_dcache_sysctls[0], "0", 0, 0},
        {&vm_dcache_sysctls[0], "-1", -EINVAL, 0},  {&vm_dcache_sysctls[0], "100", 0, 100},
        {&vm_dcache_sysctls[1], "99", -EINVAL, 100}, {&vm_dcache_sysctls[1], "1000", 0, 1000},
        {&vm_dcache_sysctls[1], "100", 0, 100},
    };
    for (const row &r : rows) {
        EXPECT_EQ(write_entry(*r.t, r.text), r.err) << r.t->procname << " " << r.text;
        EXPECT_EQ(*static_cast<int *>(r.t->data), r.value) << r.t->procname << " " << r.text;
    }
}

TEST_F(dcache, the_pressure_ratio_scales_without_overflow)
{
    // The result is in * pressure / denom, rounded down: 101 at 50/100 gives 50. For 0xffffffff at
    // 100/1000 the product 429496729500 does not fit in 32 bits, yet the result has to be the
    // exact 429496729.
    struct row {
        int pressure, denom;
        unsigned long in, out;
    } rows[] = {
        {100, 100, 0, 0},          {100, 100, 12345, 12345}, {100, 100, 0x7fffffff, 0x7fffffff},
        {200, 100, 1000, 2000},    {200, 100, 7, 14},        {50, 100, 101, 50},
        {100, 1000, 0xffffffff, 429496729}, {0, 100, 5000, 0},
    };
    for (const row &r : rows) {
        sysctl_vfs_cache_pressure = r.pressure;
        sysctl_vfs_cache_pressure_denom = r.denom;
        EXPECT_EQ(vfs_pressure_ratio(r.in), r.out) << r.pressure << "/" << r.denom << " of " << r.in;
    }
    // Both values are global and other tests shrink caches with them, so the 1:1 ratio is
    // restored.
    sysctl_vfs_cache_pressure = 100;
    sysctl_vfs_cache_pressure_denom = 100;
}

// ---- %pd ----------------------------------------------------------------------------------------

TEST_F(dcache, percent_pd_prints_the_last_components_of_a_dentry_or_a_files_dentry)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *root = m.sb->s_root;
        dentry *a = child(root, "a", S_IFDIR | 0755);
        dentry *b = child(a, "bee", S_IFDIR | 0755);
        dentry *c = child(b, "c");
        // The digit after %pd is the number of components, from 2 to 4; 9 is outside that range
        // and gives one. Where the walk reaches the root its "/" is printed without a second
        // slash, hence "/a". Precision cuts the finished text from the right, so "a/bee/c" at .4
        // is "a/be", and width pads it like a string.
        struct row {
            const char *fmt;
            dentry *d;
            const char *out;
        } rows[] = {
            {"%pd", root, "/"},       {"%pd2", root, "/"},      {"%pd", a, "a"},         {"%pd2", a, "/a"},
            {"%pd", c, "c"},          {"%pd2", c, "bee/c"},     {"%pd3", c, "a/bee/c"},  {"%pd4", c, "/a/bee/c"},
            {"%pd9", c, "c"},        {"%.4pd3", c, "a/be"},    {"%.2pd2", c, "be"},     {"%6pd", a, "     a"},
            {"%-6pd|", a, "a     |"}, {"%.0pd", a, ""},        {"[%pd]", nullptr, "[(null)]"},
        };
        for (const row &r : rows) {
            char buf[64];
            // The kernel's own snprintf is named in full because the C library does not know %pd
            // and would print a pointer followed by the letter d.
            vorel::snprintf(buf, sizeof(buf), r.fmt, r.d);
            EXPECT_STREQ(buf, r.out) << r.fmt;
        }
        // %pD: the same for an open file's dentry.
        struct file f = {};
        // Only the dentry half of the path is filled in; %pD takes the name from there and the
        // mount stays null.
        f.f_path = {nullptr, c};
        char buf[64];
        vorel::snprintf(buf, sizeof(buf), "%pD|%pD4|%pD", &f, &f, static_cast<struct file *>(nullptr));
        EXPECT_STREQ(buf, "c|/a/bee/c|(null)");
        for (dentry *d : {c, b, a})
            dput(d);
        unmount(m);
    });
}
