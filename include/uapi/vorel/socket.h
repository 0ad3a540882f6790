// Sockets for programs: address families, socket types and descriptor flags, message flags,
// the socketcall numbers, the generic address and message-header records (32-bit layout) and
// the socket ioctl commands.
#pragma once

#include <uapi/vorel/types.h>

// Address (and protocol) families; 46 of them (0 to 45).
#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_LOCAL 1
#define AF_INET 2
#define AF_INET6 10
#define AF_NETLINK 16
#define AF_PACKET 17
#define AF_RDS 21
#define AF_BLUETOOTH 31
#define AF_PHONET 35
#define AF_MAX 46
#define PF_UNSPEC AF_UNSPEC
#define PF_UNIX AF_UNIX
#define PF_INET AF_INET
#define PF_INET6 AF_INET6
#define PF_NETLINK AF_NETLINK
#define PF_PACKET AF_PACKET
#define PF_MAX AF_MAX

// Socket types (the low four bits of socket()'s type) and the descriptor flags above them.
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define SOCK_RDM 4
#define SOCK_SEQPACKET 5
#define SOCK_DCCP 6
#define SOCK_PACKET 10
#define SOCK_MAX (SOCK_PACKET + 1)
#define SOCK_TYPE_MASK 0xf
#define SOCK_NONBLOCK 0x800
#define SOCK_CLOEXEC 0x80000

// Message flags.
#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4
#define MSG_CTRUNC 0x8
#define MSG_PROBE 0x10
#define MSG_TRUNC 0x20
#define MSG_DONTWAIT 0x40
#define MSG_EOR 0x80
#define MSG_WAITALL 0x100
#define MSG_FIN 0x200
#define MSG_SYN 0x400
#define MSG_CONFIRM 0x800
#define MSG_RST 0x1000
#define MSG_ERRQUEUE 0x2000
#define MSG_NOSIGNAL 0x4000
#define MSG_MORE 0x8000
#define MSG_WAITFORONE 0x10000
#define MSG_BATCH 0x40000
#define MSG_ZEROCOPY 0x4000000
#define MSG_FASTOPEN 0x20000000
#define MSG_CMSG_CLOEXEC 0x40000000

#define SOL_SOCKET 1

// Options of level SOL_SOCKET (the numbers of this platform: 16 to 21 differ from others).
#define SO_DEBUG 1
#define SO_REUSEADDR 2
#define SO_TYPE 3
#define SO_ERROR 4
#define SO_DONTROUTE 5
#define SO_BROADCAST 6
#define SO_SNDBUF 7
#define SO_RCVBUF 8
#define SO_KEEPALIVE 9
#define SO_OOBINLINE 10
#define SO_NO_CHECK 11
#define SO_PRIORITY 12
#define SO_LINGER 13
#define SO_BSDCOMPAT 14
#define SO_REUSEPORT 15
#define SO_RCVLOWAT 16
#define SO_SNDLOWAT 17
#define SO_RCVTIMEO_OLD 18
#define SO_SNDTIMEO_OLD 19
#define SO_PASSCRED 20
#define SO_PEERCRED 21
#define SO_BINDTODEVICE 25
#define SO_ATTACH_FILTER 26
#define SO_GET_FILTER SO_ATTACH_FILTER
#define SO_DETACH_FILTER 27
#define SO_PEERNAME 28
#define SO_TIMESTAMP_OLD 29
#define SO_ACCEPTCONN 30
#define SO_PEERSEC 31
#define SO_SNDBUFFORCE 32
#define SO_RCVBUFFORCE 33
#define SO_PASSSEC 34
#define SO_TIMESTAMPNS_OLD 35
#define SO_MARK 36
#define SO_TIMESTAMPING_OLD 37
#define SO_PROTOCOL 38
#define SO_DOMAIN 39
#define SO_RXQ_OVFL 40
#define SO_WIFI_STATUS 41
#define SO_PEEK_OFF 42
#define SO_NOFCS 43
#define SO_LOCK_FILTER 44
#define SO_SELECT_ERR_QUEUE 45
#define SO_BUSY_POLL 46
#define SO_MAX_PACING_RATE 47
#define SO_BPF_EXTENSIONS 48
#define SO_INCOMING_CPU 49
#define SO_ATTACH_BPF 50
#define SO_ATTACH_REUSEPORT_CBPF 51
#define SO_ATTACH_REUSEPORT_EBPF 52
#define SO_CNX_ADVICE 53
#define SO_MEMINFO 55
#define SO_INCOMING_NAPI_ID 56
#define SO_COOKIE 57
#define SO_PEERGROUPS 59
#define SO_ZEROCOPY 60
#define SO_TXTIME 61
#define SO_BINDTOIFINDEX 62
#define SO_TIMESTAMP_NEW 63
#define SO_TIMESTAMPNS_NEW 64
#define SO_TIMESTAMPING_NEW 65
#define SO_RCVTIMEO_NEW 66
#define SO_SNDTIMEO_NEW 67
#define SO_DETACH_REUSEPORT_BPF 68
#define SO_PREFER_BUSY_POLL 69
#define SO_BUSY_POLL_BUDGET 70
#define SO_NETNS_COOKIE 71
#define SO_BUF_LOCK 72
#define SO_RESERVE_MEM 73
#define SO_TXREHASH 74
#define SO_RCVMARK 75
#define SO_PASSPIDFD 76
#define SO_PEERPIDFD 77
#define SO_RCVPRIORITY 82
#define SO_PASSRIGHTS 83

// Socket-level control messages.
#define SCM_RIGHTS 1
#define SCM_CREDENTIALS 2
#define SCM_PIDFD 4
#define SCM_TXTIME SO_TXTIME
#define SCM_DEVMEM_DMABUF 79
#define SCM_TS_OPT_ID 81

