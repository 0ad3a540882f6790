// The ARP neighbour table ("arp_cache") that IPv4 output resolves next hops in: the table
// record with its default parameters, the hash and key comparison, and the constructor that
// chooses an entry's state and output by device type.  Devices without link headers, loopback
// and no-ARP devices, multicast and broadcast keys need no resolution; other entries resolve
// by sending requests.  ARP packets are not received yet (no receive handler is registered), so
// an entry that needs a reply stays unresolved and its packets are dropped when it fails.
#include <vorel/arp.h>
#include <vorel/arp_tbl.h>
#include <vorel/init.h>
#include <vorel/inetdevice.h>
#include <vorel/ip_fib.h>
#include <vorel/neighbour.h>
#include <vorel/netdevice.h>
#include <vorel/rcupdate.h>
#include <vorel/skbuff.h>
#include <vorel/string.h>
#include <uapi/vorel/if.h>
#include <uapi/vorel/route.h>

namespace vorel {

namespace {

u32 arp_hash(const void *pkey, const net_device *dev, u32 *hash_rnd)
{
    u32 key;
    memcpy(&key, pkey, 4);
    return (key ^ u32(reinterpret_cast<unsigned long>(dev))) * hash_rnd[0];
}

bool arp_key_eq(const neighbour *n, const void *pkey) { return memcmp(n->primary_key, pkey, 4) == 0; }

int arp_is_multicast(const void *pkey) { return (static_cast<const u8 *>(pkey)[0] & 0xf0) == 0xe0; }

// A request for the entry's address from the device's address for it.
void arp_solicit(neighbour *n, skbuff *)
{
    u32 target;
    memcpy(&target, n->primary_key, 4);
    u32 saddr = inet_select_addr(n->dev, target, RT_SCOPE_LINK);
    arp_send(ARPOP_REQUEST, ETH_P_ARP_PROTO, target, n->dev, saddr, nullptr, n->dev->dev_addr, nullptr);
}

void arp_error_report(neighbour *, skbuff *skb) { kfree_skb(skb); }

constexpr neigh_ops arp_generic_ops = {
    .family = 2,
    .solicit = arp_solicit,
    .error_report = arp_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};

constexpr neigh_ops arp_hh_ops = {
    .family = 2,
    .solicit = arp_solicit,
    .error_report = arp_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_resolve_output,
};

constexpr neigh_ops arp_direct_ops = {
    .family = 2,
    .solicit = nullptr,
    .error_report = nullptr,
    .output = neigh_direct_output,
    .connected_output = neigh_direct_output,
};

// The Ethernet address of an IPv4 group: 01:00:5e and the group's low 23 bits.
void arp_mc_map_ether(u32 group, u8 *ha)
{
    const u8 *g = reinterpret_cast<const u8 *>(&group);
    ha[0] = 0x01;
    ha[1] = 0x00;
    ha[2] = 0x5e;
    ha[3] = g[1] & 0x7f;
    ha[4] = g[2];
    ha[5] = g[3];
}

int arp_constructor(neighbour *n)
{
    net_device *dev = n->dev;
    // Loopback and point-to-point devices keep one entry, of key 0.
    if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
        memset(n->primary_key, 0, 4);
    u32 addr;
    memcpy(&addr, n->primary_key, 4);

    rcu_read_lock();
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev) {
        rcu_read_unlock();
        return -EINVAL;
    }
    n->type = u8(inet_addr_type_dev_table(dev_net(dev), dev, addr));
    // The device's own ARP parameters when it has them; else the table's.
    neigh_parms *parms = in_dev->arp_parms;
    if (parms) {
        refcount_inc(&parms->refcnt);
        neigh_parms_put(n->parms);
        n->parms = parms;
    }
    rcu_read_unlock();

    if (!dev->header_ops) {
        n->nud_state = NUD_NOARP;
        n->ops = &arp_direct_ops;
        n->output = neigh_direct_output;
        return 0;
    }
    if (n->type == RTN_MULTICAST) {
        n->nud_state = NUD_NOARP;
        if (dev->type == 1 && dev->addr_len == 6)
            arp_mc_map_ether(addr, n->ha);
        else
            memcpy(n->ha, dev->broadcast, dev->addr_len);
    } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
        n->nud_state = NUD_NOARP;
        memcpy(n->ha, dev->dev_addr, dev->addr_len);
    } else if (n->type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
        n->nud_state = NUD_NOARP;
        memcpy(n->ha, dev->broadcast, dev->addr_len);
    }
    n->ops = dev->header_ops->cache ? &arp_hh_ops : &arp_generic_ops;
    n->output = (n->nud_state & NUD_VALID) ? n->ops->connected_output : n->ops->output;
    return 0;
}

} // namespace

// The table's defaults: probes, times in milliseconds, queue limits.
neigh_table arp_tbl;

void arp_tbl_init()
{
    neigh_table &t = arp_tbl;
    t.family = 2;
    t.key_len = 4;
    t.protocol = cpu_to_be16(0x0800);
    t.hash = arp_hash;
    t.key_eq = arp_key_eq;
    t.constructor = arp_constructor;
    t.is_multicast = arp_is_multicast;
    t.id = "arp_cache";
    const int defaults[NEIGH_VAR_DATA_MAX] = {3, 3, 0, 0, 1000, 30000, 5000, 5000, 60000, 180224, 64, 1000, 800, 1000};
    memcpy(t.parms.data, defaults, sizeof(defaults));
    t.parms.reachable_time = 30000;
    t.gc_interval = 30000;
    t.gc_thresh1 = 128;
    t.gc_thresh2 = 512;
    t.gc_thresh3 = 1024;
    neigh_table_init(NEIGH_ARP_TABLE, &t);
}

static int arp_tbl_initcall()
{
    arp_tbl_init();
    return 0;
}
fs_initcall(arp_tbl_initcall);

} // namespace vorel
