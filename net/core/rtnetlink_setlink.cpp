// Link changes over routing netlink: the new, set and delete link handlers, the link-property
// handlers that add and remove alternative names, and the one change routine they share.
// do_setlink applies a request's attributes in a fixed order and does not undo what it already
// applied when a later step fails; it then warns and still announces the changes made.  New,
// set and delete resolve namespaces and capabilities before they take RTNL themselves; the
// property handlers run under the dispatcher's RTNL.
#include <uapi/vorel/if.h>
#include <uapi/vorel/if_arp.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/rtnetlink.h>
#include <vorel/bitops.h>
#include <vorel/bpf_net.h>
#include <vorel/capability.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/if_link.h>
#include <vorel/inet.h>
#include <vorel/module.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netlink.h>
#include <vorel/nlattr.h>
#include <vorel/printk.h>
#include <vorel/rtnetlink.h>
#include <vorel/rwsem.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/srcu.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// The change status of one do_setlink call: something changed; a state announcement is due.
constexpr int DO_SETLINK_MODIFIED = 1, DO_SETLINK_NOTIFY = 3;
// Limits of the size attributes.
constexpr u32 GSO_MAX_SEGS = 65535, GRO_MAX_SIZE = 524280;
// Queue counts a created device may ask for.
constexpr unsigned int RTNL_MAX_QUEUES = 4096;
// Only one VLAN may be given in a VLAN list.
constexpr int MAX_VLAN_LIST_LEN = 1;

// One virtual function's settings (inside each entry of attribute 22).
constexpr nla_policy ifla_vf_policy[IFLA_VF_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_UNSPEC, sizeof(ifla_vf_mac)),         // 1
    NLA_POLICY(NLA_UNSPEC, sizeof(ifla_vf_vlan)),        // 2
    NLA_POLICY(NLA_UNSPEC, sizeof(ifla_vf_tx_rate)),     // 3
    NLA_POLICY(NLA_UNSPEC, sizeof(ifla_vf_spoofchk)),    // 4
    NLA_POLICY(NLA_UNSPEC, sizeof(ifla_vf_link_state)),  // 5
    NLA_POLICY(NLA_UNSPEC, sizeof(ifla_vf_rate)),        // 6
    NLA_POLICY(NLA_UNSPEC, sizeof(ifla_vf_rss_query_en)), // 7
    NLA_POLICY(NLA_NESTED),                              // 8
    NLA_POLICY(NLA_UNSPEC, sizeof(ifla_vf_trust)),       // 9
    NLA_POLICY(NLA_UNSPEC, sizeof(ifla_vf_guid)),        // 10
    NLA_POLICY(NLA_UNSPEC, sizeof(ifla_vf_guid)),        // 11
    NLA_POLICY(NLA_NESTED),                              // 12
    NLA_POLICY_REJECT(),                                 // 13
};
// record_of copies these records whole out of attribute payloads, and the policy table above uses
// the same sizes, so their layout is part of the message format. A member added or padded
// differently would change what is read from a request; the build stops instead.
static_assert(sizeof(ifla_vf_tx_rate) == 8 && sizeof(ifla_vf_vlan) == 12 && sizeof(ifla_vf_rate) == 12);

// The payload of a nested attribute is itself a run of attributes, so its data and length go to
// the parser as a message body would. The table needs maxtype + 1 slots because it is indexed by
// attribute type from 0 to maxtype, which is why callers declare arrays such as vfinfo[IFLA_VF_MAX
// + 1].
int parse_nested(nlattr **tb, int maxtype, const nlattr *nla, const nla_policy *policy, netlink_extack *extack)
{
    return __nla_parse(tb, maxtype, static_cast<const nlattr *>(nla_data(nla)), nla_len(nla), policy,
                       NL_VALIDATE_LIBERAL, extack);
}

// A record copied out of an attribute whose policy guaranteed its size (payloads are only
// 4-byte aligned).
template <typename T> T record_of(const nlattr *nla)
{
    // This reads sizeof(T) bytes without looking at the attribute's length, so the length has to
    // be checked first, by a policy or, as for the VLAN list entries, by hand. A cast in place of
    // the copy could make a misaligned access for a record with 64-bit members.
    T rec;
    memcpy(&rec, nla_data(nla), sizeof(rec));
    return rec;
}

// The flags a request asks for: the header's flags as they are without a change mask, else its
// masked flags over the current ones, whose promiscuous and all-multicast bits are the user's.
unsigned int rtnl_dev_combine_flags(const net_device *dev, const ifinfomsg *ifm)
{
    // With a mask, only the masked bits come from the request. Current flags 0x1002 with ifi_flags
    // 0x1 and ifi_change 0x1 give 0x1003: bit 0 is taken from the request and the rest is kept.
    // Promiscuous and all-multicast are taken from gflags, so a mode that is on only for some
    // other user of the device does not become a request of this user.
    unsigned int flags = ifm->ifi_flags;
    if (ifm->ifi_change)
        flags = (flags & ifm->ifi_change) |
                (((dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI)) | (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI))) &
                 ~ifm->ifi_change);
    return flags;
}

} // namespace

// ---- namespaces ----------------------------------------------------------------------------------

namespace {

// The namespace named by attribute 19 or 28, null when neither is given.
net *rtnl_link_get_net_ifla(nlattr *tb[])
{
    // The result may be an error pointer as well as a namespace, so callers test for that before
    // they use it. Null means only that neither attribute was present, which leaves the choice of
    // a default to the caller. A namespace comes back with a reference that the caller drops.
    if (tb[IFLA_NET_NS_PID])
        return get_net_ns_by_pid(int(nla_get_u32(tb[IFLA_NET_NS_PID])));
    if (tb[IFLA_NET_NS_FD])
        return get_net_ns_by_fd(int(nla_get_u32(tb[IFLA_NET_NS_FD])));
    return nullptr;
}

} // namespace

net *rtnl_link_get_net(net *src_net, nlattr *tb[])
{
    // An error pointer is not null, so it passes through to the caller unchanged. The fallback
    // takes a reference on the source namespace too; the caller can then call put_net on the
    // result without knowing which way it was found.
    net *n = rtnl_link_get_net_ifla(tb);
    return n ? n : get_net(src_net);
}

// The target is looked for by process or descriptor first, then by namespace id, and is the source
// namespace when the request gives none of them. Whichever it is, the sender needs the capability
// there. Success returns a referenced namespace and failure an error pointer, never null.
net *rtnl_link_get_net_capable(const skbuff *skb, net *src_net, nlattr *tb[], int cap)
{
    net *n = rtnl_link_get_net_ifla(tb);
    if (!n && tb[IFLA_TARGET_NETNSID]) {
        // A namespace id has a meaning only relative to another namespace, here the requester's.
        // An unknown id is refused; falling back to the source namespace would apply the change in
        // the wrong place.
        n = get_net_ns_by_id(src_net, nla_get_s32(tb[IFLA_TARGET_NETNSID]));
        if (!n)
            return ERR_PTR<net>(-EINVAL);
    }
    if (!n)
        n = get_net(src_net);
    if (IS_ERR(n))
        return n;
    // The capability is tested against the user namespace that owns the target, so being
    // privileged over one's own namespace is not enough to act in another. On refusal the
    // reference is dropped here, because the caller receives only the error pointer and could not
    // drop it.
    if (!netlink_ns_capable(skb, n->owner_user_ns, cap)) {
        put_net(n);
        return ERR_PTR<net>(-EPERM);
    }
    return n;
}

int rtnl_nla_parse_ifinfomsg(nlattr **tb, const nlattr *nla_peer, netlink_extack *extack)
{
    // The payload is a link header followed by link attributes.
    if (nla_len(nla_peer) < int(sizeof(ifinfomsg))) {
        nl_set_err_msg_attr(extack, nla_peer, "Invalid header length");
        return -EINVAL;
    }
    ifinfomsg ifm;
    memcpy(&ifm, nla_data(nla_peer), sizeof(ifm));
    // Zero is allowed and means that no index was chosen; only negative values are refused.
    if (ifm.ifi_index < 0) {
        nl_set_err_msg_attr(extack, nla_peer, "ifindex can't be negative");
        return -EINVAL;
    }
    const u8 *attrs = static_cast<const u8 *>(nla_data(nla_peer)) + NLMSG_ALIGN(sizeof(ifinfomsg));
    // The attributes start after the aligned header. With a 16-byte header a 40-byte payload
    // leaves 24 bytes of attributes and a 16-byte payload leaves none, which parses as an empty
    // table. The clamp below keeps the length from going negative should alignment ever push the
    // start past the end.
    int len = nla_len(nla_peer) - int(NLMSG_ALIGN(sizeof(ifinfomsg)));
    return __nla_parse(tb, IFLA_MAX, reinterpret_cast<const nlattr *>(attrs), len > 0 ? len : 0, ifla_policy,
                       NL_VALIDATE_LIBERAL, extack);
}

