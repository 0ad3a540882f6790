// The "netdev" generic netlink family: devices with their XDP features, their queues and NAPI
// contexts, the statistics drivers report per queue, NAPI tuning, receive-queue creation on a
// virtual device by leasing a physical device's queue, and notifications on the group "mgmt"
// when devices appear, go or change their XDP features.  Every device access holds the device's
// instance lock; the family runs its operations in parallel.
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/genetlink.h>
#include <vorel/init.h>
#include <vorel/mutex.h>
#include <vorel/net_namespace.h>
#include <vorel/netdev_rx_queue.h>
#include <vorel/netdevice.h>
#include <vorel/netlink.h>
#include <vorel/nlattr.h>
#include <vorel/printk.h>
#include <vorel/rtnetlink.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/string.h>
#include <vorel/xdp.h>
#include <uapi/vorel/netdev.h>

namespace vorel {

// These are declared ahead of their bodies because the operation table, the notifier block and the
// family definition take the addresses of most of them before the bodies appear.
int netdev_nl_dev_get_doit(skbuff *skb, genl_request *info);
int netdev_nl_dev_get_dumpit(skbuff *skb, netlink_callback *cb);
int netdev_nl_queue_get_doit(skbuff *skb, genl_request *info);
int netdev_nl_queue_get_dumpit(skbuff *skb, netlink_callback *cb);
int netdev_nl_napi_get_doit(skbuff *skb, genl_request *info);
int netdev_nl_napi_get_dumpit(skbuff *skb, netlink_callback *cb);
int netdev_nl_qstats_get_dumpit(skbuff *skb, netlink_callback *cb);
int netdev_nl_bind_rx_doit(skbuff *skb, genl_request *info);
int netdev_nl_napi_set_doit(skbuff *skb, genl_request *info);
int netdev_nl_bind_tx_doit(skbuff *skb, genl_request *info);
int netdev_nl_queue_create_doit(skbuff *skb, genl_request *info);
void netdev_nl_sock_priv_init(void *priv);
void netdev_nl_sock_priv_destroy(void *priv);
int netdev_genl_netdevice_event(notifier_block *nb, unsigned long event, void *ptr);
int netdev_genl_init();

// The fill functions hand the family to genlmsg_put, while its definition has to wait until the
// operation table it points to is complete.
extern genl_family netdev_nl_family;

namespace {

// The room of one answer or notification.
constexpr size_t NETDEV_NL_MSG_SIZE = 3840;

// ---- policies ------------------------------------------------------------------------------------

constexpr nla_policy netdev_dev_get_nl_policy[] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY_MIN(NLA_U32, 1)};
// A policy table is indexed by attribute type, so an entry's position is its meaning, and
// inserting one in the middle shifts every check after it. Here slot 1 is the queue id, slot 2 an
// ifindex of at least 1 and slot 3 a queue type of 0 or 1. The last slot has to match the highest
// attribute named for the operation in netdev_nl_ops.
constexpr nla_policy netdev_queue_get_do_nl_policy[] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_U32), NLA_POLICY_MIN(NLA_U32, 1), NLA_POLICY_MAX(NLA_U32, 1)};
// The dump accepts an ifindex alone, as a filter, so its table stops at slot 2.
constexpr nla_policy netdev_queue_get_dump_nl_policy[] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC), NLA_POLICY_MIN(NLA_U32, 1)};
constexpr nla_policy netdev_napi_get_do_nl_policy[] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_U32)};
constexpr nla_policy netdev_napi_get_dump_nl_policy[] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY_MIN(NLA_U32, 1)};
// The mask lets through bit 0 only, so a scope of 0 or 1 passes and a scope of 2 or 3 is refused.
constexpr nla_policy netdev_qstats_get_nl_policy[] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY_MIN(NLA_U32, 1), NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_MASK(NLA_UINT, 0x1)};
// This nested table serves both the receive bind and the queue lease, whose handlers parse the
// nest again with it to reach the id in slot 1 and the type in slot 3. The 3 given to
// NLA_POLICY_NESTED is the last slot and has to grow with the table.
constexpr nla_policy netdev_queue_id_nl_policy[] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_U32), NLA_POLICY(NLA_UNSPEC), NLA_POLICY_MAX(NLA_U32, 1)};
constexpr nla_policy netdev_bind_rx_nl_policy[] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY_MIN(NLA_U32, 1), NLA_POLICY_NESTED(netdev_queue_id_nl_policy, 3),
    NLA_POLICY(NLA_U32)};
// Slot 8 limits the threaded mode to 0, 1 or 2, the same values netdev_nl_napi_fill_one reports.
// The set handler narrows the value to u8 and relies on this limit to lose nothing.
constexpr nla_policy netdev_napi_set_nl_policy[] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_U32), NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY_FULL_RANGE(NLA_U32, nullptr), NLA_POLICY(NLA_UINT), NLA_POLICY(NLA_UINT),
    NLA_POLICY_MAX(NLA_U32, 2)};
constexpr nla_policy netdev_bind_tx_nl_policy[] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY_MIN(NLA_U32, 1), NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_U32)};
// Slot 3 is the namespace id. It is signed, and the minimum of 0 keeps negative ids from reaching
// the namespace lookup.
constexpr nla_policy netdev_lease_nl_policy[] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY_MIN(NLA_U32, 1), NLA_POLICY_NESTED(netdev_queue_id_nl_policy, 3),
    NLA_POLICY_MIN(NLA_S32, 0)};
// The requester cannot pick the id of the new queue, so slot 1 stays unspecified: ndo_queue_create
// chooses the id and the answer carries it back.
constexpr nla_policy netdev_queue_create_nl_policy[] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC), NLA_POLICY_MIN(NLA_U32, 1), NLA_POLICY_MAX(NLA_U32, 1),
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(netdev_lease_nl_policy, 3)};

// ---- lookups -------------------------------------------------------------------------------------

// The device of ifindex in net with its instance lock held, or null (gone, going or moving).
net_device *netdev_nl_get_by_index_lock(net *n, int ifindex)
{
    // The lookup returns a reference, which keeps the device from being freed while netdev_lock
    // waits.
    net_device *dev = dev_get_by_index(n, ifindex);
    if (!dev)
        return nullptr;
    netdev_lock(dev);
    // The state may change during the wait for the lock, so it is tested only once the lock is
    // held.
    if (dev->reg_state > NETREG_REGISTERED || dev->moving_ns) {
        // The lock is part of the device, so it is released before the reference that keeps the
        // device in memory.
        netdev_unlock(dev);
        netdev_put(dev);
        return nullptr;
    }
    // From here the held lock stands in for the reference. The caller owes a netdev_unlock and no
    // netdev_put.
    netdev_put(dev);
    return dev;
}

// The next device of net from *index on, locked (index updated), or null.
net_device *netdev_nl_next_lock(net *n, unsigned long *index)
{
    // Each turn tries one device. One that is going away or moving is passed over by stepping the
    // index, so null means that no usable device is left, not that a single lookup failed.
    for (;;) {
        rcu_read_lock();
        // xa_find writes the index it found back through the pointer. With devices 1 and 4 and a
        // start at 0 it yields 1; the caller steps to 2 when done, the next search yields 4, and a
        // search from 5 ends the walk.
        auto *dev = static_cast<net_device *>(xa_find(&n->devices->dev_by_index, index, ~0ul, XA_PRESENT));
        // RCU keeps the pointer valid only up to rcu_read_unlock, and netdev_lock may sleep, which
        // is not allowed inside the read section. The reference taken here bridges the gap between
        // the two.
        if (dev)
            dev_hold(dev);
        rcu_read_unlock();
        if (!dev)
            return nullptr;
        netdev_lock(dev);
        bool ok = dev->reg_state <= NETREG_REGISTERED && !dev->moving_ns;
        netdev_put(dev);
        if (ok)
            return dev;
        netdev_unlock(dev);
        (*index)++;
    }
}

// Returns true when the attribute is absent, after recording its type in the extended ack. Callers
// chain the calls with ||, so a request that lacks several attributes is told about the first one
// only.
bool netdev_nl_attr_missing(genl_request *info, u16 type)
{
    if (info->attrs[type])
        return false;
    nl_set_err_attr_missing(info->extack, nullptr, type);
    return true;
}

// ---- devices -------------------------------------------------------------------------------------

