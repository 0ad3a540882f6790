// Signals, job control, exit and wait on the booted kernel.  Bodies run as process 1; the
// processes they start are user tasks (no kernel-thread flag) whose programs are functions
// that "return to user space" by running the return-to-user work (do_notify_resume) on their
// own saved register block, as the exit path does.  Statuses are read through wait4 with a
// user status word.
#include <tests/kthread/kthread_env.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/signal_queue.h>
#include <tests/shared/test_kthread.h>
#include <tests/shared/user_return.h>
#include <tests/shared/user_memory.h>

#include <asm/ptrace.h>
#include <uapi/vorel/resource.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/exit.h>
#include <vorel/pid.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/task.h>
#include <vorel/thread_info.h>

#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using kthread_test::run_as_process1;

constexpr unsigned long IDLE_MS = 600000;

// ---- the user-program driver ----

using test_user::user_return;

// A program that runs until a signal ends it: it sleeps, and returns to user space whenever
// woken.
int user_loop(void *)
{
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!signal_pending(current))
            schedule();
        __set_current_state(TASK_RUNNING);
        user_return();
    }
}

// A program that exits with the code its argument holds.
int user_exit(void *arg) { return int(sys_exit(int(reinterpret_cast<unsigned long>(arg)))); }

// A program that makes a store to an unmapped address: the fault path queues SIGSEGV.
int user_segv(void *)
{
    force_sig_fault(SIGSEGV, vorel::SEGV_MAPERR, 0x1234);
    user_return();
    return 0;
}

// Starts a user task running fn(arg): a process (exit signal SIGCHLD) or, with thread, a thread
// of the caller's process.  The caller holds a reference.
task_struct *spawn(int (*fn)(void *), void *arg, bool thread = false) { return test_user_task(fn, arg, "prog", thread); }

// Lets every other runnable task run until none is left.
void settle()
{
    for (int i = 0; i < 20; i++)
        schedule_timeout_uninterruptible(1);
}

// wait4 with a user status word: the result, and the status in *status.
long wait4(int pid, u32 options, int *status, rusage *ru = nullptr)
{
    int zero = 0;
    void *u = test_user::place(&zero, sizeof(zero));
    long r = kernel_wait4(pid, static_cast<int *>(u), options, ru);
    std::string s = test_user::read(u, sizeof(int));
    memcpy(status, s.data(), sizeof(int));
    return r;
}

int send(int sig, task_struct *t, int type = PIDKIND_TGID) { return do_send_sig_info(sig, SEND_SIG_PRIV, t, type); }

// Runs body as process 1 with SIGCHLD at its default action, so that children stay zombies
// until waited for.
template <typename F> void as_parent(F body)
{
    run_as_process1(
        [&] {
            kernel_sigaction(SIGCHLD, SIG_DFL);
            body();
            kernel_sigaction(SIGCHLD, SIG_IGN);
        },
        IDLE_MS);
}

// The booted kernel with the boot task at its standing preempt count and interrupts on, as
// process 1's caller runs.
struct signal_env : kthread_test::kthread_env {};

} // namespace

// ---- numbers and permission ----

TEST_F(signal_env, senders_refuse_numbers_outside_1_to_64_compared_unsigned)
{
    as_parent([] {
        task_struct *t = spawn(user_loop, nullptr);
        ASSERT_NE(t, nullptr);
        for (int sig : {-1, 65, -2147483647 - 1}) {
            EXPECT_EQ(check_kill_permission(sig, SEND_SIG_NOINFO, t), -EINVAL) << sig;
            EXPECT_EQ(kill_pid_info(sig, SEND_SIG_NOINFO, task_pid(t)), -EINVAL) << sig;
            EXPECT_EQ(send_sig_info(sig, SEND_SIG_PRIV, t), -EINVAL) << sig;
        }
        // Signal 0 checks and sends nothing.
        EXPECT_EQ(kill_pid_info(0, SEND_SIG_NOINFO, task_pid(t)), 0);
        EXPECT_EQ(t->pending.signal | t->signal->shared_pending.signal, 0u);
        EXPECT_EQ(kill_pid_info(SIGKILL, SEND_SIG_NOINFO, task_pid(t)), 0);
        int status = 0;
        EXPECT_EQ(wait4(t->pid, 0, &status), t->pid);
        EXPECT_EQ(status, SIGKILL);
        put_task_struct(t);
    });
}

TEST_F(signal_env, permission_follows_the_uid_pairs_the_capability_and_the_session)
{
    struct perm_case {
        const char *what;
        kuid_t uid, euid;   // the sender's
        kuid_t tuid, tsuid; // the target's real and saved
        bool cap_kill;
        int sig;
        kernel_siginfo *info;
        int err;
    } cases[] = {
        {"effective uid = target's saved", 5, 7, 8, 7, false, SIGUSR1, SEND_SIG_NOINFO, 0},
        {"effective uid = target's real", 5, 7, 7, 9, false, SIGUSR1, SEND_SIG_NOINFO, 0},
        {"real uid = target's saved", 5, 7, 8, 5, false, SIGUSR1, SEND_SIG_NOINFO, 0},
        {"real uid = target's real", 5, 7, 5, 9, false, SIGUSR1, SEND_SIG_NOINFO, 0},
        {"no pair matches", 5, 7, 8, 9, false, SIGUSR1, SEND_SIG_NOINFO, -EPERM},
        {"no pair matches, CAP_KILL", 5, 7, 8, 9, true, SIGUSR1, SEND_SIG_NOINFO, 0},
        {"no pair matches, SIGCONT in the same session", 5, 7, 8, 9, false, SIGCONT, SEND_SIG_NOINFO, 0},
        {"no pair matches, kernel-private", 5, 7, 8, 9, false, SIGUSR1, SEND_SIG_PRIV, 0},
        {"sig 65", 5, 7, 5, 5, false, 65, SEND_SIG_NOINFO, -EINVAL},
    };
    as_parent([&] {
        task_struct *t = spawn(user_loop, nullptr);
        ASSERT_NE(t, nullptr);
        settle();
        for (const perm_case &c : cases) {
            // The target's objective credentials, and the sender's.
            cred *tc = const_cast<cred *>(t->real_cred);
            kuid_t saved_uid = tc->uid, saved_suid = tc->suid;
            tc->uid = c.tuid;
            tc->suid = c.tsuid;
            cred *n = prepare_creds();
            ASSERT_NE(n, nullptr);
            n->uid = c.uid;
            n->euid = c.euid;
            n->cap_effective = c.cap_kill ? (kernel_cap_t(1) << CAP_KILL) : 0;
            commit_creds(n);
            EXPECT_EQ(check_kill_permission(c.sig, c.info, t), c.err) << c.what;
            commit_creds(const_cast<cred *>(get_cred(&init_cred)));
            tc->uid = saved_uid;
            tc->suid = saved_suid;
        }
        // A thread of the same group always passes: the target asks about itself.
        EXPECT_EQ(send(SIGKILL, t), 0);
        int status = 0;
        EXPECT_EQ(wait4(t->pid, 0, &status), t->pid);
        put_task_struct(t);
    });
}

