// The scheduling system calls on kernel threads of the virtual clock: user records placed in
// the caller's page tables, the requests' checks and errors, the rights of an unprivileged
// caller against its limits, nice values, the round-robin interval, the in-kernel set-up
// calls, the return of user tasks to the normal policy and the stop task.
#include "sched_env.h"

#include <tests/shared/user_memory.h>
#include <vorel/sched_signal.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/pid.h>
#include <vorel/sched_syscalls.h>
#include <vorel/signal.h>
#include <vorel/task.h>
#include <vorel/time.h>

#include <cstring>
#include <string>

using namespace vorel;
using namespace sched_test;

namespace {

// There is no return statement because park_for_good does not hand control back: a thread that
// enters this body stays parked.
int park(void *) { park_for_good(); }

// A kernel thread that never ran, named by its pid in the caller's namespace.
task_struct *target(int nice = 0) { return make_task(park, nullptr, nice, false); }

// The caller and its targets as one unprivileged user (uid 1000, no capabilities) with
// resource limits of their own; priv gives the caller CAP_SYS_NICE.
struct user_ctx {
    // Both records live inside the object, and current and the owned tasks hold bare pointers to
    // them. An edit of owner after own() is therefore seen by the task at once.
    cred caller, owner;
    signal_cache sig{};
    const cred *saved_cred, *saved_real;
    // The limits default to 0, the strictest setting. RLIMIT_NICE counts as 20 minus the nice
    // value, so 20 permits nice 0 and 25 permits nice -5; RLIMIT_RTPRIO 0 permits no real-time
    // priority.
    user_ctx(bool priv, u32 nice_lim = 0, u32 rtprio_lim = 0)
    {
        caller = init_cred;
        caller.uid = caller.euid = caller.suid = caller.fsuid = 1000;
        caller.cap_effective = caller.cap_permitted = priv ? (kernel_cap_t(1) << CAP_SYS_NICE) : 0;
        // owner copies the caller's ids once they are set, then drops the capability. The
        // same-user test passes, and the target's capabilities stay within the caller's whether or
        // not priv is set.
        owner = caller;
        owner.cap_effective = owner.cap_permitted = 0;
        sig.rlim[RLIMIT_NICE] = {nice_lim, nice_lim};
        sig.rlim[RLIMIT_RTPRIO] = {rtprio_lim, rtprio_lim};
        saved_cred = current->cred;
        saved_real = current->real_cred;
        current->cred = current->real_cred = &caller;
    }
    // The limits go on the target through p->signal, since they are looked up on the task being
    // changed and not on the caller. The old pointer is not kept, so a task with a signal record
    // of its own needs it saved by the test, as nice_calls does.
    void own(task_struct *p)
    {
        p->cred = p->real_cred = &owner;
        p->signal = &sig;
    }
    // Puts back only current's two pointers. Tasks passed to own() are not tracked, so detaching
    // them from sig is left to the test.
    ~user_ctx()
    {
        current->cred = saved_cred;
        current->real_cred = saved_real;
    }
};

// The record is a single int, so the four bytes at the address of prio make a whole sched_param.
vorel::sched_param *uparam(int prio) { return static_cast<vorel::sched_param *>(test_user::place(&prio, 4)); }

// A user attribute record of size bytes (the first fields from a, the rest zero, tail bytes
// from offset 56 set to fill).
sched_attr *uattr(const sched_attr &a, u32 size, u8 fill = 0)
{
    // The buffer never shrinks below 56 bytes, so a record that claims size 1 or 47 still has full
    // fields behind it and only the claim can cause the refusal. With size 64 the 8 bytes at
    // offsets 56 to 63 hold fill.
    std::string buf(size < 56 ? 56 : size, char(fill));
    memcpy(buf.data(), &a, 56);
    // This must follow the copy of a, which has just overwritten the first field, where the size
    // lives. The claim is written as given, even 0 or 4097.
    memcpy(buf.data(), &size, 4);
    return static_cast<sched_attr *>(test_user::place(buf));
}

// Reads back the first word of the user's record. On -E2BIG the kernel writes its own record size
// there, which tells the caller what to send.
u32 user_size(const sched_attr *u)
{
    u32 size;
    memcpy(&size, test_user::read(u, 4).data(), 4);
    return size;
}

// Value-initialisation leaves the deadline and clamp fields at zero, and size too: uattr() fills
// in size for the system calls, while the in-kernel calls get the record as it is.
sched_attr attr_of(u32 policy, u32 prio = 0, s32 nice = 0, u64 flags = 0)
{
    sched_attr a{};
    a.sched_policy = policy;
    a.sched_priority = prio;
    a.sched_nice = nice;
    a.sched_flags = flags;
    return a;
}

} // namespace

TEST_F(sched_env, priority_ranges_of_the_policies)
{
    // A known policy without static priorities answers 0 for both ends, so 0 is a valid result and
    // unknown numbers need a negative error. Policy 7 has a range here although
    // sys_sched_setscheduler refuses it in the next test.
    struct {
        int policy;
        long max, min;
    } cases[] = {{1, 99, 1}, {2, 99, 1}, {0, 0, 0}, {3, 0, 0}, {5, 0, 0}, {6, 0, 0}, {7, 0, 0},
                 {4, -EINVAL, -EINVAL}, {8, -EINVAL, -EINVAL}, {-1, -EINVAL, -EINVAL}};
    for (auto &c : cases) {
        EXPECT_EQ(sys_sched_get_priority_max(c.policy), c.max) << c.policy;
        EXPECT_EQ(sys_sched_get_priority_min(c.policy), c.min) << c.policy;
    }
}

