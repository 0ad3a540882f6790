// IPv4 socket options of level 0, their records and the IPv4 control-message records, for
// programs and the kernel alike.  Addresses are in network byte order.
#pragma once

#include <uapi/vorel/types.h>

#define IP_TOS 1
#define IP_TTL 2
#define IP_HDRINCL 3
#define IP_OPTIONS 4
#define IP_ROUTER_ALERT 5
#define IP_RECVOPTS 6
#define IP_RETOPTS 7
#define IP_PKTINFO 8
#define IP_PKTOPTIONS 9
#define IP_MTU_DISCOVER 10
#define IP_RECVERR 11
#define IP_RECVTTL 12
#define IP_RECVTOS 13
#define IP_MTU 14
#define IP_FREEBIND 15
#define IP_IPSEC_POLICY 16
#define IP_XFRM_POLICY 17
#define IP_PASSSEC 18
#define IP_TRANSPARENT 19
#define IP_ORIGDSTADDR 20
#define IP_RECVORIGDSTADDR IP_ORIGDSTADDR
#define IP_MINTTL 21
#define IP_NODEFRAG 22
#define IP_CHECKSUM 23
#define IP_BIND_ADDRESS_NO_PORT 24
#define IP_RECVFRAGSIZE 25
#define IP_RECVERR_RFC4884 26
#define IP_MULTICAST_IF 32
#define IP_MULTICAST_TTL 33
#define IP_MULTICAST_LOOP 34
#define IP_ADD_MEMBERSHIP 35
#define IP_DROP_MEMBERSHIP 36
#define IP_UNBLOCK_SOURCE 37
#define IP_BLOCK_SOURCE 38
#define IP_ADD_SOURCE_MEMBERSHIP 39
#define IP_DROP_SOURCE_MEMBERSHIP 40
#define IP_MSFILTER 41
#define MCAST_JOIN_GROUP 42
#define MCAST_BLOCK_SOURCE 43
#define MCAST_UNBLOCK_SOURCE 44
#define MCAST_LEAVE_GROUP 45
#define MCAST_JOIN_SOURCE_GROUP 46
#define MCAST_LEAVE_SOURCE_GROUP 47
#define MCAST_MSFILTER 48
#define IP_MULTICAST_ALL 49
#define IP_UNICAST_IF 50
#define IP_LOCAL_PORT_RANGE 51
#define IP_PROTOCOL 52

// Control-message types of level 0 beyond the option numbers above.
#define IP_RECVRETOPTS IP_RETOPTS
#define IP_CMSG_ERRQUEUE 11

#define MCAST_EXCLUDE 0
#define MCAST_INCLUDE 1

// Path-MTU discovery modes.
#define IP_PMTUDISC_DONT 0
#define IP_PMTUDISC_WANT 1
#define IP_PMTUDISC_DO 2
#define IP_PMTUDISC_PROBE 3
#define IP_PMTUDISC_INTERFACE 4
#define IP_PMTUDISC_OMIT 5

// Membership request (the 8-byte form lacks the index).
struct ip_mreqn {
    __u32 imr_multiaddr;
    __u32 imr_address;
    __s32 imr_ifindex;
};

// Source request.
struct ip_mreq_source {
    __u32 imr_multiaddr;
    __u32 imr_interface;
    __u32 imr_sourceaddr;
};

// IPv4 source filter: imsf_numsrc addresses follow the header.
struct ip_msfilter {
    __u32 imsf_multiaddr;
    __u32 imsf_interface;
    __u32 imsf_fmode;
    __u32 imsf_numsrc;
    __u32 imsf_slist_flex[];
};
#define IP_MSFILTER_SIZE(numsrc) (16 + 4 * (numsrc))

// The 128-byte address storage of the group records.
struct mc_sockaddr_storage {
    __u16 ss_family;
    __u8 ss_data[126];
} __attribute__((aligned(4)));

// Group request and group-source request (the 4-byte index, then 4-aligned storages).
struct group_req {
    __u32 gr_interface;
    struct mc_sockaddr_storage gr_group;
};
struct group_source_req {
    __u32 gsr_interface;
    struct mc_sockaddr_storage gsr_group;
    struct mc_sockaddr_storage gsr_source;
};
// Group filter: gf_numsrc storages follow from byte 140.
struct group_filter {
    __u32 gf_interface;
    struct mc_sockaddr_storage gf_group;
    __u32 gf_fmode;
    __u32 gf_numsrc;
    struct mc_sockaddr_storage gf_slist_flex[];
};
#define GROUP_FILTER_SIZE(numsrc) (140 + 128 * (numsrc))

// Packet information (control message 8, and the send form).
struct in_pktinfo {
    __s32 ipi_ifindex;
    __u32 ipi_spec_dst;
    __u32 ipi_addr;
};
