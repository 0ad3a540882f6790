// The 32-bit signal frames and user contexts (arch/powerpc/kernel/signal_32.cpp): their layouts
// as user programs see them, the frame builders the return to user calls, and the calls that
// read a context back.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct pt_regs;
struct task_struct;

// Machine context (mcontext, 992 bytes): the 44 register words (of 48), f0-f31, FPSCR, the
// in-frame trampoline and the vector-register area, whose first 256 bytes hold the ps1 halves.
constexpr unsigned long MC_GREGS = 0x000;
constexpr unsigned long MC_FPRS = 0x0c0;
constexpr unsigned long MC_FPSCR = 0x1c0;
constexpr unsigned long MC_TRAMP = 0x1c8;
constexpr unsigned long MC_PS1 = 0x1d0;
constexpr unsigned long MCONTEXT_SIZE = 992;

// User context (ucontext, 1184 bytes).
constexpr unsigned long UC_FLAGS = 0x00;
constexpr unsigned long UC_LINK = 0x04;
constexpr unsigned long UC_STACK = 0x08;
constexpr unsigned long UC_REGS = 0x30;
constexpr unsigned long UC_SIGMASK = 0x34;
constexpr unsigned long UC_MCONTEXT = 0xc0;
constexpr unsigned long UCONTEXT_SIZE = 1184;

// Real-time frame (1536 bytes): siginfo, then the ucontext; the handler's stack frame of 80
// bytes below it.
constexpr unsigned long RT_INFO = 0x000;
constexpr unsigned long RT_UC = 0x080;
constexpr unsigned long RT_SIGFRAME_SIZE = 1536;
constexpr unsigned long RT_HANDLER_FRAME = 80;

// Classic frame (1248 bytes): the sigcontext (32 bytes), then the mcontext; the handler's stack
// frame of 64 bytes below it.
constexpr unsigned long SC_OLDMASK_HI = 0x0c; // signals 33-64
constexpr unsigned long SC_SIGNAL = 0x10;
constexpr unsigned long SC_HANDLER = 0x14;
constexpr unsigned long SC_OLDMASK = 0x18; // signals 1-32
constexpr unsigned long SC_REGS = 0x1c;
constexpr unsigned long SIGCONTEXT_SIZE = 32;
constexpr unsigned long SF_MCONTEXT = 0x20;
constexpr unsigned long SIGFRAME_SIZE = 1248;
constexpr unsigned long SIGNAL_FRAMESIZE = 64;

// debug_setcontext's operations: {type, value} word pairs.
constexpr u32 SIG_DBG_SINGLE_STEPPING = 1;
constexpr u32 SIG_DBG_BRANCH_TRACING = 2;

// The frame builders, handle_rt_signal32 and handle_signal32, are declared in signal.h.
// Reads a machine context into the saved registers and the FP state (sig 0: a setcontext,
// which keeps r2; otherwise MSR.LE comes from the context): 0, or 1 on a fault.
int restore_user_regs(pt_regs *regs, unsigned long mc, int sig);
// Reads a ucontext's mask and the mcontext its uc_regs points at: 0 or -EFAULT.
long do_setcontext(unsigned long uc, pt_regs *regs, int sig);
// The bad-frame report (rate-limited, when unhandled-signal reports are on).
void signal_fault(task_struct *tsk, pt_regs *regs, const char *where, void *ptr);

} // namespace vorel
