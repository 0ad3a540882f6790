// Dentry lifetime: keep or kill at the last reference and its counters, the LRU's second chance,
// deletion, the kill cascade, shrinking subtrees (against another task's kill and shrink list),
// whole super blocks in batches, the unmount check, invalidation, the tree walk against renames,
// cursors and kills, RCU-deferred freeing, and a random mix of operations and faulty name slots
// whose counters must always equal a walk of the tree.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <tests/shared/printk_capture.h>
#include <vorel/completion.h>

#include "dcache_env.h"
#include "mount_env.h"

using namespace vorel;
using namespace fs_test;
using namespace dcache_test;

namespace {

// Each test starts from a booted kernel and a fresh tfs. An ASSERT leaves its test body at once,
// past any cleanup below it, so an eviction gate or call count left in tfs must not reach the next
// test.
struct dcache_lifetime : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        tfs = {};
    }
};

// A snapshot of three dentry counters. They cover the whole kernel, not one super block, so the
// tests compare differences between two snapshots instead of absolute values.
struct counts {
    long dentries, unused, negative;
};
counts now()
{
    // stat() runs the sysctl handler on every call, so each snapshot is current at the time it is
    // taken.
    dentry_stat_t s = stat();
    return {s.nr_dentry, s.nr_unused, s.nr_negative};
}

} // namespace

TEST_F(dcache_lifetime, a_cached_dentry_joins_the_lru_once_and_gets_a_second_chance)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *d = child(m.sb->s_root, "f");
        // Taken while d is still held: d counts in dentries but not yet in unused. That is why the
        // put below adds one to unused and the later kill takes one from dentries, leaving unused
        // where it began.
        counts c0 = now();
        dput(d);
        EXPECT_TRUE(on_dentry_lru(d));
        EXPECT_FALSE(d->d_flags & DF_REFERENCED);
        EXPECT_EQ(now().unused, c0.unused + 1);
        EXPECT_EQ(lru_count(m.sb), 1u);
        // A second use: no list operation, only the mark.
        dget(d);
        dput(d);
        EXPECT_TRUE(d->d_flags & DF_REFERENCED);
        EXPECT_EQ(now().unused, c0.unused + 1);
        EXPECT_EQ(lru_count(m.sb), 1u);
        // A prune pass takes the mark, the next one the dentry.
        EXPECT_EQ(prune(m.sb, 1), 0);
        EXPECT_FALSE(d->d_flags & DF_REFERENCED);
        EXPECT_EQ(now().dentries, c0.dentries);
        // With the mark gone and no reference left, this pass kills d, so the result is 1 where
        // the pass before returned 0.
        EXPECT_EQ(prune(m.sb, 1), 1);
        EXPECT_EQ(now().dentries, c0.dentries - 1);
        EXPECT_EQ(now().unused, c0.unused);
        EXPECT_EQ(lru_count(m.sb), 0u);
        unmount(m);
    });
}

// Uses a negative dentry (mode 0), so that the negative counter can be followed too: it counts
// negative dentries while they are on the LRU, not all that exist.
TEST_F(dcache_lifetime, a_dentry_in_use_found_on_the_lru_only_leaves_it)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *d = child(m.sb->s_root, "busy", 0);
        dput(d);
        // Read after the put, so busy is already included in unused and negative, and leaving the
        // list must lower both by one.
        counts c0 = now();
        dget(d); // found by a lookup: still on the LRU
        // The result counts entries taken off the list, not dentries killed: it is 1 here although
        // the dentry lives on and the total stays the same.
        EXPECT_EQ(prune(m.sb, 1), 1) << "taken off the list";
        EXPECT_FALSE(d->d_flags & DF_LRU);
        EXPECT_EQ(now().unused, c0.unused - 1);
        EXPECT_EQ(now().negative, c0.negative - 1);
        EXPECT_EQ(now().dentries, c0.dentries);
        dput(d);
        EXPECT_TRUE(on_dentry_lru(d)) << "and back at its next last put";
        EXPECT_EQ(now().negative, c0.negative);
        unmount(m);
    });
}

namespace {

// Kept at file level because the delete hook receives nothing but the dentry. Each table row
// resets it before its put.
int refusals;
// A nonzero answer tells dput not to cache the dentry, so it dies at the last put although it is
// still hashed.
int refuse_delete(const dentry *)
{
    refusals++;
    return 1;
}
constexpr dentry_ops refusing_ops = {.revalidate = nullptr, .revalidate_jumped = nullptr, .hash = nullptr,
                                     .compare = nullptr, .delete_dentry = refuse_delete};

} // namespace

