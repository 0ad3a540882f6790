// The inode cache: bucket placement against a model of the hash's four steps; the new-inode
// protocol with two tasks, a search racing the last reference, inserts against inserts, failed
// set-ups; what the last reference does; the LRU walk as a table of inode states; inode numbers
// and the two counters' sysctl handler.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <vorel/sysctl.h>
#include <vorel/vmstat.h>

#include "fs_env.h"

using namespace vorel;
using namespace fs_test;

namespace {

// The bucket rule as its four steps read: key low word times the super block's address; XOR
// the low word of (key + 0x61c88647) >> 5 taken in 64 bits; XOR (t XOR 0x61c88647) >> shift;
// keep the low shift bits.
unsigned model_bucket(uint64_t key, uint32_t sb_addr, unsigned shift)
{
    // The cast drops the upper half of the key here. Key bits 32 to 36 still reach the result
    // through the shifted sum below; bits above 36 have no influence.
    uint32_t t = uint32_t(uint64_t(uint32_t(key)) * sb_addr);
    // The sum needs 64 bits, because its carry out of bit 31 comes back into the low word after
    // the shift. For key 0xffffffff the sum is 0x161c88646 and gives 0xb0e4432; a 32-bit sum would
    // lose the carry and give 0x30e4432.
    uint64_t sum = key + 0x61c88647ull;
    t = t ^ uint32_t(sum >> 5);
    t = t ^ ((t ^ 0x61c88647u) >> shift);
    // The mask needs a shift below 32, since shifting 1u by 32 is undefined. A shift of 4 keeps
    // buckets 0 to 15.
    return t & ((1u << shift) - 1);
}

struct inode_cache : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        // Clears the gate, the call counters and the switches of the test file system, so that
        // nothing one test set or counted reaches the next.
        tfs = {};
    }
};

} // namespace

TEST_F(inode_cache, buckets_follow_the_four_steps_for_random_keys_addresses_and_shifts)
{
    // The seed is fixed and the failure message gives it with the step, so a failing key, address
    // and shift can be produced again.
    std::mt19937_64 rng(94);
    for (int i = 0; i < 20000; i++) {
        uint64_t key = rng();
        if (i % 4 == 0)
            key &= 0xffffffffu; // inode numbers are often small
        uint32_t addr = uint32_t(rng()) & ~7u;
        // The remainder is 0 to 23, so the shifts run from 1 to 24 and the masks from 1 to
        // 0xffffff.
        unsigned shift = 1 + unsigned(rng() % 24);
        // The pointer is made from a random number and refers to no object. The hash may use its
        // value but must not read through it.
        auto *sb = reinterpret_cast<const super_block *>(uintptr_t(addr));
        ASSERT_EQ(inode_hash_index(sb, key, shift, (1u << shift) - 1), model_bucket(key, addr, shift))
            << "seed 94 step " << i << " key " << key << " sb " << addr << " shift " << shift;
    }
    // The booted table: a hashed inode heads the chain of its model bucket.
    run([] {
        mount_ref m = mount(&testfs_type);
        ASSERT_EQ(m.err, 0);
        std::mt19937_64 r(7);
        for (int i = 0; i < 64; i++) {
            // Odd steps use all 64 bits; even steps keep the top 24 bits of the random value,
            // giving numbers below 2^24.
            u64 ino = r() >> (i % 2 ? 0 : 40);
            inode *in = cached_inode(m.sb, ino);
            ASSERT_NE(in, nullptr);
            unsigned b = model_bucket(ino, uint32_t(reinterpret_cast<uintptr_t>(m.sb)), i_hash_shift);
            // The back link equals the address of the bucket's head pointer just when the inode is
            // first in its chain. The check must come before the next inode is hashed, because one
            // landing in the same bucket could push this one down.
            EXPECT_EQ(in->i_hash.prev_link, &inode_hash_table[b].first) << ino;
            iput(in);
        }
        unmount(m);
    });
}

