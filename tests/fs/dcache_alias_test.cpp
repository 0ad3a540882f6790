// Dentry aliases, moves and names: finding aliases; dentries for inodes found by file handle;
// splicing a directory's lookup result (the loop refusal, a disconnected tree moved into place,
// a move between parents that cannot be locked); moves and exchanges with shared external names;
// name snapshots against a rename at every point of the reader; temporary-file names; ancestry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tests/shared/printk_capture.h>
#include <vorel/mutex.h>

#include "dcache_env.h"

using namespace vorel;
using namespace fs_test;
using namespace dcache_test;

namespace {

// Drives the dentry cache through a mounted test file system and checks three things after each
// step: the dentry returned, the tree and hash links, and the reference counts. SetUp boots the
// hosted kernel and resets the shared tfs record, so counters such as its eviction count start
// afresh. The test bodies go through run(), build small trees on a fresh mount, and put the
// references they hold before unmounting. Many calls under test consume an inode reference even
// when they fail, hence the ihold before them. The snapshot test also shares a global hook and its
// state with the reader it interrupts.
struct dcache_alias : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        tfs = {};
    }
};

} // namespace

TEST_F(dcache_alias, a_directory_alias_is_any_dentry_and_a_files_a_hashed_one)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *root = m.sb->s_root;
        dentry *f = child(root, "f");
        inode *in = f->d_inode;
        qname ln(root, "link");
        dentry *link = d_alloc(root, &ln);
        // d_add hands the caller's inode reference to the dentry. f already owns the first one, so
        // link needs its own; without it the two puts at the end would drop one reference twice.
        ihold(in);
        d_add(link, in); // a hard link: the newest alias first
        EXPECT_EQ(in->i_dentry.first, &link->d_alias);
        // Unhashing leaves link at the head of the inode's alias list. That separates the two
        // searches: d_find_alias has to pass over the head to reach f, while d_find_any_alias
        // returns the head as it is.
        d_drop(link);
        dentry *a = d_find_alias(in);
        EXPECT_EQ(a, f) << "the hashed one";
        dput(a);
        // The RCU variant takes no reference, so no dput follows it, unlike the other two
        // searches.
        EXPECT_EQ(d_find_alias_rcu(in), f);
        dentry *any = d_find_any_alias(in);
        EXPECT_EQ(any, link);
        dput(any);
        // Both aliases are now unhashed but still on the list, so the null result comes from the
        // hash state and not from an empty list.
        d_drop(f);
        EXPECT_EQ(d_find_alias(in), nullptr) << "no hashed alias";
        dput(link);
        dput(f);
        // A directory's only alias counts whatever its state.
        dentry *dir = child(root, "dir", S_IFDIR | 0755);
        d_drop(dir);
        dentry *da = d_find_alias(dir->d_inode);
        EXPECT_EQ(da, dir);
        dput(da);
        dput(dir);
        unmount(m);
    });
}