TEST_F(dcache_lifetime, unhashed_disconnected_uncached_and_refused_dentries_die_at_the_last_put)
{
    // Each row spoils one condition for keeping a hashed, positive dentry. The refusals column is
    // how often the delete hook must have been asked: 1 for the row that installs it, 0 for the
    // rest.
    struct row {
        const char *what;
        void (*setup)(dentry *);
        int refusals;
    } rows[] = {
        {"unhashed", [](dentry *d) { d_drop(d); }, 0},
        {"disconnected", [](dentry *d) { d->d_flags |= DF_DISCONNECTED; }, 0},
        {"no-cache", [](dentry *d) { d->d_flags |= DF_NO_CACHE; }, 0},
        {"delete refuses", [](dentry *d) {
             d->d_op = &refusing_ops;
             // The flag bits tell the dcache which hooks d_op has. Setting d_op by hand without
             // them would leave the delete hook unasked.
             d->d_flags |= d_op_flags(&refusing_ops);
         }, 1},
    };
    for (const row &r : rows) {
        run([&r] {
            mount_ref m = fs_test::mount(&testfs_type);
            dentry *d = child(m.sb->s_root, r.what);
            r.setup(d);
            // Read after setup, so the differences below come from the put alone.
            counts c0 = now();
            int evicts = tfs.evict_calls;
            refusals = 0;
            dput(d);
            EXPECT_EQ(now().dentries, c0.dentries - 1) << r.what;
            EXPECT_EQ(now().unused, c0.unused) << r.what;
            // make_inode gave the inode a single reference, which d_add handed to the dentry, so
            // the kill drops the last one and the inode is evicted.
            EXPECT_EQ(tfs.evict_calls, evicts + 1) << r.what << ": the inode went with it";
            EXPECT_EQ(refusals, r.refusals) << r.what << ": asked once, with the lock";
            unmount(m);
        });
    }
}

TEST_F(dcache_lifetime, a_kill_that_leaves_the_parent_unused_kills_it_too_unless_it_is_kept)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *root = m.sb->s_root;
        int root_count = d_count(root);
        // An unhashed (removed) directory goes with its last child.
        dentry *gone = child(root, "gone", S_IFDIR | 0755);
        dentry *last = child(gone, "last");
        // Unhashed first, while the child still pins it. gone has two references, the test's and
        // its child's, so the put below leaves 1 and the directory stays until last dies.
        d_drop(gone);
        dput(gone);
        EXPECT_EQ(d_count(gone), 1) << "its child holds it";
        counts c0 = now();
        int evicts = tfs.evict_calls;
        d_drop(last);
        dput(last);
        // The kill of last drops gone from 1 to 0, and as gone is unhashed it dies in the same
        // put: two dentries and two inodes. The root is back at its earlier count because gone
        // returned its reference.
        EXPECT_EQ(now().dentries, c0.dentries - 2);
        EXPECT_EQ(tfs.evict_calls, evicts + 2);
        EXPECT_EQ(d_count(root), root_count);
        // A hashed one is kept on the LRU.
        dentry *kept = child(root, "kept", S_IFDIR | 0755);
        dentry *leaf = child(kept, "leaf");
        dput(kept);
        d_drop(leaf);
        dput(leaf);
        // leaf was unhashed and died, returning its reference. kept is still hashed, so reaching 0
        // sends it to the LRU instead of killing it.
        EXPECT_EQ(d_count(kept), 0);
        EXPECT_TRUE(on_dentry_lru(kept));
        // A prune kills a cached leaf and then its unused parent.
        dentry *p = child(root, "p", S_IFDIR | 0755);
        dentry *q = child(p, "q");
        // A cached child keeps its reference on the parent. After both puts q is on the LRU with
        // count 0 while p still has count 1, so p can go only once q has been killed.
        dput(q);
        dput(p);
        shrink_dcache_sb(m.sb);
        EXPECT_EQ(lru_count(m.sb), 0u);
        // Every child holds one reference on the root, so the old count proves that p, q and also
        // kept from the step above are gone.
        EXPECT_EQ(d_count(root), root_count);
        unmount(m);
    });
}

TEST_F(dcache_lifetime, deleting_an_object_makes_its_only_dentry_negative_or_unhashes_a_shared_one)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *root = m.sb->s_root;
        // Another reference: unhashed, still positive until the last put, which frees the inode.
        dentry *shared = child(root, "shared");
        inode *in = shared->d_inode;
        // The second reference decides the case: with two holders d_delete may not turn the dentry
        // negative under the other one, so it just unhashes it.
        dget(shared);
        // With no links left, the inode is evicted when its last reference goes, which makes
        // evict_calls a measure of when the dentry let go of it.
        clear_nlink(in);
        int evicts = tfs.evict_calls;
        d_delete(shared);
        EXPECT_TRUE(d_unhashed(shared));
        EXPECT_EQ(shared->d_inode, in);
        dput(shared);
        EXPECT_EQ(tfs.evict_calls, evicts);
        counts c0 = now();
        dput(shared);
        EXPECT_EQ(tfs.evict_calls, evicts + 1);
        EXPECT_EQ(now().dentries, c0.dentries - 1);

        // The only reference: negative in place, and hashed unless fs.dentry-negative is 1.
        for (int policy : {0, 1}) {
            // Policy 0 keeps the negative dentry hashed, policy 1 unhashes it. The setting is
            // global, so it is put back to 0 after the loop.
            sysctl_dentry_negative = policy;
            std::string name = "only" + std::to_string(policy);
            dentry *only = child(root, name);
            // Set by hand so that the check below can show d_delete clearing it: the mark belongs
            // to the object that was deleted, not to the name.
            only->d_flags |= DF_NO_MOUNT;
            clear_nlink(only->d_inode);
            d_delete(only);
            EXPECT_EQ(only->d_inode, nullptr);
            EXPECT_TRUE(d_is_negative(only));
            EXPECT_FALSE(only->d_flags & DF_NO_MOUNT);
            EXPECT_EQ(d_unhashed(only), policy == 1) << policy;
            // With policy 1 the dentry is unhashed and dies here, so only must not be read
            // afterwards. That is why the next check looks the name up again.
            dput(only);
            qname q(root, name);
            dentry *found = d_lookup(root, &q);
            EXPECT_EQ(found != nullptr, policy == 0) << "no negative dentry stays hashed with policy 1";
            // found is null with policy 1, so this also relies on dput accepting a null pointer.
            dput(found);
        }
        sysctl_dentry_negative = 0;
        unmount(m);
    });
}