TEST_F(sched_env, setscheduler_checks_policies_and_priorities_and_keeps_the_target_on_error)
{
    // Nice 3 gives priority 120 + 3 = 123. It differs from the default 120, so a nice value lost
    // on an error path or on the way back from real-time would show.
    task_struct *p = target(3);
    // Priority and policy must agree: 1 to 99 for policies 1 and 2, exactly 0 for the normal one.
    // So {1, 0} and {0, 1} both fail although each number is valid by itself.
    struct {
        int policy, prio;
        long ret;
    } cases[] = {
        {1, 0, -EINVAL},  {0, 1, -EINVAL},   {4, 0, -EINVAL},  {7, 0, -EINVAL},
        {-5, 0, -EINVAL}, {1, 100, -EINVAL}, {2, -1, -EINVAL}, {6, 0, -EINVAL}, // no deadline parameters
    };
    for (auto &c : cases) {
        EXPECT_EQ(sys_sched_setscheduler(p->pid, c.policy, uparam(c.prio)), c.ret) << c.policy << " " << c.prio;
        EXPECT_EQ(p->policy, SCHED_NORMAL);
        EXPECT_EQ(p->prio, 123);
    }
    // A null record and a negative pid are bad arguments, -EINVAL. A non-null pointer that cannot
    // be read is -EFAULT, and a pid that names no task, here 30000, is -ESRCH.
    EXPECT_EQ(sys_sched_setscheduler(p->pid, 1, nullptr), -EINVAL);
    EXPECT_EQ(sys_sched_setscheduler(-1, 1, uparam(5)), -EINVAL);
    EXPECT_EQ(sys_sched_setscheduler(p->pid, 1, static_cast<vorel::sched_param *>(test_user::unmapped())), -EFAULT);
    EXPECT_EQ(sys_sched_setscheduler(p->pid, 1, reinterpret_cast<vorel::sched_param *>(0xafc00000)), -EFAULT);
    EXPECT_EQ(sys_sched_setscheduler(30000, 1, uparam(5)), -ESRCH);
    EXPECT_EQ(sys_sched_getscheduler(30000), -ESRCH);
    EXPECT_EQ(sys_sched_getscheduler(-1), -EINVAL);

    // A real-time policy, then the same request with reset-on-fork: only the flag changes.
    ASSERT_EQ(sys_sched_setscheduler(p->pid, 1, uparam(10)), 0);
    // The kernel's scale runs the other way: prio = 99 - rt_priority, so 10 becomes 89, and a
    // smaller prio is more urgent.
    EXPECT_EQ(p->prio, 89);
    EXPECT_EQ(p->sched_class, &rt_sched_class);
    EXPECT_EQ(p->static_prio, 123); // the nice value stays for a later return
    EXPECT_EQ(sys_sched_setscheduler(p->pid, 1 | 0x40000000, uparam(10)), 0);
    // The flag comes back as a bit in the policy number, in the form in which it was passed, so a
    // caller has to mask it before comparing policies.
    EXPECT_EQ(sys_sched_getscheduler(p->pid), 1 | 0x40000000);
    EXPECT_EQ(p->prio, 89);
    // setparam keeps the policy and reset-on-fork.
    ASSERT_EQ(sys_sched_setparam(p->pid, uparam(20)), 0);
    EXPECT_EQ(p->prio, 79);
    EXPECT_EQ(sys_sched_getscheduler(p->pid), 1 | 0x40000000);
    auto *out = static_cast<vorel::sched_param *>(test_user::place(nullptr, 4));
    ASSERT_EQ(sys_sched_getparam(p->pid, out), 0);
    int got;
    memcpy(&got, test_user::read(out, 4).data(), 4);
    EXPECT_EQ(got, 20);
    EXPECT_EQ(sys_sched_getparam(p->pid, static_cast<vorel::sched_param *>(test_user::unmapped())), -EFAULT);
    // Back to normal: the kept nice value comes back.
    ASSERT_EQ(sys_sched_setscheduler(p->pid, 0, uparam(0)), 0);
    EXPECT_EQ(p->prio, 123);
    EXPECT_EQ(p->sched_class, &fair_sched_class);
    EXPECT_EQ(p->rt_priority, 0u);
}

