// The signal system calls from user mode, with a driver that runs a program's handlers: a call
// whose return leaves the registers at a handler runs that handler's body here and then the
// return its trampoline makes (rt_sigreturn or sigreturn), until the registers are back in the
// program.  Covered: the siginfo layouts, actions and their kept flags, ignoring what is
// pending, masks, pending sets, sigsuspend's mask, the queueing calls' rules, sigtimedwait,
// the alternate stack and the frames it takes, the senders' refusals.
#include "cred/cred_env.h"
#include "shared/printk_capture.h"
#include "shared/test_kthread.h"

#include <asm/signal_32.h>
#include <asm/thread_info.h>
#include <uapi/vorel/time.h>
#include <uapi/vorel/wait.h>
#include <vorel/jiffies.h>
#include <vorel/timekeeping.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/task.h>

#include <functional>
#include <map>
#include <unistd.h>

using namespace vorel;
using namespace cred_test;

namespace {

constexpr unsigned long NR_RESTART = 0, NR_KILL = 37, NR_WAIT4 = 114, NR_NANOSLEEP = 162, NR_SIGACTION = 67, NR_SIGPENDING = 73, NR_SIGRETURN = 119,
                        NR_SIGPROCMASK = 126, NR_RT_SIGRETURN = 172, NR_RT_SIGACTION = 173,
                        NR_RT_SIGPROCMASK = 174, NR_RT_SIGPENDING = 175, NR_RT_SIGQUEUEINFO = 177,
                        NR_RT_SIGSUSPEND = 178, NR_SIGALTSTACK = 185, NR_TGKILL = 250, NR_RT_SIGTIMEDWAIT = 421,
                        NR_PIDFD_SEND_SIGNAL = 424;
constexpr unsigned long STACK_TOP = 0x7fff0000;

// What a handler's body sees: its registers (r1, r3-r6) and the task's blocked set.
using handler_body = std::function<void(pt_regs &)>;

struct driver {
    std::map<unsigned long, handler_body> handlers;
    std::vector<int> ran; // the signals whose handlers ran, in order

    driver() { test_user::map_at(STACK_TOP - 0x8000, 0x8000); }

    // A handler at a made-up user address.
    unsigned long add(handler_body body)
    {
        unsigned long addr = 0x10100000 + 0x100 * handlers.size();
        handlers[addr] = std::move(body);
        return addr;
    }

    // A call from user mode and every handler its return runs; the registers user mode ends with.
    pt_regs call(unsigned long nr, std::initializer_list<unsigned long> args, unsigned long r1 = STACK_TOP)
    {
        pt_regs u{};
        u.gpr[0] = nr;
        u.gpr[1] = r1;
        int i = 3;
        for (unsigned long a : args)
            u.gpr[i++] = a;
        u.nip = 0x10000100;
        u.msr = MSR_USER;
        return execute_sc(u);
    }
    // The sc at u.nip executed with the registers as they are (also a restarted call's, as its
    // return left them), and every handler its return runs.
    pt_regs execute_sc(pt_regs u)
    {
        pt_regs *saved = current->thread.regs;
        current->thread.regs = task_pt_regs(current);
        u.nip += 4;
        hosted_syscall(&u);
        for (int guard = 0; handlers.count(u.nip) && guard < 16; guard++) {
            ran.push_back(int(u.gpr[3]));
            unsigned long tramp = u.link;
            handlers[u.nip](u);
            // The trampoline: its first word loads the number of the return call.
            u32 first;
            memcpy(&first, test_user::read(reinterpret_cast<void *>(tramp), 4).data(), 4);
            u.gpr[0] = first & 0xffff;
            u.nip = tramp + 8;
            hosted_syscall(&u);
        }
        current->thread.regs = saved;
        return u;
    }
    long result(unsigned long nr, std::initializer_list<unsigned long> args)
    {
        pt_regs u = call(nr, args);
        return (u.ccr & 0x10000000) ? -long(u.gpr[3]) : long(u.gpr[3]);
    }
};

void *place_action(unsigned long handler, u32 flags, vorel::sigset mask = 0)
{
    u32 w[5] = {u32(handler), flags, 0, sigset_word(mask, 0), sigset_word(mask, 1)};
    return test_user::place(w, sizeof(w));
}
std::vector<u32> read_words(const void *u, size_t n)
{
    std::vector<u32> w(n);
    memcpy(w.data(), test_user::read(u, n * 4).data(), n * 4);
    return w;
}
void *place_set(vorel::sigset s)
{
    u32 w[2] = {sigset_word(s, 0), sigset_word(s, 1)};
    return test_user::place(w, 8);
}
vorel::sigset read_set(const void *u)
{
    auto w = read_words(u, 2);
    return sigset_from_words(w[0], w[1]);
}

// Every action back to the default, nothing pending or blocked, no alternate stack.
void reset_signals()
{
    for (int sig = 1; sig <= 64; sig++) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        signal_action dfl = {};
        do_sigaction(sig, &dfl, nullptr);
    }
    spin_lock_irq(&current->sighand->siglock);
    vorel::sigset all = ~vorel::sigset(0);
    flush_sigqueue_mask(current, &all, &current->pending);
    flush_sigqueue_mask(current, &all, &current->signal->shared_pending);
    spin_unlock_irq(&current->sighand->siglock);
    vorel::sigset none = 0;
    set_current_blocked(&none);
    current->sas_ss_sp = 0;
    current->sas_ss_size = 0;
    current->sas_ss_flags = vorel::SS_DISABLE;
    clear_restore_sigmask();
}