TEST_F(dcache_lifetime, a_put_of_an_unused_or_dead_dentry_warns_once_and_changes_nothing)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *d = child(m.sb->s_root, "once");
        dput(d);
        // Read after the one valid put: d has count 0 and sits on the LRU. The two extra puts must
        // leave the count at 0 rather than take it below.
        counts c0 = now();
        warn_capture wc;
        dput(d);
        dput(d);
        EXPECT_EQ(wc.traps, 1);
        EXPECT_EQ(d_count(d), 0);
        EXPECT_TRUE(on_dentry_lru(d));
        counts c1 = now();
        EXPECT_EQ(c1.dentries, c0.dentries);
        EXPECT_EQ(c1.unused, c0.unused);
        // A dead one, killed while on our shrink list and not yet freed.
        dentry *top = child(m.sb->s_root, "top", S_IFDIR | 0755);
        dentry *x = child(top, "x");
        dput(x);
        LIST_HEAD(mine);
        // Moves x from the LRU to our private list. From then on whoever kills x must leave the
        // freeing to us, so x can still be read after the shrink below.
        d_dispose_if_unused(x, &mine);
        shrink_dcache_parent(top);
        ASSERT_TRUE(x->d_flags & DF_KILLED);
        // A second capture, so its count starts at zero. The dead case has to warn although the
        // unused case has warned already.
        warn_capture dead;
        dput(x);
        EXPECT_EQ(dead.traps, 1);
        EXPECT_EQ(d_count(x), LOCKREF_DEAD);
        // Frees x, which must not be touched after this line.
        shrink_dentry_list(&mine);
        dput(top);
        unmount(m);
    });
}

// ---- Shrinking --------------------------------------------------------------------------------

TEST_F(dcache_lifetime, shrinking_a_parent_kills_its_idle_subtree_and_leaves_what_is_in_use)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *top = child(m.sb->s_root, "top", S_IFDIR | 0755);
        dentry *a = child(top, "a", S_IFDIR | 0755);
        dentry *a1 = child(a, "a1");
        dentry *a2 = child(a, "a2", 0);
        dentry *b = child(top, "b");
        dentry *busy = child(top, "busy");
        // The order matters for the counters. a1 and a2 go to the LRU but still hold a, so the put
        // of a leaves it with count 2 and off the list. Three dentries are unused, a1, a2 and b,
        // yet four die in the shrink, since a becomes idle once its children are gone.
        for (dentry *d : {a1, a2, a, b})
            dput(d);
        counts c0 = now();
        shrink_dcache_parent(top);
        EXPECT_EQ(now().dentries, c0.dentries - 4);
        EXPECT_EQ(now().unused, c0.unused - 3) << "a was in use by its children";
        EXPECT_EQ(d_count(top), 2) << "the test's and busy's";
        // Checks the sibling list itself as well as the counts: busy has to be its sole entry,
        // with no link left to a killed neighbour.
        EXPECT_EQ(top->d_children.first, &busy->d_sib);
        EXPECT_EQ(busy->d_sib.next, nullptr);
        dput(busy);
        dput(top);
        unmount(m);
    });
}

TEST_F(dcache_lifetime, a_subtree_shrink_waits_for_a_kill_another_task_has_begun)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *top = child(m.sb->s_root, "top", S_IFDIR | 0755);
        dentry *x = child(top, "x");
        clear_nlink(x->d_inode); // its last put evicts the inode
        dput(x);
        completion evict;
        init_completion(&evict);
        // While the gate is set, an eviction blocks on it. That stops the first shrink in the
        // middle of its kill, after x is marked dead and before it is finished.
        tfs.evict_gate = &evict;
        workers w;
        worker &a = w.spawn(), &b = w.spawn();
        workers::start(a, [&] { shrink_dcache_parent(top); });
        settle();
        ASSERT_TRUE(a.busy) << "the first shrink is killing x, in its inode's eviction";
        // A negative count together with a clear DF_KILLED is the window under test: x can no
        // longer be taken, but it is still a child of top. A second shrink that returned now would
        // leave its caller with a child it believes gone.
        EXPECT_LT(d_count(x), 0) << "dead";
        EXPECT_FALSE(x->d_flags & DF_KILLED);
        workers::start(b, [&] { shrink_dcache_parent(top); });
        settle();
        EXPECT_TRUE(b.busy) << "the second waits for that kill";
        // Cleared before the completion is signalled, so that the evictions that follow, at
        // unmount for instance, do not find a gate that lives on this stack.
        tfs.evict_gate = nullptr;
        complete(&evict);
        settle();
        EXPECT_FALSE(a.busy);
        EXPECT_FALSE(b.busy);
        EXPECT_TRUE(hlist_empty(&top->d_children));
        dput(top);
        unmount(m);
    });
}