TEST_F(sched_env, setattr_sizes_tails_and_flags)
{
    task_struct *p = target();
    sched_attr a = attr_of(SCHED_NORMAL, 0, 5);
    // 48 bytes is the smallest accepted record; it ends before the clamp fields at offsets 48 to
    // 55. The accepted sizes carry nice 5, 6 and 7, so a call that returned 0 without applying its
    // record would show.
    EXPECT_EQ(sys_sched_setattr(p->pid, uattr(a, 48), 0), 0);
    EXPECT_EQ(task_nice(p), 5);
    a.sched_nice = 6;
    EXPECT_EQ(sys_sched_setattr(p->pid, uattr(a, 0), 0), 0); // 0 means 48
    EXPECT_EQ(task_nice(p), 6);
    a.sched_nice = 7;
    EXPECT_EQ(sys_sched_setattr(p->pid, uattr(a, 64), 0), 0); // a zero tail
    EXPECT_EQ(task_nice(p), 7);

    // The records to be refused carry -3 while the task stays at 7, so the nice checks further
    // down prove that none of them was applied.
    a.sched_nice = -3;
    // 1 and 47 fall short of the 48-byte minimum and 4097 exceeds a 4096-byte page. Both ends give
    // -E2BIG.
    for (u32 size : {1u, 47u, 4097u}) {
        sched_attr *u = uattr(a, size);
        EXPECT_EQ(sys_sched_setattr(p->pid, u, 0), -E2BIG) << size;
        EXPECT_EQ(user_size(u), 56u) << size;
    }
    // A non-zero byte past offset 56 may belong to a field this kernel does not know, so the
    // record is refused instead of being half obeyed.
    sched_attr *tail = uattr(a, 64, 1);
    EXPECT_EQ(sys_sched_setattr(p->pid, tail, 0), -E2BIG);
    EXPECT_EQ(user_size(tail), 56u);
    EXPECT_EQ(task_nice(p), 7);

    // The last argument is a flags word of its own, apart from sched_flags in the record, and must
    // be 0.
    EXPECT_EQ(sys_sched_setattr(p->pid, uattr(a, 56), 1), -EINVAL);
    EXPECT_EQ(sys_sched_setattr(p->pid, nullptr, 0), -EINVAL);
    EXPECT_EQ(sys_sched_setattr(-2, uattr(a, 56), 0), -EINVAL);
    EXPECT_EQ(sys_sched_setattr(p->pid, static_cast<sched_attr *>(test_user::unmapped()), 0), -EFAULT);
    EXPECT_EQ(sys_sched_setattr(30000, uattr(a, 56), 0), -ESRCH);
    // The second value has only bit 32 set, which would vanish if the 64-bit field were narrowed
    // to 32 bits before the check.
    for (u64 flags : {u64(0x80), u64(0x100000000ull), u64(0x10000000)}) {
        sched_attr b = attr_of(SCHED_NORMAL, 0, 0, flags);
        EXPECT_EQ(sys_sched_setattr(p->pid, uattr(b, 56), 0), -EINVAL) << flags;
    }
    // The clamp flag is recognised but not supported. In a 48-byte record the fields it refers to
    // are absent, and that gives -EINVAL instead.
    sched_attr clamp = attr_of(SCHED_NORMAL, 0, 0, 0x20);
    EXPECT_EQ(sys_sched_setattr(p->pid, uattr(clamp, 56), 0), -EOPNOTSUPP);
    EXPECT_EQ(sys_sched_setattr(p->pid, uattr(clamp, 48), 0), -EINVAL);
    sched_attr neg = attr_of(u32(-1));
    EXPECT_EQ(sys_sched_setattr(p->pid, uattr(neg, 56), 0), -EINVAL);
    EXPECT_EQ(task_nice(p), 7);

    // A nice beyond the range is clamped; keep-policy changes only the parameters.
    sched_attr big = attr_of(SCHED_NORMAL, 0, -300);
    EXPECT_EQ(sys_sched_setattr(p->pid, uattr(big, 56), 0), 0);
    EXPECT_EQ(task_nice(p), -20);
    ASSERT_EQ(sys_sched_setscheduler(p->pid, 2, uparam(30)), 0);
    // Taken literally, the normal policy with priority 40 would be refused. It passes because
    // keep-policy puts the task's own round-robin policy in its place.
    sched_attr keep = attr_of(SCHED_NORMAL, 40, 0, 0x8);
    EXPECT_EQ(sys_sched_setattr(p->pid, uattr(keep, 56), 0), 0);
    EXPECT_EQ(p->policy, SCHED_RR);
    EXPECT_EQ(p->rt_priority, 40u);
    // Keep-parameters fills them from the task and keeps the task as it is.
    sched_attr keep_params = attr_of(SCHED_FIFO, 0, 0, 0x10);
    // FIFO with priority 0 would be refused by itself. With the task's parameters filled in the
    // call succeeds, yet the named policy takes no effect: the task stays round-robin at 40, prio
    // 99 - 40 = 59.
    EXPECT_EQ(sys_sched_setattr(p->pid, uattr(keep_params, 56), 0), 0);
    EXPECT_EQ(p->policy, SCHED_RR);
    EXPECT_EQ(p->rt_priority, 40u);
    EXPECT_EQ(p->prio, 59);
}