namespace {

// The peer's namespace of a kind that makes device pairs: from the peer link message inside
// the kind data (validated by the kind), else from the request itself; null when neither names
// one.
net *rtnl_get_peer_net(const skbuff *skb, const link_kind_ops *ops, nlattr *tbp[], nlattr *data[],
                       netlink_extack *extack)
{
    net *n;
    // The data table is null when the kind takes no attributes or the request carried none. The
    // request's own namespace attributes then serve for the peer as well, so both devices of the
    // pair are meant for the same place.
    if (!data || !data[ops->peer_type]) {
        n = rtnl_link_get_net_ifla(tbp);
    } else {
        nlattr *tb[IFLA_MAX + 1];
        int err = rtnl_nla_parse_ifinfomsg(tb, data[ops->peer_type], extack);
        if (err < 0)
            return ERR_PTR<net>(err);
        // The peer's attributes go through the kind's own check just as the main device's do. The
        // kind data argument is null because the peer message was parsed for link attributes only.
        if (ops->validate) {
            err = ops->validate(tb, nullptr, extack);
            if (err < 0)
                return ERR_PTR<net>(err);
        }
        n = rtnl_link_get_net_ifla(tb);
    }
    // Null is passed on without a capability test, since no namespace was named and there is
    // nothing to test against.
    if (IS_ERR_OR_NULL(n))
        return n;
    // The peer can land in a different namespace from the main device, so it needs its own
    // capability test; the one made for the target namespace does not cover it.
    if (!netlink_ns_capable(skb, n->owner_user_ns, CAP_NET_ADMIN)) {
        put_net(n);
        return ERR_PTR<net>(-EPERM);
    }
    return n;
}

} // namespace

// ---- validation ------------------------------------------------------------------------------------

int validate_linkmsg(net_device *dev, nlattr *tb[], netlink_extack *extack)
{
    // The limits compared here come from the device, so with a null device only the address-family
    // part below is checked. do_setlink calls this before it changes anything, and
    // rtnl_create_link before the new device is registered, so a refusal here leaves nothing to
    // undo.
    if (dev) {
        // Later copies read addr_len bytes from the attribute whatever its own length. With an
        // addr_len of 6 a 4-byte address is refused, while a longer one passes this test.
        if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len)
            return -EINVAL;
        if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len)
            return -EINVAL;
        if (tb[IFLA_GSO_MAX_SIZE] && nla_get_u32(tb[IFLA_GSO_MAX_SIZE]) > dev->tso_max_size) {
            nl_set_err_msg_attr(extack, tb[IFLA_GSO_MAX_SIZE], "too big gso_max_size");
            return -EINVAL;
        }
        // Two bounds apply: the device's own limit, and 65535 because the value is stored as a
        // u16. Without the second, 70000 on a device with a larger limit would be stored as 4464.
        if (tb[IFLA_GSO_MAX_SEGS] && (nla_get_u32(tb[IFLA_GSO_MAX_SEGS]) > GSO_MAX_SEGS ||
                                      nla_get_u32(tb[IFLA_GSO_MAX_SEGS]) > dev->tso_max_segs)) {
            nl_set_err_msg_attr(extack, tb[IFLA_GSO_MAX_SEGS], "too big gso_max_segs");
            return -EINVAL;
        }
        if (tb[IFLA_GRO_MAX_SIZE] && nla_get_u32(tb[IFLA_GRO_MAX_SIZE]) > GRO_MAX_SIZE) {
            nl_set_err_msg_attr(extack, tb[IFLA_GRO_MAX_SIZE], "too big gro_max_size");
            return -EINVAL;
        }
        if (tb[IFLA_GSO_IPV4_MAX_SIZE] && nla_get_u32(tb[IFLA_GSO_IPV4_MAX_SIZE]) > dev->tso_max_size) {
            nl_set_err_msg_attr(extack, tb[IFLA_GSO_IPV4_MAX_SIZE], "too big gso_ipv4_max_size");
            return -EINVAL;
        }
        if (tb[IFLA_GRO_IPV4_MAX_SIZE] && nla_get_u32(tb[IFLA_GRO_IPV4_MAX_SIZE]) > GRO_MAX_SIZE) {
            nl_set_err_msg_attr(extack, tb[IFLA_GRO_IPV4_MAX_SIZE], "too big gro_ipv4_max_size");
            return -EINVAL;
        }
    }
    if (tb[IFLA_AF_SPEC]) {
        nlattr *af;
        int rem;
        nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem) {
            int srcu_index;
            // A successful lookup returns inside an SRCU read section that keeps the family's
            // operations registered. The result is therefore kept in err and returned only after
            // the unlock; a return between the two would leave the section open and could block
            // the family's removal.
            rtnl_af_ops *af_ops = rtnl_af_lookup(nla_type(af), &srcu_index);
            if (!af_ops)
                return -EAFNOSUPPORT;
            int err = 0;
            if (!af_ops->set_link_af)
                err = -EOPNOTSUPP;
            else if (af_ops->validate_link_af)
                err = af_ops->validate_link_af(dev, af, extack);
            srcu_read_unlock(&af_ops->srcu, srcu_index);
            if (err < 0)
                return err;
        }
    }
    return 0;
}

// ---- virtual functions -------------------------------------------------------------------------------

int rtnl_set_vf_rate(net_device *dev, int vf, int min_tx_rate, int max_tx_rate)
{
    const net_device_ops &ops = netdev_ops_of(dev);
    if (!ops.ndo_set_vf_rate)
        return -EOPNOTSUPP;
    // A maximum of 0 skips the comparison, so a minimum of 100 with a maximum of 0 reaches the
    // driver, whereas 100 with 50 is -EINVAL.
    if (max_tx_rate && max_tx_rate < min_tx_rate)
        return -EINVAL;
    return ops.ndo_set_vf_rate(dev, vf, min_tx_rate, max_tx_rate);
}

// The type says which of the two GUID attributes the record came from, since both carry the same
// record. A device that is not InfiniBand is refused even if its driver offers the operation.
int handle_vf_guid(net_device *dev, ifla_vf_guid *ivt, int guid_type)
{
    const net_device_ops &ops = netdev_ops_of(dev);
    if (dev->type != ARPHRD_INFINIBAND || !ops.ndo_set_vf_guid)
        return -EOPNOTSUPP;
    return ops.ndo_set_vf_guid(dev, int(ivt->vf), ivt->guid, guid_type);
}