// ---- queues and dequeuing ----

TEST_F(signal_env, dequeue_takes_the_own_set_first_synchronous_then_lowest_and_word_1_last)
{
    struct send_op {
        int sig;
        int type; // PIDKIND_PID: the thread's set; PIDKIND_TGID: the group's
    };
    struct dq_case {
        const char *what;
        std::vector<send_op> sends;
        std::vector<int> order;
    } cases[] = {
        {"own set before the group's", {{SIGHUP, PIDKIND_TGID}, {SIGUSR2, PIDKIND_PID}}, {SIGUSR2, SIGHUP}},
        {"synchronous first in word 0", {{SIGHUP, PIDKIND_PID}, {SIGSEGV, PIDKIND_PID}, {SIGINT, PIDKIND_PID}},
         {SIGSEGV, SIGHUP, SIGINT}},
        {"lowest number", {{SIGTERM, PIDKIND_PID}, {SIGINT, PIDKIND_PID}, {SIGHUP, PIDKIND_PID}},
         {SIGHUP, SIGINT, SIGTERM}},
        {"word 1 last", {{SIGRTMIN + 1, PIDKIND_PID}, {SIGRTMIN, PIDKIND_PID}, {SIGSYS, PIDKIND_PID}},
         {SIGSYS, SIGRTMIN, SIGRTMIN + 1}},
        {"a standard signal pending twice is taken once", {{SIGUSR1, PIDKIND_PID}, {SIGUSR1, PIDKIND_PID}}, {SIGUSR1}},
    };
    run_as_process1([&] {
        // Every signal blocked: process 1 accepts them (they wait) instead of discarding them.
        vorel::sigset saved = current->blocked;
        current->blocked = ~vorel::sigset(0);
        for (const dq_case &c : cases) {
            for (const send_op &s : c.sends)
                EXPECT_EQ(send(s.sig, current, s.type), 0) << c.what;
            std::vector<int> got;
            spin_lock_irq(&current->sighand->siglock);
            vorel::sigset none = 0;
            kernel_siginfo info;
            int type;
            while (int sig = dequeue_signal(&none, &info, &type))
                got.push_back(sig);
            spin_unlock_irq(&current->sighand->siglock);
            EXPECT_EQ(got, c.order) << c.what;
        }
        // Ten instances of a real-time signal: ten entries, in order.
        for (int i = 0; i < 10; i++) {
            kernel_siginfo info{};
            info.si_signo = SIGRTMIN + 3;
            info.si_code = vorel::SI_QUEUE;
            info.kill.value = i;
            EXPECT_EQ(send_sig_info(SIGRTMIN + 3, &info, current), 0);
        }
        spin_lock_irq(&current->sighand->siglock);
        vorel::sigset none = 0;
        for (int i = 0; i < 10; i++) {
            kernel_siginfo info;
            int type;
            EXPECT_EQ(dequeue_signal(&none, &info, &type), SIGRTMIN + 3);
            EXPECT_EQ(info.kill.value, i);
        }
        kernel_siginfo info;
        int type;
        EXPECT_EQ(dequeue_signal(&none, &info, &type), 0);
        spin_unlock_irq(&current->sighand->siglock);
        current->blocked = saved;
        clear_queued_signals(current);
    });
}

// The entries of signals sent without information (a kill-style send, a kernel send) carry
// nothing of the signal whose entry they reuse: every byte but the signal, the code and (for
// SEND_SIG_NOINFO) the sender's pid and uid is zero.
TEST_F(signal_env, information_made_at_sending_is_zero_past_its_fields_in_a_reused_entry)
{
    run_as_process1([] {
        vorel::sigset saved = current->blocked;
        current->blocked = ~vorel::sigset(0);
        struct made_case {
            kernel_siginfo *how;
            int code;
            bool sender;
        } cases[] = {{SEND_SIG_NOINFO, vorel::SI_USER, true}, {SEND_SIG_PRIV, vorel::SI_KERNEL, false}};
        for (const made_case &c : cases) {
            // A signal whose information fills every byte, taken again at once: its entry goes
            // back to the cache for the next send to reuse.
            kernel_siginfo full;
            memset(&full, 0xa5, sizeof(full));
            full.si_signo = SIGUSR2;
            full.si_code = vorel::SI_QUEUE;
            EXPECT_EQ(send_sig_info(SIGUSR2, &full, current), 0);
            spin_lock_irq(&current->sighand->siglock);
            vorel::sigset none = 0;
            kernel_siginfo info;
            int type;
            EXPECT_EQ(dequeue_signal(&none, &info, &type), SIGUSR2);
            spin_unlock_irq(&current->sighand->siglock);
            EXPECT_EQ(info.kill.value, full.kill.value);

            EXPECT_EQ(send_sig_info(SIGUSR1, c.how, current), 0);
            spin_lock_irq(&current->sighand->siglock);
            memset(&info, 0x5a, sizeof(info));
            EXPECT_EQ(dequeue_signal(&none, &info, &type), SIGUSR1);
            spin_unlock_irq(&current->sighand->siglock);
            kernel_siginfo want;
            memset(&want, 0, sizeof(want));
            want.si_signo = SIGUSR1;
            want.si_code = c.code;
            if (c.sender) {
                want.kill.pid = task_tgid_nr(current);
                want.kill.uid = info.kill.uid; // the caller's uid, checked by the kill tests
            }
            EXPECT_EQ(memcmp(&info, &want, sizeof(info)), 0) << c.code;
        }
        current->blocked = saved;
        clear_queued_signals(current);
    });
}

