// User namespaces made by the kernel: creation and its limits, the full privilege of the
// creator inside and none outside, the process-count bound a namespace takes from its creator,
// joining one, the map files' syntax and permission rules and their text, the setgroups
// switch, and the unshare call, run as process 1 (cred_env.h).
#include "cred_env.h"

#include <tests/shared/test_kthread.h>
#include <vorel/exit.h>
#include <vorel/fs.h>
#include <vorel/mm_types.h>
#include <vorel/fs_struct.h>
#include <vorel/fdtable.h>
#include <vorel/nsproxy.h>
#include <vorel/sched_signal.h>
#include <vorel/seq_file.h>
#include <vorel/sys.h>
#include <vorel/task.h>
#include <vorel/utsname.h>
#include <vorel/workqueue.h>

#include <string>

namespace {

using namespace vorel;
using namespace cred_test;

constexpr unsigned long NR_UNSHARE = 282, NR_SETHOSTNAME = 74;

// Frees what the last references queued (namespaces go on the system workqueue).
void settle()
{
    // A task's last references go after grace periods, each release queueing the next.
    for (int round = 0; round < 4; round++) {
        rcu_barrier();
        flush_workqueue(system_wq);
    }
    // Tasks that are still exiting get a turn here; what they queue in that time needs the further
    // barrier and flush.
    kthread_test::let_others_run();
    rcu_barrier();
    flush_workqueue(system_wq);
}

// The caller with a private fs context (process 1 of the test runs without one), given back
// at the scope's end.
struct own_fs {
    // The constructor copies a context just when there is none, but the destructor drops the
    // current one in either case, so a caller that needs to keep a context it already had must not
    // use this.
    own_fs()
    {
        if (!current->fs)
            current->fs = copy_fs_struct(&init_fs);
    }
    ~own_fs() { exit_fs(current); }
};

// The count of a kind held by (ns, uid), read through a reference of its own.
long ucount_of(user_namespace *ns, kuid_t uid, ucount_type type)
{
    // The lookup makes an entry if the pair has none, so a user who was never charged reads as 0.
    // The number is copied out before the put, which may free the entry.
    ucounts *uc = alloc_ucounts(ns, uid);
    long v = atomic_long_read(&uc->ucount[type]);
    put_ucounts(uc);
    return v;
}

// Credentials of user 1000 everywhere with no capabilities, charged as that user.
void become_user_1000()
{
    // The ids change first, then the user structure is swapped, the old reference being dropped
    // for a new one on user 1000. set_cred_ucounts comes last because it picks the entry to charge
    // from the finished ids; called earlier, it would keep charging the previous user.
    commit_changed([](cred *n) {
        make_unprivileged(n);
        free_uid(n->user);
        n->user = alloc_uid(1000);
        EXPECT_EQ(set_cred_ucounts(n), 0);
    });
}

// Prepared credentials in a new namespace below the caller's (the caller's euid its owner).
cred *creds_in_new_ns(kernel_cap_t drop = 0)
{
    // The capabilities are dropped before the creation, since create_user_ns gives the credentials
    // a full set and notes what the creator had. The caller is not moved: the returned credentials
    // alone hold the namespace, and put_cred on them lets it go.
    cred *n = prepare_creds();
    n->cap_effective &= ~drop;
    EXPECT_EQ(create_user_ns(n), 0);
    return n;
}

// Two pages of the caller's user memory for the texts written, placed once per address space.
char *user_buffer()
{
    // The address is cached together with the address space it belongs to, because a later test
    // may run in another one where the old address means nothing. The 8192 bytes hold the longest
    // text used here, 4096 bytes.
    static mm_struct *mm;
    static char *buf;
    if (!buf || mm != current->mm) {
        buf = static_cast<char *>(test_user::place(nullptr, 8192));
        mm = current->mm;
    }
    return buf;
}

// A map file of ns opened with the credentials opener.
struct map_file {
    // The file and the seq_file point at each other and live in the same object, so a map_file
    // must not be copied or moved. The opener's credentials and the namespace are borrowed and
    // must outlive it.
    file f{};
    seq_file seq{};
    map_file(user_namespace *ns, const cred *opener)
    {
        f.f_cred = opener;
        f.private_data = &seq;
        seq.file = &f;
        seq.private_ = ns;
    }
    // One write of text at offset pos from user memory.
    long write(vorel::ssize_t (*fn)(file *, const char *, size_t, loff_t *), const std::string &text, loff_t pos = 0)
    {
        // pos is a by-value parameter, so each write begins at the offset asked for and the
        // advance made by fn is forgotten. A second write to the same map_file therefore starts at
        // 0 again.
        char *ua = user_buffer();
        test_user::write(ua, text.data(), text.size());
        return fn(&f, ua, text.size(), &pos);
    }
    // The whole text the sequence operations show.
    std::string read(const seq_operations *ops)
    {
        // Walks the sequence operations by hand: start, then show and next until next returns
        // null, then stop. The count is reset because seq lives on between reads. A map line takes
        // 33 bytes, so even 340 extents, 11220 bytes, would fit in the buffer.
        seq.buf = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
        seq.size = 16384;
        seq.count = 0;
        loff_t pos = 0;
        for (void *v = ops->start(&seq, &pos); v; v = ops->next(&seq, v, &pos))
            ops->show(&seq, v);
        ops->stop(&seq, nullptr);
        std::string out(seq.buf, seq.count);
        kfree(seq.buf);
        return out;
    }
};

} // namespace