namespace {

// Function numbers go to drivers as ints: the largest one is INT_MAX - 1.
constexpr u32 VF_NUMBER_LIMIT = 0x7fffffff;

// One VF entry: each setting present goes to the driver in turn; the first failure ends it.  An
// entry without any setting is -EINVAL.
int do_setvfinfo(net_device *dev, nlattr **tb)
{
    // The settings are independent calls into the driver and nothing is rolled back. If the
    // address is set and the trust setting is then unsupported, the caller gets -EOPNOTSUPP and
    // the new address stays. The initial -EINVAL survives only when no branch below runs, which is
    // how an empty entry is detected.
    const net_device_ops &ops = netdev_ops_of(dev);
    int err = -EINVAL;

    if (tb[IFLA_VF_MAC]) {
        auto ivm = record_of<ifla_vf_mac>(tb[IFLA_VF_MAC]);
        // Each setting carries its own function number, so the test is repeated before every
        // conversion to int. Without it 0xffffffff would reach the driver as -1.
        if (ivm.vf >= VF_NUMBER_LIMIT)
            return -EINVAL;
        err = ops.ndo_set_vf_mac ? ops.ndo_set_vf_mac(dev, int(ivm.vf), ivm.mac) : -EOPNOTSUPP;
        if (err < 0)
            return err;
    }
    if (tb[IFLA_VF_VLAN]) {
        auto ivv = record_of<ifla_vf_vlan>(tb[IFLA_VF_VLAN]);
        if (ivv.vf >= VF_NUMBER_LIMIT)
            return -EINVAL;
        // This older record has no protocol member, so the 802.1Q protocol is supplied here. The
        // list form below carries a protocol of its own and passes it on.
        err = ops.ndo_set_vf_vlan
                  ? ops.ndo_set_vf_vlan(dev, int(ivv.vf), u16(ivv.vlan), u8(ivv.qos), cpu_to_be16(ETH_P_8021Q))
                  : -EOPNOTSUPP;
        if (err < 0)
            return err;
    }
    if (tb[IFLA_VF_VLAN_LIST]) {
        ifla_vf_vlan_info ivvl[MAX_VLAN_LIST_LEN];
        int len = 0;
        nlattr *attr;
        int rem;
        nla_for_each_nested(attr, tb[IFLA_VF_VLAN_LIST], rem) {
            if (nla_type(attr) != IFLA_VF_VLAN_INFO || nla_len(attr) < int(sizeof(ifla_vf_vlan_info)))
                return -EINVAL;
            // The driver is called only after the walk, so a list with a second entry is refused
            // as a whole and the first entry is not applied. An empty list is -EINVAL.
            if (len >= MAX_VLAN_LIST_LEN)
                return -EOPNOTSUPP;
            ivvl[len++] = record_of<ifla_vf_vlan_info>(attr);
        }
        if (len == 0)
            return -EINVAL;
        if (ivvl[0].vf >= VF_NUMBER_LIMIT)
            return -EINVAL;
        err = ops.ndo_set_vf_vlan ? ops.ndo_set_vf_vlan(dev, int(ivvl[0].vf), u16(ivvl[0].vlan), u8(ivvl[0].qos),
                                                        be16{ivvl[0].vlan_proto})
                                  : -EOPNOTSUPP;
        if (err < 0)
            return err;
    }
    if (tb[IFLA_VF_TX_RATE]) {
        auto ivt = record_of<ifla_vf_tx_rate>(tb[IFLA_VF_TX_RATE]);
        if (ivt.vf >= VF_NUMBER_LIMIT)
            return -EINVAL;
        // The older rate record holds only a maximum, while the driver takes both limits at once.
        // The current minimum is read back and passed along so that it is not lost: with a minimum
        // of 100, a request for 500 sets 100 and 500, and a request for 50 is refused by
        // rtnl_set_vf_rate.
        ifla_vf_info ivf = {};
        err = ops.ndo_get_vf_config ? ops.ndo_get_vf_config(dev, int(ivt.vf), &ivf) : -EOPNOTSUPP;
        if (err < 0)
            return err;
        err = rtnl_set_vf_rate(dev, int(ivt.vf), int(ivf.min_tx_rate), int(ivt.rate));
        if (err < 0)
            return err;
    }
    if (tb[IFLA_VF_RATE]) {
        auto ivt = record_of<ifla_vf_rate>(tb[IFLA_VF_RATE]);
        if (ivt.vf >= VF_NUMBER_LIMIT)
            return -EINVAL;
        err = rtnl_set_vf_rate(dev, int(ivt.vf), int(ivt.min_tx_rate), int(ivt.max_tx_rate));
        if (err < 0)
            return err;
    }
    if (tb[IFLA_VF_SPOOFCHK]) {
        auto ivs = record_of<ifla_vf_spoofchk>(tb[IFLA_VF_SPOOFCHK]);
        if (ivs.vf >= VF_NUMBER_LIMIT)
            return -EINVAL;
        err = ops.ndo_set_vf_spoofchk ? ops.ndo_set_vf_spoofchk(dev, int(ivs.vf), ivs.setting != 0) : -EOPNOTSUPP;
        if (err < 0)
            return err;
    }
    if (tb[IFLA_VF_LINK_STATE]) {
        auto ivl = record_of<ifla_vf_link_state>(tb[IFLA_VF_LINK_STATE]);
        if (ivl.vf >= VF_NUMBER_LIMIT)
            return -EINVAL;
        err = ops.ndo_set_vf_link_state ? ops.ndo_set_vf_link_state(dev, int(ivl.vf), int(ivl.link_state))
                                        : -EOPNOTSUPP;
        if (err < 0)
            return err;
    }
    if (tb[IFLA_VF_RSS_QUERY_EN]) {
        auto ivrssq = record_of<ifla_vf_rss_query_en>(tb[IFLA_VF_RSS_QUERY_EN]);
        if (ivrssq.vf >= VF_NUMBER_LIMIT)
            return -EINVAL;
        err = ops.ndo_set_vf_rss_query_en ? ops.ndo_set_vf_rss_query_en(dev, int(ivrssq.vf), ivrssq.setting != 0)
                                          : -EOPNOTSUPP;
        if (err < 0)
            return err;
    }
    if (tb[IFLA_VF_TRUST]) {
        auto ivt = record_of<ifla_vf_trust>(tb[IFLA_VF_TRUST]);
        if (ivt.vf >= VF_NUMBER_LIMIT)
            return -EINVAL;
        err = ops.ndo_set_vf_trust ? ops.ndo_set_vf_trust(dev, int(ivt.vf), ivt.setting != 0) : -EOPNOTSUPP;
        if (err < 0)
            return err;
    }
    static constexpr int guid_types[] = {IFLA_VF_IB_NODE_GUID, IFLA_VF_IB_PORT_GUID};
    // The attribute number doubles as the GUID type, so one loop serves both attributes. The node
    // GUID goes first, and it stays set if the port GUID then fails.
    for (int type : guid_types) {
        if (!tb[type])
            continue;
        auto ivt = record_of<ifla_vf_guid>(tb[type]);
        if (ivt.vf >= VF_NUMBER_LIMIT)
            return -EINVAL;
        err = handle_vf_guid(dev, &ivt, type);
        if (err < 0)
            return err;
    }
    return err;
}

} // namespace

// ---- masters and operational state -------------------------------------------------------------------

int do_set_master(net_device *dev, int ifindex, netlink_extack *extack)
{
    // Changing masters takes two steps, leaving the old one and then joining the new one. If the
    // second step fails the device is left with no master, since the first is not undone. The
    // caller must hold the device's instance lock; it is released around the calls into a master
    // and is held again on return.
    net_device *upper_dev = netdev_master_upper_dev_get(dev);
    if (upper_dev) {
        // Asking for the master the device already has succeeds without a leave and a join, which
        // would otherwise interrupt the link for nothing.
        if (upper_dev->ifindex == ifindex)
            return 0;
        const net_device_ops &ops = netdev_ops_of(upper_dev);
        if (!ops.ndo_del_slave)
            return -EOPNOTSUPP;
        // The master takes its own locks, the slave's instance lock among them.
        netdev_unlock_ops(dev);
        int err = ops.ndo_del_slave(upper_dev, dev);
        netdev_lock_ops(dev);
        if (err)
            return err;
    }
    // Index 0 means no master, so the work ends once the old one has been left. For a device that
    // had none this is a success that changes nothing.
    if (!ifindex)
        return 0;
    // The index is looked up in the device's present namespace. When do_setlink has just moved the
    // device, that is already the target namespace.
    upper_dev = __dev_get_by_index(dev_net(dev), ifindex);
    if (!upper_dev)
        return -EINVAL;
    const net_device_ops &ops = netdev_ops_of(upper_dev);
    if (!ops.ndo_add_slave)
        return -EOPNOTSUPP;
    netdev_unlock_ops(dev);
    int err = ops.ndo_add_slave(upper_dev, dev, extack);
    netdev_lock_ops(dev);
    return err;
}

void netif_set_operstate(net_device *dev, int newstate)
{
    // A failed exchange reloads old with the value another writer stored, and the loop then tests
    // that value again. The state change is announced only by the writer whose exchange succeeded,
    // and not at all when the state was already the requested one.
    u32 old = READ_ONCE(dev->operstate);
    do {
        if (old == u32(newstate))
            return;
    } while (!try_cmpxchg(&dev->operstate, &old, u32(newstate)));
    netif_state_change(dev);
}

void set_operstate(net_device *dev, unsigned char transition)
{
    // The request is a wish that the current state may veto. Up is reached only from dormant,
    // testing or unknown, and only while neither the dormant nor the testing condition holds, so a
    // device that is down stays down when up is asked for. Testing and dormant are entered only
    // from an operational device. Any other value leaves the state as it was read.
    unsigned char operstate = u8(READ_ONCE(dev->operstate));
    switch (transition) {
    case IF_OPER_UP:
        if ((operstate == IF_OPER_DORMANT || operstate == IF_OPER_TESTING || operstate == IF_OPER_UNKNOWN) &&
            !netif_dormant(dev) && !netif_testing(dev))
            operstate = IF_OPER_UP;
        break;
    case IF_OPER_TESTING:
        if (netif_oper_up(dev))
            operstate = IF_OPER_TESTING;
        break;
    case IF_OPER_DORMANT:
        if (netif_oper_up(dev))
            operstate = IF_OPER_DORMANT;
        break;
    }
    netif_set_operstate(dev, operstate);
}

// ---- the change routine ------------------------------------------------------------------------------

