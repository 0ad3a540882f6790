// The records read back from a socket's error queue: the extended error that comes with every
// queued notification, its origins, and the timestamp types of transmit timestamps.
#pragma once

#include <uapi/vorel/types.h>

struct sock_extended_err {
    __u32 ee_errno;
    __u8 ee_origin;
    __u8 ee_type;
    __u8 ee_code;
    __u8 ee_pad;
    __u32 ee_info;
    __u32 ee_data;
};

#define SO_EE_ORIGIN_NONE 0
#define SO_EE_ORIGIN_LOCAL 1
#define SO_EE_ORIGIN_ICMP 2
#define SO_EE_ORIGIN_ICMP6 3
#define SO_EE_ORIGIN_TIMESTAMPING 4
#define SO_EE_ORIGIN_TXSTATUS SO_EE_ORIGIN_TIMESTAMPING
#define SO_EE_ORIGIN_ZEROCOPY 5

// Zero-copy completion: the data of the sends covered was copied after all.
#define SO_EE_CODE_ZEROCOPY_COPIED 1

// Transmit timestamp types (ee_info of a timestamp notification).
#define SCM_TSTAMP_SND 0
#define SCM_TSTAMP_SCHED 1
#define SCM_TSTAMP_ACK 2
#define SCM_TSTAMP_COMPLETION 3
