// IPv4 routes over routing netlink for programs: the route message header and its attributes,
// route types, scopes, tables and protocols, the route and nexthop flags, the nexthop object
// messages and the payload of the FIB-lookup protocol (netlink protocol 10).
#pragma once

#include <uapi/vorel/types.h>

// The header after the netlink header of route messages (types 24-26).
struct rtmsg {
    unsigned char rtm_family;
    unsigned char rtm_dst_len;
    unsigned char rtm_src_len;
    unsigned char rtm_tos;
    unsigned char rtm_table;
    unsigned char rtm_protocol;
    unsigned char rtm_scope;
    unsigned char rtm_type;
    unsigned int rtm_flags;
};

// Route types.
#define RTN_UNSPEC 0
#define RTN_UNICAST 1
#define RTN_LOCAL 2
#define RTN_BROADCAST 3
#define RTN_ANYCAST 4
#define RTN_MULTICAST 5
#define RTN_BLACKHOLE 6
#define RTN_UNREACHABLE 7
#define RTN_PROHIBIT 8
#define RTN_THROW 9
#define RTN_NAT 10
#define RTN_XRESOLVE 11
#define RTN_MAX 11

// Scopes: a smaller value is a wider scope.
#define RT_SCOPE_UNIVERSE 0
#define RT_SCOPE_SITE 200
#define RT_SCOPE_LINK 253
#define RT_SCOPE_HOST 254
#define RT_SCOPE_NOWHERE 255

// Tables.
#define RT_TABLE_UNSPEC 0
#define RT_TABLE_COMPAT 252
#define RT_TABLE_DEFAULT 253
#define RT_TABLE_MAIN 254
#define RT_TABLE_LOCAL 255

// Route protocols (who installed a route).
#define RTPROT_UNSPEC 0
#define RTPROT_REDIRECT 1
#define RTPROT_KERNEL 2
#define RTPROT_BOOT 3
#define RTPROT_STATIC 4

// Route attributes.
#define RTA_UNSPEC 0
#define RTA_DST 1
#define RTA_SRC 2
#define RTA_IIF 3
#define RTA_OIF 4
#define RTA_GATEWAY 5
#define RTA_PRIORITY 6
#define RTA_PREFSRC 7
#define RTA_METRICS 8
#define RTA_MULTIPATH 9
#define RTA_PROTOINFO 10
#define RTA_FLOW 11
#define RTA_CACHEINFO 12
#define RTA_SESSION 13
#define RTA_MP_ALGO 14
#define RTA_TABLE 15
#define RTA_MARK 16
#define RTA_MFC_STATS 17
#define RTA_VIA 18
#define RTA_NEWDST 19
#define RTA_PREF 20
#define RTA_ENCAP_TYPE 21
#define RTA_ENCAP 22
#define RTA_EXPIRES 23
#define RTA_PAD 24
#define RTA_UID 25
#define RTA_TTL_PROPAGATE 26
#define RTA_IP_PROTO 27
#define RTA_SPORT 28
#define RTA_DPORT 29
#define RTA_NH_ID 30
#define RTA_MAX 31

// Route metrics (attributes of the RTA_METRICS nest; values 0-17).
enum {
    RTAX_UNSPEC = 0,
    RTAX_LOCK = 1,
    RTAX_MTU = 2,
    RTAX_WINDOW = 3,
    RTAX_RTT = 4,
    RTAX_RTTVAR = 5,
    RTAX_SSTHRESH = 6,
    RTAX_CWND = 7,
    RTAX_ADVMSS = 8,
    RTAX_REORDERING = 9,
    RTAX_HOPLIMIT = 10,
    RTAX_INITCWND = 11,
    RTAX_FEATURES = 12,
    RTAX_RTO_MIN = 13,
    RTAX_INITRWND = 14,
    RTAX_QUICKACK = 15,
    RTAX_CC_ALGO = 16,
    RTAX_FASTOPEN_NO_COOKIE = 17,
};