TEST_F(sched_env, getattr_sizes_flags_and_the_cleared_tail)
{
    task_struct *p = target(4);
    ASSERT_EQ(sys_sched_setscheduler(p->pid, 0 | 0x40000000, uparam(0)), 0);
    // The 0xee fill lets the checks tell bytes the call cleared from bytes it never touched.
    std::string junk(64, char(0xee));
    auto *u = static_cast<sched_attr *>(test_user::place(junk));
    ASSERT_EQ(sys_sched_getattr(p->pid, u, 64, 0), 0);
    std::string got = test_user::read(u, 64);
    sched_attr k;
    memcpy(&k, got.data(), 56);
    // The size that comes back is what the kernel knows, not the 64 bytes offered. The rest is
    // zeroed, so a caller with a longer record reads the unknown fields as 0.
    EXPECT_EQ(k.size, 56u);
    EXPECT_EQ(k.sched_policy, SCHED_NORMAL);
    EXPECT_EQ(k.sched_flags, 0x1u);
    EXPECT_EQ(k.sched_nice, 4);
    EXPECT_EQ(k.sched_priority, 0u);
    // A fair task's runtime field reports its slice, here the base slice, since none was
    // requested.
    EXPECT_EQ(k.sched_runtime, u64(sysctl_sched_base_slice));
    EXPECT_EQ(got.substr(56), std::string(8, '\0'));

    auto *small = static_cast<sched_attr *>(test_user::place(junk));
    // A short buffer is filled up to its own length. The 16 bytes from offset 48 must keep 0xee,
    // or the call would have written past the space it was given.
    ASSERT_EQ(sys_sched_getattr(p->pid, small, 48, 0), 0);
    EXPECT_EQ(user_size(small), 48u);
    EXPECT_EQ(test_user::read(small, 64).substr(48), std::string(16, char(0xee)));

    // Unlike in setattr, size 0 does not stand for 48 here, and a size out of range is -EINVAL,
    // not -E2BIG.
    for (u32 size : {47u, 4097u, 0u})
        EXPECT_EQ(sys_sched_getattr(p->pid, u, size, 0), -EINVAL) << size;
    EXPECT_EQ(sys_sched_getattr(p->pid, u, 56, 1), -EINVAL); // not a deadline task
    EXPECT_EQ(sys_sched_getattr(p->pid, nullptr, 56, 0), -EINVAL);
    EXPECT_EQ(sys_sched_getattr(-1, u, 56, 0), -EINVAL);
    EXPECT_EQ(sys_sched_getattr(30000, u, 56, 0), -ESRCH);
    EXPECT_EQ(sys_sched_getattr(p->pid, static_cast<sched_attr *>(test_user::unmapped()), 56, 0), -EFAULT);
}

TEST_F(sched_env, deadline_requests_are_checked_and_admitted)
{
    task_struct *p = target();
    sched_attr bad = attr_of(SCHED_DEADLINE);
    bad.sched_runtime = 20000000;
    bad.sched_deadline = 10000000; // runtime above the deadline
    EXPECT_EQ(sched_setattr_nocheck(p, &bad), -EINVAL);
    sched_attr full = attr_of(SCHED_DEADLINE);
    full.sched_runtime = full.sched_deadline = 10000000; // the whole processor
    // The parameters are consistent, with the period left at 0 standing for the deadline. It is
    // admission that refuses: 10000000 / 10000000 is 100% of the CPU, more than deadline tasks may
    // reserve.
    EXPECT_EQ(sched_setattr_nocheck(p, &full), -EBUSY);
    EXPECT_EQ(p->policy, SCHED_NORMAL);
    sched_attr ok = attr_of(SCHED_DEADLINE);
    ok.sched_runtime = 1000000;
    ok.sched_deadline = ok.sched_period = 10000000;
    ASSERT_EQ(sched_setattr_nocheck(p, &ok), 0);
    EXPECT_EQ(p->policy, SCHED_DEADLINE);
    EXPECT_EQ(p->sched_class, &dl_sched_class);
    // Deadline tasks sit at -1, ahead of the real-time range, whose most urgent prio is 0.
    EXPECT_EQ(p->prio, -1);
    EXPECT_EQ(p->dl.dl_runtime, 1000000u);
    auto *u = static_cast<sched_attr *>(test_user::place(nullptr, 56));
    ASSERT_EQ(sys_sched_getattr(p->pid, u, 56, 1), 0);
    ASSERT_EQ(sys_sched_getattr(p->pid, u, 56, 0), 0);
    sched_attr k;
    memcpy(&k, test_user::read(u, 56).data(), 56);
    EXPECT_EQ(k.sched_policy, SCHED_DEADLINE);
    EXPECT_EQ(k.sched_deadline, 10000000u);
    // Keep-parameters takes the task's deadline parameters.
    sched_attr keep = attr_of(SCHED_DEADLINE, 0, 0, 0x10);
    // A record with runtime and deadline 0 would fail the parameter check; filled from the task it
    // is valid and changes nothing.
    EXPECT_EQ(sys_sched_setattr(p->pid, uattr(keep, 56), 0), 0);
    EXPECT_EQ(p->dl.dl_runtime, 1000000u);
    // Back to normal releases the bandwidth.
    sched_attr normal = attr_of(SCHED_NORMAL);
    ASSERT_EQ(sched_setattr_nocheck(p, &normal), 0);
    EXPECT_EQ(p->sched_class, &fair_sched_class);
}

