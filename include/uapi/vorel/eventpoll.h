// epoll for programs: the control operations, the input flags of an event mask, the create flag,
// the event record of epoll_ctl and the wait calls, and the busy-poll parameter record with its
// two ioctls.  The event bits themselves are poll's (uapi/vorel/poll.h).
#pragma once

#include <uapi/vorel/ioctl.h>
#include <uapi/vorel/types.h>

// epoll_ctl operations.
#define EP_CTL_ADD 1
#define EP_CTL_DEL 2
#define EP_CTL_MOD 3

// Input flags of an item's event mask (the top four bits are the private ones).
#define EP_EXCLUSIVE_WAKE 0x10000000u
#define EP_WAKE_LOCK 0x20000000u
#define EP_ONE_SHOT 0x40000000u
#define EP_EDGE_TRIGGERED 0x80000000u

// epoll_create1's only flag: the close-on-exec open flag.
#define EP_CLOEXEC 0x80000

// One event: the event bits, 4 bytes that are neither read nor written, and the caller's data
// word, returned unchanged.
struct epoll_event_record {
    __u32 events;
    __u32 pad;
    __u64 data;
};

// The busy-poll parameters of an instance: the time in microseconds (at most 2^31 - 1), the
// budget (0: the default of 8), prefer-busy-poll (0 or 1) and a padding byte that must be 0.
struct epoll_params_record {
    __u32 busy_poll_usecs;
    __u16 busy_poll_budget;
    __u8 prefer_busy_poll;
    __u8 pad;
};

#define EP_IOC_SET_PARAMS _IOW(0x8a, 0x01, struct epoll_params_record)
#define EP_IOC_GET_PARAMS _IOR(0x8a, 0x02, struct epoll_params_record)

#ifdef __cplusplus
static_assert(sizeof(struct epoll_event_record) == 16);
static_assert(__builtin_offsetof(struct epoll_event_record, data) == 8);
static_assert(sizeof(struct epoll_params_record) == 8);
static_assert(__builtin_offsetof(struct epoll_params_record, busy_poll_budget) == 4);
static_assert(__builtin_offsetof(struct epoll_params_record, prefer_busy_poll) == 6);
static_assert(__builtin_offsetof(struct epoll_params_record, pad) == 7);
static_assert(EP_IOC_SET_PARAMS == 0x80088a01u && EP_IOC_GET_PARAMS == 0x40088a02u);
#endif
