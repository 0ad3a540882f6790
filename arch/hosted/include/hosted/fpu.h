// The FP-unavailable vector of the hosted build (arch/hosted/kernel/fpu.cpp).  A user program's
// FP instruction with MSR[FP] clear in its register block enters here with that block: from
// user mode the task's state is loaded into the register file and the block's MSR gets FP and
// the task's FE0/FE1 (the console's load_up_fpu); from the kernel it is the fatal report.
#pragma once

namespace vorel {

struct pt_regs;

void hosted_load_up_fpu(pt_regs *regs);
void hosted_fp_unavailable(pt_regs *regs);

} // namespace vorel