template <typename F> void in_process1(F body)
{
    as_process1([&] {
        reset_signals();
        body();
        reset_signals();
    });
}

} // namespace

TEST(siginfo_layout, follows_the_table_over_signals_1_to_64_and_codes_minus_60_to_130)
{
    // The per-signal limits and the special codes of the table.
    auto limit = [](int sig) {
        switch (sig) {
        case 4: return 11;  // SIGILL
        case 5: return 6;   // SIGTRAP
        case 7: return 5;   // SIGBUS
        case 8: return 15;  // SIGFPE
        case 11: return 10; // SIGSEGV
        case 17: return 6;  // SIGCHLD
        case 29: return 6;  // SIGPOLL
        case 31: return 2;  // SIGSYS
        default: return 0;
        }
    };
    struct special {
        int sig, code;
        siginfo_layout_kind layout;
    } specials[] = {{7, 4, SIL_FAULT_MCEERR}, {7, 5, SIL_FAULT_MCEERR}, {11, 3, SIL_FAULT_BNDERR},
                    {11, 4, SIL_FAULT_PKUERR}, {5, 6, SIL_FAULT_PERF_EVENT}};
    for (int sig = 1; sig <= 64; sig++) {
        for (int code = -60; code <= 130; code++) {
            siginfo_layout_kind want;
            if (code == 0 || code >= 128)
                want = SIL_KILL;
            else if (code == -2)
                want = SIL_TIMER;
            else if (code == -5)
                want = SIL_POLL;
            else if (code < 0)
                want = SIL_RT;
            else if (limit(sig) && code <= limit(sig))
                want = sig == 17 ? SIL_CHLD : sig == 29 ? SIL_POLL : sig == 31 ? SIL_SYS : SIL_FAULT;
            else
                want = code <= 6 ? SIL_POLL : SIL_KILL;
            for (const special &s : specials)
                if (s.sig == sig && s.code == code)
                    want = s.layout;
            ASSERT_EQ(siginfo_layout(sig, code), want) << "signal " << sig << " code " << code;
        }
    }
}

TEST_F(cred_env, rt_sigaction_checks_sizes_and_signals_and_reports_only_kept_flags)
{
    in_process1([] {
        driver d;
        void *act = place_action(0x10200000, 0xffffffff, ~vorel::sigset(0));
        void *old = test_user::place(nullptr, 20);
        EXPECT_EQ(d.result(NR_RT_SIGACTION, {10, uaddr(act), 0, 4}), -EINVAL);
        EXPECT_EQ(d.result(NR_RT_SIGACTION, {10, uaddr(act), 0, 16}), -EINVAL);
        for (unsigned long sig : {0ul, 65ul, 0xfffffffful})
            EXPECT_EQ(d.result(NR_RT_SIGACTION, {sig, uaddr(act), 0, 8}), -EINVAL);
        EXPECT_EQ(d.result(NR_RT_SIGACTION, {9, uaddr(act), 0, 8}), -EINVAL);
        EXPECT_EQ(d.result(NR_RT_SIGACTION, {19, uaddr(act), 0, 8}), -EINVAL);
        EXPECT_EQ(d.result(NR_RT_SIGACTION, {9, 0, uaddr(old), 8}), 0); // reading SIGKILL's works
        EXPECT_EQ(d.result(NR_RT_SIGACTION, {10, uaddr(act), 0, 8}), 0);
        EXPECT_EQ(d.result(NR_RT_SIGACTION, {10, 0, uaddr(old), 8}), 0);
        auto w = read_words(old, 5);
        EXPECT_EQ(w[0], 0x10200000u);
        EXPECT_EQ(w[1], 0xdc000807u); // every other bit dropped
        EXPECT_EQ(sigset_from_words(w[3], w[4]), ~SIG_KERNEL_ONLY_SET);
        EXPECT_EQ(d.result(NR_RT_SIGACTION, {10, 0xafc00000, 0, 8}), -EFAULT);
        EXPECT_EQ(d.result(NR_RT_SIGACTION, {10, 0, 0xafc00000, 8}), -EFAULT);
        // The old format: handler, mask, flags, restorer.
        u32 oldfmt[4] = {0x10300000, 0x00000400, 0x10000000, 0};
        void *oa = test_user::place(oldfmt, 16);
        void *oo = test_user::place(nullptr, 16);
        EXPECT_EQ(d.result(NR_SIGACTION, {12, uaddr(oa), uaddr(oo)}), 0);
        EXPECT_EQ(d.result(NR_SIGACTION, {12, 0, uaddr(oo)}), 0);
        auto o = read_words(oo, 4);
        EXPECT_EQ(o[0], 0x10300000u);
        EXPECT_EQ(o[1], 0x00000400u);
        EXPECT_EQ(o[2], 0x10000000u);
        EXPECT_EQ(current->sighand->action[11].mask, vorel::sigset(0x400));
    });
}