TEST_F(inode_cache, the_second_getter_of_a_new_number_sleeps_until_it_is_set_up_and_shares_it)
{
    run([] {
        workers w;
        worker &a = w.spawn(), &b = w.spawn();
        mount_ref m = mount(&testfs_type);
        ASSERT_EQ(m.err, 0);
        inode *ia = nullptr, *ib = nullptr;
        // The first getter receives the inode in state IST_NEW with one reference and now owes the
        // unlock_new_inode call that lets other getters continue.
        workers::run(a, [&] { ia = iget_locked(m.sb, 42); });
        ASSERT_NE(ia, nullptr);
        EXPECT_EQ(ia->i_state, IST_NEW);
        EXPECT_EQ(ia->i_ino, 42u);
        EXPECT_EQ(atomic_read(&ia->i_count), 1);

        // Started without waiting for its end, since the call can return only after the unlock
        // further down.
        workers::start(b, [&] { ib = iget_locked(m.sb, 42); });
        settle();
        EXPECT_TRUE(b.busy) << "the second getter waits for the set-up";
        EXPECT_EQ(ib, nullptr);

        workers::run(a, [&] { unlock_new_inode(ia); });
        settle();
        EXPECT_FALSE(b.busy);
        EXPECT_EQ(ib, ia);
        // Each getter holds its own reference to the one inode, hence the two iput calls below.
        EXPECT_EQ(atomic_read(&ia->i_count), 2);
        EXPECT_EQ(ia->i_state & IST_NEW, 0u);
        iput(ib);
        iput(ia);
        unmount(m);
    });
}

TEST_F(inode_cache, a_search_racing_the_last_reference_waits_for_the_unhash_and_gets_a_fresh_inode)
{
    run([] {
        workers w;
        worker &a = w.spawn(), &b = w.spawn();
        mount_ref m = mount(&testfs_type);
        ASSERT_EQ(m.err, 0);
        inode *old = cached_inode(m.sb, 43);
        ASSERT_NE(old, nullptr);
        // Has to happen while the reference is still held. With a link count above zero the iput
        // below would leave the inode in the cache, and there would be no eviction to race with.
        clear_nlink(old); // unlinked: the last reference evicts it
        EXPECT_EQ(atomic_read(&m.sb->s_remove_count), 1);

        completion gate;
        init_completion(&gate);
        // The gate stops the file system's part of the eviction in the middle: IST_FREEING is
        // already set but the inode is still hashed, which is the window the search has to meet.
        tfs.evict_gate = &gate;
        workers::start(a, [&] { iput(old); });
        settle();
        ASSERT_TRUE(a.busy) << "eviction waits at the gate";
        EXPECT_TRUE(old->i_state & IST_FREEING);
        EXPECT_FALSE(inode_unhashed(old));
        EXPECT_EQ(igrab(old), nullptr) << "a freeing inode is not taken";

        inode *fresh = nullptr;
        workers::start(b, [&] { fresh = iget_locked(m.sb, 43); });
        settle();
        EXPECT_TRUE(b.busy) << "the search waits for the freeing inode to leave the hash";

        complete(&gate);
        settle();
        // The gate lives in this function's frame, so the pointer to it is taken back before later
        // evictions, such as those during unmount, can meet it.
        tfs.evict_gate = nullptr;
        EXPECT_FALSE(a.busy);
        EXPECT_FALSE(b.busy);
        ASSERT_NE(fresh, nullptr);
        // By now old has been destroyed. Its pointer value may be compared, but nothing may be
        // read through it.
        EXPECT_NE(fresh, old);
        EXPECT_EQ(fresh->i_state, IST_NEW);
        EXPECT_EQ(atomic_read(&fresh->i_count), 1);
        EXPECT_EQ(atomic_read(&m.sb->s_remove_count), 0) << "the destroyed inode had no links";
        unlock_new_inode(fresh);
        iput(fresh);
        unmount(m);
    });
}