TEST_F(sched_env, an_unprivileged_caller_within_and_beyond_its_limits)
{
    // Each row gives a start state and one request that fails without the capability and succeeds
    // with it.
    struct perm_case {
        const char *name;
        u32 nice_lim, rtprio_lim;
        int start_policy, start_prio, start_nice;
        bool start_reset;
        sched_attr req;
        bool other_owner;
    };
    // Nice -5 needs a limit of 20 + 5 = 25 and has 20. In the third row the task already runs at
    // 5, and 11 still exceeds the limit 10. In the last row going from nice 1 to 2 is free in
    // itself; the refusal comes from leaving out the reset-on-fork flag.
    const perm_case cases[] = {
        {"lower nice past RLIMIT_NICE", 20, 0, 0, 0, 0, false, attr_of(SCHED_NORMAL, 0, -5), false},
        {"real-time with RLIMIT_RTPRIO 0", 0, 0, 0, 0, 0, false, attr_of(SCHED_FIFO, 1), false},
        {"rt_priority above the limit", 0, 10, 1, 5, 0, false, attr_of(SCHED_FIFO, 11), false},
        {"the deadline policy", 0, 0, 0, 0, 0, false,
         [] {
             sched_attr a = attr_of(SCHED_DEADLINE);
             a.sched_runtime = 1000000;
             a.sched_deadline = 10000000;
             return a;
         }(),
         false},
        {"a target of another owner", 0, 0, 0, 0, 0, false, attr_of(SCHED_NORMAL, 0, 3), true},
        {"leaving the idle policy", 0, 0, 5, 0, 0, false, attr_of(SCHED_NORMAL, 0, 0), false},
        {"clearing reset-on-fork", 0, 0, 0, 0, 1, true, attr_of(SCHED_NORMAL, 0, 2), false},
    };
    for (const perm_case &c : cases) {
        for (bool priv : {false, true}) {
            task_struct *p = target(c.start_nice);
            vorel::sched_param sp = {c.start_prio};
            ASSERT_EQ(sched_setscheduler_nocheck(p, c.start_policy | (c.start_reset ? 0x40000000 : 0), &sp), 0)
                << c.name;
            user_ctx u(priv, c.nice_lim, c.rtprio_lim);
            // A foreign target keeps the credentials it was made with but still gets the limits,
            // so that ownership is what decides the row.
            if (!c.other_owner)
                u.own(p);
            else
                p->signal = &u.sig;
            u32 policy = p->policy;
            int prio = p->prio;
            EXPECT_EQ(sched_setattr(p, &c.req), priv ? 0 : -EPERM) << c.name << (priv ? " with" : " without");
            if (!priv) {
                EXPECT_EQ(p->policy, policy) << c.name;
                EXPECT_EQ(p->prio, prio) << c.name;
            }
            // The privileged run reserved bandwidth for this task. Going back to normal releases
            // it, so it does not count against later requests.
            if (priv && c.req.sched_policy == SCHED_DEADLINE) {
                sched_attr back = attr_of(SCHED_NORMAL);
                sched_setattr_nocheck(p, &back);
            }
            // u.sig ends with this iteration while the task lives on, so the pointer has to go
            // first.
            p->signal = nullptr;
        }
    }
    // Within the limits nothing needs the capability; a governor flag from user space does not pass.
    task_struct *p = target();
    // sched_setattr wants a pointer; the by-value parameter gives the temporary from attr_of an
    // address.
    auto set = [&](sched_attr a) { return sched_setattr(p, &a); };
    {
        user_ctx u(false, 25, 10);
        u.own(p);
        // 20 - (-5) = 25 meets the limit exactly, and priority 10 below equals RLIMIT_RTPRIO: both
        // are the last values allowed.
        EXPECT_TRUE(can_nice(p, -5));
        EXPECT_EQ(set(attr_of(SCHED_NORMAL, 0, -5)), 0);
        EXPECT_EQ(set(attr_of(SCHED_FIFO, 10)), 0);
        EXPECT_EQ(set(attr_of(SCHED_FIFO, 5)), 0); // lowering is free
        EXPECT_EQ(set(attr_of(SCHED_NORMAL, 0, 0, 0x10000000)), -EINVAL);
        p->signal = nullptr;
    }
    {
        user_ctx u(false, 20);
        u.own(p);
        EXPECT_FALSE(can_nice(p, -5));
        p->signal = nullptr;
    }
    {
        // The security hook: a target holding capabilities the caller lacks.
        user_ctx u(false, 0, 0);
        u.own(p);
        // own() stored the address of owner, so this reaches p although it comes later. The user
        // ids still match; only the capability sets differ.
        u.owner.cap_permitted = kernel_cap_t(1) << CAP_SYS_ADMIN;
        EXPECT_EQ(set(attr_of(SCHED_FIFO, 5)), -EPERM);
        // Asks the hook directly, so no limit check can answer before it.
        EXPECT_EQ(cap_task_setnice(p, 0), -EPERM);
        p->signal = nullptr;
    }
}

TEST_F(sched_env, nice_values_of_fair_and_real_time_tasks)
{
    task_struct *p = target(2);
    // set_user_nice ignores values outside -20 to 19, where sched_setattr clamps them, so 20 and
    // -21 both leave nice 2.
    set_user_nice(p, 20);
    set_user_nice(p, -21);
    EXPECT_EQ(task_nice(p), 2);
    sched_set_fifo(p);
    // On a real-time task a new nice value reaches only static_prio, 120 - 10 = 110. prio stays at
    // 99 - 50 = 49 and the load weight must not move.
    unsigned long weight = p->se.load.weight;
    set_user_nice(p, -10);
    EXPECT_EQ(p->static_prio, 110);
    EXPECT_EQ(p->prio, 49);
    EXPECT_EQ(p->normal_prio, 49);
    EXPECT_EQ(p->se.load.weight, weight);
    EXPECT_EQ(p->sched_class, &rt_sched_class);
}