int netdev_nl_dev_fill(net_device *netdev, skbuff *rsp, u32 portid, u32 seq, int flags, u8 cmd)
{
    // The same builder serves single answers, dump entries and notifications; portid, seq, flags
    // and cmd are what differ. The caller holds the device lock, so the fields read below belong
    // to one state of the device.
    void *hdr = genlmsg_put(rsp, portid, seq, &netdev_nl_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    // Both masks are derived from which callbacks the driver supplies. A driver without an ops
    // table gets a mask of 0, which is still sent, so a reader sees "no features" rather than a
    // missing attribute.
    u64 xdp_rx_meta = 0, xsk_features = 0;
    if (const xdp_metadata_ops *xmo = netdev->xdp_metadata_ops) {
        if (xmo->xmo_rx_timestamp)
            xdp_rx_meta |= NETDEV_XDP_RX_METADATA_TIMESTAMP;
        if (xmo->xmo_rx_hash)
            xdp_rx_meta |= NETDEV_XDP_RX_METADATA_HASH;
        if (xmo->xmo_rx_vlan_tag)
            xdp_rx_meta |= NETDEV_XDP_RX_METADATA_VLAN_TAG;
    }
    if (const xsk_tx_metadata_ops *tmo = netdev->xsk_tx_metadata_ops) {
        if (tmo->tmo_fill_timestamp)
            xsk_features |= NETDEV_XSK_FLAGS_TX_TIMESTAMP;
        if (tmo->tmo_request_checksum)
            xsk_features |= NETDEV_XSK_FLAGS_TX_CHECKSUM;
        if (tmo->tmo_request_launch_time)
            xsk_features |= NETDEV_XSK_FLAGS_TX_LAUNCH_TIME_FIFO;
    }
    if (nla_put_u32(rsp, NETDEV_A_DEV_IFINDEX, u32(netdev->ifindex)) ||
        nla_put_u64_64bit(rsp, NETDEV_A_DEV_XDP_FEATURES, netdev->xdp_features, NETDEV_A_DEV_PAD) ||
        nla_put_u64_64bit(rsp, NETDEV_A_DEV_XDP_RX_METADATA_FEATURES, xdp_rx_meta, NETDEV_A_DEV_PAD) ||
        nla_put_u64_64bit(rsp, NETDEV_A_DEV_XSK_FEATURES, xsk_features, NETDEV_A_DEV_PAD))
        goto err_cancel_msg;
    // The segment limit is sent only for devices that announce zero-copy AF_XDP, so its absence
    // tells the reader that the limit does not apply.
    if ((netdev->xdp_features & NETDEV_XDP_ACT_XSK_ZEROCOPY) &&
        nla_put_u32(rsp, NETDEV_A_DEV_XDP_ZC_MAX_SEGS, netdev->xdp_zc_max_segs))
        goto err_cancel_msg;
    genlmsg_end(rsp, hdr);
    return 0;
err_cancel_msg:
    // Cancelling trims the message back to its header position. In a dump the buffer already holds
    // earlier devices, and those stay intact and complete.
    genlmsg_cancel(rsp, hdr);
    return -EMSGSIZE;
}

void netdev_genl_dev_notify(net_device *netdev, u8 cmd)
{
    // Devices registered before the family are announced by nobody.
    if (!netdev_nl_family.id)
        return;
    // Group 0 is the index into netdev_nl_mcgrps, the management group. Asking for listeners first
    // spares the allocation and the fill when nobody in the device's namespace has subscribed.
    if (!genl_has_listeners(&netdev_nl_family, dev_net(netdev), 0))
        return;
    skbuff *ntf = genlmsg_new(NETDEV_NL_MSG_SIZE, GFP_KERNEL);
    if (!ntf)
        return;
    // A notification is best effort: a failure to allocate or fill drops it silently, and the
    // device event itself goes on.
    if (netdev_nl_dev_fill(netdev, ntf, 0, 0, 0, cmd)) {
        nlmsg_free(ntf);
        return;
    }
    // The multicast takes over the buffer, so there is no free on this path. Portid 0 and sequence
    // 0 mark a message that answers no request.
    genlmsg_multicast_netns(&netdev_nl_family, dev_net(netdev), ntf, 0, 0, GFP_KERNEL);
}

// ---- queues --------------------------------------------------------------------------------------

int netdev_nl_queue_fill_one(skbuff *rsp, net_device *netdev, u32 q_idx, u32 q_type, genl_request *info)
{
    // The caller holds the device lock and has checked q_idx against the real queue count, because
    // the queue arrays below are indexed without a further test. The get handler does so through
    // netdev_nl_queue_validate, the dump through its loop bounds.
    void *hdr = genlmsg_put(rsp, info->snd_portid, info->snd_seq, &netdev_nl_family, 0, NETDEV_CMD_QUEUE_GET);
    if (!hdr)
        return -EMSGSIZE;
    if (nla_put_u32(rsp, NETDEV_A_QUEUE_ID, q_idx) || nla_put_u32(rsp, NETDEV_A_QUEUE_TYPE, q_type) ||
        nla_put_u32(rsp, NETDEV_A_QUEUE_IFINDEX, u32(netdev->ifindex)))
        goto nla_put_failure;
    if (q_type == NETDEV_QUEUE_TYPE_RX) {
        netdev_rx_queue *rxq = &netdev->rx_queues[q_idx];
        // NAPI ids below 2 are left out here just as in the NAPI dump, so an id reported for a
        // queue can be looked up there.
        if (rxq->napi && rxq->napi->napi_id >= 2 && nla_put_u32(rsp, NETDEV_A_QUEUE_NAPI_ID, rxq->napi->napi_id))
            goto nla_put_failure;
        // A physical queue lent to another device names its lessee.
        net_device *peer_dev = netdev;
        // Both variables start at this device and this queue, and the lease lookup overwrites them
        // with the other side. If they come back unchanged there is no other device to name.
        unsigned int peer_idx = q_idx;
        // A parent device marks the physical side of a lease. A virtual device has none, so a
        // leased queue takes either this branch or the provider branch further down, never both.
        if (rxq->lease && netdev->dev.parent) {
            netdev_rx_queue *peer = __netif_get_rx_queue_lease(&peer_dev, &peer_idx, NETIF_PHYS_TO_VIRT);
            if (peer && peer_dev != netdev) {
                nlattr *nest_lease = nla_nest_start(rsp, NETDEV_A_QUEUE_LEASE);
                // A failure inside either nest needs no unwinding of its own: cancelling the whole
                // message at the label removes the half-built nests too.
                if (!nest_lease)
                    goto nla_put_failure;
                nlattr *nest_queue = nla_nest_start(rsp, NETDEV_A_LEASE_QUEUE);
                if (!nest_queue || nla_put_u32(rsp, NETDEV_A_QUEUE_ID_ID, peer_idx) ||
                    nla_put_u32(rsp, NETDEV_A_QUEUE_ID_TYPE, NETDEV_QUEUE_TYPE_RX))
                    goto nla_put_failure;
                nla_nest_end(rsp, nest_queue);
                if (nla_put_u32(rsp, NETDEV_A_LEASE_IFINDEX, u32(peer_dev->ifindex)))
                    goto nla_put_failure;
                // An ifindex means something only within its namespace, so a lessee in another one
                // is reported together with that namespace's id as seen from this device's
                // namespace. Within the same namespace the attribute is absent.
                if (!net_eq(dev_net(netdev), dev_net(peer_dev))) {
                    int id = peernet2id_alloc(dev_net(netdev), dev_net(peer_dev), GFP_KERNEL);
                    if (nla_put_s32(rsp, NETDEV_A_LEASE_NETNS_ID, id))
                        goto nla_put_failure;
                }
                nla_nest_end(rsp, nest_lease);
            }
        }
        // Provider attributes come from an installed provider: from the physical peer's queue
        // when this device is the lessee.
        netdev_rx_queue *mpq = rxq;
        net_device *mp_dev = netdev;
        unsigned int mp_idx = q_idx;
        // On a virtual device the provider sits on the physical queue behind the lease, so the
        // lookup goes the other way round. Without a peer the device's own queue is kept.
        if (rxq->lease && !netdev->dev.parent) {
            if (netdev_rx_queue *p = __netif_get_rx_queue_lease(&mp_dev, &mp_idx, NETIF_VIRT_TO_PHYS))
                mpq = p;
        }
        if (mpq->mp_params.mp_ops && mpq->mp_params.mp_ops->nl_fill) {
            // The caller already holds this device's lock, so only a different device is locked
            // here; taking the same mutex twice would deadlock. The order is virtual device first,
            // then physical, as in netdev_nl_queue_create_doit, and has to stay the same in both
            // places.
            bool other = mp_dev != netdev;
            if (other)
                netdev_lock(mp_dev);
            int err = mpq->mp_params.mp_ops->nl_fill(mpq->mp_params.mp_priv, rsp, mpq);
            if (other)
                netdev_unlock(mp_dev);
            if (err)
                goto nla_put_failure;
        }
    } else {
        netdev_queue *txq = &netdev->tx_queues[q_idx];
        if (txq->napi && txq->napi->napi_id >= 2 && nla_put_u32(rsp, NETDEV_A_QUEUE_NAPI_ID, txq->napi->napi_id))
            goto nla_put_failure;
    }
    genlmsg_end(rsp, hdr);
    return 0;
nla_put_failure:
    genlmsg_cancel(rsp, hdr);
    return -EMSGSIZE;
}

// Checks a queue id against the number of queues in use: with 4 real receive queues, ids 0 to 3
// pass and 4 gives -EINVAL. An unknown type falls through to 0, so the caller depends on the
// request policy to admit types 0 and 1 only.
int netdev_nl_queue_validate(net_device *netdev, u32 q_id, u32 q_type)
{
    switch (q_type) {
    case NETDEV_QUEUE_TYPE_RX:
        return q_id >= netdev->real_num_rx_queues ? -EINVAL : 0;
    case NETDEV_QUEUE_TYPE_TX:
        return q_id >= netdev->real_num_tx_queues ? -EINVAL : 0;
    }
    return 0;
}

// ---- NAPI ----------------------------------------------------------------------------------------

int netdev_nl_napi_fill_one(skbuff *rsp, napi_struct *napi, genl_request *info)
{
    // A device that is down yields success with nothing written. The dump simply moves on, while
    // the get handler has to look at the buffer length to tell this case from a real answer.
    if (!napi->dev->up)
        return 0;
    void *hdr = genlmsg_put(rsp, info->snd_portid, info->snd_seq, &netdev_nl_family, 0, NETDEV_CMD_NAPI_GET);
    if (!hdr)
        return -EMSGSIZE;
    // The busy-poll bit is tested first, so a context with both bits set is reported as 2 and not
    // as 1.
    u32 threaded = test_bit(NAPI_STATE_THREADED_BUSY_POLL, &napi->state) ? 2
                   : test_bit(NAPI_STATE_THREADED, &napi->state)       ? 1
                                                                        : 0;
    // The optional attributes follow the state: an id only from 2 up, an interrupt only when it is
    // not negative, and a thread pid only when the context has a thread. A reader must treat each
    // of them as possibly absent.
    if (napi->napi_id >= 2 && nla_put_u32(rsp, NETDEV_A_NAPI_ID, napi->napi_id))
        goto nla_put_failure;
    if (nla_put_u32(rsp, NETDEV_A_NAPI_IFINDEX, u32(napi->dev->ifindex)))
        goto nla_put_failure;
    if (napi->irq >= 0 && nla_put_u32(rsp, NETDEV_A_NAPI_IRQ, u32(napi->irq)))
        goto nla_put_failure;
    if (nla_put_u32(rsp, NETDEV_A_NAPI_THREADED, threaded))
        goto nla_put_failure;
    if (napi->thread && nla_put_u32(rsp, NETDEV_A_NAPI_PID, u32(task_pid_nr(napi->thread))))
        goto nla_put_failure;
    if (nla_put_s32(rsp, NETDEV_A_NAPI_DEFER_HARD_IRQS, s32(napi->defer_hard_irqs)) ||
        nla_put_uint(rsp, NETDEV_A_NAPI_IRQ_SUSPEND_TIMEOUT, napi->irq_suspend_timeout) ||
        nla_put_uint(rsp, NETDEV_A_NAPI_GRO_FLUSH_TIMEOUT, napi->gro_flush_timeout))
        goto nla_put_failure;
    genlmsg_end(rsp, hdr);
    return 0;
nla_put_failure:
    genlmsg_cancel(rsp, hdr);
    return -EMSGSIZE;
}

// ---- statistics ----------------------------------------------------------------------------------

constexpr u64 QSTAT_UNSET = ~0ull;
// The two write loops run to these counts, so they have to agree with the counter arrays in the
// statistics structures and with the attribute numbers computed below.
constexpr unsigned int QSTAT_RX_N = 14, QSTAT_TX_N = 13;

// Receive counter k's attribute: 9 for bytes, 8 for packets, 10 + k for the rest; transmit
// counter k's: 11, 10, then 22 + k.
int qstat_rx_attr(unsigned int k) { return k == 0 ? 9 : k == 1 ? 8 : int(10 + k); }
// The two ranges must not overlap, because a per-device message carries both directions side by
// side. Receive counters 2 to 13 take attributes 12 to 23 and transmit counters 2 to 12 take 24 to
// 34, while 8 to 11 hold packets and bytes.
int qstat_tx_attr(unsigned int k) { return k == 0 ? 11 : k == 1 ? 10 : int(22 + k); }

// A counter the driver left unset is not reported.
int netdev_nl_stats_put(skbuff *rsp, int attr, u64 value)
{
    // Zero is a real count and is sent. Only the all-ones value means that the driver did not fill
    // the counter.
    if (value == QSTAT_UNSET)
        return 0;
    return nla_put_uint(rsp, attr, value);
}

// Stops at the first attribute that does not fit. The part already written is left in place, so
// the caller has to cancel the message.
int netdev_nl_stats_write_rx(skbuff *rsp, const netdev_queue_stats_rx *rx)
{
    for (unsigned int k = 0; k < QSTAT_RX_N; k++)
        if (netdev_nl_stats_put(rsp, qstat_rx_attr(k), rx->counters[k]))
            return -EMSGSIZE;
    return 0;
}

int netdev_nl_stats_write_tx(skbuff *rsp, const netdev_queue_stats_tx *tx)
{
    for (unsigned int k = 0; k < QSTAT_TX_N; k++)
        if (netdev_nl_stats_put(rsp, qstat_tx_attr(k), tx->counters[k]))
            return -EMSGSIZE;
    return 0;
}

// True when no counter was filled in, which the callers use to drop a queue or a whole device from
// the dump. A single reported counter, even 0, makes it false.
template <typename T> bool stats_unset(const T *s)
{
    for (u64 v : s->counters)
        if (v != QSTAT_UNSET)
            return false;
    return true;
}

// Adds a queue's counters into the sum where both sides report them.
template <typename T> void stats_add(T *sum, const T *add)
{
    // The length comes from the array itself, so one template serves both directions. The sum must
    // be reported from the start: a base of 100 with queues of 10 and 20 gives 130, an unset base
    // stays unset whatever the queues say, and an unset queue counter adds nothing.
    for (unsigned int k = 0; k < sizeof(sum->counters) / sizeof(u64); k++)
        if (sum->counters[k] != QSTAT_UNSET && add->counters[k] != QSTAT_UNSET)
            sum->counters[k] += add->counters[k];
}

// Writes one message for one queue. Returning 0 does not promise that a message was written, since
// a queue without any counters is passed over; nonzero means that the buffer is full. The caller
// guarantees that stat_ops is not null.
int netdev_nl_stats_queue(net_device *netdev, skbuff *rsp, u32 q_type, int i, genl_request *info)
{
    const netdev_stat_ops *ops = netdev->stat_ops;
    void *hdr = genlmsg_put(rsp, info->snd_portid, info->snd_seq, &netdev_nl_family, NLM_F_MULTI,
                            NETDEV_CMD_QSTATS_GET);
    if (!hdr)
        return -EMSGSIZE;
    if (nla_put_u32(rsp, NETDEV_A_QSTATS_IFINDEX, u32(netdev->ifindex)) ||
        nla_put_u32(rsp, NETDEV_A_QSTATS_QUEUE_TYPE, q_type) || nla_put_u32(rsp, NETDEV_A_QSTATS_QUEUE_ID, u32(i)))
        goto nla_put_failure;
    if (q_type == NETDEV_QUEUE_TYPE_RX) {
        netdev_queue_stats_rx rx;
        // Filling every byte with 0xff turns each 64-bit counter into QSTAT_UNSET, so the driver
        // needs to write only the counters it supports, and a missing callback leaves all of them
        // unset.
        memset(&rx, 0xff, sizeof(rx));
        if (ops->get_queue_stats_rx)
            ops->get_queue_stats_rx(netdev, i, &rx);
        if (stats_unset(&rx)) {
            // The header and the queue's identity are already in the buffer at this point, so they
            // are taken out again to avoid sending an empty entry. The result 0 lets the loop go
            // on to the next queue.
            genlmsg_cancel(rsp, hdr);
            return 0;
        }
        if (netdev_nl_stats_write_rx(rsp, &rx))
            goto nla_put_failure;
    } else {
        netdev_queue_stats_tx tx;
        memset(&tx, 0xff, sizeof(tx));
        if (ops->get_queue_stats_tx)
            ops->get_queue_stats_tx(netdev, i, &tx);
        if (stats_unset(&tx)) {
            genlmsg_cancel(rsp, hdr);
            return 0;
        }
        if (netdev_nl_stats_write_tx(rsp, &tx))
            goto nla_put_failure;
    }
    genlmsg_end(rsp, hdr);
    return 0;
nla_put_failure:
    genlmsg_cancel(rsp, hdr);
    return -EMSGSIZE;
}

// The position of a dump between two calls, kept in the callback's scratch space. The code relies
// on its starting as zeros: the first device, queue 0 in both directions, and a napi_id of 0
// meaning that no context has been sent yet.
struct netdev_nl_dump_ctx {
    unsigned long ifindex;
    unsigned int rxq_idx;
    unsigned int txq_idx;
    unsigned int napi_id;
};
// The context is laid over the callback's fixed scratch array by a cast, so a new field that no
// longer fits has to fail the build instead of overwriting what follows the array.
static_assert(sizeof(netdev_nl_dump_ctx) <= sizeof(netlink_callback::ctx));
netdev_nl_dump_ctx *netdev_dump_ctx(netlink_callback *cb) { return reinterpret_cast<netdev_nl_dump_ctx *>(cb->ctx); }

// A dump of one device (the request names it by ifindex_attr) or of every device from the one
// the last answer stopped at, each by dump_one, which resumes inside the device from the
// context and clears its position when the device is done; answers go to the requester.
int netdev_nl_dump_devices(skbuff *skb, netlink_callback *cb, int ifindex_attr,
                           int (*dump_one)(net_device *, skbuff *, genl_request *, netdev_nl_dump_ctx *))
{
    // The dump_one callback runs with the device locked and returns 0 when the device is finished
    // or a negative error when it has to stop. It must not release the lock, which is dropped here
    // on both paths.
    netdev_nl_dump_ctx *ctx = netdev_dump_ctx(cb);
    genl_request *info = genl_info_dump(cb);
    net *n = sock_net(skb->sk);
    // The fill functions take the address and sequence number of the answer from info, so both are
    // copied from the dump request before any device is visited.
    info->snd_portid = NETLINK_CB(cb->skb)->portid;
    info->snd_seq = cb->nlh->nlmsg_seq;
    int err = 0;
    // With a named device the walk is skipped, and a device that does not exist is an error. In
    // the full walk a device that vanished is simply not seen.
    if (info->attrs[ifindex_attr]) {
        int ifindex = int(nla_get_u32(info->attrs[ifindex_attr]));
        net_device *netdev = netdev_nl_get_by_index_lock(n, ifindex);
        if (!netdev)
            return -ENODEV;
        err = dump_one(netdev, skb, info, ctx);
        netdev_unlock(netdev);
        return err;
    }
    while (net_device *netdev = netdev_nl_next_lock(n, &ctx->ifindex)) {
        err = dump_one(netdev, skb, info, ctx);
        netdev_unlock(netdev);
        // The index stays on the device that did not fit, so the next call finds it again and
        // dump_one carries on from the queue or context position kept in ctx.
        if (err < 0)
            break;
        // Stepping past the finished device is what makes the walk advance; without it
        // netdev_nl_next_lock would return the same device for ever.
        ctx->ifindex++;
    }
    return err;
}

// Sends receive queues first and then transmit queues, with the loop counters living in ctx so
// that a full buffer can interrupt either loop. With 4 queues each way and a buffer that fills at
// transmit queue 1, ctx holds 4 and 1; the next call skips the receive loop and starts at transmit
// queue 1.
int netdev_nl_stats_by_queue(net_device *netdev, skbuff *rsp, genl_request *info, netdev_nl_dump_ctx *ctx)
{
    if (!netdev->up)
        return 0;
    int err = 0;
    for (; ctx->rxq_idx < netdev->real_num_rx_queues; ctx->rxq_idx++) {
        err = netdev_nl_stats_queue(netdev, rsp, NETDEV_QUEUE_TYPE_RX, int(ctx->rxq_idx), info);
        if (err)
            return err;
    }
    for (; ctx->txq_idx < netdev->real_num_tx_queues; ctx->txq_idx++) {
        err = netdev_nl_stats_queue(netdev, rsp, NETDEV_QUEUE_TYPE_TX, int(ctx->txq_idx), info);
        if (err)
            return err;
    }
    // The positions are cleared only once both loops are done, so that the next device starts
    // again at queue 0.
    ctx->rxq_idx = 0;
    ctx->txq_idx = 0;
    return 0;
}

int netdev_nl_stats_by_netdev(net_device *netdev, skbuff *rsp, genl_request *info)
{
    // One message covers the whole device, so there is no position to keep inside it: if it does
    // not fit, the next call adds everything up again.
    const netdev_stat_ops *ops = netdev->stat_ops;
    netdev_queue_stats_rx rx_sum;
    netdev_queue_stats_tx tx_sum;
    memset(&rx_sum, 0xff, sizeof(rx_sum));
    memset(&tx_sum, 0xff, sizeof(tx_sum));
    // The base counters decide which totals exist at all, as stats_add leaves an unset sum alone.
    // The driver therefore has to set a base, 0 if need be, for each counter it wants totalled
    // over its queues.
    if (ops->get_base_stats)
        ops->get_base_stats(netdev, &rx_sum, &tx_sum);
    // A driver that counts nothing sends nothing.
    if (stats_unset(&rx_sum) && stats_unset(&tx_sum))
        return 0;
    for (unsigned int i = 0; i < netdev->real_num_rx_queues; i++) {
        netdev_queue_stats_rx rx;
        memset(&rx, 0xff, sizeof(rx));
        if (ops->get_queue_stats_rx)
            ops->get_queue_stats_rx(netdev, int(i), &rx);
        stats_add(&rx_sum, &rx);
    }
    for (unsigned int i = 0; i < netdev->real_num_tx_queues; i++) {
        netdev_queue_stats_tx tx;
        memset(&tx, 0xff, sizeof(tx));
        if (ops->get_queue_stats_tx)
            ops->get_queue_stats_tx(netdev, int(i), &tx);
        stats_add(&tx_sum, &tx);
    }
    // The message is started only after the sums are complete, so the early return above has
    // nothing to cancel.
    void *hdr = genlmsg_put(rsp, info->snd_portid, info->snd_seq, &netdev_nl_family, NLM_F_MULTI,
                            NETDEV_CMD_QSTATS_GET);
    if (!hdr)
        return -EMSGSIZE;
    if (nla_put_u32(rsp, NETDEV_A_QSTATS_IFINDEX, u32(netdev->ifindex)) || netdev_nl_stats_write_rx(rsp, &rx_sum) ||
        netdev_nl_stats_write_tx(rsp, &tx_sum)) {
        genlmsg_cancel(rsp, hdr);
        return -EMSGSIZE;
    }
    genlmsg_end(rsp, hdr);
    return 0;
}

int netdev_nl_qstats_get_dump_one(net_device *netdev, unsigned int scope, skbuff *skb, genl_request *info,
                                  netdev_nl_dump_ctx *ctx)
{
    // In a walk over all devices one without statistics is skipped without an error. The dump
    // handler tests a device requested by name itself, in order to answer -EOPNOTSUPP there.
    if (!netdev->stat_ops)
        return 0;
    switch (scope) {
    case 0:
        return netdev_nl_stats_by_netdev(netdev, skb, info);
    case NETDEV_QSTATS_SCOPE_QUEUE:
        return netdev_nl_stats_by_queue(netdev, skb, info, ctx);
    }
    return -EINVAL;
}

// ---- per-socket private data ---------------------------------------------------------------------

struct netdev_nl_sock {
    // Guards the list below and is taken before the device lock, both when binding and when the
    // socket's data is torn down.
    mutex lock;
    list_head bindings;
};

// Bindings of device memory are never made here; the list only ever holds what a provider
// would add.
struct netdev_nl_binding {
    list_head list;
    net_device *dev;
};

// ---- the notifier and the family -----------------------------------------------------------------

notifier_block netdev_genl_nb = {.callback = netdev_genl_netdevice_event, .next = nullptr, .priority = 0};

// Each command may have a separate entry for a single request and for a dump, with its own policy
// and highest attribute. Where both are null or 0, as for the device dump, no attributes are
// expected. Entries with GENL_ADMIN_PERM require the network administration capability from the
// sender.
constexpr genl_split_ops netdev_nl_ops[] = {
    genl_split_do(NETDEV_CMD_DEV_GET, netdev_nl_dev_get_doit, netdev_dev_get_nl_policy, NETDEV_A_DEV_IFINDEX),
    genl_split_dump(NETDEV_CMD_DEV_GET, nullptr, netdev_nl_dev_get_dumpit, nullptr, nullptr, 0),
    genl_split_do(NETDEV_CMD_QUEUE_GET, netdev_nl_queue_get_doit, netdev_queue_get_do_nl_policy,
                  NETDEV_A_QUEUE_TYPE),
    genl_split_dump(NETDEV_CMD_QUEUE_GET, nullptr, netdev_nl_queue_get_dumpit, nullptr,
                    netdev_queue_get_dump_nl_policy, NETDEV_A_QUEUE_IFINDEX),
    genl_split_do(NETDEV_CMD_NAPI_GET, netdev_nl_napi_get_doit, netdev_napi_get_do_nl_policy, NETDEV_A_NAPI_ID),
    genl_split_dump(NETDEV_CMD_NAPI_GET, nullptr, netdev_nl_napi_get_dumpit, nullptr,
                    netdev_napi_get_dump_nl_policy, NETDEV_A_NAPI_IFINDEX),
    genl_split_dump(NETDEV_CMD_QSTATS_GET, nullptr, netdev_nl_qstats_get_dumpit, nullptr,
                    netdev_qstats_get_nl_policy, NETDEV_A_QSTATS_SCOPE),
    genl_split_do(NETDEV_CMD_BIND_RX, netdev_nl_bind_rx_doit, netdev_bind_rx_nl_policy, NETDEV_A_DMABUF_FD,
                  GENL_ADMIN_PERM),
    genl_split_do(NETDEV_CMD_NAPI_SET, netdev_nl_napi_set_doit, netdev_napi_set_nl_policy, NETDEV_A_NAPI_THREADED,
                  GENL_ADMIN_PERM),
    genl_split_do(NETDEV_CMD_BIND_TX, netdev_nl_bind_tx_doit, netdev_bind_tx_nl_policy, NETDEV_A_DMABUF_FD),
    genl_split_do(NETDEV_CMD_QUEUE_CREATE, netdev_nl_queue_create_doit, netdev_queue_create_nl_policy,
                  NETDEV_A_QUEUE_LEASE, GENL_ADMIN_PERM),
};

// The order matters: senders address a group by its index here, and netdev_genl_dev_notify passes
// 0 for the management group.
constexpr genl_multicast_group netdev_nl_mcgrps[] = {
    {NETDEV_MCGRP_MGMT, 0},
    {NETDEV_MCGRP_PAGE_POOL, 0},
};

} // namespace