TEST_F(dcache_alias, obtaining_a_dentry_for_an_inode_reuses_an_alias_and_consumes_the_reference)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        // A null inode becomes -ESTALE, while an error pointer comes back with its own code.
        EXPECT_EQ(d_obtain_alias(nullptr), ERR_PTR<dentry>(-ESTALE));
        EXPECT_EQ(d_obtain_alias(ERR_PTR<inode>(-EIO)), ERR_PTR<dentry>(-EIO));
        dentry *f = child(m.sb->s_root, "f");
        inode *in = f->d_inode;
        // Sampled before the ihold: the count goes n, n + 1, and back to n if d_obtain_alias
        // consumes the reference. The dentry it returns carries a reference of its own, put
        // separately from f's.
        int count = atomic_read(&in->i_count);
        ihold(in);
        dentry *got = d_obtain_alias(in);
        EXPECT_EQ(got, f);
        EXPECT_EQ(atomic_read(&in->i_count), count) << "the caller's reference went";
        dput(got);

        // No alias: a disconnected anonymous one, which dies at its last put.
        inode *lone = make_inode(m.sb, S_IFREG | 0644, 70);
        dentry *anon = d_obtain_alias(lone);
        ASSERT_FALSE(IS_ERR(anon));
        EXPECT_EQ(name_of(anon), "/");
        EXPECT_TRUE(IS_ROOT(anon));
        EXPECT_TRUE(anon->d_flags & DF_DISCONNECTED);
        EXPECT_EQ(anon->d_inode, lone);
        EXPECT_EQ(__d_entry_type(anon), DTYPE_REGULAR);
        // Since anon holds the last inode reference, its final dput must evict the inode exactly
        // once.
        int evicts = tfs.evict_calls;
        dput(anon);
        EXPECT_EQ(tfs.evict_calls, evicts + 1);

        // Without memory the reference still goes.
        inode *again = make_inode(m.sb, S_IFREG | 0644, 71);
        dentry *d;
        {
            hosted_alloc_faults.fail_pages = true;
            hosted_alloc_faults.fail_kmalloc = true;
            // The cache may still have an object; take them until it fails.
            std::vector<dentry *> taken;
            // The loop ends only when an allocation fails, so the call under test is certain to
            // find the cache empty. The dentries are kept until afterwards, because putting one
            // back early would give that call an object to use.
            while ((d = d_alloc_anon(m.sb)))
                taken.push_back(d);
            // Raises the count to 2, so the failing call can drop one and leave the inode alive
            // for the check that 1 remains.
            ihold(again);
            d = d_obtain_alias(again);
            // Faults go off before the clean-up and the checks, so that only the call under test
            // runs without memory.
            hosted_alloc_faults.fail_pages = false;
            hosted_alloc_faults.fail_kmalloc = false;
            for (dentry *t : taken)
                dput(t);
        }
        EXPECT_EQ(d, ERR_PTR<dentry>(-ENOMEM));
        EXPECT_EQ(atomic_read(&again->i_count), 1);
        iput(again);
        dput(f);
        unmount(m);
    });
}

TEST_F(dcache_alias, a_lookup_that_would_make_a_directory_its_own_ancestor_is_refused_once_with_a_warning)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *top = child(m.sb->s_root, "top", S_IFDIR | 0755);
        dentry *sub = child(top, "sub", S_IFDIR | 0755);
        // Inside sub, a name the file system resolves to top.
        qname n(sub, "up");
        // The tree is root/top/sub, and looked stands for sub/up. Attaching top there would make
        // top a child of its own child sub.
        dentry *looked = d_alloc(sub, &n);
        inode *in = top->d_inode;
        int count = atomic_read(&in->i_count);
        ihold(in);
        // Cleared once and not again, so the count further down includes the message of this first
        // call.
        test_log::clear();
        dentry *res = d_splice_alias(in, looked);
        EXPECT_EQ(res, ERR_PTR<dentry>(-ELOOP));
        EXPECT_EQ(atomic_read(&in->i_count), count);
        EXPECT_EQ(test_log::plain(), "VFS: Lookup of 'up' in testfs testfs would have caused loop\n");
        EXPECT_TRUE(d_unhashed(looked));
        EXPECT_EQ(top->d_parent, m.sb->s_root) << "nothing moved";
        // Ten such messages in five seconds, then they are held back.
        for (int i = 0; i < 11; i++) {
            // A refused splice consumes its reference too, so each round supplies one. looked can
            // be used again because the refusal leaves it unhashed.
            ihold(in);
            EXPECT_EQ(d_splice_alias(in, looked), ERR_PTR<dentry>(-ELOOP));
        }
        std::string log = test_log::plain();
        // Twelve calls were refused since the log was cleared, one before the loop and eleven in
        // it. Ten messages are found, so the last two were suppressed although they still returned
        // -ELOOP.
        size_t messages = 0;
        for (size_t at = log.find("would have caused loop"); at != std::string::npos;
             at = log.find("would have caused loop", at + 1))
            messages++;
        EXPECT_EQ(messages, 10u);
        EXPECT_EQ(atomic_read(&in->i_count), count);
        dput(looked);
        dput(sub);
        dput(top);
        unmount(m);
    });
}

