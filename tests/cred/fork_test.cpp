// Process creation on the booted kernel: clone3's record checks, copy_process's flag checks, a
// failure at every allocation and hook of a fork leaving nothing behind, the kernel-stack cache,
// the address-space record's set-up and release, the process-tree walk and the namespace proxy,
// run as process 1 (cred_env.h).
#include "tests/shared/printk_capture.h"
#include "cred_env.h"

#include <tests/shared/kernel_boot.h>
#include <tests/shared/test_kthread.h>
#include <tests/shared/user_mm.h>
#include <vorel/file.h>
#include <vorel/task_work.h>
#include <vorel/cgroup_namespace.h>
#include <vorel/completion.h>
#include <vorel/exit.h>
#include <vorel/ipc_namespace.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/mm_types.h>
#include <vorel/mnt_namespace.h>
#include <vorel/net_namespace.h>
#include <vorel/nsproxy.h>
#include <vorel/pid_namespace.h>
#include <vorel/ptrace.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/signal_syscalls.h>
#include <vorel/sys.h>
#include <vorel/task.h>
#include <vorel/sysctl.h>
#include <vorel/time_namespace.h>
#include <vorel/utsname.h>
#include <vorel/vmalloc.h>
#include <vorel/vmstat.h>

#include <algorithm>
#include <map>
#include <set>

