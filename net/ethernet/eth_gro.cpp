// Receive offload of encapsulated Ethernet (type 0x6558): the inner link header is compared
// with the held packets' at the same parse position, then the inner type's callbacks continue.
// Each nesting counts against the recursion limit, so a packet of endless encapsulations is
// delivered unmerged.
#include <uapi/vorel/if_ether.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/etherdevice.h>
#include <vorel/export.h>
#include <vorel/gro.h>
#include <vorel/gso.h>
#include <vorel/init.h>
#include <vorel/rcupdate.h>
#include <vorel/skbuff.h>
#include <vorel/string.h>

namespace vorel {

list_head *eth_gro_receive(list_head *head, skbuff *skb)
{
    list_head *pp = nullptr;
    u16 flush = 1;
    unsigned int off_eth = skb_gro_offset(skb);
    unsigned int hlen = off_eth + ETH_HLEN;
    const ethhdr *eh = static_cast<const ethhdr *>(skb_gro_header(skb, hlen, off_eth));
    const offload_type_entry *ptype;
    if (!eh)
        goto out;
    flush = 0;
    for (skbuff *p : list_entries(head, &skbuff::list)) {
        if (!NAPI_GRO_CB(p)->same_flow)
            continue;
        // A held packet's parsed headers are linear; one that was never parsed this deep differs.
        if (skb_headlen(p) < hlen || memcmp(p->data + off_eth, eh, ETH_HLEN))
            NAPI_GRO_CB(p)->same_flow = 0;
    }
    ptype = gro_find_receive_by_type(eh->h_proto);
    if (!ptype) {
        flush = 1;
        goto out;
    }
    skb_gro_pull(skb, ETH_HLEN);
    skb_gro_postpull_rcsum(skb, eh, ETH_HLEN);
    if (++NAPI_GRO_CB(skb)->recursion_counter == GRO_RECURSION_LIMIT) {
        NAPI_GRO_CB(skb)->flush |= 1;
        return nullptr;
    }
    pp = ptype->gro_receive(head, skb);
out:
    if (pp != ERR_PTR(-EINPROGRESS))
        NAPI_GRO_CB(skb)->flush |= flush;
    return pp;
}
EXPORT_SYMBOL(eth_gro_receive);

int eth_gro_complete(skbuff *skb, int nhoff)
{
    const ethhdr *eh = reinterpret_cast<const ethhdr *>(skb->data + nhoff);
    if (skb->encapsulation)
        skb->inner_mac_header = u16(skb->data - skb->head + nhoff);
    const offload_type_entry *ptype = gro_find_complete_by_type(eh->h_proto);
    if (!ptype)
        return -ENOSYS;
    return ptype->gro_complete(skb, nhoff + ETH_HLEN);
}
EXPORT_SYMBOL(eth_gro_complete);

static constinit offload_type_entry eth_packet_offload = {
    .type = cpu_to_be16(ETH_P_TEB),
    .priority = 10,
    .gso_segment = nullptr,
    .gro_receive = eth_gro_receive,
    .gro_complete = eth_gro_complete,
    .list = {},
};

int eth_offload_init()
{
    dev_add_offload(&eth_packet_offload);
    return 0;
}
fs_initcall(eth_offload_init);

} // namespace vorel