// ---- creation -------------------------------------------------------------------------------------

TEST_F(cred_env, a_new_namespace_gives_its_creator_every_capability_inside_and_none_outside)
{
    as_process1([] {
        // A reference to the limit of the running process itself, which later tests share, so the
        // old value is kept and written back at the end.
        rlimit &lim = current->signal->rlim[RLIMIT_NPROC];
        const rlimit saved = lim;
        // Set before the namespace is made, because creation copies the limit. 77 is an easily
        // recognised value to find again in rlimit_max.
        lim.rlim_cur = 77;
        become_user_1000();
        const long before = ucount_of(&init_user_ns, 1000, UCOUNT_USER_NAMESPACES);
        ASSERT_EQ(usys(NR_UNSHARE, CLONE_NEW_USER_NS), 0);
        // The unshare call installed new credentials, so they are fetched after it; ns is borrowed
        // from them and is good until they are replaced.
        const cred *c = current_cred();
        user_namespace *ns = c->user_ns;
        ASSERT_NE(ns, &init_user_ns);
        EXPECT_EQ(ns->parent, &init_user_ns);
        EXPECT_EQ(ns->level, 1);
        EXPECT_EQ(ns->owner, 1000u);
        EXPECT_EQ(ns->group, 1000u);
        EXPECT_GE(ns->ns.ns_id, NS_FIRST_NEW_ID);
        EXPECT_EQ(ns->ns.ns_type, NS_TYPE_USER);
        // The creator was user 1000 without capabilities, so the namespace records that file
        // capabilities could not be set by whoever made it.
        EXPECT_FALSE(ns->parent_could_setfcap);
        EXPECT_EQ(ns->flags, USERNS_SETGROUPS_ALLOWED);
        EXPECT_EQ(ns->rlimit_max[UCOUNT_RLIMIT_NPROC], 77) << "the creator's soft limit";
        EXPECT_EQ(ns->ucount_max[UCOUNT_USER_NAMESPACES], 0x7fffffff);
        EXPECT_EQ(ns_tree_lookup_rcu(ns->ns.ns_id, NS_TYPE_USER), &ns->ns);
        EXPECT_EQ(c->cap_effective, 0x1ffffffffffull);
        EXPECT_EQ(c->cap_permitted, 0x1ffffffffffull);
        EXPECT_EQ(c->cap_bset, 0x1ffffffffffull);
        EXPECT_EQ(c->cap_inheritable, 0u);
        EXPECT_EQ(c->cap_ambient, 0u);
        EXPECT_EQ(c->securebits, 0u);
        // Each capability is tried in both directions. The full effective set counts for the new
        // namespace, but not for the parent, where the creator is still an ordinary user.
        for (int cap = 0; cap <= CAP_LAST_CAP; cap++) {
            EXPECT_TRUE(ns_capable(ns, cap)) << cap;
            EXPECT_FALSE(ns_capable(&init_user_ns, cap)) << cap;
        }
        EXPECT_TRUE(current_in_userns(&init_user_ns));
        // The first argument is the possible ancestor: a namespace contains itself, while the
        // parent does not lie within its child.
        EXPECT_TRUE(in_userns(ns, ns));
        EXPECT_FALSE(in_userns(ns, &init_user_ns));
        EXPECT_EQ(ucount_of(&init_user_ns, 1000, UCOUNT_USER_NAMESPACES), before + 1);
        // The id is saved because ns may be freed once the credentials are restored; the tree is
        // searched by id afterwards, without touching the old pointer.
        const u64 id = ns->ns.ns_id;
        restore_init_creds();
        settle();
        EXPECT_EQ(ucount_of(&init_user_ns, 1000, UCOUNT_USER_NAMESPACES), before) << "freed, the charge returned";
        EXPECT_EQ(ns_tree_lookup_rcu(id, NS_TYPE_USER), nullptr);
        lim = saved;
    });
}

