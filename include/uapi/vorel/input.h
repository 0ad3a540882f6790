// The input event protocol for programs: the 16-byte event record read from and written to
// the event devices (/dev/input/event%d), the event types and the codes this system's drivers
// report, the records of the event device's ioctls and their numbers.
#pragma once

#include <uapi/vorel/ioctl.h>
#include <uapi/vorel/types.h>

// One event: its time in the reader's clock, type, code and value.
struct input_event_record {
    __u32 sec;
    __u32 usec;
    __u16 type;
    __u16 code;
    __s32 value;
};

// Event types.
#define INPUT_TYPE_SYNC 0x00
#define INPUT_TYPE_KEY 0x01
#define INPUT_TYPE_REL 0x02
#define INPUT_TYPE_ABS 0x03
#define INPUT_TYPE_MISC 0x04
#define INPUT_TYPE_SWITCH 0x05
#define INPUT_TYPE_LED 0x11
#define INPUT_TYPE_SOUND 0x12
#define INPUT_TYPE_REPEAT 0x14
#define INPUT_TYPE_FF 0x15
#define INPUT_TYPE_POWER 0x16
#define INPUT_TYPE_MAX 0x1f
#define INPUT_TYPE_COUNT (INPUT_TYPE_MAX + 1)

// Synchronisation codes: end of report, configuration, end of one contact, events dropped.
#define INPUT_SYNC_REPORT 0
#define INPUT_SYNC_CONFIG 1
#define INPUT_SYNC_CONTACT 2
#define INPUT_SYNC_DROPPED 3

// The highest code of each type (the bitmaps hold one more bit).
#define INPUT_PROP_MAX 0x1f
#define INPUT_KEY_MAX 0x2ff
#define INPUT_REL_MAX 0x0f
#define INPUT_ABS_MAX 0x3f
#define INPUT_MISC_MAX 0x07
#define INPUT_SWITCH_MAX 0x11
#define INPUT_LED_MAX 0x0f
#define INPUT_SOUND_MAX 0x07
#define INPUT_REPEAT_MAX 0x01
#define INPUT_FF_MAX 0x7f

// Autorepeat parameter codes.
#define INPUT_REPEAT_DELAY 0
#define INPUT_REPEAT_PERIOD 1

// Absolute-axis codes of the multitouch range: slot select, the contact values (first and
// last), the contact's X position and its tracking id.
#define INPUT_ABS_MT_SLOT 0x2f
#define INPUT_ABS_MT_FIRST 0x30
#define INPUT_ABS_MT_X 0x35
#define INPUT_ABS_MT_TRACKING_ID 0x39
#define INPUT_ABS_MT_LAST 0x3d

// Identity of a device: bus type, vendor, product, version.
struct input_id_record {
    __u16 bustype;
    __u16 vendor;
    __u16 product;
    __u16 version;
};

// The description of one absolute axis.
struct axis_info {
    __s32 value;
    __s32 minimum;
    __s32 maximum;
    __s32 fuzz;
    __s32 flat;
    __s32 resolution;
};

// One keymap entry: addressed by index (flag bit 0) or by its scancode, which the first 1, 2 or
// 4 bytes of scancode hold as a native integer of len bytes.
#define INPUT_KEYMAP_BY_INDEX 0x01
struct keymap_entry {
    __u8 flags;
    __u8 len;
    __u16 index;
    __u32 keycode;
    __u8 scancode[32];
};

// A mask request: the type, the size of the caller's code buffer in bytes and its address (the
// low 32 bits are used).
struct input_mask_record {
    __u32 type;
    __u32 codes_size;
    __u64 codes_ptr;
};

// The size of a force-feedback effect record.
#define INPUT_FF_EFFECT_SIZE 44

