// The 32-bit signal frames word by word (the real-time and the classic frame below a stack at
// 0x7fff0000, with the in-frame trampoline), round trips through rt_sigreturn and sigreturn
// with every register, FPR, FPSCR and ps1 half distinct, a handler that moves uc_regs or sets
// MSR bits in the context, and swapcontext's checks.
#include "cred/cred_env.h"

#include <tests/shared/signal_queue.h>

#include <asm/cputable.h>
#include <asm/feature_fixups.h>
#include <asm/signal_32.h>
#include <asm/syscalls.h>
#include <asm/thread_info.h>
#include <vorel/signal.h>

#include <utility>
#include <vector>

using namespace vorel;
using namespace cred_test;

namespace {

constexpr unsigned long STACK_TOP = 0x7fff0000;
constexpr unsigned long HANDLER = 0x10000400;

u32 uword(unsigned long a)
{
    u32 v;
    memcpy(&v, test_user::read(reinterpret_cast<void *>(a), 4).data(), 4);
    return v;
}
u64 udword(unsigned long a)
{
    u64 v;
    memcpy(&v, test_user::read(reinterpret_cast<void *>(a), 8).data(), 8);
    return v;
}
void put_uword(unsigned long a, u32 v) { test_user::write(reinterpret_cast<void *>(a), &v, 4); }

// The cache maintenance a frame builder does.
std::vector<std::pair<hosted_cache_op, unsigned long>> cache_ops;
void record_cache_op(hosted_cache_op op, unsigned long addr) { cache_ops.push_back({op, addr}); }

// The interrupted program's state: distinct patterns in every register and FP half.
struct user_state {
    pt_regs regs;
    thread_fp_state fp;
    u64 ps1[32];
};

user_state pattern(u32 seed)
{
    user_state s{};
    for (int i = 0; i < 32; i++) {
        s.regs.gpr[i] = seed + 0x01010101u * u32(i);
        s.fp.fpr[i] = 0x4000000000000000ull + (u64(seed) << 8) + u64(i);
        s.ps1[i] = 0x3ff0000000000000ull + (u64(seed) << 12) + u64(i);
    }
    s.regs.gpr[1] = STACK_TOP;
    s.regs.nip = 0x10000200;
    s.regs.msr = MSR_USER | 0x00800000;
    s.regs.orig_gpr3 = seed ^ 0x33;
    s.regs.ctr = seed ^ 0xc7c7;
    s.regs.link = 0x10000300;
    s.regs.xer = 0x20000000;
    s.regs.ccr = 0x24824800 ^ seed;
    s.regs.mq = 0;
    s.regs.trap = 0x900;
    s.regs.dar = 0xdead0000;
    s.regs.dsisr = 0x42000000;
    s.regs.result = 0x55;
    s.fp.fpscr = 0x82004000ull;
    return s;
}

// The current task runs the program's state (its register block and FP save areas).
struct program {
    pt_regs *saved_regs;
    pt_regs *regs;
    explicit program(const user_state &s)
    {
        saved_regs = current->thread.regs;
        regs = task_pt_regs(current);
        current->thread.regs = regs;
        *regs = s.regs;
        current->thread.fp_state = s.fp;
        memcpy(current->thread.fp_ps1, s.ps1, sizeof(s.ps1));
        test_user::map_at(STACK_TOP - 0x3000, 0x3000);
    }
    ~program()
    {
        current->thread.regs = saved_regs;
        clear_thread_flag(tif_restoreall);
        vorel::sigset none = 0;
        set_current_blocked(&none);
    }
};

ksignal usr1(unsigned long flags)
{
    ksignal k{};
    k.sig = SIGUSR1;
    k.ka.handler = HANDLER;
    k.ka.flags = flags;
    k.info.si_signo = SIGUSR1;
    k.info.si_code = vorel::SI_QUEUE;
    k.info.kill.pid = 77;
    k.info.kill.uid = 1000;
    k.info.kill.value = 0x5a5a;
    return k;
}

void expect_mcontext(unsigned long mc, const user_state &s, u32 tramp)
{
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(uword(mc + 4 * i), s.regs.gpr[i]) << "gpr " << i;
    EXPECT_EQ(uword(mc + 4 * 32), s.regs.nip);
    EXPECT_EQ(uword(mc + 4 * 33), s.regs.msr & ~0x00800000ul);
    EXPECT_EQ(uword(mc + 4 * 34), s.regs.orig_gpr3);
    EXPECT_EQ(uword(mc + 4 * 35), s.regs.ctr);
    EXPECT_EQ(uword(mc + 4 * 36), s.regs.link);
    EXPECT_EQ(uword(mc + 4 * 37), s.regs.xer);
    EXPECT_EQ(uword(mc + 4 * 38), s.regs.ccr);
    EXPECT_EQ(uword(mc + 4 * 40), s.regs.trap);
    EXPECT_EQ(uword(mc + 4 * 41), s.regs.dar);
    EXPECT_EQ(uword(mc + 4 * 43), s.regs.result);
    for (int i = 44; i < 48; i++)
        EXPECT_EQ(uword(mc + 4 * i), 0u) << "unwritten word " << i;
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(udword(mc + 0xc0 + 8 * i), s.fp.fpr[i]) << "fpr " << i;
    EXPECT_EQ(udword(mc + 0x1c0), s.fp.fpscr);
    EXPECT_EQ(uword(mc + 0x1c8), tramp);
    EXPECT_EQ(uword(mc + 0x1cc), 0x44000002u);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(udword(mc + 0x1d0 + 8 * i), s.ps1[i]) << "ps1 " << i;
    for (unsigned long a = mc + 0x2d0; a < mc + 992; a += 4)
        EXPECT_EQ(uword(a), 0u) << "vector area at " << a - mc;
}

// What a handler that uses single precision does to the FP state: every FPR loaded with lfs
// (both halves written), FPSCR changed.
void clobber_fp()
{
    for (int i = 0; i < 32; i++) {
        current->thread.fp_state.fpr[i] = 0x3ff8000000000000ull;
        current->thread.fp_ps1[i] = 0x3ff8000000000000ull;
    }
    current->thread.fp_state.fpscr = 0x000000f8;
}

void expect_restored(const pt_regs *regs, const user_state &s)
{
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(regs->gpr[i], s.regs.gpr[i]) << "gpr " << i;
    EXPECT_EQ(regs->nip, s.regs.nip);
    EXPECT_EQ(regs->ctr, s.regs.ctr);
    EXPECT_EQ(regs->link, s.regs.link);
    EXPECT_EQ(regs->xer, s.regs.xer);
    EXPECT_EQ(regs->ccr, s.regs.ccr);
    EXPECT_EQ(regs->trap, s.regs.trap | 1); // never restarted
    for (int i = 0; i < 32; i++) {
        EXPECT_EQ(current->thread.fp_state.fpr[i], s.fp.fpr[i]) << "fpr " << i;
        EXPECT_EQ(current->thread.fp_ps1[i], s.ps1[i]) << "ps1 " << i;
    }
    EXPECT_EQ(current->thread.fp_state.fpscr, s.fp.fpscr);
    EXPECT_FALSE(regs->msr & (MSR_FP | MSR_FE0 | MSR_FE1)); // reloaded at first use
    EXPECT_TRUE(test_thread_flag(tif_restoreall));
}

} // namespace