TEST_F(cred_env, ignoring_a_signal_discards_it_where_it_is_pending)
{
    in_process1([] {
        driver d;
        vorel::sigset block = sigmask(SIGUSR1) | sigmask(SIGCHLD);
        void *set = place_set(block);
        EXPECT_EQ(d.result(NR_RT_SIGPROCMASK, {vorel::SIG_BLOCK, uaddr(set), 0, 8}), 0);
        long pid = __task_pid_nr_ns(current, PIDKIND_TGID, nullptr);
        // Handlers, so that the blocked signals are kept (process 1 drops what it has no
        // handler for).
        void *h = place_action(0x10200000, vorel::SA_SIGINFO);
        EXPECT_EQ(d.result(NR_RT_SIGACTION, {SIGCHLD, uaddr(h), 0, 8}), 0);
        EXPECT_EQ(d.result(NR_RT_SIGACTION, {SIGUSR1, uaddr(h), 0, 8}), 0);
        EXPECT_EQ(d.result(NR_KILL, {unsigned(pid), SIGUSR1}), 0);
        EXPECT_EQ(d.result(NR_KILL, {unsigned(pid), SIGCHLD}), 0);
        void *pend = test_user::place(nullptr, 8);
        EXPECT_EQ(d.result(NR_RT_SIGPENDING, {uaddr(pend), 8}), 0);
        EXPECT_EQ(read_set(pend), block);
        EXPECT_EQ(d.result(NR_RT_SIGACTION, {SIGUSR1, uaddr(place_action(SIG_IGN, 0)), 0, 8}), 0);
        EXPECT_EQ(d.result(NR_RT_SIGACTION, {SIGCHLD, uaddr(place_action(SIG_DFL, 0)), 0, 8}), 0);
        EXPECT_EQ(d.result(NR_RT_SIGPENDING, {uaddr(pend), 8}), 0);
        EXPECT_EQ(read_set(pend), vorel::sigset(0));
        EXPECT_EQ(d.result(NR_RT_SIGPENDING, {uaddr(pend), 9}), -EINVAL);
    });
}

TEST_F(cred_env, masks_drop_sigkill_and_sigstop_and_refuse_unknown_how)
{
    in_process1([] {
        driver d;
        void *all = place_set(~vorel::sigset(0));
        void *old = test_user::place(nullptr, 8);
        EXPECT_EQ(d.result(NR_RT_SIGPROCMASK, {vorel::SIG_SETMASK, uaddr(all), uaddr(old), 8}), 0);
        EXPECT_EQ(read_set(old), vorel::sigset(0));
        EXPECT_EQ(current->blocked, ~SIG_KERNEL_ONLY_SET);
        for (unsigned long how : {3ul, 0xfffffffful})
            EXPECT_EQ(d.result(NR_RT_SIGPROCMASK, {how, uaddr(all), 0, 8}), -EINVAL);
        EXPECT_EQ(d.result(NR_RT_SIGPROCMASK, {vorel::SIG_BLOCK, uaddr(all), 0, 4}), -EINVAL);
        EXPECT_EQ(d.result(NR_RT_SIGPROCMASK, {vorel::SIG_UNBLOCK, uaddr(place_set(sigmask(40) | sigmask(1))), uaddr(old), 8}), 0);
        EXPECT_EQ(read_set(old), ~SIG_KERNEL_ONLY_SET);
        EXPECT_EQ(current->blocked, ~(SIG_KERNEL_ONLY_SET | sigmask(40) | sigmask(1)));
        // The one-word form keeps signals 33-64 and checks how only with a new word.
        u32 word = 0x5;
        void *w = test_user::place(&word, 4);
        void *ow = test_user::place(nullptr, 4);
        EXPECT_EQ(d.result(NR_SIGPROCMASK, {vorel::SIG_SETMASK, uaddr(w), uaddr(ow)}), 0);
        EXPECT_EQ(read_words(ow, 1)[0], sigset_word(~(SIG_KERNEL_ONLY_SET | sigmask(1)), 0));
        EXPECT_EQ(current->blocked, sigset_from_words(5, sigset_word(~sigmask(40), 1)));
        EXPECT_EQ(d.result(NR_SIGPROCMASK, {7, 0, uaddr(ow)}), 0);
        EXPECT_EQ(d.result(NR_SIGPROCMASK, {7, uaddr(w), uaddr(ow)}), -EINVAL);
        // sgetmask / ssetmask: the first word; ssetmask unblocks the real-time signals.
        EXPECT_EQ(d.result(68, {}), 5);
        EXPECT_EQ(d.result(69, {0x700}), 5); // signals 9 (dropped), 10 and 11
        EXPECT_EQ(current->blocked, vorel::sigset(0x600));
        EXPECT_EQ(d.result(NR_SIGPENDING, {uaddr(ow)}), 0);
    });
}

