// Signal numbers and fault codes, the sending of a fault signal to the current task, and the
// signal state of a task as the scheduler and the return to user space read it.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct task_struct;
struct pt_regs;

constexpr int SIGILL = 4;
constexpr int SIGTRAP = 5;
constexpr int SIGABRT = 6;
constexpr int SIGBUS = 7;
constexpr int SIGFPE = 8;
constexpr int SIGKILL = 9;
constexpr int SIGSEGV = 11;

constexpr int ILL_ILLOPC = 1;
constexpr int ILL_PRVOPC = 5;
constexpr int TRAP_BRKPT = 1;
constexpr int TRAP_TRACE = 2;
constexpr int TRAP_HWBKPT = 4;
constexpr int TRAP_UNK = 5;
constexpr int SEGV_MAPERR = 1;
constexpr int SEGV_ACCERR = 2;
constexpr int SEGV_PKUERR = 4;
constexpr int BUS_ADRALN = 1;
constexpr int BUS_ADRERR = 2;
constexpr int BUS_OBJERR = 3;

// The last fault signal forced on a task (signal delivery keeps one pending fault).
struct fault_signal {
    task_struct *task;
    int signo;
    int code;
    unsigned long addr;
};
extern fault_signal last_fault_signal;

// A handler's action, as the signal being delivered carries it.
constexpr unsigned long SA_ONSTACK = 0x08000000; // run the handler on the alternate stack
struct sigaction {
    void (*sa_handler)(int);
    unsigned long sa_flags;
    void (*sa_restorer)();
    u64 sa_mask;
};
struct k_sigaction {
    struct sigaction sa;
};
struct ksignal {
    k_sigaction ka;
    int sig;
};
// The smallest stack a handler needs for a 32-bit signal frame.
unsigned long get_min_sigframe_size_32();

int force_sig_fault(int sig, int code, unsigned long addr);
int force_sig_pkuerr(unsigned long addr, u32 pkey);
bool unhandled_signal(task_struct *task, int sig);
// The user-return work of signals and notifications (interrupts enabled).
void do_notify_resume(pt_regs *regs, unsigned long thread_info_flags);

// Keep the current task's SIGPENDING flag true to its pending signals.
void recalc_sigpending();
// The first run of a new task: set SIGPENDING and recalculate.
void calculate_sigpending();

// Ends the current task after a fatal kernel fault; does not return.
[[noreturn]] void make_task_dead(int signr);
[[noreturn]] void do_exit(long code);

} // namespace vorel