TEST_F(dcache_alias, a_disconnected_directory_moves_into_the_place_its_lookup_found)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *parent = child(m.sb->s_root, "parent", S_IFDIR | 0755);
        inode *in = make_inode(m.sb, S_IFDIR | 0755, 80);
        // Two references are needed: d_obtain_alias gives one to anon and d_splice_alias consumes
        // the other. The count goes 1, 2, and ends at 1, owned by the alias.
        ihold(in);
        dentry *anon = d_obtain_alias(in); // from a file handle
        ASSERT_TRUE(IS_ROOT(anon));
        qname n(parent, "found");
        dentry *looked = d_alloc(parent, &n);
        // A directory may have only one alias, so the existing anon takes over the parent and name
        // of looked and is returned in its place. looked stays unhashed and is merely put.
        dentry *res = d_splice_alias(in, looked);
        EXPECT_EQ(res, anon);
        EXPECT_EQ(anon->d_parent, parent);
        EXPECT_EQ(name_of(anon), "found");
        EXPECT_FALSE(d_unhashed(anon));
        EXPECT_TRUE(d_unhashed(looked));
        EXPECT_EQ(atomic_read(&in->i_count), 1) << "the alias's";
        dentry *again = d_lookup(parent, &n);
        EXPECT_EQ(again, anon);
        dput(again);
        // res and anon are the same dentry, but the splice returned a reference of its own, so
        // both puts are due.
        dput(res);
        dput(anon);
        dput(looked);
        dput(parent);
        unmount(m);
    });
}

TEST_F(dcache_alias, a_directory_alias_moves_between_parents_only_when_their_locks_are_free)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *root = m.sb->s_root;
        dentry *p1 = child(root, "p1", S_IFDIR | 0755);
        dentry *p2 = child(root, "p2", S_IFDIR | 0755);
        dentry *dir = child(p1, "dir", S_IFDIR | 0755);
        inode *in = dir->d_inode;
        qname n(p2, "moved");
        // The rename mutex is busy: the alias stays and the lookup is stale.
        mutex_lock(&m.sb->s_vfs_rename_mutex);
        dentry *looked = d_alloc(p2, &n);
        ihold(in);
        EXPECT_EQ(d_splice_alias(in, looked), ERR_PTR<dentry>(-ESTALE));
        EXPECT_EQ(dir->d_parent, p1);
        mutex_unlock(&m.sb->s_vfs_rename_mutex);
        // So is the old parent's lock.
        down_write(&p1->d_inode->i_rwsem);
        // The previous failure consumed its reference, so another is taken. The final inode count
        // of 1 confirms that all three splices, two failed and one successful, used up theirs.
        ihold(in);
        EXPECT_EQ(d_splice_alias(in, looked), ERR_PTR<dentry>(-ESTALE));
        up_write(&p1->d_inode->i_rwsem);
        // One reference is the test's own and one belongs to the child dir. A failed attempt that
        // kept its hold on the old parent would show 3 here.
        EXPECT_EQ(d_count(p1), 2) << "the old parent's reference was put";
        // Both free: it moves.
        ihold(in);
        dentry *res = d_splice_alias(in, looked);
        EXPECT_EQ(res, dir);
        EXPECT_EQ(dir->d_parent, p2);
        EXPECT_EQ(name_of(dir), "moved");
        // dir no longer pins p1, so only the test's reference is left.
        EXPECT_EQ(d_count(p1), 1);
        EXPECT_EQ(atomic_read(&in->i_count), 1);
        EXPECT_FALSE(mutex_is_locked(&m.sb->s_vfs_rename_mutex));
        dput(res);
        dput(looked);
        for (dentry *d : {dir, p2, p1})
            dput(d);
        unmount(m);
    });
}

TEST_F(dcache_alias, a_file_or_a_directory_without_an_alias_is_simply_added)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *root = m.sb->s_root;
        // The three rounds cover a regular file, a directory and no inode at all. Mode 0 passes a
        // null inode, which gives a hashed negative dentry. The mode is also worked into the name
        // and the inode number, so the rounds do not collide.
        for (umode_t mode : {umode_t(S_IFREG | 0644), umode_t(S_IFDIR | 0755), umode_t(0)}) {
            qname n(root, "x" + std::to_string(mode));
            dentry *looked = d_alloc(root, &n);
            inode *in = mode ? make_inode(m.sb, mode, 90 + mode) : nullptr;
            // A null return means that looked itself was used; a dentry comes back only when an
            // existing alias replaces it.
            EXPECT_EQ(d_splice_alias(in, looked), nullptr);
            EXPECT_FALSE(d_unhashed(looked));
            EXPECT_EQ(looked->d_inode, in);
            dput(looked);
        }
        // The dentry is null here, so the error has to be returned before the dentry is touched.
        EXPECT_EQ(d_splice_alias(ERR_PTR<inode>(-EIO), nullptr), ERR_PTR<dentry>(-EIO));
        unmount(m);
    });
}