TEST_F(cred_env, a_handler_runs_with_its_frame_and_sigsuspends_mask_and_the_old_one_comes_back)
{
    in_process1([] {
        driver d;
        vorel::sigset in_handler = ~vorel::sigset(0);
        unsigned long h = d.add([&](pt_regs &u) {
            in_handler = current->blocked;
            EXPECT_EQ(u.gpr[1], 0x7ffef9b0u);
            EXPECT_EQ(u.gpr[4], 0x7ffefa00u);
            EXPECT_EQ(u.gpr[5], 0x7ffefa80u);
            // The frame holds the mask from before the suspend.
            auto m = read_words(reinterpret_cast<void *>(u.gpr[5] + 0x34), 2);
            EXPECT_EQ(sigset_from_words(m[0], m[1]), sigmask(SIGUSR1) | sigmask(SIGTERM));
        });
        EXPECT_EQ(d.result(NR_RT_SIGACTION, {SIGUSR1, uaddr(place_action(h, vorel::SA_SIGINFO, sigmask(SIGHUP))), 0, 8}), 0);
        vorel::sigset before = sigmask(SIGUSR1) | sigmask(SIGTERM);
        EXPECT_EQ(d.result(NR_RT_SIGPROCMASK, {vorel::SIG_SETMASK, uaddr(place_set(before)), 0, 8}), 0);
        long pid = __task_pid_nr_ns(current, PIDKIND_TGID, nullptr);
        EXPECT_EQ(d.result(NR_KILL, {unsigned(pid), SIGUSR1}), 0); // blocked: stays pending
        EXPECT_TRUE(d.ran.empty());
        // sigsuspend with SIGUSR1 unblocked returns at once to the handler.
        pt_regs u = d.call(NR_RT_SIGSUSPEND, {uaddr(place_set(sigmask(SIGINT))), 8});
        ASSERT_EQ(d.ran, std::vector<int>{SIGUSR1});
        EXPECT_EQ(in_handler, sigmask(SIGINT) | sigmask(SIGUSR1) | sigmask(SIGHUP));
        EXPECT_EQ(current->blocked, before);
        // The call fails with EINTR (a handler ran), at the instruction after the sc.
        EXPECT_TRUE(u.ccr & 0x10000000);
        EXPECT_EQ(u.gpr[3], u32(EINTR));
        EXPECT_EQ(u.nip, 0x10000104u);
        EXPECT_EQ(d.result(NR_RT_SIGSUSPEND, {uaddr(place_set(0)), 4}), -EINVAL);
    });
}

TEST_F(cred_env, a_synchronous_sigsegv_is_handled_before_an_older_sigusr1)
{
    in_process1([] {
        driver d;
        unsigned long segv_addr = 0, segv_code = 0;
        unsigned long h_segv = d.add([&](pt_regs &u) {
            auto w = read_words(reinterpret_cast<void *>(u.gpr[4]), 4);
            segv_code = w[2];
            segv_addr = w[3];
        });
        unsigned long h_usr1 = d.add([](pt_regs &) {});
        // Each handler blocks the other, so the handlers run in the order the signals are taken.
        ASSERT_EQ(d.result(NR_RT_SIGACTION, {SIGSEGV, uaddr(place_action(h_segv, vorel::SA_SIGINFO, sigmask(SIGUSR1))), 0, 8}), 0);
        ASSERT_EQ(d.result(NR_RT_SIGACTION, {SIGUSR1, uaddr(place_action(h_usr1, vorel::SA_SIGINFO, sigmask(SIGSEGV))), 0, 8}), 0);
        ASSERT_EQ(d.result(NR_RT_SIGPROCMASK, {vorel::SIG_BLOCK, uaddr(place_set(sigmask(SIGUSR1))), 0, 8}), 0);
        long pid = __task_pid_nr_ns(current, PIDKIND_TGID, nullptr);
        ASSERT_EQ(d.result(NR_KILL, {unsigned(pid), SIGUSR1}), 0);
        EXPECT_TRUE(d.ran.empty());
        // The fault path's SIGSEGV, then both become deliverable at one return to user mode.
        force_sig_fault(SIGSEGV, vorel::SEGV_MAPERR, 0x1234);
        pt_regs u = d.call(NR_RT_SIGPROCMASK, {vorel::SIG_SETMASK, uaddr(place_set(0)), 0, 8});
        EXPECT_EQ(d.ran, (std::vector<int>{SIGSEGV, SIGUSR1}));
        EXPECT_EQ(segv_code, unsigned(vorel::SEGV_MAPERR));
        EXPECT_EQ(segv_addr, 0x1234u);
        EXPECT_EQ(u.nip, 0x10000104u);
        EXPECT_EQ(u.gpr[3], 0u);
    });
}