TEST_F(signal_env, the_pending_limit_refuses_queued_real_time_signals_and_says_so_ten_times_in_5_s)
{
    run_as_process1([] {
        vorel::sigset saved = current->blocked;
        current->blocked = ~vorel::sigset(0);
        vorel::rlimit old = current->signal->rlim[RLIMIT_SIGPENDING];
        current->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = 0;
        int old_print = print_fatal_signals;
        print_fatal_signals = 1;
        test_log::clear();
        for (int i = 0; i < 12; i++) {
            kernel_siginfo info{};
            info.si_signo = SIGRTMIN;
            info.si_code = vorel::SI_QUEUE;
            EXPECT_EQ(send_sig_info(SIGRTMIN, &info, current), -EAGAIN) << i;
        }
        std::string line = std::string(current->comm) + "/" + std::to_string(current->pid) +
                           ": reached RLIMIT_SIGPENDING, dropped signal 32\n";
        std::string log = test_log::plain();
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            n++;
        EXPECT_EQ(n, 10u) << log;
        // kill() of the same signal (code 0) still makes it pending, with made-up information;
        // a standard signal is still queued.
        kernel_siginfo kinfo{};
        kinfo.si_signo = SIGRTMIN;
        kinfo.si_code = vorel::SI_USER;
        kinfo.kill.pid = 77;
        EXPECT_EQ(send_sig_info(SIGRTMIN, &kinfo, current), 0);
        EXPECT_EQ(send_sig_info(SIGUSR1, SEND_SIG_NOINFO, current), 0);
        spin_lock_irq(&current->sighand->siglock);
        vorel::sigset none = 0;
        kernel_siginfo info;
        int type;
        EXPECT_EQ(dequeue_signal(&none, &info, &type), SIGUSR1);
        EXPECT_EQ(dequeue_signal(&none, &info, &type), SIGRTMIN);
        EXPECT_EQ(info.si_code, vorel::SI_USER);
        EXPECT_EQ(info.kill.pid, 0) << "synthesised, not the sender's record";
        spin_unlock_irq(&current->sighand->siglock);
        print_fatal_signals = old_print;
        current->signal->rlim[RLIMIT_SIGPENDING] = old;
        current->blocked = saved;
        clear_queued_signals(current);
    });
}

TEST_F(signal_env, a_process_group_signal_during_a_fork_goes_to_the_new_process)
{
    run_as_process1([] {
        vorel::sigset saved = current->blocked;
        current->blocked = ~vorel::sigset(0);
        fork_in_progress f{};
        spin_lock_irq(&current->sighand->siglock);
        list_add(&f.node, &current->signal->forks_in_progress);
        spin_unlock_irq(&current->sighand->siglock);
        // Sends of the process-group type, as kill_pgrp makes them to each member.
        EXPECT_EQ(send(SIGTSTP, current, PIDKIND_PGID), 0);
        EXPECT_EQ(send(SIGUSR1, current, PIDKIND_PGID), 0);
        EXPECT_EQ(f.signal, sigmask(SIGTSTP) | sigmask(SIGUSR1));
        // SIGCONT takes the stop signals out of the fork's set; a thread-group send adds nothing.
        EXPECT_EQ(send(SIGUSR2, current, PIDKIND_TGID), 0);
        EXPECT_EQ(send(SIGCONT, current, PIDKIND_PGID), 0);
        EXPECT_EQ(f.signal, sigmask(SIGUSR1) | sigmask(SIGCONT));
        spin_lock_irq(&current->sighand->siglock);
        list_del(&f.node);
        spin_unlock_irq(&current->sighand->siglock);
        current->blocked = saved;
        clear_queued_signals(current);
    });
}

// ---- group kill, group stop, group exit ----

namespace {

// A process of three threads running user_loop: its leader and two threads it starts.
int three_threads(void *arg)
{
    auto *made = static_cast<task_struct **>(arg);
    made[1] = spawn(user_loop, nullptr, true);
    made[2] = spawn(user_loop, nullptr, true);
    return user_loop(nullptr);
}

struct three {
    task_struct *t[3] = {};
    bool start()
    {
        t[0] = spawn(three_threads, t);
        settle();
        return t[0] && t[1] && t[2];
    }
    void put()
    {
        for (task_struct *p : t)
            if (p)
                put_task_struct(p);
    }
};

} // namespace

TEST_F(signal_env, a_fatal_signal_to_one_thread_kills_the_group_and_a_core_or_traced_one_is_left_to_the_thread)
{
    as_parent([] {
        three p;
        ASSERT_TRUE(p.start());
        EXPECT_EQ(send(SIGUSR1, p.t[1], PIDKIND_PID), 0);
        EXPECT_EQ(p.t[0]->signal->flags, SIGREC_GROUP_EXIT);
        EXPECT_EQ(p.t[0]->signal->group_exit_code, SIGUSR1);
        for (task_struct *t : p.t)
            EXPECT_TRUE(sigismember(&t->pending.signal, SIGKILL));
        int status = 0;
        EXPECT_EQ(wait4(p.t[0]->pid, 0, &status), p.t[0]->pid);
        EXPECT_EQ(status, SIGUSR1);
        p.put();

        three q;
        ASSERT_TRUE(q.start());
        EXPECT_EQ(send(SIGQUIT, q.t[2], PIDKIND_PID), 0);
        EXPECT_EQ(q.t[0]->signal->flags & SIGREC_GROUP_EXIT, 0u) << "left to the delivering thread";
        EXPECT_FALSE(sigismember(&q.t[0]->pending.signal, SIGKILL));
        EXPECT_EQ(wait4(q.t[0]->pid, 0, &status), q.t[0]->pid);
        EXPECT_EQ(status, SIGQUIT);
        q.put();

        // A traced target: a fatal signal other than SIGKILL is left to it too.  The tracing
        // word is set only around the send, with no switch between.
        three r;
        ASSERT_TRUE(r.start());
        preempt_disable();
        r.t[1]->ptrace = 1;
        EXPECT_EQ(send(SIGUSR1, r.t[1], PIDKIND_PID), 0);
        r.t[1]->ptrace = 0;
        preempt_enable();
        EXPECT_EQ(r.t[0]->signal->flags & SIGREC_GROUP_EXIT, 0u) << "left to the traced thread";
        EXPECT_FALSE(sigismember(&r.t[2]->pending.signal, SIGKILL));
        EXPECT_EQ(wait4(r.t[0]->pid, 0, &status), r.t[0]->pid);
        EXPECT_EQ(status, SIGUSR1);
        r.put();
    });
}

