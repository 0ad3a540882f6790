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