TEST_F(cred_env, queued_information_from_a_user_follows_the_forgery_and_layout_rules)
{
    in_process1([] {
        driver d;
        vorel::sigset block = sigmask(SIGUSR1);
        d.result(NR_RT_SIGPROCMASK, {vorel::SIG_BLOCK, uaddr(place_set(block)), 0, 8});
        d.result(NR_RT_SIGACTION, {SIGUSR1, uaddr(place_action(d.add([](pt_regs &) {}), vorel::SA_SIGINFO)), 0, 8});
        long self = task_pid_vnr(current);
        auto info = [](int code, bool tail) {
            u8 rec[128] = {};
            s32 w[3] = {SIGUSR1, 0, code};
            memcpy(rec, w, 12);
            if (tail)
                rec[100] = 1;
            return test_user::place(rec, sizeof(rec));
        };
        struct {
            const char *name;
            long pid;
            int code;
            bool tail;
            long want;
        } cases[] = {
            {"code 0 to another process", 99999, 0, false, -EPERM},
            {"code -6 to another process", 99999, vorel::SI_TKILL, false, -EPERM},
            {"code -1 to another process", 99999, vorel::SI_QUEUE, false, -ESRCH},
            {"code -1 to itself", self, vorel::SI_QUEUE, false, 0},
            {"code 0 to itself", self, 0, false, 0},
            {"kernel code 1 of SIGUSR1 with a tail", self, 1, true, -E2BIG},
            {"code -1 with a tail (known layout)", self, vorel::SI_QUEUE, true, 0},
        };
        for (auto &c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(d.result(NR_RT_SIGQUEUEINFO, {unsigned(c.pid), SIGUSR1, uaddr(info(c.code, c.tail))}), c.want);
        }
        EXPECT_EQ(d.result(NR_RT_SIGQUEUEINFO, {unsigned(self), SIGUSR1, 0xafc00000}), -EFAULT);
        // sigtimedwait takes the queued one, with its information.
        void *ui = test_user::place(nullptr, 128);
        s64 zero[2] = {0, 0};
        EXPECT_EQ(d.result(NR_RT_SIGTIMEDWAIT, {uaddr(place_set(block)), uaddr(ui), uaddr(test_user::place(zero, 16)), 8}),
                  SIGUSR1);
        auto w = read_words(ui, 32);
        EXPECT_EQ(w[0], u32(SIGUSR1));
        for (int i = 8; i < 32; i++)
            EXPECT_EQ(w[i], 0u);
        // tgkill to a thread of another group.
        EXPECT_EQ(d.result(NR_TGKILL, {1234, unsigned(self), SIGUSR1}), -ESRCH);
        EXPECT_EQ(d.result(NR_TGKILL, {0, unsigned(self), SIGUSR1}), -EINVAL);
        EXPECT_EQ(d.result(NR_PIDFD_SEND_SIGNAL, {0xffffd8f0, SIGUSR1, 0, 3}), -EINVAL);
        EXPECT_EQ(d.result(NR_PIDFD_SEND_SIGNAL, {0xffffd8f0, 0, 0, 0}), 0);
        EXPECT_EQ(d.result(NR_PIDFD_SEND_SIGNAL, {5, 0, 0, 0}), -EBADF);
    });
}

TEST_F(cred_env, sigtimedwait_refuses_bad_timeouts_and_a_zero_one_gives_eagain)
{
    in_process1([] {
        driver d;
        void *set = place_set(sigmask(SIGUSR2));
        struct {
            s64 sec, nsec;
            long want;
        } cases[] = {{0, 0, -EAGAIN}, {0, 1000000000, -EINVAL}, {-1, 0, -EINVAL}, {0, -1, -EINVAL}};
        for (auto &c : cases) {
            s64 ts[2] = {c.sec, c.nsec};
            EXPECT_EQ(d.result(NR_RT_SIGTIMEDWAIT, {uaddr(set), 0, uaddr(test_user::place(ts, 16)), 8}), c.want);
        }
        EXPECT_EQ(d.result(NR_RT_SIGTIMEDWAIT, {uaddr(set), 0, 0xafc00000, 8}), -EFAULT);
        EXPECT_EQ(d.result(NR_RT_SIGTIMEDWAIT, {uaddr(set), 0, 0, 7}), -EINVAL);
        EXPECT_EQ(current->blocked, vorel::sigset(0));
    });
}

