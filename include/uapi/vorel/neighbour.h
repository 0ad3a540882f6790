// Neighbour messages for programs: the header of neighbour and forwarding-database requests,
// answers and events, their attribute numbers, the entry flags and the permanent state.
#pragma once

#include <uapi/vorel/types.h>

// The neighbour message header (host byte order).
struct ndmsg {
    __u8 ndm_family;
    __u8 ndm_pad1;
    __u16 ndm_pad2;
    __s32 ndm_ifindex;
    __u16 ndm_state;
    __u8 ndm_flags;
    __u8 ndm_type;
};
static_assert(sizeof(ndmsg) == 12);

// Attributes.
#define NDA_UNSPEC 0
#define NDA_DST 1
#define NDA_LLADDR 2       // the link-layer address
#define NDA_CACHEINFO 3
#define NDA_PROBES 4
#define NDA_VLAN 5         // u16 VLAN id
#define NDA_PORT 6
#define NDA_VNI 7          // u32
#define NDA_IFINDEX 8      // u32 port index
#define NDA_MASTER 9       // u32 master index
#define NDA_LINK_NETNSID 10
#define NDA_SRC_VNI 11
#define NDA_PROTOCOL 12
#define NDA_NH_ID 13
#define NDA_FDB_EXT_ATTRS 14
#define NDA_FLAGS_EXT 15   // u32 extended entry flags
#define NDA_NDM_STATE_MASK 16
#define NDA_NDM_FLAGS_MASK 17
#define NDA_MAX 17

// Entry flags (ndm_flags).
#define NTF_SELF 0x02      // the device itself
#define NTF_MASTER 0x04    // the device's master

// Entry states (ndm_state).
#define NUD_PERMANENT 0x80 // a permanent (local) entry
