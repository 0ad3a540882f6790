// Offload feature bits of a network device: a 64-bit set, bit n the feature of entry n of the
// feature-name table, and the groups the device core computes with.
#pragma once

#include <vorel/types.h>

namespace vorel {

using netdev_features_t = u64;

constexpr netdev_features_t netdev_feature(unsigned int bit) { return netdev_features_t(1) << bit; }

constexpr netdev_features_t NETIF_F_SG = netdev_feature(0);                    // tx-scatter-gather
constexpr netdev_features_t NETIF_F_IP_CSUM = netdev_feature(1);               // tx-checksum-ipv4
constexpr netdev_features_t NETIF_F_HW_CSUM = netdev_feature(3);               // tx-checksum-ip-generic
constexpr netdev_features_t NETIF_F_IPV6_CSUM = netdev_feature(4);             // tx-checksum-ipv6
constexpr netdev_features_t NETIF_F_HIGHDMA = netdev_feature(5);               // highdma
constexpr netdev_features_t NETIF_F_FRAGLIST = netdev_feature(6);              // tx-scatter-gather-fraglist
constexpr netdev_features_t NETIF_F_HW_VLAN_CTAG_TX = netdev_feature(7);       // tx-vlan-hw-insert
constexpr netdev_features_t NETIF_F_HW_VLAN_CTAG_RX = netdev_feature(8);       // rx-vlan-hw-parse
constexpr netdev_features_t NETIF_F_HW_VLAN_CTAG_FILTER = netdev_feature(9);   // rx-vlan-filter
constexpr netdev_features_t NETIF_F_VLAN_CHALLENGED = netdev_feature(10);      // vlan-challenged
constexpr netdev_features_t NETIF_F_GSO = netdev_feature(11);                  // tx-generic-segmentation
constexpr netdev_features_t NETIF_F_GRO = netdev_feature(14);                  // rx-gro
constexpr netdev_features_t NETIF_F_LRO = netdev_feature(15);                  // rx-lro
constexpr unsigned int NETIF_F_GSO_SHIFT = 16;
constexpr netdev_features_t NETIF_F_TSO = netdev_feature(16);                  // tx-tcp-segmentation
constexpr netdev_features_t NETIF_F_GSO_ROBUST = netdev_feature(17);           // tx-gso-robust
constexpr netdev_features_t NETIF_F_TSO_ECN = netdev_feature(18);              // tx-tcp-ecn-segmentation
constexpr netdev_features_t NETIF_F_TSO_MANGLEID = netdev_feature(19);         // tx-tcp-mangleid-segmentation
constexpr netdev_features_t NETIF_F_TSO6 = netdev_feature(20);                 // tx-tcp6-segmentation
constexpr netdev_features_t NETIF_F_FSO = netdev_feature(21);                  // tx-fcoe-segmentation
constexpr netdev_features_t NETIF_F_GSO_GRE = netdev_feature(22);              // tx-gre-segmentation
constexpr netdev_features_t NETIF_F_GSO_GRE_CSUM = netdev_feature(23);         // tx-gre-csum-segmentation
constexpr netdev_features_t NETIF_F_GSO_IPXIP4 = netdev_feature(24);           // tx-ipxip4-segmentation
constexpr netdev_features_t NETIF_F_GSO_IPXIP6 = netdev_feature(25);           // tx-ipxip6-segmentation
constexpr netdev_features_t NETIF_F_GSO_UDP_TUNNEL = netdev_feature(26);       // tx-udp_tnl-segmentation
constexpr netdev_features_t NETIF_F_GSO_UDP_TUNNEL_CSUM = netdev_feature(27);  // tx-udp_tnl-csum-segmentation
constexpr netdev_features_t NETIF_F_GSO_PARTIAL = netdev_feature(28);          // tx-gso-partial
constexpr netdev_features_t NETIF_F_GSO_SCTP = netdev_feature(30);             // tx-sctp-segmentation
constexpr netdev_features_t NETIF_F_GSO_ESP = netdev_feature(31);              // tx-esp-segmentation
constexpr netdev_features_t NETIF_F_GSO_UDP_L4 = netdev_feature(33);           // tx-udp-segmentation
constexpr netdev_features_t NETIF_F_GSO_FRAGLIST = netdev_feature(34);         // tx-gso-list
constexpr netdev_features_t NETIF_F_GSO_ACCECN = netdev_feature(35);           // tx-tcp-accecn-segmentation
constexpr netdev_features_t NETIF_F_SCTP_CRC = netdev_feature(37);             // tx-checksum-sctp
constexpr netdev_features_t NETIF_F_RXCSUM = netdev_feature(40);               // rx-checksum
constexpr netdev_features_t NETIF_F_NOCACHE_COPY = netdev_feature(41);         // tx-nocache-copy
constexpr netdev_features_t NETIF_F_LOOPBACK = netdev_feature(42);             // loopback
constexpr netdev_features_t NETIF_F_RXFCS = netdev_feature(43);                // rx-fcs
constexpr netdev_features_t NETIF_F_HW_VLAN_STAG_TX = netdev_feature(45);      // tx-vlan-stag-hw-insert
constexpr netdev_features_t NETIF_F_HW_VLAN_STAG_FILTER = netdev_feature(47);  // rx-vlan-stag-filter
constexpr netdev_features_t NETIF_F_RX_UDP_TUNNEL_PORT = netdev_feature(52);   // rx-udp_tunnel-port-offload
constexpr netdev_features_t NETIF_F_HW_TLS_TX = netdev_feature(53);            // tls-hw-tx-offload
constexpr netdev_features_t NETIF_F_HW_TLS_RX = netdev_feature(54);            // tls-hw-rx-offload
constexpr netdev_features_t NETIF_F_GRO_HW = netdev_feature(55);               // rx-gro-hw
constexpr netdev_features_t NETIF_F_GRO_FRAGLIST = netdev_feature(57);         // rx-gro-list
constexpr netdev_features_t NETIF_F_GRO_UDP_FWD = netdev_feature(59);          // rx-udp-gro-forwarding

// Every segmentation-offload bit (16 to 35).
constexpr netdev_features_t NETIF_F_GSO_MASK = ((netdev_features_t(1) << 36) - 1) & ~((netdev_features_t(1) << NETIF_F_GSO_SHIFT) - 1);
constexpr netdev_features_t NETIF_F_CSUM_MASK = NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM;
constexpr netdev_features_t NETIF_F_ALL_TSO = NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO_MANGLEID | NETIF_F_TSO6;
// Segmentation done in software when the device cannot: the TCP bits, SCTP, UDP, lists, ECN.
constexpr netdev_features_t NETIF_F_GSO_SOFTWARE =
    NETIF_F_ALL_TSO | NETIF_F_GSO_SCTP | NETIF_F_GSO_UDP_L4 | NETIF_F_GSO_FRAGLIST | NETIF_F_GSO_ACCECN;
constexpr netdev_features_t NETIF_F_GSO_ENCAP_ALL = NETIF_F_GSO_GRE | NETIF_F_GSO_GRE_CSUM | NETIF_F_GSO_IPXIP4 |
                                                    NETIF_F_GSO_IPXIP6 | NETIF_F_GSO_UDP_TUNNEL |
                                                    NETIF_F_GSO_UDP_TUNNEL_CSUM;
// A master has these when any lower device has them.
constexpr netdev_features_t NETIF_F_ONE_FOR_ALL = NETIF_F_GSO_SOFTWARE | NETIF_F_GSO_ROBUST | NETIF_F_SG |
                                                  NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_VLAN_CHALLENGED;
// A master has these only when every lower device has them.
constexpr netdev_features_t NETIF_F_ALL_FOR_ALL = NETIF_F_NOCACHE_COPY | NETIF_F_FSO;
// An upper device without these turns them off on its lower devices.
constexpr netdev_features_t NETIF_F_UPPER_DISABLES = NETIF_F_LRO;

// The base a master's accumulator starts from for a mask.
constexpr netdev_features_t netdev_base_features(netdev_features_t features)
{
    return (features & ~NETIF_F_ONE_FOR_ALL) | NETIF_F_ALL_FOR_ALL;
}

} // namespace vorel
