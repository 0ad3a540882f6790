// Time records of the 32-bit system calls (nanosleep, select).
#pragma once

#include <uapi/vorel/types.h>

struct old_timespec32 {
    __s32 tv_sec;
    __s32 tv_nsec;
};

struct old_timeval32 {
    __s32 tv_sec;
    __s32 tv_usec;
};

// The 64-bit time record of the calls that take one (pselect6, ppoll): seconds, then
// nanoseconds of which the low 32 bits are used.
struct __kernel_timespec {
    __s64 tv_sec;
    __s64 tv_nsec;
};

#ifdef __cplusplus
static_assert(sizeof(struct old_timespec32) == 8 && sizeof(struct old_timeval32) == 8);
static_assert(sizeof(struct __kernel_timespec) == 16);
#endif
