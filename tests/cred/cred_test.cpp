// Credentials and groups: getgroups and setgroups from user mode (sizes, order, faults, the
// caller's user namespace), the credential forms and their lifecycle (fork's copy, the commit's
// trust rules and process charge, the free at once or after a grace period), the ordering of
// cred_fscmp, and the per-user records.
#include "cred_env.h"

#include <tests/shared/user_mm.h>
#include <vorel/binfmts.h>
#include <vorel/cred.h>
#include <vorel/nsproxy.h>
#include <vorel/slab.h>
#include <vorel/task.h>

using namespace vorel;
using namespace cred_test;

namespace {

// The length passed on is in bytes, four per gid, so five gids take 20. The pointer returned is a
// user address: the tests give it to the system calls through uaddr or back to read_gids, and do
// not dereference it.
u32 *place_gids(const std::vector<u32> &gids) { return static_cast<u32 *>(test_user::place(gids.data(), gids.size() * 4)); }

// Fetches the list back as raw bytes and copies them into gids, so no call under test takes part
// in the check. The copy takes n * 4 bytes whatever came back, so the whole range must be readable
// user memory.
std::vector<u32> read_gids(const u32 *list, size_t n)
{
    std::string raw = test_user::read(list, n * 4);
    std::vector<u32> out(n);
    memcpy(out.data(), raw.data(), n * 4);
    return out;
}

} // namespace

TEST_F(cred_env, setgroups_takes_up_to_65536_groups_and_refuses_larger_and_negative_sizes)
{
    as_process1([] {
        // One gid more than the limit, so the refused size 65537 still has a full list behind it
        // and its error comes from the size, not from a fault. The values i * 7 are distinct and
        // already ascending, up to 458752.
        std::vector<u32> many(65537);
        for (size_t i = 0; i < many.size(); i++)
            many[i] = u32(i * 7);
        u32 *list = place_gids(many);
        EXPECT_EQ(usys(NR_SETGROUPS, 65536, uaddr(list)), 0);
        EXPECT_EQ(usys(NR_GETGROUPS, 0, 0), 65536);
        // Refused sizes leave the list as it was.
        struct {
            // Taken as 32-bit signed numbers, the last three sizes are -1, -2147483648 and -2; the
            // first is one past the largest size accepted above.
            unsigned long size;
            long ret;
        } refused[] = {{65537, -EINVAL}, {0xffffffff, -EINVAL}, {0x80000000, -EINVAL}, {0xfffffffe, -EINVAL}};
        for (auto &c : refused)
            EXPECT_EQ(usys(NR_SETGROUPS, c.size, uaddr(list)), c.ret) << std::hex << c.size;
        EXPECT_EQ(usys(NR_GETGROUPS, 0, 0), 65536);
        EXPECT_EQ(usys(NR_SETGROUPS, 0, 0), 0) << "setgroups(0, NULL) clears the list";
        EXPECT_EQ(usys(NR_GETGROUPS, 0, 0), 0);
        EXPECT_EQ(current_cred()->group_info->ngroups, 0);
    });
}

TEST_F(cred_env, gids_given_unsorted_come_back_sorted_and_each_is_found)
{
    as_process1([] {
        // 3000000000 lies above 2147483647: compared as signed it would be -1294967296 and sort
        // first, so its place at the end shows an unsigned order.
        const std::vector<u32> given = {500, 3, 3000000000u, 70000, 42};
        EXPECT_EQ(usys(NR_SETGROUPS, given.size(), uaddr(place_gids(given))), 0);
        std::vector<u32> out(8, 0xeeeeeeee);
        u32 *ulist = place_gids(out);
        EXPECT_EQ(usys(NR_GETGROUPS, 8, uaddr(ulist)), 5);
        // Ascending unsigned order; the slots after the count are not written.
        EXPECT_EQ(read_gids(ulist, 8),
                  (std::vector<u32>{3, 42, 500, 70000, 3000000000u, 0xeeeeeeee, 0xeeeeeeee, 0xeeeeeeee}));
        for (u32 g : given) {
            EXPECT_TRUE(in_group_p(g)) << g;
            EXPECT_TRUE(in_egroup_p(g)) << g;
        }
        // Near misses: 4 and 499 lie next to the members 3 and 500, and 2999999999 is one below
        // the largest, so a search that settles for the closest entry would fail here.
        for (u32 g : {4u, 499u, 2999999999u})
            EXPECT_FALSE(in_group_p(g)) << g;
        // The fs and effective gids count without being in the list.
        commit_changed([](cred *n) {
            // Neither 7 nor 8 is in the list, so the answers below can come from these two fields
            // alone. in_group_p goes by fsgid and in_egroup_p by egid: 7 passes the first and
            // fails the second, 8 the reverse.
            n->fsgid = 7;
            n->egid = 8;
        });
        EXPECT_TRUE(in_group_p(7));
        EXPECT_FALSE(in_group_p(8));
        EXPECT_TRUE(in_egroup_p(8));
        EXPECT_FALSE(in_egroup_p(7));
    });
}

