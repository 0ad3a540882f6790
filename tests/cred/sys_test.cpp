// The process-attribute calls from user mode: the id calls as tables (privileged or not, -1
// arguments, the saved-id rules, the process-count flag), priorities, resource limits (the boot
// table, refusals, 64-bit values, the CPU limit's expiry), sessions, the name records and the
// personality's release, host names, usage and the system summary's unit.
#include "cred_env.h"

#include <vorel/crash_services.h>
#include <vorel/fs_struct.h>
#include <vorel/personality.h>
#include <vorel/sched_signal.h>
#include <vorel/sys.h>
#include <vorel/task.h>
#include <vorel/user_namespace.h>
#include <vorel/utsname.h>

using namespace vorel;
using namespace cred_test;

namespace {

// The numbers are those of the 32-bit PowerPC system call table, which fits the machine name ppc
// that the uname test expects.
constexpr unsigned long NR_GETPID = 20, NR_SETUID = 23, NR_GETUID = 24, NR_TIMES = 43, NR_SETGID = 46, NR_UMASK = 60,
                        NR_GETEUID = 49, NR_OLDUNAME = 59, NR_GETPPID = 64, NR_SETSID = 66, NR_SETREUID = 70,
                        NR_SETREGID = 71, NR_SETHOSTNAME = 74, NR_SETRLIMIT = 75, NR_OLD_GETRLIMIT = 76,
                        NR_GETRUSAGE = 77, NR_GETPRIORITY = 96, NR_SETPRIORITY = 97, NR_UNAME = 109,
                        NR_SYSINFO = 116, NR_NEWUNAME = 122, NR_SETFSUID = 138, NR_SETRESUID = 164,
                        NR_GETRESUID = 165, NR_SETRESGID = 169, NR_GETRLIMIT = 190, NR_GETTID = 207,
                        NR_PRLIMIT64 = 325;
constexpr u32 NONE = 0xffffffff; // an id argument of -1

// The order is real, effective, saved, fs. The brace initializers in the table and in the calls of
// become depend on it.
struct ids {
    u32 r, e, s, fs;
};
ids uids() { return {current_cred()->uid, current_cred()->euid, current_cred()->suid, current_cred()->fsuid}; }
ids gids() { return {current_cred()->gid, current_cred()->egid, current_cred()->sgid, current_cred()->fsgid}; }
// All four ids count, so a call that gets the effective id right but leaves the fs id behind still
// fails its case.
bool operator==(const ids &a, const ids &b) { return a.r == b.r && a.e == b.e && a.s == b.s && a.fs == b.fs; }

// The caller with uids (real, effective, saved) and no capabilities, or all of them.
void become(ids u, bool privileged)
{
    // One commit sets ids and capabilities together. The groups all get the real uid, so a test
    // that wants differing group ids has to set them afterwards.
    commit_changed([&](cred *n) {
        n->uid = u.r;
        n->euid = u.e;
        n->suid = u.s;
        n->fsuid = u.fs;
        n->gid = n->egid = n->sgid = n->fsgid = u.r;
        // Both sets are filled from init_cred or emptied together. With them empty, the ids alone
        // decide what a call may do.
        n->cap_effective = n->cap_permitted = privileged ? init_cred.cap_effective : 0;
    });
}

// The arguments a, b and c are passed whatever the call takes, and unused ones are 0. A refused
// call has START in after, because a failure must leave the ids as they were.
struct id_case {
    const char *name;
    bool privileged;
    unsigned long nr;
    u32 a, b, c;
    long want;
    ids after; // the uids (or gids, for the gid calls) afterwards
};

// The caller starts as real 1000, effective 1001, saved 1002, fs 1001.
constexpr ids START = {1000, 1001, 1002, 1001};
// The setreuid rows trace the saved-id rule from START. Setting the real id, or an effective id
// other than the old real one, copies the new effective id into the saved one. So (1001, -1) ends
// with 1001 as saved, while (-1, 1000) names the old real id and keeps 1002. The setfsuid rows
// return the previous fs id, 1001, whether or not the change was made, so only the ids afterwards
// tell the two apart.
constexpr id_case id_cases[] = {
    {"setuid to the saved id", false, NR_SETUID, 1002, 0, 0, 0, {1000, 1002, 1002, 1002}},
    {"setuid to the real id", false, NR_SETUID, 1000, 0, 0, 0, {1000, 1000, 1002, 1000}},
    {"setuid to another id", false, NR_SETUID, 7, 0, 0, -EPERM, START},
    {"setuid(-1)", true, NR_SETUID, NONE, 0, 0, -EINVAL, START},
    {"privileged setuid sets all four", true, NR_SETUID, 7, 0, 0, 0, {7, 7, 7, 7}},
    {"setreuid(-1, -1)", false, NR_SETREUID, NONE, NONE, 0, 0, START},
    {"setreuid(-1, real) keeps the saved id", false, NR_SETREUID, NONE, 1000, 0, 0, {1000, 1000, 1002, 1000}},
    {"setreuid(-1, saved) saves it", false, NR_SETREUID, NONE, 1002, 0, 0, {1000, 1002, 1002, 1002}},
    {"setreuid(effective, -1) saves the effective", false, NR_SETREUID, 1001, NONE, 0, 0, {1001, 1001, 1001, 1001}},
    {"setreuid(saved, -1)", false, NR_SETREUID, 1002, NONE, 0, -EPERM, START},
    {"setreuid(-1, other)", false, NR_SETREUID, NONE, 9, 0, -EPERM, START},
    {"privileged setreuid(5, 6)", true, NR_SETREUID, 5, 6, 0, 0, {5, 6, 6, 6}},
    {"setresuid(-1, -1, -1)", false, NR_SETRESUID, NONE, NONE, NONE, 0, START},
    {"setresuid rotates the three", false, NR_SETRESUID, 1002, 1000, 1001, 0, {1002, 1000, 1001, 1000}},
    {"setresuid to an unknown id", false, NR_SETRESUID, NONE, 5, NONE, -EPERM, START},
    {"privileged setresuid(1, 2, 3)", true, NR_SETRESUID, 1, 2, 3, 0, {1, 2, 3, 2}},
    {"setfsuid to the saved id returns the old one", false, NR_SETFSUID, 1002, 0, 0, 1001, {1000, 1001, 1002, 1002}},
    {"setfsuid to another id changes nothing", false, NR_SETFSUID, 5, 0, 0, 1001, START},
    {"setfsuid(-1) reports the fs id", false, NR_SETFSUID, NONE, 0, 0, 1001, START},
    {"setgid to the saved id", false, NR_SETGID, 1002, 0, 0, 0, {1000, 1002, 1002, 1002}},
    {"setgid to another id", false, NR_SETGID, 7, 0, 0, -EPERM, START},
    {"privileged setgid", true, NR_SETGID, 7, 0, 0, 0, {7, 7, 7, 7}},
    {"setregid(-1, saved)", false, NR_SETREGID, NONE, 1002, 0, 0, {1000, 1002, 1002, 1002}},
    {"setresgid(-1, -1, -1)", false, NR_SETRESGID, NONE, NONE, NONE, 0, START},
    {"setresgid to an unknown id", false, NR_SETRESGID, 5, NONE, NONE, -EPERM, START},
};

// Picks the side to compare with the expected ids. A new gid call in the table has to be added
// here, or its row would be checked against the uids.
bool is_gid_call(unsigned long nr) { return nr == NR_SETGID || nr == NR_SETREGID || nr == NR_SETRESGID; }

} // namespace