namespace {

struct nice_run {
    long ret[3];
    int nice[3];
    bool done;
};

// sys_nice acts on the calling task, so the calls come from a thread of their own. done is set
// last: once the test sees it, the results are complete.
int nice_calls(void *arg)
{
    auto *r = static_cast<nice_run *>(arg);
    r->ret[0] = sys_nice(100); // counts as +40: nice 19
    r->nice[0] = task_nice(current);
    r->ret[1] = sys_nice(-100); // counts as -40: nice -20
    r->nice[1] = task_nice(current);
    // own() overwrites current->signal and the destructor does not restore it, so the thread saves
    // the pointer and puts it back before u ends.
    signal_cache *own = current->signal;
    {
        user_ctx u(false, 0);
        u.own(current);
        // -20 - 1 would be clamped to -20 again, so nothing could change. The call is refused all
        // the same, because a negative increment by itself needs the right to lower nice.
        r->ret[2] = sys_nice(-1);
        r->nice[2] = task_nice(current);
        current->signal = own;
    }
    r->done = true;
    park_for_good();
}

} // namespace

TEST_F(sched_env, the_nice_call_clamps_its_increment_and_needs_the_right_to_lower)
{
    nice_run r{};
    make_task(nice_calls, &r);
    // The new thread runs when the test gives up the CPU, so each pass calls the scheduler.
    while (!r.done)
        schedule_preempt_disabled();
    EXPECT_EQ(r.ret[0], 0);
    EXPECT_EQ(r.nice[0], 19);
    EXPECT_EQ(r.ret[1], 0);
    EXPECT_EQ(r.nice[1], -20);
    EXPECT_EQ(r.ret[2], -EPERM);
    EXPECT_EQ(r.nice[2], -20);
}

TEST_F(sched_env, the_round_robin_interval_in_both_time_records)
{
    task_struct *fifo = target(), *rr = target(), *normal = target();
    sched_set_fifo(fifo);
    vorel::sched_param sp = {5};
    ASSERT_EQ(sched_setscheduler_nocheck(rr, int(SCHED_RR), &sp), 0);
    // nsec -1 marks a value that is not compared, the slice of a normal task. FIFO has no interval
    // and reports 0; round-robin reports 100 ms.
    struct {
        task_struct *p;
        s64 sec, nsec;
    } cases[] = {{fifo, 0, 0}, {rr, 0, 100000000}, {normal, 0, -1}};
    for (auto &c : cases) {
        auto *u64p = test_user::place(nullptr, 16);
        ASSERT_EQ(sys_sched_rr_get_interval(c.p->pid, u64p), 0);
        s64 rec[2];
        memcpy(rec, test_user::read(u64p, 16).data(), 16);
        EXPECT_EQ(rec[0], c.sec);
        if (c.nsec >= 0)
            EXPECT_EQ(rec[1], c.nsec);
        auto *u32p = test_user::place(nullptr, 8);
        ASSERT_EQ(sys_sched_rr_get_interval_time32(c.p->pid, u32p), 0);
        s32 old[2];
        memcpy(old, test_user::read(u32p, 8).data(), 8);
        // Comparing the 32-bit record with the 64-bit one checks the normal task's slice as well,
        // without its value being written here.
        EXPECT_EQ(old[0], s32(rec[0]));
        EXPECT_EQ(old[1], s32(rec[1]));
    }
    EXPECT_EQ(sys_sched_rr_get_interval(-1, test_user::place(nullptr, 16)), -EINVAL);
    EXPECT_EQ(sys_sched_rr_get_interval(30000, test_user::place(nullptr, 16)), -ESRCH);
    EXPECT_EQ(sys_sched_rr_get_interval(rr->pid, test_user::unmapped()), -EFAULT);
}

TEST_F(sched_env, in_kernel_set_up_calls)
{
    struct {
        void (*set)(task_struct *);
        u32 policy, rt_priority;
    } cases[] = {{sched_set_fifo, SCHED_FIFO, 50}, {sched_set_fifo_low, SCHED_FIFO, 1},
                 {sched_set_fifo_secondary, SCHED_FIFO, 49}};
    for (auto &c : cases) {
        task_struct *p = target();
        c.set(p);
        EXPECT_EQ(p->policy, c.policy);
        EXPECT_EQ(p->rt_priority, c.rt_priority);
        EXPECT_EQ(p->prio, 99 - int(c.rt_priority));
        sched_set_normal(p, -7);
        EXPECT_EQ(p->policy, SCHED_NORMAL);
        EXPECT_EQ(p->prio, 113);
        EXPECT_EQ(p->sched_class, &fair_sched_class);
    }
    // The helpers return nothing, so a failed policy change would have to show in the log.
    EXPECT_TRUE(test_log::text().find("WARNING") == std::string::npos) << test_log::text();
}

TEST_F(sched_env, normalize_rt_tasks_returns_user_tasks_to_the_normal_policy)
{
    task_struct *user_fifo = target(-3), *user_dl = target(), *user_neg = target(-5), *user_pos = target(4);
    task_struct *kthread = target();
    // target() makes kernel threads, which normalize_rt_tasks leaves alone; without the flag these
    // four count as user tasks.
    for (task_struct *p : {user_fifo, user_dl, user_neg, user_pos})
        p->flags &= ~PF_KTHREAD;
    sched_set_fifo(user_fifo);
    sched_set_fifo(kthread);
    sched_attr dl = attr_of(SCHED_DEADLINE);
    dl.sched_runtime = 1000000;
    dl.sched_deadline = 10000000;
    ASSERT_EQ(sched_setattr_nocheck(user_dl, &dl), 0);
    normalize_rt_tasks();
    // Nice -3 and -5 are brought back to 0, prio 120. A positive nice is no advantage, so user_pos
    // keeps 120 + 4 = 124.
    for (task_struct *p : {user_fifo, user_dl, user_neg}) {
        EXPECT_EQ(p->policy, SCHED_NORMAL) << p->comm;
        EXPECT_EQ(p->prio, 120) << p->comm;
    }
    EXPECT_EQ(user_fifo->sched_class, &fair_sched_class);
    EXPECT_EQ(user_pos->prio, 124);
    EXPECT_EQ(kthread->policy, SCHED_FIFO);
    EXPECT_EQ(kthread->rt_priority, 50u);
    for (task_struct *p : {user_fifo, user_dl, user_neg, user_pos})
        p->flags |= PF_KTHREAD;
}