TEST_F(cred_env, nesting_stops_at_33_levels_and_every_failure_returns_its_charge)
{
    as_process1([] {
        // 33 levels below the initial namespace, each with identity maps written from the level
        // above; the 34th is too deep.
        const cred *original = current_cred();
        std::vector<cred *> levels;
        // Each round writes the maps with the credentials of the level above, which the previous
        // round made current. Without them user 0 would have no id in the new level, and creating
        // the next one would fail with -EPERM instead of reaching the depth limit. 15 is the
        // length of the text, the result of a full write.
        for (int level = 1; level <= 33; level++) {
            cred *n = prepare_creds();
            ASSERT_EQ(create_user_ns(n), 0) << level;
            for (auto fn : {proc_uid_map_write, proc_gid_map_write}) {
                map_file mf(n->user_ns, current_cred());
                ASSERT_EQ(mf.write(fn, "0 0 4294967295\n"), 15) << level;
            }
            levels.push_back(n);
            // Makes this level the parent of the next. The returned old credentials can be
            // ignored, as original holds the ones to go back to and levels the ones to put.
            override_creds(n);
        }
        user_namespace *deepest = current_user_ns();
        EXPECT_EQ(deepest->level, 33);
        // The attempt below level 33. Besides the error, the credentials must still name the
        // deepest namespace and its count must be as before, so a charge taken on the way is given
        // back.
        cred *n = prepare_creds();
        const long charged = ucount_of(deepest, 0, UCOUNT_USER_NAMESPACES);
        EXPECT_EQ(create_user_ns(n), -ENOSPC);
        EXPECT_EQ(n->user_ns, deepest);
        EXPECT_EQ(ucount_of(deepest, 0, UCOUNT_USER_NAMESPACES), charged);
        put_cred(n);
        // The original credentials come back first, so that no credentials are put while they are
        // current.
        revert_creds(original);
        for (cred *c : levels)
            put_cred(c);
        settle();
        EXPECT_EQ(ucount_of(&init_user_ns, 0, UCOUNT_USER_NAMESPACES), 0) << "the whole chain freed";

        // A limit of 0 in a namespace, and an owner the parent cannot map.
        user_namespace *ns = make_userns(&init_user_ns, 0, {0, 1000, 10});
        // The namespace maps inside ids 0 to 9 to 1000 to 1009. So 5000 has no id in it, as user
        // or as group, while 1005 is inside id 5. The first row uses mapped ids, leaving the limit
        // of 0 as the sole reason to refuse.
        struct {
            const char *what;
            int limit;
            kuid_t euid;
            kgid_t egid;
            int err;
        } cases[] = {
            {"max_user_namespaces 0", 0, 1000, 1000, -ENOSPC},
            {"an unmapped euid", 100, 5000, 1000, -EPERM},
            {"an unmapped egid", 100, 1000, 5000, -EPERM},
            {"mapped: made", 100, 1005, 1005, 0},
        };
        for (auto &c : cases) {
            ns->ucount_max[UCOUNT_USER_NAMESPACES] = c.limit;
            cred *m = prepare_creds();
            // The prepared credentials own a reference on their namespace, so the old one is put
            // and one on ns is taken in its place; put_cred then balances in each case. They are
            // never made current.
            put_user_ns(m->user_ns);
            m->user_ns = get_user_ns(ns);
            m->euid = c.euid;
            m->egid = c.egid;
            EXPECT_EQ(create_user_ns(m), c.err) << c.what;
            // A refusal must leave the credentials in ns with nothing charged to the euid. A
            // success counts 1 for user 1005, which goes away after put_cred and settle.
            if (c.err) {
                EXPECT_EQ(m->user_ns, ns) << c.what;
                EXPECT_EQ(ucount_of(ns, c.euid, UCOUNT_USER_NAMESPACES), 0) << c.what;
            } else {
                EXPECT_EQ(ucount_of(ns, c.euid, UCOUNT_USER_NAMESPACES), 1);
            }
            put_cred(m);
        }
        settle();
        EXPECT_EQ(ucount_of(ns, 1005, UCOUNT_USER_NAMESPACES), 0);
        put_user_ns(ns);
        settle();
    });
}

// A child namespace's process bound is its creator's soft limit, checked at the level above
// the child's own count: raising the limit inside does not let more processes run.
TEST_F(cred_env, a_fork_inside_a_new_namespace_beyond_its_creators_limit_fails_with_eagain)
{
    as_process1([] {
        rlimit &lim = current->signal->rlim[RLIMIT_NPROC];
        const rlimit saved = lim;
        become_user_1000();
        // Read after the change of user, so it is what user 1000 has running. One more than that
        // leaves room for a single further process.
        const long running = get_rlimit_value(current_cred()->ucounts, UCOUNT_RLIMIT_NPROC);
        lim.rlim_cur = (unsigned long)(running + 1);
        lim.rlim_max = RLIM_INFINITY;
        ASSERT_EQ(usys(NR_UNSHARE, CLONE_NEW_USER_NS), 0);
        // The bound is stored at creation, so the raise to infinity that follows changes the
        // process's own limit and not this one.
        EXPECT_EQ(current_user_ns()->rlimit_max[UCOUNT_RLIMIT_NPROC], running + 1);
        lim.rlim_cur = RLIM_INFINITY; // no bound of the bottom level's own
        ucounts *inside = current_cred()->ucounts;
        // The new namespace has a count of its own, which starts with the caller alone; the
        // processes counted before stay with the level above.
        EXPECT_EQ(get_rlimit_value(inside, UCOUNT_RLIMIT_NPROC), 1);
        // One more process fits under the creator's limit; the next does not.
        task_struct *first = test_kthread([](void *) -> int { do_exit(0); }, nullptr, false);
        // The task is made but not started, so it holds its place in the count while the next
        // attempts run. Had it run and exited, the second one would fit again.
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(test_kthread([](void *) -> int { do_exit(0); }, nullptr, false), nullptr);
        // test_kthread reports a failure as null, so the same kind of fork is made directly
        // through kernel_clone to see the error number.
        kargs a{};
        a.flags = CLONE_SHARE_VM | CLONE_SHARE_FS | CLONE_SHARE_FILES;
        a.kthread = 1;
        a.exit_signal = SIGCHLD;
        a.thread_fn = [](void *) -> int { do_exit(0); };
        a.name = "over";
        EXPECT_EQ(kernel_clone(&a), -EAGAIN);
        EXPECT_EQ(get_rlimit_value(inside, UCOUNT_RLIMIT_NPROC), 2) << "the failed forks returned their counts";
        // The count now holds the caller and first, so the level above is at running + 1. Adding
        // one gives running + 2, over the bound, which the return value reports. The addition
        // stays in place even so, and has to be taken back by the line after the check.
        EXPECT_EQ(inc_rlimit_ucounts(inside, UCOUNT_RLIMIT_NPROC, 1), UCOUNT_LIMIT_MAX)
            << "the level above over its bound";
        dec_rlimit_ucounts(inside, UCOUNT_RLIMIT_NPROC, 1);
        // Now first may run and exit, and it must do so before settle, so that its count and its
        // credentials are gone by the end of the test.
        wake_up_new_task(first);
        put_task_struct(first);
        kthread_test::let_others_run();
        lim = saved;
        restore_init_creds();
        settle();
    });
}