// Only split operations are used, so the family-wide policy and attribute limit stay empty and
// each operation brings its own. With a header size of 0 the attributes start directly after the
// generic netlink header, which the receive bind relies on when it walks the raw message. The id
// stays 0 until registration assigns one, and netdev_genl_dev_notify tests for that.
genl_family netdev_nl_family = {
    .hdrsize = 0,
    .name = NETDEV_FAMILY_NAME,
    .version = NETDEV_FAMILY_VERSION,
    .maxattr = 0,
    .netnsok = true,
    .parallel_ops = true,
    .n_ops = 0,
    .n_small_ops = 0,
    .n_split_ops = sizeof(netdev_nl_ops) / sizeof(netdev_nl_ops[0]),
    .n_mcgrps = sizeof(netdev_nl_mcgrps) / sizeof(netdev_nl_mcgrps[0]),
    .resv_start_op = 0,
    .policy = nullptr,
    .pre_doit = nullptr,
    .post_doit = nullptr,
    .bind = nullptr,
    .unbind = nullptr,
    .ops = nullptr,
    .small_ops = nullptr,
    .split_ops = netdev_nl_ops,
    .mcgrps = netdev_nl_mcgrps,
    .module = nullptr,
    .sock_priv_size = sizeof(netdev_nl_sock),
    .sock_priv_init = netdev_nl_sock_priv_init,
    .sock_priv_destroy = netdev_nl_sock_priv_destroy,
    .id = 0,
    .mcgrp_offset = 0,
    .sock_privs = nullptr,
};