namespace {

using namespace vorel;
using namespace cred_test;
using kthread_test::let_others_run;
using kthread_test::settled_kmalloc;

// A kernel thread's function ends the thread.
[[noreturn]] int exit_at_once(void *) { do_exit(0); }

// A kernel-thread request whose child, should it ever be made, only exits.
kargs thread_request(u64 flags, int exit_signal = 0)
{
    // Zero-filled but for the fields set here. The flags and the exit signal pass through
    // unchecked, even a negative signal or a forbidden combination, so that the call under test
    // has to judge them.
    kargs a{};
    a.flags = flags;
    a.exit_signal = exit_signal;
    a.kthread = 1;
    a.name = "fork-test";
    a.thread_fn = exit_at_once;
    return a;
}

// ---- clone3's record -------------------------------------------------------------------------

// The record's words as the caller lays them out: flags, pidfd, child_tid, parent_tid,
// exit_signal, stack, stack_size, tls, set_tid, set_tid_size, cgroup, then a tail.
struct record {
    // Twelve words make 96 bytes: the eleven named ones fill 88, and the twelfth is the tail,
    // which a longer record may carry as long as it is zero.
    u64 w[12] = {};
};
// Indexes into w, so the byte offset of a field is eight times its value: F_SET_TID_SIZE is 9 and
// sits at byte 72, F_CGROUP is 10 and sits at byte 80.
enum { F_FLAGS, F_PIDFD, F_CHILD_TID, F_PARENT_TID, F_EXIT, F_STACK, F_STACK_SIZE, F_TLS, F_SET_TID, F_SET_TID_SIZE, F_CGROUP, F_TAIL };

TEST_F(cred_env, clone3_checks_the_record_in_order_and_reads_a_short_one_as_zero_filled)
{
    as_process1([] {
        int ids[1] = {300};
        void *uids = test_user::place(ids, sizeof(ids));
        const u64 set_tid_at = uaddr(uids);
        // A field past the given size must not be read: with size 64 the set_tid_size of 5 at byte
        // 72 goes unnoticed. In the refused 96-byte record, 0x100 in the tail sets byte 89. A
        // stack is passed on as its top: 0x10000000 plus 0x1000 gives 0x10001000, and a top of
        // exactly 0xafc00000 is still allowed.
        struct {
            const char *what;
            size_t size;
            std::vector<std::pair<int, unsigned long long>> fields;
            long err;
            unsigned long stack; // the stack passed on, when accepted
        } cases[] = {
            {"size 63", 63, {}, -EINVAL, 0},
            {"size 64", 64, {}, 0, 0},
            {"size 64 reads no set_tid_size", 64, {{F_SET_TID_SIZE, 5}}, 0, 0},
            {"size 80", 80, {}, 0, 0},
            {"size 88", 88, {}, 0, 0},
            {"size 96 with a zero tail", 96, {}, 0, 0},
            {"size 96 with a byte set in 88..95", 96, {{F_TAIL, 0x100}}, -E2BIG, 0},
            {"size 4097", 4097, {}, -E2BIG, 0},
            {"set_tid_size 33", 88, {{F_SET_TID, set_tid_at}, {F_SET_TID_SIZE, 33}}, -EINVAL, 0},
            {"set_tid without a size", 88, {{F_SET_TID, set_tid_at}}, -EINVAL, 0},
            {"a size without set_tid", 88, {{F_SET_TID_SIZE, 1}}, -EINVAL, 0},
            {"set_tid unreadable", 88, {{F_SET_TID, 0xafc00000}, {F_SET_TID_SIZE, 1}}, -EFAULT, 0},
            {"exit signal 256", 88, {{F_EXIT, 256}}, -EINVAL, 0},
            {"exit signal 255 passes this check", 88, {{F_EXIT, 255}}, 0, 0},
            {"a cgroup above 2147483647", 88, {{F_FLAGS, CLONE_IN_CGROUP}, {F_CGROUP, 0x80000000}}, -EINVAL, 0},
            {"a cgroup in a record of 80 bytes", 80, {{F_FLAGS, CLONE_IN_CGROUP}}, -EINVAL, 0},
            {"bit 38", 88, {{F_FLAGS, u64(1) << 38}}, -EINVAL, 0},
            {"bit 0x01", 88, {{F_FLAGS, 0x01}}, -EINVAL, 0},
            {"bit 0x40", 88, {{F_FLAGS, 0x40}}, -EINVAL, 0},
            {"CLONE_LEGACY_DETACH", 88, {{F_FLAGS, CLONE_LEGACY_DETACH}}, -EINVAL, 0},
            {"a reset with shared handlers", 88, {{F_FLAGS, CLONE_RESET_SIGHAND | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM}}, -EINVAL, 0},
            {"an exit signal with CLONE_SAME_PARENT", 88, {{F_FLAGS, CLONE_SAME_PARENT}, {F_EXIT, SIGCHLD}}, -EINVAL, 0},
            {"an exit signal for a thread", 88,
             {{F_FLAGS, CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM}, {F_EXIT, SIGCHLD}}, -EINVAL, 0},
            {"no stack, no size", 88, {}, 0, 0},
            {"a size without a stack", 88, {{F_STACK_SIZE, 4096}}, -EINVAL, 0},
            {"a stack without a size", 88, {{F_STACK, 0x10000000}}, -EINVAL, 0},
            {"a stack passes its top on", 88, {{F_STACK, 0x10000000}, {F_STACK_SIZE, 0x1000}}, 0, 0x10001000},
            {"a stack ending at the end of user space", 88, {{F_STACK, 0xafbff000}, {F_STACK_SIZE, 0x1000}}, 0, 0xafc00000},
            {"a stack past the end of user space", 88, {{F_STACK, 0xafbff000}, {F_STACK_SIZE, 0x2000}}, -EINVAL, 0},
            {"a size above the end of user space", 88, {{F_STACK, 0x1000}, {F_STACK_SIZE, 0xafc00001}}, -EINVAL, 0},
        };
        for (auto &c : cases) {
            record r;
            // tls is the eighth word, the last one inside the smallest record of 64 bytes, so
            // finding it in args shows that a short record was read to its end.
            r.w[F_TLS] = 0x1234;
            for (auto [f, v] : c.fields)
                r.w[f] = v;
            // At least the 96 bytes of the record, and more for the case of 4097; what lies beyond
            // the record stays zero.
            std::vector<u8> bytes(c.size > sizeof(r) ? c.size : sizeof(r), 0);
            std::memcpy(bytes.data(), &r, sizeof(r));
            // Places c.size bytes but at most 4096: the case of 4097 has to fail on its size,
            // before its missing last byte could fault.
            void *u = test_user::place(bytes.data(), c.size > 4096 ? 4096 : c.size);
            kargs args{};
            // Room for 32 ids; the refused set_tid_size of 33 would run one past the end.
            int set_tid[32] = {};
            EXPECT_EQ(copy_clone_args_from_user(&args, set_tid, u, c.size), c.err) << c.what;
            if (c.err)
                continue;
            EXPECT_EQ(args.stack, c.stack) << c.what;
            EXPECT_EQ(args.tls, 0x1234u) << c.what;
            EXPECT_EQ(args.set_tid_size, 0) << c.what;
            // No id was asked for, so the pointer stays null and does not point at the empty local
            // array.
            EXPECT_EQ(args.set_tid, nullptr) << c.what;
        }
        // The requested ids are copied into the caller's array.
        record r;
        r.w[F_SET_TID] = set_tid_at;
        r.w[F_SET_TID_SIZE] = 1;
        kargs args{};
        int set_tid[32] = {};
        EXPECT_EQ(copy_clone_args_from_user(&args, set_tid, test_user::place(&r, 88), 88), 0);
        EXPECT_EQ(args.set_tid, set_tid);
        EXPECT_EQ(args.set_tid_size, 1);
        EXPECT_EQ(set_tid[0], 300);
    });
}

TEST_F(cred_env, the_five_calls_refuse_bad_input_and_leave_the_caller_unchanged)
{
    as_process1([] {
        const int threads = nr_threads, processes = process_count;
        const unsigned long forks = total_forks;
        record r;
        // 65 passes the record check, which refuses from 256 on, and is turned down later because
        // it is above 64. The same record thus shows a late refusal and, with size 0, an early
        // one.
        r.w[F_EXIT] = 65;
        void *exit65 = test_user::place(&r, 88);
        int *tid_before = current->clear_child_tid;
        // The calls run while the table is being filled, in the order written; the loop below
        // compares results already obtained.
        struct {
            const char *what;
            long got, err;
        } cases[] = {
            {"clone3 at the end of user space", sys_clone3(reinterpret_cast<void *>(0xafc00000), 88), -EFAULT},
            {"clone3 from an unmapped page", sys_clone3(test_user::unmapped(), 64), -EFAULT},
            {"clone3 of size 0", sys_clone3(exit65, 0), -EINVAL},
            {"clone3 with exit signal 65", sys_clone3(exit65, 88), -EINVAL},
            {"clone with a pidfd and a parent tid", sys_clone(CLONE_MAKE_PIDFD | CLONE_STORE_PARENT_TID, 0, nullptr, 0, nullptr), -EINVAL},
            {"clone with a thread and no handlers", sys_clone(CLONE_SAME_GROUP | CLONE_SHARE_VM, 0, nullptr, 0, nullptr), -EINVAL},
        };
        for (auto &c : cases)
            EXPECT_EQ(c.got, c.err) << c.what;
        // fork and vfork take no arguments; what they refuse is the thread limit, for root too.
        const int saved_max = max_threads;
        // With the limit set to the number of threads that exist, one more is too many.
        max_threads = nr_threads;
        EXPECT_EQ(sys_fork(), -EAGAIN);
        EXPECT_EQ(sys_vfork(), -EAGAIN);
        max_threads = saved_max;
        EXPECT_EQ(nr_threads, threads);
        EXPECT_EQ(process_count, processes);
        EXPECT_EQ(total_forks, forks);
        // set_tid_address keeps the address and answers with the caller's pid.
        EXPECT_EQ(sys_set_tid_address(reinterpret_cast<int *>(0x10000000)), long(current->pid));
        EXPECT_EQ(current->clear_child_tid, reinterpret_cast<int *>(0x10000000));
        // Puts the saved address back, so that the made-up one does not stay with the task.
        current->clear_child_tid = tid_before;
    });
}

// ---- copy_process's checks ---------------------------------------------------------------------

TEST_F(cred_env, copy_process_refuses_the_flag_combinations_before_making_anything)
{
    as_process1([] {
        // The smallest set that makes a valid thread. Cases built on it are refused for the flags
        // they add, not for a missing one.
        constexpr u64 THREAD = CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM;
        // Two of the checks look at the caller's own signal record, so the cases set its flags and
        // reaper_bits for the moment; the saved values go back after the loop.
        signal_cache *sig = current->signal;
        const unsigned saved_flags = sig->flags;
        const u32 saved_bits = sig->reaper_bits;
        // The leading number groups the cases by check. Group 8 shows kill on close needing
        // auto-reap, a pidfd, and either CAP_SYS_ADMIN or no-new-privileges; the missing right
        // gives -EPERM, the one case here that is not -EINVAL.
        struct {
            const char *what;
            u64 flags;
            int exit_signal;
            unsigned sig_flags;
            u32 reaper_bits;
            bool unprivileged;
            long err;
        } cases[] = {
            {"1: new mount namespace, shared fs", CLONE_NEW_MNT_NS | CLONE_SHARE_FS, 0, 0, 0, false, -EINVAL},
            {"1: new user namespace, shared fs", CLONE_NEW_USER_NS | CLONE_SHARE_FS, 0, 0, 0, false, -EINVAL},
            {"2: a thread without shared handlers", CLONE_SAME_GROUP | CLONE_SHARE_VM, 0, 0, 0, false, -EINVAL},
            {"2: shared handlers without the address space", CLONE_SHARE_SIGHAND, 0, 0, 0, false, -EINVAL},
            {"3: a sibling of a namespace's init", CLONE_SAME_PARENT, 0, SIGREC_UNKILLABLE, 0, false, -EINVAL},
            {"4: a thread in a new user namespace", THREAD | CLONE_NEW_USER_NS, 0, 0, 0, false, -EINVAL},
            {"4: a thread in a new pid namespace", THREAD | CLONE_NEW_PID_NS, 0, 0, 0, false, -EINVAL},
            {"5: a pidfd and a detach", CLONE_MAKE_PIDFD | CLONE_LEGACY_DETACH, 0, 0, 0, false, -EINVAL},
            {"6: an auto-reaped thread", THREAD | CLONE_AUTO_REAP, 0, 0, 0, false, -EINVAL},
            {"6: an auto-reaped sibling", CLONE_AUTO_REAP | CLONE_SAME_PARENT, 0, 0, 0, false, -EINVAL},
            {"6: auto-reaped with an exit signal", CLONE_AUTO_REAP, SIGCHLD, 0, 0, false, -EINVAL},
            {"6: a sibling of an auto-reaped process", CLONE_SAME_PARENT, 0, 0, SIGREC_AUTO_REAP, false, -EINVAL},
            {"7: no new privileges for a thread", THREAD | CLONE_SET_NNP, 0, 0, 0, false, -EINVAL},
            {"8: kill on close without auto-reap", CLONE_PIDFD_KILL | CLONE_MAKE_PIDFD, 0, 0, 0, false, -EINVAL},
            {"8: kill on close without a pidfd", CLONE_PIDFD_KILL | CLONE_AUTO_REAP, 0, 0, 0, false, -EINVAL},
            {"8: kill on close for a thread", THREAD | CLONE_PIDFD_KILL | CLONE_AUTO_REAP | CLONE_MAKE_PIDFD, 0, 0, 0,
             false, -EINVAL},
            {"8: kill on close without CAP_SYS_ADMIN or no-new-privileges",
             CLONE_PIDFD_KILL | CLONE_AUTO_REAP | CLONE_MAKE_PIDFD, 0, 0, 0, true, -EPERM},
            {"kernel_clone: an exit signal above 64", 0, 65, 0, 0, false, -EINVAL},
            {"kernel_clone: a negative exit signal", 0, -1, 0, 0, false, -EINVAL},
        };
        // Taken before the loop and compared after it: a refused request must not have changed a
        // count, used up a pid, kept a process charge or left memory allocated.
        const int threads = nr_threads, processes = process_count;
        const unsigned long forks = total_forks;
        const unsigned allocated = init_pid_ns.pid_allocated;
        const long charged = get_rlimit_value(current_cred()->ucounts, UCOUNT_RLIMIT_NPROC);
        const long kmalloced = settled_kmalloc();
        for (auto &c : cases) {
            sig->flags = c.sig_flags;
            sig->reaper_bits = c.reaper_bits;
            if (c.unprivileged)
                commit_changed([](cred *n) { n->cap_effective &= ~(u64(1) << CAP_SYS_ADMIN); });
            kargs a = thread_request(c.flags, c.exit_signal);
            EXPECT_EQ(kernel_clone(&a), c.err) << c.what;
            // Done in each round, also where nothing was dropped, so that the reduced capability
            // set of one case cannot reach the next.
            restore_init_creds();
        }
        sig->flags = saved_flags;
        sig->reaper_bits = saved_bits;
        EXPECT_EQ(nr_threads, threads);
        EXPECT_EQ(process_count, processes);
        EXPECT_EQ(total_forks, forks);
        EXPECT_EQ(init_pid_ns.pid_allocated, allocated);
        EXPECT_EQ(get_rlimit_value(current_cred()->ucounts, UCOUNT_RLIMIT_NPROC), charged);
        EXPECT_EQ(settled_kmalloc(), kmalloced);

        // 8: with no-new-privileges the right is not needed: the request gets as far as the
        // pidfd, whose address 0 faults.  After a first such request has filled the caches, a
        // second leaves nothing behind (its pidfd is closed at the return to user space).
        const long charged_before = get_rlimit_value(current_cred()->ucounts, UCOUNT_RLIMIT_NPROC);
        long kmalloced_before = 0;
        for (int i = 0; i < 2; i++) {
            commit_changed([](cred *n) { n->cap_effective &= ~(u64(1) << CAP_SYS_ADMIN); });
            // Adds CLONE_SET_NNP to the flags that gave -EPERM above. The pidfd address stays 0,
            // so -EFAULT shows that the request got past the check on the right.
            kargs a = thread_request(CLONE_PIDFD_KILL | CLONE_AUTO_REAP | CLONE_MAKE_PIDFD | CLONE_SET_NNP, 0);
            EXPECT_EQ(kernel_clone(&a), -EFAULT);
            restore_init_creds();
            // Completes the deferred close of the pidfd's file now; its memory could otherwise
            // still count as in use when measured.
            task_work_run();
            flush_delayed_fput();
            if (i == 0)
                kmalloced_before = settled_kmalloc();
        }
        EXPECT_EQ(settled_kmalloc(), kmalloced_before);
        EXPECT_EQ(nr_threads, threads);
        EXPECT_EQ(process_count, processes);
        EXPECT_EQ(get_rlimit_value(current_cred()->ucounts, UCOUNT_RLIMIT_NPROC), charged_before);
    });
}

TEST(fork_limits, the_thread_limit_is_the_memory_of_eight_stacks_per_thread_within_its_bounds)
{
    // One thread per 16 pages: 336 / 16 is 21, 320 / 16 is 20, and a smaller result is raised to
    // 20. 2^40 / 16 is 2^36, cut to 1073741823, and the largest 64-bit count must give the same
    // cap without overflowing on the way.
    struct {
        u64 pages;
        int threads;
    } cases[] = {
        {0, 20}, {320, 20}, {336, 21}, {16000, 1000}, {u64(1) << 40, 1073741823}, {~u64(0), 1073741823},
    };
    for (auto &c : cases)
        EXPECT_EQ(calc_max_threads(c.pages), c.threads) << c.pages;
}

TEST_F(cred_env, threads_max_takes_1_to_1073741823)
{
    // Stops the test unless there is exactly one entry, since the next line indexes the table.
    ASSERT_EQ(fork_sysctl_table_size, 1u);
    const ctl_table *t = &fork_sysctl_table[0];
    EXPECT_STREQ(t->procname, "threads-max");
    EXPECT_EQ(t->mode, 0644);
    const int saved = max_threads;
    // value is the limit expected after the write. The rows build on each other: a refused write
    // leaves the value of the last accepted one, so 0, 1073741824 and -5 all expect 1073741823.
    struct {
        const char *text;
        int ret, value;
    } cases[] = {
        {"1", 0, 1}, {"1073741823", 0, 1073741823}, {"0", -EINVAL, 1073741823}, {"1073741824", -EINVAL, 1073741823},
        {"-5", -EINVAL, 1073741823}, {"500", 0, 500},
    };
    for (auto &c : cases) {
        // The handler takes a writable buffer, so the text is copied out of the constant first.
        // len and pos go in by address and are therefore set anew in each round.
        char buf[32];
        std::snprintf(buf, sizeof(buf), "%s", c.text);
        size_t len = std::strlen(buf);
        loff_t pos = 0;
        EXPECT_EQ(t->proc_handler(t, 1, buf, &len, &pos), c.ret) << c.text;
        EXPECT_EQ(max_threads, c.value) << c.text;
    }
    max_threads = saved;
}

TEST_F(cred_env, at_the_thread_limit_every_fork_fails_with_eagain_also_for_root)
{
    as_process1([] {
        const int saved = max_threads;
        max_threads = nr_threads;
        kargs a = thread_request(CLONE_SHARE_FS | CLONE_SHARE_FILES);
        EXPECT_EQ(kernel_clone(&a), -EAGAIN);
        max_threads = saved;
        // Over the process-count limit only root and the capable may fork.
        rlimit &lim = current->signal->rlim[RLIMIT_NPROC];
        // A copy, because lim is a reference into the signal record and is about to be set to 0, a
        // limit that the caller alone already exceeds.
        const rlimit saved_lim = lim;
        lim.rlim_cur = 0;
        commit_changed([](cred *n) {
            // Being root or holding a capability would pass the limit, so the caller becomes user
            // 1000 here and also gives up CAP_SYS_ADMIN and CAP_SYS_RESOURCE below.
            free_uid(n->user);
            n->user = alloc_uid(1000);
            n->uid = n->euid = n->suid = n->fsuid = 1000;
            EXPECT_EQ(set_cred_ucounts(n), 0);
            n->cap_effective &= ~(u64(1) << CAP_SYS_ADMIN | u64(1) << CAP_SYS_RESOURCE);
        });
        const unsigned before = current->flags;
        kargs b = thread_request(CLONE_SHARE_FS | CLONE_SHARE_FILES);
        EXPECT_EQ(kernel_clone(&b), -EAGAIN);
        EXPECT_EQ(current->flags, before);
        // Gives back one of the two capabilities while the user and the limit of 0 stay as they
        // are, so the fork that now succeeds does so because of this bit.
        commit_changed([](cred *n) { n->cap_effective |= u64(1) << CAP_SYS_RESOURCE; });
        kargs c = thread_request(CLONE_SHARE_FS | CLONE_SHARE_FILES);
        EXPECT_GT(kernel_clone(&c), 0) << "the resource capability passes the limit";
        lim = saved_lim;
        restore_init_creds();
        let_others_run();
    });
}

// A thread (same group, shared handlers and address space) gets exit signal -1 whatever was
// asked and its creator's parent; a process made with CLONE_SAME_PARENT is its creator's
// sibling and gets the group leader's exit signal, not the one asked for.
TEST_F(cred_env, threads_and_siblings_take_parent_and_exit_signal_from_the_creator)
{
    as_process1([] {
        // Filled by the creator task and read by process 1 after it has waited for that task. The
        // task function captures nothing, so the results go through a static, cleared first in
        // case the test is repeated.
        struct seen {
            int thread_signal = 0, sibling_signal = 0, leader_signal = 0;
            bool thread_parent_ok = false, sibling_parent_ok = false, thread_same_group = false;
            int thread_err = 0, sibling_err = 0, sibling_pid = 0;
        };
        static seen s;
        s = {};
        const int processes = process_count, threads = nr_threads;
        // With SIGCHLD at its default an ended child stays until it is waited for; were the signal
        // ignored, the children would be reaped on their own and the waits below would fail.
        kernel_sigaction(SIGCHLD, SIG_DFL);
        task_struct *creator = test_user_task(
            [](void *) -> int {
                // Unlike thread_request this leaves kthread unset, as the creator is a user task
                // and makes a thread and a sibling of its own kind.
                auto request = [](u64 flags, int sig) {
                    kargs a{};
                    a.flags = flags;
                    a.exit_signal = sig;
                    a.name = "fork-test";
                    a.thread_fn = exit_at_once;
                    return a;
                };
                kargs t = request(CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM, SIGUSR1);
                // copy_process returns the new task before it has been started, so its fields can
                // be read here without racing its exit; wake_up_new_task then sets it going.
                task_struct *th = copy_process(nullptr, 0, -1, &t);
                if (IS_ERR(th)) {
                    s.thread_err = int(PTR_ERR(th));
                } else {
                    s.thread_signal = th->exit_signal;
                    s.thread_parent_ok = th->real_parent == current->real_parent;
                    s.thread_same_group = th->group_leader == current->group_leader;
                    wake_up_new_task(th);
                }
                kargs p = request(CLONE_SAME_PARENT, SIGUSR1);
                task_struct *sib = copy_process(nullptr, 0, -1, &p);
                if (IS_ERR(sib)) {
                    s.sibling_err = int(PTR_ERR(sib));
                } else {
                    s.sibling_signal = sib->exit_signal;
                    s.leader_signal = current->group_leader->exit_signal;
                    s.sibling_parent_ok = sib->real_parent == current->real_parent;
                    // Noted before the wake-up, since process 1 needs the pid later to reap the
                    // sibling.
                    s.sibling_pid = sib->pid;
                    wake_up_new_task(sib);
                }
                do_exit(0);
            },
            nullptr, "fork-creator");
        ASSERT_NE(creator, nullptr);
        int creator_pid = creator->pid;
        // The creator is a child of process 1. Once this returns the creator has ended, so s is
        // complete and can be read.
        EXPECT_EQ(kernel_wait4(creator_pid, nullptr, 0, nullptr), creator_pid);
        put_task_struct(creator);
        EXPECT_EQ(s.thread_err, 0);
        EXPECT_EQ(s.thread_signal, -1);
        EXPECT_TRUE(s.thread_parent_ok);
        EXPECT_TRUE(s.thread_same_group);
        EXPECT_EQ(s.sibling_err, 0);
        EXPECT_EQ(s.leader_signal, SIGCHLD);
        EXPECT_EQ(s.sibling_signal, SIGCHLD);
        EXPECT_TRUE(s.sibling_parent_ok);
        // The sibling has the creator's parent, so process 1 is the one to reap it. Without this
        // condition, a pid of 0 from a failed copy would make the wait ask for any child in the
        // process group.
        if (s.sibling_pid > 0)
            EXPECT_EQ(kernel_wait4(s.sibling_pid, nullptr, 0, nullptr), s.sibling_pid);
        let_others_run();
        EXPECT_EQ(process_count, processes);
        EXPECT_EQ(nr_threads, threads);
    });
}

// ---- failure at every step --------------------------------------------------------------------

std::vector<std::string> steps_seen;
// While this is null no step fails, but the steps are still recorded. The tests clear it right
// after the fork that is to fail, so that forks made while settling or measuring go through.
const char *fail_step = nullptr;
int fail_error = 0;

// Called with the name of a step; the result is the error to inject, or 0 to go on. A step is
// matched by its text, and it fails again on later forks until fail_step is cleared.
int fork_fault(const char *step)
{
    steps_seen.push_back(step);
    return fail_step && !std::strcmp(step, fail_step) ? fail_error : 0;
}

// A snapshot of what a fork counts up: a leaked task, pid, process charge, credential or proxy
// reference, stack or allocation shows as a difference between two of them. Both must be taken by
// the same task, as some fields come from current.
struct fork_state {
    int threads, processes;
    unsigned long forks;
    unsigned pids, current_flags, proxy_count;
    long nproc, cred_usage, stack_kb, kmalloced;