TEST_F(cred_env, the_alternate_stack_takes_the_first_frame_at_its_top_and_nests_below)
{
    in_process1([] {
        driver d;
        constexpr unsigned long base = 0x7ffe0000, size = 0x4000;
        test_user::map_at(base, size);
        auto ss = [](u32 sp, u32 flags, u32 sz) {
            u32 w[3] = {sp, flags, sz};
            return test_user::place(w, 12);
        };
        EXPECT_EQ(d.result(NR_SIGALTSTACK, {uaddr(ss(base, 0, 2047)), 0}), -ENOMEM);
        EXPECT_EQ(d.result(NR_SIGALTSTACK, {uaddr(ss(base, 4, size)), 0}), -EINVAL);
        EXPECT_EQ(d.result(NR_SIGALTSTACK, {uaddr(ss(0, vorel::SS_DISABLE, 5)), 0}), 0);
        EXPECT_EQ(d.result(NR_SIGALTSTACK, {uaddr(ss(base, 0, size)), 0}), 0);
        void *old = test_user::place(nullptr, 12);
        EXPECT_EQ(d.result(NR_SIGALTSTACK, {0, uaddr(old)}), 0);
        EXPECT_EQ(read_words(old, 3), (std::vector<u32>{u32(base), 0, u32(size)}));

        long pid = __task_pid_nr_ns(current, PIDKIND_TGID, nullptr);
        unsigned long r1_usr1 = 0, r1_usr2 = 0;
        long eperm = 0;
        bool try_change = true;
        unsigned long h2 = d.add([&](pt_regs &u) { r1_usr2 = u.gpr[1]; });
        unsigned long h1 = d.add([&](pt_regs &u) {
            r1_usr1 = u.gpr[1];
            // A change from the handler, running on the stack, is refused; a nested signal
            // goes below the current stack pointer.
            driver inner;
            inner.handlers = d.handlers;
            if (try_change) {
                pt_regs r = inner.call(NR_SIGALTSTACK, {uaddr(ss(base, 0, size)), 0}, u.gpr[1]);
                eperm = (r.ccr & 0x10000000) ? -long(r.gpr[3]) : long(r.gpr[3]);
                try_change = false;
            }
            inner.call(NR_KILL, {unsigned(pid), SIGUSR2}, u.gpr[1]);
        });
        EXPECT_EQ(d.result(NR_RT_SIGACTION, {SIGUSR1, uaddr(place_action(h1, vorel::SA_SIGINFO | vorel::SA_ONSTACK)), 0, 8}), 0);
        EXPECT_EQ(d.result(NR_RT_SIGACTION, {SIGUSR2, uaddr(place_action(h2, vorel::SA_SIGINFO | vorel::SA_ONSTACK)), 0, 8}), 0);
        EXPECT_EQ(d.result(NR_KILL, {unsigned(pid), SIGUSR1}), 0);
        EXPECT_EQ(r1_usr1, base + size - 0x600 - 80);
        EXPECT_EQ(eperm, -EPERM);
        EXPECT_EQ(r1_usr2, ((r1_usr1 - 0x600) & ~0xful) - 80);
        // With auto-disarm the stack is disarmed while the handler runs (the nested frame goes
        // below the current stack pointer) and armed again by the return: the next frame starts
        // at the top again.
        EXPECT_EQ(d.result(NR_SIGALTSTACK, {uaddr(ss(base, vorel::SS_AUTODISARM, size)), 0}), 0);
        for (int round = 0; round < 2; round++) {
            r1_usr1 = r1_usr2 = 0;
            EXPECT_EQ(d.result(NR_KILL, {unsigned(pid), SIGUSR1}), 0);
            EXPECT_EQ(r1_usr1, base + size - 0x600 - 80);
            EXPECT_EQ(r1_usr2, ((r1_usr1 - 0x600) & ~0xful) - 80);
            EXPECT_EQ(d.result(NR_SIGALTSTACK, {0, uaddr(old)}), 0);
            EXPECT_EQ(read_words(old, 3), (std::vector<u32>{u32(base), vorel::SS_AUTODISARM, u32(size)}));
        }
    });
}

TEST_F(cred_env, restart_syscall_runs_the_restart_block_and_sigreturn_disarms_it)
{
    in_process1([] {
        driver d;
        current->restart_block.fn = [](restart_block *) -> long { return 4242; };
        EXPECT_EQ(d.result(NR_RESTART, {}), 4242);
        unsigned long h = d.add([](pt_regs &) {});
        EXPECT_EQ(d.result(NR_RT_SIGACTION, {SIGUSR1, uaddr(place_action(h, vorel::SA_SIGINFO)), 0, 8}), 0);
        long pid = __task_pid_nr_ns(current, PIDKIND_TGID, nullptr);
        EXPECT_EQ(d.result(NR_KILL, {unsigned(pid), SIGUSR1}), 0);
        EXPECT_EQ(d.ran, std::vector<int>{SIGUSR1});
        EXPECT_EQ(d.result(NR_RESTART, {}), -EINTR);
    });
}

namespace {

// The restart code the next restart_syscall returns (once: then 77), with SIGUSR1 sent to the
// caller first when asked; a notification without a signal otherwise.
int restart_code;
bool restart_with_signal;
long restart_fn(restart_block *rb)
{
    if (!restart_code)
        return 77;
    long code = -restart_code;
    restart_code = 0;
    if (restart_with_signal)
        send_sig(SIGUSR1, current, 0);
    else
        set_thread_flag(tif_notify_signal);
    (void)rb;
    return code;
}

} // namespace