TEST_F(dcache_lifetime, a_dentry_left_on_another_holders_shrink_list_is_killed_and_freed_by_that_holder)
{
    run([] {
        // Needed for wiped() to mean anything, since the slab clears freed objects only while this
        // is set. It has to stay in force until the free, which happens in rcu_barrier() at the
        // latest.
        init_on_free_guard g;
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *top = child(m.sb->s_root, "top", S_IFDIR | 0755);
        dentry *x = child(top, "x");
        dput(x);
        LIST_HEAD(mine);
        // x leaves the LRU for our list but remains counted as unused. The counter drops when x
        // leaves the shrink list, not when another task kills it, which the two checks on unused
        // below tell apart.
        d_dispose_if_unused(x, &mine);
        EXPECT_TRUE(x->d_flags & DF_SHRINK_LIST);
        EXPECT_FALSE(on_dentry_lru(x));
        counts c0 = now();
        EXPECT_EQ(c0.unused, now().unused);
        workers w;
        worker &other = w.spawn();
        workers::run(other, [&] { shrink_dcache_parent(top); });
        EXPECT_TRUE(x->d_flags & DF_KILLED) << "killed by the other task";
        EXPECT_EQ(now().dentries, c0.dentries - 1);
        EXPECT_EQ(now().unused, c0.unused) << "still on our list";
        EXPECT_FALSE(wiped(x, sizeof(*x))) << "not freed: it is ours to free";
        shrink_dentry_list(&mine);
        EXPECT_EQ(now().unused, c0.unused - 1);
        // Freeing is deferred past a grace period, so the memory can be checked only after the
        // pending callbacks have run.
        rcu_barrier();
        EXPECT_TRUE(wiped(x, sizeof(*x)));
        dput(top);
        unmount(m);
    });
}

namespace {

// Length of the LRU at each dentry's release, in order of release. The hook gets nothing but the
// dentry, so the log and the super block are at file level.
std::vector<unsigned long> lru_seen;
super_block *batch_sb;
void record_lru(dentry *) { lru_seen.push_back(lru_count(batch_sb)); }
constexpr dentry_ops recording_ops = {.revalidate = nullptr, .revalidate_jumped = nullptr, .hash = nullptr,
                                      .compare = nullptr, .delete_dentry = nullptr, .on_alloc = nullptr,
                                      .on_release = record_lru};

} // namespace

TEST_F(dcache_lifetime, a_super_block_is_emptied_in_batches_of_1024)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        batch_sb = m.sb;
        // Must come before the children are made: the default operations apply to dentries
        // allocated after the call.
        set_default_d_op(m.sb, &recording_ops);
        for (int i = 0; i < 2500; i++)
            dput(child(m.sb->s_root, "n" + std::to_string(i), 0));
        ASSERT_EQ(lru_count(m.sb), 2500u);
        lru_seen.clear();
        shrink_dcache_sb(m.sb);
        ASSERT_EQ(lru_seen.size(), 2500u);
        std::map<unsigned long, int> kills_at;
        for (unsigned long n : lru_seen)
            kills_at[n]++;
        // A batch is taken off the LRU in full before any of it is killed, so all its dentries see
        // the same length. The first 1024 see 2500 - 1024 = 1476, the next 1024 see 452, and the
        // last 452 see 0. Killing one at a time would give 2500 different lengths.
        std::map<unsigned long, int> want = {{2500 - 1024, 1024}, {2500 - 2048, 1024}, {0, 2500 - 2048}};
        EXPECT_EQ(kills_at, want);
        set_default_d_op(m.sb, nullptr);
        unmount(m);
    });
}

// ---- Unmount ----------------------------------------------------------------------------------

TEST_F(dcache_lifetime, unmount_reports_a_dentry_still_in_use_and_goes_on)
{
    test_log::expect_report("BUG: Dentry ");
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *root = m.sb->s_root;
        dentry *dir = child(root, "dir", S_IFDIR | 0755);
        // The inode number 0x2a is what the report must print as i=2a.
        dentry *open = child(dir, "open", S_IFREG | 0644, 0x2a);
        dget(open); // an open file and one more holder
        dentry *idle = child(dir, "idle");
        dput(idle);
        dput(dir);
        dentry *pinned = d_alloc_name(root, "pinned");
        // The persistent reference keeps pinned alive after the test's own put, and the unmount
        // has to drop it by itself instead of reporting pinned as in use.
        d_make_persistent(pinned, make_inode(m.sb, S_IFREG | 0644, 99));
        dput(pinned);
        // Empties the log so that the pattern below is matched against the unmount's output alone.
        test_log::clear();
        {
            warn_capture wc;
            down_write(&m.sb->s_umount);
            shrink_dcache_for_umount(m.sb);
            up_write(&m.sb->s_umount);
            // dir survives as well, but just because open holds it, so the one report names open
            // and not its parent.
            EXPECT_EQ(wc.traps, 1) << "one report";
        }
        std::string log = test_log::text();
        std::smatch sm;
        EXPECT_TRUE(std::regex_search(
            log, sm,
            std::regex("BUG: Dentry \\S+\\{i=2a,n=open\\}  still in use \\(2\\) \\[unmount of testfs testfs\\]\n")))
            << log;
        // The super block has given up its root. The local pointer stays valid through the
        // reference the mount context still has.
        EXPECT_EQ(m.sb->s_root, nullptr);
        EXPECT_EQ(d_count(open), 2);
        EXPECT_EQ(d_count(dir), 1) << "idle and pinned are gone; open holds its parent";
        // The file is closed at last (its name removed meanwhile): the rest of the tree goes
        // with it.
        d_drop(dir);
        // Both have to be unhashed before the puts. A hashed dentry would be cached at its last
        // put instead of dying, and the root's count would stay up.
        d_drop(open);
        dput(open);
        // The count goes from 2 to 1 to 0 over the two puts. The second kills open, which releases
        // dir, which dies too and releases the root.
        dput(open);
        EXPECT_EQ(d_count(root), 1) << "the mount context's";
        unmount(m);
    });
}

