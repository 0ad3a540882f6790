// The pulse-per-second character-device interface: the timestamp, the capture parameters, the
// fetch record with its time-out, the kernel-consumer binding, the mode bits and the ioctls.
#pragma once

#include <uapi/vorel/types.h>

#define PPS_API_VERS 1
#define PPS_MAX_NAME_LEN 32

// Mode bits: capabilities of a source and the parameters in force.
#define PPS_CAPTUREASSERT 0x01
#define PPS_CAPTURECLEAR 0x02
#define PPS_CAPTUREBOTH 0x03
#define PPS_OFFSETASSERT 0x10
#define PPS_OFFSETCLEAR 0x20
#define PPS_ECHOASSERT 0x40
#define PPS_ECHOCLEAR 0x80
#define PPS_CANWAIT 0x100
#define PPS_CANPOLL 0x200
#define PPS_TSFMT_TSPEC 0x1000
#define PPS_TSFMT_NTPFP 0x2000

// Flags of a timestamp.
#define PPS_TIME_INVALID 0x1

// Kernel-consumer edge selections.
#define PPS_KC_HARDPPS 0

struct pps_timestamp {
    __s64 sec;
    __s32 nsec;
    __u32 flags;
};
static_assert(sizeof(struct pps_timestamp) == 16);

struct pps_params_record {
    int api_version;
    int mode;
    struct pps_timestamp assert_off_tu;
    struct pps_timestamp clear_off_tu;
};
static_assert(sizeof(struct pps_params_record) == 40);

struct pps_fetch_info {
    __u32 assert_sequence;
    __u32 clear_sequence;
    struct pps_timestamp assert_tu;
    struct pps_timestamp clear_tu;
    int current_mode;
    int pad;
};
static_assert(sizeof(struct pps_fetch_info) == 48);

struct pps_fetch_record {
    struct pps_fetch_info info;
    struct pps_timestamp timeout;
};
static_assert(sizeof(struct pps_fetch_record) == 64);

struct pps_bind_record {
    int tsformat;
    int edge;
    int consumer;
};
static_assert(sizeof(struct pps_bind_record) == 12);

#define PPS_GETPARAMS 0x400470A1u
#define PPS_SETPARAMS 0x800470A2u
#define PPS_GETCAP 0x400470A3u
#define PPS_FETCH 0xC00470A4u
#define PPS_KC_BIND 0x800470A5u
