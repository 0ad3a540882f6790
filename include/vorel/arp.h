// IPv4 ARP as the device's IPv4 state sees it: the device's ARP neighbour parameters, the
// flush of the device's ARP entries and the gratuitous announcement of an address; and the ARP
// neighbour table of the output path.  No device holds ARP parameters of its own yet.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct net_device;
struct in_device;
struct neigh_parms;
struct neigh_table;

// The ARP operations and the protocol of ARP frames.
constexpr int ARPOP_REQUEST = 1;
constexpr int ARPOP_REPLY = 2;
constexpr u16 ETH_P_ARP_PROTO = 0x0806;

// Attaches the device's ARP parameters to in_dev (in_dev->arp_parms; null while the ARP table
// does not exist): 0 or -ENOMEM.
int arp_dev_parms_attach(in_device *in_dev);
// Releases them from the ARP table.
void arp_dev_parms_release(in_device *in_dev);
// Removes every ARP entry of the device.
void arp_ifdown(net_device *dev);
// Sends one ARP frame of type (operation) and protocol ptype for dest_ip from src_ip through
// dev, to the hardware address dest_hw (null: broadcast), with source hardware address src_hw
// (null: the device's) and target hardware address target_hw (null: zero).
void arp_send(int type, int ptype, u32 dest_ip, net_device *dev, u32 src_ip, const unsigned char *dest_hw,
              const unsigned char *src_hw, const unsigned char *target_hw);

// The ARP neighbour table ("arp_cache") and its start-up (registers it with the neighbour
// core); the link-layer address of an IPv4 multicast group on dev (dir nonzero: a device
// without a mapping answers its broadcast address): 0 or -EINVAL.
extern neigh_table arp_tbl;
void arp_init();
int arp_mc_map(u32 addr, u8 *haddr, net_device *dev, int dir);

} // namespace vorel
