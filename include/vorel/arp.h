// IPv4 ARP as the device's IPv4 state sees it: the device's ARP neighbour parameters, the
// flush of the device's ARP entries and the gratuitous announcement of an address.  No ARP
// table exists yet: no device holds ARP parameters or entries, and announcements are not
// sent.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct net_device;
struct in_device;
struct neigh_parms;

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

} // namespace vorel