TEST_F(cred_env, getgroups_reports_the_count_and_refuses_small_buffers_and_faults_without_writing)
{
    as_process1([] {
        EXPECT_EQ(usys(NR_SETGROUPS, 3, uaddr(place_gids({9, 8, 7}))), 0);
        EXPECT_EQ(usys(NR_GETGROUPS, 0, 0), 3) << "getgroups(0, NULL) counts";
        std::vector<u32> fill(3, 0x5a5a5a5a);
        u32 *small = place_gids(fill);
        EXPECT_EQ(usys(NR_GETGROUPS, 2, uaddr(small)), -EINVAL);
        EXPECT_EQ(read_gids(small, 3), fill) << "nothing written";
        EXPECT_EQ(usys(NR_GETGROUPS, unsigned(-1), uaddr(small)), -EINVAL);
        EXPECT_EQ(usys(NR_GETGROUPS, 3, uaddr(test_user::unmapped())), -EFAULT);
        EXPECT_EQ(usys(NR_GETGROUPS, 3, 0xafc00000), -EFAULT);
        // A list whose last gid lies past the mapping, and one outside user space.
        auto *edge = static_cast<u32 *>(test_user::place(fill.data(), 8, true));
        // Just 8 bytes, two gids, were placed, so reading the third gid faults after two good
        // ones. The half-read list must not be installed.
        EXPECT_EQ(usys(NR_SETGROUPS, 3, uaddr(edge)), -EFAULT);
        EXPECT_EQ(usys(NR_SETGROUPS, 2, 0xafc00000), -EFAULT);
        // Four bytes from 0xfffffffc end exactly at 2^32, so a 32-bit sum of address and length
        // wraps to 0 and must not pass for an address below the limit.
        EXPECT_EQ(usys(NR_SETGROUPS, 1, 0xfffffffc), -EFAULT);
        EXPECT_EQ(usys(NR_GETGROUPS, 0, 0), 3) << "the failed calls changed nothing";
        EXPECT_EQ(usys(NR_GETGROUPS, 3, uaddr(small)), 3);
        EXPECT_EQ(read_gids(small, 3), (std::vector<u32>{7, 8, 9}));
    });
}

TEST_F(cred_env, setgroups_needs_the_set_gid_capability_and_a_namespace_that_allows_it)
{
    as_process1([] {
        u32 *list = place_gids({1, 2});
        commit_changed(make_unprivileged);
        EXPECT_EQ(usys(NR_SETGROUPS, 2, uaddr(list)), -EPERM);
        // A privileged caller gets -EINVAL for this size, so -EPERM here shows which check comes
        // first.
        EXPECT_EQ(usys(NR_SETGROUPS, unsigned(-1), uaddr(list)), -EPERM) << "the right is checked first";
        commit_changed([](cred *n) { n->cap_effective = kernel_cap_t(1) << CAP_SETGID; });
        EXPECT_EQ(usys(NR_SETGROUPS, 2, uaddr(list)), 0);
        EXPECT_NE(current->flags & PF_SUPERPRIV, 0u) << "the set-gid use is recorded";
        // A namespace that denies setgroups, and one whose gid map is not written.
        user_namespace *deny = make_userns(&init_user_ns, 0);
        deny->flags = 0;
        user_namespace *nomap = make_userns(&init_user_ns, 0);
        nomap->gid_map.nr_extents = 0;
        for (user_namespace *ns : {deny, nomap}) {
            commit_changed([&](cred *n) {
                // The record owns a reference to its namespace, so the old one is dropped and a
                // new one taken. The test keeps its own references to both namespaces until the
                // end.
                put_user_ns(n->user_ns);
                n->user_ns = get_user_ns(ns);
                n->cap_effective = CAP_FULL_SET;
                // The counting record belongs to a uid within a namespace, so it has to be looked
                // up again after user_ns changes and before the commit.
                EXPECT_EQ(set_cred_ucounts(n), 0);
            });
            EXPECT_EQ(usys(NR_SETGROUPS, 2, uaddr(list)), -EPERM);
        }
        restore_init_creds();
        put_user_ns(deny);
        put_user_ns(nomap);
    });
}

