// The joystick interface for programs (/dev/input/js%d): the 8-byte event record, the
// per-axis correction record, the older fixed state read and its settings, and the ioctls.
#pragma once

#include <uapi/vorel/ioctl.h>
#include <uapi/vorel/types.h>

// One joystick event: the time in milliseconds, the value, the type and the button or axis
// number.  JOYSTICK_EVENT_INIT marks the records of the initial-state burst.
struct joystick_event_record {
    __u32 time;
    __s16 value;
    __u8 type;
    __u8 number;
};
#define JOYSTICK_EVENT_BUTTON 0x01
#define JOYSTICK_EVENT_AXIS 0x02
#define JOYSTICK_EVENT_INIT 0x80

// The correction of one axis: kind 0 passes the value through; kind 1 (a broken line) gives 0
// between coef[0] and coef[1] and scales by coef[2] below and coef[3] above (in 1/16384).
#define JOYSTICK_CORR_NONE 0
#define JOYSTICK_CORR_BROKEN 1
struct joystick_correction {
    __s32 coef[8];
    __s16 prec;
    __u16 type;
};

// The older interface: a 12-byte state read (buttons as bits, X and Y from 0 to 255 shifted
// by the calibration) and its settings block.
struct joystick_legacy_state {
    __s32 buttons;
    __s32 x;
    __s32 y;
};
struct joystick_legacy_settings {
    __s32 timeout;
    __s32 busy;
    __s32 expiretime;
    __s32 timelimit;
    struct joystick_legacy_state data;
    struct joystick_legacy_state corr;
};

#define JOYSTICK_VERSION 0x00020100

// The older interface's ioctls, plain numbers.
#define JOYSTICK_LEGACY_SET_CAL 1
#define JOYSTICK_LEGACY_GET_CAL 2
#define JOYSTICK_LEGACY_SET_TIMEOUT 3
#define JOYSTICK_LEGACY_GET_TIMEOUT 4
#define JOYSTICK_LEGACY_SET_TIMELIMIT 5
#define JOYSTICK_LEGACY_GET_TIMELIMIT 6
#define JOYSTICK_LEGACY_GET_ALL 7
#define JOYSTICK_LEGACY_SET_ALL 8

// The joystick ioctls (type byte 'j'); the variable-length ones take the caller's buffer size.
#define JOYSTICK_GET_VERSION _IOR('j', 0x01, __u32)
#define JOYSTICK_GET_AXES _IOR('j', 0x11, __u8)
#define JOYSTICK_GET_BUTTONS _IOR('j', 0x12, __u8)
#define JOYSTICK_GET_NAME(len) _IOC(_IOC_READ, 'j', 0x13, len)
#define JOYSTICK_SET_CORR _IOW('j', 0x21, struct joystick_correction)
#define JOYSTICK_GET_CORR _IOR('j', 0x22, struct joystick_correction)
#define JOYSTICK_SET_AXMAP(len) _IOC(_IOC_WRITE, 'j', 0x31, len)
#define JOYSTICK_GET_AXMAP(len) _IOC(_IOC_READ, 'j', 0x32, len)
#define JOYSTICK_SET_BTNMAP(len) _IOC(_IOC_WRITE, 'j', 0x33, len)
#define JOYSTICK_GET_BTNMAP(len) _IOC(_IOC_READ, 'j', 0x34, len)

// The map sizes: axes 0 to 63, buttons of key codes 256 to 767.
#define JOYSTICK_MAX_AXES 64
#define JOYSTICK_MAX_BUTTONS 512

#ifdef __cplusplus
static_assert(sizeof(struct joystick_event_record) == 8);
static_assert(sizeof(struct joystick_correction) == 36);
static_assert(sizeof(struct joystick_legacy_state) == 12);
static_assert(sizeof(struct joystick_legacy_settings) == 40);
static_assert(JOYSTICK_GET_VERSION == 0x40046a01 && JOYSTICK_GET_AXES == 0x40016a11);
static_assert(JOYSTICK_GET_BUTTONS == 0x40016a12 && JOYSTICK_GET_NAME(0) == 0x40006a13);
static_assert(JOYSTICK_SET_CORR == 0x80246a21 && JOYSTICK_GET_CORR == 0x40246a22);
static_assert(JOYSTICK_SET_AXMAP(0) == 0x80006a31 && JOYSTICK_GET_AXMAP(0) == 0x40006a32);
static_assert(JOYSTICK_SET_BTNMAP(0) == 0x80006a33 && JOYSTICK_GET_BTNMAP(0) == 0x40006a34);
#endif