// Nexthop flags (the route header's flags carry them too).
#define RTNH_F_DEAD 0x01
#define RTNH_F_PERVASIVE 0x02
#define RTNH_F_ONLINK 0x04
#define RTNH_F_OFFLOAD 0x08
#define RTNH_F_LINKDOWN 0x10
#define RTNH_F_UNRESOLVED 0x20
#define RTNH_F_TRAP 0x40

// Route header flags.
#define RTM_F_NOTIFY 0x100
#define RTM_F_CLONED 0x200
#define RTM_F_EQUALIZE 0x400
#define RTM_F_PREFIX 0x800
#define RTM_F_LOOKUP_TABLE 0x1000
#define RTM_F_FIB_MATCH 0x2000
#define RTM_F_OFFLOAD 0x4000
#define RTM_F_TRAP 0x8000
#define RTM_F_OFFLOAD_FAILED 0x20000000

// One multipath nexthop record.
struct rtnexthop {
    unsigned short rtnh_len;
    unsigned char rtnh_flags;
    unsigned char rtnh_hops;
    int rtnh_ifindex;
};

// Multicast groups of IPv4 routes and nexthop objects.
#define RTNLGRP_IPV4_ROUTE 7
#define RTNLGRP_NEXTHOP 32

// The FIB-lookup protocol's request and answer (20 bytes).
struct fib_result_nl {
    unsigned int fl_addr; // network order
    unsigned int fl_mark;
    unsigned char fl_tos;
    unsigned char fl_scope;
    unsigned char tb_id_in;
    unsigned char tb_id;
    unsigned char prefixlen;
    unsigned char nh_sel;
    unsigned char type;
    unsigned char scope;
    int err;
};

// ---- nexthop objects (message types 104-106, 116, 118) ----------------------------------------

struct nhmsg {
    unsigned char nh_family;
    unsigned char nh_scope;
    unsigned char nh_protocol;
    unsigned char resvd;
    unsigned int nh_flags;
};

// A group member record.
struct nexthop_grp {
    unsigned int id;
    unsigned char weight;
    unsigned char weight_high;
    unsigned short resvd2;
};

#define NEXTHOP_GRP_TYPE_MPATH 0
#define NEXTHOP_GRP_TYPE_RES 1

#define NHA_UNSPEC 0
#define NHA_ID 1
#define NHA_GROUP 2
#define NHA_GROUP_TYPE 3
#define NHA_BLACKHOLE 4
#define NHA_OIF 5
#define NHA_GATEWAY 6
#define NHA_ENCAP_TYPE 7
#define NHA_ENCAP 8
#define NHA_GROUPS 9
#define NHA_MASTER 10
#define NHA_FDB 11
#define NHA_RES_GROUP 12
#define NHA_RES_BUCKET 13
#define NHA_OP_FLAGS 14
#define NHA_GROUP_STATS 15
#define NHA_HW_STATS_ENABLE 16
#define NHA_HW_STATS_USED 17
#define NHA_MAX 17

#define NHA_RES_GROUP_BUCKETS 1
#define NHA_RES_GROUP_IDLE_TIMER 2
#define NHA_RES_GROUP_UNBALANCED_TIMER 3
#define NHA_RES_GROUP_UNBALANCED_TIME 4
#define NHA_RES_GROUP_MAX 4

#define NHA_RES_BUCKET_INDEX 1
#define NHA_RES_BUCKET_IDLE_TIME 2
#define NHA_RES_BUCKET_NH_ID 3
#define NHA_RES_BUCKET_MAX 3

#define NHA_GROUP_STATS_ENTRY 1
#define NHA_GROUP_STATS_ENTRY_ID 1
#define NHA_GROUP_STATS_ENTRY_PACKETS 2
#define NHA_GROUP_STATS_ENTRY_PACKETS_HW 3

#define NHA_OP_FLAG_DUMP_STATS 0x1
#define NHA_OP_FLAG_DUMP_HW_STATS 0x2

#ifndef RTM_NEWNEXTHOPBUCKET
#define RTM_NEWNEXTHOPBUCKET 116
#define RTM_DELNEXTHOPBUCKET 117
#endif