TEST_F(cred_env, id_calls_follow_the_saved_id_rules_privileged_or_not)
{
    as_process1([] {
        for (const id_case &c : id_cases) {
            SCOPED_TRACE(c.name);
            // This has to come before the group ids are set, since it puts 1000 into all four of
            // them. The capabilities it gives or takes away stay in force for the gid calls too.
            become(START, c.privileged);
            // The gid calls start from the same ids on the group side.
            commit_changed([](cred *n) {
                n->gid = START.r;
                n->egid = START.e;
                n->sgid = START.s;
                n->fsgid = START.fs;
            });
            EXPECT_EQ(usys(c.nr, c.a, c.b, c.c), c.want);
            EXPECT_TRUE((is_gid_call(c.nr) ? gids() : uids()) == c.after);
            // Puts the credentials back inside the loop, so that the ids or the missing
            // capabilities of one case do not carry over to the next.
            restore_init_creds();
        }
    });
}

TEST_F(cred_env, setresuid_of_unchanged_ids_prepares_no_credentials_and_getresuid_faults_in_order)
{
    as_process1([] {
        become(START, false);
        // Kept only to compare addresses. The same pointer after the calls shows that no new
        // credentials were committed, which equal id values could not show.
        const cred *before = current_cred();
        EXPECT_EQ(usys(NR_SETRESUID, NONE, NONE, NONE), 0);
        // Here two arguments are real ids, not -1, but they equal the current real id 1000 and
        // saved id 1002, so there is still nothing to change.
        EXPECT_EQ(usys(NR_SETRESUID, 1000, NONE, 1002), 0);
        EXPECT_EQ(current_cred(), before);
        // Room for three adjacent 32-bit ids, which the call fills through three separate
        // pointers.
        u32 *out = static_cast<u32 *>(test_user::place(nullptr, 12));
        EXPECT_EQ(usys(NR_GETRESUID, uaddr(out), uaddr(out + 1), uaddr(out + 2)), 0);
        std::string got = test_user::read(out, 12);
        u32 w[3];
        memcpy(w, got.data(), 12);
        EXPECT_EQ(w[0], 1000u);
        EXPECT_EQ(w[1], 1001u);
        EXPECT_EQ(w[2], 1002u);
        // The first and third addresses are good and only the middle one is unmapped. One bad
        // result pointer is enough to fail the call.
        EXPECT_EQ(usys(NR_GETRESUID, uaddr(out), uaddr(test_user::unmapped()), uaddr(out + 2)), -EFAULT);
        EXPECT_EQ(usys(NR_GETUID), 1000);
        EXPECT_EQ(usys(NR_GETEUID), 1001);
    });
}

