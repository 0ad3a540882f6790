// signalfd for programs: the flags of signalfd4 and the 128-byte record a read returns for each
// signal (big-endian; the fields a signal's kind does not fill are 0).
#pragma once

#include <uapi/vorel/types.h>

#define SIGFD_NONBLOCK 0x800
#define SIGFD_CLOEXEC 0x80000

struct signalfd_siginfo_record {
    __u32 ssi_signo;
    __s32 ssi_errno;
    __s32 ssi_code;
    __u32 ssi_pid;
    __u32 ssi_uid;
    __s32 ssi_fd;      // poll signals
    __u32 ssi_tid;     // timer id
    __u32 ssi_band;    // poll signals
    __u32 ssi_overrun; // timer overrun count
    __u32 ssi_trapno;
    __s32 ssi_status; // child signals
    __s32 ssi_int;
    __u64 ssi_ptr;   // sign-extended from 32 bits, as are the 64-bit fields below
    __u64 ssi_utime; // child's user time
    __u64 ssi_stime; // child's system time
    __u64 ssi_addr;  // fault address
    __u16 ssi_addr_lsb;
    __u16 pad2;
    __s32 ssi_syscall;
    __u64 ssi_call_addr;
    __u32 ssi_arch;
    __u8 pad[28];
};

#ifdef __cplusplus
static_assert(sizeof(struct signalfd_siginfo_record) == 128);
static_assert(__builtin_offsetof(struct signalfd_siginfo_record, ssi_errno) == 4);
static_assert(__builtin_offsetof(struct signalfd_siginfo_record, ssi_code) == 8);
static_assert(__builtin_offsetof(struct signalfd_siginfo_record, ssi_pid) == 12);
static_assert(__builtin_offsetof(struct signalfd_siginfo_record, ssi_uid) == 16);
static_assert(__builtin_offsetof(struct signalfd_siginfo_record, ssi_fd) == 20);
static_assert(__builtin_offsetof(struct signalfd_siginfo_record, ssi_tid) == 24);
static_assert(__builtin_offsetof(struct signalfd_siginfo_record, ssi_band) == 28);
static_assert(__builtin_offsetof(struct signalfd_siginfo_record, ssi_overrun) == 32);
static_assert(__builtin_offsetof(struct signalfd_siginfo_record, ssi_trapno) == 36);
static_assert(__builtin_offsetof(struct signalfd_siginfo_record, ssi_status) == 40);
static_assert(__builtin_offsetof(struct signalfd_siginfo_record, ssi_int) == 44);
static_assert(__builtin_offsetof(struct signalfd_siginfo_record, ssi_ptr) == 48);
static_assert(__builtin_offsetof(struct signalfd_siginfo_record, ssi_utime) == 56);
static_assert(__builtin_offsetof(struct signalfd_siginfo_record, ssi_stime) == 64);
static_assert(__builtin_offsetof(struct signalfd_siginfo_record, ssi_addr) == 72);
static_assert(__builtin_offsetof(struct signalfd_siginfo_record, ssi_addr_lsb) == 80);
static_assert(__builtin_offsetof(struct signalfd_siginfo_record, ssi_syscall) == 84);
static_assert(__builtin_offsetof(struct signalfd_siginfo_record, ssi_call_addr) == 88);
static_assert(__builtin_offsetof(struct signalfd_siginfo_record, ssi_arch) == 96);
static_assert(__builtin_offsetof(struct signalfd_siginfo_record, pad) == 100);
#endif