TEST_F(dcache_lifetime, the_anonymous_roots_of_a_super_block_go_at_unmount)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        inode *in = make_inode(m.sb, S_IFDIR | 0755, 50);
        dentry *r = d_obtain_root(in);
        ASSERT_FALSE(IS_ERR(r));
        EXPECT_FALSE(d_unhashed(r)) << "hashed on the anonymous roots";
        // An anonymous root has no parent to be found under; it is linked through d_hash into the
        // super block's own list, which is where the unmount finds it.
        EXPECT_EQ(m.sb->s_roots.first, &r->d_hash);
        dentry *below = child(r, "below");
        dput(below);
        dput(r);
        counts c0 = now();
        unmount(m);
        // The three are the super block's normal root, r and below. The test has put r and below
        // already, so nothing but the cache holds them.
        EXPECT_EQ(now().dentries, c0.dentries - 3);
    });
}

// ---- Invalidation -----------------------------------------------------------------------------

TEST_F(dcache_lifetime, invalidating_a_directory_unhashes_it_shrinks_it_and_detaches_mounts_below)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *dir = child(m.sb->s_root, "dir", S_IFDIR | 0755);
        dentry *sub = child(dir, "sub", S_IFDIR | 0755);
        dentry *leaf = child(sub, "leaf");
        dput(leaf);
        mount_ref other = fs_test::mount(&testfs_type);
        vorel::mount *top = mount_test::new_mount(m.sb), *on_sub = mount_test::new_mount(other.sb);
        // A mount of the second instance on sub gives the invalidation something to detach two
        // levels down from the directory it is called on.
        ASSERT_EQ(mount_test::attach(top, sub, on_sub), 0);
        EXPECT_TRUE(sub->d_flags & DF_MOUNTED);
        counts c0 = now();
        d_invalidate(dir);
        EXPECT_TRUE(d_unhashed(dir));
        EXPECT_FALSE(sub->d_flags & DF_MOUNTED) << "what was mounted there was detached";
        EXPECT_FALSE(mount_test::attached(on_sub));
        EXPECT_EQ(now().dentries, c0.dentries - 1) << "leaf went; sub is in use";
        dput(sub);
        // That sub reaches count 0 here also shows that the detached mount no longer holds its
        // mountpoint.
        EXPECT_TRUE(on_dentry_lru(sub)) << "still hashed itself: cached below the unhashed dir";
        dput(dir);
        // The cached sub still pins dir, so dir outlives its last user although it is unhashed.
        EXPECT_EQ(d_count(dir), 1);
        // A negative one is only unhashed.
        dentry *neg = child(m.sb->s_root, "neg", 0);
        d_invalidate(neg);
        EXPECT_TRUE(d_unhashed(neg));
        dput(neg);
        path p = {nullptr, m.sb->s_root};
        EXPECT_EQ(path_has_submounts(&p), 0);
        mntput(&top->mnt);
        mount_test::drain();
        unmount(other);
        unmount(m);
    });
}

// ---- The tree walk ----------------------------------------------------------------------------

namespace {

// What a walk leaves behind: the names in the order of visiting, and the fixed answer that record
// gives for every dentry.
struct walk_log {
    std::vector<std::string> seen;
    d_walk_ret ret = D_WALK_CONTINUE;
};
d_walk_ret record(void *data, dentry *d)
{
    auto *w = static_cast<walk_log *>(data);
    w->seen.push_back(name_of(d));
    return w->ret;
}

// Runs once, at the first ascent's rename check.
void (*at_ascent)();
// Called from the sequence counter code. It lets through nothing but a retry check of the rename
// lock while at_ascent is set; other counters and the start of a read section are ignored.
void ascent_hook(const void *s, bool retry)
{
    if (s != &rename_seqlock.seqcount || !retry || !at_ascent)
        return;
    // Disarmed before the call, so a retry check made inside f or later in the same walk cannot
    // run it a second time.
    void (*f)() = at_ascent;
    at_ascent = nullptr;
    f();
}

// At file level because at_ascent is a plain function pointer, and a lambda that captures locals
// does not convert to one.
dentry *walk_a, *walk_a1, *walk_b, *walk_target;

// A cursor placed in dir's children after entry, as a directory listing leaves one.
dentry *cursor_after(dentry *dir, dentry *entry)
{
    dentry *c = d_alloc_cursor(dir);
    dentry_lock(dir);
    // The sibling list is changed under the directory's lock, as for real children. The place
    // matters: the cursor must stand where a walk has to step over it.
    hlist_add_behind(&c->d_sib, &entry->d_sib);
    dentry_unlock(dir);
    return c;
}

void cursor_remove(dentry *dir, dentry *c)
{
    dentry_lock(dir);
    __hlist_del(&c->d_sib);
    // Resets the node after unlinking, so that it no longer points into dir's list when the put
    // below kills the cursor.
    INIT_HLIST_NODE(&c->d_sib);
    dentry_unlock(dir);
    dput(c);
}

} // namespace