namespace {

struct stop_run {
    int order[2];
    int n;
};
// A global, because the thread argument already carries the body's number. It must be set before
// either body runs.
stop_run *stop_log;
int stop_body(void *arg)
{
    stop_log->order[stop_log->n++] = int(reinterpret_cast<long>(arg));
    park_for_good();
}

} // namespace

TEST_F(sched_env, the_stop_task_preempts_everything_and_it_and_the_idle_task_refuse_policy_changes)
{
    stop_run log{};
    stop_log = &log;
    task_struct *fifo = make_task(stop_body, reinterpret_cast<void *>(1), 0, false);
    task_struct *stop = make_task(stop_body, reinterpret_cast<void *>(2), 0, false);
    vorel::sched_param top = {99};
    ASSERT_EQ(sched_setscheduler_nocheck(fifo, int(SCHED_FIFO), &top), 0);
    sched_set_stop_task(0, stop);
    EXPECT_EQ(stop->sched_class, &stop_sched_class);
    // The stop task reports FIFO 99, the same as its rival, so the class alone puts it ahead.
    EXPECT_EQ(stop->policy, SCHED_FIFO);
    EXPECT_EQ(stop->rt_priority, 99u);
    vorel::sched_param sp = {1};
    EXPECT_EQ(sched_setscheduler_nocheck(stop, int(SCHED_FIFO), &sp), -EINVAL);
    EXPECT_EQ(stop->rt_priority, 99u);
    // The FIFO task is woken first, so the order 2, 1 cannot come from the order of the wake-ups.
    wake_up_new_task(fifo);
    wake_up_new_task(stop);
    while (log.n < 2)
        schedule_preempt_disabled();
    EXPECT_EQ(log.order[0], 2);
    EXPECT_EQ(log.order[1], 1);
    // Nor does the idle task change class: a nice value is only kept.
    task_struct *idle = idle_task(0);
    EXPECT_EQ(sched_setscheduler_nocheck(idle, int(SCHED_FIFO), &sp), -EINVAL);
    // Pid 0 means the calling task, so this request is aimed at whatever runs the test body.
    EXPECT_EQ(sys_sched_setscheduler(0, int(SCHED_NORMAL), uparam(0)), -EINVAL);
    int idle_prio = idle->static_prio;
    set_user_nice(idle, 5);
    EXPECT_EQ(idle->sched_class, &idle_sched_class);
    EXPECT_EQ(idle->static_prio, 125);
    idle->static_prio = idle_prio;
    // A new stop task sends the old one back to the class of its recorded policy, FIFO 99. A null
    // pointer does the same without a successor.
    task_struct *next = target();
    sched_set_stop_task(0, next);
    EXPECT_EQ(stop->sched_class, &rt_sched_class);
    sched_set_stop_task(0, nullptr);
    EXPECT_EQ(next->sched_class, &rt_sched_class);
}

TEST_F(sched_env, fork_from_a_real_time_or_deadline_parent)
{
    // sched_fork reads the parent's normal priority from the caller and the rest from the
    // child's copy of the parent's record.
    int prio = current->prio, normal = current->normal_prio;
    struct {
        u32 policy;
        int normal_prio;
        bool reset;
        int ret;
        u32 child_policy;
        int child_prio;
        const sched_class *cls;
    } cases[] = {
        {SCHED_FIFO, 89, false, 0, SCHED_FIFO, 89, &rt_sched_class},
        {SCHED_FIFO, 89, true, 0, SCHED_NORMAL, 120, &fair_sched_class},
        {SCHED_DEADLINE, -1, false, -EAGAIN, SCHED_DEADLINE, -1, nullptr},
        {SCHED_DEADLINE, -1, true, 0, SCHED_NORMAL, 120, &fair_sched_class},
    };
    for (auto &c : cases) {
        task_struct *child = hosted_alloc_task(PF_KTHREAD);
        child->policy = c.policy;
        child->rt_priority = c.policy == SCHED_FIFO ? 10 : 0;
        // 110 is nice -10. Reset-on-fork must take it to 120; a parent already at 120 would hide a
        // missed reset.
        child->static_prio = 110;
        child->normal_prio = c.normal_prio;
        child->prio = 40; // the parent was boosted
        child->sched_reset_on_fork = c.reset;
        current->normal_prio = c.normal_prio;
        // A child at 40 would have inherited the boost; the expected 89 is the normal priority, 99
        // - 10.
        current->prio = 40;
        int ret = sched_fork(0, child);
        current->prio = prio;
        current->normal_prio = normal;
        EXPECT_EQ(ret, c.ret) << c.policy << c.reset;
        EXPECT_EQ(child->policy, c.child_policy) << c.policy << c.reset;
        EXPECT_EQ(child->prio, c.child_prio) << c.policy << c.reset;
        if (c.cls)
            EXPECT_EQ(child->sched_class, c.cls) << c.policy << c.reset;
        if (c.reset)
            EXPECT_EQ(child->static_prio, 120);
    }
}