namespace {

int do_set_proto_down(net_device *dev, nlattr *nl_proto_down, nlattr *nl_proto_down_reason,
                      netlink_extack *extack)
{
    if (!dev->change_proto_down) {
        nl_set_err_msg(extack, "Protodown not supported by device");
        return -EOPNOTSUPP;
    }
    // The reasons are updated before the flag is judged, so one request can drop the last reason
    // and clear protocol-down together. In the opposite order it would be refused. If the clearing
    // is refused all the same, the change of reasons remains.
    if (nl_proto_down_reason) {
        nlattr *pdreason[IFLA_PROTO_DOWN_REASON_MAX + 1];
        int err = parse_nested(pdreason, IFLA_PROTO_DOWN_REASON_MAX, nl_proto_down_reason,
                               ifla_proto_down_reason_policy, nullptr);
        if (err < 0)
            return err;
        if (!pdreason[IFLA_PROTO_DOWN_REASON_VALUE]) {
            nl_set_err_msg(extack, "Invalid protodown reason value");
            return -EINVAL;
        }
        u32 value = nla_get_u32(pdreason[IFLA_PROTO_DOWN_REASON_VALUE]);
        // The mask is 0 when the request gives none, while a missing value is an error.
        unsigned long mask =
            pdreason[IFLA_PROTO_DOWN_REASON_MASK] ? nla_get_u32(pdreason[IFLA_PROTO_DOWN_REASON_MASK]) : 0;
        netdev_change_proto_down_reason_locked(dev, mask, value);
    }
    if (nl_proto_down) {
        bool proto_down = nla_get_u8(nl_proto_down) != 0;
        // Protocol-down stays while any reason holds it.
        if (!proto_down && dev->proto_down_reason) {
            nl_set_err_msg(extack, "Cannot clear protodown, active reasons");
            return -EBUSY;
        }
        int err = netif_change_proto_down(dev, proto_down);
        if (err)
            return err;
    }
    return 0;
}

// ---- packet programs and XDP: attribute 43 ----
// Checked in full, then handed to the device's attach path, which sees the descriptors (and
// refuses any program: none can be loaded).
int do_set_xdp(net_device *dev, nlattr *nla, netlink_extack *extack)
{
    nlattr *xdp[IFLA_XDP_MAX + 1];
    int err = parse_nested(xdp, IFLA_XDP_MAX, nla, ifla_xdp_policy, extack);
    if (err < 0)
        return err;
    // These two attributes describe what is attached and appear only in replies, so a request that
    // contains one is malformed.
    if (xdp[IFLA_XDP_ATTACHED] || xdp[IFLA_XDP_PROG_ID])
        return -EINVAL;
    u32 xdp_flags = 0;
    if (xdp[IFLA_XDP_FLAGS]) {
        xdp_flags = nla_get_u32(xdp[IFLA_XDP_FLAGS]);
        if (xdp_flags & ~XDP_FLAGS_MASK)
            return -EINVAL;
        // Refused before the device is asked, with the attach path's own words.
        if (__builtin_popcount(xdp_flags & XDP_FLAGS_MODES) > 1) {
            nl_set_err_msg(extack, "Only one XDP mode flag can be set");
            return -EINVAL;
        }
    }
    // Without a descriptor there is nothing to attach or detach. The flags have still been checked
    // by then, so bad flags fail even when they are the only thing given.
    if (xdp[IFLA_XDP_FD]) {
        // The value -1 stands for no expectation about the program now attached. The replace flag
        // makes the expected descriptor mandatory, because a conditional replacement needs
        // something to compare with.
        int expected_fd = -1;
        if (xdp_flags & XDP_FLAGS_REPLACE) {
            if (!xdp[IFLA_XDP_EXPECTED_FD])
                return -EINVAL;
            expected_fd = nla_get_s32(xdp[IFLA_XDP_EXPECTED_FD]);
        }
        return dev_change_xdp_fd(dev, extack, nla_get_s32(xdp[IFLA_XDP_FD]), expected_fd, xdp_flags);
    }
    return 0;
}

// One size limit from attribute a: with `compare` a value equal to the current one changes
// nothing; a general limit of at most 64 KiB becomes the IPv4 one (ipv4) too.  Whether it changed.
bool rtnl_set_size_limit(const nlattr *a, unsigned int *field, unsigned int *ipv4, bool compare)
{
    if (!a)
        return false;
    u32 value = nla_get_u32(a);
    // The early return also leaves the IPv4 limit alone. If the general limit is already 65536 and
    // the IPv4 one was set to 30000, asking for 65536 again keeps the 30000.
    if (compare && *field == value)
        return false;
    WRITE_ONCE(*field, value);
    // A larger general limit does not touch the IPv4 one: 100000 is stored in the general field
    // only, while 60000 goes into both.
    if (ipv4 && value <= GSO_LEGACY_MAX_SIZE)
        WRITE_ONCE(*ipv4, value);
    return true;
}

// The segmentation and aggregation limits of attributes 41, 40, 58, 63 and 64, in that order
// (a new device takes every value given, without comparing).  Whether one changed.
bool rtnl_set_size_limits(net_device *dev, nlattr **tb, bool compare)
{
    // The general limits must come before the IPv4 ones, since setting a general limit may
    // overwrite its IPv4 counterpart. A request with 60000 in general and 40000 for IPv4 ends with
    // 40000 for IPv4; in the other order it would end with 60000.
    bool changed = rtnl_set_size_limit(tb[IFLA_GSO_MAX_SIZE], &dev->gso_max_size, &dev->gso_ipv4_max_size, compare);
    if (tb[IFLA_GSO_MAX_SEGS]) {
        u32 max_segs = nla_get_u32(tb[IFLA_GSO_MAX_SEGS]);
        if (!compare || dev->gso_max_segs != max_segs) {
            // The conversion loses nothing, because validate_linkmsg has already refused values
            // above 65535 for both callers.
            WRITE_ONCE(dev->gso_max_segs, u16(max_segs));
            changed = true;
        }
    }
    changed |= rtnl_set_size_limit(tb[IFLA_GRO_MAX_SIZE], &dev->gro_max_size, &dev->gro_ipv4_max_size, compare);
    changed |= rtnl_set_size_limit(tb[IFLA_GSO_IPV4_MAX_SIZE], &dev->gso_ipv4_max_size, nullptr, compare);
    changed |= rtnl_set_size_limit(tb[IFLA_GRO_IPV4_MAX_SIZE], &dev->gro_ipv4_max_size, nullptr, compare);
    return changed;
}

} // namespace

