// IPv4 ARP: the ARP neighbour table ("arp_cache") the output path resolves next hops in, the
// ARP packet and its builder and sender, the receive handler with its acceptance, reply and
// proxy rules, the multicast mapping, the ARP table ioctls and the device's ARP parameters.
#pragma once

#include <vorel/byteorder.h>
#include <vorel/types.h>

namespace vorel {

struct net;
struct net_device;
struct in_device;
struct neigh_parms;
struct neigh_table;
struct neighbour;
struct notifier_block;
struct packet_type;
struct skbuff;
struct dst_entry;
struct metadata_dst;

// The operations of an ARP packet (RARP's are 3 and 4), and the link protocols of ARP and RARP.
constexpr int ARPOP_REQUEST = 1;
constexpr int ARPOP_REPLY = 2;
constexpr int ARPOP_RREQUEST = 3;
constexpr int ARPOP_RREPLY = 4;
constexpr u16 ETH_P_ARP_PROTO = 0x0806;
constexpr u16 ETH_P_RARP_PROTO = 0x8035;

// The fixed head of an ARP packet; the two address pairs follow (sender hardware, sender IPv4,
// target hardware, target IPv4), the hardware ones ar_hln bytes long.
struct arp_header {
    be16 ar_hrd; // hardware type
    be16 ar_pro; // protocol type
    u8 ar_hln;   // hardware address length
    u8 ar_pln;   // protocol address length (4)
    be16 ar_op;  // operation
};
static_assert(sizeof(arp_header) == 8);

// The whole packet on a device with addr_len-byte link addresses.
inline unsigned int arp_hdr_len(unsigned int addr_len) { return (addr_len + 8) * 2; }

// The ARP table ioctls and their record: protocol address, hardware address (family = hardware
// type), flags, netmask, device name.
constexpr unsigned int SIOCDARP = 0x8953, SIOCGARP = 0x8954, SIOCSARP = 0x8955;
struct arpreq_addr {
    u16 sa_family;
    char sa_data[14];
};
struct arpreq {
    arpreq_addr arp_pa, arp_ha;
    int arp_flags;
    arpreq_addr arp_netmask;
    char arp_dev[16];
};
static_assert(sizeof(arpreq) == 68);
constexpr int ATF_COM = 0x02, ATF_PERM = 0x04, ATF_PUBL = 0x08, ATF_NETMASK = 0x20, ATF_DONTPUB = 0x40;

// ---- the device's ARP parameters ----------------------------------------------------------------

// Allocates the device's own ARP parameters from the table's (in_dev->arp_parms): 0 or -ENOMEM.
int arp_dev_parms_attach(in_device *in_dev);
// Releases them from the ARP table.
void arp_dev_parms_release(in_device *in_dev);
// Removes every ARP entry of the device.
void arp_ifdown(net_device *dev);

// ---- building and sending -------------------------------------------------------------------------

// One ARP packet of operation type, link protocol ptype, for dest_ip from src_ip through dev, to
// the hardware address dest_hw (null: broadcast), with source hardware address src_hw (null:
// the device's) and target hardware address target_hw (null: zero): the buffer, or null.
skbuff *arp_create(int type, int ptype, u32 dest_ip, net_device *dev, u32 src_ip, const unsigned char *dest_hw,
                   const unsigned char *src_hw, const unsigned char *target_hw);
// Hands a built packet to the device's transmit path.
void arp_xmit(skbuff *skb);
// Builds and sends one packet; nothing on a no-ARP device or without a buffer.  The _dst form
// attaches dst (a reference of its own; may be null) to the packet.
void arp_send(int type, int ptype, u32 dest_ip, net_device *dev, u32 src_ip, const unsigned char *dest_hw,
              const unsigned char *src_hw, const unsigned char *target_hw);
void arp_send_dst(int type, int ptype, u32 dest_ip, net_device *dev, u32 src_ip, const unsigned char *dest_hw,
                  const unsigned char *src_hw, const unsigned char *target_hw, dst_entry *dst);

// ---- the table ------------------------------------------------------------------------------------

// The ARP neighbour table ("arp_cache") and its start-up (the table, the packet handler, the
// per-namespace /proc/net/arp, the default parameter sysctls, the device notifier).
extern neigh_table arp_tbl;
void arp_init();
// The link-layer address of an IPv4 multicast group on dev (dir nonzero: a device without a
// mapping answers its broadcast address): 0 or -EINVAL.
int arp_mc_map(u32 addr, u8 *haddr, net_device *dev, int dir);
// Moves the entry of ip on dev to failed and removes it; a no-ARP entry keeps its state and is
// removed only when force: 0, or -ENXIO without an entry or for a no-ARP one.
int arp_invalidate(net_device *dev, u32 ip, bool force);

// ---- receiving ------------------------------------------------------------------------------------

// The handler of link protocol 0x0806, and the work it does on one packet.
int arp_rcv(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev);
int arp_process(net *net, skbuff *skb);

// ---- ioctls ---------------------------------------------------------------------------------------

// SIOCDARP, SIOCGARP, SIOCSARP on the user record at arg.
int arp_ioctl(net *net, unsigned int cmd, void *arg);

} // namespace vorel