TEST_F(inode_cache, an_insert_against_one_still_creating_fails_at_once_and_lookups_see_nothing)
{
    run([] {
        mount_ref m = mount(&testfs_type);
        ASSERT_EQ(m.err, 0);
        inode *first = new_inode(m.sb), *second = new_inode(m.sb);
        ASSERT_TRUE(first && second);
        // The number is part of the key under which an inode is hashed, so both must have it
        // before the inserts.
        first->i_ino = second->i_ino = 77;
        EXPECT_EQ(insert_inode_locked(first), 0);
        EXPECT_EQ(first->i_state, IST_NEW | IST_CREATING);
        // Only one task runs here. If this insert slept until the first inode was set up, the
        // unlock below would not be reached.
        EXPECT_EQ(insert_inode_locked(second), -EBUSY);
        EXPECT_TRUE(inode_unhashed(second));
        EXPECT_EQ(ilookup(m.sb, 77), nullptr) << "a key still being created is not found";
        EXPECT_EQ(atomic_read(&first->i_count), 1);

        // Clears IST_NEW and IST_CREATING together; from here on lookups find the inode.
        unlock_new_inode(first);
        EXPECT_EQ(first->i_state, 0u);
        inode *found = ilookup(m.sb, 77);
        EXPECT_EQ(found, first);
        // Against a live inode of the key the insert fails too.
        EXPECT_EQ(insert_inode_locked(second), -EBUSY);
        // The two references are the creator's and the one ilookup just took. An insert that kept
        // a reference to the inode it collided with would show 3.
        EXPECT_EQ(atomic_read(&first->i_count), 2) << "the failed insert left the count as it was";
        iput(found);
        iput(second);
        iput(first);
        unmount(m);
    });
}

TEST_F(inode_cache, a_failed_set_up_leaves_a_bad_unhashed_inode_that_its_last_reference_frees)
{
    run([] {
        mount_ref m = mount(&testfs_type);
        ASSERT_EQ(m.err, 0);
        // Read before the inode exists, so that the comparison at the end shows it was really
        // freed.
        long in_use = get_nr_inodes();
        inode *i = iget_locked(m.sb, 90);
        ASSERT_NE(i, nullptr);
        // iget_failed gives up the getter's reference. Without a second one the inode would be
        // gone and the checks below would read freed memory.
        ihold(i); // watch it past the failure
        int evicted = tfs.evict_calls;
        iget_failed(i);
        EXPECT_TRUE(is_bad_inode(i));
        EXPECT_EQ(i->i_state & IST_NEW, 0u);
        EXPECT_TRUE(inode_unhashed(i));
        EXPECT_EQ(i->i_mode, S_IFREG);
        // The operations of a bad inode fail whatever they are given, so a null dentry and a null
        // file are enough to call them.
        EXPECT_EQ(i->i_op->lookup(i, nullptr, 0), ERR_PTR(-EIO));
        EXPECT_EQ(i->i_fop->open(i, nullptr), -EIO);
        EXPECT_EQ(ilookup(m.sb, 90), nullptr);
        EXPECT_EQ(tfs.evict_calls, evicted);
        iput(i);
        EXPECT_EQ(tfs.evict_calls, evicted + 1) << "unhashed: dropped, not cached";
        EXPECT_EQ(get_nr_inodes(), in_use);
        unmount(m);
    });
}

TEST_F(inode_cache, the_last_reference_evicts_unhashed_and_unlinked_inodes_and_caches_the_others_once)
{
    run([] {
        mount_ref m = mount(&testfs_type);
        ASSERT_EQ(m.err, 0);
        int evicted = tfs.evict_calls;
        inode *unhashed = new_inode(m.sb);
        iput(unhashed);
        EXPECT_EQ(tfs.evict_calls, evicted + 1) << "unhashed";

        inode *unlinked = cached_inode(m.sb, 100);
        clear_nlink(unlinked);
        iput(unlinked);
        EXPECT_EQ(tfs.evict_calls, evicted + 2) << "unlinked";

        // Taken after the two evictions, so that the checks below measure only what the cached
        // inode adds.
        long unused = get_nr_inodes_unused();
        inode *clean = cached_inode(m.sb, 101);
        iput(clean);
        EXPECT_EQ(tfs.evict_calls, evicted + 2) << "cached";
        EXPECT_TRUE(on_lru(clean));
        EXPECT_EQ(get_nr_inodes_unused(), unused + 1);
        EXPECT_EQ(list_lru_count_one(&m.sb->s_inode_lru, 0, nullptr), 1u);
        // The first put that lists an inode does not mark it. IST_REFERENCED appears only when a
        // later put finds it already on the list.
        EXPECT_EQ(clean->i_state, 0u);

        // A second use and put: the inode is found, stays on the list and is marked referenced.
        inode *again = ilookup(m.sb, 101);
        EXPECT_EQ(again, clean);
        EXPECT_TRUE(on_lru(clean)) << "it leaves the list lazily";
        iput(again);
        EXPECT_EQ(clean->i_state, IST_REFERENCED);
        EXPECT_EQ(get_nr_inodes_unused(), unused + 1) << "not counted twice";
        unmount(m);
        EXPECT_EQ(get_nr_inodes_unused(), unused) << "unmount took it off the list";
    });
}

