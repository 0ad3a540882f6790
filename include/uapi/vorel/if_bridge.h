// Bridge messages for programs: the bridge attributes of link messages (inside IFLA_AF_SPEC and
// IFLA_PROTINFO), the bridge-port message header of multicast-database requests, the
// multicast-database entry and its attributes.
#pragma once

#include <uapi/vorel/types.h>

// Inside IFLA_AF_SPEC of family 7 link messages.
#define IFLA_BRIDGE_FLAGS 0 // u16: BRIDGE_FLAGS_*
#define IFLA_BRIDGE_MODE 1  // u16
#define BRIDGE_FLAGS_MASTER 1 // the device's master
#define BRIDGE_FLAGS_SELF 2   // the device itself
// A mode of this value is not written.
#define BRIDGE_MODE_UNDEF 0xFFFF

// Port flag attributes inside IFLA_PROTINFO (u8 0 or 1 each), and the port flag bits they show.
#define IFLA_BRPORT_MODE 4
#define IFLA_BRPORT_GUARD 5
#define IFLA_BRPORT_PROTECT 6
#define IFLA_BRPORT_FAST_LEAVE 7
#define IFLA_BRPORT_LEARNING 8
#define IFLA_BRPORT_UNICAST_FLOOD 9
#define IFLA_BRPORT_PROXYARP 10
#define IFLA_BRPORT_LEARNING_SYNC 11
#define IFLA_BRPORT_MCAST_FLOOD 27
#define IFLA_BRPORT_BCAST_FLOOD 30
#define BR_HAIRPIN_MODE 0x1
#define BR_BPDU_GUARD 0x2
#define BR_ROOT_BLOCK 0x4
#define BR_MULTICAST_FAST_LEAVE 0x8
#define BR_LEARNING 0x20
#define BR_FLOOD 0x40
#define BR_PROXYARP 0x100
#define BR_LEARNING_SYNC 0x200
#define BR_MCAST_FLOOD 0x800
#define BR_BCAST_FLOOD 0x4000

// The bridge-port message header of multicast-database requests (host byte order).
struct br_port_msg {
    __u8 family;
    __u8 pad1;
    __u16 pad2;
    __u32 ifindex;
};
static_assert(sizeof(br_port_msg) == 8);

// One multicast-database entry: the group address is IPv4 in the first 4 bytes, IPv6 in all 16
// or Ethernet in the first 6, as the protocol (network byte order) says: 0x0800, 0x86DD or 0.
struct br_mdb_entry {
    __u32 ifindex;
    __u8 state; // MDB_TEMPORARY or MDB_PERMANENT
    __u8 flags;
    __u16 vid;
    struct {
        union {
            __u32 ip4;
            __u8 ip6[16];
            __u8 mac_addr[6];
        } u;
        __u16 proto;
    } addr;
};
static_assert(sizeof(br_mdb_entry) == 28);
#define MDB_TEMPORARY 0
#define MDB_PERMANENT 1

// Attributes of multicast-database add and delete requests, and of get requests.
#define MDBA_SET_ENTRY_UNSPEC 0
#define MDBA_SET_ENTRY 1       // br_mdb_entry
#define MDBA_SET_ENTRY_ATTRS 2 // nested: further entry attributes for the driver
#define MDBA_SET_ENTRY_MAX 2
#define MDBA_GET_ENTRY_UNSPEC 0
#define MDBA_GET_ENTRY 1
#define MDBA_GET_ENTRY_ATTRS 2
#define MDBA_GET_ENTRY_MAX 2
