// The floating-point state moves of the hosted build, over the register file's FPRs, FPSCR
// and GQRs (the console does them in assembly).  As on the console, touching the registers
// with MSR[FP] clear is a floating-point-unavailable exception in kernel mode: fatal.
#include <asm/reg.h>
#include <asm/switch_to.h>
#include <hosted/cpu.h>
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
    u32 *gqr = t.gqr_save_area ? t.gqr_save_area : t.gqr;
    for (int i = 0; i < 8; i++)
        gqr[i] = hosted_cpu.spr[SPRN_GQR0 + i];
}

} // namespace vorel