TEST_F(cred_env, groups_cross_the_boundary_in_the_callers_user_namespace)
{
    as_process1([] {
        // gids 0-9 of the namespace are kernel gids 1000-1009.
        user_namespace *ns = make_userns(&init_user_ns, 0, {0, 1000, 10});
        commit_changed([&](cred *n) {
            put_user_ns(n->user_ns);
            n->user_ns = get_user_ns(ns);
            EXPECT_EQ(set_cred_ucounts(n), 0);
        });
        EXPECT_EQ(current_cred()->ucounts->ns, ns);
        std::vector<u32> out(4, 0);
        u32 *ulist = place_gids(out);
        EXPECT_EQ(usys(NR_SETGROUPS, 2, uaddr(place_gids({5, 1}))), 0);
        EXPECT_EQ(current_cred()->group_info->gid[0], 1001u);
        EXPECT_EQ(current_cred()->group_info->gid[1], 1005u);
        EXPECT_EQ(usys(NR_GETGROUPS, 4, uaddr(ulist)), 2);
        EXPECT_EQ(read_gids(ulist, 2), (std::vector<u32>{1, 5}));
        // An unmapped gid is refused; a kernel gid without a mapping shows as the overflow gid.
        EXPECT_EQ(usys(NR_SETGROUPS, 2, uaddr(place_gids({1, 10}))), -EINVAL);
        // Gid 10 is the first beyond the ten mapped ones. Gid 1 before it is valid, yet the call
        // is refused as a whole and no partial list is installed.
        EXPECT_EQ(current_cred()->group_info->ngroups, 2) << "unchanged";
        // Builds a list in kernel gids directly, because the system call refuses a gid without a
        // mapping. Seen from the namespace, 1002 becomes 2, and 5000, outside 1000 to 1009,
        // becomes 65534.
        group_info *gi = groups_alloc(2);
        gi->gid[0] = 1002;
        gi->gid[1] = 5000;
        EXPECT_EQ(set_current_groups(gi), 0);
        put_group_info(gi);
        EXPECT_EQ(usys(NR_GETGROUPS, 4, uaddr(ulist)), 2);
        EXPECT_EQ(read_gids(ulist, 2), (std::vector<u32>{2, 65534}));
        restore_init_creds();
        put_user_ns(ns);
    });
}

TEST_F(cred_env, a_thread_shares_its_creators_credentials_and_a_process_gets_a_copy)
{
    as_process1([] {
        // copy_creds is called directly, so the flags need not pass copy_process's checks:
        // CLONE_SAME_GROUP alone, refused for a real fork, is enough to ask for sharing.
        struct {
            u64 flags;
            int ret;
            bool shared;
        } cases[] = {
            {CLONE_SAME_GROUP, 0, true},
            {0, 0, false},
            {CLONE_SHARE_VM | CLONE_SHARE_FS, 0, false},
            {CLONE_NEW_USER_NS, 0, false}, // a copy in a new namespace, charged at both levels
        };
        const cred *mine = current_cred();
        for (auto &c : cases) {
            auto *p = static_cast<task_struct *>(kzalloc(sizeof(task_struct), GFP_KERNEL));
            ASSERT_NE(p, nullptr);
            // The pointers are set without taking references, the state a plain copy of the
            // creator's record leaves. copy_creds then either takes two references for them or
            // replaces both with a copy.
            p->real_cred = p->cred = mine;
            long usage = atomic_long_read(&mine->usage);
            long charged = get_rlimit_value(mine->ucounts, UCOUNT_RLIMIT_NPROC);
            EXPECT_EQ(copy_creds(p, c.flags), c.ret) << c.flags;
            if (c.ret) {
                EXPECT_EQ(atomic_long_read(&mine->usage), usage);
                EXPECT_EQ(get_rlimit_value(mine->ucounts, UCOUNT_RLIMIT_NPROC), charged);
                p->real_cred = p->cred = nullptr;
            } else {
                EXPECT_EQ(p->cred, p->real_cred);
                EXPECT_EQ(p->cred == mine, c.shared) << c.flags;
                EXPECT_EQ(atomic_long_read(&mine->usage), usage + (c.shared ? 2 : 0));
                EXPECT_EQ(p->cred->uid, mine->uid);
                EXPECT_EQ(p->cred->cap_effective, mine->cap_effective);
                if (!c.shared)
                    EXPECT_EQ(atomic_long_read(&p->cred->usage), 2) << "the copy's two pointers";
                EXPECT_EQ(get_rlimit_value(mine->ucounts, UCOUNT_RLIMIT_NPROC), charged + 1) << "one process charged";
                // This task never runs an exit, so its process charge is taken back by hand. The
                // charge is found through the task's credentials and must go before exit_creds
                // releases them.
                dec_rlimit_ucounts(task_ucounts(p), UCOUNT_RLIMIT_NPROC, 1);
            }
            if (!c.ret) {
                exit_cred_namespaces(p);
                exit_creds(p);
            }
            kfree(p);
            EXPECT_EQ(atomic_long_read(&mine->usage), usage) << c.flags;
        }
    });
}

