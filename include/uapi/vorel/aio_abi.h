// Native asynchronous I/O for programs: the request record io_submit reads, the event record of
// the completion ring and of io_getevents, and the ring's header.  The context handle io_setup
// stores is the address at which the ring is mapped; the header is followed by nr event slots,
// head == tail meaning empty, and a program may consume events itself by advancing head.
#pragma once

#include <uapi/vorel/types.h>

// Request opcodes.
#define AIO_OP_PREAD 0
#define AIO_OP_PWRITE 1
#define AIO_OP_FSYNC 2
#define AIO_OP_FDSYNC 3
#define AIO_OP_POLL 5
#define AIO_OP_PREADV 7
#define AIO_OP_PWRITEV 8

// Request flags: signal the eventfd resfd at completion; use reqprio as the I/O priority.
#define AIO_FLAG_RESFD 0x1
#define AIO_FLAG_IOPRIO 0x2

#define AIO_RING_MAGIC 0xa10a10a1u
#define AIO_RING_COMPAT_FEATURES 1u
#define AIO_RING_INCOMPAT_FEATURES 0u

// One completion: the request's data, the user address of its record, the result (bytes,
// poll mask or a negative error) and 0.
struct aio_event_record {
    __u64 data;
    __u64 obj;
    __s64 res;
    __s64 res2;
};

// Page 0 of the ring, one event slot long.
struct aio_ring_header {
    __u32 id;   // index of the context in its process's table
    __u32 nr;   // event slots
    __u32 head; // next slot the consumer reads
    __u32 tail; // next slot the kernel fills
    __u32 magic;
    __u32 compat_features;
    __u32 incompat_features;
    __u32 header_length;
};

// One request.  The kernel writes only key (0 at submission); reserved must be 0; the high
// words of buf and nbytes must be 0 on this 32-bit processor.
struct aio_iocb_record {
    __u64 data;
    __u32 rw_flags;
    __u32 key;
    __u16 opcode;
    __s16 reqprio;
    __u32 fd;
    __u64 buf;    // buffer, iovec array or poll events
    __u64 nbytes; // byte count or iovec entries
    __s64 offset;
    __u64 reserved;
    __u32 flags;
    __u32 resfd;
};

// io_pgetevents' signal argument.
struct aio_sigset_record {
    __u32 sigmask;
    __u32 sigsetsize;
};

#ifdef __cplusplus
static_assert(sizeof(struct aio_event_record) == 32);
static_assert(__builtin_offsetof(struct aio_event_record, obj) == 8);
static_assert(__builtin_offsetof(struct aio_event_record, res) == 16);
static_assert(__builtin_offsetof(struct aio_event_record, res2) == 24);
static_assert(sizeof(struct aio_ring_header) == 32);
static_assert(__builtin_offsetof(struct aio_ring_header, head) == 8);
static_assert(__builtin_offsetof(struct aio_ring_header, tail) == 12);
static_assert(__builtin_offsetof(struct aio_ring_header, magic) == 16);
static_assert(__builtin_offsetof(struct aio_ring_header, header_length) == 28);
static_assert(sizeof(struct aio_iocb_record) == 64);
static_assert(__builtin_offsetof(struct aio_iocb_record, rw_flags) == 8);
static_assert(__builtin_offsetof(struct aio_iocb_record, key) == 12);
static_assert(__builtin_offsetof(struct aio_iocb_record, opcode) == 16);
static_assert(__builtin_offsetof(struct aio_iocb_record, reqprio) == 18);
static_assert(__builtin_offsetof(struct aio_iocb_record, fd) == 20);
static_assert(__builtin_offsetof(struct aio_iocb_record, buf) == 24);
static_assert(__builtin_offsetof(struct aio_iocb_record, nbytes) == 32);
static_assert(__builtin_offsetof(struct aio_iocb_record, offset) == 40);
static_assert(__builtin_offsetof(struct aio_iocb_record, reserved) == 48);
static_assert(__builtin_offsetof(struct aio_iocb_record, flags) == 56);
static_assert(__builtin_offsetof(struct aio_iocb_record, resfd) == 60);
static_assert(sizeof(struct aio_sigset_record) == 8);
#endif