// The caller holds RTNL and has already checked the sender's rights in tgt_net. The status passed
// in says what the caller itself has changed, so that the announcement at the end covers that too.
// The instance lock is taken inside, after a possible namespace move, and is released before the
// return.
int do_setlink(net_device *dev, net *tgt_net, ifinfomsg *ifm, netlink_extack *extack, nlattr **tb, int status)
{
    const net_device_ops &ops = netdev_ops_of(dev);
    char ifname[IFNAMSIZ];
    // This comes before the first change because nothing is undone later; whatever can be refused
    // up front should be. It returns directly since the instance lock is not yet held.
    int err = validate_linkmsg(dev, tb, extack);
    if (err < 0)
        return err;

    if (tb[IFLA_IFNAME])
        nla_strscpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
    else
        ifname[0] = '\0';

    // The move comes first, so every later step works on the device in its new namespace; a master
    // index, for instance, is looked up there. It also precedes the instance lock. The requested
    // name goes along with the move, and an empty one is passed as null.
    if (!net_eq(tgt_net, dev_net(dev))) {
        int new_ifindex = tb[IFLA_NEW_IFINDEX] ? nla_get_s32(tb[IFLA_NEW_IFINDEX]) : 0;
        err = __dev_change_net_namespace(dev, tgt_net, ifname[0] ? ifname : nullptr, new_ifindex, extack);
        if (err)
            return err;
        status |= DO_SETLINK_MODIFIED;
    }

    netdev_lock_ops(dev);

    if (tb[IFLA_MAP]) {
        if (!ops.ndo_set_config) {
            err = -EOPNOTSUPP;
            goto errout;
        }
        if (!netif_device_present(dev)) {
            err = -ENODEV;
            goto errout;
        }
        auto u_map = record_of<rtnl_link_ifmap>(tb[IFLA_MAP]);
        ifmap k_map = {};
        k_map.mem_start = u32(u_map.mem_start);
        k_map.mem_end = u32(u_map.mem_end);
        k_map.base_addr = u16(u_map.base_addr);
        k_map.irq = u8(u_map.irq);
        k_map.dma = u_map.dma;
        k_map.port = u_map.port;
        err = ops.ndo_set_config(dev, &k_map);
        if (err < 0)
            goto errout;
        status |= DO_SETLINK_NOTIFY;
    }

    if (tb[IFLA_ADDRESS]) {
        // A plain sockaddr has room for only 14 address bytes, while addresses may be up to
        // MAX_ADDR_LEN long. The raw member gives the full space, and its first two bytes are the
        // address family, so the address is copied in behind them.
        union {
            sockaddr sa;
            u8 raw[sizeof(u16) + MAX_ADDR_LEN];
        } addr = {};
        // The address semaphore comes before the instance lock.
        netdev_unlock_ops(dev);
        down_write(&dev_addr_sem);
        netdev_lock_ops(dev);
        addr.sa.sa_family = dev->type;
        memcpy(addr.raw + sizeof(u16), nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
        err = netif_set_mac_address(dev, &addr.sa, extack);
        // The semaphore is released before the result is tested, so that success and failure both
        // leave it free. The exit path below knows only about the instance lock.
        up_write(&dev_addr_sem);
        if (err)
            goto errout;
        status |= DO_SETLINK_MODIFIED;
    }

    if (tb[IFLA_MTU]) {
        err = netif_set_mtu_ext(dev, int(nla_get_u32(tb[IFLA_MTU])), extack);
        if (err < 0)
            goto errout;
        status |= DO_SETLINK_MODIFIED;
    }

    if (tb[IFLA_GROUP]) {
        netif_set_group(dev, int(nla_get_u32(tb[IFLA_GROUP])));
        status |= DO_SETLINK_NOTIFY;
    }

    // A request that named the device by its name keeps that name.
    if (ifm->ifi_index > 0 && ifname[0]) {
        err = netif_change_name(dev, ifname);
        if (err < 0)
            goto errout;
        status |= DO_SETLINK_MODIFIED;
    }

    if (tb[IFLA_IFALIAS]) {
        err = netif_set_alias(dev, static_cast<const char *>(nla_data(tb[IFLA_IFALIAS])),
                              size_t(nla_len(tb[IFLA_IFALIAS])));
        if (err < 0)
            goto errout;
        status |= DO_SETLINK_NOTIFY;
    }

    if (tb[IFLA_BROADCAST]) {
        // validate_linkmsg has made sure that the attribute holds at least addr_len bytes. The
        // change is announced by its own notifier call, so status is not touched here.
        memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), dev->addr_len);
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    }

    // Flags and mask both zero mean that the request does not concern flags, as when only the MTU
    // is to be set. To clear a flag the sender must therefore set its bit in the mask: flags 0
    // with mask 0x1 clears bit 0.
    if (ifm->ifi_flags || ifm->ifi_change) {
        err = netif_change_flags(dev, rtnl_dev_combine_flags(dev, ifm), extack);
        if (err < 0)
            goto errout;
    }

    if (tb[IFLA_MASTER]) {
        err = do_set_master(dev, int(nla_get_u32(tb[IFLA_MASTER])), extack);
        if (err)
            goto errout;
        status |= DO_SETLINK_MODIFIED;
    }

    if (tb[IFLA_CARRIER]) {
        err = netif_change_carrier(dev, nla_get_u8(tb[IFLA_CARRIER]) != 0);
        if (err)
            goto errout;
        status |= DO_SETLINK_MODIFIED;
    }

    if (tb[IFLA_TXQLEN]) {
        err = netif_change_tx_queue_len(dev, nla_get_u32(tb[IFLA_TXQLEN]));
        if (err)
            goto errout;
        status |= DO_SETLINK_MODIFIED;
    }

    if (rtnl_set_size_limits(dev, tb, true))
        status |= DO_SETLINK_MODIFIED;

    if (tb[IFLA_OPERSTATE])
        set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));

    if (tb[IFLA_LINKMODE]) {
        unsigned char value = nla_get_u8(tb[IFLA_LINKMODE]);
        // The comparison must come before the store below. An equal value is written again but
        // causes no announcement.
        if (dev->link_mode ^ value)
            status |= DO_SETLINK_NOTIFY;
        WRITE_ONCE(dev->link_mode, value);
    }

    if (tb[IFLA_VFINFO_LIST]) {
        nlattr *attr;
        int rem;
        // Each entry describes one virtual function and is applied before the next is looked at.
        // The status is raised after every success, so when the third entry fails the first two
        // are still announced.
        nla_for_each_nested(attr, tb[IFLA_VFINFO_LIST], rem) {
            if (nla_type(attr) != IFLA_VF_INFO || nla_len(attr) < NLA_HDRLEN) {
                err = -EINVAL;
                goto errout;
            }
            nlattr *vfinfo[IFLA_VF_MAX + 1];
            err = parse_nested(vfinfo, IFLA_VF_MAX, attr, ifla_vf_policy, nullptr);
            if (err < 0)
                goto errout;
            err = do_setvfinfo(dev, vfinfo);
            if (err < 0)
                goto errout;
            status |= DO_SETLINK_NOTIFY;
        }
    }
    // The tests above catch only negative results, so err may hold a positive value from an
    // earlier call. Clearing it keeps such a value from being returned to the sender as the
    // outcome.
    err = 0;

    if (tb[IFLA_VF_PORTS]) {
        if (!ops.ndo_set_vf_port) {
            err = -EOPNOTSUPP;
            goto errout;
        }
        nlattr *attr;
        int rem;
        nla_for_each_nested(attr, tb[IFLA_VF_PORTS], rem) {
            if (nla_type(attr) != IFLA_VF_PORT || nla_len(attr) < NLA_HDRLEN) {
                err = -EINVAL;
                goto errout;
            }
            nlattr *port[IFLA_PORT_MAX + 1];
            err = parse_nested(port, IFLA_PORT_MAX, attr, ifla_port_policy, nullptr);
            if (err < 0)
                goto errout;
            // An entry in this list must say which function it is for. Settings for the device
            // itself come through the separate attribute handled below, which passes PORT_SELF_VF
            // in place of a number.
            if (!port[IFLA_PORT_VF]) {
                err = -EOPNOTSUPP;
                goto errout;
            }
            int vf = int(nla_get_u32(port[IFLA_PORT_VF]));
            err = ops.ndo_set_vf_port(dev, vf, port);
            if (err < 0)
                goto errout;
            status |= DO_SETLINK_NOTIFY;
        }
    }
    err = 0;

    if (tb[IFLA_PORT_SELF]) {
        nlattr *port[IFLA_PORT_MAX + 1];
        err = parse_nested(port, IFLA_PORT_MAX, tb[IFLA_PORT_SELF], ifla_port_policy, nullptr);
        if (err < 0)
            goto errout;
        err = ops.ndo_set_vf_port ? ops.ndo_set_vf_port(dev, PORT_SELF_VF, port) : -EOPNOTSUPP;
        if (err < 0)
            goto errout;
        status |= DO_SETLINK_NOTIFY;
    }

    if (tb[IFLA_AF_SPEC]) {
        nlattr *af;
        int rem;
        nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem) {
            int srcu_index;
            // The lookup is repeated because the read section opened during validation has ended
            // and the family may have been unregistered since. The set operation is called without
            // a test, since validate_linkmsg refuses a family that lacks it.
            rtnl_af_ops *af_ops = rtnl_af_lookup(nla_type(af), &srcu_index);
            if (!af_ops) {
                err = -EAFNOSUPPORT;
                goto errout;
            }
            err = af_ops->set_link_af(dev, af, extack);
            srcu_read_unlock(&af_ops->srcu, srcu_index);
            if (err < 0)
                goto errout;
            status |= DO_SETLINK_NOTIFY;
        }
    }
    err = 0;

    if (tb[IFLA_PROTO_DOWN] || tb[IFLA_PROTO_DOWN_REASON]) {
        err = do_set_proto_down(dev, tb[IFLA_PROTO_DOWN], tb[IFLA_PROTO_DOWN_REASON], extack);
        if (err)
            goto errout;
        status |= DO_SETLINK_NOTIFY;
    }

    if (tb[IFLA_XDP]) {
        err = do_set_xdp(dev, tb[IFLA_XDP], extack);
        if (err)
            goto errout;
    }

// Success falls through to this label as well, so the announcement, the receive-mode sync and the
// unlock happen on every path that took the lock.
errout:
    if (status & DO_SETLINK_MODIFIED) {
        // The notify value 3 contains the modified bit 1, so both bits have to be compared. A
        // status of 1 only enables the warning after a failure, since those steps are left out of
        // this announcement; a status of 3 also announces the state.
        if ((status & DO_SETLINK_NOTIFY) == DO_SETLINK_NOTIFY)
            netif_state_change(dev);
        if (err < 0 && net_ratelimit())
            printk("\0014A link change request failed with some changes committed already. Interface %s may "
                   "have been left with an inconsistent configuration, please check.\n",
                   dev->name);
    }
    netif_rx_mode_sync(dev);
    netdev_unlock_ops(dev);
    return err;
}

// ---- set -------------------------------------------------------------------------------------------------

int rtnl_setlink(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sock_net(NETLINK_CB(skb)->sk);
    nlattr *tb[IFLA_MAX + 1];
    int err = __nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy, NL_VALIDATE_LIBERAL, extack);
    if (err < 0)
        return err;
    err = rtnl_ensure_unique_netns(tb, extack, false);
    if (err < 0)
        return err;
    // Resolving the namespace and checking rights happen before RTNL is taken, so a refused sender
    // never waits for that lock. The reference obtained here has to be dropped on every path
    // below.
    net *tgt_net = rtnl_link_get_net_capable(skb, n, tb, CAP_NET_ADMIN);
    if (IS_ERR(tgt_net))
        return PTR_ERR(tgt_net);

    get_net(n);
    rtnl_lock();
    auto *ifm = static_cast<ifinfomsg *>(nlmsg_data(nlh));
    bool named;
    // The device is looked up in the requester's namespace, not in the target, which is only where
    // it may be moved. The named result separates a request that identifies no device, -EINVAL,
    // from one whose device does not exist, -ENODEV.
    net_device *dev = rtnl_request_dev(n, ifm, tb, &named);
    if (!named)
        err = -EINVAL;
    else
        err = dev ? do_setlink(dev, tgt_net, ifm, extack, tb, 0) : -ENODEV;
    rtnl_unlock();
    put_net(n);
    put_net(tgt_net);
    return err;
}

// ---- delete ----------------------------------------------------------------------------------------------