TEST_F(cred_env, a_commit_to_another_user_moves_the_process_charge)
{
    as_process1([] {
        ucounts *old = current_cred()->ucounts;
        long old_before = get_rlimit_value(old, UCOUNT_RLIMIT_NPROC);
        ASSERT_GE(old_before, 1) << "process 1 was charged at its creation";
        ucounts *moved = nullptr;
        commit_changed([&](cred *n) {
            free_uid(n->user);
            n->user = alloc_uid(1234);
            n->uid = n->euid = n->suid = n->fsuid = 1234;
            // Finds the counting record for uid 1234; without this step the copy would keep the
            // old record and the charge would stay where it was.
            EXPECT_EQ(set_cred_ucounts(n), 0);
            moved = n->ucounts;
        });
        ASSERT_NE(moved, old);
        EXPECT_EQ(moved->uid, 1234u);
        EXPECT_EQ(get_rlimit_value(old, UCOUNT_RLIMIT_NPROC), old_before - 1);
        EXPECT_EQ(get_rlimit_value(moved, UCOUNT_RLIMIT_NPROC), 1);
        // The same user again: nothing moves.
        commit_changed([](cred *n) { n->euid = 5; });
        EXPECT_EQ(get_rlimit_value(moved, UCOUNT_RLIMIT_NPROC), 1);
        restore_init_creds();
        EXPECT_EQ(get_rlimit_value(old, UCOUNT_RLIMIT_NPROC), old_before);
    });
}

TEST_F(cred_env, a_change_that_lowers_trust_clears_the_parent_death_signal_and_the_dump_mode)
{
    as_process1([] {
        user_mm mm;
        mm.use();
        // The edits marked true change an effective or fs id, or add a permitted capability. A
        // change of uid by itself, or the loss of CAP_KILL, leaves both settings alone.
        struct {
            const char *what;
            void (*edit)(cred *n);
            bool lowers;
        } cases[] = {
            {"nothing", [](cred *) {}, false},
            {"uid only", [](cred *n) { n->uid = 44; }, false},
            {"euid", [](cred *n) { n->euid = 44; }, true},
            {"egid", [](cred *n) { n->egid = 44; }, true},
            {"fsuid", [](cred *n) { n->fsuid = 44; }, true},
            {"fsgid", [](cred *n) { n->fsgid = 44; }, true},
            {"permitted shrinks", [](cred *n) { n->cap_permitted &= ~(kernel_cap_t(1) << CAP_KILL); }, false},
            {"permitted grows", [](cred *n) { n->cap_permitted = CAP_FULL_SET; }, true},
        };
        for (auto &c : cases) {
            // Start each case below the full set, so that growing it is a change.
            commit_changed([](cred *n) { n->cap_permitted = CAP_FULL_SET & ~(kernel_cap_t(1) << CAP_SYS_ADMIN); });
            current->pdeath_signal = 17;
            mm.mm.flags = (mm.mm.flags & ~MMF_DUMPABLE_MASK) | SUID_DUMP_USER;
            commit_changed(c.edit);
            EXPECT_EQ(current->pdeath_signal, c.lowers ? 0 : 17) << c.what;
            EXPECT_EQ(mm.mm.flags & MMF_DUMPABLE_MASK, c.lowers ? unsigned(suid_dumpable) : SUID_DUMP_USER) << c.what;
            restore_init_creds();
        }
        current->pdeath_signal = 0;
    });
}