TEST_F(inode_cache, without_an_active_super_block_the_last_reference_writes_the_inode_once_and_evicts_it)
{
    run([] {
        mount_ref m = mount(&testfs_type);
        ASSERT_EQ(m.err, 0);
        inode *i = cached_inode(m.sb, 110);
        __mark_inode_dirty(i, IST_DIRTY_SYNC);
        EXPECT_EQ(i->i_state, IST_DIRTY_SYNC);
        // Without SBF_ACTIVE the last reference does not cache the inode, although it is hashed
        // and still has links. Being dirty, it has to be written before it is evicted.
        m.sb->s_flags &= ~SBF_ACTIVE;
        int evicted = tfs.evict_calls, written = tfs.write_inode_calls;
        iput(i);
        EXPECT_EQ(tfs.write_inode_calls, written + 1);
        EXPECT_EQ(tfs.evict_calls, evicted + 1);
        EXPECT_EQ(ilookup(m.sb, 110), nullptr);
        // Set again so that unmount gets the instance with the flags it had after mounting.
        m.sb->s_flags |= SBF_ACTIVE;
        unmount(m);
    });
}

TEST_F(inode_cache, eviction_that_ends_in_another_state_than_freeing_and_clear_stops_the_kernel)
{
    // In this style the child process runs the test binary afresh up to the statement, instead of
    // going on from a fork of a process that may have several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The mount and the inode are made inside the statement and so exist only in the child that
    // dies. The pattern stops before the line number, which may change.
    EXPECT_DEATH(run([] {
                     mount_ref m = mount(&testfs_type);
                     inode *i = cached_inode(m.sb, 120);
                     clear_nlink(i);
                     // The file system's evict step now leaves out the clearing, so the inode does
                     // not reach the final state the kernel insists on. The link count was set to
                     // zero first so that iput evicts at all.
                     tfs.evict_skips_clear = true;
                     iput(i);
                 }),
                 "kernel BUG at fs/inode.cpp:");
}