TEST_F(cred_env, a_uid_change_sets_the_process_count_flag_only_over_the_limit)
{
    as_process1([] {
        rlimit saved = current->signal->rlim[RLIMIT_NPROC];
        // With a limit of 1, the two processes counted by hand for user 4242 are already over it.
        current->signal->rlim[RLIMIT_NPROC] = {1, 1};
        // User 4242 already runs two processes (counted by hand here).
        ucounts *uc = alloc_ucounts(&init_user_ns, 4242);
        ASSERT_NE(uc, nullptr);
        inc_rlimit_ucounts(uc, UCOUNT_RLIMIT_NPROC, 2);
        // The call itself succeeds although the user is over the limit. The excess is only
        // recorded in the task's flags.
        EXPECT_EQ(usys(NR_SETUID, 4242), 0);
        EXPECT_TRUE(current->flags & PF_NPROC_EXCEEDED);
        // Brings back the right to change to any uid. The flag from the step before is still set
        // on the task, so the next call has something to clear.
        restore_init_creds();
        // User 4343 runs nothing: the flag is cleared.
        EXPECT_EQ(usys(NR_SETUID, 4343), 0);
        EXPECT_FALSE(current->flags & PF_NPROC_EXCEEDED);
        restore_init_creds();
        // Takes back the hand-made count while the reference to uc is still held, so user 4242 is
        // left with no processes that do not exist.
        dec_rlimit_ucounts(uc, UCOUNT_RLIMIT_NPROC, 2);
        put_ucounts(uc);
        current->signal->rlim[RLIMIT_NPROC] = saved;
        current->flags &= ~PF_NPROC_EXCEEDED;
    });
}

