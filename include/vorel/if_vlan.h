// VLAN tags on packets: a tag is either in band (a 4-byte header after the two Ethernet
// addresses: tag protocol, then tag control) or out of band in the packet's vlan_all.
#pragma once

#include <vorel/skbuff.h>

namespace vorel {

constexpr u16 VLAN_VID_MASK = 0x0fff;

inline bool eth_type_vlan(be16 type)
{
    return type == cpu_to_be16(0x8100) || type == cpu_to_be16(0x88A8);
}
inline bool skb_vlan_tag_present(const skbuff *skb) { return skb->vlan_all != 0; }
inline u16 skb_vlan_tag_get_id(const skbuff *skb) { return skb->vlan_tci & VLAN_VID_MASK; }
inline void __vlan_hwaccel_clear_tag(skbuff *skb) { skb->vlan_all = 0; }
inline void __vlan_hwaccel_put_tag(skbuff *skb, be16 proto, u16 tci)
{
    skb->vlan_proto = proto;
    skb->vlan_tci = tci;
}

// The packet with its first in-band tag moved out of band (a clone when it was shared), or
// null: the packet was freed.
skbuff *skb_vlan_untag(skbuff *skb);

} // namespace vorel