    static fork_state now()
    {
        fork_state s;
        s.kmalloced = settled_kmalloc();
        s.threads = nr_threads;
        s.processes = process_count;
        s.forks = total_forks;
        s.pids = init_pid_ns.pid_allocated;
        s.current_flags = current->flags;
        s.proxy_count = refcount_read(&current->nsproxy->count);
        s.nproc = get_rlimit_value(current_cred()->ucounts, UCOUNT_RLIMIT_NPROC);
        s.cred_usage = atomic_long_read(&current_cred()->usage);
        s.stack_kb = long(global_node_page_state(NR_KERNEL_STACK_KB));
        return s;
    }
    void expect_same(const fork_state &o, const char *what) const
    {
        EXPECT_EQ(threads, o.threads) << what;
        EXPECT_EQ(processes, o.processes) << what;
        EXPECT_EQ(forks, o.forks) << what;
        EXPECT_EQ(pids, o.pids) << what;
        // This one flag is masked on both sides, so a fork attempt may change it on its caller;
        // the caller's other flags must come back as they were.
        EXPECT_EQ(current_flags & ~PF_NPROC_EXCEEDED, o.current_flags & ~PF_NPROC_EXCEEDED) << what;
        EXPECT_EQ(proxy_count, o.proxy_count) << what;
        EXPECT_EQ(nproc, o.nproc) << what;
        EXPECT_EQ(cred_usage, o.cred_usage) << what;
        EXPECT_EQ(stack_kb, o.stack_kb) << what;
        EXPECT_EQ(kmalloced, o.kmalloced) << what;
    }
};

TEST_F(cred_env, a_fork_failing_at_any_step_returns_its_error_and_leaves_nothing_behind)
{
    as_process1([] {
        // err is what the caller sees. It is the injected error passed through, except at the
        // kthread step, where -ENOMEM becomes -EAGAIN. The varied codes, such as -ENOSPC and
        // -EBUSY, show that no fixed error takes their place on the way.
        struct {
            const char *step;
            int injected, err;
        } cases[] = {
            {"task_struct", -ENOMEM, -ENOMEM}, {"stack", -ENOMEM, -ENOMEM},
            {"user_cpus", -ENOMEM, -ENOMEM},   {"copy_creds", -ENOMEM, -ENOMEM},
            {"kthread", -ENOMEM, -EAGAIN},     {"sched_fork", -EINVAL, -EINVAL},
            {"sighand", -ENOMEM, -ENOMEM},     {"signal", -ENOMEM, -ENOMEM},
            {"copy_namespaces", -ENOSPC, -ENOSPC}, {"copy_thread", -ENOMEM, -ENOMEM},
            {"alloc_pid", -EAGAIN, -EAGAIN},   {"sched_cgroup_fork", -EBUSY, -EBUSY},
        };
        hosted_fork_fault_hook = fork_fault;
        // Every step is passed by a fork that succeeds.
        free_vm_stack_cache(0);
        steps_seen.clear();
        // A fork that goes all the way records the names of its steps. A name in the table that
        // the fork does not pass is then reported as such, and not just as a wrong result.
        EXPECT_GT(kernel_thread(exit_at_once, nullptr, "fork-test", CLONE_SHARE_FS | CLONE_SHARE_FILES), 0);
        std::set<std::string> seen(steps_seen.begin(), steps_seen.end());
        for (auto &c : cases)
            EXPECT_TRUE(seen.count(c.step)) << c.step << " is not a step of the fork";
        let_others_run();
        for (auto &c : cases) {
            // Emptied before and after the attempt, so that the fork has to allocate a stack of
            // its own and a cached one does not weigh in the figures compared.
            free_vm_stack_cache(0);
            fork_state before = fork_state::now();
            fail_step = c.step;
            fail_error = c.injected;
            EXPECT_EQ(kernel_thread(exit_at_once, nullptr, "fork-test", CLONE_SHARE_FS | CLONE_SHARE_FILES), c.err)
                << c.step;
            fail_step = nullptr;
            free_vm_stack_cache(0);
            fork_state::now().expect_same(before, c.step);
        }
        hosted_fork_fault_hook = nullptr;
    });
}

// A process fork (no shared address space) from a task whose address space has areas with
// touched pages: a failure at any of the address-space steps (the record, its directory, its
// MMU context, the copy of the areas) gives -ENOMEM, leaves nothing behind and leaves the
// parent's areas and pages as they were.
// A stack counts while its task is in use: 8 KiB from a successful fork until the task's exit,
// whether or not it has been reaped yet.
TEST_F(cred_env, the_kernel_stack_figure_follows_forks_exits_and_reaps)
{
    as_process1([] {
        auto stack_kb = [] { return long(global_node_page_state(NR_KERNEL_STACK_KB)); };
        kernel_sigaction(SIGCHLD, SIG_DFL);
        const long at_start = stack_kb();
        // Static because the task function captures nothing. It is set up before the child that
        // waits on it exists.
        static completion go;
        init_completion(&go);
        // The child blocks until it is released, so the figure can be read while its stack is
        // surely in use.
        task_struct *child = test_user_task(
            [](void *) -> int {
                wait_for_completion(&go);
                do_exit(0);
            },
            nullptr, "stack-count");
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(stack_kb(), at_start + 8) << "while the child lives";
        int pid = child->pid;
        complete(&go);
        let_others_run();
        // The reference from test_user_task keeps the record readable here, although the task has
        // ended, and is held until put_task_struct after the reap.
        EXPECT_EQ(child->exit_state, EXIT_ZOMBIE);
        EXPECT_EQ(stack_kb(), at_start) << "after the exit, before the reap";
        EXPECT_EQ(kernel_wait4(pid, nullptr, 0, nullptr), pid);
        put_task_struct(child);
        let_others_run();
        EXPECT_EQ(stack_kb(), at_start) << "after the reap";
        // Many short-lived processes leave nothing counted.
        for (int i = 0; i < 50; i++) {
            // A stack left counted at each exit would add up to 50 times 8, or 400 KiB.
            task_struct *t = test_user_task([](void *) -> int { do_exit(0); }, nullptr, "stack-count");
            ASSERT_NE(t, nullptr);
            int p = t->pid;
            EXPECT_EQ(kernel_wait4(p, nullptr, 0, nullptr), p);
            put_task_struct(t);
        }
        let_others_run();
        EXPECT_EQ(stack_kb(), at_start) << "after 50 processes";
    });
}

TEST_F(cred_env, a_process_fork_failing_at_an_address_space_step_leaves_the_parent_whole)
{
    as_process1([] {
        user_mm u;
        u.use();
        // Four areas of two pages, from 0x10000000 in steps of 0x01000000, with the first page of
        // each written to. That gives the map_count of 4 and the 4 anonymous pages checked below,
        // out of 8 pages mapped.
        for (int i = 0; i < 4; i++) {
            unsigned long a = 0x10000000 + i * 0x01000000ul;
            ASSERT_EQ(vm_mmap_pgoff(nullptr, a, 0x2000, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0), a);
            ASSERT_EQ(u.fault(a, FAULT_REQ_DEFAULT | FAULT_REQ_USER | FAULT_REQ_WRITE), 0u);
        }
        const char *points[] = {"mm", "pgd", "context", "dup_mmap"};
        hosted_fork_fault_hook = fork_fault;
        steps_seen.clear();
        fail_step = "copy_thread"; // past every address-space step
        fail_error = -ENOMEM;
        // This first fork fails late on purpose: it lists the steps a process fork passes without
        // leaving a child to reap.
        EXPECT_EQ(sys_fork(), -ENOMEM);
        std::set<std::string> seen(steps_seen.begin(), steps_seen.end());
        for (const char *p : points)
            EXPECT_TRUE(seen.count(p)) << p << " is not a step of a process fork";
        fail_step = nullptr;
        let_others_run();
        for (const char *p : points) {
            // Clears out cached stacks and, with the barrier, frees still waiting for a grace
            // period, so that leftovers of an earlier round cannot lower the figures between the
            // two snapshots.
            free_vm_stack_cache(0);
            rcu_barrier();
            fork_state before = fork_state::now();
            long pages = test_kernel::pages_in_use();
            fail_step = p;
            EXPECT_EQ(sys_fork(), -ENOMEM) << p;
            fail_step = nullptr;
            free_vm_stack_cache(0);
            rcu_barrier();
            let_others_run();
            fork_state::now().expect_same(before, p);
            EXPECT_EQ(test_kernel::pages_in_use(), pages) << p;
            EXPECT_EQ(u.mm.map_count, 4) << p;
            EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 4) << p;
            // A user count of 1 shows that the failed child kept no hold on the parent's address
            // space.
            EXPECT_EQ(atomic_read(&u.mm.mm_users), 1) << p;
        }
        // vfork shares the address space: none of these steps is taken.
        steps_seen.clear();
        fail_step = "copy_thread";
        // Made to fail at copy_thread as well, so the recorded list reaches as far as in the fork
        // above and there is no child to wait for.
        EXPECT_EQ(sys_vfork(), -ENOMEM);
        for (const char *p : points)
            EXPECT_FALSE(std::count(steps_seen.begin(), steps_seen.end(), std::string(p))) << p;
        hosted_fork_fault_hook = nullptr;
    });
}

