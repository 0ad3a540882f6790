// The alignment exception: the loads and stores the processor refused because of their
// alignment (misaligned floating-point, multiple and little-endian accesses, block zeroes of
// cache-inhibited memory) are redone in software; what cannot be redone is a bus error, and a
// fault while redoing it a segmentation fault.
#include <asm/cputable.h>
#include <asm/feature_fixups.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/sstep.h>
#include <asm/traps.h>
#include <uapi/vorel/prctl.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/irqflags.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/uaccess.h>

namespace vorel {

// The instruction word at nip (user or kernel), or -EFAULT; a user nip is read only below the
// user limit.
int read_instr_at_nip(pt_regs *regs, u32 *instr)
{
    const void *p = reinterpret_cast<const void *>(regs->nip);
    if (user_mode(regs))
        return !access_ok(p, 4) || __get_user_word(instr, p, 4) ? -EFAULT : 0;
    return __get_kernel_nofault(instr, p, 4) ? -EFAULT : 0;
}

int fix_alignment(pt_regs *regs)
{
    u32 instr;
    if (read_instr_at_nip(regs, &instr))
        return -EFAULT;
    if (regs->msr & MSR_LE) {
        // A processor with little-endian mode raises this only for what it cannot do itself.
        if (cur_cpu_spec && cpu_has_feature(CPU_FTR_PPC_LE))
            return -EIO;
        instr = byterev_4(instr);
    }
    if ((instr & 0xfc0006fe) == 0x7c00060c) // copy
        return -EIO;
    instruction_op op;
    if (analyse_instr(&op, regs, instr) < 0)
        return -EINVAL;
    u32 type = GETTYPE(op.type);
    if (type == LARX || type == STCX)
        return -EIO;
    if (type >= LOAD && type <= STORE_FP) {
        int r = emulate_loadstore(regs, &op);
        return r ? r : 1;
    }
    if (type == CACHEOP && (op.type & 0x700) == DCBZ) {
        WARN_ON_ONCE(!user_mode(regs));
        return emulate_dcbz(op.ea, regs) ? -EFAULT : 1;
    }
    return -EINVAL;
}

constexpr u32 REASON_BOUNDARY = 0x10000000;
constexpr u32 REASON_PREFIXED = 0x20000000;

void alignment_exception(pt_regs *regs)
{
    int sig = SIGBUS, code = BUS_ADRALN;
    if (regs->msr & MSR_EE)
        local_irq_enable();
    if (!(regs->msr & REASON_BOUNDARY) && !(current->thread.align_ctl & PR_UNALIGN_SIGBUS)) {
        int fixed = fix_alignment(regs);
        if (fixed == 1) {
            regs->nip += (regs->msr & REASON_PREFIXED) ? 8 : 4;
            emulate_single_step(regs);
            return;
        }
        if (fixed == -EFAULT) {
            sig = SIGSEGV;
            code = SEGV_ACCERR;
        }
    }
    if (user_mode(regs))
        _exception(sig, regs, code, regs->dar);
    else
        bad_page_fault(regs, sig);
}

} // namespace vorel
