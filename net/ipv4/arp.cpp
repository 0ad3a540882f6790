// IPv4 ARP as the device's IPv4 state uses it: the device's ARP parameters, the flush of the
// device's entries, and building and sending one ARP frame.  No ARP neighbour table exists
// yet, so no device holds parameters or entries.
#include <vorel/arp.h>
#include <vorel/errno.h>
#include <vorel/inetdevice.h>
#include <vorel/netdevice.h>
#include <vorel/rcupdate.h>
#include <vorel/skbuff.h>
#include <vorel/string.h>
#include <uapi/vorel/if_ether.h>

namespace vorel {

int arp_dev_parms_attach(in_device *in_dev)
{
    // Without an ARP table there are no parameters to allocate: the device has none.
    in_dev->arp_parms = nullptr;
    return 0;
}

void arp_dev_parms_release(in_device *in_dev) { in_dev->arp_parms = nullptr; }

void arp_ifdown(net_device *)
{
    // Without an ARP table the device has no entries to remove.
}

// Builds one ARP frame: the buffer ready to transmit, or null.
static skbuff *arp_create(int type, int ptype, u32 dest_ip, net_device *dev, u32 src_ip, const unsigned char *dest_hw,
                          const unsigned char *src_hw, const unsigned char *target_hw)
{
    unsigned int hlen = ll_reserved_space(dev);
    unsigned int tlen = dev->needed_tailroom;
    unsigned int alen = dev->addr_len;
    unsigned int body = (alen + 8) * 2;
    skbuff *skb = alloc_skb(body + hlen + tlen, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reserve(skb, int(hlen));
    skb_reset_network_header(skb);
    u8 *p = skb_put(skb, body);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_ARP);
    if (!src_hw)
        src_hw = dev->dev_addr;
    if (!dest_hw)
        dest_hw = dev->broadcast;
    if (dev_hard_header(skb, dev, u16(ptype), dest_hw, src_hw, skb->len) < 0) {
        kfree_skb(skb);
        return nullptr;
    }
    // Hardware type, protocol, the two lengths and the operation, in network order; then
    // sender hardware and IP, target hardware and IP.
    p[0] = u8(dev->type >> 8);
    p[1] = u8(dev->type);
    p[2] = u8(ETH_P_IP >> 8);
    p[3] = u8(ETH_P_IP & 0xff);
    p[4] = u8(alen);
    p[5] = 4;
    p[6] = u8(type >> 8);
    p[7] = u8(type);
    u8 *q = p + 8;
    memcpy(q, src_hw, alen);
    q += alen;
    memcpy(q, &src_ip, 4);
    q += 4;
    if (target_hw)
        memcpy(q, target_hw, alen);
    else
        memset(q, 0, alen);
    q += alen;
    memcpy(q, &dest_ip, 4);
    return skb;
}

void arp_send(int type, int ptype, u32 dest_ip, net_device *dev, u32 src_ip, const unsigned char *dest_hw,
              const unsigned char *src_hw, const unsigned char *target_hw)
{
    // A device that does not speak ARP gets nothing.
    if (dev->flags & IFF_NOARP)
        return;
    skbuff *skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
    if (!skb)
        return;
    rcu_read_lock();
    __dev_queue_xmit(skb, nullptr);
    rcu_read_unlock();
}

} // namespace vorel