// The LRU walk over one inode in a given state: each pass has a budget of one; the rows give
// what each pass returns and what the inode and the counters show after it.
TEST_F(inode_cache, the_lru_walk_rotates_referenced_drops_cached_entries_first_and_only_unlists_busy_or_dirty)
{
    enum class setup { referenced, shadow_entry, busy, dirty };
    // Expected result of one prune call. The freed value counts inodes that left the list, not
    // those destroyed: a busy inode gives 1 without being evicted.
    struct pass {
        long freed;
        bool on_list;
        bool evicted;
    };
    struct row {
        const char *what;
        setup s;
        std::vector<pass> passes;
        // Growth of PGINODESTEAL over both passes of the row. Only the row whose mapping held an
        // entry raises it.
        unsigned long inodesteal;
    } rows[] = {
        {"referenced: rotated once, then freed", setup::referenced, {{0, true, false}, {1, false, true}}, 0},
        {"a cached shadow entry: dropped first (retry), then freed", setup::shadow_entry,
         {{0, true, false}, {1, false, true}}, 1},
        {"busy: only leaves the list", setup::busy, {{1, false, false}, {0, false, false}}, 0},
        {"dirty: only leaves the list", setup::dirty, {{1, false, false}, {0, false, false}}, 0},
    };
    run([&] {
        mount_ref m = mount(&testfs_type);
        ASSERT_EQ(m.err, 0);
        u64 ino = 200;
        for (const row &r : rows) {
            inode *i = cached_inode(m.sb, ino++);
            if (r.s == setup::shadow_entry)
                xa_store(&i->i_data.page_array, 0, xa_mk_value(0x1234), GFP_KERNEL);
            // Drops the last reference, yet the pointer stays usable because the inode is cached
            // on the list. It remains valid until a pass evicts it.
            iput(i);
            ASSERT_TRUE(on_lru(i)) << r.what;
            inode *held = nullptr;
            switch (r.s) {
            case setup::referenced:
                // The inode is on the list already, so this second use and put marks it
                // referenced, which earns it one rotation.
                iput(ilookup(m.sb, i->i_ino));
                ASSERT_EQ(i->i_state, IST_REFERENCED) << r.what;
                break;
            case setup::busy:
                // Takes a reference but leaves the inode on the list, so the walk itself has to
                // find that it is in use.
                held = igrab(i);
                break;
            case setup::dirty:
                __mark_inode_dirty(i, IST_DIRTY_SYNC);
                break;
            default:
                break;
            }
            // These baselines are read after the row's setup, so that only the passes are
            // measured.
            long unused = get_nr_inodes_unused();
            unsigned long steal = vm_event_states.event[PGINODESTEAL];
            int evicted = tfs.evict_calls;
            for (size_t p = 0; p < r.passes.size(); p++) {
                // Built anew for each pass to renew the budget of one. In the shadow entry row the
                // first pass spends it on dropping the entry, so the inode is freed only by the
                // second.
                shrink_control sc = {GFP_KERNEL, 0, 1, 1, nullptr};
                long freed = prune_icache_sb(m.sb, &sc);
                EXPECT_EQ(freed, r.passes[p].freed) << r.what << " pass " << p;
                // The inode may be read only while it exists. Besides the expected value the real
                // eviction count is checked, so an eviction that comes too early fails the test
                // without a read of freed memory.
                if (!r.passes[p].evicted && tfs.evict_calls == evicted) {
                    EXPECT_EQ(on_lru(i), r.passes[p].on_list) << r.what << " pass " << p;
                    EXPECT_EQ(i->i_state & IST_REFERENCED, 0u) << r.what << " pass " << p;
                }
                EXPECT_EQ(tfs.evict_calls, evicted + (r.passes[p].evicted ? 1 : 0)) << r.what << " pass " << p;
            }
            EXPECT_EQ(vm_event_states.event[PGINODESTEAL] - steal, r.inodesteal) << r.what;
            // Eviction and mere unlisting both take the inode off the list, so every row ends with
            // one unused inode fewer.
            EXPECT_EQ(get_nr_inodes_unused(), unused - 1) << r.what;
            if (r.s == setup::shadow_entry)
                EXPECT_EQ(tfs.evict_calls, evicted + 1);
            if (r.s == setup::busy || r.s == setup::dirty) {
                EXPECT_EQ(ilookup(m.sb, i->i_ino), i) << r.what << ": still cached";
                clear_nlink(i); // so that the last reference evicts it
                // Drops the reference ilookup took in the check above. In the dirty row it is the
                // last one and evicts; in the busy row the inode lives until held is put. In the
                // dirty row held is null, which iput has to accept.
                iput(i);
                iput(held);
                EXPECT_EQ(tfs.evict_calls, evicted + 1) << r.what;
            }
        }
        unmount(m);
    });
}

TEST_F(inode_cache, numbers_skip_zero_after_wrapping_and_iunique_starts_above_the_reserved_ones)
{
    // Two below the wrap: the first call gives 0xffffffff, the second would reach 0 and gives 1
    // instead.
    last_ino = 0xfffffffe;
    EXPECT_EQ(get_next_ino(), 0xffffffffu);
    EXPECT_EQ(get_next_ino(), 1u) << "0 is never handed out";
    EXPECT_EQ(get_next_ino(), 2u);
    run([] {
        mount_ref m = mount(&testfs_type);
        ASSERT_EQ(m.err, 0);
        iunique_counter = 5;
        // The counter, 5, lies within the reserved numbers up to 10, so it is raised to 11. That
        // is returned, and the counter is left one further at 12.
        EXPECT_EQ(iunique(m.sb, 10), 11u);
        EXPECT_EQ(iunique_counter, 12u);
        // A number some hashed inode of the instance has is passed over.
        inode *taken = cached_inode(m.sb, 13);
        EXPECT_EQ(iunique(m.sb, 10), 12u);
        // The counter stands at 13, which is taken, so the search goes on to 14 and leaves 15.
        EXPECT_EQ(iunique(m.sb, 10), 14u);
        EXPECT_EQ(iunique_counter, 15u);
        iput(taken);
        unmount(m);
    });
}