int netdev_nl_dev_get_doit(skbuff *, genl_request *info)
{
    if (netdev_nl_attr_missing(info, NETDEV_A_DEV_IFINDEX))
        return -EINVAL;
    int ifindex = int(nla_get_u32(info->attrs[NETDEV_A_DEV_IFINDEX]));
    // The answer is allocated before the device is locked, so an allocation failure has nothing to
    // undo and the lock is held only for the fill.
    skbuff *rsp = genlmsg_new(NETDEV_NL_MSG_SIZE, GFP_KERNEL);
    if (!rsp)
        return -ENOMEM;
    int err;
    net_device *netdev = netdev_nl_get_by_index_lock(genl_info_net(info), ifindex);
    if (!netdev) {
        err = -ENODEV;
        goto err_free_msg;
    }
    err = netdev_nl_dev_fill(netdev, rsp, info->snd_portid, info->snd_seq, 0, info->genlhdr->cmd);
    netdev_unlock(netdev);
    if (err)
        goto err_free_msg;
    // The reply takes over the buffer whether or not sending succeeds, so its result is returned
    // directly without passing the label that frees it.
    return genlmsg_reply(rsp, info);
err_free_msg:
    nlmsg_free(rsp);
    return err;
}

int netdev_nl_dev_get_dumpit(skbuff *skb, netlink_callback *cb)
{
    netdev_nl_dump_ctx *ctx = netdev_dump_ctx(cb);
    net *n = sock_net(skb->sk);
    genl_request *info = genl_info_dump(cb);
    int err = 0;
    // This walk has its own loop because the device dump takes no ifindex filter and keeps no
    // position inside a device: a device either fits as a whole or is tried again in the next
    // call.
    while (net_device *netdev = netdev_nl_next_lock(n, &ctx->ifindex)) {
        err = netdev_nl_dev_fill(netdev, skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, NLM_F_MULTI,
                                 info->genlhdr->cmd);
        netdev_unlock(netdev);
        if (err < 0)
            break;
        ctx->ifindex++;
    }
    return err;
}

