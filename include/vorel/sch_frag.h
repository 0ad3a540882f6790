// Fragmentation for traffic-control actions: a packet that a receive path reassembled (and
// recorded its maximum receive unit for) is cut back into fragments no larger than that unit
// before an action hands it to another device, each fragment carrying the packet's own
// link-layer header again.
#pragma once

#include <vorel/sch_generic.h>
#include <vorel/skbuff.h>

namespace vorel {

// The traffic-control part of a packet's control buffer: the queueing layer's record, then
// the maximum receive unit recorded for the packet (0: none).
struct tc_skb_cb {
    qdisc_skb_cb qdisc_cb;
    u16 mru;
};
// The bytes of the control buffer the fragmentation path saves and gives back to each fragment.
constexpr unsigned int SCH_FRAG_CB_LEN = 24;
static_assert(sizeof(tc_skb_cb) <= SCH_FRAG_CB_LEN && SCH_FRAG_CB_LEN <= sizeof(skbuff::cb));
inline tc_skb_cb *tc_skb_cb_of(const skbuff *skb) { return reinterpret_cast<tc_skb_cb *>(const_cast<char *>(skb->cb)); }

// The longest link-layer header the fragmentation path puts back on a fragment.
constexpr unsigned int SCH_FRAG_L2_MAX = 18;

using sch_frag_xmit_fn = int (*)(skbuff *skb);

// Transmits skb (its data at the link-layer header) through xmit, cut into IPv4 or IPv6
// fragments first when a maximum receive unit is recorded and the packet exceeds it plus the
// device's hard header length.  The transmit result, the fragmenter's result, or -1 (the
// packet freed) for a link-layer header too long to save or a protocol that is neither.
int sch_frag_xmit_hook(skbuff *skb, sch_frag_xmit_fn xmit);

} // namespace vorel