TEST_F(cred_env, restart_codes_restart_or_fail_with_eintr_by_handler_and_sa_restart)
{
    in_process1([] {
        enum outcome { RESTART, RESTART_BLOCK, EINTR_ };
        enum kind { NONE, HANDLER, HANDLER_RESTART };
        struct {
            int code;
            kind k;
            outcome want;
        } cases[] = {
            {512, NONE, RESTART},         {512, HANDLER, EINTR_},       {512, HANDLER_RESTART, RESTART},
            {513, NONE, RESTART},         {513, HANDLER, RESTART},      {513, HANDLER_RESTART, RESTART},
            {514, NONE, RESTART},         {514, HANDLER, EINTR_},       {514, HANDLER_RESTART, EINTR_},
            {516, NONE, RESTART_BLOCK},   {516, HANDLER, EINTR_},       {516, HANDLER_RESTART, EINTR_},
        };
        for (auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.code << " kind " << c.k);
            driver d;
            unsigned long h = d.add([](pt_regs &) {});
            u32 flags = vorel::SA_SIGINFO | (c.k == HANDLER_RESTART ? u32(vorel::SA_RESTART) : 0);
            ASSERT_EQ(d.result(NR_RT_SIGACTION, {SIGUSR1, uaddr(place_action(h, flags)), 0, 8}), 0);
            current->restart_block.fn = restart_fn;
            restart_code = c.code;
            restart_with_signal = c.k != NONE;
            pt_regs u = d.call(NR_RESTART, {0x1234});
            clear_thread_flag(tif_notify_signal);
            EXPECT_EQ(d.ran.size(), c.k == NONE ? 0u : 1u);
            switch (c.want) {
            case RESTART: // back at the sc with the entry's r3
                EXPECT_EQ(u.nip, 0x10000100u);
                EXPECT_EQ(u.gpr[3], 0x1234u);
                break;
            case RESTART_BLOCK: // back at the sc as restart_syscall
                EXPECT_EQ(u.nip, 0x10000100u);
                EXPECT_EQ(u.gpr[0], 0u);
                break;
            case EINTR_:
                EXPECT_EQ(u.nip, 0x10000104u);
                EXPECT_TRUE(u.ccr & 0x10000000);
                EXPECT_EQ(u.gpr[3], u32(EINTR));
                break;
            }
            restart_code = 0;
        }
    });
}

namespace {

// A child of process 1 that sends it SIGUSR1 once it sleeps (in wait4), and exits with code 5
// once the handler has run.
task_struct *restart_parent;
bool restart_handler_ran;
int signal_parent_then_exit(void *)
{
    while (!(READ_ONCE(restart_parent->state) & TASK_INTERRUPTIBLE))
        schedule_timeout_uninterruptible(1);
    send_sig(SIGUSR1, restart_parent, 0);
    while (!READ_ONCE(restart_handler_ran))
        schedule_timeout_uninterruptible(1);
    return int(sys_exit(5));
}

long status_result(const pt_regs &u) { return (u.ccr & 0x10000000) ? -long(u.gpr[3]) : long(u.gpr[3]); }

} // namespace

TEST_F(cred_env, wait4_interrupted_by_a_handler_executes_its_sc_again_only_with_sa_restart)
{
    in_process1([] {
        for (bool sa_restart : {false, true}) {
            SCOPED_TRACE(sa_restart ? "SA_RESTART" : "no SA_RESTART");
            driver d;
            restart_handler_ran = false;
            unsigned long h = d.add([](pt_regs &) { restart_handler_ran = true; });
            u32 flags = vorel::SA_SIGINFO | (sa_restart ? u32(vorel::SA_RESTART) : 0);
            ASSERT_EQ(d.result(NR_RT_SIGACTION, {SIGUSR1, uaddr(place_action(h, flags)), 0, 8}), 0);
            restart_parent = current;
            task_struct *child = test_user_task(signal_parent_then_exit, nullptr, "prog");
            ASSERT_NE(child, nullptr);
            void *status = test_user::place(nullptr, 4);
            pt_regs u = d.call(NR_WAIT4, {unsigned(child->pid), uaddr(status), 0, 0});
            EXPECT_EQ(d.ran, std::vector<int>{SIGUSR1});
            if (sa_restart) {
                // Back at the sc with the call's number and first argument: executing it waits on.
                EXPECT_EQ(u.nip, 0x10000100u);
                EXPECT_EQ(u.gpr[0], NR_WAIT4);
                EXPECT_EQ(u.gpr[3], unsigned(child->pid));
                u = d.execute_sc(u);
            } else {
                EXPECT_EQ(u.nip, 0x10000104u);
                EXPECT_EQ(status_result(u), -EINTR);
                u = d.call(NR_WAIT4, {unsigned(child->pid), uaddr(status), 0, 0});
            }
            EXPECT_EQ(status_result(u), child->pid);
            EXPECT_EQ(read_words(status, 1)[0], 0x500u);
            EXPECT_EQ(d.ran.size(), 1u);
            put_task_struct(child);
        }
    });
}

