// The user-return work of signals and notifications: the delivery of the next signal (its
// handler's frame, or its default action), the restart of a system call it interrupted, and
// the queued task work.  Also the size a 32-bit signal frame needs.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/rseq.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/task_work.h>
#include <vorel/thread_info.h>
#include <asm/ptrace.h>
#include <asm/switch_to.h>

namespace vorel {

// The summary-overflow bit of CR0: the system-call exit marks an error result with it.
constexpr unsigned long CR0_SO = 0x10000000;

static bool trap_is_syscall(const pt_regs *regs) { return TRAP(regs) == TRAP_SYSCALL; }
static bool trap_norestart(const pt_regs *regs) { return regs->trap & 0x1; }
static void set_trap_norestart(pt_regs *regs) { regs->trap |= 0x1; }

// An interrupted system call: restarted at its sc instruction, or failed with EINTR.
static void check_syscall_restart(pt_regs *regs, const signal_action *ka, bool has_handler)
{
    if (!trap_is_syscall(regs) || trap_norestart(regs) || !(regs->ccr & CR0_SO))
        return;
    bool restart;
    unsigned long code = regs->gpr[3];
    switch (code) {
    case ERESTART_RESTARTBLOCK:
    case ERESTARTNOHAND:
        restart = !has_handler;
        break;
    case ERESTARTSYS:
        restart = !has_handler || (ka->flags & SA_RESTART);
        break;
    case ERESTARTNOINTR:
        restart = true;
        break;
    default:
        return;
    }
    if (restart) {
        if (code == ERESTART_RESTARTBLOCK)
            regs->gpr[0] = 0; // restart_syscall
        else
            regs->gpr[3] = regs->orig_gpr3;
        regs->nip -= 4;
        regs->result = 0;
    } else {
        regs->result = static_cast<unsigned long>(-EINTR);
        regs->gpr[3] = EINTR;
        regs->ccr |= CR0_SO;
    }
}

static void do_signal(pt_regs *regs)
{
    task_struct *tsk = current;
    BUG_ON(tsk->thread.regs != regs);
    sigset *oldset = test_restore_sigmask() ? &tsk->saved_sigmask : &tsk->blocked;
    // Only the number needs a value first: get_signal fills the action and the information
    // of any signal it hands over, and neither is read for none.
    ksignal ksig;
    ksig.sig = 0;
    get_signal(&ksig);
    check_syscall_restart(regs, &ksig.ka, ksig.sig > 0);
    if (ksig.sig <= 0) {
        // No handler to run: the mask a sigsuspend saved comes back now.
        if (test_restore_sigmask()) {
            clear_restore_sigmask();
            __set_current_blocked(&tsk->saved_sigmask);
        }
        set_trap_norestart(regs);
        return;
    }
    // The handler runs with the thread's breakpoint in place.
    if (tsk->thread.hw_brk.address && tsk->thread.hw_brk.type)
        __set_breakpoint(0, &tsk->thread.hw_brk);
    // An interrupted critical section is aborted first: the frame records the abort address.
    if (tsk->rseq)
        __rseq_signal_deliver(ksig.sig, regs);
    int failed = (ksig.ka.flags & SA_SIGINFO) ? handle_rt_signal32(&ksig, oldset, tsk)
                                                : handle_signal32(&ksig, oldset, tsk);
    set_trap_norestart(regs);
    signal_setup_done(failed, &ksig, test_thread_flag(tif_singlestep));
}

void do_notify_resume(pt_regs *regs, unsigned long thread_info_flags)
{
    if (thread_info_flags & (tif_mask(tif_sigpending) | tif_mask(tif_notify_signal)))
        do_signal(regs);
    if (thread_info_flags & tif_mask(tif_notify_resume)) {
        clear_thread_flag(tif_notify_resume);
        task_work_run();
        rseq_handle_notify_resume(regs);
    }
}

// The larger of the two 32-bit frames with what a handler's call needs below it: the real-time
// frame (1536 bytes) with the 64-byte frame of the handler's call and a 16-byte gap.
constexpr unsigned long SIGNAL_FRAMESIZE = 64;
constexpr unsigned long RT_SIGFRAME_SIZE = 1536;
constexpr unsigned long SIGFRAME_SIZE = 1248;

unsigned long get_min_sigframe_size_32()
{
    unsigned long rt = RT_SIGFRAME_SIZE + SIGNAL_FRAMESIZE + 16;
    unsigned long classic = SIGFRAME_SIZE + SIGNAL_FRAMESIZE;
    return rt > classic ? rt : classic;
}

} // namespace vorel