int rtnl_delete_link(net_device *dev, u32 portid, const nlmsghdr *nlh)
{
    const link_kind_ops *ops = dev->rtnl_link_ops;
    // Only devices of a kind that supplies a delete operation can be removed by request; others,
    // such as those without a kind, are refused.
    if (!ops || !ops->dellink)
        return -EOPNOTSUPP;
    LIST_HEAD(list_kill);
    // The kind puts the device, and others that must go with it such as the second of a pair, on
    // the list, and the list is then unregistered in one batch. The port id and the header let the
    // announcements be tied to this request.
    ops->dellink(dev, &list_kill);
    unregister_netdevice_many_notify(&list_kill, portid, nlh);
    return 0;
}

namespace {

// Every device of a group, in one batch; none is deleted unless all can be.
int rtnl_group_dellink(net *n, u32 group)
{
    // Devices are in group 0 unless they are put elsewhere, so deleting that group would sweep
    // away nearly everything. It is refused even when the group is empty.
    if (!group)
        return -EPERM;
    bool found = false;
    // The first pass only checks, the second acts. If a group holds two deletable devices and one
    // that is not, the walk ends here with -EOPNOTSUPP and all three remain. RTNL is held across
    // both passes, so the group cannot change between them.
    for (net_device *dev : list_entries(&n->devices->dev_base_head, &net_device::dev_list)) {
        if (dev->group != group)
            continue;
        found = true;
        if (!dev->rtnl_link_ops || !dev->rtnl_link_ops->dellink)
            return -EOPNOTSUPP;
    }
    if (!found)
        return -ENODEV;
    LIST_HEAD(list_kill);
    // The safe form of the walk is needed because a delete operation may take the device it is
    // given off the list. The kind's operations are used without a test since the first pass has
    // checked them.
    for (net_device *dev : list_entries_safe(&n->devices->dev_base_head, &net_device::dev_list))
        if (dev->group == group)
            dev->rtnl_link_ops->dellink(dev, &list_kill);
    unregister_netdevice_many(&list_kill);
    return 0;
}

} // namespace

int rtnl_dellink(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sock_net(NETLINK_CB(skb)->sk);
    u32 portid = NETLINK_CB(skb)->portid;
    nlattr *tb[IFLA_MAX + 1];
    int err = __nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy, NL_VALIDATE_LIBERAL, extack);
    if (err < 0)
        return err;
    err = rtnl_ensure_unique_netns(tb, extack, true);
    if (err < 0)
        return err;
    net *tgt_net = n;
    if (tb[IFLA_TARGET_NETNSID]) {
        tgt_net = rtnl_get_net_ns_capable(NETLINK_CB(skb)->sk, nla_get_s32(tb[IFLA_TARGET_NETNSID]));
        if (IS_ERR(tgt_net))
            return PTR_ERR(tgt_net);
    } else {
        // The requester's own namespace gets a reference too, so that the single put_net at the
        // end fits both branches.
        get_net(tgt_net);
    }

    rtnl_lock();
    auto *ifm = static_cast<ifinfomsg *>(nlmsg_data(nlh));
    bool named;
    net_device *dev = rtnl_request_dev(tgt_net, ifm, tb, &named);
    // A device that was named but not found is an error even if a group is given as well. The
    // group is used only when the request names no device, so a mistyped name cannot turn into the
    // deletion of a whole group.
    if (dev)
        err = rtnl_delete_link(dev, portid, nlh);
    else if (named)
        err = -ENODEV;
    else if (tb[IFLA_GROUP])
        err = rtnl_group_dellink(tgt_net, nla_get_u32(tb[IFLA_GROUP]));
    else
        err = -EINVAL;
    rtnl_unlock();
    put_net(tgt_net);
    return err;
}

// ---- new -------------------------------------------------------------------------------------------------

net_device *rtnl_create_link(net *n, const char *ifname, unsigned char name_assign_type, const link_kind_ops *ops,
                             nlattr *tb[], netlink_extack *extack)
{
    // An explicit count wins over the kind's default, and that over 1. The range test below
    // applies to the result whatever its source, so an explicit 0 is refused and does not fall
    // back to the default.
    unsigned int num_tx_queues = 1, num_rx_queues = 1;
    if (tb[IFLA_NUM_TX_QUEUES])
        num_tx_queues = nla_get_u32(tb[IFLA_NUM_TX_QUEUES]);
    else if (ops->get_num_tx_queues)
        num_tx_queues = ops->get_num_tx_queues();
    if (tb[IFLA_NUM_RX_QUEUES])
        num_rx_queues = nla_get_u32(tb[IFLA_NUM_RX_QUEUES]);
    else if (ops->get_num_rx_queues)
        num_rx_queues = ops->get_num_rx_queues();
    if (num_tx_queues < 1 || num_tx_queues > RTNL_MAX_QUEUES) {
        nl_set_err_msg(extack, "Invalid number of transmit queues");
        return ERR_PTR<net_device>(-EINVAL);
    }
    if (num_rx_queues < 1 || num_rx_queues > RTNL_MAX_QUEUES) {
        nl_set_err_msg(extack, "Invalid number of receive queues");
        return ERR_PTR<net_device>(-EINVAL);
    }

    net_device *dev;
    // A kind's own allocator can report failure as an error pointer, which is passed on as it is.
    // A null from either way of allocating becomes -ENOMEM.
    if (ops->alloc) {
        dev = ops->alloc(tb, ifname, name_assign_type, num_tx_queues, num_rx_queues);
        if (IS_ERR(dev))
            return dev;
    } else {
        dev = alloc_netdev_mqs(int(ops->priv_size), ifname, name_assign_type, ops->setup, num_tx_queues,
                               num_rx_queues);
    }
    if (!dev)
        return ERR_PTR<net_device>(-ENOMEM);

    // The check needs a device to compare with, so it can run only after the allocation, which has
    // filled in the address length and the limits. The device is not registered yet, so freeing it
    // is the whole cleanup.
    int err = validate_linkmsg(dev, tb, extack);
    if (err < 0) {
        free_netdev(dev);
        return ERR_PTR<net_device>(err);
    }

    dev->net = n;
    dev->rtnl_link_ops = ops;
    // This state marks a device that has not been announced. rtnl_configure_link sees it, reports
    // every flag as changed and moves the device on to the initialized state.
    dev->rtnl_link_state = RTNL_LINK_INITIALIZING;

    if (tb[IFLA_MTU]) {
        u32 mtu = nla_get_u32(tb[IFLA_MTU]);
        // The range belongs to the device and was filled in by its setup, so it is tested here
        // before the value is stored directly.
        err = dev_validate_mtu(dev, int(mtu), extack);
        if (err) {
            free_netdev(dev);
            return ERR_PTR<net_device>(err);
        }
        dev->mtu = mtu;
    }
    if (tb[IFLA_ADDRESS]) {
        __dev_addr_set(dev, nla_data(tb[IFLA_ADDRESS]), size_t(nla_len(tb[IFLA_ADDRESS])));
        dev->addr_assign_type = NET_ADDR_SET;
    }
    if (tb[IFLA_BROADCAST])
        memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), size_t(nla_len(tb[IFLA_BROADCAST])));
    if (tb[IFLA_TXQLEN])
        dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
    if (tb[IFLA_OPERSTATE])
        set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
    if (tb[IFLA_LINKMODE])
        dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
    if (tb[IFLA_GROUP])
        netif_set_group(dev, int(nla_get_u32(tb[IFLA_GROUP])));
    // Nothing is compared, so that a value equal to the default still sets its IPv4 counterpart.
    // The result is ignored because a new device gets its first announcement anyway.
    rtnl_set_size_limits(dev, tb, false);
    return dev;
}

int rtnl_configure_link(net_device *dev, ifinfomsg *ifm, u32 portid, const nlmsghdr *nlh)
{
    // The flags are saved before the change so that the announcement can tell old from new. For a
    // device announced before, the difference is reported: 0x2 becoming 0x3 gives 0x1.
    unsigned int old_flags = dev->flags;
    if (ifm && (ifm->ifi_flags || ifm->ifi_change)) {
        int err = __dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm), nullptr);
        if (err < 0)
            return err;
    }
    unsigned int changed;
    if (dev->rtnl_link_state == RTNL_LINK_INITIALIZED) {
        changed = old_flags ^ dev->flags;
    } else {
        // The first announcement of a new device reports every flag.
        dev->rtnl_link_state = RTNL_LINK_INITIALIZED;
        changed = ~0u;
    }
    __dev_notify_flags(dev, old_flags, changed, portid, nlh);
    return 0;
}

