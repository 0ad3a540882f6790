// File-change notification for programs: the mask bits of inotify_add_watch and of the event
// records read from an instance, the instance flags, the record layout, and the argument bits
// of fcntl's F_DIR_NOTIFY.
#pragma once

#include <uapi/vorel/types.h>

// Events (watched and reported).
#define INOTIFY_ACCESS 0x1
#define INOTIFY_MODIFY 0x2
#define INOTIFY_ATTRIB 0x4
#define INOTIFY_CLOSE_WRITE 0x8
#define INOTIFY_CLOSE_NOWRITE 0x10
#define INOTIFY_OPEN 0x20
#define INOTIFY_MOVED_FROM 0x40
#define INOTIFY_MOVED_TO 0x80
#define INOTIFY_CREATE 0x100
#define INOTIFY_DELETE 0x200
#define INOTIFY_DELETE_SELF 0x400
#define INOTIFY_MOVE_SELF 0x800
#define INOTIFY_ALL_EVENTS 0xfff

// Reported only.
#define INOTIFY_UNMOUNT 0x2000
#define INOTIFY_Q_OVERFLOW 0x4000
#define INOTIFY_IGNORED 0x8000
#define INOTIFY_ISDIR 0x40000000

// Add-watch flags.
#define INOTIFY_ONLYDIR 0x1000000
#define INOTIFY_DONT_FOLLOW 0x2000000
#define INOTIFY_EXCL_UNLINK 0x4000000
#define INOTIFY_MASK_CREATE 0x10000000
#define INOTIFY_MASK_ADD 0x20000000
#define INOTIFY_ONESHOT 0x80000000

// Every bit inotify_add_watch accepts, and every bit a record may carry.
#define INOTIFY_VALID_BITS 0xf700efffU
#define INOTIFY_REPORTED_BITS 0x4000efffU

// inotify_init1 flags: non-blocking reads, close on exec.
#define INOTIFY_NONBLOCK 0x800
#define INOTIFY_CLOEXEC 0x80000

// The ioctl that stores the bytes of the queued records as an int.
#define INOTIFY_IOC_QUEUED_BYTES 0x4004667fU

// One record: 16 bytes, then len bytes of NUL-terminated, zero-padded name (len is 0 or a
// multiple of 16).
struct inotify_event_record {
    __s32 wd; // -1 for the overflow record
    __u32 mask;
    __u32 cookie;
    __u32 len;
};

// fcntl(fd, F_DIR_NOTIFY, arg) argument bits.
#define DNOTIFY_ACCESS 0x1
#define DNOTIFY_MODIFY 0x2
#define DNOTIFY_CREATE 0x4
#define DNOTIFY_DELETE 0x8
#define DNOTIFY_RENAME 0x10
#define DNOTIFY_ATTRIB 0x20
#define DNOTIFY_MULTISHOT 0x80000000U
