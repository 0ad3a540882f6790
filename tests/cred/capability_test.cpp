// Capabilities: capget and capset from user mode (versions, record counts, pids, faults, the
// masking of the high words, the one-time messages), the common module's refusals of a set
// change, the checks and their privilege mark, capabilities across user namespaces, the
// capability side of user-id changes, and the safe-nice, tracing and time rules.
#include "cred_env.h"

#include <vorel/fs.h>

using namespace vorel;
using namespace cred_test;

namespace {

// Each body runs as process 1 through as_process1, so credentials committed by one step stay in
// force for the steps after it, and the initial ones return only when the body ends. The capget
// and capset tests enter the kernel through usys with records that cap_user places in user memory;
// the other tests call the kernel's checks directly. Where a rule takes credentials as arguments,
// the tests pass cred copies on the stack that are never committed. Where it looks at the running
// task instead, they use commit_changed first. Records lent to kthreadd or to the caller are taken
// back before their last reference is dropped.
constexpr kernel_cap_t bit(int cap) { return kernel_cap_t(1) << cap; }

// A header and room for two data records in user memory.
struct cap_user {
    // Both pointers are user addresses: they go to the kernel through uaddr, and their contents
    // are read back with test_user::read instead of being dereferenced.
    cap_user_header *hdr;
    cap_user_data *data;
    // Pid 0 means the caller. The default fill of 0xdddddddd makes any word the kernel did not
    // write recognizable. Pass six words, because words() reads back 24 bytes whatever was placed.
    cap_user(u32 version, s32 pid = 0, std::vector<u32> words = std::vector<u32>(6, 0xdddddddd))
    {
        cap_user_header h{version, pid};
        hdr = static_cast<cap_user_header *>(test_user::place(&h, sizeof(h)));
        data = static_cast<cap_user_data *>(test_user::place(words.data(), words.size() * 4));
    }
    // Reads the version from user memory again, since the kernel overwrites it with the preferred
    // one when it does not know the version it was given.
    u32 version() const
    {
        u32 v;
        memcpy(&v, test_user::read(hdr, 4).data(), 4);
        return v;
    }
    // Words 0 to 2 are the low halves of the effective, permitted and inheritable sets, and words
    // 3 to 5 are the high halves in the same order. Capability 40 is therefore bit 8, or 0x100, of
    // a word in the second group.
    std::vector<u32> words() const
    {
        std::vector<u32> w(6);
        memcpy(w.data(), test_user::read(data, 24).data(), 24);
        return w;
    }
};

} // namespace

// Covers the version query first, then the amount of data written. A version 1 call fills three
// words and must leave the other three at the fill pattern, while versions 2 and 3 fill all six.
TEST_F(cred_env, capget_answers_the_version_query_and_writes_one_record_per_version)
{
    as_process1([] {
        // Emptied before the first version 1 or 2 call, because the search at the end expects
        // exactly one copy of each message.
        test_log::clear();
        // An unknown version: the preferred one comes back; with data it is an error.
        cap_user q(0x12345678);
        EXPECT_EQ(usys(NR_CAPGET, uaddr(q.hdr), 0), 0);
        EXPECT_EQ(q.version(), CAP_VERSION_3);
        // Version 0 is unknown too. The call fails this time because a data pointer is given, yet
        // the header is still rewritten and the data stays untouched.
        cap_user e(0);
        EXPECT_EQ(usys(NR_CAPGET, uaddr(e.hdr), uaddr(e.data)), -EINVAL);
        EXPECT_EQ(e.version(), CAP_VERSION_3);
        EXPECT_EQ(e.words(), std::vector<u32>(6, 0xdddddddd));
        // A known version and no data: nothing to write.
        cap_user n(CAP_VERSION_3);
        EXPECT_EQ(usys(NR_CAPGET, uaddr(n.hdr), 0), 0);

        const u32 D = 0xdddddddd;
        // Process 1 starts with full effective and permitted sets and an empty inheritable set.
        // Capabilities 0 to 40 make 41 bits: 0xffffffff in the low word and the remaining nine,
        // 0x1ff, in the high word.
        struct {
            u32 version;
            std::vector<u32> want; // effective, permitted, inheritable per record
        } cases[] = {
            {CAP_VERSION_1, {0xffffffff, 0xffffffff, 0, D, D, D}},
            {CAP_VERSION_2, {0xffffffff, 0xffffffff, 0, 0x1ff, 0x1ff, 0}},
            {CAP_VERSION_3, {0xffffffff, 0xffffffff, 0, 0x1ff, 0x1ff, 0}},
        };
        // The second round repeats every version, so a message that was not limited to one
        // printing would show up twice in the log.
        for (int round = 0; round < 2; round++) {
            for (auto &c : cases) {
                cap_user u(c.version);
                EXPECT_EQ(usys(NR_CAPGET, uaddr(u.hdr), uaddr(u.data)), 0) << std::hex << c.version;
                EXPECT_EQ(u.words(), c.want) << std::hex << c.version;
                // A version the kernel knows is left as the caller wrote it.
                EXPECT_EQ(u.version(), c.version);
            }
        }
        // Each older version is reported once, at information level, with the caller's name.
        std::string log = test_log::text();
        // An octal escape takes at most three digits, so "\0016" is the byte 1 followed by the
        // character 6, the level prefix of the message.
        const std::string v1 = "\0016capability: warning: `test-init' uses 32-bit capabilities (legacy support in use)\n";
        const std::string v2 =
            "\0016capability: warning: `test-init' uses deprecated v2 capabilities in a way that may be insecure\n";
        EXPECT_NE(log.find(v1), std::string::npos) << log;
        // The first and the last match being at the same position proves there is just one.
        EXPECT_EQ(log.find(v1), log.rfind(v1)) << log;
        EXPECT_NE(log.find(v2), std::string::npos) << log;
        EXPECT_EQ(log.find(v2), log.rfind(v2)) << log;
    });
}