TEST_F(cred_env, priorities_clamp_read_back_as_20_minus_nice_and_refuse_bad_which)
{
    as_process1([] {
        // Process 1 goes on to run other test bodies, so its nice value is kept here and put back
        // at the end.
        int nice = task_nice(current);
        // 25 is clamped to 19 rather than refused, and reads back as 20 - 19 = 1. Nice 0 reads
        // back as 20. This form keeps the results positive, apart from the negative error numbers.
        EXPECT_EQ(usys(NR_SETPRIORITY, 0, 0, 25), 0);
        EXPECT_EQ(task_nice(current), 19);
        EXPECT_EQ(usys(NR_GETPRIORITY, 0, 0), 1);
        EXPECT_EQ(usys(NR_SETPRIORITY, 0, 0, 0), 0);
        EXPECT_EQ(usys(NR_GETPRIORITY, 0, 0), 20);
        // which outside 0-2, a negative one included.
        for (u32 which : {3u, 0xffffffffu, 0x80000000u}) {
            // The last two values are -1 and the lowest int when seen as signed, so a check for
            // numbers above 2 alone would let them through.
            EXPECT_EQ(usys(NR_SETPRIORITY, which, 0, 0), -EINVAL);
            EXPECT_EQ(usys(NR_GETPRIORITY, which, 0), -EINVAL);
        }
        EXPECT_EQ(usys(NR_GETPRIORITY, 0, 99999), -ESRCH);
        // The caller's own user: the highest of its tasks' 20 - nice (kernel threads of nice
        // -20 run as root too).
        EXPECT_GE(usys(NR_GETPRIORITY, 2, 0), 20);
        become({1000, 1000, 1000, 1000}, false);
        // Going from nice 0 to 5 lowers the priority and needs no capability. The next call asks
        // for a higher one and is refused, leaving the 5 in place.
        EXPECT_EQ(usys(NR_SETPRIORITY, 0, 0, 5), 0);
        EXPECT_EQ(usys(NR_SETPRIORITY, 0, 0, -25), -EACCES);
        EXPECT_EQ(task_nice(current), 5);
        restore_init_creds();
        set_user_nice(current, nice);
    });
}

namespace {

// The result is an address in user memory, meant for uaddr and read_rlimit. Both limits are 32
// bits wide here, unlike the 64-bit pairs of prlimit64.
rlimit *place_rlimit(u32 cur, u32 max)
{
    rlimit r = {cur, max};
    return static_cast<rlimit *>(test_user::place(&r, sizeof(r)));
}
rlimit read_rlimit(const void *u)
{
    rlimit r;
    // The bytes are copied within this one statement, because the string returned by read is gone
    // at its end.
    memcpy(&r, test_user::read(u, sizeof(r)).data(), sizeof(r));
    return r;
}

} // namespace

TEST_F(cred_env, every_task_has_the_boot_limits_table)
{
    as_process1([] {
        // The process and pending-signal limits are half of max_threads, a value known only at run
        // time, so the table is built inside the body.
        struct {
            int res;
            u32 cur, max;
        } table[] = {
            {RLIMIT_CPU, RLIM_INFINITY, RLIM_INFINITY},   {RLIMIT_FSIZE, RLIM_INFINITY, RLIM_INFINITY},
            {RLIMIT_DATA, RLIM_INFINITY, RLIM_INFINITY},  {RLIMIT_STACK, 8388608, RLIM_INFINITY},
            {RLIMIT_CORE, 0, RLIM_INFINITY},              {RLIMIT_RSS, RLIM_INFINITY, RLIM_INFINITY},
            {RLIMIT_NPROC, u32(max_threads / 2), u32(max_threads / 2)},
            {RLIMIT_NOFILE, 1024, 4096},                  {RLIMIT_MEMLOCK, 8388608, 8388608},
            {RLIMIT_AS, RLIM_INFINITY, RLIM_INFINITY},    {RLIMIT_LOCKS, RLIM_INFINITY, RLIM_INFINITY},
            {RLIMIT_SIGPENDING, u32(max_threads / 2), u32(max_threads / 2)},
            {RLIMIT_MSGQUEUE, 819200, 819200},            {RLIMIT_NICE, 0, 0},
            {RLIMIT_RTPRIO, 0, 0},                        {RLIMIT_RTTIME, RLIM_INFINITY, RLIM_INFINITY},
        };
        rlimit *u = place_rlimit(0, 0);
        for (auto &t : table) {
            SCOPED_TRACE(t.res);
            ASSERT_EQ(usys(NR_GETRLIMIT, unsigned(t.res), uaddr(u)), 0);
            rlimit r = read_rlimit(u);
            EXPECT_EQ(r.rlim_cur, t.cur);
            EXPECT_EQ(r.rlim_max, t.max);
        }
        // The user buffer starts as zeros, so with max_threads / 2 at 0 the two rows that use it
        // would expect zeros and say little.
        EXPECT_GT(max_threads / 2, 0);
    });
}