// Force-feedback codes (type 21): the effect types, the waveforms of periodic effects, and
// the gain and autocentre controls.  Codes below INPUT_FF_RUMBLE played as events are effect
// ids.
#define INPUT_FF_RUMBLE 0x50
#define INPUT_FF_PERIODIC 0x51
#define INPUT_FF_CONSTANT 0x52
#define INPUT_FF_SPRING 0x53
#define INPUT_FF_FRICTION 0x54
#define INPUT_FF_DAMPER 0x55
#define INPUT_FF_INERTIA 0x56
#define INPUT_FF_RAMP 0x57
#define INPUT_FF_EFFECT_MIN INPUT_FF_RUMBLE
#define INPUT_FF_EFFECT_MAX INPUT_FF_RAMP
#define INPUT_FF_SQUARE 0x58
#define INPUT_FF_TRIANGLE 0x59
#define INPUT_FF_SINE 0x5a
#define INPUT_FF_SAW_UP 0x5b
#define INPUT_FF_SAW_DOWN 0x5c
#define INPUT_FF_CUSTOM 0x5d
#define INPUT_FF_WAVEFORM_MIN INPUT_FF_SQUARE
#define INPUT_FF_WAVEFORM_MAX INPUT_FF_CUSTOM
#define INPUT_FF_GAIN 0x60
#define INPUT_FF_AUTOCENTER 0x61

// A force-feedback effect: its type, id (-1 asks for a new one), direction (an angle,
// 0xffff for 360 degrees), trigger, replay timing in milliseconds and the type's parameters.
struct ff_envelope {
    __u16 attack_length;
    __u16 attack_level;
    __u16 fade_length;
    __u16 fade_level;
};
struct ff_trigger {
    __u16 button;
    __u16 interval;
};
struct ff_replay {
    __u16 length;
    __u16 delay;
};
struct ff_constant_effect {
    __s16 level;
    struct ff_envelope envelope;
};
struct ff_ramp_effect {
    __s16 start_level;
    __s16 end_level;
    struct ff_envelope envelope;
};
struct ff_condition_effect {
    __u16 right_saturation;
    __u16 left_saturation;
    __s16 right_coeff;
    __s16 left_coeff;
    __u16 deadband;
    __s16 center;
};
struct ff_periodic_effect {
    __u16 waveform;
    __u16 period;
    __s16 magnitude;
    __s16 offset;
    __u16 phase;
    struct ff_envelope envelope;
    __u32 custom_len;
    __u32 custom_data;
};
struct ff_rumble_effect {
    __u16 strong_magnitude;
    __u16 weak_magnitude;
};
struct ff_effect {
    __u16 type;
    __s16 id;
    __u16 direction;
    struct ff_trigger trigger;
    struct ff_replay replay;
    union {
        struct ff_constant_effect constant;
        struct ff_ramp_effect ramp;
        struct ff_periodic_effect periodic;
        struct ff_condition_effect condition[2];
        struct ff_rumble_effect rumble;
    } u;
};

// The event device's protocol version.
#define EVDEV_VERSION 0x00010001

