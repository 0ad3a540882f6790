// The processor side of a task: MSR facility control, the switch between tasks, the lazy
// ownership of the floating-point unit, the layout of a new task's kernel stack, the reset of
// user registers at exec, the data breakpoint, the per-task prctl settings and the placement
// of signal frames.  Built for the console and for the hosted layer alike.
//
// A task owns the FPU while MSR[FP] is set in its user register block.  Switching a task out
// saves its FP state (f0-f31, FPSCR, the paired-single halves and the GQRs) and clears MSR[FP],
// FE0 and FE1 there; nothing is loaded for the incoming task, whose first FP instruction in
// user mode takes the FP-unavailable exception and loads its state (load_up_fpu).
#include <asm/machdep.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/switch_frame.h>
#include <asm/switch_to.h>
#include <asm/traps.h>
#include <uapi/vorel/prctl.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/irqflags.h>
#include <vorel/mm_types.h>
#include <vorel/notifier.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>

namespace vorel {

// ---- MSR facility control ------------------------------------------------------------------

// Set by "ppc_strict_facility_enable": facilities are switched off in the kernel MSR again as
// soon as the kernel is done with them, instead of staying on.
constinit u8 strict_msr_control = 0;
// The MSR bits of every facility the processor has.
constinit unsigned long msr_all_available = 0;

static int enable_strict_msr_control(char *)
{
    strict_msr_control = 1;
    printk(KERN_INFO "Enabling strict facility control\n");
    return 0;
}
early_param("ppc_strict_facility_enable", enable_strict_msr_control);

int init_msr_all_available()
{
    msr_all_available |= MSR_FP;
    return 0;
}

unsigned long msr_check_and_set(unsigned long bits)
{
    unsigned long oldmsr = mfmsr();
    unsigned long newmsr = oldmsr | bits;
    if (oldmsr != newmsr)
        mtmsr_isync(u32(newmsr));
    return newmsr;
}

void __msr_check_and_clear(unsigned long bits)
{
    unsigned long oldmsr = mfmsr();
    if (oldmsr & bits)
        mtmsr_isync(u32(oldmsr & ~bits));
}

void msr_check_and_clear(unsigned long bits)
{
    if (strict_msr_control)
        __msr_check_and_clear(bits);
}

// ---- FPU ownership ---------------------------------------------------------------------------

void __giveup_fpu(task_struct *tsk)
{
    save_fpu(tsk);
    tsk->thread.regs->msr &= ~(MSR_FP | MSR_FE0 | MSR_FE1);
}

void giveup_fpu(task_struct *tsk)
{
    msr_check_and_set(MSR_FP);
    __giveup_fpu(tsk);
    msr_check_and_clear(MSR_FP);
}

// Saves the state of every facility the task owns (the FPU is the only one here).
static void __giveup_all(task_struct *tsk)
{
    unsigned long usermsr = tsk->thread.regs->msr;
    if (!(usermsr & msr_all_available))
        return;
    msr_check_and_set(msr_all_available);
    WARN_ON((usermsr & MSR_VSX) && !((usermsr & MSR_FP) && (usermsr & MSR_VEC)));
    if (usermsr & MSR_FP)
        __giveup_fpu(tsk);
    msr_check_and_clear(msr_all_available);
}

void giveup_all(task_struct *tsk)
{
    if (!tsk->thread.regs)
        return;
    __giveup_all(tsk);
}

void flush_live_fp_to_thread(task_struct *tsk)
{
    preempt_disable();
    if (tsk->thread.regs->msr & MSR_FP) {
        // Only the running task's registers are live; another task's state is in memory.
        BUG_ON(tsk != current);
        giveup_fpu(tsk);
    }
    preempt_enable();
}

void flush_fp_to_thread(task_struct *tsk)
{
    // MSR[FP] in the user block is set only by the task's own FP-unavailable exception from
    // user mode; while the task is in the kernel a preemption can only clear it.  So a clear
    // bit needs no preemption guard: there is nothing live to flush.
    pt_regs *regs = tsk->thread.regs;
    if (regs && (regs->msr & MSR_FP))
        flush_live_fp_to_thread(tsk);
}

void flush_all_to_thread(task_struct *tsk)
{
    if (!tsk->thread.regs)
        return;
    preempt_disable();
    BUG_ON(tsk != current);
    __giveup_all(tsk);
    preempt_enable();
}

void enable_kernel_fp()
{
    WARN_ON(preemptible());
    msr_check_and_set(MSR_FP);
    if (current->thread.regs && (current->thread.regs->msr & MSR_FP))
        __giveup_fpu(current);
}

// ---- the data breakpoint ---------------------------------------------------------------------

// What DABR holds now; it always equals the running task's breakpoint.
constinit arch_hw_breakpoint current_brk = {};

static bool hw_brk_match(const arch_hw_breakpoint *a, const arch_hw_breakpoint *b)
{
    return a->address == b->address && a->type == b->type && a->len == b->len;
}

int set_dabr(const arch_hw_breakpoint *brk)
{
    unsigned long dabr = brk->address | (brk->type & HW_BRK_TYPE_DABR);
    unsigned long dabrx = (brk->type >> 3) & 7;
    if (ppc_md.set_dabr)
        return ppc_md.set_dabr(dabr, dabrx);
    mtspr<SPRN_DABR>(u32(dabr));
    return 0;
}

void __set_breakpoint(int, const arch_hw_breakpoint *brk)
{
    current_brk = *brk;
    set_dabr(brk);
}

void suspend_breakpoints()
{
    arch_hw_breakpoint null_brk = {};
    set_dabr(&null_brk);
}

void restore_breakpoints() { set_dabr(&current_brk); }

int ppc_breakpoint_available() { return 1; }

void do_break(pt_regs *regs)
{
    current->thread.trap_nr = TRAP_HWBKPT;
    if (notify_die(DIE_DABR_MATCH, "dabr_match", regs, long(regs->dsisr), 11, SIGSEGV) == notifier_stop)
        return;
    if (__debugger_break_match && __debugger_break_match(regs))
        return;
    // One slot: the match was this breakpoint's, which is disabled before the signal.
    arch_hw_breakpoint null_brk = {};
    __set_breakpoint(0, &null_brk);
    current->thread.hw_brk = null_brk;
    current->thread.hw_brk.flags |= HW_BRK_FLAG_DISABLED;
    force_sig_fault(SIGTRAP, TRAP_HWBKPT, regs->dar);
}

// ---- the switch ------------------------------------------------------------------------------

// Interrupts must already be off (a warning otherwise); they are hard-disabled for the register
// and stack switch.
task_struct *__switch_to(task_struct *prev, task_struct *next)
{
    WARN_ON(!irqs_disabled());
    if (!hw_brk_match(&current_brk, &next->thread.hw_brk))
        __set_breakpoint(0, &next->thread.hw_brk);
    giveup_all(prev);
    __hard_irq_disable();
    return _switch(&prev->thread, &next->thread);
}

// ---- new tasks and exec ------------------------------------------------------------------------

int arch_dup_task_struct(task_struct *dst, task_struct *src)
{
    flush_all_to_thread(src);
    *dst = *src;
    return 0;
}

// A new task's kernel stack.  A kernel thread starts from a zero back chain at base + 0x1ff0;
// a user task has its user register block at base + 0x1f50 under a frame marked as an
// exception frame.  Below the top frame sits the switch frame its first switch returns
// through, to the first routine (in the top frame's LR save word, where _switch takes the
// return address, and in the nip slot), with r14/r15 = the thread function and its argument.
int copy_thread(task_struct *p, const kargs *args)
{
    auto base = reinterpret_cast<unsigned long>(p->stack);
    unsigned long top, routine;
    if (p->flags & PF_KTHREAD) {
        top = base + THREAD_KERNEL_TOP_OFFSET;
        *reinterpret_cast<unsigned long *>(top) = 0;
        p->thread.regs = nullptr;
        routine = reinterpret_cast<unsigned long>(&start_kernel_thread);
    } else {
        top = base + THREAD_USER_FRAME_OFFSET;
        auto *frame = reinterpret_cast<unsigned long *>(top);
        frame[STACK_INT_FRAME_MARKER / 4] = STACK_FRAME_REGS_MARKER;
        auto *regs = reinterpret_cast<pt_regs *>(base + THREAD_USER_REGS_OFFSET);
        if (args->thread_fn) {
            frame[0] = 0;
            memset(regs, 0, sizeof(*regs));
            routine = reinterpret_cast<unsigned long>(&ret_from_kernel_user_thread);
        } else {
            *regs = *task_pt_regs(current);
            if (args->stack)
                regs->gpr[1] = args->stack;
            frame[0] = regs->gpr[1];
            if (args->flags & CLONE_SET_TLS)
                regs->gpr[2] = args->tls;
            routine = reinterpret_cast<unsigned long>(&ret_from_fork);
        }
        regs->msr &= ~(MSR_FP | MSR_VSX | MSR_VEC); // AND 0xfd7fdfff
        p->thread.regs = regs;
    }
    reinterpret_cast<unsigned long *>(top)[1] = routine; // LR save word of the top frame

    unsigned long sf = top - INT_FRAME_SIZE;
    memset(reinterpret_cast<void *>(sf), 0, INT_FRAME_SIZE);
    reinterpret_cast<unsigned long *>(sf)[0] = top;
    auto *sregs = reinterpret_cast<pt_regs *>(sf + STACK_INT_FRAME_REGS);
    sregs->nip = routine;
    if (args->thread_fn) {
        sregs->gpr[14] = reinterpret_cast<unsigned long>(args->thread_fn);
        sregs->gpr[15] = reinterpret_cast<unsigned long>(args->thread_arg);
    }
    p->thread.fp_save_area = nullptr;
    arch_set_initial_ksp(p, sf);
    return 0;
}

void start_thread(pt_regs *regs, unsigned long start, unsigned long sp)
{
    unsigned long gpr0 = regs->gpr[0];
    memset(regs->gpr, 0, sizeof(regs->gpr));
    regs->gpr[0] = gpr0;
    regs->ctr = regs->link = regs->xer = regs->ccr = regs->mq = 0;
    regs->gpr[1] = sp;
    regs->nip = start;
    regs->msr = MSR_USER;
    arch_thread &t = current->thread;
    t.load_vec = 0;
    t.load_fp = 0;
    memset(&t.fp_state, 0, sizeof(t.fp_state));
    memset(t.fp_ps1, 0, sizeof(t.fp_ps1)); // the new program's paired singles start at zero too
    t.fp_save_area = nullptr;
}

void user_disable_single_step(task_struct *task)
{
    if (pt_regs *regs = task->thread.regs)
        regs->msr &= ~(MSR_SE | MSR_BE);
    clear_tsk_thread_flag(task, tif_singlestep);
}

void arch_setup_new_exec()
{
    if (!current->thread.regs)
        current->thread.regs =
            reinterpret_cast<pt_regs *>(reinterpret_cast<unsigned long>(current->stack) + THREAD_USER_REGS_OFFSET);
}

void flush_thread()
{
    arch_hw_breakpoint *brk = &current->thread.hw_brk;
    *brk = {};
    preempt_disable();
    __set_breakpoint(0, brk);
    preempt_enable();
}

// ---- prctl back ends -----------------------------------------------------------------------------

// The results go to user space as one word through the range-checked copy: -EFAULT for an
// address beyond the user limit or one that does not map.
static int put_user_u32(u32 val, unsigned long adr)
{
    return copy_to_user(reinterpret_cast<void *>(adr), &val, sizeof(val)) ? -EFAULT : 0;
}

// Mode bit 1 is FE0, bit 0 FE1.
static unsigned long pack_fe01(unsigned int mode) { return ((mode & 2) ? MSR_FE0 : 0) | ((mode & 1) ? MSR_FE1 : 0); }

int set_fpexc_mode(task_struct *tsk, unsigned int val)
{
    if ((val & PR_FP_EXC_SW_ENABLE) || val > PR_FP_EXC_PRECISE)
        return -EINVAL;
    tsk->thread.fpexc_mode = pack_fe01(val);
    pt_regs *regs = tsk->thread.regs;
    if (regs && (regs->msr & MSR_FP))
        regs->msr = (regs->msr & ~(MSR_FE0 | MSR_FE1)) | tsk->thread.fpexc_mode;
    return 0;
}

int get_fpexc_mode(task_struct *tsk, unsigned long adr)
{
    unsigned long mode = tsk->thread.fpexc_mode;
    return put_user_u32(u32(((mode >> 10) & 2) | ((mode >> 8) & 1)), adr);
}

int set_endian(task_struct *tsk, unsigned int val)
{
    pt_regs *regs = tsk->thread.regs;
    if (!regs)
        return -EINVAL;
    if (val == PR_ENDIAN_BIG)
        regs->msr &= ~MSR_LE;
    else if (val == PR_ENDIAN_PPC_LITTLE)
        regs->msr |= MSR_LE;
    else
        return -EINVAL; // PR_ENDIAN_LITTLE (true little-endian) is not a mode of this processor
    return 0;
}

int get_endian(task_struct *tsk, unsigned long adr)
{
    pt_regs *regs = tsk->thread.regs;
    if (!regs)
        return -EINVAL;
    return put_user_u32((regs->msr & MSR_LE) ? PR_ENDIAN_PPC_LITTLE : PR_ENDIAN_BIG, adr);
}

int set_unalign_ctl(task_struct *tsk, unsigned int val)
{
    tsk->thread.align_ctl = val;
    return 0;
}

int get_unalign_ctl(task_struct *tsk, unsigned long adr) { return put_user_u32(u32(tsk->thread.align_ctl), adr); }

// ---- small hooks -----------------------------------------------------------------------------------

unsigned long arch_align_stack(unsigned long sp)
{
    if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
        sp -= get_random_u16() >> 4;
    return sp & ~0xful;
}

void *get_sigframe(ksignal *ksig, task_struct *tsk, size_t frame_size)
{
    unsigned long sp = tsk->thread.regs->gpr[1];
    // On the alternate stack: above its base and at most at its top.  With auto-disarm a
    // handler always starts at the top.
    bool on_alt = sp > tsk->sas_ss_sp && sp - tsk->sas_ss_sp <= tsk->sas_ss_size;
    if ((ksig->ka.flags & SA_ONSTACK) && tsk->sas_ss_size && ((tsk->sas_ss_flags & SS_AUTODISARM) || !on_alt))
        sp = tsk->sas_ss_sp + tsk->sas_ss_size;
    return reinterpret_cast<void *>((sp - frame_size) & ~0xful);
}

unsigned long get_min_sigframe_size() { return get_min_sigframe_size_32(); }

// No transactional memory on this processor: nothing to reclaim.
void tm_reclaim_current(u8) {}

} // namespace vorel
