// Records and numbers of the clock, timer and signal calls for user programs: clock ids, the
// 64-bit itimerspec, the old 32-bit itimerval, the sigevent, and the action and information
// records of rt_sigaction.
#pragma once

#include <uapi/vorel/time.h>

#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_REALTIME_COARSE 5
#define CLOCK_MONOTONIC_COARSE 6
#define CLOCK_BOOTTIME 7
#define TIMER_ABSTIME 1

#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2

#define SIGEV_SIGNAL 0
#define SIGEV_NONE 1
#define SIGEV_THREAD 2
#define SIGEV_THREAD_ID 4

#define SA_SIGINFO 0x00000004u
#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2
#define SI_TIMER (-2)

struct __kernel_itimerspec {
    struct __kernel_timespec it_interval;
    struct __kernel_timespec it_value;
};

struct old_itimerval32 {
    struct old_timeval32 it_interval;
    struct old_timeval32 it_value;
};

// 64 bytes: the value word, the signal, the notification kind, the thread of SIGEV_THREAD_ID.
struct sigevent {
    int sigev_value;
    int sigev_signo;
    int sigev_notify;
    int sigev_tid;
    int pad[12];
};

// The signal set of the rt_ calls: 64 bits, signal n is bit n - 1.
struct rt_sigset {
    unsigned long sig[2];
};

// rt_sigaction's record: the handler, the flags, the restorer and the mask.
struct rt_sigaction_rec {
    void *handler;
    unsigned long flags;
    void *restorer;
    struct rt_sigset mask;
};

// The head of a delivered signal's information (128 bytes in all); the timer words follow.
struct rt_siginfo {
    int si_signo;
    int si_errno;
    int si_code;
    int si_timerid;
    int si_overrun;
    int si_value;
    int pad[26];
};

#ifdef __cplusplus
static_assert(sizeof(struct sigevent) == 64 && sizeof(struct rt_sigaction_rec) == 20);
static_assert(sizeof(struct __kernel_itimerspec) == 32 && sizeof(struct old_itimerval32) == 16);
static_assert(sizeof(struct rt_siginfo) == 128);
#endif