// Ioctls of the event devices (type byte 'E').  The variable-length ones take the caller's
// buffer size len.
#define EVDEV_GET_VERSION _IOR('E', 0x01, int)
#define EVDEV_GET_ID _IOR('E', 0x02, struct input_id_record)
#define EVDEV_GET_REPEAT _IOR('E', 0x03, unsigned int[2])
#define EVDEV_SET_REPEAT _IOW('E', 0x03, unsigned int[2])
#define EVDEV_GET_KEYCODE _IOR('E', 0x04, unsigned int[2])
#define EVDEV_GET_KEYCODE_ENTRY _IOR('E', 0x04, struct keymap_entry)
#define EVDEV_SET_KEYCODE _IOW('E', 0x04, unsigned int[2])
#define EVDEV_SET_KEYCODE_ENTRY _IOW('E', 0x04, struct keymap_entry)
#define EVDEV_GET_NAME(len) _IOC(_IOC_READ, 'E', 0x06, len)
#define EVDEV_GET_PHYS(len) _IOC(_IOC_READ, 'E', 0x07, len)
#define EVDEV_GET_UNIQ(len) _IOC(_IOC_READ, 'E', 0x08, len)
#define EVDEV_GET_PROPS(len) _IOC(_IOC_READ, 'E', 0x09, len)
#define EVDEV_GET_MT_SLOTS(len) _IOC(_IOC_READ, 'E', 0x0a, len)
#define EVDEV_GET_KEY_STATE(len) _IOC(_IOC_READ, 'E', 0x18, len)
#define EVDEV_GET_LED_STATE(len) _IOC(_IOC_READ, 'E', 0x19, len)
#define EVDEV_GET_SOUND_STATE(len) _IOC(_IOC_READ, 'E', 0x1a, len)
#define EVDEV_GET_SWITCH_STATE(len) _IOC(_IOC_READ, 'E', 0x1b, len)
#define EVDEV_GET_BITS(type, len) _IOC(_IOC_READ, 'E', 0x20 + (type), len)
#define EVDEV_GET_ABS(axis) _IOR('E', 0x40 + (axis), struct axis_info)
#define EVDEV_SET_ABS(axis) _IOW('E', 0xc0 + (axis), struct axis_info)
#define EVDEV_FF_UPLOAD _IOC(_IOC_WRITE, 'E', 0x80, INPUT_FF_EFFECT_SIZE)
#define EVDEV_FF_ERASE _IOW('E', 0x81, int)
#define EVDEV_FF_EFFECTS _IOR('E', 0x84, int)
#define EVDEV_GRAB _IOW('E', 0x90, int)
#define EVDEV_REVOKE _IOW('E', 0x91, int)
#define EVDEV_GET_MASK _IOR('E', 0x92, struct input_mask_record)
#define EVDEV_SET_MASK _IOW('E', 0x93, struct input_mask_record)
#define EVDEV_SET_CLOCK _IOW('E', 0xa0, int)

// The clocks a reader may choose: wall clock, monotonic and boot time.
#define EVDEV_CLOCK_REALTIME 0
#define EVDEV_CLOCK_MONOTONIC 1
#define EVDEV_CLOCK_BOOTTIME 7

#ifdef __cplusplus
static_assert(sizeof(struct input_event_record) == 16);
static_assert(sizeof(struct axis_info) == 24);
static_assert(sizeof(struct keymap_entry) == 40);
static_assert(sizeof(struct input_mask_record) == 16);
static_assert(EVDEV_GET_VERSION == 0x40044501 && EVDEV_GET_ID == 0x40084502);
static_assert(EVDEV_GET_REPEAT == 0x40084503 && EVDEV_SET_REPEAT == 0x80084503);
static_assert(EVDEV_GET_KEYCODE == 0x40084504 && EVDEV_SET_KEYCODE == 0x80084504);
static_assert(EVDEV_GET_KEYCODE_ENTRY == 0x40284504 && EVDEV_SET_KEYCODE_ENTRY == 0x80284504);
static_assert(EVDEV_FF_ERASE == 0x80044581 && EVDEV_FF_EFFECTS == 0x40044584);
static_assert(EVDEV_FF_UPLOAD == 0x802c4580);
static_assert(sizeof(struct ff_effect) == INPUT_FF_EFFECT_SIZE && __builtin_offsetof(struct ff_effect, u) == 16);
static_assert(EVDEV_GRAB == 0x80044590 && EVDEV_REVOKE == 0x80044591);
static_assert(EVDEV_GET_MASK == 0x40104592 && EVDEV_SET_MASK == 0x80104593);
static_assert(EVDEV_SET_CLOCK == 0x800445a0);
static_assert(EVDEV_GET_NAME(0) == 0x40004506 && EVDEV_GET_BITS(0, 0) == 0x40004520);
static_assert(EVDEV_GET_ABS(0) == 0x40184540 && EVDEV_SET_ABS(0) == 0x801845c0);
#endif