TEST_F(cred_env, limits_refuse_bad_resources_soft_above_hard_and_raising_without_the_capability)
{
    as_process1([] {
        // The whole table is saved because the calls below change several limits of process 1, and
        // it is put back by a direct copy at the end.
        rlimit saved[RLIM_NLIMITS];
        memcpy(saved, current->signal->rlim, sizeof(saved));
        rlimit *u = place_rlimit(0, 0);
        // Resource numbers compare unsigned: negative ones are refused, never an index.
        for (u32 res : {16u, 0xffffffffu, 0x80000000u}) {
            SCOPED_TRACE(res);
            EXPECT_EQ(usys(NR_GETRLIMIT, res, uaddr(u)), -EINVAL);
            EXPECT_EQ(usys(NR_OLD_GETRLIMIT, res, uaddr(u)), -EINVAL);
            EXPECT_EQ(usys(NR_SETRLIMIT, res, uaddr(place_rlimit(1, 2))), -EINVAL);
            EXPECT_EQ(usys(NR_PRLIMIT64, 0, res, 0, uaddr(u)), -EINVAL);
        }
        // The hard limit on open files has a ceiling of its own, 1048576, which holds even though
        // the caller has not yet given up its capabilities. One above it is refused, and the next
        // line takes the exact value.
        EXPECT_EQ(usys(NR_SETRLIMIT, RLIMIT_NOFILE, uaddr(place_rlimit(10, 1048577))), -EPERM);
        EXPECT_EQ(usys(NR_SETRLIMIT, RLIMIT_NOFILE, uaddr(place_rlimit(10, 1048576))), 0);
        // A soft limit of 5 over a hard limit of 4 is an invalid pair, hence -EINVAL and not the
        // -EPERM given for a missing right.
        EXPECT_EQ(usys(NR_SETRLIMIT, RLIMIT_CORE, uaddr(place_rlimit(5, 4))), -EINVAL);
        EXPECT_EQ(usys(NR_SETRLIMIT, RLIMIT_CORE, u32(uaddr(test_user::unmapped()))), -EFAULT);
        become({1000, 1000, 1000, 1000}, false);
        // Anyone may lower a hard limit, here from 819200 to 100. Without the capability there is
        // no way back: even 101 is refused on the next line, and the hard limit stays 100.
        EXPECT_EQ(usys(NR_SETRLIMIT, RLIMIT_MSGQUEUE, uaddr(place_rlimit(100, 100))), 0);
        EXPECT_EQ(usys(NR_SETRLIMIT, RLIMIT_MSGQUEUE, uaddr(place_rlimit(100, 101))), -EPERM);
        EXPECT_EQ(current->signal->rlim[RLIMIT_MSGQUEUE].rlim_max, 100u);
        restore_init_creds();
        // old_getrlimit reports values above 0x7fffffff as 0x7fffffff.
        EXPECT_EQ(usys(NR_OLD_GETRLIMIT, RLIMIT_STACK, uaddr(u)), 0);
        // The soft stack limit of 8 MiB lies under the cap and comes back unchanged. The hard one
        // is infinite and so is reported as 0x7fffffff.
        EXPECT_EQ(read_rlimit(u).rlim_cur, 8388608u);
        EXPECT_EQ(read_rlimit(u).rlim_max, 0x7fffffffu);
        memcpy(current->signal->rlim, saved, sizeof(saved));
    });
}

TEST_F(cred_env, prlimit64_reads_values_of_2_to_the_32_as_infinity_and_writes_all_ones)
{
    as_process1([] {
        rlimit saved = current->signal->rlim[RLIMIT_FSIZE];
        // A 64-bit soft limit of exactly 2 to the 32 is the smallest value that does not fit a
        // 32-bit limit. Cutting it to 32 bits would give 0, the opposite of no limit.
        u64 nw[2] = {u64(1) << 32, ~u64(0)};
        void *unew = test_user::place(nw, 16);
        void *uold = test_user::place(nullptr, 16);
        EXPECT_EQ(usys(NR_PRLIMIT64, 0, RLIMIT_FSIZE, uaddr(unew), 0), 0);
        EXPECT_EQ(current->signal->rlim[RLIMIT_FSIZE].rlim_cur, RLIM_INFINITY);
        // A zero address for the new limits makes this a pure read. Infinity has to come back as
        // 64 one bits, not as 0xffffffff widened with zeros.
        EXPECT_EQ(usys(NR_PRLIMIT64, 0, RLIMIT_FSIZE, 0, uaddr(uold)), 0);
        u64 old[2];
        memcpy(old, test_user::read(uold, 16).data(), 16);
        EXPECT_EQ(old[0], ~u64(0));
        EXPECT_EQ(old[1], ~u64(0));
        u64 small[2] = {4096, 8192};
        // Sets and reads in one call. The old pair must be the limits from before the change, so
        // it still shows infinity while the stored soft limit is already 4096.
        EXPECT_EQ(usys(NR_PRLIMIT64, 0, RLIMIT_FSIZE, uaddr(test_user::place(small, 16)), uaddr(uold)), 0);
        memcpy(old, test_user::read(uold, 16).data(), 16);
        EXPECT_EQ(old[0], ~u64(0));
        EXPECT_EQ(current->signal->rlim[RLIMIT_FSIZE].rlim_cur, 4096u);
        EXPECT_EQ(usys(NR_PRLIMIT64, 99999, RLIMIT_FSIZE, 0, uaddr(uold)), -ESRCH);
        current->signal->rlim[RLIMIT_FSIZE] = saved;
    });
}