// Answers for one queue, named by id, type and ifindex together. A device that is down gives
// -ENOENT, while an id beyond the queues in use gives -EINVAL, so a requester can tell the two
// apart.
int netdev_nl_queue_get_doit(skbuff *, genl_request *info)
{
    if (netdev_nl_attr_missing(info, NETDEV_A_QUEUE_ID) || netdev_nl_attr_missing(info, NETDEV_A_QUEUE_TYPE) ||
        netdev_nl_attr_missing(info, NETDEV_A_QUEUE_IFINDEX))
        return -EINVAL;
    u32 q_id = nla_get_u32(info->attrs[NETDEV_A_QUEUE_ID]);
    u32 q_type = nla_get_u32(info->attrs[NETDEV_A_QUEUE_TYPE]);
    int ifindex = int(nla_get_u32(info->attrs[NETDEV_A_QUEUE_IFINDEX]));
    skbuff *rsp = genlmsg_new(NETDEV_NL_MSG_SIZE, GFP_KERNEL);
    if (!rsp)
        return -ENOMEM;
    int err;
    net_device *netdev = netdev_nl_get_by_index_lock(genl_info_net(info), ifindex);
    if (!netdev) {
        err = -ENODEV;
        goto err_free_msg;
    }
    if (!netdev->up)
        err = -ENOENT;
    else
        err = netdev_nl_queue_validate(netdev, q_id, q_type);
    if (!err)
        err = netdev_nl_queue_fill_one(rsp, netdev, q_id, q_type, info);
    netdev_unlock(netdev);
    if (err)
        goto err_free_msg;
    return genlmsg_reply(rsp, info);
err_free_msg:
    nlmsg_free(rsp);
    return err;
}

