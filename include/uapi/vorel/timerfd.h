// timerfd for programs: the flags of timerfd_create and timerfd_settime, and the timer records
// of the settime and gettime calls (interval first, then value; a value of 0 disarms, an
// interval of 0 makes a one-shot timer).  A read returns the expiries as one native 64-bit
// count.
#pragma once

#include <uapi/vorel/types.h>

#define TMRFD_NONBLOCK 0x800
#define TMRFD_CLOEXEC 0x80000
#define TMRFD_ABSTIME 0x1
#define TMRFD_CANCEL_ON_SET 0x2

// timerfd_settime and timerfd_gettime: 64-bit seconds and nanoseconds (the low 32 bits of the
// nanoseconds field are used).
struct timerfd_spec_record {
    __s64 interval_sec;
    __s64 interval_nsec;
    __s64 value_sec;
    __s64 value_nsec;
};

// timerfd_settime32 and timerfd_gettime32.
struct timerfd_spec32_record {
    __s32 interval_sec;
    __s32 interval_nsec;
    __s32 value_sec;
    __s32 value_nsec;
};

#ifdef __cplusplus
static_assert(sizeof(struct timerfd_spec_record) == 32);
static_assert(__builtin_offsetof(struct timerfd_spec_record, interval_nsec) == 8);
static_assert(__builtin_offsetof(struct timerfd_spec_record, value_sec) == 16);
static_assert(__builtin_offsetof(struct timerfd_spec_record, value_nsec) == 24);
static_assert(sizeof(struct timerfd_spec32_record) == 16);
static_assert(__builtin_offsetof(struct timerfd_spec32_record, interval_nsec) == 4);
static_assert(__builtin_offsetof(struct timerfd_spec32_record, value_sec) == 8);
static_assert(__builtin_offsetof(struct timerfd_spec32_record, value_nsec) == 12);
#endif