TEST_F(cred_env, real_time_frame_word_by_word_and_its_round_trip)
{
    ASSERT_TRUE(cpu_has_feature(CPU_FTR_PPCAS_ARCH_V2)); // the processor has paired singles
    as_process1([] {
        user_state s = pattern(0x11000000);
        program p(s);
        pt_regs *regs = p.regs;
        ksignal k = usr1(vorel::SA_SIGINFO);
        vorel::sigset old = sigmask(SIGUSR2) | sigmask(40);
        cache_ops.clear();
        hosted_cache_hook = record_cache_op;
        int built = handle_rt_signal32(&k, &old, current);
        hosted_cache_hook = nullptr;
        ASSERT_EQ(built, 0);
        // The trampoline's data block written back, then a sync (the instruction block is
        // invalidated after it, with another sync).
        ASSERT_GE(cache_ops.size(), 3u);
        EXPECT_EQ(cache_ops[0].first, hosted_cache_op::write_back);
        EXPECT_EQ(cache_ops[0].second, 0x7ffefd08u);
        EXPECT_EQ(cache_ops[1].first, hosted_cache_op::sync);
        EXPECT_EQ(cache_ops[2].first, hosted_cache_op::sync);

        constexpr unsigned long frame = 0x7ffefa00;
        EXPECT_EQ(regs->gpr[1], 0x7ffef9b0u);
        EXPECT_EQ(uword(0x7ffef9b0), STACK_TOP); // the back chain
        EXPECT_EQ(regs->gpr[3], u32(SIGUSR1));
        EXPECT_EQ(regs->gpr[4], frame);
        EXPECT_EQ(regs->gpr[5], 0x7ffefa80u);
        EXPECT_EQ(regs->gpr[6], frame);
        EXPECT_EQ(regs->nip, HANDLER);
        EXPECT_EQ(regs->link, 0x7ffefd08u); // the in-frame trampoline: no vDSO
        EXPECT_EQ(current->thread.fp_state.fpscr, 0u);
        // siginfo: the 32 bytes, then 96 zero bytes.
        EXPECT_EQ(uword(frame + 0), u32(SIGUSR1));
        EXPECT_EQ(uword(frame + 8), u32(vorel::SI_QUEUE));
        EXPECT_EQ(uword(frame + 12), 77u);
        EXPECT_EQ(uword(frame + 16), 1000u);
        EXPECT_EQ(uword(frame + 20), 0x5a5au);
        for (unsigned long a = frame + 32; a < frame + 128; a += 4)
            EXPECT_EQ(uword(a), 0u);
        // ucontext.
        constexpr unsigned long uc = frame + 0x80;
        EXPECT_EQ(uword(uc + 0x00), 0u);
        EXPECT_EQ(uword(uc + 0x04), 0u);
        EXPECT_EQ(uword(uc + 0x08), 0u);          // no alternate stack: base 0,
        EXPECT_EQ(uword(uc + 0x0c), vorel::SS_DISABLE); // disabled,
        EXPECT_EQ(uword(uc + 0x10), 0u);          // size 0
        EXPECT_EQ(uword(uc + 0x30), 0x7ffefb40u);
        EXPECT_EQ(uword(uc + 0x34), sigset_word(old, 0));
        EXPECT_EQ(uword(uc + 0x38), sigset_word(old, 1));
        expect_mcontext(0x7ffefb40, s, 0x380000ac);

        // The handler runs: registers and FP state change; it returns through the trampoline.
        for (int i = 0; i < 32; i++)
            if (i != 1)
                regs->gpr[i] = 0xbad00000 + u32(i);
        regs->ccr = regs->ctr = regs->xer = 0;
        clobber_fp();
        vorel::sigset inside = sigmask(SIGINT);
        set_current_blocked(&inside);
        EXPECT_EQ(sys_rt_sigreturn(regs), 0);
        expect_restored(regs, s);
        EXPECT_EQ(current->blocked, old);
        EXPECT_EQ(regs->msr, MSR_USER | 0x00800000ul);
    });
}