namespace {

// Resumes like the per-queue statistics: the counters in ctx survive a full buffer and return to 0
// when the device is done. The real queue counts are read again in each call, so queues removed in
// between end the loops early.
int netdev_nl_queue_dump_one(net_device *netdev, skbuff *rsp, genl_request *info, netdev_nl_dump_ctx *ctx)
{
    if (!netdev->up)
        return 0;
    int err = 0;
    for (; ctx->rxq_idx < netdev->real_num_rx_queues; ctx->rxq_idx++) {
        err = netdev_nl_queue_fill_one(rsp, netdev, ctx->rxq_idx, NETDEV_QUEUE_TYPE_RX, info);
        if (err)
            return err;
    }
    for (; ctx->txq_idx < netdev->real_num_tx_queues; ctx->txq_idx++) {
        err = netdev_nl_queue_fill_one(rsp, netdev, ctx->txq_idx, NETDEV_QUEUE_TYPE_TX, info);
        if (err)
            return err;
    }
    ctx->rxq_idx = 0;
    ctx->txq_idx = 0;
    return 0;
}

} // namespace

int netdev_nl_queue_get_dumpit(skbuff *skb, netlink_callback *cb)
{
    return netdev_nl_dump_devices(skb, cb, NETDEV_A_QUEUE_IFINDEX, netdev_nl_queue_dump_one);
}

int netdev_nl_napi_get_doit(skbuff *, genl_request *info)
{
    if (netdev_nl_attr_missing(info, NETDEV_A_NAPI_ID))
        return -EINVAL;
    unsigned int napi_id = nla_get_u32(info->attrs[NETDEV_A_NAPI_ID]);
    skbuff *rsp = genlmsg_new(NETDEV_NL_MSG_SIZE, GFP_KERNEL);
    if (!rsp)
        return -ENOMEM;
    int err;
    // The lookup returns with the lock of the context's device already held, which is why the
    // unlock goes through napi->dev and no device lookup appears here.
    napi_struct *napi = netdev_napi_by_id_lock(genl_info_net(info), napi_id);
    if (napi) {
        err = netdev_nl_napi_fill_one(rsp, napi, info);
        netdev_unlock(napi->dev);
    } else {
        nl_set_bad_attr_policy(info->extack, info->attrs[NETDEV_A_NAPI_ID], nullptr);
        err = -ENOENT;
    }
    if (err)
        goto err_free_msg;
    // A context of a device that is down answers nothing.
    if (!rsp->len) {
        err = -ENOENT;
        goto err_free_msg;
    }
    return genlmsg_reply(rsp, info);
err_free_msg:
    nlmsg_free(rsp);
    return err;
}

namespace {

// The contexts of a device with ids of at least 2, from the largest down, resuming below the
// last id sent.
int netdev_nl_napi_dump_one(net_device *netdev, skbuff *rsp, genl_request *info, netdev_nl_dump_ctx *ctx)
{
    if (!netdev->up)
        return 0;
    unsigned int prev_id = 0;
    int err = 0;
    // The list is walked from its head on each call and entries already sent are skipped, so no
    // pointer into the list has to outlive the lock. With ids 9, 7 and 5 and a buffer that fills
    // at 5, ctx holds 7; the next call passes over 9 and 7 and sends 5.
    for (napi_struct *napi : list_entries(&netdev->napi_list, &napi_struct::dev_list)) {
        if (napi->napi_id < 2)
            continue;
        // The list is kept in strictly descending id order.
        BUG_ON(prev_id && napi->napi_id >= prev_id);
        prev_id = napi->napi_id;
        if (ctx->napi_id && napi->napi_id >= ctx->napi_id)
            continue;
        err = netdev_nl_napi_fill_one(rsp, napi, info);
        if (err)
            return err;
        // Recorded only after the context has been written, so one that did not fit is tried again
        // and not lost.
        ctx->napi_id = napi->napi_id;
    }
    // Without this reset the next device in the walk would lose its contexts with ids at or above
    // the last one sent.
    ctx->napi_id = 0;
    return 0;
}

} // namespace

int netdev_nl_napi_get_dumpit(skbuff *skb, netlink_callback *cb)
{
    return netdev_nl_dump_devices(skb, cb, NETDEV_A_NAPI_IFINDEX, netdev_nl_napi_dump_one);
}

// Changes only the settings present in the request. The threaded mode comes first because it is
// the one step that can fail, and its failure leaves the other settings untouched.
int netdev_nl_napi_set_doit(skbuff *, genl_request *info)
{
    if (netdev_nl_attr_missing(info, NETDEV_A_NAPI_ID))
        return -EINVAL;
    unsigned int napi_id = nla_get_u32(info->attrs[NETDEV_A_NAPI_ID]);
    napi_struct *napi = netdev_napi_by_id_lock(genl_info_net(info), napi_id);
    if (!napi) {
        nl_set_bad_attr_policy(info->extack, info->attrs[NETDEV_A_NAPI_ID], nullptr);
        return -ENOENT;
    }
    int err = 0;
    if (info->attrs[NETDEV_A_NAPI_THREADED]) {
        err = napi_set_threaded(napi, u8(nla_get_u32(info->attrs[NETDEV_A_NAPI_THREADED])));
        if (err)
            goto out;
    }
    if (info->attrs[NETDEV_A_NAPI_DEFER_HARD_IRQS]) {
        u32 defer = nla_get_u32(info->attrs[NETDEV_A_NAPI_DEFER_HARD_IRQS]);
        // The store is marked for readers that look at the value without the device lock. Where
        // the context has a config, the same value goes there too, so that the live and the kept
        // setting agree; the two timeouts below follow the same pattern.
        WRITE_ONCE(napi->defer_hard_irqs, defer);
        if (napi->config)
            napi->config->defer_hard_irqs = defer;
    }
    if (info->attrs[NETDEV_A_NAPI_IRQ_SUSPEND_TIMEOUT]) {
        u64 t = nla_get_uint(info->attrs[NETDEV_A_NAPI_IRQ_SUSPEND_TIMEOUT]);
        WRITE_ONCE(napi->irq_suspend_timeout, (unsigned long)t);
        if (napi->config)
            napi->config->irq_suspend_timeout = t;
    }
    if (info->attrs[NETDEV_A_NAPI_GRO_FLUSH_TIMEOUT]) {
        u64 t = nla_get_uint(info->attrs[NETDEV_A_NAPI_GRO_FLUSH_TIMEOUT]);
        WRITE_ONCE(napi->gro_flush_timeout, (unsigned long)t);
        if (napi->config)
            napi->config->gro_flush_timeout = t;
    }
out:
    netdev_unlock(napi->dev);
    return err;
}

// Does not go through netdev_nl_dump_devices because its per-device step needs the scope as well,
// and because a named device without statistics is an error here. A request without a scope gets
// one total per device.
int netdev_nl_qstats_get_dumpit(skbuff *skb, netlink_callback *cb)
{
    netdev_nl_dump_ctx *ctx = netdev_dump_ctx(cb);
    genl_request *info = genl_info_dump(cb);
    net *n = sock_net(skb->sk);
    info->snd_portid = NETLINK_CB(cb->skb)->portid;
    info->snd_seq = cb->nlh->nlmsg_seq;
    unsigned int scope = 0;
    if (info->attrs[NETDEV_A_QSTATS_SCOPE])
        scope = unsigned(nla_get_uint(info->attrs[NETDEV_A_QSTATS_SCOPE]));
    int err = 0;
    if (info->attrs[NETDEV_A_QSTATS_IFINDEX]) {
        int ifindex = int(nla_get_u32(info->attrs[NETDEV_A_QSTATS_IFINDEX]));
        net_device *netdev = netdev_nl_get_by_index_lock(n, ifindex);
        if (!netdev)
            return -ENODEV;
        if (netdev->stat_ops)
            err = netdev_nl_qstats_get_dump_one(netdev, scope, skb, info, ctx);
        else {
            nl_set_bad_attr_policy(info->extack, info->attrs[NETDEV_A_QSTATS_IFINDEX], nullptr);
            err = -EOPNOTSUPP;
        }
        netdev_unlock(netdev);
        return err;
    }
    if (scope > NETDEV_QSTATS_SCOPE_QUEUE)
        return -EINVAL;
    while (net_device *netdev = netdev_nl_next_lock(n, &ctx->ifindex)) {
        err = netdev_nl_qstats_get_dump_one(netdev, scope, skb, info, ctx);
        netdev_unlock(netdev);
        if (err < 0)
            break;
        ctx->ifindex++;
    }
    return err;
}