TEST_F(inode_cache, inode_nr_shows_two_words_and_inode_state_seven_with_five_zeros)
{
    run([] {
        mount_ref m = mount(&testfs_type);
        ASSERT_EQ(m.err, 0);
        inode *cachedi = cached_inode(m.sb, 300);
        iput(cachedi);
        auto read = [](const ctl_table &t) {
            char buf[128] = {};
            // The last byte is kept back, so the text stays terminated. The handler replaces len
            // with the number of bytes it produced, which sets the length of the string returned.
            size_t len = sizeof(buf) - 1;
            loff_t pos = 0;
            EXPECT_EQ(t.proc_handler(&t, 0, buf, &len, &pos), 0);
            return std::string(buf, len);
        };
        // Read once, before the handlers run. The comparisons hold only as long as no inode is
        // created, freed or cached in between.
        std::string nr = std::to_string(get_nr_inodes()), unused = std::to_string(get_nr_inodes_unused());
        EXPECT_STREQ(inodes_sysctls[0].procname, "inode-nr");
        EXPECT_EQ(inodes_sysctls[0].mode, 0444);
        EXPECT_EQ(read(inodes_sysctls[0]), nr + "\t" + unused + "\n");
        EXPECT_STREQ(inodes_sysctls[1].procname, "inode-state");
        EXPECT_EQ(read(inodes_sysctls[1]), nr + "\t" + unused + "\t0\t0\t0\t0\t0\n");
        EXPECT_GE(get_nr_inodes_unused(), 1);
        // The value is a difference, not a count of dirty inodes: an inode that is in use and
        // clean is included.
        EXPECT_EQ(get_nr_dirty_inodes(), get_nr_inodes() - get_nr_inodes_unused());
        unmount(m);
    });
}

TEST_F(inode_cache, link_counts_keep_the_removed_inode_count)
{
    run([] {
        mount_ref m = mount(&testfs_type);
        ASSERT_EQ(m.err, 0);
        inode *i = cached_inode(m.sb, 400);
        warn_capture w;
        set_nlink(i, 2);
        // Takes the count from 2 to 1. Only the step to zero makes the inode count as removed, so
        // s_remove_count stays 0 until the next drop.
        drop_nlink(i);
        EXPECT_EQ(atomic_read(&m.sb->s_remove_count), 0);
        drop_nlink(i);
        EXPECT_EQ(inode_nlink(i), 0u);
        EXPECT_EQ(atomic_read(&m.sb->s_remove_count), 1);
        drop_nlink(i);
        EXPECT_EQ(w.traps, 1) << "dropping a zero count is reported";
        // The count stays at 0 instead of wrapping round to the largest unsigned value.
        EXPECT_EQ(inode_nlink(i), 0u);
        EXPECT_EQ(atomic_read(&m.sb->s_remove_count), 1);
        inc_nlink(i);
        EXPECT_EQ(w.traps, 2) << "linking an unlinked inode that is not linkable is reported";
        EXPECT_EQ(atomic_read(&m.sb->s_remove_count), 0);
        clear_nlink(i);
        // IST_LINKABLE permits the step from zero links back to one, so the same call that was
        // reported above now passes without a warning.
        i->i_state |= IST_LINKABLE;
        inc_nlink(i);
        EXPECT_EQ(w.traps, 2);
        EXPECT_EQ(atomic_read(&m.sb->s_remove_count), 0);
        i->i_state &= ~IST_LINKABLE;
        iput(i);
        unmount(m);
    });
}