TEST_F(dcache_lifetime, the_walk_visits_depth_first_skips_cursors_and_restarts_after_a_rename)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *root = m.sb->s_root;
        dentry *top = child(root, "top", S_IFDIR | 0755);
        walk_b = child(top, "b");
        walk_a = child(top, "a", S_IFDIR | 0755);
        walk_a1 = child(walk_a, "a1");
        dentry *cur = cursor_after(top, walk_a);
        walk_log w;
        d_walk(top, &w, record);
        // New children go to the head of the list, so a, made after b, comes first. The cursor
        // stands between a and b and must not show up.
        EXPECT_EQ(w.seen, (std::vector<std::string>{"top", "a", "a1", "b"}));

        // A rename during the ascent from a (b leaves for the root): the walk starts again, with
        // the lock held.
        qname tn(root, "renamed");
        dentry *t1 = d_alloc(root, &tn);
        walk_target = t1;
        // Fires as the walk climbs from a back to top, before it reaches b. The first pass gives
        // top, a, a1; the second, from the start, gives the same three, since b is no longer below
        // top.
        at_ascent = [] { d_move(walk_b, walk_target); };
        hosted_seqcount_hook = ascent_hook;
        walk_log again;
        d_walk(top, &again, record);
        EXPECT_EQ(again.seen, (std::vector<std::string>{"top", "a", "a1", "top", "a", "a1"}));
        EXPECT_EQ(walk_b->d_parent, root);
        // Told not to restart, it ends there instead.
        qname tn2(root, "renamed2");
        dentry *t2 = d_alloc(root, &tn2);
        walk_target = t2;
        at_ascent = [] { d_move(walk_a1, walk_target); };
        walk_log once;
        // The same disturbance with the answer that forbids a restart: the names come once, and
        // the walk ends at the failed check.
        once.ret = D_WALK_NORETRY;
        d_walk(top, &once, record);
        // The hook is global; left set, it would be called by the tests that follow.
        hosted_seqcount_hook = nullptr;
        EXPECT_EQ(once.seen, (std::vector<std::string>{"top", "a", "a1"}));
        EXPECT_EQ(walk_a1->d_parent, root);

        // Skip and quit at the root both end the walk there.
        for (d_walk_ret r : {D_WALK_SKIP, D_WALK_QUIT}) {
            walk_log l;
            l.ret = r;
            d_walk(top, &l, record);
            EXPECT_EQ(l.seen, (std::vector<std::string>{"top"})) << r;
        }
        // Skip below the root leaves a subtree out.
        dentry *a2 = child(walk_a, "a2");
        walk_log sk;
        d_walk(top, &sk, [](void *data, dentry *d) {
            auto *l = static_cast<walk_log *>(data);
            l->seen.push_back(name_of(d));
            return name_of(d) == "a" ? D_WALK_SKIP : D_WALK_CONTINUE;
        });
        // a2 is below the skipped a, while b and a1 moved to the root above, so nothing else is
        // left to visit.
        EXPECT_EQ(sk.seen, (std::vector<std::string>{"top", "a"}));
        cursor_remove(top, cur);
        for (dentry *d : {a2, walk_a1, walk_a, walk_b, t1, t2, top})
            dput(d);
        unmount(m);
    });
}

TEST_F(dcache_lifetime, a_walk_resuming_after_a_killed_dentry_passes_the_cursors_behind_it)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *top = child(m.sb->s_root, "top", S_IFDIR | 0755);
        walk_b = child(top, "b");
        walk_a = child(top, "a", 0);
        walk_a1 = child(walk_a, "a1", 0);
        dentry *c1 = cursor_after(top, walk_a);
        // The children of top are now a, c1, c2, b.
        dentry *c2 = cursor_after(top, c1);
        // After both puts a1 is unused with count 0, and a has count 1, held by a1 alone.
        dput(walk_a1);
        dput(walk_a);
        // While the walk climbs back from a, another kills a1 and with it the removed a.
        at_ascent = [] {
            d_drop(walk_a);
            d_drop(walk_a1);
            dget(walk_a1);
            // The dget above takes a1 from 0 to 1, so this put is its last. Being unhashed, a1
            // dies and drops a to 0, and a is unhashed too, so both are dead before the walk
            // resumes.
            dput(walk_a1);
        };
        hosted_seqcount_hook = ascent_hook;
        walk_log w;
        rcu_read_lock(); // keeps the killed ones readable for the checks below
        d_walk(top, &w, record);
        hosted_seqcount_hook = nullptr;
        EXPECT_EQ(w.seen, (std::vector<std::string>{"top", "a", "a1", "b"}));
        EXPECT_TRUE(walk_a->d_flags & DF_KILLED);
        // The killed a keeps a forward link from which the walk continues. It must lead to a real
        // sibling, here b, and not to c1 or c2.
        EXPECT_EQ(walk_a->d_sib.next, &walk_b->d_sib) << "past both cursors";
        rcu_read_unlock();
        cursor_remove(top, c2);
        cursor_remove(top, c1);
        dput(walk_b);
        dput(top);
        unmount(m);
    });
}

// ---- Freeing after a grace period ---------------------------------------------------------------

