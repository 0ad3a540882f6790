// The hosted layer's model of the processor: the register file that asm/reg.h and the entry
// glue read and write in place of the 750CL's registers.  One instance, because there is one
// processor.  Special-purpose registers with behaviour (the time base, the decrementer, the
// processor version, the registers the 750CL lacks) go through hosted_mfspr/hosted_mtspr; the
// others are plain storage.
#pragma once

#include <asm/reg_defs.h>
#include <vorel/types.h>

namespace vorel {

struct hosted_cpu_state {
    u32 gpr[32];
    u64 fpr[32]; // ps0 of each FPR (the double)
    u64 ps1[32]; // the paired-single second half of each FPR
    u32 fpscr;
    u32 cr;
    u32 msr;
    u32 sr[16];
    u32 spr[1024]; // GQR0-7 at 912-919, DABR at 1013, BATs, HIDs, SPRGs ...
};

extern hosted_cpu_state hosted_cpu;

// The processor version the model reports: the 750CL.
constexpr u32 HOSTED_PVR = 0x00087102;

u32 hosted_mfspr(u32 spr);
void hosted_mtspr(u32 spr, u32 v);
// The MSR write with its effects: the low-power halt, and the delivery of pending interrupts
// when EE is left set (asm/reg.h's mtmsr calls it only when one of them can happen).
void hosted_mtmsr(u32 v);

// The processor's asynchronous inputs that are asserted: the external line (bit 0, driven by
// the interrupt-controller models) and the decrementer's pending exception (bit 1).
constexpr u32 HOSTED_INPUT_EXTERNAL = 1u << 0;
constexpr u32 HOSTED_INPUT_DECREMENTER = 1u << 1;
extern u32 hosted_pending_inputs;

// When set, runs at every delivery point reached with interrupts enabled, before anything is
// taken: a test that raises a line there interrupts the kernel at each such point.
extern void (*hosted_irq_point_hook)();

// Puts the register file in the state the kernel finds after boot: kernel MSR with interrupts
// disabled, the 750CL's version register, everything else zero.
void hosted_cpu_reset();

} // namespace vorel