// To show that capget reports the target's sets and not the caller's, kthreadd is lent a record
// whose three sets all differ from each other and from those of process 1.
TEST_F(cred_env, capget_finds_its_target_by_pid_and_refuses_bad_pids_and_pointers)
{
    as_process1([] {
        // kthreadd (pid 2) with a smaller set to tell it apart.
        cred *k = prepare_kernel_cred(kthreadd_task);
        k->cap_effective = bit(CAP_KILL);
        k->cap_permitted = bit(CAP_KILL) | bit(CAP_CHECKPOINT_RESTORE);
        k->cap_inheritable = bit(CAP_SYS_NICE);
        const cred *saved = kthreadd_task->real_cred;
        // Only real_cred, the objective record, is swapped; that is the one capget must read for
        // another task.
        rcu_assign_pointer(kthreadd_task->real_cred, k);
        cap_user u(CAP_VERSION_3, 2);
        EXPECT_EQ(usys(NR_CAPGET, uaddr(u.hdr), uaddr(u.data)), 0);
        // The permitted set holds capabilities 5 and 40: 5 gives 0x20 in word 1, and 40 gives
        // 0x100 in word 4, the permitted high half.
        EXPECT_EQ(u.words(), (std::vector<u32>{1u << CAP_KILL, 1u << CAP_KILL, 1u << CAP_SYS_NICE, 0, 0x100, 0}));
        // The old record goes back before put_cred drops the reference from prepare_kernel_cred;
        // the other way round, kthreadd would point at a record already given up.
        rcu_assign_pointer(kthreadd_task->real_cred, saved);
        put_cred(k);

        // Naming the caller by its own pid has to work the same as pid 0. The high effective word
        // 0x1ff shows the full set again, not kthreadd's reduced one.
        cap_user self(CAP_VERSION_3, task_pid_vnr(current));
        EXPECT_EQ(usys(NR_CAPGET, uaddr(self.hdr), uaddr(self.data)), 0);
        EXPECT_EQ(self.words()[3], 0x1ffu);
        // A negative pid is an invalid argument, while a valid number that no task has is reported
        // as no such process.
        cap_user neg(CAP_VERSION_3, -1), none(CAP_VERSION_3, 99999);
        EXPECT_EQ(usys(NR_CAPGET, uaddr(neg.hdr), uaddr(neg.data)), -EINVAL);
        EXPECT_EQ(usys(NR_CAPGET, uaddr(none.hdr), uaddr(none.data)), -ESRCH);
        EXPECT_EQ(neg.words(), std::vector<u32>(6, 0xdddddddd));
        // Faults: the header outside user space or unmapped, the pid word past the mapping, the
        // data outside user space.
        u32 v3 = CAP_VERSION_3;
        // Only the four bytes of the version are readable here. The version itself is a known one,
        // so the fault must come from fetching the pid after it.
        auto *half = test_user::place(&v3, 4, true);
        EXPECT_EQ(usys(NR_CAPGET, 0xafc00000, uaddr(u.data)), -EFAULT);
        EXPECT_EQ(usys(NR_CAPGET, uaddr(test_user::unmapped()), uaddr(u.data)), -EFAULT);
        EXPECT_EQ(usys(NR_CAPGET, uaddr(half), uaddr(u.data)), -EFAULT);
        EXPECT_EQ(usys(NR_CAPGET, uaddr(u.hdr), 0xafc00000), -EFAULT);
        EXPECT_EQ(usys(NR_CAPSET, 0xafc00000, uaddr(u.data)), -EFAULT);
        EXPECT_EQ(usys(NR_CAPSET, uaddr(half), uaddr(u.data)), -EFAULT);
        // Uses the header that names the caller: the one for pid 2 would be refused with -EPERM,
        // which would hide the data fault.
        EXPECT_EQ(usys(NR_CAPSET, uaddr(self.hdr), 0xafc00000), -EFAULT);
    });
}

