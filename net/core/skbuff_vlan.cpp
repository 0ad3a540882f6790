// Moving a packet's in-band VLAN tag out of band, as the receive core does before it delivers.
#include <vorel/if_vlan.h>
#include <vorel/string.h>

namespace vorel {

// The protocol behind a tag: a type field, or below 0x600 a length (raw 802.3 when the
// payload starts with 0xFFFF, else 802.2 LLC).
static void vlan_set_encap_proto(skbuff *skb, be16 encap)
{
    if (encap.to_cpu() >= 0x600) {
        skb->protocol = encap;
        return;
    }
    u8 buf[2];
    const u8 *p = static_cast<const u8 *>(skb_header_pointer(skb, 0, 2, buf));
    skb->protocol = cpu_to_be16(p && p[0] == 0xff && p[1] == 0xff ? 0x0001 : 0x0004);
}

skbuff *skb_vlan_untag(skbuff *skb)
{
    if (skb_vlan_tag_present(skb))
        return skb;
    if (skb_shared(skb)) {
        skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!nskb)
            return nullptr;
        skb = nskb;
    }
    if (!pskb_may_pull(skb, 6))
        goto err_free;
    {
        u16 tci = get_unaligned_be16(skb->data);
        be16 encap = cpu_to_be16(get_unaligned_be16(skb->data + 2));
        __vlan_hwaccel_put_tag(skb, skb->protocol, tci);
        skb_pull_rcsum(skb, 4);
        vlan_set_encap_proto(skb, encap);
    }
    if (skb_mac_header_was_set(skb)) {
        if (skb_cow(skb, skb_headroom(skb)) < 0)
            goto err_free;
        // The link header's two addresses (and any metadata in front of them) move up over
        // the tag, so the link header ends where the data starts.
        int mac_len = int(skb->data - skb_mac_header(skb));
        unsigned int meta = skb_shinfo(skb)->meta_len;
        if (mac_len > 4 + 2) {
            memmove(skb_mac_header(skb) + 4 - meta, skb_mac_header(skb) - meta, size_t(mac_len - 4 - 2) + meta);
            skb->mac_header = u16(skb->mac_header + 4);
        }
    }
    skb_reset_network_header(skb);
    if (!skb_transport_header_was_set(skb))
        skb_reset_transport_header(skb);
    skb->mac_len = skb_mac_header_was_set(skb) ? u16(skb->network_header - skb->mac_header) : 0;
    return skb;
err_free:
    kfree_skb(skb);
    return nullptr;
}

} // namespace vorel
