// Address messages of routing netlink for programs: the address header, its attributes, the
// address flags and the lifetime record; the IPv4 netconf message and its attributes.
#pragma once

#include <uapi/vorel/types.h>

// The fixed header of an address message.
struct ifaddrmsg {
    __u8 ifa_family;
    __u8 ifa_prefixlen;
    __u8 ifa_flags;  // the low 8 bits of the address flags
    __u8 ifa_scope;
    __u32 ifa_index;
};

// Address attributes.
enum {
    IFA_UNSPEC,
    IFA_ADDRESS = 1,
    IFA_LOCAL = 2,
    IFA_LABEL = 3,
    IFA_BROADCAST = 4,
    IFA_ANYCAST = 5,
    IFA_CACHEINFO = 6,
    IFA_MULTICAST = 7,
    IFA_FLAGS = 8,
    IFA_RT_PRIORITY = 9,
    IFA_TARGET_NETNSID = 10,
    IFA_PROTO = 11,
};
#define IFA_MAX 11

// Address flags.
#define IFA_F_SECONDARY 0x01
#define IFA_F_TEMPORARY IFA_F_SECONDARY
#define IFA_F_NODAD 0x02
#define IFA_F_OPTIMISTIC 0x04
#define IFA_F_DADFAILED 0x08
#define IFA_F_HOMEADDRESS 0x10
#define IFA_F_DEPRECATED 0x20
#define IFA_F_TENTATIVE 0x40
#define IFA_F_PERMANENT 0x80
#define IFA_F_MANAGETEMPADDR 0x100
#define IFA_F_NOPREFIXROUTE 0x200
#define IFA_F_MCAUTOJOIN 0x400
#define IFA_F_STABLE_PRIVACY 0x800

// The lifetime record: remaining seconds, then the stamps in hundredths of a second.
struct ifa_cacheinfo {
    __u32 ifa_prefered;
    __u32 ifa_valid;
    __u32 cstamp;
    __u32 tstamp;
};

// Netconf messages: new, delete, get; their group for IPv4.
#define RTM_NEWNETCONF 80
#define RTM_DELNETCONF 81
#define RTNLGRP_IPV4_IFADDR 5
#define RTNLGRP_IPV4_NETCONF 24

// The netconf header: the family, padded to 4 bytes.
struct netconfmsg {
    __u8 ncm_family;
};

// Netconf attributes (all s32).
enum {
    NETCONFA_UNSPEC,
    NETCONFA_IFINDEX = 1,
    NETCONFA_FORWARDING = 2,
    NETCONFA_RP_FILTER = 3,
    NETCONFA_MC_FORWARDING = 4,
    NETCONFA_PROXY_NEIGH = 5,
    NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN = 6,
    NETCONFA_INPUT = 7,
    NETCONFA_BC_FORWARDING = 8,
};
#define NETCONFA_MAX 8
#define NETCONFA_IFINDEX_ALL (-1)
#define NETCONFA_IFINDEX_DEFAULT (-2)

// The IPv4 block of a link message's family attributes: attribute 1 holds the 33 device
// configuration values (u32 each) as a nested list.
#define IFLA_INET_UNSPEC 0
#define IFLA_INET_CONF 1