// The steps depend on their order. Each successful capset sets the caller's rights for the next
// step, so the checks that need a full set come before the shrink to 0xf and 0xff.
TEST_F(cred_env, capset_keeps_only_capabilities_up_to_40_and_changes_only_the_caller)
{
    as_process1([] {
        // This asks for bits 41 to 63 as well. They are dropped without an error, and each set
        // ends up as exactly CAP_VALID_MASK.
        cap_user all(CAP_VERSION_3, 0, std::vector<u32>(6, 0xffffffff));
        // Inheritable all ones is within the bounding set only up to 40 as well.
        EXPECT_EQ(usys(NR_CAPSET, uaddr(all.hdr), uaddr(all.data)), 0);
        EXPECT_EQ(current_cred()->cap_effective, CAP_VALID_MASK);
        EXPECT_EQ(current_cred()->cap_permitted, CAP_VALID_MASK);
        EXPECT_EQ(current_cred()->cap_inheritable, CAP_VALID_MASK);
        // Another process's pid is refused even for a caller holding every capability.
        cap_user other(CAP_VERSION_3, 2, std::vector<u32>(6, 0));
        EXPECT_EQ(usys(NR_CAPSET, uaddr(other.hdr), uaddr(other.data)), -EPERM);
        EXPECT_EQ(current_cred()->cap_permitted, CAP_VALID_MASK);
        // One record of the 32-bit version: the high words read as zero.
        cap_user v1(CAP_VERSION_1, task_pid_vnr(current), {0xf, 0xff, 0, 0xeeeeeeee, 0xeeeeeeee, 0xeeeeeeee});
        EXPECT_EQ(usys(NR_CAPSET, uaddr(v1.hdr), uaddr(v1.data)), 0);
        EXPECT_EQ(current_cred()->cap_effective, 0xfu);
        EXPECT_EQ(current_cred()->cap_permitted, 0xffu);
        EXPECT_EQ(current_cred()->cap_inheritable, 0u);
        // Now without CAP_SETPCAP (8 is outside 0xf): the permitted set cannot grow back.
        cap_user grow(CAP_VERSION_3, 0, {0xf, 0x1ff, 0, 0, 0, 0});
        EXPECT_EQ(usys(NR_CAPSET, uaddr(grow.hdr), uaddr(grow.data)), -EPERM);
        EXPECT_EQ(current_cred()->cap_permitted, 0xffu);
        // capset answers an unknown version as capget does: an error, with the preferred version
        // written into the header.
        cap_user bad(0x1234, 0, std::vector<u32>(6, 0));
        EXPECT_EQ(usys(NR_CAPSET, uaddr(bad.hdr), uaddr(bad.data)), -EINVAL);
        EXPECT_EQ(bad.version(), CAP_VERSION_3);
    });
}