TEST_F(dcache_alias, a_case_insensitive_lookup_finds_or_makes_the_exact_name)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *root = m.sb->s_root;
        dentry *exact = child(root, "Exact");
        qname asked(root, "exact");
        dentry *looked = d_alloc(root, &asked);
        // The exact name is cached: it is the answer, the inode reference goes.
        inode *in = exact->d_inode;
        ihold(in);
        // Sampled after the ihold, unlike in the tests above, so consuming the reference shows as
        // count - 1.
        int count = atomic_read(&in->i_count);
        qname e(root, "Exact");
        EXPECT_EQ(d_add_ci(looked, in, &e.q), exact);
        EXPECT_EQ(atomic_read(&in->i_count), count - 1);
        // Puts the reference that d_add_ci returned; the one from child() is put at the end.
        dput(exact);
        // Not cached: a new dentry of the exact name takes the inode.
        qname other(root, "Other");
        inode *in2 = make_inode(m.sb, S_IFREG | 0644, 95);
        // The reference from make_inode passes to the new dentry. looked, with the spelling that
        // was asked for, is not the one that receives the inode.
        dentry *made = d_add_ci(looked, in2, &other.q);
        ASSERT_FALSE(IS_ERR_OR_NULL(made));
        EXPECT_NE(made, looked);
        EXPECT_EQ(name_of(made), "Other");
        EXPECT_EQ(made->d_inode, in2);
        EXPECT_FALSE(d_unhashed(made));
        dput(made);
        dput(exact);
        dput(looked);
        unmount(m);
    });
}

// ---- Moves and exchanges ------------------------------------------------------------------------

TEST_F(dcache_alias, a_move_onto_a_long_name_shares_it_and_frees_the_old_one_after_a_grace_period)
{
    run([] {
        // With freed memory being cleared, wiped() can tell a released name record from one that
        // is still waiting.
        init_on_free_guard g;
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *root = m.sb->s_root;
        dentry *dir = child(root, "dir", S_IFDIR | 0755);
        // Both lengths are beyond what the inline area holds, so each name lives in an external
        // counted record.
        std::string old_name(50, 'o'), new_name(60, 'n');
        dentry *d = child(root, old_name);
        external_dname *old_ext = external_name(d);
        qname t(dir, new_name);
        dentry *target = d_alloc(dir, &t);
        // The write side adds one on entry and one on exit, so a single completed move adds
        // exactly 2.
        unsigned seq = d->d_seq.sequence;
        d_move(d, target);
        EXPECT_EQ(d->d_seq.sequence, seq + 2) << "odd while moving, even after";
        ASSERT_TRUE(dname_external(d));
        EXPECT_EQ(d->d_name.name, target->d_name.name) << "one record";
        EXPECT_EQ(atomic_read(&external_name(d)->count), 2);
        EXPECT_EQ(name_of(d), new_name);
        EXPECT_EQ(d->d_name.hash, t.q.hash);
        EXPECT_EQ(d->d_parent, dir);
        EXPECT_TRUE(d_unhashed(target));
        EXPECT_EQ(dir->d_children.first, &d->d_sib);
        EXPECT_EQ(d_count(root), 3) << "the old parent lost d's reference";
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(old_ext->name)), old_name)
            << "the old name waits for a grace period";
        // Waits for the pending RCU frees. The old record must be read before this point, since
        // its memory is released by the time the call returns.
        rcu_barrier();
        // 51 is the 50 characters of the old name plus the terminating zero; the 61 further down
        // is the same sum for 60.
        EXPECT_TRUE(wiped(old_ext, 12 + 51));
        qname look(dir, new_name);
        dentry *found = d_lookup(dir, &look);
        EXPECT_EQ(found, d);
        dput(found);
        // target was the second holder of the shared record, so this put takes the count from 2 to
        // 1 and leaves d as sole owner.
        dput(target);
        external_dname *shared = external_name(d);
        EXPECT_EQ(atomic_read(&shared->count), 1);
        // A move onto a short name copies it in.
        qname s(root, "short");
        dentry *t2 = d_alloc(root, &s);
        // d gives up the last count on the long record when it takes an inline name, so that
        // record is freed after a grace period as well.
        d_move(d, t2);
        EXPECT_FALSE(dname_external(d));
        EXPECT_EQ(name_of(d), "short");
        rcu_barrier();
        EXPECT_TRUE(wiped(shared, 12 + 61));
        dput(t2);
        dput(d);
        dput(dir);
        unmount(m);
    });
}