// ---- kernel stacks ----------------------------------------------------------------------------------

TEST_F(cred_env, freed_stacks_fill_slot_0_first_and_a_third_goes_after_a_grace_period)
{
    as_process1([] {
        free_vm_stack_cache(0);
        ASSERT_EQ(thread_stack_cache_slot(0), nullptr);
        ASSERT_EQ(thread_stack_cache_slot(1), nullptr);
        task_struct *t[3];
        void *stacks[3];
        // The stack addresses are noted at creation, since the task records are given up before
        // the cache is examined.
        for (int i = 0; i < 3; i++) {
            t[i] = test_kthread(exit_at_once, nullptr, true);
            ASSERT_NE(t[i], nullptr);
            stacks[i] = t[i]->stack;
        }
        let_others_run();
        for (task_struct *p : t) {
            EXPECT_TRUE(test_kthread_ended(p));
            put_task_struct(p);
        }
        void *slot0 = thread_stack_cache_slot(0), *slot1 = thread_stack_cache_slot(1);
        ASSERT_NE(slot0, nullptr);
        ASSERT_NE(slot1, nullptr);
        // Starts with the three stacks and loses the two found in the slots; the one left over is
        // the stack that did not fit into the cache.
        std::set<void *> all(stacks, stacks + 3);
        EXPECT_TRUE(all.count(slot0) && all.count(slot1) && slot0 != slot1);
        all.erase(slot0);
        all.erase(slot1);
        rcu_barrier();
        let_others_run(); // the free, deferred from the callback to a worker
        EXPECT_EQ(find_vm_area(*all.begin()), nullptr) << "the third stack is freed after its grace period";

        // A new task takes slot 0's stack, zeroed but for the end marker in its lowest word.
        std::memset(static_cast<u8 *>(slot0) + 64, 0xa5, 64);
        // Created without being started, so that the stack can be examined before the thread runs
        // on it.
        task_struct *n = test_kthread(exit_at_once, nullptr, false);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->stack, slot0);
        EXPECT_EQ(thread_stack_cache_slot(0), nullptr);
        EXPECT_EQ(thread_stack_cache_slot(1), slot1);
        EXPECT_EQ(*static_cast<u32 *>(n->stack), 0x57ac6e9du);
        const u32 *words = static_cast<const u32 *>(n->stack);
        // Bytes 64 to 127, words 16 to 31, were filled with 0xa5 while the stack lay in the cache,
        // so zeros here show that it was cleared on reuse. Word 0 is left out because it holds the
        // marker.
        for (int i = 1; i < 64; i++)
            EXPECT_EQ(words[i], 0u) << "word " << i;
        EXPECT_EQ(atomic_read(&n->stack_refcount), 1);
        wake_up_new_task(n);
        let_others_run();
        put_task_struct(n);
        // The hot-unplug step empties the cache.
        free_vm_stack_cache(0);
        EXPECT_EQ(thread_stack_cache_slot(0), nullptr);
        EXPECT_EQ(thread_stack_cache_slot(1), nullptr);
    });
}