TEST_F(cred_env, cap_capset_refuses_each_illegal_change)
{
    as_process1([] {
        const kernel_cap_t P = bit(CAP_KILL) | bit(CAP_SETUID) | bit(CAP_SYS_NICE);
        const kernel_cap_t I = bit(CAP_CHOWN);
        // Everything except CAP_SYS_TIME, which gives one capability that the bounding set alone
        // can refuse.
        const kernel_cap_t B = CAP_FULL_SET & ~bit(CAP_SYS_TIME);
        struct {
            const char *what;
            bool setpcap; // the caller holds CAP_SETPCAP
            kernel_cap_t e, i, p;
            int ret;
        } cases[] = {
            {"a legal shrink", false, bit(CAP_KILL), I, bit(CAP_KILL) | bit(CAP_SETUID), 0},
            {"inheritable from permitted", false, 0, I | bit(CAP_SETUID), P, 0},
            {"inheritable outside old inheritable and permitted", false, 0, bit(CAP_MKNOD), P, -EPERM},
            {"the same with CAP_SETPCAP", true, 0, bit(CAP_MKNOD), P, 0},
            {"inheritable outside the bounding set", true, 0, bit(CAP_SYS_TIME), P, -EPERM},
            {"permitted grows", false, 0, I, P | bit(CAP_SYS_ADMIN), -EPERM},
            {"permitted grows with CAP_SETPCAP", true, 0, I, P | bit(CAP_SYS_ADMIN), -EPERM},
            {"effective outside the new permitted", false, bit(CAP_SYS_NICE), I, bit(CAP_KILL), -EPERM},
        };
        for (auto &c : cases) {
            // CAP_SETPCAP is looked up in the running task's effective set and not in old, so it
            // has to be committed. Each case sets it afresh, so nothing carries over from the one
            // before.
            commit_changed([&](cred *n) { n->cap_effective = c.setpcap ? bit(CAP_SETPCAP) : 0; });
            cred old{};
            old.cap_permitted = P;
            old.cap_inheritable = I;
            old.cap_bset = B;
            cred n = old;
            n.cap_ambient = P & I;
            // A marker that no case requests, so that a refused call which had already stored
            // something would be noticed.
            n.cap_effective = 0x5555;
            int ret = cap_capset(&n, &old, &c.e, &c.i, &c.p);
            EXPECT_EQ(ret, c.ret) << c.what;
            if (ret) {
                EXPECT_EQ(n.cap_effective, 0x5555u) << c.what << ": nothing stored";
                continue;
            }
            EXPECT_EQ(n.cap_effective, c.e) << c.what;
            EXPECT_EQ(n.cap_inheritable, c.i) << c.what;
            EXPECT_EQ(n.cap_permitted, c.p) << c.what;
            EXPECT_EQ(n.cap_ambient, P & I & c.p & c.i) << c.what << ": ambient within permitted and inheritable";
        }
    });
}

// PF_SUPERPRIV is cleared before each group of calls, so finding it set afterwards can only be due
// to that group.
TEST_F(cred_env, capable_marks_the_use_of_privilege_and_the_task_checks_do_not)
{
    as_process1([] {
        current->flags &= ~PF_SUPERPRIV;
        EXPECT_TRUE(has_capability_noaudit(current, CAP_SYS_ADMIN));
        EXPECT_TRUE(has_capability(current, CAP_SYS_ADMIN));
        EXPECT_TRUE(has_ns_capability(current, &init_user_ns, CAP_KILL));
        EXPECT_EQ(current->flags & PF_SUPERPRIV, 0u);
        // From here the caller holds CAP_KILL alone, which lets the same functions be seen both
        // refusing and granting.
        commit_changed([](cred *n) { n->cap_effective = bit(CAP_KILL); });
        EXPECT_FALSE(capable(CAP_SYS_ADMIN));
        EXPECT_FALSE(ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN));
        EXPECT_EQ(current->flags & PF_SUPERPRIV, 0u) << "a refusal marks nothing";
        EXPECT_TRUE(capable(CAP_KILL));
        EXPECT_NE(current->flags & PF_SUPERPRIV, 0u);
        current->flags &= ~PF_SUPERPRIV;
        EXPECT_TRUE(ns_capable_setid(&init_user_ns, CAP_KILL));
        EXPECT_NE(current->flags & PF_SUPERPRIV, 0u);
        // A task's objective record decides for the task forms.
        EXPECT_TRUE(has_capability_noaudit(kthreadd_task, CAP_SYS_ADMIN));
        EXPECT_FALSE(has_capability_noaudit(current, CAP_SYS_ADMIN));
    });
}