namespace {

// A program that sleeps 50 ms in nanosleep without a remaining-time pointer, then executes the
// sc its return left it at.
struct stopped_sleep {
    pt_regs at_sc;       // the registers the interrupted call returned with
    pt_regs kernel_regs; // the saved block the return loaded them from
    long restarted;      // the result of the executed sc
    ktime_t start, expires, woke;
};
int sleep_through_a_stop(void *arg)
{
    auto *r = static_cast<stopped_sleep *>(arg);
    driver d;
    old_timespec32 req = {0, 50'000'000};
    void *ureq = test_user::place(&req, sizeof(req));
    r->start = ktime_get();
    r->at_sc = d.call(NR_NANOSLEEP, {uaddr(ureq), 0});
    r->kernel_regs = *task_pt_regs(current);
    r->expires = current->restart_block.nanosleep.expires;
    r->restarted = status_result(d.execute_sc(r->at_sc));
    r->woke = ktime_get();
    return int(sys_exit(0));
}

} // namespace

TEST_F(cred_env, a_nanosleep_stopped_and_continued_resumes_through_restart_syscall_to_its_first_expiry)
{
    stopped_sleep r = {};
    in_process1([&] {
        task_struct *child = test_user_task(sleep_through_a_stop, &r, "prog");
        ASSERT_NE(child, nullptr);
        unsigned pid = unsigned(child->pid);
        schedule_timeout_uninterruptible(msecs_to_jiffies(10));
        void *status = test_user::place(nullptr, 4);
        EXPECT_EQ(usys(NR_KILL, pid, SIGSTOP), 0);
        EXPECT_EQ(usys(NR_WAIT4, pid, uaddr(status), WUNTRACED), long(pid));
        EXPECT_EQ(read_words(status, 1)[0], 0x137fu);
        // Stopped for 20 ms of the 50: the sleep must not start again from the continue.
        schedule_timeout_uninterruptible(msecs_to_jiffies(20));
        EXPECT_EQ(usys(NR_KILL, pid, SIGCONT), 0);
        EXPECT_EQ(usys(NR_WAIT4, pid, uaddr(status), 0), long(pid));
        EXPECT_EQ(read_words(status, 1)[0], 0u);
        put_task_struct(child);
    });
    // The return left the program at its sc as restart_syscall (r0 = 0).
    EXPECT_EQ(r.at_sc.nip, 0x10000100u);
    EXPECT_EQ(r.at_sc.gpr[0], 0u);
    EXPECT_EQ(r.kernel_regs.gpr[0], 0u);
    EXPECT_EQ(r.kernel_regs.nip, 0x10000100u);
    // restart_syscall slept to the first call's expiry and returned 0.
    EXPECT_EQ(r.expires, r.start + 50'000'000);
    EXPECT_EQ(r.restarted, 0);
    EXPECT_GE(r.woke, r.expires);
    EXPECT_LT(r.woke, r.expires + 10 * ktime_t(NSEC_PER_MSEC));
}

TEST_F(cred_env, an_unwritable_frame_kills_with_sigsegv_after_the_bad_frame_report)
{
    // The caller is process 1: its death by SIGSEGV ends the kernel, which the death test sees.
    EXPECT_DEATH(in_process1([] {
                     driver d;
                     unsigned long h = d.add([](pt_regs &) {});
                     d.result(NR_RT_SIGACTION, {SIGUSR1, uaddr(place_action(h, vorel::SA_SIGINFO)), 0, 8});
                     long pid = __task_pid_nr_ns(current, PIDKIND_TGID, nullptr);
                     d.call(NR_KILL, {unsigned(pid), SIGUSR1}, 0x30001000); // r1 at nothing mapped
                 }),
                 "bad frame in handle_rt_signal32: .* nip 10000104 lr 00000000");
}

TEST_F(cred_env, bad_frame_reports_stop_after_ten_in_one_interval)
{
    // In a child, so that the report's limiter starts unused: ten reports within five seconds are
    // logged, the rest dropped.
    EXPECT_EXIT(
        {
            test_log::clear();
            pt_regs regs = {};
            regs.nip = 0x10000104;
            for (int i = 0; i < 25; i++)
                signal_fault(current, &regs, "sys_rt_sigreturn", reinterpret_cast<void *>(0x30001000));
            int n = 0;
            for (auto &l : test_log::lines())
                n += l.find("bad frame in sys_rt_sigreturn: ") != std::string::npos;
            _exit(n);
        },
        testing::ExitedWithCode(10), "bad frame in sys_rt_sigreturn");
}

TEST_F(cred_env, a_fault_delivering_sigsegv_kills_even_with_a_handler)
{
    EXPECT_DEATH(in_process1([] {
                     driver d;
                     unsigned long h = d.add([](pt_regs &) { ADD_FAILURE() << "the SIGSEGV handler ran"; });
                     d.result(NR_RT_SIGACTION, {SIGSEGV, uaddr(place_action(h, vorel::SA_SIGINFO)), 0, 8});
                     long pid = __task_pid_nr_ns(current, PIDKIND_TGID, nullptr);
                     d.call(NR_KILL, {unsigned(pid), SIGSEGV}, 0x30001000);
                 }),
                 "bad frame in handle_rt_signal32");
}