TEST_F(signal_env, sigstop_stops_three_threads_reported_once_then_continue_then_kill)
{
    as_parent([] {
        three p;
        ASSERT_TRUE(p.start());
        // SIGCHLD blocked in process 1: the notifications wait in its set, where they are
        // counted.
        vorel::sigset saved = current->blocked;
        current->blocked = sigmask(SIGCHLD);
        EXPECT_EQ(send(SIGSTOP, p.t[1], PIDKIND_PID), 0);
        settle();
        for (task_struct *t : p.t)
            EXPECT_TRUE(t->jobctl & JOB_STOPPED);
        int status = 0;
        EXPECT_EQ(wait4(p.t[0]->pid, WUNTRACED | WNOHANG, &status), p.t[0]->pid);
        EXPECT_EQ(status, 0x137f);
        EXPECT_EQ(wait4(p.t[0]->pid, WUNTRACED | WNOHANG, &status), 0) << "reported once";
        size_t chld = 0;
        for (vorel::sigqueue *q : list_entries(&current->signal->shared_pending.list, &vorel::sigqueue::list))
            if (q->info.si_signo == SIGCHLD) {
                chld++;
                EXPECT_EQ(q->info.si_code, vorel::CLD_STOPPED);
                EXPECT_EQ(q->info.chld.status, SIGSTOP);
            }
        EXPECT_EQ(chld, 1u);
        clear_queued_signals(current);

        EXPECT_EQ(send(SIGCONT, p.t[0]), 0);
        settle();
        EXPECT_EQ(wait4(p.t[0]->pid, WCONTINUED | WNOHANG, &status), p.t[0]->pid);
        EXPECT_EQ(status, 0xffff);
        for (task_struct *t : p.t)
            EXPECT_FALSE(t->jobctl & JOB_STOPPED);
        EXPECT_EQ(send(SIGKILL, p.t[2], PIDKIND_PID), 0);
        EXPECT_EQ(wait4(p.t[0]->pid, 0, &status), p.t[0]->pid);
        EXPECT_EQ(status, SIGKILL);
        current->blocked = saved;
        clear_queued_signals(current);
        p.put();
    });
}

namespace {

int three_then_exit_group(void *arg)
{
    auto *made = static_cast<task_struct **>(arg);
    made[1] = spawn(user_loop, nullptr, true);
    made[2] = spawn([](void *) -> int { return int(sys_exit_group(3)); }, nullptr, true);
    return user_loop(nullptr);
}

} // namespace

TEST_F(signal_env, exit_group_in_one_thread_ends_all_with_status_0x300)
{
    as_parent([] {
        task_struct *t[3] = {};
        t[0] = spawn(three_then_exit_group, t);
        ASSERT_NE(t[0], nullptr);
        int status = 0;
        EXPECT_EQ(wait4(t[0]->pid, 0, &status), t[0]->pid);
        EXPECT_EQ(status, 0x300);
        for (task_struct *p : t) {
            EXPECT_EQ(READ_ONCE(p->exit_state), EXIT_DEAD);
            put_task_struct(p);
        }
    });
}

// ---- system-call restarts ----

namespace {

struct restart_case {
    const char *what;
    unsigned long code; // r3 as the system-call exit left it (CR0.SO set)
    bool kill;          // SIGKILL instead of a stop and a continue
    unsigned long r0, r3, nip, result;
};

constinit restart_case *restart_current = nullptr;
constinit pt_regs restart_seen = {};

// A program interrupted in wait4: its block as the system-call exit leaves an error; it returns
// to user space until no signal is pending, then records its registers and exits.
int user_restart(void *)
{
    pt_regs *regs = current->thread.regs;
    *regs = {};
    regs->trap = TRAP_SYSCALL;
    regs->gpr[0] = 114;
    regs->orig_gpr3 = 0x1234;
    regs->gpr[3] = restart_current->code;
    regs->result = static_cast<unsigned long>(-long(restart_current->code));
    regs->ccr = 0x10000000;
    regs->nip = 0x10000104;
    regs->msr = MSR_USER;
    while (!(regs->trap & 1)) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!signal_pending(current))
            schedule();
        __set_current_state(TASK_RUNNING);
        user_return();
    }
    restart_seen = *regs;
    return int(sys_exit(0));
}

} // namespace