TEST_F(cred_env, file_checks_use_the_openers_credentials_and_an_invalid_capability_warns)
{
    as_process1([] {
        // A private copy that is never committed: process 1 keeps every capability throughout, and
        // only the record in f_cred differs.
        cred *opener = prepare_creds();
        make_unprivileged(opener);
        struct file f{};
        f.f_cred = opener;
        EXPECT_FALSE(file_ns_capable(&f, &init_user_ns, CAP_SYS_ADMIN)) << "the caller's own rights do not count";
        // Edited in place while the file refers to it; the next check sees the new set at once.
        opener->cap_effective = bit(CAP_SYS_ADMIN);
        EXPECT_TRUE(file_ns_capable(&f, &init_user_ns, CAP_SYS_ADMIN));
        int traps = warn_capture::traps;
        // 41 is one past the last capability. The opener does hold CAP_SYS_ADMIN at this point,
        // but the number is refused as invalid, with exactly one warning trap.
        EXPECT_FALSE(file_ns_capable(&f, &init_user_ns, 41));
        EXPECT_EQ(warn_capture::traps, traps + 1);
        EXPECT_FALSE(file_ns_capable(&f, &init_user_ns, -1));
        put_cred(opener);
    });
}

// Ownership works downwards through the tree. For the grandchild, the search climbs to the child,
// whose parent is the credentials' own namespace and whose owner 1000 is their euid, and so grants
// everything. The stranger belongs to 2000, and in the initial namespace the empty effective set
// decides; both give -EPERM.
TEST_F(cred_env, the_owner_of_a_child_namespace_holds_every_capability_there_and_none_above)
{
    as_process1([] {
        user_namespace *child = make_userns(&init_user_ns, 1000);
        user_namespace *grandchild = make_userns(child, 1000);
        user_namespace *stranger = make_userns(&init_user_ns, 2000);
        // A plain structure copy takes no references, so it serves only as an argument here and
        // must not be passed to put_cred.
        cred owner = *current_cred();
        make_unprivileged(&owner);
        for (int cap = 0; cap <= CAP_LAST_CAP; cap++) {
            EXPECT_EQ(cap_capable(&owner, child, cap, CAP_OPT_NONE), 0) << cap;
            EXPECT_EQ(cap_capable(&owner, grandchild, cap, CAP_OPT_NOAUDIT), 0) << cap;
            EXPECT_EQ(cap_capable(&owner, &init_user_ns, cap, CAP_OPT_NONE), -EPERM) << cap;
            EXPECT_EQ(cap_capable(&owner, stranger, cap, CAP_OPT_NONE), -EPERM) << cap;
        }
        // Credentials inside the child: their effective set there, nothing in the parent, and
        // every capability in the child's own child only when its owner is their euid.
        cred inside = owner;
        inside.user_ns = child;
        // Only euid changes; uid stays 1000. The refusal for the grandchild below therefore shows
        // that ownership is compared with euid.
        inside.euid = 5;
        inside.cap_effective = bit(CAP_KILL);
        EXPECT_EQ(cap_capable(&inside, child, CAP_KILL, CAP_OPT_NONE), 0);
        EXPECT_EQ(cap_capable(&inside, child, CAP_SYS_ADMIN, CAP_OPT_NONE), -EPERM);
        EXPECT_EQ(cap_capable(&inside, &init_user_ns, CAP_KILL, CAP_OPT_NONE), -EPERM);
        EXPECT_EQ(cap_capable(&inside, stranger, CAP_KILL, CAP_OPT_NONE), -EPERM);
        EXPECT_EQ(cap_capable(&inside, grandchild, CAP_SYS_ADMIN, CAP_OPT_NONE), -EPERM) << "owned by 1000, not 5";
        inside.euid = 1000;
        EXPECT_EQ(cap_capable(&inside, grandchild, CAP_SYS_ADMIN, CAP_OPT_NONE), 0);
        // make_userns took a reference on each parent, so the child remains valid for as long as
        // the grandchild still needs it.
        put_user_ns(grandchild);
        put_user_ns(child);
        put_user_ns(stranger);
        // Waits for work already queued on system_wq, so that none of it from the puts above is
        // left running when the body ends.
        flush_workqueue(system_wq);
    });
}