// ---- joining ---------------------------------------------------------------------------------------

TEST_F(cred_env, joining_a_user_namespace_needs_a_single_thread_an_own_fs_context_and_its_admin_right)
{
    as_process1([] {
        // These credentials keep the target alive for the whole test without moving the caller
        // into it.
        cred *owner = creds_in_new_ns();
        user_namespace *target = owner->user_ns;
        own_fs fs;
        // Each attempt gets its own prepared credentials, which are put afterwards, so a join is
        // tried without the caller really moving. After a success they must name the target, hold
        // the full set and be charged there. with_flag set to false stands for a set of namespaces
        // that asks for no user namespace.
        auto install = [&](user_namespace *ns, bool with_flag) {
            nsset s{};
            s.flags = with_flag ? CLONE_NEW_USER_NS : 0;
            s.cred = prepare_creds();
            s.nsproxy = nullptr;
            s.fs = current->fs;
            int r = userns_operations.install(&s, &ns->ns);
            cred *c = const_cast<cred *>(s.cred);
            if (!r) {
                EXPECT_EQ(c->user_ns, ns);
                EXPECT_EQ(c->cap_effective, CAP_FULL_SET);
                EXPECT_EQ(c->ucounts->ns, ns);
            }
            put_cred(c);
            return r;
        };
        // Joining the namespace one is already in is refused; otherwise a task that had given up
        // capabilities could get the full set back that way.
        EXPECT_EQ(install(&init_user_ns, true), -EINVAL) << "its own namespace";
        EXPECT_EQ(install(target, false), -EINVAL) << "no prepared credentials";
        // The plain success comes first, so the refusals that follow are due to the one thing each
        // of them changes.
        EXPECT_EQ(install(target, true), 0);
        // A second thread in the group, then a second user of the fs context.
        task_struct *thread = nullptr;
        {
            kargs a{};
            a.flags = CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM | CLONE_SHARE_FS | CLONE_SHARE_FILES;
            a.exit_signal = -1;
            a.kthread = 1;
            a.name = "second";
            a.thread_fn = [](void *) -> int { do_exit(0); };
            thread = copy_process(nullptr, 0, -1, &a);
            ASSERT_FALSE(IS_ERR(thread));
            // The thread may be gone as soon as it has run, so the test takes a reference that
            // keeps the pointer good until its put.
            get_task_struct(thread);
        }
        // The thread has not been woken yet, but it already belongs to the group, and that is
        // enough for the refusal.
        EXPECT_EQ(install(target, true), -EINVAL) << "two threads";
        // Waking it lets it exit, so the caller is single-threaded again before the next obstacle
        // is set up.
        wake_up_new_task(thread);
        put_task_struct(thread);
        kthread_test::let_others_run();
        // A separate process this time, not a thread: it shares the caller's fs context and keeps
        // it shared for as long as it is not woken.
        task_struct *sharer = test_kthread([](void *) -> int { do_exit(0); }, nullptr, false);
        ASSERT_NE(sharer, nullptr);
        EXPECT_EQ(install(target, true), -EINVAL) << "a shared fs context";
        wake_up_new_task(sharer);
        put_task_struct(sharer);
        kthread_test::let_others_run();
        // Without CAP_SYS_ADMIN in the target.
        become_user_1000();
        // Root made the target, so user 1000 neither owns it nor has capabilities over it. Thread
        // and fs context are in order again, which leaves the missing right as the reason.
        EXPECT_EQ(install(target, true), -EPERM);
        restore_init_creds();
        // The owner of another namespace sees this one's owner only from above.
        EXPECT_EQ(ns_get_owner(&target->ns), &init_user_ns.ns);
        put_cred(owner);
        settle();
    });
}

// ---- the map files ----------------------------------------------------------------------------------