int netdev_nl_bind_rx_doit(skbuff *skb, genl_request *info)
{
    if (netdev_nl_attr_missing(info, NETDEV_A_DMABUF_IFINDEX) || netdev_nl_attr_missing(info, NETDEV_A_DMABUF_FD) ||
        netdev_nl_attr_missing(info, NETDEV_A_DMABUF_QUEUES))
        return -EINVAL;
    // The private data belongs to the requesting socket, and failure arrives as an error encoded
    // in the pointer, so the test is IS_ERR and not a comparison with null.
    auto *priv = static_cast<netdev_nl_sock *>(genl_sk_priv_get(&netdev_nl_family, NETLINK_CB(skb)->sk));
    if (IS_ERR(priv))
        return int(PTR_ERR(priv));
    int ifindex = int(nla_get_u32(info->attrs[NETDEV_A_DMABUF_IFINDEX]));
    int err = 0;
    mutex_lock(&priv->lock);
    net_device *netdev = netdev_nl_get_by_index_lock(genl_info_net(info), ifindex);
    if (!netdev || !netif_device_present(netdev)) {
        err = -ENODEV;
        goto err_unlock_sock;
    }
    if (!netdev_queue_mgmt_ops(netdev)) {
        nl_set_bad_attr_policy(info->extack, info->attrs[NETDEV_A_DMABUF_IFINDEX], nullptr);
        err = -EOPNOTSUPP;
        goto err_unlock;
    }
    {
        // The block keeps these initialised locals out of scope at the labels below, since C++
        // does not allow a goto to jump past such a declaration into its scope.
        unsigned long chosen[(1024 + 8 * sizeof(long) - 1) / (8 * sizeof(long))] = {};
        int first = -1;
        device *dma_dev = nullptr;
        const nlattr *attr;
        int rem;
        // The queues attribute may occur several times, once per queue, while info->attrs has a
        // single slot per type. The raw message is therefore walked so that each occurrence is
        // seen.
        nla_for_each_attr(attr, static_cast<nlattr *>(genlmsg_data(info->genlhdr)), genlmsg_len(info->genlhdr),
                          rem)
        {
            if (nla_type(attr) != NETDEV_A_DMABUF_QUEUES)
                continue;
            if (!(attr->attr_type & NLA_F_NESTED)) {
                nl_set_err_msg_attr(info->extack, attr, "NLA_F_NESTED is missing");
                err = -EINVAL;
                goto err_unlock;
            }
            nlattr *tb[NETDEV_A_QUEUE_ID_MAX + 1];
            // The nest was only reached by type in this walk, so it is parsed again, strictly, to
            // get at its members. The parse fills tb, with null for each absent member, which the
            // next test depends on.
            err = __nla_parse(tb, NETDEV_A_QUEUE_ID_MAX, static_cast<nlattr *>(nla_data(attr)), nla_len(attr),
                              netdev_queue_id_nl_policy, NL_VALIDATE_STRICT, info->extack);
            if (err < 0)
                goto err_unlock;
            if (!tb[NETDEV_A_QUEUE_ID_ID] || !tb[NETDEV_A_QUEUE_ID_TYPE]) {
                nl_set_err_attr_missing(info->extack, attr,
                                        tb[NETDEV_A_QUEUE_ID_ID] ? NETDEV_A_QUEUE_ID_TYPE : NETDEV_A_QUEUE_ID_ID);
                err = -EINVAL;
                goto err_unlock;
            }
            if (nla_get_u32(tb[NETDEV_A_QUEUE_ID_TYPE]) != NETDEV_QUEUE_TYPE_RX) {
                nl_set_bad_attr_policy(info->extack, tb[NETDEV_A_QUEUE_ID_TYPE], nullptr);
                err = -EINVAL;
                goto err_unlock;
            }
            u32 id = nla_get_u32(tb[NETDEV_A_QUEUE_ID_ID]);
            if (id >= netdev->real_num_rx_queues) {
                nl_set_bad_attr_policy(info->extack, tb[NETDEV_A_QUEUE_ID_ID], nullptr);
                err = -EINVAL;
                goto err_unlock;
            }
            if (id < 1024)
                chosen[id / (8 * sizeof(long))] |= 1ul << (id % (8 * sizeof(long)));
            // Every queue must share one DMA device.
            device *d = netdev_queue_get_dma_dev(netdev, id, NETDEV_QUEUE_TYPE_RX);
            // The first queue sets the DMA device that all later ones are compared with. For
            // queues 0 and 3, first becomes 0 and queue 3 is checked against queue 0's device; on
            // a mismatch the message names 3 and 0.
            if (first < 0) {
                first = int(id);
                dma_dev = d;
            } else if (d != dma_dev) {
                nl_set_err_msg_fmt(info->extack, "%sDMA device mismatch between queue %u and %u (multi-PF device?)%s",
                                   "", id, unsigned(first), "");
                err = -EOPNOTSUPP;
                goto err_unlock;
            }
        }
        // Device-memory bindings are not part of this system.
        err = -EOPNOTSUPP;
    }
err_unlock:
    netdev_unlock(netdev);
err_unlock_sock:
    mutex_unlock(&priv->lock);
    return err;
}

int netdev_nl_bind_tx_doit(skbuff *, genl_request *info)
{
    if (netdev_nl_attr_missing(info, NETDEV_A_DMABUF_IFINDEX) || netdev_nl_attr_missing(info, NETDEV_A_DMABUF_FD))
        return -EINVAL;
    // The device is looked up and checked for presence first, so a wrong ifindex gives -ENODEV and
    // only an existing, present device gets the -EOPNOTSUPP answer.
    int ifindex = int(nla_get_u32(info->attrs[NETDEV_A_DMABUF_IFINDEX]));
    net_device *netdev = netdev_nl_get_by_index_lock(genl_info_net(info), ifindex);
    if (!netdev)
        return -ENODEV;
    if (!netif_device_present(netdev)) {
        netdev_unlock(netdev);
        return -ENODEV;
    }
    // No driver here transmits from device memory.
    nl_set_err_msg(info->extack, "Driver does not support netmem TX");
    netdev_unlock(netdev);
    return -EOPNOTSUPP;
}

