// Ownership of the performance-monitor hardware: one owner at a time, whose handler the
// performance-monitor exception calls.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct pt_regs;
using perf_irq_t = void (*)(pt_regs *regs);

extern perf_irq_t perf_irq_handler;
extern void *pmc_owner;

int reserve_pmc_hardware(perf_irq_t new_perf_irq);
void release_pmc_hardware();
void dummy_perf(pt_regs *regs);

} // namespace vorel
