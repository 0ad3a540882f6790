// Packet handler registrations: the lists a packet_type joins, chosen by its type, device and
// namespace, and the hand-over of a packet to a handler.  Registrations go to the head of their
// list, so the newest is visited first; readers walk the lists under RCU.
#include <vorel/errno.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/printk.h>
#include <vorel/skbuff.h>
#include <vorel/skbuff_zc.h>
#include <vorel/spinlock.h>

namespace vorel {

static constinit spinlock_t ptype_lock = {};

static list_head *ptype_head(const packet_type *pt)
{
    if (be16_to_cpu(pt->type) == ETH_P_ALL) {
        if (pt->dev)
            return &pt->dev->ptype_all;
        if (pt->owner_net)
            return &pt->owner_net->ptype_all;
        return nullptr;
    }
    if (pt->dev)
        return &pt->dev->ptype_specific;
    if (pt->owner_net)
        return &pt->owner_net->ptype_specific;
    return &ptype_base[be16_to_cpu(pt->type) & PTYPE_HASH_MASK];
}

void dev_add_pack(packet_type *pt)
{
    list_head *head = ptype_head(pt);
    if (WARN_ON_ONCE(!head))
        return;
    spin_lock(&ptype_lock);
    list_add_rcu(&pt->link, head);
    spin_unlock(&ptype_lock);
}

void __dev_remove_pack(packet_type *pt)
{
    list_head *head = ptype_head(pt);
    if (!head)
        return;
    spin_lock(&ptype_lock);
    for (packet_type *p : list_entries(head, &packet_type::link)) {
        if (p == pt) {
            list_del_rcu(&pt->link);
            spin_unlock(&ptype_lock);
            return;
        }
    }
    spin_unlock(&ptype_lock);
    pr_warn("dev_remove_pack: %p not found\n", static_cast<void *>(pt));
}

void dev_remove_pack(packet_type *pt)
{
    __dev_remove_pack(pt);
    synchronize_net();
}

int deliver_skb(skbuff *skb, packet_type *pt_prev, net_device *orig_dev)
{
    if (unlikely(skb_orphan_frags_rx(skb, GFP_ATOMIC)))
        return -ENOMEM;
    refcount_inc(&skb->users);
    return pt_prev->rcv(skb, skb->dev, pt_prev, orig_dev);
}

} // namespace vorel