TEST_F(cred_env, classic_frame_word_by_word_and_its_round_trip)
{
    as_process1([] {
        user_state s = pattern(0x22000000);
        program p(s);
        pt_regs *regs = p.regs;
        ksignal k = usr1(0);
        vorel::sigset old = sigmask(SIGUSR2) | sigmask(33) | sigmask(64);
        ASSERT_EQ(handle_signal32(&k, &old, current), 0);

        constexpr unsigned long frame = 0x7ffefb20;
        EXPECT_EQ(regs->gpr[1], 0x7ffefae0u);
        EXPECT_EQ(uword(0x7ffefae0), STACK_TOP);
        EXPECT_EQ(regs->gpr[3], u32(SIGUSR1));
        EXPECT_EQ(regs->gpr[4], frame);
        EXPECT_EQ(regs->link, 0x7ffefd08u);
        EXPECT_EQ(uword(frame + 0x0c), sigset_word(old, 1));
        EXPECT_EQ(uword(frame + 0x10), u32(SIGUSR1));
        EXPECT_EQ(uword(frame + 0x14), HANDLER);
        EXPECT_EQ(uword(frame + 0x18), sigset_word(old, 0));
        EXPECT_EQ(uword(frame + 0x1c), 0x7ffefb40u);
        expect_mcontext(0x7ffefb40, s, 0x38000077);

        clobber_fp();
        for (int i = 0; i < 32; i++)
            if (i != 1)
                regs->gpr[i] = 0;
        EXPECT_EQ(sys_sigreturn(regs), 0);
        expect_restored(regs, s);
        EXPECT_EQ(current->blocked, old);
    });
}

