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