TEST_F(cred_env, setting_the_cpu_limit_arms_the_process_expiry)
{
    as_process1([] {
        signal_cache *sig = current->signal;
        rlimit saved = sig->rlim[RLIMIT_CPU];
        posix_cputimers saved_pct = sig->posix_cputimers;
        // The highest value stands for no expiry set. Without this reset, an earlier expiry left
        // in process 1 could be the one that is kept, and the test would not see its own.
        sig->posix_cputimers.bases[CPUCLOCK_PROF].nextevt = ~0ull;
        sig->posix_cputimers.timers_active = false;
        // The limit is in seconds and the expiry in nanoseconds, so 5 becomes 5000000000.
        EXPECT_EQ(usys(NR_SETRLIMIT, RLIMIT_CPU, uaddr(place_rlimit(5, RLIM_INFINITY))), 0);
        EXPECT_EQ(sig->posix_cputimers.bases[CPUCLOCK_PROF].nextevt, 5000000000ull);
        EXPECT_TRUE(sig->posix_cputimers.timers_active);
        // A later limit leaves the earlier expiry.
        EXPECT_EQ(usys(NR_SETRLIMIT, RLIMIT_CPU, uaddr(place_rlimit(9, RLIM_INFINITY))), 0);
        EXPECT_EQ(sig->posix_cputimers.bases[CPUCLOCK_PROF].nextevt, 5000000000ull);
        sig->rlim[RLIMIT_CPU] = saved;
        sig->posix_cputimers = saved_pct;
    });
}

TEST_F(cred_env, pids_and_a_second_setsid_fails)
{
    as_process1([] {
        EXPECT_EQ(usys(NR_GETPID), __task_pid_nr_ns(current, PIDKIND_TGID, nullptr));
        EXPECT_EQ(usys(NR_GETTID), task_pid_vnr(current));
        EXPECT_EQ(usys(NR_GETPPID), __task_pid_nr_ns(current->real_parent, PIDKIND_TGID, nullptr));
        // Process 1 runs in the boot session: it leads none yet, unless an earlier body made it.
        long first = usys(NR_SETSID);
        // A successful setsid returns the new session's number, which is the caller's own pid. A
        // failure here is accepted, as it means that the caller leads a session already.
        if (first > 0)
            EXPECT_EQ(first, usys(NR_GETPID));
        // Whichever way the first call went, the caller leads a session now, so the refusal here
        // is certain.
        EXPECT_EQ(usys(NR_SETSID), -EPERM);
    });
}

namespace {

// The length stops at len, so a field that fills its whole width without a terminator does not run
// on into the next one.
std::string field(const std::string &rec, size_t off, size_t len) { return std::string(rec.c_str() + off, strnlen(rec.c_str() + off, len)); }

} // namespace