// ---- address spaces --------------------------------------------------------------------------------

TEST_F(cred_env, a_new_address_space_takes_its_flags_from_the_current_one)
{
    as_process1([] {
        // Process 1 has no address space at this point, so the defaults apply. The same record
        // then serves as the model for the cases, its flags overwritten in each round.
        mm_struct *none = mm_alloc();
        ASSERT_NE(none, nullptr);
        EXPECT_EQ(none->flags, 0xccu) << "no current address space: the default dump filter";
        EXPECT_EQ(none->def_flags, 0u);
        EXPECT_EQ(atomic_read(&none->mm_users), 1);
        EXPECT_EQ(atomic_read(&none->mm_count), 1);

        // Shows which bits pass to the copy: from all ones, 0xc18007ff remains. Bit 0x10000000 is
        // inherited on its own (third row) but dropped when 0x20000000 is set with it (fourth). Of
        // def_flags just 0x40000000 gets through.
        struct {
            unsigned long flags, def_flags, want_flags, want_def;
        } cases[] = {
            {0xcc, 0, 0xcc, 0},
            {0xffffffff, 0xffffffff, 0xc18007ff, 0x40000000},
            {0x10000000, 0x40000000, 0x10000000, 0x40000000},
            {0x30000001, 0x20000000, 0x00000001, 0},
            {0x0e7ff800, 0, 0, 0},
            {0x01800000, 0, 0x01800000, 0},
        };
        task_struct *me = current;
        for (auto &c : cases) {
            none->flags = c.flags;
            none->def_flags = c.def_flags;
            me->mm = none;
            mm_struct *copy = mm_alloc();
            // Taken back before the checks, so that a failing one does not leave process 1 with a
            // borrowed address space.
            me->mm = nullptr;
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(copy->flags, c.want_flags) << std::hex << c.flags;
            EXPECT_EQ(copy->def_flags, c.want_def) << std::hex << c.def_flags;
            mmput(copy);
        }
        mmput(none);
    });
}