namespace {

// The attribute tables of one new-link request.
struct rtnl_newlink_tbs {
    // The tables are indexed by attribute type, and the last two are shared by all kinds. A kind
    // whose highest type exceeds the table must be refused before parsing, as the maxtype tests
    // do. The memory is not cleared on allocation, so a table may be read only after it has been
    // parsed or zeroed.
    nlattr *tb[IFLA_MAX + 1];
    nlattr *linkinfo[IFLA_INFO_MAX + 1];
    nlattr *attr[RTNL_MAX_TYPE + 1];
    nlattr *slave_attr[RTNL_SLAVE_MAX_TYPE + 1];
};

// Changes of every device of the requester's namespace in a group; the first error ends them.
int rtnl_group_changelink(net *n, net *tgt_net, u32 group, ifinfomsg *ifm, netlink_extack *extack, nlattr **tb)
{
    // do_setlink may move the device to another namespace and so take it off this list, which is
    // why the safe form of the walk is used. Devices already changed stay changed when a later one
    // fails.
    for (net_device *dev : list_entries_safe(&n->devices->dev_base_head, &net_device::dev_list)) {
        if (dev->group != group)
            continue;
        int err = do_setlink(dev, tgt_net, ifm, extack, tb, 0);
        if (err < 0)
            return err;
    }
    return 0;
}

// A new-link request for a device that exists: the kind's and the master kind's own changes
// first, then the common ones.
int rtnl_changelink(const nlmsghdr *nlh, const link_kind_ops *ops, net_device *dev, net *tgt_net,
                    rtnl_newlink_tbs *tbs, nlattr **data, netlink_extack *extack)
{
    nlattr **linkinfo = tbs->linkinfo;
    nlattr **tb = tbs->tb;
    int status = 0;
    // The device exists at this point, so a request for exclusive creation has failed. Replacing a
    // device in place is not supported.
    if (nlh->nlmsg_flags & NLM_F_EXCL)
        return -EEXIST;
    if (nlh->nlmsg_flags & NLM_F_REPLACE)
        return -EOPNOTSUPP;

    if (linkinfo[IFLA_INFO_DATA]) {
        // The kind data was parsed with the policy of the kind named in the request, so it can be
        // given only to a device of that same kind. The pointers are compared because each kind
        // has a single operations table.
        if (!ops || ops != dev->rtnl_link_ops || !ops->changelink)
            return -EOPNOTSUPP;
        int err = ops->changelink(dev, tb, data, extack);
        if (err < 0)
            return err;
        // The status goes on to do_setlink, which then announces the kind's change even when the
        // request has no common attribute to apply.
        status |= DO_SETLINK_NOTIFY;
    }

    if (linkinfo[IFLA_INFO_SLAVE_DATA]) {
        // Slave data describes the device's role under its master, so the master's kind defines
        // its format and receives it. A device without a master has nobody to interpret it and is
        // refused.
        net_device *master_dev = netdev_master_upper_dev_get(dev);
        const link_kind_ops *m_ops = master_dev ? master_dev->rtnl_link_ops : nullptr;
        if (!m_ops || !m_ops->slave_changelink)
            return -EOPNOTSUPP;
        if (m_ops->slave_maxtype > unsigned(RTNL_SLAVE_MAX_TYPE))
            return -EINVAL;
        nlattr **slave_data = nullptr;
        // A master kind with no slave attributes of its own is still called, with a null table, so
        // its operation has to allow for that.
        if (m_ops->slave_maxtype) {
            int err = parse_nested(tbs->slave_attr, int(m_ops->slave_maxtype), linkinfo[IFLA_INFO_SLAVE_DATA],
                                   m_ops->slave_policy, extack);
            if (err < 0)
                return err;
            slave_data = tbs->slave_attr;
        }
        int err = m_ops->slave_changelink(master_dev, dev, tb, slave_data, extack);
        if (err < 0)
            return err;
        status |= DO_SETLINK_NOTIFY;
    }

    return do_setlink(dev, tgt_net, static_cast<ifinfomsg *>(nlmsg_data(nlh)), extack, tb, status);
}

int rtnl_newlink_create(skbuff *skb, ifinfomsg *ifm, const link_kind_ops *ops, net *tgt_net, net *link_net,
                        net *peer_net, const nlmsghdr *nlh, nlattr **tb, nlattr **data, netlink_extack *extack)
{
    u32 portid = NETLINK_CB(skb)->portid;
    unsigned char name_assign_type = NET_NAME_USER;
    char ifname[IFNAMSIZ];
    if (tb[IFLA_IFNAME]) {
        nla_strscpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
    } else {
        // The kind's name and a number: at most 13 characters of it fit beside "%d".
        size_t kind_len = strnlen(ops->kind, IFNAMSIZ - 3);
        // The kind "bridge" gives "bridge%d", in which a free number later replaces the
        // placeholder. The three bytes copied after the kind include the terminator, so 13
        // characters of the kind fill the 16-byte buffer exactly.
        memcpy(ifname, ops->kind, kind_len);
        memcpy(ifname + kind_len, "%d", 3);
        name_assign_type = NET_NAME_ENUM;
    }

    net_device *dev = rtnl_create_link(tgt_net, ifname, name_assign_type, ops, tb, extack);
    if (IS_ERR(dev))
        return PTR_ERR(dev);
    // Zero leaves the choice of an index to the registration. It must be set before the device is
    // registered below, when the index takes effect.
    dev->ifindex = ifm->ifi_index;

    int err;
    if (ops->newlink) {
        rtnl_newlink_params params = {
            .src_net = sock_net(NETLINK_CB(skb)->sk), .link_net = link_net, .peer_net = peer_net, .tb = tb,
            .data = data};
        err = ops->newlink(dev, &params, extack);
    } else {
        err = register_netdevice(dev);
    }
    // A failure here means that the device was not registered, so it is simply freed. From this
    // point on it is visible to others and has to be unregistered, which is what the label below
    // does.
    if (err < 0) {
        free_netdev(dev);
        return err;
    }

    // rtnl_configure_link and do_set_master work on a device whose instance lock is held.
    // do_set_master releases it for a while but returns with it held, so both exits unlock exactly
    // once.
    netdev_lock_ops(dev);
    err = rtnl_configure_link(dev, ifm, portid, nlh);
    if (err < 0)
        goto out_unregister;
    if (tb[IFLA_MASTER]) {
        err = do_set_master(dev, int(nla_get_u32(tb[IFLA_MASTER])), extack);
        if (err)
            goto out_unregister;
    }
    netdev_unlock_ops(dev);
    return 0;

out_unregister:
    netdev_unlock_ops(dev);
    // A kind with its own creation step may have set up more than the device, so its delete
    // operation does the teardown. A device registered plainly above is unregistered plainly. The
    // instance lock is given up before either.
    if (ops->newlink) {
        LIST_HEAD(list_kill);
        ops->dellink(dev, &list_kill);
        unregister_netdevice_many(&list_kill);
    } else {
        unregister_netdevice(dev);
    }
    return err;
}

int __rtnl_newlink(skbuff *skb, nlmsghdr *nlh, const link_kind_ops *ops, net *tgt_net, net *link_net,
                   net *peer_net, rtnl_newlink_tbs *tbs, nlattr **data, netlink_extack *extack)
{
    nlattr **tb = tbs->tb;
    auto *ifm = static_cast<ifinfomsg *>(nlmsg_data(nlh));
    net *n = sock_net(NETLINK_CB(skb)->sk);
    bool create_excl = (nlh->nlmsg_flags & NLM_F_CREATE) && (nlh->nlmsg_flags & NLM_F_EXCL);
    // An exclusive creation asks whether the name or index is free where the device will live, so
    // the target namespace is searched. Otherwise the request may mean an existing device, which
    // is found in the requester's namespace. Creating eth0 elsewhere exclusively is thus not
    // stopped by an eth0 here.
    net *dev_lookup_net = create_excl ? tgt_net : n;

    if (ifm->ifi_index < 0) {
        nl_set_err_msg(extack, "ifindex can't be negative");
        return -EINVAL;
    }
    bool named;
    net_device *dev = rtnl_request_dev(dev_lookup_net, ifm, tb, &named);

    if (dev)
        return rtnl_changelink(nlh, ops, dev, tgt_net, tbs, data, extack);

    if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
        // Without the create flag a missing device is an error. Only when no device was named does
        // a group attribute turn the request into a change of all its members.
        if (named)
            return -ENODEV;
        if (tb[IFLA_GROUP])
            return rtnl_group_changelink(n, tgt_net, nla_get_u32(tb[IFLA_GROUP]), ifm, extack, tb);
        return -ENODEV;
    }

    if (tb[IFLA_MAP] || tb[IFLA_PROTINFO])
        return -EOPNOTSUPP;
    if (!ops) {
        nl_set_err_msg(extack, "Unknown device type");
        return -EOPNOTSUPP;
    }
    // Without an allocator or a setup routine there is no way to build the device, so such a kind
    // can serve only changes to devices that already exist.
    if (!ops->alloc && !ops->setup)
        return -EOPNOTSUPP;
    return rtnl_newlink_create(skb, ifm, ops, tgt_net, link_net, peer_net, nlh, tb, data, extack);
}

} // namespace