TEST_F(dcache_lifetime, a_reader_inside_rcu_still_reads_a_killed_dentry_and_its_name)
{
    run([] {
        init_on_free_guard g;
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *root = m.sb->s_root;
        // Long enough not to fit in the dentry, so the name is in a separate external record,
        // whose freeing is checked on its own.
        std::string longname(70, 'q');
        dentry *d = child(root, longname, 0);
        const unsigned char *name = d->d_name.name;
        external_dname *ext = external_name(d);
        qname q(root, longname);
        rcu_read_lock();
        unsigned seq;
        // The lookup hands back the sequence count it saw. The kill changes that count, and this
        // is how a lockless reader learns that what it read is stale.
        dentry *seen = __d_lookup_rcu(root, &q, &seq);
        ASSERT_EQ(seen, d);
        d_drop(d);
        dput(d); // killed now
        EXPECT_TRUE(read_seqcount_retry(&seen->d_seq, seq));
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(name)), longname) << "the name is still there";
        EXPECT_EQ(seen->d_name.name, name);
        EXPECT_FALSE(wiped(d, sizeof(*d))) << "nothing freed inside the read section";
        rcu_read_unlock();
        // Must come after the read section ends: waiting for a grace period from inside it would
        // never finish.
        rcu_barrier();
        EXPECT_TRUE(wiped(d, sizeof(*d)));
        // The 71 is the 70 characters and their terminating zero. wiped() compares whole 4-byte
        // words, so of these 83 bytes it looks at the first 80.
        EXPECT_TRUE(wiped(ext, 12 + 71));
        unmount(m);
    });
}

// ---- Random operations and faulty name slots ------------------------------------------------------

namespace {

// The counters' expected values from a walk of the tree: every dentry, those whose LRU link is
// in use, and the negative ones on the LRU.
void walk_counts(dentry *d, long &all, long &idle, long &neg)
{
    all++;
    // DF_LRU is also set while a dentry is on a shrink list, and such a dentry still counts as
    // unused. The negative count is narrower and leaves shrink lists out.
    if (d->d_flags & DF_LRU)
        idle++;
    if (on_dentry_lru(d) && !d->d_inode)
        neg++;
    for (hlist_node *n = d->d_children.first; n; n = n->next)
        walk_counts(container_of(n, dentry, d_sib), all, idle, neg);
}

// Refuses names that begin with a byte below 0x10 and alters the hash of others by the low two
// bits of the length: a length of 5 flips bit 0. Equal names still get equal hashes, so lookups
// keep working, but a hash made without this hook may miss.
int faulty_hash(const dentry *parent, hashed_name *q)
{
    if (q->len && q->name[0] < 0x10)
        return -EINVAL;
    q->hash = full_name_hash(parent, reinterpret_cast<const char *>(q->name), q->len) ^ (q->len & 3);
    return 0;
}
// Zero means equal. A dentry whose name begins with 0xff matches nothing, not even its own name,
// so repeated creates can leave several children of the same name.
int faulty_compare(const dentry *, unsigned int len, const unsigned char *s, const hashed_name *q)
{
    if (len && s[0] == 0xff)
        return 1; // never equal
    // The length is compared first, so memcmp does not read past the end of the shorter name.
    return len != q->len || vorel::memcmp(s, q->name, len);
}
constexpr dentry_ops faulty_ops = {.revalidate = nullptr, .revalidate_jumped = nullptr, .hash = faulty_hash,
                                   .compare = faulty_compare};

} // namespace