TEST_F(cred_env, an_address_space_freed_with_pages_counted_logs_each_counter)
{
    // The line is provoked on purpose, so it is announced before the code that logs it runs.
    test_log::expect_report("BUG: Bad rss-counter state ");
    as_process1([] {
        mm_struct *mm = mm_alloc();
        ASSERT_NE(mm, nullptr);
        // Set by hand with no pages behind them. One counter is positive and one negative, since
        // either kind of leftover has to be reported; the file counter stays 0 and must not appear
        // in the log.
        mm->rss_stat[MM_ANONPAGES] = 3;
        mm->rss_stat[MM_SHMEMPAGES] = -1;
        // The address is printed hashed; the rest as it stands.
        auto line = [](const char *type, long val) {
            return " type:" + std::string(type) + " val:" + std::to_string(val) + " Comm:" + current->comm +
                   " Pid:" + std::to_string(current->pid);
        };
        // The name and pid come from current, the task that is about to drop the last reference
        // and so the one named in the log.
        const std::string anon = line("MM_ANONPAGES", 3), shmem = line("MM_SHMEMPAGES", -1);
        test_log::clear();
        mmput(mm);
        std::string log = test_log::plain();
        for (const std::string &want : {anon, shmem}) {
            // Finds the known tail, steps back to the start of that line and compares its first 30
            // characters, the length of the expected prefix. The hashed address between the two is
            // skipped.
            size_t at = log.find(want);
            ASSERT_NE(at, std::string::npos) << want << "\n" << log;
            size_t start = log.rfind('\n', at);
            // No newline before the match means that the line is the first in the log, so it
            // starts at 0.
            start = start == std::string::npos ? 0 : start + 1;
            EXPECT_EQ(log.compare(start, 30, "BUG: Bad rss-counter state mm:"), 0) << log;
        }
        EXPECT_EQ(log.find("MM_FILEPAGES"), std::string::npos) << log;
    });
}

TEST_F(cred_env, mm_access_grants_the_own_address_space_and_asks_the_trace_rules_for_another)
{
    as_process1([] {
        task_struct *me = current;
        EXPECT_EQ(PTR_ERR(mm_access(me, PTRACE_MODE_READ_FSCREDS)), -ESRCH) << "a kernel thread has none";

        mm_struct *mine = mm_alloc(), *theirs = mm_alloc();
        // Not started, so its record can be dressed up as another user's process while nothing
        // runs on it. All of that is undone before wake_up_new_task.
        task_struct *other = test_kthread(exit_at_once, nullptr, false);
        ASSERT_NE(other, nullptr);
        other->flags &= ~PF_KTHREAD;
        other->mm = theirs;
        me->flags &= ~PF_KTHREAD;
        me->mm = mine;
        // The other task belongs to another user.
        cred *n = prepare_creds();
        n->uid = n->euid = n->suid = n->fsuid = 2000;
        const cred *other_cred = other->real_cred;
        // Both pointers are set without references of their own. The test's single one on n must
        // outlast their use, so the old pointers go back before put_cred.
        other->real_cred = other->cred = n;
        // caps is what the caller holds. The own address space needs none, even for an attach.
        // Another user's can be read with CAP_SYS_ADMIN or with capability 38, but 38 does not
        // extend to an attach.
        struct {
            const char *what;
            task_struct *task;
            unsigned mode;
            kernel_cap_t caps;
            long err;
            mm_struct *mm;
        } cases[] = {
            {"the own address space", me, PTRACE_MODE_ATTACH_REALCREDS, 0, 0, mine},
            {"another's with every right", other, PTRACE_MODE_ATTACH_REALCREDS, CAP_FULL_SET, 0, theirs},
            {"another's without a right", other, PTRACE_MODE_READ_REALCREDS, 0, -EACCES, nullptr},
            {"another's read with CAP_SYS_ADMIN", other, PTRACE_MODE_READ_REALCREDS, u64(1) << CAP_SYS_ADMIN, 0, theirs},
            {"another's read with capability 38", other, PTRACE_MODE_READ_REALCREDS, u64(1) << 38, 0, theirs},
            {"another's attach with capability 38", other, PTRACE_MODE_ATTACH_REALCREDS, u64(1) << 38, -EACCES, nullptr},
        };
        for (auto &c : cases) {
            // Starts from the unprivileged form and then grants exactly the capabilities of the
            // case, in the effective and the permitted set alike.
            commit_changed([&](cred *m) {
                make_unprivileged(m);
                m->cap_effective = m->cap_permitted = c.caps;
            });
            // Success hands out one more use of the address space, given back by mmput below; a
            // refusal must leave the count alone.
            const int users = atomic_read(&c.task->mm->mm_users);
            mm_struct *got = mm_access(c.task, c.mode);
            restore_init_creds();
            if (c.err) {
                EXPECT_EQ(PTR_ERR(got), c.err) << c.what;
                EXPECT_EQ(atomic_read(&c.task->mm->mm_users), users) << c.what;
                continue;
            }
            EXPECT_EQ(got, c.mm) << c.what;
            EXPECT_EQ(atomic_read(&c.task->mm->mm_users), users + 1) << c.what;
            mmput(got);
        }
        // Undone before the thread runs: it has to exit as the kernel thread it was made as,
        // without the address space and credentials that the test releases itself.
        other->real_cred = other->cred = other_cred;
        put_cred(n);
        other->mm = nullptr;
        other->flags |= PF_KTHREAD;
        me->mm = nullptr;
        me->flags |= PF_KTHREAD;
        mmput(mine);
        mmput(theirs);
        wake_up_new_task(other);
        let_others_run();
        put_task_struct(other);
    });
}

// ---- the process tree -------------------------------------------------------------------------------

