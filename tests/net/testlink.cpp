// The test link's two ends and the frames between them (testlink.h).
#include "net/testlink.h"
#include "net/netdev_env.h"

#include <vorel/bottom_half.h>
#include <vorel/etherdevice.h>
#include <vorel/rtnetlink.h>
#include <vorel/skbuff.h>

namespace testlink {

namespace {

// Hands a copy of the frame to the receiving end.
void deliver(direction &d, net_device *to, skbuff *frame)
{
    // The frame needs its new device first, then eth_type_trans pulls the Ethernet header and
    // classifies the frame by the receiving device's address. From netif_rx on, the frame belongs
    // to the receive path.
    frame->dev = to;
    frame->protocol = eth_type_trans(frame, to);
    d.delivered++;
    // Enabling bottom halves again runs the receive work netif_rx raised, unless an outer section
    // still keeps them disabled.
    local_bh_disable();
    netif_rx(frame);
    local_bh_enable();
}

// The driver still owns skb and frees it after this call, so only copies are held or delivered.
void on_transmit(link &l, net_device *from, skbuff *skb)
{
    bool forward = from == l.a;
    direction &d = forward ? l.a_to_b : l.b_to_a;
    net_device *to = forward ? l.b : l.a;
    verdict v = d.hook ? d.hook(skb) : verdict::pass;
    if (v == verdict::drop) {
        d.dropped++;
        return;
    }
    skbuff *copy = skb_copy(skb, GFP_ATOMIC);
    if (!copy) {
        d.dropped++;
        return;
    }
    switch (v) {
    case verdict::delay:
        d.held.push_back(copy);
        return;
    case verdict::reorder:
        // A second reorder verdict in a row sends the frame held so far and holds the new one in
        // its place.
        if (d.reordered)
            deliver(d, to, d.reordered);
        d.reordered = copy;
        return;
    case verdict::duplicate: {
        // The twin is made before the first delivery, which gives copy away and pulls its header.
        skbuff *twin = skb_copy(copy, GFP_ATOMIC);
        deliver(d, to, copy);
        if (twin)
            deliver(d, to, twin);
        break;
    }
    default:
        deliver(d, to, copy);
        break;
    }
    // A frame held for reordering goes after the one that overtook it.
    if (d.reordered) {
        // With 1 held and 2 passed, 2 and then 1 arrive. Dropped and delayed frames return
        // earlier, so a held frame keeps waiting past them.
        skbuff *late = d.reordered;
        d.reordered = nullptr;
        deliver(d, to, late);
    }
}

void setup_end(link &l, testdev::config &cfg)
{
    cfg.ether = true;
    cfg.xmit = true;
    cfg.state_ops = true;
    // The lambda keeps a reference to the link, which must therefore stay in place until both
    // devices are gone.
    cfg.on_xmit = [&l](net_device *dev, skbuff *skb) { on_transmit(l, dev, skb); };
}

void drop_held(direction &d)
{
    for (skbuff *skb : d.held)
        kfree_skb(skb);
    d.held.clear();
    if (d.reordered)
        kfree_skb(d.reordered);
    d.reordered = nullptr;
}

} // namespace

int create(link &l, net *na, const char *name_a, net *nb, const char *name_b)
{
    setup_end(l, l.cfg_a);
    setup_end(l, l.cfg_b);
    int err = 0;
    l.a = net_test::add_dev(na, l.cfg_a, name_a, &err);
    if (!l.a)
        return err ? err : -ENOMEM;
    l.b = net_test::add_dev(nb, l.cfg_b, name_b, &err);
    if (!l.b) {
        net_test::remove_dev(l.a);
        l.a = nullptr;
        return err ? err : -ENOMEM;
    }
    rtnl_lock();
    err = dev_open(l.a, nullptr);
    if (!err)
        err = dev_open(l.b, nullptr);
    rtnl_unlock();
    // Runs after rtnl_unlock, and also takes down an end that did open.
    if (err)
        destroy(l);
    return err;
}

// Null ends are skipped and both pointers cleared, so a second call does nothing.
void destroy(link &l)
{
    drop_held(l.a_to_b);
    drop_held(l.b_to_a);
    if (l.a)
        net_test::remove_dev(l.a);
    if (l.b)
        net_test::remove_dev(l.b);
    l.a = l.b = nullptr;
}

void release(link &l, direction &d)
{
    net_device *to = &d == &l.a_to_b ? l.b : l.a;
    std::vector<skbuff *> held;
    // The list is emptied before delivery, so frames delayed meanwhile collect in a fresh one.
    held.swap(d.held);
    for (skbuff *skb : held)
        deliver(d, to, skb);
}

void set_carrier(link &l, bool on)
{
    for (net_device *dev : {l.a, l.b}) {
        if (on)
            netif_carrier_on(dev);
        else
            netif_carrier_off(dev);
        rtnl_lock();
        // Brings the operational state up to date with the carrier before the call returns.
        linkwatch_sync_dev(dev);
        rtnl_unlock();
    }
}

} // namespace testlink