TEST_F(cred_env, map_writes_follow_the_syntax_rules)
{
    as_process1([] {
        std::string lines340, lines341;
        // Line i is "2i 2i 1". Using even ids keeps the ranges apart, so the text with 341 lines
        // can be refused for nothing but its number of extents.
        for (int i = 0; i < 341; i++) {
            std::string l = std::to_string(i * 2) + " " + std::to_string(i * 2) + " 1\n";
            if (i < 340)
                lines340 += l;
            lines341 += l;
        }
        // Id 4294967295 is the invalid one, so a range must end before it: "0 0 4294967295" covers
        // 0 to 4294967294 and passes, while the same count from 1 wraps past 32 bits. In the
        // outside overlap, 1005 lies within 1000 to 1009. The long text is 4090 blanks and 6
        // bytes, 4096 in all, refused although its line is valid.
        struct {
            const char *what;
            std::string text;
            loff_t pos;
            long expect; // 0: the text's length
        } cases[] = {
            {"one line", "0 0 1\n", 0, 0},
            {"no newline on the last line", "0 100 10\n10 200 5", 0, 0},
            {"blanks around and between", "  0   0\t 1  \n", 0, 0},
            {"the largest range", "0 0 4294967295\n", 0, 0},
            {"extra field", "0 0 1 2\n", 0, -EINVAL},
            {"missing field", "0 0\n", 0, -EINVAL},
            {"count 0", "0 0 0\n", 0, -EINVAL},
            {"inside id 4294967295", "4294967295 0 1\n", 0, -EINVAL},
            {"outside id 4294967295", "0 4294967295 1\n", 0, -EINVAL},
            {"an inside range wrapping", "1 0 4294967295\n", 0, -EINVAL},
            {"an outside range wrapping", "0 1 4294967295\n", 0, -EINVAL},
            {"a number above 32 bits", "4294967296 0 1\n", 0, -EINVAL},
            {"a sign", "-1 0 1\n", 0, -EINVAL},
            {"trailing text", "0 0 1x\n", 0, -EINVAL},
            {"an empty line", "0 0 1\n\n1 1 1\n", 0, -EINVAL},
            {"nothing", "", 0, -EINVAL},
            {"overlap inside", "0 1000 1\n0 2000 1\n", 0, -EINVAL},
            {"overlap outside", "0 1000 10\n10 1005 1\n", 0, -EINVAL},
            {"offset 1", "0 0 1\n", 1, -EINVAL},
            {"4096 bytes", std::string(4090, ' ') + "0 0 1\n", 0, -EINVAL},
            {"340 extents", lines340, 0, 0},
            {"341 extents", lines341, 0, -EINVAL},
        };
        for (auto &c : cases) {
            // A map can be written once, so each case needs a new namespace. The file is opened by
            // the privileged caller in the parent, which leaves the text and the offset as the
            // things that decide.
            cred *owner = creds_in_new_ns();
            user_namespace *ns = owner->user_ns;
            map_file mf(ns, current_cred());
            long expect = c.expect ? c.expect : long(c.text.size());
            EXPECT_EQ(mf.write(proc_uid_map_write, c.text, c.pos), expect) << c.what;
            // A refused write must leave the map empty, also when the first lines were good and a
            // later one was not.
            EXPECT_EQ(ns->uid_map.nr_extents == 0, c.expect != 0) << c.what;
            put_cred(owner);
        }
        settle();
    });
}

TEST_F(cred_env, a_written_map_translates_reads_back_and_cannot_be_written_again)
{
    as_process1([] {
        cred *owner = creds_in_new_ns();
        user_namespace *ns = owner->user_ns;
        map_file mf(ns, current_cred());
        // Six extents: the sorted form, searched by bisection.
        const std::string text = "0 1000 1\n100 5000 50\n10 2000 5\n20 3000 5\n30 4000 5\n40 6000 5\n";
        EXPECT_EQ(mf.write(proc_uid_map_write, text), long(text.size()));
        EXPECT_EQ(ns->uid_map.nr_extents, 6u);
        // Both ends of ranges and the gaps between them. Id 12 is the third of the range at 10, so
        // 2000 + 2 = 2002; 149 is the last of the range at 100, so 5000 + 49 = 5049; 25 and 150
        // lie just past a range and give u32(-1), no id.
        struct {
            u32 id, kid;
        } ids[] = {{0, 1000}, {1, u32(-1)}, {12, 2002}, {24, 3004}, {25, u32(-1)}, {44, 6004}, {149, 5049}, {150, u32(-1)}};
        for (auto &i : ids) {
            EXPECT_EQ(make_kuid(ns, i.id), i.kid) << i.id;
            // An unmapped id has no kernel id to convert back, so the reverse direction is checked
            // for the mapped ones.
            if (i.kid != u32(-1))
                EXPECT_EQ(from_kuid(ns, i.kid), i.id) << i.id;
        }
        // The range overlaps nothing in the map, so the refusal comes from the map being already
        // written.
        EXPECT_EQ(mf.write(proc_uid_map_write, "200 7000 1\n"), -EPERM) << "written once";
        // Shown in the order of the inside ids (the sorted form), each number right-aligned in
        // ten columns.
        EXPECT_EQ(mf.read(&proc_uid_seq_operations),
                  "         0       1000          1\n"
                  "        10       2000          5\n"
                  "        20       3000          5\n"
                  "        30       4000          5\n"
                  "        40       6000          5\n"
                  "       100       5000         50\n");
        // A nested namespace's map: outside ids through the parent, shown from where the reader is.
        map_file gid(ns, current_cred());
        // Needed for the creation that follows: the nested owner's group 1000 must have an id in
        // ns, just as its user 1000 is inside id 0.
        EXPECT_EQ(gid.write(proc_gid_map_write, "0 1000 10\n"), 10);
        cred *inner_owner = prepare_creds();
        put_user_ns(inner_owner->user_ns);
        inner_owner->user_ns = get_user_ns(ns);
        inner_owner->euid = inner_owner->egid = 1000;
        inner_owner->cap_effective = CAP_FULL_SET;
        ASSERT_EQ(create_user_ns(inner_owner), 0);
        user_namespace *inner = inner_owner->user_ns;
        // An opener that lives in ns, the parent of the inner namespace, with full rights there;
        // the outside ids it writes are read as ids of ns.
        cred *in_parent = prepare_creds();
        put_user_ns(in_parent->user_ns);
        in_parent->user_ns = get_user_ns(ns);
        in_parent->euid = 1000;
        in_parent->cap_effective = CAP_FULL_SET;
        map_file inner_map(inner, in_parent);
        // Id 50 falls in the gap between 40 to 44 and 100 to 149, so ns has no kernel id for it.
        // The map stays empty, which is why the next write may still succeed.
        EXPECT_EQ(inner_map.write(proc_uid_map_write, "0 50 5\n"), -EPERM) << "outside the parent's map";
        EXPECT_EQ(inner->uid_map.nr_extents, 0u);
        EXPECT_EQ(inner_map.write(proc_uid_map_write, "0 149 1\n"), 8);
        // Two steps: inside id 0 is 149 in ns, and 149 is 5049 in the initial namespace. The
        // kernel id is what make_kuid returns.
        EXPECT_EQ(make_kuid(inner, 0), 5049u);
        EXPECT_EQ(inner_map.read(&proc_uid_seq_operations), "         0        149          1\n");
        // The outside column depends on who opened the file: the same extent reads 149 from ns and
        // 5049 from the initial namespace.
        map_file from_init(inner, current_cred());
        EXPECT_EQ(from_init.read(&proc_uid_seq_operations), "         0       5049          1\n");
        map_file from_inside(inner, inner_owner);
        EXPECT_EQ(from_inside.read(&proc_uid_seq_operations), "         0        149          1\n")
            << "a reader inside sees the parent's ids";
        put_cred(in_parent);
        put_cred(inner_owner);
        put_cred(owner);
        settle();
    });
}

