// The PTP hardware clock's character-device interface: time values, capabilities, external
// time-stamp and periodic-output requests, offset samples, pin descriptors, the event record
// a read returns, and the ioctls (in their first and second versions).
#pragma once

#include <uapi/vorel/types.h>

// External time-stamp request flags.
#define PTP_ENABLE_FEATURE 0x1
#define PTP_RISING_EDGE 0x2
#define PTP_FALLING_EDGE 0x4
#define PTP_STRICT_FLAGS 0x8
#define PTP_EXT_OFFSET 0x10
#define PTP_EXTTS_EDGES (PTP_RISING_EDGE | PTP_FALLING_EDGE)
#define PTP_EXTTS_VALID_FLAGS 0x1F
// The first-version mask stops at bit 2: 0x7 leaves out PTP_STRICT_FLAGS (0x8) and PTP_EXT_OFFSET
// (0x10), which 0x1F admits.
#define PTP_EXTTS_V1_VALID_FLAGS 0x7
// Event flags: the event holds a time, or an offset.
#define PTP_EXTTS_EVENT_VALID 0x1

// Periodic output request flags.
#define PTP_PEROUT_ONE_SHOT 0x1
#define PTP_PEROUT_DUTY_CYCLE 0x2
#define PTP_PEROUT_PHASE 0x4
#define PTP_PEROUT_VALID_FLAGS 0x7

// Sizes the sample arrays below, so another value would change both record sizes, trip their
// assertions and disagree with the sizes encoded in the ioctl numbers.
#define PTP_MAX_SAMPLES 25
#define PTP_MAX_CHANNELS 2048

// Pin functions.
#define PTP_PF_NONE 0
#define PTP_PF_EXTTS 1
#define PTP_PF_PEROUT 2
#define PTP_PF_PHYSYNC 3

struct ptp_time_value {
    __s64 sec;
    __u32 nsec;
    __u32 reserved;
};
static_assert(sizeof(struct ptp_time_value) == 16);

struct ptp_clock_caps {
    int max_adj;
    int n_alarm;
    int n_ext_ts;
    int n_per_out;
    int pps;
    int n_pins;
    int cross_timestamping;
    int adjust_phase;
    int max_phase_adj;
    // Nine named ints and eleven spare ones make 20 * 4 = 80 bytes; a new capability has to take
    // its word from here to keep that size.
    int rsv[11];
};
static_assert(sizeof(struct ptp_clock_caps) == 80);

struct ptp_extts_request {
    unsigned int index;
    unsigned int flags;
    unsigned int rsv[2];
};
static_assert(sizeof(struct ptp_extts_request) == 16);

struct ptp_perout_request {
    // Both names cover the same 16 bytes; PTP_PEROUT_PHASE in flags says that phase is meant.
    union {
        struct ptp_time_value start;
        struct ptp_time_value phase;
    };
    struct ptp_time_value period;
    unsigned int index;
    unsigned int flags;
    // With PTP_PEROUT_DUTY_CYCLE these bytes are the on time, otherwise reserved words.
    union {
        struct ptp_time_value on;
        unsigned int rsv[4];
    };
};
static_assert(sizeof(struct ptp_perout_request) == 56);

struct ptp_sys_offset {
    unsigned int n_samples;
    unsigned int rsv[3];
    // n samples fill 2n + 1 entries, system and device times alternating with a system time last:
    // 25 samples need 51 entries, and 16 + 51 * 16 = 832.
    struct ptp_time_value ts[2 * PTP_MAX_SAMPLES + 1];
};
static_assert(sizeof(struct ptp_sys_offset) == 832);

struct ptp_sys_offset_extended {
    unsigned int n_samples;
    int clockid;
    unsigned int rsv[2];
    // Each row brackets the device time between two system times; 16 + 25 * 3 * 16 = 1216.
    struct ptp_time_value ts[PTP_MAX_SAMPLES][3];
};
static_assert(sizeof(struct ptp_sys_offset_extended) == 1216);

struct ptp_sys_offset_precise {
    struct ptp_time_value device;
    struct ptp_time_value sys_realtime;
    struct ptp_time_value sys_monoraw;
    unsigned int rsv[4];
};
static_assert(sizeof(struct ptp_sys_offset_precise) == 64);

struct ptp_pin_desc {
    char name[64];
    unsigned int index;
    unsigned int func;
    unsigned int chan;
    unsigned int rsv[5];
};
static_assert(sizeof(struct ptp_pin_desc) == 96);

struct ptp_extts_record {
    struct ptp_time_value t;
    unsigned int index;
    unsigned int flags;
    unsigned int rsv[2];
};
static_assert(sizeof(struct ptp_extts_record) == 32);

// The top three bits give the transfer direction and the next thirteen the argument size:
// 0x40503D01 carries 0x50 = 80, the size of ptp_clock_caps.
#define PTP_CLOCK_GETCAPS 0x40503D01u
#define PTP_EXTTS_REQUEST 0x80103D02u
#define PTP_PEROUT_REQUEST 0x80383D03u
#define PTP_ENABLE_PPS 0x80043D04u
#define PTP_SYS_OFFSET 0x83403D05u
#define PTP_PIN_GETFUNC 0xC0603D06u
#define PTP_PIN_SETFUNC 0x80603D07u
#define PTP_SYS_OFFSET_PRECISE 0xC0403D08u
#define PTP_SYS_OFFSET_EXTENDED 0xC4C03D09u
// Second-version numbers are the first ones plus 9 (0x01 becomes 0x0A); the encoded sizes are
// equal, so the low byte alone tells the versions apart.
#define PTP_CLOCK_GETCAPS2 0x40503D0Au
#define PTP_EXTTS_REQUEST2 0x80103D0Bu
#define PTP_PEROUT_REQUEST2 0x80383D0Cu
#define PTP_ENABLE_PPS2 0x80043D0Du
#define PTP_SYS_OFFSET2 0x83403D0Eu
#define PTP_PIN_GETFUNC2 0xC0603D0Fu
#define PTP_PIN_SETFUNC2 0x80603D10u
#define PTP_SYS_OFFSET_PRECISE2 0xC0403D11u
#define PTP_SYS_OFFSET_EXTENDED2 0xC4C03D12u
#define PTP_MASK_CLEAR_ALL 0x20003D13u
#define PTP_MASK_EN_SINGLE 0x80043D14u
#define PTP_SYS_OFFSET_PRECISE_CYCLES 0xC0403D15u
#define PTP_SYS_OFFSET_EXTENDED_CYCLES 0xC4C03D16u