TEST_F(inode_cache, sync_rules_flag_changes_and_locking_two_inodes)
{
    run([] {
        mount_ref m = mount(&testfs_type);
        ASSERT_EQ(m.err, 0);
        inode *file = cached_inode(m.sb, 600), *dir = cached_inode(m.sb, 601), *other = cached_inode(m.sb, 602);
        dir->i_mode = S_IFDIR | 0755;
        struct {
            unsigned long sb_flags;
            u32 file_flags, dir_flags;
            bool file_sync, dir_sync;
        } rows[] = {
            {0, 0, 0, false, false},
            {SBF_SYNCHRONOUS, 0, 0, true, true},
            {SBF_DIRSYNC, 0, 0, false, true},
            {0, INF_SYNC, INF_SYNC, true, true},
            {0, INF_DIRSYNC, INF_DIRSYNC, false, true},
        };
        unsigned long saved = m.sb->s_flags;
        for (auto &r : rows) {
            // The row's flags are added to the saved ones, so the flags the mounted instance needs
            // stay set throughout.
            m.sb->s_flags = saved | r.sb_flags;
            file->i_flags = r.file_flags;
            dir->i_flags = r.dir_flags;
            EXPECT_EQ(inode_needs_sync(file), r.file_sync) << r.sb_flags << " " << r.file_flags;
            EXPECT_EQ(inode_needs_sync(dir), r.dir_sync) << r.sb_flags << " " << r.dir_flags;
        }
        m.sb->s_flags = saved;
        file->i_flags = dir->i_flags = 0;

        warn_capture w;
        file->i_flags = INF_APPEND | INF_NOATIME;
        // Only bits in the mask change: INF_APPEND is in it but not among the new flags and is
        // cleared, INF_IMMUTABLE is set, and INF_NOATIME lies outside and survives.
        inode_set_flags(file, INF_IMMUTABLE, INF_APPEND | INF_IMMUTABLE);
        EXPECT_EQ(file->i_flags, INF_IMMUTABLE | INF_NOATIME);
        EXPECT_EQ(w.traps, 0);
        inode_set_flags(file, INF_SYNC, INF_APPEND);
        EXPECT_EQ(w.traps, 1) << "bits outside the mask";

        sector_t block = 5;
        EXPECT_EQ(bmap(file, &block), -EINVAL) << "no bmap operation";
        EXPECT_TRUE(inode_dio_finished(file));
        inode_dio_wait(file); // nothing in flight: returns at once
        inode_nohighmem(file);
        EXPECT_EQ(file->i_mapping->alloc_gfp, GFP_USER);

        // Two inodes locked in address order, one given twice taken once; a directory warns.
        inode *lo = file < other ? file : other, *hi = file < other ? other : file;
        // The pair is given with the higher address first. The checks below show that both locks
        // are held, not in which order they were taken.
        lock_two_nondirectories(hi, lo);
        EXPECT_FALSE(down_write_trylock(&lo->i_rwsem));
        EXPECT_FALSE(down_write_trylock(&hi->i_rwsem));
        unlock_two_nondirectories(hi, lo);
        lock_two_nondirectories(file, file);
        unlock_two_nondirectories(file, file);
        // Succeeds only if no hold was left over. It takes the lock itself, hence the up_write
        // that follows.
        EXPECT_TRUE(down_write_trylock(&file->i_rwsem)) << "taken once, released once";
        up_write(&file->i_rwsem);
        lock_two_nondirectories(dir, nullptr);
        unlock_two_nondirectories(dir, nullptr);
        // One warning came from the flag outside the mask; the lock and the unlock add the other
        // two.
        EXPECT_EQ(w.traps, 3) << "the lock and the unlock each warn for the directory";
        for (inode *i : {file, dir, other})
            iput(i);
        unmount(m);
    });
}

TEST_F(inode_cache, dump_mapping_says_what_it_could_read)
{
    run([] {
        mount_ref m = mount(&testfs_type);
        ASSERT_EQ(m.err, 0);
        inode *i = cached_inode(m.sb, 0x7a);
        // A mapping outside an inode, in kernel memory (the nofault reads refuse other memory).
        auto *alone = static_cast<address_space *>(kmalloc(sizeof(address_space), GFP_KERNEL));
        // kmalloc leaves the memory unset, so the mapping must be initialised before it is dumped.
        // It gets no host, which makes it the case without an owner.
        address_space_init_once(alone);
        test_log::clear();
        dump_mapping(reinterpret_cast<address_space *>(uintptr_t(0x10)));
        dump_mapping(alone);
        dump_mapping(i->i_mapping);
        dump_mapping(m.sb->s_root->d_inode->i_mapping);
        std::vector<std::string> &l = test_log::lines();
        // Each of the four calls logs one line. The test stops here if one is missing, because the
        // lines are then read by index.
        ASSERT_EQ(l.size(), 4u) << test_log::text();
        EXPECT_EQ(l[0], KERN_WARNING "invalid mapping:00000010\n");
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix.
        EXPECT_EQ(l[1].rfind(KERN_WARNING "aops:", 0), 0u);
        EXPECT_EQ(l[1].find(" ino:"), std::string::npos) << "no owner inode";
        // The inode number is printed in hexadecimal. No dentry refers to this inode, so the line
        // ends after the number, unlike the root's below.
        EXPECT_TRUE(has(l[2], " ino:7a\n")) << l[2];
        EXPECT_TRUE(has(l[3], " ino:1 dentry name(?):\"/\"\n")) << l[3];
        kfree(alone);
        iput(i);
        unmount(m);
    });
}