TEST_F(dcache_lifetime, random_operations_keep_the_counters_equal_to_a_walk_and_leak_nothing)
{
    run([] {
        // Read before the mount, for the leak check at the end. start below is read after it, so
        // that each step compares changes in the counters with changes in the tree.
        counts base = now();
        mount_ref m = fs_test::mount(&testfs_type);
        super_block *sb = m.sb;
        dentry *root = sb->s_root;
        long base_all = 0, base_idle = 0, base_neg = 0;
        walk_counts(root, base_all, base_idle, base_neg);
        counts start = now();
        // A fixed seed makes each run repeat the same operations; the failure messages give it
        // with the step.
        std::mt19937 rng(950);
        std::vector<dentry *> held; // references the test holds
        std::vector<dentry *> dirs = {root};
        auto random_name = [&] {
            std::string s(1 + rng() % 255, '\0');
            for (char &c : s)
                c = char(1 + rng() % 255);
            // Three names in four are cut to 1 to 12 bytes. When the first length was smaller,
            // resize fills up with zero bytes, so names with embedded zeros occur as well.
            if (rng() % 4)
                s.resize(1 + rng() % 12); // mostly short, so that names meet again
            return s;
        };
        // The root is live and a directory at every step, so dirs is not empty and the modulus is
        // not zero.
        auto pick_dir = [&] { return dirs[rng() % dirs.size()]; };
        for (int step = 0; step < 3000; step++) {
            unsigned op = rng() % 12;
            dentry *dir = pick_dir();
            std::string text = random_name();
            hashed_name q = {u32(text.size()), 0, reinterpret_cast<const unsigned char *>(text.data())};
            switch (op) {
            case 0: // faulty slots for the dentries made from now on
                set_default_d_op(sb, rng() % 2 ? &faulty_ops : nullptr);
                break;
            case 1:
            case 2:
            case 3: { // lookup, then create when missing
                // Fills q.hash in the way dir wants it, which the d_alloc below then reuses. An
                // error means the hash hook refused the name, and nothing is created.
                dentry *d = d_hash_and_lookup(dir, &q);
                if (IS_ERR(d))
                    break;
                if (!d) {
                    d = d_alloc(dir, &q);
                    if (!d)
                        break;
                    // One third each: negative, directory and regular file.
                    umode_t mode = rng() % 3 == 0 ? 0 : (rng() % 2 ? S_IFDIR | 0755 : S_IFREG | 0644);
                    d_add(d, mode ? make_inode(sb, mode, 5000 + u64(step)) : nullptr);
                    if (S_ISDIR(mode))
                        dirs.push_back(d);
                }
                // One entry per reference, whether found or created. The same dentry may therefore
                // stand in held several times and is put once for each.
                held.push_back(d);
                break;
            }
            case 4:
            case 5:
                if (!held.empty()) {
                    size_t i = rng() % held.size();
                    dentry *d = held[i];
                    held.erase(held.begin() + long(i));
                    dput(d); // may kill it: dirs keeps only live ones below
                }
                break;
            case 6:
                if (!held.empty()) {
                    dentry *d = held[rng() % held.size()];
                    // Directories are left out, so none turns negative while it has children. The
                    // inode check skips dentries that an earlier delete already made negative.
                    if (d->d_inode && !S_ISDIR(d->d_inode->i_mode)) {
                        clear_nlink(d->d_inode);
                        d_delete(d);
                    }
                }
                break;
            case 7:
                if (!held.empty())
                    d_drop(held[rng() % held.size()]);
                break;
            case 8:
                if (!held.empty()) { // rename a held dentry to a fresh name somewhere not below it
                    dentry *d = held[rng() % held.size()];
                    // Moving a dentry below itself would make a loop in the tree, so dir may be
                    // neither d nor one of its descendants. Negative dentries and roots are not
                    // moved.
                    if (!d->d_inode || IS_ROOT(d) || d == dir || d_ancestor(d, dir))
                        break;
                    dentry *t = d_alloc(dir, &q);
                    if (!t)
                        break;
                    // q.hash is still 0 in this case, so the target needs its hash before the
                    // move: from dir's own hook if it has one, else from the default salted with
                    // dir. With the wrong one, later lookups in dir would miss the moved dentry.
                    if (dir->d_flags & DF_OP_HASH) {
                        if (dir->d_op->hash(dir, &t->d_name) < 0) {
                            dput(t);
                            break;
                        }
                    } else {
                        t->d_name.hash = full_name_hash(dir, text.data(), q.len);
                    }
                    dentry *old_parent = dget_parent(d); // as a rename's caller holds it
                    d_move(d, t);
                    dput(old_parent);
                    dput(t);
                }
                break;
            case 9:
                prune(sb, 1 + rng() % 64);
                break;
            case 10:
                // The pick list holds no references. Without this one, the shrink could kill dir
                // while working below it.
                dget(dir);
                shrink_dcache_parent(dir);
                dput(dir);
                break;
            case 11:
                if (!held.empty()) {
                    name_snapshot s;
                    // A snapshot of a long name takes a reference on the external record. If the
                    // release failed to return it, the holder check below would find the count one
                    // too high.
                    take_dentry_name_snapshot(&s, held[rng() % held.size()]);
                    release_dentry_name_snapshot(&s);
                }
                break;
            }
            // Directories that died leave the pick list; so do those no longer held or cached.
            std::set<dentry *> live_set;
            // Collects every dentry reachable from the root. A child holds its parent, so what is
            // not found here is dead.
            std::vector<dentry *> stack = {root};
            while (!stack.empty()) {
                dentry *d = stack.back();
                stack.pop_back();
                live_set.insert(d);
                for (hlist_node *n = d->d_children.first; n; n = n->next)
                    stack.push_back(container_of(n, dentry, d_sib));
            }
            std::vector<dentry *> kept;
            // live_set is asked first, by address alone, so a pointer to a dentry that has been
            // freed is compared but not followed.
            for (dentry *d : dirs)
                if (live_set.count(d) && d->d_inode && S_ISDIR(d->d_inode->i_mode))
                    kept.push_back(d);
            dirs = kept;
            long all = 0, idle = 0, neg = 0;
            walk_counts(root, all, idle, neg);
            // Each long name is held by the dentries that show it, and by nothing else.
            std::map<const external_dname *, int> holders;
            for (dentry *d : live_set)
                if (dname_external(d))
                    holders[external_name(d)]++;
            // Dentries may share a record: if two show the same one, its count must be 2. More
            // means a lost reference, less means a record that would be freed while in use.
            for (auto &[rec, n] : holders)
                ASSERT_EQ(atomic_read(&rec->count), n) << "seed 950 step " << step << " op " << op;
            counts c = now();
            ASSERT_EQ(c.dentries - start.dentries, all - base_all) << "seed 950 step " << step << " op " << op;
            ASSERT_EQ(c.unused - start.unused, idle - base_idle) << "seed 950 step " << step << " op " << op;
            ASSERT_EQ(c.negative - start.negative, neg - base_neg) << "seed 950 step " << step << " op " << op;
        }
        // Goes first, since a reference still held at unmount would be reported as a dentry in
        // use.
        for (dentry *d : held)
            dput(d);
        set_default_d_op(sb, nullptr);
        unmount(m);
        rcu_barrier();
        // Compared with the values from before the mount, so the root has to be gone too.
        counts end = now();
        EXPECT_EQ(end.dentries, base.dentries);
        EXPECT_EQ(end.unused, base.unused);
        EXPECT_EQ(end.negative, base.negative);
    });
}