struct test_tree {
    // Owns the tasks, keyed by name. Names must differ, since a second task of the same name would
    // replace the first here and the first would not be freed.
    std::map<std::string, task_struct *> tasks;
    // Makes a zeroed record with just a name, a parent and list links. Children are appended at
    // the tail, so the walk meets them in the order they were added. A long name is cut, with the
    // last byte left as the terminator.
    task_struct *add(const char *name, task_struct *parent)
    {
        auto *t = static_cast<task_struct *>(kzalloc(sizeof(task_struct), GFP_KERNEL));
        std::strncpy(t->comm, name, sizeof(t->comm) - 1);
        INIT_LIST_HEAD(&t->children);
        INIT_LIST_HEAD(&t->sibling);
        t->real_parent = parent;
        if (parent)
            list_add_tail(&t->sibling, &parent->children);
        tasks[name] = t;
        return t;
    }
    // The records are freed without being unlinked, as the whole tree goes at once and no list is
    // walked after that.
    ~test_tree()
    {
        for (auto &[n, t] : tasks)
            kfree(t);
    }
};

// Handed to the walk as its data pointer: visit takes its answers from here and notes the order of
// its calls.
struct walk_plan {
    std::map<std::string, int> answers; // the visitor's answer by name (1 when not named)
    std::vector<std::string> visited;
};

// An answer above 0 descends into the task's children, 0 skips them and goes on with the next
// task, and a negative one ends the whole walk. Tasks are told apart by comm, so their names must
// fit into it uncut.
int visit(task_struct *t, void *data)
{
    auto *plan = static_cast<walk_plan *>(data);
    plan->visited.push_back(t->comm);
    auto it = plan->answers.find(t->comm);
    return it == plan->answers.end() ? 1 : it->second;
}

TEST_F(cred_env, walk_process_tree_goes_depth_first_and_obeys_the_visitor)
{
    test_tree tree;
    // top has the children a, b and c; a has a1 and a2, a2 has a2x, and b has b1. With a2 answered
    // 0, a2x is left out but the walk goes on to b.
    task_struct *top = tree.add("top", nullptr);
    task_struct *a = tree.add("a", top);
    tree.add("a1", a);
    task_struct *a2 = tree.add("a2", a);
    tree.add("a2x", a2);
    task_struct *b = tree.add("b", top);
    tree.add("b1", b);
    tree.add("c", top);
    using V = std::vector<std::string>;
    struct {
        const char *what;
        std::map<std::string, int> answers;
        V order;
    } cases[] = {
        {"every one descends", {}, V{"top", "a", "a1", "a2", "a2x", "b", "b1", "c"}},
        {"a is not descended", {{"a", 0}}, V{"top", "a", "b", "b1", "c"}},
        {"a2 is not descended", {{"a2", 0}}, V{"top", "a", "a1", "a2", "b", "b1", "c"}},
        {"the walk stops at b1", {{"b1", -1}}, V{"top", "a", "a1", "a2", "a2x", "b", "b1"}},
        {"the walk stops at a2x", {{"a2x", -5}}, V{"top", "a", "a1", "a2", "a2x"}},
        {"top is not descended", {{"top", 0}}, V{"top"}},
    };
    for (auto &c : cases) {
        walk_plan plan{c.answers, {}};
        walk_process_tree(top, visit, &plan);
        EXPECT_EQ(plan.visited, c.order) << c.what;
    }
    // A subtree: the walk never leaves it.
    walk_plan plan{{}, {}};
    // Starts at a task that has a parent and the siblings b and c, which must not be reached once
    // the last descendant of a is done.
    walk_process_tree(a, visit, &plan);
    EXPECT_EQ(plan.visited, (V{"a", "a1", "a2", "a2x"}));
}

// ---- namespaces ---------------------------------------------------------------------------------------

TEST_F(cred_env, the_initial_namespaces_are_static_and_new_ids_start_after_them)
{
    as_process1([] {
        const namespace_common *initial[] = {&init_uts_ns.ns, &init_ipc_ns.ns, &init_mnt_ns.ns, &init_pid_ns.ns,
                                             &init_net.ns,    &init_time_ns.ns, &init_cgroup_ns.ns, &init_user_ns.ns};
        // Sets, so that duplicates collapse and the order of the list above does not matter.
        std::set<unsigned long long> ids;
        std::set<u32> inums;
        for (const namespace_common *ns : initial) {
            EXPECT_TRUE(is_initial_namespace(ns));
            ids.insert(ns->ns_id);
            inums.insert(ns->inum);
        }
        EXPECT_EQ(ids, (std::set<unsigned long long>{1, 2, 3, 4, 5, 6, 7, 8}));
        // From 0xeffffff8 to 0xefffffff there are eight numbers, so with these two ends and eight
        // distinct entries the range has no gap.
        EXPECT_EQ(*inums.begin(), 0xeffffff8u);
        EXPECT_EQ(*inums.rbegin(), 0xefffffffu);
        EXPECT_EQ(inums.size(), 8u);
        namespace_common fresh{}, next{};
        const u64 first = __ns_tree_gen_id(&fresh, 0);
        // At least 9 and not exactly 9, since further ids may have been given out before; what is
        // fixed is that the next call yields the number after this one.
        EXPECT_GE(first, 9u);
        EXPECT_EQ(__ns_tree_gen_id(&next, 0), first + 1);

        // A clone without namespace flags shares the proxy; the namespaces' counts do not move.
        std::vector<unsigned> counts;
        for (const namespace_common *ns : initial)
            counts.push_back(refcount_read(&ns->count));
        nsproxy *proxy = current->nsproxy;
        const unsigned proxy_count = refcount_read(&proxy->count);
        // Held back from running so that its use of the proxy can be counted; the count falls
        // again once the thread has run and ended.
        task_struct *t = test_kthread(exit_at_once, nullptr, false);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->nsproxy, proxy);
        EXPECT_EQ(refcount_read(&proxy->count), proxy_count + 1);
        wake_up_new_task(t);
        let_others_run();
        put_task_struct(t);
        EXPECT_EQ(refcount_read(&proxy->count), proxy_count);
        EXPECT_EQ(refcount_read(&proxy->count), proxy_count);
        for (size_t i = 0; i < counts.size(); i++)
            EXPECT_EQ(refcount_read(&initial[i]->count), counts[i]) << i;
    });
}

TEST_F(cred_env, active_counts_follow_the_owner_chain)
{
    as_process1([] {
        user_namespace *outer = make_userns(&init_user_ns, 0);
        user_namespace *inner = make_userns(outer, 0);
        const int init_active = atomic_read(&init_user_ns.ns.active);
        // The step from 0 to 1, and back from 1 to 0, is what passes on to the owner: the first
        // get raises both, the second takes inner to 2 and leaves outer at 1, and outer falls to 0
        // with the last put of inner.
        struct {
            bool get;
            int inner, outer;
        } steps[] = {
            {true, 1, 1}, {true, 2, 1}, {false, 1, 1}, {false, 0, 0},
        };
        for (auto &s : steps) {
            if (s.get)
                __ns_ref_active_get(&inner->ns);
            else
                __ns_ref_active_put(&inner->ns);
            EXPECT_EQ(atomic_read(&inner->ns.active), s.inner);
            EXPECT_EQ(atomic_read(&outer->ns.active), s.outer);
            EXPECT_EQ(atomic_read(&init_user_ns.ns.active), init_active) << "the initial namespace is never counted";
        }
        // The outer one already active: the chain stops there.
        __ns_ref_active_get(&outer->ns);
        __ns_ref_active_get(&inner->ns);
        // One from the direct get and one because inner became active; the put of inner takes back
        // just its own.
        EXPECT_EQ(atomic_read(&outer->ns.active), 2);
        __ns_ref_active_put(&inner->ns);
        EXPECT_EQ(atomic_read(&outer->ns.active), 1);
        __ns_ref_active_put(&outer->ns);
        EXPECT_EQ(atomic_read(&outer->ns.active), 0);
        put_user_ns(inner);
        put_user_ns(outer);
    });
}

// ---- a vfork parent's wait, and group signals during a fork -------------------------------

// A child that runs until it is let go, then exits.
struct held_child {
    // The child publishes itself in task and then waits for go, which another task sets before
    // waking it. The record is shared through held and has to be reset before a new child is made.
    task_struct *task = nullptr;
    bool go = false;
};
held_child held;

