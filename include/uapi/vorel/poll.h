// poll's descriptor record and the event bits of poll and select.
#pragma once

#include <uapi/vorel/types.h>

#define POLLIN 0x1
#define POLLPRI 0x2
#define POLLOUT 0x4
#define POLLERR 0x8
#define POLLHUP 0x10
#define POLLNVAL 0x20
#define POLLRDNORM 0x40
#define POLLRDBAND 0x80
#define POLLWRNORM 0x100
#define POLLWRBAND 0x200
#define POLLMSG 0x400
#define POLLRDHUP 0x2000

struct pollfd {
    __s32 fd;
    __s16 events;  // requested
    __s16 revents; // returned
};

// select's descriptor sets are arrays of 32-bit words: descriptor n is bit n % 32 of word n / 32.

// The sixth argument of pselect6 points to this: the user address of a signal mask (0: none)
// and the mask's size.
struct sigset_argpack {
    __u32 p;
    __u32 size;
};

#ifdef __cplusplus
static_assert(sizeof(struct pollfd) == 8);
static_assert(sizeof(struct sigset_argpack) == 8);
#endif
