// The 32-bit signal frames and the calls that read them back: the classic frame and the
// real-time frame (siginfo and ucontext) written below the user stack pointer before a handler
// runs, sigreturn and rt_sigreturn, and the user-context calls swapcontext and
// debug_setcontext, which share the ucontext format.  Every format is 32-bit big-endian.
//
// The machine context (992 bytes) holds the 44 saved register words, f0-f31, FPSCR and the two
// words of the in-frame trampoline; its vector-register area (528 bytes from 0x1d0) carries, on
// a processor with paired singles, the 32 second halves (ps1) of the FP registers in its first
// 256 bytes, so that single-precision code in a handler (which writes both halves) cannot
// corrupt the interrupted code's paired-single state.  The rest of that area stays unwritten.
#include <asm/cacheflush.h>
#include <asm/cputable.h>
#include <asm/feature_fixups.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/signal_32.h>
#include <asm/switch_to.h>
#include <asm/traps.h>
#include <vorel/errno.h>
#include <vorel/mm.h>
#include <vorel/mm_types.h>
#include <vorel/ratelimit.h>
#include <vorel/restart_block.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/string.h>
#include <vorel/thread_info.h>
#include <vorel/uaccess.h>
#include <vorel/vdso.h>

namespace vorel {

namespace {

constexpr unsigned long MSR_SAVED_CLEAR = 0x00800000; // cleared in every saved MSR word
constexpr unsigned long TRAMP_SIGRETURN = 0x38000077;    // li r0, 119
constexpr unsigned long TRAMP_RT_SIGRETURN = 0x380000ac; // li r0, 172
constexpr unsigned long TRAMP_SC = 0x44000002;           // sc

bool has_paired_singles() { return cpu_has_feature(CPU_FTR_PPCAS_ARCH_V2); }

// The FP flush of a task with a user block, called only when its FP state is live in the unit
// (MSR[FP] set there); otherwise its state is already in memory.
static __always_inline void flush_live_fp(task_struct *tsk)
{
    if (tsk->thread.regs->msr & MSR_FP)
        flush_live_fp_to_thread(tsk);
}

unsigned long uaddr(const void *p) { return reinterpret_cast<unsigned long>(p); }
template <typename T = void> T *uptr(unsigned long a) { return reinterpret_cast<T *>(a); }

int put_u32(unsigned long a, u32 v) { return __put_user_word(v, uptr(a), 4); }
int get_u32(unsigned long a, u32 *v) { return __get_user_word(v, uptr(a), 4); }

// Writes the register words, the FP state (f0-f31, FPSCR, the ps1 halves) and, with tramp
// non-zero, the two-word trampoline loading that number into the machine context at mc, which
// the caller has checked lies below the user limit.  p holds count pieces of the frame written
// first in the same copy, and room for three more.  0, or -EFAULT.
__always_inline int save_user_regs(pt_regs *regs, unsigned long mc, u32 tramp, user_copy_piece *p, unsigned long count)
{
    // The register block goes out with the FP state in one copy, its MSR word in the saved form
    // for the copy's time only: the block is the running task's own, which no one else reads
    // while it runs.
    const arch_thread &t = current->thread;
    user_copy_piece *q = p + count;
    q[0] = {uptr(mc + MC_GREGS), regs, sizeof(*regs)};
    q[1] = {uptr(mc + MC_FPRS), &t.fp_state, sizeof(t.fp_state)};
    q[2] = {uptr(mc + MC_PS1), t.fp_ps1, sizeof(t.fp_ps1)};
    count += has_paired_singles() ? 3 : 2;
    unsigned long msr = regs->msr;
    regs->msr = msr & ~MSR_SAVED_CLEAR;
    unsigned long left = __copy_user_pieces(p, count);
    regs->msr = msr;
    if (left)
        return -EFAULT;
    if (tramp) {
        if (put_u32(mc + MC_TRAMP, tramp) || put_u32(mc + MC_TRAMP + 4, TRAMP_SC))
            return -EFAULT;
        // The two instructions reach the instruction fetch: write the data block back and
        // drop the instruction block.
        dcbst(uptr(mc + MC_TRAMP));
        ppc_sync();
        icbi(uptr(mc + MC_TRAMP));
        ppc_sync();
    }
    return 0;
}

// The vDSO's entry of that name, or 0 when the process has no vDSO.
unsigned long vdso_entry(const char *name, unsigned long *cache)
{
    mm_struct *mm = current->mm;
    if (!mm || !mm->context.vdso)
        return 0;
    if (!*cache)
        *cache = vdso_symbol_offset(name);
    return *cache ? mm->context.vdso + *cache : 0;
}
constinit unsigned long sigtramp32_off = 0, sigtramp_rt32_off = 0;

// What the handler starts with, common to both frames.
void enter_handler(pt_regs *regs, const ksignal *ksig, unsigned long newsp, unsigned long tramp)
{
    current->thread.fp_state.fpscr = 0;
    regs->gpr[1] = newsp;
    regs->gpr[3] = static_cast<unsigned long>(ksig->sig);
    regs->link = tramp;
    regs->nip = ksig->ka.handler;
    regs->msr &= ~static_cast<unsigned long>(MSR_LE);
}

} // namespace

void signal_fault(task_struct *tsk, pt_regs *regs, const char *where, void *ptr)
{
    static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    if (show_unhandled_signals && __ratelimit(&rs))
        printk(KERN_INFO "%s[%d]: bad frame in %s: %p nip %08lx lr %08lx\n", tsk->comm, task_pid_nr(tsk), where, ptr,
               regs->nip, regs->link);
}

int handle_rt_signal32(ksignal *ksig, sigset *oldset, task_struct *tsk)
{
    pt_regs *regs = tsk->thread.regs;
    unsigned long frame = uaddr(get_sigframe(ksig, tsk, RT_SIGFRAME_SIZE));
    flush_live_fp(tsk);
    unsigned long uc = frame + RT_UC;
    unsigned long mc = uc + UC_MCONTEXT;
    unsigned long tramp = vdso_entry("__kernel_sigtramp_rt32", &sigtramp_rt32_off);
    sigset mask = *oldset;
    if (!access_ok(uptr(frame), RT_SIGFRAME_SIZE))
        goto badframe;
    if (put_u32(uc + UC_FLAGS, 0) || __save_altstack(uptr<stack_t32>(uc + UC_STACK), regs->gpr[1]) ||
        put_u32(uc + UC_REGS, u32(mc)) || put_u32(uc + UC_LINK, 0))
        goto badframe;
    if (user_copy_piece p[3]; save_user_regs(regs, mc, tramp ? 0 : TRAMP_RT_SIGRETURN, p, 0))
        goto badframe;
    if (!tramp)
        tramp = mc + MC_TRAMP;
    if (put_u32(uc + UC_SIGMASK, u32(mask)) || put_u32(uc + UC_SIGMASK + 4, u32(mask >> 32)))
        goto badframe;
    if (copy_siginfo_to_user(uptr(frame + RT_INFO), &ksig->info))
        goto badframe;
    {
        unsigned long newsp = frame - RT_HANDLER_FRAME;
        if (put_u32(newsp, u32(regs->gpr[1])))
            goto badframe;
        enter_handler(regs, ksig, newsp, tramp);
        regs->gpr[4] = frame;
        regs->gpr[5] = uc;
        regs->gpr[6] = frame;
    }
    return 0;

badframe:
    signal_fault(tsk, regs, "handle_rt_signal32", uptr(frame));
    return 1;
}

int handle_signal32(ksignal *ksig, sigset *oldset, task_struct *tsk)
{
    pt_regs *regs = tsk->thread.regs;
    unsigned long frame = uaddr(get_sigframe(ksig, tsk, SIGFRAME_SIZE));
    flush_live_fp(tsk);
    unsigned long mc = frame + SF_MCONTEXT;
    unsigned long tramp = vdso_entry("__kernel_sigtramp32", &sigtramp32_off);
    sigset mask = *oldset;
    if (!access_ok(uptr(frame), SIGFRAME_SIZE))
        goto badframe;
    {
        // The sigcontext's five words from the high mask word on, ahead of the machine context
        // in the same copy (its first 12 bytes stay unwritten).  A faulting unit is gone over
        // again a byte at a time, so a fault leaves the words before the faulting page
        // written, as word stores would.
        u32 sc[5] = {u32(mask >> 32), u32(ksig->sig), u32(ksig->ka.handler), u32(mask), u32(mc)};
        static_assert(SC_SIGNAL == SC_OLDMASK_HI + 4 && SC_HANDLER == SC_OLDMASK_HI + 8 &&
                      SC_OLDMASK == SC_OLDMASK_HI + 12 && SC_REGS == SC_OLDMASK_HI + 16);
        user_copy_piece p[4];
        p[0] = {uptr(frame + SC_OLDMASK_HI), sc, sizeof(sc)};
        if (save_user_regs(regs, mc, tramp ? 0 : TRAMP_SIGRETURN, p, 1))
            goto badframe;
    }
    if (!tramp)
        tramp = mc + MC_TRAMP;
    {
        unsigned long newsp = frame - SIGNAL_FRAMESIZE;
        if (put_u32(newsp, u32(regs->gpr[1])))
            goto badframe;
        enter_handler(regs, ksig, newsp, tramp);
        regs->gpr[4] = frame;
    }
    return 0;

badframe:
    signal_fault(tsk, regs, "handle_signal32", uptr(frame));
    return 1;
}

// The register block and the FP state read back as the machine context gives them, with the
// MSR word (msr: the block's own, never taken from the context) and, for a setcontext, r2 put
// back; the call is never restarted.
static __always_inline void finish_restore(pt_regs *regs, unsigned long msr, unsigned long r2, int sig)
{
    if (!sig)
        regs->gpr[2] = r2;
    else
        msr = (msr & ~static_cast<unsigned long>(MSR_LE)) | (regs->msr & MSR_LE);
    regs->msr = msr & ~static_cast<unsigned long>(MSR_FP | MSR_FE0 | MSR_FE1);
    regs->trap |= 1; // never a system call to restart
}

// A read of the machine context that faulted, left bytes short of the end.  In the register
// words: the MSR word is put back and the call is never restarted.  In the FP state: what could
// not be read of it is zeroed, as the checked copy does.  1.
static noinline int restore_fault(pt_regs *regs, unsigned long msr, unsigned long r2, int sig, unsigned long left)
{
    arch_thread &t = current->thread;
    const unsigned long ps1_n = has_paired_singles() ? sizeof(t.fp_ps1) : 0;
    if (left > sizeof(t.fp_state) + ps1_n) {
        regs->msr = msr;
        regs->trap |= 1;
        return 1;
    }
    finish_restore(regs, msr, r2, sig);
    if (left > ps1_n)
        memset(reinterpret_cast<u8 *>(&t.fp_state + 1) - (left - ps1_n), 0, left - ps1_n);
    else
        memset(reinterpret_cast<u8 *>(t.fp_ps1 + 32) - left, 0, left);
    return 1;
}

int restore_user_regs(pt_regs *regs, unsigned long mc, int sig)
{
    if (!access_ok(uptr(mc), MCONTEXT_SIZE))
        return 1;
    // The register words go straight into the register block, and the FP state into the
    // thread's in the same copy.  The live FP registers are the handler's: dropped first.  A
    // read that faults leaves the block partly loaded, as a bad frame may.
    arch_thread &t = current->thread;
    user_copy_piece p[3] = {{regs, uptr(mc + MC_GREGS), sizeof(*regs)},
                            {&t.fp_state, uptr(mc + MC_FPRS), sizeof(t.fp_state)},
                            {t.fp_ps1, uptr(mc + MC_PS1), sizeof(t.fp_ps1)}};
    unsigned long count = has_paired_singles() ? 3 : 2;
    flush_live_fp(current);
    unsigned long msr = regs->msr, r2 = regs->gpr[2];
    if (unsigned long left = __copy_user_pieces(p, count); unlikely(left))
        return restore_fault(regs, msr, r2, sig, left);
    finish_restore(regs, msr, r2, sig);
    return 0;
}

long do_setcontext(unsigned long uc, pt_regs *regs, int sig)
{
    if (!access_ok(uptr(uc), UCONTEXT_SIZE))
        return -EFAULT;
    u32 lo, hi, mc;
    if (get_u32(uc + UC_SIGMASK, &lo) || get_u32(uc + UC_SIGMASK + 4, &hi) || get_u32(uc + UC_REGS, &mc))
        return -EFAULT;
    sigset set = sigset_from_words(lo, hi);
    set_current_blocked(&set);
    if (restore_user_regs(regs, mc, sig))
        return -EFAULT;
    return 0;
}

long sys_rt_sigreturn(const pt_regs *)
{
    pt_regs *regs = current->thread.regs;
    current->restart_block.fn = do_no_restart_syscall;
    unsigned long frame = regs->gpr[1] + RT_HANDLER_FRAME;
    if (!access_ok(uptr(frame), RT_SIGFRAME_SIZE) || do_setcontext(frame + RT_UC, regs, 1))
        goto bad;
    restore_altstack(uptr<const stack_t32>(frame + RT_UC + UC_STACK));
    set_thread_flag(tif_restoreall);
    return 0;

bad:
    signal_fault(current, regs, "sys_rt_sigreturn", uptr(frame));
    force_sig(SIGSEGV);
    return 0;
}

long sys_sigreturn(const pt_regs *)
{
    pt_regs *regs = current->thread.regs;
    current->restart_block.fn = do_no_restart_syscall;
    unsigned long sc = regs->gpr[1] + SIGNAL_FRAMESIZE;
    void *addr = uptr(sc);
    // Of the sigcontext's 32 bytes only the mask words and the context pointer are used; all 32
    // are read, so that a fault anywhere in them fails the call.
    u32 w[SIGCONTEXT_SIZE / 4], mc;
    if (!access_ok(uptr(sc), SIGCONTEXT_SIZE) || __copy_tofrom_user(w, uptr(sc), sizeof(w)))
        goto bad;
    {
        sigset set = sigset_from_words(w[SC_OLDMASK / 4], w[SC_OLDMASK_HI / 4]);
        set_current_blocked(&set);
    }
    mc = w[SC_REGS / 4];
    addr = uptr(mc);
    if (restore_user_regs(regs, mc, 1))
        goto bad;
    set_thread_flag(tif_restoreall);
    return 0;

bad:
    signal_fault(current, regs, "sys_sigreturn", addr);
    force_sig(SIGSEGV);
    return 0;
}

long sys_swapcontext(const pt_regs *r)
{
    pt_regs *regs = current->thread.regs;
    unsigned long old_ctx = r->gpr[3], new_ctx = r->gpr[4], ctx_size = r->gpr[5];
    if (ctx_size < UCONTEXT_SIZE)
        return -EINVAL;
    if (old_ctx) {
        flush_fp_to_thread(current);
        if (!access_ok(uptr(old_ctx), ctx_size))
            return -EFAULT;
        unsigned long mc = (old_ctx + UC_MCONTEXT) & ~0xful;
        sigset blocked = current->blocked;
        user_copy_piece p[3];
        if (save_user_regs(regs, mc, 0, p, 0) || put_u32(old_ctx + UC_SIGMASK, u32(blocked)) ||
            put_u32(old_ctx + UC_SIGMASK + 4, u32(blocked >> 32)) || put_u32(old_ctx + UC_REGS, u32(mc)))
            return -EFAULT;
    }
    if (!new_ctx)
        return 0;
    if (!access_ok(uptr(new_ctx), ctx_size) || fault_in_readable(uptr<const char>(new_ctx), ctx_size))
        return -EFAULT;
    // A context that cannot be read whole may leave the registers half loaded: the task cannot
    // go on.
    if (do_setcontext(new_ctx, regs, 0)) {
        force_exit_sig(SIGSEGV);
        return -EFAULT;
    }
    set_thread_flag(tif_restoreall);
    return 0;
}

long sys_debug_setcontext(const pt_regs *r)
{
    pt_regs *regs = current->thread.regs;
    unsigned long ctx = r->gpr[3], dbg = r->gpr[5];
    long ndbg = static_cast<long>(r->gpr[4]);
    unsigned long new_msr = regs->msr;
    for (long i = 0; i < ndbg; i++) {
        u32 op[2];
        if (copy_from_user(op, uptr(dbg + static_cast<unsigned long>(i) * sizeof(op)), sizeof(op)))
            return -EFAULT;
        unsigned long bit;
        if (op[0] == SIG_DBG_SINGLE_STEPPING)
            bit = MSR_SE;
        else if (op[0] == SIG_DBG_BRANCH_TRACING)
            bit = MSR_BE;
        else
            return -EINVAL;
        new_msr = op[1] ? new_msr | bit : new_msr & ~bit;
    }
    regs->msr = new_msr;

    if (!access_ok(uptr(ctx), UCONTEXT_SIZE) || fault_in_readable(uptr<const char>(ctx), UCONTEXT_SIZE))
        return -EFAULT;
    if (do_setcontext(ctx, regs, 1)) {
        signal_fault(current, regs, "sys_debug_setcontext", uptr(ctx));
        force_sig(SIGSEGV);
        return 0;
    }
    restore_altstack(uptr<const stack_t32>(ctx + UC_STACK));
    set_thread_flag(tif_restoreall);
    return 0;
}

} // namespace vorel