TEST_F(cred_env, map_writes_need_the_rights_the_map_grants)
{
    as_process1([] {
        constexpr kernel_cap_t SETUID = kernel_cap_t(1) << CAP_SETUID, SETGID = kernel_cap_t(1) << CAP_SETGID,
                               SETFCAP = kernel_cap_t(1) << CAP_SETFCAP;
        enum opener_kind { PARENT, INSIDE };
        // Each row varies who made the namespace, who opens the file and what either lacks.
        // Without a capability in the parent, an owner may map one id, its own: "0 1000 1" passes,
        // while "0 1001 1" and "0 1000 2" do not. For the gid map it must also have denied
        // setgroups.
        struct {
            const char *what;
            bool owner_1000;       // the namespace made by user 1000 (else by root)
            // Matters for maps that include the parent's id 0: an opener inside is refused if the
            // creator lacked CAP_SETFCAP, whereas an opener in the parent is judged by its own
            // capability.
            kernel_cap_t drop_creator; // capabilities the creator lacked
            opener_kind opener;
            kernel_cap_t drop_opener;  // capabilities the opener in the parent lacks
            int which;             // 0 uid, 1 gid, 2 projid
            bool deny_setgroups;
            std::string text;
            long err;
        } cases[] = {
            {"parent with capability 7", false, 0, PARENT, 0, 0, false, "0 100000 65536\n", 0},
            {"parent without capability 7", false, 0, PARENT, SETUID, 0, false, "0 100000 65536\n", -EPERM},
            {"parent with capability 6", false, 0, PARENT, 0, 1, false, "0 100000 65536\n", 0},
            {"parent without capability 6", false, 0, PARENT, SETGID, 1, false, "0 100000 65536\n", -EPERM},
            {"the owner maps its own euid", true, 0, INSIDE, 0, 0, false, "0 1000 1\n", 0},
            {"the owner maps another id", true, 0, INSIDE, 0, 0, false, "0 1001 1\n", -EPERM},
            {"the owner maps two ids", true, 0, INSIDE, 0, 0, false, "0 1000 2\n", -EPERM},
            {"the owner maps its egid, setgroups allowed", true, 0, INSIDE, 0, 1, false, "0 1000 1\n", -EPERM},
            {"the owner maps its egid, setgroups denied", true, 0, INSIDE, 0, 1, true, "0 1000 1\n", 0},
            {"root inside maps root, could set file caps", false, 0, INSIDE, 0, 0, false, "0 0 1\n", 0},
            {"root inside maps root, could not", false, SETFCAP, INSIDE, 0, 0, false, "0 0 1\n", -EPERM},
            {"parent maps root with capability 31", false, SETFCAP, PARENT, 0, 0, false, "0 0 10\n", 0},
            {"parent maps root without capability 31", false, 0, PARENT, SETFCAP, 0, false, "0 0 10\n", -EPERM},
            {"the project map needs nothing", true, 0, PARENT, ~kernel_cap_t(0), 2, false, "0 0 100\n", 0},
        };
        for (auto &c : cases) {
            // The change of user lasts for the creation alone, to make 1000 the owner; the opener
            // is then built from the restored credentials.
            if (c.owner_1000)
                become_user_1000();
            cred *owner = creds_in_new_ns(c.drop_creator);
            restore_init_creds();
            user_namespace *ns = owner->user_ns;
            cred *opener;
            if (c.opener == INSIDE) {
                // Takes a reference, so that the put at the end of the case fits both ways of
                // getting an opener.
                opener = const_cast<cred *>(get_cred(owner));
            } else {
                opener = prepare_creds();
                if (c.owner_1000)
                    make_unprivileged(opener);
                opener->cap_effective &= ~c.drop_opener;
            }
            // Has to come before the gid map is written, both because the map's check looks at it
            // and because the switch can no longer be turned off afterwards.
            if (c.deny_setgroups) {
                map_file sg(ns, opener);
                EXPECT_EQ(sg.write(proc_setgroups_write, "deny\n"), 5) << c.what;
            }
            // The writer now is the opener.
            const cred *saved = override_creds(opener);
            map_file mf(ns, opener);
            // Indexed by which, so the order must stay uid, gid, project.
            vorel::ssize_t (*fns[])(file *, const char *, size_t, loff_t *) = {proc_uid_map_write, proc_gid_map_write,
                                                                         proc_projid_map_write};
            EXPECT_EQ(mf.write(fns[c.which], c.text), c.err ? c.err : long(c.text.size())) << c.what;
            revert_creds(saved);
            put_cred(opener);
            put_cred(owner);
        }
        settle();
    });
}

