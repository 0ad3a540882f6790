// The clock-discipline records of adjtimex and clock_adjtime: the request's mode bits, the
// status bits, the leap states returned, and the two user layouts (the 64-bit one of
// clock_adjtime with 64-bit times and the old 32-bit one of adjtimex).
#pragma once

#include <uapi/vorel/time.h>
#include <uapi/vorel/types.h>

// Mode bits of the request.
#define ADJ_OFFSET 0x0001
#define ADJ_FREQUENCY 0x0002
#define ADJ_MAXERROR 0x0004
#define ADJ_ESTERROR 0x0008
#define ADJ_STATUS 0x0010
#define ADJ_TIMECONST 0x0020
#define ADJ_TAI 0x0080
#define ADJ_SETOFFSET 0x0100
#define ADJ_MICRO 0x1000
#define ADJ_NANO 0x2000
#define ADJ_TICK 0x4000
#define ADJ_OFFSET_SINGLESHOT 0x8001
#define ADJ_OFFSET_SS_READ 0xa001
#define ADJ_ADJTIME 0x8000

// Status bits; the high byte is read-only.
#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
#define STA_NANO 0x2000
#define STA_MODE 0x4000
#define STA_CLK 0x8000
#define STA_RONLY 0xff00

// Leap states (the result of a successful call).
#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5

struct __kernel_timex_timeval {
    __s64 tv_sec;
    __s64 tv_usec; // or nanoseconds with STA_NANO
};

// 208 bytes.
struct __kernel_timex {
    __u32 modes;
    __s32 : 32;
    __s64 offset;
    __s64 freq;
    __s64 maxerror;
    __s64 esterror;
    __s32 status;
    __s32 : 32;
    __s64 constant;
    __s64 precision;
    __s64 tolerance;
    struct __kernel_timex_timeval time;
    __s64 tick;
    __s64 ppsfreq;
    __s64 jitter;
    __s32 shift;
    __s32 : 32;
    __s64 stabil;
    __s64 jitcnt;
    __s64 calcnt;
    __s64 errcnt;
    __s64 stbcnt;
    __s32 tai;
    __s32 : 32;
    __s32 : 32;
    __s32 : 32;
    __s32 : 32;
    __s32 : 32;
    __s32 : 32;
    __s32 : 32;
    __s32 : 32;
    __s32 : 32;
    __s32 : 32;
    __s32 : 32;
};

// 128 bytes: every field 32 bits, in the same order.
struct old_timex32 {
    __u32 modes;
    __s32 offset;
    __s32 freq;
    __s32 maxerror;
    __s32 esterror;
    __s32 status;
    __s32 constant;
    __s32 precision;
    __s32 tolerance;
    struct old_timeval32 time;
    __s32 tick;
    __s32 ppsfreq;
    __s32 jitter;
    __s32 shift;
    __s32 stabil;
    __s32 jitcnt;
    __s32 calcnt;
    __s32 errcnt;
    __s32 stbcnt;
    __s32 tai;
    __s32 : 32;
    __s32 : 32;
    __s32 : 32;
    __s32 : 32;
    __s32 : 32;
    __s32 : 32;
    __s32 : 32;
    __s32 : 32;
    __s32 : 32;
    __s32 : 32;
    __s32 : 32;
};
