// The idle routine of the 6xx family and its wake-up step.
#pragma once

namespace vorel {

struct pt_regs;

extern "C" void ppc6xx_idle();
extern "C" int powersave_nap;
// Returns regs.
pt_regs *power_save_ppc32_restore(pt_regs *regs);

} // namespace vorel