// Creates a receive queue on the device named by the request and ties it to an existing queue of a
// second, physical device. Everything that can be judged from the message alone is checked before
// memory is allocated or a lock taken. After that the virtual device is locked first and the
// physical one second, and both stay locked until the lease is in place.
int netdev_nl_queue_create_doit(skbuff *skb, genl_request *info)
{
    if (netdev_nl_attr_missing(info, NETDEV_A_QUEUE_IFINDEX) || netdev_nl_attr_missing(info, NETDEV_A_QUEUE_TYPE) ||
        netdev_nl_attr_missing(info, NETDEV_A_QUEUE_LEASE))
        return -EINVAL;
    if (nla_get_u32(info->attrs[NETDEV_A_QUEUE_TYPE]) != NETDEV_QUEUE_TYPE_RX) {
        nl_set_bad_attr_policy(info->extack, info->attrs[NETDEV_A_QUEUE_TYPE], nullptr);
        return -EINVAL;
    }
    nlattr *lease[NETDEV_A_LEASE_MAX + 1];
    nlattr *nest = info->attrs[NETDEV_A_QUEUE_LEASE];
    int err = __nla_parse(lease, NETDEV_A_LEASE_MAX, static_cast<nlattr *>(nla_data(nest)), nla_len(nest),
                          netdev_lease_nl_policy, NL_VALIDATE_STRICT, info->extack);
    if (err < 0)
        return err;
    if (!lease[NETDEV_A_LEASE_IFINDEX] || !lease[NETDEV_A_LEASE_QUEUE]) {
        nl_set_err_attr_missing(info->extack, nest,
                                lease[NETDEV_A_LEASE_IFINDEX] ? NETDEV_A_LEASE_QUEUE : NETDEV_A_LEASE_IFINDEX);
        return -EINVAL;
    }
    // Naming another namespace needs the network administration capability, and the check comes
    // before the id is resolved, so a requester without it learns nothing about whether the id
    // exists.
    if (lease[NETDEV_A_LEASE_NETNS_ID] && !netlink_net_capable(skb, CAP_NET_ADMIN))
        return -EPERM;
    nlattr *queue[NETDEV_A_QUEUE_ID_MAX + 1];
    nlattr *qnest = lease[NETDEV_A_LEASE_QUEUE];
    err = __nla_parse(queue, NETDEV_A_QUEUE_ID_MAX, static_cast<nlattr *>(nla_data(qnest)), nla_len(qnest),
                      netdev_queue_id_nl_policy, NL_VALIDATE_STRICT, info->extack);
    if (err < 0)
        return err;
    if (!queue[NETDEV_A_QUEUE_ID_ID] || !queue[NETDEV_A_QUEUE_ID_TYPE]) {
        nl_set_err_attr_missing(info->extack, qnest,
                                queue[NETDEV_A_QUEUE_ID_ID] ? NETDEV_A_QUEUE_ID_TYPE : NETDEV_A_QUEUE_ID_ID);
        return -EINVAL;
    }
    if (nla_get_u32(queue[NETDEV_A_QUEUE_ID_TYPE]) != NETDEV_QUEUE_TYPE_RX) {
        nl_set_bad_attr_policy(info->extack, queue[NETDEV_A_QUEUE_ID_TYPE], nullptr);
        return -EINVAL;
    }
    int ifindex = int(nla_get_u32(info->attrs[NETDEV_A_QUEUE_IFINDEX]));
    int ifindex_lease = int(nla_get_u32(lease[NETDEV_A_LEASE_IFINDEX]));
    // The lease nest gives the physical device and its queue, while the outer ifindex names the
    // device that receives the new queue. The two ifindexes may come from different namespaces and
    // may even be equal then.
    u32 queue_id_lease = nla_get_u32(queue[NETDEV_A_QUEUE_ID_ID]);

    skbuff *rsp = genlmsg_new(NETDEV_NL_MSG_SIZE, GFP_KERNEL);
    if (!rsp)
        return -ENOMEM;
    net *src_net = genl_info_net(info);
    bool put_ns = false;
    net_device *netdev = netdev_nl_get_by_index_lock(genl_info_net(info), ifindex);
    // Declared ahead of the first goto, because the error labels share this scope and C++ does not
    // allow a jump past an initialised local.
    net_device *netdev_lease = nullptr;
    if (!netdev) {
        err = -ENODEV;
        goto err_genlmsg_free;
    }
    if (!netdev_can_create_queue(netdev, info->extack)) {
        err = -EINVAL;
        goto err_unlock_netdev;
    }
    if (lease[NETDEV_A_LEASE_NETNS_ID]) {
        // The id is resolved relative to the requester's namespace and the lookup returns a
        // reference. put_ns records that one is owed, as the default src_net is borrowed from the
        // request and must not be put.
        src_net = get_net_ns_by_id(genl_info_net(info), nla_get_s32(lease[NETDEV_A_LEASE_NETNS_ID]));
        if (!src_net) {
            err = -ENONET;
            goto err_unlock_netdev;
        }
        put_ns = true;
    }
    {
        net_device *phys = dev_get_by_index(src_net, ifindex_lease);
        if (!phys) {
            err = -ENODEV;
            goto err_put_ns;
        }
        if (!netdev_can_lease_queue(phys, info->extack)) {
            netdev_put(phys);
            err = -EINVAL;
            goto err_put_ns;
        }
        netdev_lock(phys);
        if (phys->reg_state > NETREG_REGISTERED) {
            netdev_unlock(phys);
            netdev_put(phys);
            err = -ENODEV;
            goto err_put_ns;
        }
        // As in netdev_nl_get_by_index_lock, the held lock takes over from the reference once the
        // registration state has been checked.
        netdev_put(phys);
        netdev_lease = phys;
    }
    // The queue count is compared under the physical device's lock, so the id remains valid up to
    // the lease. With 8 real queues the ids 0 to 7 pass and 8 gives -ERANGE.
    if (queue_id_lease >= netdev_lease->real_num_rx_queues) {
        nl_set_bad_attr_policy(info->extack, queue[NETDEV_A_QUEUE_ID_ID], nullptr);
        err = -ERANGE;
        goto err_unlock_netdev_lease;
    }
    if (netdev_queue_busy(netdev_lease, queue_id_lease, NETDEV_QUEUE_TYPE_RX, info->extack)) {
        err = -EBUSY;
        goto err_unlock_netdev_lease;
    }
    {
        // All leased queues of a virtual device come from one physical device.
        netdev_rx_queue *last = &netdev->rx_queues[netdev->real_num_rx_queues - 1];
        // Looking at the last queue in use is enough as long as this rule holds for each earlier
        // lease. If that queue has no lease, the new one is free to choose its physical device.
        if (last->lease && last->lease->dev != netdev_lease) {
            nl_set_err_msg(info->extack, "Leasing queues from different devices not supported");
            err = -EOPNOTSUPP;
            goto err_unlock_netdev_lease;
        }
    }
    {
        // The driver's callback returns the index of the new queue or a negative error, which is
        // passed on unchanged. It comes after the range, busy and same-device checks, so a refused
        // lease creates no queue.
        int new_idx = netdev_queue_mgmt_ops(netdev)->ndo_queue_create(netdev, info->extack);
        if (new_idx < 0) {
            err = new_idx;
            goto err_unlock_netdev_lease;
        }
        // The new virtual queue is the first argument and the physical queue it borrows the
        // second. Both device locks are held, so neither side can be seen with half a lease by
        // code that takes the lock.
        netdev_rx_queue_lease(&netdev->rx_queues[new_idx], &netdev_lease->rx_queues[queue_id_lease]);
        void *hdr = genlmsg_put_reply(rsp, info, &netdev_nl_family, 0, info->genlhdr->cmd);
        if (!hdr || nla_put_u32(rsp, NETDEV_A_QUEUE_ID, u32(new_idx))) {
            err = -EMSGSIZE;
            goto err_unlock_netdev_lease;
        }
        genlmsg_end(rsp, hdr);
    }
    // The physical device is unlocked before the reference on its namespace is dropped, and the
    // error path keeps the same order. The answer is sent only after both locks are released.
    netdev_unlock(netdev_lease);
    if (put_ns)
        put_net(src_net);
    netdev_unlock(netdev);
    return genlmsg_reply(rsp, info);

// The labels undo the steps in reverse, and each failure enters at the one that matches what it
// holds: the physical lock, the namespace reference, the virtual lock and last the answer buffer.
err_unlock_netdev_lease:
    netdev_unlock(netdev_lease);
err_put_ns:
    if (put_ns)
        put_net(src_net);
err_unlock_netdev:
    netdev_unlock(netdev);
err_genlmsg_free:
    nlmsg_free(rsp);
    return err;
}

// Sets up the private data of a socket before the bind handler can use it: the lock has to be
// ready for mutex_lock, and the empty list lets the teardown run without any binding ever made.
void netdev_nl_sock_priv_init(void *p)
{
    auto *priv = static_cast<netdev_nl_sock *>(p);
    mutex_init(&priv->lock);
    INIT_LIST_HEAD(&priv->bindings);
}

void netdev_nl_sock_priv_destroy(void *p)
{
    auto *priv = static_cast<netdev_nl_sock *>(p);
    mutex_lock(&priv->lock);
    // The safe form of the iteration fetches the next entry in advance, so the current binding may
    // go away during its turn.
    for (auto *binding : list_entries_safe(&priv->bindings, &netdev_nl_binding::list)) {
        net_device *dev = binding->dev;
        dev_hold(dev);
        netdev_lock(dev);
        netdev_unlock(dev);
        netdev_put(dev);
    }
    mutex_unlock(&priv->lock);
}

int netdev_genl_netdevice_event(notifier_block *, unsigned long event, void *ptr)
{
    net_device *netdev = netdev_notifier_info_to_dev(ptr);
    switch (event) {
    case NETDEV_REGISTER:
    case NETDEV_UNREGISTER: {
        // Both events share one path and differ only in the command, which tells listeners whether
        // the device came or went. The message body is the same full description in either case.
        u8 cmd = event == NETDEV_REGISTER ? NETDEV_CMD_DEV_ADD_NTF : NETDEV_CMD_DEV_DEL_NTF;
        bool take = !netdev_need_ops_lock(netdev) || !mutex_is_locked(&netdev->lock);
        if (take)
            netdev_lock(netdev);
        netdev_genl_dev_notify(netdev, cmd);
        if (take)
            netdev_unlock(netdev);
        break;
    }
    case NETDEV_XDP_FEAT_CHANGE:
        netdev_genl_dev_notify(netdev, NETDEV_CMD_DEV_CHANGE_NTF);
        break;
    }
    // The result does not depend on the notification, so a message that could not be built or sent
    // never holds up the registration or removal of a device.
    return notifier_ok;
}

int netdev_genl_init()
{
    // The notifier goes in first. An event that arrives before the family is registered finds an
    // id of 0 in netdev_genl_dev_notify and is dropped.
    int err = register_netdevice_notifier(&netdev_genl_nb);
    if (err)
        return err;
    err = genl_register_family(&netdev_nl_family);
    if (err) {
        // Without the family the notifier has nothing to send to, so it is taken out again and a
        // failed start leaves nothing registered.
        unregister_netdevice_notifier(&netdev_genl_nb);
        return err;
    }
    return 0;
}
device_initcall(netdev_genl_init);

} // namespace vorel