// sigreturn fails, forcing SIGSEGV, when any of the sigcontext's 32 bytes cannot be read (here
// its first 8, below the mapped stack, while the words it uses are readable and point at a good
// context), and when the register words of the context fault part-way: the registers read
// before the fault may be loaded, but never the context's MSR word, and the call is not
// restarted.
TEST_F(cred_env, sigreturn_fails_on_any_unreadable_sigcontext_byte_and_a_partial_context_keeps_the_msr)
{
    as_process1([] {
        user_state s = pattern(0x55000000);
        program p(s);
        pt_regs *regs = p.regs;
        ksignal k = usr1(0);
        vorel::sigset old = sigmask(SIGUSR2);
        ASSERT_EQ(handle_signal32(&k, &old, current), 0);
        constexpr unsigned long good_mc = 0x7ffefb40; // the classic frame's, as above
        constexpr unsigned long stack_bottom = STACK_TOP - 0x3000;
        struct bad_case {
            const char *what;
            unsigned long sc, mc;
        } cases[] = {
            {"the first 8 bytes unmapped", stack_bottom - 8, good_mc},
            {"the register words run past the stack's top", stack_bottom + 0x100, STACK_TOP - 140},
        };
        // The context past the top: its first 35 words readable, the MSR word (33) a kernel one.
        for (unsigned long a = STACK_TOP - 140; a < STACK_TOP; a += 4)
            put_uword(a, 0x77000000u + u32(a & 0xfff));
        put_uword(STACK_TOP - 140 + 4 * 33, 0x00001032);
        for (const bad_case &c : cases) {
            put_uword(c.sc + 0x0c, 0);
            put_uword(c.sc + 0x18, 0);
            put_uword(c.sc + 0x1c, u32(c.mc));
            regs->gpr[1] = c.sc - 64;
            unsigned long msr = regs->msr, nip = regs->nip;
            vorel::sigset blocked = current->blocked;
            EXPECT_EQ(sys_sigreturn(regs), 0) << c.what;
            EXPECT_FALSE(test_thread_flag(tif_restoreall)) << c.what;
            EXPECT_EQ(regs->msr, msr) << c.what;
            EXPECT_TRUE(sigismember(&current->pending.signal, SIGSEGV)) << c.what;
            if (c.mc == good_mc) {
                EXPECT_EQ(regs->nip, nip) << c.what << ": nothing restored";
                EXPECT_EQ(current->blocked, blocked) << c.what << ": the mask stays";
            } else {
                EXPECT_TRUE(regs->trap & 1) << c.what;
            }
            clear_queued_signals(current);
        }
    });
}