TEST_F(dcache_alias, an_exchange_swaps_names_and_parents)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *root = m.sb->s_root;
        dentry *p1 = child(root, "p1", S_IFDIR | 0755);
        dentry *p2 = child(root, "p2", S_IFDIR | 0755);
        std::string long_name(70, 'L');
        // The rows pair the storage kinds in all four ways: inline with external, external with
        // inline, both inline, both external.
        struct row {
            std::string a, b;
        } rows[] = {{"short", long_name}, {long_name, "tiny"}, {"one", "two"}, {long_name, std::string(80, 'M')}};
        for (const row &r : rows) {
            dentry *a = child(p1, r.a), *b = child(p2, r.b);
            // Taken before the exchange, as afterwards the dentries no longer show which storage
            // each name came from.
            const unsigned char *a_ptr = a->d_name.name, *b_ptr = b->d_name.name;
            bool a_ext = dname_external(a), b_ext = dname_external(b);
            d_exchange(a, b);
            EXPECT_EQ(name_of(a), r.b);
            EXPECT_EQ(name_of(b), r.a);
            EXPECT_EQ(a->d_parent, p2);
            EXPECT_EQ(b->d_parent, p1);
            // An external record changes hands; an inline name is copied into the other's area.
            EXPECT_EQ(a->d_name.name, b_ext ? b_ptr : a->d_iname) << r.a << "/" << r.b;
            EXPECT_EQ(b->d_name.name, a_ext ? a_ptr : b->d_iname);
            EXPECT_FALSE(d_unhashed(a));
            EXPECT_FALSE(d_unhashed(b));
            qname la(p2, r.b), lb(p1, r.a);
            dentry *fa = d_lookup(p2, &la), *fb = d_lookup(p1, &lb);
            EXPECT_EQ(fa, a);
            EXPECT_EQ(fb, b);
            dput(fa);
            dput(fb);
            // Unhashed before the last put so that neither dentry lingers in the cache. A leftover
            // would keep its parent's count above the 1 expected after the loop, and the long name
            // is used under p1 again in a later row.
            d_drop(a);
            d_drop(b);
            dput(a);
            dput(b);
        }
        EXPECT_EQ(d_count(p1), 1);
        EXPECT_EQ(d_count(p2), 1);
        // A negative or root dentry draws a warning; the exchange is done anyway.
        {
            warn_capture wc;
            dentry *x = child(p1, "x"), *neg = child(p2, "neg", 0);
            d_exchange(neg, x);
            EXPECT_EQ(wc.traps, 2) << "neg is negative, and the move finds the moving one negative";
            EXPECT_EQ(name_of(x), "neg");
            d_drop(x);
            d_drop(neg);
            dput(x);
            dput(neg);
        }
        dput(p1);
        dput(p2);
        unmount(m);
    });
}