TEST_F(cred_env, setgroups_only_goes_from_allow_to_deny_and_only_before_the_gid_map)
{
    as_process1([] {
        cred *owner = creds_in_new_ns();
        user_namespace *ns = owner->user_ns;
        map_file f(ns, current_cred());
        // Calls the show function directly, as this file is a single record without start or next.
        // The length is taken from the count, and the buffer is freed after the text was copied.
        auto shown = [&] {
            f.seq.buf = static_cast<char *>(kmalloc(64, GFP_KERNEL));
            f.seq.size = 64;
            f.seq.count = 0;
            proc_setgroups_show(&f.seq, nullptr);
            std::string out(f.seq.buf, f.seq.count);
            kfree(f.seq.buf);
            return out;
        };
        EXPECT_EQ(shown(), "allow\n");
        // The text may be at most 7 bytes: "deny" with four blanks is 8 and is refused, although
        // trailing blanks as such are accepted further down. The last row succeeds: asking for
        // what already holds returns the full length and changes nothing.
        struct {
            const char *what;
            std::string text;
            loff_t pos;
            long result;
        } bad[] = {
            {"offset 1", "deny", 1, -EINVAL},
            {"8 bytes", "deny    ", 0, -EINVAL},
            {"another word", "denied", 0, -EINVAL},
            {"a prefix only", "den", 0, -EINVAL},
            {"allow, still allowed", "allow\n", 0, 6},
        };
        for (auto &c : bad)
            EXPECT_EQ(f.write(proc_setgroups_write, c.text, c.pos), c.result) << c.what;
        loff_t pos = 0;
        // Calls the function directly because write() would place the text in mapped memory. The
        // length of 4 is acceptable, so the copy from user memory is reached and fails.
        EXPECT_EQ(proc_setgroups_write(&f.f, static_cast<const char *>(test_user::unmapped()), 4, &pos), -EFAULT);
        EXPECT_TRUE(ns->flags & USERNS_SETGROUPS_ALLOWED);
        // The blank and the newline after the word are ignored, yet the result counts all 6 bytes
        // as written.
        EXPECT_EQ(f.write(proc_setgroups_write, "deny \n"), 6);
        EXPECT_FALSE(ns->flags & USERNS_SETGROUPS_ALLOWED);
        EXPECT_EQ(shown(), "deny\n");
        EXPECT_EQ(f.write(proc_setgroups_write, "allow"), -EPERM) << "once denied";
        EXPECT_EQ(f.write(proc_setgroups_write, "deny"), 4) << "denied again";
        EXPECT_FALSE(userns_may_setgroups(ns));

        // A second namespace, since the first has already been denied. With the gid map written
        // and the switch still on, setgroups is permitted inside, and from then on it can no
        // longer be withdrawn.
        cred *other = creds_in_new_ns();
        map_file g(other->user_ns, current_cred());
        EXPECT_EQ(g.write(proc_gid_map_write, "0 0 10\n"), 7);
        EXPECT_TRUE(userns_may_setgroups(other->user_ns));
        EXPECT_EQ(g.write(proc_setgroups_write, "deny"), -EPERM) << "after the gid map";
        put_cred(other);
        put_cred(owner);
        settle();
    });
}

// ---- unshare ------------------------------------------------------------------------------------------