TEST_F(signal_env, a_stop_and_continue_restarts_the_interrupted_call_and_sigkill_ends_it)
{
    restart_case cases[] = {
        {"ERESTARTSYS", ERESTARTSYS, false, 114, 0x1234, 0x10000100, 0},
        {"ERESTARTNOINTR", ERESTARTNOINTR, false, 114, 0x1234, 0x10000100, 0},
        {"ERESTARTNOHAND", ERESTARTNOHAND, false, 114, 0x1234, 0x10000100, 0},
        {"ERESTART_RESTARTBLOCK goes through restart_syscall", ERESTART_RESTARTBLOCK, false, 0,
         ERESTART_RESTARTBLOCK, 0x10000100, 0},
        {"EINTR is left alone", EINTR, false, 114, EINTR, 0x10000104, static_cast<unsigned long>(-EINTR)},
        {"SIGKILL ends the task", ERESTARTSYS, true, 0, 0, 0, 0},
    };
    as_parent([&] {
        for (restart_case &c : cases) {
            restart_current = &c;
            restart_seen = {};
            task_struct *t = spawn(user_restart, nullptr);
            ASSERT_NE(t, nullptr);
            settle();
            int status = -1;
            if (c.kill) {
                EXPECT_EQ(send(SIGKILL, t), 0);
                EXPECT_EQ(wait4(t->pid, 0, &status), t->pid);
                EXPECT_EQ(status, SIGKILL) << c.what;
                EXPECT_EQ(restart_seen.trap, 0u) << c.what;
            } else {
                EXPECT_EQ(send(SIGSTOP, t), 0);
                settle();
                EXPECT_EQ(wait4(t->pid, WUNTRACED, &status), t->pid) << c.what;
                EXPECT_EQ(status, 0x137f) << c.what;
                EXPECT_EQ(send(SIGCONT, t), 0);
                EXPECT_EQ(wait4(t->pid, 0, &status), t->pid) << c.what;
                EXPECT_EQ(status, 0) << c.what;
                EXPECT_EQ(restart_seen.gpr[0], c.r0) << c.what;
                EXPECT_EQ(restart_seen.gpr[3], c.r3) << c.what;
                EXPECT_EQ(restart_seen.nip, c.nip) << c.what;
                EXPECT_EQ(restart_seen.result, c.result) << c.what;
                EXPECT_EQ(restart_seen.trap, TRAP_SYSCALL | 1) << c.what << ": the no-restart bit";
            }
            put_task_struct(t);
        }
    });
}

// ---- exit and wait ----

TEST_F(signal_env, wait4_reports_exit_codes_faults_and_refuses_bad_input)
{
    as_parent([] {
        int status = 0;
        task_struct *t = spawn(user_exit, reinterpret_cast<void *>(0x1ff));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(wait4(-1, 0, &status), t->pid);
        EXPECT_EQ(status, 0xff00) << "exit keeps the low 8 bits, shifted";
        put_task_struct(t);

        t = spawn(user_segv, nullptr);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(wait4(t->pid, 0, &status), t->pid);
        EXPECT_EQ(status, SIGSEGV);
        put_task_struct(t);

        EXPECT_EQ(wait4(-1, 0, &status), -ECHILD) << "no child left";
        EXPECT_EQ(wait4(-2147483647 - 1, 0, &status), -ESRCH);
        EXPECT_EQ(wait4(-1, WEXITED, &status), -EINVAL);
        EXPECT_EQ(wait4(-1, 0x10, &status), -EINVAL);
        EXPECT_EQ(kernel_waitid(WAITID_PID, 0, nullptr, WEXITED, nullptr), -EINVAL);
        EXPECT_EQ(kernel_waitid(WAITID_ALL, 0, nullptr, WNOHANG, nullptr), -EINVAL) << "no event asked for";
        EXPECT_EQ(kernel_waitid(7, 0, nullptr, WEXITED, nullptr), -EINVAL);

        // A status word that cannot be written: -EFAULT, and the child is gone all the same.
        t = spawn(user_exit, reinterpret_cast<void *>(2));
        ASSERT_NE(t, nullptr);
        int threads = nr_threads;
        EXPECT_EQ(kernel_wait4(t->pid, static_cast<int *>(test_user::unmapped()), 0, nullptr), -EFAULT);
        EXPECT_EQ(nr_threads, threads - 1);
        EXPECT_EQ(wait4(t->pid, 0, &status), -ECHILD) << "not reaped twice";
        put_task_struct(t);
    });
}

TEST_F(signal_env, waitid_with_wnowait_reports_a_zombie_twice_and_an_ignored_sigchld_reaps_at_once)
{
    as_parent([] {
        task_struct *t = spawn(user_exit, reinterpret_cast<void *>(5));
        ASSERT_NE(t, nullptr);
        settle();
        for (int i = 0; i < 2; i++) {
            waitid_info info{};
            EXPECT_EQ(kernel_waitid(WAITID_PID, t->pid, &info, WEXITED | WNOWAIT, nullptr), t->pid);
            EXPECT_EQ(info.cause, vorel::CLD_EXITED);
            EXPECT_EQ(info.status, 5);
        }
        waitid_info info{};
        EXPECT_EQ(kernel_waitid(WAITID_ALL, 0, &info, WEXITED, nullptr), t->pid);
        EXPECT_EQ(kernel_waitid(WAITID_ALL, 0, &info, WEXITED | WNOHANG, nullptr), -ECHILD);
        put_task_struct(t);

        kernel_sigaction(SIGCHLD, SIG_IGN);
        t = spawn(user_exit, nullptr);
        ASSERT_NE(t, nullptr);
        settle();
        EXPECT_EQ(READ_ONCE(t->exit_state), EXIT_DEAD);
        int status = 0;
        EXPECT_EQ(wait4(-1, 0, &status), -ECHILD);
        put_task_struct(t);
        kernel_sigaction(SIGCHLD, SIG_DFL);
    });
}

namespace {

constinit int pdeath_seen = 0;
constinit task_struct *pdeath_parent_seen[2] = {};

// The grandchild: blocks SIGUSR2 (its parent-death signal) and notes each arrival and its new
// parent, until it has seen two.
int pdeath_grandchild(void *)
{
    current->blocked = sigmask(SIGUSR2);
    current->pdeath_signal = SIGUSR2;
    while (pdeath_seen < 2) {
        schedule_timeout_interruptible(1);
        spin_lock_irq(&current->sighand->siglock);
        if (sigismember(&current->signal->shared_pending.signal, SIGUSR2)) {
            vorel::sigset m = sigmask(SIGUSR2);
            flush_sigqueue_mask(current, &m, &current->signal->shared_pending);
            pdeath_parent_seen[pdeath_seen++] = current->real_parent;
        }
        spin_unlock_irq(&current->sighand->siglock);
    }
    return int(sys_exit(0));
}

int pdeath_middle(void *)
{
    task_struct *g = spawn(pdeath_grandchild, nullptr);
    put_task_struct(g);
    schedule_timeout_uninterruptible(5);
    return int(sys_exit(0));
}

int pdeath_subreaper(void *)
{
    current->signal->reaper_bits |= SIGREC_IS_CHILD_SUBREAPER;
    task_struct *m = spawn(pdeath_middle, nullptr);
    put_task_struct(m);
    while (pdeath_seen < 1)
        schedule_timeout_uninterruptible(1);
    return int(sys_exit(0));
}

} // namespace