namespace {
// A mask is one unsigned long, which the four-byte copies here take to be 32 bits wide.
unsigned long *user_cpu_mask(unsigned long bits) { return static_cast<unsigned long *>(test_user::place(&bits, 4)); }
unsigned long umask_value(const unsigned long *u)
{
    unsigned long v;
    memcpy(&v, test_user::read(u, 4).data(), 4);
    return v;
}
} // namespace

TEST_F(sched_env, the_affinity_calls_check_lengths_masks_and_rights)
{
    task_struct *p = target();
    p->flags &= ~unsigned(PF_KTHREAD); // a user task: masks beyond the possible CPUs are refused
    // getaffinity: the length must hold every CPU id and be a whole number of words.
    struct {
        // Length 2 has bits enough but is no whole word. Length 8 returns 4, the bytes written and
        // not the length passed.
        unsigned int len;
        long ret;
    } get_cases[] = {{0, -EINVAL}, {2, -EINVAL}, {4, 4}, {8, 4}, {6, -EINVAL}};
    for (auto &c : get_cases) {
        unsigned long *u = user_cpu_mask(0xdeadbeef);
        EXPECT_EQ(sys_sched_getaffinity(p->pid, c.len, u), c.ret) << c.len;
        EXPECT_EQ(umask_value(u), c.ret > 0 ? 1ul : 0xdeadbeeful) << c.len;
    }
    EXPECT_EQ(sys_sched_getaffinity(p->pid, 4, static_cast<unsigned long *>(test_user::unmapped())), -EFAULT);
    EXPECT_EQ(sys_sched_getaffinity(30000, 4, user_cpu_mask(0)), -ESRCH);

    // setaffinity: the mask must name CPU 0; a failure leaves the task's masks alone.
    struct {
        // Mask 2 names only CPU 1, which does not exist here, so nothing is left. Mask 3 is cut to
        // 1 for use, while user_cpus_ptr keeps 3.
        unsigned int len;
        unsigned long mask;
        long ret;
    } set_cases[] = {{0, 1, -EINVAL}, {4, 0, -EINVAL}, {4, 2, -EINVAL}, {4, 1, 0}, {4, 3, 0}};
    for (auto &c : set_cases) {
        EXPECT_EQ(sys_sched_setaffinity(p->pid, c.len, user_cpu_mask(c.mask)), c.ret) << c.len << " " << c.mask;
        EXPECT_EQ(p->cpus_mask.bits, 1ul);
        EXPECT_EQ(p->nr_cpus_allowed, 1u);
        if (c.ret == 0) {
            ASSERT_NE(p->user_cpus_ptr, nullptr);
            EXPECT_EQ(p->user_cpus_ptr->bits, c.mask); // what the request asked
        }
    }
    EXPECT_EQ(sys_sched_setaffinity(p->pid, 4, static_cast<const unsigned long *>(test_user::unmapped())), -EFAULT);
    EXPECT_EQ(sys_sched_setaffinity(30000, 4, user_cpu_mask(1)), -ESRCH);

    // A kernel thread of fixed affinity, and another owner's task without CAP_SYS_NICE.
    task_struct *fixed = target();
    fixed->flags |= PF_NO_SETAFFINITY;
    EXPECT_EQ(sys_sched_setaffinity(fixed->pid, 4, user_cpu_mask(1)), -EINVAL);
    task_struct *other = target();
    {
        user_ctx u(false);
        EXPECT_EQ(sys_sched_setaffinity(other->pid, 4, user_cpu_mask(1)), -EPERM);
        // A matching uid is enough without the capability; the next block shows the reverse, the
        // capability without ownership.
        u.own(other);
        EXPECT_EQ(sys_sched_setaffinity(other->pid, 4, user_cpu_mask(1)), 0);
    }
    {
        user_ctx u(true);
        task_struct *t2 = target();
        EXPECT_EQ(sys_sched_setaffinity(t2->pid, 4, user_cpu_mask(1)), 0);
    }
    release_user_cpus_ptr(p);
    EXPECT_EQ(p->user_cpus_ptr, nullptr);
}

TEST_F(sched_env, a_deadline_task_keeps_its_root_domain_in_its_mask)
{
    // Builds the root domain that spans CPU 0, against which the affinity check compares the mask.
    sched_init_smp();
    task_struct *p = target();
    p->flags &= ~unsigned(PF_KTHREAD);
    sched_attr a = attr_of(SCHED_DEADLINE);
    a.sched_runtime = 1000000;
    a.sched_deadline = a.sched_period = 10000000;
    ASSERT_EQ(sched_setattr_nocheck(p, &a), 0);
    cpumask none = {};
    EXPECT_EQ(dl_task_check_affinity(p, &none), -EBUSY);
    EXPECT_EQ(dl_task_check_affinity(p, cpu_possible_mask), 0);
    cpumask all = {1};
    EXPECT_EQ(sched_setaffinity(p->pid, &all), 0);
    // A normal task gets -EINVAL for an empty mask. For a deadline task the root-domain check
    // answers first, with -EBUSY, and the mask stays as it was.
    EXPECT_EQ(sched_setaffinity(p->pid, &none), -EBUSY);
    EXPECT_EQ(p->cpus_mask.bits, 1ul);
}
