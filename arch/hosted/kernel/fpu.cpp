// The floating-point state moves of the hosted build, over the register file's FPRs (both
// paired-single halves), FPSCR and GQRs (the console does them in assembly), and the glue of
// the FP-unavailable vector.  As on the console, touching the registers with MSR[FP] clear is
// a floating-point-unavailable exception in kernel mode: fatal.
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/switch_to.h>
#include <asm/traps.h>
#include <hosted/cpu.h>
#include <hosted/fpu.h>
#include <hosted/print.h>
#include <vorel/sched.h>

namespace vorel {

namespace {

void require_fp()
{
    if (!(hosted_cpu.msr & MSR_FP))
        hosted_fatal("floating-point unavailable in kernel mode: FP registers used with MSR[FP] clear");
}

} // namespace

void store_fp_state(thread_fp_state *fp)
{
    require_fp();
    for (int i = 0; i < 32; i++)
        fp->fpr[i] = hosted_cpu.fpr[i];
    fp->fpscr = hosted_cpu.fpscr;
}

void load_fp_state(const thread_fp_state *fp)
{
    require_fp();
    for (int i = 0; i < 32; i++)
        hosted_cpu.fpr[i] = fp->fpr[i];
    hosted_cpu.fpscr = u32(fp->fpscr);
}

void save_fpu(task_struct *task)
{
    arch_thread &t = task->thread;
    store_fp_state(t.fp_save_area ? t.fp_save_area : &t.fp_state);
    for (int i = 0; i < 32; i++)
        t.fp_ps1[i] = hosted_cpu.ps1[i];
    u32 *gqr = t.gqr_save_area ? t.gqr_save_area : t.gqr;
    for (int i = 0; i < 8; i++)
        gqr[i] = hosted_cpu.spr[SPRN_GQR0 + i];
}

void hosted_load_up_fpu(pt_regs *regs)
{
    arch_thread &t = current->thread;
    msr_check_and_set(MSR_FP);
    regs->msr |= MSR_FP | t.fpexc_mode;
    t.load_fp = 1;
    for (int i = 0; i < 32; i++)
        hosted_cpu.ps1[i] = t.fp_ps1[i];
    load_fp_state(&t.fp_state);
    for (int i = 0; i < 8; i++)
        hosted_cpu.spr[SPRN_GQR0 + i] = t.gqr[i];
}

void hosted_fp_unavailable(pt_regs *regs)
{
    if (user_mode(regs))
        hosted_load_up_fpu(regs);
    else
        kernel_fp_unavailable_exception(regs);
}

} // namespace vorel