TEST_F(signal_env, orphans_go_to_the_subreaper_then_to_the_namespace_init_with_their_parent_death_signal)
{
    as_parent([] {
        pdeath_seen = 0;
        task_struct *a = spawn(pdeath_subreaper, nullptr);
        ASSERT_NE(a, nullptr);
        int status = 0;
        EXPECT_EQ(wait4(a->pid, 0, &status), a->pid);
        for (int i = 0; i < 100 && pdeath_seen < 2; i++)
            schedule_timeout_uninterruptible(1);
        EXPECT_EQ(pdeath_seen, 2);
        EXPECT_EQ(pdeath_parent_seen[0], a) << "the sub-reaper";
        EXPECT_EQ(pdeath_parent_seen[1], current) << "the namespace's init";
        // The grandchild is process 1's child now.
        EXPECT_GT(wait4(-1, 0, &status), 0);
        put_task_struct(a);
    });
}

TEST_F(signal_env, reaped_children_add_their_times_faults_and_the_larger_peak_to_the_parent)
{
    as_parent([] {
        signal_cache *sig = current->signal;
        unsigned long minflt = sig->cmin_flt, majflt = sig->cmaj_flt;
        task_struct *t = spawn(
            [](void *) -> int {
                current->min_flt += 7;
                current->maj_flt += 3;
                current->signal->maxrss = 40;
                return int(sys_exit(0));
            },
            nullptr);
        ASSERT_NE(t, nullptr);
        rusage ru{};
        int status = 0;
        EXPECT_EQ(wait4(t->pid, 0, &status, &ru), t->pid);
        EXPECT_EQ(sig->cmin_flt - minflt, 7u);
        EXPECT_EQ(sig->cmaj_flt - majflt, 3u);
        EXPECT_GE(sig->cmaxrss, 40u);
        EXPECT_GE(ru.ru_minflt, 7u);
        EXPECT_GE(ru.ru_maxrss, 40u * 4);
        put_task_struct(t);
    });
}

// ---- fatal ends ----

// The hosted RAM is shared with a forked child: each death test runs in a fresh program, so that
// what its statement does to the kernel stays out of this one's.

TEST_F(signal_env, killing_the_global_init_panics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    run_as_process1([] {
        ASSERT_EQ(current->pid, 1);
        EXPECT_DEATH(do_exit(0x100), "Attempted to kill init! exitcode=0x00000100");
    });
}

TEST_F(signal_env, make_task_dead_panics_in_interrupt_context_and_past_the_oops_limit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            preempt_count_add(HARDIRQ_OFFSET);
            make_task_dead(SIGSEGV);
        },
        "Aiee, killing interrupt handler!");
    EXPECT_DEATH(
        {
            oops_limit = 2;
            preempt_count_set(1);
            local_irq_enable();
            // Each oops ends a thread of its own (the idle task's would be the idle panic): the
            // first is counted, the second reaches the limit.
            for (int i = 0; i < 2; i++) {
                task_struct *t = test_kthread([](void *) -> int { make_task_dead(SIGSEGV); }, nullptr, true);
                while (!test_kthread_ended(t))
                    schedule_preempt_disabled();
            }
        },
        "Oopsed too often \\(kernel.oops_limit is 2\\)");
}

// ---- the process tree against a reference model ----

namespace {

// What a program's thread does for the driver (process 1): each thread waits for a command in
// its slot, returning to user space whenever woken, so that signals reach it there.
enum model_cmd : int { CMD_NONE, CMD_FORK, CMD_THREAD, CMD_EXIT, CMD_EXIT_GROUP, CMD_WAIT };

struct model_slot {
    int cmd;
    long arg;         // the new task's slot, the exit code, or the pid to wait for
    long result;      // wait4's
    task_struct *made; // what a fork or a thread command made (with a reference)
    bool done;
};

constexpr int MODEL_SLOTS = 512;
model_slot model_slots[MODEL_SLOTS];
int *model_status; // one user status word: every program shares process 1's address space

constexpr u32 MODEL_WAIT = WNOHANG | WUNTRACED | WCONTINUED;

int model_prog(void *arg)
{
    auto *s = static_cast<model_slot *>(arg);
    vorel::sigset usr1 = sigmask(SIGUSR1);
    set_current_blocked(&usr1);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!READ_ONCE(s->cmd) && !signal_pending(current))
            schedule();
        __set_current_state(TASK_RUNNING);
        user_return();
        switch (READ_ONCE(s->cmd)) {
        case CMD_NONE:
            continue;
        case CMD_FORK:
        case CMD_THREAD:
            s->made = spawn(model_prog, &model_slots[s->arg], s->cmd == CMD_THREAD);
            break;
        case CMD_EXIT:
            sys_exit(int(s->arg));
        case CMD_EXIT_GROUP:
            sys_exit_group(int(s->arg));
        case CMD_WAIT:
            s->result = kernel_wait4(int(s->arg), model_status, MODEL_WAIT, nullptr);
            break;
        }
        s->cmd = CMD_NONE;
        WRITE_ONCE(s->done, true);
    }
}

// The model: processes with their threads, parent, run state, pending wait report and whether
// the blocked SIGUSR1 is pending.
enum class mstate { running, stopped, zombie, reaped };

struct mproc {
    int tgid;
    int parent;                      // a tgid; 1 is the driver
    std::vector<task_struct *> live; // threads still running their program
    std::vector<task_struct *> all;  // every thread, with a reference
    mstate state;
    int report; // running/stopped: 0x137f, 0xffff or 0 (none); zombie: the exit status
    bool usr1;