[[noreturn]] int wait_until_let_go(void *)
{
    WRITE_ONCE(held.task, current);
    while (!READ_ONCE(held.go)) {
        // The state is set before go is looked at again. If the flag and the wake-up arrive in
        // between, the task is made runnable and does not stay asleep; with the look first, the
        // wake-up could be lost and the child would sleep on.
        set_current_state(TASK_INTERRUPTIBLE);
        if (!READ_ONCE(held.go))
            schedule();
        // Needed when the second look found go set, so that schedule was skipped with the sleeping
        // state still in place.
        __set_current_state(TASK_RUNNING);
    }
    do_exit(0);
}

kargs held_child_request(u64 flags)
{
    // SIGCHLD as the exit signal makes this an ordinary child, which a plain kernel_wait4 can
    // reap.
    kargs a = thread_request(flags | CLONE_SHARE_FS | CLONE_SHARE_FILES, SIGCHLD);
    a.thread_fn = wait_until_let_go;
    return a;
}

template <typename C> bool run_until(C cond)
{
    // Yields at most 100000 times, so a condition that does not come true ends as a failed
    // assertion instead of a hang. The condition is evaluated once more for the result and must
    // bear repeated calls.
    for (int i = 0; i < 100000 && !cond(); i++)
        yield();
    return cond();
}

struct vfork_parent {
    task_struct *task = nullptr;
    long result = 0;
    bool returned = false;
};
vfork_parent vparent;

[[noreturn]] int vfork_and_record(void *)
{
    WRITE_ONCE(vparent.task, current);
    // The child shares the address space, and the caller sleeps inside kernel_clone until the
    // child exits or the caller is killed.
    kargs a = held_child_request(CLONE_WAIT_VFORK | CLONE_SHARE_VM);
    vparent.result = kernel_clone(&a);
    // Set after result, so that process 1 finds the result in place once it sees this flag.
    WRITE_ONCE(vparent.returned, true);
    do_exit(0);
}

// A vfork parent waits until its child gives the address space up (here: exits); one killed
// while it waits returns at once with the child's pid, and the child no longer points at the
// completion on the parent's stack, so its exit touches nothing there.
TEST_F(cred_env, a_vfork_parent_waits_for_its_child_and_one_killed_while_waiting_returns_at_once)
{
    as_process1([] {
        // The first round lets the child go and sees the parent return after it; the second kills
        // the parent first and releases the child later.
        for (bool kill : {false, true}) {
            held = {};
            vparent = {};
            ASSERT_GT(kernel_thread(vfork_and_record, nullptr, "vfork-parent", CLONE_SHARE_FS | CLONE_SHARE_FILES), 0);
            ASSERT_TRUE(run_until([] { return READ_ONCE(held.task) && READ_ONCE(vparent.task); })) << kill;
            // Gives the parent a chance to return too early before the next line checks that it
            // has not.
            let_others_run();
            EXPECT_FALSE(READ_ONCE(vparent.returned)) << "the parent waits for its child";
            EXPECT_NE(held.task->vfork_done, nullptr);
            task_struct *child = held.task;
            // Keeps the record readable after the child's exit, when vfork_done is looked at once
            // more.
            get_task_struct(child);
            int child_pid = child->pid;
            if (kill) {
                send_sig(SIGKILL, vparent.task, 1);
                ASSERT_TRUE(run_until([] { return READ_ONCE(vparent.returned); }));
                EXPECT_EQ(vparent.result, child_pid) << "a killed vfork parent still reports its child";
                EXPECT_EQ(child->vfork_done, nullptr) << "the child lets go of the parent's completion";
                EXPECT_NE(READ_ONCE(child->state), TASK_DEAD) << "the child is still running";
            }
            // The flag first, then the wake-up: a child woken before go is set would find nothing
            // changed and sleep again.
            WRITE_ONCE(held.go, true);
            wake_up_process(child);
            ASSERT_TRUE(run_until([] { return READ_ONCE(vparent.returned); }));
            EXPECT_EQ(vparent.result, child_pid);
            EXPECT_EQ(child->vfork_done, nullptr);
            put_task_struct(child);
            // Lets the child and the parent finish before the next round resets the records they
            // share.
            let_others_run();
        }
    });
}

// Sends SIGUSR1 to the forking task's process group once, at the fork's thread-copy step.
task_struct *pgrp_forker;
// Lets the hook fire once even if the forker passes the step again; the test clears it beforehand.
bool pgrp_signal_sent;
// Runs in whichever task is forking, so the first condition leaves the forks of other tasks alone.
// Returning 0 lets the fork go on: the hook is used here for its timing, not to inject an error.
int signal_the_group_mid_fork(const char *step)
{
    if (current == pgrp_forker && !pgrp_signal_sent && !std::strcmp(step, "copy_thread")) {
        pgrp_signal_sent = true;
        kill_pgrp(task_pgrp(current), SIGUSR1, 1);
    }
    return 0;
}

struct pgrp_fork_result {
    long child = 0;
    bool child_has_it = false, forker_has_it = false, done = false;
};
pgrp_fork_result pgrp_fork;

[[noreturn]] int fork_in_own_group(void *)
{
    // A process group of its own, so that the signal reaches nobody else; SIGUSR1 blocked, so
    // that its default action does not end the group.
    ksys_setsid();
    vorel::sigset usr1 = {};
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    // Set once the new session and the blocked signal are in place. From here on the hook acts on
    // this task's fork; earlier, the signal would have reached the old group or ended this one.
    pgrp_forker = current;
    kargs a = held_child_request(0);
    pgrp_fork.child = kernel_clone(&a);
    if (pgrp_fork.child > 0) {
        // The child is looked up without taking a reference, so the read lock has to cover the use
        // of its signal record too. The child has not been let go yet, so it has not exited.
        rcu_read_lock();
        task_struct *c = find_task_by_vpid(int(pgrp_fork.child));
        pgrp_fork.child_has_it = c && sigismember(&c->signal->shared_pending.signal, SIGUSR1);
        rcu_read_unlock();
    }
    pgrp_fork.forker_has_it = sigismember(&current->signal->shared_pending.signal, SIGUSR1);
    pgrp_forker = nullptr;
    WRITE_ONCE(held.go, true);
    // Null when the child has not run yet; it then finds go set on its first look and does not
    // sleep.
    if (held.task)
        wake_up_process(held.task);
    // A failed clone gives a negative number, which the wait would take for a process group.
    if (pgrp_fork.child > 0)
        kernel_wait4(int(pgrp_fork.child), nullptr, 0, nullptr);
    flush_signals(current);
    // Set last, since process 1 removes the hook and reads the results as soon as it sees this.
    WRITE_ONCE(pgrp_fork.done, true);
    do_exit(0);
}

// A signal sent to the process group while a member forks reaches the new process as pending.
TEST_F(cred_env, a_signal_to_the_process_group_during_a_fork_reaches_the_new_process_as_pending)
{
    as_process1([] {
        // An old go from the vfork test would release the new child at once, before its pending
        // signals have been looked at.
        held = {};
        pgrp_fork = {};
        pgrp_signal_sent = false;
        hosted_fork_fault_hook = signal_the_group_mid_fork;
        ASSERT_GT(kernel_thread(fork_in_own_group, nullptr, "pgrp-forker", CLONE_SHARE_FS | CLONE_SHARE_FILES | SIGCHLD), 0);
        ASSERT_TRUE(run_until([] { return READ_ONCE(pgrp_fork.done); }));
        hosted_fork_fault_hook = nullptr;
        EXPECT_TRUE(pgrp_signal_sent);
        EXPECT_GT(pgrp_fork.child, 0) << "a blocked, non-fatal signal does not stop the fork";
        EXPECT_TRUE(pgrp_fork.forker_has_it);
        EXPECT_TRUE(pgrp_fork.child_has_it) << "the signal the fork caught is pending in the new process";
        let_others_run();
    });
}

} // namespace