TEST_F(cred_env, a_handler_may_point_uc_regs_at_another_context_and_only_msr_le_comes_back)
{
    as_process1([] {
        user_state s = pattern(0x33000000);
        program p(s);
        pt_regs *regs = p.regs;
        ksignal k = usr1(vorel::SA_SIGINFO);
        vorel::sigset old = 0;
        ASSERT_EQ(handle_rt_signal32(&k, &old, current), 0);
        // A second context, further down the stack, with other registers and MSR bits.
        user_state other = pattern(0x44000000);
        constexpr unsigned long mc2 = 0x7ffee100;
        pt_regs words = other.regs;
        words.msr = MSR_LE | MSR_SE | MSR_FP | 0x8000;
        test_user::write(reinterpret_cast<void *>(mc2), &words, sizeof(words));
        test_user::write(reinterpret_cast<void *>(mc2 + 0xc0), &other.fp, sizeof(other.fp));
        test_user::write(reinterpret_cast<void *>(mc2 + 0x1d0), other.ps1, sizeof(other.ps1));
        put_uword(0x7ffefa80 + 0x30, mc2);
        unsigned long live_msr = regs->msr;
        EXPECT_EQ(sys_rt_sigreturn(regs), 0);
        EXPECT_EQ(regs->gpr[5], other.regs.gpr[5]);
        EXPECT_EQ(regs->nip, other.regs.nip);
        EXPECT_EQ(current->thread.fp_ps1[7], other.ps1[7]);
        EXPECT_EQ(regs->msr, (live_msr | MSR_LE) & ~static_cast<unsigned long>(MSR_FP | MSR_FE0 | MSR_FE1));
    });
}

TEST_F(cred_env, swapcontext_checks_the_size_first_and_keeps_r2)
{
    as_process1([] {
        user_state s = pattern(0x55000000);
        program p(s);
        pt_regs *regs = p.regs;
        pt_regs call{};
        // Size 1183: refused before either context is touched (both are unmapped).
        call.gpr[3] = reinterpret_cast<unsigned long>(test_user::unmapped());
        call.gpr[4] = call.gpr[3];
        call.gpr[5] = 1183;
        EXPECT_EQ(sys_swapcontext(&call), -EINVAL);
        // Save into one context, then set from it with other registers in place.
        void *ctx = test_user::place(nullptr, 1184 + 16);
        unsigned long uc = reinterpret_cast<unsigned long>(ctx);
        call = {};
        call.gpr[3] = uc;
        call.gpr[5] = 1184;
        EXPECT_EQ(sys_swapcontext(&call), 0);
        unsigned long mc = (uc + 0xc0) & ~0xful;
        EXPECT_EQ(uword(uc + 0x30), mc);
        EXPECT_EQ(uword(mc + 4 * 7), s.regs.gpr[7]);
        EXPECT_EQ(uword(mc + 0x1c8), 0u); // no trampoline
        for (int i = 0; i < 32; i++)
            regs->gpr[i] = 0x99000000 + u32(i);
        unsigned long live_msr = regs->msr;
        call = {};
        call.gpr[4] = uc;
        call.gpr[5] = 1184;
        EXPECT_EQ(sys_swapcontext(&call), 0);
        EXPECT_EQ(regs->gpr[2], 0x99000002u); // the live r2 stays
        EXPECT_EQ(regs->gpr[3], s.regs.gpr[3]);
        EXPECT_EQ(regs->nip, s.regs.nip);
        EXPECT_EQ(regs->msr & ~static_cast<unsigned long>(MSR_FP | MSR_FE0 | MSR_FE1),
                  live_msr & ~static_cast<unsigned long>(MSR_FP | MSR_FE0 | MSR_FE1));
        // A context beyond the user limit.
        call.gpr[4] = 0xafc00000;
        EXPECT_EQ(sys_swapcontext(&call), -EFAULT);
    });
}