int rtnl_newlink(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    // The tables together are too large for a kernel stack, so they live on the heap for the
    // length of the request. Resources are then acquired in a fixed order: kind, peer namespace,
    // target namespace, link namespace. The labels at the end release them in reverse.
    auto *tbs = static_cast<rtnl_newlink_tbs *>(kmalloc(sizeof(rtnl_newlink_tbs), GFP_KERNEL));
    if (!tbs)
        return -ENOMEM;
    nlattr **tb = tbs->tb;
    nlattr **linkinfo = tbs->linkinfo;
    link_kind_ops *ops = nullptr;
    int ops_srcu_index = 0;
    nlattr **data = nullptr;
    net *peer_net = nullptr, *link_net = nullptr, *tgt_net = nullptr;

    int err = __nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy, NL_VALIDATE_LIBERAL, extack);
    if (err < 0)
        goto out_free;
    err = rtnl_ensure_unique_netns(tb, extack, false);
    if (err < 0)
        goto out_free;

    if (tb[IFLA_LINKINFO]) {
        err = parse_nested(linkinfo, IFLA_INFO_MAX, tb[IFLA_LINKINFO], ifla_info_policy, nullptr);
        if (err < 0)
            goto out_free;
    } else {
        // The allocation is not cleared, and the code below reads this table whether or not the
        // request had link information. Without the zeroing it would follow stale pointers.
        memset(linkinfo, 0, sizeof(tbs->linkinfo));
    }

    if (linkinfo[IFLA_INFO_KIND]) {
        char kind[MODULE_NAME_LEN];
        nla_strscpy(kind, linkinfo[IFLA_INFO_KIND], sizeof(kind));
        // A kind that is found comes back inside an SRCU read section, which is held until out_ops
        // so that the kind cannot be unregistered while its operations are in use.
        ops = rtnl_link_ops_get(kind, &ops_srcu_index);
        if (!ops) {
            // Loading a module may take long and its own start may need RTNL to register the kind,
            // so it happens before that lock is taken. If the kind is still unknown, ops stays
            // null and this is no error yet: a change to an existing device may go on, and only
            // creation is refused later.
            request_module("rtnl-link-%s", kind);
            ops = rtnl_link_ops_get(kind, &ops_srcu_index);
        }
    }

    if (ops) {
        // The shared table has RTNL_MAX_TYPE + 1 slots, so a kind with more attributes would be
        // parsed past its end.
        if (ops->maxtype > unsigned(RTNL_MAX_TYPE)) {
            err = -EINVAL;
            goto out_ops;
        }
        if (ops->maxtype && linkinfo[IFLA_INFO_DATA]) {
            err = parse_nested(tbs->attr, int(ops->maxtype), linkinfo[IFLA_INFO_DATA], ops->policy, extack);
            if (err < 0)
                goto out_ops;
            data = tbs->attr;
        }
        if (ops->validate) {
            err = ops->validate(tb, data, extack);
            if (err < 0)
                goto out_ops;
        }
        if (ops->peer_type) {
            peer_net = rtnl_get_peer_net(skb, ops, tb, data, extack);
            if (IS_ERR(peer_net)) {
                err = PTR_ERR(peer_net);
                peer_net = nullptr;
                goto out_ops;
            }
        }
    }

    tgt_net = rtnl_link_get_net_capable(skb, sock_net(NETLINK_CB(skb)->sk), tb, CAP_NET_ADMIN);
    if (IS_ERR(tgt_net)) {
        err = PTR_ERR(tgt_net);
        tgt_net = nullptr;
        goto out_peer;
    }

    if (tb[IFLA_LINK_NETNSID]) {
        int id = nla_get_s32(tb[IFLA_LINK_NETNSID]);
        // The link namespace id is read relative to the target namespace, not the requester's, so
        // this has to follow the resolution of the target. The sender needs the capability in this
        // namespace as well.
        link_net = get_net_ns_by_id(tgt_net, id);
        if (!link_net) {
            nl_set_err_msg(extack, "Unknown network namespace id");
            err = -EINVAL;
            goto out_tgt;
        }
        if (!netlink_ns_capable(skb, link_net->owner_user_ns, CAP_NET_ADMIN)) {
            err = -EPERM;
            goto out_link;
        }
    }

    rtnl_lock();
    err = __rtnl_newlink(skb, nlh, ops, tgt_net, link_net, peer_net, tbs, data, extack);
    rtnl_unlock();

// Success runs through all these labels too, since each reference was needed only for the request
// itself. A failure enters at the label for the last thing acquired and falls through the rest.
out_link:
    if (link_net)
        put_net(link_net);
out_tgt:
    put_net(tgt_net);
out_peer:
    if (peer_net)
        put_net(peer_net);
out_ops:
    if (ops)
        srcu_read_unlock(&ops->srcu, ops_srcu_index);
out_free:
    kfree(tbs);
    return err;
}

// ---- link properties ---------------------------------------------------------------------------------

namespace {

int rtnl_alt_ifname(int cmd, net_device *dev, nlattr *attr, bool *changed, netlink_extack *extack)
{
    // The property attribute is checked as a stream of one, so the length passed includes its own
    // header. The length of the name is thereby held to the policy before the name is copied.
    int err = __nla_validate(attr, attr->attr_len, IFLA_MAX, ifla_policy, NL_VALIDATE_STRICT, extack);
    if (err)
        return err;
    if (cmd == RTM_NEWLINKPROP) {
        // An attribute's length field has 16 bits, and the whole list has to fit one attribute
        // when the device is reported. The worst case for the new name is added to the present
        // size, so the limit is kept even for the longest name. Removal needs no such test.
        size_t size = rtnl_prop_list_size(dev);
        size += size_t(nla_total_size(ALTIFNAMSIZ));
        if (size >= 0xffff) {
            nl_set_err_msg_attr(extack, attr, "effective property list too long");
            return -EINVAL;
        }
    }
    char *alt_ifname = nla_strdup(attr, GFP_KERNEL_ACCOUNT);
    if (!alt_ifname)
        return -ENOMEM;
    if (cmd == RTM_NEWLINKPROP)
        err = netdev_name_node_alt_create(dev, alt_ifname);
    else
        err = netdev_name_node_alt_destroy(dev, alt_ifname);
    kfree(alt_ifname);
    // The flag is only ever set, never cleared, so a name handled earlier in the same request
    // still leads to an announcement when a later one fails.
    if (!err)
        *changed = true;
    return err;
}

// No lock is taken here because the dispatcher already holds RTNL for these two messages; taking
// it again would deadlock. The device is looked up only in the requester's namespace.
int rtnl_linkprop(int cmd, skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sock_net(NETLINK_CB(skb)->sk);
    nlattr *tb[IFLA_MAX + 1];
    int err = __nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy, NL_VALIDATE_STRICT, extack);
    if (err < 0)
        return err;
    err = rtnl_ensure_unique_netns(tb, extack, true);
    if (err < 0)
        return err;
    bool named;
    net_device *dev = rtnl_request_dev(n, static_cast<ifinfomsg *>(nlmsg_data(nlh)), tb, &named);
    if (!named)
        return -EINVAL;
    if (!dev)
        return -ENODEV;
    // A request without a property list is a success that does nothing, but only after the device
    // has been found.
    if (!tb[IFLA_PROP_LIST])
        return 0;

    bool changed = false;
    nlattr *attr;
    int rem;
    nla_for_each_nested(attr, tb[IFLA_PROP_LIST], rem) {
        // Properties of other types are passed over without an error.
        if (nla_type(attr) != IFLA_ALT_IFNAME)
            continue;
        err = rtnl_alt_ifname(cmd, dev, attr, &changed, extack);
        if (err)
            break;
    }
    // One announcement covers the whole list however many names changed. It comes after the loop
    // even if that ended early, because the names already handled are not taken back.
    if (changed)
        netdev_state_change(dev);
    return err;
}

} // namespace

int rtnl_newlinkprop(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    return rtnl_linkprop(RTM_NEWLINKPROP, skb, nlh, extack);
}

int rtnl_dellinkprop(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    return rtnl_linkprop(RTM_DELLINKPROP, skb, nlh, extack);
}

// ---- registration --------------------------------------------------------------------------------------

namespace {

// The unlocked flag tells the dispatcher not to take RTNL for the first three messages, as their
// handlers do so themselves. Removing it would make them deadlock, and adding it to the property
// entries would let those run without the lock.
constexpr rtnl_msg_handler rtnl_setlink_msg_handlers[] = {
    {.owner = nullptr, .protocol = 0, .msgtype = RTM_NEWLINK, .doit = rtnl_newlink, .dumpit = nullptr,
     .flags = RTNL_FLAG_DOIT_UNLOCKED},
    {.owner = nullptr, .protocol = 0, .msgtype = RTM_DELLINK, .doit = rtnl_dellink, .dumpit = nullptr,
     .flags = RTNL_FLAG_DOIT_UNLOCKED},
    {.owner = nullptr, .protocol = 0, .msgtype = RTM_SETLINK, .doit = rtnl_setlink, .dumpit = nullptr,
     .flags = RTNL_FLAG_DOIT_UNLOCKED},
    {.owner = nullptr, .protocol = 0, .msgtype = RTM_NEWLINKPROP, .doit = rtnl_newlinkprop, .dumpit = nullptr,
     .flags = 0},
    {.owner = nullptr, .protocol = 0, .msgtype = RTM_DELLINKPROP, .doit = rtnl_dellinkprop, .dumpit = nullptr,
     .flags = 0},
};

} // namespace

void rtnl_setlink_init() { rtnl_register_many(rtnl_setlink_msg_handlers); }

} // namespace vorel