    bool reportable() const { return state == mstate::zombie || report; }
};

struct model_run {
    std::mt19937 rnd;
    std::deque<mproc> procs; // a deque: references stay valid as processes are added
    int next_slot = 0;
    std::string step;

    explicit model_run(unsigned seed) : rnd(seed) {}

    unsigned pick(size_t n) { return unsigned(rnd() % n); }

    mproc *find(int tgid)
    {
        for (mproc &p : procs)
            if (p.tgid == tgid)
                return &p;
        return nullptr;
    }

    std::vector<mproc *> in(std::initializer_list<mstate> states)
    {
        std::vector<mproc *> v;
        for (mproc &p : procs)
            for (mstate s : states)
                if (p.state == s)
                    v.push_back(&p);
        return v;
    }

    std::map<task_struct *, model_slot *> slots; // each thread's, as its program was started

    model_slot *slot_of(task_struct *t) { return slots.at(t); }

    // Runs cmd in thread t of a running process and lets everything settle.
    void command(task_struct *t, int cmd, long arg)
    {
        model_slot *s = slot_of(t);
        s->arg = arg;
        s->done = false;
        WRITE_ONCE(s->cmd, cmd);
        wake_up_process(t);
        for (int i = 0; i < 100 && !READ_ONCE(s->done) && cmd != CMD_EXIT && cmd != CMD_EXIT_GROUP; i++)
            schedule_timeout_uninterruptible(1);
        settle();
    }

    // The children of a dying process go to the driver (no sub-reaper here).
    void dies(mproc &p, int status)
    {
        p.state = mstate::zombie;
        p.report = status;
        p.live.clear();
        for (mproc &c : procs)
            if (c.parent == p.tgid && c.state != mstate::reaped)
                c.parent = 1;
    }

    void adopt(task_struct *t, int parent, int slot)
    {
        slots[t] = &model_slots[slot];
        procs.push_back({t->tgid, parent, {t}, {t}, mstate::running, 0, false});
    }

    int new_slot()
    {
        model_slots[next_slot] = {};
        return next_slot++;
    }

    // A wait4 by waiter (a thread, or null for the driver) for pid, against the model.
    void wait(task_struct *waiter, int waiter_tgid, int pid)
    {
        long expect = 0;
        int status = 0;
        mproc *target = nullptr;
        if (pid == -1) {
            std::vector<mproc *> kids, reportable;
            for (mproc &c : procs)
                if (c.parent == waiter_tgid && c.state != mstate::reaped) {
                    kids.push_back(&c);
                    if (c.reportable())
                        reportable.push_back(&c);
                }
            if (reportable.size() > 1)
                return; // the order among several is not the model's
            if (kids.empty())
                expect = -ECHILD;
            else if (!reportable.empty())
                target = reportable[0];
        } else {
            target = find(pid);
            if (!target || target->parent != waiter_tgid || target->state == mstate::reaped)
                expect = -ECHILD, target = nullptr;
            else if (!target->reportable())
                target = nullptr;
        }
        if (target) {
            expect = target->tgid;
            status = target->report;
        }
        step += " -> " + std::to_string(expect) + " status " + std::to_string(status);
        long got;
        if (waiter) {
            command(waiter, CMD_WAIT, pid);
            got = slot_of(waiter)->result;
        } else {
            got = kernel_wait4(pid, model_status, MODEL_WAIT, nullptr);
        }
        EXPECT_EQ(got, expect) << step;
        if (got > 0) {
            int word = 0;
            std::string s = test_user::read(model_status, sizeof(word));
            memcpy(&word, s.data(), sizeof(word));
            EXPECT_EQ(word, status) << step;
        }
        if (target) {
            if (target->state == mstate::zombie)
                target->state = mstate::reaped;
            else
                target->report = 0;
        }
    }