TEST_F(cred_env, unshare_refuses_what_it_cannot_leave_and_a_failure_changes_nothing)
{
    as_process1([] {
        // Gives the caller a real fs context, so that the comparison after each failure and the
        // split from a sharer further down have something to look at.
        own_fs own;
        // A second thread in the process for the cases that need one.
        struct {
            const char *what;
            // The last row joins a valid flag with an unknown one: the call must refuse the whole
            // request, and the count of user namespaces shows that none was left behind.
            unsigned long flags;
            bool two_threads;
            bool unprivileged;
            long err;
        } cases[] = {
            {"an unknown flag", 0x1, false, false, -EINVAL},
            {"a flag outside 0x7e170f80", 0x00001000, false, false, -EINVAL},
            {"a user namespace with two threads", CLONE_NEW_USER_NS, true, false, -EINVAL},
            {"the address space with two threads", CLONE_SHARE_VM, true, false, -EINVAL},
            {"the handler table with two threads", CLONE_SHARE_SIGHAND, true, false, -EINVAL},
            {"the thread group with two threads", CLONE_SAME_GROUP, true, false, -EINVAL},
            {"a UTS namespace without CAP_SYS_ADMIN", CLONE_NEW_UTS_NS, false, true, -EPERM},
            {"a network namespace without CAP_SYS_ADMIN", CLONE_NEW_NET_NS, false, true, -EPERM},
            {"a user namespace and an unknown flag", CLONE_NEW_USER_NS | 0x1, false, false, -EINVAL},
        };
        for (auto &c : cases) {
            task_struct *thread = nullptr;
            if (c.two_threads) {
                // Left unwoken during the call, so the process reliably has two threads when
                // unshare looks.
                kargs a{};
                a.flags = CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM | CLONE_SHARE_FS | CLONE_SHARE_FILES;
                a.exit_signal = -1;
                a.kthread = 1;
                a.name = "second";
                a.thread_fn = [](void *) -> int { do_exit(0); };
                thread = copy_process(nullptr, 0, -1, &a);
                ASSERT_FALSE(IS_ERR(thread));
                get_task_struct(thread);
            }
            if (c.unprivileged)
                become_user_1000();
            // Taken after the thread and the change of user are in place, since those alter the
            // credentials themselves. The comparison then sees just what the failed call did.
            const cred *creds = current_cred();
            nsproxy *proxy = current->nsproxy;
            fs_struct *fs = current->fs;
            files_struct *files = current->files;
            const long userns_count = ucount_of(&init_user_ns, current_euid(), UCOUNT_USER_NAMESPACES);
            EXPECT_EQ(usys(NR_UNSHARE, c.flags), c.err) << c.what;
            EXPECT_EQ(current_cred(), creds) << c.what;
            EXPECT_EQ(current->nsproxy, proxy) << c.what;
            EXPECT_EQ(current->fs, fs) << c.what;
            EXPECT_EQ(current->files, files) << c.what;
            // A namespace that was made and then dropped gives its charge back late; without the
            // wait the count could still be high when it is compared.
            settle();
            EXPECT_EQ(ucount_of(&init_user_ns, current_euid(), UCOUNT_USER_NAMESPACES), userns_count) << c.what;
            restore_init_creds();
            if (thread) {
                // Woken at the end so that it exits and the next case begins with one thread.
                wake_up_new_task(thread);
                put_task_struct(thread);
                kthread_test::let_others_run();
            }
        }

        // The descriptor table: kept when not shared, copied when shared.
        files_struct *files = current->files;
        EXPECT_EQ(usys(NR_UNSHARE, CLONE_SHARE_FILES), 0);
        // The caller is the table's one user, so there is nothing to separate and the same table
        // stays.
        EXPECT_EQ(current->files, files);
        // Not started yet, but it already shares the table and the fs context, so the next call
        // has to copy both. The old ones stay with the sharer, and the caller's copies each have
        // one user.
        task_struct *sharer = test_kthread([](void *) -> int { do_exit(0); }, nullptr, false);
        ASSERT_NE(sharer, nullptr);
        EXPECT_EQ(usys(NR_UNSHARE, CLONE_SHARE_FILES | CLONE_SHARE_FS), 0);
        EXPECT_NE(current->files, files);
        EXPECT_EQ(atomic_read(&current->files->count), 1);
        EXPECT_EQ(current->fs->users, 1);
        wake_up_new_task(sharer);
        put_task_struct(sharer);
        kthread_test::let_others_run();
    });
}

TEST_F(cred_env, a_new_uts_namespace_takes_a_copy_of_the_names_and_its_own_host_name)
{
    as_process1([] {
        nsproxy *old = current->nsproxy;
        // Keeps the old proxy alive through the unshare; the switch back later uses up this
        // reference.
        get_nsproxy(old);
        uts_namespace *parent = old->uts_ns;
        // Copied into a string, so a change to the parent's name later in the test can be noticed.
        const std::string parent_name = parent->name.nodename;
        // An unprivileged user makes one inside its own new user namespace.
        become_user_1000();
        const long uts_count = ucount_of(&init_user_ns, 1000, UCOUNT_UTS_NAMESPACES);
        // Both flags go in one call: user 1000 alone may not make a UTS namespace, but the new
        // user namespace comes first and gives it the right there, so the UTS namespace belongs to
        // the new user namespace.
        ASSERT_EQ(usys(NR_UNSHARE, CLONE_NEW_USER_NS | CLONE_NEW_UTS_NS), 0);
        uts_namespace *uts = current->nsproxy->uts_ns;
        ASSERT_NE(uts, parent);
        EXPECT_EQ(uts->user_ns, current_user_ns());
        EXPECT_EQ(std::string(uts->name.nodename), parent_name);
        EXPECT_EQ(std::string(uts->name.sysname), "Vorel");
        EXPECT_EQ(ns_tree_lookup_rcu(uts->ns.ns_id, NS_TYPE_UTS), &uts->ns) << "active while the caller is in it";
        EXPECT_EQ(ucount_of(current_user_ns(), 1000, UCOUNT_UTS_NAMESPACES), 1);
        char *name = user_buffer();
        test_user::write(name, "inner", 5);
        // Passes 5 bytes without a terminator. The caller is allowed to do this because it has the
        // capabilities in the user namespace that owns these names.
        EXPECT_EQ(usys(NR_SETHOSTNAME, reinterpret_cast<unsigned long>(name), 5), 0);
        EXPECT_EQ(std::string(uts->name.nodename), "inner");
        EXPECT_EQ(std::string(parent->name.nodename), parent_name);
        // After the switch back the structure may be freed, so the lookup below goes by the saved
        // number.
        const u64 id = uts->ns.ns_id;
        switch_task_namespaces(current, old);
        // Checked before settle: the namespace leaves the tree as soon as the last proxy using it
        // is dropped, while its charge is returned later, after the wait.
        EXPECT_EQ(ns_tree_lookup_rcu(id, NS_TYPE_UTS), nullptr);
        restore_init_creds();
        settle();
        EXPECT_EQ(ucount_of(&init_user_ns, 1000, UCOUNT_UTS_NAMESPACES), uts_count);
        EXPECT_EQ(std::string(init_uts_ns.name.nodename), parent_name);
    });
}
