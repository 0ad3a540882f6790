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
#define SO_TYPE 3
#define SO_ERROR 4
#define SO_PROTOCOL 38
#define SO_DOMAIN 39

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