TEST_F(cred_env, an_unpublished_record_is_freed_at_once_and_a_published_one_after_a_grace_period)
{
    as_process1([] {
        // The user record's count serves as a probe for when a credential record is freed: 1 is
        // the test's own reference, 2 means that one credential record still holds it.
        uid_cache *u = alloc_uid(4242);
        ASSERT_NE(u, nullptr);
        auto with_user = [&](cred *n) {
            free_uid(n->user);
            n->user = get_uid(u);
        };
        cred *n = prepare_creds();
        with_user(n);
        EXPECT_EQ(refcount_read(&u->count), 2u);
        n->non_rcu = 1; // never published
        // The last reference goes here, and with non_rcu set the record is released within the
        // call, so the count can be read straight after.
        put_cred(n);
        EXPECT_EQ(refcount_read(&u->count), 1u) << "freed at once";

        commit_changed(with_user);
        EXPECT_EQ(refcount_read(&u->count), 2u);
        restore_init_creds();
        EXPECT_EQ(refcount_read(&u->count), 2u) << "readers may still see the record";
        rcu_barrier();
        EXPECT_EQ(refcount_read(&u->count), 1u) << "freed after the grace period";

        // An aborted copy was never shared either, but carries no promise: after a grace period.
        n = prepare_creds();
        with_user(n);
        abort_creds(n);
        rcu_barrier();
        EXPECT_EQ(refcount_read(&u->count), 1u);
        free_uid(u);
    });
}

TEST_F(cred_env, kernel_exec_blank_and_override_forms)
{
    as_process1([] {
        commit_changed([](cred *n) {
            n->uid = 10;
            n->euid = 11;
            n->suid = 12;
            n->fsuid = 13;
            n->gid = 20;
            n->egid = 21;
            n->sgid = 22;
            n->fsgid = 23;
        });
        cred *e = prepare_exec_creds();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->uid, 10u);
        // The exec form takes the saved and fs ids from the effective ones: suid 12 and fsuid 13
        // both become 11, sgid 22 and fsgid 23 both become 21. The real uid stays 10.
        EXPECT_EQ(e->suid, 11u);
        EXPECT_EQ(e->fsuid, 11u);
        EXPECT_EQ(e->sgid, 21u);
        EXPECT_EQ(e->fsgid, 21u);
        EXPECT_EQ(atomic_long_read(&e->usage), 1);
        abort_creds(e);

        cred *k = prepare_kernel_cred(kthreadd_task);
        ASSERT_NE(k, nullptr);
        // Takes a reference to the model record, dropped after the comparisons. The caller's ids
        // were changed above, so the new record must match kthreadd_task's credentials and not the
        // caller's.
        const cred *kd = get_task_cred(kthreadd_task);
        EXPECT_EQ(k->uid, kd->uid);
        EXPECT_EQ(k->cap_effective, kd->cap_effective);
        EXPECT_EQ(k->jit_keyring, 1);
        EXPECT_EQ(k->thread_keyring, nullptr);
        EXPECT_EQ(k->user, kd->user);
        put_cred(kd);

        cred *b = cred_alloc_blank();
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(atomic_long_read(&b->usage), 1);
        EXPECT_EQ(b->cap_effective, 0u);
        EXPECT_EQ(b->user, nullptr);
        put_cred(b);

        // An override changes only the subjective record and moves no reference.
        const cred *before = current->cred;
        long k_usage = atomic_long_read(&k->usage);
        const cred *old = override_creds(k);
        EXPECT_EQ(old, before);
        EXPECT_EQ(current_cred(), k);
        EXPECT_EQ(current->real_cred, before);
        EXPECT_EQ(task_euid(current), 11u) << "others see the objective record";
        EXPECT_EQ(atomic_long_read(&k->usage), k_usage);
        revert_creds(old);
        EXPECT_EQ(current_cred(), before);
        // Dropped after the revert: override_creds took no reference, so an earlier put could
        // release the record while it was still in force.
        put_cred(k);
    });
}