// cap_task_fix_setuid edits the sets of n in place by comparing its ids with those of old. Each
// row gives both groups of ids, the sets before the call and the sets expected after it.
TEST_F(cred_env, user_id_changes_adjust_the_capability_sets)
{
    as_process1([] {
        // The capabilities that follow fsuid: bits 0 to 4, 9, 27 and 32.
        const kernel_cap_t FULL = CAP_FULL_SET, FS = 0x0800021full | bit(32);
        // Permitted and ambient are lost only when the last of uid, euid and suid leaves 0; a
        // remaining suid of 0 keeps both. SECBIT_KEEP_CAPS saves permitted but not ambient.
        // Effective follows euid alone: it is cleared on leaving 0 and filled from permitted on
        // returning, as when 0x7 becomes FULL.
        struct {
            const char *what;
            int kind;
            u32 securebits;
            kuid_t old_uid, old_euid, old_suid, old_fsuid;
            kuid_t uid, euid, suid, fsuid;
            // When fsuid returns to 0, effective gains only what is in both permitted and FS. With
            // permitted bits 0, 32 and 40 and effective 0x400, the result is 0x401 plus bit 32;
            // bit 40 is not in FS and stays out.
            kernel_cap_t permitted, effective, ambient; // of new before the call
            // An unknown kind gives -EINVAL and leaves all three sets as they were.
            int ret;
            kernel_cap_t want_p, want_e, want_a;
        } cases[] = {
            {"root to user", LSM_SETID_ID, 0, 0, 0, 0, 0, 5, 5, 5, 5, FULL, FULL, 1, 0, 0, 0, 0},
            {"root to user keeping capabilities", LSM_SETID_RES, SECBIT_KEEP_CAPS, 0, 0, 0, 0, 5, 5, 5, 5, FULL, FULL,
             1, 0, FULL, 0, 0},
            {"suid stays root", LSM_SETID_RE, 0, 0, 0, 0, 0, 5, 5, 0, 5, FULL, FULL, 1, 0, FULL, 0, 1},
            {"euid leaves root", LSM_SETID_RE, 0, 0, 0, 0, 0, 0, 5, 0, 0, FULL, FULL, 1, 0, FULL, 0, 1},
            {"euid back to root", LSM_SETID_RE, 0, 0, 5, 0, 0, 0, 0, 0, 0, FULL, 0x7, 1, 0, FULL, FULL, 1},
            {"user to user", LSM_SETID_ID, 0, 5, 5, 5, 5, 6, 6, 6, 6, 0x30, 0x10, 0, 0, 0x30, 0x10, 0},
            {"fixup disabled", LSM_SETID_ID, SECBIT_NO_SETUID_FIXUP, 0, 0, 0, 0, 5, 5, 5, 5, FULL, FULL, 1, 0, FULL,
             FULL, 1},
            {"fsuid leaves root", LSM_SETID_FS, 0, 0, 0, 0, 0, 0, 0, 0, 5, FULL, FULL, 0, 0, FULL, FULL & ~FS, 0},
            {"fsuid back to root", LSM_SETID_FS, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0x1 | bit(32) | bit(40), 0x400, 0, 0,
             0x1 | bit(32) | bit(40), 0x401 | bit(32), 0},
            {"fsuid with fixup disabled", LSM_SETID_FS, SECBIT_NO_SETUID_FIXUP, 0, 0, 0, 0, 0, 0, 0, 5, FULL, FULL, 0,
             0, FULL, FULL, 0},
            {"an unknown kind", 3, 0, 0, 0, 0, 0, 5, 5, 5, 5, FULL, FULL, 0, -EINVAL, FULL, FULL, 0},
        };
        for (auto &c : cases) {
            // Committed before old is copied, so the running task, old and n all carry the row's
            // securebits. Rows with 0 also clear what an earlier row set.
            commit_changed([&](cred *n) { n->securebits = c.securebits; });
            cred old = *current_cred();
            old.uid = c.old_uid;
            old.euid = c.old_euid;
            old.suid = c.old_suid;
            old.fsuid = c.old_fsuid;
            cred n = old;
            n.uid = c.uid;
            n.euid = c.euid;
            n.suid = c.suid;
            n.fsuid = c.fsuid;
            n.cap_permitted = c.permitted;
            n.cap_effective = c.effective;
            n.cap_ambient = c.ambient;
            EXPECT_EQ(cap_task_fix_setuid(&n, &old, c.kind), c.ret) << c.what;
            EXPECT_EQ(n.cap_permitted, c.want_p) << c.what;
            EXPECT_EQ(n.cap_effective, c.want_e) << c.what;
            EXPECT_EQ(n.cap_ambient, c.want_a) << c.what;
        }
    });
}

