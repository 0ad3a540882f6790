// Included before every host test source: the host headers that test code uses, then the
// withdrawal of the host's error-number macros, so that EINVAL and the rest name the kernel's
// own numbers (which differ from the host's in places, such as EDEADLOCK).
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errno_undef.h"

// The host's scheduling-policy macros, withdrawn so the kernel's constants of the same names apply.
#undef SCHED_NORMAL
#undef SCHED_OTHER
#undef SCHED_FIFO
#undef SCHED_RR
#undef SCHED_BATCH
#undef SCHED_IDLE
#undef SCHED_DEADLINE
#undef SCHED_RESET_ON_FORK

// The host's clock-discipline macros (the kernel's own user header defines them again).
#undef STA_RONLY
#undef TIME_OK
#undef TIME_INS
#undef TIME_DEL
#undef TIME_OOP
#undef TIME_WAIT
#undef TIME_ERROR

// The host's close_range flags (the kernel's own user header defines them again).
#undef CLOSE_RANGE_UNSHARE
#undef CLOSE_RANGE_CLOEXEC

// The host's clock-id macros, withdrawn so the kernel's constants of the same names apply.
#undef CLOCK_REALTIME
#undef CLOCK_MONOTONIC
#undef CLOCK_PROCESS_CPUTIME_ID
#undef CLOCK_THREAD_CPUTIME_ID
#undef CLOCK_MONOTONIC_RAW
#undef CLOCK_REALTIME_COARSE
#undef CLOCK_MONOTONIC_COARSE
#undef CLOCK_BOOTTIME
#undef CLOCK_REALTIME_ALARM
#undef CLOCK_BOOTTIME_ALARM
#undef CLOCK_TAI
#undef TIMER_ABSTIME
#undef ITIMER_REAL
#undef ITIMER_VIRTUAL
#undef ITIMER_PROF
#undef SIGEV_SIGNAL
#undef SIGEV_NONE
#undef SIGEV_THREAD
#undef SIGEV_THREAD_ID

// The host's signal-action names, withdrawn for the kernel's own.
#undef SA_ONSTACK
#undef sa_handler
// The host's signal-number and fault-code macros, withdrawn so the kernel's constants of the same
// names apply.
#undef SIGILL
#undef SIGTRAP
#undef SIGABRT
#undef SIGBUS
#undef SIGFPE
#undef SIGKILL
#undef SIGSEGV
#undef SIGCHLD
#undef SIGSTOP
#undef SIGALRM
#undef _NSIG
#undef SIG_DFL
#undef SIG_IGN
#undef SS_DISABLE
#undef TRAP_BRKPT
#undef TRAP_TRACE
#undef TRAP_HWBKPT
#undef TRAP_UNK
#undef SEGV_MAPERR
#undef SEGV_ACCERR
#undef SEGV_PKUERR
#undef BUS_ADRALN
#undef BUS_ADRERR
#undef BUS_OBJERR
#undef ILL_ILLOPC
#undef ILL_PRVOPC
#undef SIGHUP
#undef SIGINT
#undef SIGQUIT
#undef SIGUSR1
#undef SIGUSR2
#undef SIGPIPE
#undef SIGTERM
#undef SIGSTKFLT
#undef SIGCONT
#undef SIGTSTP
#undef SIGTTIN
#undef SIGTTOU
#undef SIGURG
#undef SIGXCPU
#undef SIGXFSZ
#undef SIGVTALRM
#undef SIGPROF
#undef SIGWINCH
#undef SIGPOLL
#undef SIGPWR
#undef SIGSYS
#undef SIGRTMIN
#undef sigmask
#undef SA_NOCLDSTOP
#undef SA_NOCLDWAIT
#undef SA_SIGINFO
#undef SA_RESTORER
#undef SA_RESTART
#undef SA_NODEFER
#undef SA_RESETHAND
#undef SS_ONSTACK
#undef SS_AUTODISARM
#undef SI_USER
#undef SI_KERNEL
#undef SI_QUEUE
#undef SI_TIMER
#undef SI_MESGQ
#undef SI_ASYNCIO
#undef SI_SIGIO
#undef SI_TKILL
#undef SI_DETHREAD
#undef SI_ASYNCNL
#undef TRAP_PERF
#undef SEGV_BNDERR
#undef BUS_MCEERR_AR
#undef BUS_MCEERR_AO
#undef SYS_SECCOMP
#undef CLD_EXITED
#undef CLD_KILLED
#undef CLD_DUMPED
#undef CLD_TRAPPED
#undef CLD_STOPPED
#undef CLD_CONTINUED
#undef FPE_FLTDIV
#undef FPE_FLTOVF
#undef FPE_FLTUND
#undef FPE_FLTRES
#undef FPE_FLTINV
#undef FPE_FLTUNK
#undef WNOHANG
#undef WUNTRACED
#undef WSTOPPED
#undef WEXITED
#undef WCONTINUED
#undef WNOWAIT
#undef SIG_BLOCK
#undef SIG_UNBLOCK
#undef SIG_SETMASK
