// Time namespaces made by the kernel: unshare makes one for the caller's children, charged to
// the caller; its offsets are set through the timens_offsets bodies until a task enters, which
// freezes them and fills the namespace's vDSO data page; inside, the monotonic and boot clocks
// read ahead by the offsets through the system call and absolute times convert back to the
// host's clock; setns into one needs a single-threaded caller.  Run as process 1 (cred_env.h).
#include "cred_env.h"

#include <tests/shared/test_kthread.h>
#include <vorel/err.h>
#include <vorel/exit.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/mmzone.h>
#include <vorel/nsproxy.h>
#include <vorel/rcupdate.h>
#include <vorel/sched_signal.h>
#include <vorel/seq_file.h>
#include <vorel/task.h>
#include <vorel/time_namespace.h>
#include <vorel/timekeeping.h>
#include <vorel/vdso_datapage.h>
#include <uapi/vorel/time.h>
#include <vorel/workqueue.h>

#include <string>

namespace {

using namespace vorel;
using namespace cred_test;

constexpr unsigned long NR_UNSHARE = 282, NR_CLOCK_GETTIME = 403, NR_CLOCK_NANOSLEEP = 407;
// Nanoseconds in a second, held in 64 bits so that products such as 200 * SEC do not overflow an
// int.
constexpr s64 SEC = 1000000000LL;

// Reads what user 0 of the initial namespace is charged for time namespaces. The value is copied
// out before the reference is put, and the tests compare it with an earlier reading rather than
// with 0.
long timens_count()
{
    ucounts *uc = alloc_ucounts(&init_user_ns, 0);
    long v = atomic_long_read(&uc->ucount[UCOUNT_TIME_NAMESPACES]);
    put_ucounts(uc);
    return v;
}

// A release may pass through an RCU callback that queues work, and that work may queue another
// callback, so one barrier and one flush are not enough. A count read without this wait could
// still include a namespace on its way out.
void settle()
{
    for (int round = 0; round < 3; round++) {
        rcu_barrier();
        flush_workqueue(system_wq);
    }
}

// Formats into a stack buffer with a bare seq_file. The string is built from m.count, so the text
// needs no terminator; two lines of 32 bytes each fit easily in the 256.
std::string show(task_struct *p)
{
    char buf[256] = {};
    seq_file m = {};
    m.buf = buf;
    m.size = sizeof(buf);
    EXPECT_EQ(proc_timens_show_offsets(p, &m), 0);
    return std::string(buf, m.count);
}

// An opened file's credentials: the opener's.
struct opener {
    // Borrows the credentials without taking a reference, so they must outlive the opener: weak is
    // put after the last case that writes through its file.
    file f{};
    explicit opener(const cred *c) { f.f_cred = c; }
};

// The caller's proxy kept, to be given back after a body changed namespaces.
struct saved_proxy {
    // The member is initialised before the constructor's body runs, so the reference is taken on
    // the proxy in use at that moment. The destructor hands that same reference to
    // switch_task_namespaces, which is why it needs no put of its own.
    nsproxy *old = current->nsproxy;
    saved_proxy() { get_nsproxy(old); }
    ~saved_proxy() { switch_task_namespaces(current, old); }
};

// The seconds are widened before the multiplication: {2, 500000000} gives 2500000000.
s64 ts_ns(const __kernel_timespec &t) { return s64(t.tv_sec) * SEC + t.tv_nsec; }

// clock_gettime through the system call.
s64 user_clock(int clk)
{
    // The kernel writes the time to user memory, and test_user::read returns it as raw bytes, so
    // memcpy moves them into a real timespec before the fields are used.
    auto *ts = static_cast<__kernel_timespec *>(test_user::place(nullptr, sizeof(__kernel_timespec)));
    EXPECT_EQ(usys(NR_CLOCK_GETTIME, unsigned(clk), uaddr(ts)), 0);
    __kernel_timespec k{};
    std::string b = test_user::read(ts, sizeof(k));
    memcpy(&k, b.data(), sizeof(k));
    return ts_ns(k);
}

TEST_F(cred_env, unshare_makes_a_namespace_for_the_children_whose_offsets_freeze_when_a_task_enters)
{
    as_process1([] {
        const long before = timens_count();
        {
            // The inner scope ends the stay in the new namespace: keep's destructor puts the old
            // proxy back there, so the count after the closing brace is taken with the namespace
            // already left.
            saved_proxy keep;
            ASSERT_EQ(usys(NR_UNSHARE, CLONE_NEW_TIME_NS), 0);
            nsproxy *nsp = current->nsproxy;
            // A borrowed pointer: the caller's proxy holds the reference, which keeps ns usable
            // until keep switches back.
            time_namespace *ns = nsp->time_ns_for_children;
            EXPECT_EQ(nsp->time_ns, &init_time_ns) << "the caller itself stays where it was";
            ASSERT_NE(ns, &init_time_ns);
            EXPECT_FALSE(ns->frozen_offsets);
            EXPECT_GT(ns->ns.ns_id, NS_LAST_INIT_ID);
            EXPECT_EQ(ns->user_ns, &init_user_ns);
            ASSERT_NE(ns->vvar_page, nullptr);
            EXPECT_EQ(timens_count(), before + 1);
            EXPECT_EQ(show(current), "monotonic           0         0\nboottime            0         0\n");

            // Setting them: the opener needs CAP_SYS_TIME in the owner; clocks 1 and 7 only;
            // ranges; and all or nothing.
            opener mine(current_cred());
            // A copy of the caller's credentials with one bit cleared, so -EPERM in the first case
            // can come from nothing but the missing capability.
            cred *weak = prepare_creds();
            weak->cap_effective &= ~(u64(1) << CAP_SYS_TIME);
            opener unprivileged(weak);
            // The range rows sit just past their limits. The largest ktime is 9223372036.854775807
            // s, so 9223372037 s is too much in either direction; half of it is about 4611686018.4
            // s, so 4611686019 s is over. Moving the clock back 1000000 s, about 11.6 days, takes
            // it below 0 on a machine up for less than that.
            struct set_case {
                const char *name;
                file *f;
                proc_timens_offset e[2];
                int n, err;
            } cases[] = {
                {"no CAP_SYS_TIME", &unprivileged.f, {{CLOCK_MONOTONIC, {1, 0}}}, 1, -EPERM},
                {"the real-time clock", &mine.f, {{CLOCK_REALTIME, {1, 0}}}, 1, -EINVAL},
                {"the raw clock", &mine.f, {{CLOCK_MONOTONIC_RAW, {1, 0}}}, 1, -EINVAL},
                {"offset above the ktime range", &mine.f, {{CLOCK_MONOTONIC, {9223372037LL, 0}}}, 1, -ERANGE},
                {"offset below it", &mine.f, {{CLOCK_BOOTTIME, {-9223372037LL, 0}}}, 1, -ERANGE},
                {"a clock moved below 0", &mine.f, {{CLOCK_MONOTONIC, {-1000000, 0}}}, 1, -ERANGE},
                {"a clock moved past half the range", &mine.f, {{CLOCK_BOOTTIME, {4611686019LL, 0}}}, 1, -ERANGE},
                {"a good entry then a bad one", &mine.f, {{CLOCK_MONOTONIC, {5, 0}}, {3, {1, 0}}}, 2, -EINVAL},
            };
            // Both stored offsets are checked after each refusal. In the last case the valid 5 s
            // entry comes before the bad clock 3, so a body that stored entries while still
            // checking them would leave 5 behind.
            for (set_case &c : cases) {
                EXPECT_EQ(proc_timens_set_offset(c.f, current, c.e, c.n), c.err) << c.name;
                EXPECT_EQ(ns->offsets.monotonic.tv_sec, 0) << c.name << ": nothing stored";
                EXPECT_EQ(ns->offsets.boottime.tv_sec, 0) << c.name << ": nothing stored";
            }
            put_cred(weak);
            // 2.5 s for the boot clock puts a nonzero value in the nanosecond column too, so the
            // text and the data page are checked for both parts.
            proc_timens_offset good[] = {{CLOCK_MONOTONIC, {100, 0}}, {CLOCK_BOOTTIME, {2, 500000000}}};
            ASSERT_EQ(proc_timens_set_offset(&mine.f, current, good, 2), 0);
            EXPECT_EQ(show(current), "monotonic         100         0\nboottime            2 500000000\n");

            // The first entry (exec's) freezes them and fills the data page.
            ASSERT_EQ(exec_task_namespaces(), 0);
            // Entering means the namespace for children becomes the task's own; until this call
            // time_ns was still the initial one.
            EXPECT_EQ(current->nsproxy->time_ns, ns);
            EXPECT_TRUE(ns->frozen_offsets);
            // A valid entry from a privileged opener, so the refusal comes from the freeze, and
            // the 100 s set earlier must survive it.
            proc_timens_offset late[] = {{CLOCK_MONOTONIC, {7, 0}}};
            EXPECT_EQ(proc_timens_set_offset(&mine.f, current, late, 1), -EACCES);
            EXPECT_EQ(ns->offsets.monotonic.tv_sec, 100);

            const auto *vd = static_cast<const vdso_time_data *>(page_address(ns->vvar_page));
            // Each record of the page must carry the same contents: the offsets stand in basetime
            // in place of clock readings, while cycle_last and mult stay 0.
            for (unsigned r = 0; r < CS_BASES; r++) {
                const vdso_clock &vc = vd->clock_data[r];
                EXPECT_EQ(vc.seq, 1u) << r;
                EXPECT_EQ(vc.clock_mode, 0x7fffffffu) << r;
                for (unsigned id = 0; id < VDSO_BASES; id++) {
                    u64 sec = 0, nsec = 0;
                    // Ids 1, 4 and 6 carry the monotonic offset, ids 7 and 9 the boot offset, and
                    // the remaining ids must read 0, so an offset written to the wrong slot fails
                    // here.
                    if (id == 1 || id == 4 || id == 6)
                        sec = 100;
                    if (id == 7 || id == 9) {
                        sec = 2;
                        nsec = 500000000;
                    }
                    EXPECT_EQ(vc.basetime[id].sec, sec) << "record " << r << " id " << id;
                    EXPECT_EQ(vc.basetime[id].nsec, nsec) << "record " << r << " id " << id;
                }
                EXPECT_EQ(vc.cycle_last, 0u);
                EXPECT_EQ(vc.mult, 0u);
            }
            EXPECT_EQ(vd->hrtimer_res, 0u) << "the rest of the page stays zero";
        }
        settle();
        EXPECT_EQ(timens_count(), before) << "freed with the last proxy";
    });
}

TEST_F(cred_env, inside_a_namespace_the_monotonic_clock_reads_ahead_and_absolute_times_convert_back)
{
    as_process1([] {
        saved_proxy keep;
        ASSERT_EQ(usys(NR_UNSHARE, CLONE_NEW_TIME_NS), 0);
        opener mine(current_cred());
        proc_timens_offset off[] = {{CLOCK_MONOTONIC, {100, 0}}, {CLOCK_BOOTTIME, {200, 0}}};
        // The offsets have to be set before exec_task_namespaces, which enters the namespace and
        // freezes them.
        ASSERT_EQ(proc_timens_set_offset(&mine.f, current, off, 2), 0);
        ASSERT_EQ(exec_task_namespaces(), 0);

        // Each system call clock is paired with the host function that reads the same clock
        // without the namespace's offset. The real-time and TAI clocks get no offset, so theirs is
        // 0.
        struct clock_case {
            int clk;
            s64 ahead;
            ktime_t (*host)();
        } clocks[] = {
            {CLOCK_MONOTONIC, 100 * SEC, ktime_get},
            {CLOCK_BOOTTIME, 200 * SEC, ktime_get_boottime},
            {CLOCK_REALTIME, 0, ktime_get_real},
            {CLOCK_TAI, 0, ktime_get_clocktai},
        };
        // Time moves between the calls, so the reading is bracketed by two host readings instead
        // of compared for equality. A missing monotonic offset would leave seen about 100 s below
        // the lower bound.
        for (const clock_case &c : clocks) {
            s64 lo = c.host();
            s64 seen = user_clock(c.clk);
            s64 hi = c.host();
            EXPECT_GE(seen, lo + c.ahead) << c.clk;
            EXPECT_LE(seen, hi + c.ahead) << c.clk;
        }

        // An absolute sleep on the namespace's monotonic clock to a time below the offset is
        // already over.
        auto *ts = static_cast<__kernel_timespec *>(test_user::place(nullptr, sizeof(__kernel_timespec)));
        // The namespace's monotonic clock reads at least 100 s, so 50 s is already past and
        // converts to host time 0. The elapsed time is measured on the host clock, which the
        // offset does not touch.
        __kernel_timespec at = {50, 0};
        test_user::write(ts, &at, sizeof(at));
        s64 t0 = ktime_get();
        EXPECT_EQ(usys(NR_CLOCK_NANOSLEEP, CLOCK_MONOTONIC, 1 /* TIMER_ABSTIME */, uaddr(ts), 0), 0);
        EXPECT_LT(ktime_get() - t0, 50 * SEC);
    });
}

TEST(timens, absolute_times_of_a_namespace_convert_to_the_host_clock)
{
    const timens_offsets o = {{100, 0}, {7, 500000000}};
    // Conversion subtracts the offset and stops at 0: 150 s - 100 s = 50 s, 10 s - 7.5 s = 2.5 s,
    // and 50 s under the 100 s offset gives 0. The boot alarm clock uses the boot offset; the
    // real-time, raw and TAI clocks pass through unchanged.
    struct conv_case {
        int clk;
        ktime_t in, out;
    } cases[] = {
        {CLOCK_MONOTONIC, 150 * SEC, 50 * SEC},
        {CLOCK_MONOTONIC, 100 * SEC, 0},
        {CLOCK_MONOTONIC, 50 * SEC, 0},   // below the offset: already expired
        {CLOCK_BOOTTIME, 10 * SEC, 2 * SEC + SEC / 2},
        {CLOCK_BOOTTIME_ALARM, 10 * SEC, 2 * SEC + SEC / 2},
        {CLOCK_BOOTTIME, 7 * SEC, 0},
        {CLOCK_REALTIME, 50 * SEC, 50 * SEC},
        {CLOCK_MONOTONIC_RAW, 50 * SEC, 50 * SEC},
        {CLOCK_TAI, 5, 5},
    };
    for (const conv_case &c : cases)
        EXPECT_EQ(do_timens_ktime_to_host(c.clk, c.in, &o), c.out) << c.clk << " " << c.in;
    // A huge offset saturates at the largest ktime: every time is below it.
    const timens_offsets big = {{9223372036LL, 999999999}, {}};
    // 9223372036.999999999 s lies above the largest ktime of 9223372036.854775807 s. Without
    // saturation the offset would wrap to a negative number and the subtraction would give
    // nonsense instead of 0.
    EXPECT_EQ(do_timens_ktime_to_host(CLOCK_MONOTONIC, KTIME_MAX - 1, &big), 0);
}

// Keeps a second thread alive until the test sets the flag. The flag lives on the test's stack, so
// the test must wait for this thread to end before leaving the scope; READ_ONCE makes each round
// load it again.
int sleep_until_stopped(void *arg)
{
    auto *stop = static_cast<int *>(arg);
    while (!READ_ONCE(*stop))
        kthread_test::let_others_run();
    do_exit(0);
}

TEST_F(cred_env, setns_into_a_time_namespace_needs_a_single_threaded_caller_and_the_privilege)
{
    as_process1([] {
        saved_proxy keep;
        ASSERT_EQ(usys(NR_UNSHARE, CLONE_NEW_TIME_NS), 0);
        // The switch that follows drops the proxy that holds the namespace, so the test needs a
        // reference of its own, put at the end.
        time_namespace *target = get_time_ns(current->nsproxy->time_ns_for_children);
        // Back in the initial namespaces, join the new one through its kind's install.
        switch_task_namespaces(current, keep.old);
        // The switch used up the reference keep was holding; another one is taken for keep's
        // destructor to hand over.
        get_nsproxy(keep.old);
        // Each attempt works on a fresh proxy made without any new namespace and freed afterwards,
        // so a refused install leaves nothing for the next one. Whether it changed is read before
        // the free.
        auto try_install = [&](const cred *c) {
            nsset s{};
            s.flags = CLONE_NEW_TIME_NS;
            s.nsproxy = create_new_namespaces(0, current, current_user_ns(), current->fs);
            s.cred = c;
            int err = timens_operations.install(&s, &target->ns);
            bool changed = s.nsproxy->time_ns == target && s.nsproxy->time_ns_for_children == target;
            nsproxy_free(s.nsproxy);
            return std::pair<int, bool>(err, changed);
        };

        int stop = 0;
        task_struct *t = test_user_task(sleep_until_stopped, &stop, "timens-thread", true);
        ASSERT_NE(t, nullptr);
        auto r = try_install(current_cred());
        EXPECT_EQ(r.first, -EUSERS) << "a two-thread process";
        EXPECT_FALSE(r.second);
        // The thread must be gone, not just told to stop: until then the process has two threads
        // and the next attempts would not test the privilege.
        WRITE_ONCE(stop, 1);
        while (!test_kthread_ended(t))
            kthread_test::let_others_run();
        put_task_struct(t);

        commit_changed([](cred *n) { n->cap_effective = 0; });
        r = try_install(current_cred());
        EXPECT_EQ(r.first, -EPERM);
        restore_init_creds();

        // One thread and full credentials again: both obstacles are gone, so the same call now
        // succeeds.
        r = try_install(current_cred());
        EXPECT_EQ(r.first, 0);
        EXPECT_TRUE(r.second) << "both the namespace and the one for children";
        EXPECT_EQ(target->ns.ns_type, NS_TYPE_TIME);
        EXPECT_STREQ(timens_for_children_operations.link_name, "time");
        put_time_ns(target);
    });
}

TEST_F(cred_env, a_new_time_namespace_is_refused_over_the_count_limit_and_charges_nothing)
{
    as_process1([] {
        const long before = timens_count();
        user_namespace *owned = make_userns(&init_user_ns, 0);
        // A limit of 0 refuses even the first namespace, with the error carried in the returned
        // pointer. Without the flag nothing is created, so the limit does not matter and the old
        // namespace comes back.
        owned->ucount_max[UCOUNT_TIME_NAMESPACES] = 0;
        EXPECT_EQ(PTR_ERR(copy_time_ns(CLONE_NEW_TIME_NS, owned, &init_time_ns)), -ENOSPC);
        EXPECT_EQ(copy_time_ns(0, owned, &init_time_ns), &init_time_ns);
        owned->ucount_max[UCOUNT_TIME_NAMESPACES] = 1;
        time_namespace *ns = copy_time_ns(CLONE_NEW_TIME_NS, owned, &init_time_ns);
        ASSERT_FALSE(IS_ERR(ns));
        EXPECT_EQ(ns->user_ns, owned);
        EXPECT_EQ(PTR_ERR(copy_time_ns(CLONE_NEW_TIME_NS, owned, ns)), -ENOSPC) << "one is the limit";
        // Without the flag the same namespace is returned with one more reference, hence two puts
        // for one pointer.
        time_namespace *again = copy_time_ns(0, owned, ns);
        EXPECT_EQ(again, ns);
        put_time_ns(again);
        put_time_ns(ns);
        put_user_ns(owned);
        settle();
        EXPECT_EQ(timens_count(), before);
    });
}

} // namespace