// Timestamping flags (SO_TIMESTAMPING values and the per-message transmit flags).
#define SOF_TIMESTAMPING_TX_HARDWARE 0x1
#define SOF_TIMESTAMPING_TX_SOFTWARE 0x2
#define SOF_TIMESTAMPING_RX_HARDWARE 0x4
#define SOF_TIMESTAMPING_RX_SOFTWARE 0x8
#define SOF_TIMESTAMPING_SOFTWARE 0x10
#define SOF_TIMESTAMPING_SYS_HARDWARE 0x20
#define SOF_TIMESTAMPING_RAW_HARDWARE 0x40
#define SOF_TIMESTAMPING_OPT_ID 0x80
#define SOF_TIMESTAMPING_TX_SCHED 0x100
#define SOF_TIMESTAMPING_TX_ACK 0x200
#define SOF_TIMESTAMPING_OPT_CMSG 0x400
#define SOF_TIMESTAMPING_OPT_TSONLY 0x800
#define SOF_TIMESTAMPING_OPT_STATS 0x1000
#define SOF_TIMESTAMPING_OPT_PKTINFO 0x2000
#define SOF_TIMESTAMPING_OPT_TX_SWHW 0x4000
#define SOF_TIMESTAMPING_BIND_PHC 0x8000
#define SOF_TIMESTAMPING_OPT_ID_TCP 0x10000
#define SOF_TIMESTAMPING_OPT_RX_FILTER 0x20000
#define SOF_TIMESTAMPING_TX_COMPLETION 0x40000
#define SOF_TIMESTAMPING_MASK 0x7ffff
#define SOF_TIMESTAMPING_TX_RECORD_MASK 0x40303

// SO_LINGER's value.
struct linger {
    int l_onoff;
    int l_linger; // seconds
};

// The time-out values: the old layout (32-bit fields) and the new one (64-bit fields).
struct sock_timeval_old {
    __s32 tv_sec;
    __s32 tv_usec;
};
struct __kernel_sock_timeval {
    __s64 tv_sec;
    __s64 tv_usec;
};

// SO_TIMESTAMPING's full value.
struct so_timestamping {
    int flags;
    int bind_phc;
};

// SO_TXTIME's value.
struct sock_txtime {
    __u32 clockid;
    __u32 flags;
};
#define SOF_TXTIME_DEADLINE_MODE 0x1
#define SOF_TXTIME_REPORT_ERRORS 0x2

// SO_PEERCRED's value and SCM_CREDENTIALS' data.
struct ucred {
    __u32 pid;
    __u32 uid;
    __u32 gid;
};

// socketcall(call, args): the call numbers.
#define SYS_SOCKET 1
#define SYS_BIND 2
#define SYS_CONNECT 3
#define SYS_LISTEN 4
#define SYS_ACCEPT 5
#define SYS_GETSOCKNAME 6
#define SYS_GETPEERNAME 7
#define SYS_SOCKETPAIR 8
#define SYS_SEND 9
#define SYS_RECV 10
#define SYS_SENDTO 11
#define SYS_RECVFROM 12
#define SYS_SHUTDOWN 13
#define SYS_SETSOCKOPT 14
#define SYS_GETSOCKOPT 15
#define SYS_SENDMSG 16
#define SYS_RECVMSG 17
#define SYS_ACCEPT4 18
#define SYS_RECVMMSG 19
#define SYS_SENDMMSG 20

// Socket ioctl commands.
#define FIOSETOWN 0x8901
#define SIOCSPGRP 0x8902
#define FIOGETOWN 0x8903
#define SIOCGPGRP 0x8904
#define SIOCGSTAMP_OLD 0x8906
#define SIOCGSTAMPNS_OLD 0x8907
#define SIOCGIFCONF 0x8912
#define SIOCGIFBR 0x8940
#define SIOCSIFBR 0x8941
#define SIOCGSKNS 0x894C
#define SIOCGIFVLAN 0x8982
#define SIOCSIFVLAN 0x8983
#define SIOCBRADDBR 0x89a0
#define SIOCBRDELBR 0x89a1
#define SIOCBRADDIF 0x89a2
#define SIOCBRDELIF 0x89a3
#define SIOCDEVPRIVATE 0x89F0
#define SIOCGSTAMP_NEW 0x40108906
#define SIOCGSTAMPNS_NEW 0x40108907

// The largest address any family uses, in bytes.
#define SOCKADDR_STORAGE_SIZE 128

struct sockaddr {
    __u16 sa_family;
    char sa_data[14];
};

// The message header of sendmsg and recvmsg (msg_iov points at an array of iovec records).
struct user_msghdr {
    void *msg_name;
    int msg_namelen;
    void *msg_iov;
    __u32 msg_iovlen;
    void *msg_control;
    __u32 msg_controllen;
    unsigned int msg_flags;
};

// One entry of sendmmsg and recvmmsg: the header and the byte count of that message.
struct mmsghdr {
    struct user_msghdr msg_hdr;
    unsigned int msg_len;
};

// A control message's header; its data follows, aligned to 4 bytes.
struct cmsghdr {
    __u32 cmsg_len;
    int cmsg_level;
    int cmsg_type;
};
#define CMSG_ALIGN(len) (((len) + sizeof(long) - 1) & ~(sizeof(long) - 1))
#define CMSG_DATA(cmsg) ((unsigned char *)(cmsg) + CMSG_ALIGN(sizeof(struct cmsghdr)))
#define CMSG_SPACE(len) (CMSG_ALIGN(sizeof(struct cmsghdr)) + CMSG_ALIGN(len))
#define CMSG_LEN(len) (CMSG_ALIGN(sizeof(struct cmsghdr)) + (len))