TEST_F(cred_env, cred_fscmp_orders_by_fsuid_fsgid_and_group_lists)
{
    auto groups = [](std::vector<u32> g) {
        group_info *gi = groups_alloc(int(g.size()));
        for (size_t i = 0; i < g.size(); i++)
            gi->gid[i] = g[i];
        return gi;
    };
    // g12 and g12b are separate records with equal contents, so the cases can tell a comparison of
    // contents from one of addresses.
    group_info *g12 = groups(std::vector<u32>{1, 2}), *g12b = groups(std::vector<u32>{1, 2});
    group_info *g13 = groups(std::vector<u32>{1, 3}), *g1 = groups(std::vector<u32>{1});
    group_info *gbig = groups(std::vector<u32>{1, 0x80000000u});
    // fsuid decides first, then fsgid, then the lists: in the third case a's fsgid 0 is below b's
    // 9, yet its larger fsuid gives 1. Among lists the count is compared before the gids. Read as
    // signed, 0x80000000 would be negative and sort first instead of last.
    struct {
        u32 fsuid_a, fsgid_a;
        group_info *ga;
        u32 fsuid_b, fsgid_b;
        group_info *gb;
        int want;
    } cases[] = {
        {1, 1, g12, 2, 1, g12, -1},
        {2, 1, g12, 1, 1, g12, 1},
        {0x80000000u, 0, g12, 1, 9, g12, 1}, // unsigned
        {1, 1, g12, 1, 2, g12, -1},
        {1, 0xfffffffeu, g12, 1, 2, g12, 1},
        {1, 1, g12, 1, 1, g12, 0},    // the same list
        {1, 1, nullptr, 1, 1, nullptr, 0},
        {1, 1, nullptr, 1, 1, g12, -1}, // absent first
        {1, 1, g12, 1, 1, nullptr, 1},
        {1, 1, g1, 1, 1, g12, -1},      // fewer groups first
        {1, 1, g12, 1, 1, g1, 1},
        {1, 1, g12, 1, 1, g12b, 0},     // equal contents
        {1, 1, g12, 1, 1, g13, -1},
        {1, 1, gbig, 1, 1, g13, 1},     // elements unsigned
    };
    for (auto &c : cases) {
        // Stack records with just the three compared fields set. The list pointers are borrowed
        // without a reference, so nothing is put at the end of a round.
        cred a{}, b{};
        a.fsuid = c.fsuid_a;
        a.fsgid = c.fsgid_a;
        a.group_info = c.ga;
        b.fsuid = c.fsuid_b;
        b.fsgid = c.fsgid_b;
        b.group_info = c.gb;
        EXPECT_EQ(cred_fscmp(&a, &b), c.want) << &c - cases;
    }
    cred same{};
    EXPECT_EQ(cred_fscmp(&same, &same), 0);
    for (group_info *g : {g12, g12b, g13, g1, gbig})
        put_group_info(g);
}

TEST_F(cred_env, per_user_records_are_shared_by_uid_and_leave_the_hash_with_their_last_reference)
{
    as_process1([] {
        EXPECT_EQ(find_user(31337), nullptr);
        uid_cache *a = alloc_uid(31337), *b = alloc_uid(31337);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a, b) << "two alloc_uid give one record";
        EXPECT_EQ(refcount_read(&a->count), 2u);
        EXPECT_EQ(a->uid, 31337u);
        EXPECT_EQ(a->ratelimit.burst, 100);
        EXPECT_EQ(a->ratelimit.interval, 1000);
        // 31337 + 128 lands in the same chain and is another record.
        uid_cache *other = alloc_uid(31337 + 128);
        EXPECT_NE(other, a);
        uid_cache *found = find_user(31337);
        EXPECT_EQ(found, a);
        // A successful find_user takes a reference, so this one must be given back; the free of a
        // that follows then leaves the one for b.
        free_uid(found);
        free_uid(a);
        // This lookup adds a reference as well, which is why two frees follow: one for the lookup,
        // one for the alloc_uid that gave b.
        EXPECT_EQ(find_user(31337), b) << "still referenced";
        free_uid(b);
        free_uid(b);
        EXPECT_EQ(find_user(31337), nullptr) << "the last free unhashes";
        EXPECT_EQ(find_user(31337 + 128), other);
        free_uid(other);
        free_uid(other);
        free_uid(nullptr);
        uid_cache *root = find_user(0);
        EXPECT_EQ(root, &root_user) << "the built-in root record is in the hash";
        free_uid(root);
    });
}