    // One random step.
    void random_step()
    {
        std::vector<mproc *> running = in({mstate::running});
        std::vector<mproc *> alive = in({mstate::running, mstate::stopped});
        // Forks are likelier while few processes are alive.
        unsigned op = alive.size() < 3 && pick(2) ? 0 : pick(7);
        switch (op) {
        case 0: { // fork, by the driver or a running process's thread
            if (alive.size() >= 10 || next_slot + 2 > MODEL_SLOTS)
                return;
            int slot = new_slot();
            if (running.empty() || pick(3) == 0) {
                step = "the driver forks";
                task_struct *t = spawn(model_prog, &model_slots[slot]);
                ASSERT_NE(t, nullptr);
                adopt(t, 1, slot);
                settle();
                return;
            }
            mproc *p = running[pick(running.size())];
            task_struct *by = p->live[pick(p->live.size())];
            step = std::to_string(p->tgid) + " thread " + std::to_string(by->pid) + " forks";
            command(by, CMD_FORK, slot);
            task_struct *t = slot_of(by)->made;
            ASSERT_NE(t, nullptr);
            adopt(t, p->tgid, slot);
            return;
        }
        case 1: { // a new thread
            if (running.empty() || next_slot + 1 > MODEL_SLOTS)
                return;
            mproc *p = running[pick(running.size())];
            if (p->live.size() >= 4)
                return;
            task_struct *by = p->live[pick(p->live.size())];
            step = std::to_string(p->tgid) + " makes a thread";
            int slot = new_slot();
            command(by, CMD_THREAD, slot);
            task_struct *t = slot_of(by)->made;
            ASSERT_NE(t, nullptr);
            slots[t] = &model_slots[slot];
            p->live.push_back(t);
            p->all.push_back(t);
            return;
        }
        case 2: { // a signal from the driver
            if (alive.empty())
                return;
            mproc *p = alive[pick(alive.size())];
            static const int sigs[] = {SIGKILL, SIGSTOP, SIGSTOP, SIGCONT, SIGUSR1};
            int sig = p->state == mstate::stopped && pick(2) ? SIGCONT : sigs[pick(std::size(sigs))];
            step = "signal " + std::to_string(sig) + " to " + std::to_string(p->tgid);
            EXPECT_EQ(kill_pid_info(sig, SEND_SIG_NOINFO, find_vpid(p->tgid)), 0);
            settle();
            if (sig == SIGKILL)
                dies(*p, SIGKILL);
            else if (sig == SIGSTOP && p->state == mstate::running)
                p->state = mstate::stopped, p->report = 0x137f;
            else if (sig == SIGCONT && p->state == mstate::stopped)
                p->state = mstate::running, p->report = 0xffff;
            else if (sig == SIGUSR1)
                p->usr1 = true;
            return;
        }
        case 3: { // one thread exits
            if (running.empty())
                return;
            mproc *p = running[pick(running.size())];
            unsigned i = pick(p->live.size());
            task_struct *t = p->live[i];
            int code = int(rnd() % 256);
            step = std::to_string(p->tgid) + " thread " + std::to_string(t->pid) + " exits " + std::to_string(code);
            command(t, CMD_EXIT, code);
            p->live.erase(p->live.begin() + i);
            if (p->live.empty())
                dies(*p, code << 8);
            return;
        }
        case 4: { // the whole group exits
            if (running.empty())
                return;
            mproc *p = running[pick(running.size())];
            task_struct *t = p->live[pick(p->live.size())];
            int code = int(rnd() % 256);
            step = std::to_string(p->tgid) + " exit_group " + std::to_string(code);
            command(t, CMD_EXIT_GROUP, code);
            dies(*p, code << 8);
            return;
        }
        default: { // a wait, by the driver or a running process, for a child, any child or another
            // Mostly a parent with something to report, so that every report is met.
            std::vector<mproc *> reportable, job_control;
            for (mproc &c : procs)
                if (c.reportable() && c.state != mstate::reaped && (c.parent == 1 || find(c.parent)->state == mstate::running)) {
                    reportable.push_back(&c);
                    if (c.state != mstate::zombie)
                        job_control.push_back(&c);
                }
            if (!job_control.empty() && pick(2))
                reportable = job_control;
            unsigned how = pick(5);
            mproc *w = nullptr;
            int pid = -1;
            if (how >= 2 && !reportable.empty()) {
                mproc *r = reportable[pick(reportable.size())];
                w = r->parent == 1 ? nullptr : find(r->parent);
                pid = how == 2 ? -1 : r->tgid;
            } else {
                w = running.empty() || pick(2) ? nullptr : running[pick(running.size())];
                if (how == 1 && !procs.empty())
                    pid = procs[pick(procs.size())].tgid; // perhaps not a child
            }
            int wtgid = w ? w->tgid : 1;
            step = std::to_string(wtgid) + " waits for " + std::to_string(pid);
            wait(w ? w->live[pick(w->live.size())] : nullptr, wtgid, pid);
            return;
        }
        }
    }

    // The kernel's tree against the model.
    void check()
    {
        for (const mproc &p : procs) {
            SCOPED_TRACE("process " + std::to_string(p.tgid));
            task_struct *leader = p.all[0];
            for (task_struct *t : p.live) {
                EXPECT_EQ(READ_ONCE(t->exit_state), 0) << t->pid;
                EXPECT_EQ(task_is_stopped(t), p.state == mstate::stopped) << t->pid;
            }
            if (p.state == mstate::reaped) {
                for (task_struct *t : p.all)
                    EXPECT_EQ(READ_ONCE(t->exit_state), EXIT_DEAD) << t->pid;
                continue;
            }
            if (p.state == mstate::zombie)
                EXPECT_EQ(READ_ONCE(leader->exit_state), EXIT_ZOMBIE);
            EXPECT_EQ(leader->real_parent->tgid, p.parent);
            if (p.state != mstate::zombie)
                EXPECT_EQ(sigismember(&leader->signal->shared_pending.signal, SIGUSR1), p.usr1);
        }
    }
};

} // namespace

TEST_F(signal_env, random_forks_threads_signals_exits_and_waits_follow_a_reference_model)
{
    as_parent([] {
        constexpr unsigned seed = 20261228;
        constexpr int steps = 1000;
        model_run m(seed);
        model_status = static_cast<int *>(test_user::place(nullptr, sizeof(int)));
        int threads = nr_threads;
        unsigned pids = init_pid_ns.pid_allocated;
        long queued = get_rlimit_value(task_ucounts(current), UCOUNT_RLIMIT_SIGPENDING);

        for (int i = 0; i < steps && !HasFatalFailure(); i++) {
            std::string at = "seed " + std::to_string(seed) + " step " + std::to_string(i);
            m.step.clear();
            {
                SCOPED_TRACE(at);
                m.random_step();
            }
            SCOPED_TRACE(at + ": " + m.step);
            m.check();
            if (HasFailure())
                break;
        }

        // Every process still there is killed and reaped once, by the driver (the orphans' reaper).
        for (mproc *p : m.in({mstate::running, mstate::stopped})) {
            EXPECT_EQ(kill_pid_info(SIGKILL, SEND_SIG_NOINFO, find_vpid(p->tgid)), 0);
            m.dies(*p, SIGKILL);
        }
        settle();
        for (;;) {
            long pid = kernel_wait4(-1, model_status, 0, nullptr);
            if (pid < 0) {
                EXPECT_EQ(pid, -ECHILD);
                break;
            }
            mproc *p = m.find(int(pid));
            ASSERT_NE(p, nullptr) << pid;
            EXPECT_EQ(p->state, mstate::zombie) << pid << " reaped twice";
            int word = 0;
            std::string s = test_user::read(model_status, sizeof(word));
            memcpy(&word, s.data(), sizeof(word));
            EXPECT_EQ(word, p->report) << pid;
            p->state = mstate::reaped;
        }
        settle();
        m.check();
        EXPECT_EQ(nr_threads, threads);
        EXPECT_EQ(init_pid_ns.pid_allocated, pids);
        EXPECT_EQ(get_rlimit_value(task_ucounts(current), UCOUNT_RLIMIT_SIGPENDING), queued);
        for (mproc &p : m.procs)
            for (task_struct *t : p.all)
                put_task_struct(t);
    });
}
