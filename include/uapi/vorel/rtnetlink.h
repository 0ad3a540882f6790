// Routing netlink for programs: the message types of protocol 0 (grouped in fours: new, delete,
// get, set), the one-byte family header, the namespace-id attributes and the multicast groups.
#pragma once

#include <uapi/vorel/types.h>

#define RTM_BASE 16
#define RTM_NEWLINK 16
#define RTM_DELLINK 17
#define RTM_GETLINK 18
#define RTM_SETLINK 19
#define RTM_NEWADDR 20
#define RTM_DELADDR 21
#define RTM_GETADDR 22
#define RTM_NEWROUTE 24
#define RTM_DELROUTE 25
#define RTM_GETROUTE 26
#define RTM_NEWNEIGH 28
#define RTM_DELNEIGH 29
#define RTM_GETNEIGH 30
#define RTM_GETMULTICAST 58
#define RTM_GETANYCAST 62
#define RTM_GETNEIGHTBL 66
#define RTM_SETNEIGHTBL 67
#define RTM_NEWADDRLABEL 72
#define RTM_DELADDRLABEL 73
#define RTM_GETADDRLABEL 74
#define RTM_GETNETCONF 82
#define RTM_NEWMDB 84
#define RTM_DELMDB 85
#define RTM_GETMDB 86
#define RTM_NEWNSID 88
#define RTM_DELNSID 89
#define RTM_GETNSID 90
#define RTM_NEWSTATS 92
#define RTM_GETSTATS 94
#define RTM_SETSTATS 95
#define RTM_NEWNEXTHOP 104
#define RTM_DELNEXTHOP 105
#define RTM_GETNEXTHOP 106
#define RTM_NEWLINKPROP 108
#define RTM_DELLINKPROP 109
#define RTM_GETNEXTHOPBUCKET 118
// The last type a request may carry.
#define RTM_MAX 123
#define RTM_NR_MSGTYPES (RTM_MAX + 1 - RTM_BASE)

// The kinds of a type: (type - 16) mod 4.
#define RTM_KIND_NEW 0
#define RTM_KIND_DEL 1
#define RTM_KIND_GET 2
#define RTM_KIND_SET 3

// The family header of requests that need nothing more.
struct rtgenmsg {
    unsigned char rtgen_family;
};

// Families above this one are family 0.
#define RTNL_FAMILY_MAX 129

// Attributes of the namespace-id messages.
#define NETNSA_NONE 0
#define NETNSA_NSID 1
#define NETNSA_PID 2
#define NETNSA_FD 3
#define NETNSA_TARGET_NSID 4
#define NETNSA_CURRENT_NSID 5
#define NETNSA_MAX 5
// The id of a peer that has none.
#define NETNSA_NSID_NOT_ASSIGNED (-1)

// Multicast groups (numbered from 1).
#define RTNLGRP_LINK 1
#define RTNLGRP_NEIGH 3
#define RTNLGRP_NSID 28
#define RTNLGRP_STATS 36
#define RTNLGRP_MAX 39