// The steps lower and raise the caller's sets in turn, and each result depends on the latest
// commit. kthreadd keeps its full sets until a weak record is lent to it near the end.
TEST_F(cred_env, the_safe_nice_tracing_and_time_rules)
{
    as_process1([] {
        // kthreadd holds every capability: a caller with fewer needs CAP_SYS_NICE for it.
        commit_changed([](cred *n) { n->cap_effective = n->cap_permitted = bit(CAP_SYS_NICE); });
        EXPECT_EQ(cap_task_setscheduler(kthreadd_task), 0);
        EXPECT_EQ(cap_task_setnice(kthreadd_task, -5), 0);
        EXPECT_EQ(cap_task_setioprio(kthreadd_task, 0), 0);
        EXPECT_EQ(cap_task_setnice(current, 0), 0) << "its own sets are within its own";
        // CAP_KILL does not cover kthreadd's full permitted set, and CAP_SYS_NICE is gone, so all
        // three scheduling calls are refused.
        commit_changed([](cred *n) { n->cap_effective = n->cap_permitted = bit(CAP_KILL); });
        EXPECT_EQ(cap_task_setscheduler(kthreadd_task), -EPERM);
        EXPECT_EQ(cap_task_setnice(kthreadd_task, 0), -EPERM);
        EXPECT_EQ(cap_task_setioprio(kthreadd_task, 0), -EPERM);
        // The null arguments do not matter here: the same call succeeds further down once
        // CAP_SYS_TIME is effective.
        EXPECT_EQ(cap_settime(nullptr, nullptr), -EPERM);
        EXPECT_EQ(cap_ptrace_traceme(kthreadd_task), 0) << "a parent with every capability may trace it";
        // Tracing kthreadd: the caller's permitted set (0x10) or effective set (0x08) must hold
        // its permitted set, else CAP_SYS_PTRACE is needed.
        EXPECT_EQ(cap_ptrace_access_check(kthreadd_task, 0x10), -EPERM);
        // Making permitted full and effective small separates the two modes: 0x10 now passes on
        // the permitted set, while 0x08 still fails on the effective one.
        commit_changed([](cred *n) {
            n->cap_permitted = CAP_FULL_SET;
            n->cap_effective = bit(CAP_KILL);
        });
        EXPECT_EQ(cap_ptrace_access_check(kthreadd_task, 0x10), 0);
        EXPECT_EQ(cap_ptrace_access_check(kthreadd_task, 0x08), -EPERM);
        EXPECT_EQ(cap_settime(nullptr, nullptr), -EPERM);
        // The effective set still does not cover kthreadd's permitted set, so it is CAP_SYS_PTRACE
        // that lets the 0x08 check pass.
        commit_changed([](cred *n) { n->cap_effective = bit(CAP_SYS_PTRACE) | bit(CAP_SYS_TIME); });
        EXPECT_EQ(cap_ptrace_access_check(kthreadd_task, 0x08), 0);
        EXPECT_EQ(cap_settime(nullptr, nullptr), 0);
        // A parent lacking what the child holds may trace it only with CAP_SYS_PTRACE.
        const cred *saved = kthreadd_task->real_cred;
        // Here kthreadd plays the parent and the caller the child. The child's permitted set is
        // still full from the commit above, so a parent with empty sets does not cover it.
        cred *weak = prepare_kernel_cred(kthreadd_task);
        weak->cap_permitted = weak->cap_effective = 0;
        rcu_assign_pointer(kthreadd_task->real_cred, weak);
        EXPECT_EQ(cap_ptrace_traceme(kthreadd_task), -EPERM);
        weak->cap_effective = bit(CAP_SYS_PTRACE);
        EXPECT_EQ(cap_ptrace_traceme(kthreadd_task), 0);
        // Gives kthreadd its own record back, but keeps the reference to weak, which is used again
        // below as the tracer's credentials.
        rcu_assign_pointer(kthreadd_task->real_cred, saved);
        // The recorded tracer credentials: none means capable.
        EXPECT_TRUE(ptracer_capable(current, &init_user_ns));
        weak->cap_effective = 0;
        // Assigned without taking a reference, so the pointer must be cleared again before
        // put_cred releases weak.
        current->ptracer_cred = weak;
        EXPECT_FALSE(ptracer_capable(current, &init_user_ns));
        weak->cap_effective = bit(CAP_SYS_PTRACE);
        EXPECT_TRUE(ptracer_capable(current, &init_user_ns));
        current->ptracer_cred = nullptr;
        put_cred(weak);
    });
}