TEST_F(dcache_alias, ancestry_of_a_dentry_with_itself_and_with_its_tree)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *root = m.sb->s_root;
        dentry *a = child(root, "a", S_IFDIR | 0755);
        dentry *b = child(a, "b", S_IFDIR | 0755);
        dentry *c = child(b, "c");
        EXPECT_TRUE(is_subdir(c, c));
        // d_ancestor(p, q) returns the child of p on the way down to q, so a dentry is not its own
        // ancestor, although is_subdir accepts the equal case. In root/a/b/c, asking for a and c
        // gives b, and root and c gives a.
        EXPECT_EQ(d_ancestor(c, c), nullptr);
        EXPECT_EQ(d_ancestor(root, root), nullptr);
        EXPECT_EQ(d_ancestor(a, c), b);
        EXPECT_EQ(d_ancestor(root, c), a);
        EXPECT_EQ(d_ancestor(c, a), nullptr);
        // The argument order is reversed between the two: is_subdir takes the lower dentry first,
        // d_ancestor the upper one.
        EXPECT_TRUE(is_subdir(c, a));
        EXPECT_TRUE(is_subdir(c, root));
        EXPECT_FALSE(is_subdir(a, c));
        for (dentry *d : {c, b, a})
            dput(d);
        unmount(m);
    });
}

// ---- Name snapshots -------------------------------------------------------------------------------

namespace {

// A rename at one point of a snapshot reader: right after its sample of the dentry's sequence
// (before it copies) or right before its check (after it copied).  On this processor a rename
// runs whole between two steps of a reader, never inside one.
struct snap_move {
    // d is the dentry being read, and its sequence counter is the one watched; target supplies the
    // other name.
    dentry *d, *target;
    bool exchange;
    bool at_check;
    // Calls seen on d's counter, samples and checks apart. Two samples mean that the reader went
    // round once more.
    int samples, checks;
    bool moved;
};
// The hook has no context argument, so its state is reached through this global. It points at a
// local of the test and must be null again before that local goes away.
snap_move *sm;
// Called at the reader's steps with the address of the sequence counter; retry is false for a
// sample and true for a check.
void snap_hook(const void *s, bool retry)
{
    // Readers of other dentries pass through here too, and counting them would put the rename at
    // the wrong moment.
    if (!sm || s != &sm->d->d_seq)
        return;
    // Counted before the rename starts, so only the first call of the chosen kind fires. With
    // at_check false, sample 1 renames and sample 2 does nothing, which lets the reader finish.
    // Renaming on each pass would change the sequence every time and the reader would never
    // settle.
    int n = retry ? ++sm->checks : ++sm->samples;
    if (retry != sm->at_check || n != 1)
        return;
    sm->moved = true;
    if (sm->exchange)
        d_exchange(sm->d, sm->target);
    else
        d_move(sm->d, sm->target);
}

} // namespace

TEST_F(dcache_alias, a_name_snapshot_taken_during_a_rename_is_the_old_or_the_new_name_never_a_mixture)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *root = m.sb->s_root;
        // Both are too long for the inline area. The pairs then go from inline to inline, inline
        // to external, external to inline and external to external, each tried as move and
        // exchange at both points: 16 cases.
        std::string long_a(60, 'a'), long_b(48, 'b');
        struct names {
            std::string from, to;
        } pairs[] = {{"short", "other"}, {"short", long_a}, {long_a, "short"}, {long_a, long_b}};
        for (const names &p : pairs) {
            for (bool exchange : {false, true}) {
                for (bool at_check : {false, true}) {
                    {
                        dentry *d = child(root, p.from);
                        qname tq(root, p.to);
                        // An exchange needs a target that has an inode, or it draws a warning; a
                        // plain move takes a fresh dentry that only carries the name.
                        dentry *target = exchange ? child(root, p.to) : d_alloc(root, &tq);
                        snap_move mv = {d, target, exchange, at_check, 0, 0, false};
                        // The state is set before the hook is installed, and the hook is removed
                        // before the state is cleared, so the hook never works with a stale
                        // pointer.
                        sm = &mv;
                        hosted_seqcount_hook = snap_hook;
                        name_snapshot s;
                        take_dentry_name_snapshot(&s, d);
                        hosted_seqcount_hook = nullptr;
                        bool moved = mv.moved;
                        sm = nullptr;
                        std::string got(reinterpret_cast<const char *>(s.name.name), s.name.len);
                        std::string what = p.from + "->" + p.to + (exchange ? " exchange" : " move") +
                                           (at_check ? " at the check" : " after the sample");
                        EXPECT_TRUE(moved) << what;
                        // The rename changes the sequence during the first pass, so its check
                        // fails; the second pass runs undisturbed.
                        EXPECT_EQ(mv.samples, 2) << what << ": one retry";
                        EXPECT_TRUE(got == p.from || got == p.to) << what << ": " << got;
                        // By the second pass the rename is complete, so the accepted copy must be
                        // the new name.
                        EXPECT_EQ(got, moved ? p.to : p.from) << what;
                        // The hash has to belong to the bytes copied with it; the old hash beside
                        // the new name would fail here. root is the salt because it is the parent
                        // before and after.
                        EXPECT_EQ(s.name.hash, full_name_hash(root, got.data(), unsigned(got.size()))) << what;
                        EXPECT_EQ(s.name.name[s.name.len], 0) << what;
                        // A long name is shared: the snapshot holds one count until released.
                        if (s.name.name != s.inline_name) {
                            auto *rec = container_of(const_cast<unsigned char *>(s.name.name), external_dname, name);
                            // After a move, d and target share the record: 2 holders, count 3 with
                            // the snapshot. After an exchange only d has it: 1 holder, count 2.
                            // The record can still be read after the release because d keeps it
                            // alive.
                            int holders = (d->d_name.name == s.name.name) + (target->d_name.name == s.name.name);
                            EXPECT_EQ(atomic_read(&rec->count), holders + 1) << what;
                            release_dentry_name_snapshot(&s);
                            EXPECT_EQ(atomic_read(&rec->count), holders) << what;
                        } else {
                            // The inline area also holds the terminating zero, so 43 characters is
                            // the longest name that may end up here.
                            EXPECT_LT(got.size(), 44u) << what;
                            release_dentry_name_snapshot(&s);
                        }
                        // Both names come up again under root in later rounds, so neither dentry
                        // may stay findable.
                        d_drop(d);
                        d_drop(target);
                        dput(target);
                        dput(d);
                    }
                }
            }
        }
        unmount(m);
    });
}