TEST_F(cred_env, uname_records_and_the_2_6_personality)
{
    as_process1([] {
        // The record is six fields of 65 bytes, 390 in all. Field number n starts at 65 * n, so
        // the release is at 130 and the machine at 260.
        void *u = test_user::place(nullptr, 390);
        ASSERT_EQ(usys(NR_NEWUNAME, uaddr(u)), 0);
        std::string rec = test_user::read(u, 390);
        EXPECT_EQ(field(rec, 0, 65), "Vorel");
        EXPECT_EQ(field(rec, 130, 65), kernel_release());
        EXPECT_EQ(field(rec, 195, 65), kernel_version());
        EXPECT_EQ(field(rec, 260, 65), "ppc");
        EXPECT_EQ(field(rec, 325, 65), "(none)");
        EXPECT_EQ(usys(NR_UNAME, 0), -EFAULT);
        u32 saved = current->personality;
        // The bit is added to the personality and only the reported release changes, not the
        // kernel's own. The 61 below is 60 plus the 1 of 0.1.0.
        current->personality |= 0x0020000;
        ASSERT_EQ(usys(NR_NEWUNAME, uaddr(u)), 0);
        // The release "0.1.0" has nothing after its third number.
        EXPECT_EQ(field(test_user::read(u, 390), 130, 65), "2.6.61");
        // The oldest record has five fields of 9 bytes, 45 in all, which puts the release at 2 * 9
        // = 18. It follows the personality as the newer record does.
        void *o = test_user::place(nullptr, 45);
        ASSERT_EQ(usys(NR_OLDUNAME, uaddr(o)), 0);
        std::string old = test_user::read(o, 45);
        EXPECT_EQ(field(old, 0, 9), "Vorel");
        EXPECT_EQ(field(old, 18, 9), "2.6.61");
        // The last byte of the first field has to be a terminator, since old callers read each
        // field as a string.
        EXPECT_EQ(old[8], '\0');
        current->personality = saved;
    });
}

TEST_F(cred_env, sethostname_takes_at_most_64_bytes_and_needs_the_capability)
{
    as_process1([] {
        char saved[65];
        memcpy(saved, init_uts_ns.name.nodename, 65);
        std::string name(64, 'h');
        // 65 bytes can be copied from a 64-character string because data() is followed by its
        // terminating zero.
        void *u = test_user::place(name.data(), 65);
        EXPECT_EQ(usys(NR_SETHOSTNAME, uaddr(u), 65), -EINVAL);
        // This length is -1 as a signed int. A check for lengths above 64 alone would take it as
        // small.
        EXPECT_EQ(usys(NR_SETHOSTNAME, uaddr(u), 0xffffffff), -EINVAL);
        EXPECT_EQ(usys(NR_SETHOSTNAME, uaddr(u), 64), 0);
        EXPECT_EQ(memcmp(init_uts_ns.name.nodename, name.data(), 64), 0);
        EXPECT_EQ(init_uts_ns.name.nodename[64], '\0');
        // The 64-byte name is still in place, so reading back just hhh shows that the shorter name
        // is terminated and the old tail does not show through.
        EXPECT_EQ(usys(NR_SETHOSTNAME, uaddr(u), 3), 0);
        EXPECT_STREQ(init_uts_ns.name.nodename, "hhh");
        become({1000, 1000, 1000, 1000}, false);
        EXPECT_EQ(usys(NR_SETHOSTNAME, uaddr(u), 65), -EPERM); // checked first
        restore_init_creds();
        // Called directly as a kernel function rather than through usys, with a negative length
        // that has to be refused.
        EXPECT_EQ(sys_gethostname(static_cast<char *>(test_user::place(nullptr, 8)), -1), -EINVAL);
        memcpy(init_uts_ns.name.nodename, saved, 65);
    });
}

TEST_F(cred_env, getrusage_refuses_unknown_who_and_times_never_fails)
{
    as_process1([] {
        void *u = test_user::place(nullptr, 72);
        // 2 and -3 lie just outside the accepted range, which runs from -2 to 1 and is tried in
        // full in the loop below.
        EXPECT_EQ(usys(NR_GETRUSAGE, 2, uaddr(u)), -EINVAL);
        EXPECT_EQ(usys(NR_GETRUSAGE, 0xfffffffd, uaddr(u)), -EINVAL);
        for (u32 who : {0u, 0xffffffffu, 0xfffffffeu, 1u})
            EXPECT_EQ(usys(NR_GETRUSAGE, who, uaddr(u)), 0);
        EXPECT_EQ(usys(NR_GETRUSAGE, 0, uaddr(test_user::unmapped())), -EFAULT);
        // times: the tick count comes back as is, even when it looks like an error number.
        pt_regs *saved = current->thread.regs;
        // The call is made with a hand-built register frame, because the test has to look at the
        // condition register itself. The task's own frame pointer is put back right after the
        // call.
        current->thread.regs = task_pt_regs(current);
        pt_regs r{};
        r.gpr[0] = NR_TIMES;
        r.gpr[1] = 0x7fff0000;
        // Register 3 carries the first argument. A null buffer asks for no times to be stored,
        // only for the tick count as the result.
        r.gpr[3] = 0;
        r.nip = 0x10000104;
        r.msr = MSR_USER;
        hosted_syscall(&r);
        current->thread.regs = saved;
        // On PowerPC this bit of the condition register tells user mode that a system call failed.
        // It has to stay clear whatever the tick count is.
        EXPECT_FALSE(r.ccr & 0x10000000);
    });
}