// ---- Temporary files ------------------------------------------------------------------------------

TEST_F(dcache_alias, a_temporary_file_is_named_by_its_inode_number)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        dentry *root = m.sb->s_root;
        qname n(root, "placeholder");
        dentry *d = d_alloc(root, &n);
        struct file f = {};
        f.f_path = {nullptr, d};
        // The number 12 gives the name "#12", three characters long, which replaces the
        // placeholder given at allocation.
        inode *in = make_inode(m.sb, S_IFREG | 0600, 12);
        d_tmpfile(&f, in);
        EXPECT_EQ(name_of(d), "#12");
        EXPECT_EQ(d->d_name.len, 3u);
        EXPECT_EQ(d->d_inode, in);
        // No directory entry refers to the file, hence the link count of zero.
        EXPECT_EQ(inode_nlink(in), 0u);
        EXPECT_TRUE(in->i_state & IST_DIRTY);

        qname n2(root, "p2");
        dentry *e = d_alloc(root, &n2);
        // The same file record is pointed at a second dentry, still unhashed, which is the state
        // that d_mark_tmpfile_name accepts.
        f.f_path.dentry = e;
        hashed_name nm = {5, 0, reinterpret_cast<const unsigned char *>("named")};
        EXPECT_EQ(d_mark_tmpfile_name(&f, &nm), 0);
        EXPECT_EQ(name_of(e), "named");
        // 44 characters leave no room for the terminating zero in the inline area. This is tried
        // while e is still unhashed, so the length is the only reason to refuse.
        std::string too_long(44, 'x');
        hashed_name tl = {44, 0, reinterpret_cast<const unsigned char *>(too_long.data())};
        EXPECT_EQ(d_mark_tmpfile_name(&f, &tl), -ENAMETOOLONG);
        // The name that was accepted before is now refused, so the error comes from the dentry's
        // state and not from the name. The root is tried with the same name for the same reason.
        d_rehash(e);
        EXPECT_EQ(d_mark_tmpfile_name(&f, &nm), -EINVAL) << "hashed";
        f.f_path.dentry = root;
        EXPECT_EQ(d_mark_tmpfile_name(&f, &nm), -EINVAL) << "a root";
        // Undoes the d_rehash above, so that e is not left in the cache after its last put.
        d_drop(e);
        dput(e);
        dput(d);
        unmount(m);
    });
}