// umask keeps the permission bits of its argument and hands back the mask it replaced; file
// creation then reads the new one.  A task without an fs context has no mask: 0, nothing set.
TEST_F(cred_env, umask_exchanges_the_permission_bits_and_returns_the_old_mask)
{
    as_process1([] {
        fs_struct *old_fs = current->fs;
        // The task lock is held for each change of the fs pointer, so that others who look at the
        // task under that lock do not see it halfway through.
        task_lock(current);
        current->fs = nullptr;
        task_unlock(current);
        EXPECT_EQ(usys(NR_UMASK, 027), 0);
        // A private copy takes the mask changes. Had init_fs itself been used, every task sharing
        // it would create files with the test's mask.
        fs_struct *mine = copy_fs_struct(&init_fs);
        ASSERT_NE(mine, nullptr);
        task_lock(current);
        current->fs = mine;
        task_unlock(current);
        EXPECT_EQ(usys(NR_UMASK, 027), 0022); // the boot context's mask
        EXPECT_EQ(current_umask(), 027);
        // The low nine bits of 0xfffff1ff are 0x1ff, which is 0777, so the high bits are dropped
        // without an error.
        EXPECT_EQ(usys(NR_UMASK, 0xfffff1ff), 027); // only 0777 of the argument is kept
        EXPECT_EQ(current_umask(), 0777);
        EXPECT_EQ(init_fs.umask, 0022);
        // The copy is detached from the task before it is freed, so current->fs does not point at
        // freed memory.
        task_lock(current);
        current->fs = old_fs;
        task_unlock(current);
        free_fs_struct(mine);
    });
}

TEST_F(cred_env, sysinfo_gives_bytes_below_4_gib_and_keeps_the_unit_above)
{
    struct {
        u32 totalram, totalswap, unit;
        u32 want_total, want_unit;
    } cases[] = {
        {22528, 0, 4096, 22528u * 4096, 1},            // 88 MiB of pages: bytes
        {1048575, 0, 4096, 1048575u * 4096, 1},        // just below 4 GiB
        {1048576, 0, 4096, 1048576, 4096},             // 4 GiB: the unit stays
        {524288, 524288, 4096, 524288, 4096},          // RAM and swap together 4 GiB
        {0x80000000u, 0x80000000u, 2, 0x80000000u, 2}, // the sum overflows: unchanged
    };
    for (auto &c : cases) {
        sysinfo_rec info{};
        info.totalram = c.totalram;
        // Free memory is half the total, which lets each row check that the other counts are
        // scaled together with totalram.
        info.freeram = c.totalram / 2;
        info.totalswap = c.totalswap;
        // Called directly with made-up sizes, because the running system has only one memory size
        // and would reach just one of these rows. In the first row 22528 pages become 92274688
        // bytes with a unit of 1.
        sysinfo_scale_units(&info, c.unit);
        EXPECT_EQ(info.totalram, c.want_total);
        EXPECT_EQ(info.mem_unit, c.want_unit);
        EXPECT_EQ(info.freeram, c.want_unit == 1 ? c.totalram / 2 * c.unit : c.totalram / 2);
    }
    as_process1([] {
        void *u = test_user::place(nullptr, 64);
        ASSERT_EQ(usys(NR_SYSINFO, uaddr(u)), 0);
        sysinfo_rec info;
        memcpy(&info, test_user::read(u, 64).data(), 64);
        EXPECT_EQ(info.mem_unit, 1u);
        EXPECT_GT(info.totalram, info.freeram);
        // The field is 16 bits wide, so the thread count is cut the same way before comparing:
        // 65537 threads would read as 1.
        EXPECT_EQ(info.procs, u16(nr_threads));
        EXPECT_EQ(usys(NR_SYSINFO, 0xafc00000), -EFAULT);
    });
}
